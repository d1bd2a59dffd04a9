// The connection operations an HTTP exchange runs on: those of the
// library's connection object (connect directly or through the SOCKS5
// proxy, timed reads and writes, a line reader, disconnect). The library
// implements them over the socket base; tests may script them.
#pragma once

#include <cstdint>

class CQorvHttpTransport {
public:
  virtual ~CQorvHttpTransport() = default;

  // A connection to host:port: through the SOCKS5 proxy while one is on,
  // unless bypassProxy. The connection id, or 0.
  virtual int32_t Connect(const char* host, int32_t port, bool bypassProxy,
                          const int32_t* cancel) = 0;
  // Closes and forgets the connection; unknown ids are ignored.
  virtual void Disconnect(int32_t id) = 0;
  // True while the connection's handle is open (the peer has not closed it
  // and no fatal error happened).
  virtual bool Connected(int32_t id) = 0;
  // Reads until `size` bytes came, the connection ends, the cancel flag is
  // set or nothing arrived for `idleMs`; the bytes read.
  virtual int32_t Read(int32_t id, char* buffer, int32_t size, const int32_t* cancel,
                       int32_t idleMs) = 0;
  // Reads one line of at most size - 1 bytes: after "...CR LF" the buffer
  // holds "...CR" and a NUL (the LF consumed, not stored); after "...LF" it
  // holds "...LF" and a NUL; otherwise the bytes read and a NUL. The bytes
  // consumed, the LF included.
  virtual int32_t ReadLine(int32_t id, char* buffer, int32_t size, const int32_t* cancel,
                           int32_t idleMs) = 0;
  // Writes; the bytes sent.
  virtual int32_t Write(int32_t id, const char* data, int32_t size, const int32_t* cancel,
                        int32_t idleMs) = 0;
  // The SOCKS5 proxy for Connect; false (nothing changed) when a text is
  // too long for the connection object.
  virtual bool UsingSocks5Proxy(const char* host, int32_t port, const char* userName,
                                const char* password) = 0;
  virtual void StopProxy() = 0;
};
