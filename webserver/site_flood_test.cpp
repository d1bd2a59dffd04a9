// The two real programs of the install tree under floods that need no
// login, while a visitor asks questions: thousands of idle connections to
// the web server, and idle connections and failing logins against the
// database server from the web server's own address. A temporary program
// folder is laid out as ./run.sh lays out the install tree (copies of the
// programs, links to the staged libraries, web root, language and word
// files), TamselSampleKb makes the sample knowledge base and the server
// list on free loopback ports, both servers are started, and they are
// stopped with SIGTERM at the end.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <spawn.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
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

const std::string kStage = QORV_STAGE_DIR;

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

// One HTTP exchange on a connection of its own, read to its end.
HttpAnswer Exchange(uint16_t port, const std::string& request, int waitMs) {
  HttpAnswer answer;
  int fd = qorv_test::ConnectLoopback(port);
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

// A visitor with its session cookie.
class Visitor {
public:
  explicit Visitor(uint16_t port) : m_port(port) {}

  HttpAnswer Get(const std::string& path, int waitMs = 30000) {
    return Keep(Exchange(m_port, "GET " + path + " HTTP/1.1\r\n" + Headers() + "\r\n", waitMs));
  }

  // Asks Robby; the page with the answer.
  HttpAnswer Ask(const std::string& question, int waitMs = 30000) {
    HttpAnswer page = Get("/Index.html?robot=robby", waitMs);
    std::string token = Between(page.body, "name=\"__qorv_token\" value=\"", "\"");
    if (page.status != 200 || token.empty()) {
      return page;
    }
    std::string form = "__qorv_token=" + token + "&txtAsk=" + FormEncode(question);
    return Keep(Exchange(m_port,
                         "POST /Index.html?robot=robby HTTP/1.1\r\n" + Headers() +
                             "Content-Type: application/x-www-form-urlencoded\r\nContent-Length: " +
                             std::to_string(form.size()) + "\r\n\r\n" + form,
                         waitMs));
  }

private:
  std::string Headers() const {
    std::string headers = "Host: 127.0.0.1\r\nConnection: close\r\n";
    if (!m_session.empty()) headers += "Cookie: __QORV_SID=" + m_session + "\r\n";
    return headers;
  }
  HttpAnswer Keep(HttpAnswer answer) {
    std::string session = Between(answer.head + "\r", "Set-Cookie: __QORV_SID=", ";\r");
    if (!session.empty()) {
      m_session = session;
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

  uint16_t m_port;
  std::string m_session;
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
    fs::create_directories(root / "server/bin");
    fs::create_directories(root / "server/logs");
    fs::create_directory_symlink(kStage + "/server/dlls", root / "server/dlls");
    for (const char* folder : {"TamselWWW", "lang", "words"}) {
      if (fs::exists(kStage + "/" + folder)) {
        fs::create_directory_symlink(kStage + "/" + folder, root / folder);
      }
    }
    for (const char* name : {"TamselDbServer", "TamselWebServer", "TamselSampleKb",
                             "ContentTypes.txt", "SampleAnswers.txt"}) {
      fs::copy_file(kStage + "/server/bin/" + name, Bin() + name);
    }
    std::ofstream(Bin() + "SystemConfig.cfg")
        << "DbServerListenAddress=127.0.0.1\nWebServerListenAddress=127.0.0.1\n" << systemConfig;
    m_dbPort = qorv_test::FreeLoopbackPort();
    m_webPort = qorv_test::FreeLoopbackPort();
  }

  std::string Bin() const { return m_folder.Path() + "/server/bin/"; }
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
      started = StartServer(m_db, "TamselDbServer", "1", m_dbPort, 0) &&
                StartServer(m_web, "TamselWebServer", "2", m_webPort, 1024);
    }
    if (!started) {
      why = "a server did not start: " + ReadFileBytes(m_folder.Path() + "/TamselDbServer.err") +
            ReadFileBytes(m_folder.Path() + "/TamselWebServer.err");
      return false;
    }
    if (Tool({"fill", "127.0.0.1:" + std::to_string(m_dbPort), admin,
              Bin() + "SampleAnswers.txt"}) != 0) {
      why = "TamselSampleKb fill failed";
      return false;
    }
    return true;
  }

  // Both stopped with SIGTERM; true when both ended with 0.
  bool Stop() { return (m_web.Stop() == 0) & (m_db.Stop() == 0); }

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

  bool StartServer(Program& program, const char* name, const char* entry, uint16_t port,
                   rlim_t softFiles) {
    if (!program.Start(Bin() + name, {entry}, m_folder.Path() + "/" + name + ".err", softFiles)) {
      return false;
    }
    // Up once the program itself listens on the port.
    return qorv_test::WaitUntil(
        [&] { return !program.IsRunning() || qorv_test::ProcessListensOn(program.Pid(), port); },
        120000) &&
           program.IsRunning();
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
  std::atomic<int> failedLogins{0};
  std::vector<std::thread> guessers;
  for (int i = 0; i < 100; ++i) {
    guessers.emplace_back([&, i] {
      CRobotSocketClient client;
      client.SetServerAddress(site.DbAddress());
      client.SetUserName(i % 2 == 0 ? u"admin" : FromUtf8("nobody" + std::to_string(i)));
      client.SetPassword(FromUtf8(Site::Digest(("guess" + std::to_string(i)).c_str())));
      std::u16string message;
      while (!stop.load()) {
        if (!client.OnLogin(message)) ++failedLogins;
      }
      client.Shutdown();
    });
  }
  std::this_thread::sleep_for(std::chrono::seconds(2));

  // New connections from the flooded address, each asked at once.
  std::atomic<int> probes{0}, probesAnswered{0};
  std::thread prober([&] {
    while (!stop.load()) {
      CRobotSocketClient client;
      client.SetServerAddress(site.DbAddress());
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

}  // namespace
