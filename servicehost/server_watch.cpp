/*
 * Starts the enabled entries of a server list, waits until each of them listens on its TCP port,
 * and then keeps them running, starting again any that end. StartAll fills m_servers with one
 * TWatched record per enabled entry, and WaitReady and Watch then read and update those records,
 * so StartAll must run first. A server counts as ready when a listening-socket inode from the
 * kernel's TCP tables matches a socket link in the process's fd folder. When a server ends, its
 * reason comes from the last line of its error output or from the log text written since its
 * start. A server that keeps failing soon after each start is restarted after growing pauses until
 * the restart limit gives it up.
 */
#include "servicehost/server_watch.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <set>
#include <sstream>

#include "foundation/files.h"
#include "foundation/locale.h"
#include "foundation/log.h"
#include "foundation/strings.h"
#include "platform/process.h"
#include "platform/thread_messages.h"
#include "serverlist/server_entries.h"
#include "serverlist/server_list.h"
#include "servicehost/qorv_service.h"

namespace {

using Clock = std::chrono::steady_clock;

// How much of a server's log is read for the reason of its end.
constexpr size_t kLogTailBytes = 65536;
// The longest slice WaitReady sleeps between two checks of the ports; it sleeps less when the
// deadline is nearer.
constexpr int32_t kReadyPollMs = 100;

// Log lines are dropped while g_QorvLog is null.
void WatchLog(const std::u16string& text) {
  if (g_QorvLog != nullptr) {
    g_QorvLog->WriteLine(text);
  }
}

// Negative once the time point has passed; callers treat zero or less as due.
int64_t MillisecondsUntil(Clock::time_point when) {
  return std::chrono::duration_cast<std::chrono::milliseconds>(when - Clock::now()).count();
}

// Zero when stat fails, for example before the first log exists, so a later ReadFrom starts at the
// file's beginning.
uint64_t FileSizeOf(const std::string& path) {
  struct stat info {};
  return stat(path.c_str(), &info) == 0 ? static_cast<uint64_t>(info.st_size) : 0;
}

// What the file holds from the offset on (its last 64 KiB at most); from
// its start when it is now shorter (a new log file).
std::string ReadFrom(const std::string& path, uint64_t offset) {
  const int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    return std::string();
  }
  struct stat info {};
  std::string bytes;
  if (fstat(fd, &info) == 0) {
    const auto size = static_cast<uint64_t>(info.st_size);
    // Example: a 100000-byte file and offset 10000 give from = max(10000, 100000 - 65536) = 34464,
    // so 65536 bytes are read; an offset beyond the size falls back to 0, and the same tail limit
    // still applies.
    uint64_t from = offset <= size ? offset : 0;
    from = std::max<uint64_t>(from, size > kLogTailBytes ? size - kLogTailBytes : 0);
    bytes.resize(static_cast<size_t>(size - from));
    // A single pread: a short read keeps only the bytes that arrived, and a failed one leaves the
    // result empty.
    const ssize_t got = pread(fd, bytes.data(), bytes.size(), static_cast<off_t>(from));
    bytes.resize(got > 0 ? static_cast<size_t>(got) : 0);
  }
  close(fd);
  return bytes;
}

// The inodes of the TCP sockets listening on the port, from one of the
// kernel's socket tables ("sl local rem st ... inode").
void AddListeningInodes(const char* table, int32_t port, std::set<std::string>& inodes) {
  // An unreadable table yields no lines and adds nothing.
  std::ifstream in(table);
  std::string line;
  std::getline(in, line);  // the heading
  while (std::getline(in, line)) {
    std::istringstream fields(line);
    std::string slot, local, remote, state, queues, timer, retransmits, uid, timeout, inode;
    // Lines with fewer than ten fields are skipped.
    if (!(fields >> slot >> local >> remote >> state >> queues >> timer >> retransmits >> uid >>
          timeout >> inode)) {
      continue;
    }
    const size_t colon = local.rfind(':');
    if (state != "0A" || colon == std::string::npos) {  // 0A: listening
      continue;
    }
    // The port is hex: a local field "0100007F:1F90" gives 0x1F90 = 8080. The inode is kept as
    // text to match the socket links read in ProcessListensOnPort.
    if (std::strtol(local.c_str() + colon + 1, nullptr, 16) == port) {
      inodes.insert(inode);
    }
  }
}

// The lines of the text without their trailing CR and blanks.
std::vector<std::string> TrimmedLines(const std::string& text) {
  std::vector<std::string> lines;
  std::istringstream in(text);
  std::string line;
  while (std::getline(in, line)) {
    // Only CR and spaces are trimmed; tabs stay, and empty lines are kept as empty entries.
    while (!line.empty() && (line.back() == '\r' || line.back() == ' ')) {
      line.pop_back();
    }
    lines.push_back(line);
  }
  return lines;
}

}  // namespace

TServerWatchSettings TServerWatchSettings::FromSystemConfig() {
  TServerWatchSettings settings;
  // Each value falls back to the struct's default when the key is absent; fields not read here
  // keep their defaults.
  settings.startWaitSeconds = GetSystemConfigInt(u"ServerStartWaitSeconds", settings.startWaitSeconds);
  settings.restartLimit = GetSystemConfigInt(u"ServerRestartLimit", settings.restartLimit);
  return settings;
}

int32_t ServerRestartPauseMs(const TServerWatchSettings& settings, int32_t quickFailures) {
  // Doubles the first pause once per quick failure beyond the first and stops once it reaches the
  // longest pause. With firstPauseMs 1000 and longestPauseMs 30000, 4 quick failures give 8000 ms,
  // and 6 give 32000, which is capped to 30000. Counts of 1 or less give the first pause.
  int64_t pause = settings.firstPauseMs;
  for (int32_t i = 1; i < quickFailures && pause < settings.longestPauseMs; ++i) {
    pause *= 2;
  }
  return static_cast<int32_t>(std::min<int64_t>(pause, settings.longestPauseMs));
}

std::u16string DescribeServerEnd(int status, int signal) {
  // A signal wins over the status, and an unknown signal, for which sigdescr_np gives null, is
  // shown as "?". Otherwise status 3 gives "exit code 3".
  if (signal != 0) {
    const char* name = sigdescr_np(signal);
    return QorvFormatText(u"signal %d (%s)", signal, FromUtf8(name != nullptr ? name : "?"));
  }
  return QorvFormatText(u"exit code %d", status);
}

std::u16string LastLogEntryText(const std::string& lines) {
  std::string last;
  for (const std::string& line : TrimmedLines(lines)) {
    // Entries begin with their date; the header, its mark and anything
    // else are no entries.
    if (line.empty() || line[0] < '0' || line[0] > '9') {
      continue;
    }
    // "date time text": the text after the second blank.
    const size_t first = line.find(' ');
    const size_t second = first == std::string::npos ? first : line.find(' ', first + 1);
    // A line with one blank, or with nothing after its second blank, leaves the earlier entry in
    // place, so the result is the text of the last complete entry or empty.
    if (second != std::string::npos && second + 1 < line.size()) {
      last = line.substr(second + 1);
    }
  }
  return FromUtf8(last);
}

std::u16string LastErrorOutputText(const std::string& output, const std::u16string& program) {
  std::string last;
  // Only the last non-empty line counts.
  for (const std::string& line : TrimmedLines(output)) {
    if (!line.empty()) {
      last = line;
    }
  }
  const std::string prefix = ToUtf8(program) + ": ";
  // Example: program "srv" and a last line "srv: port in use" give "port in use"; a line that is
  // only the prefix is kept whole.
  if (!program.empty() && last.size() > prefix.size() && last.compare(0, prefix.size(), prefix) == 0) {
    last.erase(0, prefix.size());
  }
  return FromUtf8(last);
}

bool ProcessListensOnPort(pid_t pid, int32_t port) {
  // The IPv4 and IPv6 tables are read first; if neither has a listener on the port, the fd folder
  // is not read.
  std::set<std::string> inodes;
  AddListeningInodes("/proc/net/tcp", port, inodes);
  AddListeningInodes("/proc/net/tcp6", port, inodes);
  if (inodes.empty()) {
    return false;
  }
  const std::string folder = "/proc/" + std::to_string(pid) + "/fd";
  DIR* fds = opendir(folder.c_str());
  // A process that is gone, or whose fd folder cannot be read, is reported as not listening.
  if (fds == nullptr) {
    return false;
  }
  bool found = false;
  while (const dirent* entry = readdir(fds)) {
    char target[64] = {};
    const std::string link = folder + "/" + entry->d_name;
    // Targets longer than 63 bytes are cut off, and readlink fails on "." and "..". The n > 9
    // check requires at least one character between "socket:[" and "]", and that text is compared
    // with the inodes.
    const ssize_t n = readlink(link.c_str(), target, sizeof target - 1);
    // "socket:[inode]"
    if (n > 9 && std::strncmp(target, "socket:[", 8) == 0 && target[n - 1] == ']' &&
        inodes.count(std::string(target + 8, static_cast<size_t>(n - 9))) != 0) {
      found = true;
      break;
    }
  }
  closedir(fds);
  return found;
}

CRobotServerWatch::CRobotServerWatch(const TServerWatchSettings& settings)
    : m_settings(settings) {}

bool CRobotServerWatch::StartOne(TWatched& server) {
  // The log size is taken before the restart, so a later end reason reads only what this run
  // appended; started feeds the quick-end test in OnEnded. Both are set even when Restart fails.
  server.logOffset = FileSizeOf(server.logPath);
  server.started = Clock::now();
  if (!server.entry->Restart()) {
    WatchLog(QorvFormatText(u"Start server %s failed.", server.entry->GetExeFilePath()));
    return false;
  }
  return true;
}

bool CRobotServerWatch::StartAll(CRobotServerList& list, std::u16string& failure) {
  // Earlier records are dropped, so a second call watches only the servers it starts itself.
  m_servers.clear();
  bool all = true;
  for (int32_t i = 0; i < list.Count(); ++i) {
    CRobotProcessParamItem* entry = list.Get(i);
    // Null and disabled entries get no record and are never watched.
    if (entry == nullptr || !entry->GetEnabled()) {
      continue;
    }
    TWatched server;
    server.entry = entry;
    const std::u16string program = entry->GetExeFilePath();
    server.name = program + u" " + entry->GetIdText();
    server.shortName = GetFileNameWithExt(program) + u" " + entry->GetIdText();
    // Two entries of one program share this path, which SharesLog detects.
    server.logPath = ToNativePathBytes(
        MakeAbsolutePath(GetExeDir() + u"../logs/" + GetFileTitle(program) + u".log"));
    // Set before the start so that LoggedReason can read the tail of the process's error output.
    entry->SetKeepErrorOutput(true);
    // Every server is tried, also after one failed: the log names each.
    if (!StartOne(server) && all) {
      all = false;
      // failure names only the first server that failed to start.
      failure = QorvFormatText(u"Start server %s failed.", server.shortName);
    }
    // A server whose start failed is still recorded, and WaitReady checks it like the others.
    m_servers.push_back(server);
  }
  return all;
}

std::u16string CRobotServerWatch::LoggedReason(const TWatched& server, int status,
                                               int signal) const {
  // A server that gave up by itself wrote why; one that was ended by a
  // signal wrote nothing about it.
  if (signal != 0 || status == 0) {
    return std::u16string();
  }
  // The last line of error output is preferred over the log.
  const auto& process = server.entry->GetStartedProcess();
  if (process) {
    const std::u16string said =
        LastErrorOutputText(process->ErrorOutputTail(), GetFileTitle(server.entry->GetExeFilePath()));
    if (!said.empty()) {
      return said;
    }
  }
  // With a shared log, the text since the offset may come from another server, so no reason is
  // given.
  if (SharesLog(server)) {
    return std::u16string();
  }
  return LastLogEntryText(ReadFrom(server.logPath, server.logOffset));
}

bool CRobotServerWatch::SharesLog(const TWatched& server) const {
  // The other record is told apart by address, so server must be an element of m_servers, as it is
  // for every caller here.
  return std::any_of(m_servers.begin(), m_servers.end(), [&](const TWatched& other) {
    return &other != &server && other.logPath == server.logPath;
  });
}

// Reads each started process's error output tail and discards the text; WaitReady and Watch call
// it between their checks.
void CRobotServerWatch::DrainErrorOutput() {
  for (const TWatched& server : m_servers) {
    if (const auto& process = server.entry->GetStartedProcess()) {
      process->ErrorOutputTail();
    }
  }
}

std::u16string CRobotServerWatch::EndReason(const TWatched& server, int status, int signal) const {
  const std::u16string logged = LoggedReason(server, status, signal);
  const std::u16string ended = DescribeServerEnd(status, signal);
  // Example: "exit code 3: port in use", or only "exit code 3" when nothing was logged.
  return logged.empty() ? ended : ended + u": " + logged;
}

CRobotServerWatch::TReady CRobotServerWatch::WaitReady(std::u16string& failure) {
  const Clock::time_point deadline = Clock::now() + std::chrono::seconds(m_settings.startWaitSeconds);
  // ready[i] stays true once set, so a server is not checked again after it listens. With no
  // servers, the first pass returns kAll.
  std::vector<bool> ready(m_servers.size(), false);
  while (true) {
    bool all = true;
    for (size_t i = 0; i < m_servers.size(); ++i) {
      if (ready[i]) {
        continue;
      }
      TWatched& server = m_servers[i];
      const auto& process = server.entry->GetStartedProcess();
      int status = 0;
      int signal = 0;
      // The first server in order that has no process or has exited fails the whole wait at once.
      // The log gets its full name and failure gets its short name.
      if (!process || process->GetExitStatus(status, signal)) {
        const std::u16string reason =
            process ? EndReason(server, status, signal) : QorvTranslate(u"not started");
        WatchLog(QorvFormatText(u"Server %s did not start: %s", server.name, reason));
        failure = QorvFormatText(u"Server %s did not start: %s", server.shortName, reason);
        return TReady::kFailed;
      }
      const int32_t port = server.entry->GetListenPort();
      // A port the entry cannot listen on is the server's to refuse.
      ready[i] = port <= 0 || port > 65535 || ProcessListensOnPort(process->GetProcessId(), port);
      all = all && ready[i];
    }
    if (all) {
      return TReady::kAll;
    }
    DrainErrorOutput();
    const int64_t left = MillisecondsUntil(deadline);
    if (left <= 0) {
      // Only the first server still not listening is named.
      for (size_t i = 0; i < m_servers.size(); ++i) {
        if (!ready[i]) {
          const TWatched& server = m_servers[i];
          WatchLog(QorvFormatText(u"Server %s did not listen on port %d within %d seconds.",
                                  server.name, server.entry->GetListenPort(),
                                  m_settings.startWaitSeconds));
          failure = QorvFormatText(u"Server %s did not listen on port %d within %d seconds.",
                                   server.shortName, server.entry->GetListenPort(),
                                   m_settings.startWaitSeconds);
          break;
        }
      }
      return TReady::kFailed;
    }
    // A server that ends wakes the wait at once.
    QorvThreadMessage message;
    // Sleeps at most 100 ms or the time left. A message that arrives is dispatched before the next
    // check, and a loop-ending one stops the wait.
    const QorvWaitResult result =
        WaitThreadMessage(message, static_cast<int>(std::min<int64_t>(left, kReadyPollMs)));
    if (result == QorvWaitResult::Message) {
      if (IsLoopEndingMessage(message.message)) {
        return TReady::kStopRequested;
      }
      DispatchThreadMessage(message);
    } else if (result == QorvWaitResult::Failed) {
      failure = QorvTranslate(u"Start servers failed.");
      return TReady::kFailed;
    }
  }
}

void CRobotServerWatch::OnEnded(TWatched& server) {
  // Quick means the server ended within quickRunSeconds of its last start, which includes a start
  // that failed at once. A quick end raises the count, and any other end resets it to 0.
  const bool quick = Clock::now() - server.started < std::chrono::seconds(m_settings.quickRunSeconds);
  server.quickFailures = quick ? server.quickFailures + 1 : 0;
  // With restartLimit 3, the third quick end in a row gives the server up, and no restart is
  // scheduled.
  if (server.quickFailures >= m_settings.restartLimit) {
    server.givenUp = true;  // logged by Watch once the status says so
    return;
  }
  // After a reset the count is 0, but the pause uses 1, which is the first pause. The logged
  // seconds round up, so 1500 ms shows as 2.
  const int32_t pause = ServerRestartPauseMs(m_settings, std::max(server.quickFailures, 1));
  WatchLog(QorvFormatText(u"Server %s is started again in %d second(s).", server.name,
                          (pause + 999) / 1000));
  server.waiting = true;
  server.nextStart = Clock::now() + std::chrono::milliseconds(pause);
}

std::u16string CRobotServerWatch::GivenUpNames() const {
  std::u16string names;
  for (const TWatched& server : m_servers) {
    if (server.givenUp) {
      // Two given-up servers give "a 1, b 2"; none gives an empty string.
      names += (names.empty() ? u"" : u", ") + server.shortName;
    }
  }
  return names;
}

uint32_t CRobotServerWatch::Watch(const std::function<void(const std::u16string&)>& givenUp) {
  while (true) {
    // Sleeps until a message arrives, the earliest restart falls due, or m_longestWaitMs passes,
    // whichever comes first; a restart already due gives 0.
    int64_t wait = m_longestWaitMs;
    for (const TWatched& server : m_servers) {
      if (server.waiting && !server.givenUp) {
        wait = std::min(wait, std::max<int64_t>(0, MillisecondsUntil(server.nextStart)));
      }
    }
    QorvThreadMessage message;
    const QorvWaitResult result = WaitThreadMessage(message, static_cast<int>(wait));
    if (result == QorvWaitResult::Failed) {
      // A failed wait ends watching with 0, and a loop-ending message is returned as its own
      // value.
      return 0;
    }
    if (result == QorvWaitResult::Message) {
      if (IsLoopEndingMessage(message.message)) {
        return message.message;
      }
      DispatchThreadMessage(message);
    }
    // Every wake, by timeout or by message, leads to a check of each server.
    DrainErrorOutput();
    for (TWatched& server : m_servers) {
      // Given-up servers are never checked or started again.
      if (server.givenUp) {
        continue;
      }
      const bool wasGivenUp = server.givenUp;
      if (server.waiting) {
        if (MillisecondsUntil(server.nextStart) > 0) {
          continue;
        }
        server.waiting = false;
        if (StartOne(server)) {
          WatchLog(QorvFormatText(u"Server %s was started again.", server.name));
        } else {
          // A failed restart is handled like an end. Since started was just set, it counts as
          // quick whenever quickRunSeconds is above 0, so it can lead to giving up.
          OnEnded(server);
        }
      } else {
        const auto& process = server.entry->GetStartedProcess();
        int status = 0;
        int signal = 0;
        // A server without a process is left alone here; only an exit reported by GetExitStatus is
        // handled.
        if (process && process->GetExitStatus(status, signal)) {
          const std::u16string how = DescribeServerEnd(status, signal);
          const std::u16string logged = LoggedReason(server, status, signal);
          WatchLog(logged.empty()
                       ? QorvFormatText(u"Server %s ended with %s.", server.name, how)
                       : QorvFormatText(u"Server %s ended with %s; its log says: %s", server.name,
                                        how, logged));
          OnEnded(server);
        }
      }
      // Reached only in the pass where OnEnded gave the server up, because later passes skip it at
      // the top, so the callback and this log line come once per server. The callback gets the
      // names of every server given up so far.
      if (server.givenUp && !wasGivenUp) {
        // The status first: whoever reads the log line finds the status
        // naming the server already.
        if (givenUp) {
          givenUp(GivenUpNames());
        }
        WatchLog(QorvFormatText(u"Server %s ended %d times in a row soon after its start; it is "
                                u"not started again.",
                                server.name, server.quickFailures));
      }
    }
  }
}
