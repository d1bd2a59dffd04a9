/*
 * Checks the edge cases of the process heap: a zero-byte allocation, a resize to zero, a null
 * block given to ProcessHeapReAlloc, and content kept across growing and shrinking.
 */
#include "foundation/heap.h"

#include <gtest/gtest.h>

#include <cstring>

namespace {

TEST(ProcessHeap, ZeroByteAllocationIsAValidBlock) {
  void* block = ProcessHeapAlloc(0);
  ASSERT_NE(block, nullptr);
  ProcessHeapFree(block);
}

TEST(ProcessHeap, ReAllocToZeroKeepsAValidBlock) {
  void* block = ProcessHeapAlloc(16);
  ASSERT_NE(block, nullptr);
  void* resized = ProcessHeapReAlloc(block, 0);
  // Never freed behind the caller's back: the caller still owns one block.
  ASSERT_NE(resized, nullptr);
  ProcessHeapFree(resized);
}

TEST(ProcessHeap, ReAllocKeepsTheContentAndNullAllocates) {
  auto* block = static_cast<char*>(ProcessHeapReAlloc(nullptr, 4));
  ASSERT_NE(block, nullptr);
  std::memcpy(block, "abcd", 4);
  auto* grown = static_cast<char*>(ProcessHeapReAlloc(block, 1 << 20));
  ASSERT_NE(grown, nullptr);
  EXPECT_EQ(std::memcmp(grown, "abcd", 4), 0);
  // Writing the last byte shows that the grown block has its full 1 MiB.
  grown[(1 << 20) - 1] = 'z';
  auto* shrunk = static_cast<char*>(ProcessHeapReAlloc(grown, 2));
  ASSERT_NE(shrunk, nullptr);
  // Shrinking to 2 bytes keeps the first two of them.
  EXPECT_EQ(std::memcmp(shrunk, "ab", 2), 0);
  ProcessHeapFree(shrunk);
}

}  // namespace
