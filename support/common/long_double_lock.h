// An extended-precision accumulator under its own lock, used to add up the
// milliseconds spent sending and receiving.
#pragma once

#include "foundation/locks.h"

class CQorvLongDoubleLock {
public:
  CQorvLongDoubleLock() = default;
  // The lock's own destructor enters it first, so a holder is waited for.
  ~CQorvLongDoubleLock() = default;
  CQorvLongDoubleLock(const CQorvLongDoubleLock&) = delete;
  CQorvLongDoubleLock& operator=(const CQorvLongDoubleLock&) = delete;

  void Set(long double value);
  long double Get();
  // Adds and returns the new value.
  long double Add(long double delta);
  long double Increment();

private:
  CQorvLock m_lock;
  long double m_value = 0.0L;
};
