/*
 * Tests the socket-stream record, its frame head and ParseFrame, with hooks that count every block
 * they hand out and free. Each test resets the counters first. The tests then check that SetData,
 * AllocData and refills free and allocate each block once, and that allocation failure leaves a
 * part empty. A table of wire bodies drives ParseFrame through accepted and refused frames, and
 * the table test ends each case by checking that every block was returned.
 */
#include "support/socket/socket_stream.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <string>

#include "support/socket/socket_test_support.h"

namespace {

// Hooks that count what passes through them.
int g_allocs = 0;
// g_alive is the number of blocks handed out and not yet freed, and g_failAlloc makes the next
// allocations fail.
int g_frees = 0;
int g_alive = 0;
bool g_failAlloc = false;

void* CountingAlloc(size_t bytes) {
  // A failed allocation is counted neither as an allocation nor as a live block.
  if (g_failAlloc) return nullptr;
  ++g_allocs;
  ++g_alive;
  return std::malloc(bytes);
}

void CountingFree(void* block) {
  ++g_frees;
  --g_alive;
  std::free(block);
}

class SocketStreamRecord : public ::testing::Test {
protected:
  // The counters are globals shared by every test, so each test starts them from zero.
  void SetUp() override { g_allocs = g_frees = g_alive = 0; g_failAlloc = false; }
};

TEST_F(SocketStreamRecord, NewRecordIsVersionOneAndEmpty) {
  CQorvSocketStream record;
  EXPECT_EQ(record.version, 1);
  EXPECT_EQ(record.valueA, 0);
  EXPECT_EQ(record.valueB, 0);
  EXPECT_EQ(record.data1Length, 0u);
  EXPECT_EQ(record.data1, nullptr);
  EXPECT_EQ(record.data2Length, 0u);
  EXPECT_EQ(record.data2, nullptr);
}

TEST_F(SocketStreamRecord, SetDataWithNothingLeavesThePartEmpty) {
  CQorvSocketStream record(CountingAlloc, CountingFree);
  EXPECT_TRUE(record.SetData1("abc", 0));
  EXPECT_EQ(record.data1, nullptr);
  EXPECT_EQ(record.data1Length, 0u);
  EXPECT_TRUE(record.SetData1(nullptr, 5));
  EXPECT_EQ(record.data1, nullptr);
  EXPECT_EQ(record.data1Length, 0u);
  EXPECT_EQ(g_allocs, 0);
}

TEST_F(SocketStreamRecord, SetDataKeepsATrailingNul) {
  CQorvSocketStream record(CountingAlloc, CountingFree);
  ASSERT_TRUE(record.SetData1("xyz", 3));
  EXPECT_EQ(record.data1Length, 3u);
  // Four bytes are compared, so the NUL after the three copied bytes is checked too.
  EXPECT_EQ(std::memcmp(record.data1, "xyz", 4), 0);  // the fourth byte is the NUL
  ASSERT_TRUE(record.SetData2("q", 1));
  EXPECT_EQ(record.data2Length, 1u);
  EXPECT_EQ(record.data2[1], 0);
}

TEST_F(SocketStreamRecord, HooksAllocateAndFreeEachBlockOnce) {
  {
    CQorvSocketStream record(CountingAlloc, CountingFree);
    ASSERT_TRUE(record.SetData1("abc", 3));
    EXPECT_EQ(g_allocs, 1);
    EXPECT_EQ(g_frees, 0);
  }
  EXPECT_EQ(g_allocs, 1);
  EXPECT_EQ(g_frees, 1);
}

TEST_F(SocketStreamRecord, RefillFreesTheOldBlockFirst) {
  CQorvSocketStream record(CountingAlloc, CountingFree);
  ASSERT_TRUE(record.SetData1("abc", 3));
  ASSERT_TRUE(record.SetData1("defg", 4));
  // Only the new block is live, after the old one was returned once.
  EXPECT_EQ(g_alive, 1);
  EXPECT_EQ(g_frees, 1);
}

TEST_F(SocketStreamRecord, DestroyingAnEmptyRecordFreesNothing) {
  { CQorvSocketStream record(CountingAlloc, CountingFree); }
  EXPECT_EQ(g_frees, 0);
}

TEST_F(SocketStreamRecord, NullHooksUseTheProcessHeap) {
  CQorvSocketStream record;
  ASSERT_TRUE(record.SetData1("abc", 3));
  EXPECT_STREQ(reinterpret_cast<const char*>(record.data1), "abc");
  record.FreeData1();
  EXPECT_EQ(record.data1, nullptr);
  // The counting hooks saw no call at all, so the process heap must have served the block.
  EXPECT_EQ(g_allocs, 0);  // the counting hooks were never involved
}

TEST_F(SocketStreamRecord, AllocationFailureLeavesThePartEmpty) {
  CQorvSocketStream record(CountingAlloc, CountingFree);
  ASSERT_TRUE(record.SetData1("abc", 3));
  g_failAlloc = true;
  EXPECT_FALSE(record.SetData1("defg", 4));
  EXPECT_EQ(record.data1, nullptr);
  EXPECT_EQ(record.data1Length, 0u);
  // AllocData1 fails like SetData1 does: the part is left with no block and length 0.
  EXPECT_EQ(record.AllocData1(10, 9), nullptr);
  EXPECT_EQ(record.data1Length, 0u);
  EXPECT_EQ(g_alive, 0);
}

TEST(SocketStreamFrameHead, EmptyRecordAnnouncesTwentyBytes) {
  CQorvSocketStream record;
  record.valueA = 7;
  record.valueB = -3;
  QorvSocketStreamFrameHead head{};
  ASSERT_TRUE(BuildSocketStreamFrameHead(record, head));
  // With no data the head announces only its own 20 bytes after the size field.
  EXPECT_EQ(head.size, 20u);
  EXPECT_EQ(head.version, 1);
  EXPECT_EQ(head.valueA, 7);
  EXPECT_EQ(head.valueB, -3);
  EXPECT_EQ(head.data1Length, 0u);
}

TEST(SocketStreamFrameHead, RefusesRecordsThatCannotBeFramed) {
  uint8_t byte = 0;
  CQorvSocketStream record;
  QorvSocketStreamFrameHead head{};
  record.data1Length = 4;  // a length without a block
  EXPECT_FALSE(BuildSocketStreamFrameHead(record, head));
  // Lengths whose sum does not fit the 32-bit size field.
  record.data1 = &byte;
  // The pointers are set so the first check passes, and the lengths then add up to more than 32
  // bits.
  record.data1Length = 0xFFFFFFF0u;
  record.data2 = &byte;
  record.data2Length = 0x20u;
  EXPECT_FALSE(BuildSocketStreamFrameHead(record, head));
  // The fields are cleared before destruction so the record does not hand the stack byte to the
  // process heap's free.
  record.data1 = record.data2 = nullptr;
  record.data1Length = record.data2Length = 0;
}

struct ParseCase {
  const char* name;
  std::string body;
  bool accepted;
  std::string data1;
  std::string data2;
};

// A case prints as its name, so the listed test names are readable and
// the same in every run.
void PrintTo(const ParseCase& c, std::ostream* out) { *out << c.name; }

// Builds part of a body from 32-bit values added one after another by the test helper.
std::string Ints(std::initializer_list<uint32_t> values) {
  std::string out;
  for (uint32_t value : values) qorv_test::AppendUint32(out, value);
  return out;
}

class ParseFrameTable : public ::testing::TestWithParam<ParseCase> {
protected:
  void SetUp() override { g_allocs = g_frees = g_alive = 0; g_failAlloc = false; }
};

// Each case starts with old blocks in both parts, which checks that ParseFrame frees them. The
// record lives in an inner scope, so g_alive afterwards shows every block came back.
TEST_P(ParseFrameTable, AcceptsOrRefusesAndLeavesNothingAllocated) {
  const ParseCase& c = GetParam();
  {
    CQorvSocketStream record(CountingAlloc, CountingFree);
    ASSERT_TRUE(record.SetData1("old", 3));
    ASSERT_TRUE(record.SetData2("old", 3));
    bool accepted = ParseFrame(record, reinterpret_cast<const uint8_t*>(c.body.data()),
                               static_cast<uint32_t>(c.body.size()));
    EXPECT_EQ(accepted, c.accepted);
    if (accepted) {
      EXPECT_EQ(record.valueA, 5);
      EXPECT_EQ(record.valueB, 6);
    }
    // A null part is read as the empty string, so empty and refused parts compare equal to "".
    std::string got1(reinterpret_cast<const char*>(record.data1 ? record.data1 : (const uint8_t*)""),
                     record.data1Length);
    std::string got2(reinterpret_cast<const char*>(record.data2 ? record.data2 : (const uint8_t*)""),
                     record.data2Length);
    EXPECT_EQ(got1, c.data1);
    EXPECT_EQ(got2, c.data2);
    if (record.data1) {
      EXPECT_EQ(record.data1[record.data1Length], 0);
    }
    if (record.data2) {
      EXPECT_EQ(record.data2[record.data2Length], 0);
    }
    if (c.data1.empty()) {
      EXPECT_EQ(record.data1, nullptr);
    }
    if (c.data2.empty()) {
      EXPECT_EQ(record.data2, nullptr);
    }
  }
  EXPECT_EQ(g_alive, 0);
}

// Size13 has one byte past the 12-byte body but is shorter than 16, so it is refused. Size16NoData
// has L1 of 0 and nothing left. In BytesAfterData2Ignored, L2 is 1, so only "b" is taken from
// "bzzz". In Data2LengthCut, two bytes follow data 1, too few for an L2 field. In
// Data2NearFourGiB, L2 of 0xFFFFFFFF is weighed against the 2 bytes left. TooShort has 8 bytes.
INSTANTIATE_TEST_SUITE_P(
    Frames, ParseFrameTable,
    ::testing::Values(
        ParseCase{"Size12", Ints({1, 5, 6}), true, "", ""},
        ParseCase{"Size13", Ints({1, 5, 6}) + "x", false, "", ""},
        ParseCase{"Size14", Ints({1, 5, 6}) + "xy", false, "", ""},
        ParseCase{"Size16NoData", Ints({1, 5, 6, 0}), true, "", ""},
        ParseCase{"Data1Only", Ints({1, 5, 6, 3}) + "abc", true, "abc", ""},
        ParseCase{"BothParts", Ints({1, 5, 6, 3}) + "abc" + Ints({2}) + "de", true, "abc", "de"},
        ParseCase{"EmptyData2", Ints({1, 5, 6, 3}) + "abc" + Ints({0}), true, "abc", ""},
        ParseCase{"BytesAfterData2Ignored", Ints({1, 5, 6, 1}) + "a" + Ints({1}) + "bzzz", true,
                  "a", "b"},
        ParseCase{"Data1PastEnd", Ints({1, 5, 6, 4}) + "abc", false, "", ""},
        ParseCase{"Data1NearFourGiB", Ints({1, 5, 6, 0xFFFFFFFFu}) + "abcdefgh", false, "", ""},
        ParseCase{"Data2LengthCut", Ints({1, 5, 6, 1}) + "a" + "xy", false, "", ""},
        ParseCase{"Data2PastEnd", Ints({1, 5, 6, 1}) + "a" + Ints({5}) + "bc", false, "", ""},
        ParseCase{"Data2NearFourGiB", Ints({1, 5, 6, 0}) + Ints({0xFFFFFFFFu}) + "bc", false, "",
                  ""},
        ParseCase{"VersionTwo", Ints({2, 5, 6, 0, 0}), false, "", ""},
        ParseCase{"TooShort", Ints({1, 5}), false, "", ""}),
    [](const ::testing::TestParamInfo<ParseCase>& info) { return std::string(info.param.name); });

TEST(ParseFrame, RefusedVersionStaysInTheRecord) {
  CQorvSocketStream record;
  std::string body = Ints({2, 5, 6, 0, 0});
  EXPECT_FALSE(ParseFrame(record, reinterpret_cast<const uint8_t*>(body.data()),
                          static_cast<uint32_t>(body.size())));
  // The refused version is left in the record, not reset to 1.
  EXPECT_EQ(record.version, 2);
  // A null body is refused even when its size is 12.
  EXPECT_FALSE(ParseFrame(record, nullptr, 12));
}

TEST_F(SocketStreamRecord, AllocationFailureWhileParsingFreesData1) {
  CQorvSocketStream record(CountingAlloc, CountingFree);
  std::string body = Ints({1, 0, 0, 2}) + "ab" + Ints({2}) + "cd";
  // Let data 1 through, then fail data 2.
  struct FailSecond {
    // The static counter lets odd calls through and fails even ones, so data 1's copy succeeds and
    // data 2's copy fails.
    static void* Alloc(size_t bytes) {
      static int calls = 0;
      return ++calls % 2 == 0 ? nullptr : CountingAlloc(bytes);
    }
  };
  // Only the allocation hook is replaced, so CountingFree still returns data 1's block.
  record.allocHook = FailSecond::Alloc;
  EXPECT_FALSE(ParseFrame(record, reinterpret_cast<const uint8_t*>(body.data()),
                          static_cast<uint32_t>(body.size())));
  EXPECT_EQ(record.data1, nullptr);
  // No live block is left, which shows the data 2 failure freed data 1.
  EXPECT_EQ(g_alive, 0);
}

}  // namespace
