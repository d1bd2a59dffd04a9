#include "webserver/http/web_session.h"

#include <gtest/gtest.h>

#include <set>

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

TEST_F(WebSessionTest, FullOfLiveMembersRefusesNewSessions) {
  CQorvWebSessionContainer sessions;
  sessions.SetMaxSessions(3);
  for (int i = 0; i < 3; ++i) ASSERT_TRUE(sessions.Add(Make(1)));
  CQorvWebSessionData* refused = Make(0);
  EXPECT_FALSE(sessions.Add(refused));
  delete refused;
  EXPECT_EQ(sessions.Count(), 3);
  EXPECT_EQ(sessions.RemoveExpired(true, true), 0);
  sessions.Clear();
  EXPECT_EQ(sessions.Count(), 0);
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
