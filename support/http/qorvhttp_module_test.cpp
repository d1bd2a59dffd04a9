// qorvhttp.so loaded by path, as a program's binding loads it, and called
// through its exports only.
#include <dlfcn.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <set>
#include <string>

#include "support/http/loopback_http_server.h"
#include "support/http/qorv_http_api.h"

namespace {

using qorv_http_test::After;
using qorv_http_test::LoopbackHttpServer;
using qorv_http_test::LoopbackSocks5Proxy;
using qorv_http_test::ReceivedRequest;
using qorv_http_test::Response;
using qorv_test::SendText;

// Each test loads the library afresh and reaches it only through symbols looked up by name, the
// way a program's binding would.
class HttpModuleTest : public ::testing::Test {
protected:
  void SetUp() override {
    // RTLD_NOW resolves every undefined symbol at load, so a library with a missing dependency
    // fails here instead of at the first call.
    handle = dlopen(QORV_HTTP_MODULE_PATH, RTLD_NOW | RTLD_LOCAL);
    ASSERT_NE(handle, nullptr) << dlerror();
    Bind(init, "QORDllInit");
    Bind(end, "QORDllEnd");
    Bind(version, "GetDllVersion");
    Bind(title, "GetDllTitle");
    Bind(description, "GetDllDescription");
    Bind(get, "Get");
    Bind(getFile, "GetFile");
    Bind(getJump, "GetSupportJavaScriptJump");
    Bind(getFileJump, "GetFileSupportJavaScriptJump");
    Bind(freeBuf, "FreeBuf");
    Bind(urlEncode, "URLEncode");
    Bind(urlDecode, "URLDecode");
    Bind(usingHttpProxy, "UsingHttpProxy");
    Bind(usingSocks5Proxy, "UsingSocks5Proxy");
    Bind(stopProxy, "StopProxy");
    Bind(usingBasic, "UsingBasicAuthorization");
    Bind(stopBasic, "StopBasicAuthorization");
    // Bind only records a missing name with EXPECT, so all missing names are reported; init is
    // still called after them.
    ASSERT_EQ(init(), 1);
  }
  void TearDown() override {
    // handle stays null when dlopen failed, and then there is nothing to end or close.
    if (handle == nullptr) return;
    if (end != nullptr) end();
    dlclose(handle);
  }

  template <typename T>
  void Bind(T& pointer, const char* name) {
    // dlsym gives void*, so the cast to the binding's function pointer type is needed.
    pointer = reinterpret_cast<T>(dlsym(handle, name));
    EXPECT_NE(pointer, nullptr) << name;
  }

  // The body through Get, "<null>" when it returns none.
  std::string Fetch(const std::string& url) {
    // length starts at -1 so the check below shows that Get really wrote 0 when it returned no
    // body.
    int length = -1;
    int cancel = 0;
    char* body = get(url.c_str(), nullptr, nullptr, &length, &cancel, nullptr);
    if (body == nullptr) {
      EXPECT_EQ(length, 0);
      return "<null>";
    }
    // The copy takes length bytes instead of stopping at a NUL, so a body holding zero bytes
    // survives intact.
    std::string text(body, static_cast<size_t>(length));
    freeBuf(body);
    return text;
  }

  // urlDecode is passed here as well, which compiles only because both exports share one pointer
  // type.
  std::string Coded(PFN_QorvHttp_URLEncode code, const char* text) {
    char* buffer = code(text);
    if (buffer == nullptr) return "<null>";
    std::string out(buffer);
    freeBuf(buffer);
    return out;
  }

  void* handle = nullptr;
  PFN_QorvHttp_QORDllInit init = nullptr;
  PFN_QorvHttp_QORDllEnd end = nullptr;
  PFN_QorvHttp_GetDllVersion version = nullptr;
  PFN_QorvHttp_GetDllTitle title = nullptr;
  PFN_QorvHttp_GetDllDescription description = nullptr;
  PFN_QorvHttp_Get get = nullptr;
  PFN_QorvHttp_GetFile getFile = nullptr;
  PFN_QorvHttp_GetSupportJavaScriptJump getJump = nullptr;
  PFN_QorvHttp_GetFileSupportJavaScriptJump getFileJump = nullptr;
  PFN_QorvHttp_FreeBuf freeBuf = nullptr;
  PFN_QorvHttp_URLEncode urlEncode = nullptr;
  PFN_QorvHttp_URLDecode urlDecode = nullptr;
  PFN_QorvHttp_UsingHttpProxy usingHttpProxy = nullptr;
  PFN_QorvHttp_UsingSocks5Proxy usingSocks5Proxy = nullptr;
  PFN_QorvHttp_StopProxy stopProxy = nullptr;
  PFN_QorvHttp_UsingBasicAuthorization usingBasic = nullptr;
  PFN_QorvHttp_StopBasicAuthorization stopBasic = nullptr;
};

// Set equality fails on an extra export just as on a missing one.
TEST(HttpModuleExports, ExactlyTheLibrarysNames) {
  const std::set<std::string> expected = {
      "QORDllInit", "QORDllEnd", "GetDllVersion", "GetDllTitle", "GetDllDescription",
      "Get", "GetFile", "GetSupportJavaScriptJump", "GetFileSupportJavaScriptJump", "FreeBuf",
      "URLEncode", "URLDecode", "UsingHttpProxy", "UsingSocks5Proxy", "StopProxy",
      "UsingBasicAuthorization", "StopBasicAuthorization"};
  EXPECT_EQ(qorv_test::DynamicExports(QORV_HTTP_MODULE_PATH), expected);
}

TEST_F(HttpModuleTest, Identity) {
  // Starting values differ from the expected 1 and 0, so a call that writes nothing is caught.
  int major = 0;
  int minor = -1;
  version(&major, &minor);
  EXPECT_EQ(major, 1);
  EXPECT_EQ(minor, 0);
  EXPECT_STREQ(title(), "Http Client");
  // Pointer equality: each call hands out the same static text.
  EXPECT_EQ(title(), title());
  const std::string text = description();
  EXPECT_EQ(text.substr(0, text.find('\n')), "Http Client Library.");
  // Exactly one line break means the description is two lines, the fixed title line and one more.
  EXPECT_EQ(std::count(text.begin(), text.end(), '\n'), 1);
}

TEST_F(HttpModuleTest, UrlCoding) {
  EXPECT_EQ(Coded(urlEncode, "a b&c~"), "a+b%26c~");
  EXPECT_EQ(Coded(urlEncode, "\xE4"), "%E4");
  EXPECT_EQ(Coded(urlDecode, "a+b%26c"), "a b&c");
  EXPECT_EQ(Coded(urlDecode, "100%"), "100");
  EXPECT_EQ(Coded(urlEncode, nullptr), "<null>");
  EXPECT_EQ(Coded(urlDecode, nullptr), "<null>");
}

TEST_F(HttpModuleTest, GetAndGetFile) {
  LoopbackHttpServer server([](int fd, const ReceivedRequest& request) {
    if (request.target == "/missing") {
      SendText(fd, Response("404 Not Found", "no"));
    } else if (request.target == "/empty") {
      SendText(fd, Response("200 OK", ""));
    } else {
      SendText(fd, Response("200 OK", "content of " + request.target));
    }
    return After::KeepOpen;
  });
  EXPECT_EQ(Fetch(server.Url("/a")), "content of /a");
  EXPECT_EQ(Fetch(server.Url("/missing")), "<null>");
  // An empty 200 body is reported like a failure: nullptr with length 0.
  EXPECT_EQ(Fetch(server.Url("/empty")), "<null>");

  qorv_http_test::TemporaryFolder folder("module");
  const std::u16string path = (folder.Path() / "page.txt").u16string();
  int length = -1;
  int cancel = 0;
  EXPECT_EQ(getFile(server.Url("/file").c_str(), &length, &cancel, nullptr, path.c_str()), 1);
  // "content of " is 11 bytes and "/file" 5, giving 16.
  EXPECT_EQ(length, 16);
  EXPECT_EQ(qorv_http_test::ReadWholeFile(folder.Path() / "page.txt"), "content of /file");
}

TEST_F(HttpModuleTest, PageJumpsThroughTheExport) {
  LoopbackHttpServer server([](int fd, const ReceivedRequest& request) {
    if (request.target == "/") {
      // The first page holds only a script that sets the location to "/2".
      SendText(fd, Response("200 OK", "<script>window.location=\"/2\"</script>"));
    } else {
      SendText(fd, Response("200 OK", "two"));
    }
    return After::KeepOpen;
  });
  int length = 0;
  int cancel = 0;
  char* body = getJump(server.Url("/").c_str(), nullptr, nullptr, &length, &cancel, nullptr, 5,
                       1024);
  ASSERT_NE(body, nullptr);
  EXPECT_STREQ(body, "two");
  EXPECT_EQ(length, 3);
  freeBuf(body);
  EXPECT_EQ(getJump(server.Url("/").c_str(), nullptr, nullptr, &length, &cancel, nullptr, 0,
                    1024),
            nullptr);
  // The first call accounts for both requests, "/" and "/2", so the call with maxJumps 0 returned
  // nullptr without reaching the server.
  EXPECT_EQ(server.Requests().size(), 2u);
}

TEST_F(HttpModuleTest, Socks5ThenStopProxy) {
  LoopbackHttpServer server([](int fd, const ReceivedRequest& request) {
    SendText(fd, Response("200 OK", "auth=" + request.Header("authorization")));
    return After::KeepOpen;
  });
  LoopbackSocks5Proxy proxy("", "");
  EXPECT_EQ(usingSocks5Proxy("127.0.0.1", proxy.Port(), "", ""), 1);
  EXPECT_EQ(usingBasic("Aladdin", "open sesame"), 1);
  // The header carries the Basic form of the user name and password passed to usingBasic.
  EXPECT_EQ(Fetch(server.Url("/")), "auth=Basic QWxhZGRpbjpvcGVuIHNlc2FtZQ==");
  EXPECT_EQ(proxy.Connects().size(), 1u);
  stopProxy();
  stopBasic();
  EXPECT_EQ(Fetch(server.Url("/")), "auth=");
  // The proxy still counts one connect, so the second fetch went straight to the server; both
  // fetches arrived there.
  EXPECT_EQ(proxy.Connects().size(), 1u);
  EXPECT_EQ(server.Requests().size(), 2u);
}

TEST_F(HttpModuleTest, AReadOnlyCancelFlagIsNeverWritten) {
  LoopbackHttpServer server([](int fd, const ReceivedRequest&) {
    SendText(fd, Response("200 OK", "ok"));
    return After::KeepOpen;
  });
  // flag.Get() supplies the cancel pointer; Get must only read through it and still return the
  // 2-byte body.
  qorv_test::ReadOnlyFlag flag(0);
  int length = 0;
  char* body = get(server.Url("/").c_str(), nullptr, nullptr, &length, flag.Get(), nullptr);
  ASSERT_NE(body, nullptr);
  EXPECT_EQ(length, 2);
  freeBuf(body);
}

}  // namespace
