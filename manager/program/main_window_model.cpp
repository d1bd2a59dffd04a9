/*
 * Turns the entries of the servers file into what the main window shows and asks, and carries out
 * its commands. Free functions make row texts, icons, browser addresses, default entries and the
 * language list, and sort messages from other manager starts into requests. CRobotMainModel owns
 * cloned copies of the entries in m_rows and sets m_modified on every change. Loading and saving
 * clone between m_rows and a CRobotServerList, and saving gives the rows new ids. Starting,
 * stopping and start-type changes go through g_QorvService; starting first saves the list, then
 * checks its database files.
 */
#include "manager/program/main_window_model.h"

#include <algorithm>
#include <set>

#include "foundation/app.h"
#include "foundation/files.h"
#include "foundation/ini.h"
#include "foundation/locale.h"
#include "foundation/log.h"
#include "foundation/strings.h"
#include "manager/qxl_dialogs.h"
#include "manager/server_dialogs.h"
#include "manager/trellan/trellan_exports.h"
#include "serverlist/server_entries.h"
#include "serverlist/server_list.h"
#include "servicehost/app_utils.h"
#include "servicehost/qorv_service.h"

namespace {

// ChooseLanguage writes the chosen id under this section and key of lang.cfg. kDefaultLangId is
// used when a lang.ini section has no LangId, or when no locale object exists.
constexpr char16_t kLangSection[] = u"Default";
constexpr char16_t kLangKey[] = u"lang";
constexpr char16_t kDefaultLangId[] = u"enu";

// Lines are dropped without notice while no log object exists.
void Log(const std::u16string& text) {
  if (g_QorvLog != nullptr) {
    g_QorvLog->WriteLine(text);
  }
}

// Only OK counts as yes; any other result of the box counts as no.
bool AskOkCancel(const std::u16string& text) {
  return ShowMessageBox(text, MB_OKCANCEL | MB_ICONQUESTION) == IDOK;
}

// Used for row numbers and port numbers, through the translator's %d formatting.
std::u16string Decimal(int64_t value) {
  return QorvFormatText(u"%d", value);
}

// The web roots lie two folders above the program folder.
std::u16string DefaultWebRoot(const std::u16string& programFolder) {
  // The program folder must end with a separator. For example, "/x/server/bin/" gives
  // "/x/server/bin/../../WWW/".
  return programFolder + u"../../WWW/";
}

// Shared by the web and Wayfer web kinds. The page folder "/" makes GetServerBrowserUrl end its
// address at the root.
void SetWebDefaults(_CRobotBaseWebProcessParamItem& entry, const std::u16string& programFolder) {
  entry.SetListenPort(kRobotWebServerDefaultPort);
  entry.SetWriteWebLog(true);
  entry.SetDynamicPageFolder(u"/");
  entry.SetUserRootDir(DefaultWebRoot(programFolder));
}

}  // namespace

// Index of the row's picture in the list's image set. Tests run in this order and the first match
// wins. Index 2 is never returned, and -1 (no picture) is returned for any other kind.
int32_t GetServerRowImage(const CRobotProcessParamItem& entry) {
  if (entry.IsDbServer()) {
    return 0;
  }
  if (entry.IsWebServer()) {
    return 1;
  }
  if (entry.IsQxlWebServer()) {
    return 3;
  }
  if (entry.IsErpDbServer()) {
    return 4;
  }
  return -1;
}

// A new entry of the kind with its default port and application id, ready for the kind's edit
// dialog. The web entry's server address is the loopback address with the database default port,
// so it matches a database entry added with its defaults.
std::unique_ptr<CRobotProcessParamItem> MakeDefaultServerEntry(TRobotServerKind kind,
                                                               const std::u16string& programFolder) {
  switch (kind) {
    case TRobotServerKind::kDb: {
      auto entry = std::make_unique<CRobotDbProcessParamItem>();
      entry->SetListenPort(kRobotDbServerDefaultPort);
      entry->SetQxlAppStringId(kRobotDbServerAppId);
      return entry;
    }
    case TRobotServerKind::kWeb: {
      auto entry = std::make_unique<CRobotWebProcessParamItem>();
      SetWebDefaults(*entry, programFolder);
      entry->SetQxlAppStringId(kRobotWebServerAppId);
      entry->SetServerAddr(u"127.0.0.1:" + Decimal(kRobotDbServerDefaultPort));
      return entry;
    }
    case TRobotServerKind::kQxlWeb: {
      auto entry = std::make_unique<CRobotQxlWebProcessParamItem>();
      SetWebDefaults(*entry, programFolder);
      return entry;
    }
    case TRobotServerKind::kErpDb: {
      auto entry = std::make_unique<CRobotErpDbProcessParamItem>();
      entry->SetListenPort(kRobotErpDbServerDefaultPort);
      entry->SetQxlAppStringId(kRobotErpDbServerAppId);
      entry->SetDbDriverType(0);
      return entry;
    }
  }
  // Reached only for a value outside the four kinds; callers test for null.
  return nullptr;
}

std::u16string GetServerBrowserUrl(const CRobotProcessParamItem& entry) {
  const auto* web = dynamic_cast<const _CRobotBaseWebProcessParamItem*>(&entry);
  if (web == nullptr || !entry.IsWebType()) {
    return {};
  }
  std::u16string url = u"http://127.0.0.1";
  if (entry.GetListenPort() != 80) {
    url += u":" + Decimal(entry.GetListenPort());
  }
  const std::u16string& folder = web->GetDynamicPageFolder();
  if (folder.empty() || folder == u"/") {
    url += u"/";
  } else {
    // A folder written without its leading '/' would run into the port.
    url += (folder[0] == u'/' ? u"" : u"/") + folder;
  }
  return url;
}

// The row is zero-based, so row 0 shows as "1". The five texts must keep the order of
// GetServerListColumns.
std::vector<std::u16string> GetServerRowTexts(const CRobotProcessParamItem& entry, int32_t row) {
  return {Decimal(row + 1), entry.GetTypeTitle(), entry.GetExeFileName(), entry.GetMainText(),
          Decimal(entry.GetListenPort())};
}

// Translation keys of the list's headings with their widths. The vector is built once, and the
// same object is returned on every call.
const std::vector<TRobotColumn>& GetServerListColumns() {
  static const std::vector<TRobotColumn> columns = {
      {u"ServerManagerList-->No.", 60},
      {u"ServerManagerList-->Server Name", 120},
      {u"ServerManagerList-->Execute File Name", 160},
      {u"ServerManagerList-->File Name / Address", 350},
      {u"ServerManagerList-->Listen Port", 80},
  };
  return columns;
}

// Control name, caption key and hint text for each control. Menu titles carry no hint (nullptr).
const std::vector<TRobotCaption>& GetMainWindowCaptions() {
  static const std::vector<TRobotCaption> captions = {
      {u"MenuFile", u"TamselManager.MenuItem->&File", nullptr},
      {u"MenuEdit", u"TamselManager.MenuItem->&Edit", nullptr},
      {u"MenuLanguage", u"TamselManager.MenuItem->&Language", nullptr},
      {u"MenuHelp", u"TamselManager.MenuItem->&Help", nullptr},
      {u"ActionAutoRun", u"TamselManager->Auto start service when startup",
       u"Set auto run when startup"},
      {u"ActionStart", u"TamselManager->Start", u"Start servers"},
      {u"ActionStop", u"TamselManager->Stop", u"Stop servers"},
      {u"ActionSave", u"TamselManager->Save", u"Save servers in current list to config file"},
      {u"ToolButtonAddServer", u"TamselManager->Add Server", u"Add server"},
      {u"ActionAddDbServer", u"TamselManager->Add Db Server", u"Add database server"},
      {u"ActionAddErpDbServer", u"TamselManager->Add ERP Db Server", u"Add ERP database server"},
      {u"ActionAddWebServer", u"TamselManager->Add Web Server", u"Add web server"},
      {u"ActionAddQxlWebServer", u"TamselManager->Add Wayfer Web Server",
       u"Add wayfer web server"},
      {u"ActionEdit", u"TamselManager->Edit", u"Edit server"},
      {u"ActionRemove", u"TamselManager->Remove", u"Remove selected servers"},
      {u"ActionExit", u"TamselManager->Exit", u"Close the server manager"},
      {u"ActionAbout", u"TamselManager->About", u"About the application"},
      {u"ActionHomepage", u"TamselManager->Visit developer homesite",
       u"TamselManager->Visit developer homesite"},
      {u"ActionLiveUpdate", u"TamselManager->Live update", u"Upgrade to the latest version"},
      {u"ActionAddAdmin", u"TamselManager->Add admin user", u"Add a new admin user to database"},
      {u"ActionQXL", u"Wayfer", u"Wayfer settings"},
  };
  return captions;
}

// One item for each lang.ini section that has a Name key, in the order the ini reader returns
// them; ChooseLanguage takes its index from this same order. The current language is checked and
// disabled, so it can't be chosen again. A lang.ini that won't open gives an empty list.
std::vector<TRobotLanguageItem> ReadLanguageList(const std::u16string& langIniPath,
                                                 const std::u16string& currentLanguage) {
  std::vector<TRobotLanguageItem> items;
  CQorvIniFile ini(false);
  if (!ini.Open(langIniPath)) {
    return items;
  }
  std::vector<std::u16string> sections;
  ini.ReadSectionsWithKey(sections, u"Name");
  for (const std::u16string& section : sections) {
    TRobotLanguageItem item;
    item.caption = g_QorvLocale != nullptr
                       ? g_QorvLocale->TranslateText(ini.ReadString(section, u"Caption", u""))
                       : ini.ReadString(section, u"Caption", u"");
    item.langId = ini.ReadString(section, u"LangId", kDefaultLangId);
    item.checked = item.langId == currentLanguage;
    item.enabled = !item.checked;
    items.push_back(std::move(item));
  }
  ini.Close();
  return items;
}

// Opens the dialog for the entry's kind and passes on that dialog's result. A null entry or an
// unknown kind gives false without a dialog.
bool EditServer(CRobotProcessParamItem* entry) {
  if (entry == nullptr) {
    return false;
  }
  if (entry->IsDbServer()) {
    return EditDbServerItem(entry);
  }
  if (entry->IsErpDbServer()) {
    return EditErpDbServerItem(entry);
  }
  if (entry->IsWebServer()) {
    return EditWebServerItem(entry);
  }
  if (entry->IsQxlWebServer()) {
    return EditQxlWebServerItem(entry);
  }
  return false;
}

// Messages that lack QORV_MANAGER_MARKER in lParam are ignored. A show request only raises the
// window when it is already visible or a modal form is open; a hidden window with no modal form is
// shown.
TRobotManagerRequest InterpretManagerMessage(uint32_t message, intptr_t lParam,
                                             bool windowVisible, bool modalFormActive) {
  if (lParam != QORV_MANAGER_MARKER) {
    return TRobotManagerRequest::kNone;
  }
  if (message == WM_MANAGER_SHOW) {
    return windowVisible || modalFormActive ? TRobotManagerRequest::kBringToFront
                                            : TRobotManagerRequest::kShow;
  }
  if (message == WM_MANAGER_CLOSE) {
    return TRobotManagerRequest::kClose;
  }
  return TRobotManagerRequest::kNone;
}

// ---- CRobotMainModel ----

CRobotMainModel::CRobotMainModel(std::u16string programFolder)
    : openAddress([](const std::u16string& url) { return ShellOpen(u"", url, u"", u""); }),
      m_programFolder(std::move(programFolder)) {}

CRobotMainModel::~CRobotMainModel() = default;

// m_programFolder must end with a separator, as in every path built here.
std::u16string CRobotMainModel::GetServersFilePath() const {
  return m_programFolder + kRobotServersFileName;
}

std::u16string CRobotMainModel::GetLangIniPath() const {
  // lang.ini lies two folders above the program folder, as the web roots do.
  return m_programFolder + u"../../lang/lang.ini";
}

std::u16string CRobotMainModel::GetLangCfgPath() const {
  return m_programFolder + u"lang.cfg";
}

// Null for any row outside 0..RowCount()-1. Callers use this to refuse a missing selection.
CRobotProcessParamItem* CRobotMainModel::GetEntry(int32_t row) const {
  return row >= 0 && row < RowCount() ? m_rows[row].get() : nullptr;
}

// A null entry is ignored and leaves the modified flag as it was.
void CRobotMainModel::AppendRow(std::unique_ptr<CRobotProcessParamItem> entry) {
  if (entry) {
    m_rows.push_back(std::move(entry));
    m_modified = true;
  }
}

void CRobotMainModel::NoteRowChanged() {
  m_modified = true;
}

// Rows are sorted, duplicates are dropped, and the rows are erased from the highest index down, so
// an erasure never shifts an index still to come. For example, {3, 1, 3} becomes {1, 3}: row 3 is
// erased, then row 1. Indices out of range are skipped.
void CRobotMainModel::DeleteRows(std::vector<int32_t> rows) {
  std::sort(rows.begin(), rows.end());
  rows.erase(std::unique(rows.begin(), rows.end()), rows.end());
  for (auto it = rows.rbegin(); it != rows.rend(); ++it) {
    if (*it >= 0 && *it < RowCount()) {
      m_rows.erase(m_rows.begin() + *it);
      m_modified = true;
    }
  }
}

// The clones are collected in a local vector first, so a failed load or clone leaves m_rows and
// the modified flag untouched.
bool CRobotMainModel::LoadServerList() {
  CRobotServerList list;
  if (!list.LoadFromFile(GetServersFilePath())) {
    return false;
  }
  std::vector<std::unique_ptr<CRobotProcessParamItem>> rows;
  for (int32_t i = 0; i < list.Count(); ++i) {
    std::unique_ptr<CRobotProcessParamItem> copy(list.Get(i)->Clone());
    if (!copy) {
      return false;
    }
    rows.push_back(std::move(copy));
  }
  m_rows = std::move(rows);
  m_modified = false;
  return true;
}

// Saves clones, so the rows stay owned by the model. A clone the list refuses is deleted here. On
// any failure the rows and m_modified stay as they were.
bool CRobotMainModel::SaveServerList() {
  CRobotServerList list;
  for (const auto& row : m_rows) {
    CRobotProcessParamItem* copy = row->Clone();
    if (copy == nullptr || !list.Add(copy)) {
      delete copy;
      return false;
    }
  }
  if (!list.SaveToFile(GetServersFilePath())) {
    return false;
  }
  // The rows now carry the ids the file gives them, which is what a server
  // program started for a row is told.
  for (size_t i = 0; i < m_rows.size(); ++i) {
    // Ids run 1..n in row order. For example, three rows get 1, 2 and 3, whatever ids they had
    // before.
    m_rows[i]->SetId(static_cast<int64_t>(i) + 1);
  }
  m_modified = false;
  return true;
}

// True at once when nothing changed. Cancel gives false without saving; OK gives the result of the
// save.
bool CRobotMainModel::QuerySave() {
  if (!m_modified) {
    return true;
  }
  if (!AskOkCancel(QorvTranslate(u"The servers list changed,do you want't to save it?"))) {
    return false;
  }
  return SaveServerList();
}

// Reads the file, not m_rows, so it is meaningful only after QuerySave. Each entry whose
// GetDatabaseFilePath returns false adds its path on a line of its own to the question. OK
// continues; a failed load is an error.
bool CRobotMainModel::CheckDatabaseFiles() {
  CRobotServerList list;
  if (!list.LoadFromFile(GetServersFilePath())) {
    ShowErrorMessageBox(QorvTranslate(u"Load servers list for check failed."));
    return false;
  }
  std::u16string missing;
  for (int32_t i = 0; i < list.Count(); ++i) {
    std::u16string path;
    if (!list.Get(i)->GetDatabaseFilePath(path)) {
      if (!missing.empty()) {
        missing += u"\r\n";
      }
      missing += path;
    }
  }
  if (missing.empty()) {
    return true;
  }
  return AskOkCancel(
      QorvTranslate(
          u"Following database file(s) not exist and will create it,are you sure continue?") +
      u"\r\n\r\n" + missing);
}

// Passing false skips the question even with unsaved changes, as a close request from another
// start does.
bool CRobotMainModel::CanClose(bool askOnClose) const {
  return !askOnClose || !m_modified ||
         AskOkCancel(QorvTranslate(u"The servers list changed,are you sure exit?"));
}

// The new entry joins the list only when its dialog returns true; otherwise it is dropped.
bool CRobotMainModel::AddServer(TRobotServerKind kind) {
  std::unique_ptr<CRobotProcessParamItem> entry = MakeDefaultServerEntry(kind, m_programFolder);
  if (!EditServer(entry.get())) {
    return false;
  }
  AppendRow(std::move(entry));
  return true;
}

// False, with no change, for a row out of range or a declined dialog.
bool CRobotMainModel::EditRow(int32_t row) {
  if (!EditServer(GetEntry(row))) {
    return false;
  }
  m_modified = true;
  return true;
}

bool CRobotMainModel::ConfirmRemove(int32_t count) const {
  return AskOkCancel(QorvFormatText(u"Are you sure remove total %d servers?", count));
}

// QuerySave runs first, so the file holds this row and the rows carry the ids saved with it. If
// the user cancels, nothing starts.
bool CRobotMainModel::AddAdministrator(int32_t row) {
  if (GetEntry(row) == nullptr || !QuerySave()) {
    return false;
  }
  const CRobotProcessParamItem* entry = GetEntry(row);
  if (!entry->HasDatabase()) {
    return false;
  }
  // The database program finds its entry in Servers.xml by this id: it must
  // name this entry and no other.
  const int64_t id = entry->GetId();
  // An id of zero or less, or one shared with another row, can't be found in the file. Nothing
  // starts then, and the error box shows.
  bool resolvable = id > 0;
  for (int32_t i = 0; resolvable && i < RowCount(); ++i) {
    resolvable = i == row || m_rows[i]->GetId() != id;
  }
  bool started = false;
  if (resolvable) {
    std::unique_ptr<CRobotProcessParamItem> copy(entry->Clone());
    started = copy && copy->StartProcessAt(m_programFolder + copy->GetExeFileName(), u"/ADDADMIN");
  }
  if (!started) {
    ShowErrorMessageBox(QorvTranslate(u"Can't run execute file to create admin user."));
  }
  return started;
}

// Only the database, ERP database and web kinds have these settings. The dialog starts with the
// QXL listen port set to the entry's own port.
bool CRobotMainModel::EditQxlSettings(const std::u16string& listAddress, int32_t row) {
  CRobotProcessParamItem* entry = GetEntry(row);
  if (entry == nullptr ||
      !(entry->IsDbServer() || entry->IsErpDbServer() || entry->IsWebServer())) {
    return false;
  }
  CQorvQxlSettingItem* settings = entry->GetQxlSettingItem();
  if (settings == nullptr) {
    return false;
  }
  settings->SetQxlListenPort(entry->GetListenPort());
  if (!ShowQxlSettings(listAddress, *settings)) {
    return false;
  }
  m_modified = true;
  ShowMessageBox(
      QorvTranslate(u"QXL settings changed success,to take effect please restart the server."),
      MB_ICONINFORMATION);
  return true;
}

// openAddress is ShellOpen unless replaced. A non-web row or an empty handler gives false without
// opening anything.
bool CRobotMainModel::OpenInBrowser(int32_t row) {
  const CRobotProcessParamItem* entry = GetEntry(row);
  if (entry == nullptr) {
    return false;
  }
  const std::u16string url = GetServerBrowserUrl(*entry);
  return !url.empty() && openAddress && openAddress(url);
}

// The list is saved and its database files confirmed before the service starts. When it fails, the
// service's status text, if any, goes after the message in both the log and the error box.
bool CRobotMainModel::StartService() {
  if (!QuerySave() || !CheckDatabaseFiles()) {
    return false;
  }
  if (g_QorvService != nullptr && g_QorvService->Start()) {
    Log(QorvTranslate(u"Start the service success."));
    return true;
  }
  const std::u16string failed = QorvTranslate(u"Start the service failed.");
  const std::u16string reason =
      g_QorvService != nullptr ? g_QorvService->GetStatusText() : std::u16string();
  Log(reason.empty() ? failed : failed + u" " + reason);
  ShowErrorMessageBox(reason.empty() ? failed : failed + u"\r\n\r\n" + reason);
  return false;
}

// Asks before stopping. Cancel gives false and leaves the service as it is.
bool CRobotMainModel::StopService() {
  if (!AskOkCancel(QorvTranslate(u"Are you stop all running servers?"))) {
    return false;
  }
  if (g_QorvService != nullptr && g_QorvService->Stop()) {
    Log(QorvTranslate(u"Stop the service success."));
    return true;
  }
  const std::u16string text = QorvTranslate(u"Stop the service failed.");
  Log(text);
  ShowErrorMessageBox(text);
  return false;
}

// Three cases: an auto-starting service becomes on demand; a missing service is installed for auto
// start; an installed on-demand service becomes auto-start. Each asks first. The install case
// reports failure in an information box and returns its result.
bool CRobotMainModel::ToggleAutoStart(const TRobotServiceState& state) {
  if (g_QorvService == nullptr) {
    return false;
  }
  if (state.autoStart) {
    if (!AskOkCancel(QorvTranslate(u"Are you sure change service for demand running?"))) {
      return false;
    }
    if (g_QorvService->SetStartType(kQorvStartDemand)) {
      ShowMessageBox(QorvTranslate(u"Change service for demand running success."),
                     MB_ICONINFORMATION);
      return true;
    }
    ShowErrorMessageBox(QorvTranslate(u"Change service for demand running failed."));
    return false;
  }
  if (!state.installed) {
    if (!AskOkCancel(QorvTranslate(
            u"Service not installed yet,are you sure try create service for auto running?"))) {
      return false;
    }
    const bool done = InstallServerService(true, true);
    ShowMessageBox(QorvTranslate(done ? u"Try create service for auto running success."
                                      : u"Try create service for auto running failed."),
                   MB_ICONINFORMATION);
    return done;
  }
  if (!AskOkCancel(QorvTranslate(u"Are you sure change service for auto running?"))) {
    return false;
  }
  if (g_QorvService->SetStartType(kQorvStartAuto)) {
    ShowMessageBox(QorvTranslate(u"Change service for auto running success."), MB_ICONINFORMATION);
    return true;
  }
  ShowErrorMessageBox(QorvTranslate(u"Change service for auto running failed."));
  return false;
}

// Running and auto start are asked only when the service is installed, and both stay false
// otherwise. givenUp holds the service's status text only while it runs.
TRobotServiceState CRobotMainModel::QueryServiceState() {
  TRobotServiceState state;
  if (g_QorvService != nullptr) {
    state.installed = g_QorvService->IsInstalled();
    state.running = state.installed && g_QorvService->IsRunning();
    state.autoStart = state.installed && g_QorvService->IsAutoStart();
    if (state.running) {
      state.givenUp = g_QorvService->GetStatusText();
    }
  }
  return state;
}

// A state with only the running flag and no givenUp text, so it reads plainly as running or
// stopped.
std::u16string CRobotMainModel::GetStatusText(bool running) {
  TRobotServiceState state;
  state.running = running;
  return GetStatusText(state);
}

// Stopped wins over givenUp. A running state with givenUp "db" reads "Running, db given up",
// wrapped in the "Status: %s" text.
std::u16string CRobotMainModel::GetStatusText(const TRobotServiceState& state) {
  std::u16string status;
  if (!state.running) {
    status = QorvTranslate(u"TamselManager->Stoped");
  } else if (state.givenUp.empty()) {
    status = QorvTranslate(u"TamselManager->Running");
  } else {
    status = QorvFormatText(u"TamselManager->Running, %s given up", state.givenUp);
  }
  return QorvFormatText(u"TamselManager.StatusBar->Status: %s", status);
}

std::u16string CRobotMainModel::GetServersText() const {
  return QorvFormatText(u"TamselManager.StatusBar->Servers: %d", RowCount());
}

std::u16string CRobotMainModel::GetServiceNameText() {
  const std::u16string name = g_QorvService != nullptr ? g_QorvService->GetServiceName() : u"";
  return QorvFormatText(u"TamselManager.StatusBar->Service Name: %s", name);
}

// Only the first selected row decides the row commands. Each add command shows only when its
// kind's default program file exists in the program folder. For example, installed and not running
// gives Start on and Stop off.
TRobotActionStates CRobotMainModel::GetActionStates(const TRobotServiceState& service,
                                                    const std::vector<int32_t>& selected,
                                                    bool modalFormActive) const {
  TRobotActionStates s;
  s.startEnabled = service.installed && !service.running;
  s.stopEnabled = service.installed && service.running;
  s.autoRunChecked = service.autoStart;
  s.saveEnabled = m_modified;
  auto exists = [this](TRobotServerKind kind) {
    std::unique_ptr<CRobotProcessParamItem> entry = MakeDefaultServerEntry(kind, m_programFolder);
    return entry && CheckFileExists(m_programFolder + entry->GetExeFileName());
  };
  s.addDbVisible = exists(TRobotServerKind::kDb);
  s.addWebVisible = exists(TRobotServerKind::kWeb);
  s.addQxlWebVisible = exists(TRobotServerKind::kQxlWeb);
  s.addErpDbVisible = exists(TRobotServerKind::kErpDb);
  const CRobotProcessParamItem* entry = selected.empty() ? nullptr : GetEntry(selected.front());
  s.editEnabled = entry != nullptr;
  s.removeEnabled = entry != nullptr;
  s.addAdminEnabled = entry != nullptr && entry->HasDatabase();
  s.openEnabled = entry != nullptr && entry->IsWebType();
  s.openCaption = QorvTranslate(s.openEnabled ? u"Open in browser" : u"Open");
  s.qxlEnabled = entry != nullptr && entry->HasQxlSetting();
  s.liveUpdateEnabled = !modalFormActive;
  s.aboutEnabled = !modalFormActive;
  return s;
}

// Falls back to the default language id when no locale object exists.
std::vector<TRobotLanguageItem> CRobotMainModel::GetLanguages() const {
  const std::u16string current =
      g_QorvLocale != nullptr ? g_QorvLocale->GetCurrentLanguage() : std::u16string(kDefaultLangId);
  return ReadLanguageList(GetLangIniPath(), current);
}

// The index counts into GetLanguages, read again here, so it must match the order of the menu
// built from it. The question comes before the language id is checked. Only lang.cfg changes, with
// the line lang=<id> in [Default].
bool CRobotMainModel::ChooseLanguage(int32_t index) {
  const std::vector<TRobotLanguageItem> languages = GetLanguages();
  if (index < 0 || index >= static_cast<int32_t>(languages.size())) {
    return false;
  }
  const TRobotLanguageItem& language = languages[index];
  if (!AskOkCancel(QorvFormatText(u"When change the language,all server's language also changed "
                                  u"after them restart.\r\n\r\nAre you sure change the language "
                                  u"to %s ?",
                                  language.caption))) {
    return false;
  }
  if (language.langId.empty()) {
    return false;
  }
  CQorvIniFile cfg(false);
  if (!cfg.Open(GetLangCfgPath())) {
    return false;
  }
  cfg.WriteStringIfChanged(kLangSection, kLangKey, language.langId);
  cfg.Close();
  return true;
}
