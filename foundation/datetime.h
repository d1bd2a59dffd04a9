// Date-times: doubles counting days since 30 December 1899, the fraction
// being the time of day, in local time (the form records, XML and the
// knowledge base carry). Before that day the whole part counts days back and
// the fraction is still the time of day: -1.25 is 29 December 1899 06:00.
//
// Conversions between local time and GMT use the offset in force at the
// date itself (daylight saving included), not the offset of today.
#pragma once

#include <cstdint>
#include <string>

// The parts of a date-time. dayOfWeek is 0 for Sunday to 6 for Saturday.
struct QorvDateTimeParts {
  int32_t year = 0;
  int32_t month = 0;
  int32_t day = 0;
  int32_t hour = 0;
  int32_t minute = 0;
  int32_t second = 0;
  int32_t millisecond = 0;
  int32_t dayOfWeek = 0;
};

// Year 1 to 9999, a real day of that month, hour 0 to 23, minute and second
// 0 to 59, millisecond 0 to 999; false (and out 0) for anything else.
bool TryEncodeDateTime(int32_t year, int32_t month, int32_t day, int32_t hour, int32_t minute,
                       int32_t second, int32_t millisecond, double& out);
// The parts of a date-time (the time of day rounded to the millisecond).
// False for values outside the years 1 to 9999 and for NaN.
bool DecodeDateTime(double value, QorvDateTimeParts& parts);

// The current local date-time.
double Now();
// Replaces the clock behind Now, so tests can fix the time that logs and
// rotations see; null restores the real clock.
using QorvNowSource = double (*)();
void SetNowSourceForTest(QorvNowSource source);

// "yyyy-mm-dd hh:nn:ss" (24-hour clock, two digits each but the year).
std::u16string FormatDateTimeText(double value);
// "yyyymmdd".
std::u16string FormatDateDigits(double value);

// Minutes to add to local time now to get GMT (positive west of Greenwich).
int32_t GetTimeZoneBiasMinutes();
// Local time to GMT and back, with the offset in force at that moment.
double LocalToGmt(double value);
double GmtToLocal(double value);

// The GMT text of HTTP headers for a local date-time, in the fixed form the
// protocol asks of senders: Sun, 06 Nov 1994 08:49:37 GMT (English names,
// two-digit day). Empty for a value outside the years 1 to 9999.
std::u16string FormatHttpDate(double localValue);
void FormatHttpDate(double localValue, std::u16string& out);
// Reads a text in that form (the day may have one digit). A zone of "GMT"
// (any case) converts the time to local time; any other zone leaves it as
// written. False, with out 0, for too few parts, an unknown month, and
// numbers that form no valid date or time. Never throws.
bool ParseHttpDate(const std::u16string& text, double& out);
