// The manager's start-up as the operator meets it: the real TamselManager
// from the install tree, copied into a temporary installation with its own
// service registry, run with each switch; and the switch parsing itself.
#include "manager/program/manager_app.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <string>
#include <vector>

#include "foundation/strings.h"
#include "foundation/test_temp_folder.h"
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

// A temporary installation: server/bin with TamselManager and
// SystemConfig.cfg, server/dlls (links to the staged libraries), server/logs,
// lang, and a service registry of its own.
class ManagerProgramTest : public ::testing::Test {
protected:
  static constexpr char kServiceName[] = "TamselManagerTest";

  void SetUp() override {
    ASSERT_TRUE(m_folder.IsValid());
    const fs::path root = m_folder.Path();
    fs::create_directories(root / "server/bin");
    fs::create_directories(root / "server/logs");
    fs::create_directories(root / "server/dlls");
    fs::create_directories(root / "runtime");
    ASSERT_EQ(chmod((root / "runtime").c_str(), 0700), 0);
    for (const fs::directory_entry& library : fs::directory_iterator(QORV_STAGE_DLLS_DIR)) {
      fs::create_symlink(library.path(), root / "server/dlls" / library.path().filename());
    }
    fs::create_directory_symlink(fs::canonical(QORV_STAGE_DIR "lang"), root / "lang");
    fs::copy_file(QORV_STAGE_BIN_DIR "TamselManager", Bin() + "TamselManager");
    WriteFileBytes(Bin() + "SystemConfig.cfg",
                   std::string("ServiceName=") + kServiceName + "\r\n");
    m_registry = root.string() + "/registry";
    ASSERT_EQ(setenv("QORV_SERVICE_REGISTRY", m_registry.c_str(), 1), 0);
    ASSERT_EQ(setenv("XDG_RUNTIME_DIR", (root / "runtime").c_str(), 1), 0);
    QorvServiceStart();
    g_QorvService->SetServiceName(FromUtf8(kServiceName));
  }
  void TearDown() override {
    QorvServiceEnd();
    unsetenv("QORV_SERVICE_REGISTRY");
  }

  std::string Bin() const { return m_folder.Path() + "/server/bin/"; }
  std::string Log() const { return ReadFileBytes(m_folder.Path() + "/server/logs/TamselManager.log"); }

  // Runs the manager with the argument (none when empty), without a
  // display; its exit code, or -1.
  int RunManager(const std::string& argument) {
    pid_t child = fork();
    if (child == 0) {
      unsetenv("DISPLAY");
      std::string program = Bin() + "TamselManager";
      if (argument.empty()) {
        execl(program.c_str(), program.c_str(), nullptr);
      } else {
        execl(program.c_str(), program.c_str(), argument.c_str(), nullptr);
      }
      _exit(127);
    }
    int status = 0;
    if (child < 0 || waitpid(child, &status, 0) != child || !WIFEXITED(status)) {
      return -1;
    }
    return WEXITSTATUS(status);
  }

  TestTempFolder m_folder;
  std::string m_registry;
};

TEST_F(ManagerProgramTest, SwitchesInstallReinstallShutDownAndRemoveTheService) {
  EXPECT_EQ(RunManager("/install"), 0);
  EXPECT_TRUE(g_QorvService->IsInstalled());
  EXPECT_TRUE(g_QorvService->IsAutoStart());
  EXPECT_NE(Log().find("Install service TamselManagerTest success."), std::string::npos) << Log();

  // Installing again changes nothing and succeeds.
  EXPECT_EQ(RunManager("/INSTALL"), 0);
  EXPECT_EQ(RunManager("x/SHUTDOWNy"), 0);
  EXPECT_TRUE(g_QorvService->IsInstalled());

  // Set to start on demand, a reinstall makes it start automatically again.
  ASSERT_TRUE(g_QorvService->SetStartType(kQorvStartDemand));
  EXPECT_EQ(RunManager("/reinstall"), 0);
  EXPECT_TRUE(g_QorvService->IsInstalled());
  EXPECT_TRUE(g_QorvService->IsAutoStart());
  EXPECT_NE(Log().find("Reinstall service TamselManagerTest success."), std::string::npos);

  EXPECT_EQ(RunManager("/UNINSTALL"), 0);
  EXPECT_FALSE(g_QorvService->IsInstalled());
  EXPECT_NE(Log().find("Uninstall service TamselManagerTest success."), std::string::npos);
  // Nothing to remove: still a success.
  EXPECT_EQ(RunManager("/UNINSTALL"), 0);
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
