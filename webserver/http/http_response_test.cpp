/*
 * Checks the response mostly through the text that WriteHeader produces, and otherwise through the
 * body bytes and file descriptor. Each test builds a fresh CQorvHttpResponse, sets fields or calls
 * setters, then renders the header with HeaderText and searches for whole lines bracketed by CR
 * LF, so a match cannot be the tail of another line. The file tests write real files into the
 * fixture's temporary folder. The template tests read the UTF-16 body back as char16_t units, half
 * its byte size.
 */
#include "webserver/http/http_response.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <string>

#include "foundation/strings.h"
#include "foundation/test_temp_folder.h"

namespace {

// Renders into a fresh stream and returns its bytes; a false WriteHeader fails the test without
// stopping it. withBody defaults to true, so Content-Length, Content-Type and Set-Cookie lines are
// written.
std::string HeaderText(CQorvHttpResponse& response, bool withBody = true) {
  CQorvSerializationStream stream;
  EXPECT_TRUE(response.WriteHeader(stream, withBody));
  return std::string(reinterpret_cast<const char*>(stream.data), stream.size);
}

TEST(HttpResponseTest, NewResponse) {
  CQorvHttpResponse response;
  EXPECT_EQ(response.GetStatus(), 200);
  EXPECT_EQ(response.m_version, u"1.1");
  EXPECT_EQ(response.m_contentType, u"application/octet-stream");
  EXPECT_TRUE(response.m_cacheable);
  EXPECT_EQ(response.GetBodySize(), 0);
  // The field's initializer is 0, so a nonzero value shows that construction sets a modification
  // time.
  EXPECT_NE(response.m_lastModified, 0);
}

TEST(HttpResponseTest, RedirectIs301WithLocationAndNoBody) {
  CQorvHttpResponse response;
  response.Write(u"old body");
  response.Redirect(u"Index.html?robot=1");
  std::string head = HeaderText(response);
  // rfind at position 0 tests that the text starts with the status line; the reason phrase stays
  // "OK" even for 301.
  EXPECT_EQ(head.rfind("HTTP/1.1 301 OK\r\n", 0), 0u) << head;
  EXPECT_NE(head.find("\r\nLocation: Index.html?robot=1\r\n"), std::string::npos);
  // Length 0 shows that Redirect dropped the "old body" written before it.
  EXPECT_NE(head.find("\r\nContent-Length: 0\r\n"), std::string::npos);
}

TEST(HttpResponseTest, RedirectAcceptsOnlyLocalTargets) {
  struct Case {
    std::u16string url;
    bool local;
  };
  // A colon after the path or a leading ".." stays local; a scheme in any case, "//", a backslash
  // after the slash, CR LF or an empty string is refused.
  const Case cases[] = {
      {u"Index.html", true},
      {u"/robot/Index.html?a=b:c", true},
      {u"../x.html", true},
      {u"http://evil.example/", false},
      {u"HTTPS://evil.example/", false},
      {u"javascript:alert(1)", false},
      {u"//evil.example/x", false},
      {u"/\\evil.example", false},
      {u"/a\r\nSet-Cookie: x=1", false},
      {u"", false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(CQorvHttpResponse::IsLocalRedirectTarget(c.url), c.local) << ToUtf8(c.url);
    CQorvHttpResponse response;
    // A refused target becomes this folder, so the expected Location below is "/robot/".
    response.m_urlDir = u"/robot/";
    response.Redirect(c.url);
    EXPECT_EQ(response.m_location, c.local ? c.url : u"/robot/") << ToUtf8(c.url);
    // Even the CR LF target must not yield a Set-Cookie line of its own.
    EXPECT_EQ(HeaderText(response).find("Set-Cookie: x"), std::string::npos);
  }
}

TEST(HttpResponseTest, NoCacheLinesFollowTheVersion) {
  CQorvHttpResponse old;
  old.m_cacheable = false;
  old.SetVersion(u"1.0");
  std::string head = HeaderText(old);
  EXPECT_NE(head.find("\r\nPragma: no-cache\r\n"), std::string::npos);
  EXPECT_EQ(head.find("Cache-Control"), std::string::npos);
  // Takes the 29 characters after "Last-Modified: ", the fixed length of its date, and expects
  // Expires to repeat them, so an uncacheable 1.0 answer is already expired.
  std::string lastModified = head.substr(head.find("Last-Modified: ") + 15, 29);
  EXPECT_NE(head.find("\r\nExpires: " + lastModified + "\r\n"), std::string::npos);

  CQorvHttpResponse current;
  current.m_cacheable = false;
  head = HeaderText(current);
  EXPECT_NE(head.find("\r\nCache-Control: no-cache\r\n"), std::string::npos);
  EXPECT_EQ(head.find("Pragma"), std::string::npos);
}

TEST(HttpResponseTest, Utf16BodyIsSentAsUtf8AndCountedSo) {
  CQorvHttpResponse response;
  // é (2 bytes), € (3), 😀 (a surrogate pair: 4).
  response.WriteWide(u"a\u00e9\u20ac\U0001F600");
  response.m_sendAsUtf8 = true;
  // The text is five UTF-16 units, also 10 bytes, so this count alone cannot tell the forms apart;
  // the byte comparison below proves the conversion (1 + 2 + 3 + 4 UTF-8 bytes).
  EXPECT_EQ(response.GetBodySize(), 10);
  std::string head = HeaderText(response);
  EXPECT_NE(head.find("\r\nContent-Length: 10\r\n"), std::string::npos) << head;
  EXPECT_EQ(std::string(reinterpret_cast<const char*>(response.GetBodyData()), 10),
            "a\xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80");
  // A second header does not convert again.
  head = HeaderText(response);
  EXPECT_NE(head.find("\r\nContent-Length: 10\r\n"), std::string::npos);
}

TEST(HttpResponseTest, KeepAliveLines) {
  CQorvHttpResponse response;
  response.m_keepAlive = true;
  response.m_keepAliveTimeout = 15;
  std::string head = HeaderText(response);
  // max=100 is the field's default; only the timeout is set here.
  EXPECT_NE(head.find("\r\nConnection: Keep-Alive\r\nKeep-Alive: timeout=15, max=100\r\n"),
            std::string::npos);
  response.m_keepAliveMax = 9999;
  EXPECT_NE(HeaderText(response).find("\r\nKeep-Alive: timeout=15, max=9999\r\n"),
            std::string::npos);
  response.m_keepAlive = false;
  // With keep-alive off the connection is announced as closed.
  EXPECT_NE(HeaderText(response).find("\r\nConnection: close\r\n"), std::string::npos);
}

TEST(HttpResponseTest, EveryHeadForbidsSniffingAndFraming) {
  // These lines appear whether or not the body's lines are written.
  for (bool withBody : {true, false}) {
    CQorvHttpResponse response;
    response.m_extraHeaders.Set(u"X-Frame-Options", u"SAMEORIGIN");
    CQorvSerializationStream stream;
    ASSERT_TRUE(response.WriteHeader(stream, withBody));
    std::string head(reinterpret_cast<const char*>(stream.data), stream.size);
    EXPECT_NE(head.find("\r\nX-Content-Type-Options: nosniff\r\n"), std::string::npos) << head;
    EXPECT_NE(head.find("\r\nX-Frame-Options: DENY\r\n"), std::string::npos) << head;
    // A page cannot weaken them with an extra line of the same name.
    EXPECT_EQ(head.find("SAMEORIGIN"), std::string::npos) << head;
  }
}

TEST(HttpResponseTest, CookiesAreSentWithAttributesAndUnsafeOnesNot) {
  CQorvHttpResponse response;
  response.m_cookiePath = u"/robot/";
  // The session cookie goes out as __QORV_SID with the Path from m_cookiePath and the fixed
  // attributes.
  response.SetSessionId(u"0123456789abcdef0123456789abcdef");
  // Cookies named like attributes or holding CR LF or a semicolon are added; the checks below only
  // require that none of their text reaches the header.
  response.GetCookies().Set(u"path", u"/x");
  response.GetCookies().Set(u"domain", u"evil");
  response.GetCookies().Set(u"bad", u"a\r\nX-Injected: 1");
  response.GetCookies().Set(u"semi", u"a;b");
  std::string head = HeaderText(response);
  EXPECT_NE(head.find("\r\nSet-Cookie: __QORV_SID=0123456789abcdef0123456789abcdef; "
                      "Path=/robot/; HttpOnly; SameSite=Lax\r\n"),
            std::string::npos)
      << head;
  // The search is case-sensitive, so the real "Path=" attribute does not match.
  EXPECT_EQ(head.find("path="), std::string::npos);
  EXPECT_EQ(head.find("domain="), std::string::npos);
  EXPECT_EQ(head.find("X-Injected"), std::string::npos);
  EXPECT_EQ(head.find("semi"), std::string::npos);
}

TEST(HttpResponseTest, WithoutBodyNoLengthTypeOrCookies) {
  CQorvHttpResponse response;
  response.Write(u"body");
  response.SetSessionId(u"abc");
  std::string head = HeaderText(response, false);
  EXPECT_EQ(head.find("\r\nContent-Length"), std::string::npos);
  EXPECT_EQ(head.find("\r\nContent-Type"), std::string::npos);
  EXPECT_EQ(head.find("\r\nSet-Cookie"), std::string::npos);
  // Even without body lines the header still ends with the empty line.
  EXPECT_EQ(head.substr(head.size() - 4), "\r\n\r\n");
}

TEST(HttpResponseTest, HeaderValuesLoseControlCharacters) {
  CQorvHttpResponse response;
  response.m_server = u"Tamsel\r\nX-Evil: 1";
  response.m_contentType = u"text/html\nX-Evil2: 2";
  response.GetCookies().Clear();
  response.m_extraHeaders.Set(u"X-Note", u"a\rb\nc");
  std::string head = HeaderText(response);
  // CR and LF are removed, not replaced, so the rest joins the Server value instead of starting a
  // new line.
  EXPECT_NE(head.find("\r\nServer: TamselX-Evil: 1\r\n"), std::string::npos) << head;
  EXPECT_EQ(head.find("\r\nX-Evil"), std::string::npos);
  EXPECT_NE(head.find("\r\nX-Note: abc\r\n"), std::string::npos);
}

TEST(HttpResponseTest, AttachmentNameIsEscaped) {
  CQorvHttpResponse response;
  response.SetAttachmentName(u"a\"b\\c\r\nSet-Cookie: x=1 \u5bc6.rbtarts");
  std::u16string value = response.m_extraHeaders.Get(u"Content-Disposition");
  // The quote and backslash gain a backslash, CR LF vanishes, and the non-ASCII character becomes
  // "_" in the quoted form; in filename* it appears as three percent-encoded UTF-8 bytes, with
  // space, colon and "=" encoded too.
  EXPECT_EQ(value,
            u"attachment; filename=\"a\\\"b\\\\cSet-Cookie: x=1 _.rbtarts\"; "
            u"filename*=UTF-8''a%22b%5CcSet-Cookie%3A%20x%3D1%20%E5%AF%86.rbtarts");
  std::string head = HeaderText(response);
  EXPECT_EQ(head.find("\r\nSet-Cookie"), std::string::npos);
}

class HttpResponseFileTest : public ::testing::Test {
protected:
  void SetUp() override { m_folder = FromUtf8(m_temp.Path()); }
  std::u16string Make(const std::string& name, const std::string& bytes) {
    std::string path = ToUtf8(m_folder) + "/" + name;
    // The temporary stream is closed at the end of the statement, so the file is complete before
    // its path is returned.
    std::ofstream(path, std::ios::binary) << bytes;
    return FromUtf8(path);
  }
  TestTempFolder m_temp;
  std::u16string m_folder;
};

TEST_F(HttpResponseFileTest, LoadFileAsBytesOrAsUtf8Text) {
  // "<p>" (3) + a 3-byte UTF-8 character + "</p>" (4) = 10 bytes, or 8 UTF-16 units as text.
  std::u16string path = Make("page.html", "<p>\xE5\xAF\x86</p>");
  CQorvHttpResponse bytes;
  std::u16string message = u"stale";
  ASSERT_TRUE(bytes.LoadFile(false, path, message));
  // A successful load empties the message it was given.
  EXPECT_EQ(message, u"");
  EXPECT_EQ(bytes.GetBodySize(), 10);
  CQorvHttpResponse text;
  ASSERT_TRUE(text.LoadFile(true, path, message));
  EXPECT_EQ(text.GetBodySize(), 8 * 2);  // UTF-16 while pages fill it
  EXPECT_TRUE(text.m_sendAsUtf8);
  // The header converts the 16 UTF-16 bytes back to the 10 UTF-8 bytes of the file.
  EXPECT_NE(HeaderText(text).find("Content-Length: 10\r\n"), std::string::npos);
}

TEST_F(HttpResponseFileTest, MissingFileIs404WithMessage) {
  CQorvHttpResponse response;
  std::u16string message;
  EXPECT_FALSE(response.LoadFile(false, m_folder + u"/none.html", message));
  EXPECT_EQ(response.GetStatus(), 404);
  EXPECT_EQ(message, u"File " + m_folder + u"/none.html not exist.");
  // Opening by name refuses the missing file as well.
  EXPECT_FALSE(response.SetBodyFileName(m_folder + u"/none.html", message));
}

TEST_F(HttpResponseFileTest, FileBodyReportsTheFileSize) {
  std::u16string path = Make("big.bin", std::string(5000, 'x'));
  CQorvHttpResponse response;
  std::u16string message;
  ASSERT_TRUE(response.SetBodyFileName(path, message));
  std::u16string named;
  response.GetBodyText(named);
  EXPECT_EQ(named, path);
  EXPECT_NE(HeaderText(response).find("\r\nContent-Length: 5000\r\n"), std::string::npos);
}

// The file is opened when it becomes the body: the length announced and
// the bytes sent are those of the file opened then, whatever the name
// names later; what is not a regular file is refused.
TEST_F(HttpResponseFileTest, FileBodyIsTheFileOpenedThen) {
  std::u16string path = Make("swapped.bin", std::string(5000, 'a'));
  CQorvHttpResponse response;
  std::u16string message;
  ASSERT_TRUE(response.SetBodyFileName(path, message));
  std::u16string larger = Make("larger.bin", std::string(8000, 'b'));
  // After the body is set, the name is replaced by an 8000-byte file; the response must keep the
  // 5000 bytes it opened.
  ASSERT_EQ(rename(ToUtf8(larger).c_str(), ToUtf8(path).c_str()), 0);
  EXPECT_EQ(response.GetBodyFileLength(), 5000);
  EXPECT_NE(HeaderText(response).find("\r\nContent-Length: 5000\r\n"), std::string::npos);
  char bytes[8];
  // Reading the held descriptor at offset 0 still gives the first file's 'a' bytes.
  ASSERT_EQ(pread(response.GetBodyFile(), bytes, sizeof bytes, 0), 8);
  EXPECT_EQ(std::string(bytes, 8), std::string(8, 'a'));

  CQorvHttpResponse folder;
  // A folder is not a regular file: refused, and no descriptor is kept.
  EXPECT_FALSE(folder.SetBodyFileName(m_folder, message));
  EXPECT_EQ(folder.GetBodyFile(), -1);
}

TEST(HttpTemplateTest, OnePassFilling) {
  struct Case {
    std::u16string body;
    std::u16string filled;
  };
  CQorvStringMap map;
  // The value of title holds a marker that must come out unfilled.
  map.Set(u"<%title%>", u"T<%msg%>");  // a value holding a marker stays as it is
  map.Set(u"<%msg%>", u"hello");
  map.Set(u"<%empty%>", u"");
  // Names are case-sensitive, unknown markers stay, repeats and empty values are filled, an
  // unclosed marker stays, and inside "<% b <%msg%> c %>" only the inner complete marker is
  // replaced.
  const Case cases[] = {
      {u"<h1><%title%></h1><p><%msg%></p>", u"<h1>T<%msg%></h1><p>hello</p>"},
      {u"<%TITLE%> <%unknown%>", u"<%TITLE%> <%unknown%>"},
      {u"<%msg%><%msg%>|<%empty%>|", u"hellohello||"},
      {u"a <% b <%msg%> c %>", u"a <% b hello c %>"},
      {u"open <%msg", u"open <%msg"},
  };
  for (const Case& c : cases) {
    CQorvHttpResponse response;
    response.WriteWide(c.body);
    response.ApplyTemplate(map);
    // The body holds UTF-16 units, so its byte size halved is the unit count.
    std::u16string out(reinterpret_cast<const char16_t*>(response.GetBodyData()),
                       static_cast<size_t>(response.GetBodySize()) / 2);
    EXPECT_EQ(out, c.filled) << ToUtf8(c.body);
  }
}

TEST(HttpTemplateTest, EmptyBodyOrMapLeavesTheResponse) {
  CQorvStringMap map;
  CQorvHttpResponse response;
  response.WriteWide(u"<%x%>");
  response.ApplyTemplate(map);
  // With an empty map "<%x%>" stays: 5 units, 10 bytes.
  EXPECT_EQ(response.GetBodySize(), 10);
  map.Set(u"<%x%>", u"y");
  CQorvHttpResponse empty;
  empty.ApplyTemplate(map);
  // A template over an empty body leaves it empty.
  EXPECT_EQ(empty.GetBodySize(), 0);
}

}  // namespace
