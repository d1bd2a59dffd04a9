// CQorvVariant: one text with integer and "true"/"false" readings; the
// value type of the key-value container.
#pragma once

#include <cstdint>
#include <string>

class CQorvVariant {
public:
  CQorvVariant() = default;
  // A null text reads as empty.
  explicit CQorvVariant(const char16_t* text);
  explicit CQorvVariant(const std::u16string& text) : m_text(text) {}
  // A text in the ANSI code page.
  explicit CQorvVariant(const char* ansiText);
  // "true" or "false".
  explicit CQorvVariant(bool flag) : m_text(BoolToStr(flag)) {}

  void GetString(std::u16string& out) const { out = m_text; }
  const std::u16string& GetString() const { return m_text; }
  void SetText(const std::u16string& text) { m_text = text; }
  bool AsBool() const { return StrToBool(m_text); }
  int32_t AsInt() const { return StrToInt(m_text); }

  // "true" and "false" in any case; any other text is read as a whole
  // signed 32-bit integer (0 when it is not one) and is true when not 0.
  static bool StrToBool(const std::u16string& text);
  static std::u16string BoolToStr(bool value);
  // The whole text read as a signed 32-bit integer (leading blanks and a
  // sign allowed); 0 when it is not one, so "12abc" gives 0.
  static int32_t StrToInt(const std::u16string& text);

private:
  std::u16string m_text;
};
