// The service host as the system meets it: the real TamselServer and
// TamselDbServer from the install tree in a temporary program folder, a
// temporary service registry, installed, started and stopped through the
// service class the manager uses.
#include <dirent.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <set>
#include <thread>
#include <vector>

#include "dbserver/commands/db_server_process.h"
#include "serverlist/db_commands.h"
#include "platform/service_control.h"
#include "servicehost/qorv_service.h"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

constexpr char kServiceName[] = "TamselTest";

// A file of /proc/<pid>/ as far as it can be read: "" when the process has
// ended meanwhile (a stream would throw on the read's ESRCH).
std::string ReadProcFile(const std::string& path) {
  std::string bytes;
  const int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    return bytes;
  }
  char chunk[4096];
  ssize_t got = 0;
  while ((got = read(fd, chunk, sizeof chunk)) > 0) {
    bytes.append(chunk, static_cast<size_t>(got));
  }
  close(fd);
  return got < 0 ? std::string() : bytes;
}

// The arguments (after the program) of every running process of the program.
std::vector<std::vector<std::string>> ProcessesOf(const std::string& program) {
  std::vector<std::vector<std::string>> found;
  for (const fs::directory_entry& entry : fs::directory_iterator("/proc")) {
    const std::string pid = entry.path().filename().string();
    if (pid.find_first_not_of("0123456789") != std::string::npos) {
      continue;
    }
    std::error_code error;
    const fs::path exe = fs::read_symlink(entry.path() / "exe", error);
    if (error || exe.string() != program) {
      continue;
    }
    const std::string stat = ReadProcFile(entry.path().string() + "/stat");
    const size_t close = stat.rfind(')');
    if (close != std::string::npos && close + 2 < stat.size() && stat[close + 2] == 'Z') {
      continue;  // ended, not yet reaped
    }
    const std::string cmdline = ReadProcFile(entry.path().string() + "/cmdline");
    std::vector<std::string> arguments;
    size_t start = 0;
    while (start < cmdline.size()) {
      size_t end = cmdline.find('\0', start);
      arguments.push_back(cmdline.substr(start, end - start));
      start = end + 1;
    }
    if (!arguments.empty()) {
      arguments.erase(arguments.begin());
    }
    found.push_back(arguments);
  }
  std::sort(found.begin(), found.end());
  return found;
}

template <typename Condition>
bool WaitFor(Condition condition, std::chrono::milliseconds limit = 60s) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (!condition()) {
    if (std::chrono::steady_clock::now() >= deadline) {
      return false;
    }
    std::this_thread::sleep_for(20ms);
  }
  return true;
}

// A program folder with the host, the database server, their libraries,
// two knowledge bases and a registry folder of its own.
class ServiceHostTest : public ::testing::Test {
protected:
  static void SetUpTestSuite() {
    std::u16string error;
    ASSERT_TRUE(DbServerTest::LoadLibraries(error)) << ToUtf8(error);
    QorvServiceStart();
  }

  void SetUp() override {
    const fs::path root = m_folder.Path();
    fs::create_directories(root / "server/bin");
    fs::create_directories(root / "server/logs");
    fs::create_directory_symlink(DbServerTest::StageDlls(), root / "server/dlls");
    for (const char* shared : {"lang", "words", "TamselWWW"}) {
      const fs::path staged = fs::path(DbServerTest::StageBin()) / "../.." / shared;
      if (fs::exists(staged)) {
        fs::create_directory_symlink(fs::canonical(staged), root / shared);
      }
    }
    for (const char* program : {"TamselServer", "TamselDbServer", "TamselWebServer", "ContentTypes.txt"}) {
      fs::copy_file(fs::path(DbServerTest::StageBin()) / program, Bin() + program);
    }
    fs::create_directories(root / "WWW");
    WriteSystemConfig("");
    m_registry = root.string() + "/registry";
    ASSERT_EQ(setenv("QORV_SERVICE_REGISTRY", m_registry.c_str(), 1), 0);
    ASSERT_EQ(setenv("XDG_CONFIG_HOME", (root / "config").c_str(), 1), 0);
    g_QorvService->SetServiceName(FromUtf8(kServiceName));
    m_ports[0] = qorv_test::FreeLoopbackPort();
    do {
      m_ports[1] = qorv_test::FreeLoopbackPort();
    } while (m_ports[1] == m_ports[0]);
    for (int i = 0; i < 2; ++i) {
      std::u16string error;
      ASSERT_TRUE(MakeKnowledgeBase(KnowledgeBase(i), error)) << ToUtf8(error);
    }
  }

  void TearDown() override {
    if (g_QorvService->IsRunning()) {
      g_QorvService->Stop();
    }
    g_QorvService->Uninstall();
    // Nothing of ours may outlive the test.
    for (const char* program : {"TamselServer", "TamselDbServer", "TamselWebServer"}) {
      KillAll(Bin() + program);
    }
    unsetenv("QORV_SERVICE_REGISTRY");
    unsetenv("XDG_CONFIG_HOME");
  }

  // SystemConfig.cfg: the service's name, a generous stop wait, and more.
  void WriteSystemConfig(const std::string& more) {
    WriteFileBytes(Bin() + "SystemConfig.cfg", std::string("ServiceName=") + kServiceName +
                                                   "\r\nServerStopWaitSeconds=60\r\n" + more);
  }

  std::string Bin() const { return m_folder.Path() + "/server/bin/"; }
  std::string KnowledgeBase(int i) const { return Bin() + "kb" + std::to_string(i + 1) + ".rbtdb"; }
  std::string HostLog() const { return ReadFileBytes(m_folder.Path() + "/server/logs/TamselServer.log"); }

  static bool MakeKnowledgeBase(const std::string& path, std::u16string& error) {
    CRobotDB db;
    if (!db.Open(FromUtf8(path), u"", 2, true, error)) {
      return false;
    }
    CUserItem admin;
    admin.SetUsername(u"admin");
    admin.SetPassword(DbServerTest::Digest(u"admin-pass"));
    GrantAdminPurviews(admin);
    const bool made = db.AddUser(true, admin, error);
    std::u16string closeError;
    return db.Close(closeError) && made;
  }

  std::string DbEntry(int id, int index) const {
    return "<server id=\"" + std::to_string(id) + "\" enabled=\"true\" listen_port=\"" +
           std::to_string(m_ports[index]) + "\" db_filename=\"{appdir}kb" +
           std::to_string(index + 1) + ".rbtdb\" type=\"db_server\"/>\n";
  }

  // A web server on the port that uses the index-th database server.
  std::string WebEntry(int id, uint16_t port, int index) const {
    return "<server id=\"" + std::to_string(id) + "\" enabled=\"true\" listen_port=\"" +
           std::to_string(port) + "\" dynamic_page_folder=\"/\" server_addr=\"127.0.0.1:" +
           std::to_string(m_ports[index]) + "\" username=\"admin\" type=\"web_server\"/>\n";
  }

  void WriteServers(const std::string& entries) {
    WriteFileBytes(Bin() + "Servers.xml",
                   "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<servers>\n" + entries + "</servers>\n");
  }

  // Two database servers and a disabled web server.
  void WriteTwoDbAndDisabledWeb() {
    WriteServers(DbEntry(1, 0) + DbEntry(2, 1) +
                 "<server id=\"3\" enabled=\"false\" listen_port=\"1\" server_addr=\"127.0.0.1:" +
                 std::to_string(m_ports[0]) + "\" type=\"web_server\"/>\n");
  }

  bool Accepts(int index) const {
    int fd = qorv_test::ConnectLoopback(m_ports[index]);
    if (fd < 0) {
      return false;
    }
    close(fd);
    return true;
  }

  // Installs and starts the service; true once the service runs.
  bool StartService() {
    if (!g_QorvService->Install(
            {FromUtf8(Bin() + "TamselServer"), u"/SERVICE"}, false) ||
        !g_QorvService->Start()) {
      return false;
    }
    return WaitFor([] { return g_QorvService->IsRunning(); });
  }

  // Starts the host by hand with the arguments in the folder (the test's
  // own when empty), its error output into byhand.txt; its process id.
  pid_t StartHostByHand(const std::vector<std::string>& arguments, const std::string& folder = "") {
    std::vector<std::string> all{Bin() + "TamselServer"};
    all.insert(all.end(), arguments.begin(), arguments.end());
    std::vector<char*> argv;
    for (std::string& argument : all) {
      argv.push_back(argument.data());
    }
    argv.push_back(nullptr);
    const std::string errPath = m_folder.Path() + "/byhand.txt";
    pid_t pid = fork();
    if (pid == 0) {
      int err = open(errPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
      dup2(err, 2);
      if (!folder.empty() && chdir(folder.c_str()) != 0) {
        _exit(126);
      }
      sigset_t none;
      sigemptyset(&none);
      sigprocmask(SIG_SETMASK, &none, nullptr);
      execv(argv[0], argv.data());
      _exit(127);
    }
    return pid;
  }

  // Waits (bounded) for a host started by hand to end; its exit code (-1
  // when it did not end in time) and its error output.
  int WaitHostByHand(pid_t pid, std::string& errorOutput, std::chrono::milliseconds limit = 30s) {
    int status = 0;
    const bool ended = WaitFor([&] { return waitpid(pid, &status, WNOHANG) == pid; }, limit);
    if (!ended) {
      kill(pid, SIGKILL);
      waitpid(pid, &status, 0);
    }
    errorOutput = ReadFileBytes(m_folder.Path() + "/byhand.txt");
    return ended && WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  }

  // Runs the host by hand with the arguments; its exit code (-1 when it did
  // not end in time) and its error output.
  int RunHostByHand(const std::vector<std::string>& arguments, std::string& errorOutput) {
    return WaitHostByHand(StartHostByHand(arguments), errorOutput);
  }

  std::string ServerLog(const char* program) const {
    return ReadFileBytes(m_folder.Path() + "/server/logs/" + program + ".log");
  }

  // A client of the index-th database server, logged in as the admin of the
  // test's knowledge bases.
  void LogInAsAdmin(CRobotSocketClient& client, int index) const {
    client.SetServerAddress(u"127.0.0.1:" + FromUtf8(std::to_string(m_ports[index])));
    client.SetUserName(u"admin");
    client.SetPassword(DbServerTest::Digest(u"admin-pass"));
  }

  // The process id of the program's process with the argument (0: none).
  static pid_t PidOf(const std::string& program, const std::string& argument) {
    for (const fs::directory_entry& entry : fs::directory_iterator("/proc")) {
      std::error_code error;
      if (fs::read_symlink(entry.path() / "exe", error).string() != program) {
        continue;
      }
      const std::string cmdline = ReadProcFile(entry.path().string() + "/cmdline");
      const size_t first = cmdline.find('\0');
      const std::string stat = ReadProcFile(entry.path().string() + "/stat");
      const size_t close = stat.rfind(')');
      if (close != std::string::npos && close + 2 < stat.size() && stat[close + 2] == 'Z') {
        continue;
      }
      if (first != std::string::npos && cmdline.compare(first + 1, argument.size() + 1,
                                                        argument + std::string(1, '\0')) == 0) {
        return static_cast<pid_t>(std::stoi(entry.path().filename().string()));
      }
    }
    return 0;
  }

  // Whether an HTTP request to the port gets an HTTP answer.
  static bool AnswersHttp(uint16_t port) {
    const int fd = qorv_test::ConnectLoopback(port);
    if (fd < 0) {
      return false;
    }
    const std::string request = "GET / HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n";
    std::string answer;
    if (qorv_test::SendText(fd, request)) {
      char buffer[256];
      timeval timeout{10, 0};
      setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof timeout);
      const ssize_t n = recv(fd, buffer, sizeof buffer, 0);
      answer.assign(buffer, n > 0 ? static_cast<size_t>(n) : 0);
    }
    close(fd);
    return answer.rfind("HTTP/1.", 0) == 0;
  }

  // A listener on the loopback port (the address reused at once).
  static int HoldPort(uint16_t port) {
    const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    const int on = 1;
    setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    address.sin_port = htons(port);
    if (bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 || listen(fd, 8) != 0) {
      close(fd);
      return -1;
    }
    return fd;
  }

  static void KillAll(const std::string& program) {
    for (const fs::directory_entry& entry : fs::directory_iterator("/proc")) {
      std::error_code error;
      if (fs::read_symlink(entry.path() / "exe", error).string() == program) {
        kill(std::stoi(entry.path().filename().string()), SIGKILL);
      }
    }
  }

  TestTempFolder m_folder;
  std::string m_registry;
  uint16_t m_ports[2] = {0, 0};
};

TEST_F(ServiceHostTest, StartsEveryEnabledServerWithItsIdAndStopsThemWithTheService) {
  WriteTwoDbAndDisabledWeb();
  EXPECT_FALSE(g_QorvService->IsInstalled());
  EXPECT_TRUE(g_QorvService->Stop()) << "no service: nothing to stop";
  ASSERT_TRUE(StartService()) << HostLog();
  EXPECT_TRUE(g_QorvService->IsInstalled());
  EXPECT_EQ(g_QorvService->GetStartType(), kQorvStartDemand);
  ASSERT_TRUE(WaitFor([&] { return Accepts(0) && Accepts(1); })) << HostLog();
  const std::string db = Bin() + "TamselDbServer";
  EXPECT_EQ(ProcessesOf(db), (std::vector<std::vector<std::string>>{{"1"}, {"2"}}));
  EXPECT_EQ(HostLog().find("TamselWebServer"), std::string::npos) << "the disabled entry is skipped";
  EXPECT_NE(HostLog().find("Start servers success."), std::string::npos) << HostLog();

  // By hand, in lower case, while the service runs: nothing more starts.
  std::string errorOutput;
  EXPECT_EQ(RunHostByHand({"/service"}, errorOutput), 0) << errorOutput;
  EXPECT_EQ(ProcessesOf(Bin() + "TamselServer").size(), 1u);
  EXPECT_EQ(ProcessesOf(db).size(), 2u);

  EXPECT_FALSE(g_QorvService->Uninstall()) << "a running service stays installed";
  EXPECT_TRUE(g_QorvService->Stop());
  // The stop returns once the service has stopped: servers and host ended.
  EXPECT_EQ(g_QorvService->QueryState(), kQorvServiceStopped);
  EXPECT_TRUE(ProcessesOf(db).empty());
  EXPECT_TRUE(ProcessesOf(Bin() + "TamselServer").empty());
  EXPECT_NE(HostLog().find(std::string("Stop service ") + kServiceName + " success."),
            std::string::npos)
      << HostLog();
  EXPECT_TRUE(g_QorvService->Stop()) << "stopped already: nothing sent";
  EXPECT_TRUE(g_QorvService->Uninstall());
  EXPECT_FALSE(g_QorvService->IsInstalled());
}

// A program that cannot be started is logged with its path; the others are
// tried too, but the service does not count as started: the start fails,
// names the server, and leaves nothing running.
TEST_F(ServiceHostTest, AServerThatCannotStartIsLoggedAndFailsTheStart) {
  WriteServers(
      "<server id=\"1\" enabled=\"true\" listen_port=\"2\" db_filename=\"x.rbtdb\" "
      "type=\"qxl_web_server\"/>\n" +
      DbEntry(2, 1));
  ASSERT_TRUE(g_QorvService->Install({FromUtf8(Bin() + "TamselServer"), u"/SERVICE"}, false));
  EXPECT_FALSE(g_QorvService->Start());
  EXPECT_EQ(g_QorvService->QueryState(), kQorvServiceStopped);
  EXPECT_EQ(g_QorvService->GetStatusText(), u"Start server TamselQxlServer 1 failed.");
  EXPECT_NE(HostLog().find("Start server " + Bin() + "TamselQxlServer failed."), std::string::npos)
      << HostLog();
  EXPECT_NE(HostLog().find("Start servers failed."), std::string::npos) << HostLog();
  EXPECT_TRUE(WaitFor([&] { return ProcessesOf(Bin() + "TamselServer").empty(); }));
  EXPECT_TRUE(ProcessesOf(Bin() + "TamselDbServer").empty());
}

// A server that cannot listen on its port: the service is not reported
// running; the start fails with the reason the server's own log gives, and
// nothing stays behind.
TEST_F(ServiceHostTest, AServerThatCannotListenFailsTheStartWithItsLogsReason) {
  uint16_t taken = 0;
  const int holder = qorv_test::ListenLoopback(taken);
  ASSERT_GE(holder, 0);
  m_ports[1] = taken;
  WriteTwoDbAndDisabledWeb();
  ASSERT_TRUE(g_QorvService->Install({FromUtf8(Bin() + "TamselServer"), u"/SERVICE"}, false));
  EXPECT_FALSE(g_QorvService->Start()) << HostLog();
  EXPECT_FALSE(g_QorvService->IsRunning());
  const std::string reason = ToUtf8(g_QorvService->GetStatusText());
  EXPECT_NE(reason.find("TamselDbServer 2"), std::string::npos) << reason;
  EXPECT_NE(reason.find("Start socket server at port " + std::to_string(taken) + " failed."),
            std::string::npos)
      << reason;
  EXPECT_NE(HostLog().find("Start servers failed."), std::string::npos) << HostLog();
  EXPECT_EQ(HostLog().find("Start servers success."), std::string::npos) << HostLog();
  EXPECT_TRUE(WaitFor([&] { return ProcessesOf(Bin() + "TamselServer").empty(); }));
  EXPECT_TRUE(ProcessesOf(Bin() + "TamselDbServer").empty()) << "the server that started is stopped";
  close(holder);

  // Once the port is free the same service starts, and its status says
  // nothing is wrong.
  ASSERT_TRUE(g_QorvService->Start()) << HostLog();
  EXPECT_TRUE(g_QorvService->IsRunning());
  EXPECT_TRUE(Accepts(0) && Accepts(1)) << "running means listening";
  EXPECT_EQ(g_QorvService->GetStatusText(), u"");
  EXPECT_TRUE(g_QorvService->Stop());
}

// The service stopped while a client writes: every acknowledged write is in
// the knowledge base and the knowledge base is sound.
TEST_F(ServiceHostTest, StopWhileWritingKeepsEveryAcknowledgedWrite) {
  WriteTwoDbAndDisabledWeb();
  ASSERT_TRUE(StartService()) << HostLog();
  ASSERT_TRUE(WaitFor([&] { return Accepts(0) && Accepts(1); })) << HostLog();

  std::mutex lock;
  std::set<int64_t> acknowledged;
  std::atomic<bool> stop{false};
  std::vector<std::thread> writers;
  for (int w = 0; w < 3; ++w) {
    writers.emplace_back([&, w] {
      CRobotSocketClient client;
      LogInAsAdmin(client, 0);
      std::u16string text;
      for (int i = 0; !stop.load(); ++i) {
        CArticleItem article;
        article.SetTitle(FromUtf8("writer " + std::to_string(w) + " article " + std::to_string(i)));
        article.SetContent(u"body");
        if (!client.AddArticle(article, text)) {
          break;
        }
        std::lock_guard<std::mutex> hold(lock);
        acknowledged.insert(article.GetId());
      }
      client.Shutdown();
    });
  }
  // The stop comes while the writers are busy: once some writes have been
  // acknowledged (a loaded machine may take seconds for the logins).
  WaitFor([&] {
    std::lock_guard<std::mutex> hold(lock);
    return acknowledged.size() >= 20;
  });
  EXPECT_TRUE(g_QorvService->Stop());
  EXPECT_TRUE(ProcessesOf(Bin() + "TamselDbServer").empty()) << "stopped means the servers ended";
  stop.store(true);
  for (std::thread& writer : writers) {
    writer.join();
  }
  ASSERT_FALSE(acknowledged.empty());

  CRobotDB db;
  std::u16string error;
  ASSERT_TRUE(db.Open(FromUtf8(KnowledgeBase(0)), u"", 2, false, error)) << ToUtf8(error);
  {
    CQorvSqliteStmt check(db);
    ASSERT_TRUE(db.Prepare(u"PRAGMA integrity_check", &check, error)) << ToUtf8(error);
    ASSERT_EQ(check.Step(), CQorvSqlStmt::kStepRow);
    EXPECT_EQ(check.ColumnText(0), u"ok");
  }
  for (int64_t id : acknowledged) {
    CArticleItem article;
    EXPECT_TRUE(db.ReadArticle(id, article, error)) << id;
  }
  db.Close(error);
}

TEST_F(ServiceHostTest, ByHandWithoutTheSwitchShowsTheErrorAndStartsNothing) {
  WriteTwoDbAndDisabledWeb();
  std::string errorOutput;
  EXPECT_EQ(RunHostByHand({}, errorOutput), 0);
  EXPECT_NE(errorOutput.find("This execute file must be run as service."), std::string::npos)
      << errorOutput;
  EXPECT_TRUE(ProcessesOf(Bin() + "TamselDbServer").empty());
}

// A server that never listens: the start fails once ServerStartWaitSeconds
// have passed, naming it; and a stop that comes while the servers still
// start is honoured at once, without a failure.
TEST_F(ServiceHostTest, AServerThatNeverListensFailsTheStartAndAStopWhileStartingIsHonoured) {
  WriteFileBytes(Bin() + "TamselWebServer", "#!/bin/sh\nexec sleep 600\n");
  chmod((Bin() + "TamselWebServer").c_str(), 0700);
  const uint16_t port = qorv_test::FreeLoopbackPort();
  WriteServers(WebEntry(1, port, 0));
  WriteSystemConfig("ServerStartWaitSeconds=2\r\n");
  ASSERT_TRUE(g_QorvService->Install({FromUtf8(Bin() + "TamselServer"), u"/SERVICE"}, false));
  EXPECT_FALSE(g_QorvService->Start());
  EXPECT_EQ(ToUtf8(g_QorvService->GetStatusText()),
            "Server TamselWebServer 1 did not listen on port " + std::to_string(port) +
                " within 2 seconds.");
  EXPECT_NE(HostLog().find("Start servers failed."), std::string::npos) << HostLog();

  WriteSystemConfig("ServerStartWaitSeconds=120\r\n");
  std::atomic<int> started{-1};
  std::thread starter([&] { started = g_QorvService->Start() ? 1 : 0; });
  // The host itself reports "start pending" (its control socket is open).
  ASSERT_TRUE(WaitFor([&] {
    const std::string status = ReadFileBytes(m_registry + "/" + kServiceName + ".status");
    return status.find("State=2\n") != std::string::npos &&
           status.find("Pid=0\n") == std::string::npos;
  }));
  EXPECT_TRUE(g_QorvService->Stop());
  starter.join();
  EXPECT_EQ(started.load(), 0) << "the start did not end in a running service";
  EXPECT_EQ(g_QorvService->QueryState(), kQorvServiceStopped);
  EXPECT_EQ(g_QorvService->GetStatusText(), u"") << "a stop is no failure";
  const std::string second = HostLog().substr(HostLog().rfind("Starting service"));
  EXPECT_NE(second.find(std::string("Stop service ") + kServiceName + " success."), std::string::npos)
      << HostLog();
  EXPECT_EQ(second.find("Start servers failed."), std::string::npos) << HostLog();
  EXPECT_TRUE(WaitFor([&] { return ProcessesOf(Bin() + "TamselServer").empty(); }));
}

// A server that ends before it listens: the start fails naming its exit
// code, and the reason it wrote (its last line on standard error, else the
// last entry of its log) only when it ended with a failure: a server that
// ended with 0 failed at nothing, so whatever its log last says is no
// reason (the test's server writes a failure line in both places anyway).
TEST_F(ServiceHostTest, TheReasonOfAnEndIsTakenFromTheServerOnlyWhenItFailed) {
  const struct {
    int status;
    bool errorOutput;
    const char* said;
    std::string expected;  // the start's failure after "did not start: "
  } cases[] = {
      {0, true, "Start web server at port 1 failed.", "exit code 0"},
      {0, false, "Load web root failed.", "exit code 0"},
      {3, true, "Open the log failed.", "exit code 3: Open the log failed."},
      {3, false, "Load the templates failed.", "exit code 3: Load the templates failed."},
  };
  const std::string program = Bin() + "TamselWebServer";
  const std::string log = m_folder.Path() + "/server/logs/TamselWebServer.log";
  WriteServers(WebEntry(1, qorv_test::FreeLoopbackPort(), 0));
  ASSERT_TRUE(g_QorvService->Install({FromUtf8(Bin() + "TamselServer"), u"/SERVICE"}, false));
  for (const auto& c : cases) {
    SCOPED_TRACE(std::to_string(c.status) + " " + c.said);
    std::string script = "#!/bin/sh\nprintf '2026-01-02 10:00:00 %s\\n' '" + std::string(c.said) +
                         "' >>'" + log + "'\n";
    if (c.errorOutput) {
      script += "echo 'TamselWebServer: " + std::string(c.said) + "' >&2\n";
    }
    script += "exit " + std::to_string(c.status) + "\n";
    fs::remove(program);
    WriteFileBytes(program, script);
    chmod(program.c_str(), 0700);
    EXPECT_FALSE(g_QorvService->Start());
    EXPECT_EQ(ToUtf8(g_QorvService->GetStatusText()),
              "Server TamselWebServer 1 did not start: " + c.expected);
    // The whole line: nothing follows the expected end.
    const std::string line = "Server " + program + " 1 did not start: " + c.expected;
    EXPECT_TRUE(HostLog().find(line + "\r\n") != std::string::npos ||
                HostLog().find(line + "\n") != std::string::npos)
        << HostLog();
    EXPECT_NE(ReadFileBytes(log).find(c.said), std::string::npos) << "the server wrote its line";
    EXPECT_TRUE(WaitFor([&] { return ProcessesOf(Bin() + "TamselServer").empty(); }));
  }
}

// A relative knowledge-base name lies in the program folder: the host
// started from another folder opens the same knowledge base (its admin logs
// in and the article lands there), and nothing is made where it started.
TEST_F(ServiceHostTest, ARelativeKnowledgeBaseLiesInTheProgramFolderWhereverTheHostStarts) {
  WriteServers("<server id=\"1\" enabled=\"true\" listen_port=\"" + std::to_string(m_ports[0]) +
               "\" db_filename=\"kb1.rbtdb\" type=\"db_server\"/>\n");
  TestTempFolder elsewhere;
  const pid_t host = StartHostByHand({"/SERVICE"}, elsewhere.Path());
  ASSERT_TRUE(WaitFor([&] { return Accepts(0); })) << HostLog() << ServerLog("TamselDbServer");
  CRobotSocketClient client;
  LogInAsAdmin(client, 0);
  CArticleItem article;
  article.SetTitle(u"stored beside the program");
  article.SetContent(u"body");
  std::u16string error;
  EXPECT_TRUE(client.AddArticle(article, error)) << ToUtf8(error);
  client.Shutdown();
  kill(host, SIGTERM);
  std::string errorOutput;
  EXPECT_EQ(WaitHostByHand(host, errorOutput, 60s), 0) << errorOutput;
  EXPECT_NE(ServerLog("TamselDbServer").find("Open database " + KnowledgeBase(0) + " success."),
            std::string::npos)
      << ServerLog("TamselDbServer");
  EXPECT_TRUE(std::filesystem::is_empty(elsewhere.Path()));

  CRobotDB db;
  ASSERT_TRUE(db.Open(FromUtf8(KnowledgeBase(0)), u"", 2, false, error)) << ToUtf8(error);
  CArticleItem stored;
  EXPECT_TRUE(db.ReadArticle(article.GetId(), stored, error)) << ToUtf8(error);
  EXPECT_EQ(stored.GetTitle(), u"stored beside the program");
  db.Close(error);
}

// The host watches its servers: a server ended by SIGKILL is logged with the
// signal and started again, and is back and answering within seconds; the
// service runs on and its status says nothing is wrong.
TEST_F(ServiceHostTest, AKilledServerIsLoggedAndStartedAgain) {
  const uint16_t webPort = qorv_test::FreeLoopbackPort();
  WriteServers(DbEntry(1, 0) + WebEntry(2, webPort, 0));
  ASSERT_TRUE(StartService()) << HostLog();
  ASSERT_TRUE(AnswersHttp(webPort)) << "running means listening";
  const struct {
    const char* program;
    const char* id;
    std::function<bool()> answers;
  } servers[] = {
      {"TamselDbServer", "1",
       [&] {
         CRobotSocketClient client;
         LogInAsAdmin(client, 0);
         CArticleItem article;
         article.SetTitle(u"after the restart");
         article.SetContent(u"body");
         std::u16string error;
         const bool added = client.AddArticle(article, error);
         client.Shutdown();
         return added;
       }},
      {"TamselWebServer", "2", [&] { return AnswersHttp(webPort); }},
  };
  for (const auto& server : servers) {
    SCOPED_TRACE(server.program);
    const std::string program = Bin() + server.program;
    const pid_t killed = PidOf(program, server.id);
    ASSERT_GT(killed, 0);
    ASSERT_EQ(kill(killed, SIGKILL), 0);
    ASSERT_TRUE(WaitFor(
        [&] {
          const pid_t now = PidOf(program, server.id);
          return now != 0 && now != killed && server.answers();
        },
        60s))
        << HostLog();
    const std::string name = program + " " + server.id;
    EXPECT_NE(HostLog().find("Server " + name + " ended with signal 9 (Killed)."), std::string::npos)
        << HostLog();
    EXPECT_NE(HostLog().find("Server " + name + " is started again in 1 second(s)."),
              std::string::npos)
        << HostLog();
    EXPECT_NE(HostLog().find("Server " + name + " was started again."), std::string::npos)
        << HostLog();
  }
  EXPECT_TRUE(g_QorvService->IsRunning());
  EXPECT_EQ(g_QorvService->GetStatusText(), u"");
  EXPECT_TRUE(g_QorvService->Stop());
  EXPECT_TRUE(ProcessesOf(Bin() + "TamselDbServer").empty());
  EXPECT_TRUE(ProcessesOf(Bin() + "TamselWebServer").empty());
}

// A server that keeps ending soon after each start is given up after
// ServerRestartLimit quick failures: the log says so, the service runs on
// with the others, and its status names the server for the manager.
TEST_F(ServiceHostTest, AServerThatKeepsFailingIsGivenUp) {
  WriteSystemConfig("ServerRestartLimit=3\r\n");
  WriteTwoDbAndDisabledWeb();
  ASSERT_TRUE(StartService()) << HostLog();
  const std::string program = Bin() + "TamselDbServer";
  const pid_t killed = PidOf(program, "2");
  ASSERT_GT(killed, 0);
  ASSERT_EQ(kill(killed, SIGKILL), 0);
  // Its port is taken meanwhile: every new start ends at once.
  int holder = -1;
  ASSERT_TRUE(WaitFor([&] { return (holder = HoldPort(m_ports[1])) >= 0; }, 10s));
  const std::string name = program + " 2";
  ASSERT_TRUE(WaitFor(
      [&] {
        return HostLog().find("Server " + name + " ended 3 times in a row soon after its start; it "
                              "is not started again.") != std::string::npos;
      },
      90s))
      << HostLog();
  close(holder);
  EXPECT_NE(HostLog().find("Server " + name + " ended with exit code 1; its log says: Start socket "
                           "server at port " + std::to_string(m_ports[1]) + " failed."),
            std::string::npos)
      << HostLog();
  EXPECT_NE(HostLog().find("Server " + name + " is started again in 2 second(s)."), std::string::npos)
      << HostLog();
  EXPECT_TRUE(g_QorvService->IsRunning());
  EXPECT_EQ(g_QorvService->GetStatusText(), u"TamselDbServer 2");
  EXPECT_TRUE(Accepts(0)) << "the other server runs on";
  EXPECT_EQ(ProcessesOf(program), (std::vector<std::vector<std::string>>{{"1"}}));
  EXPECT_TRUE(g_QorvService->Stop());
}

// Every way the host ends leaves the service stopped, its status naming no
// process: the manager's stop, SIGTERM (how run.sh stops it, on Ctrl-C
// too), SIGINT and SIGHUP (Ctrl-C and a closed terminal for a host run in
// one). A crash cannot write: its status still names the ended host, the
// reader sees that process gone, and the service starts again.
TEST_F(ServiceHostTest, EveryEndOfTheHostLeavesTheServiceStopped) {
  WriteServers(DbEntry(1, 0));
  ASSERT_TRUE(g_QorvService->Install({FromUtf8(Bin() + "TamselServer"), u"/SERVICE"}, false));
  std::unique_ptr<QorvServiceManager> registry = OpenFolderServiceManager(m_registry);
  const std::string statusPath = m_registry + "/" + kServiceName + ".status";
  const struct {
    const char* how;
    int signal;  // 0: the manager's stop
    bool byHand;
  } ends[] = {
      {"the manager's stop", 0, false},
      {"SIGTERM, as run.sh sends it", SIGTERM, true},
      {"SIGINT", SIGINT, true},
      {"SIGHUP", SIGHUP, true},
      {"a crash", SIGKILL, false},
  };
  for (const auto& end : ends) {
    SCOPED_TRACE(end.how);
    const pid_t child = end.byHand ? StartHostByHand({"/SERVICE"}) : 0;
    if (end.byHand) {
      ASSERT_TRUE(WaitFor([] { return g_QorvService->IsRunning(); })) << HostLog();
    } else {
      ASSERT_TRUE(StartService()) << HostLog();
    }
    const int32_t host = registry->QueryProcessId(kServiceName);
    ASSERT_GT(host, 0);
    EXPECT_TRUE(end.signal == 0 ? g_QorvService->Stop() : kill(host, end.signal) == 0);
    if (child != 0) {
      std::string errorOutput;
      EXPECT_EQ(WaitHostByHand(child, errorOutput, 60s), 0) << errorOutput;
    }
    // Gone, not only ending (a killed process still has its id while the
    // kernel takes it down).
    ASSERT_TRUE(WaitFor([&] { return kill(host, 0) != 0 && errno == ESRCH; }));

    EXPECT_EQ(registry->QueryState(kServiceName), kQorvServiceStopped);
    EXPECT_EQ(registry->QueryProcessId(kServiceName), 0);
    EXPECT_FALSE(g_QorvService->IsRunning());
    const std::string status = ReadFileBytes(statusPath);
    const std::string namesHost = "Pid=" + std::to_string(host) + "\n";
    if (end.signal == SIGKILL) {
      EXPECT_NE(status.find(namesHost), std::string::npos) << "a crash writes nothing: " << status;
      KillAll(Bin() + "TamselDbServer");  // left behind by the crashed host
      ASSERT_TRUE(WaitFor([&] { return ProcessesOf(Bin() + "TamselDbServer").empty(); }));
    } else {
      EXPECT_NE(status.find("State=1\n"), std::string::npos) << status;
      EXPECT_EQ(status.find(namesHost), std::string::npos) << "names the ended host: " << status;
      EXPECT_TRUE(ProcessesOf(Bin() + "TamselDbServer").empty());
    }
  }
  ASSERT_TRUE(StartService()) << "after the crash: " << HostLog();
  EXPECT_TRUE(g_QorvService->Stop());
  EXPECT_EQ(registry->QueryState(kServiceName), kQorvServiceStopped);
}

TEST_F(ServiceHostTest, AnUnreadableServerListEndsTheHostWithOne) {
  WriteFileBytes(Bin() + "Servers.xml", "not xml");
  std::string errorOutput;
  EXPECT_EQ(RunHostByHand({"/SERVICE"}, errorOutput), 1);
  EXPECT_NE(HostLog().find("Start servers failed."), std::string::npos) << HostLog();
  EXPECT_TRUE(ProcessesOf(Bin() + "TamselDbServer").empty());
}

}  // namespace
