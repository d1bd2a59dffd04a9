#include "foundation/xml.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstring>
#include <limits>
#include <new>

#include "foundation/codepage.h"
#include "foundation/locale.h"
#include "foundation/stream.h"
#include "foundation/strings.h"
#include "foundation/variant.h"

using tinyxml2::XMLDeclaration;
using tinyxml2::XMLElement;
using tinyxml2::XMLNode;

namespace {

constexpr uint32_t kCodePageWestern = 1252;
constexpr uint32_t kCodePageGbk = 936;
constexpr uint32_t kCodePageBig5 = 950;
// ReadLine's limit for the first line: 8191 bytes of it are seen.
constexpr int32_t kFirstLineLimit = 8192;

const char16_t kNotInitialed[] = u"CQorvTinyXmlDoc->XML is not initialed.";
const char16_t kParseFailed[] = u"CQorvTinyXmlDoc->Parse XML text failed.";
const char16_t kMemoryNotEnough[] = u"Memory not enough.";
const char16_t kOutputFailed[] = u"CQorvTinyXmlDoc->Output XML to text failed.";
const char16_t kConvertFailed[] = u"CQorvTinyXmlDoc->Convert XML charset failed.";
const char16_t kLoadFileFailed[] = u"CQorvTinyXmlDoc->Load XML from file failed.";
const char16_t kWriteStreamFailed[] = u"CQorvTinyXmlDoc->Write XML to stream failed.";

// The character sets a declaration can name.
enum class Charset { Utf8, Utf16, Ansi, Western, Gbk, Big5 };

Charset CharsetOf(const std::u16string& encoding) {
  auto is = [&](const char16_t* name) {
    return CQorvStrings::CompareWideIgnoreCase(encoding.c_str(), name) == 0;
  };
  if (is(u"UTF-16")) return Charset::Utf16;
  // "ISO-8859-1" names the ANSI page. Where that page is UTF-8 the bytes of
  // such a file are no UTF-8 (every letter from 0x80 up would become
  // U+FFFD): they are read and written in Windows-1252, which holds every
  // character of ISO-8859-1 at the same byte.
  if (is(u"ISO-8859-1")) {
    return CQorvStrings::GetAnsiCodePage() == CQorvStrings::CP_UTF8 ? Charset::Western
                                                                    : Charset::Ansi;
  }
  if (is(u"windows-1252")) return Charset::Western;
  if (is(u"GB2312") || is(u"GBK")) return Charset::Gbk;
  if (is(u"BIG5")) return Charset::Big5;
  return Charset::Utf8;
}

std::string Utf8Of(std::u16string_view text) {
  std::string out;
  QorvCodePage::EncodeUtf8(text.data(), text.size(), out);
  return out;
}

// The UTF-8 text decoded into out, whose room is kept; the
// empty text when memory runs out, as TextOf gives.
void DecodeInto(std::string_view utf8, std::u16string& out) {
  try {
    QorvCodePage::DecodeUtf8(utf8.data(), utf8.size(), out);
  } catch (const std::bad_alloc&) {
    out.clear();
  }
}

std::u16string TextOf(const char* utf8) {
  return utf8 == nullptr ? std::u16string() : CQorvStrings::Utf8ToStringText(utf8, -1);
}

bool Fail(std::u16string& error, const char16_t* key) {
  error = QorvTranslate(key);
  return false;
}

bool IsEncodingDelimiter(char16_t c) {
  return c == u' ' || c == u'\t' || c == u'\'' || c == u'"';
}

// A name in UTF-8 without a heap block for the names the system uses
// (ASCII, shorter than the buffer); any other is converted.
class NameUtf8 {
public:
  explicit NameUtf8(std::u16string_view name) {
    if (name.size() < sizeof m_buffer) {
      size_t i = 0;
      for (; i < name.size() && name[i] < 0x80 && name[i] != 0; ++i) {
        m_buffer[i] = static_cast<char>(name[i]);
      }
      if (i == name.size()) {
        m_buffer[i] = 0;
        m_text = m_buffer;
        return;
      }
    }
    m_other = Utf8Of(name);
    m_text = m_other.c_str();
  }
  NameUtf8(const NameUtf8&) = delete;
  NameUtf8& operator=(const NameUtf8&) = delete;
  const char* c_str() const { return m_text; }

private:
  char m_buffer[64];
  std::string m_other;
  const char* m_text = nullptr;
};

// A value's UTF-8 text, converted into a buffer the thread keeps (tinyxml2
// copies what it is given), so that writing an attribute costs no block of
// its own. A buffer grown past kKeptValueBytes is let go afterwards.
constexpr size_t kKeptValueBytes = 65536;

class ValueUtf8 {
public:
  explicit ValueUtf8(std::u16string_view value) : m_text(Buffer()) {
    // Room for three bytes a unit, kept: the encoder then writes at once,
    // where it would count the bytes first to make room at its exact size.
    if (m_text.capacity() / 3 < value.size() && value.size() <= kKeptValueBytes / 3) {
      m_text.reserve(value.size() * 3);
    }
    QorvCodePage::EncodeUtf8(value.data(), value.size(), m_text);
  }
  ~ValueUtf8() {
    if (m_text.capacity() > kKeptValueBytes) {
      std::string().swap(m_text);
    }
  }
  ValueUtf8(const ValueUtf8&) = delete;
  ValueUtf8& operator=(const ValueUtf8&) = delete;
  const char* c_str() const { return m_text.c_str(); }

private:
  static std::string& Buffer() {
    thread_local std::string buffer;
    return buffer;
  }
  std::string& m_text;
};

}  // namespace

// ---------------------------------------------------------------------------
// Attributes read without tinyxml2's first-read pass
//
// tinyxml2 leaves a parsed name or value where it lies in the parsed text
// and works it over in place on its first read (Value(), Name()): entities
// replaced, line ends made "\n", the end marked. That pass costs about 20
// instructions a byte, most of reading a long value. A value without '&'
// and without a carriage return is the same before and after the pass, so
// it is taken where it lies, and the document is left as it was (a later
// Value() still does its pass). Any other string (one already read, set by
// the program, with an entity or a carriage return, or of another mode)
// goes through tinyxml2 as before. The strings' state is private to
// tinyxml2: the members are named through explicit instantiations (where
// access is not checked), and the flags' meaning is that of tinyxml2 9,
// the version built against; another version reads through tinyxml2 only.

namespace qorv_xml_peek {

struct AttributeName {
  using Type = tinyxml2::StrPair tinyxml2::XMLAttribute::*;
  friend Type Exposed(AttributeName);
};
struct AttributeValue {
  using Type = tinyxml2::StrPair tinyxml2::XMLAttribute::*;
  friend Type Exposed(AttributeValue);
};
struct NodeValue {
  using Type = tinyxml2::StrPair tinyxml2::XMLNode::*;
  friend Type Exposed(NodeValue);
};
struct PairFlags {
  using Type = int tinyxml2::StrPair::*;
  friend Type Exposed(PairFlags);
};
struct PairStart {
  using Type = char* tinyxml2::StrPair::*;
  friend Type Exposed(PairStart);
};
struct PairEnd {
  using Type = char* tinyxml2::StrPair::*;
  friend Type Exposed(PairEnd);
};

#if TINYXML2_MAJOR_VERSION == 9
#define QORV_XML_PEEK 1

// Exposed(Tag{}) gives the member pointer the instantiation below names.
template <typename Tag, typename Tag::Type kMember>
struct Expose {
  friend typename Tag::Type Exposed(Tag) { return kMember; }
};

template struct Expose<AttributeName, &tinyxml2::XMLAttribute::_name>;
template struct Expose<AttributeValue, &tinyxml2::XMLAttribute::_value>;
template struct Expose<NodeValue, &tinyxml2::XMLNode::_value>;
template struct Expose<PairFlags, &tinyxml2::StrPair::_flags>;
template struct Expose<PairStart, &tinyxml2::StrPair::_start>;
template struct Expose<PairEnd, &tinyxml2::StrPair::_end>;

// tinyxml2's mark of a string not yet read (its private NEEDS_FLUSH).
constexpr int kUnread = 0x100;
constexpr int kEntitiesAndLineEnds =
    tinyxml2::StrPair::NEEDS_ENTITY_PROCESSING | tinyxml2::StrPair::NEEDS_NEWLINE_NORMALIZATION;

bool PeekHolds();

// What the string's state says, without the check at first use: its parsed
// text while it is unread and its first read would at most replace entities
// and line ends (false otherwise), and whether it has been read.
bool UnreadSpan(const tinyxml2::StrPair& pair, std::string_view& text) {
  const int flags = pair.*Exposed(PairFlags{});
  if ((flags & kUnread) == 0 || (flags & ~(kUnread | kEntitiesAndLineEnds)) != 0) {
    return false;
  }
  const char* start = pair.*Exposed(PairStart{});
  text = std::string_view(start, static_cast<size_t>(pair.*Exposed(PairEnd{}) - start));
  return true;
}

bool IsRead(const tinyxml2::StrPair& pair) { return (pair.*Exposed(PairFlags{}) & kUnread) == 0; }

// The string's text when it was parsed and not yet read and its first read
// would change nothing; false otherwise.
bool UnreadText(const tinyxml2::StrPair& pair, std::string_view& text) {
  std::string_view span;
  if (!PeekHolds() || !UnreadSpan(pair, span)) {
    return false;
  }
  if ((pair.*Exposed(PairFlags{}) & kEntitiesAndLineEnds) != 0 &&
      (span.find('&') != std::string_view::npos || span.find('\r') != std::string_view::npos)) {
    return false;
  }
  text = span;
  return true;
}

// The string's text once it has been read (or set): its start, up to the
// end mark; null while it is unread.
const char* ReadText(const tinyxml2::StrPair& pair) {
  return PeekHolds() && IsRead(pair) ? pair.*Exposed(PairStart{}) : nullptr;
}

// Whether the library loaded at run time keeps its strings as described
// above: a small document is parsed once and every step checked against
// what tinyxml2 itself reads. A library whose private state means
// something else reads every value through tinyxml2, as before.
bool CheckPeek() {
  tinyxml2::XMLDocument document(true, tinyxml2::PRESERVE_WHITESPACE);
  if (document.Parse("<a name=\"plain text\" other=\"x&amp;y\">t</a>") != tinyxml2::XML_SUCCESS) {
    return false;
  }
  const tinyxml2::XMLElement* root = document.RootElement();
  const tinyxml2::XMLAttribute* plain = root != nullptr ? root->FirstAttribute() : nullptr;
  const tinyxml2::XMLAttribute* other = plain != nullptr ? plain->Next() : nullptr;
  if (other == nullptr || root->FirstChild() == nullptr) {
    return false;
  }
  std::string_view text;
  const tinyxml2::StrPair& name = plain->*Exposed(AttributeName{});
  const tinyxml2::StrPair& value = plain->*Exposed(AttributeValue{});
  const tinyxml2::StrPair& entity = other->*Exposed(AttributeValue{});
  const bool nameRead = IsRead(name) && std::strcmp(name.*Exposed(PairStart{}), "name") == 0;
  const bool valueUnread = UnreadSpan(value, text) && text == "plain text";
  const bool entityUnread = UnreadSpan(entity, text) && text == "x&amp;y";
  const bool textUnread = UnreadSpan(root->FirstChild()->*Exposed(NodeValue{}), text) && text == "t";
  // Once read, the strings are marked read and hold what tinyxml2 gives.
  const bool valueRead = std::strcmp(plain->Value(), "plain text") == 0 && IsRead(value) &&
                         value.*Exposed(PairStart{}) == plain->Value();
  const bool entityRead = std::strcmp(other->Value(), "x&y") == 0 && IsRead(entity);
  return nameRead && valueUnread && entityUnread && textUnread && valueRead && entityRead;
}

bool PeekHolds() {
  static const bool holds = CheckPeek();
  return holds;
}

#endif

// The value of an attribute (Tag AttributeValue) or a node (NodeValue) as
// its Value() gives it.
template <typename Tag, typename Owner>
std::string_view ValueOf(const Owner* owner) {
#if defined(QORV_XML_PEEK)
  std::string_view text;
  if (UnreadText(owner->*Exposed(Tag{}), text)) {
    return text;
  }
#endif
  return owner->Value();
}

// Whether the attribute's name is the name, as FindAttribute compares them.
// The parser reads every name (it looks for an earlier attribute of the
// same name), so a name is read text, compared here without a call to
// tinyxml2, and only past a first letter that matches.
bool NameIs(const tinyxml2::XMLAttribute* attribute, const char* name) {
#if defined(QORV_XML_PEEK)
  if (const char* read = ReadText(attribute->*Exposed(AttributeName{}))) {
    return read[0] == name[0] && (name[0] == 0 || std::strcmp(read + 1, name + 1) == 0);
  }
#endif
  return std::strcmp(attribute->Name(), name) == 0;
}

}  // namespace qorv_xml_peek

namespace {
thread_local CQorvXmlReadInOrder* t_readInOrder = nullptr;
}  // namespace

CQorvXmlReadInOrder::CQorvXmlReadInOrder(const tinyxml2::XMLElement* element)
    : m_element(element), m_outer(t_readInOrder) {
  t_readInOrder = this;
}

CQorvXmlReadInOrder::~CQorvXmlReadInOrder() { t_readInOrder = m_outer; }

CQorvXmlReadInOrder* CQorvXmlReadInOrder::For(const tinyxml2::XMLElement* element) {
  CQorvXmlReadInOrder* top = t_readInOrder;
  return top != nullptr && top->m_element == element ? top : nullptr;
}

bool QorvXmlReadsInPlace() {
#if defined(QORV_XML_PEEK)
  return qorv_xml_peek::PeekHolds();
#else
  return false;
#endif
}

namespace {

// The element's attribute of that name, as FindAttribute finds it, the
// names compared without their first-read pass. In a CQorvXmlReadInOrder
// scope of the element the walk starts after the last attribute found and
// goes round once (the names are unique, so the first match is the match).
const tinyxml2::XMLAttribute* FindAttr(const XMLElement* element, std::u16string_view name) {
  if (element == nullptr) {
    return nullptr;
  }
  const NameUtf8 wanted(name);
  CQorvXmlReadInOrder* order = CQorvXmlReadInOrder::For(element);
  const tinyxml2::XMLAttribute* start = order != nullptr ? order->Next() : nullptr;
  for (const tinyxml2::XMLAttribute* attribute = start; attribute != nullptr; attribute = attribute->Next()) {
    if (qorv_xml_peek::NameIs(attribute, wanted.c_str())) {
      order->Found(attribute);
      return attribute;
    }
  }
  for (const tinyxml2::XMLAttribute* attribute = element->FirstAttribute(); attribute != start;
       attribute = attribute->Next()) {
    if (qorv_xml_peek::NameIs(attribute, wanted.c_str())) {
      if (order != nullptr) {
        order->Found(attribute);
      }
      return attribute;
    }
  }
  return nullptr;
}

const char* AttrText(const XMLElement* element, std::u16string_view name) {
  const tinyxml2::XMLAttribute* attribute = FindAttr(element, name);
  return attribute == nullptr ? nullptr : attribute->Value();
}

bool SetAttrUtf8(XMLElement* element, std::u16string_view name, const char* value) {
  if (element == nullptr) {
    return false;
  }
  element->SetAttribute(NameUtf8(name).c_str(), value);
  return true;
}

// The decimal text of a whole number, on the stack.
struct DecimalText {
  explicit DecimalText(int64_t value) {
    *std::to_chars(text, text + sizeof text - 1, value).ptr = 0;
  }
  char text[24];
};

// A missing or empty attribute gives the default, any other text the
// number it starts with.
template <typename T>
T ReadAttrNumber(const XMLElement* element, std::u16string_view name, T defaultValue,
                 T (*read)(const char*)) {
  const char* text = AttrText(element, name);
  if (text == nullptr || *text == 0) {
    return defaultValue;
  }
  return read(text);
}

bool SameText(const std::u16string& a, std::u16string_view b, bool caseSensitive) {
  if (caseSensitive) {
    return a == b;
  }
  return CQorvStrings::LowerCaseLocale(a) == CQorvStrings::LowerCaseLocale(std::u16string(b));
}

}  // namespace

// ---------------------------------------------------------------------------
// The structure guard

namespace {

// The guard's pass; nodes (when given) := the elements and attributes
// counted, which is what a parse of the text puts into the document's
// pools.
bool WithinLimits(std::string_view text, const QorvXmlLimits& limits, int64_t* nodes) {
  const size_t size = text.size();
  int64_t elements = 0;
  int64_t allAttributes = 0;
  int64_t work = 0;
  int32_t depth = 0;
  size_t at = 0;
  // Moves past the next occurrence of the closing text; false when there is
  // none (the parser fails on such text too, and nothing more is counted).
  auto skipPast = [&](std::string_view closing) {
    size_t found = text.find(closing, at);
    if (found == std::string_view::npos) {
      at = size;
      return false;
    }
    at = found + closing.size();
    return true;
  };
  while (at < size) {
    size_t open = text.find('<', at);
    if (open == std::string_view::npos) {
      break;
    }
    at = open + 1;
    std::string_view rest = text.substr(at);
    if (rest.starts_with("!--")) {
      at += 3;
      skipPast("-->");
    } else if (rest.starts_with("![CDATA[")) {
      at += 8;
      skipPast("]]>");
    } else if (rest.starts_with("?")) {
      skipPast("?>");
    } else if (rest.starts_with("!")) {
      skipPast(">");
    } else if (rest.starts_with("/")) {
      if (depth > 0) {
        --depth;
      }
      skipPast(">");
    } else {
      if (++elements > limits.maxElements) {
        return false;
      }
      int32_t attributes = 0;
      char quote = 0;
      bool closed = false;
      bool empty = false;
      for (; at < size; ++at) {
        char c = text[at];
        if (quote != 0) {
          // A quoted value is passed in one search for its closing quote.
          const size_t end = text.find(quote, at);
          if (end == std::string_view::npos) {
            at = size;
            break;
          }
          at = end;
          quote = 0;
        } else if (c == '"' || c == '\'') {
          quote = c;
        } else if (c == '=') {
          // Each new attribute is compared with every one before it.
          work += attributes;
          ++allAttributes;
          if (++attributes > limits.maxAttributes || work > limits.maxAttributeWork) {
            return false;
          }
        } else if (c == '>') {
          empty = at > open + 1 && text[at - 1] == '/';
          closed = true;
          ++at;
          break;
        }
      }
      if (closed && !empty && ++depth > limits.maxDepth) {
        return false;
      }
    }
  }
  if (nodes != nullptr) {
    *nodes = elements + allAttributes;
  }
  return true;
}

}  // namespace

bool QorvXmlWithinLimits(std::string_view text, const QorvXmlLimits& limits) {
  return WithinLimits(text, limits, nullptr);
}

// ---------------------------------------------------------------------------
// CQorvTinyXmlDoc

CQorvTinyXmlDoc::CQorvTinyXmlDoc() {
  Init();
}

CQorvTinyXmlDoc::CQorvTinyXmlDoc(const std::u16string& charset, bool compact) {
  Init();
  m_compact = compact;
  SetDeclaration(charset);
}

CQorvTinyXmlDoc::~CQorvTinyXmlDoc() {
  delete m_document;
}

void CQorvTinyXmlDoc::Renew(bool compact) {
  Init();
  m_compact = compact;
  m_limits = kQorvXmlDefaultLimits;
  m_measured = false;
  if (m_document != nullptr) {
    // The document's own Clear deletes nodes made and never placed too,
    // the error and the parsed text; its node pools stay.
    m_document->Clear();
    m_document->SetBOM(true);
  }
}

void CQorvTinyXmlDoc::Measured(int64_t nodes) {
  m_mostNodes = std::max(m_mostNodes, nodes);
  m_measured = true;
}

void CQorvTinyXmlDoc::Init() {
  m_compact = false;
  if (m_document == nullptr) {
    m_document = new (std::nothrow) tinyxml2::XMLDocument(true, tinyxml2::PRESERVE_WHITESPACE);
    if (m_document != nullptr) {
      m_document->SetBOM(true);
    }
  }
}

bool CQorvTinyXmlDoc::AddRootElement(std::u16string_view name, XMLElement*& element) {
  element = nullptr;
  if (m_document == nullptr) {
    return false;
  }
  element = m_document->NewElement(NameUtf8(name).c_str());
  m_document->InsertEndChild(element);
  return element != nullptr;
}

void CQorvTinyXmlDoc::GetRootElement(XMLElement*& element) const {
  element = m_document == nullptr ? nullptr : m_document->FirstChildElement();
}

XMLElement* CQorvTinyXmlDoc::GetRootElement() const {
  XMLElement* element = nullptr;
  GetRootElement(element);
  return element;
}

void CQorvTinyXmlDoc::Clear() {
  if (m_document != nullptr) {
    m_document->DeleteChildren();
  }
}

void CQorvTinyXmlDoc::Release() {
  const bool compact = m_compact;
  delete m_document;
  m_document = nullptr;
  Init();
  m_compact = compact;
}

bool CQorvTinyXmlDoc::SetDeclaration(const std::u16string& charset) {
  if (m_document == nullptr) {
    return false;
  }
  XMLNode* first = m_document->FirstChild();
  XMLDeclaration* declaration = first == nullptr ? nullptr : first->ToDeclaration();
  std::string text;
  if (!charset.empty()) {
    text = "xml version=\"1.0\" encoding=\"" + Utf8Of(charset) + "\"";
  }
  if (declaration != nullptr) {
    if (charset.empty()) {
      m_document->DeleteNode(declaration);
    } else {
      declaration->SetValue(text.c_str());
    }
    return true;
  }
  if (charset.empty()) {
    return true;
  }
  declaration = m_document->NewDeclaration(text.c_str());
  if (declaration == nullptr) {
    return false;
  }
  m_document->InsertFirstChild(declaration);
  return true;
}

std::u16string CQorvTinyXmlDoc::ExtractEncoding(const std::u16string& text,
                                                const std::u16string& defaultEncoding) {
  // Lower-casing keeps every code unit in place, so positions found in the
  // lower-cased text hold in the original.
  size_t at = CQorvStrings::LowerCaseLocale(text).find(u"encoding=");
  if (at == std::u16string::npos) {
    return defaultEncoding;
  }
  size_t start = at + 9;
  while (start < text.size() && IsEncodingDelimiter(text[start])) {
    ++start;
  }
  size_t end = start;
  while (end < text.size() && !IsEncodingDelimiter(text[end])) {
    ++end;
  }
  if (end == start) {
    return defaultEncoding;
  }
  return text.substr(start, end - start);
}

std::u16string CQorvTinyXmlDoc::GetDeclaredEncoding(const std::u16string& defaultEncoding) const {
  const XMLNode* first = m_document == nullptr ? nullptr : m_document->FirstChild();
  const XMLDeclaration* declaration = first == nullptr ? nullptr : first->ToDeclaration();
  if (declaration == nullptr) {
    return defaultEncoding;
  }
  return ExtractEncoding(TextOf(declaration->Value()), defaultEncoding);
}

std::u16string CQorvTinyXmlDoc::GetEncoding() const {
  return GetDeclaredEncoding(u"UTF-8");
}

bool CQorvTinyXmlDoc::ParseUtf8(const char* bytes, int32_t count, std::u16string& error) {
  if (m_document == nullptr) {
    return Fail(error, kNotInitialed);
  }
  if (count < 0 || (bytes == nullptr && count > 0)) {
    return Fail(error, kParseFailed);
  }
  int64_t nodes = 0;
  if (count > 0 && !WithinLimits(std::string_view(bytes, static_cast<size_t>(count)), m_limits,
                                 &nodes)) {
    m_document->Clear();
    return Fail(error, kParseFailed);
  }
  Measured(nodes);
  if (m_document->Parse(bytes == nullptr ? "" : bytes, static_cast<size_t>(count)) !=
      tinyxml2::XML_SUCCESS) {
    return Fail(error, kParseFailed);
  }
  return true;
}

bool CQorvTinyXmlDoc::ParseString(const std::u16string& text, std::u16string& error) {
  std::string bytes;
  if (!CQorvStrings::StringToUtf8(text, bytes)) {
    return Fail(error, kConvertFailed);
  }
  return ParseUtf8(bytes.data(), static_cast<int32_t>(bytes.size()), error);
}

bool CQorvTinyXmlDoc::ParseWide(const char16_t* text, int32_t count, std::u16string& error) {
  std::string bytes;
  if (count < 0 || !CQorvStrings::WideToUtf8(text, count, bytes)) {
    return Fail(error, kConvertFailed);
  }
  return ParseUtf8(bytes.data(), static_cast<int32_t>(bytes.size()), error);
}

bool CQorvTinyXmlDoc::ParseCodePage(uint32_t codePage, const char* bytes, int32_t count,
                                    std::u16string& error) {
  std::u16string text;
  if (count < 0 || !CQorvStrings::CodePageToString(codePage, bytes, count, text)) {
    return Fail(error, kConvertFailed);
  }
  return ParseString(text, error);
}

bool CQorvTinyXmlDoc::ParseAnsi(const char* bytes, int32_t count, std::u16string& error) {
  std::string utf8;
  if (count < 0 || !CQorvStrings::AnsiToUtf8(bytes, count, utf8)) {
    return Fail(error, kConvertFailed);
  }
  return ParseUtf8(utf8.data(), static_cast<int32_t>(utf8.size()), error);
}

bool CQorvTinyXmlDoc::PrintUtf8(std::string& out, std::u16string& error) {
  out.clear();
  if (m_document == nullptr) {
    return Fail(error, kNotInitialed);
  }
  try {
    tinyxml2::XMLPrinter printer(nullptr, m_compact);
    bool bom = m_document->HasBOM();
    m_document->SetBOM(false);
    m_document->Print(&printer);
    m_document->SetBOM(bom);
    // CStrSize counts the terminating NUL.
    out.assign(printer.CStr(), printer.CStrSize() > 0 ? printer.CStrSize() - 1 : 0);
  } catch (const std::bad_alloc&) {
    out.clear();
    return Fail(error, kMemoryNotEnough);
  }
  if (m_document->Error()) {
    return Fail(error, kOutputFailed);
  }
  return true;
}

// Prints the document as UTF-8, then converts the text into `out`.
template <typename Out, typename Convert>
bool PrintConverted(CQorvTinyXmlDoc& doc, Out& out, std::u16string& error, Convert convert) {
  out.clear();
  std::string utf8;
  if (!doc.PrintUtf8(utf8, error)) {
    return false;
  }
  if (!convert(utf8, out)) {
    out.clear();
    return Fail(error, kConvertFailed);
  }
  return true;
}

bool CQorvTinyXmlDoc::PrintString(std::u16string& out, std::u16string& error) {
  return PrintConverted(*this, out, error, [](const std::string& utf8, std::u16string& text) {
    return CQorvStrings::Utf8TextToString(utf8, text);
  });
}

bool CQorvTinyXmlDoc::PrintAnsi(std::string& out, std::u16string& error) {
  return PrintConverted(*this, out, error, [](const std::string& utf8, std::string& bytes) {
    return CQorvStrings::Utf8ToAnsi(utf8.data(), static_cast<int32_t>(utf8.size()), bytes);
  });
}

bool CQorvTinyXmlDoc::PrintCodePage(uint32_t codePage, std::string& out, std::u16string& error) {
  out.clear();
  std::u16string text;
  if (!PrintString(text, error)) {
    return false;
  }
  if (!CQorvStrings::WideToCodePage(codePage, text.data(), static_cast<int32_t>(text.size()),
                                    out)) {
    return Fail(error, kConvertFailed);
  }
  return true;
}

bool CQorvTinyXmlDoc::LoadFromStream(CQorvStream& stream, std::u16string& error) {
  stream.Seek(0, 0);
  std::u16string firstLine;
  std::u16string encoding;
  if (stream.ReadLine(false, firstLine, kFirstLineLimit)) {
    encoding = ExtractEncoding(firstLine, u"UTF-8");
  }
  const char* bytes = reinterpret_cast<const char*>(stream.data);
  if (stream.size > static_cast<uint32_t>(INT32_MAX)) {
    return Fail(error, kParseFailed);
  }
  auto size = static_cast<int32_t>(stream.size);
  switch (CharsetOf(encoding)) {
    case Charset::Ansi:
      return ParseAnsi(bytes, size, error);
    case Charset::Western:
      return ParseCodePage(kCodePageWestern, bytes, size, error);
    case Charset::Utf16: {
      std::u16string units(static_cast<size_t>(size / 2), u'\0');
      if (!units.empty()) {
        std::memcpy(units.data(), bytes, units.size() * sizeof(char16_t));
      }
      return ParseWide(units.data(), static_cast<int32_t>(units.size()), error);
    }
    case Charset::Gbk:
      return ParseCodePage(kCodePageGbk, bytes, size, error);
    case Charset::Big5:
      return ParseCodePage(kCodePageBig5, bytes, size, error);
    case Charset::Utf8:
      break;
  }
  return ParseUtf8(bytes, size, error);
}

bool CQorvTinyXmlDoc::SaveToStream(CQorvStream& stream, std::u16string& error) {
  stream.Clear();
  std::string bytes;
  if (!PrintDeclared(bytes, error)) {
    return false;
  }
  if (bytes.size() > UINT32_MAX ||
      stream.Write(bytes.data(), static_cast<uint32_t>(bytes.size())) != bytes.size()) {
    return Fail(error, kWriteStreamFailed);
  }
  error.clear();
  return true;
}

bool CQorvTinyXmlDoc::PrintDeclared(std::string& bytes, std::u16string& error) {
  bytes.clear();
  if (m_document == nullptr) {
    return Fail(error, kNotInitialed);
  }
  bool printed = false;
  switch (CharsetOf(GetEncoding())) {
    case Charset::Utf16: {
      std::u16string text;
      printed = PrintString(text, error);
      // Little-endian code units, whatever the machine's own order.
      bytes.reserve(text.size() * 2);
      for (char16_t unit : text) {
        bytes += static_cast<char>(unit & 0xFF);
        bytes += static_cast<char>(unit >> 8);
      }
      break;
    }
    case Charset::Ansi:
      printed = PrintAnsi(bytes, error);
      break;
    case Charset::Western:
      printed = PrintCodePage(kCodePageWestern, bytes, error);
      break;
    case Charset::Gbk:
      printed = PrintCodePage(kCodePageGbk, bytes, error);
      break;
    case Charset::Big5:
      printed = PrintCodePage(kCodePageBig5, bytes, error);
      break;
    case Charset::Utf8:
      printed = PrintUtf8(bytes, error);
      break;
  }
  return printed;
}

// A kept printer that counts the elements and attributes it prints.
class CQorvXmlPrintBuffer::Printer : public tinyxml2::XMLPrinter {
public:
  explicit Printer(bool compact) : XMLPrinter(nullptr, compact) {}
  using XMLPrinter::VisitEnter;
  bool VisitEnter(const XMLElement& element, const tinyxml2::XMLAttribute* attribute) override {
    ++nodes;
    for (const tinyxml2::XMLAttribute* a = attribute; a != nullptr; a = a->Next()) {
      ++nodes;
    }
    return XMLPrinter::VisitEnter(element, attribute);
  }
  int64_t nodes = 0;
};

CQorvXmlPrintBuffer::CQorvXmlPrintBuffer() = default;
CQorvXmlPrintBuffer::~CQorvXmlPrintBuffer() = default;

CQorvXmlPrintBuffer::Printer& CQorvXmlPrintBuffer::PrinterFor(bool compact) {
  std::unique_ptr<Printer>& printer = compact ? m_compact : m_indented;
  if (!printer) {
    printer = std::make_unique<Printer>(compact);
  }
  return *printer;
}

void CQorvXmlPrintBuffer::Trim(size_t keepBytes) {
  for (std::unique_ptr<Printer>* printer : {&m_compact, &m_indented}) {
    if (*printer && static_cast<size_t>((*printer)->CStrSize()) > keepBytes) {
      printer->reset();
    }
  }
  if (m_converted.capacity() > keepBytes) {
    std::string().swap(m_converted);
  }
  m_bytes = {};
}

bool CQorvTinyXmlDoc::PrintInto(CQorvXmlPrintBuffer& buffer, std::u16string& error) {
  buffer.m_bytes = {};
  if (m_document == nullptr) {
    return Fail(error, kNotInitialed);
  }
  // Without a declaration (every protocol document) the text is UTF-8,
  // printed straight into the kept room; another character set is
  // converted as SaveToStream converts it.
  const XMLNode* first = m_document->FirstChild();
  if (first != nullptr && first->ToDeclaration() != nullptr &&
      CharsetOf(GetEncoding()) != Charset::Utf8) {
    if (!PrintDeclared(buffer.m_converted, error)) {
      return false;
    }
    buffer.m_bytes = buffer.m_converted;
    error.clear();
    return true;
  }
  try {
    CQorvXmlPrintBuffer::Printer& printer = buffer.PrinterFor(m_compact);
    printer.ClearBuffer();
    printer.nodes = 0;
    const bool bom = m_document->HasBOM();
    m_document->SetBOM(false);
    m_document->Print(&printer);
    m_document->SetBOM(bom);
    if (m_document->Error()) {
      return Fail(error, kOutputFailed);
    }
    // CStrSize counts the terminating NUL.
    buffer.m_bytes = std::string_view(printer.CStr(), printer.CStrSize() > 0 ? printer.CStrSize() - 1 : 0);
    Measured(printer.nodes);
  } catch (const std::bad_alloc&) {
    buffer.Trim(0);
    return Fail(error, kMemoryNotEnough);
  }
  error.clear();
  return true;
}

bool CQorvTinyXmlDoc::LoadFromFile(const std::u16string& path, std::u16string& error) {
  CQorvStream stream;
  if (!stream.LoadFromFile(path)) {
    return Fail(error, kLoadFileFailed);
  }
  return LoadFromStream(stream, error);
}

// ---------------------------------------------------------------------------
// General number text

std::u16string FormatGeneralNumber(double value) {
  if (std::isnan(value)) {
    return u"NAN";
  }
  if (std::isinf(value)) {
    return value > 0 ? u"INF" : u"-INF";
  }
  if (value == 0) {
    return u"0";
  }
  // 15 significant digits in scientific form: d.ddddddddddddddde[+-]x.
  char buffer[64];
  auto result = std::to_chars(buffer, buffer + sizeof(buffer), std::fabs(value),
                              std::chars_format::scientific, 14);
  std::string text(buffer, result.ptr);
  size_t e = text.find('e');
  std::string digits;
  for (size_t i = 0; i < e; ++i) {
    if (text[i] != '.') {
      digits += text[i];
    }
  }
  while (digits.size() > 1 && digits.back() == '0') {
    digits.pop_back();
  }
  int exponent = 0;
  bool negativeExponent = text[e + 1] == '-';
  for (size_t i = e + 2; i < text.size(); ++i) {
    exponent = exponent * 10 + (text[i] - '0');
  }
  if (negativeExponent) {
    exponent = -exponent;
  }

  std::string out = value < 0 ? "-" : "";
  if (exponent >= -5 && exponent < 15) {
    if (exponent >= 0) {
      auto wholeDigits = static_cast<size_t>(exponent) + 1;
      if (digits.size() <= wholeDigits) {
        out += digits + std::string(wholeDigits - digits.size(), '0');
      } else {
        out += digits.substr(0, wholeDigits) + "." + digits.substr(wholeDigits);
      }
    } else {
      out += "0." + std::string(static_cast<size_t>(-exponent - 1), '0') + digits;
    }
  } else {
    out += digits.substr(0, 1);
    if (digits.size() > 1) {
      out += "." + digits.substr(1);
    }
    out += "E" + std::to_string(exponent);
  }
  return FromUtf8(out);
}

// ---------------------------------------------------------------------------
// Element helpers

void XmlGetAttr(const XMLElement* element, std::u16string_view name, std::u16string& out) {
  // Straight into the caller's text, whose room is kept.
  const tinyxml2::XMLAttribute* attribute = FindAttr(element, name);
  if (attribute == nullptr) {
    out.clear();
    return;
  }
  DecodeInto(qorv_xml_peek::ValueOf<qorv_xml_peek::AttributeValue>(attribute), out);
}

bool XmlSetAttr(XMLElement* element, std::u16string_view name, std::u16string_view value) {
  return element != nullptr && SetAttrUtf8(element, name, ValueUtf8(value).c_str());
}

int32_t XmlGetAttrInt(const XMLElement* element, std::u16string_view name, int32_t defaultValue) {
  return ReadAttrNumber(element, name, defaultValue, CQorvStrings::Utf8ToInt);
}

bool XmlSetAttrInt(XMLElement* element, std::u16string_view name, int32_t value) {
  return SetAttrUtf8(element, name, DecimalText(value).text);
}

int64_t XmlGetAttrInt64(const XMLElement* element, std::u16string_view name, int64_t defaultValue) {
  return ReadAttrNumber(element, name, defaultValue, CQorvStrings::Utf8ToInt64);
}

bool XmlSetAttrInt64(XMLElement* element, std::u16string_view name, int64_t value) {
  return SetAttrUtf8(element, name, DecimalText(value).text);
}

long double XmlGetAttrReal(const XMLElement* element, std::u16string_view name) {
  const char* text = AttrText(element, name);
  return text == nullptr ? 0.0L : CQorvStrings::StringToFloat(TextOf(text));
}

double XmlGetAttrDouble(const XMLElement* element, std::u16string_view name) {
  // A number beyond the range of a double (an overflow reads as the largest
  // long double) is clamped to the largest double: converting it would be
  // undefined, and the infinity it gives in practice is written back as
  // "INF", which reads as 0.
  constexpr long double kLargest = std::numeric_limits<double>::max();
  return static_cast<double>(std::clamp(XmlGetAttrReal(element, name), -kLargest, kLargest));
}

bool XmlSetAttrReal(XMLElement* element, std::u16string_view name, double value) {
  return XmlSetAttr(element, name, FormatGeneralNumber(value));
}

bool XmlSetAttrDateTime(XMLElement* element, std::u16string_view name, double value) {
  return XmlSetAttrReal(element, name, value);
}

double XmlGetAttrDate(const XMLElement* element, std::u16string_view name) {
  const char* text = AttrText(element, name);
  return text == nullptr ? 0.0 : static_cast<double>(CQorvStrings::StringToInt(TextOf(text)));
}

bool XmlSetAttrDate(XMLElement* element, std::u16string_view name, double value) {
  double days = std::trunc(value);
  // Day numbers outside any calendar the system uses are clamped, never
  // converted with undefined results.
  if (!(days > -2147483648.0)) {
    days = -2147483648.0;
  } else if (days > 2147483647.0) {
    days = 2147483647.0;
  }
  return SetAttrUtf8(element, name, DecimalText(static_cast<int64_t>(days)).text);
}

bool XmlGetAttrBool(const XMLElement* element, std::u16string_view name) {
  const char* text = AttrText(element, name);
  if (text == nullptr) {
    return false;
  }
  // The two texts every writer writes; any other goes the whole way.
  if (std::strcmp(text, "true") == 0) {
    return true;
  }
  if (std::strcmp(text, "false") == 0) {
    return false;
  }
  return CQorvVariant::StrToBool(TextOf(text));
}

bool XmlSetAttrBool(XMLElement* element, std::u16string_view name, bool value) {
  return XmlSetAttr(element, name, CQorvVariant::BoolToStr(value));
}

void XmlGetName(const XMLElement* element, std::u16string& out) {
  out = element == nullptr ? std::u16string() : TextOf(element->Name());
}

std::u16string XmlGetName(const XMLElement* element) {
  std::u16string out;
  XmlGetName(element, out);
  return out;
}

bool XmlSetText(XMLElement* element, std::u16string_view text) {
  if (element == nullptr) {
    return false;
  }
  element->SetText(ValueUtf8(text).c_str());
  return true;
}

bool XmlHasText(const XMLElement* element) {
  return element != nullptr && element->FirstChild() != nullptr &&
         element->FirstChild()->ToText() != nullptr;
}

bool XmlGetText(const XMLElement* element, std::u16string& out) {
  if (!XmlHasText(element)) {
    out.clear();
    return false;
  }
  DecodeInto(qorv_xml_peek::ValueOf<qorv_xml_peek::NodeValue>(element->FirstChild()), out);
  return true;
}

bool XmlAddChild(XMLElement* element, std::u16string_view name, XMLElement*& child) {
  child = element == nullptr ? nullptr : element->InsertNewChildElement(NameUtf8(name).c_str());
  return child != nullptr;
}

bool XmlFindChild(const XMLElement* element, bool caseSensitive, std::u16string_view name,
                  XMLNode*& node, const char16_t* text) {
  node = nullptr;
  if (element == nullptr) {
    return false;
  }
  for (const XMLNode* child = element->FirstChild(); child != nullptr;
       child = child->NextSibling()) {
    if (!SameText(TextOf(child->Value()), name, caseSensitive)) {
      continue;
    }
    if (text != nullptr) {
      const XMLNode* first = child->FirstChild();
      std::u16string content =
          first != nullptr && first->ToText() != nullptr ? TextOf(first->Value()) : std::u16string();
      if (!SameText(content, text, caseSensitive)) {
        continue;
      }
    }
    // The node belongs to the caller's document; the helper only searched.
    node = const_cast<XMLNode*>(child);
    return true;
  }
  return false;
}

bool IsFileDbDriverType(int32_t driverType) {
  return driverType == 1;
}
