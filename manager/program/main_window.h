// TFormRobotMain: the manager's main window. It shows the servers of
// Servers.xml as a list with their state, and offers through one set of
// actions (main menu, tool bar, the list's pop-up menu) starting and stopping
// the service, its start type, saving, adding, editing and removing entries,
// adding an administrator, opening a web server's pages, the Language menu,
// the home page and (when built) the about box, live update and host-locator
// settings.
//
// What the window knows and decides lives in CRobotMainModel
// (main_window_model.h); this unit binds it to the controls.
//
// There is no notification-area icon on this system (desktops differ): the
// window minimises as any window does; a second start of the manager shows
// and raises it (WM_MANAGER_SHOW); WM_MANAGER_CLOSE closes it without the
// question about unsaved changes.
#pragma once

#include <cstdint>

class CQorvApp;

// Whether the main window exists (a second Run in the same process does
// nothing then).
bool IsRobotMainWindowCreated();
// Opens the display, makes the main window, shows it on the task bar and
// runs the event loop until it closes. False when no display can be opened
// (an error box says so).
bool RunRobotMainWindow(CQorvApp& app);
