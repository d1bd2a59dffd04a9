#include "servicehost/qorv_service.h"

#include <chrono>
#include <memory>
#include <mutex>
#include <thread>

#include <unistd.h>

#include "foundation/files.h"
#include "foundation/strings.h"
#include "foundation/threads.h"
#include "foundation/variant.h"
#include "platform/service_control.h"
#include "platform/thread_messages.h"
#include "platform/windows_constants.h"
#include "serverlist/server_list.h"

CQorvService* g_QorvService = nullptr;

namespace {

constexpr uint32_t kOwnInteractiveProcess = 0x110;
constexpr uint32_t kAcceptStop = 1;
// The Windows exit code that says "see the service's own exit code".
constexpr uint32_t kServiceSpecificError = 1066;

// The layer's name for the service: UTF-8; "" when the name is empty.
std::string LayerName(const std::u16string& name) {
  return ToUtf8(name);
}

int32_t OwnStartType(uint32_t systemType) {
  switch (systemType) {
    case kQorvServiceAutoStart: return kQorvStartAuto;
    case kQorvServiceBootStart: return kQorvStartBoot;
    case kQorvServiceDemandStart: return kQorvStartDemand;
    case kQorvServiceDisabled: return kQorvStartDisabled;
    case kQorvServiceSystemStart: return kQorvStartSystem;
    default: return kQorvStartNone;
  }
}

uint32_t SystemStartType(int32_t ownType) {
  switch (ownType) {
    case kQorvStartAuto: return kQorvServiceAutoStart;
    case kQorvStartBoot: return kQorvServiceBootStart;
    case kQorvStartDemand: return kQorvServiceDemandStart;
    case kQorvStartSystem: return kQorvServiceSystemStart;
    default: return kQorvServiceDisabled;
  }
}

// The registry the installation's settings name (SystemConfig.cfg
// "ServiceRegistry"; a relative folder lies in the program folder), handed
// to the service layer once, so that the manager and the host of one
// installation find the same registry whatever their environment.
void ApplyServiceRegistrySetting() {
  static std::once_flag once;
  std::call_once(once, [] {
    const std::u16string folder = GetSystemConfigText(u"ServiceRegistry");
    if (!folder.empty()) {
      SetConfiguredServiceRegistry(ToNativePathBytes(MakeAbsolutePath(ExpandProgramPath(folder))));
    }
  });
}

std::unique_ptr<QorvServiceManager> OpenRegistry() {
  ApplyServiceRegistrySetting();
  return OpenServiceManager();
}

}  // namespace

void QorvServiceStart() {
  if (g_QorvService == nullptr) {
    g_QorvService = new CQorvService();
  }
}

void QorvServiceEnd() {
  delete g_QorvService;
  g_QorvService = nullptr;
}

void CQorvService::SetServiceName(const std::u16string& name) {
  std::lock_guard<CQorvLock> hold(Lock);
  m_serviceName = name;
}

std::u16string CQorvService::GetServiceName() {
  std::lock_guard<CQorvLock> hold(Lock);
  return m_serviceName;
}

void CQorvService::SetAppWindow(uint32_t threadId) {
  std::lock_guard<CQorvLock> hold(Lock);
  m_appWindow = threadId;
}

uint32_t CQorvService::GetAppWindow() {
  std::lock_guard<CQorvLock> hold(Lock);
  return m_appWindow;
}

QorvServiceStatusRecord CQorvService::GetStatus() {
  std::lock_guard<CQorvLock> hold(Lock);
  return m_status;
}

// ---------------------------------------------------------------- control side

bool CQorvService::IsInstalled() {
  std::lock_guard<CQorvLock> hold(Lock);
  return !m_serviceName.empty() && OpenRegistry()->Exists(LayerName(m_serviceName));
}

int32_t CQorvService::QueryState() {
  const std::string name = LayerName(GetServiceName());
  return name.empty() ? -1 : OpenRegistry()->QueryState(name);
}

bool CQorvService::IsRunning() {
  return QueryState() == kQorvServiceRunning;
}

bool CQorvService::IsRunningElsewhere() {
  const std::string name = LayerName(GetServiceName());
  if (name.empty()) {
    return false;
  }
  std::unique_ptr<QorvServiceManager> manager = OpenRegistry();
  return manager->QueryState(name) == kQorvServiceRunning &&
         manager->QueryProcessId(name) != static_cast<int32_t>(getpid());
}

int32_t CQorvService::GetStartType() {
  const std::string name = LayerName(GetServiceName());
  QorvServiceConfig config;
  if (name.empty() || !OpenRegistry()->QueryConfig(name, config)) {
    return kQorvStartNone;
  }
  return OwnStartType(config.startType);
}

bool CQorvService::SetStartType(int32_t startType) {
  const std::string name = LayerName(GetServiceName());
  return !name.empty() && OpenRegistry()->ChangeStartType(name, SystemStartType(startType));
}

bool CQorvService::IsAutoStart() {
  const int32_t type = GetStartType();
  return type == kQorvStartAuto || type == kQorvStartBoot || type == kQorvStartSystem;
}

bool CQorvService::Start() {
  // Waits until the service runs or failed: not under the service lock, so
  // that a stop can reach a service whose servers are still starting.
  const std::string name = LayerName(GetServiceName());
  return !name.empty() && OpenRegistry()->Start(name);
}

std::u16string CQorvService::GetStatusText() {
  const std::string name = LayerName(GetServiceName());
  return name.empty() ? std::u16string() : FromUtf8(OpenRegistry()->QueryStatusText(name));
}

bool CQorvService::Stop() {
  const std::string name = LayerName(GetServiceName());
  if (name.empty()) {
    return false;
  }
  std::unique_ptr<QorvServiceManager> manager = OpenRegistry();
  if (!manager->Exists(name)) {
    return true;
  }
  const int32_t state = manager->QueryState(name);
  if (state < 0) {
    return false;
  }
  if (state == kQorvServiceRunning || state == kQorvServiceStartPending) {
    // Also a service whose servers are still starting (it reports running
    // only once they listen). Waits, bounded, for the service to stop; not
    // under the service lock, which the stopping host's own service side
    // may need meanwhile.
    manager->Stop(name);
  }
  return true;
}

bool CQorvService::Install(const std::vector<std::u16string>& commandLine, bool autoStart) {
  std::lock_guard<CQorvLock> hold(Lock);
  if (m_serviceName.empty() || commandLine.empty()) {
    return false;
  }
  std::unique_ptr<QorvServiceManager> manager = OpenRegistry();
  const std::string name = LayerName(m_serviceName);
  if (manager->Exists(name)) {
    return true;
  }
  QorvServiceConfig config;
  config.name = name;
  config.displayName = name;
  for (const std::u16string& argument : commandLine) {
    config.commandLine.push_back(ToUtf8(argument));
  }
  config.startType = autoStart ? kQorvServiceAutoStart : kQorvServiceDemandStart;
  return manager->Create(config);
}

bool CQorvService::Uninstall() {
  std::lock_guard<CQorvLock> hold(Lock);
  if (m_serviceName.empty()) {
    return false;
  }
  std::unique_ptr<QorvServiceManager> manager = OpenRegistry();
  const std::string name = LayerName(m_serviceName);
  if (!manager->Exists(name)) {
    return true;
  }
  const int32_t state = manager->QueryState(name);
  // A state that cannot be read may be a running service: keep it.
  if (state < 0 || state == kQorvServiceRunning || state == kQorvServiceStartPending ||
      state == kQorvServiceStopPending) {
    return false;
  }
  manager->Remove(name);
  return true;
}

// ---------------------------------------------------------------- service side

bool CQorvService::StartDispatcherThread() {
  IntLockSet(&m_dispatcherEnded, 0);
  int32_t threadId = 0;
  return StartThread(0, &CQorvService::DispatcherThreadProc, this, &threadId);
}

uint32_t CQorvService::DispatcherThreadProc(void* service) {
  if (service == nullptr) {
    return 0;
  }
  auto* self = static_cast<CQorvService*>(service);
  const bool ok = self->RunService();
  IntLockSet(&self->m_dispatcherEnded, 1);
  return ok ? 0 : 1;
}

bool CQorvService::WaitDispatcherEnd(int32_t timeoutMs) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
  while (IntLockGet(&m_dispatcherEnded) == 0) {
    if (std::chrono::steady_clock::now() >= deadline) {
      return false;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return true;
}

bool CQorvService::RunService() {
  // Every Linux system has the service control layer: never the 9x path.
  return RunDispatcher();
}

bool CQorvService::RunDispatcher() {
  const std::string name = LayerName(GetServiceName());
  if (name.empty()) {
    return false;
  }
  ApplyServiceRegistrySetting();
  return RunServiceDispatcher(name, &CQorvService::ServiceMain);
}

void CQorvService::ServiceMain() {
  CQorvService* self = g_QorvService;
  if (self == nullptr) {
    return;
  }
  std::lock_guard<CQorvLock> hold(self->Lock);
  if (!self->m_serviceName.empty()) {
    self->m_hasStatusHandle = RegisterServiceControlHandler(LayerName(self->m_serviceName),
                                                            &CQorvService::ControlHandler);
  }
  if (self->m_hasStatusHandle) {
    // Running only once the host's servers are up (ReportRunning): a
    // controller never takes a service whose servers failed for started.
    self->m_status = QorvServiceStatusRecord();
    self->m_status.serviceType = kOwnInteractiveProcess;
    self->m_status.currentState = kQorvServiceStartPending;
    self->m_status.controlsAccepted = kAcceptStop;
    self->m_statusText.clear();
    self->SetServiceStatus();
  }
}

void CQorvService::ControlHandler(uint32_t control) {
  CQorvService* self = g_QorvService;
  if (self == nullptr) {
    return;
  }
  std::lock_guard<CQorvLock> hold(self->Lock);
  if (!self->m_hasStatusHandle) {
    return;
  }
  if (control == kQorvServiceControlStop || control == kQorvServiceControlShutdown) {
    // Stopping, not stopped: the stopped state is reported by the main
    // thread once the servers have ended (ReportStopped), so a controller
    // never sees a service stopped while a server still writes.
    self->m_status.currentState = kQorvServiceStopPending;
    self->m_status.win32ExitCode = 0;
    self->m_status.checkPoint = 0;
    self->m_status.waitHint = 0;
    if (self->SetServiceStatus() && self->m_appWindow != 0) {
      PostThreadMessage(self->m_appWindow, WM_CLOSE, 0, 0);
    }
    return;
  }
  if (control == kQorvServiceControlPause) {
    self->m_status.currentState = kQorvServicePaused;
  } else if (control == kQorvServiceControlContinue) {
    self->m_status.currentState = kQorvServiceRunning;
  }
  self->SetServiceStatus();
}

void CQorvService::ReportRunning() {
  std::lock_guard<CQorvLock> hold(Lock);
  // A stop requested while the servers started is not undone.
  if (!m_hasStatusHandle || m_status.currentState != kQorvServiceStartPending) {
    return;
  }
  m_status.currentState = kQorvServiceRunning;
  SetServiceStatus();
}

void CQorvService::ReportStatusText(const std::u16string& text) {
  std::lock_guard<CQorvLock> hold(Lock);
  if (!m_hasStatusHandle || m_status.currentState == kQorvServiceStopped) {
    return;
  }
  m_statusText = text;
  SetServiceStatus();
}

void CQorvService::ReportStopped(const std::u16string& failure) {
  std::lock_guard<CQorvLock> hold(Lock);
  if (!m_hasStatusHandle) {
    return;
  }
  m_status.currentState = kQorvServiceStopped;
  m_status.win32ExitCode = failure.empty() ? 0 : kServiceSpecificError;
  m_status.serviceSpecificExitCode = failure.empty() ? 0 : 1;
  m_status.checkPoint = 0;
  m_status.waitHint = 0;
  m_statusText = failure;
  SetServiceStatus();
}

bool CQorvService::SetServiceStatus() {
  return ReportServiceStatus(static_cast<int32_t>(m_status.currentState), ToUtf8(m_statusText));
}

bool CQorvService::RegisterAsService9x(bool registerIt) {
  // Kept for the interface; no system here needs a 9x registration.
  std::lock_guard<CQorvLock> hold(Lock);
  m_registered9x = registerIt;
  return true;
}

// ---------------------------------------------------------------- SystemConfig.cfg

void ReadSystemConfig() {
  SystemConfigStart();
  if (IntLockAdd(&g_SystemConfig->Loaded, 0) != 0) {
    return;
  }
  IntLockSet(&g_SystemConfig->Loaded, 1);
  std::lock_guard<CQorvLock> hold(g_SystemConfig->Lock);
  // A missing or unreadable file leaves the container empty.
  g_SystemConfig->Items.LoadFromFile(false, GetExeDir() + u"SystemConfig.cfg");
}

std::u16string GetSystemConfigText(const std::u16string& key) {
  ReadSystemConfig();
  std::lock_guard<CQorvLock> hold(g_SystemConfig->Lock);
  CQorvVariant value;
  return g_SystemConfig->Items.GetValue(key, value) ? value.GetString() : std::u16string();
}

std::u16string GetServiceName() {
  return GetSystemConfigText(u"ServiceName");
}

std::u16string GetLiveUpdateAppId() {
  return GetSystemConfigText(u"LiveUpdateAppId");
}

int32_t GetSystemConfigInt(const std::u16string& key, int32_t defaultValue) {
  const std::u16string text = GetSystemConfigText(key);
  const int32_t value = text.empty() ? 0 : CQorvStrings::StringToInt(text);
  return value > 0 ? value : defaultValue;
}

bool InstallServerService(bool install, bool autoStart) {
  if (g_QorvService == nullptr) {
    return false;
  }
  if (install) {
    if (g_QorvService->IsInstalled()) {
      return true;
    }
    return g_QorvService->Install({GetExeDir() + u"TamselServer", u"/SERVICE"}, autoStart);
  }
  if (g_QorvService->IsInstalled()) {
    g_QorvService->Stop();
    return g_QorvService->Uninstall();
  }
  return true;
}
