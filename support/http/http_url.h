// Splitting of the URLs the HTTP library fetches: host, port and path.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

// The largest URL the library fetches is one byte shorter than this.
constexpr size_t kHttpMaxUrlLength = 8192;
constexpr size_t kHttpMaxHostLength = 255;
constexpr int32_t kHttpDefaultPort = 80;

// 1. The host starts after the first "://" anywhere in the URL, or at its
//    start when there is none, and runs up to the next ":" or "/" or the end.
// 2. After a ":" the port runs up to the next single "/" or the end; a "//"
//    inside it starts the port text again. An empty port is 80.
// 3. The path is everything from the "/" after that point, query included;
//    an empty path is "/".
// False for an empty host or one longer than 255 bytes, for a port text
// longer than 15 characters, not made of decimal digits or outside 1-65535,
// and for a URL holding a control character (it would reach the request
// line or a header).
bool SplitHttpUrl(std::string_view url, std::string& host, int32_t& port, std::string& path);

// True for an address this library must not fetch: one whose scheme (the
// last path segment before the first "://", so that a page jump written as
// "host/https://other/" counts too) is "https". The library speaks plain
// HTTP only, and fetching such an address without TLS would hand a
// protected download to anyone on the path.
bool IsRefusedUrlScheme(std::string_view url);

// A-Z folded comparison of two byte texts.
bool EqualsIgnoreCaseAscii(std::string_view a, std::string_view b);
// The text without leading and trailing bytes up to 0x20 (blanks, tabs,
// line ends and other control bytes).
std::string_view TrimBlanks(std::string_view text);
