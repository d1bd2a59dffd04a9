// The key=value file reader (SystemConfig.cfg, ContentTypes.txt, the word
// lists) on arbitrary bytes, and the splitting of one line.
#include <cstddef>
#include <cstdint>
#include <string>

#include "foundation/keyvalue.h"
#include "foundation/stream.h"
#include "fuzz/fuzz_support.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  CQorvStream stream;
  if (size > 0) {
    stream.Write(data, static_cast<uint32_t>(size));
  }
  stream.Seek(0, 0);
  CQorvKeyValueContainer container;
  container.LoadFromStream(stream);
  // Every loaded entry can be read back by its key.
  std::u16string key;
  CQorvVariant value;
  for (container.First(); !container.IsEnd(); container.Next()) {
    QorvFuzz::Expect(container.GetCurrent(key, value), "the cursor gives its entry");
    CQorvVariant found;
    QorvFuzz::Expect(container.GetValue(key, found), "a loaded key is found");
  }

  // One line, split as the loader splits it.
  std::u16string line = QorvFuzz::AnyText(data, size);
  std::u16string lineKey;
  std::u16string lineValue;
  CQorvKeyValueContainer::ParseLine(line, lineKey, lineValue);
  return 0;
}
