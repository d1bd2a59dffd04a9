// ParseHttpDate on arbitrary texts: a date it accepts formats back into a
// date it accepts again.
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <string>

#include "foundation/datetime.h"
#include "fuzz/fuzz_support.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::u16string text = QorvFuzz::AnyText(data, size);
  double value = -1;
  if (!ParseHttpDate(text, value)) {
    QorvFuzz::Expect(value == 0, "a refused date gives 0");
    return 0;
  }
  QorvFuzz::Expect(std::isfinite(value), "an accepted date is finite");
  const std::u16string formatted = FormatHttpDate(value);
  if (!formatted.empty()) {
    double again = 0;
    QorvFuzz::Expect(ParseHttpDate(formatted, again), "a formatted date parses");
  }
  return 0;
}
