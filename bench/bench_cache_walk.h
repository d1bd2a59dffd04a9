// What the benchmarks that time one step cold share: a walk that pushes
// what the step left in the caches out of them, and the median of the
// steps' times.
#pragma once

#include <algorithm>
#include <cstdint>
#include <vector>

#include <benchmark/benchmark.h>

namespace BenchCacheWalk {

// A walk over the megabytes given: 4 MB out of the first two caches (1 MB
// of second cache a core here), 32 MB out of the third too, as other
// processes' work does on a busy machine.
inline void Evict(int64_t megabytes) {
  static std::vector<uint64_t> buffer;
  buffer.resize(static_cast<size_t>(megabytes) * 131072, 1);
  uint64_t sum = 0;
  for (size_t i = 0; i < buffer.size(); i += 8) {
    buffer[i] += sum;
    sum += buffer[i];
  }
  benchmark::DoNotOptimize(sum);
}

inline double Median(std::vector<double> values) {
  if (values.empty()) {
    return 0;
  }
  std::sort(values.begin(), values.end());
  return values[values.size() / 2];
}

}  // namespace BenchCacheWalk
