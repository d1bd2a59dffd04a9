// Each kind of control on a real display (an Xvfb server of the test's
// own): the widgets follow the controls, what the user does comes back into
// the controls, a resized window lays its controls out again. The screen is
// saved to <build>/test-output/forms/.
#include <gtest/gtest.h>

#include <string>

#include "foundation/strings.h"
#include "platform/forms/forms.h"
#include "platform/forms/forms_display.h"

// Last: it brings Xlib's macros.
#include <FL/Fl_Check_Button.H>
#include <FL/Fl_Choice.H>
#include <FL/Fl_Input.H>
#include <FL/Fl_Input_Choice.H>

#include "platform/forms/forms_test_display.h"

namespace {

using namespace qorv_forms_test;

// Builds one control of each kind the display layer maps to a widget; the fields keep the children
// so the test can reach their widgets and read back their state.
class EveryControlForm : public TQorvForm {
public:
  explicit EveryControlForm(TQorvComponent* owner) : TQorvForm(owner) {
    SetCaption(u"Every control");
    SetClientSize(420, 260);
    auto* top = Add<TQorvPanel>(u"Top");
    top->SetBounds({0, 0, 0, 36});
    top->SetAlign(TQorvAlign::kTop);
    auto* title = top->Add<TQorvLabel>(u"Title");
    title->SetBounds({8, 10, 10, 16});
    title->SetFont(TQorvFont{u"Tahoma", 13, true});
    title->SetCaption(u"Controls of the forms layer");
    name = Add<TQorvLabeledEdit>(u"Name");
    name->SetBounds({12, 64, 396, 24});
    name->SetAnchors(kAnchorLeft | kAnchorTop | kAnchorRight);
    name->GetEditLabel()->SetCaption(u"Name:");
    locked = Add<TQorvEdit>(u"Locked");
    locked->SetBounds({12, 96, 190, 24});
    locked->SetText(u"not editable");
    locked->SetEnabled(false);
    enabled = Add<TQorvCheckBox>(u"Enabled");
    enabled->SetBounds({212, 96, 196, 24});
    enabled->SetCaption(u"Enable the server");
    driver = Add<TQorvComboBox>(u"Driver");
    // Made non-editable before its items are set, so its widget is an Fl_Choice that shows the
    // item index; the folder box stays editable and gets an Fl_Input_Choice whose text is free.
    driver->SetEditable(false);
    driver->SetBounds({12, 130, 190, 24});
    driver->SetItems({u"SQLite", u"MySQL", u"MS SQL Server"});
    driver->SetItemIndex(0);
    folder = Add<TQorvComboBox>(u"Folder");
    folder->SetBounds({212, 130, 196, 24});
    folder->SetItems({u"/", u"/robot/"});
    // The text matches the second item, so the folder's widget starts with "/robot/" in its input.
    folder->SetText(u"/robot/");
    hidden = Add<TQorvButton>(u"Hidden");
    hidden->SetBounds({12, 170, 80, 28});
    hidden->SetCaption(u"Hidden");
    hidden->SetVisible(false);
    close = Add<TQorvButton>(u"Close");
    close->SetBounds({308, 220, 100, 28});
    close->SetCaption(u"&Close");
    close->SetAnchors(kAnchorRight | kAnchorBottom);
    // Cancel gives the widget Escape as its shortcut; pressing it clicks the button, and its modal
    // result ends ShowModal with kModalResultCancel.
    close->SetCancel(true);
    close->SetModalResult(kModalResultCancel);
  }

  TQorvLabeledEdit* name;
  TQorvEdit* locked;
  TQorvCheckBox* enabled;
  TQorvComboBox* driver;
  TQorvComboBox* folder;
  TQorvButton* hidden;
  TQorvButton* close;
};

// The suite starts Xvfb once. TearDown only hides the windows and removes the hooks: the display
// stays open, so the next SetUp's open call gives the first answer again.
class FormsDisplayTest : public ::testing::Test {
protected:
  static void SetUpTestSuite() { TestXvfb::Start(); }
  static void TearDownTestSuite() { TestXvfb::Stop(); }
  void SetUp() override {
    ASSERT_TRUE(TestXvfb::Start()) << "Xvfb did not start (package xvfb)";
    ASSERT_TRUE(QorvFormsOpenDisplay());
  }
  void TearDown() override { QorvFormsEnd(); }
};

TEST_F(FormsDisplayTest, WidgetsFollowTheControlsBothWays) {
  auto form = TQorvForm::MakeForm<EveryControlForm>(QorvApplication());
  EveryControlForm& f = *form;
  std::string output = std::string(QORV_TEST_OUTPUT_DIR) + "/forms/";
  Script script({
      [&] {
        Fl_Widget* window = f.GetPeer();
        // Shown, and the focus placed (on a loaded machine that can come a
        // tick later).
        if (window == nullptr || !window->visible() || Fl::focus() == nullptr) {
          // False while the window is not yet shown or focused, so the step is tried again later.
          return false;
        }
        // The first control that takes the focus has it.
        EXPECT_EQ(f.name->GetPeer(), Fl::focus());
        EXPECT_FALSE(f.locked->GetPeer()->active());
        EXPECT_FALSE(f.hidden->GetPeer()->visible());
        EXPECT_STREQ("not editable", static_cast<Fl_Input*>(f.locked->GetPeer())->value());
        EXPECT_EQ(0, static_cast<Fl_Choice*>(f.driver->GetPeer())->value());
        EXPECT_STREQ("/robot/", static_cast<Fl_Input_Choice*>(f.folder->GetPeer())->value());

        TypeText("robot one");
        EXPECT_EQ(u"robot one", f.name->GetText());
        EXPECT_TRUE(f.enabled->SetFocus());
        EXPECT_EQ(f.enabled->GetPeer(), Fl::focus());
        PressKey(' ', " ");
        EXPECT_TRUE(f.enabled->IsChecked());
        auto* choice = static_cast<Fl_Choice*>(f.driver->GetPeer());
        // Setting the value runs no callback, so do_callback stands in for the user's pick;
        // ChoiceCallback turns index 2 into the third item's text.
        choice->value(2);
        choice->do_callback();
        EXPECT_EQ(2, f.driver->GetItemIndex());
        EXPECT_EQ(u"MS SQL Server", f.driver->GetText());
        EXPECT_TRUE(f.folder->SetFocus());
        // End puts the cursor after "/robot/", so the typed x is appended; "/robot/x" matches no
        // item, so InputChoiceCallback reports index -1.
        PressKey(FL_End);
        TypeText("x");
        EXPECT_EQ(u"/robot/x", f.folder->GetText());
        EXPECT_EQ(-1, f.folder->GetItemIndex());

        // From the controls to the widgets.
        f.locked->SetText(u"changed by the form");
        EXPECT_STREQ("changed by the form", static_cast<Fl_Input*>(f.locked->GetPeer())->value());
        f.hidden->SetVisible(true);
        EXPECT_TRUE(f.hidden->GetPeer()->visible());

        // A larger window: anchored controls stretch or move with it.
        window->resize(window->x(), window->y(), 520, 300);
        EXPECT_EQ(520, f.GetClientWidth());
        EXPECT_EQ(496, f.name->GetWidth());
        EXPECT_EQ(496, f.name->GetPeer()->w());
        EXPECT_EQ(408, f.close->GetLeft());
        EXPECT_EQ(408, f.close->GetPeer()->x());
        EXPECT_EQ(260, f.close->GetPeer()->y());
        EXPECT_TRUE(SaveScreenshot(output + "every-control.png"));
        Then(FL_Escape);
        return true;
      },
  });
  script.Start();
  // When the loop ends, the window is deleted and every control's widget pointer is cleared,
  // including the children's.
  EXPECT_EQ(kModalResultCancel, f.ShowModal());
  EXPECT_TRUE(script.Finished());
  EXPECT_FALSE(script.TimedOut());
  EXPECT_EQ(nullptr, f.GetPeer());
  EXPECT_EQ(nullptr, f.name->GetPeer());
  // What the user did stays in the controls after the window has gone.
  EXPECT_EQ(u"robot one", f.name->GetText());
  EXPECT_TRUE(f.enabled->IsChecked());
}

}  // namespace
