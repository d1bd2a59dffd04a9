/*
 * Reads the tick count from a replaceable source, or from the millisecond clock when none is set,
 * and tests elapsed time across the wrap.
 */
#include "support/common/tick.h"

#include <atomic>

#include "foundation/clocks.h"

namespace {

std::atomic<QorvTickSource> g_tickSource{nullptr};

}  // namespace

void SetTickSourceForTest(QorvTickSource source) {
  g_tickSource.store(source);
}

uint32_t GetTickCount32() {
  QorvTickSource source = g_tickSource.load();
  return source ? source() : static_cast<uint32_t>(GetMilliseconds());
}

bool IsTickElapsed(uint32_t start, uint32_t milliseconds) {
  // Start 0xFFFFFFF0 and now 20 give a difference of 36.
  return static_cast<uint32_t>(GetTickCount32() - start) > milliseconds;
}
