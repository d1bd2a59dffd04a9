#include "support/socket/connection_exports.h"

#include <fcntl.h>
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <sys/sendfile.h>
#include <sys/socket.h>
#include <sys/uio.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <climits>
#include <cstdlib>
#include <mutex>
#include <optional>
#include <thread>
#include <vector>

#include "foundation/clocks.h"
#include "support/netserver/netserver_exports.h"
#include "support/socket/socket_module.h"
#include "support/socket/socket_system.h"

namespace {

bool ValidBuffer(const void* buffer, int32_t size) {
  return buffer != nullptr && size > 0;
}

// The locks held through the lock exports: which connection each belongs to
// and which thread holds it, with a use that keeps the connection alive
// until the unlock. A connection's destruction waits for its locks, so
// without that use a connection that closes (and leaves its registry) while
// a caller holds one of its locks would wait forever, and the unlock could
// no longer find it by id.
class CHeldLocks {
public:
  enum class Kind { Read, Write };

  // Records a lock the calling thread has just entered; the connection gets
  // one more use. False when memory is short (nothing recorded).
  bool Add(int32_t id, Kind kind, CQorvCustomWinSocket* connection) {
    std::lock_guard<std::mutex> hold(m_mutex);
    try {
      m_held.push_back(Entry{id, kind, std::this_thread::get_id(), connection});
    } catch (...) {
      return false;
    }
    connection->AddUse();
    return true;
  }

  // Takes out the calling thread's latest lock of the kind on the id; the
  // caller leaves the lock and then gives back the use. Null when the
  // calling thread holds no such lock.
  CQorvCustomWinSocket* Take(int32_t id, Kind kind) {
    std::lock_guard<std::mutex> hold(m_mutex);
    const std::thread::id self = std::this_thread::get_id();
    for (auto entry = m_held.rbegin(); entry != m_held.rend(); ++entry) {
      if (entry->id == id && entry->kind == kind && entry->thread == self) {
        CQorvCustomWinSocket* connection = entry->connection;
        m_held.erase(std::next(entry).base());
        return connection;
      }
    }
    return nullptr;
  }

private:
  struct Entry {
    int32_t id;
    Kind kind;
    std::thread::id thread;
    CQorvCustomWinSocket* connection;
  };
  std::mutex m_mutex;
  std::vector<Entry> m_held;
};

CHeldLocks& HeldLocks() {
  static CHeldLocks held;
  return held;
}

}  // namespace

int32_t ConnectionRead(CQorvSocketSyncMap& registry, int32_t id, char* buffer, int32_t size,
                       const int32_t* cancel, int32_t timeoutMs) {
  CQorvSocketUse use(registry.Find(static_cast<uint32_t>(id)));
  if (!use || !ValidBuffer(buffer, size)) {
    return 0;
  }
  return static_cast<int32_t>(
      use->ReadTimed(buffer, static_cast<uint32_t>(size), timeoutMs, cancel));
}

int32_t ConnectionReadLine(CQorvSocketSyncMap& registry, int32_t id, char* buffer, int32_t size,
                           const int32_t* cancel, int32_t timeoutMs) {
  CQorvSocketUse use(registry.Find(static_cast<uint32_t>(id)));
  if (!use || !ValidBuffer(buffer, size)) {
    return 0;
  }
  return static_cast<int32_t>(
      use->ReadLineTimed(buffer, static_cast<uint32_t>(size), timeoutMs, cancel));
}

int32_t ConnectionWrite(CQorvSocketSyncMap& registry, int32_t id, const char* data, int32_t size,
                        const int32_t* cancel, int32_t timeoutMs) {
  CQorvSocketUse use(registry.Find(static_cast<uint32_t>(id)));
  if (!use || !ValidBuffer(data, size)) {
    return 0;
  }
  return static_cast<int32_t>(
      use->WriteTimed(data, static_cast<uint32_t>(size), timeoutMs, cancel));
}

int32_t ConnectionReadStream(CQorvSocketSyncMap& registry, int32_t id, CQorvSocketStream* record,
                             int32_t maxLength, const int32_t* cancel, int32_t timeoutMs) {
  CQorvSocketUse use(registry.Find(static_cast<uint32_t>(id)));
  if (!use || !record) {
    return 0;
  }
  return use->ReadSocketStream(*record, static_cast<uint32_t>(maxLength), timeoutMs,
                               cancel)
             ? 1
             : 0;
}

int32_t ConnectionWriteStream(CQorvSocketSyncMap& registry, int32_t id,
                              CQorvSocketStream* record, const int32_t* cancel,
                              int32_t timeoutMs) {
  CQorvSocketUse use(registry.Find(static_cast<uint32_t>(id)));
  if (!use || !record) {
    return 0;
  }
  return use->WriteSocketStream(*record, cancel, timeoutMs) ? 1 : 0;
}

int32_t ConnectionConnected(CQorvSocketSyncMap& registry, int32_t id) {
  CQorvSocketUse use(registry.Find(static_cast<uint32_t>(id)));
  return use && use->IsOpen() ? 1 : 0;
}

int32_t ConnectionReadLock(CQorvSocketSyncMap& registry, int32_t id, bool refuseClosed) {
  CQorvSocketUse use(registry.Find(static_cast<uint32_t>(id)));
  if (!use || (refuseClosed && !use->IsOpen())) {
    return 0;
  }
  use->ReadLock();
  if (!HeldLocks().Add(id, CHeldLocks::Kind::Read, use.Get())) {
    use->ReadUnlock();
    return 0;
  }
  return 1;
}

int32_t ConnectionReadUnlock(int32_t id) {
  CQorvCustomWinSocket* connection = HeldLocks().Take(id, CHeldLocks::Kind::Read);
  if (!connection) {
    return 0;
  }
  connection->ReadUnlock();
  connection->ReleaseUse();  // the lock's use: the connection may go now
  return 1;
}

int32_t ConnectionWriteLock(CQorvSocketSyncMap& registry, int32_t id, bool refuseClosed) {
  CQorvSocketUse use(registry.Find(static_cast<uint32_t>(id)));
  if (!use || (refuseClosed && !use->IsOpen())) {
    return 0;
  }
  use->WriteLock();
  if (!HeldLocks().Add(id, CHeldLocks::Kind::Write, use.Get())) {
    use->WriteUnlock();
    return 0;
  }
  return 1;
}

int32_t ConnectionWriteUnlock(int32_t id) {
  CQorvCustomWinSocket* connection = HeldLocks().Take(id, CHeldLocks::Kind::Write);
  if (!connection) {
    return 0;
  }
  connection->WriteUnlock();
  connection->ReleaseUse();  // the lock's use: the connection may go now
  return 1;
}

int32_t ConnectionGetRemoteAddress(CQorvSocketSyncMap& registry, int32_t id, char* buffer,
                                   int32_t size, bool emptyForUnknownId) {
  CQorvSocketUse use(registry.Find(static_cast<uint32_t>(id)));
  if (!use) {
    if (emptyForUnknownId && ValidBuffer(buffer, size)) {
      buffer[0] = 0;
    }
    return 0;
  }
  return use->CopyRemoteAddress(buffer, size) ? 1 : 0;
}

int32_t ConnectionGetRemotePort(CQorvSocketSyncMap& registry, int32_t id) {
  CQorvSocketUse use(registry.Find(static_cast<uint32_t>(id)));
  return use ? use->GetRemotePort() : 0;
}

int32_t ConnectionGetLocalPort(CQorvSocketSyncMap& registry, int32_t id) {
  CQorvSocketUse use(registry.Find(static_cast<uint32_t>(id)));
  return use ? use->GetLocalPort() : 0;
}

int32_t ConnectionSetKeepAliveMillis(CQorvSocketSyncMap& registry, int32_t id,
                                     int32_t milliseconds) {
  CQorvSocketUse use(registry.Find(static_cast<uint32_t>(id)));
  if (!use) {
    return 0;
  }
  use->SetKeepAlive(milliseconds);
  return 1;
}

int32_t ConnectionSetLoggedIn(CQorvSocketSyncMap& registry, int32_t id, int32_t loggedIn) {
  CQorvSocketUse use(registry.Find(static_cast<uint32_t>(id)));
  if (!use) {
    return 0;
  }
  use->SetLoggedIn(loggedIn != 0);
  return 1;
}

int32_t ConnectionIsTimeout(CQorvSocketSyncMap& registry, int32_t id) {
  CQorvSocketUse use(registry.Find(static_cast<uint32_t>(id)));
  return !use || use->IsKeepAliveExpired() ? 1 : 0;
}

// ---- reads and writes under one deadline ----

namespace {

int64_t MonotonicMs() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(
             std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

// The end of a call of timeoutMs (below 0 counts as 0).
int64_t DeadlineAfter(int32_t timeoutMs) { return MonotonicMs() + std::max(timeoutMs, 0); }

// Waits until the handle has one of the events or the deadline passes,
// looking at the cancel flag every 100 ms while a flag is given. True when
// an event (an error or hang-up included) is there; false when the time ran
// out, the flag was set or the wait failed.
bool WaitUntil(int fd, short events, int64_t deadline, const int32_t* cancel) {
  for (;;) {
    if (IsFlagSet(cancel)) {
      return false;
    }
    int64_t left = std::max<int64_t>(deadline - MonotonicMs(), 0);
    int64_t step = cancel != nullptr ? std::min<int64_t>(left, 100) : std::min<int64_t>(left, INT_MAX);
    pollfd entry{fd, events, 0};
    int ready = poll(&entry, 1, static_cast<int>(step));
    if (ready > 0) {
      return true;
    }
    if (ready < 0 && errno != EINTR) {
      return false;
    }
    if (ready == 0 && step >= left) {
      return false;
    }
  }
}

// The connection counts as busy (for the keep-alive reaper) after progress.
void NoteActivity(CQorvCustomWinSocket& connection) {
  connection.SetKeepAlive(connection.GetKeepAlive());
}

// Whether the connection may still be used for a step.
bool Usable(CQorvCustomWinSocket& connection, const int32_t* cancel) {
  return !IsFlagSet(cancel) && !connection.IsClosing() && connection.IsOpen();
}

// After a send that moved nothing (result 0 or below, errno telling why):
// true to try again (interrupted, or room came before the deadline); false
// when nothing more can go (nothing left to send, the connection is gone,
// the time is up or the flag was set). `full` tells whether the send found
// the system's buffer full.
bool RetryAfterSend(ssize_t result, int fd, int64_t deadline, const int32_t* cancel,
                    bool& full) {
  full = false;
  if (result == 0) {
    return false;
  }
  if (errno == EINTR) {
    return true;
  }
  if (errno != EAGAIN && errno != EWOULDBLOCK) {
    return false;
  }
  full = true;
  return MonotonicMs() < deadline && WaitUntil(fd, POLLOUT, deadline, cancel);
}

// A write that looked once (time-out 0) and left bytes behind in a full
// buffer hands the rest to the event loop; any other end clears the mark.
void MarkWaitingForRoom(CQorvCustomWinSocket& connection, int32_t timeoutMs, bool full,
                        bool bytesLeft) {
  connection.SetWaitingForRoom(timeoutMs <= 0 && full && bytesLeft && connection.IsOpen() &&
                               !connection.IsClosing());
}

// The bytes of a send go into the library's counters, and the connection
// counts as busy.
void CountSent(CQorvCustomWinSocket& connection, int64_t sent, long double start) {
  if (sent > 0) {
    CountSentBytes(static_cast<uint32_t>(std::min<int64_t>(sent, UINT32_MAX)),
                   GetPreciseMilliseconds() - start);
    NoteActivity(connection);
  }
}

// Keeps SIGPIPE from the calling thread while it lives: a send to a peer
// that has gone raises it, and sendfile, unlike send, cannot be told not
// to. A SIGPIPE raised meanwhile is taken out before the mask is restored.
class CPipeSignalHold {
public:
  CPipeSignalHold() {
    sigemptyset(&m_pipe);
    sigaddset(&m_pipe, SIGPIPE);
    sigset_t pending;
    sigemptyset(&pending);
    sigpending(&pending);
    m_wasPending = sigismember(&pending, SIGPIPE) == 1;
    m_masked = pthread_sigmask(SIG_BLOCK, &m_pipe, &m_old) == 0;
  }
  ~CPipeSignalHold() {
    if (!m_masked) {
      return;
    }
    if (!m_wasPending) {
      sigset_t pending;
      sigemptyset(&pending);
      sigpending(&pending);
      if (sigismember(&pending, SIGPIPE) == 1) {
        timespec none{0, 0};
        while (sigtimedwait(&m_pipe, nullptr, &none) < 0 && errno == EINTR) {
        }
      }
    }
    pthread_sigmask(SIG_SETMASK, &m_old, nullptr);
  }
  CPipeSignalHold(const CPipeSignalHold&) = delete;
  CPipeSignalHold& operator=(const CPipeSignalHold&) = delete;

private:
  sigset_t m_pipe;
  sigset_t m_old;
  bool m_wasPending = false;
  bool m_masked = false;
};

// Makes the descriptor non-blocking while it lives, and gives it back its
// flags after: a blocking socket makes sendfile wait for room (up to the
// socket's send time-out, 5 ms, each call), which a write that may only
// look once must not do.
class CNonBlockingHold {
public:
  explicit CNonBlockingHold(int fd) : m_fd(fd), m_flags(fcntl(fd, F_GETFL)) {
    if (m_flags >= 0 && (m_flags & O_NONBLOCK) == 0) {
      m_set = fcntl(fd, F_SETFL, m_flags | O_NONBLOCK) == 0;
    }
  }
  ~CNonBlockingHold() {
    if (m_set) {
      fcntl(m_fd, F_SETFL, m_flags);
    }
  }
  CNonBlockingHold(const CNonBlockingHold&) = delete;
  CNonBlockingHold& operator=(const CNonBlockingHold&) = delete;

private:
  int m_fd;
  int m_flags;
  bool m_set = false;
};

}  // namespace

int32_t ConnectionReadAvailable(CQorvSocketSyncMap& registry, int32_t id, char* buffer,
                                int32_t size, const int32_t* cancel, int32_t timeoutMs) {
  CQorvSocketUse use(registry.Find(static_cast<uint32_t>(id)));
  if (!use || !ValidBuffer(buffer, size)) {
    return 0;
  }
  const int64_t deadline = DeadlineAfter(timeoutMs);
  for (bool first = true;; first = false) {
    if (!Usable(*use.Get(), cancel)) {
      return 0;
    }
    int fd = use->GetHandle();
    if (fd < 0) {
      return 0;
    }
    const long double start = GetPreciseMilliseconds();
    ssize_t got = recv(fd, buffer, static_cast<size_t>(size), MSG_DONTWAIT);
    if (got > 0) {
      CountReceivedBytes(static_cast<uint32_t>(got), GetPreciseMilliseconds() - start);
      NoteActivity(*use.Get());
      return static_cast<int32_t>(got);
    }
    bool nothingYet = got < 0 && (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR);
    if (!nothingYet) {
      // The peer closed or the connection failed: the socket's own read
      // finds out which and closes the handle.
      return static_cast<int32_t>(use->ReadTimed(buffer, 1, 0, cancel));
    }
    if (!first && MonotonicMs() >= deadline) {
      return 0;
    }
    if (!WaitUntil(fd, POLLIN, deadline, cancel)) {
      return 0;
    }
  }
}

int64_t ConnectionWriteBuffers(CQorvSocketSyncMap& registry, int32_t id,
                               const QorvWriteBuffer* buffers, int32_t count,
                               const int32_t* cancel, int32_t timeoutMs) {
  CQorvSocketUse use(registry.Find(static_cast<uint32_t>(id)));
  if (!use || buffers == nullptr || count < 1) {
    return 0;
  }
  std::vector<iovec> pieces;
  pieces.reserve(static_cast<size_t>(count));
  for (int32_t i = 0; i < count; ++i) {
    if (buffers[i].data != nullptr && buffers[i].size > 0) {
      pieces.push_back(iovec{const_cast<char*>(buffers[i].data),
                             static_cast<size_t>(buffers[i].size)});
    }
  }
  if (timeoutMs <= 0) {
    use->LimitUnsentBytes();
  }
  const int64_t deadline = DeadlineAfter(timeoutMs);
  const long double start = GetPreciseMilliseconds();
  int64_t sent = 0;
  size_t next = 0;  // the first piece not sent whole
  bool full = false;
  while (next < pieces.size() && Usable(*use.Get(), cancel)) {
    int fd = use->GetHandle();
    msghdr message{};
    message.msg_iov = pieces.data() + next;
    message.msg_iovlen = std::min<size_t>(pieces.size() - next, IOV_MAX);
    ssize_t result = sendmsg(fd, &message, MSG_NOSIGNAL | MSG_DONTWAIT);
    if (result > 0) {
      sent += result;
      size_t done = static_cast<size_t>(result);
      while (next < pieces.size() && done >= pieces[next].iov_len) {
        done -= pieces[next].iov_len;
        ++next;
      }
      if (next < pieces.size()) {
        pieces[next].iov_base = static_cast<char*>(pieces[next].iov_base) + done;
        pieces[next].iov_len -= done;
      }
      continue;
    }
    if (!RetryAfterSend(result, fd, deadline, cancel, full)) {
      break;
    }
  }
  MarkWaitingForRoom(*use.Get(), timeoutMs, full, next < pieces.size());
  CountSent(*use.Get(), sent, start);
  return sent;
}

int64_t ConnectionSendFileRange(CQorvSocketSyncMap& registry, int32_t id, int32_t file,
                                int64_t offset, int64_t count, const int32_t* cancel,
                                int32_t timeoutMs) {
  CQorvSocketUse use(registry.Find(static_cast<uint32_t>(id)));
  if (!use || file < 0 || offset < 0 || count < 1) {
    return 0;
  }
  std::optional<CNonBlockingHold> lookOnce;
  if (timeoutMs <= 0) {
    use->LimitUnsentBytes();
    if (use->GetHandle() >= 0) {
      lookOnce.emplace(use->GetHandle());
    }
  }
  const int64_t deadline = DeadlineAfter(timeoutMs);
  const long double start = GetPreciseMilliseconds();
  CPipeSignalHold noPipeSignal;
  off_t at = static_cast<off_t>(offset);
  int64_t sent = 0;
  int64_t lastNote = MonotonicMs();
  bool full = false;
  while (sent < count && Usable(*use.Get(), cancel)) {
    int fd = use->GetHandle();
    size_t piece = static_cast<size_t>(std::min<int64_t>(count - sent, 1 << 30));
    ssize_t result = sendfile(fd, file, &at, piece);
    if (result > 0) {
      sent += result;
      if (MonotonicMs() - lastNote >= 1000) {
        NoteActivity(*use.Get());
        lastNote = MonotonicMs();
      }
      continue;
    }
    if (!RetryAfterSend(result, fd, deadline, cancel, full)) {
      break;  // the file ended early, the connection is gone or the time is up
    }
  }
  MarkWaitingForRoom(*use.Get(), timeoutMs, full, sent < count);
  CountSent(*use.Get(), sent, start);
  return sent;
}

void* SocketStreamMallocBlock(int32_t size) {
  if (size < 0) {
    return nullptr;
  }
  return std::malloc(size == 0 ? 1 : static_cast<size_t>(size));
}

void SocketStreamFreeBlock(void* block) {
  std::free(block);
}
