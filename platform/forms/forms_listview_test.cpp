// The list view's rows, sub-items, selection and handlers, the image list
// and the text-width estimate, without a display.
#include "platform/forms/forms_listview.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "platform/forms/forms_display.h"
#include "platform/forms/forms_menus.h"

namespace {

// Row data whose destructor counts itself, so the tests can see how many rows have had their data
// freed.
struct Entry {
  std::u16string name;
  int* freed;
  ~Entry() { ++*freed; }
};

// A form with two pictures, a pop-up menu with one default item, and a three-column list. Its
// onDeletion frees each row's Entry, and its counters record how often each handler ran.
class ListForm : public TQorvForm {
public:
  explicit ListForm(TQorvComponent* owner) : TQorvForm(owner) {
    SetClientSize(600, 300);
    images = Add<TQorvImageList>(u"ImageList");
    images->Add(TQorvPicture::kDatabase);
    images->Add(TQorvPicture::kWeb);
    popup = Add<TQorvPopupMenu>(u"PopupMenuList");
    popup->GetItems().Add(u"PopupEdit", u"Edit")->SetDefault(true);
    list = Add<TQorvListView>(u"ListViewServers");
    list->SetAlign(TQorvAlign::kClient);
    list->SetMultiSelect(true);
    list->SetRowSelect(true);
    list->SetGridLines(true);
    list->SetReadOnly(true);
    list->SetHideSelection(false);
    list->SetSmallImages(images);
    list->SetPopupMenu(popup);
    list->AddColumn(u"No.", 60);
    list->AddColumn(u"Server Name", 120);
    list->AddColumn(u"Listen Port", 80);
    // Frees the row's Entry and clears the pointer so that nothing later reads freed data.
    list->onDeletion = [this](TQorvListItem& item) {
      delete static_cast<Entry*>(item.GetData());
      item.SetData(nullptr);
    };
    list->onSelectionChange = [this] { ++selectionChanges; };
    list->onDoubleClick = [this] { ++doubleClicks; };
    list->onReturn = [this] { ++returns; };
  }

  // The caption is built after the row is added: the first row gets '0' + 1, giving u"1". Image
  // index 1 is the kWeb picture.
  TQorvListItem* AddRow(const std::u16string& name, const std::u16string& port) {
    TQorvListItem* item = list->AddItem();
    item->SetCaption(std::u16string(1, char16_t(u'0' + list->GetItemCount())));
    item->AddSubItem(name);
    item->AddSubItem(port);
    item->SetImageIndex(1);
    item->SetData(new Entry{name, &freed});
    return item;
  }

  TQorvImageList* images;
  TQorvPopupMenu* popup;
  TQorvListView* list;
  int freed = 0;
  int selectionChanges = 0;
  int doubleClicks = 0;
  int returns = 0;
};

// Indexes of the selected rows, in ascending order.
std::vector<int32_t> Selected(const TQorvListView& list) {
  std::vector<int32_t> rows;
  for (int32_t i = 0; i < list.GetItemCount(); ++i) {
    if (list.GetItem(i)->IsSelected()) {
      rows.push_back(i);
    }
  }
  return rows;
}

class FormsListViewTest : public ::testing::Test {
protected:
  // Resets the driver so that a driver one test installs cannot reach the next test's pop-ups.
  void TearDown() override { QorvFormsSetMenuDriver(nullptr); }
};

// Column 0 is the caption and column n is sub-item n - 1. A column past the sub-items reads as
// empty.
TEST_F(FormsListViewTest, RowsHoldSubItemsDataAndStyle) {
  auto form = TQorvForm::MakeForm<ListForm>(QorvApplication());
  TQorvListView& list = *form->list;
  TQorvListItem* db = form->AddRow(u"Database server", u"9091");
  TQorvListItem* web = form->AddRow(u"Web server", u"80");
  EXPECT_EQ(2, list.GetItemCount());
  EXPECT_EQ(u"Web server", web->GetColumnText(1));
  EXPECT_EQ(u"80", web->GetColumnText(2));
  EXPECT_EQ(u"", web->GetColumnText(3));  // a column the row has no text for
  // Setting sub-item 3 on a row with two fills the gap with an empty string.
  web->SetSubItem(3, u"far");
  EXPECT_EQ((std::vector<std::u16string>{u"Web server", u"80", u"", u"far"}), web->GetSubItems());
  EXPECT_EQ(TQorvListItemStyle::kNormal, db->GetStyle());
  db->SetStyle(TQorvListItemStyle::kStruckOutRed);
  EXPECT_EQ(TQorvListItemStyle::kStruckOutRed, db->GetStyle());
  EXPECT_EQ(1, web->GetIndex());
  EXPECT_EQ(u"Web server", static_cast<Entry*>(web->GetData())->name);

  // Inserted first, the others move down.
  TQorvListItem* first = list.InsertItem(0);
  EXPECT_EQ(0, first->GetIndex());
  EXPECT_EQ(2, web->GetIndex());
  // Rows go with their data: onDeletion frees it, also when the view goes.
  list.DeleteItem(0);
  // The row made by InsertItem had no data, so deleting it freed nothing.
  EXPECT_EQ(0, form->freed);  // the inserted row had none
  list.DeleteItem(0);
  EXPECT_EQ(1, form->freed);
  EXPECT_EQ(1, list.GetItemCount());
  form->AddRow(u"Another", u"81");
  // The form's destruction deletes the rows while the form still exists.
  int* freed = &form->freed;
  form->list->onDeletion = [&form, freed](TQorvListItem& item) {
    EXPECT_EQ(2, form->list->GetItemCount());
    delete static_cast<Entry*>(item.GetData());
    EXPECT_EQ(2, *freed);
  };
  form->list->DeleteItem(0);
  // Replaced so that the row still left is freed, when the form goes, by a handler that touches
  // nothing of the form.
  form->list->onDeletion = [](TQorvListItem& item) { delete static_cast<Entry*>(item.GetData()); };
}

// Destroying the form frees all five rows' data one at a time. The handler checks that the Entry
// destructor had run once for each earlier row.
TEST_F(FormsListViewTest, EveryRowFreesItsDataWhenTheViewGoes) {
  int freed = 0;
  {
    auto form = TQorvForm::MakeForm<ListForm>(QorvApplication());
    for (int i = 0; i < 5; ++i) {
      form->AddRow(u"Server", u"80");
    }
    // The form's own handler and counter still exist when its rows go.
    form->list->onDeletion = [&freed, f = form.get()](TQorvListItem& item) {
      ++freed;
      EXPECT_EQ(freed - 1, f->freed);
      delete static_cast<Entry*>(item.GetData());
    };
  }
  EXPECT_EQ(5, freed);
}

TEST_F(FormsListViewTest, MouseAndKeysSelectAsTheSystemsListsDo) {
  auto form = TQorvForm::MakeForm<ListForm>(QorvApplication());
  TQorvListView& list = *form->list;
  for (int i = 0; i < 6; ++i) {
    form->AddRow(u"Server", u"80");
  }
  // Selection starts at row 1, which becomes the anchor for the Shift click.
  list.ClickRow(1, false, false);
  EXPECT_EQ((std::vector<int32_t>{1}), Selected(list));
  list.ClickRow(4, false, true);  // Shift: the range from the anchor
  EXPECT_EQ((std::vector<int32_t>{1, 2, 3, 4}), Selected(list));
  list.ClickRow(2, true, false);  // Ctrl: toggles one row
  EXPECT_EQ((std::vector<int32_t>{1, 3, 4}), Selected(list));
  EXPECT_EQ(3, list.GetSelCount());
  // GetSelected gives the first selected row, while the focus follows the last row clicked.
  EXPECT_EQ(list.GetItem(1), list.GetSelected());
  EXPECT_EQ(list.GetItem(2), list.GetItemFocused());
  list.ClickRow(-1, false, false);  // below the rows
  EXPECT_TRUE(Selected(list).empty());
  EXPECT_EQ(nullptr, list.GetSelected());
  list.SelectAll();
  EXPECT_EQ(6, list.GetSelCount());
  // Deleting the selected rows from the last to the first.
  list.ClickRow(1, false, false);
  list.ClickRow(3, true, false);
  list.ClickRow(5, true, false);
  // Deleting from the last index down keeps the indexes still to be visited valid.
  for (int32_t i = list.GetItemCount() - 1; i >= 0; --i) {
    if (list.GetItem(i)->IsSelected()) {
      list.DeleteItem(i);
    }
  }
  EXPECT_EQ(3, list.GetItemCount());
  EXPECT_EQ(0, list.GetSelCount());
  EXPECT_EQ(3, form->freed);

  // A single-selection view keeps one row.
  list.SelectAll();
  // Leaving multi-select keeps only the first selected row. After that, selecting a row clears the
  // others, and Shift acts as a plain click.
  list.SetMultiSelect(false);
  EXPECT_EQ((std::vector<int32_t>{0}), Selected(list));
  list.GetItem(2)->SetSelected(true);
  EXPECT_EQ((std::vector<int32_t>{2}), Selected(list));
  list.ClickRow(0, false, true);
  EXPECT_EQ((std::vector<int32_t>{0}), Selected(list));
}

TEST_F(FormsListViewTest, DoubleClickEnterAndRightClickReachTheirHandlers) {
  auto form = TQorvForm::MakeForm<ListForm>(QorvApplication());
  TQorvListView& list = *form->list;
  for (int i = 0; i < 3; ++i) {
    form->AddRow(u"Server", u"80");
  }
  // A double click also selects the row under the mouse.
  list.DoubleClickRow(2);
  EXPECT_EQ(1, form->doubleClicks);
  EXPECT_EQ((std::vector<int32_t>{2}), Selected(list));  // the row under the mouse
  list.PressReturn();
  EXPECT_EQ(1, form->returns);

  // A right click on a selected row keeps the selection; on another row it
  // selects that row; then the pop-up menu shows.
  list.ClickRow(0, false, false);
  list.ClickRow(1, true, false);
  std::vector<std::vector<int32_t>> seen;
  // Stands in for the display's pop-up. It records the selection at the moment the menu shows and
  // returns null, so no item is clicked.
  QorvFormsSetMenuDriver([&](TQorvPopupMenu& menu) -> TQorvMenuItem* {
    EXPECT_EQ(form->popup, &menu);
    seen.push_back(Selected(list));
    return nullptr;
  });
  list.RightClickRow(1, 100, 100);
  list.RightClickRow(2, 100, 100);
  EXPECT_EQ((std::vector<std::vector<int32_t>>{{0, 1}, {2}}), seen);

  // A disabled view ignores double clicks and Return.
  list.SetEnabled(false);
  list.DoubleClickRow(0);
  list.PressReturn();
  EXPECT_EQ(1, form->doubleClicks);
  EXPECT_EQ(1, form->returns);
}

TEST_F(FormsListViewTest, UpdatesGatherTheirSelectionChanges) {
  auto form = TQorvForm::MakeForm<ListForm>(QorvApplication());
  TQorvListView& list = *form->list;
  // While updating, each selection change is held back. EndUpdate reports them as one change, and
  // Clear reports one more.
  list.BeginUpdate();
  for (int i = 0; i < 100; ++i) {
    form->AddRow(u"Server", u"80")->SetSelected(true);
  }
  EXPECT_EQ(0, form->selectionChanges);
  EXPECT_TRUE(list.IsUpdating());
  list.EndUpdate();
  EXPECT_EQ(1, form->selectionChanges);
  EXPECT_FALSE(list.IsUpdating());
  list.EndUpdate();  // one too many does no harm
  list.Clear();
  EXPECT_EQ(0, list.GetItemCount());
  EXPECT_EQ(100, form->freed);
  EXPECT_EQ(2, form->selectionChanges);
}

TEST_F(FormsListViewTest, ColumnsKeepCaptionsAndWidths) {
  auto form = TQorvForm::MakeForm<ListForm>(QorvApplication());
  TQorvListView& list = *form->list;
  EXPECT_EQ(3, list.GetColumnCount());
  list.SetColumnWidth(1, 200);
  // An unknown index is ignored, and a negative width becomes 0.
  list.SetColumnWidth(7, 10);  // no such column
  list.SetColumnWidth(2, -5);
  EXPECT_EQ(200, list.GetColumn(1).width);
  EXPECT_EQ(0, list.GetColumn(2).width);
  list.SetColumnCaption(0, u"#");
  EXPECT_EQ(u"#", list.GetColumn(0).caption);
  list.ClearColumns();
  EXPECT_EQ(0, list.GetColumnCount());
  EXPECT_EQ(2, form->images->GetCount());
  EXPECT_EQ(TQorvPicture::kWeb, form->images->GetPicture(1));
  // An image list is 16 pixels wide unless set otherwise.
  EXPECT_EQ(16, form->images->GetImageWidth());
}

TEST_F(FormsListViewTest, TextWidthWithoutADisplayIsAFixedEstimate) {
  ASSERT_FALSE(QorvFormsHasDisplay());
  TQorvFont font;  // 15 pixels
  EXPECT_EQ(0, QorvTextWidth(font, u""));
  // The 15-pixel font gives 7 pixels per narrow character and 14 per wide one. Bold gives 8, and a
  // 30-pixel font gives 14.
  EXPECT_EQ(7 * 5, QorvTextWidth(font, u"Hello"));
  EXPECT_EQ(14 * 2, QorvTextWidth(font, u"中文"));  // wide characters count twice
  EXPECT_EQ(7, QorvTextWidth(font, u"\U0001F600"));  // one character, two units
  font.bold = true;
  EXPECT_EQ(8 * 5, QorvTextWidth(font, u"Hello"));
  font = TQorvFont{u"Tahoma", 30, false};
  EXPECT_EQ(14 * 5, QorvTextWidth(font, u"Hello"));
  auto form = TQorvForm::MakeForm<ListForm>(QorvApplication());
  // The overload that takes a control measures with that control's font.
  EXPECT_EQ(7 * 3, QorvTextWidth(*form->list, u"abc"));  // the form's font
}

}  // namespace
