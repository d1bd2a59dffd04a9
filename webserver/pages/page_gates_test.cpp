#include "webserver/pages/page_gates.h"

#include <gtest/gtest.h>

#include "foundation/strings.h"
#include "serverlist/records.h"

namespace {

CUserItem UserWith(const std::u16string& purviews) {
  CUserItem user;
  user.SetUsername(u"eve");
  user.SetStringPurviews(purviews);
  return user;
}

TEST(PageGatesTest, PurviewIsTheCodeFollowedBySemicolon) {
  struct Case {
    std::u16string purviews;
    std::u16string code;
    bool has;
  };
  const Case cases[] = {
      {u"$SET;", u"$SET", true},
      {u"$RBT;$ART;$SET;", u"$ART", true},
      {u"$SETX;$ART;", u"$SET", false},  // another code that begins alike
      {u"$SET", u"$SET", false},         // no ";" after it
      {u"$set;", u"$SET", false},        // case-sensitive
      {u"", u"$USR", false},
      {u"$USR;", u"", false},
  };
  for (const Case& c : cases) {
    CUserItem user = UserWith(c.purviews);
    EXPECT_EQ(HasUserPurview(&user, c.code), c.has) << ToUtf8(c.purviews) << " " << ToUtf8(c.code);
  }
  EXPECT_FALSE(HasUserPurview(nullptr, u"$SET"));
}

// Every page of the page table has its row; the gate each visitor meets.
TEST(PageGatesTest, EveryPageHasItsGate) {
  CUserItem plain = UserWith(u"");
  CUserItem settings = UserWith(u"$SET;");
  CUserItem all = UserWith(u"$SYSINFO;$SET;$ART;$USR;$TLK;");
  struct Case {
    std::u16string page;
    bool guest, plainUser, settingsUser, admin;
  };
  const Case cases[] = {
      {u"", true, true, true, true},
      {u"Index.html", true, true, true, true},
      {u"index.HTML", true, true, true, true},
      {u"GetArticle.html", true, true, true, true},
      {u"Login.html", true, true, true, true},
      {u"Register.html", true, true, true, true},
      {u"Logout.html", true, true, true, true},
      {u"UserInfo.html", true, true, true, true},
      {u"Profile.html", false, true, true, true},
      {u"ChangePassword.html", false, true, true, true},
      {u"Options.html", false, false, true, true},
      {u"Words.html", false, false, true, true},
      {u"EditWord.html", false, false, true, true},
      {u"Articles.html", false, false, false, true},
      {u"EditArticle.html", false, false, false, true},
      {u"UploadArticles.html", false, false, false, true},
      {u"DownloadArticles.html", false, false, false, true},
      {u"Talks.html", false, false, false, true},
      {u"Users.html", false, false, false, true},
      {u"Logs.html", false, false, false, true},
      {u"SystemInfo.html", false, false, false, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(ToUtf8(c.page));
    const CRobotPageGate* gate = FindPageGate(c.page);
    ASSERT_NE(gate, nullptr);
    EXPECT_EQ(PassesPageGate(*gate, nullptr, false), c.guest);
    EXPECT_EQ(PassesPageGate(*gate, &plain, true), c.plainUser);
    EXPECT_EQ(PassesPageGate(*gate, &settings, true), c.settingsUser);
    EXPECT_EQ(PassesPageGate(*gate, &all, true), c.admin);
    // A user record left in a session that is no longer logged in (an
    // expired session) opens nothing beyond the public pages.
    EXPECT_EQ(PassesPageGate(*gate, &all, false), c.guest);
  }
  EXPECT_EQ(FindPageGate(u"style.css"), nullptr);
  EXPECT_EQ(FindPageGate(u"Index.htm"), nullptr);
  EXPECT_EQ(FindPageGate(u"MsgConfirm.html"), nullptr);
}

TEST(PageGatesTest, CancelFirstOnlyOnPagesWhoseCancelJustRedirects) {
  for (const char16_t* page : {u"Options.html", u"Profile.html", u"ChangePassword.html",
                               u"EditArticle.html", u"EditWord.html", u"UploadArticles.html"}) {
    ASSERT_NE(FindPageGate(page), nullptr);
    EXPECT_TRUE(FindPageGate(page)->cancelFirst) << ToUtf8(page);
  }
  for (const char16_t* page : {u"Users.html", u"Articles.html", u"Talks.html", u"Index.html"}) {
    EXPECT_FALSE(FindPageGate(page)->cancelFirst) << ToUtf8(page);
  }
}

// The body each page takes: a visitor's form everywhere a visitor goes and
// for anyone who fails a page's gate; more only behind a purview gate that
// the visitor passes, and megabytes only on the article pages.
TEST(PageGatesTest, OnlyTheArticlePagesOfAnAdministratorTakeMegabytes) {
  constexpr int64_t kUpload = 20 * 1024 * 1024;
  struct Case {
    const char16_t* page;
    int64_t passing;  // for a visitor who passes the gate
  };
  // Every row of the table.
  const Case cases[] = {
      {u"Index.html", kVisitorFormBodyBytes},
      {u"GetArticle.html", kVisitorFormBodyBytes},
      {u"Login.html", kVisitorFormBodyBytes},
      {u"Register.html", kVisitorFormBodyBytes},
      {u"Logout.html", kVisitorFormBodyBytes},
      {u"UserInfo.html", kVisitorFormBodyBytes},
      {u"Profile.html", kVisitorFormBodyBytes},
      {u"ChangePassword.html", kVisitorFormBodyBytes},
      {u"Options.html", kAdminFormBodyBytes},
      {u"Words.html", kAdminFormBodyBytes},
      {u"EditWord.html", kAdminFormBodyBytes},
      {u"Articles.html", kAdminFormBodyBytes},
      {u"EditArticle.html", kUpload},
      {u"UploadArticles.html", kUpload},
      {u"DownloadArticles.html", kAdminFormBodyBytes},
      {u"Talks.html", kAdminFormBodyBytes},
      {u"Users.html", kAdminFormBodyBytes},
      {u"Logs.html", kAdminFormBodyBytes},
      {u"SystemInfo.html", kAdminFormBodyBytes},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(ToUtf8(c.page));
    const CRobotPageGate* gate = FindPageGate(c.page);
    ASSERT_NE(gate, nullptr);
    EXPECT_EQ(PageBodyBytes(gate, true, kUpload), c.passing);
    EXPECT_EQ(PageBodyBytes(gate, false, kUpload), kVisitorFormBodyBytes);
  }
  EXPECT_EQ(PageBodyBytes(nullptr, true, kUpload), kVisitorFormBodyBytes);
  // A question of 4,096 characters of three UTF-8 bytes each, percent-encoded.
  EXPECT_GE(kVisitorFormBodyBytes, 4096 * 9 + 1024);
}

}  // namespace
