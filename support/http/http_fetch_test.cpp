// Fetches through the library's own connection object against HTTP servers
// and a SOCKS5 proxy on 127.0.0.1 that the tests start.
#include "support/http/http_fetch.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "foundation/strings.h"
#include "support/http/http_connection.h"
#include "support/http/loopback_http_server.h"

namespace {

using qorv_http_test::After;
using qorv_http_test::LoopbackHttpServer;
using qorv_http_test::LoopbackSocks5Proxy;
using qorv_http_test::ReceivedRequest;
using qorv_http_test::Response;
using qorv_test::SendText;

// The progress callback is a plain function pointer and cannot capture the fixture, so each call
// is stored as a (total, done) pair in one static list that every test shares.
struct Progress {
  static std::vector<std::pair<int, int>>& Calls() {
    static std::vector<std::pair<int, int>> calls;
    return calls;
  }
  static void Record(int total, int done) { Calls().emplace_back(total, done); }
};

class HttpFetchTest : public ::testing::Test {
protected:
  // The shared list is cleared before each test, so Calls().back() only ever shows this test's
  // last report.
  void SetUp() override { Progress::Calls().clear(); }
  // For the tests of a stalled server: it costs this much, not ten
  // seconds. Every other test keeps the real time-outs, which a busy
  // machine running sanitizer builds needs.
  void StallQuickly() {
    // A default CQorvHttpLimits replaces the whole set, so every limit other than ioTimeoutMs goes
    // back to its default for this test.
    CQorvHttpLimits limits;
    limits.ioTimeoutMs = 300;
    settings.SetLimits(limits);
    // QorvClientTimings is global and outlives the test; TearDown resets it so the 300 ms proxy
    // reply time-out does not carry over to later tests.
    QorvClientTimings().proxyReplyTimeoutMs = 300;
  }
  void TearDown() override { QorvClientTimings().Reset(); }

  // Get: the body, or "<null>" with the out length checked to be 0.
  std::string Get(const std::string& url, const char* post = nullptr,
                  CQorvHttpJumps jumps = CQorvHttpJumps{}) {
    // It starts at -1 so the check below shows the library itself wrote 0 when it returned no
    // body.
    int length = -1;
    // The fixture's connection, settings, cancel flag (0, not cancelled) and progress recorder go
    // to every call, so a test can see connections reused across several Get calls.
    char* body = HttpFetchToMemory(connection, settings, url.c_str(), nullptr, post, &length,
                                   &cancel, &Progress::Record, jumps);
    if (body == nullptr) {
      EXPECT_EQ(length, 0);
      return "<null>";
    }
    // The text is built from the reported length, not by scanning for a NUL, so any bytes in the
    // body are kept as they are.
    std::string text(body, static_cast<size_t>(length));
    // The memory body carries one byte more than its length, the terminating NUL, which is checked
    // here.
    EXPECT_EQ(body[length], '\0');
    FreeLibraryBuffer(body);
    return text;
  }

  // One connection object per test, shared by every fetch in it; the tests expect Count() to be 0
  // once their fetches are done.
  CQorvHttpConnection connection;
  CQorvHttpSettings settings;
  int cancel = 0;
};

// "hello world" is 11 bytes, so the last progress report must give 11 both as the total and as the
// amount received.
TEST_F(HttpFetchTest, GetReadsTheBodyAndReportsProgress) {
  LoopbackHttpServer server([](int fd, const ReceivedRequest&) {
    SendText(fd, Response("200 OK", "hello world"));
    return After::KeepOpen;
  });
  EXPECT_EQ(Get(server.Url("/page?q=1")), "hello world");
  ASSERT_EQ(server.Requests().size(), 1u);
  EXPECT_EQ(server.Requests()[0].requestLine, "GET /page?q=1 HTTP/1.1");
  // The Host header carries the port as well, since the server is not on the default port.
  EXPECT_EQ(server.Requests()[0].Header("host"), "127.0.0.1:" + std::to_string(server.Port()));
  ASSERT_FALSE(Progress::Calls().empty());
  EXPECT_EQ(Progress::Calls().back(), std::make_pair(11, 11));
  EXPECT_EQ(connection.Count(), 0);  // the client's end closed its connection
}

// Giving a post body turns the request into a POST, and the handler echoes that body back.
TEST_F(HttpFetchTest, PostSendsTheBody) {
  LoopbackHttpServer server([](int fd, const ReceivedRequest& request) {
    SendText(fd, Response("200 OK", "got " + request.body));
    return After::KeepOpen;
  });
  EXPECT_EQ(Get(server.Url("/form"), "name=value"), "got name=value");
  EXPECT_EQ(server.Requests()[0].method, "POST");
}

// Chunks sent one by one, with extensions and a trailer.
TEST_F(HttpFetchTest, ChunkedBodiesArriveWhole) {
  // The chunk sizes are 5, 1 and 5, which make the 11 bytes "hello world". The extension on the
  // first chunk and the trailer after the 0 chunk must not reach the body.
  LoopbackHttpServer server([](int fd, const ReceivedRequest&) {
    SendText(fd, "HTTP/1.1 200 OK\r\ntransfer-encoding: chunked\r\n\r\n");
    SendText(fd, "5;name=value\r\nhello\r\n");
    SendText(fd, "1\r\n \r\n");
    SendText(fd, "5\r\nworld\r\n");
    SendText(fd, "0\r\nX-Trailer: 1\r\n\r\n");
    return After::KeepOpen;
  });
  EXPECT_EQ(Get(server.Url("/")), "hello world");
  // There is no Content-Length here, yet the final report still gives 11 as both total and
  // received.
  EXPECT_EQ(Progress::Calls().back(), std::make_pair(11, 11));
}

// This test pins which answers give a body: 404 gives null while 500 still returns its body, and
// an empty 200 body gives null.
TEST_F(HttpFetchTest, StatusesAndFraming) {
  LoopbackHttpServer server([](int fd, const ReceivedRequest& request) {
    if (request.target == "/404") SendText(fd, Response("404 Not Found", "missing"));
    if (request.target == "/500") SendText(fd, Response("500 Server Error", "broken"));
    if (request.target == "/empty") SendText(fd, Response("200 OK", ""));
    if (request.target == "/nolength") SendText(fd, "HTTP/1.1 200 OK\r\n\r\nbody");
    if (request.target == "/close") {
      SendText(fd, "HTTP/1.1 200 OK\r\nConnection: close\r\n\r\nto the end");
      return After::Close;
    }
    return After::KeepOpen;
  });
  EXPECT_EQ(Get(server.Url("/404")), "<null>");
  EXPECT_EQ(Get(server.Url("/500")), "broken");
  EXPECT_EQ(Get(server.Url("/empty")), "<null>");
  // With no Content-Length, no chunking and no "close", and a server that keeps the connection
  // open, the fetch gives null.
  EXPECT_EQ(Get(server.Url("/nolength")), "<null>");
  // With Connection: close and the server closing its end, the body is read up to the close.
  EXPECT_EQ(Get(server.Url("/close")), "to the end");
}

// A server that stops sending but keeps the connection open: the idle
// time-out is not the end of the body.
TEST_F(HttpFetchTest, AStalledBodyWithoutLengthFails) {
  // The shortened time-outs keep this test short; the server sends "close" but never actually
  // closes.
  StallQuickly();
  LoopbackHttpServer server([](int fd, const ReceivedRequest&) {
    SendText(fd, "HTTP/1.1 200 OK\r\nConnection: close\r\n\r\nonly a part");
    return After::Stall;
  });
  EXPECT_EQ(Get(server.Url("/")), "<null>");
}

TEST_F(HttpFetchTest, AStalledChunkedBodyFails) {
  StallQuickly();
  LoopbackHttpServer server([](int fd, const ReceivedRequest&) {
    SendText(fd, "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n5\r\nhello\r\n");
    return After::Stall;
  });
  EXPECT_EQ(Get(server.Url("/")), "<null>");
}

// The first answer stalls after 400 of 1000 bytes; the resume asks for the
// rest with Range and the server answers 206 with it.
TEST_F(HttpFetchTest, AStalledBodyIsResumedWithRange) {
  // 1000 bytes cycling 'a'..'z', so any byte out of place in the joined body shows up.
  StallQuickly();
  std::string content;
  for (int i = 0; i < 1000; ++i) content.push_back(static_cast<char>('a' + i % 26));
  LoopbackHttpServer server([&content](int fd, const ReceivedRequest& request) {
    if (!request.HasHeader("range")) {
      SendText(fd, "HTTP/1.1 200 OK\r\nContent-Length: 1000\r\n\r\n" + content.substr(0, 400));
      return After::Stall;
    }
    // The value "bytes=400-" minus its six-character prefix is "400-", and stoul stops at the
    // dash: 400. The reply is the last 600 bytes, with the range 400-999/1000.
    const size_t from = std::stoul(request.Header("range").substr(6));
    const std::string rest = content.substr(from);
    SendText(fd, Response("206 Partial Content", rest,
                          "Content-Range: bytes " + std::to_string(from) + "-999/1000\r\n"));
    return After::KeepOpen;
  });
  EXPECT_EQ(Get(server.Url("/file")), content);
  const auto requests = server.Requests();
  ASSERT_EQ(requests.size(), 2u);
  EXPECT_EQ(requests[1].Header("range"), "bytes=400-");
  // After the resume the progress reports the whole 1000 of 1000 bytes, not only the 600 of the
  // second answer.
  EXPECT_EQ(Progress::Calls().back(), std::make_pair(1000, 1000));
}

// A server that answers every resume with 416 is asked at most four times
// more; the request fails.
TEST_F(HttpFetchTest, ResumesAnsweredWith416End) {
  // The first answer closes after 10 of 1000 bytes, so no stall time-out is needed here.
  LoopbackHttpServer server([](int fd, const ReceivedRequest& request) {
    if (!request.HasHeader("range")) {
      SendText(fd, "HTTP/1.1 200 OK\r\nContent-Length: 1000\r\n\r\n" + std::string(10, 'x'));
      return After::Close;
    }
    SendText(fd, Response("416 Range Not Satisfiable", ""));
    return After::KeepOpen;
  });
  EXPECT_EQ(Get(server.Url("/file")), "<null>");
  // Five requests: the first one and four resumes, each answered with 416.
  EXPECT_EQ(server.Requests().size(), 5u);
}

TEST_F(HttpFetchTest, RedirectsAcrossServersWithoutCredentials) {
  // The target is built first so it outlives the origin, whose handler holds a reference to it.
  LoopbackHttpServer target([](int fd, const ReceivedRequest&) {
    SendText(fd, Response("200 OK", "arrived"));
    return After::KeepOpen;
  });
  LoopbackHttpServer origin([&target](int fd, const ReceivedRequest&) {
    SendText(fd, Response("301 Moved", "", "location: " + target.Url("/end") + "\r\n"));
    return After::KeepOpen;
  });
  // Basic credentials are set for the fetch; the origin must get them, but the target (another
  // port) must not.
  settings.UseBasicAuthorization("user", "secret");
  EXPECT_EQ(Get(origin.Url("/step")), "arrived");
  ASSERT_EQ(origin.Requests().size(), 1u);
  EXPECT_EQ(origin.Requests()[0].Header("authorization"), "Basic dXNlcjpzZWNyZXQ=");
  ASSERT_EQ(target.Requests().size(), 1u);
  EXPECT_FALSE(target.Requests()[0].HasHeader("authorization"));
}

// /a sends to /b and /b back to /a: the redirect bound ends the loop.
TEST_F(HttpFetchTest, RedirectLoopsEnd) {
  // The handler runs on the server's thread and the port is only known once the server exists, so
  // it is stored atomically after construction and before the first fetch.
  std::atomic<uint16_t> port{0};
  LoopbackHttpServer server([&port](int fd, const ReceivedRequest& request) {
    const std::string next = request.target == "/a" ? "/b" : "/a";
    SendText(fd, Response("302 Found", "",
                          "Location: http://127.0.0.1:" + std::to_string(port.load()) + next +
                              "\r\n"));
    return After::KeepOpen;
  });
  port = server.Port();
  EXPECT_EQ(Get(server.Url("/a")), "<null>");
  // 11 requests means the client follows 10 redirects and then gives up with null.
  EXPECT_EQ(server.Requests().size(), 11u);  // the request and 10 redirects
}

// The library never writes the caller's flag: on a read-only page a write
// would crash the test.
TEST_F(HttpFetchTest, TheCancelFlagIsOnlyRead) {
  LoopbackHttpServer server([](int fd, const ReceivedRequest&) {
    SendText(fd, Response("200 OK", "fine"));
    return After::KeepOpen;
  });
  // The flag lives on a read-only page; 0 lets the fetch run. The progress callback may be null.
  qorv_test::ReadOnlyFlag clear(0);
  int length = 0;
  char* body = HttpFetchToMemory(connection, settings, server.Url("/").c_str(), nullptr, nullptr,
                                 &length, clear.Get(), nullptr, CQorvHttpJumps{});
  ASSERT_NE(body, nullptr);
  EXPECT_EQ(std::string(body), "fine");
  FreeLibraryBuffer(body);

  // A flag of 1 cancels the fetch before it gives a body: null, length 0, and the flag is still 1.
  qorv_test::ReadOnlyFlag set(1);
  body = HttpFetchToMemory(connection, settings, server.Url("/").c_str(), nullptr, nullptr,
                           &length, set.Get(), nullptr, CQorvHttpJumps{});
  EXPECT_EQ(body, nullptr);
  EXPECT_EQ(length, 0);
  EXPECT_EQ(*set.Get(), 1);
}

TEST_F(HttpFetchTest, PageJumpsFollowTheScriptOnTheSameServer) {
  LoopbackHttpServer server([](int fd, const ReceivedRequest& request) {
    if (request.target == "/start") {
      SendText(fd, Response("200 OK", "<script>window.location=\"/next.html\";</script>"));
    } else {
      SendText(fd, Response("200 OK", "the end"));
    }
    return After::KeepOpen;
  });
  // Going by the other tests, the second jump value is the most pages to fetch and the third is
  // how many bytes of a page are searched for a jump.
  EXPECT_EQ(Get(server.Url("/start"), nullptr, CQorvHttpJumps{true, 5, 1024}), "the end");
  ASSERT_EQ(server.Requests().size(), 2u);
  EXPECT_EQ(server.Requests()[1].target, "/next.html");
  // Both pages came over one connection.
  EXPECT_EQ(server.Connections(), 1);

  // A page longer than the scan size is returned unsearched; no jumps, no
  // fetch at all.
  EXPECT_NE(Get(server.Url("/start"), nullptr, CQorvHttpJumps{true, 5, 10}), "the end");
  // With 0 pages allowed the call gives null without a request: 2 requests from the first call
  // plus 1 from the short-scan call make 3.
  EXPECT_EQ(Get(server.Url("/start"), nullptr, CQorvHttpJumps{true, 0, 1024}), "<null>");
  EXPECT_EQ(server.Requests().size(), 3u);
}

// An endless chain of jumps fetches at most the given number of pages.
TEST_F(HttpFetchTest, PageJumpChainsStopAtTheMaximum) {
  // Page /n points to /n+1, so the chain never ends by itself.
  LoopbackHttpServer server([](int fd, const ReceivedRequest& request) {
    const int n = std::stoi(request.target.substr(1));
    SendText(fd, Response("200 OK", "window.open('/" + std::to_string(n + 1) + "')"));
    return After::KeepOpen;
  });
  // With 5 pages allowed, /1 to /5 are fetched and /5's body, which names /6, is returned.
  EXPECT_EQ(Get(server.Url("/1"), nullptr, CQorvHttpJumps{true, 5, 1024}), "window.open('/6')");
  EXPECT_EQ(server.Requests().size(), 5u);
}

// Each call has its own jump budget: calls running at the same time do not
// use up each other's.
TEST_F(HttpFetchTest, ConcurrentPageJumpsEachReachTheirLastPage) {
  LoopbackHttpServer server([](int fd, const ReceivedRequest& request) {
    if (request.target == "/first") {
      // The delay keeps the six calls in flight together, so a shared jump budget would make some
      // of them stop at /first.
      std::this_thread::sleep_for(std::chrono::milliseconds(20));  // keep the calls overlapping
      SendText(fd, Response("200 OK", "window.location=\"/second\""));
    } else {
      SendText(fd, Response("200 OK", "second"));
    }
    return After::KeepOpen;
  });
  std::vector<std::thread> threads;
  std::atomic<int> reached{0};
  // All six threads share one connection object and one settings object, but each has its own flag
  // and a 2-page budget, exactly /first and /second.
  for (int i = 0; i < 6; ++i) {
    threads.emplace_back([&] {
      int length = 0;
      int flag = 0;
      char* body = HttpFetchToMemory(connection, settings, server.Url("/first").c_str(), nullptr,
                                     nullptr, &length, &flag, nullptr,
                                     CQorvHttpJumps{true, 2, 1024});
      if (body != nullptr && std::string(body) == "second") ++reached;
      FreeLibraryBuffer(body);
    });
  }
  for (auto& thread : threads) thread.join();
  EXPECT_EQ(reached.load(), 6);
  // Once all threads are done, no connection is left open.
  EXPECT_EQ(connection.Count(), 0);
}

// Downloads go to a file in a temporary folder named after the running test; GetFile returns 1 on
// success and 0 on failure.
class HttpFileFetchTest : public HttpFetchTest {
protected:
  std::string FileContent() { return qorv_http_test::ReadWholeFile(path); }
  int GetFile(const std::string& url, int& length, CQorvHttpJumps jumps = CQorvHttpJumps{}) {
    // The file call takes the path as a UTF-16 string.
    const std::u16string widePath = path.u16string();
    return HttpFetchToFile(connection, settings, url.c_str(), &length, &cancel, nullptr,
                           widePath.c_str(), jumps);
  }

  // The folder is declared before path, so it is built first and path can use it.
  qorv_http_test::TemporaryFolder folder{
      ::testing::UnitTest::GetInstance()->current_test_info()->name()};
  std::filesystem::path path = folder.Path() / "download.bin";
};

TEST_F(HttpFileFetchTest, TheBodyGoesToTheFileAndAResumeAppends) {
  LoopbackHttpServer server([](int fd, const ReceivedRequest& request) {
    if (!request.HasHeader("range")) {
      SendText(fd, "HTTP/1.1 200 OK\r\nContent-Length: 10\r\n\r\n0123");
      return After::Close;
    }
    SendText(fd, Response("206 Partial Content", "456789", "Content-Range: bytes 4-9/10\r\n"));
    return After::KeepOpen;
  });
  // The file is filled beforehand to show that the download replaces old content, while the resume
  // adds to what the first answer wrote.
  std::ofstream(path) << "old content that must go";
  int length = -1;
  EXPECT_EQ(GetFile(server.Url("/f"), length), 1);
  EXPECT_EQ(length, 10);
  // The first answer gives 4 bytes and closes; the resume request receives 206 with bytes 4-9,
  // giving ten bytes in all.
  EXPECT_EQ(FileContent(), "0123456789");
}

// Memory bodies have a bound of their own; a file takes the same body.
TEST_F(HttpFileFetchTest, MemoryBodiesAreBoundedFilesNot) {
  LoopbackHttpServer server([](int fd, const ReceivedRequest&) {
    // Two chunks of 0x400 = 1024 bytes each: a 2048-byte body.
    SendText(fd, "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n"
                 "400\r\n" + std::string(1024, 'm') + "\r\n400\r\n" + std::string(1024, 'n') +
                 "\r\n0\r\n\r\n");
    return After::KeepOpen;
  });
  // 1500 is below 2048, so the memory fetch fails, while the file fetch of the same body succeeds
  // with its full length.
  settings.SetMaxMemoryBodyLength(1500);
  EXPECT_EQ(Get(server.Url("/big")), "<null>");
  int length = 0;
  EXPECT_EQ(GetFile(server.Url("/big"), length), 1);
  EXPECT_EQ(length, 2048);
}

TEST_F(HttpFileFetchTest, AFailedDownloadKeepsWhatCame) {
  LoopbackHttpServer server([](int fd, const ReceivedRequest& request) {
    // A resume gets no answer at all, so the download fails after 4 of 10 bytes.
    if (request.HasHeader("range")) return After::Close;
    SendText(fd, "HTTP/1.1 200 OK\r\nContent-Length: 10\r\n\r\n0123");
    return After::Close;
  });
  int length = -1;
  EXPECT_EQ(GetFile(server.Url("/f"), length), 0);
  // On failure the length is 0, but the file keeps the 4 bytes that arrived.
  EXPECT_EQ(length, 0);
  EXPECT_EQ(FileContent(), "0123");
}

TEST_F(HttpFileFetchTest, PageJumpsReadTheFileAsText) {
  LoopbackHttpServer server([](int fd, const ReceivedRequest& request) {
    if (request.target == "/start") {
      // Three bytes that are not ASCII come before the script, yet the jump is still found in the
      // file's text.
      SendText(fd, Response("200 OK", "\xEF\xBB\xBFwindow.location=\"/next\""));
    } else {
      SendText(fd, Response("200 OK", "next page"));
    }
    return After::KeepOpen;
  });
  int length = 0;
  EXPECT_EQ(GetFile(server.Url("/start"), length, CQorvHttpJumps{true, 3, 1024}), 1);
  EXPECT_EQ(FileContent(), "next page");
  // The length and the file are those of the last page, "next page" (9 bytes).
  EXPECT_EQ(length, 9);
}

TEST_F(HttpFetchTest, Socks5ProxyThenDirectAfterStop) {
  LoopbackHttpServer server([](int fd, const ReceivedRequest&) {
    SendText(fd, Response("200 OK", "via somewhere"));
    return After::KeepOpen;
  });
  LoopbackSocks5Proxy proxy("puser", "ppass");
  // The proxy accepts only these credentials.
  settings.UseSocks5Proxy("127.0.0.1", proxy.Port(), "puser", "ppass");
  EXPECT_EQ(Get(server.Url("/")), "via somewhere");
  ASSERT_EQ(proxy.Connects().size(), 1u);
  // Address type 1 in SOCKS5 is an IPv4 address, so the host goes as a numeric address, not as a
  // name.
  EXPECT_EQ(proxy.Connects()[0].addressType, 1);
  EXPECT_EQ(proxy.Connects()[0].host, "127.0.0.1");
  EXPECT_EQ(proxy.Connects()[0].port, server.Port());

  settings.StopProxy();
  EXPECT_EQ(Get(server.Url("/")), "via somewhere");
  EXPECT_EQ(proxy.Connects().size(), 1u);
  // After StopProxy the proxy sees no new CONNECT, and the server has one connection through the
  // proxy and one made directly.
  EXPECT_EQ(server.Connections(), 2);
}

TEST_F(HttpFetchTest, Socks5RefusalsFailTheFetch) {
  LoopbackHttpServer server([](int fd, const ReceivedRequest&) {
    SendText(fd, Response("200 OK", "x"));
    return After::KeepOpen;
  });
  LoopbackSocks5Proxy proxy("puser", "ppass");
  // A wrong password must fail the fetch.
  settings.UseSocks5Proxy("127.0.0.1", proxy.Port(), "puser", "wrong");
  EXPECT_EQ(Get(server.Url("/")), "<null>");
  // Settings the connection object cannot take fail the fetch rather than
  // going direct.
  settings.UseSocks5Proxy(std::string(100, 'h').c_str(), proxy.Port(), "puser", "ppass");
  EXPECT_EQ(Get(server.Url("/")), "<null>");
  // Neither refusal falls back to a direct connection: the server never saw one.
  EXPECT_EQ(server.Connections(), 0);
}

TEST_F(HttpFetchTest, HttpProxyReceivesTheAbsoluteUrl) {
  LoopbackHttpServer proxy([](int fd, const ReceivedRequest&) {
    SendText(fd, Response("200 OK", "from the proxy"));
    return After::KeepOpen;
  });
  settings.UseHttpProxy("127.0.0.1", proxy.Port(), "pu", "pp");
  // The name in this URL is never resolved; only the proxy is connected to.
  EXPECT_EQ(Get("http://example.invalid:8080/x?y"), "from the proxy");
  ASSERT_EQ(proxy.Requests().size(), 1u);
  const ReceivedRequest request = proxy.Requests()[0];
  // Through an HTTP proxy the request line carries the whole URL, while Host names the target with
  // its port.
  EXPECT_EQ(request.requestLine, "GET http://example.invalid:8080/x?y HTTP/1.1");
  EXPECT_EQ(request.Header("host"), "example.invalid:8080");
  EXPECT_EQ(request.Header("pragma"), "no-cache");
  EXPECT_EQ(request.Header("proxy-authorization"), "Basic cHU6cHA=");

  // A refused proxy setting leaves the fetch without the proxy.
  settings.UseHttpProxy("127.0.0.1", 0, nullptr, nullptr);
  // Going direct to a loopback port where nothing listens gives null, and the proxy sees no new
  // request.
  EXPECT_EQ(Get("http://127.0.0.1:" + std::to_string(qorv_test::FreeLoopbackPort()) + "/"),
            "<null>");
  EXPECT_EQ(proxy.Requests().size(), 1u);
}

TEST_F(HttpFetchTest, NothingListening) {
  EXPECT_EQ(Get("http://127.0.0.1:" + std::to_string(qorv_test::FreeLoopbackPort()) + "/"),
            "<null>");
  // An empty URL and a null URL both give null, and the null URL case also sets the length to 0.
  EXPECT_EQ(Get(""), "<null>");
  int length = -1;
  EXPECT_EQ(HttpFetchToMemory(connection, settings, nullptr, nullptr, nullptr, &length, &cancel,
                              nullptr, CQorvHttpJumps{}),
            nullptr);
  EXPECT_EQ(length, 0);
}

}  // namespace
