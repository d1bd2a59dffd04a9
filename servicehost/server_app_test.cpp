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
#include <chrono>
#include <filesystem>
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
    const std::string stat = ReadFileBytes(entry.path().string() + "/stat");
    const size_t close = stat.rfind(')');
    if (close != std::string::npos && close + 2 < stat.size() && stat[close + 2] == 'Z') {
      continue;  // ended, not yet reaped
    }
    const std::string cmdline = ReadFileBytes(entry.path().string() + "/cmdline");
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
    for (const char* shared : {"lang", "words"}) {
      const fs::path staged = fs::path(DbServerTest::StageBin()) / "../.." / shared;
      if (fs::exists(staged)) {
        fs::create_directory_symlink(fs::canonical(staged), root / shared);
      }
    }
    for (const char* program : {"TamselServer", "TamselDbServer"}) {
      fs::copy_file(fs::path(DbServerTest::StageBin()) / program, Bin() + program);
    }
    WriteFileBytes(Bin() + "SystemConfig.cfg",
                   std::string("ServiceName=") + kServiceName + "\r\nServerStopWaitSeconds=60\r\n");
    m_registry = root.string() + "/registry";
    ASSERT_EQ(setenv("QORV_SERVICE_REGISTRY", m_registry.c_str(), 1), 0);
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
    for (const char* program : {"TamselServer", "TamselDbServer"}) {
      KillAll(Bin() + program);
    }
    unsetenv("QORV_SERVICE_REGISTRY");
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

  // Runs the host by hand with the arguments; its exit code (-1 when it did
  // not end in time) and its error output.
  int RunHostByHand(const std::vector<std::string>& arguments, std::string& errorOutput) {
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
      sigset_t none;
      sigemptyset(&none);
      sigprocmask(SIG_SETMASK, &none, nullptr);
      execv(argv[0], argv.data());
      _exit(127);
    }
    int status = 0;
    const bool ended = WaitFor([&] { return waitpid(pid, &status, WNOHANG) == pid; }, 30s);
    if (!ended) {
      kill(pid, SIGKILL);
      waitpid(pid, &status, 0);
    }
    errorOutput = ReadFileBytes(errPath);
    return ended && WIFEXITED(status) ? WEXITSTATUS(status) : -1;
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

TEST_F(ServiceHostTest, AServerThatCannotStartIsLoggedAndTheOthersStart) {
  WriteServers(
      "<server id=\"1\" enabled=\"true\" listen_port=\"2\" db_filename=\"x.rbtdb\" "
      "type=\"qxl_web_server\"/>\n" +
      DbEntry(2, 1));
  ASSERT_TRUE(StartService()) << HostLog();
  ASSERT_TRUE(WaitFor([&] { return Accepts(1); })) << HostLog();
  EXPECT_EQ(ProcessesOf(Bin() + "TamselDbServer"), (std::vector<std::vector<std::string>>{{"2"}}));
  EXPECT_NE(HostLog().find("Start server " + Bin() + "TamselQxlServer failed."), std::string::npos)
      << HostLog();
  EXPECT_TRUE(g_QorvService->Stop());
  EXPECT_TRUE(ProcessesOf(Bin() + "TamselDbServer").empty());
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
      client.SetServerAddress(u"127.0.0.1:" + FromUtf8(std::to_string(m_ports[0])));
      client.SetUserName(u"admin");
      client.SetPassword(DbServerTest::Digest(u"admin-pass"));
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

TEST_F(ServiceHostTest, AnUnreadableServerListEndsTheHostWithOne) {
  WriteFileBytes(Bin() + "Servers.xml", "not xml");
  std::string errorOutput;
  EXPECT_EQ(RunHostByHand({"/SERVICE"}, errorOutput), 1);
  EXPECT_NE(HostLog().find("Start servers failed."), std::string::npos) << HostLog();
  EXPECT_TRUE(ProcessesOf(Bin() + "TamselDbServer").empty());
}

}  // namespace
