/*
 * Tests the page count and row window over worked cases, including the 32-bit extremes, then
 * GoLastPage, Assign, and the round trip through XML attributes with missing, empty, unreadable
 * and null input.
 */
#include "foundation/pager.h"

#include <gtest/gtest.h>

#include <climits>

#include "foundation/test_item_support.h"

namespace {

// The pager's three inputs with the page count and window expected from them.
struct PagerCase {
  const char* name;
  int32_t pageIndex;
  int32_t countPerPage;
  int32_t sumCount;
  int32_t pageCount;
  int64_t start;
  int64_t end;
};

TEST(Pager, PagesAndWindows) {
  // "no rows" gives 0 pages yet a window of 0..6, since the window ignores the sum count. A page
  // index of -1 at 6 per page gives a start of -6 and an end of 0, both shown as 0. INT_MIN *
  // INT_MAX is negative, so it gives 0 as well.
  const PagerCase cases[] = {
      {"13 rows at 6, last page", 2, 6, 13, 3, 12, 18},
      {"13 rows at 6, first page", 0, 6, 13, 3, 0, 6},
      {"exact multiple", 1, 5, 10, 2, 5, 10},
      {"no rows", 0, 6, 0, 0, 0, 6},
      {"unlimited", 3, 0, 50, 1, 0, 0},
      {"negative count per page", 2, -4, 50, 1, 0, 0},
      {"negative page index", -1, 6, 13, 3, 0, 0},
      {"page index beyond 32 bits of rows", INT_MAX, 20, 13, 1,
       int64_t{INT_MAX} * 20, (int64_t{INT_MAX} + 1) * 20},
      {"both at the maximum", INT_MAX, INT_MAX, INT_MAX, 1, int64_t{INT_MAX} * INT_MAX,
       (int64_t{INT_MAX} + 1) * INT_MAX},
      {"most negative page index", INT_MIN, INT_MAX, 1, 1, 0, 0},
  };
  for (const PagerCase& c : cases) {
    SCOPED_TRACE(c.name);
    CQorvPager pager;
    pager.SetPageIndex(c.pageIndex);
    pager.SetCountPerPage(c.countPerPage);
    pager.SetSumCount(c.sumCount);
    EXPECT_EQ(pager.IsUnlimited(), c.countPerPage <= 0);
    EXPECT_EQ(pager.GetPageCount(), c.pageCount);
    EXPECT_EQ(pager.GetStartIndex(), c.start);
    EXPECT_EQ(pager.GetEndIndex(), c.end);
  }
}

TEST(Pager, NewPagerAndLastPage) {
  CQorvPager pager;
  EXPECT_EQ(pager.GetPageIndex(), 0);
  EXPECT_EQ(pager.GetCountPerPage(), 0);
  EXPECT_EQ(pager.GetSumCount(), 0);

  pager.SetCountPerPage(6);
  pager.SetSumCount(13);
  pager.GoLastPage();
  EXPECT_EQ(pager.GetPageIndex(), 2);

  // An empty list has no last page: index -1, and an empty window.
  pager.SetSumCount(0);
  pager.GoLastPage();
  EXPECT_EQ(pager.GetPageIndex(), -1);
  EXPECT_EQ(pager.GetStartIndex(), 0);
  EXPECT_EQ(pager.GetEndIndex(), 0);

  // Assign copies all three fields as they are, the index of -1 included.
  CQorvPager copy;
  pager.SetSumCount(7);
  copy.Assign(pager);
  EXPECT_EQ(copy.GetPageIndex(), -1);
  EXPECT_EQ(copy.GetCountPerPage(), 6);
  EXPECT_EQ(copy.GetSumCount(), 7);
}

TEST(Pager, XmlAttributes) {
  CQorvPager pager;
  pager.SetPageIndex(4);
  pager.SetCountPerPage(20);
  // A negative sum count is written as it stands, with no range check.
  pager.SetSumCount(-3);
  TestElement e("<request cmd=\"get_users\"/>");
  EXPECT_TRUE(pager.WriteXml(e.Element()));
  // The pager's attributes come after the element's existing "cmd" attribute.
  EXPECT_EQ(e.AttributeNames(),
            (std::vector<std::string>{"cmd", "page_index", "count_per_page", "sum_count"}));
  EXPECT_EQ(e.Attr("sum_count"), "-3");

  CQorvPager back;
  EXPECT_TRUE(back.ReadXml(e.Reparsed()));
  EXPECT_EQ(back.GetPageIndex(), 4);
  EXPECT_EQ(back.GetCountPerPage(), 20);
  EXPECT_EQ(back.GetSumCount(), -3);

  // Missing, empty and unreadable attributes read 0; a null element too.
  for (const char* xml : {"<e/>", "<e page_index=\"\" count_per_page=\"x\" sum_count=\"\"/>"}) {
    CQorvPager read;
    // Assigning non-zero values first shows that reading really overwrote them with zeros.
    read.Assign(back);
    EXPECT_TRUE(read.ReadXml(TestElement(xml).Element()));
    EXPECT_EQ(read.GetPageIndex(), 0) << xml;
    EXPECT_EQ(read.GetCountPerPage(), 0) << xml;
    EXPECT_EQ(read.GetSumCount(), 0) << xml;
  }
  // A null element reads zeros and writes nothing, and both calls still return true.
  EXPECT_TRUE(back.ReadXml(nullptr));
  EXPECT_EQ(back.GetCountPerPage(), 0);
  EXPECT_TRUE(back.WriteXml(nullptr));
}

}  // namespace
