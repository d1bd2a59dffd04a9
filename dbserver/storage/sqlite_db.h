// The SQLite implementation of the database layer: one connection to a
// knowledge-base file (keyed with the database password when one is
// given), its statements, and the retry window of every wait.
#pragma once

#include <cstdint>
#include <string>

#include "dbserver/storage/sql_layer.h"

struct QorvSqliteDb;
struct QorvSqliteStatement;
class CQorvSqlite;
namespace QorvSqlite {
struct Functions;
}

// A retry window: `limitMs` milliseconds from construction, waited out in
// sleeps of limitMs / steps (rounded half up).
class CQorvTimeout {
public:
  CQorvTimeout(int32_t steps, uint64_t limitMs);
  // At least the limit has passed since construction.
  bool IsExpired() const;
  void SleepStep() const;
  int32_t GetSleepStep() const { return m_sleepStep; }

private:
  uint64_t m_start;
  uint64_t m_limit;
  int32_t m_sleepStep;
};

class CQorvSqliteStmt : public CQorvSqlStmt {
public:
  // A statement of the connection, without a handle until prepared.
  explicit CQorvSqliteStmt(CQorvSqlite& db) : m_db(db) {}
  ~CQorvSqliteStmt() override;

  int32_t ParamIndex(const std::u16string& name) override;
  std::u16string ParamName(int32_t index) override;
  bool BindText(int32_t index, const std::u16string& text) override;
  std::u16string ColumnText(int32_t index) override;
  bool BindBool(int32_t index, bool flag) override;
  bool ColumnBool(int32_t index) override;
  bool BindDouble(int32_t index, double value) override;
  double ColumnDouble(int32_t index) override;
  bool BindInt(int32_t index, int32_t value) override;
  int32_t ColumnInt(int32_t index) override;
  bool BindInt64(int32_t index, int64_t value) override;
  int64_t ColumnInt64(int32_t index) override;
  bool BindBlob(int32_t index, const CQorvStream* stream) override;
  bool ColumnBlob(int32_t index, CQorvStream* stream) override;
  bool BindDateTime(int32_t index, double dateTime) override;
  double ColumnDateTime(int32_t index) override;
  bool BindDate(int32_t index, double date) override;
  double ColumnDate(int32_t index) override;
  // Runs the statement to its first row or its end, waiting out a busy or
  // locked file (and, with retryOnError, SQLITE_ERROR) within the window.
  bool Execute(bool retryOnError) override;
  // kStepRow, kStepDone or kStepError. Busy, locked and SQLITE_ERROR are
  // retried within the window until the first row has been handed out;
  // after that a failing step ends the iteration, because stepping again
  // would start the statement over and hand its rows out twice.
  int32_t Step() override;
  bool Reset() override;
  bool ClearBindings() override;
  bool Finalize() override;
  std::u16string GetSql() override;

  QorvSqliteStatement* GetHandle() const { return m_handle; }

private:
  friend class CQorvSqlite;

  // The library's functions when the statement has a handle, else null.
  const QorvSqlite::Functions* Ready() const;
  // The library's result of sqlite3_step after the retries.
  int StepRetried(bool retryOnError);

  CQorvSqlite& m_db;
  QorvSqliteStatement* m_handle = nullptr;
  bool m_rowsHandedOut = false;
};

class CQorvSqlite : public CQorvSql {
public:
  CQorvSqlite() = default;
  ~CQorvSqlite() override;

  int64_t GetChanges() override;
  CQorvSqlStmt* NewStmt(std::u16string& err) override;
  bool Prepare(const std::u16string& sql, CQorvSqlStmt* stmt, std::u16string& err) override;
  // "Sqlite->" and SQLite's message, through the locale; empty when closed.
  std::u16string GetLastError() override;
  // Waits up to the retry window for another thread's transaction; the
  // transaction then belongs to this thread until it commits or rolls back.
  bool BeginTransaction(std::u16string& err) override;
  bool Rollback(std::u16string& err) override;
  bool Commit(std::u16string& err) override;
  std::u16string GetNoCaseClause() override;
  // synchronous: 0 "OFF", 1 "NORMAL", any other "FULL". create allows the
  // file (and its folders) to be made.
  bool Open(const std::u16string& fileName, const std::u16string& password, int32_t synchronous,
            bool create, std::u16string& err) override;
  bool Close(std::u16string& err) override;
  bool LoadDll(const std::u16string& directory, std::u16string& err) override;
  bool UnloadDll() override;
  bool Vacuum(std::u16string& err) override;
  virtual bool CloseQuiet();

  // The plain open and key step of Open.
  bool OpenFile(const std::u16string& fileName, const std::u16string& password,
                std::u16string& err, bool create);

  bool IsOpen();
  QorvSqliteDb* GetHandle() const { return m_db; }

private:
  // Runs the connection pragmas (foreign keys, cache, synchronous).
  bool SetConnectionPragmas(int32_t synchronous, std::u16string& err);
  // Ends the open-transaction marker when the connection is no longer in
  // a transaction (after a commit, a rollback, or a failed one of them
  // that ended the transaction anyway).
  void EndTransactionIfOver();
  bool EndTransaction(const char16_t* sql, std::u16string& err);

  QorvSqliteDb* m_db = nullptr;
};
