// The pages of one user record: the public information of a user
// ("UserInfo.html"), the visitor's own profile ("Profile.html") and password
// ("ChangePassword.html").
//
// The user information page shows any visitor a user's public data
// (CUserItem::PublicView): user name, nickname, address, instant
// messenger, telephone, mobile, e-mail and introduction, which users fill
// in on their profile page for it. The profile
// and the password pages always work on the session's own user
// (its user name), never on a name from the request, so nobody edits
// another user's record here. Every stored text is HTML-escaped in the
// page (the user information page is public). The password page takes the
// digests the page's script sends; a value that is not a digest, or the
// digest of the empty text as the new password, is refused. A password
// changed here ends every other session of the account at once.
#include <string>

#include "foundation/html_escape.h"
#include "foundation/library_hooks.h"
#include "foundation/locale.h"
#include "serverlist/client_pool.h"
#include "webserver/pages/page_gates.h"
#include "webserver/pages/page_pieces.h"
#include "webserver/pages/page_urls.h"
#include "webserver/pages/robot_web_server_handler.h"

namespace {

void AddUserSlots(const CUserItem& user, CQorvStringMap& slots) {
  slots.Set(u"<%username%>", QorvHtmlEscape(user.GetUsername()));
  slots.Set(u"<%nickname%>", QorvHtmlEscape(user.GetNickname()));
  slots.Set(u"<%addr%>", QorvHtmlEscape(user.GetAddr()));
  slots.Set(u"<%im%>", QorvHtmlEscape(user.GetIM()));
  slots.Set(u"<%tel%>", QorvHtmlEscape(user.GetTel()));
  slots.Set(u"<%mobile%>", QorvHtmlEscape(user.GetMobile()));
  slots.Set(u"<%email%>", QorvHtmlEscape(user.GetEmail()));
  slots.Set(u"<%remark%>", QorvHtmlEscape(user.GetRemark()));
}

void AddLabels(const char16_t* page, CQorvStringMap& slots,
               std::initializer_list<std::pair<const char16_t*, const char16_t*>> labels) {
  for (const auto& [slot, text] : labels) {
    slots.Set(std::u16string(u"<%Web.") + page + u"." + slot + u"%>",
              QorvHtmlEscape(QorvTranslate(text)));
  }
}

}  // namespace

bool CRobotWebServerHandler::HandleUserInfo(CQorvHttpRequest& request,
                                            CQorvHttpResponse& response,
                                            std::u16string& message) {
  const std::u16string robot = RequestParam(request, u"robot");
  const std::u16string userName = RequestParam(request, u"username");
  const std::u16string redirectUrl =
      LocalRedirectTarget(RequestParam(request, u"redirect_url"), u"Index.html");
  CRobotPageSession session(*this, request);
  CRobotPageClient client;
  if (!client.Open(session, message)) {
    return false;
  }
  CUserItem user;
  bool notExist = false;
  const bool ok = client->ReadUserByUsername(userName, user, notExist, message);
  client.Release();
  if (!ok) {
    return false;
  }
  // The web server reads every record whole; the page shows its public
  // view, the same to every visitor (the owner and those who manage users
  // see the rest on the profile and users pages).
  user = user.PublicView();
  if (!SendFile(true, true, message, response, u"UserInfo.html")) {
    return false;
  }
  CQorvStringMap slots;
  AddCommonSlots(request, session.Data(), slots);
  AddLabels(u"UserInfo", slots,
            {{u"Column.Username", u"Web.UserInfo.Column->User Name"},
             {u"Column.Nickname", u"Web.UserInfo.Column->Nick Name"},
             {u"Column.Addr", u"Web.UserInfo.Column->Addr"},
             {u"Column.IM", u"Web.UserInfo.Column->IM"},
             {u"Column.Tel", u"Web.UserInfo.Column->Tel"},
             {u"Column.Mobile", u"Web.UserInfo.Column->Mobile"},
             {u"Column.Email", u"Web.UserInfo.Column->Email"},
             {u"Column.Intro", u"Web.UserInfo.Column->Intro"},
             {u"Button.Back", u"Web.UserInfo.Button->Back"}});
  AddUserSlots(user, slots);
  slots.Set(u"<%robot%>", QorvHtmlEscape(robot));
  slots.Set(u"<%redirect_url%>", QorvHtmlEscape(redirectUrl));
  response.ApplyTemplate(slots);
  return true;
}

bool CRobotWebServerHandler::HandleProfile(CQorvHttpRequest& request, CQorvHttpResponse& response,
                                           std::u16string& message) {
  const std::u16string redirectUrl = ReturnUrl(request);
  CRobotPageSession session(*this, request);
  if (const std::optional<bool> done =
          OpenAccountForm(request, response, message, session, u"Profile.html")) {
    return *done;
  }
  CRobotPageClient client;
  if (!client.Lease(message)) {
    return false;
  }
  std::u16string userName;
  session->GetUsername(userName);
  CUserItem user;
  std::u16string failure;
  bool notExist = false;
  bool ok = client->ReadUserByUsername(userName, user, notExist, failure);
  if (ok && request.HasParam(u"btnSave")) {
    user.SetNickname(RequestParam(request, u"txtNickname"));
    user.SetAddr(RequestParam(request, u"txtAddr"));
    user.SetIM(RequestParam(request, u"txtIM"));
    user.SetTel(RequestParam(request, u"txtTel"));
    user.SetMobile(RequestParam(request, u"txtMobile"));
    user.SetEmail(RequestParam(request, u"txtEmail"));
    user.SetRemark(RequestParam(request, u"txtRemark"));
    if (client->UpdateUser(user, failure)) {
      return FinishFormChange(client, response, redirectUrl);
    }
    ok = false;
  }
  client.Release();
  CQorvStringMap slots;
  AddCommonSlots(request, session.Data(), slots);
  AddLabels(u"Profile", slots,
            {{u"Column.Username", u"Web.Profile.Column->User Name"},
             {u"Column.Nickname", u"Web.Profile.Column->Nick Name"},
             {u"Column.Addr", u"Web.Profile.Column->Addr"},
             {u"Column.IM", u"Web.Profile.Column->IM"},
             {u"Column.Tel", u"Web.Profile.Column->Tel"},
             {u"Column.Mobile", u"Web.Profile.Column->Mobile"},
             {u"Column.Email", u"Web.Profile.Column->Email"},
             {u"Column.Intro", u"Web.Profile.Column->Intro"},
             {u"Button.Save", u"Web.Profile.Button->Save"},
             {u"Button.Cancel", u"Web.Profile.Button->Cancel"}});
  AddUserSlots(user, slots);
  AddFormResultSlots(request, redirectUrl, ok, failure, slots);
  response.ApplyTemplate(slots);
  return true;
}

bool CRobotWebServerHandler::HandleChangePassword(CQorvHttpRequest& request,
                                                  CQorvHttpResponse& response,
                                                  std::u16string& message) {
  const std::u16string redirectUrl = ReturnUrl(request);
  CRobotPageSession session(*this, request);
  if (const std::optional<bool> done = OpenAccountForm(request, response, message, session,
                                                       u"ChangePassword.html")) {
    return *done;
  }
  std::u16string userName;
  session->GetUsername(userName);
  bool ok = true;
  std::u16string failure;
  if (request.HasParam(u"btnSave")) {
    const std::u16string oldPassword = RequestParam(request, u"txtOldPassword");
    const std::u16string password1 = RequestParam(request, u"txtPassword1");
    const std::u16string password2 = RequestParam(request, u"txtPassword2");
    if (password1 != password2) {
      ok = false;
      failure = QorvTranslate(u"The passwords you entered twice must be the same.");
    } else if (!IsPasswordDigestText(oldPassword) || !IsPasswordDigestText(password1)) {
      ok = false;
      failure = PasswordNotDigestMessage();
    } else if (password1 == EmptyPasswordDigest()) {
      ok = false;
      failure = QorvTranslate(u"Password can't be empty.");
    } else {
      CRobotPageClient client;
      if (!client.Lease(message)) {
        return false;
      }
      // Judged by the database server as this visitor's login from this
      // browser and address would be.
      std::u16string address;
      request.GetRemoteAddress(address);
      const bool changed = client->ChangeUserPassword(userName, oldPassword, password1, address,
                                                      BrowserMark(request), failure);
      // Whoever had the old password, or one of the account's sessions, is
      // out at once; this session stays. Also when the answer was lost and
      // the password may have changed.
      if (changed || client->LastRequestMayHaveRun()) {
        EndAccountSessions(request, session->GetUserId());
      }
      if (changed) {
        return FinishFormChange(client, response, redirectUrl);
      }
      ok = false;
    }
  }
  CQorvStringMap slots;
  AddCommonSlots(request, session.Data(), slots);
  AddLabels(u"ChangePassword", slots,
            {{u"Column.UserName", u"Web.ChangePassword.Column->User Name"},
             {u"Column.OldPassword", u"Web.ChangePassword.Column->Old Password"},
             {u"Column.NewPassword", u"Web.ChangePassword.Column->New Password"},
             {u"Column.RepeatPassword", u"Web.ChangePassword.Column->Repeat Password"},
             {u"Button.Save", u"Web.ChangePassword.Button->Save"},
             {u"Button.Cancel", u"Web.ChangePassword.Button->Cancel"}});
  slots.Set(u"<%username%>", QorvHtmlEscape(userName));
  AddFormResultSlots(request, redirectUrl, ok, failure, slots);
  response.ApplyTemplate(slots);
  return true;
}
