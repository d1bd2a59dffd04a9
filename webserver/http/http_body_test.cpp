// The body readers, fed from memory with reads split at chosen places.
#include <gtest/gtest.h>

#include <string>

#include "foundation/dll_netserver.h"
#include "foundation/strings.h"
#include "webserver/http/http_source.h"
#include "webserver/http/web_connections.h"
#include "webserver/http/web_server.h"

namespace {

int32_t Size(const std::string& text) { return static_cast<int32_t>(text.size()); }

std::string PartData(const CQorvHttpRequest& request, const std::u16string& name) {
  CQorvMimeItem* part = request.GetParts().Get(name);
  if (part == nullptr) return "<missing>";
  const CQorvSerializationStream& data = part->GetData();
  return std::string(reinterpret_cast<const char*>(data.data), data.size);
}

TEST(MemorySourceTest, LinesKeepTheLibraryRule) {
  CQorvMemoryHttpSource source("ab\r\ncd\nlast");
  char buffer[16];
  EXPECT_EQ(source.ReadLine(buffer, sizeof buffer), 4);
  EXPECT_EQ(std::string(buffer, 4), std::string("ab\r\0", 4));
  EXPECT_EQ(source.ReadLine(buffer, sizeof buffer), 3);
  EXPECT_STREQ(buffer, "cd\n");
  EXPECT_EQ(source.ReadLine(buffer, 3), 2);  // size - 1 bytes at most
  EXPECT_STREQ(buffer, "la");
  EXPECT_EQ(source.ReadLine(buffer, sizeof buffer), 2);
  EXPECT_EQ(source.ReadLine(buffer, sizeof buffer), 0);
}

// A stand-in for the library's ReadAvailable: the peer has three pieces
// of bytes without a line feed, then nothing comes before the time runs out.
int g_deliveries = 0;
int32_t ThreePiecesThenNothing(int32_t, char* buffer, int32_t size, int32_t*, int32_t) {
  if (++g_deliveries > 3) return 0;
  std::memset(buffer, 'z', static_cast<size_t>(size));
  return size;
}

// The buffered connection source asks the connection for more only while a
// line may still grow: a line read with room for its terminator alone
// ends at once, empty, whatever the buffer holds and however long the
// deadline is (it filled its buffer from the peer until the time ran out),
// and one with room for a byte takes it from the buffer without waiting.
TEST(BufferedSourceTest, ALineWithRoomForItsTerminatorAloneEndsAtOnce) {
  CQorvDllNetServer& library = *g_QorvDllNetServer;
  const QorvNetServerReadAvailableFn kept = library.m_ReadAvailable;
  library.m_ReadAvailable = ThreePiecesThenNothing;
  for (const std::string& held : {std::string(), std::string("ab\n")}) {
    SCOPED_TRACE("buffered: \"" + held + "\"");
    g_deliveries = 0;
    CQorvByteQueue buffer;
    if (!held.empty()) {
      std::memcpy(buffer.Room(held.size()), held.data(), held.size());
      buffer.Added(held.size());
    }
    CQorvBufferedConnectionHttpSource source(7, buffer, QorvMonotonicMs() + 3600000, 60000, 1024);
    char line[2] = {'?', '?'};
    EXPECT_EQ(source.ReadLine(line, 1), 0);
    EXPECT_EQ(line[0], '\0');
    EXPECT_EQ(g_deliveries, 0);
    EXPECT_EQ(std::string(buffer.Data(), buffer.Size()), held);
    if (!held.empty()) {
      EXPECT_EQ(source.ReadLine(line, 2), 1);
      EXPECT_EQ(std::string(line, 2), std::string("a\0", 2));
      EXPECT_EQ(g_deliveries, 0);
    }
  }
  library.m_ReadAvailable = kept;
}

// The read-ahead source gives the same lines and bytes as reading the
// body directly, whatever the size of its pieces and of the callers'
// buffers, and leaves everything after the body unread.
TEST(BodyAheadSourceTest, SameReadsAsTheSourceAndNothingPastTheBody) {
  const std::string body = "ab\r\ncd\n\nlong line of text\r\n\r\nx\ry\nlast";
  const std::string after = "GET /next HTTP/1.1\r\n";
  for (int32_t ahead : {1, 2, 3, 7, 64}) {
    for (int32_t size : {2, 3, 5, 16}) {
      CQorvMemoryHttpSource direct(body);
      CQorvMemoryHttpSource inner(body + after);
      CQorvBodyAheadSource source(inner, Size(body), ahead);
      char expected[16];
      char got[16];
      for (int step = 0;; ++step) {
        SCOPED_TRACE(testing::Message() << "ahead " << ahead << " size " << size << " step " << step);
        int32_t want;
        int32_t read;
        if (step % 3 == 2) {  // a plain read between lines
          want = direct.Read(expected, size);
          read = source.Read(got, size);
        } else {
          want = direct.ReadLine(expected, size);
          read = source.ReadLine(got, size);
          ASSERT_STREQ(got, expected);  // the same terminating NUL
        }
        ASSERT_EQ(read, want);
        ASSERT_EQ(std::string(got, read), std::string(expected, want));
        if (want == 0) break;
      }
      EXPECT_EQ(inner.Remaining(), after.size());
    }
  }
}

TEST(BodyAheadSourceTest, MultipartUploadOfManyShortLines) {
  std::string data;
  for (int i = 0; i < 50000; ++i) data += "Q: x\nA: y\n";
  std::string body = "--XyZ\r\nContent-Disposition: form-data; name=\"f\"; filename=\"a.txt\"\r\n\r\n" +
                     data + "\r\n--XyZ--\r\n";
  CQorvHttpRequest request;
  request.m_boundary = u"XyZ";
  CQorvMemoryHttpSource inner(body + "next");
  CQorvBodyAheadSource source(inner, Size(body));
  ASSERT_TRUE(CQorvWebServer::ReadMultipartBodyFrom(source, request, Size(body)));
  EXPECT_EQ(PartData(request, u"f"), data);
  EXPECT_EQ(inner.Remaining(), 4u);
}

TEST(FormBodyTest, BodyWithoutLineBreakIsReadWhole) {
  CQorvHttpRequest request;
  request.GetParams().Set(u"a", u"query");
  std::string body = "a=form&b=x%20y&c";
  CQorvMemoryHttpSource source(body);
  ASSERT_TRUE(CQorvWebServer::ReadFormBodyFrom(source, request, Size(body)));
  EXPECT_EQ(request.GetParams().Get(u"a"), u"form");  // replaces the query's value
  EXPECT_EQ(request.GetParams().Get(u"b"), u"x%20y");
  EXPECT_TRUE(request.HasParam(u"c"));
  EXPECT_EQ(source.Remaining(), 0u);
}

TEST(FormBodyTest, ReadsNeverPassTheBody) {
  CQorvHttpRequest request;
  std::string body = "a=1\r\nb=2";
  CQorvMemoryHttpSource source(body + "GET /next HTTP/1.1\r\n");
  ASSERT_TRUE(CQorvWebServer::ReadFormBodyFrom(source, request, Size(body)));
  EXPECT_EQ(request.GetParams().Get(u"b"), u"2");
  EXPECT_EQ(source.Remaining(), 20u);
}

TEST(FormBodyTest, LongValueSplitAcrossReadsStaysOneValue) {
  CQorvHttpRequest request;
  std::string body = "v=" + std::string(10000, 'x') + "&w=1";
  CQorvMemoryHttpSource source(body, 700);
  ASSERT_TRUE(CQorvWebServer::ReadFormBodyFrom(source, request, Size(body)));
  EXPECT_EQ(request.GetParams().Get(u"v").size(), 10000u);
  EXPECT_EQ(request.GetParams().Get(u"w"), u"1");
}

TEST(FormBodyTest, ShortBodyFails) {
  CQorvHttpRequest request;
  CQorvMemoryHttpSource source("a=1");
  EXPECT_FALSE(CQorvWebServer::ReadFormBodyFrom(source, request, 10));
}

TEST(BoundaryLineTest, Table) {
  struct Case {
    std::u16string line;
    bool delimiter;
  };
  const Case cases[] = {
      {u"--abc", true},        {u"--abc\r", true},     {u"--abc\n", true},
      {u"--abc\r\n", true},    {u"--abc\n\r", true},   {u"--abc ", false},
      {u"--abc\r\r", false},   {u"--ABC", false},      {u"-abc", false},
      {u"--abcd", false},      {u"--ab", false},       {u"x--abc", false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(CQorvWebServer::IsBoundaryLine(c.line, u"abc"), c.delimiter) << ToUtf8(c.line);
  }
}

class MultipartTest : public ::testing::Test {
protected:
  bool Read(const std::string& body, int32_t piece = 0, int32_t length = -1) {
    m_request.m_boundary = u"XyZ";
    CQorvMemoryHttpSource source(body, piece);
    return CQorvWebServer::ReadMultipartBodyFrom(source, m_request,
                                                 length < 0 ? Size(body) : length);
  }
  CQorvHttpRequest m_request;
};

TEST_F(MultipartTest, FieldsFileAndEmptyPart) {
  std::string binary = "line1\r\nline2\r\n\x80\xff\x00tail";
  binary.push_back('\0');
  std::string body =
      "preamble\r\n"
      "--XyZ\r\n"
      "Content-Disposition: form-data; name=\"title\"\r\n"
      "\r\n"
      "Hello \xE5\xAF\x86\r\n"
      "--XyZ\r\n"
      "Content-Disposition: form-data; name=\"file\"; filename=\"a+b%20c.rbtarts\"\r\n"
      "Content-Type: application/octet-stream\r\n"
      "\r\n" +
      binary +
      "\r\n"
      "--XyZ\r\n"
      "Content-Disposition: form-data; name=\"empty\"; filename=\"\"\r\n"
      "\r\n"
      "\r\n"
      "--XyZ--\r\n";
  for (int32_t piece : {0, 4095}) {
    m_request.GetParts().Clear();
    ASSERT_TRUE(Read(body, piece)) << piece;
    EXPECT_EQ(PartData(m_request, u"title"), "Hello \xE5\xAF\x86") << piece;
    EXPECT_EQ(m_request.GetParam(u"title"), u"Hello 密");
    EXPECT_EQ(PartData(m_request, u"file"), binary) << piece;
    EXPECT_EQ(PartData(m_request, u"empty"), "") << piece;
    std::u16string name;
    m_request.GetParts().Get(u"file")->GetFileName(name);
    EXPECT_EQ(name, u"a b c.rbtarts");
    m_request.GetParts().Get(u"file")->GetField(u"Content-Type", name);
    EXPECT_EQ(name, u" application/octet-stream");
  }
}

TEST_F(MultipartTest, LongLinesArriveInPiecesAndAreNeverDelimiters) {
  // A data line of 10000 bytes that contains the delimiter text after a
  // 4095-byte piece boundary.
  std::string line = std::string(4095, 'a') + "--XyZ" + std::string(5900, 'b');
  std::string body = "--XyZ\r\nContent-Disposition: form-data; name=\"f\"\r\n\r\n" + line +
                     "\r\n--XyZ--\r\n";
  ASSERT_TRUE(Read(body));
  EXPECT_EQ(PartData(m_request, u"f"), line);
  // A line of 4095 bytes followed at once by the whole closing delimiter:
  // the delimiter comes as a piece of its own but is in the middle of the
  // line, so it is data.
  m_request.GetParts().Clear();
  line = std::string(4095, 'x') + "--XyZ--\r\n";
  body = "--XyZ\r\nContent-Disposition: form-data; name=\"f\"\r\n\r\n" + line + "\r\n--XyZ--\r\n";
  ASSERT_TRUE(Read(body));
  EXPECT_EQ(PartData(m_request, u"f"), line);
}

TEST_F(MultipartTest, LoneLineFeedsAndEpilogue) {
  std::string body =
      "--XyZ\nContent-Disposition: form-data; name=\"a\"\n\nvalue\n--XyZ--\nepilogue\r\nmore";
  ASSERT_TRUE(Read(body));
  EXPECT_EQ(PartData(m_request, u"a"), "value");
}

TEST_F(MultipartTest, LaterPartOfTheSameNameWins) {
  std::string body =
      "--XyZ\r\nContent-Disposition: form-data; name=\"a\"\r\n\r\none\r\n"
      "--XyZ\r\nContent-Disposition: form-data; name=\"a\"\r\n\r\ntwo\r\n--XyZ--\r\n";
  ASSERT_TRUE(Read(body));
  EXPECT_EQ(PartData(m_request, u"a"), "two");
  EXPECT_EQ(m_request.GetParts().Count(), 1);
}

TEST_F(MultipartTest, Failures) {
  struct Case {
    const char* what;
    std::string body;
    int32_t length;
  };
  const std::string whole =
      "--XyZ\r\nContent-Disposition: form-data; name=\"a\"\r\n\r\nvalue\r\n--XyZ--\r\n";
  const Case cases[] = {
      {"name in a later header line",
       "--XyZ\r\nContent-Type: text/plain\r\nContent-Disposition: form-data; name=\"a\"\r\n\r\nv\r\n"
       "--XyZ--\r\n",
       -1},
      // A delimiter with a blank after the boundary is data, so the body
      // never closes.
      {"delimiter with a trailing blank",
       "--XyZ\r\nContent-Disposition: form-data; name=\"a\"\r\n\r\nv\r\n--XyZ-- \r\n", -1},
      {"truncated: no closing delimiter", whole.substr(0, whole.size() - 9), -1},
      {"truncated inside the headers", whole.substr(0, 30), -1},
      {"shorter than announced", whole, static_cast<int32_t>(whole.size()) + 5},
      {"no delimiter at all", "just text\r\n", -1},
  };
  for (const Case& c : cases) {
    CQorvHttpRequest request;
    request.m_boundary = u"XyZ";
    CQorvMemoryHttpSource source(c.body);
    EXPECT_FALSE(CQorvWebServer::ReadMultipartBodyFrom(
        source, request, c.length < 0 ? Size(c.body) : c.length))
        << c.what;
  }
}

// At most 1,000 parts are read (one more is refused as too large), and
// each part keeps only the memory its bytes need.
TEST_F(MultipartTest, PartsAtTheBoundAndOneOver) {
  for (int32_t count : {1000, 1001}) {
    std::string body;
    for (int i = 0; i < count; ++i) {
      body += "--XyZ\r\nContent-Disposition: form-data; name=\"p" + std::to_string(i) +
              "\"\r\n\r\nv\r\n";
    }
    body += "--XyZ--\r\n";
    m_request.GetParts().Clear();
    if (count == 1000) {
      ASSERT_TRUE(Read(body));
      EXPECT_FALSE(m_request.IsBodyOverLimit());
      EXPECT_EQ(m_request.GetParts().Count(), count);
      for (const auto& [name, part] : m_request.GetParts()) {
        EXPECT_EQ(part->GetData().size, 1u);
        ASSERT_LE(part->GetData().capacity, 65u) << "a one-byte part holds a page";
      }
    } else {
      EXPECT_FALSE(Read(body));
      EXPECT_TRUE(m_request.IsBodyOverLimit());
    }
  }
}

}  // namespace

namespace {

// The trailer lines after a chunked body's last chunk are header lines in
// form, counted with the header lines against their bound of lines; any
// other line is refused (400), as a malformed size line is. The framing
// does not wait behind a trailer line the reader refuses. (Before, a
// trailer line without a colon was taken.)
TEST(ChunkTrailerTest, TrailerLinesAreHeaderLinesInForm) {
  struct Case {
    const char* what;
    std::string trailer;  // the lines between the last chunk and the empty line
    int32_t status;
  };
  std::string most;  // the request's two header lines and these make 100 lines
  for (int i = 0; i < 98; ++i) most += "X-T" + std::to_string(i) + ": v\r\n";
  const Case cases[] = {
      {"none", "", 200},
      {"one", "X-Sum: 1\r\n", 200},
      {"a lone line feed", "X-Sum: 1\n", 200},
      {"an empty value, a tab in one", "X-A:\r\nX-B: a\tb\r\n", 200},
      {"the most lines", most, 200},
      {"one line more", most + "X-Last: v\r\n", 400},
      {"no colon", "NoColon\r\n", 400},
      {"an empty name", ": v\r\n", 400},
      {"a blank before the colon", "X-Sum : 1\r\n", 400},
      {"a folded line", "X-Sum: 1\r\n  more\r\n", 400},
      {"a name that is no token", "X(1): v\r\n", 400},
      {"a control character", "X-Sum: a\x01z\r\n", 400},
      {"a bare CR at its end", "X-Sum: 1\r\r\n", 400},
      {"a NUL", std::string("X-Sum: a\0z\r\n", 12), 400},
  };
  const std::string head = "POST / HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\n";
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const std::string bytes = head + "3\r\na=1\r\n0\r\n" + c.trailer + "\r\n";
    CQorvWebServer server;
    CQorvMemoryHttpSource source(bytes);
    CQorvHttpRequest request;
    CQorvHttpResponse response;
    int32_t status = 0;
    const bool read = server.ReadRequestFrom(source, request, status, response);
    EXPECT_EQ(status, c.status);
    EXPECT_EQ(read, c.status == 200);
    if (read) {
      EXPECT_EQ(request.GetParams().Get(u"a"), u"1");
      EXPECT_EQ(source.Remaining(), 0u);
    }
    // The framing finds the body whole (or to be read at once) with its
    // last byte: taken or refused, nothing is waited for past it.
    CQorvChunkScan scan;
    scan.at = head.size();
    EXPECT_TRUE(QorvHttpChunksWhole(bytes.data(), bytes.size(), scan, 1000, 65536));
  }
}

}  // namespace
