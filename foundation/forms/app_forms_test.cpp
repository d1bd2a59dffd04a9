// CQorvApp::CreateMainFormAndRun on a real display (an Xvfb server of the
// test's own) and without one.
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <string>
#include <vector>

#include "foundation/app.h"
#include "platform/forms/forms.h"
#include "platform/forms/forms_controls.h"
#include "platform/forms/forms_display.h"

// Last: it brings Xlib's macros.
#include "platform/forms/forms_test_display.h"

namespace {

using namespace qorv_forms_test;

class SelfClosingForm : public TQorvForm {
public:
  explicit SelfClosingForm(TQorvComponent* owner) : TQorvForm(owner) {
    SetCaption(u"&Main window");
    SetClientSize(300, 100);
    timer = Add<TQorvTimer>(u"Timer");
    timer->SetInterval(100);
    timer->onTimer = [this] {
      shownWhileRunning = IsShowing() && GetPeer() != nullptr && GetPeer()->visible();
      mainWhileRunning = QorvFormsGetMainForm() == this;
      if (++ticks >= 3) {
        Close();
      }
    };
  }
  void DoCreate() override { created = true; }
  void DoClose(TQorvCloseAction& action) override {
    // The first close is refused, as a form with unsaved changes may.
    if (++closeAsked == 1) {
      action = TQorvCloseAction::kNone;
    }
  }

  TQorvTimer* timer;
  bool created = false;
  bool shownWhileRunning = false;
  bool mainWhileRunning = false;
  int ticks = 0;
  int closeAsked = 0;
};

class TestApp : public CQorvApp {
public:
  int32_t Run() override {
    CreateMainFormAndRun<SelfClosingForm>(mainForm);
    return 0;
  }
  TQorvFormPtr<SelfClosingForm> mainForm;
};

TEST(AppFormsTest, MainFormRunsUntilItCloses) {
  ASSERT_TRUE(TestXvfb::Start()) << "Xvfb did not start (package xvfb)";
  TestApp app;
  app.Execute();
  TestXvfb::Stop();
  ASSERT_NE(nullptr, app.mainForm);
  SelfClosingForm& form = *app.mainForm;
  EXPECT_TRUE(form.created);
  EXPECT_TRUE(form.shownWhileRunning);
  EXPECT_TRUE(form.mainWhileRunning);
  EXPECT_TRUE(form.GetOwnTaskBarButton());
  EXPECT_GE(form.ticks, 4);  // the refused close kept it running
  EXPECT_EQ(2, form.closeAsked);
  EXPECT_FALSE(form.IsShowing());
  EXPECT_EQ(nullptr, QorvFormsGetMainForm());
  EXPECT_EQ(0, app.GetExitCode());
}

// Without a display the main form cannot be shown: an error box (the
// standard error stream here) says so, and the loop does not run.
TEST(AppFormsTest, WithoutDisplayTheMainFormSaysWhy) {
  int pipeFds[2];
  ASSERT_EQ(0, pipe(pipeFds));
  pid_t child = fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    unsetenv("DISPLAY");
    dup2(pipeFds[1], STDERR_FILENO);
    TestApp app;
    app.Execute();
    _exit(app.mainForm != nullptr && app.mainForm->created && !app.mainForm->IsShowing() ? 0 : 1);
  }
  close(pipeFds[1]);
  std::string err;
  char buffer[256];
  ssize_t n;
  while ((n = read(pipeFds[0], buffer, sizeof buffer)) > 0) {
    err.append(buffer, static_cast<size_t>(n));
  }
  close(pipeFds[0]);
  int status = 0;
  ASSERT_EQ(child, waitpid(child, &status, 0));
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(0, WEXITSTATUS(status));
  EXPECT_NE(std::string::npos, err.find("The window \"Main window\" needs a display")) << err;
}

}  // namespace
