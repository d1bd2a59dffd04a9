#include "dbserver/commands/login_throttle.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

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
  void Fail(const std::u16string& key, int times) {
    for (int i = 0; i < times; ++i) {
      throttle.Record({key}, false);
    }
  }
  // The wait of one attempt on the keys (-1: refused); a wait is ended at
  // once, as if it had been spent.
  int64_t Attempt(const std::vector<std::u16string>& keys) {
    milliseconds wait;
    if (!throttle.Admit(keys, wait)) {
      return -1;
    }
    if (wait.count() > 0) {
      throttle.EndWait();
    }
    return wait.count();
  }
  CQorvLoginThrottle throttle{CQorvLoginThrottle::Settings{milliseconds(250), milliseconds(8000),
                                                           std::chrono::minutes(15), 3, 2}};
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
  EXPECT_EQ(Attempt({u"10.0.0.2"}), 0);
  g_now += milliseconds(600);
  EXPECT_EQ(Attempt({u"10.0.0.1"}), 400);
  EXPECT_EQ(throttle.Failures(u"10.0.0.1"), 3);
  throttle.Record({u"10.0.0.1"}, true);
  EXPECT_EQ(throttle.Failures(u"10.0.0.1"), 0);
  EXPECT_EQ(Attempt({u"10.0.0.1"}), 0);
}

// Attempts that come together are spaced by the key's delay each, so more
// connections buy a guesser no more tries; one that would wait longer than
// the longest delay is refused at once.
TEST_F(LoginThrottleTest, AttemptsTogetherAreSpacedAndTheQueueIsBounded) {
  Fail(u"k", 4);  // 2000 ms a try
  // 2000, 4000, 6000, 8000 ms from now; the fifth would wait 10 s.
  EXPECT_EQ(Attempt({u"k"}), 2000);
  EXPECT_EQ(Attempt({u"k"}), 4000);
  EXPECT_EQ(Attempt({u"k"}), 6000);
  EXPECT_EQ(Attempt({u"k"}), 8000);
  EXPECT_EQ(Attempt({u"k"}), -1);
  // The first try fails: the tries given out keep their places, the next
  // comes after them and now 4000 ms apart.
  g_now += milliseconds(2000);
  Fail(u"k", 1);
  EXPECT_EQ(Attempt({u"k"}), 8000);
  EXPECT_EQ(Attempt({u"k"}), -1);
}

// An attempt waits for the slowest of its keys and takes its place on
// each; keys without failures do not hold it back.
TEST_F(LoginThrottleTest, AnAttemptWaitsForTheSlowestOfItsKeys) {
  Fail(u"account", 1);  // 250 ms
  Fail(u"address", 3);  // 1000 ms
  EXPECT_EQ(Attempt({u"account", u"address"}), 1000);
  // Both keys now give their next try one delay after that one.
  EXPECT_EQ(Attempt({u"account"}), 1250);
  EXPECT_EQ(Attempt({u"address"}), 2000);
  EXPECT_EQ(Attempt({u"other", u"fresh"}), 0);
}

TEST_F(LoginThrottleTest, OnlySoManyAttemptsWaitAtOnce) {
  Fail(u"a", 1);
  Fail(u"b", 1);
  Fail(u"c", 1);
  milliseconds wait;
  ASSERT_TRUE(throttle.Admit({u"a"}, wait));
  ASSERT_TRUE(throttle.Admit({u"b"}, wait));
  EXPECT_EQ(throttle.Waiting(), 2);
  // Two wait already (the bound): a third that would wait is refused, one
  // that need not wait goes on.
  EXPECT_FALSE(throttle.Admit({u"c"}, wait));
  EXPECT_TRUE(throttle.Admit({u"d"}, wait));
  EXPECT_EQ(wait.count(), 0);
  throttle.EndWait();
  EXPECT_TRUE(throttle.Admit({u"c"}, wait));
  EXPECT_GT(wait.count(), 0);
}

TEST_F(LoginThrottleTest, TableStaysBoundedAndForgetsOldFailures) {
  // Room for three keys: a fourth pushes out the one that failed longest
  // ago.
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

// The keys: an account at a peer (its name as the knowledge base compares
// names), a claimed address at a peer; each text cut to its bound.
TEST(LoginThrottleKeys, AccountAndAddressKeys) {
  using T = CQorvLoginThrottle;
  EXPECT_EQ(T::AccountKey(u"Admin", u"127.0.0.1"), T::AccountKey(u"admin", u"127.0.0.1"));
  EXPECT_NE(T::AccountKey(u"admin", u"127.0.0.1"), T::AccountKey(u"admin", u"10.0.0.1"));
  EXPECT_NE(T::AccountKey(u"admin", u"127.0.0.1"), T::AccountKey(u"web", u"127.0.0.1"));
  // A name that looks like an address is still an account.
  EXPECT_NE(T::AccountKey(u"10.0.0.9", u"127.0.0.1"), T::AddressKey(u"10.0.0.9", u"127.0.0.1"));
  // A megabyte of name or address makes a key of a few dozen characters.
  const std::u16string huge(1 << 20, u'x');
  EXPECT_LT(T::AccountKey(huge, huge).size(), 200u);
  EXPECT_LT(T::AddressKey(huge, huge).size(), 200u);
}

TEST(LoginThrottleKeys, CapClientTextTable) {
  struct Case {
    std::u16string text;
    size_t max;
    std::u16string expected;
  };
  const Case cases[] = {
      {u"10.0.0.1", 64, u"10.0.0.1"},
      {u"abcdef", 4, u"abcd"},
      // A line break would start a forged line of the log.
      {u"1.2.3.4\nUser admin login success.", 64, u"1.2.3.4?User admin login success."},
      {u"a\tb\x7f", 64, u"a?b?"},
      // Never half of a pair: the high half goes too.
      {u"ab\U0001F600", 3, u"ab"},
      {u"ab\U0001F600", 4, u"ab\U0001F600"},
      {u"", 8, u""},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(CapClientText(c.text, c.max), c.expected);
  }
}

// WakeAll ends the waits under way (a stopping server) without changing
// later ones.
TEST(LoginThrottleWait, WakeAllEndsTheWaitsUnderWay) {
  CQorvLoginThrottle throttle(
      CQorvLoginThrottle::Settings{milliseconds(60000), milliseconds(60000)});
  throttle.Record({u"k"}, false);
  std::atomic<bool> done{false};
  std::thread waiter([&] {
    EXPECT_TRUE(throttle.Wait({u"k"}));
    done.store(true);
  });
  while (throttle.Waiting() == 0) {
    std::this_thread::yield();
  }
  EXPECT_FALSE(done.load());
  throttle.WakeAll();
  waiter.join();
  EXPECT_TRUE(done.load());
  EXPECT_EQ(throttle.Waiting(), 0);
}

}  // namespace
