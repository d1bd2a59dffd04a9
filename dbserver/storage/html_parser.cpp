/*
 * Cuts an HTML fragment into a flat list of children under one root node, each either a text node
 * (one attribute whose name is the text) or a tag node (first attribute the tag name, then one
 * attribute per token), and prints that list back. Parse walks the characters once, tracking
 * quotes, comments, an open tag and script or style blocks; at each separator it hands the token
 * since textStart to AddAttributeText, which splits and cleans it with HtmlTrimUnquote. A
 * unique_ptr owns each new node or attribute until AddChild or AddAttribute accepts it, so a
 * failed append frees it. MakeTipsHtml parses, then filters and escapes the list for a tool tip.
 */
#include "dbserver/storage/html_parser.h"

#include <memory>
#include <new>

#include "foundation/html_escape.h"
#include "foundation/strings.h"

namespace {

// Returned by reference when a part or the first attribute is absent, so the getters need no
// temporary.
const std::u16string kEmpty;

bool IsBlankOrTab(char16_t c) { return c == u' ' || c == u'\t'; }

bool IsQuote(char16_t c) { return c == u'"' || c == u'\''; }

// Whether the text at `at` begins with the pattern.
bool HasAt(const char16_t* text, size_t length, size_t at, std::u16string_view pattern) {
  // The bound is checked first so the view never reaches past length; at 5 of a 6-character text
  // "-->" cannot match.
  return at + pattern.size() <= length && std::u16string_view(text + at, pattern.size()) == pattern;
}

// Only A-Z are folded; any other character, non-ASCII letters included, compares as it is.
char16_t FoldAscii(char16_t c) {
  return (c >= u'A' && c <= u'Z') ? static_cast<char16_t>(c + 32) : c;
}

// Characters that may continue a tag name; FindEndTag uses them so that "</scripts" does not end a
// script block.
bool IsNameCharacter(char16_t c) {
  c = FoldAscii(c);
  return (c >= u'a' && c <= u'z') || (c >= u'0' && c <= u'9') || c == u'-' || c == u'_' ||
         c == u':';
}

// The position of the end tag ("</" + name, any ASCII case, not followed by
// a further name character) at or after `from`; `length` when there is none.
size_t FindEndTag(const char16_t* text, size_t length, size_t from, std::u16string_view name) {
  // The bound leaves room for "</" and the whole name, so text[at + 2 + k] stays inside; name must
  // be lower case, as only the text side is folded.
  for (size_t at = from; at + 2 + name.size() <= length; ++at) {
    if (text[at] != u'<' || text[at + 1] != u'/') {
      continue;
    }
    bool same = true;
    for (size_t k = 0; k < name.size() && same; ++k) {
      same = FoldAscii(text[at + 2 + k]) == name[k];
    }
    // after == length accepts an end tag cut off by the end of the text, such as a trailing
    // "</style".
    size_t after = at + 2 + name.size();
    if (same && (after == length || !IsNameCharacter(text[after]))) {
      return at;
    }
  }
  return length;
}

// A tag of the tip: only b, i, u, em, strong, p and br (start or end
// tags, a trailing "/" ignored), written bare: "<b>", "</b>", "<br />".
void AppendTipTag(const CQorvHtmlNode& node, std::u16string& out) {
  // Only the first attribute's name is read, so every attribute of a kept tag is dropped.
  static const char16_t* const kKept[] = {u"b", u"i", u"u", u"em", u"strong", u"p"};
  std::u16string name = node.GetText();
  CQorvStrings::LowerCaseAscii(name);
  std::u16string_view bare = name;
  // The name is lower-cased first, so "</B>" counts as closing b.
  const bool closing = !bare.empty() && bare.front() == u'/';
  if (closing) {
    bare.remove_prefix(1);
  }
  // "<b/>" reads as "b" and "</b/>" as a closing "b".
  if (!bare.empty() && bare.back() == u'/') {
    bare.remove_suffix(1);
  }
  // br is written self-closed whatever its form, so "</br>" also gives "<br />".
  if (bare == u"br") {
    out += u"<br />";
    return;
  }
  for (const char16_t* kept : kKept) {
    if (bare == kept) {
      out += closing ? u"</" : u"<";
      out += bare;
      out += u">";
      return;
    }
  }
}

}  // namespace

void HtmlTrimUnquote(const char16_t* text, int32_t length, std::u16string& out) {
  out.clear();
  // text[0] is read before length, so an empty string gives "" even with a positive length.
  if (text == nullptr || text[0] == 0) {
    return;
  }
  size_t count = 0;
  // -1 asks for the whole zero-terminated text; 0 or any other negative length gives "".
  if (length == -1) {
    count = std::char_traits<char16_t>::length(text);
  } else if (length < 1) {
    return;
  } else {
    count = static_cast<size_t>(length);
  }
  size_t first = 0;
  while (first < count && IsBlankOrTab(text[first])) {
    ++first;
  }
  size_t last = count;
  // last > first stops this trim at the first kept character, so an all-blank text ends with first
  // == last.
  while (last > first && IsBlankOrTab(text[last - 1])) {
    --last;
  }
  if (first == last) {
    return;
  }
  // Both ends must be the same quote: "'a\"" is kept whole, while "''" drops both and assigns an
  // empty range.
  if (text[first] == text[last - 1] && IsQuote(text[first])) {
    // A lone quote is its own first and last character: nothing remains.
    if (last - first == 1) {
      return;
    }
    ++first;
    --last;
  }
  out.assign(text + first, last - first);
}

// ---- Attributes ----

bool CQorvHtmlAttribute::SetName(const std::u16string& name) {
  // Resetting before the copy leaves the name absent, not stale, when emplace throws bad_alloc.
  m_name.reset();
  try {
    m_name.emplace(name);
  } catch (const std::bad_alloc&) {
    return false;
  }
  return true;
}

bool CQorvHtmlAttribute::SetValue(const std::u16string& value) {
  m_value.reset();
  try {
    m_value.emplace(value);
  } catch (const std::bad_alloc&) {
    return false;
  }
  return true;
}

void CQorvHtmlAttribute::Clear() {
  FreeName();
  FreeValue();
}

const std::u16string& CQorvHtmlAttribute::GetName() const { return m_name ? *m_name : kEmpty; }

const std::u16string& CQorvHtmlAttribute::GetValue() const { return m_value ? *m_value : kEmpty; }

void CQorvHtmlAttribute::GetHtml(std::u16string& out) const {
  out.clear();
  // An empty name prints nothing even with a value; the lone "=" token of "align = x" makes such
  // an attribute.
  if (!m_name || m_name->empty()) {
    return;
  }
  out = *m_name;
  if (m_value) {
    out += u"=\"";
    // Any double quote in the value becomes &quot; so it cannot close the value's quotes.
    out += CQorvStrings::Replace(true, *m_value, u"\"", u"&quot;");
    out += u"\"";
  }
}

bool CQorvHtmlAttribute::NameIs(const char16_t* text) const {
  // An absent name fails here before the comparison is reached.
  return m_name && CQorvStrings::CompareWideIgnoreCase(m_name->c_str(), text) == 0;
}

bool CQorvHtmlAttribute::IsScript() const { return NameIs(u"script"); }
bool CQorvHtmlAttribute::IsScriptEnd() const { return NameIs(u"/script"); }
bool CQorvHtmlAttribute::IsStyle() const { return NameIs(u"style"); }
bool CQorvHtmlAttribute::IsStyleEnd() const { return NameIs(u"/style"); }

// ---- Nodes ----

void CQorvHtmlNode::Clear() {
  m_attributes.FreeAll();
  m_children.FreeAll();
}

void CQorvHtmlNode::GetText(std::u16string& out) const {
  const CQorvHtmlAttribute* first = GetAttribute(0);
  out = first != nullptr ? first->GetName() : kEmpty;
}

std::u16string CQorvHtmlNode::GetText() const {
  std::u16string out;
  GetText(out);
  return out;
}

bool CQorvHtmlNode::SetText(const std::u16string& text) {
  CQorvHtmlAttribute* first = GetAttribute(0);
  return first != nullptr && first->SetName(text);
}

bool CQorvHtmlNode::GetVariableName(std::u16string& out) const {
  out.clear();
  // Only a tag with its name alone qualifies, so "<%a% b>" is no variable.
  if (m_kind != kKindTag || GetAttributeCount() != 1) {
    return false;
  }
  const std::u16string& name = GetAttribute(0)->GetName();
  // size <= 2 rejects "%" and "%%", which would leave no name between the signs.
  if (name.size() <= 2 || name.front() != u'%' || name.back() != u'%') {
    return false;
  }
  out = name.substr(1, name.size() - 2);
  return true;
}

bool CQorvHtmlNode::AddAttributeText(const char16_t* text, int32_t length) {
  // An empty token is not an error: Parse calls this at every separator, often with nothing
  // between two of them.
  if (text == nullptr || text[0] == 0 || length == 0) {
    return true;
  }
  size_t count =
      length < 0 ? std::char_traits<char16_t>::length(text) : static_cast<size_t>(length);
  try {
    auto attribute = std::make_unique<CQorvHtmlAttribute>();
    std::u16string name;
    std::u16string value;
    bool inSingle = false;
    bool inDouble = false;
    bool hasValue = false;
    // The loop does not stop at the first "=": each unquoted "=" recomputes name and value from
    // the whole token, so in a=b=c the "=" at 1 gives a and b=c, then the one at 3 gives a=b and
    // c.
    for (size_t i = 0; i < count; ++i) {
      char16_t c = text[i];
      if (c == u'\'') {
        inSingle = !inSingle;
      } else if (c == u'"') {
        inDouble = !inDouble;
      } else if (c == u'=' && !inSingle && !inDouble) {
        HtmlTrimUnquote(text, static_cast<int32_t>(i), name);
        HtmlTrimUnquote(text + i + 1, static_cast<int32_t>(count - i - 1), value);
        hasValue = true;
      }
    }
    if (!hasValue) {
      HtmlTrimUnquote(text, static_cast<int32_t>(count), name);
    }
    // Until AddAttribute accepts the pointer the unique_ptr owns it, so each failing path frees
    // it; release only follows success.
    if (!attribute->SetName(name) || (hasValue && !attribute->SetValue(value)) ||
        !AddAttribute(attribute.get())) {
      return false;
    }
    attribute.release();
  } catch (const std::bad_alloc&) {
    return false;
  }
  return true;
}

void CQorvHtmlNode::GetHtml(std::u16string& out) const {
  // The first attribute's value is written without quotes, unlike later attributes, so "<a=b c>"
  // prints as read. A root node takes neither branch and prints only its children.
  if (m_kind == kKindTag && GetAttributeCount() > 0) {
    const CQorvHtmlAttribute* first = GetAttribute(0);
    out += u"<";
    out += first->GetName();
    if (first->HasValue()) {
      out += u"=";
      out += first->GetValue();
    }
    std::u16string part;
    for (int32_t i = 1; i < GetAttributeCount(); ++i) {
      GetAttribute(i)->GetHtml(part);
      out += u" ";
      out += part;
    }
    out += u">";
  } else if (m_kind == kKindText) {
    for (const CQorvHtmlAttribute* attribute : m_attributes) {
      out += attribute->GetName();
    }
  }
  for (const CQorvHtmlNode* child : m_children) {
    child->GetHtml(out);
  }
}

// ---- Parser ----

bool CQorvHtmlParser::AddTextNode(const char16_t* text, int32_t length) {
  try {
    auto node = std::make_unique<CQorvHtmlNode>(&m_root);
    node->SetKind(CQorvHtmlNode::kKindText);
    auto attribute = std::make_unique<CQorvHtmlAttribute>();
    // A length of 0 or below gives a text node with an empty, present name.
    if (!attribute->SetName(length > 0 ? std::u16string(text, static_cast<size_t>(length))
                                       : std::u16string()) ||
        !node->AddAttribute(attribute.get())) {
      return false;
    }
    attribute.release();
    if (!m_root.AddChild(node.get())) {
      return false;
    }
    node.release();
  } catch (const std::bad_alloc&) {
    return false;
  }
  return true;
}

void CQorvHtmlParser::GetHtml(std::u16string& out) const {
  out.clear();
  m_root.GetHtml(out);
}

bool CQorvHtmlParser::Parse(const char16_t* text) {
  // Cleared before the null check, so Parse(nullptr) still leaves an empty list and m_hasTag
  // false.
  ClearNodes();
  m_hasTag = false;
  if (text == nullptr) {
    return false;
  }
  const size_t length = std::char_traits<char16_t>::length(text);
  auto piece = [text](size_t from, size_t to) {
    return std::pair<const char16_t*, int32_t>(text + from, static_cast<int32_t>(to - from));
  };
  auto addText = [this, &piece](size_t from, size_t to) {
    auto [start, count] = piece(from, to);
    return AddTextNode(start, count);
  };

  // textStart is where the pending text run or tag token begins; tagStart is where the open tag's
  // "<" is, kept so an unfinished tag can turn back into text.
  bool inDouble = false;
  bool inSingle = false;
  bool inComment = false;
  bool inScript = false;
  bool inStyle = false;
  bool inTag = false;
  size_t textStart = 0;
  size_t tagStart = 0;
  std::unique_ptr<CQorvHtmlNode> current;
  try {
    size_t i = 0;
    for (;;) {
      // Inside a script or style block no tag is read: the block runs up to
      // its end tag, which is then read as a tag.
      if ((inScript || inStyle) && !inTag) {
        // The jump skips the quote and comment checks, so quotes inside a script toggle nothing;
        // with no end tag i becomes length and the rest is flushed as text below.
        i = FindEndTag(text, length, i, inScript ? u"script" : u"style");
        inScript = false;
        inStyle = false;
      }
      if (i >= length) {
        // An unfinished tag is dropped and its characters from "<" on become text: "x <b" gives "x
        // " and "<b".
        if (inTag) {
          current.reset();
          return addText(tagStart, length);
        }
        return length > textStart ? addText(textStart, length) : true;
      }
      char16_t c = text[i];
      // Quotes toggle in running text too: in "it's <b>x</b>" the apostrophe keeps the rest one
      // text run.
      if (c == u'"') {
        inDouble = !inDouble;
        ++i;
        continue;
      }
      if (c == u'\'') {
        inSingle = !inSingle;
        ++i;
        continue;
      }
      const bool quoted = inDouble || inSingle;
      // Checked before "<", so the comment's own "<" opens no tag; textStart does not move, so the
      // comment stays in the surrounding text.
      if (!quoted && HasAt(text, length, i, u"<!--")) {
        inComment = true;
        i += 4;
        continue;
      }
      if (!quoted && HasAt(text, length, i, u"-->")) {
        inComment = false;
        i += 3;
        continue;
      }
      if (c == u'<' && !quoted && !inComment) {
        // Each "<" flushes what precedes it: an open tag becomes text from its "<" (as in "<a
        // <b>"), otherwise the text run is added even when empty, so a fragment starting with a
        // tag begins with an empty text node.
        bool added = inTag ? addText(tagStart, i) : addText(textStart, i);
        current.reset();
        if (!added) {
          return false;
        }
        tagStart = i;
        textStart = i + 1;
        inTag = true;
        current = std::make_unique<CQorvHtmlNode>(&m_root);
        current->SetKind(CQorvHtmlNode::kKindTag);
        // Only "<>" leaves HasTag unset.
        if (i + 1 >= length || text[i + 1] != u'>') {
          m_hasTag = true;
        }
        ++i;
        continue;
      }
      // "/" separates only once the tag has a name: in "</b>" it stays part of "/b", while the
      // blank and slash of "<br />" add an attribute "/".
      const bool separator = c == u'>' || c == u' ' || c == u'\t' || c == u'\r' || c == u'\n' ||
                             (c == u'/' && current && current->GetAttributeCount() > 0);
      if (separator && inTag && !quoted && !inComment) {
        auto [start, count] = piece(textStart, i);
        if (!current->AddAttributeText(start, count)) {
          return false;
        }
        // Modes switch only for a tag with its name alone; "<script type=x>" switches none.
        if (c == u'>' && current->GetAttributeCount() == 1) {
          const CQorvHtmlAttribute* name = current->GetAttribute(0);
          if (name->IsScript()) {
            inScript = true;
          } else if (name->IsScriptEnd()) {
            inScript = false;
          } else if (name->IsStyle()) {
            inStyle = true;
          } else if (name->IsStyleEnd()) {
            inStyle = false;
          }
        }
        if (c == u'/') {
          auto slash = std::make_unique<CQorvHtmlAttribute>();
          if (!slash->SetName(u"/") || !current->AddAttribute(slash.get())) {
            return false;
          }
          slash.release();
        }
        // A tag whose first attribute is absent, as in "<>", becomes text from its "<" through
        // this ">".
        if (c == u'>') {
          const CQorvHtmlAttribute* first = current->GetAttribute(0);
          if (first != nullptr && first->HasName()) {
            if (!m_root.AddChild(current.get())) {
              return false;
            }
            current.release();
          } else {
            current.reset();
            if (!addText(tagStart, i + 1)) {
              return false;
            }
          }
          inTag = false;
          tagStart = i + 1;
        }
        // The next token starts after the separator, so separators are never part of a name or
        // value.
        textStart = i + 1;
      }
      ++i;
    }
  } catch (const std::bad_alloc&) {
    return false;
  }
}

bool CQorvHtmlParser::MakeTipsHtml(const std::u16string& text, std::u16string& html) {
  html.clear();
  if (!Parse(text)) {
    return false;
  }
  std::u16string tip;
  // Only capacity for the encoding's growth; the content is built below.
  tip.reserve(text.size() * 2);
  for (int32_t i = 0; i < m_root.GetChildCount(); ++i) {
    const CQorvHtmlNode* node = m_root.GetChild(i);
    if (node->GetKind() == CQorvHtmlNode::kKindText) {
      // Markup characters as references, blanks as "&nbsp;", line breaks
      // as "<br />".
      tip += QorvHtmlEncodeText(node->GetText());
    } else if (node->GetKind() == CQorvHtmlNode::kKindTag) {
      AppendTipTag(*node, tip);
    }
  }
  html = QorvHtmlEscape(QorvJsStringEscape(tip));
  return true;
}
