/*
 * Converts a Gregorian date into a Chinese lunar date and its text, using packed per-year tables
 * for month lengths, leap months and solar-term days. DayDifference turns a Gregorian date into a
 * day count from 1901-01-01. LunarDateFromDays walks that count through whole lunar years, then
 * through months, with a leap month following its regular month; DaysFromLunarDate walks the other
 * way. Days before the first table year's new year are handled as fixed stretches of lunar 1900.
 * ToLunarText joins the cyclic year name, the month and day numerals, and any solar term that
 * falls on the date.
 */
#include "plugin/lunar_calendar.h"

#include "foundation/datetime.h"
#include "foundation/locale.h"
#include "plugin/lunar_tables.h"

namespace {

using QorvLunarTables::kFirstYear;
using QorvLunarTables::kLastYear;

// YearText pairs the 10 stems with the 12 branches, one character per entry, over a 60-year cycle.
constexpr char16_t kStems[] = u"甲乙丙丁戊己庚辛壬癸";
constexpr char16_t kBranches[] = u"子丑寅卯辰巳午未申酉戌亥";
constexpr char16_t kAnimals[] = u"鼠牛虎兔龙蛇马羊猴鸡狗猪";
// MonthText uses only entries 0..9; months 11 and 12 are written in full there.
constexpr char16_t kMonthNumerals[] = u"正二三四五六七八九十";
// Indexed by the tens of the day; kDayUnits supplies the unit.
constexpr char16_t kDayTens[] = u"初十廿三";
constexpr char16_t kDayUnits[] = u"一二三四五六七八九十";
// SolarTerm numbers these 1..24, two per Gregorian month starting in January, and SolarTermText
// subtracts 1 to index them.
constexpr const char16_t* kSolarTerms[24] = {
    u"小寒", u"大寒", u"立春", u"雨水", u"惊蛰", u"春分", u"清明", u"谷雨",
    u"立夏", u"小满", u"芒种", u"夏至", u"小暑", u"大暑", u"立秋", u"处暑",
    u"白露", u"秋分", u"寒露", u"霜降", u"立冬", u"小雪", u"大雪", u"冬至"};
// The fourth argument is the solar term's name, used only on a term day.
constexpr char16_t kPatternWithTerm[] = u"农历 %s %s %s %s";
constexpr char16_t kPattern[] = u"农历 %s %s %s";

// Day 0 is 1901-01-01; the lunar year 1901 begins on day 49 (1901-02-19).
// Before it lie the last days of the lunar year 1900: the 11th month from
// its 11th day (day 0) to its 29th, then the 12th month of 30 days.
constexpr int32_t kFirstNewYearDay = 49;
// The 19 days of the 11th month (its 11th to 29th) fill days 0..18, so day 19 is the first of the
// 12th month.
constexpr int32_t kFirstTwelfthMonthDay = 19;

// Days before each month in a common year; DayOfYear adds one more from March in leap years.
constexpr int32_t kMonthStarts[12] = {0, 31, 59, 90, 120, 151, 181, 212, 243, 273, 304, 334};

bool IsLeapYear(int32_t year) {
  return (year % 4 == 0 && year % 100 != 0) || year % 400 == 0;
}

int32_t DaysInMonth(int32_t year, int32_t month) {
  static constexpr int32_t kDays[12] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  return month == 2 && IsLeapYear(year) ? 29 : kDays[month - 1];
}

// Leap days in the years before `year` (the Gregorian rule).
int32_t LeapDaysBefore(int32_t year) {
  // For example, year 1901 gives y = 1900 and 475 - 19 + 4 = 460.
  const int32_t y = year - 1;
  return y / 4 - y / 100 + y / 400;
}

// Day of the year, 1 January being 1.
int32_t DayOfYear(int32_t year, int32_t month, int32_t day) {
  // For example, 1901-02-19 gives 31 + 0 + 19 = 50.
  return kMonthStarts[month - 1] + (month > 2 && IsLeapYear(year) ? 1 : 0) + day;
}

int32_t LastDay() {
  // The day count of the last table year's 31 December, which is the upper limit for
  // LunarDateFromDays and DaysFromLunarDate.
  return CQorvLunarCalendar::DayDifference(kLastYear, 12, 31, kFirstYear, 1, 1);
}

bool IsTableYear(int32_t year) {
  return year >= kFirstYear && year <= kLastYear;
}

// A negative bit counts as clear, so it reads as a 29-day month.
bool BitSet(uint16_t word, int32_t bit) {
  return bit >= 0 && ((word >> bit) & 1) != 0;
}

}  // namespace

CQorvLunarCalendar::CQorvLunarCalendar() {
  QorvDateTimeParts parts;
  // When decoding fails, the date fields are not set here.
  if (DecodeDateTime(Now(), parts)) {
    m_year = static_cast<uint16_t>(parts.year);
    m_month = static_cast<uint16_t>(parts.month);
    m_day = static_cast<uint16_t>(parts.day);
  }
}

CQorvLunarCalendar::CQorvLunarCalendar(uint16_t year, uint16_t month, uint16_t day)
    : m_year(year), m_month(month), m_day(day) {}

CQorvLunarCalendar::~CQorvLunarCalendar() = default;

int32_t CQorvLunarCalendar::DayDifference(int32_t endYear, int32_t endMonth, int32_t endDay,
                                          int32_t startYear, int32_t startMonth,
                                          int32_t startDay) {
  // For example, 1901-02-19 counted from 1901-01-01 gives 0 + 0 + 50 - 1 = 49, which is
  // kFirstNewYearDay.
  return (endYear - startYear) * 365 + (LeapDaysBefore(endYear) - LeapDaysBefore(startYear)) +
         DayOfYear(endYear, endMonth, endDay) - DayOfYear(startYear, startMonth, startDay);
}

bool CQorvLunarCalendar::IsInRange(int32_t year, int32_t month, int32_t day) {
  return IsTableYear(year) && month >= 1 && month <= 12 && day >= 1 &&
         day <= DaysInMonth(year, month);
}

int32_t CQorvLunarCalendar::LeapMonth(int32_t year) {
  if (!IsTableYear(year)) return 0;
  const int32_t offset = year - kFirstYear;
  // Two years share a byte: even offsets use the high nibble and odd offsets the low one. A value
  // of 0 means the year has no leap month.
  const uint8_t pair = QorvLunarTables::kLeapMonths[offset / 2];
  return offset % 2 == 0 ? pair >> 4 : pair & 0x0f;
}

void CQorvLunarCalendar::MonthDays(int32_t year, int32_t month, int32_t& regular,
                                   int32_t& leap) {
  leap = 0;
  // Outside the tables every month reads as 30 days with no leap month.
  if (year < kFirstYear || year > kLastYear || month < 1 || month > 12) {
    regular = 30;
    return;
  }
  const uint16_t word = QorvLunarTables::kMonthLengths[year - kFirstYear];
  const int32_t leapMonth = LeapMonth(year);
  // Month 1 takes bit 15, and each later month takes the next lower bit. A leap month's bit sits
  // right after its regular month's bit, so every month after it moves down one more. For example,
  // with leap month 4, month 4 uses bit 12, its leap month bit 11 and month 5 bit 10.
  int32_t bit = 16 - month;
  if (leapMonth > 0 && leapMonth < month) --bit;
  // A set bit means 30 days and a clear bit 29.
  regular = BitSet(word, bit) ? 30 : 29;
  if (month == leapMonth) leap = BitSet(word, bit - 1) ? 30 : 29;
}

int32_t CQorvLunarCalendar::YearDays(int32_t year) {
  int32_t total = 0;
  for (int32_t month = 1; month <= 12; ++month) {
    int32_t regular = 0;
    int32_t leap = 0;
    MonthDays(year, month, regular, leap);
    total += regular + leap;
  }
  return total;
}

bool CQorvLunarCalendar::LunarDateFromDays(int32_t days, QorvLunarDate& out) {
  out = QorvLunarDate();
  if (days < 0 || days > LastDay()) return false;
  // Before lunar 1901's new year, days 0..18 are month 11 (its days 11..29) and days 19..48 are
  // month 12 (its days 1..30). For example, day 19 gives 12/1 and day 48 gives 12/30.
  if (days < kFirstNewYearDay) {
    out.year = kFirstYear - 1;
    out.month = days < kFirstTwelfthMonthDay ? 11 : 12;
    out.day = days < kFirstTwelfthMonthDay ? days + 11 : days - (kFirstTwelfthMonthDay - 1);
    return true;
  }
  int32_t n = days - kFirstNewYearDay;
  int32_t year = kFirstYear;
  // The range check above keeps the date inside the lunar year 2050.
  while (year < kLastYear && n >= YearDays(year)) {
    n -= YearDays(year);
    ++year;
  }
  const int32_t leapMonth = LeapMonth(year);
  int32_t month = 1;
  bool leap = false;
  // Within the year, a leap month's days follow its regular month, so both are tried before the
  // next month.
  for (; month <= 12; ++month) {
    int32_t regular = 0;
    int32_t leapDays = 0;
    MonthDays(year, month, regular, leapDays);
    if (n < regular) break;
    n -= regular;
    if (month == leapMonth) {
      if (n < leapDays) {
        leap = true;
        break;
      }
      n -= leapDays;
    }
  }
  // Happens only when n runs past all of the year's months.
  if (month > 12) return false;
  out.year = year;
  out.month = month;
  out.leap = leap;
  // n counts the days already passed in the month, so the day is one more.
  out.day = n + 1;
  return true;
}

bool CQorvLunarCalendar::DaysFromLunarDate(const QorvLunarDate& date, int32_t& days) {
  days = 0;
  if (date.month < 1 || date.month > 12 || date.day < 1) return false;
  // Only the tail of lunar 1900 is covered, as month 11 from day 11 and all of month 12; this
  // inverts the early branch of LunarDateFromDays.
  if (date.year == kFirstYear - 1) {
    if (date.leap) return false;
    if (date.month == 11 && date.day >= 11 && date.day <= 29) {
      days = date.day - 11;
      return true;
    }
    if (date.month == 12 && date.day <= 30) {
      days = date.day + (kFirstTwelfthMonthDay - 1);
      return true;
    }
    return false;
  }
  if (!IsTableYear(date.year)) return false;
  // A leap date is valid only in the year's leap month.
  if (date.leap && LeapMonth(date.year) != date.month) return false;
  int32_t n = kFirstNewYearDay;
  // Starts from lunar 1901's first day and adds whole years, then the months before date.month
  // together with any leap month among them.
  for (int32_t year = kFirstYear; year < date.year; ++year) n += YearDays(year);
  int32_t regular = 0;
  int32_t leapDays = 0;
  for (int32_t month = 1; month < date.month; ++month) {
    MonthDays(date.year, month, regular, leapDays);
    n += regular + leapDays;
  }
  MonthDays(date.year, date.month, regular, leapDays);
  // A leap date lies after all of the regular month's days.
  if (date.leap) n += regular;
  // Checks the day against the length of the chosen month, regular or leap.
  if (date.day > (date.leap ? leapDays : regular)) return false;
  n += date.day - 1;
  // Dates whose day count passes the last covered Gregorian day are refused.
  if (n > LastDay()) return false;
  days = n;
  return true;
}

int32_t CQorvLunarCalendar::SolarTerm(int32_t year, int32_t month, int32_t day) {
  if (!IsInRange(year, month, day)) return 0;
  // One byte per Gregorian month. The high nibble is how many days before the 15th the month's
  // first term falls, and the low nibble how many days after the 15th its second term falls.
  const uint8_t terms = QorvLunarTables::kSolarTermDays[(year - kFirstYear) * 12 + month - 1];
  const int32_t termDay = day < 15 ? 15 - (terms >> 4) : 15 + (terms & 0x0f);
  if (day != termDay) return 0;
  // A month's first term is number 2*month-1 and its second 2*month; for example, March's second
  // term is 6.
  return 2 * month - 1 + (day > 15 ? 1 : 0);
}

std::u16string CQorvLunarCalendar::YearText(int32_t lunarYear) {
  // The cycle is counted from year 4, and the +60 keeps the remainder non-negative for years below
  // 4. For example, 1901 gives 1897 % 60 = 37, stem 37 % 10 = 7, and branch and animal 37 % 12 =
  // 1.
  const int32_t cycle = ((lunarYear - 4) % 60 + 60) % 60;
  std::u16string text;
  text += kStems[cycle % 10];
  text += kBranches[cycle % 12];
  text += u' ';
  text += kAnimals[cycle % 12];
  text += u'年';
  return text;
}

std::u16string CQorvLunarCalendar::MonthText(int32_t month) {
  if (month < 1 || month > 12) return std::u16string();
  if (month == 11) return u"十一月";
  if (month == 12) return u"十二月";
  // The leading space pads months 1..10 to three characters, the width of the two full forms
  // above.
  std::u16string text(1, u' ');
  text += kMonthNumerals[month - 1];
  text += u'月';
  return text;
}

std::u16string CQorvLunarCalendar::DayText(int32_t day) {
  if (day < 1 || day > 30) return std::u16string();
  std::u16string text;
  if (day == 20 || day == 30) {
    // As the calendar has always written them: 廿十 and 三十.
    text += kDayTens[day / 10];
    text += kDayUnits[9];
  } else {
    // For example, day 10 uses tens index 0 and unit index 9, and day 21 uses tens index 2 and
    // unit index 0.
    text += kDayTens[(day - 1) / 10];
    text += kDayUnits[(day - 1) % 10];
  }
  return text;
}

std::u16string CQorvLunarCalendar::SolarTermText(int32_t number) {
  if (number < 1 || number > 24) return std::u16string();
  return kSolarTerms[number - 1];
}

bool CQorvLunarCalendar::ToLunarText(std::u16string& out) const {
  out.clear();
  // Only Gregorian dates inside the table years produce text.
  if (!IsInRange(m_year, m_month, m_day)) return false;
  QorvLunarDate lunar;
  // The Gregorian date becomes a day count from 1901-01-01, the same origin that LunarDateFromDays
  // uses.
  if (!LunarDateFromDays(DayDifference(m_year, m_month, m_day, kFirstYear, 1, 1), lunar)) {
    return false;
  }
  const std::u16string year = YearText(lunar.year);
  const std::u16string month = MonthText(lunar.month);
  const std::u16string day = DayText(lunar.day);
  // The term is looked up from the Gregorian date, because the terms are tabled by Gregorian
  // month.
  const int32_t term = SolarTerm(m_year, m_month, m_day);
  if (term != 0) {
    const std::u16string termText = SolarTermText(term);
    const CQorvFormatArg args[] = {year, month, day, termText};
    return QorvExpandFormat(kPatternWithTerm, args, 4, true, out);
  }
  const CQorvFormatArg args[] = {year, month, day};
  return QorvExpandFormat(kPattern, args, 3, true, out);
}
