// Two small books the web front end keeps about its visitors:
//
// CRobotRegistrationThrottle counts the accounts registered from each
// address within a window, so that one address cannot make accounts (and
// with them logged-in sessions) without end. A registration takes its
// place in the count before the account is stored and gives it back when
// storing fails. It remembers at most
// kMaxAddresses addresses; when a new one finds the book full, addresses
// with nothing left in the window go first, then the one whose newest
// registration is oldest.
//
// CRobotUserChanges remembers when a user record was last changed through
// this server (purviews saved, user deleted), so that the sessions of that
// user read their record again at their next request. An entry older than
// the retention is of no use (sessions read their record again after that
// time anyway) and is forgotten.
//
// Both are safe from any thread (each has its own lock); times are
// monotonic milliseconds given by the caller.
#pragma once

#include <cstdint>
#include <deque>
#include <mutex>
#include <string>
#include <unordered_map>

class CRobotRegistrationThrottle {
public:
  static constexpr size_t kMaxAddresses = 4096;

  // At most `limit` registrations per address within windowMs; a limit of
  // 0 or below lets every registration through.
  void SetLimit(int32_t limit, uint64_t windowMs);
  // Takes one of the address's registrations in the window now, before the
  // account is stored, so that registrations arriving together cannot all
  // pass the check: false (nothing taken) when none is left.
  bool Reserve(const std::u16string& address, uint64_t nowMs);
  // Gives back the registration Reserve took at reservedMs (the account
  // was not made).
  void GiveBack(const std::u16string& address, uint64_t reservedMs);
  size_t AddressCount();

private:
  void ForgetOldNoLock(const std::u16string& address, uint64_t nowMs);
  void MakeRoomNoLock(uint64_t nowMs);

  std::mutex m_lock;
  int32_t m_limit = 5;
  uint64_t m_windowMs = 3600000;
  std::unordered_map<std::u16string, std::deque<uint64_t>> m_times;
};

class CRobotUserChanges {
public:
  void SetRetention(uint64_t ms);
  // The user's record changed now.
  void Note(int64_t userId, uint64_t nowMs);
  // True when the user's record changed at or after sinceMs.
  bool ChangedSince(int64_t userId, uint64_t sinceMs);
  size_t Count();

private:
  std::mutex m_lock;
  uint64_t m_retentionMs = 30000;
  std::unordered_map<int64_t, uint64_t> m_changed;
};
