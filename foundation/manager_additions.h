// Members of the foundation that only the desktop manager uses: a duration
// and a byte count as text, the inverse of ExpandPathMacros, and (declared
// in ini.h and xml.h) the ini and XML additions.
#pragma once

#include <cstdint>
#include <string>

namespace CQorvStrings {
// Days, hours, minutes and seconds, each non-zero part through the locale
// ("CQorvStrings->%d Days" ...), joined by one blank; "" for 0.
std::u16string FormatDuration(uint64_t seconds);
}  // namespace CQorvStrings

// The byte count in megabytes (1048576 bytes), rounded half up and printed
// with that many decimals.
std::u16string FormatMegabytes(int32_t decimals, uint64_t bytes);

// Every occurrence of the program folder (trailing separator included)
// replaced by "{appdir}", then every occurrence of the program-files folder
// (when there is one) by "{pf}"; both found ignoring case.
std::u16string CollapsePathMacros(const std::u16string& path);
