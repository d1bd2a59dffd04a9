// The program TamselDbServer as an operator meets it: its exit codes, its
// start-up and shutdown, and the protocol rules every command shares,
// driven by the landed client over loopback.
#include <gtest/gtest.h>

#include <sys/socket.h>

#include <vector>

#include "dbserver/commands/db_server_test_support.h"
#include "dbserver/commands/db_socket_server.h"

using DbServerTest::RunningServerTest;
using DbServerTest::ServerProcess;

namespace {

class DbServerProgramTest : public ::testing::Test {
protected:
  static void SetUpTestSuite() { DbServerTest::LoadLibrariesOrFail(); }
};

// The exit-code table: each case's set-up, arguments, code and a text the
// log or the error stream must show.
TEST_F(DbServerProgramTest, ExitCodes) {
  struct Case {
    const char* name;
    bool writeServers;
    std::vector<std::string> arguments;
    int code;
    std::string expected;  // in the log or on standard error
  };
  const Case cases[] = {
      {"no Servers.xml", false, {"1"}, 1, "Can't load servers config file"},
      // Not 0: the server did not serve.
      {"no argument", true, {}, 1, "This execute file must run with proper parameter."},
      {"an id without digits is 0", true, {"abc"}, 1,
       "The server settings ID equals 0 doesn't exist."},
      {"unknown id", true, {"7"}, 1, "The server settings ID equals 7 doesn't exist."},
      {"web entry", true, {"2"}, 1,
       "The server settings assign by ID equals 2 is not a database server."},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ServerProcess server;
    if (c.writeServers) {
      server.WriteServers();
    }
    EXPECT_EQ(server.Run(c.arguments), c.code);
    EXPECT_NE((server.Log() + server.ErrorOutput()).find(c.expected), std::string::npos)
        << server.Log() << server.ErrorOutput();
  }
}

TEST_F(DbServerProgramTest, MissingLibrariesEndWithOne) {
  ServerProcess server;
  server.WriteServers();
  const std::filesystem::path dlls = server.Bin() + "../dlls";
  std::filesystem::remove(dlls);
  std::filesystem::create_directory(dlls);
  EXPECT_EQ(server.Run({"1"}), 1);
  EXPECT_NE(server.ErrorOutput().find("sqlite3.so"), std::string::npos) << server.ErrorOutput();
}

TEST_F(DbServerProgramTest, PortInUseEndsWithOneAndAClearMessage) {
  ServerProcess server;
  uint16_t port = 0;
  int holder = qorv_test::ListenLoopback(port);
  ASSERT_GE(holder, 0);
  server.SetPort(port);
  server.WriteServers();
  EXPECT_EQ(server.Run({"1"}), 1);
  close(holder);
  const std::string expected = "Start socket server at port " + std::to_string(port) + " failed.";
  EXPECT_NE(server.Log().find(expected), std::string::npos) << server.Log();
  EXPECT_NE(server.ErrorOutput().find(expected), std::string::npos);
  // The shutdown did not run.
  EXPECT_EQ(server.Log().find("Start shutdown socket server"), std::string::npos);
}

TEST_F(DbServerProgramTest, KnowledgeBaseThatCannotBeOpenedEndsWithOne) {
  ServerProcess server;
  // Servers.xml itself is no knowledge base.
  server.WriteServers("{appdir}Servers.xml");
  EXPECT_EQ(server.Run({"1"}), 1);
  EXPECT_NE(server.Log().find("failed,the error msg is"), std::string::npos) << server.Log();
  EXPECT_NE(server.ErrorOutput().find("failed,the error msg is"), std::string::npos);
}

TEST_F(DbServerProgramTest, MissingKnowledgeBaseIsCreatedInTheProgramFolder) {
  ServerProcess server;
  server.WriteServers();
  ASSERT_TRUE(server.Start()) << server.ErrorOutput();
  EXPECT_EQ(server.Stop(SIGINT), 0);
  EXPECT_TRUE(std::filesystem::exists(server.KnowledgeBase()));
  const std::string log = server.Log();
  EXPECT_NE(log.find("Open database"), std::string::npos);
  EXPECT_NE(log.find("Start shutdown socket server ..."), std::string::npos);
  EXPECT_NE(log.find("Shutdown socket server success."), std::string::npos);
  EXPECT_NE(log.find("Close database"), std::string::npos);
  // Shutdown order: the command server stops before the knowledge base closes.
  EXPECT_LT(log.find("Shutdown socket server success."), log.find("Close database"));
}

TEST_F(DbServerProgramTest, ListenAddressIsASetting) {
  ServerProcess server;
  server.WriteServers();
  server.WriteSystemConfig("DbServerListenAddress=127.0.0.2\n");
  server.Spawn({"1"});
  // Reachable on the chosen address only.
  bool reached = false;
  for (int i = 0; i < 500 && !reached; ++i) {
    int fd = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(static_cast<uint16_t>(server.Port()));
    address.sin_addr.s_addr = htonl(0x7F000002);
    reached = connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0;
    close(fd);
    if (!reached) {
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
  }
  ASSERT_TRUE(reached) << server.Log();
  EXPECT_LT(qorv_test::ConnectLoopback(static_cast<uint16_t>(server.Port())), 0);
  EXPECT_EQ(server.Stop(), 0);
}

// A login that waits after failures holds no place among the running
// commands: with one place, another client's command goes through while
// the guesser waits.
TEST_F(DbServerProgramTest, AWaitingLoginLeavesTheCommandPlacesFree) {
  ServerProcess server;
  server.WriteServers();
  server.WriteSystemConfig("DbServerMaxRunningCommands=1\n");
  std::u16string error;
  ASSERT_TRUE(server.MakeKnowledgeBase(error)) << ToUtf8(error);
  ASSERT_TRUE(server.Start()) << server.Log();
  // The administrator logs in before the guessing starts.
  CRobotSocketClient admin;
  DbServerTest::Account(admin, server, u"admin", u"admin-pass");
  CQorvArray<int64_t> ids;
  std::u16string adminMessage;
  ASSERT_TRUE(admin.GetLastTalkIds(1, 1, ids, adminMessage)) << ToUtf8(adminMessage);
  CRobotSocketClient guesser;
  DbServerTest::Account(guesser, server, u"admin", u"guess");
  CUserItem user;
  user.SetUsername(u"admin");
  std::u16string message;
  for (int i = 0; i < 4; ++i) {  // the next try waits 2 s
    user.SetPassword(DbServerTest::Digest(u"guess"));
    EXPECT_FALSE(guesser.Login(u"", user, message));
  }
  std::thread waiting([&] {
    user.SetPassword(DbServerTest::Digest(u"guess"));
    guesser.Login(u"", user, message);
  });
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  const auto start = std::chrono::steady_clock::now();
  EXPECT_TRUE(admin.GetLastTalkIds(1, 1, ids, adminMessage)) << ToUtf8(adminMessage);
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(1500));
  waiting.join();
  admin.Shutdown();
  guesser.Shutdown();
  EXPECT_EQ(server.Stop(), 0);
}

class CommandServerTest : public RunningServerTest {};

TEST_F(CommandServerTest, TestAliveNeedsNoLoginAndOtherCommandsDo) {
  CQorvTinyXmlDoc request;
  CQorvTinyXmlDoc response;
  tinyxml2::XMLElement* root = nullptr;
  std::u16string message;
  ASSERT_TRUE(CQorvSocketXmlClient::NewRequest(request, u"test_alive", root, message));
  tinyxml2::XMLElement* answer = Send(admin, request, response);
  ASSERT_NE(answer, nullptr);
  EXPECT_TRUE(XmlGetAttrBool(answer, u"_result"));

  // Before login: "Please login first." with "__error_code" 1, written
  // before "_result" and "_msg".
  for (const char16_t* command : {u"get_talks", u"get_option", u"Login", u"no_such_command"}) {
    ASSERT_TRUE(CQorvSocketXmlClient::NewRequest(request, command, root, message));
    answer = Send(admin, request, response);
    ASSERT_NE(answer, nullptr);
    EXPECT_EQ(std::string(answer->FirstAttribute()->Name()), "__error_code");
    EXPECT_EQ(XmlGetAttrInt(answer, u"__error_code", 0), 1);
    EXPECT_FALSE(XmlGetAttrBool(answer, u"_result"));
    std::u16string text;
    XmlGetAttr(answer, u"_msg", text);
    EXPECT_EQ(text, u"Please login first.");
  }
}

TEST_F(CommandServerTest, NumberedCommandsAreInvalidEvenBeforeLogin) {
  struct Case {
    const char16_t* command;
    std::u16string expected;
  };
  const Case cases[] = {{u"7", u"7"}, {u"x", u"-1"}};
  for (const Case& c : cases) {
    CQorvTinyXmlDoc request;
    CQorvTinyXmlDoc response;
    tinyxml2::XMLElement* root = nullptr;
    std::u16string message;
    ASSERT_TRUE(CQorvSocketXmlClient::NewRequest(request, c.command, root, message));
    XmlSetAttr(root, u"is_int_cmd", u"true");
    tinyxml2::XMLElement* answer = Send(admin, request, response);
    ASSERT_NE(answer, nullptr);
    std::u16string text;
    XmlGetAttr(answer, u"_msg", text);
    EXPECT_EQ(text, u"The request command " + c.expected + u" is invalid.");
  }
}

TEST_F(CommandServerTest, LoginAnswersTheUserWithoutItsPasswordAndSetsTheSession) {
  CUserItem user;
  user.SetUsername(u"admin");
  user.SetPassword(DbServerTest::Digest(u"admin-pass"));
  std::u16string message;
  CRobotSocketClient client;
  client.SetServerAddress(server.Address());
  CQorvTinyXmlDoc request;
  CQorvTinyXmlDoc response;
  tinyxml2::XMLElement* root = nullptr;
  ASSERT_TRUE(CQorvSocketXmlClient::NewRequest(request, u"login", root, message));
  user.WriteXml(root);
  tinyxml2::XMLElement* answer = Send(client, request, response);
  ASSERT_NE(answer, nullptr);
  EXPECT_TRUE(XmlGetAttrBool(answer, u"_result"));
  std::u16string password;
  XmlGetAttr(answer, u"password", password);
  EXPECT_EQ(password, u"");
  std::u16string purviews;
  XmlGetAttr(answer, u"purviews", purviews);
  EXPECT_NE(purviews.find(u"$USR;"), std::u16string::npos);

  // Logged in now: an unknown command is invalid, not refused.
  ASSERT_TRUE(CQorvSocketXmlClient::NewRequest(request, u"Login", root, message));
  answer = Send(client, request, response);
  ASSERT_NE(answer, nullptr);
  XmlGetAttr(answer, u"_msg", message);
  EXPECT_EQ(message, u"The request command Login is invalid.");

  // A failed login on the logged-in connection logs it out.
  ASSERT_TRUE(CQorvSocketXmlClient::NewRequest(request, u"login", root, message));
  user.SetPassword(DbServerTest::Digest(u"wrong"));
  user.WriteXml(root);
  answer = Send(client, request, response);
  ASSERT_NE(answer, nullptr);
  EXPECT_FALSE(XmlGetAttrBool(answer, u"_result"));
  ASSERT_TRUE(CQorvSocketXmlClient::NewRequest(request, u"get_option", root, message));
  answer = Send(client, request, response);
  ASSERT_NE(answer, nullptr);
  XmlGetAttr(answer, u"_msg", message);
  EXPECT_EQ(message, u"Please login first.");
  client.Shutdown();
  // The failure is logged with where it came from, never with the digest.
  const std::string log = server.Log();
  EXPECT_NE(log.find("Login of the user admin from 127.0.0.1"), std::string::npos) << log;
  EXPECT_EQ(log.find(ToUtf8(DbServerTest::Digest(u"wrong"))), std::string::npos);
}

TEST_F(CommandServerTest, FailedLoginsOfAnAddressAreSlowedDown) {
  CRobotSocketClient guesser;
  DbServerTest::Account(guesser, server, u"admin", u"guess");
  CUserItem user;
  user.SetUsername(u"admin");
  std::u16string message;
  auto attempt = [&] {
    user.SetPassword(DbServerTest::Digest(u"guess"));
    auto start = std::chrono::steady_clock::now();
    EXPECT_FALSE(guesser.Login(u"", user, message));
    return std::chrono::steady_clock::now() - start;
  };
  attempt();
  attempt();
  // The third try waits at least the doubled first delay (500 ms).
  EXPECT_GE(attempt(), std::chrono::milliseconds(450));
  guesser.Shutdown();
}

// Every command with a purview refuses an account without it, naming the
// purview's title, and changes nothing.
TEST_F(CommandServerTest, EachPurviewIsRefusedForAnAccountWithoutIt) {
  int32_t count = 0;
  const CRobotCommand* commands = CRobotDBSocketServer::GetCommands(count);
  ASSERT_EQ(count, 39);  // every command but "login" and "test_alive"
  std::u16string message;
  for (int32_t i = 0; i < count; ++i) {
    const CRobotCommand& command = commands[i];
    if (command.purviews[0] == nullptr) {
      continue;
    }
    SCOPED_TRACE(ToUtf8(command.name));
    CQorvTinyXmlDoc request;
    CQorvTinyXmlDoc response;
    tinyxml2::XMLElement* root = nullptr;
    ASSERT_TRUE(CQorvSocketXmlClient::NewRequest(request, command.name, root, message));
    ASSERT_TRUE(plain.SendRequest(request, response, CQorvRetry::IfUndelivered, message));
    tinyxml2::XMLElement* answer = response.GetRootElement();
    ASSERT_NE(answer, nullptr);
    EXPECT_FALSE(XmlGetAttrBool(answer, u"_result"));
    XmlGetAttr(answer, u"_msg", message);
    EXPECT_EQ(message, u"The user plain lacks of the purview " +
                           GetPurviewTitle(command.purviews[0]) + u".");
    // Nothing but the result and the message.
    int attributes = 0;
    for (auto* a = answer->FirstAttribute(); a != nullptr; a = a->Next()) {
      ++attributes;
    }
    EXPECT_EQ(attributes, 2);
  }
}

TEST_F(CommandServerTest, GarbageFromOnePeerLeavesOthersWorking) {
  std::u16string message;
  CQorvArray<int64_t> ids;
  ASSERT_TRUE(admin.GetLastTalkIds(1, 10, ids, message)) << ToUtf8(message);
  struct Garbage {
    const char* name;
    std::string bytes;
  };
  const Garbage garbage[] = {
      {"text", std::string("GET / HTTP/1.1\r\nHost: x\r\n\r\n")},
      {"huge length word", std::string("\x01\x00\x00\x00\xff\xff\xff\x7f", 8) + std::string(64, 'x')},
      {"zeros", std::string(4096, '\0')},
  };
  for (const Garbage& g : garbage) {
    SCOPED_TRACE(g.name);
    int fd = qorv_test::ConnectLoopback(static_cast<uint16_t>(server.Port()));
    ASSERT_GE(fd, 0);
    ASSERT_EQ(send(fd, g.bytes.data(), g.bytes.size(), MSG_NOSIGNAL),
              static_cast<ssize_t>(g.bytes.size()));
    // The server closes the connection without an answer.
    char buffer[16];
    timeval wait{15, 0};
    setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &wait, sizeof wait);
    EXPECT_LE(recv(fd, buffer, sizeof buffer, 0), 0);
    close(fd);
    ASSERT_TRUE(admin.GetLastTalkIds(1, 10, ids, message)) << ToUtf8(message);
  }
}

TEST_F(CommandServerTest, RequestLimitIsSmallerBeforeLogin) {
  // A request of about 2 MB (a text that does not compress) is refused
  // before login (the connection closes) and answered after it.
  std::string text;
  uint32_t seed = 12345;
  while (text.size() < 2000000) {
    seed = seed * 1103515245 + 12345;
    text.push_back(static_cast<char>('a' + (seed >> 16) % 26));
  }
  CQorvTinyXmlDoc request;
  CQorvTinyXmlDoc response;
  tinyxml2::XMLElement* root = nullptr;
  std::u16string message;
  ASSERT_TRUE(CQorvSocketXmlClient::NewRequest(request, u"test_alive", root, message));
  XmlSetAttr(root, u"filler", FromUtf8(text));
  CRobotSocketClient fresh;
  fresh.SetServerAddress(server.Address());
  EXPECT_EQ(Send(fresh, request, response), nullptr);
  fresh.Shutdown();
  // After login the same request is answered.
  CQorvArray<int64_t> ids;
  ASSERT_TRUE(admin.GetLastTalkIds(1, 1, ids, message)) << ToUtf8(message);
  ASSERT_TRUE(CQorvSocketXmlClient::NewRequest(request, u"test_alive", root, message));
  XmlSetAttr(root, u"filler", FromUtf8(text));
  ASSERT_TRUE(admin.SendRequest(request, response, CQorvRetry::IfUndelivered, message))
      << ToUtf8(message);
}

// The server tells the TCP library when a connection logs in, so that it
// no longer counts among its address's connections that have not logged
// in: when newcomers of that address pass the library's bound of such
// connections (64), waiting ones of theirs are closed to admit them, never
// the connection that logged in and waits quietly for its next request.
TEST_F(CommandServerTest, ALoggedInConnectionIsNotClosedToAdmitNewcomersOfItsAddress) {
  CRobotSocketClient client;
  client.SetServerAddress(server.Address());
  CQorvTinyXmlDoc request;
  CQorvTinyXmlDoc response;
  tinyxml2::XMLElement* root = nullptr;
  std::u16string message;
  ASSERT_TRUE(CQorvSocketXmlClient::NewRequest(request, u"login", root, message));
  CUserItem user;
  user.SetUsername(u"admin");
  user.SetPassword(DbServerTest::Digest(u"admin-pass"));
  user.WriteXml(root);
  tinyxml2::XMLElement* answer = Send(client, request, response);
  ASSERT_NE(answer, nullptr);
  ASSERT_TRUE(XmlGetAttrBool(answer, u"_result"));
  const int32_t connection = client.GetConnectionId();

  const uint16_t port = static_cast<uint16_t>(server.Port());
  std::vector<int> waiting;
  for (int i = 0; i < 64; ++i) {
    waiting.push_back(qorv_test::ConnectLoopback(port));
    ASSERT_GE(waiting.back(), 0);
  }
  // Only a connection idle a second may be closed to make room.
  std::this_thread::sleep_for(std::chrono::milliseconds(1300));
  std::vector<int> newcomers;
  for (int i = 0; i < 4; ++i) {
    newcomers.push_back(qorv_test::ConnectLoopback(port));
    ASSERT_GE(newcomers.back(), 0);
  }
  int closed = 0;
  EXPECT_TRUE(qorv_test::WaitUntil([&] {
    for (int& fd : waiting) {
      if (fd >= 0 && qorv_test::PeerClosed(fd, 0)) {
        close(fd);
        fd = -1;
        ++closed;
      }
    }
    return closed >= 4;
  }, 5000)) << closed;

  // Still the same connection, still logged in.
  ASSERT_TRUE(CQorvSocketXmlClient::NewRequest(request, u"Login", root, message));
  answer = Send(client, request, response);
  ASSERT_NE(answer, nullptr);
  XmlGetAttr(answer, u"_msg", message);
  EXPECT_EQ(message, u"The request command Login is invalid.");
  EXPECT_EQ(client.GetConnectionId(), connection);
  client.Shutdown();
  for (int fd : waiting) {
    if (fd >= 0) close(fd);
  }
  for (int fd : newcomers) close(fd);
}

}  // namespace
