// The manager's dialogs for the host-locator settings of a server entry, and
// the requests they send to the host-locator service (an outside web
// service where servers publish their address under an application id and
// an account, and where web servers look it up).
//
// - TFormQorvQXL edits the settings of one entry: the service interface
//   (picked from a downloaded list or typed), the account, the full public
//   address, automatic publishing; it tests the settings and opens the
//   register and change-password dialogs.
// - TFormQorvQXLRegister and TFormQorvQXLChangePassword send "?cmd=register"
//   and "?cmd=change_password".
// - TFormQorvQXLCreateUrl builds the public address a web server stores as
//   its database server's address.
//
// Passwords: the settings keep the lower-case MD5 hex of the account's
// password, never the password. Every path hashes the password with its
// surrounding blanks removed, and uses the user name trimmed, so that the
// account registered, tested, changed and stored is the same one.
// Credentials are never written to a log.
//
// The requests run on the calling (GUI) thread through the HTTP client
// library, bounded by its time-outs. Interface addresses must be http or
// https addresses without "?" and "&"; only such addresses are fetched or
// opened in the browser.
//
// Settings (SystemConfig.cfg): "QxlHostsUrl", the address of the interface
// list (one interface address a line), saved as "qxl_hosts.txt" in the
// program folder.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "dbserver/dialogs/base_forms.h"
#include "foundation/hostlocator_item.h"

// ---- Addresses, requests and replies ----

// The public address: interface + "?appid=" + encoded application id +
// "&username=" + encoded user name (trimmed), in the ANSI code page.
std::string BuildQxlPublicUrl(const std::u16string& appId, const std::u16string& interfaceUrl,
                              const std::u16string& userName);
// Splits a public address: without "?" the whole address is the interface
// and the result is false; otherwise the interface is the text before the
// first "?" and the user name the value of the first "username=" up to the
// next "&", URL-decoded (so that building the address again gives the same
// address); true.
bool ParseQxlPublicUrl(const std::u16string& url, std::u16string& interfaceUrl,
                       std::u16string& userName);
// The lower-case MD5 hex of the trimmed password's UTF-8 bytes; "" when the
// kernel library cannot make it.
std::u16string QxlPasswordHash(const std::u16string& password);
// "?cmd=register&username=...&password=..." after the interface: the
// trimmed user name encoded, the hash of the password.
std::string BuildQxlRegisterUrl(const std::u16string& interfaceUrl, const std::u16string& userName,
                                const std::u16string& password);
// "?cmd=change_password&username=...&password=...&new_password=...": the
// hashes of the old and the new password (an empty old password gives the
// hash of the empty text).
std::string BuildQxlChangePasswordUrl(const std::u16string& interfaceUrl,
                                      const std::u16string& userName,
                                      const std::u16string& oldPassword,
                                      const std::u16string& newPassword);

// A reply of the service: whether one came, its "result" (-1 when missing
// or not a number; 0 is success) and its "msg".
struct QxlReply {
  bool answered = false;
  int64_t result = -1;
  std::u16string msg;
};
// Sends the request (GET, at most 5 script page jumps, 1024 bytes scanned
// for one) and reads the reply's lines.
QxlReply SendQxlRequest(const std::string& url);

// The check of an interface address: the translation key of the reason it
// is refused (empty, not http or https, with "?" or "&"), or null.
const char16_t* CheckQxlInterfaceText(const std::u16string& text);
// Whether the text is an http or https address (the only ones opened in the
// browser or fetched).
bool IsWebAddress(const std::u16string& text);

// The interface list setting ("QxlHostsUrl" of SystemConfig.cfg).
std::u16string GetQxlHostsUrl();

// ---- Forms ----

// The interface rows that the settings dialog and the public-address dialog
// share: the interface combo fed from the downloaded list, the user name,
// the full public address with its browser button.
struct TQxlInterfaceRows {
  TQorvLabel* LabelUrl = nullptr;
  TQorvComboBox* ComboBoxUrl = nullptr;
  TQorvLabeledEdit* LabeledEditUsername = nullptr;
  TQorvLabeledEdit* LabeledEditFullUrl = nullptr;
  TQorvButton* SpeedButtonOpenUrl = nullptr;

  // Where the interface list comes from, and the file it is kept in
  // (program folder + "qxl_hosts.txt" unless a test sets another).
  std::u16string m_hostsUrl;
  std::u16string m_hostsFile;
  // The application id shown inside the full address.
  std::u16string m_appId;

  // Builds the interface and user-name rows into the panel from top on.
  void AddRows(TQorvPanel* panel, int32_t top, int32_t width);
  // Builds the full-address row with its browser button at top.
  void AddFullUrlRow(TQorvPanel* panel, int32_t top, int32_t width);
  // When the combo has no items: downloads the list (once per dialog; a
  // failed download leaves the file of the last good one), loads the file's
  // lines as the items and puts the combo's text first when it is not
  // among them.
  void LoadInterfaceList();
  // Full address := public address of the combo text and trimmed user name.
  void RebuildFullUrl();
  // The interface check with its information box and the focus on the
  // combo; true when the address may be used.
  bool CheckInterfaceUrl();
  // Opens the full address in the browser (http and https only).
  void OpenFullUrl();

private:
  bool m_listTried = false;
};

class TFormQorvQXL : public TFormQorvBaseDialogForm, public TQxlInterfaceRows {
public:
  TFormQorvQXL(TQorvComponent* owner, const std::u16string& hostsUrl,
               const CQorvQxlSettingItem& settings);

  void FormCreate() override;
  void FormShow() override;
  // The designed button row stays as it is.
  void LayoutButtons() override {}
  // OK: the interface check, then the settings written into the working
  // copy; the dialog stays open when the check fails.
  void ButtonOkClick() override;
  void ButtonTestClick();
  void ButtonRegisterClick();
  void ButtonChangePasswordClick();

  // The working copy, assigned back to the entry on OK.
  const CQorvQxlSettingItem& GetSettings() const { return m_settings; }
  // Set when the password field holds a typed password rather than the
  // stored hash.
  bool IsPasswordTyped() const { return m_passwordTyped; }

  TQorvLabeledEdit* LabeledEditPassword;
  TQorvLabel* LabelPort;
  TQorvCheckBox* CheckBoxAutoRun;
  TQorvButton* ButtonTest;
  TQorvButton* ButtonRegister;
  TQorvButton* ButtonChangePassword;

private:
  // The interface check, then the trimmed user name, which must not be
  // empty; each failure shows its box.
  bool CheckInterfaceAndUser(std::u16string& user);
  // The hash to store for the password field: the stored hash while the
  // field shows it untouched, else the hash of the typed text. False (with
  // a box) when the hash cannot be made.
  bool PasswordToStore(std::u16string& hash);

  CQorvQxlSettingItem m_settings;
  bool m_passwordTyped = false;
};

class TFormQorvQXLRegister : public TFormQorvBaseDialogForm {
public:
  TFormQorvQXLRegister(TQorvComponent* owner, const std::u16string& interfaceUrl,
                       const std::u16string& userName, const std::u16string& password);
  void FormCreate() override;
  // The three field checks.
  bool CheckInput() override;
  // Sends the register request; true when the service answered success.
  bool ApplyInput() override;

  TQorvLabeledEdit* LabeledEditInterface;
  TQorvLabeledEdit* LabeledEditUsername;
  TQorvLabeledEdit* LabeledEditPassword;
  TQorvLabeledEdit* LabeledEditRepeatPassword;
};

class TFormQorvQXLChangePassword : public TFormQorvBaseDialogForm {
public:
  TFormQorvQXLChangePassword(TQorvComponent* owner, const std::u16string& interfaceUrl,
                             const std::u16string& userName);
  void FormCreate() override;
  bool CheckInput() override;
  // Sends the change-password request; true when the service answered
  // success.
  bool ApplyInput() override;

  TQorvLabeledEdit* LabeledEditOldPassword;
  TQorvLabeledEdit* LabeledEditPassword;
  TQorvLabeledEdit* LabeledEditRepeatPassword;

private:
  std::u16string m_interfaceUrl;
  std::u16string m_userName;
};

class TFormQorvQXLCreateUrl : public TFormQorvBaseDialogForm, public TQxlInterfaceRows {
public:
  TFormQorvQXLCreateUrl(TQorvComponent* owner, const std::u16string& hostsUrl,
                        const std::u16string& appId, const std::u16string& address);
  void FormCreate() override;
  void FormShow() override;
  bool CheckInput() override;
};

// ---- Opening the dialogs ----

// The settings dialog on a copy of the entry's settings; on OK the copy is
// assigned back and true returned; Cancel leaves the settings untouched.
// The caller copies the entry's listen port into qxl_listen_port first.
bool ShowQxlSettings(const std::u16string& hostsUrl, CQorvQxlSettingItem& settings);
// The public-address dialog on the current address; on OK the address
// becomes the built public address.
bool ShowQxlCreateUrl(const std::u16string& hostsUrl, const std::u16string& appId,
                      std::u16string& address);
// Registers an account; on OK the user name (trimmed) and the password (as
// typed) come back.
bool ShowQxlRegister(const std::u16string& interfaceUrl, std::u16string& userName,
                     std::u16string& password);
// Changes the account's password; on OK the new password (trimmed) comes
// back.
bool ShowQxlChangePassword(const std::u16string& interfaceUrl, const std::u16string& userName,
                           std::u16string& password);
