// Programs started by this process.
//
// A program is started with posix_spawn in a new session, with its standard
// streams on /dev/null (its standard error on a pipe of ours when asked),
// no other descriptor of ours, the default signal mask
// and default signal actions. A pidfd is opened at once and kept, so every
// later signal reaches exactly that program even after its process id has
// been given to another process. Each started program is kept in a registry
// by its process id (which is also its main thread's id) until it has ended
// and been reaped; PostThreadMessage uses the registry to stop it.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

class CQorvChildProcess {
public:
  CQorvChildProcess(pid_t pid, int pidFd);
  ~CQorvChildProcess();
  CQorvChildProcess(const CQorvChildProcess&) = delete;
  CQorvChildProcess& operator=(const CQorvChildProcess&) = delete;

  pid_t GetProcessId() const { return m_pid; }
  // The id that PostThreadMessage takes for the program's main thread.
  uint32_t GetMainThreadId() const { return static_cast<uint32_t>(m_pid); }
  int GetPidFd() const { return m_pidFd; }

  // The last bytes (4 KiB at most) the program wrote to its standard error,
  // when it was started with keepErrorOutput; what waits in the pipe is read
  // first, so once the program has ended this holds everything it wrote
  // last. Empty for a program started without. Call it now and then while
  // the program runs: the program's end of the pipe does not block, and
  // what does not fit into a full pipe is lost.
  std::string ErrorOutputTail();
  // Takes over the reading end of the program's standard-error pipe.
  void KeepErrorOutput(int readFd);

  // Sends a signal through the pidfd; false once the program has ended.
  bool SendSignal(int signal);
  // Waits up to timeoutMs (-1: without limit) for the program to end and
  // reaps it; true when it has ended.
  bool WaitForExit(int timeoutMs);
  // Reaps the program when it has ended, without waiting.
  bool HasExited();
  // The exit status, or 128 + the signal that ended it, or -1 when the
  // status could not be read; false while the program runs.
  bool GetExitCode(int& code);
  // How the program ended: its exit status (-1 when it was ended by a signal
  // or the status could not be read) and the signal that ended it (0 when
  // none); false while the program runs.
  bool GetExitStatus(int& status, int& signal);

private:
  bool ReapLocked();

  const pid_t m_pid;
  const int m_pidFd;
  std::mutex m_mutex;
  int m_errorFd = -1;
  std::string m_errorTail;
  bool m_exited = false;
  int m_exitCode = -1;
  int m_exitSignal = 0;
};

struct QorvSpawnOptions {
  // The program's standard error goes to a pipe that the returned handle
  // reads (ErrorOutputTail), in place of /dev/null.
  bool keepErrorOutput = false;
};

// Starts argv[0] (a path, not searched in PATH) with the given arguments.
// Null on failure, with the reason in *error when given.
std::shared_ptr<CQorvChildProcess> SpawnProcess(const std::vector<std::string>& argv,
                                                std::string* error = nullptr,
                                                const QorvSpawnOptions& options = {});

// Reaps every started program that has ended.
void ReapExitedProcesses();

// Sends a signal to the started program whose main thread has this id; false
// when no such program is running. Used by PostThreadMessage.
bool SignalStartedProcess(uint32_t mainThreadId, int signal);

// The programs that still run (or have ended and wait to be reaped); the
// main thread's wait watches their pidfds.
std::vector<std::shared_ptr<CQorvChildProcess>> ListStartedProcesses();
