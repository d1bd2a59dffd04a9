// The server as clients meet it: a server started on a free port by each
// test, spoken to with raw sockets and with curl.
#include "webserver/http/web_server.h"

#include <gtest/gtest.h>
#include <fcntl.h>
#include <linux/sockios.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/stat.h>

#include <condition_variable>
#include <cstdio>
#include <mutex>
#include <vector>
#include <filesystem>
#include <fstream>
#include <functional>
#include <thread>

#include "foundation/strings.h"
#include "foundation/test_temp_folder.h"
#include "support/socket/custom_win_socket.h"
#include "webserver/http/web_test_support.h"

namespace {

using qorv_web_test::BodyOf;
using qorv_web_test::HeaderOf;
using qorv_web_test::ReceiveResponse;
using qorv_web_test::ReceiveUntilClosed;
using qorv_web_test::StatusOf;

const char kSecret[] = "top secret contents";

// A front end in small: a few pages, everything else a static file.
class TestServer : public CQorvWebServer {
public:
  bool IsDynamicPage(const CQorvHttpRequest& request) override {
    std::u16string page;
    request.GetPageName(page);
    return page == u"Echo.html" || page == u"Template.html" || page == u"Login.html" ||
           page == u"Fail.html" || page == u"Redirect.html" || page == u"Download.html" ||
           page == u"Block.html" || page == u"Form.html";
  }

  // Form.html echoes as Echo.html does, and takes a body of kFormBytes from
  // a visitor, up to the request maximum from a logged-in session (as a
  // front end's upload page does).
  static constexpr int64_t kFormBytes = 1024;
  int64_t MaxBodyBytes(const CQorvHttpRequest& request) override {
    std::u16string page;
    request.GetPageName(page);
    if (page != u"Form.html") {
      return CQorvWebServer::MaxBodyBytes(request);
    }
    std::u16string id;
    request.GetSessionId(id);
    CQorvWebSessionData session;
    std::u16string message;
    const bool loggedIn = GetSessions().Find(false, id, message, &session) && session.m_loggedIn;
    return loggedIn ? CQorvWebServer::MaxBodyBytes(request) : kFormBytes;
  }

  bool OnRequest(CQorvHttpRequest& request, CQorvHttpResponse& response,
                 std::u16string& message) override {
    std::u16string page;
    request.GetPageName(page);
    if (!IsDynamicPage(request)) {
      return HandleFileRequest(request, response, message);
    }
    response.m_cacheable = false;
    response.m_contentType = u"text/plain";
    std::u16string id;
    request.GetSessionId(id);
    if (page == u"Echo.html" || page == u"Form.html") {
      std::u16string out = u"sid=" + id;
      for (const auto& [name, value] : request.GetParams()) {
        out += u"\n" + name + u"=" + request.GetParam(name);
      }
      for (const auto& [name, part] : request.GetParts()) {
        std::u16string file;
        part->GetFileName(file);
        out += u"\npart " + name + u" file=" + file + u" size=" +
               FromUtf8(std::to_string(part->GetData().size));
      }
      response.Write(out);
      return true;
    }
    if (page == u"Template.html") {
      // The template's file: Template.html unless "file" names another.
      const std::u16string file =
          request.HasParam(u"file") ? request.GetParam(u"file") : u"Template.html";
      if (!SendFile(true, true, message, response, file)) return false;
      CQorvStringMap slots;
      slots.Set(u"<%title%>", u"Hello");
      slots.Set(u"<%msg%>", u"<%title%>");
      response.ApplyTemplate(slots);
      return true;
    }
    if (page == u"Login.html") {
      CQorvWebSessionData session;
      if (!GetSessions().Find(true, id, message, &session)) return false;
      session.m_loggedIn = 1;
      if (!RenewSession(request, response, session, message)) return false;
      std::u16string token;
      session.GetToken(token);
      response.Write(u"renewed token=" + token);
      return true;
    }
    if (page == u"Redirect.html") {
      response.Redirect(request.GetParam(u"to"));
      return true;
    }
    if (page == u"Block.html") {
      // Holds the request until the test opens the gate.
      m_blocked.fetch_add(1);
      std::unique_lock<std::mutex> hold(m_gateMutex);
      m_gate.wait(hold, [this] { return m_open; });
      response.Write(u"released");
      return true;
    }
    if (page == u"Download.html") {
      response.SetAttachmentName(request.GetParam(u"name"));
      response.Write(u"data");
      return true;
    }
    message = u"handler refused <b>" + request.GetParam(u"why") + u"</b>";
    return false;  // Fail.html
  }

  bool OnPageNotFound(CQorvHttpRequest&, CQorvHttpResponse& response,
                      std::u16string& message) override {
    ShowMessagePage(u"", response, message, 404);
    return true;
  }

  void OpenGate() {
    {
      std::lock_guard<std::mutex> hold(m_gateMutex);
      m_open = true;
    }
    m_gate.notify_all();
  }

  std::atomic<int> m_blocked{0};

private:
  std::mutex m_gateMutex;
  std::condition_variable m_gate;
  bool m_open = false;
};

class WebServerTest : public ::testing::Test {
protected:
  void SetUp() override {
    ASSERT_TRUE(m_temp.IsValid());
    namespace fs = std::filesystem;
    m_root = m_temp.Path();
    fs::create_directories(m_root + "/web");
    fs::create_directories(m_root + "/www/images");
    fs::create_directories(m_root + "/www/sub");
    Write("outside/secret.txt", kSecret);
    Write("web/Template.html", "<h1><%title%></h1><p><%msg%></p>\xE5\xAF\x86");
    Write("web/index.html", "web index");
    Write("www/style.css", "body{}");
    Write("www/sub/index.html", "sub index");
    Write("www/images/robot.png", std::string(4096, 'p'));
    Write("www/exact.bin", std::string(CQorvWebServer::kStreamAboveBytes, 'e'));
    Write("www/over.bin", std::string(CQorvWebServer::kStreamAboveBytes + 1, 'o'));
    Write("www/UPPER.HTML", "upper");
    Write("www/page.Html", "mixed");
    fs::create_symlink(m_root + "/outside", m_root + "/www/link");
    fs::create_symlink(m_root + "/outside/secret.txt", m_root + "/www/secret-link.txt");
    fs::create_symlink(m_root + "/www/style.css", m_root + "/www/inside-link.css");
    m_server = new TestServer();
    m_server->SetReadTimeoutMillis(1500);
    m_server->SetHeadTimeoutMillis(3000);
    m_port = qorv_test::ListenOnFreePort([&](uint16_t port) {
      return m_server->Start(port, u"TamselWebServer", u"Tamsel", u"1.0",
                             FromUtf8(m_root + "/web/"), FromUtf8(m_root + "/www/"), true,
                             FromUtf8(m_root + "/logs/access.log"), u"/");
    });
    ASSERT_NE(m_port, 0);
    ASSERT_TRUE(m_server->LoadContentTypes(FromUtf8(QORV_CONTENT_TYPES)));
  }

  void TearDown() override {
    if (g_WebServer.load() != nullptr) m_server->OpenGate();
    FreeWebServer();
  }

  void Write(const std::string& name, const std::string& bytes) {
    std::filesystem::create_directories(
        std::filesystem::path(m_root + "/" + name).parent_path());
    std::ofstream(m_root + "/" + name, std::ios::binary) << bytes;
  }

  int Connect() {
    int fd = qorv_test::ConnectLoopback(m_port);
    EXPECT_GE(fd, 0);
    return fd;
  }

  // One request on a new connection and its response (the connection may
  // stay open: HTTP/1.1 connections are persistent).
  std::string Exchange(const std::string& request) {
    int fd = Connect();
    qorv_test::SendText(fd, request);
    std::string response = ReceiveResponse(fd);
    close(fd);
    return response;
  }

  std::string Get(const std::string& url, const std::string& headers = "") {
    return Exchange("GET " + url + " HTTP/1.1\r\nHost: localhost\r\n" + headers + "\r\n");
  }

  // The cookie header line of a session logged in through Login.html (its
  // Form.html takes bodies up to the request maximum).
  std::string LoggedInCookie() {
    const std::string guest = HeaderOf(Get("/Echo.html"), "Set-Cookie").substr(11, 32);
    const std::string login = Get("/Login.html", "Cookie: __QORV_SID=" + guest + "\r\n");
    EXPECT_EQ(StatusOf(login), 200) << login;
    return "Cookie: __QORV_SID=" + HeaderOf(login, "Set-Cookie").substr(11, 32) + "\r\n";
  }

  // After a head whose body is awaited went out on fd: true once the
  // server holds more than `before` bytes for bodies and nothing is
  // answered (the body is held in the event loop); false when an answer
  // comes instead (it is left to be read).
  bool HeldAfter(int fd, uint64_t before) {
    pollfd answer{fd, POLLIN, 0};
    bool held = false;
    EXPECT_TRUE(qorv_test::WaitUntil([&] {
      if (poll(&answer, 1, 0) != 0) return true;
      held = m_server->GetHeldRequestBytes() > before && m_server->GetActiveRequests() == 0 &&
             poll(&answer, 1, 0) == 0;
      return held;
    }, 60000));
    return held;
  }

  // The held bodies stay however long a busy machine takes: no silence
  // limit, deadline or window ends them meanwhile.
  void HoldBodiesWithoutTimeLimits() {
    m_server->SetReadTimeoutMillis(600000);
    m_server->SetHeadTimeoutMillis(600000);
    m_server->SetBodyWindowMillis(0);
  }

  std::string Curl(const std::string& arguments) {
    std::string command = "curl -s -S --max-time 20 " + arguments + " 2>&1";
    std::string out;
    FILE* pipe = popen(command.c_str(), "r");
    if (pipe == nullptr) return out;
    char buffer[4096];
    size_t got;
    while ((got = fread(buffer, 1, sizeof buffer, pipe)) > 0) out.append(buffer, got);
    pclose(pipe);
    return out;
  }

  std::string Url(const std::string& path) {
    return "http://127.0.0.1:" + std::to_string(m_port) + path;
  }

  static struct stat StatOf(const std::string& path) {
    struct stat info {};
    EXPECT_EQ(stat(path.c_str(), &info), 0) << path;
    return info;
  }

  static void SetModifiedTime(const std::string& path, timespec modified) {
    timespec times[2] = {{0, UTIME_OMIT}, modified};
    ASSERT_EQ(utimensat(AT_FDCWD, path.c_str(), times, 0), 0) << path;
  }

  // A change of a kept file to "new-bytes" (as long as the "old-bytes" it
  // replaces) that keeps its size and its modification time's second.
  struct SizeAndTimeKeepingChange {
    const char* what;
    std::function<void(const std::string& path, const struct stat& kept)> change;
  };

  // The changes of a file of the folder below the root: a rewrite whose
  // modification time keeps its second (other nanoseconds), a rewrite with
  // its modification time put back exactly (only the change time tells),
  // another file of the same size and time renamed over it.
  std::vector<SizeAndTimeKeepingChange> SizeAndTimeKeepingChanges(const std::string& folder) {
    auto rewrite = [this, folder](const std::string& path) {
      Write(folder + "/" + std::filesystem::path(path).filename().string(), "new-bytes");
    };
    return {
        {"the same second, other nanoseconds",
         [=](const std::string& path, const struct stat& kept) {
           rewrite(path);
           SetModifiedTime(path, {kept.st_mtim.tv_sec,
                                  (kept.st_mtim.tv_nsec + 500000000) % 1000000000});
         }},
        {"the modification time put back",
         [=](const std::string& path, const struct stat& kept) {
           // Written in place until the change time differs from the kept
           // one (two writes within one tick of the file system's clock
           // get the same change time).
           struct stat now {};
           do {
             rewrite(path);
             SetModifiedTime(path, kept.st_mtim);
             now = StatOf(path);
           } while (now.st_ctim.tv_sec == kept.st_ctim.tv_sec &&
                    now.st_ctim.tv_nsec == kept.st_ctim.tv_nsec);
           EXPECT_EQ(now.st_ino, kept.st_ino);
           EXPECT_EQ(now.st_mtim.tv_nsec, kept.st_mtim.tv_nsec);
         }},
        {"another file renamed over it",
         [=, this](const std::string& path, const struct stat& kept) {
           const std::string next = m_root + "/" + folder + "/next.tmp";
           Write(folder + "/next.tmp", "new-bytes");
           SetModifiedTime(next, kept.st_mtim);
           std::filesystem::rename(next, path);
         }},
    };
  }

  static void ExpectSizeAndTimeKept(const std::string& path, const struct stat& kept,
                                    const char* what) {
    const struct stat changed = StatOf(path);
    ASSERT_EQ(changed.st_size, kept.st_size) << what;
    ASSERT_EQ(changed.st_mtim.tv_sec, kept.st_mtim.tv_sec) << what;
  }

  TestTempFolder m_temp;
  std::string m_root;
  TestServer* m_server = nullptr;
  uint16_t m_port = 0;
};

TEST_F(WebServerTest, StaticFileWithTypeLengthAndDates) {
  std::string response = Get("/images/robot.png");
  EXPECT_EQ(StatusOf(response), 200) << response;
  EXPECT_EQ(HeaderOf(response, "Content-Type"), "image/png");
  EXPECT_EQ(HeaderOf(response, "Content-Length"), "4096");
  EXPECT_EQ(HeaderOf(response, "Server"), "TamselWebServer");
  // HTTP/1.1 keeps the connection unless a side says close.
  EXPECT_EQ(HeaderOf(response, "Connection"), "Keep-Alive");
  EXPECT_FALSE(HeaderOf(response, "Last-Modified").empty());
  EXPECT_EQ(BodyOf(response), std::string(4096, 'p'));
  // Static files neither make nor touch sessions.
  EXPECT_EQ(response.find("Set-Cookie"), std::string::npos);
}

TEST_F(WebServerTest, FolderUrlsAndContentTypeTable) {
  struct Case {
    std::string url;
    int status;
    std::string body;
    std::string type;
  };
  const Case cases[] = {
      {"/", 200, "web index", "text/html; charset=utf-8"},
      {"/sub/", 200, "sub index", "text/html; charset=utf-8"},
      {"/style.css", 200, "body{}", "text/css; charset=utf-8"},
      {"/inside-link.css", 200, "body{}", "text/css; charset=utf-8"},
      {"/UPPER.HTML", 200, "upper", "text/html; charset=utf-8"},
      // An extension the table lists in other letters gets the ".*" type.
      {"/page.Html", 200, "mixed", "application/octet-stream"},
      {"/sub", 404, "", "text/html"},  // a folder is not a file
      {"/none.png", 404, "", "text/html"},
  };
  for (const Case& c : cases) {
    std::string response = Get(c.url);
    EXPECT_EQ(StatusOf(response), c.status) << c.url << "\n" << response;
    EXPECT_EQ(HeaderOf(response, "Content-Type"), c.type) << c.url;
    if (!c.body.empty()) {
      EXPECT_EQ(BodyOf(response), c.body) << c.url;
    }
  }
}

TEST_F(WebServerTest, TraversalFormsAreRefused) {
  const std::string urls[] = {
      "/../outside/secret.txt",
      "/%2e%2e/outside/secret.txt",
      "/%2E%2E/%2e%2e/outside/secret.txt",
      "/sub/%2e%2e/%2e%2e/outside/secret.txt",
      "/..%2foutside%2fsecret.txt",
      "/%2e%2e%2foutside%2fsecret.txt",
      "/..\\outside\\secret.txt",
      "/%2e%2e%5coutside%5csecret.txt",
      "/sub/.%2e/.%2e/outside/secret.txt",
      "/%00/../outside/secret.txt",
      "/style.css%00.png",
      "http://localhost/../outside/secret.txt",
      "http://localhost/%2e%2e/outside/secret.txt",
      "/link/secret.txt",
      "/secret-link.txt",
      "/./style.css",
      // Inside the root once resolved, but a ".." segment is refused as such.
      "/sub/../style.css",
      "/sub/%2e%2e/style.css",
  };
  for (const std::string& url : urls) {
    std::string response = Get(url);
    EXPECT_EQ(StatusOf(response), 404) << url << "\n" << response;
    EXPECT_EQ(response.find(kSecret), std::string::npos) << url;
  }
}

// Page templates are opened as static files are: a link in the web root is
// followed only while it stays inside it, whether its name is fetched as a
// file or loaded as a page's template, and a refused template fails its
// page naming the template alone. (Before, a template that was a link to a
// file outside was loaded through it, and the page showed that file.)
TEST_F(WebServerTest, TemplatesAndFilesFollowOnlyLinksThatStayInside) {
  namespace fs = std::filesystem;
  Write("web/parts/inside.html", "inside text");
  const std::string realWeb = fs::canonical(m_root + "/web").string();
  fs::create_symlink("../outside", m_root + "/web/out");
  fs::create_symlink("parts", m_root + "/web/in");
  struct Case {
    std::string name;    // below the web root
    std::string target;  // of the link made there; none when empty
    bool served;
  };
  const Case cases[] = {
      {"climbs-out.html", "../outside/secret.txt", false},
      {"absolute-out.html", m_root + "/outside/secret.txt", false},
      {"in-and-out.html", "parts/../../outside/secret.txt", false},
      {"out/secret.txt", "", false},  // through a folder link that climbs out
      {"../outside/secret.txt", "", false},
      {"relative-in.html", "parts/inside.html", true},
      {"absolute-in.html", realWeb + "/parts/inside.html", true},
      {"up-and-in.html", "parts/../parts/inside.html", true},
      {"in/inside.html", "", true},  // through a folder link that stays inside
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    if (!c.target.empty()) fs::create_symlink(c.target, m_root + "/web/" + c.name);
    for (const std::string& url : {"/" + c.name, "/Template.html?file=" + c.name}) {
      const std::string response = Get(url);
      EXPECT_EQ(response.find(kSecret), std::string::npos) << url;
      EXPECT_EQ(response.find(m_root), std::string::npos) << url;
      if (c.served) {
        EXPECT_EQ(StatusOf(response), 200) << url;
        EXPECT_EQ(BodyOf(response), "inside text") << url;
      } else if (url[1] == 'T') {
        EXPECT_NE(response.find("File " + c.name + " not exist."), std::string::npos)
            << url << "\n" << response;
      } else {
        EXPECT_EQ(StatusOf(response), 404) << url;
      }
    }
  }
}

TEST_F(WebServerTest, KeepAliveServesSeveralRequestsOnOneConnection) {
  int fd = Connect();
  for (int i = 0; i < 3; ++i) {
    ASSERT_TRUE(qorv_test::SendText(
        fd, "GET /style.css HTTP/1.1\r\nHost: x\r\nConnection: Keep-Alive\r\n\r\n"));
    std::string response = ReceiveResponse(fd);
    ASSERT_EQ(StatusOf(response), 200) << i;
    EXPECT_EQ(HeaderOf(response, "Connection"), "Keep-Alive");
    // The requests the connection may still carry.
    EXPECT_EQ(HeaderOf(response, "Keep-Alive"),
              "timeout=15, max=" +
                  std::to_string(CQorvWebServer::kDefaultMaxRequestsPerConnection - 1 - i));
    EXPECT_EQ(BodyOf(response), "body{}");
  }
  // Two requests in one send (pipelined), then one without keep-alive,
  // after which the connection closes.
  ASSERT_TRUE(qorv_test::SendText(
      fd,
      "GET /style.css HTTP/1.1\r\nHost: x\r\nConnection: keep-alive\r\n\r\n"
      "HEAD /images/robot.png HTTP/1.1\r\nHost: x\r\nConnection: keep-alive\r\n\r\n"));
  EXPECT_EQ(BodyOf(ReceiveResponse(fd)), "body{}");
  std::string head = ReceiveResponse(fd, true);
  EXPECT_EQ(StatusOf(head), 200);
  EXPECT_EQ(HeaderOf(head, "Content-Length"), "4096");
  ASSERT_TRUE(qorv_test::SendText(fd, "GET /style.css HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n"));
  std::string last = ReceiveUntilClosed(fd);
  EXPECT_EQ(BodyOf(last), "body{}");
  EXPECT_TRUE(qorv_test::PeerClosed(fd, 1000) || last.size() > 0);
  close(fd);
}

TEST_F(WebServerTest, RequestSplitAcrossManyReads) {
  int fd = Connect();
  std::string request =
      "POST /Echo.html?q=1 HTTP/1.1\r\nHost: x\r\nContent-Type: "
      "application/x-www-form-urlencoded\r\nContent-Length: 11\r\n\r\na=1&b=x+y%21";
  request.resize(request.size() - 1);  // "a=1&b=x+y%2" is 11 bytes
  for (char c : request) {
    ASSERT_TRUE(qorv_test::SendAll(fd, &c, 1));
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  std::string response = ReceiveUntilClosed(fd);
  close(fd);
  EXPECT_EQ(StatusOf(response), 200) << response;
  std::string body = BodyOf(response);
  EXPECT_NE(body.find("\nq=1"), std::string::npos) << body;
  EXPECT_NE(body.find("\na=1"), std::string::npos);
  EXPECT_NE(body.find("\nb=x y"), std::string::npos);
}

// A request line without a version (the oldest form of the protocol) is
// refused with 505 and the connection closes; so is a line with a bare CR
// (400), which the framing once read past and the reader did not: the
// framing waited for the body of the length after it, and the reader then
// answered the line as one without a version and header lines.
TEST_F(WebServerTest, RequestLinesWithoutVersionOrWithABareCrAreRefused) {
  struct Case {
    const char* what;
    std::string request;
    int status;
  };
  const Case cases[] = {
      {"no version", "GET /style.css\r\n", 505},
      {"no version, an empty line after it", "GET /style.css\r\n\r\n", 505},
      {"a bare CR, a length and its body after it", "GET I\re\nContent-Length:7\n\n1234567",
       400},
  };
  for (const Case& c : cases) {
    int fd = Connect();
    ASSERT_TRUE(qorv_test::SendText(fd, c.request));
    std::string response = ReceiveResponse(fd);
    EXPECT_EQ(StatusOf(response), c.status) << c.what << "\n" << response;
    EXPECT_EQ(HeaderOf(response, "Connection"), "close") << c.what;
    EXPECT_NE(BodyOf(response), "body{}") << c.what;
    EXPECT_TRUE(qorv_test::PeerClosed(fd)) << c.what;
    close(fd);
  }
}

TEST_F(WebServerTest, HeadGivesTheLengthWithoutTheBody) {
  int fd = Connect();
  qorv_test::SendText(fd, "HEAD /images/robot.png HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n");
  std::string response = ReceiveUntilClosed(fd);
  close(fd);
  EXPECT_EQ(StatusOf(response), 200);
  EXPECT_EQ(HeaderOf(response, "Content-Length"), "4096");
  EXPECT_EQ(BodyOf(response), "");
}

TEST_F(WebServerTest, IfModifiedSinceGives304) {
  std::string first = Get("/style.css");
  std::string date = HeaderOf(first, "Last-Modified");
  ASSERT_FALSE(date.empty());
  std::string again = Get("/style.css", "If-Modified-Since: " + date + "\r\n");
  EXPECT_EQ(StatusOf(again), 304) << again;
  EXPECT_EQ(HeaderOf(again, "Content-Length"), "");
  EXPECT_EQ(BodyOf(again), "");
  // A later client date gets the whole file (only an equal date matches).
  std::string later = Get("/style.css", "If-Modified-Since: Fri, 01 Jan 2100 00:00:00 GMT\r\n");
  EXPECT_EQ(StatusOf(later), 200);
  std::string bad = Get("/style.css", "If-Modified-Since: someday\r\n");
  EXPECT_EQ(StatusOf(bad), 200);
}

TEST_F(WebServerTest, LargeFilesAreStreamedWithTheSameBytes) {
  for (const char* name : {"/exact.bin", "/over.bin"}) {
    std::string response = Get(name);
    ASSERT_EQ(StatusOf(response), 200) << name;
    std::string body = BodyOf(response);
    EXPECT_EQ(HeaderOf(response, "Content-Length"), std::to_string(body.size()));
    EXPECT_EQ(body.find_first_not_of(body[0]), std::string::npos);
  }
  EXPECT_EQ(BodyOf(Get("/over.bin")).size(), CQorvWebServer::kStreamAboveBytes + 1u);
}

TEST_F(WebServerTest, TemplatePageIsFilledOnceAndSentAsUtf8) {
  std::string response = Get("/Template.html");
  EXPECT_EQ(StatusOf(response), 200);
  EXPECT_EQ(BodyOf(response), "<h1>Hello</h1><p><%title%></p>\xE5\xAF\x86");
  EXPECT_EQ(HeaderOf(response, "Content-Type"), "text/html; charset=utf-8");
}

TEST_F(WebServerTest, SessionCookieAndRenewal) {
  std::string first = Get("/Echo.html");
  std::string cookie = HeaderOf(first, "Set-Cookie");
  ASSERT_EQ(cookie.size(), 11u + 32 + 32) << cookie;
  EXPECT_EQ(cookie.rfind("__QORV_SID=", 0), 0u);
  std::string id = cookie.substr(11, 32);
  EXPECT_EQ(id.find_first_not_of("0123456789abcdef"), std::string::npos);
  EXPECT_NE(cookie.find("; Path=/; HttpOnly; SameSite=Lax"), std::string::npos);
  EXPECT_EQ(m_server->GetSessions().Count(), 1);

  // The browser sends it back: the same session, no new cookie.
  std::string second = Get("/Echo.html", "Cookie: other=1; __QORV_SID=" + id + "\r\n");
  EXPECT_NE(BodyOf(second).find("sid=" + id), std::string::npos);
  EXPECT_EQ(second.find("Set-Cookie"), std::string::npos) << second;

  // Login gives a new id; the old one is gone.
  std::string login = Get("/Login.html", "Cookie: __QORV_SID=" + id + "\r\n");
  std::string renewed = HeaderOf(login, "Set-Cookie");
  ASSERT_EQ(renewed.rfind("__QORV_SID=", 0), 0u) << login;
  std::string newId = renewed.substr(11, 32);
  EXPECT_NE(newId, id);
  EXPECT_EQ(m_server->GetSessions().CountLoggedIn(), 1);
  std::string stale = Get("/Echo.html", "Cookie: __QORV_SID=" + id + "\r\n");
  EXPECT_NE(HeaderOf(stale, "Set-Cookie").substr(11, 32), id);
  EXPECT_EQ(m_server->GetSessions().Count(), 2);

  // A request of version 1.0 reads its headers too.
  std::string old = Exchange("GET /Echo.html HTTP/1.0\r\nCookie: __QORV_SID=" + newId + "\r\n\r\n");
  EXPECT_NE(BodyOf(old).find("sid=" + newId), std::string::npos) << old;
  EXPECT_EQ(old.rfind("HTTP/1.0 200", 0), 0u);
}

TEST_F(WebServerTest, FormTokenChecks) {
  std::string first = Get("/Echo.html");
  std::string id = HeaderOf(first, "Set-Cookie").substr(11, 32);
  CQorvWebSessionData session;
  std::u16string message;
  ASSERT_TRUE(m_server->GetSessions().Find(true, FromUtf8(id), message, &session));
  std::u16string token;
  session.GetToken(token);
  CQorvHttpRequest good;
  int32_t status = 0;
  ASSERT_TRUE(good.ParseRequestLine(u"GET /x?__qorv_token=" + token + u" HTTP/1.1", status));
  good.ParseQuery();
  EXPECT_TRUE(CQorvWebServer::CheckSessionToken(good, session));
  CQorvHttpRequest forged;
  ASSERT_TRUE(forged.ParseRequestLine(u"GET /x?__qorv_token=abc HTTP/1.1", status));
  forged.ParseQuery();
  EXPECT_FALSE(CQorvWebServer::CheckSessionToken(forged, session));
}

TEST_F(WebServerTest, RedirectAndAttachmentNamesCannotSplitTheResponse) {
  std::string response = Get("/Redirect.html?to=%0D%0ASet-Cookie:%20evil=1");
  EXPECT_EQ(StatusOf(response), 301);
  EXPECT_EQ(HeaderOf(response, "Location"), "/");
  EXPECT_EQ(response.find("evil"), std::string::npos);
  response = Get("/Redirect.html?to=http://evil.example/");
  EXPECT_EQ(HeaderOf(response, "Location"), "/");
  response = Get("/Redirect.html?to=Index.html%3Frobot%3D2");
  EXPECT_EQ(HeaderOf(response, "Location"), "Index.html?robot=2");
  response = Get("/Download.html?name=a%22%0D%0AX-Evil:%201.txt");
  EXPECT_EQ(response.find("\r\nX-Evil"), std::string::npos) << response;
  EXPECT_EQ(HeaderOf(response, "Content-Disposition"),
            "attachment; filename=\"a\\\"X-Evil: 1.txt\"; "
            "filename*=UTF-8''a%22X-Evil%3A%201.txt");
}

TEST_F(WebServerTest, RejectedRequestShowsAnEncodedErrorPage) {
  std::string response = Get("/Fail.html?why=%3Cscript%3E&<img>");
  EXPECT_EQ(StatusOf(response), 200);
  std::string body = BodyOf(response);
  EXPECT_EQ(body.find("<script>"), std::string::npos) << body;
  EXPECT_EQ(body.find("<img>"), std::string::npos);
  EXPECT_NE(body.find("Error Request:/Fail.html?why=%3Cscript%3E&amp;&lt;img&gt;"),
            std::string::npos)
      << body;
  EXPECT_NE(body.find("Error Message:handler refused &lt;b&gt;&lt;script&gt;"),
            std::string::npos);
}

TEST_F(WebServerTest, BadRequestsGetTheirStatusAndTheConnectionCloses) {
  m_server->SetMaxRequestSize(1000);
  struct Case {
    const char* what;
    std::string request;
    int status;
  };
  const std::string truncated =
      "--B\r\nContent-Disposition: form-data; name=\"a\"\r\n\r\nv\r\n";
  std::string many;
  for (int i = 0; i < 101; ++i) many += "X-H" + std::to_string(i) + ": v\r\n";
  const Case cases[] = {
      {"unknown method", "PUT / HTTP/1.1\r\n\r\n", 501},
      {"request line too long", "GET /" + std::string(5000, 'a') + " HTTP/1.1\r\n\r\n", 414},
      {"header line too long", "GET / HTTP/1.1\r\nX-Long: " + std::string(5000, 'a') + "\r\n\r\n",
       431},
      {"too many header lines", "GET / HTTP/1.1\r\n" + many + "\r\n", 431},
      {"header section too large",
       "GET / HTTP/1.1\r\n" + [] {
         std::string s;
         for (int i = 0; i < 30; ++i) s += "X-A" + std::to_string(i) + ": " + std::string(3000, 'b') + "\r\n";
         return s;
       }() + "\r\n",
       431},
      {"body over the limit", "POST /Echo.html HTTP/1.1\r\nHost: x\r\nContent-Length: 1001\r\n\r\n", 413},
      {"huge length", "POST /Echo.html HTTP/1.1\r\nHost: x\r\nContent-Length: 99999999999999999999\r\n\r\n",
       413},
      {"length not a number", "POST /Echo.html HTTP/1.1\r\nHost: x\r\nContent-Length: 12x\r\n\r\n", 400},
      {"negative length", "POST /Echo.html HTTP/1.1\r\nHost: x\r\nContent-Length: -1\r\n\r\n", 400},
      {"two different lengths",
       "POST /Echo.html HTTP/1.1\r\nHost: x\r\nContent-Length: 1\r\ncontent-length: 2\r\n\r\nab", 400},
      {"length and chunks",
       "POST /Echo.html HTTP/1.1\r\nHost: x\r\nContent-Length: 3\r\nTransfer-Encoding: chunked\r\n\r\n", 400},
      {"unknown transfer coding", "POST /Echo.html HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: gzip\r\n\r\n",
       501},
      {"folded header line", "GET / HTTP/1.1\r\nX-A: 1\r\n  folded\r\n\r\n", 400},
      {"NUL in a header", std::string("GET / HTTP/1.1\r\nX-A: a\0b\r\n\r\n", 28), 400},
      {"control character in the URL", "GET /a\x01 HTTP/1.1\r\n\r\n", 400},
      {"bad chunk size", "POST /Echo.html HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\nzz\r\n", 400},
      {"chunks over the limit",
       "POST /Echo.html HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\n7D0\r\n", 413},
      // Trailer lines count toward the head's bytes: 30 of 3000 bytes pass
      // the bound.
      {"trailer lines over the head's bytes",
       "POST /Echo.html HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\n1\r\na\r\n0\r\n" +
           [] {
             std::string s;
             for (int i = 0; i < 30; ++i) s += "X-T" + std::to_string(i) + ": " + std::string(2990, 'c') + "\r\n";
             return s;
           }() + "\r\n",
       400},
      {"a trailer line without a colon",
       "POST /Echo.html HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\n1\r\na\r\n0\r\n"
       "NoColon\r\n\r\n",
       400},
      {"truncated multipart",
       "POST /Echo.html HTTP/1.1\r\nHost: x\r\nContent-Type: multipart/form-data; boundary=B\r\n"
       "Content-Length: " + std::to_string(truncated.size()) + "\r\n\r\n" + truncated,
       400},
  };
  for (const Case& c : cases) {
    std::string response = Exchange(c.request);
    EXPECT_EQ(StatusOf(response), c.status) << c.what << "\n" << response.substr(0, 200);
    EXPECT_EQ(HeaderOf(response, "Connection"), "close") << c.what;
  }
  // A body of exactly the limit is accepted.
  std::string body = "a=" + std::string(998, 'x');
  std::string ok = Exchange("POST /Echo.html HTTP/1.1\r\nHost: x\r\nContent-Length: 1000\r\n\r\n" + body);
  EXPECT_EQ(StatusOf(ok), 200);
  EXPECT_NE(BodyOf(ok).find("a=xxxx"), std::string::npos);
}

// Only major version 1 is spoken: any other named version is answered
// 505 and the connection closes, before the file is looked at.
TEST_F(WebServerTest, VersionsOtherThanOneAreRefused) {
  struct Case {
    const char* version;
    int status;
  };
  const Case cases[] = {
      {"HTTP/0.9", 505}, {"HTTP/2.0", 505}, {"HTTP/3.0", 505},
      {"HTTP/9.9", 505}, {"HTTP/1.0", 200}, {"HTTP/1.1", 200},
  };
  for (const Case& c : cases) {
    int fd = Connect();
    ASSERT_TRUE(qorv_test::SendText(fd, std::string("GET /style.css ") + c.version +
                                            "\r\nHost: x\r\nConnection: close\r\n\r\n"));
    std::string response = ReceiveUntilClosed(fd);
    close(fd);
    EXPECT_EQ(StatusOf(response), c.status) << c.version << "\n" << response;
    EXPECT_EQ(HeaderOf(response, "Connection"), "close") << c.version;
    EXPECT_EQ(BodyOf(response) == "body{}", c.status == 200) << c.version;
  }
}

// A multipart body of 1,000 parts is read; one of 1,001 parts is 413.
TEST_F(WebServerTest, MultipartBodyOfAThousandPartsAndOneMore) {
  struct Case {
    int parts;
    int status;
  };
  for (const Case& c : {Case{1000, 200}, Case{1001, 413}}) {
    std::string body;
    for (int i = 0; i < c.parts; ++i) {
      body += "--B\r\nContent-Disposition: form-data; name=\"p" + std::to_string(i) +
              "\"\r\n\r\nv\r\n";
    }
    body += "--B--\r\n";
    std::string response = Exchange(
        "POST /Echo.html HTTP/1.1\r\nHost: x\r\nConnection: close\r\n"
        "Content-Type: multipart/form-data; boundary=B\r\nContent-Length: " +
        std::to_string(body.size()) + "\r\n\r\n" + body);
    EXPECT_EQ(StatusOf(response), c.status) << c.parts << "\n" << response.substr(0, 200);
    if (c.status == 200) {
      EXPECT_NE(BodyOf(response).find("\npart p999 file= size=1"), std::string::npos);
    }
  }
}

TEST_F(WebServerTest, LowerCaseLengthHeaderBodyIsReadNotLeftBehind) {
  int fd = Connect();
  qorv_test::SendText(fd,
                      "POST /Echo.html HTTP/1.1\r\nHost: x\r\ncontent-length: 3\r\nConnection: keep-alive"
                      "\r\n\r\nk=v"
                      "GET /style.css HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n");
  std::string first = ReceiveResponse(fd);
  EXPECT_NE(BodyOf(first).find("\nk=v"), std::string::npos) << first;
  std::string second = ReceiveUntilClosed(fd);
  EXPECT_EQ(BodyOf(second), "body{}") << second;
  close(fd);
}

TEST_F(WebServerTest, ChunkedAndFixedLengthBodies) {
  std::string chunked = Exchange(
      "POST /Echo.html HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\n"
      "4;ext=1\r\na=12\r\n6\r\n&b=xyz\r\n0\r\nX-Trailer: t\r\n\r\n");
  EXPECT_EQ(StatusOf(chunked), 200) << chunked;
  EXPECT_NE(BodyOf(chunked).find("\na=12"), std::string::npos);
  EXPECT_NE(BodyOf(chunked).find("\nb=xyz"), std::string::npos);
  std::string fixed = Exchange("POST /Echo.html HTTP/1.1\r\nHost: x\r\nContent-Length: 7\r\n\r\nc=1&d=2");
  EXPECT_NE(BodyOf(fixed).find("\nd=2"), std::string::npos);
}

TEST_F(WebServerTest, SlowClientIsDroppedAtTheHeadDeadline) {
  int fd = Connect();
  auto start = std::chrono::steady_clock::now();
  ASSERT_TRUE(qorv_test::SendText(fd, "GET / HTTP/1.1\r\nX-Slow: "));
  // One byte every 200 ms: each read makes progress, but the head never
  // ends.
  bool closed = false;
  for (int i = 0; i < 60 && !closed; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    if (!qorv_test::SendText(fd, "a")) closed = true;
    pollfd entry{fd, POLLIN, 0};
    if (poll(&entry, 1, 0) > 0) closed = true;
  }
  std::string response = ReceiveUntilClosed(fd, 2000);
  close(fd);
  double seconds =
      std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  EXPECT_TRUE(closed);
  EXPECT_LT(seconds, 8.0);
  EXPECT_EQ(StatusOf(response), 408) << response;
  EXPECT_TRUE(qorv_test::WaitUntil([&] { return m_server->GetActiveRequests() == 0; }, 5000));
}

// A client that stops reading a large response holds no worker: the rest
// of the response waits with the connection in the event loop, and once the
// client has taken nothing for the read time-out (1.5 s here) the server
// gives it up and closes the connection.
TEST_F(WebServerTest, ClientThatStopsReadingHoldsNoThreadAndIsGivenUp) {
  Write("www/huge.bin", std::string(16 * 1024 * 1024, 'h'));
  int fd = Connect();
  int small = 4096;
  setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &small, sizeof small);
  const auto asked = std::chrono::steady_clock::now();
  ASSERT_TRUE(qorv_test::SendText(fd, "GET /huge.bin HTTP/1.1\r\nHost: x\r\n\r\n"));
  ASSERT_TRUE(qorv_test::WaitUntil([&] {
    return m_server->GetOpenConnectionStates() == 1 && m_server->GetActiveRequests() == 0;
  }));
  EXPECT_TRUE(
      qorv_test::WaitUntil([&] { return m_server->GetOpenConnectionStates() == 0; }, 20000));
  EXPECT_GE(std::chrono::steady_clock::now() - asked, std::chrono::milliseconds(1500));
  close(fd);
}

// The server's own socket of a client's connection (the server of these
// tests runs in this process): the one on the server's port whose peer is
// the client's end; -1 when there is none.
int ServedSocketOf(int client, uint16_t serverPort) {
  sockaddr_in end{};
  socklen_t length = sizeof end;
  if (getsockname(client, reinterpret_cast<sockaddr*>(&end), &length) != 0) return -1;
  for (const auto& entry : std::filesystem::directory_iterator("/proc/self/fd")) {
    const int fd = std::atoi(entry.path().filename().c_str());
    sockaddr_in local{}, peer{};
    socklen_t localLength = sizeof local, peerLength = sizeof peer;
    if (getsockname(fd, reinterpret_cast<sockaddr*>(&local), &localLength) == 0 &&
        getpeername(fd, reinterpret_cast<sockaddr*>(&peer), &peerLength) == 0 &&
        local.sin_family == AF_INET && ntohs(local.sin_port) == serverPort &&
        peer.sin_port == end.sin_port && peer.sin_addr.s_addr == end.sin_addr.s_addr) {
      return fd;
    }
  }
  return -1;
}

// A response the client does not take leaves little unsent in the served
// socket's system buffer: from its first write that waits for room the
// socket holds at most its mark (TCP_NOTSENT_LOWAT) of bytes that have not
// left, so the event loop hears of room as soon as the client takes a
// little, and a client that takes nothing does not hold megabytes of the
// system's memory. (Without the mark a file that shrinks while it is sent
// was seen to have shrunk only after 99 s.)
TEST_F(WebServerTest, AResponseTheClientDoesNotTakeLeavesLittleUnsent) {
  Write("www/huge.bin", std::string(16 * 1024 * 1024, 'h'));
  int fd = Connect();
  int small = 4096;
  setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &small, sizeof small);
  ASSERT_TRUE(qorv_test::SendText(fd, "GET /huge.bin HTTP/1.1\r\nHost: x\r\n\r\n"));
  // The response has begun and waits for room, with no callback running.
  ASSERT_TRUE(qorv_test::WaitUntil([&] {
    int arrived = 0;
    return ioctl(fd, FIONREAD, &arrived) == 0 && arrived > 0 &&
           m_server->GetOpenConnectionStates() == 1 && m_server->GetActiveRequests() == 0;
  }));
  const int served = ServedSocketOf(fd, m_port);
  ASSERT_GE(served, 0);
  int mark = 0;
  socklen_t size = sizeof mark;
  ASSERT_EQ(getsockopt(served, IPPROTO_TCP, TCP_NOTSENT_LOWAT, &mark, &size), 0);
  EXPECT_EQ(mark, CQorvCustomWinSocket::kUnsentLowWater);
  int unsent = 0;
  ASSERT_EQ(ioctl(served, SIOCOUTQNSD, &unsent), 0);
  EXPECT_LE(unsent, 2 * CQorvCustomWinSocket::kUnsentLowWater);
  close(fd);
}

TEST_F(WebServerTest, AtMost512RequestsAtOnce) {
  std::vector<int> clients;
  for (int i = 0; i < CQorvWebServer::kMaxActiveRequests; ++i) {
    int fd = Connect();
    ASSERT_GE(fd, 0);
    ASSERT_TRUE(qorv_test::SendText(fd, "GET /Block.html HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n"));
    clients.push_back(fd);
  }
  ASSERT_TRUE(qorv_test::WaitUntil(
      [&] { return m_server->m_blocked.load() == CQorvWebServer::kMaxActiveRequests; }, 60000));
  int extra = Connect();
  ASSERT_TRUE(qorv_test::SendText(extra, "GET /style.css HTTP/1.1\r\nHost: x\r\n\r\n"));
  EXPECT_EQ(ReceiveUntilClosed(extra, 10000), "");  // closed without an answer
  close(extra);
  EXPECT_GE(m_server->GetPeakRequests(), CQorvWebServer::kMaxActiveRequests + 1);
  m_server->OpenGate();
  for (int fd : clients) {
    EXPECT_EQ(BodyOf(ReceiveUntilClosed(fd)), "released");
    close(fd);
  }
  EXPECT_EQ(BodyOf(Get("/style.css")), "body{}");
}

// A full session table makes room for a new visitor: the least recently
// used member gives way; a session whose request runs never does, and when
// every session's request runs the new one comes in beyond the bound.
TEST_F(WebServerTest, FullSessionTableMakesRoom) {
  m_server->GetSessions().SetMaxSessions(2);
  for (int i = 0; i < 2; ++i) {
    std::string id = HeaderOf(Get("/Echo.html"), "Set-Cookie").substr(11, 32);
    std::string login = Get("/Login.html", "Cookie: __QORV_SID=" + id + "\r\n");
    ASSERT_EQ(StatusOf(login), 200);
  }
  EXPECT_EQ(m_server->GetSessions().CountLoggedIn(), 2);
  std::string served = Get("/Echo.html");
  EXPECT_EQ(StatusOf(served), 200) << served;
  EXPECT_EQ(m_server->GetSessions().CountLoggedIn(), 1);
  EXPECT_EQ(m_server->GetSessions().Count(), 2);

  std::vector<int> held;
  for (int i = 0; i < 2; ++i) {
    held.push_back(Connect());
    ASSERT_TRUE(qorv_test::SendText(held.back(), "GET /Block.html HTTP/1.1\r\nHost: x\r\n\r\n"));
  }
  ASSERT_TRUE(qorv_test::WaitUntil([&] { return m_server->m_blocked.load() == 2; }, 60000));
  EXPECT_EQ(m_server->GetSessions().CountLoggedIn(), 0);
  EXPECT_EQ(StatusOf(Get("/Echo.html")), 200);
  EXPECT_EQ(m_server->GetSessions().Count(), 3);
  m_server->OpenGate();
  for (int fd : held) {
    EXPECT_EQ(BodyOf(ReceiveUntilClosed(fd)), "released");
    close(fd);
  }
  // Static files need no session.
  EXPECT_EQ(StatusOf(Get("/style.css")), 200);
}

// A body that comes in pieces, by its length or in chunks split anywhere,
// waits with its connection in the event loop: between the pieces no
// request is active (no worker holds it), and once the body is whole the
// request is answered with every field.
TEST_F(WebServerTest, ABodyThatComesInPiecesHoldsNoThreadMeanwhile) {
  struct Case {
    const char* what;
    std::string head;
    std::vector<std::string> pieces;
  };
  const Case cases[] = {
      {"by its length",
       "POST /Echo.html HTTP/1.1\r\nHost: x\r\nContent-Length: 10\r\nConnection: close\r\n\r\n",
       {"a=1", "2&b=", "xyz"}},
      {"in chunks",
       "POST /Echo.html HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n"
       "Connection: close\r\n\r\n",
       {"4\r\na=1", "2\r\n6\r\n&b=xyz\r", "\n0\r\n", "\r\n"}},
  };
  for (const Case& test : cases) {
    int fd = Connect();
    ASSERT_TRUE(qorv_test::SendText(fd, test.head)) << test.what;
    for (const std::string& piece : test.pieces) {
      ASSERT_TRUE(qorv_test::WaitUntil([&] {
        return m_server->GetOpenConnectionStates() == 1 && m_server->GetActiveRequests() == 0;
      })) << test.what;
      pollfd answer{fd, POLLIN, 0};
      EXPECT_EQ(poll(&answer, 1, 0), 0) << test.what;  // nothing is answered before the body
      ASSERT_TRUE(qorv_test::SendText(fd, piece)) << test.what;
    }
    std::string response = ReceiveUntilClosed(fd);
    close(fd);
    EXPECT_EQ(StatusOf(response), 200) << test.what << response;
    EXPECT_NE(BodyOf(response).find("\na=12"), std::string::npos) << test.what << response;
    EXPECT_NE(BodyOf(response).find("\nb=xyz"), std::string::npos) << test.what << response;
  }
}

// A body that stops coming is answered 400 once the client has sent nothing
// for the read time-out (1.5 s here); one that trickles in, a byte every
// quarter second, once its time has passed: the head time-out from the
// request's first byte (3 s here) plus its length at the minimum rate (the
// rate lowered to 1,000 bytes a second: 2,000 bytes, 2 s more).
TEST_F(WebServerTest, ABodyThatDoesNotComeInItsTimeIsAnswered400) {
  m_server->SetMinBodyRate(1000);
  const std::string head = "POST /Echo.html HTTP/1.1\r\nHost: x\r\nContent-Length: 2000\r\n\r\n";
  int stopped = Connect();
  auto start = std::chrono::steady_clock::now();
  ASSERT_TRUE(qorv_test::SendText(stopped, head + "a=1"));
  std::string response = ReceiveUntilClosed(stopped, 15000);
  auto took = std::chrono::steady_clock::now() - start;
  close(stopped);
  EXPECT_EQ(StatusOf(response), 400) << response;
  EXPECT_GE(took, std::chrono::milliseconds(1500));

  int trickling = Connect();
  start = std::chrono::steady_clock::now();
  ASSERT_TRUE(qorv_test::SendText(trickling, head));
  std::atomic<bool> stop{false};
  std::thread sender([&] {
    while (!stop && send(trickling, "b", 1, MSG_NOSIGNAL) == 1) {
      std::this_thread::sleep_for(std::chrono::milliseconds(250));
    }
  });
  response = ReceiveUntilClosed(trickling, 20000);
  took = std::chrono::steady_clock::now() - start;
  stop = true;
  sender.join();
  close(trickling);
  EXPECT_EQ(StatusOf(response), 400) << response;
  EXPECT_GE(took, std::chrono::milliseconds(5000));
  EXPECT_TRUE(qorv_test::WaitUntil([&] { return m_server->GetOpenConnectionStates() == 0; }));
}

// Bodies that wait for the rest of their bytes hold their whole length from
// their head on: all of them together at most the held-bytes bound (4 MiB
// here), those of one client address at most a quarter of it. A body that
// does not fit is refused at once with 503 and Retry-After, unread, and
// its connection closed; no body is read by a worker (no request is active
// while they wait, and other clients are served), and once a held body
// has come and been answered its room is free again. (Past the bound a
// body was read by its worker, waiting: enough of them held every worker.)
TEST_F(WebServerTest, PastTheHeldBytesBoundsABodyIsRefusedAtOnce) {
  m_server->SetMaxHeldRequestBytes(4 * 1024 * 1024);
  HoldBodiesWithoutTimeLimits();
  const std::string head =
      "POST /Echo.html HTTP/1.1\r\nHost: x\r\nConnection: close\r\nContent-Length: 1000000\r\n\r\n";
  int heldCount = 0;
  // A body from the address: held (true) or refused with 503 (false).
  auto send = [&](const char* from, int& fd) {
    fd = qorv_test::ConnectLoopback(m_port, from);
    EXPECT_GE(fd, 0);
    EXPECT_TRUE(qorv_test::SendText(fd, head));
    // Held: its state is kept, no callback runs and nothing is answered;
    // refused: an answer comes.
    pollfd answer{fd, POLLIN, 0};
    bool held = false;
    EXPECT_TRUE(qorv_test::WaitUntil([&] {
      if (poll(&answer, 1, 0) != 0) return true;
      held = m_server->GetOpenConnectionStates() == heldCount + 1 &&
             m_server->GetActiveRequests() == 0 && poll(&answer, 1, 0) == 0;
      return held;
    }, 60000)) << from;
    if (held) {
      ++heldCount;
      return true;
    }
    const std::string response = ReceiveUntilClosed(fd, 20000);
    EXPECT_EQ(StatusOf(response), 503) << from << "\n" << response;
    EXPECT_EQ(HeaderOf(response, "Retry-After"), "10") << from;
    EXPECT_EQ(HeaderOf(response, "Connection"), "close") << from;
    close(fd);
    fd = -1;
    return false;
  };
  int first = -1, second = -1, other[4] = {-1, -1, -1, -1};
  ASSERT_TRUE(send("127.0.0.2", first));
  EXPECT_FALSE(send("127.0.0.2", second));  // two would pass the address's quarter
  for (int i = 0; i < 3; ++i) {
    const std::string from = "127.0.0." + std::to_string(3 + i);
    EXPECT_TRUE(send(from.c_str(), other[i])) << from;
  }
  EXPECT_FALSE(send("127.0.0.6", other[3]));  // a fifth would pass the bound
  EXPECT_EQ(BodyOf(Get("/style.css")), "body{}");
  EXPECT_TRUE(qorv_test::WaitUntil([&] { return m_server->GetActiveRequests() == 0; }));

  ASSERT_TRUE(qorv_test::SendText(first, "a=" + std::string(999998, 'x')));
  const std::string answered = ReceiveUntilClosed(first, 20000);
  close(first);
  EXPECT_EQ(StatusOf(answered), 200) << answered.substr(0, 300);
  --heldCount;
  ASSERT_TRUE(qorv_test::WaitUntil(
      [&] { return m_server->GetOpenConnectionStates() == heldCount; }, 60000))
      << m_server->GetOpenConnectionStates() << " states, " << heldCount << " held";
  EXPECT_TRUE(send("127.0.0.2", second));
  close(second);
  for (int fd : other) {
    if (fd >= 0) close(fd);
  }
}

// A body longer than its page takes is refused with 413, and its
// connection closed, as soon as its head has come: before any of the body
// is sent, let alone read. The bound is the page's for the session its
// cookie names (a visitor's form here, the request maximum for a
// logged-in session); it holds for chunks, and for a body that comes whole
// with its head.
TEST_F(WebServerTest, ABodyLongerThanItsPageTakesIsRefusedBeforeItIsRead) {
  const std::string cookie = LoggedInCookie();
  const std::string post = "POST /Form.html HTTP/1.1\r\nHost: x\r\nConnection: close\r\n";
  const std::string body = "a=" + std::string(4998, 'x');
  struct Case {
    const char* what;
    std::string sent;  // all that is sent before the answer
    int status;        // 0: no answer until the body has come
  };
  const Case cases[] = {
      {"a length past the bound", post + "Content-Length: 5000\r\n\r\n", 413},
      {"a chunk past the bound", post + "Transfer-Encoding: chunked\r\n\r\n1388\r\na=", 413},
      {"chunks past the bound",
       post + "Transfer-Encoding: chunked\r\n\r\n300\r\n" + std::string(768, 'x') + "\r\n300\r\n",
       413},
      {"a body whole with its head", post + "Content-Length: 5000\r\n\r\n" + body, 413},
      {"the same length from a logged-in session",
       post + cookie + "Content-Length: 5000\r\n\r\n", 0},
  };
  for (const Case& test : cases) {
    int fd = Connect();
    ASSERT_TRUE(qorv_test::SendText(fd, test.sent)) << test.what;
    if (test.status == 0) {
      ASSERT_TRUE(qorv_test::WaitUntil([&] {
        return m_server->GetOpenConnectionStates() == 1 && m_server->GetActiveRequests() == 0;
      })) << test.what;
      pollfd answer{fd, POLLIN, 0};
      EXPECT_EQ(poll(&answer, 1, 0), 0) << test.what;
      ASSERT_TRUE(qorv_test::SendText(fd, body)) << test.what;
    }
    const std::string response = ReceiveUntilClosed(fd, 20000);
    close(fd);
    EXPECT_EQ(StatusOf(response), test.status == 0 ? 200 : test.status)
        << test.what << "\n" << response.substr(0, 300);
    EXPECT_EQ(HeaderOf(response, "Connection"), "close") << test.what;
    ASSERT_TRUE(
        qorv_test::WaitUntil([&] { return m_server->GetOpenConnectionStates() == 0; }))
        << test.what;
  }
}

// A body of exactly its page's bound is taken, one byte more is refused
// with 413: by its length or in chunks, whole with its head (the reader's
// check) or awaited in the event loop (the framing's check); the visitor's
// Form.html takes 1,024 bytes.
TEST_F(WebServerTest, ABodyOfItsPagesBoundIsTakenAndOneByteMoreIsRefused) {
  HoldBodiesWithoutTimeLimits();
  const std::string post = "POST /Form.html HTTP/1.1\r\nHost: x\r\nConnection: close\r\n";
  auto hex = [](size_t value) {
    char text[24];
    std::snprintf(text, sizeof text, "%zx", value);
    return std::string(text);
  };
  for (const size_t length : {size_t{TestServer::kFormBytes}, size_t{TestServer::kFormBytes} + 1}) {
    const bool fits = length == static_cast<size_t>(TestServer::kFormBytes);
    const std::string data(length - 2, 'x');
    const std::string byLength = post + "Content-Length: " + std::to_string(length) + "\r\n\r\n";
    const std::string chunked = post + "Transfer-Encoding: chunked\r\n\r\n";
    struct Case {
      const char* what;
      std::string head;
      std::string body;  // sent with the head, or once the head is held
      bool awaited;
      std::string rest;  // sent once the server has read the body's part
    };
    const Case cases[] = {
        {"by its length, whole", byLength, "a=" + data, false, ""},
        // Past the bound the head alone is answered.
        {"by its length, awaited", byLength, fits ? "a=" + data : "", true, ""},
        {"in one chunk, whole", chunked,
         hex(length) + "\r\na=" + data + "\r\n0\r\n\r\n", false, ""},
        // The second chunk's size line comes before its data: within the
        // bound its data is awaited, past it the size line is answered.
        {"in two chunks, awaited", chunked, "2\r\na=\r\n" + hex(length - 2) + "\r\n", true,
         fits ? data + "\r\n0\r\n\r\n" : ""},
    };
    for (const Case& test : cases) {
      SCOPED_TRACE(testing::Message() << test.what << ", " << length << " bytes");
      int fd = Connect();
      if (test.awaited) {
        ASSERT_TRUE(qorv_test::SendText(fd, test.head));
        // A length past the bound is refused at its head; chunks are held
        // until their sizes say more.
        const bool held = fits || test.head == chunked;
        ASSERT_EQ(HeldAfter(fd, 0), held);
        if (!test.body.empty()) {
          ASSERT_TRUE(qorv_test::SendText(fd, test.body));
        }
      } else {
        ASSERT_TRUE(qorv_test::SendText(fd, test.head + test.body));
      }
      if (!test.rest.empty()) {
        // The server has taken what came and its callback has ended (or it
        // has answered): the rest arrives apart.
        const int served = ServedSocketOf(fd, m_port);
        ASSERT_GE(served, 0);
        pollfd answer{fd, POLLIN, 0};
        ASSERT_TRUE(qorv_test::WaitUntil([&] {
          int unread = -1;
          return poll(&answer, 1, 0) != 0 ||
                 (ioctl(served, FIONREAD, &unread) == 0 && unread == 0 &&
                  m_server->GetActiveRequests() == 0);
        }));
        ASSERT_TRUE(qorv_test::SendText(fd, test.rest));
      }
      const std::string response = ReceiveUntilClosed(fd, 60000);
      close(fd);
      EXPECT_EQ(StatusOf(response), fits ? 200 : 413) << response.substr(0, 300);
      if (fits) {
        EXPECT_NE(BodyOf(response).find("\na=" + data), std::string::npos);
      }
      ASSERT_TRUE(
          qorv_test::WaitUntil([&] { return m_server->GetOpenConnectionStates() == 0; }));
      EXPECT_EQ(m_server->GetHeldRequestBytes(), 0u);
    }
  }
}

// A connection kept open after a held body was served gives its room back
// at once: another body of the client's address fits beside it within the
// address's quarter (a 4 MiB bound here: 1 MiB an address). And each
// request on the connection has its own page's bound: a logged-in
// session's large body first does not let a visitor's large body through
// after it, nor does a visitor's small body first refuse a logged-in
// session's large one after it.
TEST_F(WebServerTest, AKeptConnectionGivesBackItsBodysRoomAndEachRequestHasItsOwnBound) {
  m_server->SetMaxHeldRequestBytes(4 * 1024 * 1024);
  HoldBodiesWithoutTimeLimits();
  const std::string cookie = LoggedInCookie();
  const std::string post = "POST /Form.html HTTP/1.1\r\nHost: x\r\n";
  // A held body on the kept connection and its answer: the connection
  // stays open and the server holds nothing for it any more.
  auto serveHeld = [&](int fd, const std::string& headers, const std::string& body) {
    ASSERT_TRUE(qorv_test::SendText(
        fd, post + headers + "Content-Length: " + std::to_string(body.size()) + "\r\n\r\n"));
    ASSERT_TRUE(HeldAfter(fd, 0)) << headers;
    EXPECT_GE(m_server->GetHeldRequestBytes(), body.size());
    ASSERT_TRUE(qorv_test::SendText(fd, body));
    const std::string response = ReceiveResponse(fd, false, 60000);
    EXPECT_EQ(StatusOf(response), 200) << response.substr(0, 300);
    EXPECT_EQ(HeaderOf(response, "Connection"), "Keep-Alive") << headers;
    // The callback that answered has given its state back.
    ASSERT_TRUE(qorv_test::WaitUntil([&] { return m_server->GetActiveRequests() == 0; }));
    EXPECT_EQ(m_server->GetHeldRequestBytes(), 0u) << headers;
  };
  const std::string large = "a=" + std::string(900000 - 2, 'x');
  const std::string small = "a=" + std::string(998, 'x');

  int kept = qorv_test::ConnectLoopback(m_port, "127.0.0.2");
  ASSERT_GE(kept, 0);
  serveHeld(kept, cookie, large);
  // Another 900,000 bytes from the address fit beside the kept connection.
  int beside = qorv_test::ConnectLoopback(m_port, "127.0.0.2");
  ASSERT_GE(beside, 0);
  const uint64_t before = m_server->GetHeldRequestBytes();
  ASSERT_TRUE(qorv_test::SendText(beside, post + "Content-Length: 900000\r\n" + cookie + "\r\n"));
  EXPECT_TRUE(HeldAfter(beside, before)) << ReceiveUntilClosed(beside, 1000);
  close(beside);
  ASSERT_TRUE(qorv_test::WaitUntil([&] { return m_server->GetHeldRequestBytes() == 0; }));
  // The visitor's bound on the same connection: refused at its head.
  ASSERT_TRUE(qorv_test::SendText(kept, post + "Content-Length: 5000\r\n\r\n"));
  std::string refused = ReceiveUntilClosed(kept, 60000);
  EXPECT_EQ(StatusOf(refused), 413) << refused.substr(0, 300);
  close(kept);

  // A visitor's small body, then the logged-in session's large one.
  kept = Connect();
  serveHeld(kept, "", small);
  serveHeld(kept, cookie, large);
  close(kept);
}

// A chunked body holds its page's bound from its head on (its length is
// not known), a body of known length its length: with 8 KiB for bodies
// (2 KiB an address), one address's chunked body to the visitor's
// Form.html (1,024 bytes) leaves room for a length of 200 but not for a
// second chunked body. Once the chunks have come and been answered the
// room is free again.
TEST_F(WebServerTest, AChunkedBodyHoldsItsPagesBoundFromItsHeadOn) {
  m_server->SetMaxHeldRequestBytes(8192);
  HoldBodiesWithoutTimeLimits();
  const std::string chunked =
      "POST /Form.html HTTP/1.1\r\nHost: x\r\nConnection: close\r\nTransfer-Encoding: chunked\r\n\r\n";
  int first = qorv_test::ConnectLoopback(m_port, "127.0.0.3");
  ASSERT_TRUE(qorv_test::SendText(first, chunked + "3\r\na=1\r\n"));
  ASSERT_TRUE(HeldAfter(first, 0));
  EXPECT_GE(m_server->GetHeldRequestBytes(), static_cast<uint64_t>(TestServer::kFormBytes));
  const uint64_t one = m_server->GetHeldRequestBytes();

  int second = qorv_test::ConnectLoopback(m_port, "127.0.0.3");
  ASSERT_TRUE(qorv_test::SendText(second, chunked));
  EXPECT_FALSE(HeldAfter(second, one));
  const std::string refused = ReceiveUntilClosed(second, 20000);
  close(second);
  EXPECT_EQ(StatusOf(refused), 503) << refused;

  int third = qorv_test::ConnectLoopback(m_port, "127.0.0.3");
  ASSERT_TRUE(qorv_test::SendText(
      third, "POST /Form.html HTTP/1.1\r\nHost: x\r\nConnection: close\r\nContent-Length: 200\r\n\r\n"));
  EXPECT_TRUE(HeldAfter(third, one));
  close(third);

  ASSERT_TRUE(qorv_test::SendText(first, "2\r\n23\r\n0\r\n\r\n"));
  const std::string answered = ReceiveUntilClosed(first, 60000);
  close(first);
  EXPECT_EQ(StatusOf(answered), 200) << answered;
  EXPECT_NE(BodyOf(answered).find("\na=123"), std::string::npos) << answered;
  EXPECT_TRUE(qorv_test::WaitUntil([&] { return m_server->GetHeldRequestBytes() == 0; }));
}

// The pace is kept over windows of the length set (5 s here, 1,000 bytes
// a second: 5,000 bytes a window), not over seconds: a body that sends
// 150 bytes every quarter second (at most 600 a second, 3,600 in a window
// however the timer's ticks fall) is answered 400 at the end of its first
// window, far ahead of its deadline; one that sends 6,000 bytes every 2 s
// keeps the pace (no window of 5 s passes without one), though a second
// without a byte passes between them, and is served whole.
TEST_F(WebServerTest, TheBodysPaceIsKeptOverTheWindowSet) {
  m_server->SetMinBodyRate(1000);
  m_server->SetBodyWindowMillis(5000);
  m_server->SetReadTimeoutMillis(60000);
  m_server->SetHeadTimeoutMillis(60000);
  struct Case {
    const char* what;
    size_t length;  // the body's announced length
    size_t piece;   // sent at each turn
    int everyMs;
    int status;
  };
  const Case cases[] = {
      {"falls behind the window", 100000, 150, 250, 400},
      {"keeps the window in bursts", 24000, 6000, 2000, 200},
  };
  for (const Case& test : cases) {
    int fd = Connect();
    ASSERT_TRUE(qorv_test::SendText(fd, "POST /Echo.html HTTP/1.1\r\nHost: x\r\nConnection: close\r\n"
                                        "Content-Length: " +
                                            std::to_string(test.length) + "\r\n\r\n"))
        << test.what;
    std::atomic<bool> stop{false};
    std::thread sender([&] {
      std::string body = "a=" + std::string(test.length - 2, 'x');
      for (size_t at = 0; at < body.size() && !stop; at += test.piece) {
        std::this_thread::sleep_for(std::chrono::milliseconds(test.everyMs));
        if (!qorv_test::SendText(fd, body.substr(at, test.piece))) break;
      }
    });
    // The first answer ends the wait: no answer in 60 s fails the case.
    const std::string response = ReceiveResponse(fd, false, 60000);
    stop = true;
    sender.join();
    close(fd);
    EXPECT_EQ(StatusOf(response), test.status) << test.what << "\n" << response.substr(0, 300);
  }
}

// A body that does not keep coming is answered 400 long before its
// deadline (3 s + its length at the minimum rate, 1,000 bytes a second
// here), by the rule that catches it: one that stops partway once the
// client has sent nothing for the read time-out (1.5 s here); one that
// sends half at once and then a byte every quarter second (never the read
// time-out without one) at the end of the window it fell behind in (a
// window of a second must bring 1,000 bytes). (Before, only a body's first
// and last byte counted: the attack's 20 MB body held on for 21 minutes.)
TEST_F(WebServerTest, ABodyThatDoesNotKeepComingIsAnswered400LongBeforeItsDeadline) {
  m_server->SetMinBodyRate(1000);
  struct Case {
    const char* what;
    int32_t windowMs;
    size_t first;  // the body's bytes sent with the head
    bool trickles;
  };
  const Case cases[] = {
      {"stops partway", 60000, 1000, false},
      {"falls behind its pace", 1000, 50000, true},
  };
  for (const Case& test : cases) {
    m_server->SetBodyWindowMillis(test.windowMs);
    int fd = Connect();
    const auto start = std::chrono::steady_clock::now();
    ASSERT_TRUE(qorv_test::SendText(
        fd, "POST /Echo.html HTTP/1.1\r\nHost: x\r\nContent-Length: 100000\r\n\r\na=" +
                std::string(test.first, 'x')))
        << test.what;
    std::atomic<bool> stop{false};
    std::thread trickle([&] {
      while (test.trickles && !stop && send(fd, "y", 1, MSG_NOSIGNAL) == 1) {
        std::this_thread::sleep_for(std::chrono::milliseconds(250));
      }
    });
    const std::string response = ReceiveUntilClosed(fd, 30000);
    const auto took = std::chrono::steady_clock::now() - start;
    stop = true;
    trickle.join();
    close(fd);
    EXPECT_EQ(StatusOf(response), 400) << test.what << "\n" << response;
    EXPECT_GE(took, std::chrono::milliseconds(1000)) << test.what;
    EXPECT_LT(took, std::chrono::seconds(30)) << test.what;
  }
}

// Requests sent at once behind a large file are answered in order, each
// whole: the next request is read only after the large response has gone,
// however slowly the client takes it.
TEST_F(WebServerTest, RequestsBehindALargeResponseAreAnsweredInOrder) {
  Write("www/large.bin", std::string(4 * 1024 * 1024, 'l'));
  int fd = Connect();
  ASSERT_TRUE(qorv_test::SendText(fd, "GET /large.bin HTTP/1.1\r\nHost: x\r\n\r\n"
                                      "GET /style.css HTTP/1.1\r\nHost: x\r\n\r\n"
                                      "GET /sub/ HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n"));
  std::string all = ReceiveUntilClosed(fd, 20000);
  close(fd);
  const std::string large = std::string(4 * 1024 * 1024, 'l');
  size_t first = all.find("\r\n\r\n");
  ASSERT_NE(first, std::string::npos);
  EXPECT_EQ(StatusOf(all), 200);
  EXPECT_EQ(all.compare(first + 4, large.size(), large), 0);
  std::string rest = all.substr(first + 4 + large.size());
  EXPECT_EQ(rest.rfind("HTTP/1.1 200", 0), 0u) << rest.substr(0, 300);
  const size_t style = rest.find("\r\n\r\nbody{}HTTP/1.1 200");
  const size_t sub = rest.find("\r\n\r\nsub index");
  EXPECT_NE(style, std::string::npos) << rest.substr(0, 600);
  EXPECT_NE(sub, std::string::npos) << rest.substr(0, 600);
  EXPECT_LT(style, sub);
}

TEST_F(WebServerTest, ExpectContinueBeforeTheBody) {
  int fd = Connect();
  ASSERT_TRUE(qorv_test::SendText(
      fd, "POST /Echo.html HTTP/1.1\r\nHost: x\r\nContent-Length: 3\r\nExpect: 100-continue\r\n"
          "Connection: close\r\n\r\n"));
  char interim[25];
  ASSERT_TRUE(qorv_test::ReceiveAll(fd, interim, sizeof interim, 5000));
  EXPECT_EQ(std::string(interim, sizeof interim), "HTTP/1.1 100 Continue\r\n\r\n");
  ASSERT_TRUE(qorv_test::SendText(fd, "x=1"));
  std::string response = ReceiveUntilClosed(fd);
  close(fd);
  EXPECT_NE(BodyOf(response).find("\nx=1"), std::string::npos) << response;
}

TEST_F(WebServerTest, AccessLogLines) {
  Get("/style.css");
  Exchange("PUT /x HTTP/1.1\r\n\r\n");
  FreeWebServer();  // closes and flushes the log
  std::string log = ReadFileBytes(m_root + "/logs/access.log");
  EXPECT_NE(log.find("#Software: TamselWebServer/Tamsel"), std::string::npos) << log;
  EXPECT_NE(log.find("#Fields: date time c-ip c-port s-port cs-method cs-uri sc-status"),
            std::string::npos);
  EXPECT_NE(log.find(" 127.0.0.1 "), std::string::npos);
  EXPECT_NE(log.find(" " + std::to_string(m_port) + " GET /style.css 200"), std::string::npos)
      << log;
  // A method the server does not know leaves the URL unread ("-").
  EXPECT_NE(log.find(" " + std::to_string(m_port) + " PUT - 501"), std::string::npos) << log;
}

TEST_F(WebServerTest, StoppedServerRefusesConnections) {
  ASSERT_EQ(StatusOf(Get("/style.css")), 200);
  m_server->Stop();
  int fd = qorv_test::ConnectLoopback(m_port);
  if (fd >= 0) {
    qorv_test::SendText(fd, "GET /style.css HTTP/1.1\r\n\r\n");
    EXPECT_EQ(ReceiveUntilClosed(fd, 2000), "");
    close(fd);
  }
}

// Whether the server closed the connection after the response it sent.
bool ClosedAfterResponse(int fd) { return qorv_test::PeerClosed(fd, 3000); }

TEST_F(WebServerTest, PersistentConnectionsTable) {
  struct Case {
    const char* what;
    std::string request;
    bool kept;
  };
  const Case cases[] = {
      {"HTTP/1.1 without a word", "GET /style.css HTTP/1.1\r\nHost: x\r\n\r\n", true},
      {"HTTP/1.1 asks to close", "GET /style.css HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n",
       false},
      {"HTTP/1.1, close in a list",
       "GET /style.css HTTP/1.1\r\nHost: x\r\nConnection: TE, Close\r\n\r\n", false},
      {"HTTP/1.0 without a word", "GET /style.css HTTP/1.0\r\n\r\n", false},
      {"HTTP/1.0 asks to keep", "GET /style.css HTTP/1.0\r\nConnection: keep-alive\r\n\r\n", true},
  };
  for (const Case& c : cases) {
    int fd = Connect();
    ASSERT_TRUE(qorv_test::SendText(fd, c.request));
    std::string response = ReceiveResponse(fd);
    EXPECT_EQ(BodyOf(response), "body{}") << c.what;
    if (c.kept) {
      EXPECT_EQ(HeaderOf(response, "Connection"), "Keep-Alive") << c.what;
      // The same connection takes the next request.
      ASSERT_TRUE(qorv_test::SendText(fd, c.request));
      EXPECT_EQ(BodyOf(ReceiveResponse(fd)), "body{}") << c.what;
    } else {
      if (c.request.find("HTTP/") != std::string::npos) {
        EXPECT_EQ(HeaderOf(response, "Connection"), "close") << c.what;
      }
      EXPECT_TRUE(ClosedAfterResponse(fd)) << c.what;
    }
    close(fd);
  }
}

TEST_F(WebServerTest, RequestsPerConnectionAreBounded) {
  m_server->SetMaxRequestsPerConnection(3);
  int fd = Connect();
  const std::string request = "GET /style.css HTTP/1.1\r\nHost: x\r\n\r\n";
  for (int i = 1; i <= 3; ++i) {
    ASSERT_TRUE(qorv_test::SendText(fd, request));
    std::string response = ReceiveResponse(fd);
    ASSERT_EQ(StatusOf(response), 200) << i;
    if (i < 3) {
      EXPECT_EQ(HeaderOf(response, "Keep-Alive"), "timeout=15, max=" + std::to_string(3 - i));
    } else {
      EXPECT_EQ(HeaderOf(response, "Connection"), "close");
    }
  }
  EXPECT_TRUE(ClosedAfterResponse(fd));
  close(fd);
}

// Bytes read past one request (the next one, whole or in part) stay for
// that request, also when the rest of it comes in a later read.
TEST_F(WebServerTest, PipelinedAndSplitRequestsKeepTheirBytes) {
  int fd = Connect();
  const std::string second = "POST /Echo.html HTTP/1.1\r\nHost: x\r\nContent-Length: 7\r\n\r\nn=2&m=3";
  ASSERT_TRUE(qorv_test::SendText(fd, "GET /style.css HTTP/1.1\r\nHost: x\r\n\r\n" +
                                          second.substr(0, 20)));
  EXPECT_EQ(BodyOf(ReceiveResponse(fd)), "body{}");
  // The rest of the second request's head, then its body, a while later.
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  ASSERT_TRUE(qorv_test::SendText(fd, second.substr(20, second.size() - 24)));
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  ASSERT_TRUE(qorv_test::SendText(fd, second.substr(second.size() - 4) + "\r\n" +
                                          "GET /sub/ HTTP/1.1\r\nHost: x\r\n\r\n"
                                          "GET /style.css HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n"));
  std::string echo = BodyOf(ReceiveResponse(fd));
  EXPECT_NE(echo.find("\nn=2"), std::string::npos) << echo;
  EXPECT_NE(echo.find("\nm=3"), std::string::npos) << echo;
  EXPECT_EQ(BodyOf(ReceiveResponse(fd)), "sub index");
  EXPECT_EQ(BodyOf(ReceiveResponse(fd)), "body{}");
  EXPECT_TRUE(ClosedAfterResponse(fd));
  close(fd);
}

// A client that sends part of a head and stops holds no thread meanwhile,
// and is answered 408 and closed once the head time-out has passed.
TEST_F(WebServerTest, PartOfAHeadThenSilenceIsClosedAtTheHeadTimeout) {
  int fd = Connect();
  auto start = std::chrono::steady_clock::now();
  ASSERT_TRUE(qorv_test::SendText(fd, "GET /style.css HTTP/1.1\r\nHost: x\r\n"));
  ASSERT_TRUE(qorv_test::WaitUntil(
      [&] { return m_server->GetOpenConnectionStates() == 1 && m_server->GetActiveRequests() == 0; },
      2000));
  EXPECT_FALSE(qorv_test::PeerClosed(fd, 500));  // still waiting for the rest
  std::string response = ReceiveUntilClosed(fd, 10000);
  double seconds =
      std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  close(fd);
  EXPECT_EQ(StatusOf(response), 408) << response;
  EXPECT_GE(seconds, 2.5);  // the head time-out is 3 s
  EXPECT_LT(seconds, 9.0);
  EXPECT_TRUE(qorv_test::WaitUntil([&] { return m_server->GetOpenConnectionStates() == 0; }, 5000));
}

// A head that trickles in, a byte every quarter second, keeps the
// connection busy with new bytes but is still bound by the head time-out,
// counted from its first byte.
TEST_F(WebServerTest, AHeadThatTricklesInIsClosedAtTheHeadTimeout) {
  const std::string head = "GET /style.css HTTP/1.1\r\nHost: x\r\nX-Slow: " +
                           std::string(40, 's') + "\r\n\r\n";  // some 20 s at this pace
  int fd = Connect();
  auto start = std::chrono::steady_clock::now();
  std::atomic<bool> stop{false};
  std::thread sender([&] {
    for (char c : head) {
      if (stop || send(fd, &c, 1, MSG_NOSIGNAL) != 1) break;
      std::this_thread::sleep_for(std::chrono::milliseconds(250));
    }
  });
  std::string response = ReceiveUntilClosed(fd, 15000);
  double seconds =
      std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  stop = true;
  sender.join();
  close(fd);
  EXPECT_EQ(StatusOf(response), 408) << response;
  EXPECT_GE(seconds, 2.5);  // the head time-out is 3 s
  EXPECT_LT(seconds, 9.0);
}

// A client that reads a large response a few bytes at a time is given up
// when the response's time (the read time-out plus its length at the
// minimum rate) has passed, though it keeps taking a little; meanwhile the
// response holds no worker between the times the client takes more.
TEST_F(WebServerTest, SlowReaderOfALargeResponseIsGivenUp) {
  Write("www/big.bin", std::string(16 * 1024 * 1024, 'g'));
  m_server->SetMinResponseRate(8 * 1024 * 1024);  // 16 MB: 1.5 s + 2 s
  int fd = Connect();
  const auto asked = std::chrono::steady_clock::now();
  ASSERT_TRUE(qorv_test::SendText(fd, "GET /big.bin HTTP/1.1\r\nHost: x\r\n\r\n"));
  // About 640 KB/s: the whole file would take some 25 s.
  std::atomic<bool> done{false};
  std::atomic<size_t> received{0};
  std::thread reader([&] {
    std::string piece(32768, '\0');
    while (!done) {
      ssize_t got = recv(fd, piece.data(), piece.size(), MSG_DONTWAIT);
      if (got == 0) break;
      if (got > 0) received += static_cast<size_t>(got);
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
  });
  EXPECT_TRUE(qorv_test::WaitUntil([&] {
    return received > 0 && m_server->GetOpenConnectionStates() == 1 &&
           m_server->GetActiveRequests() == 0;
  }));
  EXPECT_TRUE(
      qorv_test::WaitUntil([&] { return m_server->GetOpenConnectionStates() == 0; }, 20000));
  const auto took = std::chrono::steady_clock::now() - asked;
  done = true;
  reader.join();
  close(fd);
  EXPECT_GE(took, std::chrono::milliseconds(3500));
  EXPECT_GT(received.load(), 1u << 20);  // it did read, slowly
  EXPECT_LT(received.load(), 16u * 1024 * 1024);
}

TEST_F(WebServerTest, AccessLogReachesItsFileWithinTwoSeconds) {
  ASSERT_EQ(StatusOf(Get("/style.css?fresh=1")), 200);
  const std::string path = m_root + "/logs/access.log";
  EXPECT_TRUE(qorv_test::WaitUntil(
      [&] { return ReadFileBytes(path).find("GET /style.css?fresh=1 200") != std::string::npos; },
      2000));
}

TEST_F(WebServerTest, EveryResponseForbidsSniffingAndFraming) {
  const std::string date = HeaderOf(Get("/style.css"), "Last-Modified");
  const std::string responses[] = {
      Get("/style.css"),                                                  // static file
      Get("/Echo.html"),                                                  // page
      Get("/none.png"),                                                   // not found
      Get("/style.css", "If-Modified-Since: " + date + "\r\n"),           // 304
      Exchange("POST /Echo.html HTTP/1.1\r\nHost: x\r\nContent-Length: x\r\n\r\n"),  // 400
      Exchange("GET /style.css HTTP/1.1\r\n\r\n"),                        // 400, no Host
  };
  for (const std::string& response : responses) {
    EXPECT_EQ(HeaderOf(response, "X-Content-Type-Options"), "nosniff") << response;
    EXPECT_EQ(HeaderOf(response, "X-Frame-Options"), "DENY") << response;
  }
}

// A kept file is served from memory while unchanged; a change (content,
// time, or the path now naming another file) is seen at the next request.
TEST_F(WebServerTest, ChangedStaticFilesAreServedAfresh) {
  EXPECT_EQ(BodyOf(Get("/style.css")), "body{}");
  EXPECT_EQ(BodyOf(Get("/style.css")), "body{}");
  EXPECT_GE(m_server->GetFileCache().Count(), 1u);
  Write("www/style.css", "body{color:red}");
  EXPECT_EQ(BodyOf(Get("/style.css")), "body{color:red}");
  // The same size with another time.
  Write("www/style.css", "body{color:tan}");
  timespec times[2] = {{0, UTIME_OMIT}, {1000000000, 0}};
  ASSERT_EQ(utimensat(AT_FDCWD, (m_root + "/www/style.css").c_str(), times, 0), 0);
  EXPECT_EQ(BodyOf(Get("/style.css")), "body{color:tan}");
  // Replaced by a link out of the root.
  std::filesystem::remove(m_root + "/www/style.css");
  std::filesystem::create_symlink(m_root + "/outside/secret.txt", m_root + "/www/style.css");
  std::string response = Get("/style.css");
  EXPECT_EQ(StatusOf(response), 404);
  EXPECT_EQ(response.find(kSecret), std::string::npos);
  std::filesystem::remove(m_root + "/www/style.css");
  EXPECT_EQ(StatusOf(Get("/style.css")), 404);
}

// A change the kept status could miss is still seen: a rewrite of the
// same size whose modification time keeps its second (other
// nanoseconds), a rewrite of the same size with its modification time put
// back exactly (only the change time tells), and another file of the same
// size and time renamed over the kept one.
TEST_F(WebServerTest, KeptFilesAreNotServedAfterChangesThatKeepSizeAndTime) {
  int index = 0;
  for (const SizeAndTimeKeepingChange& c : SizeAndTimeKeepingChanges("www")) {
    const std::string name = "kept" + std::to_string(index++) + ".txt";
    Write("www/" + name, "old-bytes");
    const struct stat kept = StatOf(m_root + "/www/" + name);
    size_t before = m_server->GetFileCache().Count();
    ASSERT_EQ(BodyOf(Get("/" + name)), "old-bytes") << c.what;
    ASSERT_EQ(m_server->GetFileCache().Count(), before + 1) << c.what << ": not kept";
    c.change(m_root + "/www/" + name, kept);
    ExpectSizeAndTimeKept(m_root + "/www/" + name, kept, c.what);
    EXPECT_EQ(BodyOf(Get("/" + name)), "new-bytes") << c.what;
  }
}

// A page template is read once and served from memory while its file is
// unchanged; after any change, those that keep its size and times too, the
// next page shows the new text; a template removed fails the page as
// before, naming the template.
TEST_F(WebServerTest, KeptTemplatesAreNotServedAfterChanges) {
  int index = 0;
  for (const SizeAndTimeKeepingChange& c : SizeAndTimeKeepingChanges("web")) {
    const std::string name = "Kept" + std::to_string(index++) + ".html";
    const std::string url = "/Template.html?file=" + name;
    Write("web/" + name, "old-bytes");
    const struct stat kept = StatOf(m_root + "/web/" + name);
    size_t before = m_server->GetTemplateCache().Count();
    ASSERT_EQ(BodyOf(Get(url)), "old-bytes") << c.what;
    ASSERT_EQ(m_server->GetTemplateCache().Count(), before + 1) << c.what << ": not kept";
    ASSERT_EQ(BodyOf(Get(url)), "old-bytes") << c.what;
    c.change(m_root + "/web/" + name, kept);
    ExpectSizeAndTimeKept(m_root + "/web/" + name, kept, c.what);
    EXPECT_EQ(BodyOf(Get(url)), "new-bytes") << c.what;
  }
  Write("web/Gone.html", "old-bytes");
  ASSERT_EQ(BodyOf(Get("/Template.html?file=Gone.html")), "old-bytes");
  std::filesystem::remove(m_root + "/web/Gone.html");
  const std::string response = Get("/Template.html?file=Gone.html");
  EXPECT_EQ(response.find("old-bytes"), std::string::npos) << response;
  EXPECT_NE(response.find("File Gone.html not exist."), std::string::npos) << response;
  EXPECT_EQ(response.find(m_root), std::string::npos) << response;
}

// A large file swapped over and over for a link to a larger file outside
// the root (by rename, and by removing and making it again) while a
// client fetches it: every answer is either the file's own bytes, exactly
// as many as its Content-Length, or a "not found" page that names no path
// of the server; no answer carries a byte of the outside file. (Before,
// the file was checked and then opened again by name to be sent: answers
// carried the outside file, more bytes than their Content-Length, and
// error pages named the file's absolute path.)
TEST_F(WebServerTest, AFileSwappedForALinkOutsideIsNeverServedThroughIt) {
  const std::string inside(700 * 1024, 'i');
  Write("outside/big.bin", std::string(800 * 1024, 'X'));
  Write("www/swap.orig", inside);
  const std::string original = m_root + "/www/swap.orig";
  const std::string path = m_root + "/www/swap.bin";
  const std::string link = m_root + "/www/swap.link";
  const std::string fresh = m_root + "/www/swap.new";
  std::filesystem::create_hard_link(original, path);
  std::atomic<bool> stop{false};
  std::atomic<int> swaps{0};
  std::thread swapper([&] {
    namespace fs = std::filesystem;
    std::error_code ignored;
    for (int round = 0; !stop.load(); ++round) {
      if (round % 2 == 0) {
        // Atomic: the name always names the file or the link.
        fs::create_symlink(m_root + "/outside/big.bin", link, ignored);
        fs::rename(link, path, ignored);
        std::this_thread::yield();
        fs::create_hard_link(original, fresh, ignored);
        fs::rename(fresh, path, ignored);
      } else {
        // As "ln -sf" does it: the name is missing for a moment.
        fs::remove(path, ignored);
        fs::create_symlink(m_root + "/outside/big.bin", path, ignored);
        std::this_thread::yield();
        fs::remove(path, ignored);
        fs::create_hard_link(original, path, ignored);
      }
      ++swaps;
      // Paced, so that the swaps share the machine with the requests.
      std::this_thread::sleep_for(std::chrono::microseconds(500));
    }
  });
  int whole = 0;
  int notFound = 0;
  std::string faults;
  for (int i = 0; i < 200; ++i) {
    int fd = Connect();
    qorv_test::SendText(fd, "GET /swap.bin HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n");
    std::string response = ReceiveUntilClosed(fd);
    close(fd);
    const std::string body = BodyOf(response);
    const int status = StatusOf(response);
    if (body.find('X') != std::string::npos) {
      faults += "answer " + std::to_string(i) + " carries the outside file\n";
    }
    if (response.find(m_root) != std::string::npos) {
      faults += "answer " + std::to_string(i) + " names a server path\n";
    }
    if (status == 200) {
      if (HeaderOf(response, "Content-Length") != std::to_string(body.size()) ||
          body != inside) {
        faults += "answer " + std::to_string(i) + ": Content-Length " +
                  HeaderOf(response, "Content-Length") + ", " + std::to_string(body.size()) +
                  " bytes\n";
      }
      ++whole;
    } else if (status == 404) {
      ++notFound;
    } else {
      faults += "answer " + std::to_string(i) + ": status " + std::to_string(status) + "\n";
    }
  }
  stop = true;
  swapper.join();
  EXPECT_EQ(faults, "");
  std::printf("%d whole answers, %d not found, %d swaps\n", whole, notFound, swaps.load());
}

// A file that shrinks while it is sent ends the connection short of its
// Content-Length (the client sees the answer cut off, never other bytes in
// its place), at once, not when the response's time runs out: the read
// time-out is ten minutes here, and the client waits two for the end.
TEST_F(WebServerTest, AFileThatShrinksWhileSentEndsTheConnection) {
  const size_t size = 16u << 20;
  Write("www/shrinks.bin", std::string(size, 's'));
  m_server->SetReadTimeoutMillis(600000);
  int fd = Connect();
  int small = 4096;
  setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &small, sizeof small);
  ASSERT_TRUE(qorv_test::SendText(fd, "GET /shrinks.bin HTTP/1.1\r\nHost: x\r\n\r\n"));
  std::string head;
  char byte;
  while (head.find("\r\n\r\n") == std::string::npos && recv(fd, &byte, 1, 0) == 1) {
    head.push_back(byte);
  }
  ASSERT_EQ(HeaderOf(head, "Content-Length"), std::to_string(size));
  ASSERT_EQ(truncate((m_root + "/www/shrinks.bin").c_str(), 0), 0);
  size_t received = 0;
  bool closed = false;
  bool onlyTheFile = true;
  std::string piece(65536, '\0');
  for (;;) {
    pollfd entry{fd, POLLIN, 0};
    if (poll(&entry, 1, 120000) <= 0) break;
    ssize_t got = recv(fd, piece.data(), piece.size(), 0);
    if (got <= 0) {
      closed = true;
      break;
    }
    onlyTheFile = onlyTheFile && piece.find_first_not_of('s') >= static_cast<size_t>(got);
    received += static_cast<size_t>(got);
  }
  close(fd);
  EXPECT_TRUE(closed);
  EXPECT_LT(received, size);
  EXPECT_TRUE(onlyTheFile);
}

TEST_F(WebServerTest, CurlGetsPagesFilesAndUploads) {
  std::string out = Curl("-D - " + Url("/images/robot.png") + " -o /dev/null");
  EXPECT_NE(out.find("HTTP/1.1 200 OK"), std::string::npos) << out;
  EXPECT_NE(out.find("Content-Type: image/png"), std::string::npos);

  out = Curl("--http1.0 " + Url("/style.css"));
  EXPECT_EQ(out, "body{}");

  // Keep-alive: curl reuses its connection for the second URL.
  out = Curl("-v -H 'Connection: Keep-Alive' " + Url("/style.css") + " " + Url("/sub/"));
  EXPECT_NE(out.find("Re-using existing connection"), std::string::npos) << out;
  EXPECT_NE(out.find("sub index"), std::string::npos);

  Write("upload.rbtarts", std::string(100000, 'u') + "\r\n--not-a-boundary\r\n\x01\x02");
  out = Curl("-F 'title=Hi there' -F 'file=@" + m_root + "/upload.rbtarts' " +
             Url("/Echo.html"));
  EXPECT_NE(out.find("\npart title file= size=8"), std::string::npos) << out;
  EXPECT_NE(out.find("part file file=upload.rbtarts size=100022"), std::string::npos) << out;

  Write("form.txt", "a=1&b=two");
  out = Curl("-H 'Transfer-Encoding: chunked' --data-binary @" + m_root + "/form.txt " +
             Url("/Echo.html"));
  EXPECT_NE(out.find("\nb=two"), std::string::npos) << out;

  out = Curl("-c - " + Url("/Echo.html") + " -o /dev/null");
  EXPECT_NE(out.find("#HttpOnly_127.0.0.1"), std::string::npos) << out;
  EXPECT_NE(out.find("__QORV_SID"), std::string::npos);

  out = Curl("-o /dev/null -w '%{http_code}' --path-as-is " + Url("/../outside/secret.txt"));
  EXPECT_EQ(out, "404");
  out = Curl("-o /dev/null -w '%{http_code}' -X PUT " + Url("/"));
  EXPECT_EQ(out.substr(0, 3), "501") << out;
}

// One request read from memory by a server of default settings (the
// maximum request size aside); the reader's result, its status in `status`.
bool ReadInMemory(const std::string& text, CQorvHttpRequest& request, int32_t& status,
                  int32_t maxRequestSize = 0) {
  CQorvWebServer server;
  if (maxRequestSize > 0) server.SetMaxRequestSize(maxRequestSize);
  CQorvMemoryHttpSource source(text);
  CQorvHttpResponse response;
  status = 0;
  bool ok = server.ReadRequestFrom(source, request, status, response);
  // What the reader left of the bytes: nothing of a request it took whole.
  EXPECT_TRUE(!ok || source.Remaining() == 0) << text.substr(0, 80);
  return ok;
}

// The request reader on whole requests in memory: what the HTTP/1.1
// message syntax refuses, and what it lets through.
TEST(RequestReaderTest, MessageSyntaxTable) {
  struct Case {
    const char* what;
    std::string request;
    int32_t status;
  };
  const Case cases[] = {
      {"plain HTTP/1.1", "GET / HTTP/1.1\r\nHost: x\r\n\r\n", 200},
      {"HTTP/1.0 needs no Host", "GET / HTTP/1.0\r\n\r\n", 200},
      {"no version", "GET /\r\n", 505},
      {"a bare CR in the request line", "GET /\r HTTP/1.1\r\nHost: x\r\n\r\n", 400},
      {"a bare CR ending a header line", "GET / HTTP/1.1\r\nHost: x\r\r\n\r\n", 400},
      {"a later minor version reads as 1.1", "GET / HTTP/1.2\r\nHost: x\r\n\r\n", 200},
      {"an empty Host", "GET / HTTP/1.1\r\nHost:\r\n\r\n", 200},
      {"two equal lengths", "POST / HTTP/1.1\r\nHost: x\r\nContent-Length: 1\r\nContent-Length: 1\r\n\r\na", 200},
      {"token characters in a name", "GET / HTTP/1.1\r\nHost: x\r\nX-a_b.c~!#$%&'*+^`|: v\r\n\r\n", 200},
      {"a header line without a colon", "GET / HTTP/1.1\r\nHost: x\r\nNoColon\r\n\r\n", 400},
      {"a blank before the colon", "POST / HTTP/1.1\r\nHost: x\r\nContent-Length : 1\r\n\r\na", 400},
      {"a tab before the colon",
       "POST / HTTP/1.1\r\nHost: x\r\nTransfer-Encoding\t: chunked\r\n\r\n0\r\n\r\n", 400},
      {"an empty name", "GET / HTTP/1.1\r\nHost: x\r\n: v\r\n\r\n", 400},
      {"a name that is no token", "GET / HTTP/1.1\r\nHost: x\r\nX(1): v\r\n\r\n", 400},
      {"HTTP/1.1 without Host", "GET / HTTP/1.1\r\n\r\n", 400},
      {"two Host lines", "GET / HTTP/1.1\r\nHost: a\r\nhost: b\r\n\r\n", 400},
      {"two different lengths",
       "POST / HTTP/1.1\r\nHost: x\r\nContent-Length: 1\r\nContent-Length: 2\r\n\r\nab", 400},
      {"chunks and a length",
       "POST / HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\nContent-Length: 5\r\n\r\n0\r\n\r\n",
       400},
      {"HTTP/9.9", "GET / HTTP/9.9\r\nHost: x\r\n\r\n", 505},
      {"HTTP/2.0", "GET / HTTP/2.0\r\nHost: x\r\n\r\n", 505},
      {"a version that is no number", "GET / HTTP/1.x\r\nHost: x\r\n\r\n", 400},
      {"another protocol", "GET / FTP/1.1\r\nHost: x\r\n\r\n", 400},
      {"a protocol in small letters", "GET / http/1.1\r\nHost: x\r\n\r\n", 400},
      {"a version of two digits", "GET / HTTP/10.1\r\nHost: x\r\n\r\n", 400},
  };
  for (const Case& c : cases) {
    CQorvHttpRequest request;
    int32_t status = 0;
    bool ok = ReadInMemory(c.request, request, status);
    EXPECT_EQ(status, c.status) << c.what;
    EXPECT_EQ(ok, c.status == 200) << c.what;
  }
}

// A chunked body through the request reader: the size line is hex digits
// only, then extensions, then CR LF; the data ends with CR LF. Any other
// form is refused (400), because a reader before this one may take it
// another way and see a request end where this one does not.
TEST(RequestReaderTest, ChunkSizeLineTable) {
  struct Case {
    const char* what;
    std::string chunks;  // the body after the head
    int32_t status;
  };
  const std::string rest = "a=1\r\n0\r\n\r\n";
  const Case cases[] = {
      {"plain", "3\r\n" + rest, 200},
      {"capital hex and leading zeros", "000003\r\n" + rest, 200},
      {"two chunks", "2\r\na=\r\n1\r\n1\r\n0\r\n\r\n", 200},
      {"a size of sixteen digits", std::string(15, '0') + "3\r\n" + rest, 200},
      {"an extension", "3;name\r\n" + rest, 200},
      {"an extension with a value", "3;name=value\r\n" + rest, 200},
      {"a quoted value", "3;n=\"a; \\\"b\\\" c\"\r\n" + rest, 200},
      {"two extensions", "3;a;b=c\r\n" + rest, 200},
      {"blanks before ; and around =", "3 \t;a = b ;c\r\n" + rest, 200},
      {"0x prefix", "0x3\r\n" + rest, 400},
      {"0x31 read as the last chunk", "0x31\r\n\r\n", 400},
      {"letters after the digits", "3zz\r\n" + rest, 400},
      {"a sign", "+3\r\n" + rest, 400},
      {"a minus", "-3\r\n" + rest, 400},
      {"a blank before the size", " 3\r\n" + rest, 400},
      {"a blank after the size", "3 \r\n" + rest, 400},
      {"a tab after the size", "3\t\r\n" + rest, 400},
      {"no size", "\r\n" + rest, 400},
      {"a size that is no number", "zz\r\n" + rest, 400},
      {"; without a name", "3;\r\n" + rest, 400},
      {"= without a name", "3;=v\r\n" + rest, 400},
      {"= without a value", "3;a=\r\n" + rest, 400},
      {"a blank after the name", "3;a \r\n" + rest, 400},
      {"a blank inside the name", "3;a b\r\n" + rest, 400},
      {"a quote that does not end", "3;a=\"open\r\n" + rest, 400},
      {"a control character in a quoted value", "3;a=\"\x01\"\r\n" + rest, 400},
      {"a separator in a name", "3;a,b\r\n" + rest, 400},
      {"a lone LF ends the size line", "3\na=1\r\n0\r\n\r\n", 400},
      {"a CR inside the size line", "3\r;a\r\n" + rest, 400},
      {"the data ends with a lone LF", "3\r\na=1\n0\r\n\r\n", 400},
      {"the data ends with something else", "3\r\na=1XY0\r\n\r\n", 400},
      {"a size past the body limit", "FFFFFFFF\r\n" + rest, 413},
      {"a size past 64 bits", std::string(40, 'F') + "\r\n" + rest, 413},
  };
  for (const Case& c : cases) {
    CQorvHttpRequest request;
    int32_t status = 0;
    bool ok = ReadInMemory(
        "POST / HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\n" + c.chunks, request,
        status);
    EXPECT_EQ(status, c.status) << c.what;
    EXPECT_EQ(ok, c.status == 200) << c.what;
    if (ok) {
      EXPECT_EQ(request.GetParams().Get(u"a"), u"1") << c.what;
    }
  }
}

// The bounds on a body's fields: at the bound the form is read, one over
// it is refused as too large (413 at the server).
TEST(RequestReaderTest, FormFieldsAtTheBoundAndOneOver) {
  for (int32_t fields : {CQorvWebServer::kMaxFormFields, CQorvWebServer::kMaxFormFields + 1}) {
    std::string body;
    for (int32_t i = 0; i < fields; ++i) {
      body += (i > 0 ? "&f" : "f") + std::to_string(i) + "=1";
    }
    std::string text = "POST / HTTP/1.1\r\nHost: x\r\nContent-Length: " +
                       std::to_string(body.size()) + "\r\n\r\n" + body;
    CQorvHttpRequest request;
    int32_t status = 0;
    bool ok = ReadInMemory(text, request, status, 1 << 20);
    if (fields <= CQorvWebServer::kMaxFormFields) {
      EXPECT_TRUE(ok);
      EXPECT_EQ(request.GetParams().Count(), fields);
    } else {
      EXPECT_FALSE(ok);
      EXPECT_EQ(status, 413);
    }
  }
}

}  // namespace
