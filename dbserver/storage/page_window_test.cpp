/*
 * Table tests of the paging clauses and the row window, covering negative, zero and extreme inputs
 * whose products would overflow.
 */
#include "dbserver/storage/page_window.h"

#include <gtest/gtest.h>

#include <climits>

TEST(PageWindowTest, ClausesTable) {
  struct Case {
    int64_t pageIndex;
    int64_t countPerPage;
    std::u16string limit;
    std::u16string limitOffset;
  };
  // {-1, 10} gives start -10, clamped to 0. INT32_MAX squared is 2^62 - 2^32 + 1 =
  // 4611686014132420609, which fits in int64. INT64_MAX x 2 saturates at INT64_MAX. INT64_MIN x 2
  // saturates at INT64_MIN and is then raised to 0.
  const Case cases[] = {
      {2, 10, u" LIMIT 20,10", u" LIMIT 10 OFFSET 20"},
      {0, 10, u" LIMIT 0,10", u" LIMIT 10 OFFSET 0"},
      {0, 0, u"", u""},
      {3, -5, u"", u""},
      {-1, 10, u" LIMIT 0,10", u" LIMIT 10 OFFSET 0"},
      // Values a request can carry: the 32-bit product no longer wraps.
      {INT32_MAX, INT32_MAX, u" LIMIT 4611686014132420609,2147483647",
       u" LIMIT 2147483647 OFFSET 4611686014132420609"},
      {INT64_MAX, 2, u" LIMIT 9223372036854775807,2", u" LIMIT 2 OFFSET 9223372036854775807"},
      {INT64_MIN, 2, u" LIMIT 0,2", u" LIMIT 2 OFFSET 0"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(c.limit, GetLimitClause(c.pageIndex, c.countPerPage))
        << c.pageIndex << " x " << c.countPerPage;
    EXPECT_EQ(c.limitOffset, GetLimitOffsetClause(c.pageIndex, c.countPerPage))
        << c.pageIndex << " x " << c.countPerPage;
  }
}

TEST(PageWindowTest, WindowTable) {
  struct Case {
    int64_t pageIndex;
    int64_t countPerPage;
    bool unlimited;
    int64_t start;
    int64_t end;
  };
  // {-2, 6} gives start -12 and end -6, and both are raised to 0. INT64_MAX squared saturates both
  // ends.
  const Case cases[] = {
      {2, 6, false, 12, 18},
      {0, 0, true, 0, 0},
      {-2, 6, false, 0, 0},
      {INT64_MAX, INT64_MAX, false, INT64_MAX, INT64_MAX},
  };
  for (const Case& c : cases) {
    QorvPageWindow window = GetPageWindow(c.pageIndex, c.countPerPage);
    EXPECT_EQ(c.unlimited, window.unlimited);
    EXPECT_EQ(c.start, window.start);
    EXPECT_EQ(c.end, window.end);
  }
}
