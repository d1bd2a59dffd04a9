#include "support/knl/lzw.h"

#include <gtest/gtest.h>

#include <cstring>
#include <map>
#include <random>
#include <string>
#include <vector>

#include "support/knl/bit_stream.h"
#include "support/knl/crc32.h"
#include "support/knl/des_reference_test.h"

namespace {

struct Packed {
  int result = -1;
  std::string bytes;
  int resets = 0;
};

std::string StreamContent(const CQorvStream& stream) {
  return stream.size ? std::string(reinterpret_cast<const char*>(stream.data), stream.size) : std::string();
}

void FillStream(CQorvStream& stream, const std::string& bytes) {
  stream.Clear();
  if (!bytes.empty()) stream.Write(bytes.data(), static_cast<uint32_t>(bytes.size()));
}

Packed Pack(const std::string& input, int mode = 0, const std::string& key = "", int bits = 13) {
  CQorvStream in, out;
  FillStream(in, input);
  CQorvLZW packer;
  packer.SetKey(reinterpret_cast<const uint8_t*>(key.data()), key.size());
  packer.SetMaxBits(bits);
  Packed packed;
  packed.result = packer.Compress(&in, &out, mode, nullptr);
  packed.bytes = StreamContent(out);
  packed.resets = packer.GetResetCount();
  return packed;
}

Packed Unpack(const std::string& input, const std::string& key = "", int64_t limit = 0) {
  CQorvStream in, out;
  FillStream(in, input);
  CQorvLZW packer;
  packer.SetKey(reinterpret_cast<const uint8_t*>(key.data()), key.size());
  packer.SetMaxUnpacked(limit);
  Packed unpacked;
  unpacked.result = packer.Expand(&in, &out, nullptr);
  unpacked.bytes = StreamContent(out);
  unpacked.resets = packer.GetResetCount();
  return unpacked;
}

std::string RandomBytes(size_t length, unsigned alphabet, unsigned seed) {
  std::mt19937 random(seed);
  std::string bytes(length, '\0');
  for (char& c : bytes) c = static_cast<char>('a' + random() % alphabet);
  if (alphabet > 26) {
    for (char& c : bytes) c = static_cast<char>(random());
  }
  return bytes;
}

std::string Text(size_t length) {
  static const char* kWords[] = {"the", "question", "answer", "robot", "knowledge", "base", "of",
                                 "web", "site", "visitor", "asks", "and", "server", "returns",
                                 "article", "keyword", "score", "talk", "log", "user"};
  std::mt19937 random(7);
  std::string text;
  text.reserve(length + 16);
  while (text.size() < length) {
    text += kWords[random() % 20];
    text += random() % 12 == 0 ? ".\r\n" : " ";
  }
  text.resize(length);
  return text;
}

std::string Header(const std::string& packed) { return packed.substr(0, kQorvLzwHeaderSize); }

void SetLength(std::string& packed, int64_t length) {
  for (int i = 0; i < 8; ++i) packed[16 + i] = static_cast<char>(static_cast<uint64_t>(length) >> (8 * i));
}

std::string Hex(const std::string& bytes) {
  static const char kDigits[] = "0123456789ABCDEF";
  std::string text;
  for (unsigned char c : bytes) {
    if (!text.empty()) text += ' ';
    text += kDigits[c >> 4];
    text += kDigits[c & 15];
  }
  return text;
}

}  // namespace

TEST(Lzw, EmptyInputPacksToHeaderAndOneByte) {
  Packed packed = Pack("");
  ASSERT_EQ(packed.result, kQorvLzwOk);
  ASSERT_EQ(packed.bytes.size(), 33u);
  std::string expected("LZWC01\0\0", 8);
  expected += '\x0D';
  expected += std::string(23, '\0');
  EXPECT_EQ(Header(packed.bytes), expected);
  EXPECT_EQ(Hex(packed.bytes.substr(32)), "80");  // the end code: bits 1, 0, 0
}

TEST(Lzw, ThreeLettersPackToTheWorkedExample) {
  Packed packed = Pack("abc", 0x10000 | 0);
  ASSERT_EQ(packed.result, kQorvLzwOk);
  EXPECT_EQ(Hex(packed.bytes.substr(32)), "30 98 8C 70");
  EXPECT_EQ(packed.bytes[16], 3);  // unpacked length
  EXPECT_EQ(packed.bytes[24], 0);  // the low 16 bits of the mode
  EXPECT_EQ(packed.bytes[25], 0);
}

TEST(Lzw, ModeOneFillsWholeBlocksAndWritesItsMode) {
  Packed empty = Pack("", 1);
  ASSERT_EQ(empty.result, kQorvLzwOk);
  EXPECT_EQ(empty.bytes.size(), 40u);
  EXPECT_EQ(empty.bytes[24], 1);
  for (size_t length = 0; length < 40; ++length) {
    Packed packed = Pack(Text(length), 1, "key");
    ASSERT_EQ(packed.result, kQorvLzwOk);
    size_t body = packed.bytes.size() - kQorvLzwHeaderSize;
    EXPECT_GT(body, 0u);
    EXPECT_EQ(body % 8, 0u) << length;
  }
}

namespace {

struct RoundTripCase {
  const char* name;
  std::string input;
  bool forcesResets;
};

const std::vector<RoundTripCase>& RoundTripInputs() {
  static const std::vector<RoundTripCase> cases = {
      {"empty", "", false},
      {"one_byte", "x", false},
      {"two_bytes", "\0\xFF", false},
      {"all_byte_values", [] { std::string s; for (int i = 0; i < 256; ++i) s += static_cast<char>(i); return s; }(), false},
      // Two symbols at random: a run of short new strings fills the
      // dictionary again and again.
      {"two_symbols_resets", RandomBytes(300000, 2, 11), true},
      {"random_bytes", RandomBytes(65536, 256, 12), true},
      {"zeros", std::string(100000, '\0'), false},
      {"text_5MiB", Text(5 * 1024 * 1024), true},
  };
  return cases;
}

class LzwRoundTrip : public testing::TestWithParam<std::tuple<size_t, int>> {};

}  // namespace

TEST_P(LzwRoundTrip, UnpacksToTheInput) {
  const RoundTripCase& c = RoundTripInputs()[std::get<0>(GetParam())];
  int mode = std::get<1>(GetParam());
  std::string key = mode == 1 ? "connection key" : "";
  Packed packed = Pack(c.input, mode, key);
  ASSERT_EQ(packed.result, kQorvLzwOk);
  EXPECT_EQ(packed.resets > 0, c.forcesResets) << packed.resets;
  Packed unpacked = Unpack(packed.bytes, key);
  ASSERT_EQ(unpacked.result, kQorvLzwOk);
  EXPECT_EQ(unpacked.resets, packed.resets);
  EXPECT_TRUE(unpacked.bytes == c.input);
}

INSTANTIATE_TEST_SUITE_P(Inputs, LzwRoundTrip,
                         testing::Combine(testing::Range<size_t>(0, 8), testing::Values(0, 1)),
                         [](const testing::TestParamInfo<std::tuple<size_t, int>>& info) {
                           return std::string(RoundTripInputs()[std::get<0>(info.param)].name) +
                                  "_mode" + std::to_string(std::get<1>(info.param));
                         });

// Every prefix of one input at B = 9 (a reset every 255 codes): among them
// are inputs that end right after a reset and inputs whose end sequence
// itself empties the dictionary.
TEST(Lzw, EveryLengthAroundResetsRoundTripsAtNineBits) {
  std::string input = RandomBytes(3000, 4, 21);
  int lastResets = 0;
  int lengthsThatReset = 0;
  for (size_t length = 0; length <= input.size(); ++length) {
    std::string prefix = input.substr(0, length);
    for (int mode : {0, 1}) {
      Packed packed = Pack(prefix, mode, "k", 9);
      ASSERT_EQ(packed.result, kQorvLzwOk);
      ASSERT_EQ(packed.bytes[8], 9);
      Packed unpacked = Unpack(packed.bytes, "k");
      ASSERT_EQ(unpacked.result, kQorvLzwOk) << "length " << length << " mode " << mode;
      ASSERT_TRUE(unpacked.bytes == prefix) << "length " << length << " mode " << mode;
      if (mode == 0) {
        lengthsThatReset += packed.resets > lastResets;
        lastResets = packed.resets;
      }
    }
  }
  EXPECT_GE(lengthsThatReset, 3);
}

TEST(Lzw, ExpanderTakesTheWidthFromTheHeader) {
  std::string input = RandomBytes(40000, 4, 31) + Text(40000);
  for (int bits = 9; bits <= 15; ++bits) {
    Packed packed = Pack(input, 0, "", bits);
    ASSERT_EQ(packed.result, kQorvLzwOk) << bits;
    Packed unpacked = Unpack(packed.bytes);
    ASSERT_EQ(unpacked.result, kQorvLzwOk) << bits;
    EXPECT_TRUE(unpacked.bytes == input) << bits;
  }
}

TEST(Lzw, HeaderOnlyStream) {
  // A header that promises data and no code after it is a cut stream.
  std::string header = Header(Pack("abc").bytes);
  Packed unpacked = Unpack(header);
  EXPECT_EQ(unpacked.result, kQorvLzwFailed);
  EXPECT_EQ(unpacked.bytes, "");
  // One that promises nothing is an empty stream.
  Packed empty = Unpack(Header(Pack("").bytes));
  EXPECT_EQ(empty.result, kQorvLzwOk);
  EXPECT_EQ(empty.bytes, "");
  std::string mode1 = Header(Pack("abc", 1).bytes);
  EXPECT_EQ(Unpack(mode1).result, kQorvLzwFailed);  // no block to decipher
}

TEST(Lzw, EndCodeFirstIsEmptyDataOnly) {
  std::string endFirst = Pack("").bytes;  // header, then the end code
  SetLength(endFirst, 5);
  EXPECT_EQ(Unpack(endFirst).result, kQorvLzwFailed);
  SetLength(endFirst, 0);
  EXPECT_EQ(Unpack(endFirst).result, kQorvLzwOk);
}

namespace {

struct BadHeaderCase {
  const char* name;
  size_t offset;
  std::string bytes;
  int result;
};

// A case prints as its name, so the listed test names are readable and
// the same in every run.
void PrintTo(const BadHeaderCase& c, std::ostream* out) { *out << c.name; }

class LzwBadHeader : public testing::TestWithParam<BadHeaderCase> {};

}  // namespace

TEST_P(LzwBadHeader, FailsAtOnce) {
  const BadHeaderCase& c = GetParam();
  std::string packed = Pack(Text(500)).bytes;
  packed.replace(c.offset, c.bytes.size(), c.bytes);
  Packed unpacked = Unpack(packed);
  EXPECT_NE(unpacked.result, kQorvLzwOk);
  if (c.result >= 0) {
    EXPECT_EQ(unpacked.result, c.result);
    EXPECT_EQ(unpacked.bytes, "");
  }
}

INSTANTIATE_TEST_SUITE_P(
    Cases, LzwBadHeader,
    testing::Values(BadHeaderCase{"foreign_magic", 0, "LZWC02", kQorvLzwBadData},
                    BadHeaderCase{"no_nul_after_magic", 6, "X", kQorvLzwBadData},
                    BadHeaderCase{"width_8", 8, "\x08", kQorvLzwBadData},
                    BadHeaderCase{"width_16", 8, "\x10", kQorvLzwBadData},
                    BadHeaderCase{"width_negative", 8, "\x8D", kQorvLzwBadData},
                    BadHeaderCase{"negative_length", 16, std::string(8, '\xFF'), kQorvLzwBadData},
                    BadHeaderCase{"length_8_GiB", 16, std::string("\0\0\0\0\x02\0\0\0", 8), kQorvLzwBadData},
                    BadHeaderCase{"length_above_default_limit", 16, std::string("\0\0\0\x20\0\0\0\0", 8), kQorvLzwBadData},
                    // Deciphering plain codes fails one way or another.
                    BadHeaderCase{"mode_1_on_plain_codes", 24, "\x01", -1}),
    [](const testing::TestParamInfo<BadHeaderCase>& info) { return info.param.name; });

TEST(Lzw, ShortOrEmptyInputFails) {
  std::string packed = Pack("abc").bytes;
  for (size_t length : {0u, 1u, 7u, 31u}) {
    EXPECT_EQ(Unpack(packed.substr(0, length)).result, kQorvLzwBadData) << length;
  }
}

TEST(Lzw, ByteSevenAndReservedBytesAreIgnored) {
  std::string input = Text(1000);
  std::string packed = Pack(input).bytes;
  packed[7] = 'X';
  packed[9] = '\x55';
  packed[27] = '\x66';
  Packed unpacked = Unpack(packed);
  ASSERT_EQ(unpacked.result, kQorvLzwOk);
  EXPECT_EQ(unpacked.bytes, input);
}

TEST(Lzw, CallersLimitBoundsTheHeaderLength) {
  std::string input = Text(10000);
  std::string packed = Pack(input).bytes;
  EXPECT_EQ(Unpack(packed, "", 9999).result, kQorvLzwBadData);
  Packed exact = Unpack(packed, "", 10000);
  EXPECT_EQ(exact.result, kQorvLzwOk);
  EXPECT_EQ(exact.bytes, input);
}

// A few kilobytes of packed zeros stand for megabytes: the expander builds
// no more than the header says, and the header no more than the limit.
TEST(Lzw, PackedBombIsBounded) {
  std::string zeros(8 * 1024 * 1024, '\0');
  std::string packed = Pack(zeros).bytes;
  ASSERT_LT(packed.size(), 16384u);
  EXPECT_EQ(Unpack(packed, "", 1024 * 1024).result, kQorvLzwBadData);
  SetLength(packed, 1024 * 1024);  // a header that understates its data
  Packed unpacked = Unpack(packed);
  EXPECT_EQ(unpacked.result, kQorvLzwFailed);
  EXPECT_LE(unpacked.bytes.size(), 1024u * 1024u);
}

TEST(Lzw, DataLongerOrShorterThanItsHeaderFails) {
  std::string input = Text(3000);
  std::string packed = Pack(input).bytes;
  for (int64_t length : {int64_t{0}, int64_t{1}, int64_t{2999}, int64_t{3001}, int64_t{100000}}) {
    std::string changed = packed;
    SetLength(changed, length);
    EXPECT_EQ(Unpack(changed).result, kQorvLzwFailed) << length;
  }
}

TEST(Lzw, TruncatedStreamsFailOrGiveTheWholeInput) {
  std::string input = Text(2000) + RandomBytes(1000, 4, 5);
  for (int mode : {0, 1}) {
    std::string packed = Pack(input, mode, "key").bytes;
    for (size_t length = 0; length < packed.size(); ++length) {
      Packed unpacked = Unpack(packed.substr(0, length), "key");
      // Cutting only the padding of the last byte can leave every code.
      if (unpacked.result == kQorvLzwOk) {
        EXPECT_EQ(unpacked.bytes, input) << "mode " << mode << " length " << length;
      } else {
        EXPECT_LT(unpacked.bytes.size(), input.size());
      }
    }
  }
}

TEST(Lzw, CorruptedStreamsNeverOverrunTheirLength) {
  std::string input = Text(1500);
  std::string packed = Pack(input).bytes;
  std::mt19937 random(99);
  int failures = 0;
  for (size_t at = kQorvLzwHeaderSize; at < packed.size(); ++at) {
    for (int round = 0; round < 3; ++round) {
      std::string damaged = packed;
      damaged[at] = static_cast<char>(damaged[at] ^ static_cast<char>(1 + random() % 255));
      Packed unpacked = Unpack(damaged);
      EXPECT_LE(unpacked.bytes.size(), input.size());
      if (unpacked.result == kQorvLzwOk) {
        EXPECT_EQ(unpacked.bytes.size(), input.size());
      } else {
        ++failures;
      }
    }
  }
  EXPECT_GT(failures, 0);
}

namespace {

// A code stream written by hand: a header, then codes of given widths.
std::string Handmade(const std::vector<std::pair<uint32_t, int>>& bits, int64_t length) {
  CQorvStream out;
  QorvLzwHeader header;
  header.unpackedLength = length;
  uint8_t headerBytes[kQorvLzwHeaderSize];
  QorvLzwWriteHeader(header, headerBytes);
  CQorvBitStream writer;
  writer.Attach(&out, true);
  out.Write(headerBytes, sizeof(headerBytes));
  for (auto [value, count] : bits) writer.WriteBits(value, count);
  writer.Flush();
  return StreamContent(out);
}

}  // namespace

TEST(Lzw, UnknownCodesFail) {
  // "a", then code 259 (flag 1, 3 in 2 bits) while 257 is the next code.
  EXPECT_EQ(Unpack(Handmade({{'a', 9}, {0b111, 3}, {0b100, 3}}, 4)).result, kQorvLzwBadData);
  // A dictionary code as the very first code.
  EXPECT_EQ(Unpack(Handmade({{0b101, 3}, {0b100, 3}}, 4)).result, kQorvLzwBadData);
  // The code being defined is fine: "a", 257 -> "a" + "aa".
  Packed good = Unpack(Handmade({{'a', 9}, {0b101, 3}, {0b1000, 4}}, 3));
  EXPECT_EQ(good.result, kQorvLzwOk);
  EXPECT_EQ(good.bytes, "aaa");
}

TEST(Lzw, StreamThatEndsWithoutItsEndCodeIsShort) {
  Packed unpacked = Unpack(Handmade({{'a', 9}, {'b', 9}}, 3));
  EXPECT_EQ(unpacked.result, kQorvLzwFailed);
  EXPECT_EQ(unpacked.bytes, "ab");
}

TEST(Lzw, KeyMatters) {
  std::string input = Text(4000);
  std::string packed = Pack(input, 1, "alpha").bytes;
  Packed right = Unpack(packed, "alpha");
  ASSERT_EQ(right.result, kQorvLzwOk);
  EXPECT_EQ(right.bytes, input);
  Packed wrong = Unpack(packed, "beta");
  EXPECT_FALSE(wrong.result == kQorvLzwOk && wrong.bytes == input);
  Packed none = Unpack(packed, "");
  EXPECT_FALSE(none.result == kQorvLzwOk && none.bytes == input);
  // Key bytes fold onto the 8 key positions: a ninth byte XORs position 0.
  // (DES ignores the lowest bit of each key byte, so the test flips another.)
  std::string nine = Pack(input, 1, std::string("ABCDEFGH") + '\x02').bytes;
  EXPECT_NE(nine, Pack(input, 1, "ABCDEFGH").bytes);
  EXPECT_EQ(Unpack(nine, std::string("CBCDEFGH")).bytes, input);  // 'A' ^ 2 == 'C'
}

TEST(Lzw, CancelFlagStopsBothDirections) {
  CQorvStream in, out, back;
  FillStream(in, Text(1000));
  int32_t cancel = 1;
  CQorvLZW packer;
  EXPECT_EQ(packer.Compress(&in, &out, 0, &cancel), kQorvLzwFailed);
  cancel = 0;
  ASSERT_EQ(CQorvLZW().Compress(&in, &out, 0, &cancel), kQorvLzwOk);
  cancel = 1;
  EXPECT_EQ(CQorvLZW().Expand(&out, &back, &cancel), kQorvLzwFailed);
}

TEST(Lzw, NullStreamsFail) {
  CQorvStream stream;
  EXPECT_EQ(CQorvLZW().Compress(nullptr, &stream, 0, nullptr), kQorvLzwBadData);
  EXPECT_EQ(CQorvLZW().Compress(&stream, nullptr, 0, nullptr), kQorvLzwBadData);
  EXPECT_EQ(CQorvLZW().Expand(nullptr, &stream, nullptr), kQorvLzwBadData);
  EXPECT_EQ(CQorvLZW().Expand(&stream, nullptr, nullptr), kQorvLzwBadData);
}

TEST(Lzw, ExpandLeavesItsInputAlone) {
  std::string input = Text(2000);
  CQorvStream in, out;
  FillStream(in, Pack(input, 1, "k").bytes);
  std::string before = StreamContent(in);
  in.position = 5;
  CQorvLZW packer;
  packer.SetKey(reinterpret_cast<const uint8_t*>("k"), 1);
  ASSERT_EQ(packer.Expand(&in, &out, nullptr), kQorvLzwOk);
  EXPECT_EQ(StreamContent(in), before);
  EXPECT_EQ(StreamContent(out), input);
}

TEST(Lzw, CompressPacksFromByteZeroAndReplacesTheOutput) {
  CQorvStream in, out;
  FillStream(in, "abc");
  in.position = 3;
  FillStream(out, std::string(100, 'z'));
  ASSERT_EQ(CQorvLZW().Compress(&in, &out, 0, nullptr), kQorvLzwOk);
  EXPECT_EQ(StreamContent(out), Pack("abc").bytes);
}

TEST(Lzw, IsCompressedLooksAtTheHeaderOnly) {
  CQorvStream stream;
  EXPECT_FALSE(QorvLzwIsCompressed(nullptr));
  EXPECT_FALSE(QorvLzwIsCompressed(&stream));
  FillStream(stream, Pack("abc").bytes.substr(0, 31));
  stream.position = 10;
  EXPECT_FALSE(QorvLzwIsCompressed(&stream));
  EXPECT_EQ(stream.position, 10u);
  FillStream(stream, Pack("abc").bytes);
  EXPECT_EQ(stream.position, stream.size);
  EXPECT_TRUE(QorvLzwIsCompressed(&stream));
  EXPECT_EQ(stream.position, stream.size);
  FillStream(stream, Header(Pack("abc").bytes));
  EXPECT_TRUE(QorvLzwIsCompressed(&stream));
  stream.data[6] = 'x';
  EXPECT_FALSE(QorvLzwIsCompressed(&stream));
}

// Packs inputs of many sizes and kinds, in both modes and at two widths,
// with a fresh packer each time and with one packer kept across every call
// (packing and unpacking in turn, other keys between). The kept packer must
// give the same bytes, and the digest of all packed bytes is the one the
// format has always produced.
TEST(Lzw, KeptPackerMatchesFreshOnesAndTheFormatsDigest) {
  const size_t kSizes[] = {0, 1, 2, 3, 7, 8, 9, 63, 255, 256, 257, 1000, 4095, 4096, 4097, 12000, 70000, 200000};
  const unsigned kAlphabets[] = {2, 26, 256};
  CQorvLZW kept;
  uint32_t digest = 0xFFFFFFFFu;
  unsigned seed = 1;
  for (int bits : {9, 13}) {
    for (int mode : {0, 1}) {
      for (unsigned alphabet : kAlphabets) {
        for (size_t size : kSizes) {
          std::string input = alphabet == 26 && size % 2 == 0 ? Text(size) : RandomBytes(size, alphabet, ++seed);
          std::string key = mode == 1 ? RandomBytes(seed % 13, 256, seed) : std::string();
          Packed fresh = Pack(input, mode, key, bits);
          ASSERT_EQ(fresh.result, kQorvLzwOk);

          CQorvStream in, out, back;
          FillStream(in, input);
          kept.SetKey(reinterpret_cast<const uint8_t*>(key.data()), key.size());
          kept.SetMaxBits(bits);
          ASSERT_EQ(kept.Compress(&in, &out, mode, nullptr), kQorvLzwOk);
          ASSERT_EQ(StreamContent(out), fresh.bytes) << "size " << size << " alphabet " << alphabet
                                               << " mode " << mode << " bits " << bits;
          ASSERT_EQ(kept.GetResetCount(), fresh.resets);
          ASSERT_EQ(kept.Expand(&out, &back, nullptr), kQorvLzwOk);
          ASSERT_EQ(StreamContent(back), input);
          kept.SetKey(nullptr, 0);  // another key in between
          digest = Crc32Update(digest, fresh.bytes.data(), fresh.bytes.size());
        }
      }
    }
  }
  EXPECT_EQ(digest, 0xfa590094u) << std::hex << digest;
}

namespace {

// The unpacker as it was before strings were copied out of the output: each
// code's string rebuilt by walking its prefix chain, entries of (prefix,
// byte). The same decisions in the same order (width, end code, resets,
// unknown codes, the header's length), so that its result, its bytes (also
// the partial ones of a failure) and its reset count are what the kept
// unpacker must give for any stream, sound or damaged.
Packed ChainUnpack(const std::string& input, const std::string& key = "",
                   int64_t limit = kQorvLzwDefaultMaxUnpacked) {
  static const int32_t kSizes[7] = {673, 1321, 3061, 5021, 13441, 26491, 40961};
  Packed result;
  auto done = [&](int code) {
    result.result = code;
    return result;
  };
  QorvLzwHeader header;
  if (input.size() < kQorvLzwHeaderSize ||
      !QorvLzwReadHeader(reinterpret_cast<const uint8_t*>(input.data()), header)) {
    return done(kQorvLzwBadData);
  }
  if (header.unpackedLength < 0 || header.unpackedLength > limit ||
      header.unpackedLength > static_cast<int64_t>(UINT32_MAX)) {
    return done(kQorvLzwBadData);
  }
  const uint64_t length = static_cast<uint64_t>(header.unpackedLength);
  std::string codes = input.substr(kQorvLzwHeaderSize);
  if (header.mode == 1) {
    if (codes.empty() || codes.size() % 8 != 0) {
      return done(kQorvLzwFailed);
    }
    uint8_t desKey[8];
    std::memset(desKey, kQorvLzwKeyFill, 8);
    for (size_t i = 0; i < key.size(); ++i) desKey[i % 8] ^= static_cast<uint8_t>(key[i]);
    CQorvDes des(desKey);
    des.DecryptEcb(reinterpret_cast<uint8_t*>(codes.data()), codes.size() / 8);
  }
  if (header.maxBits < 9 || header.maxBits > 15) {
    return done(kQorvLzwBadData);
  }
  const int32_t tableSize = kSizes[header.maxBits - 9];
  const int32_t maxCode = (1 << header.maxBits) - 1;
  std::vector<std::pair<int32_t, uint8_t>> entries(static_cast<size_t>(tableSize));
  size_t bit = 0;
  const size_t bits = codes.size() * 8;
  auto readBit = [&]() { return (static_cast<uint8_t>(codes[bit / 8]) >> (7 - bit % 8)) & 1; };
  auto read = [&](int width) -> int32_t {
    if (bit >= bits) return -1;
    const bool dictionary = readBit() != 0;
    const int n = dictionary ? width : 8;
    if (bit + 1 + static_cast<size_t>(n) > bits) return -1;
    ++bit;
    int32_t value = 0;
    for (int i = 0; i < n; ++i, ++bit) value = (value << 1) | readBit();
    return dictionary ? value + 256 : value;
  };
  auto stringOf = [&](int32_t code) {
    std::string s;
    while (code >= 257) {
      s += static_cast<char>(entries[static_cast<size_t>(code)].second);
      code = entries[static_cast<size_t>(code)].first;
    }
    s += static_cast<char>(code);
    return std::string(s.rbegin(), s.rend());
  };
  int32_t nextCode = 257;
  int width = 2;
  int32_t old = 0;
  auto startEpoch = [&](int32_t code) {
    if (code >= 257) return kQorvLzwBadData;
    if (result.bytes.size() + 1 > length) return kQorvLzwFailed;
    result.bytes += static_cast<char>(code);
    old = code;
    return kQorvLzwOk;
  };
  int32_t code = read(width);
  if (code == -1 || code == 256) {
    return done(length == 0 ? kQorvLzwOk : kQorvLzwFailed);
  }
  int status = startEpoch(code);
  if (status != kQorvLzwOk) return done(status);
  for (;;) {
    if (nextCode > maxCode) {
      ++result.resets;
      nextCode = 257;
      width = 2;
      code = read(width);
      if (code == -1 || code == 256) break;
      if ((status = startEpoch(code)) != kQorvLzwOk) return done(status);
    }
    const int32_t d = read(width);
    if (d == -1 || d == 256) break;
    std::string s;
    if (d < nextCode) {
      s = stringOf(d);
    } else if (d == nextCode) {
      s = stringOf(old);
      s += s[0];
    } else {
      return done(kQorvLzwBadData);
    }
    if (result.bytes.size() + s.size() > length) return done(kQorvLzwFailed);
    result.bytes += s;
    if (nextCode <= maxCode) {
      entries[static_cast<size_t>(nextCode)] = {old, static_cast<uint8_t>(s[0])};
      ++nextCode;
      if ((1 << width) <= nextCode - 254) ++width;
    }
    old = d;
  }
  return done(result.bytes.size() == length ? kQorvLzwOk : kQorvLzwFailed);
}

void ExpectSameAsChainUnpack(const std::string& packed, const std::string& key,
                             const std::string& what) {
  Packed chain = ChainUnpack(packed, key);
  Packed kept = Unpack(packed, key);
  ASSERT_EQ(kept.result, chain.result) << what;
  ASSERT_EQ(kept.bytes.size(), chain.bytes.size()) << what;
  ASSERT_TRUE(kept.bytes == chain.bytes) << what;
  ASSERT_EQ(kept.resets, chain.resets) << what;
}

}  // namespace

// Unpacking copies each string out of what the output already holds; the
// bytes, results and reset counts are those of the prefix-chain unpacker
// on sound streams of every width, both modes and many kinds of input
// (long runs, text, random bytes, inputs across several resets), and on
// the same streams damaged: flipped bits, cuts, and a header length too
// small or too large.
TEST(Lzw, UnpackingMatchesThePrefixChainUnpacker) {
  struct Input {
    const char* name;
    std::string bytes;
  };
  std::string runs;
  for (int i = 0; i < 400; ++i) runs += std::string(static_cast<size_t>(i % 37 + 1), static_cast<char>('a' + i % 3));
  const Input inputs[] = {
      {"empty", ""},
      {"one byte", "x"},
      {"one long run", std::string(30000, 'z')},
      {"runs", runs},
      {"text", Text(60000)},
      {"two letters", RandomBytes(50000, 2, 11)},
      {"random bytes", RandomBytes(40000, 256, 12)},
      {"text then random", Text(20000) + RandomBytes(20000, 256, 13) + Text(5000)},
  };
  std::mt19937 random(2024);
  for (const Input& input : inputs) {
    for (int bits : {9, 13, 15}) {
      for (int mode : {0, 1}) {
        const std::string key = mode == 1 ? "secret" : "";
        const std::string what = std::string(input.name) + " bits " + std::to_string(bits) +
                                 " mode " + std::to_string(mode);
        Packed packed = Pack(input.bytes, mode, key, bits);
        ASSERT_EQ(packed.result, kQorvLzwOk) << what;
        ExpectSameAsChainUnpack(packed.bytes, key, what);
        EXPECT_EQ(Unpack(packed.bytes, key).bytes, input.bytes) << what;
        if (mode == 1 || packed.bytes.size() <= kQorvLzwHeaderSize) {
          continue;
        }
        const size_t codeBytes = packed.bytes.size() - kQorvLzwHeaderSize;
        for (int round = 0; round < 6; ++round) {
          std::string damaged = packed.bytes;
          const size_t at = kQorvLzwHeaderSize + random() % codeBytes;
          damaged[at] = static_cast<char>(damaged[at] ^ (1 << (random() % 8)));
          ExpectSameAsChainUnpack(damaged, key, what + " flipped at " + std::to_string(at));
          ExpectSameAsChainUnpack(packed.bytes.substr(0, kQorvLzwHeaderSize + random() % codeBytes),
                                  key, what + " cut");
        }
        const int64_t size = static_cast<int64_t>(input.bytes.size());
        for (int64_t length : {size - 1, size + 1, size / 2, int64_t{0}}) {
          std::string relabelled = packed.bytes;
          SetLength(relabelled, length);
          ExpectSameAsChainUnpack(relabelled, key, what + " length " + std::to_string(length));
        }
      }
    }
  }
}

namespace {

// The packer as it was when its dictionary was one table of T(B) slots per
// width probed from h = (c << (B - 8)) ^ prefix in steps of T - h, its
// codes written a word at a time and mode 1 enciphered block by block (here
// with the bit-by-bit reference DES). Kept only here, as the reference the
// packer's bytes, results and reset counts are held to: the format's every
// bit, and the inputs it cannot pack, are what that packer made of them.
struct ReferenceEntry {
  uint32_t stamp = 0;
  uint32_t key = 0;
  int32_t value = 0;
};

Packed ReferencePack(const std::string& input, int32_t mode, const std::string& key, int bits) {
  static const int32_t kSizes[7] = {673, 1321, 3061, 5021, 13441, 26491, 40961};
  Packed packed;
  if (bits < 9 || bits > 15) {
    packed.result = kQorvLzwBadData;
    return packed;
  }
  const int32_t tableSize = kSizes[bits - 9];
  const int32_t maxCode = (1 << bits) - 1;
  std::vector<ReferenceEntry> table(static_cast<size_t>(tableSize));
  uint32_t generation = 1;
  int32_t nextCode = 257;
  int width = 2;
  std::string& out = packed.bytes;
  out.assign(kQorvLzwHeaderSize, '\0');
  QorvLzwHeader header;
  header.maxBits = bits;
  header.unpackedLength = static_cast<int64_t>(input.size());
  header.mode = static_cast<uint16_t>(mode & 0xFFFF);
  QorvLzwWriteHeader(header, reinterpret_cast<uint8_t*>(out.data()));

  uint64_t held = 0;
  int count = 0;
  auto put = [&](uint32_t value, int n) {
    held = (held << n) | (value & ((1u << n) - 1u));
    count += n;
    if (count >= 32) {
      count -= 32;
      const auto word = static_cast<uint32_t>(held >> count);
      for (int shift = 24; shift >= 0; shift -= 8) out += static_cast<char>(word >> shift);
      held &= (uint64_t{1} << count) - 1u;
    }
  };
  auto emit = [&](int32_t code) {
    if (code < 256) {
      put(static_cast<uint32_t>(code), 9);
    } else {
      put((1u << width) | static_cast<uint32_t>(code - 256), width + 1);
    }
  };
  auto resetDictionary = [&]() {
    if (nextCode > maxCode) ++packed.resets;
    ++generation;
    nextCode = 257;
    width = 2;
  };
  auto growWidth = [&](int32_t code) {
    if ((1 << width) <= code - 255) ++width;
  };
  auto findSlot = [&](int32_t prefix, uint8_t c) -> int32_t {
    int32_t h = (static_cast<int32_t>(c) << (bits - 8)) ^ prefix;
    const int32_t step = h == 0 ? 1 : tableSize - h;
    const uint32_t wanted = (static_cast<uint32_t>(prefix) << 8) | c;
    for (int32_t probes = 0; probes < tableSize; ++probes) {
      if (h < 0 || h >= tableSize) break;
      const ReferenceEntry& entry = table[static_cast<size_t>(h)];
      if (entry.stamp != generation || entry.key == wanted) return h;
      h -= step;
      if (h < 0) h += tableSize;
    }
    return -1;
  };
  auto advanceEndSequence = [&]() {
    if (nextCode > maxCode) {
      resetDictionary();
    } else {
      growWidth(nextCode);
      ++nextCode;
    }
  };

  const auto* bytes = reinterpret_cast<const uint8_t*>(input.data());
  const size_t size = input.size();
  size_t next = 0;
  int32_t prefix = next < size ? bytes[next++] : 256;
  for (;;) {
    if (nextCode > maxCode) {
      resetDictionary();
      emit(prefix);
      prefix = next < size ? bytes[next++] : 256;
    }
    if (next >= size) break;
    const uint8_t c = bytes[next++];
    const int32_t slot = findSlot(prefix, c);
    if (slot < 0) {
      packed.result = kQorvLzwBadData;
      return packed;
    }
    ReferenceEntry& entry = table[static_cast<size_t>(slot)];
    if (entry.stamp == generation) {
      prefix = entry.value;
      continue;
    }
    if (nextCode <= maxCode) {
      growWidth(nextCode);
      entry = ReferenceEntry{generation, (static_cast<uint32_t>(prefix) << 8) | c, nextCode};
      ++nextCode;
    }
    emit(prefix);
    prefix = c;
  }
  advanceEndSequence();
  if (prefix != 256) emit(prefix);
  advanceEndSequence();
  emit(256);
  const int tail = (count + 7) / 8;
  const uint64_t padded = held << (8 * tail - count);
  for (int i = tail - 1; i >= 0; --i) out += static_cast<char>(padded >> (8 * i));

  if (header.mode == 1) {
    out.resize(kQorvLzwHeaderSize + (out.size() - kQorvLzwHeaderSize + 7) / 8 * 8, '\0');
    uint8_t desKey[8];
    std::memset(desKey, kQorvLzwKeyFill, sizeof(desKey));
    for (size_t i = 0; i < key.size(); ++i) desKey[i % 8] ^= static_cast<uint8_t>(key[i]);
    qorv_reference_des::Ecb(desKey, reinterpret_cast<uint8_t*>(out.data()) + kQorvLzwHeaderSize,
                            (out.size() - kQorvLzwHeaderSize) / 8, false);
  }
  packed.result = kQorvLzwOk;
  return packed;
}

// An input the reference cannot pack at width 14. There T = 26491 = 59 x
// 449, so a pair whose first slot h = (c << 6) ^ prefix is a multiple of
// 449 is probed only over the 59 multiples of 449. Each pair below (a
// literal prefix and a byte) starts on a different one of them, so once 59
// of them are in the dictionary the next lookup of such a pair finds
// neither it nor a free slot. At every other width the table size is prime
// and every probe sees the whole table.
std::string InputThatFillsAProbeCycleAtWidth14() {
  std::string input;
  for (int multiple = 1; 449 * multiple < (1 << 14); ++multiple) {
    const int home = 449 * multiple;
    for (int top = 0; top < 4; ++top) {
      const int prefix = (home & 63) | (top << 6);
      const int c = (home >> 6) ^ (prefix >> 6);
      input += static_cast<char>(prefix);
      input += static_cast<char>(c);
    }
  }
  return input;
}

// One packing by the packer under test (a kept one and, when `fresh`, a new
// one) against the reference: the same result, the same bytes (also the
// partial ones of a failure), the same reset count; what packed unpacks.
void ExpectSameAsReferencePack(CQorvLZW& kept, const std::string& input, int32_t mode,
                               const std::string& key, int bits, bool fresh, const std::string& what) {
  const Packed reference = ReferencePack(input, mode, key, bits);
  CQorvStream in, out, back;
  FillStream(in, input);
  kept.SetKey(reinterpret_cast<const uint8_t*>(key.data()), key.size());
  kept.SetMaxBits(bits);
  ASSERT_EQ(kept.Compress(&in, &out, mode, nullptr), reference.result) << what;
  ASSERT_EQ(out.size, reference.bytes.size()) << what;
  ASSERT_TRUE(StreamContent(out) == reference.bytes) << what;
  if (reference.result == kQorvLzwOk) {
    ASSERT_EQ(kept.GetResetCount(), reference.resets) << what;
    ASSERT_EQ(kept.Expand(&out, &back, nullptr), kQorvLzwOk) << what;
    ASSERT_TRUE(StreamContent(back) == input) << what;
  }
  if (fresh) {
    const Packed packed = Pack(input, mode, key, bits);
    ASSERT_EQ(packed.result, reference.result) << what << " (fresh packer)";
    ASSERT_TRUE(packed.bytes == reference.bytes) << what << " (fresh packer)";
  }
}

}  // namespace

// The packer against the reference over inputs of many kinds and sizes
// (from empty to 300,000 bytes: random bytes, two letters, text, one long
// run, a block repeated), at every width from 9 to 15, in modes 0 and 1
// with keys of every length up to 12 (and modes 2 and 0x10001 on small
// inputs), with one packer kept across all of them (unpacking in between,
// as a kept packer does) and fresh ones on the smaller inputs. The large
// inputs fill and empty the dictionary many times at every width.
TEST(Lzw, PackingMatchesTheReferencePacker) {
  const size_t kSizes[] = {0, 1, 2, 3, 8, 9, 100, 255, 256, 257, 1000, 4096, 6144, 20000, 65536, 300000};
  struct Kind {
    const char* name;
    std::string (*make)(size_t size, unsigned seed);
  };
  const Kind kinds[] = {
      {"random bytes", [](size_t size, unsigned seed) { return RandomBytes(size, 256, seed); }},
      {"two letters", [](size_t size, unsigned seed) { return RandomBytes(size, 2, seed); }},
      {"text", [](size_t size, unsigned) { return Text(size); }},
      {"one run", [](size_t size, unsigned) { return std::string(size, 'r'); }},
      {"repeated block",
       [](size_t size, unsigned seed) {
         const std::string block = RandomBytes(1500, 256, seed);
         std::string bytes;
         while (bytes.size() < size) bytes += block;
         return bytes.substr(0, size);
       }},
  };
  CQorvLZW kept;
  unsigned seed = 100;
  for (int bits = 9; bits <= 15; ++bits) {
    for (const Kind& kind : kinds) {
      for (size_t size : kSizes) {
        const std::string input = kind.make(size, ++seed);
        std::vector<int32_t> modes = {0};
        if (size <= 65536 || seed % 3 == 0) modes.push_back(1);
        if (size <= 1000) {
          modes.push_back(2);
          modes.push_back(0x10001);
        }
        for (int32_t mode : modes) {
          const std::string key = (mode & 0xFFFF) == 1 ? RandomBytes(seed % 13, 256, seed) : std::string();
          const std::string what = std::string(kind.name) + " size " + std::to_string(size) + " bits " +
                                   std::to_string(bits) + " mode " + std::to_string(mode);
          ExpectSameAsReferencePack(kept, input, mode, key, bits, size <= 6144, what);
        }
      }
    }
  }
}

// Every length of one input up to 1500 bytes at widths 9 and 10 (a reset
// every 255 or 767 codes), so that inputs end at every point of an epoch:
// right before and after a reset, and where the end sequence itself empties
// the dictionary.
TEST(Lzw, PackingMatchesTheReferenceAtEveryLengthAroundResets) {
  const std::string input = RandomBytes(1500, 4, 77) + RandomBytes(1500, 256, 78);
  CQorvLZW kept;
  for (int bits : {9, 10}) {
    for (size_t length = 0; length <= input.size(); ++length) {
      ExpectSameAsReferencePack(kept, input.substr(0, length), 0, "", bits, false,
                                "length " + std::to_string(length) + " bits " + std::to_string(bits));
    }
  }
}

// Width 14 fails to pack the input that fills one of its probe cycles, as it
// always has, with the same bytes written before the failure; the other
// widths pack it. Widths outside 9 to 15 are refused by both.
TEST(Lzw, PackingFailsWhereTheReferenceFails) {
  const std::string input = InputThatFillsAProbeCycleAtWidth14();
  ASSERT_EQ(ReferencePack(input, 0, "", 14).result, kQorvLzwBadData);
  CQorvLZW kept;
  for (int bits = 8; bits <= 16; ++bits) {
    for (int32_t mode : {0, 1}) {
      for (const std::string& bytes : {input, input + Text(5000), Text(3000) + input}) {
        ExpectSameAsReferencePack(kept, bytes, mode, "k", bits, true,
                                  "bits " + std::to_string(bits) + " mode " + std::to_string(mode) +
                                      " size " + std::to_string(bytes.size()));
      }
    }
  }
}

namespace {

// The format's rules written out plainly, with a std::map for the
// dictionary: what any packer of the default width must write, bit for
// bit, whatever structure it finds its strings in.
std::string PlainPack(const std::string& input, int* resets) {
  constexpr int kBits = kQorvLzwDefaultBits;
  constexpr int32_t kMaxCode = (1 << kBits) - 1;
  std::string out(kQorvLzwHeaderSize, '\0');
  QorvLzwHeader header;
  header.unpackedLength = static_cast<int64_t>(input.size());
  QorvLzwWriteHeader(header, reinterpret_cast<uint8_t*>(out.data()));
  std::map<uint32_t, int32_t> dictionary;
  int32_t nextCode = 257;
  int width = 2;
  *resets = 0;
  std::vector<bool> bits;
  auto emit = [&](int32_t code) {
    const bool literal = code < 256;
    const int n = literal ? 8 : width;
    const uint32_t value = literal ? static_cast<uint32_t>(code) : static_cast<uint32_t>(code - 256);
    bits.push_back(!literal);
    for (int i = n - 1; i >= 0; --i) bits.push_back(((value >> i) & 1u) != 0);
  };
  // One more code: the width grows first when 2^w <= n - 255; past the
  // last code the dictionary is emptied instead.
  auto advance = [&]() {
    if (nextCode > kMaxCode) {
      ++*resets;
      dictionary.clear();
      nextCode = 257;
      width = 2;
    } else {
      if ((1 << width) <= nextCode - 255) ++width;
      ++nextCode;
    }
  };
  size_t next = 0;
  int32_t prefix = input.empty() ? 256 : static_cast<uint8_t>(input[next++]);
  for (;;) {
    if (nextCode > kMaxCode) {
      advance();
      emit(prefix);
      prefix = next < input.size() ? static_cast<uint8_t>(input[next++]) : 256;
    }
    if (next >= input.size()) break;
    const auto c = static_cast<uint8_t>(input[next++]);
    const uint32_t key = static_cast<uint32_t>(prefix) << 8 | c;
    const auto found = dictionary.find(key);
    if (found != dictionary.end()) {
      prefix = found->second;
      continue;
    }
    dictionary[key] = nextCode;
    advance();
    emit(prefix);
    prefix = c;
  }
  advance();
  if (prefix != 256) emit(prefix);
  advance();
  emit(256);
  while (bits.size() % 8 != 0) bits.push_back(false);
  for (size_t i = 0; i < bits.size(); i += 8) {
    int byte = 0;
    for (size_t j = 0; j < 8; ++j) byte = byte << 1 | (bits[i + j] ? 1 : 0);
    out += static_cast<char>(byte);
  }
  return out;
}

}  // namespace

// The packer of the default width against the plain rules over a table of
// inputs: empty and one byte; random bytes (a new code for almost every
// byte) of every length around each width step (code 255 + 2^w) and around
// the dictionary's reset and the one after it; long runs of one byte; text;
// and a megabyte of text that empties the dictionary many times. One packer
// is kept across them in the order given (large inputs before small ones,
// so whatever a large one leaves behind would show in the next) and a new
// one packs each too; everything packed unpacks to its input.
TEST(Lzw, PackingMatchesThePlainRulesOnEdgeSizes) {
  struct Case {
    std::string name;
    std::string input;
  };
  std::vector<Case> cases = {{"empty", ""}, {"one byte", "q"}, {"one NUL", std::string(1, '\0')}};
  unsigned seed = 500;
  for (int w = 2; w <= 13; ++w) {
    const size_t step = 255 + (size_t{1} << w);
    for (size_t size = step - 3; size <= step + 3; ++size) {
      cases.push_back({"random bytes " + std::to_string(size), RandomBytes(size, 256, ++seed)});
    }
  }
  // Random bytes give one code a byte: the dictionary fills at 7935 codes.
  for (size_t around : {size_t{7935}, size_t{2 * 7935}}) {
    for (size_t size = around - 3; size <= around + 4; ++size) {
      cases.push_back({"random bytes at a reset " + std::to_string(size), RandomBytes(size, 256, ++seed)});
    }
  }
  for (size_t size : {size_t{2}, size_t{100}, size_t{4097}, size_t{70000}, size_t{1} << 20}) {
    cases.push_back({"run of " + std::to_string(size), std::string(size, 'z')});
    cases.push_back({"text of " + std::to_string(size), Text(size)});
    cases.push_back({"two letters " + std::to_string(size), RandomBytes(size, 2, ++seed)});
  }
  cases.push_back({"random bytes of 300000", RandomBytes(300000, 256, ++seed)});
  cases.push_back({"small after large", Text(150)});

  CQorvLZW kept;
  for (const Case& c : cases) {
    int resets = 0;
    const std::string expected = PlainPack(c.input, &resets);
    CQorvStream in, out, back;
    FillStream(in, c.input);
    ASSERT_EQ(kept.Compress(&in, &out, 0, nullptr), kQorvLzwOk) << c.name;
    ASSERT_TRUE(StreamContent(out) == expected) << c.name;
    EXPECT_EQ(kept.GetResetCount(), resets) << c.name;
    const Packed fresh = Pack(c.input);
    ASSERT_TRUE(fresh.bytes == expected) << c.name << " (new packer)";
    ASSERT_EQ(kept.Expand(&out, &back, nullptr), kQorvLzwOk) << c.name;
    ASSERT_TRUE(StreamContent(back) == c.input) << c.name;
  }
}
