// The dialogs that edit one entry of Servers.xml each: database server,
// ERP database server, web server and host-locator web server. Each is
// opened on an entry by its Edit...Item function, which fills the controls
// from the entry and, only when the operator pressed OK, writes them back.
// The host-locator settings of an entry ("qxl_" attributes) are edited
// elsewhere.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "dbserver/dialogs/base_forms.h"
#include "platform/forms/forms_pickers.h"

class CRobotProcessParamItem;
class CRobotErpDbProcessParamItem;
class _CRobotBaseWebProcessParamItem;

// The rows both web dialogs share: listen port with its default button, the
// dynamic page folder, the user static root folder and the access log.
struct TWebServerRows {
  TQorvLabeledEdit* LabeledEditPort = nullptr;
  TQorvButton* SpeedButtonDefaultPort = nullptr;
  TQorvLabel* LabelDynamicPageFolderTitle = nullptr;
  TQorvComboBox* ComboBoxDynamicPageFolder = nullptr;
  TQorvLabeledEdit* LabeledEditUserRootFolder = nullptr;
  // Asks for the user root folder (SelectFolder) and puts the chosen folder
  // into the edit as it is.
  TQorvButton* SpeedButtonSelectUserRootFolder = nullptr;
  TQorvCheckBox* CheckBoxWriteWebLog = nullptr;

  // The entry's values into the rows, and back.
  void Fill(const _CRobotBaseWebProcessParamItem& entry);
  void Apply(_CRobotBaseWebProcessParamItem& entry) const;
};

// The common frame: the base dialog with an "Enable the server" check box at
// the bottom of the main panel.
class TFormAddServerBase : public TFormQorvBaseDialogForm {
public:
  explicit TFormAddServerBase(TQorvComponent* owner);
  void FormCreate() override;

  TQorvCheckBox* CheckBoxEnabled;

protected:
  // A labeled edit of the main panel at the given top, as wide as the panel
  // leaves beside a speed button when withButton is set.
  TQorvLabeledEdit* AddEdit(const char16_t* name, int32_t top, const char16_t* label,
                            bool withButton);
  // A small button right of an edit.
  TQorvButton* AddSpeedButton(const char16_t* name, TQorvEdit* beside, const char16_t* caption,
                              const char16_t* hint);
  // Translates the edit labels, check boxes, combo labels and button hints
  // of the main panel.
  void TranslateControls();
  // The port edit's text read as a number (0 when it is not one).
  static int32_t PortOf(const TQorvEdit& edit);
  // Shows the translated message as an information box and moves the
  // focus to the control: false, for CheckInput.
  static bool Refuse(const char16_t* message, TQorvControl* focus);
  // Checks the port edit: a TCP port (1-65535), else the port message.
  static bool CheckPort(TQorvEdit* port);
  // The select-file button: the open dialog starts in the folder of the
  // edit's file (its macros expanded, a relative name taken in the program
  // folder) with the file's name without extension; a chosen file goes into
  // the edit with the program folder or the program-files folder written as
  // "{appdir}" or "{pf}" (CollapsePathMacros).
  static void SelectFileInto(TQorvFileDialog& dialog, TQorvEdit* fileName);
  // The open dialog of one kind of database file: "*" + extension twice as
  // the filter, the extension without its dot as the default.
  static TQorvFileDialog MakeOpenDialog(const std::u16string& extension);
  // Adds the shared web rows from top on, with the folder combo's items and
  // designed text; the port's default is 80.
  void AddWebRows(TWebServerRows& rows, int32_t top, std::vector<std::u16string> folders,
                  const std::u16string& folder);
};

class TFormAddDbServer : public TFormAddServerBase {
public:
  explicit TFormAddDbServer(TQorvComponent* owner);
  bool CheckInput() override;

  TQorvLabeledEdit* LabeledEditFileName;
  TQorvButton* SpeedButtonSelectFile;
  TQorvLabeledEdit* LabeledEditPort;
  TQorvButton* SpeedButtonDefaultPort;
  // Knowledge-base files (".rbtdb").
  TQorvFileDialog OpenDialog;
};

class TFormAddErpDbServer : public TFormAddServerBase {
public:
  TFormAddErpDbServer(TQorvComponent* owner, const CRobotErpDbProcessParamItem* entry);
  void FormShow() override;
  bool CheckInput() override;
  // The driver type of the selected combo item: index 0, 1, 2 -> 1, 2, 3;
  // nothing selected -> 0.
  int32_t GetDriverType() const;
  // Enables the account edits for a server driver and relabels the
  // file-name edit and its button for the chosen kind of driver.
  void UpdateDriverControls();

  TQorvLabel* LabelDatabaseDriverTypeTitle;
  TQorvComboBox* ComboBoxDatabaseDriverType;
  TQorvLabeledEdit* LabeledEditHostname;
  TQorvLabeledEdit* LabeledEditUsername;
  TQorvLabeledEdit* LabeledEditPassword;
  TQorvLabeledEdit* LabeledEditFileName;
  TQorvButton* SpeedButtonSelectFile;
  TQorvLabeledEdit* LabeledEditPort;
  TQorvButton* SpeedButtonDefaultPort;
  // Database files (".db", or any file), whatever the driver.
  TQorvFileDialog OpenDialog;

private:
  const CRobotErpDbProcessParamItem* m_entry;
};

class TFormAddWebServer : public TFormAddServerBase, public TWebServerRows {
public:
  explicit TFormAddWebServer(TQorvComponent* owner);
  bool CheckInput() override;

  TQorvLabeledEdit* LabeledEditServerAddr;
  // Opens the public host-locator address dialog on the address.
  TQorvButton* SpeedButtonCreateQXLUrl;
  TQorvLabeledEdit* LabeledEditUsername;
  TQorvLabeledEdit* LabeledEditPassword;
  // The stored password digest as it was when the dialog was filled.
  std::u16string m_storedPassword;
};

class TFormAddQxlWebServer : public TFormAddServerBase, public TWebServerRows {
public:
  explicit TFormAddQxlWebServer(TQorvComponent* owner);
  bool CheckInput() override;

  TQorvLabeledEdit* LabeledEditFileName;
  TQorvButton* SpeedButtonSelectFile;
  // Host-locator database files (".qxldb").
  TQorvFileDialog OpenDialog;
};

// Open the entry's dialog; true when it was closed with OK (the entry then
// holds the edited values), false on Cancel or for an entry of another kind
// (the entry is untouched).
bool EditDbServerItem(CRobotProcessParamItem* entry);
bool EditErpDbServerItem(CRobotProcessParamItem* entry);
bool EditWebServerItem(CRobotProcessParamItem* entry);
bool EditQxlWebServerItem(CRobotProcessParamItem* entry);

// The shown name of an ERP driver type (1 SQLite, 2 MySQL, 3 MS SQL Server),
// translated; "" for any other type.
std::u16string GetDbDriverTypeName(int32_t type);
