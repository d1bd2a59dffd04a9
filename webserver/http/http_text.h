// Small text tests of the HTTP server, shared by its units.
#pragma once

#include <string_view>

// ASCII letters compared without case, every other code unit exactly
// (header names, methods, "chunked", "http://").
inline bool QorvHttpEqualsIgnoreCase(std::u16string_view a, std::u16string_view b) {
  if (a.size() != b.size()) {
    return false;
  }
  for (size_t i = 0; i < a.size(); ++i) {
    char16_t x = a[i] >= u'A' && a[i] <= u'Z' ? static_cast<char16_t>(a[i] + 32) : a[i];
    char16_t y = b[i] >= u'A' && b[i] <= u'Z' ? static_cast<char16_t>(b[i] + 32) : b[i];
    if (x != y) {
      return false;
    }
  }
  return true;
}

// A token character (RFC 9110): letters, digits and !#$%&'*+-.^_`|~;
// header names, chunk extension names and plain values are tokens.
inline bool QorvHttpIsTokenChar(char16_t c) {
  if ((c >= u'0' && c <= u'9') || (c >= u'a' && c <= u'z') || (c >= u'A' && c <= u'Z')) {
    return true;
  }
  return c < 128 && std::u16string_view(u"!#$%&'*+-.^_`|~").find(c) != std::u16string_view::npos;
}
