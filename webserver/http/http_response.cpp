#include "webserver/http/http_response.h"

#include <fcntl.h>
#include <sys/stat.h>

#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdint>
#include <cmath>
#include <cstdio>
#include <string_view>

#include "foundation/datetime.h"
#include "foundation/files.h"
#include "foundation/locale.h"
#include "foundation/strings.h"
#include "webserver/http/http_text.h"

namespace {

constexpr uint32_t kUtf8CodePage = 65001;
constexpr double kUnixEpochDays = 25569.0;

// A file's last-write time in local time, cut to whole seconds (the
// precision of HTTP dates).
double LastWriteLocal(const struct stat& info) {
  return GmtToLocal(kUnixEpochDays + static_cast<double>(info.st_mtim.tv_sec) / 86400.0);
}

// The same for a path; false when the file cannot be read.
bool FileLastWriteLocal(const std::u16string& path, double& out) {
  struct stat info {};
  if (stat(ToNativePathBytes(path).c_str(), &info) != 0) {
    return false;
  }
  out = LastWriteLocal(info);
  return true;
}

// A header value as it may be written: control characters (CR and LF
// above all) are dropped, so no value can start a header line of its own.
void AppendHeaderValue(std::string& out, const std::u16string& value) {
  std::string bytes = ToUtf8(value);
  for (char c : bytes) {
    unsigned char u = static_cast<unsigned char>(c);
    if (u < 32 || u == 127) {
      continue;
    }
    out.push_back(c);
  }
}

void AppendLine(std::string& out, std::string_view name, const std::u16string& value) {
  out.append(name);
  AppendHeaderValue(out, value);
  out.append("\r\n");
}

// A cookie name is a token; a value is made of the cookie octets (no blank,
// quote, comma, semicolon or backslash, ASCII only).
bool IsCookieName(const std::u16string& name) {
  if (name.empty()) return false;
  for (char16_t c : name) {
    if (c <= 32 || c >= 127) return false;
    if (std::u16string_view(u"()<>@,;:\\\"/[]?={}").find(c) != std::u16string_view::npos) {
      return false;
    }
  }
  return true;
}

bool IsCookieValue(const std::u16string& value) {
  for (char16_t c : value) {
    if (c <= 32 || c >= 127 || c == u'"' || c == u',' || c == u';' || c == u'\\') return false;
  }
  return true;
}

// FormatHttpDate of a local date-time, remembered per thread for the last
// two seconds asked (the date of now and a file's date repeat from one
// response to the next, and each conversion asks the C library for the
// time zone).
const std::u16string& HttpDateOf(double localValue) {
  struct Entry {
    double second = -1;
    std::u16string text;
  };
  thread_local Entry entries[2];
  thread_local int next = 0;
  // The second the text shows (the date is rounded to the millisecond
  // first, as the formatter does).
  double second = std::floor(std::round(localValue * 86400000.0) / 1000.0);
  for (const Entry& entry : entries) {
    if (entry.second == second) {
      return entry.text;
    }
  }
  Entry& entry = entries[next];
  next = 1 - next;
  entry.second = second;
  FormatHttpDate(localValue, entry.text);
  return entry.text;
}

const char* ReasonOf(int32_t status) {
  switch (status) {
    case 304:
      return " Not Modified";
    case 404:
      return " Not Found";
    case 500:
      return " Internal Server Error";
    default:
      return " OK";
  }
}

}  // namespace

CQorvHttpResponse::CQorvHttpResponse()
    : m_lastModified(Now()), m_body(new (std::nothrow) CQorvSerializationStream()) {}

CQorvHttpResponse::~CQorvHttpResponse() { CloseBodyFile(); }

void CQorvHttpResponse::CloseBodyFile() {
  if (m_bodyFile >= 0) {
    close(m_bodyFile);
  }
  m_bodyFile = -1;
  m_bodyFileLength = 0;
}

void CQorvHttpResponse::Write(const std::u16string& text) {
  if (m_body) m_body->WriteStringAsUtf8(text);
}

void CQorvHttpResponse::WriteWide(const std::u16string& text) {
  if (m_body) m_body->WriteString(text);
}

void CQorvHttpResponse::ClearBody() {
  if (m_body) m_body->Clear();
  CloseBodyFile();
}

const uint8_t* CQorvHttpResponse::GetBodyData() const { return m_body ? m_body->data : nullptr; }

int32_t CQorvHttpResponse::GetBodySize() const {
  return m_body && m_body->data ? static_cast<int32_t>(m_body->size) : 0;
}

void CQorvHttpResponse::GetBodyText(std::u16string& out) const {
  out.clear();
  if (!m_bodyIsFile || !m_body || !m_body->data) {
    return;
  }
  out.assign(reinterpret_cast<const char16_t*>(m_body->data), m_body->size / 2);
}

void CQorvHttpResponse::SetLastModifiedNow() { m_lastModified = Now(); }

bool CQorvHttpResponse::IsLocalRedirectTarget(const std::u16string& url) {
  if (url.empty()) {
    return false;
  }
  for (char16_t c : url) {
    if (c < 32 || c == 127 || c == u'\\') {
      return false;
    }
  }
  if (url.size() >= 2 && url[0] == u'/' && url[1] == u'/') {
    return false;  // another host, scheme-relative
  }
  // A scheme is letters, digits, "+", "-" and "." before a colon that comes
  // before any "/", "?" or "#".
  size_t stop = url.find_first_of(u"/?#");
  size_t colon = url.find(u':');
  return colon == std::u16string::npos || (stop != std::u16string::npos && colon > stop);
}

void CQorvHttpResponse::Redirect(const std::u16string& url) {
  if (IsLocalRedirectTarget(url)) {
    m_location = url;
  } else {
    m_location = m_urlDir.empty() || !IsLocalRedirectTarget(m_urlDir) ? u"/" : m_urlDir;
  }
  m_status = 301;
  ClearBody();
}

void CQorvHttpResponse::SetAttachmentName(const std::u16string& name) {
  // The quoted form for every client: ASCII only, quote and backslash
  // escaped, control characters dropped; the exact name percent-encoded as
  // UTF-8 beside it for the clients that read filename*.
  std::u16string quoted;
  std::u16string encoded;
  for (char16_t c : name) {
    if (c < 32 || c == 127) {
      continue;
    }
    if (c == u'"' || c == u'\\') {
      quoted.push_back(u'\\');
      quoted.push_back(c);
    } else {
      quoted.push_back(c < 128 ? c : u'_');
    }
  }
  std::string bytes = ToUtf8(name);
  static const char kHex[] = "0123456789ABCDEF";
  for (char b : bytes) {
    unsigned char u = static_cast<unsigned char>(b);
    if ((u >= 'A' && u <= 'Z') || (u >= 'a' && u <= 'z') || (u >= '0' && u <= '9') ||
        u == '-' || u == '.' || u == '_' || u == '~') {
      encoded.push_back(u);
    } else if (u >= 32 && u != 127) {
      encoded.push_back(u'%');
      encoded.push_back(static_cast<char16_t>(kHex[u >> 4]));
      encoded.push_back(static_cast<char16_t>(kHex[u & 15]));
    }
  }
  m_extraHeaders.Set(u"Content-Disposition",
                     u"attachment; filename=\"" + quoted + u"\"; filename*=UTF-8''" + encoded);
}

bool CQorvHttpResponse::TakeBody(bool utf8, std::u16string& message) {
  if (utf8 && !m_body->ConvertToWide(kUtf8CodePage)) {
    message = QorvTranslate(u"Convert stream from utf8 to wide chars failed.");
    return false;
  }
  m_bodyIsFile = false;
  m_sendAsUtf8 = utf8;
  m_status = 200;
  return true;
}

bool CQorvHttpResponse::LoadFile(bool utf8, const std::u16string& path, std::u16string& message) {
  if (!CheckFileExists(path)) {
    m_status = 404;
    message = QorvFormatText(u"File %s not exist.", path);
    return false;
  }
  message.clear();
  if (!m_body) {
    return false;
  }
  if (!m_body->LoadFromFile(path)) {
    message = QorvFormatText(u"Load file %s failed.", path);
    return false;
  }
  if (!TakeBody(utf8, message)) {
    return false;
  }
  FileLastWriteLocal(path, m_lastModified);
  return true;
}

bool CQorvHttpResponse::LoadFileBytes(const std::string& bytes, const struct stat& info,
                                      std::u16string& message) {
  return TakeFileBytes(false, bytes, info, message);
}

bool CQorvHttpResponse::LoadFileText(const std::string& units, const struct stat& info,
                                     std::u16string& message) {
  return TakeFileBytes(true, units, info, message);
}

bool CQorvHttpResponse::TakeFileBytes(bool utf8, const std::string& bytes,
                                      const struct stat& info, std::u16string& message) {
  message.clear();
  if (!m_body || bytes.size() >= UINT32_MAX) {
    return false;
  }
  m_body->Clear();
  if (!bytes.empty() && m_body->Write(bytes.data(), static_cast<uint32_t>(bytes.size())) !=
                            static_cast<uint32_t>(bytes.size())) {
    m_body->Clear();
    return false;
  }
  // The units are converted already: TakeBody has nothing to convert.
  TakeBody(false, message);
  m_sendAsUtf8 = utf8;
  m_lastModified = LastWriteLocal(info);
  return true;
}

bool CQorvHttpResponse::SetBodyFromStream(bool utf8, const CQorvStream& stream,
                                          std::u16string& message) {
  message.clear();
  if (!m_body) {
    return false;
  }
  if (!m_body->Assign(stream)) {
    message = QorvTranslate(u"Copy stream failed.");
    return false;
  }
  if (!TakeBody(utf8, message)) {
    return false;
  }
  m_lastModified = Now();
  return true;
}

bool CQorvHttpResponse::SetBodyFileName(const std::u16string& path, std::u16string& message) {
  if (!CheckFileExists(path)) {
    m_status = 404;
    message = QorvFormatText(u"File %s not exist.", path);
    return false;
  }
  message.clear();
  if (!m_body) {
    return false;
  }
  int file = open(ToNativePathBytes(path).c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY);
  struct stat info {};
  if (file < 0 || fstat(file, &info) != 0 || !S_ISREG(info.st_mode)) {
    if (file >= 0) close(file);
    message = QorvFormatText(u"Load file %s failed.", path);
    return false;
  }
  SetBodyFile(file, info, path);
  if (!m_bodyIsFile) {
    message = QorvTranslate(u"Memory not enough.");
    return false;
  }
  return true;
}

void CQorvHttpResponse::SetBodyFile(int file, const struct stat& info, const std::u16string& name) {
  ClearBody();
  m_bodyIsFile = false;
  if (!m_body || !m_body->WriteString(name)) {
    close(file);
    return;
  }
  m_bodyFile = file;
  m_bodyFileLength = static_cast<int64_t>(info.st_size);
  m_bodyIsFile = true;
  m_sendAsUtf8 = true;
  m_lastModified = LastWriteLocal(info);
  m_status = 200;
}

bool CQorvHttpResponse::CopyBodyTo(CQorvStream& stream, std::u16string& message) const {
  message.clear();
  return m_body && stream.Assign(*m_body);
}

bool CQorvHttpResponse::WriteHeader(CQorvStream& stream, bool withBody) {
  stream.Clear();
  if (m_sendAsUtf8 && !m_bodyIsFile && m_body && m_body->size > 0) {
    m_body->ConvertFromWide(kUtf8CodePage);
    m_sendAsUtf8 = false;  // converted once
  }
  uint64_t length = 0;
  if (m_bodyIsFile) {
    length = static_cast<uint64_t>(m_bodyFileLength);
  } else {
    length = static_cast<uint64_t>(GetBodySize());
  }
  std::string out;
  out.reserve(512);
  out.append("HTTP/");
  AppendHeaderValue(out, m_version);
  out.push_back(' ');
  out.append(std::to_string(m_status));
  out.append(ReasonOf(m_status));
  out.append("\r\n");
  AppendLine(out, "Server: ", m_server);
  const std::u16string lastModified = HttpDateOf(m_lastModified);
  AppendLine(out, "Last-Modified: ", lastModified);
  AppendLine(out, "Date: ", HttpDateOf(Now()));
  out.append(m_acceptRanges ? "Accept-Ranges: bytes\r\n" : "Accept-Ranges: none\r\n");
  if (m_keepAlive) {
    out.append("Connection: Keep-Alive\r\nKeep-Alive: timeout=");
    out.append(std::to_string(m_keepAliveTimeout));
    out.append(", max=");
    out.append(std::to_string(m_keepAliveMax));
    out.append("\r\n");
  } else {
    // The connection ends after this response; saying so lets an HTTP/1.1
    // client (which assumes it stays open) open a new one at once.
    out.append("Connection: close\r\n");
  }
  if (!m_location.empty()) {
    AppendLine(out, "Location: ", m_location);
  }
  if (!m_cacheable) {
    if (CQorvStrings::StringToFloat(m_version) >= 1.1L) {
      out.append("Cache-Control: no-cache\r\n");
    } else {
      out.append("Pragma: no-cache\r\n");
    }
    AppendLine(out, "Expires: ", lastModified);
  }
  if (withBody) {
    out.append("Content-Length: ");
    out.append(std::to_string(length));
    out.append("\r\n");
    AppendLine(out, "Content-Type: ", m_contentType);
    if (!m_cookies.IsEmpty()) {
      m_cookies.Remove(u"path");
      m_cookies.Remove(u"domain");
      std::u16string path = m_cookiePath.empty() ? std::u16string(u"/") : m_cookiePath;
      for (const auto& [name, value] : m_cookies) {
        // A cookie that cannot be written as it is (a blank, a semicolon,
        // a control or non-ASCII character) is not sent at all.
        if (!IsCookieName(name) || !IsCookieValue(value)) {
          continue;
        }
        out.append("Set-Cookie: ");
        out.append(ToUtf8(name));
        out.push_back('=');
        out.append(ToUtf8(value));
        out.append("; Path=");
        AppendHeaderValue(out, path);
        out.append("; HttpOnly; SameSite=Lax\r\n");
      }
    }
  }
  // Every response: no guessing of types from the bytes, no showing in a
  // frame of another page.
  out.append("X-Content-Type-Options: nosniff\r\nX-Frame-Options: DENY\r\n");
  for (const auto& [name, value] : m_extraHeaders) {
    if (QorvHttpEqualsIgnoreCase(name, u"X-Content-Type-Options") ||
        QorvHttpEqualsIgnoreCase(name, u"X-Frame-Options")) {
      continue;  // written above, once
    }
    AppendHeaderValue(out, name);
    if (!value.empty()) {
      out.append(": ");
      AppendHeaderValue(out, value);
    }
    out.append("\r\n");
  }
  out.append("\r\n");
  return stream.Write(out.data(), static_cast<uint32_t>(out.size())) == out.size();
}

void CQorvHttpResponse::ApplyTemplate(const CQorvStringMap& map) {
  if (!m_body || m_body->size == 0 || map.IsEmpty()) {
    return;
  }
  std::u16string_view text(reinterpret_cast<const char16_t*>(m_body->data), m_body->size / 2);
  std::u16string out;
  out.reserve(text.size() + text.size() / 4);
  std::u16string key;
  std::u16string value;
  size_t at = 0;
  while (at < text.size()) {
    size_t open = text.find(u"<%", at);
    if (open == std::u16string_view::npos) {
      break;
    }
    size_t close = text.find(u"%>", open + 2);
    if (close == std::u16string_view::npos) {
      break;
    }
    // A marker never spans another "<%": the innermost opening counts.
    size_t inner = text.rfind(u"<%", close);
    if (inner != std::u16string_view::npos && inner > open) {
      out.append(text.substr(at, inner - at));
      open = inner;
    } else {
      out.append(text.substr(at, open - at));
    }
    key.assign(text.substr(open, close + 2 - open));
    if (map.Get(key, value)) {
      out.append(value);
    } else {
      out.append(key);
    }
    at = close + 2;
  }
  out.append(text.substr(at));
  m_body->Clear();
  m_body->WriteString(out);
}
