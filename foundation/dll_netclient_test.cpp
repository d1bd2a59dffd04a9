/*
 * These tests check the TCP client binding's name list and count, that a new binding has nothing
 * bound, and that a failed load binds nothing. When the libraries are staged, they also drive the
 * loaded library over loopback. One test connects to a raw socket, writes, reads and disconnects;
 * another sends a record to the server library and checks the echo. The global binding's start and
 * end are tested last, and they need that no earlier test left the global set.
 */
#include "foundation/dll_netclient.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cstring>
#include <string>

#include "foundation/dll_netserver.h"
#include "foundation/strings.h"
#include "support/socket/socket_test_support.h"

namespace {

// The staged library folder, in UTF-16 because LoadByName takes its search folder that way.
const std::u16string kNetClientStageDlls = FromUtf8(QORV_STAGE_DLLS_DIR);

TEST(DllNetClientNamesTest, BindsTheThirtyTwoExportsInOrder) {
  // This list mirrors QORV_DLL_NETCLIENT_ENTRY_POINTS, so reordering the macro makes the loop
  // below fail at the moved index, which the streamed i reports.
  const char* const expected[] = {
      "Read", "ReadLine", "Write", "ReadStream", "WriteStream", "UsingSocks5Proxy", "StopProxy",
      "Connect", "NoProxyConnect", "ConnectAsync", "NoProxyConnectAsync", "IrDaConnect",
      "Disconnect", "Connected", "ReadLock", "ReadUnlock", "WriteLock", "WriteUnlock",
      "GetRemoteAddress", "Flush", "SetOnReadEnabled", "SocketStreamMalloc", "SocketStreamFree",
      "GetSentDataBytes", "GetReceivedDataBytes", "SetSocketKeepAliveMillis", "IsTimeout",
      "ResetTestSpeed", "GetSendSpeedOfBytesPerSecond", "GetReceiveSpeedOfBytesPerSecond",
      "GetActiveConnections", "ReleaseAllConnections"};
  int32_t count = 0;
  const char* const* names = CQorvDllNetClient::GetEntryPointNames(count);
  // Both counts are checked, so a shortened expected array cannot let the loop pass over fewer
  // names.
  ASSERT_EQ(count, 32);
  ASSERT_EQ(std::size(expected), 32u);
  for (int32_t i = 0; i < count; ++i) {
    EXPECT_STREQ(names[i], expected[i]) << i;
  }
}

// After the failed Load, m_Read is checked again to show that a bind that fails leaves the entry
// points null.
TEST(DllNetClientUnloadedTest, NewBindingHasNothingBound) {
  CQorvDllNetClient binding;
  EXPECT_FALSE(binding.IsLoaded());
  EXPECT_EQ(binding.m_Read, nullptr);
  EXPECT_EQ(binding.m_ReleaseAllConnections, nullptr);
  const std::u16string path = FromUtf8(std::string(QORV_FAKE_DLLS_DIR) + "/qorv_fake_full.so");
  std::u16string error;
  EXPECT_FALSE(binding.Load(path, error));
  EXPECT_EQ(error, u"Load module functions error in file " + path + u".");
  EXPECT_EQ(binding.m_Read, nullptr);
}

#if defined(QORV_HAS_QORVNETCLIENT) && defined(QORV_HAS_QORVNETSERVER)
// One flag for both libraries, so the record exchange is skipped when either of them is missing.
#define QORV_HAS_BOTH_SOCKET_LIBRARIES 1
#endif

class DllNetClientTest : public ::testing::Test {
protected:
  void SetUp() override {
#ifndef QORV_HAS_QORVNETCLIENT
    // GTEST_SKIP in SetUp skips the test body as well, so no test uses an unloaded m_client.
    GTEST_SKIP() << "the TCP client library is not built in this tree";
#endif
    std::u16string error;
    ASSERT_TRUE(m_client.LoadByName(kQorvNetClientFileName, error, kNetClientStageDlls))
        << ToUtf8(error);
  }

  CQorvDllNetClient m_client;
  // Cancel flag handed to every library call; it stays 0, so no call is cancelled.
  int32_t m_cancel = 0;
};

TEST_F(DllNetClientTest, ConnectsWritesReadsAndDisconnects) {
  uint16_t port = 0;
  const int listener = qorv_test::ListenLoopback(port);
  ASSERT_GE(listener, 0);
  // The connect returns before accept because the kernel completes the handshake into the
  // listener's backlog; a returned id of 0 means failure.
  const int32_t id = m_client.m_NoProxyConnect("127.0.0.1", port, &m_cancel);
  ASSERT_NE(id, 0);
  const int peer = accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
  close(listener);
  ASSERT_GE(peer, 0);
  EXPECT_EQ(m_client.m_Connected(id), 1);
  EXPECT_EQ(m_client.m_GetActiveConnections(), 1);

  // The arguments are connection id, bytes, length, cancel flag and time-out in ms; the return
  // value is the count written, 4 for "ping".
  ASSERT_EQ(m_client.m_Write(id, "ping", 4, &m_cancel, 2000), 4);
  // The buffers are one byte longer than the 4 bytes received and zeroed, so EXPECT_STREQ finds
  // the terminating NUL.
  char received[5] = {};
  ASSERT_TRUE(qorv_test::ReceiveAll(peer, received, 4));
  EXPECT_STREQ(received, "ping");
  ASSERT_TRUE(qorv_test::SendText(peer, "pong"));
  char answer[5] = {};
  ASSERT_EQ(m_client.m_Read(id, answer, 4, &m_cancel, 2000), 4);
  EXPECT_STREQ(answer, "pong");
  // The 45-byte buffer matches the one the server binding's GetRemoteAddressText uses.
  char address[45] = {};
  ASSERT_NE(m_client.m_GetRemoteAddress(id, address, sizeof address), 0);
  EXPECT_STREQ(address, "127.0.0.1");
  EXPECT_EQ(m_client.m_IrDaConnect(), 0);

  // Disconnect returns 1, the raw peer then sees the close, and the library's active count drops
  // from 1 back to 0.
  EXPECT_EQ(m_client.m_Disconnect(id), 1);
  EXPECT_TRUE(qorv_test::PeerClosed(peer));
  close(peer);
  EXPECT_EQ(m_client.m_GetActiveConnections(), 0);
}

// ---- the two bindings together: a record from the client library to the
// server library and back ----

CQorvDllNetServer* g_echoServer = nullptr;

// The server's read callback: the record back with its first value + 1.
void EchoRecord(int32_t connection) {
  // EchoRecord runs as the server's read callback, so it reads the record itself, up to 1 << 20
  // bytes, and drops the connection when the read gives 0.
  int32_t cancel = 0;
  CQorvSocketStream record;
  if (g_echoServer->m_ReadStream(connection, &record, 1 << 20, &cancel, 5000) == 0) {
    g_echoServer->m_Disconnect(connection);
    return;
  }
  // The client sends valueA 41 and expects 42 back, which shows the record really passed through
  // this callback.
  record.valueA += 1;
  g_echoServer->m_WriteStream(connection, &record, &cancel, 5000);
}

TEST_F(DllNetClientTest, ExchangesARecordWithTheServerLibrary) {
#ifndef QORV_HAS_BOTH_SOCKET_LIBRARIES
  GTEST_SKIP() << "the TCP server library is not built in this tree";
#else
  CQorvDllNetServer server;
  std::u16string error;
  ASSERT_TRUE(server.LoadByName(kQorvNetServerFileName, error, kNetClientStageDlls))
      << ToUtf8(error);
  // This is set before Listen because EchoRecord dereferences g_echoServer as soon as a record
  // arrives.
  g_echoServer = &server;
  // The Listen arguments are port, connect callback, read callback and disconnect callback; 1
  // means it is listening, and a port of 0 back means no free port was accepted.
  const uint16_t port = qorv_test::ListenOnFreePort(
      [&](uint16_t free) { return server.m_Listen(free, nullptr, EchoRecord, nullptr) == 1; });
  ASSERT_NE(port, 0);

  const int32_t id = m_client.m_NoProxyConnect("127.0.0.1", port, &m_cancel);
  ASSERT_NE(id, 0);
  CQorvSocketStream request;
  request.valueA = 41;
  request.valueB = -7;
  // The non-ASCII character makes the byte length differ from the character count, so the echo is
  // checked byte for byte through text.size().
  const std::string text = "<request cmd=\"ping\">问</request>";
  ASSERT_TRUE(request.SetData1(text.data(), static_cast<uint32_t>(text.size())));
  ASSERT_EQ(m_client.m_WriteStream(id, &request, &m_cancel, 5000), 1);

  CQorvSocketStream response;
  ASSERT_EQ(m_client.m_ReadStream(id, &response, 1 << 20, &m_cancel, 5000), 1);
  EXPECT_EQ(response.valueA, 42);
  EXPECT_EQ(response.valueB, -7);
  // data1 must come back with the same byte length and content, and data2 must stay empty because
  // it was never set.
  ASSERT_EQ(response.data1Length, text.size());
  EXPECT_EQ(std::string(reinterpret_cast<char*>(response.data1), response.data1Length), text);
  EXPECT_EQ(response.data2Length, 0u);
  // Both byte counters are library-wide totals, so the test only checks that they are above zero.
  EXPECT_GT(m_client.m_GetSentDataBytes(), 0u);
  EXPECT_GT(server.m_GetReceivedDataBytes(), 0u);

  m_client.m_Disconnect(id);
  // Unload comes before g_echoServer is cleared, because the connection's thread may still be in
  // EchoRecord until Unload has waited for it.
  server.Unload();  // waits for the connection's thread
  g_echoServer = nullptr;
#endif
}

TEST(DllNetClientGlobalTest, StartAndEnd) {
  // The global must still be null here; StartAndEnd depends on no earlier test having left it set.
  ASSERT_EQ(g_QorvDllNetClient, nullptr);
  QorvDllNetClientStart();
  ASSERT_NE(g_QorvDllNetClient, nullptr);
  EXPECT_FALSE(g_QorvDllNetClient->IsLoaded());
#ifdef QORV_HAS_QORVNETCLIENT
  std::u16string error;
  ASSERT_TRUE(g_QorvDllNetClient->LoadByName(kQorvNetClientFileName, error, kNetClientStageDlls));
  EXPECT_EQ(g_QorvDllNetClient->m_GetActiveConnections(), 0);
#endif
  QorvDllNetClientEnd();
  EXPECT_EQ(g_QorvDllNetClient, nullptr);
}

}  // namespace
