// The UTF-8 decoder (and the code-page and byte-order-mark readers) on arbitrary
// bytes. The decoder is lenient: every input decodes, and what it gives,
// encoded as UTF-8 and decoded again, stays the same text.
#include <cstddef>
#include <cstdint>
#include <string>

#include "foundation/strings.h"
#include "fuzz/fuzz_support.h"
#include "support/http/http_body_clients.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const char* bytes = reinterpret_cast<const char*>(data);
  const auto count = static_cast<int32_t>(size);
  std::u16string text;
  QorvFuzz::Expect(CQorvStrings::Utf8ToString(bytes, count, text), "UTF-8 always decodes");
  std::string encoded;
  QorvFuzz::Expect(CQorvStrings::StringToUtf8(text, encoded), "a decoded text encodes");
  std::u16string again;
  QorvFuzz::Expect(CQorvStrings::Utf8ToString(encoded.data(), static_cast<int32_t>(encoded.size()),
                                              again),
                   "re-encoded text decodes");
  QorvFuzz::Expect(again == text, "decode(encode(decode(x))) == decode(x)");

  // The same bytes as code units, encoded to UTF-8 and back.
  std::u16string units = QorvFuzz::Units(data, size);
  std::string unitsUtf8;
  CQorvStrings::WideToUtf8(units.data(), static_cast<int32_t>(units.size()), unitsUtf8);
  CQorvStrings::Utf8ToAnsi(bytes, count, encoded);
  CQorvStrings::AnsiToUtf8(bytes, count, encoded);

  // A downloaded file's text, its byte-order mark choosing the decoder.
  DecodeTextWithByteOrderMark(data, size);

  // The code pages read through iconv.
  for (uint32_t codePage : {936u, 950u}) {
    std::u16string wide;
    CQorvStrings::CodePageToString(codePage, bytes, count, wide);
    std::string back;
    CQorvStrings::WideToCodePage(codePage, wide.data(), static_cast<int32_t>(wide.size()), back);
  }
  return 0;
}
