// The exports that the two TCP libraries offer with the same names and
// arguments, and a function-pointer type for each. Each library's own header
// (netserver_exports.h, netclient_exports.h) gives these types its own names
// and adds the exports of its own.
#pragma once

#include <cstdint>

#include "support/socket/socket_types.h"

// X(name) for every shared export.
#define QORV_SOCKET_SHARED_EXPORTS(X)                                                       \
  X(QORDllInit) X(QORDllEnd) X(GetDllVersion) X(GetDllTitle) X(GetDllDescription) X(Read)  \
  X(ReadLine) X(Write) X(Flush) X(ReadStream) X(WriteStream) X(Disconnect) X(Connected)     \
  X(ReadLock) X(ReadUnlock) X(WriteLock) X(WriteUnlock) X(GetRemoteAddress)                 \
  X(SetSocketKeepAliveMillis) X(SocketStreamMalloc) X(SocketStreamFree) X(GetSentDataBytes) \
  X(GetReceivedDataBytes) X(ResetTestSpeed) X(GetSendSpeedOfBytesPerSecond)                 \
  X(GetReceiveSpeedOfBytesPerSecond)

extern "C" {
using QorvSocketQORDllInitFn = int32_t (*)();
using QorvSocketQORDllEndFn = void (*)();
using QorvSocketGetDllVersionFn = void (*)(int32_t* major, int32_t* minor);
using QorvSocketGetDllTitleFn = const char* (*)();
using QorvSocketGetDllDescriptionFn = const char* (*)();
using QorvSocketReadFn = int32_t (*)(int32_t connection, char* buffer, int32_t size,
                                     int32_t* cancel, int32_t timeoutMs);
using QorvSocketReadLineFn = int32_t (*)(int32_t connection, char* buffer, int32_t size,
                                         int32_t* cancel, int32_t timeoutMs);
using QorvSocketWriteFn = int32_t (*)(int32_t connection, const char* data, int32_t size,
                                      int32_t* cancel, int32_t timeoutMs);
using QorvSocketFlushFn = void (*)(int32_t connection);
using QorvSocketReadStreamFn = int32_t (*)(int32_t connection, CQorvSocketStream* record,
                                           int32_t maxLength, int32_t* cancel, int32_t timeoutMs);
using QorvSocketWriteStreamFn = int32_t (*)(int32_t connection, CQorvSocketStream* record,
                                            int32_t* cancel, int32_t timeoutMs);
using QorvSocketDisconnectFn = int32_t (*)(int32_t connection);
using QorvSocketConnectedFn = int32_t (*)(int32_t connection);
using QorvSocketReadLockFn = int32_t (*)(int32_t connection);
using QorvSocketReadUnlockFn = int32_t (*)(int32_t connection);
using QorvSocketWriteLockFn = int32_t (*)(int32_t connection);
using QorvSocketWriteUnlockFn = int32_t (*)(int32_t connection);
using QorvSocketGetRemoteAddressFn = int32_t (*)(int32_t connection, char* buffer, int32_t size);
using QorvSocketSetSocketKeepAliveMillisFn = int32_t (*)(int32_t connection,
                                                         int32_t milliseconds);
using QorvSocketSocketStreamMallocFn = void* (*)(int32_t size);
using QorvSocketSocketStreamFreeFn = void (*)(void* block);
using QorvSocketGetSentDataBytesFn = uint64_t (*)();
using QorvSocketGetReceivedDataBytesFn = uint64_t (*)();
using QorvSocketResetTestSpeedFn = void (*)();
using QorvSocketGetSendSpeedOfBytesPerSecondFn = int64_t (*)();
using QorvSocketGetReceiveSpeedOfBytesPerSecondFn = int64_t (*)();
}

// The libraries themselves (and their tests) declare the exports; programs
// bind them through the types. (The two libraries also export names that
// differ in arguments, so a binding that includes both libraries' headers
// must not see the declarations.)
#if defined(QORV_NETSERVER_LIBRARY) || defined(QORV_NETCLIENT_LIBRARY)
#include "support/common/qorv_export.h"

QORV_EXPORT int32_t QORDllInit();
QORV_EXPORT void QORDllEnd();
QORV_EXPORT void GetDllVersion(int32_t* major, int32_t* minor);
QORV_EXPORT const char* GetDllTitle();
QORV_EXPORT const char* GetDllDescription();
// Bytes read (at most size); 0 for an unknown connection.
QORV_EXPORT int32_t Read(int32_t connection, char* buffer, int32_t size, int32_t* cancel,
                         int32_t timeoutMs);
// One line, NUL-terminated (a CR LF ending keeps the CR); the bytes consumed.
QORV_EXPORT int32_t ReadLine(int32_t connection, char* buffer, int32_t size, int32_t* cancel,
                             int32_t timeoutMs);
// Bytes written.
QORV_EXPORT int32_t Write(int32_t connection, const char* data, int32_t size, int32_t* cancel,
                          int32_t timeoutMs);
// Nothing: writes are not buffered.
QORV_EXPORT void Flush(int32_t connection);
// One socket-stream frame into the record (maxLength 0: no limit); 1 or 0.
QORV_EXPORT int32_t ReadStream(int32_t connection, CQorvSocketStream* record, int32_t maxLength,
                               int32_t* cancel, int32_t timeoutMs);
QORV_EXPORT int32_t WriteStream(int32_t connection, CQorvSocketStream* record, int32_t* cancel,
                                int32_t timeoutMs);
// 1, also for an unknown connection.
QORV_EXPORT int32_t Disconnect(int32_t connection);
QORV_EXPORT int32_t Connected(int32_t connection);
// The lock stays held between the two calls, which come from one thread.
QORV_EXPORT int32_t ReadLock(int32_t connection);
QORV_EXPORT int32_t ReadUnlock(int32_t connection);
QORV_EXPORT int32_t WriteLock(int32_t connection);
QORV_EXPORT int32_t WriteUnlock(int32_t connection);
// The peer's dotted address when it fits with its NUL, else the empty text
// (each library says what an unknown connection does to the buffer).
QORV_EXPORT int32_t GetRemoteAddress(int32_t connection, char* buffer, int32_t size);
QORV_EXPORT int32_t SetSocketKeepAliveMillis(int32_t connection, int32_t milliseconds);
// Blocks of the library's own heap; a block is freed only by SocketStreamFree.
QORV_EXPORT void* SocketStreamMalloc(int32_t size);
QORV_EXPORT void SocketStreamFree(void* block);
QORV_EXPORT uint64_t GetSentDataBytes();
QORV_EXPORT uint64_t GetReceivedDataBytes();
QORV_EXPORT void ResetTestSpeed();
QORV_EXPORT int64_t GetSendSpeedOfBytesPerSecond();
QORV_EXPORT int64_t GetReceiveSpeedOfBytesPerSecond();
#endif
