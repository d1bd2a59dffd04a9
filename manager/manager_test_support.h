// Test helpers of the manager's dialogs: message boxes recorded instead of
// shown, answered with a chosen button. Tests only.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "foundation/app.h"
#include "foundation/dll_http.h"
#include "foundation/dll_knl.h"
#include "foundation/strings.h"

namespace qorv_manager_test {

struct Box {
  std::u16string text;
  uint32_t flags;
};

// The boxes shown since the last Clear, in order.
inline std::vector<Box>& Boxes() {
  static std::vector<Box> boxes;
  return boxes;
}
// The button every box answers with.
inline int32_t& BoxAnswer() {
  static int32_t answer = IDOK;
  return answer;
}

// While it lives, message boxes are recorded into Boxes() and answered with
// BoxAnswer() (IDOK unless a test sets another).
class RecordedMessageBoxes {
public:
  RecordedMessageBoxes() : m_saved(GetQorvUiHooks()) {
    QorvUiHooks hooks = m_saved;
    hooks.showMessageBox = [](const std::u16string& text, const std::u16string&,
                              uint32_t flags) -> int32_t {
      Boxes().push_back({text, flags});
      return BoxAnswer();
    };
    SetQorvUiHooks(hooks);
    Boxes().clear();
    BoxAnswer() = IDOK;
  }
  ~RecordedMessageBoxes() { SetQorvUiHooks(m_saved); }
  RecordedMessageBoxes(const RecordedMessageBoxes&) = delete;
  RecordedMessageBoxes& operator=(const RecordedMessageBoxes&) = delete;

private:
  QorvUiHooks m_saved;
};

// While it lives, the kernel library (MD5 and digests) and the HTTP client
// library are loaded from the staged dlls folder into the program's
// bindings, as the manager loads them at its start.
class StagedLibraries {
public:
  StagedLibraries() {
    const std::u16string dlls = FromUtf8(QORV_STAGE_DLLS_DIR);
    QorvDllKnlStart();
    QorvDllHttpClientStart();
    m_loaded = g_QorvDllKnl->LoadByName(kQorvKnlFileName, m_error, dlls) &&
               g_QorvDllHttpClient->LoadByName(kQorvHttpFileName, m_error, dlls);
  }
  ~StagedLibraries() {
    QorvDllHttpClientEnd();
    QorvDllKnlEnd();
  }
  StagedLibraries(const StagedLibraries&) = delete;
  StagedLibraries& operator=(const StagedLibraries&) = delete;
  bool IsLoaded() const { return m_loaded; }
  std::string Error() const { return ToUtf8(m_error); }

private:
  bool m_loaded = false;
  std::u16string m_error;
};

}  // namespace qorv_manager_test
