/*
 * Tests the locks and interlocked counters: the single-thread result of each IntLock helper, exact
 * totals and values handed out once under contention, the 64-bit counter's range, re-entrancy and
 * exclusion of CQorvLock, and a destructor that waits for a holder. The contended tests share
 * OnManyThreads, which creates every thread before releasing them together so that their loops
 * overlap.
 */
#include "foundation/locks.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <climits>
#include <thread>
#include <vector>

namespace {

constexpr int kThreads = 8;
constexpr int kRounds = 100000;

// Runs body(threadIndex) on kThreads threads at once.
template <typename Body>
void OnManyThreads(Body body) {
  // Each thread spins on this flag so none starts its body before all exist; without it early
  // threads could finish before late ones start, and contention would be weak.
  std::atomic<bool> go{false};
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&go, &body, t] {
      while (!go.load()) {
        std::this_thread::yield();
      }
      body(t);
    });
  }
  go.store(true);
  for (auto& thread : threads) {
    thread.join();
  }
}

TEST(IntLock, SingleThreadResults) {
  volatile int32_t counter = 5;
  EXPECT_EQ(IntLockIncrement(&counter), 6);
  EXPECT_EQ(IntLockDecrement(&counter), 5);
  EXPECT_EQ(IntLockAdd(&counter, 10), 5);  // the previous value
  EXPECT_EQ(counter, 15);
  EXPECT_EQ(IntLockAdd(&counter, -20), 15);
  EXPECT_EQ(IntLockGet(&counter), -5);
  EXPECT_EQ(IntLockSet(&counter, 42), -5);  // the previous value
  EXPECT_EQ(IntLockGet(&counter), 42);
  EXPECT_EQ(IntLockDecrement(&counter), 41);
}

TEST(IntLock, CountersStayExactUnderContention) {
  volatile int32_t up = 0;
  volatile int32_t down = 0;
  volatile int32_t added = 0;
  OnManyThreads([&](int) {
    for (int i = 0; i < kRounds; ++i) {
      IntLockIncrement(&up);
      IntLockDecrement(&down);
      IntLockAdd(&added, 3);
    }
  });
  EXPECT_EQ(IntLockGet(&up), kThreads * kRounds);
  EXPECT_EQ(IntLockGet(&down), -kThreads * kRounds);
  EXPECT_EQ(IntLockGet(&added), 3 * kThreads * kRounds);
}

TEST(IntLock, IncrementHandsOutEveryValueOnce) {
  volatile int32_t counter = 0;
  std::vector<std::vector<int32_t>> seen(kThreads);
  OnManyThreads([&](int t) {
    for (int i = 0; i < kRounds / 10; ++i) {
      seen[t].push_back(IntLockIncrement(&counter));
    }
  });
  // The returned values run from 1 to kThreads * kRounds / 10 (8 * 10000 = 80000), so index 0
  // stays unused and the vector has one extra slot; a duplicate finds its entry already set.
  std::vector<bool> taken(kThreads * kRounds / 10 + 1, false);
  for (const auto& values : seen) {
    for (int32_t value : values) {
      ASSERT_GE(value, 1);
      ASSERT_LT(static_cast<size_t>(value), taken.size());
      EXPECT_FALSE(taken[value]) << value;
      taken[value] = true;
    }
  }
}

TEST(IntLock, SetExchangesAtomically) {
  // Every value set is returned exactly once, by the next exchange or at
  // the end.
  volatile int32_t slot = -1;
  std::atomic<int64_t> returnedSum{0};
  OnManyThreads([&](int t) {
    int64_t sum = 0;
    for (int i = 0; i < kRounds / 10; ++i) {
      sum += IntLockSet(&slot, t * kRounds + i);
    }
    returnedSum += sum;
  });
  // The slot's initial -1 is returned by the first exchange, so it starts the expected sum; the
  // last value set is never returned and is added back through IntLockGet.
  int64_t expected = -1;
  for (int t = 0; t < kThreads; ++t) {
    for (int i = 0; i < kRounds / 10; ++i) {
      expected += t * kRounds + i;
    }
  }
  EXPECT_EQ(returnedSum.load() + IntLockGet(&slot), expected);
}

TEST(Int64Lock, StartsAtZeroAndHoldsValuesBeyond32Bits) {
  CQorvInt64Lock value;
  EXPECT_EQ(value.Get(), 0);
  value.Set(INT64_C(1) << 40);
  EXPECT_EQ(value.Get(), INT64_C(1) << 40);
  EXPECT_EQ(value.Add(-1), (INT64_C(1) << 40) - 1);
  value.Set(INT64_MIN);
  EXPECT_EQ(value.Get(), INT64_MIN);
}

TEST(Int64Lock, AddIsExactUnderContention) {
  CQorvInt64Lock value;
  // A step of 2^33 lies outside 32 bits, so the total 2^33 * 8 * 10000 matches only when the whole
  // 64-bit value is kept under the lock.
  const int64_t step = INT64_C(1) << 33;
  OnManyThreads([&](int) {
    for (int i = 0; i < kRounds / 10; ++i) {
      value.Add(step);
    }
  });
  EXPECT_EQ(value.Get(), step * kThreads * (kRounds / 10));
}

// The check runs on a fresh thread because the lock is re-entrant: the thread that holds it would
// always succeed.
bool OtherThreadCanEnter(CQorvLock& lock) {
  bool entered = false;
  std::thread other([&] {
    entered = lock.TryEnter();
    if (entered) {
      lock.Leave();
    }
  });
  other.join();
  return entered;
}

TEST(Lock, IsReentrantForItsHolderAndExcludesOthers) {
  CQorvLock lock;
  lock.Enter();
  lock.Enter();
  EXPECT_FALSE(OtherThreadCanEnter(lock));
  lock.Leave();
  EXPECT_FALSE(OtherThreadCanEnter(lock));
  lock.Leave();
  EXPECT_TRUE(OtherThreadCanEnter(lock));
}

TEST(Lock, AutoLockGuardsACounter) {
  CQorvLock lock;
  int64_t plain = 0;
  OnManyThreads([&](int) {
    for (int i = 0; i < kRounds / 10; ++i) {
      CQorvAutoLock hold(lock);
      ++plain;
    }
  });
  EXPECT_EQ(plain, kThreads * (kRounds / 10));
}

TEST(Lock, DestructionWaitsForTheHolder) {
  auto* lock = new CQorvLock;
  std::atomic<bool> held{false};
  std::atomic<bool> released{false};
  std::thread holder([&] {
    lock->Enter();
    held = true;
    // Gives the destroying thread time to reach the destructor; the result
    // below does not depend on how long this takes.
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    released = true;
    lock->Leave();
  });
  while (!held) {
    std::this_thread::yield();
  }
  // The delete runs the destructor, which blocks on the mutex until the holder leaves, so released
  // must already be true when it returns.
  delete lock;
  EXPECT_TRUE(released.load());
  holder.join();
}

}  // namespace
