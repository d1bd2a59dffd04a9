#include "support/common/dll_base_frame.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cstring>
#include <stdexcept>
#include <thread>

#include "support/common/dll_worker.h"

TEST(DllBaseFrame, NewFrameIsEmptyVersionOnePointZero) {
  CQorvDllBaseFrame frame;
  int32_t major = -1, minor = -1;
  frame.GetVersion(major, minor);
  EXPECT_EQ(major, 1);
  EXPECT_EQ(minor, 0);
  EXPECT_STREQ(frame.GetTitle(), "");
  EXPECT_STREQ(frame.GetDescription(), "");
}

TEST(DllBaseFrame, StoresCopiesOfItsTexts) {
  CQorvDllBaseFrame frame;
  char title[] = "Title";
  frame.SetTitle(title);
  frame.SetDescription("First line.\nSecond line.");
  frame.SetVersion(3, 7);
  title[0] = 'X';  // the frame keeps its own copy
  EXPECT_STREQ(frame.GetTitle(), "Title");
  EXPECT_STREQ(frame.GetDescription(), "First line.\nSecond line.");
  int32_t major = 0, minor = 0;
  frame.GetVersion(major, minor);
  EXPECT_EQ(major, 3);
  EXPECT_EQ(minor, 7);
  frame.SetTitle(nullptr);
  EXPECT_STREQ(frame.GetTitle(), "");
}

namespace {

struct CountedWorker {
  static inline int alive = 0;
  CountedWorker() { ++alive; }
  ~CountedWorker() { --alive; }
};

struct FailingWorker {
  FailingWorker() { throw std::runtime_error("no worker"); }
};

// Like the server library's worker: it starts a thread that keeps asking the
// library for the worker, as a connection thread's exports do, and its
// destructor waits for that thread, which ends once the worker is gone.
struct PollingWorker {
  static inline CQorvDllWorker<PollingWorker>* owner = nullptr;
  static inline std::atomic<bool> seen{false};
  static inline std::atomic<bool> sawItGo{false};
  std::thread poller{[] {
    for (;;) {
      if (owner->Get() != nullptr) {
        seen.store(true);
      } else if (seen.load()) {
        sawItGo.store(true);
        return;
      }
      std::this_thread::yield();
    }
  }};
  ~PollingWorker() { poller.join(); }
};

}  // namespace

TEST(DllWorker, TwoInitsAndOneEndKeepTheWorker) {
  CQorvDllWorker<CountedWorker> worker;
  EXPECT_EQ(worker.Get(), nullptr);
  EXPECT_EQ(worker.Init(), 1);
  CountedWorker* first = worker.Get();
  ASSERT_NE(first, nullptr);
  EXPECT_EQ(worker.Init(), 1);
  EXPECT_EQ(worker.Get(), first);  // later calls only count
  EXPECT_EQ(CountedWorker::alive, 1);
  worker.End();
  EXPECT_EQ(worker.Get(), first);
  EXPECT_EQ(CountedWorker::alive, 1);
  worker.End();
  EXPECT_EQ(worker.Get(), nullptr);
  EXPECT_EQ(CountedWorker::alive, 0);
  worker.End();  // an extra End leaves the count at 0
  EXPECT_EQ(worker.GetCount(), 0);
  EXPECT_EQ(worker.Init(), 1);
  EXPECT_EQ(worker.GetCount(), 1);
  worker.End();
  EXPECT_EQ(CountedWorker::alive, 0);
}

TEST(DllWorker, WorkerThatCannotBeMadeFailsInitAndLeavesCountAtZero) {
  CQorvDllWorker<FailingWorker> worker;
  EXPECT_EQ(worker.Init(), 0);
  EXPECT_EQ(worker.GetCount(), 0);
  EXPECT_EQ(worker.Get(), nullptr);
}

TEST(DllWorker, ThreadsOfTheWorkerSeeItGoWhileItIsDestroyed) {
  CQorvDllWorker<PollingWorker> worker;
  PollingWorker::owner = &worker;
  ASSERT_EQ(worker.Init(), 1);
  while (!PollingWorker::seen.load()) {
    std::this_thread::yield();
  }
  worker.End();  // returns only after the poller found the handle empty
  EXPECT_TRUE(PollingWorker::sawItGo.load());
  EXPECT_EQ(worker.Get(), nullptr);
}
