// The guarded "geturl" fetch against HTTP servers the test starts on
// 127.0.0.1: what is allowed arrives HTML-encoded, everything else fails in
// time.
#include "dbserver/plugins/geturl_fetch.h"

#include <gtest/gtest.h>
#include <sys/socket.h>

#include <chrono>
#include <cstring>
#include <string>
#include <thread>

#include "dbserver/plugins/robot_plugin_manager.h"
#include "foundation/strings.h"
#include "foundation/test_temp_folder.h"
#include "support/http/loopback_http_server.h"
#include "support/netclient/client_socket.h"

namespace {

using qorv_http_test::After;
using qorv_http_test::LoopbackHttpServer;
using qorv_http_test::ReceivedRequest;
using qorv_http_test::Response;

// Builds settings directly, bypassing LoadFromFile, with a 2000 ms deadline unless one is given.
CRobotGetUrlSettings Allow(const std::u16string& hosts, int32_t timeoutMs = 2000,
                           int32_t maxBytes = CRobotGetUrlSettings::kDefaultMaxBytes) {
  CRobotGetUrlSettings settings;
  settings.SetAllowedHosts(hosts);
  settings.timeoutMs = timeoutMs;
  settings.maxBytes = maxBytes;
  return settings;
}

std::u16string Text(const std::string& url) {
  return FromUtf8(url);
}

// Names the tests use, all leading to 127.0.0.1, so no name server is asked.
bool TestResolver(const char* host, uint32_t& networkAddress) {
  if (std::strcmp(host, "intranet.test") == 0 || std::strcmp(host, "other.test") == 0 ||
      std::strcmp(host, "127.0.0.1") == 0) {
    networkAddress = htonl(0x7f000001);
    return true;
  }
  return false;
}

class GetUrlFetchTest : public ::testing::Test {
protected:
  // Every test resolves names through TestResolver. It is removed again after each test.
  void SetUp() override { SetHostResolverForTest(&TestResolver); }
  void TearDown() override { SetHostResolverForTest(nullptr); }
};

// The expected value shows that <, >, ', & and " are encoded, while the non-ASCII text passes
// through unchanged.
TEST_F(GetUrlFetchTest, AllowedHostArrivesHtmlEncoded) {
  LoopbackHttpServer server([](int fd, const ReceivedRequest&) {
    qorv_test::SendText(fd, Response("200 OK", "<script>alert('x')</script> & 中文 \"q\""));
    return After::Close;
  });
  std::u16string value;
  ASSERT_TRUE(RobotFetchUrl(Allow(u"127.0.0.1"), Text(server.Url("/page?a=1")), value));
  EXPECT_EQ(value, u"&lt;script&gt;alert(&#39;x&#39;)&lt;/script&gt; &amp; 中文 &quot;q&quot;");
  ASSERT_EQ(server.Requests().size(), 1u);
  // The path and query reach the server exactly as written.
  EXPECT_EQ(server.Requests()[0].target, "/page?a=1");
}

TEST_F(GetUrlFetchTest, OffUnlessHostsAreListed) {
  LoopbackHttpServer server([](int fd, const ReceivedRequest&) {
    qorv_test::SendText(fd, Response("200 OK", "page"));
    return After::Close;
  });
  std::u16string value = u"x";
  const std::pair<CRobotGetUrlSettings, std::string> refused[] = {
      {Allow(u""), server.Url("/")},                      // the fetch is off
      {Allow(u"example.com"), server.Url("/")},           // host not listed
      // A name leading to a loopback address needs that address listed too.
      {Allow(u"intranet.test"),
       "http://intranet.test:" + std::to_string(server.Port()) + "/"},
      // http only; no other scheme, no missing one.
      {Allow(u"127.0.0.1"), "https://127.0.0.1:" + std::to_string(server.Port()) + "/"},
      {Allow(u"127.0.0.1"), "127.0.0.1:" + std::to_string(server.Port()) + "/"},
      {Allow(u"127.0.0.1"), "ftp://127.0.0.1:" + std::to_string(server.Port()) + "/"},
      // Characters that have no place in an address.
      {Allow(u"127.0.0.1"), server.Url("/a b")},
      {Allow(u"127.0.0.1"), server.Url("/a\r\nX: y")},
  };
  for (const auto& [settings, url] : refused) {
    EXPECT_FALSE(RobotFetchUrl(settings, Text(url), value)) << url;
    EXPECT_TRUE(value.empty());
  }
  // None of the refusals opened a connection to the server.
  EXPECT_EQ(server.Connections(), 0);
  // With the address listed as well the name is allowed; case does not matter.
  EXPECT_TRUE(RobotFetchUrl(Allow(u"Intranet.TEST, 127.0.0.1"),
                            Text("http://INTRANET.test:" + std::to_string(server.Port()) + "/"),
                            value));
  EXPECT_EQ(value, u"page");
}

TEST_F(GetUrlFetchTest, RedirectsStayOnListedHosts) {
  uint16_t port = 0;
  // port is captured by reference and set only after the server exists. It is read only when a
  // request arrives, which happens after that.
  LoopbackHttpServer server([&port](int fd, const ReceivedRequest& request) {
    const std::string base = "http://127.0.0.1:" + std::to_string(port);
    if (request.target == "/away") {
      qorv_test::SendText(fd, Response("302 Found", "",
                                       "Location: http://other.test:" + std::to_string(port) +
                                           "/secret\r\n"));
    } else if (request.target == "/near") {
      qorv_test::SendText(fd, Response("302 Found", "", "Location: " + base + "/final\r\n"));
    } else {
      qorv_test::SendText(fd, Response("200 OK", "at " + request.target));
    }
    return After::Close;
  });
  port = server.Port();
  std::u16string value;
  // /away redirects to other.test. That name resolves to the same loopback server but is not
  // listed, so Connect refuses it and the fetch fails.
  EXPECT_FALSE(RobotFetchUrl(Allow(u"127.0.0.1"), Text(server.Url("/away")), value));
  // If the redirect had been followed, the server would have logged a request for /secret.
  for (const ReceivedRequest& request : server.Requests()) EXPECT_NE(request.target, "/secret");
  ASSERT_TRUE(RobotFetchUrl(Allow(u"127.0.0.1"), Text(server.Url("/near")), value));
  EXPECT_EQ(value, u"at /final");
}

TEST_F(GetUrlFetchTest, SlowPeersEndAtTheDeadline) {
  // Headers, then a byte every 100 ms of a body announced as 1000 bytes.
  LoopbackHttpServer trickle([](int fd, const ReceivedRequest&) {
    qorv_test::SendText(fd, "HTTP/1.1 200 OK\r\nContent-Length: 1000\r\n\r\n");
    // At most 60 bytes arrive over about 6 s, so the announced 1000-byte body never completes.
    for (int i = 0; i < 60; ++i) {
      if (send(fd, "x", 1, MSG_NOSIGNAL) != 1) break;
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    return After::Close;
  });
  // Reads the request and never answers.
  LoopbackHttpServer silent([](int, const ReceivedRequest&) { return After::Stall; });
  // Both servers hold the connection open far longer than the 500 ms deadline. The fetch must give
  // up on its own deadline rather than on a read's idle time.
  for (const LoopbackHttpServer* server : {&trickle, &silent}) {
    std::u16string value;
    const auto start = std::chrono::steady_clock::now();
    EXPECT_FALSE(RobotFetchUrl(Allow(u"127.0.0.1", 500), Text(server->Url("/")), value));
    const auto took = std::chrono::steady_clock::now() - start;
    // The deadline is 500 ms; the idle time-out of a read alone is 10 s.
    EXPECT_LT(took, std::chrono::milliseconds(3000));
    EXPECT_TRUE(value.empty());
  }
}

TEST_F(GetUrlFetchTest, BodiesOverTheCapFail) {
  LoopbackHttpServer server([](int fd, const ReceivedRequest& request) {
    // /big sends 5000 bytes, and every other path except /chunked sends 1000.
    const size_t size = request.target == "/big" ? 5000 : 1000;
    if (request.target == "/chunked") {
      std::string chunk(800, 'c');
      qorv_test::SendText(fd, "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n");
      // The hex size "320" is 800 bytes. Three such chunks make 2400 bytes with no Content-Length,
      // so the cap must also stop a chunked body.
      for (int i = 0; i < 3; ++i) qorv_test::SendText(fd, "320\r\n" + chunk + "\r\n");
      qorv_test::SendText(fd, "0\r\n\r\n");
    } else {
      qorv_test::SendText(fd, Response("200 OK", std::string(size, 'b')));
    }
    return After::Close;
  });
  std::u16string value;
  // The cap is 1000 bytes.
  const CRobotGetUrlSettings settings = Allow(u"127.0.0.1", 2000, 1000);
  EXPECT_FALSE(RobotFetchUrl(settings, Text(server.Url("/big")), value));
  EXPECT_FALSE(RobotFetchUrl(settings, Text(server.Url("/chunked")), value));
  // A body of exactly the cap is accepted. Its 'b' characters need no escaping, so the value stays
  // at 1000 characters.
  ASSERT_TRUE(RobotFetchUrl(settings, Text(server.Url("/exact")), value));
  EXPECT_EQ(value.size(), 1000u);
}

TEST_F(GetUrlFetchTest, EmptyOrFailedPagesGiveFalse) {
  LoopbackHttpServer server([](int fd, const ReceivedRequest&) {
    qorv_test::SendText(fd, Response("200 OK", ""));
    return After::Close;
  });
  std::u16string value;
  // A 200 answer with an empty body is a failure, not an empty page.
  EXPECT_FALSE(RobotFetchUrl(Allow(u"127.0.0.1"), Text(server.Url("/")), value));
  // Nothing listens on the port of a server that has gone.
  uint16_t port = 0;
  {
    // The server is destroyed at the end of this block, and its port is then used for a fetch that
    // must fail.
    LoopbackHttpServer gone([](int, const ReceivedRequest&) { return After::Close; });
    port = gone.Port();
  }
  EXPECT_FALSE(RobotFetchUrl(Allow(u"127.0.0.1"),
                             Text("http://127.0.0.1:" + std::to_string(port) + "/"), value));
}

TEST_F(GetUrlFetchTest, SettingsFromTheConfigurationFile) {
  TestTempFolder folder;
  WriteFileBytes(folder.Bytes("SystemConfig.cfg"),
                 "ServiceName=Tamsel\n"
                 "GetUrlAllowedHosts=Example.COM, 127.0.0.1;intranet.test\n"
                 "GetUrlTimeoutMs=60000\n"
                 "GetUrlMaxBytes=0\n");
  CRobotGetUrlSettings settings;
  // The list is split on ", " and ";" and lower-cased. ServiceName is ignored.
  ASSERT_TRUE(settings.LoadFromFile(folder.Text("SystemConfig.cfg")));
  EXPECT_EQ(settings.allowedHosts,
            (std::vector<std::string>{"example.com", "127.0.0.1", "intranet.test"}));
  EXPECT_TRUE(settings.IsHostAllowed("EXAMPLE.com"));
  EXPECT_FALSE(settings.IsHostAllowed("example.co"));
  // 60000 is clamped down to 9000.
  EXPECT_EQ(settings.timeoutMs, CRobotGetUrlSettings::kMaxTimeoutMs);
  // 0 is clamped up to the minimum of 1.
  EXPECT_EQ(settings.maxBytes, 1);
  // A missing file: the defaults, the fetch off.
  EXPECT_FALSE(settings.LoadFromFile(folder.Text("missing.cfg")));
  EXPECT_TRUE(settings.allowedHosts.empty());
  EXPECT_EQ(settings.timeoutMs, CRobotGetUrlSettings::kDefaultTimeoutMs);
  EXPECT_EQ(settings.maxBytes, CRobotGetUrlSettings::kDefaultMaxBytes);
}

TEST_F(GetUrlFetchTest, ThroughTheManager) {
  LoopbackHttpServer server([](int fd, const ReceivedRequest&) {
    qorv_test::SendText(fd, Response("200 OK", "<i>news</i>"));
    return After::Close;
  });
  TestTempFolder folder;
  // The manager is given an empty temporary folder, so no plug-in library can be found there.
  CRobotPluginManager manager(folder.Text(""));
  std::u16string value;
  const std::u16string variable = u"geturl@" + Text(server.Url("/news"));
  // A new manager's fetch settings start with no listed hosts.
  EXPECT_FALSE(manager.GetValue(variable, value));  // off by default
  manager.SetGetUrlSettings(Allow(u"127.0.0.1"));
  ASSERT_TRUE(manager.GetValue(variable, value));
  EXPECT_EQ(value, u"&lt;i&gt;news&lt;/i&gt;");
  // "geturl" is matched exactly: another case names a plug-in library.
  EXPECT_FALSE(manager.GetValue(u"GetUrl@" + Text(server.Url("/news")), value));
  // No library was loaded by any call above.
  EXPECT_EQ(manager.GetLoadedCount(), 0);
}

}  // namespace
