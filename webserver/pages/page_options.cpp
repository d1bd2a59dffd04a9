// The site options page ("Options.html"). Only holders of "$SET" reach it
// (the gate table): the database connection acts for the web entry's
// account, so the database server's own check cannot stop anyone here, and
// the jump-home HTML saved here goes into every page's navigation bar.
#include "foundation/html_escape.h"
#include "foundation/library_hooks.h"
#include "foundation/locale.h"
#include "serverlist/client_pool.h"
#include "webserver/pages/page_pieces.h"
#include "webserver/pages/robot_web_server_handler.h"

// Serves the site options form through one leased database client. The options are read first.
// When the form was posted with "btnSave", every field is overwritten from the request and written
// back. A successful save releases the client, calls InvalidateOptions and redirects to the return
// URL without drawing the page. Otherwise the template is filled with the options as they stand
// and any failure text; this covers a failed read, no post, or a failed write. When
// OpenAccountForm returns a value, the request is already answered and that value is returned.
bool CRobotWebServerHandler::HandleOptions(CQorvHttpRequest& request, CQorvHttpResponse& response,
                                           std::u16string& message) {
  const std::u16string redirectUrl = ReturnUrl(request);
  CRobotPageSession session(*this, request);
  // An empty optional means the form is built here; a value ends the handler at once.
  if (const std::optional<bool> done =
          OpenAccountForm(request, response, message, session, u"Options.html")) {
    return *done;
  }
  CRobotPageClient client;
  // On failure, Lease leaves its reason in message and the handler returns false without drawing
  // the page.
  if (!client.Lease(message)) {
    return false;
  }
  COptionItem options;
  std::u16string failure;
  // A failed read skips the save and leaves ok false, so the page shows the failure text with
  // whatever the options hold after the read.
  bool ok = client->GetOption(options, failure);
  if (ok && request.HasParam(u"btnSave")) {
    options.SetName(RequestParam(request, u"txtName"));
    options.SetAddr(RequestParam(request, u"txtAddr"));
    options.SetTel(RequestParam(request, u"txtTel"));
    options.SetMobile(RequestParam(request, u"txtMobile"));
    options.SetUrl(RequestParam(request, u"txtHomepage"));
    options.SetEmail(RequestParam(request, u"txtEmail"));
    // The flag always takes IsChecked's answer; no branch keeps the stored value.
    options.SetMustLoginBeforeAskQuestion(request.IsChecked(u"chkMustLoginBeforeAskQuestion"));
    options.SetDefaultRobot(RequestParam(request, u"txtDefaultRobot"));
    options.SetJumpHomeHtml(RequestParam(request, u"txtJumpHomeHtml"));
    // Release comes before InvalidateOptions and the redirect, so the client is given back before
    // the handler turns to its own state.
    if (client->SetOption(options, failure)) {
      client.Release();
      InvalidateOptions();
      Redirect(response, redirectUrl);
      return true;
    }
    // After a failed write the options still hold the posted values, so the form is drawn again
    // with what was typed and the failure text.
    ok = false;
  }
  client.Release();

  std::u16string title;
  // The title derived from the options fills "<%company_name%>" below.
  COptionItem::GetTitle(options, title);
  CQorvStringMap slots;
  AddCommonSlots(request, session.Data(), slots);
  static const PageLabel labels[] = {
      {u"<%Web.Options.Column.FixName%>", u"Web.Options.Column->Fix Name"},
      {u"<%Web.Options.Column.Name%>", u"Web.Options.Column->Name"},
      {u"<%Web.Options.Column.Addr%>", u"Web.Options.Column->Addr."},
      {u"<%Web.Options.Column.Tel%>", u"Web.Options.Column->Tel"},
      {u"<%Web.Options.Column.Mobile%>", u"Web.Options.Column->Mobile"},
      {u"<%Web.Options.Column.Homepage%>", u"Web.Options.Column->Homepage"},
      {u"<%Web.Options.Column.Email%>", u"Web.Options.Column->Email"},
      {u"<%Web.Options.Column.MustLoginBeforeAskQuestion%>",
       u"Web.Options.Column->Must login before ask question"},
      {u"<%Web.Options.Column.DefaultRobot%>", u"Web.Options.Column->Default Robot"},
      {u"<%Web.Options.Column.JumpHomeHtml%>", u"Web.Options.Column->Jump Home Html"},
      {u"<%Web.Options.Button.Save%>", u"Web.Options.Button->Save"},
      {u"<%Web.Options.Button.Cancel%>", u"Web.Options.Button->Cancel"},
  };
  // The labels go in as the translation table holds them, not escaped, unlike the values set
  // below.
  AddUnescapedLabelSlots(labels, slots);
  // With ok false, "<%msg%>" shows the failure from either the read or the write.
  AddFormResultSlots(request, redirectUrl, ok, failure, slots);
  // Every stored text is escaped for its form field, so a quote or an
  // entity survives the round trip through the form unchanged.
  slots.Set(u"<%name%>", QorvHtmlEscape(options.GetName()));
  slots.Set(u"<%company_name%>", QorvHtmlEscape(title));
  slots.Set(u"<%addr%>", QorvHtmlEscape(options.GetAddr()));
  slots.Set(u"<%tel%>", QorvHtmlEscape(options.GetTel()));
  slots.Set(u"<%mobile%>", QorvHtmlEscape(options.GetMobile()));
  slots.Set(u"<%homepage%>", QorvHtmlEscape(options.GetUrl()));
  slots.Set(u"<%email%>", QorvHtmlEscape(options.GetEmail()));
  slots.Set(u"<%default_robot%>", QorvHtmlEscape(options.GetDefaultRobot()));
  slots.Set(u"<%jump_home_html%>", QorvHtmlEscape(options.GetJumpHomeHtml()));
  // The slot holds the whole attribute text, or nothing when the flag is off.
  slots.Set(u"<%must_login_before_ask_question_checked%>",
            options.GetMustLoginBeforeAskQuestion() ? u"checked=\"checked\"" : u"");
  response.ApplyTemplate(slots);
  return true;
}
