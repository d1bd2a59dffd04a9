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

// The inverse of ExpandPathMacros for a chosen file: a path that begins
// with the program folder (trailing separator included) gets "{appdir}" in
// its place; otherwise a path that begins with the program-files folder
// (when there is one), followed by a separator or ending there, gets "{pf}".
// Only a whole leading folder is replaced, letter case counting (file names
// are case-sensitive here): "/data/OPTions" and "/optimal" stay as they are.
std::u16string CollapsePathMacros(const std::u16string& path);
