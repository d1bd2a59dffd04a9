// The controls' own state and behaviour, without a display. What touches
// the FLTK widgets lives in forms_fltk.cpp; what asks on a terminal lives
// in forms_terminal.cpp.
#include "platform/forms/forms.h"

#include <algorithm>

#include "foundation/app.h"
#include "foundation/locale.h"
#include "platform/forms/forms_display.h"
#include "platform/forms/forms_terminal.h"
#include "platform/thread_messages.h"

namespace {

// Forms being shown, most recently activated last. Add removes a form before appending it, so each
// form appears at most once, and GetActiveForm reads the back of this list.
std::vector<TQorvForm*> g_shownForms;

}  // namespace

// A function-local static: one application object, built on the first call and kept until the
// program ends.
TQorvApplication* QorvApplication() {
  static TQorvApplication application;
  return &application;
}

// ---- TQorvControl ----

TQorvControl::TQorvControl(TQorvContainer* parent, std::u16string name)
    : m_parent(parent), m_name(std::move(name)) {}

TQorvControl::~TQorvControl() = default;

// Walks the parent chain to the root. The dynamic_cast gives null when that root is not a form,
// for example a container made without a parent.
TQorvForm* TQorvControl::GetForm() {
  TQorvControl* control = this;
  while (control->m_parent != nullptr) {
    control = control->m_parent;
  }
  return dynamic_cast<TQorvForm*>(control);
}

// Each setter stores the state first and then calls UpdatePeer, which pushes it to the widget only
// while one exists, so these also work without a display.
void TQorvControl::SetCaption(const std::u16string& caption) {
  m_caption = caption;
  UpdatePeer();
}

void TQorvControl::SetHint(const std::u16string& hint) {
  m_hint = hint;
  UpdatePeer();
}

void TQorvControl::SetBounds(const TQorvRect& bounds) {
  m_bounds = bounds;
  PlacePeer();
}

// Goes through the virtual SetBounds, so a container still realigns its children and a labeled
// edit still moves its label.
void TQorvControl::SetLeft(int32_t left) {
  TQorvRect bounds = m_bounds;
  bounds.left = left;
  SetBounds(bounds);
}

void TQorvControl::SetWidth(int32_t width) {
  TQorvRect bounds = m_bounds;
  bounds.width = width;
  SetBounds(bounds);
}

// Passes the parent's current size as the old size. The size change is then zero, so anchored
// siblings stay put and only the aligned children are laid out again.
void TQorvControl::SetAlign(TQorvAlign align) {
  m_align = align;
  if (m_parent != nullptr) {
    m_parent->Realign(m_parent->GetClientWidth(), m_parent->GetClientHeight());
  }
}

// Falls back to the parent chain. A form sets its own font in its constructor, so the chain stops
// there; a control with no font and no parent gets a default TQorvFont.
TQorvFont TQorvControl::GetFont() const {
  if (m_font) {
    return *m_font;
  }
  return m_parent != nullptr ? m_parent->GetFont() : TQorvFont();
}

void TQorvControl::SetFont(const TQorvFont& font) {
  m_font = font;
  UpdatePeer();
}

// Copies the inherited font into the control's own font, so from then on the control keeps it even
// when its parent's font changes.
void TQorvControl::SetFontHeight(int32_t height) {
  TQorvFont font = GetFont();
  font.height = height;
  SetFont(font);
}

void TQorvControl::SetEnabled(bool enabled) {
  m_enabled = enabled;
  UpdatePeer();
}

void TQorvControl::SetVisible(bool visible) {
  m_visible = visible;
  UpdatePeer();
}

bool TQorvControl::CanFocus() const {
  if (!IsFocusable()) {
    return false;
  }
  // The control and every ancestor up to the root must be enabled and visible; one hidden panel
  // blocks focus for everything inside it.
  for (const TQorvControl* control = this; control != nullptr; control = control->m_parent) {
    if (!control->m_enabled || !control->m_visible) {
      return false;
    }
  }
  return true;
}

// Only records the active control on the form; the widget's focus follows through the form's
// UpdatePeer.
bool TQorvControl::SetFocus() {
  TQorvForm* form = GetForm();
  if (form == nullptr || !CanFocus()) {
    return false;
  }
  form->SetActiveControl(this);
  return true;
}

bool TQorvControl::IsFocused() {
  TQorvForm* form = GetForm();
  return form != nullptr && form->GetActiveControl() == this;
}

void TQorvControl::NoteFocusFromPeer() {
  TQorvForm* form = GetForm();
  // The comparison skips SetActiveControl, and so a needless UpdatePeer, when the form already
  // records this control.
  if (form != nullptr && form->GetActiveControl() != this) {
    // The widget has the focus already; only the record follows.
    form->SetActiveControl(this);
  }
}

// Sums the bounds of the control and each ancestor except the root, because a form's bounds are
// its place on the screen. An edit at left 10 inside a panel at left 20 gives 30.
void TQorvControl::GetWindowOrigin(int32_t& left, int32_t& top) const {
  left = 0;
  top = 0;
  for (const TQorvControl* control = this; control->m_parent != nullptr;
       control = control->m_parent) {
    left += control->m_bounds.left;
    top += control->m_bounds.top;
  }
}

// ---- TQorvContainer ----

TQorvContainer::~TQorvContainer() = default;

// Depth-first in the order added. A child's own name is checked before its descendants, so the
// first match wins when names repeat.
TQorvControl* TQorvContainer::FindControl(const std::u16string& name) const {
  for (const auto& child : m_children) {
    if (child->GetName() == name) {
      return child.get();
    }
    if (auto* container = dynamic_cast<TQorvContainer*>(child.get())) {
      if (TQorvControl* found = container->FindControl(name)) {
        return found;
      }
    }
  }
  return nullptr;
}

void TQorvContainer::FormDestroying() {
  for (const auto& child : m_children) {
    child->FormDestroying();
  }
}

// The old client size is read before the change so that Realign can move the anchored children by
// the difference.
void TQorvContainer::SetBounds(const TQorvRect& bounds) {
  int32_t oldWidth = GetClientWidth();
  int32_t oldHeight = GetClientHeight();
  TQorvControl::SetBounds(bounds);
  Realign(oldWidth, oldHeight);
}

// Example: a 300x200 client area with a top bar of height 20 and a status bar of height 18 ends
// with top 20 and bottom 182, so a client child gets {0, 20, 300, 162}.
void TQorvContainer::Realign(int32_t oldWidth, int32_t oldHeight) {
  int32_t width = GetClientWidth();
  int32_t height = GetClientHeight();
  int32_t top = 0;
  int32_t bottom = height;
  // Top and bottom first, in the order added; the client one takes the rest.
  for (const auto& child : m_children) {
    // Hidden children take no room from the top and bottom edges.
    if (!child->IsVisible()) {
      continue;
    }
    TQorvRect r = child->GetBounds();
    if (child->GetAlign() == TQorvAlign::kTop) {
      child->SetBounds({0, top, width, r.height});
      top += r.height;
    } else if (child->GetAlign() == TQorvAlign::kBottom) {
      bottom -= r.height;
      child->SetBounds({0, bottom, width, r.height});
    }
  }
  // The growth of the client area since oldWidth x oldHeight. It is negative when the area
  // shrinks.
  int32_t dw = width - oldWidth;
  int32_t dh = height - oldHeight;
  for (const auto& child : m_children) {
    TQorvRect r = child->GetBounds();
    switch (child->GetAlign()) {
      case TQorvAlign::kClient:
        child->SetBounds({0, top, width, std::max(0, bottom - top)});
        break;
      case TQorvAlign::kNone: {
        if (dw == 0 && dh == 0) {
          break;
        }
        // Anchored left and right, the control stretches; anchored right only, it moves. A width
        // of 100 in a parent growing from 300 to 340 becomes 140. std::max keeps shrinking sizes
        // at 0 or more.
        uint32_t a = child->GetAnchors();
        if (a & kAnchorRight) {
          if (a & kAnchorLeft) {
            r.width = std::max(0, r.width + dw);
          } else {
            r.left += dw;
          }
        }
        if (a & kAnchorBottom) {
          if (a & kAnchorTop) {
            r.height = std::max(0, r.height + dh);
          } else {
            r.top += dh;
          }
        }
        child->SetBounds(r);
        break;
      }
      default:
        break;
    }
  }
}

// ---- TQorvLabel ----

void TQorvLabel::SetCaption(const std::u16string& caption) {
  // The caption is stored first, because FitToCaption sizes the label from it.
  TQorvControl::SetCaption(caption);
  FitToCaption();
}

// ---- TQorvButton ----

void TQorvButton::Click() {
  // A disabled or hidden button, or one on a hidden panel, does nothing. The modal result is set
  // before onClick, so the handler can reset it.
  if (!CanFocus()) {
    return;
  }
  if (m_modalResult != kModalResultNone) {
    if (TQorvForm* form = GetForm()) {
      form->SetModalResult(m_modalResult);
    }
  }
  if (onClick) {
    onClick();
  }
}

// ---- TQorvEdit ----

void TQorvEdit::SetText(const std::u16string& text) {
  // Setting the same text again fires no onChange. A different text fires it even when the
  // program, not the user, sets it.
  if (text == m_text) {
    return;
  }
  m_text = text;
  UpdatePeer();
  if (onChange) {
    onChange();
  }
}

void TQorvEdit::SetReadOnly(bool readOnly) {
  m_readOnly = readOnly;
  UpdatePeer();
}

// No UpdatePeer here: the widget already shows the typed text.
void TQorvEdit::NoteTextFromPeer(const std::u16string& text) {
  if (text == m_text) {
    return;
  }
  m_text = text;
  if (onChange) {
    onChange();
  }
}

// ---- TQorvLabeledEdit ----

TQorvLabeledEdit::TQorvLabeledEdit(TQorvContainer* parent, std::u16string name)
    : TQorvEdit(parent, name) {
  // This runs inside the parent's Add, before the edit itself is appended. The label therefore
  // comes before the edit among the parent's children.
  m_label = parent->Add<TQorvLabel>(name + u"SubLabel");
  m_label->SetBounds({0, 0, 0, 18});
}

// The label is placed after the edit has moved, because it is positioned from the edit's new
// bounds.
void TQorvLabeledEdit::SetBounds(const TQorvRect& bounds) {
  TQorvEdit::SetBounds(bounds);
  PlaceLabel();
}

void TQorvLabeledEdit::SetVisible(bool visible) {
  TQorvEdit::SetVisible(visible);
  m_label->SetVisible(visible);
}

void TQorvLabeledEdit::SetEnabled(bool enabled) {
  TQorvEdit::SetEnabled(enabled);
  m_label->SetEnabled(enabled);
}

std::u16string TQorvLabeledEdit::GetPrompt() const {
  return QorvStripAccelerator(m_label->GetCaption());
}

// Example: an edit at top 40 with an 18-pixel label puts the label's top at 40 - 18 - 3 = 19. The
// width copies the edit's width unless auto size has given the label a width of its own.
void TQorvLabeledEdit::PlaceLabel() {
  TQorvRect label = m_label->GetBounds();
  label.left = GetLeft();
  label.top = GetTop() - label.height - kLabelSpacing;
  if (!m_label->GetAutoSize() || label.width == 0) {
    label.width = GetWidth();
  }
  m_label->SetBounds(label);
}

// ---- TQorvCheckBox ----

void TQorvCheckBox::SetChecked(bool checked) {
  m_checked = checked;
  UpdatePeer();
}

// Unlike SetChecked, the user's tick runs onClick, and it pushes nothing back to the widget.
void TQorvCheckBox::NoteCheckedFromPeer(bool checked) {
  m_checked = checked;
  if (onClick) {
    onClick();
  }
}

// ---- TQorvComboBox ----

void TQorvComboBox::SetItems(std::vector<std::u16string> items) {
  // Resets the index and looks for the current text among the new items. A pick-only list drops
  // text that matches no item.
  m_items = std::move(items);
  m_itemIndex = -1;
  for (size_t i = 0; i < m_items.size(); ++i) {
    if (m_items[i] == m_text) {
      m_itemIndex = static_cast<int32_t>(i);
      break;
    }
  }
  if (m_itemIndex < 0 && !m_editable) {
    m_text.clear();
  }
  UpdatePeer();
}

void TQorvComboBox::SetItemIndex(int32_t index) {
  // An out-of-range index, including -1, clears the pick. An editable box keeps its typed text.
  if (index < 0 || index >= static_cast<int32_t>(m_items.size())) {
    m_itemIndex = -1;
    if (!m_editable) {
      m_text.clear();
    }
  } else {
    m_itemIndex = index;
    m_text = m_items[static_cast<size_t>(index)];
  }
  UpdatePeer();
}

// Picks the first equal item. A pick-only box given unknown text ends with empty text and index
// -1.
void TQorvComboBox::SetText(const std::u16string& text) {
  m_itemIndex = -1;
  for (size_t i = 0; i < m_items.size(); ++i) {
    if (m_items[i] == text) {
      m_itemIndex = static_cast<int32_t>(i);
      break;
    }
  }
  m_text = (m_itemIndex >= 0 || m_editable) ? text : std::u16string();
  UpdatePeer();
}

// Takes the widget's text and index as they come, without matching them against the items.
void TQorvComboBox::NoteTextFromPeer(const std::u16string& text, int32_t index) {
  m_text = text;
  m_itemIndex = index;
  if (onChange) {
    onChange();
  }
}

// ---- TQorvForm ----

TQorvForm::TQorvForm(TQorvComponent* owner)
    : TQorvContainer(nullptr, u"Form"), TQorvComponent(owner) {
  // Gives the form its own font, so every GetFont walk ends at the form.
  SetFont(TQorvFont());
}

// Removing the form from the shown list keeps the screen from pointing at a deleted form. The
// widget is hidden only when one was built.
TQorvForm::~TQorvForm() {
  if (m_showing) {
    Hidden();
  }
  if (GetPeer() != nullptr) {
    QorvFormsHideOnDisplay(*this);
  }
}

// The destroy event runs while the form is whole, then the controls let go of their rows, then the
// form is deleted.
void TQorvFormDeleter::operator()(TQorvForm* form) const {
  form->DoDestroy();
  form->FormDestroying();
  delete form;
}

// Negative sizes are clamped to 0. It calls TQorvControl::SetBounds directly and does its own
// Realign with the saved old size. The container's SetBounds would read the already updated client
// size and so see no change.
void TQorvForm::SetClientSize(int32_t width, int32_t height) {
  int32_t oldWidth = m_clientWidth;
  int32_t oldHeight = m_clientHeight;
  m_clientWidth = std::max(0, width);
  m_clientHeight = std::max(0, height);
  TQorvRect bounds = GetBounds();
  bounds.width = m_clientWidth;
  bounds.height = m_clientHeight;
  TQorvControl::SetBounds(bounds);
  Realign(oldWidth, oldHeight);
  if (m_showing && (oldWidth != m_clientWidth || oldHeight != m_clientHeight)) {
    DoResize();
  }
}

// Skips the layout and the resize event when the reported size is the one already recorded.
void TQorvForm::NoteSizeFromPeer(int32_t width, int32_t height) {
  if (width != m_clientWidth || height != m_clientHeight) {
    SetClientSize(width, height);
  }
}

void TQorvForm::SetActiveControl(TQorvControl* control) {
  m_activeControl = control;
  UpdatePeer();
}

void TQorvForm::SetModalResult(int32_t result) { m_modalResult = result; }

// Depth-first in the order added. It returns the first default or cancel button that can take
// focus, and the found check stops the rest of the walk.
TQorvButton* TQorvForm::FindButton(bool isDefault) const {
  TQorvButton* found = nullptr;
  std::function<void(const TQorvContainer&)> walk = [&](const TQorvContainer& container) {
    for (const auto& child : container.GetChildren()) {
      if (found != nullptr) {
        return;
      }
      if (auto* button = dynamic_cast<TQorvButton*>(child.get())) {
        if ((isDefault ? button->IsDefault() : button->IsCancel()) && button->CanFocus()) {
          found = button;
        }
      } else if (auto* inner = dynamic_cast<TQorvContainer*>(child.get())) {
        walk(*inner);
      }
    }
  };
  walk(*this);
  return found;
}

// False only when no such button exists. Because FindButton requires CanFocus, the Click always
// runs.
bool TQorvForm::ClickDefaultButton() {
  TQorvButton* button = FindButton(true);
  if (button == nullptr) {
    return false;
  }
  button->Click();
  return true;
}

bool TQorvForm::ClickCancelButton() {
  TQorvButton* button = FindButton(false);
  if (button == nullptr) {
    return false;
  }
  button->Click();
  return true;
}

// The form joins the screen list before DoShow, so it is already the active form inside that
// event. The resize event on first showing runs only once per form.
void TQorvForm::Showing(bool modal) {
  m_showing = true;
  m_shownModally = modal;
  TQorvScreen::Add(this);
  DoShow();
  if (!m_resizedOnce) {
    // The first layout of a shown form runs its resize event, as the
    // window gets its size.
    m_resizedOnce = true;
    DoResize();
  }
}

void TQorvForm::Hidden() {
  m_showing = false;
  m_shownModally = false;
  TQorvScreen::Remove(this);
}

// The result is reset so an earlier run cannot end this one. A modal driver set by tests comes
// first, then the display, then the terminal. When none is available the error box shows and the
// result becomes Cancel.
int32_t TQorvForm::ShowModal() {
  m_modalResult = kModalResultNone;
  Showing(true);
  if (const TQorvModalDriver& driver = QorvFormsGetModalDriver()) {
    driver(*this);
  } else if (QorvFormsOpenDisplay()) {
    QorvFormsRunModalOnDisplay(*this);
  } else if (!QorvRunFormOnTerminal(*this)) {
    ShowErrorMessageBox(QorvFormatText(
        u"Forms->The window \"%s\" needs a display (DISPLAY) or a terminal, and neither is "
        u"available.",
        QorvStripAccelerator(GetCaption())));
  }
  if (m_modalResult == kModalResultNone) {
    m_modalResult = kModalResultCancel;
  }
  Hidden();
  return m_modalResult;
}

// An already showing form is left as it is. Without a display the form's state is not touched.
bool TQorvForm::Show() {
  if (m_showing) {
    return true;
  }
  if (!QorvFormsOpenDisplay()) {
    return false;
  }
  Showing(false);
  QorvFormsShowOnDisplay(*this);
  return true;
}

// DoClose can set the action to kNone to keep the form open.
void TQorvForm::Close() {
  TQorvCloseAction action = TQorvCloseAction::kHide;
  DoClose(action);
  if (action == TQorvCloseAction::kNone) {
    return;
  }
  // For a modal form only the result is set; the modal loop sees it, ends and calls Hidden.
  if (m_shownModally) {
    if (m_modalResult == kModalResultNone) {
      m_modalResult = kModalResultCancel;
    }
    return;  // the modal loop ends and hides the form
  }
  if (m_showing) {
    QorvFormsHideOnDisplay(*this);
    Hidden();
  }
}

// ---- TQorvScreen ----

TQorvForm* TQorvScreen::GetActiveForm() {
  return g_shownForms.empty() ? nullptr : g_shownForms.back();
}

const std::vector<TQorvForm*>& TQorvScreen::GetForms() { return g_shownForms; }

bool TQorvScreen::IsModalFormActive() {
  return std::any_of(g_shownForms.begin(), g_shownForms.end(),
                     [](TQorvForm* form) { return form->IsShownModally(); });
}

// Removing first moves a form that is already shown to the end, making it the active form.
void TQorvScreen::Add(TQorvForm* form) {
  Remove(form);
  g_shownForms.push_back(form);
}

void TQorvScreen::Remove(TQorvForm* form) {
  g_shownForms.erase(std::remove(g_shownForms.begin(), g_shownForms.end(), form),
                     g_shownForms.end());
}

// Reorders only forms that are already shown; any other form is ignored.
void TQorvScreen::Activate(TQorvForm* form) {
  if (std::find(g_shownForms.begin(), g_shownForms.end(), form) != g_shownForms.end()) {
    Add(form);
  }
}

// Dispatches waiting thread messages until one ends the loop. That message is taken from the queue
// without being dispatched, and any messages after it stay queued.
bool QorvFormsStopRequested() {
  QorvThreadMessage message;
  while (PeekThreadMessage(message)) {
    if (IsLoopEndingMessage(message.message)) {
      return true;
    }
    DispatchThreadMessage(message);
  }
  return false;
}

// ---- Captions ----

std::u16string QorvTranslateCaption(const std::u16string& caption) {
  return QorvTranslate(caption.c_str());
}

void QorvTranslateControlCaption(TQorvControl& control) {
  control.SetCaption(QorvTranslateCaption(control.GetCaption()));
}

// "&&" becomes "&", and a single "&", even at the end, is dropped. "Save && &Exit" gives "Save &
// Exit".
std::u16string QorvStripAccelerator(const std::u16string& caption) {
  std::u16string out;
  out.reserve(caption.size());
  for (size_t i = 0; i < caption.size(); ++i) {
    if (caption[i] == u'&') {
      if (i + 1 < caption.size() && caption[i + 1] == u'&') {
        out += u'&';
        ++i;
      }
      continue;
    }
    out += caption[i];
  }
  return out;
}
