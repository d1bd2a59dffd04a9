/*
 * Checks the support helpers at their edges: LIKE escaping of each wildcard and of the backslash,
 * clamping of row counts to the 32-bit sum, full 64-bit ids in IN lists and messages, and the
 * LIMIT clauses, including a zero page size and the largest page index and size.
 */
#include "dbserver/storage/robot_db_support.h"

#include <gtest/gtest.h>

#include <climits>

#include "foundation/strings.h"

TEST(RobotDbSupportTest, LikePatternsEscapeWildcards) {
  struct Case {
    std::u16string text;
    std::u16string escaped;
  };
  // Each case is checked escaped alone and inside the contains pattern; the empty text escapes to
  // empty and gives just "%%".
  const Case cases[] = {
      {u"", u""},         {u"abc", u"abc"}, {u"%", u"\\%"},
      {u"a_b", u"a\\_b"}, {u"\\", u"\\\\"}, {u"50%_\\x", u"50\\%\\_\\\\x"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(c.escaped, RobotDbSql::LikeEscape(c.text)) << ToUtf8(c.text);
    EXPECT_EQ(u"%" + c.escaped + u"%", RobotDbSql::LikeContains(c.text));
  }
  EXPECT_EQ(u" ESCAPE '\\'", std::u16string(RobotDbSql::kLikeEscape));
}

TEST(RobotDbSupportTest, SumCountIsHeldAtTheThirtyTwoBitRange) {
  struct Case {
    int64_t count;
    int32_t stored;
  };
  // Counts at, just above and far above the 32-bit range, and one below zero.
  const Case cases[] = {{0, 0},
                        {5, 5},
                        {INT32_MAX, INT32_MAX},
                        {int64_t{INT32_MAX} + 1, INT32_MAX},
                        {INT64_MAX, INT32_MAX},
                        {-1, 0}};
  for (const Case& c : cases) {
    CQorvPager pager;
    RobotDbSql::SetSumCount(pager, c.count);
    EXPECT_EQ(c.stored, pager.GetSumCount()) << c.count;
  }
}

TEST(RobotDbSupportTest, IdListsAndMessagesUseAllSixtyFourBits) {
  CQorvArray<int64_t> ids;
  ids.Add(1);
  // INT64_MIN and a value past 32 bits show that neither the list nor the message cuts ids to 32
  // bits.
  ids.Add(INT64_MIN);
  ids.Add(5000000000LL);
  std::u16string list;
  std::u16string err;
  ASSERT_TRUE(RobotDbSql::InList(ids, list, err));
  EXPECT_EQ(u" IN(1,-9223372036854775808,5000000000)", list);
  EXPECT_EQ(u"The record where id equals 5000000000 doesn't exist.",
            RobotDbSql::MissingIdMessage(5000000000LL));
  EXPECT_EQ(u"-42", RobotDbSql::Decimal(-42));
}

TEST(RobotDbSupportTest, PagerClauses) {
  CQorvPager pager;
  pager.SetPageIndex(2);
  pager.SetCountPerPage(10);
  EXPECT_EQ(u" LIMIT 10 OFFSET 20", RobotDbSql::LimitOffset(pager));
  EXPECT_EQ(u" LIMIT 20,10", RobotDbSql::Limit(pager));
  // A page size of zero means no paging, so no clause is added at all.
  pager.SetCountPerPage(0);
  EXPECT_EQ(u"", RobotDbSql::LimitOffset(pager));
  pager.SetPageIndex(INT32_MAX);
  pager.SetCountPerPage(INT32_MAX);
  // 2147483647 x 2147483647 fits in 64 bits: no wrap to a negative offset.
  EXPECT_EQ(u" LIMIT 2147483647 OFFSET 4611686014132420609", RobotDbSql::LimitOffset(pager));
}
