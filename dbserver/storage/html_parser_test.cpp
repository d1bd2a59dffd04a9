/*
 * Checks the tokenizer by printing each node list in a compact form and the reprinted HTML, then
 * checks tool-tip output by decoding it as a page would: attribute references first, then a
 * single-quoted script string. The decoders refuse anything that would end the attribute or the
 * string early, so a decode failure fails the test; OnlyTipTags then requires that only the bare
 * kept tags remain and no double quote.
 */
#include "dbserver/storage/html_parser.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "foundation/strings.h"

namespace {

// The node list in a compact form: "T:" + text for a text node, "G:" + the
// tag's HTML for a tag, joined by "|".
std::u16string Describe(const CQorvHtmlParser& parser) {
  // Tags are printed by the node's own GetHtml, so "G:" shows the quoting applied to later
  // attributes and the raw value of the first.
  std::u16string out;
  const CQorvHtmlNode& root = parser.GetRoot();
  for (int32_t i = 0; i < root.GetChildCount(); ++i) {
    const CQorvHtmlNode* node = root.GetChild(i);
    if (i > 0) {
      out += u"|";
    }
    std::u16string html;
    node->GetHtml(html);
    out += (node->GetKind() == CQorvHtmlNode::kKindText ? u"T:" : u"G:") + html;
  }
  return out;
}

struct ParseCase {
  std::u16string input;
  std::u16string nodes;
  // The expected HasTag after Parse.
  bool hasTag;
  std::u16string html;  // GetHtml of the list
};

TEST(HtmlParser, ParsesTheFragmentsOfTheStore) {
  // Any fragment starting with a tag first gets an empty "T:" node. In "a < b" the blank after "<"
  // ends an empty token and the end of text turns the open tag into "< b". In the "align =
  // \"center\"" case the lone "=" gives an attribute with empty name and value, which prints as
  // nothing after its blank, hence two blanks.
  const ParseCase cases[] = {
      {u"Hello <b>world</b>", u"T:Hello |G:<b>|T:world|G:</b>", true, u"Hello <b>world</b>"},
      {u"<b></b>", u"T:|G:<b>|T:|G:</b>", true, u"<b></b>"},
      {u"<a href='x y'>", u"T:|G:<a href=\"x y\">", true, u"<a href=\"x y\">"},
      {u"<font color=red size=2>", u"T:|G:<font color=\"red\" size=\"2\">", true,
       u"<font color=\"red\" size=\"2\">"},
      {u"<a=b c>", u"T:|G:<a=b c>", true, u"<a=b c>"},
      {u"<br />", u"T:|G:<br />", true, u"<br />"},
      {u"<br/>", u"T:|G:<br/>", true, u"<br/>"},
      {u"a < b", u"T:a |T:< b", true, u"a < b"},
      {u"<>", u"T:|T:<>", false, u"<>"},
      {u"it's <b>x</b>", u"T:it's <b>x</b>", false, u"it's <b>x</b>"},
      {u"a <!-- <b>x</b> --> c", u"T:a <!-- <b>x</b> --> c", false, u"a <!-- <b>x</b> --> c"},
      {u"x <b", u"T:x |T:<b", true, u"x <b"},
      {u"<a <b>", u"T:|T:<a |G:<b>", true, u"<a <b>"},
      // Blanks end tokens, so "=" written apart is a token of its own.
      {u"<p\talign = \"center\"\n>t", u"T:|G:<p align  center>|T:t", true, u"<p align  center>t"},
      {u"<p\talign=\"center\"\n>t", u"T:|G:<p align=\"center\">|T:t", true,
       u"<p align=\"center\">t"},
      {u"<x a=b=c>", u"T:|G:<x a=b=\"c\">", true, u"<x a=b=\"c\">"},
      {u"<img alt>", u"T:|G:<img alt>", true, u"<img alt>"},
      // A value that holds a double quote keeps it inside the attribute.
      {u"<a title='say \"hi\"'>", u"T:|G:<a title=\"say &quot;hi&quot;\">", true,
       u"<a title=\"say &quot;hi&quot;\">"},
      {u"", u"", false, u""},
      {u"plain", u"T:plain", false, u"plain"},
      // Script and style blocks are text up to their end tag, which is read.
      {u"<style>a{}</style><b>x</b>", u"T:|G:<style>|T:a{}|G:</style>|T:|G:<b>|T:x|G:</b>", true,
       u"<style>a{}</style><b>x</b>"},
      {u"<SCRIPT>if (a<b) x='</b>';</Script >y",
       u"T:|G:<SCRIPT>|T:if (a<b) x='</b>';|G:</Script>|T:y", true,
       u"<SCRIPT>if (a<b) x='</b>';</Script>y"},
      {u"<script>no end <b>", u"T:|G:<script>|T:no end <b>", true, u"<script>no end <b>"},
      {u"<script>a</scripts></script>", u"T:|G:<script>|T:a</scripts>|G:</script>", true,
       u"<script>a</scripts></script>"},
      // With another attribute the tag switches no mode (its contents are
      // read as usual).
      {u"<script type=x><b>", u"T:|G:<script type=\"x\">|T:|G:<b>", true,
       u"<script type=\"x\"><b>"},
  };
  // A fresh parser per case, so no list carries over.
  for (const ParseCase& c : cases) {
    CQorvHtmlParser parser;
    ASSERT_TRUE(parser.Parse(c.input)) << ToUtf8(c.input);
    EXPECT_EQ(ToUtf8(Describe(parser)), ToUtf8(c.nodes)) << ToUtf8(c.input);
    EXPECT_EQ(parser.HasTag(), c.hasTag) << ToUtf8(c.input);
    std::u16string html;
    parser.GetHtml(html);
    EXPECT_EQ(ToUtf8(html), ToUtf8(c.html)) << ToUtf8(c.input);
  }
}

TEST(HtmlParser, ReadsTagNamesAndAttributes) {
  CQorvHtmlParser parser;
  ASSERT_TRUE(parser.Parse(u"<a href='x y' target>"));
  // Child 1, because child 0 is the empty text node the "<" flushed.
  const CQorvHtmlNode* tag = parser.GetRoot().GetChild(1);
  ASSERT_NE(tag, nullptr);
  EXPECT_EQ(tag->GetKind(), CQorvHtmlNode::kKindTag);
  ASSERT_EQ(tag->GetAttributeCount(), 3);
  EXPECT_EQ(tag->GetText(), u"a");
  // The tag name is its first attribute, written without "=", so it has no value.
  EXPECT_FALSE(tag->GetAttribute(0)->HasValue());
  EXPECT_EQ(tag->GetAttribute(1)->GetName(), u"href");
  EXPECT_EQ(tag->GetAttribute(1)->GetValue(), u"x y");
  EXPECT_EQ(tag->GetAttribute(2)->GetName(), u"target");
  EXPECT_FALSE(tag->GetAttribute(2)->HasValue());
  // Indexes out of range give null instead of failing.
  EXPECT_EQ(parser.GetRoot().GetChild(2), nullptr);
  EXPECT_EQ(parser.GetRoot().GetChild(-1), nullptr);
  EXPECT_EQ(tag->GetParent(), &parser.GetRoot());
  // The parser's root is built with itself as parent.
  EXPECT_EQ(parser.GetRoot().GetParent(), &parser.GetRoot());
}

TEST(HtmlParser, NullTextFailsAndReparseReplacesTheList) {
  CQorvHtmlParser parser;
  ASSERT_TRUE(parser.Parse(u"<b>x</b>"));
  EXPECT_EQ(parser.GetRoot().GetChildCount(), 4);
  // The earlier four nodes are gone even though this call fails.
  EXPECT_FALSE(parser.Parse(nullptr));
  EXPECT_EQ(parser.GetRoot().GetChildCount(), 0);
  EXPECT_FALSE(parser.HasTag());
  ASSERT_TRUE(parser.Parse(u"y"));
  EXPECT_EQ(Describe(parser), u"T:y");
}

TEST(HtmlParser, TextsOfNodesCanBeRewritten) {
  CQorvHtmlParser parser;
  // Three nodes: "Hi ", the variable tag and "!".
  ASSERT_TRUE(parser.Parse(u"Hi <%name%>!"));
  CQorvHtmlNode* variable = parser.GetRoot().GetChild(1);
  std::u16string name;
  ASSERT_TRUE(variable->GetVariableName(name));
  EXPECT_EQ(name, u"name");
  // The engine turns a variable tag into a text node holding its value.
  variable->SetKind(CQorvHtmlNode::kKindText);
  // A text node prints the names of all its attributes, so rewriting the tag's only attribute
  // turns "%name%" into "Ann".
  ASSERT_TRUE(variable->SetText(u"Ann"));
  ASSERT_TRUE(parser.GetRoot().GetChild(0)->SetText(u"Hello "));
  std::u16string html;
  parser.GetHtml(html);
  EXPECT_EQ(html, u"Hello Ann!");

  // A node with no attribute refuses SetText and reads as "".
  CQorvHtmlNode empty(nullptr);
  EXPECT_FALSE(empty.SetText(u"x"));
  EXPECT_EQ(empty.GetText(), u"");
}

TEST(HtmlParser, VariableNames) {
  struct Case {
    std::u16string input;
    int32_t node;
    bool variable;
    std::u16string name;
  };
  // "<%%>" is too short, "<%a% b>" has two attributes, "<%a>" lacks the closing sign and "%x%" is
  // a text node.
  const Case cases[] = {
      {u"<%%>", 1, false, u""},
      {u"<%x%>", 1, true, u"x"},
      {u"<%company_info%>", 1, true, u"company_info"},
      {u"<%a% b>", 1, false, u""},
      {u"<%a>", 1, false, u""},
      {u"%x%", 0, false, u""},
  };
  for (const Case& c : cases) {
    CQorvHtmlParser parser;
    ASSERT_TRUE(parser.Parse(c.input));
    const CQorvHtmlNode* node = parser.GetRoot().GetChild(c.node);
    ASSERT_NE(node, nullptr) << ToUtf8(c.input);
    std::u16string name = u"stale";
    EXPECT_EQ(node->GetVariableName(name), c.variable) << ToUtf8(c.input);
    EXPECT_EQ(name, c.name) << ToUtf8(c.input);
  }
}

TEST(HtmlParser, TrimUnquote) {
  struct Case {
    const char16_t* text;
    int32_t length;
    std::u16string out;
  };
  // Differing quotes stay, CR and LF are not trimmed, and a length of 3 reads only "abc".
  const Case cases[] = {
      {nullptr, -1, u""},
      {u"", -1, u""},
      {u"abc", 0, u""},
      {u"abc", -2, u""},
      {u" \t'x y'\t ", -1, u"x y"},
      {u"\"a\"", -1, u"a"},
      {u"'a\"", -1, u"'a\""},
      {u"'", -1, u""},
      {u"  ", -1, u""},
      {u"\r\nx\r", -1, u"\r\nx\r"},
      {u"abcdef", 3, u"abc"},
      {u"''", -1, u""},
  };
  for (const Case& c : cases) {
    std::u16string out = u"stale";
    HtmlTrimUnquote(c.text, c.length, out);
    EXPECT_EQ(out, c.out) << (c.text ? ToUtf8(c.text) : "(null)");
  }
}

TEST(HtmlParser, AttributeHtmlAndModeNames) {
  CQorvHtmlAttribute attribute;
  std::u16string html = u"stale";
  attribute.GetHtml(html);
  EXPECT_EQ(html, u"");
  EXPECT_FALSE(attribute.IsScript());
  ASSERT_TRUE(attribute.SetName(u"SCRIPT"));
  EXPECT_TRUE(attribute.IsScript());
  EXPECT_FALSE(attribute.IsScriptEnd());
  attribute.GetHtml(html);
  EXPECT_EQ(html, u"SCRIPT");
  // An empty but present value still prints ="".
  ASSERT_TRUE(attribute.SetValue(u""));
  attribute.GetHtml(html);
  EXPECT_EQ(html, u"SCRIPT=\"\"");
  ASSERT_TRUE(attribute.SetName(u"/Style"));
  EXPECT_TRUE(attribute.IsStyleEnd());
  EXPECT_FALSE(attribute.IsStyle());
  attribute.Clear();
  EXPECT_FALSE(attribute.HasName());
  EXPECT_FALSE(attribute.HasValue());
}

// ---- Tool tips ----

// Decodes the five references the attribute encoding writes; false when
// the text holds a character that would end or break the attribute, or an
// "&" that starts no known reference.
bool DecodeAttribute(const std::u16string& text, std::u16string& out) {
  // Exactly the references the attribute encoding is expected to write.
  static const std::pair<std::u16string, char16_t> kRefs[] = {
      {u"&amp;", u'&'}, {u"&lt;", u'<'}, {u"&gt;", u'>'}, {u"&quot;", u'"'}, {u"&#39;", u'\''}};
  out.clear();
  for (size_t i = 0; i < text.size(); ++i) {
    char16_t c = text[i];
    // A raw quote or angle bracket here would mean the encoding let one through.
    if (c == u'"' || c == u'\'' || c == u'<' || c == u'>') {
      return false;
    }
    if (c != u'&') {
      out.push_back(c);
      continue;
    }
    bool known = false;
    for (const auto& [ref, character] : kRefs) {
      if (text.compare(i, ref.size(), ref) == 0) {
        out.push_back(character);
        // The loop's ++i then moves past the last character of the reference.
        i += ref.size() - 1;
        known = true;
        break;
      }
    }
    if (!known) {
      return false;
    }
  }
  return true;
}

// Reads the body of a single-quoted script string literal; false when it
// would end the string early or holds a raw line terminator.
bool DecodeScriptString(const std::u16string& body, std::u16string& out) {
  out.clear();
  for (size_t i = 0; i < body.size(); ++i) {
    char16_t c = body[i];
    // U+2028 and U+2029 end a line in script source, so a raw one would break the literal like CR
    // or LF.
    if (c == u'\'' || c == u'\r' || c == u'\n' || c == 0x2028 || c == 0x2029) {
      return false;
    }
    if (c != u'\\') {
      out.push_back(c);
      continue;
    }
    // A backslash at the very end would escape the closing quote.
    if (++i >= body.size()) {
      return false;
    }
    char16_t e = body[i];
    if (e == u'u') {
      // Four hex digits must follow the u, at i + 1 to i + 4.
      if (i + 4 >= body.size()) {
        return false;
      }
      std::string hex = ToUtf8(body.substr(i + 1, 4));
      if (hex.find_first_not_of("0123456789abcdefABCDEF") != std::string::npos) {
        return false;
      }
      out.push_back(static_cast<char16_t>(std::stoi(hex, nullptr, 16)));
      i += 4;
    } else if (e == u'\\' || e == u'\'' || e == u'"') {
      out.push_back(e);
    } else {
      // Any other escape is refused, pinning the forms the escaper may write.
      return false;
    }
  }
  return true;
}

// Whether every "<" of the tip HTML begins one of the bare tags a tip keeps.
bool OnlyTipTags(const std::u16string& html) {
  static const std::u16string kTags[] = {u"<b>",      u"</b>",      u"<i>",   u"</i>", u"<u>",
                                         u"</u>",     u"<em>",      u"</em>", u"<p>",  u"</p>",
                                         u"<strong>", u"</strong>", u"<br />"};
  for (size_t at = html.find(u'<'); at != std::u16string::npos; at = html.find(u'<', at + 1)) {
    bool kept = false;
    for (const std::u16string& tag : kTags) {
      // Each "<" must begin one of the listed bare tags.
      kept = kept || html.compare(at, tag.size(), tag) == 0;
    }
    if (!kept) {
      return false;
    }
  }
  // Kept tags are bare and text quotes are encoded, so no raw double quote should remain.
  return html.find(u'"') == std::u16string::npos;
}

// The tip as the page's script sees it: attribute, then string decoded.
std::u16string TipSeenByScript(const std::u16string& tips) {
  std::u16string attribute;
  std::u16string script;
  // Attribute decoding comes first, as the browser reads the attribute before the script sees the
  // string.
  EXPECT_TRUE(DecodeAttribute(tips, attribute)) << ToUtf8(tips);
  EXPECT_TRUE(DecodeScriptString(attribute, script)) << ToUtf8(attribute);
  return script;
}

TEST(HtmlParserTips, EscapesTextForTheTip) {
  struct Case {
    std::u16string text;
    std::u16string seen;  // the tip HTML the page's script receives
  };
  // CR LF yields one "<br />" and the apostrophe arrives raw; "<B class=x>" is lower-cased with
  // its attribute dropped; "1 < 2" keeps "< 2" as text, encoded.
  const Case cases[] = {
      {u"a'b\r\n\"c\"", u"a'b<br />&quot;c&quot;"},
      {u"two words", u"two&nbsp;words"},
      {u"l1\rl2\nl3", u"l1<br />l2<br />l3"},
      {u"<b>bold</b> & <i>it</i><br/>x<br />",
       u"<b>bold</b>&nbsp;&amp;&nbsp;<i>it</i><br />x<br />"},
      {u"<B class=x>k</B>", u"<b>k</b>"},
      {u"<b/>a</b/></br><p>q</p>", u"<b>a</b><br /><p>q</p>"},
      {u"a<img src=x onerror=alert(1)>b", u"ab"},
      {u"1 < 2", u"1&nbsp;&lt;&nbsp;2"},
      {u"", u""},
  };
  for (const Case& c : cases) {
    CQorvHtmlParser parser;
    std::u16string tips;
    ASSERT_TRUE(parser.MakeTipsHtml(c.text, tips)) << ToUtf8(c.text);
    EXPECT_EQ(ToUtf8(TipSeenByScript(tips)), ToUtf8(c.seen)) << ToUtf8(c.text);
  }
  CQorvHtmlParser parser;
  std::u16string tips;
  ASSERT_TRUE(parser.MakeTipsHtml(u"a'b\r\nc", tips));
  EXPECT_EQ(tips, u"a\\&#39;b\\u003Cbr /\\u003Ec");
}

TEST(HtmlParserTips, HostileTextCannotLeaveTheStringOrTheAttribute) {
  // Texts that try to close the string or attribute, smuggle handlers, nest script tags or end in
  // a lone backslash.
  const std::u16string hostile[] = {
      u"\\');alert(1);//",
      u"\\\\');alert(1);//",
      u"</script><script>alert(1)</script>",
      u"<b title=x onclick=alert(1)>hi</b>",
      u"\"onmouseover=\"alert(1)",
      u"x' onmouseover='alert(1)",
      u"a\\b\r\nc\u2028d\u2029e\x01",
      u"<img src=x onerror=alert(1)>",
      u"&quot;'&#39;\\u0027",
      u"<scr<script>ipt>alert(1)</script>",
      u"'<b>'\"<i>\"",
      u"<a href=\"javascript:alert(1)\">x</a>",
      u"<!-- ' --> <b onclick='x'>y</b>",
      u"<style>x</style><script>alert('</b>')</script>",
      u"\\",
      u"<br\n/>",
  };
  for (const std::u16string& text : hostile) {
    CQorvHtmlParser parser;
    std::u16string tips;
    ASSERT_TRUE(parser.MakeTipsHtml(text, tips)) << ToUtf8(text);
    std::u16string seen = TipSeenByScript(tips);
    // Each must decode cleanly, keep only bare tip tags and contain no "<script".
    EXPECT_TRUE(OnlyTipTags(seen)) << ToUtf8(text) << " -> " << ToUtf8(seen);
    EXPECT_EQ(seen.find(u"<script"), std::u16string::npos) << ToUtf8(text);
  }
}

}  // namespace
