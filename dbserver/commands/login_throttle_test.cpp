#include "dbserver/commands/login_throttle.h"

#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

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
  void Fail(const CQorvLoginThrottle::Keys& keys, int times) {
    for (int i = 0; i < times; ++i) {
      throttle.Record(keys, false);
    }
  }
  // The wait of one attempt on the keys (-1: refused); a wait is ended at
  // once, as if it had been spent.
  int64_t Attempt(const CQorvLoginThrottle::Keys& keys) {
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
  Fail({u"10.0.0.1"}, 3);  // 1000 ms after the last failure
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
  Fail({u"k"}, 4);  // 2000 ms a try
  // 2000, 4000, 6000, 8000 ms from now; the fifth would wait 10 s.
  EXPECT_EQ(Attempt({u"k"}), 2000);
  EXPECT_EQ(Attempt({u"k"}), 4000);
  EXPECT_EQ(Attempt({u"k"}), 6000);
  EXPECT_EQ(Attempt({u"k"}), 8000);
  EXPECT_EQ(Attempt({u"k"}), -1);
  // The first try fails: the tries given out keep their places, the next
  // comes after them and now 4000 ms apart.
  g_now += milliseconds(2000);
  Fail({u"k"}, 1);
  EXPECT_EQ(Attempt({u"k"}), 8000);
  EXPECT_EQ(Attempt({u"k"}), -1);
}

// An attempt waits for the slowest of its keys and takes its place on
// each; keys without failures do not hold it back.
TEST_F(LoginThrottleTest, AnAttemptWaitsForTheSlowestOfItsKeys) {
  Fail({u"source"}, 1);       // 250 ms
  Fail({u"", u"address"}, 3);  // 1000 ms
  EXPECT_EQ(Attempt({u"source", u"address"}), 1000);
  // Both keys now give their next try one delay after that one.
  EXPECT_EQ(Attempt({u"source"}), 1250);
  EXPECT_EQ(Attempt({u"", u"address"}), 2000);
  EXPECT_EQ(Attempt({u"other", u"fresh"}), 0);
}

// However many failures, the delay is the longest one (8 s by default):
// the doubling never wraps to nothing or below.
TEST(LoginThrottleDelay, ManyFailuresWaitTheLongestDelay) {
  CQorvLoginThrottle defaults;
  for (int32_t failures : {7, 100, 1000, 5000}) {
    EXPECT_EQ(defaults.DelayAfter(failures).count(), 8000) << failures;
  }
  g_now = CQorvLoginThrottle::Clock::time_point() + std::chrono::hours(1);
  defaults.SetClockForTest(Now);
  for (int32_t failures : {100, 1000}) {
    const std::u16string key = u"after " + std::u16string(failures == 100 ? u"100" : u"1000");
    for (int32_t i = 0; i < failures; ++i) {
      defaults.Record({key}, false);
    }
    milliseconds wait;
    ASSERT_TRUE(defaults.Admit({key}, wait)) << failures;
    EXPECT_EQ(wait.count(), 8000) << failures;
    defaults.EndWait();
  }
}

// Sources that have failed on an account draw on the account's budget: 10
// tries at once, then one every 2 s (30 a minute), and a try that would
// wait longer than the longest delay is refused. A source that has not
// tried the account (its owner) is not held back by the others.
TEST(LoginThrottleAccount, FailedSourcesShareTheAccountsBudgetAndTheOwnerIsNotHeld) {
  CQorvLoginThrottle throttle;
  g_now = CQorvLoginThrottle::Clock::time_point() + std::chrono::hours(1);
  throttle.SetClockForTest(Now);
  auto keysFrom = [](int source) {
    const std::string address = "198.51.100." + std::to_string(source);
    return CQorvLoginThrottle::KeysOf(u"admin", std::u16string(address.begin(), address.end()),
                                      u"127.0.0.1");
  };
  // Sixteen addresses fail once each; their own delays (250 ms) pass.
  for (int source = 0; source < 16; ++source) {
    throttle.Record(keysFrom(source), false);
  }
  EXPECT_EQ(throttle.Failures(CQorvLoginThrottle::AccountKey(u"ADMIN")), 16);
  g_now += milliseconds(250);
  std::vector<int64_t> waits;
  for (int source = 0; source < 16; ++source) {
    milliseconds wait;
    waits.push_back(throttle.Admit(keysFrom(source), wait) ? wait.count() : -1);
    if (wait.count() > 0) throttle.EndWait();
  }
  const std::vector<int64_t> expected = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0,
                                         2000, 4000, 6000, 8000, -1, -1};
  EXPECT_EQ(waits, expected);
  // The owner from an address that has not failed: at once, and again.
  const CQorvLoginThrottle::Keys owner = CQorvLoginThrottle::KeysOf(u"admin", u"203.0.113.7", u"127.0.0.1");
  milliseconds wait;
  ASSERT_TRUE(throttle.Admit(owner, wait));
  EXPECT_EQ(wait.count(), 0);
  // A second try from there while the first is being checked draws on the
  // spent budget (it would wait 10 s): refused. Only the first try of a
  // new address is free, however many it sends at once.
  EXPECT_FALSE(throttle.Admit(owner, wait));
  // The owner's success forgets the address: its next try goes at once.
  throttle.Record(owner, true);
  ASSERT_TRUE(throttle.Admit(owner, wait));
  EXPECT_EQ(wait.count(), 0);
  ASSERT_TRUE(throttle.Admit(CQorvLoginThrottle::KeysOf(u"admin", u"", u"10.1.1.1"), wait));
  EXPECT_EQ(wait.count(), 0);
  // The budget comes back at its rate: a minute later the 14 tries given
  // out are past and a refused address goes at once.
  g_now += std::chrono::minutes(1);
  ASSERT_TRUE(throttle.Admit(keysFrom(15), wait));
  EXPECT_EQ(wait.count(), 0);
  // Another account's budget is its own.
  throttle.Record(CQorvLoginThrottle::KeysOf(u"alice", u"", u"10.0.0.1"), false);
  g_now += milliseconds(250);
  ASSERT_TRUE(throttle.Admit(CQorvLoginThrottle::KeysOf(u"alice", u"", u"10.0.0.1"), wait));
  EXPECT_EQ(wait.count(), 0);
}

TEST_F(LoginThrottleTest, OnlySoManyAttemptsWaitAtOnce) {
  Fail({u"a"}, 1);
  Fail({u"b"}, 1);
  Fail({u"c"}, 1);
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
  Fail({u"a"}, 1);
  Fail({u"b"}, 1);
  Fail({u"c"}, 1);
  Fail({u"a"}, 1);  // a is now the most recent
  Fail({u"d"}, 1);
  EXPECT_EQ(throttle.Failures(u"b"), 0);
  EXPECT_EQ(throttle.Failures(u"a"), 2);
  EXPECT_EQ(throttle.Failures(u"d"), 1);
  g_now += std::chrono::minutes(16);
  EXPECT_EQ(throttle.Failures(u"a"), 0);
}

// The keys: an account at its source (its name as the knowledge base
// compares names, the believed claim, the peer), a believed claimed address
// at a peer, the account as a whole; each text cut to its bound.
TEST(LoginThrottleKeys, SourceAddressAndAccountKeys) {
  using T = CQorvLoginThrottle;
  EXPECT_EQ(T::SourceKey(u"Admin", u"", u"127.0.0.1"), T::SourceKey(u"admin", u"", u"127.0.0.1"));
  EXPECT_NE(T::SourceKey(u"admin", u"", u"127.0.0.1"), T::SourceKey(u"admin", u"", u"10.0.0.1"));
  EXPECT_NE(T::SourceKey(u"admin", u"", u"127.0.0.1"), T::SourceKey(u"web", u"", u"127.0.0.1"));
  // A visitor's try at the web account (with its address) is not the
  // pool's own login (without one) from the same peer.
  EXPECT_NE(T::SourceKey(u"web", u"198.51.100.1", u"127.0.0.1"),
            T::SourceKey(u"web", u"", u"127.0.0.1"));
  EXPECT_EQ(T::AccountKey(u"ADMIN"), T::AccountKey(u"admin"));
  // A name that looks like an address is still an account.
  EXPECT_NE(T::SourceKey(u"10.0.0.9", u"", u"127.0.0.1"), T::AddressKey(u"10.0.0.9", u"127.0.0.1"));
  EXPECT_NE(T::AccountKey(u"10.0.0.9"), T::AddressKey(u"10.0.0.9", u""));
  // Without a believed claim a try has no address key.
  EXPECT_TRUE(T::KeysOf(u"admin", u"", u"127.0.0.1").address.empty());
  EXPECT_EQ(T::KeysOf(u"admin", u"10.0.0.2", u"127.0.0.1").address,
            T::AddressKey(u"10.0.0.2", u"127.0.0.1"));
  // A megabyte of name or address makes a key of a few dozen characters.
  const std::u16string huge(1 << 20, u'x');
  EXPECT_LT(T::SourceKey(huge, huge, huge).size(), 300u);
  EXPECT_LT(T::AddressKey(huge, huge).size(), 200u);
  EXPECT_LT(T::AccountKey(huge).size(), 100u);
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
