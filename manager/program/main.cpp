// TamselManager: the operator's desktop program (see manager_app.h for its
// switches and exit codes).
//
// The process-wide objects are made here in a fixed order and destroyed in
// the reverse one. SIGTERM, SIGINT and SIGHUP are read by the main thread's
// loop (they close the main window as a close request does).
#include <cstdio>

#include "foundation/dll_http.h"
#include "foundation/dll_knl.h"
#include "foundation/dll_netclient.h"
#include "foundation/locale.h"
#include "foundation/log.h"
#include "foundation/threads.h"
#include "manager/program/manager_app.h"
#include "platform/thread_messages.h"
#include "serverlist/server_list.h"
#include "servicehost/qorv_service.h"

int main(int argc, char** argv) {
  if (!PlatformInitServerProcess()) {
    std::fprintf(stderr, "TamselManager: the process could not be prepared.\n");
    return 1;
  }
  QorvLocaleStart();
  QorvLogStart();
  QorvDllKnlStart();
  QorvDllNetClientStart();
  QorvDllHttpClientStart();
  QorvTrellanStartup();
  SystemConfigStart();
  QorvServiceStart();

  int32_t code = 0;
  {
    CRobotManagerApp app(argc, argv);
    app.Execute();
    code = app.GetExitCode();
  }

  QorvServiceEnd();
  SystemConfigEnd();
  QorvTrellanCleanup();
  QorvDllHttpClientEnd();
  QorvDllNetClientEnd();
  QorvDllKnlEnd();
  QorvLogEnd();
  QorvLocaleEnd();
  return code;
}
