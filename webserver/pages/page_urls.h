// Checks on texts that come from a request and steer the server: redirect
// targets and posted password digests.
#pragma once

#include <string>

// True for a redirect target that stays on this site: a relative reference
// or an absolute path, without a scheme, not beginning with "//" (or a
// backslash, which browsers read as a slash), and without control
// characters (CR and LF would end the "Location" header line). Empty is
// not a target.
bool IsLocalRedirectTarget(const std::u16string& url);

// The target when it is local, else the fallback.
std::u16string LocalRedirectTarget(const std::u16string& url, const std::u16string& fallback);

// True for a password in the form the pages' script sends: the password
// digest, 32 lower-case hexadecimal digits. Anything else is a typed
// password that must not be stored or compared as it is.
bool IsPasswordDigestText(const std::u16string& text);
