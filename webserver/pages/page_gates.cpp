/*
 * Decides, for each page, who may open it and how large a posted body it accepts. FindPageGate
 * looks up the page's row, matching ASCII letters without regard to case and treating an empty
 * name as Index.html. PassesPageGate checks the visitor against the row's kind, and PageBodyBytes
 * picks the body limit from the row. Purviews are matched as ";"-terminated codes in the user's
 * purview string.
 */
#include "webserver/pages/page_gates.h"

#include <iterator>

#include "serverlist/records.h"

namespace {

// The gate of every page of the page table. The ask page, the article
// view, login, registration, logout and the public user information need
// nothing; the visitor's own profile and password need a login; every
// administrator's page needs the purview whose data it shows or changes.
const CRobotPageGate kPageGates[] = {
    {u"Index.html", CRobotGateKind::kNone, nullptr, false, CRobotPageBody::kForm},
    {u"GetArticle.html", CRobotGateKind::kNone, nullptr, false, CRobotPageBody::kForm},
    {u"Login.html", CRobotGateKind::kNone, nullptr, false, CRobotPageBody::kForm},
    {u"Register.html", CRobotGateKind::kNone, nullptr, false, CRobotPageBody::kForm},
    {u"Logout.html", CRobotGateKind::kNone, nullptr, false, CRobotPageBody::kForm},
    {u"UserInfo.html", CRobotGateKind::kNone, nullptr, false, CRobotPageBody::kForm},
    {u"Profile.html", CRobotGateKind::kLoggedIn, nullptr, true, CRobotPageBody::kForm},
    {u"ChangePassword.html", CRobotGateKind::kLoggedIn, nullptr, true, CRobotPageBody::kForm},
    {u"Options.html", CRobotGateKind::kPurview, kPurviewSettings, true,
     CRobotPageBody::kAdminForm},
    {u"Words.html", CRobotGateKind::kPurview, kPurviewSettings, false,
     CRobotPageBody::kAdminForm},
    {u"EditWord.html", CRobotGateKind::kPurview, kPurviewSettings, true,
     CRobotPageBody::kAdminForm},
    {u"Articles.html", CRobotGateKind::kPurview, kPurviewArticles, false,
     CRobotPageBody::kAdminForm},
    {u"EditArticle.html", CRobotGateKind::kPurview, kPurviewArticles, true,
     CRobotPageBody::kUpload},
    {u"UploadArticles.html", CRobotGateKind::kPurview, kPurviewArticles, true,
     CRobotPageBody::kUpload},
    {u"DownloadArticles.html", CRobotGateKind::kPurview, kPurviewArticles, false,
     CRobotPageBody::kAdminForm},
    {u"Talks.html", CRobotGateKind::kPurview, kPurviewTalks, false, CRobotPageBody::kAdminForm},
    {u"Users.html", CRobotGateKind::kPurview, kPurviewUsers, false, CRobotPageBody::kAdminForm},
    {u"Logs.html", CRobotGateKind::kPurview, kPurviewUsers, false, CRobotPageBody::kAdminForm},
    {u"SystemInfo.html", CRobotGateKind::kPurview, kPurviewSystemInfo, false,
     CRobotPageBody::kAdminForm},
};

// Folds only A to Z; every other character, non-ASCII letters included, is compared exactly.
char16_t FoldAscii(char16_t c) { return (c >= u'A' && c <= u'Z') ? c - u'A' + u'a' : c; }

}  // namespace

// Searches for the code followed by ";", so "$ART" matches a purview string holding "$ART;". A
// null user or an empty code is refused, since an empty code would match any ";".
bool HasUserPurview(const CUserItem* user, const std::u16string& code) {
  if (user == nullptr || code.empty()) {
    return false;
  }
  return user->GetStringPurviews().find(code + u";") != std::u16string::npos;
}

// Names of different lengths never match. For example, "INDEX.HTML" matches "Index.html".
bool IsSamePageName(const std::u16string& a, const std::u16string& b) {
  if (a.size() != b.size()) {
    return false;
  }
  for (size_t i = 0; i < a.size(); ++i) {
    if (FoldAscii(a[i]) != FoldAscii(b[i])) {
      return false;
    }
  }
  return true;
}

// Returns the first matching row in table order, or nullptr for a page that is not in the table.
const CRobotPageGate* FindPageGate(const std::u16string& pageName) {
  const std::u16string name = pageName.empty() ? std::u16string(u"Index.html") : pageName;
  for (const CRobotPageGate& gate : kPageGates) {
    if (IsSamePageName(name, gate.page)) {
      return &gate;
    }
  }
  return nullptr;
}

bool PassesPageGate(const CRobotPageGate& gate, const CUserItem* user, bool loggedIn) {
  switch (gate.kind) {
    case CRobotGateKind::kNone:
      return true;
    case CRobotGateKind::kLoggedIn:
      return loggedIn;
    case CRobotGateKind::kPurview:
      // A purview page needs both a login and the purview, so a null user fails.
      return loggedIn && HasUserPurview(user, gate.purview);
  }
  // Reached only when kind holds a value outside the three cases.
  return false;
}

// An unknown page or a failed gate gets the visitor form limit. Only a passing upload page gets
// uploadBytes, and a passing admin form gets the admin limit.
int64_t PageBodyBytes(const CRobotPageGate* gate, bool passes, int64_t uploadBytes) {
  if (gate == nullptr || !passes) {
    return kVisitorFormBodyBytes;
  }
  switch (gate->body) {
    case CRobotPageBody::kForm:
      return kVisitorFormBodyBytes;
    case CRobotPageBody::kAdminForm:
      return kAdminFormBodyBytes;
    case CRobotPageBody::kUpload:
      return uploadBytes;
  }
  return kVisitorFormBodyBytes;
}
