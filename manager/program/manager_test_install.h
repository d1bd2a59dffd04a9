// Test helper: a temporary installation of the manager (server/bin with
// TamselManager and SystemConfig.cfg, server/dlls linking the staged
// libraries, server/logs, lang) with a service registry and a runtime
// folder of its own, and the program run or started from it.
#pragma once

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <string>
#include <thread>

#include "foundation/strings.h"
#include "foundation/test_temp_folder.h"
#include "servicehost/qorv_service.h"

namespace fs = std::filesystem;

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
    // Automatic start writes into the user's configuration folder: one of
    // the test's own (and no service manager in the runtime folder).
    ASSERT_EQ(setenv("XDG_CONFIG_HOME", (root / "config").c_str(), 1), 0);
    QorvServiceStart();
    g_QorvService->SetServiceName(FromUtf8(kServiceName));
  }
  void TearDown() override {
    // A service a test left behind is stopped and removed with its folder.
    if (g_QorvService->IsInstalled()) {
      g_QorvService->Stop();
      g_QorvService->Uninstall();
    }
    QorvServiceEnd();
    unsetenv("QORV_SERVICE_REGISTRY");
    unsetenv("XDG_CONFIG_HOME");
  }

  // The desktop's autostart entry of the test's service.
  std::string AutostartEntry() const {
    return m_folder.Path() + "/config/autostart/" + kServiceName + ".desktop";
  }

  std::string Bin() const { return m_folder.Path() + "/server/bin/"; }
  std::string Log() const { return ReadFileBytes(m_folder.Path() + "/server/logs/TamselManager.log"); }

  // Starts the manager with the argument (none when empty); with
  // withDisplay false it runs without DISPLAY. The process id, or -1.
  pid_t StartManager(const std::string& argument, bool withDisplay) {
    pid_t child = fork();
    if (child == 0) {
      if (!withDisplay) {
        unsetenv("DISPLAY");
      }
      std::string program = Bin() + "TamselManager";
      if (argument.empty()) {
        execl(program.c_str(), program.c_str(), nullptr);
      } else {
        execl(program.c_str(), program.c_str(), argument.c_str(), nullptr);
      }
      _exit(127);
    }
    return child;
  }
  // Waits for the process (at most the time given); its exit code, or -1
  // (the process is killed when it has not ended by then).
  static int WaitManager(pid_t child, std::chrono::milliseconds limit = std::chrono::seconds(60)) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    int status = 0;
    while (child > 0) {
      pid_t done = waitpid(child, &status, WNOHANG);
      if (done == child) {
        return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
      }
      if (done < 0 || std::chrono::steady_clock::now() >= deadline) {
        kill(child, SIGKILL);
        waitpid(child, nullptr, 0);
        return -1;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return -1;
  }
  // Runs the manager without a display; its exit code, or -1.
  int RunManager(const std::string& argument) {
    return WaitManager(StartManager(argument, false));
  }

  TestTempFolder m_folder;
  std::string m_registry;
};

