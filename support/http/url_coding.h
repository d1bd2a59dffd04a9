// URL encoding and decoding of byte texts, as the HTTP library's URLEncode
// and URLDecode exports give them to the programs.
#pragma once

#include <string>
#include <string_view>

// Byte by byte: ASCII letters and digits and "-", "_", ".", "~" stay; a
// blank becomes "+"; every other byte becomes "%" and two upper-case
// hexadecimal digits.
std::string UrlEncodeText(std::string_view text);

// Left to right: "+" becomes a blank; "%" followed by at least two more
// characters takes those two as digits (16 x first + second, kept to 8
// bits); a "%" with fewer than two characters behind it is dropped; every
// other character stays. A digit is 0-9 for "0"-"9", 10-35 for "A"-"Z" and
// "a"-"z", and the character's own code for anything else, so nothing is
// ever rejected.
std::string UrlDecodeText(std::string_view text);
