// The add-administrator mode where no display can be opened: the questions
// on a pseudo-terminal, as an operator over ssh meets them; and with
// neither display nor terminal.
#include <fcntl.h>
#include <poll.h>
#include <pty.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <string>

#include "dbserver/dialogs/add_admin_dialog.h"
#include "dbserver/dialogs/add_admin_test_support.h"

namespace {

// The test program on a pseudo-terminal of its own (its controlling
// terminal), without DISPLAY.
class PtyProgram {
public:
  explicit PtyProgram(const std::string& kbFile, const std::string& table = "") {
    std::string program = QORV_ADD_ADMIN_TESTPROG;
    std::string dlls = QORV_STAGE_DLLS_DIR;
    m_pid = forkpty(&m_master, nullptr, nullptr, nullptr);
    if (m_pid == 0) {
      unsetenv("DISPLAY");
      if (table.empty()) {
        execl(program.c_str(), program.c_str(), kbFile.c_str(), dlls.c_str(), nullptr);
      } else {
        execl(program.c_str(), program.c_str(), kbFile.c_str(), dlls.c_str(), table.c_str(),
              nullptr);
      }
      _exit(127);
    }
  }
  ~PtyProgram() {
    if (m_pid > 0 && !m_reaped) {
      kill(m_pid, SIGKILL);
      waitpid(m_pid, nullptr, 0);
    }
    if (m_master >= 0) {
      close(m_master);
    }
  }

  bool Started() const { return m_pid > 0; }

  // Reads until the output (from where the last expectation ended) holds
  // the text; false after 30 seconds or at the end of the output.
  bool Expect(const std::string& text) {
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    for (;;) {
      size_t found = m_output.find(text, m_consumed);
      if (found != std::string::npos) {
        m_consumed = found + text.size();
        return true;
      }
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
          deadline - std::chrono::steady_clock::now());
      if (left.count() <= 0 || !ReadSome(static_cast<int>(left.count()))) {
        return false;
      }
    }
  }

  void Send(const std::string& keys) {
    ssize_t written = write(m_master, keys.data(), keys.size());
    EXPECT_EQ(static_cast<ssize_t>(keys.size()), written);
  }

  void Signal(int signal) { kill(m_pid, signal); }

  // Reads the rest of the output and the exit code (-1 when the program
  // did not end by itself within 30 seconds).
  int Finish() {
    while (ReadSome(30000)) {
    }
    int status = 0;
    for (int i = 0; i < 300; ++i) {
      pid_t done = waitpid(m_pid, &status, WNOHANG);
      if (done == m_pid) {
        m_reaped = true;
        return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
      }
      usleep(100000);
    }
    return -1;
  }

  const std::string& Output() const { return m_output; }

private:
  bool ReadSome(int timeoutMs) {
    pollfd p{m_master, POLLIN, 0};
    if (poll(&p, 1, timeoutMs) <= 0) {
      return false;
    }
    char buffer[512];
    ssize_t n = read(m_master, buffer, sizeof buffer);
    if (n <= 0) {
      return false;  // EIO: the program closed the terminal (it ended)
    }
    m_output.append(buffer, static_cast<size_t>(n));
    return true;
  }

  pid_t m_pid = -1;
  int m_master = -1;
  bool m_reaped = false;
  std::string m_output;
  size_t m_consumed = 0;
};

class AddAdminTerminalTest : public AddAdminTest {
protected:
  std::string KbPath() const { return folder.Bytes("kb.rbtdb"); }
};

// A mistyped repeat: the message on the terminal, the questions start again
// at the password; the passwords never show, the name does (with the
// backspace applied).
TEST_F(AddAdminTerminalTest, QuestionsAndChecksOnTheTerminal) {
  PtyProgram program(KbPath());
  ASSERT_TRUE(program.Started());
  ASSERT_TRUE(program.Expect("Add admin user")) << program.Output();
  ASSERT_TRUE(program.Expect("Create admin user to database.")) << program.Output();
  ASSERT_TRUE(program.Expect("Please input admin user name: ")) << program.Output();
  program.Send("adminx\x7f\r");
  ASSERT_TRUE(program.Expect("Please input password: ")) << program.Output();
  program.Send("Sec ret1\r");
  ASSERT_TRUE(program.Expect("Please input password again: ")) << program.Output();
  program.Send("Sec ret2\r");
  ASSERT_TRUE(program.Expect("The passwords you entered twice must be the same."))
      << program.Output();
  ASSERT_TRUE(program.Expect("Please input password: ")) << program.Output();
  program.Send("Sec ret1\r");
  ASSERT_TRUE(program.Expect("Please input password again: ")) << program.Output();
  program.Send("Sec ret1\r");
  ASSERT_TRUE(program.Expect("Add admin user admin success.")) << program.Output();
  EXPECT_EQ(0, program.Finish()) << program.Output();

  EXPECT_EQ(std::string::npos, program.Output().find("ret1")) << program.Output();
  EXPECT_EQ(std::string::npos, program.Output().find("ret2")) << program.Output();
  EXPECT_NE(std::string::npos, program.Output().find("adminx\b \b")) << program.Output();
  CUserItem user;
  ASSERT_TRUE(ReadUser(u"admin", user));
  EXPECT_EQ(u"$USR;$SYSINFO;$ART;$TLK;$SET;", user.GetStringPurviews());
  EXPECT_TRUE(PasswordMatches(user, u"Sec ret1"));
}

// Ctrl-C cancels even though the program blocks SIGINT, and leaves the
// terminal as it was; nothing is stored and the exit code is 1.
TEST_F(AddAdminTerminalTest, CtrlCCancels) {
  PtyProgram program(KbPath());
  ASSERT_TRUE(program.Started());
  ASSERT_TRUE(program.Expect("Please input admin user name: ")) << program.Output();
  program.Send("admin\r");
  ASSERT_TRUE(program.Expect("Please input password: ")) << program.Output();
  program.Send("abc\x03");
  EXPECT_EQ(1, program.Finish()) << program.Output();
  EXPECT_EQ(0, UserCount());
}

// A stop request (SIGTERM, read as WM_QUIT by the server) while a question
// waits cancels too.
TEST_F(AddAdminTerminalTest, StopSignalCancels) {
  PtyProgram program(KbPath());
  ASSERT_TRUE(program.Started());
  ASSERT_TRUE(program.Expect("Please input admin user name: ")) << program.Output();
  program.Send("admin\r");
  ASSERT_TRUE(program.Expect("Please input password: ")) << program.Output();
  program.Signal(SIGTERM);
  EXPECT_EQ(1, program.Finish()) << program.Output();
  EXPECT_EQ(0, UserCount());
}

// An empty name and an existing name are refused with the window's
// messages; the end of the input then cancels.
TEST_F(AddAdminTerminalTest, RefusalsThenEndOfInput) {
  {
    CUserItem existing;
    existing.SetUsername(u"admin");
    existing.SetPassword(FromUtf8(g_QorvDllKnl->PasswordDigest(u"old")));
    std::u16string err;
    ASSERT_TRUE(g_RobotDB->AddUser(true, existing, err)) << ToUtf8(err);
  }
  PtyProgram program(KbPath());
  ASSERT_TRUE(program.Started());
  ASSERT_TRUE(program.Expect("Please input admin user name: ")) << program.Output();
  program.Send("\r");
  ASSERT_TRUE(program.Expect("Please input password: ")) << program.Output();
  program.Send("pw\r");
  ASSERT_TRUE(program.Expect("Please input password again: ")) << program.Output();
  program.Send("pw\r");
  ASSERT_TRUE(program.Expect("User name can't be empty.")) << program.Output();
  ASSERT_TRUE(program.Expect("Please input admin user name: ")) << program.Output();
  program.Send("Admin\r");
  ASSERT_TRUE(program.Expect("Please input password: ")) << program.Output();
  program.Send("pw\r");
  ASSERT_TRUE(program.Expect("Please input password again: ")) << program.Output();
  program.Send("pw\r");
  ASSERT_TRUE(program.Expect("Error: Add admin user Admin failed,error message is:User Admin "
                             "already exist.."))
      << program.Output();
  ASSERT_TRUE(program.Expect("Please input admin user name: ")) << program.Output();
  program.Send("\x04");
  EXPECT_EQ(1, program.Finish()) << program.Output();
  EXPECT_EQ(1, UserCount());
}

// The questions in Chinese from the shipped table.
TEST_F(AddAdminTerminalTest, ChineseQuestions) {
  PtyProgram program(KbPath(), std::string(QORV_STAGE_DIR) + "lang/tamsel_lang.chs");
  ASSERT_TRUE(program.Started());
  ASSERT_TRUE(program.Expect("添加管理员用户")) << program.Output();
  ASSERT_TRUE(program.Expect("请输入管理员用户名：")) << program.Output();
  program.Send("\x03");
  EXPECT_EQ(1, program.Finish()) << program.Output();
}

// Neither display nor terminal: a clear message on the standard error
// stream and exit code 1.
TEST_F(AddAdminTerminalTest, NoDisplayNoTerminalFailsClearly) {
  int errPipe[2];
  ASSERT_EQ(0, pipe(errPipe));
  std::string program = QORV_ADD_ADMIN_TESTPROG;
  std::string kb = KbPath();
  std::string dlls = QORV_STAGE_DLLS_DIR;
  pid_t child = fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    setsid();
    unsetenv("DISPLAY");
    int null = open("/dev/null", O_RDWR);
    dup2(null, STDIN_FILENO);
    dup2(null, STDOUT_FILENO);
    dup2(errPipe[1], STDERR_FILENO);
    execl(program.c_str(), program.c_str(), kb.c_str(), dlls.c_str(), nullptr);
    _exit(127);
  }
  close(errPipe[1]);
  std::string err;
  char buffer[512];
  ssize_t n;
  while ((n = read(errPipe[0], buffer, sizeof buffer)) > 0) {
    err.append(buffer, static_cast<size_t>(n));
  }
  close(errPipe[0]);
  int status = 0;
  ASSERT_EQ(child, waitpid(child, &status, 0));
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(1, WEXITSTATUS(status)) << err;
  EXPECT_NE(std::string::npos,
            err.find("The window \"Add admin user\" needs a display (DISPLAY) or a terminal"))
      << err;
  EXPECT_EQ(0, UserCount());
}

}  // namespace
