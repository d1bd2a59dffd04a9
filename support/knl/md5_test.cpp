#include "support/knl/md5.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>

namespace {

struct Md5Vector {
  const char* message;
  const char* digest;
};

// A vector prints as its message's length (unique in the suite), which also
// names the listed test, so the names are readable and the same in every run.
void PrintTo(const Md5Vector& v, std::ostream* out) {
  *out << "length_" << std::strlen(v.message);
}

class Md5Suite : public testing::TestWithParam<Md5Vector> {};

}  // namespace

TEST_P(Md5Suite, MatchesTheRfc) {
  char out[33];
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

TEST(Md5, PiecewiseFeedingGivesTheSameDigest) {
  std::string message(1000, '\0');
  for (size_t i = 0; i < message.size(); ++i) message[i] = static_cast<char>(i * 31 + 7);
  char whole[33];
  Md5HexDigest(message.data(), message.size(), whole);
  // Pieces that straddle the 64-byte blocks and the 56-byte padding edge.
  for (size_t piece : {1u, 55u, 56u, 63u, 64u, 65u, 300u}) {
    Md5Context context;
    for (size_t offset = 0; offset < message.size(); offset += piece) {
      context.Update(message.data() + offset, std::min(piece, message.size() - offset));
    }
    char out[33];
    context.GetHexText(out);
    EXPECT_STREQ(out, whole) << "piece " << piece;
  }
}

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
  Md5HexDigest(nullptr, 5, out);
  EXPECT_STREQ(out, "d41d8cd98f00b204e9800998ecf8427e");
}
