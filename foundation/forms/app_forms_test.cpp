// CQorvApp::CreateMainFormAndRun on a real display (an Xvfb server of the
// test's own) and without one.
#include <gtest/gtest.h>

#include <string>

#include "foundation/app.h"
#include "platform/forms/forms.h"
#include "platform/forms/forms_controls.h"
#include "platform/forms/forms_display.h"
#include "platform/forms/forms_test_child.h"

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
  std::string err;
  int result = RunWithoutDisplay(
      [] {
        TestApp app;
        app.Execute();
        return app.mainForm != nullptr && app.mainForm->created && !app.mainForm->IsShowing() ? 0
                                                                                             : 1;
      },
      err);
  EXPECT_EQ(0, result);
  EXPECT_NE(std::string::npos, err.find("The window \"Main window\" needs a display")) << err;
}

}  // namespace
