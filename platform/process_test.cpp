/*
 * Runs real child programs through the starter in platform/process.h (/bin/sh scripts, /bin/sleep
 * and a message-loop test program) and checks what each saw by reading files it wrote into a
 * temporary folder made for each test. The fixture makes that folder, offers polling helpers
 * bounded by kPatienceMs, and in TearDown kills and reaps every program still listed, so a failing
 * test leaves no child for the next one. Stop requests travel through PostThreadMessage and
 * SendSignal. Results come back through the handle's exit, error-output and registry queries.
 */
#include "platform/process.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <csignal>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>

#include "platform/thread_messages.h"
#include "platform/windows_constants.h"

namespace {

namespace fs = std::filesystem;

// A bound on how long a child may take; never a pass/fail timing.
constexpr int kPatienceMs = 30000;

class ProcessTest : public ::testing::Test {
protected:
  void SetUp() override {
    // mkdtemp replaces the six X's in place, so the pattern buffer itself becomes the folder's
    // path; a null return means no folder was made and the test stops.
    std::string pattern = (fs::temp_directory_path() / "qorv_process_XXXXXX").string();
    ASSERT_NE(mkdtemp(pattern.data()), nullptr);
    m_dir = pattern;
  }
  void TearDown() override {
    // A failed test must not leave a program behind.
    for (const auto& child : ListStartedProcesses()) {
      child->SendSignal(SIGKILL);
      // Waiting without limit after SIGKILL also reaps the program, which takes it out of the
      // registry before the next test lists it.
      child->WaitForExit(-1);
    }
    std::error_code ignored;
    // The error_code overload keeps a failed removal from throwing out of TearDown.
    fs::remove_all(m_dir, ignored);
  }

  std::string Path(const char* name) const { return (m_dir / name).string(); }

  // A file that does not exist yet reads as an empty string, which the polling helpers treat as
  // not yet written.
  static std::string ReadFile(const std::string& path) {
    std::ifstream in(path);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
  }

  // Waits until the file holds the line (the child wrote it).
  static bool WaitForLine(const std::string& path, const std::string& line) {
    // kPatienceMs / 2 rounds of 2 ms each: 15000 reads of the file, about 30 s in all.
    for (int i = 0; i < kPatienceMs / 2; ++i) {
      // The leading line break lets the first line match as a whole line too: in "ready\nloop\n"
      // the search for "\nloop\n" finds loop, but a search for "loo" finds nothing.
      std::string text = "\n" + ReadFile(path);
      if (text.find("\n" + line + "\n") != std::string::npos) {
        return true;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    return false;
  }

  static std::shared_ptr<CQorvChildProcess> Shell(const std::string& script) {
    std::string error;
    auto child = SpawnProcess({"/bin/sh", "-c", script}, &error);
    // EXPECT rather than ASSERT, because ASSERT cannot be used in a function that returns a value;
    // callers ASSERT on the returned pointer instead.
    EXPECT_TRUE(child) << error;
    return child;
  }

  static int ExitCodeOf(CQorvChildProcess& child) {
    EXPECT_TRUE(child.WaitForExit(kPatienceMs));
    // -99 is none of the codes the tests expect, so a code that was never set fails the comparison
    // where it is read.
    int code = -99;
    EXPECT_TRUE(child.GetExitCode(code));
    return code;
  }

  static bool IsListed(const std::shared_ptr<CQorvChildProcess>& child) {
    auto list = ListStartedProcesses();
    // Compares shared pointers, so it finds this very handle and not another program that happens
    // to have the same id.
    return std::find(list.begin(), list.end(), child) != list.end();
  }

  // Waits until the child has ended, without reaping it.
  static bool WaitUntilEnded(const CQorvChildProcess& child) {
    // The pidfd becomes readable once the program has ended; poll only looks, so the program stays
    // unreaped and listed. The result is 1 when it ended and 0 on timeout.
    pollfd fd{child.GetPidFd(), POLLIN, 0};
    return poll(&fd, 1, kPatienceMs) == 1;
  }

  fs::path m_dir;
};

// A program ended by a signal reports 128 plus the signal, as a shell does: kill -TERM $$ gives
// 128 + 15 = 143 on Linux.
TEST_F(ProcessTest, ExitCodesAndSignalDeaths) {
  struct Case {
    const char* script;
    int code;
  };
  for (Case c : {Case{"exit 0", 0}, Case{"exit 7", 7}, Case{"exit 255", 255},
                 Case{"kill -TERM $$", 128 + SIGTERM}, Case{"kill -KILL $$", 128 + SIGKILL}}) {
    auto child = Shell(c.script);
    ASSERT_TRUE(child);
    EXPECT_EQ(ExitCodeOf(*child), c.code) << c.script;
    EXPECT_FALSE(IsListed(child)) << "a reaped program leaves the registry";
  }
}

TEST_F(ProcessTest, StartFailuresReportAReason) {
  std::string error;
  // Three failures: an empty argument list, an empty program path, and a path that does not exist.
  // The last must name that path in its reason, and leaving out the error pointer must still just
  // return null.
  EXPECT_EQ(SpawnProcess({}, &error), nullptr);
  EXPECT_FALSE(error.empty());
  error.clear();
  EXPECT_EQ(SpawnProcess({""}, &error), nullptr);
  EXPECT_FALSE(error.empty());
  error.clear();
  std::string missing = Path("no-such-program");
  EXPECT_EQ(SpawnProcess({missing}, &error), nullptr);
  EXPECT_NE(error.find(missing), std::string::npos) << error;
  EXPECT_EQ(SpawnProcess({missing}), nullptr);
}

// The script records the targets of descriptors 0 to 2, field 6 of its own /proc stat line (the
// session id) and whether the leaked descriptor number is open. It writes them, with its first
// argument, into $0. A session id equal to the process id shows that the child leads a new
// session.
TEST_F(ProcessTest, ChildGetsNullStreamsANewSessionAndNoOtherDescriptors) {
  // A descriptor of ours without close-on-exec must still not reach it.
  int leak = open("/dev/null", O_RDONLY);
  ASSERT_GE(leak, 3);
  std::string out = Path("out");
  std::string script = "a=$(readlink /proc/$$/fd/0); b=$(readlink /proc/$$/fd/1); "
                       "c=$(readlink /proc/$$/fd/2); s=$(cut -d' ' -f6 /proc/$$/stat); "
                       "if [ -e /proc/$$/fd/" + std::to_string(leak) +
                       " ]; then l=leaked; else l=closed; fi; "
                       "echo \"$a $b $c $s $l $1\" > \"$0\"";
  std::string error;
  // $0 is the output path and "two words" arrives as a single $1, which shows that arguments are
  // passed without being split.
  auto child = SpawnProcess({"/bin/sh", "-c", script, out, "two words"}, &error);
  // Closed right after the start, so the descriptor was open for the whole time the child was
  // being started.
  close(leak);
  ASSERT_TRUE(child) << error;
  EXPECT_EQ(ExitCodeOf(*child), 0);
  EXPECT_EQ(ReadFile(out), "/dev/null /dev/null /dev/null " +
                               std::to_string(child->GetProcessId()) + " closed two words\n");
  EXPECT_EQ(child->GetMainThreadId(), static_cast<uint32_t>(child->GetProcessId()));
}

// Standard error kept on request: the handle reads what the program wrote,
// its last 4 KiB once it wrote more; a program that writes more than the
// pipe holds while nobody reads does not stop; the other streams stay on
// /dev/null and a program started without the request gets nothing.
TEST_F(ProcessTest, KeptStandardErrorIsReadFromTheHandle) {
  QorvSpawnOptions keep;
  keep.keepErrorOutput = true;
  std::string error;
  // The script mixes one line to standard output with three lines to standard error. The middle
  // one is the target of descriptor 1, read from /proc, which must still be /dev/null.
  auto said = SpawnProcess(
      {"/bin/sh", "-c", "echo first >&2; echo out; o=$(readlink /proc/$$/fd/1); echo \"$o\" >&2; echo last >&2; "
       "exit 3"},
      &error, keep);
  ASSERT_TRUE(said) << error;
  EXPECT_EQ(ExitCodeOf(*said), 3);
  EXPECT_EQ(said->ErrorOutputTail(), "first\n/dev/null\nlast\n");
  EXPECT_EQ(said->ErrorOutputTail(), "first\n/dev/null\nlast\n") << "read again: the same";

  // 200 KiB written without anyone reading: more than a pipe holds. The
  // writer is not held up; the tail is what fitted, cut to 4 KiB.
  auto flood = SpawnProcess(
      {"/bin/sh", "-c", "head -c 204800 /dev/zero | tr '\\0' x >&2; exit 0"}, &error, keep);
  ASSERT_TRUE(flood) << error;
  EXPECT_EQ(ExitCodeOf(*flood), 0);
  const std::string tail = flood->ErrorOutputTail();
  EXPECT_EQ(tail.size(), 4096u);
  EXPECT_EQ(tail.substr(0, 1024), std::string(1024, 'x'));

  // Read while it runs, then the rest after its end.
  ASSERT_EQ(mkfifo(Path("fifo").c_str(), 0600), 0);
  auto steps = SpawnProcess({"/bin/sh", "-c", "echo one >&2; read x < \"$0\"; echo two >&2",
                             Path("fifo")},
                            &error, keep);
  ASSERT_TRUE(steps) << error;
  // Polls until the first line has been taken from the pipe while the script still waits on the
  // fifo.
  for (int i = 0; i < kPatienceMs / 2 && steps->ErrorOutputTail().empty(); ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  EXPECT_EQ(steps->ErrorOutputTail(), "one\n");
  // Writing a line releases the script's read, so it writes two and ends.
  std::ofstream(Path("fifo")) << "go\n";
  EXPECT_EQ(ExitCodeOf(*steps), 0);
  EXPECT_EQ(steps->ErrorOutputTail(), "one\ntwo\n");

  // Started without keepErrorOutput, its standard error goes to /dev/null, so the handle has
  // nothing to read.
  auto silent = Shell("echo lost >&2");
  ASSERT_TRUE(silent);
  EXPECT_EQ(ExitCodeOf(*silent), 0);
  EXPECT_EQ(silent->ErrorOutputTail(), "");
}

TEST_F(ProcessTest, ChildStartsWithDefaultSignalMaskAndActions) {
  // The server start-up blocks the stop signals and ignores SIGPIPE; a
  // program it starts must not inherit either.
  auto oldPipe = signal(SIGPIPE, SIG_IGN);
  auto piped = Shell("kill -PIPE $$; exit 0");
  signal(SIGPIPE, oldPipe);
  ASSERT_TRUE(piped);
  EXPECT_EQ(ExitCodeOf(*piped), 128 + SIGPIPE);

  std::shared_ptr<CQorvChildProcess> sleeper;
  // The thread blocks SIGTERM only in its own mask before starting the program. A child that
  // inherited that mask would keep the SIGTERM pending and never end.
  std::thread blocked([&sleeper] {
    sigset_t set;
    sigemptyset(&set);
    sigaddset(&set, SIGTERM);
    pthread_sigmask(SIG_BLOCK, &set, nullptr);
    sleeper = SpawnProcess({"/bin/sleep", "1000"});
  });
  blocked.join();
  ASSERT_TRUE(sleeper);
  // The expected 128 + SIGTERM shows that WM_QUIT reaches the program as SIGTERM.
  ASSERT_TRUE(PostThreadMessage(sleeper->GetMainThreadId(), WM_QUIT, 0, 0));
  EXPECT_EQ(ExitCodeOf(*sleeper), 128 + SIGTERM);
}

TEST_F(ProcessTest, PostsReachOnlyARunningStartedProgram) {
  auto sleeper = SpawnProcess({"/bin/sleep", "1000"});
  ASSERT_TRUE(sleeper);
  const uint32_t id = sleeper->GetMainThreadId();
  // Only the stop requests can travel to another program.
  EXPECT_FALSE(PostThreadMessage(id, WM_USER, 0, 0));
  EXPECT_FALSE(PostThreadMessage(id, WM_DESTROY, 0, 0));
  EXPECT_FALSE(sleeper->HasExited());
  EXPECT_TRUE(PostThreadMessage(id, WM_CLOSE, 0, 0));
  EXPECT_EQ(ExitCodeOf(*sleeper), 128 + SIGINT);
  // Gone and reaped: every later post fails.
  EXPECT_FALSE(PostThreadMessage(id, WM_QUIT, 0, 0));
  // The handle's own SendSignal fails too once the program has been reaped.
  EXPECT_FALSE(sleeper->SendSignal(SIGTERM));
}

TEST_F(ProcessTest, PostToAnEndedButUnreapedProgramFailsAndReapsIt) {
  auto child = Shell("exit 4");
  ASSERT_TRUE(child);
  // WaitUntilEnded leaves the program unreaped and still listed, so the failed post below is what
  // reaps it and records its status 4.
  ASSERT_TRUE(WaitUntilEnded(*child));
  EXPECT_TRUE(IsListed(child));
  EXPECT_FALSE(PostThreadMessage(child->GetMainThreadId(), WM_QUIT, 0, 0));
  EXPECT_FALSE(IsListed(child));
  int code = -1;
  ASSERT_TRUE(child->GetExitCode(code));
  EXPECT_EQ(code, 4);
}

TEST_F(ProcessTest, EndedProgramsAreReapedWithoutAWait) {
  auto child = Shell("exit 3");
  ASSERT_TRUE(child);
  ASSERT_TRUE(WaitUntilEnded(*child));
  // ReapExitedProcesses alone collects the ended program and keeps its exit code on the handle.
  ReapExitedProcesses();
  EXPECT_FALSE(IsListed(child));
  int code = -1;
  ASSERT_TRUE(child->GetExitCode(code));
  EXPECT_EQ(code, 3);
}

TEST_F(ProcessTest, MainThreadWaitReapsEndedPrograms) {
  // CurrentThreadId equals the process id only on the main thread, whose wait watches the started
  // programs' pidfds.
  if (CurrentThreadId() != static_cast<uint32_t>(getpid())) {
    GTEST_SKIP() << "needs the main thread";
  }
  auto child = Shell("exit 5");
  ASSERT_TRUE(child);
  ASSERT_TRUE(WaitUntilEnded(*child));
  ASSERT_TRUE(IsListed(child));
  QorvThreadMessage message;
  // A zero timeout with nothing posted gives Timeout, yet the wait has still reaped the ended
  // program.
  EXPECT_EQ(WaitThreadMessage(message, 0), QorvWaitResult::Timeout);
  EXPECT_FALSE(IsListed(child));
  int code = -1;
  ASSERT_TRUE(child->GetExitCode(code));
  EXPECT_EQ(code, 5);
}

// An exit status and a signal are told apart (a status of 137 is no
// SIGKILL).
TEST_F(ProcessTest, ExitStatusAndEndingSignalAreToldApart) {
  // 137 equals 128 + 9, yet exit 137 must read as status 137 with no signal, while kill -9 reads
  // as status -1 with SIGKILL.
  const struct {
    const char* script;
    int status;
    int signal;
  } cases[] = {{"exit 0", 0, 0}, {"exit 137", 137, 0}, {"kill -9 $$", -1, SIGKILL},
               {"kill -TERM $$", -1, SIGTERM}};
  for (const auto& c : cases) {
    auto child = Shell(c.script);
    ASSERT_TRUE(child) << c.script;
    // Both outputs start at 7 so that the running case below can show they are left untouched.
    int status = 7;
    int signal = 7;
    ASSERT_TRUE(child->WaitForExit(10000)) << c.script;
    ASSERT_TRUE(child->GetExitStatus(status, signal)) << c.script;
    EXPECT_EQ(status, c.status) << c.script;
    EXPECT_EQ(signal, c.signal) << c.script;
  }
  auto sleeper = SpawnProcess({"/bin/sleep", "1000"});
  ASSERT_TRUE(sleeper);
  int status = 7;
  int signal = 7;
  EXPECT_FALSE(sleeper->GetExitStatus(status, signal)) << "still running";
  EXPECT_EQ(status, 7);
  sleeper->SendSignal(SIGKILL);
  sleeper->WaitForExit(-1);
}

TEST_F(ProcessTest, WaitForExitTimesOutWhileTheProgramRuns) {
  auto sleeper = SpawnProcess({"/bin/sleep", "1000"});
  ASSERT_TRUE(sleeper);
  // WaitForExit(0) only checks; while the program runs, GetExitCode reports false as well.
  EXPECT_FALSE(sleeper->WaitForExit(0));
  int code = 0;
  EXPECT_FALSE(sleeper->GetExitCode(code));
  ASSERT_TRUE(sleeper->SendSignal(SIGKILL));
  EXPECT_EQ(ExitCodeOf(*sleeper), 128 + SIGKILL);
}

// The server-like test program, stopped the way the service host stops a
// server.
class ServerStop : public ProcessTest {
protected:
  std::shared_ptr<CQorvChildProcess> StartServer(std::vector<std::string> extra = {}) {
    // The test program writes its progress into the file named by its first argument: lines such
    // as ready, loop, and end followed by the number of the message that ended its loop.
    std::vector<std::string> argv{QORV_MESSAGE_LOOP_TESTPROG, Path("status")};
    argv.insert(argv.end(), extra.begin(), extra.end());
    std::string error;
    auto child = SpawnProcess(argv, &error);
    EXPECT_TRUE(child) << error;
    return child;
  }
};

TEST_F(ServerStop, StopMessagesEndTheLoopAndTheProgramExitsZero) {
  struct Case {
    uint32_t posted;
    uint32_t ended;
  };
  for (Case c : {Case{WM_QUIT, WM_QUIT}, Case{WM_CLOSE, WM_CLOSE}}) {
    // Each case starts from a missing status file, so WaitForLine cannot match a line left by the
    // previous run.
    fs::remove(Path("status"));
    auto server = StartServer();
    ASSERT_TRUE(server);
    ASSERT_TRUE(WaitForLine(Path("status"), "loop"));
    EXPECT_TRUE(PostThreadMessage(server->GetMainThreadId(), c.posted, 0, 0));
    EXPECT_EQ(ExitCodeOf(*server), 0) << c.posted;
    // The end line names the message that ended the loop, here the one posted.
    EXPECT_TRUE(WaitForLine(Path("status"), "end " + std::to_string(c.ended))) << c.posted;
  }
}

TEST_F(ServerStop, HangUpArrivesAsClose) {
  auto server = StartServer();
  ASSERT_TRUE(server);
  ASSERT_TRUE(WaitForLine(Path("status"), "loop"));
  // SIGHUP sent straight through the pidfd ends the loop as WM_CLOSE, and the program still exits
  // 0.
  ASSERT_TRUE(server->SendSignal(SIGHUP));
  EXPECT_EQ(ExitCodeOf(*server), 0);
  EXPECT_TRUE(WaitForLine(Path("status"), "end " + std::to_string(WM_CLOSE)));
}

TEST_F(ServerStop, QuitDuringStartUpIsHonouredWhenTheLoopBegins) {
  // --wait-for holds the program in its start-up until the named file exists; it has already
  // written ready by then.
  auto server = StartServer({"--wait-for", Path("go")});
  ASSERT_TRUE(server);
  ASSERT_TRUE(WaitForLine(Path("status"), "ready"));
  ASSERT_TRUE(PostThreadMessage(server->GetMainThreadId(), WM_QUIT, 0, 0));
  // Still in its start-up: the quit waits for the loop instead of killing it.
  EXPECT_FALSE(server->WaitForExit(0));
  // The status still holds only ready: the quit has neither ended the program nor started its
  // loop.
  EXPECT_EQ(ReadFile(Path("status")), "ready\n");
  // Creating the go file lets start-up finish; the loop then begins, finds the pending quit and
  // ends at once with WM_QUIT.
  std::ofstream(Path("go")).put('\n');
  EXPECT_EQ(ExitCodeOf(*server), 0);
  EXPECT_EQ(ReadFile(Path("status")), "ready\nloop\nend " + std::to_string(WM_QUIT) + "\n");
}

}  // namespace
