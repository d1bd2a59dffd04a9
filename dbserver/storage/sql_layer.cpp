/*
 * Shared SQL layer over one guarded connection, with helpers for locking, cached statements,
 * numbering, settings, version checks, deletes, password changes and grouped commits.
 * CQorvSqlHold, CQorvSqlCall and read holds take the connection lock for the span of an operation.
 * CQorvOwnTransaction wraps a transaction that rolls back unless committed. Statements kept in
 * m_kept, keyed by SQL text, are lent out by PrepareKept and returned by ReleaseKept. Settings and
 * id counters live in the _tbl_user_config and _tbl_ids tables that CreateTables makes.
 * CommitInGroup queues writes from many threads so that one of them runs them all in one
 * transaction, each work in its own savepoint, with m_rollbackLevels holding undo actions for each
 * savepoint level.
 */
#include "dbserver/storage/sql_layer.h"

#include "foundation/files.h"
#include "foundation/keyvalue.h"
#include "foundation/locale.h"
#include "foundation/log.h"
#include "foundation/variant.h"

namespace {

// Settings row that holds the schema version as decimal text, read and written only through
// GetDbVersion and SetDbVersion.
const std::u16string kVersionName = u"__db_version";
const std::u16string kSelectConfig = u"SELECT value FROM _tbl_user_config WHERE name=?";
// The value<>? guard makes an update to an unchanged value match no row. Callers bind the new
// value at both index 0 and index 2.
const std::u16string kUpdateConfig =
    u"UPDATE _tbl_user_config SET value=? WHERE name=? AND value<>?";
const std::u16string kInsertConfig = u"INSERT INTO _tbl_user_config(name,value) VALUES(?,?)";

// Decimal text of a signed 64-bit value, widened char by char to UTF-16; for example -42 becomes
// u"-42". to_string yields only ASCII digits and a minus sign, so widening each char is exact.
std::u16string SqlDecimal(int64_t value) {
  std::string digits = std::to_string(value);
  return std::u16string(digits.begin(), digits.end());
}

}  // namespace

// ---- Holds and own transactions ----

CQorvSqlHold::CQorvSqlHold(CQorvSql& db, std::u16string& err) : m_db(db) {
  // Reading is suspended before the lock is taken. If the lock cannot be had within the retry
  // limit, the suspension is undone here, so a failed hold leaves no trace and the destructor
  // undoes only what succeeded.
  m_suspended = db.SuspendReading();
  m_held = db.GetConnectionLock().Enter(db.GetRetryLimitMs());
  if (!m_held) {
    err = QorvTranslate(u"Database is busy.");
    if (m_suspended) {
      m_suspended = false;
      db.ResumeReading();
    }
  }
}

// Undoes the constructor in reverse order: the lock is left first, then reading resumes.
CQorvSqlHold::~CQorvSqlHold() {
  if (m_held) {
    m_db.GetConnectionLock().Leave();
  }
  if (m_suspended) {
    m_db.ResumeReading();
  }
}

// A thread that is already reading counts as held without entering the lock. m_held starts true
// for that case, and only m_entered decides whether the destructor leaves the lock.
CQorvSqlCall::CQorvSqlCall(CQorvSql& db, std::u16string& err) : m_db(db), m_held(true) {
  if (db.IsReadingOnThisThread()) {
    return;
  }
  m_entered = db.GetConnectionLock().Enter(db.GetRetryLimitMs());
  m_held = m_entered;
  if (!m_held) {
    err = QorvTranslate(u"Database is busy.");
  }
}

CQorvSqlCall::~CQorvSqlCall() {
  if (m_entered) {
    m_db.GetConnectionLock().Leave();
  }
}

// Enters the connection lock with the retry limit. EndRead must follow only a call that returned
// true.
bool CQorvSql::BeginRead(std::u16string& err) {
  if (!m_connection.Enter(GetRetryLimitMs())) {
    err = QorvTranslate(u"Database is busy.");
    return false;
  }
  return true;
}

void CQorvSql::EndRead() { m_connection.Leave(); }

// A transaction that was begun but never committed, for example after an early return on error, is
// rolled back quietly here. That is how each early "return false" in the callers undoes partial
// work.
CQorvOwnTransaction::~CQorvOwnTransaction() {
  if (m_open) {
    m_db.RollbackQuiet();
  }
}

// When the transaction is not owned, nothing is begun and m_open is not set here, so the caller's
// own transaction carries the work.
bool CQorvOwnTransaction::Begin(std::u16string& err) {
  if (!m_own) {
    return true;
  }
  m_open = m_db.BeginTransaction(err);
  return m_open;
}

// m_open is cleared before committing, so a failed commit is rolled back once here and not again
// by the destructor.
bool CQorvOwnTransaction::Commit(std::u16string& err) {
  if (!m_open) {
    return true;
  }
  m_open = false;
  if (m_db.Commit(err)) {
    return true;
  }
  m_db.RollbackQuiet();
  return false;
}

// ---- Base operations ----

bool CQorvSql::RollbackQuiet() {
  // Rollback with its message thrown away, for paths where the caller's error text must survive.
  std::u16string scratch;
  return Rollback(scratch);
}

// Base upgrade hook: it accepts every older version without changing anything. CheckVersion calls
// it with the version read from the file.
bool CQorvSql::Upgrade(int32_t /*fromVersion*/, std::u16string& /*err*/) { return true; }

// Base version has nothing to compact; it reports success with an empty message.
bool CQorvSql::Vacuum(std::u16string& err) {
  err.clear();
  return true;
}

// Builds an SQL expression that sets or clears one bit. For column u"flags" and bit 3, set gives
// "(flags | (1<<3))" and clear gives "(flags & (~(1<<3)))".
std::u16string CQorvSql::AttributeBitExpr(const std::u16string& column, int32_t bit, bool set) {
  if (set) {
    return u"(" + column + u" | (1<<" + SqlDecimal(bit) + u"))";
  }
  return u"(" + column + u" & (~(1<<" + SqlDecimal(bit) + u")))";
}

// Base pair with MakeStoredPassword: the check and the stored form must agree, and here both use
// the text as given. ChangePassword relies on both.
bool CQorvSql::PasswordMatches(const std::u16string& stored, const std::u16string& given) {
  return stored == given;
}

bool CQorvSql::MakeStoredPassword(const std::u16string& given, std::u16string& stored,
                                  std::u16string& /*err*/) {
  stored = given;
  return true;
}

// The step count is clamped to at least 1, so 0 or -5 becomes 1. The limit is what every lock
// Enter in this file waits for.
void CQorvSql::SetRetryWindow(uint64_t limitMs, int32_t steps) {
  m_retryLimitMs = limitMs;
  m_retrySteps = steps < 1 ? 1 : steps;
}

// A fresh, unshared statement. The result is null if creating or preparing fails, with err set by
// whichever step failed.
CQorvSqlStmtPtr CQorvSql::PrepareNew(const std::u16string& sql, std::u16string& err) {
  CQorvSqlStmtPtr stmt(NewStmt(err));
  if (!stmt || !Prepare(sql, stmt.get(), err)) {
    return nullptr;
  }
  return stmt;
}

// ---- Kept statements ----

CQorvKeptStmt::CQorvKeptStmt(CQorvKeptStmt&& other) noexcept
    : m_db(other.m_db), m_stmt(other.m_stmt), m_entry(other.m_entry),
      m_own(std::move(other.m_own)), m_locked(other.m_locked) {
  // The source's pointers are cleared so its reset returns at once. That way the entry and the
  // lock, whose m_locked is copied, are released by this object alone.
  other.m_db = nullptr;
  other.m_stmt = nullptr;
  other.m_entry = nullptr;
}

// What this object already held (entry, own statement, lock) is given back before the other's
// state is taken.
CQorvKeptStmt& CQorvKeptStmt::operator=(CQorvKeptStmt&& other) noexcept {
  if (this != &other) {
    reset();
    m_db = other.m_db;
    m_stmt = other.m_stmt;
    m_entry = other.m_entry;
    m_own = std::move(other.m_own);
    m_locked = other.m_locked;
    other.m_db = nullptr;
    other.m_stmt = nullptr;
    other.m_entry = nullptr;
  }
  return *this;
}

// A null m_db means nothing is held, so reset can be called repeatedly. The entry is returned
// while the lock is still held, and the lock is left last.
void CQorvKeptStmt::reset() {
  if (m_db == nullptr) {
    return;
  }
  if (m_entry != nullptr) {
    m_db->ReleaseKept(m_entry);
  }
  m_own.reset();
  m_stmt = nullptr;
  m_entry = nullptr;
  CQorvSql* db = m_db;
  m_db = nullptr;
  if (m_locked) {
    m_locked = false;
    db->GetConnectionLock().Leave();
  }
}

CQorvSql::~CQorvSql() = default;

// Lends the statement for sql. An entry is added only while the map is below kMaxKeptStmts, and it
// is prepared on first use. If the map is full or the entry is already lent, for example when the
// same SQL is used again inside a use of it, a private statement is prepared and freed with the
// returned object. On the main map the lock entered here stays held by the returned object until
// it is reset. On any failure the object is reset, which also leaves that lock, and callers test
// it before use.
CQorvKeptStmt CQorvSql::PrepareKept(const std::u16string& sql, std::u16string& err) {
  CQorvKeptStmt kept;
  // A read connection's statements are its reading thread's alone; the
  // main connection's are shared under its lock.
  CQorvKeptStmtMap* keptMap = ReadConnectionKept();
  if (keptMap == nullptr) {
    if (!m_connection.Enter(GetRetryLimitMs())) {
      err = QorvTranslate(u"Database is busy.");
      return kept;
    }
    kept.m_locked = true;
    keptMap = &m_kept;
  }
  kept.m_db = this;
  auto found = keptMap->find(sql);
  if (found == keptMap->end() && keptMap->size() < kMaxKeptStmts) {
    auto entry = std::make_unique<CQorvKeptStmt::Entry>();
    // The entry starts unprepared. If NewStmt fails, the unique_ptr drops the entry and the reset
    // leaves the lock, since m_db is already set.
    entry->stmt.reset(NewStmt(err));
    if (!entry->stmt) {
      kept.reset();
      return kept;
    }
    found = keptMap->emplace(sql, std::move(entry)).first;
  }
  if (found == keptMap->end() || found->second->inUse) {
    // Not kept: a statement of this use alone.
    kept.m_own = PrepareNew(sql, err);
    kept.m_stmt = kept.m_own.get();
    if (kept.m_stmt == nullptr) {
      kept.reset();
    }
    return kept;
  }
  CQorvKeptStmt::Entry* entry = found->second.get();
  // Prepared once per entry. DropKeptStmts clears the prepared flag, so the next lending prepares
  // the statement again.
  if (!entry->prepared) {
    if (!Prepare(sql, entry->stmt.get(), err)) {
      kept.reset();
      return kept;
    }
    entry->prepared = true;
  }
  // Marking the entry in use stops a second borrower sharing it until ReleaseKept.
  entry->inUse = true;
  kept.m_entry = entry;
  kept.m_stmt = entry->stmt.get();
  return kept;
}

// The statement is reset and its bindings cleared, so the next borrower starts with no row
// position and no bound values.
void CQorvSql::ReleaseKept(CQorvKeptStmt::Entry* entry) {
  entry->stmt->Reset();
  entry->stmt->ClearBindings();
  entry->inUse = false;
}

// Dropping the main map needs its lock. If the lock cannot be had within the retry limit, nothing
// is dropped and no error is reported.
void CQorvSql::DropKeptStmts() {
  CQorvConnectionLock& lock = m_connection;
  if (!lock.Enter(GetRetryLimitMs())) {
    return;
  }
  DropKeptStmts(m_kept);
  lock.Leave();
}

// Every statement is finalized and marked unprepared. Entries still lent stay in the map because a
// live CQorvKeptStmt points at them. Free entries are erased.
void CQorvSql::DropKeptStmts(CQorvKeptStmtMap& kept) {
  for (auto it = kept.begin(); it != kept.end();) {
    it->second->stmt->Finalize();
    it->second->prepared = false;
    if (it->second->inUse) {
      ++it;
    } else {
      it = kept.erase(it);
    }
  }
}

// Counts only prepared entries of the main map, so entries dropped but still lent are not counted.
size_t CQorvSql::GetKeptStmtCount() {
  std::u16string busy;
  CQorvSqlHold hold(*this, busy);
  size_t count = 0;
  for (const auto& entry : m_kept) {
    count += entry.second->prepared ? 1 : 0;
  }
  return count;
}

// The kept statement goes back to the map when stmt leaves scope at the return.
bool CQorvSql::ExecKept(bool retryOnError, const std::u16string& sql, std::u16string& err) {
  CQorvKeptStmt stmt = PrepareKept(sql, err);
  return stmt && ExecuteWithError(*stmt, retryOnError, err);
}

// retryOnError goes to Execute. On failure the message is the connection's last error.
bool CQorvSql::ExecuteWithError(CQorvSqlStmt& stmt, bool retryOnError, std::u16string& err) {
  if (!stmt.Execute(retryOnError)) {
    err = GetLastError();
    return false;
  }
  return true;
}

// Bind indexes in this file are zero-based: 0 is the first "?".
CQorvSqlStmtPtr CQorvSql::PrepareBound(const std::u16string& sql, const std::u16string& text,
                                      std::u16string& err) {
  CQorvSqlStmtPtr stmt = PrepareNew(sql, err);
  if (stmt && !stmt->BindText(0, text)) {
    err = GetLastError();
    return nullptr;
  }
  return stmt;
}

// err is set only on kStepError. A row or done leaves err as it was.
int32_t CQorvSql::StepWithError(CQorvSqlStmt& stmt, std::u16string& err) {
  int32_t result = stmt.Step();
  if (result == CQorvSqlStmt::kStepError) {
    err = GetLastError();
  }
  return result;
}

// Expects a one-row statement such as count(*), and succeeds only when that row arrives.
bool CQorvSql::StepCount(CQorvSqlStmt& stmt, int64_t& count, std::u16string& err) {
  count = 0;
  int32_t result = StepWithError(stmt, err);
  if (result == CQorvSqlStmt::kStepRow) {
    count = stmt.ColumnInt64(0);
    return true;
  }
  if (result == CQorvSqlStmt::kStepDone) {
    // A count always yields one row; none means the statement is wrong.
    err = GetLastError();
  }
  return false;
}

bool CQorvSql::ExecSql(const std::u16string& sql, std::u16string& err) {
  return ExecSqlEx(false, sql, err);
}

// A fresh statement, not a kept one, so one-off SQL does not fill the kept map.
bool CQorvSql::ExecSqlEx(bool retryOnError, const std::u16string& sql, std::u16string& err) {
  CQorvSqlHold hold(*this, err);
  if (!hold) {
    return false;
  }
  CQorvSqlStmtPtr stmt = PrepareNew(sql, err);
  return stmt && ExecuteWithError(*stmt, retryOnError, err);
}

// Runs a statement the caller prepared, under the hold and optionally its own transaction. The
// changed-row count is read before the commit and stored on the statement.
bool CQorvSql::ExecStmt(bool ownTransaction, CQorvSqlStmt* stmt, std::u16string& err) {
  CQorvSqlHold hold(*this, err);
  if (!hold) {
    return false;
  }
  CQorvOwnTransaction transaction(*this, ownTransaction);
  if (!transaction.Begin(err)) {
    return false;
  }
  if (stmt == nullptr || !stmt->Execute(false)) {
    err = GetLastError();
    return false;
  }
  stmt->SetChangedRows(GetChanges());
  return transaction.Commit(err);
}

// The table name goes into the SQL as given. The count comes from the single row that StepCount
// reads.
bool CQorvSql::Count(const std::u16string& table, int64_t& count, std::u16string& err) {
  count = 0;
  CQorvSqlRead hold(*this, err);
  if (!hold) {
    return false;
  }
  CQorvSqlStmtPtr stmt = PrepareNew(u"SELECT count(*) FROM " + table, err);
  return stmt && StepCount(*stmt, count, err);
}

// Looks the name up in sqlite_master through a bound parameter; the result is true when a row
// comes back.
bool CQorvSql::TableExists(const std::u16string& table, bool& exists, std::u16string& err) {
  exists = false;
  CQorvSqlRead hold(*this, err);
  if (!hold) {
    return false;
  }
  CQorvSqlStmtPtr stmt =
      PrepareBound(u"SELECT tbl_name FROM sqlite_master WHERE tbl_name=?", table, err);
  if (!stmt) {
    return false;
  }
  exists = stmt->Step() == CQorvSqlStmt::kStepRow;
  return exists;
}

// Finds the first row whose value matches. An excludeId of -1 means no exclusion; excludeId 7
// appends " AND <idColumn><>?" and binds 7 at index 1. The SQL is built from the names, so each
// table and column combination keeps its own statement.
bool CQorvSql::FindIdByValue(const std::u16string& table, const std::u16string& valueColumn,
                             const std::u16string& value, bool noCase,
                             const std::u16string& idColumn, int64_t excludeId, bool& found,
                             int64_t& id, std::u16string& err) {
  found = false;
  id = -1;
  CQorvSqlRead hold(*this, err);
  if (!hold) {
    return false;
  }
  std::u16string sql = u"SELECT " + idColumn + u"," + valueColumn + u" FROM " + table +
                       u" WHERE " + valueColumn + u"=?";
  if (noCase) {
    sql += GetNoCaseClause();
  }
  if (excludeId != -1) {
    sql += u" AND " + idColumn + u"<>?";
  }
  CQorvKeptStmt stmt = PrepareKept(sql, err);
  if (!stmt) {
    return false;
  }
  if (!stmt->BindText(0, value) || (excludeId != -1 && !stmt->BindInt64(1, excludeId))) {
    err = GetLastError();
    return false;
  }
  int32_t result = StepWithError(*stmt, err);
  if (result == CQorvSqlStmt::kStepRow) {
    found = true;
    id = stmt->ColumnInt64(0);
  }
  return result != CQorvSqlStmt::kStepError;
}

bool CQorvSql::NextId(const std::u16string& table, int64_t& id, std::u16string& err) {
  return NextIds(table, 1, id, err);
}

// _tbl_ids keeps, per table, the last id handed out. With a stored 10 and count 5, next is 11, 15
// is written back, and the caller owns 11 to 15. With no row, next is 1. A count below 1 only
// reports next and reserves nothing.
bool CQorvSql::NextIds(const std::u16string& table, int64_t count, int64_t& first,
                       std::u16string& err) {
  first = 0;
  CQorvSqlHold hold(*this, err);
  if (!hold) {
    return false;
  }
  CQorvKeptStmt select = PrepareKept(u"SELECT value FROM _tbl_ids WHERE name=?", err);
  if (!select) {
    return false;
  }
  if (!select->BindText(0, table)) {
    err = GetLastError();
    return false;
  }
  int32_t result = StepWithError(*select, err);
  if (result == CQorvSqlStmt::kStepError) {
    return false;
  }
  int64_t next = 1;
  if (result == CQorvSqlStmt::kStepRow) {
    next = select->ColumnInt64(0) + 1;
  }
  // The select goes back before the write statement is borrowed, so its entry is free again.
  select.reset();
  if (count < 1) {
    first = next;
    return true;
  }
  // INSERT when the table had no row, UPDATE when it did. Both bind the new last id at index 0 and
  // the name at index 1.
  CQorvKeptStmt stmt = PrepareKept(result == CQorvSqlStmt::kStepDone
                                       ? u"INSERT INTO _tbl_ids(value,name) VALUES(?,?)"
                                       : u"UPDATE _tbl_ids SET value=? WHERE name=?",
                                   err);
  if (!stmt) {
    return false;
  }
  bool bound = stmt->BindInt64(0, next + (count - 1)) && stmt->BindText(1, table);
  if (!bound || !stmt->Execute(false)) {
    err = GetLastError();
    return false;
  }
  first = next;
  return true;
}

// ---- Settings and the schema version ----

bool CQorvSql::GetUserConfigValue(const std::u16string& name, std::u16string& value,
                                  std::u16string& err) {
  // A name with no row is a success that leaves value empty. Only a step error fails.
  value.clear();
  CQorvSqlRead hold(*this, err);
  if (!hold) {
    return false;
  }
  CQorvKeptStmt stmt = PrepareKept(kSelectConfig, err);
  if (!stmt) {
    return false;
  }
  if (!stmt->BindText(0, name)) {
    err = GetLastError();
    return false;
  }
  int32_t result = StepWithError(*stmt, err);
  if (result == CQorvSqlStmt::kStepRow) {
    value = stmt->ColumnText(0);
  }
  return result != CQorvSqlStmt::kStepError;
}

// Looks up the name, then updates or inserts. Both are fresh statements because this runs under a
// full hold rather than a read.
bool CQorvSql::SetUserConfigValue(const std::u16string& name, const std::u16string& value,
                                  std::u16string& err) {
  CQorvSqlHold hold(*this, err);
  if (!hold) {
    return false;
  }
  CQorvSqlStmtPtr select = PrepareBound(kSelectConfig, name, err);
  if (!select) {
    return false;
  }
  int32_t result = StepWithError(*select, err);
  if (result == CQorvSqlStmt::kStepError) {
    return false;
  }
  CQorvSqlStmtPtr change;
  bool bound = false;
  if (result == CQorvSqlStmt::kStepRow) {
    change = PrepareNew(kUpdateConfig, err);
    bound = change && change->BindText(0, value) && change->BindText(1, name) &&
            change->BindText(2, value);
  } else {
    change = PrepareNew(kInsertConfig, err);
    bound = change && change->BindText(0, name) && change->BindText(1, value);
  }
  if (!change) {
    return false;
  }
  if (!bound || !change->Execute(false)) {
    err = GetLastError();
    return false;
  }
  return true;
}

// The stored text is parsed with StrToInt. Success depends only on the read, not on whether the
// text was a number.
bool CQorvSql::GetUserConfigInt(const std::u16string& name, int32_t& number, std::u16string& err) {
  std::u16string value;
  number = 0;
  if (!GetUserConfigValue(name, value, err)) {
    return false;
  }
  number = CQorvVariant::StrToInt(value);
  return true;
}

bool CQorvSql::SetUserConfigInt(const std::u16string& name, int32_t number, std::u16string& err) {
  return SetUserConfigValue(name, SqlDecimal(number), err);
}

bool CQorvSql::GetDbVersion(int32_t& version, std::u16string& err) {
  return GetUserConfigInt(kVersionName, version, err);
}

bool CQorvSql::SetDbVersion(int32_t version, std::u16string& err) {
  return SetUserConfigInt(kVersionName, version, err);
}

// Equal versions pass. A file newer than the application is refused. An older file goes to the
// Upgrade hook, whose message is wrapped in err: for file 2 and application 4, Upgrade(2) runs and
// then "V2 to V4" is logged.
bool CQorvSql::CheckVersion(std::u16string& err) {
  CQorvSqlHold hold(*this, err);
  if (!hold) {
    return false;
  }
  int32_t fileVersion = 0;
  if (!GetDbVersion(fileVersion, err)) {
    return false;
  }
  int32_t appVersion = GetVersion();
  if (fileVersion == appVersion) {
    err.clear();
    return true;
  }
  if (fileVersion > appVersion) {
    err = QorvFormatText(
        u"Application can't open the high version database which is V%d,this application can "
        u"open the largest database version is V%d.",
        fileVersion, appVersion);
    return false;
  }
  err.clear();
  std::u16string hookErr;
  if (!Upgrade(fileVersion, hookErr)) {
    err = QorvFormatText(
        u"Upgrade database from V%d to V%d failed,the error message is %s.", fileVersion,
        appVersion, hookErr.c_str());
    return false;
  }
  LogDbUpgrade(fileVersion, appVersion);
  return true;
}

// Writes only when the global log exists.
void CQorvSql::LogDbUpgrade(int32_t fromVersion, int32_t toVersion) {
  if (g_QorvLog != nullptr) {
    g_QorvLog->WriteLine(
        QorvFormatText(u"Database upgrade from V%d to V%d success.", fromVersion, toVersion));
  }
}

// Fills values only for keys already in the container. Keys with no row keep their current values.
// One statement is rebound and reset for each key.
bool CQorvSql::GetUserConfigVariant(CQorvKeyValueContainer& container, std::u16string& err) {
  CQorvSqlRead hold(*this, err);
  if (!hold) {
    return false;
  }
  CQorvSqlStmtPtr select = PrepareNew(kSelectConfig, err);
  if (!select) {
    return false;
  }
  // The keys first: storing values while the cursor walks would end the walk.
  std::vector<std::u16string> keys;
  std::u16string key;
  CQorvVariant value;
  for (container.First(); container.GetCurrent(key, value); container.Next()) {
    keys.push_back(key);
  }
  for (const std::u16string& name : keys) {
    if (!select->BindText(0, name)) {
      err = GetLastError();
      return false;
    }
    int32_t result = StepWithError(*select, err);
    if (result == CQorvSqlStmt::kStepError) {
      return false;
    }
    if (result == CQorvSqlStmt::kStepRow && !container.SetValue(name, select->ColumnText(0))) {
      err = QorvTranslate(u"Memory not enough.");
      return false;
    }
    select->Reset();
  }
  return true;
}

// Three statements are prepared up front, each only if the one before succeeded. All keys are
// written in one owned transaction, so any early return rolls every key back through the
// transaction's destructor. Each key is updated or inserted according to whether the select found
// a row.
bool CQorvSql::SetUserConfigValues(CQorvKeyValueContainer& container, std::u16string& err) {
  CQorvSqlHold hold(*this, err);
  if (!hold) {
    return false;
  }
  CQorvSqlStmtPtr update = PrepareNew(kUpdateConfig, err);
  CQorvSqlStmtPtr select = update ? PrepareNew(kSelectConfig, err) : nullptr;
  CQorvSqlStmtPtr insert = select ? PrepareNew(kInsertConfig, err) : nullptr;
  if (!insert) {
    return false;
  }
  CQorvOwnTransaction transaction(*this, true);
  if (!transaction.Begin(err)) {
    return false;
  }
  std::u16string key;
  CQorvVariant variant;
  for (container.First(); container.GetCurrent(key, variant); container.Next()) {
    const std::u16string& value = variant.GetString();
    if (!select->BindText(0, key)) {
      err = GetLastError();
      return false;
    }
    int32_t result = StepWithError(*select, err);
    if (result == CQorvSqlStmt::kStepError) {
      return false;
    }
    // The update binds value, key, value; the insert binds key, value. This matches the
    // placeholder order of kUpdateConfig and kInsertConfig.
    CQorvSqlStmt& change = result == CQorvSqlStmt::kStepRow ? *update : *insert;
    bool bound = result == CQorvSqlStmt::kStepRow
                     ? change.BindText(0, value) && change.BindText(1, key) &&
                           change.BindText(2, value)
                     : change.BindText(0, key) && change.BindText(1, value);
    if (!bound || !change.Execute(false)) {
      err = GetLastError();
      return false;
    }
    select->Reset();
    change.Reset();
  }
  return transaction.Commit(err);
}

bool CQorvSql::CreateTables(std::u16string& err) {
  // Evaluation stops at the first failure. The version is written last because it is stored in
  // _tbl_user_config, which must exist first.
  return ExecSql(u"CREATE TABLE _tbl_user_config(name text PRIMARY KEY,value TEXT)", err) &&
         ExecSql(u"CREATE TABLE _tbl_ids(name text PRIMARY KEY,value INT64)", err) &&
         SetDbVersion(0, err);
}

// ---- Deleting and password changes ----

bool CQorvSql::DeleteByIds(bool ownTransaction, const std::u16string& table,
                           const std::u16string& column, const CQorvArray<int64_t>& ids,
                           std::u16string& err) {
  // A single-table delete: the empty lists make DeleteByIdsMulti delete from table alone.
  static const std::vector<std::u16string> kNone;
  return DeleteByIdsMulti(ownTransaction, table, column, ids, kNone, kNone, err);
}

bool CQorvSql::DeleteByIdsMulti(bool ownTransaction, const std::u16string& table,
                                const std::u16string& column, const CQorvArray<int64_t>& ids,
                                const std::vector<std::u16string>& tables,
                                const std::vector<std::u16string>& columns, std::u16string& err) {
  // An empty id list succeeds without taking the lock. The dependent tables are deleted first, in
  // the given order, and table last: lists {a,b} delete from a, then b, then table. A size
  // mismatch is found after the transaction begins, so returning rolls it back.
  err.clear();
  if (ids.Count() == 0) {
    return true;
  }
  CQorvSqlHold hold(*this, err);
  if (!hold) {
    return false;
  }
  CQorvOwnTransaction transaction(*this, ownTransaction);
  if (!transaction.Begin(err)) {
    return false;
  }
  if (tables.size() != columns.size()) {
    err = QorvTranslate(u"Array size not same.");
    return false;
  }
  // The ids are typed numbers, written in decimal: nothing from a request
  // reaches this SQL as text.
  std::u16string idText;
  if (!CQorvStrings::Int64ArrayToText(ids, idText)) {
    err = QorvTranslate(u"Memory not enough.");
    return false;
  }
  std::u16string condition = u" IN(" + idText + u")";
  // The loop runs tables.size()+1 times, with the final pass for the main table.
  for (size_t i = 0; i <= tables.size(); ++i) {
    bool last = i == tables.size();
    const std::u16string& target = last ? table : tables[i];
    const std::u16string& targetColumn = last ? column : columns[i];
    CQorvSqlStmtPtr stmt =
        PrepareNew(u"DELETE FROM " + target + u" WHERE " + targetColumn + condition, err);
    if (!stmt) {
      return false;
    }
    if (!stmt->Execute(false)) {
      err = GetLastError();
      return false;
    }
  }
  return transaction.Commit(err);
}

bool CQorvSql::ChangePassword(bool ownTransaction, const std::u16string& table,
                              const std::u16string& nameColumn,
                              const std::u16string& passwordColumn, const std::u16string& name,
                              const std::u16string& oldPassword,
                              const std::u16string& newPassword, bool noCase,
                              std::u16string& err) {
  err.clear();
  CQorvSqlHold hold(*this, err);
  if (!hold) {
    return false;
  }
  CQorvOwnTransaction transaction(*this, ownTransaction);
  if (!transaction.Begin(err)) {
    return false;
  }
  // The row is found by name (ignoring ASCII case when asked, a row spelled
  // exactly as given first) and changed by its row id, so a name that
  // exists in two spellings never has the other row's password rewritten.
  std::u16string sql = u"SELECT rowid," + passwordColumn + u" FROM " + table + u" WHERE " +
                       nameColumn + u"=?";
  if (noCase) {
    // The ORDER BY sorts the exact-spelling match first. It binds the name again at index 1.
    sql += GetNoCaseClause() + u" ORDER BY " + nameColumn + u"=? DESC";
  }
  sql += u" LIMIT 1";
  CQorvSqlStmtPtr stmt = PrepareNew(sql, err);
  if (!stmt) {
    return false;
  }
  if (!stmt->BindText(0, name) || (noCase && !stmt->BindText(1, name))) {
    err = GetLastError();
    return false;
  }
  int32_t result = StepWithError(*stmt, err);
  if (result == CQorvSqlStmt::kStepError) {
    return false;
  }
  // Only callers that may name any account (the database server lets only
  // holders of the users purview name another's, and they may list the
  // users anyway) learn that a name has no row.
  if (result == CQorvSqlStmt::kStepDone) {
    err = QorvTranslate(u"The user name not exist,change password failed.");
    return false;
  }
  if (!PasswordMatches(stmt->ColumnText(1), oldPassword)) {
    err = QorvTranslate(u"The old password incorrect,change password failed.");
    return false;
  }
  // The row id and password are read before Prepare reuses stmt for the UPDATE, which replaces the
  // select.
  int64_t rowId = stmt->ColumnInt64(0);
  std::u16string stored;
  if (!MakeStoredPassword(newPassword, stored, err)) {
    return false;
  }
  if (!Prepare(u"UPDATE " + table + u" SET " + passwordColumn + u"=? WHERE rowid=?", stmt.get(),
               err)) {
    return false;
  }
  if (!stmt->BindText(0, stored) || !stmt->BindInt64(1, rowId) || !stmt->Execute(false)) {
    err = GetLastError();
    return false;
  }
  return transaction.Commit(err);
}

int64_t CQorvSql::GetDbFileSize() {
  // A connection with no file name reports a size of 0.
  std::u16string name = m_fileName.GetText();
  if (name.empty()) {
    return 0;
  }
  return static_cast<int64_t>(GetFileSize64(name));
}

// ---- Group commit ----

bool CQorvSql::RunInSavepoint(const std::function<bool(std::u16string&)>& work,
                              std::u16string& err) {
  // The whole savepoint runs under one hold. The level index is saved so the levels this work
  // opens, even nested ones, are closed together. Nested calls reuse the savepoint name, and
  // SQLite applies ROLLBACK TO and RELEASE to the most recent savepoint of that name.
  CQorvSqlHold hold(*this, err);
  if (!hold) {
    return false;
  }
  if (!ExecKept(false, u"SAVEPOINT qorv_group_work", err)) {
    return false;
  }
  const size_t level = m_rollbackLevels.size();
  m_rollbackLevels.emplace_back();
  if (work(err)) {
    const bool released = ExecKept(false, u"RELEASE qorv_group_work", err);
    // A release that failed may have left the work's changes undone.
    CloseRollbackLevel(level, !released);
    return released;
  }
  // Only this work's changes go; the message stays the work's.
  std::u16string scratch;
  ExecKept(false, u"ROLLBACK TO qorv_group_work", scratch);
  CloseRollbackLevel(level, true);
  ExecKept(false, u"RELEASE qorv_group_work", scratch);
  return false;
}

// Inside a savepoint level, the action waits for that level's outcome. With no level open but a
// transaction open, it runs at once. Otherwise it is dropped.
void CQorvSql::AddRollbackAction(std::function<void()> action) {
  if (!m_rollbackLevels.empty()) {
    m_rollbackLevels.back().push_back(std::move(action));
  } else if (IsInSqlTransaction()) {
    action();
  }
}

// Collects the actions of this level and every deeper one. On rollback they run newest first:
// level actions A then B run as B, A. On success they move to the parent level, so an outer
// rollback still runs them. At level 0 they are dropped.
void CQorvSql::CloseRollbackLevel(size_t level, bool rolledBack) {
  if (m_rollbackLevels.size() <= level) {
    // The transaction ended inside the work, and its levels with it.
    return;
  }
  std::vector<std::function<void()>> actions;
  for (size_t i = level; i < m_rollbackLevels.size(); ++i) {
    for (std::function<void()>& action : m_rollbackLevels[i]) {
      actions.push_back(std::move(action));
    }
  }
  m_rollbackLevels.resize(level);
  if (rolledBack) {
    for (auto it = actions.rbegin(); it != actions.rend(); ++it) {
      (*it)();
    }
  } else if (level > 0) {
    for (std::function<void()>& action : actions) {
      m_rollbackLevels[level - 1].push_back(std::move(action));
    }
  }
}

// Starts with exactly one base level, so actions added outside any savepoint still wait for the
// transaction's outcome.
void CQorvSql::RollbackActionsBegun() {
  // Levels left over cannot be trusted to end: their actions run.
  RunRollbackActions();
  m_rollbackLevels.assign(1, {});
}

// Deepest level first, and within each level the newest action first. Each list is swapped out
// before running, so every action runs once.
void CQorvSql::RunRollbackActions() {
  for (auto level = m_rollbackLevels.rbegin(); level != m_rollbackLevels.rend(); ++level) {
    std::vector<std::function<void()>> actions;
    actions.swap(*level);
    for (auto it = actions.rbegin(); it != actions.rend(); ++it) {
      (*it)();
    }
  }
}

// Drops every pending action without running it.
void CQorvSql::RollbackActionsOver() { m_rollbackLevels.clear(); }

// Writes a batch of works in one transaction and sets ok and err on every work. Success increments
// the commit and work counters by one and by the batch size.
void CQorvSql::WriteGroup(std::vector<GroupWork*>& group) {
  std::u16string err;
  CQorvSqlHold hold(*this, err);
  // A failed hold or begin leaves begun false, so the loop below marks every work failed with err.
  bool begun = hold && BeginTransaction(err);
  if (begun && group.size() == 1) {
    // A work alone needs no savepoint: when it fails, nothing else is in
    // the transaction, which goes whole, and the message is the work's.
    GroupWork* item = group.front();
    item->ok = (*item->work)(item->err);
    if (!item->ok) {
      RollbackQuiet();
      return;
    }
  } else if (begun) {
    for (GroupWork* item : group) {
      item->ok = RunInSavepoint(*item->work, item->err);
      // SQLite ends the transaction itself after some errors (a trigger's
      // RAISE(ROLLBACK), a full disk): what the group wrote is gone, and a
      // work run now would be stored on its own while the group is
      // reported failed. The rest of the group is not run, and every work
      // fails with the message of the one that ended it.
      if (!IsInSqlTransaction()) {
        err = !item->err.empty() ? item->err : GetLastError();
        RollbackQuiet();
        begun = false;
        break;
      }
    }
  }
  if (begun && !Commit(err)) {
    RollbackQuiet();
    begun = false;
  }
  if (begun) {
    m_groupCommits.fetch_add(1);
    m_groupWorks.fetch_add(group.size());
    return;
  }
  // Nothing of the group is stored: every work fails with the reason.
  for (GroupWork* item : group) {
    item->ok = false;
    item->err = err;
  }
}

// The queue is read under m_groupLock.
size_t CQorvSql::GetGroupWaitingCount() {
  std::lock_guard<std::mutex> hold(m_groupLock);
  return m_groupWaiting.size();
}

bool CQorvSql::CommitInGroup(const std::function<bool(std::u16string&)>& work,
                             std::u16string& err) {
  // Inside an open transaction the work runs directly in a savepoint, without queuing.
  err.clear();
  if (m_connection.IsTransactionOpen()) {
    // The caller's own transaction holds the work; its commit decides.
    return RunInSavepoint(work, err);
  }
  // mine lives on this thread's stack. It stays valid because this thread returns only after the
  // writer has set done, which happens after WriteGroup.
  GroupWork mine;
  mine.work = &work;
  if (m_connection.IsHeldByCaller()) {
    // A thread inside an operation of its own cannot wait for another
    // thread's group (that one needs the lock it holds): a group of one.
    std::vector<GroupWork*> alone{&mine};
    WriteGroup(alone);
    err = mine.err;
    return mine.ok;
  }
  // Queues the work. A thread that finds no writer becomes the writer for every queued work; the
  // others wait on m_groupDone and recheck done when woken.
  std::unique_lock<std::mutex> hold(m_groupLock);
  m_groupWaiting.push_back(&mine);
  while (!mine.done) {
    if (m_groupWriting) {
      m_groupDone.wait(hold);
      continue;
    }
    // No group is being written: this thread writes every waiting work,
    // its own among them. Works that come meanwhile wait for the next
    // group, which one of their threads writes.
    m_groupWriting = true;
    std::vector<GroupWork*> group;
    group.swap(m_groupWaiting);
    // The mutex is released while writing, so other threads can queue for the next group.
    hold.unlock();
    WriteGroup(group);
    hold.lock();
    for (GroupWork* item : group) {
      item->done = true;
    }
    m_groupWriting = false;
    m_groupDone.notify_all();
  }
  err = mine.err;
  return mine.ok;
}
