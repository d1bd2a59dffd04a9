#include "webserver/http/web_session.h"

#include <gtest/gtest.h>

#include <map>
#include <set>
#include <vector>

#include "foundation/clocks.h"
#include "foundation/strings.h"

namespace {

long double g_clockMs = 1000000;
long double TestClock() { return g_clockMs; }

class WebSessionTest : public ::testing::Test {
protected:
  void SetUp() override {
    g_clockMs = 1000000;
    SetClockSourceForTest(TestClock);
  }
  void TearDown() override { SetClockSourceForTest(nullptr); }

  CQorvWebSessionData* Make(int32_t loggedIn, int32_t timeout = 300) {
    auto* session = new CQorvWebSessionData();
    EXPECT_TRUE(session->NewId());
    session->m_loggedIn = loggedIn;
    session->m_timeout = timeout;
    return session;
  }
};

// A derived session, as the front end makes one, with a field of its own.
class RobotSession : public CQorvWebSessionData {
public:
  void CopyFrom(const CQorvWebSessionData& other) override {
    CQorvWebSessionData::CopyFrom(other);
    if (auto* robot = dynamic_cast<const RobotSession*>(&other)) m_user = robot->m_user;
  }
  void Logout() override {
    CQorvWebSessionData::Logout();
    m_user.clear();
  }
  std::u16string m_user;
};

TEST_F(WebSessionTest, IdsAndTokensAreRandomHex) {
  std::set<std::string> seen;
  for (int i = 0; i < 1000; ++i) {
    CQorvWebSessionData session;
    ASSERT_TRUE(session.NewId());
    ASSERT_EQ(session.m_id.size(), 32u);
    ASSERT_EQ(session.m_id.find_first_not_of("0123456789abcdef"), std::string::npos);
    ASSERT_EQ(session.m_token.size(), 32u);
    EXPECT_NE(session.m_id, session.m_token);
    EXPECT_TRUE(seen.insert(session.m_id).second);
    EXPECT_TRUE(seen.insert(session.m_token).second);
  }
}

TEST_F(WebSessionTest, TokenCheck) {
  CQorvWebSessionData session;
  EXPECT_FALSE(session.CheckToken(u""));  // no token yet
  ASSERT_TRUE(session.NewId());
  std::u16string token;
  session.GetToken(token);
  EXPECT_TRUE(session.CheckToken(token));
  std::u16string other = token;
  other[31] = other[31] == u'0' ? u'1' : u'0';
  EXPECT_FALSE(session.CheckToken(other));
  EXPECT_FALSE(session.CheckToken(token.substr(1)));
  EXPECT_FALSE(session.CheckToken(u""));
}

TEST_F(WebSessionTest, ExpiryFollowsTheTimeOut) {
  struct Case {
    int32_t timeout;
    long double idleMs;
    bool expired;
  };
  const Case cases[] = {
      {300, 300000, false}, {300, 301000, true}, {0, 1e9, false}, {-1, 1e9, false},
  };
  for (const Case& c : cases) {
    g_clockMs = 1000000;
    CQorvWebSessionData session;
    session.Touch();
    session.m_timeout = c.timeout;
    g_clockMs += c.idleMs;
    EXPECT_EQ(session.IsExpired(), c.expired) << c.timeout << " " << static_cast<double>(c.idleMs);
  }
}

TEST_F(WebSessionTest, FindAndUpdateWorkOnCopies) {
  CQorvWebSessionContainer sessions;
  auto* stored = new RobotSession();
  ASSERT_TRUE(stored->NewId());
  stored->m_user = u"ann";
  std::u16string id = stored->GetIdText();
  ASSERT_TRUE(sessions.Add(stored));

  RobotSession copy;
  std::u16string message;
  ASSERT_TRUE(sessions.Find(true, id, message, &copy));
  EXPECT_EQ(copy.m_user, u"ann");
  copy.m_user = u"bob";
  copy.m_loggedIn = 1;
  EXPECT_EQ(stored->m_user, u"ann");  // only the copy changed
  ASSERT_TRUE(sessions.Update(true, id, message, &copy));
  EXPECT_EQ(stored->m_user, u"bob");
  EXPECT_EQ(sessions.CountLoggedIn(), 1);

  RobotSession baseOnly;
  ASSERT_TRUE(sessions.Find(false, id, message, &baseOnly));
  EXPECT_EQ(baseOnly.m_user, u"");
  EXPECT_EQ(baseOnly.m_loggedIn, 1);

  EXPECT_FALSE(sessions.Find(true, u"unknown", message, &copy));
  EXPECT_EQ(message, u"Session not found.");
  EXPECT_FALSE(sessions.Find(true, u"", message, &copy));
}

TEST_F(WebSessionTest, RenewMovesTheSessionToANewIdAndToken) {
  CQorvWebSessionContainer sessions;
  auto* stored = new RobotSession();
  ASSERT_TRUE(stored->NewId());
  std::u16string oldId = stored->GetIdText();
  std::string oldToken = stored->m_token;
  ASSERT_TRUE(sessions.Add(stored));

  RobotSession copy;
  std::u16string message;
  ASSERT_TRUE(sessions.Find(true, oldId, message, &copy));
  copy.m_user = u"ann";
  copy.m_loggedIn = 1;
  ASSERT_TRUE(sessions.Renew(true, oldId, message, &copy));
  EXPECT_NE(copy.GetIdText(), oldId);
  EXPECT_NE(copy.m_token, oldToken);
  EXPECT_FALSE(sessions.Find(true, oldId, message, &copy));
  RobotSession again;
  ASSERT_TRUE(sessions.Find(true, copy.GetIdText(), message, &again));
  EXPECT_EQ(again.m_user, u"ann");
  EXPECT_EQ(again.m_token, copy.m_token);
  EXPECT_EQ(sessions.Count(), 1);
  EXPECT_FALSE(sessions.Renew(true, oldId, message, &again));
}

TEST_F(WebSessionTest, FullContainerDropsExpiredThenTheOldestGuest) {
  CQorvWebSessionContainer sessions;
  sessions.SetMaxSessions(4);
  CQorvWebSessionData* guestOld = Make(0);
  g_clockMs += 1000;
  CQorvWebSessionData* guestNew = Make(0);
  CQorvWebSessionData* member = Make(1);
  CQorvWebSessionData* expiring = Make(1, 10);
  std::string oldId = guestOld->m_id;
  std::string newId = guestNew->m_id;
  std::string expiredId = expiring->m_id;
  for (auto* s : {guestOld, guestNew, member, expiring}) ASSERT_TRUE(sessions.Add(s));
  g_clockMs += 20000;  // the 10-second session has expired

  std::u16string message;
  CQorvWebSessionData probe;
  ASSERT_TRUE(sessions.Add(Make(0)));
  EXPECT_FALSE(sessions.Find(false, FromUtf8(expiredId), message, &probe));
  EXPECT_TRUE(sessions.Find(false, FromUtf8(oldId), message, &probe));

  ASSERT_TRUE(sessions.Add(Make(0)));  // no expired one left: the oldest guest goes
  EXPECT_FALSE(sessions.Find(false, FromUtf8(oldId), message, &probe));
  EXPECT_TRUE(sessions.Find(false, FromUtf8(newId), message, &probe));
  EXPECT_EQ(sessions.Count(), 4);
}

// Who gives way when a new session finds the container full: expired
// sessions, then an unused session (at most one request under its id)
// before one in use, then one of the address holding the most, then the
// least recently used guest before the least recently used member; never
// an administrator's session or one whose request runs.
TEST_F(WebSessionTest, FullContainerRoomTable) {
  struct Stored {
    const char* name;
    int32_t loggedIn;
    bool privileged;
    bool pinned;
    int32_t ageSeconds;  // how long ago it was last used
    const char* address = "127.0.0.1";
    int32_t comebacks = 0;  // requests that came back with its id
  };
  struct Case {
    const char* rule;
    std::vector<Stored> stored;
    std::set<std::string> gone;  // what the new session replaced
  };
  const Case cases[] = {
      {"oldest guest before any member",
       {{"member", 1, false, false, 50}, {"guest", 0, false, false, 10}, {"guest2", 0, false, false, 5}},
       {"guest"}},
      {"oldest member when no guest",
       {{"old", 1, false, false, 30}, {"new", 1, false, false, 20}, {"newest", 1, false, false, 1}},
       {"old"}},
      {"an administrator never gives way and does not count",
       {{"admin", 1, true, false, 99}, {"a", 1, false, false, 30}, {"b", 1, false, false, 1},
        {"c", 0, false, false, 2}},
       {"c"}},
      {"a running request's session never gives way",
       {{"running", 0, false, true, 60}, {"a", 1, false, false, 30}, {"b", 0, false, false, 1}},
       {"b"}},
      {"everything running: the new one comes in beyond the bound",
       {{"a", 0, false, true, 60}, {"b", 1, false, true, 30}, {"c", 0, false, true, 1}},
       {}},
      {"an unused session before one in use, however recent",
       {{"visitor", 1, false, false, 90, "10.0.0.1", 5},
        {"never came back", 1, false, false, 1, "10.0.0.2", 0},
        {"came back once", 0, false, false, 60, "10.0.0.3", 1}},
       {"never came back"}},
      {"in use: the address holding the most gives way, however recent",
       {{"idle visitor", 1, false, false, 99, "10.0.0.1", 4},
        {"filler", 1, false, false, 2, "10.0.0.9", 2},
        {"filler2", 1, false, false, 1, "10.0.0.9", 2}},
       {"filler"}},
      {"unused: the address holding the most first too",
       {{"visitor's form", 0, false, false, 99, "10.0.0.1", 0},
        {"filler", 1, false, false, 2, "10.0.0.9", 0},
        {"filler2", 1, false, false, 1, "10.0.0.9", 0}},
       {"filler"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.rule);
    g_clockMs = 1000000;
    CQorvWebSessionContainer sessions;
    sessions.SetMaxSessions(3);
    std::map<std::string, std::u16string> ids;
    std::vector<CQorvWebSessionPin> pins;
    for (const Stored& stored : c.stored) {
      CQorvWebSessionData* session = Make(stored.loggedIn);
      session->m_privileged = stored.privileged;
      session->m_address = stored.address;
      ids[stored.name] = session->GetIdText();
      ASSERT_TRUE(sessions.Add(session));
      for (int32_t i = 0; i < stored.comebacks; ++i) {
        ASSERT_TRUE(sessions.Use(ids[stored.name]));
      }
      session->m_lastAccess = static_cast<int64_t>(GetSeconds()) - stored.ageSeconds;
      if (stored.pinned) {
        pins.push_back(sessions.Pin(ids[stored.name]));
        ASSERT_TRUE(pins.back());
      }
    }
    CQorvWebSessionData* added = Make(0);
    const std::u16string addedId = added->GetIdText();
    CQorvWebSessionPin pin = sessions.AddPinned(added);
    ASSERT_TRUE(pin);
    EXPECT_EQ(pin.get(), added);
    std::u16string message;
    CQorvWebSessionData probe;
    EXPECT_TRUE(sessions.Find(false, addedId, message, &probe));
    for (const Stored& stored : c.stored) {
      EXPECT_EQ(sessions.Find(false, ids[stored.name], message, &probe),
                c.gone.count(stored.name) == 0)
          << stored.name;
    }
  }
}

// One address holds at most its bound: a new session of an address at
// its bound pushes out that address's own (unused first, then the least
// recently used), never another address's, however old; with no bound
// (0) the table's order alone decides.
TEST_F(WebSessionTest, AnAddressAtItsBoundPushesOutItsOwn) {
  CQorvWebSessionContainer sessions;
  sessions.SetMaxSessions(100);
  sessions.SetMaxSessionsPerAddress(3);
  auto add = [&](const char* address, int32_t comebacks, int32_t ageSeconds) {
    CQorvWebSessionData* session = Make(1);
    session->m_address = address;
    const std::u16string id = session->GetIdText();
    EXPECT_TRUE(sessions.Add(session));
    for (int32_t i = 0; i < comebacks; ++i) {
      EXPECT_TRUE(sessions.Use(id));
    }
    session->m_lastAccess = static_cast<int64_t>(GetSeconds()) - ageSeconds;
    return id;
  };
  auto present = [&](const std::u16string& id) {
    std::u16string message;
    CQorvWebSessionData probe;
    return sessions.Find(false, id, message, &probe);
  };
  const std::u16string victim = add("10.0.0.1", 3, 500);  // the oldest of all
  const std::u16string usedOld = add("10.0.0.9", 3, 50);
  const std::u16string usedNew = add("10.0.0.9", 3, 10);
  const std::u16string unused = add("10.0.0.9", 0, 1);
  // A running request's session of the address is not pushed out either.
  CQorvWebSessionData* running = Make(1);
  running->m_address = "10.0.0.9";
  CQorvWebSessionPin pin = sessions.AddPinned(running);
  ASSERT_TRUE(pin);
  EXPECT_TRUE(present(victim));
  EXPECT_FALSE(present(unused)) << "the address's unused session goes first";
  EXPECT_TRUE(present(usedOld));
  const std::u16string next = add("10.0.0.9", 0, 0);
  EXPECT_FALSE(present(usedOld)) << "then its least recently used";
  EXPECT_TRUE(present(usedNew));
  EXPECT_TRUE(present(next));
  EXPECT_TRUE(present(victim));
  EXPECT_EQ(sessions.Count(), 4);

  // An administrator's session does not count against its address's bound.
  CQorvWebSessionData* admin = Make(1);
  admin->m_address = "10.0.0.1";
  admin->m_privileged = true;
  ASSERT_TRUE(sessions.Add(admin));
  add("10.0.0.1", 0, 0);
  add("10.0.0.1", 0, 0);
  EXPECT_TRUE(present(victim));

  sessions.SetMaxSessionsPerAddress(0);
  for (int i = 0; i < 10; ++i) {
    add("10.0.0.9", 0, 0);
  }
  EXPECT_TRUE(present(usedNew));
  EXPECT_EQ(sessions.Count(), 17);
}

// Requests under a session's id: the one that made it, then each that came
// back with it. A new id (a login) starts again from none: the page the
// login sent the visitor to is its first request, and the session is in
// use from the next one on.
TEST_F(WebSessionTest, UsesCountRequestsUnderTheCurrentId) {
  CQorvWebSessionContainer sessions;
  CQorvWebSessionData* stored = Make(0);
  const std::u16string id = stored->GetIdText();
  ASSERT_TRUE(sessions.Add(stored));
  EXPECT_EQ(stored->m_requests, 1);
  CQorvWebSessionPin pin = sessions.Use(id);
  ASSERT_EQ(pin.get(), stored);
  EXPECT_EQ(stored->m_requests, 2);
  EXPECT_FALSE(sessions.Use(u"unknown"));
  EXPECT_FALSE(sessions.Use(u""));
  // A copy written back leaves the container's own fields as they were.
  CQorvWebSessionData copy;
  std::u16string message;
  ASSERT_TRUE(sessions.Find(false, id, message, &copy));
  copy.m_requests = 0;
  copy.m_address = "elsewhere";
  ASSERT_TRUE(sessions.Update(false, id, message, &copy));
  EXPECT_EQ(stored->m_requests, 2);
  EXPECT_EQ(stored->m_address, "");
  ASSERT_TRUE(sessions.Renew(false, id, message, &copy));
  EXPECT_EQ(stored->m_requests, 0);
  EXPECT_TRUE(sessions.Use(copy.GetIdText()));
  EXPECT_EQ(stored->m_requests, 1);
}

// A password change ends every session of the account at once but the
// one that made the change, also one whose request runs (it goes on with
// its copy); other accounts and guests keep theirs.
TEST_F(WebSessionTest, EndAccountSessionsKeepsOnlyTheGivenOne) {
  CQorvWebSessionContainer sessions;
  std::vector<std::u16string> own;
  for (int i = 0; i < 4; ++i) {
    CQorvWebSessionData* session = Make(1);
    session->m_accountId = 7;
    own.push_back(session->GetIdText());
    ASSERT_TRUE(sessions.Add(session));
  }
  CQorvWebSessionData* other = Make(1);
  other->m_accountId = 8;
  const std::u16string otherId = other->GetIdText();
  ASSERT_TRUE(sessions.Add(other));
  ASSERT_TRUE(sessions.Add(Make(0)));
  CQorvWebSessionPin running = sessions.Pin(own[2]);
  ASSERT_TRUE(running);

  EXPECT_EQ(sessions.EndAccountSessions(7, own[1]), 3);
  std::u16string message;
  CQorvWebSessionData probe;
  for (int i = 0; i < 4; ++i) {
    EXPECT_EQ(sessions.Find(false, own[i], message, &probe), i == 1) << i;
  }
  EXPECT_TRUE(sessions.Find(false, otherId, message, &probe));
  EXPECT_EQ(sessions.Count(), 3);
  EXPECT_EQ(running->m_accountId, 7);  // the running request's copy lives on
  // Without a session to keep (an administrator changed it elsewhere).
  EXPECT_EQ(sessions.EndAccountSessions(7, u""), 1);
  EXPECT_EQ(sessions.EndAccountSessions(-1, u""), 0);  // guests are no account
  EXPECT_EQ(sessions.Count(), 2);
}

// A session removed while its request holds it lives on until the request
// lets go.
TEST_F(WebSessionTest, PinKeepsARemovedSessionAlive) {
  CQorvWebSessionContainer sessions;
  auto* stored = new RobotSession();
  ASSERT_TRUE(stored->NewId());
  stored->m_user = u"ann";
  const std::u16string id = stored->GetIdText();
  ASSERT_TRUE(sessions.Add(stored));
  CQorvWebSessionPin pin = sessions.Pin(id);
  ASSERT_EQ(pin.get(), stored);
  EXPECT_EQ(sessions.RemoveExpired(false, true), 0);  // pinned: kept
  sessions.Clear();
  EXPECT_EQ(sessions.Count(), 0);
  EXPECT_EQ(static_cast<RobotSession*>(pin.get())->m_user, u"ann");
  EXPECT_FALSE(sessions.Pin(id));
  EXPECT_FALSE(sessions.Pin(u""));
}

// An account keeps its most recently used logged-in sessions; a running
// request's session is kept beyond the limit.
TEST_F(WebSessionTest, LimitAccountSessionsKeepsTheNewest) {
  CQorvWebSessionContainer sessions;
  std::vector<std::u16string> ids;
  for (int i = 0; i < 5; ++i) {
    CQorvWebSessionData* session = Make(1);
    session->m_accountId = 7;
    session->m_lastAccess = 100 + i;
    ids.push_back(session->GetIdText());
    ASSERT_TRUE(sessions.Add(session));
  }
  CQorvWebSessionData* other = Make(1);
  other->m_accountId = 8;
  other->m_lastAccess = 1;
  ASSERT_TRUE(sessions.Add(other));
  CQorvWebSessionData* loggedOut = Make(0);
  loggedOut->m_accountId = 7;
  ASSERT_TRUE(sessions.Add(loggedOut));
  CQorvWebSessionPin running = sessions.Pin(ids[0]);

  EXPECT_EQ(sessions.LimitAccountSessions(7, 2), 2);
  std::u16string message;
  CQorvWebSessionData probe;
  const bool kept[] = {true, false, false, true, true};
  for (int i = 0; i < 5; ++i) {
    EXPECT_EQ(sessions.Find(false, ids[i], message, &probe), kept[i]) << i;
  }
  EXPECT_EQ(sessions.Count(), 5);  // account 8's and the logged-out one stay
  EXPECT_EQ(sessions.LimitAccountSessions(-1, 0), 0);
}

TEST_F(WebSessionTest, ModifyChangesTheStoredSession) {
  CQorvWebSessionContainer sessions;
  auto* stored = new RobotSession();
  ASSERT_TRUE(stored->NewId());
  ASSERT_TRUE(sessions.Add(stored));
  EXPECT_TRUE(sessions.Modify(stored->GetIdText(), [](CQorvWebSessionData& session) {
    static_cast<RobotSession&>(session).m_user = u"bob";
  }));
  EXPECT_EQ(stored->m_user, u"bob");
  EXPECT_FALSE(sessions.Modify(u"unknown", [](CQorvWebSessionData&) { FAIL(); }));
}

TEST_F(WebSessionTest, RemoveExpiredTable) {
  CQorvWebSessionContainer sessions;
  ASSERT_TRUE(sessions.Add(Make(0)));
  ASSERT_TRUE(sessions.Add(Make(1)));
  ASSERT_TRUE(sessions.Add(Make(1, 5)));
  g_clockMs += 10000;
  EXPECT_EQ(sessions.RemoveExpired(true, false), 1);
  EXPECT_EQ(sessions.RemoveExpired(false, true), 1);
  EXPECT_EQ(sessions.Count(), 1);
}

}  // namespace
