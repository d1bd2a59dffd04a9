// The manager's main window as the operator meets it: the real TamselManager
// from a temporary installation, shown on an Xvfb display of the test's
// own, driven with xdotool (keys and clicks as the X server hands them on);
// screenshots go to test-output/manager_main_window/.
#include <gtest/gtest.h>

#include <cstdio>
#include <string>
#include <vector>

#include "foundation/dll_knl.h"
#include "manager/program/main_window_model.h"
#include "manager/program/manager_test_install.h"
#include "serverlist/server_entries.h"
#include "serverlist/server_list.h"
// Last: FLTK's X11 header defines Xlib's macros.
#include "platform/forms/forms_test_display.h"

namespace {

using namespace std::chrono_literals;

const std::string kShots = QORV_TEST_OUTPUT_DIR "/manager_main_window/";

// The output of a command line (xdotool's answers), trimmed.
std::string Capture(const std::string& command) {
  std::string out;
  if (FILE* pipe = popen(command.c_str(), "r")) {
    char buffer[256];
    while (fgets(buffer, sizeof(buffer), pipe) != nullptr) {
      out += buffer;
    }
    pclose(pipe);
  }
  while (!out.empty() && (out.back() == '\n' || out.back() == ' ')) {
    out.pop_back();
  }
  return out;
}

// The first visible window whose name is exactly the text, waited for.
std::string WaitForWindow(const std::string& name, std::chrono::milliseconds limit = 20s) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < deadline) {
    std::string ids = Capture("xdotool search --onlyvisible --name '^" + name + "$' 2>/dev/null");
    if (!ids.empty()) {
      return ids.substr(0, ids.find('\n'));
    }
    std::this_thread::sleep_for(100ms);
  }
  return {};
}

bool Shot(const std::string& name) {
  std::this_thread::sleep_for(300ms);
  std::filesystem::create_directories(kShots);
  return qorv_forms_test::RunProgram({"import", "-window", "root", kShots + name}) == 0;
}

class MainWindowDisplayTest : public ManagerProgramTest {
protected:
  void SetUp() override {
    if (std::system("command -v xdotool >/dev/null 2>&1") != 0) {
      GTEST_FAIL() << "xdotool is needed (scripts/packages.sh installs it)";
    }
    ASSERT_TRUE(qorv_forms_test::TestXvfb::Start());
    ManagerProgramTest::SetUp();
    QorvDllKnlStart();
    std::u16string error;
    ASSERT_TRUE(g_QorvDllKnl->LoadByName(kQorvKnlFileName, error, FromUtf8(QORV_STAGE_DLLS_DIR)))
        << ToUtf8(error);
  }
  void TearDown() override {
    if (m_manager > 0) {
      kill(m_manager, SIGKILL);
      waitpid(m_manager, nullptr, 0);
    }
    QorvDllKnlEnd();
    ManagerProgramTest::TearDown();
  }

  pid_t m_manager = -1;
};

TEST_F(MainWindowDisplayTest, ASecondStartIsHandedToTheFirstAndShutdownClosesIt) {
  CRobotServerList list;
  auto* db = new CRobotDbProcessParamItem();
  db->SetDbFilename(u"{appdir}robot.rbtdb");
  ASSERT_TRUE(list.Add(db));
  ASSERT_TRUE(list.SaveToFile(FromUtf8(Bin() + "Servers.xml")));

  m_manager = StartManager("", true);
  const std::string window = WaitForWindow("TamselManager");
  ASSERT_FALSE(window.empty());
  EXPECT_TRUE(Shot("main_window.png"));

  // A second start from the same folder reaches the first and ends.
  const auto started = std::chrono::steady_clock::now();
  EXPECT_EQ(WaitManager(StartManager("", true), 30s), 0);
  EXPECT_LT(std::chrono::steady_clock::now() - started, 15s);
  EXPECT_EQ(waitpid(m_manager, nullptr, WNOHANG), 0) << "the first manager ended";

  // /SHUTDOWN (no service installed) closes the running manager.
  EXPECT_EQ(RunManager("/SHUTDOWN"), 0);
  EXPECT_EQ(WaitManager(m_manager, 20s), 0);
  m_manager = -1;
}

}  // namespace
