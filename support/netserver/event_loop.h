// The TCP server library's event loop, the engine behind server_socket.h:
// the system's readiness sets (epoll), the keeper thread that accepts and
// keeps the deadlines, the pool of workers, and the parked connections.
// One per library, from the first worker singleton to the last one's end.
#pragma once

#include <cstdint>

class CQorvServerWinSocket;
class CQorvServerConnection;

namespace QorvEventLoop {

// Makes the system's watch sets and starts the keeper; false when that is
// impossible (the listeners then cannot start).
bool Start();
// Ends the keeper and every worker. The listeners are shut down before.
void Stop();
bool IsKeeperRunning();
// The keeper takes the listener's connections from now on. It takes over
// the caller's use of the listener and the listener's first active count,
// and gives both back once the listener has closed. False when the event loop
// does not run (nothing is taken over).
bool AddListener(CQorvServerWinSocket* listener);
// Makes the keeper look at its listeners and times again.
void WakeKeeper();
// The connection's state changed on some thread (see
// CQorvCustomWinSocket::OnServeStateChanged).
void ServeStateChanged(CQorvServerConnection* connection, bool timesChanged);

// Whether the connection waits parked, in its listener's idle order (the
// order in which newcomers and pressure close idle connections).
bool IsParked(CQorvServerConnection* connection);

// For tests: called on the worker that parks a connection whose data it may
// not read yet, right after the connection is marked Held (from then on a
// change on another thread may arm it, and another worker may serve and end
// it) and before the worker's last looks at it. Null: none.
using HeldHook = void (*)(CQorvServerConnection* connection);
void SetHeldHook(HeldHook hook);

// For tests: called on the keeper before it takes the waiting connections
// of a listener (a batch of up to 256). Null: none.
using AcceptHook = void (*)();
void SetAcceptHook(AcceptHook hook);
// For tests: called on the keeper right after it has admitted a newcomer,
// before it takes the next of the batch. Null: none.
void SetAdmittedHook(AcceptHook hook);
// For tests: the keeper's rounds done (each a wait for events and what it
// does after it). A round that ends after the count was read has finished
// any batch of newcomers the keeper was taking when it was read.
int64_t KeeperRounds();
// The looks at every connection of a listener that the keeper's searches for
// room have made (one a batch of newcomers, however many come in it).
int64_t RoomLooks();

// The program's word on the peer's login (SetSocketLoggedIn's value, see
// netserver_exports.h). An ordinary login on a listener without a keep-alive
// time must keep the bounds of such connections: 1, or -1 when it would
// pass one and is refused (the connection then counts as not logged in).
int32_t LogIn(CQorvServerConnection* connection, int32_t loggedIn);

int32_t RunningThreads();
// Workers that wait for a connection.
int32_t IdleWorkers();
int32_t LiveConnections();

}  // namespace QorvEventLoop
