#include "serverlist/db_commands.h"

#include <algorithm>
#include <chrono>
#include <climits>
#include <new>
#include <thread>

#include "foundation/dll_knl.h"
#include "foundation/locale.h"

namespace {

// Commands that only read may be sent again after any failure; commands
// that change data only when they cannot have been carried out.
constexpr CQorvRetry kReads = CQorvRetry::Always;
constexpr CQorvRetry kChanges = CQorvRetry::IfUndelivered;

constexpr char16_t kInvalidResponse[] = u"Invalid response data.";
constexpr char16_t kMemoryNotEnough[] = u"Memory not enough.";
constexpr char16_t kEncodeFailed[] = u"Encode stream failed.";
constexpr char16_t kSetTextFailed[] = u"Set XML node data failed.";

// One command of the pattern: the request (printed indented) with "cmd",
// the arguments written on its root, the exchange, and the answer's root.
// Arguments written while the request has no root are dropped, and Send
// then fails at once.
class CommandCall {
public:
  CommandCall(CRobotSocketClient& client, const char16_t* command, std::u16string& message)
      : m_client(client),
        m_message(message),
        m_documents(client.GetDocumentShelf()),
        m_request(m_documents.Request()),
        m_response(m_documents.Response()) {
    CQorvSocketXmlClient::NewRequest(m_request, command, m_root, message);
  }

  tinyxml2::XMLElement* Request() const { return m_root; }
  tinyxml2::XMLElement* Answer() const { return m_response.GetRootElement(); }

  CommandCall& Text(const char16_t* name, const std::u16string& value) {
    XmlSetAttr(m_root, name, value);
    return *this;
  }
  CommandCall& Int64(const char16_t* name, int64_t value) {
    XmlSetAttrInt64(m_root, name, value);
    return *this;
  }
  CommandCall& Int(const char16_t* name, int32_t value) {
    XmlSetAttrInt(m_root, name, value);
    return *this;
  }
  CommandCall& Bool(const char16_t* name, bool value) {
    XmlSetAttrBool(m_root, name, value);
    return *this;
  }
  // Decimal ids joined by "," without blanks.
  CommandCall& Ids(const char16_t* name, const CQorvArray<int64_t>& ids) {
    std::u16string text;
    CQorvStrings::Int64ArrayToText(ids, text);
    return Text(name, text);
  }
  CommandCall& Pager(const CQorvPager& pager) {
    pager.WriteXml(m_root);
    return *this;
  }

  // The exchange alone (no "_result" test).
  bool Send(CQorvRetry retry, int32_t receiveMs) {
    return m_root != nullptr &&
           m_client.SendRequest(m_request, m_response, retry, m_message, receiveMs);
  }
  // "_result" of the answer; the message becomes its "_msg".
  bool Result() { return CQorvSocketXmlClient::GetResult(Answer(), m_message); }
  // The exchange with the default receive time-out, then the result.
  bool Run(CQorvRetry retry) { return Send(retry, m_client.GetTimeouts().receiveMs) && Result(); }

private:
  CRobotSocketClient& m_client;
  std::u16string& m_message;
  // The client's kept documents: the request printed indented.
  CQorvExchangeDocuments m_documents;
  CQorvTinyXmlDoc& m_request;
  CQorvTinyXmlDoc& m_response;
  tinyxml2::XMLElement* m_root = nullptr;
};

// One new record per child element of the root, in document order (the
// server sends "item" elements; any name is read). A record that cannot be
// made is skipped, one that cannot be added destroyed.
template <typename T>
void ReadList(const tinyxml2::XMLElement* root, CQorvArray<T*>& list) {
  for (const tinyxml2::XMLElement* child = root != nullptr ? root->FirstChildElement() : nullptr;
       child != nullptr; child = child->NextSiblingElement()) {
    T* item = new (std::nothrow) T();
    if (item == nullptr) {
      continue;
    }
    item->ReadXml(child);
    if (!list.Add(item)) {
      delete item;
    }
  }
}

// The exchange of a paged list whose arguments are written, then the pager
// on the request; on success the list from the children, then the pager
// from the answer.
template <typename T>
bool RunPagedList(CommandCall& call, CQorvPager& pager, CQorvArray<T*>& list) {
  if (!call.Pager(pager).Run(kReads)) {
    return false;
  }
  ReadList(call.Answer(), list);
  return pager.ReadXml(call.Answer());
}

// A user read from the element stored under its id (a later record with
// the same id replaces the earlier one); false only when none can be made.
bool AddUser(const tinyxml2::XMLElement* element, CQorvIdObjectMap<CUserItem*>& users) {
  CUserItem* user = new (std::nothrow) CUserItem();
  if (user == nullptr) {
    return false;
  }
  user->ReadXml(element);
  if (!users.Set(user->GetId(), user)) {
    delete user;
  }
  return true;
}

void ReadUserMap(const tinyxml2::XMLElement* root, CQorvIdObjectMap<CUserItem*>& users) {
  for (const tinyxml2::XMLElement* child = root != nullptr ? root->FirstChildElement() : nullptr;
       child != nullptr; child = child->NextSiblingElement()) {
    AddUser(child, users);
  }
}

// "talk" children into the talks, "user" children into the users (names
// compared with case), others skipped. False, with both emptied and the
// message set, when a record cannot be made.
bool ReadTalks(const tinyxml2::XMLElement* root, CQorvArray<CTalkItem*>& talks,
               CQorvIdObjectMap<CUserItem*>& users, std::u16string& message) {
  for (const tinyxml2::XMLElement* child = root != nullptr ? root->FirstChildElement() : nullptr;
       child != nullptr; child = child->NextSiblingElement()) {
    std::u16string name = XmlGetName(child);
    bool made = true;
    if (name == u"talk") {
      CTalkItem* talk = new (std::nothrow) CTalkItem();
      made = talk != nullptr;
      if (made) {
        talk->ReadXml(child);
        if (!talks.Add(talk)) {
          delete talk;
        }
      }
    } else if (name == u"user") {
      made = AddUser(child, users);
    }
    if (!made) {
      talks.FreeAll();
      users.Clear();
      message = QorvTranslate(kMemoryNotEnough);
      return false;
    }
  }
  return true;
}

// A command whose one argument is an id list, answered with nothing.
bool RunWithIds(CRobotSocketClient& client, const char16_t* command,
                const CQorvArray<int64_t>& ids, std::u16string& message) {
  CommandCall call(client, command, message);
  call.Ids(u"ids", ids);
  return call.Run(kChanges);
}

// A record the server answered with, read into the caller's.
template <typename Record>
bool ReadBack(Record& record, const tinyxml2::XMLElement* answer) {
  return record.ReadXml(answer);
}

// A user record is read back but for its password: an answer never
// carries the stored one (the server keeps a salted hash, which it does
// not send), so the password digest the caller sent stays in the record.
// A page that adds a user and then logs in with the same record still
// holds the credential.
bool ReadBack(CUserItem& user, const tinyxml2::XMLElement* answer) {
  const std::u16string password = user.GetPassword();
  user.ReadXml(answer);
  user.SetPassword(password);
  return true;
}

// "login" or "visitor_login": "remote_addr" only when not empty,
// "browser_mark" when not empty or when asked for (answeredMark given: then
// the answered mark is read into it), then the user record, which the
// answered record is read back into.
bool SendUserLogin(CRobotSocketClient& client, const char16_t* command, CQorvRetry retry,
                   const std::u16string& remoteAddress, CUserItem& user, std::u16string& message,
                   const std::u16string& browserMark = u"",
                   std::u16string* answeredMark = nullptr) {
  CommandCall call(client, command, message);
  if (!remoteAddress.empty()) {
    call.Text(u"remote_addr", remoteAddress);
  }
  if (!browserMark.empty() || answeredMark != nullptr) {
    call.Text(u"browser_mark", browserMark);
  }
  user.WriteXml(call.Request());
  if (!call.Run(retry) || !ReadBack(user, call.Answer())) {
    return false;
  }
  if (answeredMark != nullptr) {
    answeredMark->clear();
    XmlGetAttr(call.Answer(), u"browser_mark", *answeredMark);
  }
  return true;
}

// A command that stores a record and answers with the record as stored,
// which is read back into the caller's.
template <typename Record>
bool StoreRecord(CRobotSocketClient& client, const char16_t* command, Record& record,
                 std::u16string& message) {
  CommandCall call(client, command, message);
  record.WriteXml(call.Request());
  return call.Run(kChanges) && ReadBack(record, call.Answer());
}

// The database server may close a connection as it comes, before reading
// its first request: at its maximum it keeps a newcomer whose request has
// not arrived only when a connection silent for a while makes room, so
// under a flood of silent connections a pool connection whose login is
// still on its way is closed with them. Nothing was carried out then, and
// the login goes again on a new connection, after pauses in which the
// flood's connections grow old enough to make room.
constexpr int kLoginPausesMs[] = {20, 60, 150, 300};

}  // namespace

bool CRobotSocketClient::OnLogin(std::u16string& message) {
  for (size_t pause = 0;; ++pause) {
    CUserItem user;
    user.SetUsername(GetUserName());
    user.SetPassword(GetPassword());
    bool loggedIn = false;
    if (m_markHolder != nullptr) {
      CRobotClientMark::LoginTurn turn(m_markHolder.get());
      const std::u16string sent = m_markHolder->Get();
      std::u16string answered;
      loggedIn = SendUserLogin(*this, u"login", CQorvRetry::None, std::u16string(), user, message,
                               sent, &answered);
      if (loggedIn) {
        m_markHolder->Answered(sent, answered);
      }
    } else {
      loggedIn = SendLogin(std::u16string(), user, message);
    }
    if (loggedIn) {
      return true;
    }
    // An answered refusal, a late answer or no connection at all is final.
    const CQorvExchangeFailure failure = GetLastExchangeFailure();
    if ((failure != CQorvExchangeFailure::Send &&
         failure != CQorvExchangeFailure::ReceiveClosed) ||
        pause == std::size(kLoginPausesMs) || IsShutdown()) {
      return false;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(kLoginPausesMs[pause]));
  }
}

bool CRobotSocketClient::SendLogin(const std::u16string& remoteAddress, CUserItem& user,
                                   std::u16string& message) {
  return SendUserLogin(*this, u"login", CQorvRetry::None, remoteAddress, user, message);
}

bool CRobotSocketClient::Login(const std::u16string& remoteAddress, CUserItem& user,
                               std::u16string& message) {
  // A login for a visitor (with the visitor's address) travels on a session
  // logged in with the stored account: the database server believes the
  // address only from such a session. A connection that is not open (the
  // pool closes the one a visitor used) is opened and logged in first.
  if (!remoteAddress.empty() && !GetUserName().empty() && !ProbeConnection() &&
      !OnLogin(message)) {
    return false;
  }
  m_visitorLogin.store(true);
  return SendLogin(remoteAddress, user, message);
}

bool CRobotSocketClient::VisitorLogin(const std::u16string& remoteAddress, CUserItem& user,
                                      std::u16string& message) {
  return SendUserLogin(*this, u"visitor_login", kChanges, remoteAddress, user, message);
}

bool CRobotSocketClient::VisitorLogin(const std::u16string& remoteAddress,
                                      const std::u16string& browserMark, CUserItem& user,
                                      std::u16string& answeredMark, std::u16string& message) {
  return SendUserLogin(*this, u"visitor_login", kChanges, remoteAddress, user, message,
                       browserMark, &answeredMark);
}

// ---------------------------------------------------------------------------
// Options and status

bool CRobotSocketClient::SetOption(const COptionItem& option, std::u16string& message) {
  CommandCall call(*this, u"set_option", message);
  option.WriteXml(call.Request());
  return call.Run(kChanges);
}

bool CRobotSocketClient::GetOption(COptionItem& option, std::u16string& message) {
  CommandCall call(*this, u"get_option", message);
  return call.Run(kReads) && option.ReadXml(call.Answer());
}

bool CRobotSocketClient::GetServerStatus(CRobotServerStatusItem& status,
                                         std::u16string& message) {
  CommandCall call(*this, u"get_server_status", message);
  return call.Run(kReads) && status.ReadXml(call.Answer());
}

// ---------------------------------------------------------------------------
// Articles

bool CRobotSocketClient::AddArticle(CArticleItem& article, std::u16string& message) {
  return StoreRecord(*this, u"add_article", article, message);
}

bool CRobotSocketClient::UpdateArticle(CArticleItem& article, std::u16string& message) {
  return StoreRecord(*this, u"update_article", article, message);
}

bool CRobotSocketClient::ReadArticle(int64_t id, bool convertKeywords, int64_t fromUserId,
                                     int64_t toUserId, CArticleItem& article,
                                     std::u16string& message) {
  CommandCall call(*this, u"read_article", message);
  call.Int64(u"id", id).Bool(u"convert_keywords", convertKeywords);
  if (convertKeywords) {
    call.Int64(u"from_user_id", fromUserId).Int64(u"to_user_id", toUserId);
  }
  return call.Run(kReads) && article.ReadXml(call.Answer());
}

bool CRobotSocketClient::ReadArticle(int64_t id, CArticleItem& article, std::u16string& message) {
  return ReadArticle(id, false, -1, -1, article, message);
}

bool CRobotSocketClient::GetChildArticles(int64_t id, CQorvPager& pager,
                                          CQorvArray<CArticleItem*>& articles,
                                          std::u16string& message) {
  articles.FreeAll();
  CommandCall call(*this, u"get_child_articles", message);
  call.Int64(u"id", id);
  return RunPagedList(call, pager, articles);
}

bool CRobotSocketClient::GetParentArticleTrees(int64_t id, CQorvArray<CArticleItem*>& articles,
                                               std::u16string& message) {
  articles.FreeAll();
  CommandCall call(*this, u"get_parent_article_trees", message);
  call.Int64(u"id", id);
  if (!call.Run(kReads)) {
    return false;
  }
  ReadList(call.Answer(), articles);
  return true;
}

bool CRobotSocketClient::DeleteArticles(const CQorvArray<int64_t>& ids, std::u16string& message) {
  return RunWithIds(*this, u"delete_articles", ids, message);
}

bool CRobotSocketClient::MoveArticles(int64_t parentId, const CQorvArray<int64_t>& ids,
                                      std::u16string& message) {
  CommandCall call(*this, u"move_articles", message);
  call.Int64(u"parent_id", parentId).Ids(u"ids", ids);
  return call.Run(kChanges);
}

bool CRobotSocketClient::UploadArticles(CQorvStream& file, int64_t parentId, int64_t userId,
                                        int32_t& sumCount, int32_t& uploadCount,
                                        int32_t& duplicatedCount, std::u16string& message) {
  sumCount = 0;
  uploadCount = 0;
  duplicatedCount = 0;
  CommandCall call(*this, u"upload_articles", message);
  if (call.Request() == nullptr) {
    return false;
  }
  call.Int64(u"user_id", userId).Int64(u"parent_id", parentId);
  CQorvSerializationStream encoded;
  const int32_t cancel = 0;
  if (g_QorvDllKnl == nullptr || !g_QorvDllKnl->Base64EncodeStream(&file, &encoded, &cancel)) {
    message = QorvTranslate(kEncodeFailed);
    return false;
  }
  std::u16string text;
  if (!encoded.GetUtf8Text(text) || !XmlSetText(call.Request(), text)) {
    message = QorvTranslate(kSetTextFailed);
    return false;
  }
  // The server answers once every article is stored: the wait grows with
  // the file.
  const CQorvSocketXmlTimeouts& timeouts = GetTimeouts();
  const int64_t waitMs = int64_t{timeouts.uploadReceiveMs} +
                         int64_t{file.size} * timeouts.uploadMsPerMegabyte / (1024 * 1024);
  if (!call.Send(kChanges, static_cast<int32_t>(std::min<int64_t>(waitMs, INT32_MAX))) ||
      !call.Result()) {
    return false;
  }
  sumCount = XmlGetAttrInt(call.Answer(), u"sum_count", 0);
  uploadCount = XmlGetAttrInt(call.Answer(), u"upload_count", 0);
  duplicatedCount = XmlGetAttrInt(call.Answer(), u"duplicated_count", 0);
  return true;
}

bool CRobotSocketClient::DownloadArticles(int64_t parentId, int64_t userId, CQorvStream& stream,
                                          std::u16string& message) {
  for (int32_t part = 0;; ++part) {
    CommandCall call(*this, u"download_articles", message);
    call.Int64(u"parent_id", parentId).Int64(u"user_id", userId).Int(u"part", part);
    if (!call.Send(kReads, GetTimeouts().downloadReceiveMs) || !call.Result()) {
      return false;
    }
    std::u16string text;
    if (!XmlGetText(call.Answer(), text)) {
      if (message.empty()) {
        message = QorvTranslate(kInvalidResponse);
      }
      return false;
    }
    if (!stream.WriteStringAsUtf8(text)) {
      return false;
    }
    if (!XmlGetAttrBool(call.Answer(), u"more")) {
      return true;
    }
  }
}

bool CRobotSocketClient::BeginParseArticles(std::u16string& message) {
  CommandCall call(*this, u"begin_parse_all_not_parsed_articles_thread", message);
  return call.Run(kChanges);
}

bool CRobotSocketClient::CancelParseArticles(std::u16string& message) {
  CommandCall call(*this, u"cancel_parse_article_thread", message);
  return call.Run(kChanges);
}

bool CRobotSocketClient::SetAllArticlesParsed(const std::u16string& remoteAddress, bool parsed,
                                              int64_t& updateCount, std::u16string& message) {
  updateCount = 0;
  CommandCall call(*this, u"set_all_articles_parsed", message);
  if (!remoteAddress.empty()) {
    call.Text(u"remote_addr", remoteAddress);
  }
  call.Bool(u"parsed", parsed);
  if (!call.Run(kChanges)) {
    return false;
  }
  updateCount = XmlGetAttrInt64(call.Answer(), u"update_count", 0);
  return true;
}

// ---------------------------------------------------------------------------
// Words

bool CRobotSocketClient::AddWord(CQorvWordItem& word, std::u16string& message) {
  return StoreRecord(*this, u"add_word", word, message);
}

bool CRobotSocketClient::ReadWord(int64_t id, CQorvWordItem& word, std::u16string& message) {
  CommandCall call(*this, u"read_word", message);
  call.Int64(u"id", id);
  return call.Run(kReads) && word.ReadXml(call.Answer());
}

bool CRobotSocketClient::UpdateWord(CQorvWordItem& word, std::u16string& message) {
  return StoreRecord(*this, u"update_word", word, message);
}

bool CRobotSocketClient::DeleteWords(const CQorvArray<int64_t>& ids, std::u16string& message) {
  return RunWithIds(*this, u"delete_words", ids, message);
}

bool CRobotSocketClient::GetWords(const std::u16string& keywords, CQorvPager& pager,
                                  CQorvArray<CQorvWordItem*>& words, std::u16string& message) {
  words.FreeAll();
  CommandCall call(*this, u"get_words", message);
  call.Text(u"keywords", keywords);
  return RunPagedList(call, pager, words);
}

// ---------------------------------------------------------------------------
// Talks

bool CRobotSocketClient::AskAndWriteAnswers(const std::u16string& question, int64_t askId,
                                            int64_t fromUserId, int64_t toUserId,
                                            int64_t& addedTalkId, std::u16string& message) {
  addedTalkId = -1;
  CommandCall call(*this, u"search_favoriate_articles_and_write_to_talk", message);
  call.Text(u"question", question)
      .Int64(u"ask_id", askId)
      .Int64(u"from_user_id", fromUserId)
      .Int64(u"to_user_id", toUserId);
  if (!call.Run(kChanges)) {
    return false;
  }
  addedTalkId = XmlGetAttrInt64(call.Answer(), u"added_talk_id", -1);
  return true;
}

bool CRobotSocketClient::AddTalk(bool convertKeywords, CTalkItem& talk, std::u16string& message) {
  CommandCall call(*this, u"add_talk", message);
  call.Bool(u"convert_keywords", convertKeywords);
  talk.WriteXml(call.Request());
  return call.Run(kChanges) && talk.ReadXml(call.Answer());
}

bool CRobotSocketClient::GetLastTalkIds(int64_t userId, int32_t maxCount,
                                        CQorvArray<int64_t>& ids, std::u16string& message) {
  ids.Clear();
  CommandCall call(*this, u"get_last_talk_ids", message);
  call.Int64(u"user_id", userId).Int(u"max_count", maxCount);
  if (!call.Run(kReads)) {
    return false;
  }
  std::u16string text;
  XmlGetAttr(call.Answer(), u"ids", text);
  CQorvStrings::TextToInt64Array(text, ids, u",");
  return true;
}

bool CRobotSocketClient::GetTalks(const CQorvArray<int64_t>& ids, bool convertKeywords,
                                  int64_t currentUserId, CQorvArray<CTalkItem*>& talks,
                                  CQorvIdObjectMap<CUserItem*>& users, std::u16string& message) {
  talks.FreeAll();
  users.Clear();
  if (ids.Count() == 0) {
    message.clear();
    return true;
  }
  CommandCall call(*this, u"get_talks", message);
  call.Ids(u"ids", ids).Bool(u"convert_keywords", convertKeywords)
      .Int64(u"current_user_id", currentUserId);
  return call.Run(kReads) && ReadTalks(call.Answer(), talks, users, message);
}

bool CRobotSocketClient::GetTalksByUsername(const std::u16string& userNameFrom,
                                            const std::u16string& userNameTo,
                                            bool convertKeywords, int64_t currentUserId,
                                            CQorvPager& pager, CQorvArray<CTalkItem*>& talks,
                                            CQorvIdObjectMap<CUserItem*>& users,
                                            std::u16string& message) {
  talks.FreeAll();
  users.Clear();
  CommandCall call(*this, u"get_talks_by_username", message);
  call.Pager(pager)
      .Text(u"username_from", userNameFrom)
      .Text(u"username_to", userNameTo)
      .Bool(u"convert_keywords", convertKeywords)
      .Int64(u"current_user_id", currentUserId);
  if (!call.Run(kReads) || !ReadTalks(call.Answer(), talks, users, message)) {
    return false;
  }
  return pager.ReadXml(call.Answer());
}

bool CRobotSocketClient::DeleteTalks(const CQorvArray<int64_t>& ids, std::u16string& message) {
  return RunWithIds(*this, u"delete_talks", ids, message);
}

// ---------------------------------------------------------------------------
// Users

bool CRobotSocketClient::AddUser(CUserItem& user, std::u16string& message) {
  return StoreRecord(*this, u"add_user", user, message);
}

bool CRobotSocketClient::AddUser(CUserItem& user, const std::u16string& remoteAddress,
                                 std::u16string& answeredMark, std::u16string& message) {
  answeredMark.clear();
  CommandCall call(*this, u"add_user", message);
  user.WriteXml(call.Request());
  if (!remoteAddress.empty()) {
    call.Text(u"remote_addr", remoteAddress);
  }
  if (!call.Run(kChanges) || !ReadBack(user, call.Answer())) {
    return false;
  }
  XmlGetAttr(call.Answer(), u"browser_mark", answeredMark);
  return true;
}

bool CRobotSocketClient::UpdateUser(CUserItem& user, std::u16string& message) {
  return StoreRecord(*this, u"update_user", user, message);
}

bool CRobotSocketClient::ReadUserByUsername(const std::u16string& userName, CUserItem& user,
                                            bool& userNotExist, std::u16string& message) {
  userNotExist = false;
  CommandCall call(*this, u"read_user_by_username", message);
  call.Text(u"username", userName);
  if (!call.Send(kReads, GetTimeouts().receiveMs)) {
    return false;
  }
  if (call.Answer() != nullptr) {
    userNotExist = XmlGetAttrBool(call.Answer(), u"user_not_exist");
  }
  return call.Result() && user.ReadXml(call.Answer());
}

bool CRobotSocketClient::GetUsers(const std::u16string& purviews, CQorvPager& pager,
                                  CQorvArray<CUserItem*>& users, std::u16string& message) {
  users.FreeAll();
  CommandCall call(*this, u"get_users", message);
  call.Text(u"purviews", purviews);
  return RunPagedList(call, pager, users);
}

bool CRobotSocketClient::GetUsersToMap(const CQorvArray<int64_t>& ids,
                                       CQorvIdObjectMap<CUserItem*>& users,
                                       std::u16string& message) {
  users.Clear();
  CommandCall call(*this, u"get_users_to_map", message);
  call.Ids(u"ids", ids);
  if (!call.Run(kReads)) {
    return false;
  }
  ReadUserMap(call.Answer(), users);
  return true;
}

bool CRobotSocketClient::DeleteUsers(const CQorvArray<int64_t>& ids, std::u16string& message) {
  return RunWithIds(*this, u"delete_users", ids, message);
}

bool CRobotSocketClient::ClearUsersPassword(const CQorvArray<int64_t>& ids,
                                            std::u16string& message) {
  return RunWithIds(*this, u"clear_users_password", ids, message);
}

bool CRobotSocketClient::ChangeUserPassword(const std::u16string& userName,
                                            const std::u16string& oldPassword,
                                            const std::u16string& newPassword,
                                            std::u16string& message) {
  return ChangeUserPassword(userName, oldPassword, newPassword, u"", u"", message);
}

bool CRobotSocketClient::ChangeUserPassword(const std::u16string& userName,
                                            const std::u16string& oldPassword,
                                            const std::u16string& newPassword,
                                            const std::u16string& remoteAddress,
                                            const std::u16string& browserMark,
                                            std::u16string& message) {
  CommandCall call(*this, u"user_change_password", message);
  call.Text(u"username", userName)
      .Text(u"old_password", oldPassword)
      .Text(u"new_password", newPassword);
  if (!remoteAddress.empty()) {
    call.Text(u"remote_addr", remoteAddress);
  }
  if (!browserMark.empty()) {
    call.Text(u"browser_mark", browserMark);
  }
  return call.Run(kChanges);
}

// ---------------------------------------------------------------------------
// Logs and robots

bool CRobotSocketClient::DeleteLogs(const CQorvArray<int64_t>& ids, std::u16string& message) {
  return RunWithIds(*this, u"delete_logs", ids, message);
}

bool CRobotSocketClient::GetLogs(const std::u16string& userName, CQorvPager& pager,
                                 CQorvArray<CLogItem*>& logs, std::u16string& message) {
  logs.FreeAll();
  CommandCall call(*this, u"get_logs", message);
  call.Text(u"username", userName);
  return RunPagedList(call, pager, logs);
}

bool CRobotSocketClient::GetRobotsHtml(const std::u16string& selectedRobot,
                                       int64_t currentUserId, int64_t selectedRobotUserId,
                                       std::u16string& html, std::u16string& message) {
  CommandCall call(*this, u"get_robots_html", message);
  if (currentUserId != -1) {
    call.Int64(u"current_user_id", currentUserId);
  }
  if (selectedRobotUserId != -1) {
    call.Int64(u"selected_robot_user_id", selectedRobotUserId);
  }
  if (!selectedRobot.empty()) {
    call.Text(u"selected_robot", selectedRobot);
  }
  if (!call.Run(kReads)) {
    return false;
  }
  if (!XmlGetText(call.Answer(), html)) {
    html.clear();
  }
  return true;
}
