/*
 * Tests the dialog frame through RecordingDialog. This dialog logs each CheckInput and ApplyInput
 * call, returns results the test sets, and claims every upward wheel turn. The tests check the
 * designed geometry, the button layout over a table of widths, the OK protocol, ShowModal, modal
 * ownership of nested dialogs, wheel routing and caption translation. A modal driver is a callback
 * that runs while a form is shown modally and plays the user; TearDown clears it so that no test
 * leaves one behind for the next.
 */
#include "dbserver/dialogs/base_forms.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "foundation/locale.h"
#include "foundation/strings.h"
#include "foundation/test_temp_folder.h"
#include "platform/forms/forms_display.h"

namespace {

class RecordingDialog : public TFormQorvBaseDialogForm {
public:
  using TFormQorvBaseDialogForm::TFormQorvBaseDialogForm;
  bool CheckInput() override {
    calls.push_back("check");
    return checkResult;
  }
  bool ApplyInput() override {
    calls.push_back("apply");
    return applyResult;
  }
  // It claims every upward turn, so the wheel test can tell this override apart from the base
  // handler, which never claims one.
  bool HandleMouseWheelUp(uint32_t, int32_t, int32_t) override { return true; }

  bool checkResult = true;
  bool applyResult = true;
  // Holds the protocol calls in their order, to compare with each case's expected list.
  std::vector<std::string> calls;
};

class BaseFormsTest : public ::testing::Test {
protected:
  void TearDown() override { QorvFormsSetModalDriver(nullptr); }
};

TEST_F(BaseFormsTest, DialogFrameAsDesigned) {
  auto dialog = TQorvForm::MakeForm<RecordingDialog>(QorvApplication());
  EXPECT_EQ(457, dialog->GetClientWidth());
  EXPECT_EQ(298, dialog->GetClientHeight());
  EXPECT_EQ(TQorvBorderStyle::kDialog, dialog->GetBorderStyle());
  EXPECT_EQ(u"FormQorvBaseDialogForm", dialog->GetCaption());
  // The three panel heights add up to the client height: 41 + 216 + 41 = 298.
  EXPECT_EQ((TQorvRect{0, 0, 457, 41}), dialog->PanelTop->GetBounds());
  EXPECT_EQ((TQorvRect{0, 41, 457, 216}), dialog->PanelMain->GetBounds());
  EXPECT_EQ((TQorvRect{0, 257, 457, 41}), dialog->PanelBottom->GetBounds());
  // The designed width is 218, not the 217 that LayoutButtons gives at 457, because making the
  // form does not run the layout.
  EXPECT_EQ((TQorvRect{8, 6, 218, 28}), dialog->ButtonOk->GetBounds());
  EXPECT_EQ((TQorvRect{232, 6, 217, 28}), dialog->ButtonCancel->GetBounds());
  EXPECT_TRUE(dialog->LabelStatus->GetFont().bold);
  EXPECT_EQ(12, dialog->LabelStatus->GetFont().height);
  EXPECT_EQ(15, dialog->GetFont().height);
  EXPECT_EQ(u"&OK", dialog->ButtonOk->GetCaption());
  EXPECT_TRUE(dialog->ButtonOk->IsDefault());
  EXPECT_TRUE(dialog->ButtonCancel->IsCancel());
  EXPECT_EQ(kModalResultOk, dialog->ButtonOk->GetModalResult());
  EXPECT_EQ(kModalResultCancel, dialog->ButtonCancel->GetModalResult());
}

// The bottom panel's width W: ButtonOk 8 and round((W - 24) / 2), a half
// rounded up; ButtonCancel from OK's right edge + 8 to W - 8.
TEST_F(BaseFormsTest, LayoutButtonsTable) {
  // At width 24 there is no room for the buttons: OK is 0 wide and Cancel starts at 16 with width
  // 0. At width 25 the half pixel goes to OK, which leaves Cancel 25 - 17 - 8 = 0.
  const struct {
    int32_t width, okLeft, okWidth, cancelLeft, cancelWidth;
  } cases[] = {
      {457, 8, 217, 233, 216},  // (457 - 24) / 2 = 216.5 -> 217
      {458, 8, 217, 233, 217},  // 217 exactly
      {506, 8, 241, 257, 241},  // the add-administrator dialog
      {24, 8, 0, 16, 0},
      {25, 8, 1, 17, 0},        // 0.5 -> 1
  };
  auto dialog = TQorvForm::MakeForm<RecordingDialog>(QorvApplication());
  for (const auto& c : cases) {
    dialog->SetClientSize(c.width, 298);
    // The bottom panel is aligned to the bottom, so it takes the client width; the assert stops
    // the loop if it did not.
    ASSERT_EQ(c.width, dialog->PanelBottom->GetWidth());
    dialog->LayoutButtons();
    EXPECT_EQ(c.okLeft, dialog->ButtonOk->GetLeft()) << c.width;
    EXPECT_EQ(c.okWidth, dialog->ButtonOk->GetWidth()) << c.width;
    EXPECT_EQ(c.cancelLeft, dialog->ButtonCancel->GetLeft()) << c.width;
    EXPECT_EQ(c.cancelWidth, dialog->ButtonCancel->GetWidth()) << c.width;
  }
}

TEST_F(BaseFormsTest, OkClosesOnlyWhenCheckAndApplySucceed) {
  const struct {
    bool check, apply;
    std::vector<std::string> calls;
    int32_t result;
  } cases[] = {
      {false, true, {"check"}, kModalResultNone},
      {true, false, {"check", "apply"}, kModalResultNone},
      {true, true, {"check", "apply"}, kModalResultOk},
  };
  for (const auto& c : cases) {
    // Each case gets a new dialog, so its call log and modal result start out empty.
    auto dialog = TQorvForm::MakeForm<RecordingDialog>(QorvApplication());
    dialog->checkResult = c.check;
    dialog->applyResult = c.apply;
    // The click goes through the button as a user's would, so both the button's OK result and
    // ButtonOkClick take part.
    dialog->ButtonOk->Click();
    EXPECT_EQ(c.calls, dialog->calls);
    EXPECT_EQ(c.result, dialog->GetModalResult());
  }
}

TEST_F(BaseFormsTest, ShowModalLaysTheButtonsOutAndReturnsTheResult) {
  auto dialog = TQorvForm::MakeForm<RecordingDialog>(QorvApplication());
  // The driver runs inside ShowModal. It first has OK refused, then lets OK through.
  QorvFormsSetModalDriver([](TQorvForm& form) {
    auto& shown = static_cast<RecordingDialog&>(form);
    EXPECT_EQ(217, shown.ButtonOk->GetWidth());  // laid out by the first resize
    shown.checkResult = false;
    shown.ButtonOk->Click();
    EXPECT_EQ(kModalResultNone, shown.GetModalResult());  // still open
    shown.checkResult = true;
    // This reaches OK because the constructor made OK the default button; ClickCancelButton below
    // reaches Cancel in the same way through SetCancel.
    shown.ClickDefaultButton();
  });
  EXPECT_EQ(kModalResultOk, dialog->ShowModal());
  // The same dialog is shown a second time, and this time it returns the cancel button's result.
  QorvFormsSetModalDriver([](TQorvForm& form) { form.ClickCancelButton(); });
  EXPECT_EQ(kModalResultCancel, dialog->ShowModal());
}

TEST_F(BaseFormsTest, ModalOwnerIsTheModalDialogElseTheApplication) {
  EXPECT_EQ(QorvApplication(), GetModalOwner());
  auto dialog = TQorvForm::MakeForm<RecordingDialog>(GetModalOwner());
  EXPECT_EQ(QorvApplication(), dialog->GetOwner());
  TQorvComponent* ownerInside = nullptr;
  QorvFormsSetModalDriver([&](TQorvForm& form) {
    // The driver also runs for the nested dialog, so this check limits the nesting to one level;
    // every show then closes with OK.
    if (ownerInside == nullptr) {
      ownerInside = GetModalOwner();
      auto nested = TQorvForm::MakeForm<RecordingDialog>(GetModalOwner());
      EXPECT_EQ(&form, nested->GetOwner());
      nested->ShowModal();
    }
    form.SetModalResult(kModalResultOk);
  });
  dialog->ShowModal();
  EXPECT_EQ(dialog.get(), ownerInside);
  // Once ShowModal has returned, no form is modal, so the owner falls back to the application.
  EXPECT_EQ(QorvApplication(), GetModalOwner());
}

TEST_F(BaseFormsTest, WheelHandledOnlyWhereTheFormUsesIt) {
  auto dialog = TQorvForm::MakeForm<RecordingDialog>(QorvApplication());
  bool handled = false;
  // Down reaches the base HandleMouseWheelDown, which declines the turn; up reaches the override,
  // which claims it.
  dialog->DoMouseWheel(true, 0, 10, 10, handled);
  EXPECT_FALSE(handled);
  dialog->DoMouseWheel(false, 0, 10, 10, handled);
  EXPECT_TRUE(handled);
}

TEST_F(BaseFormsTest, CaptionsTranslatedAtCreation) {
  QorvLocaleStart();
  TestTempFolder folder;
  std::string table = folder.Bytes("forms.chs");
  // The table maps each untranslated caption to its text. Cancel has no line in it, so it keeps
  // its own caption.
  WriteFileBytes(table, "&OK=确定(&O)\nLabelStatus=状态\n");
  ASSERT_TRUE(g_QorvLocale->LoadLanguageFile(u"chs", false, FromUtf8(table)));
  ASSERT_TRUE(g_QorvLocale->SetThreadLanguage(u"chs"));
  auto dialog = TQorvForm::MakeForm<RecordingDialog>(QorvApplication());
  EXPECT_EQ(u"确定(&O)", dialog->ButtonOk->GetCaption());
  EXPECT_EQ(u"状态", dialog->LabelStatus->GetCaption());
  EXPECT_EQ(u"&Cancel", dialog->ButtonCancel->GetCaption());  // no translation
  // A caption that has no translation loses the context part before the arrow.
  EXPECT_EQ(u"Dialog", QorvTranslateCaption(u"Context->Dialog"));
  // The thread language is reset and the locale is ended, so later tests see untranslated
  // captions.
  g_QorvLocale->SetThreadLanguage(u"");
  QorvLocaleEnd();
}

}  // namespace
