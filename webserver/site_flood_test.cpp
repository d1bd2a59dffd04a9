// The two real programs of the install tree under floods that need no
// login, while visitors ask questions and log in: thousands of idle
// connections to the web server, hundreds of slow bodies and slow readers,
// idle connections and failing logins against the database server from the
// web server's own address, and thousands of connections to the database
// port opened again as it closes them; and visitors guessing passwords and
// registering accounts through the pages. A temporary program
// folder is laid out as ./run.sh lays out the install tree (copies of the
// programs, links to the staged libraries, web root, language and word
// files), TamselSampleKb makes the sample knowledge base and the server
// list on free loopback ports, both servers are started, and they are
// stopped with SIGTERM at the end.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <spawn.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iostream>
#include <latch>
#include <memory>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "foundation/dll_knl.h"
#include "foundation/strings.h"
#include "foundation/test_temp_folder.h"
#include "serverlist/db_commands.h"
#include "serverlist/socket_xml_test_server.h"
#include "support/socket/socket_test_support.h"

namespace {

using Clock = std::chrono::steady_clock;
namespace fs = std::filesystem;

// The install tree of this build: the libraries this process loads for its
// own clients.
const std::string kStage = QORV_STAGE_DIR;

// The install tree whose programs the tests start: this build's, or the one
// the environment variable QORV_SITE_STAGE names (./test.sh names a tree
// built with optimisation, so that the attacks also meet the programs
// users run).
std::string ProgramsStage() {
  const char* chosen = std::getenv("QORV_SITE_STAGE");
  return chosen != nullptr && chosen[0] != '\0' ? chosen : kStage;
}

double SecondsSince(Clock::time_point start) {
  return std::chrono::duration<double>(Clock::now() - start).count();
}

// Room for thousands of sockets in this process too.
void RaiseOwnFileLimit() {
  rlimit limit{};
  getrlimit(RLIMIT_NOFILE, &limit);
  limit.rlim_cur = limit.rlim_max;
  setrlimit(RLIMIT_NOFILE, &limit);
}

// One started program; it is stopped with SIGTERM when the object goes.
class Program {
public:
  ~Program() { Stop(); }

  // Starts path with the arguments in a session of its own, its error
  // output into errorPath. With a soft open-file limit other than 0 it
  // starts under that limit (through prlimit; it may raise the limit up to
  // the hard one itself).
  bool Start(const std::string& path, const std::vector<std::string>& arguments,
             const std::string& errorPath, rlim_t softFileLimit = 0) {
    std::vector<std::string> all;
    if (softFileLimit != 0) {
      all = {"/usr/bin/prlimit", "--nofile=" + std::to_string(softFileLimit) + ":"};
    }
    all.push_back(path);
    all.insert(all.end(), arguments.begin(), arguments.end());
    std::vector<char*> argv;
    for (std::string& argument : all) argv.push_back(argument.data());
    argv.push_back(nullptr);
    posix_spawn_file_actions_t files;
    posix_spawn_file_actions_init(&files);
    posix_spawn_file_actions_addopen(&files, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&files, 1, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_addopen(&files, 2, errorPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC,
                                     0600);
    posix_spawnattr_t attributes;
    posix_spawnattr_init(&attributes);
    sigset_t none;
    sigemptyset(&none);
    posix_spawnattr_setsigmask(&attributes, &none);
    posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETSID | POSIX_SPAWN_SETSIGMASK);
    bool started = posix_spawn(&m_pid, argv[0], &files, &attributes, argv.data(), environ) == 0;
    posix_spawnattr_destroy(&attributes);
    posix_spawn_file_actions_destroy(&files);
    if (!started) m_pid = -1;
    return started;
  }

  bool IsRunning() {
    if (m_pid > 0 && waitpid(m_pid, &m_status, WNOHANG) == m_pid) {
      m_pid = -1;
      m_ended = true;
    }
    return m_pid > 0;
  }

  // Ends it with SIGTERM (unless it has ended): its exit code, -1 when it
  // had to be killed, ended by a signal or was not started.
  int Stop() {
    if (m_pid > 0) {
      kill(m_pid, SIGTERM);
      for (int i = 0; i < 3000 && IsRunning(); ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
      }
      if (IsRunning()) {
        kill(m_pid, SIGKILL);
        waitpid(m_pid, &m_status, 0);
        m_pid = -1;
        return -1;
      }
    }
    return m_ended && WIFEXITED(m_status) ? WEXITSTATUS(m_status) : -1;
  }

  pid_t Pid() const { return m_pid; }

private:
  pid_t m_pid = -1;
  int m_status = 0;
  bool m_ended = false;
};

// The soft and hard "Max open files" of a running process.
bool OpenFileLimits(pid_t pid, long& soft, long& hard) {
  std::ifstream limits("/proc/" + std::to_string(pid) + "/limits");
  std::string line;
  while (std::getline(limits, line)) {
    if (line.rfind("Max open files", 0) == 0) {
      std::istringstream fields(line.substr(14));
      return static_cast<bool>(fields >> soft >> hard);
    }
  }
  return false;
}

struct HttpAnswer {
  int status = 0;
  std::string head;
  std::string body;
};

// One HTTP exchange on a connection of its own (from the loopback address
// given, else 127.0.0.1), read to its end.
HttpAnswer Exchange(uint16_t port, const std::string& request, int waitMs,
                    const char* from = nullptr) {
  HttpAnswer answer;
  int fd = qorv_test::ConnectLoopback(port, from);
  if (fd < 0) return answer;
  std::string bytes;
  if (qorv_test::SendText(fd, request)) {
    char buffer[16384];
    for (;;) {
      pollfd entry{fd, POLLIN, 0};
      if (poll(&entry, 1, waitMs) <= 0) break;
      ssize_t got = recv(fd, buffer, sizeof buffer, 0);
      if (got <= 0) break;
      bytes.append(buffer, static_cast<size_t>(got));
    }
  }
  close(fd);
  size_t end = bytes.find("\r\n\r\n");
  if (bytes.rfind("HTTP/", 0) != 0 || end == std::string::npos) return answer;
  answer.head = bytes.substr(0, end);
  answer.body = bytes.substr(end + 4);
  answer.status = std::atoi(answer.head.c_str() + answer.head.find(' ') + 1);
  return answer;
}

std::string FormEncode(const std::string& text) {
  static const char hex[] = "0123456789ABCDEF";
  std::string out;
  for (unsigned char c : text) {
    if (isalnum(c) || c == '-' || c == '_' || c == '.') {
      out += static_cast<char>(c);
    } else if (c == ' ') {
      out += '+';
    } else {
      out += '%';
      out += hex[c >> 4];
      out += hex[c & 15];
    }
  }
  return out;
}

// A visitor with its session cookie, from a loopback address of its own
// when one is given.
class Visitor {
public:
  explicit Visitor(uint16_t port, std::string from = "") : m_port(port), m_from(std::move(from)) {}

  HttpAnswer Get(const std::string& path, int waitMs = 30000) {
    return Keep(Exchange(m_port, "GET " + path + " HTTP/1.1\r\n" + Headers() + "\r\n", waitMs,
                         From()));
  }

  // Opens the page: the form token it carries, empty when it failed.
  std::string Open(const std::string& path, int waitMs = 30000) {
    HttpAnswer page = Get(path, waitMs);
    return page.status == 200 ? Between(page.body, "name=\"__qorv_token\" value=\"", "\"") : "";
  }
  // Posts the form fields with the token.
  HttpAnswer Post(const std::string& path, const std::string& token, const std::string& fields,
                  int waitMs = 30000) {
    const std::string form = "__qorv_token=" + token + "&" + fields;
    return Keep(Exchange(m_port,
                         "POST " + path + " HTTP/1.1\r\n" + Headers() +
                             "Content-Type: application/x-www-form-urlencoded\r\nContent-Length: " +
                             std::to_string(form.size()) + "\r\n\r\n" + form,
                         waitMs, From()));
  }

  // Asks Robby; the page with the answer.
  HttpAnswer Ask(const std::string& question, int waitMs = 30000) {
    HttpAnswer page = Get("/Index.html?robot=robby", waitMs);
    std::string token = Between(page.body, "name=\"__qorv_token\" value=\"", "\"");
    if (page.status != 200 || token.empty()) {
      return page;
    }
    return Post("/Index.html?robot=robby", token, "txtAsk=" + FormEncode(question), waitMs);
  }

  // The session cookie's value (empty before the first answer), and the
  // mark the site gave the browser at a login (empty before).
  const std::string& Session() const { return m_session; }
  const std::string& Browser() const { return m_browser; }
  // A mark put into the browser (as someone who could set its cookies
  // would).
  void SetBrowser(const std::string& mark) { m_browser = mark; }

  // Logs in through the login page with the password's digest.
  HttpAnswer Login(const std::string& user, const std::string& password, int waitMs = 30000) {
    const std::string token = Open("/Login.html", waitMs);
    return Post("/Login.html", token,
                "txtUsername=" + FormEncode(user) + "&txtPassword=" + DigestOf(password) +
                    "&btnLogin=1",
                waitMs);
  }

private:
  std::string Headers() const {
    std::string headers = "Host: 127.0.0.1\r\nConnection: close\r\n";
    std::string cookies;
    if (!m_session.empty()) cookies = "__QORV_SID=" + m_session;
    if (!m_browser.empty()) cookies += (cookies.empty() ? "" : "; ") + ("__QORV_BROWSER=" + m_browser);
    if (!cookies.empty()) headers += "Cookie: " + cookies + "\r\n";
    return headers;
  }
  // Keeps the session's cookie and the browser's mark the site sets.
  HttpAnswer Keep(HttpAnswer answer) {
    std::string session = Between(answer.head + "\r", "Set-Cookie: __QORV_SID=", ";\r");
    if (!session.empty()) {
      m_session = session;
    }
    std::string browser = Between(answer.head + "\r", "Set-Cookie: __QORV_BROWSER=", ";\r");
    if (!browser.empty()) {
      m_browser = browser;
    }
    return answer;
  }
  // The text after `before` up to the first of the characters in `ends`.
  static std::string Between(const std::string& text, const std::string& before,
                             const char* ends) {
    size_t start = text.find(before);
    if (start == std::string::npos) return "";
    start += before.size();
    return text.substr(start, text.find_first_of(ends, start) - start);
  }

  const char* From() const { return m_from.empty() ? nullptr : m_from.c_str(); }
  static std::string DigestOf(const std::string& password) {
    return g_QorvDllKnl->PasswordDigest(FromUtf8(password));
  }

  uint16_t m_port;
  std::string m_from;
  std::string m_session;
  std::string m_browser;
};

bool Answered(const HttpAnswer& answer) {
  return answer.status == 200 && answer.body.find("STYLE_ANSWER") != std::string::npos;
}

// Both programs in a program folder of their own.
class Site {
public:
  static constexpr const char* kAdmin = "admin-pass-1";
  static constexpr const char* kWeb = "web-pass-1";

  explicit Site(const std::string& systemConfig) {
    const fs::path root = m_folder.Path();
    const std::string stage = ProgramsStage();
    fs::create_directories(root / "server/bin");
    fs::create_directories(root / "server/logs");
    fs::create_directory_symlink(stage + "/server/dlls", root / "server/dlls");
    // The web folder is a copy, so that a test can add files to it.
    fs::copy(stage + "/TamselWWW", root / "TamselWWW", fs::copy_options::recursive);
    for (const char* folder : {"lang", "words"}) {
      if (fs::exists(stage + "/" + folder)) {
        fs::create_directory_symlink(stage + "/" + folder, root / folder);
      }
    }
    for (const char* name : {"TamselDbServer", "TamselWebServer", "TamselSampleKb",
                             "ContentTypes.txt", "SampleAnswers.txt"}) {
      fs::copy_file(stage + "/server/bin/" + name, Bin() + name);
    }
    std::ofstream(Bin() + "SystemConfig.cfg")
        << "DbServerListenAddress=127.0.0.1\nWebServerListenAddress=127.0.0.1\n" << systemConfig;
    m_dbPort = qorv_test::FreeLoopbackPort();
    m_webPort = qorv_test::FreeLoopbackPort();
  }

  std::string Bin() const { return m_folder.Path() + "/server/bin/"; }
  // A file of the web folder, served as a static file.
  void AddWebFile(const std::string& name, const std::string& bytes) {
    std::ofstream(m_folder.Path() + "/TamselWWW/" + name, std::ios::binary) << bytes;
  }
  uint16_t DbPort() const { return m_dbPort; }
  uint16_t WebPort() const { return m_webPort; }
  std::u16string DbAddress() const { return FromUtf8("127.0.0.1:" + std::to_string(m_dbPort)); }
  Program& Web() { return m_web; }

  // Makes the knowledge base and the server list, starts both programs
  // (the web server with a soft open-file limit of 1024, which it must
  // raise itself) and stores the sample articles; false with the reason.
  bool Start(std::string& why) {
    std::u16string error;
    if (!SocketXmlTest::LoadModules(kStage + "/server/dlls/", error)) {
      why = ToUtf8(error);
      return false;
    }
    const std::string admin = Digest(kAdmin);
    const std::string web = Digest(kWeb);
    if (Tool({"create", Bin() + "SampleKb.rbtdb", admin, web}) != 0) {
      why = "TamselSampleKb create failed";
      return false;
    }
    // A server that could not listen on its port (another program took it)
    // is started again with new ports.
    bool started = false;
    for (int attempt = 0; attempt < 5 && !started; ++attempt) {
      if (attempt > 0) {
        m_web.Stop();
        m_db.Stop();
        if (!PortRefused("TamselDbServer", m_dbPort) && !PortRefused("TamselWebServer", m_webPort)) {
          break;
        }
        m_dbPort = qorv_test::FreeLoopbackPort();
        m_webPort = qorv_test::FreeLoopbackPort();
      }
      if (Tool({"servers", Bin() + "Servers.xml", std::to_string(m_dbPort),
                std::to_string(m_webPort), web}) != 0) {
        why = "TamselSampleKb servers failed";
        return false;
      }
      started = StartServer(m_db, "TamselDbServer", "1", m_dbPort, [this] { return DbAnswers(); }, 0) &&
                StartServer(m_web, "TamselWebServer", "2", m_webPort,
                            [this] { return WebAnswers(); }, 1024);
    }
    if (!started) {
      why = "a server did not start: " + ReadFileBytes(m_folder.Path() + "/TamselDbServer.err") +
            ReadFileBytes(m_folder.Path() + "/TamselWebServer.err");
      return false;
    }
    if (Tool({"fill", "127.0.0.1:" + std::to_string(m_dbPort), admin,
              Bin() + "SampleAnswers.txt"}) != 0) {
      why = "TamselSampleKb fill failed: " + ReadFileBytes(m_folder.Path() + "/tool.err") +
            ReadFileBytes(m_folder.Path() + "/TamselDbServer.err") +
            ReadFileBytes(m_folder.Path() + "/server/logs/TamselDbServer.log");
      return false;
    }
    return true;
  }

  // Both stopped with SIGTERM; true when both ended with 0.
  bool Stop() { return (m_web.Stop() == 0) & (m_db.Stop() == 0); }

  // The web server stopped with SIGTERM and started again, as the host does
  // after a crash or an update; true once it answers again.
  bool RestartWeb() {
    return m_web.Stop() == 0 &&
           StartServer(m_web, "TamselWebServer", "2", m_webPort, [this] { return WebAnswers(); },
                       1024);
  }

  // The database server killed (SIGKILL) and started again, as the host
  // does after a crash; true once it answers again.
  bool KillAndRestartDb() {
    kill(m_db.Pid(), SIGKILL);
    m_db.Stop();
    return StartServer(m_db, "TamselDbServer", "1", m_dbPort, [this] { return DbAnswers(); }, 0);
  }

  // What the programs wrote to their error output.
  std::string ErrorOutput() const {
    return ReadFileBytes(m_folder.Path() + "/TamselDbServer.err") +
           ReadFileBytes(m_folder.Path() + "/TamselWebServer.err");
  }
  static std::string Digest(const char* password) {
    return g_QorvDllKnl->PasswordDigest(FromUtf8(password));
  }

private:
  int Tool(const std::vector<std::string>& arguments) {
    Program tool;
    if (!tool.Start(Bin() + "TamselSampleKb", arguments, m_folder.Path() + "/tool.err")) return -1;
    for (int i = 0; i < 12000 && tool.IsRunning(); ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return tool.IsRunning() ? -1 : tool.Stop();
  }

  // Starts the program and waits until it listens on its port and answers
  // in its own protocol (a connection alone does not tell that it is ready).
  bool StartServer(Program& program, const char* name, const char* entry, uint16_t port,
                   const std::function<bool()>& answers, rlim_t softFiles) {
    if (!program.Start(Bin() + name, {entry}, m_folder.Path() + "/" + name + ".err", softFiles)) {
      return false;
    }
    return qorv_test::WaitUntil(
               [&] {
                 return !program.IsRunning() ||
                        (qorv_test::ProcessListensOn(program.Pid(), port) && answers());
               },
               120000) &&
           program.IsRunning();
  }
  bool DbAnswers() {
    CRobotSocketClient client;
    std::u16string message;
    bool alive = false;
    bool answered = client.Connect(DbAddress(), message) && client.TestAlive(alive) && alive;
    client.Shutdown();
    return answered;
  }
  bool WebAnswers() {
    return Exchange(m_webPort, "GET /style.css HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n",
                    2000)
               .status != 0;
  }

  // True when the program's error output or its log says it could not
  // listen on the port.
  bool PortRefused(const char* name, uint16_t port) const {
    const std::string said = ReadFileBytes(m_folder.Path() + "/" + name + ".err") +
                             ReadFileBytes(m_folder.Path() + "/server/logs/" + name + ".log");
    return said.find("at port " + std::to_string(port) + " failed.") != std::string::npos;
  }

  TestTempFolder m_folder;
  uint16_t m_dbPort = 0;
  uint16_t m_webPort = 0;
  Program m_db;
  Program m_web;
};

// 2,000 connections that send nothing fill the web server's listener well
// past its 1,024: the listener makes room (the longest idle go first), so a
// visitor is answered at once, and every silent connection is closed once
// the first-data time has passed. The web server raised its open-file
// limit itself to take them all.
TEST(SiteUnderFlood, AVisitorIsAnsweredWhileTwoThousandIdleConnectionsAreOpen) {
  RaiseOwnFileLimit();
  Site site("WebServerFirstDataTimeout=3\n");
  std::string why;
  ASSERT_TRUE(site.Start(why)) << why;
  long soft = 0, hard = 0;
  ASSERT_TRUE(OpenFileLimits(site.Web().Pid(), soft, hard));
  EXPECT_EQ(soft, hard);
  EXPECT_GT(soft, 2100);

  std::vector<int> idle;
  const Clock::time_point flood = Clock::now();
  for (int i = 0; i < 2000; ++i) {
    int fd = qorv_test::ConnectLoopback(site.WebPort());
    ASSERT_GE(fd, 0) << i;
    idle.push_back(fd);
  }
  const double opened = SecondsSince(flood);

  Visitor visitor(site.WebPort());
  const Clock::time_point asked = Clock::now();
  HttpAnswer answer = visitor.Ask("How do I register an account?");
  const double took = SecondsSince(asked);
  EXPECT_TRUE(Answered(answer)) << answer.status << "\n" << answer.head;
  // The listener held thousands before (the visitor waited 205 s); a loaded
  // machine may take a few seconds for the page itself.
  EXPECT_LT(took, 15.0) << "2,000 connections opened in " << opened << " s";

  // Every silent connection goes: by the first-data time (3 s) or sooner,
  // to make room.
  int closed = 0;
  for (int fd : idle) {
    closed += qorv_test::PeerClosed(fd, 20000) ? 1 : 0;
    close(fd);
  }
  EXPECT_EQ(closed, 2000);
  const Clock::time_point silentSince = Clock::now();
  int silent = qorv_test::ConnectLoopback(site.WebPort());
  ASSERT_GE(silent, 0);
  EXPECT_TRUE(qorv_test::PeerClosed(silent, 20000));
  EXPECT_GE(SecondsSince(silentSince), 2.5);
  close(silent);
  EXPECT_TRUE(site.Stop());
}

// Visitors asking at once, each on its own thread; the answers and, for
// every question that was not answered in time, what the page said.
struct AskedAtOnce {
  int answered = 0;
  std::string failures;
};

AskedAtOnce AskAtOnce(uint16_t port, int visitors, const std::vector<std::string>& questions) {
  std::atomic<int> answered{0};
  std::vector<std::string> failures(visitors);
  std::vector<std::thread> threads;
  for (int v = 0; v < visitors; ++v) {
    threads.emplace_back([&, v] {
      Visitor visitor(port);
      for (const std::string& question : questions) {
        const Clock::time_point asked = Clock::now();
        HttpAnswer answer = visitor.Ask(question);
        if (Answered(answer) && SecondsSince(asked) < 20.0) {
          ++answered;
        } else {
          failures[v] += question + ": status " + std::to_string(answer.status) + " after " +
                         std::to_string(SecondsSince(asked)) + " s\n" +
                         answer.body.substr(answer.body.size() > 2500 ? answer.body.size() - 2500 : 0) +
                         "\n";
        }
      }
    });
  }
  for (std::thread& thread : threads) thread.join();
  AskedAtOnce result;
  result.answered = answered.load();
  for (const std::string& failure : failures) result.failures += failure;
  return result;
}

// From the web server's own address: 200 idle connections to the database
// server (opened again whenever it closes them) and 100 clients that fail
// to log in over and over. The web server's pooled connections are logged
// in: they do not count against the address's share of connections that
// have not, and are never closed to make room, so visitors asking at once
// all get their answers; and a new connection from that address (as the
// pool opens to replace one) is admitted and answered, not refused.
//
// The pool is filled before the flood: a new login of the web account from
// the flooded address waits for the login throttle, which the database
// server keys by address, and that wait is not what this test measures.
TEST(SiteUnderFlood, VisitorsAreAnsweredWhileTheirAddressFloodsTheDatabaseServer) {
  RaiseOwnFileLimit();
  Site site("");
  std::string why;
  ASSERT_TRUE(site.Start(why)) << why;
  AskedAtOnce warm = AskAtOnce(site.WebPort(), 4, {"Who is Robby?"});
  ASSERT_EQ(warm.answered, 4) << warm.failures;

  std::atomic<bool> stop{false};
  std::atomic<int> reopened{0};
  std::thread idler([&] {
    std::vector<int> fds(200, -1);
    while (!stop.load()) {
      for (int& fd : fds) {
        if (fd >= 0 && !qorv_test::PeerClosed(fd, 0)) continue;
        if (fd >= 0) {
          close(fd);
          ++reopened;
        }
        fd = qorv_test::ConnectLoopback(site.DbPort());
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    for (int fd : fds) {
      if (fd >= 0) close(fd);
    }
  });
  const int guesserCount = 100;
  std::atomic<int> failedLogins{0};
  std::atomic<int> guessersBack{0};  // whose first try has come back
  std::vector<std::thread> guessers;
  for (int i = 0; i < guesserCount; ++i) {
    guessers.emplace_back([&, i] {
      CRobotSocketClient client;
      client.SetServerAddress(site.DbAddress());
      client.SetUserName(i % 2 == 0 ? u"admin" : FromUtf8("nobody" + std::to_string(i)));
      client.SetPassword(FromUtf8(Site::Digest(("guess" + std::to_string(i)).c_str())));
      std::u16string message;
      for (bool first = true; !stop.load(); first = false) {
        if (!client.OnLogin(message)) ++failedLogins;
        if (first) ++guessersBack;
      }
      client.Shutdown();
    });
  }
  // The visitors come once the flood is under way: the guessers' first
  // tries, which arrive together before any failure is known and all have
  // their passwords checked, have come back. (That burst holds a worker of
  // the database server for each try until its check; under
  // ThreadSanitizer the checks and the pool's new threads take seconds.)
  EXPECT_TRUE(qorv_test::WaitUntil([&] { return guessersBack.load() == guesserCount; }, 120000));
  // And the address holds more connections that have not logged in than
  // it may, so its idle ones are being closed as newcomers come (an
  // optimised build answered every visitor before the first had idled long
  // enough to go).
  EXPECT_TRUE(qorv_test::WaitUntil([&] { return reopened.load() > 0; }, 120000));

  // New connections from the flooded address, each asked at once. Slow is
  // not refused: a probe waits for its answer or its close, however long
  // the busy server takes.
  std::atomic<int> probes{0}, probesAnswered{0};
  std::thread prober([&] {
    while (!stop.load()) {
      CRobotSocketClient client;
      client.SetServerAddress(site.DbAddress());
      CQorvSocketXmlTimeouts patient = client.GetTimeouts();
      patient.sendMs = patient.receiveMs = patient.probeMs = 120000;
      client.SetTimeouts(patient);
      bool alive = false;
      std::u16string message;
      ++probes;
      if (client.Connect(site.DbAddress(), message) && client.TestAlive(alive) && alive) {
        ++probesAnswered;
      }
      client.Shutdown();
      std::this_thread::sleep_for(std::chrono::milliseconds(200));
    }
  });

  AskedAtOnce flooded =
      AskAtOnce(site.WebPort(), 3, {"How do I log in?", "How do I log out?", "What is Tamsel?"});
  stop = true;
  prober.join();
  for (std::thread& guesser : guessers) guesser.join();
  idler.join();
  EXPECT_EQ(flooded.answered, 9) << flooded.failures;
  EXPECT_GT(probes.load(), 0);
  EXPECT_EQ(probesAnswered.load(), probes.load());
  EXPECT_GT(failedLogins.load(), 100);
  EXPECT_GT(reopened.load(), 0);  // the idle ones were closed as newcomers came
  EXPECT_TRUE(site.Stop());
}

// A thread of peers, from Start until Stop (which each kind calls at its
// end, before its own fields go).
class PeerThread {
public:
  virtual ~PeerThread() = default;
  void Start() {
    m_thread = std::thread([this] { Run(); });
  }
  void Stop() {
    m_stop = true;
    if (m_thread.joinable()) m_thread.join();
  }

protected:
  virtual void Run() = 0;
  bool Stopping() const { return m_stop.load(); }

private:
  std::atomic<bool> m_stop{false};
  std::thread m_thread;
};

// Peers that hold the web server's connections the slow ways slowhttptest
// does, each opened again as soon as the server closes it, so that their
// number stays until Stop. A slow body sends its head, which announces a
// body far longer than what follows, and then a byte of the body every two
// seconds; a slow reader asks for a large file twice at once with a small
// receive window and reads a few bytes of it every two seconds.
class SlowPeers : public PeerThread {
public:
  enum class Kind { Body, Reader };

  SlowPeers(uint16_t port, Kind kind, int count, std::string head)
      : m_port(port), m_kind(kind), m_count(count), m_head(std::move(head)) {}
  ~SlowPeers() override { Stop(); }

  // The connections open after the last round, and those the server has
  // closed so far.
  int Open() const { return m_open.load(); }
  int Closed() const { return m_closed.load(); }

private:
  int Connect() {
    int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return -1;
    if (m_kind == Kind::Reader) {
      int small = 2048;  // the system makes it its least
      setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &small, sizeof small);
    }
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    address.sin_port = htons(m_port);
    if (connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
        !qorv_test::SendText(fd, m_head)) {
      close(fd);
      return -1;
    }
    return fd;
  }

  void Run() override {
    std::vector<int> fds(static_cast<size_t>(m_count), -1);
    char piece[32];
    while (!Stopping()) {
      int open = 0;
      for (int& fd : fds) {
        if (fd < 0) fd = Connect();
        if (fd < 0) continue;
        bool gone = false;
        if (m_kind == Kind::Body) {
          // An answer (the 400 at the body's deadline) or a close ends it.
          pollfd entry{fd, POLLIN, 0};
          gone = poll(&entry, 1, 0) != 0 || send(fd, "a", 1, MSG_NOSIGNAL) != 1;
        } else {
          ssize_t got = recv(fd, piece, sizeof piece, MSG_DONTWAIT);
          gone = got == 0 || (got < 0 && errno != EAGAIN && errno != EWOULDBLOCK);
        }
        if (gone) {
          close(fd);
          fd = -1;
          ++m_closed;
        } else {
          ++open;
        }
      }
      m_open = open;
      for (int i = 0; i < 20 && !Stopping(); ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
      }
    }
    for (int fd : fds) {
      if (fd >= 0) close(fd);
    }
  }

  const uint16_t m_port;
  const Kind m_kind;
  const int m_count;
  const std::string m_head;
  std::atomic<int> m_open{0};
  std::atomic<int> m_closed{0};
};

// Threads of a running process.
int ThreadsOf(pid_t pid) {
  return qorv_test::CountEntries(("/proc/" + std::to_string(pid) + "/task").c_str());
}

// The resident memory of a running process, in megabytes.
long ResidentMegabytes(pid_t pid) {
  std::ifstream status("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  while (std::getline(status, line)) {
    if (line.rfind("VmRSS:", 0) == 0) return std::atol(line.c_str() + 6) / 1024;
  }
  return 0;
}

// Bodies held the way the attack on the bytes of waiting bodies holds them:
// each connection, from the loopback address given, sends a head that
// announces a body of 20,000,000 bytes and `first` bytes of the body at
// once, then a byte every 3 s (inside the 10 s the server waits for a
// byte), until the server answers or closes it; none is opened again.
class TricklingBodies : public PeerThread {
public:
  static constexpr int64_t kAnnounced = 20000000;

  TricklingBodies(uint16_t port, std::string from, int count, size_t first, std::string head)
      : m_port(port), m_from(std::move(from)), m_count(count), m_first(first),
        m_head(std::move(head)) {}
  ~TricklingBodies() override { Stop(); }

  // Connections whose head and first part have gone, and those of them
  // that the server has answered or closed.
  int Sent() const { return m_sent.load(); }
  int Ended() const { return m_ended.load(); }
  // Those the server ended with the status (0: closed without an answer).
  int EndedWith(int status) const {
    std::lock_guard<std::mutex> hold(m_mutex);
    return static_cast<int>(std::count(m_endings.begin(), m_endings.end(), status));
  }
  // How they ended, as "413 x16, 0 x2".
  std::string Endings() const {
    std::lock_guard<std::mutex> hold(m_mutex);
    std::vector<int> statuses = m_endings;
    std::sort(statuses.begin(), statuses.end());
    std::string out;
    for (size_t i = 0; i < statuses.size();) {
      size_t j = i;
      while (j < statuses.size() && statuses[j] == statuses[i]) ++j;
      out += std::to_string(statuses[i]) + " x" + std::to_string(j - i) + ", ";
      i = j;
    }
    return out + std::to_string(Sent() - Ended()) + " open";
  }

private:
  // Whether the server has answered or closed the connection; the status
  // of its answer is noted.
  bool EndedByServer(int fd) {
    pollfd entry{fd, POLLIN, 0};
    if (poll(&entry, 1, 0) == 0) return false;
    std::string answer;
    char buffer[4096];
    while (answer.size() < 65536) {
      pollfd more{fd, POLLIN, 0};
      if (poll(&more, 1, 5000) <= 0) break;
      ssize_t got = recv(fd, buffer, sizeof buffer, 0);
      if (got <= 0) break;
      answer.append(buffer, static_cast<size_t>(got));
    }
    const int status = answer.rfind("HTTP/1.1 ", 0) == 0 ? std::atoi(answer.c_str() + 9) : 0;
    {
      std::lock_guard<std::mutex> hold(m_mutex);
      m_endings.push_back(status);
    }
    ++m_ended;
    return true;
  }

  void Run() override {
    const std::string start = m_head + std::string(m_first, 'a');
    std::vector<int> fds(static_cast<size_t>(m_count), -1);
    std::vector<std::atomic<bool>> ready(static_cast<size_t>(m_count));
    for (int& fd : fds) {
      fd = qorv_test::ConnectLoopback(m_port, m_from.c_str());
      if (fd < 0) continue;
      timeval limit{30, 0};
      setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &limit, sizeof limit);
    }
    // The first parts go at once: a large one on a thread of its own, so
    // that none waits for the others (a server that refuses the body
    // closes the connection while it comes).
    std::vector<std::thread> senders;
    for (size_t i = 0; i < fds.size(); ++i) {
      if (fds[i] < 0) continue;
      auto send = [&, i] {
        qorv_test::SendAll(fds[i], start.data(), start.size());
        ready[i] = true;
        ++m_sent;
      };
      if (m_first > 65536) {
        senders.emplace_back(send);
      } else {
        send();
      }
    }
    // Then a byte every 3 s to each whose first part has gone.
    auto open = [&] { return std::any_of(fds.begin(), fds.end(), [](int fd) { return fd >= 0; }); };
    while (open() && !Stopping()) {
      for (size_t i = 0; i < fds.size(); ++i) {
        if (fds[i] >= 0 && ready[i] && EndedByServer(fds[i])) {
          close(fds[i]);
          fds[i] = -1;
        }
      }
      for (int i = 0; i < 30 && !Stopping(); ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
      }
      for (size_t i = 0; i < fds.size(); ++i) {
        if (fds[i] >= 0 && ready[i]) send(fds[i], "a", 1, MSG_NOSIGNAL | MSG_DONTWAIT);
      }
    }
    for (std::thread& sender : senders) sender.join();
    for (int fd : fds) {
      if (fd >= 0) close(fd);
    }
  }

  const uint16_t m_port;
  const std::string m_from;
  const int m_count;
  const size_t m_first;
  const std::string m_head;
  std::atomic<int> m_sent{0};
  std::atomic<int> m_ended{0};
  mutable std::mutex m_mutex;
  std::vector<int> m_endings;
};

// Page views of visitors while something else goes on: each visitor views
// the ask page and the style sheet in turn, each on a connection of its
// own, until Stop; every view is noted with the second it began (from the
// start) and how long its answer took.
class PageViews {
public:
  struct View {
    double at = 0;
    double took = 0;
    bool answered = false;
  };

  PageViews(uint16_t port, pid_t server, int visitors) : m_server(server) {
    for (int v = 0; v < visitors; ++v) {
      m_threads.emplace_back([this, port] {
        Visitor visitor(port);
        for (int view = 0; !m_stop.load(); ++view) {
          const Clock::time_point asked = Clock::now();
          const bool page = view % 2 == 0;
          HttpAnswer answer = visitor.Get(page ? "/Index.html?robot=robby" : "/style.css", 10000);
          View seen{std::chrono::duration<double>(asked - m_start).count(), SecondsSince(asked),
                    answer.status == 200 && (!page || answer.body.find("txtAsk") !=
                                                          std::string::npos)};
          Sample();
          {
            std::lock_guard<std::mutex> hold(m_mutex);
            m_views.push_back(seen);
          }
          // About ten views a second from each visitor.
          std::this_thread::sleep_for(std::chrono::milliseconds(100));
        }
      });
    }
  }
  ~PageViews() { Stop(); }
  void Stop() {
    m_stop = true;
    for (std::thread& thread : m_threads) {
      if (thread.joinable()) thread.join();
    }
  }

  // Per window of `seconds` from the start: views answered, of them within
  // a second, and views in all, as "answered/within 1 s/all" lines; with
  // the least share of views answered in any window.
  std::string Windows(double seconds, double& leastShare) const {
    std::lock_guard<std::mutex> hold(m_mutex);
    std::string out;
    leastShare = 1.0;
    for (int window = 0;; ++window) {
      int all = 0, answered = 0, quick = 0;
      bool later = false;
      for (const View& view : m_views) {
        if (view.at >= (window + 1) * seconds) later = true;
        if (view.at < window * seconds || view.at >= (window + 1) * seconds) continue;
        ++all;
        answered += view.answered ? 1 : 0;
        quick += view.answered && view.took < 1.0 ? 1 : 0;
      }
      if (all == 0 && !later) break;
      out += "  " + std::to_string(window * static_cast<int>(seconds)) + " s: " +
             std::to_string(answered) + "/" + std::to_string(quick) + "/" +
             std::to_string(all) + "\n";
      leastShare = std::min(leastShare, all == 0 ? 0.0 : double(answered) / all);
    }
    return out;
  }
  int MostThreads() const { return m_mostThreads.load(); }
  long MostMegabytes() const { return m_mostMegabytes.load(); }

private:
  // The server's threads and memory, their highest so far.
  void Sample() {
    const int threads = ThreadsOf(m_server);
    for (int most = m_mostThreads.load(); threads > most;) {
      if (m_mostThreads.compare_exchange_weak(most, threads)) break;
    }
    const long megabytes = ResidentMegabytes(m_server);
    for (long most = m_mostMegabytes.load(); megabytes > most;) {
      if (m_mostMegabytes.compare_exchange_weak(most, megabytes)) break;
    }
  }

  const pid_t m_server;
  const Clock::time_point m_start = Clock::now();
  std::atomic<bool> m_stop{false};
  std::atomic<int> m_mostThreads{0};
  std::atomic<long> m_mostMegabytes{0};
  mutable std::mutex m_mutex;
  std::vector<View> m_views;
  std::vector<std::thread> m_threads;
};

// A few hundred slow bodies and a few hundred slow readers of a 3 MB file
// (slowhttptest's -B and -X at a raised rate): a body that has not arrived
// and a response the peer does not take wait in the event loop like idle
// connections and hold no worker, so every page a visitor asks for
// meanwhile is answered, and the web server runs far fewer threads than it
// has slow peers: a few more than the machine has processors (11 to 16
// here with 600 slow peers). (Each held a worker before, and past 512
// requests at once newcomers were closed unanswered: 46 of 60 page views
// failed. Then, in an optimised build, 346 to 403 threads: each slow
// reader's file went out with a sendfile that waited 5 ms for room, and a
// worker was started whenever a callback began with none waiting, so the
// bursts of the slow peers' bytes left a thread behind for each.)
TEST(SiteUnderFlood, VisitorsAreAnsweredWhileSlowBodiesAndSlowReadersHoldConnections) {
  RaiseOwnFileLimit();
  Site site("");
  site.AddWebFile("big.bin", std::string(3 * 1024 * 1024, 'b'));
  std::string why;
  ASSERT_TRUE(site.Start(why)) << why;
  const int each = 300;
  SlowPeers bodies(site.WebPort(), SlowPeers::Kind::Body, each,
                   "POST /Index.html?robot=robby HTTP/1.1\r\nHost: 127.0.0.1\r\n"
                   "Content-Type: application/x-www-form-urlencoded\r\n"
                   "Content-Length: 8192\r\n\r\n");
  const std::string get = "GET /big.bin HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n";
  SlowPeers readers(site.WebPort(), SlowPeers::Kind::Reader, each, get + get);
  bodies.Start();
  readers.Start();
  ASSERT_TRUE(qorv_test::WaitUntil(
      [&] { return bodies.Open() >= each * 9 / 10 && readers.Open() >= each * 9 / 10; }, 60000))
      << bodies.Open() << " slow bodies, " << readers.Open() << " slow readers";

  std::atomic<int> failed{0};
  std::atomic<int> mostThreads{0};
  std::vector<std::string> failures(3);
  std::vector<std::thread> visitors;
  for (int v = 0; v < 3; ++v) {
    visitors.emplace_back([&, v] {
      Visitor visitor(site.WebPort());
      for (int view = 0; view < 20; ++view) {
        const Clock::time_point asked = Clock::now();
        HttpAnswer page = visitor.Get("/Index.html?robot=robby");
        int threads = ThreadsOf(site.Web().Pid());
        for (int most = mostThreads.load(); threads > most;) {
          if (mostThreads.compare_exchange_weak(most, threads)) break;
        }
        if (page.status != 200) {
          ++failed;
          failures[v] += "status " + std::to_string(page.status) + " after " +
                         std::to_string(SecondsSince(asked)) + " s\n";
        }
      }
    });
  }
  for (std::thread& visitor : visitors) visitor.join();
  const int bodiesOpen = bodies.Open(), readersOpen = readers.Open();
  bodies.Stop();
  readers.Stop();
  EXPECT_EQ(failed.load(), 0) << failures[0] << failures[1] << failures[2];
  EXPECT_GE(bodiesOpen + readersOpen, 2 * each * 9 / 10);
  EXPECT_LT(mostThreads.load(), each / 6) << "slow peers hold threads";
  EXPECT_TRUE(site.Stop());
}

// The attack on the bytes that waiting bodies may hold, as it was made: 16
// connections announce a body of 20,000,000 bytes, send 19 MB of it at
// once and then a byte every 3 s; 5 s later (25 s in the attack) 540 more
// announce the same, send 100 bytes and then a byte every 3 s. Once a body
// is longer than its page takes it is refused with 413 before it is read
// (a visitor's form is a few kilobytes); an administrator's upload, which
// may be 20 MiB, is held in the event loop while its address's share of
// the held bytes (a quarter of 256 MiB: three such bodies) lasts, and
// refused at once with 503 after that; a held body that brings less than
// its minimum in a 10 s window is answered 400. No body is read by a
// worker, so visitors' pages are answered all along: at least 95 % of the
// views of every 10 s window (how many within a second is printed, a
// figure to read, not a bound a busy machine could break). (Before, past
// 256 MiB held each new body was read by a worker, the workers filled,
// and every visitor's request was closed unanswered.)
class HeldBodiesAttack : public ::testing::TestWithParam<bool> {};

TEST_P(HeldBodiesAttack, VisitorsAreAnsweredThroughTheAttack) {
  const bool administrator = GetParam();
  RaiseOwnFileLimit();
  Site site("");
  std::string why;
  ASSERT_TRUE(site.Start(why)) << why;
  std::string head = "POST /Index.html?robot=robby HTTP/1.1\r\nHost: 127.0.0.1\r\n"
                     "Content-Type: application/x-www-form-urlencoded\r\n";
  if (administrator) {
    Visitor admin(site.WebPort(), "127.0.0.2");
    ASSERT_EQ(admin.Login("admin", Site::kAdmin).status, 301);
    head = "POST /UploadArticles.html?id=1 HTTP/1.1\r\nHost: 127.0.0.1\r\n"
           "Content-Type: multipart/form-data; boundary=b\r\nCookie: __QORV_SID=" +
           admin.Session() + "\r\n";
  }
  head += "Content-Length: " + std::to_string(TricklingBodies::kAnnounced) + "\r\n\r\n";

  PageViews views(site.WebPort(), site.Web().Pid(), 4);
  TricklingBodies large(site.WebPort(), "127.0.0.2", 16, 19000000, head);
  large.Start();
  ASSERT_TRUE(qorv_test::WaitUntil([&] { return large.Sent() == 16; }, 120000));
  std::this_thread::sleep_for(std::chrono::seconds(5));
  TricklingBodies small(site.WebPort(), "127.0.0.2", 540, 100, head);
  small.Start();
  ASSERT_TRUE(qorv_test::WaitUntil([&] { return small.Sent() == 540; }, 120000));
  // The held bodies end at their windows (about 20 s after their head).
  const bool ended = qorv_test::WaitUntil(
      [&] { return large.Ended() == large.Sent() && small.Ended() == small.Sent(); }, 120000);
  std::this_thread::sleep_for(std::chrono::seconds(5));
  views.Stop();
  large.Stop();
  small.Stop();

  double leastShare = 0;
  const std::string windows = views.Windows(10.0, leastShare);
  const std::string figures =
      "page views per 10 s (answered/within 1 s/all):\n" + windows + "web server: at most " +
      std::to_string(views.MostThreads()) + " threads, " + std::to_string(views.MostMegabytes()) +
      " MB resident\n19 MB bodies: " + large.Endings() + "\n100-byte bodies: " + small.Endings();
  std::cout << figures << std::endl;
  EXPECT_TRUE(ended);
  EXPECT_GE(leastShare, 0.95);
  EXPECT_LT(views.MostThreads(), 200);
  if (administrator) {
    // Three of the first fit the address's share and are ended by their
    // second window; every other body is refused before it is read.
    EXPECT_EQ(large.EndedWith(400), 3);
    EXPECT_EQ(large.EndedWith(503), 13);
    EXPECT_EQ(small.EndedWith(503), 540);
  } else {
    EXPECT_EQ(large.EndedWith(413), 16);
    EXPECT_EQ(small.EndedWith(413), 540);
  }
  EXPECT_TRUE(site.Stop()) << site.ErrorOutput();
}

INSTANTIATE_TEST_SUITE_P(Senders, HeldBodiesAttack, ::testing::Values(false, true),
                         [](const ::testing::TestParamInfo<bool>& info) {
                           return info.param ? "AnAdministratorsUploads" : "AVisitorsForm";
                         });

// Connections to a port, each opened again as soon as the server closes
// it, until Stop: a flood that sends nothing and keeps its number.
class ReopeningFlood : public PeerThread {
public:
  ReopeningFlood(uint16_t port, int count) : m_port(port), m_count(count) {}
  ~ReopeningFlood() override { Stop(); }

  int Reopened() const { return m_reopened.load(); }

private:
  // A connection on its way (not waiting for the handshake).
  int Open() {
    int fd = socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    if (fd < 0) return -1;
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    address.sin_port = htons(m_port);
    if (connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 &&
        errno != EINPROGRESS) {
      close(fd);
      return -1;
    }
    return fd;
  }

  void Run() override {
    std::vector<pollfd> entries(static_cast<size_t>(m_count), pollfd{-1, POLLIN, 0});
    char byte;
    while (!Stopping()) {
      for (pollfd& entry : entries) {
        if (entry.fd < 0) entry.fd = Open();
        entry.revents = 0;
      }
      poll(entries.data(), entries.size(), 50);
      for (pollfd& entry : entries) {
        if (entry.fd < 0 || entry.revents == 0) continue;
        ssize_t got = recv(entry.fd, &byte, 1, MSG_DONTWAIT);
        if (got == 0 || (got < 0 && errno != EAGAIN && errno != EWOULDBLOCK)) {
          close(entry.fd);
          entry.fd = -1;
          ++m_reopened;
        }
      }
    }
    for (pollfd& entry : entries) {
      if (entry.fd >= 0) close(entry.fd);
    }
  }

  const uint16_t m_port;
  const int m_count;
  std::atomic<int> m_reopened{0};
};

// 5,000 connections to the database port, each opened again as the server
// closes it: the database server takes them as fast as they come and
// closes what its bounds say (silent ones first), so its listen queue never
// fills, and the web server's own new connections (its pool logs in anew
// after each visitor's login) get in (one closed as it came, before its
// login was read, logs in again on a new one). Visitors log in and ask
// meanwhile, and every one is served. (Before, the queue held 4,008
// waiting, and a visitor's login waited 10 s and failed with "Receive
// network data failed.")
TEST(SiteUnderFlood, VisitorsLogInAndAskWhileTheDatabasePortIsFloodedByReopenedConnections) {
  RaiseOwnFileLimit();
  // All nine logins are of one account: room for each one's session, so
  // that a visitor whom the others overtake keeps the session it asks in.
  Site site("WebSessionsPerAccount=9\n");
  std::string why;
  ASSERT_TRUE(site.Start(why)) << why;
  AskedAtOnce warm = AskAtOnce(site.WebPort(), 2, {"Who is Robby?"});
  ASSERT_EQ(warm.answered, 2) << warm.failures;

  ReopeningFlood flood(site.DbPort(), 5000);
  flood.Start();
  std::this_thread::sleep_for(std::chrono::seconds(3));
  std::atomic<int> served{0};
  std::vector<std::string> failures(3);
  std::vector<std::thread> visitors;
  for (int v = 0; v < 3; ++v) {
    visitors.emplace_back([&, v] {
      for (int round = 0; round < 3; ++round) {
        Visitor visitor(site.WebPort());
        const Clock::time_point started = Clock::now();
        HttpAnswer login = visitor.Login("admin", Site::kAdmin);
        HttpAnswer answer = login.status == 301 ? visitor.Ask("How do I log in?") : HttpAnswer();
        if (login.status == 301 && Answered(answer)) {
          ++served;
        } else {
          failures[v] += "login " + std::to_string(login.status) + ", answer " +
                         std::to_string(answer.status) + " after " +
                         std::to_string(SecondsSince(started)) + " s\n" +
                         login.body.substr(login.body.size() > 1500 ? login.body.size() - 1500 : 0) +
                         "\nanswer page:\n" +
                         answer.body.substr(answer.body.size() > 1500 ? answer.body.size() - 1500 : 0) +
                         "\n";
        }
      }
    });
  }
  for (std::thread& visitor : visitors) visitor.join();
  flood.Stop();
  EXPECT_EQ(served.load(), 9) << failures[0] << failures[1] << failures[2];
  EXPECT_GT(flood.Reopened(), 0);
  EXPECT_TRUE(site.Stop());
}

// Connections to the database port from the twenty addresses 127.0.0.2 to
// 127.0.0.21 in turn, each announcing a frame of `announced` bytes and
// sending its 12-byte header and one byte more, then one byte every two
// seconds; whatever the server closes is opened again at once, until Stop.
class PartialFrameFlood : public PeerThread {
public:
  PartialFrameFlood(uint16_t port, int count, uint32_t announced)
      : m_port(port), m_count(count) {
    qorv_test::AppendUint32(m_head, announced);
    qorv_test::AppendUint32(m_head, 1);  // the version
    qorv_test::AppendUint32(m_head, 0);
    qorv_test::AppendUint32(m_head, 0);
    m_head += 'x';
  }
  ~PartialFrameFlood() override { Stop(); }

  // Connections made so far, those the server has closed, and the rounds
  // of trickled bytes sent.
  int Made() const { return m_made.load(); }
  int Closed() const { return m_closed.load(); }
  int Rounds() const { return m_rounds.load(); }

private:
  int Connect(size_t index) {
    const std::string from = "127.0.0." + std::to_string(2 + index % 20);
    int fd = qorv_test::ConnectLoopback(m_port, from.c_str());
    if (fd >= 0 && !qorv_test::SendText(fd, m_head)) {
      close(fd);
      return -1;
    }
    if (fd >= 0) ++m_made;
    return fd;
  }

  void Run() override {
    std::vector<pollfd> entries(static_cast<size_t>(m_count), pollfd{-1, POLLIN, 0});
    Clock::time_point nextByte = Clock::now() + std::chrono::seconds(2);
    char byte;
    while (!Stopping()) {
      for (size_t i = 0; i < entries.size(); ++i) {
        if (entries[i].fd < 0) entries[i].fd = Connect(i);
        entries[i].revents = 0;
      }
      poll(entries.data(), entries.size(), 100);
      const bool trickle = Clock::now() >= nextByte;
      for (pollfd& entry : entries) {
        if (entry.fd < 0) continue;
        bool gone = false;
        if (entry.revents != 0) {
          ssize_t got = recv(entry.fd, &byte, 1, MSG_DONTWAIT);
          gone = got == 0 || (got < 0 && errno != EAGAIN && errno != EWOULDBLOCK);
        }
        if (!gone && trickle) gone = send(entry.fd, "x", 1, MSG_NOSIGNAL | MSG_DONTWAIT) != 1;
        if (gone) {
          close(entry.fd);
          entry.fd = -1;
          ++m_closed;
        }
      }
      if (trickle) {
        ++m_rounds;
        nextByte += std::chrono::seconds(2);
      }
    }
    for (pollfd& entry : entries) {
      if (entry.fd >= 0) close(entry.fd);
    }
  }

  const uint16_t m_port;
  const int m_count;
  std::string m_head;
  std::atomic<int> m_made{0};
  std::atomic<int> m_closed{0};
  std::atomic<int> m_rounds{0};
};

// What a page says to the visitor: the text of its message box or alert
// line, else its last bytes.
std::string PageMessage(const std::string& body) {
  for (const std::string before : {"class=\"msgbox-text\">", "role=\"alert\">"}) {
    size_t start = body.find(before);
    if (start != std::string::npos) {
      start += before.size();
      return body.substr(start, body.find('<', start) - start);
    }
  }
  return body.substr(body.size() > 300 ? body.size() - 300 : 0);
}

// What the site gave while a flood ran: ten visitors' logins through the
// login page and their questions after them (five visitors at once, two
// rounds each), ten logins of the owner to the database on new
// connections, and twenty guests' views of the robot's page; with what the
// pages and the owner's client said when they failed.
struct ServedDuringFlood {
  std::atomic<int> logins{0};
  std::atomic<int> answered{0};
  std::atomic<int> ownerLogins{0};
  std::atomic<int> pages{0};
  std::vector<std::string> failures = std::vector<std::string>(7);

  std::string Failures() const {
    std::string all;
    for (const std::string& failure : failures) all += failure;
    return all;
  }
};

void ServeDuringFlood(Site& site, ServedDuringFlood& served) {
  std::vector<std::thread> threads;
  for (int v = 0; v < 5; ++v) {
    threads.emplace_back([&, v] {
      for (int round = 0; round < 2; ++round) {
        Visitor visitor(site.WebPort());
        const Clock::time_point started = Clock::now();
        HttpAnswer login = visitor.Login("admin", Site::kAdmin);
        HttpAnswer answer;
        if (login.status == 301) {
          ++served.logins;
          answer = visitor.Ask("How do I log in?");
          if (Answered(answer)) ++served.answered;
        }
        if (login.status != 301 || !Answered(answer)) {
          served.failures[v] += "login " + std::to_string(login.status) + ", answer " +
                                std::to_string(answer.status) + " after " +
                                std::to_string(SecondsSince(started)) + " s: " +
                                PageMessage(login.status == 301 ? answer.body : login.body) +
                                "\n";
        }
      }
    });
  }
  threads.emplace_back([&] {
    for (int i = 0; i < 10; ++i) {
      CRobotSocketClient owner;
      owner.SetServerAddress(site.DbAddress());
      owner.SetUserName(u"admin");
      owner.SetPassword(FromUtf8(Site::Digest(Site::kAdmin)));
      std::u16string message;
      const Clock::time_point started = Clock::now();
      if (owner.OnLogin(message)) {
        ++served.ownerLogins;
      } else {
        served.failures[5] += "owner's login after " + std::to_string(SecondsSince(started)) +
                              " s: " + ToUtf8(message) + "\n";
      }
      owner.Shutdown();
    }
  });
  threads.emplace_back([&] {
    for (int i = 0; i < 20; ++i) {
      Visitor guest(site.WebPort());
      HttpAnswer page = guest.Get("/Index.html?robot=robby");
      if (page.status == 200) {
        ++served.pages;
      } else {
        served.failures[6] += "guest's page: status " + std::to_string(page.status) + "\n";
      }
    }
  });
  for (std::thread& thread : threads) thread.join();
}

struct PartialFrameCase {
  const char* name;
  const char* settings;  // of SystemConfig.cfg
  int connections;
  uint32_t announced;
  int closedAtLeast;  // connections of the flood the server closes meanwhile
};

void PrintTo(const PartialFrameCase& c, std::ostream* out) { *out << c.name; }

class DatabasePortFloodedByPartialFrames : public ::testing::TestWithParam<PartialFrameCase> {};

// Connections to the database port from twenty addresses announce a frame,
// send its first 13 bytes and trickle the rest a byte every two seconds,
// opened again as the server closes them; meanwhile visitors log in and
// ask, the owner logs in to the database on new connections and guests'
// pages are answered.
// - 700 announcing 1,000,000 bytes: before login no frame longer than a
//   login needs (16 KiB) is read; each is closed as its length arrives and
//   holds nothing. (Before, their frames took the whole budget of frames
//   before login, every new login failed with them, and visitors' logins
//   and questions after them failed with "Receive network data failed.":
//   0 of 10 each, and the owner's 0 of 10.)
// - 300 announcing 8,000 bytes, short enough to be read, against a server
//   that takes 200 connections: the flood fills the listener, and for a
//   newcomer a connection whose frame has been arriving for two seconds
//   goes, and failing that one of the address that holds most, so the web
//   server's new connections and the owner's get in as the flood's own
//   newcomers make room only among themselves. (Before, a connection that
//   was being read never made room, and at the maximum every newcomer was
//   closed: 0 of 10 each; with slow frames alone making room, the flood's
//   newcomers took every place that came free: 8 logins, 3 answers and 1
//   owner's login of 10.)
TEST_P(DatabasePortFloodedByPartialFrames, VisitorsAndTheOwnerLogInAndAsk) {
  const PartialFrameCase& c = GetParam();
  RaiseOwnFileLimit();
  Site site(std::string("WebSessionsPerAccount=10\n") + c.settings);
  std::string why;
  ASSERT_TRUE(site.Start(why)) << why;
  PartialFrameFlood flood(site.DbPort(), c.connections, c.announced);
  flood.Start();
  ASSERT_TRUE(qorv_test::WaitUntil([&] { return flood.Rounds() >= 1; }, 60000));
  ServedDuringFlood served;
  ServeDuringFlood(site, served);
  const int made = flood.Made(), closed = flood.Closed();
  flood.Stop();
  EXPECT_GE(served.logins.load(), 9) << served.Failures();
  EXPECT_GE(served.answered.load(), 9) << served.Failures();
  EXPECT_EQ(served.ownerLogins.load(), 10) << served.Failures();
  EXPECT_EQ(served.pages.load(), 20) << served.Failures();
  EXPECT_GE(closed, c.closedAtLeast) << made << " made";
  EXPECT_TRUE(site.Stop());
}

INSTANTIATE_TEST_SUITE_P(
    SiteUnderFlood, DatabasePortFloodedByPartialFrames,
    ::testing::Values(PartialFrameCase{"LongerThanALogin", "", 700, 1000000, 700},
                      PartialFrameCase{"ShortFramesFillingTheListener",
                                       "DbServerMaxConnections=200\n", 300, 8000, 100}),
    [](const ::testing::TestParamInfo<PartialFrameCase>& info) { return info.param.name; });

// ---- One visitor's account holding the database port ----

// Registers the account through the register page from the address; true
// when the page says it was made.
bool Register(uint16_t webPort, const char* from, const std::string& name,
              const std::string& password) {
  Visitor visitor(webPort, from);
  const std::string token = visitor.Open("/Register.html");
  const std::string digest = Site::Digest(password.c_str());
  return !token.empty() &&
         visitor
                 .Post("/Register.html", token,
                       "btnRegister=1&txtUsername=" + name + "&txtNickname=&txtPassword1=" +
                           digest + "&txtPassword2=" + digest)
                 .status == 301;
}

// The frame of a "login" of the account, as a client sends it.
std::string LoginFrame(const std::string& name, const std::string& password) {
  CQorvTinyXmlDoc request;
  tinyxml2::XMLElement* root = nullptr;
  std::u16string message;
  CQorvSocketXmlClient::NewRequest(request, u"login", root, message);
  CUserItem user;
  user.SetUsername(FromUtf8(name));
  user.SetPassword(FromUtf8(Site::Digest(password.c_str())));
  user.WriteXml(root);
  CQorvClientSocketData data;
  CQorvSocketStream record(KnlMemoryAllocHook, KnlMemoryFreeHook);
  if (!CQorvSocketXmlBase::Pack(data, request, record)) return "";
  return qorv_test::Frame(qorv_test::FrameBody(
      1, 0, 0, std::string(reinterpret_cast<const char*>(record.data1), record.data1Length), ""));
}

// Connections to the database port from one address, each sending a login
// frame as soon as it is open and then waiting for whatever comes; one that
// the server closes is opened and logged in again at once, until Stop: a
// peer that holds every place its account may have, and tries for more.
class LoggedInFlood : public PeerThread {
public:
  LoggedInFlood(uint16_t port, int count, std::string login)
      : m_port(port), m_count(count), m_login(std::move(login)) {}
  ~LoggedInFlood() override { Stop(); }

  // The answers to logins so far (those that logged in and those refused).
  int Answers() const { return m_answers.load(); }

private:
  void Run() override {
    struct Entry {
      std::string received;
      bool answered = false;
    };
    std::vector<pollfd> entries(static_cast<size_t>(m_count), pollfd{-1, POLLIN, 0});
    std::vector<Entry> state(entries.size());
    char buffer[4096];
    while (!Stopping()) {
      for (size_t i = 0; i < entries.size(); ++i) {
        if (entries[i].fd < 0) {
          entries[i].fd = qorv_test::ConnectLoopback(m_port, "127.0.0.1");
          state[i] = Entry();
          if (entries[i].fd >= 0 && !qorv_test::SendText(entries[i].fd, m_login)) {
            close(entries[i].fd);
            entries[i].fd = -1;
          }
        }
        entries[i].revents = 0;
      }
      poll(entries.data(), entries.size(), 50);
      for (size_t i = 0; i < entries.size(); ++i) {
        pollfd& entry = entries[i];
        if (entry.fd < 0 || entry.revents == 0) continue;
        ssize_t got = recv(entry.fd, buffer, sizeof buffer, MSG_DONTWAIT);
        if (got > 0) {
          state[i].received.append(buffer, static_cast<size_t>(got));
          uint32_t size = 0;
          if (!state[i].answered && state[i].received.size() >= 4) {
            std::memcpy(&size, state[i].received.data(), 4);
            if (state[i].received.size() >= 4 + size) {
              state[i].answered = true;
              ++m_answers;
            }
          }
        } else if (got == 0 || (errno != EAGAIN && errno != EWOULDBLOCK)) {
          close(entry.fd);
          entry.fd = -1;
        }
      }
    }
    for (pollfd& entry : entries) {
      if (entry.fd >= 0) close(entry.fd);
    }
  }

  const uint16_t m_port;
  const int m_count;
  const std::string m_login;
  std::atomic<int> m_answers{0};
};

// A visitor registers through the pages and logs its account in on as many
// connections to the database port as it can (200, the port's maximum
// here), from 127.0.0.1 as the web server's pool, opening each again as it
// closes. Then the web server restarts, and its pool has to connect anew:
// from their own address, every half second a guest asks a question and
// another visitor logs in, and each is served. (Before, the account held
// every place the pool left and the pool got none: 0 questions and 0
// logins of 12.)
TEST(SiteUnderFlood, VisitorsAreServedAfterTheWebServerRestartsWhileOneAccountHoldsTheDatabasePort) {
  RaiseOwnFileLimit();
  Site site("DbServerMaxConnections=200\n");
  std::string why;
  ASSERT_TRUE(site.Start(why)) << why;
  ASSERT_TRUE(Register(site.WebPort(), "127.0.0.30", "holder", "holder-pass-1"));
  ASSERT_TRUE(Register(site.WebPort(), "127.0.0.31", "visitor", "visitor-pass-1"));
  LoggedInFlood flood(site.DbPort(), 200, LoginFrame("holder", "holder-pass-1"));
  flood.Start();
  ASSERT_TRUE(qorv_test::WaitUntil([&] { return flood.Answers() >= 190; }, 120000))
      << flood.Answers();
  ASSERT_TRUE(site.RestartWeb()) << site.ErrorOutput();

  constexpr int kRounds = 12;
  std::atomic<int> answered{0}, loggedIn{0};
  std::vector<std::string> failures(2 * kRounds);
  std::vector<std::thread> threads;
  const Clock::time_point start = Clock::now();
  for (int round = 0; round < kRounds; ++round) {
    std::this_thread::sleep_until(start + std::chrono::milliseconds(500 * round));
    threads.emplace_back([&, round] {
      Visitor guest(site.WebPort(), "127.0.0.250");
      HttpAnswer answer = guest.Ask("How do I log in?");
      if (Answered(answer)) {
        ++answered;
      } else {
        failures[2 * round] = "question: " + std::to_string(answer.status) + " " +
                              PageMessage(answer.body) + "\n";
      }
    });
    threads.emplace_back([&, round] {
      Visitor visitor(site.WebPort(), "127.0.0.250");
      HttpAnswer login = visitor.Login("visitor", "visitor-pass-1");
      if (login.status == 301) {
        ++loggedIn;
      } else {
        failures[2 * round + 1] = "login: " + std::to_string(login.status) + " " +
                                  PageMessage(login.body) + "\n";
      }
    });
  }
  for (std::thread& thread : threads) thread.join();
  const int answers = flood.Answers();
  flood.Stop();
  std::string said;
  for (const std::string& failure : failures) said += failure;
  EXPECT_GE(answered.load(), kRounds - 1) << said;
  EXPECT_GE(loggedIn.load(), kRounds - 1) << said;
  EXPECT_GT(answers, 200);  // the holder kept trying
  EXPECT_TRUE(site.Stop()) << site.ErrorOutput();
}

// ---- Guessing passwords and registering through the pages ----

// What the login page said to guesses.
struct GuessCounts {
  std::atomic<int> checked{0};  // "The password incorrect ...": the password was checked
  std::atomic<int> refused{0};  // "... please try again later.": it was not
  std::atomic<int> other{0};
  int Total() const { return checked.load() + refused.load() + other.load(); }
};

// Counts what the login page said to a guess: checked ("The password
// incorrect ..."), refused unchecked (the database server's waits or its
// full password-check queue: "... please try again later."), or other.
void CountGuess(const HttpAnswer& page, GuessCounts& counts) {
  if (page.body.find("The password incorrect when the user") != std::string::npos) {
    ++counts.checked;
  } else if (page.body.find("please try again later.") != std::string::npos) {
    ++counts.refused;
  } else {
    ++counts.other;
  }
}

// Guesses at the account's password through the login page from the
// loopback address until stop is set; with no address, each guess comes
// from a new one (127.3.0.1 up, shared with the other such guessers).
void GuessThroughLoginPage(uint16_t port, const std::string& from, const std::string& user,
                           const std::atomic<bool>& stop, GuessCounts& counts) {
  static std::atomic<int> fresh{0};
  Visitor guesser(port, from);
  for (int i = 0; !stop.load(); ++i) {
    if (from.empty()) {
      const int n = fresh++;
      Visitor newcomer(port, "127.3." + std::to_string(n / 250 % 250) + "." +
                                 std::to_string(1 + n % 250));
      CountGuess(newcomer.Login(user, "guess-fresh-" + std::to_string(n)), counts);
    } else {
      CountGuess(guesser.Login(user, "guess-" + from + "-" + std::to_string(i)), counts);
    }
  }
}

// Guessers through the login page, each from an address of its own
// (127.0.0.2 up), and `fresh` more that send each guess from a new address;
// stopped and joined when the object goes.
class Guessers {
public:
  Guessers(uint16_t port, const std::string& user, int addresses, int perAddress = 1,
           int fresh = 0) {
    for (int a = 0; a < addresses; ++a) {
      for (int t = 0; t < perAddress; ++t) {
        m_threads.emplace_back(GuessThroughLoginPage, port, "127.0.0." + std::to_string(2 + a),
                               user, std::cref(m_stop), std::ref(m_counts));
      }
    }
    for (int f = 0; f < fresh; ++f) {
      m_threads.emplace_back(GuessThroughLoginPage, port, "", user, std::cref(m_stop),
                             std::ref(m_counts));
    }
  }
  ~Guessers() { Stop(); }
  void Stop() {
    m_stop = true;
    for (std::thread& thread : m_threads) {
      if (thread.joinable()) thread.join();
    }
  }
  const GuessCounts& Counts() const { return m_counts; }

private:
  std::atomic<bool> m_stop{false};
  GuessCounts m_counts;
  std::vector<std::thread> m_threads;
};

// Visitors guessing at the web server's own account (the one its pooled
// connections log in with) through the login page slow and refuse nothing
// of the web server's: guests asking meanwhile get every answer, and no
// page says "Please login first.". Before, 2 guessers made the ask page say
// so 58 times in 59.
class WebAccountGuessed : public ::testing::TestWithParam<int> {};

TEST_P(WebAccountGuessed, GuestsAreAnsweredWhileVisitorsGuessAtTheWebAccount) {
  const int guessers = GetParam();
  RaiseOwnFileLimit();
  Site site("");
  std::string why;
  ASSERT_TRUE(site.Start(why)) << why;
  Guessers guessing(site.WebPort(), "tamselweb", guessers);
  // Each guesser has been answered a few times before the guests ask.
  ASSERT_TRUE(qorv_test::WaitUntil([&] { return guessing.Counts().Total() >= 3 * guessers; },
                                   120000));
  AskedAtOnce asked = AskAtOnce(site.WebPort(), 4,
                                {"How do I log in?", "What is Tamsel?", "How do I log out?"});
  const int guessesWhileAsked = guessing.Counts().Total();
  guessing.Stop();
  EXPECT_EQ(asked.answered, 12) << asked.failures;
  EXPECT_EQ(asked.failures.find("Please login first."), std::string::npos);
  EXPECT_GE(guessesWhileAsked, 3 * guessers);
  // Every guess was answered as a failed login.
  EXPECT_EQ(guessing.Counts().other.load(), 0);
  EXPECT_TRUE(site.Stop()) << site.ErrorOutput();
}

INSTANTIATE_TEST_SUITE_P(Guessers, WebAccountGuessed, ::testing::Values(2, 8));

// Logins with made-up names, again and again, each thread on its own until
// Stop: on the database port from the web server's own address (each
// thread one client), or through the login page, each from a new address
// (127.4.0.1 up).
class MadeUpLogins : public PeerThread {
public:
  MadeUpLogins(const Site& site, bool throughThePage, int threads)
      : m_dbAddress(site.DbAddress()), m_webPort(site.WebPort()), m_page(throughThePage),
        m_threads(threads) {
    Start();
  }
  ~MadeUpLogins() override { Stop(); }
  const GuessCounts& Counts() const { return m_counts; }

private:
  void Run() override {
    std::atomic<int> fresh{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < m_threads; ++t) {
      threads.emplace_back([this, t, &fresh] {
        CRobotSocketClient client;
        client.SetServerAddress(m_dbAddress);
        client.SetPassword(FromUtf8(Site::Digest("guess")));
        for (int n = 0; !Stopping(); ++n) {
          const std::string name = "made-up-" + std::to_string(t) + "-" + std::to_string(n);
          if (m_page) {
            const int a = fresh++;
            Visitor newcomer(m_webPort, "127.4." + std::to_string(a / 250 % 250) + "." +
                                            std::to_string(1 + a % 250));
            CountGuess(newcomer.Login(name, "guess"), m_counts);
            continue;
          }
          client.SetUserName(FromUtf8(name));
          std::u16string message;
          HttpAnswer said;  // the client's message, counted as the page's would be
          said.body = client.OnLogin(message) ? "" : ToUtf8(message);
          CountGuess(said, m_counts);
        }
        client.Shutdown();
      });
    }
    for (std::thread& thread : threads) thread.join();
  }

  const std::u16string m_dbAddress;
  const uint16_t m_webPort;
  const bool m_page;
  const int m_threads;
  GuessCounts m_counts;
};

struct LoginFloodCase {
  const char* name;
  bool throughThePage;
  int threads;
};

void PrintTo(const LoginFloodCase& c, std::ostream* out) { *out << c.name; }

class LoginFlood : public ::testing::TestWithParam<LoginFloodCase> {};

// A visitor who logged in before asks and logs in again, ten times each,
// while logins with made-up names flood the site: 128 clients of the web
// server's own address on the database port, or 64 visitors through the
// login page from a new address each. A made-up name costs no password
// check at all (it is answered as a wrong password after about a check's
// time) and on the database port its tries are soon refused unchecked by
// the waits of their address; password checks hold no place that
// questions need and wait for their turn in places of their own, while
// the visitor, returning, and
// the web server's pool, whose account logged in from the flood's address
// before, are not held back. Before, each made-up name was a new key that
// never waited: nothing was ever refused, every try was checked, and each
// held one of the 64 running-command places while it waited for a hash,
// so the pool's questions and logins waited behind them (a visitor's
// question took up to 11 s).
TEST_P(LoginFlood, VisitorsAskAndLogInWhileMadeUpNamesAreTried) {
  const LoginFloodCase& c = GetParam();
  RaiseOwnFileLimit();
  Site site("");
  std::string why;
  ASSERT_TRUE(site.Start(why)) << why;
  Visitor visitor(site.WebPort(), "127.0.0.30");
  ASSERT_EQ(visitor.Login("admin", Site::kAdmin).status, 301);
  const Clock::time_point started = Clock::now();
  MadeUpLogins flood(site, c.throughThePage, c.threads);
  // The flood under way: a hundred of its tries answered (on the
  // database port, refused by the waits of its address).
  ASSERT_TRUE(qorv_test::WaitUntil(
      [&] {
        return c.throughThePage
                   ? flood.Counts().refused.load() + flood.Counts().checked.load() >= 100
                   : flood.Counts().refused.load() >= 100;
      },
      240000))
      << flood.Counts().checked.load() << " checked, " << flood.Counts().other.load()
      << " other";
  int answered = 0;
  int loggedIn = 0;
  std::string failures;
  for (int round = 0; round < 10; ++round) {
    const HttpAnswer answer = visitor.Ask("How do I log in?");
    answered += Answered(answer) ? 1 : 0;
    const HttpAnswer login = visitor.Login("admin", Site::kAdmin);
    loggedIn += login.status == 301 ? 1 : 0;
    if (!Answered(answer) || login.status != 301) {
      failures += "question " + std::to_string(answer.status) + " " + PageMessage(answer.body) +
                  "; login " + std::to_string(login.status) + " " + PageMessage(login.body) +
                  "\n";
    }
  }
  const int checked = flood.Counts().checked.load();
  const double seconds = SecondsSince(started);
  flood.Stop();
  EXPECT_EQ(answered, 10) << failures;
  EXPECT_EQ(loggedIn, 10) << failures;
  if (!c.throughThePage) {
    // The tries under way before the address's first failure was known
    // (one a client), then one per delay of the address (250 ms at the
    // least).
    EXPECT_LE(checked, c.threads + static_cast<int>(seconds * 4.0) + 1)
        << "in " << seconds << " s";
  }
  EXPECT_TRUE(site.Stop()) << site.ErrorOutput();
}

INSTANTIATE_TEST_SUITE_P(
    SiteUnderGuessing, LoginFlood,
    ::testing::Values(LoginFloodCase{"OnTheDatabasePortFromTheWebServersAddress", false, 128},
                      LoginFloodCase{"ThroughTheLoginPageFromNewAddresses", true, 64}),
    [](const ::testing::TestParamInfo<LoginFloodCase>& info) { return info.param.name; });

// How many times the web server's own account has logged in to the
// database server: each is a login row of the knowledge base's log (and a
// password hash), written as a pooled connection is made or made again.
int WebAccountLogins(const Site& site) {
  CRobotSocketClient admin;
  admin.SetServerAddress(site.DbAddress());
  admin.SetUserName(u"admin");
  admin.SetPassword(FromUtf8(Site::Digest(Site::kAdmin)));
  CQorvPager pager;
  pager.SetCountPerPage(1);
  CQorvArray<CLogItem*> logs;
  std::u16string message;
  const bool read = admin.GetLogs(u"tamselweb", pager, logs, message);
  logs.FreeAll();
  admin.Shutdown();
  EXPECT_TRUE(read) << ToUtf8(message);
  return read ? pager.GetSumCount() : -1;
}

// Guests reading the ask page one after the other, each from a loopback
// address of its own (127.0.0.20 up), until Stop: the pages answered and
// what the others said.
class Guests : public PeerThread {
public:
  Guests(uint16_t port, int guests) : m_port(port), m_guests(guests) { Start(); }
  ~Guests() override { Stop(); }
  int Answered() const { return m_answered.load(); }
  std::string Failures() {
    std::lock_guard<std::mutex> hold(m_lock);
    return m_failures;
  }

private:
  void Run() override {
    std::vector<std::thread> guests;
    for (int g = 0; g < m_guests; ++g) {
      guests.emplace_back([this, g] {
        Visitor guest(m_port, "127.0.0." + std::to_string(20 + g));
        while (!Stopping()) {
          const HttpAnswer page = guest.Get("/Index.html?robot=robby");
          if (page.status == 200 && page.body.find("__qorv_token") != std::string::npos) {
            ++m_answered;
          } else {
            std::lock_guard<std::mutex> hold(m_lock);
            m_failures += "status " + std::to_string(page.status) + ": " +
                          page.body.substr(0, 300) + "\n";
          }
        }
      });
    }
    for (std::thread& guest : guests) guest.join();
  }

  uint16_t m_port;
  int m_guests;
  std::atomic<int> m_answered{0};
  std::mutex m_lock;
  std::string m_failures;
};

// Guessing at the administrator's password through the login page from
// eight addresses (two guessers each) and from a new address at every
// guess (four guessers): every address without a history with the account
// draws on the account's one budget (10 at once, then 30 a minute), so the
// checked guesses stay within it, however many addresses. The
// administrator, back in the browser that logged in before, types a wrong
// password and then the right one, five times: each typo is checked (not
// refused) and each right password gets in; so does another browser from
// the address where the administrator logged in. Before, every new address
// had a checked first try (the guesses checked grew with the addresses),
// and an owner whose address had tried once drew on the spent budget: the
// typo and the right password after it were refused, every time.
TEST(SiteUnderGuessing, TheReturningOwnerGetsInPastATypoWhileFixedAndNewAddressesGuess) {
  RaiseOwnFileLimit();
  Site site("");
  std::string why;
  ASSERT_TRUE(site.Start(why)) << why;
  Visitor owner(site.WebPort(), "127.0.0.10");
  ASSERT_EQ(owner.Login("admin", Site::kAdmin).status, 301);
  ASSERT_FALSE(owner.Browser().empty());
  const Clock::time_point started = Clock::now();
  constexpr int kGuessers = 8 * 2 + 4;
  Guessers guessing(site.WebPort(), "admin", 8, 2, 4);
  // The budget is spent and refuses guesses, many of them.
  ASSERT_TRUE(qorv_test::WaitUntil(
      [&] { return guessing.Counts().checked.load() >= 8 && guessing.Counts().refused.load() >= 100; },
      240000))
      << guessing.Counts().checked.load() << " checked, " << guessing.Counts().refused.load()
      << " refused";

  std::string failures;
  for (int round = 0; round < 5; ++round) {
    const HttpAnswer typo = owner.Login("admin", "admin-pass-l");
    const HttpAnswer login = owner.Login("admin", Site::kAdmin);
    if (typo.body.find("The password incorrect when the user") == std::string::npos ||
        login.status != 301) {
      failures += "round " + std::to_string(round) + ": typo said " + PageMessage(typo.body) +
                  "; the right password: " + std::to_string(login.status) + " " +
                  PageMessage(login.body) + "\n";
    }
  }
  Visitor otherBrowser(site.WebPort(), "127.0.0.10");
  const HttpAnswer fromTheAddress = otherBrowser.Login("admin", Site::kAdmin);
  const int checked = guessing.Counts().checked.load();
  guessing.Stop();
  const double guessed = SecondsSince(started);
  EXPECT_EQ(failures, "");
  EXPECT_EQ(fromTheAddress.status, 301) << PageMessage(fromTheAddress.body);
  // The owner's session is logged in.
  EXPECT_NE(owner.Get("/Index.html?robot=robby").body.find("Logout"), std::string::npos);
  // Checked: the guessers' tries under way before the account's first
  // failure was known (one each), then the budget: 10 at once and one every
  // 2 s.
  EXPECT_LE(checked, kGuessers + 10 + static_cast<int>(guessed * 30.0 / 60.0) + 1)
      << "in " << guessed << " s";
  EXPECT_EQ(guessing.Counts().other.load(), 0);
  EXPECT_TRUE(site.Stop()) << site.ErrorOutput();
}

// Guessing at an account through the login page from eight addresses (two
// guessers each) while four guests read the ask page: the database server
// checks each visitor's login on the web server's pooled connection
// without logging that connection out, so no guess, checked or refused by
// the account's budget, costs the pool a new connection and a login of its
// own account (a password hash and a log row, which the pages that took
// the connection next waited for). The web account logs in only as the
// pool grows, about once for each request under way at one time; the
// guests are answered throughout, and the owner's right password from the
// address where it logged in before the guessing gets in at the first try.
// Before, the web account logged
// in once for each guess (248 times for 239 guesses at the administrator,
// 253 for 241 at a visitor; now 19-20), and the pages that took such a
// connection waited behind that login: guests' pages took seconds.
class AccountGuessed : public ::testing::TestWithParam<const char*> {};

TEST_P(AccountGuessed, NoGuessCostsTheWebServersPoolALogin) {
  RaiseOwnFileLimit();
  Site site("");
  std::string why;
  ASSERT_TRUE(site.Start(why)) << why;
  const std::string user = GetParam();
  std::string password = Site::kAdmin;
  if (user != "admin") {
    password = "visitor-pass-1";
    Visitor registering(site.WebPort(), "127.0.0.12");
    const std::string token = registering.Open("/Register.html");
    const std::string digest = Site::Digest(password.c_str());
    ASSERT_EQ(registering
                  .Post("/Register.html", token,
                        "btnRegister=1&txtUsername=" + user + "&txtNickname=&txtPassword1=" +
                            digest + "&txtPassword2=" + digest)
                  .status,
              301);
  }
  // The owner has logged in from its address before the guessing.
  Visitor owner(site.WebPort(), "127.0.0.10");
  ASSERT_EQ(owner.Login(user, password).status, 301);
  const int loginsBefore = WebAccountLogins(site);
  constexpr int kAddresses = 8;
  constexpr int kPerAddress = 2;
  constexpr int kGuests = 4;
  {
    Guests guests(site.WebPort(), kGuests);
    Guessers guessing(site.WebPort(), user, kAddresses, kPerAddress);
    // The account's budget is spent and refuses guesses, many of them.
    ASSERT_TRUE(qorv_test::WaitUntil(
        [&] { return guessing.Counts().refused.load() >= 200 && guests.Answered() >= 20; },
        240000))
        << guessing.Counts().checked.load() << " checked, " << guessing.Counts().refused.load()
        << " refused, " << guests.Answered() << " guests' pages";
    guessing.Stop();
    guests.Stop();
    EXPECT_EQ(guessing.Counts().other.load(), 0);
    EXPECT_EQ(guests.Failures(), "");
    // A connection for each request that can be under way at once (19 or
    // 20 of them are made), and room for as many made again; before, one
    // for each guess.
    EXPECT_LE(WebAccountLogins(site) - loginsBefore, 2 * (kAddresses * kPerAddress + kGuests))
        << "for " << guessing.Counts().Total() << " guesses";
  }
  EXPECT_EQ(owner.Login(user, password).status, 301);
  EXPECT_NE(owner.Get("/Index.html?robot=robby").body.find("Logout"), std::string::npos);
  EXPECT_TRUE(site.Stop()) << site.ErrorOutput();
}

INSTANTIATE_TEST_SUITE_P(Accounts, AccountGuessed, ::testing::Values("admin", "visitor1"));

// The account's budget is the one SystemConfig.cfg sets: with
// DbServerLoginAccountTriesPerMinute=1, guessing at the administrator from
// four addresses (two guessers each) gets the first tries and the burst of
// 10 checked, and no more within the minute; the default budget (30 a
// minute) would check one more every 2 s of the 16 s the guessing goes on
// after the budget first refuses. Before, ignoring the setting passed every
// test.
TEST(SiteUnderGuessing, TheAccountsBudgetIsTheSettingsTriesPerMinute) {
  RaiseOwnFileLimit();
  Site site("DbServerLoginAccountTriesPerMinute=1\n");
  std::string why;
  ASSERT_TRUE(site.Start(why)) << why;
  const Clock::time_point started = Clock::now();
  constexpr int kGuessers = 4 * 2;
  Guessers guessing(site.WebPort(), "admin", 4, 2);
  ASSERT_TRUE(
      qorv_test::WaitUntil([&] { return guessing.Counts().refused.load() > 0; }, 240000))
      << guessing.Counts().checked.load() << " checked";
  // The guessing goes on for 16 s more.
  std::this_thread::sleep_for(std::chrono::seconds(16));
  guessing.Stop();
  const double guessed = SecondsSince(started);
  // The first try of each guesser (before the account's first failure is
  // known they all pass), the burst, then one a minute.
  EXPECT_LE(guessing.Counts().checked.load(),
            kGuessers + 10 + static_cast<int>(guessed / 60.0) + 1)
      << "in " << guessed << " s";
  EXPECT_EQ(guessing.Counts().other.load(), 0);
  EXPECT_TRUE(site.Stop()) << site.ErrorOutput();
}

// Thirty registrations posted at once from one address make as many
// accounts as one address may register in an hour with no setting (5), and
// the others are told why. Before, all thirty were made.
TEST(SiteRegistrations, ThirtyAtOnceFromOneAddressMakeFive) {
  Site site("");
  std::string why;
  ASSERT_TRUE(site.Start(why)) << why;
  constexpr int kTries = 30;
  std::vector<Visitor> visitors;
  std::vector<std::string> tokens;
  for (int i = 0; i < kTries; ++i) {
    visitors.emplace_back(site.WebPort(), "127.0.0.12");
    tokens.push_back(visitors.back().Open("/Register.html"));
    ASSERT_FALSE(tokens.back().empty()) << i;
  }
  const std::string digest = g_QorvDllKnl->PasswordDigest(u"new-pass-1");
  std::vector<HttpAnswer> answers(kTries);
  std::latch ready(kTries);
  std::vector<std::thread> threads;
  for (int i = 0; i < kTries; ++i) {
    threads.emplace_back([&, i] {
      ready.arrive_and_wait();
      answers[i] = visitors[i].Post("/Register.html", tokens[i],
                                    "btnRegister=1&txtUsername=newcomer" + std::to_string(i) +
                                        "&txtNickname=&txtPassword1=" + digest +
                                        "&txtPassword2=" + digest);
    });
  }
  for (std::thread& thread : threads) thread.join();
  int made = 0, refused = 0;
  for (const HttpAnswer& answer : answers) {
    made += answer.status == 301 ? 1 : 0;
    refused += answer.body.find("Too many accounts were registered from your address") !=
                       std::string::npos
                   ? 1
                   : 0;
  }
  EXPECT_EQ(made, 5);
  EXPECT_EQ(refused, kTries - 5);
  // The knowledge base holds exactly the accounts the pages said were made.
  CRobotSocketClient admin;
  admin.SetServerAddress(site.DbAddress());
  admin.SetUserName(u"admin");
  admin.SetPassword(FromUtf8(Site::Digest(Site::kAdmin)));
  int stored = 0;
  for (int i = 0; i < kTries; ++i) {
    CUserItem user;
    bool notExist = false;
    std::u16string message;
    if (admin.ReadUserByUsername(FromUtf8("newcomer" + std::to_string(i)), user, notExist,
                                 message)) {
      ++stored;
      EXPECT_EQ(answers[i].status, 301) << i;
    }
  }
  admin.Shutdown();
  EXPECT_EQ(stored, 5);
  EXPECT_TRUE(site.Stop()) << site.ErrorOutput();
}

// A registration through the pages gives the browser the new account's
// mark from the database server, and the browser's later logins keep it; a
// mark put into a browser by someone else is replaced at its login by one
// the database server gives, never kept. Before, the web server made the
// marks, kept whatever mark the browser brought, and the database server
// remembered it for the account.
TEST(SiteMarks, RegistrationGivesTheMarkAndAPlantedMarkIsReplaced) {
  Site site("");
  std::string why;
  ASSERT_TRUE(site.Start(why)) << why;
  Visitor owner(site.WebPort(), "127.0.0.60");
  const std::string pw = g_QorvDllKnl->PasswordDigest(u"owner-pass-1");
  const HttpAnswer made =
      owner.Post("/Register.html", owner.Open("/Register.html"),
                 "btnRegister=1&txtUsername=markowner&txtNickname=&txtPassword1=" + pw +
                     "&txtPassword2=" + pw);
  ASSERT_EQ(made.status, 301) << made.body;
  const std::string mark = owner.Browser();
  ASSERT_EQ(mark.size(), 32u);
  Visitor again(site.WebPort(), "127.0.0.61");
  again.SetBrowser(mark);
  ASSERT_EQ(again.Login("markowner", "owner-pass-1").status, 301);
  EXPECT_EQ(again.Browser(), mark);
  const std::string planted = "0123456789abcdef0123456789abcdef";
  Visitor victim(site.WebPort(), "127.0.0.62");
  victim.SetBrowser(planted);
  ASSERT_EQ(victim.Login("markowner", "owner-pass-1").status, 301);
  EXPECT_NE(victim.Browser(), planted);
  EXPECT_EQ(victim.Browser().size(), 32u);
  EXPECT_NE(victim.Browser(), mark);
  // The pool's own mark, owner-only, beside the program.
  struct stat info {};
  ASSERT_EQ(stat((site.Bin() + "TamselWebServer_2.mark").c_str(), &info), 0);
  EXPECT_EQ(info.st_mode & 0777, 0600u);
  EXPECT_TRUE(site.Stop()) << site.ErrorOutput();
}

// The database server killed and started again, and the web server
// restarted, while a program on the same machine guesses at the web
// account on the database port from the pool's address: the pool logs in
// by its own mark, and visitors are answered. Before, the pool was a
// stranger for its account after either restart, held back with the
// guessers ("Please login first." to every visitor).
TEST(SiteMarks, ThePoolLogsInPastGuessesFromItsAddressAfterRestarts) {
  Site site("");
  std::string why;
  ASSERT_TRUE(site.Start(why)) << why;
  Visitor visitor(site.WebPort(), "127.0.0.70");
  ASSERT_TRUE(Answered(visitor.Ask("What is Tamsel?")));
  // The pool's mark is among the places the database server keeps.
  ASSERT_TRUE(qorv_test::WaitUntil(
      [&] {
        return ReadFileBytes(site.Bin() + "SampleKb.rbtdb.places").find("\tmark\ttamselweb\t") !=
               std::string::npos;
      },
      60000));
  ASSERT_TRUE(site.KillAndRestartDb()) << site.ErrorOutput();
  std::atomic<bool> stop{false};
  std::atomic<int> refused{0};
  std::vector<std::thread> guessers;
  for (int t = 0; t < 8; ++t) {
    guessers.emplace_back([&] {
      while (!stop.load()) {
        CRobotSocketClient client;
        client.SetServerAddress(site.DbAddress());
        client.SetUserName(u"tamselweb");
        client.SetPassword(FromUtf8(Site::Digest("guess")));
        std::u16string message;
        client.OnLogin(message);
        client.Shutdown();
        if (message.find(u"try again later") != std::u16string::npos) ++refused;
      }
    });
  }
  ASSERT_TRUE(qorv_test::WaitUntil([&] { return refused.load() > 0; }, 60000));
  for (int i = 0; i < 3; ++i) {
    EXPECT_TRUE(Answered(visitor.Ask("What is Tamsel?"))) << i;
  }
  ASSERT_TRUE(site.RestartWeb()) << site.ErrorOutput();
  Visitor after(site.WebPort(), "127.0.0.71");
  for (int i = 0; i < 3; ++i) {
    const HttpAnswer answer = after.Ask("What is Tamsel?");
    EXPECT_TRUE(Answered(answer)) << i << ": " << answer.status << " " << answer.body;
  }
  stop.store(true);
  for (std::thread& thread : guessers) thread.join();
  EXPECT_TRUE(site.Stop()) << site.ErrorOutput();
}

}  // namespace
