#include "support/socket/custom_win_socket.h"

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <sys/uio.h>
#include <unistd.h>

#include "foundation/clocks.h"
#include "support/common/tick.h"
#include "support/socket/socket_module.h"
#include "support/socket/socket_system.h"

namespace {

// Sends go out in pieces of at most this many bytes.
constexpr uint32_t kSendPiece = 1400;
// The first buffer of a frame body; it grows as more bytes arrive.
constexpr uint32_t kFirstFrameChunk = 256 * 1024;

uint32_t IdleLimit(int32_t timeoutMs) {
  return timeoutMs < 0 ? 0u : static_cast<uint32_t>(timeoutMs);
}

// One blocking wait: until the limit comes, but never longer than the time
// between looks at a cancel or stop flag; at least 1 ms.
uint32_t WaitSlice(uint32_t untilLimitMs) {
  return std::max<uint32_t>(1, std::min(untilLimitMs, QorvSocketTimings().flagCheckMs.load()));
}

// After a send that moved nothing (result 0 or below, errno telling why):
// false when the write ends (a fatal error, or no progress for longer than
// the idle limit); else true when the send may be tried again: once room
// came or it is time to look at the cancel flag (a full buffer), or after a
// short pause (any other transient error).
bool WaitAfterSend(int fd, ssize_t result, uint32_t lastProgress, uint32_t idleLimit) {
  CQorvSocketTimings& timings = QorvSocketTimings();
  int error = result < 0 ? errno : 0;
  if (result < 0 && IsFatalSocketError(error)) {
    return false;
  }
  uint32_t idle = GetTickCount32() - lastProgress;
  if (idle > idleLimit) {
    return false;
  }
  if (error == EAGAIN || error == EWOULDBLOCK) {
    // No room: block until there is, the connection closes, the idle
    // limit passes or it is time to look at the cancel flag again.
    uint32_t wait = std::min(timings.flagCheckMs.load(), idleLimit - idle + 1);
    return !(WaitForSocket(fd, POLLOUT, wait) < 0 && IsFatalSocketError(errno));
  }
  SleepMilliseconds(timings.pauseMs.load());
  return true;
}

void ApplyConnectionOptions(int fd) {
  timeval fiveMs{0, 5000};
  setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &fiveMs, sizeof fiveMs);
  setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &fiveMs, sizeof fiveMs);
  int on = 1;
  setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
  linger noLinger{0, 0};
  setsockopt(fd, SOL_SOCKET, SO_LINGER, &noLinger, sizeof noLinger);
}

}  // namespace

CQorvCustomWinSocket::CQorvCustomWinSocket(int fd, int32_t keepAliveMs,
                                           CQorvSocketSyncMap* registry)
    : m_fd(fd), m_handle(fd) {
  m_id = registry ? AllocateConnectionId(*registry) : AllocateConnectionId();
  m_lastActivity.store(GetTickCount32());
  m_keepAlive.store(keepAliveMs);
  if (fd != -1) {
    ApplyConnectionOptions(fd);
    std::string address;
    int32_t port = 0;
    GetSocketEndAddress(fd, true, address, port);
    m_remoteAddress.SetText(address.c_str());
    m_remotePort.store(port);
    GetSocketEndAddress(fd, false, address, port);
    m_localAddress.SetText(address.c_str());
    m_localPort.store(port);
  }
  if (registry) {
    m_registry = registry;
    CQorvCustomWinSocket* previous = registry->Add(this);
    if (previous && previous != this) {
      previous->Close();
    }
  }
}

CQorvCustomWinSocket::~CQorvCustomWinSocket() {
  m_closing.store(1);
  CloseHandle();
  if (m_registry) {
    m_registry->Remove(this);
  }
  if (m_fd != -1) {
    close(m_fd);  // once: Linux releases the descriptor even when close reports EINTR
  }
}

bool CQorvCustomWinSocket::Close() {
  if (m_closing.exchange(1) == 0 && !IsOpen()) {
    NotifyServeState(false);  // the handle was closed before: the flag is news
  }
  CloseHandle();
  return true;
}

void CQorvCustomWinSocket::CloseHandle() {
  if (m_handle.exchange(-1) != -1) {
    // Wakes every thread that waits on the socket; the descriptor stays
    // reserved until destruction.
    shutdown(m_fd, SHUT_RDWR);
    NotifyServeState(false);
  }
}

void CQorvCustomWinSocket::AddUse() {
  m_uses.fetch_add(1);
}

bool CQorvCustomWinSocket::TryAddUse() {
  int32_t uses = m_uses.load();
  while (uses > 0) {
    if (m_uses.compare_exchange_weak(uses, uses + 1)) {
      return true;
    }
  }
  return false;
}

void CQorvCustomWinSocket::ReleaseUse() {
  if (m_uses.fetch_sub(1) == 1) {
    // No lookup can take a use any more (TryAddUse refuses 0); leave the
    // registry before the object goes.
    if (m_registry) {
      m_registry->Remove(this);
      m_registry = nullptr;
    }
    delete this;
  }
}

uint32_t CQorvCustomWinSocket::WriteTimed(const void* data, uint32_t count, int32_t timeoutMs,
                                          const volatile int32_t* cancel) {
  const uint8_t* bytes = static_cast<const uint8_t*>(data);
  uint32_t idleLimit = IdleLimit(timeoutMs);
  uint32_t sent = 0;
  uint32_t lastProgress = GetTickCount32();
  long double start = GetPreciseMilliseconds();
  while (bytes && sent < count && !IsFlagSet(cancel) && !IsClosing() && IsOpen()) {
    size_t piece = std::min(count - sent, kSendPiece);
    ssize_t result = send(m_fd, bytes + sent, piece, MSG_NOSIGNAL | MSG_DONTWAIT);
    if (result > 0) {
      sent += static_cast<uint32_t>(result);
      if (sent == count) {
        break;
      }
      lastProgress = GetTickCount32();
      m_lastActivity.store(lastProgress);
      continue;
    }
    if (!WaitAfterSend(m_fd, result, lastProgress, idleLimit)) {
      break;
    }
  }
  CountSentBytes(sent, GetPreciseMilliseconds() - start);
  return sent;
}

uint64_t CQorvCustomWinSocket::WriteGathered(iovec* parts, int count, uint64_t total,
                                             int32_t timeoutMs, const volatile int32_t* cancel,
                                             bool longPart) {
  uint32_t idleLimit = IdleLimit(timeoutMs);
  uint64_t sent = 0;
  int next = 0;  // the first part not sent whole
  uint32_t lastProgress = GetTickCount32();
  long double start = GetPreciseMilliseconds();
  while (sent < total && !IsFlagSet(cancel) && !IsClosing() && IsOpen()) {
    msghdr message{};
    message.msg_iov = parts + next;
    message.msg_iovlen = static_cast<size_t>(count - next);
    ssize_t result = sendmsg(m_fd, &message, MSG_NOSIGNAL | MSG_DONTWAIT);
    if (result > 0) {
      sent += static_cast<uint64_t>(result);
      // The parts sent whole are done; the next call starts in the first
      // one left exactly where this one stopped.
      auto done = static_cast<size_t>(result);
      while (next < count && done >= parts[next].iov_len) {
        done -= parts[next].iov_len;
        ++next;
      }
      if (next < count) {
        parts[next].iov_base = static_cast<uint8_t*>(parts[next].iov_base) + done;
        parts[next].iov_len -= done;
      }
      if (sent == total) {
        break;
      }
      lastProgress = GetTickCount32();
      m_lastActivity.store(lastProgress);
      continue;
    }
    if (!WaitAfterSend(m_fd, result, lastProgress, idleLimit)) {
      break;
    }
  }
  if (sent == total && longPart) {
    // Sent piece by piece, such a part's pieces before its last would have
    // moved the last activity.
    m_lastActivity.store(GetTickCount32());
  }
  CountSentBytes(static_cast<uint32_t>(std::min<uint64_t>(sent, UINT32_MAX)),
                 GetPreciseMilliseconds() - start);
  return sent;
}

bool CQorvCustomWinSocket::ReceiveOnce(void* buffer, uint32_t count, bool peek,
                                       uint32_t& received, uint32_t waitMs, bool waitFirst) {
  received = 0;
  if (IsClosing() || !IsOpen()) {
    return false;
  }
  int flags = MSG_DONTWAIT | (peek ? MSG_PEEK : 0);
  ssize_t result = -1;
  bool nothingYet = waitFirst;
  if (!waitFirst) {
    result = recv(m_fd, buffer, count, flags);
    nothingYet = result < 0 && (errno == EAGAIN || errno == EWOULDBLOCK);
  }
  if (nothingYet) {
    // Nothing there yet: block until bytes come, the connection closes or
    // the wait passes.
    int ready = WaitForSocket(m_fd, POLLIN, waitMs);
    if (ready == 0) {
      return true;
    }
    if (ready < 0) {
      return !IsFatalSocketError(errno);
    }
    result = recv(m_fd, buffer, count, flags);
  }
  if (result == 0) {
    return false;  // the peer closed
  }
  if (result < 0) {
    return !IsFatalSocketError(errno);
  }
  received = static_cast<uint32_t>(result);
  if (!peek) {
    m_lastActivity.store(GetTickCount32());
  }
  return true;
}

void CQorvCustomWinSocket::CountReceived(uint32_t bytes, long double startMs) {
  CountReceivedBytes(bytes, GetPreciseMilliseconds() - startMs);
}

uint32_t CQorvCustomWinSocket::ReadTimedFrom(uint8_t* buffer, uint32_t count, int32_t timeoutMs,
                                             const volatile int32_t* cancel, bool dataCameBefore,
                                             uint32_t frameStart, uint32_t frameMs,
                                             bool waitFirst) {
  uint32_t idleLimit = IdleLimit(timeoutMs);
  uint32_t gapLimit = std::min(idleLimit, QorvSocketTimings().readGapCapMs.load());
  uint32_t got = 0;
  uint32_t lastProgress = GetTickCount32();
  long double start = GetPreciseMilliseconds();
  while (buffer && got < count && !IsFlagSet(cancel)) {
    uint32_t now = GetTickCount32();
    uint32_t limit = got > 0 || dataCameBefore ? gapLimit : idleLimit;
    uint32_t idle = now - lastProgress;
    if (idle > limit || (frameMs != 0 && now - frameStart > frameMs)) {
      break;
    }
    uint32_t wait = WaitSlice(limit - idle + 1);
    if (frameMs != 0) {
      wait = std::min(wait, frameMs - (now - frameStart) + 1);
    }
    uint32_t received = 0;
    if (!ReceiveOnce(buffer + got, count - got, false, received, wait, waitFirst && got == 0)) {
      CloseHandle();
      break;
    }
    if (received > 0) {
      got += received;
      lastProgress = GetTickCount32();
    }
  }
  CountReceived(got, start);
  return got;
}

uint32_t CQorvCustomWinSocket::ReadTimed(void* buffer, uint32_t count, int32_t timeoutMs,
                                         const volatile int32_t* cancel) {
  return ReadTimedFrom(static_cast<uint8_t*>(buffer), count, timeoutMs, cancel, false);
}

uint32_t CQorvCustomWinSocket::ReadLineTimed(char* buffer, uint32_t size, int32_t timeoutMs,
                                             const volatile int32_t* cancel) {
  if (!buffer || size == 0) {
    return 0;
  }
  uint32_t idleLimit = IdleLimit(timeoutMs);
  uint32_t gapLimit = std::min(idleLimit, QorvSocketTimings().readGapCapMs.load());
  uint32_t got = 0;
  uint32_t lastProgress = GetTickCount32();
  long double start = GetPreciseMilliseconds();
  bool lineEnded = false;
  const uint32_t lineStart = lastProgress;
  // Looks at what has arrived and consumes exactly up to the line feed, so
  // the bytes after the line stay for the next read.
  while (got < size - 1 && !IsFlagSet(cancel)) {
    // The wait ends with the idle limit (the gap limit once bytes came) and,
    // once the line has begun, with the whole line's limit.
    uint32_t now = GetTickCount32();
    uint32_t idle = now - lastProgress;
    uint32_t limit = got > 0 ? gapLimit : idleLimit;
    if (idle > limit || (got > 0 && now - lineStart > idleLimit)) {
      break;
    }
    uint32_t wait = WaitSlice(limit - idle + 1);
    if (got > 0) {
      wait = std::min(wait, idleLimit - (now - lineStart) + 1);
    }
    uint32_t waiting = 0;
    if (!ReceiveOnce(buffer + got, size - 1 - got, true, waiting, wait)) {
      CloseHandle();
      break;
    }
    if (waiting == 0) {
      continue;
    }
    const void* feed = std::memchr(buffer + got, '\n', waiting);
    uint32_t take = feed ? static_cast<uint32_t>(static_cast<const char*>(feed) - (buffer + got)) + 1
                         : waiting;
    ssize_t result = recv(m_fd, buffer + got, take, MSG_DONTWAIT);
    if (result == 0 || (result < 0 && IsFatalSocketError(errno))) {
      CloseHandle();
      break;
    }
    if (result < 0) {
      continue;
    }
    got += static_cast<uint32_t>(result);
    lastProgress = GetTickCount32();
    m_lastActivity.store(lastProgress);
    if (buffer[got - 1] == '\n') {
      lineEnded = true;
      break;
    }
  }
  if (lineEnded && got >= 2 && buffer[got - 2] == '\r') {
    buffer[got - 1] = 0;
  } else {
    buffer[got] = 0;
  }
  CountReceived(got, start);
  return got;
}

bool CQorvCustomWinSocket::ReadFrameBody(uint8_t*& body, uint32_t size, int32_t timeoutMs,
                                         const volatile int32_t* cancel, uint32_t frameStart,
                                         uint32_t frameMs, bool counted, uint64_t& reserved) {
  // The buffer grows with the bytes that really arrive, so a peer that
  // announces a large frame costs no memory before it sends it.
  uint32_t have = 0;
  uint32_t capacity = 0;
  while (have < size) {
    uint32_t next = capacity == 0
                        ? std::min(size, kFirstFrameChunk)
                        : static_cast<uint32_t>(std::min<uint64_t>(size, uint64_t{capacity} * 2));
    if (counted) {
      if (!ReserveNotLoggedInBytes(next - capacity)) {
        return false;
      }
      reserved += next - capacity;
    }
    uint8_t* grown = static_cast<uint8_t*>(std::realloc(body, next));
    if (!grown) {
      return false;
    }
    body = grown;
    capacity = next;
    uint32_t want = capacity - have;
    uint32_t got = ReadTimedFrom(body + have, want, timeoutMs, cancel, have > 0, frameStart,
                                 frameMs);
    have += got;
    if (got != want) {
      return false;
    }
  }
  return true;
}

bool CQorvCustomWinSocket::ReadSocketStream(CQorvSocketStream& record, uint32_t maxLength,
                                            int32_t timeoutMs, const volatile int32_t* cancel) {
  m_readWaiters.fetch_add(1);
  m_readLock.Enter();
  if (maxLength == 0 || maxLength > QorvPeerLimits().loginFrameLimit.load()) {
    m_notLoggedIn.store(0);
  }
  const bool counted = IsNotLoggedIn();
  uint8_t* body = nullptr;
  uint32_t size = 0;
  uint64_t reserved = 0;
  bool complete = false;
  uint8_t sizeBytes[4];
  uint32_t frameStart = GetTickCount32();
  m_frameStart.store(frameStart);
  m_frameReading.store(1);
  // Right after a request went out its answer is not there yet: wait for
  // it before the first receive, which would otherwise find nothing.
  const bool replyAwaited = m_replyAwaited.exchange(0) != 0;
  if (ReadTimedFrom(sizeBytes, 4, timeoutMs, cancel, false, 0, 0, replyAwaited) == 4) {
    std::memcpy(&size, sizeBytes, 4);
    if (size != 0 && (maxLength == 0 || size <= maxLength)) {
      uint64_t rate = std::max<uint32_t>(1, QorvSocketTimings().frameBytesPerSecond.load());
      uint64_t frameMs = uint64_t{IdleLimit(timeoutMs)} + uint64_t{size} * 1000 / rate;
      frameMs = std::clamp<uint64_t>(frameMs, 1, INT32_MAX);
      complete = ReadFrameBody(body, size, timeoutMs, cancel, frameStart,
                               static_cast<uint32_t>(frameMs), counted, reserved);
    }
  }
  m_frameReading.store(0);
  m_readWaiters.fetch_sub(1);
  m_readLock.Leave();
  NotifyServeState(false);
  bool parsed = complete && ParseFrame(record, body, size);
  std::free(body);
  if (reserved > 0) {
    ReleaseNotLoggedInBytes(reserved);
  }
  if (parsed) {
    m_waitingSince.store(GetTickCount32());
  }
  return parsed;
}

bool CQorvCustomWinSocket::WriteSocketStream(const CQorvSocketStream& record,
                                             const volatile int32_t* cancel, int32_t timeoutMs) {
  CQorvSocketStreamFramePieces frame;
  if (!frame.Build(record)) {
    return false;
  }
  // The frame's four parts leave in one call (as many as the system takes),
  // not one call per part and piece: each call costs a system call and, on
  // the peer's side, a wake-up.
  iovec parts[4];
  for (int i = 0; i < frame.count; ++i) {
    parts[i] = iovec{const_cast<void*>(frame.data[i]), frame.size[i]};
  }
  const bool longPart = record.data1Length > kSendPiece || frame.length2 > kSendPiece;
  bool whole = false;
  {
    CQorvAutoLock hold(m_writeLock);
    whole = WriteGathered(parts, frame.count, frame.total, timeoutMs, cancel, longPart) ==
            frame.total;
  }
  if (whole) {
    m_replyAwaited.store(1);
  }
  return whole;
}

CQorvCustomWinSocket::PollResult CQorvCustomWinSocket::Poll(uint32_t waitMs) {
  if (IsClosing()) {
    return PollResult::Closed;
  }
  if (!IsOpen()) {
    return PollResult::Gone;
  }
  // Blocks until data or a close arrives (a close from any thread wakes
  // the wait) or the wait passes.
  if (waitMs > 0) {
    short seen = 0;
    int ready = WaitForSocket(m_fd, POLLIN | POLLRDHUP, waitMs, seen);
    if (ready == 0) {
      return PollResult::Nothing;
    }
    if (ready < 0) {
      return IsFatalSocketError(errno) ? PollResult::Closed : PollResult::Nothing;
    }
    // Bytes to read and nothing else (no end from the peer, no error, no
    // urgent byte): that is data waiting, and a peek would only say so
    // again. Anything more is told by the peek.
    if (seen == POLLIN) {
      m_replyAwaited.store(0);
      return PollResult::DataWaiting;
    }
  }
  char byte;
  ssize_t result = recv(m_fd, &byte, 1, MSG_PEEK | MSG_DONTWAIT);
  if (result == 1) {
    m_replyAwaited.store(0);
    return PollResult::DataWaiting;
  }
  if (result == 0 || IsFatalSocketError(errno)) {
    return PollResult::Closed;
  }
  return PollResult::Nothing;
}

bool CQorvCustomWinSocket::CanServeRead() const {
  return AreReadEventsEnabled() && m_readWaiters.load() == 0;
}

void CQorvCustomWinSocket::WaitForServeState(uint32_t waitMs) {
  std::unique_lock<std::mutex> hold(m_stateMutex);
  m_stateWaiters.fetch_add(1);
  m_stateChanged.wait_for(hold, std::chrono::milliseconds(waitMs),
                          [this] { return CanServeRead() || IsClosing() || !IsOpen(); });
  m_stateWaiters.fetch_sub(1);
}

void CQorvCustomWinSocket::NotifyServeState(bool timesChanged) {
  if (m_stateWaiters.load() > 0) {
    // Taking the mutex orders this notice after the waiter's test of the
    // state, so the notice cannot fall between its test and its wait.
    { std::lock_guard<std::mutex> hold(m_stateMutex); }
    m_stateChanged.notify_all();
  }
  OnServeStateChanged(timesChanged);
}

void CQorvCustomWinSocket::RunEventLoop(QorvConnectionCallback onConnect,
                                        QorvConnectionCallback onRead,
                                        const volatile int32_t* stop,
                                        QorvConnectionCallback onDisconnect) {
  int32_t id = static_cast<int32_t>(m_id);
  if (onConnect) {
    onConnect(id);
  }
  while (!IsFlagSet(stop)) {
    const uint32_t slice = std::max<uint32_t>(1, QorvSocketTimings().flagCheckMs.load());
    PollResult state = Poll(slice);
    if (state == PollResult::Closed || state == PollResult::Gone) {
      break;
    }
    if (state != PollResult::DataWaiting) {
      continue;
    }
    if (onRead && CanServeRead()) {
      onRead(id);
    } else {
      // The data stays for later: sleep until the read lock is released,
      // read events come on, the connection closes, or the flag's time.
      WaitForServeState(slice);
    }
  }
  if (onDisconnect) {
    onDisconnect(id);
  }
}

bool CQorvCustomWinSocket::IsKeepAliveExpired() {
  int32_t keepAlive = m_keepAlive.load();
  if (keepAlive == 0) {
    return false;
  }
  uint32_t idle = GetTickCount32() - m_lastActivity.load();
  // A last activity that another thread set after the tick count was read
  // lies "in the future": that is no idleness at all. Unsigned distances
  // stay right across the wrap of the 32-bit tick count.
  if (idle > static_cast<uint32_t>(INT32_MAX)) {
    idle = 0;
  }
  return keepAlive < static_cast<int32_t>(idle);
}

bool CQorvCustomWinSocket::IsFrameUnfinishedFor(uint32_t ms, uint32_t now) const {
  if (m_frameReading.load() == 0) {
    return false;
  }
  // A start that another thread set after now was read lies "in the
  // future": no time at all.
  const uint32_t spent = now - m_frameStart.load();
  return spent <= static_cast<uint32_t>(INT32_MAX) && spent > ms;
}

void CQorvCustomWinSocket::MarkNotLoggedIn() {
  m_waitingSince.store(GetTickCount32());
  m_notLoggedIn.store(1);
}

void CQorvCustomWinSocket::SetLoggedIn(bool loggedIn) {
  if (loggedIn) {
    m_notLoggedIn.store(0);
  } else {
    MarkNotLoggedIn();
  }
  NotifyServeState(true);
}

void CQorvCustomWinSocket::EnableTcpKeepAlive() {
  CQorvPeerLimits& limits = QorvPeerLimits();
  int on = 1;
  int idle = limits.keepAliveIdleSeconds.load();
  int interval = limits.keepAliveIntervalSeconds.load();
  int count = limits.keepAliveCount.load();
  setsockopt(m_fd, SOL_SOCKET, SO_KEEPALIVE, &on, sizeof on);
  setsockopt(m_fd, IPPROTO_TCP, TCP_KEEPIDLE, &idle, sizeof idle);
  setsockopt(m_fd, IPPROTO_TCP, TCP_KEEPINTVL, &interval, sizeof interval);
  setsockopt(m_fd, IPPROTO_TCP, TCP_KEEPCNT, &count, sizeof count);
}

void CQorvCustomWinSocket::LimitUnsentBytes() {
  if (m_unsentLimited.exchange(1) == 0) {
    int lowWater = kUnsentLowWater;
    setsockopt(m_fd, IPPROTO_TCP, TCP_NOTSENT_LOWAT, &lowWater, sizeof lowWater);
  }
}

void CQorvCustomWinSocket::ReadLock() {
  m_readWaiters.fetch_add(1);
  m_readLock.Enter();
}

void CQorvCustomWinSocket::ReadUnlock() {
  m_readWaiters.fetch_sub(1);
  m_readLock.Leave();
  NotifyServeState(false);
}

void CQorvCustomWinSocket::SetReadEventsEnabled(bool enabled) {
  m_readEventsEnabled.store(enabled ? 1 : 0);
  if (enabled) {
    NotifyServeState(false);
  }
}

void CQorvCustomWinSocket::WriteLock() {
  m_writeLock.Enter();
}

void CQorvCustomWinSocket::WriteUnlock() {
  m_writeLock.Leave();
}

bool CQorvCustomWinSocket::CopyRemoteAddress(char* buffer, int32_t size) {
  if (!buffer || size <= 0) {
    return false;
  }
  std::string address = m_remoteAddress.GetText();
  if (address.size() < static_cast<size_t>(size)) {
    std::memcpy(buffer, address.c_str(), address.size() + 1);
    return true;
  }
  buffer[0] = 0;
  return false;
}

void CQorvCustomWinSocket::SetKeepAlive(int32_t milliseconds) {
  m_keepAlive.store(milliseconds);
  m_lastActivity.store(GetTickCount32());
  NotifyServeState(true);
}

CQorvCustomWinSocket* CQorvSocketSyncMap::Find(uint32_t id) {
  if (id == 0) {
    return nullptr;
  }
  CQorvAutoLock hold(m_lock);
  auto found = m_map.find(id);
  if (found == m_map.end() || !found->second->TryAddUse()) {
    return nullptr;
  }
  return found->second;
}

bool CQorvSocketSyncMap::CloseById(uint32_t id) {
  CQorvAutoLock hold(m_lock);
  auto found = m_map.find(id);
  if (found == m_map.end()) {
    return false;
  }
  found->second->Close();
  return true;
}

CQorvCustomWinSocket* CQorvSocketSyncMap::Add(CQorvCustomWinSocket* object) {
  if (!object || object->GetId() == 0) {
    return nullptr;
  }
  CQorvAutoLock hold(m_lock);
  CQorvCustomWinSocket*& entry = m_map[object->GetId()];
  CQorvCustomWinSocket* previous = entry;
  entry = object;
  return previous;
}

CQorvCustomWinSocket* CQorvSocketSyncMap::Remove(uint32_t id) {
  CQorvAutoLock hold(m_lock);
  auto found = m_map.find(id);
  if (found == m_map.end()) {
    return nullptr;
  }
  CQorvCustomWinSocket* object = found->second;
  m_map.erase(found);
  return object;
}

bool CQorvSocketSyncMap::Remove(CQorvCustomWinSocket* object) {
  if (!object) {
    return false;
  }
  CQorvAutoLock hold(m_lock);
  auto found = m_map.find(object->GetId());
  if (found == m_map.end() || found->second != object) {
    return false;
  }
  m_map.erase(found);
  return true;
}

CQorvCustomWinSocket* CQorvSocketSyncMap::TakeAny() {
  CQorvAutoLock hold(m_lock);
  while (!m_map.empty()) {
    auto first = m_map.begin();
    CQorvCustomWinSocket* object = first->second;
    m_map.erase(first);
    if (object->TryAddUse()) {
      return object;
    }
  }
  return nullptr;
}

void CQorvSocketSyncMap::CloseAll() {
  CQorvAutoLock hold(m_lock);
  for (auto& entry : m_map) {
    entry.second->Close();
  }
}

int32_t CQorvSocketSyncMap::ListIds(int32_t* ids, int32_t capacity) {
  if (!ids || capacity <= 0) {
    return 0;
  }
  CQorvAutoLock hold(m_lock);
  int32_t count = 0;
  for (auto& entry : m_map) {
    if (count == capacity) {
      break;
    }
    ids[count++] = static_cast<int32_t>(entry.first);
  }
  return count;
}

void CQorvSocketSyncMap::Visit(const std::function<void(CQorvCustomWinSocket*)>& visit) {
  CQorvAutoLock hold(m_lock);
  for (auto& entry : m_map) {
    visit(entry.second);
  }
}

std::vector<uint32_t> CQorvSocketSyncMap::ListStale() {
  std::vector<uint32_t> stale;
  try {
    CQorvAutoLock hold(m_lock);
    for (auto& entry : m_map) {
      if (!entry.second->IsOpen() || entry.second->IsKeepAliveExpired()) {
        stale.push_back(entry.first);
      }
    }
  } catch (...) {
    stale.clear();
  }
  return stale;
}

int32_t CQorvSocketSyncMap::Count() {
  CQorvAutoLock hold(m_lock);
  return static_cast<int32_t>(m_map.size());
}

bool CQorvSocketSyncMap::Contains(uint32_t id) {
  CQorvAutoLock hold(m_lock);
  return m_map.count(id) != 0;
}
