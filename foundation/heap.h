// The process heap: memory that one module allocates and another frees.
#pragma once

#include <cstddef>

// Allocates without zeroing; a request for 0 bytes still gives a valid block.
void* ProcessHeapAlloc(size_t bytes);
// Resizes, moving the block when needed. A size of 0 keeps a valid block
// (never frees it), a null block allocates. Null on failure, and the old
// block then stays allocated.
void* ProcessHeapReAlloc(void* block, size_t bytes);
// Frees; null is ignored.
void ProcessHeapFree(void* block);
