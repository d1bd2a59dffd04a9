// The purview gates of the web pages, in one table, and the tests every
// page makes before it changes anything.
//
// The database connections of the web server act for the web entry's own
// account, which holds every purview, so the database server's purview
// checks protect nothing here: a page that shows or changes guarded data
// checks the visitor's own purviews itself, through this table.
//
// Each page of the site has one row: no gate, a logged-in visitor, or a
// purview code. A row marked cancel-first sends a request that carries
// "btnCancel" back to its redirect_url before the gate, without looking at
// the session.
//
// The table is read-only after start; every function is safe from any
// thread.
#pragma once

#include <string>

class CUserItem;

enum class CRobotGateKind { kNone, kLoggedIn, kPurview };

struct CRobotPageGate {
  const char16_t* page;     // the page name as the page table spells it
  CRobotGateKind kind;
  const char16_t* purview;  // the code for kPurview ("$ART"), else null
  bool cancelFirst;         // "btnCancel" goes back before the gate
};

// True when the user's purviews text holds the code immediately followed by
// ";" (case-sensitive, anywhere); false for no user.
bool HasUserPurview(const CUserItem* user, const std::u16string& code);

// The row of a page name, compared ignoring ASCII case; the empty name is
// the ask page. Null for a name that is not a page of the site.
const CRobotPageGate* FindPageGate(const std::u16string& pageName);

// True when a visitor (user record, logged-in flag) passes the row's gate.
// A purview gate needs a logged-in visitor with a user record.
bool PassesPageGate(const CRobotPageGate& gate, const CUserItem* user, bool loggedIn);

// Page names compared as the page table compares them: ASCII letters
// ignoring case (every page name is ASCII).
bool IsSamePageName(const std::u16string& a, const std::u16string& b);
