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
#include "support/socket/socket_test_support.h"
#include "serverlist/server_entries.h"
#include "serverlist/server_list.h"
// Last: FLTK's X11 header defines Xlib's macros.
#include "platform/forms/forms_test_display.h"

namespace {

using namespace std::chrono_literals;

const std::string kShots = QORV_TEST_OUTPUT_DIR "/manager_main_window/";

// The waits below end when what they wait for happens (a window shows or
// goes, a manager ends); this limit only ends a wait for something that
// never comes. A sanitizer build of the manager on a busy machine takes
// well over ten seconds to show its window.
constexpr std::chrono::milliseconds kNeverCame = 180s;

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

int Xdo(const std::string& arguments) {
  return std::system(("xdotool " + arguments + " >/dev/null 2>&1").c_str());
}

bool WaitUntilGone(const std::string& name, std::chrono::milliseconds limit = kNeverCame) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < deadline) {
    if (Capture("xdotool search --onlyvisible --name '^" + name + "$' 2>/dev/null").empty()) {
      return true;
    }
    std::this_thread::sleep_for(100ms);
  }
  return false;
}

// The first visible window whose name is exactly the text, waited for.
std::string WaitForWindow(const std::string& name, std::chrono::milliseconds limit = kNeverCame) {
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

// Gives the window the keyboard focus, then the keys (xdotool's names).
void Keys(const std::string& window, const std::string& keys) {
  Xdo("windowfocus --sync " + window);
  Xdo("key --delay 80 " + keys);
  std::this_thread::sleep_for(300ms);
}

void TypeText(const std::string& window, const std::string& text) {
  Xdo("windowfocus --sync " + window);
  Xdo("type --delay 40 '" + text + "'");
  std::this_thread::sleep_for(200ms);
}

// A click at the point of the window (its client area's coordinates).
void ClickAt(const std::string& window, int x, int y) {
  Xdo("mousemove --window " + window + " " + std::to_string(x) + " " + std::to_string(y) +
      " click 1");
  std::this_thread::sleep_for(300ms);
}

// Waits until the condition holds (checked every 50 ms); whether it did.
template <typename Condition>
bool WaitUntil(Condition condition, std::chrono::milliseconds limit = kNeverCame) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (!condition()) {
    if (std::chrono::steady_clock::now() >= deadline) {
      return false;
    }
    std::this_thread::sleep_for(50ms);
  }
  return true;
}

// A click on a dialog's OK button (the left one of the bottom row).
void ClickOk(const std::string& dialog) {
  const std::string shell = Capture("xdotool getwindowgeometry --shell " + dialog);
  auto value = [&](const std::string& key) {
    const size_t at = shell.find(key + "=");
    return at == std::string::npos ? 0 : std::atoi(shell.c_str() + at + key.size() + 1);
  };
  ClickAt(dialog, value("WIDTH") / 4, value("HEIGHT") - 22);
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
  EXPECT_EQ(WaitManager(StartManager("", true), kNeverCame), 0);
  EXPECT_EQ(waitpid(m_manager, nullptr, WNOHANG), 0) << "the first manager ended";
  EXPECT_EQ(Capture("xdotool search --onlyvisible --name '^TamselManager$' | wc -l"), "1");

  // A copy in another folder is another manager: it opens its own window.
  const fs::path other = fs::path(m_folder.Path()) / "other";
  fs::create_directories(other / "server/bin");
  fs::create_directory_symlink(m_folder.Path() + "/server/dlls", other / "server/dlls");
  fs::create_directory_symlink(m_folder.Path() + "/lang", other / "lang");
  fs::copy_file(Bin() + "TamselManager", other / "server/bin/TamselManager");
  const std::string otherProgram = (other / "server/bin/TamselManager").string();
  pid_t second = fork();
  if (second == 0) {
    execl(otherProgram.c_str(), otherProgram.c_str(), nullptr);
    _exit(127);
  }
  EXPECT_TRUE(WaitUntil([&] {
    return Capture("xdotool search --onlyvisible --name '^TamselManager$' | wc -l") == "2" ||
           waitpid(second, nullptr, WNOHANG) != 0;
  }));
  EXPECT_EQ(waitpid(second, nullptr, WNOHANG), 0) << "the other folder's manager ended";
  EXPECT_TRUE(Shot("two_managers.png"));

  // /SHUTDOWN (no service installed) closes the running manager of its
  // own folder only.
  EXPECT_EQ(RunManager("/SHUTDOWN"), 0);
  EXPECT_EQ(WaitManager(m_manager, kNeverCame), 0);
  m_manager = -1;
  EXPECT_EQ(waitpid(second, nullptr, WNOHANG), 0) << "the other folder's manager ended";
  pid_t closer = fork();
  if (closer == 0) {
    unsetenv("DISPLAY");
    execl(otherProgram.c_str(), otherProgram.c_str(), "/SHUTDOWN", nullptr);
    _exit(127);
  }
  EXPECT_EQ(WaitManager(closer, kNeverCame), 0);
  EXPECT_EQ(WaitManager(second, kNeverCame), 0);
}

TEST_F(MainWindowDisplayTest, AddAWebServerSaveSwitchTheLanguageAndCloseOnRequest) {
  // The programs of the two kinds beside the manager, so that their add
  // commands show.
  for (const char* program : {"TamselDbServer", "TamselWebServer"}) {
    WriteFileBytes(Bin() + program, "");
  }
  CRobotServerList list;
  auto* db = new CRobotDbProcessParamItem();
  db->SetDbFilename(u"{appdir}robot.rbtdb");
  ASSERT_TRUE(list.Add(db));
  auto* off = new CRobotDbProcessParamItem();
  off->SetDbFilename(u"{appdir}old.rbtdb");
  off->SetListenPort(9092);
  off->SetEnabled(false);
  ASSERT_TRUE(list.Add(off));
  ASSERT_TRUE(list.SaveToFile(FromUtf8(Bin() + "Servers.xml")));

  // What the file must hold afterwards: the two entries and the default web
  // entry with the user name typed.
  CRobotServerList expected;
  ASSERT_TRUE(expected.LoadFromFile(FromUtf8(Bin() + "Servers.xml")));
  std::unique_ptr<CRobotProcessParamItem> web =
      MakeDefaultServerEntry(TRobotServerKind::kWeb, FromUtf8(Bin()));
  auto* webEntry = dynamic_cast<CRobotWebProcessParamItem*>(web.get());
  webEntry->SetUsername(u"robotweb");
  webEntry->SetPassword(FromUtf8(g_QorvDllKnl->PasswordDigest(u"")));
  ASSERT_TRUE(expected.Add(web.release()));
  ASSERT_TRUE(expected.SaveToFile(FromUtf8(m_folder.Path() + "/expected.xml")));

  m_manager = StartManager("", true);
  const std::string window = WaitForWindow("TamselManager");
  ASSERT_FALSE(window.empty());
  EXPECT_TRUE(Shot("list.png"));

  // Edit menu, "Add Web Server" (the second item).
  Keys(window, "alt+e");
  EXPECT_TRUE(Shot("edit_menu.png"));
  Keys(window, "Down Down Return");
  const std::string dialog = WaitForWindow("Edit web server");
  ASSERT_FALSE(dialog.empty());
  // The user name's edit (a click at its place in the dialog).
  ClickAt(dialog, 250, 294);
  TypeText(dialog, "robotweb");
  EXPECT_TRUE(Shot("web_server_dialog.png"));
  ClickOk(dialog);
  ASSERT_TRUE(WaitUntilGone("Edit web server"));
  EXPECT_TRUE(Shot("list_added.png"));

  // File menu, "Save" (Start and Stop are disabled and skipped).
  Keys(window, "alt+f");
  Keys(window, "Down Return");
  const std::string expectedFile = m_folder.Path() + "/expected.xml";
  WaitUntil([&] { return ReadFileBytes(Bin() + "Servers.xml") == ReadFileBytes(expectedFile); });
  EXPECT_EQ(ReadFileBytes(Bin() + "Servers.xml"), ReadFileBytes(m_folder.Path() + "/expected.xml"));

  // Another database server, left unsaved.
  Keys(window, "alt+e");
  Keys(window, "Down Return");
  const std::string dbDialog = WaitForWindow("Edit database server");
  ASSERT_FALSE(dbDialog.empty());
  TypeText(dbDialog, "extra.rbtdb");
  ClickOk(dbDialog);
  ASSERT_TRUE(WaitUntilGone("Edit database server"));

  // Language menu: Chinese (English, the current one, is disabled and
  // skipped), confirmed (OK is the box's default button).
  Keys(window, "alt+l");
  EXPECT_TRUE(Shot("language_menu.png"));
  Keys(window, "Down Return");
  std::this_thread::sleep_for(500ms);
  EXPECT_TRUE(Shot("language_question.png"));
  Xdo("key Return");
  WaitUntil([&] { return ReadFileBytes(Bin() + "lang.cfg").find("chs") != std::string::npos; });
  EXPECT_NE(ReadFileBytes(Bin() + "lang.cfg").find("lang=chs"), std::string::npos);
  EXPECT_TRUE(Shot("list_chinese.png"));

  // A close request from /UNINSTALL: the window closes without its
  // question about the unsaved entry, and the file stays as saved.
  EXPECT_EQ(RunManager("/UNINSTALL"), 0);
  EXPECT_EQ(WaitManager(m_manager, kNeverCame), 0);
  m_manager = -1;
  EXPECT_EQ(ReadFileBytes(Bin() + "Servers.xml"), ReadFileBytes(m_folder.Path() + "/expected.xml"));
}

TEST_F(MainWindowDisplayTest, TheStatusBarShowsTheRunningServiceAndStopStopsIt) {
  // The service runs once its database server listens.
  for (const char* program : {"TamselServer", "TamselDbServer"}) {
    fs::copy_file(std::string(QORV_STAGE_BIN_DIR) + program, Bin() + program);
  }
  fs::create_directory_symlink(fs::canonical(QORV_STAGE_DIR "words"), m_folder.Path() + "/words");
  CRobotServerList list;
  auto* db = new CRobotDbProcessParamItem();
  db->SetDbFilename(u"{appdir}robot.rbtdb");
  db->SetListenPort(qorv_test::FreeLoopbackPort());
  ASSERT_TRUE(list.Add(db));
  ASSERT_TRUE(list.SaveToFile(FromUtf8(Bin() + "Servers.xml")));
  ASSERT_EQ(RunManager("/INSTALL"), 0);
  ASSERT_TRUE(g_QorvService->Start());
  ASSERT_TRUE(WaitUntil([] { return g_QorvService->IsRunning(); }));

  m_manager = StartManager("", true);
  const std::string window = WaitForWindow("TamselManager");
  ASSERT_FALSE(window.empty());
  std::this_thread::sleep_for(1500ms);  // the status line's timer
  EXPECT_TRUE(Shot("status_running.png"));

  // File menu, "Stop" (Start is disabled and skipped), confirmed.
  Keys(window, "alt+f");
  EXPECT_TRUE(Shot("file_menu_running.png"));
  Keys(window, "Down Return");
  std::this_thread::sleep_for(500ms);
  EXPECT_TRUE(Shot("stop_question.png"));
  Xdo("key Return");
  EXPECT_TRUE(WaitUntil([] { return !g_QorvService->IsRunning(); }));
  std::this_thread::sleep_for(1500ms);
  EXPECT_TRUE(Shot("status_stopped.png"));

  EXPECT_EQ(RunManager("/UNINSTALL"), 0);
  EXPECT_EQ(WaitManager(m_manager, kNeverCame), 0);
  m_manager = -1;
  EXPECT_FALSE(g_QorvService->IsInstalled());
}

}  // namespace
