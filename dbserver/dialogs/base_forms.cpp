/*
 * Builds the two base forms and routes their events. The platform's Do* overrides call the Form*
 * handlers, and wheel turns go through Handle*, so a derived form reports whether it used a turn.
 * The dialog frame creates its panels and buttons, translates their captions at creation and lays
 * the buttons out again on every resize. It lets OK close the dialog only after CheckInput and
 * then ApplyInput pass. GetModalOwner picks the owner of a new modal dialog from the form that is
 * active now.
 */
#include "dbserver/dialogs/base_forms.h"

#include "foundation/numbers.h"

// ---- TFormQorvBaseForm ----

TFormQorvBaseForm::TFormQorvBaseForm(TQorvComponent* owner) : TQorvForm(owner) {
  SetClientSize(447, 201);
  SetFont(TQorvFont{u"Tahoma", 15, false});
  SetCentered(true);
}

// handled is only ever set to true, never back to false, so a value the caller set before this
// turn survives a turn the form did not use.
void TFormQorvBaseForm::FormMouseWheelDown(uint32_t shift, bool& handled, int32_t x, int32_t y) {
  if (HandleMouseWheelDown(shift, x, y)) {
    handled = true;
  }
}

void TFormQorvBaseForm::FormMouseWheelUp(uint32_t shift, bool& handled, int32_t x, int32_t y) {
  if (HandleMouseWheelUp(shift, x, y)) {
    handled = true;
  }
}

// By default the form uses no wheel turn, so handled stays as the caller passed it.
bool TFormQorvBaseForm::HandleMouseWheelDown(uint32_t, int32_t, int32_t) { return false; }

bool TFormQorvBaseForm::HandleMouseWheelUp(uint32_t, int32_t, int32_t) { return false; }

// down picks the handler; handled is passed through by reference, so the derived Handle* override
// decides it.
void TFormQorvBaseForm::DoMouseWheel(bool down, uint32_t shift, int32_t x, int32_t y,
                                     bool& handled) {
  if (down) {
    FormMouseWheelDown(shift, handled, x, y);
  } else {
    FormMouseWheelUp(shift, handled, x, y);
  }
}

// ---- TFormQorvBaseDialogForm ----

TFormQorvBaseDialogForm::TFormQorvBaseDialogForm(TQorvComponent* owner)
    : TFormQorvBaseForm(owner) {
  SetClientSize(457, 298);
  SetBorderStyle(TQorvBorderStyle::kDialog);
  SetCaption(u"FormQorvBaseDialogForm");
  // The smaller font is used only by the two buttons.
  const TQorvFont small{u"Tahoma", 12, false};

  // Added top, main, bottom: the order of the Tab key.
  PanelTop = Add<TQorvPanel>(u"PanelTop");
  PanelTop->SetBounds({0, 0, 457, 41});
  PanelTop->SetAlign(TQorvAlign::kTop);
  LabelStatus = PanelTop->Add<TQorvLabel>(u"LabelStatus");
  LabelStatus->SetBounds({8, 13, 73, 14});
  LabelStatus->SetFont(TQorvFont{u"Tahoma", 12, true});
  LabelStatus->SetCaption(u"LabelStatus");

  // The main panel starts at 41, where the top panel ends, and is 216 high, so it ends at 257
  // where the bottom panel starts (41 + 216 + 41 = 298).
  PanelMain = Add<TQorvPanel>(u"PanelMain");
  PanelMain->SetBounds({0, 41, 457, 216});

  PanelBottom = Add<TQorvPanel>(u"PanelBottom");
  PanelBottom->SetBounds({0, 257, 457, 41});
  PanelBottom->SetAlign(TQorvAlign::kBottom);
  PanelMain->SetAlign(TQorvAlign::kClient);

  ButtonOk = PanelBottom->Add<TQorvButton>(u"ButtonOk");
  ButtonOk->SetBounds({8, 6, 218, 28});
  // OK stretches with the right edge, while Cancel only moves with it; LayoutButtons sets both
  // widths again on every resize anyway.
  ButtonOk->SetAnchors(kAnchorLeft | kAnchorTop | kAnchorRight);
  ButtonOk->SetCaption(u"&OK");
  ButtonOk->SetDefault(true);
  // This result is what closes the dialog with OK; ButtonOkClick can only reset it to none.
  ButtonOk->SetModalResult(kModalResultOk);
  ButtonOk->SetFont(small);
  ButtonOk->onClick = [this] { ButtonOkClick(); };

  ButtonCancel = PanelBottom->Add<TQorvButton>(u"ButtonCancel");
  ButtonCancel->SetBounds({232, 6, 217, 28});
  ButtonCancel->SetAnchors(kAnchorTop | kAnchorRight);
  ButtonCancel->SetCaption(u"&Cancel");
  ButtonCancel->SetCancel(true);
  ButtonCancel->SetModalResult(kModalResultCancel);
  ButtonCancel->SetFont(small);
}

// The captions are translated once, with the language that is current when the form is created.
void TFormQorvBaseDialogForm::FormCreate() {
  TFormQorvBaseForm::FormCreate();
  SetCaption(QorvTranslateCaption(GetCaption()));
  QorvTranslateControlCaption(*LabelStatus);
  QorvTranslateControlCaption(*ButtonOk);
  QorvTranslateControlCaption(*ButtonCancel);
}

void TFormQorvBaseDialogForm::FormResize() {
  TFormQorvBaseForm::FormResize();
  LayoutButtons();
}

// Example at width 457: OK width is round(433 / 2) = 217; Cancel's left is 8 + 217 + 8 = 233 and
// its width is 457 - 233 - 8 = 216, so the three gaps are each 8.
void TFormQorvBaseDialogForm::LayoutButtons() {
  int32_t width = PanelBottom->GetWidth();
  TQorvRect ok = ButtonOk->GetBounds();
  ok.left = 8;
  ok.width = static_cast<int32_t>(RoundDouble(0, (width - 24) / 2.0));
  ButtonOk->SetBounds(ok);
  TQorvRect cancel = ButtonCancel->GetBounds();
  cancel.left = ok.left + ok.width + 8;
  cancel.width = width - cancel.left - 8;
  ButtonCancel->SetBounds(cancel);
}

// The check short-circuits, so ApplyInput never runs on input that CheckInput refused.
void TFormQorvBaseDialogForm::ButtonOkClick() {
  if (!CheckInput() || !ApplyInput()) {
    SetModalResult(kModalResultNone);
  }
}

std::u16string TFormQorvBaseDialogForm::GetDescription() const {
  return QorvStripAccelerator(LabelStatus->GetCaption());
}

// Only a form shown modally becomes the owner, so a dialog opened from a plain window is owned by
// the application, and a nested dialog is owned by the dialog that opened it.
TQorvComponent* GetModalOwner() {
  TQorvForm* active = TQorvScreen::GetActiveForm();
  if (active != nullptr && active->IsShownModally()) {
    return active;
  }
  return QorvApplication();
}
