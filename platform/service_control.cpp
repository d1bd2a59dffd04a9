/*
 * Keeps a registry of services for two sides: a controller creates, starts, stops, queries and
 * removes services, and a service process runs a dispatcher that takes control requests and
 * reports its state. ChooseServiceRegistry picks systemd (for root on a systemd machine) or a
 * folder, and OpenServiceManager builds the matching manager. In a folder, each service has a
 * .service file of Arg lines, a .status file the service rewrites, and a .sock control socket. A
 * controller believes a status only while the process it names still runs. Under systemd, the
 * config is a unit file and state comes through systemctl and the notify socket.
 */
#include "platform/service_control.h"

#include <fcntl.h>
#include <poll.h>
#include <pwd.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstddef>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <fstream>
#include <mutex>
#include <sstream>
#include <thread>

#include "platform/private_folder.h"
#include "platform/process.h"

// SpawnDetached copies environ into the service's environment, replacing only the registry
// variable.
extern char** environ;

namespace {

// This variable carries the registry folder to a started service. ChooseServiceRegistry lets it
// win over every other choice, so the service reports into the folder that started it.
constexpr char kRegistryVariable[] = "QORV_SERVICE_REGISTRY";
constexpr char kServiceAccount[] = "tamsel";
// 64 KiB bounds every file read here and the output RunCommand keeps.
constexpr size_t kMaxServiceFileBytes = 65536;
// A status handed over to a service but not yet reported counts as starting for at most this many
// seconds after it was written.
constexpr time_t kStartTimeoutSeconds = 120;
constexpr size_t kMaxStatusTextBytes = 1024;

// Reads the whole file into out. It returns false when the file cannot be opened (a symbolic link
// as the last component included, by O_NOFOLLOW), on a read error, or once the text grows past
// kMaxServiceFileBytes. out is cleared only after the open succeeds, so a failed open leaves it as
// it was.
bool ReadSmallFile(const std::string& path, std::string& out) {
  int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
  if (fd < 0) {
    return false;
  }
  out.clear();
  char buffer[4096];
  while (true) {
    ssize_t n = read(fd, buffer, sizeof buffer);
    if (n < 0 && errno == EINTR) {
      continue;
    }
    if (n <= 0) {
      close(fd);
      // n is 0 at the end of the file (success) and negative on an error (failure).
      return n == 0;
    }
    out.append(buffer, static_cast<size_t>(n));
    if (out.size() > kMaxServiceFileBytes) {
      close(fd);
      return false;
    }
  }
}

// Writes the file as one step: a temporary file beside it, renamed over it.
bool WriteFileAtomically(const std::string& path, const std::string& text, mode_t mode) {
  // The process id in the temporary name keeps two processes that write the same file from sharing
  // one temporary.
  const std::string temp = path + ".tmp" + std::to_string(getpid());
  int fd = open(temp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, mode);
  if (fd < 0) {
    return false;
  }
  // open applies the mode through the umask, and not at all to a file that already exists, so the
  // mode is set again on the descriptor.
  fchmod(fd, mode);
  size_t done = 0;
  bool ok = true;
  while (done < text.size()) {
    ssize_t n = write(fd, text.data() + done, text.size() - done);
    if (n < 0 && errno == EINTR) {
      continue;
    }
    if (n <= 0) {
      ok = false;
      break;
    }
    done += static_cast<size_t>(n);
  }
  // The data reach the disk before the rename, so readers see either the old file or the whole new
  // one.
  ok = fsync(fd) == 0 && ok;
  ok = close(fd) == 0 && ok;
  // On any failure the temporary is removed and the target stays as it was.
  if (!ok || rename(temp.c_str(), path.c_str()) != 0) {
    unlink(temp.c_str());
    return false;
  }
  return true;
}

// Splits each line at its first '=', so a value may itself hold '=': "Arg=a=b" gives Arg and a=b.
// Lines without '=' are skipped. Repeated keys are kept in file order, which keeps Arg lines in
// argument order.
std::vector<std::pair<std::string, std::string>> ParseLines(const std::string& text) {
  std::vector<std::pair<std::string, std::string>> out;
  std::istringstream in(text);
  std::string line;
  while (std::getline(in, line)) {
    size_t eq = line.find('=');
    if (eq != std::string::npos) {
      out.emplace_back(line.substr(0, eq), line.substr(eq + 1));
    }
  }
  return out;
}

// CR, LF and NUL are refused in any value written into these line-based files, where they would
// end a line early or start a new key.
bool HasLineBreak(const std::string& text) {
  return text.find_first_of("\r\n") != std::string::npos || text.find('\0') != std::string::npos;
}

// The folder of a program's path ("/" for a program in the root).
std::string ProgramFolder(const std::string& program) {
  // "/opt/app/bin/run" gives "/opt/app/bin"; "/run" and a name with no slash give "/".
  const size_t slash = program.rfind('/');
  return slash == std::string::npos || slash == 0 ? "/" : program.substr(0, slash);
}

// Accepts decimal digits only, with no sign or spaces. The 19-digit limit rules out overflow:
// 9999999999999999999 is below 2^64, about 1.8e19.
bool ParseUnsigned(const std::string& text, uint64_t& out) {
  if (text.empty() || text.size() > 19) {
    return false;
  }
  out = 0;
  for (char c : text) {
    if (c < '0' || c > '9') {
      return false;
    }
    out = out * 10 + static_cast<uint64_t>(c - '0');
  }
  return true;
}

// The start time of a process (clock ticks since boot), from /proc; 0 when
// the process does not exist. Together with the id it names one process,
// even after the id has been given to another.
uint64_t ProcessStartTime(pid_t pid) {
  if (pid <= 0) {
    return 0;
  }
  std::string stat;
  if (!ReadSmallFile("/proc/" + std::to_string(pid) + "/stat", stat)) {
    return 0;
  }
  // The name in parentheses may itself hold spaces or ')', so the last ')' marks its end; skipping
  // two characters steps over ") " to the state field.
  size_t close = stat.rfind(')');
  if (close == std::string::npos) {
    return 0;
  }
  std::istringstream fields(stat.substr(close + 2));
  std::string field;
  // Field 3 (state) is the first after the name; the start time is field 22.
  // A process that has ended but is not yet reaped counts as gone.
  for (int index = 3; index <= 22 && fields >> field; ++index) {
    if (index == 3 && (field == "Z" || field == "X")) {
      return 0;
    }
    if (index == 22) {
      uint64_t value = 0;
      return ParseUnsigned(field, value) ? value : 0;
    }
  }
  return 0;
}

// This boot's id ("" when the kernel does not say): a status written before
// the machine last started names a process of another boot, whose id and
// start time a process of this boot may have again.
// It does not change while the process runs, so it is read once.
const std::string& BootId() {
  // A function-local static is initialised once, even when several threads call first, and is then
  // shared.
  static const std::string id = [] {
    std::string text;
    if (!ReadSmallFile("/proc/sys/kernel/random/boot_id", text)) {
      return std::string();
    }
    while (!text.empty() && (text.back() == '\n' || text.back() == ' ')) {
      text.pop_back();
    }
    return text;
  }();
  return id;
}

// Accepts every number up to and including kQorvServiceDisabled.
bool IsStartTypeValid(uint32_t type) {
  return type <= kQorvServiceDisabled;
}

// The start types that make a service start by itself; ApplyAutoStart and ApplyStartType set up a
// start only for these.
bool IsAutomatic(uint32_t type) {
  return type == kQorvServiceAutoStart || type == kQorvServiceBootStart ||
         type == kQorvServiceSystemStart;
}

// Declared ahead of its definition with the systemd code, because QorvUserAutoStart::ForThisUser
// hands it out as the runner.
int RunCommand(const std::vector<std::string>& argv, std::string* output);

// Makes every missing folder of the path (mode 0700); false when one can be
// neither found nor made.
bool MakeFolders(const std::string& folder) {
  std::string path;
  // Starts at 1 so the root is never made. For "/a/b" it makes "/a", then "/a/b"; a folder that
  // already exists counts as made.
  for (size_t at = 1; at <= folder.size(); ++at) {
    if (at == folder.size() || folder[at] == '/') {
      path = folder.substr(0, at);
      if (mkdir(path.c_str(), 0700) != 0 && errno != EEXIST) {
        return false;
      }
    }
  }
  return true;
}

// The line a unit or an autostart entry of the registry carries: which
// registry made it.
std::string RegistryMark(const std::string& folder) {
  // The folder keeps its trailing '/', so the mark matches only files made by a manager with
  // exactly the same m_folder.
  return "X-QorvRegistry=" + folder;
}

// Whether the file is missing, or one this registry made.
bool IsMissingOrOurs(const std::string& path, const std::string& folder) {
  std::string text;
  if (access(path.c_str(), F_OK) != 0) {
    return true;
  }
  // An existing file that cannot be read (too large, a link, no permission) counts as not ours, so
  // it is never overwritten or removed.
  if (!ReadSmallFile(path, text)) {
    return false;
  }
  for (const auto& [key, value] : ParseLines(text)) {
    if (key + "=" + value == RegistryMark(folder)) {
      return true;
    }
  }
  return false;
}

// ---------------------------------------------------------------- folder

class FolderServiceManager : public QorvServiceManager {
public:
  FolderServiceManager(std::string folder, QorvUserAutoStart autoStart)
      : m_folder(std::move(folder)), m_autoStart(std::move(autoStart)) {
    // With the trailing '/' in place, the path helpers can append a name directly.
    if (!m_folder.empty() && m_folder.back() != '/') {
      m_folder += '/';
    }
  }

  // A service exists exactly when its .service file can be read; status and socket files alone do
  // not make one.
  bool Exists(const std::string& name) override {
    QorvServiceConfig config;
    return QueryConfig(name, config);
  }

  int32_t QueryState(const std::string& name) override {
    if (!Exists(name)) {
      return -1;
    }
    return ReadLiveState(name, nullptr);
  }

  bool QueryConfig(const std::string& name, QorvServiceConfig& config) override {
    std::string text;
    // Unknown keys are ignored, and a StartType that is not a number leaves the default of
    // QorvServiceConfig.
    if (m_folder.empty() || !IsValidServiceName(name) || !ReadSmallFile(ConfigPath(name), text)) {
      return false;
    }
    config = QorvServiceConfig();
    config.name = name;
    for (const auto& [key, value] : ParseLines(text)) {
      uint64_t number = 0;
      if (key == "DisplayName") {
        config.displayName = value;
      } else if (key == "StartType" && ParseUnsigned(value, number)) {
        config.startType = static_cast<uint32_t>(number);
      } else if (key == "Arg") {
        config.commandLine.push_back(value);
      }
    }
    return true;
  }

  int32_t QueryProcessId(const std::string& name) override {
    pid_t pid = 0;
    if (!Exists(name)) {
      return 0;
    }
    const int32_t state = ReadLiveState(name, &pid);
    // No process id is given while stopped or while handed over and not yet reported, since the
    // status then names no process of the service.
    return state == kQorvServiceStopped || state == kQorvServiceStartPending ? 0 : pid;
  }

  bool ChangeStartType(const std::string& name, uint32_t startType) override {
    QorvServiceConfig config;
    if (!IsStartTypeValid(startType) || !QueryConfig(name, config)) {
      return false;
    }
    // What starts the service by itself comes first: a start type that
    // nothing would honour is not written.
    if (!ApplyAutoStart(config.name, config.commandLine, config.displayName, startType)) {
      return false;
    }
    config.startType = startType;
    return WriteConfig(config);
  }

  bool Start(const std::string& name) override {
    QorvServiceConfig config;
    // Refuses a disabled service, an empty command line, and any service that ReadLiveState does
    // not read as stopped.
    if (!QueryConfig(name, config) || config.startType == kQorvServiceDisabled ||
        config.commandLine.empty()) {
      return false;
    }
    const int32_t state = ReadLiveState(name, nullptr);
    if (state != kQorvServiceStopped) {
      return false;
    }
    // A status naming no process is written before the spawn, and rewritten, again naming none,
    // when the spawn fails; so the service's own report is the first status to name its process.
    if (!WriteFileAtomically(StatusPath(name), "State=2\nPid=0\nStart=0\n", 0600)) {
      return false;
    }
    const pid_t service = SpawnDetached(config.commandLine);
    if (service <= 0) {
      WriteFileAtomically(StatusPath(name), "State=1\nPid=0\nStart=0\n", 0600);
      return false;
    }
    // SpawnDetached returns as soon as the service process exists; whether it started comes from
    // the service's own reports.
    return WaitForStartOutcome(name, service);
  }

  std::string QueryStatusText(const std::string& name) override {
    std::string text;
    if (!Exists(name) || !ReadSmallFile(StatusPath(name), text)) {
      return std::string();
    }
    for (const auto& [key, value] : ParseLines(text)) {
      if (key == "Text") {
        return value;
      }
    }
    return std::string();
  }

  bool Stop(const std::string& name) override {
    if (!Exists(name)) {
      return false;
    }
    pid_t pid = 0;
    const int32_t state = ReadLiveState(name, &pid);
    // An already stopped service counts as success, and a negative state as failure.
    if (state == kQorvServiceStopped || state < 0) {
      return state == kQorvServiceStopped;
    }
    // The start time is taken before the request, so the wait below can tell when this very
    // process is gone: its start time then reads 0 or a different value. When it already reads 0,
    // only the status is waited for.
    const uint64_t started = ProcessStartTime(pid);
    if (!SendControl(name, "stop")) {
      return false;
    }
    // The service reports stopped once its servers have ended; the process
    // ends right after. Wait for both, bounded.
    const auto deadline =
        std::chrono::steady_clock::now() + std::chrono::milliseconds(m_stopWaitMs);
    // Polls every 50 ms for at most m_stopWaitMs. Stop returns true whether or not the wait saw
    // the end, as the service has acknowledged the request.
    while (std::chrono::steady_clock::now() < deadline) {
      if (ReadLiveState(name, nullptr) == kQorvServiceStopped &&
          (started == 0 || ProcessStartTime(pid) != started)) {
        break;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    return true;
  }

  bool Create(const QorvServiceConfig& config) override {
    // The program must be an absolute path: the service is started from its program's folder,
    // where a relative path would resolve differently.
    if (m_folder.empty() || !IsValidServiceName(config.name) || config.commandLine.empty() ||
        config.commandLine[0].empty() || config.commandLine[0][0] != '/' ||
        !IsStartTypeValid(config.startType) || Exists(config.name)) {
      return false;
    }
    // The autostart is set up before the config file is written and removed again when that write
    // fails, so a failed Create leaves no service behind.
    if (!MakeFolders(m_folder.substr(0, m_folder.size() - 1)) ||
        !ApplyAutoStart(config.name, config.commandLine, config.displayName, config.startType)) {
      return false;
    }
    if (!WriteConfig(config)) {
      RemoveAutoStart(config.name);
      return false;
    }
    return true;
  }

  bool Remove(const std::string& name) override {
    if (!Exists(name)) {
      return false;
    }
    // Failures to remove the autostart or the status are ignored; only removing the config file
    // decides the result, since that file alone makes the service exist.
    RemoveAutoStart(name);
    unlink(StatusPath(name).c_str());
    return unlink(ConfigPath(name).c_str()) == 0;
  }

private:
  std::string ConfigPath(const std::string& name) const { return m_folder + name + ".service"; }
  std::string StatusPath(const std::string& name) const { return m_folder + name + ".status"; }
  std::string SocketPath(const std::string& name) const { return m_folder + name + ".sock"; }

  std::string UserUnitPath(const std::string& name) const {
    return m_autoStart.configFolder + "/systemd/user/" + name + ".service";
  }
  std::string AutostartPath(const std::string& name) const {
    return m_autoStart.configFolder + "/autostart/" + name + ".desktop";
  }

  // Gives -1 when no runner was supplied, which fails every step that needs systemctl.
  int UserSystemctl(std::vector<std::string> arguments) {
    arguments.insert(arguments.begin(), {"systemctl", "--user"});
    return m_autoStart.runner ? m_autoStart.runner(arguments, nullptr) : -1;
  }

  // The user unit (with the user's service manager) or the autostart entry
  // for an automatic start type; none for any other.
  bool ApplyAutoStart(const std::string& name, const std::vector<std::string>& commandLine,
                      const std::string& displayName, uint32_t startType) {
    if (!IsAutomatic(startType)) {
      return RemoveAutoStart(name);
    }
    if (m_autoStart.configFolder.empty()) {
      return false;
    }
    QorvServiceConfig config;
    config.name = name;
    config.displayName = displayName;
    config.commandLine = commandLine;
    config.startType = startType;
    // With a user service manager, the unit is written, the manager reloaded and the unit enabled,
    // each step only after the previous one succeeded. A file at that path not made by this
    // registry stops the chain before anything is written.
    if (m_autoStart.userManager) {
      const std::string path = UserUnitPath(name);
      const std::string text = BuildUserUnitText(config, m_folder);
      return !text.empty() && IsMissingOrOurs(path, m_folder) &&
             MakeFolders(m_autoStart.configFolder + "/systemd/user") &&
             WriteFileAtomically(path, text, 0600) && UserSystemctl({"daemon-reload"}) == 0 &&
             UserSystemctl({"enable", name + ".service"}) == 0;
    }
    // Without one, a desktop autostart entry starts the service at the user's next login.
    const std::string path = AutostartPath(name);
    const std::string text = BuildAutostartEntryText(config, m_folder);
    return !text.empty() && IsMissingOrOurs(path, m_folder) &&
           MakeFolders(m_autoStart.configFolder + "/autostart") &&
           WriteFileAtomically(path, text, 0600);
  }

  // Removes this registry's user unit and autostart entry of the service;
  // false when one is left (it could not be removed).
  bool RemoveAutoStart(const std::string& name) {
    if (m_autoStart.configFolder.empty()) {
      // With no config folder, no unit or entry of this registry can exist.
      return true;
    }
    bool ok = true;
    const std::string unit = UserUnitPath(name);
    // Only files carrying this registry's mark are removed; another registry's unit of the same
    // name stays.
    if (access(unit.c_str(), F_OK) == 0 && IsMissingOrOurs(unit, m_folder)) {
      if (m_autoStart.userManager) {
        // Disabled before the unlink and reloaded after it, so the manager drops its links and
        // forgets the unit. Neither systemctl result counts; ok tracks only the unlink.
        UserSystemctl({"disable", name + ".service"});
      }
      ok = unlink(unit.c_str()) == 0;
      if (m_autoStart.userManager) {
        UserSystemctl({"daemon-reload"});
      }
    }
    const std::string entry = AutostartPath(name);
    if (access(entry.c_str(), F_OK) == 0 && IsMissingOrOurs(entry, m_folder)) {
      ok = unlink(entry.c_str()) == 0 && ok;
    }
    return ok;
  }

  bool WriteConfig(const QorvServiceConfig& config) {
    // Each argument becomes one Arg line. A line break in any value would split it, so such a
    // config is not written at all.
    if (HasLineBreak(config.displayName)) {
      return false;
    }
    std::string text = "DisplayName=" + config.displayName + "\n";
    text += "StartType=" + std::to_string(config.startType) + "\n";
    for (const std::string& argument : config.commandLine) {
      if (HasLineBreak(argument)) {
        return false;
      }
      text += "Arg=" + argument + "\n";
    }
    return WriteFileAtomically(ConfigPath(config.name), text, 0600);
  }

  // The state in the status file, checked against the process: a service
  // whose process has ended without reporting (a crash, a kill, a power
  // cut) is stopped. The process is the one that wrote the status only
  // while a process of its id runs in the same boot with the same start
  // time; an id given to another process since reads as stopped too.
  int32_t ReadLiveState(const std::string& name, pid_t* pidOut) {
    std::string text;
    if (!ReadSmallFile(StatusPath(name), text)) {
      return kQorvServiceStopped;
    }
    // A status file without a State line reads as stopped.
    uint64_t state = kQorvServiceStopped;
    uint64_t pid = 0;
    uint64_t start = 0;
    std::string boot;
    for (const auto& [key, value] : ParseLines(text)) {
      if (key == "Boot") {
        boot = value;
        continue;
      }
      uint64_t number = 0;
      // Values that are not numbers are skipped, so a damaged line leaves the default in place.
      if (!ParseUnsigned(value, number)) {
        continue;
      }
      if (key == "State") {
        state = number;
      } else if (key == "Pid") {
        pid = number;
      } else if (key == "Start") {
        start = number;
      }
    }
    if (pidOut != nullptr) {
      *pidOut = static_cast<pid_t>(pid);
    }
    if (state == kQorvServiceStartPending && pid == 0) {
      // Handed over, not yet reported; a service that never reports within
      // the start time-out did not start.
      struct stat info{};
      // A status written 30 s ago is still starting; one written 130 s ago reads as stopped, since
      // 130 is not below kStartTimeoutSeconds (120).
      const bool recent = stat(StatusPath(name).c_str(), &info) == 0 &&
                          time(nullptr) - info.st_mtime < kStartTimeoutSeconds;
      return recent ? kQorvServiceStartPending : kQorvServiceStopped;
    }
    // A pid above INT32_MAX cannot be a pid_t. A status with no Boot line skips the boot
    // comparison.
    if (state != kQorvServiceStopped &&
        (pid == 0 || pid > INT32_MAX || ProcessStartTime(static_cast<pid_t>(pid)) != start ||
         (!boot.empty() && boot != BootId()))) {
      return kQorvServiceStopped;
    }
    return static_cast<int32_t>(state);
  }

  // Connects to the service's control socket, sends one command line, and succeeds only on a reply
  // beginning with ok. ServeControlConnection sends that reply after the handler returns; the
  // 5-second timeouts bound a service that does not answer.
  bool SendControl(const std::string& name, const std::string& command) {
    const std::string path = SocketPath(name);
    sockaddr_un address{};
    // sun_path must also hold the terminating NUL, hence the test with >=.
    if (path.size() >= sizeof address.sun_path) {
      return false;
    }
    address.sun_family = AF_UNIX;
    std::memcpy(address.sun_path, path.c_str(), path.size() + 1);
    int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) {
      return false;
    }
    timeval timeout{5, 0};
    setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof timeout);
    setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &timeout, sizeof timeout);
    bool ok = connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0;
    const std::string line = command + "\n";
    ok = ok && send(fd, line.data(), line.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(line.size());
    // Zeroed and read one byte short, so the reply stays NUL-terminated for strncmp.
    char reply[8] = {};
    ok = ok && recv(fd, reply, sizeof reply - 1, 0) > 0 && std::strncmp(reply, "ok", 2) == 0;
    close(fd);
    return ok;
  }

  // Waits until the started service reports running (true) or stopped
  // (false), or its process ends before it reported anything (false). A
  // service still starting when the wait has passed counts as started.
  bool WaitForStartOutcome(const std::string& name, pid_t service) {
    // Taken right after the spawn, before the service can have reported, so the loop can tell when
    // this process has gone.
    const uint64_t started = ProcessStartTime(service);
    const auto deadline =
        std::chrono::steady_clock::now() + std::chrono::milliseconds(m_startWaitMs);
    while (std::chrono::steady_clock::now() < deadline) {
      pid_t reported = 0;
      const int32_t state = ReadLiveState(name, &reported);
      if (state == kQorvServiceRunning) {
        return true;
      }
      // A service that ended without any report has a start time that now reads 0 (gone or ended
      // but not yet reaped) or a different value.
      if (state == kQorvServiceStopped ||
          (reported == 0 && (started == 0 || ProcessStartTime(service) != started))) {
        return false;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    return true;
  }

  // Runs the command line in a session of its own, not as our child (a
  // second fork), with the registry folder in its environment; the
  // service's process id (0 when it could not be started).
  pid_t SpawnDetached(const std::vector<std::string>& commandLine) {
    // The environment and argument arrays are built before fork, because allocation is not allowed
    // after it. Any inherited registry variable is dropped and replaced by this folder, so the
    // service reports here.
    std::vector<std::string> environment;
    const std::string prefix = std::string(kRegistryVariable) + "=";
    for (char** entry = environ; entry != nullptr && *entry != nullptr; ++entry) {
      if (std::strncmp(*entry, prefix.c_str(), prefix.size()) != 0) {
        environment.emplace_back(*entry);
      }
    }
    environment.push_back(prefix + m_folder);
    std::vector<char*> envp;
    for (std::string& entry : environment) {
      envp.push_back(entry.data());
    }
    envp.push_back(nullptr);
    std::vector<std::string> args = commandLine;
    std::vector<char*> argv;
    for (std::string& argument : args) {
      argv.push_back(argument.data());
    }
    argv.push_back(nullptr);
    const std::string folder = ProgramFolder(commandLine[0]);
    // The middle process hands the service's process id back through it.
    int idPipe[2];
    // With close-on-exec and closefrom, the service keeps neither end. The read below returns once
    // the middle process has written its id or exited.
    if (pipe2(idPipe, O_CLOEXEC) != 0) {
      return 0;
    }

    pid_t middle = fork();
    if (middle < 0) {
      close(idPipe[0]);
      close(idPipe[1]);
      return 0;
    }
    if (middle == 0) {
      // Only async-signal-safe calls from here on.
      setsid();
      // The middle process exits right after this fork, so the service is reparented away from us
      // and is never our child to reap.
      pid_t service = fork();
      if (service != 0) {
        if (service > 0) {
          (void)!write(idPipe[1], &service, sizeof service);
        }
        // Exit code 1 tells the parent that the second fork failed.
        _exit(service < 0 ? 1 : 0);
      }
      int null = open("/dev/null", O_RDWR);
      if (null >= 0) {
        dup2(null, 0);
        dup2(null, 1);
        dup2(null, 2);
      }
      // Closes every descriptor from 3 up, including both ends of the id pipe.
      closefrom(3);
      // The service's relative names lie beside its program.
      if (chdir(folder.c_str()) != 0) {
        // Nobody collects this exit code. WaitForStartOutcome sees the process end without a
        // report and returns false.
        _exit(126);
      }
      sigset_t none;
      sigemptyset(&none);
      sigprocmask(SIG_SETMASK, &none, nullptr);
      // Blocked signals and ignored actions would otherwise pass through execve to the service.
      for (int signal = 1; signal < NSIG; ++signal) {
        ::signal(signal, SIG_DFL);
      }
      execve(argv[0], argv.data(), envp.data());
      _exit(127);
    }
    close(idPipe[1]);
    pid_t service = 0;
    ssize_t got;
    do {
      // got is 0 when the middle process exited without writing an id.
      got = read(idPipe[0], &service, sizeof service);
    } while (got < 0 && errno == EINTR);
    close(idPipe[0]);
    int status = 0;
    while (waitpid(middle, &status, 0) < 0 && errno == EINTR) {
    }
    // Success needs all of these: a full id read from the pipe, and the middle process exiting
    // normally with 0. Otherwise the result is 0.
    const bool ok = got == sizeof service && WIFEXITED(status) && WEXITSTATUS(status) == 0;
    return ok ? service : 0;
  }

  std::string m_folder;
  QorvUserAutoStart m_autoStart;
};

// ---------------------------------------------------------------- systemd

// The argument in double quotes, each character that has a rule written as
// the rule says.
struct QuoteRule {
  char c;
  const char* written;
};
// Looks up each character among the rules; a character without a rule is copied as it is.
std::string QuoteWith(const std::string& argument, std::initializer_list<QuoteRule> rules) {
  std::string out = "\"";
  for (char c : argument) {
    const QuoteRule* rule = std::find_if(rules.begin(), rules.end(),
                                         [c](const QuoteRule& r) { return r.c == c; });
    if (rule != rules.end()) {
      out += rule->written;
    } else {
      out += c;
    }
  }
  return out + "\"";
}

// An argument of ExecStart: '\\' and '"' escaped, '%' (specifiers) and '$'
// (variables) doubled.
std::string QuoteUnitArgument(const std::string& argument) {
  // say "hi" $HOME is written "say \"hi\" $$HOME", all inside one pair of double quotes.
  return QuoteWith(argument, {{'\\', "\\\\"}, {'"', "\\\""}, {'%', "%%"}, {'$', "$$"}});
}

// A value of a unit line with its '%' written as "%%" (systemd would take
// "%x" as a specifier).
std::string EscapeUnitSpecifiers(const std::string& value) {
  // "50%" becomes "50%%".
  std::string out;
  for (char c : value) {
    out += c;
    if (c == '%') {
      out += '%';
    }
  }
  return out;
}

// Reads one argument starting at at and leaves at just past it. An unquoted argument ends at a
// space. A quoted one undoes QuoteUnitArgument: the quoted text a\"b%%c gives a"b%c.
std::string UnquoteUnitArgument(const std::string& text, size_t& at) {
  std::string out;
  if (at >= text.size() || text[at] != '"') {
    while (at < text.size() && text[at] != ' ') {
      out += text[at++];
    }
    return out;
  }
  ++at;
  while (at < text.size() && text[at] != '"') {
    char c = text[at++];
    if (c == '\\' && at < text.size()) {
      out += text[at++];
    } else if ((c == '%' || c == '$') && at < text.size() && text[at] == c) {
      out += c;
      ++at;
    } else {
      out += c;
    }
  }
  // Steps over the closing quote. Without one, at ends one past the text, which still ends the
  // caller's loop.
  ++at;
  return out;
}

// Runs the command with its standard output on a pipe and its standard input and error on
// /dev/null. It returns the exit status and, when output is given, what the command printed.
int RunCommand(const std::vector<std::string>& argv, std::string* output) {
  int pipeFds[2];
  if (pipe2(pipeFds, O_CLOEXEC) != 0) {
    return -1;
  }
  std::vector<std::string> args = argv;
  std::vector<char*> raw;
  for (std::string& argument : args) {
    raw.push_back(argument.data());
  }
  raw.push_back(nullptr);
  pid_t pid = fork();
  if (pid < 0) {
    close(pipeFds[0]);
    close(pipeFds[1]);
    return -1;
  }
  if (pid == 0) {
    dup2(pipeFds[1], 1);
    int null = open("/dev/null", O_RDWR);
    if (null >= 0) {
      dup2(null, 0);
      dup2(null, 2);
    }
    // execvp searches PATH, so "systemctl" needs no folder; 127 reports a failed exec.
    execvp(raw[0], raw.data());
    _exit(127);
  }
  close(pipeFds[1]);
  std::string text;
  char buffer[1024];
  ssize_t n;
  // Keeps reading past the cap so the child never blocks on a full pipe. Only what arrives after
  // 64 KiB is dropped, so the kept text exceeds the cap by at most one 1024-byte read.
  while ((n = read(pipeFds[0], buffer, sizeof buffer)) != 0) {
    if (n < 0 && errno == EINTR) {
      continue;
    }
    if (n < 0) {
      break;
    }
    if (text.size() < kMaxServiceFileBytes) {
      text.append(buffer, static_cast<size_t>(n));
    }
  }
  close(pipeFds[0]);
  int status = 0;
  while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  if (output != nullptr) {
    *output = text;
  }
  // A command killed by a signal gives -1, as does a failed pipe or fork.
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

class SystemdServiceManager : public QorvServiceManager {
public:
  SystemdServiceManager(std::string unitFolder, QorvCommandRunner runner)
      : m_unitFolder(std::move(unitFolder)), m_runner(std::move(runner)) {
    if (!m_unitFolder.empty() && m_unitFolder.back() != '/') {
      m_unitFolder += '/';
    }
  }

  bool Exists(const std::string& name) override {
    QorvServiceConfig config;
    return QueryConfig(name, config);
  }

  int32_t QueryState(const std::string& name) override {
    if (!Exists(name)) {
      return -1;
    }
    std::string output;
    // --value prints the bare property, ending in a line break, which is trimmed below.
    if (Systemctl({"show", "--property=ActiveState", "--value", Unit(name)}, &output) != 0) {
      return -1;
    }
    while (!output.empty() && (output.back() == '\n' || output.back() == ' ')) {
      output.pop_back();
    }
    // Any ActiveState not listed maps to -1, like a failed systemctl.
    if (output == "active" || output == "reloading") return kQorvServiceRunning;
    if (output == "activating") return kQorvServiceStartPending;
    if (output == "deactivating") return kQorvServiceStopPending;
    if (output == "inactive" || output == "failed") return kQorvServiceStopped;
    return -1;
  }

  bool QueryConfig(const std::string& name, QorvServiceConfig& config) override {
    std::string text;
    if (!IsValidServiceName(name) || !ReadSmallFile(UnitPath(name), text)) {
      return false;
    }
    config = QorvServiceConfig();
    config.name = name;
    for (const auto& [key, value] : ParseLines(text)) {
      uint64_t number = 0;
      if (key == "Description") {
        config.displayName = value;
      } else if (key == "X-QorvStartType" && ParseUnsigned(value, number)) {
        config.startType = static_cast<uint32_t>(number);
      } else if (key == "ExecStart") {
        // ExecStart is read back with UnquoteUnitArgument, one argument at a time, skipping the
        // spaces in between: "/bin/x" "-v" gives /bin/x and -v.
        size_t at = 0;
        while (at < value.size()) {
          config.commandLine.push_back(UnquoteUnitArgument(value, at));
          while (at < value.size() && value[at] == ' ') {
            ++at;
          }
        }
      }
    }
    return true;
  }

  int32_t QueryProcessId(const std::string& name) override {
    std::string output;
    uint64_t pid = 0;
    if (!Exists(name) ||
        Systemctl({"show", "--property=MainPID", "--value", Unit(name)}, &output) != 0) {
      return 0;
    }
    while (!output.empty() && (output.back() == '\n' || output.back() == ' ')) {
      output.pop_back();
    }
    // MainPID reads 0 when no process runs, so 0 also means none.
    return ParseUnsigned(output, pid) && pid <= INT32_MAX ? static_cast<int32_t>(pid) : 0;
  }

  bool ChangeStartType(const std::string& name, uint32_t startType) override {
    QorvServiceConfig config;
    if (!IsStartTypeValid(startType) || !QueryConfig(name, config)) {
      return false;
    }
    config.startType = startType;
    // Rewrites the unit with the new X-QorvStartType, reloads systemd, then enables or disables
    // the unit; each step runs only if the one before succeeded.
    return WriteUnit(config) && Systemctl({"daemon-reload"}) == 0 && ApplyStartType(config);
  }

  bool Start(const std::string& name) override {
    QorvServiceConfig config;
    if (!QueryConfig(name, config) || config.startType == kQorvServiceDisabled) {
      return false;
    }
    // The unit is of the notifying kind: systemctl returns once the service
    // reported itself ready, or failed.
    return Systemctl({"start", Unit(name)}) == 0;
  }

  std::string QueryStatusText(const std::string& name) override {
    std::string output;
    if (!Exists(name) ||
        Systemctl({"show", "--property=StatusText", "--value", Unit(name)}, &output) != 0) {
      return std::string();
    }
    while (!output.empty() && (output.back() == '\n' || output.back() == ' ')) {
      output.pop_back();
    }
    return output;
  }

  bool Stop(const std::string& name) override {
    if (!Exists(name)) {
      return false;
    }
    // systemctl waits for the stop; the unit's TimeoutStopSec bounds it.
    return Systemctl({"stop", Unit(name)}) == 0;
  }

  bool Create(const QorvServiceConfig& config) override {
    if (!IsValidServiceName(config.name) || !IsStartTypeValid(config.startType) ||
        config.commandLine.empty() || config.commandLine[0].empty() ||
        config.commandLine[0][0] != '/' || Exists(config.name)) {
      return false;
    }
    return WriteUnit(config) && Systemctl({"daemon-reload"}) == 0 && ApplyStartType(config);
  }

  bool Remove(const std::string& name) override {
    if (!Exists(name)) {
      return false;
    }
    // The disable result is ignored; the file removal and the reload decide.
    Systemctl({"disable", Unit(name)});
    if (unlink(UnitPath(name).c_str()) != 0) {
      return false;
    }
    return Systemctl({"daemon-reload"}) == 0;
  }

private:
  static std::string Unit(const std::string& name) { return name + ".service"; }
  std::string UnitPath(const std::string& name) const { return m_unitFolder + Unit(name); }

  int Systemctl(std::vector<std::string> arguments, std::string* output = nullptr) {
    arguments.insert(arguments.begin(), "systemctl");
    return m_runner(arguments, output);
  }

  bool WriteUnit(const QorvServiceConfig& config) {
    // An empty text means the config cannot be written as a unit, which fails the write before any
    // file is touched.
    const std::string text = BuildSystemdUnitText(config, ChooseServiceAccount());
    return !text.empty() && WriteFileAtomically(UnitPath(config.name), text, 0644);
  }

  bool ApplyStartType(const QorvServiceConfig& config) {
    const bool automatic = config.startType == kQorvServiceAutoStart ||
                           config.startType == kQorvServiceBootStart ||
                           config.startType == kQorvServiceSystemStart;
    return Systemctl({automatic ? "enable" : "disable", Unit(config.name)}) == 0;
  }

  std::string m_unitFolder;
  QorvCommandRunner m_runner;
};

// ---------------------------------------------------------------- service side

struct DispatcherState {
  std::mutex mutex;
  std::string name;
  std::string folder;  // empty under systemd
  // True only while serviceMain runs; a handler can be registered only then.
  bool inServiceMain = false;
  QorvServiceControlHandler handler;
  // Set once a handler has been registered. The control loop runs only while it is set and no
  // stopped report has come.
  bool registered = false;
  // The control loop's wake pipe, -1 outside the loop. ReportServiceStatus writes to [1] to end
  // the loop's poll.
  int wakeFds[2] = {-1, -1};
  bool stopped = false;
};

DispatcherState& Dispatcher() {
  // Allocated once and never freed, so it stays valid until the process ends, even after static
  // objects have been destroyed.
  static DispatcherState* state = new DispatcherState();
  return *state;
}

// The text of a status on one line, bounded.
std::string StatusLine(const std::string& text) {
  // Cut to kMaxStatusTextBytes, with every control byte turned into a space: "a\nb" becomes "a b".
  // Bytes from 0x80 up are kept.
  std::string line = text.substr(0, kMaxStatusTextBytes);
  for (char& c : line) {
    if (static_cast<unsigned char>(c) < 0x20) {
      c = ' ';
    }
  }
  return line;
}

// The status names the process (id, start time and boot) while it runs; a
// stopped service names none, as its process ends right after the report.
bool WriteStatus(const std::string& folder, const std::string& name, int32_t state,
                 const std::string& text) {
  // Keys match what ReadLiveState reads back: State, Pid, Start, an optional Boot and an optional
  // Text.
  std::string status = "State=" + std::to_string(state) + "\n";
  if (state == kQorvServiceStopped) {
    status += "Pid=0\nStart=0\n";
  } else {
    const pid_t pid = getpid();
    status += "Pid=" + std::to_string(pid) + "\nStart=" + std::to_string(ProcessStartTime(pid)) +
              "\n";
    const std::string boot = BootId();
    if (!boot.empty() && !HasLineBreak(boot)) {
      status += "Boot=" + boot + "\n";
    }
  }
  if (!text.empty()) {
    status += "Text=" + StatusLine(text) + "\n";
  }
  return WriteFileAtomically(folder + name + ".status", status, 0600);
}

// Tells systemd about the service's state when systemd runs it (a service
// of the notifying kind finds its socket in NOTIFY_SOCKET). True when there
// is nobody to tell.
bool NotifySystemd(int32_t state, const std::string& text) {
  const char* socketName = std::getenv("NOTIFY_SOCKET");
  // Without a usable NOTIFY_SOCKET there is no systemd to tell, which is not a failure.
  if (socketName == nullptr || (socketName[0] != '/' && socketName[0] != '@')) {
    return true;
  }
  sockaddr_un address{};
  const size_t length = std::strlen(socketName);
  if (length >= sizeof address.sun_path) {
    return false;
  }
  address.sun_family = AF_UNIX;
  std::memcpy(address.sun_path, socketName, length);
  if (address.sun_path[0] == '@') {
    address.sun_path[0] = '\0';  // a name in the abstract space
  }
  std::string message = "STATUS=" + StatusLine(text) + "\n";
  if (state == kQorvServiceRunning) {
    message += "READY=1\n";
  } else if (state == kQorvServiceStopPending || state == kQorvServiceStopped) {
    message += "STOPPING=1\n";
  }
  const int fd = socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (fd < 0) {
    return false;
  }
  const bool sent =
      sendto(fd, message.data(), message.size(), MSG_NOSIGNAL, reinterpret_cast<sockaddr*>(&address),
             static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + length)) ==
      static_cast<ssize_t>(message.size());
  close(fd);
  return sent;
}

uint32_t ControlCodeFor(const std::string& command) {
  if (command == "stop") return kQorvServiceControlStop;
  if (command == "pause") return kQorvServiceControlPause;
  if (command == "continue") return kQorvServiceControlContinue;
  if (command == "interrogate") return kQorvServiceControlInterrogate;
  if (command == "shutdown") return kQorvServiceControlShutdown;
  // Any other word gives 0, which ServeControlConnection answers with error.
  return 0;
}

// Reads one request line from a controller of the same account (or root)
// and hands it to the handler.
void ServeControlConnection(int fd) {
  ucred peer{};
  socklen_t length = sizeof peer;
  // Accepts only a peer whose user is ours or root; any other connection gets no reply and is
  // closed.
  if (getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &peer, &length) != 0 ||
      (peer.uid != geteuid() && peer.uid != 0)) {
    return;
  }
  timeval timeout{2, 0};
  setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof timeout);
  // At most 31 bytes are read, leaving the buffer NUL-terminated; only the first line counts.
  char buffer[32] = {};
  ssize_t n = recv(fd, buffer, sizeof buffer - 1, 0);
  if (n <= 0) {
    return;
  }
  std::string command(buffer, static_cast<size_t>(n));
  command = command.substr(0, command.find('\n'));
  const uint32_t code = ControlCodeFor(command);
  if (code == 0) {
    send(fd, "error\n", 6, MSG_NOSIGNAL);
    return;
  }
  QorvServiceControlHandler handler;
  {
    DispatcherState& state = Dispatcher();
    std::lock_guard<std::mutex> hold(state.mutex);
    // The handler is copied under the lock and called without it, because the handler may call
    // ReportServiceStatus, which takes the same mutex.
    handler = state.handler;
  }
  if (handler) {
    handler(code);
  }
  // ok is sent after the handler returns, which is what SendControl waits for.
  send(fd, "ok\n", 3, MSG_NOSIGNAL);
}

}  // namespace

bool IsValidServiceName(const std::string& name) {
  // One to 64 characters of letters, digits, '_', '-' and '.', not starting with '.'. No '/' can
  // get in, and "." and ".." are refused, since the name becomes part of file and unit paths.
  if (name.empty() || name.size() > 64 || name[0] == '.') {
    return false;
  }
  for (char c : name) {
    const bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
                    c == '_' || c == '-' || c == '.';
    if (!ok) {
      return false;
    }
  }
  return true;
}

namespace {

std::mutex g_configuredLock;
// The registry folder set by SetConfiguredServiceRegistry. It is used when the environment
// variable is unset or empty.
std::string g_configuredRegistry;

}  // namespace

void SetConfiguredServiceRegistry(const std::string& folder) {
  std::lock_guard<std::mutex> hold(g_configuredLock);
  g_configuredRegistry = folder;
}

QorvServiceRegistryChoice ChooseServiceRegistry() {
  QorvServiceRegistryChoice choice;
  const char* variable = std::getenv(kRegistryVariable);
  std::string configured;
  {
    std::lock_guard<std::mutex> hold(g_configuredLock);
    configured = g_configuredRegistry;
  }
  // Order: the environment variable, the configured folder, systemd for root where
  // /run/systemd/system exists, $XDG_STATE_HOME, $HOME, then a per-user folder in the temporary
  // folder.
  if (variable != nullptr && variable[0] != '\0') {
    choice.folder = variable;
  } else if (!configured.empty()) {
    choice.folder = configured;
  } else if (geteuid() == 0 && access("/run/systemd/system", F_OK) == 0) {
    choice.systemd = true;
  } else {
    const char* state = std::getenv("XDG_STATE_HOME");
    const char* home = std::getenv("HOME");
    if (state != nullptr && state[0] == '/') {
      choice.folder = std::string(state) + "/tamsel/services";
    } else if (home != nullptr && home[0] == '/') {
      choice.folder = std::string(home) + "/.local/state/tamsel/services";
    } else {
      // A folder of the shared temporary folder, which anybody could have
      // made first: used only when it is this user's own and closed to
      // others, else there is no registry.
      const char* temp = std::getenv("TMPDIR");
      const std::string base = temp != nullptr && temp[0] == '/' ? temp : "/tmp";
      choice.folder = base + "/tamsel-services-" + std::to_string(geteuid());
      if (!QorvMakePrivateFolder(choice.folder)) {
        choice.folder.clear();
        choice.refused = true;
      }
    }
  }
  // A trailing '/' lets callers append a service name directly.
  if (!choice.folder.empty() && choice.folder.back() != '/') {
    choice.folder += '/';
  }
  return choice;
}

std::unique_ptr<QorvServiceManager> OpenServiceManager() {
  const QorvServiceRegistryChoice choice = ChooseServiceRegistry();
  if (choice.systemd) {
    // The system manager keeps units in /etc/systemd/system and runs systemctl through RunCommand.
    return OpenSystemdServiceManager("/etc/systemd/system", RunCommand);
  }
  return OpenFolderServiceManager(choice.folder);
}

std::unique_ptr<QorvServiceManager> OpenFolderServiceManager(const std::string& folder) {
  return OpenFolderServiceManager(folder, QorvUserAutoStart::ForThisUser());
}

std::unique_ptr<QorvServiceManager> OpenFolderServiceManager(const std::string& folder,
                                                             QorvUserAutoStart autoStart) {
  return std::make_unique<FolderServiceManager>(folder, std::move(autoStart));
}

QorvUserAutoStart QorvUserAutoStart::ForThisUser() {
  QorvUserAutoStart autoStart;
  const char* config = std::getenv("XDG_CONFIG_HOME");
  const char* home = std::getenv("HOME");
  // With neither variable set to an absolute path, configFolder stays empty: automatic start types
  // then fail in ApplyAutoStart.
  if (config != nullptr && config[0] == '/') {
    autoStart.configFolder = config;
  } else if (home != nullptr && home[0] == '/') {
    autoStart.configFolder = std::string(home) + "/.config";
  }
  const char* runtime = std::getenv("XDG_RUNTIME_DIR");
  const std::string runtimeFolder = runtime != nullptr && runtime[0] == '/'
                                        ? std::string(runtime)
                                        : "/run/user/" + std::to_string(geteuid());
  // A user service manager counts as present when the runtime folder holds systemd/private.
  autoStart.userManager = access((runtimeFolder + "/systemd/private").c_str(), F_OK) == 0;
  autoStart.runner = RunCommand;
  return autoStart;
}

std::unique_ptr<QorvServiceManager> OpenSystemdServiceManager(const std::string& unitFolder,
                                                              QorvCommandRunner runner) {
  return std::make_unique<SystemdServiceManager>(unitFolder, std::move(runner));
}

std::string ChooseServiceAccount() {
  // Gives the account name only when such an account exists. With "", the unit gets no User line
  // and systemd runs it as root.
  return getpwnam(kServiceAccount) != nullptr ? kServiceAccount : "";
}

namespace {

// The command line as the value of ExecStart ("" when an argument holds a
// line break).
std::string UnitExecLine(const QorvServiceConfig& config) {
  std::string exec;
  for (const std::string& argument : config.commandLine) {
    if (HasLineBreak(argument)) {
      return "";
    }
    // Arguments are joined by single spaces, each quoted: /bin/x and a b give "/bin/x" "a b".
    exec += (exec.empty() ? "" : " ") + QuoteUnitArgument(argument);
  }
  return exec;
}

bool IsUnitWritable(const QorvServiceConfig& config) {
  return IsValidServiceName(config.name) && !HasLineBreak(config.displayName) &&
         !config.commandLine.empty() && !UnitExecLine(config).empty();
}

std::string UnitDescription(const QorvServiceConfig& config) {
  return config.displayName.empty() ? config.name : config.displayName;
}

// An argument of a desktop entry's Exec: quoted, with '"', '`', '$' and '\'
// escaped by a backslash, that backslash escaped again as the entry's
// strings are, and '%' doubled (field codes).
std::string QuoteExecArgument(const std::string& argument) {
  // Desktop Exec is unescaped twice, first as a string and then as a command line, so a$b is
  // written "a\\$b" and becomes a$b at start.
  return QuoteWith(argument, {{'"', "\\\\\""}, {'`', "\\\\`"}, {'$', "\\\\$"},
                              {'\\', "\\\\\\\\"}, {'%', "%%"}});
}

}  // namespace

std::string BuildSystemdUnitText(const QorvServiceConfig& config, const std::string& account) {
  // Returns "" for any config that cannot be written as a unit, and for an account holding a line
  // break.
  if (!IsUnitWritable(config) || HasLineBreak(account)) {
    return "";
  }
  std::string text = "[Unit]\n";
  text += "Description=" + UnitDescription(config) + "\n";
  // The service tells systemd when its servers are up (or why they are not).
  text += "After=network.target\n\n[Service]\nType=notify\nNotifyAccess=main\n";
  text += "ExecStart=" + UnitExecLine(config) + "\n";
  // Whatever the service opens by a relative name lies beside its program.
  text += "WorkingDirectory=" + EscapeUnitSpecifiers(ProgramFolder(config.commandLine[0])) + "\n";
  if (!account.empty()) {
    // An unprivileged account that may still listen on the web port.
    text += "User=" + account + "\nGroup=" + account + "\n";
    text += "AmbientCapabilities=CAP_NET_BIND_SERVICE\n";
  }
  // The host stops its servers itself and waits for them (bounded).
  text += "KillMode=mixed\nTimeoutStartSec=180\nTimeoutStopSec=90\n";
  // systemd ignores keys starting with X-; QueryConfig reads this one back as the start type.
  text += "X-QorvStartType=" + std::to_string(config.startType) + "\n\n";
  text += "[Install]\nWantedBy=multi-user.target\n";
  return text;
}

// A user unit of the simple kind: the service reports through the registry's status file, not to
// systemd. The environment line points it at that registry.
std::string BuildUserUnitText(const QorvServiceConfig& config, const std::string& registryFolder) {
  if (!IsUnitWritable(config) || HasLineBreak(registryFolder)) {
    return "";
  }
  // A quoted Environment value: no variables, but specifiers and escapes.
  const std::string environment = QuoteWith(std::string(kRegistryVariable) + "=" + registryFolder,
                                            {{'\\', "\\\\"}, {'"', "\\\""}, {'%', "%%"}});
  std::string text = "[Unit]\n";
  text += "Description=" + UnitDescription(config) + "\n";
  text += "After=network.target\n\n[Service]\nType=simple\n";
  text += "ExecStart=" + UnitExecLine(config) + "\n";
  text += "WorkingDirectory=" + EscapeUnitSpecifiers(ProgramFolder(config.commandLine[0])) + "\n";
  // The service reports into the registry that made the unit.
  text += "Environment=" + environment + "\n";
  text += "KillMode=mixed\nTimeoutStopSec=90\n";
  // The mark lets IsMissingOrOurs recognise this unit as the registry's own.
  text += RegistryMark(registryFolder) + "\n\n";
  text += "[Install]\nWantedBy=default.target\n";
  return text;
}

std::string BuildAutostartEntryText(const QorvServiceConfig& config,
                                    const std::string& registryFolder) {
  if (!IsUnitWritable(config) || HasLineBreak(registryFolder)) {
    return "";
  }
  // The registry reaches the service through its environment.
  std::string exec = "/usr/bin/env " + QuoteExecArgument(std::string(kRegistryVariable) + "=" +
                                                         registryFolder);
  for (const std::string& argument : config.commandLine) {
    exec += " " + QuoteExecArgument(argument);
  }
  std::string text = "[Desktop Entry]\nType=Application\n";
  text += "Name=" + UnitDescription(config) + "\n";
  text += "Exec=" + exec + "\n";
  // The working directory of the started program, matching SpawnDetached and the units.
  text += "Path=" + ProgramFolder(config.commandLine[0]) + "\n";
  text += "Terminal=false\nNoDisplay=true\n";
  text += RegistryMark(registryFolder) + "\n";
  return text;
}

// Claims the single service slot of this process, runs serviceMain, and in a folder registry then
// serves the control socket until the service reports stopped. serviceMain must register a handler
// and return for the loop to run; without a handler the dispatcher ends at once.
bool RunServiceDispatcher(const std::string& name, const std::function<void()>& serviceMain) {
  if (!IsValidServiceName(name)) {
    return false;
  }
  const QorvServiceRegistryChoice choice = ChooseServiceRegistry();
  DispatcherState& state = Dispatcher();
  {
    std::lock_guard<std::mutex> hold(state.mutex);
    if (!state.name.empty()) {
      return false;  // one service per process
    }
    state.name = name;
    state.folder = choice.folder;
    state.stopped = false;
  }
  // No systemd and no folder means ChooseServiceRegistry refused the temporary folder.
  if (!choice.systemd && choice.folder.empty()) {
    std::lock_guard<std::mutex> hold(state.mutex);
    state.name.clear();
    return false;  // no registry this user may use
  }
  if (choice.systemd) {
    {
      std::lock_guard<std::mutex> hold(state.mutex);
      state.inServiceMain = true;
    }
    // Under systemd there is no socket to serve; the dispatcher returns when serviceMain does.
    serviceMain();
    std::lock_guard<std::mutex> hold(state.mutex);
    state.inServiceMain = false;
    return true;
  }

  const std::string path = choice.folder + name + ".sock";
  sockaddr_un address{};
  if (path.size() >= sizeof address.sun_path) {
    return false;
  }
  address.sun_family = AF_UNIX;
  std::memcpy(address.sun_path, path.c_str(), path.size() + 1);
  int listener = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (listener < 0) {
    return false;
  }
  unlink(path.c_str());  // left by a service that ended without cleaning up
  // umask 0077 while binding leaves the socket file to its owner; ServeControlConnection also
  // checks the peer's user.
  const mode_t old = umask(0077);
  bool ok = bind(listener, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0;
  umask(old);
  ok = ok && listen(listener, 8) == 0;
  int wake[2] = {-1, -1};
  // Non-blocking, so the drain loop below stops once the pipe is empty.
  ok = ok && pipe2(wake, O_CLOEXEC | O_NONBLOCK) == 0;
  if (!ok) {
    close(listener);
    return false;
  }
  {
    std::lock_guard<std::mutex> hold(state.mutex);
    state.wakeFds[0] = wake[0];
    state.wakeFds[1] = wake[1];
    state.inServiceMain = true;
  }
  // The loop below starts only after serviceMain has returned.
  serviceMain();
  {
    std::lock_guard<std::mutex> hold(state.mutex);
    state.inServiceMain = false;
  }
  while (true) {
    {
      std::lock_guard<std::mutex> hold(state.mutex);
      if (state.stopped || !state.registered) {
        break;
      }
    }
    pollfd fds[2] = {{listener, POLLIN, 0}, {wake[0], POLLIN, 0}};
    // Waits with no timeout; only a connection or a wake byte from ReportServiceStatus ends the
    // wait.
    if (poll(fds, 2, -1) < 0) {
      if (errno == EINTR) {
        continue;
      }
      break;
    }
    if (fds[1].revents != 0) {
      char drain[16];
      while (read(wake[0], drain, sizeof drain) > 0) {
      }
    }
    if (fds[0].revents & POLLIN) {
      int connection = accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
      if (connection >= 0) {
        // Connections are served one at a time inside the loop; the 2-second receive timeout
        // bounds a silent client.
        ServeControlConnection(connection);
        close(connection);
      }
    }
  }
  close(listener);
  unlink(path.c_str());
  // The pipe is closed under the lock, and ReportServiceStatus checks wakeFds under the same lock,
  // so it never writes to a closed descriptor.
  std::lock_guard<std::mutex> hold(state.mutex);
  close(wake[0]);
  close(wake[1]);
  state.wakeFds[0] = state.wakeFds[1] = -1;
  return true;
}

bool RegisterServiceControlHandler(const std::string& name, QorvServiceControlHandler handler) {
  DispatcherState& state = Dispatcher();
  std::lock_guard<std::mutex> hold(state.mutex);
  // Only the service named to RunServiceDispatcher, and only from inside serviceMain.
  if (!state.inServiceMain || name != state.name) {
    return false;
  }
  state.handler = std::move(handler);
  state.registered = true;
  return true;
}

bool ReportServiceStatus(int32_t serviceState, const std::string& text) {
  DispatcherState& state = Dispatcher();
  std::lock_guard<std::mutex> hold(state.mutex);
  if (!state.registered) {
    return false;
  }
  // The folder is empty under systemd, so only NotifySystemd is told there; in a folder,
  // NotifySystemd finds no socket and reports true.
  bool ok = state.folder.empty() || WriteStatus(state.folder, state.name, serviceState, text);
  ok = NotifySystemd(serviceState, text) && ok;
  // A stopped report ends the control loop: the flag makes it leave, and the wake byte breaks its
  // poll.
  if (serviceState == kQorvServiceStopped) {
    state.stopped = true;
    if (state.wakeFds[1] >= 0) {
      const char byte = 1;
      ok = write(state.wakeFds[1], &byte, 1) == 1 && ok;
    }
  }
  return ok;
}
