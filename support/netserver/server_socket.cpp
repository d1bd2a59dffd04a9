#include "support/netserver/server_socket.h"
#include "support/netserver/netserver_exports.h"

#include <arpa/inet.h>
#include <cerrno>
#include <cstdlib>
#include <netinet/in.h>
#include <new>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>
#include <vector>

#include "foundation/threads.h"
#include "support/common/tick.h"
#include "support/socket/socket_system.h"

namespace {

constexpr int32_t kDefaultThreadLimit = 1400;
// n stacks together take at most 70 percent of 2 GiB: 2147483648 / 10 * 7.
constexpr uint64_t kStackBudget = 1503238548;

// Created when the library is loaded, destroyed when it is unloaded.
struct ServerModuleState {
  CQorvLock listenerLock;
  std::unordered_map<int32_t, CQorvServerWinSocket*> listeners;
  int32_t stop = 0;          // read by every accept and event loop
  int32_t reaperStop = 1;
  std::atomic<int32_t> reaperRunning{0};
  std::atomic<int32_t> threadLimit{kDefaultThreadLimit};
  std::atomic<int32_t> workers{0};
  std::atomic<int32_t> runningThreads{0};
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

void SetFlag(int32_t& flag, int32_t value) {
  __atomic_store_n(&flag, value, __ATOMIC_SEQ_CST);
}

// The block handed to a new thread, freed by that thread.
struct AcceptParam {
  CQorvCustomWinSocket* socket;      // the listener for an accept thread
  CQorvServerWinSocket* listener;    // null for an accept thread
  QorvConnectionCallback onConnect;
  QorvConnectionCallback onRead;
  QorvConnectionCallback onDisconnect;
};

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

uint32_t ServerConnectionThread(void* argument) {
  AcceptParam* param = static_cast<AcceptParam*>(argument);
  CQorvCustomWinSocket* connection = param->socket;
  CQorvServerWinSocket* listener = param->listener;
  connection->RunEventLoop(param->onConnect, param->onRead, &g_server.stop, param->onDisconnect);
  connection->Close();
  listener->m_connections.Remove(connection);
  connection->ReleaseUse();  // destroyed here, or by the last export that still uses it
  delete param;
  listener->m_active.fetch_sub(1);
  listener->ReleaseUse();
  g_server.runningThreads.fetch_sub(1);
  return 0;
}

uint32_t ServerAcceptThread(void* argument) {
  AcceptParam* param = static_cast<AcceptParam*>(argument);
  auto* listener = static_cast<CQorvServerWinSocket*>(param->socket);
  CQorvServerTimings& timings = QorvServerTimings();
  int32_t port = listener->GetPort();
  while (!IsFlagSet(&g_server.stop)) {
    if (listener->IsClosing()) {
      break;
    }
    if (g_server.runningThreads.load() > g_server.threadLimit.load()) {
      SleepMilliseconds(timings.acceptPauseMs.load());
      continue;
    }
    CQorvCustomWinSocket* connection = nullptr;
    CQorvServerWinSocket::TakeResult taken = listener->TakeNextConnection(&g_server.stop, &connection);
    if (taken != CQorvServerWinSocket::TakeResult::Connection) {
      if (taken == CQorvServerWinSocket::TakeResult::Gone) {
        break;
      }
      if (taken == CQorvServerWinSocket::TakeResult::Refused) {
        SleepMilliseconds(timings.acceptPauseMs.load());
      }
      continue;
    }
    AcceptParam* child = new (std::nothrow)
        AcceptParam{connection, listener, param->onConnect, param->onRead, param->onDisconnect};
    if (!child) {
      connection->Close();
      connection->ReleaseUse();
      SleepMilliseconds(timings.acceptPauseMs.load());
      continue;
    }
    // The connection thread's share of the active count.
    listener->m_active.fetch_add(1);
    listener->AddUse();
    g_server.runningThreads.fetch_add(1);
    listener->m_connections.Add(connection);
    if (!listener->IsAccepting()) {
      // The listener closed while this connection was being taken, after it
      // closed the connections it knew of.
      connection->Close();
    }
    if (StartThread(GetSocketThreadStackSize(), ServerConnectionThread, child, nullptr)) {
      continue;
    }
    connection->Close();
    listener->m_connections.Remove(connection);
    connection->ReleaseUse();
    delete child;
    listener->ReleaseUse();
    g_server.runningThreads.fetch_sub(1);
    listener->m_active.fetch_sub(1);
    SleepMilliseconds(timings.acceptPauseMs.load());
  }
  listener->Close();
  ForgetListener(port, listener);
  listener->m_active.fetch_sub(1);  // the accept thread's own share
  listener->ReleaseUse();
  delete param;
  g_server.runningThreads.fetch_sub(1);
  return 0;
}

uint32_t IdleConnectionReaper(void*) {
  CQorvServerTimings& timings = QorvServerTimings();
  uint32_t collectTime = 0;
  uint32_t closeTime = 0;
  std::vector<uint32_t> stale;
  while (!IsFlagSet(&g_server.reaperStop)) {
    if (IsTickElapsed(collectTime, timings.reaperCollectMs.load())) {
      stale = QorvConnectionRegistry().ListStale();
      collectTime = GetTickCount32();
    }
    if (IsTickElapsed(closeTime, timings.reaperCloseMs.load())) {
      for (uint32_t id : stale) {
        if (IsFlagSet(&g_server.reaperStop)) {
          break;
        }
        // Closing one that is already gone or closed is harmless.
        QorvConnectionRegistry().CloseById(id);
      }
      closeTime = GetTickCount32();
    }
    SleepMilliseconds(timings.reaperStepMs.load());
  }
  g_server.reaperRunning.store(0);
  return 0;
}

void StartReaper() {
  if (g_server.reaperRunning.load() != 0) {
    return;
  }
  SetFlag(g_server.reaperStop, 0);
  g_server.reaperRunning.store(1);
  if (!StartThread(GetSocketThreadStackSize(), IdleConnectionReaper, nullptr, nullptr)) {
    g_server.reaperRunning.store(0);
  }
}

}  // namespace

void CQorvServerTimings::Reset() {
  CQorvServerTimings defaults;
  reaperCollectMs = defaults.reaperCollectMs.load();
  reaperCloseMs = defaults.reaperCloseMs.load();
  reaperStepMs = defaults.reaperStepMs.load();
  acceptPauseMs = defaults.acceptPauseMs.load();
  acceptWaitMs = defaults.acceptWaitMs.load();
  shutdownWaitMs = defaults.shutdownWaitMs.load();
  bindAddress = defaults.bindAddress.load();
}

CQorvServerTimings& QorvServerTimings() {
  static CQorvServerTimings timings;
  return timings;
}

CQorvServerWinSocket::CQorvServerWinSocket(int fd, int32_t port)
    : CQorvCustomWinSocket(fd, 0, nullptr), m_port(port) {}

CQorvServerWinSocket::~CQorvServerWinSocket() = default;

bool CQorvServerWinSocket::Close() {
  m_accepting.store(0);
  m_connections.CloseAll();
  return CQorvCustomWinSocket::Close();
}

bool CQorvServerWinSocket::IsFull() const {
  int32_t maximum = m_maxConnections.load();
  // The active count includes the accept thread, so a maximum of M admits
  // at most M connections at a time.
  return maximum > 0 && maximum < m_active.load();
}

bool CQorvServerWinSocket::AdmitNotLoggedIn(CQorvCustomWinSocket* connection) {
  CQorvPeerLimits& limits = QorvPeerLimits();
  int32_t total = 0;
  int32_t fromAddress = 0;
  uint32_t longestWaiting = 0;
  m_connections.CountNotLoggedIn(connection->GetRemoteAddress(), total, fromAddress,
                                 longestWaiting);
  if (fromAddress >= limits.maxPerAddress.load()) {
    return false;
  }
  if (total >= limits.maxNotLoggedIn.load() && longestWaiting != 0) {
    // Room for the newcomer: the peer that has waited longest without
    // logging in goes.
    m_connections.CloseById(longestWaiting);
  }
  return true;
}

CQorvServerWinSocket::TakeResult CQorvServerWinSocket::TakeNextConnection(
    const volatile int32_t* stop, CQorvCustomWinSocket** taken) {
  *taken = nullptr;
  if (!IsOpen()) {
    return TakeResult::Gone;
  }
  if (!IsAccepting() || IsFull()) {
    return TakeResult::Refused;  // pending connections wait in the backlog
  }
  CQorvServerTimings& timings = QorvServerTimings();
  while (IsOpen()) {
    if (!IsAccepting() || IsFlagSet(stop) || IsClosing()) {
      return TakeResult::Refused;
    }
    int ready = WaitForSocket(GetDescriptor(), POLLIN, timings.acceptWaitMs.load());
    if (ready == 0) {
      return TakeResult::Idle;
    }
    if (ready < 0) {
      return TakeResult::Refused;
    }
    if (!IsOpen()) {
      break;
    }
    int fd = accept4(GetDescriptor(), nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) {
      if (IsFatalSocketError(errno)) {
        return TakeResult::Refused;
      }
      SleepMilliseconds(timings.acceptPauseMs.load());  // e.g. out of descriptors for a moment
      continue;
    }
    if (!IsAccepting() || IsFull()) {
      close(fd);
      SleepMilliseconds(1);
      continue;
    }
    int32_t keepAlive = m_keepAliveForAccepted.load();
    CQorvCustomWinSocket* connection = new (std::nothrow)
        CQorvCustomWinSocket(fd, keepAlive, &QorvConnectionRegistry());
    if (!connection) {
      close(fd);
      return TakeResult::Refused;
    }
    connection->EnableTcpKeepAlive();
    if (keepAlive == 0) {
      connection->MarkNotLoggedIn();
      if (!AdmitNotLoggedIn(connection)) {
        connection->Close();
        connection->ReleaseUse();
        continue;
      }
    }
    *taken = connection;
    return TakeResult::Connection;
  }
  return TakeResult::Gone;
}

CQorvServerSocket::CQorvServerSocket() {
  if (g_server.workers.load() == 0) {
    SetFlag(g_server.stop, 0);
    StartReaper();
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
    SetFlag(g_server.reaperStop, 1);
    while (g_server.reaperRunning.load() != 0) {
      SleepMilliseconds(10);
    }
    SleepMilliseconds(10);
    while (g_server.runningThreads.load() != 0) {
      SleepMilliseconds(10);
    }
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
  auto* listener = new (std::nothrow) CQorvServerWinSocket(fd, port);
  // The accept thread's share of the active count, given back when it ends
  // (or below, when it cannot start).
  if (!listener) {
    close(fd);
    return 0;
  }
  // The listener's first use goes to its accept thread.
  auto* param = new (std::nothrow) AcceptParam{listener, nullptr, onConnect, onRead, onDisconnect};
  if (!param) {
    listener->ReleaseUse();
    return 0;
  }
  {
    CQorvAutoLock hold(g_server.listenerLock);
    g_server.listeners[port] = listener;
  }
  g_server.runningThreads.fetch_add(1);
  if (StartThread(GetSocketThreadStackSize(), ServerAcceptThread, param, nullptr)) {
    return 1;
  }
  ForgetListener(port, listener);
  listener->m_active.fetch_sub(1);
  listener->ReleaseUse();
  delete param;
  g_server.runningThreads.fetch_sub(1);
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
    listener->Close();
    // The accept thread holds 1 until it ends; every connection thread of
    // the listener holds 1 until its onDisconnect has returned.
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
  return g_server.runningThreads.load();
}

bool IsReaperRunning() {
  return g_server.reaperRunning.load() != 0;
}
