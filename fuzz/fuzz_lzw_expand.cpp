// The "LZWC01" expander through the buffer form of the unpacker with a
// small limit: it must fail cleanly or give at most the limit, never read
// or write out of bounds or loop for ever.
//
// The first byte holds flags. Bit 0: a key is given (mode 1 streams are
// enciphered under it). Bit 1: the caller's limit is 0 (the library's own
// default) instead of a small one. Bit 2: the rest is not a packed stream
// but a text that is packed first (in mode 0 or, with bit 3, mode 1) and
// then damaged by the edits that follow it, so that the expander sees
// well-formed headers and code streams with a few wrong bits; without
// edits the text must come back unchanged.
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <vector>

#include "foundation/heap.h"
#include "fuzz/fuzz_support.h"
#include "support/knl/packing.h"

namespace {

constexpr int32_t kLimit = 4096;
const char kKey[] = "fuzz-key";

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 1) {
    return 0;
  }
  const uint8_t flags = data[0];
  const void* key = (flags & 1) != 0 ? kKey : nullptr;
  const int32_t keyLength = (flags & 1) != 0 ? 8 : 0;
  const int32_t limit = (flags & 2) != 0 ? 0 : kLimit;
  const int32_t cancel = 0;

  std::vector<uint8_t> input(data + 1, data + size);
  size_t plainLength = 0;
  size_t edits = 0;
  if ((flags & 4) != 0) {
    // The text is the part up to the first 0xFF; each edit after it is a
    // two-byte offset and a byte to XOR in.
    plainLength = input.size();
    for (size_t i = 0; i < input.size(); ++i) {
      if (input[i] == 0xFF) {
        plainLength = i;
        break;
      }
    }
    int32_t packedLength = 0;
    static const uint8_t kEmpty = 0;
    const uint8_t* plainBytes = plainLength > 0 ? input.data() : &kEmpty;
    void* packed = QorvCompressBuffer(plainBytes, static_cast<int32_t>(plainLength),
                                      &packedLength, key, keyLength, &cancel, (flags & 8) ? 1 : 0);
    QorvFuzz::Expect(packed != nullptr, "any text packs");
    std::vector<uint8_t> stream(static_cast<uint8_t*>(packed),
                                static_cast<uint8_t*>(packed) + packedLength);
    ProcessHeapFree(packed);
    for (size_t i = plainLength + 1; i + 2 < input.size(); i += 3) {
      const size_t offset = (input[i] | (input[i + 1] << 8)) % stream.size();
      stream[offset] ^= input[i + 2];
      ++edits;
    }
    std::vector<uint8_t> plain(input.begin(), input.begin() + static_cast<ptrdiff_t>(plainLength));
    input.swap(stream);
    stream.swap(plain);
    if (edits == 0 && (limit == 0 || plainLength <= static_cast<size_t>(limit))) {
      int32_t outLength = -1;
      void* out = QorvExpandBuffer(input.data(), static_cast<int32_t>(input.size()), &outLength,
                                   key, keyLength, &cancel, limit);
      QorvFuzz::Expect(out != nullptr, "a packed text unpacks");
      QorvFuzz::Expect(static_cast<size_t>(outLength) == stream.size() &&
                           (stream.empty() || std::memcmp(out, stream.data(), stream.size()) == 0),
                       "a packed text unpacks unchanged");
      ProcessHeapFree(out);
      return 0;
    }
  }

  int32_t outLength = -1;
  void* out = QorvExpandBuffer(input.empty() ? nullptr : input.data(),
                               static_cast<int32_t>(input.size()), &outLength, key,
                               keyLength, &cancel, limit);
  if (out == nullptr) {
    QorvFuzz::Expect(outLength == 0, "a failed expansion reports length 0");
    return 0;
  }
  QorvFuzz::Expect(outLength >= 0, "an expansion has a length");
  if (limit > 0) {
    QorvFuzz::Expect(outLength <= limit, "an expansion stays within the limit");
  }
  // The block holds the bytes and a NUL after them.
  QorvFuzz::Expect(static_cast<const uint8_t*>(out)[outLength] == 0, "the result ends in NUL");
  ProcessHeapFree(out);
  return 0;
}
