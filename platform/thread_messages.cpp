#include "platform/thread_messages.h"

#include <poll.h>
#include <sys/eventfd.h>
#include <sys/signalfd.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <csignal>
#include <deque>
#include <memory>
#include <mutex>
#include <unordered_map>
#include <utility>
#include <vector>

#include "platform/internal.h"
#include "platform/process.h"
#include "platform/windows_constants.h"

namespace {

// The most messages that may wait in one queue, as on Windows.
constexpr size_t kMaxQueuedMessages = 10000;

struct MessageQueue {
  std::mutex mutex;
  std::deque<QorvThreadMessage> messages;
  int eventFd = -1;

  ~MessageQueue() {
    if (eventFd >= 0) {
      close(eventFd);
    }
  }

  void Wake() {
    uint64_t one = 1;
    // The counter only saturates after 2^64-2 wakes; a full counter still
    // leaves the descriptor readable, which is all the waiter needs.
    ssize_t written = write(eventFd, &one, sizeof one);
    (void)written;
  }

  // Resets the eventfd; called under the mutex when the queue is empty.
  void DrainLocked() {
    uint64_t count = 0;
    ssize_t got = read(eventFd, &count, sizeof count);
    (void)got;
  }
};

// The queues of the live threads by thread id.
struct QueueRegistry {
  std::mutex mutex;
  std::unordered_map<uint32_t, std::shared_ptr<MessageQueue>> queues;
};

QueueRegistry& MessageQueues() {
  return qorv_platform::LeakedInstance<QueueRegistry>();
}

// What each thread keeps for itself: its queue and its hook. The queue leaves
// the registry when the thread ends.
struct ThreadState {
  std::shared_ptr<MessageQueue> queue;
  uint32_t threadId = 0;
  QorvThreadMessageHook hook;

  ~ThreadState() {
    if (!queue) {
      return;
    }
    QueueRegistry& registry = MessageQueues();
    std::lock_guard<std::mutex> hold(registry.mutex);
    auto found = registry.queues.find(threadId);
    if (found != registry.queues.end() && found->second == queue) {
      registry.queues.erase(found);
    }
  }
};

thread_local ThreadState t_state;

// The signal descriptor for the stop signals; -1 until the server start-up.
std::atomic<int> g_signalFd{-1};

std::shared_ptr<MessageQueue> FindQueue(uint32_t threadId) {
  QueueRegistry& registry = MessageQueues();
  std::lock_guard<std::mutex> hold(registry.mutex);
  auto found = registry.queues.find(threadId);
  return found == registry.queues.end() ? nullptr : found->second;
}

bool OnMainThread() {
  return CurrentThreadId() == static_cast<uint32_t>(getpid());
}

sigset_t StopSignals() {
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGTERM);
  sigaddset(&set, SIGINT);
  sigaddset(&set, SIGHUP);
  return set;
}

// A pending stop signal, read on the main thread only.
bool TakeStopSignal(QorvThreadMessage& out) {
  int fd = g_signalFd.load();
  if (fd < 0 || !OnMainThread()) {
    return false;
  }
  signalfd_siginfo info{};
  while (read(fd, &info, sizeof info) == static_cast<ssize_t>(sizeof info)) {
    uint32_t message = MessageForStopSignal(static_cast<int>(info.ssi_signo));
    if (message != 0) {
      out = QorvThreadMessage{message, 0, 0};
      return true;
    }
  }
  return false;
}

bool TakeQueuedMessage(MessageQueue& queue, QorvThreadMessage& out) {
  std::lock_guard<std::mutex> hold(queue.mutex);
  if (queue.messages.empty()) {
    // A wake without a message (or one already taken): reset it, so the
    // next wait blocks again.
    queue.DrainLocked();
    return false;
  }
  out = queue.messages.front();
  queue.messages.pop_front();
  if (queue.messages.empty()) {
    queue.DrainLocked();
  }
  return true;
}

}  // namespace

uint32_t CurrentThreadId() {
  return static_cast<uint32_t>(gettid());
}

uint32_t MessageForStopSignal(int signal) {
  switch (signal) {
    case SIGTERM:
      return WM_QUIT;
    case SIGINT:
    case SIGHUP:
      return WM_CLOSE;
    default:
      return 0;
  }
}

bool IsLoopEndingMessage(uint32_t message) {
  return message == WM_QUIT || message == WM_CLOSE || message == WM_DESTROY;
}

bool PlatformInitServerProcess() {
  if (!OnMainThread()) {
    return false;
  }
  sigset_t set = StopSignals();
  if (pthread_sigmask(SIG_BLOCK, &set, nullptr) != 0) {
    return false;
  }
  // Writes to a closed socket report EPIPE instead of ending the program.
  signal(SIGPIPE, SIG_IGN);
  if (g_signalFd.load() < 0) {
    int fd = signalfd(-1, &set, SFD_NONBLOCK | SFD_CLOEXEC);
    if (fd < 0) {
      return false;
    }
    g_signalFd.store(fd);
  }
  return CreateThreadMessageQueue();
}

bool CreateThreadMessageQueue() {
  if (t_state.queue) {
    return true;
  }
  auto queue = std::make_shared<MessageQueue>();
  queue->eventFd = eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
  if (queue->eventFd < 0) {
    return false;
  }
  t_state.threadId = CurrentThreadId();
  t_state.queue = queue;
  QueueRegistry& registry = MessageQueues();
  std::lock_guard<std::mutex> hold(registry.mutex);
  registry.queues[t_state.threadId] = std::move(queue);
  return true;
}

bool PostThreadMessage(uint32_t threadId, uint32_t message, uintptr_t wParam, intptr_t lParam) {
  std::shared_ptr<MessageQueue> queue = FindQueue(threadId);
  if (queue) {
    std::lock_guard<std::mutex> hold(queue->mutex);
    if (queue->messages.size() >= kMaxQueuedMessages) {
      return false;
    }
    queue->messages.push_back(QorvThreadMessage{message, wParam, lParam});
    queue->Wake();
    return true;
  }
  // Another program's main thread: only the stop requests can travel, as
  // signals to a program this process started.
  if (message == WM_QUIT) {
    return SignalStartedProcess(threadId, SIGTERM);
  }
  if (message == WM_CLOSE) {
    return SignalStartedProcess(threadId, SIGINT);
  }
  return false;
}

bool PeekThreadMessage(QorvThreadMessage& out) {
  if (!CreateThreadMessageQueue()) {
    return false;
  }
  return TakeStopSignal(out) || TakeQueuedMessage(*t_state.queue, out);
}

QorvWaitResult WaitThreadMessage(QorvThreadMessage& out, int timeoutMs) {
  if (!CreateThreadMessageQueue()) {
    return QorvWaitResult::Failed;
  }
  MessageQueue& queue = *t_state.queue;
  const bool mainThread = OnMainThread();
  const int64_t deadline = timeoutMs < 0 ? -1 : qorv_platform::MonotonicMs() + timeoutMs;
  for (;;) {
    // Stop signals first: a stop request from outside is not held up by
    // messages that wait in the queue.
    if (TakeStopSignal(out) || TakeQueuedMessage(queue, out)) {
      return QorvWaitResult::Message;
    }

    std::vector<pollfd> fds;
    fds.push_back(pollfd{queue.eventFd, POLLIN, 0});
    std::vector<std::shared_ptr<CQorvChildProcess>> children;
    if (mainThread) {
      int signalFd = g_signalFd.load();
      if (signalFd >= 0) {
        fds.push_back(pollfd{signalFd, POLLIN, 0});
      }
      // The programs this process started are reaped here as they end; the
      // list holds them (and their pidfds) open during the poll.
      children = ListStartedProcesses();
      for (const auto& child : children) {
        fds.push_back(pollfd{child->GetPidFd(), POLLIN, 0});
      }
    }

    int ready = poll(fds.data(), fds.size(), qorv_platform::PollTimeoutUntil(deadline));
    if (ready < 0) {
      if (errno == EINTR) {
        continue;
      }
      return QorvWaitResult::Failed;
    }
    if (ready == 0) {
      return QorvWaitResult::Timeout;
    }
    size_t firstChild = fds.size() - children.size();
    for (size_t i = firstChild; i < fds.size(); ++i) {
      if (fds[i].revents != 0) {
        children[i - firstChild]->HasExited();
      }
    }
  }
}

int GetThreadMessage(QorvThreadMessage& out) {
  if (WaitThreadMessage(out, -1) != QorvWaitResult::Message) {
    return -1;
  }
  return out.message == WM_QUIT ? 0 : 1;
}

void SetThreadMessageHook(QorvThreadMessageHook hook) {
  t_state.hook = std::move(hook);
}

void DispatchThreadMessage(const QorvThreadMessage& message) {
  // A copy, so a hook may replace or clear itself while it runs.
  QorvThreadMessageHook hook = t_state.hook;
  if (hook) {
    hook(message);
  }
}

uint32_t RunThreadMessageLoop() {
  QorvThreadMessage message;
  for (;;) {
    if (GetThreadMessage(message) < 0) {
      return 0;
    }
    if (IsLoopEndingMessage(message.message)) {
      return message.message;
    }
    DispatchThreadMessage(message);
  }
}

void WakeMainThreadWait() {
  std::shared_ptr<MessageQueue> queue = FindQueue(static_cast<uint32_t>(getpid()));
  if (queue) {
    queue->Wake();
  }
}
