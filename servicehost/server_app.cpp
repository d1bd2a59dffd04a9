/*
 * Runs the service host. It loads the kernel library and sets up the service object from the first
 * argument and SystemConfig.cfg. Only with "/SERVICE", and when no other copy runs, does it start
 * the dispatcher thread, start the servers through the watch and report running once all are
 * ready. It then watches them until the stop, stops them and reports stopped. StopAllServers and
 * LoadAndStartServers need g_RobotServerList created by ServerHostStart first.
 */
#include "servicehost/server_app.h"

#include <chrono>
#include <memory>
#include <vector>

#include "foundation/dll_interface.h"
#include "foundation/dll_knl.h"
#include "foundation/files.h"
#include "foundation/locale.h"
#include "foundation/log.h"
#include "foundation/strings.h"
#include "foundation/threads.h"
#include "platform/process.h"
#include "platform/thread_messages.h"
#include "servicehost/app_utils.h"
#include "servicehost/qorv_service.h"
#include "servicehost/server_watch.h"

CRobotServerList* g_RobotServerList = nullptr;

namespace {

constexpr char16_t kSoftwareName[] = u"TamselServer";
// The log's MaxSize, 100 × 1024 × 1024 bytes.
constexpr int64_t kLogRotationBytes = 104857600;
constexpr int32_t kDefaultStopWaitSeconds = 30;

// Does nothing while g_QorvLog is null, so it is usable before the log exists.
void Log(const std::u16string& text) {
  if (g_QorvLog != nullptr) {
    g_QorvLog->WriteLine(text);
  }
}

}  // namespace

void ServerHostStart() {
  if (g_RobotServerList == nullptr) {
    g_RobotServerList = new CRobotServerList();
  }
}

void ServerHostEnd() {
  delete g_RobotServerList;  // StopAll, then FreeAll
  g_RobotServerList = nullptr;
}

bool LoadServiceHostDll() {
  std::u16string error;
  if (!g_QorvDllKnl->LoadByName(kQorvKnlFileName, error, GetQorvDllFolder())) {
    Log(error);
    return false;
  }
  return true;
}

void UnloadServiceHostDll() {
  g_QorvDllKnl->Unload();
}

bool LoadAndStartServers(CRobotServerWatch& watch, std::u16string& failure) {
  if (!g_RobotServerList->LoadFromFile(GetExeDir() + kRobotServersFileName)) {
    failure = QorvTranslate(u"Start servers failed.");
    return false;
  }
  return watch.StartAll(*g_RobotServerList, failure);
}

bool StopAllServers() {
  // Handles and "path id" texts are collected before StopAll, so the waits and log lines below do
  // not depend on what StopAll does to the entries.
  std::vector<std::shared_ptr<CQorvChildProcess>> started;
  std::vector<std::u16string> paths;
  for (int32_t i = 0; i < g_RobotServerList->Count(); ++i) {
    CRobotProcessParamItem* entry = g_RobotServerList->Get(i);
    if (entry != nullptr && entry->GetStartedProcess()) {
      started.push_back(entry->GetStartedProcess());
      paths.push_back(entry->GetExeFilePath() + u" " + entry->GetIdText());
    }
  }
  g_RobotServerList->StopAll();
  // A server may still be writing its knowledge base: the service is not
  // reported stopped before it has ended, or before the wait has passed.
  const int32_t waitSeconds =
      GetSystemConfigInt(u"ServerStopWaitSeconds", kDefaultStopWaitSeconds);
  // One deadline is shared by every wait. With 30 seconds, if the first server takes 25, the rest
  // share the remaining 5. Once it has passed, each further wait gets 0 ms.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(waitSeconds);
  for (size_t i = 0; i < started.size(); ++i) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
                          deadline - std::chrono::steady_clock::now())
                          .count();
    if (!started[i]->WaitForExit(left > 0 ? static_cast<int>(left) : 0)) {
      Log(QorvFormatText(u"Server %s did not stop in time.", paths[i]));
    }
  }
  g_RobotServerList->FreeAll();
  // Always true; a server that outlived the wait is only logged.
  return true;
}

int32_t CRobotServerApp::Run() {
  g_QorvLocale->LoadLanguage();
  SetTitle(QorvTranslate(kSoftwareName));
  g_QorvLog->SetSoftware(kSoftwareName);
  g_QorvLog->SetVersion(GetAppVersion());
  g_QorvLog->OpenDefault(u"");
  g_QorvLog->MaxSize.Set(kLogRotationBytes);

  if (!LoadServiceHostDll()) {
    return 1;
  }
  // Only the first argument counts, upper-cased, so "/service" is accepted; find also accepts any
  // argument containing "/SERVICE".
  const std::u16string argument = UpperCaseAscii(GetArgument(1));
  g_QorvService->SetServiceName(GetServiceName());
  g_QorvService->SetAppWindow(CurrentThreadId());
  g_QorvService->SetRunsAsService(argument.find(u"/SERVICE") != std::u16string::npos ? 1 : 0);

  int32_t result = 0;
  // Started by hand without the switch, it shows the message, starts nothing and still exits 0.
  if (g_QorvService->GetRunsAsService() == 0) {
    ShowErrorMessageBox(QorvTranslate(u"This execute file must be run as service."));
  } else if (IsAppAlreadyRunning() || g_QorvService->IsRunningElsewhere()) {
    result = 0;
  } else {
    const std::u16string name = g_QorvService->GetServiceName();
    Log(QorvFormatText(u"Starting service %s ...", name));
    g_QorvService->StartDispatcherThread();
    // The service reports running only once every server listens; a start
    // that fails reaches the controller as a failure with its reason.
    CRobotServerWatch watch(TServerWatchSettings::FromSystemConfig());
    std::u16string failure;
    // Starts as kFailed, so a list that cannot load or start takes the failure branch with its
    // reason already in failure.
    CRobotServerWatch::TReady ready = CRobotServerWatch::TReady::kFailed;
    if (LoadAndStartServers(watch, failure)) {
      ready = watch.WaitReady(failure);
    }
    if (ready == CRobotServerWatch::TReady::kAll) {
      Log(QorvTranslate(u"Start servers success."));
      g_QorvService->ReportRunning();
      // Blocks until the stop is requested; each server that is given up becomes the service's
      // status text.
      watch.Watch([](const std::u16string& givenUp) {
        g_QorvService->ReportStatusText(givenUp);
      });
      StopAllServers();
      Log(QorvFormatText(u"Stop service %s success.", name));
    } else if (ready == CRobotServerWatch::TReady::kStopRequested) {
      StopAllServers();
      Log(QorvFormatText(u"Stop service %s success.", name));
    } else {
      Log(QorvTranslate(u"Start servers failed."));
      StopAllServers();
      result = 1;
    }
    // The controller waits for this report (and for the process to end).
    g_QorvService->ReportStopped(result == 0 ? std::u16string() : failure);
    // The result is ignored; after 2000 ms the host goes on to unload and exit.
    g_QorvService->WaitDispatcherEnd(2000);
  }
  UnloadServiceHostDll();
  return result;
}
