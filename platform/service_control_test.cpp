#include "platform/service_control.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <functional>
#include <optional>
#include <sstream>
#include <thread>
#include <vector>

#include "foundation/test_temp_folder.h"

namespace {

// The environment variables of the test, restored when it ends.
class SavedEnvironment {
public:
  SavedEnvironment(std::initializer_list<const char*> names) {
    for (const char* name : names) {
      const char* value = std::getenv(name);
      m_saved.emplace_back(name, value ? std::optional<std::string>(value) : std::nullopt);
    }
  }
  ~SavedEnvironment() {
    for (const auto& [name, value] : m_saved) {
      if (value) {
        setenv(name.c_str(), value->c_str(), 1);
      } else {
        unsetenv(name.c_str());
      }
    }
  }

private:
  std::vector<std::pair<std::string, std::optional<std::string>>> m_saved;
};

// The user's folders of a test: configuration and runtime folders of its
// own (the runtime folder without a service manager), so that nothing of
// the real user's is read or written.
struct TestUserFolders {
  TestUserFolders() : saved{"XDG_CONFIG_HOME", "XDG_RUNTIME_DIR"} {
    setenv("XDG_CONFIG_HOME", folder.Bytes("config").c_str(), 1);
    setenv("XDG_RUNTIME_DIR", folder.Path().c_str(), 1);
  }
  SavedEnvironment saved;
  TestTempFolder folder;
};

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

// This process's start time (clock ticks after boot), field 22 of its stat.
uint64_t OwnStartTime() {
  const std::string stat = ReadFileBytes("/proc/self/stat");
  std::istringstream fields(stat.substr(stat.rfind(')') + 2));
  std::string field;
  for (int index = 3; index <= 22; ++index) {
    fields >> field;
  }
  return std::stoull(field);
}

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
  EXPECT_NE(text.find("Type=notify\nNotifyAccess=main\n"), std::string::npos) << text;
  EXPECT_NE(text.find("ExecStart=\"/opt/my tamsel/server/bin/TamselServer\" \"/SERVICE\" "
                      "\"100%%\" \"$$HOME\" \"a\\\"b\\\\c\"\n"),
            std::string::npos)
      << text;
  EXPECT_NE(text.find("User=tamsel\n"), std::string::npos);
  EXPECT_NE(text.find("WorkingDirectory=/opt/my tamsel/server/bin\n"), std::string::npos) << text;
  QorvServiceConfig percent = HostConfig(kQorvServiceAutoStart);
  percent.commandLine[0] = "/srv/100%/TamselServer";
  EXPECT_NE(BuildSystemdUnitText(percent, "").find("WorkingDirectory=/srv/100%%\n"),
            std::string::npos);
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
  // The start waits for the service's readiness (a notifying unit).
  EXPECT_EQ(systemd.commands, (std::vector<std::string>{"systemctl start Tamsel.service",
                                                        "systemctl stop Tamsel.service"}));
  systemd.exitStatus = 1;
  EXPECT_FALSE(manager.Start("Tamsel")) << "the unit failed to start";
  systemd.exitStatus = 0;
  systemd.activeState = "Start socket server at port 80 failed.\n";
  EXPECT_EQ(manager.QueryStatusText("Tamsel"), "Start socket server at port 80 failed.");
  EXPECT_EQ(systemd.commands.back(), "systemctl show --property=StatusText --value Tamsel.service");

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
  TestUserFolders user;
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
  // The registry's files and its folder are the owner's alone, also after a
  // rewrite.
  ASSERT_TRUE(manager->ChangeStartType("Tamsel", kQorvServiceAutoStart));
  for (const char* name : {"registry", "registry/Tamsel.service"}) {
    struct stat info {};
    ASSERT_EQ(stat(folder.Bytes(name).c_str(), &info), 0) << name;
    EXPECT_EQ(info.st_mode & 077, 0u) << name;
    EXPECT_EQ(info.st_uid, geteuid()) << name;
  }
  EXPECT_TRUE(manager->Stop("Tamsel")) << "nothing runs: nothing to do";

  // A status reads running only while it names a live process as it was:
  // its id, start time and boot (here this test's own process). A process
  // that is gone, an id given to another process since (another start
  // time) or a status of an earlier boot reads as stopped.
  const std::string self = std::to_string(getpid());
  const std::string start = std::to_string(OwnStartTime());
  const std::string boot = ReadFileBytes("/proc/sys/kernel/random/boot_id").substr(0, 36);
  ASSERT_EQ(boot.size(), 36u);
  const struct {
    std::string status;
    int32_t state;
  } statuses[] = {
      {"State=4\nPid=" + self + "\nStart=" + start + "\nBoot=" + boot + "\n", kQorvServiceRunning},
      {"State=4\nPid=" + self + "\nStart=" + start + "\n", kQorvServiceRunning},
      {"State=4\nPid=999999999\nStart=5\n", kQorvServiceStopped},
      {"State=4\nPid=" + self + "\nStart=" + start + "1\nBoot=" + boot + "\n", kQorvServiceStopped},
      {"State=4\nPid=" + self + "\nStart=" + start + "\nBoot=0b1c9ad8-4f22-4f3b-9e34-4c2d5f6a7b8c\n",
       kQorvServiceStopped},
      {"State=3\nPid=" + self + "\nStart=" + start + "\nBoot=x\n", kQorvServiceStopped},
  };
  for (const auto& c : statuses) {
    WriteFileBytes(folder.Bytes("registry/Tamsel.status"), c.status);
    EXPECT_EQ(manager->QueryState("Tamsel"), c.state) << c.status;
    EXPECT_EQ(manager->QueryProcessId("Tamsel"), c.state == kQorvServiceRunning ? getpid() : 0)
        << c.status;
  }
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

// Without HOME and XDG_STATE_HOME the registry lies in a folder of the
// temporary folder, which anybody could have made first: it is used only
// when it is this user's own and closed to others.
TEST(FolderServiceTest, TheFallbackFolderIsUsedOnlyWhenItIsTheUsersOwn) {
  if (geteuid() == 0 && access("/run/systemd/system", F_OK) == 0) {
    GTEST_SKIP() << "root on systemd uses units, not a folder";
  }
  TestUserFolders user;
  SavedEnvironment saved{"QORV_SERVICE_REGISTRY", "XDG_STATE_HOME", "HOME", "TMPDIR"};
  unsetenv("QORV_SERVICE_REGISTRY");
  unsetenv("XDG_STATE_HOME");
  unsetenv("HOME");
  TestTempFolder temp;
  ASSERT_EQ(setenv("TMPDIR", temp.Path().c_str(), 1), 0);
  const std::string registry = temp.Bytes("tamsel-services-" + std::to_string(geteuid()));
  const std::string own = temp.Bytes("own");
  ASSERT_EQ(mkdir(own.c_str(), 0700), 0);

  const struct {
    const char* what;
    std::function<void()> arrange;
    bool used;
  } cases[] = {
      {"missing: made for the user", [] {}, true},
      {"the user's own", [&] { mkdir(registry.c_str(), 0700); }, true},
      {"writable by others", [&] { mkdir(registry.c_str(), 0700); chmod(registry.c_str(), 0777); },
       false},
      {"readable by the group", [&] { mkdir(registry.c_str(), 0750); }, false},
      {"another user's",
       [&] {
         mkdir(registry.c_str(), 0700);
         if (chown(registry.c_str(), geteuid() + 1, getegid()) != 0) {
           chmod(registry.c_str(), 0707);  // not root: open to others instead
         }
       },
       false},
      {"a link to the user's own folder", [&] { symlink(own.c_str(), registry.c_str()); }, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    std::filesystem::remove_all(registry);
    c.arrange();
    const QorvServiceRegistryChoice choice = ChooseServiceRegistry();
    EXPECT_FALSE(choice.systemd);
    EXPECT_EQ(choice.folder, c.used ? registry + "/" : "");
    QorvServiceConfig config = HostConfig(kQorvServiceDemandStart);
    EXPECT_EQ(OpenServiceManager()->Create(config), c.used);
    EXPECT_EQ(std::filesystem::exists(registry + "/Tamsel.service"), c.used);
    EXPECT_TRUE(std::filesystem::is_empty(own));
  }
}

// Automatic start of the folder registry made real for the user: an
// autostart entry of the desktop, or a user unit where the user's service
// manager runs; written for an automatic start type, removed for a manual
// one and with the service; a file that is not this registry's is left
// alone.
TEST(FolderServiceTest, AutomaticStartWritesAndRemovesTheUsersStarter) {
  TestTempFolder folder;
  const std::string registry = folder.Bytes("registry");
  const std::string config = folder.Bytes("config");
  std::vector<std::string> commands;
  auto open = [&](bool userManager, const std::string& configFolder) {
    QorvUserAutoStart autoStart;
    autoStart.configFolder = configFolder;
    autoStart.userManager = userManager;
    autoStart.runner = [&](const std::vector<std::string>& argv, std::string*) {
      std::string line;
      for (const std::string& part : argv) {
        line += (line.empty() ? "" : " ") + part;
      }
      commands.push_back(line);
      return 0;
    };
    return OpenFolderServiceManager(registry, autoStart);
  };
  const std::string entry = config + "/autostart/Tamsel.desktop";
  const std::string unit = config + "/systemd/user/Tamsel.service";
  const auto exists = [](const std::string& path) { return std::filesystem::exists(path); };

  // No service manager of the user: the desktop's autostart entry.
  auto desktop = open(false, config);
  ASSERT_TRUE(desktop->Create(HostConfig(kQorvServiceAutoStart)));
  ASSERT_TRUE(exists(entry));
  EXPECT_EQ(ReadFileBytes(entry), BuildAutostartEntryText(HostConfig(kQorvServiceAutoStart), registry + "/"));
  struct stat info {};
  ASSERT_EQ(stat(entry.c_str(), &info), 0);
  EXPECT_EQ(info.st_mode & 077, 0u);
  ASSERT_TRUE(desktop->ChangeStartType("Tamsel", kQorvServiceDemandStart));
  EXPECT_FALSE(exists(entry)) << "manual start: nothing starts it";
  ASSERT_TRUE(desktop->ChangeStartType("Tamsel", kQorvServiceBootStart));
  EXPECT_TRUE(exists(entry));
  ASSERT_TRUE(desktop->Remove("Tamsel"));
  EXPECT_FALSE(exists(entry));
  EXPECT_TRUE(commands.empty()) << "no systemctl without the user's service manager";

  // The user's service manager runs: a user unit, enabled and disabled.
  auto systemd = open(true, config);
  ASSERT_TRUE(systemd->Create(HostConfig(kQorvServiceDemandStart)));
  EXPECT_FALSE(exists(unit));
  ASSERT_TRUE(systemd->ChangeStartType("Tamsel", kQorvServiceAutoStart));
  ASSERT_TRUE(exists(unit));
  EXPECT_EQ(ReadFileBytes(unit), BuildUserUnitText(HostConfig(kQorvServiceAutoStart), registry + "/"));
  EXPECT_EQ(commands, (std::vector<std::string>{"systemctl --user daemon-reload",
                                                "systemctl --user enable Tamsel.service"}));
  commands.clear();
  ASSERT_TRUE(systemd->Remove("Tamsel"));
  EXPECT_FALSE(exists(unit));
  EXPECT_EQ(commands, (std::vector<std::string>{"systemctl --user disable Tamsel.service",
                                                "systemctl --user daemon-reload"}));

  // A starter of that name made by someone else is neither replaced nor
  // removed, and the automatic start type is then refused.
  std::filesystem::create_directories(config + "/autostart");
  WriteFileBytes(entry, "[Desktop Entry]\nExec=/usr/bin/theirs\n");
  ASSERT_TRUE(desktop->Create(HostConfig(kQorvServiceDemandStart)));
  EXPECT_FALSE(desktop->ChangeStartType("Tamsel", kQorvServiceAutoStart));
  QorvServiceConfig read;
  ASSERT_TRUE(desktop->QueryConfig("Tamsel", read));
  EXPECT_EQ(read.startType, kQorvServiceDemandStart);
  ASSERT_TRUE(desktop->Remove("Tamsel"));
  EXPECT_EQ(ReadFileBytes(entry), "[Desktop Entry]\nExec=/usr/bin/theirs\n");
  EXPECT_FALSE(desktop->Create(HostConfig(kQorvServiceAutoStart)));
  EXPECT_FALSE(desktop->Exists("Tamsel")) << "an install that cannot start by itself is not kept";

  // Without a configuration folder nothing could start it.
  auto nowhere = open(false, "");
  EXPECT_FALSE(nowhere->Create(HostConfig(kQorvServiceAutoStart)));
  ASSERT_TRUE(nowhere->Create(HostConfig(kQorvServiceDemandStart)));
  EXPECT_FALSE(nowhere->ChangeStartType("Tamsel", kQorvServiceAutoStart));
}

// What the starters run: the service's argument vector, with the registry
// in its environment, in the program's folder; odd characters quoted as
// each file's rules want, and line breaks refused.
TEST(FolderServiceTest, StarterTextsQuoteTheArgumentVector) {
  const QorvServiceConfig config = HostConfig(kQorvServiceAutoStart);
  const std::string unit = BuildUserUnitText(config, "/home/u/reg 1/");
  EXPECT_NE(unit.find("Type=simple\n"), std::string::npos) << unit;
  EXPECT_NE(unit.find("ExecStart=\"/opt/my tamsel/server/bin/TamselServer\" \"/SERVICE\" "
                      "\"100%%\" \"$$HOME\" \"a\\\"b\\\\c\"\n"),
            std::string::npos)
      << unit;
  EXPECT_NE(unit.find("Environment=\"QORV_SERVICE_REGISTRY=/home/u/reg 1/\"\n"), std::string::npos)
      << unit;
  EXPECT_NE(unit.find("WorkingDirectory=/opt/my tamsel/server/bin\n"), std::string::npos);
  EXPECT_NE(unit.find("WantedBy=default.target\n"), std::string::npos);
  EXPECT_EQ(unit.find("User="), std::string::npos) << "a user's own unit";

  const std::string entry = BuildAutostartEntryText(config, "/home/u/reg 1/");
  EXPECT_NE(entry.find("Exec=/usr/bin/env \"QORV_SERVICE_REGISTRY=/home/u/reg 1/\" "
                       "\"/opt/my tamsel/server/bin/TamselServer\" \"/SERVICE\" \"100%%\" "
                       "\"\\\\$HOME\" \"a\\\\\"b\\\\\\\\c\"\n"),
            std::string::npos)
      << entry;
  EXPECT_NE(entry.find("Path=/opt/my tamsel/server/bin\n"), std::string::npos);
  EXPECT_NE(entry.find("X-QorvRegistry=/home/u/reg 1/\n"), std::string::npos);

  QorvServiceConfig broken = config;
  broken.commandLine.push_back("x\nExec=/bin/evil");
  EXPECT_EQ(BuildUserUnitText(broken, "/r/"), "");
  EXPECT_EQ(BuildAutostartEntryText(broken, "/r/"), "");
  EXPECT_EQ(BuildAutostartEntryText(config, "/r\nExec=/bin/evil/"), "");
}

// The service side in this process: the dispatcher serves the control
// socket, the controller's stop reaches the handler, and the stop completes
// once the service has reported stopped.
TEST(FolderServiceTest, DispatcherCarriesControlsToTheHandler) {
  TestUserFolders user;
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
  const std::string status = registry + "/InProcess.status";
  EXPECT_NE(ReadFileBytes(status).find("Pid=" + std::to_string(getpid()) + "\n"), std::string::npos);
  EXPECT_NE(ReadFileBytes(status).find("Boot="), std::string::npos);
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
  // The process still runs, but the stopped service names none of it.
  EXPECT_EQ(ReadFileBytes(status), "State=1\nPid=0\nStart=0\n");
  EXPECT_FALSE(std::filesystem::exists(registry + "/InProcess.sock"));
  unsetenv("QORV_SERVICE_REGISTRY");
}

}  // namespace
