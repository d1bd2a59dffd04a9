#include "dbserver/commands/login_throttle.h"

#include <gtest/gtest.h>

namespace {

using std::chrono::milliseconds;

CQorvLoginThrottle::Clock::time_point g_now;
CQorvLoginThrottle::Clock::time_point Now() { return g_now; }

class LoginThrottleTest : public ::testing::Test {
protected:
  void SetUp() override {
    g_now = CQorvLoginThrottle::Clock::time_point() + std::chrono::hours(1);
    throttle.SetClockForTest(Now);
  }
  void Fail(const std::u16string& address, int times) {
    for (int i = 0; i < times; ++i) {
      throttle.Record(address, false);
    }
  }
  CQorvLoginThrottle throttle{CQorvLoginThrottle::Settings{milliseconds(250), milliseconds(8000),
                                                           std::chrono::minutes(15), 3}};
};

TEST_F(LoginThrottleTest, DelayGrowsPerFailureUpToItsBound) {
  // 250 ms after the first failure, doubled after each further one, at
  // most 8000 ms: 0, 250, 500, 1000, 2000, 4000, 8000, 8000.
  const int64_t expected[] = {0, 250, 500, 1000, 2000, 4000, 8000, 8000};
  for (int32_t failures = 0; failures < 8; ++failures) {
    EXPECT_EQ(throttle.DelayAfter(failures).count(), expected[failures]) << failures;
  }
}

TEST_F(LoginThrottleTest, WaitCountsFromTheLastFailureAndSuccessForgets) {
  Fail(u"10.0.0.1", 3);  // 1000 ms after the last failure
  EXPECT_EQ(throttle.DelayFor(u"10.0.0.1").count(), 1001);
  EXPECT_EQ(throttle.DelayFor(u"10.0.0.2").count(), 0);
  g_now += milliseconds(600);
  EXPECT_EQ(throttle.DelayFor(u"10.0.0.1").count(), 401);
  g_now += milliseconds(400);
  EXPECT_EQ(throttle.DelayFor(u"10.0.0.1").count(), 0);
  EXPECT_EQ(throttle.Failures(u"10.0.0.1"), 3);
  throttle.Record(u"10.0.0.1", true);
  EXPECT_EQ(throttle.Failures(u"10.0.0.1"), 0);
}

TEST_F(LoginThrottleTest, TableStaysBoundedAndForgetsOldFailures) {
  // Room for three addresses: a fourth pushes out the one that failed
  // longest ago.
  Fail(u"a", 1);
  Fail(u"b", 1);
  Fail(u"c", 1);
  Fail(u"a", 1);  // a is now the most recent
  Fail(u"d", 1);
  EXPECT_EQ(throttle.Failures(u"b"), 0);
  EXPECT_EQ(throttle.Failures(u"a"), 2);
  EXPECT_EQ(throttle.Failures(u"d"), 1);
  g_now += std::chrono::minutes(16);
  EXPECT_EQ(throttle.Failures(u"a"), 0);
}

}  // namespace
