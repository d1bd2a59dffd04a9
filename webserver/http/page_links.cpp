// The HTML pieces the server builds itself: the message page, the pager of
// list pages and link rows, and the URL builders.
#include "webserver/http/page_links.h"

#include "foundation/datetime.h"
#include "foundation/html_escape.h"
#include "foundation/library_hooks.h"
#include "foundation/locale.h"
#include "foundation/numbers.h"
#include "webserver/http/web_server.h"

namespace {

std::u16string Number(int64_t value) { return FromUtf8(std::to_string(value)); }

void AppendValue(std::u16string& out, bool encode, const std::u16string& value) {
  if (value.empty()) {
    return;
  }
  out += u"=";
  out += encode ? UrlEncodeParam(value) : value;
}

}  // namespace

void AppendUrlQuery(const std::u16string& url, const std::u16string& query,
                    std::u16string& out) {
  if (query.empty()) {
    out = url;
    return;
  }
  out = url + (url.find(u'?') == std::u16string::npos ? u"?" : u"&") + query;
}

void AddUrlParam(const std::u16string& url, bool encode, const std::u16string& name,
                 std::u16string& out, const std::u16string& value) {
  std::u16string result = url + (url.find(u'?') == std::u16string::npos ? u"?" : u"&") + name;
  AppendValue(result, encode, value);
  out = std::move(result);
}

void AppendQueryParam(const std::u16string& query, bool encode, const std::u16string& name,
                      std::u16string& out, const std::u16string& value) {
  std::u16string result = query.empty() ? name : query + u"&" + name;
  AppendValue(result, encode, value);
  out = std::move(result);
}

bool CQorvWebServer::ShowMessagePage(const std::u16string& homeUrl, CQorvHttpResponse& response,
                                     const std::u16string& message, int32_t status) {
  response.ClearBody();
  response.m_bodyIsFile = false;
  response.Write(u"<html>");
  response.Write(u"<head>");
  response.Write(u"<meta http-equiv=\"Content-Type\" content=\"text/html; charset=utf-8\" />");
  response.Write(u"</head>");
  response.Write(u"<body>");
  // The message is text: it may carry a visitor's URL or file name.
  std::u16string text = QorvHtmlEscape(message);
  response.Write(CQorvStrings::Replace(true, text, u"\n", u"<br />"));
  if (!homeUrl.empty()) {
    response.Write(u"<p><a href=\"" + QorvHtmlEscape(homeUrl) + u"\">" +
                   QorvHtmlEscape(QorvTranslate(u"Web.Url->Back to Home")) + u"</a></p>");
  } else {
    response.Write(u"<br /><br />");
  }
  std::u16string title;
  GetTitle(title);
  response.Write(u"<hr>");
  response.Write(QorvHtmlEscape(title));
  response.Write(u"&nbsp;&nbsp;" + FormatDateTimeText(Now()));
  response.Write(u"<br />");
  response.Write(u"</body>");
  response.Write(u"</html>");
  response.m_status = status;
  response.m_contentType = u"text/html";
  response.m_sendAsUtf8 = false;
  return true;
}

void CQorvWebServer::BuildPageLinks(const CQorvHttpRequest& request,
                                    const std::u16string& extraQuery, int32_t currentPage,
                                    int32_t pageCount, int32_t window, std::u16string& out) {
  int64_t half = static_cast<int64_t>(RoundDouble(0, window / 2.0));
  int64_t first = static_cast<int64_t>(currentPage) - half;
  if (first < 1) first = 1;
  int64_t last = first + window - 1;
  if (last < 1) {
    last = 1;
  } else if (last > pageCount) {
    last = pageCount;
  }
  if (last - first + 1 < window) {
    first = last - window + 1;
    if (first < 1) first = 1;
  }
  std::u16string path;
  request.GetPath(path);
  // The decoded path goes into an attribute: it is escaped for it.
  std::u16string base = QorvHtmlEscape(path) + u"?";
  if (!extraQuery.empty()) {
    base += extraQuery + u"&";
  }
  out.clear();
  if (currentPage != 1 && first != 1) {
    out += u"<a href=\"" + base + u"page=1\">" + QorvTranslate(u"Pager->First Page") + u"</a>";
  }
  out += u"\r\n";
  for (int64_t n = first; n <= last; ++n) {
    if (n == currentPage) {
      out += u"<a class=\"STYLE_PAGER_ACTIVED\">" + Number(n) + u"</a>";
    } else {
      out += u"<a href=\"" + base + u"page=" + Number(n) + u"\">" + Number(n) + u"</a>";
    }
    out += u"\r\n";
  }
  if (currentPage != pageCount && last != pageCount) {
    out += u"<a href=\"" + base + u"page=" + Number(pageCount) + u"\">" +
           QorvFormatText(u"Pager->Page %d", pageCount) + u"</a>";
  }
  out += u"\r\n";
}

void CQorvWebServer::BuildLinkList(bool showActive, const CQorvArray<CQorvWebLink*>& links,
                                   std::u16string& out) {
  out.clear();
  bool first = true;
  for (const CQorvWebLink* link : links) {
    if (link == nullptr) {
      continue;
    }
    if (!first) {
      out += u"&nbsp;";
    }
    first = false;
    if (!link->m_active) {
      out += u"<a href=\"" + link->m_url + u"\">" + link->m_text + u"</a>";
    } else if (showActive) {
      out += u"<a href=\"" + link->m_url + u"\">[*]" + link->m_text + u"</a>";
    } else {
      out += link->m_text;
    }
  }
}
