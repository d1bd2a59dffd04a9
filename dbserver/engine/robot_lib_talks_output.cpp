// Stored talks and articles turned into what a visitor sees: code answers
// into translated sentences, list answers into links to the chosen
// articles, variables ("<%hello%>", "<%getdate@plugwell.dll%>") into their
// values, and dictionary words into tool tips and links.
//
// Every value put into the HTML is encoded for the place where it lands:
// variable values (nicknames and contact fields come from the users
// themselves) as element text, dictionary links as attribute values, and
// only links to web pages (http, https or a relative address) become links.
#include <algorithm>
#include <ctime>
#include <string>

#include "dbserver/engine/robot_lib.h"
#include "dbserver/storage/html_parser.h"
#include "dbserver/storage/robot_additions.h"
#include "foundation/html_escape.h"
#include "foundation/locale.h"
#include "foundation/strings.h"
#include "serverlist/robot_options.h"

namespace {

// A plain-text value as HTML element text with its line breaks kept.
std::u16string EncodeValue(const std::u16string& value) {
  // Escaping runs first, so the "<br />" added below is never escaped itself. A CR LF pair or a
  // lone CR or LF each gives one break: "a\r\n\rb" becomes "a<br /><br />b".
  const std::u16string escaped = QorvHtmlEscape(value);
  std::u16string out;
  out.reserve(escaped.size());
  for (size_t i = 0; i < escaped.size(); ++i) {
    const char16_t c = escaped[i];
    if (c == u'\r') {
      if (i + 1 < escaped.size() && escaped[i + 1] == u'\n') {
        ++i;
      }
      out += u"<br />";
    } else if (c == u'\n') {
      out += u"<br />";
    } else {
      out += c;
    }
  }
  return out;
}

// Only the letters of text are folded to lower case, so word must already be lower case. Both must
// have the same length: "A" matches "a", but "ab" does not.
bool EqualsIgnoreAsciiCase(const std::u16string& text, const char16_t* word) {
  size_t i = 0;
  for (; word[i] != 0; ++i) {
    if (i >= text.size()) {
      return false;
    }
    char16_t c = text[i];
    if (c >= u'A' && c <= u'Z') {
      c = static_cast<char16_t>(c - u'A' + u'a');
    }
    if (c != word[i]) {
      return false;
    }
  }
  return i == text.size();
}

std::u16string IdText(int64_t id) { return FromUtf8(std::to_string(id)); }

// A dictionary link may be a web address or an address relative to the
// site; any other scheme ("javascript:", "data:", ...) is not made a link.
bool IsWebLink(const std::u16string& url) {
  // Any control character rejects the address outright.
  for (char16_t c : url) {
    if (c < 0x20) {
      return false;
    }
  }
  for (size_t i = 0; i < url.size(); ++i) {
    const char16_t c = url[i];
    if (c == u'/' || c == u'?' || c == u'#') {
      break;
    }
    if (c == u':') {
      std::u16string scheme = url.substr(0, i);
      CQorvStrings::LowerCaseAscii(scheme);
      return scheme == u"http" || scheme == u"https";
    }
  }
  // No scheme colon was found, so the address is taken as relative to the site.
  return true;
}

}  // namespace

// ---- Talks ----

bool CRobotLib::ConvertTalkForOutput(CTalkItem& talk, std::u16string& err,
                                     int64_t currentUserId) {
  err.clear();
  const int64_t answerType = talk.GetAnswerType();
  // With bit 0x20 set, the stored content is a question, and the answer becomes a list of links to
  // articles picked for it.
  if ((answerType & 0x20) != 0) {
    std::u16string content;
    if (!MakeArticleListAnswer(talk.GetContent(), content, talk.GetFromId(), talk.GetToId(),
                               err)) {
      return false;
    }
    talk.SetContent(content);
    return true;
  }
  // Without bit 0x40 the content is output as stored; with it the content is a code or plain text
  // to be wrapped into content items.
  if ((answerType & 0x40) == 0) {
    return true;
  }
  CQorvContentItemsEx items;
  const std::u16string& code = talk.GetContent();
  bool made = true;
  if (code == u"$ASK_SELECT_ROBOT") {
    std::u16string robots;
    if (!GetRobotsHtml(robots, err, currentUserId, -1)) {
      return false;
    }
    made = items.AddHtmlItem(robots) &&
           items.AddTextItem(QorvTranslate(u"Please select the robot to ask question."));
  } else if (code == u"$REPLICATED_QUESTION") {
    made = items.AddTextItem(QorvTranslate(u"You already asked the question just now."));
  } else if (code == u"$NO_ANSWER") {
    made = items.AddTextItem(
        QorvTranslate(u"Sorry,I can't answer what you said yet,I will learn about it later."));
  } else if (code == u"$MUST_LOGIN") {
    made = items.AddTextItem(QorvTranslate(
        u"Please login then ask question,if haven't account please register one."));
  } else if (talk.GetContentType() == kContentTypeItems) {
    made = items.AddHtmlItem(code);
  } else {
    made = items.AddTextItem(code);
  }
  std::u16string xml;
  // Failing to add an item or to serialise the XML is reported as lack of memory, and the talk is
  // left unchanged.
  if (!made || !items.GetXmlText(xml)) {
    err = RobotLibMemoryNotEnough();
    return false;
  }
  talk.SetContent(xml);
  return true;
}

bool CRobotLib::MakeArticleListAnswer(const std::u16string& question, std::u16string& content,
                                      int64_t fromUserId, int64_t toUserId,
                                      std::u16string& err) {
  CQorvArray<CArticleItem*> articles;
  // Up to 10 articles are selected, and the array owns them until FreeAll below.
  if (!SelectAnswers(question, 10, false, articles, err)) {
    return false;
  }
  CQorvContentItemsEx items;
  bool made = true;
  // Every link carries both user ids, so that opening an article keeps the sender and receiver of
  // the talk.
  const std::u16string users = u"&from_user_id=" + IdText(fromUserId) +
                               u"&to_user_id=" + IdText(toUserId);
  for (const CArticleItem* article : articles) {
    made = made && items.AddLinkItem(article->GetTitle(),
                                     u"GetArticle.html?id=" +
                                         IdText(article->GetId()) + users);
  }
  // Nothing was selected, so the loop did not run and made is simply replaced by the result of the
  // text item.
  if (articles.Count() == 0) {
    made = items.AddTextItem(QorvTranslate(u"No proper answer for your question."));
  }
  // The articles are freed before the result is checked, so they are released on the failure path
  // too.
  articles.FreeAll();
  if (!made || !items.GetXmlText(content)) {
    err = RobotLibMemoryNotEnough();
    return false;
  }
  return true;
}

bool CRobotLib::ConvertKeywords(bool markup, bool variables, CTalkItem& talk,
                                std::u16string& err) {
  // The reader defaults to the receiver of the talk, with no other right set.
  CRobotReader reader;
  reader.userId = talk.GetToId();
  return ConvertKeywords(markup, variables, talk, err, reader);
}

bool CRobotLib::ConvertKeywords(bool markup, bool variables, CTalkItem& talk, std::u16string& err,
                                const CRobotReader& reader) {
  err.clear();
  // Markup alone depends on the content and the dictionary only: a content
  // converted before under the same dictionary takes the same result.
  const bool memoised = markup && !variables;
  const uint64_t version = memoised ? GetDictionaryVersion() : 0;
  if (memoised) {
    bool changed = false;
    std::u16string known;
    // A hit whose changed flag is false means the content was left as is, so the talk is not
    // touched.
    if (m_markupMemo.Find(version, talk.GetContent(), changed, known)) {
      if (changed) {
        talk.SetContent(known);
      }
      return true;
    }
  }
  CQorvContentItemsEx document;
  // Content that is not item XML is passed through unchanged, and that outcome is memoised too.
  if (!document.SetXmlText(talk.GetContent())) {
    if (memoised) {
      m_markupMemo.Put(version, talk.GetContent(), false, std::u16string());
    }
    return true;
  }
  CContentItemArray items;
  if (!document.ReadItemArray(items, err)) {
    return false;
  }
  bool anyChanged = false;
  // Only text items are converted; HTML and link items keep their content.
  for (CContentItem* item : items) {
    if (item->type != CContentItem::kText) {
      continue;
    }
    std::u16string result;
    bool changed = false;
    ConvertHtmlText(markup, variables, item->text, talk.GetFromId(), talk.GetToId(), result,
                    changed, reader);
    if (changed) {
      item->text = result;
      anyChanged = true;
    }
  }
  bool written = true;
  if (anyChanged) {
    std::u16string xml;
    // The document is rebuilt and re-serialised only when some text actually changed.
    written = document.WriteItemArray(items, err) && document.SetDeclaration(u"UTF-8") &&
              document.GetXmlText(xml);
    if (written) {
      if (memoised) {
        m_markupMemo.Put(version, talk.GetContent(), true, xml);
      }
      talk.SetContent(xml);
    } else if (err.empty()) {
      err = RobotLibMemoryNotEnough();
    }
  } else if (memoised) {
    m_markupMemo.Put(version, talk.GetContent(), false, std::u16string());
  }
  FreeContentItemArray(items);
  return written;
}

void CRobotLib::ConvertHtmlText(bool markup, bool variables, const std::u16string& text,
                                int64_t fromUserId, int64_t toUserId, std::u16string& result,
                                bool& changed) {
  // The reader here knows only the receiver's id, so contact cards expand only for that user or
  // for robots.
  CRobotReader reader;
  reader.userId = toUserId;
  ConvertHtmlText(markup, variables, text, fromUserId, toUserId, result, changed, reader);
}

void CRobotLib::ConvertHtmlText(bool markup, bool variables, const std::u16string& text,
                                int64_t fromUserId, int64_t toUserId, std::u16string& result,
                                bool& changed, const CRobotReader& reader) {
  changed = false;
  result.clear();
  if (text.empty()) {
    return;
  }
  CQorvHtmlParser parser;
  if (!parser.Parse(text)) {
    return;
  }
  // With tags present, raw line breaks are kept; in plain text, MarkupKeywords turns them into
  // "<br />".
  const bool keepLineBreaks = parser.HasTag();
  CQorvHtmlNode& root = parser.GetRoot();
  const CQorvHtmlNode* previous = nullptr;
  for (int32_t i = 0; i < root.GetChildCount(); ++i) {
    CQorvHtmlNode* node = root.GetChild(i);
    std::u16string name;
    // A variable node is replaced by its value as text. Built-in names are tried first and
    // plug-ins after, and an unknown name leaves the node as it was.
    if (variables && node->GetKind() == CQorvHtmlNode::kKindTag &&
        node->GetVariableName(name)) {
      std::u16string value;
      bool known = SystemVariable(name, value, fromUserId, toUserId, reader);
      if (known) {
        value = EncodeValue(value);
      } else if (m_plugins->GetValue(name, value)) {
        // A fetched page comes encoded from the plug-in manager; a plug-in's
        // own text is plain.
        if (name.rfind(u"geturl@", 0) != 0) {
          value = EncodeValue(value);
        }
        known = true;
      }
      if (known && node->SetText(value)) {
        node->SetKind(CQorvHtmlNode::kKindText);
        changed = true;
      }
    }
    // This test runs after the variable step, so a just-expanded value can be marked up as well.
    // Text right after a node whose text is a (any ASCII case) is left unmarked, so that such link
    // text is not linked again.
    if (markup && node->GetKind() == CQorvHtmlNode::kKindText &&
        !(previous != nullptr && EqualsIgnoreAsciiCase(previous->GetText(), u"a"))) {
      bool marked = false;
      std::u16string out;
      MarkupKeywords(keepLineBreaks, node->GetText(), marked, out);
      if (marked && node->SetText(out)) {
        changed = true;
      }
    }
    previous = node;
  }
  // The result stays empty when nothing changed, and callers go by the changed flag.
  if (changed) {
    parser.GetHtml(result);
  }
}

void CRobotLib::MarkupKeywords(bool keepLineBreaks, const std::u16string& text, bool& changed,
                               std::u16string& result) {
  changed = false;
  result.clear();
  // The window is the longest dictionary word, but never less than 2, so a CR LF pair is always
  // seen. The length is read before the lock is taken.
  const size_t window = static_cast<size_t>(std::max<int32_t>(GetLongestWordLength(), 2));
  // The dictionary lock is held for the whole scan, so every lookup sees the same dictionary.
  CQorvAutoLock hold(m_dictionaryLock);
  std::u16string candidate;
  size_t p = 0;
  // The scan stops at an embedded NUL, and anything after it is dropped from the result.
  while (p < text.size() && text[p] != 0) {
    const size_t rest = text.size() - p;
    bool matched = false;
    // Matching is greedy, longest first. With the words "关键" and "关键词", the text "关键词解析" gives
    // "<u>关键词</u>" at p = 0 and goes on at p = 3.
    for (size_t length = std::min(window, rest); length >= 1; --length) {
      // Line breaks are checked only once no longer dictionary word matched at p. Since length
      // never exceeds rest, p + 1 is in range here. A rewritten break also counts as a change.
      if (length == 2 && text[p] == u'\r' && text[p + 1] == u'\n') {
        result += keepLineBreaks ? u"\r\n" : u"<br />";
        p += 2;
        matched = true;
        break;
      }
      if (length == 1 && text[p] == u'\n') {
        result += keepLineBreaks ? u"\n" : u"<br />";
        p += 1;
        matched = true;
        break;
      }
      candidate.assign(text, p, length);
      const CQorvWordItem* word = m_dictionary.Find(candidate);
      if (word == nullptr) {
        continue;
      }
      const std::u16string& hint = word->GetHtmlHint();
      const std::u16string& url = word->GetUrl();
      if (!hint.empty()) {
        result += u"<span onMouseOver=\"showTips('" + hint + u"');\" onMouseOut=\"hideTips();\">";
      }
      if (!url.empty() && IsWebLink(url)) {
        result += u"<a href=\"" + QorvHtmlEscape(url) + u"\" target=\"_blank\">" + candidate +
                  u"</a>";
      } else {
        result += u"<u>" + candidate + u"</u>";
      }
      if (!hint.empty()) {
        result += u"</span>";
      }
      p += length;
      matched = true;
      break;
    }
    if (matched) {
      changed = true;
    } else {
      // No word starts here, so one character is copied and the window moves by one.
      result += text[p];
      ++p;
    }
  }
}

// ---- Variables ----

void CRobotLib::SetTimeOfDay(int32_t seconds) { m_timeOfDay.store(seconds); }

int32_t CRobotLib::TimeOfDay() {
  // A negative stored value means the live clock is used; any other value is taken as fixed
  // seconds after midnight.
  const int32_t fixed = m_timeOfDay.load();
  if (fixed >= 0) {
    return fixed;
  }
  // The result is seconds since local midnight, for example 12:30:05 gives 45005.
  const std::time_t now = std::time(nullptr);
  std::tm local{};
  localtime_r(&now, &local);
  return local.tm_hour * 3600 + local.tm_min * 60 + local.tm_sec;
}

void CRobotLib::SetPluginManager(std::unique_ptr<CRobotPluginManager> plugins) {
  // A null manager is ignored. Otherwise the current one frees everything it holds before it is
  // replaced.
  if (plugins) {
    m_plugins->FreeAll();
    m_plugins = std::move(plugins);
  }
}

bool CRobotLib::UserVariable(bool info, int64_t userId, const CRobotReader& reader,
                             std::u16string& value) {
  // The id -1 stands for a visitor without an account and expands to the translated word guest.
  if (userId == -1) {
    value = QorvTranslate(u"guest");
    return true;
  }
  CUserItem user;
  std::u16string err;
  // A failed read still counts as a known variable, and the value shows the error text in quotes.
  if (!ReadUser(user, err, userId)) {
    value = u"\"" + err + u"\"";
    return true;
  }
  const std::u16string name = user.GetDisplayName();
  // Another user's address, telephone and e-mail are private: the contact
  // card expands for the reader's own user and for robots (the site's
  // public accounts); others show the name alone.
  if (!info || !(reader.seesAllContacts || userId == reader.userId || user.IsRobot())) {
    value = name;
    return true;
  }
  // Each field of the card goes on its own CR LF line, and EncodeValue later turns these into "<br
  // />".
  value = QorvFormatText(
      u"My contact info:\r\nName:%s\r\nAddress:%s\r\nIM:%s\r\nTel:%s\r\nMobile:%s\r\nEmail:%s\r\n",
      name, user.GetAddr(), user.GetIM(), user.GetTel(), user.GetMobile(), user.GetEmail());
  return true;
}

bool CRobotLib::SystemVariable(const std::u16string& name, std::u16string& value,
                               int64_t fromUserId, int64_t toUserId) {
  CRobotReader reader;
  reader.userId = toUserId;
  return SystemVariable(name, value, fromUserId, toUserId, reader);
}

bool CRobotLib::SystemVariable(const std::u16string& name, std::u16string& value,
                               int64_t fromUserId, int64_t toUserId, const CRobotReader& reader) {
  value.clear();
  if (name == u"company_info") {
    COptionItem options;
    // Without global options, the default empty option item is used, so each field prints with an
    // empty value.
    if (g_RobotOptions != nullptr) {
      g_RobotOptions->Get(options);
    }
    value = QorvFormatText(u"Company Name:%s", options.GetName()) + u"\r\n" +
            QorvFormatText(u"Company Addr:%s", options.GetAddr()) + u"\r\n" +
            QorvFormatText(u"Company Tel:%s", options.GetTel()) + u"\r\n" +
            QorvFormatText(u"Company Mobile:%s", options.GetMobile()) + u"\r\n" +
            QorvFormatText(u"Company Homepage:%s", options.GetUrl()) + u"\r\n" +
            QorvFormatText(u"Company Email:%s", options.GetEmail());
    return true;
  }
  if (name == u"talk_from_user") {
    return UserVariable(false, fromUserId, reader, value);
  }
  if (name == u"talk_from_user_info") {
    return UserVariable(true, fromUserId, reader, value);
  }
  if (name == u"talk_to_user") {
    return UserVariable(false, toUserId, reader, value);
  }
  if (name == u"talk_to_user_info") {
    return UserVariable(true, toUserId, reader, value);
  }
  if (name == u"ask_have_you_had_your_dinner") {
    // Whole minutes of the bounds: meals at 08:00, 12:00 and 18:00, half an
    // hour either side, and the midpoints 10:00 and 15:00; each bound
    // belongs to the line it ends.
    struct Line {
      int32_t upTo;
      const char16_t* text;
    };
    static const Line kLines[] = {
        {7 * 60 + 30, u"Its not breakfast time,its early yet."},
        {8 * 60, u"It will be breakfast time after wait a minute."},
        {8 * 60 + 30, u"Its breakfast time now."},
        {10 * 60, u"Its already past breakfast time."},
        {11 * 60 + 30, u"It already past breakfast time,but to have lunch is too early."},
        {12 * 60, u"It will be lunch time after wait a minute."},
        {12 * 60 + 30, u"Its lunch time now."},
        {15 * 60, u"Its already past lunch time."},
        {17 * 60 + 30, u"It already past lunch time,but to have supper is too early."},
        {18 * 60, u"It will be supper time after wait a minute."},
        {18 * 60 + 30, u"Its supper time now."},
    };
    // The bound is inclusive and compared in seconds. 12:00:00 is 43200, which is equal to 720 ×
    // 60, so it gives "will be lunch time". 12:00:01 gives "lunch time now", and anything after
    // 18:30 falls through to evening.
    const int32_t seconds = TimeOfDay();
    const char16_t* text = u"Its already evening now.";
    for (const Line& line : kLines) {
      if (seconds <= line.upTo * 60) {
        text = line.text;
        break;
      }
    }
    value = QorvTranslate(text);
    return true;
  }
  if (name == u"hello") {
    // Thresholds are in whole minutes, with the upper bound exclusive: 10:59 is 659 minutes and
    // gives the forenoon greeting. Times before 05:00 or from 18:00 on keep "Good evening."
    const int32_t minutes = TimeOfDay() / 60;
    const char16_t* text = u"Good evening.";
    if (minutes < 5 * 60) {
      text = u"Good evening.";
    } else if (minutes < 9 * 60) {
      text = u"Good mornning.";
    } else if (minutes < 11 * 60) {
      text = u"Good mornning,its forenoon.";
    } else if (minutes < 13 * 60) {
      text = u"Good noon.";
    } else if (minutes < 18 * 60) {
      text = u"Good afternoon.";
    }
    value = QorvTranslate(text);
    return true;
  }
  if (name == u"help") {
    static const char16_t* const kNames[] = {
        u"help",
        u"hello",
        u"company_info",
        u"talk_from_user",
        u"talk_to_user",
        u"talk_from_user_info",
        u"talk_to_user_info",
        u"ask_have_you_had_your_dinner",
        u"geturl@http://......",
        u"getdate@plugwell.dll",
        u"gettime@plugwell.dll",
        u"getdatetime@plugwell.dll",
        u"getweek@plugwell.dll",
        u"getlunar@plugwell.dll",
    };
    // Only the heading is translated. Names are joined by CR LF, with no break after the last one.
    value = QorvTranslate(u"System variables list:\r\n");
    bool first = true;
    for (const char16_t* variable : kNames) {
      if (!first) {
        value += u"\r\n";
      }
      value += variable;
      first = false;
    }
    return true;
  }
  // An unknown name returns false, so ConvertHtmlText goes on to ask the plug-in manager.
  return false;
}
