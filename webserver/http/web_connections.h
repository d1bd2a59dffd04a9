// What the HTTP server keeps of each open connection between the library's
// read callbacks: the bytes that arrived past the requests served so far
// (the start of the next request, or whole pipelined requests), when that
// next request began to arrive, and how many requests the connection has
// had. A callback that finds only part of a request head keeps the bytes
// here and returns, so a client that sends its head slowly holds no thread;
// the server's timer closes a connection whose head has not come whole
// within the head time-out.
//
// The table is shared by the callbacks of every connection and the timer;
// it has its own lock, held only for lookups. A connection's state belongs
// to the one callback that has taken it (Begin) until that callback gives
// it back (End).
#pragma once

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
  // Empty, keeping the memory / giving it back.
  void Clear() { m_start = m_end = 0; }
  void Release();
  // The queue holds a copy of these bytes (memory of their size); false
  // when memory is short.
  bool Assign(const char* bytes, size_t count);

private:
  std::unique_ptr<char[]> m_data;
  size_t m_capacity = 0;
  size_t m_start = 0;
  size_t m_end = 0;
};

// Milliseconds of the steady clock (the transport's deadlines; the clock
// that tests may move for sessions is not used here).
uint64_t QorvMonotonicMs();

struct CQorvWebConnection {
  CQorvByteQueue pending;    // bytes not used yet
  size_t scanned = 0;        // bytes of pending known not to end a request head
  uint64_t headStartMs = 0;  // when the first byte of the next request came; 0 = none
  int32_t requests = 0;      // requests answered on the connection
  bool addressKnown = false; // the three below have been asked of the library
  std::u16string address;    // the client's address, port, and the local port
  int32_t clientPort = 0;
  int32_t serverPort = 0;
  bool busy = false;         // a callback holds the state
  bool closing = false;      // the timer is closing the connection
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
  // The connections that have held part of a request head since before
  // `since` (milliseconds of QorvMonotonicMs) and that no callback holds:
  // each is marked closing (no callback takes it any more) and its id
  // returned; the state goes when the connection is removed.
  std::vector<int32_t> TakeStalledHeads(uint64_t since);
  int32_t Count();

private:
  std::mutex m_mutex;
  std::unordered_map<int32_t, std::unique_ptr<CQorvWebConnection>> m_states;
};

// Where the head of the request at the start of `bytes` ends: the offset
// just past the empty line that ends the header lines (also past the first
// line when it is a request line without a version, which has no header
// lines), or 0 while the head is not whole. Leading empty lines belong to
// the head. `scanned` (updated) skips bytes already looked at.
size_t QorvHttpHeadEnd(const char* bytes, size_t size, size_t& scanned);
