// Login, registration and logout ("Login.html", "Register.html",
// "Logout.html").
//
// The pages' script sends the password digest in place of every typed
// password; a value that is not a digest (a form posted without the
// script) is refused, so a typed password is never stored or compared as
// it is. Logging in or out gives the session a new id and form token; a
// login or a registration that logs in also gives the browser a long-lived
// random mark (LogVisitorIn), with which its owner comes back in past the
// waits that others' guesses at the account cause.
//
// One address registers a limited number of accounts an hour (each account
// brings a logged-in session; a registration takes its place in the count
// before the account is stored); a login replaces the account's oldest
// sessions beyond its limit (LogSessionIn).
#include "foundation/clocks.h"
#include "foundation/html_escape.h"
#include "foundation/library_hooks.h"
#include "foundation/locale.h"
#include "serverlist/client_pool.h"
#include "webserver/pages/page_pieces.h"
#include "webserver/pages/page_urls.h"
#include "webserver/pages/robot_web_server_handler.h"

bool CRobotWebServerHandler::SignInFormDone(CQorvHttpRequest& request,
                                            CQorvHttpResponse& response, const char16_t* button,
                                            bool failed, const std::u16string& finishUrl) {
  const bool finished = request.HasParam(button) ? !failed : request.HasParam(u"btnCancel");
  if (!finished) {
    return false;
  }
  Redirect(response, finishUrl);
  return true;
}

void CRobotWebServerHandler::AddSignInFormSlots(
    CQorvHttpRequest& request, const CRobotWebSessionData& session,
    std::span<const PageLabel> labels, const std::u16string& userName,
    const std::u16string& redirectUrl, const std::u16string& failure, CQorvStringMap& slots) {
  AddCommonSlots(request, session, slots);
  AddUnescapedLabelSlots(labels, slots);
  slots.Set(u"<%username%>", QorvHtmlEscape(userName));
  slots.Set(u"<%redirect_url%>", UrlEncodeParam(redirectUrl));
  slots.Set(u"<%msg%>", QorvHtmlEscape(failure));
}

bool CRobotWebServerHandler::HandleLogin(CQorvHttpRequest& request, CQorvHttpResponse& response,
                                         std::u16string& message) {
  if (!SendFile(true, true, message, response, u"Login.html")) {
    return false;
  }
  const std::u16string userName = RequestParam(request, u"txtUsername");
  const std::u16string password = RequestParam(request, u"txtPassword");
  const std::u16string robot = RequestParam(request, u"robot");
  const std::u16string redirectUrl =
      LocalRedirectTarget(RequestParam(request, u"redirect_url"), PageUrl(u"Index.html"));
  CRobotPageSession session(*this, request);
  if (!session.Load(message)) {
    return false;
  }
  bool failed = false;
  std::u16string failure;
  if (request.HasParam(u"btnLogin")) {
    if (userName.empty()) {
      failure = QorvTranslate(u"User name can't be empty.");
      failed = true;
    } else if (!IsPasswordDigestText(password)) {
      failure = PasswordNotDigestMessage();
      failed = true;
    } else {
      CRobotClientLease client(*g_RobotClientManager, failure);
      if (!client) {
        failed = true;
      } else {
        CUserItem user;
        user.SetUsername(userName);
        user.SetPassword(password);
        failed = !LogVisitorIn(session, request, response, *client.Get(), user, failure);
      }
    }
  }
  if (SignInFormDone(request, response, u"btnLogin", failed, WithRobot(redirectUrl, robot))) {
    return true;
  }
  static const PageLabel labels[] = {
      {u"<%Web.Login.Column.Username%>", u"Web.Login.Column->User Name"},
      {u"<%Web.Login.Column.Password%>", u"Web.Login.Column->Password"},
      {u"<%Web.Login.Button.Login%>", u"Web.Login.Button->Login"},
      {u"<%Web.Login.Button.Register%>", u"Web.Login.Button->Register"},
      {u"<%Web.Login.Button.Cancel%>", u"Web.Login.Button->Cancel"},
  };
  CQorvStringMap slots;
  AddSignInFormSlots(request, session.Data(), labels, userName, redirectUrl, failure, slots);
  slots.Set(u"<%robot%>", UrlEncodeParam(robot));
  response.ApplyTemplate(slots);
  return true;
}

bool CRobotWebServerHandler::HandleRegister(CQorvHttpRequest& request,
                                            CQorvHttpResponse& response,
                                            std::u16string& message) {
  if (!SendFile(true, true, message, response, u"Register.html")) {
    return false;
  }
  const std::u16string userName = RequestParam(request, u"txtUsername");
  const std::u16string nickname = RequestParam(request, u"txtNickname");
  const std::u16string password1 = RequestParam(request, u"txtPassword1");
  const std::u16string password2 = RequestParam(request, u"txtPassword2");
  const std::u16string robot = RequestParam(request, u"robot");
  const std::u16string redirectUrl =
      LocalRedirectTarget(RequestParam(request, u"redirect_url"), PageUrl(u"Index.html"));
  std::u16string address;
  request.GetRemoteAddress(address);
  CRobotPageSession session(*this, request);
  if (!session.Load(message)) {
    return false;
  }
  bool failed = false;
  std::u16string failure;
  if (request.HasParam(u"btnRegister")) {
    if (userName.empty()) {
      failure = QorvTranslate(u"User name can't be empty.");
      failed = true;
    } else if (password1.empty() || password1 == EmptyPasswordDigest()) {
      failure = QorvTranslate(u"Password can't be empty.");
      failed = true;
    } else if (password1 != password2) {
      failure = QorvTranslate(u"The passwords you entered twice must be the same.");
      failed = true;
    } else if (!IsPasswordDigestText(password1)) {
      failure = PasswordNotDigestMessage();
      failed = true;
    } else if (const uint64_t reservedMs = GetMilliseconds();
               !m_registrations.Reserve(address, reservedMs)) {
      failure = QorvTranslate(u"Too many accounts were registered from your address, please try again later.");
      failed = true;
    } else {
      // The registration holds its place in the address's count from here;
      // it gives the place back when no account is made.
      CRobotClientLease client(*g_RobotClientManager, failure);
      CUserItem user;
      user.SetUsername(userName);
      user.SetNickname(nickname);
      user.SetPassword(password1);
      // The database server makes this browser (its address and a new
      // mark) the new account's first place, so that its owner logs in
      // from here as a returning owner however many others guess.
      std::u16string mark;
      if (!client || !client->AddUser(user, address, mark, failure)) {
        m_registrations.GiveBack(address, reservedMs);
        failed = true;
      } else {
        if (!mark.empty()) {
          KeepBrowserMark(response, mark);
        }
        // The new account is logged in at once; when that fails, the
        // visitor logs in on the login page.
        CUserItem login;
        login.SetUsername(userName);
        login.SetPassword(password1);
        std::u16string ignored;
        LogVisitorIn(session, request, response, *client.Get(), login, ignored,
                     mark.empty() ? nullptr : &mark);
      }
    }
  }
  if (SignInFormDone(request, response, u"btnRegister", failed, WithRobot(redirectUrl, robot))) {
    return true;
  }
  static const PageLabel labels[] = {
      {u"<%Web.Register.Column.Username%>", u"Web.Register.Column->User Name"},
      {u"<%Web.Register.Column.Nickname%>", u"Web.Register.Column->Nick Name"},
      {u"<%Web.Register.Column.Password%>", u"Web.Register.Column->Password"},
      {u"<%Web.Register.Column.RepeatPassword%>", u"Web.Register.Column->Repeat Password"},
      {u"<%Web.Register.Button.Register%>", u"Web.Register.Button->Register"},
      {u"<%Web.Register.Button.Cancel%>", u"Web.Register.Button->Cancel"},
  };
  CQorvStringMap slots;
  AddSignInFormSlots(request, session.Data(), labels, userName, redirectUrl, failure, slots);
  slots.Set(u"<%nickname%>", QorvHtmlEscape(nickname));
  slots.Set(u"<%robot%>", QorvHtmlEscape(robot));
  response.ApplyTemplate(slots);
  return true;
}

bool CRobotWebServerHandler::HandleLogout(CQorvHttpRequest& request, CQorvHttpResponse& response,
                                          std::u16string& message) {
  (void)message;
  CRobotPageSession session(*this, request);
  std::u16string ignored;
  // Only a posted logout with the form's token logs out (OnRequest checked
  // the token); a plain link to this page just goes home.
  if (request.HasParam(u"btnLogout") && session.Load(ignored)) {
    session->Logout();
    session.MarkChanged();
    session.RenewId(response);
    session.WriteBack();
  }
  Redirect(response, WithRobot(PageUrl(u"Index.html"), RequestParam(request, u"robot")));
  return true;
}
