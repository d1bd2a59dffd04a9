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

// For a server program, once at its start before its threads: memory freed
// at the end of a request stays in the thread's arena for the next request
// (up to 4 MiB of free room at each arena's end) instead of going back to
// the system and being faulted in again, zeroed, by the next request; the
// system's mapping changes also stop every other thread's processor to
// flush its address cache. Blocks of 1 MiB and more are mapped for
// themselves and given back when freed, so a rare large request leaves no
// large block behind.
void ProcessHeapKeepFreedMemory();
