// The exports of the TCP server library qorvnetserver, and a function-pointer
// type for each (QorvNetServer<name>Fn), with which the programs bind the
// library by name. Both the library and its binding compile this one
// declaration.
//
// Connections are named by non-zero ids; callbacks run on the library's
// workers, never two at once for one connection. A cancel flag is the caller's integer, only ever read; time-outs
// are idle times in milliseconds that restart with every byte of progress.
// No export raises, logs, or takes a standard-library type.
#pragma once

#include <cstdint>

// The environment variable through which a program chooses the address its
// listeners bind (dotted IPv4, such as "127.0.0.1"); unset or not an
// address: every interface.
#define QORV_LISTEN_ADDRESS_VARIABLE "QORV_LISTEN_ADDRESS"
// The environment variable through which a program chooses how long a new
// connection may stay silent before it is closed (decimal milliseconds, 0:
// never), read when a listener starts; unset: 10000.
#define QORV_FIRST_DATA_MS_VARIABLE "QORV_FIRST_DATA_MS"
// The environment variables through which a program bounds, on its
// listeners without a keep-alive time, the connections logged in with
// ordinary accounts (see SetSocketLoggedIn) of one account, of one peer
// address, and in all (decimal counts, 0: no bound; read when a listener
// starts). Unset: 16, 64, and three quarters of the listener's maximum.
#define QORV_ACCOUNT_CONNECTIONS_VARIABLE "QORV_ACCOUNT_CONNECTIONS"
#define QORV_ADDRESS_CONNECTIONS_VARIABLE "QORV_ADDRESS_CONNECTIONS"
#define QORV_ORDINARY_CONNECTIONS_VARIABLE "QORV_ORDINARY_CONNECTIONS"

#include "support/socket/socket_exports.h"

extern "C" {
#define QORV_NETSERVER_SHARED_TYPE(name) using QorvNetServer##name##Fn = QorvSocket##name##Fn;
QORV_SOCKET_SHARED_EXPORTS(QORV_NETSERVER_SHARED_TYPE)
#undef QORV_NETSERVER_SHARED_TYPE

using QorvNetServerStartedFn = int32_t (*)(int32_t port);
using QorvNetServerListenFn = int32_t (*)(int32_t port, QorvConnectionCallback onConnect,
                                          QorvConnectionCallback onRead,
                                          QorvConnectionCallback onDisconnect);
using QorvNetServerEnumClientsFn = int32_t (*)(int32_t port, int32_t* ids, int32_t capacity);
using QorvNetServerGetActiveConnectionsFn = int32_t (*)(int32_t port);
using QorvNetServerShutdownFn = int32_t (*)(int32_t port);
using QorvNetServerGetRemotePortFn = int32_t (*)(int32_t connection);
using QorvNetServerGetLocalPortFn = int32_t (*)(int32_t connection);
using QorvNetServerSetMaxConnectionsFn = int32_t (*)(int32_t port, int32_t count);
using QorvNetServerGetMaxConnectionsFn = int32_t (*)(int32_t port);
using QorvNetServerSetKeepAliveMillisFn = int32_t (*)(int32_t port, int32_t milliseconds);
using QorvNetServerSetMaxThreadCountFn = int32_t (*)(uint32_t count);
using QorvNetServerGetMaxThreadCountFn = int32_t (*)();
using QorvNetServerGetOpenedThreadCountFn = int32_t (*)();
using QorvNetServerGetThreadStackSizeFn = int32_t (*)();
using QorvNetServerSetSocketLoggedInFn = int32_t (*)(int32_t connection, int32_t loggedIn);

// One piece of a gathered write: size bytes at data.
struct QorvWriteBuffer {
  const char* data;
  int32_t size;
};
using QorvNetServerReadAvailableFn = int32_t (*)(int32_t connection, char* buffer, int32_t size,
                                                 int32_t* cancel, int32_t timeoutMs);
using QorvNetServerWriteBuffersFn = int64_t (*)(int32_t connection,
                                                const QorvWriteBuffer* buffers, int32_t count,
                                                int32_t* cancel, int32_t timeoutMs);
using QorvNetServerSendFileRangeFn = int64_t (*)(int32_t connection, int32_t file,
                                                 int64_t offset, int64_t count, int32_t* cancel,
                                                 int32_t timeoutMs);
}

// The values of SetSocketLoggedIn's loggedIn:
//   0                      logged out (or never logged in);
//   kQorvLoginPrivileged   logged in with an account that always finds room
//                          (the program's administrators, its own web
//                          server): never bounded, never closed to make
//                          room (any positive value with this bit set);
//   QorvLoginOfAccount(n)  logged in with the ordinary account numbered n
//                          (1 to kQorvLoginAccountLimit, in the bits above
//                          the lowest two): the connections that give one
//                          number count as one account's;
//   kQorvLoginOrdinary     logged in with an ordinary account the program
//                          does not name (as is any negative value).
inline constexpr int32_t kQorvLoginOrdinary = 1;
inline constexpr int32_t kQorvLoginPrivileged = 2;
inline constexpr uint32_t kQorvLoginAccountLimit = 0x1FFFFFFF;
inline constexpr int32_t QorvLoginOfAccount(uint32_t number) {
  return static_cast<int32_t>(((number & kQorvLoginAccountLimit) << 2) |
                              static_cast<uint32_t>(kQorvLoginOrdinary));
}

#ifdef QORV_NETSERVER_LIBRARY
// 1 when a listener for the port exists and is open.
QORV_EXPORT int32_t Started(int32_t port);
// Listens on the port; the callbacks (any may be null) run on the library's
// workers, one at a time for each connection (see server_socket.h). 1 or 0. The address bound is the IPv4
// address in the environment variable QORV_LISTEN_ADDRESS of the process
// when it holds one (a program sets it from its own settings before it
// listens), else every interface.
QORV_EXPORT int32_t Listen(int32_t port, QorvConnectionCallback onConnect,
                           QorvConnectionCallback onRead, QorvConnectionCallback onDisconnect);
// Connection ids of the port's listener, at most capacity.
QORV_EXPORT int32_t EnumClients(int32_t port, int32_t* ids, int32_t capacity);
// Connections of the port's listener; port 0: of all listeners.
QORV_EXPORT int32_t GetActiveConnections(int32_t port);
// Closes the port's listener and its connections and waits until every
// callback of them has returned (so it must not be called from one); 1.
QORV_EXPORT int32_t Shutdown(int32_t port);
QORV_EXPORT int32_t GetRemotePort(int32_t connection);
QORV_EXPORT int32_t GetLocalPort(int32_t connection);
// 0 = no limit.
QORV_EXPORT int32_t SetMaxConnections(int32_t port, int32_t count);
QORV_EXPORT int32_t GetMaxConnections(int32_t port);
// The keep-alive given to connections the port accepts from now on.
QORV_EXPORT int32_t SetKeepAliveMillis(int32_t port, int32_t milliseconds);
// The most callbacks that run at once (the bound of the library's pool of
// workers); 0 means 1400; above 1400 each new thread gets a smaller stack.
// Returns 1.
QORV_EXPORT int32_t SetMaxThreadCount(uint32_t count);
QORV_EXPORT int32_t GetMaxThreadCount();
QORV_EXPORT int32_t GetOpenedThreadCount();
QORV_EXPORT int32_t GetThreadStackSize();
// Tells the library that the connection's peer has logged in (loggedIn not
// 0, the values above) or out. On a listener without a keep-alive time,
// connections that have not logged in are bounded per address and closed
// when they wait too long (see server_socket.h); a logged-in one is not.
// There, connections logged in with ordinary accounts are bounded per
// account, per peer address and in all (QORV_ACCOUNT_CONNECTIONS and the
// others above): a login that would pass a bound is refused, and at the
// listener's maximum one that waits for its next request may be closed for
// a newcomer; a privileged one is neither bounded nor ever closed so. 1; 0
// for an unknown id; -1 when an ordinary login is refused for a bound: the
// connection then counts as one that has not logged in.
QORV_EXPORT int32_t SetSocketLoggedIn(int32_t connection, int32_t loggedIn);
// Reads and writes for a server that keeps its own buffer per connection
// (the web server), each bounded by one deadline of timeoutMs for the whole
// call rather than an idle time that every byte restarts.
// The bytes that have arrived, up to size, after waiting at most timeoutMs
// for the first of them (0 looks once); 0 when none came, the cancel flag
// was set or the connection is closed.
QORV_EXPORT int32_t ReadAvailable(int32_t connection, char* buffer, int32_t size,
                                  int32_t* cancel, int32_t timeoutMs);
// The pieces sent in order in as few system calls as the connection takes;
// the bytes sent. With a time-out of 0 a write sends what the connection
// takes now; when that is not all, the connection's next onRead comes once
// it can take more (whether data waits or not), so a callback can keep the
// rest and return instead of waiting for a slow reader. From the first
// such write on, the system holds at most 128 KiB of the connection's
// bytes that have not left yet, so that the connection can take more as
// soon as the peer takes some.
QORV_EXPORT int64_t WriteBuffers(int32_t connection, const QorvWriteBuffer* buffers,
                                 int32_t count, int32_t* cancel, int32_t timeoutMs);
// count bytes of the open file (a descriptor of this process) from offset
// on, sent straight from the file (sendfile); the bytes sent. A time-out of
// 0 hands the rest to the event loop as WriteBuffers does.
QORV_EXPORT int64_t SendFileRange(int32_t connection, int32_t file, int64_t offset,
                                  int64_t count, int32_t* cancel, int32_t timeoutMs);
#endif
