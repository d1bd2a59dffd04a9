// For tests: the bytes the process's heap holds in use now, to check that
// kept room gives a large document's memory back.
#pragma once

#include <malloc.h>

#include <cstddef>

// Under a sanitizer the program's blocks come from the sanitizer's own
// allocator, which counts them.
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
#define QORV_SANITIZER_ALLOCATOR 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer) || __has_feature(thread_sanitizer)
#define QORV_SANITIZER_ALLOCATOR 1
#endif
#endif
#ifdef QORV_SANITIZER_ALLOCATOR
// The sanitizer runtime's count of the bytes the program holds allocated.
extern "C" size_t __sanitizer_get_current_allocated_bytes();
#endif

namespace qorv_test {

// The sanitizer's count under a sanitizer, otherwise the allocator's over
// all its arenas.
inline size_t HeapInUse() {
#ifdef QORV_SANITIZER_ALLOCATOR
  return __sanitizer_get_current_allocated_bytes();
#else
  return mallinfo2().uordblks;
#endif
}

}  // namespace qorv_test
