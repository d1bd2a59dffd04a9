// TamselServer: the program of the system's service.
//
//   TamselServer /SERVICE   started by the service layer (the folder registry
//                           or systemd): starts every enabled server of
//                           Servers.xml and stops them when the service stops
//   TamselServer            without the switch: an error box, exit code 0
//
// Exit codes: 0 a normal end (also when another copy runs already); 1 when
// qorvknl cannot be loaded or Servers.xml cannot be read.
#include <cstdio>

#include "foundation/dll_knl.h"
#include "foundation/locale.h"
#include "foundation/log.h"
#include "platform/thread_messages.h"
#include "serverlist/server_list.h"
#include "servicehost/qorv_service.h"
#include "servicehost/server_app.h"

int main(int argc, char** argv) {
  if (!PlatformInitServerProcess()) {
    std::fprintf(stderr, "TamselServer: the process could not be prepared.\n");
    return 1;
  }
  QorvLocaleStart();
  QorvLogStart();
  QorvDllKnlStart();
  SystemConfigStart();
  QorvServiceStart();
  ServerHostStart();

  int32_t code = 0;
  {
    CRobotServerApp app(argc, argv);
    app.Execute();
    code = app.GetExitCode();
  }

  ServerHostEnd();
  QorvServiceEnd();
  SystemConfigEnd();
  QorvDllKnlEnd();
  QorvLogEnd();
  QorvLocaleEnd();
  return code;
}
