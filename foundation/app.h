// The application frame of every program, message boxes with the
// application title, and (through datetime.h) the date-time helpers.
//
// A program derives from CQorvApp, puts its main body into Run, and its
// entry point does:
//   CRobotServerApp app(argc, argv);
//   app.Execute();
//   return app.GetExitCode();
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "foundation/datetime.h"
#include "platform/windows_constants.h"

class TQorvApplication;
class TQorvForm;
// The forms layer's (platform/forms): its application object, and its loop
// for a main form (see CQorvApp::CreateMainFormAndRun).
TQorvApplication* QorvApplication();
void QorvFormsRunMainForm(TQorvForm& form);

class CQorvApp {
public:
  // The arguments of the process's own command line (/proc/self/cmdline).
  CQorvApp();
  // The arguments as main received them (UTF-8, decoded leniently).
  CQorvApp(int argc, const char* const* argv);
  // The program's main body; returns the exit code.
  virtual int32_t Run();
  virtual ~CQorvApp();

  CQorvApp(const CQorvApp&) = delete;
  CQorvApp& operator=(const CQorvApp&) = delete;

  // Prepares the application (the GUI layer when one is installed, the
  // random seed), runs Run and keeps its result as the exit code. An
  // exception that escapes is shown in an error box (and written to the
  // program log when one is open), and the exit code becomes
  // kExceptionExitCode, so a supervisor sees the failure.
  void Execute();
  int32_t GetExitCode() const { return m_exitCode; }

  // The number of arguments, the program's own path (argument 0) included.
  int32_t GetArgumentCount() const;
  // The argument's text; empty for an index outside 0 to count - 1.
  std::u16string GetArgument(int32_t index) const;
  bool TryGetArgument(int32_t index, std::u16string& out) const;

  // The application title: the caption of message boxes.
  void SetTitle(const std::u16string& title);

  // Makes the main form of the class TForm into form (owned by the forms
  // layer's application object; its create event runs), shows it with a
  // task-bar button of its own and runs the message loop until it closes.
  // Without a display an error box says that the window needs one. Needs
  // the forms layer: the caller includes platform/forms/forms.h and links
  // qorvforms. Use: CreateMainFormAndRun<TFormRobotMain>(m_mainForm), with
  // a TQorvFormPtr<TFormRobotMain> m_mainForm.
  template <typename TForm, typename TFormPtr>
  void CreateMainFormAndRun(TFormPtr& form) {
    form = TForm::template MakeForm<TForm>(QorvApplication());
    QorvFormsRunMainForm(*form);
  }

  static constexpr int32_t kExceptionExitCode = 1;

protected:
  int32_t m_exitCode = 0;

private:
  std::vector<std::u16string> m_arguments;
};

// The application title of the process; the program file's title until a
// title is set.
std::u16string GetApplicationTitle();
void SetApplicationTitle(const std::u16string& title);

// Shows a message box captioned with the application title and returns the
// identifier of the button pressed (IDOK, IDCANCEL, IDYES, IDNO ...). Flags
// are the MB_* values; 0 means MB_ICONINFORMATION. MB_TOPMOST and
// MB_SETFOREGROUND are added when the active form stays on top.
int32_t ShowMessageBox(const std::u16string& text, uint32_t flags);
// ShowMessageBox with MB_ICONERROR.
int32_t ShowErrorMessageBox(const std::u16string& text);

// The user-interface layer behind the frame. Without one installed
// (server programs, tests) message boxes are written to the standard error
// stream and answered at once without committing to anything: IDOK for a
// box with only OK, IDNO for Yes/No, IDCANCEL where Cancel is offered. The
// forms layer installs its own functions; a null member keeps the default.
struct QorvUiHooks {
  // Shows the box; returns the button pressed.
  int32_t (*showMessageBox)(const std::u16string& text, const std::u16string& caption,
                            uint32_t flags) = nullptr;
  // True when the active form has the stay-on-top style.
  bool (*isActiveFormStayOnTop)() = nullptr;
  // Prepares the GUI application object (run by Execute before Run).
  void (*initializeApplication)() = nullptr;
};
void SetQorvUiHooks(const QorvUiHooks& hooks);
QorvUiHooks GetQorvUiHooks();
