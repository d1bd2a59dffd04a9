// Login, registration and logout ("Login.html", "Register.html",
// "Logout.html").
//
// The pages' script sends the password digest in place of every typed
// password; a value that is not a digest (a form posted without the
// script) is refused, so a typed password is never stored or compared as
// it is. Logging in or out gives the session a new id and form token.
#include "foundation/dll_knl.h"
#include "foundation/html_escape.h"
#include "foundation/library_hooks.h"
#include "foundation/locale.h"
#include "serverlist/client_pool.h"
#include "webserver/pages/page_urls.h"
#include "webserver/pages/robot_web_server_handler.h"

namespace {

// Where a finished login or registration goes: the redirect URL (the ask
// page when empty) with the robot added.
std::u16string FinishUrl(const std::u16string& redirectUrl, const std::u16string& robot) {
  return robot.empty() ? redirectUrl : AddUrlParamEncoded(redirectUrl, u"robot", robot);
}

// The password digest of the empty text: what the pages' script sends for
// an empty password.
std::u16string EmptyPasswordDigest() {
  return g_QorvDllKnl != nullptr ? FromUtf8(g_QorvDllKnl->PasswordDigest(u"")) : std::u16string();
}

}  // namespace

bool CRobotWebServerHandler::HandleLogin(CQorvHttpRequest& request, CQorvHttpResponse& response,
                                         std::u16string& message) {
  if (!SendFile(true, true, message, response, u"Login.html")) {
    return false;
  }
  const std::u16string userName = RequestParam(request, u"txtUsername");
  const std::u16string password = RequestParam(request, u"txtPassword");
  const std::u16string robot = RequestParam(request, u"robot");
  std::u16string redirectUrl = RequestParam(request, u"redirect_url");
  CRobotPageSession session(*this, request);
  if (!session.Load(message)) {
    return false;
  }
  bool failed = false;
  bool done = false;
  std::u16string failure;
  if (request.HasParam(u"btnLogin")) {
    if (userName.empty()) {
      failure = QorvTranslate(u"User name can't be empty.");
      failed = true;
    } else if (!IsPasswordDigestText(password)) {
      failure = QorvTranslate(
          u"The password was not sent in its digest form, please enable the page script.");
      failed = true;
    } else {
      CRobotClientLease client(*g_RobotClientManager, failure);
      if (!client) {
        failed = true;
      } else {
        CUserItem user;
        user.SetUsername(userName);
        user.SetPassword(password);
        std::u16string address;
        request.GetRemoteAddress(address);
        if (client->Login(address, user, failure)) {
          LogSessionIn(session, response, *client.Get(), user);
        } else {
          failed = true;
        }
      }
    }
    done = true;
  } else if (request.HasParam(u"btnCancel")) {
    done = true;
  }
  if (redirectUrl.empty() || !IsLocalRedirectTarget(redirectUrl)) {
    redirectUrl = PageUrl(u"Index.html");
  }
  if (done && !failed) {
    Redirect(response, FinishUrl(redirectUrl, robot));
    return true;
  }
  CQorvStringMap slots;
  AddCommonSlots(request, session.Data(), slots);
  slots.Set(u"<%Web.Login.Column.Username%>", QorvTranslate(u"Web.Login.Column->User Name"));
  slots.Set(u"<%Web.Login.Column.Password%>", QorvTranslate(u"Web.Login.Column->Password"));
  slots.Set(u"<%Web.Login.Button.Login%>", QorvTranslate(u"Web.Login.Button->Login"));
  slots.Set(u"<%Web.Login.Button.Register%>", QorvTranslate(u"Web.Login.Button->Register"));
  slots.Set(u"<%Web.Login.Button.Cancel%>", QorvTranslate(u"Web.Login.Button->Cancel"));
  slots.Set(u"<%username%>", QorvHtmlEscape(userName));
  slots.Set(u"<%robot%>", UrlEncodeParam(robot));
  slots.Set(u"<%redirect_url%>", UrlEncodeParam(redirectUrl));
  slots.Set(u"<%msg%>", QorvHtmlEscape(failure));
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
  std::u16string redirectUrl = RequestParam(request, u"redirect_url");
  CRobotPageSession session(*this, request);
  if (!session.Load(message)) {
    return false;
  }
  bool failed = false;
  bool done = false;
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
      failure = QorvTranslate(
          u"The password was not sent in its digest form, please enable the page script.");
      failed = true;
    } else {
      CRobotClientLease client(*g_RobotClientManager, failure);
      if (!client) {
        failed = true;
      } else {
        CUserItem user;
        user.SetUsername(userName);
        user.SetNickname(nickname);
        user.SetPassword(password1);
        if (!client->AddUser(user, failure)) {
          failed = true;
        } else {
          CUserItem login;
          login.SetUsername(userName);
          login.SetPassword(password1);
          std::u16string address;
          request.GetRemoteAddress(address);
          std::u16string ignored;
          if (client->Login(address, login, ignored)) {
            LogSessionIn(session, response, *client.Get(), login);
          }
        }
      }
    }
    done = true;
  } else if (request.HasParam(u"btnCancel")) {
    done = true;
  }
  if (redirectUrl.empty() || !IsLocalRedirectTarget(redirectUrl)) {
    redirectUrl = PageUrl(u"Index.html");
  }
  if (done && !failed) {
    Redirect(response, FinishUrl(redirectUrl, robot));
    return true;
  }
  CQorvStringMap slots;
  AddCommonSlots(request, session.Data(), slots);
  slots.Set(u"<%Web.Register.Column.Username%>",
            QorvTranslate(u"Web.Register.Column->User Name"));
  slots.Set(u"<%Web.Register.Column.Nickname%>",
            QorvTranslate(u"Web.Register.Column->Nick Name"));
  slots.Set(u"<%Web.Register.Column.Password%>", QorvTranslate(u"Web.Register.Column->Password"));
  slots.Set(u"<%Web.Register.Column.RepeatPassword%>",
            QorvTranslate(u"Web.Register.Column->Repeat Password"));
  slots.Set(u"<%Web.Register.Button.Register%>",
            QorvTranslate(u"Web.Register.Button->Register"));
  slots.Set(u"<%Web.Register.Button.Cancel%>", QorvTranslate(u"Web.Register.Button->Cancel"));
  slots.Set(u"<%username%>", QorvHtmlEscape(userName));
  slots.Set(u"<%nickname%>", QorvHtmlEscape(nickname));
  slots.Set(u"<%robot%>", QorvHtmlEscape(robot));
  slots.Set(u"<%redirect_url%>", UrlEncodeParam(redirectUrl));
  slots.Set(u"<%msg%>", QorvHtmlEscape(failure));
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
  const std::u16string robot = RequestParam(request, u"robot");
  std::u16string target = PageUrl(u"Index.html");
  if (!robot.empty()) {
    target += u"?robot=" + UrlEncodeParam(robot);
  }
  Redirect(response, target);
  return true;
}
