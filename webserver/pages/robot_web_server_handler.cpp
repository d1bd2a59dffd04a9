#include "webserver/pages/robot_web_server_handler.h"

#include <algorithm>
#include <iterator>
#include <new>

#include "foundation/clocks.h"
#include "foundation/html_escape.h"
#include "foundation/library_hooks.h"
#include "foundation/locale.h"
#include "foundation/pager.h"
#include "foundation/strings.h"
#include "serverlist/client_pool.h"
#include "serverlist/robot_options.h"
#include "serverlist/server_list.h"
#include "webserver/pages/admin_lists.h"
#include "webserver/pages/nav_bar.h"
#include "webserver/pages/page_gates.h"
#include "webserver/pages/page_pieces.h"

namespace {

struct PageEntry {
  const char16_t* name;
  CRobotWebServerHandler::PageHandler handler;
};

// The pages built here; every page of the site has its gate in
// page_gates.cpp whether or not its handler is listed.
const PageEntry kPages[] = {
    {u"Index.html", &CRobotWebServerHandler::HandleIndex},
    {u"GetArticle.html", &CRobotWebServerHandler::HandleGetArticle},
    {u"Login.html", &CRobotWebServerHandler::HandleLogin},
    {u"Register.html", &CRobotWebServerHandler::HandleRegister},
    {u"Logout.html", &CRobotWebServerHandler::HandleLogout},
    {u"Options.html", &CRobotWebServerHandler::HandleOptions},
    // The administrators' pages and the user pages.
    {u"Articles.html", &CRobotWebServerHandler::HandleArticles},
    {u"EditArticle.html", &CRobotWebServerHandler::HandleEditArticle},
    {u"Users.html", &CRobotWebServerHandler::HandleUsers},
    {u"UserInfo.html", &CRobotWebServerHandler::HandleUserInfo},
    {u"Profile.html", &CRobotWebServerHandler::HandleProfile},
    {u"ChangePassword.html", &CRobotWebServerHandler::HandleChangePassword},
    {u"Talks.html", &CRobotWebServerHandler::HandleTalks},
    {u"Logs.html", &CRobotWebServerHandler::HandleLogs},
    {u"Words.html", &CRobotWebServerHandler::HandleWords},
    {u"EditWord.html", &CRobotWebServerHandler::HandleEditWord},
    {u"SystemInfo.html", &CRobotWebServerHandler::HandleSystemInfo},
    {u"UploadArticles.html", &CRobotWebServerHandler::HandleUploadArticles},
    {u"DownloadArticles.html", &CRobotWebServerHandler::HandleDownloadArticles},
};

// Parameters that make a request an action: every button of the site's
// forms but Cancel (which only leaves a page), and the question.
const char16_t* const kActionParams[] = {
    u"txtAsk",         u"btnLogin",      u"btnRegister",        u"btnLogout",
    u"btnSave",        u"btnDelete",     u"btnCut",             u"btnClearCut",
    u"btnPaste",       u"btnUpload",     u"btnClearPassword",   u"btnStartParseArticle",
    u"btnStopParseArticle", u"btnUpdateAllArticlesToParsed", u"btnUpdateAllArticlesToNotParsed",
};

// A whole number of SystemConfig.cfg (the web session time-out
// "WebSessionTimeout" and the visitor limits); the default when the store
// or the key is missing or the value is below lowest.
int32_t ConfiguredWebSetting(const char16_t* key, int32_t fallback, int32_t lowest) {
  if (g_SystemConfig == nullptr) {
    return fallback;
  }
  CQorvAutoLock guard(g_SystemConfig->Lock);
  CQorvVariant value;
  if (!g_SystemConfig->Items.GetValue(key, value) || value.GetString().empty() ||
      value.AsInt() < lowest) {
    return fallback;
  }
  return value.AsInt();
}

// A field of the request by its presence: a query or form parameter, or a
// multipart part (the upload form sends its buttons as parts).
bool HasRequestField(const CQorvHttpRequest& request, const char16_t* name) {
  return request.HasParam(name) || request.GetParts().Get(name) != nullptr;
}

}  // namespace

std::u16string RequestParam(CQorvHttpRequest& request, const char16_t* name) {
  std::u16string value;
  request.GetParam(name, value);
  return value;
}

std::u16string AddUrlParamEncoded(const std::u16string& url, const std::u16string& name,
                                  const std::u16string& value) {
  std::u16string out = url + (url.find(u'?') == std::u16string::npos ? u"?" : u"&") + name;
  if (!value.empty()) {
    out += u"=" + UrlEncodeParam(value);
  }
  return out;
}

// ---- session copy ----

CRobotPageSession::CRobotPageSession(CRobotWebServerHandler& server, CQorvHttpRequest& request)
    : m_server(server), m_request(request) {}

CRobotPageSession::~CRobotPageSession() {
  if (m_changed) {
    WriteBack();
  }
}

bool CRobotPageClient::Open(CRobotPageSession& session, std::u16string& message) {
  if (!session.Load(message)) {
    return false;
  }
  return Lease(message);
}

bool CRobotPageClient::Lease(std::u16string& message) {
  m_lease.emplace(*g_RobotClientManager, message);
  return m_lease->Get() != nullptr;
}

bool CRobotPageSession::Load(std::u16string& message) {
  m_request.GetSessionId(m_id);
  m_loaded = m_server.GetSessions().Find(true, m_id, message, &m_data);
  return m_loaded;
}

bool CRobotPageSession::WriteBack() {
  if (!m_loaded) {
    return false;
  }
  m_changed = false;
  std::u16string message;
  return m_server.GetSessions().Update(true, m_id, message, &m_data);
}

bool CRobotPageSession::RenewId(CQorvHttpResponse& response) {
  if (!m_loaded) {
    return false;
  }
  std::u16string message;
  if (!m_server.RenewSession(m_request, response, m_data, message)) {
    return false;
  }
  m_data.GetId(m_id);
  m_changed = false;
  return true;
}

// ---- handler ----

CRobotWebServerHandler::CRobotWebServerHandler() {
  SetDefaultPage(u"Index.html");
  SetSessionTimeout(ConfiguredWebSetting(u"WebSessionTimeout", kDefaultSessionTimeout, 1));
  // The store is bounded by its memory, and by a number of sessions only
  // when one is set (0: none).
  GetSessions().SetMaxSessionBytes(
      int64_t{ConfiguredWebSetting(u"WebSessionMegabytes", kDefaultSessionMegabytes, 1)} * 1024 *
      1024);
  GetSessions().SetMaxSessions(ConfiguredWebSetting(u"WebSessionMax", 0, 0));
  GetSessions().SetMaxSessionsPerAddress(
      ConfiguredWebSetting(u"WebSessionsPerAddress", kDefaultSessionsPerAddress, 0));
  SetVisitorLimits(
      ConfiguredWebSetting(u"WebSessionsPerAccount", kDefaultSessionsPerAccount, 1),
      ConfiguredWebSetting(u"WebRegistrationsPerHour", kDefaultRegistrationsPerHour, 0),
      ConfiguredWebSetting(u"WebUserRefreshSeconds", kDefaultUserRefreshSeconds, 0));
  SetMaxHeldRequestBytes(
      int64_t{ConfiguredWebSetting(u"WebBodyHeldMegabytes", kDefaultBodyHeldMegabytes, 1)} *
      1024 * 1024);
  SetBodyWindowMillis(
      ConfiguredWebSetting(u"WebBodyWindowSeconds", kDefaultBodyWindowSeconds, 1) * 1000);
}

void CRobotWebServerHandler::SetVisitorLimits(int32_t sessionsPerAccount,
                                              int32_t registrationsPerHour,
                                              int32_t userRefreshSeconds) {
  m_sessionsPerAccount.store(sessionsPerAccount);
  m_registrations.SetLimit(registrationsPerHour, 3600000);
  m_userRefreshMs.store(static_cast<uint64_t>(userRefreshSeconds) * 1000u);
  m_userChanges.SetRetention(static_cast<uint64_t>(userRefreshSeconds) * 1000u);
}

CRobotWebServerHandler::~CRobotWebServerHandler() = default;

void CRobotWebServerHandler::EndAccountSessions(CQorvHttpRequest& request, int64_t accountId) {
  std::u16string id;
  request.GetSessionId(id);
  GetSessions().EndAccountSessions(accountId, id);
}

CQorvWebSessionData* CRobotWebServerHandler::CreateSessionData() {
  return new (std::nothrow) CRobotWebSessionData();
}

const CRobotPageGate* CRobotWebServerHandler::FindRequestGate(const CQorvHttpRequest& request) {
  std::u16string folder;
  GetDynamicPageFolder(folder);
  std::u16string urlDir;
  request.GetUrlDir(urlDir);
  if (urlDir != folder) {
    return nullptr;
  }
  std::u16string pageName;
  request.GetPageName(pageName);
  return FindPageGate(pageName);
}

bool CRobotWebServerHandler::IsDynamicPage(const CQorvHttpRequest& request) {
  return FindRequestGate(request) != nullptr;
}

int64_t CRobotWebServerHandler::MaxBodyBytes(const CQorvHttpRequest& request) {
  const int64_t most = CWebServerBase::MaxBodyBytes(request);
  const CRobotPageGate* gate = FindRequestGate(request);
  bool passes = false;
  if (gate != nullptr && gate->kind == CRobotGateKind::kPurview) {
    std::u16string id;
    request.GetSessionId(id);
    // Read in place under the container's lock: nothing is copied or
    // changed.
    GetSessions().Modify(id, [&](CQorvWebSessionData& stored) {
      const auto* robot = dynamic_cast<const CRobotWebSessionData*>(&stored);
      passes = robot != nullptr && robot->IsLoggedIn() && !robot->IsExpired() &&
               PassesPageGate(*gate, robot->GetUser(), true);
    });
  }
  return std::min(most, PageBodyBytes(gate, passes, most));
}

CRobotWebServerHandler::PageHandler CRobotWebServerHandler::FindPageHandler(
    const std::u16string& pageName) {
  const std::u16string name = pageName.empty() ? std::u16string(u"Index.html") : pageName;
  for (const PageEntry& page : kPages) {
    if (IsSamePageName(name, page.name)) {
      return page.handler;
    }
  }
  return nullptr;
}

bool CRobotWebServerHandler::OnRequest(CQorvHttpRequest& request, CQorvHttpResponse& response,
                                       std::u16string& message) {
  std::u16string folder;
  GetDynamicPageFolder(folder);
  std::u16string urlDir;
  request.GetUrlDir(urlDir);
  std::u16string url;
  request.GetUrl(url);
  if (urlDir == folder) {
    response.m_cacheable = false;
    std::u16string pageName;
    request.GetPageName(pageName);
    // The site's pages run under the page policy (boxes set it too); the
    // static files of the folder are left as their owner wrote them.
    if (FindPageGate(pageName) != nullptr) {
      SetPagePolicy(response);
    }
    // Every page of the gate table is guarded, also one whose handler is
    // not part of this build (it is then looked up as a file).
    if (FindPageGate(pageName) != nullptr && !CheckRequest(pageName, request, response)) {
      return true;
    }
    const PageHandler handler = FindPageHandler(pageName);
    if (handler != nullptr) {
      message.clear();
      if (!(this->*handler)(request, response, message)) {
        ShowErrorBox(request, response, message, url);
      }
      return true;
    }
  }
  message.clear();
  if (!HandleFileRequest(request, response, message)) {
    ShowErrorBox(request, response, message, url);
  }
  return true;
}

bool CRobotWebServerHandler::RefreshVisitor(const CRobotPageGate& gate, const std::u16string& id,
                                            CRobotWebSessionData& session,
                                            std::u16string& message) {
  const CUserItem* user = session.GetUser();
  if (!session.IsLoggedIn() || user == nullptr || g_RobotClientManager == nullptr) {
    return true;
  }
  const int64_t userId = user->GetId();
  const uint64_t now = GetMilliseconds();
  const uint64_t readAt = session.GetUserReadTime();
  const bool gated = gate.kind != CRobotGateKind::kNone;
  if (!gated && !m_userChanges.ChangedSince(userId, readAt) &&
      now - readAt < m_userRefreshMs.load()) {
    return true;
  }
  CQorvArray<int64_t> ids;
  ids.Add(userId);
  CQorvIdObjectMap<CUserItem*> users;
  {
    CRobotClientLease client(*g_RobotClientManager, message);
    if (!client || !client->GetUsersToMap(ids, users, message)) {
      // Without the current record a gate that needs a user cannot be
      // passed; any other page goes on with the record it has.
      return !gated;
    }
  }
  const CUserItem* fresh = users.Get(userId);
  // The stored session takes the record too, unless another request
  // logged it out or in as someone else meanwhile.
  auto apply = [&](CRobotWebSessionData& target) {
    if (fresh == nullptr) {
      target.Logout();
    } else {
      target.SetVisitor(*fresh, now);
    }
  };
  GetSessions().Modify(id, [&](CQorvWebSessionData& stored) {
    auto* robot = dynamic_cast<CRobotWebSessionData*>(&stored);
    if (robot != nullptr && robot->IsLoggedIn() && robot->m_accountId == userId) {
      apply(*robot);
    }
  });
  apply(session);
  return true;
}

bool CRobotWebServerHandler::CheckRequest(const std::u16string& pageName,
                                          CQorvHttpRequest& request,
                                          CQorvHttpResponse& response) {
  const CRobotPageGate* gate = FindPageGate(pageName);
  // Cancel on a form page only goes back, before the session is looked at:
  // whatever the session holds (none, expired, a visitor whose record
  // cannot be read again), nothing is read, changed or shown.
  if (gate != nullptr && gate->cancelFirst && HasRequestField(request, u"btnCancel")) {
    Redirect(response, ReturnUrl(request));
    return false;
  }
  CRobotWebSessionData session;
  std::u16string id;
  std::u16string message;
  request.GetSessionId(id);
  const bool found = GetSessions().Find(true, id, message, &session);
  // The gates see the visitor's current record.
  if (found && gate != nullptr && !RefreshVisitor(*gate, id, session, message)) {
    std::u16string url;
    request.GetUrl(url);
    ShowErrorBox(request, response, message, url);
    return false;
  }
  if (gate != nullptr &&
      !PassesPageGate(*gate, session.GetUser(), found && session.IsLoggedIn())) {
    Redirect(response, LoginUrlFor(request));
    return false;
  }
  bool action = false;
  for (const char16_t* name : kActionParams) {
    if (HasRequestField(request, name)) {
      action = true;
      break;
    }
  }
  if (!action) {
    return true;
  }
  if (!found || !request.IsPost() || !CheckSessionToken(request, session)) {
    std::u16string folder;
    GetDynamicPageFolder(folder);
    ShowErrorBox(request, response,
                 QorvTranslate(
                     u"This form has expired or was not sent from this site, please try again."),
                 folder + (pageName.empty() ? std::u16string(u"Index.html") : pageName));
    return false;
  }
  return true;
}

// ---- option cache ----

void CRobotWebServerHandler::LoadOptionsOnce() {
  if (m_optionsLoaded.load() != 0 || m_optionsLoading.load() > 0) {
    return;
  }
  m_optionsLoading.fetch_add(1);
  const uint64_t generation = m_optionsGeneration.load();
  if (g_RobotClientManager != nullptr && g_RobotOptions != nullptr) {
    std::u16string message;
    CRobotClientLease client(*g_RobotClientManager, message);
    COptionItem options;
    if (client && client->GetOption(options, message)) {
      client.Release();
      g_RobotOptions->Set(options);
      // A save that came in meanwhile wins: its options are read again.
      if (m_optionsGeneration.load() == generation) {
        m_optionsLoaded.store(1);
      }
    }
  }
  m_optionsLoading.fetch_sub(1);
}

void CRobotWebServerHandler::InvalidateOptions() {
  m_optionsGeneration.fetch_add(1);
  m_optionsLoaded.store(0);
}

void CRobotWebServerHandler::GetDefaultRobot(std::u16string& out) {
  LoadOptionsOnce();
  out = g_RobotOptions != nullptr ? g_RobotOptions->GetDefaultRobotLocked() : std::u16string();
}

void CRobotWebServerHandler::GetJumpHomeHtml(std::u16string& out) {
  LoadOptionsOnce();
  out = g_RobotOptions != nullptr ? g_RobotOptions->GetJumpHomeHtmlLocked() : std::u16string();
}

// ---- page pieces ----

void CRobotWebServerHandler::BuildNavUrls(CQorvHttpRequest& request,
                                          const CRobotWebSessionData& session,
                                          std::u16string& out) {
  std::u16string pageName;
  request.GetPageName(pageName);
  CRobotNavVisitor visitor;
  visitor.user = session.GetUser();
  visitor.loggedIn = session.IsLoggedIn();
  session.GetToken(visitor.token);
  std::u16string jumpHome;
  GetJumpHomeHtml(jumpHome);
  jumpHome = DisarmEventAttributes(jumpHome);
  BuildNavBar(pageName, RequestParam(request, u"robot"), visitor, jumpHome, out);
}

void CRobotWebServerHandler::AddCommonSlots(CQorvHttpRequest& request,
                                            const CRobotWebSessionData& session,
                                            CQorvStringMap& slots) {
  std::u16string title;
  GetPageTitle(title);
  slots.Set(u"<%title%>", QorvHtmlEscape(title));
  std::u16string nav;
  BuildNavUrls(request, session, nav);
  slots.Set(u"<%nav_urls%>", nav);
  std::u16string token;
  session.GetToken(token);
  slots.Set(u"<%token%>", QorvHtmlEscape(token));
}

std::u16string CRobotWebServerHandler::PageUrl(const std::u16string& page) {
  std::u16string folder;
  GetDynamicPageFolder(folder);
  return folder + page;
}

std::u16string CRobotWebServerHandler::LoginUrlFor(CQorvHttpRequest& request) {
  std::u16string url;
  request.GetUrl(url);
  return PageUrl(u"Login.html") + u"?redirect_url=" + UrlEncodeParam(url);
}

std::u16string CRobotWebServerHandler::ReturnUrl(CQorvHttpRequest& request) {
  std::u16string target = RequestParam(request, u"redirect_url");
  if (target.empty()) {
    target = u"Index.html";
  }
  return WithRobot(target, RequestParam(request, u"robot"));
}

bool CRobotWebServerHandler::OpenListPage(CRobotPageSession& session, CQorvHttpResponse& response,
                                          const char16_t* page, CRobotPageClient& client,
                                          std::u16string& message) {
  return session.Load(message) && SendFile(true, true, message, response, page) &&
         client.Lease(message);
}

std::optional<bool> CRobotWebServerHandler::OpenAccountForm(
    CQorvHttpRequest& request, CQorvHttpResponse& response, std::u16string& message,
    CRobotPageSession& session, const char16_t* page) {
  if (!session.Load(message)) {
    return false;
  }
  if (!session->IsLoggedIn()) {
    Redirect(response, LoginUrlFor(request));
    return true;
  }
  if (!SendFile(true, true, message, response, page)) {
    return false;
  }
  return std::nullopt;
}

bool CRobotWebServerHandler::FinishFormChange(CRobotPageClient& client,
                                              CQorvHttpResponse& response,
                                              const std::u16string& redirectUrl) {
  client.Release();
  Redirect(response, redirectUrl);
  return true;
}

void CRobotWebServerHandler::AddEditFormSlots(CQorvHttpRequest& request,
                                              const CRobotWebSessionData& session,
                                              std::span<const PageLabel> labels,
                                              const std::u16string& postUrl,
                                              const std::u16string& redirectUrl, bool isNew,
                                              CQorvStringMap& slots) {
  AddCommonSlots(request, session, slots);
  AddLabelSlots(labels, slots);
  const std::u16string url = AddUrlParamEncoded(
      WithRobot(postUrl, RequestParam(request, u"robot")), u"redirect_url", redirectUrl);
  slots.Set(u"<%post_url%>", QorvHtmlEscape(url));
  slots.Set(u"<%redirect_url%>", UrlEncodeParam(redirectUrl));
  slots.Set(u"<%delete_disabled%>", isNew ? u"Disabled" : u"");
}

void CRobotWebServerHandler::AddListSlots(CQorvHttpRequest& request,
                                          const CRobotWebSessionData& session,
                                          const CQorvArray<int64_t>& rowIds,
                                          const CQorvPager& pager,
                                          const std::u16string& pagerQuery,
                                          CQorvStringMap& slots) {
  AddCommonSlots(request, session, slots);
  std::u16string ids;
  CQorvStrings::Int64ArrayToText(rowIds, ids);
  slots.Set(u"<%ids%>", ids);
  std::u16string pagerNav;
  BuildPageLinks(request, pagerQuery, pager.GetPageIndex() + 1, pager.GetPageCount(),
                 kAdminPagerWindow, pagerNav);
  slots.Set(u"<%pager_nav%>", pagerNav);
}

void CRobotWebServerHandler::LogSessionIn(CRobotPageSession& session,
                                          CQorvHttpResponse& response,
                                          CRobotSocketClient& client, const CUserItem& user) {
  CRobotWebSessionData& data = session.Data();
  data.SetTalkIdsLoaded(false);
  data.SetLoggedIn(true);
  // The session keeps the record, not the password digest the login sent.
  data.SetVisitor(user, GetMilliseconds());
  bool loadedNow = false;
  std::u16string ignored;
  data.LoadLastTalkIds(client, loadedNow, ignored);
  session.MarkChanged();
  session.RenewId(response);
  session.WriteBack();
  // A new login replaces the account's oldest sessions beyond the limit.
  GetSessions().LimitAccountSessions(user.GetId(), m_sessionsPerAccount.load());
}

bool CRobotWebServerHandler::LogVisitorIn(CRobotPageSession& session, CQorvHttpRequest& request,
                                          CQorvHttpResponse& response, CRobotSocketClient& client,
                                          CUserItem& user, std::u16string& failure,
                                          const std::u16string* browserMark) {
  // The pool's own account is not a visitor's: a login with its name is
  // answered as a wrong password and never sent, so that no visitor's
  // guesses count against the logins of the pool.
  if (g_RobotClientManager != nullptr && g_RobotClientManager->IsPoolAccount(user.GetUsername())) {
    failure = QorvFormatText(u"The password incorrect when the user %s logging.",
                             user.GetUsername());
    return false;
  }
  // The database server checks the visitor's name and password with the
  // visitor's address and the browser's mark, and leaves the connection
  // logged in with the pool's account, so a login (a guess among them)
  // spends no connection of the pool and no login of its account.
  std::u16string address;
  request.GetRemoteAddress(address);
  const std::u16string mark = browserMark != nullptr ? *browserMark : BrowserMark(request);
  std::u16string answered;
  if (!client.VisitorLogin(address, mark, user, answered, failure)) {
    return false;
  }
  LogSessionIn(session, response, client, user);
  // The mark the database server answers: the browser's own when it is
  // already this account's, else a new one (a database server that gives
  // none: the browser's, or a new one here, as before).
  KeepBrowserMark(response, answered.empty() ? mark : answered);
  return true;
}
