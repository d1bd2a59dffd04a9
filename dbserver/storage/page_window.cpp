/*
 * Turns a page index and a count per page into a row window and SQLite paging clauses. Both clause
 * builders go through GetPageWindow, so a count below one gives an empty clause. Start and end
 * saturate at the int64 range and are raised to 0 when negative.
 */
#include "dbserver/storage/page_window.h"

#include <limits>

namespace {

// a x b for b > 0, held at the int64 range instead of overflowing.
int64_t SaturatingProduct(int64_t a, int64_t b) {
  int64_t product = 0;
  if (__builtin_mul_overflow(a, b, &product)) {
    // Only a negative a overflows downward. For example, INT64_MIN x 2 gives INT64_MIN, which the
    // caller later raises to 0.
    return a < 0 ? std::numeric_limits<int64_t>::min() : std::numeric_limits<int64_t>::max();
  }
  return product;
}

std::u16string WindowDecimal(int64_t value) {
  std::string digits = std::to_string(value);
  return std::u16string(digits.begin(), digits.end());
}

}  // namespace

QorvPageWindow GetPageWindow(int64_t pageIndex, int64_t countPerPage) {
  QorvPageWindow window;
  if (countPerPage < 1) {
    return window;
  }
  window.unlimited = false;
  int64_t start = SaturatingProduct(pageIndex, countPerPage);
  window.start = start < 0 ? 0 : start;
  // Adding one to INT64_MAX would overflow, so that index stays as it is and end saturates along
  // with start.
  int64_t next = pageIndex == std::numeric_limits<int64_t>::max() ? pageIndex : pageIndex + 1;
  int64_t end = SaturatingProduct(next, countPerPage);
  window.end = end < 0 ? 0 : end;
  return window;
}

std::u16string GetLimitClause(int64_t pageIndex, int64_t countPerPage) {
  QorvPageWindow window = GetPageWindow(pageIndex, countPerPage);
  if (window.unlimited) {
    return std::u16string();
  }
  return u" LIMIT " + WindowDecimal(window.start) + u"," + WindowDecimal(countPerPage);
}

std::u16string GetLimitOffsetClause(int64_t pageIndex, int64_t countPerPage) {
  QorvPageWindow window = GetPageWindow(pageIndex, countPerPage);
  if (window.unlimited) {
    return std::u16string();
  }
  return u" LIMIT " + WindowDecimal(countPerPage) + u" OFFSET " + WindowDecimal(window.start);
}
