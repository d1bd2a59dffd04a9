// Starting and stopping the program of a server entry.
#include <chrono>
#include <csignal>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "foundation/files.h"
#include "foundation/log.h"
#include "foundation/strings.h"
#include "platform/process.h"
#include "platform/thread_messages.h"
#include "platform/windows_constants.h"
#include "serverlist/server_entries.h"

namespace {

// The default Sleep hook blocks the calling thread for the whole pause.
void SleepMilliseconds(uint32_t milliseconds) {
  std::this_thread::sleep_for(std::chrono::milliseconds(milliseconds));
}

// Only PostQuit and Sleep are set here; MaxPosts and RetryPauseMs keep the struct's own defaults.
CRobotStopProcessHooks DefaultHooks() {
  CRobotStopProcessHooks hooks;
  hooks.PostQuit = PostQuitToStartedProcess;
  hooks.Sleep = SleepMilliseconds;
  return hooks;
}

// Shared by every thread; the mutex orders GetStopProcessHooks against SetStopProcessHooks.
struct StopHooksHolder {
  std::mutex mutex;
  CRobotStopProcessHooks hooks = DefaultHooks();
};

StopHooksHolder& StopHooks() {
  // Never destroyed: a stop during the program's exit still finds it.
  static StopHooksHolder* holder = new StopHooksHolder();
  return *holder;
}

// The signal that the thread-message layer turns into this message on the
// main thread of a server program; 0 when none does.
int StopSignalFor(uint32_t message) {
  // The signals are tried in this order, and the first one whose message matches is returned.
  for (int signal : {SIGTERM, SIGINT, SIGHUP}) {
    if (MessageForStopSignal(signal) == message) {
      return signal;
    }
  }
  return 0;
}

}  // namespace

void WriteServerListLogLine(const std::u16string& text) {
  if (g_QorvLog != nullptr) {
    g_QorvLog->WriteLine(text);
  }
}

// Returns a copy, so one stop works from a single snapshot even if the hooks are changed
// meanwhile.
CRobotStopProcessHooks GetStopProcessHooks() {
  StopHooksHolder& holder = StopHooks();
  std::lock_guard<std::mutex> hold(holder.mutex);
  return holder.hooks;
}

// A null PostQuit or Sleep falls back to the default, so passing a default-constructed struct
// restores the real behaviour; MaxPosts and RetryPauseMs are taken as given.
void SetStopProcessHooks(const CRobotStopProcessHooks& hooks) {
  CRobotStopProcessHooks chosen = hooks;
  const CRobotStopProcessHooks defaults = DefaultHooks();
  if (chosen.PostQuit == nullptr) {
    chosen.PostQuit = defaults.PostQuit;
  }
  if (chosen.Sleep == nullptr) {
    chosen.Sleep = defaults.Sleep;
  }
  StopHooksHolder& holder = StopHooks();
  std::lock_guard<std::mutex> hold(holder.mutex);
  holder.hooks = chosen;
}

bool PostQuitToStartedProcess(CQorvChildProcess* process, uint32_t mainThreadId) {
  // The id must be the handle's own main-thread id, so a stale or foreign id never signals
  // anything.
  if (process == nullptr || mainThreadId == 0 || process->GetMainThreadId() != mainThreadId) {
    return false;
  }
  // WM_QUIT is mapped to the signal that the message layer turns back into WM_QUIT; with no such
  // signal the post fails.
  const int signal = StopSignalFor(WM_QUIT);
  // Through the program's pidfd: fails once the program has ended, so a
  // process that got its id afterwards is never reached.
  return signal != 0 && process->SendSignal(signal);
}

// A zero main-thread id means nothing was started. Otherwise the post is tried up to MaxPosts
// times, with a pause after each failure, and then the process is detached. The result is true
// even when no post was delivered, and the call never waits for the program to exit.
bool CRobotProcessParamItem::StopProcess() {
  if (m_mainThreadId == 0) {
    return true;
  }
  const CRobotStopProcessHooks hooks = GetStopProcessHooks();
  for (int32_t post = 0; post < hooks.MaxPosts; ++post) {
    if (hooks.PostQuit(m_startedProcess.get(), m_mainThreadId)) {
      break;
    }
    hooks.Sleep(hooks.RetryPauseMs);
  }
  AttachStartedProcess(nullptr);
  return true;
}

// The directory and file name are joined with no separator added.
std::u16string CRobotProcessParamItem::GetExeFilePath() const {
  return GetExeDir() + GetExeFileName();
}

bool CRobotProcessParamItem::ExeFileExists() const {
  return CheckFileExists(GetExeFilePath());
}

bool CRobotProcessParamItem::StartProcess(const std::u16string& extra) {
  return StartProcessAt(GetExeFilePath(), extra);
}

bool CRobotProcessParamItem::StartProcessAt(const std::u16string& programPath,
                                            const std::u16string& extra) {
  if (!GetEnabled()) {
    return false;
  }
  // The argument list is the program path, the entry's id text, and then extra only when it is not
  // empty.
  std::vector<std::string> argv{ToNativePathBytes(programPath), ToUtf8(GetIdText())};
  if (!extra.empty()) {
    argv.push_back(ToUtf8(extra));
  }
  std::string error;
  QorvSpawnOptions options;
  options.keepErrorOutput = m_keepErrorOutput;
  // On failure the spawner's error text is logged and the attached process is left as it was.
  std::shared_ptr<CQorvChildProcess> process = SpawnProcess(argv, &error, options);
  if (!process) {
    WriteServerListLogLine(FromUtf8(error));
    return false;
  }
  AttachStartedProcess(std::move(process));
  return true;
}

bool CRobotProcessParamItem::Restart() {
  if (!StopProcess()) {
    return false;
  }
  return StartProcess(std::u16string());
}
