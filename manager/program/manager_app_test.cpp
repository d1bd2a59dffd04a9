// The manager's start-up as the operator meets it: the real TamselManager
// from the install tree, copied into a temporary installation with its own
// service registry, run with each switch; and the switch parsing itself.
#include "manager/program/manager_app.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <string>
#include <vector>

#include "foundation/strings.h"
#include "foundation/test_temp_folder.h"
#include "manager/program/manager_test_install.h"
#include "platform/service_control.h"
#include "serverlist/server_entries.h"
#include "serverlist/server_list.h"
#include "support/socket/socket_test_support.h"
#include "servicehost/qorv_service.h"

namespace {

namespace fs = std::filesystem;

TEST(ManagerSwitches, FoundUpperCasedAsPartsOfTheArgumentInOrder) {
  struct Case {
    const char16_t* argument;
    TRobotManagerSwitch expected;
  };
  const Case cases[] = {
      {u"/INSTALL", TRobotManagerSwitch::kInstall},
      {u"/install", TRobotManagerSwitch::kInstall},
      {u"/Uninstall", TRobotManagerSwitch::kUninstall},
      {u"/reinstall", TRobotManagerSwitch::kReinstall},
      {u"x/SHUTDOWNy", TRobotManagerSwitch::kShutdown},
      {u"/shutdown", TRobotManagerSwitch::kShutdown},
      // "/INSTALL" is looked for first: a text holding both counts as it.
      {u"/SHUTDOWN/INSTALL", TRobotManagerSwitch::kInstall},
      {u"", TRobotManagerSwitch::kNone},
      {u"/FOO", TRobotManagerSwitch::kNone},
      {u"INSTALL", TRobotManagerSwitch::kNone},
      {u"/INSTAL", TRobotManagerSwitch::kNone},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(ParseManagerSwitch(c.argument), c.expected) << ToUtf8(c.argument);
  }
}

TEST_F(ManagerProgramTest, SwitchesInstallReinstallShutDownAndRemoveTheService) {
  EXPECT_EQ(RunManager("/install"), 0);
  EXPECT_TRUE(g_QorvService->IsInstalled());
  EXPECT_TRUE(g_QorvService->IsAutoStart());
  EXPECT_NE(Log().find("Install service TamselManagerTest success."), std::string::npos) << Log();
  // Automatic start is real: the desktop starts the host at login.
  EXPECT_NE(ReadFileBytes(AutostartEntry()).find("\"" + Bin() + "TamselServer\" \"/SERVICE\""),
            std::string::npos);

  // Installing again changes nothing and succeeds.
  EXPECT_EQ(RunManager("/INSTALL"), 0);
  EXPECT_EQ(RunManager("x/SHUTDOWNy"), 0);
  EXPECT_TRUE(g_QorvService->IsInstalled());

  // Set to start on demand, a reinstall makes it start automatically again.
  ASSERT_TRUE(g_QorvService->SetStartType(kQorvStartDemand));
  EXPECT_FALSE(fs::exists(AutostartEntry()));
  EXPECT_EQ(RunManager("/reinstall"), 0);
  EXPECT_TRUE(fs::exists(AutostartEntry()));
  EXPECT_TRUE(g_QorvService->IsInstalled());
  EXPECT_TRUE(g_QorvService->IsAutoStart());
  EXPECT_NE(Log().find("Reinstall service TamselManagerTest success."), std::string::npos);

  EXPECT_EQ(RunManager("/UNINSTALL"), 0);
  EXPECT_FALSE(g_QorvService->IsInstalled());
  EXPECT_FALSE(fs::exists(AutostartEntry()));
  EXPECT_NE(Log().find("Uninstall service TamselManagerTest success."), std::string::npos);
  // Nothing to remove: still a success.
  EXPECT_EQ(RunManager("/UNINSTALL"), 0);
}

// The operator's road from run.sh: the tree's settings name its registry
// (here one the operator moved), run.sh registers the service there and
// runs the host in the foreground; the manager of the same tree, started
// without anything in its environment, finds that service running and
// stops it.
TEST_F(ManagerProgramTest, TheManagerStopsTheServiceRunShRunsThroughTheTreesRegistry) {
  for (const char* program : {"TamselServer", "TamselDbServer"}) {
    fs::copy_file(std::string(QORV_STAGE_BIN_DIR) + program, Bin() + program);
  }
  fs::create_directory_symlink(fs::canonical(QORV_STAGE_DIR "words"), m_folder.Path() + "/words");
  const uint16_t port = qorv_test::FreeLoopbackPort();
  CRobotServerList list;
  auto* db = new CRobotDbProcessParamItem();
  db->SetDbFilename(u"kb.rbtdb");
  db->SetListenPort(port);
  ASSERT_TRUE(list.Add(db));
  ASSERT_TRUE(list.SaveToFile(FromUtf8(Bin() + "Servers.xml")));
  WriteFileBytes(Bin() + "SystemConfig.cfg", std::string("ServiceName=") + kServiceName +
                                                 "\nServiceRegistry=../moved/registry\n");
  const std::string registry = m_folder.Path() + "/server/moved/registry";
  ASSERT_EQ(std::system((QORV_SOURCE_DIR "/scripts/register_service.sh '" + Bin() + "' >/dev/null")
                            .c_str()),
            0);
  ASSERT_TRUE(fs::exists(registry + "/" + kServiceName + ".service"));
  // Nothing in the environment names a registry: each program finds the
  // tree's own through its settings.
  unsetenv("QORV_SERVICE_REGISTRY");
  const pid_t host = fork();
  if (host == 0) {
    sigset_t none;
    sigemptyset(&none);
    sigprocmask(SIG_SETMASK, &none, nullptr);
    const int null = open("/dev/null", O_RDWR);
    dup2(null, 1);
    dup2(null, 2);
    const std::string program = Bin() + "TamselServer";
    execl(program.c_str(), program.c_str(), "/SERVICE", nullptr);
    _exit(127);
  }
  // A host left running by a failed check is ended with the test.
  struct EndHost {
    pid_t pid;
    ~EndHost() {
      if (kill(pid, SIGTERM) == 0) {
        WaitManager(pid, std::chrono::seconds(60));
      }
    }
  } endHost{host};
  std::unique_ptr<QorvServiceManager> view = OpenFolderServiceManager(registry);
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  while (view->QueryState(kServiceName) != kQorvServiceRunning &&
         std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  ASSERT_EQ(view->QueryState(kServiceName), kQorvServiceRunning);
  EXPECT_EQ(view->QueryProcessId(kServiceName), host);

  EXPECT_EQ(RunManager("/SHUTDOWN"), 0) << Log();
  EXPECT_EQ(WaitManager(host, std::chrono::seconds(60)), 0) << "the host ended as run.sh waits";
  EXPECT_EQ(view->QueryState(kServiceName), kQorvServiceStopped);
  const int connection = qorv_test::ConnectLoopback(port);
  EXPECT_LT(connection, 0) << "the database server ended with the service";
  if (connection >= 0) {
    close(connection);
  }
  EXPECT_TRUE(fs::exists(Bin() + "kb.rbtdb"));
  ASSERT_EQ(setenv("QORV_SERVICE_REGISTRY", m_registry.c_str(), 1), 0);
}

TEST_F(ManagerProgramTest, AFailedServiceOperationEndsWithOneAndSaysWhy) {
  fs::remove(Bin() + "SystemConfig.cfg");
  EXPECT_EQ(RunManager("/INSTALL"), 1);
  EXPECT_FALSE(g_QorvService->IsInstalled());
  EXPECT_NE(Log().find("Install service  failed."), std::string::npos) << Log();
  EXPECT_EQ(RunManager("/REINSTALL"), 1);
  EXPECT_NE(Log().find("Reinstall service  failed."), std::string::npos) << Log();
}

TEST_F(ManagerProgramTest, AMissingHookLibraryEndsTheManagerWithOneLogLine) {
  fs::remove(m_folder.Path() + "/server/dlls/trellan.so");
  EXPECT_EQ(RunManager(""), 1);
  const std::string log = Log();
  const std::string line = "Load " + fs::weakly_canonical(m_folder.Path() + "/server/dlls").string() +
                           "/trellan.so error.";
  EXPECT_NE(log.find(line), std::string::npos) << log;
  // A switch is not carried out either.
  EXPECT_EQ(RunManager("/INSTALL"), 1);
  EXPECT_FALSE(g_QorvService->IsInstalled());
}

}  // namespace
