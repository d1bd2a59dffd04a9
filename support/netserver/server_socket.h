// The TCP server library's worker: listeners by port, the connections they
// accept, the thread and per-port connection limits, and the deadlines of
// idle connections.
//
// How connections are served
//
//   An idle connection costs no thread and no processor time: it waits in
//   the system (epoll) until its peer sends something or it closes.
//
//   - The keeper, one thread per library: accepts the connections of every
//     listener (it blocks until one arrives or something wakes it), admits
//     or refuses them against the limits, and closes parked connections
//     whose time is up. It sleeps until the earliest of those times.
//   - The workers, a pool of at most the thread limit (SetMaxThreadCount;
//     the pool grows when every worker is busy, beyond a few only while
//     they are blocked in callbacks (CQorvServerTimings::promptWorkers), and
//     shrinks when workers stay idle): each blocks in the system until one
//     connection has data (or has closed), takes that connection, and runs
//     the program's callbacks for it. A connection is served by one worker
//     at a time, so one connection's callbacks never run at the same time;
//     different connections' callbacks do, on up to thread-limit workers
//     at once.
//
//   A connection is parked (watched by the system, no thread on it) from
//   its accept, and again whenever its callback has returned and no data
//   waits, or its callback has left part of a write for the event loop: a
//   write with a time-out of 0 (WriteBuffers, SendFileRange) that stopped
//   because the system's buffer was full. Such a connection is watched for
//   room instead of data, and its callback runs again as soon as the peer
//   has taken enough, whether data waits or not; its data (the peer's next
//   request) is not looked at until a callback's write has sent all it was
//   given. So a peer that reads slowly holds no worker. While parked it is
//   closed when its time is up:
//     - first data: it has sent nothing within the first-data time after its
//       accept (CQorvServerTimings::firstDataMs, 10 s unless a program sets
//       QORV_FIRST_DATA_MS);
//     - keep-alive: it has been idle longer than its keep-alive time
//       (SetKeepAliveMillis, SetSocketKeepAliveMillis);
//     - not logged in: on a listener without a keep-alive time, no whole
//       frame came for CQorvPeerLimits::notLoggedInIdleMs while it had not
//       logged in.
//   On a listener with a keep-alive time and a maximum (the web server's),
//   room is made before anyone is refused: once the open connections reach
//   pressurePercent of the maximum, parked connections idle for
//   pressureIdleMs are closed, longest idle first; at the maximum a
//   newcomer closes the longest-idle parked connection (one waiting for
//   room counts as idle since it was parked), and while none is parked
//   newcomers wait in the system's backlog. On a listener without a
//   keep-alive time (the database server's), connections that have not
//   logged in are bounded per peer address and in all (CQorvPeerLimits): a
//   newcomer over a bound is admitted and closes a connection of that kind:
//   first one whose frame has been arriving for slowFrameMs without coming
//   whole (its worker waits for the rest), else one that has idled for
//   makeRoomIdleMs, one that has sent nothing before one that has been
//   answered, the longest waiting first. One that a worker serves
//   otherwise, or whose request has come and waits for a worker, is never
//   closed to make room. There, connections logged in with ordinary
//   accounts (the program's word, SetSocketLoggedIn) are bounded per
//   account, per peer address and in all (accountConnections and the
//   others): a login that would pass a bound is refused; those logged in
//   with privileged accounts are not bounded. At the listener's maximum
//   every newcomer is still taken at once, so the system's queue of waiting
//   peers keeps moving: a slow frame or a connection that has sent nothing
//   for makeRoomIdleMs makes room for it, and for a newcomer whose request
//   has come already also one that has been answered and idles, or one
//   that has sent nothing yet; when none of those may go, one not logged
//   in of the address that holds most connections not logged in or logged
//   in with ordinary accounts goes however young (a frame just begun,
//   silence or an answer a moment ago): for a newcomer whose request has
//   come from any address, for a silent one only from an address holding
//   fewer; when none of that address's may go, one of the address holding
//   next most, of those holding more than the newcomer's own, and so on.
//   So peers that fill the listener and keep every connection busy
//   a moment cannot keep other addresses out, nor a client of their own
//   address (the web server's pool). Last, for a newcomer whose request has
//   come, a connection logged in with an ordinary account that waits for
//   its next request goes (of the address holding most first, the longest
//   waiting first); one logged in with a privileged account never does.
//   When none may go the newcomer is closed.
//
// Callbacks (each takes the connection id; any may be null):
//   onConnect     once, on a worker, before anything else;
//   onRead        whenever data waits, no other thread is inside or waiting
//                 for the connection's read lock, and read events are on.
//                 It reads what it needs with the read exports, which block
//                 (never spin) until the bytes come, the connection closes
//                 or their time-out passes. While unread data remains it is
//                 called again;
//   onDisconnect  once, when the connection has closed (the peer closed,
//                 Disconnect, a time that ran out, its listener's Shutdown,
//                 the library's end), after which the id is gone.
//
// Who may call what, from which thread:
//   - Program threads may call any export at any time; the per-connection
//     exports from any number of threads at once on one connection (the
//     read and write locks order framed reads and writes).
//   - Callbacks may call every per-connection export, on their own
//     connection or others, and Listen, SetMaxConnections and the other
//     settings; they must not call Shutdown of their own listener or the
//     library's last QORDllEnd, which wait for every callback of the
//     listener to return.
//   - A close from any thread (Disconnect, Shutdown, the keeper) wakes every
//     read and write that waits on the connection at once; a cancel or stop
//     flag is looked at between waits of at most
//     CQorvSocketTimings::flagCheckMs.
#pragma once

#include <atomic>
#include <cstdint>
#include <unordered_map>

#include "foundation/locks.h"
#include "support/socket/custom_win_socket.h"
#include "support/socket/socket_module.h"

// Millisecond values and bounds of the server; tests shorten them.
struct CQorvServerTimings {
  // A connection that has sent nothing this long after its accept is
  // closed (0: never). A program chooses its own through the environment
  // variable QORV_FIRST_DATA_MS, read when a listener starts.
  std::atomic<uint32_t> firstDataMs{10000};
  // On a listener with a keep-alive time and a maximum: from this share of
  // the maximum (percent) on, parked connections idle for pressureIdleMs
  // are closed, longest idle first.
  std::atomic<uint32_t> pressurePercent{75};
  std::atomic<uint32_t> pressureIdleMs{1000};
  // After a callback, how long its worker waits for the same connection's
  // next request (blocked in the system, not polling) before it hands the
  // connection back: a client that asks again soon is served by the same
  // worker, without a hand-over to another thread. Only while the pool is
  // below the thread limit and another worker waits for the other
  // connections; 0: at once.
  std::atomic<uint32_t> serveLingerMs{20};
  // A worker beyond the one that always waits ends after this long idle.
  std::atomic<uint32_t> workerIdleMs{30000};
  // When a callback begins and no other worker waits for connections, one
  // more worker is started at once while the pool has fewer than
  // promptWorkers (0: as many as the machine has processors). Beyond them a
  // worker is added only once every worker has been inside a callback for
  // blockedMs without any callback returning: workers busy with short
  // callbacks free themselves sooner than a new thread would help, and a
  // burst of them (hundreds of slow peers each sending a byte at once)
  // would otherwise leave a thread behind for each.
  std::atomic<uint32_t> promptWorkers{0};
  std::atomic<uint32_t> blockedMs{2};
  // A listener pauses this long when the system refuses an accept for want
  // of descriptors or memory.
  std::atomic<uint32_t> acceptPauseMs{100};
  // How long Shutdown waits for the last connection of a listener to end.
  std::atomic<uint32_t> shutdownWaitMs{60000};
  // The address listeners bind to, in network order (0.0.0.0 unless a test
  // chooses loopback).
  std::atomic<uint32_t> bindAddress{0};
  // On a listener without a keep-alive time: the connections logged in with
  // ordinary accounts (see SetSocketLoggedIn) that one account, one peer
  // address and all of them together may hold (0: no bound; -1 in all:
  // three quarters of the listener's maximum). A program chooses its own
  // through the environment variables QORV_ACCOUNT_CONNECTIONS,
  // QORV_ADDRESS_CONNECTIONS and QORV_ORDINARY_CONNECTIONS, read when a
  // listener starts.
  std::atomic<int32_t> accountConnections{16};
  std::atomic<int32_t> addressConnections{64};
  std::atomic<int32_t> ordinaryConnections{-1};

  void Reset();
};

CQorvServerTimings& QorvServerTimings();

class CQorvServerConnection;

// One listening socket. Its connections are registered in the library's
// connection registry and in the listener's own map.
class CQorvServerWinSocket : public CQorvCustomWinSocket {
public:
  CQorvServerWinSocket(int fd, int32_t port, QorvConnectionCallback onConnect,
                       QorvConnectionCallback onRead, QorvConnectionCallback onDisconnect);
  ~CQorvServerWinSocket() override;

  // Stops accepting, closes every connection of the listener, then the
  // listening socket, and tells the keeper.
  bool Close() override;

  int32_t GetPort() const { return m_port; }
  bool IsAccepting() const { return m_accepting.load() != 0; }
  // A maximum is set and the connections counted against it reach it.
  bool IsFull() const;
  int GetListenDescriptor() const { return GetDescriptor(); }

  const QorvConnectionCallback m_onConnect;
  const QorvConnectionCallback m_onRead;
  const QorvConnectionCallback m_onDisconnect;
  // The first-data time of the connections this listener accepts.
  const uint32_t m_firstDataMs;
  // The bounds of its connections logged in with ordinary accounts: of one
  // account, of one peer address, in all (0: none; -1 in all: three
  // quarters of the maximum).
  const int32_t m_accountBound;
  const int32_t m_addressBound;
  const int32_t m_ordinaryBound;
  std::atomic<int32_t> m_keepAliveForAccepted{0};
  std::atomic<int32_t> m_maxConnections{0};
  // The keeper's share (until it lets the listener go) plus one for each
  // connection that has not ended yet.
  std::atomic<int32_t> m_active{1};
  // Connections counted against the maximum: accepted, not yet ended and
  // not closed to make room.
  std::atomic<int32_t> m_counted{0};
  // The keeper stopped taking connections (full, or the system refused).
  std::atomic<int32_t> m_paused{0};
  CQorvSocketSyncMap m_connections;

  // The keeper's own, under the event loop's lock: the parked connections from
  // the longest idle on, when the listener may take connections again
  // after a refusal, and when to look at its pressure again.
  CQorvServerConnection* m_idleFirst = nullptr;
  CQorvServerConnection* m_idleLast = nullptr;
  uint64_t m_retryAtMs = 0;
  uint64_t m_pressureWakeMs = UINT64_MAX;

private:
  std::atomic<int32_t> m_accepting{1};
  const int32_t m_port;
};

// One accepted connection.
class CQorvServerConnection : public CQorvCustomWinSocket {
public:
  // Busy: a worker serves it. Armed: the system watches it for the next
  // worker. Held: data waits that no callback may read yet (the read lock
  // is held elsewhere, or read events are off); a change re-arms it.
  enum State : int32_t { Busy, Armed, Held };

  CQorvServerConnection(int fd, int32_t keepAliveMs, CQorvServerWinSocket* listener,
                        uint32_t peerAddress);

  CQorvServerWinSocket* const m_listener;
  // The peer's IPv4 address in network order.
  const uint32_t m_peerAddress;
  const uint32_t m_acceptedTick;
  std::atomic<int32_t> m_state{Busy};
  // Counted against the listener's maximum (until it ends or is closed to
  // make room).
  std::atomic<int32_t> m_countedInListener{1};
  std::atomic<int32_t> m_dataSeen{0};
  // Its worker waits a moment for its next request (serveLingerMs) after a
  // callback: it may make room as a parked one may.
  std::atomic<int32_t> m_lingering{0};
  // The program's word on the peer's login (SetSocketLoggedIn), while it
  // counts as logged in: an account that always finds room, or the number
  // of an ordinary account (0: one the program did not name).
  std::atomic<int32_t> m_privileged{0};
  std::atomic<uint32_t> m_account{0};
  // Only the worker that serves it touches this.
  bool m_connectCalled = false;

  int LoopDescriptor() const { return GetDescriptor(); }

  // The event loop's own, under its lock.
  bool m_parked = false;
  // Also read without the lock, to judge whether it has idled long enough.
  std::atomic<uint32_t> m_parkedTick{0};
  uint64_t m_dueMs = UINT64_MAX;
  CQorvServerConnection* m_idlePrevious = nullptr;
  CQorvServerConnection* m_idleNext = nullptr;

protected:
  void OnServeStateChanged(bool timesChanged) override;
};

class CQorvServerSocket : public CQorvSocketInterface {
public:
  // The first worker of the process clears the stop flag and starts the
  // keeper.
  CQorvServerSocket();
  // Sets the stop flag, shuts every listener down, waits until every
  // callback has returned (so every onDisconnect has run) and ends the
  // keeper and the workers.
  ~CQorvServerSocket() override;

  // 1 when the listener runs; 0 when the port cannot be bound (twice),
  // listening fails, or memory or the keeper is short.
  int32_t Listen(int32_t port, QorvConnectionCallback onConnect, QorvConnectionCallback onRead,
                 QorvConnectionCallback onDisconnect);
  int32_t Started(int32_t port);
  // Closes the port's listener and waits until every connection of it has
  // ended (each onDisconnect has returned); 1, also when no listener has
  // the port; 0 when one is still served after the shutdown wait (60 s).
  // Must not be called from a callback of that listener's connections.
  int32_t Shutdown(int32_t port);
  int32_t EnumClients(int32_t port, int32_t* ids, int32_t capacity);
  int32_t GetActiveConnections(int32_t port);
  int32_t SetMaxConnections(int32_t port, int32_t count);
  int32_t GetMaxConnections(int32_t port);
  int32_t SetKeepAliveMillis(int32_t port, int32_t milliseconds);
};

// The thread limit (the bound of the worker pool) and the stack size of new
// threads (module-wide, also before the worker exists).
void SetServerThreadLimit(uint32_t count);
int32_t GetServerThreadLimit();
// The keeper and the workers now running.
int32_t GetServerRunningThreads();
// True while the keeper runs.
bool IsReaperRunning();
// Connections accepted and not yet ended (their onDisconnect returned and
// the library let them go).
int32_t GetServerLiveConnections();
// True once the library's end has begun: workers end every connection.
bool IsServerStopping();
