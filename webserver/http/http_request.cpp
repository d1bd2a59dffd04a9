/*
 * Turns the text of an HTTP request into the fields of CQorvHttpRequest. QorvHttpReadRequestLine
 * and ParseRequestLine split the request line into words and choose a status code. ParseHeaderLine
 * copies a few headers (host, cookies, media type and boundary, gzip, If-Modified-Since) into
 * their own fields and stores every named header in the header map. ParseNameValuesBounded splits
 * query, form and MIME header text into a name-value map whose values stay URL-encoded until each
 * GetParam or GetField decodes them through the HTTP client library. GetPath derives the decoded,
 * normalized path once and caches it until ParseRequestLine clears its flag.
 */
#include "webserver/http/http_request.h"

#include <charconv>
#include <climits>
#include <cstring>

#include "foundation/datetime.h"
#include "foundation/dll_http.h"
#include "foundation/files.h"
#include "foundation/strings.h"
#include "webserver/http/http_text.h"
#include "foundation/variant.h"

namespace {


// Characters below code 33 removed at the start.
std::u16string_view SkipLowChars(std::u16string_view text) {
  // Codes below 33 are the space and the control characters, so "\t  text" becomes "text"; only
  // the start is trimmed.
  size_t i = 0;
  while (i < text.size() && text[i] < 33) {
    ++i;
  }
  return text.substr(i);
}

bool UrlDecodeText(const std::u16string& text, std::u16string& out) {
  out.clear();
  // The output is cleared first, so with no HTTP client library loaded every decoded value reads
  // as empty; callers here ignore the result.
  return g_QorvDllHttpClient != nullptr && g_QorvDllHttpClient->UrlDecode(text, out);
}

// Whether the URL decoder makes a NUL byte of the text somewhere: "%" and
// two characters, each a digit 0-9, a letter (10-35 for A-Z and a-z) or
// any other character by its code, give (16 x first + second) mod 256. The
// decoder hands its result over as a C text, which would end at that NUL.
bool DecodesToNul(const std::u16string& wide) {
  auto digit = [](unsigned char c) -> unsigned {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'A' && c <= 'Z') return c - 'A' + 10u;
    if (c >= 'a' && c <= 'z') return c - 'a' + 10u;
    return c;
  };
  // The decoder works on the text's UTF-8 bytes.
  std::string text = ToUtf8(wide);
  // i + 2 < size keeps both characters of an escape inside the text, so a '%' among the last two
  // bytes is never checked.
  for (size_t i = 0; i + 2 < text.size(); ++i) {
    if (text[i] != '%') continue;
    unsigned value = digit(static_cast<unsigned char>(text[i + 1])) * 16 +
                     digit(static_cast<unsigned char>(text[i + 2]));
    // For example "%g0": 'g' counts as 16, 16 x 16 + 0 = 256, and 256 mod 256 is 0, so it counts
    // as a NUL just as "%00" does.
    if ((value & 0xFF) == 0) return true;
    // The two characters after '%' are consumed with it, so the scan resumes after the escape.
    i += 2;
  }
  return false;
}

// A control character other than the tab (and DEL).
bool IsControl(char16_t c) { return (c < 32 && c != u'\t') || c == 127; }

// The value of the Content-Type parameter "boundary", as the header gives it.
void ReadBoundary(const std::u16string& value, size_t semicolon, std::u16string& boundary) {
  std::u16string rest = value.substr(semicolon);
  std::u16string lower = rest;
  CQorvStrings::LowerCaseAscii(lower);
  // The search runs on a lowered copy, so "Boundary=" matches too; lowering ASCII letters keeps
  // offsets equal, so positions found in lower index rest.
  size_t word = lower.find(u"boundary");
  if (word == std::u16string::npos) {
    return;
  }
  size_t equals = rest.find(u'=', word + 8);
  if (equals == std::u16string::npos) {
    return;
  }
  // For "; Boundary=\"XyZ\"", "boundary" starts at 2 and '=' is at 10, so the boundary is
  // "\"XyZ\"" before its quotes come off; it runs to the end of the value.
  boundary = rest.substr(equals + 1);
  if (boundary.size() >= 2 && boundary.front() == u'"' && boundary.back() == u'"') {
    boundary = boundary.substr(1, boundary.size() - 2);
  }
}

}  // namespace

// ---- CQorvMimeItem ----

bool CQorvMimeItem::ParseHeaderLine(const std::u16string& line) {
  // keep is true, so the fields of every header line of a part gather in one map.
  return ParseNameValues(line, u';', true, m_fields);
}

void CQorvMimeItem::GetField(const std::u16string& name, std::u16string& out) const {
  out.clear();
  const char16_t* value = m_fields.Find(name);
  if (value != nullptr) {
    // Stored values are decoded on each read, so the filename "a+b%20c.rbtarts" comes back as "a b
    // c.rbtarts".
    UrlDecodeText(value, out);
  }
}

void CQorvMimeItem::GetFileName(std::u16string& out) const { GetField(u"filename", out); }

void CQorvMimeItem::GetText(std::u16string& out) const {
  out.clear();
  m_data.GetUtf8Text(out);
}

// ---- CookieParser ----

void CookieParser::GetSessionId(std::u16string& out) const {
  const char16_t* value = m_cookies.Find(kQorvSessionCookieName);
  if (value == nullptr) {
    // When the plain session cookie name is absent, the name MakeUniqueName gives for index 1 is
    // tried.
    value = m_cookies.Find(MakeUniqueName(kQorvSessionCookieName, 1));
  }
  out = value != nullptr ? value : u"";
}

void CookieParser::SetSessionId(const std::u16string& id) {
  m_cookies.Set(kQorvSessionCookieName, id.c_str());
}

void CookieParser::GetCookieText(std::u16string& out) const { m_cookies.Join(out, u"=", u";"); }

// ---- name-value parsing ----

bool ParseNameValues(const std::u16string& text, char16_t separator, bool keep,
                     CQorvNameValueMap& map) {
  bool overLimit = false;
  // INT32_MAX leaves the count effectively unbounded for callers with no limit.
  return ParseNameValuesBounded(text, separator, keep, map, INT32_MAX, overLimit);
}

bool ParseNameValuesBounded(const std::u16string& text, char16_t separator, bool keep,
                            CQorvNameValueMap& map, int32_t maxCount, bool& overLimit) {
  overLimit = false;
  // With keep false the map is emptied first; with keep true new pairs merge in, and a repeated
  // name takes the later value.
  if (!keep) {
    map.Clear();
  }
  std::u16string name;
  std::u16string value;
  // Reserving the full text length once means neither buffer grows in the loop; a text too large
  // to reserve fails the parse instead of throwing.
  try {
    name.reserve(text.size() + 1);
    value.reserve(text.size() + 1);
  } catch (const std::bad_alloc&) {
    return false;
  }
  bool inValue = false;
  for (size_t i = 0; i < text.size(); ++i) {
    char16_t c = text[i];
    if (!inValue) {
      // Any of '=', ':', CR or LF ends a name, so "a:b" and "a=b" both give a=b; a later '='
      // inside the value is kept as data.
      if (c == u'=' || c == u':' || c == u'\r' || c == u'\n') {
        inValue = true;
      } else if (c == separator) {
        // The separator ends the (empty) value at once.
        inValue = true;
        // Stepping back makes the next pass see the separator again in value state, so "c&d"
        // stores c with an empty value; at i = 0 the unsigned wrap and the loop's ++i land back on
        // 0.
        --i;
      } else {
        name.push_back(c);
      }
      continue;
    }
    if (c == separator || c == u'\r' || c == u'\n') {
      // Each end's quote is removed on its own: "\"x\"", "\"x" and "x\"" all give x, "\"\"" gives
      // an empty value, and a one-character value keeps its quote.
      if (value.size() >= 2) {
        bool leading = value.front() == u'"';
        if (value.back() == u'"') {
          value.pop_back();
        }
        if (leading && !value.empty()) {
          value.erase(0, 1);
        }
      }
      map.Set(QorvTrimControls(name), value);
      // The count is checked after every Set, so with maxCount 2 a third distinct name stops the
      // parse with overLimit set; a repeated name replaces and adds nothing.
      if (map.Count() > maxCount) {
        overLimit = true;
        return false;
      }
      name.clear();
      value.clear();
      inValue = false;
      continue;
    }
    value.push_back(c);
  }
  // The last pair has no separator after it; a bare name such as "c" is stored with an empty
  // value.
  if (inValue) {
    map.Set(name, value);
  } else if (!name.empty()) {
    map.Set(name, u"");
  }
  // Checked again because the final pair was stored after the loop.
  if (map.Count() > maxCount) {
    overLimit = true;
    return false;
  }
  return true;
}

std::u16string NormalizePath(const std::u16string& text) {
  std::u16string out;
  out.reserve(text.size());
  // Doubled backslashes, then doubled slashes, then a slash after a
  // backslash: each rule applied until it no longer matches, in one pass
  // per rule.
  for (char16_t c : text) {
    if (c == u'\\' && !out.empty() && out.back() == u'\\') continue;
    out.push_back(c);
  }
  std::u16string second;
  second.reserve(out.size());
  for (char16_t c : out) {
    if (c == u'/' && !second.empty() && second.back() == u'/') continue;
    second.push_back(c);
  }
  out.clear();
  for (char16_t c : second) {
    // For a\\//b\/c the three passes give a\//b\/c, then a\/b\/c, then a\b\c.
    if (c == u'/' && !out.empty() && out.back() == u'\\') continue;
    out.push_back(c);
  }
  return out;
}

// ---- the request line ----

int32_t QorvHttpReadRequestLine(std::string_view line, CQorvRequestLineWords& words) {
  // Reset first, so every failure returns with empty words.
  words = CQorvRequestLineWords();
  if (line.size() >= 4095) {
    return 414;  // with its line feed past the 4,095 bytes a line may have
  }
  if (!line.empty() && line.back() == '\r') {
    line.remove_suffix(1);  // the line break's
  }
  std::string_view found[3];
  int count = 0;
  // Words are runs of bytes other than space and tab; any number of blanks separate them, and
  // blanks at either end are skipped.
  for (size_t i = 0; i < line.size();) {
    const unsigned char c = static_cast<unsigned char>(line[i]);
    if (c == ' ' || c == '\t') {
      ++i;
      continue;
    }
    const size_t start = i;
    for (; i < line.size(); ++i) {
      const unsigned char b = static_cast<unsigned char>(line[i]);
      if (b == ' ' || b == '\t') break;
      // A control byte inside a word is refused at once, before the word count is known.
      if (b < 32 || b == 127) return 400;
    }
    if (count == 3) return 400;  // a fourth word
    found[count++] = line.substr(start, i - start);
  }
  // Two words, a request line without a version, is answered 505; one word or none is 400.
  if (count == 2) return 505;
  if (count < 3) return 400;
  const std::string_view version = found[2];
  auto digit = [](char c) { return c >= '0' && c <= '9'; };
  // Only the exact form HTTP/d.d passes, so "HTTP/1.10" and "http/1.1" are 400.
  if (version.size() != 8 || version.substr(0, 5) != "HTTP/" || !digit(version[5]) ||
      version[6] != '.' || !digit(version[7])) {
    return 400;
  }
  // A well-formed major version other than 1, such as HTTP/2.0, is 505; HTTP/1.9 passes.
  if (version[5] != '1') return 505;
  // The words are views into the caller's line and stay valid only while that buffer does.
  words.method = found[0];
  words.target = found[1];
  words.version = version;
  return 200;
}

// ---- CQorvHttpRequest ----

CQorvHttpRequest::CQorvHttpRequest() = default;
CQorvHttpRequest::~CQorvHttpRequest() = default;

void CQorvHttpRequest::SetRemoteAddress(const std::u16string& address) {
  m_clientAddress = address;
}

bool CQorvHttpRequest::ParseRequestLine(const std::u16string& line, int32_t& status) {
  if (line.size() >= 4097) {
    status = 414;
    return false;
  }
  std::u16string tokens[3];
  int count = 0;
  // Parsing stops at the first CR or LF, so the line may be passed with its break.
  for (char16_t c : line) {
    if (c == u'\r' || c == u'\n') {
      break;
    }
    if (c == u' ' || c == u'\t') {
      // Blanks end a word only once it has characters, so leading blanks and runs of blanks are
      // skipped.
      if (count < 3 && !tokens[count].empty()) {
        ++count;
      }
      if (count == 3) {
        break;
      }
      continue;
    }
    // Text after the third word is ignored, not refused.
    if (count == 3) {
      break;
    }
    if (IsControl(c)) {
      status = 400;
      return false;
    }
    tokens[count].push_back(c);
  }
  m_method = tokens[0];
  // Upper-cased in ASCII, so "get" is accepted as GET; any other method, or none, is 501.
  for (char16_t& c : m_method) {
    if (c >= u'a' && c <= u'z') c = static_cast<char16_t>(c - 32);
  }
  if (m_method != u"GET" && m_method != u"POST" && m_method != u"HEAD") {
    status = 501;
    return false;
  }
  // A missing target becomes "/", and the cached path is dropped since the URL changed.
  m_url = tokens[1].empty() ? std::u16string(u"/") : tokens[1];
  m_pathReady = false;
  m_versionGiven = !tokens[2].empty();
  m_protocol = tokens[2];
  // The version is the text after the last '/', or "1.0" when nothing follows it; a word without
  // '/' leaves m_version as it was.
  if (!tokens[2].empty()) {
    size_t slash = tokens[2].rfind(u'/');
    if (slash != std::u16string::npos) {
      std::u16string version = tokens[2].substr(slash + 1);
      m_version = version.empty() ? std::u16string(u"1.0") : version;
    }
  }
  status = 200;
  return true;
}

void CQorvHttpRequest::ClearParams() {
  m_params.Clear();
  m_parts.Clear();
}

void CQorvHttpRequest::ParseQuery() {
  // Parsed once per request; m_params is cleared first, so parameters set before the first call
  // are lost.
  if (m_queryParsed) {
    return;
  }
  m_queryParsed = true;
  m_params.Clear();
  size_t question = m_url.find(u'?');
  if (question != std::u16string::npos) {
    ParseNameValues(m_url.substr(question + 1), u'&', false, m_params);
  }
}

void CQorvHttpRequest::ParseHeaderLine(const std::u16string& line) {
  size_t colon = line.find(u':');
  // A line without ':' is ignored entirely and does not reach the header map.
  if (colon == std::u16string::npos) {
    return;
  }
  std::u16string name(SkipLowChars(std::u16string_view(line).substr(0, colon)));
  std::u16string value(SkipLowChars(std::u16string_view(line).substr(colon + 1)));
  if (QorvHttpEqualsIgnoreCase(name, u"Connection")) {
    // Only Keep-Alive, in any case, sets keep-alive; any other Connection value clears it.
    m_keepAlive = QorvHttpEqualsIgnoreCase(value, u"Keep-Alive");
  } else if (QorvHttpEqualsIgnoreCase(name, u"Host")) {
    m_host = value;
  } else if (QorvHttpEqualsIgnoreCase(name, u"Referer")) {
    m_referer = value;
  } else if (QorvHttpEqualsIgnoreCase(name, u"If-Modified-Since")) {
    double date = 0;
    // An unparsable date stores 0.
    m_ifModifiedSince = ParseHttpDate(value, date) ? date : 0;
  } else if (QorvHttpEqualsIgnoreCase(name, u"Cookie")) {
    // Cookies beyond the limit are dropped: each costs a Set-Cookie-free
    // map entry, and a flood of repeated names would cost a search each.
    int32_t room = kMaxCookies - m_cookies.Count();
    if (room > 0) {
      std::u16string kept;
      size_t start = 0;
      int32_t taken = 0;
      // start <= size visits the piece after the last ';', so an empty value still runs once.
      while (start <= value.size()) {
        size_t end = value.find(u';', start);
        if (end == std::u16string::npos) end = value.size();
        std::u16string_view part = std::u16string_view(value).substr(start, end - start);
        // Pieces without '=' are neither kept nor counted; with room 2, "a=1; b=2; c=3" keeps a=1
        // and b=2 and adds one to m_cookiesDropped.
        if (part.find(u'=') != std::u16string_view::npos) {
          if (taken < room) {
            if (!kept.empty()) kept.push_back(u';');
            kept.append(part);
            ++taken;
          } else {
            ++m_cookiesDropped;
          }
        }
        start = end + 1;
      }
      m_cookies.Parse(true, true, kept);
    } else {
      // With no room left the whole line counts as one dropped cookie, however many it holds.
      ++m_cookiesDropped;
    }
  } else if (QorvHttpEqualsIgnoreCase(name, u"Content-Encoding")) {
    m_gzip = QorvHttpEqualsIgnoreCase(value, u"gzip");
  } else if (QorvHttpEqualsIgnoreCase(name, u"Content-Type")) {
    // The media type is the text before the first ';'; a Content-Type without ';' leaves
    // m_boundary as it was.
    size_t semicolon = value.find(u';');
    if (semicolon != std::u16string::npos) {
      m_mediaType = value.substr(0, semicolon);
      ReadBoundary(value, semicolon, m_boundary);
    } else {
      m_mediaType = value;
    }
  }
  // Every named header, handled above or not, also goes into m_headers.
  if (!name.empty()) {
    m_headers.Set(name, value);
  }
}

bool CQorvHttpRequest::HasParam(const char16_t* name) const {
  return name != nullptr && m_params.Find(name) != nullptr;
}

bool CQorvHttpRequest::HasParamText(const std::u16string& name) const {
  return m_params.Find(name) != nullptr;
}

// A checkbox counts as checked when its name is present, whatever its value.
bool CQorvHttpRequest::IsChecked(const std::u16string& name) const { return HasParamText(name); }

void CQorvHttpRequest::GetParam(const std::u16string& name, std::u16string& out) const {
  const char16_t* value = m_params.Find(name);
  if (value != nullptr) {
    // When the name is no parameter, a multipart part's text is used; if neither exists,
    // GetPartText leaves out empty.
    UrlDecodeText(value, out);
    return;
  }
  GetPartText(name, out);
}

std::u16string CQorvHttpRequest::GetParam(const std::u16string& name) const {
  std::u16string out;
  GetParam(name, out);
  return out;
}

void CQorvHttpRequest::GetPartText(const std::u16string& name, std::u16string& out) const {
  out.clear();
  CQorvMimeItem* part = m_parts.Get(name);
  if (part != nullptr) {
    part->GetText(out);
  }
}

int32_t CQorvHttpRequest::GetParamInt(const std::u16string& name, int32_t defaultValue) const {
  const char16_t* value = m_params.Find(name);
  if (value == nullptr) {
    return defaultValue;
  }
  std::string digits;
  for (const char16_t* p = value; *p != 0; ++p) {
    // A non-ASCII character gives the default, so full-width digits never reach from_chars.
    if (*p > 127) {
      return defaultValue;
    }
    digits.push_back(static_cast<char>(*p));
  }
  const char* begin = digits.c_str();
  const char* end = begin + digits.size();
  // from_chars accepts '-' but not '+', so one leading '+' is removed: "+42" gives 42, while "++4"
  // and " 42" give the default.
  if (begin != end && *begin == '+') {
    ++begin;
  }
  int32_t result = 0;
  auto [stop, error] = std::from_chars(begin, end, result);
  // Overflow, trailing text or nothing after the '+' gives the default, so "12abc" is not read as
  // 12.
  if (error != std::errc() || stop != end || begin == end) {
    return defaultValue;
  }
  return result;
}

int64_t CQorvHttpRequest::GetParamInt64(const std::u16string& name, int64_t defaultValue) const {
  const char16_t* value = m_params.Find(name);
  return value == nullptr ? defaultValue : CQorvStrings::WideToInt64(value);
}

bool CQorvHttpRequest::GetParamBool(const std::u16string& name) const {
  return CQorvVariant::StrToBool(GetParam(name));
}

void CQorvHttpRequest::GetPath(std::u16string& out) const {
  if (m_pathReady) {
    out = m_path;
    return;
  }
  // The query goes first, so that a parameter holding an address cannot
  // change the path; only a URL in absolute form (it begins with the
  // scheme) loses its scheme and host.
  std::u16string text = m_url.substr(0, m_url.find(u'?'));
  if (text.size() >= 7 && QorvHttpEqualsIgnoreCase(std::u16string_view(text).substr(0, 7),
                                                u"http://")) {
    text = text.substr(7);
  }
  size_t slash = text.find(u'/');
  if (slash != std::u16string::npos) {
    size_t next = slash + 1;
    while (next < text.size() && text[next] == u'/') {
      ++next;
    }
    text = text.substr(next - 1);
  }
  std::u16string decoded;
  UrlDecodeText(text, decoded);
  // The check runs on the encoded text, since the decoded string would already end at the NUL.
  if (DecodesToNul(text)) {
    // The path holds a NUL: kept visible, so that no file is looked up
    // under the shorter name.
    decoded.push_back(u'\0');
  }
  m_path = NormalizePath(decoded);
  m_pathReady = true;
  out = m_path;
}

void CQorvHttpRequest::GetUrlDir(std::u16string& out) const {
  std::u16string path;
  GetPath(path);
  GetFileDirectory(path, out);
}

void CQorvHttpRequest::GetPageName(std::u16string& out) const {
  std::u16string path;
  GetPath(path);
  GetFileNameWithExt(path, out);
}

void CQorvHttpRequest::GetHostName(std::u16string& out) const {
  std::u16string rest;
  // Only the text before the first ':' is kept, so "h:8080" gives "h".
  CQorvStrings::SplitFirst(m_host, u":", out, rest);
}

void CQorvHttpRequest::GetHeader(const std::u16string& name, std::u16string& out) const {
  m_headers.Get(name, out);
}

bool CQorvHttpRequest::FindHeaderIgnoreCase(const std::u16string& name,
                                            std::u16string& out) const {
  out.clear();
  // A linear scan comparing names without case; the first match in the map's order wins.
  for (const auto& [key, value] : m_headers) {
    if (QorvHttpEqualsIgnoreCase(key, name)) {
      out = value;
      return true;
    }
  }
  return false;
}

double CQorvHttpRequest::GetVersion() const {
  std::string text;
  // Only the ASCII prefix is converted; from_chars reads the leading number, so "1.1" gives 1.1
  // and text that is no number leaves 0.
  for (char16_t c : m_version) {
    if (c > 127) break;
    text.push_back(static_cast<char>(c));
  }
  double value = 0;
  std::from_chars(text.data(), text.data() + text.size(), value);
  return value;
}
