// The service host TamselServer: run with "/SERVICE" by the service layer,
// it reads Servers.xml from its program folder, starts the program of every
// enabled entry with the entry's id and reports the service running once
// each listens (server_watch.h: a server that fails first fails the start,
// with its reason). While the service runs it starts a server that ended
// again (given up after a few quick failures). When the service is told to
// stop it stops those programs, waiting (bounded, the setting
// ServerStopWaitSeconds of SystemConfig.cfg, default 30) until they have
// ended before it reports the service stopped.
#pragma once

#include <cstdint>

#include <string>

#include "foundation/app.h"
#include "serverlist/server_list.h"

class CRobotServerWatch;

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
// Servers.xml of the program folder into g_RobotServerList, then the
// program of every enabled entry started in list order (a failed start is
// logged, "Start server %s failed." with the program's path, and the next
// entry still starts). False, with the reason in failure, when the list
// cannot be loaded or a program could not be started.
bool LoadAndStartServers(CRobotServerWatch& watch, std::u16string& failure);
// WM_QUIT to every started server, then a bounded wait for each to end
// (a server still running afterwards is logged); the list is emptied. True.
bool StopAllServers();
