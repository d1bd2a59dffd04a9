// Slows down password guessing on the database server: logins, and changes
// of password, which prove the old password just as a login does.
//
// What is keyed, and why:
// - The account at the peer: AccountKey(user name, peer). Guesses at one
//   account's password from one peer wait, whatever client address each
//   one claims ("remote_addr"), so a peer cannot escape the wait by naming
//   another address for every try. A change of password counts against
//   the same key as a login of that account. The price: guesses at an
//   account slow that account's own logins from the same peer (the web
//   account's too, when someone on its machine guesses at it), never
//   another account's.
// - The claimed client address at the peer: AddressKey(remote_addr, peer),
//   only for a login that claims one. A web server forwards each visitor's
//   login with the visitor's address: one visitor trying many accounts
//   waits, the other visitors of the same web server do not.
// - Not the peer alone. The web server's pooled connections log in as the
//   web account from the same address as every other program on that
//   machine, and carry every visitor's login: a wait per peer would let
//   anyone's failures on other accounts delay them all (and with them
//   every page of the site).
//
// A key's failures make the next attempt on it wait: after the n-th failure
// firstDelay doubled n-1 times (at most maxDelay), counted from that
// failure. Attempts that arrive together are spaced by that much each, so
// opening more connections gains a guesser nothing. An attempt that would
// have to wait longer than maxDelay, or that finds maxWaiting attempts
// already waiting, is refused at once without its password being checked:
// a waiting attempt holds its connection's thread and nothing else (no
// place among the running commands, no lock), and never more than
// maxWaiting of them at a time. A success forgets the failures of its keys.
//
// The table holds at most maxKeys keys (the least recently failed are
// forgotten first) and forgets a key forgetAfter after its last failure,
// so a flood of names and addresses cannot grow it without bound; the
// texts that make a key are cut to a few dozen characters first
// (CapClientText).
//
// Safe from any thread.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <list>
#include <mutex>
#include <string>
#include <unordered_map>
#include <vector>

// The longest client address (a "remote_addr" claimed by the client) and
// the longest user name the server uses, keys or logs: an IPv6 address
// with its zone fits, and no stored user name is longer.
inline constexpr size_t kQorvMaxClientAddressLength = 64;
inline constexpr size_t kQorvMaxClientNameLength = 64;

// The text cut to at most maxLength UTF-16 units (never between the two
// halves of a pair), with control characters (which would start a new
// line in the log) replaced by '?'.
std::u16string CapClientText(const std::u16string& text, size_t maxLength);

class CQorvLoginThrottle {
public:
  struct Settings {
    std::chrono::milliseconds firstDelay{250};  // after the first failure
    std::chrono::milliseconds maxDelay{8000};   // the longest wait
    // Failures are forgotten after this long without one.
    std::chrono::milliseconds forgetAfter{std::chrono::minutes(15)};
    size_t maxKeys = 4096;
    // Attempts that wait at one time.
    int32_t maxWaiting = 64;
  };
  using Clock = std::chrono::steady_clock;

  CQorvLoginThrottle() = default;
  explicit CQorvLoginThrottle(const Settings& settings) : m_settings(settings) {}

  // The keys of an attempt (the texts given are capped here).
  static std::u16string AccountKey(const std::u16string& userName, const std::u16string& peer);
  static std::u16string AddressKey(const std::u16string& claimedAddress,
                                   const std::u16string& peer);

  // Admits one attempt on its keys: false when it is refused; otherwise
  // the wait before it may be checked (0 when none of its keys failed),
  // and the next attempt on those keys is placed after it. A caller that
  // gets a non-zero wait counts as waiting until it calls EndWait.
  bool Admit(const std::vector<std::u16string>& keys, std::chrono::milliseconds& wait);
  void EndWait();
  // Admit and the wait itself (on the calling thread; WakeAll ends it
  // early). False when the attempt is refused.
  bool Wait(const std::vector<std::u16string>& keys);
  // Ends the waits under way at once (the server is stopping).
  void WakeAll();

  // Records the result of a checked attempt on its keys.
  void Record(const std::vector<std::u16string>& keys, bool succeeded);
  // The failures counted for the key now.
  int32_t Failures(const std::u16string& key);
  // Attempts waiting now.
  int32_t Waiting();

  // The delay after n failures: 0 for none, then firstDelay doubled per
  // further failure, at most maxDelay.
  std::chrono::milliseconds DelayAfter(int32_t failures) const;

  void SetSettings(const Settings& settings);
  Settings GetSettings();

  // For tests: the clock the table reads.
  void SetClockForTest(Clock::time_point (*now)()) { m_now = now; }

private:
  struct Entry {
    int32_t failures = 0;
    Clock::time_point lastFailure;
    // The earliest time the next attempt on the key may be checked.
    Clock::time_point nextAttempt;
    std::list<std::u16string>::iterator order;
  };
  Clock::time_point Now() const { return m_now ? m_now() : Clock::now(); }
  void ForgetStale(Clock::time_point now);

  Settings m_settings;
  Clock::time_point (*m_now)() = nullptr;
  std::mutex m_lock;
  std::condition_variable m_woken;
  uint64_t m_wakeGeneration = 0;
  int32_t m_waiting = 0;
  std::unordered_map<std::u16string, Entry> m_entries;
  std::list<std::u16string> m_order;  // least recently failed first
};
