// Encoders for text that comes from visitors or from storage and goes into
// generated HTML, each for the place where the text lands. (The layout
// encoder CQorvStrings::HtmlEncode keeps "&" and "'" and turns blanks and
// line breaks into markup; it is not enough on its own for these places.)
#pragma once

#include <string>

// For element text and for attribute values in double or single quotes:
// "&", "<", ">", '"' and "'" become character references; nothing else
// changes.
std::u16string QorvHtmlEscape(const std::u16string& text);

// For plain text shown with its layout: "&" becomes "&amp;", then
// CQorvStrings::HtmlEncode (angle brackets and double quotes escaped,
// blanks as "&nbsp;", each line break as "<br />").
std::u16string QorvHtmlEncodeText(const std::u16string& text);

// For the inside of a JavaScript string literal in single or double quotes:
// backslash and both quotes are escaped with a backslash; "<", ">", "&",
// control characters and the line and paragraph separators U+2028/U+2029
// become \uXXXX escapes, so the result can neither end the string nor the
// surrounding script element. Put it into an HTML attribute through
// QorvHtmlEscape as well.
std::u16string QorvJsStringEscape(const std::u16string& text);
