// The service host TamselServer: run with "/SERVICE" by the service layer,
// it reads Servers.xml from its program folder, starts the program of every
// enabled entry with the entry's id, waits until the service is told to stop
// and then stops those programs again, waiting (bounded, the setting
// ServerStopWaitSeconds of SystemConfig.cfg, default 30) until they have
// ended before it reports the service stopped.
#pragma once

#include <cstdint>

#include "foundation/app.h"
#include "serverlist/server_list.h"

class CRobotServerApp : public CQorvApp {
public:
  using CQorvApp::CQorvApp;
  int32_t Run() override;
};

// The program's one server list; null before ServerHostStart.
extern CRobotServerList* g_RobotServerList;
void ServerHostStart();
// Stops every server still recorded as started and frees the list.
void ServerHostEnd();

bool LoadServiceHostDll();
void UnloadServiceHostDll();
// Servers.xml of the program folder into g_RobotServerList, then
// StartAllServers; false when the list cannot be loaded.
bool LoadAndStartServers();
// Restart of every enabled entry in list order; a failed start is logged
// ("Start server %s failed." with the program's path) and the next entry
// still starts. True.
bool StartAllServers();
// WM_QUIT to every started server, then a bounded wait for each to end
// (a server still running afterwards is logged); the list is emptied. True.
bool StopAllServers();
