// The two forms every window of the desktop side is built on, and the
// owner of a new modal dialog.
//
// TFormQorvBaseForm binds the form events to handlers of fixed names that a
// derived form overrides (calling its base's handler first where it builds
// on it). TFormQorvBaseDialogForm is the frame of every dialog: a status
// line on top, the dialog's own controls in the main panel, OK and Cancel
// at the bottom, and the OK protocol: CheckInput, then ApplyInput; the
// dialog closes with OK only when both return true, and each of them tells
// the user itself why it failed.
#pragma once

#include <cstdint>
#include <string>

#include "platform/forms/forms.h"

class TFormQorvBaseForm : public TQorvForm {
public:
  // Client 447 x 201, font "Tahoma" of 15 pixels, placed in the middle of
  // the screen.
  explicit TFormQorvBaseForm(TQorvComponent* owner);

  // Published handlers, bound to the form's events. Empty here but the two
  // wheel handlers.
  virtual void FormCreate() {}
  virtual void FormDestroy() {}
  virtual void FormClose(TQorvCloseAction& /*action*/) {}
  virtual void FormShow() {}
  virtual void FormResize() {}
  virtual void FormMouseWheelDown(uint32_t shift, bool& handled, int32_t x, int32_t y);
  virtual void FormMouseWheelUp(uint32_t shift, bool& handled, int32_t x, int32_t y);
  virtual void FormKeyPress(char16_t& /*key*/) {}
  virtual void FormKeyDown(int32_t /*key*/, uint32_t /*shift*/) {}
  virtual void FormKeyUp(int32_t /*key*/, uint32_t /*shift*/) {}

  // A wheel turn over the form; true when the form used it.
  virtual bool HandleMouseWheelDown(uint32_t shift, int32_t x, int32_t y);
  virtual bool HandleMouseWheelUp(uint32_t shift, int32_t x, int32_t y);

  void DoCreate() override { FormCreate(); }
  void DoDestroy() override { FormDestroy(); }
  void DoClose(TQorvCloseAction& action) override { FormClose(action); }
  void DoShow() override { FormShow(); }
  void DoResize() override { FormResize(); }
  void DoMouseWheel(bool down, uint32_t shift, int32_t x, int32_t y, bool& handled) override;
  void DoKeyDown(int32_t key, uint32_t shift) override { FormKeyDown(key, shift); }
  void DoKeyUp(int32_t key, uint32_t shift) override { FormKeyUp(key, shift); }
  void DoKeyPress(char16_t& c) override { FormKeyPress(c); }
};

class TFormQorvBaseDialogForm : public TFormQorvBaseForm {
public:
  // Client 457 x 298, fixed size with only the close box, caption
  // "FormQorvBaseDialogForm" (each dialog sets its own).
  explicit TFormQorvBaseDialogForm(TQorvComponent* owner);

  // Validates the input; true here.
  virtual bool CheckInput() { return true; }
  // Acts on the input (store, send, save); true here.
  virtual bool ApplyInput() { return true; }
  // ButtonOk from 8 with half of the bottom panel's width less 24 (a half
  // pixel rounded up), ButtonCancel 8 pixels after it up to 8 pixels from
  // the right edge.
  virtual void LayoutButtons();

  // Translates the caption, the status line and the two buttons.
  void FormCreate() override;
  void FormResize() override;
  // OK: CheckInput, then ApplyInput; when either fails the modal result
  // goes back to none and the dialog stays open.
  virtual void ButtonOkClick();

  // The status line, shown under the caption when asked on a terminal.
  std::u16string GetDescription() const override;

  TQorvPanel* PanelTop;
  TQorvLabel* LabelStatus;
  TQorvPanel* PanelMain;
  TQorvPanel* PanelBottom;
  TQorvButton* ButtonOk;
  TQorvButton* ButtonCancel;
};

// The owner for a new modal dialog: the active form when it is itself
// shown modally, else the application object.
TQorvComponent* GetModalOwner();
