// What the server reads of a request before the request reader runs: what
// a whole head says of its body, and when a chunked body has come whole.
// These decide only how long a connection waits in the event loop; a
// request whose bytes are whole is never left waiting, and one the reader
// will refuse is read at once.
#include "webserver/http/web_connections.h"

#include <gtest/gtest.h>

#include <string>

namespace {

using Kind = CQorvBodyFraming::Kind;

TEST(BodyFraming, WhatAWholeHeadSaysOfItsBody) {
  struct Case {
    const char* what;
    std::string head;
    Kind kind;
    uint64_t length;
    bool expectsContinue;
  };
  const std::string post = "POST /Echo.html HTTP/1.1\r\nHost: x\r\n";
  const Case cases[] = {
      {"no body", "GET / HTTP/1.1\r\nHost: x\r\n\r\n", CQorvBodyFraming::kNone, 0, false},
      {"a length", post + "Content-Length: 12\r\n\r\n", CQorvBodyFraming::kLength, 12, false},
      {"the name in any case, no blank", post + "content-LENGTH:12\r\n\r\n",
       CQorvBodyFraming::kLength, 12, false},
      {"line feeds alone", "POST / HTTP/1.1\nContent-Length: 3\n\n", CQorvBodyFraming::kLength, 3,
       false},
      {"empty lines before the request", "\r\n\r\n" + post + "Content-Length: 3\r\n\r\n",
       CQorvBodyFraming::kLength, 3, false},
      {"a length of 0", post + "Content-Length: 0\r\n\r\n", CQorvBodyFraming::kNone, 0, false},
      {"the length at the limit", post + "Content-Length: 1000\r\n\r\n",
       CQorvBodyFraming::kLength, 1000, false},
      {"chunks", post + "Transfer-Encoding: Chunked\r\n\r\n", CQorvBodyFraming::kChunked, 0,
       false},
      {"continue asked", post + "Content-Length: 5\r\nExpect: 100-continue\r\n\r\n",
       CQorvBodyFraming::kLength, 5, true},
      {"continue asked for chunks", post + "Transfer-Encoding: chunked\r\nExpect: 100-Continue\r\n\r\n",
       CQorvBodyFraming::kChunked, 0, true},
      {"continue of HTTP/1.0",
       "POST / HTTP/1.0\r\nContent-Length: 5\r\nExpect: 100-continue\r\n\r\n",
       CQorvBodyFraming::kLength, 5, false},
      {"continue without a body", "GET / HTTP/1.1\r\nExpect: 100-continue\r\n\r\n",
       CQorvBodyFraming::kNone, 0, false},
      {"two equal lengths", post + "Content-Length: 4\r\nContent-Length: 4\r\n\r\n",
       CQorvBodyFraming::kLength, 4, false},
      // The reader refuses these at once.
      {"over the limit", post + "Content-Length: 1001\r\n\r\n", CQorvBodyFraming::kReadNow, 0,
       false},
      {"two different lengths", post + "Content-Length: 4\r\nContent-Length: 5\r\n\r\n",
       CQorvBodyFraming::kReadNow, 0, false},
      {"a length that is no number", post + "Content-Length: 1e3\r\n\r\n",
       CQorvBodyFraming::kReadNow, 0, false},
      {"a length of 19 digits", post + "Content-Length: 1000000000000000000\r\n\r\n",
       CQorvBodyFraming::kReadNow, 0, false},
      {"chunks and a length", post + "Transfer-Encoding: chunked\r\nContent-Length: 5\r\n\r\n",
       CQorvBodyFraming::kReadNow, 0, false},
      {"another coding", post + "Transfer-Encoding: gzip\r\n\r\n", CQorvBodyFraming::kReadNow, 0,
       false},
      {"a header line without a colon", post + "Content-Length 5\r\n\r\n",
       CQorvBodyFraming::kReadNow, 0, false},
      {"a bare CR ending a header line", post + "Content-Length: 5\r\r\n\r\n",
       CQorvBodyFraming::kReadNow, 0, false},
      // Nothing follows a request line the reader refuses.
      {"no version", "GET /Content-Length:5\r\n", CQorvBodyFraming::kNone, 0, false},
  };
  for (const Case& test : cases) {
    CQorvBodyFraming framing = QorvHttpBodyFraming(test.head.data(), test.head.size(), 1000);
    EXPECT_EQ(framing.kind, test.kind) << test.what;
    if (test.kind == CQorvBodyFraming::kLength) {
      EXPECT_EQ(framing.length, test.length) << test.what;
    }
    EXPECT_EQ(framing.expectsContinue, test.expectsContinue) << test.what;
  }
}

// A chunked body after its head, looked at as its bytes arrive one at a
// time: one the reader takes whole is found whole with its last byte and
// not before, one that is not whole yet is waited for, and one the reader
// refuses is read at once.
TEST(ChunkedBody, IsWholeWithItsLastChunkAndTrailerAndNotBefore) {
  enum Verdict { kWhole, kMore, kReadNow };
  struct Case {
    const char* what;
    std::string body;
    Verdict verdict;
  };
  const Case cases[] = {
      {"one chunk", "5\r\nhello\r\n0\r\n\r\n", kWhole},
      {"two chunks", "3\r\nabc\r\n2\r\nde\r\n0\r\n\r\n", kWhole},
      {"line feeds alone", "5\nhello\n0\n\n", kWhole},
      {"extensions", "5;name=value\r\nhello\r\n0;last\r\n\r\n", kWhole},
      {"trailer lines", "5\r\nhello\r\n0\r\nX-Sum: 1\r\nX-More: 2\r\n\r\n", kWhole},
      {"hex digits of both cases", "a\r\n0123456789\r\nA\r\n0123456789\r\n0\r\n\r\n", kWhole},
      {"only the last chunk", "0\r\n\r\n", kWhole},
      {"no last chunk yet", "5\r\nhello\r\n", kMore},
      {"no empty line after the last chunk", "5\r\nhello\r\n0\r\n", kMore},
      {"data short of its size", "a\r\nhello", kMore},
      {"a size line not ended", "5", kMore},
      {"a size that is not hex", "zz\r\n", kReadNow},
      {"a size followed by other text", "3zz\r\nabc\r\n0\r\n\r\n", kReadNow},
      {"data not followed by a line break", "3\r\nabcd\r\n", kReadNow},
      {"more data than the limit", "3E9\r\n", kReadNow},
      {"chunks that pass the limit together", "200\r\n" + std::string(512, 'x') + "\r\n1F9\r\n",
       kReadNow},
      {"a size line longer than the reader takes", std::string(5000, '0'), kReadNow},
      {"a trailer line without a colon", "0\r\nNoColon\r\n", kReadNow},
      {"trailer lines past their bound", "0\r\nT:" + std::string(28, 'T') + "\r\nT:" +
                                             std::string(28, 'T') + "\r\n",
       kReadNow},
  };
  const std::string head = "POST / HTTP/1.1\r\nTransfer-Encoding: chunked\r\n\r\n";
  for (const Case& test : cases) {
    const std::string bytes = head + test.body;
    CQorvChunkScan atOnce;
    atOnce.at = head.size();
    const bool whole = QorvHttpChunksWhole(bytes.data(), bytes.size(), atOnce, 1000, 40);
    EXPECT_EQ(whole, test.verdict != kMore) << test.what;
    CQorvChunkScan inPieces;
    inPieces.at = head.size();
    size_t foundAt = 0;
    for (size_t have = head.size() + 1; have <= bytes.size() && foundAt == 0; ++have) {
      if (QorvHttpChunksWhole(bytes.data(), have, inPieces, 1000, 40)) foundAt = have;
    }
    if (test.verdict == kWhole) {
      EXPECT_EQ(foundAt, bytes.size()) << test.what;
      EXPECT_EQ(inPieces.total, atOnce.total) << test.what;
    } else if (test.verdict == kMore) {
      EXPECT_EQ(foundAt, 0u) << test.what;
    } else {
      EXPECT_NE(foundAt, 0u) << test.what;
    }
  }
}

// What the chunks announced so far gives the body its time before the
// chunk's data has come.
TEST(ChunkedBody, CountsTheAnnouncedBytesAsTheyCome) {
  const std::string bytes = "3\r\nabc\r\n64\r\nde";
  CQorvChunkScan scan;
  EXPECT_FALSE(QorvHttpChunksWhole(bytes.data(), 8, scan, 1000, 100));
  EXPECT_EQ(scan.total, 3u);
  EXPECT_EQ(scan.announced, 3u);
  EXPECT_FALSE(QorvHttpChunksWhole(bytes.data(), bytes.size(), scan, 1000, 100));
  EXPECT_EQ(scan.total, 3u);
  EXPECT_EQ(scan.announced, 103u);
}

}  // namespace
