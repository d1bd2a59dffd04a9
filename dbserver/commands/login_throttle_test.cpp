#include "dbserver/commands/login_throttle.h"

#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include "foundation/strings.h"

namespace {

using std::chrono::milliseconds;

CQorvLoginThrottle::Clock::time_point g_now;
CQorvLoginThrottle::Clock::time_point Now() { return g_now; }

// The wait of one attempt on the keys (-1: refused); a wait is ended at
// once, as if it had been spent.
int64_t Attempt(CQorvLoginThrottle& throttle, const CQorvLoginThrottle::Keys& keys) {
  milliseconds wait;
  if (!throttle.Admit(keys, wait)) {
    return -1;
  }
  if (wait.count() > 0) {
    throttle.EndWait();
  }
  return wait.count();
}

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
  int64_t Attempt(const CQorvLoginThrottle::Keys& keys) { return ::Attempt(throttle, keys); }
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

class LoginThrottleHistory : public ::testing::Test {
protected:
  void SetUp() override {
    g_now = CQorvLoginThrottle::Clock::time_point() + std::chrono::hours(1);
    throttle.SetClockForTest(Now);
  }
  int64_t Attempt(const CQorvLoginThrottle::Keys& keys) { return ::Attempt(throttle, keys); }
  // A try at the account forwarded by the web server for a visitor at the
  // address, with the browser's mark when one is given.
  static CQorvLoginThrottle::Keys Visitor(const std::u16string& account,
                                          const std::u16string& address,
                                          const std::u16string& mark = u"") {
    return CQorvLoginThrottle::KeysOf(account, address, u"127.0.0.1", mark);
  }
  static std::u16string Address(int n) { return u"198.51.100." + FromUtf8(std::to_string(n)); }

  CQorvLoginThrottle throttle;
};

// Strangers' tries at an account that has failed draw on one budget of the
// account, whatever their address: 10 at once, then one every 2 s (30 a
// minute), and a try that would wait longer than the longest delay is
// refused; addresses that never tried it get no free first try. A try from
// where the account logged in before (its owner) is held back neither by
// the others' failures nor by the budget, only by its own typos. Before, a
// new address's first try always passed (the guessers' checked tries grew
// with the addresses), and the owner, whose address had tried once, was
// refused with them.
TEST_F(LoginThrottleHistory, StrangersShareTheAccountsBudgetAndTheReturningOwnerIsNotHeld) {
  const CQorvLoginThrottle::Keys owner = Visitor(u"admin", u"203.0.113.7");
  throttle.Record(owner, true);
  // Sixteen addresses fail once each; their own delays (250 ms) pass.
  for (int n = 0; n < 16; ++n) {
    throttle.Record(Visitor(u"admin", Address(n)), false);
  }
  EXPECT_EQ(throttle.Failures(CQorvLoginThrottle::AccountKey(u"ADMIN")), 16);
  g_now += milliseconds(250);
  // Eight of them again and eight addresses that never tried.
  std::vector<int64_t> waits;
  for (int n = 8; n < 24; ++n) {
    waits.push_back(Attempt(Visitor(u"Admin", Address(n))));
  }
  const std::vector<int64_t> expected = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0,
                                         2000, 4000, 6000, 8000, -1, -1};
  EXPECT_EQ(waits, expected);
  // The owner: at once, and again while the first is being checked.
  EXPECT_TRUE(throttle.Returning(owner));
  EXPECT_EQ(Attempt(owner), 0);
  EXPECT_EQ(Attempt(owner), 0);
  // A typo costs the owner its own short wait, nothing more.
  throttle.Record(owner, false);
  EXPECT_EQ(Attempt(owner), 250);
  throttle.Record(owner, true);
  EXPECT_EQ(Attempt(owner), 0);
  // The owner's success spends and gives back nothing of the budget.
  EXPECT_EQ(Attempt(Visitor(u"admin", Address(40))), -1);
  // The budget comes back at its rate: a minute later a refused address
  // goes at once.
  g_now += std::chrono::minutes(1);
  EXPECT_EQ(Attempt(Visitor(u"admin", Address(23))), 0);
  // Another account's budget is its own.
  throttle.Record(Visitor(u"alice", Address(100)), false);
  g_now += milliseconds(250);
  EXPECT_EQ(Attempt(Visitor(u"alice", Address(100))), 0);
}

// Failures count at the address the try comes from, the peer itself when
// nothing is claimed: a client failing on names nobody has waits, however
// many names it makes up, and so does any stranger of that address; an
// account that logged in from there does not, and its success there does
// not forget the address's failures (the web server's pool shares its
// address with any program on its machine). Before, each made-up name was
// a new key and never waited.
TEST_F(LoginThrottleHistory, OneAddressFailingOnMadeUpNamesWaits) {
  using T = CQorvLoginThrottle;
  const T::Keys pool = T::KeysOf(u"tamselweb", u"", u"127.0.0.1");
  throttle.Record(pool, true);
  for (int n = 0; n < 3; ++n) {
    throttle.Record(T::KeysOf(u"made-up-" + FromUtf8(std::to_string(n)), u"", u"127.0.0.1"),
                    false);
  }
  // 1000 ms after the third failure, then spaced by that much.
  EXPECT_EQ(Attempt(T::KeysOf(u"made-up-9", u"", u"127.0.0.1")), 1000);
  EXPECT_EQ(Attempt(T::KeysOf(u"alice", u"", u"127.0.0.1")), 2000);
  EXPECT_EQ(Attempt(pool), 0);
  throttle.Record(pool, true);
  EXPECT_EQ(Attempt(T::KeysOf(u"made-up-10", u"", u"127.0.0.1")), 3000);
  // Another peer, and a visitor the web server forwards from that peer
  // (its own address), are not held back.
  EXPECT_EQ(Attempt(T::KeysOf(u"made-up-11", u"", u"127.0.0.2")), 0);
  EXPECT_EQ(Attempt(Visitor(u"made-up-12", Address(7))), 0);
  EXPECT_EQ(throttle.Failures(T::AddressKey(u"", u"127.0.0.1")), 3);
}

// A browser's mark that logged in to the account is counted apart from its
// address: guesses at the account from the same address (without the
// mark) hold back neither the owner's browser nor its typos' waits; a mark
// counts only for the account it logged in to, and makes no stranger
// returning before that.
TEST_F(LoginThrottleHistory, ARememberedMarkIsCountedApartFromItsAddress) {
  const std::u16string office = u"203.0.113.9";
  const CQorvLoginThrottle::Keys browser = Visitor(u"mona", office, u"mark-1");
  EXPECT_FALSE(throttle.Returning(browser));
  throttle.Record(browser, true);
  throttle.RememberMark(u"Mona", u"mark-1");
  // A guesser at the owner's address, without the mark: its source waits.
  const CQorvLoginThrottle::Keys guesser = Visitor(u"mona", office);
  throttle.Record(guesser, false);
  throttle.Record(guesser, false);
  EXPECT_EQ(Attempt(guesser), 500);
  EXPECT_EQ(Attempt(browser), 0);
  throttle.Record(browser, false);
  EXPECT_EQ(Attempt(browser), 250);
  EXPECT_EQ(throttle.Failures(CQorvLoginThrottle::MarkKey(u"mona", u"mark-1")), 1);
  // The mark from elsewhere is still the owner's browser.
  g_now += milliseconds(250);
  EXPECT_TRUE(throttle.Returning(Visitor(u"mona", Address(3), u"mark-1")));
  // Another account with the same mark is a stranger's try.
  EXPECT_FALSE(throttle.Returning(Visitor(u"lena", Address(3), u"mark-1")));
}

// A success remembers only a mark that is already the account's: a mark
// the try chose (one planted in the owner's browser) is never made a
// place by the owner's success, so its holder stays a stranger; the
// server gives a new one (RememberMark). A direct login that takes part in
// marks (remembersSource false) leaves its address a stranger's place, so
// other programs there are not returning for its account.
TEST_F(LoginThrottleHistory, OnlyAMarkTheServerGaveBecomesAPlace) {
  CQorvLoginThrottle::Keys planted = Visitor(u"nina", u"203.0.113.20", u"planted");
  throttle.Record(planted, true);
  const CQorvLoginThrottle::Keys holder = Visitor(u"nina", u"198.51.100.99", u"planted");
  EXPECT_FALSE(throttle.MarkRemembered(holder));
  EXPECT_FALSE(throttle.Returning(holder));
  throttle.RememberMark(u"nina", u"given");
  const CQorvLoginThrottle::Keys owner = Visitor(u"nina", u"198.51.100.98", u"given");
  EXPECT_TRUE(throttle.MarkRemembered(owner));
  EXPECT_TRUE(throttle.Returning(owner));
  throttle.Record(holder, true);
  EXPECT_FALSE(throttle.MarkRemembered(holder));

  CQorvLoginThrottle::Keys pool = CQorvLoginThrottle::KeysOf(u"web", u"", u"127.0.0.1", u"m");
  pool.remembersSource = false;
  throttle.RememberMark(u"web", u"m");
  throttle.Record(pool, true);
  EXPECT_TRUE(throttle.Returning(pool));
  EXPECT_FALSE(throttle.Returning(CQorvLoginThrottle::KeysOf(u"web", u"", u"127.0.0.1")));
  // The mark is kept only as its hash.
  EXPECT_EQ(CQorvLoginThrottle::MarkKey(u"web", u"m").find(u"\nm"), std::u16string::npos);
  EXPECT_EQ(CQorvLoginThrottle::MarkDigest(u"m").size(), 32u);
  EXPECT_NE(CQorvLoginThrottle::MarkDigest(u"m"), CQorvLoginThrottle::MarkDigest(u"n"));
  const std::u16string made = CQorvLoginThrottle::NewMark();
  EXPECT_EQ(made.size(), 32u);
  EXPECT_NE(made, CQorvLoginThrottle::NewMark());
}

// A repeat success moves its account to the end of the order of
// forgetting: with room for two accounts, a, b, a again and then c push
// out b (the least recently successful), not a (the first to come).
TEST(LoginThrottlePlaces, ARepeatLoginMovesItsAccountBackInTheOrderOfForgetting) {
  CQorvLoginThrottle::Settings settings;
  settings.historyAccounts = 2;
  CQorvLoginThrottle throttle(settings);
  auto at = [](const char16_t* account) {
    return CQorvLoginThrottle::KeysOf(account, u"", u"127.0.0.1");
  };
  throttle.Record(at(u"a"), true);
  throttle.Record(at(u"b"), true);
  throttle.Record(at(u"a"), true);
  throttle.Record(at(u"c"), true);
  EXPECT_TRUE(throttle.Returning(at(u"a")));
  EXPECT_FALSE(throttle.Returning(at(u"b")));
  EXPECT_TRUE(throttle.Returning(at(u"c")));
}

// The places go out and come back with their times in wall-clock time
// (what a restart keeps): the same places are returning after the round
// trip, the order of forgetting follows the last successes, places past
// rememberFor are dropped, and texts that are no place are skipped.
TEST(LoginThrottlePlaces, PlacesGoOutAndComeBackWithTheirTimes) {
  CQorvLoginThrottle::Settings settings;
  settings.historyAccounts = 2;
  settings.rememberFor = std::chrono::hours(1);
  CQorvLoginThrottle before(settings);
  g_now = CQorvLoginThrottle::Clock::time_point() + std::chrono::hours(5);
  before.SetClockForTest(Now);
  const auto owner = CQorvLoginThrottle::KeysOf(u"owner", u"198.51.100.1", u"127.0.0.1", u"m1");
  before.RememberMark(u"owner", u"m1");
  g_now += std::chrono::minutes(10);
  before.Record(CQorvLoginThrottle::KeysOf(u"other", u"", u"127.0.0.1"), true);
  g_now += std::chrono::minutes(10);
  before.Record(owner, true);
  std::vector<CQorvLoginThrottle::Place> places = before.ExportPlaces();
  ASSERT_EQ(places.size(), 3u);
  const auto wallNow = std::chrono::system_clock::now();
  for (const CQorvLoginThrottle::Place& place : places) {
    EXPECT_LE(place.lastSuccess, wallNow);
    EXPECT_GT(place.lastSuccess, wallNow - std::chrono::minutes(21));
    EXPECT_EQ(place.key.find(u"m1"), std::u16string::npos);
  }
  places.push_back({u"not a place", wallNow});
  places.push_back({CQorvLoginThrottle::SourceKey(u"old", u"", u"127.0.0.1"),
                    wallNow - std::chrono::hours(2)});
  CQorvLoginThrottle after(settings);
  after.ImportPlaces(places);
  EXPECT_EQ(after.Places(), 3u);
  EXPECT_TRUE(after.Returning(owner));
  EXPECT_TRUE(after.MarkRemembered(owner));
  EXPECT_TRUE(after.Returning(CQorvLoginThrottle::KeysOf(u"other", u"", u"127.0.0.1")));
  EXPECT_FALSE(after.Returning(CQorvLoginThrottle::KeysOf(u"old", u"", u"127.0.0.1")));
  // "other" succeeded longest ago: a third account pushes it out.
  after.Record(CQorvLoginThrottle::KeysOf(u"third", u"", u"127.0.0.1"), true);
  EXPECT_FALSE(after.Returning(CQorvLoginThrottle::KeysOf(u"other", u"", u"127.0.0.1")));
  EXPECT_TRUE(after.Returning(owner));
}

// The remembered places stay bounded: a few per account (the least
// recently used makes room), a number of accounts (the least recently
// successful go), each forgotten a while after its last success.
TEST(LoginThrottlePlaces, PlacesAreBoundedPerAccountAndInAll) {
  CQorvLoginThrottle::Settings settings;
  settings.historyAccounts = 2;
  settings.placesPerAccount = 2;
  settings.rememberFor = std::chrono::hours(1);
  CQorvLoginThrottle throttle(settings);
  g_now = CQorvLoginThrottle::Clock::time_point() + std::chrono::hours(1);
  throttle.SetClockForTest(Now);
  auto at = [](const char16_t* account, const char16_t* address) {
    return CQorvLoginThrottle::KeysOf(account, address, u"127.0.0.1");
  };
  throttle.Record(at(u"a", u"10.0.0.1"), true);
  g_now += milliseconds(1);
  throttle.Record(at(u"a", u"10.0.0.2"), true);
  g_now += milliseconds(1);
  throttle.Record(at(u"a", u"10.0.0.1"), true);  // 10.0.0.2 is now the least recent
  g_now += milliseconds(1);
  throttle.Record(at(u"a", u"10.0.0.3"), true);
  EXPECT_TRUE(throttle.Returning(at(u"a", u"10.0.0.1")));
  EXPECT_FALSE(throttle.Returning(at(u"a", u"10.0.0.2")));
  EXPECT_TRUE(throttle.Returning(at(u"a", u"10.0.0.3")));
  EXPECT_EQ(throttle.Places(), 2u);
  // Thousands of places of one account keep two.
  for (int n = 0; n < 5000; ++n) {
    throttle.Record(at(u"a", FromUtf8("10.1." + std::to_string(n)).c_str()), true);
  }
  EXPECT_EQ(throttle.Places(), 2u);
  // A third account pushes out the least recently successful one.
  throttle.Record(at(u"b", u"10.0.0.1"), true);
  throttle.Record(at(u"c", u"10.0.0.1"), true);
  EXPECT_FALSE(throttle.Returning(at(u"a", u"10.1.4999")));
  EXPECT_TRUE(throttle.Returning(at(u"b", u"10.0.0.1")));
  EXPECT_TRUE(throttle.Returning(at(u"c", u"10.0.0.1")));
  // Failures make no places.
  throttle.Record(at(u"d", u"10.0.0.1"), false);
  EXPECT_FALSE(throttle.Returning(at(u"d", u"10.0.0.1")));
  EXPECT_TRUE(throttle.Returning(at(u"b", u"10.0.0.1")));
  g_now += std::chrono::hours(1);
  EXPECT_FALSE(throttle.Returning(at(u"c", u"10.0.0.1")));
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
  // Without a believed claim a try's address is its peer.
  EXPECT_EQ(T::KeysOf(u"admin", u"", u"127.0.0.1").address, T::AddressKey(u"", u"127.0.0.1"));
  EXPECT_NE(T::AddressKey(u"", u"127.0.0.1"), T::AddressKey(u"", u"127.0.0.2"));
  EXPECT_EQ(T::KeysOf(u"admin", u"10.0.0.2", u"127.0.0.1").address,
            T::AddressKey(u"10.0.0.2", u"127.0.0.1"));
  // A browser's mark is its own key, only when one is sent.
  EXPECT_TRUE(T::KeysOf(u"admin", u"10.0.0.2", u"127.0.0.1").markSource.empty());
  EXPECT_EQ(T::KeysOf(u"Admin", u"10.0.0.2", u"127.0.0.1", u"m1").markSource,
            T::MarkKey(u"admin", u"m1"));
  EXPECT_NE(T::MarkKey(u"admin", u"10.0.0.2"), T::SourceKey(u"admin", u"10.0.0.2", u""));
  // A megabyte of name or address makes a key of a few dozen characters.
  const std::u16string huge(1 << 20, u'x');
  EXPECT_LT(T::SourceKey(huge, huge, huge).size(), 300u);
  EXPECT_LT(T::AddressKey(huge, huge).size(), 200u);
  EXPECT_LT(T::AccountKey(huge).size(), 100u);
  EXPECT_LT(T::MarkKey(huge, huge).size(), 200u);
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
