/*
 * Checks that Crc32Checksum gives the complement of the common CRC-32, returns its start value on
 * empty input, and that Crc32Update chained over pieces matches a single pass.
 */
#include "support/knl/crc32.h"

#include <gtest/gtest.h>

#include <cstring>

TEST(Crc32, IsTheComplementOfTheCommonCrc) {
  EXPECT_EQ(Crc32Checksum("abc", 3), 0xCADBBE3Du);
  // The common CRC-32 of "123456789" is 0xCBF43926.
  EXPECT_EQ(Crc32Checksum("123456789", 9), ~0xCBF43926u);
}

TEST(Crc32, EmptyInputLeavesTheStartValue) {
  EXPECT_EQ(Crc32Checksum("abc", 0), 0xFFFFFFFFu);
  EXPECT_EQ(Crc32Checksum(nullptr, 3), 0xFFFFFFFFu);
}

TEST(Crc32, UpdateContinuesAcrossPieces) {
  const char* text = "The quick brown fox jumps over the lazy dog";
  size_t length = std::strlen(text);
  // The first piece's register goes straight into the second call, because Crc32Update neither
  // inverts at the start nor at the end.
  uint32_t piecewise = Crc32Update(Crc32Update(0xFFFFFFFFu, text, 10), text + 10, length - 10);
  EXPECT_EQ(piecewise, Crc32Checksum(text, length));
  EXPECT_EQ(piecewise, ~0x414FA339u);
}
