/*
 * Each call holds the object's lock for its whole read or update, so Add returns the sum its own
 * addition made.
 */
#include "support/common/long_double_lock.h"

void CQorvLongDoubleLock::Set(long double value) {
  CQorvAutoLock hold(m_lock);
  m_value = value;
}

long double CQorvLongDoubleLock::Get() {
  CQorvAutoLock hold(m_lock);
  return m_value;
}

long double CQorvLongDoubleLock::Add(long double delta) {
  CQorvAutoLock hold(m_lock);
  m_value += delta;
  return m_value;
}

long double CQorvLongDoubleLock::Increment() {
  return Add(1.0L);
}
