// TamselWebServer: serves the web front end of one "web_server" entry of
// Servers.xml, whose id is the only argument, until SIGTERM (or SIGINT,
// SIGHUP) asks it to stop.
//
// Its life, top to bottom: language and log; the four support libraries;
// the server list; the entry; the database connection pool, the form key
// and the HTTP listener (StartFromSettings); the wait for the stop; the
// shutdown in the reverse order (host-locator thread, pool, listener, log).
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "foundation/app.h"
#include "foundation/dll_http.h"
#include "foundation/dll_knl.h"
#include "foundation/dll_netclient.h"
#include "foundation/dll_netserver.h"
#include "foundation/files.h"
#include "foundation/heap.h"
#include "foundation/locale.h"
#include "foundation/log.h"
#include "foundation/strings.h"
#include "foundation/threads.h"
#include "platform/thread_messages.h"
#include "serverlist/client_pool.h"
#include "serverlist/host_locator.h"
#include "serverlist/robot_options.h"
#include "serverlist/server_list.h"
#include "support/netserver/netserver_exports.h"
#include "webserver/http/web_form_key.h"
#include "webserver/pages/robot_web_server_handler.h"

namespace {

const char16_t kServerName[] = u"TamselWebServer";
const char16_t kVersion[] = u"1.0";
constexpr int32_t kLogBufferSize = 524288;
constexpr int64_t kLogRotateSize = 104857600;

void Log(const std::u16string& text) {
  if (g_QorvLog != nullptr) {
    g_QorvLog->WriteLine(text);
  }
}

struct LibraryStep {
  CQorvDllInterface* binding;
  const char16_t* fileName;
};

// The four libraries in their loading order.
std::vector<LibraryStep> Libraries() {
  return {{g_QorvDllKnl, kQorvKnlFileName},
          {g_QorvDllNetClient, kQorvNetClientFileName},
          {g_QorvDllHttpClient, kQorvHttpFileName},
          {g_QorvDllNetServer, kQorvNetServerFileName}};
}

bool LoadWebServerDlls() {
  const std::vector<LibraryStep> steps = Libraries();
  for (size_t i = 0; i < steps.size(); ++i) {
    std::u16string error;
    if (!steps[i].binding->LoadByName(steps[i].fileName, error)) {
      Log(error);
      for (size_t j = i; j-- > 0;) {
        steps[j].binding->Unload();
      }
      return false;
    }
  }
  return true;
}

bool UnloadWebServerDlls() {
  const std::vector<LibraryStep> steps = Libraries();
  for (size_t i = steps.size(); i-- > 0;) {
    steps[i].binding->Unload();
  }
  return true;
}

// The address the listener binds: SystemConfig.cfg's "WebServerListenAddress"
// (an IPv4 address, such as 127.0.0.1 to serve this machine only); every
// interface when it is not set.
void ApplyListenAddress() {
  if (g_SystemConfig == nullptr) {
    return;
  }
  CQorvAutoLock guard(g_SystemConfig->Lock);
  CQorvVariant value;
  if (g_SystemConfig->Items.GetValue(u"WebServerListenAddress", value) &&
      !value.GetString().empty()) {
    setenv(QORV_LISTEN_ADDRESS_VARIABLE, ToUtf8(value.GetString()).c_str(), 1);
  }
}

// How long a new connection may stay silent before the listener closes
// it: SystemConfig.cfg's "WebServerFirstDataTimeout" in seconds (above 0),
// handed to the TCP server library; its own default (10 s) otherwise.
void ApplyFirstDataTimeout() {
  if (g_SystemConfig == nullptr) {
    return;
  }
  CQorvAutoLock guard(g_SystemConfig->Lock);
  CQorvVariant value;
  if (g_SystemConfig->Items.GetValue(u"WebServerFirstDataTimeout", value) && value.AsInt() > 0 &&
      value.AsInt() <= INT32_MAX / 1000) {
    setenv(QORV_FIRST_DATA_MS_VARIABLE, std::to_string(value.AsInt() * 1000).c_str(), 1);
  }
}

// The key of the visitors' form tokens from the program folder's key file
// (made there at the first start), so that forms given out before a
// restart are still taken after it; the log says when the file could not
// be used (the key then lasts until the program ends).
void UseFormKeyFile() {
  std::u16string note;
  QorvUseFormKeyFile(GetExeDir() + kQorvFormKeyFileName, note);
  if (!note.empty()) {
    Log(note);
  }
}

bool StartWebServer(int32_t port, const std::u16string& userRootDir, bool writeLog,
                    const std::u16string& dynamicPageFolder) {
  FreeWebServer();
  ApplyListenAddress();
  ApplyFirstDataTimeout();
  UseFormKeyFile();
  auto* handler = new CRobotWebServerHandler();
  g_WebServer = handler;
  const std::u16string exeDir = GetExeDir();
  const std::u16string webRoot = exeDir + u"../../TamselWWW/";
  const std::u16string accessLog = exeDir + u"../logs/" + std::u16string(kServerName) + u"_WWW.log";
  if (!handler->Start(port, kServerName, QorvTranslate(u"Tamsel Server"), kVersion, webRoot,
                      userRootDir, writeLog, accessLog, dynamicPageFolder)) {
    FreeWebServer();
    return false;
  }
  return true;
}

bool StartFromSettings(CRobotWebProcessParamItem& entry) {
  if (entry.GetServerAddr().empty()) {
    Log(QorvTranslate(u"The database server address can't be empty."));
    return false;
  }
  g_RobotClientManager->SetConnectInfo(entry.GetServerAddr(), entry.GetUsername(),
                                       entry.GetPassword());
  // The pool's own mark, kept across restarts (one file per web entry):
  // with it the database server knows the pool's logins of its account
  // from any other program's at its address.
  g_RobotClientManager->SetMarkFile(
      GetExeDir() + u"TamselWebServer_" + entry.GetIdText() + u".mark");
  const int32_t port = entry.GetListenPort();
  const bool started = StartWebServer(port, entry.GetUserRootDir(), entry.GetWriteWebLog(),
                                      entry.GetDynamicPageFolder());
  Log(QorvFormatText(started ? u"Start web server at port %d success."
                             : u"Start web server at port %d failed.",
                     port));
  if (!started) {
    return false;
  }
  if (entry.GetQxlAutoRun()) {
    entry.SetQxlListenPort(port);
    entry.SetQxlAppStringId(u"TamselWeb");
    SetQxlUpdateUrl(entry);
    StartQxlUpdateThread();
  }
  return true;
}

bool ShutdownWebServer() {
  StopQxlUpdateThread();
  g_RobotClientManager->CloseAll();
  FreeWebServer();
  Log(QorvTranslate(u"Shutdown web server success."));
  if (g_QorvLog != nullptr) {
    g_QorvLog->Close();
  }
  return true;
}

class CRobotWebServerApp : public CQorvApp {
public:
  using CQorvApp::CQorvApp;

  int32_t Run() override {
    g_QorvLocale->LoadLanguage();
    SetTitle(QorvTranslate(kServerName));
    g_QorvLog->SetSoftware(kServerName);
    g_QorvLog->SetVersion(kVersion);
    g_QorvLog->SetBufferSize(kLogBufferSize);
    g_QorvLog->MaxSize.Set(kLogRotateSize);
    g_QorvLog->OpenDefault(u"");

    if (!LoadWebServerDlls()) {
      return 1;
    }
    CRobotServerList servers;
    const int32_t code = RunWithLibraries(servers);
    UnloadWebServerDlls();
    servers.StopAll();
    servers.FreeAll();
    return code;
  }

private:
  int32_t RunWithLibraries(CRobotServerList& servers) {
    const std::u16string path = GetExeDir() + kRobotServersFileName;
    if (!servers.LoadFromFile(path)) {
      Log(QorvFormatText(u"Can't load servers config file %s.", path));
      return 1;
    }
    if (GetArgumentCount() < 2) {
      ShowErrorMessageBox(QorvTranslate(u"This execute file must run with proper parameter."));
      return 0;
    }
    const int32_t id = CQorvStrings::StringToInt(GetArgument(1));
    CRobotProcessParamItem* entry = servers.FindById(id);
    if (entry == nullptr) {
      Log(QorvFormatText(u"The server settings ID equals %d doesn't exist.", id));
      return 1;
    }
    auto* web = entry->IsWebServer() ? dynamic_cast<CRobotWebProcessParamItem*>(entry) : nullptr;
    if (web == nullptr) {
      Log(QorvFormatText(u"The server settings assign by ID equals %d is not a web server.",
                         static_cast<int32_t>(entry->GetId())));
      return 1;
    }
    if (!StartFromSettings(*web)) {
      FreeWebServer();
      return 1;
    }
    RunMessageLoop();
    ShutdownWebServer();
    return 0;
  }
};

}  // namespace

int main(int argc, char** argv) {
  // Signals are blocked before any thread starts, so a stop reaches the
  // main thread's loop and the shutdown runs in order.
  if (!PlatformInitServerProcess()) {
    std::fprintf(stderr, "TamselWebServer: cannot prepare the process's signals\n");
    return 1;
  }
  ProcessHeapKeepFreedMemory();
  QorvLocaleStart();
  QorvLogStart();
  SystemConfigStart();
  QorvDllKnlStart();
  QorvDllNetClientStart();
  QorvDllHttpClientStart();
  QorvDllNetServerStart();
  QorvHostLocatorStart();
  RobotOptionsStart();
  RobotClientManagerStart();
  {
    CQorvAutoLock guard(g_SystemConfig->Lock);
    g_SystemConfig->Loaded =
        g_SystemConfig->Items.LoadFromFile(false, GetExeDir() + u"SystemConfig.cfg") ? 1 : 0;
  }

  CRobotWebServerApp app(argc, argv);
  app.Execute();

  FreeWebServer();
  RobotClientManagerEnd();
  RobotOptionsEnd();
  QorvHostLocatorEnd();
  QorvDllNetServerEnd();
  QorvDllHttpClientEnd();
  QorvDllNetClientEnd();
  QorvDllKnlEnd();
  SystemConfigEnd();
  QorvLogEnd();
  QorvLocaleEnd();
  return app.GetExitCode();
}
