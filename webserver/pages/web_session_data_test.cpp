#include "webserver/pages/web_session_data.h"

#include <gtest/gtest.h>

#include <functional>

#include "foundation/clocks.h"
#include "foundation/strings.h"

namespace {

long double g_now = 1000000;
long double FakeClock() { return g_now; }

class WebSessionDataClockTest : public ::testing::Test {
protected:
  void SetUp() override { SetClockSourceForTest(FakeClock); }
  void TearDown() override { SetClockSourceForTest(nullptr); }
};

TEST(WebSessionDataTest, TalkIdsKeepTheNewest600) {
  CRobotWebSessionData session;
  EXPECT_EQ(session.GetPager().GetCountPerPage(), 6);
  for (int64_t id = 1; id <= 601; ++id) {
    session.AddTalkId(id);
  }
  ASSERT_EQ(session.GetTalkIds().Count(), 600);
  EXPECT_EQ(session.GetTalkIds().GetAt(0), 2);  // the oldest went
  EXPECT_EQ(session.GetTalkIds().GetAt(599), 601);
  EXPECT_EQ(session.GetPager().GetSumCount(), 600);
  EXPECT_EQ(session.GetPager().GetPageCount(), 100);

  CQorvArray<int64_t> many;
  for (int64_t id = 1; id <= 700; ++id) {
    many.Add(id);
  }
  session.AssignTalkIds(many);
  ASSERT_EQ(session.GetTalkIds().Count(), 600);
  EXPECT_EQ(session.GetTalkIds().GetAt(0), 101);
}

TEST_F(WebSessionDataClockTest, ReplicatedQuestionWithinTenSeconds) {
  CRobotWebSessionData session;
  session.SetLastQuestion(u"How do I register?");
  g_now += 10000;
  EXPECT_TRUE(session.IsReplicatedQuestion(u"How do I register?"));
  EXPECT_FALSE(session.IsReplicatedQuestion(u"how do I register?"));  // case counts
  g_now += 1;
  EXPECT_FALSE(session.IsReplicatedQuestion(u"How do I register?"));
  // A page view stores the empty text: the next identical question is new.
  session.SetLastQuestion(u"");
  EXPECT_FALSE(session.IsReplicatedQuestion(u"How do I register?"));
}

TEST(WebSessionDataTest, CopyIsDeepAndFollowsTheUser) {
  CRobotWebSessionData source;
  CUserItem user;
  user.SetId(4);
  user.SetUsername(u"eve");
  source.SetUser(user);
  source.SetLoggedIn(true);
  source.AddTalkId(11);
  source.GetCutArticleIds().Add(7);
  source.SetLastQuestion(u"q");

  CRobotWebSessionData copy;
  copy.CopyFrom(source);
  // Changing the source afterwards leaves the copy as it was.
  CUserItem other;
  other.SetId(9);
  other.SetUsername(u"mallory");
  source.SetUser(other);
  source.GetCutArticleIds().Add(8);
  source.AddTalkId(12);
  ASSERT_NE(copy.GetUser(), nullptr);
  EXPECT_EQ(copy.GetUser()->GetUsername(), u"eve");
  EXPECT_EQ(copy.GetUserId(), 4);
  EXPECT_TRUE(copy.IsLoggedIn());
  EXPECT_EQ(copy.GetCutArticleIds().Count(), 1);
  EXPECT_EQ(copy.GetTalkIds().Count(), 1);
  EXPECT_EQ(copy.GetLastQuestion(), u"q");

  // A guest's session copied over a logged-in one drops the user.
  CRobotWebSessionData guest;
  copy.CopyFrom(guest);
  EXPECT_EQ(copy.GetUser(), nullptr);
  EXPECT_EQ(copy.GetUserId(), -1);
  EXPECT_FALSE(copy.IsLoggedIn());
  EXPECT_EQ(copy.GetCutArticleIds().Count(), 0);
}

TEST(WebSessionDataTest, LogoutKeepsCutArticlesAndTheLastQuestion) {
  CRobotWebSessionData session;
  CUserItem user;
  user.SetUsername(u"eve");
  session.SetUser(user);
  session.SetLoggedIn(true);
  session.SetTalkIdsLoaded(true);
  for (int64_t id = 1; id <= 13; ++id) {
    session.AddTalkId(id);
  }
  session.GetPager().GoLastPage();
  session.GetCutArticleIds().Add(7);
  session.SetLastQuestion(u"q");
  session.Logout();
  EXPECT_FALSE(session.IsLoggedIn());
  EXPECT_EQ(session.GetUser(), nullptr);
  EXPECT_EQ(session.GetTalkIds().Count(), 0);
  EXPECT_EQ(session.GetPager().GetSumCount(), 0);
  EXPECT_FALSE(session.IsTalkIdsLoaded());
  EXPECT_TRUE(session.GetCutArticleIds().Contains(7));
  EXPECT_EQ(session.GetLastQuestion(), u"q");
  std::u16string name = u"x";
  session.GetUsername(name);
  EXPECT_EQ(name, u"");
}

}  // namespace

namespace {

// The visitor's record as a login or a re-read sets it: no password, the
// account, whether the session is an administrator's, and when it was read;
// a copy carries all of it and a logout forgets it.
TEST(WebSessionDataTest, VisitorRecordAccountAndPrivilege) {
  struct Case {
    const char16_t* purviews;
    bool privileged;
  } cases[] = {{u"", false},       {u"$RBT;", false},    {u"$ART;", true}, {u"$USR;", true},
               {u"$SET;", true},   {u"$TLK;", true},     {u"$SYSINFO;", true},
               {u"$ARTX;", false}};
  for (const Case& c : cases) {
    SCOPED_TRACE(ToUtf8(c.purviews));
    CUserItem user;
    user.SetId(9);
    user.SetUsername(u"ann");
    user.SetPassword(u"0123456789abcdef0123456789abcdef");
    user.SetStringPurviews(c.purviews);
    CRobotWebSessionData session;
    session.SetLoggedIn(true);
    ASSERT_TRUE(session.SetVisitor(user, 1234));
    EXPECT_EQ(session.GetUser()->GetPassword(), u"");
    EXPECT_EQ(session.m_accountId, 9);
    EXPECT_EQ(session.m_privileged, c.privileged);
    EXPECT_EQ(session.GetUserReadTime(), 1234u);
    CRobotWebSessionData copy;
    copy.CopyFrom(session);
    EXPECT_EQ(copy.m_accountId, 9);
    EXPECT_EQ(copy.m_privileged, c.privileged);
    EXPECT_EQ(copy.GetUserReadTime(), 1234u);
    copy.Logout();
    EXPECT_EQ(copy.m_accountId, -1);
    EXPECT_FALSE(copy.m_privileged);
    EXPECT_EQ(copy.GetUserReadTime(), 0u);
  }
}

// What a session holds counts against the store's memory: each field that
// grows makes the session count more (by at least what it holds), a copy
// counts as its original (within the slack its texts' buffers may drop),
// and a logout gives the user and the talks back.
TEST(WebSessionDataTest, MemoryBytesFollowWhatTheSessionHolds) {
  CRobotWebSessionData session;
  ASSERT_TRUE(session.NewId());
  const size_t fresh = session.MemoryBytes();
  EXPECT_GE(fresh, sizeof(CRobotWebSessionData));
  const struct {
    const char* what;
    std::function<void(CRobotWebSessionData&)> grow;
    size_t atLeast;
  } cases[] = {
      {"600 talk ids", [](CRobotWebSessionData& s) {
         for (int64_t id = 1; id <= 600; ++id) s.AddTalkId(id);
       }, 600 * sizeof(int64_t)},
      {"a user with a long introduction", [](CRobotWebSessionData& s) {
         CUserItem user;
         user.SetUsername(u"ann");
         user.SetRemark(std::u16string(2000, u'r'));
         s.SetUser(user);
       }, sizeof(CUserItem) + 4000},
      {"a long last question", [](CRobotWebSessionData& s) {
         s.SetLastQuestion(std::u16string(4000, u'q'));
       }, 8000},
      {"100 cut articles", [](CRobotWebSessionData& s) {
         for (int64_t id = 1; id <= 100; ++id) s.GetCutArticleIds().Add(id);
       }, 100 * 2 * sizeof(int64_t)},
  };
  CRobotWebSessionData all;
  ASSERT_TRUE(all.NewId());
  for (const auto& c : cases) {
    CRobotWebSessionData grown;
    ASSERT_TRUE(grown.NewId());
    c.grow(grown);
    EXPECT_GE(grown.MemoryBytes(), fresh + c.atLeast) << c.what;
    c.grow(all);
  }
  CRobotWebSessionData copy;
  copy.CopyFrom(all);
  EXPECT_NEAR(static_cast<double>(copy.MemoryBytes()), static_cast<double>(all.MemoryBytes()),
              64.0);
  all.Logout();
  EXPECT_LT(all.MemoryBytes(), copy.MemoryBytes() - 600 * sizeof(int64_t) - sizeof(CUserItem));
}

}  // namespace
