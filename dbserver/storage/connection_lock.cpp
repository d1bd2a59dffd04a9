/*
 * Combines a mutex-guarded owner and depth into a re-entrant lock with a timed wait for other
 * threads. One condition variable is signalled on each full release and wakes both lock waiters
 * and yielding threads. The transaction marker adds one depth level of its own, so an open
 * transaction outlives the operations inside it. An acquisition counter lets a yielding thread see
 * when someone else has had the lock.
 */
#include "dbserver/storage/connection_lock.h"

#include <chrono>

// The owner only raises the depth. Other threads wait until the depth reaches zero; with waitMs 0
// the deadline is now, so the predicate is checked once.
bool CQorvConnectionLock::Enter(uint64_t waitMs) {
  std::unique_lock<std::mutex> hold(m_mutex);
  std::thread::id self = std::this_thread::get_id();
  if (m_depth > 0 && m_owner == self) {
    ++m_depth;
    return true;
  }
  auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(waitMs);
  // Counted only while blocked, which is what YieldToWaiters and GetWaitingCount read.
  ++m_waiting;
  bool free = m_released.wait_until(hold, deadline, [this] { return m_depth == 0; });
  --m_waiting;
  if (!free) {
    return false;
  }
  m_owner = self;
  m_depth = 1;
  ++m_acquisitions;
  return true;
}

void CQorvConnectionLock::YieldToWaiters(uint64_t waitMs) {
  std::unique_lock<std::mutex> hold(m_mutex);
  // A holder returns at once, since waiting for another thread to acquire would only run out its
  // own timeout.
  if (m_waiting == 0 || (m_depth > 0 && m_owner == std::this_thread::get_id())) {
    return;
  }
  // Only a new acquisition by another thread changes this counter; a re-entry never does.
  const uint64_t seen = m_acquisitions;
  m_released.wait_for(hold, std::chrono::milliseconds(waitMs),
                      [this, seen] { return m_acquisitions != seen; });
}

void CQorvConnectionLock::Leave() {
  std::lock_guard<std::mutex> hold(m_mutex);
  if (m_depth == 0 || m_owner != std::this_thread::get_id()) {
    return;
  }
  if (--m_depth == 0) {
    m_owner = std::thread::id();
    // Waiters for the lock and a yielding thread wait on the same signal.
    m_released.notify_all();
  }
}

bool CQorvConnectionLock::IsHeldByCaller() {
  std::lock_guard<std::mutex> hold(m_mutex);
  return m_depth > 0 && m_owner == std::this_thread::get_id();
}

bool CQorvConnectionLock::IsTransactionOpen() {
  std::lock_guard<std::mutex> hold(m_mutex);
  return m_transaction && m_depth > 0 && m_owner == std::this_thread::get_id();
}

void CQorvConnectionLock::MarkTransactionBegun() {
  std::lock_guard<std::mutex> hold(m_mutex);
  if (m_transaction || m_depth == 0 || m_owner != std::this_thread::get_id()) {
    return;
  }
  m_transaction = true;
  // This extra level keeps the lock held after the holder's matching Leave, until
  // MarkTransactionEnded gives it back.
  ++m_depth;
}

void CQorvConnectionLock::MarkTransactionEnded() {
  {
    std::lock_guard<std::mutex> hold(m_mutex);
    if (!m_transaction || m_depth == 0 || m_owner != std::this_thread::get_id()) {
      return;
    }
    m_transaction = false;
  }
  // Called after the mutex is released, because Leave takes the non-recursive mutex itself.
  Leave();
}

int32_t CQorvConnectionLock::GetWaitingCount() {
  std::lock_guard<std::mutex> hold(m_mutex);
  return m_waiting;
}
