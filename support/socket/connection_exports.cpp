#include "support/socket/connection_exports.h"

#include <cstdlib>
#include <mutex>
#include <thread>
#include <vector>

namespace {

bool ValidBuffer(const void* buffer, int32_t size) {
  return buffer != nullptr && size > 0;
}

// The locks held through the lock exports: which connection each belongs to
// and which thread holds it, with a use that keeps the connection alive
// until the unlock. A connection's destruction waits for its locks, so
// without that use a connection that closes (and leaves its registry) while
// a caller holds one of its locks would wait forever, and the unlock could
// no longer find it by id.
class CHeldLocks {
public:
  enum class Kind { Read, Write };

  // Records a lock the calling thread has just entered; the connection gets
  // one more use. False when memory is short (nothing recorded).
  bool Add(int32_t id, Kind kind, CQorvCustomWinSocket* connection) {
    std::lock_guard<std::mutex> hold(m_mutex);
    try {
      m_held.push_back(Entry{id, kind, std::this_thread::get_id(), connection});
    } catch (...) {
      return false;
    }
    connection->AddUse();
    return true;
  }

  // Takes out the calling thread's latest lock of the kind on the id; the
  // caller leaves the lock and then gives back the use. Null when the
  // calling thread holds no such lock.
  CQorvCustomWinSocket* Take(int32_t id, Kind kind) {
    std::lock_guard<std::mutex> hold(m_mutex);
    const std::thread::id self = std::this_thread::get_id();
    for (auto entry = m_held.rbegin(); entry != m_held.rend(); ++entry) {
      if (entry->id == id && entry->kind == kind && entry->thread == self) {
        CQorvCustomWinSocket* connection = entry->connection;
        m_held.erase(std::next(entry).base());
        return connection;
      }
    }
    return nullptr;
  }

private:
  struct Entry {
    int32_t id;
    Kind kind;
    std::thread::id thread;
    CQorvCustomWinSocket* connection;
  };
  std::mutex m_mutex;
  std::vector<Entry> m_held;
};

CHeldLocks& HeldLocks() {
  static CHeldLocks held;
  return held;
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
  if (!HeldLocks().Add(id, CHeldLocks::Kind::Read, use.Get())) {
    use->ReadUnlock();
    return 0;
  }
  return 1;
}

int32_t ConnectionReadUnlock(int32_t id) {
  CQorvCustomWinSocket* connection = HeldLocks().Take(id, CHeldLocks::Kind::Read);
  if (!connection) {
    return 0;
  }
  connection->ReadUnlock();
  connection->ReleaseUse();  // the lock's use: the connection may go now
  return 1;
}

int32_t ConnectionWriteLock(CQorvSocketSyncMap& registry, int32_t id, bool refuseClosed) {
  CQorvSocketUse use(registry.Find(static_cast<uint32_t>(id)));
  if (!use || (refuseClosed && !use->IsOpen())) {
    return 0;
  }
  use->WriteLock();
  if (!HeldLocks().Add(id, CHeldLocks::Kind::Write, use.Get())) {
    use->WriteUnlock();
    return 0;
  }
  return 1;
}

int32_t ConnectionWriteUnlock(int32_t id) {
  CQorvCustomWinSocket* connection = HeldLocks().Take(id, CHeldLocks::Kind::Write);
  if (!connection) {
    return 0;
  }
  connection->WriteUnlock();
  connection->ReleaseUse();  // the lock's use: the connection may go now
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

int32_t ConnectionSetLoggedIn(CQorvSocketSyncMap& registry, int32_t id, int32_t loggedIn) {
  CQorvSocketUse use(registry.Find(static_cast<uint32_t>(id)));
  if (!use) {
    return 0;
  }
  use->SetLoggedIn(loggedIn != 0);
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
