/*
 * Tests the stream and file Base64 forms against the buffer encoder from base64.h, which serves as
 * the reference output. Stream tests load strings into CQorvStream objects and compare what comes
 * out. File tests write their inputs into a fresh temporary folder for each test, call the file
 * functions with widened paths and read the results back as bytes.
 */
#include "support/knl/base64_forms.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

#include "support/knl/base64.h"

namespace {

// Builds a fixed byte pattern, so every run gets the same bytes and a different seed gives
// different data; for seed 1, byte 0 is 17 >> 1 = 8 and byte 1 is (131 + 17) >> 1 = 74.
std::string Bytes(size_t length, unsigned seed = 1) {
  std::string bytes(length, '\0');
  for (size_t i = 0; i < length; ++i) bytes[i] = static_cast<char>((i * 131 + seed * 17) >> 1);
  return bytes;
}

std::string Encode(const std::string& bytes) {
  // Base64EncodeLength can leave more room than is used (78 for 56 bytes, of which 76 are
  // written), so the text is cut to the count Base64EncodeBlock returns.
  std::string out(static_cast<size_t>(Base64EncodeLength(static_cast<int64_t>(bytes.size()))), '\0');
  out.resize(Base64EncodeBlock(reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size(), out.data()));
  return out;
}

void Fill(CQorvStream& stream, const std::string& bytes) {
  // Clearing first means old content never survives; an empty string leaves the stream cleared
  // with no write, and a short write fails the test.
  stream.Clear();
  if (!bytes.empty()) {
    ASSERT_EQ(stream.Write(bytes.data(), static_cast<uint32_t>(bytes.size())), bytes.size());
  }
}

std::string Content(const CQorvStream& stream) {
  // A stream of size 0 gives the empty string without touching data.
  return stream.size ? std::string(reinterpret_cast<const char*>(stream.data), stream.size) : std::string();
}

// A folder of its own for each test's files.
class Base64Files : public testing::Test {
protected:
  void SetUp() override {
    // mkdtemp fills in the XXXXXX in place, so pattern becomes the new folder's name, and TearDown
    // removes that folder with everything in it.
    char pattern[] = "/tmp/knl_base64_XXXXXX";
    ASSERT_NE(mkdtemp(pattern), nullptr);
    m_dir = pattern;
  }
  void TearDown() override { std::filesystem::remove_all(m_dir); }

  std::string PathOf(const char* name) const { return m_dir + "/" + name; }
  // Each char becomes one char16_t of the same value.
  static std::u16string Wide(const std::string& path) { return std::u16string(path.begin(), path.end()); }
  static void WriteFile(const std::string& path, const std::string& bytes) {
    std::ofstream(path, std::ios::binary) << bytes;
  }
  static std::string ReadFile(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream all;
    all << in.rdbuf();
    return all.str();
  }

  std::string m_dir;
};

}  // namespace

TEST(Base64Stream, EncodesTheWholeInputFromByteZero) {
  // The lengths fall below, at and just past one 57-byte read block, and across many blocks, so
  // reading in blocks must give the same text as encoding in one piece.
  for (size_t length : {0u, 1u, 56u, 57u, 58u, 1000u}) {
    CQorvStream input, output;
    Fill(input, Bytes(length));
    // Prefilling the output shows that the encoder clears it.
    Fill(output, "old content");
    // The input position is ignored: encoding starts at byte 0.
    input.position = input.size / 2;
    ASSERT_TRUE(QorvBase64EncodeStream(&input, &output, nullptr));
    EXPECT_EQ(Content(output), Encode(Bytes(length))) << length;
  }
}

TEST(Base64Stream, DecodesLinesAndLongLinesInWholePieces) {
  std::string bytes = Bytes(750);
  std::string lines = Encode(bytes);
  std::string oneLine;
  for (char c : lines) {
    if (c != '\r' && c != '\n') oneLine += c;
  }
  // 750 bytes make 1000 characters; 256 is a multiple of 4, so each 256-byte piece holds 64 whole
  // groups and the last 232 bytes hold 58 groups.
  ASSERT_EQ(oneLine.size(), 1000u);  // one line of 1000 characters
  // The text is tried as encoded, as one line, with empty lines after it and with an empty line
  // before it.
  for (const std::string& text : {lines, oneLine, lines + "\r\n\r\n", std::string("\n") + lines}) {
    CQorvStream input, output;
    Fill(input, text);
    ASSERT_TRUE(QorvBase64DecodeStream(&input, &output, nullptr));
    EXPECT_EQ(Content(output), bytes);
  }
}

TEST(Base64Stream, EmptyInputGivesAnEmptyOutput) {
  CQorvStream input, output;
  // The output holds "x" first, so a size of 0 afterwards shows it was cleared.
  Fill(output, "x");
  EXPECT_TRUE(QorvBase64DecodeStream(&input, &output, nullptr));
  EXPECT_EQ(output.size, 0u);
  EXPECT_TRUE(QorvBase64EncodeStream(&input, &output, nullptr));
  EXPECT_EQ(output.size, 0u);
}

TEST(Base64Stream, CancelAndNullStreamsFail) {
  CQorvStream input, output;
  Fill(input, Bytes(100));
  // A nonzero cancel flag makes both stream functions fail.
  int32_t cancel = 1;
  EXPECT_FALSE(QorvBase64EncodeStream(&input, &output, &cancel));
  EXPECT_FALSE(QorvBase64DecodeStream(&input, &output, &cancel));
  EXPECT_FALSE(QorvBase64EncodeStream(nullptr, &output, nullptr));
  EXPECT_FALSE(QorvBase64DecodeStream(&input, nullptr, nullptr));
}

TEST_F(Base64Files, RoundTripWithEmptyLinesInBetween) {
  std::string bytes = Bytes(5000, 3);
  WriteFile(PathOf("in.bin"), bytes);
  ASSERT_TRUE(QorvBase64EncodeFile(Wide(PathOf("in.bin")).c_str(), Wide(PathOf("enc.txt")).c_str()));
  std::string text = ReadFile(PathOf("enc.txt"));
  EXPECT_EQ(text, Encode(bytes));
  ASSERT_TRUE(QorvBase64DecodeFile(Wide(PathOf("enc.txt")).c_str(), Wide(PathOf("out.bin")).c_str()));
  EXPECT_EQ(ReadFile(PathOf("out.bin")), bytes);

  // Empty lines (LF or CR LF) between the lines change nothing.
  std::string spaced;
  // Each 78-character slice is one encoded line with its CR LF, and "\n\r\n" adds two empty lines
  // after it.
  for (size_t at = 0; at < text.size(); at += 78) spaced += text.substr(at, 78) + "\n\r\n";
  WriteFile(PathOf("spaced.txt"), spaced);
  ASSERT_TRUE(QorvBase64DecodeFile(Wide(PathOf("spaced.txt")).c_str(), Wide(PathOf("out2.bin")).c_str()));
  EXPECT_EQ(ReadFile(PathOf("out2.bin")), bytes);
}

TEST_F(Base64Files, DecodesUtf16AndLinesLongerThanTheWorkBlock) {
  std::string bytes = Bytes(3000, 5);
  std::string text = Encode(bytes);
  std::string oneLine;
  for (char c : text) {
    if (c != '\r' && c != '\n') oneLine += c;
  }
  // One line of 4000 characters, longer than the 1000-byte work block takes.
  WriteFile(PathOf("long.txt"), oneLine);
  ASSERT_TRUE(QorvBase64DecodeFile(Wide(PathOf("long.txt")).c_str(), Wide(PathOf("long.bin")).c_str()));
  EXPECT_EQ(ReadFile(PathOf("long.bin")), bytes);

  // The same lines as UTF-16 with its byte-order mark, little- and big-endian.
  for (bool little : {true, false}) {
    std::string wide = little ? "\xFF\xFE" : "\xFE\xFF";
    for (char c : text) {
      // Each ASCII character becomes two bytes, the zero byte after it in little-endian and before
      // it in big-endian.
      wide += little ? std::string{c, '\0'} : std::string{'\0', c};
    }
    WriteFile(PathOf("wide.txt"), wide);
    ASSERT_TRUE(QorvBase64DecodeFile(Wide(PathOf("wide.txt")).c_str(), Wide(PathOf("wide.bin")).c_str()));
    EXPECT_EQ(ReadFile(PathOf("wide.bin")), bytes) << (little ? "LE" : "BE");
  }

  // A UTF-8 byte-order mark is dropped.
  WriteFile(PathOf("bom.txt"), "\xEF\xBB\xBF" + text);
  ASSERT_TRUE(QorvBase64DecodeFile(Wide(PathOf("bom.txt")).c_str(), Wide(PathOf("bom.bin")).c_str()));
  EXPECT_EQ(ReadFile(PathOf("bom.bin")), bytes);
}

TEST_F(Base64Files, MissingFilesFail) {
  std::u16string missing = Wide(PathOf("missing"));
  std::u16string out = Wide(PathOf("out"));
  EXPECT_FALSE(QorvBase64EncodeFile(missing.c_str(), out.c_str()));
  EXPECT_FALSE(QorvBase64DecodeFile(missing.c_str(), out.c_str()));
  // A null input path fails as well.
  EXPECT_FALSE(QorvBase64EncodeFile(nullptr, out.c_str()));
  WriteFile(PathOf("in"), "abc");
  // The output folder does not exist.
  std::u16string badOut = Wide(PathOf("no/such/out"));
  EXPECT_FALSE(QorvBase64EncodeFile(Wide(PathOf("in")).c_str(), badOut.c_str()));
  // A folder is no input file.
  EXPECT_FALSE(QorvBase64EncodeFile(Wide(m_dir).c_str(), out.c_str()));
}

TEST_F(Base64Files, Md5OfAFile) {
  // out starts nonempty, so the empty string afterwards shows the failed call cleared it.
  char out[33] = "not touched";
  EXPECT_FALSE(QorvMd5File(Wide(PathOf("missing")).c_str(), out));
  EXPECT_STREQ(out, "");
  WriteFile(PathOf("abc"), "abc");
  EXPECT_TRUE(QorvMd5File(Wide(PathOf("abc")).c_str(), out));
  EXPECT_STREQ(out, "900150983cd24fb0d6963f7d28e17f72");
  WriteFile(PathOf("empty"), "");
  EXPECT_TRUE(QorvMd5File(Wide(PathOf("empty")).c_str(), out));
  EXPECT_STREQ(out, "d41d8cd98f00b204e9800998ecf8427e");
}
