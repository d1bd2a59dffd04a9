// Small utilities of the application unit that the manager and the service
// host share: the privilege set-up, the system test, the single-instance
// test, opening a document or address, a message box over the application
// and the text of the last system error.
#pragma once

#include <cstdint>
#include <string>

class TQorvForm;

// Nothing to enable on this system (no privilege is needed by the callers):
// true.
bool EnableSystemPrivileges();
// True: every system this runs on has the service control layer.
bool IsWindowsNT();
// Whether another process of this executable (same path, compared in lower
// case) runs; the first call in a process asks the system, later calls
// answer true.
bool IsAppAlreadyRunning();
// The first call in a process takes the named instance lock (kept until the
// process ends) and answers whether another process holds it; later calls
// answer true without asking the system. The lock is a file lock in the
// user's private runtime folder (platform/private_folder.h), so only a
// process of the same user can hold it; without such a folder no lock is
// taken and the answer is false.
bool CreateInstanceMutex(const std::u16string& name);
// Opens an http or https address, or an existing local file or folder, with
// the desktop's opener (xdg-open), the target as one argument. The operation,
// parameters and directory are not used. False for anything else or when
// the opener cannot be started.
bool ShellOpen(const std::u16string& operation, const std::u16string& file,
               const std::u16string& parameters, const std::u16string& directory);
// A message box captioned with the application title; flags 0 become
// MB_ICONINFORMATION.
int32_t ShowApplicationMessageBox(const std::u16string& text, uint32_t flags);
// The system's text for the last error of the calling thread (errno); ""
// when there is none.
std::u16string GetLastErrorText();
// The text with a-z turned into A-Z (the command-line switches are looked
// for in the upper-cased argument).
std::u16string UpperCaseAscii(std::u16string text);

// ---- The members that need windows (app_utils_forms.cpp, in the library
// qorvappforms that links the forms layer; the service host has no
// windows and does not link it) ----

// Brings the form's window to the front: nothing when it already is the
// window in front; otherwise shows it again when hidden or iconified,
// raises it and asks the window manager to activate it (which a window
// manager may refuse). Nothing for a null form or a form without a window.
void BringWindowToFront(TQorvForm* window);
// Brings the application's main form (the one CQorvApp::
// CreateMainFormAndRun runs) to the front, only when it is shown.
void BringApplicationToFront();
// True when the active form (the one in front) is shown modally.
bool IsModalFormActive();
