/*
 * Tests the pager, link rows, message page and URL builders through their public calls, comparing
 * whole output strings where the shape matters and looking for fragments where only escaping is
 * checked. The pager's expected strings are assembled from small helpers that rebuild exactly what
 * BuildPageLinks writes for each page number.
 */
#include "webserver/http/page_links.h"

#include <gtest/gtest.h>

#include <memory>

#include "foundation/strings.h"
#include "webserver/http/web_server.h"

namespace {

// Each number ends with "\r\n" because BuildPageLinks writes a line break after every page number,
// whether or not it is the current one.
std::u16string Active(int n) { return u"<a class=\"STYLE_PAGER_ACTIVED\">" + FromUtf8(std::to_string(n)) + u"</a>\r\n"; }
std::u16string Link(const std::u16string& base, int n) {
  std::u16string number = FromUtf8(std::to_string(n));
  return u"<a href=\"" + base + u"page=" + number + u"\">" + number + u"</a>\r\n";
}
// Expected numbers from first to last inclusive, the current one as an anchor without href and the
// others as links on base.
std::u16string Range(const std::u16string& base, int first, int last, int current) {
  std::u16string out;
  for (int n = first; n <= last; ++n) out += n == current ? Active(n) : Link(base, n);
  return out;
}

class PageLinksTest : public ::testing::Test {
protected:
  // The request line only gives the request its path; the window is always 10, and the request's
  // own query ("?page=4" below) is not part of the links' base, which is the escaped path plus
  // "?".
  std::u16string Pager(const std::u16string& url, const std::u16string& extra, int current,
                       int count) {
    CQorvHttpRequest request;
    int32_t status = 0;
    EXPECT_TRUE(request.ParseRequestLine(u"GET " + url + u" HTTP/1.1", status));
    std::u16string out;
    m_server.BuildPageLinks(request, extra, current, count, 10, out);
    return out;
  }
  CQorvWebServer m_server;
};

TEST_F(PageLinksTest, PagerTable) {
  const std::u16string base = u"/Talks.html?";
  const std::u16string first = u"<a href=\"/Talks.html?page=1\">First Page</a>";
  struct Case {
    int current;
    int count;
    std::u16string expected;
  };
  // Traced with half = 5: page 12 of 30 gives 7 to 16; with 0 pages last becomes 0 and the loop
  // writes nothing, leaving only the two fixed line breaks; page 30 gives 25 to 34, cut to 30 and
  // shifted back to 21.
  const Case cases[] = {
      // 30 pages, page 12: first link, 7 to 16, last link.
      {12, 30,
       first + u"\r\n" + Range(base, 7, 16, 12) +
           u"<a href=\"/Talks.html?page=30\">Page 30</a>\r\n"},
      {1, 1, u"\r\n" + Active(1) + u"\r\n"},
      {1, 0, u"\r\n\r\n"},
      // On the last page and when the window reaches it: no last link.
      {30, 30, first + u"\r\n" + Range(base, 21, 30, 30) + u"\r\n"},
      {26, 30, first + u"\r\n" + Range(base, 21, 30, 26) + u"\r\n"},
      {3, 30, u"\r\n" + Range(base, 1, 10, 3) +
                  u"<a href=\"/Talks.html?page=30\">Page 30</a>\r\n"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(Pager(u"/Talks.html?page=4", u"", c.current, c.count), c.expected)
        << c.current << "/" << c.count;
  }
}

TEST_F(PageLinksTest, ExtraQueryAndEscapedPath) {
  // The extra query comes before "page=", joined by "&".
  std::u16string out = Pager(u"/Logs.html", u"user=ann", 1, 2);
  EXPECT_NE(out.find(u"<a href=\"/Logs.html?user=ann&page=2\">2</a>"), std::u16string::npos)
      << ToUtf8(out);
  // The path is percent-decoded by the request, so its decoded quote and angle brackets must reach
  // the href escaped.
  out = Pager(u"/%22%3E%3Cscript%3E.html", u"", 1, 2);
  EXPECT_EQ(out.find(u"<script>"), std::u16string::npos) << ToUtf8(out);
  EXPECT_NE(out.find(u"/&quot;&gt;&lt;script&gt;.html?page=2"), std::u16string::npos);
}

// With showActive an active link stays a link marked "[*]"; without it only its text is written.
// The links are made with new, so FreeAll must run at the end.
TEST_F(PageLinksTest, LinkList) {
  CQorvArray<CQorvWebLink*> links;
  links.Add(new CQorvWebLink(u"One", u"a.html", false));
  links.Add(new CQorvWebLink(u"Two", u"b.html", true));
  std::u16string out;
  m_server.BuildLinkList(true, links, out);
  EXPECT_EQ(out, u"<a href=\"a.html\">One</a>&nbsp;<a href=\"b.html\">[*]Two</a>");
  m_server.BuildLinkList(false, links, out);
  EXPECT_EQ(out, u"<a href=\"a.html\">One</a>&nbsp;Two");
  links.FreeAll();
}

// The message, the home URL and the title each pass through HTML escaping, while the newline in
// the message still becomes a real "<br />". The body is read back as raw bytes and searched as
// narrow text.
TEST_F(PageLinksTest, MessagePageEncodesItsText) {
  m_server.SetTitle(u"Tamsel <b>");
  CQorvHttpResponse response;
  ASSERT_TRUE(m_server.ShowMessagePage(u"/\"x", response,
                                       u"Error Request:/<script>alert(1)</script>\nnext", 404));
  std::string body(reinterpret_cast<const char*>(response.GetBodyData()),
                   static_cast<size_t>(response.GetBodySize()));
  EXPECT_EQ(response.GetStatus(), 404);
  EXPECT_EQ(response.m_contentType, u"text/html");
  EXPECT_EQ(body.find("<script>"), std::string::npos) << body;
  EXPECT_NE(body.find("&lt;script&gt;"), std::string::npos);
  EXPECT_NE(body.find("<br />next"), std::string::npos);
  EXPECT_NE(body.find("<a href=\"/&quot;x\">Back to Home</a>"), std::string::npos) << body;
  EXPECT_NE(body.find("Tamsel &lt;b&gt;"), std::string::npos);

  // Without a home URL two line breaks take the place of the back link, directly before the rule.
  CQorvHttpResponse noHome;
  m_server.ShowMessagePage(u"", noHome, u"m", 200);
  std::string plain(reinterpret_cast<const char*>(noHome.GetBodyData()),
                    static_cast<size_t>(noHome.GetBodySize()));
  EXPECT_NE(plain.find("m<br /><br /><hr>"), std::string::npos) << plain;
}

// Covers both separators, a bare name for an empty value, and encoding: a space becomes "+" and
// other bytes are percent-encoded, multi-byte characters by their UTF-8 bytes.
TEST(UrlBuilderTest, Table) {
  std::u16string out;
  AppendUrlQuery(u"a.html", u"", out);
  EXPECT_EQ(out, u"a.html");
  AppendUrlQuery(u"a.html", u"x=1", out);
  EXPECT_EQ(out, u"a.html?x=1");
  AppendUrlQuery(u"a.html?y=2", u"x=1", out);
  EXPECT_EQ(out, u"a.html?y=2&x=1");
  AddUrlParam(u"a.html", false, u"n", out, u"");
  EXPECT_EQ(out, u"a.html?n");
  AddUrlParam(u"a.html?b=1", true, u"n", out, u"a b/密");
  EXPECT_EQ(out, u"a.html?b=1&n=a+b%2F%E5%AF%86");
  AppendQueryParam(u"", false, u"n", out, u"v");
  EXPECT_EQ(out, u"n=v");
  AppendQueryParam(u"a=1", true, u"n", out, u"&");
  EXPECT_EQ(out, u"a=1&n=%26");
}

}  // namespace
