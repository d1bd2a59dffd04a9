/*
 * Turns ids and pager settings into SQL text, clamps row counts into a pager, escapes LIKE
 * patterns, and runs the common select-by-id, id-stepping and count steps on a CQorvSql
 * connection. StepIds and CountInto are used in turn on one caller's statement. The ids are
 * stepped first, then CountInto prepares the count query into that same statement and stores its
 * result in the pager.
 */
#include "dbserver/storage/robot_db_support.h"

#include <climits>

#include "dbserver/storage/page_window.h"
#include "foundation/locale.h"
#include "foundation/strings.h"

namespace RobotDbSql {

std::u16string Decimal(int64_t value) {
  // std::to_string writes only ASCII digits and a minus sign, so widening each char to char16_t is
  // exact: -42 gives u"-42".
  std::string digits = std::to_string(value);
  return std::u16string(digits.begin(), digits.end());
}

bool InList(const CQorvArray<int64_t>& ids, std::u16string& out, std::u16string& err) {
  std::u16string text;
  if (!CQorvStrings::Int64ArrayToText(ids, text)) {
    err = QorvTranslate(u"Memory not enough.");
    return false;
  }
  // Appended piece by piece: literal + string + literal trips a false
  // -Wrestrict of g++ 12 in optimised builds.
  out.assign(u" IN(");
  out.append(text);
  out.push_back(u')');
  return true;
}

std::u16string LimitOffset(const CQorvPager& pager) {
  return GetLimitOffsetClause(pager.GetPageIndex(), pager.GetCountPerPage());
}

std::u16string Limit(const CQorvPager& pager) {
  return GetLimitClause(pager.GetPageIndex(), pager.GetCountPerPage());
}

void SetSumCount(CQorvPager& pager, int64_t count) {
  // The pager holds 32 bits, so 5000000000 is stored as 2147483647 and -1 as 0.
  if (count > INT32_MAX) {
    count = INT32_MAX;
  } else if (count < 0) {
    count = 0;
  }
  pager.SetSumCount(static_cast<int32_t>(count));
}

std::u16string MissingIdMessage(int64_t id) {
  return QorvFormatText(u"The record where id equals %d doesn't exist.", id);
}

std::u16string LikeEscape(const std::u16string& text) {
  std::u16string out;
  // Room for the text plus two escapes; more escapes just grow the string.
  out.reserve(text.size() + 2);
  for (char16_t c : text) {
    // The backslash is escaped too, so it stays the escape character named by kLikeEscape: 50%_\x
    // becomes 50\%\_\\x.
    if (c == u'\\' || c == u'%' || c == u'_') {
      out.push_back(u'\\');
    }
    out.push_back(c);
  }
  return out;
}

std::u16string LikeContains(const std::u16string& text) {
  std::u16string out(1, u'%');
  out.append(LikeEscape(text));
  out.push_back(u'%');
  return out;
}

CQorvKeptStmt SelectById(CQorvSql& db, const std::u16string& sql, int64_t id,
                         std::u16string& err) {
  CQorvKeptStmt stmt = db.PrepareKept(sql, err);
  if (!stmt) {
    return stmt;
  }
  if (!stmt->BindInt64(0, id)) {
    err = db.GetLastError();
    return CQorvKeptStmt();
  }
  // kStepRow leaves the statement on its row for the caller to read. kStepDone means no row has
  // the id. Any other result keeps the err that StepWithError set.
  int32_t result = db.StepWithError(*stmt, err);
  if (result == CQorvSqlStmt::kStepRow) {
    return stmt;
  }
  if (result == CQorvSqlStmt::kStepDone) {
    err = MissingIdMessage(id);
  }
  return CQorvKeptStmt();
}

bool StepIds(CQorvSql& db, CQorvSqlStmt& stmt, CQorvArray<int64_t>& ids, std::u16string& err) {
  for (;;) {
    int32_t result = db.StepWithError(stmt, err);
    if (result == CQorvSqlStmt::kStepDone) {
      return true;
    }
    // A step error keeps the err from StepWithError, while a row whose id cannot be appended gets
    // the memory message instead; either way the partial list is emptied.
    if (result != CQorvSqlStmt::kStepRow || !ids.Add(stmt.ColumnInt64(0))) {
      if (result == CQorvSqlStmt::kStepRow) {
        err = QorvTranslate(u"Memory not enough.");
      }
      ids.Clear();
      return false;
    }
  }
}

bool CountInto(CQorvSql& db, CQorvSqlStmt& stmt, const std::u16string& sql,
               const std::u16string& text, int32_t textBindings, CQorvPager& pager,
               std::u16string& err) {
  // Preparing into the caller's statement replaces whatever it held, so a caller can reuse the
  // statement its ids came from.
  if (!db.Prepare(sql, &stmt, err)) {
    return false;
  }
  // The same text goes to each of the first textBindings parameters; zero binds nothing, for
  // conditions already written into the SQL.
  for (int32_t i = 0; i < textBindings; ++i) {
    if (!stmt.BindText(i, text)) {
      err = db.GetLastError();
      return false;
    }
  }
  int64_t count = 0;
  if (!db.StepCount(stmt, count, err)) {
    return false;
  }
  // Reached only when the count stepped, so any failure leaves the pager's previous sum untouched.
  SetSumCount(pager, count);
  return true;
}

}  // namespace RobotDbSql
