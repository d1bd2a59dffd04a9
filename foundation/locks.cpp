/*
 * Implements the waiting destructor of the re-entrant lock, the 64-bit counter whose every access
 * holds its own lock, and the 32-bit interlocked helpers, which are built on the compiler's
 * __atomic builtins with sequentially consistent order.
 */
#include "foundation/locks.h"

CQorvLock::~CQorvLock() {
  // Wait for a thread that still holds the lock before it is destroyed.
  m_mutex.lock();
  m_mutex.unlock();
}

CQorvInt64Lock::~CQorvInt64Lock() = default;

void CQorvInt64Lock::Set(int64_t value) {
  CQorvAutoLock hold(m_lock);
  m_value = value;
}

int64_t CQorvInt64Lock::Get() {
  CQorvAutoLock hold(m_lock);
  return m_value;
}

int64_t CQorvInt64Lock::Add(int64_t delta) {
  CQorvAutoLock hold(m_lock);
  m_value += delta;
  return m_value;
}

int32_t IntLockIncrement(volatile int32_t* counter) {
  return __atomic_add_fetch(counter, 1, __ATOMIC_SEQ_CST);
}

int32_t IntLockDecrement(volatile int32_t* counter) {
  return __atomic_sub_fetch(counter, 1, __ATOMIC_SEQ_CST);
}

int32_t IntLockSet(volatile int32_t* counter, int32_t value) {
  return __atomic_exchange_n(counter, value, __ATOMIC_SEQ_CST);
}

int32_t IntLockGet(volatile int32_t* counter) {
  // Adding zero is a read done as a full atomic read-modify-write, so it gets the same barrier as
  // the other helpers and returns the current value.
  return __atomic_fetch_add(counter, 0, __ATOMIC_SEQ_CST);
}

int32_t IntLockAdd(volatile int32_t* counter, int32_t delta) {
  return __atomic_fetch_add(counter, delta, __ATOMIC_SEQ_CST);
}
