/*
 * Tests the tinyxml2-based XML layer: the CQorvTinyXmlDoc document with its charset declaration
 * and its parse, print, save and load paths, the free Xml* helpers for attributes, texts and
 * children, FormatGeneralNumber, the QorvXmlWithinLimits guard, CQorvXmlPrintBuffer and the
 * CQorvXmlReadInOrder scope. Most tests build a tree with AddRootElement and the helpers, or by
 * parsing, then print or save it and compare exact bytes. Many then load the output into a second
 * document to check the round trip. Some tests change the process-wide ANSI code page through
 * AnsiPageScope, and one requires that page to be UTF-8 when it starts.
 */
#include "foundation/xml.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <limits>
#include <memory>
#include <string>
#include <vector>

#include "foundation/locale.h"
#include "foundation/stream.h"
#include "foundation/strings.h"
#include "foundation/test_temp_folder.h"
#include "foundation/variant.h"

using tinyxml2::XMLElement;
using tinyxml2::XMLNode;

namespace {

// Copies exactly stream.size bytes from data, embedded zero bytes included, so UTF-16 output and
// other binary output compare byte for byte.
std::string StreamBytes(const CQorvStream& stream) {
  return std::string(reinterpret_cast<const char*>(stream.data), stream.size);
}

// Clears first so that no earlier content comes before the new bytes. A failed ASSERT here returns
// only from this helper, and the calling test keeps running.
void FillStream(CQorvStream& stream, const std::string& bytes) {
  stream.Clear();
  ASSERT_EQ(bytes.size(), stream.Write(bytes.data(), static_cast<uint32_t>(bytes.size())));
}

// Writes each code unit low byte first, with no byte-order mark. For example, the unit 0x4E2D
// becomes the bytes 0x2D then 0x4E. A surrogate pair goes out as two separate units.
std::string Utf16Le(const std::u16string& text) {
  std::string bytes;
  for (char16_t unit : text) {
    bytes += static_cast<char>(unit & 0xFF);
    bytes += static_cast<char>(unit >> 8);
  }
  return bytes;
}

// Puts the ANSI code page back after a test that changes it.
class AnsiPageScope {
public:
  // The current page is read in the initializer before the new one is set, so the destructor
  // restores the page that was in force even when an ASSERT ends the test early.
  explicit AnsiPageScope(uint32_t page) : m_old(CQorvStrings::GetAnsiCodePage()) {
    CQorvStrings::SetAnsiCodePage(page);
  }
  ~AnsiPageScope() { CQorvStrings::SetAnsiCodePage(m_old); }

private:
  // The ANSI code page in force when the scope was made.
  uint32_t m_old;
};

// Runs the same tree through both layouts. The indented layout puts each child on its own line
// with four spaces and ends with a newline. The compact layout has no line breaks at all. Neither
// layout writes a byte-order mark.
TEST(Xml, DeclaredDocumentPrintsDeclarationFirstWithoutBom) {
  struct Case {
    bool compact;
    const char* expected;
  };
  const Case cases[] = {
      {false, "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<root>\n    <item id=\"1\"/>\n</root>\n"},
      {true, "<?xml version=\"1.0\" encoding=\"UTF-8\"?><root><item id=\"1\"/></root>"},
  };
  for (const Case& c : cases) {
    // The arguments are the declared charset and the compact flag.
    CQorvTinyXmlDoc doc(u"UTF-8", c.compact);
    XMLElement* root = nullptr;
    ASSERT_TRUE(doc.AddRootElement(u"root", root));
    XMLElement* item = nullptr;
    ASSERT_TRUE(XmlAddChild(root, u"item", item));
    XmlSetAttrInt(item, u"id", 1);
    std::string out;
    // A sentinel: a successful PrintUtf8 must leave the error text as it was, not clear it.
    std::u16string error = u"untouched";
    ASSERT_TRUE(doc.PrintUtf8(out, error));
    EXPECT_EQ(c.expected, out);
    EXPECT_EQ(u"untouched", error);
    EXPECT_EQ(root, doc.GetRootElement());
    // The document keeps its byte-order-mark flag; printing only hides it.
    EXPECT_TRUE(doc.GetDocument()->HasBOM());
  }
}

// SetDeclaration replaces the declaration in place, and an empty charset removes it. With no
// declaration, GetEncoding reports UTF-8 while GetDeclaredEncoding returns the default it is
// given, so the two differ exactly when nothing is declared.
TEST(Xml, DeclarationIsReplacedAndRemoved) {
  CQorvTinyXmlDoc doc(u"UTF-8", true);
  XMLElement* root = nullptr;
  doc.AddRootElement(u"r", root);
  EXPECT_EQ(u"UTF-8", doc.GetEncoding());
  ASSERT_TRUE(doc.SetDeclaration(u"GBK"));
  EXPECT_EQ(u"GBK", doc.GetEncoding());
  ASSERT_TRUE(doc.SetDeclaration(u""));
  EXPECT_EQ(u"UTF-8", doc.GetEncoding());
  EXPECT_EQ(u"none", doc.GetDeclaredEncoding(u"none"));
  CQorvSerializationStream stream;
  std::u16string error = u"old";
  ASSERT_TRUE(doc.SaveToStream(stream, error));
  // Unlike PrintUtf8, a successful SaveToStream empties the error text.
  EXPECT_EQ(u"", error);
  EXPECT_EQ("<r/>", StreamBytes(stream));
  ASSERT_TRUE(doc.SetDeclaration(u""));  // nothing to remove
  ASSERT_TRUE(doc.SetDeclaration(u"BIG5"));
  // A declaration added after the root still becomes the document's first child, ahead of the root
  // element.
  EXPECT_EQ(doc.GetDocument()->FirstChild()->ToDeclaration() != nullptr, true);
  EXPECT_EQ(u"BIG5", doc.GetEncoding());
}

// ExtractEncoding matches the key in any letter case and skips blanks and tabs after '='. It takes
// either quote kind and trims blanks inside the quotes. It needs no leading "<?". A missing value,
// an empty value or no key at all gives the caller's default.
TEST(Xml, ExtractsTheEncoding) {
  struct Case {
    const char16_t* text;
    const char16_t* expected;
  };
  // Every expectation is the name exactly as written, with its case kept, never a normalized
  // charset name.
  const Case cases[] = {
      {u"<?xml version=\"1.0\" encoding=\"UTF-8\"?>", u"UTF-8"},
      {u"<?xml version='1.0' ENCODING='gbk'?><r/>", u"gbk"},
      {u"xml encoding=  \"Big5\" standalone", u"Big5"},
      {u"xml encoding=\t'  ISO-8859-1'", u"ISO-8859-1"},
      {u"xml encoding=", u"default"},
      {u"xml encoding=\"\"", u"default"},
      {u"<r/>", u"default"},
      {u"", u"default"},
  };
  // The text is streamed as UTF-8 so that a failing case names its input.
  for (const Case& c : cases) {
    EXPECT_EQ(c.expected, CQorvTinyXmlDoc::ExtractEncoding(c.text, u"default"))
        << ToUtf8(c.text);
  }
}

// Each charset is saved compact and loaded into a default document, which must take its charset
// from the saved declaration. The UTF-16 output has no byte-order mark, and even its declaration
// is UTF-16 little-endian. An empty charset writes no declaration and UTF-8 bytes.
TEST(Xml, SavesAndLoadsEveryCharset) {
  const std::u16string value = u"\u4E2D\u6587 & <x>";
  // The attribute value's '&', '<' and '>' must come out as entities, while its CJK characters are
  // written as raw bytes of the charset.
  const std::string escaped = " &amp; &lt;x&gt;";
  struct Case {
    const char16_t* charset;
    std::string expected;  // the saved bytes
  };
  const Case cases[] = {
      {u"UTF-8", "<?xml version=\"1.0\" encoding=\"UTF-8\"?><r a=\"\xE4\xB8\xAD\xE6\x96\x87" +
                     escaped + "\"/>"},
      {u"gbk", "<?xml version=\"1.0\" encoding=\"gbk\"?><r a=\"\xD6\xD0\xCE\xC4" + escaped + "\"/>"},
      {u"GB2312",
       "<?xml version=\"1.0\" encoding=\"GB2312\"?><r a=\"\xD6\xD0\xCE\xC4" + escaped + "\"/>"},
      {u"BIG5", "<?xml version=\"1.0\" encoding=\"BIG5\"?><r a=\"\xA4\xA4\xA4\xE5" + escaped + "\"/>"},
      {u"UTF-16", Utf16Le(u"<?xml version=\"1.0\" encoding=\"UTF-16\"?><r a=\"\u4E2D\u6587" +
                          FromUtf8(escaped) + u"\"/>")},
      {u"", "<r a=\"\xE4\xB8\xAD\xE6\x96\x87" + escaped + "\"/>"},
  };
  for (const Case& c : cases) {
    CQorvTinyXmlDoc doc(c.charset, true);
    XMLElement* root = nullptr;
    ASSERT_TRUE(doc.AddRootElement(u"r", root));
    XmlSetAttr(root, u"a", value);
    CQorvSerializationStream stream;
    std::u16string error;
    ASSERT_TRUE(doc.SaveToStream(stream, error)) << ToUtf8(c.charset);
    EXPECT_EQ(c.expected, StreamBytes(stream)) << ToUtf8(c.charset);

    // Built without a charset, so whatever encoding it reports after loading came from the stream.
    CQorvTinyXmlDoc loaded;
    ASSERT_TRUE(loaded.LoadFromStream(stream, error)) << ToUtf8(c.charset) << " " << ToUtf8(error);
    std::u16string read;
    XmlGetAttr(loaded.GetRootElement(), u"a", read);
    EXPECT_EQ(value, read) << ToUtf8(c.charset);
    // A document saved without a declaration loads as UTF-8.
    EXPECT_EQ(std::u16string(c.charset).empty() ? u"UTF-8" : std::u16string(c.charset),
              loaded.GetEncoding());
  }
}

// A file declared ISO-8859-1 (or windows-1252) holds single bytes. Where
// the ANSI page is UTF-8, as here by default, they are read and written as
// Windows-1252, so that Latin letters keep their places: the bytes are the
// real ISO-8859-1 (and Windows-1252) bytes of each text.
TEST(Xml, LatinDeclarationsAreWindows1252WhereTheAnsiPageIsUtf8) {
  // The expectations below only hold when the ANSI page is UTF-8. Asserting this first stops the
  // test rather than comparing against the wrong rule.
  ASSERT_EQ(CQorvStrings::GetAnsiCodePage(), CQorvStrings::CP_UTF8);
  struct Case {
    const char* declared;
    std::string bytes;  // of the attribute and the text
    std::u16string text;
  };
  const Case cases[] = {
      {"ISO-8859-1", "caf\xE9 cr\xE8me", u"caf\u00E9 cr\u00E8me"},
      {"iso-8859-1", "na\xEFve \xFC" "ber", u"na\u00EFve \u00FCber"},
      {"ISO-8859-1", "\xC0\xFF\xA0\xD7", u"\u00C0\u00FF\u00A0\u00D7"},
      // Windows-1252's own letters in 0x80-0x9F, and a byte it leaves
      // undefined, which stays the control character of that value.
      {"windows-1252", "\x80 \x93quoted\x94 \x9C", u"\u20AC \u201Cquoted\u201D \u0153"},
      {"Windows-1252", "\x81" "caf\xE9", u"\u0081caf\u00E9"},
      {"ISO-8859-1", "\x80", u"\u20AC"},
  };
  // SCOPED_TRACE labels every failure in this iteration with the declared name and the raw bytes.
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.declared) + " " + c.bytes);
    // The file puts the same bytes in an attribute and in the root's text, with newlines after the
    // declaration and after the root, so both readers are checked.
    const std::string file = std::string("<?xml version=\"1.0\" encoding=\"") + c.declared +
                             "\"?>\n<r a=\"" + c.bytes + "\">" + c.bytes + "</r>\n";
    CQorvStream stream;
    FillStream(stream, file);
    CQorvTinyXmlDoc loaded;
    std::u16string error;
    // The loaded document is not compact, so the saved copy below is made compact to drop the two
    // newlines the input held.
    ASSERT_TRUE(loaded.LoadFromStream(stream, error)) << ToUtf8(error);
    std::u16string read;
    XmlGetAttr(loaded.GetRootElement(), u"a", read);
    EXPECT_EQ(c.text, read);
    ASSERT_TRUE(XmlGetText(loaded.GetRootElement(), read));
    EXPECT_EQ(c.text, read);

    // Saved again under its declaration: the same bytes.
    loaded.SetCompact(true);
    CQorvStream saved;
    ASSERT_TRUE(loaded.SaveToStream(saved, error)) << ToUtf8(error);
    // Saving must give back the original single bytes, so the Latin mapping has to work both ways.
    EXPECT_EQ(std::string("<?xml version=\"1.0\" encoding=\"") + c.declared + "\"?><r a=\"" +
                  c.bytes + "\">" + c.bytes + "</r>",
              StreamBytes(saved));
  }

  // A character Windows-1252 lacks is written as its default character.
  CQorvTinyXmlDoc doc(u"ISO-8859-1", true);
  XMLElement* root = nullptr;
  ASSERT_TRUE(doc.AddRootElement(u"r", root));
  // Here 'ü' is written as one byte and the CJK character, which has no place in the page, is
  // written as '?'.
  XmlSetAttr(root, u"a", u"\u00FCber \u4E2D");
  CQorvStream stream;
  std::u16string error;
  ASSERT_TRUE(doc.SaveToStream(stream, error));
  EXPECT_EQ("<?xml version=\"1.0\" encoding=\"ISO-8859-1\"?><r a=\"\xFC" "ber ?\"/>",
            StreamBytes(stream));
}

// An ANSI page other than UTF-8 is what "ISO-8859-1" names.
TEST(Xml, IsoLatinUsesAnAnsiPageOtherThanUtf8) {
  // Under code page 936 the declaration "ISO-8859-1" selects that page, so the two attribute bytes
  // read as one character rather than two Latin ones.
  AnsiPageScope page(936);
  CQorvStream stream;
  FillStream(stream, "<?xml version=\"1.0\" encoding=\"ISO-8859-1\"?><r a=\"\xD6\xD0\"/>");
  CQorvTinyXmlDoc loaded;
  std::u16string error;
  ASSERT_TRUE(loaded.LoadFromStream(stream, error)) << ToUtf8(error);
  std::u16string read;
  XmlGetAttr(loaded.GetRootElement(), u"a", read);
  EXPECT_EQ(u"\u4E2D", read);
}

TEST(Xml, IsoLatinUsesTheAnsiPage) {
  // Under page 1252 'é' keeps one byte and U+0100 is written as '?'. The loss is permanent:
  // loading gives back a literal '?'.
  AnsiPageScope page(1252);
  CQorvTinyXmlDoc doc(u"ISO-8859-1", true);
  XMLElement* root = nullptr;
  doc.AddRootElement(u"r", root);
  XmlSetAttr(root, u"a", u"caf\u00E9 \u0100");  // the second has no place in 1252
  CQorvStream stream;
  std::u16string error;
  ASSERT_TRUE(doc.SaveToStream(stream, error));
  EXPECT_EQ("<?xml version=\"1.0\" encoding=\"ISO-8859-1\"?><r a=\"caf\xE9 ?\"/>", StreamBytes(stream));
  CQorvTinyXmlDoc loaded;
  ASSERT_TRUE(loaded.LoadFromStream(stream, error));
  std::u16string read;
  XmlGetAttr(loaded.GetRootElement(), u"a", read);
  EXPECT_EQ(u"caf\u00E9 ?", read);
}

TEST(Xml, LoadsUtf16WithByteOrderMark) {
  CQorvStream stream;
  // The stream starts with the bytes FF FE, and the declaration line ends in CR LF.
  FillStream(stream, "\xFF\xFE" + Utf16Le(u"<?xml version=\"1.0\" encoding=\"UTF-16\"?>\r\n"
                                          u"<r>\u4E2D</r>"));
  CQorvTinyXmlDoc doc;
  std::u16string error;
  // The declaration is 39 characters, so 78 bytes follow the two-byte mark. The next unit is CR,
  // whose first byte, 0x0D, ends the line, giving a position of 2 + 78 + 1 = 81.
  ASSERT_TRUE(doc.LoadFromStream(stream, error)) << ToUtf8(error);
  std::u16string text;
  ASSERT_TRUE(XmlGetText(doc.GetRootElement(), text));
  EXPECT_EQ(u"\u4E2D", text);
  // The position is left after the first line, which the byte-wise line
  // reader ends at the CR byte: the mark, 39 code units and that byte.
  EXPECT_EQ(2u + 2u * 39u + 1u, stream.position);
}

// The 9000 spaces push the encoding key past the first-line read. Without a declared charset the
// bytes are taken as UTF-8, so the three attribute bytes read back as one character even though
// "GBK" is declared later on.
TEST(Xml, DeclarationBeyondTheFirstLineLimitIsReadAsUtf8) {
  CQorvStream stream;
  FillStream(stream, "<?xml version=\"1.0\"" + std::string(9000, ' ') +
                         "encoding=\"GBK\"?>\n<r a=\"\xE4\xB8\xAD\"/>");
  CQorvTinyXmlDoc doc;
  std::u16string error;
  ASSERT_TRUE(doc.LoadFromStream(stream, error)) << ToUtf8(error);
  std::u16string value;
  XmlGetAttr(doc.GetRootElement(), u"a", value);
  EXPECT_EQ(u"\u4E2D", value);
  // The position shows that the line read stopped after 8191 bytes without reaching a line end.
  EXPECT_EQ(8191u, stream.position);
}

// A failed parse leaves the document in a failed state. Printing and saving then fail with the
// output message, until a successful parse resets that state.
TEST(Xml, ParseErrorsAndTheirEffectOnPrinting) {
  CQorvTinyXmlDoc doc(u"UTF-8", true);
  std::u16string error;
  const std::string bad = "<a><b></a>";
  EXPECT_FALSE(doc.ParseUtf8(bad.data(), static_cast<int32_t>(bad.size()), error));
  EXPECT_EQ(u"Parse XML text failed.", error);
  std::string out;
  EXPECT_FALSE(doc.PrintUtf8(out, error));
  EXPECT_EQ(u"Output XML to text failed.", error);
  CQorvStream stream;
  EXPECT_FALSE(doc.SaveToStream(stream, error));
  EXPECT_EQ(u"Output XML to text failed.", error);
  // A successful parse clears the state.
  const std::string good = "<a>x</a>";
  error = u"kept";
  ASSERT_TRUE(doc.ParseUtf8(good.data(), static_cast<int32_t>(good.size()), error));
  // On success ParseUtf8 does not touch the error text.
  EXPECT_EQ(u"kept", error);
  ASSERT_TRUE(doc.PrintUtf8(out, error));
  EXPECT_EQ("<a>x</a>", out);
}

// Every kind of malformed input gives the same message. The nesting case opens 101 elements, one
// more than 100. "two roots" also ends in loose text.
TEST(Xml, ParseFailuresOfEveryKind) {
  std::string deep;
  for (int i = 0; i < 101; ++i) deep += "<a>";
  for (int i = 0; i < 101; ++i) deep += "</a>";
  struct Case {
    const char* name;
    std::string bytes;
  };
  const Case cases[] = {
      {"empty", ""}, {"text only", "hello"}, {"unclosed", "<a>"}, {"101 deep", deep},
      {"two roots", "<a/><b/>x"}, {"bad attribute", "<a b=c/>"},
  };
  // A fresh document for each case, so no state left by one failure affects the next.
  for (const Case& c : cases) {
    CQorvTinyXmlDoc doc;
    std::u16string error;
    EXPECT_FALSE(doc.ParseUtf8(c.bytes.data(), static_cast<int32_t>(c.bytes.size()), error))
        << c.name;
    EXPECT_EQ(u"Parse XML text failed.", error) << c.name;
  }
  CQorvTinyXmlDoc doc;
  std::u16string error;
  // A length of -1 is refused outright and is not taken as "read up to the terminator".
  EXPECT_FALSE(doc.ParseUtf8("<a/>", -1, error));
  EXPECT_EQ(u"Parse XML text failed.", error);
  // A conversion that cannot run reports it instead of leaving an old text.
  error = u"old";
  EXPECT_FALSE(doc.ParseCodePage(12345, "<a/>", 4, error));
  EXPECT_EQ(u"Convert XML charset failed.", error);
}

// One document is parsed through every entry point in turn. Each parse replaces the tree before.
// ParseString resolves named entities and both decimal and hexadecimal character references.
TEST(Xml, ParsesEveryInputForm) {
  CQorvTinyXmlDoc doc;
  std::u16string error;
  std::u16string text;
  ASSERT_TRUE(doc.ParseString(u"<a>&lt;&#x4E2D;&amp;</a>", error));
  XmlGetText(doc.GetRootElement(), text);
  EXPECT_EQ(u"<\u4E2D&", text);
  const std::u16string wide = u"<b>\u6587</b>";
  ASSERT_TRUE(doc.ParseWide(wide.data(), static_cast<int32_t>(wide.size()), error));
  EXPECT_EQ(u"b", XmlGetName(doc.GetRootElement()));
  // Nine bytes: the tags take seven and the element text takes two, read under code page 936.
  ASSERT_TRUE(doc.ParseCodePage(936, "<c>\xD6\xD0</c>", 9, error));
  XmlGetText(doc.GetRootElement(), text);
  EXPECT_EQ(u"\u4E2D", text);
  ASSERT_TRUE(doc.ParseAnsi("<d>  x  </d>", 12, error));
  XmlGetText(doc.GetRootElement(), text);
  // Spaces around the text survive both parsing and printing, so whitespace is kept as written
  // rather than collapsed.
  EXPECT_EQ(u"  x  ", text);  // whitespace preserved
  std::u16string printed;
  // A default-constructed document prints indented, which is why a newline follows the root.
  ASSERT_TRUE(doc.PrintString(printed, error));
  EXPECT_EQ(u"<d>  x  </d>\n", printed);
  std::string bytes;
  // The printed text is pure ASCII, so code page 950 and the ANSI page give the same bytes as the
  // UTF-16 print.
  ASSERT_TRUE(doc.PrintCodePage(950, bytes, error));
  EXPECT_EQ("<d>  x  </d>\n", bytes);
  ASSERT_TRUE(doc.PrintAnsi(bytes, error));
  EXPECT_EQ("<d>  x  </d>\n", bytes);
}

// CR LF and a lone CR in a text both come back as a single LF after a save and a load, following
// the XML rule for line ends.
TEST(Xml, LineBreaksComeBackAsLineFeeds) {
  CQorvTinyXmlDoc doc(u"UTF-8", true);
  XMLElement* root = nullptr;
  doc.AddRootElement(u"r", root);
  XmlSetText(root, u"a\r\nb\rc");
  CQorvStream stream;
  std::u16string error;
  ASSERT_TRUE(doc.SaveToStream(stream, error));
  CQorvTinyXmlDoc loaded;
  ASSERT_TRUE(loaded.LoadFromStream(stream, error));
  std::u16string text;
  XmlGetText(loaded.GetRootElement(), text);
  EXPECT_EQ(u"a\nb\nc", text);
}

// Saves an indented gbk document to a file in a temporary folder and loads it back with
// LoadFromFile. A file that does not exist gives the load-from-file message.
TEST(Xml, LoadFromFile) {
  TestTempFolder folder;
  ASSERT_TRUE(folder.IsValid());
  CQorvTinyXmlDoc doc(u"gbk", false);
  XMLElement* root = nullptr;
  doc.AddRootElement(u"servers", root);
  XmlSetAttr(root, u"name", u"\u4E2D");
  CQorvStream stream;
  std::u16string error;
  ASSERT_TRUE(doc.SaveToStream(stream, error));
  ASSERT_TRUE(stream.SaveToFile(folder.Text("servers.xml")));

  CQorvTinyXmlDoc loaded;
  ASSERT_TRUE(loaded.LoadFromFile(folder.Text("servers.xml"), error));
  std::u16string name;
  XmlGetAttr(loaded.GetRootElement(), u"name", name);
  EXPECT_EQ(u"\u4E2D", name);
  EXPECT_FALSE(loaded.LoadFromFile(folder.Text("missing.xml"), error));
  EXPECT_EQ(u"Load XML from file failed.", error);
}

// Clear drops the root and every other child. Printing an empty document still succeeds and gives
// an empty string.
TEST(Xml, ClearRemovesEveryNode) {
  CQorvTinyXmlDoc doc(u"UTF-8", true);
  XMLElement* root = nullptr;
  doc.AddRootElement(u"r", root);
  doc.Clear();
  EXPECT_EQ(nullptr, doc.GetRootElement());
  EXPECT_EQ(nullptr, doc.GetDocument()->FirstChild());
  std::string out;
  std::u16string error;
  ASSERT_TRUE(doc.PrintUtf8(out, error));
  EXPECT_EQ("", out);
}

// The expectations show the rules FormatGeneralNumber follows. It keeps at most 15 significant
// digits and drops trailing zeros. It switches to E notation when the exponent is below -5 or at
// least 15, with an uppercase E, no '+' and no leading zeros. Negative zero prints as "0".
TEST(Xml, GeneralNumberText) {
  struct Case {
    double value;
    const char16_t* expected;
  };
  // Worked roundings: 1234567890123456 keeps 15 digits as 1.23456789012346E15, and
  // 999999999999999.9 rounds up to 1E15. 0.00001 stays fixed while 0.000001 becomes 1E-6.
  const Case cases[] = {
      {678.5, u"678.5"},
      {3.0, u"3"},
      {0.0, u"0"},
      {-0.0, u"0"},
      {-2.25, u"-2.25"},
      {0.00001, u"0.00001"},
      {0.000001, u"1E-6"},
      {1.5e-6, u"1.5E-6"},
      {-1.5e-6, u"-1.5E-6"},
      {123456789012345.0, u"123456789012345"},
      {1234567890123456.0, u"1.23456789012346E15"},
      {1e15, u"1E15"},
      {1e300, u"1E300"},
      {45361.541666666664, u"45361.5416666667"},
      {0.1, u"0.1"},
      {1.0 / 3.0, u"0.333333333333333"},
      {100.0, u"100"},
      {999999999999999.9, u"1E15"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(c.expected, FormatGeneralNumber(c.value)) << c.value;
  }
}

// XmlGetAttrInt returns the default only when the attribute is missing or empty. Text with no
// leading digits gives 0, and leading digits are read up to the first non-digit, so "12abc" gives
// 12.
TEST(Xml, AttributeHelpersReadAndWrite) {
  CQorvTinyXmlDoc doc;
  XMLElement* e = nullptr;
  doc.AddRootElement(u"r", e);
  XmlSetAttr(e, u"empty", u"");
  XmlSetAttr(e, u"abc", u"abc");
  XmlSetAttr(e, u"mixed", u"12abc");
  EXPECT_EQ(5, XmlGetAttrInt(e, u"missing", 5));
  EXPECT_EQ(5, XmlGetAttrInt(e, u"empty", 5));
  EXPECT_EQ(0, XmlGetAttrInt(e, u"abc", 5));
  EXPECT_EQ(12, XmlGetAttrInt(e, u"mixed", 5));

  struct Int64Case {
    int64_t value;
    const char* text;
  };
  // The 64-bit helpers write plain decimal text and read back the full range, including the
  // largest value.
  for (Int64Case c : {Int64Case{-1, "-1"}, Int64Case{int64_t{1} << 40, "1099511627776"},
                      Int64Case{INT64_MAX, "9223372036854775807"}}) {
    XmlSetAttrInt64(e, u"id", c.value);
    EXPECT_STREQ(c.text, e->Attribute("id"));
    EXPECT_EQ(c.value, XmlGetAttrInt64(e, u"id", 7));
  }
  EXPECT_EQ(7, XmlGetAttrInt64(e, u"missing", 7));
  EXPECT_EQ(7, XmlGetAttrInt64(e, u"empty", 7));

  struct BoolCase {
    const char16_t* text;
    bool expected;
  };
  // A flag is true for "true" in any letter case and for a nonzero number. Any other text, and a
  // missing attribute, is false.
  for (BoolCase c : {BoolCase{u"True", true}, BoolCase{u"2", true}, BoolCase{u"false", false},
                     BoolCase{u"0", false}, BoolCase{u"abc", false}, BoolCase{u"TRUE", true}}) {
    XmlSetAttr(e, u"flag", c.text);
    EXPECT_EQ(c.expected, XmlGetAttrBool(e, u"flag")) << ToUtf8(c.text);
  }
  EXPECT_FALSE(XmlGetAttrBool(e, u"missing"));
  XmlSetAttrBool(e, u"flag", true);
  EXPECT_STREQ("true", e->Attribute("flag"));
  XmlSetAttrBool(e, u"flag", false);
  EXPECT_STREQ("false", e->Attribute("flag"));

  // The date helper writes whole numbers, cutting toward zero: 733.75 gives 733 and -1.5 gives -1.
  // 1e30 is held at the 32-bit maximum. A missing date reads as 0.
  XmlSetAttrDate(e, u"birthday", 733.75);
  EXPECT_STREQ("733", e->Attribute("birthday"));
  EXPECT_EQ(733.0, XmlGetAttrDate(e, u"birthday"));
  XmlSetAttrDate(e, u"birthday", -1.5);
  EXPECT_STREQ("-1", e->Attribute("birthday"));
  XmlSetAttrDate(e, u"birthday", 1e30);
  EXPECT_STREQ("2147483647", e->Attribute("birthday"));
  EXPECT_EQ(0.0, XmlGetAttrDate(e, u"missing"));

  // The date-time value is written with 15 significant digits, so the value read back differs
  // slightly from the one written, which is why the check allows a tolerance.
  XmlSetAttrDateTime(e, u"created", 45361.541666666664);
  EXPECT_STREQ("45361.5416666667", e->Attribute("created"));
  EXPECT_NEAR(45361.5416666667, XmlGetAttrDouble(e, u"created"), 1e-12);
  XmlSetAttrReal(e, u"score", 678.5);
  EXPECT_STREQ("678.5", e->Attribute("score"));
  EXPECT_EQ(678.5L, XmlGetAttrReal(e, u"score"));
  EXPECT_EQ(0.0, XmlGetAttrDouble(e, u"missing"));

  // A non-ASCII attribute name is found again by the same name, and setting it a second time
  // replaces the value rather than adding a duplicate.
  XmlSetAttr(e, u"\u540D", u"\u4E2D");  // names are UTF-8 in the document too
  std::u16string value;
  XmlGetAttr(e, u"\u540D", value);
  EXPECT_EQ(u"\u4E2D", value);
  XmlSetAttr(e, u"\u540D", u"replaced");
  XmlGetAttr(e, u"\u540D", value);
  EXPECT_EQ(u"replaced", value);
  // A missing attribute clears the output string rather than leaving the earlier value.
  XmlGetAttr(e, u"missing", value);
  EXPECT_EQ(u"", value);
}

// Attribute values and texts are converted in a buffer the thread keeps and
// names on the stack: every kind of character, a value far longer than the
// buffer keeps followed by short ones, names at and past the stack's room
// and beyond ASCII.
TEST(Xml, AttributeTextsAndNamesOfEveryKindRoundTrip) {
  CQorvTinyXmlDoc doc;
  XMLElement* e = nullptr;
  ASSERT_TRUE(doc.AddRootElement(u"r", e));
  // A high surrogate with no low one, to check how text that is not valid UTF-16 is converted.
  const std::u16string lone(1, char16_t(0xD800));
  const std::vector<std::u16string> values = {
      u"",
      u"a",
      u"\u673A",
      u"abc \u673A\u5668\u4EBA <&> \"'\r\n\t",
      std::u16string(100000, u'x') + u"\u673A",
      u"short",
      u"\U0001F600" + lone + u"z",
      std::u16string(30000, u'\u673A'),
      u"x"};
  const std::vector<std::u16string> names = {u"a", std::u16string(63, u'n'), std::u16string(64, u'm'),
                                             u"\u540D\u5B57", u"n\u00E9"};
  for (const std::u16string& name : names) {
    for (const std::u16string& value : values) {
      // The stored bytes must equal what CQorvStrings::StringToUtf8 gives for the same value, so
      // the helper and the string layer convert alike.
      ASSERT_TRUE(XmlSetAttr(e, name, value));
      std::string utf8;
      ASSERT_TRUE(CQorvStrings::StringToUtf8(value, utf8));
      const char* raw = e->Attribute(ToUtf8(name).c_str());
      ASSERT_NE(raw, nullptr) << ToUtf8(name);
      EXPECT_EQ(std::string(raw), utf8) << ToUtf8(name) << " " << value.size();
      // A lone surrogate goes out as U+FFFD and so comes back.
      std::u16string expected;
      // The expected read-back is that UTF-8 decoded again, not the original value, because the
      // lone surrogate does not survive encoding.
      ASSERT_TRUE(CQorvStrings::Utf8ToString(utf8.data(), static_cast<int32_t>(utf8.size()), expected));
      std::u16string back = u"stale";
      XmlGetAttr(e, name, back);
      EXPECT_EQ(back, expected) << ToUtf8(name) << " " << value.size();
      ASSERT_TRUE(XmlSetText(e, value));
      back = u"stale";
      // An empty text may leave no text node behind, so XmlGetText may return false. Even then it
      // must clear the output, which the next check confirms.
      EXPECT_TRUE(XmlGetText(e, back) || value.empty());
      EXPECT_EQ(back, expected) << value.size();
    }
  }
  std::u16string back = u"stale";
  XmlGetAttr(e, u"missing", back);
  EXPECT_EQ(back, u"");
}

// Numbers and flags are read straight from the attribute's UTF-8 text, as
// the text readers read the decoded text.
TEST(Xml, NumbersAndFlagsAreReadAsTheTextReadersReadThem) {
  // Each text is compared with CQorvStrings::StringToInt, StringToInt64 and
  // CQorvVariant::StrToBool run on the same text. The cases cover signs alone, the different kinds
  // of whitespace, full-width digits, 32-bit and 64-bit overflow, leading zeros and trailing text.
  CQorvTinyXmlDoc doc;
  XMLElement* e = nullptr;
  ASSERT_TRUE(doc.AddRootElement(u"r", e));
  const char16_t* texts[] = {
      u"12", u" 12", u"\t-7x", u"+5", u"-", u"+", u"abc", u"\v3", u"\u00A012", u"\uFF11\uFF12",
      u"2147483647", u"2147483648", u"-2147483648", u"-2147483649", u"9223372036854775807",
      u"9223372036854775808", u"-9223372036854775808", u"-9223372036854775809", u"00042",
      u"99999999999999999999999", u" \r\n 8", u"-0", u"7\u673A", u"true", u"false", u"TRUE",
      u"False", u" true", u"tru", u"1", u"0", u"-3", u"x1"};
  for (const char16_t* text : texts) {
    XmlSetAttr(e, u"n", text);
    const std::u16string value = text;
    EXPECT_EQ(XmlGetAttrInt(e, u"n", 5), CQorvStrings::StringToInt(value)) << ToUtf8(value);
    EXPECT_EQ(XmlGetAttrInt64(e, u"n", 5), CQorvStrings::StringToInt64(value)) << ToUtf8(value);
    EXPECT_EQ(XmlGetAttrBool(e, u"n"), CQorvVariant::StrToBool(value)) << ToUtf8(value);
  }
  // Invalid UTF-8 reads as no number (its U+FFFD is no digit).
  e->SetAttribute("n", "\xFF" "12");
  EXPECT_EQ(XmlGetAttrInt64(e, u"n", 5), 0);
}

// PrintInto writes what SaveToStream writes, into room kept between
// documents: documents of every form printed through one buffer one after
// another, large after small and the reverse.
TEST(Xml, PrintIntoWritesWhatSaveToStreamWrites) {
  // The documents are held through unique_ptr so that the references make returns stay valid while
  // the vector grows.
  std::vector<std::unique_ptr<CQorvTinyXmlDoc>> docs;
  auto make = [&](const std::u16string& charset, bool compact) -> CQorvTinyXmlDoc& {
    docs.push_back(std::make_unique<CQorvTinyXmlDoc>(charset, compact));
    return *docs.back();
  };
  std::u16string error;
  // An empty document: printing it must give the same empty result both ways.
  make(u"", true);  // nothing in it
  {
    XMLElement* root = nullptr;
    make(u"", false).AddRootElement(u"request", root);
    XmlSetAttr(root, u"cmd", u"search_favoriate_articles_and_write_to_talk");
    XmlSetAttr(root, u"question", u"\u673A\u5668\u4EBA <&> \"'");
    XmlSetAttrInt64(root, u"to_user_id", -1);
  }
  {
    XMLElement* root = nullptr;
    make(u"", true).AddRootElement(u"response", root);
    for (int i = 0; i < 2000; ++i) {
      XMLElement* item = nullptr;
      XmlAddChild(root, u"item", item);
      XmlSetAttrInt(item, u"id", i);
      XmlSetAttr(item, u"title", u"\u95EE\u9898 " + FromUtf8(std::to_string(i)));
    }
    XmlSetAttr(root, u"_result", u"true");
  }
  const std::string declared =
      "<?xml version=\"1.0\" encoding=\"UTF-8\"?><a x=\"1\"><!-- note --><b>text &amp; more</b></a>";
  ASSERT_TRUE(make(u"UTF-8", false)
                  .ParseUtf8(declared.data(), static_cast<int32_t>(declared.size()), error));
  {
    XMLElement* root = nullptr;
    make(u"GBK", false).AddRootElement(u"r", root);
    XmlSetAttr(root, u"t", u"\u4E2D\u6587");
  }
  {
    XMLElement* root = nullptr;
    make(u"UTF-16", true).AddRootElement(u"r", root);
    XmlSetText(root, u"\u4E2D");
  }
  {
    // A document left in the failed-parse state. Both save and print must fail with the same
    // message.
    CQorvTinyXmlDoc& broken = make(u"", true);
    EXPECT_FALSE(broken.ParseUtf8("<a><b></a>", 10, error));
  }
  CQorvXmlPrintBuffer buffer;
  std::vector<size_t> order;
  // The indices run forward and then backward through one shared buffer, so every size of output
  // follows both smaller and larger ones.
  for (size_t i = 0; i < docs.size(); ++i) {
    order.push_back(i);
  }
  for (size_t i = docs.size(); i-- > 0;) {
    order.push_back(i);
  }
  for (size_t i : order) {
    CQorvSerializationStream saved;
    std::u16string savedError;
    std::u16string printedError;
    // Each document is saved first to get the reference bytes, then printed into the shared
    // buffer. The two must agree on success, on the bytes, and on the error text when they fail.
    const bool save = docs[i]->SaveToStream(saved, savedError);
    const bool print = docs[i]->PrintInto(buffer, printedError);
    ASSERT_EQ(print, save) << i;
    if (!save) {
      EXPECT_EQ(printedError, savedError) << i;
      // A failed print must leave the buffer empty rather than holding the previous document's
      // bytes.
      EXPECT_TRUE(buffer.Bytes().empty()) << i;
      continue;
    }
    EXPECT_EQ(std::string(buffer.Bytes()), StreamBytes(saved)) << i;
    // Index 2 is the response with 2000 items, the largest output in the set.
    if (i == 2) {
      // A large print's room is let go; the next print makes new room.
      buffer.Trim(4096);
      EXPECT_TRUE(buffer.Bytes().empty());
    }
  }
}

// A renewed document is a new one (without a charset) whose node blocks
// stay: what it held, a node made and never placed, a parse error and its
// limits are gone; its largest node count since it was made stays known.
TEST(Xml, RenewMakesTheDocumentANewOne) {
  // GetMostNodes is -1 until a document has been measured. After the parse it counts the elements
  // and the attributes together.
  CQorvTinyXmlDoc doc(u"UTF-8", false);
  EXPECT_EQ(doc.GetMostNodes(), -1);
  std::u16string error;
  const std::string big = "<r><i a=\"1\" b=\"2\"/><i a=\"3\"/></r>";
  ASSERT_TRUE(doc.ParseUtf8(big.data(), static_cast<int32_t>(big.size()), error));
  EXPECT_EQ(doc.GetMostNodes(), 6);  // three elements, three attributes
  // A node made from the document but never linked into the tree: Renew must drop it too.
  doc.GetDocument()->NewElement("never-placed");
  // An unterminated parse leaves the failed state, and the save after it confirms that state is in
  // force before Renew.
  EXPECT_FALSE(doc.ParseUtf8("<a", 2, error));
  CQorvSerializationStream printed;
  EXPECT_FALSE(doc.SaveToStream(printed, error));
  doc.SetLimits(kQorvXmlLoginLimits);

  // Renew(true) also makes the document compact. The limits set just before go back to the
  // defaults.
  doc.Renew(true);
  EXPECT_EQ(doc.GetRootElement(), nullptr);
  EXPECT_EQ(doc.GetDocument()->FirstChild(), nullptr);
  EXPECT_TRUE(doc.IsCompact());
  EXPECT_EQ(doc.GetLimits().maxElements, kQorvXmlDefaultLimits.maxElements);
  EXPECT_EQ(doc.GetMostNodes(), -1);
  // The reference: a new compact document with no charset. The renewed document must save exactly
  // the same bytes.
  CQorvTinyXmlDoc fresh(u"", true);
  for (CQorvTinyXmlDoc* d : {&doc, &fresh}) {
    XMLElement* root = nullptr;
    ASSERT_TRUE(d->AddRootElement(u"response", root));
    XmlSetAttr(root, u"_result", u"true");
  }
  CQorvSerializationStream fromFresh;
  ASSERT_TRUE(doc.SaveToStream(printed, error));
  ASSERT_TRUE(fresh.SaveToStream(fromFresh, error));
  EXPECT_EQ(StreamBytes(printed), StreamBytes(fromFresh));
  // Printing measures too; the count kept is the largest since it was made.
  CQorvXmlPrintBuffer buffer;
  // This print sees two nodes, the root and its attribute, so the largest count stays at 6 from
  // the earlier parse.
  ASSERT_TRUE(doc.PrintInto(buffer, error));
  EXPECT_EQ(doc.GetMostNodes(), 6);
  doc.Renew(false);
  // A parse after Renew(false) keeps the largest count and the indented layout.
  ASSERT_TRUE(doc.ParseUtf8("<a x=\"1\"/>", 10, error));
  EXPECT_EQ(doc.GetMostNodes(), 6);
  EXPECT_FALSE(doc.IsCompact());
}

// Found by fuzzing the records: "1e318" read as a double was converted out
// of its range (an infinity in practice), written back as "INF" and so read
// as 0 the next time.
TEST(Xml, DoublesBeyondTheirRangeReadAsTheLargestDouble) {
  CQorvTinyXmlDoc doc;
  doc.Init();
  XMLElement* e = nullptr;
  ASSERT_TRUE(doc.AddRootElement(u"item", e));
  // Text above the double range reads as the largest double, keeping its sign, and text below the
  // smallest magnitude reads as 0. Writing the value read and reading it again must give the same
  // number, so the value cannot degrade on a second round.
  constexpr double kLargest = std::numeric_limits<double>::max();
  struct Case {
    const char16_t* text;
    double expected;
  };
  for (Case c : {Case{u"1e318", kLargest}, Case{u"-1e318", -kLargest},
                 Case{u"1e99999", kLargest}, Case{u"-1e99999", -kLargest},
                 Case{u"1e-99999", 0.0}, Case{u"1.5e300", 1.5e300}}) {
    XmlSetAttr(e, u"value", c.text);
    const double read = XmlGetAttrDouble(e, u"value");
    EXPECT_EQ(c.expected, read) << ToUtf8(c.text);
    // What it writes reads back as the same value.
    XmlSetAttrReal(e, u"again", read);
    EXPECT_EQ(read, XmlGetAttrDouble(e, u"again")) << ToUtf8(c.text);
  }
}

// With a null element every getter returns its default and clears any output string, and every
// setter returns false.
TEST(Xml, HelpersAcceptANullElement) {
  XMLElement* none = nullptr;
  std::u16string text = u"stale";
  XmlGetAttr(none, u"a", text);
  EXPECT_EQ(u"", text);
  EXPECT_FALSE(XmlSetAttr(none, u"a", u"b"));
  EXPECT_EQ(5, XmlGetAttrInt(none, u"a", 5));
  EXPECT_FALSE(XmlSetAttrInt(none, u"a", 1));
  EXPECT_EQ(-9, XmlGetAttrInt64(none, u"a", -9));
  EXPECT_FALSE(XmlSetAttrInt64(none, u"a", 1));
  EXPECT_EQ(0.0L, XmlGetAttrReal(none, u"a"));
  EXPECT_EQ(0.0, XmlGetAttrDouble(none, u"a"));
  EXPECT_FALSE(XmlSetAttrReal(none, u"a", 1.5));
  EXPECT_FALSE(XmlSetAttrDateTime(none, u"a", 1.5));
  EXPECT_EQ(0.0, XmlGetAttrDate(none, u"a"));
  EXPECT_FALSE(XmlSetAttrDate(none, u"a", 1.5));
  EXPECT_FALSE(XmlGetAttrBool(none, u"a"));
  EXPECT_FALSE(XmlSetAttrBool(none, u"a", true));
  text = u"stale";
  XmlGetName(none, text);
  EXPECT_EQ(u"", text);
  EXPECT_EQ(u"", XmlGetName(none));
  EXPECT_FALSE(XmlSetText(none, u"x"));
  EXPECT_FALSE(XmlHasText(none));
  text = u"stale";
  EXPECT_FALSE(XmlGetText(none, text));
  EXPECT_EQ(u"", text);
  // A non-null pointer that is never dereferenced, so the test can see XmlAddChild reset the
  // output to null on failure.
  XMLElement* child = reinterpret_cast<XMLElement*>(&text);
  EXPECT_FALSE(XmlAddChild(none, u"c", child));
  EXPECT_EQ(nullptr, child);
  // The same non-null dummy, for XmlFindChild's output.
  XMLNode* node = reinterpret_cast<XMLNode*>(&text);
  EXPECT_FALSE(XmlFindChild(none, false, u"c", node));
  EXPECT_EQ(nullptr, node);
}

// When the first child is an element, XmlSetText inserts a new text node ahead of it. A second set
// replaces that text rather than adding another, so the child element stays last.
TEST(Xml, ElementTexts) {
  CQorvTinyXmlDoc doc;
  XMLElement* root = nullptr;
  doc.AddRootElement(u"r", root);
  std::u16string text;
  EXPECT_FALSE(XmlHasText(root));
  EXPECT_FALSE(XmlGetText(root, text));
  XMLElement* child = nullptr;
  XmlAddChild(root, u"child", child);
  // The first child is an element: the text becomes a new first child.
  ASSERT_TRUE(XmlSetText(root, u"first"));
  EXPECT_TRUE(XmlHasText(root));
  ASSERT_TRUE(XmlGetText(root, text));
  EXPECT_EQ(u"first", text);
  ASSERT_TRUE(XmlSetText(root, u"second \u4E2D"));
  ASSERT_TRUE(XmlGetText(root, text));
  EXPECT_EQ(u"second \u4E2D", text);
  EXPECT_EQ(child, root->LastChild());
  EXPECT_EQ(u"child", XmlGetName(child));
}

TEST(Xml, FindsChildrenByNameAndText) {
  CQorvTinyXmlDoc doc;
  std::u16string error;
  // The tree has two items that differ only in case, an element with no text, and a loose text
  // node after the elements.
  ASSERT_TRUE(doc.ParseString(u"<r><ITEM>one</ITEM><item>two</item><other/>loose</r>", error));
  XMLElement* root = doc.GetRootElement();
  XMLNode* node = nullptr;
  struct Case {
    bool caseSensitive;
    const char16_t* name;
    const char16_t* text;
    const char16_t* foundText;  // null: nothing found
  };
  // A name search without case sensitivity stops at the first match, "ITEM". The optional text
  // filter follows the same case rule. An empty text matches an element that has none. A null text
  // means the text is not checked.
  const Case cases[] = {
      {false, u"item", nullptr, u"one"},
      {true, u"item", nullptr, u"two"},
      {true, u"Item", nullptr, nullptr},
      {false, u"item", u"TWO", u"two"},
      {true, u"item", u"TWO", nullptr},
      {false, u"item", u"three", nullptr},
      {false, u"other", u"", u""},
      {false, u"LOOSE", nullptr, u"loose"},  // a text node's name is its text
  };
  for (const Case& c : cases) {
    // XmlFindChild must return true exactly when it sets a node, and it sets null when nothing
    // matches.
    bool found = XmlFindChild(root, c.caseSensitive, c.name, node, c.text);
    EXPECT_EQ(c.foundText != nullptr, found) << ToUtf8(c.name);
    EXPECT_EQ(found, node != nullptr) << ToUtf8(c.name);
    if (found && c.foundText != nullptr) {
      // A found element's text is its first child, while a found text node holds its own text.
      const XMLNode* textNode = node->ToText() != nullptr ? node : node->FirstChild();
      std::u16string content =
          textNode != nullptr ? FromUtf8(textNode->Value()) : std::u16string();
      EXPECT_EQ(c.foundText, content) << ToUtf8(c.name);
    }
  }
}

// Only driver type 1 counts as a file database. The cases on either side of 1, and a negative
// type, do not.
TEST(Xml, FileDatabaseDriverType) {
  for (int32_t type : {-1, 0, 2, 3}) {
    EXPECT_FALSE(IsFileDbDriverType(type)) << type;
  }
  EXPECT_TRUE(IsFileDbDriverType(1));
}

}  // namespace

namespace {

// An element with the given number of distinct, empty attributes.
std::string ElementWithAttributes(int32_t count) {
  // The cmd attribute is the first of count attributes, and the loop adds the count - 1 others.
  // For example, count 3 gives request cmd="login" a1="" a2="".
  std::string text = "<request cmd=\"login\"";
  for (int32_t i = 1; i < count; ++i) {
    text += " a" + std::to_string(i) + "=\"\"";
  }
  return text + "/>";
}

}  // namespace

TEST(XmlLimits, TheGuardCountsWhatTheParserWouldBuild) {
  // The cases fit this budget: three elements, two attributes on one element, one attribute pair,
  // and two elements open at once. An element that closes itself adds no depth, which is why the
  // second depth case fails while the first passes.
  const QorvXmlLimits small{3, 2, 1, 2};
  struct Case {
    const char* name;
    std::string text;
    bool within;
  } cases[] = {
      {"three elements, two attributes", "<a x='1' y=\"2\"><b/><c></c></a>", true},
      {"four elements", "<a><b/><c/><d/></a>", false},
      {"three attributes", "<a x='1' y='2' z='3'/>", false},
      {"'=' and '>' inside quotes", "<a x='=>=' y=\"<b c='d'>\"/>", true},
      {"comment, CDATA and declaration skipped",
       "<?xml version=\"1.0\" encoding=\"UTF-8\"?><!-- <e f='1' g='2' h='3'> --><a>"
       "<![CDATA[<x a='1' b='2' c='3'/><y/><z/>]]><!DOCTYPE q></a>",
       true},
      {"depth three", "<a><b><c/></b></a>", true},
      {"depth three open", "<a><b><c></c></b></a>", false},
      {"closing tags lower the depth", "<a><b></b></a><c></c>", true},
      {"unterminated tag", "<a x='1' y='2", true},
      {"empty text", "", true},
  };
  // The guard is checked alone here, without parsing. An unterminated tag and an empty text both
  // count as within the limits, leaving the parser to refuse them.
  for (const Case& item : cases) {
    EXPECT_EQ(QorvXmlWithinLimits(item.text, small), item.within) << item.name;
  }
  // The attribute work: the pairs an element's attributes make.
  EXPECT_TRUE(QorvXmlWithinLimits("<a x='1' y='2'/>", QorvXmlLimits{1, 3, 1, 1}));
  EXPECT_FALSE(QorvXmlWithinLimits("<a x='1' y='2' z='3'/>", QorvXmlLimits{1, 3, 2, 1}));
  EXPECT_TRUE(QorvXmlWithinLimits("<a x='1' y='2' z='3'/>", QorvXmlLimits{1, 3, 3, 1}));
}

// The case that costs tinyxml2 a minute of processor: 145,000 short
// attributes of one element, within the size a request may have before
// login. The guard refuses it before the parser sees it, under every
// budget; a document under the default budget still parses.
TEST(XmlLimits, ManyAttributesAreRefusedBeforeParsing) {
  // 145000 attributes of about ten bytes each still come in under 2 MiB, which is what makes this
  // input cheap to send.
  std::string flood = ElementWithAttributes(145000);
  ASSERT_LT(flood.size(), 2u * 1048576);
  EXPECT_FALSE(QorvXmlWithinLimits(flood, kQorvXmlLoginLimits));
  EXPECT_FALSE(QorvXmlWithinLimits(flood, kQorvXmlDefaultLimits));
  CQorvTinyXmlDoc document;
  std::u16string error;
  EXPECT_FALSE(document.ParseUtf8(flood.data(), static_cast<int32_t>(flood.size()), error));
  // A document refused by the guard reports the same translated parse failure as bad syntax, and
  // it keeps no tree.
  EXPECT_EQ(error, QorvTranslate(u"CQorvTinyXmlDoc->Parse XML text failed."));
  EXPECT_EQ(document.GetRootElement(), nullptr);

  // Exactly maxAttributes parses and one more is refused, so the limit includes its own value.
  std::string most = ElementWithAttributes(kQorvXmlDefaultLimits.maxAttributes);
  EXPECT_TRUE(document.ParseUtf8(most.data(), static_cast<int32_t>(most.size()), error));
  std::string over = ElementWithAttributes(kQorvXmlDefaultLimits.maxAttributes + 1);
  EXPECT_FALSE(document.ParseUtf8(over.data(), static_cast<int32_t>(over.size()), error));

  // A document's own limits hold for every way in, UTF-16 text included.
  document.SetLimits(kQorvXmlLoginLimits);
  std::string login = ElementWithAttributes(kQorvXmlLoginLimits.maxAttributes);
  EXPECT_TRUE(document.ParseUtf8(login.data(), static_cast<int32_t>(login.size()), error));
  // The same text, which fits the default limits, given as UTF-16. Under the document's login
  // limits, ParseString and ParseWide must refuse it just as ParseUtf8 would.
  std::u16string wide = CQorvStrings::Utf8ToStringText(most.c_str(), -1);
  EXPECT_FALSE(document.ParseString(wide, error));
  EXPECT_FALSE(document.ParseWide(wide.data(), static_cast<int32_t>(wide.size()), error));
}

// A tree of 100,000 articles, each an element with a dozen attributes
// nested under classes, stays inside the default limits.
TEST(XmlLimits, LargeArticleTreeFitsTheDefaultLimits) {
  // The tree holds 1 + 1000 + 1000 × 100 = 101001 elements, three levels deep, and each inner
  // article has twelve attributes.
  std::string tree = "<articles>";
  for (int32_t group = 0; group < 1000; ++group) {
    tree += "<article id='" + std::to_string(group) + "' is_class='true'>";
    for (int32_t i = 0; i < 100; ++i) {
      tree += "<article id='1' parent_id='2' title='t' keywords='k' content='c' type='0' "
              "user_id='1' create_time='1' update_time='1' is_class='false' parsed='true' "
              "order='0'/>";
    }
    tree += "</article>";
  }
  tree += "</articles>";
  EXPECT_TRUE(QorvXmlWithinLimits(tree, kQorvXmlDefaultLimits));
  EXPECT_FALSE(QorvXmlWithinLimits(tree, kQorvXmlLoginLimits));
}

// Parsed values are read without tinyxml2's first-read pass where that pass
// would change nothing: every kind of value, read first by the helpers or
// first by tinyxml2, reads as tinyxml2's own Value() gives it, and the
// document prints the same afterwards.
TEST(Xml, ParsedValuesReadAsTinyxml2ReadsThem) {
#if TINYXML2_MAJOR_VERSION == 9
  // The library this build runs with passed the start-up check, so the
  // cases below go through the in-place reads and not only tinyxml2's.
  EXPECT_TRUE(QorvXmlReadsInPlace());
#endif
  const std::string longAscii(5000, 'a');
  std::string longCjk;
  for (int i = 0; i < 700; ++i) {
    longCjk += "\xE6\x9C\xBA";
  }
  const std::vector<std::string> values = {
      "", "plain", "\xE6\x9C\xBA\xE5\x99\xA8 robot", "it's", "a&amp;b", "&lt;&gt;&quot;&apos;",
      "&#20013;&#x4e2d;&#65;", "&#xZZ; &#; &#x;", "&unknown; x", "a & b", "&amp;amp;", "x&",
      "line\r\nbreak", "cr\ronly", "lf\nonly", "lf\n\rcr", "\r", "\n", "\r\n\r\n", "\t tabs  ",
      "\xF0\x9F\x98\x80\xC3\xA9", "\xFF\xE4\xBD bad bytes \x80", longAscii, longCjk,
      longAscii + "&amp;", longCjk + "\r\n", "&gt;" + longCjk};
  for (const std::string& value : values) {
    // The value is quoted with apostrophes unless it holds one, so the value never ends its own
    // quotes. No value holds a double quote.
    const char quote = value.find('\'') == std::string::npos ? '\'' : '"';
    const std::string text = std::string("<r first=\"1\" v=") + quote + value + quote +
                             " vv=\"2\">" + value + "</r>";
    // The reference: tinyxml2's own read, as the helpers read before.
    CQorvTinyXmlDoc reference;
    std::u16string error;
    // The reference is read only through tinyxml2's own Attribute and GetText, and is printed
    // before the helpers touch anything.
    ASSERT_TRUE(reference.ParseUtf8(text.data(), static_cast<int32_t>(text.size()), error));
    const char* referenceValue = reference.GetRootElement()->Attribute("v");
    ASSERT_NE(referenceValue, nullptr);
    std::u16string expected;
    ASSERT_TRUE(CQorvStrings::Utf8ToString(referenceValue, -1, expected));
    const char* referenceText = reference.GetRootElement()->GetText();
    std::u16string expectedText;
    ASSERT_TRUE(CQorvStrings::Utf8ToString(referenceText == nullptr ? "" : referenceText, -1, expectedText));
    std::string referencePrinted;
    ASSERT_TRUE(reference.PrintUtf8(referencePrinted, error));

    // In the second pass tinyxml2 reads the value and the text first, so the helpers then meet
    // values that tinyxml2 has already processed.
    for (bool tinyxmlFirst : {false, true}) {
      CQorvTinyXmlDoc doc;
      ASSERT_TRUE(doc.ParseUtf8(text.data(), static_cast<int32_t>(text.size()), error));
      XMLElement* root = doc.GetRootElement();
      if (tinyxmlFirst) {
        ASSERT_NE(root->Attribute("v"), nullptr);
        // The result is discarded; the call is made only for its effect on the stored text.
        root->GetText();
      }
      std::u16string read = u"stale";
      XmlGetAttr(root, u"v", read);
      EXPECT_EQ(read, expected) << text << (tinyxmlFirst ? " (read by tinyxml2 first)" : "");
      read = u"stale";
      EXPECT_TRUE(XmlGetText(root, read) || expectedText.empty());
      EXPECT_EQ(read, expectedText) << text;
      // tinyxml2 reads the value the helper left, and so does the helper.
      ASSERT_NE(root->Attribute("v"), nullptr);
      // After the helpers have read the value, tinyxml2 must still get the reference string back,
      // so the helpers' reads change nothing tinyxml2 sees.
      EXPECT_EQ(std::string(root->Attribute("v")), std::string(referenceValue)) << text;
      read = u"stale";
      XmlGetAttr(root, u"v", read);
      EXPECT_EQ(read, expected) << text;
      std::string printed;
      ASSERT_TRUE(doc.PrintUtf8(printed, error));
      // Printing after all the reads must match the reference print byte for byte.
      EXPECT_EQ(printed, referencePrinted) << text;
    }

    // A parsed value set anew reads as the new value, whatever lay in the
    // parsed text.
    CQorvTinyXmlDoc doc;
    // Setting the value anew replaces whatever entities or line ends the parsed value held.
    ASSERT_TRUE(doc.ParseUtf8(text.data(), static_cast<int32_t>(text.size()), error));
    ASSERT_TRUE(XmlSetAttr(doc.GetRootElement(), u"v", u"new \u673A"));
    std::u16string read;
    XmlGetAttr(doc.GetRootElement(), u"v", read);
    EXPECT_EQ(read, u"new \u673A") << text;
    ASSERT_TRUE(XmlSetText(doc.GetRootElement(), u"new text"));
    EXPECT_TRUE(XmlGetText(doc.GetRootElement(), read));
    EXPECT_EQ(read, u"new text") << text;
  }
}

// Names are found as tinyxml2's FindAttribute finds them: whole names only,
// the first of equal ones, whether the names were read before or not, set
// by the program or parsed.
TEST(Xml, AttributesAreFoundByTheirWholeName) {
  // Names that are prefixes of other names (a, ab, abc), a name that differs only in case, and two
  // non-ASCII names, so that a look-up must match whole names exactly.
  const std::string text =
      "<r a=\"1\" ab=\"2\" b='3' \xE5\x90\x8D=\"4\" n\xC3\xA9=\"5\" A=\"6\" abc=\"7\"/>";
  const struct {
    std::u16string name;
    const char* value;  // null: missing
  } cases[] = {{u"a", "1"},        {u"ab", "2"},  {u"b", "3"},      {u"\u540D", "4"},
               {u"n\u00E9", "5"},  {u"A", "6"},   {u"abc", "7"},    {u"abcd", nullptr},
               {u"", nullptr},     {u"n", nullptr}, {u"B", nullptr}, {u"\u540D\u540D", nullptr}};
  for (bool namesRead : {false, true}) {
    CQorvTinyXmlDoc doc;
    std::u16string error;
    ASSERT_TRUE(doc.ParseUtf8(text.data(), static_cast<int32_t>(text.size()), error));
    XMLElement* root = doc.GetRootElement();
    if (namesRead) {
      // Reading every name through tinyxml2 first, so both passes are covered: names read before
      // and names never read.
      for (const tinyxml2::XMLAttribute* a = root->FirstAttribute(); a != nullptr; a = a->Next()) {
        ASSERT_NE(a->Name(), nullptr);
      }
    }
    // A set attribute: its name is the program's copy.
    ASSERT_TRUE(XmlSetAttr(root, u"set", u"8"));
    // Missing names include a longer name, the empty name, a prefix and a repeated name. Each must
    // read as missing, with an empty string and the default number.
    for (const auto& c : cases) {
      const std::string name = ToUtf8(c.name);
      const char* found = root->Attribute(name.c_str());
      ASSERT_EQ(found == nullptr, c.value == nullptr) << name;
      std::u16string read = u"stale";
      XmlGetAttr(root, c.name, read);
      EXPECT_EQ(ToUtf8(read), c.value == nullptr ? "" : c.value) << name << " read " << namesRead;
      // Each value is a single digit, so its first character minus '0' is the number expected, and
      // -1 stands for missing.
      EXPECT_EQ(XmlGetAttrInt(root, c.name, -1), c.value == nullptr ? -1 : c.value[0] - '0') << name;
    }
    EXPECT_EQ(XmlGetAttrInt(root, u"set", -1), 8);
  }
}

// Reads in a CQorvXmlReadInOrder scope find what tinyxml2 finds, in any
// order: after the last attribute found, before it (the look-up goes
// round), the same one again, missing names, another element read inside
// the scope, and a nested scope of a child.
TEST(Xml, ReadsInOrderFindWhatAWalkFinds) {
  const std::string text =
      "<r a=\"1\" b=\"2\" c=\"3\" d=\"4\" e=\"5\" f=\"6\"><k a=\"7\" x=\"8\"/></r>";
  CQorvTinyXmlDoc doc;
  std::u16string error;
  ASSERT_TRUE(doc.ParseUtf8(text.data(), static_cast<int32_t>(text.size()), error));
  XMLElement* root = doc.GetRootElement();
  XMLElement* child = root->FirstChildElement("k");
  ASSERT_NE(child, nullptr);
  // The expected value comes from tinyxml2's own look-up, with -1 for a missing name.
  auto expect = [](const XMLElement* element, const char16_t* name) {
    const char* value = element->Attribute(ToUtf8(name).c_str());
    return value == nullptr ? -1 : value[0] - '0';
  };
  // The orders cover forward, reverse, repeats, missing and empty names, a name present only on
  // the child, and jumps between the two ends, so the look-up has to wrap around.
  const std::vector<std::vector<const char16_t*>> orders = {
      {u"a", u"b", u"c", u"d", u"e", u"f"},
      {u"f", u"e", u"d", u"c", u"b", u"a"},
      {u"c", u"c", u"a", u"f", u"f", u"b"},
      {u"b", u"zz", u"c", u"", u"a", u"x", u"f", u"d"},
      {u"f", u"a", u"f", u"a", u"e", u"b"},
  };
  for (const auto& order : orders) {
    // The scope is bound to root for this whole order. Reads on the child inside it must still
    // find the child's own attributes.
    CQorvXmlReadInOrder inOrder(root);
    for (const char16_t* name : order) {
      EXPECT_EQ(XmlGetAttrInt(root, name, -1), expect(root, name)) << ToUtf8(name);
      // Another element read in the middle walks its own attributes.
      EXPECT_EQ(XmlGetAttrInt(child, u"x", -1), 8);
    }
    {
      CQorvXmlReadInOrder inner(child);
      // While the child's scope is alive, For(root) gives null, so only the innermost scope is
      // reported. Reads on root still find the right values.
      EXPECT_EQ(CQorvXmlReadInOrder::For(root), nullptr);
      EXPECT_EQ(XmlGetAttrInt(child, u"x", -1), 8);
      EXPECT_EQ(XmlGetAttrInt(child, u"a", -1), 7);
      EXPECT_EQ(XmlGetAttrInt(child, u"x", -1), 8);
      EXPECT_EQ(XmlGetAttrInt(root, u"a", -1), 1);
    }
    // When the inner scope ends, the outer scope is reported for root again.
    EXPECT_EQ(CQorvXmlReadInOrder::For(root), &inOrder);
    std::u16string read;
    XmlGetAttr(root, u"e", read);
    EXPECT_EQ(read, u"5");
    XmlGetAttr(root, u"a", read);
    EXPECT_EQ(read, u"1");
  }
  // After every scope has ended none is reported, and ordinary reads still work.
  EXPECT_EQ(CQorvXmlReadInOrder::For(root), nullptr);
  EXPECT_EQ(XmlGetAttrInt(root, u"d", -1), 4);
}
