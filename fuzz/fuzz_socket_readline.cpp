// The connection's line reader (the HTTP client reads response heads and
// chunk sizes through it) over a socket pair whose peer sends the input
// and closes. The first byte sets the caller's buffer size.
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <vector>

#include "fuzz/fuzz_socket_peer.h"
#include "fuzz/fuzz_support.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 1 || size > 65536) {
    return 0;
  }
  const uint32_t bufferSize = 1 + data[0] % 32 + ((data[0] & 0x80) != 0 ? 4096 : 0);
  QorvFuzz::SocketFedWith peer(data + 1, size - 1);
  CQorvCustomWinSocket* socket = peer.Get();
  if (socket == nullptr) {
    return 0;
  }
  const volatile int32_t cancel = 0;
  // One byte more than the reader is told, to see that it stays inside.
  std::vector<char> buffer(bufferSize + 1, '\x7F');
  size_t total = 0;
  for (;;) {
    const uint32_t got = socket->ReadLineTimed(buffer.data(), bufferSize, 50, &cancel);
    QorvFuzz::Expect(got < bufferSize, "a line leaves room for its NUL");
    QorvFuzz::Expect(buffer[bufferSize] == '\x7F', "the reader stays inside the buffer");
    if (got == 0) {
      break;
    }
    QorvFuzz::Expect(std::memchr(buffer.data(), '\n', got - 1) == nullptr,
                     "a line ends at its first line feed");
    total += got;
    QorvFuzz::Expect(total <= size - 1, "no byte is read twice");
  }
  return 0;
}
