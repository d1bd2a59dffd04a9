// The forms layer: the windows, panels and controls that the system's
// desktop forms are made of, with the behaviour those forms rely on
// (captions, layout by alignment and anchors, focus, default and cancel
// buttons with modal results, modal showing), drawn with FLTK 1.3 when a
// display is open.
//
// Every control is a plain object that holds its own state (caption, text,
// place, enabled, visible, focus). A form's logic reads and writes those
// objects only, so it runs the same without a display: tests drive it
// directly. Showing a form builds FLTK widgets ("peers") from the objects;
// the peers write what the user does (typing, ticking, focus) back into the
// objects, and changes made by the logic are pushed to the peers.
//
// Ownership: a container owns the controls made inside it (Add); a form is
// owned by whoever creates it (MakeForm), and its owner (GetOwner) only
// records which form or application it belongs to. Everything here runs
// on the main thread.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "platform/windows_constants.h"

class Fl_Widget;
class TQorvForm;
class TQorvContainer;

// Modal results: the values of the message-box answers IDOK and IDCANCEL.
inline constexpr int32_t kModalResultNone = 0;
inline constexpr int32_t kModalResultOk = IDOK;
inline constexpr int32_t kModalResultCancel = IDCANCEL;

// Anchors of a control: the edges of its parent that it keeps its distance
// to when the parent changes size.
inline constexpr uint32_t kAnchorLeft = 1;
inline constexpr uint32_t kAnchorTop = 2;
inline constexpr uint32_t kAnchorRight = 4;
inline constexpr uint32_t kAnchorBottom = 8;

// A control aligned to an edge of its parent takes that edge's whole width
// (top, bottom) or the room the aligned ones leave (client).
enum class TQorvAlign { kNone, kTop, kBottom, kClient };

struct TQorvRect {
  int32_t left = 0;
  int32_t top = 0;
  int32_t width = 0;
  int32_t height = 0;
  bool operator==(const TQorvRect&) const = default;
};

// A font by family name ("Tahoma" draws as the display's sans-serif face),
// pixel height and weight.
struct TQorvFont {
  std::u16string name = u"Tahoma";
  int32_t height = 15;
  bool bold = false;
  bool operator==(const TQorvFont&) const = default;
};

// Something that can own forms: the application object or a form.
class TQorvComponent {
public:
  explicit TQorvComponent(TQorvComponent* owner = nullptr) : m_owner(owner) {}
  virtual ~TQorvComponent() = default;
  TQorvComponent(const TQorvComponent&) = delete;
  TQorvComponent& operator=(const TQorvComponent&) = delete;

  TQorvComponent* GetOwner() const { return m_owner; }

private:
  TQorvComponent* m_owner;
};

// The application object: the owner of forms that no form owns.
class TQorvApplication : public TQorvComponent {};
TQorvApplication* QorvApplication();

class TQorvControl {
public:
  TQorvControl(TQorvContainer* parent, std::u16string name);
  virtual ~TQorvControl();
  TQorvControl(const TQorvControl&) = delete;
  TQorvControl& operator=(const TQorvControl&) = delete;

  const std::u16string& GetName() const { return m_name; }
  TQorvContainer* GetParent() const { return m_parent; }
  // The form the control lies on (the control itself for a form).
  TQorvForm* GetForm();

  const std::u16string& GetCaption() const { return m_caption; }
  virtual void SetCaption(const std::u16string& caption);
  const std::u16string& GetHint() const { return m_hint; }
  void SetHint(const std::u16string& hint);

  // Place and size in the parent's client area.
  const TQorvRect& GetBounds() const { return m_bounds; }
  virtual void SetBounds(const TQorvRect& bounds);
  int32_t GetLeft() const { return m_bounds.left; }
  int32_t GetTop() const { return m_bounds.top; }
  int32_t GetWidth() const { return m_bounds.width; }
  int32_t GetHeight() const { return m_bounds.height; }
  void SetLeft(int32_t left);
  void SetWidth(int32_t width);

  uint32_t GetAnchors() const { return m_anchors; }
  void SetAnchors(uint32_t anchors) { m_anchors = anchors; }
  TQorvAlign GetAlign() const { return m_align; }
  void SetAlign(TQorvAlign align);

  // The control's own font, else its parent's.
  TQorvFont GetFont() const;
  void SetFont(const TQorvFont& font);
  void SetFontHeight(int32_t height);

  bool IsEnabled() const { return m_enabled; }
  virtual void SetEnabled(bool enabled);
  bool IsVisible() const { return m_visible; }
  virtual void SetVisible(bool visible);

  // True for the kinds that take the keyboard focus (edits, buttons, ...).
  virtual bool IsFocusable() const { return false; }
  // Visible and enabled up to the form, and focusable.
  bool CanFocus() const;
  // Makes the control the form's active control (and gives its widget the
  // keyboard focus when the form is shown). False when it cannot take it.
  bool SetFocus();
  bool IsFocused();

  // The widget that shows the control while its form is shown, else null.
  Fl_Widget* GetPeer() const { return m_peer; }

  // ---- For the layer itself ----
  // Builds the widget (inside the FLTK group that is current) at the
  // control's place in window coordinates; containers build their
  // children too.
  virtual void CreatePeer(int32_t windowLeft, int32_t windowTop);
  // Forgets the widget (its window destroys it).
  virtual void DropPeer();
  // Moves the widget to the control's place (and those of the children).
  virtual void PlacePeer();
  // The widget took the keyboard focus.
  void NoteFocusFromPeer();
  // The form goes (after its destroy event, while the whole form still
  // exists): a control lets go of what it holds for the form's code (a
  // list view deletes its rows, running onDeletion). Containers pass it on.
  virtual void FormDestroying() {}

protected:
  // Pushes the control's state (caption, enabled, visible, font, text ...)
  // to the widget, when it has one.
  void UpdatePeer();
  // The control's left and top in window coordinates.
  void GetWindowOrigin(int32_t& left, int32_t& top) const;
  void SetPeer(Fl_Widget* peer) { m_peer = peer; }
  // Pushes a kind's own state to its widget (run by UpdatePeer after the
  // common state); the kinds of the other headers override it.
  virtual void ApplyToPeer(Fl_Widget& /*widget*/) {}

private:
  friend class TQorvContainer;
  TQorvContainer* m_parent;
  std::u16string m_name;
  std::u16string m_caption;
  std::u16string m_hint;
  TQorvRect m_bounds;
  uint32_t m_anchors = kAnchorLeft | kAnchorTop;
  TQorvAlign m_align = TQorvAlign::kNone;
  std::optional<TQorvFont> m_font;
  bool m_enabled = true;
  bool m_visible = true;
  Fl_Widget* m_peer = nullptr;
};

// A control that holds others, in the order they were added (which is also
// the order of the Tab key).
class TQorvContainer : public TQorvControl {
public:
  using TQorvControl::TQorvControl;
  ~TQorvContainer() override;

  template <typename T, typename... Args>
  T* Add(std::u16string name, Args&&... args) {
    auto control = std::make_unique<T>(this, std::move(name), std::forward<Args>(args)...);
    T* raw = control.get();
    m_children.push_back(std::move(control));
    if (raw->GetAlign() != TQorvAlign::kNone) {
      // Aligned by its constructor (menu, tool and status bars): placed now
      // that it is a child.
      Realign(GetClientWidth(), GetClientHeight());
    }
    return raw;
  }
  const std::vector<std::unique_ptr<TQorvControl>>& GetChildren() const { return m_children; }
  // The control of that name inside this container, at any depth, or null.
  TQorvControl* FindControl(const std::u16string& name) const;

  // Client area size (the whole control for panels).
  virtual int32_t GetClientWidth() const { return GetWidth(); }
  virtual int32_t GetClientHeight() const { return GetHeight(); }

  void SetBounds(const TQorvRect& bounds) override;
  // Lays out the aligned children, then moves the anchored ones by the
  // change of the client size from oldWidth x oldHeight.
  void Realign(int32_t oldWidth, int32_t oldHeight);

  void CreatePeer(int32_t windowLeft, int32_t windowTop) override;
  void DropPeer() override;
  void PlacePeer() override;
  void FormDestroying() override;

private:
  std::vector<std::unique_ptr<TQorvControl>> m_children;
};

class TQorvPanel : public TQorvContainer {
public:
  using TQorvContainer::TQorvContainer;
};

// A text without a frame. With auto size (the default) the width follows
// the caption when the form is shown.
class TQorvLabel : public TQorvControl {
public:
  using TQorvControl::TQorvControl;
  bool GetAutoSize() const { return m_autoSize; }
  void SetAutoSize(bool autoSize) { m_autoSize = autoSize; }
  void SetCaption(const std::u16string& caption) override;
  void CreatePeer(int32_t windowLeft, int32_t windowTop) override;

protected:
  // With auto size and a display, the width follows the caption.
  void FitToCaption();

private:
  bool m_autoSize = true;
};

class TQorvButton : public TQorvControl {
public:
  using TQorvControl::TQorvControl;
  bool IsFocusable() const override { return true; }

  // The default button is clicked by Enter, the cancel button by Esc.
  bool IsDefault() const { return m_default; }
  void SetDefault(bool value) { m_default = value; }
  bool IsCancel() const { return m_cancel; }
  void SetCancel(bool value) { m_cancel = value; }
  // A button with a modal result sets it on its form when clicked, before
  // the click handler runs (which may set it back to none).
  int32_t GetModalResult() const { return m_modalResult; }
  void SetModalResult(int32_t result) { m_modalResult = result; }
  std::function<void()> onClick;

  // What a click does: the modal result, then the handler; nothing when
  // the button is disabled or hidden.
  void Click();
  void CreatePeer(int32_t windowLeft, int32_t windowTop) override;

private:
  bool m_default = false;
  bool m_cancel = false;
  int32_t m_modalResult = kModalResultNone;
};

// A one-line edit. With a password character the text is shown masked.
class TQorvEdit : public TQorvControl {
public:
  using TQorvControl::TQorvControl;
  bool IsFocusable() const override { return true; }

  const std::u16string& GetText() const { return m_text; }
  void SetText(const std::u16string& text);
  char16_t GetPasswordChar() const { return m_passwordChar; }
  void SetPasswordChar(char16_t c) { m_passwordChar = c; }
  bool IsReadOnly() const { return m_readOnly; }
  void SetReadOnly(bool readOnly);
  // When set, the whole text is selected when the edit takes the focus.
  bool GetAutoSelect() const { return m_autoSelect; }
  void SetAutoSelect(bool value) { m_autoSelect = value; }
  // The longest text in UTF-16 units; 0 for no limit.
  int32_t GetMaxLength() const { return m_maxLength; }
  void SetMaxLength(int32_t value) { m_maxLength = value; }
  std::function<void()> onChange;

  // The prompt the terminal asks this edit with (a labeled edit's label).
  virtual std::u16string GetPrompt() const { return GetName(); }

  void CreatePeer(int32_t windowLeft, int32_t windowTop) override;
  // The widget's text changed (typing).
  void NoteTextFromPeer(const std::u16string& text);

private:
  std::u16string m_text;
  char16_t m_passwordChar = 0;
  bool m_readOnly = false;
  bool m_autoSelect = true;
  int32_t m_maxLength = 0;
};

// An edit with its own label above it (3 pixels apart), which moves with
// it. The label is a control of the same parent.
class TQorvLabeledEdit : public TQorvEdit {
public:
  TQorvLabeledEdit(TQorvContainer* parent, std::u16string name);
  TQorvLabel* GetEditLabel() const { return m_label; }
  void SetBounds(const TQorvRect& bounds) override;
  void SetVisible(bool visible) override;
  void SetEnabled(bool enabled) override;
  std::u16string GetPrompt() const override;

  static constexpr int32_t kLabelSpacing = 3;

private:
  void PlaceLabel();
  TQorvLabel* m_label;
};

class TQorvCheckBox : public TQorvControl {
public:
  using TQorvControl::TQorvControl;
  bool IsFocusable() const override { return true; }
  bool IsChecked() const { return m_checked; }
  void SetChecked(bool checked);
  std::function<void()> onClick;

  void CreatePeer(int32_t windowLeft, int32_t windowTop) override;
  void NoteCheckedFromPeer(bool checked);

private:
  bool m_checked = false;
};

// A list of texts to pick from: a drop-down list (pick only) or an edit
// with a drop-down list (type or pick).
class TQorvComboBox : public TQorvControl {
public:
  using TQorvControl::TQorvControl;
  bool IsFocusable() const override { return true; }

  bool IsEditable() const { return m_editable; }
  void SetEditable(bool editable) { m_editable = editable; }
  const std::vector<std::u16string>& GetItems() const { return m_items; }
  void SetItems(std::vector<std::u16string> items);
  // -1 when no item is picked (or the typed text is none of them).
  int32_t GetItemIndex() const { return m_itemIndex; }
  void SetItemIndex(int32_t index);
  const std::u16string& GetText() const { return m_text; }
  void SetText(const std::u16string& text);
  std::function<void()> onChange;

  void CreatePeer(int32_t windowLeft, int32_t windowTop) override;
  void NoteTextFromPeer(const std::u16string& text, int32_t index);

private:
  bool m_editable = true;
  std::vector<std::u16string> m_items;
  int32_t m_itemIndex = -1;
  std::u16string m_text;
};

// How a form's frame looks: resizable with minimise and maximise, or a
// dialog of fixed size with only the close box.
enum class TQorvBorderStyle { kSizeable, kDialog };

// What closing a form does: hide it (the default) or nothing.
enum class TQorvCloseAction { kHide, kNone };

// Destroys a form made by MakeForm: its destroy event runs first, then
// the controls' FormDestroying, while the whole form still exists.
struct TQorvFormDeleter {
  void operator()(TQorvForm* form) const;
};
template <typename T>
using TQorvFormPtr = std::unique_ptr<T, TQorvFormDeleter>;

class TQorvForm : public TQorvContainer, public TQorvComponent {
public:
  explicit TQorvForm(TQorvComponent* owner);
  ~TQorvForm() override;

  // Makes a form and runs its create event; the pointer runs its destroy
  // event. A form is made and destroyed only so.
  template <typename T, typename... Args>
  static TQorvFormPtr<T> MakeForm(TQorvComponent* owner, Args&&... args) {
    TQorvFormPtr<T> form(new T(owner, std::forward<Args>(args)...));
    form->DoCreate();
    return form;
  }

  // The client area; the bounds of a form are its place on the screen.
  int32_t GetClientWidth() const override { return m_clientWidth; }
  int32_t GetClientHeight() const override { return m_clientHeight; }
  void SetClientSize(int32_t width, int32_t height);

  TQorvBorderStyle GetBorderStyle() const { return m_borderStyle; }
  void SetBorderStyle(TQorvBorderStyle style) { m_borderStyle = style; }
  // Placed in the middle of the screen when shown (the default).
  bool GetCentered() const { return m_centered; }
  void SetCentered(bool centered) { m_centered = centered; }
  // Kept above the other windows of the desktop (asked of the window
  // manager when the window is shown, and at once when it is).
  bool GetStayOnTop() const { return m_stayOnTop; }
  void SetStayOnTop(bool stayOnTop);
  // A task-bar button of its own (the owner is the desktop): the main
  // window and free-standing windows. Without it a form shown while
  // another is shown is a transient of the main form and shares its
  // button (modal forms always are).
  bool GetOwnTaskBarButton() const { return m_ownTaskBarButton; }
  void SetOwnTaskBarButton(bool own) { m_ownTaskBarButton = own; }

  // The control that has (or gets, when shown) the keyboard focus.
  TQorvControl* GetActiveControl() const { return m_activeControl; }
  void SetActiveControl(TQorvControl* control);

  int32_t GetModalResult() const { return m_modalResult; }
  // A modal form closes as soon as its modal result is not none.
  void SetModalResult(int32_t result);

  bool IsShowing() const { return m_showing; }
  bool IsShownModally() const { return m_shownModally; }

  // Shows the form and waits until it closes; returns the modal result
  // (Cancel when it was closed otherwise). The form is shown on the display
  // when one can be opened, else its edits are asked on the terminal (see
  // forms_terminal.h), else it cannot be shown: an error box says so and
  // the result is Cancel.
  int32_t ShowModal();
  // Shows the form without waiting (a display is needed; false without).
  bool Show();
  // Closes the form: the close event decides; a modal form gets Cancel
  // when its result is still none.
  void Close();

  // Presses the default button / the cancel button (Enter / Esc).
  bool ClickDefaultButton();
  bool ClickCancelButton();

  // A short text the terminal shows under the caption (a dialog's status
  // line); empty by default.
  virtual std::u16string GetDescription() const { return std::u16string(); }

  // ---- Events, run by the layer ----
  virtual void DoCreate() {}
  virtual void DoDestroy() {}
  virtual void DoShow() {}
  virtual void DoClose(TQorvCloseAction& /*action*/) {}
  virtual void DoResize() {}
  // Mouse wheel over the form; handled stops the event there.
  virtual void DoMouseWheel(bool /*down*/, uint32_t /*shift*/, int32_t /*x*/, int32_t /*y*/,
                            bool& /*handled*/) {}
  // Keys that no control used: key is the FLTK key code, text the
  // character typed (0 for none).
  virtual void DoKeyDown(int32_t /*key*/, uint32_t /*shift*/) {}
  virtual void DoKeyUp(int32_t /*key*/, uint32_t /*shift*/) {}
  virtual void DoKeyPress(char16_t& /*c*/) {}

  void CreatePeer(int32_t windowLeft, int32_t windowTop) override;
  void PlacePeer() override;
  // The window was resized by the user.
  void NoteSizeFromPeer(int32_t width, int32_t height);

private:
  void Showing(bool modal);
  void Hidden();
  TQorvButton* FindButton(bool isDefault) const;

  int32_t m_clientWidth = 0;
  int32_t m_clientHeight = 0;
  TQorvBorderStyle m_borderStyle = TQorvBorderStyle::kSizeable;
  bool m_centered = true;
  bool m_stayOnTop = false;
  bool m_ownTaskBarButton = false;
  TQorvControl* m_activeControl = nullptr;
  int32_t m_modalResult = kModalResultNone;
  bool m_showing = false;
  bool m_shownModally = false;
  bool m_resizedOnce = false;
};

// The forms being shown, most recently activated last.
class TQorvScreen {
public:
  // The form that has the focus (the last one shown or activated that is
  // still showing), or null.
  static TQorvForm* GetActiveForm();
  static const std::vector<TQorvForm*>& GetForms();
  // True when a form is being shown modally.
  static bool IsModalFormActive();

  // ---- For the layer itself ----
  static void Add(TQorvForm* form);
  static void Remove(TQorvForm* form);
  static void Activate(TQorvForm* form);
};

// The caption's translation: the current language's text for the caption
// as key (a key with no translation keeps the text after its first "->").
std::u16string QorvTranslateCaption(const std::u16string& caption);
// Sets the control's caption to the translation of its current caption.
void QorvTranslateControlCaption(TQorvControl& control);
// The caption without its accelerator marks ("&OK" -> "OK", "&&" -> "&").
std::u16string QorvStripAccelerator(const std::u16string& caption);
