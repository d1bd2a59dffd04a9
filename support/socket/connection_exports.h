// The bodies of the per-connection exports that both TCP libraries offer,
// each working on the connection that the library's registry holds under
// the id: looked up with a use held for the call, 0 (or false) for an id the
// registry does not hold. A null cancel flag never cancels; a null buffer or
// a size below 1 does nothing.
#pragma once

#include <cstdint>

#include "support/socket/custom_win_socket.h"

struct QorvWriteBuffer;  // support/netserver/netserver_exports.h

// Holds one use of a connection found by id for the length of a scope.
class CQorvSocketUse {
public:
  explicit CQorvSocketUse(CQorvCustomWinSocket* object) : m_object(object) {}
  ~CQorvSocketUse() {
    if (m_object) {
      m_object->ReleaseUse();
    }
  }
  CQorvSocketUse(const CQorvSocketUse&) = delete;
  CQorvSocketUse& operator=(const CQorvSocketUse&) = delete;

  explicit operator bool() const { return m_object != nullptr; }
  CQorvCustomWinSocket* operator->() const { return m_object; }
  CQorvCustomWinSocket* Get() const { return m_object; }

private:
  CQorvCustomWinSocket* m_object;
};

int32_t ConnectionRead(CQorvSocketSyncMap& registry, int32_t id, char* buffer, int32_t size,
                       const int32_t* cancel, int32_t timeoutMs);
int32_t ConnectionReadLine(CQorvSocketSyncMap& registry, int32_t id, char* buffer, int32_t size,
                           const int32_t* cancel, int32_t timeoutMs);
int32_t ConnectionWrite(CQorvSocketSyncMap& registry, int32_t id, const char* data, int32_t size,
                        const int32_t* cancel, int32_t timeoutMs);
// maxLength 0 means no limit.
int32_t ConnectionReadStream(CQorvSocketSyncMap& registry, int32_t id, CQorvSocketStream* record,
                             int32_t maxLength, const int32_t* cancel, int32_t timeoutMs);
int32_t ConnectionWriteStream(CQorvSocketSyncMap& registry, int32_t id,
                              CQorvSocketStream* record, const int32_t* cancel,
                              int32_t timeoutMs);
// 1 while the connection's handle is open.
int32_t ConnectionConnected(CQorvSocketSyncMap& registry, int32_t id);
// The lock exports. With refuseClosed, a connection whose handle is closed
// is refused as well (0). Lock and unlock come from the same thread. A held
// lock keeps its connection alive until the unlock, which finds it even
// after the connection closed and left the registry; an unlock of a lock
// the calling thread does not hold gives 0.
int32_t ConnectionReadLock(CQorvSocketSyncMap& registry, int32_t id, bool refuseClosed);
int32_t ConnectionReadUnlock(int32_t id);
int32_t ConnectionWriteLock(CQorvSocketSyncMap& registry, int32_t id, bool refuseClosed);
int32_t ConnectionWriteUnlock(int32_t id);
// Copies the remote address; an unknown id empties the buffer only when
// emptyForUnknownId is set.
int32_t ConnectionGetRemoteAddress(CQorvSocketSyncMap& registry, int32_t id, char* buffer,
                                   int32_t size, bool emptyForUnknownId);
int32_t ConnectionGetRemotePort(CQorvSocketSyncMap& registry, int32_t id);
int32_t ConnectionGetLocalPort(CQorvSocketSyncMap& registry, int32_t id);
int32_t ConnectionSetKeepAliveMillis(CQorvSocketSyncMap& registry, int32_t id,
                                     int32_t milliseconds);
// 1 when the connection is expired or unknown.
int32_t ConnectionIsTimeout(CQorvSocketSyncMap& registry, int32_t id);

// The web server's reads and writes, each bounded by one deadline of
// timeoutMs for the whole call (not an idle time that restarts with every
// byte, which a peer taking a few bytes now and then would stretch for
// ever). A null cancel flag never cancels; the flag is looked at in steps of
// at most 100 ms while the call waits.
//
// ReadAvailable waits until bytes have arrived (at most timeoutMs; 0 looks
// once) and takes what is there, up to size, without waiting for more. 0
// when nothing came, the flag was set or the connection closed (a peer that
// closed closes the handle, as the other reads do).
int32_t ConnectionReadAvailable(CQorvSocketSyncMap& registry, int32_t id, char* buffer,
                                int32_t size, const int32_t* cancel, int32_t timeoutMs);
// Sends the pieces in order with as few system calls as the connection
// takes (one, when there is room). The bytes sent.
int64_t ConnectionWriteBuffers(CQorvSocketSyncMap& registry, int32_t id,
                               const struct QorvWriteBuffer* buffers, int32_t count,
                               const int32_t* cancel, int32_t timeoutMs);
// Sends count bytes of the open file from offset on, straight from the
// file to the connection. The bytes sent (fewer when the file is shorter).
int64_t ConnectionSendFileRange(CQorvSocketSyncMap& registry, int32_t id, int32_t file,
                                int64_t offset, int64_t count, const int32_t* cancel,
                                int32_t timeoutMs);

// Blocks handed out by SocketStreamMalloc and released by SocketStreamFree:
// the library's own run-time heap. A size below 0 gives null.
void* SocketStreamMallocBlock(int32_t size);
void SocketStreamFreeBlock(void* block);
