// The add-administrator dialog of the database server's "/ADDADMIN" mode:
// an operator types a user name and the password twice, and a user with
// the administrator purviews is stored in the open knowledge base.
//
// The program calls ShowAddAdminDialog with g_RobotDB open and the kernel
// library (g_QorvDllKnl) loaded. Where no display can be opened the same
// questions are asked on the terminal (the password without echo), with
// the same checks and messages; with no terminal either, an error is
// written to the standard error stream and the dialog counts as cancelled.
#pragma once

#include <string>

#include "dbserver/dialogs/base_forms.h"

class TFormQorvFormAddAdminBase : public TFormQorvBaseDialogForm {
public:
  explicit TFormQorvFormAddAdminBase(TQorvComponent* owner);

  // The base dialog's captions, then the three edit labels, translated.
  void FormCreate() override;
  // Empty user name, then the two passwords differ, then an empty password:
  // an information box, the focus on the field, false.
  bool CheckInput() override;
  // Stores the user through AddAdminUser with the password digest; tells
  // the operator (and the program log) whether it worked.
  bool ApplyInput() override;

  // Stores a user of that name and password digest; false with the reason
  // in message.
  virtual bool AddAdminUser(const std::u16string& username, const std::u16string& digest,
                            std::u16string& message) = 0;

  TQorvLabeledEdit* LabeledEditUsername;
  TQorvLabeledEdit* LabeledEditPassword;
  TQorvLabeledEdit* LabeledEditRepeatPassword;
};

// The database server's dialog: the user goes into g_RobotDB.
class TFormQorvFormAddAdmin : public TFormQorvFormAddAdminBase {
public:
  using TFormQorvFormAddAdminBase::TFormQorvFormAddAdminBase;
  // A user with the name, the digest (kept as its salted hash) and the
  // administrator purviews "$USR;$SYSINFO;$ART;$TLK;$SET;".
  bool AddAdminUser(const std::u16string& username, const std::u16string& digest,
                    std::u16string& message) override;
};

// Shows the dialog modally; true when it was closed with OK (a user was
// added).
bool ShowAddAdminDialog();
