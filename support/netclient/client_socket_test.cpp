/*
 * Drives the client through the exported C functions against a raw loopback listener that the
 * fixture opens for each test, while a test resolver stands in for the name lookup. Each fixture
 * test runs between QORDllInit and QORDllEnd, and no client thread may outlive the end.
 * Asynchronous tests record what their callbacks do in globals and poll them with WaitUntil, since
 * the callbacks run on connection threads. Every accepted peer goes into m_peers so that TearDown
 * closes it; a test that closes its peer itself clears the list.
 */
#include "support/netclient/client_socket.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cstring>
#include <future>
#include <string>
#include <thread>
#include <vector>

#include "support/common/tick.h"
#include "support/netclient/netclient_exports.h"
#include "support/socket/socket_system.h"
#include "support/socket/socket_test_support.h"

namespace {

using qorv_test::Frame;
using qorv_test::FrameBody;

// Names the tests may look up; nothing ever asks a name server.
bool TestResolver(const char* host, uint32_t& address) {
  if (std::strcmp(host, "peer.test") == 0) {
    address = htonl(INADDR_LOOPBACK);
    return true;
  }
  return false;
}

// The cancel flag of tests that never cancel; nothing sets it.
int32_t g_noCancel = 0;
std::atomic<int> g_reads{0};
std::atomic<int> g_disconnects{0};
// Appended to only by the connection thread; the test thread polls g_receivedSize and reads the
// string only after its wait has ended.
std::string g_received;
std::atomic<size_t> g_receivedSize{0};

// An onRead callback that reads at most 256 bytes within 20 ms. A read of 0 or less appends
// nothing but still counts in g_reads.
void ReadIntoBuffer(int32_t id) {
  char buffer[256];
  int32_t got = Read(id, buffer, sizeof buffer, &g_noCancel, 20);
  g_received.append(buffer, got > 0 ? got : 0);
  // Published after the append, so a waiter that sees 5 or more finds those bytes in g_received.
  g_receivedSize = g_received.size();
  ++g_reads;
}

void CountDisconnect(int32_t) { ++g_disconnects; }

// Reads, then disconnects its own connection from inside onRead, the case Disconnect declares
// safe.
void DisconnectFromOwnCallback(int32_t id) {
  ReadIntoBuffer(id);
  Disconnect(id);
}

// A raw TCP peer on 127.0.0.1 that the client connects to.
class TcpClient : public ::testing::Test {
protected:
  // Tests may shorten the timings, so each test starts from the defaults. The resolver must be in
  // place before any Connect.
  void SetUp() override {
    QorvSocketTimings().Reset();
    QorvClientTimings().Reset();
    SetHostResolverForTest(TestResolver);
    g_reads = g_disconnects = 0;
    g_received.clear();
    g_receivedSize = 0;
    // ListenLoopback stores the port it chose in m_port.
    m_listener = qorv_test::ListenLoopback(m_port);
    ASSERT_GE(m_listener, 0);
    ASSERT_EQ(QORDllInit(), 1);
  }
  void TearDown() override {
    // The end must have joined every connection thread before the count is checked.
    QORDllEnd();
    EXPECT_EQ(GetClientThreadCount(), 0);
    for (int fd : m_peers) close(fd);
    close(m_listener);
    SetHostResolverForTest(nullptr);
    QorvClientTimings().Reset();
  }

  // Waits up to 10 s for a pending connect and gives -1 when none arrives.
  int Accept() {
    pollfd entry{m_listener, POLLIN, 0};
    if (poll(&entry, 1, 10000) != 1) return -1;
    int fd = accept4(m_listener, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd >= 0) m_peers.push_back(fd);
    return fd;
  }

  int32_t ConnectToPeer(int& peer) {
    int32_t id = Connect("127.0.0.1", m_port, &g_noCancel);
    // A failed Connect skips Accept, which would otherwise wait the full 10 s.
    peer = id ? Accept() : -1;
    return id;
  }

  int m_listener = -1;
  uint16_t m_port = 0;
  std::vector<int> m_peers;
};

TEST_F(TcpClient, ConnectsToALiteralAndTalksBothWays) {
  int peer = -1;
  int32_t id = ConnectToPeer(peer);
  ASSERT_NE(id, 0);
  ASSERT_GE(peer, 0);
  EXPECT_EQ(Connected(id), 1);
  EXPECT_EQ(GetActiveConnections(), 1);
  EXPECT_EQ(Write(id, "ping", 4, &g_noCancel, 1000), 4);
  char buffer[8] = {};
  ASSERT_TRUE(qorv_test::ReceiveAll(peer, buffer, 4));
  EXPECT_STREQ(buffer, "ping");
  ASSERT_TRUE(qorv_test::SendText(peer, "pong\r\nrest"));
  char line[16];
  // "pong\r\n" counts 6 bytes, and the buffer holds "pong\r", so the '\r' stays; the following
  // Read gets the 4 bytes "rest".
  EXPECT_EQ(ReadLine(id, line, sizeof line, &g_noCancel, 1000), 6);
  EXPECT_STREQ(line, "pong\r");
  EXPECT_EQ(Read(id, buffer, 4, &g_noCancel, 1000), 4);
  char address[16];
  EXPECT_EQ(GetRemoteAddress(id, address, sizeof address), 1);
  EXPECT_STREQ(address, "127.0.0.1");
  EXPECT_EQ(Disconnect(id), 1);
  EXPECT_TRUE(qorv_test::PeerClosed(peer));
  EXPECT_EQ(Connected(id), 0);
  EXPECT_EQ(GetActiveConnections(), 0);
}

TEST_F(TcpClient, ResolvesNamesAndFailsAtOnceForUnknownOnes) {
  int32_t id = Connect("peer.test", m_port, &g_noCancel);
  EXPECT_NE(id, 0);
  EXPECT_GE(Accept(), 0);
  EXPECT_EQ(Connect("no-such-host.test", m_port, &g_noCancel), 0);
  // 999 is too large for an octet, and the test resolver knows no such name either.
  EXPECT_EQ(Connect("999.0.0.1", m_port, &g_noCancel), 0);  // not a literal, not a name
  EXPECT_EQ(Connect("", m_port, &g_noCancel), 0);
  EXPECT_EQ(Connect(nullptr, m_port, &g_noCancel), 0);
  EXPECT_EQ(GetActiveConnections(), 1);
}

TEST_F(TcpClient, ARefusedConnectGivesZero) {
  // Nothing listens on this port, so the connect is refused and no connection is registered.
  EXPECT_EQ(Connect("127.0.0.1", qorv_test::FreeLoopbackPort(), &g_noCancel), 0);
  EXPECT_EQ(GetActiveConnections(), 0);
}

TEST_F(TcpClient, ASetCancelFlagStopsTheConnectAndIsNotWritten) {
  qorv_test::ReadOnlyFlag cancel(1);
  EXPECT_EQ(Connect("127.0.0.1", m_port, cancel.Get()), 0);
  EXPECT_EQ(ConnectAsync("127.0.0.1", m_port, cancel.Get(), ReadIntoBuffer, nullptr), 0);
  // The client leaves the flag as it found it.
  EXPECT_EQ(*cancel.Get(), 1);
}

TEST_F(TcpClient, ExchangesFramedRecordsWithTheLimitAtItsEdge) {
  int peer = -1;
  int32_t id = ConnectToPeer(peer);
  ASSERT_NE(id, 0);
  CQorvSocketStream out;
  out.valueA = 3;
  ASSERT_TRUE(out.SetData1("request", 7));
  ASSERT_EQ(WriteStream(id, &out, &g_noCancel, 1000), 1);
  std::string expected = Frame(FrameBody(1, 3, 0, "request", ""));
  std::string got(expected.size(), '\0');
  ASSERT_TRUE(qorv_test::ReceiveAll(peer, got.data(), got.size()));
  EXPECT_EQ(got, expected);

  // With 80 bytes of data the body is 100, which equals the limit passed to ReadStream.
  std::string atLimit = Frame(FrameBody(1, 8, 9, std::string(80, 'r'), ""));  // body of 100
  ASSERT_TRUE(qorv_test::SendAll(peer, atLimit.data(), atLimit.size()));
  CQorvSocketStream in;
  ASSERT_EQ(ReadStream(id, &in, 100, &g_noCancel, 1000), 1);
  EXPECT_EQ(in.valueA, 8);
  EXPECT_EQ(in.data1Length, 80u);
  // 81 bytes of data make a body of 101, one byte over the limit of 100, so ReadStream gives 0.
  std::string overLimit = Frame(FrameBody(1, 8, 9, std::string(81, 'r'), ""));
  ASSERT_TRUE(qorv_test::SendAll(peer, overLimit.data(), overLimit.size()));
  EXPECT_EQ(ReadStream(id, &in, 100, &g_noCancel, 1000), 0);
}

TEST_F(TcpClient, AWriteToAServerThatNeverReadsTimesOut) {
  int peer = -1;
  int32_t id = ConnectToPeer(peer);
  ASSERT_NE(id, 0);
  // 64 MiB is more than the socket buffers hold while the peer reads nothing, so the 50 ms write
  // ends with only part of the data sent.
  std::vector<char> data(64 * 1024 * 1024, 'n');
  int32_t written = Write(id, data.data(), static_cast<int32_t>(data.size()), &g_noCancel, 50);
  EXPECT_GT(written, 0);
  EXPECT_LT(written, static_cast<int32_t>(data.size()));
  // A timed-out write leaves the connection open.
  EXPECT_EQ(Connected(id), 1);
}

TEST_F(TcpClient, AServerKilledMidFrameFailsTheRead) {
  int peer = -1;
  int32_t id = ConnectToPeer(peer);
  ASSERT_NE(id, 0);
  std::string frame = Frame(FrameBody(1, 0, 0, std::string(4000, 'm'), ""));
  // Only 1000 bytes of a frame of over 4000 are sent.
  ASSERT_TRUE(qorv_test::SendAll(peer, frame.data(), 1000));
  // SO_LINGER with a zero timeout makes close reset the connection instead of closing it in order.
  linger abort{1, 0};
  setsockopt(peer, SOL_SOCKET, SO_LINGER, &abort, sizeof abort);
  close(peer);
  // The peer is already closed, so TearDown must not close it again.
  m_peers.clear();
  CQorvSocketStream in;
  EXPECT_EQ(ReadStream(id, &in, 0, &g_noCancel, 5000), 0);
  EXPECT_EQ(Connected(id), 0);
  EXPECT_EQ(ReadLock(id), 0);  // a closed connection is refused
  EXPECT_EQ(Disconnect(id), 1);
}

// Locks held while the connection ends (its server closes, its thread ends
// and the program disconnects it) keep the connection until their unlocks,
// which still find it; its destruction would otherwise wait for them forever.
TEST_F(TcpClient, LocksHeldWhileTheConnectionEndsAreStillUnlocked) {
  int32_t id = ConnectAsync("127.0.0.1", m_port, &g_noCancel, ReadIntoBuffer, CountDisconnect);
  ASSERT_NE(id, 0);
  int peer = Accept();
  ASSERT_GE(peer, 0);
  ASSERT_EQ(ReadLock(id), 1);
  ASSERT_EQ(WriteLock(id), 1);
  // Closing the server side ends the connection while both locks are still held.
  close(peer);
  m_peers.clear();
  ASSERT_TRUE(qorv_test::WaitUntil([] { return g_disconnects == 1; }));
  ASSERT_TRUE(qorv_test::WaitUntil([] { return GetClientThreadCount() == 0; }));
  EXPECT_EQ(Disconnect(id), 1);
  EXPECT_EQ(GetActiveConnections(), 0);
  // An unlock from a thread that is not the holder fails.
  std::thread other([id] { EXPECT_EQ(ReadUnlock(id), 0); });  // not the holder
  other.join();
  EXPECT_EQ(WriteUnlock(id), 1);
  EXPECT_EQ(ReadUnlock(id), 1);
  // The read lock was already released, so a second unlock fails.
  EXPECT_EQ(ReadUnlock(id), 0);
}

TEST_F(TcpClient, AnAsyncConnectionCallsBackAndForgetsItselfWhenTheServerCloses) {
  int32_t id = ConnectAsync("127.0.0.1", m_port, &g_noCancel, ReadIntoBuffer, CountDisconnect);
  ASSERT_NE(id, 0);
  int peer = Accept();
  ASSERT_GE(peer, 0);
  ASSERT_TRUE(qorv_test::SendText(peer, "event"));
  // The data is read before the server closes, so onRead sees it before the connection ends.
  ASSERT_TRUE(qorv_test::WaitUntil([] { return g_receivedSize >= 5; }));
  close(peer);
  m_peers.clear();
  ASSERT_TRUE(qorv_test::WaitUntil([] { return g_disconnects == 1; }));
  // The connection removes itself from the registry without a Disconnect.
  EXPECT_TRUE(qorv_test::WaitUntil([] { return GetActiveConnections() == 0; }));
  EXPECT_EQ(g_received, "event");
  EXPECT_EQ(Connected(id), 0);
  EXPECT_TRUE(qorv_test::WaitUntil([] { return GetClientThreadCount() == 0; }));
  EXPECT_EQ(g_disconnects, 1);
}

TEST_F(TcpClient, ReadEventsCanBeSwitchedOff) {
  int32_t id = NoProxyConnectAsync("127.0.0.1", m_port, &g_noCancel, ReadIntoBuffer, nullptr);
  ASSERT_NE(id, 0);
  int peer = Accept();
  // Switched off before any data arrives, so nothing may call onRead.
  SetOnReadEnabled(id, 0);
  ASSERT_TRUE(qorv_test::SendText(peer, "quiet"));
  // Gives the connection thread time to call onRead if the switch had failed.
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  EXPECT_EQ(g_reads, 0);
  SetOnReadEnabled(id, 1);
  EXPECT_TRUE(qorv_test::WaitUntil([] { return g_receivedSize >= 5; }));
}

TEST_F(TcpClient, DisconnectFromTheConnectionsOwnCallbackDoesNotHang) {
  int32_t id = ConnectAsync("127.0.0.1", m_port, &g_noCancel, DisconnectFromOwnCallback,
                            CountDisconnect);
  ASSERT_NE(id, 0);
  int peer = Accept();
  ASSERT_TRUE(qorv_test::SendText(peer, "bye"));
  ASSERT_TRUE(qorv_test::WaitUntil([] { return g_disconnects == 1; }));
  // The Disconnect made inside onRead has closed the socket.
  EXPECT_TRUE(qorv_test::PeerClosed(peer));
  EXPECT_TRUE(qorv_test::WaitUntil([] { return GetClientThreadCount() == 0; }));
  EXPECT_EQ(GetActiveConnections(), 0);
}

TEST_F(TcpClient, ReleasingAllConnectionsEndsEveryThread) {
  for (int i = 0; i < 10; ++i) {
    ASSERT_NE(ConnectAsync("127.0.0.1", m_port, &g_noCancel, ReadIntoBuffer, CountDisconnect), 0);
    ASSERT_GE(Accept(), 0);
  }
  int peer = -1;
  ASSERT_NE(ConnectToPeer(peer), 0);
  // Ten asynchronous connections plus one synchronous one make 11, but only the asynchronous ones
  // have a thread.
  EXPECT_EQ(GetActiveConnections(), 11);
  EXPECT_EQ(GetClientThreadCount(), 10);
  ReleaseAllConnections();
  EXPECT_EQ(GetActiveConnections(), 0);
  EXPECT_TRUE(qorv_test::WaitUntil([] { return GetClientThreadCount() == 0; }));
  // Each asynchronous connection has run its disconnect callback once.
  EXPECT_EQ(g_disconnects, 10);
  for (int fd : m_peers) EXPECT_TRUE(qorv_test::PeerClosed(fd));
}

TEST_F(TcpClient, TheLastEndWaitsForEveryConnectionThread) {
  for (int i = 0; i < 5; ++i) {
    ASSERT_NE(ConnectAsync("127.0.0.1", m_port, &g_noCancel, ReadIntoBuffer, CountDisconnect), 0);
    ASSERT_GE(Accept(), 0);
  }
  // Open asynchronous connections are ended here; every disconnect callback has already run when
  // the call returns.
  QORDllEnd();
  EXPECT_EQ(g_disconnects, 5);
  EXPECT_EQ(GetClientThreadCount(), 0);
  // A new worker serves asynchronous connections again.
  ASSERT_EQ(QORDllInit(), 1);
  ASSERT_NE(ConnectAsync("127.0.0.1", m_port, &g_noCancel, ReadIntoBuffer, CountDisconnect), 0);
  int peer = Accept();
  ASSERT_TRUE(qorv_test::SendText(peer, "again"));
  EXPECT_TRUE(qorv_test::WaitUntil([] { return g_receivedSize >= 5; }));
}

uint32_t g_tick = 0;
uint32_t TestTick() { return g_tick; }

TEST_F(TcpClient, IsTimeoutFollowsTheKeepAlive) {
  EXPECT_EQ(IsTimeout(123456), 1);  // never issued
  int peer = -1;
  int32_t id = ConnectToPeer(peer);
  ASSERT_NE(id, 0);
  EXPECT_EQ(IsTimeout(id), 0);  // no keep-alive: never expires
  // The tick source now returns whatever g_tick holds.
  SetTickSourceForTest(TestTick);
  g_tick = 0xFFFFFF00u;
  EXPECT_EQ(SetSocketKeepAliveMillis(id, 1000), 1);
  // 0x00000100 - 0xFFFFFF00 wraps to 0x200, 512 ticks, which is under the keep-alive of 1000.
  g_tick = 0x00000100u;  // 512 ms later, across the wrap
  EXPECT_EQ(IsTimeout(id), 0);
  // 0x00000400 - 0xFFFFFF00 wraps to 0x500, 1280 ticks, which is past 1000.
  g_tick = 0x00000400u;
  EXPECT_EQ(IsTimeout(id), 1);
  SetTickSourceForTest(nullptr);
}

TEST_F(TcpClient, UnknownIdsGiveTheirDefaults) {
  const int32_t unknown = 424242;
  char buffer[8] = "kept";
  EXPECT_EQ(GetRemoteAddress(unknown, buffer, sizeof buffer), 0);
  // With a worker, an unknown id leaves the buffer untouched; without one it is emptied, as the
  // last test shows.
  EXPECT_STREQ(buffer, "kept");  // left as it was
  EXPECT_EQ(Disconnect(unknown), 1);
  EXPECT_EQ(Connected(unknown), 0);
  EXPECT_EQ(Read(unknown, buffer, sizeof buffer, &g_noCancel, 10), 0);
  EXPECT_EQ(WriteLock(unknown), 0);
  EXPECT_EQ(SetSocketKeepAliveMillis(unknown, 10), 0);
  EXPECT_EQ(IrDaConnect(), 0);
}

TEST_F(TcpClient, ProxySettingsRefuseTooLongTexts) {
  // The accepted case sits exactly at the limits of 99, 255 and 255; each refused case is one
  // character over a single limit.
  struct Case { size_t host, user, password; int32_t result; };
  for (Case c : {Case{99, 255, 255, 1}, Case{100, 0, 0, 0}, Case{10, 256, 0, 0},
                 Case{10, 0, 256, 0}}) {
    // The first case turns the proxy on; stopping it before each case leaves it off after the
    // loop, because the last case is refused.
    StopProxy();
    EXPECT_EQ(UsingSocks5Proxy(std::string(c.host, 'h').c_str(), 1080,
                               std::string(c.user, 'u').c_str(),
                               std::string(c.password, 'p').c_str()),
              c.result);
  }
  // The refused call left the proxy off: Connect goes directly.
  int peer = -1;
  EXPECT_NE(ConnectToPeer(peer), 0);
}

// No fixture runs QORDllInit here, so every export takes its branch for a missing worker.
TEST(TcpClientWithoutWorker, ExportsThatNeedTheWorkerGiveTheirDefaults) {
  char buffer[8] = "xxxxxxx";
  int32_t cancel = 0;
  EXPECT_EQ(GetRemoteAddress(1, buffer, sizeof buffer), 0);
  EXPECT_STREQ(buffer, "");
  EXPECT_EQ(IsTimeout(1), 1);
  EXPECT_EQ(Connect("127.0.0.1", 1, &cancel), 0);
  EXPECT_EQ(UsingSocks5Proxy("h", 1, "", ""), 0);
  EXPECT_EQ(GetActiveConnections(), 0);
  ReleaseAllConnections();
  StopProxy();
  EXPECT_STREQ(GetDllTitle(), "NetClient");
  // rfind at position 0 only checks that the description begins with this line.
  EXPECT_EQ(std::string(GetDllDescription()).rfind("NetClient library.\n", 0), 0u);
  int32_t major = 0, minor = -1;
  GetDllVersion(&major, &minor);
  EXPECT_EQ(major, 1);
  EXPECT_EQ(minor, 0);
}

}  // namespace
