/*
 * Round-trips text through QorvCompressBuffer and QorvExpandBuffer in both modes, with and without
 * a key, and checks the failure contract: a null result with *outLength 0, the caller's unpacked
 * limit, and the key stream of the stream forms. Each result is a process-heap block held by a
 * Block, which frees it when the scope ends. A final test packs and unpacks from four threads at
 * once, each on different data.
 */
#include "support/knl/packing.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "foundation/heap.h"

namespace {

// Builds exactly length bytes of repeating numbered lines, with the counter wrapping at 97, so the
// text compresses well; resize cuts the last line short when it overshoots.
std::string PackingText(size_t length) {
  std::string text;
  for (size_t i = 0; text.size() < length; ++i) text += "packed text " + std::to_string(i % 97) + "\n";
  text.resize(length);
  return text;
}

// A process-heap block and its length, freed at the end of the scope.
struct Block {
  void* data = nullptr;
  // Starts at -1 so a test can see that the export wrote the length.
  int32_t length = -1;
  ~Block() { ProcessHeapFree(data); }
  // A null block reads as the empty string, so a failed call matches only an empty input.
  std::string Bytes() const { return data ? std::string(static_cast<const char*>(data), length) : ""; }
};

}  // namespace

// Lengths 0, 1 and 5000 cover the empty input, a single byte and a body long enough to produce
// many codes.
TEST(PackingBuffer, RoundTripBothModesWithAndWithoutKey) {
  for (int mode : {0, 1}) {
    for (const char* key : {"", "buffer key"}) {
      for (size_t length : {0u, 1u, 5000u}) {
        std::string input = PackingText(length);
        Block packed;
        packed.data = QorvCompressBuffer(input.data(), static_cast<int32_t>(input.size()), &packed.length,
                                         key, static_cast<int32_t>(std::strlen(key)), nullptr, mode);
        ASSERT_NE(packed.data, nullptr);
        EXPECT_EQ(static_cast<const char*>(packed.data)[packed.length], '\0');  // a NUL follows
        Block unpacked;
        unpacked.data = QorvExpandBuffer(packed.data, packed.length, &unpacked.length, key,
                                         static_cast<int32_t>(std::strlen(key)), nullptr, 0);
        ASSERT_NE(unpacked.data, nullptr);
        EXPECT_EQ(unpacked.Bytes(), input);
        EXPECT_EQ(static_cast<const char*>(unpacked.data)[unpacked.length], '\0');
      }
    }
  }
}

// A null key pointer with length 8 must pack exactly like a non-null pointer with length 0,
// because both mean no key bytes, so the two outputs must be byte-equal.
TEST(PackingBuffer, NullKeyPointerMeansNoKeyBytes) {
  std::string input = PackingText(300);
  Block withNull, withEmpty;
  withNull.data = QorvCompressBuffer(input.data(), 300, &withNull.length, nullptr, 8, nullptr, 1);
  withEmpty.data = QorvCompressBuffer(input.data(), 300, &withEmpty.length, "ignored", 0, nullptr, 1);
  ASSERT_NE(withNull.data, nullptr);
  EXPECT_EQ(withNull.Bytes(), withEmpty.Bytes());
}

TEST(PackingBuffer, FailuresGiveNullAndLengthZero) {
  int32_t length = 77;
  EXPECT_EQ(QorvCompressBuffer(nullptr, 10, &length, nullptr, 0, nullptr, 0), nullptr);
  EXPECT_EQ(length, 0);
  length = 77;
  // A negative length fails even though the data pointer is valid.
  EXPECT_EQ(QorvCompressBuffer("abc", -1, &length, nullptr, 0, nullptr, 0), nullptr);
  EXPECT_EQ(length, 0);
  length = 77;
  EXPECT_EQ(QorvExpandBuffer("not packed at all, not a header", 31, &length, nullptr, 0, nullptr, 0), nullptr);
  EXPECT_EQ(length, 0);
  int32_t cancel = 1;
  length = 77;
  // A cancel flag that is already non-zero stops packing before any result is made.
  EXPECT_EQ(QorvCompressBuffer("abc", 3, &length, nullptr, 0, &cancel, 0), nullptr);
  EXPECT_EQ(length, 0);
  // A null outLength fails too, since there is nowhere to report the size.
  EXPECT_EQ(QorvCompressBuffer("abc", 3, nullptr, nullptr, 0, nullptr, 0), nullptr);
}

TEST(PackingBuffer, ExpandHonoursTheCallersLimit) {
  std::string input = PackingText(5000);
  Block packed;
  packed.data = QorvCompressBuffer(input.data(), 5000, &packed.length, nullptr, 0, nullptr, 0);
  ASSERT_NE(packed.data, nullptr);
  int32_t length = 1;
  // A limit one below the true unpacked length (4999 against 5000) fails, and a limit of exactly
  // 5000 succeeds, so the limit is inclusive.
  EXPECT_EQ(QorvExpandBuffer(packed.data, packed.length, &length, nullptr, 0, nullptr, 4999), nullptr);
  EXPECT_EQ(length, 0);
  Block unpacked;
  unpacked.data = QorvExpandBuffer(packed.data, packed.length, &unpacked.length, nullptr, 0, nullptr, 5000);
  EXPECT_EQ(unpacked.Bytes(), input);
}

TEST(PackingStream, KeyStreamSuppliesTheKey) {
  CQorvStream input, packed, output, key, otherKey, noKey;
  std::string text = PackingText(2000);
  input.Write(text.data(), static_cast<uint32_t>(text.size()));
  key.Write("stream key", 10);
  otherKey.Write("other key!", 10);
  ASSERT_TRUE(QorvCompressStream(&input, &packed, &key, nullptr, 1));
  ASSERT_TRUE(QorvExpandStream(&packed, &output, &key, nullptr, 0));
  EXPECT_EQ(std::string(reinterpret_cast<char*>(output.data), output.size), text);
  bool wrong = QorvExpandStream(&packed, &output, &otherKey, nullptr, 0);
  // A wrong key may either fail or yield other bytes; the check fails only if it reproduces the
  // text.
  EXPECT_FALSE(wrong && std::string(reinterpret_cast<char*>(output.data), output.size) == text);
  EXPECT_FALSE(QorvCompressStream(&input, &packed, nullptr, nullptr, 0));  // a key stream is required
  EXPECT_FALSE(QorvExpandStream(nullptr, &output, &noKey, nullptr, 0));
}

// Four threads pack and unpack texts of 20000, 20777, 21554 and 22331 bytes five times each, with
// the mode alternating by thread; every round must round-trip, so ok must end as four fives.
TEST(PackingBuffer, CallsOnDifferentDataRunAtOnce) {
  std::vector<std::thread> threads;
  std::vector<int> ok(4, 0);
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([t, &ok] {
      std::string input = PackingText(20000 + static_cast<size_t>(t) * 777);
      for (int round = 0; round < 5; ++round) {
        Block packed, unpacked;
        packed.data = QorvCompressBuffer(input.data(), static_cast<int32_t>(input.size()), &packed.length,
                                         "k", 1, nullptr, t % 2);
        unpacked.data = QorvExpandBuffer(packed.data, packed.length, &unpacked.length, "k", 1, nullptr, 0);
        // Each thread writes only its own element, so ok needs no lock, and the joins make the
        // writes visible before the final check.
        ok[static_cast<size_t>(t)] += unpacked.Bytes() == input;
      }
    });
  }
  for (auto& thread : threads) thread.join();
  EXPECT_EQ(ok, std::vector<int>(4, 5));
}
