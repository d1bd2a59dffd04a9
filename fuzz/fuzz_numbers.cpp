// The number readers of the string helpers on arbitrary texts, and the
// id-list reading: a list written back as text reads as the same list.
#include <cstddef>
#include <cstdint>
#include <string>

#include "foundation/array.h"
#include "foundation/strings.h"
#include "fuzz/fuzz_support.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::u16string text = QorvFuzz::AnyText(data, size);
  CQorvStrings::StringToInt(text);
  CQorvStrings::StringToInt64(text);
  CQorvStrings::StringToFloat(text);
  CQorvStrings::WideToInt(text.c_str());
  CQorvStrings::WideToFloat(text.c_str());

  CQorvArray<int64_t> values;
  CQorvStrings::TextToInt64Array(text, values, u",");
  std::u16string written;
  QorvFuzz::Expect(CQorvStrings::Int64ArrayToText(values, written), "a list writes");
  CQorvArray<int64_t> again;
  CQorvStrings::TextToInt64Array(written, again, u",");
  QorvFuzz::Expect(again.Count() == values.Count(), "a written list reads the same count");
  for (int32_t i = 0; i < values.Count(); ++i) {
    QorvFuzz::Expect(again.GetAt(i) == values.GetAt(i), "a written list reads the same ids");
  }
  return 0;
}
