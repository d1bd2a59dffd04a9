// The C library allocator's settings, in a program of its own built without
// the sanitizer (whose allocator takes the C library's place and ignores
// them), so that the suite's sanitizer build runs it too.
#include <gtest/gtest.h>

#include <sys/resource.h>

#include <cstring>
#include <thread>
#include <vector>

#include "foundation/heap.h"

namespace {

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

// A server thread's second request reuses the memory its first one freed:
// the allocator gave it back to the system at the first one's end, and the
// second one faulted every page in again (512 faults for 2 MiB).
TEST(ProcessHeap, KeptFreedMemoryServesTheNextRequestWithoutFaults) {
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
}

}  // namespace
