/*
 * Runs the manager's main window, a form that builds its image list, actions, menus, tool bar,
 * status bar and server list view in code and leaves the server list, service control and language
 * choices to CRobotMainModel. Each action's update callback reads States(), a cache of the model's
 * action states that is rebuilt after 250 ms or as soon as m_statesTaken is reset to its zero
 * value by a change. Messages from another manager process arrive on the hook library's thread and
 * are reposted to the GUI thread, where they reach the form through g_FormRobotMain. That pointer
 * is set in FormCreate and cleared in FormDestroy. RunRobotMainWindow opens the display, runs the
 * form as the application's main form, and then ends live update and the forms library.
 */
#include "manager/program/main_window.h"

#include <algorithm>
#include <chrono>
#include <memory>
#include <vector>

#include "dbserver/dialogs/base_forms.h"
#include "foundation/app.h"
#include "foundation/files.h"
#include "foundation/forms/manager_forms.h"
#include "foundation/locale.h"
#include "foundation/threads.h"
#include "manager/about_box.h"
#include "manager/live_update.h"
#include "manager/program/main_window_model.h"
#include "manager/qxl_dialogs.h"
#include "manager/trellan/trellan_exports.h"
#include "platform/forms/forms_controls.h"
#include "platform/forms/forms_display.h"
#include "platform/forms/forms_listview.h"
#include "platform/forms/forms_menus.h"
#include "serverlist/server_entries.h"
#include "serverlist/server_list.h"
#include "servicehost/app_utils.h"
#include "servicehost/qorv_service.h"

namespace {

class TFormRobotMain;
// Set only between FormCreate and FormDestroy; callbacks posted to the GUI thread check it for
// null before they touch the window.
TFormRobotMain* g_FormRobotMain = nullptr;

// The Language menu's items share one group of radio items.
constexpr int32_t kLanguageGroupIndex = 231;
// The least width of status panel 0; UpdateStatus widens the panel for longer texts but never
// makes it narrower than this.
constexpr int32_t kStatusPanelWidth = 120;
// Action states are worked out again at most this often while nothing
// changed (the update pass runs several times a second).
constexpr auto kStatesLifetime = std::chrono::milliseconds(250);

class TFormRobotMain : public TFormQorvBaseForm {
public:
  explicit TFormRobotMain(TQorvComponent* owner)
      : TFormQorvBaseForm(owner), m_model(GetExeDir()) {
    SetClientSize(790, 400);
    ImageListMain = Add<TQorvImageList>(u"ImageListMain");
    // The order of this list gives the image indexes that MakeAction and the tool bar use: 0
    // database, 1 web, 2 server, 3 globe, 4 ERP database, 5 start, 6 stop, 7 save, 8 add, 9 edit,
    // 10 remove, 11 exit, 12 user, 13 settings, 14 info, 15 update, 16 home.
    for (TQorvPicture picture :
         {TQorvPicture::kDatabase, TQorvPicture::kWeb, TQorvPicture::kServer,
          TQorvPicture::kGlobe, TQorvPicture::kErpDatabase, TQorvPicture::kStart,
          TQorvPicture::kStop, TQorvPicture::kSave, TQorvPicture::kAdd, TQorvPicture::kEdit,
          TQorvPicture::kRemove, TQorvPicture::kExit, TQorvPicture::kUser,
          TQorvPicture::kSettings, TQorvPicture::kInfo, TQorvPicture::kUpdate,
          TQorvPicture::kHome}) {
      ImageListMain->Add(picture);
    }
    // The image list must exist before the actions, and the actions before the menus and the tool
    // bar, which take the action pointers. CreateMenus also makes PopupMenuList, which the list
    // view gets below.
    CreateActions();
    CreateMenus();
    CreateToolBar();
    StatusBarMain = Add<TQorvStatusBar>(u"StatusBarMain");
    StatusBarMain->AddPanel(kStatusPanelWidth);
    StatusBarMain->AddPanel(120);
    StatusBarMain->AddPanel(200);
    ListViewServers = Add<TQorvListView>(u"ListViewServers");
    ListViewServers->SetAlign(TQorvAlign::kClient);
    ListViewServers->SetRowSelect(true);
    ListViewServers->SetMultiSelect(true);
    ListViewServers->SetReadOnly(true);
    ListViewServers->SetGridLines(true);
    ListViewServers->SetHideSelection(false);
    ListViewServers->SetSmallImages(ImageListMain);
    ListViewServers->SetPopupMenu(PopupMenuList);
    ListViewServers->onDoubleClick = [this] { ActionEdit->Execute(); };
    ListViewServers->onReturn = [this] { ActionEdit->Execute(); };
    // Resetting the time to its zero value makes the next States() call rebuild the states, so
    // Edit, Remove and similar actions follow the new selection at once.
    ListViewServers->onSelectionChange = [this] { m_statesTaken = {}; };
    TimerStatus = Add<TQorvTimer>(u"TimerStatus");
    TimerStatus->onTimer = [this] { UpdateStatus(); };
    // The context stays null because the static callback finds the window through g_FormRobotMain.
    m_hookWindow.deliver = DeliverManagerMessage;
    m_hookWindow.context = nullptr;
  }

  // The window's tip text: the application title.
  virtual std::u16string GetTipText() const { return GetApplicationTitle(); }

  void FormCreate() override {
    g_FormRobotMain = this;
    // A second manager process reaches this window through the hook
    // library; its messages arrive on the library's thread.
    if (g_QorvTrellan != nullptr) {
      // The hook is given the address of a member, so it must be removed while the form still
      // exists; FormDestroy does this.
      g_QorvTrellan->InstallHook(reinterpret_cast<intptr_t>(&m_hookWindow), 0);
    }
    SetCaption(GetApplicationTitle());
    ApplyLanguage();
  }

  void FormDestroy() override {
    if (g_QorvTrellan != nullptr) {
      g_QorvTrellan->CallRemoveHook();
    }
    g_FormRobotMain = nullptr;
  }

  void FormShow() override {
    // FormShow runs on every show, but the columns are built and the list is loaded only the first
    // time.
    if (!m_firstShowPending) {
      return;
    }
    m_firstShowPending = false;
    BuildColumns();
    LoadServerList();
  }

  void FormClose(TQorvCloseAction& action) override {
    // kNone keeps the window open. A close request from another process first clears m_askOnClose,
    // so the model is then asked without its question.
    if (!m_model.CanClose(m_askOnClose)) {
      action = TQorvCloseAction::kNone;
    }
  }

  // ---- the list ----
  void BuildColumns() {
    ListViewServers->ClearColumns();
    for (const TRobotColumn& column : GetServerListColumns()) {
      ListViewServers->AddColumn(QorvTranslate(column.key), column.width);
    }
  }

  // GetServerRowTexts returns the caption first and the sub-item texts after it. The row index
  // goes in as well, so the row numbers come out right after rows are removed.
  void FillListItem(CRobotProcessParamItem* entry, TQorvListItem* item) {
    const int32_t row = item->GetIndex();
    std::vector<std::u16string> texts = GetServerRowTexts(*entry, row);
    item->SetCaption(texts[0]);
    texts.erase(texts.begin());
    item->SetSubItems(std::move(texts));
    item->SetImageIndex(GetServerRowImage(*entry));
    // Disabled entries are drawn struck out in red.
    item->SetStyle(entry->GetEnabled() ? TQorvListItemStyle::kNormal
                                       : TQorvListItemStyle::kStruckOutRed);
    item->SetData(entry);
  }

  // The view shows every row of the model again (row numbers included).
  void RefillRows() {
    ListViewServers->BeginUpdate();
    // Items are trimmed from the end, so the remaining indexes stay the same. For example, with 5
    // items and 3 rows, items 4 and 3 are deleted and then items 0 to 2 are rewritten.
    while (ListViewServers->GetItemCount() > m_model.RowCount()) {
      ListViewServers->DeleteItem(ListViewServers->GetItemCount() - 1);
    }
    while (ListViewServers->GetItemCount() < m_model.RowCount()) {
      ListViewServers->AddItem();
    }
    for (int32_t i = 0; i < m_model.RowCount(); ++i) {
      FillListItem(m_model.GetEntry(i), ListViewServers->GetItem(i));
    }
    ListViewServers->EndUpdate();
    AutoSizeListViewColumns(*ListViewServers);
    // The row set may have changed, so the cached action states are dropped.
    m_statesTaken = {};
  }

  // The rows are collected in ascending order; ActionRemove depends on this when it deletes from
  // the end.
  std::vector<int32_t> SelectedRows() const {
    std::vector<int32_t> rows;
    for (int32_t i = 0; i < ListViewServers->GetItemCount(); ++i) {
      if (ListViewServers->GetItem(i)->IsSelected()) {
        rows.push_back(i);
      }
    }
    return rows;
  }
  int32_t SelectedRow() const {
    const TQorvListItem* item = ListViewServers->GetSelected();
    // Gives -1 when nothing is selected, and that value goes to the model unchanged.
    return item != nullptr ? item->GetIndex() : -1;
  }

  bool LoadServerList() {
    // If loading fails the view keeps its old items, and only the status bar is refreshed.
    if (!m_model.LoadServerList()) {
      UpdateStatusBar();
      return false;
    }
    ListViewServers->Clear();
    RefillRows();
    UpdateStatusBar();
    return true;
  }

  bool SaveServerList() {
    const bool saved = m_model.SaveServerList();
    // This forces the save state to be read again, whether or not the save succeeded.
    m_statesTaken = {};
    return saved;
  }

  // ---- status bar ----
  void UpdateStatus() {
    // The state is kept in m_service because States() passes it on to the model.
    m_service = CRobotMainModel::QueryServiceState();
    const std::u16string text = CRobotMainModel::GetStatusText(m_service);
    if (StatusBarMain->GetPanelText(0) != text) {
      StatusBarMain->SetPanelText(0, text);
      // A status that names given-up servers is longer than the panel.
      StatusBarMain->SetPanelWidth(
          0, std::max(kStatusPanelWidth, QorvTextWidth(*StatusBarMain, text) + 16));
    }
  }

  void UpdateStatusBar() {
    UpdateStatus();
    StatusBarMain->SetPanelText(1, m_model.GetServersText());
    StatusBarMain->SetPanelText(2, CRobotMainModel::GetServiceNameText());
    m_statesTaken = {};
  }

  // ---- language ----
  void ApplyLanguage() {
    for (const TRobotCaption& caption : GetMainWindowCaptions()) {
      const std::u16string text = QorvTranslate(caption.captionKey);
      // A caption without a hint key gets an empty hint.
      const std::u16string hint =
          caption.hintKey != nullptr ? QorvTranslate(caption.hintKey) : std::u16string();
      // Each key is tried as an action, then as a menu item, then as a control, and the first
      // match wins. Menu items get no hint.
      if (TQorvAction* action = ActionListMain->FindAction(caption.component)) {
        action->SetCaption(text);
        action->SetHint(hint);
      } else if (TQorvMenuItem* item = MainMenu->FindItem(caption.component)) {
        item->SetCaption(text);
      } else if (TQorvControl* control = FindControl(caption.component)) {
        control->SetCaption(text);
        control->SetHint(hint);
      }
    }
    BuildLanguageMenu();
  }

  void BuildLanguageMenu() {
    MenuLanguage->Clear();
    const std::vector<TRobotLanguageItem> languages = m_model.GetLanguages();
    for (size_t i = 0; i < languages.size(); ++i) {
      // Each item carries its index into the model's language list, both in its tag and in its
      // click handler.
      TQorvMenuItem* item = MenuLanguage->Add(u"MenuLanguage" + FromUtf8(std::to_string(i)),
                                              languages[i].caption);
      item->SetTag(static_cast<intptr_t>(i));
      item->SetGroupIndex(kLanguageGroupIndex);
      item->SetRadioItem(true);
      item->SetChecked(languages[i].checked);
      item->SetEnabled(languages[i].enabled);
      item->onClick = [this, i] { OnLanguageClick(static_cast<int32_t>(i)); };
    }
  }

  void OnLanguageClick(int32_t index) {
    if (m_model.ChooseLanguage(index)) {
      ReloadLanguage();
    } else {
      // When the choice is refused, the menu is rebuilt from the model so that its radio checks
      // match the model again.
      BuildLanguageMenu();
    }
  }

  void ReloadLanguage() {
    // The language is loaded first and the forms library updated next, so that the captions,
    // title, column headers and rows below are translated in the new language.
    g_QorvLocale->LoadLanguage();
    QorvFormsUpdateLanguage();
    ApplyLanguage();
    SetApplicationTitle(QorvTranslate(u"TamselManager"));
    SetCaption(GetApplicationTitle());
    BuildColumns();
    RefillRows();
    UpdateStatusBar();
  }

  // ---- showing ----
  // Shows and raises the window. Hiding is not offered: without a
  // notification-area icon nothing could show the window again.
  void ShowMainWindow(bool show) {
    // The flag keeps a request that arrives while the window is being shown from starting the same
    // work again.
    if (m_changingVisibility || !show) {
      return;
    }
    m_changingVisibility = true;
    Show();
    BringApplicationToFront();
    BringWindowToFront(this);
    m_changingVisibility = false;
  }

  // ---- messages of another manager process ----
  void HandleManagerMessage(uint32_t message, intptr_t lParam) {
    // The request is worked out from the message, its lParam, and whether the window is showing
    // and a modal form is active.
    switch (InterpretManagerMessage(message, lParam, IsShowing(), IsModalFormActive())) {
      case TRobotManagerRequest::kShow:
        ShowMainWindow(true);
        break;
      case TRobotManagerRequest::kBringToFront:
        BringApplicationToFront();
        BringWindowToFront(this);
        // An open dialog stays in front of the window.
        if (TQorvForm* active = TQorvScreen::GetActiveForm();
            active != nullptr && active != this) {
          BringWindowToFront(active);
        }
        break;
      case TRobotManagerRequest::kClose:
        // Open dialogs end as with Cancel, then the window closes without
        // its question.
        for (TQorvForm* form : std::vector<TQorvForm*>(TQorvScreen::GetForms())) {
          if (form != this && form->IsShownModally()) {
            form->SetModalResult(kModalResultCancel);
          }
        }
        // This must happen before Close, because FormClose passes the flag to CanClose.
        m_askOnClose = false;
        Close();
        break;
      case TRobotManagerRequest::kNone:
        break;
    }
  }

  TQorvImageList* ImageListMain;
  TQorvActionList* ActionListMain;
  TQorvAction* ActionStart;
  TQorvAction* ActionStop;
  TQorvAction* ActionAutoRun;
  TQorvAction* ActionSave;
  TQorvAction* ActionAddDbServer;
  TQorvAction* ActionAddWebServer;
  TQorvAction* ActionAddQxlWebServer;
  TQorvAction* ActionAddErpDbServer;
  TQorvAction* ActionEdit;
  TQorvAction* ActionRemove;
  TQorvAction* ActionAddAdmin;
  TQorvAction* ActionOpen;
  TQorvAction* ActionQXL;
  TQorvAction* ActionLiveUpdate;
  TQorvAction* ActionAbout;
  TQorvAction* ActionHomepage;
  TQorvAction* ActionExit;
  TQorvMainMenu* MainMenu;
  TQorvMenuItem* MenuLanguage;
  TQorvPopupMenu* PopupMenuAdd;
  TQorvPopupMenu* PopupMenuList;
  TQorvToolBar* ToolBarMain;
  TQorvStatusBar* StatusBarMain;
  TQorvListView* ListViewServers;
  TQorvTimer* TimerStatus;

private:
  // The states of the actions, taken again when something changed or a
  // moment has passed.
  const TRobotActionStates& States() {
    const auto now = std::chrono::steady_clock::now();
    // With a lifetime of 250 ms, a call 100 ms after the last rebuild returns the cached states,
    // and a call 300 ms after it rebuilds them. A zero time is always older than the lifetime, so
    // it forces a rebuild.
    if (now - m_statesTaken > kStatesLifetime) {
      m_states = m_model.GetActionStates(m_service, SelectedRows(), IsModalFormActive());
      m_statesTaken = now;
    }
    return m_states;
  }

  TQorvAction* MakeAction(const char16_t* name, int32_t image, std::function<void()> execute,
                          std::function<void(TQorvAction&)> update) {
    // The name is also the first caption until ApplyLanguage puts in the translated one.
    TQorvAction* action = ActionListMain->AddAction(name, name);
    action->SetImageIndex(image);
    action->onExecute = std::move(execute);
    action->onUpdate = std::move(update);
    return action;
  }

  void CreateActions() {
    ActionListMain = Add<TQorvActionList>(u"ActionListMain");
    ActionListMain->SetImages(ImageListMain);
    ActionStart = MakeAction(
        u"ActionStart", 5,
        [this] {
          m_model.StartService();
          UpdateStatusBar();
        },
        [this](TQorvAction& a) { a.SetEnabled(States().startEnabled); });
    ActionStop = MakeAction(
        u"ActionStop", 6,
        [this] {
          m_model.StopService();
          UpdateStatusBar();
        },
        [this](TQorvAction& a) { a.SetEnabled(States().stopEnabled); });
    ActionAutoRun = MakeAction(
        u"ActionAutoRun", -1,
        [this] {
          // This queries the service state fresh instead of using the m_service kept by the last
          // timer tick.
          m_model.ToggleAutoStart(CRobotMainModel::QueryServiceState());
          UpdateStatusBar();
        },
        [this](TQorvAction& a) { a.SetChecked(States().autoRunChecked); });
    ActionSave = MakeAction(
        u"ActionSave", 7, [this] { SaveServerList(); },
        [this](TQorvAction& a) { a.SetEnabled(States().saveEnabled); });
    // The member pointer chooses which visibility flag an add action follows. Add actions are
    // hidden rather than disabled.
    auto add = [this](const char16_t* name, TRobotServerKind kind, bool TRobotActionStates::*visible,
                      int32_t image) {
      return MakeAction(
          name, image,
          [this, kind] {
            if (m_model.AddServer(kind)) {
              RefillRows();
              UpdateStatusBar();
            }
          },
          [this, visible](TQorvAction& a) { a.SetVisible(States().*visible); });
    };
    ActionAddDbServer =
        add(u"ActionAddDbServer", TRobotServerKind::kDb, &TRobotActionStates::addDbVisible, 0);
    ActionAddWebServer =
        add(u"ActionAddWebServer", TRobotServerKind::kWeb, &TRobotActionStates::addWebVisible, 1);
    ActionAddQxlWebServer = add(u"ActionAddQxlWebServer", TRobotServerKind::kQxlWeb,
                                &TRobotActionStates::addQxlWebVisible, 3);
    ActionAddErpDbServer = add(u"ActionAddErpDbServer", TRobotServerKind::kErpDb,
                               &TRobotActionStates::addErpDbVisible, 4);
    ActionEdit = MakeAction(
        u"ActionEdit", 9,
        [this] {
          if (m_model.EditRow(SelectedRow())) {
            RefillRows();
          }
        },
        [this](TQorvAction& a) { a.SetEnabled(States().editEnabled); });
    ActionRemove = MakeAction(
        u"ActionRemove", 10,
        [this] {
          const std::vector<int32_t> rows = SelectedRows();
          // The confirmation question gets the number of rows. An empty selection returns without
          // asking.
          if (rows.empty() || !m_model.ConfirmRemove(static_cast<int32_t>(rows.size()))) {
            return;
          }
          m_model.DeleteRows(rows);
          ListViewServers->BeginUpdate();
          // View items are deleted from the highest index down, so the lower indexes stay valid.
          // For example, for rows {1, 3}, item 3 goes first and then item 1. RefillRows then
          // renumbers what is left.
          for (auto it = rows.rbegin(); it != rows.rend(); ++it) {
            ListViewServers->DeleteItem(*it);
          }
          ListViewServers->EndUpdate();
          RefillRows();
          UpdateStatusBar();
        },
        [this](TQorvAction& a) { a.SetEnabled(States().removeEnabled); });
    ActionAddAdmin = MakeAction(
        u"ActionAddAdmin", 12, [this] { m_model.AddAdministrator(SelectedRow()); },
        [this](TQorvAction& a) { a.SetEnabled(States().addAdminEnabled); });
    ActionOpen = MakeAction(
        u"ActionOpen", 2, [this] { m_model.OpenInBrowser(SelectedRow()); },
        [this](TQorvAction& a) {
          a.SetEnabled(States().openEnabled);
          // The caption comes from the states as well, so it changes with the selection.
          a.SetCaption(States().openCaption);
        });
    ActionQXL = MakeAction(
        u"ActionQXL", 13,
        [this] {
          if (m_model.EditQxlSettings(GetQxlHostsUrl(), SelectedRow())) {
            // The status bar is refreshed only when the QXL settings dialog reports a change.
            UpdateStatusBar();
          }
        },
        [this](TQorvAction& a) { a.SetEnabled(States().qxlEnabled); });
    ActionLiveUpdate = MakeAction(
        u"ActionLiveUpdate", 15,
        [] {
          // The close callback ends the program as a close request from another process would. The
          // exe directory's parent is passed as the folder.
          ShowLiveUpdate(PostCloseToMainWindow, GetLiveUpdateUrl(), ToUtf8(GetLiveUpdateAppId()),
                         false, GetExeDir() + u"../", ToUtf8(GetAppVersion()));
        },
        [this](TQorvAction& a) { a.SetEnabled(States().liveUpdateEnabled); });
    ActionAbout = MakeAction(
        u"ActionAbout", 14, [] { ShowAboutBox(); },
        [this](TQorvAction& a) { a.SetEnabled(States().aboutEnabled); });
    ActionHomepage = MakeAction(
        u"ActionHomepage", 16,
        [] {
          const std::u16string address = GetHomePageUrl();
          // An empty homepage address opens nothing.
          if (!address.empty()) {
            ShellOpen(u"", address, u"", u"");
          }
        },
        nullptr);
    ActionExit = MakeAction(u"ActionExit", 11, [this] { Close(); }, nullptr);
  }

  void CreateMenus() {
    MainMenu = Add<TQorvMainMenu>(u"MainMenu");
    TQorvMenuItem& bar = MainMenu->GetItems();
    // A null entry in the list becomes a separator. Other items are named "Menu" plus the action
    // name, for example MenuActionStart.
    auto items = [](TQorvMenuItem* menu, std::initializer_list<TQorvAction*> actions) {
      for (TQorvAction* action : actions) {
        if (action == nullptr) {
          menu->AddSeparator();
        } else {
          menu->Add(u"Menu" + action->GetName())->SetAction(action);
        }
      }
    };
    TQorvMenuItem* file = bar.Add(u"MenuFile", u"&File");
    items(file, {ActionStart, ActionStop, nullptr, ActionSave, nullptr, ActionAutoRun, nullptr,
                 ActionExit});
    TQorvMenuItem* edit = bar.Add(u"MenuEdit", u"&Edit");
    items(edit, {ActionAddDbServer, ActionAddWebServer, ActionAddQxlWebServer,
                 ActionAddErpDbServer, ActionEdit, ActionRemove, nullptr, ActionAddAdmin,
                 ActionQXL});
    // This menu is left empty here; BuildLanguageMenu fills it from ApplyLanguage.
    MenuLanguage = bar.Add(u"MenuLanguage", u"&Language");
    TQorvMenuItem* help = bar.Add(u"MenuHelp", u"&Help");
    items(help, {ActionLiveUpdate, ActionHomepage, ActionAbout});
    MainMenu->SetImages(ImageListMain);

    PopupMenuAdd = Add<TQorvPopupMenu>(u"PopupMenuAdd");
    items(&PopupMenuAdd->GetItems(),
          {ActionAddDbServer, ActionAddWebServer, ActionAddQxlWebServer, ActionAddErpDbServer});
    PopupMenuList = Add<TQorvPopupMenu>(u"PopupMenuList");
    items(&PopupMenuList->GetItems(),
          {ActionEdit, ActionAddDbServer, ActionAddWebServer, ActionAddQxlWebServer,
           ActionAddErpDbServer, ActionRemove, nullptr, ActionAddAdmin, ActionQXL, ActionOpen});
    // Edit, the first item, is the default, which matches the double-click and Return handlers of
    // the list.
    PopupMenuList->GetItems().GetItem(0)->SetDefault(true);
  }

  void CreateToolBar() {
    ToolBarMain = Add<TQorvToolBar>(u"ToolBarMain");
    ToolBarMain->SetImages(ImageListMain);
    ToolBarMain->AddButton(u"ToolButtonStart", ActionStart);
    ToolBarMain->AddButton(u"ToolButtonStop", ActionStop);
    ToolBarMain->AddButton(u"ToolButtonSave", ActionSave);
    ToolBarMain->AddSeparator(u"ToolButtonSep1");
    // This button has no action. It shows the add image (8) and opens PopupMenuAdd.
    TQorvToolButton* addServer = ToolBarMain->AddButton(u"ToolButtonAddServer");
    addServer->SetImageIndex(8);
    addServer->SetDropdownMenu(PopupMenuAdd);
    ToolBarMain->AddButton(u"ToolButtonEdit", ActionEdit);
    ToolBarMain->AddButton(u"ToolButtonRemove", ActionRemove);
    ToolBarMain->AddSeparator(u"ToolButtonSep2");
    ToolBarMain->AddButton(u"ToolButtonExit", ActionExit);
  }

  // The live update's close callback: the close request, as another
  // manager process would send it.
  static bool PostCloseToMainWindow() {
    // The request runs later on the GUI thread, so this returns true before the window has closed.
    QorvPostToGuiThread([] {
      if (g_FormRobotMain != nullptr) {
        g_FormRobotMain->HandleManagerMessage(WM_MANAGER_CLOSE, QORV_MANAGER_MARKER);
      }
    });
    return true;
  }

  // The context and wParam are ignored; only the message and lParam are passed on.
  static void DeliverManagerMessage(void*, uint32_t message, uintptr_t, intptr_t lParam) {
    // On the hook library's thread: the window is used on the GUI thread
    // only, and only while it still exists.
    QorvPostToGuiThread([message, lParam] {
      if (g_FormRobotMain != nullptr) {
        g_FormRobotMain->HandleManagerMessage(message, lParam);
      }
    });
  }

  // The model is built with the exe directory.
  CRobotMainModel m_model;
  QorvTrellanWindow m_hookWindow{};
  TRobotServiceState m_service;
  TRobotActionStates m_states;
  // The zero default makes the first States() call build the states.
  std::chrono::steady_clock::time_point m_statesTaken{};
  bool m_firstShowPending = true;
  bool m_changingVisibility = false;
  // Cleared only by a close request from another process.
  bool m_askOnClose = true;
};

}  // namespace

// True only between the main form's FormCreate and FormDestroy.
bool IsRobotMainWindowCreated() {
  return g_FormRobotMain != nullptr;
}

bool RunRobotMainWindow(CQorvApp& app) {
  // Without a display this returns false before the forms library is started.
  if (!QorvFormsOpenDisplay()) {
    ShowErrorMessageBox(QorvTranslate(u"The server manager needs a display (DISPLAY)."));
    return false;
  }
  QorvFormsStart();
  {
    // The inner scope destroys the form, and live update is ended, before QorvFormsEnd.
    TQorvFormPtr<TFormRobotMain> form;
    app.CreateMainFormAndRun<TFormRobotMain>(form);
    EndLiveUpdate();
  }
  QorvFormsEnd();
  return true;
}
