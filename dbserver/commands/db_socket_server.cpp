#include "dbserver/commands/db_socket_server.h"

#include <malloc.h>

#include <algorithm>
#include <chrono>
#include <new>
#include <thread>
#include <unordered_map>

#include "dbserver/commands/command_handlers.h"
#include "dbserver/engine/robot_lib.h"
#include "foundation/dll_netserver.h"
#include "foundation/locale.h"
#include "foundation/log.h"
#include "foundation/strings.h"
#include "serverlist/records.h"
#include "support/netserver/netserver_exports.h"

std::atomic<CRobotDBSocketServer*> g_DBSocketServer{nullptr};

namespace {

// The size from which the allocator maps blocks for themselves.
constexpr int kLargeBlockBytes = 1 << 20;

// The running flag of the process's command server: 1 after a successful
// listen, 0 from the start of every shutdown.
std::atomic<int32_t> g_running{0};

using namespace RobotCommands;

// Every command but "login" and "test_alive", with the purviews it needs.
const CRobotCommand kCommands[] = {
    {u"get_robots_html", {nullptr, nullptr}, GetRobotsHtml},
    {u"add_article", {kPurviewArticles, nullptr}, AddArticle},
    {u"update_article", {kPurviewArticles, nullptr}, UpdateArticle},
    {u"read_article", {nullptr, nullptr}, ReadArticle},
    {u"add_word", {kPurviewSettings, nullptr}, AddWord},
    {u"read_word", {nullptr, nullptr}, ReadWord},
    {u"update_word", {kPurviewSettings, nullptr}, UpdateWord},
    {u"delete_words", {kPurviewSettings, nullptr}, DeleteWords},
    {u"search_articles", {nullptr, nullptr}, SearchArticles},
    {u"search_favoriate_articles_and_write_to_talk", {nullptr, nullptr}, AnswerQuestion},
    {u"add_talk", {kPurviewTalks, nullptr}, AddTalk},
    {u"get_last_talk_ids", {nullptr, nullptr}, GetLastTalkIds},
    {u"add_user", {kPurviewUsers, nullptr}, AddUser},
    {u"update_user", {kPurviewUsers, nullptr}, UpdateUser},
    {u"read_user_by_username", {nullptr, nullptr}, ReadUserByUsername},
    {u"get_robot_users", {nullptr, nullptr}, GetRobotUsers},
    {u"get_talks", {kPurviewTalks, nullptr}, GetTalks},
    {u"get_users", {kPurviewUsers, nullptr}, GetUsers},
    {u"get_users_to_map", {nullptr, nullptr}, GetUsersToMap},
    {u"get_child_articles", {nullptr, nullptr}, GetChildArticles},
    {u"get_parent_article_trees", {nullptr, nullptr}, GetParentArticleTrees},
    {u"delete_users", {kPurviewUsers, nullptr}, DeleteUsers},
    {u"clear_users_password", {kPurviewUsers, nullptr}, ClearUsersPassword},
    {u"user_change_password", {nullptr, nullptr}, UserChangePassword},
    {u"visitor_login", {kPurviewUsers, nullptr}, VisitorLogin},
    {u"delete_articles", {kPurviewArticles, nullptr}, DeleteArticles},
    {u"move_articles", {kPurviewArticles, nullptr}, MoveArticles},
    {u"upload_articles", {kPurviewArticles, nullptr}, UploadArticles},
    // Login only: a session without "$TLK" sees its own talks alone
    // (talk_commands.cpp).
    {u"get_talks_by_username", {nullptr, nullptr}, GetTalksByUsername},
    {u"delete_talks", {kPurviewTalks, nullptr}, DeleteTalks},
    {u"get_words", {kPurviewSettings, nullptr}, GetWords},
    {u"delete_logs", {kPurviewUsers, nullptr}, DeleteLogs},
    {u"get_logs", {kPurviewUsers, nullptr}, GetLogs},
    {u"download_articles", {kPurviewArticles, nullptr}, DownloadArticles},
    {u"begin_parse_all_not_parsed_articles_thread", {kPurviewSystemInfo, nullptr},
     BeginParseArticles},
    {u"cancel_parse_article_thread", {kPurviewSystemInfo, nullptr}, CancelParseArticles},
    {u"set_all_articles_parsed", {kPurviewSystemInfo, kPurviewArticles}, SetAllArticlesParsed},
    {u"get_option", {kPurviewSettings, nullptr}, GetOption},
    {u"set_option", {kPurviewSettings, nullptr}, SetOption},
    {u"get_server_status", {kPurviewSystemInfo, nullptr}, GetServerStatus},
};

const std::unordered_map<std::u16string, const CRobotCommand*>& CommandIndex() {
  static const std::unordered_map<std::u16string, const CRobotCommand*> index = [] {
    std::unordered_map<std::u16string, const CRobotCommand*> made;
    for (const CRobotCommand& command : kCommands) {
      made.emplace(command.name, &command);
    }
    return made;
  }();
  return index;
}

void WriteLog(const std::u16string& text) {
  if (g_QorvLog != nullptr) {
    g_QorvLog->WriteLine(text);
  }
}

// The client address a request claims ("remote_addr"), cut to its bound,
// when a session logged in with the users purview (the web server's pooled
// connections) sends it; else empty (login_throttle.h says why).
std::u16string BelievedClaim(const CQorvServerSocketData& session,
                             const tinyxml2::XMLElement* request) {
  std::u16string sent;
  if (session.IsLoggedIn() && session.HasPurview(kPurviewUsers)) {
    XmlGetAttr(request, u"remote_addr", sent);
  }
  return CapClientText(sent, kQorvMaxClientAddressLength);
}

// The browser mark a request sends ("browser_mark"), from any session: it
// counts only when it is one of the account's places, which a guesser
// cannot know.
std::u16string SentMark(const tinyxml2::XMLElement* request) {
  std::u16string sent;
  XmlGetAttr(request, u"browser_mark", sent);
  return CapClientText(sent, kQorvMaxClientAddressLength);
}

bool SendsMark(const tinyxml2::XMLElement* request) {
  return request != nullptr && request->Attribute("browser_mark") != nullptr;
}

// The throttle's keys of a login the request carries. A direct login that
// takes part in marks (sends "browser_mark", even empty: the web server's
// pool, any program that keeps its mark) has its mark as its place, not its
// address: other programs at that address do not become returning for its
// account.
CQorvLoginThrottle::Keys LoginKeys(const CQorvServerSocketData& session,
                                   const tinyxml2::XMLElement* request,
                                   const std::u16string& name) {
  const std::u16string claim = BelievedClaim(session, request);
  CQorvLoginThrottle::Keys keys =
      CQorvLoginThrottle::KeysOf(name, claim, session.GetPeerAddress(), SentMark(request));
  keys.remembersSource = !claim.empty() || !SendsMark(request);
  return keys;
}

// The keys of a change of the user's password: with the visitor's address
// that the web server's "$USR" session sends, that visitor's login from
// that browser; otherwise the account at the session's peer (the session
// has logged in, so not its address).
CQorvLoginThrottle::Keys PasswordChangeKeys(const CQorvServerSocketData& session,
                                            const tinyxml2::XMLElement* request,
                                            const std::u16string& name) {
  const std::u16string claim = BelievedClaim(session, request);
  CQorvLoginThrottle::Keys keys =
      CQorvLoginThrottle::KeysOf(name, claim, session.GetPeerAddress(), SentMark(request));
  if (claim.empty()) {
    keys.address.clear();
  }
  return keys;
}

bool IsPasswordCommand(const std::u16string& command) {
  return command == u"login" || command == u"visitor_login" ||
         command == u"user_change_password";
}

// Whether a purviews text holds one of the administrator purviews (each
// code followed by ";", as HasPurview looks for it).
bool HoldsAdministratorPurview(const std::u16string& purviews) {
  for (const char16_t* code : {kPurviewUsers, kPurviewArticles, kPurviewTalks, kPurviewSettings,
                               kPurviewSystemInfo}) {
    if (purviews.find(std::u16string(code) + u";") != std::u16string::npos) {
      return true;
    }
  }
  return false;
}

std::u16string TooManyTriesMessage() {
  return QorvTranslate(u"Too many failed password tries, please try again later.");
}

std::u16string BusyCheckingMessage() {
  return QorvTranslate(u"Too many password checks at once, please try again later.");
}

// What a failed login leaves in the session: nobody logged in.
void LogOut(CQorvServerSocketData& session, const std::u16string& userName) {
  session.SetLoggedIn(false);
  session.SetPurviews(u"");
  session.SetUsername(userName);
  session.SetUserId(-1);
}

}  // namespace

const CRobotCommand* CRobotDBSocketServer::FindCommand(const std::u16string& name) {
  const auto& index = CommandIndex();
  auto found = index.find(name);
  return found == index.end() ? nullptr : found->second;
}

const CRobotCommand* CRobotDBSocketServer::GetCommands(int32_t& count) {
  count = static_cast<int32_t>(sizeof kCommands / sizeof kCommands[0]);
  return kCommands;
}

CQorvServerSocketData* CRobotDBSocketServer::CreateSessionData() {
  return new (std::nothrow) CQorvServerSocketData();
}

bool CRobotDBSocketServer::CheckPurview(const std::u16string& code,
                                        CQorvServerSocketData& session,
                                        std::u16string& message) {
  if (session.HasPurview(code)) {
    return true;
  }
  message = QorvFormatText(u"The user %s lacks of the purview %s.", session.GetUsername(),
                           GetPurviewTitle(code));
  return false;
}

bool CRobotDBSocketServer::OnCommand(CQorvServerSocketData& session,
                                     const tinyxml2::XMLElement* request,
                                     const std::u16string& command,
                                     tinyxml2::XMLElement* response) {
  if (request == nullptr || response == nullptr) {
    return false;
  }
  if (command == u"login") {
    return Login(session, request, response);
  }
  if (!session.IsLoggedIn()) {
    XmlSetAttrInt(response, u"__error_code", 1);
    SetResult(response, false, QorvTranslate(u"Please login first."));
    return true;
  }
  const CRobotCommand* found = FindCommand(command);
  if (found == nullptr) {
    SetResult(response, false,
              QorvFormatText(u"CQorvSocketXmlServer->The request command %s is invalid.", command));
    return true;
  }
  CRobotCommandContext context{session, request, response, std::u16string(), this};
  for (const char16_t* purview : found->purviews) {
    if (purview != nullptr && !CheckPurview(purview, session, context.message)) {
      SetResult(response, false, context.message);
      return true;
    }
  }
  if (command == u"user_change_password" &&
      MayChangePassword(session, context.Text(u"username"))) {
    // The old password's check waits for its turn among the password
    // checks (it holds no running-command place).
    const CQorvLoginThrottle::Keys keys =
        PasswordChangeKeys(session, request, context.Text(u"username"));
    CQorvPasswordCheckQueue::Place place(m_checks, CheckLane(keys), CheckTurn(keys));
    if (!place) {
      NoteRefused(session, request, CQorvLoginRefusalLog::Reason::kTooManyChecks);
      SetResult(response, false, BusyCheckingMessage());
      return true;
    }
    SetResult(response, found->run(context), context.message);
    return true;
  }
  bool result = found->run(context);
  SetResult(response, result, context.message);
  return true;
}

bool CRobotDBSocketServer::HoldsCommandPlace(const CQorvServerSocketData& session,
                                             const tinyxml2::XMLElement* request) {
  CQorvRequestCommand scratch;
  const CQorvRequestCommand& command = CommandOf(session, request, scratch);
  return command.isInt || !IsPasswordCommand(command.text);
}

CQorvPasswordCheckQueue::Lane CRobotDBSocketServer::CheckLane(
    const CQorvLoginThrottle::Keys& keys) {
  return m_throttle.Returning(keys) ? CQorvPasswordCheckQueue::Lane::kReturning
                                    : CQorvPasswordCheckQueue::Lane::kOther;
}

std::u16string CRobotDBSocketServer::CheckTurn(const CQorvLoginThrottle::Keys& keys) {
  // Returning tries take turns by account, the others by address.
  return CheckLane(keys) == CQorvPasswordCheckQueue::Lane::kReturning || keys.address.empty()
             ? keys.account
             : keys.address;
}

bool CRobotDBSocketServer::MayChangePassword(const CQorvServerSocketData& session,
                                             const std::u16string& name) {
  // The name exactly as stored: the knowledge base finds the row spelled
  // so before one that differs in case, which may be another account.
  return session.IsLoggedIn() &&
         (name == session.GetUsername() || session.HasPurview(kPurviewUsers));
}

void CRobotDBSocketServer::RecordPasswordTry(const CQorvServerSocketData& session,
                                             const tinyxml2::XMLElement* request,
                                             const std::u16string& name, bool succeeded) {
  m_throttle.Record(PasswordChangeKeys(session, request, name), succeeded);
  if (!succeeded || g_RobotLib == nullptr) {
    return;
  }
  CUserItem user;
  bool missing = false;
  std::u16string error;
  if (g_RobotLib->ReadUserByUsername(name, user, missing, error) && !missing) {
    CQorvArray<int64_t> ids;
    ids.Add(user.GetId());
    EndAccountConnections(session, ids);
  }
}

void CRobotDBSocketServer::EndAccountConnections(const CQorvServerSocketData& session,
                                                 const CQorvArray<int64_t>& userIds) {
  std::vector<int32_t> ending;
  const int32_t self = session.GetConnectionId();
  VisitSessions([&](const CQorvServerSocketData& other) {
    if (other.GetConnectionId() == self || !other.IsLoggedIn()) {
      return;
    }
    for (int64_t id : userIds) {
      if (other.GetUserId() == id) {
        ending.push_back(other.GetConnectionId());
        return;
      }
    }
  });
  for (int32_t connection : ending) {
    Close(connection);
  }
  if (!ending.empty()) {
    WriteLog(QorvFormatText(u"Closed %d connections of an account whose password changed.",
                            static_cast<int32_t>(ending.size())));
  }
}

void CRobotDBSocketServer::NoteRefused(const CQorvServerSocketData& session,
                                       const tinyxml2::XMLElement* request,
                                       CQorvLoginRefusalLog::Reason reason) {
  const std::u16string claim = BelievedClaim(session, request);
  m_refusals.Refused(claim.empty() ? session.GetPeerAddress()
                                   : claim + u" (peer " + session.GetPeerAddress() + u")",
                     reason);
}

std::u16string CRobotDBSocketServer::RememberNewAccount(const CQorvServerSocketData& session,
                                                        const tinyxml2::XMLElement* request,
                                                        const std::u16string& name) {
  const std::u16string claim = BelievedClaim(session, request);
  if (claim.empty()) {
    return std::u16string();
  }
  // The browser that registered the account is its first place: its
  // address and a new mark (never the one it sent, which anyone may have
  // chosen).
  CQorvLoginThrottle::Keys keys =
      CQorvLoginThrottle::KeysOf(name, claim, session.GetPeerAddress());
  m_throttle.Record(keys, true);
  const std::u16string mark = CQorvLoginThrottle::NewMark();
  m_throttle.RememberMark(name, mark);
  return mark;
}

CRobotDBSocketServer::CRobotDBSocketServer()
    : m_refusals([](const std::u16string& line) { WriteLog(line); }) {}

CRobotDBSocketServer::~CRobotDBSocketServer() { StopPlaces(); }

void CRobotDBSocketServer::KeepPlacesIn(const std::u16string& path) {
  StopPlaces();
  if (path.empty()) {
    return;
  }
  m_placesFile = std::make_unique<CQorvLoginPlacesFile>(m_throttle, path);
  std::u16string reason;
  if (m_placesFile->Load(reason)) {
    WriteLog(QorvFormatText(u"Read %d remembered login places from %s.",
                            static_cast<int32_t>(m_throttle.Places()), path));
  } else {
    WriteLog(QorvFormatText(u"The remembered login places of %s were not read (%s): the server "
                            u"starts without them.",
                            path, reason));
  }
  m_placesFile->Start();
}

void CRobotDBSocketServer::StopPlaces() {
  if (m_placesFile != nullptr) {
    m_placesFile->Stop();
    m_placesFile.reset();
  }
  m_refusals.Flush();
}

int32_t CRobotDBSocketServer::RequestLimit(const CQorvServerSocketData& session,
                                           const CQorvSocketXmlServerLimits& limits) const {
  if (session.IsLoggedIn() && !session.HasPurview(kPurviewArticles)) {
    return std::min(limits.ordinaryRequestLimit, limits.loggedInRequestLimit);
  }
  return CQorvSocketXmlServer::RequestLimit(session, limits);
}

int32_t CRobotDBSocketServer::LoginClass(const CQorvServerSocketData& session) const {
  if (!session.IsLoggedIn()) {
    return 0;
  }
  return HoldsAdministratorPurview(session.GetPurviews())
             ? kQorvLoginPrivileged
             : CQorvSocketXmlServer::LoginClass(session);
}

bool CRobotDBSocketServer::IsAdministrator(const std::u16string& name) {
  CUserItem user;
  bool missing = false;
  std::u16string error;
  return g_RobotLib != nullptr && g_RobotLib->ReadUserByUsername(name, user, missing, error) &&
         !missing && HoldsAdministratorPurview(user.GetStringPurviews());
}

std::u16string CRobotDBSocketServer::BeforeCommand(CQorvServerSocketData& session,
                                                   const tinyxml2::XMLElement* request) {
  CQorvRequestCommand scratch;
  const CQorvRequestCommand& read = CommandOf(session, request, scratch);
  // Only the password commands are bounded or throttled here.
  if (read.isInt || !IsPasswordCommand(read.text)) {
    return std::u16string();
  }
  const std::u16string& command = read.text;
  std::u16string name;
  XmlGetAttr(request, u"username", name);
  if (std::u16string refused = RefuseOverItsBound(session, command, name); !refused.empty()) {
    return refused;
  }
  CQorvLoginThrottle::Keys keys;
  // A visitor's login forwarded by a session that may send it: one that
  // may not is refused unchecked by its purview, and waits for nothing.
  if (command == u"login" ||
      (command == u"visitor_login" && session.IsLoggedIn() && session.HasPurview(kPurviewUsers))) {
    keys = LoginKeys(session, request, name);
  } else if (command == u"user_change_password" && MayChangePassword(session, name)) {
    keys = PasswordChangeKeys(session, request, name);
  } else {
    return std::u16string();
  }
  if (m_throttle.Wait(keys)) {
    return std::u16string();
  }
  NoteRefused(session, request, CQorvLoginRefusalLog::Reason::kTooManyFailures);
  if (command == u"login") {
    LogOut(session, CapClientText(name, kQorvMaxClientNameLength));
  }
  return TooManyTriesMessage();
}

bool CRobotDBSocketServer::CheckLogin(const CQorvServerSocketData& session,
                                      const tinyxml2::XMLElement* request, CUserItem& user,
                                      std::u16string& mark, std::u16string& message) {
  user = CUserItem();
  user.ReadXml(request);
  mark.clear();
  // Where the try came from, for the log and the log row: the address the
  // web server's session claims for its visitor, else the peer (a claim of
  // anyone else is not believed, as in the throttle). Whatever the client
  // sends is cut to a sane length before it is used, stored or logged.
  const std::u16string peer = session.GetPeerAddress();
  const std::u16string claimed = BelievedClaim(session, request);
  const std::u16string address = claimed.empty() ? peer : claimed;
  const std::u16string sentName = user.GetUsername();
  const std::u16string userName = CapClientText(sentName, kQorvMaxClientNameLength);
  // The keys as BeforeCommand made them, before any change of the session.
  const CQorvLoginThrottle::Keys keys = LoginKeys(session, request, sentName);
  message.clear();
  bool result = false;
  auto noSuchAccount = [&] {
    CUserItem stored;
    bool missing = false;
    std::u16string readError;
    g_RobotLib->ReadUserByUsername(userName, stored, missing, readError);
    return missing;
  };
  if (userName != sentName) {
    // Too long, or with a control character: no stored name is so.
    user = CUserItem();
    user.SetUsername(userName);
    message = CRobotLib::LoginFailedMessage(userName);
  } else if (noSuchAccount()) {
    // A name that is no account: no password to check, so no hash and no
    // place among the checks (a flood of made-up names keeps nobody's
    // check waiting); the answer comes after about as long as a check
    // takes, so its time does not tell that the name is free.
    std::this_thread::sleep_for(std::chrono::microseconds(
        std::min<int64_t>(m_checkMicros.load(std::memory_order_relaxed), 1000000)));
    user = CUserItem();
    user.SetUsername(userName);
    message = CRobotLib::LoginFailedMessage(userName);
  } else {
    // The check waits for its turn among the password checks; one that
    // finds its lane full is refused unchecked, and counts as no try.
    CQorvPasswordCheckQueue::Place place(m_checks, CheckLane(keys), CheckTurn(keys));
    if (!place) {
      NoteRefused(session, request, CQorvLoginRefusalLog::Reason::kTooManyChecks);
      user = CUserItem();
      user.SetUsername(userName);
      message = BusyCheckingMessage();
      return false;
    }
    const auto started = std::chrono::steady_clock::now();
    result = g_RobotLib->Login(address, user, message);
    const int64_t took = std::chrono::duration_cast<std::chrono::microseconds>(
                             std::chrono::steady_clock::now() - started)
                             .count();
    // A moving mean of the checks' time (a knowledge-base error's quick
    // answer included, which is rare).
    const int64_t mean = m_checkMicros.load(std::memory_order_relaxed);
    m_checkMicros.store((mean * 7 + took) / 8, std::memory_order_relaxed);
  }
  m_throttle.Record(keys, result);
  if (result && SendsMark(request)) {
    // The mark sent when it is the account's, else a new one: a mark
    // chosen by someone else (planted in the owner's browser) never
    // becomes the account's.
    if (m_throttle.MarkRemembered(keys)) {
      mark = SentMark(request);
    } else {
      mark = CQorvLoginThrottle::NewMark();
      m_throttle.RememberMark(userName, mark);
    }
  }
  if (!result) {
    // Never the password or its digest: the name and where the try came from.
    WriteLog(claimed.empty()
                 ? QorvFormatText(u"Login of the user %s from %s failed: %s", userName, peer,
                                  message)
                 : QorvFormatText(u"Login of the user %s from %s (peer %s) failed: %s", userName,
                                  claimed, peer, message));
  }
  return result;
}

std::u16string CRobotDBSocketServer::RefuseOverItsBound(CQorvServerSocketData& session,
                                                       const std::u16string& command,
                                                       const std::u16string& name) {
  if (command != u"login") {
    return std::u16string();
  }
  // The logged-in sessions of ordinary accounts besides this one: of the
  // named account, from the peer's address, in all.
  const CQorvSocketXmlServerLimits limits = GetLimits();
  const int32_t self = session.GetConnectionId();
  const std::u16string& peer = session.GetPeerAddress();
  int32_t ofAccount = 0;
  int32_t ofAddress = 0;
  int32_t inAll = 0;
  VisitSessions([&](const CQorvServerSocketData& other) {
    const int32_t login = LoginClass(other);
    if (other.GetConnectionId() == self || login == 0 || login == kQorvLoginPrivileged) {
      return;
    }
    ++inAll;
    ofAddress += other.GetPeerAddress() == peer ? 1 : 0;
    ofAccount += WSTR_IGNORE_CASE_EQUAL(other.GetUsername().c_str(), name.c_str()) == 0 ? 1 : 0;
  });
  auto reached = [](int32_t count, int32_t bound) { return bound > 0 && count >= bound; };
  std::u16string refusal;
  const std::u16string shown = CapClientText(name, kQorvMaxClientNameLength);
  if (!name.empty() && reached(ofAccount, limits.accountConnections)) {
    refusal = QorvFormatText(u"The user %s holds too many connections now.", shown);
    WriteLog(QorvFormatText(
        u"Login of the user %s refused: too many of its connections are logged in.", shown));
  } else if ((reached(ofAddress, limits.addressConnections) ||
              reached(inAll, limits.ordinaryConnections)) &&
             !IsAdministrator(name)) {
    // Every login but an administrator's (a name that is none, too, so that
    // the answer does not tell which names exist).
    refusal = QorvTranslate(u"Too many connections are logged in now, please try again later.");
    WriteLog(QorvFormatText(u"Login of the user %s refused: too many connections are logged in.",
                            shown));
  } else {
    return std::u16string();
  }
  LogOut(session, shown);
  session.CloseAfterAnswer();
  return refusal;
}

bool CRobotDBSocketServer::Login(CQorvServerSocketData& session,
                                 const tinyxml2::XMLElement* request,
                                 tinyxml2::XMLElement* response) {
  CUserItem user;
  std::u16string message;
  std::u16string mark;
  const bool result = CheckLogin(session, request, user, mark, message);
  if (result) {
    user.WriteXmlWithoutPassword(response);
    if (!mark.empty()) {
      XmlSetAttr(response, u"browser_mark", mark);
    }
  }
  session.SetLoggedIn(result);
  session.SetPurviews(user.GetStringPurviews());
  session.SetUsername(user.GetUsername());
  session.SetUserId(user.GetId());
  SetResult(response, result, message);
  return true;
}

void ReadLoginThrottleSettings(const CQorvKeyValueContainer& file,
                               CQorvLoginThrottle::Settings& settings) {
  CQorvVariant value;
  if (file.GetValue(u"DbServerLoginDelayMs", value) && value.AsInt() > 0) {
    settings.firstDelay = std::chrono::milliseconds(value.AsInt());
  }
  if (file.GetValue(u"DbServerLoginMaxDelayMs", value) && value.AsInt() > 0) {
    settings.maxDelay = std::chrono::milliseconds(value.AsInt());
  }
  if (file.GetValue(u"DbServerLoginAccountTriesPerMinute", value) && value.AsInt() > 0) {
    settings.accountTriesPerMinute = value.AsInt();
  }
}

// ---- The process's command server ----

bool StartDbSocketServer(int32_t port) {
  return StartDbSocketServer(port, CQorvSocketXmlServerLimits());
}

bool StartDbSocketServer(int32_t port, const CQorvSocketXmlServerLimits& limits,
                         const CQorvLoginThrottle::Settings& throttle) {
  if (!StopDbSocketServer()) {
    return false;
  }
  // Requests of many MiB come and go on many threads: blocks from 1 MiB up
  // are mapped for themselves and given back when freed (the allocator
  // would otherwise raise that bound as large blocks are freed and keep
  // them in each thread's arena for good).
  mallopt(M_MMAP_THRESHOLD, kLargeBlockBytes);
  auto* server = new (std::nothrow) CRobotDBSocketServer();
  if (server == nullptr) {
    return false;
  }
  server->SetLimits(limits);
  server->GetLoginThrottle().SetSettings(throttle);
  server->KeepPlacesIn(throttle.placesFile);
  server->SetPort(port);
  g_DBSocketServer.store(server);
  if (!server->Listen(OnSocketDataArrived, OnSocketClosed)) {
    return false;
  }
  g_running.store(1);
  return true;
}

bool StopDbSocketServer() {
  CRobotDBSocketServer* server = g_DBSocketServer.load();
  if (server == nullptr) {
    return true;
  }
  g_running.store(0);
  if (!server->Shutdown()) {
    return false;
  }
  server->StopPlaces();
  g_DBSocketServer.store(nullptr);
  delete server;
  return true;
}

void OnSocketDataArrived(int32_t connection) {
  CRobotDBSocketServer* server = g_DBSocketServer.load();
  if (g_running.load() != 0 && server != nullptr && server->IsRunning()) {
    server->OnReceive(connection);
  }
}

void OnSocketClosed(int32_t connection) {
  CRobotDBSocketServer* server = g_DBSocketServer.load();
  if (g_running.load() != 0 && server != nullptr) {
    server->RemoveSession(connection);
  }
}
