/*
 * Converts the variant's text to bool and int. StrToBool accepts "true" or "false" in any case,
 * and otherwise falls back to StrToInt on the original text.
 */
#include "foundation/variant.h"

#include "foundation/strings.h"

CQorvVariant::CQorvVariant(const char16_t* text) : m_text(text ? text : u"") {}

CQorvVariant::CQorvVariant(const char* ansiText) {
  if (ansiText) {
    // A null pointer leaves the text empty.
    CQorvStrings::AnsiToString(ansiText, -1, m_text);
  }
}

bool CQorvVariant::StrToBool(const std::u16string& text) {
  std::u16string lower = CQorvStrings::LowerCaseLocale(text);
  if (lower == u"true") {
    return true;
  }
  if (lower == u"false") {
    return false;
  }
  return StrToInt(text) != 0;
}

std::u16string CQorvVariant::BoolToStr(bool value) { return value ? u"true" : u"false"; }

int32_t CQorvVariant::StrToInt(const std::u16string& text) {
  size_t at = 0;
  while (at < text.size() && (text[at] == u' ' || text[at] == u'\t')) {
    ++at;
  }
  bool negative = false;
  if (at < text.size() && (text[at] == u'+' || text[at] == u'-')) {
    negative = text[at] == u'-';
    ++at;
  }
  // An empty text, blanks only, or a lone sign gives 0.
  if (at == text.size()) {
    return 0;
  }
  int64_t value = 0;
  for (; at < text.size(); ++at) {
    char16_t unit = text[at];
    if (unit < u'0' || unit > u'9') {
      return 0;
    }
    value = value * 10 + (unit - u'0');
    // INT32_MAX + 1 is allowed so that "-2147483648" parses; checking after each digit keeps
    // int64_t from overflowing on long texts.
    if (value > static_cast<int64_t>(INT32_MAX) + 1) {
      return 0;
    }
  }
  if (negative) {
    value = -value;
  }
  // "2147483648" without a minus gets here and is rejected.
  if (value > INT32_MAX || value < INT32_MIN) {
    return 0;
  }
  return static_cast<int32_t>(value);
}
