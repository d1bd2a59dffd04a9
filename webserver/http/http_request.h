// One parsed HTTP request (CQorvHttpRequest) and the base it shares with the
// response (CookieParser): the request line, the header lines, the query
// string and form parameters, the parts of a multipart body and the cookies.
//
// The server core makes one request object per request and fills it on the
// connection's thread; the page handlers then read it through the getters.
// A request belongs to one thread and has no lock.
//
// Texts arrive as bytes and are read as UTF-8 (the system's ANSI code page
// on Linux); parameter values stay as sent until GetParam percent-decodes
// them through the HTTP client library (g_QorvDllHttpClient): without that
// library GetParam and GetPath give empty texts.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "foundation/containers.h"
#include "foundation/stream.h"

// The session cookie of the web server.
inline constexpr char16_t kQorvSessionCookieName[] = u"__QORV_SID";

// One part of a multipart/form-data body.
class CQorvWebSessionData;

class CQorvMimeItem {
public:
  CQorvMimeItem() = default;
  ~CQorvMimeItem() = default;
  CQorvMimeItem(const CQorvMimeItem&) = delete;
  CQorvMimeItem& operator=(const CQorvMimeItem&) = delete;

  // ParseNameValues (line, ";", keep, fields); false only when out of memory.
  bool ParseHeaderLine(const std::u16string& line);
  // The field's value URL-decoded; empty when missing.
  void GetField(const std::u16string& name, std::u16string& out) const;
  // GetField ("filename").
  void GetFileName(std::u16string& out) const;
  // The data read as UTF-8 text.
  void GetText(std::u16string& out) const;

  CQorvNameValueMap& GetFields() { return m_fields; }
  const CQorvNameValueMap& GetFields() const { return m_fields; }
  CQorvSerializationStream& GetData() { return m_data; }
  const CQorvSerializationStream& GetData() const { return m_data; }

private:
  CQorvNameValueMap m_fields;       // header names and parameters, as sent
  CQorvSerializationStream m_data;  // the part's content bytes
};

// The base of the request and the response: the request's URL folder and
// host name (filled on a response by the server core) and the cookies.
class CookieParser {
public:
  CookieParser() = default;
  virtual ~CookieParser() = default;
  CookieParser(const CookieParser&) = delete;
  CookieParser& operator=(const CookieParser&) = delete;

  // The value of the cookie "__QORV_SID"; when missing, that of
  // "__QORV_SID_$1" (a browser that sent it twice); else empty.
  void GetSessionId(std::u16string& out) const;
  // Cookie "__QORV_SID" := id (replacing an earlier value).
  void SetSessionId(const std::u16string& id);
  // All cookies as name=value joined by ";" (a cookie with an empty value
  // gives its name alone).
  void GetCookieText(std::u16string& out) const;

  CQorvNameValueMap& GetCookies() { return m_cookies; }
  const CQorvNameValueMap& GetCookies() const { return m_cookies; }

  // Fields, in this order.
  std::u16string m_urlDir;    // on a response: the request's URL folder
  std::u16string m_hostName;  // on a response: the request's host name
  CQorvNameValueMap m_cookies;
};

// The name-value parser shared by query strings, form bodies and multipart
// part headers: names end at "=", ":", CR, LF or the separator; values end
// at the separator, CR or LF; a value of two or more characters loses a
// leading and a trailing double quote; names are trimmed. Without keep the
// map is cleared first. False only when out of memory.
bool ParseNameValues(const std::u16string& text, char16_t separator, bool keep,
                     CQorvNameValueMap& map);

// ParseNameValues that stops (false, overLimit set) as soon as the map holds
// more than maxCount names, so a body of many tiny fields costs no more
// than the bound allows.
bool ParseNameValuesBounded(const std::u16string& text, char16_t separator, bool keep,
                            CQorvNameValueMap& map, int32_t maxCount, bool& overLimit);

// The three words of a request line, as views into its bytes.
struct CQorvRequestLineWords {
  std::string_view method;
  std::string_view target;
  std::string_view version;
};

// The one reading of a request line, shared by the server's framing (which
// must know, before the request is read, whether header lines and a body
// follow the line) and the request reader, so that both take and refuse the
// same lines. `line` holds the line's bytes up to the line feed that ends
// it; a CR just before the line feed belongs to the line break. 200, with
// the words, for "method target HTTP/1.x": three words separated by blanks
// (spaces or tabs, a run counting once, blanks before and after passed
// over). Else the status the line is refused with: 414 for a line of 4,095
// bytes or more before its line feed (the reader takes 4,095 bytes with the
// feed); 400 for a control character other than the tab (a bare CR, one
// not just before the line feed, included), for one word or more than
// three, and for a third word that is not "HTTP/" digit "." digit; 505 for
// any version but 1.x, and for a line of two words (the oldest form of the
// protocol, which names no version and sends no header lines).
int32_t QorvHttpReadRequestLine(std::string_view line, CQorvRequestLineWords& words);

// Doubled backslashes and doubled slashes become single ones, and a slash
// right after a backslash is removed.
std::u16string NormalizePath(const std::u16string& text);

class CQorvHttpRequest : public CookieParser {
public:
  CQorvHttpRequest();
  ~CQorvHttpRequest() override;

  // ---- parsing (the server core calls these in this order) ----
  void SetRemoteAddress(const std::u16string& address);
  // Method, URL and version. Status 200 and true; 414 for a line of 4097 or
  // more UTF-16 units, 400 for a line with control characters, 501 for a
  // method other than GET, POST and HEAD (false each time).
  bool ParseRequestLine(const std::u16string& line, int32_t& status);
  // Empties the parameter map and the parts map (parts destroyed).
  void ClearParams();
  // The URL's query string into the parameter map, once per request.
  void ParseQuery();
  // One header line without its line break; a line without ":" is ignored.
  void ParseHeaderLine(const std::u16string& line);

  // ---- getters ----
  bool HasParam(const char16_t* name) const;
  bool HasParamText(const std::u16string& name) const;
  bool IsChecked(const std::u16string& name) const;
  // The parameter URL-decoded; else the text of the multipart part of that
  // name; else empty.
  void GetParam(const std::u16string& name, std::u16string& out) const;
  std::u16string GetParam(const std::u16string& name) const;
  void GetPartText(const std::u16string& name, std::u16string& out) const;
  // The raw value as a whole decimal integer; the default otherwise.
  int32_t GetParamInt(const std::u16string& name, int32_t defaultValue) const;
  int64_t GetParamInt64(const std::u16string& name, int64_t defaultValue) const;
  bool GetParamBool(const std::u16string& name) const;
  void GetUrl(std::u16string& out) const { out = m_url; }
  const std::u16string& GetUrl() const { return m_url; }
  // The decoded path of the URL (without query), doubled separators removed.
  void GetPath(std::u16string& out) const;
  // The path's folder with its trailing slash ("/" for a page at the root).
  void GetUrlDir(std::u16string& out) const;
  // The path's file name; empty when the path ends with a slash.
  void GetPageName(std::u16string& out) const;
  void GetHost(std::u16string& out) const { out = m_host; }
  void GetHostName(std::u16string& out) const;
  // The header's value (names compared exactly as stored); empty when absent.
  void GetHeader(const std::u16string& name, std::u16string& out) const;
  // The value of the first header whose name equals name ignoring ASCII
  // case; false when there is none.
  bool FindHeaderIgnoreCase(const std::u16string& name, std::u16string& out) const;
  void GetRemoteAddress(std::u16string& out) const { out = m_clientAddress; }
  // The version text read as a number with a point (1.1 for "1.1").
  double GetVersion() const;
  const std::u16string& GetVersionText() const { return m_version; }
  const std::u16string& GetMethod() const { return m_method; }
  bool IsGet() const { return m_method == u"GET"; }
  bool IsPost() const { return m_method == u"POST"; }
  bool IsHead() const { return m_method == u"HEAD"; }
  bool IsKeepAlive() const { return m_keepAlive; }
  const std::u16string& GetMediaType() const { return m_mediaType; }
  const std::u16string& GetBoundary() const { return m_boundary; }
  double GetIfModifiedSince() const { return m_ifModifiedSince; }
  int32_t GetCookieLimitDrops() const { return m_cookiesDropped; }
  // Whether the request line named a version (a request without one, in
  // the oldest form of the protocol, has no header lines).
  bool HasVersionToken() const { return m_versionGiven; }
  // The request line's third word as sent ("HTTP/1.1"); empty when none.
  const std::u16string& GetProtocol() const { return m_protocol; }
  // Set by the body readers when the body holds more fields or parts than
  // they take (the server answers 413).
  bool IsBodyOverLimit() const { return m_bodyOverLimit; }
  void SetBodyOverLimit() { m_bodyOverLimit = true; }

  CQorvNameValueMap& GetHeaders() { return m_headers; }
  const CQorvNameValueMap& GetHeaders() const { return m_headers; }
  CQorvNameValueMap& GetParams() { return m_params; }
  const CQorvNameValueMap& GetParams() const { return m_params; }
  CQorvNameObjectMap<CQorvMimeItem*>& GetParts() { return m_parts; }
  const CQorvNameObjectMap<CQorvMimeItem*>& GetParts() const { return m_parts; }

  // At most this many cookies are kept from the "Cookie" lines of one
  // request; later ones are dropped (counted in GetCookieLimitDrops).
  static constexpr int32_t kMaxCookies = 100;

  // Fields, in this order.
  bool m_queryParsed = false;
  bool m_keepAlive = false;
  std::u16string m_method;
  std::u16string m_version = u"1.0";
  std::u16string m_clientAddress;
  int32_t m_clientPort = 0;
  int32_t m_serverPort = 0;
  std::u16string m_url;
  std::u16string m_host;
  std::u16string m_referer;
  std::u16string m_mediaType;
  std::u16string m_boundary;
  bool m_gzip = false;
  bool m_utf8 = false;
  double m_ifModifiedSince = 0;
  CQorvNameValueMap m_headers;
  CQorvNameValueMap m_params;
  CQorvNameObjectMap<CQorvMimeItem*> m_parts;
  // The session bound to the request, held while the request runs so that
  // it never gives way for room meanwhile.
  std::shared_ptr<CQorvWebSessionData> m_sessionPin;

private:
  int32_t m_cookiesDropped = 0;
  bool m_versionGiven = false;
  bool m_bodyOverLimit = false;
  std::u16string m_protocol;
  // GetPath's result, made once (the URL does not change after parsing).
  mutable bool m_pathReady = false;
  mutable std::u16string m_path;
};
