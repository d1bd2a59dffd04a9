#include "webserver/pages/page_urls.h"

namespace {

// The longest redirect target accepted (a browser URL of this size is
// already unusual; longer ones are refused rather than echoed).
constexpr size_t kMaxRedirectLength = 2048;

bool IsSchemeChar(char16_t c) {
  return (c >= u'a' && c <= u'z') || (c >= u'A' && c <= u'Z') || (c >= u'0' && c <= u'9') ||
         c == u'+' || c == u'-' || c == u'.';
}

}  // namespace

bool IsLocalRedirectTarget(const std::u16string& url) {
  if (url.empty() || url.size() > kMaxRedirectLength) {
    return false;
  }
  for (char16_t c : url) {
    if (c < 0x20 || c == 0x7f || c == u'\\' || c == 0x2028 || c == 0x2029) {
      return false;
    }
  }
  // Browsers drop leading blanks before they read a scheme.
  if (url[0] == u' ' || (url.size() >= 2 && url[0] == u'/' && url[1] == u'/')) {
    return false;
  }
  // A scheme is letters, digits, "+", "-" and "." before the first ":" that
  // comes ahead of any "/", "?" or "#"; a relative reference has none.
  for (char16_t c : url) {
    if (c == u':') {
      return false;
    }
    if (c == u'/' || c == u'?' || c == u'#') {
      break;
    }
    if (!IsSchemeChar(c)) {
      break;
    }
  }
  return true;
}

std::u16string LocalRedirectTarget(const std::u16string& url, const std::u16string& fallback) {
  return IsLocalRedirectTarget(url) ? url : fallback;
}

bool IsPasswordDigestText(const std::u16string& text) {
  if (text.size() != 32) {
    return false;
  }
  for (char16_t c : text) {
    if (!((c >= u'0' && c <= u'9') || (c >= u'a' && c <= u'f'))) {
      return false;
    }
  }
  return true;
}
