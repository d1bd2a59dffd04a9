// CQorvDllNetServer: the binding of the TCP server library qorvnetserver.
// The HTTP server and the database command server call the library's entry
// points directly, with the library's own arguments, after checking that
// the binding is loaded; three small wrappers read a connection's
// addresses. Every entry point is required.
//
// The entry points have the types the library itself is compiled against
// (support/netserver/netserver_exports.h).
#pragma once

#include <cstdint>
#include <string>

#include "foundation/dll_interface.h"
#include "support/netserver/netserver_exports.h"

// The exports the binding binds after the common ones, in binding order.
#define QORV_DLL_NETSERVER_ENTRY_POINTS(X)                                                    \
  X(Started) X(Read) X(ReadLine) X(Write) X(Flush) X(ReadStream) X(WriteStream) X(Listen)    \
  X(EnumClients) X(GetActiveConnections) X(Shutdown) X(Disconnect) X(Connected) X(ReadLock)  \
  X(ReadUnlock) X(WriteLock) X(WriteUnlock) X(GetRemoteAddress) X(GetRemotePort)             \
  X(GetLocalPort) X(SetMaxConnections) X(GetMaxConnections) X(SetKeepAliveMillis)            \
  X(SetSocketKeepAliveMillis) X(SocketStreamMalloc) X(SocketStreamFree) X(GetSentDataBytes)  \
  X(GetReceivedDataBytes) X(SetMaxThreadCount) X(GetMaxThreadCount) X(GetOpenedThreadCount) \
  X(ResetTestSpeed) X(GetSendSpeedOfBytesPerSecond) X(GetReceiveSpeedOfBytesPerSecond)      \
  X(GetThreadStackSize) X(ReadAvailable) X(WriteBuffers) X(SendFileRange)

class CQorvDllNetServer : public CQorvDllInterface {
public:
  CQorvDllNetServer();
  ~CQorvDllNetServer() override;

  bool BindFunctions() override;
  void ResetFunctions() override;

  // The names BindFunctions binds, in order.
  static const char* const* GetEntryPointNames(int32_t& count);

  // The peer's address text of the connection, as GetRemoteAddress writes
  // it into a 45-byte buffer; empty when not bound or the library fails.
  std::string GetRemoteAddressText(int32_t connection) const;
  // The peer's and the local port of the connection; 0 when not bound.
  int32_t GetRemotePort(int32_t connection) const;
  int32_t GetLocalPort(int32_t connection) const;

#define QORV_DLL_NETSERVER_FIELD(name) QorvNetServer##name##Fn m_##name = nullptr;
  QORV_DLL_NETSERVER_ENTRY_POINTS(QORV_DLL_NETSERVER_FIELD)
#undef QORV_DLL_NETSERVER_FIELD
};

// The program's TCP server binding: null before QorvDllNetServerStart and
// after QorvDllNetServerEnd. The program loads it during its start-up.
extern CQorvDllNetServer* g_QorvDllNetServer;
// Makes g_QorvDllNetServer (unloaded; once). Called at start, before other
// threads run.
void QorvDllNetServerStart();
// Unloads the library (its last QORDllEnd closes every listener and waits
// for the connection threads, running each disconnect callback) and
// destroys the binding. Call it before the objects those callbacks use go.
void QorvDllNetServerEnd();
