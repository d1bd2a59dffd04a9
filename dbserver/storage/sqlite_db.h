// The SQLite implementation of the database layer: one connection to a
// knowledge-base file (keyed with the database password when one is
// given), its statements, and the retry window of every wait.
//
// A file is kept in write-ahead-log mode (older files are switched when
// they are opened). Writes and transactions run on the main connection,
// one at a time under its lock; a commit appends to the log, synced as
// synchronous asks (FULL: every commit is on the disk before it is
// acknowledged, so neither a killed process nor a power cut loses it).
// Operations that only read (CQorvSqlRead) run on read connections of
// their own, up to GetReadConnectionLimit() at once: they never wait for
// a writer and see the last commit made before they began. A write that a
// reading thread makes (CQorvSqlHold, a transaction) runs on the main
// connection like every other write. A thread of
// its own copies the log back into the file (a checkpoint) once it holds
// kWalCheckpointFrames pages (64 MB of 4 KB pages), without holding up
// writers or readers; when the log still grows past kWalLimitFrames (a
// reader that keeps the log from being copied whole), the checkpoint waits
// for the readers and the log starts over; and should writes never pause
// long enough for that, the writer itself copies the log between two of
// its commits, waiting for a checkpoint under way to end first; so the log
// holds at most kWalLimitFrames pages and those of one commit, unless a
// reader keeps it from being copied. A log that starts over is cut back to
// the checkpoint size on the disk. The same thread keeps the log's file
// allocated a few MB ahead of its end, up to that size, so that a commit's
// sync does not also write the file's new size and blocks.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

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
  // Pages in the log at which the checkpoint thread copies it into the
  // file, and pages beyond which it waits for readers to start it over.
  static constexpr int kWalCheckpointFrames = 16384;
  static constexpr int kWalLimitFrames = 131072;
  // The log's file header and each frame's header, in bytes, and how far
  // ahead of the log's end its file is kept allocated.
  static constexpr int64_t kWalHeaderBytes = 32;
  static constexpr int64_t kWalFrameHeaderBytes = 24;
  static constexpr int64_t kWalAllocateAheadBytes = 4 << 20;
  // The main connection's page cache (32 MB of 4 KB pages): the pages a
  // transaction changes stay in it until its commit, as long as they fit.
  static constexpr int32_t kCachePages = 8000;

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

  // The file is in write-ahead-log mode (reads run on read connections).
  bool IsWalMode() const { return m_walMode.load(); }
  // Read connections at most (at least 1); those already open stay.
  void SetReadConnectionLimit(int32_t limit);
  int32_t GetReadConnectionLimit() const { return m_readLimit.load(); }
  // Read connections open now.
  int32_t GetReadConnectionCount();
  // Checkpoints the checkpoint thread has made (tests).
  uint64_t GetCheckpointCount() const { return m_checkpoints.load(); }
  // Sets the main connection's page cache to pages (kCachePages when it
  // opens): a long transaction that changes more pages than the cache holds
  // writes some of them to the log more than once.
  bool SetCachePages(int32_t pages, std::u16string& err);
  // The two log sizes in pages (kWalCheckpointFrames, kWalLimitFrames
  // unless a test makes them small); from the next opening on.
  void SetWalLimits(int checkpointFrames, int limitFrames);

  bool BeginRead(std::u16string& err) override;
  void EndRead() override;
  bool IsReadingOnThisThread() override;
  bool SuspendReading() override;
  void ResumeReading() override;

protected:
  CQorvKeptStmtMap* ReadConnectionKept() override;
  bool IsInSqlTransaction() override;

private:
  // One read connection and its kept statements; busy while a thread
  // reads through it.
  struct ReadConnection {
    QorvSqliteDb* handle = nullptr;
    CQorvKeptStmtMap kept;
    bool busy = false;
    // The opening of the file it belongs to (a close starts a new one).
    uint64_t generation = 0;
  };

  // The connection this thread's statements run on: its read connection,
  // or the main one.
  QorvSqliteDb* CurrentHandle();
  ReadConnection* BoundReadConnection();
  // A free read connection (one is opened while fewer than the limit are
  // open); null when none can be had, and the read then runs on the main
  // connection.
  ReadConnection* BorrowReadConnection();
  void ReturnReadConnection(ReadConnection* reader);
  // Opens another connection to the open file with its key, for reading or
  // for checkpoints; err holds SQLite's message on failure.
  bool OpenSideConnection(bool forReading, QorvSqliteDb*& handle, std::u16string& err);
  // The thread's transaction writes on the main connection from its
  // beginning to its end, also when it began inside a read.
  void SuspendReadingForTransaction();
  void ResumeReadingAfterTransaction();
  // Switches the file to write-ahead-log mode; false (the file keeps its
  // rollback journal, and reads the main connection) when it cannot be.
  bool EnableWal(std::u16string& err);
  // Stops the checkpoint thread and closes the read connections.
  void CloseSideConnections();
  static int OnWalCommit(void* context, QorvSqliteDb* db, const char* name, int frames);
  // After a commit that left the log `frames` long: when its end comes
  // near the end of what its file holds, asks the checkpoint thread to
  // allocate further (writer thread, under the connection lock).
  void AskForLogRoom(int frames);
  // Extends the log's file to `bytes` (checkpoint thread): see EnableWal.
  void AllocateLog(int64_t bytes);
  // The rollback hook of the main connection: the rollback actions of the
  // transaction run (CQorvSql::AddRollbackAction).
  static void OnSqlRollback(void* context);
  void RunCheckpoints();

  // Runs the connection pragmas (foreign keys, cache, synchronous).
  bool SetConnectionPragmas(int32_t synchronous, std::u16string& err);
  // Ends the open-transaction marker when the connection is no longer in
  // a transaction (after a commit, a rollback, or a failed one of them
  // that ended the transaction anyway).
  void EndTransactionIfOver();
  // COMMIT (commit set) or ROLLBACK of the open transaction.
  bool EndTransaction(bool commit, std::u16string& err);

  QorvSqliteDb* m_db = nullptr;

  // The file and key the side connections open (the key wiped on close).
  std::u16string m_sideFile;
  std::string m_sideKey;
  std::atomic<bool> m_walMode{false};
  std::atomic<int32_t> m_readLimit{16};
  std::mutex m_readLock;
  std::condition_variable m_readFree;
  std::vector<std::unique_ptr<ReadConnection>> m_readers;
  uint64_t m_readGeneration = 0;

  std::mutex m_checkpointLock;
  std::condition_variable m_checkpointWake;
  std::thread m_checkpointThread;
  bool m_checkpointStop = false;
  std::atomic<int> m_walFrames{0};
  // The log's file is kept allocated ahead of the writer (AllocateLog): the
  // bytes of a frame (a page and its header), the end the writer asked the
  // checkpoint thread to allocate up to, and the log's size at the last
  // commit, in frames (fewer than before: the log started over).
  std::atomic<int64_t> m_walFrameBytes{0};
  std::atomic<int64_t> m_walWantedBytes{0};
  std::atomic<int64_t> m_walAllocatedBytes{0};
  int m_walLastFrames = 0;
  std::atomic<int> m_walCheckpointFrames{kWalCheckpointFrames};
  std::atomic<int> m_walLimitFrames{kWalLimitFrames};
  std::atomic<uint64_t> m_checkpoints{0};
};
