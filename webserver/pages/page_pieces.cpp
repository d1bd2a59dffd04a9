/*
 * Builds small pieces of page output: translated label slots, a URL with the robot parameter, the
 * result slots of form pages, the empty-password digest and its message, the browser mark cookie,
 * and the renaming of event attributes in server-made HTML. DisarmEventAttributes scans the text
 * once. It copies plain text and comments unchanged and passes each start tag to CopyStartTag,
 * which copies the tag with renamed attributes and moves the shared position just past it.
 * BrowserMark reads the mark cookie; KeepBrowserMark writes it back, making a new random one when
 * given none.
 */
#include "webserver/pages/page_pieces.h"

#include <algorithm>

#include "foundation/containers.h"
#include "foundation/dll_knl.h"
#include "foundation/html_escape.h"
#include "foundation/library_hooks.h"
#include "foundation/locale.h"
#include "serverlist/client_mark.h"
#include "webserver/pages/robot_web_server_handler.h"

void AddLabelSlots(std::span<const PageLabel> labels, CQorvStringMap& slots) {
  for (const PageLabel& label : labels) {
    slots.Set(label.slot, QorvHtmlEscape(QorvTranslate(label.key)));
  }
}

void AddUnescapedLabelSlots(std::span<const PageLabel> labels, CQorvStringMap& slots) {
  for (const PageLabel& label : labels) {
    slots.Set(label.slot, QorvTranslate(label.key));
  }
}

std::u16string WithRobot(const std::u16string& url, const std::u16string& robot) {
  // For example url "Index.html" and robot "robby" give what AddUrlParamEncoded makes of them; an
  // empty robot adds no parameter.
  return robot.empty() ? url : AddUrlParamEncoded(url, u"robot", robot);
}

void AddFormResultSlots(CQorvHttpRequest& request, const std::u16string& redirectUrl, bool ok,
                        const std::u16string& failure, CQorvStringMap& slots) {
  slots.Set(u"<%redirect_url%>", UrlEncodeParam(redirectUrl));
  slots.Set(u"<%msg%>", ok ? std::u16string() : QorvHtmlEscape(failure));
  slots.Set(u"<%robot%>", QorvHtmlEscape(RequestParam(request, u"robot")));
}

std::u16string EmptyPasswordDigest() {
  // The digest comes back as UTF-8 and is widened; without the kernel library the result is empty.
  return g_QorvDllKnl != nullptr ? FromUtf8(g_QorvDllKnl->PasswordDigest(u"")) : std::u16string();
}

std::u16string PasswordNotDigestMessage() {
  return QorvTranslate(
      u"The password was not sent in its digest form, please enable the page script.");
}

namespace {

bool IsAsciiLetter(char16_t c) { return (c >= u'a' && c <= u'z') || (c >= u'A' && c <= u'Z'); }
bool IsHtmlSpace(char16_t c) {
  return c == u' ' || c == u'\t' || c == u'\n' || c == u'\r' || c == u'\f';
}

// Copies one start tag from html[at] ('<' and a letter) into out with its
// event attributes renamed; at ends after the tag (or at the end).
void CopyStartTag(const std::u16string& html, size_t& at, std::u16string& out) {
  const size_t n = html.size();
  // Copies "<" and then the tag name, which ends at a blank, "/" or ">".
  out += html[at++];
  while (at < n && !IsHtmlSpace(html[at]) && html[at] != u'/' && html[at] != u'>') {
    out += html[at++];
  }
  while (at < n) {
    const char16_t c = html[at];
    if (c == u'>') {
      out += html[at++];
      return;
    }
    // Blanks and "/" between attributes, as in "<br />", are copied one at a time.
    if (IsHtmlSpace(c) || c == u'/') {
      out += html[at++];
      continue;
    }
    const size_t nameStart = at;
    while (at < n && !IsHtmlSpace(html[at]) && html[at] != u'=' && html[at] != u'>' &&
           html[at] != u'/') {
      ++at;
    }
    if (at == nameStart) {  // a lone "=": copied as it is
      out += html[at++];
      continue;
    }
    const std::u16string name = html.substr(nameStart, at - nameStart);
    // Example: "onclick" and "ONCLICK" pass, while "on" is too short and "on-x" fails because "-"
    // is not a letter.
    const bool event = name.size() > 2 && (name[0] == u'o' || name[0] == u'O') &&
                       (name[1] == u'n' || name[1] == u'N') && IsAsciiLetter(name[2]);
    out += event ? u"data-qorv-" + name : name;
    while (at < n && IsHtmlSpace(html[at])) {
      out += html[at++];
    }
    // An attribute without "=" has no value, so the loop goes on to the next one.
    if (at >= n || html[at] != u'=') {
      continue;
    }
    out += html[at++];
    while (at < n && IsHtmlSpace(html[at])) {
      out += html[at++];
    }
    // A quoted value is copied through its matching quote, so a ">" inside it does not end the
    // tag. With no closing quote the rest of the text is copied, as the test with a cut-off tag
    // shows.
    if (at < n && (html[at] == u'"' || html[at] == u'\'')) {
      const size_t close = html.find(html[at], at + 1);
      const size_t end = close == std::u16string::npos ? n : close + 1;
      out.append(html, at, end - at);
      at = end;
    } else {
      // An unquoted value ends at a blank or ">".
      while (at < n && !IsHtmlSpace(html[at]) && html[at] != u'>') {
        out += html[at++];
      }
    }
  }
}

}  // namespace

std::u16string DisarmEventAttributes(const std::u16string& html) {
  std::u16string out;
  out.reserve(html.size() + 32);
  const size_t n = html.size();
  size_t at = 0;
  while (at < n) {
    if (html[at] != u'<') {
      const size_t next = html.find(u'<', at);
      const size_t end = next == std::u16string::npos ? n : next;
      out.append(html, at, end - at);
      at = end;
    } else if (html.compare(at, 4, u"<!--") == 0) {
      const size_t close = html.find(u"-->", at + 4);
      const size_t end = close == std::u16string::npos ? n : close + 3;
      out.append(html, at, end - at);
      at = end;
    } else if (at + 1 < n && IsAsciiLetter(html[at + 1])) {
      CopyStartTag(html, at, out);
    } else {
      out += html[at++];
    }
  }
  return out;
}

namespace {

constexpr char16_t kBrowserMarkCookie[] = u"__QORV_BROWSER";

}  // namespace

std::u16string BrowserMark(const CQorvHttpRequest& request) {
  std::u16string mark;
  request.GetCookies().Get(kBrowserMarkCookie, mark);
  // A cookie that CRobotClientMark::WellFormed rejects counts as no mark.
  return CRobotClientMark::WellFormed(mark) ? mark : std::u16string();
}

void KeepBrowserMark(CQorvHttpResponse& response, std::u16string mark) {
  if (mark.empty()) {
    std::string made;
    // If no random value can be made, no cookie is set.
    if (!QorvRandomHex(made)) {
      return;
    }
    mark = FromUtf8(made);
  }
  const std::u16string path = response.m_cookiePath.empty() ? u"/" : response.m_cookiePath;
  // Max-Age 31536000 is 365 × 86400 seconds; the path is the response's cookie path, or "/" when
  // none is set.
  response.m_extraHeaders.Set(u"Set-Cookie", std::u16string(kBrowserMarkCookie) + u"=" + mark +
                                                 u"; Path=" + path +
                                                 u"; Max-Age=31536000; HttpOnly; SameSite=Lax");
}
