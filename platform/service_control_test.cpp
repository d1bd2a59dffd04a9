#include "platform/service_control.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <thread>
#include <vector>

#include "foundation/test_temp_folder.h"

namespace {

// A systemd registry over a temporary unit folder whose systemctl calls are
// recorded, never run: the real system's units stay untouched.
struct FakeSystemd {
  FakeSystemd() {
    manager = OpenSystemdServiceManager(folder.Path(), [this](const std::vector<std::string>& argv,
                                                              std::string* output) {
      std::string line;
      for (const std::string& part : argv) {
        line += (line.empty() ? "" : " ") + part;
      }
      commands.push_back(line);
      if (output != nullptr) {
        *output = activeState;
      }
      return exitStatus;
    });
  }
  std::string Unit(const std::string& name) const { return ReadFileBytes(folder.Bytes(name + ".service")); }

  TestTempFolder folder;
  std::unique_ptr<QorvServiceManager> manager;
  std::vector<std::string> commands;
  std::string activeState = "inactive\n";
  int exitStatus = 0;
};

QorvServiceConfig HostConfig(uint32_t startType) {
  QorvServiceConfig config;
  config.name = "Tamsel";
  config.displayName = "Tamsel";
  config.commandLine = {"/opt/my tamsel/server/bin/TamselServer", "/SERVICE", "100%", "$HOME", "a\"b\\c"};
  config.startType = startType;
  return config;
}

TEST(SystemdServiceTest, UnitTextRunsTheArgumentVectorUnderTheAccount) {
  const std::string text = BuildSystemdUnitText(HostConfig(kQorvServiceAutoStart), "tamsel");
  EXPECT_NE(text.find("Type=simple\n"), std::string::npos) << text;
  EXPECT_NE(text.find("ExecStart=\"/opt/my tamsel/server/bin/TamselServer\" \"/SERVICE\" "
                      "\"100%%\" \"$$HOME\" \"a\\\"b\\\\c\"\n"),
            std::string::npos)
      << text;
  EXPECT_NE(text.find("User=tamsel\n"), std::string::npos);
  EXPECT_NE(text.find("WantedBy=multi-user.target"), std::string::npos);
  EXPECT_EQ(BuildSystemdUnitText(HostConfig(kQorvServiceAutoStart), "").find("User="),
            std::string::npos);
  // A line break would add a directive of the caller's choosing.
  QorvServiceConfig injected = HostConfig(kQorvServiceAutoStart);
  injected.commandLine.push_back("x\nExecStartPre=/bin/evil");
  EXPECT_EQ(BuildSystemdUnitText(injected, "tamsel"), "");
  injected = HostConfig(kQorvServiceAutoStart);
  injected.displayName = "T\nUser=root";
  EXPECT_EQ(BuildSystemdUnitText(injected, ""), "");
}

TEST(SystemdServiceTest, LifecycleWritesTheUnitAndRunsSystemctl) {
  FakeSystemd systemd;
  QorvServiceManager& manager = *systemd.manager;
  EXPECT_FALSE(manager.Exists("Tamsel"));
  EXPECT_EQ(manager.QueryState("Tamsel"), -1);
  EXPECT_TRUE(systemd.commands.empty()) << "nothing asked of a service that has no unit";

  ASSERT_TRUE(manager.Create(HostConfig(kQorvServiceAutoStart)));
  EXPECT_NE(systemd.Unit("Tamsel").find("X-QorvStartType=2"), std::string::npos);
  EXPECT_EQ(systemd.commands,
            (std::vector<std::string>{"systemctl daemon-reload", "systemctl enable Tamsel.service"}));
  EXPECT_FALSE(manager.Create(HostConfig(kQorvServiceDemandStart))) << "exists already";

  QorvServiceConfig read;
  ASSERT_TRUE(manager.QueryConfig("Tamsel", read));
  EXPECT_EQ(read.commandLine, HostConfig(kQorvServiceAutoStart).commandLine);
  EXPECT_EQ(read.startType, kQorvServiceAutoStart);

  systemd.commands.clear();
  ASSERT_TRUE(manager.ChangeStartType("Tamsel", kQorvServiceDemandStart));
  EXPECT_EQ(systemd.commands,
            (std::vector<std::string>{"systemctl daemon-reload", "systemctl disable Tamsel.service"}));
  ASSERT_TRUE(manager.QueryConfig("Tamsel", read));
  EXPECT_EQ(read.startType, kQorvServiceDemandStart);

  const std::vector<std::pair<std::string, int32_t>> states = {
      {"active\n", kQorvServiceRunning},       {"activating\n", kQorvServiceStartPending},
      {"deactivating\n", kQorvServiceStopPending}, {"inactive\n", kQorvServiceStopped},
      {"failed\n", kQorvServiceStopped},       {"bogus\n", -1}};
  for (const auto& [reported, state] : states) {
    systemd.activeState = reported;
    EXPECT_EQ(manager.QueryState("Tamsel"), state) << reported;
  }
  EXPECT_EQ(systemd.commands.back(),
            "systemctl show --property=ActiveState --value Tamsel.service");
  systemd.activeState = "4321\n";
  EXPECT_EQ(manager.QueryProcessId("Tamsel"), 4321);
  EXPECT_EQ(systemd.commands.back(), "systemctl show --property=MainPID --value Tamsel.service");
  systemd.activeState = "0\n";
  EXPECT_EQ(manager.QueryProcessId("Tamsel"), 0);

  systemd.commands.clear();
  EXPECT_TRUE(manager.Start("Tamsel"));
  EXPECT_TRUE(manager.Stop("Tamsel"));
  EXPECT_EQ(systemd.commands, (std::vector<std::string>{"systemctl start --no-block Tamsel.service",
                                                        "systemctl stop Tamsel.service"}));

  ASSERT_TRUE(manager.ChangeStartType("Tamsel", kQorvServiceDisabled));
  systemd.commands.clear();
  EXPECT_FALSE(manager.Start("Tamsel")) << "a disabled service does not start";
  EXPECT_TRUE(systemd.commands.empty());

  EXPECT_TRUE(manager.Remove("Tamsel"));
  EXPECT_FALSE(manager.Exists("Tamsel"));
  EXPECT_EQ(systemd.commands, (std::vector<std::string>{"systemctl disable Tamsel.service",
                                                        "systemctl daemon-reload"}));
}

TEST(SystemdServiceTest, RefusedNamesTouchNothing) {
  FakeSystemd systemd;
  for (const char* name : {"", "../etc/passwd", ".hidden", "a b", "x/y", "name\n"}) {
    QorvServiceConfig config = HostConfig(kQorvServiceAutoStart);
    config.name = name;
    EXPECT_FALSE(systemd.manager->Create(config)) << name;
    EXPECT_FALSE(systemd.manager->Start(name)) << name;
  }
  QorvServiceConfig relative = HostConfig(kQorvServiceAutoStart);
  relative.commandLine[0] = "TamselServer";
  EXPECT_FALSE(systemd.manager->Create(relative)) << "the program must be an absolute path";
  EXPECT_TRUE(systemd.commands.empty());
}

TEST(FolderServiceTest, ConfigRoundTripAndStates) {
  TestTempFolder folder;
  auto manager = OpenFolderServiceManager(folder.Path() + "/registry");
  QorvServiceConfig config = HostConfig(kQorvServiceDemandStart);
  ASSERT_TRUE(manager->Create(config));
  EXPECT_FALSE(manager->Create(config));
  QorvServiceConfig read;
  ASSERT_TRUE(manager->QueryConfig("Tamsel", read));
  EXPECT_EQ(read.commandLine, config.commandLine);
  EXPECT_EQ(read.startType, kQorvServiceDemandStart);
  EXPECT_EQ(manager->QueryState("Tamsel"), kQorvServiceStopped);
  EXPECT_TRUE(manager->Stop("Tamsel")) << "nothing runs: nothing to do";

  // A status left by a service whose process is gone reads as stopped.
  WriteFileBytes(folder.Bytes("registry/Tamsel.status"), "State=4\nPid=999999999\nStart=5\n");
  EXPECT_EQ(manager->QueryState("Tamsel"), kQorvServiceStopped);
  // Handed over but never reported: pending for a while, then stopped.
  const std::string status = folder.Bytes("registry/Tamsel.status");
  WriteFileBytes(status, "State=2\nPid=0\nStart=0\n");
  EXPECT_EQ(manager->QueryState("Tamsel"), kQorvServiceStartPending);
  std::filesystem::last_write_time(status, std::filesystem::last_write_time(status) - std::chrono::hours(1));
  EXPECT_EQ(manager->QueryState("Tamsel"), kQorvServiceStopped);

  ASSERT_TRUE(manager->ChangeStartType("Tamsel", kQorvServiceDisabled));
  EXPECT_FALSE(manager->Start("Tamsel"));
  EXPECT_FALSE(manager->ChangeStartType("Tamsel", 9));
  EXPECT_TRUE(manager->Remove("Tamsel"));
  EXPECT_EQ(manager->QueryState("Tamsel"), -1);
  EXPECT_FALSE(manager->Start("Tamsel"));
  EXPECT_FALSE(manager->Create([] {
    QorvServiceConfig bad = HostConfig(kQorvServiceAutoStart);
    bad.commandLine.push_back("two\nlines");
    return bad;
  }()));
}

// The service side in this process: the dispatcher serves the control
// socket, the controller's stop reaches the handler, and the stop completes
// once the service has reported stopped.
TEST(FolderServiceTest, DispatcherCarriesControlsToTheHandler) {
  TestTempFolder folder;
  const std::string registry = folder.Path() + "/reg";
  ASSERT_EQ(setenv("QORV_SERVICE_REGISTRY", registry.c_str(), 1), 0);
  auto manager = OpenFolderServiceManager(registry);
  QorvServiceConfig config = HostConfig(kQorvServiceDemandStart);
  config.name = "InProcess";
  ASSERT_TRUE(manager->Create(config));

  std::atomic<int> stops{0};
  std::thread dispatcher([&] {
    EXPECT_TRUE(RunServiceDispatcher("InProcess", [&] {
      EXPECT_FALSE(RegisterServiceControlHandler("Other", [](uint32_t) {}));
      ASSERT_TRUE(RegisterServiceControlHandler("InProcess", [&](uint32_t control) {
        if (control == kQorvServiceControlStop) {
          ++stops;
          ReportServiceStatus(kQorvServiceStopPending);
          // The stopped state comes later, from another thread (the host's
          // main thread once its servers have ended).
          std::thread([] {
            std::this_thread::sleep_for(std::chrono::milliseconds(200));
            ReportServiceStatus(kQorvServiceStopped);
          }).detach();
        }
      }));
      ASSERT_TRUE(ReportServiceStatus(kQorvServiceRunning));
    }));
  });
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (manager->QueryState("InProcess") != kQorvServiceRunning &&
         std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  ASSERT_EQ(manager->QueryState("InProcess"), kQorvServiceRunning);
  EXPECT_EQ(manager->QueryProcessId("InProcess"), static_cast<int32_t>(getpid()));
  EXPECT_FALSE(manager->Start("InProcess")) << "already running";
  EXPECT_FALSE(manager->Remove("Missing"));

  // This process does not end, so the stop returns after its bounded wait,
  // with the service reported stopped.
  manager->SetStopWaitMs(1500);
  EXPECT_TRUE(manager->Stop("InProcess"));
  dispatcher.join();
  EXPECT_EQ(stops.load(), 1);
  EXPECT_EQ(manager->QueryState("InProcess"), kQorvServiceStopped);
  EXPECT_EQ(manager->QueryProcessId("InProcess"), 0);
  EXPECT_FALSE(std::filesystem::exists(registry + "/InProcess.sock"));
  unsetenv("QORV_SERVICE_REGISTRY");
}

}  // namespace
