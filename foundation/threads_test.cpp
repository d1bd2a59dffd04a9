/*
 * Tests the thread helpers and the hook-library binding. Each StartThread test starts a thread
 * that fills a probe under its mutex and then notifies. The test waits for that notify, so its
 * checks read only values written before it. The message-loop test holds its looping thread at a
 * gate until four messages are posted, then checks which of them reached the hook. The binding
 * tests put ordinary functions and a real library handle into the public fields, and count
 * RemoveHook calls through a global counter that each test resets first.
 */
#include "foundation/threads.h"

#include <dlfcn.h>
#include <gtest/gtest.h>
#include <pthread.h>
#include <unistd.h>

#include <climits>
#include <condition_variable>
#include <mutex>
#include <thread>
#include <vector>

#include "platform/thread_messages.h"
#include "platform/windows_constants.h"

namespace {

// Filled in by a thread started with StartThread; the test waits for done.
struct Probe {
  std::mutex mutex;
  std::condition_variable changed;
  // Set last and under the mutex, so when WaitDone's predicate sees it, every other field has
  // already been written.
  bool done = false;
  int32_t ownId = 0;
  // Starts true, so the EXPECT_FALSE check can only pass if the thread itself wrote false.
  bool mainThread = true;
  size_t stackSize = 0;
  int value = 0;

  void WaitDone() {
    std::unique_lock<std::mutex> hold(mutex);
    changed.wait(hold, [this] { return done; });
  }
};

// Reads its own stack size from the running thread's attributes (0 if pthread_getattr_np fails),
// then records its kernel id and its main-thread answer under the lock; the tests never look at
// the returned 7.
uint32_t RecordThread(void* raw) {
  auto* probe = static_cast<Probe*>(raw);
  pthread_attr_t attr;
  size_t stack = 0;
  if (pthread_getattr_np(pthread_self(), &attr) == 0) {
    pthread_attr_getstacksize(&attr, &stack);
    pthread_attr_destroy(&attr);
  }
  std::lock_guard<std::mutex> hold(probe->mutex);
  probe->ownId = static_cast<int32_t>(gettid());
  probe->mainThread = IsMainThread();
  probe->stackSize = stack;
  // Incremented rather than set, so a procedure that ran twice would show 2.
  probe->value += 1;
  probe->done = true;
  probe->changed.notify_all();
  return 7;
}

TEST(Threads, RoundUpToPageSize) {
  struct Case {
    int32_t bytes;
    int32_t rounded;
  };
  // Worked cases: 100000 = 24 × 4096 + 1696, so it rounds to 25 × 4096 = 102400. For INT32_MAX the
  // next multiple, 0x80000000, does not fit in int32_t, so it drops to 0x7ffff000. Every negative
  // size gives 0.
  for (Case c : {Case{0, 0}, Case{1, 4096}, Case{4095, 4096}, Case{4096, 4096},
                 Case{4097, 8192}, Case{100000, 102400}, Case{-1, 0}, Case{INT32_MIN, 0},
                 Case{INT32_MAX, 0x7ffff000}, Case{0x7ffff000, 0x7ffff000}}) {
    EXPECT_EQ(RoundUpToPageSize(c.bytes), c.rounded) << c.bytes;
  }
}

TEST(Threads, StartThreadRunsTheProcedureWithItsArgumentAndGivesItsId) {
  Probe probe;
  int32_t id = 0;
  ASSERT_TRUE(StartThread(0, RecordThread, &probe, &id));
  probe.WaitDone();
  // The id handed back must equal the gettid the thread saw, and must differ from the process id,
  // which belongs to the main thread.
  EXPECT_EQ(id, probe.ownId);
  EXPECT_GT(id, 0);
  EXPECT_NE(id, static_cast<int32_t>(getpid()));
  EXPECT_EQ(probe.value, 1);
  EXPECT_FALSE(probe.mainThread);
  EXPECT_EQ(GetLastThreadStackRequest(), 0);
}

TEST(Threads, StartThreadAsksForTheRoundedStackSize) {
  Probe probe;
  int32_t id = 0;
  ASSERT_TRUE(StartThread(100000, RecordThread, &probe, &id));
  // Read before waiting, since StartThread records the request itself; 100000 rounds up to 102400.
  EXPECT_EQ(GetLastThreadStackRequest(), 102400);
  probe.WaitDone();
  // The system may give more stack than was asked for, so only a lower bound is checked.
  EXPECT_GE(probe.stackSize, 102400u);
  EXPECT_NE(id, -1);
}

TEST(Threads, StartThreadRaisesATinyStackToTheSystemMinimum) {
  Probe probe;
  // A null id pointer stores nothing but must not stop the start.
  ASSERT_TRUE(StartThread(1, RecordThread, &probe, nullptr));
  const long minimum = sysconf(_SC_THREAD_STACK_MIN);
  // One byte rounds to one page, which is below the system minimum, so the request becomes that
  // minimum rounded up to a page.
  EXPECT_EQ(GetLastThreadStackRequest(), RoundUpToPageSize(static_cast<int32_t>(minimum)));
  EXPECT_GE(GetLastThreadStackRequest(), 4096);
  probe.WaitDone();
  EXPECT_EQ(probe.value, 1);
}

TEST(Threads, StartThreadWithoutProcedureFails) {
  int32_t id = 123;
  EXPECT_FALSE(StartThread(0, nullptr, nullptr, &id));
  // A failed start overwrites the caller's 123 with -1.
  EXPECT_EQ(id, -1);
  EXPECT_FALSE(StartThread(0, nullptr, nullptr, nullptr));
}

TEST(Threads, IsMainThreadOnlyOnTheMainThread) {
  // When gtest runs the body off the main thread, the true case cannot be checked, so the test is
  // skipped.
  if (gettid() != getpid()) {
    GTEST_SKIP() << "the test body does not run on the main thread";
  }
  EXPECT_TRUE(IsMainThread());
  // Any other thread of the process is not the main one, however started.
  bool onOther = true;
  std::thread other([&onOther] { onOther = IsMainThread(); });
  other.join();
  EXPECT_FALSE(onOther);
}

TEST(Threads, ResumeThreadRetry) {
  EXPECT_TRUE(ResumeThreadRetry(static_cast<QorvThreadHandle>(pthread_self())));
  EXPECT_FALSE(ResumeThreadRetry(0));
}

// A thread with a hook runs RunMessageLoop; the test posts to it.
struct LoopProbe {
  std::mutex mutex;
  std::condition_variable changed;
  int32_t id = 0;
  // Keeps the loop thread out of RunMessageLoop until all four messages are posted, so every one
  // is already queued before the first is taken.
  bool go = false;
  bool ended = false;
  // Messages the hook received, in arrival order, appended by the loop thread under the mutex.
  std::vector<uint32_t> hooked;
};

uint32_t LoopThread(void* raw) {
  auto* probe = static_cast<LoopProbe*>(raw);
  // The queue and the hook exist before the id is published, so posts made once the test sees the
  // id have a queue to land in.
  CreateThreadMessageQueue();
  SetThreadMessageHook([probe](const QorvThreadMessage& message) {
    std::lock_guard<std::mutex> hold(probe->mutex);
    probe->hooked.push_back(message.message);
  });
  {
    std::unique_lock<std::mutex> hold(probe->mutex);
    probe->id = static_cast<int32_t>(CurrentThreadId());
    probe->changed.notify_all();
    probe->changed.wait(hold, [probe] { return probe->go; });
  }
  RunMessageLoop();
  std::lock_guard<std::mutex> hold(probe->mutex);
  probe->ended = true;
  probe->changed.notify_all();
  return 0;
}

TEST(Threads, RunMessageLoopEndsOnCloseWithoutDispatchingIt) {
  LoopProbe probe;
  int32_t id = -1;
  ASSERT_TRUE(StartThread(0, LoopThread, &probe, &id));
  {
    std::unique_lock<std::mutex> hold(probe.mutex);
    probe.changed.wait(hold, [&probe] { return probe.id != 0; });
  }
  // CurrentThreadId inside the thread must match the id StartThread gave back, since posts are
  // addressed by it.
  ASSERT_EQ(probe.id, id);
  const auto target = static_cast<uint32_t>(id);
  ASSERT_TRUE(PostThreadMessage(target, WM_USER + 1, 0, 0));
  ASSERT_TRUE(PostThreadMessage(target, WM_USER + 2, 0, 0));
  // WM_CLOSE is queued third with WM_USER + 3 behind it: the loop must stop at WM_CLOSE, so
  // neither WM_CLOSE nor the later message reaches the hook.
  ASSERT_TRUE(PostThreadMessage(target, WM_CLOSE, 0, 0));
  ASSERT_TRUE(PostThreadMessage(target, WM_USER + 3, 0, 0));
  std::unique_lock<std::mutex> hold(probe.mutex);
  probe.go = true;
  probe.changed.notify_all();
  // The wait releases the mutex, letting the loop thread's hook and its final update take it.
  probe.changed.wait(hold, [&probe] { return probe.ended; });
  EXPECT_EQ(probe.hooked, (std::vector<uint32_t>{WM_USER + 1, WM_USER + 2}));
}

// Shared by every binding test; each one that counts resets it first.
int g_removeHookCalls = 0;
int32_t CountingRemoveHook() {
  ++g_removeHookCalls;
  return 1;
}

// Bound only so that there is a second entry point to clear; Unload does not call it.
int32_t UnusedSend(uint32_t, uintptr_t, intptr_t) {
  return 1;
}

bool AllEntryPointsNull(const CQorvTrellan& trellan) {
  return !trellan.m_InstallHookEx && !trellan.m_InstallKeyboardHook && !trellan.m_InstallHook &&
         !trellan.m_RemoveHook && !trellan.m_SendMessageToInstaller &&
         !trellan.m_PutSharedData && !trellan.m_GetSharedData;
}

TEST(Trellan, StartsEmptyAndUnloadWithoutLibraryReturnsFalse) {
  CQorvTrellan trellan;
  EXPECT_TRUE(AllEntryPointsNull(trellan));
  EXPECT_EQ(trellan.m_module, nullptr);
  EXPECT_FALSE(trellan.Unload());
  EXPECT_TRUE(AllEntryPointsNull(trellan));
}

TEST(Trellan, UnloadCallsRemoveHookClearsAndReleasesTheLibrary) {
  g_removeHookCalls = 0;
  CQorvTrellan trellan;
  // libm.so.6 gives a real handle, so Unload has a library to release and can return true.
  trellan.m_module = dlopen("libm.so.6", RTLD_NOW | RTLD_LOCAL);
  ASSERT_NE(trellan.m_module, nullptr);
  trellan.m_RemoveHook = CountingRemoveHook;
  trellan.m_SendMessageToInstaller = UnusedSend;
  EXPECT_TRUE(trellan.Unload());
  EXPECT_EQ(g_removeHookCalls, 1);
  EXPECT_TRUE(AllEntryPointsNull(trellan));
  EXPECT_EQ(trellan.m_module, nullptr);
  // Nothing is bound any more: a second unload calls nothing.
  EXPECT_FALSE(trellan.Unload());
  EXPECT_EQ(g_removeHookCalls, 1);
}

TEST(Trellan, CallRemoveHookOnlyWhenBoundAndResetKeepsTheModule) {
  g_removeHookCalls = 0;
  CQorvTrellan trellan;
  trellan.CallRemoveHook();
  EXPECT_EQ(g_removeHookCalls, 0);
  trellan.m_RemoveHook = CountingRemoveHook;
  trellan.CallRemoveHook();
  EXPECT_EQ(g_removeHookCalls, 1);
  trellan.m_module = dlopen("libm.so.6", RTLD_NOW | RTLD_LOCAL);
  ASSERT_NE(trellan.m_module, nullptr);
  // Reset clears only the entry points; the module stays for the destructor to release.
  trellan.Reset();
  EXPECT_TRUE(AllEntryPointsNull(trellan));
  EXPECT_NE(trellan.m_module, nullptr);
  // The destructor unloads; RemoveHook is no longer bound, so not called.
}

TEST(Trellan, GlobalBindingIsMadeAndDestroyedExplicitly) {
  // Requires that nothing earlier in this test program has run QorvTrellanStartup.
  ASSERT_EQ(g_QorvTrellan, nullptr);
  QorvTrellanStartup();
  ASSERT_NE(g_QorvTrellan, nullptr);
  CQorvTrellan* first = g_QorvTrellan;
  // A second startup keeps the first object rather than making a new one.
  QorvTrellanStartup();
  EXPECT_EQ(g_QorvTrellan, first);
  EXPECT_TRUE(AllEntryPointsNull(*g_QorvTrellan));
  g_removeHookCalls = 0;
  g_QorvTrellan->m_RemoveHook = CountingRemoveHook;
  // Cleanup reaches the bound RemoveHook exactly once and nulls the global; the second cleanup
  // then finds nothing and changes nothing.
  QorvTrellanCleanup();
  EXPECT_EQ(g_QorvTrellan, nullptr);
  EXPECT_EQ(g_removeHookCalls, 1);
  QorvTrellanCleanup();
  EXPECT_EQ(g_QorvTrellan, nullptr);
}

}  // namespace
