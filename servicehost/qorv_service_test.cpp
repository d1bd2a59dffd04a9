#include "servicehost/qorv_service.h"

#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>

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
  }
  void TearDown() override {
    g_QorvService->SetServiceName(u"");
    unsetenv("QORV_SERVICE_REGISTRY");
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

}  // namespace
