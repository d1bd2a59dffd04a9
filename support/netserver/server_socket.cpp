#include "support/netserver/server_socket.h"
#include "support/netserver/netserver_exports.h"

#include <arpa/inet.h>
#include <cerrno>
#include <cstdlib>
#include <netinet/in.h>
#include <new>
#include <sys/socket.h>
#include <unistd.h>
#include <vector>

#include "support/common/tick.h"
#include "support/netserver/event_loop.h"
#include "support/socket/socket_system.h"

namespace {

constexpr int32_t kDefaultThreadLimit = 1400;
// n stacks together take at most 70 percent of 2 GiB: 2147483648 / 10 * 7.
constexpr uint64_t kStackBudget = 1503238548;

// Created when the library is loaded, destroyed when it is unloaded.
struct ServerModuleState {
  CQorvLock listenerLock;
  std::unordered_map<int32_t, CQorvServerWinSocket*> listeners;
  int32_t stop = 0;  // set when the library's end begins
  std::atomic<int32_t> threadLimit{kDefaultThreadLimit};
  std::atomic<int32_t> workers{0};
};

// Constructed before (and so destroyed after) the library's worker, whose
// destruction still uses this state.
__attribute__((init_priority(1001))) ServerModuleState g_server;

// The address a new listener binds: the test hook's when set, else the
// program's choice in the environment, else every interface.
uint32_t ListenAddress() {
  uint32_t chosen = QorvServerTimings().bindAddress.load();
  if (chosen != 0) {
    return chosen;
  }
  const char* text = getenv(QORV_LISTEN_ADDRESS_VARIABLE);
  in_addr parsed{};
  if (text != nullptr && inet_pton(AF_INET, text, &parsed) == 1) {
    return parsed.s_addr;
  }
  return 0;
}

// A value of a new listener: the program's choice in the environment
// variable (a decimal number up to INT32_MAX), else the library's.
int64_t ChosenValue(const char* variable, int64_t library) {
  const char* text = getenv(variable);
  if (text != nullptr && *text != 0) {
    char* end = nullptr;
    errno = 0;
    unsigned long value = std::strtoul(text, &end, 10);
    if (errno == 0 && *end == 0 && text[0] != '-' && value <= INT32_MAX) {
      return static_cast<int64_t>(value);
    }
  }
  return library;
}

void SetFlag(int32_t& flag, int32_t value) {
  __atomic_store_n(&flag, value, __ATOMIC_SEQ_CST);
}

// The listener registered for the port, with one more use, or null.
CQorvServerWinSocket* FindListener(int32_t port) {
  CQorvAutoLock hold(g_server.listenerLock);
  auto found = g_server.listeners.find(port);
  if (found == g_server.listeners.end() || !found->second->TryAddUse()) {
    return nullptr;
  }
  return found->second;
}

// Takes the port's entry out only when it still holds this listener: a newer
// listener on the same port keeps its entry.
void ForgetListener(int32_t port, CQorvServerWinSocket* listener) {
  CQorvAutoLock hold(g_server.listenerLock);
  auto found = g_server.listeners.find(port);
  if (found != g_server.listeners.end() && found->second == listener) {
    g_server.listeners.erase(found);
  }
}

}  // namespace

void CQorvServerTimings::Reset() {
  CQorvServerTimings defaults;
  firstDataMs = defaults.firstDataMs.load();
  pressurePercent = defaults.pressurePercent.load();
  pressureIdleMs = defaults.pressureIdleMs.load();
  serveLingerMs = defaults.serveLingerMs.load();
  workerIdleMs = defaults.workerIdleMs.load();
  promptWorkers = defaults.promptWorkers.load();
  blockedMs = defaults.blockedMs.load();
  acceptPauseMs = defaults.acceptPauseMs.load();
  shutdownWaitMs = defaults.shutdownWaitMs.load();
  bindAddress = defaults.bindAddress.load();
  accountConnections = defaults.accountConnections.load();
  addressConnections = defaults.addressConnections.load();
  ordinaryConnections = defaults.ordinaryConnections.load();
}

CQorvServerTimings& QorvServerTimings() {
  static CQorvServerTimings timings;
  return timings;
}

CQorvServerWinSocket::CQorvServerWinSocket(int fd, int32_t port, QorvConnectionCallback onConnect,
                                           QorvConnectionCallback onRead,
                                           QorvConnectionCallback onDisconnect)
    : CQorvCustomWinSocket(fd, 0, nullptr),
      m_onConnect(onConnect),
      m_onRead(onRead),
      m_onDisconnect(onDisconnect),
      m_firstDataMs(static_cast<uint32_t>(
          ChosenValue(QORV_FIRST_DATA_MS_VARIABLE, QorvServerTimings().firstDataMs.load()))),
      m_accountBound(static_cast<int32_t>(ChosenValue(
          QORV_ACCOUNT_CONNECTIONS_VARIABLE, QorvServerTimings().accountConnections.load()))),
      m_addressBound(static_cast<int32_t>(ChosenValue(
          QORV_ADDRESS_CONNECTIONS_VARIABLE, QorvServerTimings().addressConnections.load()))),
      m_ordinaryBound(static_cast<int32_t>(ChosenValue(
          QORV_ORDINARY_CONNECTIONS_VARIABLE, QorvServerTimings().ordinaryConnections.load()))),
      m_port(port) {}

CQorvServerWinSocket::~CQorvServerWinSocket() = default;

bool CQorvServerWinSocket::Close() {
  m_accepting.store(0);
  m_connections.CloseAll();
  bool closed = CQorvCustomWinSocket::Close();
  QorvEventLoop::WakeKeeper();  // it lets the listener go
  return closed;
}

bool CQorvServerWinSocket::IsFull() const {
  int32_t maximum = m_maxConnections.load();
  return maximum > 0 && m_counted.load() >= maximum;
}

CQorvServerSocket::CQorvServerSocket() {
  if (g_server.workers.load() == 0) {
    SetFlag(g_server.stop, 0);
    QorvEventLoop::Start();
  }
  g_server.workers.fetch_add(1);
}

CQorvServerSocket::~CQorvServerSocket() {
  SetFlag(g_server.stop, 1);
  std::vector<int32_t> ports;
  {
    CQorvAutoLock hold(g_server.listenerLock);
    for (auto& entry : g_server.listeners) {
      ports.push_back(entry.first);
    }
  }
  for (int32_t port : ports) {
    Shutdown(port);
  }
  if (g_server.workers.fetch_sub(1) == 1) {
    QorvEventLoop::Stop();
  }
}

int32_t CQorvServerSocket::Listen(int32_t port, QorvConnectionCallback onConnect,
                                  QorvConnectionCallback onRead,
                                  QorvConnectionCallback onDisconnect) {
  if (port < 0 || port > 65535) {
    return 0;
  }
  int fd = CreateStreamSocket();
  if (fd < 0) {
    return 0;
  }
  // A restarted server can bind again while connections of the last run
  // linger in TIME_WAIT; a port that another listener holds stays refused.
  int on = 1;
  setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = ListenAddress();
  address.sin_port = htons(static_cast<uint16_t>(port));
  auto bindOnce = [&] {
    return bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0;
  };
  if (!(bindOnce() || bindOnce()) || listen(fd, SOMAXCONN) != 0) {
    close(fd);
    return 0;
  }
  auto* listener =
      new (std::nothrow) CQorvServerWinSocket(fd, port, onConnect, onRead, onDisconnect);
  if (!listener) {
    close(fd);
    return 0;
  }
  {
    CQorvAutoLock hold(g_server.listenerLock);
    g_server.listeners[port] = listener;
  }
  // The listener's first use and first active count go to the keeper.
  if (QorvEventLoop::AddListener(listener)) {
    return 1;
  }
  ForgetListener(port, listener);
  listener->m_active.fetch_sub(1);
  listener->ReleaseUse();
  return 0;
}

int32_t CQorvServerSocket::Started(int32_t port) {
  CQorvServerWinSocket* listener = FindListener(port);
  if (!listener) {
    return 0;
  }
  int32_t open = listener->IsOpen() ? 1 : 0;
  listener->ReleaseUse();
  return open;
}

int32_t CQorvServerSocket::Shutdown(int32_t port) {
  CQorvServerWinSocket* listener = FindListener(port);
  int32_t done = 1;
  if (listener) {
    ForgetListener(port, listener);
    listener->Close();
    // The keeper holds 1 until it has let the listener go; every connection
    // holds 1 until its onDisconnect has returned.
    uint32_t start = GetTickCount32();
    while (listener->m_active.load() > 0) {
      if (IsTickElapsed(start, QorvServerTimings().shutdownWaitMs.load())) {
        done = 0;
        break;
      }
      SleepMilliseconds(1);
    }
    listener->ReleaseUse();
  }
  return done;
}

int32_t CQorvServerSocket::EnumClients(int32_t port, int32_t* ids, int32_t capacity) {
  CQorvServerWinSocket* listener = FindListener(port);
  if (!listener) {
    return 0;
  }
  int32_t count = listener->m_connections.ListIds(ids, capacity);
  listener->ReleaseUse();
  return count;
}

int32_t CQorvServerSocket::GetActiveConnections(int32_t port) {
  if (port == 0) {
    return QorvConnectionRegistry().Count();
  }
  CQorvServerWinSocket* listener = FindListener(port);
  if (!listener) {
    return 0;
  }
  int32_t count = listener->m_connections.Count();
  listener->ReleaseUse();
  return count;
}

int32_t CQorvServerSocket::SetMaxConnections(int32_t port, int32_t count) {
  CQorvServerWinSocket* listener = FindListener(port);
  if (!listener) {
    return 0;
  }
  listener->m_maxConnections.store(count);
  listener->ReleaseUse();
  QorvEventLoop::WakeKeeper();  // a raised maximum lets waiting peers in
  return 1;
}

int32_t CQorvServerSocket::GetMaxConnections(int32_t port) {
  CQorvServerWinSocket* listener = FindListener(port);
  if (!listener) {
    return 0;
  }
  int32_t count = listener->m_maxConnections.load();
  listener->ReleaseUse();
  return count;
}

int32_t CQorvServerSocket::SetKeepAliveMillis(int32_t port, int32_t milliseconds) {
  CQorvServerWinSocket* listener = FindListener(port);
  if (!listener) {
    return 0;
  }
  listener->m_keepAliveForAccepted.store(milliseconds);
  listener->ReleaseUse();
  return 1;
}

void SetServerThreadLimit(uint32_t count) {
  if (count == 0) {
    count = kDefaultThreadLimit;
  }
  int32_t limit = count > INT32_MAX ? INT32_MAX : static_cast<int32_t>(count);
  g_server.threadLimit.store(limit);
  SetSocketThreadStackSize(limit <= kDefaultThreadLimit
                               ? 0
                               : static_cast<int32_t>(kStackBudget / static_cast<uint64_t>(limit)));
}

int32_t GetServerThreadLimit() {
  return g_server.threadLimit.load();
}

int32_t GetServerRunningThreads() {
  return QorvEventLoop::RunningThreads();
}

bool IsReaperRunning() {
  return QorvEventLoop::IsKeeperRunning();
}

int32_t GetServerLiveConnections() {
  return QorvEventLoop::LiveConnections();
}

bool IsServerStopping() {
  return __atomic_load_n(&g_server.stop, __ATOMIC_SEQ_CST) != 0;
}
