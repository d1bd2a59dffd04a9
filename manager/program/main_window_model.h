// What the manager's main window knows and decides, apart from how it is
// drawn: the rows of the server list (each owning one entry of Servers.xml),
// the modified flag, loading and saving the list, the questions asked
// before starting the service, the default entries of the add commands,
// removing rows, adding an administrator, the browser address of a web
// entry, the status-bar texts, which actions are enabled, and the language
// list of lang.ini with the choice written into lang.cfg.
//
// Questions and messages go through the foundation's message boxes
// (ShowMessageBox), which tests answer through the UI hooks; opening an
// address goes through a replaceable function.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

class CRobotProcessParamItem;

// The kinds of entry the add commands make.
enum class TRobotServerKind { kDb, kWeb, kQxlWeb, kErpDb };

// Row image index by kind: database 0, web 1, host-locator web 3, ERP 4,
// other -1.
int32_t GetServerRowImage(const CRobotProcessParamItem& entry);

// A new entry of the kind with the add command's defaults (id -1, enabled);
// programFolder ends with '/' (the web roots are "../../WWW/" beside it).
std::unique_ptr<CRobotProcessParamItem> MakeDefaultServerEntry(TRobotServerKind kind,
                                                               const std::u16string& programFolder);

// The address a web entry's pages open at: "http://127.0.0.1", ":" and the
// port unless it is 80, then the dynamic page folder unless it is "/" (a
// folder without a leading '/' gets one), else "/". Empty for an entry
// that is not a web kind.
std::u16string GetServerBrowserUrl(const CRobotProcessParamItem& entry);

// The five texts of a row, in column order: position + 1, the kind's title,
// the program's file name, the main text and the listen port.
std::vector<std::u16string> GetServerRowTexts(const CRobotProcessParamItem& entry, int32_t row);

// The column captions' keys and widths as the list first shows them.
struct TRobotColumn {
  const char16_t* key;
  int32_t width;
};
const std::vector<TRobotColumn>& GetServerListColumns();

// The captions and hints the language is applied to, by component name
// ("MenuFile", "ActionStart", ...); a component without a hint has none.
struct TRobotCaption {
  const char16_t* component;
  const char16_t* captionKey;
  const char16_t* hintKey;
};
const std::vector<TRobotCaption>& GetMainWindowCaptions();

// The service's state as the window reads it.
struct TRobotServiceState {
  bool installed = false;
  bool running = false;
  bool autoStart = false;
  // While it runs: the servers the service gave up ("" when none).
  std::u16string givenUp;
};

// What the actions of the window show.
struct TRobotActionStates {
  bool startEnabled = false;
  bool stopEnabled = false;
  bool autoRunChecked = false;
  bool saveEnabled = false;
  bool addDbVisible = false;
  bool addWebVisible = false;
  bool addQxlWebVisible = false;
  bool addErpDbVisible = false;
  bool editEnabled = false;
  bool removeEnabled = false;
  bool addAdminEnabled = false;
  bool openEnabled = false;
  std::u16string openCaption;  // translated "Open in browser" or "Open"
  bool qxlEnabled = false;
  bool liveUpdateEnabled = false;
  bool aboutEnabled = false;
};

// One language of lang.ini's Language menu.
struct TRobotLanguageItem {
  std::u16string caption;  // translated "Caption"
  std::u16string langId;   // "LangId", default "enu"
  bool checked = false;    // the current language: ticked ...
  bool enabled = true;     // ... and disabled
};

// The language list: every section of the ini file holding "Name", in file
// order; empty when the file is missing.
std::vector<TRobotLanguageItem> ReadLanguageList(const std::u16string& langIniPath,
                                                 const std::u16string& currentLanguage);

// Opens the entry's dialog by its kind (database, ERP database, web,
// host-locator web, in that order of tests): true when it was closed with OK
// (the entry then holds the edited values); false on Cancel and for an
// entry of no known kind.
bool EditServer(CRobotProcessParamItem* entry);

// What a message handed over by another manager process asks of this one.
enum class TRobotManagerRequest {
  kNone,          // not one of the two messages, or without the marker
  kShow,          // show the hidden main window
  kBringToFront,  // the window is visible (or a dialog is open): raise it
  kClose,         // close the main window without the question
};
TRobotManagerRequest InterpretManagerMessage(uint32_t message, intptr_t lParam,
                                             bool windowVisible, bool modalFormActive);

// The main window's state and operations.
class CRobotMainModel {
public:
  // The program folder (with its trailing '/'): Servers.xml, lang.cfg, the
  // server programs; "../../lang/lang.ini" beside it.
  explicit CRobotMainModel(std::u16string programFolder);
  ~CRobotMainModel();
  CRobotMainModel(const CRobotMainModel&) = delete;
  CRobotMainModel& operator=(const CRobotMainModel&) = delete;

  const std::u16string& GetProgramFolder() const { return m_programFolder; }
  std::u16string GetServersFilePath() const;
  std::u16string GetLangIniPath() const;
  std::u16string GetLangCfgPath() const;

  // ---- rows ----
  int32_t RowCount() const { return static_cast<int32_t>(m_rows.size()); }
  CRobotProcessParamItem* GetEntry(int32_t row) const;
  // Appends the entry as a row (the row owns it) and sets modified.
  void AppendRow(std::unique_ptr<CRobotProcessParamItem> entry);
  // The row's entry was edited in place: sets modified.
  void NoteRowChanged();
  // Deletes the rows (any order, duplicates ignored) from the last to the
  // first and sets modified when one went.
  void DeleteRows(std::vector<int32_t> rows);

  bool IsModified() const { return m_modified; }
  void SetModified(bool modified) { m_modified = modified; }

  // Servers.xml into a temporary list; on success the rows become copies
  // of its entries in file order and modified is cleared. False leaves the
  // rows as they were.
  bool LoadServerList();
  // Copies of the rows' entries written to Servers.xml (renumbered 1..n);
  // on success the rows' own entries take the same ids and modified is
  // cleared. False without a message.
  bool SaveServerList();
  // True when not modified; else asks whether to save (OK/Cancel): OK gives
  // SaveServerList's result, Cancel false.
  bool QuerySave();
  // Loads Servers.xml (error box "Load servers list for check failed." and
  // false when it cannot); when some entries' database files are missing,
  // asks whether to continue with the list of paths: the answer OK.
  bool CheckDatabaseFiles();
  // Whether the window may close: with the question allowed and unsaved
  // changes, the operator is asked (OK/Cancel).
  bool CanClose(bool askOnClose) const;
  // An add command: the kind's default entry in its dialog; on OK appended
  // as the last row (modified set) and true; on Cancel the entry is
  // dropped and false.
  bool AddServer(TRobotServerKind kind);
  // Edits the row's entry in its dialog; true (modified set) on OK.
  bool EditRow(int32_t row);
  // The question to remove the rows; true on OK.
  bool ConfirmRemove(int32_t count) const;

  // Adds an administrator through the row's database program: QuerySave,
  // then the program started with the entry's id and "/ADDADMIN"; an error
  // box when it cannot be started. The id is the one the saved file gives
  // the entry (the row's position + 1 once the manager saved it); an entry
  // whose id the file cannot resolve (none, or shared with another row) is
  // refused with the same error box. False when nothing was started.
  bool AddAdministrator(int32_t row);

  // The row's host-locator settings in their dialog (database, ERP database
  // and web entries; the entry's listen port is copied into
  // "qxl_listen_port" first). On OK: modified set and the information box
  // that the server must restart; true.
  bool EditQxlSettings(const std::u16string& listAddress, int32_t row);

  // Opens the web entry's pages in the browser; false when the row is no
  // web entry or the opener failed.
  bool OpenInBrowser(int32_t row);
  // How addresses are opened (ShellOpen by default).
  std::function<bool(const std::u16string&)> openAddress;

  // ---- the service ----
  // Start: QuerySave, CheckDatabaseFiles, then the service's start, which
  // waits until the service runs or failed; logs and reports the outcome (a
  // failure with the reason the service gave). True when it runs.
  bool StartService();
  // Stop after the question; true when the service was stopped.
  bool StopService();
  // The auto-start item: switches between automatic and on-demand start,
  // or creates the service for automatic start. True when something was
  // changed.
  bool ToggleAutoStart(const TRobotServiceState& state);
  // Reads the service's state (installed, running, automatic start).
  static TRobotServiceState QueryServiceState();

  // ---- what the window shows ----
  // "Status: Running" or "Status: Stoped", translated; a running service
  // that gave up servers names them ("Status: Running, TamselDbServer 1
  // given up").
  static std::u16string GetStatusText(bool running);
  static std::u16string GetStatusText(const TRobotServiceState& state);
  std::u16string GetServersText() const;
  static std::u16string GetServiceNameText();
  // The action states for the service state and the selected rows (the
  // first selected row decides the row-bound actions).
  TRobotActionStates GetActionStates(const TRobotServiceState& service,
                                     const std::vector<int32_t>& selected,
                                     bool modalFormActive) const;

  // ---- language ----
  std::vector<TRobotLanguageItem> GetLanguages() const;
  // The choice of the index-th language of lang.ini: asks (OK/Cancel);
  // OK writes its code into lang.cfg (section "Default", key "lang") when
  // the code is not empty and differs from what is stored. True when the
  // operator confirmed and a code was written or already stored (the
  // window then reloads its texts); false on Cancel, an index outside the
  // list or an empty code.
  bool ChooseLanguage(int32_t index);

private:
  std::u16string m_programFolder;
  std::vector<std::unique_ptr<CRobotProcessParamItem>> m_rows;
  bool m_modified = false;
};
