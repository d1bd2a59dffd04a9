// The rows that one page of a paged list covers. Page index and count per
// page come from requests, so the window is worked out in 64 bits and
// saturates instead of overflowing.
#pragma once

#include <cstdint>
#include <string>

struct QorvPageWindow {
  bool unlimited = true;  // count per page 0 or less: one page holds everything
  int64_t start = 0;      // first row: page index x count per page, 0 when negative
  int64_t end = 0;        // the row after the page: (page index + 1) x count per page
};

QorvPageWindow GetPageWindow(int64_t pageIndex, int64_t countPerPage);

// SQLite's paging clauses for the page: " LIMIT start,count" and
// " LIMIT count OFFSET start"; the empty text when the list is not paged.
std::u16string GetLimitClause(int64_t pageIndex, int64_t countPerPage);
std::u16string GetLimitOffsetClause(int64_t pageIndex, int64_t countPerPage);
