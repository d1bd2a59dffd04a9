// Links of the pages: the link rows (CQorvWebLink) that CQorvWebServer::
// BuildLinkList writes, and the three small URL builders. The pager and the
// message page are operations of CQorvWebServer (web_server.h).
//
// Link texts and URLs are written as the caller gives them: a page that
// puts visitor or stored text into a link encodes it first (QorvHtmlEscape
// for the text, UrlEncodeParam for a value inside the URL).
#pragma once

#include <string>

// One link of a link row. Rows are CQorvArray<CQorvWebLink*> owned by the
// page that builds them (FreeAll destroys the links).
class CQorvWebLink {
public:
  CQorvWebLink() = default;
  CQorvWebLink(const std::u16string& text, const std::u16string& url, bool active)
      : m_text(text), m_url(url), m_active(active) {}

  std::u16string m_text;
  std::u16string m_url;
  bool m_active = false;
};

// url unchanged when query is empty; else url + ("?" or "&") + query.
void AppendUrlQuery(const std::u16string& url, const std::u16string& query, std::u16string& out);
// url + ("?" or "&") + name, then "=" + value when value is not empty
// (URL-encoded through the HTTP client library when encode is set).
void AddUrlParam(const std::u16string& url, bool encode, const std::u16string& name,
                 std::u16string& out, const std::u16string& value);
// query + "&" + name (name alone when query is empty), then "=" + value as
// above.
void AppendQueryParam(const std::u16string& query, bool encode, const std::u16string& name,
                      std::u16string& out, const std::u16string& value);
