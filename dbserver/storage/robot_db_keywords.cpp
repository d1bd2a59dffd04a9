// The keyword index: one row per keyword of an article with the keyword's
// weight in it, the scores a search draws from those rows, and the parsed
// bit that marks the articles whose keywords are in the index.
#include "dbserver/storage/robot_db.h"
#include "dbserver/storage/robot_db_support.h"
#include "foundation/locale.h"

namespace {

// Bit of an article's attributes: its keywords are in the index.
constexpr int32_t kParsedBit = kArticleFlagParsed;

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
  CQorvSqlStmtPtr stmt =
      PrepareNew(u"INSERT INTO tbl_keywords(keywords,score,asc_id) VALUES(?,?,?)", err);
  if (!stmt) {
    return false;
  }
  CQorvOwnTransaction transaction(*this, ownTransaction);
  if (!transaction.Begin(err)) {
    return false;
  }
  std::u16string keyword;
  double weight = 0;
  for (keywords.First(); keywords.GetCurrent(keyword, weight); keywords.Next()) {
    if (!stmt->BindText(0, keyword) || !stmt->BindDouble(1, weight) ||
        !stmt->BindInt64(2, articleId) || !stmt->Execute(false)) {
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
  CQorvSqlHold hold(*this, err);
  if (!hold) {
    return false;
  }
  CQorvSqlStmtPtr stmt =
      PrepareNew(u"SELECT DISTINCT keywords FROM tbl_keywords WHERE asc_id=?", err);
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
  return DeleteByIds(ownTransaction, u"tbl_keywords", u"asc_id", ids, err);
}

bool CRobotDB::SearchKeyword(const std::u16string& keyword, bool append, CQorvIdDoubleMap& scores,
                             const CQorvPager& pager, std::u16string& err) {
  err.clear();
  if (!append) {
    scores.Clear();
  }
  CQorvSqlHold hold(*this, err);
  if (!hold) {
    scores.Clear();
    return false;
  }
  // n counts UTF-16 units; the square is worked out without overflow.
  size_t length = keyword.size();
  double lengthTerm =
      KeywordLengthSquare(length > INT32_MAX ? INT32_MAX : static_cast<int32_t>(length)) *
      LengthFactor(length);
  CQorvSqlStmtPtr stmt = PrepareBound(
      u"SELECT asc_id,score,keywords FROM tbl_keywords WHERE keywords=?" +
          RobotDbSql::LimitOffset(pager),
      keyword, err);
  if (!stmt) {
    scores.Clear();
    return false;
  }
  for (;;) {
    int32_t result = StepWithError(*stmt, err);
    if (result == CQorvSqlStmt::kStepDone) {
      return true;
    }
    if (result != CQorvSqlStmt::kStepRow) {
      scores.Clear();
      return false;
    }
    scores.AddScore(stmt->ColumnInt64(0), stmt->ColumnDouble(1) + lengthTerm);
  }
}

bool CRobotDB::SetArticleParsed(bool ownTransaction, bool parsed, int64_t articleId,
                                std::u16string& err) {
  err.clear();
  CQorvSqlHold hold(*this, err);
  if (!hold) {
    return false;
  }
  CQorvSqlStmtPtr stmt = PrepareNew(u"UPDATE tbl_articles SET attributes = " +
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
  CQorvSqlHold hold(*this, err);
  if (!hold) {
    return false;
  }
  CQorvSqlStmtPtr stmt =
      PrepareNew(u"SELECT id FROM tbl_articles WHERE (attributes & (1<<" +
                     RobotDbSql::Decimal(kParsedBit) + u"))=0 ORDER BY id",
                 err);
  return stmt && RobotDbSql::StepIds(*this, *stmt, ids, err);
}
