// The add-administrator dialog on a real display: an Xvfb server of the
// test's own, the dialog filled through FLTK keyboard events as an operator
// types, the row checked in the knowledge base, and screenshots saved to
// <build>/test-output/add_admin_dialog/ for a person to look at.
#include <fcntl.h>
#include <poll.h>
#include <sys/prctl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "dbserver/dialogs/add_admin_dialog.h"
#include "dbserver/dialogs/add_admin_test_support.h"
#include "foundation/locale.h"

// FLTK's X11 header last: Xlib's macros (None, Bool ...) would rewrite
// names of the headers above.
#include <FL/Fl.H>
#include <FL/Fl_Window.H>
#include <FL/x.H>

namespace {

// Runs a program and waits for it; its exit code, or -1.
int RunProgram(std::vector<std::string> args) {
  pid_t child = fork();
  if (child == 0) {
    std::vector<char*> argv;
    for (std::string& a : args) {
      argv.push_back(a.data());
    }
    argv.push_back(nullptr);
    execvp(argv[0], argv.data());
    _exit(127);
  }
  int status = 0;
  if (child < 0 || waitpid(child, &status, 0) != child || !WIFEXITED(status)) {
    return -1;
  }
  return WEXITSTATUS(status);
}

// A key a step presses after it is done (Enter on OK may open a message box
// and run its loop until a later step closes it).
int g_thenKey = 0;
void Then(int key) { g_thenKey = key; }

// Keys as the X server would hand them to FLTK, to the window shown last.
void PressKey(int key, const std::string& text = "", int state = 0) {
  static std::string buffer;
  buffer = text;
  Fl::e_keysym = key;
  Fl::e_text = buffer.data();
  Fl::e_length = static_cast<int>(buffer.size());
  Fl::e_state = state;
  Fl::handle(FL_KEYBOARD, Fl::first_window());
  Fl::flush();
}

// One script step on the event loop: true when done, false to be tried
// again on the next tick (waiting for a window to appear or go).
using Step = std::function<bool()>;

class Script {
public:
  explicit Script(std::vector<Step> steps) : m_steps(std::move(steps)) {}

  void Start() {
    m_started = std::chrono::steady_clock::now();
    Fl::add_timeout(0.2, Tick, this);
  }
  bool Finished() const { return m_next == m_steps.size(); }
  size_t StepsDone() const { return m_next; }
  bool TimedOut() const { return m_timedOut; }

private:
  static void Tick(void* data) {
    auto* script = static_cast<Script*>(data);
    if (script->Finished()) {
      return;
    }
    if (std::chrono::steady_clock::now() - script->m_started > std::chrono::seconds(30)) {
      // Stuck: close every window so the dialog's loop ends and the test
      // reports the step that never finished.
      script->m_timedOut = true;
      while (Fl_Window* window = Fl::first_window()) {
        window->hide();
      }
      return;
    }
    // The next tick is set first: a key pressed below may open a message
    // box, whose own loop must keep the script running.
    Fl::add_timeout(0.15, Tick, data);
    if (script->m_inStep) {
      return;  // a step waiting for the screen runs the loop itself
    }
    script->m_inStep = true;
    bool done = script->m_steps[script->m_next]();
    script->m_inStep = false;
    if (done) {
      ++script->m_next;
      if (g_thenKey != 0) {
        int key = g_thenKey;
        g_thenKey = 0;
        PressKey(key);
      }
    }
  }

  std::vector<Step> m_steps;
  size_t m_next = 0;
  bool m_timedOut = false;
  bool m_inStep = false;
  std::chrono::steady_clock::time_point m_started;
};

// An Xvfb server of the test program's own, on a display number it picks
// itself (-displayfd), for all the tests of this program (one display per
// process); it ends with the program, whatever way the program ends.
class TestXvfb {
public:
  static bool Start() {
    if (s_pid > 0) {
      return true;
    }
    int fds[2];
    if (pipe(fds) != 0) {
      return false;
    }
    s_pid = fork();
    if (s_pid == 0) {
      prctl(PR_SET_PDEATHSIG, SIGTERM);
      int null = open("/dev/null", O_RDWR);
      dup2(null, STDOUT_FILENO);
      dup2(null, STDERR_FILENO);
      close(fds[0]);
      std::string fd = std::to_string(fds[1]);
      execlp("Xvfb", "Xvfb", "-displayfd", fd.c_str(), "-screen", "0", "800x600x24", "-nolisten",
             "tcp", "-noreset", nullptr);
      _exit(127);
    }
    close(fds[1]);
    std::string number;
    pollfd p{fds[0], POLLIN, 0};
    char c = 0;
    while (poll(&p, 1, 15000) > 0 && read(fds[0], &c, 1) == 1 && c != '\n') {
      number += c;
    }
    close(fds[0]);
    if (number.empty()) {
      Stop();
      return false;
    }
    setenv("DISPLAY", (":" + number).c_str(), 1);
    return true;
  }
  static void Stop() {
    if (s_pid > 0) {
      kill(s_pid, SIGTERM);
      waitpid(s_pid, nullptr, 0);
    }
    s_pid = -1;
  }

private:
  static inline pid_t s_pid = -1;
};

class AddAdminDisplayTest : public AddAdminTest {
protected:
  static void SetUpTestSuite() { TestXvfb::Start(); }
  static void TearDownTestSuite() { TestXvfb::Stop(); }

  void SetUp() override {
    AddAdminTest::SetUp();
    m_output = std::string(QORV_TEST_OUTPUT_DIR) + "/add_admin_dialog/";
    std::filesystem::create_directories(m_output);
    ASSERT_TRUE(TestXvfb::Start()) << "Xvfb did not start (package xvfb)";
    // Message boxes on the display from here on.
    ASSERT_TRUE(QorvFormsOpenDisplay());
  }

  void TearDown() override {
    QorvFormsEnd();
    AddAdminTest::TearDown();
  }

  // Saves the screen as <name>.png in the output folder.
  bool Screenshot(const std::string& name) {
    // Whatever is waiting to be mapped, exposed and drawn first.
    for (int i = 0; i < 10; ++i) {
      XSync(fl_display, False);
      Fl::check();
      usleep(20000);
    }
    std::string file = m_output + name + ".png";
    std::filesystem::remove(file);
    return RunProgram({"import", "-window", "root", file}) == 0 &&
           std::filesystem::file_size(file) > 0;
  }

  static TFormQorvFormAddAdminBase* Dialog() {
    return dynamic_cast<TFormQorvFormAddAdminBase*>(TQorvScreen::GetActiveForm());
  }
  // The dialog, once its window is on the screen and no message box is.
  static TFormQorvFormAddAdminBase* ShownDialog() {
    TFormQorvFormAddAdminBase* dialog = Dialog();
    if (dialog == nullptr || dialog->GetPeer() == nullptr || !dialog->GetPeer()->visible() ||
        Fl::first_window() != dialog->GetPeer()) {
      return nullptr;
    }
    return dialog;
  }
  // The message box on top of the dialog (the window shown last), or null.
  static Fl_Window* MessageBox() {
    Fl_Window* top = Fl::first_window();
    TFormQorvFormAddAdminBase* dialog = Dialog();
    if (top == nullptr || dialog == nullptr || top == dialog->GetPeer() || !top->visible()) {
      return nullptr;
    }
    return top;
  }
  // Whether a box of the window shows the text.
  static bool Shows(Fl_Window& window, const std::string& text) {
    for (int i = 0; i < window.children(); ++i) {
      const char* label = window.child(i)->label();
      if (label != nullptr && std::string(label).find(text) != std::string::npos) {
        return true;
      }
    }
    return false;
  }

  // Waits for the message box, checks its text, saves the screen and
  // presses its button.
  Step MessageBoxStep(const std::string& text, const std::string& screenshot) {
    return [this, text, screenshot] {
      Fl_Window* box = MessageBox();
      if (box == nullptr) {
        return false;
      }
      EXPECT_TRUE(Shows(*box, text)) << text;
      EXPECT_TRUE(Screenshot(screenshot));
      Then(FL_Enter);
      return true;
    };
  }

  static void Key(int key, const std::string& text = "") { PressKey(key, text); }
  static void Type(const std::string& text) {
    for (char c : text) {
      Key(static_cast<unsigned char>(c), std::string(1, c));
    }
  }

  std::string m_output;
};

TEST_F(AddAdminDisplayTest, FilledThroughKeyboardEvents) {
  Script script({
      [&] {
        TFormQorvFormAddAdminBase* dialog = ShownDialog();
        if (dialog == nullptr) {
          return false;
        }
        // The first focus is on the user name.
        EXPECT_EQ(dialog->LabeledEditUsername->GetPeer(), Fl::focus());
        Type("admin");
        Key(FL_Tab);
        Type("Secret1");
        Key(FL_Tab);
        Type("Secret2");
        EXPECT_EQ(u"admin", dialog->LabeledEditUsername->GetText());
        EXPECT_EQ(u"Secret1", dialog->LabeledEditPassword->GetText());
        EXPECT_EQ(u"Secret2", dialog->LabeledEditRepeatPassword->GetText());
        EXPECT_TRUE(Screenshot("1-filled"));
        Then(FL_Enter);
        return true;
      },
      MessageBoxStep("The passwords you entered twice must be the same.", "2-passwords-differ"),
      [&] {
        TFormQorvFormAddAdminBase* dialog = ShownDialog();
        if (dialog == nullptr) {
          return false;
        }
        // The check moves the focus to the first password field (once the
        // message box has gone).
        if (Fl::focus() != dialog->LabeledEditPassword->GetPeer()) {
          return false;
        }
        Key(FL_Tab);
        Key(FL_End);
        for (int i = 0; i < 7; ++i) {
          Key(FL_BackSpace);
        }
        Type("Secret1");
        EXPECT_EQ(u"Secret1", dialog->LabeledEditRepeatPassword->GetText());
        Then(FL_Enter);
        return true;
      },
      MessageBoxStep("Add admin user admin success.", "3-added"),
  });
  script.Start();
  EXPECT_TRUE(ShowAddAdminDialog());
  EXPECT_TRUE(script.Finished()) << "stopped before step " << script.StepsDone() + 1;
  EXPECT_FALSE(script.TimedOut());

  CUserItem user;
  ASSERT_TRUE(ReadUser(u"admin", user));
  EXPECT_EQ(u"$USR;$SYSINFO;$ART;$TLK;$SET;", user.GetStringPurviews());
  EXPECT_TRUE(PasswordMatches(user, u"Secret1"));
  EXPECT_EQ(1, UserCount());
}

// In Chinese every caption comes from the shipped table and shows in a
// face that has the characters; Esc cancels.
TEST_F(AddAdminDisplayTest, ChineseCaptionsThenEscCancels) {
  QorvLocaleStart();
  ASSERT_TRUE(g_QorvLocale->LoadLanguageFile(
      u"chs", false, FromUtf8(std::string(QORV_STAGE_DIR) + "lang/tamsel_lang.chs")));
  ASSERT_TRUE(g_QorvLocale->SetThreadLanguage(u"chs"));
  Script script({
      [&] {
        TFormQorvFormAddAdminBase* dialog = ShownDialog();
        if (dialog == nullptr) {
          return false;
        }
        EXPECT_STREQ("添加管理员用户", dialog->GetPeer()->label());
        Type("admin");
        EXPECT_TRUE(Screenshot("4-chinese"));
        Then(FL_Escape);
        return true;
      },
  });
  script.Start();
  EXPECT_FALSE(ShowAddAdminDialog());
  EXPECT_TRUE(script.Finished());
  EXPECT_EQ(0, UserCount());
  g_QorvLocale->SetThreadLanguage(u"");
  QorvFormsUpdateLanguage();
  QorvLocaleEnd();
}

}  // namespace
