// Slows down password guessing on the database server: logins, and changes
// of password, which prove the old password just as a login does.
//
// Where a try comes from (its source): the peer, or the client address a
// login claims ("remote_addr") at that peer where the claim can be
// believed, that is from a session already logged in with the users
// purview ($USR). The web server's pooled connections are such sessions
// (the web account holds $USR, it adds the accounts visitors register),
// and they forward each visitor's login ("visitor_login", which leaves
// their own session logged in) with the visitor's real address.
// A claim from anyone else is not believed, so a client cannot escape the
// wait by naming another address for every try; and whoever holds $USR can
// set any account's password anyway, so believing them gives nothing away.
//
// What is keyed, and why:
// - The account at its source: SourceKey(user name, believed claim, peer).
//   Guesses at an account from one address wait; its owner, coming from
//   another address (through the web server, or another peer), does not.
//   A change of password counts against the account at the session's peer
//   as a login of that account from there does.
// - The believed claimed address at the peer: AddressKey(claim, peer). One
//   visitor trying many accounts waits; the web server's other visitors do
//   not.
// - The account as a whole: AccountKey(user name), kept once the account
//   has failed. Tries from sources that have tried it since (that failed,
//   or whose first try is still being checked: a new source is noted when
//   its first try is let through) draw on one budget of the account:
//   accountBurst at once, then one per 60 s / accountTriesPerMinute. So
//   guessing one account from many addresses gets one first try per
//   address and then that many tries a minute in all; a try from a source
//   that has not tried the account (its owner from elsewhere) is not held
//   back by the others' failures. Before the account's first failure is
//   known, tries that arrive together all pass: as many as the guesser has
//   connections waiting for an answer at that moment.
// - Not the peer alone. The web server's pooled connections log in as the
//   web account from the same address as every other program on that
//   machine, and carry every visitor's login: a wait per peer would let
//   anyone's failures on other accounts delay them all (and with them
//   every page of the site). The pool's own logins claim no address, so a
//   visitor's failure (which carries the visitor's address) never lands on
//   their key; only a program on the web server's own machine guessing at
//   the web account without a claim shares it.
//
// A source or address key's failures make the next attempt on it wait:
// after the n-th failure firstDelay doubled n-1 times (at most maxDelay),
// counted from that failure. Attempts that arrive together are spaced by
// that much each (and by the account's interval past its burst), so
// opening more connections gains a guesser nothing. An attempt that would
// have to wait longer than maxDelay, or that finds maxWaiting attempts
// already waiting, is refused at once without its password being checked:
// a waiting attempt holds its connection's thread and nothing else (no
// place among the running commands, no lock), and never more than
// maxWaiting of them at a time. A success forgets the failures of its
// source and address keys (not the account's budget).
//
// Only failures make entries, and the first tries of new sources on an
// account that has failed: the logins of accounts nobody guesses at (the
// web server's pool among them, however many at once) leave nothing.
//
// The table holds at most maxKeys keys (the least recently failed are
// forgotten first; an account's key fails with each of its sources, so it
// outlives them) and forgets a key forgetAfter after its last failure, so
// a flood of names and addresses cannot grow it without bound; the texts
// that make a key are cut to a few dozen characters first (CapClientText).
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
    // Tries on one account that has failed, from the sources that have
    // tried it since: this many a minute, after accountBurst at once.
    int32_t accountTriesPerMinute = 30;
    int32_t accountBurst = 10;
  };
  // The keys of one attempt (empty texts where it has none).
  struct Keys {
    std::u16string source{};   // the account at its source
    std::u16string address{};  // the believed claimed address at the peer
    std::u16string account{};  // the account as a whole
  };
  using Clock = std::chrono::steady_clock;

  CQorvLoginThrottle() = default;
  explicit CQorvLoginThrottle(const Settings& settings) : m_settings(settings) {}

  // The keys (the texts given are capped here). believedClaim is empty
  // where the attempt claims no address or its claim is not believed.
  static std::u16string SourceKey(const std::u16string& userName,
                                  const std::u16string& believedClaim,
                                  const std::u16string& peer);
  static std::u16string AddressKey(const std::u16string& claimedAddress,
                                   const std::u16string& peer);
  static std::u16string AccountKey(const std::u16string& userName);
  // All three of a try on the account (a login, a change of password).
  static Keys KeysOf(const std::u16string& userName, const std::u16string& believedClaim,
                     const std::u16string& peer);

  // Admits one attempt on its keys: false when it is refused; otherwise
  // the wait before it may be checked (0 when none of its keys holds it
  // back), and the next attempt on those keys is placed after it. A caller
  // that gets a non-zero wait counts as waiting until it calls EndWait.
  bool Admit(const Keys& keys, std::chrono::milliseconds& wait);
  void EndWait();
  // Admit and the wait itself (on the calling thread; WakeAll ends it
  // early). False when the attempt is refused.
  bool Wait(const Keys& keys);
  // Ends the waits under way at once (the server is stopping).
  void WakeAll();

  // Records the result of a checked attempt on its keys.
  void Record(const Keys& keys, bool succeeded);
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
    // The earliest time the next attempt on the key may be checked; on an
    // account's key, the time its budget is spent up to (an attempt may go
    // once it is less than the burst's length ahead).
    Clock::time_point nextAttempt;
    std::list<std::u16string>::iterator order;
  };
  Clock::time_point Now() const { return m_now ? m_now() : Clock::now(); }
  void ForgetStale(Clock::time_point now);
  Entry* Find(const std::u16string& key);
  // A new entry of the key, the most recent in the order of forgetting.
  Entry* Add(const std::u16string& key, Clock::time_point now);
  void RecordFailure(const std::u16string& key, Clock::time_point now, bool delays);
  // One try of an account's budget, and the burst's length.
  Clock::duration AccountInterval() const;
  Clock::duration AccountBurstLength() const;

  Settings m_settings;
  Clock::time_point (*m_now)() = nullptr;
  std::mutex m_lock;
  std::condition_variable m_woken;
  uint64_t m_wakeGeneration = 0;
  int32_t m_waiting = 0;
  std::unordered_map<std::u16string, Entry> m_entries;
  std::list<std::u16string> m_order;  // least recently failed first
};
