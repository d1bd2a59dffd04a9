// A small, forgiving tokenizer for the HTML fragments the knowledge base
// stores (article and talk contents, the hints of dictionary words). It cuts
// a text into a flat list of nodes, each a run of text or one tag with its
// attributes, lets callers read and rewrite node texts, and prints the list
// back as HTML. It builds no tree, does not check that tags balance and
// decodes no character entities.
//
// A parser belongs to one thread; callers make one per operation.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "foundation/array.h"

// One name/value pair. For a tag's first attribute the name is the tag's
// name; for a text node the name is the text. Either part may be absent
// (null), which differs from empty: an attribute written without "=" has
// no value.
class CQorvHtmlAttribute {
 public:
  CQorvHtmlAttribute() = default;
  ~CQorvHtmlAttribute() = default;
  CQorvHtmlAttribute(const CQorvHtmlAttribute&) = delete;
  CQorvHtmlAttribute& operator=(const CQorvHtmlAttribute&) = delete;

  // Replace the part with a copy; false (the part then absent) when the
  // copy cannot be made.
  bool SetName(const std::u16string& name);
  bool SetValue(const std::u16string& value);
  void FreeName() { m_name.reset(); }
  void FreeValue() { m_value.reset(); }
  void Clear();

  bool HasName() const { return m_name.has_value(); }
  bool HasValue() const { return m_value.has_value(); }
  // The part, or the empty text when it is absent.
  const std::u16string& GetName() const;
  const std::u16string& GetValue() const;

  // Nothing for an absent or empty name; else the name, and when there is
  // a value: ="value" (a double quote inside the value written as &quot;,
  // so the value cannot end the attribute early).
  void GetHtml(std::u16string& out) const;

  // The name compared, ignoring the case of A-Z, with "script", "/script",
  // "style" and "/style"; an absent name matches none.
  bool IsScript() const;
  bool IsScriptEnd() const;
  bool IsStyle() const;
  bool IsStyleEnd() const;

 private:
  bool NameIs(const char16_t* text) const;

  std::optional<std::u16string> m_name;
  std::optional<std::u16string> m_value;
};

class CQorvHtmlNode {
 public:
  static constexpr int32_t kKindRoot = 0;
  static constexpr int32_t kKindText = 1;
  static constexpr int32_t kKindTag = 2;

  explicit CQorvHtmlNode(CQorvHtmlNode* parent) : m_parent(parent) {}
  ~CQorvHtmlNode() { Clear(); }
  CQorvHtmlNode(const CQorvHtmlNode&) = delete;
  CQorvHtmlNode& operator=(const CQorvHtmlNode&) = delete;

  // Destroys every attribute and every child.
  void Clear();

  CQorvHtmlNode* GetParent() const { return m_parent; }
  int32_t GetKind() const { return m_kind; }
  // Callers may turn a tag into a text node (the variable tags of the
  // answering engine become their values this way).
  void SetKind(int32_t kind) { m_kind = kind; }

  int32_t GetAttributeCount() const { return m_attributes.Count(); }
  // Null outside 0 .. count - 1.
  CQorvHtmlAttribute* GetAttribute(int32_t index) const { return m_attributes.GetAt(index); }
  int32_t GetChildCount() const { return m_children.Count(); }
  CQorvHtmlNode* GetChild(int32_t index) const { return m_children.GetAt(index); }

  // The first attribute's name; "" when the node has no attribute.
  void GetText(std::u16string& out) const;
  std::u16string GetText() const;
  // False when the node has no attribute; else the first attribute's name
  // becomes a copy of the text.
  bool SetText(const std::u16string& text);
  // A variable tag: a tag with exactly one attribute whose name is longer
  // than 2 characters and begins and ends with "%". out := the name
  // without the two "%"; otherwise out "" and false.
  bool GetVariableName(std::u16string& out) const;

  // Reads one token of a tag: at every "=" outside quotes the part before
  // it becomes the name and the part after it the value (so a later "="
  // wins: a=b=c gives the name a=b and the value c); without "=" the whole
  // token is the name. Each part is trimmed and unquoted (HtmlTrimUnquote).
  // An empty token adds nothing. False only when memory runs out.
  bool AddAttributeText(const char16_t* text, int32_t length);

  // Appends the node's HTML, then that of its children:
  //   tag   "<" name [=value] then " " + each further attribute's GetHtml,
  //         then ">"
  //   text  the name of every attribute
  void GetHtml(std::u16string& out) const;

  // Takes ownership; false (the caller keeps it) when memory runs out.
  bool AddAttribute(CQorvHtmlAttribute* attribute) { return m_attributes.Add(attribute); }
  bool AddChild(CQorvHtmlNode* child) { return m_children.Add(child); }

 private:
  CQorvHtmlNode* m_parent;
  CQorvArray<CQorvHtmlAttribute*> m_attributes;
  CQorvArray<CQorvHtmlNode*> m_children;
  int32_t m_kind = kKindRoot;
};

class CQorvHtmlParser {
 public:
  CQorvHtmlParser() : m_root(&m_root) {}
  ~CQorvHtmlParser() = default;
  CQorvHtmlParser(const CQorvHtmlParser&) = delete;
  CQorvHtmlParser& operator=(const CQorvHtmlParser&) = delete;

  // Rebuilds the node list from the text; the list of an earlier Parse is
  // destroyed first. False for a null text or when memory runs out (the
  // nodes appended so far stay). Malformed HTML never fails: an
  // unfinished tag or a tag without a name becomes text.
  //
  // Quote characters toggle everywhere (an apostrophe in running text turns
  // tag recognition off until the next one); "<!--" ... "-->" outside
  // quotes keeps its contents as text. After a start tag named "script" or
  // "style" (with no other attribute) everything up to the matching end tag
  // ("</script" or "</style", any letter case) is text; the end tag is then
  // read as a tag.
  bool Parse(const char16_t* text);
  bool Parse(const std::u16string& text) { return Parse(text.c_str()); }

  // Set by Parse when a "<" opened a tag and was not directly followed by
  // ">".
  bool HasTag() const { return m_hasTag; }
  CQorvHtmlNode& GetRoot() { return m_root; }
  const CQorvHtmlNode& GetRoot() const { return m_root; }

  // Appends a text node holding the first length characters of the text
  // (an empty node for a length of 0). False when memory runs out.
  bool AddTextNode(const char16_t* text, int32_t length);

  // out := "" and then the root's GetHtml.
  void GetHtml(std::u16string& out) const;

  // The text prepared for a tool tip: the answering engine puts the result
  // inside showTips('...') in a double-quoted event attribute, and the words
  // list shows it in a table cell. Text nodes are HTML-encoded for the tip
  // (blanks as "&nbsp;", line breaks as "<br />"); of the tags only b, i, u,
  // em, strong, p, br and their end tags are kept, bare (their attributes
  // dropped); every other tag is left out. That tip HTML is then escaped
  // for a single-quoted script string and the result encoded for an HTML
  // attribute, so a stored hint or remark can neither end the string nor
  // the attribute. False (out "") when Parse fails.
  bool MakeTipsHtml(const std::u16string& text, std::u16string& html);

 private:
  // Destroys the root's attributes and children.
  void ClearNodes() { m_root.Clear(); }

  bool m_hasTag = false;
  CQorvHtmlNode m_root;
};

// One token part cleaned: a null or empty text, or a length below 1 other
// than -1 (the whole text), gives ""; leading and trailing blanks and tabs
// are dropped (CR and LF are kept); then, when the first and the last
// character are the same apostrophe or double quote, both are dropped (a
// lone quote gives "").
void HtmlTrimUnquote(const char16_t* text, int32_t length, std::u16string& out);
