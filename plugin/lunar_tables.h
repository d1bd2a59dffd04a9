// The fixed tables of the lunar calendar for the years 1901 to 2050, each
// indexed by the year minus 1901 (lunar years for the first two, Gregorian
// years for the solar terms). They are generated source: see
// plugin/tools/lunar_tables.py, which computes them from astronomy.
#pragma once

#include <cstdint>

namespace QorvLunarTables {

constexpr int32_t kFirstYear = 1901;
constexpr int32_t kLastYear = 2050;
constexpr int32_t kYears = kLastYear - kFirstYear + 1;

// Month lengths of a lunar year: bit 15 downwards, one bit per month in
// order, a leap month taking the bit right after its regular month; set =
// 30 days, clear = 29.
extern const uint16_t kMonthLengths[kYears];
// Leap months, two years a byte: the year with an even offset from 1901 in
// the high nibble, the odd one in the low nibble; the nibble is the month a
// leap month follows, 0 for none.
extern const uint8_t kLeapMonths[kYears / 2];
// Solar-term days, twelve a year, one per Gregorian month: the month's
// first term falls on day 15 - high nibble, its second on 15 + low nibble.
extern const uint8_t kSolarTermDays[kYears * 12];

}  // namespace QorvLunarTables
