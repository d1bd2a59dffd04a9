/*
 * Sets a caller's stream to n bytes, growing its capacity only through its own Grow.
 */
#include "support/knl/stream_size.h"

bool QorvStreamSetSize(CQorvStream& stream, uint32_t n) {
  if (n > stream.capacity && !stream.Grow(n - stream.capacity)) {
    return false;
  }
  stream.size = n;
  if (stream.position > n) {
    stream.position = n;
  }
  return true;
}
