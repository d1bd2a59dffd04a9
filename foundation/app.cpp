/*
 * Holds process-wide application state: the arguments, taken from argv or from /proc/self/cmdline,
 * a lazily derived title, and the UI hooks, with the title and hooks guarded by one lock. Execute
 * runs the optional initialize hook, seeds rand, then calls the virtual Run, and turns any escaped
 * exception into a logged, shown message plus kExceptionExitCode. Message boxes go to the
 * showMessageBox hook when one is set, otherwise to one line on stderr that answers with the
 * choice committing to nothing. Hooks are copied out under the lock, so the callbacks run without
 * holding it.
 */
#include "foundation/app.h"

#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <exception>
#include <fstream>
#include <iterator>

#include "foundation/files.h"
#include "foundation/locks.h"
#include "foundation/log.h"
#include "foundation/strings.h"

namespace {

constexpr uint32_t kButtonMask = 0x0000000F;
constexpr uint32_t kIconMask = 0x000000F0;
constexpr uint32_t MB_ABORTRETRYIGNORE = 0x00000002;
constexpr int32_t IDABORT = 3;

CQorvLock g_appLock;
QorvUiHooks g_hooks;
std::u16string g_title;
bool g_titleSet = false;

// The answer of a box that nobody can click: the choice that commits to
// nothing.
int32_t UnattendedAnswer(uint32_t flags) {
  // Only the low four bits pick the buttons, so icon bits don't matter here; MB_ABORTRETRYIGNORE
  // (2) yields IDABORT, and any button set not listed yields IDCANCEL.
  switch (flags & kButtonMask) {
    case MB_OK: return IDOK;
    case MB_YESNO: return IDNO;
    case MB_ABORTRETRYIGNORE: return IDABORT;
    default: return IDCANCEL;
  }
}

int32_t ShowOnStandardError(const std::u16string& text, const std::u16string& caption,
                            uint32_t flags) {
  std::u16string line = caption;
  line += u": ";
  // The information icon, like any icon not listed, adds no prefix, giving for example "Title:
  // text".
  switch (flags & kIconMask) {
    case MB_ICONERROR: line += u"error: "; break;
    case MB_ICONWARNING: line += u"warning: "; break;
    default: break;
  }
  line += text;
  line += u'\n';
  std::string bytes = ToUtf8(line);
  std::fwrite(bytes.data(), 1, bytes.size(), stderr);
  std::fflush(stderr);
  return UnattendedAnswer(flags);
}

std::vector<std::u16string> ReadProcessArguments() {
  std::vector<std::u16string> arguments;
  std::ifstream file("/proc/self/cmdline", std::ios::binary);
  std::string all((std::istreambuf_iterator<char>(file)), std::istreambuf_iterator<char>());
  size_t start = 0;
  // The file holds each argument followed by a NUL, so "a\0bc\0" splits into "a" and "bc"; a last
  // argument without a NUL is still kept, and an empty or unreadable file gives no arguments.
  while (start < all.size()) {
    size_t end = all.find('\0', start);
    if (end == std::string::npos) {
      end = all.size();
    }
    arguments.push_back(FromUtf8(all.substr(start, end - start)));
    start = end + 1;
  }
  return arguments;
}

// Shows an exception that escaped the program's main body.
void ShowApplicationException(const std::u16string& message) {
  try {
    if (g_QorvLog != nullptr) {
      g_QorvLog->WriteLine(u"Exception: " + message);
    }
    ShowErrorMessageBox(message);
  } catch (...) {
    // Nothing more can be done to report it; the exit code still does.
  }
}

}  // namespace

CQorvApp::CQorvApp() : m_arguments(ReadProcessArguments()) {}

CQorvApp::CQorvApp(int argc, const char* const* argv) {
  // A null argv gives no arguments, and a null entry becomes an empty string so later indices stay
  // aligned with argv.
  for (int i = 0; i < argc && argv != nullptr; ++i) {
    m_arguments.push_back(argv[i] != nullptr ? FromUtf8(argv[i]) : std::u16string());
  }
}

CQorvApp::~CQorvApp() = default;

int32_t CQorvApp::Run() {
  return 0;
}

void CQorvApp::Execute() {
  m_exitCode = 0;
  try {
    QorvUiHooks hooks = GetQorvUiHooks();
    if (hooks.initializeApplication != nullptr) {
      hooks.initializeApplication();
    }
    std::srand(static_cast<unsigned>(std::time(nullptr)));
    m_exitCode = Run();
  } catch (const std::exception& error) {
    ShowApplicationException(FromUtf8(error.what()));
    m_exitCode = kExceptionExitCode;
  } catch (...) {
    ShowApplicationException(std::u16string());
    m_exitCode = kExceptionExitCode;
  }
}

int32_t CQorvApp::GetArgumentCount() const {
  return static_cast<int32_t>(m_arguments.size());
}

std::u16string CQorvApp::GetArgument(int32_t index) const {
  std::u16string out;
  TryGetArgument(index, out);
  return out;
}

bool CQorvApp::TryGetArgument(int32_t index, std::u16string& out) const {
  // An out-of-range index also clears out, which is why GetArgument returns an empty string for
  // it.
  if (index < 0 || index >= GetArgumentCount()) {
    out.clear();
    return false;
  }
  out = m_arguments[static_cast<size_t>(index)];
  return true;
}

void CQorvApp::SetTitle(const std::u16string& title) {
  SetApplicationTitle(title);
}

std::u16string GetApplicationTitle() {
  CQorvAutoLock lock(g_appLock);
  // The title comes from the executable's file name only on the first read, and only if
  // SetApplicationTitle has not run before it.
  if (!g_titleSet) {
    g_title = GetFileTitle(GetExeFileName());
    g_titleSet = true;
  }
  return g_title;
}

void SetApplicationTitle(const std::u16string& title) {
  CQorvAutoLock lock(g_appLock);
  g_title = title;
  g_titleSet = true;
}

void SetQorvUiHooks(const QorvUiHooks& hooks) {
  CQorvAutoLock lock(g_appLock);
  g_hooks = hooks;
}

QorvUiHooks GetQorvUiHooks() {
  CQorvAutoLock lock(g_appLock);
  return g_hooks;
}

int32_t ShowMessageBox(const std::u16string& text, uint32_t flags) {
  // Zero flags fall back to the information icon; a stay-on-top active form adds the topmost and
  // foreground flags so the box is not hidden behind it.
  if (flags == 0) {
    flags = MB_ICONINFORMATION;
  }
  QorvUiHooks hooks = GetQorvUiHooks();
  if (hooks.isActiveFormStayOnTop != nullptr && hooks.isActiveFormStayOnTop()) {
    flags |= MB_TOPMOST | MB_SETFOREGROUND;
  }
  std::u16string caption = GetApplicationTitle();
  if (hooks.showMessageBox != nullptr) {
    return hooks.showMessageBox(text, caption, flags);
  }
  return ShowOnStandardError(text, caption, flags);
}

int32_t ShowErrorMessageBox(const std::u16string& text) {
  return ShowMessageBox(text, MB_ICONERROR);
}
