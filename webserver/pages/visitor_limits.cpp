/*
 * Keeps two books, each behind its own mutex. The first holds, per address, a sorted deque of
 * reserved registration times: Reserve checks it against the limit, and GiveBack removes one time
 * from it. The second holds, per user id, the time that user's record last changed. The NoLock
 * helpers rely on Reserve already holding the lock. Times that have left the window are dropped
 * lazily, when the same address reserves again or when the address map is full. User entries past
 * the retention are swept on each Note.
 */
#include "webserver/pages/visitor_limits.h"

#include <algorithm>

void CRobotRegistrationThrottle::SetLimit(int32_t limit, uint64_t windowMs) {
  std::lock_guard<std::mutex> hold(m_lock);
  m_limit = limit;
  m_windowMs = windowMs;
}

void CRobotRegistrationThrottle::ForgetOldNoLock(const std::u16string& address, uint64_t nowMs) {
  auto found = m_times.find(address);
  if (found == m_times.end()) {
    return;
  }
  std::deque<uint64_t>& times = found->second;
  // The deque is sorted, so stale times sit at the front. With a window of 3600000, a time of 0
  // leaves at now 3600000.
  while (!times.empty() && nowMs - times.front() >= m_windowMs) {
    times.pop_front();
  }
  if (times.empty()) {
    m_times.erase(found);
  }
}

void CRobotRegistrationThrottle::MakeRoomNoLock(uint64_t nowMs) {
  for (auto it = m_times.begin(); it != m_times.end();) {
    // An address is stale when even its newest time, at the back, is out of the window. The empty
    // check also keeps back() below from reading an empty deque.
    if (it->second.empty() || nowMs - it->second.back() >= m_windowMs) {
      it = m_times.erase(it);
    } else {
      ++it;
    }
  }
  if (m_times.size() < kMaxAddresses) {
    return;
  }
  // Still full after the sweep, so the address whose newest reservation is oldest is evicted. The
  // most recently active addresses stay.
  auto oldest = m_times.begin();
  for (auto it = m_times.begin(); it != m_times.end(); ++it) {
    if (it->second.back() < oldest->second.back()) {
      oldest = it;
    }
  }
  m_times.erase(oldest);
}

bool CRobotRegistrationThrottle::Reserve(const std::u16string& address, uint64_t nowMs) {
  std::lock_guard<std::mutex> hold(m_lock);
  // With no limit nothing is recorded, so AddressCount stays 0 and GiveBack finds nothing to
  // remove.
  if (m_limit <= 0) {
    return true;
  }
  ForgetOldNoLock(address, nowMs);
  auto found = m_times.find(address);
  // A refusal records nothing, so refused attempts do not add to the address's count.
  if (found != m_times.end() && found->second.size() >= static_cast<size_t>(m_limit)) {
    return false;
  }
  // Only a new address can grow the map, so room is made only then. An existing address under its
  // limit is appended even when the map is full.
  if (found == m_times.end() && m_times.size() >= kMaxAddresses) {
    MakeRoomNoLock(nowMs);
  }
  // In time order (callers read the clock before they take the lock).
  std::deque<uint64_t>& times = m_times[address];
  // upper_bound keeps the deque sorted even when an earlier clock reading is inserted after a
  // later one. Equal times go after their peers.
  times.insert(std::upper_bound(times.begin(), times.end(), nowMs), nowMs);
  return true;
}

void CRobotRegistrationThrottle::GiveBack(const std::u16string& address, uint64_t reservedMs) {
  std::lock_guard<std::mutex> hold(m_lock);
  auto found = m_times.find(address);
  if (found == m_times.end()) {
    return;
  }
  std::deque<uint64_t>& times = found->second;
  // Searched from the back, where recent reservations are. Only one matching time is removed, so
  // two reservations in the same millisecond need two GiveBacks.
  for (auto it = times.end(); it != times.begin();) {
    --it;
    if (*it == reservedMs) {
      times.erase(it);
      break;
    }
  }
  if (times.empty()) {
    m_times.erase(found);
  }
}

size_t CRobotRegistrationThrottle::AddressCount() {
  std::lock_guard<std::mutex> hold(m_lock);
  return m_times.size();
}

void CRobotUserChanges::SetRetention(uint64_t ms) {
  std::lock_guard<std::mutex> hold(m_lock);
  m_retentionMs = ms;
}

void CRobotUserChanges::Note(int64_t userId, uint64_t nowMs) {
  std::lock_guard<std::mutex> hold(m_lock);
  for (auto it = m_changed.begin(); it != m_changed.end();) {
    // Sweeping on every Note bounds the map to the users changed within the retention. With
    // retention 30000, an entry at 100000 goes at 130001 but not at 130000.
    if (nowMs - it->second > m_retentionMs) {
      it = m_changed.erase(it);
    } else {
      ++it;
    }
  }
  m_changed[userId] = nowMs;
}

bool CRobotUserChanges::ChangedSince(int64_t userId, uint64_t sinceMs) {
  std::lock_guard<std::mutex> hold(m_lock);
  auto found = m_changed.find(userId);
  return found != m_changed.end() && found->second >= sinceMs;
}

size_t CRobotUserChanges::Count() {
  std::lock_guard<std::mutex> hold(m_lock);
  return m_changed.size();
}
