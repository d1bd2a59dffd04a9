/*
 * Finds a script page jump in a UTF-16 page and builds the address it leads to on the same server.
 * The markers are searched in a lower-cased copy whose indices match the trimmed text, so the
 * target is read with its case kept.
 */
#include "support/http/page_jump.h"

#include "support/http/http_url.h"

namespace {

std::u16string_view TrimWide(std::u16string_view text) {
  while (!text.empty() && text.front() <= 0x20) text.remove_prefix(1);
  while (!text.empty() && text.back() <= 0x20) text.remove_suffix(1);
  return text;
}

std::u16string LowerAscii(std::u16string_view text) {
  std::u16string out(text);
  for (auto& c : out) {
    if (c >= u'A' && c <= u'Z') c = static_cast<char16_t>(c - u'A' + u'a');
  }
  return out;
}

}  // namespace

bool FindPageJump(const std::u16string& page, std::u16string& target) {
  const std::u16string_view text = TrimWide(page);
  // LowerAscii changes only A-Z, one unit for one, so an index found in lower points at the same
  // character in text.
  const std::u16string lower = LowerAscii(text);
  std::u16string_view marker = u"window.location=";
  size_t at = lower.find(marker);
  if (at == std::u16string::npos) {
    marker = u"window.open(";
    at = lower.find(marker);
    if (at == std::u16string::npos) return false;
  }
  size_t i = at + marker.size();
  if (i >= text.size()) return false;
  // The character after the marker is skipped whatever it is; only a single quote changes which
  // characters end the target.
  const char16_t opening = text[i++];
  std::u16string collected;
  for (; i < text.size(); ++i) {
    const char16_t c = text[i];
    const bool stop = c == u'>' || c == u'"' || c == u';' || (opening == u'\'' && c == u'\'');
    // A stop character with nothing collected is kept: for window.location=""" the second quote is
    // collected and the third ends the target.
    if (stop && !collected.empty()) break;
    collected.push_back(c);
  }
  const std::u16string_view trimmed = TrimWide(collected);
  if (trimmed.empty()) return false;
  target.assign(trimmed);
  return true;
}

std::string MakePageJumpUrl(const std::string& host, int32_t port, const std::string& target) {
  std::string base = host;
  if (port != kHttpDefaultPort) base += ":" + std::to_string(port);
  // Example: ("example.com", 8080, "next.html") gives "example.com:8080/next.html"; no scheme is
  // added.
  std::string url(TrimBlanks(base));
  if (target.empty() || target.front() != '/') url += "/";
  url += target;
  return url;
}
