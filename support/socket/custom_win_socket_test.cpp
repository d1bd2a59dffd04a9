#include "support/socket/custom_win_socket.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <csignal>
#include <cstring>
#include <functional>
#include <future>
#include <pthread.h>
#include <sys/resource.h>
#include <string>
#include <thread>
#include <vector>

#include "support/common/tick.h"
#include "support/socket/socket_module.h"
#include "support/socket/socket_system.h"
#include "support/socket/socket_test_support.h"

namespace {

using qorv_test::Frame;
using qorv_test::FrameBody;
using qorv_test::LoopbackPair;

// A tick source that the tests set.
uint32_t g_tick = 0;
uint32_t TestTick() { return g_tick; }

// A connection object on one end of a loopback pair; the test speaks raw
// bytes on the other end (the peer).
class SocketBase : public ::testing::Test {
protected:
  void SetUp() override {
    QorvSocketTimings().Reset();
    ASSERT_GE(m_pair.client, 0);
    ASSERT_GE(m_pair.server, 0);
    m_peer = m_pair.client;
    m_socket = new CQorvCustomWinSocket(m_pair.TakeServer(), 0, nullptr);
  }
  void TearDown() override {
    if (m_socket) m_socket->ReleaseUse();
    QorvSocketTimings().Reset();
    SetTickSourceForTest(nullptr);
  }

  std::string ReadPeer(size_t count) {
    std::string bytes(count, '\0');
    if (!qorv_test::ReceiveAll(m_peer, bytes.data(), count)) bytes.clear();
    return bytes;
  }

  LoopbackPair m_pair;
  int m_peer = -1;
  CQorvCustomWinSocket* m_socket = nullptr;
  int32_t m_cancel = 0;
};

TEST_F(SocketBase, KnowsBothEndsOfTheConnection) {
  EXPECT_EQ(m_socket->GetRemoteAddress(), "127.0.0.1");
  EXPECT_EQ(m_socket->GetLocalAddress(), "127.0.0.1");
  EXPECT_GT(m_socket->GetRemotePort(), 0);
  EXPECT_GT(m_socket->GetLocalPort(), 0);
  EXPECT_NE(m_socket->GetId(), 0u);
  EXPECT_TRUE(m_socket->IsOpen());
}

TEST_F(SocketBase, CopiesTheRemoteAddressOnlyWhenItFits) {
  // "127.0.0.1" has 9 characters: it needs 10 bytes with its NUL.
  struct Case { int32_t size; bool copied; const char* text; };
  for (Case c : {Case{10, true, "127.0.0.1"}, Case{9, false, ""}, Case{1, false, ""}}) {
    char buffer[16];
    std::memset(buffer, 'x', sizeof buffer);
    EXPECT_EQ(m_socket->CopyRemoteAddress(buffer, c.size), c.copied) << c.size;
    EXPECT_STREQ(buffer, c.text) << c.size;
  }
}

TEST_F(SocketBase, WritesAnEmptyRecordAsTwentyFourBytes) {
  CQorvSocketStream record;
  record.valueA = 0x01020304;
  record.valueB = -1;
  ASSERT_TRUE(m_socket->WriteSocketStream(record, &m_cancel, 1000));
  EXPECT_EQ(ReadPeer(24), Frame(FrameBody(1, 0x01020304, -1, "", "")));
}

TEST_F(SocketBase, SendsTheRecordVersionUnchanged) {
  CQorvSocketStream record;
  record.version = 9;
  ASSERT_TRUE(m_socket->WriteSocketStream(record, &m_cancel, 1000));
  EXPECT_EQ(ReadPeer(24), Frame(FrameBody(9, 0, 0, "", "")));
}

// How a frame travels in a round trip: the sizes of its two data parts,
// the system buffers of both ends (0: the system's; else that size, small,
// so that a large frame leaves in many partial sends and arrives in many
// receives) and how the peer sends it (0: all at once;
// else that many bytes a call).
struct FrameTrip {
  size_t size1;
  size_t size2;
  int buffers;
  size_t peerStep;
};

void PrintTo(const FrameTrip& c, std::ostream* out) {
  *out << c.size1 << "_" << c.size2 << (c.buffers ? "_tiny_buffers" : "")
       << (c.peerStep ? "_step_" + std::to_string(c.peerStep) : "");
}

constexpr int kSmallBuffers = 32768;

class FrameSizes : public SocketBase, public ::testing::WithParamInterface<FrameTrip> {};

TEST_P(FrameSizes, RoundTripInBothDirections) {
  const FrameTrip& c = GetParam();
  std::string data1(c.size1, '\0'), data2(c.size2, '\0');
  for (size_t i = 0; i < c.size1; ++i) data1[i] = static_cast<char>(i * 7 + 1 + i / 251);
  for (size_t i = 0; i < c.size2; ++i) data2[i] = static_cast<char>(i * 13 + 5 + i / 241);
  if (c.buffers > 0) {
    for (int fd : {m_peer, m_socket->GetHandle()}) {
      ASSERT_EQ(setsockopt(fd, SOL_SOCKET, SO_SNDBUF, &c.buffers, sizeof c.buffers), 0);
      ASSERT_EQ(setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &c.buffers, sizeof c.buffers), 0);
    }
  }

  // Peer to object.
  std::string frame = Frame(FrameBody(1, 11, -22, data1, data2));
  std::thread sender([&] {
    size_t step = c.peerStep ? c.peerStep : frame.size();
    for (size_t at = 0; at < frame.size(); at += step) {
      if (!qorv_test::SendAll(m_peer, frame.data() + at, std::min(step, frame.size() - at))) break;
    }
  });
  CQorvSocketStream in;
  bool read = m_socket->ReadSocketStream(in, 0, 5000, &m_cancel);
  if (!read) shutdown(m_peer, SHUT_RDWR);  // the sender may wait for room
  sender.join();
  ASSERT_TRUE(read);
  EXPECT_EQ(in.valueA, 11);
  EXPECT_EQ(in.valueB, -22);
  ASSERT_EQ(in.data1Length, c.size1);
  ASSERT_EQ(in.data2Length, c.size2);
  EXPECT_EQ(std::string(reinterpret_cast<char*>(in.data1 ? in.data1 : (uint8_t*)""), c.size1), data1);
  EXPECT_EQ(std::string(reinterpret_cast<char*>(in.data2 ? in.data2 : (uint8_t*)""), c.size2), data2);

  // Object to peer: the same bytes come out, and nothing after them.
  std::string echoed;
  std::thread receiver([&] { echoed = ReadPeer(frame.size()); });
  EXPECT_TRUE(m_socket->WriteSocketStream(in, &m_cancel, 5000));
  receiver.join();
  EXPECT_EQ(echoed, frame);
  char extra;
  EXPECT_EQ(recv(m_peer, &extra, 1, MSG_DONTWAIT), -1);
}

INSTANTIATE_TEST_SUITE_P(
    Sizes, FrameSizes,
    ::testing::Values(FrameTrip{0, 0, 0, 0}, FrameTrip{1, 0, 0, 0}, FrameTrip{0, 1, 0, 0},
                      // a small message, and frames of exactly one send piece
                      // (1400 bytes) and of one byte more, in either part
                      FrameTrip{200, 5, 0, 0}, FrameTrip{1000, 376, 0, 0},
                      FrameTrip{1000, 377, 0, 0}, FrameTrip{1376, 0, 0, 0},
                      FrameTrip{1377, 0, 0, 0}, FrameTrip{0, 1377, 0, 0},
                      FrameTrip{1400, 1401, 0, 0},
                      // a usual answer (two pieces and a bit), also byte by byte
                      FrameTrip{2800, 0, 0, 0}, FrameTrip{2800, 0, 0, 1},
                      FrameTrip{2799, 3, kSmallBuffers, 1}, FrameTrip{65536, 3, 0, 0},
                      // around the first frame buffer (a body of 256 KiB)
                      FrameTrip{262120, 0, 0, 0}, FrameTrip{262121, 0, 0, 0},
                      FrameTrip{262121, 0, kSmallBuffers, 0},
                      // larger than the first frame buffer and than the
                      // system buffers: many partial sends and receives
                      FrameTrip{300000, 70000, 0, 0}, FrameTrip{300000, 70000, kSmallBuffers, 0},
                      FrameTrip{4608, 4608, kSmallBuffers, 0}, FrameTrip{0, 400000, kSmallBuffers, 4093},
                      FrameTrip{20000, 0, kSmallBuffers, 7}));

struct LimitCase {
  uint32_t maxLength;
  size_t bodySize;
  bool accepted;
};

// A case prints as its limit and body size, which also name the listed
// test, so the names are readable and the same in every run.
void PrintTo(const LimitCase& c, std::ostream* out) {
  *out << "max_" << c.maxLength << "_body_" << c.bodySize;
}

class FrameLimits : public SocketBase, public ::testing::WithParamInterface<LimitCase> {};

TEST_P(FrameLimits, RefusesFramesOverTheLimitBeforeTouchingTheRecord) {
  const LimitCase& c = GetParam();
  // A body of exactly bodySize bytes: 20 bytes of head fields and data 1.
  std::string body = FrameBody(1, 1, 2, std::string(c.bodySize - 20, 'd'), "");
  ASSERT_EQ(body.size(), c.bodySize);
  std::string frame = Frame(body);
  ASSERT_TRUE(qorv_test::SendAll(m_peer, frame.data(), frame.size()));
  CQorvSocketStream record;
  ASSERT_TRUE(record.SetData2("keep", 4));
  EXPECT_EQ(m_socket->ReadSocketStream(record, c.maxLength, 2000, &m_cancel), c.accepted);
  if (!c.accepted) {
    // The record was not touched.
    EXPECT_EQ(record.data2Length, 4u);
    EXPECT_EQ(record.valueA, 0);
  } else {
    EXPECT_EQ(record.data1Length, c.bodySize - 20);
  }
}

INSTANTIATE_TEST_SUITE_P(Limits, FrameLimits,
                         ::testing::Values(LimitCase{100, 100, true}, LimitCase{100, 101, false},
                                           LimitCase{0, 100000, true},
                                           LimitCase{20, 20, true}, LimitCase{19, 20, false}));

TEST_F(SocketBase, RefusesAFrameOfSizeZero) {
  std::string frame = Frame("");
  ASSERT_TRUE(qorv_test::SendAll(m_peer, frame.data(), frame.size()));
  CQorvSocketStream record;
  EXPECT_FALSE(m_socket->ReadSocketStream(record, 0, 1000, &m_cancel));
}

TEST_F(SocketBase, AHugeAnnouncedFrameCostsNoMemoryBeforeItsBytesCome) {
  // The peer announces almost 4 GiB and then dies. Under AddressSanitizer an
  // allocation of the announced size would fail loudly.
  std::string head;
  qorv_test::AppendUint32(head, 0xFFFFFFF0u);
  head += FrameBody(1, 0, 0, "", "").substr(0, 12);
  ASSERT_TRUE(qorv_test::SendAll(m_peer, head.data(), head.size()));
  shutdown(m_peer, SHUT_WR);
  CQorvSocketStream record;
  EXPECT_FALSE(m_socket->ReadSocketStream(record, 0, 2000, &m_cancel));
}

TEST_F(SocketBase, PeerKilledMidFrameFailsTheReadAndClosesTheHandle) {
  std::string frame = Frame(FrameBody(1, 0, 0, std::string(1000, 'z'), ""));
  ASSERT_TRUE(qorv_test::SendAll(m_peer, frame.data(), 300));
  // An abortive close, as when the peer's process dies.
  linger abort{1, 0};
  setsockopt(m_peer, SOL_SOCKET, SO_LINGER, &abort, sizeof abort);
  close(m_pair.TakeClient());
  CQorvSocketStream record;
  EXPECT_FALSE(m_socket->ReadSocketStream(record, 0, 5000, &m_cancel));
  EXPECT_FALSE(m_socket->IsOpen());
  EXPECT_EQ(record.data1, nullptr);
}

TEST_F(SocketBase, FramesThatArriveTogetherAreReadOneByOne) {
  // Several frames in one segment, the last one cut short: each read takes
  // exactly its own frame, and the next read finds the next one's start.
  const std::vector<std::string> data = {"a", std::string(2800, 'b'), "", std::string(1401, 'c')};
  std::string stream;
  for (size_t i = 0; i < data.size(); ++i) {
    stream += Frame(FrameBody(1, static_cast<int32_t>(i), 0, data[i], "x"));
  }
  const std::string last = Frame(FrameBody(1, 99, 0, "last", ""));
  stream += last.substr(0, 10);
  ASSERT_TRUE(qorv_test::SendAll(m_peer, stream.data(), stream.size()));
  for (size_t i = 0; i < data.size(); ++i) {
    CQorvSocketStream record;
    ASSERT_TRUE(m_socket->ReadSocketStream(record, 0, 5000, &m_cancel)) << i;
    EXPECT_EQ(record.valueA, static_cast<int32_t>(i));
    EXPECT_EQ(std::string(reinterpret_cast<char*>(record.data1 ? record.data1 : (uint8_t*)""),
                          record.data1Length),
              data[i]);
    EXPECT_EQ(record.data2Length, 1u);
  }
  ASSERT_TRUE(qorv_test::SendAll(m_peer, last.data() + 10, last.size() - 10));
  CQorvSocketStream record;
  ASSERT_TRUE(m_socket->ReadSocketStream(record, 0, 5000, &m_cancel));
  EXPECT_EQ(record.valueA, 99);

  // The other way: frames written back to back arrive in order, whole.
  std::string expected;
  for (size_t i = 0; i < data.size(); ++i) {
    CQorvSocketStream out;
    out.valueA = static_cast<int32_t>(i);
    ASSERT_TRUE(out.SetData1(data[i].data(), static_cast<uint32_t>(data[i].size())));
    ASSERT_TRUE(m_socket->WriteSocketStream(out, &m_cancel, 5000));
    expected += Frame(FrameBody(1, static_cast<int32_t>(i), 0, data[i], ""));
  }
  EXPECT_EQ(ReadPeer(expected.size()), expected);
}

TEST_F(SocketBase, APeerThatClosesMidFrameFailsTheRead) {
  // An orderly close after part of a frame: within the size field, right
  // after it, within the head and within a data part.
  const std::string frame = Frame(FrameBody(1, 5, 6, std::string(3000, 'q'), "r"));
  for (size_t cut : {size_t{1}, size_t{3}, size_t{4}, size_t{10}, size_t{24}, size_t{1500},
                     frame.size() - 1}) {
    qorv_test::LoopbackPair pair;
    auto* socket = new CQorvCustomWinSocket(pair.TakeServer(), 0, nullptr);
    ASSERT_TRUE(qorv_test::SendAll(pair.client, frame.data(), cut));
    shutdown(pair.client, SHUT_WR);
    CQorvSocketStream record;
    EXPECT_FALSE(socket->ReadSocketStream(record, 0, 5000, &m_cancel)) << cut;
    EXPECT_FALSE(socket->IsOpen()) << cut;
    EXPECT_EQ(record.data1, nullptr) << cut;
    socket->ReleaseUse();
  }
}

TEST_F(SocketBase, AFrameToAPeerThatNeverReadsStopsAfterWhatLeft) {
  // The frame is larger than both system buffers: the write times out, and
  // what the peer then finds is the frame's start, each byte once.
  int smallest = 1;
  setsockopt(m_socket->GetHandle(), SOL_SOCKET, SO_SNDBUF, &smallest, sizeof smallest);
  setsockopt(m_peer, SOL_SOCKET, SO_RCVBUF, &smallest, sizeof smallest);
  std::string data1(200000, '\0');
  for (size_t i = 0; i < data1.size(); ++i) data1[i] = static_cast<char>(i % 253);
  CQorvSocketStream record;
  ASSERT_TRUE(record.SetData1(data1.data(), static_cast<uint32_t>(data1.size())));
  ASSERT_TRUE(record.SetData2("tail", 4));
  const std::string frame = Frame(FrameBody(1, 0, 0, data1, "tail"));
  EXPECT_FALSE(m_socket->WriteSocketStream(record, &m_cancel, 50));
  EXPECT_TRUE(m_socket->IsOpen());
  std::string arrived;
  char buffer[4096];
  for (;;) {
    ssize_t got = recv(m_peer, buffer, sizeof buffer, MSG_DONTWAIT);
    if (got <= 0) break;
    arrived.append(buffer, static_cast<size_t>(got));
  }
  ASSERT_GT(arrived.size(), 0u);
  ASSERT_LT(arrived.size(), frame.size());
  EXPECT_EQ(arrived, frame.substr(0, arrived.size()));
}

TEST_F(SocketBase, AFrameMovesTheLastActivityAsItsPiecesWould) {
  // Sent piece by piece, a part longer than one piece moved the last
  // activity before its last piece; a frame of short parts did not.
  SetTickSourceForTest(TestTick);
  struct Case { size_t size1; size_t size2; bool moves; };
  for (Case c : {Case{1376, 0, false}, Case{1400, 1400, false}, Case{1401, 0, true},
                 Case{0, 2800, true}}) {
    g_tick = 1000;
    m_socket->SetKeepAlive(50);
    g_tick = 2000;
    CQorvSocketStream record;
    std::string data1(c.size1, 'a'), data2(c.size2, 'b');
    ASSERT_TRUE(record.SetData1(data1.data(), static_cast<uint32_t>(c.size1)));
    ASSERT_TRUE(record.SetData2(data2.data(), static_cast<uint32_t>(c.size2)));
    ASSERT_TRUE(m_socket->WriteSocketStream(record, &m_cancel, 1000));
    EXPECT_EQ(m_socket->GetLastActivity(), c.moves ? 2000u : 1000u) << c.size1 << " " << c.size2;
    ReadPeer(24 + c.size1 + c.size2);
  }
}

TEST_F(SocketBase, AnAnswerIsReadWhetherItCameBeforeTheReadOrAfter) {
  // After a frame went out, the next frame read waits before it receives;
  // an answer that is already there, or that comes in pieces while it
  // waits, is read whole all the same.
  const std::string answer = Frame(FrameBody(1, 7, 8, std::string(2800, 'n'), ""));
  for (bool early : {true, false}) {
    CQorvSocketStream request;
    ASSERT_TRUE(request.SetData1("ask", 3));
    ASSERT_TRUE(m_socket->WriteSocketStream(request, &m_cancel, 1000));
    ASSERT_EQ(ReadPeer(27), Frame(FrameBody(1, 0, 0, "ask", "")));
    if (early) {
      ASSERT_TRUE(qorv_test::SendAll(m_peer, answer.data(), answer.size()));
    }
    auto reader = std::async(std::launch::async, [&] {
      CQorvSocketStream record;
      return m_socket->ReadSocketStream(record, 0, 60000, &m_cancel) && record.valueB == 8 &&
             record.data1Length == 2800;
    });
    if (!early) {
      ASSERT_TRUE(qorv_test::SendAll(m_peer, answer.data(), 2));
      ASSERT_TRUE(qorv_test::SendAll(m_peer, answer.data() + 2, answer.size() - 2));
    }
    ASSERT_EQ(reader.wait_for(std::chrono::seconds(20)), std::future_status::ready) << early;
    EXPECT_TRUE(reader.get()) << early;
  }
}

// What a poll tells of each state of the peer, with and without a wait,
// and that it consumes nothing.
TEST_F(SocketBase, PollTellsDataAndClosesWithoutConsuming) {
  enum class Peer { Silent, Sends, SendsAndCloses, Closes, Aborts };
  using Result = CQorvCustomWinSocket::PollResult;
  struct Case { Peer peer; Result result; };
  const Case cases[] = {{Peer::Silent, Result::Nothing},
                        {Peer::Sends, Result::DataWaiting},
                        {Peer::SendsAndCloses, Result::DataWaiting},
                        {Peer::Closes, Result::Closed},
                        {Peer::Aborts, Result::Closed}};
  for (uint32_t waitMs : {0u, 30u}) {
    for (const Case& c : cases) {
      qorv_test::LoopbackPair pair;
      auto* socket = new CQorvCustomWinSocket(pair.TakeServer(), 0, nullptr);
      if (c.peer == Peer::Sends || c.peer == Peer::SendsAndCloses) {
        ASSERT_TRUE(qorv_test::SendText(pair.client, "xyz"));
      }
      if (c.peer == Peer::SendsAndCloses || c.peer == Peer::Closes) {
        shutdown(pair.client, SHUT_WR);
      }
      if (c.peer == Peer::Aborts) {
        linger abort{1, 0};
        setsockopt(pair.client, SOL_SOCKET, SO_LINGER, &abort, sizeof abort);
        close(pair.TakeClient());
      }
      // Whatever was sent has arrived before the poll looks.
      if (c.peer != Peer::Silent) {
        pollfd entry{socket->GetHandle(), POLLIN, 0};
        ASSERT_EQ(poll(&entry, 1, 10000), 1);
      }
      const int index = static_cast<int>(c.peer);
      EXPECT_EQ(socket->Poll(waitMs), c.result) << index << " wait " << waitMs;
      if (c.result == Result::DataWaiting) {
        char buffer[8];
        EXPECT_EQ(socket->ReadTimed(buffer, 3, 1000, &m_cancel), 3u) << index;
        EXPECT_EQ(std::string(buffer, 3), "xyz") << index;
      }
      socket->ReleaseUse();
    }
  }
}

TEST_F(SocketBase, ReadTimedStopsAfterTheIdleTimeOut) {
  ASSERT_TRUE(qorv_test::SendText(m_peer, "abc"));
  char buffer[10];
  EXPECT_EQ(m_socket->ReadTimed(buffer, sizeof buffer, 30, &m_cancel), 3u);
  EXPECT_TRUE(m_socket->IsOpen());  // a time-out leaves the connection open
  // Nothing at all arrives: the read gives up with nothing.
  EXPECT_EQ(m_socket->ReadTimed(buffer, sizeof buffer, 20, &m_cancel), 0u);
}

TEST_F(SocketBase, OnceDataCameTheGapBetweenBytesIsCapped) {
  QorvSocketTimings().readGapCapMs = 20;
  ASSERT_TRUE(qorv_test::SendText(m_peer, "ab"));
  char buffer[10];
  // The idle time-out is a minute, yet the read ends soon after "ab".
  EXPECT_EQ(m_socket->ReadTimed(buffer, sizeof buffer, 60000, &m_cancel), 2u);
}

TEST_F(SocketBase, ReadTimedEndsWhenThePeerCloses) {
  ASSERT_TRUE(qorv_test::SendText(m_peer, "xy"));
  shutdown(m_peer, SHUT_WR);
  char buffer[10];
  EXPECT_EQ(m_socket->ReadTimed(buffer, sizeof buffer, 60000, &m_cancel), 2u);
  EXPECT_FALSE(m_socket->IsOpen());
  EXPECT_FALSE(m_socket->IsClosing());  // the handle is closed, not the object
}

TEST_F(SocketBase, ACancelFlagStopsAReadAndIsNeverWritten) {
  qorv_test::ReadOnlyFlag cancel(1);
  char buffer[10];
  EXPECT_EQ(m_socket->ReadTimed(buffer, sizeof buffer, 60000, cancel.Get()), 0u);
  EXPECT_EQ(m_socket->ReadLineTimed(buffer, sizeof buffer, 60000, cancel.Get()), 0u);
  EXPECT_EQ(m_socket->WriteTimed("abc", 3, 60000, cancel.Get()), 0u);
  CQorvSocketStream record;
  EXPECT_FALSE(m_socket->ReadSocketStream(record, 0, 60000, cancel.Get()));
  EXPECT_FALSE(m_socket->WriteSocketStream(record, cancel.Get(), 60000));
  EXPECT_EQ(*cancel.Get(), 1);
}

TEST_F(SocketBase, ACancelFlagSetByAnotherThreadEndsAWaitingRead) {
  int32_t cancel = 0;
  auto reader = std::async(std::launch::async, [&] {
    char buffer[10];
    return m_socket->ReadTimed(buffer, sizeof buffer, 600000, &cancel);
  });
  __atomic_store_n(&cancel, 1, __ATOMIC_SEQ_CST);
  ASSERT_EQ(reader.wait_for(std::chrono::seconds(20)), std::future_status::ready);
  EXPECT_EQ(reader.get(), 0u);
}

struct LineCase {
  const char* name;
  std::string input;
  uint32_t size;
  std::string stored;  // up to and including the NUL
  uint32_t consumed;
};

// A case prints as its name, so the listed test names are readable and
// the same in every run.
void PrintTo(const LineCase& c, std::ostream* out) { *out << c.name; }

class ReadLines : public SocketBase, public ::testing::WithParamInterface<LineCase> {};

TEST_P(ReadLines, StoresTheLineAndLeavesTheRest) {
  const LineCase& c = GetParam();
  ASSERT_TRUE(qorv_test::SendText(m_peer, c.input + "NEXT"));
  std::vector<char> buffer(c.size + 4, '#');
  uint32_t consumed = m_socket->ReadLineTimed(buffer.data(), c.size, 200, &m_cancel);
  EXPECT_EQ(consumed, c.consumed);
  EXPECT_EQ(std::string(buffer.data(), c.stored.size()), c.stored);
  // The bytes after the line are still there.
  char rest[32] = {};
  uint32_t left = static_cast<uint32_t>(c.input.size() - c.consumed + 4);
  EXPECT_EQ(m_socket->ReadTimed(rest, left, 200, &m_cancel), left);
  EXPECT_EQ(std::string(rest, left), c.input.substr(c.consumed) + "NEXT");
}

INSTANTIATE_TEST_SUITE_P(
    Lines, ReadLines,
    ::testing::Values(LineCase{"CrLf", "abc\r\n", 64, std::string("abc\r\0", 5), 5},
                      LineCase{"LfOnly", "abc\n", 64, std::string("abc\n\0", 5), 4},
                      LineCase{"BufferFull", "abcdef", 4, std::string("abc\0", 4), 3},
                      LineCase{"LoneLf", "\n", 64, std::string("\n\0", 2), 1},
                      LineCase{"SizeOne", "abc\n", 1, std::string("\0", 1), 0},
                      LineCase{"TwoLines", "ab\r\ncd\r\n", 64, std::string("ab\r\0", 4), 4}),
    [](const ::testing::TestParamInfo<LineCase>& info) { return std::string(info.param.name); });

TEST_F(SocketBase, ALineWithoutEndStopsAtTheIdleTimeOut) {
  ASSERT_TRUE(qorv_test::SendText(m_peer, "partial"));
  char buffer[64];
  EXPECT_EQ(m_socket->ReadLineTimed(buffer, sizeof buffer, 30, &m_cancel), 7u);
  EXPECT_STREQ(buffer, "partial");
}

// A read that waits for bytes blocks in the system: it wakes for its flag
// checks (a few times a second), never every few milliseconds, and still
// returns at once when the bytes come.
TEST_F(SocketBase, AWaitingReadBlocksInsteadOfPolling) {
  struct Case {
    const char* name;
    std::function<bool(CQorvCustomWinSocket*, int32_t*)> read;
    std::string bytes;  // what the peer finally sends
  };
  const std::string frame = Frame(FrameBody(1, 2, 3, "d", ""));
  const Case cases[] = {
      {"ReadTimed",
       [](CQorvCustomWinSocket* socket, int32_t* cancel) {
         char buffer[4];
         return socket->ReadTimed(buffer, 4, 60000, cancel) == 4;
       },
       "data"},
      {"ReadLineTimed",
       [](CQorvCustomWinSocket* socket, int32_t* cancel) {
         char buffer[16];
         return socket->ReadLineTimed(buffer, sizeof buffer, 60000, cancel) == 5;
       },
       "line\n"},
      {"ReadSocketStream",
       [](CQorvCustomWinSocket* socket, int32_t* cancel) {
         CQorvSocketStream record;
         return socket->ReadSocketStream(record, 0, 60000, cancel) && record.valueB == 3;
       },
       frame},
  };
  for (const Case& c : cases) {
    std::promise<pid_t> started;
    auto reader = std::async(std::launch::async, [&] {
      started.set_value(static_cast<pid_t>(gettid()));
      return c.read(m_socket, &m_cancel);
    });
    const pid_t thread = started.get_future().get();
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    const long before = qorv_test::ThreadVoluntarySwitches(thread);
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
    const long woken = qorv_test::ThreadVoluntarySwitches(thread) - before;
    ASSERT_TRUE(qorv_test::SendText(m_peer, c.bytes));
    ASSERT_EQ(reader.wait_for(std::chrono::seconds(20)), std::future_status::ready) << c.name;
    EXPECT_TRUE(reader.get()) << c.name;
    // Flag checks every 100 ms give about 5; polling every 5 ms gave 100.
    EXPECT_LT(woken, 15) << c.name;
  }
}

TEST_F(SocketBase, AWriteToAPeerThatNeverReadsTimesOut) {
  // The peer reads nothing: once the socket buffers are full no byte can
  // leave, and the idle time-out ends the write.
  std::vector<char> data(64 * 1024 * 1024, 'w');
  uint32_t sent = m_socket->WriteTimed(data.data(), static_cast<uint32_t>(data.size()), 50, &m_cancel);
  EXPECT_GT(sent, 0u);
  EXPECT_LT(sent, data.size());
  EXPECT_TRUE(m_socket->IsOpen());
}

TEST_F(SocketBase, AWriteToAPeerThatNeverReadsEndsWhenClosed) {
  std::vector<char> data(64 * 1024 * 1024, 'w');
  auto writer = std::async(std::launch::async, [&] {
    return m_socket->WriteTimed(data.data(), static_cast<uint32_t>(data.size()), 600000, &m_cancel);
  });
  std::this_thread::sleep_for(std::chrono::milliseconds(20));
  m_socket->Close();
  ASSERT_EQ(writer.wait_for(std::chrono::seconds(20)), std::future_status::ready);
  EXPECT_LT(writer.get(), data.size());
}

TEST_F(SocketBase, CloseFromAnotherThreadWakesABlockedReaderAndKeepsTheDescriptor) {
  int fd = m_socket->GetHandle();
  auto reader = std::async(std::launch::async, [&] {
    char buffer[10];
    return m_socket->ReadTimed(buffer, sizeof buffer, 600000, &m_cancel);
  });
  std::this_thread::sleep_for(std::chrono::milliseconds(20));
  m_socket->Close();
  ASSERT_EQ(reader.wait_for(std::chrono::seconds(20)), std::future_status::ready);
  EXPECT_EQ(reader.get(), 0u);
  EXPECT_EQ(m_socket->GetHandle(), -1);
  EXPECT_TRUE(m_socket->IsClosing());
  // The number stays taken until the object goes, so no new socket can get it.
  EXPECT_NE(fcntl(fd, F_GETFD), -1);
  EXPECT_TRUE(qorv_test::PeerClosed(m_peer));
  m_socket->ReleaseUse();
  m_socket = nullptr;
  EXPECT_EQ(fcntl(fd, F_GETFD), -1);
}

void NoOpSignal(int) {}

TEST_F(SocketBase, AnInterruptingSignalIsNotAnError) {
  struct sigaction action{};
  action.sa_handler = NoOpSignal;  // no SA_RESTART: blocked calls see EINTR
  struct sigaction previous{};
  sigaction(SIGUSR1, &action, &previous);
  std::promise<pthread_t> started;
  auto reader = std::async(std::launch::async, [&] {
    started.set_value(pthread_self());
    char buffer[4];
    return m_socket->ReadTimed(buffer, sizeof buffer, 600000, &m_cancel);
  });
  pthread_t thread = started.get_future().get();
  for (int i = 0; i < 20; ++i) {
    pthread_kill(thread, SIGUSR1);
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  ASSERT_TRUE(qorv_test::SendText(m_peer, "data"));
  ASSERT_EQ(reader.wait_for(std::chrono::seconds(20)), std::future_status::ready);
  EXPECT_EQ(reader.get(), 4u);
  EXPECT_TRUE(m_socket->IsOpen());
  sigaction(SIGUSR1, &previous, nullptr);
}


TEST_F(SocketBase, KeepAliveExpiryIsRightAcrossTheTickWrap) {
  SetTickSourceForTest(TestTick);
  g_tick = 0xFFFFFFF0u;
  m_socket->SetKeepAlive(100);  // last activity 16 ticks before the wrap
  struct Case { uint32_t now; bool expired; };
  for (Case c : {Case{0xFFFFFFF0u, false}, Case{0x00000010u, false}, Case{0x00000054u, false},
                 Case{0x00000055u, true}, Case{0x00001000u, true}}) {
    g_tick = c.now;
    EXPECT_EQ(m_socket->IsKeepAliveExpired(), c.expired) << std::hex << c.now;
  }
  // A last activity newer than the tick that was read counts as no idleness.
  g_tick = 0x00000100u;
  m_socket->SetKeepAlive(100);
  g_tick = 0x000000F0u;
  EXPECT_FALSE(m_socket->IsKeepAliveExpired());
  // No keep-alive: never expires.
  m_socket->SetKeepAlive(0);
  g_tick = 0x7FFFFFFFu;
  EXPECT_FALSE(m_socket->IsKeepAliveExpired());
}

TEST_F(SocketBase, OnlyUnfinishedSendPiecesRefreshTheLastActivity) {
  SetTickSourceForTest(TestTick);
  g_tick = 1000;
  m_socket->SetKeepAlive(50);
  g_tick = 2000;
  std::string small(1400, 's');
  ASSERT_EQ(m_socket->WriteTimed(small.data(), 1400, 1000, &m_cancel), 1400u);
  EXPECT_EQ(m_socket->GetLastActivity(), 1000u);  // one piece, the last one
  EXPECT_TRUE(m_socket->IsKeepAliveExpired());
  std::string large(3000, 'l');
  ASSERT_EQ(m_socket->WriteTimed(large.data(), 3000, 1000, &m_cancel), 3000u);
  EXPECT_EQ(m_socket->GetLastActivity(), 2000u);
  EXPECT_FALSE(m_socket->IsKeepAliveExpired());
}

TEST_F(SocketBase, ReceivingRefreshesTheLastActivity) {
  SetTickSourceForTest(TestTick);
  g_tick = 1000;
  m_socket->SetKeepAlive(50);
  g_tick = 5000;
  ASSERT_TRUE(qorv_test::SendText(m_peer, "x"));
  char byte;
  ASSERT_EQ(m_socket->ReadTimed(&byte, 1, 1000, &m_cancel), 1u);
  EXPECT_EQ(m_socket->GetLastActivity(), 5000u);
}

TEST_F(SocketBase, CountsBytesAndSpeed) {
  ResetSpeedCounters();
  EXPECT_EQ(GetSendSpeed(), 0);
  EXPECT_EQ(GetReceiveSpeed(), 0);
  uint64_t sentBefore = GetSentDataBytesTotal();
  uint64_t receivedBefore = GetReceivedDataBytesTotal();
  ASSERT_EQ(m_socket->WriteTimed("hello", 5, 1000, &m_cancel), 5u);
  ASSERT_TRUE(qorv_test::SendText(m_peer, "abc"));
  char buffer[3];
  ASSERT_EQ(m_socket->ReadTimed(buffer, 3, 1000, &m_cancel), 3u);
  EXPECT_EQ(GetSentDataBytesTotal() - sentBefore, 5u);
  EXPECT_EQ(GetReceivedDataBytesTotal() - receivedBefore, 3u);
  EXPECT_GT(GetSendSpeed(), 0);
  EXPECT_GT(GetReceiveSpeed(), 0);
  ResetSpeedCounters();
  EXPECT_EQ(GetSendSpeed(), 0);
  EXPECT_EQ(GetSentDataBytesTotal() - sentBefore, 5u);  // the totals stay
}

// The event loop's callbacks see the connection through these.
CQorvCustomWinSocket* g_loopSocket = nullptr;
std::atomic<int> g_connects{0};
std::atomic<int> g_reads{0};
std::atomic<int> g_disconnects{0};
std::atomic<int32_t> g_lastId{0};
std::string g_received;
std::atomic<size_t> g_receivedSize{0};  // published after each append

void OnConnect(int32_t id) { g_lastId = id; ++g_connects; }
void OnRead(int32_t) {
  char buffer[64];
  uint32_t got = g_loopSocket->ReadTimed(buffer, sizeof buffer, 100, nullptr);
  g_received.append(buffer, got);
  g_receivedSize = g_received.size();
  ++g_reads;
}
void OnDisconnect(int32_t) { ++g_disconnects; }

class EventLoop : public SocketBase {
protected:
  void SetUp() override {
    SocketBase::SetUp();
    g_loopSocket = m_socket;
    g_connects = g_reads = g_disconnects = 0;
    g_received.clear();
    g_receivedSize = 0;
  }
};

TEST_F(EventLoop, CallsBackUntilThePeerClosesThenDisconnectsOnce) {
  int32_t stop = 0;
  std::thread loop([&] { m_socket->RunEventLoop(OnConnect, OnRead, &stop, OnDisconnect); });
  ASSERT_TRUE(qorv_test::SendText(m_peer, "one"));
  ASSERT_TRUE(qorv_test::WaitUntil([] { return g_receivedSize >= 3; }));
  close(m_pair.TakeClient());
  loop.join();
  EXPECT_EQ(g_connects, 1);
  EXPECT_GE(g_reads, 1);
  EXPECT_EQ(g_disconnects, 1);
  EXPECT_EQ(g_received, "one");
  EXPECT_EQ(g_lastId, static_cast<int32_t>(m_socket->GetId()));
}

TEST_F(EventLoop, TheStopFlagEndsTheLoopWithADisconnect) {
  int32_t stop = 0;
  std::thread loop([&] { m_socket->RunEventLoop(nullptr, OnRead, &stop, OnDisconnect); });
  __atomic_store_n(&stop, 1, __ATOMIC_SEQ_CST);
  loop.join();
  EXPECT_EQ(g_disconnects, 1);
  EXPECT_EQ(g_connects, 0);
}

TEST_F(EventLoop, NoReadCallbackWhileAnotherThreadHoldsTheReadLock) {
  int32_t stop = 0;
  m_socket->ReadLock();
  std::thread loop([&] { m_socket->RunEventLoop(nullptr, OnRead, &stop, OnDisconnect); });
  ASSERT_TRUE(qorv_test::SendText(m_peer, "held"));
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  EXPECT_EQ(g_reads, 0);
  m_socket->ReadUnlock();
  ASSERT_TRUE(qorv_test::WaitUntil([] { return g_receivedSize >= 4; }));
  __atomic_store_n(&stop, 1, __ATOMIC_SEQ_CST);
  loop.join();
  EXPECT_EQ(g_received, "held");
}

TEST_F(EventLoop, NoReadCallbackWhileReadEventsAreDisabled) {
  int32_t stop = 0;
  m_socket->SetReadEventsEnabled(false);
  std::thread loop([&] { m_socket->RunEventLoop(nullptr, OnRead, &stop, OnDisconnect); });
  ASSERT_TRUE(qorv_test::SendText(m_peer, "off"));
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  EXPECT_EQ(g_reads, 0);
  m_socket->SetReadEventsEnabled(true);
  ASSERT_TRUE(qorv_test::WaitUntil([] { return g_receivedSize >= 3; }));
  __atomic_store_n(&stop, 1, __ATOMIC_SEQ_CST);
  loop.join();
}

// The processor time and the wake-ups of a thread over a window.
struct ThreadCost {
  long cpuMicroseconds = 0;
  long wakeUps = 0;
};

ThreadCost MeasureThread(std::thread& thread, pid_t tid, std::chrono::milliseconds window) {
  clockid_t clock;
  timespec before{}, after{};
  pthread_getcpuclockid(thread.native_handle(), &clock);
  clock_gettime(clock, &before);
  long switches = qorv_test::ThreadVoluntarySwitches(tid);
  std::this_thread::sleep_for(window);
  clock_gettime(clock, &after);
  ThreadCost cost;
  cost.wakeUps = qorv_test::ThreadVoluntarySwitches(tid) - switches;
  cost.cpuMicroseconds =
      (after.tv_sec - before.tv_sec) * 1000000L + (after.tv_nsec - before.tv_nsec) / 1000;
  return cost;
}

// The loop sleeps while it has nothing to do, and while data waits that it
// may not hand to its callback yet (another thread holds the read lock, or
// read events are off); each change wakes it at once.
TEST_F(EventLoop, WaitsWithoutSpinning) {
  int32_t stop = 0;
  std::atomic<pid_t> tid{0};
  std::thread loop([&] {
    tid = static_cast<pid_t>(gettid());
    m_socket->RunEventLoop(nullptr, OnRead, &stop, OnDisconnect);
  });
  ASSERT_TRUE(qorv_test::WaitUntil([&] { return tid.load() != 0; }));
  const auto window = std::chrono::milliseconds(400);
  // 100 ms flag checks give about 4 wake-ups in the window; the loop that
  // polled every 10 ms gave 40, and one that yields while data waits burns
  // the whole window.
  ThreadCost idle = MeasureThread(loop, tid, window);
  EXPECT_LT(idle.wakeUps, 12);

  m_socket->ReadLock();
  ASSERT_TRUE(qorv_test::SendText(m_peer, "held"));
  ThreadCost held = MeasureThread(loop, tid, window);
  EXPECT_EQ(g_reads, 0);
  EXPECT_LT(held.wakeUps, 12);
  EXPECT_LT(held.cpuMicroseconds, 40000);
  m_socket->ReadUnlock();
  ASSERT_TRUE(qorv_test::WaitUntil([] { return g_receivedSize >= 4; }, 1000));

  m_socket->SetReadEventsEnabled(false);
  ASSERT_TRUE(qorv_test::SendText(m_peer, "off"));
  ThreadCost disabled = MeasureThread(loop, tid, window);
  EXPECT_EQ(g_receivedSize, 4u);
  EXPECT_LT(disabled.wakeUps, 12);
  EXPECT_LT(disabled.cpuMicroseconds, 40000);
  m_socket->SetReadEventsEnabled(true);
  ASSERT_TRUE(qorv_test::WaitUntil([] { return g_receivedSize >= 7; }, 1000));
  EXPECT_EQ(g_received, "heldoff");

  __atomic_store_n(&stop, 1, __ATOMIC_SEQ_CST);
  loop.join();
  EXPECT_EQ(g_disconnects, 1);
}

TEST(SocketRegistry, FindsUsesAndForgetsConnections) {
  CQorvSocketSyncMap registry;
  LoopbackPair pair1, pair2;
  auto* first = new CQorvCustomWinSocket(pair1.TakeServer(), 0, &registry);
  auto* second = new CQorvCustomWinSocket(pair2.TakeServer(), 0, &registry);
  EXPECT_NE(first->GetId(), second->GetId());
  EXPECT_EQ(registry.Count(), 2);
  EXPECT_EQ(registry.Find(0), nullptr);

  CQorvCustomWinSocket* found = registry.Find(first->GetId());
  ASSERT_EQ(found, first);
  EXPECT_EQ(first->GetUseCount(), 2);
  found->ReleaseUse();

  int32_t ids[4] = {};
  EXPECT_EQ(registry.ListIds(ids, 1), 1);
  EXPECT_EQ(registry.ListIds(ids, 4), 2);
  EXPECT_TRUE(registry.ListStale().empty());
  EXPECT_TRUE(registry.CloseById(second->GetId()));
  EXPECT_EQ(registry.ListStale(), std::vector<uint32_t>{second->GetId()});

  // The last use takes the object out of the registry.
  uint32_t firstId = first->GetId();
  first->ReleaseUse();
  EXPECT_FALSE(registry.Contains(firstId));
  EXPECT_EQ(registry.Find(firstId), nullptr);
  second->ReleaseUse();
  EXPECT_EQ(registry.Count(), 0);
}

TEST(SocketRegistry, ListsConnectionsWhoseKeepAliveExpired) {
  CQorvSocketSyncMap registry;
  LoopbackPair pair;
  SetTickSourceForTest(TestTick);
  g_tick = 100;
  auto* object = new CQorvCustomWinSocket(pair.TakeServer(), 10, &registry);
  EXPECT_TRUE(registry.ListStale().empty());
  g_tick = 200;
  EXPECT_EQ(registry.ListStale(), std::vector<uint32_t>{object->GetId()});
  SetTickSourceForTest(nullptr);
  object->ReleaseUse();
}

TEST(SocketRegistry, TakeAnyEmptiesTheMap) {
  CQorvSocketSyncMap registry;
  LoopbackPair pair;
  auto* object = new CQorvCustomWinSocket(pair.TakeServer(), 0, &registry);
  CQorvCustomWinSocket* taken = registry.TakeAny();
  EXPECT_EQ(taken, object);
  EXPECT_EQ(registry.Count(), 0);
  EXPECT_EQ(registry.TakeAny(), nullptr);
  taken->ReleaseUse();
  object->ReleaseUse();
}

TEST(ConnectionIds, AreNeverZeroAndSkipIdsInUse) {
  CQorvSocketSyncMap registry;
  LoopbackPair pair;
  auto* object = new CQorvCustomWinSocket(pair.TakeServer(), 0, &registry);
  for (int i = 0; i < 1000; ++i) {
    uint32_t id = AllocateConnectionId(registry);
    EXPECT_NE(id, 0u);
    EXPECT_NE(id, object->GetId());
  }
  object->ReleaseUse();
}

TEST(DottedQuad, AcceptsOnlyFourPartsUpTo255) {
  struct Case { const char* text; bool valid; };
  for (Case c : {Case{"127.0.0.1", true}, Case{"255.255.255.255", true}, Case{"999.0.0.1", false},
                 Case{"1234.1.1.1", false}, Case{"1.2.3", false}, Case{"a.b.c.d", false},
                 Case{"1..2.3", false}, Case{"", false}}) {
    uint32_t address = 0;
    EXPECT_EQ(ParseDottedQuad(c.text, address), c.valid) << c.text;
  }
}

TEST(OpenFileLimit, IsRaisedToTheHardLimit) {
  EXPECT_TRUE(RaiseOpenFileLimit());
  rlimit limit{};
  ASSERT_EQ(getrlimit(RLIMIT_NOFILE, &limit), 0);
  EXPECT_EQ(limit.rlim_cur, limit.rlim_max);
}

}  // namespace
