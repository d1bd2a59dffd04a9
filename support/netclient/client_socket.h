// The TCP client: outgoing IPv4 connections, directly or through a SOCKS5
// proxy, kept in a registry by id. A connection is synchronous (its user
// reads and writes when it likes) or asynchronous (a thread of its own calls
// the user back when data waits and when the connection ends).
//
// The HTTP client library carries this class too (one object of its own, no
// connection threads), so it depends only on the socket base.
#pragma once

#include <atomic>
#include <cstdint>
#include <string>

#include "foundation/locks.h"
#include "support/socket/custom_win_socket.h"
#include "support/socket/socket_module.h"

// Limits of the client's waits, in milliseconds; tests shorten them. The
// connect and the proxy's replies are also ended by the caller's cancel
// flag and by the library's stop flag.
struct CQorvClientTimings {
  // The longest wait for a TCP connect; 0 leaves it to the system.
  std::atomic<uint32_t> connectTimeoutMs{0};
  // The longest wait for each reply of a SOCKS5 proxy.
  std::atomic<uint32_t> proxyReplyTimeoutMs{30000};
  // One step of those waits (how soon a cancel is seen).
  std::atomic<uint32_t> waitStepMs{50};

  void Reset();
};

CQorvClientTimings& QorvClientTimings();

// Looks a host name up: its first IPv4 address in network order.
using QorvHostResolver = bool (*)(const char* host, uint32_t& networkAddress);
// Replaces the name lookup (null restores the system's), so that tests never
// ask a name server.
void SetHostResolverForTest(QorvHostResolver resolver);
// A dotted IPv4 literal as it is, any other text through the name lookup.
bool ResolveHostAddress(const char* host, uint32_t& networkAddress);

class CQorvClientSocket : public CQorvSocketInterface {
public:
  CQorvClientSocket();
  // Sets the stop flag, releases every connection and waits until every
  // connection thread has ended (so every disconnect callback has run).
  ~CQorvClientSocket() override;

  // A connection id, or 0. Connect goes through the SOCKS5 proxy while one
  // is set; the NoProxy forms never do. With a callback (either may be null,
  // not both) the connection gets a thread that calls onRead while data
  // waits and onDisconnect once when it ends.
  int32_t Connect(const char* host, int32_t port, const int32_t* cancel);
  int32_t NoProxyConnect(const char* host, int32_t port, const int32_t* cancel);
  int32_t ConnectAsync(const char* host, int32_t port, const int32_t* cancel,
                       QorvConnectionCallback onRead, QorvConnectionCallback onDisconnect);
  int32_t NoProxyConnectAsync(const char* host, int32_t port, const int32_t* cancel,
                              QorvConnectionCallback onRead, QorvConnectionCallback onDisconnect);
  int32_t ConnectTo(const char* host, int32_t port, bool bypassProxy,
                    QorvConnectionCallback onRead, QorvConnectionCallback onDisconnect,
                    const int32_t* cancel);
  // IrDA does not exist on Linux: always 0.
  int32_t IrDaConnect();

  // 1; 0 with nothing changed when the host is longer than 99 characters or
  // the user name or password longer than 255.
  int32_t UsingSocks5Proxy(const char* host, int32_t port, const char* user,
                           const char* password);
  // The proxy is no longer used; its settings stay.
  void StopProxy();
  bool IsProxyOn() const { return m_proxyOn.load() != 0; }

  // Closes the connection and forgets it (it goes when its last user is
  // done); 1, also for an unknown id. Safe from the connection's own
  // callbacks.
  int32_t Disconnect(int32_t id);
  // Closes and forgets every connection.
  void ReleaseAllConnections();
  void SetOnReadEnabled(int32_t id, bool enabled);
  int32_t IsTimeout(int32_t id);
  int32_t GetActiveConnections();

  // The per-connection operations on the client's registry.
  int32_t Read(int32_t id, char* buffer, int32_t size, const int32_t* cancel, int32_t timeoutMs);
  int32_t ReadLine(int32_t id, char* buffer, int32_t size, const int32_t* cancel,
                   int32_t timeoutMs);
  int32_t Write(int32_t id, const char* data, int32_t size, const int32_t* cancel,
                int32_t timeoutMs);
  int32_t Connected(int32_t id);

  CQorvSocketSyncMap& Registry() { return m_registry; }

  // Runs the SOCKS5 exchange (RFC 1928, with RFC 1929 user and password) on
  // a socket connected to the proxy, asking it to connect to host:port.
  // True at once when the proxy is off. Every reply is read whole.
  bool NegotiateSocks5(int fd, const char* host, int32_t port, const int32_t* cancel);

private:
  CQorvLock m_settingsLock;
  std::atomic<int32_t> m_proxyOn{0};
  CQorvSocketSyncMap m_registry;
  std::string m_proxyHost;
  int32_t m_proxyPort = 0;
  std::string m_proxyUser;
  std::string m_proxyPassword;
};

// Connection threads of the client now running.
int32_t GetClientThreadCount();
