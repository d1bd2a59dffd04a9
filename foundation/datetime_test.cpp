/*
 * Tests the date-time functions against hand-computed day counts, calendar parts and texts. Zone
 * conversions run under fixed POSIX TZ rules set through TimeZoneScope, so the results do not
 * depend on the machine's zone. Each zone-dependent test opens its own scope, which must outlive
 * every call that reads local time. The Now test restores the real clock with a null source before
 * checking it.
 */
#include "foundation/datetime.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdlib>
#include <ctime>
#include <string>

#include "foundation/strings.h"

namespace {

// Sets the process's time zone for one test (a POSIX rule, so no zone
// database is needed) and restores the previous one.
class TimeZoneScope {
public:
  // The old value is copied into a std::string because setenv may overwrite the storage that
  // getenv's pointer refers to.
  explicit TimeZoneScope(const char* zone) {
    const char* old = std::getenv("TZ");
    m_hadOld = old != nullptr;
    if (m_hadOld) m_old = old;
    setenv("TZ", zone, 1);
    // tzset makes the C library reread TZ, so localtime_r and mktime use the new zone.
    tzset();
  }
  ~TimeZoneScope() {
    if (m_hadOld) {
      setenv("TZ", m_old.c_str(), 1);
    } else {
      // When the test started without TZ, it is unset rather than set to empty, which brings back
      // the default zone.
      unsetenv("TZ");
    }
    tzset();
  }

private:
  bool m_hadOld = false;
  std::string m_old;
};

// Central Europe with its daylight-saving rule: +1 in winter, +2 in summer.
constexpr const char* kBerlin = "CET-1CEST,M3.5.0,M10.5.0/3";

// The time defaults to midnight; an invalid date fails the surrounding test and returns 0.
double Encode(int y, int mo, int d, int h = 0, int mi = 0, int s = 0, int ms = 0) {
  double value = 0;
  EXPECT_TRUE(TryEncodeDateTime(y, mo, d, h, mi, s, ms, value)) << y << "-" << mo << "-" << d;
  return value;
}

TEST(DateTime, EncodesDaysSinceDecember1899) {
  struct Case {
    int y, mo, d, h, mi, s, ms;
    double expected;
  };
  // 45356.5: 5 March 2024 is day 45356 since the origin, and noon adds half a day; 18:00 adds
  // 0.75.
  const Case cases[] = {
      {1899, 12, 30, 0, 0, 0, 0, 0.0},
      {1900, 1, 1, 0, 0, 0, 0, 2.0},
      {2024, 3, 5, 12, 0, 0, 0, 45356.5},
      {2024, 3, 5, 18, 0, 0, 0, 45356.75},
      {1899, 12, 29, 6, 0, 0, 0, -1.25},  // before the origin: days back, time forward
      {1, 1, 1, 0, 0, 0, 0, -693593.0},
      {2024, 2, 29, 0, 0, 0, 0, 45351.0},
  };
  for (const Case& c : cases) {
    // Prefilled with -7 so that the case expecting 0 proves the function wrote out.
    double value = -7;
    EXPECT_TRUE(TryEncodeDateTime(c.y, c.mo, c.d, c.h, c.mi, c.s, c.ms, value));
    EXPECT_DOUBLE_EQ(c.expected, value) << c.y << "-" << c.mo << "-" << c.d;
  }
}

TEST(DateTime, RefusesInvalidParts) {
  struct Case {
    int y, mo, d, h, mi, s, ms;
  };
  // Each case breaks one bound: day 0, 31 April, 29 February of a common year, month 13 or 0, year
  // 0 or 10000, hour 24 or -1, minute or second 60, millisecond 1000.
  const Case cases[] = {
      {2024, 1, 0, 0, 0, 0, 0},   {2024, 4, 31, 0, 0, 0, 0},  {2023, 2, 29, 0, 0, 0, 0},
      {2024, 13, 1, 0, 0, 0, 0},  {2024, 0, 1, 0, 0, 0, 0},   {0, 1, 1, 0, 0, 0, 0},
      {10000, 1, 1, 0, 0, 0, 0},  {2024, 1, 1, 24, 0, 0, 0},  {2024, 1, 1, 0, 60, 0, 0},
      {2024, 1, 1, 0, 0, 60, 0},  {2024, 1, 1, 0, 0, 0, 1000}, {2024, 1, 1, -1, 0, 0, 0},
  };
  for (const Case& c : cases) {
    double value = 99;
    EXPECT_FALSE(TryEncodeDateTime(c.y, c.mo, c.d, c.h, c.mi, c.s, c.ms, value))
        << c.y << "-" << c.mo << "-" << c.d << " " << c.h << ":" << c.mi << ":" << c.s;
    // A refusal resets out to 0, overwriting the 99.
    EXPECT_EQ(0.0, value);
  }
}

TEST(DateTime, DecodesPartsAndWeekday) {
  struct Case {
    double value;
    QorvDateTimeParts expected;
  };
  // Weekdays: 30 December 1899 was a Saturday (6), 5 March 2024 a Tuesday (2), and 6 November 1994
  // a Sunday (0).
  const Case cases[] = {
      {0.0, {1899, 12, 30, 0, 0, 0, 0, 6}},
      {45356.5, {2024, 3, 5, 12, 0, 0, 0, 2}},
      {-1.25, {1899, 12, 29, 6, 0, 0, 0, 5}},
      {34644.0 + (8 * 3600 + 49 * 60 + 37) / 86400.0, {1994, 11, 6, 8, 49, 37, 0, 0}},
      // A time a hair before midnight rounds into the next day, never 24:00.
      {45356.9999999999, {2024, 3, 6, 0, 0, 0, 0, 3}},
      {45356.0 + 1234.0 / 86400000.0, {2024, 3, 5, 0, 0, 1, 234, 2}},
  };
  for (const Case& c : cases) {
    QorvDateTimeParts parts;
    ASSERT_TRUE(DecodeDateTime(c.value, parts)) << c.value;
    EXPECT_EQ(c.expected.year, parts.year) << c.value;
    EXPECT_EQ(c.expected.month, parts.month) << c.value;
    EXPECT_EQ(c.expected.day, parts.day) << c.value;
    EXPECT_EQ(c.expected.hour, parts.hour) << c.value;
    EXPECT_EQ(c.expected.minute, parts.minute) << c.value;
    EXPECT_EQ(c.expected.second, parts.second) << c.value;
    EXPECT_EQ(c.expected.millisecond, parts.millisecond) << c.value;
    EXPECT_EQ(c.expected.dayOfWeek, parts.dayOfWeek) << c.value;
  }
  QorvDateTimeParts parts;
  // 1e12 lies far past year 9999, -1e9 lies before year 1, and NaN fails the finiteness test.
  EXPECT_FALSE(DecodeDateTime(1e12, parts));
  EXPECT_FALSE(DecodeDateTime(-1e9, parts));
  EXPECT_FALSE(DecodeDateTime(std::nan(""), parts));
}

TEST(DateTime, FormatsTexts) {
  double value = Encode(2024, 3, 5, 7, 8, 9);
  EXPECT_EQ(u"2024-03-05 07:08:09", FormatDateTimeText(value));
  EXPECT_EQ(u"20240305", FormatDateDigits(value));
  // The year is padded to four digits.
  EXPECT_EQ(u"0001-01-01 00:00:00", FormatDateTimeText(Encode(1, 1, 1)));
}

double FixedNow() {
  return 45356.25;
}

TEST(DateTime, NowFollowsTheInjectedClock) {
  SetNowSourceForTest(FixedNow);
  // Exact equality holds because the injected value is returned untouched.
  EXPECT_EQ(45356.25, Now());
  SetNowSourceForTest(nullptr);
  // The real clock: some time after 2020 and before 2200.
  EXPECT_GT(Now(), Encode(2020, 1, 1));
  EXPECT_LT(Now(), Encode(2200, 1, 1));
}

TEST(DateTime, RealClockIsLocalTime) {
  TimeZoneScope zone("JST-9");
  time_t now = time(nullptr);
  // The UTC day count is computed independently from time(), with the same 1970 offset of 25569
  // days.
  double utcDays = 25569.0 + static_cast<double>(now) / 86400.0;
  // Nine hours ahead of UTC, within a few seconds of the clock read above.
  EXPECT_NEAR(utcDays + 9.0 / 24.0, Now(), 5.0 / 86400.0);
}

TEST(DateTime, BiasIsMinutesWestOfGreenwich) {
  struct Case {
    const char* zone;
    int32_t bias;
  };
  // The half-hour zone checks that the bias keeps its minutes: +5:30 gives -330.
  const Case cases[] = {{"UTC0", 0}, {"EST5", 300}, {"JST-9", -540}, {"IST-5:30", -330}};
  for (const Case& c : cases) {
    TimeZoneScope zone(c.zone);
    EXPECT_EQ(c.bias, GetTimeZoneBiasMinutes()) << c.zone;
  }
}

TEST(DateTime, ConversionUsesTheOffsetOfTheDateItself) {
  TimeZoneScope zone(kBerlin);
  struct Case {
    double local;
    double gmt;
  };
  // Winter and summer dates in one zone differ by an hour, which shows the offset comes from the
  // date and not from today.
  const Case cases[] = {
      {Encode(2024, 1, 15, 12, 0, 0), Encode(2024, 1, 15, 11, 0, 0)},   // winter: +1
      {Encode(2024, 7, 15, 12, 0, 0), Encode(2024, 7, 15, 10, 0, 0)},   // summer: +2
      {Encode(2024, 1, 1, 0, 30, 0), Encode(2023, 12, 31, 23, 30, 0)},  // across a year
  };
  for (const Case& c : cases) {
    // A tolerance of 1e-9 days is far below a millisecond, so both directions must agree up to
    // floating rounding.
    EXPECT_NEAR(c.gmt, LocalToGmt(c.local), 1e-9) << ToUtf8(FormatDateTimeText(c.local));
    EXPECT_NEAR(c.local, GmtToLocal(c.gmt), 1e-9) << ToUtf8(FormatDateTimeText(c.gmt));
  }
}

TEST(DateTime, FormatsHttpDates) {
  TimeZoneScope zone(kBerlin);
  struct Case {
    double local;
    const char16_t* expected;
  };
  const Case cases[] = {
      {Encode(1994, 11, 6, 9, 49, 37), u"Sun, 06 Nov 1994 08:49:37 GMT"},
      {Encode(1994, 7, 6, 10, 49, 37), u"Wed, 06 Jul 1994 08:49:37 GMT"},
      {Encode(2024, 1, 1, 0, 30, 5), u"Sun, 31 Dec 2023 23:30:05 GMT"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(c.expected, FormatHttpDate(c.local));
    double parsed = 0;
    ASSERT_TRUE(ParseHttpDate(c.expected, parsed));
    EXPECT_NEAR(c.local, parsed, 1e-9) << ToUtf8(c.expected);
  }
  // An out-of-range value gives an empty text rather than a malformed date.
  EXPECT_EQ(u"", FormatHttpDate(1e12));
}

TEST(DateTime, ParsesHttpDates) {
  TimeZoneScope zone(kBerlin);
  // Berlin winter is GMT+1, so the GMT text 08:49:37 parses to 09:49:37 local.
  const double winterLocal = Encode(1994, 11, 6, 9, 49, 37);
  const double asWritten = Encode(1994, 11, 6, 8, 49, 37);
  struct Case {
    const char16_t* text;
    bool ok;
    double expected;
  };
  // Overlong numbers become -1 in the parser and fail validation; this includes the day
  // 4294967302, which is 2^32 + 6 and so would read as 6 if reduced modulo 2^32.
  const Case cases[] = {
      {u"Sun, 06 Nov 1994 08:49:37 GMT", true, winterLocal},
      {u"Sun, 6 Nov 1994 08:49:37 GMT", true, winterLocal},
      {u"sun, 06 nov 1994 08:49:37 gmt", true, winterLocal},
      {u"Sun, 06 NOV 1994 08:49:37 GMT trailing", true, winterLocal},
      // Another zone is taken as written.
      {u"Sun, 06 Nov 1994 08:49:37 UTC", true, asWritten},
      // A token that is no number reads 0.
      {u"Sun, 06 Nov 1994 xx:49:37 UTC", true, Encode(1994, 11, 6, 0, 49, 37)},
      {u"Sun, 06 Nov 1994", false, 0},
      {u"Sun, 06 Nov 1994 08:49:37", false, 0},
      {u"", false, 0},
      {u"Sun, 06 Foo 1994 08:49:37 GMT", false, 0},
      {u"Sun, 00 Nov 1994 08:49:37 GMT", false, 0},
      {u"Thu, 31 Apr 1994 08:49:37 GMT", false, 0},
      {u"Sun, 06 Nov 1994 24:00:00 GMT", false, 0},
      {u"Sun, 06 Nov 1994 08:60:00 GMT", false, 0},
      {u"Sun, 06 Nov 1994 08:49:60 GMT", false, 0},
      {u"Sun, 06 Nov 0 08:49:37 GMT", false, 0},
      {u"Sun, 06 Nov 99999999999 08:49:37 GMT", false, 0},
      {u"Sun, 06 Nov 1994 08:49:99999999999999999999 GMT", false, 0},
      {u"Sun, 4294967302 Nov 1994 08:49:37 GMT", false, 0},
  };
  for (const Case& c : cases) {
    // Prefilled with 123 to check that a failed parse resets out to 0.
    double value = 123;
    EXPECT_EQ(c.ok, ParseHttpDate(c.text, value)) << ToUtf8(c.text);
    EXPECT_NEAR(c.expected, value, 1e-9) << ToUtf8(c.text);
  }
}

}  // namespace
