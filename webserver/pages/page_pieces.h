// Pieces of the pages that need nothing of the request handler: the
// translated labels of a template, the robot a page carries on to the next
// one, the result slots of the form pages, the password checks of the
// login, registration and password forms, and the browser's mark.
//
// Every text a piece puts into a slot is escaped as its comment says; the
// caller's texts go in as they are given.
#pragma once

#include <span>
#include <string>

class CQorvHttpRequest;
class CQorvHttpResponse;
class CQorvStringMap;

// A slot of a template and the translation key of the text that fills it.
struct PageLabel {
  const char16_t* slot;
  const char16_t* key;
};

// Each label's slot gets its translated text, HTML-escaped.
void AddLabelSlots(std::span<const PageLabel> labels, CQorvStringMap& slots);
// Each label's slot gets its translated text as the translation table holds
// it (the login, registration and options pages write their labels so).
void AddUnescapedLabelSlots(std::span<const PageLabel> labels, CQorvStringMap& slots);

// url with the parameter "robot" (URL-encoded) added; url itself when robot
// is empty.
std::u16string WithRobot(const std::u16string& url, const std::u16string& robot);

// The result slots of a form that goes back when saved (options, profile,
// password): "<%redirect_url%>" (URL-encoded), "<%msg%>" (the failure,
// HTML-escaped; empty when ok) and "<%robot%>" (the request's robot,
// HTML-escaped).
void AddFormResultSlots(CQorvHttpRequest& request, const std::u16string& redirectUrl, bool ok,
                        const std::u16string& failure, CQorvStringMap& slots);

// The password digest of the empty text: what the pages' script sends for
// an empty password (empty while the kernel library is not loaded).
std::u16string EmptyPasswordDigest();

// The cookie "__QORV_BROWSER" that marks a browser which logged in here
// before: 32 lower-case hex characters of a 128-bit random value, kept a
// year. The database server gives the marks and remembers which accounts
// each one logged in to, and lets a returning owner's browser in past the
// waits that guessers cause (login_throttle.h).
// The mark the browser sent, when it is one the site gives; else empty.
std::u16string BrowserMark(const CQorvHttpRequest& request);
// Gives the browser the mark (a new one when it is empty), kept a year
// from now (HttpOnly, SameSite=Lax).
void KeepBrowserMark(CQorvHttpResponse& response, std::u16string mark);
// The message for a password that did not come as a digest (a form posted
// without the page script), translated.
std::u16string PasswordNotDigestMessage();

// Server-made HTML (answers, articles, the robot list, the home link of the
// options) with the event attributes of its tags ("on" and a name, any
// case) renamed to "data-qorv-" and the name: the pages run under a policy
// that allows no inline script, and the site's script binds the calls it
// knows from those attributes. Text outside tags, comments and attribute
// values stay as they are.
std::u16string DisarmEventAttributes(const std::u16string& html);
