// Actions, menu items, pop-up menus, tool buttons and status bars without
// a display.
#include "platform/forms/forms_menus.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "platform/forms/forms_display.h"

namespace {

// A main window's frame: an action list shared by a main menu, a tool bar
// and a pop-up menu.
class FrameForm : public TQorvForm {
public:
  // The action list is built first because the menu items and the Start and Stop buttons link to
  // its actions. Each onUpdate derives enabled, checked or visible state from the form's flags.
  // Each onExecute changes those flags or appends to log, which the tests compare.
  explicit FrameForm(TQorvComponent* owner) : TQorvForm(owner) {
    SetClientSize(500, 300);
    actions = Add<TQorvActionList>(u"ActionList");
    start = actions->AddAction(u"ActionStart", u"&Start");
    // Start is enabled only while not running and Stop only while running, so after an update pass
    // exactly one of the two is enabled.
    start->onUpdate = [this](TQorvAction& a) { a.SetEnabled(!running); };
    start->onExecute = [this] {
      log.push_back("start");
      running = true;
    };
    stop = actions->AddAction(u"ActionStop", u"S&top");
    stop->onUpdate = [this](TQorvAction& a) { a.SetEnabled(running); };
    stop->onExecute = [this] {
      log.push_back("stop");
      running = false;
    };
    autoRun = actions->AddAction(u"ActionAutoRun", u"&Auto start");
    // Executing only flips autoStart; the tick follows it at the next update pass, which copies
    // the flag into the checked state.
    autoRun->onUpdate = [this](TQorvAction& a) { a.SetChecked(autoStart); };
    autoRun->onExecute = [this] { autoStart = !autoStart; };
    addWeb = actions->AddAction(u"ActionAddWebServer", u"Add &Web Server");
    // webExists decides whether Add Web Server is visible, which the drop-down test uses to hide
    // the pop-up item.
    addWeb->onUpdate = [this](TQorvAction& a) { a.SetVisible(webExists); };
    addWeb->onExecute = [this] { log.push_back("add web"); };

    menu = Add<TQorvMainMenu>(u"MainMenu");
    file = menu->GetItems().Add(u"MenuFile", u"&File");
    // These items get no captions of their own; the tests read "&Start" and "S&top" from the
    // linked actions.
    file->Add(u"MenuStart")->SetAction(start);
    file->Add(u"MenuStop")->SetAction(stop);
    // This separator takes index 2 under File, after Start and Stop, which the radio test checks
    // at its end.
    file->AddSeparator();
    file->Add(u"MenuAutoRun")->SetAction(autoRun);
    // Language is left empty here; the radio test fills it with its own items.
    language = menu->GetItems().Add(u"MenuLanguage", u"&Language");

    addMenu = Add<TQorvPopupMenu>(u"PopupMenuAdd");
    addMenu->GetItems().Add(u"PopupAddWeb")->SetAction(addWeb);

    tools = Add<TQorvToolBar>(u"ToolBar");
    startButton = tools->AddButton(u"ToolButtonStart", start);
    stopButton = tools->AddButton(u"ToolButtonStop", stop);
    tools->AddSeparator(u"ToolButtonSeparator");
    // Unlike Start and Stop, the Add button has no action: its caption is its own, and a click
    // pops addMenu.
    addButton = tools->AddButton(u"ToolButtonAdd");
    addButton->SetCaption(u"Add Server");
    addButton->SetDropdownMenu(addMenu);

    status = Add<TQorvStatusBar>(u"StatusBar");
    // Three panels with widths 120, 120 and 200, so valid panel indexes are 0 to 2.
    status->AddPanel(120);
    status->AddPanel(120);
    status->AddPanel(200);
  }

  TQorvActionList* actions;
  TQorvAction* start;
  TQorvAction* stop;
  TQorvAction* autoRun;
  TQorvAction* addWeb;
  TQorvMainMenu* menu;
  TQorvMenuItem* file;
  TQorvMenuItem* language;
  TQorvPopupMenu* addMenu;
  TQorvToolBar* tools;
  TQorvToolButton* startButton;
  TQorvToolButton* stopButton;
  TQorvToolButton* addButton;
  TQorvStatusBar* status;
  // Starting state: nothing running, auto start ticked, web server present.
  bool running = false;
  bool autoStart = true;
  bool webExists = true;
  std::vector<std::string> log;
};

class FormsMenusTest : public ::testing::Test {
protected:
  // Clears the menu driver so a driver that captures one test's locals is not used by the next
  // test.
  void TearDown() override { QorvFormsSetMenuDriver(nullptr); }
};

TEST_F(FormsMenusTest, UpdatePassSetsWhatMenusAndButtonsShow) {
  auto form = TQorvForm::MakeForm<FrameForm>(QorvApplication());
  FrameForm& f = *form;
  // Runs every onUpdate once, so items and buttons reflect running=false and autoStart=true before
  // anything is read.
  QorvFormsUpdateActions(f);
  TQorvMenuItem* startItem = f.menu->FindItem(u"MenuStart");
  TQorvMenuItem* stopItem = f.menu->FindItem(u"MenuStop");
  ASSERT_NE(nullptr, startItem);
  EXPECT_EQ(u"&Start", startItem->GetCaption());
  EXPECT_TRUE(startItem->IsEnabled());
  EXPECT_FALSE(stopItem->IsEnabled());
  EXPECT_TRUE(f.menu->FindItem(u"MenuAutoRun")->IsChecked());
  EXPECT_TRUE(f.startButton->IsEnabled());
  EXPECT_FALSE(f.stopButton->IsEnabled());
  EXPECT_EQ(u"S&top", f.stopButton->GetCaption());

  // Choosing Start runs the action, then the update pass: Stop becomes
  // available everywhere at once.
  startItem->Click();
  // The click ran start's onExecute once, and the update pass then set running into every client.
  EXPECT_EQ((std::vector<std::string>{"start"}), f.log);
  EXPECT_FALSE(startItem->IsEnabled());
  EXPECT_FALSE(f.startButton->IsEnabled());
  EXPECT_TRUE(f.stopButton->IsEnabled());
  // A disabled item or button does nothing.
  startItem->Click();
  f.startButton->Click();
  // The log still holds only "start": the disabled item and button both did nothing.
  EXPECT_EQ((std::vector<std::string>{"start"}), f.log);
  f.stopButton->Click();
  // Stop was enabled by the earlier pass, so its button runs it.
  EXPECT_EQ((std::vector<std::string>{"start", "stop"}), f.log);

  // A flag changed directly shows only after another update pass.
  f.autoStart = false;
  QorvFormsUpdateActions(f);
  EXPECT_FALSE(f.menu->FindItem(u"MenuAutoRun")->IsChecked());
  // Captions set on an item linked to an action are the action's.
  f.menu->FindItem(u"MenuAutoRun")->SetCaption(u"Auto run");
  // The caption lands on the action, so every client linked to autoRun shows it.
  EXPECT_EQ(u"Auto run", f.autoRun->GetCaption());
}

TEST_F(FormsMenusTest, HiddenActionsHideTheirButtonsAndTheBarClosesUp) {
  auto form = TQorvForm::MakeForm<FrameForm>(QorvApplication());
  FrameForm& f = *form;
  // The tool bar sits at y=25 below the menu bar and is 44 high; the status bar is 20 high at
  // 300-20=280.
  EXPECT_EQ((TQorvRect{0, 25, 500, 44}), f.tools->GetBounds());  // under the menu bar
  EXPECT_EQ((TQorvRect{0, 280, 500, 20}), f.status->GetBounds());
  EXPECT_EQ(2, f.startButton->GetLeft());
  // The buttons are 70 pixels apart: 2 + 70 = 72.
  EXPECT_EQ(72, f.stopButton->GetLeft());
  // 72 + 70 + 8 = 150.
  EXPECT_EQ(150, f.addButton->GetLeft());  // after an 8-pixel separator
  f.stop->SetVisible(false);
  EXPECT_FALSE(f.stopButton->IsVisible());
  // A hidden Stop frees its slot: Add moves to 72 + 8 = 80.
  EXPECT_EQ(80, f.addButton->GetLeft());
  f.stop->SetVisible(true);
  EXPECT_EQ(150, f.addButton->GetLeft());
  f.tools->SetButtonSize(30, 30);
  EXPECT_EQ(34, f.tools->GetHeight());
  // With 30x30 buttons, the bar is 34 high and Stop starts at 2 + 30 = 32.
  EXPECT_EQ(32, f.stopButton->GetLeft());
}

TEST_F(FormsMenusTest, DropDownButtonPopsItsMenuAndRunsThePick) {
  auto form = TQorvForm::MakeForm<FrameForm>(QorvApplication());
  FrameForm& f = *form;
  std::vector<bool> visibleWhenShown;
  // The driver stands in for showing the pop-up: it gets the menu and returns the chosen item. It
  // records the item's visibility at that moment to prove the update pass ran first.
  QorvFormsSetMenuDriver([&](TQorvPopupMenu& menu) -> TQorvMenuItem* {
    EXPECT_EQ(f.addMenu, &menu);
    TQorvMenuItem* item = menu.FindItem(u"PopupAddWeb");
    visibleWhenShown.push_back(item->IsVisible());
    return item;
  });
  f.addButton->Click();
  EXPECT_EQ((std::vector<std::string>{"add web"}), f.log);
  // The update pass runs before the menu shows: a missing program hides
  // its add command, and a hidden item does not run.
  f.webExists = false;
  f.addButton->Click();
  // The second pop-up showed the item hidden, because webExists was false during the pass.
  EXPECT_EQ((std::vector<bool>{true, false}), visibleWhenShown);
  EXPECT_EQ((std::vector<std::string>{"add web"}), f.log);
  // Without a display and a driver nothing is chosen.
  QorvFormsSetMenuDriver(nullptr);
  // With no driver, and no display in the test, Popup returns nullptr.
  EXPECT_EQ(nullptr, f.addMenu->Popup(10, 10));
}

TEST_F(FormsMenusTest, RadioItemsOfAGroupTickOneAtATime) {
  auto form = TQorvForm::MakeForm<FrameForm>(QorvApplication());
  TQorvMenuItem& language = *form->language;
  std::vector<intptr_t> clicked;
  for (int i = 0; i < 3; ++i) {
    TQorvMenuItem* item = language.Add(u"Lang" + std::u16string(1, char16_t(u'0' + i)),
                                       i == 0 ? u"English" : (i == 1 ? u"简体中文" : u"Deutsch"));
    // All three share group 231, so ticking one radio item unticks the others.
    item->SetGroupIndex(231);
    item->SetRadioItem(true);
    item->SetTag(i);
    item->onClick = [item, &clicked] { clicked.push_back(item->GetTag()); };
  }
  // Other is not a radio item, so the ticks in the group leave it checked.
  TQorvMenuItem* other = language.Add(u"Other", u"Other");  // not a radio item
  other->SetChecked(true);
  language.GetItem(0)->SetChecked(true);
  language.GetItem(1)->SetChecked(true);
  // Ticking item 1 cleared item 0.
  EXPECT_FALSE(language.GetItem(0)->IsChecked());
  EXPECT_TRUE(language.GetItem(1)->IsChecked());
  EXPECT_TRUE(other->IsChecked());
  // The current language: ticked and disabled.
  language.GetItem(1)->SetEnabled(false);
  language.GetItem(1)->Click();
  language.GetItem(2)->Click();
  // Only tag 2 was recorded: the disabled item 1 ignored its click.
  EXPECT_EQ((std::vector<intptr_t>{2}), clicked);
  // An item with sub-items or a separator runs nothing; a hidden parent
  // hides its items.
  language.Click();
  // Clicking a parent with sub-items runs nothing. Once the parent is hidden, a click on its child
  // is ignored as well.
  language.SetVisible(false);
  language.GetItem(0)->Click();
  EXPECT_EQ((std::vector<intptr_t>{2}), clicked);
  // Three radio items plus Other.
  EXPECT_EQ(4, language.GetCount());
  language.Clear();
  EXPECT_EQ(0, language.GetCount());
  EXPECT_TRUE(form->file->GetItem(2)->IsSeparator());
  // The separator is a real item with its own index.
  EXPECT_EQ(2, form->file->GetItem(2)->GetIndex());
}

TEST_F(FormsMenusTest, ActionGoneLeavesItsClientsWorking) {
  auto form = TQorvForm::MakeForm<FrameForm>(QorvApplication());
  TQorvMenu* menu = form->menu;
  int clicks = 0;
  {
    // The action lives on the stack and is destroyed at the end of this block, while the item
    // stays in the menu.
    TQorvAction temporary(u"Temporary");
    temporary.SetCaption(u"Temp");
    TQorvMenuItem* item = menu->GetItems().Add(u"Temp");
    item->SetAction(&temporary);
    item->onClick = [&] { ++clicks; };
    EXPECT_EQ(u"Temp", item->GetCaption());
  }
  TQorvMenuItem* item = menu->FindItem(u"Temp");
  // The item no longer refers to the destroyed action, and a click falls back to its own onClick.
  EXPECT_EQ(nullptr, item->GetAction());
  item->Click();  // its own handler now
  EXPECT_EQ(1, clicks);
  // An item that goes first unlinks itself from the action.
  menu->GetItems().Add(u"Linked")->SetAction(form->start);
  // The linked item is deleted before the action, so the caption change below must not reach it.
  menu->GetItems().Delete(menu->FindItem(u"Linked")->GetIndex());
  form->start->SetCaption(u"Begin");  // no client left behind to reach
  // The start button, still linked, follows the new caption.
  EXPECT_EQ(u"Begin", form->startButton->GetCaption());
}

TEST_F(FormsMenusTest, StatusPanelsKeepTheirTexts) {
  auto form = TQorvForm::MakeForm<FrameForm>(QorvApplication());
  TQorvStatusBar& bar = *form->status;
  EXPECT_EQ(3, bar.GetPanelCount());
  EXPECT_TRUE(bar.SetPanelText(1, u"Servers: 3"));
  EXPECT_EQ(u"Servers: 3", bar.GetPanelText(1));
  // Index 3 is one past the last panel and is rejected, as is -1.
  EXPECT_FALSE(bar.SetPanelText(3, u"x"));
  EXPECT_FALSE(bar.SetPanelText(-1, u"x"));
  // Out of range, the text is empty and the width is 0.
  EXPECT_EQ(u"", bar.GetPanelText(7));
  EXPECT_EQ(200, bar.GetPanelWidth(2));
  EXPECT_EQ(0, bar.GetPanelWidth(3));
}

}  // namespace
