// The application utilities that need windows: the modal-form test without
// a display, bringing windows to the front on one (an Xvfb server of the
// test's own).
#include <gtest/gtest.h>

#include "platform/forms/forms.h"
#include "platform/forms/forms_display.h"
#include "servicehost/app_utils.h"

// Last: it brings Xlib's macros.
#include "platform/forms/forms_test_display.h"

namespace {

using namespace qorv_forms_test;

// A form with a fixed 200 by 100 client size, so both tests have windows with something to show.
class PlainForm : public TQorvForm {
public:
  explicit PlainForm(TQorvComponent* owner) : TQorvForm(owner) { SetClientSize(200, 100); }
};

TEST(AppUtilsFormsTest, ModalFormActiveOnlyWhileTheFrontFormIsModal) {
  auto outer = TQorvForm::MakeForm<PlainForm>(QorvApplication());
  auto inner = TQorvForm::MakeForm<PlainForm>(outer.get());
  EXPECT_FALSE(IsModalFormActive());
  std::vector<bool> seen;
  // The driver stands in for the modal loop. Trace: outer's ShowModal calls it (true), it runs
  // inner's ShowModal, which calls it again (true), then outer is in front again (true), giving
  // three entries.
  QorvFormsSetModalDriver([&](TQorvForm& shown) {
    seen.push_back(IsModalFormActive());
    if (&shown == outer.get()) {
      inner->ShowModal();
      seen.push_back(IsModalFormActive());
    }
    shown.SetModalResult(kModalResultOk);
  });
  outer->ShowModal();
  // Cleared because the driver captures locals of this test by reference.
  QorvFormsSetModalDriver(nullptr);
  EXPECT_EQ((std::vector<bool>{true, true, true}), seen);
  EXPECT_FALSE(IsModalFormActive());
  // Nothing to bring forward without windows.
  BringWindowToFront(nullptr);
  // Without a display the form has no peer, so both calls return at once; the check below shows
  // that none was created.
  BringWindowToFront(outer.get());
  BringApplicationToFront();
  EXPECT_EQ(nullptr, outer->GetPeer());
}

TEST(AppUtilsFormsTest, BringWindowToFrontRaisesAndActivatesIt) {
  ASSERT_TRUE(TestXvfb::Start()) << "Xvfb did not start (package xvfb)";
  ASSERT_TRUE(QorvFormsOpenDisplay());
  auto first = TQorvForm::MakeForm<PlainForm>(QorvApplication());
  auto second = TQorvForm::MakeForm<PlainForm>(QorvApplication());
  ASSERT_TRUE(first->Show());
  ASSERT_TRUE(second->Show());
  EXPECT_EQ(second.get(), TQorvScreen::GetActiveForm());
  EXPECT_TRUE(QorvFormsIsInFront(*second));
  EXPECT_FALSE(QorvFormsIsInFront(*first));
  BringWindowToFront(first.get());
  // Handles the pending events so the activation is seen before the checks.
  Fl::check();
  EXPECT_EQ(first.get(), TQorvScreen::GetActiveForm());
  EXPECT_EQ(first->GetPeer(), Fl::first_window());
  EXPECT_TRUE(QorvFormsIsInFront(*first));
  // An iconified window comes back.
  static_cast<Fl_Window*>(second->GetPeer())->iconize();
  // Iconizing is asynchronous: this waits at most 20 × 0.05 s = 1 s for the window to hide, and
  // below for it to come back.
  for (int i = 0; i < 20 && second->GetPeer()->visible(); ++i) {
    Fl::wait(0.05);
  }
  BringWindowToFront(second.get());
  for (int i = 0; i < 20 && !second->GetPeer()->visible(); ++i) {
    Fl::wait(0.05);
  }
  EXPECT_TRUE(second->GetPeer()->visible());
  EXPECT_EQ(second.get(), TQorvScreen::GetActiveForm());
  first->Close();
  second->Close();
  // The display is closed before its Xvfb server stops.
  QorvFormsEnd();
  TestXvfb::Stop();
}

}  // namespace
