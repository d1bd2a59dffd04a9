/*
 * Tests the per-thread message queues through their public calls. It covers posting before and
 * during a loop, ordering across many posters, the queue limit, peeks and timed waits on the
 * test's own thread, hooks, and the stop-signal and loop-ending tables. LoopThread gives each loop
 * test a thread whose queue exists before any post. MainQueue empties the test thread's own queue
 * around each test, so leftovers never pass from one test to the next.
 */
#include "platform/thread_messages.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <condition_variable>
#include <csignal>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "platform/windows_constants.h"

namespace {

// A thread with its own queue and a hook that records what it is handed. The
// thread makes its queue, then waits for Start() before it runs the loop, so
// messages can be posted to it before its loop begins.
class LoopThread {
public:
  // The thread makes its own queue and hook, because both belong to the thread that calls these
  // functions. The hook runs on the loop thread and takes m_mutex, so Dispatched can read the list
  // from another thread.
  LoopThread() {
    m_thread = std::thread([this] {
      bool made = CreateThreadMessageQueue();
      SetThreadMessageHook([this](const QorvThreadMessage& message) {
        std::lock_guard<std::mutex> hold(m_mutex);
        m_dispatched.push_back(message);
      });
      {
        std::unique_lock<std::mutex> hold(m_mutex);
        // An id of 0 marks a queue that could not be made; the tests assert on it before they
        // post.
        m_id = made ? CurrentThreadId() : 0;
        m_ready = true;
        m_changed.notify_all();
        // The thread stays parked here until Start, so the test can post while no loop runs yet;
        // the wait releases m_mutex meanwhile.
        m_changed.wait(hold, [this] { return m_go; });
      }
      // m_ended is read by Join only after the join, which orders this write before that read.
      m_ended = RunThreadMessageLoop();
    });
    // The constructor returns only once the id is known and the queue is registered, so the test's
    // posts cannot fail for want of a queue.
    std::unique_lock<std::mutex> hold(m_mutex);
    m_changed.wait(hold, [this] { return m_ready; });
  }
  ~LoopThread() {
    // Start comes first so a thread still parked before its loop can reach it; WM_QUIT then ends
    // the loop. After Join the thread is no longer joinable and nothing is posted.
    Start();
    if (m_thread.joinable()) {
      PostThreadMessage(m_id, WM_QUIT, 0, 0);
      m_thread.join();
    }
  }

  uint32_t Id() const { return m_id; }
  void Start() {
    std::lock_guard<std::mutex> hold(m_mutex);
    m_go = true;
    m_changed.notify_all();
  }
  // Waits for the loop to end; the message that ended it.
  uint32_t Join() {
    // Calling Start again after an earlier Start only sets m_go once more.
    Start();
    m_thread.join();
    return m_ended;
  }
  // Returns a copy taken under the mutex, so the caller can inspect it while the hook may still
  // append.
  std::vector<QorvThreadMessage> Dispatched() {
    std::lock_guard<std::mutex> hold(m_mutex);
    return m_dispatched;
  }

private:
  std::mutex m_mutex;
  std::condition_variable m_changed;
  bool m_ready = false;
  bool m_go = false;
  uint32_t m_id = 0;
  uint32_t m_ended = 0;
  std::vector<QorvThreadMessage> m_dispatched;
  std::thread m_thread;
};

// Tests that use the test program's own (main) thread queue start and end
// with it empty.
class MainQueue : public ::testing::Test {
protected:
  void SetUp() override { Drain(); }
  void TearDown() override {
    // The hook is cleared before the draining because hooks in these tests capture locals of the
    // test body by reference, and those are gone once the body returns.
    SetThreadMessageHook({});
    Drain();
  }
  // Peek never blocks, so this ends as soon as the queue is empty; the first peek also makes the
  // queue.
  static void Drain() {
    QorvThreadMessage message;
    while (PeekThreadMessage(message)) {
    }
  }
};

struct EndingCase {
  uint32_t message;
};

// A case prints as "Message" and the message number; that text is also its
// test name, so the listed names are readable and the same in every run.
void PrintTo(const EndingCase& c, std::ostream* out) { *out << "Message" << c.message; }

class LoopEnds : public ::testing::TestWithParam<EndingCase> {};

TEST_P(LoopEnds, EndingMessageEndsTheLoopUndispatchedAfterEarlierMessages) {
  LoopThread loop;
  ASSERT_NE(loop.Id(), 0u);
  // Posted before the loop begins: none of them may be lost.
  ASSERT_TRUE(PostThreadMessage(loop.Id(), WM_USER + 1, 11, -1));
  ASSERT_TRUE(PostThreadMessage(loop.Id(), WM_USER + 2, 22, -2));
  // The ending message sits third. The fourth message, posted after it, must never be dispatched,
  // because the loop returns on the ending message.
  ASSERT_TRUE(PostThreadMessage(loop.Id(), GetParam().message, 33, -3));
  ASSERT_TRUE(PostThreadMessage(loop.Id(), WM_USER + 3, 44, -4));

  EXPECT_EQ(loop.Join(), GetParam().message);
  std::vector<QorvThreadMessage> seen = loop.Dispatched();
  // Only the two messages before the ending one reach the hook.
  ASSERT_EQ(seen.size(), 2u);
  EXPECT_EQ(seen[0].message, WM_USER + 1);
  EXPECT_EQ(seen[0].wParam, 11u);
  EXPECT_EQ(seen[0].lParam, -1);
  EXPECT_EQ(seen[1].message, WM_USER + 2);
  EXPECT_EQ(seen[1].wParam, 22u);
  EXPECT_EQ(seen[1].lParam, -2);
}

// With PrintTo above, the names come out as Message18, Message16 and Message2 (WM_QUIT, WM_CLOSE
// and WM_DESTROY in decimal).
INSTANTIATE_TEST_SUITE_P(ThreadMessages, LoopEnds,
                         ::testing::Values(EndingCase{WM_QUIT}, EndingCase{WM_CLOSE},
                                           EndingCase{WM_DESTROY}),
                         ::testing::PrintToStringParamName());

TEST(ThreadMessages, MessagesPostedWhileTheLoopWaitsArrive) {
  LoopThread loop;
  loop.Start();
  // 50 posts stay far below the 10000 limit, so none may fail whether the loop keeps up or not.
  for (uint32_t i = 0; i < 50; ++i) {
    ASSERT_TRUE(PostThreadMessage(loop.Id(), WM_USER + i, i, 0));
  }
  ASSERT_TRUE(PostThreadMessage(loop.Id(), WM_CLOSE, 0, 0));
  EXPECT_EQ(loop.Join(), WM_CLOSE);
  std::vector<QorvThreadMessage> seen = loop.Dispatched();
  ASSERT_EQ(seen.size(), 50u);
  for (uint32_t i = 0; i < 50; ++i) {
    EXPECT_EQ(seen[i].message, WM_USER + i);
  }
}

TEST(ThreadMessages, PostsFromManyThreadsAllArrive) {
  // 8 × 500 = 4000 messages, under the 10000 limit even if the loop takes nothing while the
  // posters run.
  constexpr int kThreads = 8;
  constexpr int kEach = 500;
  LoopThread loop;
  loop.Start();
  std::vector<std::thread> posters;
  std::atomic<int> failed{0};
  for (int t = 0; t < kThreads; ++t) {
    posters.emplace_back([&loop, &failed, t] {
      for (int i = 0; i < kEach; ++i) {
        // wParam carries the poster's index and lParam its sequence number, so the result can be
        // split per poster.
        if (!PostThreadMessage(loop.Id(), WM_USER, static_cast<uintptr_t>(t), i)) {
          ++failed;
        }
      }
    });
  }
  for (auto& poster : posters) {
    poster.join();
  }
  // Posted after every poster has joined, so it queues behind all of their messages.
  ASSERT_TRUE(PostThreadMessage(loop.Id(), WM_QUIT, 0, 0));
  EXPECT_EQ(loop.Join(), WM_QUIT);
  EXPECT_EQ(failed.load(), 0);
  // Each poster's messages arrive complete and in its own order.
  std::vector<std::vector<intptr_t>> byPoster(kThreads);
  for (const auto& message : loop.Dispatched()) {
    // Every dispatched message came from a poster, since WM_QUIT ends the loop undispatched;
    // wParam therefore lies in 0..7.
    byPoster[message.wParam].push_back(message.lParam);
  }
  for (int t = 0; t < kThreads; ++t) {
    ASSERT_EQ(byPoster[t].size(), static_cast<size_t>(kEach));
    for (int i = 0; i < kEach; ++i) {
      EXPECT_EQ(byPoster[t][i], i);
    }
  }
}

TEST(ThreadMessages, PostToAThreadWithoutQueueFails) {
  std::mutex mutex;
  std::condition_variable changed;
  uint32_t id = 0;
  bool done = false;
  // This thread never makes a queue. It stays alive in the wait until done is set, so its id names
  // a live thread during all the posts.
  std::thread plain([&] {
    std::unique_lock<std::mutex> hold(mutex);
    id = CurrentThreadId();
    changed.notify_all();
    changed.wait(hold, [&] { return done; });
  });
  {
    std::unique_lock<std::mutex> hold(mutex);
    changed.wait(hold, [&] { return id != 0; });
  }
  EXPECT_FALSE(PostThreadMessage(id, WM_USER, 0, 0));
  // Even WM_QUIT is expected to fail for a thread of this process that has no queue.
  EXPECT_FALSE(PostThreadMessage(id, WM_QUIT, 0, 0));
  {
    std::lock_guard<std::mutex> hold(mutex);
    done = true;
    changed.notify_all();
  }
  plain.join();
}

TEST(ThreadMessages, PostToUnknownThreadIdsFails) {
  // 1 is a process this test did not start; the others name no thread.
  for (uint32_t id : {0u, 1u, 0x7fffffffu, 0xffffffffu}) {
    EXPECT_FALSE(PostThreadMessage(id, WM_USER, 0, 0)) << id;
    EXPECT_FALSE(PostThreadMessage(id, WM_QUIT, 0, 0)) << id;
    EXPECT_FALSE(PostThreadMessage(id, WM_CLOSE, 0, 0)) << id;
  }
}

TEST(ThreadMessages, QueueGoesAwayWithItsThread) {
  uint32_t id = 0;
  std::thread worker([&id] {
    // The queue is made here and leaves the registry through the thread-local state's destructor
    // when the thread ends.
    ASSERT_TRUE(CreateThreadMessageQueue());
    id = CurrentThreadId();
  });
  worker.join();
  ASSERT_NE(id, 0u);
  // The join above ensures the thread has ended, and with it its registry entry.
  EXPECT_FALSE(PostThreadMessage(id, WM_USER, 0, 0));
}

TEST_F(MainQueue, PeekTakesMessagesInOrderAndReportsAnEmptyQueue) {
  QorvThreadMessage message;
  EXPECT_FALSE(PeekThreadMessage(message));
  ASSERT_TRUE(PostThreadMessage(CurrentThreadId(), WM_USER + 5, 1, 2));
  ASSERT_TRUE(PostThreadMessage(CurrentThreadId(), WM_USER + 6, 3, 4));
  ASSERT_TRUE(PeekThreadMessage(message));
  EXPECT_EQ(message.message, WM_USER + 5);
  ASSERT_TRUE(PeekThreadMessage(message));
  EXPECT_EQ(message.message, WM_USER + 6);
  EXPECT_EQ(message.wParam, 3u);
  EXPECT_EQ(message.lParam, 4);
  EXPECT_FALSE(PeekThreadMessage(message));
}

TEST_F(MainQueue, WaitTimesOutOnAnEmptyQueue) {
  QorvThreadMessage message;
  // With timeout 0 the wait polls once and returns at once. After a post, the message is taken
  // before any poll.
  EXPECT_EQ(WaitThreadMessage(message, 0), QorvWaitResult::Timeout);
  ASSERT_TRUE(PostThreadMessage(CurrentThreadId(), WM_USER, 0, 0));
  EXPECT_EQ(WaitThreadMessage(message, 0), QorvWaitResult::Message);
  EXPECT_EQ(message.message, WM_USER);
  EXPECT_EQ(WaitThreadMessage(message, 0), QorvWaitResult::Timeout);
}

TEST_F(MainQueue, GetMessageReturnsZeroOnlyForQuit) {
  QorvThreadMessage message;
  ASSERT_TRUE(PostThreadMessage(CurrentThreadId(), WM_CLOSE, 0, 0));
  ASSERT_TRUE(PostThreadMessage(CurrentThreadId(), WM_QUIT, 0, 0));
  // WM_CLOSE counts as an ordinary message here (1), even though RunThreadMessageLoop would end on
  // it.
  EXPECT_EQ(GetThreadMessage(message), 1);
  EXPECT_EQ(message.message, WM_CLOSE);
  EXPECT_EQ(GetThreadMessage(message), 0);
  EXPECT_EQ(message.message, WM_QUIT);
}

TEST_F(MainQueue, AFullQueueRefusesFurtherPosts) {
  const uint32_t self = CurrentThreadId();
  // Fills the queue to exactly kMaxQueuedMessages.
  for (int i = 0; i < 10000; ++i) {
    ASSERT_TRUE(PostThreadMessage(self, WM_USER, 0, i));
  }
  EXPECT_FALSE(PostThreadMessage(self, WM_USER, 0, 10000));
  QorvThreadMessage message;
  // Taking one message frees one slot; lParam 0 shows that the oldest message comes out first.
  ASSERT_TRUE(PeekThreadMessage(message));
  EXPECT_EQ(message.lParam, 0);
  EXPECT_TRUE(PostThreadMessage(self, WM_USER, 0, 10000));
}

TEST_F(MainQueue, DispatchWithoutHookDropsAndWithHookDelivers) {
  int calls = 0;
  // No hook is set yet, so the message is dropped and nothing counts it.
  DispatchThreadMessage(QorvThreadMessage{WM_USER, 0, 0});
  SetThreadMessageHook([&calls](const QorvThreadMessage& message) {
    // Any other message would add 100 and show in the total.
    calls += message.message == WM_USER + 9 ? 1 : 100;
  });
  DispatchThreadMessage(QorvThreadMessage{WM_USER + 9, 0, 0});
  SetThreadMessageHook({});
  DispatchThreadMessage(QorvThreadMessage{WM_USER + 9, 0, 0});
  EXPECT_EQ(calls, 1);
}

TEST_F(MainQueue, AHookMayClearItselfWhileItRuns) {
  int calls = 0;
  // Captures large enough that the hook lives on the heap, where a use
  // after its destruction is caught.
  std::vector<int> one(16, 1);
  SetThreadMessageHook([&calls, one](const QorvThreadMessage&) {
    SetThreadMessageHook({});
    calls += one[0];  // the hook's own captures are still alive here
  });
  // The first dispatch runs the hook, which clears itself. The second finds no hook, so calls
  // stays 1.
  DispatchThreadMessage(QorvThreadMessage{WM_USER, 0, 0});
  DispatchThreadMessage(QorvThreadMessage{WM_USER, 0, 0});
  EXPECT_EQ(calls, 1);
}

TEST(ThreadMessages, StopSignalsMapToMessages) {
  struct Case {
    int signal;
    uint32_t message;
  };
  for (Case c : {Case{SIGTERM, WM_QUIT}, Case{SIGINT, WM_CLOSE}, Case{SIGHUP, WM_CLOSE},
                 Case{SIGUSR1, 0u}, Case{SIGPIPE, 0u}}) {
    EXPECT_EQ(MessageForStopSignal(c.signal), c.message) << c.signal;
  }
}

TEST(ThreadMessages, LoopEndingMessages) {
  EXPECT_TRUE(IsLoopEndingMessage(WM_QUIT));
  EXPECT_TRUE(IsLoopEndingMessage(WM_CLOSE));
  EXPECT_TRUE(IsLoopEndingMessage(WM_DESTROY));
  EXPECT_FALSE(IsLoopEndingMessage(WM_USER));
  EXPECT_FALSE(IsLoopEndingMessage(0));
}

TEST(ThreadMessages, ServerStartUpRefusesAnythingButTheMainThread) {
  bool result = true;
  // The main-thread check comes first, so the refused call blocks no signals and opens no
  // descriptor, and the test process is left as it was.
  std::thread other([&result] { result = PlatformInitServerProcess(); });
  other.join();
  EXPECT_FALSE(result);
}

}  // namespace
