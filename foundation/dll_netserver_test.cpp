#include "foundation/dll_netserver.h"

#include <gtest/gtest.h>

#include <atomic>
#include <string>

#include "foundation/strings.h"
#include "support/socket/socket_test_support.h"

namespace {

const std::u16string kNetServerStageDlls = FromUtf8(QORV_STAGE_DLLS_DIR);

TEST(DllNetServerNamesTest, BindsTheThirtySixExportsInOrder) {
  const char* const expected[] = {
      "Started", "Read", "ReadLine", "Write", "Flush", "ReadStream", "WriteStream", "Listen",
      "EnumClients", "GetActiveConnections", "Shutdown", "Disconnect", "Connected", "ReadLock",
      "ReadUnlock", "WriteLock", "WriteUnlock", "GetRemoteAddress", "GetRemotePort",
      "GetLocalPort", "SetMaxConnections", "GetMaxConnections", "SetKeepAliveMillis",
      "SetSocketKeepAliveMillis", "SocketStreamMalloc", "SocketStreamFree", "GetSentDataBytes",
      "GetReceivedDataBytes", "SetMaxThreadCount", "GetMaxThreadCount", "GetOpenedThreadCount",
      "ResetTestSpeed", "GetSendSpeedOfBytesPerSecond", "GetReceiveSpeedOfBytesPerSecond",
      "GetThreadStackSize", "SetSocketLoggedIn"};
  int32_t count = 0;
  const char* const* names = CQorvDllNetServer::GetEntryPointNames(count);
  ASSERT_EQ(count, 36);
  ASSERT_EQ(std::size(expected), 36u);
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
  const uint16_t port = qorv_test::FreeLoopbackPort();
  ASSERT_EQ(server.m_Listen(port, OnConnect, nullptr, OnDisconnect), 1);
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
