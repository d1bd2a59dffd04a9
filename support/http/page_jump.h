// Page jumps written in a page's script: "window.location=" and
// "window.open(".
#pragma once

#include <cstdint>
#include <string>

// The jump target of a page, or false when it has none:
// 1. The page text is trimmed and a lower-cased copy is searched for
//    "window.location=", and when that is missing for "window.open(".
// 2. The character right after the marker (the opening quote) is skipped;
//    then characters are collected up to the end, a ">", a double quote or
//    a ";" once at least one character has been collected. When the skipped
//    character was a single quote, a single quote also ends the target, so
//    that window.open('/x') gives /x.
// 3. The collected text, trimmed, is the target; empty means none.
bool FindPageJump(const std::u16string& page, std::u16string& target);

// The address a jump target leads to on the page's own server: the host,
// ":" and the port unless it is 80, then "/" unless the target begins with
// "/", then the target.
std::string MakePageJumpUrl(const std::string& host, int32_t port, const std::string& target);
