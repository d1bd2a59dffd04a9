// The HTTP library's connection object: a TCP client of its own (direct or
// through its SOCKS5 proxy), made when the library is loaded and destroyed
// when it is unloaded. It runs no connection threads. Safe for use from any
// number of threads: each fetch works on its own connections.
#pragma once

#include <cstdint>

#include "support/http/http_transport.h"
#include "support/netclient/client_socket.h"

class CQorvHttpConnection : public CQorvHttpTransport {
public:
  CQorvHttpConnection() = default;
  // Closes every connection still open.
  ~CQorvHttpConnection() override = default;

  int32_t Connect(const char* host, int32_t port, bool bypassProxy,
                  const int32_t* cancel) override;
  void Disconnect(int32_t id) override;
  bool Connected(int32_t id) override;
  int32_t Read(int32_t id, char* buffer, int32_t size, const int32_t* cancel,
               int32_t idleMs) override;
  int32_t ReadLine(int32_t id, char* buffer, int32_t size, const int32_t* cancel,
                   int32_t idleMs) override;
  int32_t Write(int32_t id, const char* data, int32_t size, const int32_t* cancel,
                int32_t idleMs) override;
  // False (settings unchanged) for a host longer than 99 bytes or a user
  // name or password longer than 255.
  bool UsingSocks5Proxy(const char* host, int32_t port, const char* userName,
                        const char* password) override;
  void StopProxy() override;

  // Open connections.
  int32_t Count() { return m_client.GetActiveConnections(); }

private:
  CQorvClientSocket m_client;
};
