// Small helpers shared by the units of the platform layer.
#pragma once

#include <cstdint>
#include <ctime>

namespace qorv_platform {

// A process-wide object made on first use and never destroyed, so a thread
// that ends during the process's exit still finds it.
template <typename T>
T& LeakedInstance() {
  static T* instance = new T;
  return *instance;
}

// Milliseconds of the monotonic clock, for deadlines of waits.
inline int64_t MonotonicMs() {
  timespec ts{};
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return static_cast<int64_t>(ts.tv_sec) * 1000 + ts.tv_nsec / 1000000;
}

// The poll time-out that is left until a deadline (-1: none).
inline int PollTimeoutUntil(int64_t deadline) {
  if (deadline < 0) {
    return -1;
  }
  int64_t left = deadline - MonotonicMs();
  return left > 0 ? static_cast<int>(left) : 0;
}

}  // namespace qorv_platform
