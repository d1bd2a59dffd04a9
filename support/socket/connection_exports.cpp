#include "support/socket/connection_exports.h"

#include <cstdlib>

namespace {

bool ValidBuffer(const void* buffer, int32_t size) {
  return buffer != nullptr && size > 0;
}

}  // namespace

int32_t ConnectionRead(CQorvSocketSyncMap& registry, int32_t id, char* buffer, int32_t size,
                       const int32_t* cancel, int32_t timeoutMs) {
  CQorvSocketUse use(registry.Find(static_cast<uint32_t>(id)));
  if (!use || !ValidBuffer(buffer, size)) {
    return 0;
  }
  return static_cast<int32_t>(
      use->ReadTimed(buffer, static_cast<uint32_t>(size), timeoutMs, cancel));
}

int32_t ConnectionReadLine(CQorvSocketSyncMap& registry, int32_t id, char* buffer, int32_t size,
                           const int32_t* cancel, int32_t timeoutMs) {
  CQorvSocketUse use(registry.Find(static_cast<uint32_t>(id)));
  if (!use || !ValidBuffer(buffer, size)) {
    return 0;
  }
  return static_cast<int32_t>(
      use->ReadLineTimed(buffer, static_cast<uint32_t>(size), timeoutMs, cancel));
}

int32_t ConnectionWrite(CQorvSocketSyncMap& registry, int32_t id, const char* data, int32_t size,
                        const int32_t* cancel, int32_t timeoutMs) {
  CQorvSocketUse use(registry.Find(static_cast<uint32_t>(id)));
  if (!use || !ValidBuffer(data, size)) {
    return 0;
  }
  return static_cast<int32_t>(
      use->WriteTimed(data, static_cast<uint32_t>(size), timeoutMs, cancel));
}

int32_t ConnectionReadStream(CQorvSocketSyncMap& registry, int32_t id, CQorvSocketStream* record,
                             int32_t maxLength, const int32_t* cancel, int32_t timeoutMs) {
  CQorvSocketUse use(registry.Find(static_cast<uint32_t>(id)));
  if (!use || !record) {
    return 0;
  }
  return use->ReadSocketStream(*record, static_cast<uint32_t>(maxLength), timeoutMs,
                               cancel)
             ? 1
             : 0;
}

int32_t ConnectionWriteStream(CQorvSocketSyncMap& registry, int32_t id,
                              CQorvSocketStream* record, const int32_t* cancel,
                              int32_t timeoutMs) {
  CQorvSocketUse use(registry.Find(static_cast<uint32_t>(id)));
  if (!use || !record) {
    return 0;
  }
  return use->WriteSocketStream(*record, cancel, timeoutMs) ? 1 : 0;
}

int32_t ConnectionConnected(CQorvSocketSyncMap& registry, int32_t id) {
  CQorvSocketUse use(registry.Find(static_cast<uint32_t>(id)));
  return use && use->IsOpen() ? 1 : 0;
}

int32_t ConnectionReadLock(CQorvSocketSyncMap& registry, int32_t id, bool refuseClosed) {
  CQorvSocketUse use(registry.Find(static_cast<uint32_t>(id)));
  if (!use || (refuseClosed && !use->IsOpen())) {
    return 0;
  }
  use->ReadLock();
  return 1;
}

int32_t ConnectionReadUnlock(CQorvSocketSyncMap& registry, int32_t id) {
  CQorvSocketUse use(registry.Find(static_cast<uint32_t>(id)));
  if (!use) {
    return 0;
  }
  use->ReadUnlock();
  return 1;
}

int32_t ConnectionWriteLock(CQorvSocketSyncMap& registry, int32_t id, bool refuseClosed) {
  CQorvSocketUse use(registry.Find(static_cast<uint32_t>(id)));
  if (!use || (refuseClosed && !use->IsOpen())) {
    return 0;
  }
  use->WriteLock();
  return 1;
}

int32_t ConnectionWriteUnlock(CQorvSocketSyncMap& registry, int32_t id) {
  CQorvSocketUse use(registry.Find(static_cast<uint32_t>(id)));
  if (!use) {
    return 0;
  }
  use->WriteUnlock();
  return 1;
}

int32_t ConnectionGetRemoteAddress(CQorvSocketSyncMap& registry, int32_t id, char* buffer,
                                   int32_t size, bool emptyForUnknownId) {
  CQorvSocketUse use(registry.Find(static_cast<uint32_t>(id)));
  if (!use) {
    if (emptyForUnknownId && ValidBuffer(buffer, size)) {
      buffer[0] = 0;
    }
    return 0;
  }
  return use->CopyRemoteAddress(buffer, size) ? 1 : 0;
}

int32_t ConnectionGetRemotePort(CQorvSocketSyncMap& registry, int32_t id) {
  CQorvSocketUse use(registry.Find(static_cast<uint32_t>(id)));
  return use ? use->GetRemotePort() : 0;
}

int32_t ConnectionGetLocalPort(CQorvSocketSyncMap& registry, int32_t id) {
  CQorvSocketUse use(registry.Find(static_cast<uint32_t>(id)));
  return use ? use->GetLocalPort() : 0;
}

int32_t ConnectionSetKeepAliveMillis(CQorvSocketSyncMap& registry, int32_t id,
                                     int32_t milliseconds) {
  CQorvSocketUse use(registry.Find(static_cast<uint32_t>(id)));
  if (!use) {
    return 0;
  }
  use->SetKeepAlive(milliseconds);
  return 1;
}

int32_t ConnectionIsTimeout(CQorvSocketSyncMap& registry, int32_t id) {
  CQorvSocketUse use(registry.Find(static_cast<uint32_t>(id)));
  return !use || use->IsKeepAliveExpired() ? 1 : 0;
}

void* SocketStreamMallocBlock(int32_t size) {
  if (size < 0) {
    return nullptr;
  }
  return std::malloc(size == 0 ? 1 : static_cast<size_t>(size));
}

void SocketStreamFreeBlock(void* block) {
  std::free(block);
}
