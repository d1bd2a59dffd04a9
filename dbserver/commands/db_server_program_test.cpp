// The program TamselDbServer as an operator meets it: its exit codes, its
// start-up and shutdown, and the protocol rules every command shares,
// driven by the landed client over loopback.
#include <gtest/gtest.h>

#include <sys/socket.h>

#include <cctype>
#include <cstring>
#include <latch>
#include <map>
#include <thread>
#include <utility>
#include <vector>

#include "dbserver/commands/db_server_test_support.h"
#include "dbserver/commands/db_socket_server.h"

using DbServerTest::CommandFrame;
using DbServerTest::LoginFrame;
using DbServerTest::RequestFrame;
using DbServerTest::Result;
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

// The keyword cache was once bounded by rows: a SystemConfig.cfg that still
// holds that key gets one line in the log naming the key that replaces it.
TEST_F(DbServerProgramTest, TheRetiredKeywordCacheRowsKeyIsLoggedOnce) {
  ServerProcess server;
  server.WriteServers();
  server.WriteSystemConfig("EngineKeywordCacheRows=100000\n");
  ASSERT_TRUE(server.Start()) << server.ErrorOutput();
  EXPECT_EQ(server.Stop(SIGINT), 0);
  const std::string log = server.Log();
  const std::string line =
      "The setting EngineKeywordCacheRows of SystemConfig.cfg is ignored: "
      "EngineKeywordCacheBytes replaces it.";
  const size_t at = log.find(line);
  ASSERT_NE(at, std::string::npos) << log;
  EXPECT_EQ(log.find("EngineKeywordCacheRows", at + line.size()), std::string::npos)
      << "one line";

  ServerProcess without;
  without.WriteServers();
  without.WriteSystemConfig("EngineKeywordCacheBytes=100000\n");
  ASSERT_TRUE(without.Start()) << without.ErrorOutput();
  EXPECT_EQ(without.Stop(SIGINT), 0);
  EXPECT_EQ(without.Log().find("EngineKeywordCacheRows"), std::string::npos);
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
    EXPECT_FALSE(guesser.Login(u"", user, message));
  };
  // The server counts each wait from the failure before it, which it
  // records after that try was sent: the second try waits 250 ms after the
  // first failure, the third the doubled 500 ms after the second, so the
  // three take at least 750 ms from the first one's start however late
  // the answers reach this side (without the doubling: about 500 ms).
  const auto start = std::chrono::steady_clock::now();
  attempt();
  attempt();
  attempt();
  EXPECT_GE(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(750));
  guesser.Shutdown();
}

// The command table of the protocol, written out here by hand: each
// command with the purviews it needs, in the order they are tested (none:
// any logged-in session).
struct CommandPurviews {
  const char16_t* command;
  std::vector<const char16_t*> purviews;
};
const std::vector<CommandPurviews>& ProtocolCommandTable() {
  static const std::vector<CommandPurviews> table = {
      {u"get_robots_html", {}},
      {u"add_article", {u"$ART"}},
      {u"update_article", {u"$ART"}},
      {u"read_article", {}},
      {u"add_word", {u"$SET"}},
      {u"read_word", {}},
      {u"update_word", {u"$SET"}},
      {u"delete_words", {u"$SET"}},
      {u"search_articles", {}},
      {u"search_favoriate_articles_and_write_to_talk", {}},
      {u"add_talk", {u"$TLK"}},
      {u"get_last_talk_ids", {}},
      {u"add_user", {u"$USR"}},
      {u"update_user", {u"$USR"}},
      {u"read_user_by_username", {}},
      {u"get_robot_users", {}},
      {u"get_talks", {u"$TLK"}},
      {u"get_users", {u"$USR"}},
      {u"get_users_to_map", {}},
      {u"get_child_articles", {}},
      {u"get_parent_article_trees", {}},
      {u"delete_users", {u"$USR"}},
      {u"clear_users_password", {u"$USR"}},
      {u"user_change_password", {}},
      {u"visitor_login", {u"$USR"}},
      {u"delete_articles", {u"$ART"}},
      {u"move_articles", {u"$ART"}},
      {u"upload_articles", {u"$ART"}},
      {u"get_talks_by_username", {}},
      {u"delete_talks", {u"$TLK"}},
      {u"get_words", {u"$SET"}},
      {u"delete_logs", {u"$USR"}},
      {u"get_logs", {u"$USR"}},
      {u"download_articles", {u"$ART"}},
      {u"begin_parse_all_not_parsed_articles_thread", {u"$SYSINFO"}},
      {u"cancel_parse_article_thread", {u"$SYSINFO"}},
      {u"set_all_articles_parsed", {u"$SYSINFO", u"$ART"}},
      {u"get_option", {u"$SET"}},
      {u"set_option", {u"$SET"}},
      {u"get_server_status", {u"$SYSINFO"}},
  };
  return table;
}

// The server serves exactly the commands of the table ("login" and
// "test_alive" aside, which need no login).
TEST(CommandTable, TheServerServesTheCommandsOfTheTable) {
  int32_t count = 0;
  const CRobotCommand* commands = CRobotDBSocketServer::GetCommands(count);
  ASSERT_EQ(static_cast<size_t>(count), ProtocolCommandTable().size());
  for (int32_t i = 0; i < count; ++i) {
    bool listed = false;
    for (const CommandPurviews& row : ProtocolCommandTable()) {
      listed = listed || std::u16string(row.command) == commands[i].name;
    }
    EXPECT_TRUE(listed) << ToUtf8(commands[i].name);
  }
}

// Every command against the real server from accounts that hold none,
// one, or two of the purviews: a command is refused exactly when the
// account lacks one of its purviews, with the message naming the first one
// missing and nothing else in the answer; otherwise it gets past the gate.
// Before a login every command is refused with "Please login first.".
TEST_F(CommandServerTest, EveryCommandAgainstAccountsWithAndWithoutItsPurviews) {
  struct Account {
    const char16_t* name;
    const char16_t* purviews;
  };
  const Account accounts[] = {
      {u"plain", u""},
      {u"p_sysinfo", u"$SYSINFO;"},
      {u"p_usr", u"$USR;"},
      {u"p_art", u"$ART;"},
      {u"p_tlk", u"$TLK;"},
      {u"p_set", u"$SET;"},
      {u"p_sysinfo_art", u"$ART;$SYSINFO;"},
  };
  std::u16string message;
  std::map<std::u16string, int64_t> ids;
  for (const Account& account : accounts) {
    CUserItem user;
    bool notExist = false;
    if (std::u16string(account.name) != u"plain") {
      user.SetUsername(account.name);
      user.SetPassword(DbServerTest::Digest(u"pass"));
      user.SetStringPurviews(account.purviews);
      ASSERT_TRUE(admin.AddUser(user, message)) << ToUtf8(message);
    } else {
      ASSERT_TRUE(admin.ReadUserByUsername(u"plain", user, notExist, message));
    }
    ids[account.name] = user.GetId();
  }
  // Arguments that a login-only command accepts from any account: its own
  // name and id where the command acts for someone.
  auto fill = [&](const std::u16string& command, const std::u16string& name,
                  tinyxml2::XMLElement* root) {
    auto found = ids.find(name);
    const std::u16string id = FromUtf8(std::to_string(found == ids.end() ? -1 : found->second));
    if (command == u"user_change_password") {
      XmlSetAttr(root, u"username", name);
    } else if (command == u"get_talks_by_username") {
      XmlSetAttr(root, u"username_from", name);
    } else if (command == u"search_favoriate_articles_and_write_to_talk") {
      XmlSetAttr(root, u"to_user_id", id);
    }
  };
  struct Answer {
    std::u16string message;
    int attributes = 0;
    bool answered = false;
  };
  // Each account on its own connection and thread; a null name: a
  // connection that has not logged in.
  std::vector<const char16_t*> names{nullptr};
  for (const Account& account : accounts) {
    names.push_back(account.name);
  }
  std::vector<std::vector<Answer>> answers(names.size());
  std::vector<std::thread> threads;
  for (size_t a = 0; a < names.size(); ++a) {
    threads.emplace_back([&, a] {
      CRobotSocketClient client;
      std::u16string name = names[a] == nullptr ? u"" : names[a];
      const std::u16string password = name == u"plain" ? u"plain-pass" : u"pass";
      DbServerTest::Account(client, server, name, password);
      for (const CommandPurviews& row : ProtocolCommandTable()) {
        CQorvTinyXmlDoc request;
        CQorvTinyXmlDoc response;
        tinyxml2::XMLElement* root = nullptr;
        std::u16string text;
        Answer answer;
        if (CQorvSocketXmlClient::NewRequest(request, row.command, root, text)) {
          fill(row.command, name, root);
          const bool sent =
              names[a] == nullptr
                  ? Send(client, request, response) != nullptr
                  : client.SendRequest(request, response, CQorvRetry::IfUndelivered, text);
          const tinyxml2::XMLElement* got = sent ? response.GetRootElement() : nullptr;
          if (got != nullptr) {
            answer.answered = true;
            XmlGetAttr(got, u"_msg", answer.message);
            for (auto* attribute = got->FirstAttribute(); attribute; attribute = attribute->Next()) {
              ++answer.attributes;
            }
          }
        }
        answers[a].push_back(answer);
      }
      client.Shutdown();
    });
  }
  for (std::thread& thread : threads) {
    thread.join();
  }
  for (size_t a = 0; a < names.size(); ++a) {
    const std::u16string name = names[a] == nullptr ? u"(not logged in)" : names[a];
    const std::u16string held = a == 0 ? u"" : accounts[a - 1].purviews;
    for (size_t c = 0; c < ProtocolCommandTable().size(); ++c) {
      const CommandPurviews& row = ProtocolCommandTable()[c];
      const Answer& answer = answers[a][c];
      SCOPED_TRACE(ToUtf8(name) + " " + ToUtf8(row.command) + ": " + ToUtf8(answer.message));
      ASSERT_TRUE(answer.answered);
      if (a == 0) {
        EXPECT_EQ(answer.message, u"Please login first.");
        continue;
      }
      const char16_t* missing = nullptr;
      for (const char16_t* purview : row.purviews) {
        if (missing == nullptr && held.find(std::u16string(purview) + u";") == std::u16string::npos) {
          missing = purview;
        }
      }
      if (missing != nullptr) {
        EXPECT_EQ(answer.message, u"The user " + name + u" lacks of the purview " +
                                      GetPurviewTitle(missing) + u".");
        // Nothing but the result and the message.
        EXPECT_EQ(answer.attributes, 2);
      } else {
        EXPECT_EQ(answer.message.find(u"lacks of the purview"), std::u16string::npos);
        EXPECT_NE(answer.message, u"Please login first.");
      }
    }
  }
  // "login" and "test_alive" need no login at all.
  CRobotSocketClient fresh;
  fresh.SetServerAddress(server.Address());
  for (const char16_t* command : {u"test_alive", u"login"}) {
    SCOPED_TRACE(ToUtf8(command));
    CQorvTinyXmlDoc request;
    CQorvTinyXmlDoc response;
    tinyxml2::XMLElement* root = nullptr;
    ASSERT_TRUE(CQorvSocketXmlClient::NewRequest(request, command, root, message));
    XmlSetAttr(root, u"username", u"plain");
    XmlSetAttr(root, u"password", DbServerTest::Digest(u"plain-pass"));
    tinyxml2::XMLElement* answer = Send(fresh, request, response);
    ASSERT_NE(answer, nullptr);
    EXPECT_TRUE(XmlGetAttrBool(answer, u"_result"));
  }
  fresh.Shutdown();
}

// A missing user and a wrong password fail with one message; what the
// client sends as its name and address is cut short before it is answered,
// logged or stored: a name of 100 characters to exactly its first 64.
TEST_F(CommandServerTest, LoginFailuresTellNothingAndLongTextsAreCut) {
  std::u16string name100;
  for (int i = 0; i < 100; ++i) {
    name100 += static_cast<char16_t>(u'a' + i % 26);
  }
  const std::u16string first64 = name100.substr(0, 64);
  struct Case {
    std::u16string user;
    std::u16string expected;
  };
  const Case cases[] = {
      {u"nobody", u"The password incorrect when the user nobody logging."},
      {u"admin", u"The password incorrect when the user admin logging."},
      {name100, u"The password incorrect when the user " + first64 + u" logging."},
  };
  for (const Case& c : cases) {
    CRobotSocketClient client;
    client.SetServerAddress(server.Address());
    CUserItem user;
    user.SetUsername(c.user);
    user.SetPassword(DbServerTest::Digest(u"wrong"));
    std::u16string message;
    EXPECT_FALSE(client.Login(u"", user, message));
    EXPECT_EQ(message, c.expected);
    client.Shutdown();
  }
  const std::string cutLine = "Login of the user " + ToUtf8(first64) + " from ";
  EXPECT_TRUE(qorv_test::WaitUntil(
      [&] { return server.Log().find(cutLine) != std::string::npos; }))
      << server.Log();
  EXPECT_EQ(server.Log().find(ToUtf8(name100.substr(0, 65))), std::string::npos);

  // 100,000 characters of name and of address, with a line break that would
  // forge a line of the log: longer than a frame before login may be, the
  // login is refused unread. 5,000 characters of address fit, and are cut.
  const std::u16string longName(100000, u'n');
  const std::u16string forged = u"203.0.113.9\nUser admin login success.";
  const std::u16string longAddress = forged + std::u16string(100000, u'x');
  const std::u16string fittingAddress = forged + std::u16string(5000, u'x');
  const size_t logBefore = server.Log().size();
  {
    CRobotSocketClient client;
    client.SetServerAddress(server.Address());
    CUserItem user;
    user.SetUsername(longName);
    user.SetPassword(DbServerTest::Digest(u"wrong"));
    std::u16string message;
    EXPECT_FALSE(client.Login(longAddress, user, message));
    EXPECT_LT(message.size(), 200u);
    client.Shutdown();
  }
  const std::string log = server.Log();
  EXPECT_LT(log.size() - logBefore, 1000u) << log.substr(logBefore, 2000);
  EXPECT_EQ(log.find("\nUser admin login success."), std::string::npos);

  // Where a login came from, in its log row and in the log: the peer's
  // address, whatever a direct client claims; the address that a session
  // holding "$USR" (the web server's) claims for its visitor, cut short, on
  // one line. Before, the direct client's claim was stored and logged.
  CUserItem user;
  user.SetUsername(u"plain");
  std::u16string message;
  {
    CRobotSocketClient direct;
    direct.SetServerAddress(server.Address());
    user.SetPassword(DbServerTest::Digest(u"plain-pass"));
    ASSERT_TRUE(direct.Login(fittingAddress, user, message)) << ToUtf8(message);
    user.SetPassword(DbServerTest::Digest(u"wrong"));
    EXPECT_FALSE(direct.Login(u"203.0.113.9 (the admin office)", user, message));
    direct.Shutdown();
  }
  {
    CRobotSocketClient web;
    DbServerTest::Account(web, server, u"admin", u"admin-pass");
    ASSERT_TRUE(web.OnLogin(message)) << ToUtf8(message);
    user.SetPassword(DbServerTest::Digest(u"plain-pass"));
    ASSERT_TRUE(web.VisitorLogin(fittingAddress, user, message)) << ToUtf8(message);
    web.Shutdown();
  }
  EXPECT_TRUE(qorv_test::WaitUntil([&] {
    return server.Log().find("Login of the user plain from 127.0.0.1 failed") != std::string::npos;
  })) << server.Log();
  EXPECT_EQ(server.Log().find("(the admin office)"), std::string::npos);
  CQorvPager pager;
  COwnedArray<CLogItem> logs;
  ASSERT_TRUE(admin.GetLogs(u"plain", pager, logs, message)) << ToUtf8(message);
  int fromPeer = 0;
  int claimed = 0;
  for (int32_t i = 0; i < logs.Count(); ++i) {
    const std::u16string ip = logs.GetAt(i)->GetIp();
    EXPECT_LE(ip.size(), 64u);
    EXPECT_EQ(ip.find(u'\n'), std::u16string::npos);
    fromPeer += ip == u"127.0.0.1" ? 1 : 0;
    claimed += ip.rfind(u"203.0.113.9?User admin", 0) == 0 ? 1 : 0;
  }
  EXPECT_EQ(fromPeer, 1);
  EXPECT_EQ(claimed, 1);
}

// An account without the articles purview (only uploads of articles are
// large) may send requests of 4 MiB, an account with it 32 MiB: a larger
// frame closes the connection unanswered.
TEST_F(CommandServerTest, RequestLimitOfAnAccountWithoutTheArticlesPurview) {
  // Random letters do not pack small: the frame is near the text's size.
  auto request = [](CQorvTinyXmlDoc& document, size_t letters, uint32_t& packed) {
    std::string text;
    uint32_t seed = 777;
    while (text.size() < letters) {
      seed = seed * 1103515245 + 12345;
      text.push_back(static_cast<char>('a' + (seed >> 16) % 26));
    }
    tinyxml2::XMLElement* root = nullptr;
    std::u16string message;
    ASSERT_TRUE(CQorvSocketXmlClient::NewRequest(document, u"test_alive", root, message));
    XmlSetAttr(root, u"filler", FromUtf8(text));
    CQorvClientSocketData data;
    CQorvSocketStream record(KnlMemoryAllocHook, KnlMemoryFreeHook);
    ASSERT_TRUE(CQorvSocketXmlBase::Pack(data, document, record));
    packed = record.data1Length;
  };
  CQorvTinyXmlDoc small;
  CQorvTinyXmlDoc large;
  uint32_t smallBytes = 0;
  uint32_t largeBytes = 0;
  request(small, 2500000, smallBytes);
  request(large, 6000000, largeBytes);
  ASSERT_LT(smallBytes, 4194304u);
  ASSERT_GT(largeBytes, 4194304u);
  ASSERT_LT(largeBytes, 33554432u);

  struct Case {
    const char* name;
    CRobotSocketClient& client;
    CQorvTinyXmlDoc& request;
    bool answered;
  };
  const Case cases[] = {
      {"without the purview, within its limit", plain, small, true},
      {"without the purview, beyond its limit", plain, large, false},
      {"with the purview", admin, large, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::u16string message;
    CQorvArray<int64_t> ids;
    ASSERT_TRUE(c.client.GetLastTalkIds(1, 1, ids, message)) << ToUtf8(message);  // logged in
    CQorvTinyXmlDoc response;
    EXPECT_EQ(Send(c.client, c.request, response) != nullptr, c.answered);
    c.client.Disconnect();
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

// Before login a frame may be 16 KiB long: a login of exactly that length
// (its second data part filled) is answered, and one that announces a byte
// more is refused as its length arrives: the connection is closed before
// the rest of the frame is sent, which the server does not wait for (with
// a larger bound it would wait for the frame up to its deadline, 10 s).
// The frames are sized from the bound the README gives, not from the
// constant that sets it, so that a larger constant fails here; sent whole,
// the longer login is not answered.
TEST_F(CommandServerTest, BeforeLoginAFrameOver16KiBIsRefusedAsItsLengthArrives) {
  constexpr size_t kBound = 16 * 1024;
  const std::string login = LoginFrame(u"admin", u"admin-pass");
  ASSERT_GT(login.size(), 24u);
  const size_t room = kBound - (login.size() - 4);
  const std::string fitting = LoginFrame(u"admin", u"admin-pass", std::string(room, 'f'));
  ASSERT_EQ(fitting.size(), 4u + kBound);
  const uint16_t port = static_cast<uint16_t>(server.Port());
  int fd = qorv_test::ConnectLoopback(port);
  ASSERT_GE(fd, 0);
  const auto [loggedIn, message] = Result(fd, fitting);
  EXPECT_TRUE(loggedIn) << ToUtf8(message);
  close(fd);

  const std::string longer = LoginFrame(u"admin", u"admin-pass", std::string(room + 1, 'f'));
  fd = qorv_test::ConnectLoopback(port);
  ASSERT_GE(fd, 0);
  ASSERT_TRUE(qorv_test::SendAll(fd, longer.data(), 24));  // the length and the frame's head
  EXPECT_TRUE(qorv_test::PeerClosed(fd, 5000));
  close(fd);
  // Sent whole, it is not answered either (a larger bound would log it in).
  fd = qorv_test::ConnectLoopback(port);
  ASSERT_GE(fd, 0);
  const auto [longerLoggedIn, longerMessage] = Result(fd, longer);
  EXPECT_FALSE(longerLoggedIn);
  EXPECT_EQ(longerMessage, u"no answer");
  close(fd);
}

// The server tells the TCP library when a connection logs in, so that it
// no longer counts among its address's connections that have not logged
// in: when newcomers of that address pass the library's bound of such
// connections (64), the idle ones of theirs that have waited longest are
// closed to admit them, never a connection that logged in (an
// administrator's or a visitor's) and waits quietly for its next request,
// though it waited longer; one that was answered without logging in, as
// long ago, is the first to go. The address holds 63 that have not logged
// in: the first newcomer fits, and each of the three after it closes one,
// so exactly three go (four when a logged-in one counted against the
// bound).
TEST_F(CommandServerTest, ALoggedInConnectionIsNotClosedToAdmitNewcomersOfItsAddress) {
  const uint16_t port = static_cast<uint16_t>(server.Port());
  const std::string alive = CommandFrame(u"test_alive");
  std::vector<int> members;
  for (const char16_t* name : {u"admin", u"plain"}) {
    members.push_back(qorv_test::ConnectLoopback(port));
    ASSERT_GE(members.back(), 0);
    const auto [in, message] =
        Result(members.back(), LoginFrame(name, std::u16string(name) + u"-pass"));
    ASSERT_TRUE(in) << ToUtf8(message);
  }
  int answered = qorv_test::ConnectLoopback(port);
  ASSERT_TRUE(Result(answered, alive).first);
  // With the one answered, the address holds 63 of the 64 it may.
  std::vector<int> waiting;
  for (int i = 0; i < 62; ++i) {
    waiting.push_back(qorv_test::ConnectLoopback(port));
    ASSERT_GE(waiting.back(), 0);
    ASSERT_TRUE(Result(waiting.back(), alive).first) << i;
  }
  // Only a connection idle a second may be closed to make room.
  std::this_thread::sleep_for(std::chrono::milliseconds(1300));
  // Each newcomer is answered, so it was admitted, and whatever was closed
  // for it closed before.
  std::vector<int> newcomers;
  for (int i = 0; i < 4; ++i) {
    newcomers.push_back(qorv_test::ConnectLoopback(port));
    ASSERT_GE(newcomers.back(), 0);
    ASSERT_TRUE(Result(newcomers.back(), alive).first) << i;
  }
  // The oldest went, and every other one is still answered.
  EXPECT_TRUE(qorv_test::PeerClosed(answered, 5000));
  for (int i = 0; i < 2; ++i) {
    EXPECT_TRUE(qorv_test::PeerClosed(waiting[i], 5000)) << i;
    close(waiting[i]);
    waiting[i] = -1;
  }
  for (size_t i = 2; i < waiting.size(); ++i) {
    EXPECT_TRUE(Result(waiting[i], alive).first) << i;
  }

  // Still the same connections, still logged in.
  for (int member : members) {
    const auto [ok, message] = Result(member, CommandFrame(u"get_robot_users"));
    EXPECT_TRUE(ok) << ToUtf8(message);
  }
  for (int fd : members) close(fd);
  close(answered);
  for (int fd : waiting) {
    if (fd >= 0) close(fd);
  }
  for (int fd : newcomers) close(fd);
}

// The settings bound the logged-in connections of accounts without an
// administrator purview: two of one account, three from one address and
// four in all here; an administrator's connections are neither bounded nor
// counted. A login past a bound is refused before its password is checked,
// answered and its connection then closed (a peer that sends it again does
// so on a new connection); the connections that hold the places stay. Past
// the address's or all the bound, only an administrator's login is
// checked. Once a place is given back, the login is taken.
class BoundedServerTest : public RunningServerTest {
protected:
  void SetUp() override {
    server.WriteSystemConfig(
        "DbServerConnectionsPerAccount=2\nDbServerConnectionsPerAddress=3\n"
        "DbServerOrdinaryConnections=4\n");
    RunningServerTest::SetUp();
  }
};

TEST_F(BoundedServerTest, LoginsPastTheSettingsAreRefusedAndAdministratorsAreNotBounded) {
  for (const char16_t* name : {u"jane", u"lena", u"mona"}) {
    CUserItem user;
    user.SetUsername(name);
    user.SetPassword(DbServerTest::Digest(std::u16string(name) + u"-pass"));
    std::u16string message;
    ASSERT_TRUE(admin.AddUser(user, message)) << ToUtf8(message);
  }
  const uint16_t port = static_cast<uint16_t>(server.Port());
  // A login on a new connection from the address, the password the
  // account's in lower case + "-pass".
  auto loggedIn = [&](const std::u16string& name, const char* from, std::vector<int>& into) {
    std::u16string lower = name;
    for (char16_t& c : lower) c = static_cast<char16_t>(std::tolower(c));
    into.push_back(qorv_test::ConnectLoopback(port, from));
    return Result(into.back(), LoginFrame(name, lower + u"-pass"));
  };
  std::vector<int> held;
  struct Login {
    const char16_t* name;
    const char* from;
  };
  for (const Login& login : {Login{u"admin", "127.0.0.2"}, Login{u"plain", "127.0.0.2"},
                             Login{u"admin", "127.0.0.2"}, Login{u"plain", "127.0.0.2"},
                             Login{u"jane", "127.0.0.2"}, Login{u"admin", "127.0.0.2"},
                             Login{u"mona", "127.0.0.3"}, Login{u"admin", "127.0.0.3"}}) {
    const auto [in, message] = loggedIn(login.name, login.from, held);
    ASSERT_TRUE(in) << ToUtf8(login.name) << ToUtf8(message);
  }

  struct Refusal {
    const char16_t* name;
    const char* from;
    std::u16string message;
    const char* logged;
  };
  // The account's name is compared without regard to its letters' case, as
  // the knowledge base finds names.
  const std::u16string tooMany = u"Too many connections are logged in now, please try again later.";
  const Refusal refusals[] = {
      {u"Plain", "127.0.0.4", u"The user Plain holds too many connections now.",
       "Login of the user Plain refused: too many of its connections are logged in."},
      {u"lena", "127.0.0.2", tooMany,
       "Login of the user lena refused: too many connections are logged in."},
      {u"nobody", "127.0.0.4", tooMany,
       "Login of the user nobody refused: too many connections are logged in."},
  };
  std::vector<int> refused;
  for (const Refusal& r : refusals) {
    SCOPED_TRACE(ToUtf8(r.name));
    const auto [in, message] = loggedIn(r.name, r.from, refused);
    EXPECT_FALSE(in);
    EXPECT_EQ(message, r.message);
    EXPECT_TRUE(qorv_test::PeerClosed(refused.back(), 5000));
    EXPECT_TRUE(qorv_test::WaitUntil(
        [&] { return server.Log().find(r.logged) != std::string::npos; }))
        << server.Log();
  }
  const std::string asked = CommandFrame(u"get_robot_users");
  for (int fd : held) {
    const auto [ok, message] = Result(fd, asked);
    EXPECT_TRUE(ok) << ToUtf8(message);
  }

  // One of plain's connections closes: lena gets in from the address.
  close(held[1]);
  held[1] = -1;
  EXPECT_TRUE(
      qorv_test::WaitUntil([&] { return loggedIn(u"lena", "127.0.0.2", refused).first; }));
  for (int fd : held) {
    if (fd >= 0) close(fd);
  }
  for (int fd : refused) close(fd);
}

// The waits after failed password tries, long enough here that a login
// that waits cannot be taken for one that does not.
class ThrottledServerTest : public RunningServerTest {
protected:
  using Clock = std::chrono::steady_clock;
  static constexpr std::chrono::milliseconds kDelay{4000};

  void SetUp() override {
    server.WriteSystemConfig("DbServerLoginDelayMs=4000\nDbServerLoginMaxDelayMs=8000\n");
    RunningServerTest::SetUp();
  }

  void AddAccount(const std::u16string& name, const std::u16string& password,
                  const std::u16string& purviews = u"") {
    CUserItem user;
    user.SetUsername(name);
    user.SetPassword(DbServerTest::Digest(password));
    user.SetStringPurviews(purviews);
    std::u16string message;
    ASSERT_TRUE(admin.AddUser(user, message)) << ToUtf8(message);
  }

  struct Try {
    bool ok = false;
    std::u16string message;
    Clock::time_point started;
    Clock::time_point ended;
  };
  // One login on a new connection, claiming the address when one is given.
  // With `through`, the connection first logs in as that account (password
  // its name + "-pass") and then sends the login, as a web server forwards
  // its visitor's.
  Try Login(const std::u16string& name, const std::u16string& password,
            const std::u16string& claimed, const std::u16string& through = u"") {
    CRobotSocketClient client;
    client.SetServerAddress(server.Address());
    Try attempt;
    if (!through.empty()) {
      client.SetUserName(through);
      client.SetPassword(DbServerTest::Digest(through + u"-pass"));
      if (!client.OnLogin(attempt.message)) {
        attempt.message = u"forwarding login: " + attempt.message;
        return attempt;
      }
    }
    CUserItem user;
    user.SetUsername(name);
    user.SetPassword(DbServerTest::Digest(password));
    attempt.started = Clock::now();
    attempt.ok = client.Login(claimed, user, attempt.message);
    attempt.ended = Clock::now();
    client.Shutdown();
    return attempt;
  }
  // How many times the text occurs in the log's text.
  static size_t CountOf(const std::string& log, const std::string& text) {
    size_t count = 0;
    for (size_t at = log.find(text); at != std::string::npos; at = log.find(text, at + 1)) {
      ++count;
    }
    return count;
  }
  template <typename Call>
  static Try Timed(Call call) {
    Try attempt;
    attempt.started = Clock::now();
    attempt.ok = call(attempt.message);
    attempt.ended = Clock::now();
    return attempt;
  }
};

// Failed logins delay later tries on their own account from their own
// source, and from their own claimed address, nothing else: not the web
// account beside them on the same peer, not another visitor, not another
// account. A claimed address counts only when a session holding "$USR"
// (the web server's) sends it; anyone else's try counts as its peer's,
// whatever address it claims. The web account and jane log in first, as
// the web server's pool does at its start: accounts that logged in from
// the peer are not held back by its failures.
TEST_F(ThrottledServerTest, FailuresDelayOnlyTheirAccountFromTheirSource) {
  AddAccount(u"web", u"web-pass", u"$USR;$SYSINFO;$ART;$TLK;$SET;");
  AddAccount(u"jane", u"jane-pass");
  AddAccount(u"lena", u"lena-pass");
  AddAccount(u"mona", u"mona-pass");
  ASSERT_TRUE(Login(u"web", u"web-pass", u"").ok);
  ASSERT_TRUE(Login(u"jane", u"jane-pass", u"").ok);
  struct Failure {
    std::u16string user;
    std::u16string claimed;
    std::u16string through;  // the account that forwards it, or none
  };
  struct Case {
    const char* name;
    std::vector<Failure> failures;
    std::u16string user, password, claimed, through;  // the try after them
    bool waits;
  };
  const std::vector<Case> cases = {
      {"visitors' failures at the web account, then the web account's own login",
       {{u"web", u"198.51.100.10", u"web"}, {u"web", u"198.51.100.11", u"web"},
        {u"web", u"198.51.100.10", u"web"}},
       u"web", u"web-pass", u"", u"", false},
      {"a session without $USR claiming another address for each try",
       {{u"lena", u"198.51.100.12", u"jane"}}, u"lena", u"guess", u"198.51.100.13", u"jane",
       true},
      {"one visitor's address, another account", {{u"gina", u"198.51.100.3", u"web"}}, u"hank",
       u"guess", u"198.51.100.3", u"web", true},
      {"another account from another visitor's address",
       {{u"ivan", u"198.51.100.4", u"web"}}, u"jane", u"jane-pass", u"198.51.100.5", u"web",
       false},
      {"an account failing twice at one visitor's address, then another address within the "
       "account's budget",
       {{u"mona", u"198.51.100.14", u"web"}, {u"mona", u"198.51.100.14", u"web"}}, u"mona",
       u"mona-pass", u"198.51.100.15", u"web", false},
      {"a visitor's failures, then an administrator", {{u"kate", u"198.51.100.6", u"web"}},
       u"admin", u"admin-pass", u"", u"", false},
  };
  std::vector<Try> lastFailures(cases.size());
  std::vector<Try> probes(cases.size());
  std::vector<std::thread> threads;
  // Every case fails first, then every case tries: no success of one case
  // comes between the failures of another.
  std::latch failed(static_cast<std::ptrdiff_t>(cases.size()));
  for (size_t i = 0; i < cases.size(); ++i) {
    threads.emplace_back([&, i] {
      for (const Failure& failure : cases[i].failures) {
        lastFailures[i] = Login(failure.user, u"wrong", failure.claimed, failure.through);
      }
      failed.arrive_and_wait();
      probes[i] = Login(cases[i].user, cases[i].password, cases[i].claimed, cases[i].through);
    });
  }
  for (std::thread& thread : threads) {
    thread.join();
  }
  for (size_t i = 0; i < cases.size(); ++i) {
    const Case& c = cases[i];
    SCOPED_TRACE(c.name);
    EXPECT_FALSE(lastFailures[i].ok);
    EXPECT_NE(lastFailures[i].message.find(u"The password incorrect when the user"),
              std::u16string::npos)
        << ToUtf8(lastFailures[i].message);
    EXPECT_EQ(probes[i].ok, c.password != u"guess") << ToUtf8(probes[i].message);
    if (c.waits) {
      // Checked no sooner than the delay after the failure was recorded.
      EXPECT_GE(probes[i].ended - lastFailures[i].started, kDelay);
    } else {
      EXPECT_LT(probes[i].ended - probes[i].started, kDelay / 2);
    }
  }
}

// Failures count at the address a try comes from, the peer where nothing
// believable is claimed: after a client's failure on a name nobody has, its
// next try on another made-up name (claiming any address) waits, while the
// accounts that logged in from that address before (the web server's
// pool, an administrator) get in at once. Before, each new name was a new
// key: a client inventing names was never slowed.
TEST_F(ThrottledServerTest, AnAddressFailingOnMadeUpNamesWaitsButNotTheAccountsThatLoggedInThere) {
  AddAccount(u"web", u"web-pass", u"$USR;$SYSINFO;$ART;$TLK;$SET;");
  ASSERT_TRUE(Login(u"web", u"web-pass", u"").ok);
  const Try first = Login(u"nobody1", u"guess", u"");
  const Try second = Login(u"nobody2", u"guess", u"203.0.113.5");
  const Try web = Login(u"web", u"web-pass", u"");
  const Try administrator = Login(u"admin", u"admin-pass", u"");
  EXPECT_EQ(first.message, u"The password incorrect when the user nobody1 logging.");
  EXPECT_EQ(second.message, u"The password incorrect when the user nobody2 logging.");
  EXPECT_GE(second.ended - first.started, kDelay);
  EXPECT_TRUE(web.ok) << ToUtf8(web.message);
  EXPECT_LT(web.ended - web.started, kDelay / 2);
  EXPECT_TRUE(administrator.ok) << ToUtf8(administrator.message);
  EXPECT_LT(administrator.ended - administrator.started, kDelay / 2);
}

// A claimed address makes a try another source only when a session holding
// "$USR" sends it. Each case fails at its account claiming one address and
// at once tries again, with the right password, claiming another: directly
// and through a session without "$USR" the second try is held back by the
// failure (both count at the peer, so of the two cases' second tries one
// may find the peer's wait too long and be refused unchecked), and through
// the web account it goes at once.
TEST_F(ThrottledServerTest, OnlyASessionWithTheUsersPurviewMakesAClaimedAddressAnotherSource) {
  AddAccount(u"web", u"web-pass", u"$USR;$SYSINFO;$ART;$TLK;$SET;");
  AddAccount(u"jane", u"jane-pass");
  ASSERT_TRUE(Login(u"web", u"web-pass", u"").ok);
  ASSERT_TRUE(Login(u"jane", u"jane-pass", u"").ok);
  struct Case {
    const char* name;
    std::u16string user, through;  // the account tried, the one forwarding (or none)
    bool waits;
  };
  const std::vector<Case> cases = {
      {"a direct client", u"olga", u"", true},
      {"a session without $USR", u"paul", u"jane", true},
      {"the web account's session", u"rita", u"web", false},
  };
  for (const Case& c : cases) AddAccount(c.user, c.user + u"-pass");
  std::vector<Try> failures(cases.size()), tries(cases.size());
  std::vector<std::thread> threads;
  for (size_t i = 0; i < cases.size(); ++i) {
    threads.emplace_back([&, i] {
      const std::u16string first = u"198.51.100." + FromUtf8(std::to_string(30 + 2 * i));
      const std::u16string second = u"198.51.100." + FromUtf8(std::to_string(31 + 2 * i));
      failures[i] = Login(cases[i].user, u"wrong", first, cases[i].through);
      tries[i] = Login(cases[i].user, cases[i].user + u"-pass", second, cases[i].through);
    });
  }
  for (std::thread& thread : threads) thread.join();
  for (size_t i = 0; i < cases.size(); ++i) {
    const Case& c = cases[i];
    SCOPED_TRACE(c.name);
    EXPECT_FALSE(failures[i].ok);
    if (c.waits) {
      const bool refused =
          tries[i].message == u"Too many failed password tries, please try again later.";
      EXPECT_TRUE(refused || (tries[i].ok && tries[i].ended - failures[i].started >= kDelay))
          << ToUtf8(tries[i].message);
    } else {
      EXPECT_TRUE(tries[i].ok) << ToUtf8(tries[i].message);
      EXPECT_LT(tries[i].ended - tries[i].started, kDelay / 2);
    }
  }
}

// A visitor's login that the web server forwards with "visitor_login" is
// checked as "login" checks it (a failure makes the next try from that
// visitor's address wait, not another visitor's; a success writes a log
// row with the visitor's address) and leaves the forwarding session logged
// in as it was: a command after it, a failed check's included, is served
// without a new login. Only a session that may maintain users may send
// it: another's is refused by its purview, unchecked and without a wait,
// and stays logged in as itself.
TEST_F(ThrottledServerTest, AVisitorLoginIsCheckedAsALoginAndLeavesTheSessionAsItWas) {
  AddAccount(u"web", u"web-pass", u"$USR;$SYSINFO;$ART;$TLK;$SET;");
  AddAccount(u"jane", u"jane-pass");
  auto check = [&](CRobotSocketClient& client, const std::u16string& address,
                   const std::u16string& password) {
    return Timed([&](std::u16string& text) {
      CUserItem user;
      user.SetUsername(u"jane");
      user.SetPassword(DbServerTest::Digest(password));
      return client.VisitorLogin(address, user, text) && user.GetId() > 0 &&
             user.GetUsername() == u"jane";
    });
  };
  // A command sent as it is (no login first, no second try) is served.
  auto loggedIn = [&](CRobotSocketClient& client) {
    CQorvTinyXmlDoc request;
    CQorvTinyXmlDoc response;
    tinyxml2::XMLElement* root = nullptr;
    std::u16string text;
    if (!CQorvSocketXmlClient::NewRequest(request, u"read_user_by_username", root, text)) {
      return false;
    }
    XmlSetAttr(root, u"username", u"jane");
    const tinyxml2::XMLElement* answer = Send(client, request, response);
    return answer != nullptr && XmlGetAttrBool(answer, u"_result");
  };
  std::u16string message;
  CRobotSocketClient web;
  DbServerTest::Account(web, server, u"web", u"web-pass");
  ASSERT_TRUE(web.OnLogin(message)) << ToUtf8(message);

  const Try wrong = check(web, u"198.51.100.20", u"guess");
  EXPECT_FALSE(wrong.ok);
  EXPECT_EQ(wrong.message, u"The password incorrect when the user jane logging.");
  EXPECT_TRUE(loggedIn(web));
  const Try elsewhere = check(web, u"198.51.100.21", u"jane-pass");
  EXPECT_TRUE(elsewhere.ok) << ToUtf8(elsewhere.message);
  EXPECT_LT(elsewhere.ended - elsewhere.started, kDelay / 2);
  const Try again = check(web, u"198.51.100.20", u"jane-pass");
  EXPECT_TRUE(again.ok) << ToUtf8(again.message);
  EXPECT_GE(again.ended - wrong.started, kDelay);
  EXPECT_TRUE(loggedIn(web));
  web.Shutdown();
  CQorvPager pager;
  COwnedArray<CLogItem> logs;
  ASSERT_TRUE(admin.GetLogs(u"jane", pager, logs, message)) << ToUtf8(message);
  bool logged = false;
  for (int32_t i = 0; i < logs.Count(); ++i) {
    logged = logged || logs.GetAt(i)->GetIp() == u"198.51.100.21";
  }
  EXPECT_TRUE(logged);

  CRobotSocketClient jane;
  DbServerTest::Account(jane, server, u"jane", u"jane-pass");
  ASSERT_TRUE(jane.OnLogin(message)) << ToUtf8(message);
  for (int i = 0; i < 2; ++i) {
    const Try refused = check(jane, u"198.51.100.22", u"guess");
    EXPECT_FALSE(refused.ok);
    EXPECT_EQ(refused.message,
              u"The user jane lacks of the purview " + GetPurviewTitle(u"$USR") + u".");
    EXPECT_LT(refused.ended - refused.started, kDelay / 2);
  }
  EXPECT_TRUE(loggedIn(jane));
  jane.Shutdown();
}

// A "visitor_login" from a session without "$USR" is refused by its
// purview before it waits or is checked: jane, logged in, has just failed a
// login from this peer (so a try of jane's from here that the throttle saw
// would wait the whole delay), and her session's visitor_logins for
// herself are answered at once, refused, and write no failed login to the
// log (a checked one would). A server that let such a request wait, or
// checked it, fails here.
TEST_F(ThrottledServerTest, AVisitorLoginFromASessionWithoutTheUsersPurviewNeitherWaitsNorIsChecked) {
  AddAccount(u"jane", u"jane-pass");
  CRobotSocketClient jane;
  DbServerTest::Account(jane, server, u"jane", u"jane-pass");
  std::u16string message;
  ASSERT_TRUE(jane.OnLogin(message)) << ToUtf8(message);
  const Try failure = Login(u"jane", u"wrong", u"");
  ASSERT_EQ(failure.message, u"The password incorrect when the user jane logging.");
  const std::string failedLine = "Login of the user jane from ";
  ASSERT_TRUE(qorv_test::WaitUntil(
      [&] { return server.Log().find(failedLine) != std::string::npos; }));
  const size_t linesBefore = CountOf(server.Log(), failedLine);
  for (const char16_t* password : {u"jane-pass", u"wrong"}) {
    const Try refused = Timed([&](std::u16string& text) {
      CUserItem user;
      user.SetUsername(u"jane");
      user.SetPassword(DbServerTest::Digest(password));
      return jane.VisitorLogin(u"198.51.100.40", user, text);
    });
    EXPECT_FALSE(refused.ok);
    EXPECT_EQ(refused.message,
              u"The user jane lacks of the purview " + GetPurviewTitle(u"$USR") + u".");
    EXPECT_LT(refused.ended - refused.started, kDelay / 2);
  }
  // A request sent after them is answered after them: had one been checked,
  // its log line would be written by now.
  CQorvArray<int64_t> ids;
  ASSERT_TRUE(jane.GetLastTalkIds(1, 1, ids, message)) << ToUtf8(message);
  EXPECT_EQ(CountOf(server.Log(), failedLine), linesBefore) << server.Log();
  jane.Shutdown();
}

// "user_change_password" changes only one's own password (unless the
// session may maintain users), and its failures make the next try on that
// account wait, a login included. Only a session that may maintain users
// can name another account, and to it a name that no user has is said to
// be one.
TEST_F(ThrottledServerTest, ChangePasswordOnlyForOneselfAndThrottledAsLoginIs) {
  AddAccount(u"alice", u"alice-old");
  AddAccount(u"bob", u"bob-pass");
  CRobotSocketClient alice;
  DbServerTest::Account(alice, server, u"alice", u"alice-old");
  std::u16string message;
  CQorvArray<int64_t> ids;
  ASSERT_TRUE(alice.GetLastTalkIds(1, 1, ids, message)) << ToUtf8(message);

  // Another's password, even with the right old one: refused.
  EXPECT_FALSE(alice.ChangeUserPassword(u"bob", DbServerTest::Digest(u"bob-pass"),
                                        DbServerTest::Digest(u"taken"), message));
  EXPECT_EQ(message, u"The user alice lacks of the purview " + GetPurviewTitle(u"$USR") + u".");
  EXPECT_TRUE(Login(u"bob", u"bob-pass", u"").ok);

  // A wrong guess at one's own old password: the next try waits.
  const Try wrong = Timed([&](std::u16string& text) {
    return alice.ChangeUserPassword(u"alice", DbServerTest::Digest(u"guess"),
                                    DbServerTest::Digest(u"alice-new"), text);
  });
  EXPECT_FALSE(wrong.ok);
  EXPECT_EQ(wrong.message, u"The old password incorrect,change password failed.");
  const Try right = Timed([&](std::u16string& text) {
    return alice.ChangeUserPassword(u"alice", DbServerTest::Digest(u"alice-old"),
                                    DbServerTest::Digest(u"alice-new"), text);
  });
  EXPECT_TRUE(right.ok) << ToUtf8(right.message);
  EXPECT_GE(right.ended - wrong.started, kDelay);
  // A failed change and a login share the account's wait.
  const Try again = Timed([&](std::u16string& text) {
    return alice.ChangeUserPassword(u"alice", DbServerTest::Digest(u"guess"),
                                    DbServerTest::Digest(u"x"), text);
  });
  EXPECT_FALSE(again.ok);
  const Try login = Login(u"alice", u"alice-new", u"");
  EXPECT_TRUE(login.ok) << ToUtf8(login.message);
  EXPECT_GE(login.ended - again.started, kDelay);
  alice.Shutdown();

  // With the users purview: any account's; a name that no user has, and a
  // wrong old password, each with its own message.
  EXPECT_FALSE(admin.ChangeUserPassword(u"nobody", DbServerTest::Digest(u"x"),
                                        DbServerTest::Digest(u"y"), message));
  EXPECT_EQ(message, u"The user name not exist,change password failed.");
  EXPECT_FALSE(admin.ChangeUserPassword(u"bob", DbServerTest::Digest(u"x"),
                                        DbServerTest::Digest(u"y"), message));
  EXPECT_EQ(message, u"The old password incorrect,change password failed.");
  // Without it, a name that no user has is another's account: refused
  // before the knowledge base is asked.
  CRobotSocketClient bob;
  DbServerTest::Account(bob, server, u"bob", u"bob-pass");
  EXPECT_FALSE(bob.ChangeUserPassword(u"nobody", DbServerTest::Digest(u"x"),
                                      DbServerTest::Digest(u"y"), message));
  EXPECT_EQ(message, u"The user bob lacks of the purview " + GetPurviewTitle(u"$USR") + u".");
  bob.Shutdown();
  EXPECT_TRUE(admin.ChangeUserPassword(u"bob", DbServerTest::Digest(u"bob-pass"),
                                       DbServerTest::Digest(u"bob-new"), message))
      << ToUtf8(message);
  EXPECT_TRUE(Login(u"bob", u"bob-new", u"").ok);
}

}  // namespace
