// Test helpers of the manager's dialogs: message boxes recorded instead of
// shown, answered with a chosen button. Tests only.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "foundation/app.h"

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

}  // namespace qorv_manager_test
