// The 32-bit millisecond tick count and the wrap-safe elapsed test.
#pragma once

#include <cstdint>

// Milliseconds from an arbitrary origin, truncated to 32 bits: the counter
// wraps every 49.7 days.
uint32_t GetTickCount32();

// True when the tick count now minus start, in unsigned 32-bit arithmetic,
// is greater than milliseconds; right across the wrap of the counter.
bool IsTickElapsed(uint32_t start, uint32_t milliseconds);

// Replaces the tick source (null restores the real one), so that tests can
// place the counter just before its wrap.
using QorvTickSource = uint32_t (*)();
void SetTickSourceForTest(QorvTickSource source);
