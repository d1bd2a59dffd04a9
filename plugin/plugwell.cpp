/*
 * Turns a plug-in keyword and a broken-down moment into text. PlugwellTranslate finds the keyword
 * in a fixed table, has the caller's locale translate that entry's format key into a pattern, and
 * passes the pattern to FormatDateTimePattern, which expands its tokens. "getlunar" skips the
 * locale's pattern and goes to the lunar calendar instead. A "dddd" token reaches
 * SystemWeekdayName, which reads the name from the system locale and falls back to English.
 */
#include "plugin/plugwell.h"

#include <langinfo.h>
#include <locale.h>

#include <cstring>
#include <string>

#include "foundation/locale.h"
#include "foundation/strings.h"
#include "plugin/lunar_calendar.h"

namespace {

// Indexed like dayOfWeek, 0 Sunday to 6 Saturday; used whenever the system locale yields no
// readable name.
constexpr const char16_t* kEnglishWeekdays[7] = {u"Sunday",   u"Monday", u"Tuesday", u"Wednesday",
                                                 u"Thursday", u"Friday", u"Saturday"};

struct DateKeyword {
  const char16_t* keyword;
  const char16_t* formatKey;
};
constexpr DateKeyword kDateKeywords[] = {
    {u"getdate", u"DateTime->yyyy-mm-dd"},
    {u"gettime", u"DateTime->hh:nn:ss"},
    {u"getdatetime", u"DateTime->yyyy-mm-dd hh:nn:ss"},
    {u"getweek", u"DateTime->dddd"},
};

// The number with zeros in front up to `digits` digits.
void AppendNumber(std::u16string& out, int32_t value, size_t digits) {
  // A negative value prints as 0. A value longer than digits is kept whole: 7 with 2 digits gives
  // "07", 12345 with 4 gives "12345".
  const std::string text = std::to_string(value < 0 ? 0 : value);
  out.append(digits > text.size() ? digits - text.size() : 0, u'0');
  out.append(text.begin(), text.end());
}

bool StartsWith(const std::u16string& text, size_t at, const char16_t* token) {
  // compare clamps the length to the text left, so a token cut off by the end ("yy" against
  // "yyyy") is simply unequal; callers pass at < size, so compare does not throw.
  return text.compare(at, std::char_traits<char16_t>::length(token), token) == 0;
}

}  // namespace

std::u16string SystemWeekdayName(int32_t dayOfWeek) {
  if (dayOfWeek < 0 || dayOfWeek > 6) return std::u16string();
  std::u16string name;
  // The empty name takes the locale from the environment.
  locale_t system = newlocale(LC_ALL_MASK, "", static_cast<locale_t>(0));
  if (system == static_cast<locale_t>(0)) {
    // A locale named in the environment but not installed: the C locale.
    system = newlocale(LC_ALL_MASK, "C", static_cast<locale_t>(0));
  }
  if (system != static_cast<locale_t>(0)) {
    const char* text = nl_langinfo_l(static_cast<nl_item>(DAY_1 + dayOfWeek), system);
    const char* codeset = nl_langinfo_l(CODESET, system);
    if (text != nullptr && *text != '\0') {
      // Only UTF-8 or all-ASCII bytes are converted; any other codeset leaves name empty, so the
      // English name is returned.
      const bool utf8 = codeset != nullptr && (std::strcmp(codeset, "UTF-8") == 0);
      bool ascii = true;
      for (const char* p = text; *p != '\0'; ++p) ascii = ascii && static_cast<unsigned char>(*p) < 0x80;
      if (utf8 || ascii) name = FromUtf8(text);
    }
    freelocale(system);
  }
  return name.empty() ? std::u16string(kEnglishWeekdays[dayOfWeek]) : name;
}

std::u16string FormatDateTimePattern(const std::u16string& pattern,
                                     const QorvDateTimeParts& moment) {
  std::u16string out;
  bool afterHour = false;  // the nearest token so far was an hour
  size_t i = 0;
  while (i < pattern.size()) {
    if (StartsWith(pattern, i, u"yyyy")) {
      AppendNumber(out, moment.year, 4);
      afterHour = false;
      i += 4;
    } else if (StartsWith(pattern, i, u"dddd")) {
      out += SystemWeekdayName(moment.dayOfWeek);
      afterHour = false;
      i += 4;
    } else if (StartsWith(pattern, i, u"dd")) {
      AppendNumber(out, moment.day, 2);
      afterHour = false;
      i += 2;
    } else if (StartsWith(pattern, i, u"mm")) {
      // Literals between tokens keep afterHour, so "hh:mm" gives the minute while "yyyy-mm" gives
      // the month.
      AppendNumber(out, afterHour ? moment.minute : moment.month, 2);
      afterHour = false;
      i += 2;
    } else if (StartsWith(pattern, i, u"hh")) {
      AppendNumber(out, moment.hour, 2);
      afterHour = true;
      i += 2;
    } else if (StartsWith(pattern, i, u"nn")) {
      AppendNumber(out, moment.minute, 2);
      afterHour = false;
      i += 2;
    } else if (StartsWith(pattern, i, u"ss")) {
      AppendNumber(out, moment.second, 2);
      afterHour = false;
      i += 2;
    } else {
      out += pattern[i];
      ++i;
    }
  }
  return out;
}

bool PlugwellTranslate(CQorvLocale* locale, const std::u16string& keyword,
                       const QorvDateTimeParts& moment, std::u16string& out) {
  out.clear();
  if (locale == nullptr) return false;
  for (const DateKeyword& entry : kDateKeywords) {
    if (keyword == entry.keyword) {
      out = FormatDateTimePattern(locale->Translate(entry.formatKey), moment);
      return true;
    }
  }
  // Reached only with a non-null locale, though the lunar text never uses it.
  if (keyword == u"getlunar") {
    return CQorvLunarCalendar(static_cast<uint16_t>(moment.year),
                              static_cast<uint16_t>(moment.month),
                              static_cast<uint16_t>(moment.day))
        .ToLunarText(out);
  }
  return false;
}
