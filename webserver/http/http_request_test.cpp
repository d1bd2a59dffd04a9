/*
 * Tests the request parser at three levels. ParseRequestLine reads UTF-16 lines, and
 * ParseHeaderLine handles the header lines and cookies. QorvHttpReadRequestLine reads raw bytes
 * and is checked against both the server's framing and its request reader. The fixture's getters
 * are tested for decoded paths and parameters. Each case builds a fresh request, so no state
 * passes from one case to the next. Per the header, GetParam and GetPath decode through the HTTP
 * client library, so the decoded expectations rely on that library being present.
 */
#include "webserver/http/http_request.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "foundation/strings.h"
#include "webserver/http/http_source.h"
#include "webserver/http/web_connections.h"
#include "webserver/http/web_server.h"

namespace {

// Method and URL are checked only when ok is true. The version is checked every time, because a
// refused line leaves it at its default "1.0"; the PUT case sent 1.1 and still expects "1.0".
struct LineCase {
  std::u16string line;
  bool ok;
  int32_t status;
  std::u16string method;
  std::u16string url;
  std::u16string version;
};

// This UTF-16 reader is looser than QorvHttpReadRequestLine. It takes a fourth word, a line with
// no version, and any protocol word: for "GET /a ANYWORD/1.1" it keeps the text after the slash,
// giving 1.1.
TEST(HttpRequestLineTest, TokensMethodsAndVersions) {
  const LineCase cases[] = {
      {u"GET /a HTTP/1.1", true, 200, u"GET", u"/a", u"1.1"},
      // Runs of blanks count once; leading blanks are skipped; a tab ends a token.
      {u"  GET   /a\tHTTP/1.1", true, 200, u"GET", u"/a", u"1.1"},
      // A lower-case method is upper-cased.
      {u"post /form HTTP/1.0", true, 200, u"POST", u"/form", u"1.0"},
      {u"HEAD", true, 200, u"HEAD", u"/", u"1.0"},
      // A fourth token is ignored; a third without a slash keeps 1.0; a
      // trailing slash gives 1.0.
      {u"GET /a HTTP/1.1 extra", true, 200, u"GET", u"/a", u"1.1"},
      {u"GET /a HTTP", true, 200, u"GET", u"/a", u"1.0"},
      {u"GET /a HTTP/", true, 200, u"GET", u"/a", u"1.0"},
      {u"GET /a ANYWORD/1.1", true, 200, u"GET", u"/a", u"1.1"},
      {u"PUT /a HTTP/1.1", false, 501, u"PUT", u"", u"1.0"},
      {u"DELETE / HTTP/1.1", false, 501, u"DELETE", u"", u"1.0"},
      // A control character in the line is malformed.
      {std::u16string(u"GET /a\x01z HTTP/1.1"), false, 400, u"", u"", u"1.0"},
  };
  // A new request per case, so a version set by one line cannot show up in the next case's result.
  for (const LineCase& c : cases) {
    CQorvHttpRequest request;
    int32_t status = 0;
    EXPECT_EQ(request.ParseRequestLine(c.line, status), c.ok) << ToUtf8(c.line);
    EXPECT_EQ(status, c.status) << ToUtf8(c.line);
    if (c.ok) {
      EXPECT_EQ(request.GetMethod(), c.method);
      EXPECT_EQ(request.GetUrl(), c.url);
    }
    EXPECT_EQ(request.GetVersionText(), c.version) << ToUtf8(c.line);
  }
}

// "GET /" is 5 units and the padding is 4092, so the full line is 4097 units. The 4096-unit prefix
// is taken even though it has no version. The line plus "bb" is 4099 units and gets 414.
TEST(HttpRequestLineTest, OverlongLineIs414) {
  CQorvHttpRequest request;
  int32_t status = 0;
  std::u16string line = u"GET /" + std::u16string(4092, u'a');
  EXPECT_TRUE(request.ParseRequestLine(line.substr(0, 4096), status));
  EXPECT_FALSE(request.ParseRequestLine(line + u"bb", status));
  EXPECT_EQ(status, 414);
}

// The same request is parsed twice, and the second accepted line replaces the version. "x" does
// not read as a number, so GetVersion gives 0.0.
TEST(HttpRequestLineTest, VersionIsReadWithAPoint) {
  CQorvHttpRequest request;
  int32_t status = 0;
  ASSERT_TRUE(request.ParseRequestLine(u"GET / HTTP/1.1", status));
  EXPECT_DOUBLE_EQ(request.GetVersion(), 1.1);
  ASSERT_TRUE(request.ParseRequestLine(u"GET / HTTP/x", status));
  EXPECT_DOUBLE_EQ(request.GetVersion(), 0.0);
}

// The one reading of the request line, and the two that use it: the
// server's framing, which decides before the request is read whether
// header lines and a body are waited for, and the request reader. Each
// line is given up to its line feed. A line taken (200) has its header
// lines and its announced body waited for, and the reader takes it with
// its header lines; a refused one has nothing after it waited for, and the
// reader refuses it with the same status. (Before, "GET /style.css" was
// answered 200 from the oldest form of the protocol, and "GET I\re" was
// framed as three words waiting for a body while the reader stopped at
// the CR and answered at once.)
TEST(HttpRequestLineTest, OneReadingForTheFramingAndTheReader) {
  // The expected words are empty for every refused line, because a refusal leaves words empty.
  struct Case {
    const char* what;
    std::string line;  // the bytes before the line feed
    int32_t status;
    std::string method, target, version;
  };
  // Worked length: "GET " is 4 bytes, the target is 4081, and " HTTP/1.1" is 9, giving 4094. With
  // a lone line feed that is under the 4,095 limit and is taken. The CR case adds one byte,
  // reaching 4,095, and gets 414.
  const std::string longTarget = "/" + std::string(4080, 'a');  // a line of 4,094 bytes
  const Case cases[] = {
      {"HTTP/1.1 with CR LF", "GET /a HTTP/1.1\r", 200, "GET", "/a", "HTTP/1.1"},
      {"a lone line feed", "POST /a?b=c HTTP/1.0", 200, "POST", "/a?b=c", "HTTP/1.0"},
      {"runs of blanks and tabs", "  HEAD \t /a\tHTTP/1.1  \r", 200, "HEAD", "/a", "HTTP/1.1"},
      {"bytes past ASCII in the target", "GET /\xE5\xAF\x86 HTTP/1.1\r", 200, "GET",
       "/\xE5\xAF\x86", "HTTP/1.1"},
      {"the longest line with a lone line feed", "GET " + longTarget + " HTTP/1.1", 200, "GET",
       longTarget, "HTTP/1.1"},
      {"one byte longer with CR LF", "GET " + longTarget + " HTTP/1.1\r", 414, "", "", ""},
      {"no version", "GET /style.css\r", 505, "", "", ""},
      {"no version, a lone line feed", "GET /style.css", 505, "", "", ""},
      {"HTTP/0.9", "GET / HTTP/0.9\r", 505, "", "", ""},
      {"HTTP/2.0", "GET / HTTP/2.0\r", 505, "", "", ""},
      {"a method alone", "GET\r", 400, "", "", ""},
      {"blanks alone", " \t \r", 400, "", "", ""},
      {"a fourth word", "GET / HTTP/1.1 extra\r", 400, "", "", ""},
      {"a bare CR inside (the fuzzer's)", "GET I\re", 400, "", "", ""},
      {"a bare CR between words", "GET /a\r HTTP/1.1\r", 400, "", "", ""},
      {"two CRs before the line feed", "GET /a HTTP/1.1\r\r", 400, "", "", ""},
      {"a NUL", std::string("GET /a\0 HTTP/1.1\r", 17), 400, "", "", ""},
      {"a control character", "GET /a\x01 HTTP/1.1\r", 400, "", "", ""},
      {"DEL", "GET /a\x7F HTTP/1.1\r", 400, "", "", ""},
      {"a version that is no number", "GET / HTTP/1.x\r", 400, "", "", ""},
      {"a protocol in small letters", "GET / http/1.1\r", 400, "", "", ""},
      {"a version of two digits", "GET / HTTP/10.1\r", 400, "", "", ""},
      {"another protocol", "GET / FTP/1.1\r", 400, "", "", ""},
  };
  // Every case is checked three ways: the line reader, the framing and the request reader must all
  // agree on taking or refusing the line.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    CQorvRequestLineWords words;
    ASSERT_EQ(QorvHttpReadRequestLine(c.line, words), c.status);
    EXPECT_EQ(words.method, c.method);
    EXPECT_EQ(words.target, c.target);
    EXPECT_EQ(words.version, c.version);

    // The framing of the line with a length after it.
    const std::string framed = c.line + "\nHost: x\r\nContent-Length: 7\r\n\r\n";
    // For a taken line, the head ends at the end of the framed text and the Content-Length body of
    // 7 bytes is waited for. For a refused line, the head ends just past the request line's line
    // feed (line size + 1) and no body is framed, so nothing after it is waited for.
    size_t scanned = 0;
    const size_t end = QorvHttpHeadEnd(framed.data(), framed.size(), scanned);
    const CQorvBodyFraming framing = QorvHttpBodyFraming(framed.data(), end, 1000);
    if (c.status == 200) {
      EXPECT_EQ(end, framed.size());
      EXPECT_EQ(framing.kind, CQorvBodyFraming::kLength);
      EXPECT_EQ(framing.length, 7u);
    } else {
      EXPECT_EQ(end, c.line.size() + 1);
      EXPECT_EQ(framing.kind, CQorvBodyFraming::kNone);
    }

    // The reader, on the line with its header lines.
    CQorvWebServer server;
    // The source holds header lines and no body. ReadRequestFrom returns true only for status 200,
    // and it must report the same status as the line reader. Remaining() being 0 shows it read up
    // to and including the blank line.
    CQorvMemoryHttpSource source(c.line + "\nHost: x\r\n\r\n");
    CQorvHttpRequest request;
    CQorvHttpResponse response;
    int32_t status = 0;
    const bool read = server.ReadRequestFrom(source, request, status, response);
    EXPECT_EQ(read, c.status == 200);
    EXPECT_EQ(status, c.status);
    if (read) {
      EXPECT_EQ(ToUtf8(request.GetMethod()), c.method);
      EXPECT_EQ(ToUtf8(request.GetUrl()), c.target);
      EXPECT_EQ(source.Remaining(), 0u);  // its header lines read
    }
  }
}

// Keep-alive is set only when the whole value matches keep-alive, ignoring case and the blanks
// around it. A list such as "keep-alive, Upgrade" does not match and gives false.
TEST(HttpRequestHeaderTest, ConnectionKeepAlive) {
  struct Case {
    std::u16string line;
    bool keepAlive;
  };
  const Case cases[] = {
      {u"Connection: Keep-Alive", true},
      {u"connection: keep-alive", true},
      {u"Connection:KEEP-ALIVE", true},
      {u"Connection: keep-alive, Upgrade", false},
      {u"Connection: close", false},
  };
  for (const Case& c : cases) {
    CQorvHttpRequest request;
    request.ParseHeaderLine(c.line);
    EXPECT_EQ(request.IsKeepAlive(), c.keepAlive) << ToUtf8(c.line);
  }
}

// The media type ends at the first ";". The boundary key is matched ignoring case, its quotes are
// removed, and everything after its "=" is kept, so "AbC;x=1" stays whole.
TEST(HttpRequestHeaderTest, ContentTypeAndBoundary) {
  struct Case {
    std::u16string value;
    std::u16string mediaType;
    std::u16string boundary;
  };
  const Case cases[] = {
      {u"multipart/form-data; boundary=\"abc\"", u"multipart/form-data", u"abc"},
      {u"multipart/form-data; charset=x; boundary=abc", u"multipart/form-data", u"abc"},
      // Everything after the "=" is the boundary, also past a further ";".
      {u"multipart/form-data; BOUNDARY=AbC;x=1", u"multipart/form-data", u"AbC;x=1"},
      {u"text/plain", u"text/plain", u""},
      {u"text/plain; charset=utf-8", u"text/plain", u""},
  };
  for (const Case& c : cases) {
    CQorvHttpRequest request;
    request.ParseHeaderLine(u"Content-Type: " + c.value);
    EXPECT_EQ(request.GetMediaType(), c.mediaType) << ToUtf8(c.value);
    EXPECT_EQ(request.GetBoundary(), c.boundary) << ToUtf8(c.value);
  }
}

// Names and values are trimmed, and a later line with the same name replaces the earlier one. A
// line without ":" or with an empty name is not stored. That leaves Host and X-Name, a count of 2.
// GetHostName removes the ":8080" port that GetHost keeps.
TEST(HttpRequestHeaderTest, HeadersAreStoredAndLaterLinesReplace) {
  CQorvHttpRequest request;
  request.ParseHeaderLine(u"Host: example.org:8080");
  request.ParseHeaderLine(u"  X-Name:   v1 ");
  request.ParseHeaderLine(u"X-Name: v2");
  request.ParseHeaderLine(u"no colon here");
  request.ParseHeaderLine(u": empty name");
  std::u16string out;
  request.GetHost(out);
  EXPECT_EQ(out, u"example.org:8080");
  request.GetHostName(out);
  EXPECT_EQ(out, u"example.org");
  request.GetHeader(u"X-Name", out);
  EXPECT_EQ(out, u"v2");
  request.GetHeader(u"x-name", out);
  EXPECT_EQ(out, u"");  // exact names
  EXPECT_TRUE(request.FindHeaderIgnoreCase(u"x-name", out));
  EXPECT_EQ(out, u"v2");
  EXPECT_EQ(request.GetHeaders().Count(), 2);
}

// A date that cannot be read leaves the value at 0, which callers treat as no If-Modified-Since.
TEST(HttpRequestHeaderTest, IfModifiedSince) {
  CQorvHttpRequest request;
  request.ParseHeaderLine(u"If-Modified-Since: Sun, 06 Nov 1994 08:49:37 GMT");
  EXPECT_NE(request.GetIfModifiedSince(), 0);
  CQorvHttpRequest bad;
  bad.ParseHeaderLine(u"If-Modified-Since: yesterday");
  EXPECT_EQ(bad.GetIfModifiedSince(), 0);
}

// The first __QORV_SID keeps the plain name, and the repeat from the second line is stored as
// "__QORV_SID_$1". " 2 " is trimmed to "2". "junk" has no "=" and is not counted. That gives four
// cookies: __QORV_SID, a, __QORV_SID_$1 and b.
TEST(HttpRequestCookieTest, LinesAccumulateAndRepeatedNamesGetASuffix) {
  CQorvHttpRequest request;
  request.ParseHeaderLine(u"Cookie: __QORV_SID=first; a=1");
  request.ParseHeaderLine(u"Cookie: __QORV_SID=second; b = 2 ; junk");
  std::u16string out;
  request.GetSessionId(out);
  EXPECT_EQ(out, u"first");
  EXPECT_EQ(request.GetCookies().Get(u"__QORV_SID_$1"), u"second");
  EXPECT_EQ(request.GetCookies().Get(u"b"), u"2");
  EXPECT_EQ(request.GetCookies().Count(), 4);
}

// The "_$1" copy is used only while the plain name is missing. SetSessionId writes the plain name,
// which takes precedence from then on.
TEST(HttpRequestCookieTest, SessionIdFallsBackToTheSecondCopy) {
  CQorvHttpRequest request;
  request.GetCookies().Set(u"__QORV_SID_$1", u"only");
  std::u16string out;
  request.GetSessionId(out);
  EXPECT_EQ(out, u"only");
  request.SetSessionId(u"new");
  request.GetSessionId(out);
  EXPECT_EQ(out, u"new");
}

// Every pair has the same name "a", yet the count reaches exactly 100, so repeated names each take
// a slot toward kMaxCookies. The 9,900 pairs past the cap are counted as drops.
TEST(HttpRequestCookieTest, CookieFloodIsCapped) {
  CQorvHttpRequest request;
  std::u16string line = u"Cookie: ";
  for (int i = 0; i < 5000; ++i) {
    line += u"a=1;";
  }
  request.ParseHeaderLine(line);
  request.ParseHeaderLine(line);
  EXPECT_EQ(request.GetCookies().Count(), CQorvHttpRequest::kMaxCookies);
  EXPECT_GT(request.GetCookieLimitDrops(), 0);
}

// Worked cases: "a:b=c" ends the name at ":", and "=" does not end a value, giving a → "b=c". The
// last pair with no trailing separator is stored untrimmed and unquoted, as in " b" → "\"2\"". A
// repeated name keeps its last value, giving a → 2, unlike cookies, which get a suffix.
TEST(ParseNameValuesTest, Table) {
  struct Case {
    std::u16string text;
    char16_t separator;
    std::vector<std::pair<std::u16string, std::u16string>> pairs;
  };
  const Case cases[] = {
      {u"a=1&b=&flag&c=x=y", u'&', {{u"a", u"1"}, {u"b", u""}, {u"flag", u""}, {u"c", u"x=y"}}},
      {u"a:b=c", u'&', {{u"a", u"b=c"}}},
      {u"q=\"quoted\"&r=\"x&", u'&', {{u"q", u"quoted"}, {u"r", u"x"}}},
      // At the text's end the pair is set as it stands: name untrimmed,
      // quotes kept.
      {u"a=1; b=\"2\"", u';', {{u"a", u"1"}, {u" b", u"\"2\""}}},
      // Quotes stay at the text's end (no trailing separator).
      {u"q=\"end\"", u'&', {{u"q", u"\"end\""}}},
      {u"form-data; name=\"file\"; filename=\"a b.txt\"\r",
       u';',
       {{u"form-data", u""}, {u"name", u"file"}, {u"filename", u"a b.txt"}}},
      {u"Content-Disposition: form-data; name=\"f\"\r\n", u';',
       {{u"Content-Disposition", u" form-data"}, {u"name", u"f"}}},
      {u"a=1&a=2", u'&', {{u"a", u"2"}}},
  };
  for (const Case& c : cases) {
    CQorvNameValueMap map;
    // keep is false, so the map is cleared first. The call returns true unless memory runs out.
    ASSERT_TRUE(ParseNameValues(c.text, c.separator, false, map));
    EXPECT_EQ(map.Count(), static_cast<int32_t>(c.pairs.size())) << ToUtf8(c.text);
    for (const auto& [name, value] : c.pairs) {
      const char16_t* found = map.Find(name);
      ASSERT_NE(found, nullptr) << ToUtf8(c.text) << " " << ToUtf8(name);
      EXPECT_EQ(std::u16string(found), value) << ToUtf8(c.text) << " " << ToUtf8(name);
    }
  }
}

TEST(NormalizePathTest, DoubledSeparators) {
  EXPECT_EQ(NormalizePath(u"//a//b///c"), u"/a/b/c");
  EXPECT_EQ(NormalizePath(u"\\\\a\\\\\\b"), u"\\a\\b");
  // A slash right after a backslash is removed, so "\\/" becomes one backslash.
  EXPECT_EQ(NormalizePath(u"C:\\web\\/a.html"), u"C:\\web\\a.html");
  EXPECT_EQ(NormalizePath(u"/"), u"/");
}

// Parse returns a unique_ptr because CookieParser's copy is deleted, so a request cannot be
// returned by value. ParseQuery must follow ParseRequestLine, because it reads the URL that the
// line set.
class HttpRequestDecodedTest : public ::testing::Test {
protected:
  std::unique_ptr<CQorvHttpRequest> Parse(const std::u16string& url) {
    auto request = std::make_unique<CQorvHttpRequest>();
    int32_t status = 0;
    EXPECT_TRUE(request->ParseRequestLine(u"GET " + url + u" HTTP/1.1", status));
    request->ParseQuery();
    return request;
  }
};

// An absolute URL loses its scheme, whose case does not matter, and its host and port. A decoded
// %2F splits folders ("/a b/c/"). A decoded ".." is kept, not resolved. Text after "?" never
// affects the path.
TEST_F(HttpRequestDecodedTest, PathFolderAndPageName) {
  struct Case {
    std::u16string url;
    std::u16string path;
    std::u16string folder;
    std::u16string page;
  };
  const Case cases[] = {
      {u"/", u"/", u"/", u""},
      {u"/Index.html?x=1", u"/Index.html", u"/", u"Index.html"},
      {u"http://host:8080/dir/page.html?x=1", u"/dir/page.html", u"/dir/", u"page.html"},
      {u"HTTP://host/dir/", u"/dir/", u"/dir/", u""},
      {u"//a//b.html", u"/a/b.html", u"/a/", u"b.html"},
      {u"/a%20b/c%2Fd.txt", u"/a b/c/d.txt", u"/a b/c/", u"d.txt"},
      {u"/%2e%2e/x", u"/../x", u"/../", u"x"},
      // An address inside the query does not change the path.
      {u"/Login.html?redirect_url=http://evil/Users.html", u"/Login.html", u"/", u"Login.html"},
  };
  for (const Case& c : cases) {
    auto held = Parse(c.url);
    CQorvHttpRequest& request = *held;
    std::u16string out;
    request.GetPath(out);
    EXPECT_EQ(out, c.path) << ToUtf8(c.url);
    request.GetUrlDir(out);
    EXPECT_EQ(out, c.folder) << ToUtf8(c.url);
    request.GetPageName(out);
    EXPECT_EQ(out, c.page) << ToUtf8(c.url);
  }
}

// GetParam decodes "+" to a space and the percent escapes, with UTF-8 percent bytes becoming one
// character. GetParamInt reads the raw text, so "%31" falls back to 7. "99999999999" is too large
// for 32 bits and gives 7, while GetParamInt64 reads it. A bare "chk" counts as present and
// checked.
TEST_F(HttpRequestDecodedTest, ParamsDecodeAndIntegersStayRaw) {
  auto held = Parse(u"/p?a=1&a=2&s=x+y%21&n=%31&i=-42&big=99999999999&chk&u=%E5%AF%86");
    CQorvHttpRequest& request = *held;
  EXPECT_EQ(request.GetParam(u"a"), u"2");
  EXPECT_EQ(request.GetParam(u"s"), u"x y!");
  EXPECT_EQ(request.GetParam(u"n"), u"1");
  EXPECT_EQ(request.GetParam(u"u"), u"密");
  EXPECT_EQ(request.GetParamInt(u"n", 7), 7);
  EXPECT_EQ(request.GetParamInt(u"i", 7), -42);
  EXPECT_EQ(request.GetParamInt(u"big", 7), 7);
  EXPECT_EQ(request.GetParamInt(u"missing", 7), 7);
  EXPECT_EQ(request.GetParamInt64(u"big", 7), 99999999999LL);
  EXPECT_TRUE(request.IsChecked(u"chk"));
  EXPECT_TRUE(request.HasParam(u"chk"));
  EXPECT_FALSE(request.HasParamText(u"nope"));
  EXPECT_EQ(request.GetParam(u"nope"), u"");
}

// "TRUE" matches ignoring case. A nonzero number is true. "0", "false" and any other word are
// false.
TEST_F(HttpRequestDecodedTest, ParamBool) {
  auto held = Parse(u"/p?t=TRUE&f=false&n=3&z=0&w=word");
    CQorvHttpRequest& request = *held;
  EXPECT_TRUE(request.GetParamBool(u"t"));
  EXPECT_FALSE(request.GetParamBool(u"f"));
  EXPECT_TRUE(request.GetParamBool(u"n"));
  EXPECT_FALSE(request.GetParamBool(u"z"));
  EXPECT_FALSE(request.GetParamBool(u"w"));
}

// A part answers GetParam only when no parameter has that name, and HasParam looks at parameters
// only. After Set, the parts map owns the raw new'd items, and ClearParams destroys them, so the
// test frees none itself.
TEST_F(HttpRequestDecodedTest, PartsAnswerWhenNoParamHasTheName) {
  auto held = Parse(u"/p?a=query");
    CQorvHttpRequest& request = *held;
  auto* part = new CQorvMimeItem();
  part->GetData().WriteStringAsUtf8(u"part text 密");
  ASSERT_TRUE(request.GetParts().Set(u"b", part));
  auto* shadowed = new CQorvMimeItem();
  shadowed->GetData().WriteStringAsUtf8(u"from part");
  ASSERT_TRUE(request.GetParts().Set(u"a", shadowed));
  EXPECT_EQ(request.GetParam(u"b"), u"part text 密");
  EXPECT_EQ(request.GetParam(u"a"), u"query");
  EXPECT_FALSE(request.HasParam(u"b"));
  request.ClearParams();
  EXPECT_EQ(request.GetParam(u"b"), u"");
}

}  // namespace
