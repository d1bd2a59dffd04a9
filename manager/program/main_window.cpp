#include "manager/program/main_window.h"

#include <memory>
#include <vector>

#include "dbserver/dialogs/base_forms.h"
#include "foundation/app.h"
#include "foundation/files.h"
#include "foundation/locale.h"
#include "foundation/log.h"
#include "foundation/threads.h"
#include "manager/program/main_window_model.h"
#include "manager/trellan/trellan_exports.h"
#include "platform/forms/forms_controls.h"
#include "platform/forms/forms_display.h"
#include "serverlist/server_entries.h"

namespace {

class TFormRobotMain;
TFormRobotMain* g_FormRobotMain = nullptr;

class TFormRobotMain : public TFormQorvBaseForm {
public:
  explicit TFormRobotMain(TQorvComponent* owner)
      : TFormQorvBaseForm(owner), m_model(GetExeDir()) {
    SetClientSize(800, 420);
    PanelStatus = Add<TQorvPanel>(u"StatusBar");
    PanelStatus->SetAlign(TQorvAlign::kBottom);
    PanelStatus->SetBounds({0, 0, 800, 22});
    const int32_t widths[] = {120, 120, 200};
    int32_t left = 4;
    for (int i = 0; i < 3; ++i) {
      StatusPanels[i] = PanelStatus->Add<TQorvLabel>(u"StatusPanel" + FromUtf8(std::to_string(i)));
      StatusPanels[i]->SetAutoSize(false);
      StatusPanels[i]->SetBounds({left, 3, widths[i] - 4, 16});
      left += widths[i];
    }
    TimerStatus = Add<TQorvTimer>(u"TimerStatus");
    TimerStatus->onTimer = [this] { UpdateStatus(); };
    m_hookWindow.deliver = DeliverManagerMessage;
    m_hookWindow.context = this;
  }

  // The window's tip text: the application title.
  virtual std::u16string GetTipText() const { return GetApplicationTitle(); }

  void FormCreate() override {
    // A second manager process reaches this window through the hook
    // library; its messages arrive on the library's thread.
    if (g_QorvTrellan != nullptr) {
      g_QorvTrellan->InstallHook(reinterpret_cast<intptr_t>(&m_hookWindow), 0);
    }
    SetCaption(GetApplicationTitle());
    ApplyLanguage();
  }

  void FormDestroy() override {
    if (g_QorvTrellan != nullptr) {
      g_QorvTrellan->CallRemoveHook();
    }
  }

  void FormShow() override {
    if (!m_firstShowPending) {
      return;
    }
    m_firstShowPending = false;
    LoadServerList();
  }

  void FormClose(TQorvCloseAction& action) override {
    if (!m_model.CanClose(m_askOnClose)) {
      action = TQorvCloseAction::kNone;
    }
  }

  // ---- the list ----
  bool LoadServerList() {
    if (!m_model.LoadServerList()) {
      return false;
    }
    UpdateStatusBar();
    return true;
  }

  bool SaveServerList() {
    const bool saved = m_model.SaveServerList();
    UpdateStatusBar();
    return saved;
  }

  // ---- status bar ----
  void UpdateStatus() {
    const std::u16string text = CRobotMainModel::GetStatusText(CRobotMainModel::QueryServiceState().running);
    if (StatusPanels[0]->GetCaption() != text) {
      StatusPanels[0]->SetCaption(text);
    }
  }

  void UpdateStatusBar() {
    UpdateStatus();
    StatusPanels[1]->SetCaption(m_model.GetServersText());
    StatusPanels[2]->SetCaption(CRobotMainModel::GetServiceNameText());
  }

  // ---- language ----
  void ApplyLanguage() {}

  void ReloadLanguage() {
    g_QorvLocale->LoadLanguage();
    QorvFormsUpdateLanguage();
    ApplyLanguage();
    SetApplicationTitle(QorvTranslate(u"TamselManager"));
    SetCaption(GetApplicationTitle());
    UpdateStatusBar();
  }

  // ---- showing ----
  // Shows and raises the window. Hiding is not offered: without a
  // notification-area icon nothing could show the window again.
  void ShowMainWindow(bool show) {
    if (m_changingVisibility || !show) {
      return;
    }
    m_changingVisibility = true;
    Show();
    QorvFormsBringToFront(*this);
    m_changingVisibility = false;
  }

  // ---- messages of another manager process ----
  void HandleManagerMessage(uint32_t message, intptr_t lParam) {
    switch (InterpretManagerMessage(message, lParam, IsShowing(),
                                    TQorvScreen::IsModalFormActive())) {
      case TRobotManagerRequest::kShow:
        ShowMainWindow(true);
        break;
      case TRobotManagerRequest::kBringToFront:
        QorvFormsBringToFront(*this);
        if (TQorvForm* active = TQorvScreen::GetActiveForm(); active != nullptr && active != this) {
          QorvFormsBringToFront(*active);
        }
        break;
      case TRobotManagerRequest::kClose:
        m_askOnClose = false;
        Close();
        break;
      case TRobotManagerRequest::kNone:
        break;
    }
  }

  TQorvPanel* PanelStatus;
  TQorvLabel* StatusPanels[3];
  TQorvTimer* TimerStatus;

private:
  static void DeliverManagerMessage(void* context, uint32_t message, uintptr_t, intptr_t lParam) {
    // On the hook library's thread: the window is used on the GUI thread
    // only, and only while it still exists.
    (void)context;
    QorvPostToGuiThread([message, lParam] {
      if (g_FormRobotMain != nullptr) {
        g_FormRobotMain->HandleManagerMessage(message, lParam);
      }
    });
  }

  CRobotMainModel m_model;
  QorvTrellanWindow m_hookWindow{};
  bool m_firstShowPending = true;
  bool m_changingVisibility = false;
  bool m_askOnClose = true;
};

}  // namespace

bool IsRobotMainWindowCreated() {
  return g_FormRobotMain != nullptr;
}

bool RunRobotMainWindow() {
  if (!QorvFormsOpenDisplay()) {
    ShowErrorMessageBox(QorvTranslate(u"The server manager needs a display (DISPLAY)."));
    return false;
  }
  QorvFormsStart();
  auto form = TQorvForm::MakeForm<TFormRobotMain>(QorvApplication());
  g_FormRobotMain = form.get();
  QorvFormsRunMainForm(*form);
  g_FormRobotMain = nullptr;
  form.reset();
  QorvFormsEnd();
  return true;
}
