#include "support/knl/base64.h"

#include <gtest/gtest.h>

#include <cstring>
#include <random>
#include <string>
#include <string_view>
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

namespace {

// The coder as it was before it was rewritten for speed, kept as the
// reference the fast one must match on every input.
namespace before {

constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

std::string Encode(const std::string& bytes) {
  const auto* data = reinterpret_cast<const uint8_t*>(bytes.data());
  std::string out;
  size_t groups = bytes.size() / 3;
  for (size_t g = 0; g < groups; ++g) {
    const uint8_t* p = data + 3 * g;
    uint32_t v = (static_cast<uint32_t>(p[0]) << 16) | (static_cast<uint32_t>(p[1]) << 8) | p[2];
    out += kAlphabet[(v >> 18) & 63];
    out += kAlphabet[(v >> 12) & 63];
    out += kAlphabet[(v >> 6) & 63];
    out += kAlphabet[v & 63];
    if ((g + 1) % 19 == 0) {
      out += "\r\n";
    }
  }
  size_t tail = bytes.size() - 3 * groups;
  if (tail > 0) {
    const uint8_t* p = data + 3 * groups;
    uint32_t v = static_cast<uint32_t>(p[0]) << 16;
    if (tail == 2) {
      v |= static_cast<uint32_t>(p[1]) << 8;
    }
    out += kAlphabet[(v >> 18) & 63];
    out += kAlphabet[(v >> 12) & 63];
    out += tail == 2 ? kAlphabet[(v >> 6) & 63] : '=';
    out += '=';
  }
  return out;
}

// Every byte outside the alphabet is skipped; 4 values make 3 bytes; a
// leftover of 3 or 2 values makes 2 or 1 bytes.
std::string Decode(const std::string& text) {
  std::string out;
  uint32_t bits = 0;
  int count = 0;
  for (char c : text) {
    const char* at = c != '\0' ? std::strchr(kAlphabet, c) : nullptr;
    if (at == nullptr) {
      continue;
    }
    bits = (bits << 6) | static_cast<uint32_t>(at - kAlphabet);
    if (++count == 4) {
      out += static_cast<char>(bits >> 16);
      out += static_cast<char>(bits >> 8);
      out += static_cast<char>(bits);
      bits = 0;
      count = 0;
    }
  }
  if (count == 3) {
    out += static_cast<char>(bits >> 10);
    out += static_cast<char>(bits >> 2);
  } else if (count == 2) {
    out += static_cast<char>(bits >> 4);
  }
  return out;
}

}  // namespace before

std::string HexOf(const std::string& bytes) {
  static const char kHex[] = "0123456789abcdef";
  std::string hex;
  for (unsigned char c : bytes) {
    hex += kHex[c >> 4];
    hex += kHex[c & 15];
  }
  return hex;
}

struct OddText {
  std::string_view text;
  const char* hex;  // the decoded bytes
};

// Texts with blanks, line ends, padding in odd places, foreign bytes and
// leftovers, with what the decoder gave for them before it was rewritten.
const OddText kOddTexts[] = {
    {"", ""},
    {"=", ""},
    {"====", ""},
    {"YQ==", "61"},
    {"YQ=", "61"},
    {"YQ", "61"},
    {"Y", ""},
    {"YQ==YQ==", "610610"},  // padding does not end the data: it is skipped
    {"YQ=YQ=", "610610"},
    {"Zm9v\r\nYmFy", "666f6f626172"},
    {" Zm9v YmFy ", "666f6f626172"},
    {"Zm9v\tYmFy\n", "666f6f626172"},
    {"Zm9vY", "666f6f"},
    {"Zm9vYm", "666f6f62"},
    {"Zm9vYmE", "666f6f6261"},
    {"Zm-9_v", "666f6f"},  // the URL-safe alphabet is foreign
    {std::string_view("Zm\0009v", 5), "666f6f"},
    {"Zm\x80\xff" "9v", "666f6f"},
    {"YWJj=ZGVm", "616263646566"},
    {"!!!!", ""},
    {"YWJ\nj", "616263"},
    {"====YWJj", "616263"},
    {"Y=W=J=j", "616263"},
    {"\r\n\r\n", ""},
    {"////", "ffffff"},
    {"++++", "fbefbe"},
    {"AAAA", "000000"},
    {"AA==", "00"},
    {"AAA=", "0000"},
    {"A===", ""},
    {"Zg==Zg", "660660"},
    {".Zm.9v.", "666f6f"},
    {"Zm9vYmFyZm9vYmFyZm9vYmFyZm9vYmFyZm9vYmFyZm9vYmFyZm9vYmFyZm9vYmFyZm9vYmFyZm9vYmFy",
     "666f6f626172666f6f626172666f6f626172666f6f626172666f6f626172666f6f626172666f6f626172666f6f"
     "626172666f6f626172666f6f626172"},
    {"Zm9vYmFyZm9vYmFyZm9vYmFyZm9vYmFyZm9vYmFyZm9vYmFyZm9vYmFyZm9vYmFyZm9vYmFyZm9vYmFyZ",
     "666f6f626172666f6f626172666f6f626172666f6f626172666f6f626172666f6f626172666f6f626172666f6f"
     "626172666f6f626172666f6f626172"},
    {"z", ""},
    {"zz", "cf"},
    {"zzz", "cf3c"},
    {"zzzz", "cf3cf3"},
    {"Zm9v YmFy Zm9v YmFy Zm9v YmFy Zm9v", "666f6f626172666f6f626172666f6f626172666f6f"},
};

}  // namespace

TEST(Base64, OddTextsDecodeAsBefore) {
  for (const OddText& odd : kOddTexts) {
    std::string text(odd.text);
    EXPECT_EQ(HexOf(Decode(text)), odd.hex) << HexOf(text);
    EXPECT_EQ(HexOf(before::Decode(text)), odd.hex) << HexOf(text);
    // The same text fed one byte at a time.
    CQorvBase64Decoder decoder;
    std::string pieces(text.size() + 3, '\0');
    size_t n = 0;
    for (char c : text) {
      n += decoder.Feed(&c, 1, reinterpret_cast<uint8_t*>(pieces.data()) + n);
    }
    n += decoder.Finish(reinterpret_cast<uint8_t*>(pieces.data()) + n);
    pieces.resize(n);
    EXPECT_EQ(HexOf(pieces), odd.hex) << HexOf(text);
  }
}

// Random bytes of every length up to a few lines and some long ones encode
// as before; their texts, and the texts with foreign bytes, blanks and
// padding sprinkled in or cut anywhere, decode as before.
TEST(Base64, RandomInputsMatchTheCoderBeforeIt) {
  std::mt19937 random(20261214);
  std::vector<size_t> lengths;
  for (size_t n = 0; n <= 300; ++n) lengths.push_back(n);
  for (size_t n : {1000u, 4095u, 4096u, 65537u}) lengths.push_back(n);
  const std::string noise = std::string("=\r\n \t.-_!\x80\xff", 11) + std::string(1, '\0');
  for (size_t length : lengths) {
    std::string bytes(length, '\0');
    for (char& c : bytes) c = static_cast<char>(random());
    std::string text = Encode(bytes);
    ASSERT_EQ(text, before::Encode(bytes)) << "length " << length;
    ASSERT_EQ(Decode(text), bytes) << "length " << length;

    std::string noisy;
    for (char c : text) {
      if (random() % 7 == 0) noisy += noise[random() % noise.size()];
      noisy += c;
    }
    noisy.resize(noisy.size() - (noisy.empty() ? 0 : random() % std::min<size_t>(noisy.size(), 6)));
    ASSERT_EQ(Decode(noisy), before::Decode(noisy)) << "length " << length;
    // Split anywhere and fed in two pieces.
    size_t split = noisy.empty() ? 0 : random() % (noisy.size() + 1);
    CQorvBase64Decoder decoder;
    std::string pieces(noisy.size() + 3, '\0');
    auto* out = reinterpret_cast<uint8_t*>(pieces.data());
    size_t n = decoder.Feed(noisy.data(), split, out);
    n += decoder.Feed(noisy.data() + split, noisy.size() - split, out + n);
    n += decoder.Finish(out + n);
    pieces.resize(n);
    ASSERT_EQ(pieces, before::Decode(noisy)) << "length " << length << " split " << split;
  }
}
