#include "support/http/http_credentials.h"

#include <gtest/gtest.h>

namespace {

TEST(MakeBasicCredentials, EncodesUserColonPassword) {
  std::string out;
  ASSERT_TRUE(MakeBasicCredentials("Aladdin", "open sesame", out));
  EXPECT_EQ(out, "QWxhZGRpbjpvcGVuIHNlc2FtZQ==");  // the example of RFC 7617
}

TEST(MakeBasicCredentials, EmptyUserGivesNoCredentials) {
  std::string out = "stale";
  EXPECT_TRUE(MakeBasicCredentials("", "secret", out));
  EXPECT_TRUE(out.empty());
}

TEST(MakeBasicCredentials, NullTextsAreRefused) {
  std::string out = "stale";
  EXPECT_FALSE(MakeBasicCredentials(nullptr, "p", out));
  EXPECT_TRUE(out.empty());
  EXPECT_FALSE(MakeBasicCredentials("u", nullptr, out));
}

// 372 bytes of "user:password" fit the 512-byte field (508 with the line
// ends the encoder counts), 373 do not; the text goes out on one line.
TEST(MakeBasicCredentials, LengthLimitAndOneLine) {
  std::string out;
  const std::string user(300, 'u');
  ASSERT_TRUE(MakeBasicCredentials(user.c_str(), std::string(71, 'p').c_str(), out));
  EXPECT_EQ(out.size(), 496u);
  EXPECT_EQ(out.find_first_of("\r\n"), std::string::npos);
  EXPECT_FALSE(MakeBasicCredentials(user.c_str(), std::string(72, 'p').c_str(), out));
  EXPECT_TRUE(out.empty());
}

}  // namespace
