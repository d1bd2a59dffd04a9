// The plug-in's answers through its own units: the date-time patterns, the
// keyword table and the caller's locale, with a fixed moment.
#include "plugin/plugwell.h"

#include <gtest/gtest.h>

#include <cstdlib>

#include "foundation/locale.h"
#include "foundation/test_temp_folder.h"

namespace {

// Wednesday, 5 March 2025, 14:07:09.
QorvDateTimeParts Moment() {
  QorvDateTimeParts parts;
  parts.year = 2025;
  parts.month = 3;
  parts.day = 5;
  parts.hour = 14;
  parts.minute = 7;
  parts.second = 9;
  parts.dayOfWeek = 3;
  return parts;
}

// Runs the test body in the C locale, so the weekday names are English.
class PlugwellTest : public ::testing::Test {
protected:
  void SetUp() override {
    const char* old = std::getenv("LC_ALL");
    m_hadLcAll = old != nullptr;
    if (m_hadLcAll) m_oldLcAll = old;
    setenv("LC_ALL", "C", 1);
  }
  void TearDown() override {
    if (m_hadLcAll) {
      setenv("LC_ALL", m_oldLcAll.c_str(), 1);
    } else {
      unsetenv("LC_ALL");
    }
  }

private:
  bool m_hadLcAll = false;
  std::string m_oldLcAll;
};

TEST_F(PlugwellTest, PatternTokens) {
  const std::pair<const char16_t*, const char16_t*> cases[] = {
      {u"yyyy-mm-dd", u"2025-03-05"},
      {u"hh:nn:ss", u"14:07:09"},
      {u"yyyy-mm-dd hh:nn:ss", u"2025-03-05 14:07:09"},
      {u"dddd", u"Wednesday"},
      // "mm" is the minute right after an hour, separators between them.
      {u"hh:mm", u"14:07"},
      {u"hh:mm dd/mm", u"14:07 05/03"},
      {u"yyyy年mm月dd日", u"2025年03月05日"},
      // Everything that is no token is copied, quotes included.
      {u"'at' hh", u"'at' 14"},
      {u"", u""},
      {u"y m d", u"y m d"},
  };
  for (const auto& [pattern, text] : cases) {
    EXPECT_EQ(FormatDateTimePattern(pattern, Moment()), text);
  }
  QorvDateTimeParts early = Moment();
  early.year = 987;
  early.hour = 0;
  EXPECT_EQ(FormatDateTimePattern(u"yyyy hh", early), u"0987 00");
}

TEST_F(PlugwellTest, WeekdayNamesOfTheSystemLocale) {
  const char16_t* names[] = {u"Sunday",   u"Monday", u"Tuesday", u"Wednesday",
                             u"Thursday", u"Friday", u"Saturday"};
  for (int day = 0; day < 7; ++day) EXPECT_EQ(SystemWeekdayName(day), names[day]);
  EXPECT_EQ(SystemWeekdayName(7), u"");
  EXPECT_EQ(SystemWeekdayName(-1), u"");
}

TEST_F(PlugwellTest, KeywordsWithoutATable) {
  CQorvLocale locale;
  locale.SetDefaultLanguage(u"enu");
  const std::pair<const char16_t*, const char16_t*> cases[] = {
      {u"getdate", u"2025-03-05"},
      {u"gettime", u"14:07:09"},
      {u"getdatetime", u"2025-03-05 14:07:09"},
      {u"getweek", u"Wednesday"},
      {u"getlunar", u"农历 乙巳 蛇年  二月 初六 惊蛰"},
  };
  for (const auto& [keyword, text] : cases) {
    std::u16string out;
    EXPECT_TRUE(PlugwellTranslate(&locale, keyword, Moment(), out)) << ToUtf8(keyword);
    EXPECT_EQ(out, text);
  }
  // Keywords are exact; a null locale answers nothing, not even the lunar date.
  for (const char16_t* keyword : {u"GetDate", u"getdate ", u"", u"geturl", u"getLunar"}) {
    std::u16string out = u"x";
    EXPECT_FALSE(PlugwellTranslate(&locale, keyword, Moment(), out));
    EXPECT_TRUE(out.empty());
  }
  std::u16string out;
  EXPECT_FALSE(PlugwellTranslate(nullptr, u"getlunar", Moment(), out));
  EXPECT_FALSE(PlugwellTranslate(nullptr, u"getdate", Moment(), out));
  // After the calendar's tables there is no lunar text.
  QorvDateTimeParts late = Moment();
  late.year = 2051;
  EXPECT_FALSE(PlugwellTranslate(&locale, u"getlunar", late, out));
}

TEST_F(PlugwellTest, PatternsTranslatedThroughTheCallersLanguage) {
  TestTempFolder folder;
  ASSERT_TRUE(folder.IsValid());
  WriteFileBytes(folder.Bytes("chs.txt"),
                 "DateTime->yyyy-mm-dd=yyyy年mm月dd日\n"
                 "DateTime->dddd=dddd (星期)\n");
  CQorvLocale locale;
  ASSERT_TRUE(locale.LoadLanguageFile(u"chs", false, folder.Text("chs.txt")));
  locale.SetDefaultLanguage(u"chs");
  std::u16string out;
  ASSERT_TRUE(PlugwellTranslate(&locale, u"getdate", Moment(), out));
  EXPECT_EQ(out, u"2025年03月05日");
  ASSERT_TRUE(PlugwellTranslate(&locale, u"getweek", Moment(), out));
  EXPECT_EQ(out, u"Wednesday (星期)");
  // A key the table lacks falls back to the English pattern.
  ASSERT_TRUE(PlugwellTranslate(&locale, u"gettime", Moment(), out));
  EXPECT_EQ(out, u"14:07:09");
  // The thread's own language wins over the default.
  locale.SetThreadLanguage(u"enu");
  ASSERT_TRUE(PlugwellTranslate(&locale, u"getdate", Moment(), out));
  EXPECT_EQ(out, u"2025-03-05");
  locale.SetThreadLanguage(u"");
}

TEST_F(PlugwellTest, ShippedChineseTableFormatsTheDate) {
  CQorvLocale locale;
  ASSERT_TRUE(locale.LoadLanguageFile(u"chs", false,
                                      FromUtf8(QORV_SOURCE_DIR "/data/lang/tamsel/plugin.chs")));
  locale.SetDefaultLanguage(u"chs");
  std::u16string out;
  ASSERT_TRUE(PlugwellTranslate(&locale, u"getdatetime", Moment(), out));
  EXPECT_EQ(out, u"2025年03月05日 14:07:09");
  ASSERT_TRUE(PlugwellTranslate(&locale, u"gettime", Moment(), out));
  EXPECT_EQ(out, u"14时07分09秒");
}

}  // namespace
