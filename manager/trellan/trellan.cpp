// The hook library: the running manager listens on a Unix socket in the
// user's private runtime folder; another manager process of the same program
// (the same executable path) and the same user connects and hands over one
// message. The listener checks the peer's user id from the kernel
// (SO_PEERCRED), so another user's process can never deliver a message, even
// where the folder's permissions were widened.
#include "trellan_exports.h"

#include <chrono>
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <mutex>
#include <poll.h>
#include <string>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <thread>
#include <unistd.h>
#include <vector>

#include "platform/private_folder.h"
#include "support/common/qorv_export.h"

namespace {

// A connecting peer has this long to send its message, a sender this long to
// hear the answer, so a slow or idle peer never holds the listener.
constexpr int kPeerTimeoutMs = 2000;
constexpr size_t kMaxPending = 16;

struct WireMessage {
  uint32_t message;
  uint32_t reserved;
  uint64_t wParam;
  int64_t lParam;
};
static_assert(sizeof(WireMessage) == 24);

std::mutex g_lock;
std::thread g_listener;
int g_listenFd = -1;
int g_stopPipe[2] = {-1, -1};
std::string g_socketPath;
QorvTrellanWindow g_window{};

// The socket of this program: named after a hash of the executable's path,
// so that a copy of the manager in another folder has its own.
std::string SocketPath() {
  // Another user's folder, or one opened to others, is never used.
  const std::string folder = QorvPrivateRuntimeFolder();
  if (folder.empty()) {
    return {};
  }
  char exe[PATH_MAX];
  ssize_t n = readlink("/proc/self/exe", exe, sizeof(exe) - 1);
  if (n <= 0) {
    return {};
  }
  uint64_t hash = 1469598103934665603ULL;  // FNV-1a
  for (ssize_t i = 0; i < n; ++i) {
    hash = (hash ^ static_cast<unsigned char>(exe[i])) * 1099511628211ULL;
  }
  char name[40];
  snprintf(name, sizeof(name), "/manager-%016llx.sock", static_cast<unsigned long long>(hash));
  std::string path = folder + name;
  return path.size() < sizeof(sockaddr_un::sun_path) ? path : std::string();
}

bool MakeAddress(const std::string& path, sockaddr_un& address) {
  memset(&address, 0, sizeof(address));
  address.sun_family = AF_UNIX;
  if (path.empty() || path.size() >= sizeof(address.sun_path)) {
    return false;
  }
  memcpy(address.sun_path, path.data(), path.size());
  return true;
}

bool WaitReadable(int fd, int timeoutMs) {
  pollfd p{fd, POLLIN, 0};
  int r;
  do {
    r = poll(&p, 1, timeoutMs);
  } while (r < 0 && errno == EINTR);
  return r > 0;
}

// Reads exactly size bytes within the peer time-out.
bool ReadAll(int fd, void* buffer, size_t size) {
  char* out = static_cast<char*>(buffer);
  size_t got = 0;
  while (got < size) {
    if (!WaitReadable(fd, kPeerTimeoutMs)) {
      return false;
    }
    ssize_t n = recv(fd, out + got, size - got, 0);
    if (n < 0 && errno == EINTR) {
      continue;
    }
    if (n <= 0) {
      return false;
    }
    got += static_cast<size_t>(n);
  }
  return true;
}

// Another user's process is refused without an answer.
bool PeerIsThisUser(int client) {
  ucred peer{};
  socklen_t length = sizeof(peer);
  return getsockopt(client, SOL_SOCKET, SO_PEERCRED, &peer, &length) == 0 &&
         peer.uid == geteuid();
}

void Deliver(const WireMessage& message) {
  QorvTrellanWindow window;
  {
    std::lock_guard<std::mutex> guard(g_lock);
    window = g_window;
  }
  if (window.deliver) {
    window.deliver(window.context, message.message, static_cast<uintptr_t>(message.wParam),
                   static_cast<intptr_t>(message.lParam));
  }
}

// A connection whose message is still arriving.
struct Pending {
  int fd;
  std::chrono::steady_clock::time_point deadline;
  WireMessage message;
  size_t got;
};

// Serves every connection at once, each with its own deadline, so idle or
// slow peers never hold up a sender; at most kMaxPending wait at a time and
// further ones are closed at once.
void Listen(int listenFd, int stopFd) {
  std::vector<Pending> pending;
  for (;;) {
    auto now = std::chrono::steady_clock::now();
    int timeoutMs = -1;
    for (const Pending& p : pending) {
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(p.deadline - now).count();
      int wait = left < 0 ? 0 : static_cast<int>(left) + 1;
      timeoutMs = timeoutMs < 0 || wait < timeoutMs ? wait : timeoutMs;
    }
    std::vector<pollfd> fds = {{listenFd, POLLIN, 0}, {stopFd, POLLIN, 0}};
    for (const Pending& p : pending) {
      fds.push_back({p.fd, POLLIN, 0});
    }
    if (poll(fds.data(), fds.size(), timeoutMs) < 0 && errno != EINTR) {
      break;
    }
    if (fds[1].revents) {
      break;
    }
    now = std::chrono::steady_clock::now();
    for (size_t i = 0; i < pending.size(); ++i) {
      Pending& p = pending[i];
      bool done = false;
      if (fds[i + 2].revents) {
        ssize_t n = recv(p.fd, reinterpret_cast<char*>(&p.message) + p.got,
                         sizeof(p.message) - p.got, MSG_DONTWAIT);
        if (n > 0) {
          p.got += static_cast<size_t>(n);
          if (p.got == sizeof(p.message)) {
            Deliver(p.message);
            char delivered = 1;
            (void)!send(p.fd, &delivered, 1, MSG_NOSIGNAL | MSG_DONTWAIT);
            done = true;
          }
        } else if (n == 0 || (errno != EAGAIN && errno != EINTR)) {
          done = true;
        }
      }
      if (done || now >= p.deadline) {
        close(p.fd);
        p.fd = -1;
      }
    }
    std::erase_if(pending, [](const Pending& p) { return p.fd < 0; });
    if (fds[0].revents) {
      int client = accept4(listenFd, nullptr, nullptr, SOCK_CLOEXEC);
      if (client >= 0) {
        if (pending.size() >= kMaxPending || !PeerIsThisUser(client)) {
          close(client);
        } else {
          pending.push_back(
              {client, now + std::chrono::milliseconds(kPeerTimeoutMs), WireMessage{}, 0});
        }
      }
    }
  }
  for (const Pending& p : pending) {
    close(p.fd);
  }
}

// A socket file that nobody listens on is left over from a manager that
// ended without removing it.
bool SomebodyListens(const sockaddr_un& address) {
  int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) {
    return false;
  }
  bool listens = connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof(address)) == 0;
  close(fd);
  return listens;
}

int32_t RemoveHookLocked() {
  if (g_listenFd < 0) {
    return 0;
  }
  char stop = 1;
  (void)!write(g_stopPipe[1], &stop, 1);
  if (g_listener.joinable()) {
    g_listener.join();
  }
  close(g_listenFd);
  close(g_stopPipe[0]);
  close(g_stopPipe[1]);
  g_listenFd = g_stopPipe[0] = g_stopPipe[1] = -1;
  unlink(g_socketPath.c_str());
  g_socketPath.clear();
  g_window = {};
  return 1;
}

}  // namespace

// Makes the window the installer window of this program for the user: 1 when
// listening, 0 when another manager of this program already listens or the
// socket cannot be made.
QORV_EXPORT int32_t InstallHook(void* /*module*/, intptr_t window, int32_t /*value*/) {
  std::lock_guard<std::mutex> guard(g_lock);
  RemoveHookLocked();
  auto* target = reinterpret_cast<const QorvTrellanWindow*>(window);
  if (!target || !target->deliver) {
    return 0;
  }
  std::string path = SocketPath();
  sockaddr_un address;
  if (!MakeAddress(path, address) || SomebodyListens(address)) {
    return 0;
  }
  unlink(path.c_str());
  int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) {
    return 0;
  }
  mode_t old = umask(077);
  bool bound = bind(fd, reinterpret_cast<const sockaddr*>(&address), sizeof(address)) == 0;
  umask(old);
  if (!bound || listen(fd, 8) != 0 || pipe2(g_stopPipe, O_CLOEXEC) != 0) {
    if (bound) {
      unlink(path.c_str());
    }
    close(fd);
    return 0;
  }
  g_listenFd = fd;
  g_socketPath = path;
  g_window = *target;
  g_listener = std::thread(Listen, g_listenFd, g_stopPipe[0]);
  return 1;
}

QORV_EXPORT int32_t InstallHookEx(int32_t, int32_t, int32_t, int32_t) {
  return 0;
}

QORV_EXPORT int32_t InstallKeyboardHook(int32_t, int32_t, int32_t) {
  return 0;
}

// Stops listening and removes the socket: 1 when a hook was installed.
QORV_EXPORT int32_t RemoveHook() {
  std::lock_guard<std::mutex> guard(g_lock);
  return RemoveHookLocked();
}

// Hands the message to the running manager of this program: 1 when it was
// delivered, 0 when no manager listens or it did not answer in time.
QORV_EXPORT int32_t SendMessageToInstaller(uint32_t message, uintptr_t wParam, intptr_t lParam) {
  sockaddr_un address;
  if (!MakeAddress(SocketPath(), address)) {
    return 0;
  }
  int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) {
    return 0;
  }
  int32_t result = 0;
  WireMessage wire{message, 0, static_cast<uint64_t>(wParam), static_cast<int64_t>(lParam)};
  char answer = 0;
  if (connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof(address)) == 0 &&
      send(fd, &wire, sizeof(wire), MSG_NOSIGNAL) == static_cast<ssize_t>(sizeof(wire)) &&
      ReadAll(fd, &answer, 1) && answer == 1) {
    result = 1;
  }
  close(fd);
  return result;
}

// Shared data is never used by the manager; the entry points exist because
// the binding requires them.
QORV_EXPORT int32_t PutSharedData(int32_t, int32_t) {
  return 0;
}

QORV_EXPORT int32_t GetSharedData(int32_t, int32_t) {
  return 0;
}

// A library unloaded while still listening stops its thread first.
__attribute__((destructor)) static void TrellanUnload() {
  RemoveHook();
}
