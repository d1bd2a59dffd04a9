// The lock of one database connection. The database server shares one
// SQLite connection among all its threads, and SQLite's transactions belong
// to the connection, not to a thread; so every operation holds this lock
// for its whole length, and a transaction holds it from BEGIN until COMMIT
// or ROLLBACK. Other threads then never run statements inside a transaction
// they did not begin, never read its uncommitted rows, and never see the
// connection's last error or change count overwritten between a call and
// its reading.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <thread>

class CQorvConnectionLock {
public:
  CQorvConnectionLock() = default;
  CQorvConnectionLock(const CQorvConnectionLock&) = delete;
  CQorvConnectionLock& operator=(const CQorvConnectionLock&) = delete;

  // Re-entrant for the thread that holds it; other threads wait up to
  // waitMs milliseconds. False when the wait ran out.
  bool Enter(uint64_t waitMs);
  // Gives back one level; ignored from a thread that does not hold it.
  void Leave();
  bool IsHeldByCaller();

  // The transaction marker, read and changed only by the holder. Marking
  // an open transaction takes one more level, which the end gives back.
  bool IsTransactionOpen();
  void MarkTransactionBegun();
  void MarkTransactionEnded();

  // Threads waiting in Enter now (lets tests see that a thread is blocked).
  int32_t GetWaitingCount();
  // For a long run of writes that gave the lock up between two of its
  // transactions: when threads were waiting, wait (up to waitMs) until one
  // of them has had the lock, so that the run does not take it straight
  // back. Returns at once when nobody waits.
  void YieldToWaiters(uint64_t waitMs);

private:
  std::mutex m_mutex;
  std::condition_variable m_released;
  std::thread::id m_owner;
  uint32_t m_depth = 0;
  int32_t m_waiting = 0;
  // Times the lock was taken by a thread that did not hold it.
  uint64_t m_acquisitions = 0;
  bool m_transaction = false;
};
