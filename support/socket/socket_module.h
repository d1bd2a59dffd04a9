// The module-wide state of a library that carries the socket base: the
// connection ids and registry, the thread stack size, and the byte and speed
// counters. Each library has its own copy (the support libraries keep their
// internals private to themselves).
#pragma once

#include <cstdint>

class CQorvCustomWinSocket;
class CQorvSocketSyncMap;

// The library's registry of connections by id.
CQorvSocketSyncMap& QorvConnectionRegistry();

// The next id after the last one handed out (wrapping, never 0) that no
// object of `scope` holds.
uint32_t AllocateConnectionId(CQorvSocketSyncMap& scope);
uint32_t AllocateConnectionId();

// Find on the connection registry: the object with one more use, or null.
CQorvCustomWinSocket* FindConnection(uint32_t id);

// The stack size in bytes for threads the library starts; 0 = default.
int32_t GetSocketThreadStackSize();
void SetSocketThreadStackSize(int32_t bytes);

// Counters: totals since load, and bytes and milliseconds since the last
// speed reset.
void CountSentBytes(uint32_t bytes, long double milliseconds);
void CountReceivedBytes(uint32_t bytes, long double milliseconds);
uint64_t GetSentDataBytesTotal();
uint64_t GetReceivedDataBytesTotal();
void ResetSpeedCounters();
// Bytes per second since the last reset; 0 before any transfer.
int64_t GetSendSpeed();
int64_t GetReceiveSpeed();

// Base of each library's worker. Its first construction in the process
// raises the open-file limit (each connection needs a descriptor); the
// fields describe the sockets the library makes.
class CQorvSocketInterface {
public:
  CQorvSocketInterface();
  virtual ~CQorvSocketInterface();
  CQorvSocketInterface(const CQorvSocketInterface&) = delete;
  CQorvSocketInterface& operator=(const CQorvSocketInterface&) = delete;

  int32_t m_addressFamily = 2;  // IPv4
  int32_t m_protocol = 0;
  int32_t m_socketType = 1;     // stream

};

// A new IPv4 TCP socket with close-on-exec set, or -1.
int CreateStreamSocket();
