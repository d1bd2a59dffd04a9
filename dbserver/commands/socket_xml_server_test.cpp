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
#include "foundation/test_heap_in_use.h"
#include "serverlist/socket_xml_client.h"
#include "serverlist/socket_xml_test_server.h"
#include "support/netserver/netserver_exports.h"

namespace {

// Answers "slow" after a pause, counting how many run at once, and "held"
// once Release is called; "held" holds no running-command place.
class SlowServer : public CQorvSocketXmlServer {
public:
  bool OnCommand(CQorvServerSocketData& session, const tinyxml2::XMLElement*,
                 const std::u16string& command, tinyxml2::XMLElement* response) override {
    if (command == u"held") {
      std::unique_lock<std::mutex> hold(m_heldLock);
      ++m_held;
      m_heldChanged.notify_all();
      m_heldChanged.wait(hold, [&] { return m_released; });
      SetResult(response, true, u"");
      return true;
    }
    if (command == u"mark") {
      // Changes the session each time, from what the last request left:
      // one more "x" in its user name (logged in from the third on).
      session.SetUsername(session.GetUsername() + u"x");
      session.SetLoggedIn(session.GetUsername().size() >= 3);
      // The command the server read once for this request is the one named.
      const CQorvRequestCommand* read = session.GetRequestCommand();
      SetResult(response, read != nullptr && read->text == u"mark" && !read->isInt, u"");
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

// A connection's requests are served on its stored session: what one
// request changed is there for the next, and after each answer the session
// other threads see (GetSession, VisitSessions) holds it, with the byte
// counts of every frame, also after answers that changed nothing else.
TEST_F(SocketXmlServerTest, EachAnswerLeavesTheSessionAsItsRequestChangedIt) {
  CQorvSocketXmlClient client;
  int32_t ids[4] = {};
  for (size_t marks = 1; marks <= 4; ++marks) {
    ASSERT_TRUE(Ask(client, u"mark")) << marks;
    const std::u16string name(marks, u'x');
    CQorvServerSocketData session;
    ASSERT_TRUE(qorv_test::WaitUntil([&] {
      return g_QorvDllNetServer->m_EnumClients(server.GetPort(), ids, 4) == 1 &&
             server.GetSession(ids[0], session) && session.GetUsername() == name;
    })) << marks;
    EXPECT_EQ(session.IsLoggedIn(), marks >= 3);
    EXPECT_EQ(session.GetConnectionId(), ids[0]);
    EXPECT_EQ(session.GetRequestCommand(), nullptr);
    int32_t seen = 0;
    server.VisitSessions([&](const CQorvServerSocketData& other) {
      seen += other.GetUsername() == name && other.IsLoggedIn() == (marks >= 3) ? 1 : 0;
    });
    EXPECT_EQ(seen, 1);
  }
  // test_alive changes nothing but the counts.
  for (int i = 0; i < 3; ++i) {
    ASSERT_TRUE(Ask(client, u"test_alive"));
  }
  const int32_t sent = client.GetSocketData().GetBytesSent();
  const int32_t received = client.GetSocketData().GetBytesReceived();
  CQorvServerSocketData session;
  EXPECT_TRUE(qorv_test::WaitUntil([&] {
    return server.GetSession(ids[0], session) && session.GetBytesReceived() == sent &&
           session.GetBytesSent() == received;
  })) << session.GetBytesReceived() << " of " << sent << ", " << session.GetBytesSent()
      << " of " << received;
  EXPECT_EQ(session.GetUsername(), u"xxxx");
  client.Disconnect();
  EXPECT_TRUE(qorv_test::WaitUntil([&] { return server.GetSessionCount() == 0; }));
}

// Answers "echo" with the request's attributes and one "item" a child of
// its root, carrying the child's attributes.
class EchoServer : public CQorvSocketXmlServer {
public:
  // Every session may send what a logged-in one may.
  int32_t RequestLimit(const CQorvServerSocketData&,
                       const CQorvSocketXmlServerLimits& limits) const override {
    return limits.loggedInRequestLimit;
  }
  bool OnCommand(CQorvServerSocketData&, const tinyxml2::XMLElement* request,
                 const std::u16string& command, tinyxml2::XMLElement* response) override {
    if (command != u"echo") {
      SetResult(response, false, u"unknown");
      return true;
    }
    for (const tinyxml2::XMLAttribute* a = request->FirstAttribute(); a != nullptr; a = a->Next()) {
      if (std::string(a->Name()) != "cmd") {
        response->SetAttribute(a->Name(), a->Value());
      }
    }
    for (const tinyxml2::XMLElement* child = request->FirstChildElement(); child != nullptr;
         child = child->NextSiblingElement()) {
      tinyxml2::XMLElement* item = response->InsertNewChildElement("item");
      for (const tinyxml2::XMLAttribute* a = child->FirstAttribute(); a != nullptr; a = a->Next()) {
        item->SetAttribute(a->Name(), a->Value());
      }
    }
    // "many": that many items more, each with a number and a title, as a
    // large list is answered.
    const int32_t many = XmlGetAttrInt(request, u"many", 0);
    for (int32_t i = 0; i < many; ++i) {
      tinyxml2::XMLElement* item = response->InsertNewChildElement("item");
      item->SetAttribute("n", i);
      item->SetAttribute("title", "an article of the list, with a title of some length");
    }
    SetResult(response, true, u"");
    return true;
  }
};

std::atomic<EchoServer*> g_echo{nullptr};
void OnEchoRead(int32_t connection) {
  if (EchoServer* server = g_echo.load()) {
    server->OnReceive(connection);
  }
}
void OnEchoClosed(int32_t connection) {
  if (EchoServer* server = g_echo.load()) {
    server->RemoveSession(connection);
  }
}

// The server reads and answers in documents its workers keep between
// requests: requests of different sizes and shapes on one connection
// (large after small and the reverse, answers too large to keep) and
// requests that cannot be read between them are each answered with what
// they asked, and nothing of the one before.
// An echo server listening on a free loopback port, and a client connected
// to it.
class SocketXmlServerDocuments : public ::testing::Test {
protected:
  void SetUp() override {
    std::u16string error;
    ASSERT_TRUE(SocketXmlTest::LoadModules(QORV_STAGE_DLLS_DIR, error)) << ToUtf8(error);
    setenv(QORV_LISTEN_ADDRESS_VARIABLE, "127.0.0.1", 1);
    ASSERT_NE(qorv_test::ListenOnFreePort([&](uint16_t port) {
                server.SetPort(port);
                return server.Listen(OnEchoRead, OnEchoClosed);
              }),
              0);
    g_echo.store(&server);
    const std::u16string address = u"127.0.0.1:" + FromUtf8(std::to_string(server.GetPort()));
    ASSERT_TRUE(client.Connect(address, message)) << ToUtf8(message);
  }
  void TearDown() override {
    client.Disconnect();
    server.Shutdown();
    g_echo.store(nullptr);
  }

  EchoServer server;
  CQorvSocketXmlClient client;
  std::u16string message;
};

TEST_F(SocketXmlServerDocuments, EveryRequestIsAnsweredFromItselfAlone) {

  auto echo = [&](int children, const std::u16string& tag) {
    CQorvTinyXmlDoc request;
    CQorvTinyXmlDoc response;
    tinyxml2::XMLElement* root = nullptr;
    EXPECT_TRUE(CQorvSocketXmlClient::NewRequest(request, u"echo", root, message));
    XmlSetAttr(root, u"tag", tag);
    for (int i = 0; i < children; ++i) {
      tinyxml2::XMLElement* child = nullptr;
      XmlAddChild(root, u"c", child);
      XmlSetAttrInt(child, u"n", i);
    }
    if (!client.Exchange(request, response, 5000, 20000, true, message)) {
      ADD_FAILURE() << ToUtf8(tag) << ": " << ToUtf8(message);
      return;
    }
    tinyxml2::XMLElement* answer = response.GetRootElement();
    ASSERT_NE(answer, nullptr);
    std::u16string got;
    XmlGetAttr(answer, u"tag", got);
    EXPECT_EQ(got, tag);
    EXPECT_EQ(answer->Attribute("n"), nullptr) << ToUtf8(tag);
    int count = 0;
    for (tinyxml2::XMLElement* item = answer->FirstChildElement(); item != nullptr;
         item = item->NextSiblingElement(), ++count) {
      EXPECT_EQ(XmlGetAttrInt(item, u"n", -1), count) << ToUtf8(tag);
    }
    EXPECT_EQ(count, children) << ToUtf8(tag);
  };
  // A frame whose data cannot be unpacked: the server closes the
  // connection without an answer.
  auto unreadable = [&](const std::string& data) {
    CQorvSocketStream record;
    ASSERT_TRUE(record.SetData1(data.data(), static_cast<uint32_t>(data.size())));
    QorvSocketStreamFrameHead head;
    ASSERT_TRUE(BuildSocketStreamFrameHead(record, head));
    std::string frame(reinterpret_cast<const char*>(&head), sizeof head);
    frame += data;
    frame.append(4, '\0');
    int fd = qorv_test::ConnectLoopback(static_cast<uint16_t>(server.GetPort()));
    ASSERT_GE(fd, 0);
    ASSERT_EQ(send(fd, frame.data(), frame.size(), MSG_NOSIGNAL), static_cast<ssize_t>(frame.size()));
    char byte = 0;
    EXPECT_LE(recv(fd, &byte, 1, 0), 0);
    close(fd);
  };
  for (int round = 0; round < 3; ++round) {
    echo(0, u"small");
    echo(1500, u"large \u4E2D");
    echo(2, u"small after large");
    unreadable("not packed at all");
    echo(700, u"over the kept size");
    unreadable(std::string("LZWC01\0\0", 8) + std::string(40, 'x'));
    echo(1, u"");
  }
}

// The documents the server's workers and the client keep between
// exchanges give back the memory of a large answer: after a list of
// 150,000 items (tens of MB in the document's nodes on each side) and a
// small exchange, the heap holds about what it held before.
TEST_F(SocketXmlServerDocuments, ALargeAnswerLeavesNoMemoryKept) {
  auto exchange = [&](int32_t many) {
    CQorvExchangeDocuments documents(CQorvDocumentShelf::OfThread(), true);
    tinyxml2::XMLElement* root = nullptr;
    EXPECT_TRUE(CQorvSocketXmlClient::NewRequest(documents.Request(), u"echo", root, message));
    XmlSetAttrInt(root, u"many", many);
    if (!client.Exchange(documents.Request(), documents.Response(), 5000, 60000, true, message)) {
      ADD_FAILURE() << many << ": " << ToUtf8(message);
      return 0;
    }
    int32_t count = 0;
    for (const tinyxml2::XMLElement* item = documents.Response().GetRootElement()->FirstChildElement();
         item != nullptr; item = item->NextSiblingElement()) {
      ++count;
    }
    return count;
  };
  // Every shelf and kept buffer of both sides in use once.
  for (int i = 0; i < 4; ++i) {
    EXPECT_EQ(exchange(3), 3);
  }
  const size_t before = qorv_test::HeapInUse();
  constexpr int32_t kMany = 150000;
  EXPECT_EQ(exchange(kMany), kMany);
  EXPECT_EQ(exchange(3), 3);
  const size_t after = qorv_test::HeapInUse();
  EXPECT_LT(after, before + (size_t{4} << 20)) << "before " << before << ", after " << after;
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
