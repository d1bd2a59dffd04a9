// The add-administrator dialog on a real display: an Xvfb server of the
// test's own, the dialog filled through FLTK keyboard events as an operator
// types, the row checked in the knowledge base, and screenshots saved to
// <build>/test-output/add_admin_dialog/ for a person to look at.
#include <string>

#include "dbserver/dialogs/add_admin_dialog.h"
#include "dbserver/dialogs/add_admin_test_support.h"
#include "foundation/locale.h"
#include "platform/thread_messages.h"

// Last: it brings Xlib's macros.
#include "platform/forms/forms_test_display.h"

namespace {

using namespace qorv_forms_test;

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
  bool Screenshot(const std::string& name) { return SaveScreenshot(m_output + name + ".png"); }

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
  static void Type(const std::string& text) { TypeText(text); }

  std::string m_output;
};

TEST_F(AddAdminDisplayTest, FilledThroughKeyboardEvents) {
  Script script({
      [&] {
        TFormQorvFormAddAdminBase* dialog = ShownDialog();
        if (dialog == nullptr || Fl::focus() == nullptr) {
          return false;  // not shown yet, or the focus not yet placed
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

// A stop request to the program (WM_CLOSE, as a server reads SIGINT)
// closes the dialog as Cancel.
TEST_F(AddAdminDisplayTest, StopRequestClosesTheDialog) {
  Script script({
      [&] {
        if (ShownDialog() == nullptr) {
          return false;
        }
        EXPECT_TRUE(CreateThreadMessageQueue());
        EXPECT_TRUE(PostThreadMessage(CurrentThreadId(), WM_CLOSE, 0, 0));
        return true;
      },
  });
  script.Start();
  EXPECT_FALSE(ShowAddAdminDialog());
  EXPECT_TRUE(script.Finished());
  EXPECT_FALSE(script.TimedOut());
  EXPECT_EQ(0, UserCount());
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
