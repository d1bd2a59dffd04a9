// The service host's watch over the servers it starts.
//
// At the start every enabled server of the list is started, and the service
// counts as started only once each of them listens on its port: a server
// that ends first (or does not listen within ServerStartWaitSeconds) makes
// the start fail, with the reason the server gave: the last line it wrote
// to its standard error (which the host keeps), else the last entry of its
// log since its start, when no other server of the list writes that log.
//
// While the service runs, a server that ends is logged with its exit status
// or signal and started again after a pause that grows with each quick
// failure in a row (a run shorter than a minute): 1 s, 2 s, 4 s ... at most
// 30 s. After ServerRestartLimit quick failures in a row it is given up: the
// log says so, and the service's status names it for the manager.
//
// Settings (SystemConfig.cfg): ServerStartWaitSeconds (default 60),
// ServerRestartLimit (default 5).
#pragma once

#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

class CRobotProcessParamItem;
class CRobotServerList;

struct TServerWatchSettings {
  int32_t startWaitSeconds = 60;
  int32_t restartLimit = 5;
  // A run shorter than this ends in a quick failure.
  int32_t quickRunSeconds = 60;
  int32_t firstPauseMs = 1000;
  int32_t longestPauseMs = 30000;
  // The two settings of SystemConfig.cfg over the defaults.
  static TServerWatchSettings FromSystemConfig();
};

// The pause before the next start after that many quick failures in a row
// (1: the first pause), doubling, at most the longest pause.
int32_t ServerRestartPauseMs(const TServerWatchSettings& settings, int32_t quickFailures);

// How a program ended, for the log: "exit code 3" or "signal 9 (Killed)",
// translated.
std::u16string DescribeServerEnd(int status, int signal);

// The text of the last entry of log lines (each "date time text"; header
// lines begin with '#'), without its time; "" when there is none.
std::u16string LastLogEntryText(const std::string& lines);

// The last line a program wrote to its standard error, without the
// "<program>: " it may begin with; "" when there is none.
std::u16string LastErrorOutputText(const std::string& output, const std::u16string& program);

// Whether the process has a TCP socket listening on the port (IPv4 or
// IPv6, any address), read from /proc.
bool ProcessListensOnPort(pid_t pid, int32_t port);

class CRobotServerWatch {
public:
  explicit CRobotServerWatch(const TServerWatchSettings& settings);

  // Starts the program of every enabled entry of the list (which must
  // outlive the watch) with the entry's id. A program that cannot be
  // started is logged ("Start server %s failed."); false then, with the
  // reason in failure.
  bool StartAll(CRobotServerList& list, std::u16string& failure);

  enum class TReady { kAll, kFailed, kStopRequested };
  // Waits until every started server listens on its port. kFailed when one
  // ended first or did not listen in time (logged; the reason, from the
  // server's own log when it wrote one, in failure); kStopRequested when the
  // service was told to stop meanwhile.
  TReady WaitReady(std::u16string& failure);

  // Waits for the service's stop (WM_QUIT, WM_CLOSE or WM_DESTROY to this
  // thread, returned), other messages dispatched, and starts every server
  // that ends again as described above. givenUp gets the names of the
  // servers given up so far ("TamselDbServer 1, ...") each time one is.
  uint32_t Watch(const std::function<void(const std::u16string& givenUp)>& givenUp);

  // How long WaitReady and Watch wait at most for the next message: tests
  // of the loop use it; 0 keeps the watch's own.
  void SetLongestWaitMs(int32_t ms) { m_longestWaitMs = ms > 0 ? ms : 250; }

private:
  struct TWatched {
    CRobotProcessParamItem* entry = nullptr;
    std::u16string name;       // program path and id, for the log
    std::u16string shortName;  // program file name and id, for the status
    std::string logPath;
    uint64_t logOffset = 0;
    std::chrono::steady_clock::time_point started;
    int32_t quickFailures = 0;
    bool waiting = false;  // ended; started again at nextStart
    std::chrono::steady_clock::time_point nextStart;
    bool givenUp = false;
  };

  // Starts the entry's program; the log's size is noted first, so that the
  // reason of a failure is read from what this run wrote.
  bool StartOne(TWatched& server);
  // Why a server that ended by itself with a failure ended, in its own
  // words: its last line of standard error, else what its log got last
  // since its start when the log is its alone (two servers of one program
  // share a log file, and the other's lines say nothing about this one);
  // "" for an end by a signal or with exit code 0.
  std::u16string LoggedReason(const TWatched& server, int status, int signal) const;
  // Whether another server of the watch writes the same log file.
  bool SharesLog(const TWatched& server) const;
  // Reads what the running servers wrote to their standard error, so that
  // their pipes never fill.
  void DrainErrorOutput();
  // The reason of an ended server: how it ended, and what its log says.
  std::u16string EndReason(const TWatched& server, int status, int signal) const;
  // A server that ended (or could not be started again) while the service
  // runs: started again after its pause (logged), or marked given up (Watch
  // sets the status, then logs it).
  void OnEnded(TWatched& server);
  std::u16string GivenUpNames() const;

  TServerWatchSettings m_settings;
  std::vector<TWatched> m_servers;
  int32_t m_longestWaitMs = 250;
};
