// CQorvStream::ReadLine over arbitrary bytes with every line limit and both
// NUL rules: each call either ends the reading or moves the position
// forward, so reading a whole stream always ends.
#include <cstddef>
#include <cstdint>
#include <string>

#include "foundation/stream.h"
#include "fuzz/fuzz_support.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 2) {
    return 0;
  }
  const bool stopAtNul = (data[0] & 1) != 0;
  // Limits from 1 byte up, the small ones most often.
  const int32_t maxBytes = 1 + data[1] % 64 + ((data[0] & 2) != 0 ? 8192 : 0);
  CQorvStream stream;
  stream.Write(data + 2, static_cast<uint32_t>(size - 2));
  stream.Seek(0, 0);
  std::u16string line;
  uint32_t last = stream.position;
  size_t lines = 0;
  while (stream.ReadLine(stopAtNul, line, maxBytes)) {
    QorvFuzz::Expect(stream.position > last, "a line read moves the position");
    QorvFuzz::Expect(stream.position <= stream.size, "the position stays in the stream");
    QorvFuzz::Expect(stream.position - last <= static_cast<uint32_t>(maxBytes),
                     "a line takes at most its limit and the LF of a CR LF");
    last = stream.position;
    ++lines;
  }
  QorvFuzz::Expect(lines <= size, "at most one line per byte");
  return 0;
}
