#include "support/netserver/server_socket.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <sys/socket.h>
#include <atomic>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "support/common/tick.h"
#include "support/netserver/netserver_exports.h"
#include "support/socket/socket_module.h"
#include "support/socket/socket_system.h"
#include "support/socket/socket_test_support.h"

namespace {

using qorv_test::Frame;
using qorv_test::FrameBody;

// What the callbacks of the test server saw. Callbacks are plain functions,
// so they reach the test through these.
std::atomic<int> g_connects{0};
std::atomic<int> g_serverDisconnects{0};
std::atomic<int> g_refused{0};
std::atomic<int32_t> g_maxLength{0};
std::atomic<int32_t> g_readMs{5000};
int32_t g_serverNoCancel = 0;

void OnConnect(int32_t) { ++g_connects; }
void OnDisconnect(int32_t) { ++g_serverDisconnects; }

// Echoes every framed record; a frame that cannot be read ends the
// connection.
void EchoRecord(int32_t id) {
  CQorvSocketStream record;
  if (ReadStream(id, &record, g_maxLength.load(), &g_serverNoCancel, g_readMs.load())) {
    record.valueA += 1;
    WriteStream(id, &record, &g_serverNoCancel, 5000);
  } else {
    ++g_refused;
    Disconnect(id);
  }
}

// Reads and forgets whatever arrives.
void Drain(int32_t id) {
  char buffer[4096];
  Read(id, buffer, sizeof buffer, &g_serverNoCancel, 10);
}

class TcpServer : public ::testing::Test {
protected:
  void SetUp() override {
    QorvSocketTimings().Reset();
    QorvServerTimings().Reset();
    QorvServerTimings().bindAddress = htonl(INADDR_LOOPBACK);
    QorvPeerLimits().Reset();
    g_connects = g_serverDisconnects = g_refused = 0;
    g_maxLength = 0;
    g_readMs = 5000;
    SetMaxThreadCount(0);
    ASSERT_EQ(QORDllInit(), 1);
    m_port = qorv_test::FreeLoopbackPort();  // until ListenHere chooses one
  }
  void TearDown() override {
    QORDllEnd();
    EXPECT_EQ(GetOpenedThreadCount(), 0);
    for (int fd : m_clients) close(fd);
    QorvServerTimings().Reset();
    QorvPeerLimits().Reset();
    EXPECT_EQ(GetNotLoggedInBytes(), 0u);
    SetMaxThreadCount(0);
  }

  // Listen on a free port, which becomes m_port.
  bool ListenHere(QorvConnectionCallback onConnect, QorvConnectionCallback onRead,
                  QorvConnectionCallback onDisconnect) {
    m_port = qorv_test::ListenOnFreePort(
        [&](uint16_t port) { return Listen(port, onConnect, onRead, onDisconnect) == 1; });
    return m_port != 0;
  }

  int Client(const char* from = nullptr) {
    int fd = qorv_test::ConnectLoopback(m_port, from);
    if (fd >= 0) m_clients.push_back(fd);
    return fd;
  }

  // Sends a record as one frame and reads the echo's frame back.
  bool Exchange(int fd, const std::string& data1, const std::string& data2, std::string& echo) {
    std::string frame = Frame(FrameBody(1, 41, 7, data1, data2));
    if (!qorv_test::SendAll(fd, frame.data(), frame.size())) return false;
    echo.assign(frame.size(), '\0');
    return qorv_test::ReceiveAll(fd, echo.data(), echo.size());
  }

  uint16_t m_port = 0;
  std::vector<int> m_clients;
};

TEST_F(TcpServer, EchoesFramedRecordsInBothDirections) {
  ASSERT_TRUE(ListenHere(OnConnect, EchoRecord, OnDisconnect));
  EXPECT_EQ(Started(m_port), 1);
  int fd = Client();
  ASSERT_GE(fd, 0);
  for (size_t size : {size_t{0}, size_t{1}, size_t{1400}, size_t{100000}}) {
    std::string data1(size, 'a'), data2(size / 2, 'b'), echo;
    ASSERT_TRUE(Exchange(fd, data1, data2, echo)) << size;
    EXPECT_EQ(echo, Frame(FrameBody(1, 42, 7, data1, data2))) << size;
  }
  EXPECT_EQ(g_connects, 1);
}

TEST_F(TcpServer, TheFrameLimitAcceptsItsEdgeAndRefusesOneMore) {
  g_maxLength = 100;
  ASSERT_TRUE(ListenHere(nullptr, EchoRecord, OnDisconnect));
  int fd = Client();
  std::string echo;
  // A body of 100 bytes: 20 bytes of fields and 80 of data.
  ASSERT_TRUE(Exchange(fd, std::string(80, 'x'), "", echo));
  EXPECT_EQ(echo, Frame(FrameBody(1, 42, 7, std::string(80, 'x'), "")));
  std::string frame = Frame(FrameBody(1, 41, 7, std::string(81, 'x'), ""));
  ASSERT_TRUE(qorv_test::SendAll(fd, frame.data(), frame.size()));
  EXPECT_TRUE(qorv_test::PeerClosed(fd));
  EXPECT_TRUE(qorv_test::WaitUntil([] { return g_serverDisconnects == 1; }));
  EXPECT_EQ(g_refused, 1);
}

TEST_F(TcpServer, AClientKilledMidFrameEndsItsConnectionOnce) {
  ASSERT_TRUE(ListenHere(nullptr, EchoRecord, OnDisconnect));
  int fd = qorv_test::ConnectLoopback(m_port);
  std::string frame = Frame(FrameBody(1, 0, 0, std::string(5000, 'k'), ""));
  ASSERT_TRUE(qorv_test::SendAll(fd, frame.data(), 2000));
  linger abort{1, 0};
  setsockopt(fd, SOL_SOCKET, SO_LINGER, &abort, sizeof abort);
  close(fd);
  EXPECT_TRUE(qorv_test::WaitUntil([] { return g_serverDisconnects == 1; }));
  EXPECT_EQ(g_refused, 1);
  EXPECT_TRUE(qorv_test::WaitUntil([] { return GetActiveConnections(0) == 0; }));
}

std::atomic<int32_t> g_written{-1};

// Writes far more than a peer that never reads can take.
void FloodOnConnect(int32_t id) {
  std::vector<char> data(64 * 1024 * 1024, 'f');
  g_written = Write(id, data.data(), static_cast<int32_t>(data.size()), &g_serverNoCancel, 50);
}

TEST_F(TcpServer, AWriteToAClientThatNeverReadsTimesOut) {
  g_written = -1;
  ASSERT_TRUE(ListenHere(FloodOnConnect, nullptr, OnDisconnect));
  Client();
  ASSERT_TRUE(qorv_test::WaitUntil([] { return g_written.load() >= 0; }, 60000));
  EXPECT_GT(g_written.load(), 0);
  EXPECT_LT(g_written.load(), 64 * 1024 * 1024);
}

TEST_F(TcpServer, ConnectionExportsReportTheConnection) {
  ASSERT_TRUE(ListenHere(nullptr, Drain, nullptr));
  int fd = Client();
  ASSERT_TRUE(qorv_test::WaitUntil([this] { return GetActiveConnections(m_port) == 1; }));
  int32_t ids[4] = {};
  ASSERT_EQ(EnumClients(m_port, ids, 4), 1);
  EXPECT_EQ(EnumClients(m_port, ids, 0), 0);
  int32_t id = ids[0];
  EXPECT_EQ(Connected(id), 1);
  char address[32];
  EXPECT_EQ(GetRemoteAddress(id, address, sizeof address), 1);
  EXPECT_STREQ(address, "127.0.0.1");
  EXPECT_EQ(GetRemoteAddress(id, address, 9), 0);
  EXPECT_STREQ(address, "");
  sockaddr_in local{};
  socklen_t length = sizeof local;
  getsockname(fd, reinterpret_cast<sockaddr*>(&local), &length);
  EXPECT_EQ(GetRemotePort(id), ntohs(local.sin_port));
  EXPECT_EQ(GetLocalPort(id), m_port);
  EXPECT_EQ(GetActiveConnections(0), 1);
  EXPECT_EQ(SetSocketKeepAliveMillis(id, 1000), 1);
  EXPECT_EQ(ReadLock(id), 1);
  EXPECT_EQ(ReadUnlock(id), 1);
  EXPECT_EQ(WriteLock(id), 1);
  EXPECT_EQ(WriteUnlock(id), 1);
  EXPECT_EQ(Write(id, "hi", 2, &g_serverNoCancel, 1000), 2);
  char two[2];
  ASSERT_TRUE(qorv_test::ReceiveAll(fd, two, 2));
  EXPECT_EQ(Disconnect(id), 1);
  EXPECT_TRUE(qorv_test::PeerClosed(fd));
  EXPECT_TRUE(qorv_test::WaitUntil([this] { return GetActiveConnections(m_port) == 0; }));
}

// A program thread holds a connection's locks while the peer closes it: the
// connection thread ends, and the connection waits for the unlocks instead
// of being destroyed under the held locks (which would wait for them
// forever, with the unlocks unable to find it).
TEST_F(TcpServer, ALockHeldWhileThePeerClosesIsStillUnlocked) {
  ASSERT_TRUE(ListenHere(OnConnect, Drain, OnDisconnect));
  int fd = Client();
  ASSERT_TRUE(qorv_test::WaitUntil([this] { return GetActiveConnections(m_port) == 1; }));
  int32_t id = 0;
  ASSERT_EQ(EnumClients(m_port, &id, 1), 1);
  ASSERT_EQ(ReadLock(id), 1);
  ASSERT_EQ(WriteLock(id), 1);
  close(fd);
  m_clients.clear();
  ASSERT_TRUE(qorv_test::WaitUntil([] { return g_serverDisconnects == 1; }));
  ASSERT_TRUE(qorv_test::WaitUntil([] { return GetOpenedThreadCount() == 1; }));  // the accept
  EXPECT_EQ(Connected(id), 0);
  EXPECT_EQ(GetActiveConnections(0), 1);  // kept for the held locks
  std::thread other([id] { EXPECT_EQ(ReadUnlock(id), 0); });  // not the holder
  other.join();
  EXPECT_EQ(WriteUnlock(id), 1);
  EXPECT_EQ(ReadUnlock(id), 1);  // the last use: destroyed here
  EXPECT_EQ(GetActiveConnections(0), 0);
  EXPECT_EQ(ReadUnlock(id), 0);
}

TEST_F(TcpServer, UnknownIdsAndPortsGiveTheirDefaults) {
  const int32_t unknown = 987654;
  char buffer[8] = "xxxxxxx";
  EXPECT_EQ(GetRemoteAddress(unknown, buffer, sizeof buffer), 0);
  EXPECT_STREQ(buffer, "");
  EXPECT_EQ(Disconnect(unknown), 1);
  EXPECT_EQ(Connected(unknown), 0);
  EXPECT_EQ(Read(unknown, buffer, sizeof buffer, &g_serverNoCancel, 10), 0);
  EXPECT_EQ(Write(unknown, "x", 1, &g_serverNoCancel, 10), 0);
  EXPECT_EQ(ReadLock(unknown), 0);
  EXPECT_EQ(GetRemotePort(unknown), 0);
  EXPECT_EQ(GetLocalPort(unknown), 0);
  EXPECT_EQ(SetSocketKeepAliveMillis(unknown, 5), 0);
  EXPECT_EQ(Started(m_port), 0);
  EXPECT_EQ(Shutdown(m_port), 1);
  EXPECT_EQ(GetActiveConnections(m_port), 0);
  EXPECT_EQ(SetMaxConnections(m_port, 3), 0);
  EXPECT_EQ(GetMaxConnections(m_port), 0);
  EXPECT_EQ(SetKeepAliveMillis(m_port, 3), 0);
  EXPECT_EQ(EnumClients(m_port, nullptr, 0), 0);
}

TEST_F(TcpServer, ListenFailsOnAPortThatIsTaken) {
  uint16_t port = 0;
  int holder = qorv_test::ListenLoopback(port);
  ASSERT_GE(holder, 0);
  EXPECT_EQ(Listen(port, nullptr, Drain, nullptr), 0);
  EXPECT_EQ(Started(port), 0);
  EXPECT_EQ(GetOpenedThreadCount(), 0);
  close(holder);
}

TEST_F(TcpServer, AQuickShutdownAndListenKeepsTheNewListener) {
  ASSERT_TRUE(ListenHere(nullptr, Drain, nullptr));
  EXPECT_EQ(Shutdown(m_port), 1);
  ASSERT_EQ(Listen(m_port, nullptr, Drain, nullptr), 1);  // the same port at once
  // Once the old accept thread has ended, the new listener is still known.
  ASSERT_TRUE(qorv_test::WaitUntil([] { return GetOpenedThreadCount() == 1; }));
  EXPECT_EQ(Started(m_port), 1);
  EXPECT_EQ(SetMaxConnections(m_port, 5), 1);
  EXPECT_EQ(GetMaxConnections(m_port), 5);
  int fd = Client();
  EXPECT_TRUE(qorv_test::WaitUntil([this] { return GetActiveConnections(m_port) == 1; }));
  Shutdown(m_port);
  EXPECT_EQ(Started(m_port), 0);
  EXPECT_TRUE(qorv_test::PeerClosed(fd));
}

std::atomic<int> g_live{0};
std::atomic<int> g_mostLive{0};

void CountLiveOnConnect(int32_t) {
  ++g_connects;
  int live = ++g_live;
  int most = g_mostLive.load();
  while (live > most && !g_mostLive.compare_exchange_weak(most, live)) {
  }
}
void CountLiveOnDisconnect(int32_t) { --g_live; }

TEST_F(TcpServer, APortAdmitsNoMoreThanItsMaximum) {
  g_live = g_mostLive = 0;
  ASSERT_TRUE(ListenHere(CountLiveOnConnect, Drain, CountLiveOnDisconnect));
  ASSERT_EQ(SetMaxConnections(m_port, 2), 1);
  int first = Client();
  Client();
  ASSERT_TRUE(qorv_test::WaitUntil([] { return g_live == 2; }));
  Client();  // waits in the backlog while two are open
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  EXPECT_LE(GetActiveConnections(m_port), 2);
  EXPECT_EQ(g_mostLive, 2);
  // When one of the two ends, the waiting client is served.
  close(first);
  m_clients.erase(m_clients.begin());
  ASSERT_TRUE(qorv_test::WaitUntil([] { return g_connects == 3; }));
  EXPECT_EQ(g_mostLive, 2);
  EXPECT_LE(GetActiveConnections(m_port), 2);
}

TEST_F(TcpServer, TheThreadLimitHoldsBackNewConnections) {
  ASSERT_EQ(SetMaxThreadCount(2), 1);
  ASSERT_TRUE(ListenHere(OnConnect, Drain, OnDisconnect));
  for (int i = 0; i < 4; ++i) Client();
  // The accept thread and two connection threads: the accept loop waits
  // only while more threads than the limit run, so one more gets in.
  ASSERT_TRUE(qorv_test::WaitUntil([] { return g_connects == 2; }));
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  EXPECT_LE(GetOpenedThreadCount(), 3);
  EXPECT_LE(g_connects, 2);
  SetMaxThreadCount(0);
  EXPECT_TRUE(qorv_test::WaitUntil([] { return g_connects == 4; }));
}

TEST(ThreadLimit, SetsTheLimitAndTheStackSize) {
  struct Case { uint32_t count; int32_t limit; int32_t stack; };
  for (Case c : {Case{0, 1400, 0}, Case{1400, 1400, 0}, Case{1, 1, 0}, Case{1401, 1401, 1072975},
                 Case{2000, 2000, 751619}, Case{3000, 3000, 501079}}) {
    EXPECT_EQ(SetMaxThreadCount(c.count), 1);
    EXPECT_EQ(GetMaxThreadCount(), c.limit) << c.count;
    EXPECT_EQ(GetThreadStackSize(), c.stack) << c.count;
  }
  SetMaxThreadCount(0);
}

TEST_F(TcpServer, TheReaperClosesAConnectionIdlePastItsKeepAlive) {
  QorvServerTimings().reaperCollectMs = 20;
  QorvServerTimings().reaperCloseMs = 5;
  ASSERT_TRUE(ListenHere(OnConnect, Drain, OnDisconnect));
  ASSERT_EQ(SetKeepAliveMillis(m_port, 30), 1);
  int idle = Client();
  ASSERT_TRUE(qorv_test::WaitUntil([] { return g_connects == 1; }));
  EXPECT_TRUE(qorv_test::PeerClosed(idle));
  ASSERT_TRUE(qorv_test::WaitUntil([] { return g_serverDisconnects == 1; }));
  // A connection accepted before the keep-alive changed keeps its own.
  ASSERT_EQ(SetKeepAliveMillis(m_port, 0), 1);
  Client();
  ASSERT_TRUE(qorv_test::WaitUntil([] { return g_connects == 2; }));
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  EXPECT_EQ(g_serverDisconnects, 1);
  EXPECT_EQ(GetActiveConnections(m_port), 1);
}

TEST_F(TcpServer, TheLastEndWaitsForEveryDisconnect) {
  ASSERT_TRUE(ListenHere(OnConnect, Drain, OnDisconnect));
  for (int i = 0; i < 20; ++i) Client();
  ASSERT_TRUE(qorv_test::WaitUntil([] { return g_connects == 20; }));
  QORDllEnd();
  EXPECT_EQ(g_serverDisconnects, 20);
  EXPECT_EQ(GetOpenedThreadCount(), 0);
  EXPECT_FALSE(IsReaperRunning());
  EXPECT_EQ(Started(m_port), 0);  // no worker any more
  ASSERT_EQ(QORDllInit(), 1);     // for TearDown
}

TEST_F(TcpServer, TheWorkerLivesUntilTheLastEnd) {
  EXPECT_TRUE(IsReaperRunning());
  ASSERT_EQ(QORDllInit(), 1);
  QORDllEnd();
  EXPECT_TRUE(IsReaperRunning());
  ASSERT_TRUE(ListenHere(nullptr, Drain, nullptr));
  EXPECT_EQ(Started(m_port), 1);
}

TEST(TcpServerWithoutWorker, ExportsThatNeedTheWorkerGiveZero) {
  char buffer[8] = "xxxxxxx";
  EXPECT_EQ(Listen(qorv_test::FreeLoopbackPort(), nullptr, Drain, nullptr), 0);
  EXPECT_EQ(GetRemoteAddress(1, buffer, sizeof buffer), 0);
  EXPECT_STREQ(buffer, "");
  EXPECT_EQ(Started(1), 0);
  EXPECT_EQ(GetActiveConnections(0), 0);
  EXPECT_EQ(Shutdown(1), 0);
  // The counters and the thread settings work without it.
  EXPECT_EQ(GetMaxThreadCount(), 1400);
  void* block = SocketStreamMalloc(16);
  EXPECT_NE(block, nullptr);
  SocketStreamFree(block);
  EXPECT_EQ(SocketStreamMalloc(-1), nullptr);
  int32_t major = 0, minor = -1;
  GetDllVersion(&major, &minor);
  EXPECT_EQ(major, 1);
  EXPECT_EQ(minor, 0);
  EXPECT_STREQ(GetDllTitle(), "NetServer");
  EXPECT_EQ(std::string(GetDllDescription()).rfind("NetServer library.\n", 0), 0u);
}

TEST_F(TcpServer, ServesAThousandConnectionsAndLeavesNothingBehind) {
  QORDllEnd();
  int threadsBefore = qorv_test::CountThreadsAtRest();
  int descriptorsBefore = qorv_test::CountOpenDescriptors();
  ASSERT_EQ(QORDllInit(), 1);
  ASSERT_TRUE(ListenHere(OnConnect, EchoRecord, OnDisconnect));
  const int count = 1000;
  // A thousand peers that have not logged in yet, all from one address.
  QorvPeerLimits().maxPerAddress = count;
  QorvPeerLimits().maxNotLoggedIn = count;
  std::vector<int> clients;
  for (int i = 0; i < count; ++i) {
    int fd = qorv_test::ConnectLoopback(m_port);
    ASSERT_GE(fd, 0) << i;
    clients.push_back(fd);
  }
  ASSERT_TRUE(qorv_test::WaitUntil([] { return g_connects == count; }, 120000));
  EXPECT_EQ(GetActiveConnections(m_port), count);
  // Every connection is served on its own thread at the same time.
  for (int i = 0; i < count; ++i) {
    std::string frame = Frame(FrameBody(1, i, 0, "record " + std::to_string(i), ""));
    ASSERT_TRUE(qorv_test::SendAll(clients[i], frame.data(), frame.size()));
  }
  for (int i = 0; i < count; ++i) {
    std::string expected = Frame(FrameBody(1, i + 1, 0, "record " + std::to_string(i), ""));
    std::string echo(expected.size(), '\0');
    ASSERT_TRUE(qorv_test::ReceiveAll(clients[i], echo.data(), echo.size())) << i;
    EXPECT_EQ(echo, expected);
  }
  QORDllEnd();
  EXPECT_EQ(g_serverDisconnects, count);
  EXPECT_EQ(GetOpenedThreadCount(), 0);
  for (int fd : clients) {
    EXPECT_TRUE(qorv_test::PeerClosed(fd, 1000));
    close(fd);
  }
  // Detached threads leave the task list a moment after they return.
  EXPECT_TRUE(qorv_test::WaitUntil([&] { return qorv_test::CountThreads() <= threadsBefore; }));
  EXPECT_EQ(qorv_test::CountOpenDescriptors(), descriptorsBefore);
  ASSERT_EQ(QORDllInit(), 1);  // for TearDown
}

// Peers of a listener without a keep-alive time (the database server's)
// that have not logged in.

TEST_F(TcpServer, APeerThatSendsNothingIsClosedUnlessItsListenerHasAKeepAlive) {
  QorvPeerLimits().notLoggedInIdleMs = 200;
  ASSERT_TRUE(ListenHere(OnConnect, EchoRecord, OnDisconnect));
  int idle = Client();
  EXPECT_TRUE(qorv_test::PeerClosed(idle, 5000));
  EXPECT_TRUE(qorv_test::WaitUntil([] { return g_serverDisconnects == 1; }));

  // A peer that logged in (a frame read under a larger limit) stays.
  g_maxLength = 4194304;
  int member = Client();
  std::string echo;
  ASSERT_TRUE(Exchange(member, "login", "", echo));
  // A listener that reaps idle peers itself (the web server's) leaves the
  // rest to its keep-alive.
  ASSERT_EQ(SetKeepAliveMillis(m_port, 60000), 1);
  int kept = Client();
  std::this_thread::sleep_for(std::chrono::milliseconds(600));
  EXPECT_FALSE(qorv_test::PeerClosed(member, 0));
  EXPECT_FALSE(qorv_test::PeerClosed(kept, 0));
  EXPECT_EQ(g_serverDisconnects, 1);
}

// A frame has one deadline: a peer that sends a byte now and then, well
// inside the gap allowed between bytes, still loses its frame.
TEST_F(TcpServer, ATrickledFrameFailsAtItsTotalDeadline) {
  g_readMs = 400;
  g_maxLength = 4194304;
  ASSERT_TRUE(ListenHere(OnConnect, EchoRecord, OnDisconnect));
  int slow = Client();
  std::string frame = Frame(FrameBody(1, 1, 0, std::string(40, 'x'), ""));
  size_t sent = 0;
  bool closed = false;
  while (sent < frame.size() && !closed) {
    ASSERT_TRUE(qorv_test::SendAll(slow, frame.data() + sent, 1));
    ++sent;
    closed = qorv_test::PeerClosed(slow, 50);
  }
  EXPECT_TRUE(closed);
  EXPECT_LT(sent, frame.size());
  EXPECT_EQ(g_refused, 1);
}

// One address may hold only its share of connections that have not logged
// in; a peer elsewhere is served all the while.
TEST_F(TcpServer, ThePerAddressCapRefusesAFloodAndServesOthers) {
  QorvPeerLimits().maxPerAddress = 4;
  ASSERT_TRUE(ListenHere(OnConnect, EchoRecord, OnDisconnect));
  std::vector<int> flood;
  for (int i = 0; i < 12; ++i) {
    flood.push_back(Client("127.0.0.1"));
    ASSERT_GE(flood.back(), 0);
  }
  int closed = 0;
  for (int fd : flood) {
    closed += qorv_test::PeerClosed(fd, 300) ? 1 : 0;
  }
  EXPECT_EQ(closed, 8);
  int other = Client("127.0.0.2");
  std::string echo;
  ASSERT_TRUE(Exchange(other, "question", "", echo));
  EXPECT_EQ(echo, Frame(FrameBody(1, 42, 7, "question", "")));
}

// At the listener's cap of peers that have not logged in, a newcomer closes
// the one that has waited longest, so a flood from many addresses cannot
// keep a new client out.
TEST_F(TcpServer, TheCapOfPeersNotLoggedInMakesRoomForANewcomer) {
  QorvPeerLimits().maxNotLoggedIn = 3;
  ASSERT_TRUE(ListenHere(OnConnect, EchoRecord, OnDisconnect));
  int oldest = Client("127.0.0.3");
  ASSERT_TRUE(qorv_test::WaitUntil([] { return g_connects == 1; }));
  Client("127.0.0.4");
  Client("127.0.0.5");
  ASSERT_TRUE(qorv_test::WaitUntil([] { return g_connects == 3; }));
  int newcomer = Client("127.0.0.6");
  EXPECT_TRUE(qorv_test::PeerClosed(oldest, 5000));
  std::string echo;
  ASSERT_TRUE(Exchange(newcomer, "question", "", echo));
  EXPECT_EQ(echo, Frame(FrameBody(1, 42, 7, "question", "")));
}

// Half-sent frames of peers that have not logged in hold no more memory
// together than their budget; logged-in peers are not counted.
TEST_F(TcpServer, HalfSentFramesBeforeLoginShareOneBudget) {
  QorvPeerLimits().notLoggedInBufferBytes = 300 * 1024;
  g_maxLength = 1048576;
  ASSERT_TRUE(ListenHere(OnConnect, EchoRecord, OnDisconnect));
  std::string head = Frame(FrameBody(1, 1, 0, std::string(900000, 'x'), "")).substr(0, 1000);
  int first = Client();
  ASSERT_TRUE(qorv_test::SendAll(first, head.data(), head.size()));
  ASSERT_TRUE(qorv_test::WaitUntil([] { return GetNotLoggedInBytes() > 0; }));
  int second = Client();
  ASSERT_TRUE(qorv_test::SendAll(second, head.data(), head.size()));
  EXPECT_TRUE(qorv_test::PeerClosed(second, 5000));
  EXPECT_EQ(g_refused, 1);
  EXPECT_LE(GetNotLoggedInBytes(), 300u * 1024);
  EXPECT_FALSE(qorv_test::PeerClosed(first, 0));
  close(first);
  m_clients.erase(m_clients.begin());
  EXPECT_TRUE(qorv_test::WaitUntil([] { return GetNotLoggedInBytes() == 0; }));
}

// Accepted sockets probe a peer that vanished without closing.
std::atomic<int> g_keepAliveOn{-1};
void RecordKeepAlive(int32_t id) {
  CQorvCustomWinSocket* connection = FindConnection(static_cast<uint32_t>(id));
  int on = 0;
  socklen_t size = sizeof on;
  if (connection != nullptr) {
    getsockopt(connection->GetHandle(), SOL_SOCKET, SO_KEEPALIVE, &on, &size);
    connection->ReleaseUse();
  }
  g_keepAliveOn = on;
}

TEST_F(TcpServer, AcceptedSocketsUseTcpKeepAlive) {
  ASSERT_TRUE(ListenHere(RecordKeepAlive, Drain, OnDisconnect));
  Client();
  ASSERT_TRUE(qorv_test::WaitUntil([] { return g_keepAliveOn != -1; }));
  EXPECT_EQ(g_keepAliveOn, 1);
}

// Shutdown returns only after the last disconnect callback has.
std::atomic<int> g_slowDisconnectsDone{0};
void SlowDisconnect(int32_t) {
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  ++g_slowDisconnectsDone;
}

TEST_F(TcpServer, ShutdownWaitsForTheLastDisconnectCallback) {
  g_slowDisconnectsDone = 0;
  ASSERT_TRUE(ListenHere(OnConnect, Drain, SlowDisconnect));
  Client();
  ASSERT_TRUE(qorv_test::WaitUntil([] { return g_connects == 1; }));
  EXPECT_EQ(Shutdown(m_port), 1);
  EXPECT_EQ(g_slowDisconnectsDone, 1);
}

}  // namespace

// A read callback that stays busy until told to finish.
std::atomic<int> g_busyEntered{0};
std::atomic<int> g_busyLeft{0};
std::atomic<bool> g_busyRelease{false};
void BusyRead(int32_t id) {
  Drain(id);
  g_busyEntered.fetch_add(1);
  while (!g_busyRelease.load()) {
    SleepMilliseconds(1);
  }
  g_busyLeft.fetch_add(1);
}

// One connection thread still in its callback when the accept thread has
// already gone: the shutdown returns only after that callback has returned.
TEST_F(TcpServer, ShutdownWaitsForTheLastConnectionInACallback) {
  g_busyEntered = g_busyLeft = 0;
  g_busyRelease = false;
  ASSERT_TRUE(ListenHere(nullptr, BusyRead, nullptr));
  int fd = Client();
  ASSERT_GE(fd, 0);
  ASSERT_TRUE(qorv_test::SendAll(fd, "x", 1));
  for (int i = 0; i < 5000 && g_busyEntered.load() == 0; ++i) {
    SleepMilliseconds(1);
  }
  ASSERT_EQ(g_busyEntered.load(), 1);
  std::atomic<bool> shutDown{false};
  std::thread stopper([&] {
    Shutdown(m_port);
    shutDown.store(true);
  });
  SleepMilliseconds(200);
  EXPECT_FALSE(shutDown.load());
  g_busyRelease = true;
  stopper.join();
  EXPECT_EQ(g_busyLeft.load(), 1);
}
