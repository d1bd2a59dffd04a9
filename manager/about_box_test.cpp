// The about box driven without a display: its texts and the power-on line.
#include "manager/about_box.h"

#include <gtest/gtest.h>

#include <fstream>
#include <string>

#include "foundation/app.h"
#include "foundation/manager_additions.h"
#include "foundation/strings.h"
#include "platform/forms/forms_display.h"

namespace {

class AboutBoxTest : public ::testing::Test {
protected:
  void TearDown() override { QorvFormsSetModalDriver(nullptr); }
};

TEST_F(AboutBoxTest, InfoAndPowerTimeLines) {
  auto form = TQorvForm::MakeForm<TFormRobotAbout>(QorvApplication());
  EXPECT_EQ(form->GetCaption(), u"About");
  EXPECT_EQ(form->GetClientWidth(), 526);
  EXPECT_EQ(form->GetClientHeight(), 130);
  EXPECT_EQ(form->ButtonOk->GetCaption(), u"&OK");
  EXPECT_TRUE(form->ButtonOk->IsDefault());
  EXPECT_TRUE(form->ButtonOk->IsCancel());

  form->SetInfo(u"1.0", u"Copyright line", u"http://www.example.com/");
  EXPECT_EQ(form->LabelAppVersion->GetCaption(), u"Version: 1.0");
  EXPECT_EQ(form->LabelAppCopyrights->GetCaption(), u"Copyright line");
  EXPECT_EQ(form->LabelHomepage->GetCaption(), u"http://www.example.com/");
  EXPECT_EQ(form->GetHomePage(), u"http://www.example.com/");

  // The line's format with the duration texts: 90061 s is one of each.
  EXPECT_EQ(CQorvStrings::FormatDuration(90061), u"1 Days 1 Hours 1 Minutes 1 Seconds");
  form->UpdatePowerTime();
  const std::u16string line = form->LabelPowerTime->GetCaption();
  ASSERT_TRUE(line.starts_with(u"Power time:")) << ToUtf8(line);

  // The power-on time is the system's uptime (/proc/uptime's first figure).
  double uptime = 0;
  std::ifstream("/proc/uptime") >> uptime;
  const uint64_t seconds = GetPowerOnSeconds();
  EXPECT_LE(static_cast<double>(seconds), uptime + 2);
  EXPECT_GE(static_cast<double>(seconds), uptime - 2);
  EXPECT_GT(seconds, 0u);

  // The timer ticks every second and refreshes the line.
  EXPECT_EQ(form->TimerRefresh->GetInterval(), 1000);
  form->LabelPowerTime->SetCaption(u"");
  form->TimerRefresh->Tick();
  EXPECT_TRUE(form->LabelPowerTime->GetCaption().starts_with(u"Power time:"));

  // An empty home page: an empty link, and a click opens nothing.
  form->SetInfo(u"1.0", u"", u"");
  EXPECT_EQ(form->LabelHomepage->GetCaption(), u"");
  form->LabelHomepage->Click();
}

TEST_F(AboutBoxTest, ShowAboutBoxAnswersWhetherItClosedWithOk) {
  std::u16string title;
  std::u16string version;
  QorvFormsSetModalDriver([&](TQorvForm& form) {
    auto& about = dynamic_cast<TFormRobotAbout&>(form);
    title = about.LabelAppTitle->GetCaption();
    version = about.LabelAppVersion->GetCaption();
    EXPECT_EQ(about.GetCaption(), GetApplicationTitle());
    EXPECT_FALSE(about.LabelPowerTime->GetCaption().empty());
    about.ClickCancelButton();  // Esc: the OK button is also the cancel button
  });
  EXPECT_TRUE(ShowAboutBox());
  EXPECT_EQ(title, GetApplicationTitle());
  EXPECT_EQ(version, u"Version: 1.0");

  QorvFormsSetModalDriver([](TQorvForm& form) { form.Close(); });
  EXPECT_FALSE(ShowAboutBox());
}

}  // namespace
