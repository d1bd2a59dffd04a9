#include "foundation/dll_netserver.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <string>
#include <thread>

#include "foundation/strings.h"
#include "foundation/test_temp_folder.h"
#include "support/socket/socket_test_support.h"

namespace {

const std::u16string kNetServerStageDlls = FromUtf8(QORV_STAGE_DLLS_DIR);

TEST(DllNetServerNamesTest, BindsTheThirtyNineExportsInOrder) {
  const char* const expected[] = {
      "Started", "Read", "ReadLine", "Write", "Flush", "ReadStream", "WriteStream", "Listen",
      "EnumClients", "GetActiveConnections", "Shutdown", "Disconnect", "Connected", "ReadLock",
      "ReadUnlock", "WriteLock", "WriteUnlock", "GetRemoteAddress", "GetRemotePort",
      "GetLocalPort", "SetMaxConnections", "GetMaxConnections", "SetKeepAliveMillis",
      "SetSocketKeepAliveMillis", "SocketStreamMalloc", "SocketStreamFree", "GetSentDataBytes",
      "GetReceivedDataBytes", "SetMaxThreadCount", "GetMaxThreadCount", "GetOpenedThreadCount",
      "ResetTestSpeed", "GetSendSpeedOfBytesPerSecond", "GetReceiveSpeedOfBytesPerSecond",
      "GetThreadStackSize", "SetSocketLoggedIn", "ReadAvailable", "WriteBuffers",
      "SendFileRange"};
  int32_t count = 0;
  const char* const* names = CQorvDllNetServer::GetEntryPointNames(count);
  ASSERT_EQ(count, 39);
  ASSERT_EQ(std::size(expected), 39u);
  for (int32_t i = 0; i < count; ++i) {
    EXPECT_STREQ(names[i], expected[i]) << i;
  }
}

TEST(DllNetServerUnloadedTest, WrappersGiveNothing) {
  CQorvDllNetServer binding;
  EXPECT_EQ(binding.GetRemoteAddressText(1), "");
  EXPECT_EQ(binding.GetRemotePort(1), 0);
  EXPECT_EQ(binding.GetLocalPort(1), 0);
}

TEST(DllNetServerUnloadedTest, LibraryWithoutTheServerExportsFailsToBind) {
  CQorvDllNetServer binding;
  const std::u16string path = FromUtf8(std::string(QORV_FAKE_DLLS_DIR) + "/qorv_fake_full.so");
  std::u16string error;
  EXPECT_FALSE(binding.Load(path, error));
  EXPECT_EQ(error, u"Load module functions error in file " + path + u".");
  EXPECT_FALSE(binding.IsLoaded());
  EXPECT_EQ(binding.m_Started, nullptr);
  EXPECT_EQ(binding.m_GetThreadStackSize, nullptr);
  EXPECT_EQ(binding.GetRemotePort(1), 0);
}

// What the library's callbacks saw, for one test at a time.
std::atomic<int32_t> g_connected{0};
std::atomic<int32_t> g_disconnected{0};
void OnConnect(int32_t connection) { g_connected = connection; }
void OnDisconnect(int32_t connection) { g_disconnected = connection; }

TEST(DllNetServerTest, ListensAndReportsTheConnectionsAddresses) {
#ifndef QORV_HAS_QORVNETSERVER
  GTEST_SKIP() << "the TCP server library is not built in this tree";
#else
  CQorvDllNetServer server;
  std::u16string error;
  ASSERT_TRUE(server.LoadByName(kQorvNetServerFileName, error, kNetServerStageDlls))
      << ToUtf8(error);
  g_connected = 0;
  g_disconnected = 0;
  // The client sends nothing: no first-data time, which a test held up on a
  // busy machine would run out (the library's own tests check that rule).
  setenv(QORV_FIRST_DATA_MS_VARIABLE, "0", 1);
  const uint16_t port = qorv_test::ListenOnFreePort(
      [&](uint16_t free) { return server.m_Listen(free, OnConnect, nullptr, OnDisconnect) == 1; });
  unsetenv(QORV_FIRST_DATA_MS_VARIABLE);
  ASSERT_NE(port, 0);
  EXPECT_EQ(server.m_Started(port), 1);

  const int client = qorv_test::ConnectLoopback(port);
  ASSERT_GE(client, 0);
  ASSERT_TRUE(qorv_test::WaitUntil([] { return g_connected != 0; }));
  const int32_t id = g_connected;
  sockaddr_in local{};
  socklen_t length = sizeof local;
  ASSERT_EQ(getsockname(client, reinterpret_cast<sockaddr*>(&local), &length), 0);

  EXPECT_EQ(server.GetRemoteAddressText(id), "127.0.0.1");
  EXPECT_EQ(server.GetRemotePort(id), ntohs(local.sin_port));
  EXPECT_EQ(server.GetLocalPort(id), port);
  EXPECT_EQ(server.GetRemoteAddressText(id + 1000), "");

  int32_t cancel = 0;
  ASSERT_EQ(server.m_Write(id, "hello", 5, &cancel, 2000), 5);
  char received[6] = {};
  ASSERT_TRUE(qorv_test::ReceiveAll(client, received, 5));
  EXPECT_STREQ(received, "hello");

  // Unloading closes the listener and the connection, running the
  // disconnect callback before it returns.
  server.Unload();
  EXPECT_EQ(g_disconnected, id);
  EXPECT_TRUE(qorv_test::PeerClosed(client));
  close(client);
  EXPECT_EQ(server.m_Started, nullptr);
#endif
}

#ifdef QORV_HAS_QORVNETSERVER
// The reads and writes under one deadline, through the loaded library: a
// listener without a read callback, so only the test reads the connection.
class DllNetServerTransferTest : public ::testing::Test {
protected:
  void SetUp() override {
    std::u16string error;
    ASSERT_TRUE(m_server.LoadByName(kQorvNetServerFileName, error, kNetServerStageDlls))
        << ToUtf8(error);
    g_connected = 0;
    // The client sends nothing first: no first-data time (see above).
    setenv(QORV_FIRST_DATA_MS_VARIABLE, "0", 1);
    const uint16_t port = qorv_test::ListenOnFreePort(
        [&](uint16_t free) { return m_server.m_Listen(free, OnConnect, nullptr, nullptr) == 1; });
    unsetenv(QORV_FIRST_DATA_MS_VARIABLE);
    ASSERT_NE(port, 0);
    m_client = qorv_test::ConnectLoopback(port);
    ASSERT_GE(m_client, 0);
    ASSERT_TRUE(qorv_test::WaitUntil([] { return g_connected != 0; }));
    m_id = g_connected;
  }
  void TearDown() override {
    if (m_client >= 0) close(m_client);
    m_server.Unload();
  }

  // Milliseconds a call took.
  template <typename Call>
  static int64_t TimeOf(Call&& call) {
    auto start = std::chrono::steady_clock::now();
    call();
    return std::chrono::duration_cast<std::chrono::milliseconds>(
               std::chrono::steady_clock::now() - start)
        .count();
  }

  CQorvDllNetServer m_server;
  int m_client = -1;
  int32_t m_id = 0;
};

TEST_F(DllNetServerTransferTest, ReadAvailableTakesWhatHasArrivedWithoutWaitingForMore) {
  char buffer[64] = {};
  // Nothing there: a look of 0 ms gives 0 and the connection stays.
  EXPECT_EQ(m_server.m_ReadAvailable(m_id, buffer, sizeof buffer, nullptr, 0), 0);
  ASSERT_TRUE(qorv_test::SendText(m_client, "0123456789"));
  ASSERT_TRUE(qorv_test::WaitUntil([&] {
    return m_server.m_ReadAvailable(m_id, buffer, 4, nullptr, 0) == 4;
  }));
  EXPECT_EQ(std::string(buffer, 4), "0123");
  // The rest, though far less than asked for, comes back at once (a read
  // that waited to fill the buffer would sit out its 30 s).
  int32_t got = 0;
  int64_t ms = TimeOf([&] { got = m_server.m_ReadAvailable(m_id, buffer, sizeof buffer, nullptr, 30000); });
  EXPECT_EQ(got, 6);
  EXPECT_EQ(std::string(buffer, 6), "456789");
  EXPECT_LT(ms, 10000);
  // A byte sent while the call waits ends the wait.
  std::thread late([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    qorv_test::SendText(m_client, "x");
  });
  EXPECT_EQ(m_server.m_ReadAvailable(m_id, buffer, sizeof buffer, nullptr, 30000), 1);
  late.join();
  EXPECT_EQ(buffer[0], 'x');
  // The wait ends at its time-out, and after the peer's close with 0 and a
  // closed connection (which the library's worker, woken by the close too,
  // may be the one to finish).
  EXPECT_EQ(m_server.m_ReadAvailable(m_id, buffer, sizeof buffer, nullptr, 100), 0);
  EXPECT_EQ(m_server.m_Connected(m_id), 1);
  close(m_client);
  m_client = -1;
  EXPECT_EQ(m_server.m_ReadAvailable(m_id, buffer, sizeof buffer, nullptr, 5000), 0);
  EXPECT_TRUE(qorv_test::WaitUntil([&] { return m_server.m_Connected(m_id) == 0; }));
  EXPECT_EQ(m_server.m_ReadAvailable(m_id + 1000, buffer, sizeof buffer, nullptr, 0), 0);
}

TEST_F(DllNetServerTransferTest, WriteBuffersSendsThePiecesInOrder) {
  const std::string big(3 << 20, 'b');
  const QorvWriteBuffer pieces[] = {
      {"HTTP/1.1 200 OK\r\n", 17}, {nullptr, 0}, {"", 0}, {big.data(), static_cast<int32_t>(big.size())},
      {"end", 3}};
  const size_t total = 17 + big.size() + 3;
  std::string received(total, '\0');
  std::thread reader([&] { qorv_test::ReceiveAll(m_client, received.data(), total); });
  EXPECT_EQ(m_server.m_WriteBuffers(m_id, pieces, 5, nullptr, 20000), static_cast<int64_t>(total));
  reader.join();
  EXPECT_EQ(received, "HTTP/1.1 200 OK\r\n" + big + "end");
  EXPECT_EQ(m_server.m_WriteBuffers(m_id, pieces, 0, nullptr, 1000), 0);
  EXPECT_EQ(m_server.m_WriteBuffers(m_id + 1000, pieces, 1, nullptr, 1000), 0);
}

// A peer that reads a few bytes now and then keeps an idle-time write going
// for ever; these writes end at their deadline whatever the peer does.
TEST_F(DllNetServerTransferTest, SlowReaderIsGivenUpAtTheDeadline) {
  int small = 4096;
  setsockopt(m_client, SOL_SOCKET, SO_RCVBUF, &small, sizeof small);
  std::atomic<bool> stop{false};
  std::thread trickle([&] {
    char byte;
    while (!stop) {
      recv(m_client, &byte, 1, MSG_DONTWAIT);
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
  });
  const std::string big(32 << 20, 's');
  const QorvWriteBuffer piece{big.data(), static_cast<int32_t>(big.size())};
  int64_t sent = -1;
  int64_t ms = TimeOf([&] { sent = m_server.m_WriteBuffers(m_id, &piece, 1, nullptr, 700); });
  EXPECT_GT(sent, 0);
  EXPECT_LT(sent, static_cast<int64_t>(big.size()));
  EXPECT_GE(ms, 600);
  EXPECT_LT(ms, 10000);

  TestTempFolder temp;
  ASSERT_TRUE(temp.IsValid());
  std::ofstream(temp.Bytes("big.bin"), std::ios::binary) << big;
  int file = open(temp.Bytes("big.bin").c_str(), O_RDONLY | O_CLOEXEC);
  ASSERT_GE(file, 0);
  ms = TimeOf([&] {
    sent = m_server.m_SendFileRange(m_id, file, 0, static_cast<int64_t>(big.size()), nullptr, 700);
  });
  EXPECT_LT(sent, static_cast<int64_t>(big.size()));
  EXPECT_LT(ms, 10000);
  // A cancel flag that is set ends the call too.
  int32_t cancel = 1;
  EXPECT_EQ(m_server.m_SendFileRange(m_id, file, 0, 100, &cancel, 60000), 0);
  close(file);
  stop = true;
  trickle.join();
}

TEST_F(DllNetServerTransferTest, SendFileRangeSendsTheRangeAndSurvivesAGonePeer) {
  TestTempFolder temp;
  ASSERT_TRUE(temp.IsValid());
  std::string bytes;
  for (int i = 0; i < 200000; ++i) bytes.push_back(static_cast<char>('a' + i % 26));
  std::ofstream(temp.Bytes("file.bin"), std::ios::binary) << bytes;
  int file = open(temp.Bytes("file.bin").c_str(), O_RDONLY | O_CLOEXEC);
  ASSERT_GE(file, 0);
  EXPECT_EQ(m_server.m_SendFileRange(m_id, file, 1000, 5000, nullptr, 5000), 5000);
  std::string received(5000, '\0');
  ASSERT_TRUE(qorv_test::ReceiveAll(m_client, received.data(), received.size()));
  EXPECT_EQ(received, bytes.substr(1000, 5000));
  // Past the end of the file: what the file holds.
  EXPECT_EQ(m_server.m_SendFileRange(m_id, file, 199990, 100, nullptr, 5000), 10);
  received.assign(10, '\0');
  ASSERT_TRUE(qorv_test::ReceiveAll(m_client, received.data(), received.size()));
  EXPECT_EQ(received, bytes.substr(199990));
  EXPECT_EQ(m_server.m_SendFileRange(m_id, file, 0, 0, nullptr, 5000), 0);
  EXPECT_EQ(m_server.m_SendFileRange(m_id, -1, 0, 10, nullptr, 5000), 0);

  // The peer resets the connection: the send fails without a SIGPIPE
  // ending this process or staying pending in the thread.
  linger reset{1, 0};
  setsockopt(m_client, SOL_SOCKET, SO_LINGER, &reset, sizeof reset);
  close(m_client);
  m_client = -1;
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  for (int i = 0; i < 3; ++i) {
    EXPECT_LT(m_server.m_SendFileRange(m_id, file, 0, static_cast<int64_t>(bytes.size()), nullptr, 2000),
              static_cast<int64_t>(bytes.size()));
  }
  sigset_t pending;
  sigemptyset(&pending);
  sigpending(&pending);
  EXPECT_EQ(sigismember(&pending, SIGPIPE), 0);
  close(file);
}
#endif

TEST(DllNetServerGlobalTest, StartAndEnd) {
  ASSERT_EQ(g_QorvDllNetServer, nullptr);
  QorvDllNetServerStart();
  ASSERT_NE(g_QorvDllNetServer, nullptr);
  EXPECT_FALSE(g_QorvDllNetServer->IsLoaded());
  CQorvDllNetServer* first = g_QorvDllNetServer;
  QorvDllNetServerStart();  // once only
  EXPECT_EQ(g_QorvDllNetServer, first);
#ifdef QORV_HAS_QORVNETSERVER
  std::u16string error;
  ASSERT_TRUE(g_QorvDllNetServer->LoadByName(kQorvNetServerFileName, error, kNetServerStageDlls));
  EXPECT_GT(g_QorvDllNetServer->m_GetMaxThreadCount(), 0);
#endif
  QorvDllNetServerEnd();
  EXPECT_EQ(g_QorvDllNetServer, nullptr);
  QorvDllNetServerEnd();  // nothing left to end
}

}  // namespace
