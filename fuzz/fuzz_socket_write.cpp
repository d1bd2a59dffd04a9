// The socket record's frame writer and its poll: frames of sizes the fuzzer
// chooses are written by WriteSocketStream (its parts gathered into as few
// sends as a small send buffer takes, each partial send going on where it
// stopped) to a peer that, on a thread of its own, waits with Poll and reads
// in pieces the fuzzer chooses. The bytes that arrive are exactly the
// frames as the wire format lays them out (size, version, the two values,
// length 1, data 1, length 2, data 2), in order, and each parses back into
// the record written; a write whose cancel flag is set sends nothing and
// fails; Poll says data waits only when a read then gets some, nothing
// when its wait passes before a byte was sent, and closed only once the
// writer has shut down and every byte is read (and again after). When
// the peer closes early, what it read is a prefix of the frames and no
// write succeeds after one failed.
//
// Input: a byte for the writer's send buffer (2 KiB to 64 KiB); a byte for
// the peer (bits 0-1: how it polls, bit 2: some pieces read with ReadTimed,
// bit 3: it closes after the number of bytes the next two bytes give, in
// 16-byte units; bit 4: it first waits a millisecond for data that cannot
// have come); four piece sizes (used in turn; at least a 256th of all the
// frames' bytes); then six bytes per
// frame: flags (bit 0: the cancel flag is set for this write; the rest
// seeds the data bytes), value A, and the lengths of data 1 and data 2
// (16 bits each: below 32768 the length is that modulo 4096, above it
// multiples of 2 up to 64 KiB, more than the largest send buffer). The
// frames of an input stop before 136 KiB on the wire (one frame of two
// 64 KiB data fits).
//
// What a run costs is mostly the bytes it moves and the reads it takes to
// move them (a poll and a receive each): half the lengths drawn are large,
// so most inputs reached the old bound of 256 KiB, read in up to 2,048
// pieces; the bounds above keep every size and every kind of piece within
// reach at about half the cost.
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <future>
#include <string>
#include <thread>
#include <vector>

#include "fuzz/fuzz_support.h"
#include "support/socket/custom_win_socket.h"
#include "support/socket/socket_stream.h"

namespace {

using Poll = CQorvCustomWinSocket::PollResult;

constexpr size_t kHeaderBytes = 8;
constexpr size_t kFrameBytes = 6;
constexpr size_t kMostFrames = 24;
constexpr uint64_t kMostWireBytes = 136u << 10;

// A frame as the wire carries it, from the format's description rather
// than the writer's code; its two data fields are read from its wire bytes
// (one copy of the data per frame: copies of up to 256 KiB an input were
// most of a run's time under the sanitizers).
struct Frame {
  bool cancelled = false;
  int32_t valueA = 0;
  int32_t valueB = 0;
  uint32_t length1 = 0;
  uint32_t length2 = 0;
  std::string wire;  // the bytes the frame is on the wire

  const char* Data1() const { return wire.data() + 20; }
  const char* Data2() const { return wire.data() + 24 + length1; }
};

uint32_t DataLength(uint16_t code) {
  return code < 32768 ? code % 4096u : (code - 32768u) * 2u;
}

void PutDataBytes(std::string& out, uint32_t length, uint8_t seed, uint32_t salt) {
  const size_t at = out.size();
  out.resize(at + length);
  char* bytes = out.data() + at;
  for (uint32_t i = 0; i < length; ++i) {
    bytes[i] = static_cast<char>(seed + i * 31u + (i >> 8) + salt * 7u);
  }
}

void PutWord(std::string& out, uint32_t value) {
  for (int i = 0; i < 4; ++i) out += static_cast<char>(value >> (8 * i));
}

uint32_t GetWord(const std::string& in, size_t at) {
  uint32_t value = 0;
  for (int i = 3; i >= 0; --i) value = (value << 8) | static_cast<uint8_t>(in[at + i]);
  return value;
}

// The wire bytes: size, version, the two values, length 1, data 1,
// length 2, data 2.
void PutWire(Frame& frame, uint8_t seed) {
  std::string& out = frame.wire;
  out.reserve(24 + frame.length1 + frame.length2);
  PutWord(out, 20 + frame.length1 + frame.length2);
  PutWord(out, 1);
  PutWord(out, static_cast<uint32_t>(frame.valueA));
  PutWord(out, static_cast<uint32_t>(frame.valueB));
  PutWord(out, frame.length1);
  PutDataBytes(out, frame.length1, seed, 1);
  PutWord(out, frame.length2);
  PutDataBytes(out, frame.length2, seed, 2);
}

// Whether `bytes` from `at` on begins with the frame's wire bytes (as many
// of them as there are, when `part`); `at` moves past what was compared.
bool Continues(const std::string& bytes, size_t& at, const Frame& frame, bool part) {
  const size_t count = part ? std::min(frame.wire.size(), bytes.size() - at) : frame.wire.size();
  if (bytes.size() - at < count || bytes.compare(at, count, frame.wire, 0, count) != 0) {
    return false;
  }
  at += count;
  return true;
}

size_t PieceSize(uint8_t code) {
  return code < 128 ? size_t{code} + 1 : size_t{code - 127u} * 256;
}

// What the peer saw.
struct PeerLog {
  std::string received;
  Poll last = Poll::Nothing;
  bool closedEarly = false;
  bool usedReadTimed = false;
};

// The pieces are at least `least` bytes, so that a run takes a bounded
// number of reads however small the chosen pieces are.
void RunPeer(CQorvCustomWinSocket& socket, int fd, uint8_t style, const uint8_t* pieces,
             size_t least, size_t closeAfter, size_t expectedBytes, std::promise<void>& ready,
             PeerLog& log) {
  const volatile int32_t cancel = 0;
  if ((style & 16) != 0) {
    // The writer waits for this look: a wait passes with nothing.
    QorvFuzz::Expect(socket.Poll(1) == Poll::Nothing, "nothing waits before the writer writes");
  }
  ready.set_value();
  std::vector<char> buffer(PieceSize(255));
  log.received.reserve(expectedBytes);
  const bool closes = (style & 8) != 0;
  bool lookOnly = (style & 3) == 1;
  for (uint32_t turn = 0;; ++turn) {
    if (closes && log.received.size() >= closeAfter) {
      socket.Close();
      log.closedEarly = true;
      QorvFuzz::Expect(socket.Poll(0) == Poll::Closed, "a connection closed here polls as closed");
      return;
    }
    // Style 0 always waits; 1 looks without waiting until it finds
    // nothing, then waits once; 2 and 3 alternate.
    const uint32_t waitMs = lookOnly ? 0 : 1000;
    const Poll state = socket.Poll(waitMs);
    if ((style & 3) == 1) {
      lookOnly = state != Poll::Nothing || !lookOnly;
    } else if ((style & 3) >= 2) {
      lookOnly = !lookOnly;
    }
    if (state == Poll::Nothing) {
      continue;
    }
    if (state == Poll::Closed || state == Poll::Gone) {
      log.last = state;
      QorvFuzz::Expect(socket.Poll(0) == state, "the end is told again");
      return;
    }
    size_t piece = std::max(least, PieceSize(pieces[turn % 4]));
    if (closes) {
      piece = std::min(piece, closeAfter - log.received.size());
    }
    if ((style & 4) != 0 && turn % 2 == 1) {
      // ReadTimed waits for the whole piece or the end of the stream.
      log.usedReadTimed = true;
      const uint32_t got =
          socket.ReadTimed(buffer.data(), static_cast<uint32_t>(piece), 10000, &cancel);
      QorvFuzz::Expect(got > 0, "data said to wait is there to read");
      log.received.append(buffer.data(), got);
    } else {
      const ssize_t got = recv(fd, buffer.data(), piece, MSG_DONTWAIT);
      QorvFuzz::Expect(got > 0, "data said to wait is there to read");
      log.received.append(buffer.data(), static_cast<size_t>(got));
    }
  }
}

// Every frame in the bytes, parsed back; the records must be the frames
// written whole, in order.
void CheckParsedBack(const std::string& bytes, const std::vector<const Frame*>& sent) {
  size_t at = 0;
  for (const Frame* frame : sent) {
    QorvFuzz::Expect(at + 4 <= bytes.size(), "a size word per frame");
    const uint32_t size = GetWord(bytes, at);
    QorvFuzz::Expect(at + 4 + size <= bytes.size(), "a whole body per frame");
    CQorvSocketStream record;
    QorvFuzz::Expect(ParseFrame(record, reinterpret_cast<const uint8_t*>(bytes.data() + at + 4),
                                size),
                     "a written frame parses");
    QorvFuzz::Expect(record.valueA == frame->valueA && record.valueB == frame->valueB,
                     "the values come back");
    QorvFuzz::Expect(record.data1Length == frame->length1 && record.data2Length == frame->length2,
                     "the lengths come back");
    QorvFuzz::Expect((frame->length1 == 0 ||
                      std::memcmp(record.data1, frame->Data1(), frame->length1) == 0) &&
                         (frame->length2 == 0 ||
                          std::memcmp(record.data2, frame->Data2(), frame->length2) == 0),
                     "the data comes back");
    at += 4 + size;
  }
  QorvFuzz::Expect(at == bytes.size(), "nothing but the frames arrives");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < kHeaderBytes) {
    return 0;
  }
  const uint8_t style = data[1];
  const size_t closeAfter = (size_t{data[2]} | size_t{data[3]} << 8) * 16;
  const uint8_t* pieces = data + 4;

  std::vector<Frame> frames;
  uint64_t wireBytes = 0;
  for (size_t at = kHeaderBytes; at + kFrameBytes <= size && frames.size() < kMostFrames;
       at += kFrameBytes) {
    Frame frame;
    frame.cancelled = (data[at] & 1) != 0;
    frame.valueA = static_cast<int8_t>(data[at + 1]) * 65537;
    frame.valueB = static_cast<int32_t>(frames.size());
    const uint32_t length1 = DataLength(static_cast<uint16_t>(data[at + 2] | data[at + 3] << 8));
    const uint32_t length2 = DataLength(static_cast<uint16_t>(data[at + 4] | data[at + 5] << 8));
    if (wireBytes + 24 + length1 + length2 > kMostWireBytes) {
      break;
    }
    frame.length1 = length1;
    frame.length2 = length2;
    PutWire(frame, data[at]);
    wireBytes += frame.wire.size();
    frames.push_back(std::move(frame));
  }

  int fds[2];
  if (socketpair(AF_UNIX, SOCK_STREAM, 0, fds) != 0) {
    return 0;
  }
  const int sendBuffer = 2048 << (data[0] % 6);
  setsockopt(fds[0], SOL_SOCKET, SO_SNDBUF, &sendBuffer, sizeof sendBuffer);
  auto* writer = new CQorvCustomWinSocket(fds[0], 0, nullptr);
  auto* reader = new CQorvCustomWinSocket(fds[1], 0, nullptr);

  PeerLog log;
  std::promise<void> ready;
  std::thread peer(RunPeer, std::ref(*reader), fds[1], style, pieces,
                   std::max<size_t>(1, wireBytes / 256), closeAfter,
                   static_cast<size_t>(wireBytes), std::ref(ready), std::ref(log));
  ready.get_future().wait();
  std::vector<bool> whole;
  for (const Frame& frame : frames) {
    CQorvSocketStream record;
    record.valueA = frame.valueA;
    record.valueB = frame.valueB;
    QorvFuzz::Expect(record.SetData1(frame.Data1(), frame.length1) &&
                         record.SetData2(frame.Data2(), frame.length2),
                     "the record takes its data");
    const volatile int32_t cancel = frame.cancelled ? 1 : 0;
    whole.push_back(writer->WriteSocketStream(record, &cancel, 10000));
  }
  shutdown(fds[0], SHUT_WR);
  peer.join();

  // What arrived is compared with the frames in place: the frames written
  // whole, or, before a peer that closed, the beginning of every frame not
  // cancelled (a failed one may have begun).
  std::vector<const Frame*> sent;
  bool failed = false;
  size_t matched = 0;
  bool prefix = true;
  for (size_t i = 0; i < frames.size(); ++i) {
    if (frames[i].cancelled) {
      QorvFuzz::Expect(!whole[i], "a cancelled write fails");
      continue;
    }
    if (!log.closedEarly) {
      QorvFuzz::Expect(whole[i], "a frame to a reading peer is written whole");
    }
    QorvFuzz::Expect(!(failed && whole[i]), "no write succeeds after the peer closed");
    failed = failed || !whole[i];
    if (log.closedEarly) {
      prefix = prefix && Continues(log.received, matched, frames[i], true);
    } else if (whole[i]) {
      prefix = prefix && Continues(log.received, matched, frames[i], false);
      sent.push_back(&frames[i]);
    }
  }
  if (log.closedEarly) {
    QorvFuzz::Expect(prefix && matched == log.received.size(),
                     "what arrives before the peer closes is the frames' beginning");
  } else {
    QorvFuzz::Expect(prefix && matched == log.received.size(),
                     "the bytes that arrive are exactly the frames");
    QorvFuzz::Expect(log.last == Poll::Closed || (log.last == Poll::Gone && log.usedReadTimed),
                     "the peer sees the writer's end as a close");
    CheckParsedBack(log.received, sent);
  }
  writer->ReleaseUse();
  reader->ReleaseUse();
  return 0;
}
