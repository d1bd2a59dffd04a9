/*
 * Tests AutoSizeListViewColumns and SelectFolder without a display. A ViewForm with a three-column
 * list view and two image lists is built, rows and image settings are varied, and the fitted
 * widths are compared with widths worked out from kChar per character, the image width and 12.
 * SelectFolder is driven through a dialog driver set with QorvFormsSetFileDialogDriver, which
 * records each dialog it is given and answers by its caption. The driver is cleared at the end, so
 * the last call reaches SelectFolder with neither a driver nor a display.
 */
#include "foundation/forms/manager_forms.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "platform/forms/forms_display.h"
#include "platform/forms/forms_listview.h"
#include "platform/forms/forms_pickers.h"

namespace {

// The estimate without a display: 7 pixels a character in the 15-pixel
// font.
constexpr int32_t kChar = 7;

// small keeps the image list's default size, which the cases below take as 16 wide; state is set
// to 20 wide. The starting widths 60, 120 and 80 all differ from the fitted ones, so each column
// is set by the fit.
class ViewForm : public TQorvForm {
public:
  explicit ViewForm(TQorvComponent* owner) : TQorvForm(owner) {
    SetClientSize(600, 300);
    small = Add<TQorvImageList>(u"SmallImages");
    state = Add<TQorvImageList>(u"StateImages");
    state->SetImageSize(20, 20);
    view = Add<TQorvListView>(u"ListView");
    view->AddColumn(u"No.", 60);
    view->AddColumn(u"Server Name", 120);
    view->AddColumn(u"Listen Port", 80);
  }
  TQorvImageList* small;
  TQorvImageList* state;
  TQorvListView* view;
};

// Collects the widths in column order so a single assertion can compare them all.
std::vector<int32_t> Widths(const TQorvListView& view) {
  std::vector<int32_t> widths;
  for (int32_t c = 0; c < view.GetColumnCount(); ++c) {
    widths.push_back(view.GetColumn(c).width);
  }
  return widths;
}

TEST(ManagerFormsTest, EmptyViewSizesEachColumnToItsCaption) {
  ASSERT_FALSE(QorvFormsHasDisplay());
  auto form = TQorvForm::MakeForm<ViewForm>(QorvApplication());
  AutoSizeListViewColumns(*form->view);
  // The captions "No.", "Server Name" and "Listen Port" have 3, 11 and 11 characters: 3 * 7 + 12 =
  // 33 and 11 * 7 + 12 = 89.
  EXPECT_EQ((std::vector<int32_t>{3 * kChar + 12, 11 * kChar + 12, 11 * kChar + 12}),
            Widths(*form->view));
  // A bold view is measured plain.
  form->view->SetFont(TQorvFont{u"Tahoma", 15, true});
  // Widened first, so the second fit has to shrink it back to 33; only then does the check show
  // that the bold font made no difference.
  form->view->SetColumnWidth(0, 500);
  AutoSizeListViewColumns(*form->view);
  EXPECT_EQ(3 * kChar + 12, form->view->GetColumn(0).width);
  // No columns: nothing to do, rows or not.
  form->view->ClearColumns();
  form->view->AddItem()->SetCaption(u"1");
  AutoSizeListViewColumns(*form->view);
  EXPECT_EQ(0, form->view->GetColumnCount());
}

TEST(ManagerFormsTest, RowsWidenTheirColumnsByTheirTexts) {
  auto form = TQorvForm::MakeForm<ViewForm>(QorvApplication());
  TQorvListView& view = *form->view;
  TQorvListItem* row = view.AddItem();
  row->SetCaption(u"1");
  row->SetSubItems({u"TamselDbServer database", u"9091"});
  TQorvListItem* shortRow = view.AddItem();  // fewer sub-items than columns
  shortRow->SetCaption(u"100000");
  // Each case sets the view's image lists and check boxes and gives the image width the first
  // column should add.
  struct Case {
    const char* what;
    TQorvImageList* small;
    TQorvImageList* state;
    bool checkBoxes;
    int32_t imageWidth;
  } cases[] = {
      {"no images", nullptr, nullptr, false, 18},
      {"small images", form->small, form->state, false, 16},
      {"state images", nullptr, form->state, false, 20},
      {"check boxes", nullptr, nullptr, true, 36},
      {"small images and check boxes", form->small, nullptr, true, 34},
  };
  for (const Case& c : cases) {
    view.SetSmallImages(c.small);
    view.SetStateImages(c.state);
    view.SetCheckBoxes(c.checkBoxes);
    AutoSizeListViewColumns(view);
    // First column: the caption "100000" needs 6 * 7 + width + 12, e.g. 42 + 18 + 12 = 72 with no
    // images, over the caption's 33. Second: the 23-character sub-item, 161 + 12 = 173. Third:
    // "9091" needs only 28 + 12 = 40, so the caption's 89 wins. The short row adds nothing to the
    // last two columns.
    EXPECT_EQ((std::vector<int32_t>{std::max(3 * kChar + 12, 6 * kChar + c.imageWidth + 12),
                                    23 * kChar + 12, 11 * kChar + 12}),
              Widths(view))
        << c.what;
  }
}

TEST(ManagerFormsTest, LongTextsAreMeasuredAtTheirFirst128Characters) {
  auto form = TQorvForm::MakeForm<ViewForm>(QorvApplication());
  TQorvListView& view = *form->view;
  TQorvListItem* row = view.AddItem();
  row->SetCaption(std::u16string(500, u'x'));
  row->SetSubItems({std::u16string(129, u'y'), std::u16string(128, u'z')});
  AutoSizeListViewColumns(view);
  // The 500 x's and 129 y's are both measured as 128 characters, as are the 128 z's, which are
  // exactly at the limit: 128 * 7 = 896, plus 18 for the first column's image and 12.
  EXPECT_EQ((std::vector<int32_t>{128 * kChar + 18 + 12, 128 * kChar + 12, 128 * kChar + 12}),
            Widths(view));
  // A pair of surrogates at the cut is left out whole.
  std::u16string pairs = std::u16string(127, u'a') + u"\U0001F600\U0001F600";
  row->SetSubItems({pairs, u""});
  AutoSizeListViewColumns(view);
  // 127 a's take units 0 to 126 and the first pair takes 127 and 128, so a cut at 128 would split
  // it. Dropping the pair leaves 127 * 7 + 12 = 901.
  EXPECT_EQ(127 * kChar + 12, view.GetColumn(1).width);
}

TEST(ManagerFormsTest, SelectFolderAnswersThroughThePicker) {
  std::vector<TQorvFileDialog> asked;
  // Each dialog is recorded before it is answered. The answer carries a trailing separator so that
  // SelectFolder's removal of it can be seen.
  QorvFormsSetFileDialogDriver([&](TQorvFileDialog& dialog) {
    asked.push_back(dialog);
    if (dialog.caption == u"cancel") {
      return false;
    }
    dialog.fileName = u"/srv/tamsel/WWW/robot/";
    return true;
  });
  std::u16string folder = u"/srv/tamsel/WWW";
  EXPECT_TRUE(SelectFolder(u"Select folder", u"", folder));
  EXPECT_EQ(u"/srv/tamsel/WWW/robot", folder);  // without the trailing separator
  ASSERT_EQ(1u, asked.size());
  EXPECT_EQ(TQorvFileDialogKind::kFolder, asked[0].kind);
  // The starting folder reaches the dialog as its fileName.
  EXPECT_EQ(u"/srv/tamsel/WWW", asked[0].fileName);
  EXPECT_EQ(u"Select folder", asked[0].caption);

  folder = u"/srv";
  EXPECT_FALSE(SelectFolder(u"cancel", u"", folder));
  EXPECT_EQ(u"/srv", folder);
  // A choice outside the root is no choice.
  EXPECT_FALSE(SelectFolder(u"Select folder", u"/srv/tamsel/data", folder));
  EXPECT_EQ(u"/srv", folder);
  // A root with a trailing separator still takes a folder beneath it.
  EXPECT_TRUE(SelectFolder(u"Select folder", u"/srv/tamsel/", folder));
  // The driver captures the local asked vector, so it is cleared before that vector goes away.
  QorvFormsSetFileDialogDriver(nullptr);
  // Neither a driver nor a display: nothing chosen.
  if (!QorvFormsHasDisplay()) {
    EXPECT_FALSE(SelectFolder(u"Select folder", u"", folder));
  }
}

}  // namespace
