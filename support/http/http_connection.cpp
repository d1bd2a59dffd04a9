#include "support/http/http_connection.h"

int32_t CQorvHttpConnection::Connect(const char* host, int32_t port, bool bypassProxy,
                                     const int32_t* cancel) {
  return bypassProxy ? m_client.NoProxyConnect(host, port, cancel)
                     : m_client.Connect(host, port, cancel);
}

void CQorvHttpConnection::Disconnect(int32_t id) { m_client.Disconnect(id); }

bool CQorvHttpConnection::Connected(int32_t id) { return m_client.Connected(id) != 0; }

int32_t CQorvHttpConnection::Read(int32_t id, char* buffer, int32_t size, const int32_t* cancel,
                                  int32_t idleMs) {
  return m_client.Read(id, buffer, size, cancel, idleMs);
}

int32_t CQorvHttpConnection::ReadLine(int32_t id, char* buffer, int32_t size,
                                      const int32_t* cancel, int32_t idleMs) {
  return m_client.ReadLine(id, buffer, size, cancel, idleMs);
}

int32_t CQorvHttpConnection::Write(int32_t id, const char* data, int32_t size,
                                   const int32_t* cancel, int32_t idleMs) {
  return m_client.Write(id, data, size, cancel, idleMs);
}

bool CQorvHttpConnection::UsingSocks5Proxy(const char* host, int32_t port, const char* userName,
                                           const char* password) {
  return host != nullptr && m_client.UsingSocks5Proxy(host, port, userName, password) != 0;
}

void CQorvHttpConnection::StopProxy() { m_client.StopProxy(); }
