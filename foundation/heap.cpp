#include "foundation/heap.h"

#include <cstdlib>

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
