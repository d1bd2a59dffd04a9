#include "dbserver/engine/markup_memo.h"

#include <gtest/gtest.h>

namespace {

// What Find gives: "-" when nothing is kept, "=" for a content kept as
// unchanged, else the result.
std::u16string Found(CRobotMarkupMemo& memo, uint64_t version, const std::u16string& content) {
  bool changed = false;
  std::u16string result = u"(not set)";
  if (!memo.Find(version, content, changed, result)) {
    return u"-";
  }
  return changed ? result : u"=";
}

TEST(MarkupMemoTest, ResultsHoldForTheirDictionaryVersionOnly) {
  CRobotMarkupMemo memo;
  memo.Put(3, u"a password", true, u"a <u>password</u>");
  memo.Put(3, u"nothing", false, u"ignored");
  struct Case {
    uint64_t version;
    std::u16string content;
    std::u16string expected;
  };
  const Case cases[] = {
      {3, u"a password", u"a <u>password</u>"},
      {3, u"nothing", u"="},
      {3, u"another", u"-"},
      // Any other version, older or newer, finds nothing.
      {2, u"a password", u"-"},
      {4, u"a password", u"-"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.version);
    EXPECT_EQ(c.expected, Found(memo, c.version, c.content));
  }
  // A result made under an older dictionary is not kept...
  memo.Put(2, u"old", true, u"<u>old</u>");
  EXPECT_EQ(u"-", Found(memo, 2, u"old"));
  EXPECT_EQ(u"-", Found(memo, 3, u"old"));
  EXPECT_EQ(2u, memo.Count());
  // ...and one made under a newer one leaves nothing of the older.
  memo.Put(5, u"new", true, u"<u>new</u>");
  EXPECT_EQ(u"<u>new</u>", Found(memo, 5, u"new"));
  EXPECT_EQ(u"-", Found(memo, 5, u"a password"));
  EXPECT_EQ(u"-", Found(memo, 3, u"a password"));
  EXPECT_EQ(1u, memo.Count());
  // The first result of a content stays.
  memo.Put(5, u"new", true, u"other");
  EXPECT_EQ(u"<u>new</u>", Found(memo, 5, u"new"));
}

TEST(MarkupMemoTest, BoundedByTheCharactersItHolds) {
  // 160 characters: an entry may hold 10 (a sixteenth).
  CRobotMarkupMemo memo(160);
  memo.Put(1, u"0123456789x", false, u"");
  EXPECT_EQ(u"-", Found(memo, 1, u"0123456789x"));
  memo.Put(1, u"abcde", true, u"<u>abcde</u>");
  EXPECT_EQ(u"-", Found(memo, 1, u"abcde"));
  // Sixteen entries of 10 characters fill the bound; the next starts the
  // memo again, holding only itself.
  for (char16_t c = u'a'; c < u'a' + 16; ++c) {
    memo.Put(1, std::u16string(10, c), false, u"");
  }
  EXPECT_EQ(16u, memo.Count());
  EXPECT_EQ(u"=", Found(memo, 1, std::u16string(10, u'a')));
  memo.Put(1, u"z", true, u"Z");
  EXPECT_EQ(1u, memo.Count());
  EXPECT_EQ(u"Z", Found(memo, 1, u"z"));
  EXPECT_EQ(u"-", Found(memo, 1, std::u16string(10, u'a')));
  memo.Clear();
  EXPECT_EQ(0u, memo.Count());
  EXPECT_EQ(u"-", Found(memo, 1, u"z"));
}

}  // namespace
