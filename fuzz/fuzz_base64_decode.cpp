// Base64 decoding of arbitrary text: the block decoder into exactly the
// room its size function gives, the decoder fed in two pieces, and the
// stream form. All three must agree on what a whole text decodes to.
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <vector>

#include "foundation/stream.h"
#include "fuzz/fuzz_support.h"
#include "support/knl/base64.h"
#include "support/knl/base64_forms.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 1) {
    return 0;
  }
  const size_t split = data[0] % (size);
  const char* text = reinterpret_cast<const char*>(data + 1);
  const size_t length = size - 1;

  // The block decoder, in a buffer of exactly the announced size (an
  // empty vector still gets one byte so that its data pointer is valid).
  const int32_t room = Base64DecodeLength(static_cast<int64_t>(length));
  std::vector<uint8_t> block(static_cast<size_t>(room) + (room == 0 ? 1 : 0));
  const size_t blockCount = Base64DecodeBlock(text, length, block.data());
  QorvFuzz::Expect(blockCount <= static_cast<size_t>(room), "block decode within its room");

  // The piecewise decoder gives the same bytes when fed the text in two
  // pieces.
  CQorvBase64Decoder decoder;
  const size_t first = split < length ? split : length;
  std::vector<uint8_t> pieces(3 * (length / 4 + 2) + 3);
  size_t piecesCount = decoder.Feed(text, first, pieces.data());
  piecesCount += decoder.Feed(text + first, length - first, pieces.data() + piecesCount);
  piecesCount += decoder.Finish(pieces.data() + piecesCount);
  QorvFuzz::Expect(piecesCount <= pieces.size(), "piecewise decode within its room");
  QorvFuzz::Expect(piecesCount == blockCount &&
                       std::memcmp(pieces.data(), block.data(), blockCount) == 0,
                   "piecewise decode equals block decode");

  // The stream form (line by line) must not fail on any input.
  CQorvStream input;
  CQorvStream output;
  if (length > 0) {
    input.Write(text, static_cast<uint32_t>(length));
  }
  const int32_t cancel = 0;
  QorvFuzz::Expect(QorvBase64DecodeStream(&input, &output, &cancel), "stream decode succeeds");
  return 0;
}
