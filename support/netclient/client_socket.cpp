/*
 * Opens outgoing IPv4 TCP connections, either directly or through a SOCKS5 proxy, and keeps each
 * one in the worker's registry under an integer id that the read, write and close calls look up.
 * ConnectTo resolves the target or the proxy, connects while watching the caller's cancel flag and
 * the module-wide stop flag, runs the proxy handshake and then registers the connection. When
 * callbacks are given, a connection thread runs the event loop until the peer disconnects or stop
 * is raised. A connection holds one use for the registry and one for its thread, and each is given
 * back by the code that ends that holder. The destructor raises stop and waits until the registry
 * is empty and the thread count has fallen to zero.
 */
#include "support/netclient/client_socket.h"

#include <arpa/inet.h>
#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <new>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include "foundation/threads.h"
#include "support/common/tick.h"
#include "support/socket/connection_exports.h"
#include "support/socket/socket_system.h"

namespace {

// The longest proxy host name UsingSocks5Proxy accepts; a longer name makes it return 0.
constexpr size_t kMaxProxyHost = 99;
// User and password travel in the SOCKS5 authentication request behind a one-byte length, so each
// is capped at 255.
constexpr size_t kMaxProxyCredential = 255;

// Created when the library is loaded, destroyed when it is unloaded; the
// stop flag is read by every connection thread.
struct ClientModuleState {
  // A plain integer written with __atomic builtins and read through IsFlagSet; its address is
  // handed to every event loop as the stop flag.
  int32_t stop = 0;
  // Connection threads counted from just before StartThread until their last step.
  std::atomic<int32_t> threads{0};
  // Null means getaddrinfo is used; tests may install another resolver.
  std::atomic<QorvHostResolver> resolver{nullptr};
};

// The init_priority attribute orders its construction ahead of static objects that have no such
// attribute.
__attribute__((init_priority(1001))) ClientModuleState g_client;

void SetStop(int32_t value) {
  __atomic_store_n(&g_client.stop, value, __ATOMIC_SEQ_CST);
}

bool SystemResolve(const char* host, uint32_t& networkAddress) {
  // Only IPv4 stream addresses are requested, so the first result holds a sockaddr_in whose
  // address is already in network byte order.
  addrinfo hints{};
  hints.ai_family = AF_INET;
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* found = nullptr;
  if (getaddrinfo(host, nullptr, &hints, &found) != 0 || !found) {
    return false;
  }
  networkAddress = reinterpret_cast<sockaddr_in*>(found->ai_addr)->sin_addr.s_addr;
  freeaddrinfo(found);
  return true;
}

bool Stopped(const int32_t* cancel) {
  return IsFlagSet(cancel) || IsFlagSet(&g_client.stop);
}

// A blocking connect that still sees the cancel and stop flags.
bool ConnectSocket(int fd, uint32_t networkAddress, int32_t port, const int32_t* cancel) {
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = networkAddress;
  address.sin_port = htons(static_cast<uint16_t>(port));
  int flags = fcntl(fd, F_GETFL);
  // Non-blocking, so connect returns at once with EINPROGRESS and the loop below can check the
  // flags between waits; the saved flags are restored on every path before returning.
  fcntl(fd, F_SETFL, flags | O_NONBLOCK);
  bool connected = connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0;
  if (!connected && (errno == EINPROGRESS || errno == EINTR)) {
    CQorvClientTimings& timings = QorvClientTimings();
    uint32_t limit = timings.connectTimeoutMs.load();
    uint32_t start = GetTickCount32();
    // A connectTimeoutMs of 0 means no time limit: only cancel, stop or a poll result ends the
    // wait.
    while (!Stopped(cancel) && (limit == 0 || !IsTickElapsed(start, limit))) {
      // Each wait lasts at most waitStepMs, so a flag raised meanwhile is noticed within one step.
      int ready = WaitForSocket(fd, POLLOUT, timings.waitStepMs.load());
      if (ready < 0) {
        break;
      }
      if (ready > 0) {
        int error = 0;
        socklen_t length = sizeof error;
        // A writable socket is not yet success: SO_ERROR tells whether the connection completed or
        // was refused.
        connected = getsockopt(fd, SOL_SOCKET, SO_ERROR, &error, &length) == 0 && error == 0;
        break;
      }
    }
  }
  fcntl(fd, F_SETFL, flags);
  return connected;
}

bool SendExact(int fd, const uint8_t* data, size_t count, const int32_t* cancel) {
  // The timeout counts from the last progress rather than from the start, so a long send that
  // keeps moving never times out.
  uint32_t timeout = QorvClientTimings().proxyReplyTimeoutMs.load();
  uint32_t lastProgress = GetTickCount32();
  while (count > 0) {
    if (Stopped(cancel) || IsTickElapsed(lastProgress, timeout)) {
      return false;
    }
    // MSG_NOSIGNAL stops a closed peer from raising SIGPIPE, and MSG_DONTWAIT keeps the loop free
    // to check the flags between waits.
    ssize_t sent = send(fd, data, count, MSG_NOSIGNAL | MSG_DONTWAIT);
    if (sent > 0) {
      data += sent;
      count -= static_cast<size_t>(sent);
      lastProgress = GetTickCount32();
    } else if (sent < 0 && IsFatalSocketError(errno)) {
      return false;
    } else {
      // Zero bytes or a non-fatal error such as EAGAIN waits one step for the socket to become
      // writable, then retries.
      WaitForSocket(fd, POLLOUT, QorvClientTimings().waitStepMs.load());
    }
  }
  return true;
}

// Reads exactly count bytes: a reply split over several segments is put
// together, and nothing that follows it is taken.
bool ReceiveExact(int fd, uint8_t* buffer, size_t count, const int32_t* cancel) {
  uint32_t timeout = QorvClientTimings().proxyReplyTimeoutMs.load();
  uint32_t lastProgress = GetTickCount32();
  while (count > 0) {
    if (Stopped(cancel) || IsTickElapsed(lastProgress, timeout)) {
      return false;
    }
    int ready = WaitForSocket(fd, POLLIN, QorvClientTimings().waitStepMs.load());
    // No data within one step loops back to check the flags and the timeout again.
    if (ready == 0) {
      continue;
    }
    // Asks for at most the bytes still missing, so anything that follows the reply stays in the
    // socket for the connection.
    ssize_t got = ready < 0 ? -1 : recv(fd, buffer, count, MSG_DONTWAIT);
    // A recv of 0 means the peer closed, so the remaining bytes can never arrive.
    if (got == 0) {
      return false;
    }
    if (got > 0) {
      buffer += got;
      count -= static_cast<size_t>(got);
      lastProgress = GetTickCount32();
    } else if (IsFatalSocketError(errno)) {
      return false;
    }
  }
  return true;
}

// The block handed to a connection thread, freed by that thread.
struct ClientThreadParam {
  CQorvClientSocket* client;
  CQorvCustomWinSocket* connection;
  QorvConnectionCallback onRead;
  QorvConnectionCallback onDisconnect;
};

// Takes the connection out of the registry when it is still there, and gives
// back the use that the registry held.
void Unregister(CQorvSocketSyncMap& registry, CQorvCustomWinSocket* connection) {
  // Only a caller whose Remove succeeds gives back the registry's use, so the use is returned once
  // even when Disconnect and the connection thread both reach this point.
  if (registry.Remove(connection)) {
    connection->ReleaseUse();
  }
}

uint32_t ClientConnectionThread(void* argument) {
  ClientThreadParam* param = static_cast<ClientThreadParam*>(argument);
  CQorvCustomWinSocket* connection = param->connection;
  CQorvSocketSyncMap& registry = param->client->Registry();
  connection->RunEventLoop(nullptr, param->onRead, &g_client.stop, param->onDisconnect);
  // After the loop: close the socket, drop it from the registry, give back the thread's use and
  // free the block; the count falls last so the destructor waits until all of this is done.
  connection->Close();
  Unregister(registry, connection);
  connection->ReleaseUse();  // the thread's own use
  delete param;
  g_client.threads.fetch_sub(1);
  return 0;
}

}  // namespace

void CQorvClientTimings::Reset() {
  // A default-constructed instance supplies the starting values, so Reset always matches the
  // member initializers.
  CQorvClientTimings defaults;
  connectTimeoutMs = defaults.connectTimeoutMs.load();
  proxyReplyTimeoutMs = defaults.proxyReplyTimeoutMs.load();
  waitStepMs = defaults.waitStepMs.load();
}

CQorvClientTimings& QorvClientTimings() {
  // A function-local static: built on first use, with initialization that C++ makes thread-safe.
  static CQorvClientTimings timings;
  return timings;
}

void SetHostResolverForTest(QorvHostResolver resolver) {
  g_client.resolver.store(resolver);
}

bool ResolveHostAddress(const char* host, uint32_t& networkAddress) {
  // A null or empty host fails before any lookup.
  if (!host || !*host) {
    return false;
  }
  // A literal dotted quad is used as it is, without the resolver or DNS.
  if (ParseDottedQuad(host, networkAddress)) {
    return true;
  }
  QorvHostResolver resolver = g_client.resolver.load();
  return resolver ? resolver(host, networkAddress) : SystemResolve(host, networkAddress);
}

int32_t GetClientThreadCount() {
  return g_client.threads.load();
}

CQorvClientSocket::CQorvClientSocket() {
  // A worker made after an earlier one was destroyed starts with its
  // connection threads allowed to run.
  SetStop(0);
}

CQorvClientSocket::~CQorvClientSocket() {
  // Stop is raised first so that every connection thread's event loop ends.
  SetStop(1);
  ReleaseAllConnections();
  // The sweep repeats every millisecond until the registry is empty, so a connection registered
  // after an earlier sweep is also released.
  while (m_registry.Count() != 0) {
    ReleaseAllConnections();
    SleepMilliseconds(1);
  }
  // Threads still close and release after leaving the registry, so the thread count, not the
  // registry, shows when all of them have finished.
  while (g_client.threads.load() != 0) {
    SleepMilliseconds(1);
  }
}

int32_t CQorvClientSocket::Connect(const char* host, int32_t port, const int32_t* cancel) {
  // The forms without callbacks return an id and start no thread; the NoProxy forms skip the proxy
  // even when it is on.
  return ConnectTo(host, port, false, nullptr, nullptr, cancel);
}

int32_t CQorvClientSocket::NoProxyConnect(const char* host, int32_t port,
                                          const int32_t* cancel) {
  return ConnectTo(host, port, true, nullptr, nullptr, cancel);
}

int32_t CQorvClientSocket::ConnectAsync(const char* host, int32_t port, const int32_t* cancel,
                                        QorvConnectionCallback onRead,
                                        QorvConnectionCallback onDisconnect) {
  return ConnectTo(host, port, false, onRead, onDisconnect, cancel);
}

int32_t CQorvClientSocket::NoProxyConnectAsync(const char* host, int32_t port,
                                               const int32_t* cancel,
                                               QorvConnectionCallback onRead,
                                               QorvConnectionCallback onDisconnect) {
  return ConnectTo(host, port, true, onRead, onDisconnect, cancel);
}

int32_t CQorvClientSocket::ConnectTo(const char* host, int32_t port, bool bypassProxy,
                                     QorvConnectionCallback onRead,
                                     QorvConnectionCallback onDisconnect,
                                     const int32_t* cancel) {
  // A null host or a port outside 0 to 65535 gives 0, the result for every failure.
  if (!host || port < 0 || port > 65535) {
    return 0;
  }
  bool viaProxy = IsProxyOn() && !bypassProxy;
  std::string targetHost = host;
  int32_t targetPort = port;
  if (viaProxy) {
    // The proxy host and port are read under the settings lock, so they form the pair
    // UsingSocks5Proxy stored together.
    CQorvAutoLock hold(m_settingsLock);
    targetHost = m_proxyHost;
    targetPort = m_proxyPort;
  }
  uint32_t address = 0;
  // UsingSocks5Proxy stores the proxy port without checking it, so the range is checked here; with
  // a proxy it is the proxy's host that gets resolved.
  if (targetPort < 0 || targetPort > 65535 || !ResolveHostAddress(targetHost.c_str(), address) ||
      IsFlagSet(cancel)) {
    return 0;
  }
  int fd = CreateStreamSocket();
  if (fd < 0) {
    return 0;
  }
  if (!ConnectSocket(fd, address, targetPort, cancel) ||
      (!bypassProxy && !NegotiateSocks5(fd, host, port, cancel)) || IsFlagSet(cancel)) {
    close(fd);
    return 0;
  }
  // The registry holds the connection's first use until it is forgotten.
  auto* connection = new (std::nothrow) CQorvCustomWinSocket(fd, 0, &m_registry);
  // If construction fails, the socket is closed here because no connection owns it.
  if (!connection) {
    close(fd);
    return 0;
  }
  int32_t id = static_cast<int32_t>(connection->GetId());
  // Without callbacks the caller drives the connection by id, and only the registry holds a use.
  if (!onRead && !onDisconnect) {
    return id;
  }
  connection->AddUse();  // the connection thread's use
  auto* param = new (std::nothrow) ClientThreadParam{this, connection, onRead, onDisconnect};
  // Counted before the start, so the destructor's wait also covers a thread that is just about to
  // begin.
  g_client.threads.fetch_add(1);
  if (param && StartThread(0, ClientConnectionThread, param, nullptr)) {
    return id;
  }
  // The start failed: close the socket, give back the thread's use and then the registry's use
  // through Unregister, and undo the count.
  connection->Close();
  connection->ReleaseUse();
  Unregister(m_registry, connection);
  delete param;
  g_client.threads.fetch_sub(1);
  return 0;
}

int32_t CQorvClientSocket::IrDaConnect() {
  // The IrDA socket family was removed from Linux (4.17); there is no
  // device to enumerate or connect to.
  return 0;
}

int32_t CQorvClientSocket::UsingSocks5Proxy(const char* host, int32_t port, const char* user,
                                            const char* password) {
  // Null arguments become empty strings.
  std::string hostText = host ? host : "";
  std::string userText = user ? user : "";
  std::string passwordText = password ? password : "";
  // A host over 99 bytes or a credential over 255 fails and leaves the stored settings and the on
  // flag as they were.
  if (hostText.size() > kMaxProxyHost || userText.size() > kMaxProxyCredential ||
      passwordText.size() > kMaxProxyCredential) {
    return 0;
  }
  {
    CQorvAutoLock hold(m_settingsLock);
    m_proxyHost = hostText;
    m_proxyPort = port;
    m_proxyUser = userText;
    m_proxyPassword = passwordText;
  }
  // Switched on only after the settings are stored, so a connect that sees the flag on reads the
  // new host.
  m_proxyOn.store(1);
  return 1;
}

void CQorvClientSocket::StopProxy() {
  m_proxyOn.store(0);
}

bool CQorvClientSocket::NegotiateSocks5(int fd, const char* host, int32_t port,
                                        const int32_t* cancel) {
  if (!IsProxyOn()) {
    return true;
  }
  // Greeting: version 5, two methods: none (0) and user name and password (2).
  const uint8_t greeting[] = {5, 2, 0, 2};
  // Holds the two-byte method and authentication replies, and the four-byte head of the CONNECT
  // reply.
  uint8_t reply[4];
  if (!SendExact(fd, greeting, sizeof greeting, cancel) || !ReceiveExact(fd, reply, 2, cancel) ||
      reply[0] != 5 || (reply[1] != 0 && reply[1] != 2)) {
    return false;
  }
  if (reply[1] == 2) {
    // Authentication request: version 1, then the user and the password, each preceded by its
    // one-byte length.
    std::string request(1, '\1');
    {
      CQorvAutoLock hold(m_settingsLock);
      request += static_cast<char>(m_proxyUser.size());
      request += m_proxyUser;
      request += static_cast<char>(m_proxyPassword.size());
      request += m_proxyPassword;
    }
    bool sent = SendExact(fd, reinterpret_cast<const uint8_t*>(request.data()), request.size(),
                          cancel);
    std::fill(request.begin(), request.end(), '\0');  // the password leaves no copy behind
    // Only the status byte is checked, and 0 means accepted.
    if (!sent || !ReceiveExact(fd, reply, 2, cancel) || reply[1] != 0) {
      return false;
    }
  }
  // CONNECT to the caller's host: its IPv4 address when it resolves here,
  // else its name for the proxy to resolve.
  std::string request = {5, 1, 0};
  uint32_t address = 0;
  // A name this host can resolve goes to the proxy as an IPv4 address; only names it cannot
  // resolve are sent as address type 3.
  if (ResolveHostAddress(host, address)) {
    request += '\1';
    // The address is already in network byte order, so its bytes are sent in the order they lie in
    // memory.
    request.append(reinterpret_cast<const char*>(&address), 4);
  } else {
    size_t length = std::strlen(host);
    // The name's length travels in one byte, so an empty name or one over 255 bytes cannot be
    // sent.
    if (length == 0 || length > 255) {
      return false;
    }
    request += '\3';
    request += static_cast<char>(length);
    request += host;
  }
  // The port goes in big-endian order: 8080 is 0x1F90, sent as 0x1F and then 0x90.
  request += static_cast<char>((port >> 8) & 0xFF);
  request += static_cast<char>(port & 0xFF);
  if (!SendExact(fd, reinterpret_cast<const uint8_t*>(request.data()), request.size(), cancel) ||
      !ReceiveExact(fd, reply, 4, cancel) || reply[1] != 0) {
    return false;
  }
  // The rest of the reply: the bound address by its type, then the port.
  size_t rest = 0;
  uint8_t nameLength = 0;
  // The address type fixes the rest: 4 bytes for IPv4, 16 for IPv6 or a length-prefixed name, each
  // followed by a 2-byte port; any other type fails.
  switch (reply[3]) {
    case 1:
      rest = 4 + 2;
      break;
    case 4:
      rest = 16 + 2;
      break;
    case 3:
      if (!ReceiveExact(fd, &nameLength, 1, cancel)) {
        return false;
      }
      rest = size_t{nameLength} + 2;
      break;
    default:
      return false;
  }
  // 258 bytes fit the longest rest, a 255-byte name plus the port, which is 257.
  uint8_t bound[258];
  // Reading the whole reply leaves the socket positioned at the first byte of application data.
  return ReceiveExact(fd, bound, rest, cancel);
}

int32_t CQorvClientSocket::Disconnect(int32_t id) {
  // The use holds the connection for the length of the call, even if its thread takes it out of
  // the registry meanwhile.
  CQorvSocketUse use(m_registry.Find(static_cast<uint32_t>(id)));
  if (!use) {
    // An unknown or already closed id still returns 1.
    return 1;
  }
  use->Close();
  Unregister(m_registry, use.Get());
  return 1;
}

void CQorvClientSocket::ReleaseAllConnections() {
  m_registry.CloseAll();
  // Each connection is closed and forgotten outside the registry's lock, so
  // a callback that looks a connection up meanwhile does not wait on it.
  while (CQorvCustomWinSocket* connection = m_registry.TakeAny()) {
    connection->Close();
    connection->ReleaseUse();  // the registry's use
    connection->ReleaseUse();  // the use TakeAny gave
  }
}

void CQorvClientSocket::SetOnReadEnabled(int32_t id, bool enabled) {
  CQorvSocketUse use(m_registry.Find(static_cast<uint32_t>(id)));
  if (use) {
    // An unknown id is ignored.
    use->SetReadEventsEnabled(enabled);
  }
}

int32_t CQorvClientSocket::IsTimeout(int32_t id) {
  return ConnectionIsTimeout(m_registry, id);
}

int32_t CQorvClientSocket::GetActiveConnections() {
  // Counts every registered connection, with or without a connection thread.
  return m_registry.Count();
}

int32_t CQorvClientSocket::Read(int32_t id, char* buffer, int32_t size, const int32_t* cancel,
                                int32_t timeoutMs) {
  // Read, ReadLine, Write, IsTimeout and Connected all forward to the shared connection helpers
  // with this worker's registry, which resolves the id.
  return ConnectionRead(m_registry, id, buffer, size, cancel, timeoutMs);
}

int32_t CQorvClientSocket::ReadLine(int32_t id, char* buffer, int32_t size, const int32_t* cancel,
                                    int32_t timeoutMs) {
  return ConnectionReadLine(m_registry, id, buffer, size, cancel, timeoutMs);
}

int32_t CQorvClientSocket::Write(int32_t id, const char* data, int32_t size,
                                 const int32_t* cancel, int32_t timeoutMs) {
  return ConnectionWrite(m_registry, id, data, size, cancel, timeoutMs);
}

int32_t CQorvClientSocket::Connected(int32_t id) {
  return ConnectionConnected(m_registry, id);
}
