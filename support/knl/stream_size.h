// Size changes of a caller's stream that go through its own allocator slots.
#pragma once

#include <cstdint>

#include "foundation/stream.h"

// Grows the capacity to n when it is smaller (through the stream's Grow and
// so its own Realloc/Alloc), sets the size to n and pulls the position back
// to n when it lay beyond. False, with nothing changed, when growing fails.
bool QorvStreamSetSize(CQorvStream& stream, uint32_t n);
