// CQorvNameValueMap::Parse on arbitrary texts, with and without unique
// names, and the joining of what it read.
#include <cstddef>
#include <cstdint>
#include <string>

#include "foundation/containers.h"
#include "fuzz/fuzz_support.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 1) {
    return 0;
  }
  const bool unique = (data[0] & 2) != 0;
  const std::u16string text = QorvFuzz::AnyText(data, size);
  CQorvNameValueMap map;
  QorvFuzz::Expect(map.Parse(false, unique, text), "Parse is always true");
  for (const auto& entry : map) {
    QorvFuzz::Expect(!entry.first.empty(), "names are never empty");
  }
  std::u16string joined;
  map.Join(joined, u"=", u";");
  // Parsing the same text again, keeping the entries, adds nothing new
  // without unique names.
  const int32_t count = map.Count();
  map.Parse(true, unique, text);
  if (!unique) {
    QorvFuzz::Expect(map.Count() == count, "a repeated parse adds no names");
  }
  return 0;
}
