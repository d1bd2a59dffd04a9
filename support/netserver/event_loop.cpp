#include "support/netserver/event_loop.h"

#include <netinet/in.h>
#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <climits>
#include <fcntl.h>
#include <mutex>
#include <new>
#include <set>
#include <thread>
#include <unordered_map>
#include <utility>
#include <vector>

#include "foundation/threads.h"
#include "support/common/tick.h"
#include "support/netserver/netserver_exports.h"
#include "support/netserver/server_socket.h"
#include "support/socket/socket_system.h"

#if defined(QORV_TSAN)
#include <sanitizer/tsan_interface.h>
extern "C" void AnnotateIgnoreReadsBegin(const char* file, int line);
extern "C" void AnnotateIgnoreReadsEnd(const char* file, int line);
#endif

namespace {

// At the thread limit, how many times a worker calls onRead in a row while
// data keeps waiting before it hands the connection back to the system (so
// that one busy connection cannot keep the others waiting for a worker).
constexpr int kServeRounds = 8;
// Connections the keeper takes from one listener before it looks at its
// times again: a batch that shares one census of the listener's
// connections (RoomCensus), whose cost it spreads over its newcomers.
constexpr int kAcceptBatch = 256;
// The events the keeper takes from the system at once.
constexpr int kKeeperEvents = 64;

uint64_t NowMs() {
  return static_cast<uint64_t>(std::chrono::duration_cast<std::chrono::milliseconds>(
                                   std::chrono::steady_clock::now().time_since_epoch())
                                   .count());
}

// Milliseconds from since to now on the 32-bit tick; a since that another
// thread set after now was read counts as no time at all.
uint32_t Elapsed(uint32_t since, uint32_t now) {
  uint32_t spent = now - since;
  return spent > static_cast<uint32_t>(INT32_MAX) ? 0 : spent;
}

struct LoopState {
  // The keeper's set (listeners and its wake-up) and the workers' set
  // (connections, and the stop that wakes them all).
  int keeperSet = -1;
  int readySet = -1;
  int wakeFd = -1;
  int stopFd = -1;
  std::atomic<int32_t> running{0};
  std::atomic<int32_t> keeperRunning{0};
  std::atomic<int32_t> keeperStop{0};
  std::atomic<int32_t> workerStop{0};
  std::atomic<int32_t> workers{0};
  std::atomic<int32_t> idleWorkers{0};
  // A worker is being started and does not run yet: no second one is
  // started meanwhile.
  std::atomic<int32_t> starting{0};
  std::atomic<int32_t> liveConnections{0};

  // Guards the parked connections (the event-loop fields of each
  // connection and listener), the deadlines and the listener list. Never held while a
  // program callback runs; what is called under it takes no other lock
  // (a close only re-arms the system's watch).
  std::mutex lock;
  uint64_t keeperWakeAtMs = UINT64_MAX;
  std::set<std::pair<uint64_t, CQorvServerConnection*>> deadlines;
  std::vector<CQorvServerWinSocket*> listeners;

  // Connections whose times moved (keep-alive, login) while parked.
  std::mutex retimeLock;
  std::vector<uint32_t> retime;

  // Program callbacks that have returned, and a call for one more worker:
  // a callback began while no worker waited and the pool had its prompt
  // workers (helpWanted, since helpSinceMs, when helpEnded callbacks had
  // returned). The keeper starts the worker once blockedMs pass with no
  // callback returned.
  std::atomic<uint64_t> callbacksEnded{0};
  std::atomic<int32_t> helpWanted{0};
  std::mutex helpLock;
  uint64_t helpEnded = 0;
  uint64_t helpSinceMs = 0;
};

// Constructed before (and so destroyed after) the library's worker.
__attribute__((init_priority(1002))) LoopState g_loop;

std::atomic<QorvEventLoop::HeldHook> g_heldHook{nullptr};
std::atomic<QorvEventLoop::AcceptHook> g_acceptHook{nullptr};
std::atomic<QorvEventLoop::AcceptHook> g_admittedHook{nullptr};
std::atomic<int64_t> g_roomLooks{0};
std::atomic<int64_t> g_keeperRounds{0};

void CloseDescriptor(int& fd) {
  if (fd >= 0) {
    close(fd);
    fd = -1;
  }
}

void Signal(int fd) {
  uint64_t one = 1;
  ssize_t written = write(fd, &one, sizeof one);
  (void)written;  // a full counter already wakes the reader
}

void Drain(int fd) {
  uint64_t count = 0;
  while (read(fd, &count, sizeof count) > 0) {
  }
}

// ---- parked connections (under g_loop.lock) ----

uint64_t DueOf(CQorvServerConnection* connection, uint32_t now32, uint64_t now64) {
  uint64_t due = UINT64_MAX;
  auto until = [&](uint32_t since, uint32_t limit) {
    uint32_t spent = Elapsed(since, now32);
    uint64_t left = spent > limit ? 0 : uint64_t{limit - spent} + 1;
    due = std::min(due, now64 + left);
  };
  int32_t keepAlive = connection->GetKeepAlive();
  if (keepAlive > 0) {
    until(connection->GetLastActivity(), static_cast<uint32_t>(keepAlive));
  }
  uint32_t firstData = connection->m_listener->m_firstDataMs;
  if (connection->m_dataSeen.load() == 0 && firstData > 0) {
    until(connection->m_acceptedTick, firstData);
  }
  if (connection->IsNotLoggedIn()) {
    until(connection->GetWaitingSince(), QorvPeerLimits().notLoggedInIdleMs.load());
  }
  return due;
}

// A parked connection whose peer has sent something is not idle, whatever
// its times say: a worker will take it (they may all be busy a moment).
// One that waits for room to send is idle until the peer takes more, and
// its data waits until the callback has sent what it left.
bool HasDataWaiting(CQorvServerConnection* connection) {
  if (connection->IsWaitingForRoom() ||
      connection->Poll(0) != CQorvCustomWinSocket::PollResult::DataWaiting) {
    return false;
  }
  connection->m_dataSeen.store(1);
  return true;
}

bool IsDue(CQorvServerConnection* connection, uint32_t now32) {
  if (connection->IsKeepAliveExpired()) {
    return true;
  }
  uint32_t firstData = connection->m_listener->m_firstDataMs;
  if (connection->m_dataSeen.load() == 0 && firstData > 0 &&
      Elapsed(connection->m_acceptedTick, now32) > firstData) {
    return true;
  }
  return connection->IsNotLoggedIn() &&
         Elapsed(connection->GetWaitingSince(), now32) > QorvPeerLimits().notLoggedInIdleMs.load();
}

void InsertDeadline(CQorvServerConnection* connection, uint32_t now32, uint64_t now64) {
  connection->m_dueMs = DueOf(connection, now32, now64);
  if (connection->m_dueMs != UINT64_MAX) {
    connection->m_dueMs = std::max(connection->m_dueMs, now64 + 1);
    g_loop.deadlines.emplace(connection->m_dueMs, connection);
  }
}

void EraseDeadline(CQorvServerConnection* connection) {
  if (connection->m_dueMs != UINT64_MAX) {
    g_loop.deadlines.erase({connection->m_dueMs, connection});
    connection->m_dueMs = UINT64_MAX;
  }
}

// Parks the connection: last in its listener's idle order, with its
// deadline. True when the keeper must wake for the deadline.
bool ParkLocked(CQorvServerConnection* connection) {
  uint32_t now32 = GetTickCount32();
  uint64_t now64 = NowMs();
  CQorvServerWinSocket* listener = connection->m_listener;
  connection->m_parked = true;
  connection->m_parkedTick = now32;
  connection->m_idleNext = nullptr;
  connection->m_idlePrevious = listener->m_idleLast;
  if (listener->m_idleLast) {
    listener->m_idleLast->m_idleNext = connection;
  } else {
    listener->m_idleFirst = connection;
  }
  listener->m_idleLast = connection;
  InsertDeadline(connection, now32, now64);
  return connection->m_dueMs < g_loop.keeperWakeAtMs;
}

void UnparkLocked(CQorvServerConnection* connection) {
  if (!connection->m_parked) {
    return;
  }
  CQorvServerWinSocket* listener = connection->m_listener;
  if (connection->m_idlePrevious) {
    connection->m_idlePrevious->m_idleNext = connection->m_idleNext;
  } else {
    listener->m_idleFirst = connection->m_idleNext;
  }
  if (connection->m_idleNext) {
    connection->m_idleNext->m_idlePrevious = connection->m_idlePrevious;
  } else {
    listener->m_idleLast = connection->m_idlePrevious;
  }
  connection->m_idlePrevious = connection->m_idleNext = nullptr;
  EraseDeadline(connection);
  connection->m_parked = false;
}

void Unpark(CQorvServerConnection* connection) {
  std::lock_guard<std::mutex> hold(g_loop.lock);
  UnparkLocked(connection);
}

// ---- the system's watch of a connection ----

// A connection goes from the thread that arms its watch to the worker that
// the system then hands it to, and nothing but the kernel orders the two:
// the arming thread's epoll_ctl comes before the epoll_wait that returns the
// connection (the watch is one-shot, so no other worker gets it meanwhile).
// So all the arming thread did to the connection before it armed it
// happens before all the worker does with it, up to its end and its
// destruction; and the arming thread must not touch the connection once it
// is armed, unless it holds a use of its own (see Park).
//
// ThreadSanitizer does not see the kernel's order for a re-arm
// (EPOLL_CTL_MOD), so under it the hand-over is told to it, on the
// connection's address. Nor does it know that the system holds the
// descriptor for the whole epoll_ctl call: it would count the call's look at
// the descriptor as a read that may meet the close in the connection's
// destruction on the worker that ends it. That look is the kernel's, made
// under its own reference to the socket, and is left out.
bool HandOver(CQorvServerConnection* connection, int operation, epoll_event& event) {
  const int fd = connection->LoopDescriptor();
#if defined(QORV_TSAN)
  __tsan_release(connection);
  AnnotateIgnoreReadsBegin(__FILE__, __LINE__);
  const bool armed = epoll_ctl(g_loop.readySet, operation, fd, &event) == 0;
  AnnotateIgnoreReadsEnd(__FILE__, __LINE__);
  return armed;
#else
  return epoll_ctl(g_loop.readySet, operation, fd, &event) == 0;
#endif
}

// The worker's side of the hand-over: the connection the system has just
// given it.
void TakeOver(CQorvServerConnection* connection) {
#if defined(QORV_TSAN)
  __tsan_acquire(connection);
#else
  (void)connection;
#endif
}

// Watched for data or a close, or, while a callback's write waits for room,
// for room to send (a peer that closes or fails shows there too). With
// announce, the first readiness comes at once (a new connection is
// writable). Once it returns true another worker may have the connection.
bool Arm(CQorvServerConnection* connection, int operation, bool announce) {
  epoll_event event{};
  event.events = connection->IsWaitingForRoom()
                     ? EPOLLOUT | EPOLLONESHOT
                     : EPOLLIN | EPOLLRDHUP | EPOLLONESHOT | (announce ? EPOLLOUT : 0u);
  event.data.ptr = connection;
  return HandOver(connection, operation, event);
}

// Whether a held connection should go back to the workers.
bool ShouldServe(CQorvServerConnection* connection) {
  return connection->IsClosing() || !connection->IsOpen() ||
         (connection->m_listener->m_onRead != nullptr && connection->CanServeRead());
}

void Uncount(CQorvServerConnection* connection) {
  if (connection->m_countedInListener.exchange(0) != 0) {
    CQorvServerWinSocket* listener = connection->m_listener;
    listener->m_counted.fetch_sub(1);
    if (listener->m_paused.load() != 0) {
      QorvEventLoop::WakeKeeper();
    }
  }
}

// Closes a connection to make room or because its time ran out: it no
// longer counts against its listener's maximum, and a worker ends it.
void Evict(CQorvServerConnection* connection) {
  Uncount(connection);
  connection->Close();
}

// ---- workers ----

uint32_t WorkerThread(void*);

bool SpawnWorker() {
  int32_t none = 0;
  if (!g_loop.starting.compare_exchange_strong(none, 1)) {
    return false;  // one is on its way
  }
  int32_t count = g_loop.workers.load();
  do {
    if (count >= GetServerThreadLimit()) {
      g_loop.starting.store(0);
      return false;
    }
  } while (!g_loop.workers.compare_exchange_weak(count, count + 1));
  if (StartThread(GetSocketThreadStackSize(), WorkerThread, nullptr, nullptr)) {
    return true;
  }
  g_loop.workers.fetch_sub(1);
  g_loop.starting.store(0);
  return false;
}

// How long a worker may wait for a connection's next request: not at all
// once the pool is at its limit, so that lingering workers never keep other
// connections waiting.
uint32_t PoolLingerMs() {
  return g_loop.workers.load() < GetServerThreadLimit() ? QorvServerTimings().serveLingerMs.load()
                                                         : 0;
}

// How long a worker that has just served a connection waits for its next
// request: as the pool allows, and only while another worker waits for the
// other connections (a lingering worker is not in a callback, so it would
// not call for help: the other connections would wait for its linger).
uint32_t LingerMs() {
  return g_loop.idleWorkers.load() > 0 ? PoolLingerMs() : 0;
}

// The workers started as soon as every worker is busy.
int32_t PromptWorkers() {
  // Looked up once: the system answers from a file, and this runs before
  // every callback while no worker waits.
  static const uint32_t processors = std::max(2u, std::thread::hardware_concurrency());
  uint32_t prompt = QorvServerTimings().promptWorkers.load();
  if (prompt == 0) {
    prompt = processors;
  }
  return static_cast<int32_t>(std::min<uint32_t>(prompt, INT32_MAX));
}

// Before a program callback, which may block for long: when no other
// worker waits for connections, one more is started (up to the limit), so
// the others' data is not held up behind it; beyond the prompt workers only
// once every worker has stayed in its callback for blockedMs (the keeper
// looks, HelpBlockedWorkers). The library's own work (taking a connection,
// ending one) is short and starts nobody.
void KeepAWorkerWaiting() {
  if (g_loop.idleWorkers.load() != 0) {
    return;
  }
  if (g_loop.workers.load() < PromptWorkers()) {
    SpawnWorker();
    return;
  }
  if (g_loop.workers.load() >= GetServerThreadLimit()) {
    return;  // no more may start: there is nobody to call
  }
  if (g_loop.helpWanted.load() != 0) {
    return;  // the keeper looks already
  }
  {
    std::lock_guard<std::mutex> hold(g_loop.helpLock);
    if (g_loop.helpWanted.load() != 0) {
      return;
    }
    g_loop.helpEnded = g_loop.callbacksEnded.load();
    g_loop.helpSinceMs = NowMs();
    g_loop.helpWanted.store(1);
  }
  QorvEventLoop::WakeKeeper();
}

// A program callback has returned.
void CallbackEnded() {
  g_loop.callbacksEnded.fetch_add(1);
}

// The connection's last steps, on the worker that served it.
void End(CQorvServerConnection* connection) {
  Unpark(connection);
  connection->Close();
  CQorvServerWinSocket* listener = connection->m_listener;
  if (listener->m_onDisconnect) {
    KeepAWorkerWaiting();
    listener->m_onDisconnect(static_cast<int32_t>(connection->GetId()));
    CallbackEnded();
  }
  epoll_ctl(g_loop.readySet, EPOLL_CTL_DEL, connection->LoopDescriptor(), nullptr);
  listener->m_connections.Remove(connection);
  Uncount(connection);
  listener->m_active.fetch_sub(1);
  g_loop.liveConnections.fetch_sub(1);
  connection->ReleaseUse();  // destroyed here, or by the last export that still uses it
  listener->ReleaseUse();
}

// Back to the system: armed for the next worker, or held while its data may
// not be read yet.
void Park(CQorvServerConnection* connection, bool hold) {
  bool wake = false;
  {
    std::lock_guard<std::mutex> guard(g_loop.lock);
    wake = ParkLocked(connection);
  }
  // A full keep-alive listener may take a newcomer now that one is idle.
  wake = wake || connection->m_listener->m_paused.load() != 0;
  bool armed = true;
  if (hold) {
    // Once Held is stored, a change on another thread (ServeStateChanged)
    // may arm the connection, and a worker may then serve and end it while
    // this thread still looks at it below: its own use keeps it until then.
    connection->AddUse();
    connection->m_state.store(CQorvServerConnection::Held);
    if (QorvEventLoop::HeldHook hook = g_heldHook.load()) {
      hook(connection);
    }
    // A change that came before the state was stored found nothing to do.
    int32_t expected = CQorvServerConnection::Held;
    if (ShouldServe(connection) &&
        connection->m_state.compare_exchange_strong(expected, CQorvServerConnection::Armed)) {
      armed = Arm(connection, EPOLL_CTL_MOD, false);
    }
  } else {
    connection->m_state.store(CQorvServerConnection::Armed);
    armed = Arm(connection, EPOLL_CTL_MOD, false);
  }
  if (!armed) {
    // The system will not watch it: it cannot be served any more.
    connection->m_state.store(CQorvServerConnection::Busy);
    End(connection);
  }
  if (hold) {
    connection->ReleaseUse();  // the last one when another worker has ended it
  }
  if (!armed) {
    return;
  }
  if (wake) {
    QorvEventLoop::WakeKeeper();
  }
}

void Serve(CQorvServerConnection* connection) {
  Unpark(connection);
  connection->m_state.store(CQorvServerConnection::Busy);
  CQorvServerWinSocket* listener = connection->m_listener;
  const int32_t id = static_cast<int32_t>(connection->GetId());
  if (!connection->m_connectCalled) {
    connection->m_connectCalled = true;
    if (listener->m_onConnect) {
      KeepAWorkerWaiting();
      listener->m_onConnect(id);
      CallbackEnded();
    }
  }
  for (int round = 0;; ++round) {
    if (IsServerStopping() || connection->IsClosing() || !connection->IsOpen()) {
      End(connection);
      return;
    }
    // A connection that was watched for room (its callback left part of a
    // write unsent) has its callback run at once, data or not, so that it
    // sends more; its next request is not looked at until then.
    const bool forRoom = round == 0 && connection->IsWaitingForRoom();
    if (forRoom && !(listener->m_onRead && connection->CanServeRead())) {
      Park(connection, true);  // watched for room again once a callback may run
      return;
    }
    if (!forRoom) {
      // While its worker lingers for the next request, the connection is as
      // idle as a parked one: it may make room for a newcomer.
      const uint32_t lingerMs = round > 0 ? LingerMs() : 0;
      connection->m_lingering.store(lingerMs > 0 ? 1 : 0);
      CQorvCustomWinSocket::PollResult state = connection->Poll(lingerMs);
      connection->m_lingering.store(0);
      if (state == CQorvCustomWinSocket::PollResult::Closed ||
          state == CQorvCustomWinSocket::PollResult::Gone) {
        End(connection);
        return;
      }
      if (state == CQorvCustomWinSocket::PollResult::Nothing) {
        Park(connection, false);
        return;
      }
      connection->m_dataSeen.store(1);
      if (!listener->m_onRead || !connection->CanServeRead()) {
        Park(connection, true);
        return;
      }
    }
    KeepAWorkerWaiting();
    listener->m_onRead(id);
    CallbackEnded();
    if (connection->IsWaitingForRoom()) {
      // The rest leaves as the peer takes it: no worker waits for that.
      Park(connection, false);
      return;
    }
    if (round + 1 >= kServeRounds && PoolLingerMs() == 0) {
      Park(connection, false);  // the system hands it out again at once if data waits
      return;
    }
  }
}

uint32_t WorkerThread(void*) {
  g_loop.starting.store(0);  // running now: the next may start when needed
  for (;;) {
    if (g_loop.workerStop.load() != 0) {
      break;
    }
    int32_t count = g_loop.workers.load();
    if (count > GetServerThreadLimit()) {
      // The limit was lowered: the pool shrinks.
      if (g_loop.workers.compare_exchange_strong(count, count - 1)) {
        return 0;
      }
      continue;
    }
    g_loop.idleWorkers.fetch_add(1);
    epoll_event event{};
    uint32_t idleMs = QorvServerTimings().workerIdleMs.load();
    int ready = epoll_wait(g_loop.readySet, &event, 1,
                           static_cast<int>(std::min<uint32_t>(idleMs, INT32_MAX)));
    int32_t othersIdle = g_loop.idleWorkers.fetch_sub(1) - 1;
    if (g_loop.workerStop.load() != 0) {
      break;
    }
    if (ready == 0) {
      if (othersIdle > 0) {
        break;  // long idle, and another worker still waits
      }
      continue;
    }
    if (ready < 0) {
      continue;  // interrupted
    }
    if (event.data.ptr == nullptr) {
      break;  // the stop
    }
    auto* connection = static_cast<CQorvServerConnection*>(event.data.ptr);
    TakeOver(connection);
    Serve(connection);
  }
  g_loop.workers.fetch_sub(1);
  return 0;
}

// ---- the keeper ----

void PauseListener(CQorvServerWinSocket* listener, uint32_t forMs) {
  epoll_event event{};
  event.data.ptr = listener;
  epoll_ctl(g_loop.keeperSet, EPOLL_CTL_MOD, listener->GetListenDescriptor(), &event);
  listener->m_paused.store(1);
  std::lock_guard<std::mutex> hold(g_loop.lock);
  listener->m_retryAtMs = forMs > 0 ? NowMs() + forMs : 0;
}

// The listener's longest-idle parked connection that is still open and has
// nothing waiting, or null. Those on their way out, and those a worker is
// about to serve, leave the idle order.
CQorvServerConnection* LongestIdleLocked(CQorvServerWinSocket* listener) {
  while (CQorvServerConnection* connection = listener->m_idleFirst) {
    if (!connection->IsClosing() && connection->IsOpen() && !HasDataWaiting(connection)) {
      return connection;
    }
    UnparkLocked(connection);
  }
  return nullptr;
}

bool HasIdle(CQorvServerWinSocket* listener) {
  std::lock_guard<std::mutex> hold(g_loop.lock);
  return LongestIdleLocked(listener) != nullptr;
}

// Closes the listener's longest-idle parked connection; false when it has
// none.
bool EvictLongestIdle(CQorvServerWinSocket* listener) {
  std::lock_guard<std::mutex> hold(g_loop.lock);
  CQorvServerConnection* connection = LongestIdleLocked(listener);
  if (!connection) {
    return false;
  }
  UnparkLocked(connection);
  Evict(connection);
  return true;
}

// A connection not logged in whose frame has been arriving for slowFrameMs
// without coming whole: its worker waits for the rest of it.
bool IsSlowFrame(CQorvServerConnection* connection, uint32_t now) {
  return connection->IsNotLoggedIn() &&
         connection->IsFrameUnfinishedFor(QorvPeerLimits().slowFrameMs.load(), now);
}

// Closes the connection to make room, unless a worker serves it or its
// request has come meanwhile (a worker that waits for the rest of a slow
// frame, or with a worstTier of fresh frames of any frame, does not keep it,
// nor one that lingers for the next request), or it is no longer of a tier
// up to worstTier (it was answered or began a frame since it was found);
// true when it was closed.
bool EvictIfIdle(CQorvServerWinSocket* listener, uint32_t id, int worstTier);

// Which connections may make room for a newcomer, in the order they go.
// First one not logged in whose frame has been arriving for slowFrameMs: a
// login comes in one piece, and a peer that trickles holds a worker and a
// share of the frame budget. Then idle ones not logged in, those idle for
// makeRoomIdleMs before those idle a moment. The two fresh tiers after
// those go only for a newcomer from an address that holds fewer
// connections than theirs, or whose request has come, at the listener's
// maximum; and last, only for a newcomer whose request has come at the
// maximum, one logged in with an ordinary account (the program's word,
// SetSocketLoggedIn) that waits for its next request: a peer that comes
// back to take its place again must log in again. A connection that a
// worker serves (its request is carried out, a login among them) or whose
// request has come and waits for a worker never goes: the peer has sent a
// request, and what it may cost is bounded by the frame deadline, the
// first-data time and the pool of workers. Nor does one logged in with a
// privileged account (the program's administrators and its own web
// server).
enum RoomTier : int {
  kSlowFrame = 0,      // not logged in, its frame arriving for slowFrameMs, not whole yet
  kSilentIdle = 1,     // has sent nothing, idle for makeRoomIdleMs
  kAnsweredIdle = 2,   // not logged in, answered, idle for makeRoomIdleMs
  kSilentFresh = 3,    // has sent nothing, accepted only a moment ago
  kFreshFrame = 4,     // not logged in, its frame arriving only a moment, not whole yet
  kAnsweredFresh = 5,  // not logged in, answered only a moment ago
  kOrdinaryIdle = 6,   // logged in with an ordinary account, idle for makeRoomIdleMs
  kOrdinaryFresh = 7,  // logged in with an ordinary account, idle a moment
  kNotACandidate = 8,
};

// What the program said of a connection's peer.
enum class PeerClass { kNotLoggedIn, kOrdinary, kPrivileged };

PeerClass ClassOf(const CQorvServerConnection* connection) {
  if (connection->IsNotLoggedIn()) {
    return PeerClass::kNotLoggedIn;
  }
  return connection->m_privileged.load() != 0 ? PeerClass::kPrivileged : PeerClass::kOrdinary;
}

// The connections logged in with ordinary accounts that a bound counts and
// a search for room may close: of one peer address and of one account when
// those are given (not 0). (Those not logged in are counted by a
// RoomCensus.)
struct RoomScope {
  uint32_t address = 0;
  uint32_t account = 0;

  static RoomScope Ordinary(uint32_t address, uint32_t account) { return {address, account}; }

  bool Holds(const CQorvServerConnection* connection) const {
    return ClassOf(connection) == PeerClass::kOrdinary &&
           (address == 0 || connection->m_peerAddress == address) &&
           (account == 0 || connection->m_account.load() == account);
  }
};

RoomTier TierOf(CQorvServerConnection* connection, uint32_t now, uint32_t idleEnough) {
  const bool notLoggedIn = connection->IsNotLoggedIn();
  if (notLoggedIn && IsSlowFrame(connection, now)) {
    return kSlowFrame;
  }
  if (notLoggedIn && connection->IsFrameUnfinishedFor(0, now)) {
    return kFreshFrame;
  }
  const bool lingering = connection->m_lingering.load() != 0;
  if (connection->m_state.load() == CQorvServerConnection::Busy && !lingering) {
    return kNotACandidate;
  }
  // One whose worker lingers was answered a moment ago.
  const bool idle = !lingering && Elapsed(connection->m_parkedTick.load(), now) >= idleEnough;
  if (!notLoggedIn) {
    return idle ? kOrdinaryIdle : kOrdinaryFresh;
  }
  const bool silent = connection->m_dataSeen.load() == 0;
  return idle ? (silent ? kSilentIdle : kAnsweredIdle) : (silent ? kSilentFresh : kAnsweredFresh);
}

bool EvictIfIdle(CQorvServerWinSocket* listener, uint32_t id, int worstTier) {
  CQorvCustomWinSocket* found = listener->m_connections.Find(id);
  if (!found) {
    return false;
  }
  auto* connection = static_cast<CQorvServerConnection*>(found);
  bool evicted = false;
  const uint32_t now = GetTickCount32();
  const bool anyFrame = worstTier >= kFreshFrame;
  if (TierOf(connection, now, QorvPeerLimits().makeRoomIdleMs.load()) <= worstTier &&
      (IsSlowFrame(connection, now) ||
       (anyFrame && connection->IsNotLoggedIn() && connection->IsFrameUnfinishedFor(0, now)) ||
       ((connection->m_state.load() != CQorvServerConnection::Busy ||
         connection->m_lingering.load() != 0) &&
        !HasDataWaiting(connection)))) {
    Unpark(connection);
    Evict(connection);
    evicted = true;
  }
  found->ReleaseUse();
  return evicted;
}

// A connection that may make room, and where it stands in the order they
// go: the tier's first, then the longest waiting; of two that waited the
// same milliseconds, the older id.
struct RoomCandidate {
  uint32_t id;
  int tier;
  uint32_t waited;
  uint32_t address;

  bool operator<(const RoomCandidate& other) const {
    if (tier != other.tier) {
      return tier < other.tier;
    }
    return waited != other.waited ? waited > other.waited : id < other.id;
  }
};

// A search for room that only counts the scope's connections.
constexpr int kCountOnly = -1;

// Of the listener's connections in a scope (the newcomer aside): how many
// there are, and those of a tier up to `worstTier` in the order they go.
struct RoomMakers {
  int32_t count = 0;
  std::vector<RoomCandidate> order;
};

RoomMakers FindRoomMakers(CQorvServerWinSocket* listener, CQorvServerConnection* newcomer,
                          const RoomScope& scope, int worstTier) {
  RoomMakers makers;
  const uint32_t now = GetTickCount32();
  const uint32_t idleEnough = QorvPeerLimits().makeRoomIdleMs.load();
  listener->m_connections.Visit([&](CQorvCustomWinSocket* object) {
    auto* connection = static_cast<CQorvServerConnection*>(object);
    if (connection == newcomer || !connection->IsOpen() || connection->IsClosing() ||
        !scope.Holds(connection)) {
      return;
    }
    ++makers.count;
    if (worstTier == kCountOnly) {
      return;
    }
    const RoomTier tier = TierOf(connection, now, idleEnough);
    if (tier <= worstTier) {
      makers.order.push_back({connection->GetId(), tier,
                              Elapsed(connection->GetWaitingSince(), now),
                              connection->m_peerAddress});
    }
  });
  std::sort(makers.order.begin(), makers.order.end());
  return makers;
}

// Closes the first connection in the order that may go (of a tier up to
// worstTier); false when none may. One whose request has come is passed
// over for the next, however many there are: while every worker is busy,
// the bytes of many peers may wait for one, and the search sees that only
// as it tries each (a look at its socket, after which it no longer counts
// as silent). Giving up after a few of them closed the newcomer though
// others further on could go.
bool EvictFirstIdle(CQorvServerWinSocket* listener, const std::vector<RoomCandidate>& order,
                    int worstTier) {
  for (const RoomCandidate& candidate : order) {
    if (EvictIfIdle(listener, candidate.id, worstTier)) {
      return true;
    }
  }
  return false;
}

// Closes the first connection of the scope that may go (of a tier up to
// worstTier); false when none may.
bool MakeRoom(CQorvServerWinSocket* listener, const RoomScope& scope, int worstTier) {
  g_roomLooks.fetch_add(1);
  return EvictFirstIdle(listener, FindRoomMakers(listener, nullptr, scope, worstTier).order,
                        worstTier);
}

// The bound of the listener's connections logged in with ordinary accounts:
// its own, or three quarters of its maximum (0: none).
int32_t OrdinaryBound(CQorvServerWinSocket* listener) {
  if (listener->m_ordinaryBound >= 0) {
    return listener->m_ordinaryBound;
  }
  const int64_t maximum = listener->m_maxConnections.load();
  return maximum > 0 ? static_cast<int32_t>(std::max<int64_t>(1, maximum * 3 / 4)) : 0;
}

// Whether a connection that has just logged in with an ordinary account
// keeps the bounds of such connections: of its account, of its peer address
// and of the listener, itself included. None of the others is closed for
// it: a login over a bound is refused, so an account (or an address) that
// holds its bound cannot take the places of its own idle connections over
// and over, each time at the cost of a password check.
bool WithinOrdinaryBounds(CQorvServerConnection* connection) {
  CQorvServerWinSocket* listener = connection->m_listener;
  const uint32_t account = connection->m_account.load();
  struct Bound {
    RoomScope scope;
    int32_t most;
  };
  const Bound bounds[] = {
      {RoomScope::Ordinary(0, account), account != 0 ? listener->m_accountBound : 0},
      {RoomScope::Ordinary(connection->m_peerAddress, 0), listener->m_addressBound},
      {RoomScope::Ordinary(0, 0), OrdinaryBound(listener)},
  };
  for (const Bound& bound : bounds) {
    if (bound.most > 0 &&
        FindRoomMakers(listener, connection, bound.scope, kCountOnly).count >= bound.most) {
      return false;
    }
  }
  return true;
}

// Whether a connection logged in with an ordinary account may make room at
// the maximum: only on a listener that does not bound them in all. Under a
// bound the places they leave are for the others; and one closed for a
// newcomer would come back with another login (and its password check) to
// take the place the bound lets it have again, over and over.
bool OrdinaryMakeRoom(CQorvServerWinSocket* listener) {
  return OrdinaryBound(listener) <= 0;
}

// What a batch of newcomers of a listener without a keep-alive time decides
// its room by: the listener's connections that have not logged in, those
// of a tier that may make room in the order they go, how many each address
// holds, and how many each holds of those not logged in or logged in with
// ordinary accounts (its share). They are looked at once for the batch, at
// its first need, and kept up to date as the batch closes some and admits
// others (what workers change meanwhile shows at the next batch; each
// closing looks at its connection again). A look at every connection for
// each newcomer made the keeper so slow at a listener's maximum that the
// system's queue of waiting peers filled: thousands of connections opened
// again as they were closed kept a newcomer in it for seconds.
class RoomCensus {
public:
  explicit RoomCensus(CQorvServerWinSocket* listener) : m_listener(listener) {}

  // The newcomer being admitted, which the census leaves out until
  // Admitted counts it.
  void Admitting(const CQorvServerConnection* newcomer) { m_newcomer = newcomer; }
  // The newcomer admitted: counted, and a connection that has sent nothing
  // yet for the next newcomers.
  void Admitted(const CQorvServerConnection* newcomer) {
    m_newcomer = nullptr;
    if (!m_taken) {
      return;  // the first look sees it
    }
    const uint32_t address = newcomer->m_peerAddress;
    ++m_notLoggedIn[address];
    ++m_notLoggedInAll;
    ++m_shares[address];
    const Entry entry{{newcomer->GetId(), kSilentFresh, 0, address}, true};
    m_order.insert(std::upper_bound(m_order.begin(), m_order.end(), entry), entry);
  }
  // What a closing the census did not make changed the counts (one logged
  // in with an ordinary account made room): the next need looks again.
  void Invalidate() {
    m_taken = false;
    m_order.clear();
    m_notLoggedIn.clear();
    m_shares.clear();
    m_notLoggedInAll = 0;
  }

  // Connections not logged in of the address (0: of all).
  int32_t NotLoggedIn(uint32_t address) {
    Take();
    if (address == 0) {
      return m_notLoggedInAll;
    }
    auto found = m_notLoggedIn.find(address);
    return found == m_notLoggedIn.end() ? 0 : found->second;
  }
  const std::unordered_map<uint32_t, int32_t>& Shares() {
    Take();
    return m_shares;
  }

  // Closes the first connection not logged in that may go, in the order
  // they go, of a tier up to worstTier and of the address (0: any); false
  // when none may. Each is tried once in a batch: one that may not go
  // (its request has come and waits for a worker, which only a look at its
  // socket shows, after which it no longer counts as silent) is passed over
  // for the next, however many there are. One that may have changed since
  // the census looked (a worker served it then, or it came in the batch:
  // either may have been answered since) is judged as it is now, and tried
  // again for each newcomer while it may not go.
  bool EvictFirst(uint32_t address, int worstTier) {
    Take();
    for (size_t i = 0; i < m_order.size(); ++i) {
      Entry& entry = m_order[i];
      const RoomCandidate& candidate = entry.candidate;
      if (entry.tried || (candidate.tier > worstTier && !entry.changing) ||
          (address != 0 && candidate.address != address)) {
        continue;
      }
      if (entry.changing && MovedBack(i)) {
        --i;  // the entry now at i comes next
        continue;
      }
      entry.tried = !entry.changing;
      if (EvictIfIdle(m_listener, candidate.id, worstTier)) {
        entry.tried = true;
        --m_notLoggedIn[candidate.address];
        --m_notLoggedInAll;
        --m_shares[candidate.address];
        return true;
      }
    }
    return false;
  }

private:
  struct Entry {
    RoomCandidate candidate;
    bool changing;  // served when looked at, or admitted in the batch
    bool tried = false;
    bool operator<(const Entry& other) const { return candidate < other.candidate; }
  };

  // A connection that may have changed since the census looked goes where
  // its tier now puts it, when that is later than where it stood: a
  // newcomer admitted in the batch stands among those that have sent
  // nothing, and once answered it comes after the frames just begun, not
  // before them. True when the entry at i moved.
  bool MovedBack(size_t i) {
    CQorvCustomWinSocket* found = m_listener->m_connections.Find(m_order[i].candidate.id);
    if (!found) {
      return false;
    }
    const RoomTier tier = TierOf(static_cast<CQorvServerConnection*>(found), GetTickCount32(),
                                 QorvPeerLimits().makeRoomIdleMs.load());
    found->ReleaseUse();
    if (tier <= m_order[i].candidate.tier) {
      return false;
    }
    Entry entry = m_order[i];
    entry.candidate.tier = tier;
    m_order.erase(m_order.begin() + static_cast<std::ptrdiff_t>(i));
    m_order.insert(std::upper_bound(m_order.begin(), m_order.end(), entry), entry);
    return true;
  }

  void Take() {
    if (m_taken) {
      return;
    }
    m_taken = true;
    g_roomLooks.fetch_add(1);
    const uint32_t now = GetTickCount32();
    const uint32_t idleEnough = QorvPeerLimits().makeRoomIdleMs.load();
    m_listener->m_connections.Visit([&](CQorvCustomWinSocket* object) {
      auto* connection = static_cast<CQorvServerConnection*>(object);
      if (connection == m_newcomer || !connection->IsOpen() || connection->IsClosing()) {
        return;
      }
      const PeerClass peer = ClassOf(connection);
      if (peer == PeerClass::kPrivileged) {
        return;
      }
      const uint32_t address = connection->m_peerAddress;
      ++m_shares[address];
      if (peer != PeerClass::kNotLoggedIn) {
        return;
      }
      ++m_notLoggedIn[address];
      ++m_notLoggedInAll;
      const RoomTier tier = TierOf(connection, now, idleEnough);
      m_order.push_back({{connection->GetId(), tier, Elapsed(connection->GetWaitingSince(), now),
                          address},
                         tier == kNotACandidate});
    });
    std::sort(m_order.begin(), m_order.end());
  }

  CQorvServerWinSocket* const m_listener;
  const CQorvServerConnection* m_newcomer = nullptr;
  bool m_taken = false;
  std::vector<Entry> m_order;
  std::unordered_map<uint32_t, int32_t> m_notLoggedIn;
  std::unordered_map<uint32_t, int32_t> m_shares;
  int32_t m_notLoggedInAll = 0;
};

// A newcomer that has not logged in is always admitted; over the bound of
// its address, or of the listener, an idle connection of that kind makes
// room: one that has sent nothing before one that has been answered, the
// longest waiting first, and only one idle for makeRoomIdleMs (a connection
// that has just come, or just been answered, gets to send its request).
void AdmitNotLoggedIn(RoomCensus& census, CQorvServerConnection* newcomer) {
  CQorvPeerLimits& limits = QorvPeerLimits();
  census.Admitting(newcomer);
  struct Bound {
    uint32_t address;
    int32_t most;
  };
  for (const Bound bound : {Bound{newcomer->m_peerAddress, limits.maxPerAddress.load()},
                            Bound{0, limits.maxNotLoggedIn.load()}}) {
    // Always when the bound is 0.
    if (bound.most <= 0 || census.NotLoggedIn(bound.address) >= bound.most) {
      census.EvictFirst(bound.address, kAnsweredIdle);
    }
  }
  census.Admitted(newcomer);
}

// The address that holds the largest share (the lowest of those holding
// as many; 0 when none holds any).
uint32_t LargestShare(const std::unordered_map<uint32_t, int32_t>& shares) {
  uint32_t most = 0;
  int32_t mostCount = 0;
  for (const auto& [address, count] : shares) {
    if (count > mostCount || (count == mostCount && address < most)) {
      most = address;
      mostCount = count;
    }
  }
  return most;
}

// Closes a connection not logged in, however young, of the address that
// holds the largest share, the first in the order that may go: for a
// newcomer whose request has come whatever its own address holds, for a
// silent one only when that holds less. When none of that address's may go
// (their requests have come, or workers serve them), of the address holding
// next most, and so on, of those holding more than the newcomer's own.
// False when none may go.
bool MakeRoomOfLargestShares(RoomCensus& census, uint32_t newcomerAddress, bool requestCame) {
  const std::unordered_map<uint32_t, int32_t>& shares = census.Shares();
  auto share = [&](uint32_t address) {
    auto found = shares.find(address);
    return found == shares.end() ? 0 : found->second;
  };
  const uint32_t most = LargestShare(shares);
  const int32_t own = share(newcomerAddress);
  std::vector<std::pair<int32_t, uint32_t>> order;  // (share, address)
  for (const auto& [address, count] : shares) {
    if (count > own || (requestCame && address == most && count > 0)) {
      order.emplace_back(count, address);
    }
  }
  std::sort(order.begin(), order.end(), [](const auto& a, const auto& b) {
    return a.first != b.first ? a.first > b.first : a.second < b.second;
  });
  for (const auto& [count, address] : order) {
    if (census.EvictFirst(address, kAnsweredFresh)) {
      return true;
    }
  }
  return false;
}

// A listener without a keep-alive time at its maximum takes every newcomer
// at once (so that its queue of waiting peers keeps moving) and closes a
// connection for it: for any newcomer, one not logged in whose frame has
// been arriving for slowFrameMs or that has sent nothing for
// makeRoomIdleMs; for a newcomer whose request has come already (a client
// that logs in at once, as the web server's pool does), also one that has
// been answered and idles, or failing that one that has sent nothing yet.
// When none of those may go, such a newcomer takes the place of one not
// logged in of the address that holds most connections not logged in or
// logged in with ordinary accounts, however young (its frame just begun,
// its answer a moment ago), whichever address it comes from: peers that
// fill the listener from some addresses and keep every connection busy a
// moment (a frame begun, a cheap request again as soon as the answer came)
// cannot keep the others out, nor a client that shares their address (the
// web server's pool shares its machine's). A silent newcomer has that only
// when its address holds fewer than the address holding most: its request
// may come in the next moment, or never. When none of that address's may go
// (while every worker is busy, all of its peers' bytes may wait for one),
// the address holding next most gives up one, of those holding more than
// the newcomer's own. Last, on a listener that does not
// bound the connections logged in with ordinary accounts in all (the bound
// leaves the other places to the rest), a newcomer whose request has come
// takes the place of one of them that waits for its next request, of the
// address holding most first, the one idle longest first. False when none
// may go: the newcomer is then closed.
bool MakeRoomAtMaximum(CQorvServerWinSocket* listener, RoomCensus& census, int fd,
                       uint32_t peerAddress) {
  char byte;
  const bool requestCame = recv(fd, &byte, 1, MSG_PEEK | MSG_DONTWAIT) == 1;
  if (census.EvictFirst(0, requestCame ? kSilentFresh : kSilentIdle) ||
      MakeRoomOfLargestShares(census, peerAddress, requestCame)) {
    return true;
  }
  if (!requestCame || !OrdinaryMakeRoom(listener)) {
    return false;
  }
  const uint32_t most = LargestShare(census.Shares());
  if (MakeRoom(listener, RoomScope::Ordinary(most, 0), kOrdinaryFresh) ||
      MakeRoom(listener, RoomScope::Ordinary(0, 0), kOrdinaryFresh)) {
    census.Invalidate();
    return true;
  }
  return false;
}

void Admit(CQorvServerWinSocket* listener, RoomCensus& census, int fd, uint32_t peerAddress) {
  auto* connection = new (std::nothrow)
      CQorvServerConnection(fd, listener->m_keepAliveForAccepted.load(), listener, peerAddress);
  if (!connection) {
    close(fd);
    return;
  }
  connection->EnableTcpKeepAlive();
  listener->AddUse();
  listener->m_active.fetch_add(1);
  listener->m_counted.fetch_add(1);
  g_loop.liveConnections.fetch_add(1);
  listener->m_connections.Add(connection);
  if (connection->GetKeepAlive() == 0) {
    connection->MarkNotLoggedIn();
    AdmitNotLoggedIn(census, connection);
  }
  {
    std::lock_guard<std::mutex> hold(g_loop.lock);
    ParkLocked(connection);
  }
  connection->m_state.store(CQorvServerConnection::Armed);
  if (!listener->IsAccepting()) {
    // The listener closed while this one was taken, after it closed the
    // connections it knew of.
    connection->Close();
  }
  // A new connection is writable at once: with onConnect it goes to a
  // worker straight away.
  if (Arm(connection, EPOLL_CTL_ADD, listener->m_onConnect != nullptr)) {
    return;
  }
  // The system will not watch it: let it go before any callback.
  Unpark(connection);
  connection->Close();
  listener->m_connections.Remove(connection);
  Uncount(connection);
  listener->m_active.fetch_sub(1);
  g_loop.liveConnections.fetch_sub(1);
  connection->ReleaseUse();
  listener->ReleaseUse();
}

bool IsKeepAliveListener(CQorvServerWinSocket* listener) {
  return listener->m_keepAliveForAccepted.load() > 0;
}

void AcceptFrom(CQorvServerWinSocket* listener) {
  if (QorvEventLoop::AcceptHook hook = g_acceptHook.load()) {
    hook();
  }
  RoomCensus census(listener);
  for (int taken = 0; taken < kAcceptBatch; ++taken) {
    if (!listener->IsAccepting() || listener->IsClosing() || IsServerStopping()) {
      return;
    }
    // At the maximum, a keep-alive listener makes room by closing its
    // longest-idle connection (once a newcomer is really there), and while
    // it has none, newcomers wait in the backlog. A listener without one
    // takes newcomers on and decides each below.
    if (IsKeepAliveListener(listener) && listener->IsFull() && !HasIdle(listener)) {
      PauseListener(listener, 0);
      return;
    }
    sockaddr_in peer{};
    socklen_t length = sizeof peer;
    int fd = accept4(listener->GetListenDescriptor(), reinterpret_cast<sockaddr*>(&peer), &length,
                     SOCK_CLOEXEC);
    if (fd < 0) {
      int error = errno;
      if (error == EAGAIN || error == EWOULDBLOCK) {
        return;
      }
      if (error == EMFILE || error == ENFILE || error == ENOBUFS || error == ENOMEM) {
        // Out of descriptors or memory: an idle connection gives its
        // descriptor back, and the listener rests a moment.
        if (IsKeepAliveListener(listener)) {
          EvictLongestIdle(listener);
        }
        PauseListener(listener, QorvServerTimings().acceptPauseMs.load());
        return;
      }
      if (error == EINTR || error == ECONNABORTED || error == EPROTO || error == EPERM ||
          error == ETIMEDOUT || error == EHOSTUNREACH || error == ENETUNREACH) {
        continue;  // that peer is gone; the next may wait
      }
      return;  // the listening socket was shut down
    }
    if (listener->IsFull()) {
      if (IsKeepAliveListener(listener)) {
        EvictLongestIdle(listener);
      } else if (!MakeRoomAtMaximum(listener, census, fd, peer.sin_addr.s_addr)) {
        close(fd);  // refused at once: the peers behind it are not held up
        continue;
      }
    }
    Admit(listener, census, fd, peer.sin_addr.s_addr);
    if (QorvEventLoop::AcceptHook hook = g_admittedHook.load()) {
      hook();
    }
  }
}

int KeeperTimeout() {
  uint64_t now = NowMs();
  std::lock_guard<std::mutex> hold(g_loop.lock);
  uint64_t next = g_loop.deadlines.empty() ? UINT64_MAX : g_loop.deadlines.begin()->first;
  for (CQorvServerWinSocket* listener : g_loop.listeners) {
    if (listener->m_paused.load() != 0 && listener->m_retryAtMs != 0) {
      next = std::min(next, listener->m_retryAtMs);
    }
    next = std::min(next, listener->m_pressureWakeMs);
  }
  if (g_loop.helpWanted.load() != 0) {
    std::lock_guard<std::mutex> help(g_loop.helpLock);
    next = std::min(next, g_loop.helpSinceMs + QorvServerTimings().blockedMs.load());
  }
  g_loop.keeperWakeAtMs = next;
  if (next == UINT64_MAX) {
    return -1;
  }
  return next <= now ? 0 : static_cast<int>(std::min<uint64_t>(next - now, INT32_MAX));
}

void Retime() {
  std::vector<uint32_t> ids;
  {
    std::lock_guard<std::mutex> hold(g_loop.retimeLock);
    ids.swap(g_loop.retime);
  }
  for (uint32_t id : ids) {
    CQorvCustomWinSocket* found = QorvConnectionRegistry().Find(id);
    if (!found) {
      continue;
    }
    auto* connection = static_cast<CQorvServerConnection*>(found);
    {
      std::lock_guard<std::mutex> hold(g_loop.lock);
      if (connection->m_parked) {
        EraseDeadline(connection);
        InsertDeadline(connection, GetTickCount32(), NowMs());
      }
    }
    found->ReleaseUse();
  }
}

void LookAfterListeners() {
  std::vector<CQorvServerWinSocket*> gone;
  uint64_t now = NowMs();
  {
    std::lock_guard<std::mutex> hold(g_loop.lock);
    for (auto at = g_loop.listeners.begin(); at != g_loop.listeners.end();) {
      CQorvServerWinSocket* listener = *at;
      if (listener->IsClosing() || !listener->IsOpen()) {
        gone.push_back(listener);
        at = g_loop.listeners.erase(at);
        continue;
      }
      bool room = !IsKeepAliveListener(listener) || !listener->IsFull() ||
                  LongestIdleLocked(listener) != nullptr;
      if (listener->m_paused.load() != 0 && room &&
          (listener->m_retryAtMs == 0 || now >= listener->m_retryAtMs)) {
        epoll_event event{};
        event.events = EPOLLIN;
        event.data.ptr = listener;
        epoll_ctl(g_loop.keeperSet, EPOLL_CTL_MOD, listener->GetListenDescriptor(), &event);
        listener->m_paused.store(0);
        listener->m_retryAtMs = 0;
      }
      ++at;
    }
  }
  for (CQorvServerWinSocket* listener : gone) {
    epoll_ctl(g_loop.keeperSet, EPOLL_CTL_DEL, listener->GetListenDescriptor(), nullptr);
    listener->m_active.fetch_sub(1);  // the keeper's share
    listener->ReleaseUse();
  }
  if (g_loop.workers.load() == 0 && !IsServerStopping()) {
    SpawnWorker();
  }
}

void CloseDue() {
  uint32_t now32 = GetTickCount32();
  uint64_t now64 = NowMs();
  std::lock_guard<std::mutex> hold(g_loop.lock);
  while (!g_loop.deadlines.empty() && g_loop.deadlines.begin()->first <= now64) {
    CQorvServerConnection* connection = g_loop.deadlines.begin()->second;
    g_loop.deadlines.erase(g_loop.deadlines.begin());
    connection->m_dueMs = UINT64_MAX;
    if (HasDataWaiting(connection)) {
      UnparkLocked(connection);  // a worker serves it; it is parked afresh after
    } else if (IsDue(connection, now32)) {
      UnparkLocked(connection);
      Evict(connection);
    } else {
      InsertDeadline(connection, now32, now64);  // its times moved meanwhile
    }
  }
}

// A keep-alive listener near its maximum closes the connections that have
// been idle a moment, longest idle first, until it is below the mark.
void RelievePressure() {
  CQorvServerTimings& timings = QorvServerTimings();
  const uint32_t idleMs = timings.pressureIdleMs.load();
  const uint64_t percent = timings.pressurePercent.load();
  uint32_t now32 = GetTickCount32();
  uint64_t now64 = NowMs();
  std::lock_guard<std::mutex> hold(g_loop.lock);
  for (CQorvServerWinSocket* listener : g_loop.listeners) {
    listener->m_pressureWakeMs = UINT64_MAX;
    int32_t maximum = listener->m_maxConnections.load();
    if (maximum <= 0 || !IsKeepAliveListener(listener)) {
      continue;
    }
    auto mark = static_cast<int32_t>(std::max<uint64_t>(1, uint64_t(maximum) * percent / 100));
    while (listener->m_counted.load() >= mark) {
      CQorvServerConnection* connection = LongestIdleLocked(listener);
      if (!connection) {
        break;
      }
      uint32_t idle = Elapsed(connection->m_parkedTick, now32);
      if (idle >= idleMs) {
        UnparkLocked(connection);
        Evict(connection);
        continue;
      }
      listener->m_pressureWakeMs = now64 + (idleMs - idle);
      break;
    }
  }
}

// A worker called for help (KeepAWorkerWaiting): once blockedMs have
// passed, one more is started when none waits and no callback has returned
// since (every worker is blocked in one); when some have returned but none
// waits yet, the keeper looks again blockedMs later; when one waits, the
// call is over.
void HelpBlockedWorkers() {
  if (g_loop.helpWanted.load() == 0) {
    return;
  }
  const uint64_t now = NowMs();
  std::lock_guard<std::mutex> hold(g_loop.helpLock);
  if (now < g_loop.helpSinceMs + QorvServerTimings().blockedMs.load()) {
    return;
  }
  // Over once one waits, or when no more may start (else the keeper would
  // look again every blockedMs while the pool stays full).
  if (g_loop.idleWorkers.load() > 0 || IsServerStopping() ||
      g_loop.workers.load() >= GetServerThreadLimit()) {
    g_loop.helpWanted.store(0);
    return;
  }
  const uint64_t ended = g_loop.callbacksEnded.load();
  if (ended == g_loop.helpEnded) {
    // The call is over before the worker starts: it calls again, once it
    // has taken a connection and found none waiting, and must not find
    // this call still open (its own would be lost).
    g_loop.helpWanted.store(0);
    if (SpawnWorker()) {
      return;
    }
    g_loop.helpWanted.store(1);
  }
  g_loop.helpEnded = ended;
  g_loop.helpSinceMs = now;
}

uint32_t KeeperThread(void*) {
  epoll_event events[kKeeperEvents];
  while (g_loop.keeperStop.load() == 0) {
    int ready = epoll_wait(g_loop.keeperSet, events, kKeeperEvents, KeeperTimeout());
    for (int i = 0; i < ready; ++i) {
      if (events[i].data.ptr == nullptr) {
        Drain(g_loop.wakeFd);
      } else {
        AcceptFrom(static_cast<CQorvServerWinSocket*>(events[i].data.ptr));
      }
    }
    Retime();
    LookAfterListeners();
    CloseDue();
    RelievePressure();
    HelpBlockedWorkers();
    g_keeperRounds.fetch_add(1);
  }
  g_loop.keeperRunning.store(0);
  return 0;
}

void CloseSets() {
  CloseDescriptor(g_loop.keeperSet);
  CloseDescriptor(g_loop.readySet);
  CloseDescriptor(g_loop.wakeFd);
  CloseDescriptor(g_loop.stopFd);
}

}  // namespace

CQorvServerConnection::CQorvServerConnection(int fd, int32_t keepAliveMs,
                                             CQorvServerWinSocket* listener, uint32_t peerAddress)
    : CQorvCustomWinSocket(fd, keepAliveMs, &QorvConnectionRegistry()),
      m_listener(listener),
      m_peerAddress(peerAddress),
      m_acceptedTick(GetTickCount32()) {}

void CQorvServerConnection::OnServeStateChanged(bool timesChanged) {
  QorvEventLoop::ServeStateChanged(this, timesChanged);
}

namespace QorvEventLoop {

bool Start() {
  if (g_loop.running.load() != 0) {
    return true;
  }
  g_loop.keeperSet = epoll_create1(EPOLL_CLOEXEC);
  g_loop.readySet = epoll_create1(EPOLL_CLOEXEC);
  g_loop.wakeFd = eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
  g_loop.stopFd = eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
  epoll_event wake{};
  wake.events = EPOLLIN;
  wake.data.ptr = nullptr;
  epoll_event stop = wake;
  if (g_loop.keeperSet < 0 || g_loop.readySet < 0 || g_loop.wakeFd < 0 || g_loop.stopFd < 0 ||
      epoll_ctl(g_loop.keeperSet, EPOLL_CTL_ADD, g_loop.wakeFd, &wake) != 0 ||
      epoll_ctl(g_loop.readySet, EPOLL_CTL_ADD, g_loop.stopFd, &stop) != 0) {
    CloseSets();
    return false;
  }
  g_loop.keeperStop.store(0);
  g_loop.workerStop.store(0);
  g_loop.keeperWakeAtMs = UINT64_MAX;
  g_loop.keeperRunning.store(1);
  if (!StartThread(GetSocketThreadStackSize(), KeeperThread, nullptr, nullptr)) {
    g_loop.keeperRunning.store(0);
    CloseSets();
    return false;
  }
  g_loop.running.store(1);
  return true;
}

void Stop() {
  if (g_loop.running.load() == 0) {
    return;
  }
  g_loop.keeperStop.store(1);
  Signal(g_loop.wakeFd);
  // The stop stays readable, so every worker's wait returns it.
  g_loop.workerStop.store(1);
  Signal(g_loop.stopFd);
  while (g_loop.keeperRunning.load() != 0 || g_loop.workers.load() != 0) {
    SleepMilliseconds(1);
  }
  std::vector<CQorvServerWinSocket*> left;
  {
    std::lock_guard<std::mutex> hold(g_loop.lock);
    left.swap(g_loop.listeners);
  }
  for (CQorvServerWinSocket* listener : left) {
    listener->m_active.fetch_sub(1);
    listener->ReleaseUse();
  }
  CloseSets();
  g_loop.running.store(0);
}

bool IsKeeperRunning() {
  return g_loop.keeperRunning.load() != 0;
}

bool AddListener(CQorvServerWinSocket* listener) {
  if (g_loop.running.load() == 0) {
    return false;
  }
  int fd = listener->GetListenDescriptor();
  fcntl(fd, F_SETFL, fcntl(fd, F_GETFL) | O_NONBLOCK);
  {
    std::lock_guard<std::mutex> hold(g_loop.lock);
    g_loop.listeners.push_back(listener);
  }
  epoll_event event{};
  event.events = EPOLLIN;
  event.data.ptr = listener;
  if (epoll_ctl(g_loop.keeperSet, EPOLL_CTL_ADD, fd, &event) != 0) {
    std::lock_guard<std::mutex> hold(g_loop.lock);
    g_loop.listeners.erase(
        std::find(g_loop.listeners.begin(), g_loop.listeners.end(), listener));
    return false;
  }
  if (g_loop.workers.load() == 0) {
    SpawnWorker();
  }
  WakeKeeper();
  return true;
}

void WakeKeeper() {
  if (g_loop.running.load() != 0) {
    Signal(g_loop.wakeFd);
  }
}

void ServeStateChanged(CQorvServerConnection* connection, bool timesChanged) {
  if (timesChanged && g_loop.running.load() != 0) {
    {
      std::lock_guard<std::mutex> hold(g_loop.retimeLock);
      g_loop.retime.push_back(connection->GetId());
    }
    WakeKeeper();
  }
  int32_t expected = CQorvServerConnection::Held;
  if (connection->m_state.load() == expected && ShouldServe(connection) &&
      connection->m_state.compare_exchange_strong(expected, CQorvServerConnection::Armed)) {
    Arm(connection, EPOLL_CTL_MOD, false);
  }
}

bool IsParked(CQorvServerConnection* connection) {
  std::lock_guard<std::mutex> hold(g_loop.lock);
  return connection->m_parked;
}

void SetHeldHook(HeldHook hook) {
  g_heldHook.store(hook);
}

void SetAcceptHook(AcceptHook hook) {
  g_acceptHook.store(hook);
}

void SetAdmittedHook(AcceptHook hook) {
  g_admittedHook.store(hook);
}

int64_t KeeperRounds() {
  return g_keeperRounds.load();
}

int64_t RoomLooks() {
  return g_roomLooks.load();
}

int32_t LogIn(CQorvServerConnection* connection, int32_t loggedIn) {
  const bool privileged = loggedIn > 0 && (loggedIn & kQorvLoginPrivileged) != 0;
  const uint32_t account =
      loggedIn > 0 && !privileged ? static_cast<uint32_t>(loggedIn) >> 2 : 0;
  // Its class is stored before it counts as logged in, so that a search for
  // room on another thread never takes it for an ordinary one meanwhile.
  connection->m_privileged.store(privileged ? 1 : 0);
  connection->m_account.store(account);
  if (loggedIn == 0) {
    connection->SetLoggedIn(false);
    return 1;
  }
  connection->SetLoggedIn(true);
  if (privileged || IsKeepAliveListener(connection->m_listener) ||
      WithinOrdinaryBounds(connection)) {
    return 1;
  }
  connection->m_account.store(0);
  connection->SetLoggedIn(false);
  return -1;
}

int32_t RunningThreads() {
  return g_loop.workers.load() + (g_loop.keeperRunning.load() != 0 ? 1 : 0);
}

int32_t IdleWorkers() {
  return g_loop.idleWorkers.load();
}

int32_t LiveConnections() {
  return g_loop.liveConnections.load();
}

}  // namespace QorvEventLoop
