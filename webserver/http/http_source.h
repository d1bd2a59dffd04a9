// Where the body readers and the request reader take their bytes from: a
// connection of the TCP server library, or a buffer in memory (a body that
// arrived in chunks, and the tests and fuzz targets, which choose where the
// reads split).
//
// ReadLine keeps the library's rule: at most size - 1 bytes, stopping after
// a line feed; the buffer is NUL-terminated and a line that ends in CR LF
// has a NUL in the place of the LF; the result is the number of bytes taken
// (the LF counted), 0 when nothing arrived in time or the peer is gone.
#pragma once

#include <cstdint>
#include <string>

class CQorvByteQueue;

class CQorvHttpSource {
public:
  virtual ~CQorvHttpSource() = default;
  virtual int32_t ReadLine(char* buffer, int32_t size) = 0;
  // Up to size bytes (all of them unless the time runs out or the peer is
  // gone); the number read.
  virtual int32_t Read(char* buffer, int32_t size) = 0;
  // A body of this many bytes follows: a source with a deadline gives it
  // time in proportion.
  virtual void ExtendForBody(int64_t bytes) { (void)bytes; }
  // Sends an interim answer ("100 Continue") to the peer; true when sent.
  virtual bool WriteInterim(const char* bytes, int32_t count) {
    (void)bytes;
    (void)count;
    return true;
  }
};

// A buffer in memory; each read takes at most `piece` bytes (0: no limit),
// so a test can split lines wherever it likes.
class CQorvMemoryHttpSource : public CQorvHttpSource {
public:
  explicit CQorvMemoryHttpSource(std::string bytes, int32_t piece = 0)
      : m_bytes(std::move(bytes)), m_piece(piece) {}
  int32_t ReadLine(char* buffer, int32_t size) override;
  int32_t Read(char* buffer, int32_t size) override;
  size_t Remaining() const { return m_bytes.size() - m_at; }

private:
  std::string m_bytes;
  size_t m_at = 0;
  int32_t m_piece = 0;
};

// A connection of the TCP server library, read line by line through
// g_QorvDllNetServer (the body readers that take a connection use it; the
// server itself reads through the buffered source below). Each read waits
// at most the idle time-out; a set cancel flag ends it.
class CQorvConnectionHttpSource : public CQorvHttpSource {
public:
  CQorvConnectionHttpSource(int32_t connection, int32_t idleTimeoutMs, const int32_t* cancel)
      : m_connection(connection), m_idleTimeoutMs(idleTimeoutMs), m_cancel(cancel) {}
  int32_t ReadLine(char* buffer, int32_t size) override;
  int32_t Read(char* buffer, int32_t size) override;

private:
  int32_t m_connection;
  int32_t m_idleTimeoutMs;
  const int32_t* m_cancel;
};

// A connection read through a buffer that the caller keeps (the server's
// per-connection state): lines are cut from the buffered bytes, and more
// bytes are asked for only when the buffer holds no whole line. Whatever it
// reads past what the request takes stays in the buffer for the next
// request on the connection. Every wait ends at the deadline (milliseconds
// of GetMilliseconds, set by the server) and after the idle time-out
// without a byte; writes (the interim answer) have their own short deadline.
class CQorvBufferedConnectionHttpSource : public CQorvHttpSource {
public:
  CQorvBufferedConnectionHttpSource(int32_t connection, CQorvByteQueue& buffer,
                                    uint64_t deadlineMs, int32_t idleTimeoutMs,
                                    int32_t minBodyRate)
      : m_connection(connection),
        m_buffer(buffer),
        m_deadlineMs(deadlineMs),
        m_idleTimeoutMs(idleTimeoutMs),
        m_minBodyRate(minBodyRate) {}
  int32_t ReadLine(char* buffer, int32_t size) override;
  int32_t Read(char* buffer, int32_t size) override;
  void ExtendForBody(int64_t bytes) override;
  bool WriteInterim(const char* bytes, int32_t count) override;
  // The interim answer went before the request was read: it is not sent
  // again.
  void MarkInterimSent() { m_interimSent = true; }
  // The largest piece asked of the connection at once.
  static constexpr int32_t kReadPiece = 16384;

private:
  // The milliseconds one wait may take now; 0 when the deadline has passed.
  int32_t WaitBudget() const;
  // Appends what the connection delivers next to the buffer; false when
  // nothing came in time.
  bool Fill();

  int32_t m_connection;
  CQorvByteQueue& m_buffer;
  uint64_t m_deadlineMs;
  int32_t m_idleTimeoutMs;
  int32_t m_minBodyRate;
  bool m_interimSent = false;
};

// A body of known length read ahead from another source in large pieces,
// so that its lines are cut in memory rather than with one library call
// (and two system calls) per line: a 20 MiB upload of short lines would
// otherwise cost millions of calls. It never asks for a byte past the body,
// so what follows on the connection (the next request) stays there. Reads
// keep the rules of the source it wraps.
class CQorvBodyAheadSource : public CQorvHttpSource {
public:
  static constexpr int32_t kDefaultAhead = 32 * 1024;
  CQorvBodyAheadSource(CQorvHttpSource& inner, int64_t length, int32_t ahead = kDefaultAhead);
  int32_t ReadLine(char* buffer, int32_t size) override;
  int32_t Read(char* buffer, int32_t size) override;
  void ExtendForBody(int64_t bytes) override { m_inner.ExtendForBody(bytes); }
  bool WriteInterim(const char* bytes, int32_t count) override {
    return m_inner.WriteInterim(bytes, count);
  }

private:
  // Reads the next piece of the body when the buffered bytes are used up;
  // false when none is left or none came.
  bool Fill();

  CQorvHttpSource& m_inner;
  int64_t m_remaining;  // body bytes not yet taken from the inner source
  int32_t m_ahead;
  std::string m_buffer;
  size_t m_at = 0;
};

