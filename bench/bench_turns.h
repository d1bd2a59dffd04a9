// Sides that take turns inside every iteration of a benchmark: the
// project's step first in even iterations and the yardstick's first in odd
// ones, so that neither always runs on the caches and the processor state
// the other left.
#pragma once

#include <cstdint>

namespace BenchTurns {

template <typename Ours, typename Theirs>
void Alternate(uint64_t iteration, Ours&& ours, Theirs&& theirs) {
  if (iteration % 2 == 0) {
    ours();
    theirs();
  } else {
    theirs();
    ours();
  }
}

}  // namespace BenchTurns
