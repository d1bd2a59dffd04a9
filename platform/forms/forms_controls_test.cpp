// The timer, progress bar, link label, posted work and the pickers'
// driver, without a display.
#include "platform/forms/forms_controls.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

#include "platform/forms/forms_display.h"
#include "platform/forms/forms_pickers.h"

namespace {

// Each test makes one of these without a display, so the timer only ticks when Tick is called, and
// the two counters record each run of onTimer and onClick.
class TimerForm : public TQorvForm {
public:
  explicit TimerForm(TQorvComponent* owner) : TQorvForm(owner) {
    SetClientSize(300, 100);
    timer = Add<TQorvTimer>(u"TimerRefresh");
    timer->onTimer = [this] { ++ticks; };
    bar = Add<TQorvProgressBar>(u"ProgressBar");
    link = Add<TQorvLinkLabel>(u"LabelHomepage");
    link->onClick = [this] { ++clicks; };
  }
  TQorvTimer* timer;
  TQorvProgressBar* bar;
  TQorvLinkLabel* link;
  int ticks = 0;
  int clicks = 0;
};

// Tick needs both checks to pass: when the timer is disabled, or enabled with interval 0, the tick
// is dropped. Restoring an interval of 250 lets the third tick through, and GetTickCount counts
// only the ticks that passed.
TEST(FormsControlsTest, TimerTicksOnlyWhileEnabledWithAnInterval) {
  auto form = TQorvForm::MakeForm<TimerForm>(QorvApplication());
  TQorvTimer& timer = *form->timer;
  EXPECT_EQ(1000, timer.GetInterval());
  EXPECT_TRUE(timer.IsEnabled());
  timer.Tick();
  timer.Tick();
  EXPECT_EQ(2, form->ticks);
  timer.SetEnabled(false);
  timer.Tick();
  EXPECT_EQ(2, form->ticks);
  timer.SetEnabled(true);
  timer.SetInterval(0);
  timer.Tick();
  EXPECT_EQ(2, form->ticks);
  timer.SetInterval(250);
  timer.Tick();
  EXPECT_EQ(3, form->ticks);
  EXPECT_EQ(3, timer.GetTickCount());
  // A timer has no widget and takes no focus.
  EXPECT_FALSE(timer.SetFocus());
}

TEST(FormsControlsTest, ProgressBarKeepsThePositionInsideTheRange) {
  auto form = TQorvForm::MakeForm<TimerForm>(QorvApplication());
  TQorvProgressBar& bar = *form->bar;
  EXPECT_EQ(0, bar.GetMin());
  EXPECT_EQ(100, bar.GetMax());
  bar.SetPosition(150);
  EXPECT_EQ(100, bar.GetPosition());
  EXPECT_DOUBLE_EQ(1.0, bar.GetFraction());
  // With the range widened to 0..400, position 100 gives 100 / 400 = 0.25.
  bar.SetMax(400);
  bar.SetPosition(100);
  EXPECT_DOUBLE_EQ(0.25, bar.GetFraction());
  bar.SetMax(50);  // the position follows a smaller maximum
  EXPECT_EQ(50, bar.GetPosition());
  bar.SetMin(80);  // a minimum above the maximum lifts it
  EXPECT_EQ(80, bar.GetMax());
  EXPECT_EQ(80, bar.GetPosition());
  EXPECT_DOUBLE_EQ(0.0, bar.GetFraction());  // an empty range
  bar.SetMin(-10);
  bar.SetMax(10);
  bar.SetPosition(-20);
  EXPECT_EQ(-10, bar.GetPosition());
  // A total above what 32 bits hold does not overflow the fraction.
  bar.SetMin(INT32_MIN);
  bar.SetMax(INT32_MAX);
  bar.SetPosition(0);
  // GetFraction widens to 64 bits: (0 - INT32_MIN) / (INT32_MAX - INT32_MIN) = 2147483648 /
  // 4294967295, about 0.5 + 1.2e-10, which is inside the tolerance.
  EXPECT_NEAR(0.5, bar.GetFraction(), 1e-9);
}

// Click requires the link to be both enabled and visible, so the disabled call and the hidden call
// each leave the count at 1.
TEST(FormsControlsTest, LinkLabelClicksOnlyWhenEnabled) {
  auto form = TQorvForm::MakeForm<TimerForm>(QorvApplication());
  form->link->Click();
  EXPECT_EQ(1, form->clicks);
  form->link->SetEnabled(false);
  form->link->Click();
  form->link->SetEnabled(true);
  form->link->SetVisible(false);
  form->link->Click();
  EXPECT_EQ(1, form->clicks);
}

TEST(FormsControlsTest, WorkPostedFromOtherThreadsRunsOnThePumpInOrder) {
  QorvRunPostedWork();  // nothing left from elsewhere
  std::vector<int> ran;
  std::atomic<int> posted{0};
  std::vector<std::thread> threads;
  // Four threads each post 250 items, 1000 in all. The threads interleave under the queue's lock,
  // so only each thread's own order is checked.
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < 250; ++i) {
        // Each thread's own items keep their order.
        QorvPostToGuiThread([&ran, t, i] { ran.push_back(t * 1000 + i); });
        ++posted;
      }
    });
  }
  for (auto& thread : threads) {
    thread.join();
  }
  EXPECT_TRUE(ran.empty());  // nothing runs until the GUI thread pumps
  EXPECT_EQ(1000u, QorvPostedWorkCount());
  // All 1000 were queued before the pump swapped the queue out, so one pump runs them all.
  EXPECT_EQ(1000u, QorvRunPostedWork());
  ASSERT_EQ(1000u, ran.size());
  std::vector<int> last(4, -1);
  for (int value : ran) {
    // Each value packs the thread number as thousands and the item index as the rest; for example,
    // 2017 is thread 2, item 17. Each thread's indices must rise.
    int t = value / 1000;
    EXPECT_LT(last[static_cast<size_t>(t)], value % 1000);
    last[static_cast<size_t>(t)] = value % 1000;
  }
  EXPECT_EQ(0u, QorvRunPostedWork());
}

TEST(FormsControlsTest, WorkThatPostsItselfWaitsForTheNextPump) {
  QorvRunPostedWork();
  int runs = 0;
  std::function<void()> again = [&] {
    if (++runs < 3) {
      QorvPostToGuiThread(again);
    }
  };
  QorvPostToGuiThread(again);
  // The pump runs only what it swapped out, so the repost waits in the fresh queue. Each pump runs
  // one item until runs reaches 3, and after that a pump runs nothing.
  EXPECT_EQ(1u, QorvRunPostedWork());
  EXPECT_EQ(1, runs);
  EXPECT_EQ(1u, QorvRunPostedWork());
  EXPECT_EQ(1u, QorvRunPostedWork());
  EXPECT_EQ(0u, QorvRunPostedWork());
  EXPECT_EQ(3, runs);
  // Work that fails leaves the rest of its batch waiting, ahead of later
  // work.
  std::vector<int> order;
  QorvPostToGuiThread([] { throw std::runtime_error("failed"); });
  QorvPostToGuiThread([&] { order.push_back(1); });
  // The throw puts item 1 back at the front before rethrowing. Item 2, posted afterwards, then
  // follows it, and the next pump runs both.
  EXPECT_THROW(QorvRunPostedWork(), std::runtime_error);
  QorvPostToGuiThread([&] { order.push_back(2); });
  EXPECT_EQ(2u, QorvRunPostedWork());
  EXPECT_EQ((std::vector<int>{1, 2}), order);
}

TEST(FormsControlsTest, StayOnTopAndTaskBarFlagsAreKept) {
  // Both flags are only stored here, so they can be set and read without a display.
  auto form = TQorvForm::MakeForm<TimerForm>(QorvApplication());
  EXPECT_FALSE(form->GetStayOnTop());
  EXPECT_FALSE(form->GetOwnTaskBarButton());
  form->SetStayOnTop(true);
  form->SetOwnTaskBarButton(true);
  EXPECT_TRUE(form->GetStayOnTop());
  EXPECT_TRUE(form->GetOwnTaskBarButton());
}

TEST(FormsControlsTest, PickersAnswerThroughTheDriver) {
  std::vector<TQorvFileDialogKind> asked;
  // The driver stands in for the picker: returning false means the user cancelled, and true
  // answers with a path.
  QorvFormsSetFileDialogDriver([&](TQorvFileDialog& dialog) {
    asked.push_back(dialog.kind);
    if (dialog.kind == TQorvFileDialogKind::kSave) {
      return false;  // cancelled
    }
    dialog.fileName = dialog.kind == TQorvFileDialogKind::kFolder ? u"/srv/www/robot"
                                                                   : u"/srv/data/robot";
    return true;
  });
  TQorvFileDialog open;
  open.defaultExtension = u"rbtdb";
  EXPECT_TRUE(QorvExecuteFileDialog(open));
  EXPECT_EQ(u"/srv/data/robot.rbtdb", open.fileName);  // the default extension added
  TQorvFileDialog save;
  save.kind = TQorvFileDialogKind::kSave;
  save.fileName = u"/srv/x.rbtdb";
  EXPECT_FALSE(QorvExecuteFileDialog(save));
  EXPECT_EQ(u"/srv/x.rbtdb", save.fileName);  // untouched when cancelled
  TQorvFileDialog folder;
  folder.kind = TQorvFileDialogKind::kFolder;
  folder.root = u"/srv/www/";
  EXPECT_TRUE(QorvExecuteFileDialog(folder));
  EXPECT_EQ(u"/srv/www/robot", folder.fileName);
  folder.root = u"/srv/ww";  // a folder beside the root is not inside it
  folder.fileName = u"/srv/www";
  // The driver's answer, /srv/www/robot, starts with the text /srv/ww but is not inside that
  // folder. The call fails and fileName keeps its earlier value.
  EXPECT_FALSE(QorvExecuteFileDialog(folder));
  EXPECT_EQ(u"/srv/www", folder.fileName);
  QorvFormsSetFileDialogDriver(nullptr);
  // All four calls reached the driver, including the cancelled save and the rejected folder.
  EXPECT_EQ(4u, asked.size());
}

TEST(FormsControlsTest, FiltersBecomeFltkPatterns) {
  // Each description|pattern pair becomes one FLTK filter, and pairs are joined by a tab. Several
  // patterns separated by semicolons become a brace list, and an empty filter string gives an
  // empty result.
  EXPECT_EQ("*.rbtdb (*.rbtdb)", QorvFltkFilter(u"*.rbtdb|*.rbtdb"));
  EXPECT_EQ("Databases (*.{rbtdb,db})\tAll (*)",
            QorvFltkFilter(u"Databases|*.rbtdb;*.db|All|*"));
  EXPECT_EQ("", QorvFltkFilter(u""));
  // A description without a pattern is left out.
  EXPECT_EQ("Text (*.txt)", QorvFltkFilter(u"Text|*.txt|Odd"));
}

}  // namespace
