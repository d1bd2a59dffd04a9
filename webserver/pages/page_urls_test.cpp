/*
 * Tests the redirect-target and password-digest checks of page_urls.h with tables of inputs and
 * expected answers.
 */
#include "webserver/pages/page_urls.h"

#include <gtest/gtest.h>

#include "foundation/strings.h"

namespace {

TEST(PageUrlsTest, RedirectTargetsStayOnTheSite) {
  struct Case {
    std::u16string url;
    bool local;
  };
  // The cases cover relative and absolute paths, schemes in any case, a blank before a scheme, a
  // tab inside one, "//" and backslashes, CR and LF, and the length limit on both sides: 2048
  // characters pass, 2049 fail.
  const Case cases[] = {
      {u"Index.html", true},
      {u"/Index.html?robot=robby", true},
      {u"Articles.html?id=3&redirect_url=%2FIndex.html", true},
      {u"Index.html?next=http://x", true},  // a colon after "?" is not a scheme
      {u"../Index.html", true},
      {u"", false},
      {u"https://example.invalid/", false},
      {u"HTTP://example.invalid/", false},
      {u"javascript:alert(1)", false},
      {u" javascript:alert(1)", false},  // browsers drop the blank first
      {u"//example.invalid/", false},    // scheme-relative: another host
      {u"/\\example.invalid/", false},   // browsers read "\" as "/"
      {u"\\\\example.invalid", false},
      {u"Index.html\r\nSet-Cookie: x=1", false},
      {u"Index.html\nx", false},
      {u"java\tscript:alert(1)", false},
      {u"data:text/html,<script>", false},
      {std::u16string(2049, u'a'), false},
      {std::u16string(2048, u'a'), true},
  };
  for (const Case& c : cases) {
    // The message shows at most 60 characters of the URL, so the long cases stay readable.
    EXPECT_EQ(IsLocalRedirectTarget(c.url), c.local) << ToUtf8(c.url.substr(0, 60));
  }
  // A rejected target gives the fallback; an accepted one comes back unchanged.
  EXPECT_EQ(LocalRedirectTarget(u"https://evil/", u"/Index.html"), u"/Index.html");
  EXPECT_EQ(LocalRedirectTarget(u"Talks.html?page=2", u"/Index.html"), u"Talks.html?page=2");
}

TEST(PageUrlsTest, PasswordDigestTextIs32LowerCaseHexDigits) {
  EXPECT_TRUE(IsPasswordDigestText(u"9098b617171e5464c43a69093fed6963"));
  // Upper-case hex fails, as do 31 and 33 digits, typed text and the empty string.
  EXPECT_FALSE(IsPasswordDigestText(u"90DAD17FCFF9DC007EECF3757E79146E"));
  EXPECT_FALSE(IsPasswordDigestText(u"90a2a1e4c5438f9948b1074c459f469"));
  EXPECT_FALSE(IsPasswordDigestText(u"9013977eacc7e45bc755dcb13be9f87f2"));
  EXPECT_FALSE(IsPasswordDigestText(u"secret-password-typed-in-clear!!"));
  EXPECT_FALSE(IsPasswordDigestText(u""));
}

}  // namespace
