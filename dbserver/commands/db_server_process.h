// One TamselDbServer process from the install tree, for the tests and the
// benchmark: the program copied into a temporary program folder (server/bin
// beside links to the staged dlls and language files) with its own
// Servers.xml and knowledge base, started on a free loopback port and
// stopped with a signal. The port is reserved for the test until the end
// of its process (qorv_test::FreeLoopbackPort); should another program take
// it all the same, Start writes the list again with another port.
//
// MakeKnowledgeBase makes the knowledge base with two accounts:
//   "admin"  password "admin-pass", every administrator purview
//   "plain"  password "plain-pass", no purview
// The caller loads the libraries first (LoadLibraries).
#pragma once

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "dbserver/storage/robot_additions.h"
#include "dbserver/storage/robot_db.h"
#include "dbserver/storage/sqlite_api.h"
#include "foundation/dll_knl.h"
#include "foundation/test_temp_folder.h"
#include "serverlist/socket_xml_test_server.h"
#include "support/socket/socket_test_support.h"

namespace DbServerTest {

inline std::string StageBin() { return QORV_STAGE_BIN_DIR; }
inline std::string StageDlls() { return QORV_STAGE_DLLS_DIR; }

// The libraries the client and the knowledge-base set-up need (once per
// process); false with the reason.
inline bool LoadLibraries(std::u16string& error) {
  return SocketXmlTest::LoadModules(StageDlls(), error) &&
         LoadSqliteDll(FromUtf8(StageDlls()), error);
}

// A field of a process's /proc status in MiB ("VmRSS", "VmHWM"); 0 when
// it cannot be read.
inline double ProcessStatusMiB(pid_t pid, const std::string& field) {
  std::ifstream status("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  while (std::getline(status, line)) {
    if (line.rfind(field + ":", 0) == 0) {
      return std::atof(line.c_str() + field.size() + 1) / 1024.0;
    }
  }
  return 0;
}

inline std::u16string Digest(const std::u16string& password) {
  return FromUtf8(g_QorvDllKnl->PasswordDigest(password));
}

// One server process and its program folder.
class ServerProcess {
public:
  ServerProcess() {
    const std::filesystem::path root = m_folder.Path();
    std::filesystem::create_directories(root / "server/bin");
    std::filesystem::create_directories(root / "server/logs");
    std::filesystem::create_directory_symlink(StageDlls(), root / "server/dlls");
    const std::filesystem::path stageLang = std::filesystem::path(StageBin()) / "../../lang";
    if (std::filesystem::exists(stageLang)) {
      std::filesystem::create_directory_symlink(std::filesystem::canonical(stageLang), root / "lang");
    }
    const std::filesystem::path stageWords = std::filesystem::path(StageBin()) / "../../words";
    if (std::filesystem::exists(stageWords)) {
      std::filesystem::create_directory_symlink(std::filesystem::canonical(stageWords),
                                                root / "words");
    }
    std::filesystem::copy_file(std::filesystem::path(StageBin()) / "TamselDbServer", Program());
    m_port = qorv_test::FreeLoopbackPort();
  }
  ~ServerProcess() { Kill(); }

  std::string Bin() const { return m_folder.Path() + "/server/bin/"; }
  std::string Program() const { return Bin() + "TamselDbServer"; }
  std::string KnowledgeBase() const { return Bin() + "kb.rbtdb"; }
  std::string LogFile() const { return m_folder.Path() + "/server/logs/TamselDbServer.log"; }
  std::string Log() const { return ReadFileBytes(LogFile()); }
  std::string ErrorOutput() const { return ReadFileBytes(m_folder.Path() + "/stderr.txt"); }
  int32_t Port() const { return m_port; }
  // The running program's process id (-1 when none runs).
  pid_t Pid() const { return m_pid; }
  // A port of the caller's, kept by Start whatever happens.
  void SetPort(int32_t port) {
    m_port = port;
    m_ownPort = false;
  }
  std::u16string Address() const { return u"127.0.0.1:" + FromUtf8(std::to_string(m_port)); }

  // Servers.xml with the database entry 1 on the port (its knowledge base
  // "{appdir}kb.rbtdb" unless another is given) and the web entry 2.
  void WriteServers(const std::string& dbFilename = "{appdir}kb.rbtdb") {
    m_serversDbFilename = dbFilename;
    WriteFileBytes(Bin() + "Servers.xml",
                   "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<servers>\n"
                   "<server id=\"1\" enabled=\"true\" listen_port=\"" +
                       std::to_string(m_port) + "\" db_filename=\"" + dbFilename +
                       "\" type=\"db_server\"/>\n"
                       "<server id=\"2\" enabled=\"true\" listen_port=\"1\" server_addr=\"127.0.0.1:" +
                       std::to_string(m_port) + "\" type=\"web_server\"/>\n</servers>\n");
  }
  void WriteSystemConfig(const std::string& text) { WriteFileBytes(Bin() + "SystemConfig.cfg", text); }

  // The knowledge base with the two accounts; false with the reason.
  bool MakeKnowledgeBase(std::u16string& error) {
    CRobotDB db;
    if (!db.Open(FromUtf8(KnowledgeBase()), u"", 2, true, error)) {
      return false;
    }
    CUserItem admin;
    admin.SetUsername(u"admin");
    admin.SetPassword(Digest(u"admin-pass"));
    GrantAdminPurviews(admin);
    CUserItem plain;
    plain.SetUsername(u"plain");
    plain.SetPassword(Digest(u"plain-pass"));
    bool made = db.AddUser(true, admin, error) && db.AddUser(true, plain, error);
    std::u16string closeError;
    return db.Close(closeError) && made;
  }

  // Starts the program with the arguments (after its path).
  void Spawn(const std::vector<std::string>& arguments) {
    std::vector<std::string> all{Program()};
    all.insert(all.end(), arguments.begin(), arguments.end());
    std::vector<char*> argv;
    for (std::string& argument : all) {
      argv.push_back(argument.data());
    }
    argv.push_back(nullptr);
    const std::string errPath = m_folder.Path() + "/stderr.txt";
    m_pid = fork();
    if (m_pid == 0) {
      int err = open(errPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
      int null = open("/dev/null", O_RDWR);
      dup2(null, 0);
      dup2(null, 1);
      dup2(err, 2);
      sigset_t none;
      sigemptyset(&none);
      sigprocmask(SIG_SETMASK, &none, nullptr);
      unsetenv("DISPLAY");  // no window and, in a session of its own, no terminal
      setsid();
      execv(argv[0], argv.data());
      _exit(127);
    }
  }

  // Runs the program to its end; its exit code (-1 when it did not end
  // within the time).
  int Run(const std::vector<std::string>& arguments, int seconds = 30) {
    Spawn(arguments);
    return Wait(seconds);
  }

  // Starts the server for entry 1 and waits until it listens on its port
  // (a listener of its own, not another program's) or has ended. A server
  // that ended because it could not listen on a port of the fixture's
  // choosing, with the list that WriteServers wrote, is started again on
  // another port.
  bool Start(const std::vector<std::string>& arguments = {"1"}) {
    for (int attempt = 0; attempt < 10; ++attempt) {
      Spawn(arguments);
      if (WaitUntilListening()) {
        return true;
      }
      const std::string refused =
          "Start socket server at port " + std::to_string(m_port) + " failed.";
      if (m_pid > 0 || !m_ownPort || m_serversDbFilename.empty() ||
          ErrorOutput().find(refused) == std::string::npos) {
        return false;
      }
      m_port = qorv_test::FreeLoopbackPort();
      WriteServers(m_serversDbFilename);
    }
    return false;
  }

  // Sends the signal and waits for the end; the exit code, or -1.
  int Stop(int signal = SIGTERM, int seconds = 30) {
    if (m_pid <= 0) {
      return -1;
    }
    kill(m_pid, signal);
    return Wait(seconds);
  }

  // Until the running program listens on the port (true) or ends (false,
  // and no program runs); false too after a minute without either.
  bool WaitUntilListening() {
    for (int i = 0; i < 6000 && m_pid > 0; ++i) {
      if (qorv_test::ProcessListensOn(m_pid, static_cast<uint16_t>(m_port))) {
        return true;
      }
      int status = 0;
      if (waitpid(m_pid, &status, WNOHANG) == m_pid) {
        m_pid = -1;
        return false;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return false;
  }

  int Wait(int seconds) {
    for (int i = 0; i < seconds * 100 && m_pid > 0; ++i) {
      int status = 0;
      pid_t ended = waitpid(m_pid, &status, WNOHANG);
      if (ended == m_pid) {
        m_pid = -1;
        return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return -1;
  }

  void Kill() {
    if (m_pid > 0) {
      kill(m_pid, SIGKILL);
      waitpid(m_pid, nullptr, 0);
      m_pid = -1;
    }
  }

private:
  TestTempFolder m_folder;
  int32_t m_port = 0;
  bool m_ownPort = true;
  std::string m_serversDbFilename;  // empty until WriteServers
  pid_t m_pid = -1;
};

}  // namespace DbServerTest
