/*
 * Unit tests of the response-head reader, the chunk-size line reader and ParseDecimal, each
 * checked against lines as a connection would return them. Heads are fed through Feed, which stops
 * at the first step that is not More, so each case checks both the final step and the fields
 * collected up to it. Most checks are tables of inputs with the expected step or value.
 */
#include "support/http/http_response.h"

#include <gtest/gtest.h>

#include <vector>

namespace {

using Step = CQorvHttpResponseHead::Step;

// It returns More when every line was taken without an end; lines after End or Bad are not fed.
Step Feed(CQorvHttpResponseHead& head, const std::vector<std::string>& lines) {
  Step step = Step::More;
  for (const auto& line : lines) {
    step = head.AddLine(line);
    if (step != Step::More) break;
  }
  return step;
}

TEST(ResponseHead, ReadsTheFieldsWhateverTheCaseOfTheNames) {
  CQorvHttpResponseHead head;
  // The lines keep their CR, the first Location has blanks around it, and a second Location
  // follows that must not replace the first.
  EXPECT_EQ(Feed(head, {"HTTP/1.1 200 OK\r", "content-length: 12\r", "CONNECTION: Close\r",
                        "location:  http://x/y  \r", "Location: http://second/\r", "\r"}),
            Step::End);
  EXPECT_EQ(head.Status(), 200);
  ASSERT_TRUE(head.HasLength());
  EXPECT_EQ(head.Length(), 12);
  EXPECT_TRUE(head.ConnectionClose());
  EXPECT_FALSE(head.Chunked());
  ASSERT_TRUE(head.HasLocation());
  EXPECT_EQ(head.Location(), "http://x/y");
}

TEST(ResponseHead, TokenListsOfTransferEncodingAndConnection) {
  CQorvHttpResponseHead head;
  // "CHUNKED" second in a list still counts, and keep-alive alone does not mean close.
  EXPECT_EQ(Feed(head, {"HTTP/1.1 200 OK", "Transfer-Encoding: gzip, CHUNKED",
                        "Connection: keep-alive", ""}),
            Step::End);
  EXPECT_TRUE(head.Chunked());
  EXPECT_FALSE(head.ConnectionClose());
  EXPECT_FALSE(head.HasLength());
}

TEST(ResponseHead, SkipsAtMostTwoEmptyLinesBeforeTheStatusLine) {
  CQorvHttpResponseHead head;
  // Two blank lines are skipped; a third before the status line is Bad.
  EXPECT_EQ(Feed(head, {"\r", "\r", "HTTP/1.0 404 Not Found", "\r"}), Step::End);
  EXPECT_EQ(head.Status(), 404);

  CQorvHttpResponseHead tooMany;
  EXPECT_EQ(Feed(tooMany, {"", "", "", "HTTP/1.1 200 OK"}), Step::Bad);
}

TEST(ResponseHead, WhetherTheServerKeepsTheConnection) {
  // Each case pairs head lines with whether the server keeps the connection; HTTP/1.0 keeps it
  // only with keep-alive.
  const std::pair<std::vector<std::string>, bool> cases[] = {
      {{"HTTP/1.1 200 OK", ""}, true},
      {{"HTTP/1.1 200 OK", "Connection: close", ""}, false},
      {{"HTTP/1.0 200 OK", ""}, false},
      {{"HTTP/1.0 200 OK", "Connection: Keep-Alive", ""}, true},
  };
  for (const auto& [lines, keeps] : cases) {
    CQorvHttpResponseHead head;
    ASSERT_EQ(Feed(head, lines), Step::End);
    EXPECT_EQ(head.KeepsConnection(), keeps) << lines[0] << " " << lines[1];
  }
}

TEST(ResponseHead, AStatusLineWithoutHeadersEndsAtTheFirstEmptyLine) {
  CQorvHttpResponseHead head;
  EXPECT_EQ(head.AddLine("HTTP/1.1 204 No Content"), Step::More);
  EXPECT_EQ(head.AddLine(""), Step::End);
}

TEST(ResponseHead, BadHeads) {
  // 2147483647 is one above kHttpMaxBodyLength, so the largest 32-bit signed value is already
  // refused.
  const std::vector<std::vector<std::string>> cases = {
      {"Content-Length: 5"},                                  // no status line first
      {"HTTP/1.1 OK"},                                        // no number
      {"HTTP/1.1 2000 OK"},
      {"HTTP/1.1 200 OK", "Content-Length: -1"},
      {"HTTP/1.1 200 OK", "Content-Length: 12abc"},
      {"HTTP/1.1 200 OK", "Content-Length: 2147483647"},      // beyond the body limit
      {"HTTP/1.1 200 OK", "Content-Length: 99999999999999999999999"},
      {"HTTP/1.1 200 OK", "Content-Length: 5", "Content-Length: 6"},
      {"HTTP/1.1 206 Partial", "Content-Range: items 1-2/3"},
  };
  for (const auto& lines : cases) {
    CQorvHttpResponseHead head;
    EXPECT_EQ(Feed(head, lines), Step::Bad) << lines.back();
  }
}

TEST(ResponseHead, ContentRangeAndRepeatedEqualLengths) {
  CQorvHttpResponseHead head;
  // Two equal Content-Lengths, with names in different cases, are accepted.
  EXPECT_EQ(Feed(head, {"HTTP/1.1 206 Partial Content", "Content-Length: 10",
                        "content-length: 10", "Content-Range: bytes 990-999/1000", ""}),
            Step::End);
  EXPECT_EQ(head.Length(), 10);
  ASSERT_TRUE(head.HasContentRange());
  EXPECT_EQ(head.RangeFirst(), 990);
}

TEST(ChunkSizeLine, Table) {
  struct {
    std::string line;
    ChunkSizeLine result;
    uint32_t size;
  } cases[] = {
      {"1a\r\n", ChunkSizeLine::Size, 26},
      {"1A\r", ChunkSizeLine::Size, 26},
      {"0\r\n", ChunkSizeLine::Size, 0},
      {"1a;ext=1\r\n", ChunkSizeLine::Size, 26},      // an extension does not cut the body
      {"1a ; name=\"v\"\r\n", ChunkSizeLine::Size, 26},
      {"\r\n", ChunkSizeLine::Skip, 0},
      {"", ChunkSizeLine::Skip, 0},
      {"1g\r\n", ChunkSizeLine::Bad, 0},
      {"x\r\n", ChunkSizeLine::Bad, 0},
      {";ext\r\n", ChunkSizeLine::Bad, 0},
      {"1 2\r\n", ChunkSizeLine::Bad, 0},
      {"7ffffffe\r\n", ChunkSizeLine::Size, 0x7FFFFFFE},
      {"7fffffff\r\n", ChunkSizeLine::Bad, 0},
      {"00000000000000000001\r\n", ChunkSizeLine::Size, 1},
      {"fffffffffffffffffff\r\n", ChunkSizeLine::Bad, 0},
  };
  for (const auto& c : cases) {
    // Size starts at 12345 and is only checked when the result is Size, since other results may
    // leave it untouched.
    uint32_t size = 12345;
    EXPECT_EQ(ParseChunkSizeLine(c.line, size), c.result) << c.line;
    if (c.result == ChunkSizeLine::Size) {
      EXPECT_EQ(size, c.size) << c.line;
    }
  }
}

TEST(ParseDecimal, Table) {
  int64_t v = -1;
  // Blanks around the digits are trimmed, max itself is allowed, and a plus sign is refused.
  EXPECT_TRUE(ParseDecimal(" 0 ", 10, v));
  EXPECT_EQ(v, 0);
  EXPECT_TRUE(ParseDecimal("10", 10, v));
  EXPECT_EQ(v, 10);
  EXPECT_FALSE(ParseDecimal("11", 10, v));
  EXPECT_FALSE(ParseDecimal("", 10, v));
  EXPECT_FALSE(ParseDecimal("+1", 10, v));
}

}  // namespace
