#include "foundation/heap.h"

#include <gtest/gtest.h>

#include <sys/resource.h>

#include <cstring>
#include <thread>
#include <vector>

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
  grown[(1 << 20) - 1] = 'z';
  auto* shrunk = static_cast<char*>(ProcessHeapReAlloc(grown, 2));
  ASSERT_NE(shrunk, nullptr);
  EXPECT_EQ(std::memcmp(shrunk, "ab", 2), 0);
  ProcessHeapFree(shrunk);
}

#if !defined(__SANITIZE_ADDRESS__)
// The minor page faults of the calling thread so far.
long ThreadMinorFaults() {
  rusage usage {};
  getrusage(RUSAGE_THREAD, &usage);
  return usage.ru_minflt;
}

// A request's worth of memory in blocks below the mapped size, each page
// written, then freed: the faults it took.
long FaultsOfOneRequest() {
  constexpr size_t kBlock = 32 << 10;
  constexpr size_t kBlocks = 64;  // 2 MiB
  const long before = ThreadMinorFaults();
  std::vector<char*> blocks;
  blocks.reserve(kBlocks);
  for (size_t i = 0; i < kBlocks; ++i) {
    auto* block = static_cast<char*>(ProcessHeapAlloc(kBlock));
    if (block == nullptr) {
      break;
    }
    std::memset(block, static_cast<int>(i), kBlock);
    blocks.push_back(block);
  }
  for (auto it = blocks.rbegin(); it != blocks.rend(); ++it) {
    ProcessHeapFree(*it);
  }
  return ThreadMinorFaults() - before;
}
#endif

// A server thread's second request reuses the memory its first one freed:
// the allocator gave it back to the system at the first one's end, and the
// second one faulted every page in again (512 faults for 2 MiB).
TEST(ProcessHeap, KeptFreedMemoryServesTheNextRequestWithoutFaults) {
#if defined(__SANITIZE_ADDRESS__)
  GTEST_SKIP() << "the sanitizer's allocator ignores the C library's settings";
#else
  ProcessHeapKeepFreedMemory();
  long first = 0;
  long second = 0;
  std::thread server([&] {
    first = FaultsOfOneRequest();
    second = FaultsOfOneRequest();
  });
  server.join();
  EXPECT_GE(first, 256);
  EXPECT_LT(second, 32);
#endif
}

}  // namespace
