// The exports of qorvnetserver.
#include "support/netserver/netserver_exports.h"

#include <type_traits>

#include "support/common/dll_base_frame.h"
#include "support/common/dll_worker.h"
#include "support/netserver/event_loop.h"
#include "support/netserver/server_socket.h"
#include "support/socket/connection_exports.h"
#include "support/socket/export_guard.h"

namespace {

// Sets the library's title, description and version 1.0 when g_identity below is constructed;
// nothing else is added to the base frame.
class CQorvNetServer : public CQorvDllBaseFrame {
public:
  CQorvNetServer() {
    SetTitle("NetServer");
    SetDescription("NetServer library.\nListens on TCP ports and serves the connections from a "
                   "pool of threads.");
    SetVersion(1, 0);
  }
};

// Made when the library is loaded, destroyed when it is unloaded.
CQorvNetServer g_identity;
// Every export that uses the server socket or the registry first tests Worker() for null and then
// answers 0 without touching either, so a call made while Get returns null changes nothing.
CQorvDllWorker<CQorvServerSocket> g_worker;

// Most exports call this twice, once to test and once to use the result, and each call asks
// g_worker again.
CQorvServerSocket* Worker() {
  return g_worker.Get();
}

// The id-to-connection registry handed to every per-connection helper; ids arrive as int32_t and
// are looked up as uint32_t.
CQorvSocketSyncMap& Connections() {
  return QorvConnectionRegistry();
}

// Each definition has exactly the type its binding uses.
#define QORV_CHECK_EXPORT(name) \
  static_assert(std::is_same_v<decltype(&::name), QorvNetServer##name##Fn>, #name)

}  // namespace

#include "support/socket/shared_exports.inc"

// 0 serves as both GuardExport's fallback and the null-worker answer, so a caller cannot tell the
// two cases apart by the result.
int32_t Started(int32_t port) {
  return GuardExport(0, [&] { return Worker() ? Worker()->Started(port) : 0; });
}

// The id, buffer, cancel pointer and timeout pass to ConnectionRead unchanged; the registry
// resolves the id.
int32_t Read(int32_t connection, char* buffer, int32_t size, int32_t* cancel, int32_t timeoutMs) {
  return GuardExport(0, [&] {
    return Worker() ? ConnectionRead(Connections(), connection, buffer, size, cancel, timeoutMs)
                    : 0;
  });
}

// Same path as Read, through ConnectionReadLine.
int32_t ReadLine(int32_t connection, char* buffer, int32_t size, int32_t* cancel,
                 int32_t timeoutMs) {
  return GuardExport(0, [&] {
    return Worker()
               ? ConnectionReadLine(Connections(), connection, buffer, size, cancel, timeoutMs)
               : 0;
  });
}

// Same path as Read, through ConnectionWrite with a const source buffer.
int32_t Write(int32_t connection, const char* data, int32_t size, int32_t* cancel,
              int32_t timeoutMs) {
  return GuardExport(0, [&] {
    return Worker() ? ConnectionWrite(Connections(), connection, data, size, cancel, timeoutMs)
                    : 0;
  });
}

// maxLength passes through unchanged as ConnectionReadStream's bound on what goes into record.
int32_t ReadStream(int32_t connection, CQorvSocketStream* record, int32_t maxLength,
                   int32_t* cancel, int32_t timeoutMs) {
  return GuardExport(0, [&] {
    return Worker() ? ConnectionReadStream(Connections(), connection, record, maxLength, cancel,
                                           timeoutMs)
                    : 0;
  });
}

// Same path as WriteStream's reading twin, without a length bound.
int32_t WriteStream(int32_t connection, CQorvSocketStream* record, int32_t* cancel,
                    int32_t timeoutMs) {
  return GuardExport(0, [&] {
    return Worker()
               ? ConnectionWriteStream(Connections(), connection, record, cancel, timeoutMs)
               : 0;
  });
}

// The port and the three callbacks are handed unchanged to the server socket, which gives the
// result.
int32_t Listen(int32_t port, QorvConnectionCallback onConnect, QorvConnectionCallback onRead,
               QorvConnectionCallback onDisconnect) {
  return GuardExport(0, [&] {
    return Worker() ? Worker()->Listen(port, onConnect, onRead, onDisconnect) : 0;
  });
}

// The caller's ids array and its capacity pass through; the count returned comes from the server
// socket.
int32_t EnumClients(int32_t port, int32_t* ids, int32_t capacity) {
  return GuardExport(0, [&] { return Worker() ? Worker()->EnumClients(port, ids, capacity) : 0; });
}

int32_t GetActiveConnections(int32_t port) {
  return GuardExport(0, [&] { return Worker() ? Worker()->GetActiveConnections(port) : 0; });
}

int32_t Shutdown(int32_t port) {
  return GuardExport(0, [&] { return Worker() ? Worker()->Shutdown(port) : 0; });
}

// The result is 1 whenever a worker exists, whether or not the id names a live connection, since
// CloseById's outcome is not used.
int32_t Disconnect(int32_t connection) {
  return GuardExport(0, [&] {
    if (!Worker()) {
      return 0;
    }
    // A worker ends the connection at once (or after its running callback),
    // calls onDisconnect and lets the connection go.
    Connections().CloseById(static_cast<uint32_t>(connection));
    return 1;
  });
}

int32_t Connected(int32_t connection) {
  return GuardExport(0, [&] { return Worker() ? ConnectionConnected(Connections(), connection) : 0; });
}

// Passes false as the last argument; ReadUnlock below takes only the id and no registry.
int32_t ReadLock(int32_t connection) {
  return GuardExport(0, [&] {
    return Worker() ? ConnectionReadLock(Connections(), connection, false) : 0;
  });
}

int32_t ReadUnlock(int32_t connection) {
  return GuardExport(0, [&] { return Worker() ? ConnectionReadUnlock(connection) : 0; });
}

// Passes false as the last argument, like ReadLock.
int32_t WriteLock(int32_t connection) {
  return GuardExport(0, [&] {
    return Worker() ? ConnectionWriteLock(Connections(), connection, false) : 0;
  });
}

int32_t WriteUnlock(int32_t connection) {
  return GuardExport(0, [&] { return Worker() ? ConnectionWriteUnlock(connection) : 0; });
}

// With no worker, a buffer with room gets a leading zero so the caller reads an empty string
// instead of old contents; the normal path passes true as the last argument.
int32_t GetRemoteAddress(int32_t connection, char* buffer, int32_t size) {
  return GuardExport(0, [&] {
    if (!Worker()) {
      if (buffer && size > 0) {
        buffer[0] = 0;
      }
      return 0;
    }
    return ConnectionGetRemoteAddress(Connections(), connection, buffer, size, true);
  });
}

int32_t GetRemotePort(int32_t connection) {
  return GuardExport(0, [&] { return Worker() ? ConnectionGetRemotePort(Connections(), connection) : 0; });
}

int32_t GetLocalPort(int32_t connection) {
  return GuardExport(0, [&] { return Worker() ? ConnectionGetLocalPort(Connections(), connection) : 0; });
}

// The limit is per port, set on the server socket.
int32_t SetMaxConnections(int32_t port, int32_t count) {
  return GuardExport(0, [&] { return Worker() ? Worker()->SetMaxConnections(port, count) : 0; });
}

int32_t GetMaxConnections(int32_t port) {
  return GuardExport(0, [&] { return Worker() ? Worker()->GetMaxConnections(port) : 0; });
}

// A per-port keep-alive time, unlike SetSocketKeepAliveMillis below, which sets one connection
// through the registry.
int32_t SetKeepAliveMillis(int32_t port, int32_t milliseconds) {
  return GuardExport(0, [&] {
    return Worker() ? Worker()->SetKeepAliveMillis(port, milliseconds) : 0;
  });
}

int32_t SetSocketKeepAliveMillis(int32_t connection, int32_t milliseconds) {
  return GuardExport(0, [&] {
    return Worker() ? ConnectionSetKeepAliveMillis(Connections(), connection, milliseconds) : 0;
  });
}

// The use keeps the found connection held while LogIn runs; an unknown id yields 0, while LogIn
// itself answers 1, or -1 when an ordinary login on a listener without a keep-alive time would
// pass that listener's bounds.
int32_t SetSocketLoggedIn(int32_t connection, int32_t loggedIn) {
  return GuardExport(0, [&] {
    if (!Worker()) {
      return 0;
    }
    // Every connection of this library's registry is a listener's.
    CQorvSocketUse use(Connections().Find(static_cast<uint32_t>(connection)));
    return use ? QorvEventLoop::LogIn(static_cast<CQorvServerConnection*>(use.Get()), loggedIn)
               : 0;
  });
}

// Not wrapped in GuardExport and not checking Worker(); the limit is stored and 1 is returned
// every time.
int32_t SetMaxThreadCount(uint32_t count) {
  SetServerThreadLimit(count);
  return 1;
}

int32_t GetMaxThreadCount() {
  return GetServerThreadLimit();
}

// Reports GetServerRunningThreads, again with no worker check.
int32_t GetOpenedThreadCount() {
  return GetServerRunningThreads();
}

int32_t GetThreadStackSize() {
  return GetSocketThreadStackSize();
}

// Same path as Read, through ConnectionReadAvailable.
int32_t ReadAvailable(int32_t connection, char* buffer, int32_t size, int32_t* cancel,
                      int32_t timeoutMs) {
  return GuardExport(0, [&] {
    return Worker() ? ConnectionReadAvailable(Connections(), connection, buffer, size, cancel,
                                              timeoutMs)
                    : 0;
  });
}

// Both branches and the fallback are int64_t{0} or int64_t, so the lambda and GuardExport agree on
// a 64-bit byte count.
int64_t WriteBuffers(int32_t connection, const QorvWriteBuffer* buffers, int32_t count,
                     int32_t* cancel, int32_t timeoutMs) {
  return GuardExport(int64_t{0}, [&] {
    return Worker() ? ConnectionWriteBuffers(Connections(), connection, buffers, count, cancel,
                                             timeoutMs)
                    : int64_t{0};
  });
}

// The offset and count are 64-bit and pass through unchanged with the file number.
int64_t SendFileRange(int32_t connection, int32_t file, int64_t offset, int64_t count,
                      int32_t* cancel, int32_t timeoutMs) {
  return GuardExport(int64_t{0}, [&] {
    return Worker() ? ConnectionSendFileRange(Connections(), connection, file, offset, count,
                                              cancel, timeoutMs)
                    : int64_t{0};
  });
}

// Each line fails the build with the export's name when a definition's type differs from its
// QorvNetServer...Fn binding.
QORV_CHECK_EXPORT(Started);
QORV_CHECK_EXPORT(Read);
QORV_CHECK_EXPORT(ReadLine);
QORV_CHECK_EXPORT(Write);
QORV_CHECK_EXPORT(ReadStream);
QORV_CHECK_EXPORT(WriteStream);
QORV_CHECK_EXPORT(Listen);
QORV_CHECK_EXPORT(EnumClients);
QORV_CHECK_EXPORT(GetActiveConnections);
QORV_CHECK_EXPORT(Shutdown);
QORV_CHECK_EXPORT(Disconnect);
QORV_CHECK_EXPORT(Connected);
QORV_CHECK_EXPORT(ReadLock);
QORV_CHECK_EXPORT(ReadUnlock);
QORV_CHECK_EXPORT(WriteLock);
QORV_CHECK_EXPORT(WriteUnlock);
QORV_CHECK_EXPORT(GetRemoteAddress);
QORV_CHECK_EXPORT(GetRemotePort);
QORV_CHECK_EXPORT(GetLocalPort);
QORV_CHECK_EXPORT(SetMaxConnections);
QORV_CHECK_EXPORT(GetMaxConnections);
QORV_CHECK_EXPORT(SetKeepAliveMillis);
QORV_CHECK_EXPORT(SetSocketKeepAliveMillis);
QORV_CHECK_EXPORT(SetMaxThreadCount);
QORV_CHECK_EXPORT(GetMaxThreadCount);
QORV_CHECK_EXPORT(GetOpenedThreadCount);
QORV_CHECK_EXPORT(GetThreadStackSize);
QORV_CHECK_EXPORT(SetSocketLoggedIn);
QORV_CHECK_EXPORT(ReadAvailable);
QORV_CHECK_EXPORT(WriteBuffers);
// The two 64-bit-result exports are checked against their bindings like the rest.
QORV_CHECK_EXPORT(SendFileRange);
