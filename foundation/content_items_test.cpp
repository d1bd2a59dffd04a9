/*
 * Tests the item document end to end: building items, parsing XML text, and the exact HTML that
 * RenderHtml produces for each item type, ask flag and encode flag. The helpers prefill the output
 * with "stale" to prove that RenderHtml clears it, and LinkHtml rebuilds the expected markup of
 * one link block. Link numbers come from a process-wide counter that other tests may already have
 * advanced, so the link test reads its starting number from the output instead of assuming 1.
 */
#include "foundation/content_items.h"

#include <gtest/gtest.h>

#include "foundation/strings.h"

namespace {

const std::u16string kAsk = u"<div class=\"STYLE_ASK\">";
const std::u16string kAnswer = u"<div class=\"STYLE_ANSWER\">";

std::u16string Render(CQorvContentItems& items, bool ask, bool encode) {
  // Prefilled so that a result which merely appended would show the leftover text.
  std::u16string html = u"stale";
  EXPECT_TRUE(items.RenderHtml(ask, encode, html));
  return html;
}

// By default the document renders as an answer without encoding, the mode in which text items pass
// through unchanged.
std::u16string Parsed(const char* xml, bool ask = false, bool encode = false) {
  CQorvContentItems items;
  EXPECT_TRUE(items.SetXmlText(FromUtf8(xml))) << xml;
  return Render(items, ask, encode);
}

std::u16string Number(int32_t n) {
  return FromUtf8(std::to_string(n));
}

// The HTML of one link block with the given number, value and title as
// they appear in the page.
std::u16string LinkHtml(int32_t n, const std::u16string& value, const std::u16string& title) {
  // Mirrors RenderLink piece by piece, including the CR LF after the opening block, so any change
  // to that markup must be made in both places.
  return kAnswer + u"\r\n" +
         u"<div class=\"STYLE_ARTICLE_LINK\" onclick=\"ToogleDivInnerHtml('idArticle_" +
         Number(n) + u"','" + value + u"');\">" + title + u"</div>" +
         u"<div class=\"STYLE_ARTICLE_LINK_CONTENT\" id=\"idArticle_" + Number(n) +
         u"\" style=\"display: none;\"></div>" + u"</div>";
}

TEST(ContentItems, EmptyDocumentsRenderNothing) {
  CQorvContentItems empty;
  EXPECT_EQ(Render(empty, true, true), u"");
  EXPECT_EQ(Parsed("<content/>"), u"");
  // A comment is a child node but not an element, so it yields nothing.
  EXPECT_EQ(Parsed("<content><!-- note --></content>"), u"");
}

TEST(ContentItems, TitleAndTextItems) {
  CQorvContentItems items;
  ASSERT_TRUE(items.AddTitleItem(u"Title & <more>"));
  ASSERT_TRUE(items.AddTextItem(u"a<b\r\nc & d"));
  // The empty title must vanish from both renders below. When encoding, blanks become &nbsp; and
  // CR LF becomes <br />.
  ASSERT_TRUE(items.AddTitleItem(u""));

  // Encoded: the text as plain text with its layout.
  EXPECT_EQ(Render(items, true, true),
            kAsk + u"<b>Title&nbsp;&amp;&nbsp;&lt;more&gt;</b></div>" + kAsk +
                u"a&lt;b<br />c&nbsp;&amp;&nbsp;d</div>");
  // Not encoded: the text is an HTML fragment and stays as it is; the title,
  // a plain text, is still escaped.
  EXPECT_EQ(Render(items, false, false),
            kAnswer + u"<b>Title &amp; &lt;more&gt;</b></div>" + kAnswer + u"a<b\r\nc & d</div>");
}

TEST(ContentItems, EmptyTextStillMakesABlock) {
  // The missing text reads as empty yet still opens and closes a block, with ask selecting
  // STYLE_ASK.
  EXPECT_EQ(Parsed("<content><item type=\"2\"/></content>", true), kAsk + u"</div>");
}

TEST(ContentItems, LinksAreNumberedAcrossCallsAndEncoded) {
  const char* xml =
      "<content>"
      "<item type=\"3\" title=\"First\">GetArticle.html?id=1&amp;from_user_id=-1</item>"
      "<item type=\"3\" title=\"&lt;img src=x onerror=alert(1)&gt;\">');alert(\"x</item>"
      "</content>";
  CQorvContentItems items;
  ASSERT_TRUE(items.SetXmlText(FromUtf8(xml)));
  std::u16string first = Render(items, false, false);
  // The numbers follow the counter: find the first one.
  size_t at = first.find(u"idArticle_") + 10;
  // at was set 10 past the find, 10 being the length of "idArticle_", so it points at the first
  // digit; the number ends at the quote that closes the onclick argument.
  int32_t n = std::stoi(ToUtf8(first.substr(at, first.find(u'\'', at) - at)));
  EXPECT_EQ(first, LinkHtml(n, u"GetArticle.html?id=1\\u0026from_user_id=-1", u"First") +
                       LinkHtml(n + 1, u"\\&#39;);alert(\\&quot;x",
                                u"&lt;img src=x onerror=alert(1)&gt;"));
  // A later render continues after them.
  std::u16string second = Render(items, false, false);
  EXPECT_NE(second.find(u"idArticle_" + Number(n + 2) + u"'"), std::u16string::npos);
  EXPECT_NE(second.find(u"idArticle_" + Number(n + 3) + u"'"), std::u16string::npos);
  // The two renders used n to n+3, so the direct call returns n+4, advancing the counter once more
  // for later tests.
  EXPECT_EQ(CQorvContentItems::NextLinkId(), n + 4);
}

TEST(ContentItems, RawHtmlUnknownTypesAndMissingType) {
  // Types 5 and 0 and a missing type all render nothing; the raw item's escaped text is parsed
  // back into markup and output without a block.
  EXPECT_EQ(Parsed("<content>"
                   "<item type=\"4\">&lt;hr/&gt;</item>"
                   "<item type=\"5\">five</item>"
                   "<item>none</item>"
                   "<item type=\"0\" title=\"zero\"/>"
                   "<item type=\"2\">two</item>"
                   "</content>"),
            u"<hr/>" + kAnswer + u"two</div>");
}

TEST(ContentItems, ForeignRootGetsASecondContentRoot) {
  CQorvContentItems items;
  // The root is not named content, so AddTitleItem cannot reuse it and appends a second top-level
  // element.
  ASSERT_TRUE(items.SetXmlText(u"<items><item type=\"2\">old</item></items>"));
  ASSERT_TRUE(items.AddTitleItem(u"New"));

  tinyxml2::XMLElement* root = items.GetRootElement();
  ASSERT_NE(root, nullptr);
  EXPECT_EQ(XmlGetName(root), u"items");
  // The new content element is the sibling after the foreign root and holds the single title item.
  tinyxml2::XMLElement* content = root->NextSiblingElement();
  ASSERT_NE(content, nullptr);
  EXPECT_EQ(XmlGetName(content), u"content");
  int32_t type = 0;
  std::u16string title;
  CQorvContentItems::ReadItemType(content->FirstChildElement(), type);
  CQorvContentItems::ReadItemTitle(content->FirstChildElement(), title);
  EXPECT_EQ(type, 1);
  EXPECT_EQ(title, u"New");

  // The first root is what renders.
  EXPECT_EQ(Render(items, false, false), kAnswer + u"old</div>");
  // GetContentRoot now finds nothing named "content" first either, and adds
  // yet another; a "content" root is reused.
  CQorvContentItems fresh;
  tinyxml2::XMLElement* a = nullptr;
  tinyxml2::XMLElement* b = nullptr;
  // On a fresh document the first call creates the content root and the second finds it, so both
  // return the same element.
  ASSERT_TRUE(fresh.GetContentRoot(a));
  ASSERT_TRUE(fresh.GetContentRoot(b));
  EXPECT_EQ(a, b);
}

TEST(ContentItems, TextRoundTripAndParseErrors) {
  CQorvContentItems items;
  ASSERT_TRUE(items.AddTitleItem(u"\u6807\u9898 \"q\""));
  ASSERT_TRUE(items.AddTextItem(u"line & <tag>"));
  std::u16string text;
  ASSERT_TRUE(items.GetXmlText(text));
  // rfind at position 0 only tests for a prefix: the printed text must start with the XML
  // declaration.
  EXPECT_EQ(text.rfind(u"<?xml", 0), 0u);

  CQorvContentItems copy;
  ASSERT_TRUE(copy.SetXmlText(text));
  std::u16string again;
  ASSERT_TRUE(copy.GetXmlText(again));
  // Printing the reparsed copy must reproduce the text exactly, including the non-ASCII title and
  // the quotes.
  EXPECT_EQ(again, text);
  EXPECT_EQ(Render(copy, false, true), Render(items, false, true));

  // An unclosed item makes the parse fail; afterwards the copy no longer prints, and GetXmlText
  // empties its output.
  EXPECT_FALSE(copy.SetXmlText(u"<content><item></content>"));
  std::u16string failed = u"stale";
  EXPECT_FALSE(copy.GetXmlText(failed));
  EXPECT_EQ(failed, u"");
}

TEST(ContentItems, ItemHelpers) {
  CQorvContentItems items;
  tinyxml2::XMLElement* root = nullptr;
  ASSERT_TRUE(items.GetContentRoot(root));
  tinyxml2::XMLElement* item = nullptr;
  ASSERT_TRUE(XmlAddChild(root, u"item", item));
  int32_t type = 9;
  // A missing type attribute overwrites the caller's 9 with 0.
  CQorvContentItems::ReadItemType(item, type);
  EXPECT_EQ(type, 0);
  EXPECT_TRUE(CQorvContentItems::WriteItemType(3, item));
  EXPECT_TRUE(CQorvContentItems::WriteItemTitle(u"t", item));
  EXPECT_TRUE(CQorvContentItems::WriteItemText(u"x", item));
  std::u16string title;
  std::u16string text;
  CQorvContentItems::ReadItemType(item, type);
  CQorvContentItems::ReadItemTitle(item, title);
  CQorvContentItems::ReadItemText(item, text);
  EXPECT_EQ(type, 3);
  EXPECT_EQ(title, u"t");
  EXPECT_EQ(text, u"x");
  // A null element makes the type write report false.
  EXPECT_FALSE(CQorvContentItems::WriteItemType(1, nullptr));
}

}  // namespace
