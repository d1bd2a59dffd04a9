#include "support/common/dll_base_frame.h"

#include <gtest/gtest.h>

#include <cstring>
#include <stdexcept>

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
