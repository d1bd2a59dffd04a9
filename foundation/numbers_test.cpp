/*
 * Tests both rounding widths against one shared table, the formatting and zero trimming of
 * FloatToText, and MinInt up to the 32-bit limits.
 */
#include "foundation/numbers.h"

#include <gtest/gtest.h>

#include <climits>
#include <cmath>

namespace {

// One row of the rounding table: the places, the input and the expected result.
struct RoundCase {
  int32_t decimals;
  long double x;
  long double rounded;
};

// Half away from zero, with a fraction of 0.49999999 already a half.
const RoundCase kRoundCases[] = {
    {2, 1.005L, 1.01L},
    {0, 2.499999995L, 3.0L},
    {0, 2.4999999L, 2.0L},
    {0, 2.5L, 3.0L},
    {0, -2.5L, -3.0L},
    {0, -2.4L, -2.0L},
    {0, -0.2L, 0.0L},
    {0, 0.0L, 0.0L},
    {1, 0.05L, 0.1L},
    {2, 12.345L, 12.35L},
    {2, -1.005L, -1.01L},
    {3, 1.0L, 1.0L},
    {-1, 7.25L, 7.25L},
    {-5, -3.75L, -3.75L},
};

// 2.499999995 rounds to 3 because its fraction reaches 0.49999999, while 2.4999999 stays 2. A
// negative number of places returns the input as it is.
TEST(Numbers, RoundLongDouble) {
  for (const RoundCase& c : kRoundCases) {
    long double result = RoundLongDouble(c.decimals, c.x);
    EXPECT_EQ(result, c.rounded) << c.decimals << " " << static_cast<double>(c.x);
    // RoundHalfAway negates only a non-zero result, so no row may come out as minus zero.
    EXPECT_FALSE(result == 0 && std::signbit(result)) << "no minus zero for "
                                                      << static_cast<double>(c.x);
  }
}

TEST(Numbers, RoundDouble) {
  for (const RoundCase& c : kRoundCases) {
    // The same table is used in double precision, each value cast once.
    double result = RoundDouble(c.decimals, static_cast<double>(c.x));
    EXPECT_EQ(result, static_cast<double>(c.rounded))
        << c.decimals << " " << static_cast<double>(c.x);
    EXPECT_FALSE(result == 0 && std::signbit(result));
  }
}

TEST(Numbers, FloatToText) {
  struct Case {
    int32_t decimals;
    long double x;
    const char16_t* text;
  };
  // 9.96 with one decimal carries into a new digit (99.6 rounds to 100, printed as "10.0"). -0.001
  // with two decimals rounds to zero and prints without a minus sign.
  for (Case c : {Case{2, 12.345L, u"12.35"}, Case{2, 3.0L, u"3.00"}, Case{2, 0.0L, u"0.00"},
                 Case{2, 0.5L, u"0.50"}, Case{2, -1.005L, u"-1.01"}, Case{2, -0.001L, u"0.00"},
                 Case{2, 1234567.891L, u"1234567.89"}, Case{5, 1.5L, u"1.50"},
                 Case{5, 1.234L, u"1.234"}, Case{3, 2.0L, u"2.00"}, Case{4, 0.12345L, u"0.1235"},
                 Case{1, 9.96L, u"10.0"}}) {
    EXPECT_EQ(FloatToText(c.decimals, c.x), c.text) << static_cast<double>(c.x);
  }
}

TEST(Numbers, MinInt) {
  struct Case {
    int32_t a;
    int32_t b;
    int32_t smaller;
  };
  // INT32_MIN against INT32_MAX checks the comparison at both 32-bit limits.
  for (Case c : {Case{1, 2, 1}, Case{2, 1, 1}, Case{-5, 3, -5}, Case{4, 4, 4},
                 Case{INT32_MIN, INT32_MAX, INT32_MIN}}) {
    EXPECT_EQ(MinInt(c.a, c.b), c.smaller);
  }
}

}  // namespace
