/*
 * Checks the rendered bar for a guest, users with various purviews, an administrator and a robot
 * parameter. SetUp swaps the library's URL encoder for UrlEncodeForTest, so encoded robots in the
 * expected HTML are fixed strings. Bar builds a visitor with the fixed token "t0k", which lets
 * kLogout spell out the whole logout form.
 */
#include "webserver/pages/nav_bar.h"

#include <gtest/gtest.h>

#include "foundation/strings.h"
#include "foundation/test_item_support.h"
#include "serverlist/records.h"

namespace {

class NavBarTest : public ::testing::Test {
protected:
  // With this encoder, "a b/ü<x>" becomes "a+b%2F%C3%BC%3Cx%3E", as checked below.
  void SetUp() override { g_QorvLibraryHooks.UrlEncode = UrlEncodeForTest; }

  std::u16string Bar(const std::u16string& page, const std::u16string& robot,
                     const CUserItem* user, bool loggedIn, const std::u16string& jumpHome = u"") {
    CRobotNavVisitor visitor;
    visitor.user = user;
    visitor.loggedIn = loggedIn;
    visitor.token = u"t0k";
    std::u16string out;
    BuildNavBar(page, robot, visitor, jumpHome, out);
    return out;
  }

  ScopedLibraryHooks m_hooks;
};

// The logout item with no robot: the action has no query and the hidden field carries the token
// "t0k" set by Bar.
const std::u16string kLogout =
    u"<li><form method=\"post\" action=\"Logout.html\"><input type=\"hidden\" name=\"__qorv_token\" "
    u"value=\"t0k\"><button type=\"submit\" name=\"btnLogout\" value=\"1\">Logout</button>"
    u"</form></li>";

TEST_F(NavBarTest, GuestSeesAskRegisterAndLogin) {
  // An empty page name is the index page, so Ask Robot is the marked item.
  EXPECT_EQ(Bar(u"", u"", nullptr, false),
            u"<ul><li><a class=\"STYLE_NAV_ACTIVED\">Ask Robot</a></li>"
            u"<li><a href=Register.html>Register</a></li>"
            u"<li><a href=Login.html>Login</a></li></ul>");
  // On the login page its own item is text, not a link.
  EXPECT_EQ(Bar(u"login.html", u"", nullptr, false),
            u"<ul><li><a href=Index.html>Ask Robot</a></li>"
            u"<li><a href=Register.html>Register</a></li>"
            u"<li><a class=\"STYLE_NAV_ACTIVED\">Login</a></li></ul>");
}

TEST_F(NavBarTest, ItemsFollowThePurviews) {
  CUserItem none;
  none.SetStringPurviews(u"");
  // With no purviews only the kAlways and kLoggedIn items show; Login gives way to the logout form
  // at the end.
  EXPECT_EQ(Bar(u"Profile.html", u"", &none, true),
            u"<ul><li><a href=Index.html>Ask Robot</a></li>"
            u"<li><a class=\"STYLE_NAV_ACTIVED\">Profile</a></li>"
            u"<li><a href=ChangePassword.html>Change Password</a></li>"
            u"<li><a href=Register.html>Register</a></li>" +
                kLogout + u"</ul>");

  CUserItem settings;
  settings.SetStringPurviews(u"$SET;");
  const std::u16string bar = Bar(u"EditWord.html", u"", &settings, true);
  EXPECT_NE(bar.find(u"<li><a href=Words.html>User Words</a></li>"), std::u16string::npos);
  EXPECT_NE(bar.find(u"<li><a href=Options.html>Options</a></li>"), std::u16string::npos);
  EXPECT_EQ(bar.find(u"Users.html"), std::u16string::npos);
  // EditWord.html is no item's page, so nothing is marked.
  EXPECT_EQ(bar.find(u"STYLE_NAV_ACTIVED"), std::u16string::npos);  // not a bar page

  CUserItem users;
  users.SetStringPurviews(u"$USR;");
  const std::u16string usersBar = Bar(u"Users.html", u"", &users, true);
  EXPECT_NE(usersBar.find(u"<li><a class=\"STYLE_NAV_ACTIVED\">Users</a></li>"),
            std::u16string::npos);
  EXPECT_NE(usersBar.find(u"<li><a href=Logs.html>Logs</a></li>"), std::u16string::npos);

  // "$SETX;" is not "$SET;".
  CUserItem lookalike;
  lookalike.SetStringPurviews(u"$SETX;$ART;");
  const std::u16string lookalikeBar = Bar(u"", u"", &lookalike, true);
  // Purviews match by whole code, so "$SETX;" does not unlock Options while "$ART;" still shows
  // Articles.
  EXPECT_EQ(lookalikeBar.find(u"Options.html"), std::u16string::npos);
  EXPECT_NE(lookalikeBar.find(u"Articles.html"), std::u16string::npos);

  // A user record without the logged-in flag shows a guest's bar.
  CUserItem all;
  all.SetStringPurviews(u"$SYSINFO;$SET;$ART;$USR;$TLK;");
  // With loggedIn false, Logout is hidden and Login shown despite the user record.
  const std::u16string expired = Bar(u"", u"", &all, false);
  EXPECT_EQ(expired.find(u"Logout"), std::u16string::npos);
  EXPECT_NE(expired.find(u"Login.html"), std::u16string::npos);
}

TEST_F(NavBarTest, AdministratorSeesEveryItemInOrder) {
  CUserItem all;
  all.SetStringPurviews(u"$SYSINFO;$SET;$ART;$USR;$TLK;");
  const std::u16string bar = Bar(u"Index.html", u"", &all, true, u"<a href=\"/\">Home</a>");
  const char16_t* order[] = {u"Ask Robot",       u"SystemInfo.html",     u"Words.html",
                             u"Articles.html",   u"Users.html",          u"Logs.html",
                             u"Talks.html",      u"Options.html",        u"Profile.html",
                             u"ChangePassword.html", u"Register.html",   u"<li><a href=\"/\">Home</a></li>",
                             u"Logout.html"};
  size_t at = 0;
  // Each search starts where the previous item was found, so the items must appear in this order.
  // Ask Robot is matched by its label because the index is current and has no href.
  for (const char16_t* item : order) {
    const size_t found = bar.find(item, at);
    ASSERT_NE(found, std::u16string::npos) << ToUtf8(item);
    at = found;
  }
  // Login is kNotLoggedIn, so a logged-in bar has none.
  EXPECT_EQ(bar.find(u"Login.html"), std::u16string::npos);
}

TEST_F(NavBarTest, RobotIsCarriedUrlEncodedInEveryLink) {
  const std::u16string bar = Bar(u"", u"a b/\u00fc<x>", nullptr, false);
  EXPECT_NE(bar.find(u"<li><a href=Register.html?robot=a+b%2F%C3%BC%3Cx%3E>Register</a></li>"),
            std::u16string::npos)
      << ToUtf8(bar);
  // No raw "<x>" remains anywhere, so the robot only ever enters the bar encoded.
  EXPECT_EQ(bar.find(u"<x>"), std::u16string::npos);
  CUserItem none;
  const std::u16string loggedIn = Bar(u"", u"robby", &none, true);
  // The logout form's action carries the robot like the links do.
  EXPECT_NE(loggedIn.find(u"action=\"Logout.html?robot=robby\""), std::u16string::npos);
}

}  // namespace
