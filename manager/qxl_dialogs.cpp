#include "manager/qxl_dialogs.h"

#include <unistd.h>

#include <cstdio>
#include <string>
#include <vector>

#include "foundation/app.h"
#include "foundation/containers.h"
#include "foundation/dll_http.h"
#include "foundation/dll_knl.h"
#include "foundation/files.h"
#include "foundation/library_hooks.h"
#include "foundation/locale.h"
#include "foundation/stream.h"
#include "foundation/strings.h"
#include "serverlist/host_locator.h"
#include "servicehost/app_utils.h"
#include "servicehost/qorv_service.h"

namespace {

constexpr int32_t kQxlMaxJumps = 5;
constexpr int32_t kQxlMaxScanSize = 1024;
// The interface list is a short list of addresses: more is not read.
constexpr uint64_t kMaxHostsFileBytes = 64 * 1024;
constexpr size_t kMaxHostsLines = 256;

constexpr int32_t kLeft = 16;
constexpr int32_t kEditHeight = 22;
constexpr int32_t kRowHeight = 46;
constexpr int32_t kSpeedButtonSize = 24;

std::u16string TrimQxlText(const std::u16string& text) {
  return QorvTrimControls(text);
}

std::u16string Encode(const std::u16string& text) {
  return UrlEncodeParam(text);
}

std::string ToAnsi(const std::u16string& text) {
  std::string out;
  CQorvStrings::StringToAnsi(text, out);
  return out;
}

// An information box with the translated text, the focus on the control;
// false.
bool Refuse(const char16_t* key, TQorvControl* focus) {
  ShowMessageBox(QorvTranslate(key), MB_ICONINFORMATION);
  if (focus != nullptr && focus->CanFocus()) {
    focus->SetFocus();
  }
  return false;
}

TQorvLabeledEdit* AddEdit(TQorvPanel* panel, const char16_t* name, int32_t top, int32_t width,
                          const char16_t* label) {
  TQorvLabeledEdit* edit = panel->Add<TQorvLabeledEdit>(name);
  edit->SetBounds({kLeft, top, width, kEditHeight});
  edit->SetAnchors(kAnchorLeft | kAnchorTop | kAnchorRight);
  edit->GetEditLabel()->SetCaption(label);
  return edit;
}

// Translates the captions of the panel's labels, check boxes and buttons
// and the hints of its buttons (the designed texts are the keys).
void TranslatePanel(TQorvContainer* panel) {
  for (const auto& child : panel->GetChildren()) {
    TQorvControl* control = child.get();
    if (dynamic_cast<TQorvLabel*>(control) != nullptr ||
        dynamic_cast<TQorvCheckBox*>(control) != nullptr ||
        dynamic_cast<TQorvButton*>(control) != nullptr) {
      QorvTranslateControlCaption(*control);
    }
    if (!control->GetHint().empty()) {
      control->SetHint(QorvTranslate(control->GetHint().c_str()));
    }
  }
}

// The lines of the list file, trimmed, empty ones left out.
std::vector<std::u16string> ReadListFile(const std::u16string& path) {
  std::vector<std::u16string> lines;
  if (!CheckFileExists(path) || GetFileSize64(path) > kMaxHostsFileBytes) {
    return lines;
  }
  CQorvStream content;
  if (!content.LoadFromFile(path)) {
    return lines;
  }
  std::u16string text = CQorvStrings::Utf8ToStringText(reinterpret_cast<const char*>(content.data),
                                          static_cast<int32_t>(content.size));
  if (!text.empty() && text[0] == u'\xFEFF') {
    text.erase(0, 1);
  }
  size_t start = 0;
  while (start <= text.size() && lines.size() < kMaxHostsLines) {
    size_t end = text.find_first_of(u"\r\n", start);
    std::u16string line = TrimQxlText(text.substr(start, end == std::u16string::npos ? end : end - start));
    if (!line.empty()) {
      lines.push_back(line);
    }
    if (end == std::u16string::npos) {
      break;
    }
    start = end + 1;
  }
  return lines;
}

// Downloads the address into the file: into a private name beside it first,
// renamed over the file only when the download succeeded, so a failed one
// keeps the last good list.
void DownloadListFile(const std::u16string& url, const std::u16string& path) {
  if (g_QorvDllHttpClient == nullptr ||
      g_QorvDllHttpClient->m_GetFileSupportJavaScriptJump == nullptr || !IsWebAddress(url)) {
    return;
  }
  std::string temp = ToNativePathBytes(path) + ".XXXXXX";
  int fd = mkstemp(temp.data());
  if (fd < 0) {
    return;
  }
  close(fd);
  const std::u16string tempPath = FromUtf8(temp);
  int32_t length = 0;
  int32_t cancel = 0;
  int ok = g_QorvDllHttpClient->m_GetFileSupportJavaScriptJump(
      ToAnsi(url).c_str(), &length, &cancel, nullptr, tempPath.c_str(), kQxlMaxJumps, kQxlMaxScanSize);
  if (ok == 0 || GetFileSize64(tempPath) > kMaxHostsFileBytes ||
      std::rename(temp.c_str(), ToNativePathBytes(path).c_str()) != 0) {
    unlink(temp.c_str());
  }
}

}  // namespace

// ---- Addresses, requests and replies ----

std::string BuildQxlPublicUrl(const std::u16string& appId, const std::u16string& interfaceUrl,
                              const std::u16string& userName) {
  return ToAnsi(interfaceUrl + u"?appid=" + Encode(appId) + u"&username=" +
                Encode(TrimQxlText(userName)));
}

bool ParseQxlPublicUrl(const std::u16string& url, std::u16string& interfaceUrl,
                       std::u16string& userName) {
  userName.clear();
  const size_t question = url.find(u'?');
  if (question == std::u16string::npos) {
    interfaceUrl = url;
    return false;
  }
  interfaceUrl = url.substr(0, question);
  const std::u16string marker = u"username=";
  const size_t at = url.find(marker);
  if (at != std::u16string::npos) {
    const size_t start = at + marker.size();
    const size_t end = url.find(u'&', start);
    const std::u16string encoded =
        url.substr(start, end == std::u16string::npos ? std::u16string::npos : end - start);
    // Decoded, so that building the address again encodes it only once.
    std::u16string decoded;
    if (g_QorvDllHttpClient != nullptr && g_QorvDllHttpClient->UrlDecode(encoded, decoded)) {
      userName = decoded;
    } else {
      userName = encoded;
    }
  }
  return true;
}

std::u16string QxlPasswordHash(const std::u16string& password) {
  std::string hex;
  if (g_QorvDllKnl == nullptr || !g_QorvDllKnl->Md5Hex(TrimQxlText(password), hex)) {
    return std::u16string();
  }
  return FromUtf8(hex);
}

std::string BuildQxlRegisterUrl(const std::u16string& interfaceUrl, const std::u16string& userName,
                                const std::u16string& password) {
  return ToAnsi(interfaceUrl + u"?cmd=register&username=" + Encode(TrimQxlText(userName)) +
                u"&password=" + QxlPasswordHash(password));
}

std::string BuildQxlChangePasswordUrl(const std::u16string& interfaceUrl,
                                      const std::u16string& userName,
                                      const std::u16string& oldPassword,
                                      const std::u16string& newPassword) {
  return ToAnsi(interfaceUrl + u"?cmd=change_password&username=" + Encode(TrimQxlText(userName)) +
                u"&password=" + QxlPasswordHash(oldPassword) + u"&new_password=" +
                QxlPasswordHash(newPassword));
}

QxlReply SendQxlRequest(const std::string& url) {
  QxlReply reply;
  if (g_QorvDllHttpClient == nullptr) {
    return reply;
  }
  int32_t length = 0;
  const int32_t cancel = 0;
  char* body = g_QorvDllHttpClient->Fetch(url, length, &cancel, nullptr, kQxlMaxJumps, kQxlMaxScanSize);
  if (body == nullptr) {
    return reply;
  }
  std::u16string text;
  CQorvStrings::AnsiToString(body, length, text);
  g_QorvDllHttpClient->m_FreeBuf(body);
  reply.answered = true;
  reply.result = GetQxlReplyResult(text);
  GetQxlReplyValue(text, u"msg", reply.msg);
  return reply;
}

bool IsWebAddress(const std::u16string& text) {
  std::u16string lower = TrimQxlText(text);
  CQorvStrings::LowerCaseAscii(lower);
  return (lower.starts_with(u"http://") && lower.size() > 7) ||
         (lower.starts_with(u"https://") && lower.size() > 8);
}

const char16_t* CheckQxlInterfaceText(const std::u16string& text) {
  if (text.empty()) {
    return u"The QXL server interface can't be empty,please select or input proper address.";
  }
  if (text.find(u'?') != std::u16string::npos) {
    return u"The QXL server interface can't with character '?' involved,please change it.";
  }
  if (text.find(u'&') != std::u16string::npos) {
    return u"The QXL server interface can't with character '&' involved,please change it.";
  }
  if (!IsWebAddress(text)) {
    return u"The QXL server interface must be an http or https address,please change it.";
  }
  return nullptr;
}

std::u16string GetQxlHostsUrl() {
  return GetSystemConfigText(u"QxlHostsUrl");
}

namespace {

// The new password's checks: not empty once trimmed, the repeat the same
// (untrimmed), and its hash can be made. Each failure: a box; false.
bool CheckNewPassword(TQorvEdit* password, TQorvEdit* repeat) {
  if (TrimQxlText(password->GetText()).empty()) {
    return Refuse(u"Password can't be empty.", password);
  }
  if (password->GetText() != repeat->GetText()) {
    return Refuse(u"The passwords you entered twice must be the same.", repeat);
  }
  if (QxlPasswordHash(password->GetText()).empty()) {
    return Refuse(u"The password digest can't be made.", password);
  }
  return true;
}

// The reply of an account request as a box: no reply, a failure with the
// service's message, or the success text; true for success.
bool ReportReply(const QxlReply& reply, const char16_t* noReplyKey, const char16_t* failedKey,
                 const std::u16string& success) {
  if (!reply.answered) {
    ShowErrorMessageBox(QorvTranslate(noReplyKey));
    return false;
  }
  if (reply.result != 0) {
    ShowErrorMessageBox(QorvFormatText(failedKey, reply.msg));
    return false;
  }
  ShowMessageBox(success, MB_ICONINFORMATION);
  return true;
}

}  // namespace

// ---- TQxlInterfaceRows ----

void TQxlInterfaceRows::AddRows(TQorvPanel* panel, int32_t top, int32_t width) {
  LabelUrl = panel->Add<TQorvLabel>(u"LabelUrl");
  LabelUrl->SetCaption(u"QXL server interface:");
  LabelUrl->SetBounds({kLeft, top - 18, width, 16});
  ComboBoxUrl = panel->Add<TQorvComboBox>(u"ComboBoxUrl");
  ComboBoxUrl->SetEditable(true);
  ComboBoxUrl->SetBounds({kLeft, top, width, kEditHeight});
  ComboBoxUrl->SetAnchors(kAnchorLeft | kAnchorTop | kAnchorRight);
  ComboBoxUrl->onChange = [this] { RebuildFullUrl(); };
  LabeledEditUsername = AddEdit(panel, u"LabeledEditUsername", top + kRowHeight, width,
                                u"QXL Username:");
  LabeledEditUsername->onChange = [this] { RebuildFullUrl(); };
  m_hostsFile = GetExeDir() + u"qxl_hosts.txt";
}

void TQxlInterfaceRows::AddFullUrlRow(TQorvPanel* panel, int32_t top, int32_t width) {
  LabeledEditFullUrl = AddEdit(panel, u"LabeledEditFullUrl", top, width - kSpeedButtonSize - 4,
                               u"QXL full URL:");
  LabeledEditFullUrl->SetReadOnly(true);
  SpeedButtonOpenUrl = panel->Add<TQorvButton>(u"SpeedButtonOpenUrl");
  SpeedButtonOpenUrl->SetBounds(
      {kLeft + width - kSpeedButtonSize, top - 1, kSpeedButtonSize, kSpeedButtonSize});
  SpeedButtonOpenUrl->SetAnchors(kAnchorTop | kAnchorRight);
  SpeedButtonOpenUrl->SetCaption(u"...");
  SpeedButtonOpenUrl->SetHint(u"Open the URL in the web browser");
  SpeedButtonOpenUrl->onClick = [this] { OpenFullUrl(); };
}

void TQxlInterfaceRows::LoadInterfaceList() {
  if (!ComboBoxUrl->GetItems().empty() || m_listTried) {
    return;
  }
  m_listTried = true;
  if (!m_hostsUrl.empty()) {
    DownloadListFile(m_hostsUrl, m_hostsFile);
  }
  std::vector<std::u16string> items = ReadListFile(m_hostsFile);
  const std::u16string current = ComboBoxUrl->GetText();
  if (items.empty() && current.empty()) {
    return;
  }
  bool listed = false;
  for (const std::u16string& item : items) {
    listed = listed || item == current;
  }
  if (!listed && !current.empty()) {
    items.insert(items.begin(), current);
  }
  ComboBoxUrl->SetItems(std::move(items));
  ComboBoxUrl->SetText(current);
}

void TQxlInterfaceRows::RebuildFullUrl() {
  if (LabeledEditFullUrl == nullptr) {
    return;
  }
  LabeledEditFullUrl->SetText(FromUtf8(BuildQxlPublicUrl(m_appId, ComboBoxUrl->GetText(),
                                                         LabeledEditUsername->GetText())));
}

bool TQxlInterfaceRows::CheckInterfaceUrl() {
  const char16_t* reason = CheckQxlInterfaceText(ComboBoxUrl->GetText());
  return reason == nullptr || Refuse(reason, ComboBoxUrl->IsEnabled() ? ComboBoxUrl : nullptr);
}

void TQxlInterfaceRows::OpenFullUrl() {
  const std::u16string url = LabeledEditFullUrl->GetText();
  if (IsWebAddress(url)) {
    ShellOpen(u"", url, u"", u"");
  }
}

// ---- TFormQorvQXL ----

TFormQorvQXL::TFormQorvQXL(TQorvComponent* owner, const std::u16string& hostsUrl,
                           const CQorvQxlSettingItem& settings)
    : TFormQorvBaseDialogForm(owner) {
  m_settings.Assign(settings);
  m_hostsUrl = hostsUrl;
  m_appId = m_settings.GetQxlAppStringId();
  SetCaption(u"Wayfer settings");
  LabelStatus->SetCaption(
      u"Wayfer (QXL) is used to locate the dynamic host address and port for the application.");
  SetClientSize(640, 380);
  const int32_t width = GetClientWidth() - 2 * kLeft;
  AddRows(PanelMain, 24, width);
  LabeledEditPassword =
      AddEdit(PanelMain, u"LabeledEditPassword", 24 + 2 * kRowHeight, width, u"QXL Password:");
  LabeledEditPassword->SetPasswordChar(u'*');
  LabeledEditPassword->onChange = [this] { m_passwordTyped = true; };
  AddFullUrlRow(PanelMain, 24 + 3 * kRowHeight, width);
  LabelPort = PanelMain->Add<TQorvLabel>(u"LabelPort");
  LabelPort->SetBounds({kLeft, 24 + 4 * kRowHeight - 14, width, 16});
  CheckBoxAutoRun = PanelMain->Add<TQorvCheckBox>(u"CheckBoxAutoRun");
  CheckBoxAutoRun->SetCaption(u"Auto run update address when startup");
  CheckBoxAutoRun->SetBounds({kLeft, 24 + 4 * kRowHeight + 8, width, 20});

  // The designed bottom row: OK, Test, Register, Change password, Cancel.
  const TQorvFont small{u"Tahoma", 12, false};
  ButtonTest = PanelBottom->Add<TQorvButton>(u"ButtonTest");
  ButtonTest->SetCaption(u"&Test");
  ButtonTest->onClick = [this] { ButtonTestClick(); };
  ButtonRegister = PanelBottom->Add<TQorvButton>(u"ButtonRegister");
  ButtonRegister->SetCaption(u"&Register");
  ButtonRegister->onClick = [this] { ButtonRegisterClick(); };
  ButtonChangePassword = PanelBottom->Add<TQorvButton>(u"ButtonChangePassword");
  ButtonChangePassword->SetCaption(u"Change &Password");
  ButtonChangePassword->onClick = [this] { ButtonChangePasswordClick(); };
  const int32_t buttonWidth = (GetClientWidth() - 6 * 8) / 5;
  int32_t left = 8;
  for (TQorvButton* button :
       {ButtonOk, ButtonTest, ButtonRegister, ButtonChangePassword, ButtonCancel}) {
    button->SetFont(small);
    button->SetAnchors(kAnchorLeft | kAnchorTop);
    button->SetBounds({left, 6, buttonWidth, 28});
    left += buttonWidth + 8;
  }
  SetActiveControl(ComboBoxUrl);
}

void TFormQorvQXL::FormCreate() {
  TFormQorvBaseDialogForm::FormCreate();
  TranslatePanel(PanelMain);
  for (TQorvButton* button : {ButtonTest, ButtonRegister, ButtonChangePassword}) {
    QorvTranslateControlCaption(*button);
  }
}

void TFormQorvQXL::FormShow() {
  TFormQorvBaseDialogForm::FormShow();
  LabelPort->SetCaption(QorvFormatText(u"The application listent port is %d.",
                                       m_settings.GetQxlListenPort()));
  CheckBoxAutoRun->SetChecked(m_settings.GetQxlAutoRun());
  ComboBoxUrl->SetText(m_settings.GetQxlInterfaceUrl());
  LabeledEditUsername->SetText(m_settings.GetQxlUsername());
  LabeledEditPassword->SetText(m_settings.GetQxlPassword());
  RebuildFullUrl();
  m_passwordTyped = false;
  LoadInterfaceList();
}

bool TFormQorvQXL::PasswordToStore(std::u16string& hash) {
  const std::u16string& text = LabeledEditPassword->GetText();
  if (!m_passwordTyped && !TrimQxlText(text).empty()) {
    hash = text;  // the stored hash, untouched
    return true;
  }
  hash = QxlPasswordHash(text);
  return !hash.empty() || Refuse(u"The password digest can't be made.", LabeledEditPassword);
}

bool TFormQorvQXL::CheckInterfaceAndUser(std::u16string& user) {
  if (!CheckInterfaceUrl()) {
    return false;
  }
  user = TrimQxlText(LabeledEditUsername->GetText());
  return !user.empty() || Refuse(u"User name can't be empty.", LabeledEditUsername);
}

void TFormQorvQXL::ButtonTestClick() {
  std::u16string user;
  if (!CheckInterfaceAndUser(user)) {
    return;
  }
  if (TrimQxlText(LabeledEditPassword->GetText()).empty()) {
    Refuse(u"Password can't be empty.", LabeledEditPassword);
    return;
  }
  std::u16string hash;
  if (!PasswordToStore(hash)) {
    return;
  }
  m_settings.SetQxlUsername(user);
  m_settings.SetQxlPassword(hash);
  m_settings.SetQxlInterfaceUrl(ComboBoxUrl->GetText());
  const QxlReply reply = SendQxlRequest(m_settings.GetTestUrl());
  if (!reply.answered) {
    ShowErrorMessageBox(QorvTranslate(
        u"Test failed,please check the resons:\r\n\r\n  * Server interface must correct.\r\n\r\n"
        u"  * Network is right,you can open the URL in web browser to verify it."));
  } else if (reply.result != 0) {
    ShowErrorMessageBox(reply.msg);
  } else {
    ShowMessageBox(QorvFormatText(u"Test OK,the message is:\r\n\r\n%s", reply.msg),
                   MB_ICONINFORMATION);
  }
}

void TFormQorvQXL::ButtonRegisterClick() {
  if (!CheckInterfaceUrl()) {
    return;
  }
  std::u16string user = TrimQxlText(LabeledEditUsername->GetText());
  std::u16string password;
  if (ShowQxlRegister(ComboBoxUrl->GetText(), user, password)) {
    LabeledEditUsername->SetText(user);
    LabeledEditPassword->SetText(password);
    m_passwordTyped = true;
  }
}

void TFormQorvQXL::ButtonChangePasswordClick() {
  std::u16string user;
  if (!CheckInterfaceAndUser(user)) {
    return;
  }
  std::u16string password;
  if (ShowQxlChangePassword(ComboBoxUrl->GetText(), user, password)) {
    LabeledEditPassword->SetText(password);
    m_passwordTyped = true;
  }
}

void TFormQorvQXL::ButtonOkClick() {
  std::u16string hash;
  if (!CheckInterfaceUrl() || !PasswordToStore(hash)) {
    SetModalResult(kModalResultNone);
    return;
  }
  m_settings.SetQxlInterfaceUrl(ComboBoxUrl->GetText());
  m_settings.SetQxlUsername(TrimQxlText(LabeledEditUsername->GetText()));
  m_settings.SetQxlAutoRun(CheckBoxAutoRun->IsChecked());
  m_settings.SetQxlPassword(hash);
  SetModalResult(kModalResultOk);
}

// ---- TFormQorvQXLRegister ----

TFormQorvQXLRegister::TFormQorvQXLRegister(TQorvComponent* owner,
                                           const std::u16string& interfaceUrl,
                                           const std::u16string& userName,
                                           const std::u16string& password)
    : TFormQorvBaseDialogForm(owner) {
  SetCaption(u"QXL->Register");
  LabelStatus->SetCaption(u"Register an account for QXL.");
  SetClientSize(460, 300);
  const int32_t width = GetClientWidth() - 2 * kLeft;
  LabeledEditInterface =
      AddEdit(PanelMain, u"LabeledEditInterface", 24, width, u"QXL server interface:");
  LabeledEditInterface->SetReadOnly(true);
  LabeledEditInterface->SetText(interfaceUrl);
  LabeledEditUsername = AddEdit(PanelMain, u"LabeledEditUsername", 24 + kRowHeight, width,
                                u"QXL->Please input username:");
  LabeledEditUsername->SetText(userName);
  LabeledEditPassword = AddEdit(PanelMain, u"LabeledEditPassword", 24 + 2 * kRowHeight, width,
                                u"QXL->Please input password:");
  LabeledEditPassword->SetPasswordChar(u'*');
  LabeledEditPassword->SetText(password);
  LabeledEditRepeatPassword = AddEdit(PanelMain, u"LabeledEditRepeatPassword",
                                      24 + 3 * kRowHeight, width,
                                      u"QXL->Please repeat input password:");
  LabeledEditRepeatPassword->SetPasswordChar(u'*');
  if (userName.empty()) {
    SetActiveControl(LabeledEditUsername);
  } else if (password.empty()) {
    SetActiveControl(LabeledEditPassword);
  } else {
    SetActiveControl(LabeledEditRepeatPassword);
  }
}

void TFormQorvQXLRegister::FormCreate() {
  TFormQorvBaseDialogForm::FormCreate();
  TranslatePanel(PanelMain);
}

bool TFormQorvQXLRegister::CheckInput() {
  if (TrimQxlText(LabeledEditUsername->GetText()).empty()) {
    return Refuse(u"User name can't be empty.", LabeledEditUsername);
  }
  return CheckNewPassword(LabeledEditPassword, LabeledEditRepeatPassword);
}

bool TFormQorvQXLRegister::ApplyInput() {
  const std::u16string user = TrimQxlText(LabeledEditUsername->GetText());
  const QxlReply reply = SendQxlRequest(BuildQxlRegisterUrl(
      LabeledEditInterface->GetText(), user, LabeledEditPassword->GetText()));
  return ReportReply(reply, u"Register failed,please check the interface address and network.",
                     u"Register failed,the error message is:\r\n\r\n%s",
                     QorvFormatText(u"Register success,your account user name is %s.", user));
}

// ---- TFormQorvQXLChangePassword ----

TFormQorvQXLChangePassword::TFormQorvQXLChangePassword(TQorvComponent* owner,
                                                       const std::u16string& interfaceUrl,
                                                       const std::u16string& userName)
    : TFormQorvBaseDialogForm(owner), m_interfaceUrl(interfaceUrl), m_userName(userName) {
  SetCaption(u"QXL->Change password");
  LabelStatus->SetCaption(u"Change QXL account password.");
  SetClientSize(460, 250);
  const int32_t width = GetClientWidth() - 2 * kLeft;
  LabeledEditOldPassword = AddEdit(PanelMain, u"LabeledEditOldPassword", 24, width,
                                   u"QXL->Please input old password:");
  LabeledEditPassword = AddEdit(PanelMain, u"LabeledEditPassword", 24 + kRowHeight, width,
                                u"QXL->Please input new password:");
  LabeledEditRepeatPassword = AddEdit(PanelMain, u"LabeledEditRepeatPassword",
                                      24 + 2 * kRowHeight, width,
                                      u"QXL->Please repeat input new password:");
  for (TQorvLabeledEdit* edit :
       {LabeledEditOldPassword, LabeledEditPassword, LabeledEditRepeatPassword}) {
    edit->SetPasswordChar(u'*');
  }
  SetActiveControl(LabeledEditOldPassword);
}

void TFormQorvQXLChangePassword::FormCreate() {
  TFormQorvBaseDialogForm::FormCreate();
  TranslatePanel(PanelMain);
}

bool TFormQorvQXLChangePassword::CheckInput() {
  return CheckNewPassword(LabeledEditPassword, LabeledEditRepeatPassword);
}

bool TFormQorvQXLChangePassword::ApplyInput() {
  const QxlReply reply = SendQxlRequest(
      BuildQxlChangePasswordUrl(m_interfaceUrl, m_userName, LabeledEditOldPassword->GetText(),
                                LabeledEditPassword->GetText()));
  return ReportReply(
      reply, u"Change password failed,please check the interface address and network.",
      u"Change password failed,the error message is:\r\n\r\n%s",
      QorvTranslate(u"Change password success,the next login please use the new password."));
}

// ---- TFormQorvQXLCreateUrl ----

TFormQorvQXLCreateUrl::TFormQorvQXLCreateUrl(TQorvComponent* owner,
                                             const std::u16string& hostsUrl,
                                             const std::u16string& appId,
                                             const std::u16string& address)
    : TFormQorvBaseDialogForm(owner) {
  m_hostsUrl = hostsUrl;
  m_appId = appId;
  SetCaption(u"Create QXL URL");
  LabelStatus->SetCaption(u"Create wayfer URL.");
  SetClientSize(560, 250);
  const int32_t width = GetClientWidth() - 2 * kLeft;
  AddRows(PanelMain, 24, width);
  AddFullUrlRow(PanelMain, 24 + 2 * kRowHeight, width);
  std::u16string interfaceUrl;
  std::u16string userName;
  if (ParseQxlPublicUrl(address, interfaceUrl, userName)) {
    ComboBoxUrl->SetText(interfaceUrl);
    LabeledEditUsername->SetText(userName);
  }
  RebuildFullUrl();
  SetActiveControl(ComboBoxUrl);
}

void TFormQorvQXLCreateUrl::FormCreate() {
  TFormQorvBaseDialogForm::FormCreate();
  TranslatePanel(PanelMain);
}

void TFormQorvQXLCreateUrl::FormShow() {
  TFormQorvBaseDialogForm::FormShow();
  LoadInterfaceList();
}

bool TFormQorvQXLCreateUrl::CheckInput() {
  return CheckInterfaceUrl();
}

// ---- Opening the dialogs ----

bool ShowQxlSettings(const std::u16string& hostsUrl, CQorvQxlSettingItem& settings) {
  auto form = TQorvForm::MakeForm<TFormQorvQXL>(GetModalOwner(), hostsUrl, settings);
  if (!form || form->ShowModal() != kModalResultOk) {
    return false;
  }
  settings.Assign(form->GetSettings());
  return true;
}

bool ShowQxlCreateUrl(const std::u16string& hostsUrl, const std::u16string& appId,
                      std::u16string& address) {
  auto form = TQorvForm::MakeForm<TFormQorvQXLCreateUrl>(GetModalOwner(), hostsUrl, appId, address);
  if (!form || form->ShowModal() != kModalResultOk) {
    return false;
  }
  address = form->LabeledEditFullUrl->GetText();
  return true;
}

bool ShowQxlRegister(const std::u16string& interfaceUrl, std::u16string& userName,
                     std::u16string& password) {
  auto form = TQorvForm::MakeForm<TFormQorvQXLRegister>(GetModalOwner(), interfaceUrl, userName,
                                                        password);
  if (!form || form->ShowModal() != kModalResultOk) {
    return false;
  }
  userName = TrimQxlText(form->LabeledEditUsername->GetText());
  password = form->LabeledEditPassword->GetText();
  return true;
}

bool ShowQxlChangePassword(const std::u16string& interfaceUrl, const std::u16string& userName,
                           std::u16string& password) {
  auto form = TQorvForm::MakeForm<TFormQorvQXLChangePassword>(GetModalOwner(), interfaceUrl,
                                                              userName);
  if (!form || form->ShowModal() != kModalResultOk) {
    return false;
  }
  password = TrimQxlText(form->LabeledEditPassword->GetText());
  return true;
}
