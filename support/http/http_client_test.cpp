// The HTTP client's exchanges over a scripted connection object: request
// heads, body framing and the faults a response can carry.
#include "support/http/http_client.h"

#include <gtest/gtest.h>

#include "support/http/http_body_clients.h"
#include "support/http/scripted_http_transport.h"

namespace {

class HttpClientTest : public ::testing::Test {
protected:
  ScriptedAnswer& Answer(const std::string& bytes, bool closeAtEnd = true) {
    transport.answers.push_back({bytes, closeAtEnd, -1});
    return transport.answers.back();
  }

  bool Fetch(const std::string& url, const char* post = nullptr, const char* boundary = nullptr) {
    client = std::make_unique<CQorvStreamHttpClient>(transport, limits);
    return client->Request(url, boundary, nullptr, &cancel, post);
  }

  std::string Body() {
    return std::string(reinterpret_cast<const char*>(client->Data()), client->ReceivedCount());
  }

  CScriptedHttpTransport transport;
  CQorvHttpLimits limits;
  int32_t cancel = 0;
  std::unique_ptr<CQorvStreamHttpClient> client;
};

TEST_F(HttpClientTest, GetSendsTheRequestHeadAndReadsTheBodyByLength) {
  Answer("HTTP/1.1 200 OK\r\nContent-Length: 5\r\n\r\nhello");
  ASSERT_TRUE(Fetch("http://example.com/a?b=1"));
  EXPECT_EQ(Body(), "hello");
  EXPECT_EQ(transport.requests[0], "GET /a?b=1 HTTP/1.1\r\nHost: example.com\r\n\r\n");
  ASSERT_EQ(transport.connects.size(), 1u);
  EXPECT_EQ(transport.connects[0].host, "example.com");
  EXPECT_EQ(transport.connects[0].port, 80);
  EXPECT_TRUE(transport.connects[0].bypassProxy);
}

// Virtual hosts on another port need the port in the Host line.
TEST_F(HttpClientTest, HostLineCarriesAPortOtherThan80) {
  Answer("HTTP/1.1 200 OK\r\nContent-Length: 0\r\n\r\n");
  ASSERT_TRUE(Fetch("http://example.com:8080/"));
  EXPECT_EQ(transport.requests[0], "GET / HTTP/1.1\r\nHost: example.com:8080\r\n\r\n");
}

TEST_F(HttpClientTest, PostSendsTypeLengthAndBody) {
  Answer("HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nok");
  ASSERT_TRUE(Fetch("http://h/form", "a=1&b=2", "XyZ"));
  EXPECT_EQ(transport.requests[0],
            "POST /form HTTP/1.1\r\nHost: h\r\n"
            "Content-Type: multipart/form-data ;boundary=XyZ\r\n"
            "Content-Length: 7\r\n\r\na=1&b=2");
  Answer("HTTP/1.1 200 OK\r\nContent-Length: 0\r\n\r\n");
  ASSERT_TRUE(Fetch("http://h/form", "x"));
  EXPECT_NE(transport.requests[1].find("Content-Type: multipart/form-data\r\nContent-Length: 1\r\n"),
            std::string::npos);
}

TEST_F(HttpClientTest, ABoundaryWithALineBreakIsNotSent) {
  Answer("HTTP/1.1 200 OK\r\nContent-Length: 0\r\n\r\n");
  EXPECT_FALSE(Fetch("http://h/", "x", "b\r\nX-Injected: 1"));
  EXPECT_TRUE(transport.requests[0].empty());
}

// A request head longer than 80 KiB (here through its boundary) is not
// sent at all.
TEST_F(HttpClientTest, AnOverlongRequestHeadIsNotSent) {
  Answer("HTTP/1.1 200 OK\r\nContent-Length: 0\r\n\r\n");
  EXPECT_FALSE(Fetch("http://h/", "x", std::string(81920, 'b').c_str()));
  EXPECT_TRUE(transport.requests[0].empty());
  client.reset();
  Answer("HTTP/1.1 200 OK\r\nContent-Length: 0\r\n\r\n");
  EXPECT_TRUE(Fetch("http://h/", "x", std::string(81000, 'b').c_str()));
}

// URLs up to 8191 characters are fetched; longer ones are refused.
TEST_F(HttpClientTest, TheUrlLengthLimitHasItsEdge) {
  const std::string start = "http://h/";
  Answer("HTTP/1.1 200 OK\r\nContent-Length: 0\r\n\r\n");
  EXPECT_TRUE(Fetch(start + std::string(8191 - start.size(), 'a')));
  client.reset();
  Answer("HTTP/1.1 200 OK\r\nContent-Length: 0\r\n\r\n");
  EXPECT_FALSE(Fetch(start + std::string(8192 - start.size(), 'a')));
}

// A write that sends only part of the head or of the body fails the request
// instead of reading an answer to a broken request.
TEST_F(HttpClientTest, PartialWritesFail) {
  const int64_t accepts[] = {0, 10, 40 /* the head, not the whole body */};
  for (int64_t accept : accepts) {
    Answer("HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nok").acceptBytes = accept;
    EXPECT_FALSE(Fetch("http://h/form", "0123456789")) << accept;
  }
}

TEST_F(HttpClientTest, ResponseFraming) {
  struct {
    const char* name;
    std::string response;
    bool closeAtEnd;
    bool ok;
    std::string body;
  } cases[] = {
      {"length", "HTTP/1.1 200 OK\r\nContent-Length: 3\r\n\r\nabcdef", true, true, "abc"},
      {"lower-case names", "HTTP/1.1 200 OK\r\ncontent-length: 3\r\n\r\nabc", true, true, "abc"},
      {"bare LF lines", "HTTP/1.1 200 OK\nContent-Length: 3\n\nabc", true, true, "abc"},
      {"to close", "HTTP/1.1 200 OK\r\nConnection: close\r\n\r\nall of it", true, true,
       "all of it"},
      {"to close, lower case", "HTTP/1.1 200 OK\r\nconnection: CLOSE\r\n\r\nx", true, true, "x"},
      {"to close but stalled", "HTTP/1.1 200 OK\r\nConnection: close\r\n\r\npart", false, false,
       ""},
      {"no length, no close", "HTTP/1.1 200 OK\r\n\r\nbody", true, false, ""},
      {"chunked", "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n3\r\nabc\r\n2\r\nde\r\n0\r\n\r\n",
       false, true, "abcde"},
      {"chunked, lower case", "HTTP/1.1 200 OK\r\ntransfer-encoding: Chunked\r\n\r\n1\r\nz\r\n0\r\n",
       false, true, "z"},
      {"chunk extension", "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n3;x=1\r\nabc\r\n2;y\r\nde\r\n0\r\n\r\n",
       false, true, "abcde"},
      {"chunked, cut short", "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n5\r\nab", true,
       false, ""},
      {"chunked, no last chunk", "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n2\r\nab\r\n",
       true, false, ""},
      // The line end after a chunk's data and one more are passed over; a
      // third empty line in a row is no chunk stream.
      {"chunked, one extra line end", "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n3\r\nabc\r\n\r\n2\r\nde\r\n0\r\n\r\n",
       false, true, "abcde"},
      {"chunked, two extra line ends", "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n3\r\nabc\r\n\r\n\r\n2\r\nde\r\n0\r\n\r\n",
       false, false, ""},
      {"chunked, bad size", "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\nzz\r\nab\r\n0\r\n",
       true, false, ""},
      {"404 with a body", "HTTP/1.1 404 Not Found\r\nContent-Length: 4\r\n\r\ngone", true, false, ""},
      {"500 with a body", "HTTP/1.1 500 Oops\r\nContent-Length: 4\r\n\r\nerr!", true, true, "err!"},
      {"head cut short", "HTTP/1.1 200 OK\r\nContent-Len", true, false, ""},
      {"no status line", "Content-Length: 1\r\n\r\nx", true, false, ""},
      {"nothing at all", "", true, false, ""},
      {"header line too long",
       "HTTP/1.1 200 OK\r\nX: " + std::string(8200, 'a') + "\r\nContent-Length: 1\r\n\r\nx", true,
       false, ""},
  };
  for (const auto& c : cases) {
    Answer(c.response, c.closeAtEnd);
    EXPECT_EQ(Fetch("http://h/"), c.ok) << c.name;
    if (c.ok) {
      EXPECT_EQ(Body(), c.body) << c.name;
    }
    client.reset();
    EXPECT_EQ(transport.OpenConnections(), 0) << c.name;
  }
}

TEST_F(HttpClientTest, AnEmptyBodyIsAFetchWithNothingReceived) {
  Answer("HTTP/1.1 200 OK\r\nContent-Length: 0\r\n\r\n");
  ASSERT_TRUE(Fetch("http://h/"));
  EXPECT_EQ(client->ReceivedCount(), 0);
  EXPECT_EQ(client->Data(), nullptr);
}

// The body limit holds before anything is stored: an announced length above
// it fails at once, and chunked or to-close bodies stop at it.
TEST_F(HttpClientTest, BodiesBeyondTheLimitFail) {
  limits.maxBodyLength = 4;
  const char* over[] = {
      "HTTP/1.1 200 OK\r\nContent-Length: 5\r\n\r\n12345",
      "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n5\r\n12345\r\n0\r\n\r\n",
      "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n2\r\n12\r\n3\r\n345\r\n0\r\n\r\n",
      "HTTP/1.1 200 OK\r\nConnection: close\r\n\r\n12345",
  };
  for (const char* response : over) {
    Answer(response);
    EXPECT_FALSE(Fetch("http://h/")) << response;
    EXPECT_LE(client->ReceivedCount(), limits.maxBodyLength) << response;
  }
  Answer("HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n4\r\n1234\r\n0\r\n\r\n");
  EXPECT_TRUE(Fetch("http://h/"));
}

TEST_F(HttpClientTest, HugeAnnouncedSizesFailWithoutReading) {
  const char* responses[] = {
      "HTTP/1.1 200 OK\r\nContent-Length: 4294967296\r\n\r\n",
      "HTTP/1.1 200 OK\r\nContent-Length: 2147483647\r\n\r\n",
      "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\nffffffff\r\n",
      "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n7ffffffe\r\n",
  };
  for (const char* response : responses) {
    Answer(response, false);
    EXPECT_FALSE(Fetch("http://h/")) << response;
  }
}

// The library only reads the caller's flag: a set flag stops the request
// (which then fails) and stays set.
TEST_F(HttpClientTest, ACancelFailsAndTheFlagIsLeftAsItWas) {
  const char* responses[] = {
      "HTTP/1.1 200 OK\r\nContent-Length: 3\r\n\r\nabc",
      "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n3\r\nabc\r\n0\r\n\r\n",
      "HTTP/1.1 200 OK\r\nConnection: close\r\n\r\nabc",
  };
  for (const char* response : responses) {
    Answer(response);
    cancel = 5;
    EXPECT_FALSE(Fetch("http://h/")) << response;
    EXPECT_EQ(cancel, 5);
  }
}

TEST_F(HttpClientTest, LocationRedirectsAreFollowed) {
  Answer("HTTP/1.1 302 Found\r\nLocation: http://other:81/new\r\n\r\n");
  Answer("HTTP/1.1 200 OK\r\nContent-Length: 3\r\n\r\nnew");
  ASSERT_TRUE(Fetch("http://h/old"));
  EXPECT_EQ(Body(), "new");
  ASSERT_EQ(transport.connects.size(), 2u);
  EXPECT_EQ(transport.connects[1].host, "other");
  EXPECT_EQ(transport.connects[1].port, 81);
  EXPECT_EQ(transport.requests[1], "GET /new HTTP/1.1\r\nHost: other:81\r\n\r\n");
}

TEST_F(HttpClientTest, RedirectToTheSameUrlInOtherCaseFails) {
  Answer("HTTP/1.1 301 Moved\r\nLocation:  HTTP://H/Page  \r\n\r\n");
  EXPECT_FALSE(Fetch("http://h/page"));
  EXPECT_EQ(transport.connects.size(), 1u);
}

// A loop between two addresses ends at the redirect bound.
TEST_F(HttpClientTest, RedirectLoopsAreBounded) {
  limits.maxRedirects = 4;
  for (int i = 0; i < 20; ++i) {
    Answer(std::string("HTTP/1.1 302 Found\r\nLocation: http://h/") + (i % 2 ? "a" : "b") +
           "\r\n\r\n");
  }
  EXPECT_FALSE(Fetch("http://h/a"));
  EXPECT_EQ(transport.connects.size(), 5u);  // the first request and 4 redirects
}

// A Location is taken as a complete URL: a relative one names no host.
TEST_F(HttpClientTest, RelativeLocationFails) {
  Answer("HTTP/1.1 302 Found\r\nLocation: /elsewhere\r\n\r\n");
  EXPECT_FALSE(Fetch("http://h/"));
}

TEST_F(HttpClientTest, HttpsIsRefusedRatherThanFetchedInTheClear) {
  Answer("HTTP/1.1 200 OK\r\nContent-Length: 0\r\n\r\n");
  EXPECT_FALSE(Fetch("https://h/"));
  EXPECT_TRUE(transport.connects.empty());
  transport.answers.clear();
  Answer("HTTP/1.1 302 Found\r\nLocation: https://h/\r\n\r\n");
  EXPECT_FALSE(Fetch("http://h/"));
  EXPECT_EQ(transport.connects.size(), 1u);
}

TEST_F(HttpClientTest, AShortBodyIsResumedWithRange) {
  Answer("HTTP/1.1 200 OK\r\nContent-Length: 10\r\n\r\n0123");
  Answer("HTTP/1.1 206 Partial Content\r\nContent-Length: 6\r\n"
         "Content-Range: bytes 4-9/10\r\n\r\n456789");
  ASSERT_TRUE(Fetch("http://h/file"));
  EXPECT_EQ(Body(), "0123456789");
  ASSERT_EQ(transport.requests.size(), 2u);
  EXPECT_EQ(transport.requests[1], "GET /file HTTP/1.1\r\nHost: h\r\nRange: bytes=4-\r\n\r\n");
}

// Answers to a resume that bring nothing, the wrong part or the whole body
// again are failures; after more than three the request fails with what it
// had, and nothing wrong is appended.
TEST_F(HttpClientTest, ResumesThatBringNothingUsableEnd) {
  const char* answers[] = {
      "HTTP/1.1 416 Range Not Satisfiable\r\nContent-Length: 0\r\n\r\n",
      "HTTP/1.1 206 Partial Content\r\nContent-Length: 0\r\n\r\n",
      "HTTP/1.1 200 OK\r\nContent-Length: 10\r\n\r\n0123456789",
      "HTTP/1.1 206 Partial Content\r\nContent-Length: 6\r\nContent-Range: bytes 0-5/10\r\n\r\n012345",
      "HTTP/1.1 206 Partial Content\r\nContent-Length: 7\r\n\r\n4567890",
  };
  for (const char* answer : answers) {
    transport.connects.clear();
    Answer("HTTP/1.1 200 OK\r\nContent-Length: 10\r\n\r\n0123");
    for (int i = 0; i < 10; ++i) Answer(answer);
    EXPECT_FALSE(Fetch("http://h/file")) << answer;
    EXPECT_EQ(transport.connects.size(), 5u) << answer;  // the request and 4 resumes
    EXPECT_EQ(Body(), "0123") << answer;
    transport.answers.clear();
  }
}

TEST_F(HttpClientTest, ABodyWithNothingReceivedIsNotResumed) {
  Answer("HTTP/1.1 200 OK\r\nContent-Length: 10\r\n\r\n");
  Answer("HTTP/1.1 206 Partial Content\r\nContent-Length: 10\r\n\r\n0123456789");
  EXPECT_FALSE(Fetch("http://h/"));
  EXPECT_EQ(transport.connects.size(), 1u);
}

TEST_F(HttpClientTest, BasicCredentialsGoOnlyToTheFirstServer) {
  Answer("HTTP/1.1 302 Found\r\nLocation: http://h/second\r\n\r\n");
  Answer("HTTP/1.1 302 Found\r\nLocation: http://elsewhere/third\r\n\r\n");
  Answer("HTTP/1.1 200 OK\r\nContent-Length: 0\r\n\r\n");
  client = std::make_unique<CQorvStreamHttpClient>(transport, limits);
  ASSERT_TRUE(client->SetCredentials("Aladdin", "open sesame"));
  ASSERT_TRUE(client->Request("http://h/first", nullptr, nullptr, &cancel, nullptr));
  const std::string authorization = "Authorization: Basic QWxhZGRpbjpvcGVuIHNlc2FtZQ==\r\n";
  ASSERT_EQ(transport.requests.size(), 3u);
  EXPECT_NE(transport.requests[0].find(authorization), std::string::npos);
  EXPECT_NE(transport.requests[1].find(authorization), std::string::npos);
  EXPECT_EQ(transport.requests[2].find("Authorization"), std::string::npos);
}

TEST_F(HttpClientTest, HttpProxyGetsTheWholeUrlAndItsCredentials) {
  Answer("HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nok");
  client = std::make_unique<CQorvStreamHttpClient>(transport, limits);
  ASSERT_TRUE(client->SetHttpProxy("proxy.local", 3128, "pu", "pp"));
  ASSERT_TRUE(client->Request("http://h:8080/x", nullptr, nullptr, &cancel, nullptr));
  ASSERT_EQ(transport.connects.size(), 1u);
  EXPECT_EQ(transport.connects[0].host, "proxy.local");
  EXPECT_EQ(transport.connects[0].port, 3128);
  EXPECT_TRUE(transport.connects[0].bypassProxy);
  EXPECT_EQ(transport.requests[0],
            "GET http://h:8080/x HTTP/1.1\r\nHost: h:8080\r\nPragma: no-cache\r\n"
            "Proxy-Authorization: Basic cHU6cHA=\r\n\r\n");
}

TEST_F(HttpClientTest, RefusedProxySettings) {
  CQorvStreamHttpClient probe(transport, limits);
  EXPECT_FALSE(probe.SetHttpProxy(std::string(256, 'p').c_str(), 3128, nullptr, nullptr));
  EXPECT_FALSE(probe.SetHttpProxy("p", 0, nullptr, nullptr));
  EXPECT_FALSE(probe.SetHttpProxy("p", 3128, std::string(400, 'u').c_str(), "x"));
  EXPECT_TRUE(probe.SetHttpProxy(std::string(255, 'p').c_str(), 1, "", ""));
  // No control byte in the host (it goes into the request line).
  EXPECT_FALSE(probe.SetHttpProxy("p\r\nX-Injected: 1", 3128, nullptr, nullptr));
  EXPECT_FALSE(probe.SetHttpProxy("p\x7F", 3128, nullptr, nullptr));
}

TEST_F(HttpClientTest, ConnectionIsReusedForTheSameServer) {
  Answer("HTTP/1.1 302 Found\r\nLocation: http://other/\r\n\r\n");
  Answer("HTTP/1.1 200 OK\r\nContent-Length: 1\r\n\r\nA");
  Answer("HTTP/1.1 200 OK\r\nContent-Length: 1\r\n\r\nB");
  client = std::make_unique<CQorvStreamHttpClient>(transport, limits);
  ASSERT_TRUE(client->ConnectTarget("h", 80, true));
  ASSERT_TRUE(client->ConnectTarget("h", 80, true));
  EXPECT_EQ(transport.connects.size(), 1u);
  ASSERT_TRUE(client->ConnectTarget("H", 80, true));  // host compared byte for byte
  EXPECT_EQ(transport.connects.size(), 2u);
  EXPECT_EQ(transport.disconnects, 1);
}

TEST_F(HttpClientTest, PageJumpsAreFollowedOnTheSameServer) {
  const std::string page = "<script>window.location=\"next.html\"</script>";
  Answer("HTTP/1.1 200 OK\r\nConnection: close\r\nContent-Length: " +
         std::to_string(page.size()) + "\r\n\r\n" + page);
  Answer("HTTP/1.1 200 OK\r\nContent-Length: 4\r\n\r\nlast");
  client = std::make_unique<CQorvStreamHttpClient>(transport, limits);
  ASSERT_TRUE(client->FollowPageJump("http://h:81/start", nullptr, 1024, 5, nullptr, &cancel,
                                     nullptr));
  EXPECT_EQ(Body(), "last");
  ASSERT_EQ(transport.requests.size(), 2u);
  EXPECT_EQ(transport.requests[1], "GET /next.html HTTP/1.1\r\nHost: h:81\r\n\r\n");
}

TEST_F(HttpClientTest, PageJumpLimits) {
  const std::string jump = "window.location=\"/again\"";
  const std::string page =
      "HTTP/1.1 200 OK\r\nConnection: close\r\nContent-Length: " + std::to_string(jump.size()) +
      "\r\n\r\n" + jump;
  struct {
    int32_t maxJumps;
    uint32_t maxScan;
    size_t fetches;
  } cases[] = {{0, 1024, 0}, {1, 1024, 1}, {5, 1024, 5}, {5, 10, 1}, {-1, 1024, 0}};
  for (const auto& c : cases) {
    transport.answers.clear();
    transport.connects.clear();
    for (int i = 0; i < 10; ++i) Answer(page);
    client = std::make_unique<CQorvStreamHttpClient>(transport, limits);
    EXPECT_TRUE(client->FollowPageJump("http://h/", nullptr, c.maxScan, c.maxJumps, nullptr,
                                       &cancel, nullptr));
    EXPECT_EQ(transport.connects.size(), c.fetches) << c.maxJumps << " " << c.maxScan;
  }
}

}  // namespace
