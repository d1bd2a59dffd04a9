// The "geturl" fetch of the plug-in manager in its guarded form: an answer
// variable "geturl@<address>" makes the database server fetch a web page
// from its own network position and put the page into the answer, so the
// fetch is held to what the operator allows.
//
// - Off unless the operator lists the hosts it may reach (the setting
//   "GetUrlAllowedHosts" of SystemConfig.cfg: names or IPv4 literals,
//   separated by commas, semicolons or blanks; case does not matter).
// - Only "http://" addresses. Every connection, the first and those that
//   Location redirects and script page jumps lead to, must go to a listed
//   host. A name is resolved once and the connection goes to the address
//   that was checked; a name that resolves to a loopback, private,
//   link-local or other non-public address is refused unless that address
//   is listed too.
// - One total deadline for the whole fetch ("GetUrlTimeoutMs", 3000 ms by
//   default, kept between 100 and 9000 so the web server's 10-second wait
//   for an answer is never reached), connects included.
// - A cap on the body ("GetUrlMaxBytes", 1048576 by default, at most
//   16777216): a larger body fails the fetch.
// - The page is read as UTF-8 and HTML-encoded, so remote markup arrives as
//   text, never as markup of the site.
//
// Any refusal or failure gives false; nothing waits past the deadline.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

struct CRobotGetUrlSettings {
  static constexpr int32_t kDefaultTimeoutMs = 3000;
  static constexpr int32_t kMinTimeoutMs = 100;
  static constexpr int32_t kMaxTimeoutMs = 9000;
  static constexpr int32_t kDefaultMaxBytes = 1048576;
  static constexpr int32_t kMaxMaxBytes = 16777216;

  std::vector<std::string> allowedHosts;  // lower-case; empty: the fetch is off
  int32_t timeoutMs = kDefaultTimeoutMs;
  int32_t maxBytes = kDefaultMaxBytes;

  // Reads the three settings from a key-value file (SystemConfig.cfg); a
  // missing file or key keeps the default, a number out of range is moved
  // into it. False when the file cannot be read (the settings are then the
  // defaults: off).
  bool LoadFromFile(const std::u16string& path);
  // Splits a host list as the setting holds it.
  void SetAllowedHosts(const std::u16string& list);
  bool IsHostAllowed(const std::string& host) const;
};

// Fetches the address under the settings and gives the page HTML-encoded.
// False (value empty) when the fetch is off, the address is not a plain
// "http://" address of printable ASCII characters, a host is not allowed,
// the deadline passes, the body is empty or too large, or the fetch fails.
bool RobotFetchUrl(const CRobotGetUrlSettings& settings, const std::u16string& address,
                   std::u16string& value);
