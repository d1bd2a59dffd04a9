// The display behind the forms layer: opening it, the GUI message boxes,
// and showing forms on it with FLTK.
//
// A program that wants its message boxes on the display calls
// QorvFormsStart at the start of main (after QorvLocaleStart): when the
// display opens, the foundation's ShowMessageBox shows a window from then
// on; otherwise it keeps writing to the standard error stream. Showing a
// form opens the display itself (and installs the message boxes then).
// Main thread only.
#pragma once

#include <cstdint>
#include <functional>
#include <string>

class TQorvForm;

// Opens the display (QorvFormsOpenDisplay); when it opens, the forms
// layer's message boxes are installed into the application frame.
void QorvFormsStart();
// Removes the hooks and hides every window. The display stays open: a
// process opens one display in its life (FLTK cannot open another).
void QorvFormsEnd();

// Opens the display named by DISPLAY for FLTK, once, and installs the GUI
// message boxes (again after QorvFormsEnd). False when DISPLAY is unset or
// empty or the display cannot be opened (FLTK itself would end the process
// then); later calls give the first answer.
bool QorvFormsOpenDisplay();
bool QorvFormsHasDisplay();
// Waits until the display server has carried out every request sent so
// far (nothing without a display).
void QorvFormsSyncDisplay();

// Chooses the face of the forms' sans-serif font for the calling thread's
// language (a Chinese language needs a face with its characters) and the
// texts of the message boxes' buttons. Run when the display opens; the
// manager runs it again after switching the language.
void QorvFormsUpdateLanguage();

// A message box on the display (the application frame's hook): the
// caption, the text, the MB_* buttons and icon; returns the IDOK ... value
// of the button pressed.
int32_t QorvFormsShowMessageBox(const std::u16string& text, const std::u16string& caption,
                                uint32_t flags);

// Replaces how ShowModal waits for a form: the driver runs while the form
// counts as shown modally and sets its modal result (tests of form logic
// use it to act as the user without a display). An empty function
// restores the display and terminal.
using TQorvModalDriver = std::function<void(TQorvForm&)>;
void QorvFormsSetModalDriver(TQorvModalDriver driver);
const TQorvModalDriver& QorvFormsGetModalDriver();

// Runs the event loop until no form is shown (a program whose main window
// is shown with Show).
void QorvFormsRun();

// The application's main form: shown with a task-bar button of its own,
// the event loop runs until it is closed (other forms still shown then
// are left to their owners). Without a display an error box says that the
// window needs one. Posted work, timers and stop requests (WM_QUIT,
// WM_CLOSE: the main form is closed) are served meanwhile.
void QorvFormsRunMainForm(TQorvForm& form);
// The form QorvFormsRunMainForm runs, while it runs; else null.
TQorvForm* QorvFormsGetMainForm();

// Shows the form's window again when it was hidden or iconified, raises it
// above the others and asks the window manager to activate it (which it
// may refuse). False when the form has no window.
bool QorvFormsBringToFront(TQorvForm& form);
// True when the form's window is the one in front of this program's (the
// last shown, raised or focused) and is not iconified.
bool QorvFormsIsInFront(TQorvForm& form);

// ---- For the layer itself ----
// Takes the calling thread's waiting messages (and the main thread's stop
// signals): true when one of them ends a message loop (WM_QUIT, WM_CLOSE,
// WM_DESTROY: the program is asked to stop); the others are dispatched.
bool QorvFormsStopRequested();
// Builds the form's window, shows it modally and runs the event loop until
// its modal result is set or the window is closed, then destroys the window.
void QorvFormsRunModalOnDisplay(TQorvForm& form);
void QorvFormsShowOnDisplay(TQorvForm& form);
// Destroys the form's window: after the current event while the form still
// counts as shown (closed from its own callback), else at once.
void QorvFormsHideOnDisplay(TQorvForm& form);
