// CQorvDllNetClient: the binding of the TCP client library qorvnetclient.
// The socket-XML client and the socket-stream code call the library's
// entry points directly, with the library's own arguments, after checking
// that the binding is loaded; every entry point is required.
//
// The entry points have the types the library itself is compiled against
// (support/netclient/netclient_exports.h).
#pragma once

#include <cstdint>

#include "foundation/dll_interface.h"
#include "support/netclient/netclient_exports.h"

// The exports the binding binds after the common ones, in binding order.
#define QORV_DLL_NETCLIENT_ENTRY_POINTS(X)                                                    \
  X(Read) X(ReadLine) X(Write) X(ReadStream) X(WriteStream) X(UsingSocks5Proxy) X(StopProxy) \
  X(Connect) X(NoProxyConnect) X(ConnectAsync) X(NoProxyConnectAsync) X(IrDaConnect)         \
  X(Disconnect) X(Connected) X(ReadLock) X(ReadUnlock) X(WriteLock) X(WriteUnlock)           \
  X(GetRemoteAddress) X(Flush) X(SetOnReadEnabled) X(SocketStreamMalloc) X(SocketStreamFree) \
  X(GetSentDataBytes) X(GetReceivedDataBytes) X(SetSocketKeepAliveMillis) X(IsTimeout)       \
  X(ResetTestSpeed) X(GetSendSpeedOfBytesPerSecond) X(GetReceiveSpeedOfBytesPerSecond)       \
  X(GetActiveConnections) X(ReleaseAllConnections)

class CQorvDllNetClient : public CQorvDllInterface {
public:
  CQorvDllNetClient();
  ~CQorvDllNetClient() override;

  bool BindFunctions() override;
  void ResetFunctions() override;

  // The names BindFunctions binds, in order.
  static const char* const* GetEntryPointNames(int32_t& count);

#define QORV_DLL_NETCLIENT_FIELD(name) QorvNetClient##name##Fn m_##name = nullptr;
  QORV_DLL_NETCLIENT_ENTRY_POINTS(QORV_DLL_NETCLIENT_FIELD)
#undef QORV_DLL_NETCLIENT_FIELD
};

// The program's TCP client binding: null before QorvDllNetClientStart and
// after QorvDllNetClientEnd. The program loads it during its start-up.
extern CQorvDllNetClient* g_QorvDllNetClient;
// Makes g_QorvDllNetClient (unloaded; once). Called at start, before other
// threads run.
void QorvDllNetClientStart();
// Unloads the library (its last QORDllEnd waits for its connection
// threads) and destroys the binding.
void QorvDllNetClientEnd();
