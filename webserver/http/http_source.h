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

// A connection of the TCP server library, read through g_QorvDllNetServer.
// Each read waits at most the idle time-out; the cancel flag (which the
// server's deadline watch sets) ends any read at once.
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
