// The socket-XML command server in this process, on the TCP server library
// loaded from the install tree: the bound on commands running at once and
// the life of a connection's session.
#include "dbserver/commands/socket_xml_server.h"

#include <gtest/gtest.h>

#include <condition_variable>
#include <cstdlib>
#include <mutex>
#include <thread>
#include <vector>

#include "dbserver/commands/in_process_server_test_support.h"
#include "foundation/dll_netserver.h"
#include "serverlist/socket_xml_client.h"
#include "serverlist/socket_xml_test_server.h"
#include "support/netserver/netserver_exports.h"

namespace {

// Answers "slow" after a pause, counting how many run at once, and "held"
// once Release is called; "held" holds no running-command place.
class SlowServer : public CQorvSocketXmlServer {
public:
  bool OnCommand(CQorvServerSocketData&, const tinyxml2::XMLElement*,
                 const std::u16string& command, tinyxml2::XMLElement* response) override {
    if (command == u"held") {
      std::unique_lock<std::mutex> hold(m_heldLock);
      ++m_held;
      m_heldChanged.notify_all();
      m_heldChanged.wait(hold, [&] { return m_released; });
      SetResult(response, true, u"");
      return true;
    }
    if (command != u"slow") {
      SetResult(response, false, u"unknown");
      return true;
    }
    int32_t now = m_current.fetch_add(1) + 1;
    int32_t seen = m_most.load();
    while (now > seen && !m_most.compare_exchange_weak(seen, now)) {
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(150));
    m_current.fetch_sub(1);
    SetResult(response, true, u"");
    return true;
  }
  bool HoldsCommandPlace(const CQorvServerSocketData&,
                         const tinyxml2::XMLElement* request) override {
    std::u16string command;
    XmlGetAttr(request, u"cmd", command);
    return command != u"held";
  }
  int32_t Held() {
    std::lock_guard<std::mutex> hold(m_heldLock);
    return m_held;
  }
  void Release() {
    std::lock_guard<std::mutex> hold(m_heldLock);
    m_released = true;
    m_heldChanged.notify_all();
  }
  std::atomic<int32_t> m_current{0};
  std::atomic<int32_t> m_most{0};

private:
  std::mutex m_heldLock;
  std::condition_variable m_heldChanged;
  int32_t m_held = 0;
  bool m_released = false;
};

class SocketXmlServerTest : public InProcessServerTest<SlowServer> {
protected:
  void SetUp() override {
    CQorvSocketXmlServerLimits limits;
    limits.maxRunningCommands = 2;
    Listen(limits);
  }

  bool Ask(CQorvSocketXmlClient& client, const char16_t* command) {
    CQorvTinyXmlDoc request;
    CQorvTinyXmlDoc response;
    tinyxml2::XMLElement* root = nullptr;
    std::u16string message;
    return (client.GetConnectionId() != 0 || client.Connect(Address(), message)) &&
           CQorvSocketXmlClient::NewRequest(request, command, root, message) &&
           client.Exchange(request, response, 5000, 20000, true, message) &&
           CQorvSocketXmlClient::GetResult(response.GetRootElement(), message);
  }
};

TEST_F(SocketXmlServerTest, NoMoreCommandsRunAtOnceThanTheLimit) {
  std::atomic<int> answered{0};
  std::vector<std::thread> clients;
  for (int i = 0; i < 6; ++i) {
    clients.emplace_back([&] {
      CQorvSocketXmlClient client;
      answered.fetch_add(Ask(client, u"slow") ? 1 : 0);
      client.Disconnect();
    });
  }
  for (std::thread& client : clients) {
    client.join();
  }
  EXPECT_EQ(answered.load(), 6);  // every one is answered, two at a time
  EXPECT_EQ(server.m_most.load(), 2);
}

// Requests that the server bounds by other means (the database server's
// password checks) hold no running-command place: while more of them than
// there are places are under way, other commands still run.
TEST_F(SocketXmlServerTest, ARequestThatHoldsNoPlaceKeepsNoCommandWaiting) {
  std::vector<std::thread> holders;
  std::atomic<int> answered{0};
  for (int i = 0; i < 3; ++i) {
    holders.emplace_back([&] {
      CQorvSocketXmlClient client;
      answered.fetch_add(Ask(client, u"held") ? 1 : 0);
      client.Disconnect();
    });
  }
  ASSERT_TRUE(qorv_test::WaitUntil([&] { return server.Held() == 3; }, 60000));
  EXPECT_EQ(server.GetRunningCommands(), 0);
  CQorvSocketXmlClient client;
  EXPECT_TRUE(Ask(client, u"slow"));
  EXPECT_TRUE(Ask(client, u"test_alive"));
  client.Disconnect();
  EXPECT_EQ(answered.load(), 0);
  server.Release();
  for (std::thread& holder : holders) holder.join();
  EXPECT_EQ(answered.load(), 3);
}

TEST_F(SocketXmlServerTest, ASessionIsKeptFromTheFirstAnswerUntilTheClose) {
  CQorvSocketXmlClient client;
  ASSERT_TRUE(Ask(client, u"test_alive"));
  // Stored right after the answer was written (the client may read it
  // first).
  for (int i = 0; i < 500 && server.GetSessionCount() != 1; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  EXPECT_EQ(server.GetSessionCount(), 1);
  // Stored under the server's id of the connection, not logged in.
  int32_t ids[4] = {};
  ASSERT_EQ(g_QorvDllNetServer->m_EnumClients(server.GetPort(), ids, 4), 1);
  CQorvServerSocketData session;
  ASSERT_TRUE(server.GetSession(ids[0], session));
  EXPECT_EQ(session.GetConnectionId(), ids[0]);
  EXPECT_FALSE(session.IsLoggedIn());
  EXPECT_EQ(session.GetPeerAddress(), u"127.0.0.1");
  client.Disconnect();
  for (int i = 0; i < 500 && server.GetSessionCount() != 0; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  EXPECT_EQ(server.GetSessionCount(), 0);

  // A connection closed before any answer leaves no session behind.
  int fd = qorv_test::ConnectLoopback(static_cast<uint16_t>(server.GetPort()));
  ASSERT_GE(fd, 0);
  ASSERT_EQ(send(fd, "garbage!", 8, MSG_NOSIGNAL), 8);
  char byte = 0;
  EXPECT_LE(recv(fd, &byte, 1, 0), 0);
  close(fd);
  EXPECT_EQ(server.GetSessionCount(), 0);
}

TEST(ServerSocketData, HoldsAPurviewOnlyWithItsSemicolon) {
  CQorvServerSocketData session;
  struct Case {
    const char16_t* purviews;
    const char16_t* code;
    bool held;
  };
  const Case cases[] = {
      {u"$ART;$TLK;", u"$ART", true},   {u"$ART;$TLK;", u"$TLK", true},
      {u"$ARTX;", u"$ART", false},      {u"$ART", u"$ART", false},
      {u"$art;", u"$ART", false},       {u"$SYSINFO;", u"$SYS", false},
      {u"", u"$SET", false},
  };
  for (const Case& c : cases) {
    session.SetPurviews(c.purviews);
    EXPECT_EQ(session.HasPurview(c.code), c.held) << ToUtf8(c.purviews) << " " << ToUtf8(c.code);
  }
  session.SetLoggedIn(true);
  session.SetUserId(7);
  session.Reset();
  EXPECT_FALSE(session.IsLoggedIn());
  EXPECT_EQ(session.GetUserId(), -1);
  EXPECT_EQ(session.GetPurviews(), u"");
}

}  // namespace
