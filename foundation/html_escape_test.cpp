/*
 * Table tests for the three encoders. Each row gives an input and what the encoders should make of
 * it, covering empty text, references already in the text, layout characters, control characters
 * and characters outside the basic plane.
 */
#include "foundation/html_escape.h"

#include <gtest/gtest.h>

namespace {

TEST(HtmlEscape, Table) {
  struct {
    std::u16string text;
    std::u16string escaped;
    std::u16string encodedText;
  } cases[] = {
      {u"", u"", u""},
      {u"plain", u"plain", u"plain"},
      {u"a<b>&\"c'", u"a&lt;b&gt;&amp;&quot;c&#39;", u"a&lt;b&gt;&amp;&quot;c'"},
      {u"&lt;", u"&amp;lt;", u"&amp;lt;"},
      {u"x y\r\nz", u"x y\r\nz", u"x&nbsp;y<br />z"},
      {u"\u4E2D\U0001F600", u"\u4E2D\U0001F600", u"\u4E2D\U0001F600"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(QorvHtmlEscape(c.text), c.escaped);
    EXPECT_EQ(QorvHtmlEncodeText(c.text), c.encodedText);
  }
}

TEST(JsStringEscape, Table) {
  struct {
    std::u16string text;
    std::u16string escaped;
  } cases[] = {
      {u"GetArticle.html?id=5", u"GetArticle.html?id=5"},
      {u"a'b\"c\\d", u"a\\'b\\\"c\\\\d"},
      {u"</script><b>", u"\\u003C/script\\u003E\\u003Cb\\u003E"},
      {u"x&y", u"x\\u0026y"},
      {u"l1\r\nl2\t\u2028\u2029", u"l1\\u000D\\u000Al2\\u0009\\u2028\\u2029"},
      {u"\u4E2D", u"\u4E2D"},
      {u"a\x7F" u"b\x1F", u"a\\u007Fb\\u001F"},  // DEL and the last control byte
      {u"~\x80", u"~\x80"},                       // either side of them
  };
  for (const auto& c : cases) {
    EXPECT_EQ(QorvJsStringEscape(c.text), c.escaped);
  }
}

}  // namespace
