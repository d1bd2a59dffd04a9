/*
 * Implements the record classes declared in serverlist/records.h. Each field-item record hands
 * writing, reading and copying to its field set's WriteFields, ReadFields and AssignFields, and
 * always returns true. COptionItem writes three attributes of its own after the items. The status
 * item uses a table of member pointers, so one loop covers its 64-bit counts. The helpers at the
 * end build the HTML for user links and purview titles that the web pages use.
 */
#include "serverlist/records.h"

#include "foundation/html_escape.h"
#include "foundation/library_hooks.h"
#include "foundation/locale.h"

using tinyxml2::XMLElement;

// ---------------------------------------------------------------------------
// Records made of field items

bool CArticleItem::WriteXml(XMLElement* element) const {
  WriteFields(element);
  return true;
}

bool CArticleItem::ReadXml(const XMLElement* element) {
  ReadFields(element);
  return true;
}

bool CArticleItem::Assign(const CArticleItem& other) {
  AssignFields(other);
  return true;
}

bool CTalkItem::WriteXml(XMLElement* element) const {
  WriteFields(element);
  return true;
}

bool CTalkItem::ReadXml(const XMLElement* element) {
  ReadFields(element);
  return true;
}

bool CTalkItem::Assign(const CTalkItem& other) {
  AssignFields(other);
  return true;
}

bool CUserItem::WriteXml(XMLElement* element) const {
  WriteFields(element);
  return true;
}

// The record's own password field is left as it is; only the attribute written onto the element is
// blanked, after WriteFields has put it in place.
bool CUserItem::WriteXmlWithoutPassword(XMLElement* element) const {
  WriteFields(element);
  // Replacing the value keeps the attribute in its place.
  XmlSetAttr(element, CQorvBasePasswordItem::kAttribute, u"");
  return true;
}

bool CUserItem::ReadXml(const XMLElement* element) {
  ReadFields(element);
  return true;
}

bool CUserItem::Assign(const CUserItem& other) {
  AssignFields(other);
  return true;
}

// The view starts as a default CUserItem, so every field not copied below, including max messages,
// keeps its default value.
CUserItem CUserItem::PublicView() const {
  CUserItem view;
  view.SetId(GetId());
  view.SetUsername(GetUsername());
  view.SetNickname(GetNickname());
  view.SetRemark(GetRemark());
  view.SetAddr(GetAddr());
  view.SetIM(GetIM());
  view.SetTel(GetTel());
  view.SetMobile(GetMobile());
  view.SetEmail(GetEmail());
  // A robot's view holds exactly "$RBT;" and drops its other codes, so IsRobot gives the same
  // answer on the view as on the record.
  if (IsRobot()) {
    view.SetStringPurviews(std::u16string(kPurviewRobot) + u";");
  }
  return view;
}

bool CUserItem::IsReadWholeBy(int64_t readerId, bool readerHoldsUsers) const {
  // Without the -1 check, a guest would read whole any record whose id happened to be -1.
  return readerHoldsUsers || (readerId != -1 && readerId == GetId());
}

void CUserItem::GetDisplayName(std::u16string& out) const {
  // Example: nickname "" and user name "bob" give "bob"; nickname "Bobby" gives "Bobby".
  out = m_valueNickname.empty() ? m_valueUsername : m_valueNickname;
}

std::u16string CUserItem::GetDisplayName() const {
  std::u16string out;
  GetDisplayName(out);
  return out;
}

bool CUserItem::IsRobot() const {
  // Searching for the code followed by ";" means "$USR;$RBT;" counts as a robot but "$RBTX;" does
  // not.
  return m_valueStringPurviews.find(std::u16string(kPurviewRobot) + u";") != std::u16string::npos;
}

void CUserItem::GetInfoLink(bool showUserName, const std::u16string& redirectUrl,
                            std::u16string& out, const std::u16string& robot) const {
  // Passing GetDisplayName() applies the nickname fallback. BuildUserInfoLink takes robot before
  // redirectUrl, which is the reverse of this method's order.
  BuildUserInfoLink(showUserName, m_valueUsername, GetDisplayName(), out, robot, redirectUrl);
}

bool CLogItem::WriteXml(XMLElement* element) const {
  WriteFields(element);
  return true;
}

bool CLogItem::ReadXml(const XMLElement* element) {
  ReadFields(element);
  return true;
}

bool CLogItem::Assign(const CLogItem& other) {
  AssignFields(other);
  return true;
}

// ---------------------------------------------------------------------------
// Options

namespace {
constexpr std::u16string_view kMustLoginAttribute = u"must_login_before_ask_question";
constexpr std::u16string_view kDefaultRobotAttribute = u"default_robot";
constexpr std::u16string_view kJumpHomeAttribute = u"jump_home_html";
}  // namespace

bool COptionItem::WriteXml(XMLElement* element) const {
  WriteFields(element);
  // The three option attributes come after the item attributes, and ReadXml reads the same names.
  XmlSetAttrBool(element, kMustLoginAttribute, m_mustLoginBeforeAskQuestion);
  XmlSetAttr(element, kDefaultRobotAttribute, m_defaultRobot);
  XmlSetAttr(element, kJumpHomeAttribute, m_jumpHomeHtml);
  return true;
}

bool COptionItem::ReadXml(const XMLElement* element) {
  ReadFields(element);
  m_mustLoginBeforeAskQuestion = XmlGetAttrBool(element, kMustLoginAttribute);
  XmlGetAttr(element, kDefaultRobotAttribute, m_defaultRobot);
  XmlGetAttr(element, kJumpHomeAttribute, m_jumpHomeHtml);
  return true;
}

bool COptionItem::Assign(const COptionItem& other) {
  AssignFields(other);
  // AssignFields covers only the items, so the three extra members have to be copied here or they
  // would keep their old values.
  m_mustLoginBeforeAskQuestion = other.m_mustLoginBeforeAskQuestion;
  m_defaultRobot = other.m_defaultRobot;
  m_jumpHomeHtml = other.m_jumpHomeHtml;
  return true;
}

void COptionItem::GetTitle(const COptionItem& options, std::u16string& out) {
  // Example: company "" and name "Help Desk" give "Help Desk".
  out = options.GetCompanyName().empty() ? options.GetName() : options.GetCompanyName();
}

// ---------------------------------------------------------------------------
// Server status

namespace {

// The 64-bit counts of the status, each with its attribute. The order of the
// attributes on the element is that of WriteXml, not of this table.
struct StatusCount {
  std::u16string_view name;
  // A pointer to member lets WriteXml and ReadXml share one loop over the counts.
  int64_t CRobotServerStatusItem::*field;
};

// Both loops go through these entries in table order, between db_version and
// parse_article_running. This table order has to stay in step with the order listed in the header.
constexpr StatusCount kCountsBeforeRunning[] = {
    {u"db_size", &CRobotServerStatusItem::m_dbSize},
    {u"cached_articles", &CRobotServerStatusItem::m_cachedArticles},
    {u"cached_keywords", &CRobotServerStatusItem::m_cachedKeywords},
    {u"cached_talks", &CRobotServerStatusItem::m_cachedTalks},
    {u"standard_words", &CRobotServerStatusItem::m_standardWords},
    {u"ignore_words", &CRobotServerStatusItem::m_ignoreWords},
    {u"user_words", &CRobotServerStatusItem::m_userWords},
    {u"similar_word_objects", &CRobotServerStatusItem::m_similarWordObjects},
    {u"article_count", &CRobotServerStatusItem::m_articleCount},
    {u"parse_article_remain_count", &CRobotServerStatusItem::m_parseArticleRemainCount},
};
constexpr std::u16string_view kDbVersionAttribute = u"db_version";
constexpr std::u16string_view kRunningAttribute = u"parse_article_running";
constexpr std::u16string_view kKeywordCountAttribute = u"keyword_count";

}  // namespace

bool CRobotServerStatusItem::WriteXml(XMLElement* element) const {
  XmlSetAttrInt(element, kDbVersionAttribute, m_dbVersion);
  for (const StatusCount& count : kCountsBeforeRunning) {
    XmlSetAttrInt64(element, count.name, this->*count.field);
  }
  XmlSetAttrBool(element, kRunningAttribute, m_parseArticleRunning);
  XmlSetAttrInt64(element, kKeywordCountAttribute, m_keywordCount);
  return true;
}

bool CRobotServerStatusItem::ReadXml(const XMLElement* element) {
  // Each missing attribute reads as 0, the same as the constructed value.
  m_dbVersion = XmlGetAttrInt(element, kDbVersionAttribute, 0);
  for (const StatusCount& count : kCountsBeforeRunning) {
    this->*count.field = XmlGetAttrInt64(element, count.name, 0);
  }
  m_parseArticleRunning = XmlGetAttrBool(element, kRunningAttribute);
  m_keywordCount = XmlGetAttrInt64(element, kKeywordCountAttribute, 0);
  return true;
}

// ---------------------------------------------------------------------------
// Helpers of the web pages

void BuildUserInfoLink(bool showUserName, const std::u16string& userName,
                       const std::u16string& displayName, std::u16string& out,
                       const std::u16string& robot, const std::u16string& redirectUrl) {
  // The encoded values hold no markup characters; escaping them again only
  // guards the attribute against an encoder that would let one through.
  std::u16string url = u"UserInfo.html?username=" + QorvHtmlEscape(UrlEncodeParam(userName));
  if (!robot.empty()) {
    url += u"&robot=" + QorvHtmlEscape(UrlEncodeParam(robot));
  }
  if (!redirectUrl.empty()) {
    url += u"&redirect_url=" + QorvHtmlEscape(UrlEncodeParam(redirectUrl));
  }
  // The link text is escaped as well, so a nickname with markup shows as plain text.
  out = u"<a href=\"" + url + u"\">" + QorvHtmlEscape(showUserName ? userName : displayName) +
        u"</a>";
}

namespace {

struct PurviewTitle {
  const char16_t* code;
  const char16_t* key;
};

constexpr PurviewTitle kPurviewTitles[] = {
    {kPurviewRobot, u"Web.Nav.Purview.Url->Robot"},
    {kPurviewSystemInfo, u"Web.Nav.Purview.Url->System Info"},
    {kPurviewUsers, u"Web.Nav.Purview.Url->Maintain Users"},
    {kPurviewArticles, u"Web.Nav.Purview.Url->Maintain Articles"},
    {kPurviewTalks, u"Web.Nav.Purview.Url->Maintain Talks"},
    {kPurviewSettings, u"Web.Nav.Purview.Url->Maintain Settings"},
};

}  // namespace

void GetPurviewTitle(const std::u16string& code, std::u16string& out) {
  // Clearing first means an unknown code leaves the output empty, not holding the caller's old
  // text.
  out.clear();
  for (const PurviewTitle& title : kPurviewTitles) {
    // Comparing a u16string with a char16_t pointer is exact and case-sensitive, so "$USR" matches
    // and "$usr" gives the empty text.
    if (code == title.code) {
      out = QorvTranslate(title.key);
      return;
    }
  }
}

std::u16string GetPurviewTitle(const std::u16string& code) {
  std::u16string out;
  // Returns by value, using the out-parameter form.
  GetPurviewTitle(code, out);
  return out;
}
