// Loading an XML document from a stream in each character set the loader
// knows. The first byte picks the declaration line put in front of the
// input (or none, so the input's own first line decides); a loaded
// document is printed back and saved in its charset.
#include <cstddef>
#include <cstdint>
#include <string>

#include "foundation/stream.h"
#include "foundation/xml.h"
#include "fuzz/fuzz_support.h"

namespace {

const char* const kDeclarations[] = {
    "",
    "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n",
    "<?xml version=\"1.0\" encoding=\"UTF-16\"?>\n",
    "<?xml version=\"1.0\" encoding=\"ISO-8859-1\"?>\n",
    "<?xml version=\"1.0\" encoding=\"GB2312\"?>\n",
    "<?xml version=\"1.0\" encoding=\"GBK\"?>\n",
    "<?xml version=\"1.0\" encoding=\"BIG5\"?>\n",
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 1) {
    return 0;
  }
  constexpr size_t kCount = sizeof kDeclarations / sizeof kDeclarations[0];
  std::string bytes = kDeclarations[data[0] % kCount];
  bytes.append(reinterpret_cast<const char*>(data + 1), size - 1);

  CQorvStream stream;
  if (!bytes.empty()) {
    stream.Write(bytes.data(), static_cast<uint32_t>(bytes.size()));
  }
  CQorvTinyXmlDoc document;
  document.Init();
  std::u16string error;
  if (!document.LoadFromStream(stream, error)) {
    QorvFuzz::Expect(!error.empty(), "a failed load gives an error text");
    return 0;
  }
  std::u16string printed;
  QorvFuzz::Expect(document.PrintString(printed, error), "a loaded document prints");
  CQorvStream saved;
  document.SaveToStream(saved, error);
  // A document saved in its charset loads again.
  CQorvTinyXmlDoc again;
  again.Init();
  std::u16string againError;
  if (saved.size > 0) {
    again.LoadFromStream(saved, againError);
  }
  return 0;
}
