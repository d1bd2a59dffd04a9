/*
 * Builds a modal dialog that asks for an administrator's name and password, entered twice, and
 * stores a new user with admin purviews in the knowledge base. The constructor lays out three
 * labeled edits and resizes the base form's buttons, and FormCreate translates the edits' labels
 * after the base form's own creation. CheckInput rejects bad input and focuses the field at fault.
 * ApplyInput turns the password into a digest through the kernel library and hands it to
 * AddAdminUser, then logs and shows the outcome. ShowAddAdminDialog creates the form and reports
 * whether it closed with OK.
 */
#include "dbserver/dialogs/add_admin_dialog.h"

#include <exception>

#include "dbserver/storage/robot_additions.h"
#include "dbserver/storage/robot_db.h"
#include "foundation/app.h"
#include "foundation/dll_knl.h"
#include "foundation/locale.h"
#include "foundation/log.h"
#include "foundation/strings.h"

namespace {

TQorvLabeledEdit* AddLabeledEdit(TQorvPanel& panel, const char16_t* name, const TQorvRect& bounds,
                                 const char16_t* label) {
  // Anchored left, top and right, so the edit stretches with the panel's width.
  TQorvLabeledEdit* edit = panel.Add<TQorvLabeledEdit>(name);
  edit->SetBounds(bounds);
  edit->SetAnchors(kAnchorLeft | kAnchorTop | kAnchorRight);
  edit->GetEditLabel()->SetCaption(label);
  return edit;
}

void WriteProgramLog(const std::u16string& text) {
  // Without the program log the text is only shown, not recorded.
  if (g_QorvLog != nullptr) {
    g_QorvLog->WriteLine(text);
  }
}

}  // namespace

TFormQorvFormAddAdminBase::TFormQorvFormAddAdminBase(TQorvComponent* owner)
    : TFormQorvBaseDialogForm(owner) {
  SetCaption(u"Add admin user");
  SetClientSize(506, 242);
  LabelStatus->SetCaption(u"Create admin user to database.");
  LabelStatus->SetFontHeight(15);

  LabeledEditUsername = AddLabeledEdit(*PanelMain, u"LabeledEditUsername", {16, 23, 476, 22},
                                       u"Please input admin user name:");
  LabeledEditUsername->SetFont(TQorvFont{u"Tahoma", 12, false});
  LabeledEditUsername->SetAutoSelect(false);
  LabeledEditPassword = AddLabeledEdit(*PanelMain, u"LabeledEditPassword", {16, 71, 476, 26},
                                       u"Please input password:");
  LabeledEditPassword->SetPasswordChar(u'*');
  LabeledEditRepeatPassword =
      AddLabeledEdit(*PanelMain, u"LabeledEditRepeatPassword", {16, 119, 476, 26},
                     u"Please input password again:");
  LabeledEditRepeatPassword->SetPasswordChar(u'*');

  // Bounds are left, top, width, height: OK spans 16 to 310 and Cancel 316 to 492, the same right
  // edge as the edits (16 + 476 = 492).
  ButtonOk->SetBounds({16, ButtonOk->GetTop(), 294, ButtonOk->GetHeight()});
  ButtonOk->SetFontHeight(15);
  ButtonCancel->SetBounds({316, ButtonCancel->GetTop(), 176, ButtonCancel->GetHeight()});
  ButtonCancel->SetFontHeight(15);

  SetActiveControl(LabeledEditUsername);
}

void TFormQorvFormAddAdminBase::FormCreate() {
  TFormQorvBaseDialogForm::FormCreate();
  // The captions set in the constructor are translated only here, after the base form's own
  // creation.
  QorvTranslateControlCaption(*LabeledEditUsername->GetEditLabel());
  QorvTranslateControlCaption(*LabeledEditPassword->GetEditLabel());
  QorvTranslateControlCaption(*LabeledEditRepeatPassword->GetEditLabel());
}

bool TFormQorvFormAddAdminBase::CheckInput() {
  if (LabeledEditUsername->GetText().empty()) {
    ShowMessageBox(QorvTranslate(u"User name can't be empty."), MB_ICONINFORMATION);
    LabeledEditUsername->SetFocus();
    return false;
  }
  // The match is checked before emptiness, so two empty entries reach the empty-password message;
  // focus goes to the first password field.
  if (LabeledEditPassword->GetText() != LabeledEditRepeatPassword->GetText()) {
    ShowMessageBox(QorvTranslate(u"The passwords you entered twice must be the same."),
                   MB_ICONINFORMATION);
    LabeledEditPassword->SetFocus();
    return false;
  }
  // An administrator without a password could be logged in as by anyone.
  if (LabeledEditPassword->GetText().empty()) {
    ShowMessageBox(QorvTranslate(u"Password can't be empty."), MB_ICONINFORMATION);
    LabeledEditPassword->SetFocus();
    return false;
  }
  return true;
}

bool TFormQorvFormAddAdminBase::ApplyInput() {
  std::u16string username = LabeledEditUsername->GetText();
  std::u16string password = LabeledEditPassword->GetText();
  // The empty-name check is repeated here, so ApplyInput never stores a user without a name.
  if (username.empty()) {
    ShowErrorMessageBox(QorvTranslate(u"User name can't be empty."));
    return false;
  }
  std::u16string message;
  // The digest is empty when the kernel library is absent, and the user is then not stored.
  std::string digest = g_QorvDllKnl != nullptr ? g_QorvDllKnl->PasswordDigest(password) : "";
  bool added = false;
  if (digest.empty()) {
    // Without the kernel library no digest can be made; storing the user
    // anyway would leave an administrator who can never log in.
    message = QorvTranslate(u"The password digest can't be made.");
  } else {
    added = AddAdminUser(username, FromUtf8(digest), message);
  }
  if (added) {
    std::u16string text = QorvFormatText(u"Add admin user %s success.", username);
    WriteProgramLog(text);
    ShowMessageBox(text, MB_ICONINFORMATION);
    return true;
  }
  // The message is either the digest failure or whatever AddAdminUser reported.
  std::u16string text =
      QorvFormatText(u"Add admin user %s failed,error message is:%s.", username, message);
  WriteProgramLog(text);
  ShowErrorMessageBox(text);
  return false;
}

bool TFormQorvFormAddAdmin::AddAdminUser(const std::u16string& username,
                                         const std::u16string& digest, std::u16string& message) {
  // Cleared first, so no stale text from the caller appears in the failure message.
  message.clear();
  if (g_RobotDB == nullptr || !g_RobotDB->IsOpen()) {
    message = QorvTranslate(u"The knowledge base is not open.");
    return false;
  }
  CUserItem user;
  user.SetUsername(username);
  user.SetPassword(digest);
  // The purviews are set on the record before it is stored, so the user is added with them.
  GrantAdminPurviews(user);
  return g_RobotDB->AddUser(true, user, message);
}

bool ShowAddAdminDialog() {
  TQorvFormPtr<TFormQorvFormAddAdmin> form;
  try {
    // A form that cannot be made shows the exception's text and counts as not confirmed.
    form = TQorvForm::MakeForm<TFormQorvFormAddAdmin>(GetModalOwner());
  } catch (const std::exception& error) {
    ShowErrorMessageBox(FromUtf8(error.what()));
    return false;
  }
  int32_t result = form->ShowModal();
  // The form is released before the comparison; the modal result has already been copied into
  // result.
  form.reset();
  return result == kModalResultOk;
}
