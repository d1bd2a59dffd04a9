/*
 * Tests the application frame and its message boxes by installing recording functions through
 * SetQorvUiHooks, so no window is needed. The AppTest fixture resets the shared globals, records
 * every box the frame shows, counts calls to the initialize hook and sets a known title; TearDown
 * puts the default hooks back. The tests cover argument access, the exit code kept by Execute,
 * escaping exceptions reaching the error box and the program log, how box flags are completed, and
 * the standard-error answers given when no user-interface layer is installed.
 */
#include "foundation/app.h"

#include <gtest/gtest.h>

#include <stdexcept>
#include <string>
#include <vector>

#include "foundation/log.h"
#include "foundation/stream.h"
#include "foundation/strings.h"
#include "foundation/test_temp_folder.h"

namespace {

// What the installed message-box function saw.
struct ShownBox {
  std::u16string text;
  std::u16string caption;
  uint32_t flags = 0;
};
// Boxes in the order shown; each test clears it before acting, so a size check counts only the
// boxes from that step.
std::vector<ShownBox> g_shown;
bool g_stayOnTop = false;
int g_initializeCalls = 0;

// Answers IDYES, a button the default path never chooses for a plain box, so a test can see that
// ShowMessageBox passes the hook's answer back unchanged.
int32_t RecordBox(const std::u16string& text, const std::u16string& caption, uint32_t flags) {
  g_shown.push_back({text, caption, flags});
  return IDYES;
}

bool StayOnTop() {
  return g_stayOnTop;
}

void InitializeApplication() {
  ++g_initializeCalls;
}

// Installs recording hooks for a test and puts the defaults back after it.
class AppTest : public ::testing::Test {
protected:
  void SetUp() override {
    g_shown.clear();
    g_stayOnTop = false;
    g_initializeCalls = 0;
    // A default QorvUiHooks has all members null; all three are set here so that every path goes
    // through the recorders.
    QorvUiHooks hooks;
    hooks.showMessageBox = RecordBox;
    hooks.isActiveFormStayOnTop = StayOnTop;
    hooks.initializeApplication = InitializeApplication;
    SetQorvUiHooks(hooks);
    SetApplicationTitle(u"Test title");
  }
  // An all-null hook set puts back the standard-error default for the tests that follow.
  void TearDown() override { SetQorvUiHooks(QorvUiHooks{}); }
};

class ReturningApp : public CQorvApp {
public:
  using CQorvApp::CQorvApp;
  int32_t Run() override {
    // True only when Execute ran the initialize hook exactly once before calling Run.
    ranAfterInitialize = g_initializeCalls == 1;
    return 7;
  }
  bool ranAfterInitialize = false;
};

class ThrowingApp : public CQorvApp {
public:
  // Uses the default constructor, so the arguments come from the process's own command line.
  explicit ThrowingApp(bool standard) : m_standard(standard) {}
  int32_t Run() override {
    if (m_standard) {
      // The message holds UTF-8 bytes; the test expects the box to show them decoded to UTF-16,
      // while the int thrown below must give an empty box text.
      throw std::runtime_error("Disk \xE5\x85\xA8 full");
    }
    throw 42;
  }

private:
  bool m_standard;
};

TEST_F(AppTest, ArgumentsAsMainGaveThem) {
  const char* argv[] = {"/opt/tamsel/server/bin/TamselServer", "/ADDADMIN", "\xE4\xB8\xAD"};
  CQorvApp app(3, argv);
  EXPECT_EQ(3, app.GetArgumentCount());
  EXPECT_EQ(u"/opt/tamsel/server/bin/TamselServer", app.GetArgument(0));
  EXPECT_EQ(u"/ADDADMIN", app.GetArgument(1));
  EXPECT_EQ(u"\u4E2D", app.GetArgument(2));
  struct Case {
    int32_t index;
    bool ok;
  };
  // -1, 3 and 1000 lie outside 0 to 2; out starts as "stale" so the test sees that a failed
  // TryGetArgument empties it.
  for (Case c : {Case{-1, false}, Case{0, true}, Case{2, true}, Case{3, false}, Case{1000, false}}) {
    std::u16string out = u"stale";
    EXPECT_EQ(c.ok, app.TryGetArgument(c.index, out)) << c.index;
    if (!c.ok) {
      EXPECT_EQ(u"", out) << c.index;
      EXPECT_EQ(u"", app.GetArgument(c.index)) << c.index;
    }
  }
}

TEST_F(AppTest, ProgramWithoutArgumentsHasOne) {
  const char* argv[] = {"prog"};
  CQorvApp app(1, argv);
  EXPECT_EQ(1, app.GetArgumentCount());
  // Index 1 equals the count, so it is already outside the arguments.
  EXPECT_EQ(u"", app.GetArgument(1));
  std::u16string out;
  EXPECT_FALSE(app.TryGetArgument(-1, out));
  EXPECT_EQ(0, app.GetExitCode());
}

TEST_F(AppTest, DefaultArgumentsComeFromTheProcessCommandLine) {
  CQorvApp app;
  ASSERT_GE(app.GetArgumentCount(), 1);
  // Holds only while the test binary's path contains foundation_tests.
  EXPECT_NE(std::u16string::npos, app.GetArgument(0).find(u"foundation_tests"));
}

TEST_F(AppTest, ExecuteKeepsTheResultOfRun) {
  const char* argv[] = {"prog"};
  ReturningApp app(1, argv);
  app.Execute();
  EXPECT_EQ(7, app.GetExitCode());
  EXPECT_TRUE(app.ranAfterInitialize);
  EXPECT_TRUE(g_shown.empty());

  // The base Run returns 0, so Execute leaves the exit code at 0.
  CQorvApp base(1, argv);
  base.Execute();
  EXPECT_EQ(0, base.GetExitCode());
}

TEST_F(AppTest, EscapingExceptionIsShownAndFailsTheExit) {
  struct Case {
    bool standard;
    const char16_t* message;
  };
  for (Case c : {Case{true, u"Disk \u5168 full"}, Case{false, u""}}) {
    g_shown.clear();
    ThrowingApp app(c.standard);
    app.Execute();
    EXPECT_EQ(CQorvApp::kExceptionExitCode, app.GetExitCode());
    EXPECT_NE(0, app.GetExitCode());
    ASSERT_EQ(1u, g_shown.size());
    EXPECT_EQ(c.message, g_shown[0].text);
    EXPECT_EQ(u"Test title", g_shown[0].caption);
    EXPECT_EQ(MB_ICONERROR, g_shown[0].flags);
  }
}

TEST_F(AppTest, EscapingExceptionReachesTheOpenProgramLog) {
  TestTempFolder folder;
  ASSERT_TRUE(folder.IsValid());
  // The log is started and opened before Execute and ended before the file is loaded, so the test
  // reads back what the log wrote.
  QorvLogStart();
  ASSERT_TRUE(g_QorvLog->Open(folder.Text("app.log")));
  ThrowingApp app(true);
  app.Execute();
  QorvLogEnd();
  CQorvStream stream;
  ASSERT_TRUE(stream.LoadFromFile(folder.Text("app.log")));
  std::string content(reinterpret_cast<const char*>(stream.data), stream.size);
  // The line must contain " Exception: ", then the message bytes unchanged, then a CRLF ending.
  EXPECT_NE(std::string::npos, content.find(" Exception: Disk \xE5\x85\xA8 full\r\n"));
}

TEST_F(AppTest, MessageBoxFlagsAndCaption) {
  struct Case {
    uint32_t flags;
    bool stayOnTop;
    uint32_t shown;
  };
  // Flags 0 become MB_ICONINFORMATION, other flags are kept as given, and a stay-on-top form adds
  // MB_TOPMOST and MB_SETFOREGROUND.
  const Case cases[] = {
      {0, false, MB_ICONINFORMATION},
      {MB_ICONWARNING | MB_YESNO, false, MB_ICONWARNING | MB_YESNO},
      {0, true, MB_ICONINFORMATION | MB_TOPMOST | MB_SETFOREGROUND},
      {MB_ICONERROR, true, MB_ICONERROR | MB_TOPMOST | MB_SETFOREGROUND},
  };
  // No arguments at all is accepted; SetTitle on an app sets the process-wide title that
  // ShowMessageBox uses as its caption.
  CQorvApp app(0, nullptr);
  app.SetTitle(u"Tamsel Manager");
  for (const Case& c : cases) {
    g_shown.clear();
    g_stayOnTop = c.stayOnTop;
    EXPECT_EQ(IDYES, ShowMessageBox(u"Text", c.flags));
    ASSERT_EQ(1u, g_shown.size());
    EXPECT_EQ(c.shown, g_shown[0].flags) << c.flags;
    EXPECT_EQ(u"Tamsel Manager", g_shown[0].caption);
    EXPECT_EQ(u"Text", g_shown[0].text);
  }
  g_shown.clear();
  g_stayOnTop = false;
  ShowErrorMessageBox(u"Bad");
  ASSERT_EQ(1u, g_shown.size());
  EXPECT_EQ(MB_ICONERROR, g_shown[0].flags);
}

TEST_F(AppTest, WithoutAGuiBoxesGoToStandardErrorAndCommitToNothing) {
  // Drops the fixture's hooks so the default path runs; the title set in SetUp stays.
  SetQorvUiHooks(QorvUiHooks{});
  struct Case {
    uint32_t flags;
    int32_t answer;
    const char* line;
  };
  // Only OK gives IDOK, Yes/No gives IDNO, any box with Cancel gives IDCANCEL; the line is the
  // title, ": ", an "error: " or "warning: " prefix for those icons, then the UTF-8 text and a
  // newline.
  const Case cases[] = {
      {0, IDOK, "Test title: Saved \xE4\xB8\xAD\n"},
      {MB_ICONERROR, IDOK, "Test title: error: Saved \xE4\xB8\xAD\n"},
      {MB_YESNO | MB_ICONQUESTION, IDNO, "Test title: Saved \xE4\xB8\xAD\n"},
      {MB_OKCANCEL, IDCANCEL, "Test title: Saved \xE4\xB8\xAD\n"},
      {MB_YESNOCANCEL | MB_ICONWARNING, IDCANCEL, "Test title: warning: Saved \xE4\xB8\xAD\n"},
  };
  for (const Case& c : cases) {
    testing::internal::CaptureStderr();
    int32_t answer = ShowMessageBox(u"Saved \u4E2D", c.flags);
    std::string written = testing::internal::GetCapturedStderr();
    EXPECT_EQ(c.answer, answer) << c.flags;
    EXPECT_EQ(c.line, written) << c.flags;
  }
}

}  // namespace
