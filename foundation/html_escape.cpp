/*
 * Three encoders for HTML and script output. The two escapers walk the text one UTF-16 unit at a
 * time; surrogate pairs pass through unchanged because neither of their units matches a case.
 * QorvHtmlEncodeText hands the work to CQorvStrings and depends on its order: ampersands first,
 * then HtmlEncode.
 */
#include "foundation/html_escape.h"

#include "foundation/strings.h"

std::u16string QorvHtmlEscape(const std::u16string& text) {
  std::u16string out;
  // Reserved at the input's size; the string grows past that when a character expands.
  out.reserve(text.size());
  for (char16_t c : text) {
    switch (c) {
      case u'&': out += u"&amp;"; break;
      case u'<': out += u"&lt;"; break;
      case u'>': out += u"&gt;"; break;
      case u'"': out += u"&quot;"; break;
      case u'\'': out += u"&#39;"; break;
      default: out.push_back(c); break;
    }
  }
  return out;
}

std::u16string QorvHtmlEncodeText(const std::u16string& text) {
  // "&" is replaced first so that the "&nbsp;" and other references HtmlEncode adds are not
  // escaped a second time; HtmlEncode itself leaves "&" as it is.
  return CQorvStrings::HtmlEncode(CQorvStrings::Replace(true, text, u"&", u"&amp;"));
}

std::u16string QorvJsStringEscape(const std::u16string& text) {
  static const char16_t kHex[] = u"0123456789ABCDEF";
  std::u16string out;
  out.reserve(text.size());
  for (char16_t c : text) {
    switch (c) {
      case u'\\': out += u"\\\\"; break;
      case u'\'': out += u"\\'"; break;
      case u'"': out += u"\\\""; break;
      default:
        if (c < 0x20 || c == 0x7F || c == u'<' || c == u'>' || c == u'&' || c == 0x2028 ||
            c == 0x2029) {
          out += u"\\u";
          out.push_back(kHex[(c >> 12) & 0xF]);
          out.push_back(kHex[(c >> 8) & 0xF]);
          out.push_back(kHex[(c >> 4) & 0xF]);
          out.push_back(kHex[c & 0xF]);
        } else {
          out.push_back(c);
        }
        break;
    }
  }
  return out;
}
