#include "platform/process.h"

#include <fcntl.h>
#include <poll.h>
#include <spawn.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstring>
#include <map>

#include "platform/internal.h"
#include "platform/thread_messages.h"

extern char** environ;

namespace {

// The descriptor comes back with close-on-exec set.
int PidFdOpen(pid_t pid) {
  return static_cast<int>(syscall(SYS_pidfd_open, pid, 0));
}

int PidFdSendSignal(int pidFd, int signal) {
  return static_cast<int>(syscall(SYS_pidfd_send_signal, pidFd, signal, nullptr, 0));
}

// The started programs by process id, until each has been reaped.
struct ProcessRegistry {
  std::mutex mutex;
  std::map<pid_t, std::shared_ptr<CQorvChildProcess>> children;
};

ProcessRegistry& Registry() {
  return qorv_platform::LeakedInstance<ProcessRegistry>();
}

void Forget(const CQorvChildProcess* child) {
  ProcessRegistry& registry = Registry();
  std::lock_guard<std::mutex> hold(registry.mutex);
  auto found = registry.children.find(child->GetProcessId());
  if (found != registry.children.end() && found->second.get() == child) {
    registry.children.erase(found);
  }
}

std::shared_ptr<CQorvChildProcess> Find(pid_t pid) {
  ProcessRegistry& registry = Registry();
  std::lock_guard<std::mutex> hold(registry.mutex);
  auto found = registry.children.find(pid);
  return found == registry.children.end() ? nullptr : found->second;
}

void SetError(std::string* error, const std::string& what, int code) {
  if (error) {
    *error = what + ": " + std::strerror(code);
  }
}

// Owns the posix_spawn attribute and file-action objects for one start.
class SpawnSetup {
public:
  SpawnSetup() {
    m_ok = posix_spawn_file_actions_init(&m_actions) == 0;
    m_actionsReady = m_ok;
    m_ok = m_ok && posix_spawnattr_init(&m_attr) == 0;
    m_attrReady = m_ok;
  }
  ~SpawnSetup() {
    if (m_actionsReady) {
      posix_spawn_file_actions_destroy(&m_actions);
    }
    if (m_attrReady) {
      posix_spawnattr_destroy(&m_attr);
    }
  }
  SpawnSetup(const SpawnSetup&) = delete;
  SpawnSetup& operator=(const SpawnSetup&) = delete;

  // Standard streams on /dev/null (standard error on errorFd when that is
  // 3 or above), every other descriptor closed, a new session, and the
  // signal mask and actions a fresh program expects (the server start-up
  // blocks the stop signals and ignores SIGPIPE, and both would otherwise
  // pass to the program).
  int Prepare(int errorFd) {
    if (!m_ok) {
      return ENOMEM;
    }
    int rc = posix_spawn_file_actions_addopen(&m_actions, 0, "/dev/null", O_RDONLY, 0);
    if (rc == 0) rc = posix_spawn_file_actions_addopen(&m_actions, 1, "/dev/null", O_WRONLY, 0);
    if (rc == 0) {
      rc = errorFd >= 3 ? posix_spawn_file_actions_adddup2(&m_actions, errorFd, 2)
                        : posix_spawn_file_actions_addopen(&m_actions, 2, "/dev/null", O_WRONLY, 0);
    }
    if (rc == 0) rc = posix_spawn_file_actions_addclosefrom_np(&m_actions, 3);
    if (rc != 0) {
      return rc;
    }
    sigset_t none;
    sigemptyset(&none);
    sigset_t defaults;
    sigemptyset(&defaults);
    for (int sig : {SIGPIPE, SIGTERM, SIGINT, SIGHUP, SIGCHLD}) {
      sigaddset(&defaults, sig);
    }
    rc = posix_spawnattr_setsigmask(&m_attr, &none);
    if (rc == 0) rc = posix_spawnattr_setsigdefault(&m_attr, &defaults);
    if (rc == 0) {
      rc = posix_spawnattr_setflags(&m_attr, POSIX_SPAWN_SETSID | POSIX_SPAWN_SETSIGMASK |
                                                 POSIX_SPAWN_SETSIGDEF);
    }
    return rc;
  }

  const posix_spawn_file_actions_t* Actions() const { return &m_actions; }
  const posix_spawnattr_t* Attr() const { return &m_attr; }

private:
  posix_spawn_file_actions_t m_actions{};
  posix_spawnattr_t m_attr{};
  bool m_ok = false;
  bool m_actionsReady = false;
  bool m_attrReady = false;
};

// A pipe for a program's standard error: both ends close-on-exec and above
// the standard streams, neither end blocking (a program that writes more
// than the pipe holds loses the rest instead of stopping). False with errno
// set on failure.
bool OpenErrorPipe(int (&ends)[2]) {
  if (pipe2(ends, O_CLOEXEC | O_NONBLOCK) != 0) {
    return false;
  }
  for (int& end : ends) {
    if (end < 3) {
      const int moved = fcntl(end, F_DUPFD_CLOEXEC, 3);
      const int code = errno;
      close(end);
      end = moved;
      errno = code;
    }
  }
  if (ends[0] < 0 || ends[1] < 0) {
    const int code = errno;
    for (int end : ends) {
      if (end >= 0) {
        close(end);
      }
    }
    errno = code;
    return false;
  }
  return true;
}

constexpr size_t kErrorTailBytes = 4096;

}  // namespace

CQorvChildProcess::CQorvChildProcess(pid_t pid, int pidFd) : m_pid(pid), m_pidFd(pidFd) {}

CQorvChildProcess::~CQorvChildProcess() {
  if (m_pidFd >= 0) {
    close(m_pidFd);
  }
  if (m_errorFd >= 0) {
    close(m_errorFd);
  }
}

void CQorvChildProcess::KeepErrorOutput(int readFd) {
  std::lock_guard<std::mutex> hold(m_mutex);
  if (m_errorFd >= 0) {
    close(m_errorFd);
  }
  m_errorFd = readFd;
  m_errorTail.clear();
}

std::string CQorvChildProcess::ErrorOutputTail() {
  std::lock_guard<std::mutex> hold(m_mutex);
  char chunk[4096];
  while (m_errorFd >= 0) {
    const ssize_t got = read(m_errorFd, chunk, sizeof chunk);
    if (got > 0) {
      m_errorTail.append(chunk, static_cast<size_t>(got));
      if (m_errorTail.size() > kErrorTailBytes) {
        m_errorTail.erase(0, m_errorTail.size() - kErrorTailBytes);
      }
      continue;
    }
    if (got < 0 && errno == EINTR) {
      continue;
    }
    if (got == 0) {
      // Every writer has closed its end: nothing more can come.
      close(m_errorFd);
      m_errorFd = -1;
    }
    break;  // EAGAIN: nothing more for now
  }
  return m_errorTail;
}

bool CQorvChildProcess::ReapLocked() {
  if (m_exited) {
    return true;
  }
  siginfo_t info{};
  if (waitid(P_PIDFD, static_cast<id_t>(m_pidFd), &info, WEXITED | WNOHANG) != 0) {
    if (errno == EINTR) {
      return false;
    }
    // ECHILD: the status is gone (reaped elsewhere, or SIGCHLD ignored);
    // the program has ended all the same.
    m_exited = true;
    m_exitCode = -1;
  } else if (info.si_pid == 0) {
    return false;
  } else {
    m_exited = true;
    m_exitCode = info.si_code == CLD_EXITED ? info.si_status : 128 + info.si_status;
    m_exitSignal = info.si_code == CLD_EXITED ? 0 : info.si_status;
  }
  Forget(this);
  return true;
}

bool CQorvChildProcess::HasExited() {
  std::lock_guard<std::mutex> hold(m_mutex);
  return ReapLocked();
}

bool CQorvChildProcess::WaitForExit(int timeoutMs) {
  const int64_t deadline = timeoutMs < 0 ? -1 : qorv_platform::MonotonicMs() + timeoutMs;
  for (;;) {
    if (HasExited()) {
      return true;
    }
    int wait = qorv_platform::PollTimeoutUntil(deadline);
    if (wait == 0) {
      return false;
    }
    // The pidfd turns readable when the program ends.
    pollfd fd{m_pidFd, POLLIN, 0};
    if (poll(&fd, 1, wait) < 0 && errno != EINTR) {
      return HasExited();
    }
  }
}

bool CQorvChildProcess::GetExitCode(int& code) {
  std::lock_guard<std::mutex> hold(m_mutex);
  if (!ReapLocked()) {
    return false;
  }
  code = m_exitCode;
  return true;
}

bool CQorvChildProcess::GetExitStatus(int& status, int& signal) {
  std::lock_guard<std::mutex> hold(m_mutex);
  if (!ReapLocked()) {
    return false;
  }
  signal = m_exitSignal;
  status = m_exitSignal != 0 ? -1 : m_exitCode;
  return true;
}

bool CQorvChildProcess::SendSignal(int signal) {
  std::lock_guard<std::mutex> hold(m_mutex);
  // An ended program that still waits to be reaped would accept the signal
  // and do nothing; report it as gone instead.
  if (ReapLocked()) {
    return false;
  }
  return PidFdSendSignal(m_pidFd, signal) == 0;
}

std::shared_ptr<CQorvChildProcess> SpawnProcess(const std::vector<std::string>& argv,
                                                std::string* error,
                                                const QorvSpawnOptions& options) {
  if (argv.empty() || argv[0].empty()) {
    SetError(error, "no program to start", EINVAL);
    return nullptr;
  }
  std::vector<char*> args;
  args.reserve(argv.size() + 1);
  for (const std::string& arg : argv) {
    args.push_back(const_cast<char*>(arg.c_str()));
  }
  args.push_back(nullptr);

  int errorPipe[2] = {-1, -1};
  if (options.keepErrorOutput && !OpenErrorPipe(errorPipe)) {
    SetError(error, "cannot prepare the start of " + argv[0], errno);
    return nullptr;
  }
  // The reading end is ours; the writing end only the program's.
  struct PipeEnds {
    int (&ends)[2];
    ~PipeEnds() {
      for (int end : ends) {
        if (end >= 0) {
          close(end);
        }
      }
    }
  } pipeEnds{errorPipe};

  SpawnSetup setup;
  int rc = setup.Prepare(errorPipe[1]);
  if (rc != 0) {
    SetError(error, "cannot prepare the start of " + argv[0], rc);
    return nullptr;
  }

  // Programs that ended meanwhile are reaped now, so one that nobody waits
  // for does not stay a zombie for long.
  ReapExitedProcesses();

  pid_t pid = -1;
  rc = posix_spawn(&pid, argv[0].c_str(), setup.Actions(), setup.Attr(), args.data(), environ);
  if (rc != 0) {
    SetError(error, "cannot start " + argv[0], rc);
    return nullptr;
  }

  int pidFd = PidFdOpen(pid);
  if (pidFd < 0) {
    int code = errno;
    // Without a pidfd the program could not be stopped safely later. It is
    // our child and not yet reaped, so its pid cannot name anyone else yet.
    kill(pid, SIGKILL);
    waitpid(pid, nullptr, 0);
    SetError(error, "cannot keep a handle on " + argv[0], code);
    return nullptr;
  }

  auto child = std::make_shared<CQorvChildProcess>(pid, pidFd);
  if (errorPipe[0] >= 0) {
    child->KeepErrorOutput(errorPipe[0]);
    errorPipe[0] = -1;
  }
  {
    ProcessRegistry& registry = Registry();
    std::lock_guard<std::mutex> hold(registry.mutex);
    registry.children[pid] = child;
  }
  WakeMainThreadWait();
  return child;
}

void ReapExitedProcesses() {
  for (const auto& child : ListStartedProcesses()) {
    child->HasExited();
  }
}

bool SignalStartedProcess(uint32_t mainThreadId, int signal) {
  if (mainThreadId == 0 || mainThreadId > static_cast<uint32_t>(INT32_MAX)) {
    return false;
  }
  std::shared_ptr<CQorvChildProcess> child = Find(static_cast<pid_t>(mainThreadId));
  return child && child->SendSignal(signal);
}

std::vector<std::shared_ptr<CQorvChildProcess>> ListStartedProcesses() {
  ProcessRegistry& registry = Registry();
  std::lock_guard<std::mutex> hold(registry.mutex);
  std::vector<std::shared_ptr<CQorvChildProcess>> list;
  list.reserve(registry.children.size());
  for (const auto& entry : registry.children) {
    list.push_back(entry.second);
  }
  return list;
}
