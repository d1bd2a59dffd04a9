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
#include "manager/program/manager_test_install.h"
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
