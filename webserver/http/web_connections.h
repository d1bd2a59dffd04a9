// What the HTTP server keeps of each open connection between the library's
// read callbacks: the bytes that arrived past the requests served so far
// (the start of the next request, or whole pipelined requests), when that
// next request began to arrive, and how many requests the connection has
// had. A callback that finds only part of a request, its head or its body,
// keeps the bytes here and returns, so a client that sends slowly holds no
// thread; and the part of a response the client has not taken yet waits
// here while the connection waits for room in the event loop, so a client
// that reads slowly holds none either. The server's timer closes a
// connection whose head has not come whole within the head time-out, whose
// body has not come within its time, or whose response has not gone within
// its time.
//
// The table is shared by the callbacks of every connection and the timer;
// it has its own lock, held only for lookups. A connection's state belongs
// to the one callback that has taken it (Begin) until that callback gives
// it back (End).
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <unordered_map>
#include <vector>

// Bytes received and not used yet: added at the end, taken from the front,
// without clearing the room they are read into.
class CQorvByteQueue {
public:
  CQorvByteQueue() = default;
  CQorvByteQueue(const CQorvByteQueue&) = delete;
  CQorvByteQueue& operator=(const CQorvByteQueue&) = delete;

  // Never null (an empty queue gives a pointer to nothing).
  const char* Data() const { return m_data ? m_data.get() + m_start : ""; }
  size_t Size() const { return m_end - m_start; }
  bool Empty() const { return m_end == m_start; }
  size_t Capacity() const { return m_capacity; }
  // Room for at least `bytes` more at the end (the bytes move to the front
  // or the buffer grows): where to write them; null when memory is short.
  char* Room(size_t bytes);
  // `bytes` written into the room are now part of the queue.
  void Added(size_t bytes) { m_end += bytes; }
  // The first `bytes` are used.
  void Take(size_t bytes);
  // Room for `total` bytes in all (the bytes kept), grown to exactly that
  // when it has less: a body whose length is known is read into memory of
  // its size, not of the next power of two. False when memory is short.
  bool Reserve(size_t total);
  // Empty, keeping the memory / giving it back.
  void Clear() { m_start = m_end = 0; }
  void Release();
  // The queue holds a copy of these bytes (memory of their size); false
  // when memory is short.
  bool Assign(const char* bytes, size_t count);

private:
  // The kept bytes into new memory of `capacity` bytes, at its front;
  // false (nothing changed) when memory is short.
  bool MoveTo(size_t capacity);

  std::unique_ptr<char[]> m_data;
  size_t m_capacity = 0;
  size_t m_start = 0;
  size_t m_end = 0;
};

// Milliseconds of the steady clock (the transport's deadlines; the clock
// that tests may move for sessions is not used here).
uint64_t QorvMonotonicMs();

class CQorvHttpResponse;

// What a whole request head says of the body after it, as far as the
// server must know to wait for the body before it reads the request. It
// only decides when the request is read: the request reader checks the
// head and the body as ever and refuses what is malformed, so anything odd
// here is read at once (kReadNow) and answered by the reader.
struct CQorvBodyFraming {
  enum Kind { kNone, kLength, kChunked, kReadNow };
  Kind kind = kNone;
  uint64_t length = 0;           // kLength: the body's bytes
  bool expectsContinue = false;  // HTTP/1.1 with "Expect: 100-continue"
};

// How far the chunks of a chunked body have been looked at, from the end
// of the head on; the next look goes on from there.
struct CQorvChunkScan {
  size_t at = 0;            // the next chunk-size line (or trailer line)
  uint64_t total = 0;       // the data bytes of the chunks passed
  uint64_t announced = 0;   // with the size of the chunk whose data is awaited
  bool trailer = false;     // the last chunk has come: trailer lines follow
  size_t trailerBytes = 0;
};

// The rest of a response that the client has not taken yet. The server
// sends more each time the connection can take it and keeps the rest here
// meanwhile; a body in memory stays in the response, and so does a file
// body's open descriptor, which `file` names (the response closes it).
struct CQorvPendingReply {
  CQorvPendingReply();
  ~CQorvPendingReply();
  CQorvPendingReply(const CQorvPendingReply&) = delete;
  CQorvPendingReply& operator=(const CQorvPendingReply&) = delete;

  bool Done() const {
    return headSent == head.size() && bodySent == bodySize && fileSent == fileSize;
  }

  std::unique_ptr<CQorvHttpResponse> response;  // holds a body in memory
  std::string head;                             // the status and header lines
  size_t headSent = 0;
  const char* body = nullptr;
  int64_t bodySize = 0;
  int64_t bodySent = 0;
  int file = -1;          // the response's descriptor, not closed here
  int64_t fileSize = 0;   // exactly what the header announced
  int64_t fileSent = 0;
  uint64_t deadlineMs = 0;      // it must have gone whole by then
  uint64_t lastProgressMs = 0;  // when the client last took a byte
  bool keepAlive = false;       // the connection serves a next request after it
  // The access-log line written once it has gone (or failed).
  std::u16string address;
  int32_t clientPort = 0;
  int32_t serverPort = 0;
  std::u16string method;
  std::u16string url;
  int32_t status = 0;
};

struct CQorvWebConnection {
  CQorvByteQueue pending;    // bytes not used yet
  size_t scanned = 0;        // bytes of pending known not to end a request head
  uint64_t headStartMs = 0;  // when the first byte of the next request came; 0 = none
  uint64_t lastByteMs = 0;   // when the client last sent a byte
  // A request whose head has come whole and whose body is awaited.
  size_t headEnd = 0;        // the head's bytes at the front of pending; 0 = none
  CQorvBodyFraming framing;
  CQorvChunkScan chunks;
  uint64_t bodyDueMs = 0;    // the body must have come by then
  // The most bytes its page takes in a body (asked once the head has come
  // and the body is awaited; -1 until then).
  int64_t bodyLimit = -1;
  // The bytes the awaited body holds from its head on (the head and the
  // whole length it announced; for chunks its page's bound), counted
  // against the held-bytes bounds; 0 while none is awaited.
  uint64_t reservedBytes = 0;
  // The window the body's rate is measured over: when it began and the
  // bytes of the request that had come by then.
  uint64_t windowStartMs = 0;
  uint64_t windowStartBytes = 0;
  bool continueSent = false; // "100 Continue" has gone for it
  std::unique_ptr<CQorvPendingReply> reply;  // a response not taken whole yet
  int32_t requests = 0;      // requests answered on the connection
  bool addressKnown = false; // the three below have been asked of the library
                             // (at its first callback)
  std::u16string address;    // the client's address, port, and the local port
  int32_t clientPort = 0;
  int32_t serverPort = 0;
  bool busy = false;         // a callback holds the state
  bool closing = false;      // the timer is closing the connection
  size_t heldBytes = 0;      // the memory of pending counted in the table's total
};

// The bounds of the bytes that requests waiting for their bodies hold.
struct CQorvHeldBytesBounds {
  uint64_t total = 0;       // every connection's together
  uint64_t perAddress = 0;  // the connections of one client address together
};

// The pace a body must keep while it is awaited: every window of windowMs
// from the end of its head brings windowBytes of it, or the rest of it.
struct CQorvBodyPace {
  uint64_t windowMs = 0;  // 0: no window is checked
  uint64_t windowBytes = 0;
};

// A connection the timer closes: what was overdue, and for a response the
// rest of it (for its log line).
struct CQorvOverdueConnection {
  enum Kind { kHead, kBody, kReply };
  int32_t id = 0;
  Kind kind = kHead;
  std::unique_ptr<CQorvPendingReply> reply;
};

class CQorvWebConnections {
public:
  // The connection's state, made on its first callback, for the calling
  // callback; null when the timer is closing the connection, another
  // callback holds it, or memory is short.
  CQorvWebConnection* Begin(int32_t id);
  // Gives the state back (forgetting it when the connection was removed
  // meanwhile).
  void End(int32_t id, CQorvWebConnection* state);
  // Forgets the connection (it has closed or is being closed); a state a
  // callback holds goes when that callback gives it back.
  void Remove(int32_t id);
  // For the calling callback's state, whose request awaits its body: counts
  // `bytes` (its reservedBytes) held by it from now on when that keeps the
  // held bytes of every connection, and of those of its client address,
  // within the bounds; false, with nothing counted, when it does not.
  bool Reserve(CQorvWebConnection& state, uint64_t bytes, const CQorvHeldBytesBounds& bounds);
  // The connections that no callback holds and that are overdue at `now`
  // (milliseconds of QorvMonotonicMs): part of a request head that has
  // taken longer than headTimeoutMs since its first byte; a body past its
  // deadline, idleTimeoutMs without a byte, or short of its pace in a
  // window; a response past its deadline or idleTimeoutMs without the
  // client taking a byte. Each is marked closing (no callback takes it any
  // more) and returned, with the rest of its response; the state goes when
  // the connection is removed.
  std::vector<CQorvOverdueConnection> TakeOverdue(uint64_t now, uint64_t headTimeoutMs,
                                                  uint64_t idleTimeoutMs,
                                                  const CQorvBodyPace& pace);
  int32_t Count();
  // The memory that the states' buffers hold together (as last given
  // back), a body's reservation counted whole.
  uint64_t HeldBytes() const { return m_heldBytes.load(); }
  // The same for the connections of one client address.
  uint64_t HeldBytesOf(const std::u16string& address);

private:
  // The state holds `bytes` from now on: the total and its address's
  // share follow (under m_mutex).
  void CountHeld(CQorvWebConnection& state, size_t bytes);

  std::mutex m_mutex;
  std::unordered_map<int32_t, std::unique_ptr<CQorvWebConnection>> m_states;
  std::atomic<uint64_t> m_heldBytes{0};
  std::unordered_map<std::u16string, uint64_t> m_heldByAddress;
};

// Where the head of the request at the start of `bytes` ends: the offset
// just past the empty line that ends the header lines (or past the first
// line when it is a request line that the reader refuses, as
// QorvHttpReadRequestLine reads it: nothing after it is waited for), or 0
// while the head is not whole. Leading empty lines belong to
// the head. `scanned` (updated) skips bytes already looked at.
size_t QorvHttpHeadEnd(const char* bytes, size_t size, size_t& scanned);

// The framing of the body after the whole head of `size` bytes; a length
// above maxLength is read at once (the reader refuses it).
CQorvBodyFraming QorvHttpBodyFraming(const char* head, size_t size, uint64_t maxLength);

// Looks at the chunks of a chunked body that have come since the last look
// (`bytes` holds the head and what followed it): true when the body has
// come whole, with its trailer lines, or cannot be one that the reader
// takes (a chunk size that is not hex digits, a line too long, more data
// than maxLength, a trailer line without a colon, trailer lines beyond
// maxTrailer bytes), so it is read at once; false while more must come.
bool QorvHttpChunksWhole(const char* bytes, size_t size, CQorvChunkScan& scan, uint64_t maxLength,
                         size_t maxTrailer);
