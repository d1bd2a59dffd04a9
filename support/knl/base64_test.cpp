#include "support/knl/base64.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

std::string EncodeBytes(const std::string& bytes) {
  std::string out(static_cast<size_t>(Base64EncodeLength(static_cast<int64_t>(bytes.size()))), '\0');
  size_t written = Base64EncodeBlock(reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size(),
                                     out.data());
  EXPECT_LE(written, out.size());
  out.resize(written);
  return out;
}

std::string Decode(const std::string& text) {
  std::string out(static_cast<size_t>(Base64DecodeLength(static_cast<int64_t>(text.size()))), '\0');
  size_t written = Base64DecodeBlock(text.data(), text.size(), reinterpret_cast<uint8_t*>(out.data()));
  EXPECT_LE(written, out.size());
  out.resize(written);
  return out;
}

std::string SampleBytes(size_t length) {
  std::string bytes(length, '\0');
  for (size_t i = 0; i < length; ++i) bytes[i] = static_cast<char>(i * 37 + 11);
  return bytes;
}

struct Rfc4648Vector {
  const char* bytes;
  const char* text;
};

// A vector prints as its input bytes ("empty" for none), which also name the
// listed test, so the names are readable and the same in every run.
void PrintTo(const Rfc4648Vector& v, std::ostream* out) {
  *out << "bytes_" << (v.bytes[0] != 0 ? v.bytes : "empty");
}

class Base64Rfc4648 : public testing::TestWithParam<Rfc4648Vector> {};

}  // namespace

TEST_P(Base64Rfc4648, EncodesAndDecodes) {
  EXPECT_EQ(EncodeBytes(GetParam().bytes), GetParam().text);
  EXPECT_EQ(Decode(GetParam().text), GetParam().bytes);
}

// RFC 4648 section 10 (all shorter than one line).
INSTANTIATE_TEST_SUITE_P(Vectors, Base64Rfc4648,
                         testing::Values(Rfc4648Vector{"", ""}, Rfc4648Vector{"f", "Zg=="},
                                         Rfc4648Vector{"fo", "Zm8="}, Rfc4648Vector{"foo", "Zm9v"},
                                         Rfc4648Vector{"foob", "Zm9vYg=="},
                                         Rfc4648Vector{"fooba", "Zm9vYmE="},
                                         Rfc4648Vector{"foobar", "Zm9vYmFy"}));

namespace {

struct LineCase {
  size_t bytes;
  int32_t size;        // Base64EncodeLength
  size_t written;      // characters written
  size_t lineEnds;     // CR LF pairs in the text
  bool endsWithCrLf;
};

// A case prints as its input length, which also names the listed test.
void PrintTo(const LineCase& c, std::ostream* out) { *out << "bytes_" << c.bytes; }

class Base64Lines : public testing::TestWithParam<LineCase> {};

}  // namespace

TEST_P(Base64Lines, BreaksAfterEvery76CharactersOfCompleteGroups) {
  const LineCase& c = GetParam();
  EXPECT_EQ(Base64EncodeLength(static_cast<int64_t>(c.bytes)), c.size);
  std::string text = EncodeBytes(SampleBytes(c.bytes));
  EXPECT_EQ(text.size(), c.written);
  size_t pairs = 0;
  for (size_t at = text.find("\r\n"); at != std::string::npos; at = text.find("\r\n", at + 2)) {
    ++pairs;
    EXPECT_EQ((at + 2) % 78, 0u) << "line end at " << at;
  }
  EXPECT_EQ(pairs, c.lineEnds);
  EXPECT_EQ(text.size() >= 2 && text.compare(text.size() - 2, 2, "\r\n") == 0, c.endsWithCrLf);
  EXPECT_EQ(Decode(text), SampleBytes(c.bytes));
}

INSTANTIATE_TEST_SUITE_P(
    Lengths, Base64Lines,
    testing::Values(LineCase{0, 0, 0, 0, false}, LineCase{1, 4, 4, 0, false},
                    LineCase{2, 4, 4, 0, false}, LineCase{3, 4, 4, 0, false},
                    // 56 bytes: room for 78 while 76 characters are written.
                    LineCase{56, 78, 76, 0, false},
                    // 57 bytes: one full line and its CR LF even at the end.
                    LineCase{57, 78, 78, 1, true},
                    // 58 bytes: the line, CR LF, then 2 characters and "==".
                    LineCase{58, 82, 82, 1, false}, LineCase{114, 156, 156, 2, true},
                    LineCase{115, 160, 160, 2, false}));

TEST(Base64, DecodeSkipsEverythingOutsideTheAlphabet) {
  EXPECT_EQ(Decode("YW Jj"), "abc");
  EXPECT_EQ(Decode("YWJj\r\n"), "abc");
  EXPECT_EQ(Decode(std::string("Y\0W\x80J\xFFj", 7)), "abc");
  EXPECT_EQ(Decode("=Y=W=J=j="), "abc");
}

TEST(Base64, LeftoversAtTheEnd) {
  EXPECT_EQ(Decode("YQ"), "a");      // 2 characters: 1 byte, padding optional
  EXPECT_EQ(Decode("YWI"), "ab");    // 3 characters: 2 bytes
  EXPECT_EQ(Decode("YWJjZ"), "abc"); // a single leftover character is dropped
  EXPECT_EQ(Decode("Z"), "");
}

TEST(Base64, SizesFollowTheirFormulas) {
  EXPECT_EQ(Base64DecodeLength(0), 0);
  EXPECT_EQ(Base64DecodeLength(1), 3);
  EXPECT_EQ(Base64DecodeLength(4), 3);
  EXPECT_EQ(Base64DecodeLength(5), 6);
  EXPECT_EQ(Base64DecodeLength(-4), 0);
  EXPECT_EQ(Base64EncodeLength(-1), 0);
  // An encoding that would not fit a signed 32-bit count is refused.
  EXPECT_EQ(Base64EncodeLength(int64_t{1} << 31), 0);
}

TEST(Base64, DecoderCarriesGroupsAcrossPieces) {
  std::string text = EncodeBytes(SampleBytes(100));
  for (size_t split = 0; split <= text.size(); ++split) {
    CQorvBase64Decoder decoder;
    std::vector<uint8_t> out(200);
    size_t n = decoder.Feed(text.data(), split, out.data());
    n += decoder.Feed(text.data() + split, text.size() - split, out.data() + n);
    n += decoder.Finish(out.data() + n);
    EXPECT_EQ(std::string(out.begin(), out.begin() + static_cast<long>(n)), SampleBytes(100))
        << split;
  }
}
