// One page of a paged list: which page, how many rows per page and how many
// rows the whole list has. A paged command of the socket-XML protocol
// carries it as three attributes of its request and of its answer; the
// database server turns it into the window of rows to read, the web pages
// into page links.
#pragma once

#include <cstdint>

#include <tinyxml2.h>

class CQorvPager {
public:
  // All three values 0.
  CQorvPager() = default;

  int32_t GetPageIndex() const { return m_pageIndex; }
  void SetPageIndex(int32_t pageIndex) { m_pageIndex = pageIndex; }
  int32_t GetSumCount() const { return m_sumCount; }
  void SetSumCount(int32_t sumCount) { m_sumCount = sumCount; }
  int32_t GetCountPerPage() const { return m_countPerPage; }
  // 0 or less: the list is not paged (one page holds everything).
  void SetCountPerPage(int32_t countPerPage) { m_countPerPage = countPerPage; }
  bool IsUnlimited() const { return m_countPerPage <= 0; }

  // 1 when unlimited; otherwise the sum count divided by the count per page,
  // rounded up (0 rows give 0 pages).
  int32_t GetPageCount() const;
  // Page index x count per page, the first row of the page; 0 when that is
  // negative. Computed in 64 bits: a page index taken from a request may be
  // any 32-bit value.
  int64_t GetStartIndex() const;
  // (Page index + 1) x count per page, the row after the page's last; 0 when
  // negative. 64 bits likewise.
  int64_t GetEndIndex() const;
  // Page index := page count - 1 (-1 for an empty list).
  void GoLastPage();
  void Assign(const CQorvPager& other);

  // The attributes "page_index", "count_per_page" and "sum_count" as
  // decimal integers; reading takes 0 for a missing or empty one. Both
  // return true (a null element writes nothing and reads zeros).
  bool WriteXml(tinyxml2::XMLElement* element) const;
  bool ReadXml(const tinyxml2::XMLElement* element);

private:
  int32_t m_pageIndex = 0;
  int32_t m_countPerPage = 0;
  int32_t m_sumCount = 0;
};
