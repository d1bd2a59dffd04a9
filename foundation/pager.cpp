/*
 * Derives a pager's page count and row window from its three fields, and writes and reads those
 * fields as XML attributes.
 */
#include "foundation/pager.h"

#include "foundation/xml.h"

// 13 rows at 6 per page give 13 / 6 = 2 full pages plus a remainder of 1, so 3 pages. 0 rows give
// 0 pages.
int32_t CQorvPager::GetPageCount() const {
  if (m_countPerPage <= 0) {
    return 1;
  }
  int32_t pages = m_sumCount / m_countPerPage;
  if (m_sumCount % m_countPerPage > 0) {
    ++pages;
  }
  return pages;
}

int64_t CQorvPager::GetStartIndex() const {
  // The product is taken in 64 bits, so INT_MAX * 20 does not overflow. A negative page index
  // gives 0.
  int64_t start = int64_t{m_pageIndex} * m_countPerPage;
  return start < 0 ? 0 : start;
}

int64_t CQorvPager::GetEndIndex() const {
  // The window runs from start up to but not including end, and end is not limited to the sum
  // count: page 2 of 13 rows at 6 per page ends at 18.
  int64_t end = (int64_t{m_pageIndex} + 1) * m_countPerPage;
  return end < 0 ? 0 : end;
}

void CQorvPager::GoLastPage() {
  // An empty list gives 0 pages, so the index becomes -1.
  m_pageIndex = GetPageCount() - 1;
}

void CQorvPager::Assign(const CQorvPager& other) {
  m_pageIndex = other.m_pageIndex;
  m_countPerPage = other.m_countPerPage;
  m_sumCount = other.m_sumCount;
}

bool CQorvPager::WriteXml(tinyxml2::XMLElement* element) const {
  XmlSetAttrInt(element, u"page_index", m_pageIndex);
  XmlSetAttrInt(element, u"count_per_page", m_countPerPage);
  XmlSetAttrInt(element, u"sum_count", m_sumCount);
  return true;
}

bool CQorvPager::ReadXml(const tinyxml2::XMLElement* element) {
  m_pageIndex = XmlGetAttrInt(element, u"page_index", 0);
  m_countPerPage = XmlGetAttrInt(element, u"count_per_page", 0);
  m_sumCount = XmlGetAttrInt(element, u"sum_count", 0);
  return true;
}
