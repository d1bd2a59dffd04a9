// The socket-stream frame reader: the frame body parser on arbitrary bytes,
// and the connection's whole frame reading (size field, bounded growth,
// parse) over a socket pair whose peer sends the input and closes.
#include <cstddef>
#include <cstdint>
#include <cstring>

#include "fuzz/fuzz_socket_peer.h"
#include "fuzz/fuzz_support.h"
#include "support/socket/socket_stream.h"

namespace {

void CheckRecord(const CQorvSocketStream& record, uint32_t size) {
  QorvFuzz::Expect(record.data1Length <= size && record.data2Length <= size,
                   "the data parts fit the frame");
  QorvFuzz::Expect((record.data1 == nullptr) == (record.data1Length == 0), "data 1 is consistent");
  QorvFuzz::Expect((record.data2 == nullptr) == (record.data2Length == 0), "data 2 is consistent");
  if (record.data1 != nullptr) {
    QorvFuzz::Expect(record.data1[record.data1Length] == 0, "data 1 ends in NUL");
  }
  if (record.data2 != nullptr) {
    QorvFuzz::Expect(record.data2[record.data2Length] == 0, "data 2 ends in NUL");
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  {
    CQorvSocketStream record;
    if (ParseFrame(record, data, static_cast<uint32_t>(size))) {
      CheckRecord(record, static_cast<uint32_t>(size));
    } else {
      QorvFuzz::Expect(record.data1 == nullptr && record.data2 == nullptr,
                       "a refused frame leaves no data parts");
    }
  }

  // Whole frames from the wire. The peer's bytes fit the socket buffer, so
  // they are written before the reader starts.
  if (size > 65536) {
    return 0;
  }
  QorvFuzz::SocketFedWith peer(data, size);
  if (peer.Get() == nullptr) {
    return 0;
  }
  const volatile int32_t cancel = 0;
  for (int frame = 0; frame < 4; ++frame) {
    CQorvSocketStream record;
    if (!peer.Get()->ReadSocketStream(record, 4096, 50, &cancel)) {
      break;
    }
    CheckRecord(record, 4096);
  }
  return 0;
}
