/*
 * Binds the TCP server library in the same way as the client binding: compile-time type checks on
 * the four common entry points, then the expansion over its own entry-point list. Three wrappers
 * read a connection's remote address, remote port and local port, and they give empty or 0 while
 * the matching entry point is unbound. The program's global server binding is created once by
 * Start, and End unloads and destroys it.
 */
#include "foundation/dll_netserver.h"

#include <type_traits>

// The common entry points the base binds have the library's own types.
static_assert(std::is_same_v<QorvNetServerGetDllVersionFn, PFN_GetDllVersion>);
static_assert(std::is_same_v<QorvNetServerGetDllDescriptionFn, PFN_GetDllDescription>);
static_assert(std::is_same_v<QorvNetServerQORDllInitFn, PFN_QORDllInit>);
static_assert(std::is_same_v<QorvNetServerQORDllEndFn, PFN_QORDllEnd>);

QORV_DLL_BINDING_DEFINITIONS(CQorvDllNetServer, QORV_DLL_NETSERVER_ENTRY_POINTS)

std::string CQorvDllNetServer::GetRemoteAddressText(int32_t connection) const {
  // An unloaded or failed binding leaves this entry point null, so the wrapper returns empty text
  // instead of calling through it.
  if (m_GetRemoteAddress == nullptr) {
    return std::string();
  }
  char address[45] = {};
  // A return of 0 from the library, for example for an unknown connection id, gives empty text.
  if (m_GetRemoteAddress(connection, address, sizeof address) == 0) {
    return std::string();
  }
  // Makes sure the text ends with a NUL even if the library filled all 45 bytes.
  address[sizeof address - 1] = '\0';
  return address;
}

int32_t CQorvDllNetServer::GetRemotePort(int32_t connection) const {
  return m_GetRemotePort != nullptr ? m_GetRemotePort(connection) : 0;
}

int32_t CQorvDllNetServer::GetLocalPort(int32_t connection) const {
  return m_GetLocalPort != nullptr ? m_GetLocalPort(connection) : 0;
}

CQorvDllNetServer* g_QorvDllNetServer = nullptr;

void QorvDllNetServerStart() {
  QorvDllBindingStart(g_QorvDllNetServer);
}

void QorvDllNetServerEnd() {
  QorvDllBindingEnd(g_QorvDllNetServer);
}
