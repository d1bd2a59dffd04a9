// Locks and interlocked counters shared by every module of the system.
#pragma once

#include <cstdint>
#include <mutex>

// A re-entrant lock. Destruction takes the lock once more, so an object that
// owns one waits for the thread still holding it before it goes away.
class CQorvLock {
public:
  CQorvLock() = default;
  ~CQorvLock();
  CQorvLock(const CQorvLock&) = delete;
  CQorvLock& operator=(const CQorvLock&) = delete;

  void Enter() { m_mutex.lock(); }
  void Leave() { m_mutex.unlock(); }
  bool TryEnter() { return m_mutex.try_lock(); }

  // Standard Lockable names so std::lock_guard and std::unique_lock work.
  void lock() { Enter(); }
  void unlock() { Leave(); }
  bool try_lock() { return TryEnter(); }

private:
  std::recursive_mutex m_mutex;
};

// Holds a CQorvLock for the length of a scope.
class CQorvAutoLock {
public:
  explicit CQorvAutoLock(CQorvLock& lock) : m_lock(lock) { m_lock.Enter(); }
  ~CQorvAutoLock() { m_lock.Leave(); }
  CQorvAutoLock(const CQorvAutoLock&) = delete;
  CQorvAutoLock& operator=(const CQorvAutoLock&) = delete;

private:
  CQorvLock& m_lock;
};

// A 64-bit counter read and changed under its own lock.
class CQorvInt64Lock {
public:
  CQorvInt64Lock() = default;
  ~CQorvInt64Lock();
  void Set(int64_t value);
  int64_t Get();
  int64_t Add(int64_t delta);

private:
  CQorvLock m_lock;
  int64_t m_value = 0;
};

// Interlocked operations on a plain 32-bit counter in its owner's memory.
// Every one is a single atomic operation with a full barrier.
int32_t IntLockIncrement(volatile int32_t* counter);   // the new value
int32_t IntLockDecrement(volatile int32_t* counter);   // the new value
int32_t IntLockSet(volatile int32_t* counter, int32_t value);   // the previous value
int32_t IntLockGet(volatile int32_t* counter);
int32_t IntLockAdd(volatile int32_t* counter, int32_t delta);   // the previous value
