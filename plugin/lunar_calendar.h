// CQorvLunarCalendar: the Chinese lunisolar-calendar text of a Gregorian
// date, as the plug-in's "getlunar" answer: the year as a stem-branch pair
// with its zodiac animal, the lunar month, the lunar day and, on the day of
// one of the 24 solar terms, the term's name.
//
// It works from the three tables of lunar_tables.h, which cover the lunar
// years 1901 to 2050, and from day counts anchored at 1901-01-01 (day 0).
// Gregorian dates from 1901-01-01 to 2050-12-31 have a text; a date
// outside them has none (the tables say nothing about it). The class holds
// no state besides the date and is safe to use from any thread.
#pragma once

#include <cstdint>
#include <string>

// A lunar date: the lunar year (counted like the Gregorian year it mostly
// overlaps), the month 1-12, whether it is the leap month that follows that
// month, and the day 1-30.
struct QorvLunarDate {
  int32_t year = 0;
  int32_t month = 0;
  bool leap = false;
  int32_t day = 0;
};

class CQorvLunarCalendar {
public:
  // Today's local date.
  CQorvLunarCalendar();
  // A given Gregorian date (not checked: ToLunarText refuses a bad one).
  CQorvLunarCalendar(uint16_t year, uint16_t month, uint16_t day);
  virtual ~CQorvLunarCalendar();

  // The lunar-calendar text of the held date: "农历 <year> <month> <day>",
  // with " <term>" after it on a solar-term day. False (out empty) for a
  // date that is not a real date from 1901-01-01 to 2050-12-31.
  bool ToLunarText(std::u16string& out) const;

  // Days from the start date to the end date, both Gregorian (negative when
  // the end comes first).
  static int32_t DayDifference(int32_t endYear, int32_t endMonth, int32_t endDay,
                               int32_t startYear, int32_t startMonth, int32_t startDay);
  // True for a real Gregorian date from 1901-01-01 to 2050-12-31.
  static bool IsInRange(int32_t year, int32_t month, int32_t day);
  // The lunar date of day n (days since 1901-01-01); false for n outside
  // the tables (before day 0 or after 2050-12-31).
  static bool LunarDateFromDays(int32_t days, QorvLunarDate& out);
  // The reverse: days since 1901-01-01 of a lunar date; false for a lunar
  // date the tables do not hold (a leap month the year lacks, a day past
  // the month's end, a date before 1901-01-01 or after 2050-12-31).
  static bool DaysFromLunarDate(const QorvLunarDate& date, int32_t& days);
  // The month a leap month of the lunar year follows, 0 for none (and for a
  // year outside the tables).
  static int32_t LeapMonth(int32_t year);
  // Days of the month and of its leap month (0 when it has none). A year
  // before 1901 counts 30 days a month and no leap month.
  static void MonthDays(int32_t year, int32_t month, int32_t& regular, int32_t& leap);
  // Days of the lunar year, leap month included.
  static int32_t YearDays(int32_t year);
  // The number (1-24, 小寒 = 1) of the solar term on the Gregorian date, 0
  // for none or for a date outside the tables.
  static int32_t SolarTerm(int32_t year, int32_t month, int32_t day);

  // The texts: "辛丑 牛年", " 正月" (a blank before months 1 to 10), "初一".
  static std::u16string YearText(int32_t lunarYear);
  static std::u16string MonthText(int32_t month);
  static std::u16string DayText(int32_t day);
  static std::u16string SolarTermText(int32_t number);

  uint16_t m_year = 0;
  uint16_t m_month = 0;
  uint16_t m_day = 0;
};
