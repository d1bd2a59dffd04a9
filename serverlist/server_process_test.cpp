/*
 * Tests the starting and stopping of server entries, both against a real message-loop test program
 * that writes status lines into a file in a temporary folder and against stop hooks that only
 * record. The ServerProcess fixture kills any started process left behind, and CountingStop wraps
 * the real PostQuitToStartedProcess to count attempts and deliveries while skipping the pauses.
 * Each test that swaps hooks with SetStopProcessHooks restores the defaults afterwards by passing
 * a default-constructed hooks struct.
 */
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <csignal>
#include <filesystem>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "foundation/log.h"
#include "foundation/test_temp_folder.h"
#include "platform/process.h"
#include "platform/windows_constants.h"
#include "serverlist/server_list.h"
#include "serverlist/server_list_test_support.h"

namespace {

// A bound on how long the test program may take; never a pass/fail timing.
constexpr int kProcessPatienceMs = 30000;

class ServerProcess : public ::testing::Test {
protected:
  void SetUp() override { ASSERT_TRUE(m_folder.IsValid()); }
  void TearDown() override {
    // A failed test must not leave a program behind.
    for (const auto& child : ListStartedProcesses()) {
      child->SendSignal(SIGKILL);
      child->WaitForExit(-1);
    }
  }

  // The server-like test program, run for an entry as the service host runs
  // a server.
  std::shared_ptr<CQorvChildProcess> StartTestProgram() {
    std::string error;
    // The status file's path is the program's only argument; it writes "loop" once it is waiting
    // and "end" with the message number when it quits.
    auto child = SpawnProcess({QORV_MESSAGE_LOOP_TESTPROG, m_folder.Bytes("status")}, &error);
    EXPECT_TRUE(child) << error;
    return child;
  }

  // Polls every 2 ms for kProcessPatienceMs / 2 tries (15000 tries, about 30 s). The leading "\n"
  // lets the first line match like any other, and the trailing "\n" keeps a line that is still
  // being written from matching.
  bool WaitForLine(const std::string& line) {
    for (int i = 0; i < kProcessPatienceMs / 2; ++i) {
      if (("\n" + ReadFileBytes(m_folder.Bytes("status"))).find("\n" + line + "\n") !=
          std::string::npos) {
        return true;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    return false;
  }

  static int ExitCodeOf(CQorvChildProcess& child) {
    EXPECT_TRUE(child.WaitForExit(kProcessPatienceMs));
    // -99 stays only when GetExitCode fails, so that failure cannot pass as a real exit code.
    int code = -99;
    EXPECT_TRUE(child.GetExitCode(code));
    return code;
  }

  TestTempFolder m_folder;
};

// Counts the posts of the real stop path without its pauses.
struct CountingStop {
  // The counters are static and outlive each test, so every instance starts them again from zero.
  CountingStop() {
    s_posts = 0;
    s_delivered = 0;
    CRobotStopProcessHooks hooks;
    hooks.PostQuit = [](CQorvChildProcess* process, uint32_t id) {
      ++s_posts;
      const bool delivered = PostQuitToStartedProcess(process, id);
      s_delivered += delivered ? 1 : 0;
      return delivered;
    };
    // With no pause, the retries against an ended program run through at once.
    hooks.Sleep = [](uint32_t) {};
    SetStopProcessHooks(hooks);
  }
  ~CountingStop() { SetStopProcessHooks(CRobotStopProcessHooks()); }
  static inline int s_posts = 0;
  static inline int s_delivered = 0;
};

TEST_F(ServerProcess, StopPostsQuitToTheStartedProgramWhichEndsWithExitCodeZero) {
  CRobotDbProcessParamItem entry;
  auto child = StartTestProgram();
  ASSERT_TRUE(child);
  entry.AttachStartedProcess(child);
  EXPECT_EQ(entry.GetProcessId(), static_cast<uint32_t>(child->GetProcessId()));
  EXPECT_EQ(entry.GetMainThreadId(), child->GetMainThreadId());
  ASSERT_TRUE(WaitForLine("loop"));

  CountingStop counting;
  EXPECT_TRUE(entry.StopProcess());
  EXPECT_EQ(CountingStop::s_posts, 1);
  EXPECT_EQ(CountingStop::s_delivered, 1);
  EXPECT_EQ(entry.GetProcessId(), 0u);
  EXPECT_EQ(entry.GetMainThreadId(), 0u);
  EXPECT_EQ(entry.GetStartedProcess(), nullptr);
  EXPECT_EQ(ExitCodeOf(*child), 0);
  // "end" followed by WM_QUIT's value shows that the signal reached the program's loop as the quit
  // message.
  EXPECT_TRUE(WaitForLine("end " + std::to_string(WM_QUIT)));
}

TEST_F(ServerProcess, AStopAfterTheProgramEndedSignalsNothing) {
  CRobotDbProcessParamItem entry;
  auto child = StartTestProgram();
  ASSERT_TRUE(child);
  entry.AttachStartedProcess(child);
  ASSERT_TRUE(WaitForLine("loop"));
  // Once the program has ended, every post fails through its pidfd, so the default five attempts
  // all run.
  ASSERT_TRUE(child->SendSignal(SIGHUP));  // it ends by itself
  EXPECT_EQ(ExitCodeOf(*child), 0);

  CountingStop counting;
  EXPECT_TRUE(entry.StopProcess());
  // Every post found the program gone; none reached any process.
  EXPECT_EQ(CountingStop::s_posts, 5);
  EXPECT_EQ(CountingStop::s_delivered, 0);
  EXPECT_EQ(entry.GetProcessId(), 0u);
  EXPECT_EQ(entry.GetMainThreadId(), 0u);
}

TEST_F(ServerProcess, PostQuitNeedsTheProgramsOwnHandleAndId) {
  auto child = StartTestProgram();
  ASSERT_TRUE(child);
  ASSERT_TRUE(WaitForLine("loop"));
  // A null handle, a zero id and a wrong id are each refused, and the program is still running
  // afterwards.
  EXPECT_FALSE(PostQuitToStartedProcess(nullptr, child->GetMainThreadId()));
  EXPECT_FALSE(PostQuitToStartedProcess(child.get(), 0));
  EXPECT_FALSE(PostQuitToStartedProcess(child.get(), child->GetMainThreadId() + 1));
  EXPECT_FALSE(child->HasExited());
  EXPECT_TRUE(PostQuitToStartedProcess(child.get(), child->GetMainThreadId()));
  EXPECT_EQ(ExitCodeOf(*child), 0);
}

TEST(ServerProcessStop, NeverStartedReturnsAtOnceWithoutPosting) {
  // The hooks would succeed at the first post, so an empty record proves that a zero main-thread
  // id skips posting entirely.
  RecordedStopHooks stops(1);
  CRobotWebProcessParamItem entry;
  EXPECT_TRUE(entry.StopProcess());
  EXPECT_TRUE(RecordedStopHooks::Posts().empty());
  EXPECT_TRUE(RecordedStopHooks::Pauses().empty());
}

TEST(ServerProcessStop, FailedPostsAreTriedFiveTimesWithAPauseAfterEachThenIdsClear) {
  struct Case {
    int succeedAt;  // 0: never
    size_t posts;
    size_t pauses;
  };
  // Each failed post is followed by a pause: with succeedAt 3, posts 1 and 2 fail and pause, and
  // post 3 succeeds (3 posts, 2 pauses). Never succeeding gives 5 posts and 5 pauses.
  for (Case c : {Case{0, 5, 5}, Case{1, 1, 0}, Case{3, 3, 2}, Case{5, 5, 4}}) {
    SCOPED_TRACE(c.succeedAt);
    RecordedStopHooks stops(c.succeedAt);
    CRobotDbProcessParamItem entry;
    // The posts record 777777, the id this handle reports as its main thread; the -1 gives the
    // handle no pidfd.
    entry.AttachStartedProcess(std::make_shared<CQorvChildProcess>(777777, -1));
    EXPECT_TRUE(entry.StopProcess());
    EXPECT_EQ(RecordedStopHooks::Posts(), std::vector<uint32_t>(c.posts, 777777));
    EXPECT_EQ(RecordedStopHooks::Pauses(), std::vector<uint32_t>(c.pauses, 100));
    EXPECT_EQ(entry.GetProcessId(), 0u);
    EXPECT_EQ(entry.GetMainThreadId(), 0u);
    EXPECT_EQ(entry.GetStartedProcess(), nullptr);
  }
}

TEST(ServerProcessStop, AHandleOfAProgramThatWasNeverSignalableIsNotSignalled) {
  // Default hooks, a handle without a pidfd: the posts fail, nothing else.
  CRobotStopProcessHooks quick;
  // The real PostQuit stays, but without pauses. Because the handle names the test's own process
  // and has no pidfd, no signal can reach the test itself.
  quick.RetryPauseMs = 0;
  SetStopProcessHooks(quick);
  CRobotDbProcessParamItem entry;
  entry.AttachStartedProcess(std::make_shared<CQorvChildProcess>(getpid(), -1));
  EXPECT_TRUE(entry.StopProcess());
  EXPECT_EQ(entry.GetMainThreadId(), 0u);
  // A default struct restores the 100 ms pause and the five posts.
  SetStopProcessHooks(CRobotStopProcessHooks());
  EXPECT_EQ(GetStopProcessHooks().RetryPauseMs, 100u);
  EXPECT_EQ(GetStopProcessHooks().MaxPosts, 5);
}

TEST_F(ServerProcess, StartRunsTheProgramWithTheIdAndExtraAndStopEndsIt) {
  CRobotDbProcessParamItem entry;
  // The test program takes its status file as its first argument: the id,
  // a name relative to the current folder, which is the temporary one.
  entry.SetId(73);
  const std::string saved = std::filesystem::current_path();
  // The entry's id, 73, becomes the program's relative status-file name, so the current folder is
  // the temporary one only while the program starts.
  std::filesystem::current_path(m_folder.Path());
  const bool started = entry.StartProcessAt(FromUtf8(QORV_MESSAGE_LOOP_TESTPROG), u"");
  std::filesystem::current_path(saved);
  ASSERT_TRUE(started);
  ASSERT_NE(entry.GetStartedProcess(), nullptr);
  EXPECT_NE(entry.GetMainThreadId(), 0u);
  auto child = entry.GetStartedProcess();
  for (int i = 0; i < kProcessPatienceMs / 2; ++i) {
    if (ReadFileBytes(m_folder.Bytes("73")).find("loop\n") != std::string::npos) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  ASSERT_NE(ReadFileBytes(m_folder.Bytes("73")).find("loop\n"), std::string::npos);
  CRobotServerList list;
  // The list holds a clone of the entry; StopAll stops the clone's attached program, and the
  // clone's main-thread id is cleared.
  ASSERT_TRUE(list.Add(entry.Clone()));
  EXPECT_TRUE(list.StopAll());
  EXPECT_EQ(ExitCodeOf(*child), 0);
  EXPECT_EQ(list.Get(0)->GetMainThreadId(), 0u);
}

TEST_F(ServerProcess, StartFailsForADisabledEntryOrAMissingProgram) {
  QorvLogStart();
  ASSERT_TRUE(g_QorvLog->Open(m_folder.Text("program.log")));
  CRobotWebProcessParamItem entry;
  entry.SetEnabled(false);
  // A disabled entry fails before anything is spawned, so nothing about starting reaches the log.
  EXPECT_FALSE(entry.StartProcessAt(FromUtf8(QORV_MESSAGE_LOOP_TESTPROG), u""));
  EXPECT_EQ(entry.GetStartedProcess(), nullptr);
  g_QorvLog->Flush();
  EXPECT_EQ(ReadFileBytes(m_folder.Bytes("program.log")).find(" cannot start"), std::string::npos);

  entry.SetEnabled(true);
  // The spawn fails, and the spawner's error text, which names the missing program, is written to
  // the log.
  EXPECT_FALSE(entry.StartProcessAt(m_folder.Text("no-such-program"), u"/ADDADMIN"));
  EXPECT_EQ(entry.GetMainThreadId(), 0u);
  g_QorvLog->Flush();
  EXPECT_NE(ReadFileBytes(m_folder.Bytes("program.log")).find("no-such-program"),
            std::string::npos);
  // The entry's own program is not in the test's folder either.
  EXPECT_FALSE(entry.ExeFileExists());
  EXPECT_FALSE(entry.StartProcess(u""));
  EXPECT_FALSE(entry.Restart());
  QorvLogEnd();
}

}  // namespace
