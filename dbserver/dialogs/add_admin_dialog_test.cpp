/*
 * Tests the add-administrator dialog with no display. The AddAdminTest fixture opens a knowledge
 * base and records message boxes instead of showing them. A modal driver, set by
 * QorvFormsSetModalDriver before ShowAddAdminDialog, acts as the operator while the dialog is
 * modal. Each test then checks the recorded box texts and icon flags, and the stored users through
 * ReadUser, PasswordMatches and UserCount. TearDown clears the driver, so every test that shows
 * the dialog sets its own.
 */
#include "dbserver/dialogs/add_admin_dialog.h"

#include <gtest/gtest.h>

#include <string>

#include "dbserver/dialogs/add_admin_test_support.h"
#include "foundation/locale.h"

namespace {

// Fills the dialog as an operator would and presses OK.
void Fill(TQorvForm& form, const std::u16string& name, const std::u16string& password,
          const std::u16string& repeat) {
  // The cast assumes the driver is handed the add-admin dialog. It lets one helper serve every
  // modal run.
  auto& dialog = static_cast<TFormQorvFormAddAdminBase&>(form);
  dialog.LabeledEditUsername->SetText(name);
  dialog.LabeledEditPassword->SetText(password);
  dialog.LabeledEditRepeatPassword->SetText(repeat);
  // This is the OK path: CheckInput, then ApplyInput. When either refuses, the modal result stays
  // kModalResultNone, so a driver can fill the dialog again.
  dialog.ClickDefaultButton();
}

TEST_F(AddAdminTest, DialogAsDesigned) {
  // These sizes and bounds pin the designed layout. Any change to the form's layout must update
  // the numbers here.
  auto dialog = TQorvForm::MakeForm<TFormQorvFormAddAdmin>(GetModalOwner());
  EXPECT_EQ(u"Add admin user", dialog->GetCaption());
  EXPECT_EQ(506, dialog->GetClientWidth());
  EXPECT_EQ(242, dialog->GetClientHeight());
  EXPECT_EQ(160, dialog->PanelMain->GetHeight());
  EXPECT_EQ(u"Create admin user to database.", dialog->LabelStatus->GetCaption());
  EXPECT_EQ(dialog->LabeledEditUsername, dialog->GetActiveControl());
  EXPECT_FALSE(dialog->LabeledEditUsername->GetAutoSelect());
  // A password char of 0 shows the name as typed. Both password fields mask their input with '*'.
  EXPECT_EQ(0, dialog->LabeledEditUsername->GetPasswordChar());
  EXPECT_EQ(u'*', dialog->LabeledEditPassword->GetPasswordChar());
  EXPECT_EQ(u'*', dialog->LabeledEditRepeatPassword->GetPasswordChar());
  EXPECT_EQ((TQorvRect{16, 71, 476, 26}), dialog->LabeledEditPassword->GetBounds());
  EXPECT_EQ(u"Please input password again:", dialog->LabeledEditRepeatPassword->GetPrompt());
  EXPECT_EQ((TQorvRect{16, 6, 294, 28}), dialog->ButtonOk->GetBounds());
  EXPECT_EQ(15, dialog->ButtonCancel->GetFont().height);
}

// CheckInput in order: empty name, different passwords (case counts),
// empty password; each an information box with the focus on the field.
TEST_F(AddAdminTest, CheckInputTable) {
  // message is null for accepted input. focus is a control name, resolved with FindControl.
  const struct {
    std::u16string name, password, repeat;
    const char16_t* message;  // null: accepted
    const char16_t* focus;
  } cases[] = {
      {u"", u"Abc", u"Abc", u"User name can't be empty.", u"LabeledEditUsername"},
      {u"", u"a", u"b", u"User name can't be empty.", u"LabeledEditUsername"},
      {u"admin", u"Abc", u"abc", u"The passwords you entered twice must be the same.",
       u"LabeledEditPassword"},
      {u"admin", u"Abc", u"", u"The passwords you entered twice must be the same.",
       u"LabeledEditPassword"},
      {u"admin", u"", u"", u"Password can't be empty.", u"LabeledEditPassword"},
      {u" admin ", u"Abc", u"Abc", nullptr, nullptr},
  };
  // Each case gets a new dialog, so texts and focus from the previous case cannot carry over.
  for (const auto& c : cases) {
    auto dialog = TQorvForm::MakeForm<TFormQorvFormAddAdmin>(GetModalOwner());
    RecordedBoxes().clear();
    // The focus starts on OK, so the check below proves CheckInput moved it. For example, "Abc"
    // against "abc" must end with the focus on LabeledEditPassword.
    dialog->SetActiveControl(dialog->ButtonOk);
    dialog->LabeledEditUsername->SetText(c.name);
    dialog->LabeledEditPassword->SetText(c.password);
    dialog->LabeledEditRepeatPassword->SetText(c.repeat);
    // CheckInput is called directly. It only validates, which is why " admin " is accepted but
    // never stored.
    bool accepted = dialog->CheckInput();
    EXPECT_EQ(c.message == nullptr, accepted) << ToUtf8(c.name);
    if (c.message != nullptr) {
      ASSERT_EQ(1u, RecordedBoxes().size());
      EXPECT_EQ(c.message, RecordedBoxes()[0].text);
      EXPECT_EQ(MB_ICONINFORMATION, RecordedBoxes()[0].flags);
      EXPECT_EQ(dialog->FindControl(c.focus), dialog->GetActiveControl());
    } else {
      EXPECT_TRUE(RecordedBoxes().empty());
    }
  }
  // No case got past CheckInput, so even the accepted one left no user.
  EXPECT_EQ(0, UserCount());
}

TEST_F(AddAdminTest, AcceptedInputStoresAnAdministrator) {
  // The leading blank is kept in the stored name. It also gives the two blanks in "user  Admin
  // One" in the success text.
  QorvFormsSetModalDriver([](TQorvForm& form) { Fill(form, u" Admin One", u"Secret1", u"Secret1"); });
  EXPECT_TRUE(ShowAddAdminDialog());
  CUserItem user;
  ASSERT_TRUE(ReadUser(u" Admin One", user));  // blanks kept as typed
  EXPECT_EQ(u" Admin One", user.GetUsername());
  EXPECT_EQ(u"$USR;$SYSINFO;$ART;$TLK;$SET;", user.GetStringPurviews());
  EXPECT_TRUE(PasswordMatches(user, u"Secret1"));
  // Only the first letter's case differs, so the digest is case-sensitive.
  EXPECT_FALSE(PasswordMatches(user, u"secret1"));
  ASSERT_EQ(1u, RecordedBoxes().size());
  EXPECT_EQ(u"Add admin user  Admin One success.", RecordedBoxes()[0].text);
  EXPECT_EQ(MB_ICONINFORMATION, RecordedBoxes()[0].flags);
}

// A name that exists (in any letter case): the error box with the knowledge
// base's message, the dialog stays open; another name then succeeds.
TEST_F(AddAdminTest, ExistingNameKeepsTheDialogOpen) {
  // The first run stores "admin" so that the second run meets a name that already exists.
  QorvFormsSetModalDriver([](TQorvForm& form) { Fill(form, u"admin", u"pw", u"pw"); });
  ASSERT_TRUE(ShowAddAdminDialog());
  RecordedBoxes().clear();

  int attempts = 0;
  // Both fills happen inside one modal session. The refused "ADMIN" leaves the dialog open, and
  // "admin2" then closes it with OK.
  QorvFormsSetModalDriver([&](TQorvForm& form) {
    Fill(form, u"ADMIN", u"other", u"other");
    ++attempts;
    EXPECT_EQ(kModalResultNone, form.GetModalResult());
    Fill(form, u"admin2", u"other", u"other");
    ++attempts;
  });
  EXPECT_TRUE(ShowAddAdminDialog());
  EXPECT_EQ(2, attempts);
  ASSERT_EQ(2u, RecordedBoxes().size());
  // The knowledge base's own message ends with a period. The dialog's text then adds another,
  // giving "..".
  EXPECT_EQ(u"Add admin user ADMIN failed,error message is:User ADMIN already exist..",
            RecordedBoxes()[0].text);
  EXPECT_EQ(MB_ICONERROR, RecordedBoxes()[0].flags);
  EXPECT_EQ(u"Add admin user admin2 success.", RecordedBoxes()[1].text);
  CUserItem first;
  ASSERT_TRUE(ReadUser(u"admin", first));
  EXPECT_TRUE(PasswordMatches(first, u"pw"));  // untouched by the refused attempt
  EXPECT_EQ(2, UserCount());
}

TEST_F(AddAdminTest, RefusedNameOrClosedKnowledgeBaseFails) {
  QorvFormsSetModalDriver([](TQorvForm& form) {
    Fill(form, u"a/b", u"pw", u"pw");  // a character user names may not hold
    EXPECT_EQ(kModalResultNone, form.GetModalResult());
    // Closing the knowledge base while the dialog is still open makes the next attempt fail inside
    // AddAdminUser rather than in CheckInput.
    g_RobotDB->CloseQuiet();
    Fill(form, u"admin", u"pw", u"pw");
    EXPECT_EQ(kModalResultNone, form.GetModalResult());
    form.ClickCancelButton();
  });
  EXPECT_FALSE(ShowAddAdminDialog());
  ASSERT_EQ(2u, RecordedBoxes().size());
  EXPECT_EQ(MB_ICONERROR, RecordedBoxes()[0].flags);
  // Only the prefix is checked (find returns 0), because the reason comes from the knowledge base.
  EXPECT_EQ(0u, RecordedBoxes()[0].text.find(u"Add admin user a/b failed,error message is:"));
  EXPECT_EQ(u"Add admin user admin failed,error message is:The knowledge base is not open..",
            RecordedBoxes()[1].text);
}

// Without the kernel library no digest can be made: nothing is stored
// (an administrator without a usable password would be stored otherwise).
TEST_F(AddAdminTest, NoDigestNoUser) {
  CQorvDllKnl* knl = g_QorvDllKnl;
  g_QorvDllKnl = nullptr;
  QorvFormsSetModalDriver([](TQorvForm& form) {
    Fill(form, u"admin", u"pw", u"pw");
    // Closing without OK makes ShowAddAdminDialog return false.
    form.Close();
  });
  bool shown = ShowAddAdminDialog();
  g_QorvDllKnl = knl;
  EXPECT_FALSE(shown);
  ASSERT_EQ(1u, RecordedBoxes().size());
  EXPECT_EQ(u"Add admin user admin failed,error message is:The password digest can't be made..",
            RecordedBoxes()[0].text);
  EXPECT_EQ(0, UserCount());
}

TEST_F(AddAdminTest, CancelStoresNothing) {
  QorvFormsSetModalDriver([](TQorvForm& form) {
    auto& dialog = static_cast<TFormQorvFormAddAdminBase&>(form);
    dialog.LabeledEditUsername->SetText(u"admin");
    // Cancel runs no check, so no box is recorded even though a name was typed.
    dialog.ClickCancelButton();
  });
  EXPECT_FALSE(ShowAddAdminDialog());
  EXPECT_TRUE(RecordedBoxes().empty());
  EXPECT_EQ(0, UserCount());
}

// Every caption of the dialog has its line in the shipped Chinese table.
TEST_F(AddAdminTest, ShippedChineseTableCaptionsEveryControl) {
  // The language is set before the dialog is made, so the dialog's captions come from the Chinese
  // table.
  QorvLocaleStart();
  ASSERT_TRUE(g_QorvLocale->LoadLanguageFile(
      u"chs", false, FromUtf8(std::string(QORV_STAGE_DIR) + "lang/tamsel_lang.chs")));
  ASSERT_TRUE(g_QorvLocale->SetThreadLanguage(u"chs"));
  auto dialog = TQorvForm::MakeForm<TFormQorvFormAddAdmin>(GetModalOwner());
  const TQorvControl* controls[] = {
      dialog.get(),
      dialog->LabelStatus,
      dialog->ButtonOk,
      dialog->ButtonCancel,
      dialog->LabeledEditUsername->GetEditLabel(),
      dialog->LabeledEditPassword->GetEditLabel(),
      dialog->LabeledEditRepeatPassword->GetEditLabel(),
  };
  for (const TQorvControl* control : controls) {
    const std::u16string& caption = control->GetCaption();
    bool hasChinese = false;
    for (char16_t c : caption) {
      // 0x4E00–0x9FFF is the CJK Unified Ideographs block. One character from it counts as a
      // translated caption.
      hasChinese = hasChinese || (c >= 0x4E00 && c <= 0x9FFF);
    }
    EXPECT_TRUE(hasChinese) << ToUtf8(control->GetName()) << ": " << ToUtf8(caption);
  }
  // The dialog is destroyed first. Then the default language is restored and the locale ended, so
  // no form or language setting carries into later tests.
  dialog.reset();
  g_QorvLocale->SetThreadLanguage(u"");
  QorvLocaleEnd();
}

}  // namespace
