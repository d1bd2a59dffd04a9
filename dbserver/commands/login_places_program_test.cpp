// The places where accounts logged in, on the real TamselDbServer: browser
// marks given by the server, the places surviving a kill of the server,
// the web server's pool returning by its own mark, a password change
// judged as the visitor's login, connections ended at a password change,
// and the lanes of the password checks under floods.
#include <gtest/gtest.h>

#include <atomic>
#include <latch>
#include <mutex>
#include <thread>
#include <vector>

#include "dbserver/commands/db_server_test_support.h"
#include "dbserver/commands/login_places_file.h"
#include "serverlist/client_pool.h"

using DbServerTest::RunningServerTest;

namespace {

using PlaceClock = std::chrono::steady_clock;

const char16_t kPlacesWebPurviews[] = u"$USR;$SYSINFO;$ART;$TLK;$SET;";
const char16_t kPlacesTooManyTries[] = u"Too many failed password tries, please try again later.";
const char16_t kPlacesBusy[] = u"Too many password checks at once, please try again later.";

struct PlaceTry {
  bool ok = false;
  std::u16string message;
  std::u16string mark;  // the mark answered
  PlaceClock::duration took{};
};

template <typename Call>
PlaceTry TimedTry(Call call) {
  PlaceTry attempt;
  const PlaceClock::time_point started = PlaceClock::now();
  attempt.ok = call(attempt);
  attempt.took = PlaceClock::now() - started;
  return attempt;
}

class LoginPlacesTest : public RunningServerTest {
protected:
  static constexpr std::chrono::milliseconds kDelay{4000};

  void SetUp() override {
    server.WriteSystemConfig(SystemConfig());
    RunningServerTest::SetUp();
  }
  virtual std::string SystemConfig() const {
    return "DbServerLoginDelayMs=4000\nDbServerLoginMaxDelayMs=8000\n";
  }

  void AddAccount(const std::u16string& name, const std::u16string& purviews = u"") {
    CUserItem user;
    user.SetUsername(name);
    user.SetPassword(DbServerTest::Digest(name + u"-pass"));
    user.SetStringPurviews(purviews);
    std::u16string message;
    ASSERT_TRUE(admin.AddUser(user, message)) << ToUtf8(message);
  }

  // A connection of the web account (logged in on its first command, with
  // the mark the test's connections of it share, as the web server's pool
  // sends it).
  void Web(CRobotSocketClient& client) {
    DbServerTest::Account(client, server, u"web", u"web-pass");
    client.SetMarkHolder(m_webMark);
  }
  std::shared_ptr<CRobotClientMark> m_webMark = std::make_shared<CRobotClientMark>(u"");

  // A visitor's login forwarded by the web account from the address with
  // the browser's mark.
  static PlaceTry Visitor(CRobotSocketClient& web, const std::u16string& name,
                     const std::u16string& password, const std::u16string& address,
                     const std::u16string& mark) {
    return TimedTry([&](PlaceTry& attempt) {
      CUserItem user;
      user.SetUsername(name);
      user.SetPassword(DbServerTest::Digest(password));
      return web.VisitorLogin(address, mark, user, attempt.mark, attempt.message);
    });
  }
  // A direct login on a new connection; with a holder, carrying its mark.
  PlaceTry Direct(const std::u16string& name, const std::u16string& password,
             std::shared_ptr<CRobotClientMark> holder = nullptr) {
    CRobotSocketClient client;
    client.SetServerAddress(server.Address());
    client.SetUserName(name);
    client.SetPassword(DbServerTest::Digest(password));
    client.SetMarkHolder(holder);
    PlaceTry attempt = TimedTry([&](PlaceTry& t) { return client.OnLogin(t.message); });
    client.Shutdown();
    if (holder != nullptr) attempt.mark = holder->Get();
    return attempt;
  }

  // Threads sending tries until the end of the test, each on a connection
  // of its own: forwarded by the web account from a new claimed address
  // each try (through), or direct logins from this address; `next` gives
  // each try's name and password. The answers, those refused unchecked
  // and those turned away as busy are counted.
  void Flood(int threads, bool through,
             std::function<std::pair<std::u16string, std::u16string>(int, int)> next) {
    // The web account's connections log in one after another first, so
    // that only the flood's own tries meet each other.
    std::vector<std::shared_ptr<CRobotSocketClient>> clients;
    for (int t = 0; t < threads; ++t) {
      clients.push_back(std::make_shared<CRobotSocketClient>());
      if (through) {
        Web(*clients.back());
        std::u16string message;
        ASSERT_TRUE(clients.back()->OnLogin(message)) << ToUtf8(message);
      }
    }
    for (int t = 0; t < threads; ++t) {
      m_flood.emplace_back([this, t, through, next, client = clients[static_cast<size_t>(t)]] {
        for (int n = 0; !m_stop.load(); ++n) {
          const auto [name, password] = next(t, n);
          std::u16string message;
          if (through) {
            PlaceTry attempt = Visitor(
                *client, name, password,
                FromUtf8("10." + std::to_string(t) + "." + std::to_string(n / 250 % 250) + "." +
                         std::to_string(1 + n % 250)),
                u"");
            message = attempt.message;
          } else {
            message = Direct(name, password).message;
          }
          ++m_answers;
          if (message == kPlacesBusy) ++m_busy;
          if (message == kPlacesTooManyTries) ++m_refused;
          if (message != kPlacesBusy && message != kPlacesTooManyTries &&
              message.find(u"The password incorrect") == std::u16string::npos) {
            std::lock_guard<std::mutex> hold(m_lock);
            m_lastMessage = ToUtf8(message);
          }
        }
        client->Shutdown();
      });
    }
  }
  void StopFlood() {
    m_stop.store(true);
    for (std::thread& thread : m_flood) thread.join();
    m_flood.clear();
  }
  void TearDown() override {
    StopFlood();
    RunningServerTest::TearDown();
  }

  std::atomic<bool> m_stop{false};
  std::atomic<int64_t> m_answers{0};
  std::atomic<int64_t> m_busy{0};
  std::atomic<int64_t> m_refused{0};
  std::mutex m_lock;
  std::string m_lastMessage;  // of the flood's last answer
  std::string FirstOther() {
    std::lock_guard<std::mutex> hold(m_lock);
    return m_lastMessage;
  }
  std::vector<std::thread> m_flood;

  std::string PlacesFile() const { return server.KnowledgeBase() + ".places"; }
  // The places the server's file holds now.
  std::vector<CQorvLoginThrottle::Place> FilePlaces() const {
    std::vector<CQorvLoginThrottle::Place> places;
    CQorvLoginPlacesFile::Parse(ReadFileBytes(PlacesFile()), places);
    return places;
  }
  bool FileHolds(const std::u16string& place) const {
    for (const CQorvLoginThrottle::Place& kept : FilePlaces()) {
      if (kept.key == place) return true;
    }
    return false;
  }
  // The server killed (no stop of its own) and started again, as the
  // service host does after a crash.
  void KillAndRestart() {
    server.Kill();
    ASSERT_TRUE(server.Start()) << server.ErrorOutput() << server.Log();
  }
};

// A visitor's browser that logged in through the web gets a mark from the
// server; the server is killed and started again while strangers spend the
// account's budget of tries: the owner's browser, from an address it never
// used, is still returning (in at once, the same mark answered), while a
// stranger is held. Before, the places were kept in memory only, and the
// owner was a stranger after the restart (held or refused with them).
TEST_F(LoginPlacesTest, PlacesSurviveAKillOfTheServer) {
  AddAccount(u"web", kPlacesWebPurviews);
  AddAccount(u"jane");
  CRobotSocketClient web;
  Web(web);
  const PlaceTry first = Visitor(web, u"jane", u"jane-pass", u"198.51.100.50", u"");
  ASSERT_TRUE(first.ok) << ToUtf8(first.message);
  ASSERT_TRUE(CRobotClientMark::WellFormed(first.mark)) << ToUtf8(first.mark);
  ASSERT_TRUE(qorv_test::WaitUntil(
      [&] { return FileHolds(CQorvLoginThrottle::MarkKey(u"jane", first.mark)); }, 60000));
  web.Shutdown();
  KillAndRestart();

  // Strangers guessing from new addresses all the while: the account's
  // budget is spent, and tries are refused.
  Flood(8, true, [](int, int) { return std::make_pair(std::u16string(u"jane"), std::u16string(u"guess")); });
  ASSERT_TRUE(qorv_test::WaitUntil([&] { return m_refused.load() > 0; }, 60000))
      << m_answers.load() << " answers: " << FirstOther();
  CRobotSocketClient again;
  Web(again);
  const PlaceTry owner = Visitor(again, u"jane", u"jane-pass", u"203.0.113.77", first.mark);
  EXPECT_TRUE(owner.ok) << ToUtf8(owner.message);
  EXPECT_LT(owner.took, kDelay / 2);
  EXPECT_EQ(owner.mark, first.mark);
  const PlaceTry stranger = Visitor(again, u"jane", u"jane-pass", u"203.0.113.78", u"");
  EXPECT_TRUE(!stranger.ok || stranger.took >= kDelay / 2) << ToUtf8(stranger.message);
  again.Shutdown();
  StopFlood();
}

// The web server's pool keeps the mark the server gives its account in a
// file: after a kill of the database server, while another program at the
// pool's address guesses at the web account (spending its budget and its
// address's waits), a new pool with the same file (the web server started
// again) logs in at once; one without the mark is held with the guessers.
// Before, the pool was a stranger for its own account after a restart of
// either server.
TEST_F(LoginPlacesTest, ThePoolIsReturningByItsMarkAfterRestartsOfEitherServer) {
  AddAccount(u"web", kPlacesWebPurviews);
  TestTempFolder folder;
  const std::u16string markFile = FromUtf8(folder.Path() + "/TamselWebServer_2.mark");
  auto pool = [&](bool withMark) {
    auto manager = std::make_unique<CRobotClientManager>(8);
    manager->SetConnectInfo(server.Address(), u"web", DbServerTest::Digest(u"web-pass"));
    if (withMark) manager->SetMarkFile(markFile);
    return manager;
  };
  std::u16string message;
  {
    auto first = pool(true);
    CRobotClientLease lease(*first, message);
    ASSERT_TRUE(lease) << ToUtf8(message);
  }
  const std::u16string mark = CRobotClientMark(markFile).Get();
  ASSERT_TRUE(CRobotClientMark::WellFormed(mark));
  struct stat info {};
  ASSERT_EQ(stat(ToUtf8(markFile).c_str(), &info), 0);
  EXPECT_EQ(info.st_mode & 0777, 0600u);
  ASSERT_TRUE(qorv_test::WaitUntil(
      [&] { return FileHolds(CQorvLoginThrottle::MarkKey(u"web", mark)); }, 60000));
  // The pool's login at its address is no place of the account: other
  // programs there are strangers.
  EXPECT_FALSE(FileHolds(CQorvLoginThrottle::SourceKey(u"web", u"", u"127.0.0.1")));
  KillAndRestart();

  Flood(8, false, [](int, int) { return std::make_pair(std::u16string(u"web"), std::u16string(u"guess")); });
  ASSERT_TRUE(qorv_test::WaitUntil([&] { return m_refused.load() > 0; }, 60000))
      << m_answers.load() << " answers: " << FirstOther();
  auto again = pool(true);
  const PlaceTry returning = TimedTry([&](PlaceTry& attempt) {
    CRobotClientLease lease(*again, attempt.message);
    return static_cast<bool>(lease);
  });
  EXPECT_TRUE(returning.ok) << ToUtf8(returning.message);
  EXPECT_LT(returning.took, kDelay / 2);
  EXPECT_EQ(CRobotClientMark(markFile).Get(), mark);
  auto unmarked = pool(false);
  const PlaceTry stranger = TimedTry([&](PlaceTry& attempt) {
    CRobotClientLease lease(*unmarked, attempt.message);
    return static_cast<bool>(lease);
  });
  EXPECT_TRUE(!stranger.ok || stranger.took >= kDelay / 2) << ToUtf8(stranger.message);
  // The guessers' tries refused unchecked are in the log, as one summary
  // line of their address (at most one a minute), not a line each.
  StopFlood();
  ASSERT_GT(m_refused.load(), 1);
  const std::string line = "Password tries from 127.0.0.1 refused unchecked: ";
  ASSERT_TRUE(qorv_test::WaitUntil(
      [&] { return server.Log().find(line) != std::string::npos; }, 60000))
      << server.Log();
  size_t lines = 0;
  const std::string log = server.Log();
  for (size_t at = log.find(line); at != std::string::npos; at = log.find(line, at + 1)) ++lines;
  EXPECT_LE(lines, 2u) << log;
}

// A mark the browser brings that is not the account's (one someone planted
// in it) is never kept: the login answers a new mark; a login with that
// one gets it back; the planted one, sent again, is still not the
// account's. A login that sends no mark at all (an old client) gets none.
// Before, the server answered no mark and the web server kept the planted
// one, whose holder was then returning for the account.
TEST_F(LoginPlacesTest, APlantedMarkIsReplacedByOneTheServerGives) {
  AddAccount(u"web", kPlacesWebPurviews);
  AddAccount(u"jane");
  CRobotSocketClient web;
  Web(web);
  const std::u16string planted = u"0123456789abcdef0123456789abcdef";
  const PlaceTry first = Visitor(web, u"jane", u"jane-pass", u"198.51.100.1", planted);
  ASSERT_TRUE(first.ok) << ToUtf8(first.message);
  EXPECT_TRUE(CRobotClientMark::WellFormed(first.mark)) << ToUtf8(first.mark);
  EXPECT_NE(first.mark, planted);
  const PlaceTry kept = Visitor(web, u"jane", u"jane-pass", u"198.51.100.1", first.mark);
  EXPECT_EQ(kept.mark, first.mark);
  const PlaceTry plantedAgain = Visitor(web, u"jane", u"jane-pass", u"198.51.100.1", planted);
  EXPECT_NE(plantedAgain.mark, planted);
  EXPECT_NE(plantedAgain.mark, first.mark);
  std::u16string message;
  CUserItem user;
  user.SetUsername(u"jane");
  user.SetPassword(DbServerTest::Digest(u"jane-pass"));
  ASSERT_TRUE(web.VisitorLogin(u"198.51.100.1", user, message)) << ToUtf8(message);
  web.Shutdown();
}

// A password change forwarded by the web server with the visitor's address
// and browser mark is judged as that visitor's login from that browser:
// with the account's budget spent by strangers, the owner's change from his
// browser goes through at once. A session's own failed change counts at
// the account at its peer, not at the peer's address: a try on another
// name from that address right after is not held. Before, every change
// was counted at the web server's peer (a stranger's place), refused while
// the account was guessed; and a failed change held nothing else.
TEST_F(LoginPlacesTest, APasswordChangeIsJudgedAsTheVisitorsLogin) {
  AddAccount(u"web", kPlacesWebPurviews);
  AddAccount(u"jane");
  AddAccount(u"alice");
  CRobotSocketClient web;
  Web(web);
  const PlaceTry owner = Visitor(web, u"jane", u"jane-pass", u"198.51.100.9", u"");
  ASSERT_TRUE(owner.ok) << ToUtf8(owner.message);
  Flood(8, true, [](int, int) { return std::make_pair(std::u16string(u"jane"), std::u16string(u"guess")); });
  ASSERT_TRUE(qorv_test::WaitUntil([&] { return m_refused.load() > 0; }, 60000))
      << m_answers.load() << " answers: " << FirstOther();
  const PlaceTry change = TimedTry([&](PlaceTry& attempt) {
    return web.ChangeUserPassword(u"jane", DbServerTest::Digest(u"jane-pass"),
                                  DbServerTest::Digest(u"jane-new"), u"203.0.113.5", owner.mark,
                                  attempt.message);
  });
  EXPECT_TRUE(change.ok) << ToUtf8(change.message);
  EXPECT_LT(change.took, kDelay / 2);
  web.Shutdown();
  StopFlood();

  CRobotSocketClient alice;
  DbServerTest::Account(alice, server, u"alice", u"alice-pass");
  std::u16string message;
  EXPECT_FALSE(alice.ChangeUserPassword(u"alice", DbServerTest::Digest(u"guess"),
                                        DbServerTest::Digest(u"x"), message));
  const PlaceTry other = Direct(u"nobody-at-all", u"guess");
  EXPECT_FALSE(other.ok);
  EXPECT_EQ(other.message, u"The password incorrect when the user nobody-at-all logging.");
  EXPECT_LT(other.took, kDelay / 2);
  alice.Shutdown();
}

// A changed password ends the account's other logged-in connections (the
// one that changed it stays), and so does clearing it; the web server's
// connections, logged in as its own account, stay when it changes a
// visitor's password. Before, they stayed logged in without a limit.
TEST_F(LoginPlacesTest, ConnectionsEndAtAPasswordChange) {
  AddAccount(u"web", kPlacesWebPurviews);
  AddAccount(u"alice");
  std::u16string message;
  CQorvArray<int64_t> ids;
  auto works = [&](CRobotSocketClient& client) {
    CQorvArray<int64_t> talks;
    std::u16string text;
    return client.GetLastTalkIds(1, 1, talks, text);
  };
  CRobotSocketClient changer, other, web, web2;
  DbServerTest::Account(changer, server, u"alice", u"alice-pass");
  DbServerTest::Account(other, server, u"alice", u"alice-pass");
  Web(web);
  Web(web2);
  ASSERT_TRUE(works(changer) && works(other) && works(web) && works(web2));
  ASSERT_TRUE(changer.ChangeUserPassword(u"alice", DbServerTest::Digest(u"alice-pass"),
                                         DbServerTest::Digest(u"alice-2"), message))
      << ToUtf8(message);
  // The other connection's next command finds it closed, and its login
  // again with the old password fails; the changer goes on as it was.
  EXPECT_FALSE(works(other));
  EXPECT_TRUE(works(changer));

  CRobotSocketClient third;
  DbServerTest::Account(third, server, u"alice", u"alice-2");
  ASSERT_TRUE(works(third));
  ASSERT_TRUE(web.ChangeUserPassword(u"alice", DbServerTest::Digest(u"alice-2"),
                                     DbServerTest::Digest(u"alice-3"), u"198.51.100.3", u"",
                                     message))
      << ToUtf8(message);
  EXPECT_TRUE(works(web2));
  EXPECT_FALSE(works(third));
  EXPECT_FALSE(works(changer));

  CRobotSocketClient fourth;
  DbServerTest::Account(fourth, server, u"alice", u"alice-3");
  ASSERT_TRUE(works(fourth));
  CUserItem stored;
  bool missing = false;
  ASSERT_TRUE(admin.ReadUserByUsername(u"alice", stored, missing, message)) << ToUtf8(message);
  ids.Add(stored.GetId());
  ASSERT_TRUE(admin.ClearUsersPassword(ids, message)) << ToUtf8(message);
  EXPECT_FALSE(works(fourth));
  EXPECT_TRUE(works(admin));
  for (CRobotSocketClient* client : {&changer, &other, &web, &web2, &third, &fourth}) {
    client->Shutdown();
  }
}

// The lanes of the password checks under floods, with the throttle's
// waits nearly off so that only the lanes hold the floods back.
class LoginLanesTest : public LoginPlacesTest {
protected:
  std::string SystemConfig() const override {
    return "DbServerLoginDelayMs=1\nDbServerLoginMaxDelayMs=2\n"
           "DbServerLoginAccountTriesPerMinute=6000000\n";
  }

};

// Strangers filling their lane (its places and its 16 waiting) keep no
// returning try out: an owner at the address he logged in from is checked
// in the returning lane at the server, each try while the strangers' lane
// turns others away. Before (every check in the strangers' lane), the
// owner was refused with them.
TEST_F(LoginLanesTest, AReturningOwnerIsCheckedInHisOwnLaneWhileStrangersFillTheirs) {
  AddAccount(u"web", kPlacesWebPurviews);
  for (int i = 0; i < 40; ++i) AddAccount(u"f" + FromUtf8(std::to_string(i)));
  ASSERT_TRUE(Direct(u"plain", u"plain-pass").ok);
  Flood(40, true, [](int t, int) {
    return std::make_pair(u"f" + FromUtf8(std::to_string(t)), std::u16string(u"guess"));
  });
  for (int i = 0; i < 8; ++i) {
    const int64_t busy = m_busy.load();
    ASSERT_TRUE(qorv_test::WaitUntil([&] { return m_busy.load() > busy; }, 60000))
        << m_answers.load() << " answers, " << m_refused.load() << " refused: " << FirstOther();
    const PlaceTry owner = Direct(u"plain", u"plain-pass");
    EXPECT_TRUE(owner.ok) << i << ": " << ToUtf8(owner.message);
  }
}

// A name that is no account costs no check and takes no place in the
// strangers' lane: during a flood of made-up names, new accounts' first
// logins (strangers' tries) are checked, none turned away as busy. Before,
// each made-up name was hashed in the strangers' lane and the newcomers
// were refused with the flood.
TEST_F(LoginLanesTest, MadeUpNamesTakeNoPlaceInTheLanes) {
  AddAccount(u"web", kPlacesWebPurviews);
  for (int i = 0; i < 8; ++i) AddAccount(u"new" + FromUtf8(std::to_string(i)));
  Flood(40, true, [](int t, int n) {
    return std::make_pair(u"nobody-" + FromUtf8(std::to_string(t) + "-" + std::to_string(n)),
                          std::u16string(u"guess"));
  });
  ASSERT_TRUE(qorv_test::WaitUntil([&] { return m_answers.load() >= 400; }, 120000))
      << m_answers.load() << " answers: " << FirstOther();
  for (int i = 0; i < 8; ++i) {
    const PlaceTry newcomer = Direct(u"new" + FromUtf8(std::to_string(i)),
                                u"new" + FromUtf8(std::to_string(i)) + u"-pass");
    EXPECT_TRUE(newcomer.ok) << i << ": " << ToUtf8(newcomer.message);
  }
  EXPECT_EQ(m_busy.load(), 0);
}

}  // namespace
