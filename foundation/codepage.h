// Conversion between UTF-16 and byte encodings. UTF-8 is the project's own
// lenient codec: bad input never fails, it becomes U+FFFD (decoding) or
// EF BF BD (a lone surrogate when encoding). Other code pages go through
// iconv with the same substitution rules.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

namespace QorvCodePage {

void DecodeUtf8(const char* bytes, size_t count, std::u16string& out);
void EncodeUtf8(const char16_t* text, size_t count, std::string& out);

// Any code page number; 65001 uses the codec above, others iconv. False when
// the code page is unknown or the conversion cannot run.
bool Decode(uint32_t codePage, const char* bytes, size_t count, std::u16string& out);
bool Encode(uint32_t codePage, const char16_t* text, size_t count, std::string& out);

// How many iconv converters have been opened so far (each is kept and used
// again by later conversions of the same code page and direction).
size_t OpenedConverterCount();

}  // namespace QorvCodePage
