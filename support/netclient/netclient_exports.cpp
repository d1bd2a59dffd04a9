// The exports of qorvnetclient.
#include "support/netclient/netclient_exports.h"

#include <type_traits>

#include "support/common/dll_base_frame.h"
#include "support/common/dll_worker.h"
#include "support/netclient/client_socket.h"
#include "support/socket/connection_exports.h"
#include "support/socket/export_guard.h"

namespace {

// The identity of the library, read back through GetDllTitle, GetDllDescription and GetDllVersion;
// the test without a worker checks title "NetClient" and version 1.0.
class CQorvNetClient : public CQorvDllBaseFrame {
public:
  CQorvNetClient() {
    SetTitle("NetClient");
    SetDescription("NetClient library.\nOpens TCP connections, directly or through a SOCKS5 "
                   "proxy.");
    SetVersion(1, 0);
  }
};

// Made when the library is loaded, destroyed when it is unloaded.
CQorvNetClient g_identity;
// Holds the client socket from QORDllInit to QORDllEnd. When Get gives null, each export below
// returns its default instead of calling into the client.
CQorvDllWorker<CQorvClientSocket> g_worker;

CQorvClientSocket* Worker() {
  return g_worker.Get();
}

// Each definition has exactly the type its binding uses.
#define QORV_CHECK_EXPORT(name) \
  static_assert(std::is_same_v<decltype(&::name), QorvNetClient##name##Fn>, #name)

}  // namespace

#include "support/socket/shared_exports.inc"

// The first argument of GuardExport is the same value the body gives when there is no worker.
int32_t Read(int32_t connection, char* buffer, int32_t size, int32_t* cancel, int32_t timeoutMs) {
  return GuardExport(0, [&] {
    return Worker() ? Worker()->Read(connection, buffer, size, cancel, timeoutMs) : 0;
  });
}

int32_t ReadLine(int32_t connection, char* buffer, int32_t size, int32_t* cancel,
                 int32_t timeoutMs) {
  return GuardExport(0, [&] {
    return Worker() ? Worker()->ReadLine(connection, buffer, size, cancel, timeoutMs) : 0;
  });
}

int32_t Write(int32_t connection, const char* data, int32_t size, int32_t* cancel,
              int32_t timeoutMs) {
  return GuardExport(0, [&] {
    return Worker() ? Worker()->Write(connection, data, size, cancel, timeoutMs) : 0;
  });
}

// The framed record calls go through the shared connection functions on the client's registry
// rather than through methods of the client.
int32_t ReadStream(int32_t connection, CQorvSocketStream* record, int32_t maxLength,
                   int32_t* cancel, int32_t timeoutMs) {
  return GuardExport(0, [&] {
    return Worker() ? ConnectionReadStream(Worker()->Registry(), connection, record, maxLength,
                                           cancel, timeoutMs)
                    : 0;
  });
}

int32_t WriteStream(int32_t connection, CQorvSocketStream* record, int32_t* cancel,
                    int32_t timeoutMs) {
  return GuardExport(0, [&] {
    return Worker() ? ConnectionWriteStream(Worker()->Registry(), connection, record, cancel,
                                            timeoutMs)
                    : 0;
  });
}

int32_t UsingSocks5Proxy(const char* host, int32_t port, const char* user, const char* password) {
  return GuardExport(0, [&] {
    return Worker() ? Worker()->UsingSocks5Proxy(host, port, user, password) : 0;
  });
}

void StopProxy() {
  GuardExport([] {
    if (Worker()) {
      Worker()->StopProxy();
    }
  });
}

int32_t Connect(const char* host, int32_t port, int32_t* cancel) {
  return GuardExport(0, [&] { return Worker() ? Worker()->Connect(host, port, cancel) : 0; });
}

int32_t NoProxyConnect(const char* host, int32_t port, int32_t* cancel) {
  return GuardExport(0, [&] { return Worker() ? Worker()->NoProxyConnect(host, port, cancel) : 0; });
}

int32_t ConnectAsync(const char* host, int32_t port, int32_t* cancel,
                     QorvConnectionCallback onRead, QorvConnectionCallback onDisconnect) {
  return GuardExport(0, [&] {
    return Worker() ? Worker()->ConnectAsync(host, port, cancel, onRead, onDisconnect) : 0;
  });
}

int32_t NoProxyConnectAsync(const char* host, int32_t port, int32_t* cancel,
                            QorvConnectionCallback onRead, QorvConnectionCallback onDisconnect) {
  return GuardExport(0, [&] {
    return Worker() ? Worker()->NoProxyConnectAsync(host, port, cancel, onRead, onDisconnect) : 0;
  });
}

int32_t IrDaConnect() {
  return GuardExport(0, [] { return Worker() ? Worker()->IrDaConnect() : 0; });
}

// Without a worker this gives 0, although the client itself gives 1 for an unknown id.
int32_t Disconnect(int32_t connection) {
  return GuardExport(0, [&] { return Worker() ? Worker()->Disconnect(connection) : 0; });
}

int32_t Connected(int32_t connection) {
  return GuardExport(0, [&] { return Worker() ? Worker()->Connected(connection) : 0; });
}

int32_t ReadLock(int32_t connection) {
  return GuardExport(0, [&] {
    return Worker() ? ConnectionReadLock(Worker()->Registry(), connection, true) : 0;
  });
}

// The unlock takes only the id, not the registry, so it still finds a connection that has already
// been forgotten, as the held-lock test checks.
int32_t ReadUnlock(int32_t connection) {
  return GuardExport(0, [&] {
    return Worker() ? ConnectionReadUnlock(connection) : 0;
  });
}

int32_t WriteLock(int32_t connection) {
  return GuardExport(0, [&] {
    return Worker() ? ConnectionWriteLock(Worker()->Registry(), connection, true) : 0;
  });
}

int32_t WriteUnlock(int32_t connection) {
  return GuardExport(0, [&] {
    return Worker() ? ConnectionWriteUnlock(connection) : 0;
  });
}

// Without a worker the buffer is emptied; with one, an unknown id leaves the buffer as it was.
int32_t GetRemoteAddress(int32_t connection, char* buffer, int32_t size) {
  return GuardExport(0, [&] {
    if (!Worker()) {
      if (buffer && size > 0) {
        buffer[0] = 0;
      }
      return 0;
    }
    return ConnectionGetRemoteAddress(Worker()->Registry(), connection, buffer, size, false);
  });
}

void SetOnReadEnabled(int32_t connection, int32_t enabled) {
  GuardExport([&] {
    if (Worker()) {
      // Any nonzero value switches the read events on.
      Worker()->SetOnReadEnabled(connection, enabled != 0);
    }
  });
}

int32_t SetSocketKeepAliveMillis(int32_t connection, int32_t milliseconds) {
  return GuardExport(0, [&] {
    return Worker() ? ConnectionSetKeepAliveMillis(Worker()->Registry(), connection, milliseconds)
                    : 0;
  });
}

// Without a worker a connection counts as timed out, just as an unknown id does.
int32_t IsTimeout(int32_t connection) {
  return GuardExport(1, [&] { return Worker() ? Worker()->IsTimeout(connection) : 1; });
}

int32_t GetActiveConnections() {
  return GuardExport(0, [] { return Worker() ? Worker()->GetActiveConnections() : 0; });
}

void ReleaseAllConnections() {
  GuardExport([] {
    if (Worker()) {
      Worker()->ReleaseAllConnections();
    }
  });
}

// One check for each export defined above.
QORV_CHECK_EXPORT(Read);
QORV_CHECK_EXPORT(ReadLine);
QORV_CHECK_EXPORT(Write);
QORV_CHECK_EXPORT(ReadStream);
QORV_CHECK_EXPORT(WriteStream);
QORV_CHECK_EXPORT(UsingSocks5Proxy);
QORV_CHECK_EXPORT(StopProxy);
QORV_CHECK_EXPORT(Connect);
QORV_CHECK_EXPORT(NoProxyConnect);
QORV_CHECK_EXPORT(ConnectAsync);
QORV_CHECK_EXPORT(NoProxyConnectAsync);
QORV_CHECK_EXPORT(IrDaConnect);
QORV_CHECK_EXPORT(Disconnect);
QORV_CHECK_EXPORT(Connected);
QORV_CHECK_EXPORT(ReadLock);
QORV_CHECK_EXPORT(ReadUnlock);
QORV_CHECK_EXPORT(WriteLock);
QORV_CHECK_EXPORT(WriteUnlock);
QORV_CHECK_EXPORT(GetRemoteAddress);
QORV_CHECK_EXPORT(SetOnReadEnabled);
QORV_CHECK_EXPORT(SetSocketKeepAliveMillis);
QORV_CHECK_EXPORT(IsTimeout);
QORV_CHECK_EXPORT(GetActiveConnections);
QORV_CHECK_EXPORT(ReleaseAllConnections);
