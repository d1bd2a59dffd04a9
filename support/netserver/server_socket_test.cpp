#include "support/netserver/server_socket.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <fcntl.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <unistd.h>
#include <atomic>
#include <condition_variable>
#include <cstring>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "support/common/tick.h"
#include "support/netserver/event_loop.h"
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

  // The id of the listener's one connection, once it has been accepted; 0
  // when there is none within the wait.
  int32_t OnlyConnection() {
    int32_t id = 0;
    qorv_test::WaitUntil([&] { return EnumClients(m_port, &id, 1) == 1; });
    return id;
  }

  // A client whose first record has been echoed, and its connection's id
  // (0 when the listener has none); the listener has no other.
  int32_t AnsweredClient(int& fd) {
    fd = Client();
    std::string echo;
    return Exchange(fd, "hi", "", echo) ? OnlyConnection() : 0;
  }

  // Waits until every connection of the listener is parked: the idle order
  // is the order in which they were parked, which follows the order of their
  // answers only once each one's worker has let go of it.
  bool AllParked() {
    return qorv_test::WaitUntil([&] {
      int32_t ids[64];
      const int32_t count = EnumClients(m_port, ids, 64);
      for (int32_t i = 0; i < count; ++i) {
        CQorvCustomWinSocket* connection = FindConnection(static_cast<uint32_t>(ids[i]));
        if (connection == nullptr) continue;
        auto* served = dynamic_cast<CQorvServerConnection*>(connection);
        const bool parked = served != nullptr && QorvEventLoop::IsParked(served);
        connection->ReleaseUse();
        if (!parked) return false;
      }
      return true;
    });
  }

  int Client(const char* from = nullptr) {
    int fd = qorv_test::ConnectLoopback(m_port, from);
    if (fd >= 0) m_clients.push_back(fd);
    return fd;
  }

  // The id of the listener's connection whose peer is the client socket, once
  // it has been accepted; 0 when there is none within the wait.
  int32_t IdOf(int fd) {
    sockaddr_in local{};
    socklen_t length = sizeof local;
    getsockname(fd, reinterpret_cast<sockaddr*>(&local), &length);
    int32_t found = 0;
    qorv_test::WaitUntil([&] {
      int32_t ids[64];
      const int32_t count = EnumClients(m_port, ids, 64);
      for (int32_t i = 0; i < count && found == 0; ++i) {
        if (GetRemotePort(ids[i]) == ntohs(local.sin_port)) found = ids[i];
      }
      return found != 0;
    });
    return found;
  }

  // A listener at its maximum of three, where nothing slow or idle may go,
  // holding three connections whose frames have begun (the first 10 bytes
  // of `frame`): from 127.0.0.3, then two from 127.0.0.2. Empty when a step
  // fails.
  std::vector<int> ThreeBegunFrames(const std::string& frame);

  // A client from the address whose first record has been echoed and whose
  // connection the program then says has logged in as `login` (the value of
  // SetSocketLoggedIn), which answers `expected`; -1 when any step fails.
  int LoggedInClient(const char* from, int32_t login, int32_t expected = 1) {
    int fd = Client(from);
    std::string echo;
    if (fd < 0 || !Exchange(fd, "login", "", echo)) return -1;
    const int32_t id = IdOf(fd);
    return id != 0 && SetSocketLoggedIn(id, login) == expected ? fd : -1;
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
// library ends the connection, and the connection waits for the unlocks instead
// of being destroyed under the held locks (which would wait for them
// forever, with the unlocks unable to find it).
TEST_F(TcpServer, ALockHeldWhileThePeerClosesIsStillUnlocked) {
  ASSERT_TRUE(ListenHere(OnConnect, Drain, OnDisconnect));
  int fd = Client();
  const int32_t id = OnlyConnection();
  ASSERT_NE(id, 0);
  ASSERT_EQ(ReadLock(id), 1);
  ASSERT_EQ(WriteLock(id), 1);
  close(fd);
  m_clients.clear();
  ASSERT_TRUE(qorv_test::WaitUntil([] { return g_serverDisconnects == 1; }));
  // The library has let the connection go; the held locks keep it.
  ASSERT_TRUE(qorv_test::WaitUntil([] { return GetServerLiveConnections() == 0; }));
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
  const int32_t threads = GetOpenedThreadCount();
  EXPECT_EQ(Listen(port, nullptr, Drain, nullptr), 0);
  EXPECT_EQ(Started(port), 0);
  EXPECT_EQ(GetOpenedThreadCount(), threads);
  close(holder);
}

TEST_F(TcpServer, AQuickShutdownAndListenKeepsTheNewListener) {
  ASSERT_TRUE(ListenHere(nullptr, Drain, nullptr));
  EXPECT_EQ(Shutdown(m_port), 1);
  ASSERT_EQ(Listen(m_port, nullptr, Drain, nullptr), 1);  // the same port at once
  // The old listener is gone for good, and the new one is known.
  EXPECT_EQ(Started(m_port), 1);
  EXPECT_EQ(SetMaxConnections(m_port, 5), 1);
  EXPECT_EQ(GetMaxConnections(m_port), 5);
  int fd = Client();
  EXPECT_TRUE(qorv_test::WaitUntil([this] { return GetActiveConnections(m_port) == 1; }));
  Shutdown(m_port);
  EXPECT_EQ(Started(m_port), 0);
  EXPECT_TRUE(qorv_test::PeerClosed(fd));
}

// At its maximum a listener without a keep-alive time (the database
// server's) takes every newcomer at once, so that the system's queue of
// waiting peers keeps moving, and closes what its bounds say: a newcomer
// that has sent nothing is closed unless a connection idle for
// makeRoomIdleMs can go for it (one that has sent nothing first); a
// newcomer whose request has come by its accept (a client that logs in at
// once) closes the silent connection that has waited longest, however
// fresh, and is answered.
TEST_F(TcpServer, AtItsMaximumAListenerWithoutAKeepAliveDecidesEachNewcomerAtOnce) {
  QorvPeerLimits().makeRoomIdleMs = 60000;
  g_maxLength = 1048576;  // reading a request does not log the peer in
  ASSERT_TRUE(ListenHere(OnConnect, EchoRecord, OnDisconnect));
  ASSERT_EQ(SetMaxConnections(m_port, 2), 1);
  int oldest = Client();
  ASSERT_TRUE(qorv_test::WaitUntil([] { return g_connects == 1; }));
  int younger = Client();
  ASSERT_TRUE(qorv_test::WaitUntil([] { return g_connects == 2; }));
  int silent = Client();
  EXPECT_TRUE(qorv_test::PeerClosed(silent, 5000));
  EXPECT_FALSE(qorv_test::PeerClosed(oldest, 0));
  EXPECT_FALSE(qorv_test::PeerClosed(younger, 0));
  EXPECT_EQ(g_connects, 2);

  // The request of a newcomer may still be on its way when the keeper takes
  // it: then it is closed as a silent one, and it asks again.
  const std::string frame = Frame(FrameBody(1, 41, 7, "login", ""));
  std::string echo(frame.size(), '\0');
  ASSERT_TRUE(qorv_test::WaitUntil([&] {
    int asking = Client();
    return qorv_test::SendAll(asking, frame.data(), frame.size()) &&
           qorv_test::ReceiveAll(asking, echo.data(), echo.size(), 5000);
  }));
  EXPECT_EQ(echo, Frame(FrameBody(1, 42, 7, "login", "")));
  EXPECT_TRUE(qorv_test::PeerClosed(oldest, 5000));
  EXPECT_FALSE(qorv_test::PeerClosed(younger, 0));

  // Once they have idled for makeRoomIdleMs, a silent newcomer closes the
  // one that has sent nothing, not the one that has been answered.
  // Until then each is closed at once.
  QorvPeerLimits().makeRoomIdleMs = 100;
  const int before = g_connects;
  ASSERT_TRUE(qorv_test::WaitUntil([&] {
    int newcomer = Client();
    return qorv_test::WaitUntil(
               [&] { return g_connects > before || qorv_test::PeerClosed(newcomer, 0); }) &&
           g_connects > before;
  }));
  EXPECT_TRUE(qorv_test::PeerClosed(younger, 5000));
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

TEST_F(TcpServer, AConnectionIdlePastItsKeepAliveIsClosed) {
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
  // The peers stay silent until all have come, however long that takes on
  // a busy machine: none is closed for its first-data time meanwhile.
  QorvServerTimings().firstDataMs = 0;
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
// in: a newcomer over it is admitted, and the connection of that address
// that has waited longest is closed, so a flood cannot lock the address's
// other clients (the web server's pool among them) out. A peer elsewhere is
// not touched.
TEST_F(TcpServer, ThePerAddressCapClosesTheLongestWaitingForANewcomer) {
  QorvPeerLimits().maxPerAddress = 4;
  QorvPeerLimits().makeRoomIdleMs = 0;
  ASSERT_TRUE(ListenHere(OnConnect, EchoRecord, OnDisconnect));
  int other = Client("127.0.0.2");
  std::vector<int> flood;
  for (int i = 0; i < 12; ++i) {
    flood.push_back(Client("127.0.0.1"));
    ASSERT_GE(flood.back(), 0);
    ASSERT_TRUE(qorv_test::WaitUntil([i] { return g_connects == i + 2; }));
  }
  for (int i = 0; i < 12; ++i) {
    EXPECT_EQ(qorv_test::PeerClosed(flood[i], i < 8 ? 5000 : 0), i < 8) << i;
  }
  int newcomer = Client("127.0.0.1");
  std::string echo;
  ASSERT_TRUE(Exchange(newcomer, "question", "", echo));
  EXPECT_EQ(echo, Frame(FrameBody(1, 42, 7, "question", "")));
  EXPECT_TRUE(qorv_test::PeerClosed(flood[8], 5000));
  ASSERT_TRUE(Exchange(other, "question", "", echo));
  EXPECT_EQ(echo, Frame(FrameBody(1, 42, 7, "question", "")));
}

// At the listener's cap of peers that have not logged in, a newcomer closes
// the one that has waited longest, so a flood from many addresses cannot
// keep a new client out.
TEST_F(TcpServer, TheCapOfPeersNotLoggedInMakesRoomForANewcomer) {
  QorvPeerLimits().maxNotLoggedIn = 3;
  QorvPeerLimits().makeRoomIdleMs = 0;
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

// The listener's connections whose frames have been arriving for longer
// than ms without coming whole.
int FramesUnfinishedFor(uint16_t port, uint32_t ms) {
  int32_t ids[64];
  const int32_t count = EnumClients(port, ids, 64);
  int unfinished = 0;
  for (int32_t i = 0; i < count; ++i) {
    CQorvCustomWinSocket* connection = FindConnection(static_cast<uint32_t>(ids[i]));
    if (connection == nullptr) continue;
    if (connection->IsFrameUnfinishedFor(ms, GetTickCount32())) ++unfinished;
    connection->ReleaseUse();
  }
  return unfinished;
}

std::vector<int> TcpServer::ThreeBegunFrames(const std::string& frame) {
  QorvPeerLimits().makeRoomIdleMs = 60000;
  QorvPeerLimits().slowFrameMs = 60000;
  g_maxLength = 1048576;  // reading a request does not log the peer in
  g_readMs = 60000;
  if (!ListenHere(OnConnect, EchoRecord, OnDisconnect) || SetMaxConnections(m_port, 3) != 1) {
    return {};
  }
  std::vector<int> begun;
  for (const char* from : {"127.0.0.3", "127.0.0.2", "127.0.0.2"}) {
    begun.push_back(Client(from));
    if (!qorv_test::SendAll(begun.back(), frame.data(), 10) ||
        !qorv_test::WaitUntil(
            [&] { return FramesUnfinishedFor(m_port, 0) == static_cast<int>(begun.size()); })) {
      return {};
    }
  }
  return begun;
}

// A connection not logged in whose frame has been arriving for slowFrameMs
// makes room for a newcomer though its worker is still reading it, the one
// whose frame began first going first; nothing else may go here (the others
// have not idled for makeRoomIdleMs). Before, a connection being read never
// made room: over the address's bound both stayed, and at the listener's
// maximum the newcomer was closed.
TEST_F(TcpServer, FramesTrickledPastTheSlowFrameTimeMakeRoomOldestFirst) {
  struct Case {
    const char* name;
    int32_t maxConnections;  // 0: none
    int32_t maxPerAddress;
  };
  for (const Case& c : {Case{"at the listener's maximum", 2, 64},
                        Case{"over the address's bound", 0, 2}}) {
    SCOPED_TRACE(c.name);
    QorvPeerLimits().maxPerAddress = c.maxPerAddress;
    QorvPeerLimits().makeRoomIdleMs = 60000;
    QorvPeerLimits().slowFrameMs = 200;
    g_maxLength = 1048576;  // reading a request does not log the peer in
    g_readMs = 30000;
    ASSERT_TRUE(ListenHere(OnConnect, EchoRecord, OnDisconnect));
    ASSERT_EQ(SetMaxConnections(m_port, c.maxConnections), 1);
    const std::string frame = Frame(FrameBody(1, 41, 7, "request", ""));
    const std::string echoed = Frame(FrameBody(1, 42, 7, "request", ""));
    int older = Client();
    ASSERT_TRUE(qorv_test::SendAll(older, frame.data(), 10));
    ASSERT_TRUE(qorv_test::WaitUntil([&] { return FramesUnfinishedFor(m_port, 0) == 1; }));
    int younger = Client();
    ASSERT_TRUE(qorv_test::SendAll(younger, frame.data(), 10));
    ASSERT_TRUE(qorv_test::WaitUntil([&] { return FramesUnfinishedFor(m_port, 200) == 2; }));

    int newcomer = Client();
    std::string echo(frame.size(), '\0');
    ASSERT_TRUE(qorv_test::SendAll(newcomer, frame.data(), frame.size()));
    ASSERT_TRUE(qorv_test::ReceiveAll(newcomer, echo.data(), echo.size(), 5000));
    EXPECT_EQ(echo, echoed);
    EXPECT_TRUE(qorv_test::PeerClosed(older, 5000));
    ASSERT_FALSE(qorv_test::PeerClosed(younger, 0));
    ASSERT_TRUE(qorv_test::SendAll(younger, frame.data() + 10, frame.size() - 10));
    ASSERT_TRUE(qorv_test::ReceiveAll(younger, echo.data(), echo.size(), 5000));
    EXPECT_EQ(echo, echoed);
    Shutdown(m_port);
  }
}

// At the listener's maximum, when nothing slow or idle may go, a newcomer
// whose request has come takes the place of the oldest connection of the
// address that holds most, though its frame has only begun, whichever
// address the newcomer comes from (that one's own included: the web
// server's pool may share its address with a flood). The oldest connection
// of all, of another address, stays. A silent newcomer from the address
// holding most is closed: it may never send anything.
TEST_F(TcpServer, AtItsMaximumANewcomerTakesThePlaceOfTheOldestOfTheAddressHoldingMost) {
  const std::string frame = Frame(FrameBody(1, 41, 7, "request", ""));
  const std::vector<int> begun = ThreeBegunFrames(frame);
  ASSERT_EQ(begun.size(), 3u);
  int silent = Client("127.0.0.2");
  EXPECT_TRUE(qorv_test::PeerClosed(silent, 5000));

  struct Newcomer {
    const char* from;
    size_t closes;  // the index in begun of the one that gives up its place
  };
  for (const Newcomer& n : {Newcomer{"127.0.0.2", 1}, Newcomer{"127.0.0.4", 2}}) {
    SCOPED_TRACE(n.from);
    // A newcomer whose request was still on its way when the keeper took it
    // counts as a silent one: it asks again.
    std::string echo(frame.size(), '\0');
    ASSERT_TRUE(qorv_test::WaitUntil([&] {
      int newcomer = Client(n.from);
      return qorv_test::SendAll(newcomer, frame.data(), frame.size()) &&
             qorv_test::ReceiveAll(newcomer, echo.data(), echo.size(), 5000);
    }));
    EXPECT_EQ(echo, Frame(FrameBody(1, 42, 7, "request", "")));
    EXPECT_TRUE(qorv_test::PeerClosed(begun[n.closes], 5000));
    EXPECT_FALSE(qorv_test::PeerClosed(begun[0], 0));
  }
}

// While every worker is reading a begun frame, the bytes of later peers wait
// for one: such a connection looks silent to the search for room until
// closing it is tried, and then stays (its request has come). At the
// listener's maximum, however many of those come first, a newcomer closes
// the begun frame that has waited longest of the address holding most, or,
// when all of that address's bytes wait, of the address holding next most.
// Before, the search gave up after eight tries and looked at the address
// holding most alone, and the newcomer was closed, over and over while a
// flood lasted (under ThreadSanitizer's slowdown the owner's logins and the
// web server's pool lost all five tries).
TEST_F(TcpServer, AtItsMaximumTheSearchForRoomPassesEveryConnectionWhoseBytesWait) {
  struct Peers {
    const char* from;
    int count;
  };
  struct Case {
    const char* name;
    const char* begunFrom;  // two begun frames that hold both workers
    std::vector<Peers> waiting;  // in the order they come, after those
  };
  const Case cases[] = {
      // A newcomer whose request has come by its accept tries those of
      // every address first, the oldest first; then those of 127.0.0.2
      // that it did not try come before its begun frames.
      {"more than eight wait before the begun frames of the address holding most",
       "127.0.0.2", {{"127.0.0.3", 8}, {"127.0.0.2", 8}}},
      {"every connection of the address holding most waits", "127.0.0.3", {{"127.0.0.2", 9}}},
  };
  QorvPeerLimits().makeRoomIdleMs = 60000;
  QorvPeerLimits().slowFrameMs = 60000;
  g_maxLength = 1048576;  // reading a request does not log the peer in
  g_readMs = 60000;
  ASSERT_EQ(SetMaxThreadCount(2), 1);
  const std::string frame = Frame(FrameBody(1, 41, 7, "request", ""));
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_TRUE(ListenHere(OnConnect, EchoRecord, OnDisconnect));
    std::vector<int> begun, waiting;
    for (int i = 0; i < 2; ++i) {
      begun.push_back(Client(c.begunFrom));
      ASSERT_TRUE(qorv_test::SendAll(begun.back(), frame.data(), 10));
      ASSERT_TRUE(qorv_test::WaitUntil(
          [&] { return FramesUnfinishedFor(m_port, 0) == static_cast<int>(begun.size()); }));
    }
    for (const Peers& peers : c.waiting) {
      for (int i = 0; i < peers.count; ++i) {
        waiting.push_back(Client(peers.from));
        ASSERT_TRUE(qorv_test::SendAll(waiting.back(), frame.data(), 10));
        ASSERT_NE(IdOf(waiting.back()), 0);
      }
    }
    ASSERT_EQ(FramesUnfinishedFor(m_port, 0), 2);
    ASSERT_EQ(SetMaxConnections(m_port, static_cast<int32_t>(begun.size() + waiting.size())), 1);

    int newcomer = Client("127.0.0.4");
    ASSERT_TRUE(qorv_test::SendAll(newcomer, frame.data(), frame.size()));
    EXPECT_TRUE(qorv_test::PeerClosed(begun[0], 5000));
    EXPECT_FALSE(qorv_test::PeerClosed(newcomer, 0));
    EXPECT_FALSE(qorv_test::PeerClosed(begun[1], 0));
    for (int fd : waiting) EXPECT_FALSE(qorv_test::PeerClosed(fd, 0));
    Shutdown(m_port);
  }
  SetMaxThreadCount(0);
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

// The thread limit bounds the pool of workers: with a limit of 2, two
// callbacks run at once and the other connections' data waits until one of
// them returns; then every connection is served.
TEST_F(TcpServer, TheThreadLimitBoundsTheCallbacksRunningAtOnce) {
  g_busyEntered = g_busyLeft = 0;
  g_busyRelease = false;
  ASSERT_EQ(SetMaxThreadCount(2), 1);
  ASSERT_TRUE(ListenHere(nullptr, BusyRead, nullptr));
  for (int i = 0; i < 4; ++i) {
    ASSERT_TRUE(qorv_test::SendAll(Client(), "x", 1));
  }
  ASSERT_TRUE(qorv_test::WaitUntil([] { return g_busyEntered.load() == 2; }));
  SleepMilliseconds(100);
  EXPECT_EQ(g_busyEntered.load(), 2);
  EXPECT_LE(GetOpenedThreadCount(), 3);  // the keeper and two workers
  g_busyRelease = true;
  EXPECT_TRUE(qorv_test::WaitUntil([] { return g_busyLeft.load() == 4; }));
  SetMaxThreadCount(0);
}

namespace {

// Idle connections wait in the system: the library wakes for none of them.
// (A thread per connection, polling every 10 ms, woke about 400 x 50 times
// in the window below.)
TEST_F(TcpServer, IdleConnectionsCostNoWakeUps) {
  g_maxLength = 4194304;  // the record read counts as a login
  ASSERT_TRUE(ListenHere(OnConnect, EchoRecord, OnDisconnect));
  ASSERT_EQ(SetKeepAliveMillis(m_port, 180000), 1);  // as the web server's listener
  uint16_t commandPort = qorv_test::ListenOnFreePort(
      [](uint16_t port) { return Listen(port, OnConnect, EchoRecord, OnDisconnect) == 1; });
  ASSERT_NE(commandPort, 0);  // as the database server's, without a keep-alive
  const int each = 200;
  for (uint16_t port : {m_port, commandPort}) {
    for (int i = 0; i < each; ++i) {
      int fd = qorv_test::ConnectLoopback(port);
      ASSERT_GE(fd, 0);
      m_clients.push_back(fd);
      std::string echo;
      ASSERT_TRUE(Exchange(fd, "login", "", echo)) << i;
    }
  }
  ASSERT_EQ(GetActiveConnections(0), 2 * each);
  SleepMilliseconds(100);
  const long before = qorv_test::ProcessVoluntarySwitches();
  SleepMilliseconds(500);
  const long woken = qorv_test::ProcessVoluntarySwitches() - before;
  EXPECT_LT(woken, 50);
  EXPECT_EQ(GetActiveConnections(0), 2 * each);
}

// A connection that sends nothing at all is closed once its first-data time
// has passed, whatever its keep-alive; one that has sent something is
// judged by its keep-alive from then on. A program chooses the time through
// the environment when its listener starts.
TEST_F(TcpServer, ASilentConnectionIsClosedAfterTheFirstDataTime) {
  QorvServerTimings().firstDataMs = 300;
  ASSERT_TRUE(ListenHere(OnConnect, EchoRecord, OnDisconnect));
  ASSERT_EQ(SetKeepAliveMillis(m_port, 60000), 1);
  auto start = std::chrono::steady_clock::now();
  int silent = Client();
  int talker = Client();
  std::string echo;
  ASSERT_TRUE(Exchange(talker, "hello", "", echo));
  EXPECT_TRUE(qorv_test::PeerClosed(silent, 10000));
  EXPECT_GE(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(290));
  EXPECT_FALSE(qorv_test::PeerClosed(talker, 400));

  ASSERT_EQ(setenv(QORV_FIRST_DATA_MS_VARIABLE, "0", 1), 0);  // never
  uint16_t patient = qorv_test::ListenOnFreePort(
      [](uint16_t port) { return Listen(port, OnConnect, EchoRecord, OnDisconnect) == 1; });
  unsetenv(QORV_FIRST_DATA_MS_VARIABLE);
  ASSERT_NE(patient, 0);
  ASSERT_EQ(SetKeepAliveMillis(patient, 60000), 1);
  int waiting = qorv_test::ConnectLoopback(patient);
  m_clients.push_back(waiting);
  EXPECT_FALSE(qorv_test::PeerClosed(waiting, 600));
}

// At its maximum, a listener with a keep-alive time (the web server's)
// admits a newcomer by closing its longest-idle connection.
TEST_F(TcpServer, AtItsMaximumAKeepAliveListenerClosesTheLongestIdleForANewcomer) {
  QorvServerTimings().pressureIdleMs = 60000;  // only the maximum makes room here
  ASSERT_TRUE(ListenHere(OnConnect, EchoRecord, OnDisconnect));
  ASSERT_EQ(SetKeepAliveMillis(m_port, 60000), 1);
  ASSERT_EQ(SetMaxConnections(m_port, 3), 1);
  std::vector<int> idle;
  std::string echo;
  for (int i = 0; i < 3; ++i) {
    idle.push_back(Client());
    ASSERT_TRUE(Exchange(idle.back(), "first", "", echo));
    ASSERT_TRUE(AllParked());
    SleepMilliseconds(2);
  }
  int newcomer = Client();
  ASSERT_TRUE(Exchange(newcomer, "late", "", echo));
  EXPECT_EQ(echo, Frame(FrameBody(1, 42, 7, "late", "")));
  EXPECT_TRUE(qorv_test::PeerClosed(idle[0], 5000));
  EXPECT_FALSE(qorv_test::PeerClosed(idle[1], 0));
  EXPECT_FALSE(qorv_test::PeerClosed(idle[2], 0));
  EXPECT_TRUE(qorv_test::WaitUntil([this] { return GetActiveConnections(m_port) == 3; }));
}

// From three quarters of its maximum on, such a listener closes connections
// that have been idle a moment, longest idle first, until it is below that
// mark: waiting keep-alive connections go long before the maximum is near.
TEST_F(TcpServer, NearItsMaximumAKeepAliveListenerClosesConnectionsIdleAMoment) {
  QorvServerTimings().pressureIdleMs = 200;
  ASSERT_TRUE(ListenHere(OnConnect, EchoRecord, OnDisconnect));
  ASSERT_EQ(SetKeepAliveMillis(m_port, 60000), 1);
  ASSERT_EQ(SetMaxConnections(m_port, 8), 1);  // the mark: 6
  std::vector<int> peers;
  std::string echo;
  for (int i = 0; i < 5; ++i) {
    peers.push_back(Client());
    ASSERT_TRUE(Exchange(peers.back(), "below", "", echo));
    ASSERT_TRUE(AllParked());
    SleepMilliseconds(2);
  }
  EXPECT_FALSE(qorv_test::PeerClosed(peers[0], 400));  // below the mark nothing goes
  peers.push_back(Client());
  ASSERT_TRUE(Exchange(peers.back(), "mark", "", echo));
  EXPECT_TRUE(qorv_test::PeerClosed(peers[0], 5000));
  for (size_t i = 1; i < peers.size(); ++i) {
    EXPECT_FALSE(qorv_test::PeerClosed(peers[i], i == 1 ? 400 : 0)) << i;
  }
}

// Data that arrives while a program thread holds the connection's read lock
// is left to that thread; the unlock hands it to the read callback.
TEST_F(TcpServer, DataHeldBackByAReadLockIsServedAfterTheUnlock) {
  ASSERT_TRUE(ListenHere(OnConnect, EchoRecord, OnDisconnect));
  int fd = Client();
  const int32_t id = OnlyConnection();
  ASSERT_NE(id, 0);
  ASSERT_EQ(ReadLock(id), 1);
  std::string frame = Frame(FrameBody(1, 41, 7, "held", ""));
  ASSERT_TRUE(qorv_test::SendAll(fd, frame.data(), frame.size()));
  pollfd answer{fd, POLLIN, 0};
  EXPECT_EQ(poll(&answer, 1, 200), 0);
  ASSERT_EQ(ReadUnlock(id), 1);
  std::string echo(frame.size(), '\0');
  ASSERT_TRUE(qorv_test::ReceiveAll(fd, echo.data(), echo.size()));
  EXPECT_EQ(echo, Frame(FrameBody(1, 42, 7, "held", "")));
}

// The hand-over of a connection between workers. A worker that parks a
// connection leaves it to the worker that the system hands it to next,
// which may end it and let it go at once; so the first one must not look at
// it afterwards, whether it armed the connection itself or held its data
// back and a change on another thread armed it. In each round the worker
// that parks the connection leaves the pool right after (its onConnect
// lowered the thread limit), so nothing it does later orders its last looks
// before the connection's end on the other worker: ThreadSanitizer reports
// any look that the hand-over itself does not order, as a race with the
// connection's destruction.
std::atomic<bool> g_dataFirst{false};
std::atomic<pid_t> g_parkingWorker{0};

// Waits until the peer's data (when the round sends some) is there and
// another worker waits for connections, then bounds the pool to one worker:
// this one leaves it as soon as it has parked the connection.
void LeaveThePoolOnceParked(int32_t id) {
  if (g_dataFirst.load()) {
    CQorvCustomWinSocket* connection = FindConnection(static_cast<uint32_t>(id));
    if (connection != nullptr) {
      qorv_test::WaitUntil(
          [&] { return connection->Poll(0) == CQorvCustomWinSocket::PollResult::DataWaiting; });
      connection->ReleaseUse();
    }
  }
  qorv_test::WaitUntil([] { return QorvEventLoop::IdleWorkers() == 1; });
  SetMaxThreadCount(1);
  g_parkingWorker = static_cast<pid_t>(syscall(SYS_gettid));
}

TEST_F(TcpServer, AWorkerLetsGoOfTheConnectionItParksBeforeAnotherEndsIt) {
  ASSERT_TRUE(ListenHere(LeaveThePoolOnceParked, nullptr, nullptr));
  struct Case {
    const char* name;
    bool dataFirst;  // with no read callback, the data is held
    CQorvServerConnection::State parked;
  };
  const Case cases[] = {{"armed by its worker", false, CQorvServerConnection::Armed},
                        {"held, armed by the close", true, CQorvServerConnection::Held}};
  for (const Case& c : cases) {
    for (int round = 0; round < 3; ++round) {
      SCOPED_TRACE(std::string(c.name) + ", round " + std::to_string(round));
      g_dataFirst = c.dataFirst;
      g_parkingWorker = 0;
      ASSERT_EQ(SetMaxThreadCount(2), 1);  // onConnect's worker starts a second one
      int fd = Client();
      ASSERT_GE(fd, 0);
      if (c.dataFirst) {
        ASSERT_TRUE(qorv_test::SendAll(fd, "x", 1));
      }
      const int32_t id = OnlyConnection();
      ASSERT_NE(id, 0);
      CQorvCustomWinSocket* found = FindConnection(static_cast<uint32_t>(id));
      ASSERT_NE(found, nullptr);
      auto* connection = static_cast<CQorvServerConnection*>(found);
      // The parking worker is gone once its thread is (looked up in the
      // system, which orders nothing for ThreadSanitizer).
      ASSERT_TRUE(qorv_test::WaitUntil([] { return g_parkingWorker.load() != 0; }));
      const std::string task = "/proc/self/task/" + std::to_string(g_parkingWorker.load());
      ASSERT_TRUE(qorv_test::WaitUntil([&] { return access(task.c_str(), F_OK) != 0; }));
      EXPECT_EQ(connection->m_state.load(), c.parked);
      connection->Close();
      // The other worker ends it; this thread's use is the last.
      EXPECT_TRUE(qorv_test::WaitUntil([&] { return connection->GetUseCount() == 1; }));
      EXPECT_EQ(GetActiveConnections(m_port), 0);
      found->ReleaseUse();
      EXPECT_TRUE(qorv_test::PeerClosed(fd));
    }
  }
  EXPECT_EQ(GetServerLiveConnections(), 0);
}

// The same hand-over made to happen at its worst: right after the worker
// has marked the connection Held, the hook closes it, and another worker
// serves and ends it before the hook returns; then the parking worker
// takes its last looks at it. Its own use of the connection keeps the
// object for those looks (without it, AddressSanitizer reports them as uses
// of freed memory). The other worker's last step lets go of the listener,
// so its use count tells that the end is complete.
void CloseAndWaitForTheEnd(CQorvServerConnection* connection) {
  QorvEventLoop::SetHeldHook(nullptr);  // once
  CQorvServerWinSocket* listener = connection->m_listener;
  const int32_t uses = listener->GetUseCount();
  connection->Close();
  qorv_test::WaitUntil([&] { return listener->GetUseCount() < uses; });
}

TEST_F(TcpServer, AWorkerKeepsTheConnectionItParksHeldUntilItsLastLook) {
  // Without a read callback the peer's data is held.
  ASSERT_TRUE(ListenHere(OnConnect, nullptr, OnDisconnect));
  QorvEventLoop::SetHeldHook(CloseAndWaitForTheEnd);
  int fd = Client();
  ASSERT_TRUE(qorv_test::SendAll(fd, "x", 1));
  EXPECT_TRUE(qorv_test::WaitUntil([] { return g_serverDisconnects == 1; }));
  EXPECT_TRUE(qorv_test::PeerClosed(fd));
  EXPECT_TRUE(qorv_test::WaitUntil([] { return GetActiveConnections(0) == 0; }));
  QorvEventLoop::SetHeldHook(nullptr);
  EXPECT_EQ(GetServerLiveConnections(), 0);
}

// A keep-alive set on a connection that waits takes effect at once.
TEST_F(TcpServer, AKeepAliveShortenedWhileTheConnectionWaitsTakesEffect) {
  ASSERT_TRUE(ListenHere(OnConnect, EchoRecord, OnDisconnect));
  ASSERT_EQ(SetKeepAliveMillis(m_port, 600000), 1);
  int fd = -1;
  const int32_t id = AnsweredClient(fd);
  ASSERT_NE(id, 0);
  ASSERT_EQ(SetSocketKeepAliveMillis(id, 100), 1);
  EXPECT_TRUE(qorv_test::PeerClosed(fd, 5000));
  EXPECT_TRUE(qorv_test::WaitUntil([] { return g_serverDisconnects == 1; }));
}

}  // namespace

namespace {

// The program's word that a peer has logged in takes its connection out of
// the bounds of those that have not: it is neither chosen to make room for
// newcomers from its address, whether its account is ordinary or
// privileged, though it has waited longest and every answered one may go
// (makeRoomIdleMs 0, no worker lingering), nor closed for waiting. A member
// that has not logged in is the first to go there, for room alone (the
// idle time is long meanwhile). Logged out again, it is bounded from then
// on.
TEST_F(TcpServer, ALoggedInConnectionIsNotBoundedAsOneThatHasNot) {
  struct Case {
    const char* name;
    int32_t login;  // 0: the member does not log in
  };
  for (const Case& c : {Case{"ordinary account", QorvLoginOfAccount(5)},
                        Case{"privileged account", kQorvLoginPrivileged},
                        Case{"not logged in", 0}}) {
    SCOPED_TRACE(c.name);
    QorvPeerLimits().maxPerAddress = 2;
    QorvPeerLimits().makeRoomIdleMs = 0;
    QorvPeerLimits().notLoggedInIdleMs = 60000;
    QorvServerTimings().serveLingerMs = 0;
    // Under the limit of a login, so that reading a frame does not take the
    // mark of a connection that has not logged in off the newcomers.
    g_maxLength = 4096;
    ASSERT_TRUE(ListenHere(OnConnect, EchoRecord, OnDisconnect));
    int member = Client();
    std::string echo;
    ASSERT_TRUE(Exchange(member, "login", "", echo));
    const int32_t id = IdOf(member);
    ASSERT_NE(id, 0);
    if (c.login != 0) {
      ASSERT_EQ(SetSocketLoggedIn(id, c.login), 1);
    }
    // Newcomers of its address, each answered after it: over the bound the
    // one that has waited longest goes.
    std::vector<int> newcomers;
    for (int i = 0; i < 6; ++i) {
      newcomers.push_back(Client());
      ASSERT_TRUE(Exchange(newcomers.back(), "request", "", echo)) << i;
    }
    EXPECT_TRUE(qorv_test::PeerClosed(newcomers[3], 5000));
    if (c.login == 0) {
      EXPECT_TRUE(qorv_test::PeerClosed(member, 5000));
      Shutdown(m_port);
      continue;
    }
    // Logged in, it outlasts the idle time of one that has not.
    QorvPeerLimits().notLoggedInIdleMs = 300;
    ASSERT_TRUE(Exchange(member, "question", "", echo));
    EXPECT_FALSE(qorv_test::PeerClosed(member, 600));
    ASSERT_TRUE(Exchange(member, "question", "", echo));
    EXPECT_EQ(echo, Frame(FrameBody(1, 42, 7, "question", "")));

    ASSERT_EQ(SetSocketLoggedIn(id, 0), 1);
    EXPECT_TRUE(qorv_test::PeerClosed(member, 5000));
    Shutdown(m_port);
  }
  EXPECT_EQ(SetSocketLoggedIn(987654, 1), 0);
}

// A connection that logs out while it waits, parked, counts as one that has
// not logged in from the logout on: it is closed once it has waited the
// not-logged-in idle time (1 s here) from then, neither at once (it had
// been idle longer than that since its last frame) nor never.
TEST_F(TcpServer, ALogoutWhileParkedStartsTheNotLoggedInIdleTime) {
  QorvPeerLimits().notLoggedInIdleMs = 1000;
  g_maxLength = 1048576;
  ASSERT_TRUE(ListenHere(OnConnect, EchoRecord, OnDisconnect));
  int member = -1;
  const int32_t id = AnsweredClient(member);
  ASSERT_NE(id, 0);
  ASSERT_EQ(SetSocketLoggedIn(id, 1), 1);
  // Parked past the idle time since its last frame, still open.
  EXPECT_FALSE(qorv_test::PeerClosed(member, 1500));
  const auto logout = std::chrono::steady_clock::now();
  ASSERT_EQ(SetSocketLoggedIn(id, 0), 1);
  EXPECT_TRUE(qorv_test::PeerClosed(member, 20000));
  // (The library counts whole milliseconds.)
  EXPECT_GE(std::chrono::steady_clock::now() - logout, std::chrono::milliseconds(999));
}

// A request is held until the test opens the gate: the only worker stays
// busy with the first connection's request meanwhile.
std::mutex g_gateMutex;
std::condition_variable g_gateOpened;
bool g_gateOpen = false;
std::atomic<int> g_gateHeld{0};

void EchoAfterTheGate(int32_t id) {
  if (g_gateHeld.fetch_add(1) == 0) {
    std::unique_lock<std::mutex> hold(g_gateMutex);
    g_gateOpened.wait(hold, [] { return g_gateOpen; });
  }
  EchoRecord(id);
}

void OpenGate() {
  {
    std::lock_guard<std::mutex> hold(g_gateMutex);
    g_gateOpen = true;
  }
  g_gateOpened.notify_all();
}

// Over its address's bound, while the only worker is busy, a newcomer closes
// a connection that has sent nothing, never one whose request has come and
// waits for the worker, though that one has waited longer: once the worker
// is free, that request is answered.
TEST_F(TcpServer, ANewcomerOverTheBoundClosesNoPeerWhoseRequestWaitsForTheWorker) {
  QorvPeerLimits().maxPerAddress = 2;
  QorvPeerLimits().makeRoomIdleMs = 0;
  g_maxLength = 1048576;  // reading a request does not log the peer in
  g_gateOpen = false;
  g_gateHeld = 0;
  ASSERT_EQ(SetMaxThreadCount(1), 1);
  ASSERT_TRUE(ListenHere(OnConnect, EchoAfterTheGate, OnDisconnect));
  const std::string frame = Frame(FrameBody(1, 41, 7, "request", ""));
  int busy = Client();
  ASSERT_TRUE(qorv_test::SendAll(busy, frame.data(), frame.size()));
  ASSERT_TRUE(qorv_test::WaitUntil([] { return g_gateHeld == 1; }));
  int waiting = Client();
  ASSERT_TRUE(qorv_test::SendAll(waiting, frame.data(), frame.size()));
  int silent = Client();
  ASSERT_TRUE(qorv_test::WaitUntil([this] { return GetActiveConnections(m_port) == 3; }));
  int newcomer = Client();
  EXPECT_TRUE(qorv_test::PeerClosed(silent, 5000));
  OpenGate();
  std::string echo(frame.size(), '\0');
  ASSERT_TRUE(qorv_test::ReceiveAll(waiting, echo.data(), echo.size()));
  EXPECT_EQ(echo, Frame(FrameBody(1, 42, 7, "request", "")));
  ASSERT_TRUE(qorv_test::ReceiveAll(busy, echo.data(), echo.size()));
  EXPECT_FALSE(qorv_test::PeerClosed(newcomer, 0));
  SetMaxThreadCount(0);
}

// Over its address's bound, a newcomer closes no connection that is being
// served or has been idle only a moment: each gets to send its request,
// however fast others of its address arrive (a flood of fresh connections
// cannot push out the web server's new one before it has logged in).
TEST_F(TcpServer, OnlyConnectionsIdleAWhileMakeRoom) {
  QorvPeerLimits().maxPerAddress = 2;
  QorvPeerLimits().makeRoomIdleMs = 400;
  g_maxLength = 1048576;  // reading their requests does not log them in
  ASSERT_TRUE(ListenHere(OnConnect, EchoRecord, OnDisconnect));
  std::vector<int> fresh;
  for (int i = 0; i < 6; ++i) {
    fresh.push_back(Client());
    ASSERT_TRUE(qorv_test::WaitUntil([i] { return g_connects == i + 1; }));
  }
  for (int fd : fresh) {
    std::string echo;
    EXPECT_TRUE(Exchange(fd, "request", "", echo));
  }
  SleepMilliseconds(500);  // now they have all been idle a while
  Client();
  EXPECT_TRUE(qorv_test::PeerClosed(fresh[0], 5000));
  EXPECT_FALSE(qorv_test::PeerClosed(fresh[1], 0));
}

// A request whose data is "hold" waits for the test's gate before it is
// echoed: its connection stays busy meanwhile.
std::atomic<int> g_holding{0};

void EchoHoldingMarked(int32_t id) {
  CQorvSocketStream record;
  if (!ReadStream(id, &record, g_maxLength.load(), &g_serverNoCancel, g_readMs.load())) {
    Disconnect(id);
    return;
  }
  if (record.data1Length == 4 && std::memcmp(record.data1, "hold", 4) == 0) {
    ++g_holding;
    std::unique_lock<std::mutex> hold(g_gateMutex);
    g_gateOpened.wait(hold, [] { return g_gateOpen; });
  }
  record.valueA += 1;
  WriteStream(id, &record, &g_serverNoCancel, 5000);
}

// Connections logged in with ordinary accounts are bounded per account, per
// peer address and in all: a login that would pass a bound is refused (its
// connection counts as one that has not logged in, bounded and timed out as
// such) and nothing is closed for it; a connection outside the bound (of
// another account, another address, a privileged one) is not counted. Once
// one of the bound's connections has logged out, the login is taken.
TEST_F(TcpServer, AnOrdinaryLoginOverItsBoundIsRefused) {
  struct Case {
    const char* name;
    int32_t perAccount, perAddress, inAll;
    const char* outsiderFrom;
    int32_t outsider;     // its login: outside the bound under test
    const char* from[3];  // three logins within the bound
    uint32_t account[3];
  };
  const Case cases[] = {
      {"one account", 2, 0, 0, "127.0.0.2", QorvLoginOfAccount(8),
       {"127.0.0.2", "127.0.0.3", "127.0.0.4"}, {7, 7, 7}},
      {"one address", 0, 2, 0, "127.0.0.6", QorvLoginOfAccount(1),
       {"127.0.0.5", "127.0.0.5", "127.0.0.5"}, {1, 2, 3}},
      {"in all", 0, 0, 2, "127.0.0.2", kQorvLoginPrivileged,
       {"127.0.0.2", "127.0.0.3", "127.0.0.4"}, {1, 2, 3}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    QorvServerTimings().accountConnections = c.perAccount;
    QorvServerTimings().addressConnections = c.perAddress;
    QorvServerTimings().ordinaryConnections = c.inAll;
    QorvPeerLimits().notLoggedInIdleMs = 300;
    g_maxLength = 1048576;
    ASSERT_TRUE(ListenHere(OnConnect, EchoRecord, OnDisconnect));
    int outsider = LoggedInClient(c.outsiderFrom, c.outsider);
    ASSERT_GE(outsider, 0);
    std::vector<int> within;
    for (int i = 0; i < 2; ++i) {
      within.push_back(LoggedInClient(c.from[i], QorvLoginOfAccount(c.account[i])));
      ASSERT_GE(within.back(), 0) << i;
    }
    int refused = LoggedInClient(c.from[2], QorvLoginOfAccount(c.account[2]), -1);
    ASSERT_GE(refused, 0);
    // Not logged in, it is closed once it has waited the idle time; the
    // others stay.
    EXPECT_TRUE(qorv_test::PeerClosed(refused, 5000));
    for (int fd : {outsider, within[0], within[1]}) {
      std::string echo;
      EXPECT_TRUE(Exchange(fd, "still", "", echo));
    }
    ASSERT_EQ(SetSocketLoggedIn(IdOf(within[0]), 0), 1);
    EXPECT_GE(LoggedInClient(c.from[2], QorvLoginOfAccount(c.account[2])), 0);
    Shutdown(m_port);
  }
}

// At a listener's maximum a newcomer whose request has come closes a
// connection logged in with an ordinary account that waits for its next
// request, never one that is being served and never one logged in with a
// privileged account, though both waited longer; when only those are left,
// the newcomer is closed. That only on a listener without a bound of such
// connections in all: with one (two here, three quarters of the maximum)
// the places it leaves are the others', and the idle one stays.
TEST_F(TcpServer, AtItsMaximumAnIdleOrdinaryConnectionMakesRoomNeverAPrivilegedOrBusyOne) {
  struct OpenedAtTheEnd {
    ~OpenedAtTheEnd() { OpenGate(); }  // a failed check must not leave the worker waiting
  } opened;
  for (int32_t inAll : {-1, 0}) {
    SCOPED_TRACE(inAll);
    QorvServerTimings().ordinaryConnections = inAll;
    QorvPeerLimits().makeRoomIdleMs = 60000;
    g_maxLength = 1048576;
    g_gateOpen = false;
    g_holding = 0;
    ASSERT_TRUE(ListenHere(OnConnect, EchoHoldingMarked, OnDisconnect));
    ASSERT_EQ(SetMaxConnections(m_port, 3), 1);
    int privileged = LoggedInClient("127.0.0.2", kQorvLoginPrivileged);
    int busy = LoggedInClient("127.0.0.3", QorvLoginOfAccount(1));
    ASSERT_GE(privileged, 0);
    ASSERT_GE(busy, 0);
    const std::string hold = Frame(FrameBody(1, 41, 7, "hold", ""));
    ASSERT_TRUE(qorv_test::SendAll(busy, hold.data(), hold.size()));
    ASSERT_TRUE(qorv_test::WaitUntil([] { return g_holding == 1; }));
    int idle = LoggedInClient("127.0.0.4", QorvLoginOfAccount(2));
    ASSERT_GE(idle, 0);

    const std::string frame = Frame(FrameBody(1, 41, 7, "request", ""));
    std::string echo(frame.size(), '\0');
    if (inAll != 0) {
      int newcomer = Client("127.0.0.5");
      ASSERT_TRUE(qorv_test::SendAll(newcomer, frame.data(), frame.size()));
      EXPECT_TRUE(qorv_test::PeerClosed(newcomer, 5000));
      EXPECT_FALSE(qorv_test::PeerClosed(idle, 0));
    } else {
      // A newcomer whose request was still on its way when the keeper took
      // it counts as a silent one, for which nothing here may go: it asks
      // again.
      ASSERT_TRUE(qorv_test::WaitUntil([&] {
        int newcomer = Client("127.0.0.5");
        return qorv_test::SendAll(newcomer, frame.data(), frame.size()) &&
               qorv_test::ReceiveAll(newcomer, echo.data(), echo.size(), 5000);
      }));
      EXPECT_TRUE(qorv_test::PeerClosed(idle, 5000));
      int refused = Client("127.0.0.5");
      ASSERT_TRUE(qorv_test::SendAll(refused, frame.data(), frame.size()));
      EXPECT_TRUE(qorv_test::PeerClosed(refused, 5000));
    }
    OpenGate();
    std::string held(hold.size(), '\0');
    ASSERT_TRUE(qorv_test::ReceiveAll(busy, held.data(), held.size()));
    EXPECT_EQ(held, Frame(FrameBody(1, 42, 7, "hold", "")));
    ASSERT_TRUE(Exchange(privileged, "still", "", echo));
    Shutdown(m_port);
  }
}

// Under the library's own bound in all (QorvServerTimings's -1: three
// quarters of the listener's maximum), connections logged in with ordinary
// accounts hold at most 6 of a maximum of 8: six logins of accounts of
// their own, each from an address of its own (within the bounds per
// account and per address), are taken, the seventh is refused, and a
// privileged one still gets in.
TEST_F(TcpServer, ByDefaultOrdinaryLoginsHoldThreeQuartersOfTheMaximum) {
  ASSERT_EQ(QorvServerTimings().ordinaryConnections.load(), -1);
  g_maxLength = 1048576;
  ASSERT_TRUE(ListenHere(OnConnect, EchoRecord, OnDisconnect));
  ASSERT_EQ(SetMaxConnections(m_port, 8), 1);
  for (uint32_t i = 0; i < 6; ++i) {
    const std::string from = "127.0.0." + std::to_string(2 + i);
    EXPECT_GE(LoggedInClient(from.c_str(), QorvLoginOfAccount(1 + i)), 0) << i;
  }
  EXPECT_GE(LoggedInClient("127.0.0.8", QorvLoginOfAccount(7), -1), 0);
  EXPECT_GE(LoggedInClient("127.0.0.9", kQorvLoginPrivileged), 0);
}

// A connection whose worker lingers for its next request (serveLingerMs,
// the whole test here) is as idle as a parked one: at the listener's
// maximum a newcomer whose request has come takes its place, whether it
// has not logged in or has with an ordinary account (on a listener without
// a bound of those in all). Nothing else could go, so a newcomer would be
// closed if it did not.
TEST_F(TcpServer, AtItsMaximumAConnectionWhoseWorkerLingersMakesRoom) {
  for (int32_t login : {0, QorvLoginOfAccount(3)}) {
    SCOPED_TRACE(login);
    QorvServerTimings().serveLingerMs = 600000;
    QorvServerTimings().ordinaryConnections = 0;
    QorvPeerLimits().makeRoomIdleMs = 600000;
    g_maxLength = 1048576;  // reading a request does not log the peer in
    ASSERT_TRUE(ListenHere(OnConnect, EchoRecord, OnDisconnect));
    ASSERT_EQ(SetMaxConnections(m_port, 1), 1);
    int lingering = -1;
    if (login == 0) {
      lingering = Client("127.0.0.2");
      std::string echo;
      ASSERT_TRUE(Exchange(lingering, "request", "", echo));
    } else {
      lingering = LoggedInClient("127.0.0.2", login);
    }
    ASSERT_GE(lingering, 0);
    const int32_t id = IdOf(lingering);
    ASSERT_NE(id, 0);
    // A worker lingers only while another waits for the other connections;
    // on a busy machine the other may not wait yet when the answer has
    // left, and the connection is parked: it asks again until one lingers.
    ASSERT_TRUE(qorv_test::WaitUntil([&] {
      CQorvCustomWinSocket* connection = FindConnection(static_cast<uint32_t>(id));
      if (connection == nullptr) return false;
      auto* served = dynamic_cast<CQorvServerConnection*>(connection);
      const bool waits = served != nullptr && served->m_lingering.load() != 0;
      const bool parked = served != nullptr && QorvEventLoop::IsParked(served);
      connection->ReleaseUse();
      if (waits) return true;
      std::string echo;
      if (parked) Exchange(lingering, "again", "", echo);
      return false;
    }));

    // A newcomer whose request was still on its way when the keeper took
    // it counts as a silent one, for which a logged-in one does not go: it
    // asks again.
    const std::string frame = Frame(FrameBody(1, 41, 7, "request", ""));
    std::string echo(frame.size(), '\0');
    bool answered = false;
    for (int attempt = 0; attempt < 100 && !answered; ++attempt) {
      int newcomer = Client("127.0.0.3");
      answered = qorv_test::SendAll(newcomer, frame.data(), frame.size()) &&
                 qorv_test::ReceiveAll(newcomer, echo.data(), echo.size(), 5000);
    }
    EXPECT_TRUE(answered);
    EXPECT_TRUE(qorv_test::PeerClosed(lingering, 5000));
    Shutdown(m_port);
  }
}

// The pool grows by a worker at once only up to its prompt workers (two
// here): a burst of short callbacks (200 connections' requests at once,
// each echoed) is served by those, however busy they all are a moment,
// and leaves no thread behind (before, a worker was started whenever a
// callback began with none waiting: hundreds of slow peers sending a byte
// each at once left a thread for each). Callbacks that block are another
// matter: while every worker has been inside one for blockedMs with none
// returning, the keeper adds one, so that five callbacks held at once all
// run, and the requests behind them are served once they return.
TEST_F(TcpServer, ThePoolGrowsPastItsPromptWorkersOnlyForCallbacksThatBlock) {
  QorvServerTimings().promptWorkers = 2;
  QorvServerTimings().blockedMs = 600000;  // nothing counts as blocked in the burst
  QorvServerTimings().serveLingerMs = 0;
  QorvPeerLimits().makeRoomIdleMs = 600000;  // nor is any closed to make room
  g_maxLength = 4194304;
  ASSERT_TRUE(ListenHere(OnConnect, EchoRecord, OnDisconnect));
  std::vector<int> clients;
  for (int i = 0; i < 200; ++i) {
    clients.push_back(Client());
    ASSERT_GE(clients.back(), 0);
  }
  const std::string frame = Frame(FrameBody(1, 41, 7, "burst", ""));
  for (int fd : clients) {
    ASSERT_TRUE(qorv_test::SendAll(fd, frame.data(), frame.size()));
  }
  for (int fd : clients) {
    std::string echo(frame.size(), '\0');
    ASSERT_TRUE(qorv_test::ReceiveAll(fd, echo.data(), echo.size()));
  }
  EXPECT_LE(GetOpenedThreadCount(), 3);  // the keeper and the two prompt workers
  Shutdown(m_port);

  QorvServerTimings().blockedMs = 2;
  g_busyEntered = g_busyLeft = 0;
  g_busyRelease = false;
  ASSERT_TRUE(ListenHere(nullptr, BusyRead, nullptr));
  for (int i = 0; i < 5; ++i) {
    ASSERT_TRUE(qorv_test::SendAll(Client(), "x", 1));
  }
  EXPECT_TRUE(qorv_test::WaitUntil([] { return g_busyEntered.load() == 5; }));
  g_busyRelease = true;
  EXPECT_TRUE(qorv_test::WaitUntil([] { return g_busyLeft.load() == 5; }));
}

// A write that may only look once (a time-out of 0) never waits for room,
// whatever the socket's own send time-out (none here: a blocking send
// would wait for ever for this peer, which reads nothing): it sends what
// the connection takes, leaves the rest to the event loop and returns at
// once, from memory and from a file alike (sendfile, unlike a send, cannot
// be told not to wait: the descriptor is made non-blocking for the call
// and given back its flags after).
TEST_F(TcpServer, AWriteThatLooksOnceNeverWaitsForRoom) {
  ASSERT_TRUE(ListenHere(OnConnect, nullptr, OnDisconnect));
  int small = 2048;
  const int client = Client();
  ASSERT_GE(client, 0);
  setsockopt(client, SOL_SOCKET, SO_RCVBUF, &small, sizeof small);
  const int32_t id = OnlyConnection();
  ASSERT_NE(id, 0);
  CQorvCustomWinSocket* found = FindConnection(static_cast<uint32_t>(id));
  ASSERT_NE(found, nullptr);
  auto* connection = dynamic_cast<CQorvServerConnection*>(found);
  ASSERT_NE(connection, nullptr);
  const int fd = connection->LoopDescriptor();
  timeval forEver{0, 0};
  ASSERT_EQ(setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &forEver, sizeof forEver), 0);

  const std::string big(8 << 20, 'w');
  char path[] = "/tmp/qorv-look-once-XXXXXX";
  const int file = mkstemp(path);
  ASSERT_GE(file, 0);
  unlink(path);
  ASSERT_EQ(write(file, big.data(), big.size()), static_cast<ssize_t>(big.size()));
  struct Write {
    const char* name;
    std::function<int64_t()> call;
  };
  const QorvWriteBuffer piece{big.data(), static_cast<int32_t>(big.size())};
  const Write writes[] = {
      {"from memory", [&] { return WriteBuffers(id, &piece, 1, nullptr, 0); }},
      {"from a file",
       [&] { return SendFileRange(id, file, 0, static_cast<int64_t>(big.size()), nullptr, 0); }},
  };
  for (const Write& w : writes) {
    SCOPED_TRACE(w.name);
    std::atomic<int64_t> sent{-1};
    std::thread writer([&] { sent = w.call(); });
    const bool returned = qorv_test::WaitUntil([&] { return sent.load() >= 0; });
    if (!returned) {
      connection->Close();  // lets a write that waits go, so that the test ends
    }
    writer.join();
    ASSERT_TRUE(returned);
    EXPECT_LT(sent.load(), static_cast<int64_t>(big.size()));
    EXPECT_TRUE(connection->IsWaitingForRoom());
    EXPECT_EQ(fcntl(fd, F_GETFL) & O_NONBLOCK, 0);
  }
  connection->ReleaseUse();
  close(file);
}

// A gate where the keeper waits while a test holds it closed.
struct KeeperStop {
  std::mutex mutex;
  std::condition_variable opened;
  bool open = true;
  std::atomic<int> waiting{0};  // times the keeper came to it since closed

  void Pass() {
    std::unique_lock<std::mutex> hold(mutex);
    ++waiting;
    opened.wait(hold, [this] { return open; });
  }
  void Close() {
    std::lock_guard<std::mutex> hold(mutex);
    open = false;
    waiting = 0;
  }
  void Open() {
    {
      std::lock_guard<std::mutex> hold(mutex);
      open = true;
    }
    opened.notify_all();
  }
};

// The keeper's gate: a test holds the keeper before it takes a batch of
// newcomers, so that they all wait in the system's queue when it does.
KeeperStop g_keeperGate;
void KeeperGate() { g_keeperGate.Pass(); }
// A second gate, at which the keeper waits right after admitting a
// newcomer, before it takes the next of its batch.
KeeperStop g_admittedGate;
void AdmittedGate() { g_admittedGate.Pass(); }

// Waits until the keeper has ended the round it was in (with any batch of
// newcomers it was taking) or, idle, one more.
bool KeeperRoundEnded() {
  const int64_t rounds = QorvEventLoop::KeeperRounds();
  QorvEventLoop::WakeKeeper();
  return qorv_test::WaitUntil([rounds] { return QorvEventLoop::KeeperRounds() > rounds; });
}

// At a listener's maximum, 30 newcomers whose requests have come, all taken
// in one batch, each take the place of one of the 40 silent connections of
// another address, and the keeper looks at the listener's connections once
// for the batch, not once (or five times) for each newcomer: at the
// database server's maximum, thousands of connections opened again as they
// were closed made such looks slow the keeper until the system's queue of
// waiting peers filled and a newcomer waited in it for seconds.
TEST_F(TcpServer, AtItsMaximumABatchOfNewcomersLooksAtTheConnectionsOnce) {
  QorvPeerLimits().makeRoomIdleMs = 600000;  // the silent ones go only for a request
  g_maxLength = 1048576;
  ASSERT_TRUE(ListenHere(OnConnect, EchoRecord, OnDisconnect));
  ASSERT_EQ(SetMaxConnections(m_port, 40), 1);
  std::vector<int> silent;
  for (int i = 0; i < 40; ++i) {
    silent.push_back(Client("127.0.0.2"));
    ASSERT_GE(silent.back(), 0);
  }
  ASSERT_TRUE(qorv_test::WaitUntil([this] { return GetActiveConnections(m_port) == 40; }));
  g_keeperGate.Close();
  QorvEventLoop::SetAcceptHook(KeeperGate);
  // The batch that took the last silent ones has ended (else the keeper,
  // slowed on a busy machine, would take the newcomers in it too).
  ASSERT_TRUE(KeeperRoundEnded());
  struct OpenedAtTheEnd {
    ~OpenedAtTheEnd() {
      QorvEventLoop::SetAcceptHook(nullptr);
      g_keeperGate.Open();
    }
  } opened;
  const std::string frame = Frame(FrameBody(1, 41, 7, "request", ""));
  std::vector<int> newcomers;
  for (int i = 0; i < 30; ++i) {
    newcomers.push_back(Client("127.0.0.3"));
    ASSERT_GE(newcomers.back(), 0);
    ASSERT_TRUE(qorv_test::SendAll(newcomers.back(), frame.data(), frame.size()));
  }
  ASSERT_TRUE(qorv_test::WaitUntil([] { return g_keeperGate.waiting.load() > 0; }));
  const int64_t looksBefore = QorvEventLoop::RoomLooks();
  QorvEventLoop::SetAcceptHook(nullptr);
  g_keeperGate.Open();
  for (int fd : newcomers) {
    std::string echo(frame.size(), '\0');
    EXPECT_TRUE(qorv_test::ReceiveAll(fd, echo.data(), echo.size()));
  }
  EXPECT_EQ(QorvEventLoop::RoomLooks() - looksBefore, 1);
  // Each took the place of one (closed before the newcomer was admitted).
  int closed = 0;
  EXPECT_TRUE(qorv_test::WaitUntil([&] {
    for (int& fd : silent) {
      if (fd >= 0 && qorv_test::PeerClosed(fd, 0)) {
        fd = -1;
        ++closed;
      }
    }
    return closed >= 30;
  }));
  EXPECT_EQ(closed, 30);
}

// A newcomer admitted earlier in the keeper's batch, and answered since,
// stands where it now belongs in the order that makes room: after the
// frames just begun of its address, not among those that have sent
// nothing, as it stood when admitted. Before, on a busy machine (the
// keeper slowed in mid-batch while the newcomer was served), the next
// newcomer closed that answered one instead of the begun frame.
TEST_F(TcpServer, AtItsMaximumOneAnsweredInTheBatchGoesAfterTheBegunFrames) {
  const std::string frame = Frame(FrameBody(1, 41, 7, "request", ""));
  const std::vector<int> begun = ThreeBegunFrames(frame);
  ASSERT_EQ(begun.size(), 3u);
  g_keeperGate.Close();
  g_admittedGate.Close();
  QorvEventLoop::SetAcceptHook(KeeperGate);
  ASSERT_TRUE(KeeperRoundEnded());
  struct OpenedAtTheEnd {
    ~OpenedAtTheEnd() {
      QorvEventLoop::SetAcceptHook(nullptr);
      QorvEventLoop::SetAdmittedHook(nullptr);
      g_keeperGate.Open();
      g_admittedGate.Open();
    }
  } opened;

  // The first newcomer, of the address holding most, its request come when
  // the batch begins: the oldest begun frame of that address makes room.
  const int first = Client("127.0.0.2");
  ASSERT_TRUE(qorv_test::SendAll(first, frame.data(), frame.size()));
  ASSERT_TRUE(qorv_test::WaitUntil([] { return g_keeperGate.waiting.load() > 0; }));
  QorvEventLoop::SetAcceptHook(nullptr);
  QorvEventLoop::SetAdmittedHook(AdmittedGate);
  g_keeperGate.Open();
  ASSERT_TRUE(qorv_test::WaitUntil([] { return g_admittedGate.waiting.load() > 0; }));
  EXPECT_TRUE(qorv_test::PeerClosed(begun[1], 5000));
  // Answered while the keeper waits in mid-batch.
  std::string echo(frame.size(), '\0');
  ASSERT_TRUE(qorv_test::ReceiveAll(first, echo.data(), echo.size(), 5000));
  const int32_t firstId = IdOf(first);
  ASSERT_NE(firstId, 0);
  ASSERT_TRUE(qorv_test::WaitUntil([firstId] {
    CQorvCustomWinSocket* connection = FindConnection(static_cast<uint32_t>(firstId));
    if (connection == nullptr) return false;
    auto* served = dynamic_cast<CQorvServerConnection*>(connection);
    const bool idle = served != nullptr &&
                      (QorvEventLoop::IsParked(served) || served->m_lingering.load() != 0);
    connection->ReleaseUse();
    return idle;
  }));

  // The next newcomer of the batch, from another address: the remaining
  // begun frame of the address holding most goes, the answered one stays.
  const int next = Client("127.0.0.4");
  ASSERT_TRUE(qorv_test::SendAll(next, frame.data(), frame.size()));
  QorvEventLoop::SetAdmittedHook(nullptr);
  g_admittedGate.Open();
  ASSERT_TRUE(qorv_test::ReceiveAll(next, echo.data(), echo.size(), 5000));
  EXPECT_TRUE(qorv_test::PeerClosed(begun[2], 5000));
  EXPECT_FALSE(qorv_test::PeerClosed(first, 0));
  EXPECT_FALSE(qorv_test::PeerClosed(begun[0], 0));
  ASSERT_TRUE(qorv_test::SendAll(first, frame.data(), frame.size()));
  EXPECT_TRUE(qorv_test::ReceiveAll(first, echo.data(), echo.size(), 5000));
}

}  // namespace
