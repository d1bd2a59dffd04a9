/*
 * Starts the manager program. It sets up locale and logging, reads one command-line switch and
 * loads the shared libraries. Then it runs exactly one branch: a service install, uninstall,
 * reinstall or shutdown; a show request to an instance already running; or the main window. If
 * loading the libraries fails, the program exits with 1 and no branch runs. Otherwise the
 * libraries are unloaded in reverse order after the branch, and a switch's outcome becomes exit
 * code 0 or 1.
 */
#include "manager/program/manager_app.h"

#include "foundation/dll_http.h"
#include "foundation/dll_interface.h"
#include "foundation/dll_knl.h"
#include "foundation/dll_netclient.h"
#include "foundation/locale.h"
#include "foundation/log.h"
#include "foundation/threads.h"
#include "manager/program/main_window.h"
#include "manager/trellan/trellan_exports.h"
#include "serverlist/server_list.h"
#include "servicehost/app_utils.h"
#include "servicehost/qorv_service.h"

namespace {

constexpr char16_t kSoftwareName[] = u"TamselManager";
constexpr char16_t kTrellanFileName[] = u"trellan.so";
// Log size cap handed to MaxSize: 104857600 bytes, i.e. 100 × 1024 × 1024.
constexpr int64_t kLogRotationBytes = 104857600;

// Text is dropped silently while the log object is null.
void Log(const std::u16string& text) {
  if (g_QorvLog != nullptr) {
    g_QorvLog->WriteLine(text);
  }
}

void SendToRunningManager(uint32_t message) {
  // Whether anybody received it does not matter to the sender.
  if (g_QorvTrellan != nullptr) {
    g_QorvTrellan->SendMessageToInstaller(message, 0, QORV_MANAGER_MARKER);
  }
}

// The service operation's outcome as one log line; failures too, so that a
// script that sees the exit code finds the reason.
bool LogOutcome(bool done, const char16_t* success, const char16_t* failure) {
  const std::u16string name = g_QorvService->GetServiceName();
  Log(QorvFormatText(done ? success : failure, name));
  return done;
}

}  // namespace

// Matching is case-insensitive through upper-casing and uses substrings, so "x/install" also
// yields kInstall. The checks run in order and the first hit wins; "/UNINSTALL" and "/REINSTALL"
// do not contain "/INSTALL", so they reach their own checks.
TRobotManagerSwitch ParseManagerSwitch(const std::u16string& argument) {
  const std::u16string upper = UpperCaseAscii(argument);
  if (upper.find(u"/INSTALL") != std::u16string::npos) {
    return TRobotManagerSwitch::kInstall;
  }
  if (upper.find(u"/UNINSTALL") != std::u16string::npos) {
    return TRobotManagerSwitch::kUninstall;
  }
  if (upper.find(u"/REINSTALL") != std::u16string::npos) {
    return TRobotManagerSwitch::kReinstall;
  }
  if (upper.find(u"/SHUTDOWN") != std::u16string::npos) {
    return TRobotManagerSwitch::kShutdown;
  }
  return TRobotManagerSwitch::kNone;
}

bool LoadManagerDlls() {
  const std::u16string folder = GetQorvDllFolder();
  std::u16string error;
  // The trellan library loads from an explicit path; the other three load by name with the folder
  // passed alongside.
  if (!g_QorvTrellan->Load(folder + kTrellanFileName, error)) {
    Log(error);
    return false;
  }
  CQorvDllInterface* const bindings[] = {g_QorvDllKnl, g_QorvDllNetClient, g_QorvDllHttpClient};
  const char16_t* const names[] = {kQorvKnlFileName, kQorvNetClientFileName, kQorvHttpFileName};
  for (size_t i = 0; i < 3; ++i) {
    if (!bindings[i]->LoadByName(names[i], error, folder)) {
      Log(error);
      // Only the libraries already loaded are undone, newest first. A failure at i == 2 unloads
      // index 1, then 0, then trellan; the failing entry itself is not unloaded.
      while (i > 0) {
        bindings[--i]->Unload();
      }
      g_QorvTrellan->Unload();
      return false;
    }
  }
  return true;
}

// Mirrors LoadManagerDlls in reverse order.
void UnloadManagerDlls() {
  g_QorvDllHttpClient->Unload();
  g_QorvDllNetClient->Unload();
  g_QorvDllKnl->Unload();
  g_QorvTrellan->Unload();
}

bool RunManagerSwitch(TRobotManagerSwitch which) {
  switch (which) {
    case TRobotManagerSwitch::kInstall:
      return LogOutcome(InstallServerService(true, true), u"Install service %s success.",
                        u"Install service %s failed.");
    case TRobotManagerSwitch::kUninstall: {
      const bool done = LogOutcome(InstallServerService(false, false),
                                   u"Uninstall service %s success.",
                                   u"Uninstall service %s failed.");
      SendToRunningManager(WM_MANAGER_CLOSE);
      return done;
    }
    case TRobotManagerSwitch::kReinstall: {
      // Both calls always run, even when removal fails; success needs both.
      const bool removed = InstallServerService(false, false);
      const bool installed = InstallServerService(true, true);
      return LogOutcome(removed && installed, u"Reinstall service %s success.",
                        u"Reinstall service %s failed.");
    }
    case TRobotManagerSwitch::kShutdown: {
      bool done = true;
      // A service that is not installed counts as stopped, and the running manager is still told
      // to close.
      if (g_QorvService->IsInstalled()) {
        done = g_QorvService->Stop();
        if (!done) {
          // Only the failure text can apply here, since done is false.
          LogOutcome(false, u"", u"Stop service %s failed.");
        }
      }
      SendToRunningManager(WM_MANAGER_CLOSE);
      return done;
    }
    case TRobotManagerSwitch::kNone:
      break;
  }
  return true;
}

int32_t CRobotManagerApp::Run() {
  // Returns 0 at once if a main window has already been created.
  if (IsRobotMainWindowCreated()) {
    return 0;
  }
  EnableSystemPrivileges();
  g_QorvLocale->LoadLanguage();
  SetTitle(QorvTranslate(kSoftwareName));
  g_QorvLog->SetSoftware(kSoftwareName);
  g_QorvLog->SetVersion(GetAppVersion());
  g_QorvLog->OpenDefault(u"");
  g_QorvLog->MaxSize.Set(kLogRotationBytes);

  const TRobotManagerSwitch which = ParseManagerSwitch(GetArgument(1));
  // Set before any switch runs, because LogOutcome reads the service name.
  g_QorvService->SetServiceName(GetServiceName());
  if (!LoadManagerDlls()) {
    return 1;
  }
  int32_t result = 0;
  if (which != TRobotManagerSwitch::kNone) {
    result = RunManagerSwitch(which) ? 0 : 1;
  } else if (IsAppAlreadyRunning()) {
    SendToRunningManager(WM_MANAGER_SHOW);
  } else {
    RunRobotMainWindow(*this);
  }
  UnloadManagerDlls();
  return result;
}
