// The timer, posted work, progress bar and link label on a real display
// (an Xvfb server of the test's own), and a modal form shown while the main
// form runs.
#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <thread>

#include "platform/forms/forms.h"
#include "platform/forms/forms_controls.h"
#include "platform/forms/forms_display.h"

// Last: it brings Xlib's macros.
#include <FL/Fl_Progress.H>

#include "platform/forms/forms_test_display.h"

namespace {

using namespace qorv_forms_test;

class MainForm : public TQorvForm {
public:
  explicit MainForm(TQorvComponent* owner) : TQorvForm(owner) {
    SetCaption(u"Main");
    SetClientSize(360, 140);
    SetCentered(false);
    timer = Add<TQorvTimer>(u"TimerRefresh");
    timer->SetInterval(50);
    bar = Add<TQorvProgressBar>(u"ProgressBar");
    bar->SetBounds({10, 100, 340, 20});
    link = Add<TQorvLinkLabel>(u"LabelHomepage");
    link->SetBounds({10, 10, 10, 20});
    link->SetCaption(u"https://www.example.com/");
  }
  TQorvTimer* timer;
  TQorvProgressBar* bar;
  TQorvLinkLabel* link;
};

class Dialog : public TQorvForm {
public:
  explicit Dialog(TQorvComponent* owner) : TQorvForm(owner) {
    SetCaption(u"Dialog");
    SetClientSize(200, 80);
  }
};

class FormsControlsDisplayTest : public ::testing::Test {
protected:
  static void TearDownTestSuite() { TestXvfb::Stop(); }
  void SetUp() override {
    ASSERT_TRUE(TestXvfb::Start()) << "Xvfb did not start (package xvfb)";
  }
  void TearDown() override { QorvFormsEnd(); }
};

TEST_F(FormsControlsDisplayTest, MainFormRunsTimersPostedWorkAndAModalForm) {
  // Made before the display opens: the timer starts when it opens.
  auto form = TQorvForm::MakeForm<MainForm>(QorvApplication());
  auto dialog = TQorvForm::MakeForm<Dialog>(form.get());
  ASSERT_TRUE(QorvFormsOpenDisplay());
  std::string output = std::string(QORV_TEST_OUTPUT_DIR) + "/forms/";
  int ticks = 0;
  int postedRan = 0;
  bool modalSeen = false;
  bool mainShownDuringModal = false;
  int ticksDuringModal = 0;
  std::thread worker;
  form->timer->onTimer = [&] {
    ++ticks;
    form->bar->SetPosition(ticks * 10);
    if (ticks == 3) {
      // Work from another thread, while nothing else happens on the
      // display: the loop wakes for it.
      worker = std::thread([&] {
        for (int i = 0; i < 5; ++i) {
          QorvPostToGuiThread([&] { ++postedRan; });
        }
      });
    }
    if (ticks == 6 && !modalSeen) {
      modalSeen = true;
      // A modal form shown from the main form's timer: the main form and
      // its timer go on meanwhile.
      int before = ticks;
      Script script({[&] {
        if (ticks < before + 3) {
          return false;
        }
        mainShownDuringModal = form->IsShowing() && form->GetPeer()->visible();
        ticksDuringModal = ticks - before;
        EXPECT_TRUE(TQorvScreen::IsModalFormActive());
        EXPECT_EQ(dialog.get(), TQorvScreen::GetActiveForm());
        dialog->SetModalResult(kModalResultOk);
        return true;
      }});
      script.Start();
      EXPECT_EQ(kModalResultOk, dialog->ShowModal());
      EXPECT_FALSE(TQorvScreen::IsModalFormActive());
    }
    if (ticks == 12) {
      auto* bar = static_cast<Fl_Progress*>(form->bar->GetPeer());
      EXPECT_FLOAT_EQ(100.0f, bar->value());
      EXPECT_TRUE(SaveScreenshot(output + "main-form-controls.png"));
      form->Close();
    }
  };
  auto started = std::chrono::steady_clock::now();
  QorvFormsRunMainForm(*form);
  worker.join();
  EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(20));
  EXPECT_FALSE(form->IsShowing());
  EXPECT_GE(ticks, 12);
  EXPECT_EQ(5, postedRan);
  EXPECT_TRUE(modalSeen);
  EXPECT_TRUE(mainShownDuringModal);
  EXPECT_GE(ticksDuringModal, 3);
  EXPECT_TRUE(form->GetOwnTaskBarButton());
  EXPECT_EQ(nullptr, QorvFormsGetMainForm());
}

}  // namespace
