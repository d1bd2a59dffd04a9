// The ini reader (lang.cfg, the manager's language list) on arbitrary
// bytes: parse, read every section's keys, write a key and serialize.
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "foundation/ini.h"
#include "fuzz/fuzz_support.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  // A buffered store is never read from or written to its file here.
  CQorvIniStore store(u"/nonexistent/fuzz.ini", true);
  store.Parse(std::string(reinterpret_cast<const char*>(data), size));
  std::vector<std::u16string> names;
  store.ReadSectionNames(names);
  std::u16string value;
  for (const std::u16string& name : names) {
    store.ReadString(name, u"key", value);
  }
  store.WriteString(u"fuzz", u"key", u"value");
  const std::string bytes = store.Serialize();
  // What it writes reads back with the written key in place.
  CQorvIniStore again(u"/nonexistent/fuzz.ini", true);
  again.Parse(bytes);
  QorvFuzz::Expect(again.ReadString(u"fuzz", u"key", value), "the written key reads back");
  return 0;
}
