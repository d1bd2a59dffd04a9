/*
 * Compresses or expands data with a CQorvLZW packer, on streams or on a caller's buffer. Packers
 * are pooled under a mutex: each call takes one or builds one, sets its key and its limit on
 * unpacked size, runs one operation and returns it. The buffer forms read the input through a view
 * and copy the output into a new process-heap block with a trailing zero byte.
 */
#include "support/knl/packing.h"

#include <cstring>
#include <memory>
#include <mutex>
#include <new>
#include <vector>

#include "foundation/heap.h"
#include "support/knl/lzw.h"

namespace {

// The settings of one call; the key fields are filled in by RunOnStreams or RunOnBuffer.
struct PackRequest {
  bool compress;
  int32_t mode;       // compression only
  int32_t maxLength;  // expansion only
  const int32_t* cancel;
  const uint8_t* key;
  size_t keyLength;
};

// Packers kept between calls, so that a small message does not pay for
// setting up the tables and the key schedule. At most kKeptPackers wait
// here; a caller finding none makes one.
constexpr size_t kKeptPackers = 16;
// Guards g_packers, which is shared by all threads.
std::mutex g_packersLock;
std::vector<std::unique_ptr<CQorvLZW>> g_packers;

std::unique_ptr<CQorvLZW> TakePacker() {
  {
    std::lock_guard<std::mutex> lock(g_packersLock);
    if (!g_packers.empty()) {
      std::unique_ptr<CQorvLZW> packer = std::move(g_packers.back());
      g_packers.pop_back();
      return packer;
    }
  }
  // nothrow gives null on allocation failure, and RunPacker turns that into false.
  return std::unique_ptr<CQorvLZW>(new (std::nothrow) CQorvLZW());
}

void ReturnPacker(std::unique_ptr<CQorvLZW> packer) {
  std::lock_guard<std::mutex> lock(g_packersLock);
  // Once the pool is full, the surplus packer is destroyed when its unique_ptr goes out of scope.
  if (g_packers.size() < kKeptPackers) {
    g_packers.reserve(kKeptPackers);
    g_packers.push_back(std::move(packer));
  }
}

// Takes a packer, keys it, runs the one operation and gives it back.
bool RunPacker(const PackRequest& request, CQorvStream* input, CQorvStream* output) {
  std::unique_ptr<CQorvLZW> packer = TakePacker();
  if (!packer) {
    return false;
  }
  // Key and limit are set on every use, since the packer may have served an earlier call.
  packer->SetKey(request.key, request.keyLength);
  packer->SetMaxUnpacked(request.maxLength);
  int result = request.compress ? packer->Compress(input, output, request.mode, request.cancel)
                                : packer->Expand(input, output, request.cancel);
  // The packer goes back to the pool whether the operation succeeded or failed.
  ReturnPacker(std::move(packer));
  return result == kQorvLzwOk;
}

bool RunOnStreams(PackRequest request, CQorvStream* input, CQorvStream* output, CQorvStream* key) {
  if (input == nullptr || output == nullptr || key == nullptr) {
    return false;
  }
  request.key = key->data;
  // A key stream without data is passed on as a zero-length key.
  request.keyLength = key->data != nullptr ? key->size : 0;
  return RunPacker(request, input, output);
}

void* RunOnBuffer(PackRequest request, const void* data, int32_t length, int32_t* outLength,
                  const void* key, int32_t keyLength) {
  // The length is cleared first, so every failure path leaves it at 0.
  if (outLength != nullptr) {
    *outLength = 0;
  }
  if (data == nullptr || outLength == nullptr || length < 0) {
    return nullptr;
  }
  // The caller's bytes are read in place (packing and unpacking only read
  // their input).
  CQorvStreamView input(length > 0 ? data : nullptr, static_cast<uint32_t>(length));
  CQorvStream output;
  bool hasKey = key != nullptr && keyLength > 0;
  request.key = hasKey ? static_cast<const uint8_t*>(key) : nullptr;
  request.keyLength = hasKey ? static_cast<size_t>(keyLength) : 0;
  // Output longer than INT32_MAX is refused because its length is reported as int32_t.
  if (!RunPacker(request, &input, &output) || output.size > static_cast<uint32_t>(INT32_MAX)) {
    return nullptr;
  }
  // Widening to size_t before adding 1 keeps the size from wrapping; the extra byte holds the
  // terminating zero.
  uint8_t* block = static_cast<uint8_t*>(ProcessHeapAlloc(size_t{output.size} + 1));
  if (block == nullptr) {
    return nullptr;
  }
  // Empty output is not copied, so its data pointer is never read.
  if (output.size > 0) {
    std::memcpy(block, output.data, output.size);
  }
  block[output.size] = 0;
  *outLength = static_cast<int32_t>(output.size);
  return block;
}

}  // namespace

// mode applies only to compression, and maxLength is left at 0.
bool QorvCompressStream(CQorvStream* input, CQorvStream* output, CQorvStream* key,
                        const int32_t* cancel, int32_t mode) {
  return RunOnStreams(PackRequest{true, mode, 0, cancel, nullptr, 0}, input, output, key);
}

// maxLength bounds the unpacked size through SetMaxUnpacked.
bool QorvExpandStream(CQorvStream* input, CQorvStream* output, CQorvStream* key,
                      const int32_t* cancel, int32_t maxLength) {
  return RunOnStreams(PackRequest{false, 0, maxLength, cancel, nullptr, 0}, input, output, key);
}

// Returns a heap block of *outLength bytes plus a zero byte, or null with *outLength set to 0.
void* QorvCompressBuffer(const void* data, int32_t length, int32_t* outLength, const void* key,
                         int32_t keyLength, const int32_t* cancel, int32_t mode) {
  return RunOnBuffer(PackRequest{true, mode, 0, cancel, nullptr, 0}, data, length, outLength, key,
                     keyLength);
}

// As with QorvCompressBuffer, with maxLength limiting the expanded size.
void* QorvExpandBuffer(const void* data, int32_t length, int32_t* outLength, const void* key,
                       int32_t keyLength, const int32_t* cancel, int32_t maxLength) {
  return RunOnBuffer(PackRequest{false, 0, maxLength, cancel, nullptr, 0}, data, length, outLength,
                     key, keyLength);
}
