// A main window's frame on a real display (an Xvfb server of the test's
// own): main menu, tool bar with pictures, a list view with a struck-out
// red row, a status bar, a progress bar and a link label. The mouse and
// keys act on the widgets and the controls follow. The screen is saved to
// <build>/test-output/forms/.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "platform/forms/forms.h"
#include "platform/forms/forms_controls.h"
#include "platform/forms/forms_display.h"
#include "platform/forms/forms_listview.h"
#include "platform/forms/forms_menus.h"

// Last: it brings Xlib's macros.
#include <FL/Fl_Menu_Bar.H>
#include <FL/Fl_Table.H>

#include "platform/forms/forms_test_display.h"

namespace {

using namespace qorv_forms_test;

// Builds a window like a server manager and drives it with real mouse and key events. The form
// holds an image list, action list, main menu, two pop-up menus, tool bar, status bar, bottom
// panel with a link and progress bar, and a multi-select list view; the menus and tool buttons
// share the five actions. The single test shows the form modally and runs a script of steps inside
// its loop. Each step clicks, presses keys or checks state, and the steps that wait for a window
// return false until it appears. The counters and the running flag record what each handler did.
class ManagerLikeForm : public TQorvForm {
public:
  explicit ManagerLikeForm(TQorvComponent* owner) : TQorvForm(owner) {
    SetCaption(u"Server manager");
    SetClientSize(640, 360);
    SetCentered(false);
    // Pictures are added in this order, so kStart is index 5, kStop 6, kSave 7, kAdd 8 and kEdit
    // 9, and the list rows use 0 (kDatabase) and 1 (kWeb).
    images = Add<TQorvImageList>(u"ImageList");
    for (TQorvPicture picture :
         {TQorvPicture::kDatabase, TQorvPicture::kWeb, TQorvPicture::kServer, TQorvPicture::kGlobe,
          TQorvPicture::kErpDatabase, TQorvPicture::kStart, TQorvPicture::kStop,
          TQorvPicture::kSave, TQorvPicture::kAdd, TQorvPicture::kEdit, TQorvPicture::kRemove,
          TQorvPicture::kExit}) {
      images->Add(picture);
    }
    actions = Add<TQorvActionList>(u"ActionList");
    actions->SetImages(images);
    start = actions->AddAction(u"ActionStart", u"&Start");
    start->SetImageIndex(5);
    // Start and Stop enable each other through the update pass: once running is true, the next
    // pass disables Start and enables Stop, which the tool-button checks below rely on.
    start->onUpdate = [this](TQorvAction& a) { a.SetEnabled(!running); };
    start->onExecute = [this] { running = true; };
    stop = actions->AddAction(u"ActionStop", u"S&top");
    stop->SetImageIndex(6);
    stop->onUpdate = [this](TQorvAction& a) { a.SetEnabled(running); };
    stop->onExecute = [this] { running = false; };
    save = actions->AddAction(u"ActionSave", u"&Save");
    save->SetImageIndex(7);
    // Save has no onUpdate, so no update pass changes this; it stays disabled.
    save->SetEnabled(false);
    edit = actions->AddAction(u"ActionEdit", u"&Edit");
    edit->SetImageIndex(9);
    // Edit follows the list's selection, so it is enabled only after a row is selected and a pass
    // has run.
    edit->onUpdate = [this](TQorvAction& a) { a.SetEnabled(list->GetSelCount() > 0); };
    edit->onExecute = [this] { ++edits; };
    addDb = actions->AddAction(u"ActionAddDbServer", u"Add &Db Server");
    addDb->onExecute = [this] { ++adds; };

    menu = Add<TQorvMainMenu>(u"MainMenu");
    TQorvMenuItem* file = menu->GetItems().Add(u"MenuFile", u"&File");
    // An item added without a caption shows its action's caption, here "&Start".
    file->Add(u"MenuStart")->SetAction(start);
    file->Add(u"MenuStop")->SetAction(stop);
    // The separator becomes a divider line under the preceding Stop entry when the item array is
    // built.
    file->AddSeparator();
    file->Add(u"MenuSave")->SetAction(save);
    TQorvMenuItem* editMenu = menu->GetItems().Add(u"MenuEdit", u"&Edit");
    editMenu->Add(u"MenuAddDb")->SetAction(addDb);
    editMenu->Add(u"MenuEditServer")->SetAction(edit);
    TQorvMenuItem* language = menu->GetItems().Add(u"MenuLanguage", u"&Language");
    TQorvMenuItem* english = language->Add(u"English", u"English");
    english->SetRadioItem(true);
    english->SetGroupIndex(231);
    // Being the only item of group 231, ticking English unticks nothing else.
    english->SetChecked(true);
    menu->GetItems().Add(u"MenuHelp", u"&Help");

    // This menu is the drop-down of the Add tool button, not of any control.
    addMenu = Add<TQorvPopupMenu>(u"PopupMenuAdd");
    addMenu->GetItems().Add(u"PopupAddDb")->SetAction(addDb);

    tools = Add<TQorvToolBar>(u"ToolBar");
    tools->SetImages(images);
    tools->AddButton(u"ToolButtonStart", start);
    tools->AddButton(u"ToolButtonStop", stop);
    tools->AddButton(u"ToolButtonSave", save);
    tools->AddSeparator(u"ToolButtonSep");
    // This button has no action, so its caption and picture (8, kAdd) are its own and a click pops
    // up addMenu.
    addButton = tools->AddButton(u"ToolButtonAdd");
    addButton->SetCaption(u"Add Server");
    addButton->SetImageIndex(8);
    addButton->SetDropdownMenu(addMenu);
    tools->AddButton(u"ToolButtonEdit", edit);

    status = Add<TQorvStatusBar>(u"StatusBar");
    // The panels are 120, 120 and 200 wide, but the last one is drawn across what remains: 640 -
    // 240 = 400 pixels.
    status->AddPanel(120, u"Status: Running");
    status->AddPanel(120, u"Servers: 3");
    status->AddPanel(200, u"Service Name: TamselServer");

    bottom = Add<TQorvPanel>(u"PanelBottom");
    // Only the height (34) counts for a bottom-aligned panel; the list's height of 237 depends on
    // it.
    bottom->SetBounds({0, 0, 0, 34});
    bottom->SetAlign(TQorvAlign::kBottom);
    link = bottom->Add<TQorvLinkLabel>(u"LabelHomepage");
    link->SetBounds({8, 8, 10, 18});
    link->SetCaption(u"http://127.0.0.1/robot/");
    link->onClick = [this] { ++linkClicks; };
    bar = bottom->Add<TQorvProgressBar>(u"ProgressBar");
    bar->SetBounds({330, 8, 300, 18});
    // Anchored left and right, the bar keeps its right margin when the panel's width changes.
    bar->SetAnchors(kAnchorLeft | kAnchorTop | kAnchorRight);
    bar->SetPosition(40);

    popup = Add<TQorvPopupMenu>(u"PopupMenuList");
    popup->GetItems().Add(u"PopupEdit")->SetAction(edit);
    // The default item is drawn in a bold font in the pop-up.
    popup->GetItems().GetItem(0)->SetDefault(true);
    popup->GetItems().Add(u"PopupAdd")->SetAction(addDb);

    list = Add<TQorvListView>(u"ListViewServers");
    // The list takes the room left between the top controls (menu 25 + tool bar 44 = 69) and the
    // bottom ones: 360 - 69 - 34 - 20 = 237.
    list->SetAlign(TQorvAlign::kClient);
    list->SetMultiSelect(true);
    list->SetRowSelect(true);
    list->SetGridLines(true);
    list->SetReadOnly(true);
    list->SetHideSelection(false);
    list->SetSmallImages(images);
    list->SetPopupMenu(popup);
    list->AddColumn(u"No.", 60);
    list->AddColumn(u"Server Name", 140);
    list->AddColumn(u"Execute File Name", 160);
    list->AddColumn(u"Listen Port", 80);
    const char16_t* names[] = {u"Database Server", u"Web Server", u"Web Server"};
    const char16_t* files[] = {u"TamselDbServer", u"TamselWebServer", u"TamselWebServer"};
    const char16_t* ports[] = {u"9091", u"80", u"8080"};
    for (int i = 0; i < 3; ++i) {
      TQorvListItem* item = list->AddItem();
      // Captions "1", "2" and "3" come from u'1' + i.
      item->SetCaption(std::u16string(1, char16_t(u'1' + i)));
      item->SetSubItems({names[i], files[i], ports[i]});
      item->SetImageIndex(i == 0 ? 0 : 1);
    }
    // The third row (index 2) is drawn struck out in red.
    list->GetItem(2)->SetStyle(TQorvListItemStyle::kStruckOutRed);
    list->onDoubleClick = [this] { ++doubleClicks; };
    list->onReturn = [this] { ++returns; };
  }

  TQorvImageList* images;
  TQorvActionList* actions;
  TQorvAction* start;
  TQorvAction* stop;
  TQorvAction* save;
  TQorvAction* edit;
  TQorvAction* addDb;
  TQorvMainMenu* menu;
  TQorvPopupMenu* addMenu;
  TQorvPopupMenu* popup;
  TQorvToolBar* tools;
  TQorvToolButton* addButton;
  TQorvStatusBar* status;
  TQorvPanel* bottom;
  TQorvLinkLabel* link;
  TQorvProgressBar* bar;
  TQorvListView* list;
  bool running = false;
  int edits = 0;
  int adds = 0;
  int doubleClicks = 0;
  int returns = 0;
  int linkClicks = 0;
};

// A mouse button pressed and released at the window point, as the X server
// would hand it to FLTK.
void ClickAt(Fl_Window* window, int x, int y, int button = FL_LEFT_MOUSE, int clicks = 0,
             int state = 0) {
  // FLTK's event globals are set directly so handlers see the same coordinates, key, click count
  // and modifiers that a real event would give.
  Fl::e_x = x;
  Fl::e_y = y;
  Fl::e_x_root = window->x() + x;
  Fl::e_y_root = window->y() + y;
  Fl::e_keysym = FL_Button + button;
  Fl::e_clicks = clicks;
  Fl::e_is_click = 1;
  // The button bit is held only during the push and cleared for the release; clicks of 1 make the
  // press a double click.
  Fl::e_state = state | (button == FL_LEFT_MOUSE ? FL_BUTTON1 : FL_BUTTON3);
  Fl::handle(FL_PUSH, window);
  Fl::e_state = state;
  Fl::handle(FL_RELEASE, window);
  // Flush draws what the events changed before the step checks or saves the screen.
  Fl::flush();
}

class FormsMenusDisplayTest : public ::testing::Test {
protected:
  // The server is stopped once after all tests, while the display connection is opened and closed
  // around each test.
  static void TearDownTestSuite() { TestXvfb::Stop(); }
  void SetUp() override {
    ASSERT_TRUE(TestXvfb::Start()) << "Xvfb did not start (package xvfb)";
    ASSERT_TRUE(QorvFormsOpenDisplay());
  }
  void TearDown() override { QorvFormsEnd(); }
};

TEST_F(FormsMenusDisplayTest, MainWindowFrameDrawsAndAnswersTheMouseAndKeys) {
  auto form = TQorvForm::MakeForm<ManagerLikeForm>(QorvApplication());
  ManagerLikeForm& f = *form;
  std::string output = std::string(QORV_TEST_OUTPUT_DIR) + "/forms/";
  bool menuDropped = false;
  Script script({
      [&] {
        auto* window = static_cast<Fl_Window*>(f.GetPeer());
        // Until the form's window is shown, this step returns false and waits.
        if (window == nullptr || !window->visible()) {
          return false;
        }
        // The list's place: under the menu (25) and tool bar (44), above
        // the panel (34) and status bar (20).
        EXPECT_EQ((TQorvRect{0, 69, 640, 237}), f.list->GetBounds());
        auto* table = static_cast<Fl_Table*>(f.list->GetPeer());
        EXPECT_EQ(3, table->rows());
        EXPECT_EQ(4, table->cols());
        EXPECT_EQ(140, table->col_width(1));

        // Rows are 20 pixels under a 22-pixel header.
        ClickAt(window, 100, 69 + 22 + 20 + 10);
        EXPECT_EQ(f.list->GetItem(1), f.list->GetSelected());
        EXPECT_EQ(f.list->GetPeer(), Fl::focus());
        // Shift-click on the third row extends the selection from row 1, giving two rows.
        ClickAt(window, 100, 69 + 22 + 40 + 10, FL_LEFT_MOUSE, 0, FL_SHIFT);
        EXPECT_EQ(2, f.list->GetSelCount());
        // The key moves from row 2, the last clicked, to row 1 and leaves only that row selected.
        PressKey(FL_Up);  // from the row last clicked
        EXPECT_EQ(1, f.list->GetSelCount());
        EXPECT_EQ(f.list->GetItem(1), f.list->GetSelected());
        PressKey(FL_Enter);
        EXPECT_EQ(1, f.returns);
        // The click count of 1 on the first row makes a double click, which also leaves row 0
        // selected.
        ClickAt(window, 100, 69 + 22 + 10, FL_LEFT_MOUSE, 1);
        EXPECT_EQ(1, f.doubleClicks);
        // Control-click adds row 2 to row 0, so two rows are selected.
        ClickAt(window, 100, 69 + 22 + 40 + 10, FL_LEFT_MOUSE, 0, FL_CTRL);
        EXPECT_EQ(2, f.list->GetSelCount());

        // The update pass follows the selection on its own (a quarter
        // second) or at once on demand.
        QorvFormsUpdateActions(f);
        EXPECT_TRUE(f.edit->IsEnabled());
        // Tool buttons run their actions: Start, then the pass disables it.
        int startX = f.tools->FindControl(u"ToolButtonStart")->GetLeft() + 10;
        ClickAt(window, startX, 25 + 10);
        EXPECT_TRUE(f.running);
        // The click's own update pass has already disabled Start, both in the control and in its
        // widget.
        EXPECT_FALSE(f.tools->FindControl(u"ToolButtonStart")->IsEnabled());
        EXPECT_FALSE(f.tools->FindControl(u"ToolButtonStart")->GetPeer()->active());
        EXPECT_TRUE(f.tools->FindControl(u"ToolButtonStop")->GetPeer()->active());

        // The link's top is relative to the bottom panel, so the panel's top is added; the panel
        // starts at x 0.
        ClickAt(window, f.link->GetLeft() + 5, f.bottom->GetTop() + f.link->GetTop() + 5);
        EXPECT_EQ(1, f.linkClicks);
        f.bar->SetPosition(70);
        EXPECT_TRUE(SaveScreenshot(output + "manager-frame.png"));
        return true;
      },
      [&] {
        // The File menu dropped by its accelerator, after this step (the
        // next step runs in the menu's own loop).
        Fl::add_timeout(0.0, [](void*) { PressKey('f', "f", FL_ALT); });
        return true;
      },
      [&] {
        // The newest window is the form's own until the menu's window has opened.
        if (Fl::first_window() == f.GetPeer()) {
          return false;  // the menu's window is not there yet
        }
        menuDropped = true;
        EXPECT_TRUE(SaveScreenshot(output + "manager-menu.png"));
        Then(FL_Escape);
        return true;
      },
      [&] {
        // A right click on a row pops the list's menu up under the mouse.
        Fl::add_timeout(0.0, [](void* data) {
          // The timeout callback cannot capture, so the form comes in as the data pointer.
          auto* window = static_cast<Fl_Window*>(static_cast<TQorvForm*>(data)->GetPeer());
          // A right click on the first row opens the list's pop-up menu.
          ClickAt(window, 200, 69 + 22 + 10, FL_RIGHT_MOUSE);
        }, &f);
        return true;
      },
      [&] {
        if (Fl::first_window() == f.GetPeer()) {
          return false;
        }
        EXPECT_TRUE(SaveScreenshot(output + "manager-popup.png"));
        Then(FL_Escape);
        return true;
      },
      [&] {
        // Setting the modal result ends ShowModal below.
        f.SetModalResult(kModalResultOk);
        return true;
      },
  });
  script.Start();
  f.ShowModal();
  // On failure, the number of steps done shows where the script stopped.
  EXPECT_TRUE(script.Finished()) << script.StepsDone();
  EXPECT_FALSE(script.TimedOut());
  EXPECT_TRUE(menuDropped);
}

}  // namespace
