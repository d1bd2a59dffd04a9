#include "foundation/heap.h"

#include <malloc.h>

#include <cstdlib>

namespace {

// Free room at an arena's end that is kept, and the size from which blocks
// are mapped for themselves.
constexpr int kKeptFreeBytes = 4 << 20;
constexpr int kHeapLargeBlockBytes = 1 << 20;

}  // namespace

void* ProcessHeapAlloc(size_t bytes) {
  return std::malloc(bytes == 0 ? 1 : bytes);
}

void* ProcessHeapReAlloc(void* block, size_t bytes) {
  // realloc(p, 0) would free the block and return null, after which a
  // caller that sees the null would free it once more.
  return std::realloc(block, bytes == 0 ? 1 : bytes);
}

void ProcessHeapFree(void* block) {
  std::free(block);
}

void ProcessHeapKeepFreedMemory() {
  // Either setting fixes the other bound too: the allocator no longer
  // raises them itself as large blocks are freed.
  mallopt(M_MMAP_THRESHOLD, kHeapLargeBlockBytes);
  mallopt(M_TRIM_THRESHOLD, kKeptFreeBytes);
}
