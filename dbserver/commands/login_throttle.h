// Slows down password guessing on the database server: logins, and changes
// of password, which prove the old password just as a login does.
//
// Where a try comes from: the peer, or the client address a login claims
// ("remote_addr") at that peer where the claim can be believed, that is
// from a session already logged in with the users purview ($USR). The web
// server's pooled connections are such sessions (the web account holds
// $USR, it adds the accounts visitors register), and they forward each
// visitor's login ("visitor_login", which leaves their own session logged
// in) with the visitor's real address and the browser's mark (below).
// A claim or a mark from anyone else is not believed, so a client cannot
// escape the waits by naming another address for every try; and whoever
// holds $USR can set any account's password anyway, so believing them
// gives nothing away.
//
// Returning tries. A success remembers the account's places: the address
// the try came from (its source, below), and a browser mark. A mark is a
// 128-bit random value the server gives (in the clear only in the answer
// to a successful login; kept here, in the log and in the places file only
// as its hash): a success whose sent mark is already one of the account's
// places keeps it, any other success gets a new one, remembered for the
// account, so a mark someone else chose (planted in the owner's browser)
// never becomes a place. The web server sends its visitors' marks (a
// long-lived cookie), and its pool of database connections one of its
// own, kept in a file beside its program. A later try on that account from
// a remembered place is returning: only its own source's failures hold it
// back (an owner's typo costs a short wait), never the failures of others
// at its address nor the account's budget. So an owner coming back from
// where they logged in before gets in within seconds, however many
// addresses guess at the account; and the web server's pool, whose logins
// of the web account come from the same address as any program on its
// machine, is slowed by nothing others send. A try with a remembered mark
// is counted at the mark, not at the address, so a guesser sharing the
// owner's address does not share the owner's waits. A direct login that
// carries a mark (the pool's) remembers only the mark, not its address:
// otherwise every program at the pool's address would be returning for the
// web account. At most placesPerAccount places per account (the least
// recently used goes) and historyAccounts accounts (the least recently
// successful go), so neither a flood of names nor one account logging in
// from ever new places can grow the table or push many others' places out;
// a place is forgotten rememberFor after its last success. The places
// survive a restart of the server in a file beside the knowledge base
// (login_places_file.h).
//
// The waits of the other tries (strangers), each by a key:
// - The account at its source: SourceKey(user name, believed claim, peer),
//   or MarkKey(user name, mark) for a try whose mark is remembered.
// - The address the try comes from: AddressKey(believed claim, peer), the
//   peer alone where nothing is claimed. One address (a visitor, a client
//   on the database port) failing on many accounts or on names nobody has
//   waits; so one address cannot buy unbounded password checks. The web
//   server's visitors each have their own (their claimed address at the
//   web server's peer), and the pool's own logins are returning.
// - The account as a whole: AccountKey(user name), kept once the account
//   has failed. Every stranger's try on it, whatever its address and
//   however many addresses, draws on one budget of the account:
//   accountBurst at once, then one per 60 s / accountTriesPerMinute.
//   Before the account's first failure is known, tries that arrive together
//   all pass (the password-check queue, password_check_queue.h, bounds how
//   many of them are checked at once and waiting).
// A change of password is counted as a login of that account from its
// source would be: the web server's ($USR) session sends the visitor's
// address and browser mark with it, and the change is judged as that
// visitor's login from that browser; a session's own change (or one sent
// without an address) is counted at the account at the session's peer,
// not at the peer's address (the session has logged in).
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
// source (not those of its address, which others share, nor the
// account's budget).
//
// Only failures make entries: the logins of accounts nobody guesses at
// (the web server's pool among them, however many at once) leave nothing
// but their places. The table holds at most maxKeys keys (the least
// recently failed are forgotten first; an account's key fails with each of
// its sources, so it outlives them) and forgets a key forgetAfter after its
// last failure; the texts that make a key are cut to a few dozen
// characters first (CapClientText).
//
// Safe from any thread.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <list>
#include <mutex>
#include <string>
#include <unordered_map>
#include <utility>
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
    size_t maxKeys = 16384;
    // Attempts that wait at one time.
    int32_t maxWaiting = 64;
    // Tries of strangers on one account that has failed: this many a
    // minute, after accountBurst at once.
    int32_t accountTriesPerMinute = 30;
    int32_t accountBurst = 10;
    // The places where accounts logged in: how many accounts, how many
    // places of one account, and how long a place is remembered after its
    // last success.
    size_t historyAccounts = 8192;
    size_t placesPerAccount = 8;
    std::chrono::milliseconds rememberFor{std::chrono::hours(24 * 90)};
    // The file the command server keeps the places in across restarts
    // (login_places_file.h); none when empty. Not read by the throttle.
    std::u16string placesFile{};
  };
  // The keys of one attempt (empty texts where it has none).
  struct Keys {
    std::u16string source{};      // the account at its address
    std::u16string address{};     // the address the try comes from
    std::u16string account{};     // the account as a whole
    std::u16string markSource{};  // the account at the browser's mark
    // Whether a success remembers the source (not for a direct login that
    // carries a mark: its mark is its place).
    bool remembersSource = true;
  };
  // One remembered place, as the places file keeps it: its key (a source
  // or mark key; the account is read from it) and its last success.
  struct Place {
    std::u16string key;
    std::chrono::system_clock::time_point lastSuccess;
  };
  using Clock = std::chrono::steady_clock;

  CQorvLoginThrottle() = default;
  explicit CQorvLoginThrottle(const Settings& settings) : m_settings(settings) {}

  // The keys (the texts given are capped here). believedClaim (believedMark)
  // is empty where the attempt claims no address (sends no mark) or where
  // the claim (mark) is not believed.
  static std::u16string SourceKey(const std::u16string& userName,
                                  const std::u16string& believedClaim,
                                  const std::u16string& peer);
  static std::u16string AddressKey(const std::u16string& believedClaim,
                                   const std::u16string& peer);
  static std::u16string AccountKey(const std::u16string& userName);
  // The mark is kept in the key only as its hash (MarkDigest).
  static std::u16string MarkKey(const std::u16string& userName, const std::u16string& mark);
  static std::u16string MarkDigest(const std::u16string& mark);
  // The account key of a source or mark key; empty for any other text.
  static std::u16string AccountOfPlace(const std::u16string& place);
  // A new browser mark: 32 lower-case hex characters of a 128-bit random
  // value; empty when no random bytes can be had.
  static std::u16string NewMark();
  // All of a login's keys: the mark's only with a mark.
  static Keys KeysOf(const std::u16string& userName, const std::u16string& believedClaim,
                     const std::u16string& peer, const std::u16string& believedMark = u"");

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

  // Records the result of a checked attempt on its keys: a success
  // remembers the account's source (unless !remembersSource) and keeps its
  // mark when the mark is already one of the account's places (no other
  // mark becomes one here: see RememberMark).
  void Record(const Keys& keys, bool succeeded);
  // Remembers the mark as a place of the user's account now (a mark the
  // server has just given).
  void RememberMark(const std::u16string& userName, const std::u16string& mark);
  // Whether the attempt comes from a place where its account logged in.
  bool Returning(const Keys& keys);
  // Whether the attempt's mark is one of its account's places.
  bool MarkRemembered(const Keys& keys);
  // The failures counted for the key now.
  int32_t Failures(const std::u16string& key);
  // Attempts waiting now.
  int32_t Waiting();
  // Places remembered now, in all.
  size_t Places();
  // The places remembered now, and places read back (a restart): those
  // older than rememberFor are skipped, and the bounds hold as for places
  // remembered here (a place already known keeps the later success).
  std::vector<Place> ExportPlaces();
  void ImportPlaces(const std::vector<Place>& places);
  // A count that grows with every change of the places (a success at a
  // place); a hook called (outside the throttle's lock) when a place is
  // added.
  uint64_t PlacesChanged();
  void SetPlaceAddedHook(std::function<void()> hook);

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
  // The places of one account that logged in from them: each a source or
  // mark key with the time of its last success.
  struct AccountPlaces {
    std::vector<std::pair<std::u16string, Clock::time_point>> places;
    std::list<std::u16string>::iterator order;
  };
  Clock::time_point Now() const { return m_now ? m_now() : Clock::now(); }
  void ForgetStale(Clock::time_point now);
  Entry* Find(const std::u16string& key);
  // A new entry of the key, the most recent in the order of forgetting.
  Entry* Add(const std::u16string& key, Clock::time_point now);
  void RecordFailure(const std::u16string& key, Clock::time_point now, bool delays);
  // Record's two halves, under the lock.
  void RecordSuccess(const Keys& keys, Clock::time_point now, bool& added);
  void RecordFailures(const Keys& keys, Clock::time_point now);
  // One try of an account's budget, and the burst's length.
  Clock::duration AccountInterval() const;
  Clock::duration AccountBurstLength() const;
  // Whether the account logged in from the place (a source or mark key)
  // within rememberFor; and remembering that it did now.
  bool Remembered(const std::u16string& account, const std::u16string& place,
                  Clock::time_point now) const;
  // Returns whether the place is new to the account.
  bool Remember(const std::u16string& account, const std::u16string& place,
                Clock::time_point now);
  // The source key an attempt is counted at: its mark's when remembered.
  const std::u16string& CountedSource(const Keys& keys, Clock::time_point now) const;
  bool IsReturning(const Keys& keys, Clock::time_point now) const;

  Settings m_settings;
  Clock::time_point (*m_now)() = nullptr;
  std::mutex m_lock;
  std::condition_variable m_woken;
  uint64_t m_wakeGeneration = 0;
  int32_t m_waiting = 0;
  std::unordered_map<std::u16string, Entry> m_entries;
  std::list<std::u16string> m_order;  // least recently failed first
  std::unordered_map<std::u16string, AccountPlaces> m_history;  // by account key
  std::list<std::u16string> m_historyOrder;  // least recently successful first
  uint64_t m_placesChanged = 0;
  std::function<void()> m_placeAdded;
};
