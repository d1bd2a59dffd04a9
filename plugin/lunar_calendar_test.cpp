// The lunar calendar against the quoted table rows, the texts of known
// dates, and ICU's Chinese calendar as an independent oracle for every day
// from 1901 to 2050 in both directions.
#include "plugin/lunar_calendar.h"

#include <gtest/gtest.h>
#include <unicode/calendar.h>
#include <unicode/locid.h>
#include <unicode/timezone.h>

#include <cmath>
#include <memory>
#include <string>
#include <vector>

#include "foundation/datetime.h"
#include "plugin/lunar_tables.h"

namespace {

using QorvLunarTables::kFirstYear;
using QorvLunarTables::kLastYear;

std::u16string TextOf(int y, int m, int d) {
  std::u16string text;
  CQorvLunarCalendar(static_cast<uint16_t>(y), static_cast<uint16_t>(m), static_cast<uint16_t>(d))
      .ToLunarText(text);
  return text;
}

TEST(LunarCalendarTest, QuotedTableRowsHold) {
  const uint16_t words[][2] = {{1901, 0x4ae0}, {1902, 0xa570}, {1903, 0x5268}, {1904, 0xd260},
                               {1905, 0xd950}, {2049, 0xada0}, {2050, 0x55b0}};
  for (const auto& row : words) {
    EXPECT_EQ(QorvLunarTables::kMonthLengths[row[0] - kFirstYear], row[1]) << row[0];
  }
  const uint8_t leapBytes[] = {0x00, 0x50, 0x04, 0x00, 0x20, 0x60};
  for (size_t i = 0; i < sizeof(leapBytes); ++i) {
    EXPECT_EQ(QorvLunarTables::kLeapMonths[i], leapBytes[i]) << i;
  }
  EXPECT_EQ(QorvLunarTables::kLeapMonths[74], 0x03);
  const uint8_t terms1901[] = {0x96, 0xb4, 0x96, 0xa6, 0x97, 0x97, 0x78, 0x79, 0x79, 0x69, 0x78, 0x77};
  const uint8_t terms2050[] = {0xa5, 0xc3, 0xa5, 0xb5, 0xa6, 0xa6, 0x87, 0x88, 0x78, 0x78, 0x87, 0x87};
  for (int m = 0; m < 12; ++m) {
    EXPECT_EQ(QorvLunarTables::kSolarTermDays[m], terms1901[m]) << m;
    EXPECT_EQ(QorvLunarTables::kSolarTermDays[149 * 12 + m], terms2050[m]) << m;
  }
  // Leap months of 1903 (after 5), 1906 (4), 1909 (2), 1911 (6), 2050 (3).
  EXPECT_EQ(CQorvLunarCalendar::LeapMonth(1903), 5);
  EXPECT_EQ(CQorvLunarCalendar::LeapMonth(1906), 4);
  EXPECT_EQ(CQorvLunarCalendar::LeapMonth(1909), 2);
  EXPECT_EQ(CQorvLunarCalendar::LeapMonth(1911), 6);
  EXPECT_EQ(CQorvLunarCalendar::LeapMonth(2050), 3);
  EXPECT_EQ(CQorvLunarCalendar::LeapMonth(1901), 0);
}

TEST(LunarCalendarTest, MonthAndYearDays) {
  int32_t regular = 0;
  int32_t leap = 0;
  // 1901 0x4ae0 = 0100 1010 1110 0000: months 1-12 are 29 30 29 29 30 29 30 29 30 30 30 29.
  const int expected1901[] = {29, 30, 29, 29, 30, 29, 30, 29, 30, 30, 30, 29};
  for (int m = 1; m <= 12; ++m) {
    CQorvLunarCalendar::MonthDays(1901, m, regular, leap);
    EXPECT_EQ(regular, expected1901[m - 1]) << m;
    EXPECT_EQ(leap, 0);
  }
  EXPECT_EQ(CQorvLunarCalendar::YearDays(1901), 354);
  // 1903 0x5268 = 0101 0010 0110 1000 with a leap 5th month: the 5th month
  // has bit 11 (0 -> 29), its leap month bit 10 (0 -> 29), the 6th bit 9 (1 -> 30).
  CQorvLunarCalendar::MonthDays(1903, 5, regular, leap);
  EXPECT_EQ(regular, 29);
  EXPECT_EQ(leap, 29);
  CQorvLunarCalendar::MonthDays(1903, 6, regular, leap);
  EXPECT_EQ(regular, 30);
  EXPECT_EQ(leap, 0);
  EXPECT_EQ(CQorvLunarCalendar::YearDays(1903), 383);
  // Before the tables: 30 days, no leap month.
  CQorvLunarCalendar::MonthDays(1900, 3, regular, leap);
  EXPECT_EQ(regular, 30);
  EXPECT_EQ(leap, 0);
}

TEST(LunarCalendarTest, DayDifference) {
  EXPECT_EQ(CQorvLunarCalendar::DayDifference(1901, 1, 1, 1901, 1, 1), 0);
  EXPECT_EQ(CQorvLunarCalendar::DayDifference(1901, 2, 19, 1901, 1, 1), 49);
  EXPECT_EQ(CQorvLunarCalendar::DayDifference(1970, 1, 1, 1901, 1, 1), 25202);
  EXPECT_EQ(CQorvLunarCalendar::DayDifference(2000, 3, 1, 2000, 2, 28), 2);  // 2000 is a leap year
  EXPECT_EQ(CQorvLunarCalendar::DayDifference(1900, 3, 1, 1900, 2, 28), 1);  // 1900 is not
  EXPECT_EQ(CQorvLunarCalendar::DayDifference(1901, 1, 1, 1901, 1, 2), -1);
}

TEST(LunarCalendarTest, TextsOfKnownDates) {
  struct Case {
    int y, m, d;
    const char16_t* text;
  };
  const Case cases[] = {
      // The last days of the lunar year 1900 (庚子): the 11th month from its 11th day.
      {1901, 1, 1, u"农历 庚子 鼠年 十一月 十一"},
      {1901, 1, 20, u"农历 庚子 鼠年 十二月 初一"},
      // Terms: 小寒 on 6 January, 大寒 on 21 January 1901.
      {1901, 1, 6, u"农历 庚子 鼠年 十一月 十六 小寒"},
      {1901, 1, 21, u"农历 庚子 鼠年 十二月 初二 大寒"},
      // The lunar new year 1901: two blanks before a month of ten or less.
      // The quoted term row of 1901 (0xb4 for February) puts 雨水 on this
      // day too, so the text carries the term.
      {1901, 2, 19, u"农历 辛丑 牛年  正月 初一 雨水"},
      {1901, 2, 20, u"农历 辛丑 牛年  正月 初二"},
      {1901, 2, 28, u"农历 辛丑 牛年  正月 初十"},
      {1901, 3, 10, u"农历 辛丑 牛年  正月 廿十"},
      // 1903: the leap month after the fifth shows as the fifth month.
      {1903, 5, 28, u"农历 癸卯 兔年  五月 初二"},
      {1903, 6, 26, u"农历 癸卯 兔年  五月 初二"},
      // 2024: 甲辰 龙年; the lunar new year on 10 February.
      {2024, 2, 10, u"农历 甲辰 龙年  正月 初一"},
      {2024, 3, 10, u"农历 甲辰 龙年  二月 初一"},
      {2024, 4, 8, u"农历 甲辰 龙年  二月 三十"},
      // The last day the tables cover.
      {2050, 12, 31, u"农历 庚午 马年 十一月 十八"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(TextOf(c.y, c.m, c.d), c.text) << c.y << "-" << c.m << "-" << c.d;
  }
}

TEST(LunarCalendarTest, DatesOutsideTheTablesHaveNoText) {
  const int cases[][3] = {{1900, 12, 31}, {2051, 1, 1}, {2051, 6, 1}, {2024, 2, 30},
                          {2023, 2, 29}, {2024, 13, 1}, {2024, 0, 1}, {0, 0, 0}};
  for (const auto& c : cases) {
    std::u16string text = u"x";
    EXPECT_FALSE(CQorvLunarCalendar(static_cast<uint16_t>(c[0]), static_cast<uint16_t>(c[1]),
                                    static_cast<uint16_t>(c[2]))
                     .ToLunarText(text));
    EXPECT_TRUE(text.empty());
    EXPECT_EQ(CQorvLunarCalendar::SolarTerm(c[0], c[1], c[2]), 0);
  }
  QorvLunarDate date;
  EXPECT_FALSE(CQorvLunarCalendar::LunarDateFromDays(-1, date));
  EXPECT_FALSE(CQorvLunarCalendar::LunarDateFromDays(
      CQorvLunarCalendar::DayDifference(2051, 1, 1, 1901, 1, 1), date));
  int32_t days = 0;
  // Lunar dates the tables do not hold: a leap month 1901 lacks, a 31st
  // day, the 30th of a 29-day month (1901's first), before the 11th of the
  // 11th month of 1900, and the lunar year 2050 past 2050-12-31.
  const QorvLunarDate bad[] = {{1901, 3, true, 1}, {1901, 1, false, 31}, {1901, 1, false, 30},
                               {1900, 11, false, 10}, {1900, 10, false, 1}, {2050, 12, false, 20},
                               {2051, 1, false, 1}, {1901, 13, false, 1}, {1901, 1, false, 0}};
  for (const QorvLunarDate& d : bad) {
    EXPECT_FALSE(CQorvLunarCalendar::DaysFromLunarDate(d, days)) << d.year << "/" << d.month;
  }
}

TEST(LunarCalendarTest, TextPieces) {
  EXPECT_EQ(CQorvLunarCalendar::YearText(2024), u"甲辰 龙年");
  EXPECT_EQ(CQorvLunarCalendar::YearText(1984), u"甲子 鼠年");
  EXPECT_EQ(CQorvLunarCalendar::MonthText(1), u" 正月");
  EXPECT_EQ(CQorvLunarCalendar::MonthText(10), u" 十月");
  EXPECT_EQ(CQorvLunarCalendar::MonthText(11), u"十一月");
  EXPECT_EQ(CQorvLunarCalendar::MonthText(12), u"十二月");
  const std::pair<int, const char16_t*> days[] = {{1, u"初一"},  {10, u"初十"}, {11, u"十一"},
                                                  {19, u"十九"}, {20, u"廿十"}, {21, u"廿一"},
                                                  {29, u"廿九"}, {30, u"三十"}};
  for (const auto& [day, text] : days) EXPECT_EQ(CQorvLunarCalendar::DayText(day), text) << day;
  EXPECT_EQ(CQorvLunarCalendar::SolarTermText(1), u"小寒");
  EXPECT_EQ(CQorvLunarCalendar::SolarTermText(24), u"冬至");
  EXPECT_EQ(CQorvLunarCalendar::SolarTerm(1901, 1, 6), 1);
  EXPECT_EQ(CQorvLunarCalendar::SolarTerm(1901, 1, 21), 2);
  EXPECT_EQ(CQorvLunarCalendar::SolarTerm(1901, 1, 7), 0);
  // Every Gregorian month of the tables holds exactly its two terms.
  for (int y = kFirstYear; y <= kLastYear; ++y) {
    for (int m = 1; m <= 12; ++m) {
      int found = 0;
      for (int d = 1; d <= 31 && CQorvLunarCalendar::IsInRange(y, m, d); ++d) {
        const int term = CQorvLunarCalendar::SolarTerm(y, m, d);
        if (term != 0) {
          EXPECT_EQ(term, 2 * m - 1 + found) << y << "-" << m << "-" << d;
          ++found;
        }
      }
      EXPECT_EQ(found, 2) << y << "-" << m;
    }
  }
}

TEST(LunarCalendarTest, TodayIsTheLocalDate) {
  struct FixedClock {
    static double Now() {
      double value = 0;
      TryEncodeDateTime(2024, 2, 10, 23, 59, 0, 0, value);
      return value;
    }
  };
  SetNowSourceForTest(&FixedClock::Now);
  CQorvLunarCalendar today;
  SetNowSourceForTest(nullptr);
  EXPECT_EQ(today.m_year, 2024);
  EXPECT_EQ(today.m_month, 2);
  EXPECT_EQ(today.m_day, 10);
  std::u16string text;
  EXPECT_TRUE(today.ToLunarText(text));
  EXPECT_EQ(text, u"农历 甲辰 龙年  正月 初一");
}

// A Gregorian date as days since 1901-01-01, and back as text.
int32_t DayOf(int y, int m, int d) {
  return CQorvLunarCalendar::DayDifference(y, m, d, 1901, 1, 1);
}

std::string DateText(int32_t n) {
  int y = 1901;
  while (DayOf(y + 1, 1, 1) <= n) ++y;
  int m = 1;
  while (m < 12 && DayOf(y, m + 1, 1) <= n) ++m;
  return std::to_string(y) + "-" + std::to_string(m) + "-" + std::to_string(n - DayOf(y, m, 1) + 1);
}

// ICU's Chinese calendar (Beijing time, its own astronomy) for every day
// from 1901-01-01 to 2050-12-31: the lunar date of each day, and the day of
// each lunar date, agree with the calendar's, except in the spans below.
//
// There ICU's low-precision astronomy puts a new moon that falls within
// minutes of midnight on the wrong day, or places a leap month after the
// wrong month; the tables follow a precise ephemeris (new moon times given
// in Beijing time, local mean time before 1929) and the almanacs. Each span
// runs from the first to the last day on which the two calendars differ.
TEST(LunarCalendarTest, AgreesWithIcuEveryDayBothWays) {
  struct Span {
    int32_t first, last;
  };
  const Span icuDiffers[] = {
      // New moon 1906-04-23 23:52 (local mean time): the 4th month begins on the 23rd.
      {DayOf(1906, 4, 23), DayOf(1906, 5, 22)},
      // Principal term 1917-04-21 00:03: the month from 1917-03-23 has none, the leap 2nd.
      {DayOf(1917, 3, 23), DayOf(1917, 5, 20)},
      // Principal term 1922-07-24 00:05: the leap month follows the 5th.
      {DayOf(1922, 6, 25), DayOf(1922, 8, 22)},
      // New moon 1954-02-03 23:55: the new year on the 3rd.
      {DayOf(1954, 2, 3), DayOf(1954, 3, 4)},
      // New moon 1955-02-22 23:54.
      {DayOf(1955, 2, 22), DayOf(1955, 3, 23)},
      // Principal term 1987-08-24 00:10: the leap month follows the 6th.
      {DayOf(1987, 7, 26), DayOf(1987, 9, 22)},
      // New moon 1999-01-17 23:46.
      {DayOf(1999, 1, 17), DayOf(1999, 2, 15)},
      // New moon 2012-08-17 23:54.
      {DayOf(2012, 8, 17), DayOf(2012, 9, 15)},
      // New moon 2018-11-08 00:02: the 10th month begins on the 8th, not the 7th.
      {DayOf(2018, 11, 7), DayOf(2018, 12, 6)},
      // New moon 2027-02-06 23:56: the new year on the 6th.
      {DayOf(2027, 2, 6), DayOf(2027, 3, 7)},
      // New moon 2030-02-03 00:07: the new year on the 3rd, not the 2nd.
      {DayOf(2030, 2, 2), DayOf(2030, 3, 3)},
  };
  UErrorCode status = U_ZERO_ERROR;
  std::unique_ptr<icu::Calendar> chinese(icu::Calendar::createInstance(
      icu::TimeZone::createTimeZone("GMT+08:00"), icu::Locale("zh_CN@calendar=chinese"), status));
  ASSERT_TRUE(U_SUCCESS(status)) << u_errorName(status);
  const int32_t epochOffset = DayOf(1970, 1, 1);
  const int32_t lastDay = DayOf(2050, 12, 31);
  // ICU counts years from 2637 BCE: extended year 4621 is 1984.
  const int32_t kIcuYearOffset = 2637;
  std::vector<Span> differs;
  int leapDays = 0;
  for (int32_t n = 0; n <= lastDay; ++n) {
    // Noon in Beijing of the day.
    const double millis = (static_cast<double>(n - epochOffset) * 24.0 + 4.0) * 3600000.0;
    chinese->setTime(millis, status);
    QorvLunarDate icu;
    icu.year = chinese->get(UCAL_EXTENDED_YEAR, status) - kIcuYearOffset;
    icu.month = chinese->get(UCAL_MONTH, status) + 1;
    icu.leap = chinese->get(UCAL_IS_LEAP_MONTH, status) != 0;
    icu.day = chinese->get(UCAL_DATE, status);
    ASSERT_TRUE(U_SUCCESS(status));

    QorvLunarDate ours;
    ASSERT_TRUE(CQorvLunarCalendar::LunarDateFromDays(n, ours)) << n;
    leapDays += ours.leap ? 1 : 0;
    // Our own way back from our lunar date.
    int32_t back = -1;
    ASSERT_TRUE(CQorvLunarCalendar::DaysFromLunarDate(ours, back)) << DateText(n);
    ASSERT_EQ(back, n) << DateText(n);
    // ICU's day of our lunar date.
    chinese->clear();
    chinese->set(UCAL_EXTENDED_YEAR, ours.year + kIcuYearOffset);
    chinese->set(UCAL_MONTH, ours.month - 1);
    chinese->set(UCAL_IS_LEAP_MONTH, ours.leap ? 1 : 0);
    chinese->set(UCAL_DATE, ours.day);
    const double icuMillis = chinese->getTime(status);
    ASSERT_TRUE(U_SUCCESS(status));
    const double icuDay = std::floor((icuMillis + 8.0 * 3600000.0) / 86400000.0) + epochOffset;
    // Our day of ICU's lunar date.
    int32_t fromIcu = -1;
    const bool agree = ours.year == icu.year && ours.month == icu.month &&
                       ours.leap == icu.leap && ours.day == icu.day && icuDay == n &&
                       CQorvLunarCalendar::DaysFromLunarDate(icu, fromIcu) && fromIcu == n;
    if (!agree) {
      if (!differs.empty() && differs.back().last == n - 1) {
        differs.back().last = n;
      } else {
        differs.push_back({n, n});
      }
    }
  }
  std::string expected;
  for (const Span& span : icuDiffers) expected += DateText(span.first) + ".." + DateText(span.last) + " ";
  std::string found;
  for (const Span& span : differs) found += DateText(span.first) + ".." + DateText(span.last) + " ";
  EXPECT_EQ(found, expected);
  // 1901-2050 has 55 leap months, well over 1500 days.
  EXPECT_GT(leapDays, 1500);
}

}  // namespace
