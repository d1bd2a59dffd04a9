/*
 * Holds one state for the whole socket library: the connection registry with its id counter, the
 * thread stack size setting, byte totals and the bytes and milliseconds behind transfer speeds.
 * CountSentBytes and CountReceivedBytes add to a total, a speed counter and a time sum.
 * GetSendSpeed and GetReceiveSpeed divide the speed bytes by that time. ResetSpeedCounters clears
 * only the speed parts, so the totals keep growing. The first CQorvSocketInterface constructed
 * raises the open-file limit.
 */
#include "support/socket/socket_module.h"

#include <atomic>
#include <sys/socket.h>

#include "foundation/locks.h"
#include "support/common/long_double_lock.h"
#include "support/socket/custom_win_socket.h"
#include "support/socket/socket_system.h"

namespace {

// Created when the library is loaded, destroyed when it is unloaded.
struct SocketModuleState {
  std::atomic<uint32_t> idCounter{0};
  CQorvSocketSyncMap registry;
  std::atomic<int32_t> startCount{0};
  std::atomic<int32_t> threadStackSize{0};
  CQorvInt64Lock bytesSent;
  CQorvInt64Lock bytesReceived;
  CQorvInt64Lock speedBytesSent;
  CQorvInt64Lock speedBytesReceived;
  CQorvLongDoubleLock sendTime;
  CQorvLongDoubleLock receiveTime;
};

// Constructed before (and so destroyed after) the library's worker, whose
// destruction still uses this state.
__attribute__((init_priority(1000))) SocketModuleState g_socketModule;

int64_t Speed(CQorvInt64Lock& bytes, CQorvLongDoubleLock& time) {
  long double milliseconds = time.Get();
  // Right after ResetSpeedCounters the time is zero, so the speed reads 0 rather than dividing by
  // zero.
  if (milliseconds == 0.0L) {
    return 0;
  }
  // Bytes per millisecond times 1000 gives bytes per second: 5000 bytes over 2000 ms gives 2500.
  return static_cast<int64_t>(static_cast<long double>(bytes.Get() * 1000) / milliseconds);
}

void Count(CQorvInt64Lock& total, CQorvInt64Lock& speed, CQorvLongDoubleLock& time,
           uint32_t bytes, long double milliseconds) {
  // A loop that took no measurable time still counts one millisecond, so
  // the speed never divides by zero after a transfer.
  if (time.Add(milliseconds) == 0.0L) {
    time.Add(1.0L);
  }
  // A transfer of zero bytes still adds its time above, which lowers the speed.
  if (bytes > 0) {
    total.Add(bytes);
    speed.Add(bytes);
  }
}

}  // namespace

CQorvSocketSyncMap& QorvConnectionRegistry() {
  return g_socketModule.registry;
}

uint32_t AllocateConnectionId(CQorvSocketSyncMap& scope) {
  for (;;) {
    // fetch_add returns the old value, so the first id is 1. Id 0, reached when the counter wraps,
    // and ids still in use are skipped until a free one turns up.
    uint32_t id = g_socketModule.idCounter.fetch_add(1) + 1;
    if (id != 0 && !scope.Contains(id)) {
      return id;
    }
  }
}

uint32_t AllocateConnectionId() {
  return AllocateConnectionId(g_socketModule.registry);
}

CQorvCustomWinSocket* FindConnection(uint32_t id) {
  return g_socketModule.registry.Find(id);
}

int32_t GetSocketThreadStackSize() {
  return g_socketModule.threadStackSize.load();
}

void SetSocketThreadStackSize(int32_t bytes) {
  g_socketModule.threadStackSize.store(bytes);
}

void CountSentBytes(uint32_t bytes, long double milliseconds) {
  Count(g_socketModule.bytesSent, g_socketModule.speedBytesSent, g_socketModule.sendTime, bytes,
        milliseconds);
}

void CountReceivedBytes(uint32_t bytes, long double milliseconds) {
  Count(g_socketModule.bytesReceived, g_socketModule.speedBytesReceived,
        g_socketModule.receiveTime, bytes, milliseconds);
}

uint64_t GetSentDataBytesTotal() {
  return static_cast<uint64_t>(g_socketModule.bytesSent.Get());
}

uint64_t GetReceivedDataBytesTotal() {
  return static_cast<uint64_t>(g_socketModule.bytesReceived.Get());
}

// The totals from GetSentDataBytesTotal and GetReceivedDataBytesTotal are not touched here.
void ResetSpeedCounters() {
  g_socketModule.sendTime.Set(0.0L);
  g_socketModule.receiveTime.Set(0.0L);
  g_socketModule.speedBytesSent.Set(0);
  g_socketModule.speedBytesReceived.Set(0);
}

int64_t GetSendSpeed() {
  return Speed(g_socketModule.speedBytesSent, g_socketModule.sendTime);
}

int64_t GetReceiveSpeed() {
  return Speed(g_socketModule.speedBytesReceived, g_socketModule.receiveTime);
}

CQorvSocketInterface::CQorvSocketInterface() {
  // Windows needed its socket layer started here; Linux only needs room for
  // many descriptors.
  if (g_socketModule.startCount.fetch_add(1) == 0) {
    RaiseOpenFileLimit();
  }
}

CQorvSocketInterface::~CQorvSocketInterface() {
  // Dropping back to zero does not undo the raised limit; the next first construction raises it
  // again.
  g_socketModule.startCount.fetch_sub(1);
}

int CreateStreamSocket() {
  // SOCK_CLOEXEC keeps the descriptor from passing to programs started through exec.
  return socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
}
