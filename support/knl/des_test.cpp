#include "support/knl/des.h"

#include <gtest/gtest.h>

#include <cstring>
#include <random>

#include "support/knl/crc32.h"
#include "support/knl/des_reference_test.h"
#include <string>
#include <vector>

namespace {

void FromHex(const char* hex, uint8_t out[8]) {
  for (int i = 0; i < 8; ++i) {
    out[i] = static_cast<uint8_t>(std::stoul(std::string(hex + 2 * i, 2), nullptr, 16));
  }
}

std::string ToHex(const uint8_t bytes[8]) {
  static const char kDigits[] = "0123456789ABCDEF";
  std::string text;
  for (int i = 0; i < 8; ++i) {
    text += kDigits[bytes[i] >> 4];
    text += kDigits[bytes[i] & 15];
  }
  return text;
}

struct DesVector {
  const char* key;
  const char* plain;
  const char* cipher;
};

// A vector prints as its key and plain text (unique in the suite), which also
// name the listed test, so the names are readable and the same in every run.
void PrintTo(const DesVector& v, std::ostream* out) {
  *out << "key_" << v.key << "_plain_" << v.plain;
}

class DesKnownAnswer : public testing::TestWithParam<DesVector> {};

}  // namespace

TEST_P(DesKnownAnswer, EncryptsAndDecrypts) {
  uint8_t key[8], plain[8], expected[8], out[8], back[8];
  FromHex(GetParam().key, key);
  FromHex(GetParam().plain, plain);
  FromHex(GetParam().cipher, expected);
  CQorvDes des(key);
  des.EncryptBlock(plain, out);
  EXPECT_EQ(ToHex(out), GetParam().cipher);
  des.DecryptBlock(expected, back);
  EXPECT_EQ(ToHex(back), GetParam().plain);
}

// Published vectors: the worked example of the standard's tutorials, the
// "Now is t" vector, and entries of the NBS validation tables (variable
// plaintext and variable key, with all-parity keys).
INSTANTIATE_TEST_SUITE_P(
    Published, DesKnownAnswer,
    testing::Values(DesVector{"133457799BBCDFF1", "0123456789ABCDEF", "85E813540F0AB405"},
                    DesVector{"0123456789ABCDEF", "4E6F772069732074", "3FA40E8A984D4815"},
                    DesVector{"0E329232EA6D0D73", "8787878787878787", "0000000000000000"},
                    DesVector{"0101010101010101", "8000000000000000", "95F8A5E5DD31D900"},
                    DesVector{"0101010101010101", "4000000000000000", "DD7F121CA5015619"},
                    DesVector{"0101010101010101", "2000000000000000", "2E8653104F3834EA"},
                    DesVector{"8001010101010101", "0000000000000000", "95A8D72813DAA94D"},
                    DesVector{"4001010101010101", "0000000000000000", "0EEC1487DD8C26D5"}));

// Rivest's test: X(i+1) is X(i) enciphered (even i) or deciphered (odd i)
// under the key X(i); after 16 steps the value is fixed.
TEST(Des, RivestIteratedTest) {
  uint8_t x[8];
  FromHex("9474B8E8C73BCA7D", x);
  for (int i = 0; i < 16; ++i) {
    CQorvDes des(x);
    uint8_t next[8];
    if (i % 2 == 0) {
      des.EncryptBlock(x, next);
    } else {
      des.DecryptBlock(x, next);
    }
    std::memcpy(x, next, 8);
  }
  EXPECT_EQ(ToHex(x), "1B1A2DDB4C642438");
}

TEST(Des, ParityBitsOfTheKeyAreIgnored) {
  uint8_t key[8], flipped[8], plain[8] = {1, 2, 3, 4, 5, 6, 7, 8}, a[8], b[8];
  FromHex("133457799BBCDFF1", key);
  for (int i = 0; i < 8; ++i) flipped[i] = key[i] ^ 1;
  CQorvDes(key).EncryptBlock(plain, a);
  CQorvDes(flipped).EncryptBlock(plain, b);
  EXPECT_EQ(ToHex(a), ToHex(b));
}

TEST(Des, EcbWorksBlockByBlockInPlace) {
  uint8_t key[8];
  FromHex("133457799BBCDFF1", key);
  CQorvDes des(key);
  uint8_t data[24];
  for (int i = 0; i < 24; ++i) data[i] = static_cast<uint8_t>(i * 7);
  uint8_t original[24];
  std::memcpy(original, data, sizeof(data));
  des.EncryptEcb(data, 3);
  uint8_t single[8];
  des.EncryptBlock(original + 8, single);
  EXPECT_EQ(std::memcmp(data + 8, single, 8), 0);
  des.DecryptEcb(data, 3);
  EXPECT_EQ(std::memcmp(data, original, sizeof(data)), 0);
}

// Many random keys and blocks: decrypting undoes encrypting, ECB equals
// block by block, and the digest of every cipher block is the one the
// cipher has always produced.
TEST(Des, RandomKeysAndBlocksKeepTheirDigest) {
  std::mt19937 random(11);
  uint32_t digest = 0xFFFFFFFFu;
  for (int k = 0; k < 200; ++k) {
    uint8_t key[8];
    for (uint8_t& b : key) b = static_cast<uint8_t>(random());
    CQorvDes des(key);
    uint8_t data[8 * 16];
    for (uint8_t& b : data) b = static_cast<uint8_t>(random());
    uint8_t ecb[sizeof(data)];
    std::memcpy(ecb, data, sizeof(data));
    des.EncryptEcb(ecb, 16);
    for (int i = 0; i < 16; ++i) {
      uint8_t cipher[8], plain[8];
      des.EncryptBlock(data + 8 * i, cipher);
      ASSERT_EQ(std::memcmp(cipher, ecb + 8 * i, 8), 0);
      des.DecryptBlock(cipher, plain);
      ASSERT_EQ(std::memcmp(plain, data + 8 * i, 8), 0);
    }
    des.DecryptEcb(ecb, 16);
    ASSERT_EQ(std::memcmp(ecb, data, sizeof(data)), 0);
    des.EncryptEcb(ecb, 16);
    digest = Crc32Update(digest, ecb, sizeof(ecb));
  }
  EXPECT_EQ(digest, 0xae8e6084u) << std::hex << digest;
}

// ECB over every count of blocks from 0 to 13 (groups of four, a pair and a
// single block at the end, in every mix) enciphers and deciphers each block
// as the bit-by-bit reference does, for many keys, with blocks around the
// enciphered stretch left alone.
TEST(Des, EcbOfEveryLengthMatchesTheReference) {
  std::mt19937 random(29);
  for (int k = 0; k < 40; ++k) {
    uint8_t key[8];
    for (uint8_t& b : key) b = static_cast<uint8_t>(random());
    CQorvDes des(key);
    for (size_t blocks = 0; blocks <= 13; ++blocks) {
      std::vector<uint8_t> data(8 * (blocks + 2));
      for (uint8_t& b : data) b = static_cast<uint8_t>(random());
      std::vector<uint8_t> expected = data;
      qorv_reference_des::Ecb(key, expected.data() + 8, blocks, false);
      std::vector<uint8_t> ours = data;
      des.EncryptEcb(ours.data() + 8, blocks);
      ASSERT_EQ(ours, expected) << "key " << k << ", " << blocks << " blocks enciphered";
      qorv_reference_des::Ecb(key, expected.data() + 8, blocks, true);
      des.DecryptEcb(ours.data() + 8, blocks);
      ASSERT_EQ(ours, expected) << "key " << k << ", " << blocks << " blocks deciphered";
      ASSERT_EQ(ours, data);
    }
  }
}

namespace {

// Each ECB path in turn: the scalar code (every processor) and the
// sixteen-blocks-at-once code (AVX-512, where the processor has it).
class DesEcbPath : public testing::TestWithParam<bool> {
protected:
  void SetUp() override {
    if (GetParam() && !CQorvDes::VectorPathAvailable()) {
      GTEST_SKIP() << "this processor has no AVX-512 F/BW: only the scalar path is checked";
    }
    CQorvDes::UseVectorPath(GetParam());
  }
  void TearDown() override { CQorvDes::UseVectorPath(true); }
};

}  // namespace

// Counts around the vector's sixteen blocks and the scalar code's four
// (whole groups, masked last groups of every kind, a single block), under
// several keys, one stretch starting off any 8-byte boundary: each block
// enciphered and deciphered as the bit-by-bit reference does, the bytes
// around the stretch left alone, and deciphering gives back the plain text.
TEST_P(DesEcbPath, MatchesTheReferenceOnEveryCount) {
  const size_t kCounts[] = {0, 1, 2, 3, 4, 7, 8, 9, 15, 16, 17, 18, 19, 20, 24, 31, 32, 33, 47, 100, 1000};
  const char* const kKeys[] = {"133457799BBCDFF1", "0123456789ABCDEF", "0101010101010101",
                               "FEFEFEFEFEFEFEFE", "E0E0E0E0F1F1F1F1", "3000000000000000"};
  std::mt19937 random(GetParam() ? 71 : 73);
  for (const char* hexKey : kKeys) {
    uint8_t key[8];
    FromHex(hexKey, key);
    CQorvDes des(key);
    for (size_t blocks : kCounts) {
      for (size_t offset : {size_t{8}, size_t{13}}) {
        std::vector<uint8_t> data(8 * blocks + 2 * offset);
        for (uint8_t& b : data) b = static_cast<uint8_t>(random());
        std::vector<uint8_t> expected = data;
        qorv_reference_des::Ecb(key, expected.data() + offset, blocks, false);
        std::vector<uint8_t> ours = data;
        des.EncryptEcb(ours.data() + offset, blocks);
        ASSERT_EQ(ours, expected) << "key " << hexKey << ", " << blocks << " blocks at " << offset << " enciphered";
        qorv_reference_des::Ecb(key, expected.data() + offset, blocks, true);
        des.DecryptEcb(ours.data() + offset, blocks);
        ASSERT_EQ(ours, expected) << "key " << hexKey << ", " << blocks << " blocks at " << offset << " deciphered";
        ASSERT_EQ(ours, data);
      }
    }
  }
}

// Both paths give, for many random keys and counts, the cipher of the
// single-block calls (held to the published vectors above), and decipher
// it back.
TEST_P(DesEcbPath, EqualsBlockByBlockForRandomKeys) {
  std::mt19937 random(GetParam() ? 5 : 6);
  for (int k = 0; k < 50; ++k) {
    uint8_t key[8];
    for (uint8_t& b : key) b = static_cast<uint8_t>(random());
    CQorvDes des(key);
    const size_t blocks = 1 + random() % 70;
    std::vector<uint8_t> data(8 * blocks);
    for (uint8_t& b : data) b = static_cast<uint8_t>(random());
    std::vector<uint8_t> ecb = data;
    des.EncryptEcb(ecb.data(), blocks);
    for (size_t i = 0; i < blocks; ++i) {
      uint8_t cipher[8];
      des.EncryptBlock(data.data() + 8 * i, cipher);
      ASSERT_EQ(std::memcmp(cipher, ecb.data() + 8 * i, 8), 0) << "key " << k << ", block " << i << " of " << blocks;
    }
    des.DecryptEcb(ecb.data(), blocks);
    ASSERT_EQ(ecb, data) << "key " << k << ", " << blocks << " blocks";
  }
}

INSTANTIATE_TEST_SUITE_P(Paths, DesEcbPath, testing::Values(false, true),
                         [](const testing::TestParamInfo<bool>& info) { return info.param ? "Vector" : "Scalar"; });
