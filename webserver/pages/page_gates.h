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
// The row also says how large a request body the page takes, which the
// web server asks before it reads any of a body (PageBodyBytes): a
// visitor's form is a few kilobytes; an administrator's form up to a
// megabyte; only the article pages (an article's text, an article file)
// of an administrator who holds their purview take megabytes.
//
// The table is read-only after start; every function is safe from any
// thread.
#pragma once

#include <string>

class CUserItem;

enum class CRobotGateKind { kNone, kLoggedIn, kPurview };

// The body a page takes from a visitor who passes its gate.
enum class CRobotPageBody { kForm, kAdminForm, kUpload };

struct CRobotPageGate {
  const char16_t* page;     // the page name as the page table spells it
  CRobotGateKind kind;
  const char16_t* purview;  // the code for kPurview ("$ART"), else null
  bool cancelFirst;         // "btnCancel" goes back before the gate
  CRobotPageBody body;      // kForm for every page without a purview gate
};

// A visitor's form: a question of 4,096 characters percent-encoded as
// UTF-8 takes at most 36 KiB, a login, registration or profile far less.
inline constexpr int64_t kVisitorFormBodyBytes = 64 * 1024;
// An administrator's form: a list's selection, the site's options, a
// word's hint.
inline constexpr int64_t kAdminFormBodyBytes = 1024 * 1024;

// The most bytes of a request body the page takes from a visitor who does
// (passes) or does not pass its gate; a page's upload takes up to
// uploadBytes (the server's request maximum). A null row (no page of the
// site: a static file) takes a visitor's form.
int64_t PageBodyBytes(const CRobotPageGate* gate, bool passes, int64_t uploadBytes);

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
