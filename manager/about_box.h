// The manager's about box: the application's title, version, copyright, a
// link to the home page and how long the computer has been running,
// refreshed every second while the box is open.
//
// Setting (SystemConfig.cfg): "HomePageUrl", the home-page address shown
// and opened by the link (http and https addresses only; empty: no link).
#pragma once

#include <cstdint>
#include <string>

#include "dbserver/dialogs/base_forms.h"
#include "platform/forms/forms_controls.h"

// The reusable about form: client 526 x 130, fixed border, caption "About".
class TFormQorvAboutBaseForm : public TFormQorvBaseForm {
public:
  explicit TFormQorvAboutBaseForm(TQorvComponent* owner);

  // The version line ("AboutBase->Version: %s"), the copyright line and the
  // home-page address, which the link opens.
  void SetInfo(const std::u16string& version, const std::u16string& copyright,
               const std::u16string& homePage);
  // The power-on line: "AboutBase->Power time:%s" with the time since the
  // computer started.
  void UpdatePowerTime();

  void FormCreate() override;
  void FormShow() override;
  void TimerRefreshTimer();
  // Opens the kept home-page address; nothing for an empty or non-web one.
  void LabelHomepageClick();

  const std::u16string& GetHomePage() const { return m_homePage; }

  TQorvLabel* LabelAppTitle;
  TQorvLabel* LabelAppVersion;
  TQorvLabel* LabelAppCopyrights;
  TQorvLinkLabel* LabelHomepage;
  TQorvLabel* LabelPowerTime;
  TQorvButton* ButtonOk;
  // Refreshes the power-on line every second.
  TQorvTimer* TimerRefresh;

private:
  std::u16string m_homePage;
};

class TFormRobotAbout : public TFormQorvAboutBaseForm {
public:
  using TFormQorvAboutBaseForm::TFormQorvAboutBaseForm;
};

// Seconds since the computer started (suspended time included).
uint64_t GetPowerOnSeconds();
// The home-page setting ("HomePageUrl" of SystemConfig.cfg).
std::u16string GetHomePageUrl();

// The manager's About command: the about box, modal; true when it was
// closed with OK.
bool ShowAboutBox();
