// The HTTP client's response-head reader and chunk-size parser, fed the
// input's lines as the connection's line reader would hand them over.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "fuzz/fuzz_support.h"
#include "support/http/http_response.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  CQorvHttpResponseHead head;
  CQorvHttpResponseHead::Step step = CQorvHttpResponseHead::Step::More;
  size_t start = 0;
  // The test uses <= so that an empty input, or the empty piece after a final '\n', is still
  // handed over as a line; "A\n" gives "A" then "", and start then passes the size and ends the
  // loop. Lines are cut at '\n' only, so any '\r' stays at the end.
  while (start <= text.size()) {
    size_t end = text.find('\n', start);
    if (end == std::string_view::npos) {
      end = text.size();
    }
    std::string_view line = text.substr(start, end - start);
    // Once AddLine answers anything but More, no further lines reach the head and the step stays
    // as it was.
    if (step == CQorvHttpResponseHead::Step::More) {
      step = head.AddLine(line);
    }
    // Each line is also tried as a chunk-size line and as a decimal, whatever the head's step.
    uint32_t chunk = 0;
    if (ParseChunkSizeLine(line, chunk) == ChunkSizeLine::Size) {
      QorvFuzz::Expect(chunk <= kHttpMaxBodyLength, "a chunk size stays within the body limit");
    }
    int64_t number = 0;
    if (ParseDecimal(line, 1000000, number)) {
      QorvFuzz::Expect(number >= 0 && number <= 1000000, "a decimal stays within its maximum");
    }
    HeaderValueHasToken(line, "close");
    start = end + 1;
  }
  if (step != CQorvHttpResponseHead::Step::Bad && head.HasLength()) {
    QorvFuzz::Expect(head.Length() >= 0, "a content length is not negative");
  }
  return 0;
}
