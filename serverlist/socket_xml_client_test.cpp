#include "serverlist/socket_xml_client.h"

#include <gtest/gtest.h>

#include <chrono>
#include <deque>
#include <map>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "foundation/clocks.h"
#include "foundation/dll_netclient.h"
#include "serverlist/db_commands.h"
#include "serverlist/socket_xml_test_fixture.h"

namespace {

using SocketXmlTest::Fixture;
using SocketXmlTest::kWebPassword;
using SocketXmlTest::kWebUser;

// Sends one command of the pattern and returns its "_result".
bool SendCommand(CQorvSocketXmlClient& client, const std::u16string& command, CQorvRetry retry,
                 std::u16string& message, int32_t receiveMs = -1) {
  CQorvTinyXmlDoc request;
  CQorvTinyXmlDoc response;
  tinyxml2::XMLElement* root = nullptr;
  if (!CQorvSocketXmlClient::NewRequest(request, command, root, message)) {
    return false;
  }
  if (!client.SendRequest(request, response, retry, message,
                          receiveMs < 0 ? client.GetTimeouts().receiveMs : receiveMs)) {
    return false;
  }
  return CQorvSocketXmlClient::GetResult(response.GetRootElement(), message);
}

using Commands = std::vector<std::u16string>;

// The message of a change whose request went out whole and then failed.
const char16_t kResultUnknownText[] =
    u"The connection to the database server broke after the request was sent, so whether it "
    u"was carried out is unknown.";

// ---------------------------------------------------------------------------
// Against the test server

class SocketXmlClient : public Fixture {
protected:
  // Connects and logs the client in with a first command, then forgets the
  // requests the server saw.
  void LogIn(CQorvSocketXmlClient& client) {
    std::u16string message;
    ASSERT_TRUE(SendCommand(client, u"get_option", CQorvRetry::Always, message))
        << ToUtf8(message);
    server.ClearRequests();
  }
  // Configures the client so that a change probes the connection first
  // whenever it has been quiet at all.
  void ConfigureProbingBeforeEveryChange(CQorvSocketXmlClient& client) {
    CQorvSocketXmlTimeouts timeouts = SocketXmlTest::FastTimeouts();
    timeouts.changeProbeIdleMs = 0;
    Configure(client, timeouts);
  }
};

TEST_F(SocketXmlClient, FirstRequestConnectsAndLogsInAfterTheRefusal) {
  CRobotSocketClient client;
  Configure(client);
  EXPECT_EQ(client.GetConnectionId(), 0);
  std::u16string message = u"old";
  EXPECT_TRUE(SendCommand(client, u"get_option", CQorvRetry::Always, message));
  EXPECT_EQ(message, u"");
  EXPECT_NE(client.GetConnectionId(), 0);
  EXPECT_EQ(server.Commands(), (Commands{u"get_option", u"login", u"get_option"}));
  SocketXmlTest::Request login = server.Last(u"login");
  EXPECT_EQ(login.Get(u"username"), kWebUser);
  EXPECT_EQ(login.Get(u"password"), kWebPassword);
  EXPECT_FALSE(login.Has(u"remote_addr"));

  // Logged in now: the next command goes straight through.
  server.ClearRequests();
  EXPECT_TRUE(SendCommand(client, u"get_option", CQorvRetry::Always, message));
  EXPECT_EQ(server.Commands(), (Commands{u"get_option"}));
}

// A request longer than the server reads before a login would have its
// connection closed unread (and a change's result would be unknown): on a
// connection that has not logged in, a new one and the one made after the
// server dropped the old, the client logs in first and the change runs
// once.
TEST_F(SocketXmlClient, ARequestTooLongToReadBeforeALoginGoesAfterOne) {
  CRobotSocketClient client;
  ConfigureProbingBeforeEveryChange(client);
  std::u16string text;
  uint32_t seed = 1;
  for (int i = 0; i < 3 * kQorvSocketXmlLoginReadLimit; ++i) {
    seed = seed * 1103515245u + 12345u;  // letters that do not pack small
    text += static_cast<char16_t>(u'a' + (seed >> 16) % 26);
  }
  for (int round = 0; round < 2; ++round) {
    SCOPED_TRACE(round == 0 ? "a new connection" : "after the server dropped it");
    CQorvTinyXmlDoc request;
    CQorvTinyXmlDoc response;
    tinyxml2::XMLElement* root = nullptr;
    std::u16string message;
    ASSERT_TRUE(CQorvSocketXmlClient::NewRequest(request, u"add_talk", root, message));
    XmlSetText(root, text);
    EXPECT_TRUE(client.SendRequest(request, response, CQorvRetry::IfUndelivered, message))
        << ToUtf8(message);
    EXPECT_EQ(server.Commands(), (Commands{u"login", u"add_talk"}));
    server.DisconnectAll();
    ASSERT_TRUE(qorv_test::WaitUntil([&] { return server.ActiveConnections() == 0; }));
    server.ClearRequests();
  }
}

// A refusal ("__error_code" 1) leads to one login and one resend at most.
TEST_F(SocketXmlClient, RefusalTable) {
  struct Case {
    const char* name;
    bool robotClient;  // its OnLogin sends "login"; the base's logs nothing in
    std::u16string password;
    CQorvRetry retry;
    Commands sent;
  } cases[] = {
      {"resend refused again is not repeated", false, kWebPassword, CQorvRetry::Always,
       {u"get_option", u"get_option"}},
      {"refused login leaves the refusal", true, u"wrong", CQorvRetry::Always,
       {u"get_option", u"login"}},
      {"no retry", true, kWebPassword, CQorvRetry::None, {u"get_option"}},
  };
  for (const Case& item : cases) {
    SCOPED_TRACE(item.name);
    server.ClearRequests();
    CRobotSocketClient robot;
    CQorvSocketXmlClient base;
    CQorvSocketXmlClient& client = item.robotClient ? robot : base;
    Configure(client);
    client.SetPassword(item.password);
    std::u16string message;
    EXPECT_FALSE(SendCommand(client, u"get_option", item.retry, message));
    EXPECT_EQ(message, u"Please login first.");
    EXPECT_EQ(server.Commands(), item.sent);
  }
}

TEST_F(SocketXmlClient, ReconnectsAndLogsInAfterTheServerDroppedTheConnection) {
  CRobotSocketClient client;
  ConfigureProbingBeforeEveryChange(client);
  std::u16string message;
  ASSERT_TRUE(SendCommand(client, u"get_option", CQorvRetry::Always, message));
  int32_t first = server.Last(u"get_option").connection;
  server.DisconnectAll();
  ASSERT_TRUE(qorv_test::WaitUntil([&] { return server.ActiveConnections() == 0; }));
  server.ClearRequests();

  for (CQorvRetry retry : {CQorvRetry::Always, CQorvRetry::IfUndelivered}) {
    EXPECT_TRUE(SendCommand(client, u"add_talk", retry, message)) << ToUtf8(message);
    server.DisconnectAll();
    ASSERT_TRUE(qorv_test::WaitUntil([&] { return server.ActiveConnections() == 0; }));
  }
  // The old connection is found dead: for the first send by its failed
  // exchange (the request never reached a session), after which the client
  // logs in and sends once more; for the change by the probe before it, so
  // the change goes out on a new connection, is refused there for want of a
  // login (not carried out), and runs after the login. Each runs once.
  EXPECT_EQ(server.Commands(),
            (Commands{u"login", u"add_talk", u"add_talk", u"login", u"add_talk"}));
  EXPECT_NE(server.Last(u"add_talk").connection, first);
}

// The server read the change and closed the connection without answering
// (it died while carrying it out): the change is not sent again, and the
// message says that its result is unknown. A read is sent again.
TEST_F(SocketXmlClient, ConnectionClosedAfterTheRequestWentOut) {
  CRobotSocketClient client;
  Configure(client);
  LogIn(client);
  std::u16string message;
  server.DropNext(u"delete_talks");
  EXPECT_FALSE(SendCommand(client, u"delete_talks", CQorvRetry::IfUndelivered, message));
  EXPECT_EQ(message, kResultUnknownText);
  EXPECT_EQ(server.Commands(), (Commands{u"delete_talks"}));
  EXPECT_EQ(client.GetConnectionId(), 0);

  server.ClearRequests();
  server.DropNext(u"get_talks");
  EXPECT_TRUE(SendCommand(client, u"get_talks", CQorvRetry::Always, message));
  // The new connection's first request is refused for want of a login,
  // then dropped; the read is sent once more after the login.
  EXPECT_EQ(server.Commands(), (Commands{u"get_talks", u"login", u"get_talks"}));
}

TEST_F(SocketXmlClient, ResendThatFailsToo) {
  CRobotSocketClient client;
  Configure(client);
  LogIn(client);
  std::u16string message;
  server.DropNext(u"get_option", 2);
  EXPECT_FALSE(SendCommand(client, u"get_option", CQorvRetry::Always, message));
  EXPECT_EQ(message, u"Receive network data failed.");
  EXPECT_EQ(server.Commands(), (Commands{u"get_option", u"login", u"get_option"}));
  EXPECT_EQ(client.GetConnectionId(), 0);  // the failed resend dropped it
}

TEST_F(SocketXmlClient, LoginIsNeverResent) {
  CRobotSocketClient client;
  Configure(client);
  server.DropNext(u"login");
  std::u16string message;
  CUserItem user;
  user.SetUsername(kWebUser);
  user.SetPassword(kWebPassword);
  EXPECT_FALSE(client.Login(u"", user, message));
  EXPECT_EQ(message, u"Receive network data failed.");
  EXPECT_EQ(server.Commands(), (Commands{u"login"}));
  EXPECT_EQ(client.GetConnectionId(), 0);
}

// A command that changes data is not sent a second time after it went out
// whole and only its answer was late: the server may have carried it out.
TEST_F(SocketXmlClient, SlowAnswerToAChangingCommandIsNotResent) {
  CRobotSocketClient client;
  Configure(client);
  LogIn(client);
  std::u16string message;
  server.HoldNext(u"add_talk");
  EXPECT_FALSE(SendCommand(client, u"add_talk", CQorvRetry::IfUndelivered, message, 200));
  EXPECT_EQ(message, kResultUnknownText);
  EXPECT_EQ(client.GetConnectionId(), 0);  // a late answer can never be mistaken
  server.ReleaseHeld();
  EXPECT_EQ(server.Commands(), (Commands{u"add_talk"}));
}

TEST_F(SocketXmlClient, SlowAnswerToAReadingCommandIsResent) {
  CRobotSocketClient client;
  Configure(client);
  LogIn(client);
  std::u16string message;
  server.HoldNext(u"get_option");
  EXPECT_TRUE(SendCommand(client, u"get_option", CQorvRetry::Always, message, 200));
  server.ReleaseHeld();
  EXPECT_EQ(server.Commands(), (Commands{u"get_option", u"login", u"get_option"}));
}

// The database server answers an upload once every article is stored,
// which takes longer the larger the file: an upload whose answer comes
// after the wait of a small one still gets it, and says what was stored.
TEST_F(SocketXmlClient, LargeUploadWaitsAsLongAsItsSizeNeeds) {
  CRobotSocketClient client;
  CQorvSocketXmlTimeouts timeouts = SocketXmlTest::FastTimeouts();
  timeouts.uploadReceiveMs = 200;
  timeouts.uploadMsPerMegabyte = 60000;
  Configure(client, timeouts);
  LogIn(client);
  server.SetHandler(u"upload_articles", [](const SocketXmlTest::Request&,
                                           const tinyxml2::XMLElement*,
                                           tinyxml2::XMLElement* answer, std::u16string&) {
    XmlSetAttrInt(answer, u"sum_count", 150000);
    XmlSetAttrInt(answer, u"upload_count", 149990);
    return XmlSetAttrInt(answer, u"duplicated_count", 10);
  });
  CQorvSerializationStream file;
  const std::string megabyte(1024 * 1024, 'q');
  ASSERT_TRUE(file.WriteBytes(megabyte.data(), static_cast<int32_t>(megabyte.size())));
  server.HoldNext(u"upload_articles");
  // Held past the wait of a small upload (200 ms), well within this one's.
  std::thread storing([&] {
    qorv_test::WaitUntil([&] { return server.Count(u"upload_articles") == 1; });
    std::this_thread::sleep_for(std::chrono::milliseconds(1500));
    server.ReleaseHeld();
  });
  int32_t sum = 0;
  int32_t uploaded = 0;
  int32_t duplicated = 0;
  std::u16string message;
  EXPECT_TRUE(client.UploadArticles(file, 1, 2, sum, uploaded, duplicated, message))
      << ToUtf8(message);
  storing.join();
  EXPECT_EQ(sum, 150000);
  EXPECT_EQ(uploaded, 149990);
  EXPECT_EQ(duplicated, 10);
  EXPECT_EQ(server.Count(u"upload_articles"), 1);
}

TEST_F(SocketXmlClient, ProbesAConnectionWhoseKeepAliveRanOut) {
  CRobotSocketClient client;
  CQorvSocketXmlTimeouts timeouts = SocketXmlTest::FastTimeouts();
  timeouts.keepAliveMs = 1;
  Configure(client, timeouts);
  std::u16string message;
  ASSERT_TRUE(SendCommand(client, u"get_option", CQorvRetry::Always, message));
  int32_t id = client.GetConnectionId();
  ASSERT_TRUE(qorv_test::WaitUntil(
      [&] { return g_QorvDllNetClient->m_IsTimeout(id) != 0; }));
  server.ClearRequests();

  ASSERT_TRUE(SendCommand(client, u"get_option", CQorvRetry::Always, message));
  EXPECT_EQ(server.Commands(), (Commands{u"test_alive", u"get_option"}));
  EXPECT_EQ(client.GetConnectionId(), id);  // the same connection, probed and reused
  SocketXmlTest::Request probe = server.Last(u"test_alive");
  EXPECT_EQ(probe.attributes.size(), 1u);  // "cmd" only
}

TEST_F(SocketXmlClient, ConnectionWithinItsKeepAliveIsNotProbed) {
  CRobotSocketClient client;
  Configure(client);  // 180000 ms
  LogIn(client);
  std::u16string message;
  ASSERT_TRUE(SendCommand(client, u"get_option", CQorvRetry::Always, message));
  EXPECT_EQ(server.Commands(), (Commands{u"get_option"}));
}

TEST_F(SocketXmlClient, UnreachableServerGivesTheConnectMessage) {
  CRobotSocketClient client;
  Configure(client);
  std::string address = "127.0.0.1:" + std::to_string(qorv_test::FreeLoopbackPort());
  client.SetServerAddress(FromUtf8(address));
  std::u16string message;
  EXPECT_FALSE(SendCommand(client, u"get_option", CQorvRetry::Always, message));
  EXPECT_EQ(message, u"Can't connect to server " + FromUtf8(address) + u".");
}

// A host-locator address is resolved before the connect.
bool ResolveToTestServer(const std::u16string& address, std::u16string& resolved,
                         std::u16string& error);
std::u16string g_resolvedAddress;
bool ResolveToTestServer(const std::u16string& address, std::u16string& resolved,
                         std::u16string& error) {
  error.clear();
  resolved = address == u"http://locator/?appid=TamselDb&username=u" ? g_resolvedAddress : address;
  return true;
}
bool ResolveNever(const std::u16string& address, std::u16string& resolved,
                  std::u16string& error) {
  resolved = address;
  error = u"Can't connect to QXL server " + address + u".";
  return false;
}

TEST_F(SocketXmlClient, ConnectsThroughTheResolver) {
  const std::u16string locator = u"http://locator/?appid=TamselDb&username=u";
  CRobotSocketClient client;
  Configure(client);
  client.SetServerAddress(locator);
  CQorvSocketXmlClient::SetResolver(ResolveToTestServer);
  g_resolvedAddress = server.GetAddress();
  std::u16string message;
  EXPECT_TRUE(SendCommand(client, u"get_option", CQorvRetry::Always, message));

  // Resolved to where nobody listens: both addresses in the message.
  client.Disconnect();
  std::u16string closed = FromUtf8("127.0.0.1:" + std::to_string(qorv_test::FreeLoopbackPort()));
  g_resolvedAddress = closed;
  EXPECT_FALSE(client.Connect(locator, message));
  EXPECT_EQ(message, u"Can't connect to server " + locator + u".(" + closed + u")");

  CQorvSocketXmlClient::SetResolver(ResolveNever);
  EXPECT_FALSE(client.Connect(locator, message));
  EXPECT_EQ(message, u"Can't connect to QXL server " + locator + u".");
}

TEST_F(SocketXmlClient, ShutdownFromAnotherThreadEndsTheExchangeForGood) {
  CRobotSocketClient client;
  Configure(client);
  LogIn(client);
  std::u16string message;
  server.HoldNext(u"get_option");
  std::thread closer([&] {
    qorv_test::WaitUntil([&] { return server.Count(u"get_option") == 1; });
    client.Shutdown();
  });
  EXPECT_FALSE(SendCommand(client, u"get_option", CQorvRetry::Always, message));
  closer.join();
  server.ReleaseHeld();
  EXPECT_EQ(message, u"The server is shutdown.");
  EXPECT_EQ(client.GetConnectionId(), 0);
  EXPECT_TRUE(client.IsShutdown());
  EXPECT_FALSE(client.Connect(server.GetAddress(), message));
  EXPECT_EQ(message, u"The server is shutdown.");
  EXPECT_EQ(g_QorvDllNetClient->m_GetActiveConnections(), 0);
}

TEST(SocketXmlClientStatics, SplitHostPort) {
  struct Case {
    std::u16string text;
    std::u16string host;
    int32_t port;
  } cases[] = {
      {u"db.example:9091", u"db.example", 9091},
      {u"127.0.0.1", u"127.0.0.1", -1},
      {u"127.0.0.1:", u"127.0.0.1", -1},
      {u"127.0.0.1:12ab", u"127.0.0.1", -1},
      {u"127.0.0.1:-5", u"127.0.0.1", -1},
      {u"127.0.0.1:99999999999", u"127.0.0.1", -1},
      {u"127.0.0.1:70000", u"127.0.0.1", 70000},
      {u"h:1:2", u"h", -1},
      {u":80", u"", 80},
  };
  for (const Case& item : cases) {
    int32_t port = 0;
    std::u16string host;
    CQorvSocketXmlClient::SplitHostPort(item.text, -1, port, host);
    EXPECT_EQ(host, item.host) << ToUtf8(item.text);
    EXPECT_EQ(port, item.port) << ToUtf8(item.text);
  }
}

TEST(SocketXmlClientStatics, GetResult) {
  std::u16string message = u"old";
  EXPECT_FALSE(CQorvSocketXmlClient::GetResult(nullptr, message));
  EXPECT_EQ(message, u"Invalid response data.");

  CQorvTinyXmlDoc document;
  std::u16string error;
  ASSERT_TRUE(document.ParseString(u"<response _result=\"true\"/>", error));
  EXPECT_TRUE(CQorvSocketXmlClient::GetResult(document.GetRootElement(), message));
  EXPECT_EQ(message, u"");
  ASSERT_TRUE(document.ParseString(u"<response _result=\"false\" _msg=\"No.\"/>", error));
  EXPECT_FALSE(CQorvSocketXmlClient::GetResult(document.GetRootElement(), message));
  EXPECT_EQ(message, u"No.");
}

// ---------------------------------------------------------------------------
// Against scripted entry points of the TCP client library: every failure
// path, the time-outs handed to the library and the probe, without waits.

enum class Step { Ok, WriteFails, ReadTimesOut, ReadClosed, Garbage, NotLoggedIn, SlowFailure };

struct FakeNet {
  CQorvDllNetClient binding;  // never loaded: only its entry points are set
  std::set<int32_t> open;
  int32_t nextId = 100;
  bool refuseConnect = false;
  int32_t disconnectResult = 1;
  int32_t isTimeout = 0;
  std::map<std::u16string, std::deque<Step>> script;  // per command, in order
  struct Call {
    std::u16string command;
    int32_t connection;
    int32_t sendMs;
    int32_t receiveMs = 0;
    int32_t maxLength = 0;
  };
  std::vector<Call> calls;
  std::vector<std::pair<std::string, int32_t>> connects;
  std::vector<int32_t> keepAlives;
  Step pending = Step::Ok;
  long double clock = 1000.0L;
};
FakeNet* g_fake = nullptr;

long double FakeClock() { return g_fake->clock; }

int32_t FakeConnect(const char* host, int32_t port, int32_t*) {
  g_fake->connects.emplace_back(host, port);
  if (g_fake->refuseConnect) {
    return 0;
  }
  int32_t id = g_fake->nextId++;
  g_fake->open.insert(id);
  return id;
}
int32_t FakeDisconnect(int32_t id) {
  if (g_fake->disconnectResult != 0) {
    g_fake->open.erase(id);
  }
  return g_fake->disconnectResult;
}
int32_t FakeConnected(int32_t id) { return g_fake->open.count(id) != 0 ? 1 : 0; }
int32_t FakeIsTimeout(int32_t id) { return g_fake->open.count(id) != 0 ? g_fake->isTimeout : 1; }
int32_t FakeKeepAlive(int32_t, int32_t ms) {
  g_fake->keepAlives.push_back(ms);
  return 1;
}
void FakeFlush(int32_t) {}

int32_t FakeWriteStream(int32_t id, CQorvSocketStream* record, int32_t*, int32_t ms) {
  CQorvSocketData data;
  CQorvTinyXmlDoc request;
  EXPECT_TRUE(CQorvSocketXmlBase::Unpack(data, *record, request));
  std::u16string command;
  XmlGetAttr(request.GetRootElement(), u"cmd", command);
  g_fake->calls.push_back({command, id, ms});
  std::deque<Step>& steps = g_fake->script[command];
  g_fake->pending = Step::Ok;
  if (!steps.empty()) {
    g_fake->pending = steps.front();
    steps.pop_front();
  }
  return g_fake->pending == Step::WriteFails || g_fake->open.count(id) == 0 ? 0 : 1;
}

int32_t FakeReadStream(int32_t id, CQorvSocketStream* record, int32_t maxLength, int32_t*,
                       int32_t ms) {
  g_fake->calls.back().receiveMs = ms;
  g_fake->calls.back().maxLength = maxLength;
  switch (g_fake->pending) {
    case Step::ReadTimesOut:
      return 0;
    case Step::SlowFailure:
      g_fake->clock += 1500;
      return 0;
    case Step::ReadClosed:
      g_fake->open.erase(id);
      return 0;
    case Step::Garbage:
      return record->SetData1("garbage", 7) ? 1 : 0;
    default:
      break;
  }
  CQorvTinyXmlDoc response(u"", true);
  std::u16string error;
  bool refused = g_fake->pending == Step::NotLoggedIn;
  response.ParseString(refused ? u"<response __error_code=\"1\" _result=\"false\" "
                                 u"_msg=\"Please login first.\"/>"
                               : u"<response _result=\"true\" _msg=\"\"/>",
                       error);
  CQorvSocketData data;
  return CQorvSocketXmlBase::Pack(data, response, *record) ? 1 : 0;
}

class SocketXmlClientScripted : public Fixture {
protected:
  void SetUp() override {
    Fixture::SetUp();
    g_fake = &fake;
    fake.binding.m_Connect = FakeConnect;
    fake.binding.m_Disconnect = FakeDisconnect;
    fake.binding.m_Connected = FakeConnected;
    fake.binding.m_IsTimeout = FakeIsTimeout;
    fake.binding.m_SetSocketKeepAliveMillis = FakeKeepAlive;
    fake.binding.m_Flush = FakeFlush;
    fake.binding.m_WriteStream = FakeWriteStream;
    fake.binding.m_ReadStream = FakeReadStream;
    real = g_QorvDllNetClient;
    g_QorvDllNetClient = &fake.binding;
    SetClockSourceForTest(FakeClock);
    client.SetServerAddress(u"db.test:9091");
    client.SetUserName(kWebUser);
    client.SetPassword(kWebPassword);
  }
  void TearDown() override {
    client.Disconnect();
    g_QorvDllNetClient = real;
    g_fake = nullptr;
    Fixture::TearDown();
  }

  Commands Sent() const {
    Commands commands;
    for (const FakeNet::Call& call : fake.calls) {
      commands.push_back(call.command);
    }
    return commands;
  }
  // Connects and logs in, then forgets what was sent.
  void Warm() {
    std::u16string message;
    ASSERT_TRUE(SendCommand(client, u"get_option", CQorvRetry::Always, message));
    fake.calls.clear();
    fake.connects.clear();
  }

  FakeNet fake;
  CQorvDllNetClient* real = nullptr;
  CRobotSocketClient client;  // default (real) time-outs: nothing waits here
};

TEST_F(SocketXmlClientScripted, TimeoutsHandedToTheLibrary) {
  fake.script[u"get_option"] = {Step::NotLoggedIn};
  std::u16string message;
  ASSERT_TRUE(SendCommand(client, u"get_option", CQorvRetry::Always, message));
  EXPECT_EQ(fake.keepAlives, std::vector<int32_t>{180000});
  ASSERT_EQ(Sent(), (Commands{u"get_option", u"login", u"get_option"}));
  for (const FakeNet::Call& call : fake.calls) {
    EXPECT_EQ(call.sendMs, 10000);
    EXPECT_EQ(call.receiveMs, 10000);
    EXPECT_EQ(call.maxLength, kQorvSocketXmlReadLimit);
  }

  // An upload waits 60000 ms at first; its resend 10000 ms.
  fake.calls.clear();
  fake.script[u"upload_articles"] = {Step::NotLoggedIn};
  CQorvSerializationStream file;
  file.WriteBytes("data", 4);
  int32_t sum = 0;
  int32_t uploaded = 0;
  int32_t duplicated = 0;
  ASSERT_TRUE(client.UploadArticles(file, 1, 2, sum, uploaded, duplicated, message));
  ASSERT_EQ(Sent(), (Commands{u"upload_articles", u"login", u"upload_articles"}));
  EXPECT_EQ(fake.calls[0].receiveMs, 60000);
  EXPECT_EQ(fake.calls[2].sendMs, 10000);
  EXPECT_EQ(fake.calls[2].receiveMs, 10000);
  // A larger one waits 12000 ms more for each MiB of its file; the next
  // command waits as long as ever.
  fake.calls.clear();
  CQorvSerializationStream large;
  const std::string megabyte(1024 * 1024, 'q');
  for (int i = 0; i < 3; ++i) {
    ASSERT_TRUE(large.WriteBytes(megabyte.data(), static_cast<int32_t>(megabyte.size())));
  }
  ASSERT_TRUE(client.UploadArticles(large, 1, 2, sum, uploaded, duplicated, message));
  ASSERT_TRUE(SendCommand(client, u"get_option", CQorvRetry::Always, message));
  ASSERT_EQ(Sent(), (Commands{u"upload_articles", u"get_option"}));
  EXPECT_EQ(fake.calls[0].receiveMs, 60000 + 3 * 12000);
  EXPECT_EQ(fake.calls[1].receiveMs, 10000);

  // The probe: 6000 ms each way.
  fake.calls.clear();
  fake.isTimeout = 1;
  ASSERT_TRUE(SendCommand(client, u"get_option", CQorvRetry::Always, message));
  ASSERT_EQ(Sent(), (Commands{u"test_alive", u"get_option"}));
  EXPECT_EQ(fake.calls[0].sendMs, 6000);
  EXPECT_EQ(fake.calls[0].receiveMs, 6000);
}

// What a failed exchange leads to, for each kind of failure and retry.
TEST_F(SocketXmlClientScripted, FailedExchangeTable) {
  struct Case {
    Step step;
    CQorvRetry retry;
    bool resent;
    const char16_t* message;  // when not resent
  } cases[] = {
      {Step::WriteFails, CQorvRetry::Always, true, nullptr},
      {Step::WriteFails, CQorvRetry::IfUndelivered, true, nullptr},
      {Step::WriteFails, CQorvRetry::None, false, u"Send network data failed."},
      {Step::ReadClosed, CQorvRetry::Always, true, nullptr},
      {Step::ReadClosed, CQorvRetry::IfUndelivered, false, kResultUnknownText},
      {Step::ReadClosed, CQorvRetry::None, false, u"Receive network data failed."},
      {Step::ReadTimesOut, CQorvRetry::Always, true, nullptr},
      {Step::ReadTimesOut, CQorvRetry::IfUndelivered, false, kResultUnknownText},
      {Step::ReadTimesOut, CQorvRetry::None, false, u"Receive network data failed."},
      {Step::Garbage, CQorvRetry::Always, true, nullptr},
      {Step::Garbage, CQorvRetry::IfUndelivered, false, kResultUnknownText},
      {Step::Garbage, CQorvRetry::None, false, u"Unpack data failed."},
  };
  for (const Case& item : cases) {
    SCOPED_TRACE(static_cast<int>(item.step) * 10 + static_cast<int>(item.retry));
    Warm();
    fake.script[u"add_talk"] = {item.step};
    std::u16string message;
    bool result = SendCommand(client, u"add_talk", item.retry, message);
    EXPECT_EQ(result, item.resent);
    if (item.resent) {
      EXPECT_EQ(Sent(), (Commands{u"add_talk", u"login", u"add_talk"}));
      EXPECT_EQ(fake.connects.size(), 1u);
    } else {
      EXPECT_EQ(Sent(), (Commands{u"add_talk"}));
      EXPECT_EQ(message, item.message);
      EXPECT_EQ(client.GetConnectionId(), 0);  // never reused after a failure
    }
  }
}

// A change goes out on a connection quiet for longer than the change-probe
// time only after a probe: a connection the server closed meanwhile is
// found before the request is sent, so the change is sent once, on a new
// connection. A read, and a change soon after an answer, go out at once.
TEST_F(SocketXmlClientScripted, QuietConnectionIsProbedBeforeAChange) {
  struct Case {
    const char* name;
    CQorvRetry retry;
    long double quietMs;
    std::deque<Step> probes;
    Commands sent;
    size_t connects;
  } cases[] = {
      {"change after a quiet second", CQorvRetry::IfUndelivered, 1001, {}, {u"test_alive", u"add_talk"}, 0},
      {"change soon after an answer", CQorvRetry::IfUndelivered, 1000, {}, {u"add_talk"}, 0},
      {"read after a quiet second", CQorvRetry::Always, 5000, {}, {u"add_talk"}, 0},
      {"closed meanwhile", CQorvRetry::IfUndelivered, 5000, {Step::ReadClosed},
       {u"test_alive", u"test_alive", u"add_talk"}, 1},
  };
  for (const Case& item : cases) {
    SCOPED_TRACE(item.name);
    Warm();
    fake.clock += item.quietMs;
    fake.script[u"test_alive"] = item.probes;
    std::u16string message;
    EXPECT_TRUE(SendCommand(client, u"add_talk", item.retry, message)) << ToUtf8(message);
    EXPECT_EQ(Sent(), item.sent);
    EXPECT_EQ(fake.connects.size(), item.connects);
  }
}

// The probe before reusing a connection, with the clock under the test's
// control.
TEST_F(SocketXmlClientScripted, ProbeTable) {
  struct Case {
    const char* name;
    bool closed;               // the library noticed the close
    int32_t isTimeout;         // keep-alive ran out
    std::deque<Step> probes;   // what the probes meet
    Commands sent;             // what then goes out (the script's server
                               // needs no login)
    bool reconnected;
    long double clock = 0;     // the clock when the probe starts, when set
  } cases[] = {
      {"closed", true, 0, {}, {u"get_option"}, true},
      {"fresh", false, 0, {}, {u"get_option"}, false},
      {"alive", false, 1, {Step::Ok}, {u"test_alive", u"get_option"}, false},
      {"slow first probe", false, 1, {Step::SlowFailure}, {u"test_alive", u"get_option"}, true},
      {"slow first probe across the 32-bit wrap", false, 1, {Step::SlowFailure},
       {u"test_alive", u"get_option"}, true, 4294967296.0L - 500},
      {"quick failure, then alive", false, 1, {Step::ReadTimesOut, Step::Ok},
       {u"test_alive", u"test_alive", u"get_option"}, false},
      {"both fail", false, 1, {Step::ReadTimesOut, Step::ReadTimesOut},
       {u"test_alive", u"test_alive", u"get_option"}, true},
  };
  for (const Case& item : cases) {
    SCOPED_TRACE(item.name);
    fake.isTimeout = 0;
    Warm();
    int32_t id = client.GetConnectionId();
    if (item.closed) {
      fake.open.erase(id);
    }
    fake.isTimeout = item.isTimeout;
    fake.script[u"test_alive"] = item.probes;
    if (item.clock != 0) {
      fake.clock = item.clock;
    }
    std::u16string message;
    ASSERT_TRUE(SendCommand(client, u"get_option", CQorvRetry::Always, message));
    EXPECT_EQ(Sent(), item.sent);
    EXPECT_EQ(client.GetConnectionId() != id, item.reconnected);
    EXPECT_EQ(fake.open.count(id) == 0, item.reconnected);  // the old one closed
  }
}

TEST_F(SocketXmlClientScripted, UnboundIsTimeoutCountsAsTimedOut) {
  Warm();
  fake.binding.m_IsTimeout = nullptr;
  std::u16string message;
  ASSERT_TRUE(SendCommand(client, u"get_option", CQorvRetry::Always, message));
  EXPECT_EQ(Sent(), (Commands{u"test_alive", u"get_option"}));
}

// An address without a valid port never reaches the library.
TEST_F(SocketXmlClientScripted, AddressWithoutAValidPortIsAnError) {
  const std::u16string refused[] = {u"db.test", u"db.test:", u"db.test:0", u"db.test:65536",
                                    u"db.test:12ab", u"db.test:-80"};
  for (const std::u16string& address : refused) {
    std::u16string message;
    EXPECT_FALSE(client.Connect(address, message)) << ToUtf8(address);
    EXPECT_EQ(message, u"Can't connect to server " + address + u".");
  }
  EXPECT_TRUE(fake.connects.empty());
  std::u16string message;
  EXPECT_TRUE(client.Connect(u"db.test:65535", message));
  ASSERT_EQ(fake.connects.size(), 1u);
  EXPECT_EQ(fake.connects[0], (std::pair<std::string, int32_t>("db.test", 65535)));
}

TEST_F(SocketXmlClientScripted, DisconnectThatFails) {
  Warm();
  int32_t id = client.GetConnectionId();
  fake.disconnectResult = 0;
  EXPECT_FALSE(client.Disconnect());
  EXPECT_EQ(client.GetConnectionId(), id);
  std::u16string message;
  EXPECT_FALSE(client.Connect(u"db.test:9091", message));
  EXPECT_EQ(message, u"Can't disconnect previous connection.");
  fake.disconnectResult = 1;
  EXPECT_TRUE(client.Disconnect());
  EXPECT_EQ(client.GetConnectionId(), 0);
  EXPECT_TRUE(client.Disconnect());  // nothing to do
}

TEST_F(SocketXmlClientScripted, FailuresAlwaysCarryAMessage) {
  CQorvTinyXmlDoc request;
  CQorvTinyXmlDoc response;
  tinyxml2::XMLElement* root = nullptr;
  std::u16string message;
  ASSERT_TRUE(CQorvSocketXmlClient::NewRequest(request, u"get_option", root, message));
  CQorvExchangeFailure failure = CQorvExchangeFailure::None;
  EXPECT_FALSE(client.Exchange(request, response, 10, 10, false, message, &failure));
  EXPECT_EQ(message, u"Send network data failed.");
  EXPECT_EQ(failure, CQorvExchangeFailure::NotConnected);

  fake.refuseConnect = true;
  EXPECT_FALSE(SendCommand(client, u"get_option", CQorvRetry::Always, message));
  EXPECT_EQ(message, u"Can't connect to server db.test:9091.");
}

TEST_F(SocketXmlClientScripted, UnboundLibraryFailsCleanly) {
  g_QorvDllNetClient = nullptr;
  std::u16string message;
  EXPECT_FALSE(SendCommand(client, u"get_option", CQorvRetry::Always, message));
  EXPECT_EQ(message, u"Can't connect to server db.test:9091.");
  g_QorvDllNetClient = &fake.binding;
}

}  // namespace
