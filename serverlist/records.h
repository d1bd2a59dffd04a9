// The records that travel between the web server and the database server in
// the socket-XML protocol and that the knowledge base stores: an article, a
// talk (one utterance of a conversation), a user, a log entry, the site
// options and the database server's status. Both ends use these classes.
//
// Each record (but the status) is made of field items (foundation/
// field_items.h), inherited in the order of its attributes, and adds:
//   WriteXml(element)  every field onto the element, attributes in the
//                      record's order, binary data as the element's text
//                      (nothing for a null element); true
//   ReadXml(element)   every field from the element, a missing attribute
//                      giving the item's default (a null element resets
//                      every field so); true, also when binary data cannot
//                      be unpacked (the record then has none)
//   Assign(other)      every field copied from a record of the same class;
//                      true
// The attribute order is the protocol's: do not reorder the bases.
#pragma once

#include <cstdint>
#include <string>

#include "foundation/field_items.h"

// Bits of an article's "attributes".
constexpr int32_t kArticleFlagClass = 0;     // a class (a folder of articles)
constexpr int32_t kArticleFlagInternal = 1;  // not shown in article lists
constexpr int32_t kArticleFlagParsed = 3;    // its keywords are in the index
// Bit of a talk's "attributes": the question has been answered.
constexpr int32_t kTalkFlagAnswered = 0;

// A talk's "answer_type". Read as bits: 8 a question, 16 an answer, 32 a
// list, 64 a fixed code answer; all share 4.
constexpr int32_t kAnswerTypeDefault = 4;
constexpr int32_t kAnswerTypeQuestion = 12;
constexpr int32_t kAnswerTypeArticle = 20;
constexpr int32_t kAnswerTypeArticleList = 52;
constexpr int32_t kAnswerTypeCode = 84;
constexpr int32_t kAnswerTypeQuestionBit = 8;

// "content_type" of articles and talks: 1, the content is a content-items
// document (foundation/content_items.h); 0, the text itself.
constexpr int32_t kContentTypeText = 0;
constexpr int32_t kContentTypeItems = 1;

// Purview codes; a user's "purviews" holds each followed by ";".
inline constexpr char16_t kPurviewRobot[] = u"$RBT";
inline constexpr char16_t kPurviewSystemInfo[] = u"$SYSINFO";
inline constexpr char16_t kPurviewUsers[] = u"$USR";
inline constexpr char16_t kPurviewArticles[] = u"$ART";
inline constexpr char16_t kPurviewTalks[] = u"$TLK";
inline constexpr char16_t kPurviewSettings[] = u"$SET";

// An article or a class of the knowledge base.
class CArticleItem
    : public CQorvFieldSet<CQorvBaseIdItem, CQorvBaseParentIdItem, CQorvBaseUserIdItem,
                           CQorvBaseTitleItem, CQorvBaseContentItem, CQorvBaseBlobDataItem,
                           CQorvBaseCreatedItem, CQorvBaseLastUpdateTimeItem,
                           CQorvBaseAttributesItem, CQorvBaseScoreItem, CQorvBaseLanguagesItem,
                           CQorvBaseContentTypeItem, CQorvBaseSortNumItem> {
public:
  CArticleItem() = default;
  virtual ~CArticleItem() = default;
  virtual bool WriteXml(tinyxml2::XMLElement* element) const;
  virtual bool ReadXml(const tinyxml2::XMLElement* element);
  virtual bool Assign(const CArticleItem& other);
};

// One utterance of a conversation: a visitor's question or a robot's answer.
class CTalkItem
    : public CQorvFieldSet<CQorvBaseIdItem, CQorvBaseFromIdItem, CQorvBaseToIdItem,
                           CQorvBaseIpItem, CQorvBaseCreatedItem, CQorvBaseContentItem,
                           CQorvBaseBlobDataItem, CQorvBaseContentTypeItem,
                           CQorvBaseAnswerTypeItem, CQorvBaseAttributesItem> {
public:
  CTalkItem() = default;
  virtual ~CTalkItem() = default;
  virtual bool WriteXml(tinyxml2::XMLElement* element) const;
  virtual bool ReadXml(const tinyxml2::XMLElement* element);
  virtual bool Assign(const CTalkItem& other);
};

// A user account; robots are users too. "password" holds the password
// digest.
class CUserItem
    : public CQorvFieldSet<CQorvBaseIdItem, CQorvBaseUsernameItem, CQorvBasePasswordItem,
                           CQorvBaseNicknameItem, CQorvBaseSignatureItem, CQorvBaseCitizenIDItem,
                           CQorvBaseGenderItem, CQorvBaseBirthdayItem, CQorvBaseIMItem,
                           CQorvBaseTelItem, CQorvBaseMobileItem, CQorvBaseEmailItem,
                           CQorvBaseAddrItem, CQorvBaseJobItem, CQorvBaseCompanyNameItem,
                           CQorvBaseCreatedItem, CQorvBaseScoreItem, CQorvBaseAttributesItem,
                           CQorvBaseStringPurviewsItem, CQorvBaseRemarkItem> {
public:
  CUserItem() = default;
  virtual ~CUserItem() = default;
  virtual bool WriteXml(tinyxml2::XMLElement* element) const;
  virtual bool ReadXml(const tinyxml2::XMLElement* element);
  // Every field but the maximum messages.
  virtual bool Assign(const CUserItem& other);

  // WriteXml with "password" written as the empty text, in its place. A
  // stored password digest is a credential: the database server writes
  // user records into its answers only this way.
  bool WriteXmlWithoutPassword(tinyxml2::XMLElement* element) const;

  // The record as anyone may read it, what the public user page shows: the
  // id, user name, nickname, address, instant messenger, telephone,
  // mobile, e-mail and introduction ("remark"), the fields a user fills in
  // on his profile page for that page; "purviews" reads "$RBT;" for a robot
  // and is empty otherwise; every other field keeps its default. Another
  // user's citizen id, gender, birthday, signature, job, company,
  // purviews, score, attributes and creation time are private, and so is
  // the password digest.
  CUserItem PublicView() const;
  // Whether a reader (its user id, -1 for a guest, and whether it holds
  // the users purview) reads this record whole rather than its public
  // view: its own record, or any with "$USR".
  bool IsReadWholeBy(int64_t readerId, bool readerHoldsUsers) const;

  // The nickname, or the user name when the nickname is empty.
  void GetDisplayName(std::u16string& out) const;
  std::u16string GetDisplayName() const;
  // The purviews contain "$RBT;" (case-sensitive, anywhere).
  bool IsRobot() const;
  // The link to the user's information page (BuildUserInfoLink with this
  // user's name and display name).
  void GetInfoLink(bool showUserName, const std::u16string& redirectUrl, std::u16string& out,
                   const std::u16string& robot) const;

  // Not an attribute: kept in the users table only, not written, read or
  // copied by Assign.
  int32_t GetMaxMessages() const { return m_maxMessages; }
  void SetMaxMessages(int32_t maxMessages) { m_maxMessages = maxMessages; }

protected:
  int32_t m_maxMessages = 0;
};

// One entry of the knowledge base's log.
class CLogItem
    : public CQorvFieldSet<CQorvBaseIdItem, CQorvBaseUserIdItem, CQorvBaseUsernameItem,
                           CQorvBaseCreatedItem, CQorvBaseContentItem, CQorvBaseIpItem,
                           CQorvBaseAttributesItem> {
public:
  CLogItem() = default;
  virtual ~CLogItem() = default;
  virtual bool WriteXml(tinyxml2::XMLElement* element) const;
  virtual bool ReadXml(const tinyxml2::XMLElement* element);
  virtual bool Assign(const CLogItem& other);
};

// The site options. After the items: "must_login_before_ask_question",
// "default_robot" (the robot that answers when a visitor chooses none) and
// "jump_home_html" (HTML the web pages add to their navigation bar).
class COptionItem
    : public CQorvFieldSet<CQorvBaseCompanyNameItem, CQorvBaseNameItem, CQorvBaseAddrItem,
                           CQorvBaseTelItem, CQorvBaseMobileItem, CQorvBaseUrlItem,
                           CQorvBaseEmailItem> {
public:
  COptionItem() = default;
  virtual ~COptionItem() = default;
  virtual bool WriteXml(tinyxml2::XMLElement* element) const;
  virtual bool ReadXml(const tinyxml2::XMLElement* element);
  virtual bool Assign(const COptionItem& other);

  // "company_name" when not empty, else "name".
  static void GetTitle(const COptionItem& options, std::u16string& out);

  bool GetMustLoginBeforeAskQuestion() const { return m_mustLoginBeforeAskQuestion; }
  void SetMustLoginBeforeAskQuestion(bool on) { m_mustLoginBeforeAskQuestion = on; }
  const std::u16string& GetDefaultRobot() const { return m_defaultRobot; }
  void SetDefaultRobot(const std::u16string& robot) { m_defaultRobot = robot; }
  const std::u16string& GetJumpHomeHtml() const { return m_jumpHomeHtml; }
  void SetJumpHomeHtml(const std::u16string& html) { m_jumpHomeHtml = html; }

protected:
  bool m_mustLoginBeforeAskQuestion = false;
  std::u16string m_defaultRobot;
  std::u16string m_jumpHomeHtml;
};

// The database server's status for its system-information page. Every
// field is 0 (false) at construction and when its attribute is missing.
class CRobotServerStatusItem {
public:
  CRobotServerStatusItem() = default;
  virtual ~CRobotServerStatusItem() = default;
  // "db_version", "db_size", "cached_articles", "cached_keywords",
  // "cached_talks", "standard_words", "ignore_words", "user_words",
  // "similar_word_objects", "article_count", "parse_article_remain_count",
  // "parse_article_running", "keyword_count", in this order; true.
  virtual bool WriteXml(tinyxml2::XMLElement* element) const;
  virtual bool ReadXml(const tinyxml2::XMLElement* element);

  int32_t m_dbVersion = 0;            // version of the knowledge-base schema
  int64_t m_dbSize = 0;               // size of the knowledge-base file, bytes
  int64_t m_cachedArticles = 0;
  int64_t m_cachedKeywords = 0;
  int64_t m_cachedTalks = 0;
  int64_t m_standardWords = 0;
  int64_t m_ignoreWords = 0;
  int64_t m_userWords = 0;
  int64_t m_similarWordObjects = 0;
  int64_t m_articleCount = 0;
  int64_t m_parseArticleRemainCount = 0;  // articles still to be parsed
  bool m_parseArticleRunning = false;     // the parsing task runs
  int64_t m_keywordCount = 0;
};

// The HTML link to a user's information page:
//   <a href="UserInfo.html?username=U[&robot=R][&redirect_url=D]">TEXT</a>
// U, R and D URL-encoded (UrlEncodeParam; robot and redirect only when not
// empty), TEXT the user name when showUserName is set, else the display
// name, HTML-encoded.
void BuildUserInfoLink(bool showUserName, const std::u16string& userName,
                       const std::u16string& displayName, std::u16string& out,
                       const std::u16string& robot, const std::u16string& redirectUrl);

// The translated title of a purview code (compared exactly); the empty text
// for any other code.
void GetPurviewTitle(const std::u16string& code, std::u16string& out);
std::u16string GetPurviewTitle(const std::u16string& code);
