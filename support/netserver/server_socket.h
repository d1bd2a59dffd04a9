// The TCP server library's worker: listeners by port, an accept thread per
// listener, a thread per accepted connection that runs the program's
// callbacks, the thread and per-port connection limits, and the reaper of
// idle connections.
#pragma once

#include <atomic>
#include <cstdint>
#include <unordered_map>

#include "foundation/locks.h"
#include "support/socket/custom_win_socket.h"
#include "support/socket/socket_module.h"

// Millisecond values of the server's loops; tests shorten them.
struct CQorvServerTimings {
  std::atomic<uint32_t> reaperCollectMs{60000};  // how often stale connections are listed
  std::atomic<uint32_t> reaperCloseMs{15000};    // how often the listed ones are closed
  std::atomic<uint32_t> reaperStepMs{10};
  std::atomic<uint32_t> acceptPauseMs{10};  // pause of an accept loop that cannot accept
  std::atomic<uint32_t> acceptWaitMs{50};   // longest single wait for a connection
  // How long Shutdown waits for the last connection thread to end.
  std::atomic<uint32_t> shutdownWaitMs{60000};
  // The address listeners bind to, in network order (0.0.0.0 unless a test
  // chooses loopback).
  std::atomic<uint32_t> bindAddress{0};

  void Reset();
};

CQorvServerTimings& QorvServerTimings();

// One listening socket. Its connections are registered in the library's
// connection registry and in the listener's own map.
class CQorvServerWinSocket : public CQorvCustomWinSocket {
public:
  CQorvServerWinSocket(int fd, int32_t port);
  ~CQorvServerWinSocket() override;

  // Stops accepting, closes every connection of the listener, then the
  // listening socket (which ends a waiting accept).
  bool Close() override;

  enum class TakeResult { Connection, Idle, Refused, Gone };
  // Waits a little for the next connection. Connection: *taken holds it,
  // with the use that its thread will own. Idle: nothing arrived. Refused:
  // the listener is full, stopped or the accept failed; the caller pauses.
  // Gone: the listening handle is closed.
  TakeResult TakeNextConnection(const volatile int32_t* stop, CQorvCustomWinSocket** taken);

  int32_t GetPort() const { return m_port; }
  bool IsAccepting() const { return m_accepting.load() != 0; }
  std::atomic<int32_t> m_keepAliveForAccepted{0};
  std::atomic<int32_t> m_maxConnections{0};
  // Live connection threads, plus 1 while the accept thread runs.
  std::atomic<int32_t> m_active{1};
  CQorvSocketSyncMap m_connections;

private:
  bool IsFull() const;
  // On a listener without a keep-alive time, the caps on connections that
  // have not logged in (CQorvPeerLimits): false when the peer's address has
  // its share already; at the listener's cap, the one waiting longest is
  // closed to make room.
  bool AdmitNotLoggedIn(CQorvCustomWinSocket* connection);

  std::atomic<int32_t> m_accepting{1};
  const int32_t m_port;
};

class CQorvServerSocket : public CQorvSocketInterface {
public:
  // The first worker of the process clears the stop flag and starts the
  // reaper.
  CQorvServerSocket();
  // Sets the stop flag, shuts every listener down and waits for every
  // thread the library started (so every onDisconnect has run).
  ~CQorvServerSocket() override;

  // 1 when the listener runs; 0 when the port cannot be bound (twice),
  // listening fails, or memory or a thread is short.
  int32_t Listen(int32_t port, QorvConnectionCallback onConnect, QorvConnectionCallback onRead,
                 QorvConnectionCallback onDisconnect);
  int32_t Started(int32_t port);
  // Closes the port's listener and waits until its accept thread and every
  // connection thread have ended (each onDisconnect has returned); 1, also
  // when no listener has the port; 0 when a thread still runs after the
  // shutdown wait (60 s). Must not be called from a callback of that
  // listener's connections.
  int32_t Shutdown(int32_t port);
  int32_t EnumClients(int32_t port, int32_t* ids, int32_t capacity);
  int32_t GetActiveConnections(int32_t port);
  int32_t SetMaxConnections(int32_t port, int32_t count);
  int32_t GetMaxConnections(int32_t port);
  int32_t SetKeepAliveMillis(int32_t port, int32_t milliseconds);
};

// The thread limit and the stack size of new threads (module-wide, also
// before the worker exists).
void SetServerThreadLimit(uint32_t count);
int32_t GetServerThreadLimit();
// Accept and connection threads now running (the reaper is not counted).
int32_t GetServerRunningThreads();
// True while the reaper thread runs.
bool IsReaperRunning();
