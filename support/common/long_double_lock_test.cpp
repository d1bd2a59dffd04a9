/*
 * Tests of CQorvLongDoubleLock: Set, Add and Increment arithmetic, extended precision kept through
 * an increment, and adds from several threads.
 */
#include "support/common/long_double_lock.h"

#include <gtest/gtest.h>

#include <thread>
#include <vector>

TEST(LongDoubleLock, SetGetAddIncrement) {
  CQorvLongDoubleLock value;
  EXPECT_EQ(value.Get(), 0.0L);
  value.Set(2.5L);
  EXPECT_EQ(value.Add(0.25L), 2.75L);
  // Increment adds one to 2.75, and like Add it returns the new value.
  EXPECT_EQ(value.Increment(), 3.75L);
  EXPECT_EQ(value.Get(), 3.75L);
}

TEST(LongDoubleLock, KeepsExtendedPrecision) {
  CQorvLongDoubleLock value;
  // 2^60 + 1 needs 61 bits of mantissa: a double (53) would lose the 1.
  value.Set(1152921504606846976.0L);
  value.Increment();
  EXPECT_EQ(value.Get() - 1152921504606846976.0L, 1.0L);
}

TEST(LongDoubleLock, ConcurrentAddsAllCount) {
  CQorvLongDoubleLock value;
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&value] {
      for (int i = 0; i < 1000; ++i) value.Add(0.5L);
    });
  }
  for (auto& thread : threads) thread.join();
  // 4 threads times 1000 adds of 0.5 give 2000, and halves are exact in binary, so a single lost
  // update breaks the equality.
  EXPECT_EQ(value.Get(), 2000.0L);
}
