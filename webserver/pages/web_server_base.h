// CWebServerBase: the generic layer of the web front end on top of the HTTP
// server: the default page, redirects, the not-found page and the message,
// error and prompt boxes (the template "MsgConfirm.html", cached after its
// first load).
//
// Every redirect passes through Redirect, which accepts only a local target
// (IsLocalRedirectTarget) and otherwise sends the visitor to the default
// page: no page can be made to send a visitor to another site, or to write
// a line break into the Location header. Every text a box shows is
// HTML-escaped, so a message that quotes a request value or a stored text
// stays text.
#pragma once

#include <mutex>
#include <string>

#include "foundation/stream.h"
#include "foundation/strings.h"
#include "webserver/http/web_server.h"

// The Content-Security-Policy of every page and box: scripts only from the
// site's own files (no inline script, no event attributes, nothing from
// another site), no plug-ins, no other base address, forms posted to the
// site only, the page never shown inside another site's frame. Articles are
// HTML written to show other sites' content: their images, audio and
// video, frames (a map, a video player), fonts and style sheets may come
// from any http or https address, and inline styles stay allowed so that
// the pages and the articles look as they were written. Anything else (the
// script's own requests, workers) stays with the site.
inline constexpr char16_t kPagePolicy[] =
    u"default-src 'self'; script-src 'self'; object-src 'none'; base-uri 'none'; "
    u"form-action 'self'; frame-ancestors 'none'; img-src 'self' data: http: https:; "
    u"media-src 'self' data: http: https:; frame-src 'self' http: https:; "
    u"font-src 'self' data: http: https:; style-src 'self' 'unsafe-inline' http: https:";

class CWebServerBase : public CQorvWebServer {
public:
  static constexpr int32_t kMaxRequestSize = 20971520;

  // Puts the page policy (kPagePolicy) on a response.
  static void SetPagePolicy(CQorvHttpResponse& response);

  CWebServerBase();
  ~CWebServerBase() override;

  void GetDefaultPage(std::u16string& out) { out = m_defaultPage.GetText(); }
  void SetDefaultPage(const std::u16string& page) { m_defaultPage.SetText(page); }
  // The dynamic page folder joined with the default page ("/Index.html").
  std::u16string GetDefaultPageUrl();

  // A redirect to url when it is a local target, else to the default page.
  void Redirect(CQorvHttpResponse& response, const std::u16string& url);

  // The error box with the message and the request's URL behind OK; 404.
  bool OnPageNotFound(CQorvHttpRequest& request, CQorvHttpResponse& response,
                      std::u16string& message) override;

  // The box page: title, message, up to three buttons (a button with an
  // empty caption is hidden), the first focused button, the style of the
  // title row. On a missing template the plain message page, status 404.
  void ShowMessageBox(CQorvHttpRequest& request, CQorvHttpResponse& response,
                      const std::u16string& title, const std::u16string& message,
                      const std::u16string& captionA, const std::u16string& urlA, bool focusA,
                      const std::u16string& captionB, const std::u16string& urlB, bool focusB,
                      const std::u16string& captionC, const std::u16string& urlC, bool focusC,
                      const std::u16string& titleStyle);
  // "Error" with the message (or "Unknown error.") and OK to the URL.
  void ShowErrorBox(CQorvHttpRequest& request, CQorvHttpResponse& response,
                    const std::u16string& message, const std::u16string& okUrl);
  // "Prompt" with OK and Cancel.
  void ShowPromptBox(CQorvHttpRequest& request, CQorvHttpResponse& response,
                     const std::u16string& message, const std::u16string& okUrl,
                     const std::u16string& cancelUrl);

private:
  // A button's URL as the box shows it: local targets only.
  std::u16string BoxUrl(const std::u16string& url);

  CQorvSyncWideString m_defaultPage;
  std::mutex m_msgConfirmLock;      // guards the cached template
  CQorvStream* m_msgConfirm = nullptr;  // UTF-16 text of "MsgConfirm.html", null until loaded
};
