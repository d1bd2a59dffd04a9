// Helpers shared by the fuzz targets: turning the fuzzer's bytes into the
// program's texts and stopping on a broken expectation.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "foundation/strings.h"

namespace QorvFuzz {

// UTF-16 code units taken two bytes at a time, little-endian, so that every
// unit (lone surrogates and NUL included) can occur. An odd last byte is
// dropped.
inline std::u16string Units(const uint8_t* data, size_t size) {
  std::u16string text(size / 2, u'\0');
  for (size_t i = 0; i < text.size(); ++i) {
    text[i] = static_cast<char16_t>(data[2 * i] | (data[2 * i + 1] << 8));
  }
  return text;
}

// The bytes read as UTF-8 by the system's lenient decoder (bad bytes become
// U+FFFD), which lets the fuzzer work with readable text.
inline std::u16string Utf8Text(const uint8_t* data, size_t size) {
  return CQorvStrings::Utf8ToStringText(std::string(reinterpret_cast<const char*>(data), size));
}

// One of the two readings, chosen by the first byte (even: UTF-8, odd:
// code units); the rest of the input is the text.
inline std::u16string AnyText(const uint8_t* data, size_t size) {
  if (size == 0) {
    return std::u16string();
  }
  return (data[0] & 1) != 0 ? Units(data + 1, size - 1) : Utf8Text(data + 1, size - 1);
}

// A broken expectation is a finding like a crash: report it and abort so
// that libFuzzer keeps the input.
[[noreturn]] inline void Fail(const char* what) {
  std::fprintf(stderr, "fuzz expectation failed: %s\n", what);
  std::abort();
}

inline void Expect(bool condition, const char* what) {
  if (!condition) {
    Fail(what);
  }
}

}  // namespace QorvFuzz
