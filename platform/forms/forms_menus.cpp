// The state and behaviour of actions, menus, tool bars and status bars,
// without a display. Their widgets live in forms_menus_fltk.cpp.
#include "platform/forms/forms_menus.h"

#include <algorithm>

#include "platform/forms/forms_display.h"

namespace {

// When set, Popup asks this function for the chosen item instead of showing the FLTK pop-up.
// Passing an empty function removes it.
TQorvMenuDriver g_menuDriver;

// Depth first over the form's children. An action list found is updated but not searched further;
// other containers are searched.
void WalkActionLists(TQorvContainer& container) {
  for (const auto& child : container.GetChildren()) {
    if (auto* list = dynamic_cast<TQorvActionList*>(child.get())) {
      list->UpdateActions();
    } else if (auto* inner = dynamic_cast<TQorvContainer*>(child.get())) {
      WalkActionLists(*inner);
    }
  }
}

// Runs every onUpdate handler of the form, so that enabled and checked states follow what a click
// changed.
void UpdateFormOf(TQorvForm* form) {
  if (form != nullptr) {
    QorvFormsUpdateActions(*form);
  }
}

}  // namespace

// ---- TQorvAction ----

TQorvAction::TQorvAction(std::u16string name) : m_name(std::move(name)) {}

// Swapping first leaves m_clients empty, so a client that calls RemoveClient from ActionGone
// cannot change the vector being walked. Each client then drops its pointer to this action.
TQorvAction::~TQorvAction() {
  std::vector<TQorvActionClient*> clients;
  clients.swap(m_clients);
  for (TQorvActionClient* client : clients) {
    client->ActionGone();
  }
}

// Each setter notifies clients only when the value really changes, so an onUpdate handler that
// sets the same values every pass causes no redraws.
void TQorvAction::SetCaption(const std::u16string& caption) {
  if (caption != m_caption) {
    m_caption = caption;
    Changed();
  }
}

void TQorvAction::SetHint(const std::u16string& hint) {
  if (hint != m_hint) {
    m_hint = hint;
    Changed();
  }
}

void TQorvAction::SetEnabled(bool enabled) {
  if (enabled != m_enabled) {
    m_enabled = enabled;
    Changed();
  }
}

void TQorvAction::SetVisible(bool visible) {
  if (visible != m_visible) {
    m_visible = visible;
    Changed();
  }
}

void TQorvAction::SetChecked(bool checked) {
  if (checked != m_checked) {
    m_checked = checked;
    Changed();
  }
}

void TQorvAction::SetImageIndex(int32_t index) {
  if (index != m_imageIndex) {
    m_imageIndex = index;
    Changed();
  }
}

// Returns false without running anything when the action is disabled, hidden or has no handler.
// Returns true once onExecute has run.
bool TQorvAction::Execute() {
  if (!m_enabled || !m_visible || !onExecute) {
    return false;
  }
  onExecute();
  return true;
}

// Gives onUpdate the chance to set this action's state. UpdateActions calls it for each action in
// a list.
void TQorvAction::Update() {
  if (onUpdate) {
    onUpdate(*this);
  }
}

// A client is registered at most once. RemoveClient drops every copy and ignores a client that was
// never added.
void TQorvAction::AddClient(TQorvActionClient* client) {
  if (std::find(m_clients.begin(), m_clients.end(), client) == m_clients.end()) {
    m_clients.push_back(client);
  }
}

void TQorvAction::RemoveClient(TQorvActionClient* client) {
  m_clients.erase(std::remove(m_clients.begin(), m_clients.end(), client), m_clients.end());
}

void TQorvAction::Changed() {
  // A copy: a client may unlink itself while it follows the change.
  std::vector<TQorvActionClient*> clients = m_clients;
  for (TQorvActionClient* client : clients) {
    client->ActionChanged();
  }
}

// ---- TQorvActionList ----

TQorvAction* TQorvActionList::AddAction(std::u16string name, std::u16string caption) {
  // The action has no clients yet, so setting its caption notifies no one.
  m_actions.push_back(std::make_unique<TQorvAction>(std::move(name)));
  TQorvAction* action = m_actions.back().get();
  action->SetCaption(caption);
  return action;
}

// The first action with that name, or null if there is none.
TQorvAction* TQorvActionList::FindAction(const std::u16string& name) const {
  for (const auto& action : m_actions) {
    if (action->GetName() == name) {
      return action.get();
    }
  }
  return nullptr;
}

void TQorvActionList::UpdateActions() {
  for (size_t i = 0; i < m_actions.size(); ++i) {
    m_actions[i]->Update();
  }
}

void QorvFormsUpdateActions(TQorvForm& form) { WalkActionLists(form); }

// ---- TQorvMenu ----

TQorvMenu::TQorvMenu() : m_root(std::make_unique<TQorvMenuItem>(this, nullptr, u"")) {}

TQorvMenu::~TQorvMenu() = default;

TQorvMenuItem* TQorvMenu::FindItem(const std::u16string& name) const {
  return m_root->FindItem(name);
}

// ---- TQorvMenuItem ----

TQorvMenuItem::TQorvMenuItem(TQorvMenu* menu, TQorvMenuItem* parent, std::u16string name)
    : m_menu(menu), m_parent(parent), m_name(std::move(name)) {}

// Unregisters so that the action never calls back into a destroyed item.
TQorvMenuItem::~TQorvMenuItem() {
  if (m_action != nullptr) {
    m_action->RemoveClient(this);
  }
}

TQorvMenuItem* TQorvMenuItem::Add(std::u16string name, std::u16string caption) {
  return Insert(GetCount(), std::move(name), std::move(caption));
}

TQorvMenuItem* TQorvMenuItem::Insert(int32_t index, std::u16string name, std::u16string caption) {
  // An index out of range is clamped: -5 inserts first and 99 appends.
  index = std::clamp(index, 0, GetCount());
  auto item = std::make_unique<TQorvMenuItem>(m_menu, this, std::move(name));
  item->m_caption = std::move(caption);
  TQorvMenuItem* raw = item.get();
  m_items.insert(m_items.begin() + index, std::move(item));
  Changed();
  return raw;
}

// A separator has caption "-" and an empty name, so FindItem never finds it.
TQorvMenuItem* TQorvMenuItem::AddSeparator() { return Add(u"", u"-"); }

// An index out of range is ignored. Erasing destroys the item together with its sub-items.
void TQorvMenuItem::Delete(int32_t index) {
  if (index < 0 || index >= GetCount()) {
    return;
  }
  m_items.erase(m_items.begin() + index);
  Changed();
}

void TQorvMenuItem::Clear() {
  if (m_items.empty()) {
    return;
  }
  m_items.clear();
  Changed();
}

TQorvMenuItem* TQorvMenuItem::GetItem(int32_t index) const {
  if (index < 0 || index >= GetCount()) {
    return nullptr;
  }
  return m_items[static_cast<size_t>(index)].get();
}

// A linear search of the parent's items. It gives -1 for the root.
int32_t TQorvMenuItem::GetIndex() const {
  if (m_parent == nullptr) {
    return -1;
  }
  for (int32_t i = 0; i < m_parent->GetCount(); ++i) {
    if (m_parent->GetItem(i) == this) {
      return i;
    }
  }
  return -1;
}

// Pre-order: an item is checked before its own sub-items, and those before its later siblings. An
// empty name never matches.
TQorvMenuItem* TQorvMenuItem::FindItem(const std::u16string& name) {
  for (const auto& item : m_items) {
    if (item->m_name == name && !name.empty()) {
      return item.get();
    }
    if (TQorvMenuItem* found = item->FindItem(name)) {
      return found;
    }
  }
  return nullptr;
}

// Moves the client registration from the old action to the new one. Changed runs even when the
// action is cleared, since the item then shows its own values again.
void TQorvMenuItem::SetAction(TQorvAction* action) {
  if (action == m_action) {
    return;
  }
  if (m_action != nullptr) {
    m_action->RemoveClient(this);
  }
  m_action = action;
  if (m_action != nullptr) {
    m_action->AddClient(this);
  }
  Changed();
}

// Bound to an action, the item reads its caption, hint, enabled, visible, checked and image from
// the action. The setters forward to the action, which notifies every client, including this item
// through ActionChanged.
std::u16string TQorvMenuItem::GetCaption() const {
  return m_action != nullptr ? m_action->GetCaption() : m_caption;
}

void TQorvMenuItem::SetCaption(const std::u16string& caption) {
  if (m_action != nullptr) {
    m_action->SetCaption(caption);
    return;
  }
  m_caption = caption;
  Changed();
}

std::u16string TQorvMenuItem::GetHint() const {
  return m_action != nullptr ? m_action->GetHint() : m_hint;
}

void TQorvMenuItem::SetHint(const std::u16string& hint) {
  if (m_action != nullptr) {
    m_action->SetHint(hint);
    return;
  }
  m_hint = hint;
}

// An item bound to an action is never a separator, even with caption "-".
bool TQorvMenuItem::IsSeparator() const { return m_action == nullptr && m_caption == u"-"; }

bool TQorvMenuItem::IsEnabled() const {
  return m_action != nullptr ? m_action->IsEnabled() : m_enabled;
}

void TQorvMenuItem::SetEnabled(bool enabled) {
  if (m_action != nullptr) {
    m_action->SetEnabled(enabled);
    return;
  }
  m_enabled = enabled;
  Changed();
}

bool TQorvMenuItem::IsVisible() const {
  return m_action != nullptr ? m_action->IsVisible() : m_visible;
}

void TQorvMenuItem::SetVisible(bool visible) {
  if (m_action != nullptr) {
    m_action->SetVisible(visible);
    return;
  }
  m_visible = visible;
  Changed();
}

bool TQorvMenuItem::IsChecked() const {
  return m_action != nullptr ? m_action->IsChecked() : m_checked;
}

void TQorvMenuItem::SetChecked(bool checked) {
  if (m_action != nullptr) {
    m_action->SetChecked(checked);
  } else {
    m_checked = checked;
  }
  // Checking a radio item unchecks every sibling radio item in the same group. Those calls pass
  // false, so they do not repeat the walk. Unchecking leaves the others as they are.
  if (checked && m_radioItem && m_parent != nullptr) {
    for (int32_t i = 0; i < m_parent->GetCount(); ++i) {
      TQorvMenuItem* other = m_parent->GetItem(i);
      if (other != this && other->m_radioItem && other->m_groupIndex == m_groupIndex &&
          other->IsChecked()) {
        other->SetChecked(false);
      }
    }
  }
  Changed();
}

int32_t TQorvMenuItem::GetImageIndex() const {
  return m_action != nullptr ? m_action->GetImageIndex() : m_imageIndex;
}

void TQorvMenuItem::SetImageIndex(int32_t index) {
  // Stored on the item even when an action is bound; GetImageIndex then still prefers the action's
  // index.
  m_imageIndex = index;
  Changed();
}

void TQorvMenuItem::SetGroupIndex(int32_t index) {
  m_groupIndex = index;
  Changed();
}

void TQorvMenuItem::SetRadioItem(bool radio) {
  m_radioItem = radio;
  Changed();
}

void TQorvMenuItem::SetDefault(bool value) {
  m_default = value;
  Changed();
}

void TQorvMenuItem::Click() {
  // Separators and items that open sub-items do nothing when clicked.
  if (IsSeparator() || !m_items.empty()) {
    return;
  }
  // Walks from this item up to the top level. If this item or any ancestor is disabled or hidden,
  // the click is cancelled.
  for (const TQorvMenuItem* item = this; item != nullptr && item->m_parent != nullptr;
       item = item->m_parent) {
    if (!item->IsEnabled() || !item->IsVisible()) {
      return;
    }
  }
  // The form is looked up before the handler runs, because the handler may destroy this item.
  TQorvForm* form = m_menu != nullptr ? m_menu->GetMenuForm() : nullptr;
  if (m_action != nullptr) {
    m_action->Execute();
  } else if (onClick) {
    onClick();
  }
  // The item may be gone now (a handler that rebuilt its menu): only the
  // form is used.
  UpdateFormOf(form);
}

void TQorvMenuItem::ActionChanged() { Changed(); }

// Called while the action is being destroyed, so the pointer is only dropped, with no
// RemoveClient.
void TQorvMenuItem::ActionGone() {
  m_action = nullptr;
  Changed();
}

// Reports every change to the owning menu. An item without a menu changes silently.
void TQorvMenuItem::Changed() {
  if (m_menu != nullptr) {
    m_menu->MenuChanged();
  }
}

// ---- TQorvMainMenu ----

TQorvMainMenu::TQorvMainMenu(TQorvContainer* parent, std::u16string name)
    : TQorvControl(parent, std::move(name)) {
  // 25 pixels high and aligned to the top.
  SetBounds({0, 0, 0, 25});
  SetAlign(TQorvAlign::kTop);
}

// ---- TQorvPopupMenu ----

void QorvFormsSetMenuDriver(TQorvMenuDriver driver) { g_menuDriver = std::move(driver); }

// The display's pop-up (forms_menus_fltk.cpp): the item chosen, or null.
TQorvMenuItem* QorvFltkPopupMenu(TQorvPopupMenu& menu, int32_t screenX, int32_t screenY);

// The update pass and onPopup run first so that the items show current states. With neither a
// driver nor a display, null is returned. A chosen item is clicked before it is returned.
TQorvMenuItem* TQorvPopupMenu::Popup(int32_t screenX, int32_t screenY) {
  UpdateFormOf(GetForm());
  if (onPopup) {
    onPopup();
  }
  TQorvMenuItem* chosen = nullptr;
  if (g_menuDriver) {
    chosen = g_menuDriver(*this);
  } else if (QorvFormsHasDisplay()) {
    chosen = QorvFltkPopupMenu(*this, screenX, screenY);
  }
  if (chosen != nullptr) {
    chosen->Click();
  }
  return chosen;
}

// ---- TQorvToolButton ----

TQorvToolButton::TQorvToolButton(TQorvContainer* parent, std::u16string name)
    : TQorvControl(parent, std::move(name)) {}

// Unregisters so that the action never calls back into a destroyed button.
TQorvToolButton::~TQorvToolButton() {
  if (m_action != nullptr) {
    m_action->RemoveClient(this);
  }
}

void TQorvToolButton::SetStyle(TQorvToolButtonStyle style) {
  m_style = style;
  // The style sets the button's width in the tool bar's layout, so the bar lays its buttons out
  // again.
  if (auto* bar = dynamic_cast<TQorvToolBar*>(GetParent())) {
    bar->Relayout();
  }
}

void TQorvToolButton::SetAction(TQorvAction* action) {
  if (m_action != nullptr) {
    m_action->RemoveClient(this);
  }
  // Clearing the action leaves the button's current caption and state. A new action's state is
  // copied at once.
  m_action = action;
  if (m_action != nullptr) {
    m_action->AddClient(this);
    ActionChanged();
  }
}

void TQorvToolButton::SetImageIndex(int32_t index) {
  m_imageIndex = index;
  UpdatePeer();
}

void TQorvToolButton::SetVisible(bool visible) {
  // Hidden buttons take no space, so the bar lays out again only when visibility really changes.
  bool changed = visible != IsVisible();
  TQorvControl::SetVisible(visible);
  if (changed) {
    if (auto* bar = dynamic_cast<TQorvToolBar*>(GetParent())) {
      bar->Relayout();
    }
  }
}

void TQorvToolButton::ActionChanged() {
  SetCaption(m_action->GetCaption());
  SetHint(m_action->GetHint());
  SetEnabled(m_action->IsEnabled());
  // An action with no image (negative index) leaves the button's own image in place.
  if (m_action->GetImageIndex() >= 0) {
    m_imageIndex = m_action->GetImageIndex();
  }
  SetVisible(m_action->IsVisible());
}

void TQorvToolButton::ActionGone() { m_action = nullptr; }

void TQorvToolButton::Click() {
  // Separators and disabled or hidden buttons ignore clicks.
  if (m_style != TQorvToolButtonStyle::kButton || !IsEnabled() || !IsVisible()) {
    return;
  }
  TQorvForm* form = GetForm();
  if (m_dropdown != nullptr) {
    // Opens the drop-down menu just under the button.
    m_dropdown->PopupAt(*this, 0, GetHeight());
    return;  // the item chosen ran the update pass
  }
  if (m_action != nullptr) {
    m_action->Execute();
  } else if (onClick) {
    onClick();
  }
  UpdateFormOf(form);
}

// ---- TQorvToolBar ----

TQorvToolBar::TQorvToolBar(TQorvContainer* parent, std::u16string name)
    : TQorvContainer(parent, std::move(name)) {
  // Leaves 2 pixels above and below the buttons.
  SetBounds({0, 0, 0, m_buttonHeight + 4});
  SetAlign(TQorvAlign::kTop);
}

TQorvToolButton* TQorvToolBar::AddButton(std::u16string name, TQorvAction* action) {
  auto* button = Add<TQorvToolButton>(std::move(name));
  button->SetAction(action);
  Relayout();
  return button;
}

TQorvToolButton* TQorvToolBar::AddSeparator(std::u16string name) {
  auto* button = Add<TQorvToolButton>(std::move(name));
  // SetStyle lays out the bar when the button's parent is a tool bar.
  button->SetStyle(TQorvToolButtonStyle::kSeparator);
  return button;
}

void TQorvToolBar::SetImages(TQorvImageList* images) {
  m_images = images;
  RefreshButtons();
}

void TQorvToolBar::SetButtonSize(int32_t width, int32_t height) {
  // Sizes below 1 are raised to 1. The parent realigns its children because the bar's height
  // changed.
  m_buttonWidth = std::max(1, width);
  m_buttonHeight = std::max(1, height);
  TQorvRect bounds = GetBounds();
  bounds.height = m_buttonHeight + 4;
  SetBounds(bounds);
  if (GetParent() != nullptr) {
    GetParent()->Realign(GetParent()->GetClientWidth(), GetParent()->GetClientHeight());
  }
  Relayout();
}

void TQorvToolBar::SetShowCaptions(bool show) {
  m_showCaptions = show;
  RefreshButtons();
}

void TQorvToolBar::RefreshButtons() {
  for (const auto& child : GetChildren()) {
    if (auto* button = dynamic_cast<TQorvToolButton*>(child.get())) {
      button->Refresh();
    }
  }
}

// Places visible buttons left to right from x = 2 and y = 2, skipping hidden buttons and children
// that are not buttons. With 23-pixel buttons, the sequence button, separator, button gives x = 2,
// 25 and 33.
void TQorvToolBar::Relayout() {
  constexpr int32_t kSeparatorWidth = 8;
  int32_t left = 2;
  for (const auto& child : GetChildren()) {
    auto* button = dynamic_cast<TQorvToolButton*>(child.get());
    if (button == nullptr || !button->IsVisible()) {
      continue;
    }
    int32_t width =
        button->GetStyle() == TQorvToolButtonStyle::kSeparator ? kSeparatorWidth : m_buttonWidth;
    TQorvRect bounds{left, 2, width, m_buttonHeight};
    if (button->GetBounds() != bounds) {
      button->SetBounds(bounds);
    }
    left += width;
  }
}

// ---- TQorvStatusBar ----

TQorvStatusBar::TQorvStatusBar(TQorvContainer* parent, std::u16string name)
    : TQorvControl(parent, std::move(name)) {
  // 20 pixels high and aligned to the bottom.
  SetBounds({0, 0, 0, 20});
  SetAlign(TQorvAlign::kBottom);
}

int32_t TQorvStatusBar::AddPanel(int32_t width, std::u16string text) {
  // A negative width becomes 0. The new panel's index is returned.
  m_panels.push_back({std::move(text), std::max(0, width)});
  UpdatePeer();
  return GetPanelCount() - 1;
}

std::u16string TQorvStatusBar::GetPanelText(int32_t index) const {
  // An index out of range gives an empty string.
  if (index < 0 || index >= GetPanelCount()) {
    return std::u16string();
  }
  return m_panels[static_cast<size_t>(index)].text;
}

bool TQorvStatusBar::SetPanelText(int32_t index, const std::u16string& text) {
  if (index < 0 || index >= GetPanelCount()) {
    return false;
  }
  // Only a real change of text updates the display. The return value reports whether the index
  // exists.
  if (m_panels[static_cast<size_t>(index)].text != text) {
    m_panels[static_cast<size_t>(index)].text = text;
    UpdatePeer();
  }
  return true;
}

int32_t TQorvStatusBar::GetPanelWidth(int32_t index) const {
  if (index < 0 || index >= GetPanelCount()) {
    return 0;
  }
  return m_panels[static_cast<size_t>(index)].width;
}

bool TQorvStatusBar::SetPanelWidth(int32_t index, int32_t width) {
  if (index < 0 || index >= GetPanelCount()) {
    return false;
  }
  // The width is stored with a floor of 0, and the display is updated even when the width is
  // unchanged.
  m_panels[static_cast<size_t>(index)].width = std::max(0, width);
  UpdatePeer();
  return true;
}
