/*
 * Builds the navigation bar from a fixed table of items, each with a condition that decides
 * whether it appears for the visitor. BuildNavBar walks the table in order and tests each item
 * with Holds. A shown item becomes plain marked text when it is the current page, a posting form
 * for logout, the raw jump-home HTML for the jump-home entry, or otherwise a link carrying the
 * robot.
 */
#include "webserver/pages/nav_bar.h"

#include "foundation/html_escape.h"
#include "foundation/library_hooks.h"
#include "foundation/locale.h"
#include "serverlist/records.h"
#include "webserver/http/web_session.h"
#include "webserver/pages/page_gates.h"

namespace {

// kPurview reads the item's purview code; kJumpHome holds only when jump-home HTML is given.
enum class Condition { kAlways, kPurview, kLoggedIn, kNotLoggedIn, kJumpHome };

// purview is read only for kPurview; page and labelKey are null only on the jump-home entry.
struct NavItem {
  Condition condition;
  const char16_t* purview;
  const char16_t* page;
  const char16_t* labelKey;
  // False for jump-home and logout, which never show as the active item.
  bool canBeCurrent;
};

// Table order is the bar's order; the jump-home entry sits just before Logout.
const NavItem kNavItems[] = {
    {Condition::kAlways, nullptr, u"Index.html", u"Web.Nav.Url->Ask Robot", true},
    {Condition::kPurview, kPurviewSystemInfo, u"SystemInfo.html", u"Web.Nav.Url->System Info", true},
    {Condition::kPurview, kPurviewSettings, u"Words.html", u"Web.Nav.Url->User Words", true},
    {Condition::kPurview, kPurviewArticles, u"Articles.html", u"Web.Nav.Url->Articles", true},
    {Condition::kPurview, kPurviewUsers, u"Users.html", u"Web.Nav.Url->Users", true},
    {Condition::kPurview, kPurviewUsers, u"Logs.html", u"Web.Nav.Url->Logs", true},
    {Condition::kPurview, kPurviewTalks, u"Talks.html", u"Web.Nav.Url->Talks", true},
    {Condition::kPurview, kPurviewSettings, u"Options.html", u"Web.Nav.Url->Options", true},
    {Condition::kLoggedIn, nullptr, u"Profile.html", u"Web.Nav.Url->Profile", true},
    {Condition::kLoggedIn, nullptr, u"ChangePassword.html", u"Web.Nav.Url->Change Password", true},
    {Condition::kAlways, nullptr, u"Register.html", u"Web.Nav.Url->Register", true},
    {Condition::kJumpHome, nullptr, nullptr, nullptr, false},
    {Condition::kLoggedIn, nullptr, u"Logout.html", u"Web.Nav.Url->Logout", false},
    {Condition::kNotLoggedIn, nullptr, u"Login.html", u"Web.Nav.Url->Login", true},
};

bool Holds(const NavItem& item, const CRobotNavVisitor& visitor, const std::u16string& jumpHome) {
  switch (item.condition) {
    case Condition::kAlways:
      return true;
    case Condition::kPurview:
      return HasUserPurview(visitor.user, item.purview);
    case Condition::kLoggedIn:
      return visitor.loggedIn;
    case Condition::kNotLoggedIn:
      return !visitor.loggedIn;
    case Condition::kJumpHome:
      return !jumpHome.empty();
  }
  // Reached only for a condition value outside the enumerators.
  return false;
}

bool IsCurrent(const NavItem& item, const std::u16string& pageName) {
  if (!item.canBeCurrent) {
    return false;
  }
  // An empty page name, as for a folder URL, counts as Index.html, so Ask Robot is marked there.
  const std::u16string name = pageName.empty() ? std::u16string(u"Index.html") : pageName;
  return IsSamePageName(name, item.page);
}

}  // namespace

void BuildNavBar(const std::u16string& pageName, const std::u16string& robot,
                 const CRobotNavVisitor& visitor, const std::u16string& jumpHomeHtml,
                 std::u16string& out) {
  // Built once and added to every link and to the logout form's action; an empty robot adds
  // nothing.
  const std::u16string tail = robot.empty() ? std::u16string() : u"?robot=" + UrlEncodeParam(robot);
  out = u"<ul>";
  for (const NavItem& item : kNavItems) {
    if (!Holds(item, visitor, jumpHomeHtml)) {
      continue;
    }
    // Handled before the label lookup, because this entry has no labelKey or page.
    if (item.condition == Condition::kJumpHome) {
      out += u"<li>" + jumpHomeHtml + u"</li>";
      continue;
    }
    const std::u16string label = QorvTranslate(item.labelKey);
    // The current-page check comes first, so a current page shows as text even when it is also a
    // link item.
    if (IsCurrent(item, pageName)) {
      out += u"<li><a class=\"STYLE_NAV_ACTIVED\">" + label + u"</a></li>";
    } else if (item.page == std::u16string_view(u"Logout.html")) {
      out += u"<li><form method=\"post\" action=\"Logout.html" + tail +
             u"\"><input type=\"hidden\" name=\"" + std::u16string(kQorvSessionTokenParam) + u"\" value=\"" + QorvHtmlEscape(visitor.token) +
             u"\"><button type=\"submit\" name=\"btnLogout\" value=\"1\">" + label +
             u"</button></form></li>";
    } else {
      out += u"<li><a href=" + std::u16string(item.page) + tail + u">" + label + u"</a></li>";
    }
  }
  out += u"</ul>";
}
