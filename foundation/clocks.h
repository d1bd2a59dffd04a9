// Millisecond clocks, the elapsed-time test and a stopwatch. The clocks
// count from an arbitrary origin; only differences mean anything.
#pragma once

#include <cstdint>
#include <string>

long double GetPreciseMilliseconds();
uint64_t GetMilliseconds();
uint64_t GetSeconds();
// True when more than `milliseconds` have passed since `start` (a value of
// GetMilliseconds); exactly `milliseconds` is not yet elapsed.
bool IsElapsed(uint32_t milliseconds, uint64_t start);

// Replaces the clock behind GetMilliseconds and GetPreciseMilliseconds, so
// tests of time-outs and retry windows need not wait; null restores the
// real clock.
using QorvClockSource = long double (*)();
void SetClockSourceForTest(QorvClockSource source);

class CQorvTimeMeter {
public:
  CQorvTimeMeter();
  // Milliseconds since construction, with two decimals.
  void GetElapsedText(std::u16string& out) const;
  long double GetStart() const { return m_start; }

private:
  long double m_start;
};
