/*
 * Builds the about form in code and runs its life: the constructor lays out the labels, button and
 * timer; SetInfo fills the texts and keeps the home-page address that the link's click opens;
 * FormShow sets the title and the power-on line, which the timer's tick refreshes. ShowAboutBox
 * makes the form modal under the modal owner, fills it and answers whether it closed with OK.
 */
#include "manager/about_box.h"

#include <ctime>

#include "foundation/app.h"
#include "foundation/locale.h"
#include "foundation/manager_additions.h"
#include "manager/qxl_dialogs.h"
#include "serverlist/server_list.h"
#include "servicehost/app_utils.h"
#include "servicehost/qorv_service.h"

namespace {

constexpr int32_t kTextLeft = 20;

// The label is 400 wide and 16 high; a caller needing another size sets its bounds again.
TQorvLabel* AddLabel(TQorvForm* form, const char16_t* name, int32_t top) {
  TQorvLabel* label = form->Add<TQorvLabel>(name);
  label->SetBounds({kTextLeft, top, 400, 16});
  return label;
}

}  // namespace

TFormQorvAboutBaseForm::TFormQorvAboutBaseForm(TQorvComponent* owner)
    : TFormQorvBaseForm(owner) {
  SetClientSize(526, 130);
  SetBorderStyle(TQorvBorderStyle::kDialog);
  SetCaption(u"About");
  LabelAppTitle = AddLabel(this, u"LabelAppTitle", 12);
  LabelAppTitle->SetFont(TQorvFont{u"Tahoma", 19, true});
  // The title's larger font needs 24 pixels, so its bounds from AddLabel are replaced.
  LabelAppTitle->SetBounds({kTextLeft, 10, 400, 24});
  LabelAppVersion = AddLabel(this, u"LabelAppVersion", 40);
  LabelAppCopyrights = AddLabel(this, u"LabelAppCopyrights", 60);
  LabelHomepage = Add<TQorvLinkLabel>(u"LabelHomepage");
  LabelHomepage->SetBounds({kTextLeft, 80, 400, 16});
  // The handler reads m_homePage when clicked, so a later SetInfo changes what opens.
  LabelHomepage->onClick = [this] { LabelHomepageClick(); };
  LabelPowerTime = AddLabel(this, u"LabelPowerTime", 100);
  ButtonOk = Add<TQorvButton>(u"ButtonOk");
  ButtonOk->SetBounds({430, 96, 84, 26});
  ButtonOk->SetCaption(u"&OK");
  ButtonOk->SetDefault(true);
  // Being both default and cancel with an OK result, Enter and Esc both close the box as OK.
  ButtonOk->SetCancel(true);
  ButtonOk->SetModalResult(kModalResultOk);
  TimerRefresh = Add<TQorvTimer>(u"TimerRefresh");
  TimerRefresh->onTimer = [this] { TimerRefreshTimer(); };
  SetActiveControl(ButtonOk);
}

void TFormQorvAboutBaseForm::SetInfo(const std::u16string& version,
                                     const std::u16string& copyright,
                                     const std::u16string& homePage) {
  LabelAppVersion->SetCaption(QorvFormatText(u"AboutBase->Version: %s", version));
  LabelAppCopyrights->SetCaption(copyright);
  LabelHomepage->SetCaption(homePage);
  m_homePage = homePage;
}

void TFormQorvAboutBaseForm::UpdatePowerTime() {
  LabelPowerTime->SetCaption(QorvFormatText(
      u"AboutBase->Power time:%s", CQorvStrings::FormatDuration(GetPowerOnSeconds())));
}

void TFormQorvAboutBaseForm::FormCreate() {
  TFormQorvBaseForm::FormCreate();
  // Replaces the untranslated "&OK" that the constructor set.
  ButtonOk->SetCaption(QorvTranslate(u"&OK"));
}

void TFormQorvAboutBaseForm::FormShow() {
  TFormQorvBaseForm::FormShow();
  const std::u16string title = GetApplicationTitle();
  SetCaption(title);
  LabelAppTitle->SetCaption(title);
  UpdatePowerTime();
}

void TFormQorvAboutBaseForm::TimerRefreshTimer() {
  UpdatePowerTime();
}

void TFormQorvAboutBaseForm::LabelHomepageClick() {
  // An empty or non-web address opens nothing.
  if (IsWebAddress(m_homePage)) {
    ShellOpen(u"", m_homePage, u"", u"");
  }
}

uint64_t GetPowerOnSeconds() {
  timespec ts{};
  // CLOCK_BOOTTIME includes suspended time; a failed call reads as zero seconds.
  if (clock_gettime(CLOCK_BOOTTIME, &ts) != 0) {
    return 0;
  }
  // Nanoseconds are dropped, so the seconds round down.
  return static_cast<uint64_t>(ts.tv_sec);
}

std::u16string GetHomePageUrl() {
  return GetSystemConfigText(u"HomePageUrl");
}

bool ShowAboutBox() {
  auto form = TQorvForm::MakeForm<TFormRobotAbout>(GetModalOwner());
  // No form is answered as not closed with OK.
  if (!form) {
    return false;
  }
  form->SetInfo(GetAppVersion(),
                QorvTranslate(u"AboutBase->Copyright (C) The Tamsel developers. All rights reserved."),
                GetHomePageUrl());
  return form->ShowModal() == kModalResultOk;
}
