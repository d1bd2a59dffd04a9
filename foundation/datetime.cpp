/*
 * Converts between day-count date-times and calendar parts, text forms and GMT. Each conversion
 * first maps the value with ToLinear onto a single line, where a negative value's fraction counts
 * forward from its day. It does its arithmetic there and maps the result back with FromLinear.
 * Calendar work goes through std::chrono days since 1970, shifted by kUnixEpochDays. Zone offsets
 * come from localtime_r and mktime for the date in question, so results depend on TZ. A test can
 * redirect Now through an atomic function pointer.
 */
#include "foundation/datetime.h"

#include <atomic>
#include <chrono>
#include <cerrno>
#include <cmath>
#include <ctime>

namespace {

// Day number of 1 January 1970 in the date-time count.
constexpr double kUnixEpochDays = 25569.0;
constexpr int64_t kMillisecondsPerDay = 86400000;
constexpr double kSecondsPerDay = 86400.0;
// Day numbers of 1 January 0001 and 1 January 10000.
constexpr double kFirstDay = -693593.0;
// An exclusive upper bound: the last valid moment falls just before 1 January 10000.
constexpr double kEndDay = 2958466.0;

// Null selects the real clock; the pointer is atomic so a test can swap it while other threads
// call Now.
std::atomic<QorvNowSource> g_nowSource{nullptr};

const char16_t* const kDayNames[7] = {u"Sun", u"Mon", u"Tue", u"Wed", u"Thu", u"Fri", u"Sat"};
const char16_t* const kMonthNames[12] = {u"Jan", u"Feb", u"Mar", u"Apr", u"May", u"Jun",
                                         u"Jul", u"Aug", u"Sep", u"Oct", u"Nov", u"Dec"};

// A date-time as a point on one line (days since 30 December 1899 plus the
// time of day), so that arithmetic works across the negative convention.
double ToLinear(double value) {
  // Example: -1.25 (29 December 06:00) has whole -1 and remainder -0.25, giving -1 + 0.25 = -0.75.
  // Its floor -1 is the day, and the 0.25 above it is the time.
  if (value >= 0) {
    return value;
  }
  double whole = std::trunc(value);
  return whole - (value - whole);
}

double FromLinear(double linear) {
  if (linear >= 0) {
    return linear;
  }
  // The inverse of ToLinear: -0.75 floors to -1, and subtracting the time 0.25 gives -1.25 again.
  double day = std::floor(linear);
  return day - (linear - day);
}

bool InRange(double linear) {
  return std::isfinite(linear) && linear >= kFirstDay && linear < kEndDay;
}

void AppendNumber(std::u16string& out, int64_t value, int width) {
  char16_t digits[24];
  int count = 0;
  // Negating in unsigned arithmetic keeps even the most negative int64 representable; 24 slots
  // cover its 20 digits.
  uint64_t magnitude = value < 0 ? 0 - static_cast<uint64_t>(value) : static_cast<uint64_t>(value);
  do {
    digits[count++] = static_cast<char16_t>(u'0' + magnitude % 10);
    magnitude /= 10;
  } while (magnitude != 0);
  if (value < 0) {
    out += u'-';
  }
  // The width counts digits only, so the sign comes before the zeros: -5 at width 2 is -05.
  for (int pad = count; pad < width; ++pad) {
    out += u'0';
  }
  while (count > 0) {
    out += digits[--count];
  }
}

// "hh:nn:ss".
void AppendClock(std::u16string& out, const QorvDateTimeParts& parts) {
  AppendNumber(out, parts.hour, 2);
  out += u':';
  AppendNumber(out, parts.minute, 2);
  out += u':';
  AppendNumber(out, parts.second, 2);
}

// Seconds of a linear date-time since 1970 (its clock reading taken as if
// it were UTC), cut to whole seconds; false when time_t cannot hold it.
bool WholeSeconds(double linear, time_t& seconds) {
  if (!InRange(linear)) {
    return false;
  }
  // floor, not truncation, so a moment before 1970 still maps to the second it falls in.
  seconds = static_cast<time_t>(std::floor((linear - kUnixEpochDays) * kSecondsPerDay));
  return true;
}

bool EqualsIgnoreAsciiCase(const std::u16string& a, const char16_t* b) {
  size_t i = 0;
  for (; i < a.size() && b[i] != 0; ++i) {
    char16_t x = a[i];
    char16_t y = b[i];
    if (x >= u'A' && x <= u'Z') x = static_cast<char16_t>(x + 32);
    if (y >= u'A' && y <= u'Z') y = static_cast<char16_t>(y + 32);
    if (x != y) {
      return false;
    }
  }
  // Equal only when both strings end at the same index, so a prefix such as "GM" does not match
  // "GMT".
  return i == a.size() && b[i] == 0;
}

// A token of an HTTP date as a number: 0 when it is not a number (as the
// date form demands), -1 when it is a number too long for any field.
int32_t TokenNumber(const std::u16string& token) {
  if (token.empty()) {
    return 0;
  }
  int64_t value = 0;
  for (char16_t c : token) {
    if (c < u'0' || c > u'9') {
      return 0;
    }
    value = value * 10 + (c - u'0');
    // The cap stops overflow on long runs of digits. -1 fails every range check in
    // TryEncodeDateTime, whereas 0 passes for the hour, minute and second.
    if (value > 99999) {
      return -1;
    }
  }
  return static_cast<int32_t>(value);
}

}  // namespace

bool TryEncodeDateTime(int32_t year, int32_t month, int32_t day, int32_t hour, int32_t minute,
                       int32_t second, int32_t millisecond, double& out) {
  out = 0;
  if (year < 1 || year > 9999 || month < 1 || month > 12 || day < 1 || hour < 0 || hour > 23 ||
      minute < 0 || minute > 59 || second < 0 || second > 59 || millisecond < 0 ||
      millisecond > 999) {
    return false;
  }
  using namespace std::chrono;
  year_month_day date{std::chrono::year{year}, std::chrono::month{static_cast<unsigned>(month)},
                      std::chrono::day{static_cast<unsigned>(day)}};
  // ok() rejects days past the end of the month, such as 31 April or 29 February of a common year;
  // the other ranges were checked above.
  if (!date.ok()) {
    return false;
  }
  // sys_days counts from 1970, and adding 25569 moves the origin to 30 December 1899: 1 January
  // 1900 gives -25567 + 25569 = 2.
  double days = static_cast<double>(sys_days{date}.time_since_epoch().count()) + kUnixEpochDays;
  // The integer expression stays below 86400000, well within int32.
  double time = static_cast<double>(((hour * 60 + minute) * 60 + second) * 1000 + millisecond) /
                static_cast<double>(kMillisecondsPerDay);
  // Before the origin the time is subtracted, which yields the days-back form: 29 December 1899
  // 06:00 gives -1 - 0.25 = -1.25.
  out = days >= 0 ? days + time : days - time;
  return true;
}

bool DecodeDateTime(double value, QorvDateTimeParts& parts) {
  parts = QorvDateTimeParts{};
  double linear = ToLinear(value);
  if (!InRange(linear)) {
    return false;
  }
  auto day = static_cast<int64_t>(std::floor(linear));
  // Rounding can reach a full day just before midnight: a fraction of 0.9999999999 gives 86400000,
  // and the carry below makes that 00:00 of the next day.
  int64_t milliseconds = std::llround((linear - static_cast<double>(day)) *
                                      static_cast<double>(kMillisecondsPerDay));
  if (milliseconds >= kMillisecondsPerDay) {
    ++day;
    milliseconds -= kMillisecondsPerDay;
  }
  using namespace std::chrono;
  sys_days point{days{day - static_cast<int64_t>(kUnixEpochDays)}};
  year_month_day date{point};
  // The carry can push a time just before midnight on 31 December 9999 into year 10000.
  if (static_cast<int>(date.year()) > 9999) {
    return false;
  }
  parts.year = static_cast<int>(date.year());
  parts.month = static_cast<int32_t>(static_cast<unsigned>(date.month()));
  parts.day = static_cast<int32_t>(static_cast<unsigned>(date.day()));
  // c_encoding numbers Sunday 0 through Saturday 6, matching dayOfWeek.
  parts.dayOfWeek = static_cast<int32_t>(weekday{point}.c_encoding());
  parts.millisecond = static_cast<int32_t>(milliseconds % 1000);
  int64_t seconds = milliseconds / 1000;
  parts.second = static_cast<int32_t>(seconds % 60);
  parts.minute = static_cast<int32_t>(seconds / 60 % 60);
  parts.hour = static_cast<int32_t>(seconds / 3600);
  return true;
}

double Now() {
  QorvNowSource source = g_nowSource.load();
  if (source != nullptr) {
    // The injected source replaces the clock entirely, and its value is returned unchanged.
    return source();
  }
  timespec now{};
  clock_gettime(CLOCK_REALTIME, &now);
  tm local{};
  localtime_r(&now.tv_sec, &local);
  // tm_gmtoff is the local offset east of UTC in seconds. Adding it to the UTC seconds gives the
  // local wall clock, which is then expressed in days since the 1899 origin.
  return kUnixEpochDays +
         (static_cast<double>(now.tv_sec + local.tm_gmtoff) + static_cast<double>(now.tv_nsec) / 1e9) /
             kSecondsPerDay;
}

void SetNowSourceForTest(QorvNowSource source) {
  g_nowSource.store(source);
}

std::u16string FormatDateTimeText(double value) {
  QorvDateTimeParts parts;
  // The result is ignored: an undecodable value leaves all parts zero and formats as 0000-00-00
  // 00:00:00.
  DecodeDateTime(value, parts);
  std::u16string out;
  out.reserve(19);
  AppendNumber(out, parts.year, 4);
  out += u'-';
  AppendNumber(out, parts.month, 2);
  out += u'-';
  AppendNumber(out, parts.day, 2);
  out += u' ';
  AppendClock(out, parts);
  return out;
}

std::u16string FormatDateDigits(double value) {
  QorvDateTimeParts parts;
  DecodeDateTime(value, parts);
  std::u16string out;
  AppendNumber(out, parts.year, 4);
  AppendNumber(out, parts.month, 2);
  AppendNumber(out, parts.day, 2);
  return out;
}

int32_t GetTimeZoneBiasMinutes() {
  time_t now = time(nullptr);
  tm local{};
  if (localtime_r(&now, &local) == nullptr) {
    return 0;
  }
  // tm_gmtoff is seconds east; negating it and dividing by 60 gives minutes west, so UTC+9 becomes
  // -540.
  return static_cast<int32_t>(-local.tm_gmtoff / 60);
}

double LocalToGmt(double value) {
  double linear = ToLinear(value);
  time_t seconds = 0;
  if (!WholeSeconds(linear, seconds)) {
    return value;
  }
  // The clock reading as a broken-down time, handed to mktime to find the
  // moment it names in the local zone (daylight saving decided by the rules
  // of that date).
  tm fields{};
  if (gmtime_r(&seconds, &fields) == nullptr) {
    return value;
  }
  // -1 lets mktime decide whether daylight saving applies on that date, instead of taking the flag
  // that gmtime_r set.
  fields.tm_isdst = -1;
  // Cleared so that a -1 result can be told apart from the valid moment one second before 1970.
  errno = 0;
  time_t moment = mktime(&fields);
  int64_t offset = 0;
  if (moment == static_cast<time_t>(-1) && errno != 0) {
    offset = -static_cast<int64_t>(GetTimeZoneBiasMinutes()) * 60;
  } else {
    // seconds took the local reading as UTC, so its difference from the true moment is the offset
    // east. Berlin winter 12:00 gives 3600, and one hour is subtracted.
    offset = static_cast<int64_t>(seconds) - static_cast<int64_t>(moment);
  }
  return FromLinear(linear - static_cast<double>(offset) / kSecondsPerDay);
}

double GmtToLocal(double value) {
  double linear = ToLinear(value);
  time_t seconds = 0;
  tm local{};
  if (!WholeSeconds(linear, seconds) || localtime_r(&seconds, &local) == nullptr) {
    return value;
  }
  // localtime_r evaluates the offset at that GMT moment, so summer dates get the summer offset.
  return FromLinear(linear + static_cast<double>(local.tm_gmtoff) / kSecondsPerDay);
}

void FormatHttpDate(double localValue, std::u16string& out) {
  out.clear();
  QorvDateTimeParts parts;
  if (!DecodeDateTime(LocalToGmt(localValue), parts)) {
    return;
  }
  out.reserve(29);
  // After a successful decode, dayOfWeek 0 to 6 and month 1 to 12 index the name tables directly.
  out += kDayNames[parts.dayOfWeek];
  out += u", ";
  AppendNumber(out, parts.day, 2);
  out += u' ';
  out += kMonthNames[parts.month - 1];
  out += u' ';
  AppendNumber(out, parts.year, 4);
  out += u' ';
  AppendClock(out, parts);
  out += u" GMT";
}

std::u16string FormatHttpDate(double localValue) {
  std::u16string out;
  FormatHttpDate(localValue, out);
  return out;
}

bool ParseHttpDate(const std::u16string& text, double& out) {
  out = 0;
  // Separators are counted from 0; the count a separator finds tells which
  // token it ends (Sun, 06 Nov 1994 08:49:37 GMT: the blank at 2 ends the
  // day, at 3 the month, at 4 the year, the colons at 5 and 6 the hour and
  // minute, the blank at 7 the second, the blank at 8 the zone).
  std::u16string day, month, year, hour, minute, second, zone;
  int32_t count = 0;
  size_t start = 0;
  // Commas, blanks and colons all end a token and advance the count. The empty token inside ", "
  // is therefore count 1, and only the positions listed above are kept.
  for (size_t i = 0; i < text.size(); ++i) {
    char16_t c = text[i];
    if (c != u',' && c != u' ' && c != u':') {
      continue;
    }
    std::u16string token = text.substr(start, i - start);
    if (c == u' ') {
      switch (count) {
        case 2: day = token; break;
        case 3: month = token; break;
        case 4: year = token; break;
        case 7: second = token; break;
        case 8: zone = token; break;
        default: break;
      }
    } else if (c == u':') {
      if (count == 5) hour = token;
      if (count == 6) minute = token;
    }
    ++count;
    start = i + 1;
  }
  // Without a separator after it, the zone is the rest of the text; when one follows, the zone was
  // taken at count 8 and anything later is ignored.
  if (count == 8) {
    zone = text.substr(start);
  }
  // Fewer than eight separators means a part up to the seconds is missing.
  if (count < 8) {
    return false;
  }
  int32_t monthNumber = 0;
  for (int32_t m = 0; m < 12; ++m) {
    if (EqualsIgnoreAsciiCase(month, kMonthNames[m])) {
      monthNumber = m + 1;
      break;
    }
  }
  double value = 0;
  if (monthNumber == 0 ||
      !TryEncodeDateTime(TokenNumber(year), monthNumber, TokenNumber(day), TokenNumber(hour),
                         TokenNumber(minute), TokenNumber(second), 0, value)) {
    return false;
  }
  // The day name is never checked, and only a zone spelled GMT, in any case, is treated as GMT.
  out = EqualsIgnoreAsciiCase(zone, u"GMT") ? GmtToLocal(value) : value;
  return true;
}
