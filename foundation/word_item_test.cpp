/*
 * Tests CQorvWordItem's XML round trip and copying. Fill sets every field to a value unlike its
 * default that is hard for XML. ExpectSame compares all seven fields, so any field lost along the
 * way shows up.
 */
#include "foundation/word_item.h"

#include <gtest/gtest.h>

#include "foundation/test_item_support.h"

namespace {

void Fill(CQorvWordItem& word) {
  // 2^40 + 7 needs more than 32 bits, so an id cut to 32 bits would not survive the round trip.
  word.SetId((int64_t{1} << 40) + 7);
  // Non-ASCII letters and the markup characters &, < and > must be escaped on write and restored
  // on read.
  word.SetWord(u"\u95EE\u7B54 & <b>");
  word.SetCreated(45000.75);
  word.SetHint(u"a \"hint\"");
  word.SetUrl(u"http://127.0.0.1/x?a=1&b=2");
  // Bit 62 checks that attributes keep all 64 bits.
  word.SetAttributes(int64_t{1} << 62);
  word.SetHtmlHint(u"<i>it's</i>");
}

void ExpectSame(const CQorvWordItem& a, const CQorvWordItem& b) {
  EXPECT_EQ(a.GetId(), b.GetId());
  EXPECT_EQ(a.GetWord(), b.GetWord());
  EXPECT_EQ(a.GetCreated(), b.GetCreated());
  EXPECT_EQ(a.GetHint(), b.GetHint());
  EXPECT_EQ(a.GetUrl(), b.GetUrl());
  EXPECT_EQ(a.GetAttributes(), b.GetAttributes());
  EXPECT_EQ(a.GetHtmlHint(), b.GetHtmlHint());
}

TEST(WordItem, NewItemWritesItsDefaultsInOrder) {
  CQorvWordItem word;
  TestElement e;
  EXPECT_TRUE(word.WriteXml(e.Element()));
  EXPECT_EQ(e.AttributeNames(), (std::vector<std::string>{"id", "word", "created", "hint", "url",
                                                          "attributes", "html_hint"}));
  EXPECT_EQ(e.Attr("id"), "-1");
  EXPECT_EQ(e.Attr("created"), "0");
  EXPECT_EQ(e.Attr("attributes"), "0");
}

TEST(WordItem, RoundTripKeepsWideIdAndTime) {
  CQorvWordItem word;
  Fill(word);
  TestElement e;
  ASSERT_TRUE(word.WriteXml(e.Element()));
  CQorvWordItem back;
  ASSERT_TRUE(back.ReadXml(e.Reparsed()));
  ExpectSame(word, back);
}

TEST(WordItem, ReadingAnEmptyElementResets) {
  CQorvWordItem word;
  Fill(word);
  // Reading an element with no attributes, and then a null element, must set every field back to
  // its default rather than keep Fill's values.
  ASSERT_TRUE(word.ReadXml(TestElement().Element()));
  ExpectSame(word, CQorvWordItem());
  Fill(word);
  ASSERT_TRUE(word.ReadXml(nullptr));
  ExpectSame(word, CQorvWordItem());
}

TEST(WordItem, AssignCopiesAllSeven) {
  CQorvWordItem word;
  Fill(word);
  CQorvWordItem copy;
  EXPECT_TRUE(copy.Assign(word));
  ExpectSame(word, copy);
  // Through the virtual slot as well.
  CQorvWordItem* asBase = &copy;
  CQorvWordItem fresh;
  EXPECT_TRUE(asBase->Assign(fresh));
  ExpectSame(copy, fresh);
}

}  // namespace
