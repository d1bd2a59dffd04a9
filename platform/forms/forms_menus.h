// Actions, menus, tool bars and status bars of the forms layer.
//
// - TQorvAction: a command shared by menu items and tool buttons (caption,
//   hint, enabled, visible, checked, image, onExecute); onUpdate sets its
//   state. The layer runs the update pass of a form's action lists before
//   one of its menus drops, after a menu item or tool button ran, and every
//   quarter second while the display is open (QorvFormsUpdateActions does
//   it on demand, e.g. in tests).
// - TQorvMenuItem: a menu entry (caption with & accelerator, "-" for a
//   separator, checked, enabled, visible, radio group, tag, default item in
//   bold, sub-items), linked to an action (whose state it shows) or with
//   its own onClick.
// - TQorvMainMenu: the menu bar of a form (a control aligned to the top).
// - TQorvPopupMenu: a menu popped up at a point (Popup); no widget of its
//   own. Without a display a driver picks the item (QorvFormsSetMenuDriver).
// - TQorvToolBar / TQorvToolButton: a row of flat buttons, each linked to
//   an action or with its own onClick; a button with a drop-down menu pops
//   it up at its lower left corner.
// - TQorvStatusBar: panels of text with their widths, at the bottom.
//
// Every state lives in the objects and works without a display; the
// widgets mirror it while the form is shown.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "platform/forms/forms.h"

class TQorvAction;
class TQorvImageList;
class TQorvMenuItem;
class TQorvPopupMenu;

// Something that shows an action's state (menu items, tool buttons).
class TQorvActionClient {
public:
  virtual ~TQorvActionClient() = default;
  // The action's caption, hint, enabled, visible or checked changed.
  virtual void ActionChanged() = 0;
  // The action goes away: forget it.
  virtual void ActionGone() = 0;
};

class TQorvAction {
public:
  explicit TQorvAction(std::u16string name);
  ~TQorvAction();
  TQorvAction(const TQorvAction&) = delete;
  TQorvAction& operator=(const TQorvAction&) = delete;

  const std::u16string& GetName() const { return m_name; }
  const std::u16string& GetCaption() const { return m_caption; }
  void SetCaption(const std::u16string& caption);
  const std::u16string& GetHint() const { return m_hint; }
  void SetHint(const std::u16string& hint);
  bool IsEnabled() const { return m_enabled; }
  void SetEnabled(bool enabled);
  bool IsVisible() const { return m_visible; }
  void SetVisible(bool visible);
  bool IsChecked() const { return m_checked; }
  void SetChecked(bool checked);
  int32_t GetImageIndex() const { return m_imageIndex; }
  void SetImageIndex(int32_t index);
  intptr_t GetTag() const { return m_tag; }
  void SetTag(intptr_t tag) { m_tag = tag; }

  // Sets the action's state (enabled, visible, checked, caption) from the
  // program's; run by the update pass.
  std::function<void(TQorvAction&)> onUpdate;
  std::function<void()> onExecute;

  // Runs onExecute when the action is enabled and visible; true when it ran.
  bool Execute();
  // Runs onUpdate.
  void Update();

  // ---- For the clients ----
  void AddClient(TQorvActionClient* client);
  void RemoveClient(TQorvActionClient* client);

private:
  void Changed();
  std::u16string m_name;
  std::u16string m_caption;
  std::u16string m_hint;
  bool m_enabled = true;
  bool m_visible = true;
  bool m_checked = false;
  int32_t m_imageIndex = -1;
  intptr_t m_tag = 0;
  std::vector<TQorvActionClient*> m_clients;
};

// The actions of a form. No widget; Add it to the form like a control.
class TQorvActionList : public TQorvControl {
public:
  using TQorvControl::TQorvControl;
  TQorvAction* AddAction(std::u16string name, std::u16string caption = std::u16string());
  TQorvAction* FindAction(const std::u16string& name) const;
  const std::vector<std::unique_ptr<TQorvAction>>& GetActions() const { return m_actions; }
  TQorvImageList* GetImages() const { return m_images; }
  void SetImages(TQorvImageList* images) { m_images = images; }
  // Runs every action's onUpdate.
  void UpdateActions();

  void CreatePeer(int32_t, int32_t) override {}
  void PlacePeer() override {}

private:
  std::vector<std::unique_ptr<TQorvAction>> m_actions;
  TQorvImageList* m_images = nullptr;
};

// Runs the update pass of every action list on the form.
void QorvFormsUpdateActions(TQorvForm& form);

// The holder of a menu's items: a main menu or a pop-up menu.
class TQorvMenu {
public:
  TQorvMenu();
  virtual ~TQorvMenu();
  TQorvMenu(const TQorvMenu&) = delete;
  TQorvMenu& operator=(const TQorvMenu&) = delete;

  // The invisible root whose children are the menu's first level.
  TQorvMenuItem& GetItems() { return *m_root; }
  const TQorvMenuItem& GetItems() const { return *m_root; }
  // The item of that name at any depth, or null.
  TQorvMenuItem* FindItem(const std::u16string& name) const;
  TQorvImageList* GetImages() const { return m_images; }
  void SetImages(TQorvImageList* images) { m_images = images; }

  // ---- For the items and the layer ----
  // An item's caption or state changed: the widget is built again.
  virtual void MenuChanged() {}
  // The form the menu belongs to (for the update pass), or null.
  virtual TQorvForm* GetMenuForm() = 0;

private:
  std::unique_ptr<TQorvMenuItem> m_root;
  TQorvImageList* m_images = nullptr;
};

class TQorvMenuItem : public TQorvActionClient {
public:
  TQorvMenuItem(TQorvMenu* menu, TQorvMenuItem* parent, std::u16string name);
  ~TQorvMenuItem() override;
  TQorvMenuItem(const TQorvMenuItem&) = delete;
  TQorvMenuItem& operator=(const TQorvMenuItem&) = delete;

  // A sub-item at the end (or at the index); a caption of "-" makes it a
  // separator.
  TQorvMenuItem* Add(std::u16string name, std::u16string caption = std::u16string());
  TQorvMenuItem* Insert(int32_t index, std::u16string name,
                        std::u16string caption = std::u16string());
  TQorvMenuItem* AddSeparator();
  // Deletes the sub-item (with its own sub-items).
  void Delete(int32_t index);
  void Clear();
  int32_t GetCount() const { return static_cast<int32_t>(m_items.size()); }
  TQorvMenuItem* GetItem(int32_t index) const;
  TQorvMenuItem* GetParent() const { return m_parent; }
  TQorvMenu* GetMenu() const { return m_menu; }
  int32_t GetIndex() const;
  const std::u16string& GetName() const { return m_name; }
  TQorvMenuItem* FindItem(const std::u16string& name);

  // Linked to an action, the item shows the action's caption, hint,
  // enabled, visible, checked and image, and a click executes it.
  TQorvAction* GetAction() const { return m_action; }
  void SetAction(TQorvAction* action);

  std::u16string GetCaption() const;
  void SetCaption(const std::u16string& caption);
  std::u16string GetHint() const;
  void SetHint(const std::u16string& hint);
  bool IsSeparator() const;
  bool IsEnabled() const;
  void SetEnabled(bool enabled);
  bool IsVisible() const;
  void SetVisible(bool visible);
  bool IsChecked() const;
  // Ticking a radio item unticks the other radio items of its group among
  // its siblings.
  void SetChecked(bool checked);
  int32_t GetImageIndex() const;
  void SetImageIndex(int32_t index);
  // The group of radio items (0: none).
  int32_t GetGroupIndex() const { return m_groupIndex; }
  void SetGroupIndex(int32_t index);
  bool IsRadioItem() const { return m_radioItem; }
  void SetRadioItem(bool radio);
  // The default item of a menu is drawn in bold.
  bool IsDefault() const { return m_default; }
  void SetDefault(bool value);
  intptr_t GetTag() const { return m_tag; }
  void SetTag(intptr_t tag) { m_tag = tag; }

  std::function<void()> onClick;
  // What choosing the item does: nothing when it (or a parent) is disabled
  // or hidden, or when it is a separator or has sub-items; else the
  // action's Execute or onClick, then the form's update pass.
  void Click();

  void ActionChanged() override;
  void ActionGone() override;

private:
  void Changed();
  TQorvMenu* m_menu;
  TQorvMenuItem* m_parent;
  std::u16string m_name;
  std::u16string m_caption;
  std::u16string m_hint;
  bool m_enabled = true;
  bool m_visible = true;
  bool m_checked = false;
  int32_t m_imageIndex = -1;
  int32_t m_groupIndex = 0;
  bool m_radioItem = false;
  bool m_default = false;
  intptr_t m_tag = 0;
  TQorvAction* m_action = nullptr;
  std::vector<std::unique_ptr<TQorvMenuItem>> m_items;
};

// The menu bar of a form: a control aligned to the top (height 25).
class TQorvMainMenu : public TQorvControl, public TQorvMenu {
public:
  TQorvMainMenu(TQorvContainer* parent, std::u16string name);
  TQorvForm* GetMenuForm() override { return GetForm(); }
  void MenuChanged() override;
  void CreatePeer(int32_t windowLeft, int32_t windowTop) override;
};

// A menu that pops up at a point. No widget; Add it to the form.
class TQorvPopupMenu : public TQorvControl, public TQorvMenu {
public:
  using TQorvControl::TQorvControl;
  TQorvForm* GetMenuForm() override { return GetForm(); }

  // Runs before the menu shows (after the update pass).
  std::function<void()> onPopup;
  // Pops the menu up at the screen point and runs the item chosen: the
  // update pass, onPopup, then the display's menu (or the driver's pick).
  // Returns the item chosen (already run), or null.
  TQorvMenuItem* Popup(int32_t screenX, int32_t screenY);
  // At a point of the control (its own coordinates).
  TQorvMenuItem* PopupAt(TQorvControl& control, int32_t x, int32_t y);

  void CreatePeer(int32_t, int32_t) override {}
  void PlacePeer() override {}
};

// Picks the item of a pop-up menu where there is no display (tests):
// returns the item to run, or null for none. An empty function restores
// the display.
using TQorvMenuDriver = std::function<TQorvMenuItem*(TQorvPopupMenu&)>;
void QorvFormsSetMenuDriver(TQorvMenuDriver driver);

enum class TQorvToolButtonStyle { kButton, kSeparator };

// A flat button of a tool bar: picture and caption, no keyboard focus.
class TQorvToolButton : public TQorvControl, public TQorvActionClient {
public:
  TQorvToolButton(TQorvContainer* parent, std::u16string name);
  ~TQorvToolButton() override;

  TQorvToolButtonStyle GetStyle() const { return m_style; }
  void SetStyle(TQorvToolButtonStyle style);
  TQorvAction* GetAction() const { return m_action; }
  // The action's caption, hint, enabled, visible and image become the
  // button's.
  void SetAction(TQorvAction* action);
  int32_t GetImageIndex() const { return m_imageIndex; }
  void SetImageIndex(int32_t index);
  // A click pops this menu up at the button's lower left corner.
  TQorvPopupMenu* GetDropdownMenu() const { return m_dropdown; }
  void SetDropdownMenu(TQorvPopupMenu* menu) { m_dropdown = menu; }
  std::function<void()> onClick;

  // The drop-down menu, else the action's Execute, else onClick; nothing
  // when disabled or hidden. Then the form's update pass.
  void Click();
  void SetVisible(bool visible) override;
  // Pushes the state to the widget again (the bar's pictures or captions
  // changed).
  void Refresh() { UpdatePeer(); }

  void ActionChanged() override;
  void ActionGone() override;
  void CreatePeer(int32_t windowLeft, int32_t windowTop) override;

protected:
  void ApplyToPeer(Fl_Widget& widget) override;

private:
  TQorvToolButtonStyle m_style = TQorvToolButtonStyle::kButton;
  TQorvAction* m_action = nullptr;
  int32_t m_imageIndex = -1;
  TQorvPopupMenu* m_dropdown = nullptr;
};

// A row of tool buttons at the top of its parent, laid out left to right
// in the order added (hidden ones take no room).
class TQorvToolBar : public TQorvContainer {
public:
  TQorvToolBar(TQorvContainer* parent, std::u16string name);

  TQorvToolButton* AddButton(std::u16string name, TQorvAction* action = nullptr);
  TQorvToolButton* AddSeparator(std::u16string name);
  TQorvImageList* GetImages() const { return m_images; }
  void SetImages(TQorvImageList* images);
  int32_t GetButtonWidth() const { return m_buttonWidth; }
  int32_t GetButtonHeight() const { return m_buttonHeight; }
  // Sets the buttons' size and the bar's height (button height + 4).
  void SetButtonSize(int32_t width, int32_t height);
  // Captions under the pictures (else pictures only, captions as hints).
  bool GetShowCaptions() const { return m_showCaptions; }
  void SetShowCaptions(bool show);

  // Places the buttons again (after one was added, shown or hidden).
  void Relayout();

private:
  void RefreshButtons();
  TQorvImageList* m_images = nullptr;
  int32_t m_buttonWidth = 70;
  int32_t m_buttonHeight = 40;
  bool m_showCaptions = true;
};

struct TQorvStatusPanel {
  std::u16string text;
  int32_t width = 50;
};

// Panels of text in a row at the bottom of the form (height 20); the last
// panel takes what room is left.
class TQorvStatusBar : public TQorvControl {
public:
  TQorvStatusBar(TQorvContainer* parent, std::u16string name);

  int32_t AddPanel(int32_t width, std::u16string text = std::u16string());
  int32_t GetPanelCount() const { return static_cast<int32_t>(m_panels.size()); }
  // Empty text / 0 for an index outside the panels.
  std::u16string GetPanelText(int32_t index) const;
  // False for an index outside the panels.
  bool SetPanelText(int32_t index, const std::u16string& text);
  int32_t GetPanelWidth(int32_t index) const;
  bool SetPanelWidth(int32_t index, int32_t width);
  const std::vector<TQorvStatusPanel>& GetPanels() const { return m_panels; }

  void CreatePeer(int32_t windowLeft, int32_t windowTop) override;

private:
  std::vector<TQorvStatusPanel> m_panels;
};
