/*
 * URL coding of byte texts. Encoding keeps unreserved ASCII, turns a blank into "+" and writes
 * every other byte as "%" with two upper-case hex digits. Decoding reverses this without ever
 * failing, reading any character as some digit value.
 */
#include "support/http/url_coding.h"

#include <cstdint>

namespace {

bool IsKeptByte(unsigned char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
         c == '-' || c == '_' || c == '.' || c == '~';
}

uint32_t DigitValue(unsigned char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'A' && c <= 'Z') return c - 'A' + 10;
  if (c >= 'a' && c <= 'z') return c - 'a' + 10;
  // Any other byte counts as its own code: "%" is 37, so "%%4" gives (37 x 16 + 4) mod 256.
  return c;
}

}  // namespace

std::string UrlEncodeText(std::string_view text) {
  static const char kHex[] = "0123456789ABCDEF";
  std::string out;
  out.reserve(text.size() * 3);
  for (char ch : text) {
    const auto c = static_cast<unsigned char>(ch);
    if (IsKeptByte(c)) {
      out.push_back(ch);
    } else if (c == ' ') {
      out.push_back('+');
    } else {
      out.push_back('%');
      // 0xE4 gives kHex[14] "E" then kHex[4] "4", so "%E4".
      out.push_back(kHex[c >> 4]);
      out.push_back(kHex[c & 0x0F]);
    }
  }
  return out;
}

std::string UrlDecodeText(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    if (c == '+') {
      out.push_back(' ');
    } else if (c == '%') {
      // True only when two characters follow the "%"; i is below size, so the subtraction cannot
      // wrap. "100%" has none, so its "%" is dropped.
      if (text.size() - i > 2) {
        const uint32_t value = DigitValue(static_cast<unsigned char>(text[i + 1])) * 16 +
                               DigitValue(static_cast<unsigned char>(text[i + 2]));
        out.push_back(static_cast<char>(value & 0xFF));
        i += 2;
      }
    } else {
      out.push_back(c);
    }
  }
  return out;
}
