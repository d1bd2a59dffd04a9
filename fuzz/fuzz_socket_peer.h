// A connection object fed by a peer that has already sent the fuzzer's
// bytes and closed its sending side, so reads end at the data's end.
#pragma once

#include <sys/socket.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>

#include "support/socket/custom_win_socket.h"

namespace QorvFuzz {

class SocketFedWith {
public:
  // The bytes must fit the socket buffer (a few hundred KiB): they are all
  // written before anything reads them.
  SocketFedWith(const uint8_t* data, size_t size) {
    if (socketpair(AF_UNIX, SOCK_STREAM, 0, m_fds) != 0) {
      return;
    }
    size_t sent = 0;
    while (sent < size) {
      ssize_t n = write(m_fds[1], data + sent, size - sent);
      if (n <= 0) break;
      sent += static_cast<size_t>(n);
    }
    shutdown(m_fds[1], SHUT_WR);
    m_socket = new CQorvCustomWinSocket(m_fds[0], 0, nullptr);
  }
  ~SocketFedWith() {
    if (m_socket != nullptr) {
      m_socket->ReleaseUse();
      close(m_fds[1]);
    }
  }
  SocketFedWith(const SocketFedWith&) = delete;
  SocketFedWith& operator=(const SocketFedWith&) = delete;

  // Null when no socket pair could be made.
  CQorvCustomWinSocket* Get() const { return m_socket; }

private:
  int m_fds[2] = {-1, -1};
  CQorvCustomWinSocket* m_socket = nullptr;
};

}  // namespace QorvFuzz
