/*
 * Tests the clocks against a fake source: the fixture sets the fake time to 5000 ms, installs
 * FakeClock and restores the real clock afterwards, and each test moves g_fakeNow to simulate time
 * passing. The last test uses the real monotonic clock.
 */
#include "foundation/clocks.h"

#include <gtest/gtest.h>

namespace {

long double g_fakeNow = 0;
long double FakeClock() {
  return g_fakeNow;
}

// Replaces the clock for a test and restores the real one after it.
class FakeClockTest : public ::testing::Test {
protected:
  void SetUp() override {
    g_fakeNow = 5000.0L;
    SetClockSourceForTest(FakeClock);
  }
  void TearDown() override { SetClockSourceForTest(nullptr); }
};

TEST_F(FakeClockTest, IsElapsedNeedsMoreThanTheInterval) {
  const uint64_t start = GetMilliseconds();
  EXPECT_EQ(start, 5000u);
  struct Case {
    long double passed;
    bool elapsed;
  };
  // With a 1000 ms interval, 1000 ms passed is not yet elapsed and 1001 ms is.
  for (Case c : {Case{0, false}, Case{999, false}, Case{1000, false}, Case{1001, true},
                 Case{100000, true}}) {
    g_fakeNow = 5000.0L + c.passed;
    EXPECT_EQ(IsElapsed(1000, start), c.elapsed) << static_cast<double>(c.passed);
  }
}

TEST_F(FakeClockTest, IsElapsedWithZeroInterval) {
  const uint64_t start = GetMilliseconds();
  EXPECT_FALSE(IsElapsed(0, start));
  g_fakeNow += 1;
  EXPECT_TRUE(IsElapsed(0, start));
}

TEST_F(FakeClockTest, IsElapsedCountsInUnsignedArithmetic) {
  // A start after now wraps around to a huge difference.
  EXPECT_TRUE(IsElapsed(1000, GetMilliseconds() + 1));
}

TEST_F(FakeClockTest, SecondsAndMillisecondsFollowTheClock) {
  // GetMilliseconds truncates to 12999, GetSeconds gives 12999 / 1000 = 12, and the precise clock
  // keeps the fraction.
  g_fakeNow = 12999.75L;
  EXPECT_EQ(GetMilliseconds(), 12999u);
  EXPECT_EQ(GetSeconds(), 12u);
  EXPECT_EQ(GetPreciseMilliseconds(), 12999.75L);
}

TEST_F(FakeClockTest, TimeMeterShowsElapsedMillisecondsWithTwoDecimals) {
  g_fakeNow = 100.0L;
  CQorvTimeMeter meter;
  EXPECT_EQ(meter.GetStart(), 100.0L);
  std::u16string text;
  meter.GetElapsedText(text);
  EXPECT_EQ(text, u"0.00");
  g_fakeNow = 101.25L;
  meter.GetElapsedText(text);
  EXPECT_EQ(text, u"1.25");
  g_fakeNow = 1334.567L;
  meter.GetElapsedText(text);
  // 1334.567 - 100 = 1234.567, shown with two decimals as 1234.57.
  EXPECT_EQ(text, u"1234.57");
}

TEST(Clocks, RealClocksNeverRunBackwards) {
  // A plain test outside the fixture, so it clears the source itself before reading the real
  // clock.
  SetClockSourceForTest(nullptr);
  uint64_t previous = GetMilliseconds();
  long double previousPrecise = GetPreciseMilliseconds();
  for (int i = 0; i < 1000; ++i) {
    uint64_t now = GetMilliseconds();
    long double precise = GetPreciseMilliseconds();
    ASSERT_GE(now, previous);
    ASSERT_GE(precise, previousPrecise);
    previous = now;
    previousPrecise = precise;
  }
  EXPECT_GT(previous, 0u);
  // The seconds reading is taken between two millisecond readings, so it must lie between their
  // values divided by 1000.
  uint64_t before = GetMilliseconds();
  uint64_t seconds = GetSeconds();
  uint64_t after = GetMilliseconds();
  EXPECT_GE(seconds, before / 1000);
  EXPECT_LE(seconds, after / 1000);
}

}  // namespace
