#include "servicehost/qorv_service.h"

#include <grp.h>
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstddef>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <functional>

#include "foundation/test_temp_folder.h"
#include "platform/service_control.h"
#include "servicehost/app_utils.h"

namespace {

// The service class over a temporary registry folder.
class ServiceClassTest : public ::testing::Test {
protected:
  void SetUp() override {
    QorvServiceStart();
    m_registry = m_folder.Path() + "/registry";
    ASSERT_EQ(setenv("QORV_SERVICE_REGISTRY", m_registry.c_str(), 1), 0);
    // The user's folders of the test's own: automatic start writes there.
    ASSERT_EQ(setenv("XDG_CONFIG_HOME", (m_folder.Path() + "/config").c_str(), 1), 0);
    ASSERT_EQ(setenv("XDG_RUNTIME_DIR", m_folder.Path().c_str(), 1), 0);
  }
  void TearDown() override {
    g_QorvService->SetServiceName(u"");
    unsetenv("QORV_SERVICE_REGISTRY");
    unsetenv("XDG_CONFIG_HOME");
    unsetenv("XDG_RUNTIME_DIR");
  }
  TestTempFolder m_folder;
  std::string m_registry;
};

TEST_F(ServiceClassTest, AnEmptyNameFailsEveryOperationWithoutTouchingTheRegistry) {
  g_QorvService->SetServiceName(u"");
  EXPECT_FALSE(g_QorvService->IsInstalled());
  EXPECT_FALSE(g_QorvService->IsRunning());
  EXPECT_EQ(g_QorvService->QueryState(), -1);
  EXPECT_EQ(g_QorvService->GetStartType(), kQorvStartNone);
  EXPECT_FALSE(g_QorvService->SetStartType(kQorvStartAuto));
  EXPECT_FALSE(g_QorvService->Start());
  EXPECT_FALSE(g_QorvService->Stop());
  EXPECT_FALSE(g_QorvService->Install({u"/bin/true", u"/SERVICE"}, true));
  EXPECT_FALSE(g_QorvService->Uninstall());
  EXPECT_FALSE(g_QorvService->RunDispatcher()) << "the dispatcher never starts without a name";
  EXPECT_FALSE(std::filesystem::exists(m_registry));
}

TEST_F(ServiceClassTest, StartTypesMapToTheRegistryAndBack) {
  g_QorvService->SetServiceName(u"Typed");
  ASSERT_TRUE(g_QorvService->Install({u"/bin/true", u"/SERVICE"}, true));
  EXPECT_EQ(g_QorvService->GetStartType(), kQorvStartAuto);
  EXPECT_TRUE(g_QorvService->IsAutoStart());
  const std::string entry = m_folder.Path() + "/config/autostart/Typed.desktop";
  EXPECT_TRUE(std::filesystem::exists(entry)) << "something starts it at login";
  // Installing again changes nothing.
  EXPECT_TRUE(g_QorvService->Install({u"/bin/false"}, false));
  EXPECT_EQ(g_QorvService->GetStartType(), kQorvStartAuto);

  const std::pair<int32_t, int32_t> cases[] = {
      {kQorvStartAuto, kQorvStartAuto},     {kQorvStartBoot, kQorvStartBoot},
      {kQorvStartDemand, kQorvStartDemand}, {kQorvStartDisabled, kQorvStartDisabled},
      {kQorvStartSystem, kQorvStartSystem}, {0, kQorvStartDisabled},
      {6, kQorvStartDisabled},              {-1, kQorvStartDisabled}};
  for (const auto& [written, read] : cases) {
    ASSERT_TRUE(g_QorvService->SetStartType(written)) << written;
    EXPECT_EQ(g_QorvService->GetStartType(), read) << written;
  }
  EXPECT_FALSE(g_QorvService->IsAutoStart());
  EXPECT_FALSE(g_QorvService->Start()) << "disabled";

  // A start type set by other means that is not listed reads as none.
  auto manager = OpenFolderServiceManager(m_registry);
  QorvServiceConfig config;
  ASSERT_TRUE(manager->QueryConfig("Typed", config));
  WriteFileBytes(m_registry + "/Typed.service", "DisplayName=Typed\nStartType=9\nArg=/bin/true\n");
  EXPECT_EQ(g_QorvService->GetStartType(), kQorvStartNone);

  EXPECT_FALSE(std::filesystem::exists(entry)) << "not started by itself any more";
  EXPECT_TRUE(g_QorvService->Stop()) << "installed, not running: nothing sent";
  EXPECT_TRUE(g_QorvService->Uninstall());
  EXPECT_FALSE(g_QorvService->IsInstalled());
  EXPECT_TRUE(g_QorvService->Uninstall()) << "no service: nothing to remove";
}

TEST_F(ServiceClassTest, ControlsBeforeTheServiceMainRoutineChangeNothing) {
  // Without a status handle the handler leaves the record alone.
  const QorvServiceStatusRecord before = g_QorvService->GetStatus();
  CQorvService::ControlHandler(kQorvServiceControlStop);
  CQorvService::ControlHandler(kQorvServiceControlPause);
  EXPECT_EQ(g_QorvService->GetStatus().currentState, before.currentState);
  EXPECT_TRUE(g_QorvService->RegisterAsService9x(true));
  EXPECT_EQ(CQorvService::DispatcherThreadProc(nullptr), 0u);
}

TEST(AppUtilsTest, OneInstanceLockPerName) {
  const std::u16string name = u"qorv-test-instance-" + FromUtf8(std::to_string(getpid()));
  // Another process holding the name sees it taken; the first does not.
  int ready[2];
  ASSERT_EQ(pipe(ready), 0);
  pid_t holder = fork();
  if (holder == 0) {
    const bool taken = CreateInstanceMutex(name);
    char byte = taken ? 'y' : 'n';
    (void)!write(ready[1], &byte, 1);
    pause();
    _exit(0);
  }
  char byte = 0;
  ASSERT_EQ(read(ready[0], &byte, 1), 1);
  EXPECT_EQ(byte, 'n');
  EXPECT_TRUE(CreateInstanceMutex(name)) << "held by the other process";
  EXPECT_TRUE(CreateInstanceMutex(u"any other name")) << "later calls answer true";
  EXPECT_TRUE(IsAppAlreadyRunning());
  kill(holder, SIGKILL);
  waitpid(holder, nullptr, 0);
  close(ready[0]);
  close(ready[1]);

  EXPECT_TRUE(IsWindowsNT());
  EXPECT_TRUE(EnableSystemPrivileges());
  EXPECT_FALSE(ShellOpen(u"", u"javascript:alert(1)", u"", u""));
  EXPECT_FALSE(ShellOpen(u"", u"relative/file.txt", u"", u""));
  errno = ENOENT;
  EXPECT_FALSE(GetLastErrorText().empty());
  errno = 0;
  EXPECT_TRUE(GetLastErrorText().empty());
}

// Runs the body in a child process and hands back the byte it answers
// (the instance lock answers the system once per process, so each first
// call needs a process of its own). keep leaves the child running until
// the caller kills it; 0 when the child said nothing.
char AnswerOfChild(const std::function<char()>& body, pid_t* keep = nullptr) {
  int answer[2];
  if (pipe(answer) != 0) {
    return 0;
  }
  const pid_t child = fork();
  if (child == 0) {
    const char byte = body();
    (void)!write(answer[1], &byte, 1);
    if (keep != nullptr) {
      pause();
    }
    _exit(0);
  }
  close(answer[1]);
  char byte = 0;
  if (read(answer[0], &byte, 1) != 1) {
    byte = 0;
  }
  close(answer[0]);
  if (keep != nullptr) {
    *keep = child;
  } else {
    waitpid(child, nullptr, 0);
  }
  return byte;
}

// Another user's process takes whatever it can of the instance name (the
// name as an abstract socket name, and its own lock of that name): the
// start of this user's program is not held up by it.
TEST(AppUtilsTest, AnotherUsersProcessCannotTakeTheInstanceLock) {
  if (geteuid() != 0) {
    GTEST_SKIP() << "a child of another user needs root";
  }
  TestTempFolder folder;
  const uid_t other = 65534;
  const std::string runtime = folder.Bytes("runtime");
  const std::string otherRuntime = folder.Bytes("other-runtime");
  ASSERT_EQ(mkdir(runtime.c_str(), 0700), 0);
  ASSERT_EQ(mkdir(otherRuntime.c_str(), 0700), 0);
  ASSERT_EQ(chown(otherRuntime.c_str(), other, other), 0);
  ASSERT_EQ(chmod(folder.Path().c_str(), 0711), 0);
  const std::u16string name = u"qorv-test-taken-" + FromUtf8(std::to_string(getpid()));

  pid_t squatter = 0;
  const char squatted = AnswerOfChild(
      [&]() -> char {
        if (setgroups(0, nullptr) != 0 || setgid(other) != 0 || setuid(other) != 0) {
          return 'e';
        }
        setenv("XDG_RUNTIME_DIR", otherRuntime.c_str(), 1);
        // The name of this user's lock as a name in the abstract socket
        // space, which has no owners.
        const std::string abstract = "qorv-instance:0:" + ToUtf8(name);
        sockaddr_un address{};
        address.sun_family = AF_UNIX;
        std::memcpy(address.sun_path + 1, abstract.data(), abstract.size());
        const int fd = socket(AF_UNIX, SOCK_STREAM, 0);
        const bool bound =
            bind(fd, reinterpret_cast<sockaddr*>(&address),
                 static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + 1 + abstract.size())) == 0;
        const bool locked = !CreateInstanceMutex(name);
        return bound && locked ? 'y' : 'n';
      },
      &squatter);
  EXPECT_EQ(squatted, 'y') << "the other user's process holds the name";

  ASSERT_EQ(setenv("XDG_RUNTIME_DIR", runtime.c_str(), 1), 0);
  EXPECT_EQ(AnswerOfChild([&] { return CreateInstanceMutex(name) ? 'y' : 'n'; }), 'n')
      << "another user's process stops the start";
  // The same user's running copy still counts.
  pid_t holder = 0;
  EXPECT_EQ(AnswerOfChild([&] { return CreateInstanceMutex(name) ? 'y' : 'n'; }, &holder), 'n');
  EXPECT_EQ(AnswerOfChild([&] { return CreateInstanceMutex(name) ? 'y' : 'n'; }), 'y');
  for (pid_t child : {holder, squatter}) {
    kill(child, SIGKILL);
    waitpid(child, nullptr, 0);
  }
  unsetenv("XDG_RUNTIME_DIR");
}

}  // namespace
