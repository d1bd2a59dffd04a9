// CRobotWebServerHandler: the web front end's request handler. It owns the
// page table (page name -> handler and purview gate), the cache of the site
// options read from the database server, and the pieces every page uses:
// its copy of the visitor's session, the common slots of its template and
// the checks before a change.
//
// Before a page's handler runs, OnRequest applies, in this order:
//   - the page's gate from the one gate table (page_gates.h); a visitor who
//     fails it is sent to the login page (a cancel-first page's Cancel only
//     redirects);
//   - the form check: a request that carries an action (a "btn..." button
//     other than Cancel, or a question "txtAsk") must be a POST carrying
//     the session's form token, so another site cannot make a visitor's
//     browser act.
// Handlers run concurrently on the HTTP server's connection threads; the
// option cache is guarded by g_RobotOptions' lock and two atomics.
#pragma once

#include <atomic>
#include <cstdint>
#include <optional>
#include <span>
#include <string>

#include "foundation/containers.h"
#include "serverlist/client_pool.h"
#include "webserver/pages/page_gates.h"
#include "webserver/pages/page_pieces.h"
#include "webserver/pages/visitor_limits.h"
#include "webserver/pages/web_server_base.h"
#include "webserver/pages/web_session_data.h"

class CQorvPager;
class CRobotWebServerHandler;

// The page's copy of the visitor's session, written back to the container
// when the page changed it, on every way out.
class CRobotPageSession {
public:
  CRobotPageSession(CRobotWebServerHandler& server, CQorvHttpRequest& request);
  ~CRobotPageSession();
  CRobotPageSession(const CRobotPageSession&) = delete;
  CRobotPageSession& operator=(const CRobotPageSession&) = delete;

  // Copies the stored session; false with "Session not found." when none.
  bool Load(std::u16string& message);
  CRobotWebSessionData& Data() { return m_data; }
  CRobotWebSessionData* operator->() { return &m_data; }
  void MarkChanged() { m_changed = true; }
  // Writes the copy back now (and again only after a further change).
  bool WriteBack();
  // Logging in or out: the copy gets a new session id and form token, the
  // stored session moves to the new id and the copy is written back, so an
  // id known before the change (planted in a visitor's browser, or seen on
  // a shared computer) is worth nothing after it. The response carries the
  // new cookie.
  bool RenewId(CQorvHttpResponse& response);

private:
  CRobotWebServerHandler& m_server;
  CQorvHttpRequest& m_request;
  CRobotWebSessionData m_data;
  std::u16string m_id;
  bool m_loaded = false;
  bool m_changed = false;
};

// A page's connection to the database server, leased once the page's
// session has loaded: most pages open the two together, in that order.
// The connection goes back to the pool on Release or at the end.
class CRobotPageClient {
public:
  // Loads session, then leases a connection; false with the message of the
  // step that failed.
  bool Open(CRobotPageSession& session, std::u16string& message);
  // Leases a connection for a page whose session is loaded already; false
  // with the pool's message.
  bool Lease(std::u16string& message);
  CRobotSocketClient* Get() const { return m_lease ? m_lease->Get() : nullptr; }
  CRobotSocketClient* operator->() const { return Get(); }
  void Release() {
    if (m_lease) {
      m_lease->Release();
    }
  }

private:
  std::optional<CRobotClientLease> m_lease;
};

class CRobotWebServerHandler : public CWebServerBase {
public:
  using PageHandler = bool (CRobotWebServerHandler::*)(CQorvHttpRequest&, CQorvHttpResponse&,
                                                      std::u16string&);

  // Session time-out of the configuration when none is set.
  static constexpr int32_t kDefaultSessionTimeout = 300;
  // The visitor limits when SystemConfig.cfg sets none: the megabytes the
  // ordinary sessions in the store may hold together ("WebSessionMegabytes";
  // "WebSessionMax" bounds their number too when set), the guest sessions
  // made from one address ("WebSessionsPerAddress", 0: no bound; they hold
  // at most 1/1024 of the megabytes as well), logged-in sessions of one
  // account ("WebSessionsPerAccount"), accounts registered from one address
  // in an hour ("WebRegistrationsPerHour", 0: no limit), and the seconds after
  // which a session reads its user record again before a page without a
  // gate ("WebUserRefreshSeconds", 0: at every request; a page with a gate
  // always reads it).
  static constexpr int32_t kDefaultSessionMegabytes =
      static_cast<int32_t>(CQorvWebSessionContainer::kDefaultMaxSessionBytes / (1024 * 1024));
  static constexpr int32_t kDefaultSessionsPerAddress =
      CQorvWebSessionContainer::kDefaultMaxSessionsPerAddress;
  static constexpr int32_t kDefaultSessionsPerAccount = 4;
  static constexpr int32_t kDefaultRegistrationsPerHour = 5;
  static constexpr int32_t kDefaultUserRefreshSeconds = 30;
  // The bounds of bodies that wait for the rest of their bytes when
  // SystemConfig.cfg sets none: the megabytes they hold together
  // ("WebBodyHeldMegabytes"; an address a quarter of them) and the
  // seconds of the window each must bring its share in
  // ("WebBodyWindowSeconds").
  static constexpr int32_t kDefaultBodyHeldMegabytes = 256;
  static constexpr int32_t kDefaultBodyWindowSeconds = 10;

  CRobotWebServerHandler();
  ~CRobotWebServerHandler() override;

  CQorvWebSessionData* CreateSessionData() override;
  // Only the pages of the page table have sessions; static files in the
  // dynamic page folder neither create nor touch one.
  bool IsDynamicPage(const CQorvHttpRequest& request) override;
  // What the page's row of the gate table takes (PageBodyBytes): more than
  // a visitor's form only for a session that is logged in (not expired)
  // and passes the page's purview gate with the user record it holds; the
  // gate itself is checked again, against the current record, before the
  // page runs.
  int64_t MaxBodyBytes(const CQorvHttpRequest& request) override;
  bool OnRequest(CQorvHttpRequest& request, CQorvHttpResponse& response,
                 std::u16string& message) override;

  void SetVisitorLimits(int32_t sessionsPerAccount, int32_t registrationsPerHour,
                        int32_t userRefreshSeconds);
  // Changes to user records made through this server: the sessions of a
  // changed user read their record again at their next request.
  CRobotUserChanges& UserChanges() { return m_userChanges; }
  // The account's password changed through the request: every session of
  // the account ends at once but the request's own.
  void EndAccountSessions(CQorvHttpRequest& request, int64_t accountId);

  // The options cache: read once from the database server; a failed read
  // is tried again by the next call.
  void LoadOptionsOnce();
  // Makes the next LoadOptionsOnce read again (after the options changed).
  // A read that began before this call does not mark the cache loaded.
  void InvalidateOptions();
  bool IsOptionsLoaded() const { return m_optionsLoaded.load() != 0; }
  void GetDefaultRobot(std::u16string& out);
  void GetJumpHomeHtml(std::u16string& out);

  // Page pieces.
  void GetPageTitle(std::u16string& out) { GetTitle(out); }
  void BuildNavUrls(CQorvHttpRequest& request, const CRobotWebSessionData& session,
                    std::u16string& out);
  // "<%title%>", "<%nav_urls%>" and "<%token%>" (the form token, posted
  // back in the hidden field kQorvSessionTokenParam).
  void AddCommonSlots(CQorvHttpRequest& request, const CRobotWebSessionData& session,
                      CQorvStringMap& slots);
  // The dynamic page folder + page + "?redirect_url=" + the request URL.
  std::u16string LoginUrlFor(CQorvHttpRequest& request);
  // redirect_url of the request ("Index.html" when empty) with "robot".
  std::u16string ReturnUrl(CQorvHttpRequest& request);
  std::u16string PageUrl(const std::u16string& page);
  // The opening of a form of the logged-in visitor's own (options, profile,
  // password; their Cancel went back at the gate): the session is loaded, a
  // visitor who is not logged in goes to the login page, and the page's
  // template is sent. Holds the handler's result when the page ends there
  // (sent to log in, or failed with message); empty when the form goes on.
  std::optional<bool> OpenAccountForm(CQorvHttpRequest& request, CQorvHttpResponse& response,
                                      std::u16string& message, CRobotPageSession& session,
                                      const char16_t* page);
  // The opening of an administrator's list: loads the session, sends the
  // list's template, then leases a connection; false with the message of
  // the step that failed.
  bool OpenListPage(CRobotPageSession& session, CQorvHttpResponse& response, const char16_t* page,
                    CRobotPageClient& client, std::u16string& message);
  // The end of a form whose change went through: the connection goes back
  // to the pool and the visitor to redirectUrl. True, the handler's result.
  bool FinishFormChange(CRobotPageClient& client, CQorvHttpResponse& response,
                        const std::u16string& redirectUrl);
  // The slots of an edit page (word, article): the common slots, the
  // labels, "<%post_url%>" (postUrl with the request's robot and then the
  // redirect URL, HTML-escaped), "<%redirect_url%>" (URL-encoded) and
  // "<%delete_disabled%>" ("Disabled" for a new row, which has nothing to
  // delete).
  void AddEditFormSlots(CQorvHttpRequest& request, const CRobotWebSessionData& session,
                        std::span<const PageLabel> labels, const std::u16string& postUrl,
                        const std::u16string& redirectUrl, bool isNew, CQorvStringMap& slots);
  // The slots every administrator's list has: the common slots, "<%ids%>"
  // (the listed row ids, posted back with the selection) and
  // "<%pager_nav%>" (the page links, each carrying pagerQuery).
  void AddListSlots(CQorvHttpRequest& request, const CRobotWebSessionData& session,
                    const CQorvArray<int64_t>& rowIds, const CQorvPager& pager,
                    const std::u16string& pagerQuery, CQorvStringMap& slots);

  // The pages of this part of the site.
  bool HandleIndex(CQorvHttpRequest& request, CQorvHttpResponse& response,
                   std::u16string& message);
  bool HandleGetArticle(CQorvHttpRequest& request, CQorvHttpResponse& response,
                        std::u16string& message);
  bool HandleLogin(CQorvHttpRequest& request, CQorvHttpResponse& response,
                   std::u16string& message);
  bool HandleRegister(CQorvHttpRequest& request, CQorvHttpResponse& response,
                      std::u16string& message);
  bool HandleLogout(CQorvHttpRequest& request, CQorvHttpResponse& response,
                    std::u16string& message);
  bool HandleOptions(CQorvHttpRequest& request, CQorvHttpResponse& response,
                     std::u16string& message);

  // The administrators' pages and the user pages.
  bool HandleArticles(CQorvHttpRequest& request, CQorvHttpResponse& response,
                      std::u16string& message);
  bool HandleEditArticle(CQorvHttpRequest& request, CQorvHttpResponse& response,
                         std::u16string& message);
  bool HandleUsers(CQorvHttpRequest& request, CQorvHttpResponse& response,
                   std::u16string& message);
  bool HandleUserInfo(CQorvHttpRequest& request, CQorvHttpResponse& response,
                      std::u16string& message);
  bool HandleProfile(CQorvHttpRequest& request, CQorvHttpResponse& response,
                     std::u16string& message);
  bool HandleChangePassword(CQorvHttpRequest& request, CQorvHttpResponse& response,
                            std::u16string& message);
  bool HandleTalks(CQorvHttpRequest& request, CQorvHttpResponse& response,
                   std::u16string& message);
  bool HandleLogs(CQorvHttpRequest& request, CQorvHttpResponse& response,
                  std::u16string& message);
  bool HandleWords(CQorvHttpRequest& request, CQorvHttpResponse& response,
                   std::u16string& message);
  bool HandleEditWord(CQorvHttpRequest& request, CQorvHttpResponse& response,
                      std::u16string& message);
  bool HandleSystemInfo(CQorvHttpRequest& request, CQorvHttpResponse& response,
                        std::u16string& message);
  bool HandleUploadArticles(CQorvHttpRequest& request, CQorvHttpResponse& response,
                            std::u16string& message);
  bool HandleDownloadArticles(CQorvHttpRequest& request, CQorvHttpResponse& response,
                              std::u16string& message);

  // The handler of a page name (ASCII case ignored; "" is the ask page);
  // null for a name that is not a page or whose page is not built.
  static PageHandler FindPageHandler(const std::u16string& pageName);

private:
  // Logs the session in with the answered user record (logged-in flag,
  // user, last talk ids, new id); the caller's connection then acts for
  // the visitor and is disconnected when it goes back to the pool.
  void LogSessionIn(CRobotPageSession& session, CQorvHttpResponse& response,
                    CRobotSocketClient& client, const CUserItem& user);
  // The end of the login and registration forms: finished when its button
  // went through (not failed) or, without the button, on Cancel; the
  // response then goes to finishUrl.
  bool SignInFormDone(CQorvHttpRequest& request, CQorvHttpResponse& response,
                      const char16_t* button, bool failed, const std::u16string& finishUrl);
  // The slots the login and registration forms share when shown again: the
  // common slots, the labels, "<%username%>" (HTML-escaped),
  // "<%redirect_url%>" (URL-encoded) and "<%msg%>" (the failure,
  // HTML-escaped).
  void AddSignInFormSlots(CQorvHttpRequest& request, const CRobotWebSessionData& session,
                          std::span<const PageLabel> labels, const std::u16string& userName,
                          const std::u16string& redirectUrl, const std::u16string& failure,
                          CQorvStringMap& slots);
  // Has the database server check user (name and password digest) from
  // the request's remote address and with the browser's mark (browserMark
  // when given, else the cookie "__QORV_BROWSER"; "visitor_login": the
  // connection stays the pool's) and, when it answers yes, logs the
  // session in and gives the browser the mark the server answers (its own
  // when it is already the account's, else a new one), kept a year; false
  // with the server's answer in failure. The account of the pool's own
  // connections fails as a wrong password, unsent.
  bool LogVisitorIn(CRobotPageSession& session, CQorvHttpRequest& request,
                    CQorvHttpResponse& response, CRobotSocketClient& client, CUserItem& user,
                    std::u16string& failure, const std::u16string* browserMark = nullptr);
  // The gate table's row of the page the request names in the dynamic page
  // folder; null for anything else (a static file).
  const CRobotPageGate* FindRequestGate(const CQorvHttpRequest& request);
  // Gate and form checks of OnRequest; true when the handler may run (else
  // the response holds the redirect or the box).
  bool CheckRequest(const std::u16string& pageName, CQorvHttpRequest& request,
                    CQorvHttpResponse& response);
  // The logged-in visitor's user record read again (always before a gate
  // that needs a user; before any other page when the record changed
  // through this server since it was read, or is older than the refresh
  // interval), into the copy and the stored session; a user that no longer
  // exists is logged out. False with the message only when the record
  // could not be read for a gate that needs it.
  bool RefreshVisitor(const CRobotPageGate& gate, const std::u16string& id,
                      CRobotWebSessionData& session, std::u16string& message);

  std::atomic<int32_t> m_sessionsPerAccount{kDefaultSessionsPerAccount};
  std::atomic<uint64_t> m_userRefreshMs{kDefaultUserRefreshSeconds * 1000u};
  CRobotRegistrationThrottle m_registrations;
  CRobotUserChanges m_userChanges;
  std::atomic<int32_t> m_optionsLoaded{0};
  std::atomic<int32_t> m_optionsLoading{0};
  std::atomic<uint64_t> m_optionsGeneration{0};
};

// Text helpers of the pages.
std::u16string RequestParam(CQorvHttpRequest& request, const char16_t* name);
// AddUrlParam: url + ("?" or "&") + name + "=" + the URL-encoded value.
std::u16string AddUrlParamEncoded(const std::u16string& url, const std::u16string& name,
                                  const std::u16string& value);
