/*
 * Tests the HTTP binding. The first tests need no library: they check the order of the name table,
 * the empty results of an unloaded binding, and that a library lacking the HTTP exports fails to
 * bind. DllHttpTest loads the built library from the stage folder and is skipped when that library
 * is not built. Its tests cover encode/decode round trips, Fetch against a one-request loopback
 * server, and Fetch with nothing listening. The last test covers the global Start/End pair and its
 * URL hook.
 */
#include "foundation/dll_http.h"

#include <gtest/gtest.h>

#include <string>
#include <thread>

#include "foundation/library_hooks.h"
#include "foundation/strings.h"
#include "support/socket/socket_test_support.h"

namespace {

const std::u16string kHttpStageDlls = FromUtf8(QORV_STAGE_DLLS_DIR);

TEST(DllHttpNamesTest, BindsTheTwelveExportsInOrder) {
  const char* const expected[] = {"Get",
                                  "GetSupportJavaScriptJump",
                                  "GetFile",
                                  "GetFileSupportJavaScriptJump",
                                  "FreeBuf",
                                  "URLEncode",
                                  "URLDecode",
                                  "UsingHttpProxy",
                                  "UsingSocks5Proxy",
                                  "StopProxy",
                                  "UsingBasicAuthorization",
                                  "StopBasicAuthorization"};
  int32_t count = 0;
  const char* const* names = CQorvDllHttpClient::GetEntryPointNames(count);
  // This is an ASSERT, so the loop below never indexes past either array.
  ASSERT_EQ(count, static_cast<int32_t>(std::size(expected)));
  for (int32_t i = 0; i < count; ++i) {
    EXPECT_STREQ(names[i], expected[i]) << i;
  }
}

TEST(DllHttpUnloadedTest, WrappersGiveNothing) {
  CQorvDllHttpClient binding;
  EXPECT_EQ(binding.m_URLEncode, nullptr);
  EXPECT_EQ(binding.UrlEncode(u"a b"), u"");
  EXPECT_EQ(binding.UrlDecode(u"a+b"), u"");
  // A stale value shows that a failed call still empties out.
  std::u16string out = u"stale";
  EXPECT_FALSE(binding.UrlEncode(u"a b", out));
  EXPECT_EQ(out, u"");
  int32_t length = -1;
  // The unbound binding returns before any request is made, so the unreachable port 1 is never
  // contacted.
  EXPECT_EQ(binding.Fetch("http://127.0.0.1:1/", length, nullptr, nullptr, 5, 1024), nullptr);
  EXPECT_EQ(length, 0);
}

TEST(DllHttpUnloadedTest, LibraryWithoutTheHttpExportsFailsToBind) {
  CQorvDllHttpClient binding;
  // This library has the common exports but not Get, so BindFunctions fails at its first name, and
  // the common entry points already bound are nulled again.
  const std::u16string path = FromUtf8(std::string(QORV_FAKE_DLLS_DIR) + "/qorv_fake_full.so");
  std::u16string error;
  EXPECT_FALSE(binding.Load(path, error));
  EXPECT_EQ(error, u"Load module functions error in file " + path + u".");
  EXPECT_FALSE(binding.IsLoaded());
  EXPECT_EQ(binding.m_GetDllVersion, nullptr);
  EXPECT_EQ(binding.m_Get, nullptr);
}

class DllHttpTest : public ::testing::Test {
protected:
  void SetUp() override {
#ifndef QORV_HAS_QORVHTTP
    // GTEST_SKIP in SetUp skips every DllHttpTest body when the library is not built.
    GTEST_SKIP() << "the HTTP client library is not built in this tree";
#endif
    std::u16string error;
    ASSERT_TRUE(m_http.LoadByName(kQorvHttpFileName, error, kHttpStageDlls)) << ToUtf8(error);
  }

  CQorvDllHttpClient m_http;
};

TEST_F(DllHttpTest, EncodesAndDecodesTheUtf8Bytes) {
  struct Case {
    std::u16string text;
    std::u16string encoded;
  };
  // Space becomes '+', '&' becomes %26 and '=' becomes %3D. 密 is three UTF-8 bytes, E5 AF 86.
  // U+1F511 is a surrogate pair in UTF-16 but four bytes in UTF-8.
  const Case cases[] = {
      {u"", u""},
      {u"plain-text_1.0", u"plain-text_1.0"},
      {u"a b&c=d", u"a+b%26c%3Dd"},
      {u"密", u"%E5%AF%86"},
      {u"\U0001F511", u"%F0%9F%94%91"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(ToUtf8(c.text));
    std::u16string encoded;
    ASSERT_TRUE(m_http.UrlEncode(c.text, encoded));
    EXPECT_EQ(encoded, c.encoded);
    // Decoding the encoded form must give back the original text, including the empty one.
    EXPECT_EQ(m_http.UrlDecode(encoded), c.text);
  }
}

// A one-request HTTP server on 127.0.0.1: reads the request head, answers
// with the given response and closes.
class OneShotServer {
public:
  explicit OneShotServer(std::string response) : m_response(std::move(response)) {
    // ListenLoopback fills m_port, which is why the test can assert a port above 0.
    m_listener = qorv_test::ListenLoopback(m_port);
    m_thread = std::thread([this] { Serve(); });
  }
  ~OneShotServer() {
    // Without this, a server that never got a client would block in accept and join would hang.
    shutdown(m_listener, SHUT_RDWR);  // ends a waiting accept
    // After Finish the thread is already joined, so it is not joinable here.
    if (m_thread.joinable()) {
      m_thread.join();
    }
    close(m_listener);
  }

  uint16_t Port() const { return m_port; }
  // The request head, once the server has answered.
  std::string Finish() {
    m_thread.join();
    return m_head;
  }

private:
  void Serve() {
    int connection = accept4(m_listener, nullptr, nullptr, SOCK_CLOEXEC);
    if (connection < 0) {
      return;
    }
    char byte;
    // The head is read one byte at a time, so nothing past the blank line is consumed. The loop
    // also stops if the client closes the connection.
    while (m_head.find("\r\n\r\n") == std::string::npos &&
           qorv_test::ReceiveAll(connection, &byte, 1)) {
      m_head += byte;
    }
    qorv_test::SendText(connection, m_response);
    // Shutting down before close lets the client see the end of the stream; the response also says
    // "Connection: close".
    shutdown(connection, SHUT_RDWR);
    close(connection);
  }

  std::string m_response;
  uint16_t m_port = 0;
  int m_listener = -1;
  std::string m_head;
  std::thread m_thread;
};

TEST_F(DllHttpTest, FetchReturnsTheBody) {
  OneShotServer server(
      "HTTP/1.1 200 OK\r\nContent-Length: 11\r\nConnection: close\r\n\r\nhello world");
  ASSERT_GT(server.Port(), 0);
  const int32_t cancel = 0;
  int32_t length = -1;
  char* body = m_http.Fetch("http://127.0.0.1:" + std::to_string(server.Port()) + "/page",
                            length, &cancel, nullptr, 5, 1024);
  // Finish joins the server thread, so m_head is complete and no longer written when it is read.
  const std::string head = server.Finish();

  ASSERT_NE(body, nullptr);
  // 11 is the byte count of "hello world", which matches the Content-Length sent.
  EXPECT_EQ(length, 11);
  EXPECT_EQ(std::string(body), "hello world");
  // The body came from the library, so it goes back through the library's FreeBuf.
  m_http.m_FreeBuf(body);
  // rfind with position 0 returns 0 only when the head starts with this request line.
  EXPECT_EQ(head.rfind("GET /page HTTP/1.1\r\n", 0), 0u) << head;
}

TEST_F(DllHttpTest, FetchFromNoServerGivesNothing) {
  int32_t length = -1;
  const std::string url = "http://127.0.0.1:" + std::to_string(qorv_test::FreeLoopbackPort());
  // With nothing listening on the free port, the GET fails, which gives null and length 0.
  EXPECT_EQ(m_http.Fetch(url + "/", length, nullptr, nullptr, 5, 1024), nullptr);
  EXPECT_EQ(length, 0);
}

TEST(DllHttpGlobalTest, StartMakesTheBindingAndTheUrlHook) {
  // The global must still be null here, so no earlier test may have left it started.
  ASSERT_EQ(g_QorvDllHttpClient, nullptr);
  QorvDllHttpClientStart();
  ASSERT_NE(g_QorvDllHttpClient, nullptr);
  ASSERT_NE(g_QorvLibraryHooks.UrlEncode, nullptr);
  // The hook is set, but m_URLEncode is still null, so the hook gives an empty text.
  EXPECT_EQ(UrlEncodeParam(u"a b"), u"");  // not loaded yet
#ifdef QORV_HAS_QORVHTTP
  std::u16string error;
  ASSERT_TRUE(g_QorvDllHttpClient->LoadByName(kQorvHttpFileName, error, kHttpStageDlls));
  // The '/' becomes %2F, and 密 is encoded through its UTF-8 bytes.
  EXPECT_EQ(UrlEncodeParam(u"a b/密"), u"a+b%2F%E5%AF%86");
#endif
  QorvDllHttpClientEnd();
  EXPECT_EQ(g_QorvDllHttpClient, nullptr);
  EXPECT_EQ(g_QorvLibraryHooks.UrlEncode, nullptr);
  EXPECT_EQ(UrlEncodeParam(u"a b"), u"");
}

}  // namespace
