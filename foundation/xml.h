// XML documents (a tinyxml2 document behind CQorvTinyXmlDoc) and the helpers
// that read and write names, attributes and texts of elements with the
// system's conversions: UTF-16 text in the program, UTF-8 in the document,
// decimal numbers, "true"/"false", date-times as day numbers.
//
// A document is saved to and loaded from bytes in the character set its
// declaration names:
//   "UTF-16"         UTF-16 little-endian code units, no byte-order mark
//   "ISO-8859-1"     the ANSI code page (CQorvStrings::GetAnsiCodePage);
//                    where that is UTF-8 (the default here), Windows-1252,
//                    the superset of ISO-8859-1 that such files are
//                    written in, so that their letters from 0x80 up stay
//   "windows-1252"   code page 1252
//   "GB2312", "GBK"  code page 936
//   "BIG5"           code page 950
//   any other, none  UTF-8, no byte-order mark
//
// The helpers accept a null element and then change nothing and return
// false, null, the default, 0 or the empty text, so callers can chain them
// over a missing element. A document and its elements belong to one thread
// at a time.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include <tinyxml2.h>

class CQorvStream;
class CQorvXmlPrintBuffer;

// How much structure a document read from outside may hold. tinyxml2 checks
// each new attribute against every earlier one of its element, so a parse
// costs the square of the attributes of an element; the guard counts before
// parsing, in one linear pass, and refuses what no real document needs.
struct QorvXmlLimits {
  int64_t maxElements;            // start tags in the whole document
  int32_t maxAttributes;          // attributes of one element
  int64_t maxAttributeWork;       // sum over elements of n * (n - 1) / 2
  int32_t maxDepth;               // elements open at once
};

// Every document unless told otherwise: requests of logged-in sessions,
// answers, uploaded article files, settings files. Fits a tree of well over
// 100,000 articles.
constexpr QorvXmlLimits kQorvXmlDefaultLimits{2000000, 256, 64000000, 100};
// Requests of a session that has not logged in ("login", "test_alive"):
// one element with the attributes of a user record.
constexpr QorvXmlLimits kQorvXmlLoginLimits{16, 64, 4096, 8};

// One linear pass over UTF-8 (or any ASCII-compatible) XML text: false when
// it holds more elements, attributes of one element, attribute work or
// nesting than the limits allow. Comments, CDATA sections, processing
// instructions and quoted attribute values are skipped as the parser skips
// them; every attribute needs one '=' outside quotes, so the count never
// falls below what the parser would build.
bool QorvXmlWithinLimits(std::string_view text, const QorvXmlLimits& limits);

// Whether unread attribute values and texts are taken where they lie in the
// parsed text (tinyxml2 9, whose string state was checked once against what
// it reads itself) instead of through tinyxml2's first-read pass.
bool QorvXmlReadsInPlace();

class CQorvTinyXmlDoc {
public:
  // An empty document (no declaration), printed indented.
  CQorvTinyXmlDoc();
  // An empty document whose declaration names the charset (none for an
  // empty charset), printed compact or indented after the flag.
  CQorvTinyXmlDoc(const std::u16string& charset, bool compact);
  ~CQorvTinyXmlDoc();
  CQorvTinyXmlDoc(const CQorvTinyXmlDoc&) = delete;
  CQorvTinyXmlDoc& operator=(const CQorvTinyXmlDoc&) = delete;

  // compact := false; creates the document when there is none (entities
  // processed, whitespace preserved, byte-order-mark flag set).
  void Init();
  // Makes the document what a new one without a charset is, printed
  // compact or indented after the flag: no node (nor one made and never
  // placed), no parse error, no parsed text, the default limits. The
  // blocks its nodes came from stay, so that the next document built or
  // parsed in it makes none: a document kept for the next exchange.
  void Renew(bool compact);
  // The most elements and attributes the document held as counted when it
  // was last parsed or printed, the largest since it was made; -1 when it
  // was neither parsed nor printed since the last Renew (what it holds is
  // then not known). Tells whether its blocks are small enough to keep.
  int64_t GetMostNodes() const { return m_measured ? m_mostNodes : -1; }
  tinyxml2::XMLDocument* GetDocument() const { return m_document; }
  bool IsCompact() const { return m_compact; }
  void SetCompact(bool compact) { m_compact = compact; }
  // The limits every parse checks first (kQorvXmlDefaultLimits until set);
  // text beyond them fails as text that does not parse.
  const QorvXmlLimits& GetLimits() const { return m_limits; }
  void SetLimits(const QorvXmlLimits& limits) { m_limits = limits; }

  // A new element appended as the document's last child; false and null
  // when there is no document.
  bool AddRootElement(std::u16string_view name, tinyxml2::XMLElement*& element);
  // The document's first child element, or null.
  void GetRootElement(tinyxml2::XMLElement*& element) const;
  tinyxml2::XMLElement* GetRootElement() const;
  // Deletes every node, the declaration included.
  void Clear();
  // The same, and gives back the memory the XML library keeps for the next
  // nodes of the document (Clear keeps it until the document is
  // destroyed): the document is made anew, compact as it was.
  void Release();

  // Replaces, inserts (as the first node) or, for an empty charset, removes
  // the declaration <?xml version="1.0" encoding="charset"?>. False only
  // without a document or when a declaration cannot be made.
  bool SetDeclaration(const std::u16string& charset);
  // The value after "encoding=" (found ignoring case; blanks, tabs and
  // quotes skipped; up to the next blank, tab, quote or the end), letters as
  // written; the default when there is none.
  static std::u16string ExtractEncoding(const std::u16string& text,
                                        const std::u16string& defaultEncoding);
  std::u16string GetDeclaredEncoding(const std::u16string& defaultEncoding) const;
  // GetDeclaredEncoding with the default "UTF-8".
  std::u16string GetEncoding() const;

  // Each replaces the document by the parsed text. On failure the error is
  // the translated "CQorvTinyXmlDoc->Parse XML text failed." (the document
  // then holds the parser's error state, so printing fails until a parse
  // succeeds), "CQorvTinyXmlDoc->XML is not initialed." without a document,
  // or "CQorvTinyXmlDoc->Convert XML charset failed." when the text cannot
  // be converted to UTF-8 first. Success leaves the error text as it was.
  bool ParseUtf8(const char* bytes, int32_t count, std::u16string& error);
  bool ParseString(const std::u16string& text, std::u16string& error);
  bool ParseWide(const char16_t* text, int32_t count, std::u16string& error);
  bool ParseCodePage(uint32_t codePage, const char* bytes, int32_t count, std::u16string& error);
  bool ParseAnsi(const char* bytes, int32_t count, std::u16string& error);

  // The document printed (compact or indented), without a byte-order mark.
  // False with "CQorvTinyXmlDoc->Output XML to text failed." (out still
  // holds the printed text) while the document holds a parse error.
  bool PrintUtf8(std::string& out, std::u16string& error);
  bool PrintString(std::u16string& out, std::u16string& error);
  bool PrintAnsi(std::string& out, std::u16string& error);
  bool PrintCodePage(uint32_t codePage, std::string& out, std::u16string& error);

  // Reads the first line (at most 8191 bytes) for the declared encoding and
  // parses the stream's whole content in that character set; the position
  // is left after the first line.
  bool LoadFromStream(CQorvStream& stream, std::u16string& error);
  // Clears the stream and writes the document printed in its declared
  // character set; success empties the error text.
  bool SaveToStream(CQorvStream& stream, std::u16string& error);
  // The same bytes as SaveToStream writes, printed into the buffer's own
  // room (kept between documents): buffer.Bytes() shows them until its
  // next print. Fails as SaveToStream does.
  bool PrintInto(CQorvXmlPrintBuffer& buffer, std::u16string& error);
  // SaveToStream, then the bytes written to the file; false with
  // "CQorvTinyXmlDoc->Save XML to file failed." when the write fails
  // (manager_additions.cpp).
  bool SaveToFile(const std::u16string& path, std::u16string& error);
  bool LoadFromFile(const std::u16string& path, std::u16string& error);

private:
  // The printed bytes in the declared character set (SaveToStream's).
  bool PrintDeclared(std::string& bytes, std::u16string& error);
  void Measured(int64_t nodes);

  bool m_compact = false;
  QorvXmlLimits m_limits = kQorvXmlDefaultLimits;
  tinyxml2::XMLDocument* m_document = nullptr;
  int64_t m_mostNodes = 0;
  bool m_measured = false;
};

// Where CQorvTinyXmlDoc::PrintInto prints: a printer for the compact form
// and one for the indented form, each keeping its room between documents,
// so that printing a small document makes no block. One object serves one
// thread at a time.
class CQorvXmlPrintBuffer {
public:
  CQorvXmlPrintBuffer();
  ~CQorvXmlPrintBuffer();
  CQorvXmlPrintBuffer(const CQorvXmlPrintBuffer&) = delete;
  CQorvXmlPrintBuffer& operator=(const CQorvXmlPrintBuffer&) = delete;

  // The bytes of the last print (empty before the first).
  std::string_view Bytes() const { return m_bytes; }
  // Lets go of the room of a printer grown past the bytes given (the next
  // print makes new room), so that one large document does not stay in a
  // kept buffer.
  void Trim(size_t keepBytes);

private:
  friend class CQorvTinyXmlDoc;
  class Printer;
  Printer& PrinterFor(bool compact);

  std::unique_ptr<Printer> m_compact;
  std::unique_ptr<Printer> m_indented;
  std::string m_converted;  // a document in another character set
  std::string_view m_bytes;
};

// A double as general number text: at most 15 significant digits, no
// trailing zeros, a full stop as decimal point; fixed notation from 0.00001
// up to 15 integer digits, otherwise scientific ("1.5E-6", "1E15").
std::u16string FormatGeneralNumber(double value);

// While it lives, this thread's attribute reads (XmlGetAttr and the other
// readers below) of its element start at the attribute after the one last
// found there and go round once, instead of from the first attribute: a
// record reads its fields in the order it wrote them, so each read finds
// its attribute at the first name compared rather than after all the names
// before it. The answers are the same (an element's attribute names are
// unique). The element must keep its attributes while the scope lives;
// reads of other elements walk from the first attribute; scopes nest.
class CQorvXmlReadInOrder {
public:
  explicit CQorvXmlReadInOrder(const tinyxml2::XMLElement* element);
  ~CQorvXmlReadInOrder();
  CQorvXmlReadInOrder(const CQorvXmlReadInOrder&) = delete;
  CQorvXmlReadInOrder& operator=(const CQorvXmlReadInOrder&) = delete;

  // This thread's innermost scope when it is the element's, else null.
  static CQorvXmlReadInOrder* For(const tinyxml2::XMLElement* element);
  // Where the next read starts (null: at the first attribute).
  const tinyxml2::XMLAttribute* Next() const { return m_next; }
  void Found(const tinyxml2::XMLAttribute* attribute) { m_next = attribute->Next(); }

private:
  const tinyxml2::XMLElement* m_element;
  const tinyxml2::XMLAttribute* m_next = nullptr;
  CQorvXmlReadInOrder* m_outer;
};

void XmlGetAttr(const tinyxml2::XMLElement* element, std::u16string_view name, std::u16string& out);
bool XmlSetAttr(tinyxml2::XMLElement* element, std::u16string_view name, std::u16string_view value);
// Missing or empty: the default; else the leading decimal digits (0 when
// there are none).
int32_t XmlGetAttrInt(const tinyxml2::XMLElement* element, std::u16string_view name,
                      int32_t defaultValue);
bool XmlSetAttrInt(tinyxml2::XMLElement* element, std::u16string_view name, int32_t value);
int64_t XmlGetAttrInt64(const tinyxml2::XMLElement* element, std::u16string_view name,
                        int64_t defaultValue);
bool XmlSetAttrInt64(tinyxml2::XMLElement* element, std::u16string_view name, int64_t value);
// The number at the start of the text; 0 when missing.
long double XmlGetAttrReal(const tinyxml2::XMLElement* element, std::u16string_view name);
double XmlGetAttrDouble(const tinyxml2::XMLElement* element, std::u16string_view name);
// General number text.
bool XmlSetAttrReal(tinyxml2::XMLElement* element, std::u16string_view name, double value);
bool XmlSetAttrDateTime(tinyxml2::XMLElement* element, std::u16string_view name, double value);
// A date as its whole day number (the fraction cut off toward zero).
double XmlGetAttrDate(const tinyxml2::XMLElement* element, std::u16string_view name);
bool XmlSetAttrDate(tinyxml2::XMLElement* element, std::u16string_view name, double value);
// "true"/"false" in any case, else a whole number that is not 0; missing
// reads false.
bool XmlGetAttrBool(const tinyxml2::XMLElement* element, std::u16string_view name);
bool XmlSetAttrBool(tinyxml2::XMLElement* element, std::u16string_view name, bool value);

void XmlGetName(const tinyxml2::XMLElement* element, std::u16string& out);
std::u16string XmlGetName(const tinyxml2::XMLElement* element);
// Sets the element's first text child (a new first child when the first
// child is no text).
bool XmlSetText(tinyxml2::XMLElement* element, std::u16string_view text);
bool XmlHasText(const tinyxml2::XMLElement* element);
bool XmlGetText(const tinyxml2::XMLElement* element, std::u16string& out);
// A new element appended as the element's last child; false and null for
// a null element.
bool XmlAddChild(tinyxml2::XMLElement* element, std::u16string_view name,
                 tinyxml2::XMLElement*& child);
// The first child node (of any kind) whose name (an element's name, a text
// node's text) equals the name, and, when a text is given, whose text
// content (its first child when that is a text node) equals the text; both
// compared exactly or ignoring case after the flag. Null when none.
bool XmlFindChild(const tinyxml2::XMLElement* element, bool caseSensitive, std::u16string_view name,
                  tinyxml2::XMLNode*& node, const char16_t* text = nullptr);

// True exactly for database driver type 1, a file database.
bool IsFileDbDriverType(int32_t driverType);
