/*
 * Tests the forms layer without a display. A sample dialog form is checked for layout after
 * resizes, button and modal-result rules, focus rules and combo-box text and index, and for what
 * happens when neither a display nor a terminal exists. ShowModal hands the shown form to the
 * driver set with QorvFormsSetModalDriver, and each test's driver clicks, closes or leaves that
 * form. The fixture clears the driver after every test so none carries into the next one.
 */
#include "platform/forms/forms.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "foundation/app.h"
#include "foundation/strings.h"
#include "platform/forms/forms_display.h"
#include "platform/forms/forms_test_child.h"

namespace {

// A dialog-shaped form: a top and a bottom panel, a client panel with an
// anchored edit, and OK / Cancel buttons.
class SampleForm : public TQorvForm {
public:
  // Panels are aligned in the order they are added, and kClient takes what is left. In a 400x300
  // client area, Top takes rows 0 to 40 and Bottom takes rows 250 to 300, which leaves Main 210
  // high starting at row 40. The widths of 10 are replaced by the client width.
  explicit SampleForm(TQorvComponent* owner) : TQorvForm(owner) {
    SetClientSize(400, 300);
    top = Add<TQorvPanel>(u"Top");
    top->SetBounds({0, 0, 10, 40});
    top->SetAlign(TQorvAlign::kTop);
    bottom = Add<TQorvPanel>(u"Bottom");
    bottom->SetBounds({0, 0, 10, 50});
    bottom->SetAlign(TQorvAlign::kBottom);
    main = Add<TQorvPanel>(u"Main");
    main->SetAlign(TQorvAlign::kClient);
    name = main->Add<TQorvLabeledEdit>(u"Name");
    name->SetBounds({16, 30, 368, 22});
    name->SetAnchors(kAnchorLeft | kAnchorTop | kAnchorRight);
    name->GetEditLabel()->SetCaption(u"&Name:");
    corner = main->Add<TQorvButton>(u"Corner");
    corner->SetBounds({300, 100, 80, 20});
    corner->SetAnchors(kAnchorRight | kAnchorBottom);
    ok = bottom->Add<TQorvButton>(u"Ok");
    ok->SetDefault(true);
    ok->SetModalResult(kModalResultOk);
    // By the time this handler runs, the button has already set kModalResultOk. Clearing the
    // result back to none here keeps the form open, the way the form's own checks refuse an
    // answer.
    ok->onClick = [this] {
      ++clicks;
      if (refuse) {
        SetModalResult(kModalResultNone);
      }
    };
    cancel = bottom->Add<TQorvButton>(u"Cancel");
    cancel->SetCancel(true);
    cancel->SetModalResult(kModalResultCancel);
  }
  void DoCreate() override { events.push_back("create"); }
  void DoShow() override { events.push_back("show"); }
  void DoResize() override { events.push_back("resize"); }

  TQorvPanel* top;
  TQorvPanel* bottom;
  TQorvPanel* main;
  TQorvLabeledEdit* name;
  TQorvButton* corner;
  TQorvButton* ok;
  TQorvButton* cancel;
  bool refuse = false;
  int clicks = 0;
  std::vector<std::string> events;
};

class FormsTest : public ::testing::Test {
protected:
  // Resets the modal driver so a lambda that captured a finished test's locals is never called
  // again.
  void TearDown() override { QorvFormsSetModalDriver(nullptr); }
};

TEST_F(FormsTest, AlignedPanelsShareTheClientAreaAndFollowItsSize) {
  auto form = TQorvForm::MakeForm<SampleForm>(QorvApplication());
  EXPECT_EQ((TQorvRect{0, 0, 400, 40}), form->top->GetBounds());
  EXPECT_EQ((TQorvRect{0, 250, 400, 50}), form->bottom->GetBounds());
  EXPECT_EQ((TQorvRect{0, 40, 400, 210}), form->main->GetBounds());

  // Main grows by 100 in each direction, from 400x210 to 500x310. So the anchored children stretch
  // or move by exactly 100: the name edit's width goes from 368 to 468, and the corner button
  // moves from (300,100) to (400,200).
  form->SetClientSize(500, 400);
  EXPECT_EQ((TQorvRect{0, 0, 500, 40}), form->top->GetBounds());
  EXPECT_EQ((TQorvRect{0, 350, 500, 50}), form->bottom->GetBounds());
  EXPECT_EQ((TQorvRect{0, 40, 500, 310}), form->main->GetBounds());
  // Left and right anchors stretch; right and bottom alone move.
  EXPECT_EQ((TQorvRect{16, 30, 468, 22}), form->name->GetBounds());
  EXPECT_EQ((TQorvRect{400, 200, 80, 20}), form->corner->GetBounds());
  // The label sits above its edit, 3 pixels apart, and moves with it.
  EXPECT_EQ(16, form->name->GetEditLabel()->GetLeft());
  // The label's top is the edit's top of 30 minus a label height of 18 minus the 3-pixel gap,
  // which gives 9.
  EXPECT_EQ(30 - 18 - 3, form->name->GetEditLabel()->GetTop());
  // The prompt is the label caption with its accelerator mark removed.
  EXPECT_EQ(u"Name:", form->name->GetPrompt());
}

TEST_F(FormsTest, ButtonSetsTheModalResultBeforeItsHandler) {
  auto form = TQorvForm::MakeForm<SampleForm>(QorvApplication());
  form->ok->Click();
  EXPECT_EQ(kModalResultOk, form->GetModalResult());
  EXPECT_EQ(1, form->clicks);

  // The result is cleared first so the next check sees only what the refusing handler leaves.
  form->SetModalResult(kModalResultNone);
  form->refuse = true;
  // ClickDefaultButton is true because the button was clicked, even though the handler kept the
  // form open.
  EXPECT_TRUE(form->ClickDefaultButton());
  EXPECT_EQ(kModalResultNone, form->GetModalResult());
  EXPECT_EQ(2, form->clicks);

  // A disabled (or hidden) button is not clicked, not even by Enter.
  form->ok->SetEnabled(false);
  form->ok->Click();
  EXPECT_FALSE(form->ClickDefaultButton());
  EXPECT_EQ(2, form->clicks);

  // Only OK was disabled, so the cancel button still clicks and sets Cancel.
  EXPECT_TRUE(form->ClickCancelButton());
  EXPECT_EQ(kModalResultCancel, form->GetModalResult());
}

TEST_F(FormsTest, FocusGoesOnlyToVisibleEnabledFocusableControls) {
  auto form = TQorvForm::MakeForm<SampleForm>(QorvApplication());
  EXPECT_TRUE(form->name->SetFocus());
  EXPECT_TRUE(form->name->IsFocused());
  EXPECT_FALSE(form->name->GetEditLabel()->SetFocus());  // labels take no focus
  form->main->SetVisible(false);
  EXPECT_FALSE(form->name->CanFocus());  // hidden with its panel
  EXPECT_FALSE(form->name->SetFocus());
  form->main->SetVisible(true);
  form->name->SetEnabled(false);
  // Disabling the edit also disables its attached label.
  EXPECT_FALSE(form->name->GetEditLabel()->IsEnabled());
  EXPECT_FALSE(form->name->SetFocus());
  // The failed focus attempts leave the earlier active control in place.
  EXPECT_EQ(form->name, form->GetActiveControl());
}

TEST_F(FormsTest, ShowModalRunsShowAndResizeAndGivesTheResult) {
  auto form = TQorvForm::MakeForm<SampleForm>(QorvApplication());
  bool modalInside = false;
  TQorvForm* activeInside = nullptr;
  // The driver records, while the form is running modally, whether it counts as modal and which
  // form is active.
  QorvFormsSetModalDriver([&](TQorvForm& shown) {
    modalInside = shown.IsShownModally();
    activeInside = TQorvScreen::GetActiveForm();
    static_cast<SampleForm&>(shown).ok->Click();
  });
  EXPECT_EQ(kModalResultOk, form->ShowModal());
  EXPECT_TRUE(modalInside);
  EXPECT_EQ(form.get(), activeInside);
  // Once ShowModal returns, the form is hidden and no form is active.
  EXPECT_FALSE(form->IsShowing());
  EXPECT_EQ(nullptr, TQorvScreen::GetActiveForm());
  EXPECT_EQ((std::vector<std::string>{"create", "show", "resize"}), form->events);

  // Closed without a result: Cancel. The resize event runs only once.
  QorvFormsSetModalDriver([](TQorvForm& shown) { shown.Close(); });
  EXPECT_EQ(kModalResultCancel, form->ShowModal());
  // A driver that returns without setting any result also gives Cancel.
  QorvFormsSetModalDriver([](TQorvForm&) {});
  EXPECT_EQ(kModalResultCancel, form->ShowModal());
  EXPECT_EQ((std::vector<std::string>{"create", "show", "resize", "show", "show"}), form->events);
}

// Each driver call records the active form on entry. The outer form's call also records it again
// after the inner ShowModal returns, which shows that the outer form becomes active again.
TEST_F(FormsTest, NestedModalFormsAreActiveInTurn) {
  auto outer = TQorvForm::MakeForm<SampleForm>(QorvApplication());
  auto inner = TQorvForm::MakeForm<SampleForm>(outer.get());
  std::vector<TQorvForm*> seen;
  QorvFormsSetModalDriver([&](TQorvForm& shown) {
    seen.push_back(TQorvScreen::GetActiveForm());
    EXPECT_TRUE(TQorvScreen::IsModalFormActive());
    if (&shown == outer.get()) {
      inner->ShowModal();
      seen.push_back(TQorvScreen::GetActiveForm());
    }
    shown.SetModalResult(kModalResultOk);
  });
  outer->ShowModal();
  EXPECT_EQ((std::vector<TQorvForm*>{outer.get(), inner.get(), outer.get()}), seen);
  // The inner form was made with the outer form as its owner.
  EXPECT_EQ(outer.get(), inner->GetOwner());
  EXPECT_FALSE(TQorvScreen::IsModalFormActive());
}

TEST_F(FormsTest, ComboBoxKeepsTextAndIndexTogether) {
  auto form = TQorvForm::MakeForm<SampleForm>(QorvApplication());
  auto* list = form->main->Add<TQorvComboBox>(u"List");
  // A list that is not editable accepts only its items as text.
  list->SetEditable(false);
  list->SetItems({u"SQLite", u"MySQL"});
  list->SetItemIndex(1);
  EXPECT_EQ(u"MySQL", list->GetText());
  list->SetText(u"Other");  // not an item of a pick-only list
  EXPECT_EQ(-1, list->GetItemIndex());
  EXPECT_EQ(u"", list->GetText());

  // An editable combo box keeps any text. Its index follows the text only when the text equals an
  // item.
  auto* folder = form->main->Add<TQorvComboBox>(u"Folder");
  folder->SetItems({u"/", u"/robot/"});
  folder->SetText(u"/robot/");
  EXPECT_EQ(1, folder->GetItemIndex());
  folder->SetText(u"/mine/");
  EXPECT_EQ(-1, folder->GetItemIndex());
  EXPECT_EQ(u"/mine/", folder->GetText());
  EXPECT_EQ(folder, form->FindControl(u"Folder"));
}

TEST_F(FormsTest, AcceleratorMarksAreStripped) {
  const struct {
    std::u16string caption;
    std::u16string shown;
  } cases[] = {
      {u"&OK", u"OK"}, {u"Save && close", u"Save & close"}, {u"&", u""}, {u"A&&&B", u"A&B"},
      {u"plain", u"plain"},
  };
  // A single & is dropped, and && becomes one &. So "A&&&B" reads as A, &, then &B, giving "A&B",
  // and a lone & gives an empty string.
  for (const auto& c : cases) {
    EXPECT_EQ(c.shown, QorvStripAccelerator(c.caption)) << ToUtf8(c.caption);
  }
}

// With neither a display nor a terminal the form is not shown: an error
// box says why and the result is Cancel. Run in a child of its own session
// (no controlling terminal), with DISPLAY unset.
TEST_F(FormsTest, WithoutDisplayOrTerminalShowModalCancels) {
  std::string err;
  // The body runs in a forked child, and ShowModal's result comes back as the child's exit code.
  // The message box text comes back in err because it is written to standard error.
  int result = qorv_forms_test::RunWithoutDisplay(
      [] {
        SampleForm form(QorvApplication());
        form.SetCaption(u"&Sample");
        return form.ShowModal();
      },
      err);
  EXPECT_EQ(kModalResultCancel, result);
  // The message shows the caption with its accelerator mark stripped.
  EXPECT_NE(std::string::npos, err.find("The window \"Sample\" needs a display")) << err;
}

}  // namespace
