// The exports of the TCP client library qorvnetclient, and a function-pointer
// type for each (QorvNetClient<name>Fn), with which the programs bind the
// library by name. Both the library and its binding compile this one
// declaration.
//
// Connections are named by non-zero ids. A cancel flag is the caller's
// integer, only ever read; time-outs are idle times in milliseconds that
// restart with every byte of progress. Host names are 8-bit texts. No export
// raises, logs, or takes a standard-library type.
#pragma once

#include <cstdint>

#include "support/socket/socket_exports.h"

extern "C" {
#define QORV_NETCLIENT_SHARED_TYPE(name) using QorvNetClient##name##Fn = QorvSocket##name##Fn;
QORV_SOCKET_SHARED_EXPORTS(QORV_NETCLIENT_SHARED_TYPE)
#undef QORV_NETCLIENT_SHARED_TYPE

using QorvNetClientUsingSocks5ProxyFn = int32_t (*)(const char* host, int32_t port,
                                                    const char* user, const char* password);
using QorvNetClientStopProxyFn = void (*)();
using QorvNetClientConnectFn = int32_t (*)(const char* host, int32_t port, int32_t* cancel);
using QorvNetClientNoProxyConnectFn = int32_t (*)(const char* host, int32_t port,
                                                  int32_t* cancel);
using QorvNetClientConnectAsyncFn = int32_t (*)(const char* host, int32_t port, int32_t* cancel,
                                                QorvConnectionCallback onRead,
                                                QorvConnectionCallback onDisconnect);
using QorvNetClientNoProxyConnectAsyncFn = int32_t (*)(const char* host, int32_t port,
                                                       int32_t* cancel,
                                                       QorvConnectionCallback onRead,
                                                       QorvConnectionCallback onDisconnect);
using QorvNetClientIrDaConnectFn = int32_t (*)();
using QorvNetClientSetOnReadEnabledFn = void (*)(int32_t connection, int32_t enabled);
using QorvNetClientIsTimeoutFn = int32_t (*)(int32_t connection);
using QorvNetClientGetActiveConnectionsFn = int32_t (*)();
using QorvNetClientReleaseAllConnectionsFn = void (*)();
}

#ifdef QORV_NETCLIENT_LIBRARY
// The SOCKS5 proxy used by Connect and ConnectAsync from now on; 0 when a
// text is too long (host 99, user name and password 255 characters).
QORV_EXPORT int32_t UsingSocks5Proxy(const char* host, int32_t port, const char* user,
                                     const char* password);
QORV_EXPORT void StopProxy();
// A connection id, or 0.
QORV_EXPORT int32_t Connect(const char* host, int32_t port, int32_t* cancel);
QORV_EXPORT int32_t NoProxyConnect(const char* host, int32_t port, int32_t* cancel);
// With a thread that calls onRead while data waits and onDisconnect once.
QORV_EXPORT int32_t ConnectAsync(const char* host, int32_t port, int32_t* cancel,
                                 QorvConnectionCallback onRead,
                                 QorvConnectionCallback onDisconnect);
QORV_EXPORT int32_t NoProxyConnectAsync(const char* host, int32_t port, int32_t* cancel,
                                        QorvConnectionCallback onRead,
                                        QorvConnectionCallback onDisconnect);
// Always 0: Linux has no IrDA.
QORV_EXPORT int32_t IrDaConnect();
QORV_EXPORT void SetOnReadEnabled(int32_t connection, int32_t enabled);
// 1 when the connection's keep-alive has expired, or it is unknown.
QORV_EXPORT int32_t IsTimeout(int32_t connection);
QORV_EXPORT int32_t GetActiveConnections();
QORV_EXPORT void ReleaseAllConnections();
#endif
