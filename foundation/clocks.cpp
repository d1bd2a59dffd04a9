/*
 * Monotonic millisecond clocks and a stopwatch that a test can redirect: every reading first loads
 * an atomic function pointer and, when one is set, uses its value instead of CLOCK_MONOTONIC.
 */
#include "foundation/clocks.h"

#include <atomic>
#include <ctime>

#include "foundation/numbers.h"

namespace {

// Atomic so a test can swap the source while other threads read the clock.
std::atomic<QorvClockSource> g_clockSource{nullptr};

long double MonotonicMilliseconds() {
  timespec ts{};
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return static_cast<long double>(ts.tv_sec) * 1000.0L +
         static_cast<long double>(ts.tv_nsec) / 1000000.0L;
}

}  // namespace

void SetClockSourceForTest(QorvClockSource source) {
  g_clockSource.store(source);
}

long double GetPreciseMilliseconds() {
  QorvClockSource source = g_clockSource.load();
  return source ? source() : MonotonicMilliseconds();
}

uint64_t GetMilliseconds() {
  QorvClockSource source = g_clockSource.load();
  if (source) {
    // The fake value is truncated toward zero, so 12999.75 gives 12999.
    return static_cast<uint64_t>(source());
  }
  timespec ts{};
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return static_cast<uint64_t>(ts.tv_sec) * 1000u + static_cast<uint64_t>(ts.tv_nsec) / 1000000u;
}

uint64_t GetSeconds() {
  return GetMilliseconds() / 1000u;
}

// Unsigned subtraction: a start later than now wraps to a huge difference and counts as elapsed.
bool IsElapsed(uint32_t milliseconds, uint64_t start) {
  return GetMilliseconds() - start > milliseconds;
}

CQorvTimeMeter::CQorvTimeMeter() : m_start(GetPreciseMilliseconds()) {}

void CQorvTimeMeter::GetElapsedText(std::u16string& out) const {
  out = FloatToText(2, GetPreciseMilliseconds() - m_start);
}
