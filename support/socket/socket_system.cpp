/*
 * Holds the system side of the socket base: the adjustable timing and peer-limit sets, and the
 * frame-byte budget of connections not logged in. It also sleeps, sorts errors, waits on one
 * descriptor and raises the open-file limit. The timing and limit sets are single statics reached
 * through accessors, and Reset restores each field from a fresh default object. Budget
 * reservations go through a compare-and-swap loop, so threads reserving at once cannot together
 * pass the limit.
 */
#include "support/socket/socket_system.h"

#include <arpa/inet.h>
#include <cerrno>
#include <ctime>
#include <mutex>
#include <netinet/in.h>
#include <poll.h>
#include <sched.h>
#include <sys/resource.h>
#include <sys/socket.h>

#include "support/common/tick.h"

void CQorvSocketTimings::Reset() {
  // std::atomic cannot be copy-assigned, so each field is loaded from a default-built object and
  // stored one at a time.
  CQorvSocketTimings defaults;
  flagCheckMs = defaults.flagCheckMs.load();
  pauseMs = defaults.pauseMs.load();
  readGapCapMs = defaults.readGapCapMs.load();
  frameBytesPerSecond = defaults.frameBytesPerSecond.load();
}

void CQorvPeerLimits::Reset() {
  CQorvPeerLimits defaults;
  loginFrameLimit = defaults.loginFrameLimit.load();
  maxPerAddress = defaults.maxPerAddress.load();
  maxNotLoggedIn = defaults.maxNotLoggedIn.load();
  notLoggedInIdleMs = defaults.notLoggedInIdleMs.load();
  makeRoomIdleMs = defaults.makeRoomIdleMs.load();
  slowFrameMs = defaults.slowFrameMs.load();
  notLoggedInBufferBytes = defaults.notLoggedInBufferBytes.load();
  keepAliveIdleSeconds = defaults.keepAliveIdleSeconds.load();
  keepAliveIntervalSeconds = defaults.keepAliveIntervalSeconds.load();
  keepAliveCount = defaults.keepAliveCount.load();
}

CQorvPeerLimits& QorvPeerLimits() {
  static CQorvPeerLimits limits;
  return limits;
}

namespace {
// Frame bytes currently held by all connections not logged in, reserved and released in matching
// amounts.
std::atomic<uint64_t> g_notLoggedInBytes{0};
}  // namespace

bool ReserveNotLoggedInBytes(uint64_t bytes) {
  uint64_t budget = QorvPeerLimits().notLoggedInBufferBytes.load();
  uint64_t held = g_notLoggedInBytes.load();
  do {
    // The held > budget test keeps budget - held from wrapping when the budget has been lowered
    // below what is held. With a budget of 64 MiB, 60 MiB held and 5 MiB asked for, 5 > 4 refuses.
    if (held > budget || bytes > budget - held) {
      return false;
    }
  } while (!g_notLoggedInBytes.compare_exchange_weak(held, held + bytes));
  return true;
}

void ReleaseNotLoggedInBytes(uint64_t bytes) {
  g_notLoggedInBytes.fetch_sub(bytes);
}

uint64_t GetNotLoggedInBytes() {
  return g_notLoggedInBytes.load();
}

CQorvSocketTimings& QorvSocketTimings() {
  static CQorvSocketTimings timings;
  return timings;
}

void SleepMilliseconds(uint32_t milliseconds) {
  if (milliseconds == 0) {
    sched_yield();
    return;
  }
  // 1500 ms becomes 1 s and 500000000 ns.
  timespec wait{static_cast<time_t>(milliseconds / 1000),
                static_cast<long>(milliseconds % 1000) * 1000000L};
  // nanosleep writes the time still to sleep back into wait, so a wait cut short by a signal goes
  // on for only the rest of it.
  while (nanosleep(&wait, &wait) != 0 && errno == EINTR) {
  }
}

bool IsFatalSocketError(int error) {
  switch (error) {
    case ENOTSOCK:
    case EBADF:
    case EINVAL:
    case EFAULT:
    case ENETDOWN:
    case ENETUNREACH:
    case ENETRESET:
    case ECONNABORTED:
    case ECONNRESET:
    case ECONNREFUSED:
    case ENOTCONN:
    case ESHUTDOWN:
    case EHOSTDOWN:
    case EHOSTUNREACH:
    case EPIPE:
    case ETIMEDOUT:
      return true;
    default:
      return false;
  }
}

int WaitForSocket(int fd, short events, uint32_t milliseconds) {
  short seen = 0;
  return WaitForSocket(fd, events, milliseconds, seen);
}

int WaitForSocket(int fd, short events, uint32_t milliseconds, short& seen) {
  pollfd entry{fd, events, 0};
  uint32_t start = GetTickCount32();
  uint32_t left = milliseconds;
  seen = 0;
  for (;;) {
    // poll takes an int, and a negative value would wait without end, so longer waits are clamped.
    int result = poll(&entry, 1, static_cast<int>(left > INT32_MAX ? INT32_MAX : left));
    if (result >= 0) {
      seen = result > 0 ? entry.revents : 0;
      return result > 0 ? 1 : 0;
    }
    if (errno != EINTR) {
      return -1;
    }
    // Unsigned subtraction gives the right elapsed time even when the tick count wraps. A 100 ms
    // wait interrupted after 30 ms polls again for 70 ms.
    uint32_t spent = GetTickCount32() - start;
    if (spent >= milliseconds) {
      return 0;
    }
    left = milliseconds - spent;
  }
}

bool RaiseOpenFileLimit() {
  static std::once_flag once;
  static bool raised = false;
  // Only the first caller does the work; later callers read the result it left, which stays false
  // if getrlimit fails.
  std::call_once(once, [] {
    rlimit limit{};
    if (getrlimit(RLIMIT_NOFILE, &limit) != 0) {
      return;
    }
    if (limit.rlim_cur == limit.rlim_max) {
      raised = true;
      return;
    }
    limit.rlim_cur = limit.rlim_max;
    raised = setrlimit(RLIMIT_NOFILE, &limit) == 0;
  });
  return raised;
}

void GetSocketEndAddress(int fd, bool remote, std::string& address, int32_t& port) {
  address.clear();
  port = 0;
  sockaddr_in end{};
  socklen_t length = sizeof end;
  int result = remote ? getpeername(fd, reinterpret_cast<sockaddr*>(&end), &length)
                      : getsockname(fd, reinterpret_cast<sockaddr*>(&end), &length);
  // Only IPv4 ends are reported; any other family leaves the text empty and the port 0.
  if (result != 0 || end.sin_family != AF_INET) {
    return;
  }
  char text[INET_ADDRSTRLEN] = {};
  if (inet_ntop(AF_INET, &end.sin_addr, text, sizeof text)) {
    address = text;
    port = ntohs(end.sin_port);
  }
}

bool ParseDottedQuad(const char* text, uint32_t& networkAddress) {
  in_addr parsed{};
  if (text == nullptr || inet_pton(AF_INET, text, &parsed) != 1) {
    return false;
  }
  networkAddress = parsed.s_addr;
  return true;
}
