// The reference-counted worker of a support library: the first successful
// QORDllInit creates it, the last QORDllEnd destroys it. The count is
// changed with interlocked operations; the programs call Init and End from
// their start-up and shutdown code, never from two threads at once. The
// worker's handle is atomic: while the last End destroys the worker, threads
// that the worker started (and waits for) still call exports that ask for
// it, and find it gone.
#pragma once

#include <atomic>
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
      m_worker.store(worker);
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
  TWorker* Get() const { return m_worker.load(); }
  int32_t GetCount() { return IntLockGet(&m_count); }

private:
  void Destroy() {
    // Gone for every export from here on, before the worker's destructor
    // waits for its threads.
    delete m_worker.exchange(nullptr);
  }

  volatile int32_t m_count = 0;
  std::atomic<TWorker*> m_worker{nullptr};
};
