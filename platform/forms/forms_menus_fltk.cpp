// The FLTK side of menus, tool bars and status bars, and the periodic
// update pass of the shown forms' actions.
#include "platform/forms/forms_listview.h"
#include "platform/forms/forms_menus.h"
#include "platform/forms/forms_display.h"

#include <FL/Fl.H>
#include <FL/Fl_Button.H>
#include <FL/Fl_Menu_Bar.H>
#include <FL/Fl_Menu_Item.H>
#include <FL/Fl_Window.H>
#include <FL/fl_draw.H>

#include <algorithm>
#include <deque>
#include <string>
#include <vector>

#include "foundation/strings.h"
#include "platform/forms/forms_fltk_internal.h"

namespace {

// How often the shown forms' actions are brought up to date, in seconds.
constexpr double kActionUpdateSeconds = 0.25;

// Menus dropped now: their item arrays must not be rebuilt meanwhile.
int g_menusOpen = 0;

// Maps menus, tool buttons and status bars onto FLTK widgets and keeps the shown forms' actions
// current. A repeating quarter-second timer, started once by the first menu bar, tool button or
// pop-up, runs the update pass of every form. MenuArray flattens a tree of menu items into FLTK's
// item array; the menu bar rebuilds it just before it drops, and a pop-up builds a temporary one.
// The counter g_menusOpen is raised while FLTK walks an array, and any rebuild asked for meanwhile
// waits for a timer. Tool buttons and the status bar draw themselves from their controls' state.
void UpdateShownForms(void*) {
  // Rescheduling first keeps the timer running whatever the pass does, and repeat_timeout keeps
  // the period from drifting.
  Fl::repeat_timeout(kActionUpdateSeconds, UpdateShownForms);
  std::vector<TQorvForm*> forms = TQorvScreen::GetForms();
  for (TQorvForm* form : forms) {
    QorvFormsUpdateActions(*form);
  }
}

void StartActionUpdates() {
  // The static flag makes every later call a no-op, so only one timer ever runs.
  static bool started = false;
  if (!started) {
    started = true;
    Fl::add_timeout(kActionUpdateSeconds, UpdateShownForms);
  }
}

// The menu items as FLTK's item array, with the texts it points to.
class MenuArray {
public:
  // callback: what each item runs when picked from a menu bar (null for a
  // pop-up, which returns the item picked).
  void Build(const TQorvMenuItem& root, const TQorvFont& font, Fl_Callback* callback) {
    // FLTK keeps pointers into these arrays while a menu is open, so Build must not run then; the
    // menu bar checks g_menusOpen for this.
    m_items.clear();
    m_labels.clear();
    m_callback = callback;
    Add(root, font);
    // An all-zero item ends the array, as FLTK requires.
    m_items.push_back(Fl_Menu_Item{});
  }
  Fl_Menu_Item* Items() { return m_items.data(); }
  // Only the terminator means no visible item, so there is nothing to show.
  bool Empty() const { return m_items.size() <= 1; }

private:
  void Add(const TQorvMenuItem& parent, const TQorvFont& font) {
    for (int32_t i = 0; i < parent.GetCount(); ++i) {
      const TQorvMenuItem& item = *parent.GetItem(i);
      if (!item.IsVisible()) {
        continue;
      }
      if (item.IsSeparator()) {
        // A separator marks the entry before it; one at the start or just after a submenu's end
        // item (whose text is null) is dropped.
        if (!m_items.empty() && m_items.back().text != nullptr) {
          m_items.back().flags |= FL_MENU_DIVIDER;
        }
        continue;
      }
      // A deque keeps earlier strings in place as it grows, so the text pointers already stored
      // stay valid.
      m_labels.push_back(ToUtf8(item.GetCaption()));
      Fl_Menu_Item entry{};
      entry.text = m_labels.back().c_str();
      entry.labeltype_ = FL_NORMAL_LABEL;
      entry.labelfont_ = item.IsDefault() ? FL_HELVETICA_BOLD : QorvFltkFont(font);
      entry.labelsize_ = font.height;
      entry.labelcolor_ = FL_FOREGROUND_COLOR;
      // The item's address rides in user_data so the callback or the pop-up can get it back.
      entry.user_data_ = const_cast<TQorvMenuItem*>(&item);
      entry.callback_ = m_callback;
      int flags = 0;
      if (!item.IsEnabled()) {
        flags |= FL_MENU_INACTIVE;
      }
      if (item.IsChecked()) {
        // A checked item shows a radio mark or a check box depending on its kind; an unchecked one
        // shows neither.
        flags |= (item.IsRadioItem() ? FL_MENU_RADIO : FL_MENU_TOGGLE) | FL_MENU_VALUE;
      }
      bool hasItems = false;
      for (int32_t j = 0; j < item.GetCount(); ++j) {
        // An item becomes a submenu only when at least one child is visible; otherwise it is a
        // plain entry.
        hasItems = hasItems || item.GetItem(j)->IsVisible();
      }
      if (hasItems) {
        entry.flags = flags | FL_SUBMENU;
        m_items.push_back(entry);
        Add(item, font);
        // This zero item ends the submenu's list.
        m_items.push_back(Fl_Menu_Item{});
      } else {
        entry.flags = flags;
        m_items.push_back(entry);
      }
    }
  }

  std::vector<Fl_Menu_Item> m_items;
  std::deque<std::string> m_labels;
  Fl_Callback* m_callback = nullptr;
};

void MenuBarItemCallback(Fl_Widget*, void* data);

class MenuBarPeer : public QorvPeer<Fl_Menu_Bar> {
public:
  MenuBarPeer(TQorvMainMenu* menu, int x, int y, int w, int h)
      : QorvPeer<Fl_Menu_Bar>(menu, x, y, w, h), m_menu(menu) {}
  // A pending deferred rebuild is cancelled so the timer never reaches a destroyed peer.
  ~MenuBarPeer() override { Fl::remove_timeout(DeferredRebuild, this); }

  void Rebuild() {
    // FLTK is walking the array, so the rebuild waits for the timer.
    if (g_menusOpen > 0) {
      ScheduleRebuild();
      return;
    }
    m_array.Build(m_menu->GetItems(), m_menu->GetFont(), MenuBarItemCallback);
    menu(m_array.Items());
    redraw();
  }

  void ScheduleRebuild() {
    // At most one deferred rebuild is pending per bar.
    Fl::remove_timeout(DeferredRebuild, this);
    // While a menu is open (also while a chosen item's command runs, which
    // may show a dialog for long) the rebuild waits: retried a little later,
    // never in a loop that leaves no time to the dialog.
    Fl::add_timeout(g_menusOpen > 0 ? 0.1 : 0.0, DeferredRebuild, this);
  }

  int handle(int event) override {
    // Before the menu drops by click or shortcut, the update pass sets the actions' state and the
    // array is rebuilt from it, so the items show current state.
    if (event == FL_PUSH || event == FL_SHORTCUT) {
      if (TQorvForm* form = m_menu->GetForm()) {
        QorvFormsUpdateActions(*form);
      }
      Rebuild();
      // The base handler runs the menu loop and the chosen item's callback, so the counter stays
      // raised for all of it.
      ++g_menusOpen;
      int used = QorvPeer<Fl_Menu_Bar>::handle(event);
      --g_menusOpen;
      return used;
    }
    return QorvPeer<Fl_Menu_Bar>::handle(event);
  }

private:
  static void DeferredRebuild(void* data) { static_cast<MenuBarPeer*>(data)->Rebuild(); }

  TQorvMainMenu* m_menu;
  MenuArray m_array;
};

// Click checks enabled and visible, runs the action or onClick, then the update pass.
void MenuBarItemCallback(Fl_Widget*, void* data) { static_cast<TQorvMenuItem*>(data)->Click(); }

// The control's top left corner on the screen.
void ScreenOrigin(TQorvControl& control, int32_t& x, int32_t& y) {
  // Offsets are summed up to the topmost control, whose widget is the window; e.g. (10, 20) in a
  // form whose window is at (100, 50) gives (110, 70).
  x = 0;
  y = 0;
  TQorvControl* c = &control;
  for (; c->GetParent() != nullptr; c = c->GetParent()) {
    x += c->GetLeft();
    y += c->GetTop();
  }
  if (Fl_Widget* window = c->GetPeer()) {
    x += window->x();
    y += window->y();
  }
}

class ToolButtonPeer : public QorvPeer<Fl_Button> {
public:
  ToolButtonPeer(TQorvToolButton* button, int x, int y, int w, int h)
      : QorvPeer<Fl_Button>(button, x, y, w, h), m_button(button) {
    box(FL_FLAT_BOX);
    down_box(FL_THIN_DOWN_BOX);
    // The button never takes keyboard focus or draws a focus frame.
    visible_focus(0);
    clear_visible_focus();
  }

  int handle(int event) override {
    switch (event) {
      case FL_ENTER:
        m_hover = true;
        redraw();
        break;
      case FL_LEAVE:
        m_hover = false;
        redraw();
        break;
      default:
        break;
    }
    return QorvPeer<Fl_Button>::handle(event);
  }

  void draw() override {
    // A separator draws only a dark and a light vertical line in its middle.
    fl_draw_box(FL_FLAT_BOX, x(), y(), w(), h(), color());
    if (m_button->GetStyle() == TQorvToolButtonStyle::kSeparator) {
      fl_color(FL_DARK3);
      fl_line(x() + w() / 2, y() + 3, x() + w() / 2, y() + h() - 4);
      fl_color(FL_LIGHT3);
      fl_line(x() + w() / 2 + 1, y() + 3, x() + w() / 2 + 1, y() + h() - 4);
      return;
    }
    // While pressed, the frame is sunk and the picture and caption move one pixel down and right.
    bool pressed = value() != 0;
    if (pressed) {
      fl_draw_box(FL_THIN_DOWN_BOX, x(), y(), w(), h(), color());
    } else if (m_hover && active_r()) {
      fl_draw_box(FL_THIN_UP_BOX, x(), y(), w(), h(), color());
    }
    auto* bar = dynamic_cast<TQorvToolBar*>(m_button->GetParent());
    TQorvImageList* images = bar != nullptr ? bar->GetImages() : nullptr;
    // A button outside a tool bar shows its caption.
    bool captions = bar == nullptr || bar->GetShowCaptions();
    int offset = pressed ? 1 : 0;
    int imageH = 0;
    int index = m_button->GetImageIndex();
    if (images != nullptr && index >= 0 && index < images->GetCount()) {
      imageH = images->GetImageHeight();
      // With a caption the picture sits 3 pixels from the top; without one it is centred, e.g. 12
      // pixels down for a 16-pixel picture in a 40-pixel button.
      int top = captions ? y() + 3 : y() + (h() - imageH) / 2;
      images->Draw(index, x() + (w() - images->GetImageWidth()) / 2 + offset, top + offset);
      if (!active_r()) {
        // Disabled: the picture greyed by a veil of the background.
        fl_color(fl_color_average(color(), FL_WHITE, 0.5f));
        // Every second row is overdrawn with a lighter colour, which greys the picture.
        for (int row = 0; row < imageH; row += 2) {
          fl_xyline(x() + (w() - images->GetImageWidth()) / 2 + offset, top + offset + row,
                    x() + (w() + images->GetImageWidth()) / 2 + offset);
        }
      }
    }
    const char* text = label();
    if (captions && text != nullptr && *text != '\0') {
      TQorvFont font = m_button->GetFont();
      // The caption font is limited to 13 pixels.
      fl_font(QorvFltkFont(font), std::min(font.height, 13));
      fl_color(active_r() ? FL_FOREGROUND_COLOR : fl_inactive(FL_FOREGROUND_COLOR));
      // The caption fills the height under the picture, or the whole button when there is none.
      int top = imageH > 0 ? y() + 3 + imageH : y();
      int height = imageH > 0 ? h() - imageH - 3 : h();
      // Accelerator marks are not shown on a tool button.
      std::string shown = ToUtf8(QorvStripAccelerator(m_button->GetCaption()));
      fl_draw(shown.c_str(), x() + offset, top + offset, w(), height,
              FL_ALIGN_CENTER | FL_ALIGN_CLIP, nullptr, 0);
    }
  }

private:
  TQorvToolButton* m_button;
  bool m_hover = false;
};

void ToolButtonCallback(Fl_Widget* widget, void*) {
  // user_data holds the control set in CreatePeer; a click runs the control's Click.
  static_cast<TQorvToolButton*>(static_cast<TQorvControl*>(widget->user_data()))->Click();
}

class StatusBarPeer : public QorvPeer<Fl_Widget> {
public:
  StatusBarPeer(TQorvStatusBar* bar, int x, int y, int w, int h)
      : QorvPeer<Fl_Widget>(bar, x, y, w, h), m_bar(bar) {}

  void draw() override {
    fl_draw_box(FL_FLAT_BOX, x(), y(), w(), h(), FL_BACKGROUND_COLOR);
    TQorvFont font = m_bar->GetFont();
    fl_font(QorvFltkFont(font), font.height > 13 ? 13 : font.height);
    const auto& panels = m_bar->GetPanels();
    int left = x();
    for (size_t i = 0; i < panels.size() && left < x() + w(); ++i) {
      // The last panel takes what remains, and each width is cut to the room left; with 120, 120
      // and 200 on 640 pixels the panels get 120, 120 and 400.
      int width = i + 1 == panels.size() ? x() + w() - left : panels[i].width;
      width = std::min(width, x() + w() - left);
      fl_draw_box(FL_THIN_DOWN_BOX, left, y() + 1, width - 2, h() - 2, FL_BACKGROUND_COLOR);
      fl_color(FL_FOREGROUND_COLOR);
      std::string text = ToUtf8(panels[i].text);
      // Text is clipped inside the panel's box, with a width of at least 0 for very narrow panels.
      fl_push_clip(left + 3, y() + 1, std::max(0, width - 8), h() - 2);
      fl_draw(text.c_str(), left + 4, y() + 1, width - 8, h() - 2, FL_ALIGN_LEFT, nullptr, 0);
      fl_pop_clip();
      left += width;
    }
  }
  // Enter and move are taken; every other event, clicks included, is left to others.
  int handle(int event) override { return event == FL_ENTER || event == FL_MOVE ? 1 : 0; }

private:
  TQorvStatusBar* m_bar;
};

}  // namespace

// ---- TQorvMainMenu ----

void TQorvMainMenu::CreatePeer(int32_t windowLeft, int32_t windowTop) {
  auto* bar = new MenuBarPeer(this, windowLeft, windowTop, GetWidth(), GetHeight());
  bar->user_data(this);
  bar->box(FL_FLAT_BOX);
  SetPeer(bar);
  // The items are built at once so the bar shows them before any event.
  bar->Rebuild();
  UpdatePeer();
  StartActionUpdates();
}

void TQorvMainMenu::MenuChanged() {
  // Only MenuBarPeer is ever set as this control's peer, so the cast holds.
  if (auto* bar = static_cast<MenuBarPeer*>(GetPeer())) {
    // Built again once the event being handled is done: the change may
    // come from one of its own items.
    bar->ScheduleRebuild();
  }
}

// ---- TQorvPopupMenu ----

TQorvMenuItem* QorvFltkPopupMenu(TQorvPopupMenu& menu, int32_t screenX, int32_t screenY) {
  MenuArray array;
  // With no callback nothing runs inside FLTK; the chosen item is returned for the caller to run.
  array.Build(menu.GetItems(), menu.GetFont(), nullptr);
  if (array.Empty()) {
    return nullptr;
  }
  StartActionUpdates();
  // FLTK places a menu without a button relative to the window of the
  // last event.
  int x = screenX - (Fl::event_x_root() - Fl::event_x());
  int y = screenY - (Fl::event_y_root() - Fl::event_y());
  // Raising the counter keeps the menu bar from rebuilding its array while this menu is up.
  ++g_menusOpen;
  const Fl_Menu_Item* chosen = array.Items()->popup(x, y);
  --g_menusOpen;
  return chosen != nullptr ? static_cast<TQorvMenuItem*>(chosen->user_data()) : nullptr;
}

TQorvMenuItem* TQorvPopupMenu::PopupAt(TQorvControl& control, int32_t x, int32_t y) {
  int32_t left = 0;
  int32_t top = 0;
  ScreenOrigin(control, left, top);
  return Popup(left + x, top + y);
}

// ---- TQorvToolButton ----

void TQorvToolButton::CreatePeer(int32_t windowLeft, int32_t windowTop) {
  auto* button = new ToolButtonPeer(this, windowLeft, windowTop, GetWidth(), GetHeight());
  button->user_data(this);
  button->callback(ToolButtonCallback);
  SetPeer(button);
  UpdatePeer();
  StartActionUpdates();
}

// Drawing reads the button's state directly, so a redraw is all that is needed.
void TQorvToolButton::ApplyToPeer(Fl_Widget& widget) { widget.redraw(); }

// ---- TQorvStatusBar ----

void TQorvStatusBar::CreatePeer(int32_t windowLeft, int32_t windowTop) {
  auto* bar = new StatusBarPeer(this, windowLeft, windowTop, GetWidth(), GetHeight());
  bar->user_data(this);
  SetPeer(bar);
  UpdatePeer();
}
