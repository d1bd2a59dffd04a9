/*
 * Builds the generic pages of the web front end. Redirects and box button targets pass through
 * IsLocalRedirectTarget, falling back to the default page URL. Every box page is the
 * MsgConfirm.html template, filled with HTML-escaped slot values and sent with the page policy
 * header. The template is read once through SendFile and copied into m_msgConfirm under
 * m_msgConfirmLock. Later boxes set their body from that stream, and the destructor frees it under
 * the same lock. ShowErrorBox, ShowPromptBox and OnPageNotFound are presets over ShowMessageBox.
 */
#include "webserver/pages/web_server_base.h"

#include "foundation/html_escape.h"
#include "foundation/locale.h"
#include "foundation/log.h"
#include "foundation/strings.h"
#include "webserver/pages/page_urls.h"

// The request size cap is set once at construction; 20971520 is 20 × 1024 × 1024.
CWebServerBase::CWebServerBase() { SetMaxRequestSize(kMaxRequestSize); }

CWebServerBase::~CWebServerBase() {
  // Taken under the same lock ShowMessageBox uses to create and read the cached template.
  std::lock_guard<std::mutex> lock(m_msgConfirmLock);
  delete m_msgConfirm;
  m_msgConfirm = nullptr;
}

std::u16string CWebServerBase::GetDefaultPageUrl() {
  std::u16string folder;
  GetDynamicPageFolder(folder);
  std::u16string page;
  GetDefaultPage(page);
  // Both parts are read on each call, so a SetDefaultPage takes effect at the next redirect or
  // box.
  return folder + page;
}

void CWebServerBase::Redirect(CQorvHttpResponse& response, const std::u16string& url) {
  // A non-local target never reaches the response; the default page URL is sent instead.
  response.Redirect(IsLocalRedirectTarget(url) ? url : GetDefaultPageUrl());
}

bool CWebServerBase::OnPageNotFound(CQorvHttpRequest& request, CQorvHttpResponse& response,
                                    std::u16string& message) {
  std::u16string url;
  request.GetUrl(url);
  // The requested URL becomes the OK target. BoxUrl inside ShowMessageBox still swaps it for the
  // default page when it is not local.
  ShowErrorBox(request, response, message, url);
  // Set after the box, this replaces the 200 that ShowMessageBox sets on success.
  response.SetStatus(404);
  return true;
}

std::u16string CWebServerBase::BoxUrl(const std::u16string& url) {
  return IsLocalRedirectTarget(url) ? url : GetDefaultPageUrl();
}

void CWebServerBase::SetPagePolicy(CQorvHttpResponse& response) {
  response.m_extraHeaders.Set(u"Content-Security-Policy", kPagePolicy);
}

void CWebServerBase::ShowMessageBox(CQorvHttpRequest& request, CQorvHttpResponse& response,
                                    const std::u16string& title, const std::u16string& message,
                                    const std::u16string& captionA, const std::u16string& urlA,
                                    bool focusA, const std::u16string& captionB,
                                    const std::u16string& urlB, bool focusB,
                                    const std::u16string& captionC, const std::u16string& urlC,
                                    bool focusC, const std::u16string& titleStyle) {
  (void)request;
  // The policy goes on first so it is present whichever branch below fills the body, including the
  // plain message page on failure.
  SetPagePolicy(response);
  std::u16string folder;
  GetDynamicPageFolder(folder);
  {
    std::lock_guard<std::mutex> lock(m_msgConfirmLock);
    std::u16string error;
    // On a cache hit the body comes from the stored UTF-16 stream, so the UTF-8 flag and content
    // type are set explicitly here.
    if (m_msgConfirm != nullptr) {
      if (!response.SetBodyFromStream(false, *m_msgConfirm, error)) {
        ShowMessagePage(folder, response, error, 404);
        return;
      }
      response.m_sendAsUtf8 = true;
      response.m_contentType = u"text/html; charset=utf-8";
    } else {
      if (!SendFile(true, true, error, response, u"MsgConfirm.html")) {
        ShowMessagePage(folder, response, error, 404);
        return;
      }
      // On first use, the file just sent is already the response body, and a copy of it is kept
      // for later boxes. A failed copy only logs and leaves the cache null, so the next box reads
      // the file again while this one still renders.
      m_msgConfirm = new CQorvStream();
      if (!response.CopyBodyTo(*m_msgConfirm, error)) {
        delete m_msgConfirm;
        m_msgConfirm = nullptr;
        if (g_QorvLog != nullptr) {
          g_QorvLog->WriteLine(QorvTranslate(u"Cache message confirm template failed."));
        }
      }
    }
  }
  // Reached only with a template body in place from either branch.
  response.SetStatus(200);

  // Holds references to the arguments, which stay valid for the whole call.
  struct Button {
    const std::u16string& caption;
    const std::u16string& url;
    bool focus;
    const char16_t* suffix;
    const char16_t* id;
  };
  const Button buttons[] = {{captionA, urlA, focusA, u"a", u"btnMsgOkA"},
                            {captionB, urlB, focusB, u"b", u"btnMsgOkB"},
                            {captionC, urlC, focusC, u"c", u"btnMsgOkC"}};
  CQorvStringMap slots;
  slots.Set(u"<%title%>", QorvHtmlEscape(title));
  slots.Set(u"<%msg%>", QorvHtmlEscape(message));
  std::u16string focusId;
  for (const Button& button : buttons) {
    const std::u16string suffix(button.suffix);
    // An empty caption hides the button (input type hidden) and blanks its URL and caption slots.
    const bool shown = !button.caption.empty();
    slots.Set(u"<%type_" + suffix + u"%>", shown ? u"button" : u"hidden");
    slots.Set(u"<%redirect_url_" + suffix + u"%>",
              shown ? QorvHtmlEscape(BoxUrl(button.url)) : std::u16string());
    slots.Set(u"<%button_caption_" + suffix + u"%>",
              shown ? QorvHtmlEscape(button.caption) : std::u16string());
    // Only the first button with focus set wins. With none set, the focus id slot stays empty.
    if (focusId.empty() && button.focus) {
      focusId = button.id;
    }
  }
  slots.Set(u"<%focus_button_id%>", focusId);
  // Escaped like every other inserted text. focusId needs no escaping, since it is always one of
  // the fixed ids above or empty.
  slots.Set(u"<%style_tr_title%>", QorvHtmlEscape(titleStyle));
  slots.Set(u"<%dynamic_page_folder%>", QorvHtmlEscape(folder));
  response.ApplyTemplate(slots);
}

void CWebServerBase::ShowErrorBox(CQorvHttpRequest& request, CQorvHttpResponse& response,
                                  const std::u16string& message, const std::u16string& okUrl) {
  // An empty message would give a blank box, so it becomes the translated unknown-error text.
  const std::u16string text =
      message.empty() ? QorvTranslate(u"Web.MsgBox->Unknown error.") : message;
  ShowMessageBox(request, response, QorvTranslate(u"MsgBox.Title->Error"), text,
                 QorvTranslate(u"MsgBox.Button->OK"), okUrl, true, u"", u"", false, u"", u"",
                 false, u"STYLE_TR_ERROR_TITLE");
}

void CWebServerBase::ShowPromptBox(CQorvHttpRequest& request, CQorvHttpResponse& response,
                                   const std::u16string& message, const std::u16string& okUrl,
                                   const std::u16string& cancelUrl) {
  // OK gets focus and Cancel does not; the third button stays hidden through its empty caption.
  ShowMessageBox(request, response, QorvTranslate(u"MsgBox.Title->Prompt"), message,
                 QorvTranslate(u"MsgBox.Button->OK"), okUrl, true,
                 QorvTranslate(u"MsgBox.Button->Cancel"), cancelUrl, false, u"", u"", false,
                 u"STYLE_TR_TITLE");
}
