/*
 * Tests MD5 against the RFC 1321 suite, against feeding the same message in pieces of several
 * sizes, against input given after finalising and null data, and against a plain one-loop
 * reference on random messages of many lengths. The message and the pieces also start at unaligned
 * addresses.
 */
#include "support/knl/md5.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <random>
#include <vector>
#include <string>

namespace {

// One RFC case: the message, and its digest as lower-case hex text.
struct Md5Vector {
  const char* message;
  const char* digest;
};

// A vector prints as its message's length (unique in the suite), which also
// names the listed test, so the names are readable and the same in every run.
void PrintTo(const Md5Vector& v, std::ostream* out) {
  *out << "length_" << std::strlen(v.message);
}

// The parameterised fixture; each test instance receives one Md5Vector.
class Md5Suite : public testing::TestWithParam<Md5Vector> {};

}  // namespace

TEST_P(Md5Suite, MatchesTheRfc) {
  char out[33];
  // The buffer is pre-filled with 'x', so a terminator that is not written fails the first check.
  std::memset(out, 'x', sizeof(out));
  Md5HexDigest(GetParam().message, std::strlen(GetParam().message), out);
  EXPECT_EQ(out[32], '\0');
  EXPECT_STREQ(out, GetParam().digest);
}

// The test suite of RFC 1321, appendix A.5.
INSTANTIATE_TEST_SUITE_P(
    Rfc1321, Md5Suite,
    testing::Values(
        Md5Vector{"", "d41d8cd98f00b204e9800998ecf8427e"},
        Md5Vector{"a", "0cc175b9c0f1b6a831c399e269772661"},
        Md5Vector{"abc", "900150983cd24fb0d6963f7d28e17f72"},
        Md5Vector{"message digest", "f96b697d7cb7938d525a2f31aaf161d0"},
        Md5Vector{"abcdefghijklmnopqrstuvwxyz", "c3fcd3d76192e4007dfb496cca67e13b"},
        Md5Vector{"ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789",
                  "d174ab98d277d9f5a5611c2c9f419d9f"},
        Md5Vector{"1234567890123456789012345678901234567890123456789012345678901234567890"
                  "1234567890",
                  "57edf4a22be3c955ac49da2e2107b67a"}));

// Digests a 1000-byte message whole and again through Update in equal pieces; every result must
// match.
TEST(Md5, PiecewiseFeedingGivesTheSameDigest) {
  std::string message(1000, '\0');
  // Byte i holds (31i + 7) mod 256, so the bytes are not uniform.
  for (size_t i = 0; i < message.size(); ++i) message[i] = static_cast<char>(i * 31 + 7);
  char whole[33];
  Md5HexDigest(message.data(), message.size(), whole);
  // Pieces that straddle the 64-byte blocks and the 56-byte padding edge.
  for (size_t piece : {1u, 55u, 56u, 63u, 64u, 65u, 300u}) {
    Md5Context context;
    for (size_t offset = 0; offset < message.size(); offset += piece) {
      // The last piece is cut to the bytes left: for a piece of 300, offsets 0, 300 and 600 take
      // 300 each, and 900 takes 100.
      context.Update(message.data() + offset, std::min(piece, message.size() - offset));
    }
    char out[33];
    context.GetHexText(out);
    EXPECT_STREQ(out, whole) << "piece " << piece;
  }
}

// "def" comes after Final, so the digest stays that of "abc".
TEST(Md5, InputAfterFinalisationIsIgnored) {
  Md5Context context;
  context.Update("abc", 3);
  context.Final();
  context.Update("def", 3);
  char out[33];
  context.GetHexText(out);
  EXPECT_STREQ(out, "900150983cd24fb0d6963f7d28e17f72");
}

TEST(Md5, NullDataIsTheEmptyMessage) {
  char out[33];
  // A nonzero length with null data still yields the digest of the empty message.
  Md5HexDigest(nullptr, 5, out);
  EXPECT_STREQ(out, "d41d8cd98f00b204e9800998ecf8427e");
}

namespace {

// MD5 as it was written before the rewrite for speed: one loop over the 64
// steps. Kept as the reference for random inputs.
std::string ReferenceMd5(const std::string& message) {
  // Per-step rotation amounts, with one row of four for each round.
  static const uint32_t kShift[64] = {
      7, 12, 17, 22, 7, 12, 17, 22, 7, 12, 17, 22, 7, 12, 17, 22, 5, 9,  14, 20, 5, 9,
      14, 20, 5, 9,  14, 20, 5, 9,  14, 20, 4, 11, 16, 23, 4, 11, 16, 23, 4, 11, 16, 23,
      4, 11, 16, 23, 6, 10, 15, 21, 6, 10, 15, 21, 6, 10, 15, 21, 6, 10, 15, 21};
  uint32_t sine[64];
  for (int i = 0; i < 64; ++i) {
    // Constant i is the integer part of |sin(i + 1)| × 2^32, computed here instead of being
    // listed.
    sine[i] = static_cast<uint32_t>(std::fabs(std::sin(static_cast<double>(i + 1))) * 4294967296.0);
  }
  std::string padded = message;
  // Standard padding: a 0x80 byte, zeros up to 56 mod 64, then the bit length in 8 little-endian
  // bytes.
  padded += '\x80';
  while (padded.size() % 64 != 56) padded += '\0';
  uint64_t bits = static_cast<uint64_t>(message.size()) * 8;
  for (int i = 0; i < 8; ++i) padded += static_cast<char>(bits >> (8 * i));
  uint32_t state[4] = {0x67452301, 0xefcdab89, 0x98badcfe, 0x10325476};
  for (size_t block = 0; block < padded.size(); block += 64) {
    uint32_t x[16];
    for (int i = 0; i < 16; ++i) {
      x[i] = 0;
      // The words are assembled from byte 3 down to byte 0, giving a little-endian read.
      for (int j = 3; j >= 0; --j) x[i] = (x[i] << 8) | static_cast<uint8_t>(padded[block + 4 * i + j]);
    }
    uint32_t a = state[0], b = state[1], c = state[2], d = state[3];
    // One generic step, after which the registers rotate so that b takes the new value.
    for (int i = 0; i < 64; ++i) {
      uint32_t f;
      int k;
      if (i < 16) {
        f = (b & c) | (~b & d);
        k = i;
      } else if (i < 32) {
        f = (b & d) | (c & ~d);
        // Round 2 index: i = 16 gives 81 & 15 = 1, matching x1 in the unrolled code.
        k = (5 * i + 1) & 15;
      } else if (i < 48) {
        f = b ^ c ^ d;
        k = (3 * i + 5) & 15;
      } else {
        f = c ^ (b | ~d);
        k = (7 * i) & 15;
      }
      uint32_t sum = a + f + sine[i] + x[k];
      uint32_t rotated = b + ((sum << kShift[i]) | (sum >> (32 - kShift[i])));
      a = d;
      d = c;
      c = b;
      b = rotated;
    }
    state[0] += a;
    state[1] += b;
    state[2] += c;
    state[3] += d;
  }
  static const char kHex[] = "0123456789abcdef";
  std::string hex;
  for (uint32_t word : state) {
    for (int j = 0; j < 4; ++j) {
      // The high nibble of each byte comes first, and the bytes go from low to high within each
      // word.
      hex += kHex[(word >> (8 * j + 4)) & 15];
      hex += kHex[(word >> (8 * j)) & 15];
    }
  }
  return hex;
}

}  // namespace

// Random messages of every length around the block and padding edges, and
// some long ones, fed whole, in random pieces and from an odd address.
TEST(Md5, RandomMessagesMatchTheReference) {
  // The fixed seed makes every run generate the same messages, so a failure repeats.
  std::mt19937 random(1214);
  std::vector<size_t> lengths;
  for (size_t n = 0; n <= 200; ++n) lengths.push_back(n);
  for (size_t n : {1000u, 4096u, 65537u, 1000003u}) lengths.push_back(n);
  for (size_t length : lengths) {
    // One spare leading byte lets the message start at offset 1, so the whole-buffer digest reads
    // words at odd addresses.
    std::string buffer(length + 1, '\0');
    for (char& c : buffer) c = static_cast<char>(random());
    std::string message = buffer.substr(1);
    std::string expected = ReferenceMd5(message);
    char out[33];
    Md5HexDigest(buffer.data() + 1, length, out);  // unaligned words
    ASSERT_EQ(out, expected) << "length " << length;
    Md5Context context;
    for (size_t at = 0; at < length;) {
      // A piece may be 0; Update ignores it, and the loop simply draws again.
      size_t piece = std::min<size_t>(length - at, random() % 150);
      context.Update(message.data() + at, piece);
      at += piece;
    }
    context.GetHexText(out);
    ASSERT_EQ(out, expected) << "length " << length << " in pieces";
  }
}
