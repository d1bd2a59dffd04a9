// The generic database layer of the knowledge base: the abstract statement,
// and the database base class with the operations that need only SQL (the
// settings table with the schema version, the id generator, counting, the
// duplicate test, deleting by id lists, password changes).
//
// Every operation returns false on failure and fills the error text it is
// given. Every operation holds the connection lock (CQorvSqlHold) for its
// whole length, and a transaction holds it from its beginning to its end, so
// one connection can serve many threads. Values from outside always reach
// SQL as bound parameters; ids written into SQL text are written as numbers.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <unordered_map>
#include <vector>

#include "dbserver/storage/connection_lock.h"
#include "foundation/array.h"
#include "foundation/strings.h"

class CQorvStream;
class CQorvKeyValueContainer;

// A prepared statement. Parameters and columns are numbered from 0. Texts
// are UTF-16; date-times are day counts since 30 December 1899 (local time),
// dates their whole days.
class CQorvSqlStmt {
public:
  // Results of Step.
  static constexpr int32_t kStepDone = 0;
  static constexpr int32_t kStepRow = 1;
  static constexpr int32_t kStepError = 2;

  CQorvSqlStmt() = default;
  virtual ~CQorvSqlStmt() = default;
  CQorvSqlStmt(const CQorvSqlStmt&) = delete;
  CQorvSqlStmt& operator=(const CQorvSqlStmt&) = delete;

  virtual int32_t ParamIndex(const std::u16string& name) = 0;
  virtual std::u16string ParamName(int32_t index) = 0;
  virtual bool BindText(int32_t index, const std::u16string& text) = 0;
  virtual std::u16string ColumnText(int32_t index) = 0;
  virtual bool BindBool(int32_t index, bool flag) = 0;
  virtual bool ColumnBool(int32_t index) = 0;
  virtual bool BindDouble(int32_t index, double value) = 0;
  virtual double ColumnDouble(int32_t index) = 0;
  virtual bool BindInt(int32_t index, int32_t value) = 0;
  virtual int32_t ColumnInt(int32_t index) = 0;
  virtual bool BindInt64(int32_t index, int64_t value) = 0;
  virtual int64_t ColumnInt64(int32_t index) = 0;
  virtual bool BindBlob(int32_t index, const CQorvStream* stream) = 0;
  virtual bool ColumnBlob(int32_t index, CQorvStream* stream) = 0;
  virtual bool BindDateTime(int32_t index, double dateTime) = 0;
  virtual double ColumnDateTime(int32_t index) = 0;
  virtual bool BindDate(int32_t index, double date) = 0;
  virtual double ColumnDate(int32_t index) = 0;
  virtual bool Execute(bool retryOnError) = 0;
  virtual int32_t Step() = 0;
  virtual bool Reset() = 0;
  virtual bool ClearBindings() = 0;
  virtual bool Finalize() = 0;
  virtual std::u16string GetSql() = 0;

  // Rows changed by the statement's last run through CQorvSql::ExecStmt.
  int64_t GetChangedRows() const { return m_changedRows; }
  void SetChangedRows(int64_t rows) { m_changedRows = rows; }

private:
  int64_t m_changedRows = 0;
};

using CQorvSqlStmtPtr = std::unique_ptr<CQorvSqlStmt>;

class CQorvSql;

// A statement of the connection's kept set, in use for the life of this
// object: CQorvSql::PrepareKept hands it out prepared, and at the end of
// its use (destruction, reset()) it is reset with its bindings cleared and
// goes back to the set, so the next call runs it without compiling the SQL
// again. The object holds the connection lock while it is in use (a
// statement of a read connection needs none: that connection belongs to
// the reading thread); it belongs to one thread. Never give it to Prepare:
// its SQL is the key it is kept under. When the same SQL is already in use
// further up the call (or the set is full), it holds a statement of its
// own instead.
class CQorvKeptStmt {
public:
  CQorvKeptStmt() = default;
  ~CQorvKeptStmt() { reset(); }
  CQorvKeptStmt(CQorvKeptStmt&& other) noexcept;
  CQorvKeptStmt& operator=(CQorvKeptStmt&& other) noexcept;
  CQorvKeptStmt(const CQorvKeptStmt&) = delete;
  CQorvKeptStmt& operator=(const CQorvKeptStmt&) = delete;

  explicit operator bool() const { return m_stmt != nullptr; }
  CQorvSqlStmt* get() const { return m_stmt; }
  CQorvSqlStmt* operator->() const { return m_stmt; }
  CQorvSqlStmt& operator*() const { return *m_stmt; }
  // Ends the use now: the statement is reset and given back.
  void reset();

  // A statement of the kept set: prepared (a closed connection leaves it
  // without a handle) and in use by a CQorvKeptStmt.
  struct Entry {
    CQorvSqlStmtPtr stmt;
    bool prepared = false;
    bool inUse = false;
  };

private:
  friend class CQorvSql;

  CQorvSql* m_db = nullptr;
  CQorvSqlStmt* m_stmt = nullptr;
  Entry* m_entry = nullptr;
  CQorvSqlStmtPtr m_own;
  // The connection lock was entered for this use (main connection).
  bool m_locked = false;
};

// The statements kept on one connection, by SQL text.
using CQorvKeptStmtMap = std::unordered_map<std::u16string, std::unique_ptr<CQorvKeptStmt::Entry>>;

class CQorvSql {
public:
  CQorvSql() = default;
  CQorvSql(const CQorvSql&) = delete;
  CQorvSql& operator=(const CQorvSql&) = delete;

  // Virtual operations, in this order.
  virtual int64_t GetChanges() = 0;
  virtual bool CheckVersion(std::u16string& err);
  virtual bool ExecSql(const std::u16string& sql, std::u16string& err);
  virtual CQorvSqlStmt* NewStmt(std::u16string& err) = 0;
  virtual bool Prepare(const std::u16string& sql, CQorvSqlStmt* stmt, std::u16string& err) = 0;
  virtual std::u16string GetLastError() = 0;
  virtual int32_t GetVersion() = 0;
  virtual bool BeginTransaction(std::u16string& err) = 0;
  virtual bool Rollback(std::u16string& err) = 0;
  virtual bool RollbackQuiet();
  virtual bool Commit(std::u16string& err) = 0;
  virtual std::u16string GetNoCaseClause() = 0;
  // Brings a file of an older schema version up to GetVersion; true here.
  virtual bool Upgrade(int32_t fromVersion, std::u16string& err);
  // The base schema (settings and id tables, version row 0). A derived
  // class calls it first and then creates its own tables.
  virtual bool CreateTables(std::u16string& err);
  virtual std::u16string AttributeBitExpr(const std::u16string& column, int32_t bit, bool set);
  virtual ~CQorvSql();
  virtual bool Open(const std::u16string& fileName, const std::u16string& password,
                    int32_t synchronous, bool create, std::u16string& err) = 0;
  virtual bool Close(std::u16string& err) = 0;
  virtual bool Count(const std::u16string& table, int64_t& count, std::u16string& err);
  virtual bool TableExists(const std::u16string& table, bool& exists, std::u16string& err);
  // Whether a row other than excludeId (-1: none) holds the value; found
  // tells, id is that row's id (-1 when none). The result tells whether the
  // test ran.
  virtual bool FindIdByValue(const std::u16string& table, const std::u16string& valueColumn,
                             const std::u16string& value, bool noCase,
                             const std::u16string& idColumn, int64_t excludeId, bool& found,
                             int64_t& id, std::u16string& err);
  // The next id of the table (1, 2, 3 ...; never reused). Runs inside the
  // caller's transaction.
  virtual bool NextId(const std::u16string& table, int64_t& id, std::u16string& err);
  // The next count ids of the table at once (first, first + 1, ...), as
  // count calls of NextId would give them. Runs inside the caller's
  // transaction; a count below 1 takes none.
  bool NextIds(const std::u16string& table, int64_t count, int64_t& first, std::u16string& err);
  virtual bool LoadDll(const std::u16string& directory, std::u16string& err) = 0;
  virtual bool UnloadDll() = 0;
  virtual bool Vacuum(std::u16string& err);

  // Password checks of ChangePassword. The base compares and stores the
  // texts as given; a database that keeps hashes of passwords overrides
  // both.
  virtual bool PasswordMatches(const std::u16string& stored, const std::u16string& given);
  virtual bool MakeStoredPassword(const std::u16string& given, std::u16string& stored,
                                  std::u16string& err);

  bool ExecSqlEx(bool retryOnError, const std::u16string& sql, std::u16string& err);
  // Runs a statement the caller prepared and bound; its changed-row count
  // is set on success. The caller deletes the statement.
  bool ExecStmt(bool ownTransaction, CQorvSqlStmt* stmt, std::u16string& err);

  bool GetUserConfigValue(const std::u16string& name, std::u16string& value, std::u16string& err);
  bool SetUserConfigValue(const std::u16string& name, const std::u16string& value,
                          std::u16string& err);
  bool GetUserConfigInt(const std::u16string& name, int32_t& number, std::u16string& err);
  bool SetUserConfigInt(const std::u16string& name, int32_t number, std::u16string& err);
  // Every key of the container gets its stored value (keys not stored keep
  // theirs) / is stored, all in one transaction.
  bool GetUserConfigVariant(CQorvKeyValueContainer& container, std::u16string& err);
  bool SetUserConfigValues(CQorvKeyValueContainer& container, std::u16string& err);
  bool GetDbVersion(int32_t& version, std::u16string& err);
  bool SetDbVersion(int32_t version, std::u16string& err);

  // Deletes the rows whose column holds one of the ids; an empty list does
  // nothing. The Multi form deletes from each of tables (by the column of
  // the same position) and last from table, in one transaction.
  bool DeleteByIds(bool ownTransaction, const std::u16string& table, const std::u16string& column,
                   const CQorvArray<int64_t>& ids, std::u16string& err);
  bool DeleteByIdsMulti(bool ownTransaction, const std::u16string& table,
                        const std::u16string& column, const CQorvArray<int64_t>& ids,
                        const std::vector<std::u16string>& tables,
                        const std::vector<std::u16string>& columns, std::u16string& err);
  // Replaces the stored password of the named row when oldPassword matches
  // it. With noCase the name is found ignoring ASCII case, a row spelled
  // exactly as given first; only the row that was checked is changed.
  bool ChangePassword(bool ownTransaction, const std::u16string& table,
                      const std::u16string& nameColumn, const std::u16string& passwordColumn,
                      const std::u16string& name, const std::u16string& oldPassword,
                      const std::u16string& newPassword, bool noCase, std::u16string& err);
  // Size in bytes of the open file; 0 when none is open.
  int64_t GetDbFileSize();

  // A new statement prepared with the SQL; null (err set) on failure.
  CQorvSqlStmtPtr PrepareNew(const std::u16string& sql, std::u16string& err);
  // The connection's kept statement of the SQL (prepared on its first use),
  // or, when it cannot be kept, a new one; empty (err set) when the SQL
  // cannot be prepared or the connection is busy. For SQL texts that repeat
  // (values bound, not written in); at most kMaxKeptStmts texts are kept.
  CQorvKeptStmt PrepareKept(const std::u16string& sql, std::u16string& err);
  static constexpr size_t kMaxKeptStmts = 64;
  // Kept statements now prepared (tests).
  size_t GetKeptStmtCount();
  // The same with the text bound to the first parameter.
  CQorvSqlStmtPtr PrepareBound(const std::u16string& sql, const std::u16string& text,
                               std::u16string& err);
  // Execute with the error text: a failure sets err to GetLastError.
  bool ExecuteWithError(CQorvSqlStmt& stmt, bool retryOnError, std::u16string& err);
  // Step with the error text: kStepError sets err to GetLastError.
  int32_t StepWithError(CQorvSqlStmt& stmt, std::u16string& err);
  // Steps a prepared and bound "SELECT count(*) ..." and reads the count.
  // A step error or a missing row fails, so a paged list whose count fails
  // fails as a whole.
  bool StepCount(CQorvSqlStmt& stmt, int64_t& count, std::u16string& err);

  // Runs work inside a transaction shared with the work that other threads
  // hand in meanwhile, so that many small writes cost one commit (one sync
  // of the log): the first thread to arrive while no group is being
  // written writes the waiting ones together, each inside a savepoint of
  // its own, so a failing one is rolled back alone with its message (a
  // work alone runs in the transaction itself, which a failure rolls
  // back: the same outcome with two statements fewer). A
  // thread returns only after the commit that holds its work (true), or
  // with the reason its work or the commit failed. work runs on whichever
  // thread writes the group, inside that transaction; it must only use
  // this database with ownTransaction clear. A thread already inside a
  // transaction of its own runs work there, in a savepoint.
  bool CommitInGroup(const std::function<bool(std::u16string&)>& work, std::u16string& err);
  // Runs work inside a savepoint of the transaction the thread has open (a
  // group's, or its own): on failure only the work's changes are rolled
  // back, with its message, and the transaction goes on.
  bool RunInSavepoint(const std::function<bool(std::u16string&)>& work, std::u16string& err);
  // Registers an action that undoes what a change of the open
  // transaction left beside the file (an id block held in memory whose
  // reservation the change wrote to the counter). The action runs when that
  // change is rolled back: the ROLLBACK TO of the savepoint of
  // RunInSavepoint it was registered in, the transaction's ROLLBACK, a
  // failed COMMIT, SQLite ending the transaction on its own after an error,
  // the connection closing. A released savepoint hands its actions to the
  // level around it; a COMMIT drops them. With no transaction open the
  // change is committed already and the action is dropped; inside a
  // transaction this layer did not begin (nothing would tell its end) it
  // runs at once. Call it under the connection lock (inside the change's
  // operation); actions run under it, latest first, and must not use the
  // database.
  void AddRollbackAction(std::function<void()> action);
  // Commits written so far by CommitInGroup and the works they held
  // (tests and the status of the server).
  uint64_t GetGroupCommitCount() const { return m_groupCommits.load(); }
  uint64_t GetGroupWorkCount() const { return m_groupWorks.load(); }
  // Works waiting for a group now.
  size_t GetGroupWaitingCount();

  // The retry window of every wait: prepares and steps retried while the
  // file is busy, and threads waiting for the connection. 15000 ms in 10
  // steps unless a test shortens it.
  void SetRetryWindow(uint64_t limitMs, int32_t steps);
  uint64_t GetRetryLimitMs() const { return m_retryLimitMs.load(); }
  int32_t GetRetrySteps() const { return m_retrySteps.load(); }

  CQorvConnectionLock& GetConnectionLock() { return m_connection; }
  std::u16string GetFileName() { return m_fileName.GetText(); }

  // The read scope of one operation (CQorvSqlRead): by default it holds
  // the connection lock like CQorvSqlHold. A database with connections for
  // reading gives the thread one of them instead, unless the thread holds
  // the connection lock already (its own transaction or a write, whose
  // rows it must read). Reads nest; every BeginRead that succeeded is
  // matched by one EndRead.
  virtual bool BeginRead(std::u16string& err);
  virtual void EndRead();
  // The thread reads through a read connection of this database now.
  virtual bool IsReadingOnThisThread() { return false; }
  // A write scope (CQorvSqlHold) on a thread that reads through a read
  // connection: until the matching ResumeReading the thread's statements
  // run on the main connection. False (nothing to resume) when the thread
  // does not read through one.
  virtual bool SuspendReading() { return false; }
  virtual void ResumeReading() {}

protected:
  // Finalizes every kept statement (a statement in use loses its handle
  // and is prepared again on its next use); Close calls it before the
  // connection closes, which would fail while statements are open.
  void DropKeptStmts();
  static void DropKeptStmts(CQorvKeptStmtMap& kept);
  // The kept statements of the read connection this thread reads through
  // now; null for the main connection.
  virtual CQorvKeptStmtMap* ReadConnectionKept() { return nullptr; }
  // ExecSqlEx through a kept statement: for the fixed transaction commands.
  bool ExecKept(bool retryOnError, const std::u16string& sql, std::u16string& err);

  // The derived database tells the rollback actions (AddRollbackAction) of
  // its transactions, under the connection lock: a transaction began (its
  // level opens); every action of the open levels is to run now (a
  // rollback or a failed commit, which may leave the transaction open);
  // the transaction is over (its levels close, their actions dropped: a
  // transaction that ended otherwise than by its commit ran them first).
  void RollbackActionsBegun();
  void RunRollbackActions();
  void RollbackActionsOver();
  // The connection is inside a transaction now (not in autocommit mode).
  virtual bool IsInSqlTransaction() { return false; }

  CQorvSyncWideString m_fileName;

private:
  friend class CQorvKeptStmt;
  void ReleaseKept(CQorvKeptStmt::Entry* entry);

  // The program's log line after a successful upgrade.
  void LogDbUpgrade(int32_t fromVersion, int32_t toVersion);

  // One group of CommitInGroup: the works, then the outcome of each.
  struct GroupWork {
    const std::function<bool(std::u16string&)>* work = nullptr;
    std::u16string err;
    bool ok = false;
    bool done = false;
  };
  // Writes the works in one transaction and sets the outcome of each.
  void WriteGroup(std::vector<GroupWork*>& group);
  // Ends the rollback level `level` (opened by RunInSavepoint) with any
  // level above it: its actions run (rolled back) or pass to the level
  // around it (released; the outermost level's are dropped, its release
  // being the commit).
  void CloseRollbackLevel(size_t level, bool rolledBack);
  CQorvConnectionLock m_connection;
  // The kept statements by SQL text; read and changed under the connection
  // lock only. Entries are never moved (node-based map), so a statement in
  // use keeps its entry.
  CQorvKeptStmtMap m_kept;
  // The rollback actions of the open transaction, one level for the
  // transaction and one more for each savepoint of RunInSavepoint open in
  // it; under the connection lock only.
  std::vector<std::vector<std::function<void()>>> m_rollbackLevels;
  std::atomic<uint64_t> m_retryLimitMs{15000};
  std::atomic<int32_t> m_retrySteps{10};

  // Group commit: the works waiting for a group, whether a thread writes
  // one now, and the wake-up of the waiting threads when it is done.
  std::mutex m_groupLock;
  std::condition_variable m_groupDone;
  std::vector<GroupWork*> m_groupWaiting;
  bool m_groupWriting = false;
  std::atomic<uint64_t> m_groupCommits{0};
  std::atomic<uint64_t> m_groupWorks{0};
};

// The scope of an operation that may write (every operation that changes
// rows, a transaction, ExecSql): it holds the database's connection lock,
// and a thread that was reading through a read connection (CQorvSqlRead)
// works on the main connection for its length, so a write reached inside a
// read goes to the writer instead of failing on the read-only connection.
// Waits up to the database's retry window for another thread's
// transaction or operation to end; when the wait runs out, err holds the
// locale's "Database is busy." and the hold is not held.
class CQorvSqlHold {
public:
  CQorvSqlHold(CQorvSql& db, std::u16string& err);
  ~CQorvSqlHold();
  CQorvSqlHold(const CQorvSqlHold&) = delete;
  CQorvSqlHold& operator=(const CQorvSqlHold&) = delete;
  explicit operator bool() const { return m_held; }

private:
  CQorvSql& m_db;
  bool m_held = false;
  bool m_suspended = false;
};

// The connection of one call of the SQLite layer (a prepare, a step, an
// error text): the thread's read connection while it reads through one,
// which needs no lock; otherwise the main connection under its lock.
class CQorvSqlCall {
public:
  CQorvSqlCall(CQorvSql& db, std::u16string& err);
  ~CQorvSqlCall();
  CQorvSqlCall(const CQorvSqlCall&) = delete;
  CQorvSqlCall& operator=(const CQorvSqlCall&) = delete;
  explicit operator bool() const { return m_held; }

private:
  CQorvSql& m_db;
  bool m_held;
  bool m_entered = false;
};

// The scope of an operation that only reads: see CQorvSql::BeginRead. In
// write-ahead-log mode it never waits for a writer. Declare it before the
// statements of the operation, so that they end before it does. A write
// reached inside it (a CQorvSqlHold, a transaction) runs on the main
// connection, since a read connection refuses changes.
class CQorvSqlRead {
public:
  CQorvSqlRead(CQorvSql& db, std::u16string& err) : m_db(db), m_held(db.BeginRead(err)) {}
  ~CQorvSqlRead() {
    if (m_held) {
      m_db.EndRead();
    }
  }
  CQorvSqlRead(const CQorvSqlRead&) = delete;
  CQorvSqlRead& operator=(const CQorvSqlRead&) = delete;
  explicit operator bool() const { return m_held; }

private:
  CQorvSql& m_db;
  bool m_held;
};

// The own-transaction rule: with own set, Begin begins a transaction,
// Commit commits it (rolling back when the commit fails), and a transaction
// still open when the object goes away is rolled back. With own clear all
// three do nothing and the work runs in the caller's transaction.
class CQorvOwnTransaction {
public:
  CQorvOwnTransaction(CQorvSql& db, bool own) : m_db(db), m_own(own) {}
  ~CQorvOwnTransaction();
  CQorvOwnTransaction(const CQorvOwnTransaction&) = delete;
  CQorvOwnTransaction& operator=(const CQorvOwnTransaction&) = delete;

  bool Begin(std::u16string& err);
  bool Commit(std::u16string& err);

private:
  CQorvSql& m_db;
  bool m_own;
  bool m_open = false;
};
