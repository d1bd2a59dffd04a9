/*
 * Splits plain HTTP URLs into host, port and path, and spots https addresses, with small ASCII
 * helpers for comparing and trimming byte texts. SplitHttpUrl first rejects control bytes, then
 * walks the text once with one index that moves from the host to the port to the path.
 */
#include "support/http/http_url.h"

namespace {

// Leading zeros are allowed, so the port text is capped by length: 15 characters pass and 16 fail,
// even when the value is 80.
constexpr size_t kMaxPortText = 15;

bool HasControlByte(std::string_view text) {
  for (char ch : text) {
    const auto c = static_cast<unsigned char>(ch);
    if (c < 0x20 || c == 0x7F) return true;
  }
  return false;
}

bool ParsePort(std::string_view text, int32_t& port) {
  if (text.empty()) {
    port = kHttpDefaultPort;
    return true;
  }
  int32_t value = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return false;
    value = value * 10 + (c - '0');
    // Checking after each digit keeps value within int32_t: it is at most 655359 when it is
    // refused.
    if (value > 65535) return false;
  }
  if (value < 1) return false;
  port = value;
  return true;
}

char FoldAscii(char c) {
  return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c;
}

}  // namespace

bool EqualsIgnoreCaseAscii(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    if (FoldAscii(a[i]) != FoldAscii(b[i])) return false;
  }
  return true;
}

std::string_view TrimBlanks(std::string_view text) {
  while (!text.empty() && static_cast<unsigned char>(text.front()) <= 0x20) text.remove_prefix(1);
  while (!text.empty() && static_cast<unsigned char>(text.back()) <= 0x20) text.remove_suffix(1);
  return text;
}

bool SplitHttpUrl(std::string_view url, std::string& host, int32_t& port, std::string& path) {
  if (HasControlByte(url)) return false;
  const size_t marker = url.find("://");
  size_t i = (marker == std::string_view::npos) ? 0 : marker + 3;
  const size_t hostStart = i;
  while (i < url.size() && url[i] != ':' && url[i] != '/') ++i;
  const std::string_view hostText = url.substr(hostStart, i - hostStart);
  if (hostText.empty() || hostText.size() > kHttpMaxHostLength) return false;

  int32_t portValue = kHttpDefaultPort;
  if (i < url.size() && url[i] == ':') {
    ++i;
    size_t portStart = i;
    while (i < url.size()) {
      if (url[i] == '/') {
        // A "//" restarts the port text: "host:80//8080/p" gives port 8080 and path "/p".
        if (i + 1 < url.size() && url[i + 1] == '/') {
          i += 2;
          portStart = i;
          continue;
        }
        break;
      }
      ++i;
    }
    const std::string_view portText = url.substr(portStart, i - portStart);
    if (portText.size() > kMaxPortText || !ParsePort(portText, portValue)) return false;
  }

  // The outputs are assigned only here, so a false return leaves host, port and path as the caller
  // had them.
  host.assign(hostText);
  port = portValue;
  if (i < url.size()) {
    path.assign(url.substr(i));
  } else {
    path = "/";
  }
  return true;
}

bool IsRefusedUrlScheme(std::string_view url) {
  const size_t marker = url.find("://");
  if (marker == std::string_view::npos) return false;
  std::string_view scheme = url.substr(0, marker);
  const size_t slash = scheme.rfind('/');
  if (slash != std::string_view::npos) scheme.remove_prefix(slash + 1);
  return EqualsIgnoreCaseAscii(TrimBlanks(scheme), "https");
}
