// Helpers of the HTTP server's tests: the support libraries loaded from the
// stage once per test program, and a raw HTTP client on loopback. Tests
// only.
#pragma once

#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <string>

#include "support/socket/socket_test_support.h"

namespace qorv_web_test {

// Loads qorvhttp.so (URL decoding) and qorvnetserver.so into the program's
// bindings; true when both are loaded (asserted by the caller).
bool LoadLibraries();

// Everything the peer sends until it closes or waitMs pass without a byte.
inline std::string ReceiveUntilClosed(int fd, int waitMs = 5000) {
  std::string out;
  char buffer[65536];
  for (;;) {
    pollfd entry{fd, POLLIN, 0};
    if (poll(&entry, 1, waitMs) <= 0) break;
    ssize_t got = recv(fd, buffer, sizeof buffer, 0);
    if (got <= 0) break;
    out.append(buffer, static_cast<size_t>(got));
  }
  return out;
}

// One response read from the connection: head and as many body bytes as
// its Content-Length says (none for a HEAD request or a 304 when
// noBody). Empty when the connection ends first. Unless waitMs is given it
// waits for the answer or the connection's end, however long a busy
// machine holds the server up (a server that does neither is caught by the
// test's own time-out): a first answer of a server started under load took
// more than the 10 s this once allowed, and the test failed on a sound server.
inline std::string ReceiveResponse(int fd, bool noBody = false, int waitMs = -1) {
  std::string out;
  char byte;
  while (out.find("\r\n\r\n") == std::string::npos) {
    pollfd entry{fd, POLLIN, 0};
    if (poll(&entry, 1, waitMs) <= 0) return std::string();
    if (recv(fd, &byte, 1, 0) != 1) return std::string();
    out.push_back(byte);
  }
  size_t at = out.find("Content-Length: ");
  if (noBody || at == std::string::npos) return out;
  size_t length = std::stoul(out.substr(at + 16));
  std::string body(length, '\0');
  if (length > 0 && !qorv_test::ReceiveAll(fd, body.data(), length, waitMs)) return std::string();
  return out + body;
}

// The value of a header line of a response head; empty when absent.
inline std::string HeaderOf(const std::string& response, const std::string& name) {
  std::string key = "\r\n" + name + ": ";
  size_t at = response.find(key);
  if (at == std::string::npos) return std::string();
  size_t end = response.find("\r\n", at + key.size());
  return response.substr(at + key.size(), end - at - key.size());
}

inline std::string BodyOf(const std::string& response) {
  size_t at = response.find("\r\n\r\n");
  return at == std::string::npos ? std::string() : response.substr(at + 4);
}

inline int StatusOf(const std::string& response) {
  if (response.size() < 12 || response.compare(0, 5, "HTTP/") != 0) return 0;
  return std::stoi(response.substr(9, 3));
}

}  // namespace qorv_web_test
