// The pieces of the socket base that talk to the system: pacing and
// time-out values (changeable by tests), sleeping, error classes, waiting on
// a socket and the process's open-file limit.
#pragma once

#include <atomic>
#include <cstdint>
#include <string>

// Millisecond values that pace the socket loops. Each library that carries
// the socket base has its own set; tests shorten them.
struct CQorvSocketTimings {
  // The longest single wait of a blocked read, write or event loop. A read
  // or write blocks in the system until bytes or room come, the connection
  // closes (a close from any thread wakes every wait at once) or its time
  // runs out; a cancel or stop flag, which is only a caller's integer, is
  // looked at between these waits, so one set by another thread is seen
  // within this time.
  std::atomic<uint32_t> flagCheckMs{100};
  // The pause after a transient send error other than a full buffer.
  std::atomic<uint32_t> pauseMs{5};
  // Once some bytes of a read came, the idle time allowed between bytes is
  // at most this.
  std::atomic<uint32_t> readGapCapMs{30000};
  // A frame must arrive whole within its read's time-out plus one second
  // for each this many bytes it announces: one total deadline, which a peer
  // that trickles bytes cannot stretch.
  std::atomic<uint32_t> frameBytesPerSecond{65536};

  void Reset();
};

// What a server grants the peers of a listener without a keep-alive time
// (the database server's command port: nothing else ever closes an idle
// connection there) while they have not logged in. A connection counts as
// not logged in from its accept until the program reads a frame from it
// with a limit above loginFrameLimit (the command server reads with the
// small limit until its session has logged in).
struct CQorvPeerLimits {
  std::atomic<uint32_t> loginFrameLimit{1048576};
  // Connections not logged in from one peer address; more are closed at
  // once after their accept.
  std::atomic<int32_t> maxPerAddress{64};
  // Connections not logged in of one listener; a new one closes the one
  // that has waited longest.
  std::atomic<int32_t> maxNotLoggedIn{512};
  // A connection not logged in is closed when no frame of it came whole for
  // this long (measured from its accept or its last frame).
  std::atomic<uint32_t> notLoggedInIdleMs{30000};
  // Over a bound, a newcomer closes an idle connection not logged in only
  // when that one has been idle this long: a connection that has just come
  // (or just been answered) gets to send its request.
  std::atomic<uint32_t> makeRoomIdleMs{1000};
  // A connection not logged in whose frame has been arriving this long
  // without coming whole (a peer that trickles its bytes holds a thread
  // and a share of the frame budget) goes first when room is made, before
  // a silent one; a login request comes in one piece.
  std::atomic<uint32_t> slowFrameMs{2000};
  // The frame bytes all connections not logged in may hold at once.
  std::atomic<uint64_t> notLoggedInBufferBytes{64ull * 1024 * 1024};
  // TCP keep-alive of accepted sockets: probes after this many idle
  // seconds, every interval seconds, the peer dropped after count misses.
  std::atomic<int32_t> keepAliveIdleSeconds{60};
  std::atomic<int32_t> keepAliveIntervalSeconds{10};
  std::atomic<int32_t> keepAliveCount{6};

  void Reset();
};

CQorvPeerLimits& QorvPeerLimits();

// Reserves bytes of the frame budget of connections not logged in; false
// (nothing reserved) when that would pass the budget.
bool ReserveNotLoggedInBytes(uint64_t bytes);
void ReleaseNotLoggedInBytes(uint64_t bytes);
uint64_t GetNotLoggedInBytes();

CQorvSocketTimings& QorvSocketTimings();

// Sleeps; 0 gives up the rest of the time slice.
void SleepMilliseconds(uint32_t milliseconds);

// True for the errors after which a connection is gone; every other error
// (EINTR, EAGAIN, ENOBUFS, ...) is transient and the operation is retried.
bool IsFatalSocketError(int error);

// Waits until the socket has one of the events or the time passes. 1 when
// an event (or an error or hang-up) is there, 0 when the time passed, -1 on
// failure with errno set. An interrupting signal only restarts the wait.
int WaitForSocket(int fd, short events, uint32_t milliseconds);
// The same, telling in seen which events the system reported (0 unless the
// result is 1).
int WaitForSocket(int fd, short events, uint32_t milliseconds, short& seen);

// A cancel or stop flag: a caller's 32-bit integer that another thread may
// set. Libraries only read it; a null flag never stops anything.
inline bool IsFlagSet(const volatile int32_t* flag) {
  return flag != nullptr && __atomic_load_n(flag, __ATOMIC_SEQ_CST) != 0;
}

// Raises the soft limit of open files to the hard limit, once per process
// (each connection holds one descriptor, so the connection limits of the
// libraries need more than the usual 1024). True when the limit is now the
// hard limit.
bool RaiseOpenFileLimit();

// The dotted IPv4 text and host-order port of the peer (remote) or the local
// end of a socket; the empty text and 0 when the system cannot tell.
void GetSocketEndAddress(int fd, bool remote, std::string& address, int32_t& port);

// Reads a dotted IPv4 literal (four decimal parts of 0 to 255); false for any
// other text, which then has to be resolved by name.
bool ParseDottedQuad(const char* text, uint32_t& networkAddress);
