// The navigation bar that fills "<%nav_urls%>" on every page: the links the
// visitor's purviews allow, the current page marked, the chosen robot
// carried from page to page.
#pragma once

#include <string>

class CUserItem;

// What the bar needs to know of the visitor.
struct CRobotNavVisitor {
  const CUserItem* user = nullptr;  // null for a guest
  bool loggedIn = false;
  std::u16string token;  // the session's form token, posted by the logout button
};

// The bar for a page name (empty for a folder URL) and the request's "robot"
// parameter: "<ul>", one "<li>" per item whose condition holds, "</ul>".
// An item is a link to its page (with "?robot=" and the URL-encoded robot
// when one is given), or, for the current page, an anchor of class
// STYLE_NAV_ACTIVED without a link. The jump-home HTML (a site option that
// only holders of "$SET" write) goes in as it is. Logging out changes the
// session, so its item is a small form posting the session's token.
void BuildNavBar(const std::u16string& pageName, const std::u16string& robot,
                 const CRobotNavVisitor& visitor, const std::u16string& jumpHomeHtml,
                 std::u16string& out);
