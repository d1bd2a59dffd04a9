// What the Plugwell plug-in answers: the date, time, date-time and weekday
// of a moment, each formatted with a pattern translated through the
// caller's locale, and the lunar-calendar text of its date.
//
//   keyword        format key (translated)              text
//   "getdate"      "DateTime->yyyy-mm-dd"               the date
//   "gettime"      "DateTime->hh:nn:ss"                 the time
//   "getdatetime"  "DateTime->yyyy-mm-dd hh:nn:ss"      both
//   "getweek"      "DateTime->dddd"                     the weekday's name
//   "getlunar"     -                                    the lunar text
//
// Keywords are compared exactly (case-sensitive).
#pragma once

#include <string>

#include "foundation/datetime.h"

class CQorvLocale;

// The keyword's text for the moment, through the caller's locale. False for
// a null locale, an unknown keyword, or "getlunar" on a date outside the
// lunar calendar's tables (after 2050).
bool PlugwellTranslate(CQorvLocale* locale, const std::u16string& keyword,
                       const QorvDateTimeParts& moment, std::u16string& out);

// The pattern with its date-time tokens replaced: "yyyy" the four-digit
// year, "mm" the two-digit month (the minute when the nearest token before
// it is an hour), "dd" the two-digit day, "hh" the hour 00-23, "nn" the
// minute, "ss" the second, "dddd" the full weekday name of the system's
// locale. Every other character (quotes included) is copied.
std::u16string FormatDateTimePattern(const std::u16string& pattern,
                                     const QorvDateTimeParts& moment);

// The full name of the weekday (0 Sunday to 6 Saturday) in the system's
// locale (LC_ALL, LC_TIME, LANG); the English name when the locale gives
// none or its name cannot be read.
std::u16string SystemWeekdayName(int32_t dayOfWeek);
