// The system's services: installing, configuring, starting, stopping,
// querying and removing a service (the control side), and the conversation
// of a running service with whoever controls it (the service side).
//
// Two registries stand behind one interface, chosen at run time
// (OpenServiceManager):
// - A folder of files (the default, and always when the environment variable
//   QORV_SERVICE_REGISTRY names a folder): per service "<name>.service"
//   (display name, start type, the command line one argument a line),
//   "<name>.status" (the state and the text of the last report, replaced
//   as one step; while the service runs, its process by id, start time and
//   boot, so that a process that ended without reporting, or an id given
//   to another process since, reads as stopped; a stopped service names no
//   process) and
//   "<name>.sock", the control socket of the running service. Start runs the
//   command line detached, in a session of its own, with
//   QORV_SERVICE_REGISTRY set to the folder, and waits until it reports
//   running or stopped; stop sends "stop" over the socket
//   and waits (bounded) until the service has reported stopped and its
//   process has ended. Used in containers, in tests and under a user's own
//   account (folder: $XDG_STATE_HOME/tamsel/services, else
//   ~/.local/state/tamsel/services, else $TMPDIR/tamsel-services-<uid> or
//   /tmp/tamsel-services-<uid>, used only when it is the user's own and
//   closed to others: otherwise there is no registry and every operation
//   fails).
// - systemd, when the process runs as root on a machine booted with systemd
//   and no registry folder is set: a unit "<name>.service" (Type=notify: the
//   service says when it is ready; the command line as quoted arguments, the
//   program's folder as working folder, the account "tamsel" when it exists)
//   driven through systemctl. The service side then needs no socket: a stop
//   arrives as SIGTERM, which a server process reads as WM_QUIT.
//
// Names are letters, digits, '_', '-' and '.', not starting with '.', at
// most 64 characters; any other name fails before anything is touched.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

// The states a service reports (the values of the Windows service states).
enum : int32_t {
  kQorvServiceStopped = 1,
  kQorvServiceStartPending = 2,
  kQorvServiceStopPending = 3,
  kQorvServiceRunning = 4,
  kQorvServicePaused = 7,
};

// Start types (the values of the Windows start types).
enum : uint32_t {
  kQorvServiceBootStart = 0,
  kQorvServiceSystemStart = 1,
  kQorvServiceAutoStart = 2,
  kQorvServiceDemandStart = 3,
  kQorvServiceDisabled = 4,
};

// Control codes a controller sends to a running service.
enum : uint32_t {
  kQorvServiceControlStop = 1,
  kQorvServiceControlPause = 2,
  kQorvServiceControlContinue = 3,
  kQorvServiceControlInterrogate = 4,
  kQorvServiceControlShutdown = 5,
};

struct QorvServiceConfig {
  std::string name;
  std::string displayName;
  // The program (an absolute path) and its arguments.
  std::vector<std::string> commandLine;
  uint32_t startType = kQorvServiceDemandStart;
};

// The control side. Every operation is complete when it returns.
class QorvServiceManager {
public:
  virtual ~QorvServiceManager() = default;
  virtual bool Exists(const std::string& name) = 0;
  // The service's state; -1 when it does not exist or cannot be read.
  virtual int32_t QueryState(const std::string& name) = 0;
  virtual bool QueryConfig(const std::string& name, QorvServiceConfig& config) = 0;
  // The process id of the running service's main process; 0 when none runs
  // or it cannot be read.
  virtual int32_t QueryProcessId(const std::string& name) = 0;
  // Changes only the start type.
  virtual bool ChangeStartType(const std::string& name, uint32_t startType) = 0;
  // Starts the service and waits (bounded) until it reports running: false
  // when it does not exist, is disabled, already runs, or stopped (or ended)
  // before it reported running; true when it runs, or still starts when the
  // wait has passed.
  virtual bool Start(const std::string& name) = 0;
  // The text of the service's last status report: why its start failed, or
  // what is wrong while it runs; "" when it said nothing.
  virtual std::string QueryStatusText(const std::string& name) = 0;
  // Asks a running service to stop and waits until it has stopped, or until
  // the bounded wait has passed. False when the request could not be
  // delivered; true when it was (or nothing runs).
  virtual bool Stop(const std::string& name) = 0;
  // False when a service of that name exists or the config is refused.
  virtual bool Create(const QorvServiceConfig& config) = 0;
  virtual bool Remove(const std::string& name) = 0;
  // How long Stop and Start wait at most (milliseconds).
  void SetStopWaitMs(int32_t ms) { m_stopWaitMs = ms; }
  void SetStartWaitMs(int32_t ms) { m_startWaitMs = ms; }

protected:
  int32_t m_stopWaitMs = 60000;
  // Longer than the host's wait for its servers (ServerStartWaitSeconds).
  int32_t m_startWaitMs = 150000;
};

// The folder registry's folder when QORV_SERVICE_REGISTRY is set, else the
// user's default; systemd (empty folder, true) when chosen as above.
struct QorvServiceRegistryChoice {
  bool systemd = false;
  std::string folder;
  // The temporary folder's registry folder was not the user's own: no
  // registry (folder empty).
  bool refused = false;
};
QorvServiceRegistryChoice ChooseServiceRegistry();

// The folder the program's settings name for the registry (SystemConfig.cfg
// "ServiceRegistry"): chosen after QORV_SERVICE_REGISTRY and before the
// others, so that every program of one installation finds the same
// registry. "" (the default) names none.
void SetConfiguredServiceRegistry(const std::string& folder);

// systemctl and the unit folder, replaceable so that tests never touch the
// system: the runner gets the arguments (systemctl first) and returns the
// exit status, with the standard output in *output.
using QorvCommandRunner =
    std::function<int(const std::vector<std::string>& argv, std::string* output)>;

// What makes a service of the folder registry with automatic start start by
// itself, for the user who runs it: where the user's service manager (systemd
// run for the user, "systemctl --user") runs, a user unit
// "<config>/systemd/user/<name>.service", enabled, which starts the service
// at login (at boot with lingering); otherwise an autostart entry of the
// desktop, "<config>/autostart/<name>.desktop", which starts it when the
// user's desktop session begins. Both are removed again when the start type
// becomes manual or the service is removed. A file of that name that another
// registry made (its "X-QorvRegistry" names another folder) or the user made
// is never replaced or removed.
struct QorvUserAutoStart {
  // $XDG_CONFIG_HOME, else ~/.config; "" when neither is known (automatic
  // start is then refused).
  std::string configFolder;
  // The user's service manager runs ($XDG_RUNTIME_DIR/systemd/private).
  bool userManager = false;
  QorvCommandRunner runner;
  // This user's folders and the real systemctl.
  static QorvUserAutoStart ForThisUser();
};

// The registry chosen at run time.
std::unique_ptr<QorvServiceManager> OpenServiceManager();
std::unique_ptr<QorvServiceManager> OpenFolderServiceManager(const std::string& folder);
std::unique_ptr<QorvServiceManager> OpenFolderServiceManager(const std::string& folder,
                                                             QorvUserAutoStart autoStart);
std::unique_ptr<QorvServiceManager> OpenSystemdServiceManager(const std::string& unitFolder,
                                                              QorvCommandRunner runner);
// The unit text for a config ("" when it cannot be written safely: a line
// break in the name, the display name or an argument). The account is put in
// as User= when not empty.
std::string BuildSystemdUnitText(const QorvServiceConfig& config, const std::string& account);
// The user unit and the autostart entry of a service of the registry folder
// (QorvUserAutoStart); "" when they cannot be written safely.
std::string BuildUserUnitText(const QorvServiceConfig& config, const std::string& registryFolder);
std::string BuildAutostartEntryText(const QorvServiceConfig& config,
                                    const std::string& registryFolder);
// The account the unit runs under: "tamsel" when the system has it, else "".
std::string ChooseServiceAccount();

bool IsValidServiceName(const std::string& name);

// ---- the service side ----
// The handler gets each control code; it runs on the dispatcher's thread.
using QorvServiceControlHandler = std::function<void(uint32_t control)>;

// Runs the conversation with the controller for the service of that name
// on the calling thread: serviceMain is called once (it registers the
// handler and reports the running state), then control requests are handed
// to the handler until the service reports kQorvServiceStopped. Under
// systemd, serviceMain is called and the function returns at once. False
// when the name is refused or the control socket cannot be made.
bool RunServiceDispatcher(const std::string& name, const std::function<void()>& serviceMain);
// Registers the handler of the service this process runs; false outside
// RunServiceDispatcher's serviceMain or for another name.
bool RegisterServiceControlHandler(const std::string& name, QorvServiceControlHandler handler);
// Reports the service's state with a text (why a start failed, or what is
// wrong while it runs; one line, at most 1 KiB kept): the status file in the
// folder registry, and systemd's notification (READY=1 for running) when
// systemd runs the service; kQorvServiceStopped also ends
// RunServiceDispatcher. False when no handler is registered or the status
// cannot be written.
bool ReportServiceStatus(int32_t state, const std::string& text = std::string());
