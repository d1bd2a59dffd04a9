/*
 * Starts detached POSIX threads with an optional page-rounded stack size, and blocks the caller
 * until the new thread reports its kernel thread id. The start data is shared between the caller
 * and the thread through a heap-held shared_ptr, so whichever side lets go last frees it. The
 * rounded size of the latest stack request is kept for GetLastThreadStackRequest. CQorvTrellan
 * holds a loaded module's hook function pointers; on unload it removes the hook, clears the
 * pointers and closes the module, and one process-wide instance is made and destroyed by the
 * startup and cleanup functions.
 */
#include "foundation/threads.h"

#include <dlfcn.h>
#include <pthread.h>
#include <unistd.h>

#include <atomic>
#include <climits>
#include <condition_variable>
#include <memory>
#include <mutex>

#include "platform/thread_messages.h"

namespace {

constexpr int32_t kPageSize = 4096;

// Holds 0 when the last thread used the default stack.
std::atomic<int32_t> g_lastStackRequest{0};

// What a new thread needs to start, and how it hands its id back. Both sides
// hold it, so whichever finishes last frees it.
struct ThreadStart {
  QorvThreadProc procedure = nullptr;
  void* argument = nullptr;
  std::mutex mutex;
  std::condition_variable started;
  bool running = false;
  int32_t threadId = -1;
};

void* ThreadMain(void* raw) {
  QorvThreadProc procedure;
  void* argument;
  {
    // Owns the copy StartThread allocated, so the thread's reference is dropped when this block
    // ends, before the procedure runs.
    std::unique_ptr<std::shared_ptr<ThreadStart>> holder(
        static_cast<std::shared_ptr<ThreadStart>*>(raw));
    ThreadStart& start = **holder;
    // Copied out because the ThreadStart may be freed once both references are gone, while the
    // procedure is still running.
    procedure = start.procedure;
    argument = start.argument;
    std::lock_guard<std::mutex> hold(start.mutex);
    start.threadId = static_cast<int32_t>(gettid());
    start.running = true;
    // The caller waits on the running flag, so a notify that comes before its wait is not lost.
    start.started.notify_one();
  }
  procedure(argument);
  return nullptr;
}

// Owns a pthread attribute object.
class ThreadAttr {
public:
  ThreadAttr() : m_ready(pthread_attr_init(&m_attr) == 0) {}
  ~ThreadAttr() {
    if (m_ready) {
      pthread_attr_destroy(&m_attr);
    }
  }
  ThreadAttr(const ThreadAttr&) = delete;
  ThreadAttr& operator=(const ThreadAttr&) = delete;

  bool Ready() const { return m_ready; }
  pthread_attr_t* Get() { return &m_attr; }

private:
  pthread_attr_t m_attr;
  bool m_ready;
};

}  // namespace

// Rounds up to a multiple of 4096, for example 5000 becomes 8192. Sizes near INT32_MAX saturate to
// 2147479552 instead of overflowing.
int32_t RoundUpToPageSize(int32_t bytes) {
  if (bytes <= 0) {
    return 0;
  }
  if (bytes > INT32_MAX - (kPageSize - 1)) {
    return INT32_MAX / kPageSize * kPageSize;
  }
  return (bytes + (kPageSize - 1)) / kPageSize * kPageSize;
}

int32_t GetLastThreadStackRequest() {
  return g_lastStackRequest.load();
}

// Only reports whether the handle is nonzero.
bool ResumeThreadRetry(QorvThreadHandle thread) {
  return thread != 0;
}

bool StartThread(int32_t stackSize, QorvThreadProc procedure, void* argument,
                 int32_t* threadId) {
  if (threadId) {
    *threadId = -1;
  }
  if (!procedure) {
    return false;
  }
  ThreadAttr attr;
  if (!attr.Ready() || pthread_attr_setdetachstate(attr.Get(), PTHREAD_CREATE_DETACHED) != 0) {
    return false;
  }
  int32_t request = RoundUpToPageSize(stackSize);
  // A request of 0 leaves the attribute's default stack size.
  if (request > 0) {
    // pthread_attr_setstacksize rejects sizes below the system minimum, so the request is raised
    // to that minimum, rounded up to a page.
    long minimum = sysconf(_SC_THREAD_STACK_MIN);
    if (minimum > request) {
      request = static_cast<int32_t>(RoundUpToPageSize(static_cast<int32_t>(minimum)));
    }
    if (pthread_attr_setstacksize(attr.Get(), static_cast<size_t>(request)) != 0) {
      return false;
    }
  }
  g_lastStackRequest.store(request);

  auto start = std::make_shared<ThreadStart>();
  start->procedure = procedure;
  start->argument = argument;
  auto* forThread = new std::shared_ptr<ThreadStart>(start);
  pthread_t thread;
  if (pthread_create(&thread, attr.Get(), ThreadMain, forThread) != 0) {
    // The thread never started, so it never takes ownership of this copy.
    delete forThread;
    return false;
  }
  // The id is known once the thread runs; it does not wait for anything
  // else, so this wait is short.
  std::unique_lock<std::mutex> hold(start->mutex);
  start->started.wait(hold, [&start] { return start->running; });
  if (threadId) {
    *threadId = start->threadId;
  }
  return true;
}

bool IsMainThread() {
  // On Linux the main thread's id equals the process id.
  return gettid() == getpid();
}

void RunMessageLoop() {
  RunThreadMessageLoop();
}

CQorvTrellan::CQorvTrellan() : m_module(nullptr) {
  Reset();
}

CQorvTrellan::~CQorvTrellan() {
  Unload();
}

// Clears only the function pointers; the module handle is left as it is.
void CQorvTrellan::Reset() {
  m_InstallHookEx = nullptr;
  m_InstallKeyboardHook = nullptr;
  m_InstallHook = nullptr;
  m_RemoveHook = nullptr;
  m_SendMessageToInstaller = nullptr;
  m_PutSharedData = nullptr;
  m_GetSharedData = nullptr;
}

void CQorvTrellan::CallRemoveHook() {
  if (m_RemoveHook) {
    m_RemoveHook();
  }
}

// The remove hook runs before the pointers are cleared and the module is closed, since it lives in
// the module's code. Returns false when no module is loaded.
bool CQorvTrellan::Unload() {
  CallRemoveHook();
  Reset();
  if (!m_module) {
    return false;
  }
  bool released = dlclose(m_module) == 0;
  m_module = nullptr;
  return released;
}

CQorvTrellan* g_QorvTrellan = nullptr;

// Repeated calls keep the existing instance.
void QorvTrellanStartup() {
  if (!g_QorvTrellan) {
    g_QorvTrellan = new CQorvTrellan;
  }
}

void QorvTrellanCleanup() {
  // The destructor unloads the module; a second call deletes null and does nothing.
  delete g_QorvTrellan;
  g_QorvTrellan = nullptr;
}
