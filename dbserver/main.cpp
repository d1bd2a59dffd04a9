// TamselDbServer: the server process that owns one knowledge base.
//
//   TamselDbServer <entry id>            serve the socket-XML protocol on the
//                                        port of that "db_server" entry of
//                                        Servers.xml until SIGTERM (WM_QUIT)
//                                        or SIGINT/SIGHUP (WM_CLOSE)
//   TamselDbServer <entry id> /ADDADMIN  add an administrator to the entry's
//                                        knowledge base and end
//
// Life of the server, top to bottom: open the log, load the language, load
// the libraries, read Servers.xml, find the entry, open the knowledge base,
// start the engine, listen, wait for the stop, then shut down in reverse:
// parsing task, host-locator thread, command server, knowledge base, log,
// plug-ins; the libraries last.
//
// Settings (SystemConfig.cfg in the program folder, key=value):
//   DbServerListenAddress        the IPv4 address the command server binds
//                                (default 127.0.0.1; 0.0.0.0 for every one)
//   DbServerMaxConnections       open connections at most (default 1024)
//   DbServerMaxRunningCommands   commands carried out at once (default 64)
//   DbServerConnectionsPerAccount, DbServerConnectionsPerAddress,
//   DbServerOrdinaryConnections  logged-in connections of accounts without an
//                                administrator purview: of one account, from
//                                one address, in all (default 16, 64 and
//                                three quarters of DbServerMaxConnections;
//                                0: no bound)
//   DbServerLoginDelayMs, DbServerLoginMaxDelayMs
//                                the wait after a failed password try and
//                                its bound (default 250 and 8000)
//   EngineArticleCacheLimit, EngineTalkCacheLimit, EngineKeywordCacheBytes
//                                the bounds of the engine's caches
// The knowledge base's password, when it is keyed, is read from
// DatabasePasswords.cfg in the program folder (owner-only). The places where
// accounts logged in (addresses, and browser marks as hashes) are kept
// beside the knowledge base, in its file name with ".places" added
// (owner-only; login_places_file.h).
//
// Exit codes: 0 a normal end (or an administrator added); 1 when the server
// could not serve: a library that failed to load, Servers.xml unreadable, a
// missing argument, no such database entry, the knowledge base not opened,
// the port not listened on, or the add-administrator dialog not completed.
#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "dbserver/commands/db_socket_server.h"
#include "dbserver/dialogs/add_admin_dialog.h"
#include "dbserver/engine/robot_lib.h"
#include "dbserver/storage/database_password.h"
#include "dbserver/storage/robot_db.h"
#include "foundation/app.h"
#include "foundation/dll_http.h"
#include "foundation/dll_knl.h"
#include "foundation/dll_netclient.h"
#include "foundation/dll_netserver.h"
#include "foundation/files.h"
#include "foundation/keyvalue.h"
#include "foundation/locale.h"
#include "foundation/log.h"
#include "foundation/strings.h"
#include "foundation/threads.h"
#include "platform/thread_messages.h"
#include "serverlist/host_locator.h"
#include "serverlist/robot_options.h"
#include "serverlist/server_entries.h"
#include "serverlist/server_list.h"

namespace {

constexpr char16_t kSoftwareName[] = u"TamselDbServer";
constexpr char16_t kQxlAppStringId[] = u"TamselDb";
constexpr int64_t kLogRotationBytes = 104857600;

// The program's own settings, from SystemConfig.cfg.
struct DbServerSettings {
  std::u16string listenAddress = u"127.0.0.1";
  CQorvSocketXmlServerLimits limits;
  // Logged-in connections of ordinary accounts in all, -1 until read (then
  // into the limits; three quarters of the maximum unless set).
  int32_t ordinaryConnections = -1;
  CQorvLoginThrottle::Settings loginThrottle;
};

DbServerSettings g_settings;

void Log(const std::u16string& text) {
  if (g_QorvLog != nullptr) {
    g_QorvLog->WriteLine(text);
  }
}

// A failure the operator must see even when nobody reads the log: the log
// and the standard error stream.
void LogAndReport(const std::u16string& text) {
  Log(text);
  std::fprintf(stderr, "%s: %s\n", ToUtf8(kSoftwareName).c_str(), ToUtf8(text).c_str());
}

void ReadSettings() {
  CQorvKeyValueContainer file;
  if (!file.LoadFromFile(false, GetExeDir() + u"SystemConfig.cfg")) {
    return;
  }
  CQorvVariant value;
  if (file.GetValue(u"DbServerListenAddress", value) && !value.GetString().empty()) {
    g_settings.listenAddress = value.GetString();
  }
  auto readPositive = [&](const char16_t* key, int32_t& out) {
    if (file.GetValue(key, value) && value.AsInt() > 0) {
      out = value.AsInt();
    }
  };
  readPositive(u"DbServerMaxConnections", g_settings.limits.maxConnections);
  readPositive(u"DbServerMaxRunningCommands", g_settings.limits.maxRunningCommands);
  auto readCount = [&](const char16_t* key, int32_t& out) {
    if (file.GetValue(key, value) && value.AsInt() >= 0) {
      out = value.AsInt();
    }
  };
  readCount(u"DbServerConnectionsPerAccount", g_settings.limits.accountConnections);
  readCount(u"DbServerConnectionsPerAddress", g_settings.limits.addressConnections);
  readCount(u"DbServerOrdinaryConnections", g_settings.ordinaryConnections);
  g_settings.limits.ordinaryConnections =
      g_settings.ordinaryConnections >= 0
          ? g_settings.ordinaryConnections
          : static_cast<int32_t>(
                std::max<int64_t>(1, int64_t{g_settings.limits.maxConnections} * 3 / 4));
  int32_t answerMegabytes = kQorvDefaultAnswerMegabytes;
  readPositive(u"DbServerAnswerMegabytes", answerMegabytes);
  g_settings.limits.answerBytes = int64_t{answerMegabytes} << 20;
  // The shares of ordinary accounts: parts of the two settings above
  // unless set (0: no bound).
  int32_t accountAnswerMegabytes = std::max(1, answerMegabytes / 8);
  int32_t ordinaryAnswerMegabytes = std::max(1, answerMegabytes / 2);
  readCount(u"DbServerAccountAnswerMegabytes", accountAnswerMegabytes);
  readCount(u"DbServerOrdinaryAnswerMegabytes", ordinaryAnswerMegabytes);
  g_settings.limits.accountAnswerBytes = int64_t{accountAnswerMegabytes} << 20;
  g_settings.limits.ordinaryAnswerBytes = int64_t{ordinaryAnswerMegabytes} << 20;
  const int32_t places = g_settings.limits.maxRunningCommands;
  g_settings.limits.accountCommands = std::max(1, places / 8);
  g_settings.limits.ordinaryCommands = std::max(1, places * 3 / 4);
  readCount(u"DbServerAccountRunningCommands", g_settings.limits.accountCommands);
  readCount(u"DbServerOrdinaryRunningCommands", g_settings.limits.ordinaryCommands);
  readCount(u"DbServerAnswerMinBytesPerSecond", g_settings.limits.answerMinBytesPerSecond);
  ReadLoginThrottleSettings(file, g_settings.loginThrottle);
  CRobotCacheLimits cacheLimits;
  cacheLimits.ReadFrom(file);
  for (const std::u16string& notice : CRobotCacheLimits::RetiredKeyNotices(file)) {
    Log(notice);
  }
  g_RobotLib->SetCacheLimits(cacheLimits);
  CRobotUploadLimits uploadLimits;
  uploadLimits.ReadFrom(file);
  g_RobotLib->SetUploadLimits(uploadLimits);
}

bool LoadDbServerDlls() {
  const std::u16string folder = GetQorvDllFolder();
  std::u16string error;
  if (!g_RobotDB->LoadDll(folder, error)) {
    LogAndReport(error);
    return false;
  }
  CQorvDllInterface* bindings[] = {g_QorvDllKnl, g_QorvDllNetClient, g_QorvDllHttpClient,
                                   g_QorvDllNetServer};
  const char16_t* names[] = {kQorvKnlFileName, kQorvNetClientFileName, kQorvHttpFileName,
                             kQorvNetServerFileName};
  for (size_t i = 0; i < 4; ++i) {
    if (!bindings[i]->LoadByName(names[i], error, folder)) {
      LogAndReport(error);
      g_RobotDB->UnloadDll();
      for (size_t j = i; j > 0; --j) {
        bindings[j - 1]->Unload();
      }
      return false;
    }
  }
  return true;
}

bool UnloadDbServerDlls() {
  g_QorvDllNetServer->Unload();
  g_QorvDllHttpClient->Unload();
  g_QorvDllNetClient->Unload();
  g_QorvDllKnl->Unload();
  g_RobotDB->UnloadDll();
  return true;
}

bool OpenRobotDatabase(const std::u16string& fileName, std::u16string& error) {
  // A relative name lies in the program folder, whatever folder the server
  // was started from (the service host does not choose one).
  const std::u16string path = ExpandProgramPath(fileName);
  std::u16string password;
  bool opened = LoadDatabasePasswordForProgram(fileName, password, error) &&
                g_RobotDB->OpenKnowledgeBase(path, password, error);
  std::fill(password.begin(), password.end(), u'\0');
  if (!opened) {
    LogAndReport(
        QorvFormatText(u"Open database %s failed,the error msg is \"%s\".", path, error));
    return false;
  }
  Log(QorvFormatText(u"Open database %s success.", path));
  return true;
}

bool CloseKnowledgeBase() {
  const std::u16string name = g_RobotDB->GetFileName();
  bool closed = g_RobotDB->CloseQuiet();
  Log(QorvFormatText(closed ? u"Close database %s success." : u"Close database %s failed.", name));
  return closed;
}

bool StartDbServer(CRobotDbProcessParamItem& entry) {
  std::u16string error;
  if (!OpenRobotDatabase(entry.GetDbFilename(), error)) {
    return false;
  }
  // The word lists and the options: the server runs with what loaded.
  if (!g_RobotLib->Init(error)) {
    Log(error);
  }
  if (!g_RobotLib->LoadOptions(error)) {
    Log(error);
  }
  // The "geturl" plug-in fetches only what SystemConfig.cfg allows (off
  // when the file cannot be read).
  g_RobotLib->GetPluginManager().LoadGetUrlSettings();
  // The command server binds the address of the settings, and bounds the
  // logged-in connections of ordinary accounts by them.
  setenv(QORV_LISTEN_ADDRESS_VARIABLE, ToUtf8(g_settings.listenAddress).c_str(), 1);
  const CQorvSocketXmlServerLimits& limits = g_settings.limits;
  setenv(QORV_ACCOUNT_CONNECTIONS_VARIABLE, std::to_string(limits.accountConnections).c_str(), 1);
  setenv(QORV_ADDRESS_CONNECTIONS_VARIABLE, std::to_string(limits.addressConnections).c_str(), 1);
  setenv(QORV_ORDINARY_CONNECTIONS_VARIABLE, std::to_string(limits.ordinaryConnections).c_str(),
         1);
  // The places where accounts logged in are kept beside the knowledge
  // base, so a restart does not make every owner (and the web server's
  // pool) a stranger.
  g_settings.loginThrottle.placesFile = ExpandProgramPath(entry.GetDbFilename()) + u".places";
  if (!StartDbSocketServer(entry.GetListenPort(), g_settings.limits, g_settings.loginThrottle)) {
    std::fprintf(stderr, "%s: %s\n", ToUtf8(kSoftwareName).c_str(),
                 ToUtf8(QorvFormatText(u"Start socket server at port %d failed.",
                                       entry.GetListenPort()))
                     .c_str());
    return false;
  }
  if (entry.GetQxlAutoRun()) {
    entry.SetQxlListenPort(entry.GetListenPort());
    entry.SetQxlAppStringId(kQxlAppStringId);
    SetQxlUpdateUrl(entry);
    StartQxlUpdateThread();
  }
  return true;
}

bool ShutdownDbServer() {
  g_RobotLib->StopParseTask();
  StopQxlUpdateThread();
  StopDbSocketServer();
  CloseKnowledgeBase();
  g_QorvLog->Close();
  return true;
}

class CRobotDbServerApp : public CQorvApp {
public:
  using CQorvApp::CQorvApp;
  int32_t Run() override;

private:
  int32_t RunWithList(CRobotServerList& list);
};

int32_t CRobotDbServerApp::Run() {
  g_QorvLog->SetSoftware(kSoftwareName);
  g_QorvLog->SetVersion(GetAppVersion());
  g_QorvLog->OpenDefault(u"");
  g_QorvLog->MaxSize.Set(kLogRotationBytes);
  g_QorvLocale->LoadLanguage();
  SetTitle(QorvTranslate(kSoftwareName));
  ReadSettings();

  // A supervisor must see that the server never served: 1, not 0.
  if (!LoadDbServerDlls()) {
    return 1;
  }
  CRobotServerList list;
  int32_t code = RunWithList(list);
  UnloadDbServerDlls();
  list.FreeAll();
  return code;
}

int32_t CRobotDbServerApp::RunWithList(CRobotServerList& list) {
  const std::u16string listPath = GetExeDir() + kRobotServersFileName;
  if (!list.LoadFromFile(listPath)) {
    LogAndReport(QorvFormatText(u"Can't load servers config file %s.", listPath));
    return 1;
  }
  if (GetArgumentCount() < 2) {
    Log(QorvTranslate(u"This execute file must run with proper parameter."));
    ShowErrorMessageBox(QorvTranslate(u"This execute file must run with proper parameter."));
    return 1;
  }
  const int32_t id = CQorvStrings::StringToInt(GetArgument(1));
  CRobotProcessParamItem* found = list.FindById(id);
  if (found == nullptr) {
    LogAndReport(QorvFormatText(u"The server settings ID equals %d doesn't exist.", id));
    return 1;
  }
  if (!found->IsDbServer()) {
    LogAndReport(QorvFormatText(
        u"The server settings assign by ID equals %d is not a database server.", found->GetId()));
    return 1;
  }
  auto& entry = static_cast<CRobotDbProcessParamItem&>(*found);
  std::u16string mode = GetArgument(2);
  CQorvStrings::LowerCaseAscii(mode);  // the switch in any letter case
  if (GetArgumentCount() == 3 && mode == u"/addadmin") {
    std::u16string error;
    if (!OpenRobotDatabase(entry.GetDbFilename(), error)) {
      CloseKnowledgeBase();
      ShowErrorMessageBox(error);
      return 1;
    }
    bool added = ShowAddAdminDialog();
    CloseKnowledgeBase();
    return added ? 0 : 1;
  }
  if (!StartDbServer(entry)) {
    return 1;
  }
  RunMessageLoop();
  ShutdownDbServer();
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  if (!PlatformInitServerProcess()) {
    std::fprintf(stderr, "TamselDbServer: the process could not be prepared.\n");
    return 1;
  }
  QorvLocaleStart();
  QorvLogStart();
  QorvDllKnlStart();
  QorvDllNetClientStart();
  QorvDllHttpClientStart();
  QorvDllNetServerStart();
  SystemConfigStart();
  RobotOptionsStart();
  QorvHostLocatorStart();
  RobotDBStart();
  RobotLibStart();

  int32_t code = 0;
  {
    CRobotDbServerApp app(argc, argv);
    app.Execute();
    code = app.GetExitCode();
  }

  RobotLibEnd();
  RobotDBEnd();
  QorvHostLocatorEnd();
  RobotOptionsEnd();
  SystemConfigEnd();
  QorvDllNetServerEnd();
  QorvDllHttpClientEnd();
  QorvDllNetClientEnd();
  QorvDllKnlEnd();
  QorvLogEnd();
  QorvLocaleEnd();
  return code;
}
