// The talks table (every question of a visitor and every answer of a
// robot) and the log table of the knowledge base.
#include <functional>
#include <memory>
#include <new>

#include "dbserver/storage/robot_db.h"
#include "dbserver/storage/robot_db_support.h"
#include "foundation/datetime.h"
#include "foundation/locale.h"

namespace {

// ReadTalkRow reads indexes 0 to 9 in this order, which differs from the INSERT's column list,
// where created comes before content.
const char16_t kTalkColumns[] =
    u"id,from_id,to_id,ip,content,data,created,content_type,type,attributes";

// Inserts a row whose id is the table's next id, as takeId gives it inside
// the insert's transaction: setId gives the record its id (kept even when
// the insert then fails), bind binds the row's values to the prepared
// INSERT. The own-transaction rule applies.
bool InsertWithNextId(CRobotDB& db, bool ownTransaction,
                      const std::function<bool(int64_t&, std::u16string&)>& takeId,
                      const std::u16string& sql, const std::function<void(int64_t)>& setId,
                      const std::function<bool(CQorvSqlStmt&)>& bind, std::u16string& err) {
  err.clear();
  // Declared before the transaction, the hold is destroyed after it, so it covers the Commit on
  // every path.
  CQorvSqlHold hold(db, err);
  if (!hold) {
    return false;
  }
  CQorvOwnTransaction transaction(db, ownTransaction);
  if (!transaction.Begin(err)) {
    return false;
  }
  int64_t id = 0;
  // takeId runs after Begin, so any counter update it makes belongs to this transaction.
  if (!takeId(id, err)) {
    return false;
  }
  // The id is set before the insert is prepared, so after a failed insert the record still carries
  // it.
  setId(id);
  CQorvKeptStmt stmt = db.PrepareKept(sql, err);
  if (!stmt) {
    return false;
  }
  // bind stops at the first value that fails to bind; that failure and a failed Execute both take
  // their message from the connection.
  if (!bind(*stmt) || !stmt->Execute(false)) {
    err = db.GetLastError();
    return false;
  }
  stmt.reset();
  return transaction.Commit(err);
}

}  // namespace

const char16_t* CRobotDB::GetTalkColumns() { return kTalkColumns; }

// ---- Talks ----

bool CRobotDB::TakeTalkId(int64_t& id, std::u16string& err) {
  CQorvSqlHold hold(*this, err);
  if (!hold) {
    return false;
  }
  // Equal fields mean no id is left in hand, and the rollback action below makes them equal. So
  // the first call after a rollback reserves a fresh block.
  if (m_talkIdNext >= m_talkIdEnd) {
    int64_t first = 0;
    // Ids first to first+kTalkIdBlock-1 become the block in hand; the reservation is made inside
    // the caller's transaction.
    if (!NextIds(u"tbl_talks", kTalkIdBlock, first, err)) {
      return false;
    }
    m_talkIdNext = first;
    m_talkIdEnd = first + kTalkIdBlock;
    // Any block in hand then came from this reservation or a later one,
    // which a rollback of it takes back as well.
    AddRollbackAction([this] {
      m_talkIdNext = 0;
      m_talkIdEnd = 0;
    });
  }
  // The block is handed out in order, so one connection's ids increase: with first = 1, calls
  // return 1, 2, 3 and so on until the block is used up.
  id = m_talkIdNext++;
  return true;
}

bool CRobotDB::AddTalk(bool ownTransaction, CTalkItem& talk, std::u16string& err) {
  // The recursive call with false is the work CommitInGroup runs inside the group's shared commit.
  if (ownTransaction) {
    // Talks of concurrent questions share one commit; each is acknowledged
    // once the commit that holds it is done.
    return CommitInGroup(
        [this, &talk](std::u16string& groupErr) { return AddTalk(false, talk, groupErr); },
        err);
  }
  auto bind = [&talk](CQorvSqlStmt& stmt) {
    // Created is set at bind time, so the caller's value is replaced even when the insert then
    // fails.
    talk.SetCreated(Now());
    // Indexes follow the INSERT's column list below, not kTalkColumns: created is 4, content 5 and
    // the blob 6.
    return stmt.BindInt64(0, talk.GetId()) && stmt.BindInt64(1, talk.GetFromId()) &&
           stmt.BindInt64(2, talk.GetToId()) && stmt.BindText(3, talk.GetIp()) &&
           stmt.BindDateTime(4, talk.GetCreated()) && stmt.BindText(5, talk.GetContent()) &&
           stmt.BindBlob(6, talk.GetBlobData()) && stmt.BindInt(7, talk.GetContentType()) &&
           stmt.BindInt(8, talk.GetAnswerType()) && stmt.BindInt64(9, talk.GetAttributes());
  };
  // ownTransaction is always false by here, so the insert runs inside the group's transaction.
  return InsertWithNextId(
      *this, ownTransaction,
      [this](int64_t& id, std::u16string& idErr) { return TakeTalkId(id, idErr); },
      u"INSERT INTO tbl_talks(id,from_id,to_id,ip,created,content,data,content_type,type,"
      u"attributes) VALUES(?,?,?,?,?,?,?,?,?,?)",
      [&talk](int64_t id) { talk.SetId(id); }, bind, err);
}

bool CRobotDB::DeleteTalks(bool ownTransaction, const CQorvArray<int64_t>& ids,
                           std::u16string& err) {
  return DeleteByIds(ownTransaction, u"tbl_talks", u"id", ids, err);
}

bool CRobotDB::ReadTalkRow(CQorvSqlStmt& stmt, CTalkItem& talk, std::u16string& err) {
  // A record that already has a stream gets that same stream back; null only when none can be had.
  CQorvSerializationStream* data = talk.NewBlobData();
  if (data == nullptr) {
    err = QorvTranslate(u"Memory not enough.");
    return false;
  }
  talk.SetId(stmt.ColumnInt64(0));
  talk.SetFromId(stmt.ColumnInt64(1));
  talk.SetToId(stmt.ColumnInt64(2));
  talk.SetIp(stmt.ColumnText(3));
  talk.SetContent(stmt.ColumnText(4));
  // Clearing first means a reused stream holds only this row's bytes, and none at all for a talk
  // stored without data.
  data->Clear();
  if (!stmt.ColumnBlob(5, data)) {
    err = GetLastError();
    return false;
  }
  talk.SetCreated(stmt.ColumnDateTime(6));
  talk.SetContentType(stmt.ColumnInt(7));
  talk.SetAnswerType(stmt.ColumnInt(8));
  talk.SetAttributes(stmt.ColumnInt64(9));
  return true;
}

bool CRobotDB::ReadTalk(CTalkItem& talk, int64_t id, std::u16string& err) {
  err.clear();
  CQorvSqlRead hold(*this, err);
  if (!hold) {
    return false;
  }
  CQorvKeptStmt stmt = RobotDbSql::SelectById(
      *this, u"SELECT " + std::u16string(kTalkColumns) + u" FROM tbl_talks WHERE id=?", id, err);
  // SelectById leaves the statement on the found row, so ReadTalkRow reads it directly.
  return stmt && ReadTalkRow(*stmt, talk, err);
}

bool CRobotDB::GetTalkIdsByUsers(CQorvPager& pager, CQorvArray<int64_t>& ids, int64_t fromId,
                                 int64_t toId, std::u16string& err) {
  err.clear();
  ids.Clear();
  // The ids are typed numbers written in decimal.
  std::u16string condition;
  // -1 on a side means that side is not filtered, and both -1 gives no WHERE. fromId 5 and toId 9
  // give " WHERE from_id=5 AND to_id=9".
  if (fromId != -1 && toId != -1) {
    condition = u" WHERE from_id=" + RobotDbSql::Decimal(fromId) + u" AND to_id=" +
                RobotDbSql::Decimal(toId);
  } else if (fromId != -1) {
    condition = u" WHERE from_id=" + RobotDbSql::Decimal(fromId);
  } else if (toId != -1) {
    condition = u" WHERE to_id=" + RobotDbSql::Decimal(toId);
  }
  CQorvSqlRead hold(*this, err);
  if (!hold) {
    return false;
  }
  CQorvSqlStmtPtr stmt =
      PrepareNew(u"SELECT id FROM tbl_talks" + condition + RobotDbSql::LimitOffset(pager), err);
  if (!stmt || !RobotDbSql::StepIds(*this, *stmt, ids, err)) {
    return false;
  }
  // The count reuses the statement and the condition of the ids. The ids are written into the SQL,
  // so there is no text to bind, hence u"" and 0.
  if (!RobotDbSql::CountInto(*this, *stmt, u"SELECT COUNT(*) FROM tbl_talks" + condition, u"", 0,
                             pager, err)) {
    // A failed count empties the ids as well, so the caller never gets a list without its sum.
    ids.Clear();
    return false;
  }
  return true;
}

bool CRobotDB::GetLastTalkIds(CQorvArray<int64_t>& ids, int32_t maxCount, int64_t userId,
                              std::u16string& err) {
  err.clear();
  ids.Clear();
  CQorvPager pager;
  pager.SetPageIndex(0);
  // maxCount is the page size of page 0. Zero or a negative count makes Limit add no clause, so
  // every talk of the user is returned.
  pager.SetCountPerPage(maxCount);
  const std::u16string user = RobotDbSql::Decimal(userId);
  CQorvSqlRead hold(*this, err);
  if (!hold) {
    return false;
  }
  // Newest first, so a limit keeps the latest: for user 4 with talks 3 and 10 to 13 and maxCount
  // 3, the rows are 13, 12, 11.
  CQorvSqlStmtPtr stmt =
      PrepareNew(u"SELECT id FROM tbl_talks WHERE from_id=" + user + u" OR to_id=" + user +
                     u" ORDER BY id DESC" + RobotDbSql::Limit(pager),
                 err);
  CQorvArray<int64_t> newestFirst;
  if (!stmt || !RobotDbSql::StepIds(*this, *stmt, newestFirst, err)) {
    return false;
  }
  // Oldest first.
  for (int32_t i = newestFirst.Count() - 1; i >= 0; --i) {
    // Reversing turns 13, 12, 11 into 11, 12, 13; a failed append empties the list.
    if (!ids.Add(newestFirst.GetAt(i))) {
      err = QorvTranslate(u"Memory not enough.");
      ids.Clear();
      return false;
    }
  }
  return true;
}

bool CRobotDB::SetTalkAnswered(bool ownTransaction, bool answered, int64_t talkId,
                               std::u16string& err) {
  if (ownTransaction) {
    return CommitInGroup(
        [this, answered, talkId](std::u16string& groupErr) {
          return SetTalkAnswered(false, answered, talkId, groupErr);
        },
        err);
  }
  err.clear();
  CQorvSqlHold hold(*this, err);
  if (!hold) {
    return false;
  }
  CQorvOwnTransaction transaction(*this, ownTransaction);
  if (!transaction.Begin(err)) {
    return false;
  }
  // The read and the update share one transaction, so no other write comes between them. A missing
  // id stops here with the missing-id message.
  CQorvKeptStmt select =
      RobotDbSql::SelectById(*this, u"SELECT attributes FROM tbl_talks WHERE id=?", talkId, err);
  if (!select) {
    return false;
  }
  // Only the answered flag changes and every other bit is kept, high ones included: (1<<33)|4
  // becomes (1<<33)|5 and back.
  int64_t attributes =
      CQorvBaseAttributesItem::ChangeBit(kTalkFlagAnswered, answered, select->ColumnInt64(0));
  // The select is still on its row; it is released before the update of the same table is
  // prepared.
  select.reset();
  CQorvKeptStmt stmt = PrepareKept(u"UPDATE tbl_talks SET attributes=? WHERE id=?", err);
  if (!stmt) {
    return false;
  }
  // Both values are bound rather than written into the SQL, so one kept UPDATE statement serves
  // every talk.
  if (!stmt->BindInt64(0, attributes) || !stmt->BindInt64(1, talkId) || !stmt->Execute(false)) {
    err = GetLastError();
    return false;
  }
  stmt.reset();
  return transaction.Commit(err);
}

// ---- Logs ----

bool CRobotDB::AddLog(bool ownTransaction, CLogItem& log, std::u16string& err) {
  // Unlike talks, logs skip CommitInGroup and pass ownTransaction straight on to InsertWithNextId.
  auto bind = [&log](CQorvSqlStmt& stmt) {
    log.SetCreated(Now());
    return stmt.BindInt64(0, log.GetId()) && stmt.BindInt64(1, log.GetUserId()) &&
           stmt.BindText(2, log.GetContent()) && stmt.BindText(3, log.GetIp()) &&
           stmt.BindDateTime(4, log.GetCreated()) && stmt.BindInt64(5, log.GetAttributes());
  };
  // Each log draws a single id from the table's counter, with no block kept in hand.
  return InsertWithNextId(
      *this, ownTransaction,
      [this](int64_t& id, std::u16string& idErr) { return NextId(u"tbl_logs", id, idErr); },
      u"INSERT INTO tbl_logs(id,use_id,content,ip,created,attributes) VALUES(?,?,?,?,?,?)",
      [&log](int64_t id) { log.SetId(id); }, bind, err);
}

bool CRobotDB::DeleteLogs(bool ownTransaction, const CQorvArray<int64_t>& ids,
                          std::u16string& err) {
  return DeleteByIds(ownTransaction, u"tbl_logs", u"id", ids, err);
}

bool CRobotDB::GetLogs(CQorvArray<CLogItem*>& logs, CQorvPager& pager, int64_t userId,
                       std::u16string& err) {
  err.clear();
  logs.FreeAll();
  // -1 lists every user's logs. Any other id adds a WHERE whose user id is bound as a parameter,
  // in both the list query and the count query.
  const bool oneUser = userId != -1;
  const std::u16string condition = oneUser ? u" WHERE use_id=?" : u"";
  // fail frees the records already made, so a failed call leaves the list empty.
  auto fail = [&logs]() {
    logs.FreeAll();
    return false;
  };
  CQorvSqlRead hold(*this, err);
  if (!hold) {
    return false;
  }
  CQorvSqlStmtPtr stmt =
      PrepareNew(u"SELECT id,use_id,content,ip,created,attributes FROM tbl_logs" + condition +
                     RobotDbSql::LimitOffset(pager),
                 err);
  if (!stmt) {
    return false;
  }
  if (oneUser && !stmt->BindInt64(0, userId)) {
    err = GetLastError();
    return false;
  }
  for (;;) {
    int32_t result = StepWithError(*stmt, err);
    if (result == CQorvSqlStmt::kStepDone) {
      break;
    }
    // Any result other than done or error is taken as a row.
    if (result == CQorvSqlStmt::kStepError) {
      return fail();
    }
    // nothrow new yields null instead of throwing. The unique_ptr deletes the record if Add fails,
    // and release gives it to the list only after Add succeeded.
    auto log = std::unique_ptr<CLogItem>(new (std::nothrow) CLogItem());
    if (!log || !logs.Add(log.get())) {
      err = QorvTranslate(u"Memory not enough.");
      return fail();
    }
    CLogItem* record = log.release();
    record->SetId(stmt->ColumnInt64(0));
    record->SetUserId(stmt->ColumnInt64(1));
    record->SetContent(stmt->ColumnText(2));
    record->SetIp(stmt->ColumnText(3));
    record->SetCreated(stmt->ColumnDateTime(4));
    record->SetAttributes(stmt->ColumnInt64(5));
  }
  int64_t count = 0;
  // The count is prepared into the statement that listed the rows, with the same condition.
  if (!Prepare(u"SELECT COUNT(*) FROM tbl_logs" + condition, stmt.get(), err)) {
    return fail();
  }
  // The newly prepared statement needs the user id bound again.
  if (oneUser && !stmt->BindInt64(0, userId)) {
    err = GetLastError();
    return fail();
  }
  if (!StepCount(*stmt, count, err)) {
    return fail();
  }
  // The sum is set only after every step succeeded, so any failure keeps the pager's previous sum.
  RobotDbSql::SetSumCount(pager, count);
  return true;
}
