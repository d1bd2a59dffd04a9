// The system's service, as the manager and the service host see it: the
// control side (install, configure, start, stop, query, remove) and the
// service side (the dispatcher thread, the service main routine and the
// control handler), over the service layer of platform/service_control.h.
// Also SystemConfig.cfg's readers and the composite install step.
//
// SystemConfig.cfg (program folder, key=value):
//   ServiceName             the service's name ("" makes every operation fail)
//   LiveUpdateAppId         the manager's live-update application id
//   ServerStopWaitSeconds   how long the host waits for its servers to end
//                           when the service stops (default 30)
//   ServerStartWaitSeconds, ServerRestartLimit
//                           the host's watch over its servers (server_watch.h)
//   ServiceRegistry         the folder of the service registry (a relative
//                           folder lies in the program folder), so that the
//                           manager and the host of this installation use
//                           the same one; QORV_SERVICE_REGISTRY in the
//                           environment still comes first
//   HomePageUrl, LiveUpdateUrl, LiveUpdatePublicKey, LiveUpdateMaxMegabytes,
//   QxlHostsUrl             the manager's addresses and live-update key
//                           (manager/about_box.h, live_update.h, qxl_dialogs.h)
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "foundation/locks.h"

// The status record the service side reports (the seven values of the
// Windows record).
struct QorvServiceStatusRecord {
  uint32_t serviceType = 0;
  uint32_t currentState = 0;
  uint32_t controlsAccepted = 0;
  uint32_t win32ExitCode = 0;
  uint32_t serviceSpecificExitCode = 0;
  uint32_t checkPoint = 0;
  uint32_t waitHint = 0;
};

// Own start-type values.
enum : int32_t {
  kQorvStartNone = 0,
  kQorvStartAuto = 1,
  kQorvStartBoot = 2,
  kQorvStartDemand = 3,
  kQorvStartDisabled = 4,
  kQorvStartSystem = 5,
};

class CQorvService {
public:
  CQorvService() = default;
  ~CQorvService() = default;
  CQorvService(const CQorvService&) = delete;
  CQorvService& operator=(const CQorvService&) = delete;

  // ---- control side ----
  bool IsInstalled();
  // The service's state; -1 when it cannot be read.
  int32_t QueryState();
  bool IsRunning();
  // Running, in a process other than this one (under systemd the host is
  // the running service itself as soon as it starts).
  bool IsRunningElsewhere();
  int32_t GetStartType();
  bool SetStartType(int32_t startType);
  bool IsAutoStart();
  // Starts the service and waits (bounded) until it runs: false when it
  // could not be started or stopped before it ran (GetStatusText says why).
  bool Start();
  // The text of the service's last status report: why its start failed, or
  // what is wrong while it runs (the servers that were given up); "" when
  // there is none or no service.
  std::u16string GetStatusText();
  // Asks a running service to stop and waits (bounded) until it has
  // stopped; true when it does not run or the request was delivered.
  bool Stop();
  // The program and its arguments, one element each (never joined into one
  // text, so blanks in the folder need no quoting). True when the service
  // already exists (nothing changed).
  bool Install(const std::vector<std::u16string>& commandLine, bool autoStart);
  // False while the service runs; true when there is none.
  bool Uninstall();

  // ---- service side ----
  bool StartDispatcherThread();
  static uint32_t DispatcherThreadProc(void* service);
  bool RunService();
  bool RunDispatcher();
  static void ServiceMain();
  static void ControlHandler(uint32_t control);
  bool RegisterAsService9x(bool registerIt);
  // The service main routine reports "start pending"; the host reports
  // running once its servers are up.
  void ReportRunning();
  // A text about the running service (what is wrong), reported with the
  // current state; "" clears it.
  void ReportStatusText(const std::u16string& text);
  // Reports the stopped state once the host has stopped its servers (with
  // why the service failed, when it did); the dispatcher thread then ends.
  void ReportStopped(const std::u16string& failure = std::u16string());
  // Waits up to timeoutMs for the dispatcher thread to end.
  bool WaitDispatcherEnd(int32_t timeoutMs);

  // ---- data ----
  void SetServiceName(const std::u16string& name);
  std::u16string GetServiceName();
  // The thread that gets WM_CLOSE when the service is told to stop (the
  // host's main thread: it has no window).
  void SetAppWindow(uint32_t threadId);
  uint32_t GetAppWindow();
  int32_t SetRunsAsService(int32_t value) { return IntLockSet(&m_runsAsService, value); }
  int32_t GetRunsAsService() { return IntLockGet(&m_runsAsService); }
  QorvServiceStatusRecord GetStatus();

  CQorvLock Lock;

private:
  bool SetServiceStatus();

  bool m_hasStatusHandle = false;
  QorvServiceStatusRecord m_status;
  std::u16string m_statusText;
  volatile int32_t m_runsAsService = 0;
  std::u16string m_serviceName;
  uint32_t m_appWindow = 0;
  bool m_registered9x = false;
  volatile int32_t m_dispatcherEnded = 0;
};

// Null before QorvServiceStart and after QorvServiceEnd.
extern CQorvService* g_QorvService;
void QorvServiceStart();
void QorvServiceEnd();

// SystemConfig.cfg, loaded once per process (g_SystemConfig, serverlist).
void ReadSystemConfig();
std::u16string GetServiceName();
std::u16string GetLiveUpdateAppId();
// A text setting of SystemConfig.cfg; "" when missing.
std::u16string GetSystemConfigText(const std::u16string& key);
// A positive integer setting of SystemConfig.cfg, else the default.
int32_t GetSystemConfigInt(const std::u16string& key, int32_t defaultValue);

// Install: when the service is not installed, Install with the program
// folder's TamselServer and "/SERVICE". Uninstall: when installed, Stop then
// Uninstall.
bool InstallServerService(bool install, bool autoStart);
