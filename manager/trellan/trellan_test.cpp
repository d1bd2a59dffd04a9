// The hook library through the foundation's binding: a second process of the
// same program and user reaches the installer window; other users, idle
// peers and incomplete libraries do not get in the way.
#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <filesystem>
#include <mutex>
#include <set>
#include <string>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

#include "foundation/strings.h"
#include "foundation/test_elf_exports.h"
#include "foundation/threads.h"
#include "manager/trellan/trellan_exports.h"

namespace {

struct Received {
  uint32_t message;
  uintptr_t wParam;
  intptr_t lParam;
};

class Receiver {
public:
  static void Deliver(void* context, uint32_t message, uintptr_t wParam, intptr_t lParam) {
    auto* self = static_cast<Receiver*>(context);
    std::lock_guard<std::mutex> guard(self->lock_);
    self->messages_.push_back({message, wParam, lParam});
    self->arrived_.notify_all();
  }
  // Waits up to a few seconds for the n-th message.
  bool WaitFor(size_t n) {
    std::unique_lock<std::mutex> guard(lock_);
    return arrived_.wait_for(guard, std::chrono::seconds(5), [&] { return messages_.size() >= n; });
  }
  std::vector<Received> Messages() {
    std::lock_guard<std::mutex> guard(lock_);
    return messages_;
  }
  QorvTrellanWindow window{&Receiver::Deliver, this};

private:
  std::mutex lock_;
  std::condition_variable arrived_;
  std::vector<Received> messages_;
};

class TrellanTest : public ::testing::Test {
protected:
  void SetUp() override {
    char pattern[] = "/tmp/trellan_test_XXXXXX";
    ASSERT_NE(mkdtemp(pattern), nullptr);
    folder_ = pattern;
    setenv("XDG_RUNTIME_DIR", folder_.c_str(), 1);
  }
  void TearDown() override {
    binding_.Unload();
    std::filesystem::remove_all(folder_);
  }
  bool LoadLibrary() {
    std::u16string error;
    return binding_.Load(FromUtf8(QORV_TRELLAN_PATH), error);
  }
  // Sends one message from a child process of this program (same executable,
  // same user) and gives the binding's answer.
  int SendFromChild(uint32_t message, intptr_t lParam) {
    pid_t child = fork();
    if (child == 0) {
      _exit(binding_.SendMessageToInstaller(message, 0, lParam) ? 1 : 0);
    }
    int status = 0;
    waitpid(child, &status, 0);
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  }
  std::string SocketFile() {
    for (auto& entry : std::filesystem::directory_iterator(folder_ + "/tamsel")) {
      return entry.path().string();
    }
    return {};
  }

  std::string folder_;
  CQorvTrellan binding_;
};

// The library's dynamic symbol table holds its seven entry points and
// nothing else (no name of the C++ code it is made of, in any build type).
TEST(TrellanLibrary, ExportsExactlyItsEntryPoints) {
  EXPECT_EQ(ExportedSymbols(QORV_TRELLAN_PATH),
            (std::set<std::string>{"InstallHook", "InstallHookEx", "InstallKeyboardHook",
                                   "RemoveHook", "SendMessageToInstaller", "PutSharedData",
                                   "GetSharedData"}));
}

TEST_F(TrellanTest, MessageFromSecondProcessReachesInstallerWindow) {
  ASSERT_TRUE(LoadLibrary());
  Receiver receiver;
  ASSERT_TRUE(binding_.InstallHook(reinterpret_cast<intptr_t>(&receiver.window), 0));

  EXPECT_EQ(SendFromChild(WM_MANAGER_SHOW, QORV_MANAGER_MARKER), 1);
  EXPECT_EQ(SendFromChild(WM_MANAGER_CLOSE, 77), 1);
  ASSERT_TRUE(receiver.WaitFor(2));
  auto messages = receiver.Messages();
  EXPECT_EQ(messages[0].message, WM_MANAGER_SHOW);
  EXPECT_EQ(messages[0].lParam, QORV_MANAGER_MARKER);
  EXPECT_EQ(messages[1].message, WM_MANAGER_CLOSE);
  EXPECT_EQ(messages[1].lParam, 77);

  // The socket is the user's alone, in a folder closed to others.
  struct stat st {};
  ASSERT_EQ(stat((folder_ + "/tamsel").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 077, 0u);
}

TEST_F(TrellanTest, NoRunningManagerAnswersNotDelivered) {
  ASSERT_TRUE(LoadLibrary());
  EXPECT_EQ(SendFromChild(WM_MANAGER_SHOW, QORV_MANAGER_MARKER), 0);

  // After RemoveHook (also what unloading does) nobody listens any more.
  Receiver receiver;
  ASSERT_TRUE(binding_.InstallHook(reinterpret_cast<intptr_t>(&receiver.window), 0));
  binding_.CallRemoveHook();
  EXPECT_EQ(SendFromChild(WM_MANAGER_SHOW, QORV_MANAGER_MARKER), 0);
  EXPECT_TRUE(receiver.Messages().empty());
}

TEST_F(TrellanTest, LeftOverSocketFileIsReplaced) {
  ASSERT_TRUE(LoadLibrary());
  Receiver first;
  ASSERT_TRUE(binding_.InstallHook(reinterpret_cast<intptr_t>(&first.window), 0));
  std::string path = SocketFile();
  ASSERT_FALSE(path.empty());
  binding_.CallRemoveHook();

  // A manager that ended without removing its socket leaves a file behind
  // that nobody listens on.
  int fd = socket(AF_UNIX, SOCK_STREAM, 0);
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  snprintf(address.sun_path, sizeof(address.sun_path), "%s", path.c_str());
  ASSERT_EQ(bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof(address)), 0);
  close(fd);

  Receiver second;
  ASSERT_TRUE(binding_.InstallHook(reinterpret_cast<intptr_t>(&second.window), 0));
  EXPECT_EQ(SendFromChild(WM_MANAGER_SHOW, QORV_MANAGER_MARKER), 1);
  EXPECT_TRUE(second.WaitFor(1));
  EXPECT_TRUE(first.Messages().empty());
}

TEST_F(TrellanTest, IdlePeerDoesNotBlockTheNextSender) {
  ASSERT_TRUE(LoadLibrary());
  Receiver receiver;
  ASSERT_TRUE(binding_.InstallHook(reinterpret_cast<intptr_t>(&receiver.window), 0));

  // Peers that connect and send nothing or half a message.
  std::vector<int> idle;
  for (size_t bytes : {size_t{0}, size_t{7}, size_t{0}, size_t{7}, size_t{23}}) {
    int fd = socket(AF_UNIX, SOCK_STREAM, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    snprintf(address.sun_path, sizeof(address.sun_path), "%s", SocketFile().c_str());
    ASSERT_EQ(connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof(address)), 0);
    char junk[24] = {};
    if (bytes) {
      ASSERT_EQ(send(fd, junk, bytes, 0), static_cast<ssize_t>(bytes));
    }
    idle.push_back(fd);
  }
  EXPECT_EQ(SendFromChild(WM_MANAGER_SHOW, QORV_MANAGER_MARKER), 1);
  ASSERT_TRUE(receiver.WaitFor(1));
  EXPECT_EQ(receiver.Messages().size(), 1u);
  // A flood of connections beyond the waiting limit is closed, not queued.
  for (int i = 0; i < 40; ++i) {
    int fd = socket(AF_UNIX, SOCK_STREAM, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    snprintf(address.sun_path, sizeof(address.sun_path), "%s", SocketFile().c_str());
    if (connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof(address)) == 0) {
      idle.push_back(fd);
    } else {
      close(fd);
    }
  }
  for (int fd : idle) {
    close(fd);
  }
  // Once the peers went away the listener serves again.
  EXPECT_EQ(SendFromChild(WM_MANAGER_CLOSE, QORV_MANAGER_MARKER), 1);
  EXPECT_TRUE(receiver.WaitFor(2));
}

TEST_F(TrellanTest, AnotherUsersMessageIsRefused) {
  if (geteuid() != 0) {
    GTEST_SKIP() << "needs root to send as another user";
  }
  ASSERT_TRUE(LoadLibrary());
  Receiver receiver;
  ASSERT_TRUE(binding_.InstallHook(reinterpret_cast<intptr_t>(&receiver.window), 0));
  // Even with the folder and socket opened to everybody, the peer's user id
  // decides.
  std::string path = SocketFile();
  chmod(folder_.c_str(), 0755);
  chmod((folder_ + "/tamsel").c_str(), 0755);
  chmod(path.c_str(), 0777);

  pid_t child = fork();
  if (child == 0) {
    if (setgid(65534) != 0 || setuid(65534) != 0) {
      _exit(3);
    }
    int fd = socket(AF_UNIX, SOCK_STREAM, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    snprintf(address.sun_path, sizeof(address.sun_path), "%s", path.c_str());
    if (connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof(address)) != 0) {
      _exit(4);
    }
    int64_t wire[3] = {WM_MANAGER_CLOSE, 0, QORV_MANAGER_MARKER};
    (void)!send(fd, wire, sizeof(wire), MSG_NOSIGNAL);
    char answer = 0;
    ssize_t n = recv(fd, &answer, 1, 0);
    _exit(n == 1 ? 1 : 0);
  }
  int status = 0;
  waitpid(child, &status, 0);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0) << "the other user's message was answered";
  chmod((folder_ + "/tamsel").c_str(), 0700);
  chmod(folder_.c_str(), 0700);
  EXPECT_EQ(SendFromChild(WM_MANAGER_SHOW, QORV_MANAGER_MARKER), 1);
  ASSERT_TRUE(receiver.WaitFor(1));
  auto messages = receiver.Messages();
  ASSERT_EQ(messages.size(), 1u);
  EXPECT_EQ(messages[0].message, WM_MANAGER_SHOW);
}

TEST_F(TrellanTest, LibraryThatCannotServeIsRefusedWithItsText) {
  struct Case {
    std::string path;
    std::u16string text;
  };
  std::string missing = folder_ + "/trellan.so";
  const Case cases[] = {
      {QORV_TRELLAN_INCOMPLETE_PATH,
       u"File " + FromUtf8(QORV_TRELLAN_INCOMPLETE_PATH) + u" is invalid dll hook."},
      {missing, u"Load " + FromUtf8(missing) + u" error."},
  };
  for (const Case& c : cases) {
    CQorvTrellan binding;
    std::u16string error;
    EXPECT_FALSE(binding.Load(FromUtf8(c.path), error));
    EXPECT_EQ(error, c.text);
    EXPECT_EQ(binding.m_module, nullptr);
    EXPECT_FALSE(binding.InstallHook(0, 0));
    EXPECT_FALSE(binding.SendMessageToInstaller(WM_MANAGER_SHOW, 0, QORV_MANAGER_MARKER));
  }
  // A loaded library is not loaded twice.
  ASSERT_TRUE(LoadLibrary());
  void* module = binding_.m_module;
  std::u16string error = u"old";
  EXPECT_TRUE(binding_.Load(FromUtf8(QORV_TRELLAN_INCOMPLETE_PATH), error));
  EXPECT_EQ(binding_.m_module, module);
}

}  // namespace
