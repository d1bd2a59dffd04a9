// Slows down password guessing: each failed login of an address makes the
// next login from that address wait a little longer (a growing delay with
// an upper bound); a successful login forgets the address. Keys are
// addresses as text; the table holds a bounded number of them (the oldest
// are forgotten first), so a flood of addresses cannot grow it without
// bound. Safe from any thread.
#pragma once

#include <chrono>
#include <cstdint>
#include <list>
#include <mutex>
#include <string>
#include <unordered_map>

class CQorvLoginThrottle {
public:
  struct Settings {
    std::chrono::milliseconds firstDelay{250};  // after the first failure
    std::chrono::milliseconds maxDelay{8000};   // the longest wait
    // Failures are forgotten after this long without one.
    std::chrono::milliseconds forgetAfter{std::chrono::minutes(15)};
    size_t maxAddresses = 4096;
  };
  using Clock = std::chrono::steady_clock;

  CQorvLoginThrottle() = default;
  explicit CQorvLoginThrottle(const Settings& settings) : m_settings(settings) {}

  // How long a login from the address must wait before it is checked.
  std::chrono::milliseconds DelayFor(const std::u16string& address);
  // The wait itself (sleeps on the calling thread).
  void Wait(const std::u16string& address);
  // Records the result of a login from the address.
  void Record(const std::u16string& address, bool succeeded);
  // The failures counted for the address now.
  int32_t Failures(const std::u16string& address);

  // The delay after n failures: 0 for none, then firstDelay doubled per
  // further failure, at most maxDelay.
  std::chrono::milliseconds DelayAfter(int32_t failures) const;

  // For tests: the clock the table reads.
  void SetClockForTest(Clock::time_point (*now)()) { m_now = now; }

private:
  struct Entry {
    int32_t failures = 0;
    Clock::time_point lastFailure;
    std::list<std::u16string>::iterator order;
  };
  Clock::time_point Now() const { return m_now ? m_now() : Clock::now(); }
  void ForgetStale(Clock::time_point now);

  Settings m_settings;
  Clock::time_point (*m_now)() = nullptr;
  std::mutex m_lock;
  std::unordered_map<std::u16string, Entry> m_entries;
  std::list<std::u16string> m_order;  // least recently failed first
};
