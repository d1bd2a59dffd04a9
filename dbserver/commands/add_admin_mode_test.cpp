// The "/ADDADMIN" mode of the program: the add-administrator questions on a
// pseudo-terminal (no display), then the new administrator logs in to the
// server; and how the switch is recognised.
#include <gtest/gtest.h>

#include <poll.h>
#include <pty.h>

#include "dbserver/commands/db_server_test_support.h"

using DbServerTest::ServerProcess;

namespace {

class AddAdminModeTest : public ::testing::Test {
protected:
  static void SetUpTestSuite() { DbServerTest::LoadLibrariesOrFail(); }
};

// Reads the terminal until the text appears (30 s at most).
bool Expect(int master, std::string& output, const std::string& text) {
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  while (output.find(text) == std::string::npos) {
    if (std::chrono::steady_clock::now() > deadline) {
      return false;
    }
    pollfd wait{master, POLLIN, 0};
    if (poll(&wait, 1, 200) > 0) {
      char buffer[512];
      ssize_t got = read(master, buffer, sizeof buffer);
      if (got <= 0) {
        return output.find(text) != std::string::npos;
      }
      output.append(buffer, static_cast<size_t>(got));
    }
  }
  return true;
}

TEST_F(AddAdminModeTest, AddsAnAdministratorWhoThenLogsIn) {
  ServerProcess server;
  server.WriteServers();
  int master = -1;
  pid_t pid = forkpty(&master, nullptr, nullptr, nullptr);
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    unsetenv("DISPLAY");
    const std::string program = server.Program();
    // The switch in lower case is recognised too.
    execl(program.c_str(), program.c_str(), "1", "/addadmin", nullptr);
    _exit(127);
  }
  std::string output;
  ASSERT_TRUE(Expect(master, output, "Please input admin user name: ")) << output;
  ASSERT_EQ(write(master, "root\r", 5), 5);
  ASSERT_TRUE(Expect(master, output, "Please input password: ")) << output;
  ASSERT_EQ(write(master, "Root pass1\r", 11), 11);
  ASSERT_TRUE(Expect(master, output, "Please input password again: ")) << output;
  ASSERT_EQ(write(master, "Root pass1\r", 11), 11);
  ASSERT_TRUE(Expect(master, output, "Add admin user root success.")) << output;
  int status = 0;
  ASSERT_EQ(waitpid(pid, &status, 0), pid);
  close(master);
  EXPECT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0);

  // Four arguments start the server itself.
  ASSERT_TRUE(server.Start({"1", "/ADDADMIN", "more"})) << server.Log();
  CRobotSocketClient root;
  DbServerTest::Account(root, server, u"root", u"Root pass1");
  CRobotServerStatusItem status2;
  std::u16string message;
  EXPECT_TRUE(root.GetServerStatus(status2, message)) << ToUtf8(message);
  root.Shutdown();
  EXPECT_EQ(server.Stop(), 0);
}

TEST_F(AddAdminModeTest, WithoutDisplayOrTerminalTheModeEndsWithOne) {
  ServerProcess server;
  server.WriteServers();
  EXPECT_EQ(server.Run({"1", "/AddAdmin"}), 1);
  // The knowledge base was opened (and made) for the dialog.
  EXPECT_NE(server.Log().find("Open database"), std::string::npos) << server.Log();
  EXPECT_EQ(server.Log().find("Start socket server"), std::string::npos);
}

}  // namespace
