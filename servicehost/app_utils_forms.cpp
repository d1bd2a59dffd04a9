// The application utilities that need windows: the forms layer's screen
// and its window-manager requests.
#include "servicehost/app_utils.h"

#include "platform/forms/forms.h"
#include "platform/forms/forms_display.h"

void BringWindowToFront(TQorvForm* window) {
  if (window == nullptr || window->GetPeer() == nullptr) {
    return;
  }
  if (QorvFormsIsInFront(*window)) {
    return;
  }
  QorvFormsBringToFront(*window);
}

void BringApplicationToFront() {
  TQorvForm* main = QorvFormsGetMainForm();
  if (main != nullptr && main->IsShowing()) {
    BringWindowToFront(main);
  }
}

bool IsModalFormActive() {
  TQorvForm* active = TQorvScreen::GetActiveForm();
  return active != nullptr && active->IsShownModally();
}
