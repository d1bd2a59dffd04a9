// The log lines of password tries refused without a check (too many
// failed tries, or too many checks at once): one summary line per address
// at most once a minute, so that an operator sees an attack without a line
// per refused try.
//
// The first refusal of an address writes its line at once; refusals within
// the minute after it are counted and written with the address's next line
// (the first refusal after the minute, or Flush). The table holds
// kMaxAddresses addresses: while all of them had their line within the
// minute, a new address is counted in the line of the other addresses,
// itself written at most once a minute; an address leaving the table adds
// its count to that line. A flood from ever new addresses writes at most
// kMaxAddresses + 1 lines a minute.
//
// Safe from any thread.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <list>
#include <mutex>
#include <string>
#include <unordered_map>

class CQorvLoginRefusalLog {
public:
  using Clock = std::chrono::steady_clock;
  static constexpr size_t kMaxAddresses = 64;
  enum class Reason { kTooManyFailures = 0, kTooManyChecks = 1 };

  explicit CQorvLoginRefusalLog(std::function<void(const std::u16string&)> write)
      : m_write(std::move(write)) {}

  // One refused try from the address.
  void Refused(const std::u16string& address, Reason reason);
  // Writes what is counted and not yet written.
  void Flush();

  // For tests: the clock the table reads.
  void SetClockForTest(Clock::time_point (*now)()) { m_now = now; }

private:
  struct Counts {
    int64_t byReason[2] = {0, 0};
    bool Any() const { return byReason[0] + byReason[1] > 0; }
  };
  struct Entry {
    Clock::time_point lastLine;
    Counts pending;
    std::list<std::u16string>::iterator order;
  };
  Clock::time_point Now() const { return m_now ? m_now() : Clock::now(); }
  static std::u16string Line(const std::u16string& who, const Counts& counts);

  std::function<void(const std::u16string&)> m_write;
  Clock::time_point (*m_now)() = nullptr;
  std::mutex m_lock;
  std::unordered_map<std::u16string, Entry> m_entries;
  std::list<std::u16string> m_order;  // least recently written first
  Counts m_others;                    // of addresses forgotten before their line
  Clock::time_point m_othersLine{};
  bool m_othersWritten = false;
};
