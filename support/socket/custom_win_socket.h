// The socket base of the TCP libraries: one object per connection (or
// listening socket) and the registry that finds connections by id.
//
// Lifetime: an object counts its users. Its creator holds the first use;
// every lookup by id takes one more (TryAddUse, under the registry's lock)
// and gives it back with ReleaseUse. The release that brings the count to 0
// takes the object out of its registry and destroys it, so nothing is
// destroyed under a user and no thread ever waits for itself.
//
// Closing: Close may come from any thread at any time. It shuts the socket
// down (which wakes every thread waiting on it at once) and marks the handle
// closed; the descriptor itself is released only when the object is
// destroyed, so its number cannot be handed to another socket while a loop
// may still use it.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <mutex>
#include <string>
#include <unordered_map>
#include <vector>

#include "foundation/locks.h"
#include "foundation/strings.h"
#include "support/socket/socket_types.h"

class CQorvSocketSyncMap;
struct iovec;

class CQorvCustomWinSocket {
public:
  // Takes ownership of the socket `fd` (a connected or listening IPv4 TCP
  // socket): applies the connection options (5 ms send and receive
  // time-outs, no-delay on, no lingering) and reads both end addresses. The
  // id is unique among the objects of `registry`, or of the library's
  // connection registry when none is given; with a registry the object is
  // entered in it until it is destroyed.
  CQorvCustomWinSocket(int fd, int32_t keepAliveMs, CQorvSocketSyncMap* registry);
  virtual ~CQorvCustomWinSocket();
  CQorvCustomWinSocket(const CQorvCustomWinSocket&) = delete;
  CQorvCustomWinSocket& operator=(const CQorvCustomWinSocket&) = delete;

  // Sets the closing flag and closes the handle; safe any number of times
  // from any thread. Always true.
  virtual bool Close();

  void AddUse();
  // Takes a use unless the object is already being destroyed.
  bool TryAddUse();
  // Gives a use back; the last one destroys the object.
  void ReleaseUse();

  // Sends count bytes in pieces of at most 1400. Ends when all are sent, the
  // cancel flag is set, the connection closes, a fatal error occurs or no
  // byte could be sent for longer than the idle time-out (waiting for room
  // to send counts as idle). Returns the bytes sent.
  uint32_t WriteTimed(const void* data, uint32_t count, int32_t timeoutMs,
                      const volatile int32_t* cancel);
  // Receives up to count bytes. Ends when they all came, the cancel flag is
  // set, the peer closed or failed (the handle is then closed), or nothing
  // came for the idle time-out (at most the gap cap once data came).
  uint32_t ReadTimed(void* buffer, uint32_t count, int32_t timeoutMs,
                     const volatile int32_t* cancel);
  // Reads one line into buffer (size at least 1), ended by a NUL: a CR LF
  // ending keeps the CR and puts the NUL over the LF, a lone LF ending keeps
  // the LF. The line must come whole within the time-out. Returns the bytes
  // consumed, the LF included.
  uint32_t ReadLineTimed(char* buffer, uint32_t size, int32_t timeoutMs,
                         const volatile int32_t* cancel);
  // Reads one socket-stream frame into the record (maxLength 0: no limit).
  // The announced size is checked against the limit before anything is
  // allocated, and the frame's buffer grows only as its bytes arrive. The
  // whole frame must come within the time-out plus one second per
  // frameBytesPerSecond bytes it announces, however the bytes trickle in.
  // A limit of 0 or above the login frame limit marks a connection that has
  // not logged in as logged in; until then its buffer counts toward the
  // budget of such connections, and a frame that would pass it fails.
  bool ReadSocketStream(CQorvSocketStream& record, uint32_t maxLength, int32_t timeoutMs,
                        const volatile int32_t* cancel);
  // Writes the record as one frame under the write lock; true when every
  // byte went out. The frame's parts leave together in one call when the
  // system takes them all; a partial send goes on from where it stopped,
  // under the same idle time-out as WriteTimed's. The frame's bytes are
  // those of its parts in order, whatever the calls.
  bool WriteSocketStream(const CQorvSocketStream& record, const volatile int32_t* cancel,
                         int32_t timeoutMs);
  // A loop that serves the connection on the calling thread (the client
  // library's asynchronous connections): onConnect, then onRead whenever
  // data waits (and no other thread reads framed records or holds the read
  // lock, and read events are on), until the connection closes or the stop
  // flag is set; then onDisconnect. It blocks while there is nothing to do
  // and looks at the stop flag at least every flag-check time. (The server
  // library serves its connections from a pool instead; see
  // support/netserver/server_socket.h.)
  void RunEventLoop(QorvConnectionCallback onConnect, QorvConnectionCallback onRead,
                    const volatile int32_t* stop, QorvConnectionCallback onDisconnect);
  // True when a keep-alive is set and the connection has been idle longer.
  bool IsKeepAliveExpired();

  // A server marks the connections it accepts on a listener without a
  // keep-alive time as not logged in (see CQorvPeerLimits); the mark goes
  // with the first frame read under a larger limit, or when the program
  // says the peer has logged in.
  void MarkNotLoggedIn();
  // The program's word on the peer's login: logged in, the connection no
  // longer counts as one that has not; logged out, it does again from now.
  void SetLoggedIn(bool loggedIn);
  bool IsNotLoggedIn() const { return m_notLoggedIn.load() != 0; }
  // The tick of the accept or of the last frame read whole.
  uint32_t GetWaitingSince() const { return m_waitingSince.load(); }
  // True while ReadSocketStream reads a frame that began (its read began)
  // more than ms before now; a frame's read begins when its bytes are
  // there to be read, so this is a peer that has not sent its frame whole
  // in that time.
  bool IsFrameUnfinishedFor(uint32_t ms, uint32_t now) const;
  // TCP keep-alive probes (QorvPeerLimits' times), so that a peer that
  // vanished without closing is found even with no keep-alive time.
  void EnableTcpKeepAlive();

  enum class PollResult { Closed, Gone, DataWaiting, Nothing };
  // Waits up to waitMs (0: not at all) for data or a close and tells what is
  // there without consuming it. After a wait the system's word on plain
  // data suffices; a close, an error or anything unusual beside it is told
  // by a peek, as it is without a wait.
  PollResult Poll(uint32_t waitMs);
  // True when a read callback may run now: read events are on and no other
  // thread is inside or waiting for the read lock.
  bool CanServeRead() const;

  // The read lock serialises framed reads and holders of ReadLock; while a
  // thread is inside or waiting for it, the event loop calls no onRead.
  void ReadLock();
  void ReadUnlock();
  void WriteLock();
  void WriteUnlock();

  uint32_t GetId() const { return m_id; }
  // The system handle while open, -1 once closed.
  int32_t GetHandle() const { return m_handle.load(); }
  bool IsOpen() const { return m_handle.load() != -1; }
  bool IsClosing() const { return m_closing.load() != 0; }
  int32_t GetRemotePort() const { return m_remotePort.load(); }
  int32_t GetLocalPort() const { return m_localPort.load(); }
  std::string GetRemoteAddress() { return m_remoteAddress.GetText(); }
  std::string GetLocalAddress() { return m_localAddress.GetText(); }
  // Copies the remote address with its NUL when it is shorter than size;
  // else the buffer becomes the empty text (when it has room) and false.
  bool CopyRemoteAddress(char* buffer, int32_t size);
  // Keep-alive := ms and last activity := now.
  void SetKeepAlive(int32_t milliseconds);
  int32_t GetKeepAlive() const { return m_keepAlive.load(); }
  uint32_t GetLastActivity() const { return m_lastActivity.load(); }
  // Off: no read callback runs for the connection until it is on again.
  void SetReadEventsEnabled(bool enabled);
  bool AreReadEventsEnabled() const { return m_readEventsEnabled.load() != 0; }
  int32_t GetReadWaiters() const { return m_readWaiters.load(); }
  // A write that looked once (a time-out of 0) and stopped because the
  // system's send buffer was full marks the connection as waiting for room;
  // any other end of a write clears the mark. The server library serves
  // such a connection again when it can take more, not when data comes.
  void SetWaitingForRoom(bool waiting) { m_waitingForRoom.store(waiting ? 1 : 0); }
  bool IsWaitingForRoom() const { return m_waitingForRoom.load() != 0; }
  // From the first such write on, the system holds at most kUnsentLowWater
  // bytes of the connection that have not left yet (TCP_NOTSENT_LOWAT): the
  // connection can take more as soon as the peer takes some, so a peer that
  // reads, however slowly, is seen to make progress, and one that reads
  // nothing does not hold megabytes of the system's memory.
  void LimitUnsentBytes();
  static constexpr int kUnsentLowWater = 128 * 1024;
  int32_t GetUseCount() const { return m_uses.load(); }

protected:
  // Shuts the socket down and marks the handle closed; the closing flag is
  // left as it is.
  void CloseHandle();
  // Called on the thread that made the change, when something that decides
  // whether the connection can be served changed: the read lock was left,
  // read events came on, the connection closed, or (timesChanged) its
  // keep-alive was set or its login changed, which move its deadlines. The
  // server's connections re-arm their watch here. It must not block, and
  // must not take a lock that a caller of these operations may hold.
  virtual void OnServeStateChanged(bool timesChanged) { (void)timesChanged; }
  // The descriptor, valid until destruction (also after Close).
  int GetDescriptor() const { return m_fd; }

private:
  // Receives once: false when the connection is closed or failed; true with
  // 0 bytes when nothing came within waitMs. waitFirst: the bytes are not
  // expected to be there yet, so the wait comes before the receive instead
  // of after a receive that finds nothing.
  bool ReceiveOnce(void* buffer, uint32_t count, bool peek, uint32_t& received, uint32_t waitMs,
                   bool waitFirst = false);
  // Wakes a RunEventLoop that waits for the read lock or read events, then
  // calls OnServeStateChanged.
  void NotifyServeState(bool timesChanged);
  // Sleeps until CanServeRead, a close, a notice or waitMs.
  void WaitForServeState(uint32_t waitMs);
  // frameMs (0: none) is a total deadline counted from frameStart;
  // waitFirst as for ReceiveOnce, until the first bytes came.
  uint32_t ReadTimedFrom(uint8_t* buffer, uint32_t count, int32_t timeoutMs,
                         const volatile int32_t* cancel, bool dataCameBefore,
                         uint32_t frameStart = 0, uint32_t frameMs = 0, bool waitFirst = false);
  // Sends the parts (count of them, total bytes together) as one stream of
  // bytes: as many as the system takes in each call, with WriteTimed's
  // idle time-out and flag checks. The last activity moves as WriteTimed's
  // pieces would have moved it: after a call that leaves bytes behind, and
  // at the end when a part was longer than one piece (longPart). Returns
  // the bytes sent.
  uint64_t WriteGathered(iovec* parts, int count, uint64_t total, int32_t timeoutMs,
                         const volatile int32_t* cancel, bool longPart);
  bool ReadFrameBody(uint8_t*& body, uint32_t size, int32_t timeoutMs,
                     const volatile int32_t* cancel, uint32_t frameStart, uint32_t frameMs,
                     bool counted, uint64_t& reserved);
  void CountReceived(uint32_t bytes, long double startMs);

  CQorvSyncAnsiString m_remoteAddress;
  CQorvSyncAnsiString m_localAddress;
  std::atomic<int32_t> m_uses{1};
  std::atomic<int32_t> m_closing{0};
  CQorvLock m_readLock;
  CQorvLock m_writeLock;
  CQorvSocketSyncMap* m_registry = nullptr;
  std::atomic<int32_t> m_readWaiters{0};
  std::atomic<int32_t> m_readEventsEnabled{1};
  std::atomic<int32_t> m_waitingForRoom{0};
  std::atomic<int32_t> m_unsentLimited{0};
  uint32_t m_id = 0;
  const int m_fd;
  std::atomic<int32_t> m_handle;
  std::atomic<int32_t> m_localPort{0};
  std::atomic<int32_t> m_remotePort{0};
  std::atomic<int32_t> m_keepAlive{0};
  std::atomic<uint32_t> m_lastActivity{0};
  std::atomic<int32_t> m_notLoggedIn{0};
  std::atomic<uint32_t> m_waitingSince{0};
  // Set while ReadSocketStream reads a frame, and the tick it began.
  std::atomic<int32_t> m_frameReading{0};
  std::atomic<uint32_t> m_frameStart{0};
  // Set by a frame written whole, cleared by a poll that saw data: a frame
  // read then waits for its first bytes before it receives (a request's
  // answer cannot have come already).
  std::atomic<int32_t> m_replyAwaited{0};
  // For RunEventLoop's waits on the read lock and read events.
  std::mutex m_stateMutex;
  std::condition_variable m_stateChanged;
  std::atomic<int32_t> m_stateWaiters{0};
};

// Connections by id. The map does not own its objects: entries are raw
// pointers that an object removes from its registry before it is destroyed.
class CQorvSocketSyncMap {
public:
  CQorvSocketSyncMap() = default;
  ~CQorvSocketSyncMap() = default;
  CQorvSocketSyncMap(const CQorvSocketSyncMap&) = delete;
  CQorvSocketSyncMap& operator=(const CQorvSocketSyncMap&) = delete;

  // The object with one more use (the caller gives it back), or null; id 0
  // gives null.
  CQorvCustomWinSocket* Find(uint32_t id);
  // Close of the object, when there is one; false when none.
  bool CloseById(uint32_t id);
  // Enters the object under its id; a null object or id 0 is not entered.
  // Returns the object that was entered under the id before, or null.
  CQorvCustomWinSocket* Add(CQorvCustomWinSocket* object);
  // Erases the id's entry and returns the object it held, or null.
  CQorvCustomWinSocket* Remove(uint32_t id);
  // Erases the entry only when it holds this object.
  bool Remove(CQorvCustomWinSocket* object);
  // Takes one entry out and returns its object with one more use, or null
  // when the map is empty.
  CQorvCustomWinSocket* TakeAny();
  // Close of every object.
  void CloseAll();
  // Up to capacity ids; returns how many were written.
  int32_t ListIds(int32_t* ids, int32_t capacity);
  // Calls visit for every object, under the map's lock: visit must not
  // take another registry's lock or wait.
  void Visit(const std::function<void(CQorvCustomWinSocket*)>& visit);
  // The ids whose keep-alive has expired or whose handle is closed; empty
  // when there are none or memory is short.
  std::vector<uint32_t> ListStale();
  int32_t Count();
  bool Contains(uint32_t id);

private:
  CQorvLock m_lock;
  std::unordered_map<uint32_t, CQorvCustomWinSocket*> m_map;
};
