/*
 * Edit dialogs for four kinds of server entry: a database server, an ERP database server, a web
 * server and a wayfer web server. Each form derives from TFormAddServerBase, which lays out
 * labelled edits with an optional square button to their right and supplies shared checks and file
 * selection. The web forms also build a shared block of rows through AddWebRows, and
 * TWebServerRows::Fill and Apply move those rows to and from the entry. The Edit*ServerItem
 * functions cast the entry to its kind and call RunDialog, which fills the form, shows it modally
 * and writes the fields back only when the user confirms with OK.
 */
#include "manager/server_dialogs.h"

#include <string>
#include <vector>

#include "foundation/app.h"
#include "foundation/dll_knl.h"
#include "foundation/files.h"
#include "foundation/forms/manager_forms.h"
#include "foundation/locale.h"
#include "foundation/manager_additions.h"
#include "foundation/strings.h"
#include "foundation/xml.h"
#include "manager/qxl_dialogs.h"
#include "serverlist/server_entries.h"

namespace {

// Left margin of every edit; AddEdit keeps the same margin on the right.
constexpr int32_t kEditLeft = 16;
constexpr int32_t kEntryEditHeight = 22;
constexpr int32_t kEntrySpeedButtonSize = 24;
// Rows are laid out at top + n * 46, so with a first row at 24 the next rows start at 70, 116 and
// 162.
constexpr int32_t kEntryRowHeight = 46;  // label, edit and the gap to the next row
constexpr int32_t kLargestPort = 65535;

// A translated designed text.
std::u16string TrEntry(const char16_t* key) {
  return QorvTranslate(key);
}

// Builds the form, fills it, shows it modally and, on OK, writes it back.
template <typename Form, typename Entry, typename Fill, typename Apply, typename... Args>
bool RunDialog(CRobotProcessParamItem* item, Fill fill, Apply apply, Args... args) {
  auto* entry = dynamic_cast<Entry*>(item);
  if (entry == nullptr) {
    return false;
  }
  // The extra args are passed on to the form constructor; the ERP form uses this to receive its
  // entry.
  auto form = TQorvForm::MakeForm<Form>(GetModalOwner(), args...);
  if (!form) {
    return false;
  }
  form->LabeledEditPort->SetText(FromUtf8(std::to_string(entry->GetListenPort())));
  form->CheckBoxEnabled->SetChecked(entry->GetEnabled());
  fill(*form, *entry);
  if (form->ShowModal() != kModalResultOk) {
    return false;
  }
  apply(*form, *entry);
  entry->SetEnabled(form->CheckBoxEnabled->IsChecked());
  return true;
}

// The port text as the entry keeps it: the number, or the kind's default
// port when the text is not a positive number.
int32_t PortOrDefault(const TQorvEdit& edit, int32_t defaultPort) {
  // Example: "8080" is kept; "0" or "-5" give the default. Any other text gives whatever
  // StringToInt returns for it.
  int32_t port = CQorvStrings::StringToInt(edit.GetText());
  return port > 0 ? port : defaultPort;
}

}  // namespace

// ---- TFormAddServerBase ----

TFormAddServerBase::TFormAddServerBase(TQorvComponent* owner) : TFormQorvBaseDialogForm(owner) {
  // Made in the base constructor so that every derived form has it; each derived form then places
  // it below its last row.
  CheckBoxEnabled = PanelMain->Add<TQorvCheckBox>(u"CheckBoxEnabled");
  CheckBoxEnabled->SetCaption(u"Enable the server");
  CheckBoxEnabled->SetAnchors(kAnchorLeft | kAnchorBottom);
}

void TFormAddServerBase::FormCreate() {
  TFormQorvBaseDialogForm::FormCreate();
  // The check box gets its translation here, which is why TranslateControls skips it.
  QorvTranslateControlCaption(*CheckBoxEnabled);
}

TQorvLabeledEdit* TFormAddServerBase::AddEdit(const char16_t* name, int32_t top,
                                              const char16_t* label, bool withButton) {
  TQorvLabeledEdit* edit = PanelMain->Add<TQorvLabeledEdit>(name);
  // Example: with the 506-wide client area used by every form here, an edit with a button is 506 -
  // 32 - 28 = 446 wide. Its button then sits at 466 and ends 16 short of the right edge, matching
  // the left margin.
  int32_t width = GetClientWidth() - 2 * kEditLeft - (withButton ? kEntrySpeedButtonSize + 4 : 0);
  edit->SetBounds({kEditLeft, top, width, kEntryEditHeight});
  edit->SetAnchors(kAnchorLeft | kAnchorTop | kAnchorRight);
  edit->GetEditLabel()->SetCaption(label);
  return edit;
}

TQorvButton* TFormAddServerBase::AddSpeedButton(const char16_t* name, TQorvEdit* beside,
                                                const char16_t* caption, const char16_t* hint) {
  TQorvButton* button = PanelMain->Add<TQorvButton>(name);
  // Placed 4 pixels right of the edit and 1 pixel higher, because the button is 24 high and the
  // edit is 22.
  button->SetBounds({beside->GetLeft() + beside->GetWidth() + 4, beside->GetTop() - 1,
                     kEntrySpeedButtonSize, kEntrySpeedButtonSize});
  // Anchored to the right without the left anchor, so it moves with the right edge of the edit
  // when the form is resized.
  button->SetAnchors(kAnchorTop | kAnchorRight);
  button->SetCaption(caption);
  button->SetHint(hint);
  return button;
}

void TFormAddServerBase::TranslateControls() {
  // Labels and check boxes get their captions translated; buttons get only their hints, since
  // their captions are short symbols such as "..." or "D". Any other control is left as it is.
  for (const auto& child : PanelMain->GetChildren()) {
    TQorvControl* control = child.get();
    if (control == CheckBoxEnabled) {
      continue;  // translated by the frame
    }
    if (dynamic_cast<TQorvLabel*>(control) != nullptr ||
        dynamic_cast<TQorvCheckBox*>(control) != nullptr) {
      QorvTranslateControlCaption(*control);
    } else if (dynamic_cast<TQorvButton*>(control) != nullptr) {
      // Translates the hint text that is current when this runs, so it must run before anything
      // sets an already translated hint.
      control->SetHint(QorvTranslate(control->GetHint().c_str()));
    }
  }
}

int32_t TFormAddServerBase::PortOf(const TQorvEdit& edit) {
  return CQorvStrings::StringToInt(edit.GetText());
}

// Always returns false, so a check can end with `return Refuse(...)`. Focus is moved to the field
// that must be corrected.
bool TFormAddServerBase::Refuse(const char16_t* message, TQorvControl* focus) {
  ShowMessageBox(TrEntry(message), MB_ICONINFORMATION);
  focus->SetFocus();
  return false;
}

bool TFormAddServerBase::CheckPort(TQorvEdit* port) {
  const int32_t value = PortOf(*port);
  // Short-circuit: the message is shown only when the value falls outside 1..65535.
  return (value > 0 && value <= kLargestPort) ||
         Refuse(u"Listen port must large than zero.", port);
}

TQorvFileDialog TFormAddServerBase::MakeOpenDialog(const std::u16string& extension) {
  TQorvFileDialog dialog;
  dialog.kind = TQorvFileDialogKind::kOpen;
  // The extension is given with its leading dot, e.g. ".rbtdb" yields the default "rbtdb" and the
  // filter "*.rbtdb|*.rbtdb".
  dialog.defaultExtension = extension.substr(1);
  dialog.filter = u"*" + extension + u"|*" + extension;
  // A knowledge base that does not exist yet is made by its server.
  dialog.mustExist = false;
  return dialog;
}

void TFormAddServerBase::SelectFileInto(TQorvFileDialog& dialog, TQorvEdit* fileName) {
  // The edit may hold a path with program macros. It is expanded to split it into a start folder
  // and file name, and the chosen path is collapsed back before it is stored.
  const std::u16string current = ExpandProgramPath(fileName->GetText());
  if (!current.empty()) {
    dialog.initialDir = GetFileDirectory(current);
    dialog.fileName = GetFileTitle(current);
  }
  // On cancel the edit keeps its text.
  if (QorvExecuteFileDialog(dialog)) {
    fileName->SetText(CollapsePathMacros(dialog.fileName));
  }
}

// ---- TFormAddDbServer ----

TFormAddDbServer::TFormAddDbServer(TQorvComponent* owner) : TFormAddServerBase(owner) {
  SetCaption(u"Edit database server");
  LabelStatus->SetCaption(u"Edit database server parameters.");
  SetClientSize(506, 260);
  LabeledEditFileName = AddEdit(u"LabeledEditFileName", 24, u"Please input database file name:",
                                true);
  SpeedButtonSelectFile =
      AddSpeedButton(u"SpeedButtonSelectFile", LabeledEditFileName, u"...", u"Select database file");
  OpenDialog = MakeOpenDialog(u".rbtdb");
  // The lambda captures this, and OpenDialog is a member, so the dialog keeps its settings between
  // clicks.
  SpeedButtonSelectFile->onClick = [this] { SelectFileInto(OpenDialog, LabeledEditFileName); };
  LabeledEditPort = AddEdit(u"LabeledEditPort", 24 + kEntryRowHeight,
                            u"Please input database server listen port:", true);
  SpeedButtonDefaultPort = AddSpeedButton(u"SpeedButtonDefaultPort", LabeledEditPort, u"D",
                                          u"Click here set listen port to default value");
  // Writes the same value that the apply step uses when the port text is not a positive number.
  SpeedButtonDefaultPort->onClick = [this] { LabeledEditPort->SetText(u"9091"); };
  // Sits 10 pixels into the third row, i.e. at 106.
  CheckBoxEnabled->SetBounds({kEditLeft, 24 + 2 * kEntryRowHeight - 10, 300, 20});
  SetActiveControl(LabeledEditFileName);
}

bool TFormAddDbServer::CheckInput() {
  if (LabeledEditFileName->GetText().empty()) {
    return Refuse(u"Please input database file name.", LabeledEditFileName);
  }
  return CheckPort(LabeledEditPort);
}

// ---- TFormAddErpDbServer ----

TFormAddErpDbServer::TFormAddErpDbServer(TQorvComponent* owner,
                                         const CRobotErpDbProcessParamItem* entry)
    : TFormAddServerBase(owner), m_entry(entry) {
  SetCaption(u"Edit ERP database server");
  LabelStatus->SetCaption(u"Edit ERP database server parameters.");
  SetClientSize(506, 420);
  LabelDatabaseDriverTypeTitle = PanelMain->Add<TQorvLabel>(u"LabelDatabaseDriverTypeTitle");
  LabelDatabaseDriverTypeTitle->SetCaption(u"Database driver type:");
  LabelDatabaseDriverTypeTitle->SetBounds({kEditLeft, 6, 200, 16});
  ComboBoxDatabaseDriverType = PanelMain->Add<TQorvComboBox>(u"ComboBoxDatabaseDriverType");
  ComboBoxDatabaseDriverType->SetEditable(false);
  ComboBoxDatabaseDriverType->SetBounds({kEditLeft, 24, 220, kEntryEditHeight});
  // Each change of driver enables or disables the server fields and relabels the file/database
  // edit.
  ComboBoxDatabaseDriverType->onChange = [this] { UpdateDriverControls(); };
  int32_t top = 24 + kEntryRowHeight;
  LabeledEditHostname = AddEdit(u"LabeledEditHostname", top, u"Please input host name:", false);
  LabeledEditUsername =
      AddEdit(u"LabeledEditUsername", top + kEntryRowHeight, u"Please input user name:", false);
  LabeledEditPassword =
      AddEdit(u"LabeledEditPassword", top + 2 * kEntryRowHeight, u"Please input password:", false);
  // Masked input only; the text is stored as typed by EditErpDbServerItem.
  LabeledEditPassword->SetPasswordChar(u'*');
  LabeledEditFileName = AddEdit(u"LabeledEditFileName", top + 3 * kEntryRowHeight,
                                u"Please input database file name:", true);
  SpeedButtonSelectFile = AddSpeedButton(u"SpeedButtonSelectFile", LabeledEditFileName, u"...",
                                         u"Select");
  OpenDialog = MakeOpenDialog(u".db");
  // Replaces the filter that MakeOpenDialog built with one that also offers all files.
  OpenDialog.filter = u"*.db|*.db|*.*|*.*";
  SpeedButtonSelectFile->onClick = [this] { SelectFileInto(OpenDialog, LabeledEditFileName); };
  LabeledEditPort = AddEdit(u"LabeledEditPort", top + 4 * kEntryRowHeight,
                            u"Please input database server listen port:", true);
  SpeedButtonDefaultPort = AddSpeedButton(u"SpeedButtonDefaultPort", LabeledEditPort, u"D",
                                          u"Click here set listen port to default value");
  SpeedButtonDefaultPort->onClick = [this] { LabeledEditPort->SetText(u"9098"); };
  CheckBoxEnabled->SetBounds({kEditLeft, top + 5 * kEntryRowHeight - 10, 300, 20});
  SetActiveControl(ComboBoxDatabaseDriverType);
}

void TFormAddErpDbServer::FormShow() {
  TFormAddServerBase::FormShow();
  std::vector<std::u16string> names;
  int32_t selected = -1;
  // Combo index i holds driver type i + 1, so the list order must follow GetDbDriverTypeName's
  // numbering.
  for (int32_t type = 1; type <= 3; ++type) {
    names.push_back(GetDbDriverTypeName(type));
    if (m_entry != nullptr && m_entry->GetDbDriverType() == type) {
      selected = type - 1;
    }
  }
  ComboBoxDatabaseDriverType->SetItems(names);
  // When there is no entry, or its type is outside 1..3, the first driver (type 1) is selected.
  ComboBoxDatabaseDriverType->SetItemIndex(selected < 0 ? 0 : selected);
  // SetItemIndex is not relied on to raise onChange, so the controls are updated here explicitly.
  UpdateDriverControls();
}

int32_t TFormAddErpDbServer::GetDriverType() const {
  int32_t index = ComboBoxDatabaseDriverType->GetItemIndex();
  // Maps combo index 0..2 to type 1..3. No selection (-1) or any other index gives 0.
  return index >= 0 && index <= 2 ? index + 1 : 0;
}

void TFormAddErpDbServer::UpdateDriverControls() {
  // For a file-based driver the edit holds a file path and the host, user and password fields are
  // disabled. Otherwise it holds a database name on a server.
  bool file = IsFileDbDriverType(GetDriverType());
  for (TQorvLabeledEdit* edit : {LabeledEditHostname, LabeledEditUsername, LabeledEditPassword}) {
    edit->SetEnabled(!file);
  }
  LabeledEditFileName->GetEditLabel()->SetCaption(
      TrEntry(file ? u"Please input database file name:" : u"Please input database name:"));
  SpeedButtonSelectFile->SetHint(TrEntry(file ? u"Select database file" : u"Select database"));
}

// Only file-based drivers skip the host and user checks. The password may be empty for every
// driver.
bool TFormAddErpDbServer::CheckInput() {
  if (IsFileDbDriverType(GetDriverType())) {
    if (LabeledEditFileName->GetText().empty()) {
      return Refuse(u"Please input database file name.", LabeledEditFileName);
    }
    return CheckPort(LabeledEditPort);
  }
  if (LabeledEditFileName->GetText().empty()) {
    return Refuse(u"Please input database name.", LabeledEditFileName);
  }
  if (LabeledEditHostname->GetText().empty()) {
    return Refuse(u"Please input host name.", LabeledEditHostname);
  }
  if (LabeledEditUsername->GetText().empty()) {
    return Refuse(u"Please input user name.", LabeledEditUsername);
  }
  return CheckPort(LabeledEditPort);
}

// ---- TFormAddWebServer ----

void TFormAddServerBase::AddWebRows(TWebServerRows& rows, int32_t top,
                                    std::vector<std::u16string> folders,
                                    const std::u16string& folder) {
  // Builds four rows starting at top: port, dynamic page folder, user root folder and the web log
  // box. Each row is at a multiple of kEntryRowHeight from top. The form passes itself as rows, so
  // the row fields become the form's own.
  rows.LabeledEditPort =
      AddEdit(u"LabeledEditPort", top, u"Please input web server listen port:", true);
  rows.SpeedButtonDefaultPort =
      AddSpeedButton(u"SpeedButtonDefaultPort", rows.LabeledEditPort, u"D",
                     u"Click here set listen port to default value");
  TQorvLabeledEdit* port = rows.LabeledEditPort;
  // Captures the edit pointer instead of the rows object, so the click handler does not depend on
  // where rows lives.
  rows.SpeedButtonDefaultPort->onClick = [port] { port->SetText(u"80"); };
  rows.LabelDynamicPageFolderTitle = PanelMain->Add<TQorvLabel>(u"LabelDynamicPageFolderTitle");
  rows.LabelDynamicPageFolderTitle->SetCaption(u"Dynamic page folder:");
  rows.LabelDynamicPageFolderTitle->SetBounds({kEditLeft, top + kEntryRowHeight - 18, 200, 16});
  rows.ComboBoxDynamicPageFolder = PanelMain->Add<TQorvComboBox>(u"ComboBoxDynamicPageFolder");
  // Editable, so a folder other than the two offered can be typed in.
  rows.ComboBoxDynamicPageFolder->SetEditable(true);
  rows.ComboBoxDynamicPageFolder->SetItems(std::move(folders));
  // folder is the initial value; Fill replaces it with the entry's folder.
  rows.ComboBoxDynamicPageFolder->SetText(folder);
  rows.ComboBoxDynamicPageFolder->SetBounds({kEditLeft, top + kEntryRowHeight, 220, kEntryEditHeight});
  rows.LabeledEditUserRootFolder = AddEdit(u"LabeledEditUserRootFolder", top + 2 * kEntryRowHeight,
                                           u"Please input user static root folder:", true);
  rows.SpeedButtonSelectUserRootFolder =
      AddSpeedButton(u"SpeedButtonSelectUserRootFolder", rows.LabeledEditUserRootFolder, u"...",
                     u"Select user static web root folder");
  TQorvLabeledEdit* root = rows.LabeledEditUserRootFolder;
  rows.SpeedButtonSelectUserRootFolder->onClick = [root] {
    std::u16string folder = root->GetText();
    // On cancel the edit keeps its text.
    if (SelectFolder(TrEntry(u"Please select user static root folder:"), u"", folder)) {
      root->SetText(folder);
    }
  };
  rows.CheckBoxWriteWebLog = PanelMain->Add<TQorvCheckBox>(u"CheckBoxWriteWebLog");
  rows.CheckBoxWriteWebLog->SetCaption(u"Write web access to log file");
  // The label and check box are raised 18 pixels into their row so that they line up with the
  // edits' captions.
  rows.CheckBoxWriteWebLog->SetBounds({kEditLeft, top + 3 * kEntryRowHeight - 18, 300, 20});
}

void TWebServerRows::Fill(const _CRobotBaseWebProcessParamItem& entry) {
  ComboBoxDynamicPageFolder->SetText(entry.GetDynamicPageFolder());
  LabeledEditUserRootFolder->SetText(entry.GetUserRootDir());
  CheckBoxWriteWebLog->SetChecked(entry.GetWriteWebLog());
}

void TWebServerRows::Apply(_CRobotBaseWebProcessParamItem& entry) const {
  // The port is written here for both web kinds, with 80 as the fallback.
  entry.SetListenPort(PortOrDefault(*LabeledEditPort, 80));
  entry.SetDynamicPageFolder(ComboBoxDynamicPageFolder->GetText());
  entry.SetUserRootDir(LabeledEditUserRootFolder->GetText());
  entry.SetWriteWebLog(CheckBoxWriteWebLog->IsChecked());
}

TFormAddWebServer::TFormAddWebServer(TQorvComponent* owner) : TFormAddServerBase(owner) {
  SetCaption(u"Edit web server");
  LabelStatus->SetCaption(u"Edit web server parameters.");
  SetClientSize(506, 470);
  int32_t top = 24;
  LabeledEditServerAddr =
      AddEdit(u"LabeledEditServerAddr", top, u"Please input database server address:", true);
  SpeedButtonCreateQXLUrl = AddSpeedButton(u"SpeedButtonCreateQXLUrl", LabeledEditServerAddr,
                                           u"Q", u"Create QXL URL");
  // The address is handed to the QXL URL dialog and replaced only when that dialog confirms.
  SpeedButtonCreateQXLUrl->onClick = [this] {
    std::u16string address = LabeledEditServerAddr->GetText();
    if (ShowQxlCreateUrl(GetQxlHostsUrl(), u"TamselDb", address)) {
      LabeledEditServerAddr->SetText(address);
    }
  };
  // The web rows take rows 1 to 4; the login rows follow at 5 and 6, moved up by 10 pixels.
  AddWebRows(*this, top + kEntryRowHeight, {u"/", u"/robot/"}, u"/robot/");
  LabeledEditUsername = AddEdit(u"LabeledEditUsername", top + 5 * kEntryRowHeight - 10,
                                u"Please input user name which login to database server:", false);
  LabeledEditPassword = AddEdit(u"LabeledEditPassword", top + 6 * kEntryRowHeight - 10,
                                u"Please input password which login to database server:", false);
  LabeledEditPassword->SetPasswordChar(u'*');
  // Placed 20 pixels into row 7, i.e. at 326.
  CheckBoxEnabled->SetBounds({kEditLeft, top + 7 * kEntryRowHeight - 20, 300, 20});
  SetActiveControl(LabeledEditServerAddr);
}

bool TFormAddWebServer::CheckInput() {
  if (LabeledEditServerAddr->GetText().empty()) {
    return Refuse(u"Please input database server address.", LabeledEditServerAddr);
  }
  if (!CheckPort(LabeledEditPort)) {
    return false;
  }
  if (LabeledEditUsername->GetText().empty()) {
    return Refuse(u"User name can't be empty.", LabeledEditUsername);
  }
  return true;
}

// ---- TFormAddQxlWebServer ----

TFormAddQxlWebServer::TFormAddQxlWebServer(TQorvComponent* owner) : TFormAddServerBase(owner) {
  SetCaption(u"Edit wayfer web server");
  LabelStatus->SetCaption(u"Edit wayfer web server parameters.");
  SetClientSize(506, 380);
  int32_t top = 24;
  LabeledEditFileName =
      AddEdit(u"LabeledEditFileName", top, u"Please input database file name:", true);
  SpeedButtonSelectFile =
      AddSpeedButton(u"SpeedButtonSelectFile", LabeledEditFileName, u"...", u"Select database file");
  OpenDialog = MakeOpenDialog(u".qxldb");
  SpeedButtonSelectFile->onClick = [this] { SelectFileInto(OpenDialog, LabeledEditFileName); };
  AddWebRows(*this, top + kEntryRowHeight, {u"/", u"/qxl/"}, u"/qxl/");
  CheckBoxEnabled->SetBounds({kEditLeft, top + 4 * kEntryRowHeight + 8, 300, 20});
  SetActiveControl(LabeledEditFileName);
}

// The wayfer form has no login fields, so only the file name and port are checked.
bool TFormAddQxlWebServer::CheckInput() {
  if (LabeledEditFileName->GetText().empty()) {
    return Refuse(u"Please input database file name.", LabeledEditFileName);
  }
  return CheckPort(LabeledEditPort);
}

// The forms translate their own controls once every control exists.
template <typename Form>
class Translated : public Form {
public:
  using Form::Form;
  // Runs the wrapped form's FormCreate first, so the base has already translated the check box
  // before the remaining controls are handled.
  void FormCreate() override {
    Form::FormCreate();
    this->TranslateControls();
  }
};

// ---- Opening the dialogs ----

bool EditDbServerItem(CRobotProcessParamItem* item) {
  return RunDialog<Translated<TFormAddDbServer>, CRobotDbProcessParamItem>(
      item,
      [](TFormAddDbServer& f, CRobotDbProcessParamItem& e) {
        f.LabeledEditFileName->SetText(e.GetDbFilename());
      },
      [](TFormAddDbServer& f, CRobotDbProcessParamItem& e) {
        e.SetDbFilename(f.LabeledEditFileName->GetText());
        // 9091 matches the form's "D" button.
        e.SetListenPort(PortOrDefault(*f.LabeledEditPort, 9091));
      });
}

bool EditErpDbServerItem(CRobotProcessParamItem* item) {
  // May be null when the item is another kind. RunDialog then returns false before the form is
  // made, so the null pointer never reaches the constructor.
  auto* erp = dynamic_cast<CRobotErpDbProcessParamItem*>(item);
  return RunDialog<Translated<TFormAddErpDbServer>, CRobotErpDbProcessParamItem>(
      item,
      [](TFormAddErpDbServer& f, CRobotErpDbProcessParamItem& e) {
        f.LabeledEditHostname->SetText(e.GetDbHostname());
        f.LabeledEditUsername->SetText(e.GetDbUsername());
        f.LabeledEditPassword->SetText(e.GetDbPassword());
        f.LabeledEditFileName->SetText(e.GetDbDatabase());
      },
      [](TFormAddErpDbServer& f, CRobotErpDbProcessParamItem& e) {
        e.SetDbDriverType(f.GetDriverType());
        e.SetDbHostname(f.LabeledEditHostname->GetText());
        e.SetDbUsername(f.LabeledEditUsername->GetText());
        e.SetDbPassword(f.LabeledEditPassword->GetText());
        e.SetDbDatabase(f.LabeledEditFileName->GetText());
        // 9098 matches the form's "D" button.
        e.SetListenPort(PortOrDefault(*f.LabeledEditPort, 9098));
      },
      static_cast<const CRobotErpDbProcessParamItem*>(erp));
}

bool EditWebServerItem(CRobotProcessParamItem* item) {
  return RunDialog<Translated<TFormAddWebServer>, CRobotWebProcessParamItem>(
      item,
      [](TFormAddWebServer& f, CRobotWebProcessParamItem& e) {
        f.LabeledEditServerAddr->SetText(e.GetServerAddr());
        f.Fill(e);
        f.LabeledEditUsername->SetText(e.GetUsername());
        f.LabeledEditPassword->SetText(e.GetPassword());
        // Remembers the stored digest so that apply can tell whether the user changed the field.
        f.m_storedPassword = e.GetPassword();
      },
      [](TFormAddWebServer& f, CRobotWebProcessParamItem& e) {
        e.SetServerAddr(f.LabeledEditServerAddr->GetText());
        f.Apply(e);
        e.SetUsername(f.LabeledEditUsername->GetText());
        // The stored digest is kept while the field still shows it; any
        // other text (also an emptied field) is a password and is stored as
        // its digest, so a digest is never digested again.
        const std::u16string& typed = f.LabeledEditPassword->GetText();
        if (f.m_storedPassword.empty() || typed != f.m_storedPassword) {
          // Without the DLL kernel the password is stored as empty.
          e.SetPassword(g_QorvDllKnl != nullptr ? FromUtf8(g_QorvDllKnl->PasswordDigest(typed))
                                                : std::u16string());
        }
      });
}

bool EditQxlWebServerItem(CRobotProcessParamItem* item) {
  return RunDialog<Translated<TFormAddQxlWebServer>, CRobotQxlWebProcessParamItem>(
      item,
      [](TFormAddQxlWebServer& f, CRobotQxlWebProcessParamItem& e) {
        f.LabeledEditFileName->SetText(e.GetDbFilename());
        f.Fill(e);
      },
      [](TFormAddQxlWebServer& f, CRobotQxlWebProcessParamItem& e) {
        e.SetDbFilename(f.LabeledEditFileName->GetText());
        f.Apply(e);
      });
}

// Types 1..3 are the ones the ERP combo offers; any other value gives an empty name. The keys are
// translation keys, so the shown names follow the user interface language.
std::u16string GetDbDriverTypeName(int32_t type) {
  switch (type) {
    case 1:
      return TrEntry(u"CQorvTSqlDriverName->SQLite");
    case 2:
      return TrEntry(u"CQorvTSqlDriverName->MySQL");
    case 3:
      return TrEntry(u"CQorvTSqlDriverName->MS SQL Server");
    default:
      return std::u16string();
  }
}
