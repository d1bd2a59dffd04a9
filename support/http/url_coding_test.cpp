/*
 * Table tests of UrlEncodeText and UrlDecodeText, covering the decoder's lenient reading of short
 * and non-hex escapes, plus a round trip over every byte value.
 */
#include "support/http/url_coding.h"

#include <gtest/gtest.h>

namespace {

struct CodingCase {
  std::string input;
  std::string expected;
};

TEST(UrlEncodeText, Table) {
  const CodingCase cases[] = {
      {"a b&c~", "a+b%26c~"},
      {"\xE4", "%E4"},
      {"AZaz09-_.", "AZaz09-_."},
      {"/?=%+", "%2F%3F%3D%25%2B"},
      {std::string("\x00\x7F\xFF", 3), "%00%7F%FF"},
      {"", ""},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(UrlEncodeText(c.input), c.expected) << c.input;
  }
}

TEST(UrlDecodeText, Table) {
  const CodingCase cases[] = {
      {"a+b%26c", "a b&c"},
      {"100%", "100"},
      {"%4", "4"},
      {"%zz", "\x53"},       // (35 x 16 + 35) mod 256
      {"%e4%E4", "\xE4\xE4"},  // either case
      {"%%41", "\x54" "1"},  // "%%4": (37 x 16 + 4) mod 256, "%" counting as 37
      {"x%", "x"},
      {"", ""},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(UrlDecodeText(c.input), c.expected) << c.input;
  }
}

// Every byte from 0 to 255 is encoded and then decoded, so each escape must come back exactly, NUL
// and bytes above 0x7F included.
TEST(UrlCoding, RoundTripOfEveryByte) {
  std::string all;
  for (int b = 0; b < 256; ++b) all.push_back(static_cast<char>(b));
  EXPECT_EQ(UrlDecodeText(UrlEncodeText(all)), all);
}

}  // namespace
