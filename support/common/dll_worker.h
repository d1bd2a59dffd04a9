// The reference-counted worker of a support library: the first successful
// QORDllInit creates it, the last QORDllEnd destroys it. The count is
// changed with interlocked operations; the programs call Init and End from
// their start-up and shutdown code, never from two threads at once.
#pragma once

#include <cstdint>
#include <new>

#include "foundation/locks.h"

template <typename TWorker>
class CQorvDllWorker {
public:
  CQorvDllWorker() = default;
  ~CQorvDllWorker() { Destroy(); }
  CQorvDllWorker(const CQorvDllWorker&) = delete;
  CQorvDllWorker& operator=(const CQorvDllWorker&) = delete;

  // 1 when counted; 0, with the count left at 0, when the first call
  // cannot create the worker.
  int Init() {
    if (IntLockGet(&m_count) == 0) {
      TWorker* worker = nullptr;
      try {
        worker = new (std::nothrow) TWorker();
      } catch (...) {
        worker = nullptr;
      }
      if (worker == nullptr) {
        return 0;
      }
      m_worker = worker;
    }
    IntLockIncrement(&m_count);
    return 1;
  }

  // Uncounts; the call that brings the count to 0 destroys the worker.
  // Never goes below 0.
  void End() {
    if (IntLockGet(&m_count) <= 0) {
      return;
    }
    if (IntLockDecrement(&m_count) == 0) {
      Destroy();
    }
  }

  // Null while the count is 0.
  TWorker* Get() const { return m_worker; }
  int32_t GetCount() { return IntLockGet(&m_count); }

private:
  void Destroy() {
    TWorker* worker = m_worker;
    m_worker = nullptr;
    delete worker;
  }

  volatile int32_t m_count = 0;
  TWorker* m_worker = nullptr;
};
