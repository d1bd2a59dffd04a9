// The keyword index: one row per keyword of an article with the keyword's
// weight in it, the scores a search draws from those rows, and the parsed
// bit that marks the articles whose keywords are in the index.
#include <algorithm>
#include <climits>
#include <new>
#include <vector>

#include "dbserver/storage/page_window.h"
#include "dbserver/storage/robot_db.h"
#include "dbserver/storage/robot_db_support.h"
#include "foundation/locale.h"

namespace {

// Bit of an article's attributes: its keywords are in the index.
constexpr int32_t kParsedBit = kArticleFlagParsed;

// A keyword's index rows as (article id, stored score, row id), both read
// from the covering index alone: all of them up to a limit, in its order;
// and one page in row id order (the index's entries of the keyword sorted
// by their row ids, keeping only the page). Parameters: keyword, limit,
// offset.
const char16_t kSearchAllRows[] =
    u"SELECT asc_id,score,rowid FROM tbl_keywords WHERE keywords=?1 LIMIT ?2 OFFSET ?3";
const char16_t kSearchPageRows[] =
    u"SELECT asc_id,score,rowid FROM tbl_keywords WHERE keywords=?1 ORDER BY rowid "
    u"LIMIT ?2 OFFSET ?3";

// How many pages of a keyword's rows the first page's search reads from
// the covering index before it reads the page in row id order instead:
// reading an index entry costs a fraction of reading a row of the table.
constexpr int64_t kCoveringScanPages = 16;

// The length term's factor: long keywords count far more than single
// characters.
double LengthFactor(size_t length) { return length >= 2 ? 0.3 : 0.015; }

}  // namespace

bool CRobotDB::AddKeywords(bool ownTransaction, CQorvKeywordsMap& keywords, int64_t articleId,
                           std::u16string& err) {
  err.clear();
  if (keywords.Count() == 0) {
    return true;
  }
  CQorvSqlHold hold(*this, err);
  if (!hold) {
    return false;
  }
  CQorvKeptStmt stmt =
      PrepareKept(kInsertKeywordRow, err);
  if (!stmt) {
    return false;
  }
  CQorvOwnTransaction transaction(*this, ownTransaction);
  if (!transaction.Begin(err)) {
    return false;
  }
  if (!stmt->BindInt64(2, articleId)) {
    err = GetLastError();
    return false;
  }
  for (const auto& [keyword, weight] : keywords) {
    if (!stmt->BindText(0, keyword) || !stmt->BindDouble(1, weight) || !stmt->Execute(false)) {
      err = GetLastError();
      return false;
    }
    stmt->Reset();
  }
  stmt.reset();
  return transaction.Commit(err);
}

bool CRobotDB::GetKeywordsOfArticles(const CQorvArray<int64_t>& ids, CQorvKeywordsMap& keywords,
                                     std::u16string& err) {
  err.clear();
  keywords.Clear();
  if (ids.Count() == 0) {
    return true;
  }
  CQorvSqlRead hold(*this, err);
  if (!hold) {
    return false;
  }
  CQorvKeptStmt stmt =
      PrepareKept(u"SELECT DISTINCT keywords FROM tbl_keywords WHERE asc_id=?", err);
  if (!stmt) {
    return false;
  }
  for (int64_t id : ids) {
    if (!stmt->BindInt64(0, id)) {
      err = GetLastError();
      keywords.Clear();
      return false;
    }
    for (;;) {
      int32_t result = StepWithError(*stmt, err);
      if (result == CQorvSqlStmt::kStepDone) {
        break;
      }
      if (result != CQorvSqlStmt::kStepRow || !keywords.Add(stmt->ColumnText(0), false, 0, 0)) {
        if (err.empty()) {
          err = QorvTranslate(u"Memory not enough.");
        }
        keywords.Clear();
        return false;
      }
    }
    stmt->Reset();
  }
  return true;
}

bool CRobotDB::DeleteKeywordsOfArticles(bool ownTransaction, const CQorvArray<int64_t>& ids,
                                        std::u16string& err) {
  err.clear();
  if (ids.Count() == 0) {
    return true;
  }
  CQorvSqlHold hold(*this, err);
  if (!hold) {
    return false;
  }
  // One kept statement run per id: the parse task deletes the rows of one
  // article at a time.
  CQorvKeptStmt stmt = PrepareKept(u"DELETE FROM tbl_keywords WHERE asc_id=?", err);
  if (!stmt) {
    return false;
  }
  CQorvOwnTransaction transaction(*this, ownTransaction);
  if (!transaction.Begin(err)) {
    return false;
  }
  for (int64_t id : ids) {
    if (!stmt->BindInt64(0, id) || !stmt->Execute(false)) {
      err = GetLastError();
      return false;
    }
    stmt->Reset();
  }
  return transaction.Commit(err);
}

bool CRobotDB::SearchKeyword(const std::u16string& keyword, bool append, CQorvIdDoubleMap& scores,
                             const CQorvPager& pager, std::u16string& err) {
  err.clear();
  if (!append) {
    scores.Clear();
  }
  CQorvSqlRead hold(*this, err);
  if (!hold) {
    scores.Clear();
    return false;
  }
  // n counts UTF-16 units; the square is worked out without overflow.
  size_t length = keyword.size();
  double lengthTerm =
      KeywordLengthSquare(length > INT32_MAX ? INT32_MAX : static_cast<int32_t>(length)) *
      LengthFactor(length);
  // A page holds the keyword's rows in the order they were stored (row id
  // order). The first page is read from the covering index alone: all of
  // the keyword's rows when they are fewer than kCoveringScanPages pages
  // (then the first page is the page's count of them with the lowest row
  // ids), told by reading one row more. A keyword with more rows, and a
  // later page, is read in row id order, which walks the table for each
  // row.
  QorvPageWindow window = GetPageWindow(pager.GetPageIndex(), pager.GetCountPerPage());
  std::vector<CQorvIdDoubleMap::Row> rows;
  bool complete = false;
  if (window.unlimited || window.start == 0) {
    const int64_t count = window.end - window.start;
    const int64_t limit =
        window.unlimited || count > INT64_MAX / kCoveringScanPages - 1
            ? -1
            : count * kCoveringScanPages + 1;
    if (!ReadKeywordRows(false, keyword, limit, 0, rows, err)) {
      scores.Clear();
      return false;
    }
    complete = limit < 0 || static_cast<int64_t>(rows.size()) < limit;
    if (complete && !window.unlimited && static_cast<int64_t>(rows.size()) > count) {
      std::nth_element(rows.begin(), rows.begin() + count, rows.end(),
                       [](const CQorvIdDoubleMap::Row& a, const CQorvIdDoubleMap::Row& b) {
                         return a.sequence < b.sequence;
                       });
      rows.resize(static_cast<size_t>(count));
    }
  }
  if (!complete) {
    rows.clear();
    if (!ReadKeywordRows(true, keyword, window.end - window.start, window.start, rows,
                         err)) {
      scores.Clear();
      return false;
    }
  }
  for (CQorvIdDoubleMap::Row& row : rows) {
    row.score += lengthTerm;
  }
  if (!scores.AddScores(rows)) {
    err = QorvTranslate(u"Memory not enough.");
    scores.Clear();
    return false;
  }
  return true;
}

const char16_t* CRobotDB::GetKeywordRowsSql(bool inRowIdOrder) {
  return inRowIdOrder ? kSearchPageRows : kSearchAllRows;
}

bool CRobotDB::ReadKeywordRows(bool inRowIdOrder, const std::u16string& keyword, int64_t limit,
                               int64_t offset, std::vector<CQorvIdDoubleMap::Row>& rows,
                               std::u16string& err) {
  CQorvKeptStmt stmt = PrepareKept(GetKeywordRowsSql(inRowIdOrder), err);
  if (!stmt) {
    return false;
  }
  if (!stmt->BindText(0, keyword) || !stmt->BindInt64(1, limit) ||
      !stmt->BindInt64(2, offset)) {
    err = GetLastError();
    return false;
  }
  try {
    for (;;) {
      int32_t result = StepWithError(*stmt, err);
      if (result == CQorvSqlStmt::kStepDone) {
        return true;
      }
      if (result != CQorvSqlStmt::kStepRow) {
        return false;
      }
      rows.push_back({stmt->ColumnInt64(0), stmt->ColumnDouble(1), stmt->ColumnInt64(2)});
    }
  } catch (const std::bad_alloc&) {
    err = QorvTranslate(u"Memory not enough.");
    return false;
  }
}

bool CRobotDB::SetArticleParsed(bool ownTransaction, bool parsed, int64_t articleId,
                                std::u16string& err) {
  err.clear();
  CQorvSqlHold hold(*this, err);
  if (!hold) {
    return false;
  }
  CQorvKeptStmt stmt = PrepareKept(u"UPDATE tbl_articles SET attributes = " +
                                       AttributeBitExpr(u"attributes", kParsedBit, parsed) +
                                       u" WHERE id=?",
                                   err);
  if (!stmt) {
    return false;
  }
  if (!stmt->BindInt64(0, articleId)) {
    err = GetLastError();
    return false;
  }
  return ExecStmt(ownTransaction, stmt.get(), err);
}

bool CRobotDB::SetAllArticlesParsed(bool parsed, int64_t& changed, std::u16string& err) {
  err.clear();
  changed = 0;
  CQorvSqlHold hold(*this, err);
  if (!hold) {
    return false;
  }
  std::u16string expression = AttributeBitExpr(u"attributes", kParsedBit, parsed);
  CQorvSqlStmtPtr stmt = PrepareNew(
      u"UPDATE tbl_articles SET attributes = " + expression + u" WHERE attributes <> " + expression,
      err);
  if (!stmt || !ExecStmt(true, stmt.get(), err)) {
    return false;
  }
  changed = stmt->GetChangedRows();
  return true;
}

bool CRobotDB::GetNotParsedArticleIds(CQorvArray<int64_t>& ids, std::u16string& err) {
  err.clear();
  ids.Clear();
  CQorvSqlRead hold(*this, err);
  if (!hold) {
    return false;
  }
  CQorvSqlStmtPtr stmt =
      PrepareNew(u"SELECT id FROM tbl_articles WHERE (attributes & (1<<" +
                     RobotDbSql::Decimal(kParsedBit) + u"))=0 ORDER BY id",
                 err);
  return stmt && RobotDbSql::StepIds(*this, *stmt, ids, err);
}
