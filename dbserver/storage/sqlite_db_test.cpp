#include "dbserver/storage/sqlite_db.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <fstream>
#include <thread>
#include <string>
#include <vector>

#include "dbserver/storage/storage_test_support.h"
#include "foundation/clocks.h"
#include "foundation/files.h"
#include "foundation/stream.h"

namespace {

const std::u16string kNotADatabase = u"file is encrypted or is not a database";

std::string Header(const std::string& path, size_t bytes = 16) {
  std::ifstream in(path, std::ios::binary);
  std::string header(bytes, '\0');
  in.read(header.data(), static_cast<std::streamsize>(bytes));
  header.resize(static_cast<size_t>(in.gcount()));
  return header;
}

class SqliteDbTest : public StorageTest {};

}  // namespace

// ---- Opening and closing ----

TEST_F(SqliteDbTest, OpenNewFileMakesFoldersSchemaAndVersion) {
  TestSqliteDb db;
  db.version = 0;
  std::u16string file = folder.Text("deep/er/kb.rbtdb");
  OpenOrFail(db, file);
  EXPECT_TRUE(db.IsOpen());
  EXPECT_EQ(file, db.GetFileName());
  EXPECT_EQ(u"0", QueryText(db, u"SELECT value FROM _tbl_user_config WHERE name='__db_version'"));
  EXPECT_EQ(u"3", QueryText(db, u"SELECT count(*) FROM sqlite_master WHERE type='table'"));
  EXPECT_GT(db.GetDbFileSize(), 0);
  // A new file is readable by its owner only.
  struct stat info {};
  ASSERT_EQ(0, stat(ToUtf8(file).c_str(), &info));
  EXPECT_EQ(0600u, info.st_mode & 0777u);
  EXPECT_TRUE(db.upgradedFrom.empty());

  std::u16string err;
  ASSERT_TRUE(db.Close(err));
  EXPECT_FALSE(db.IsOpen());
  EXPECT_EQ(u"", db.GetFileName());
  EXPECT_EQ(0, db.GetDbFileSize());
  EXPECT_TRUE(db.Close(err));  // closing a closed connection is fine

  OpenOrFail(db, file);  // reopening changes nothing
  EXPECT_EQ(u"3", QueryText(db, u"SELECT count(*) FROM sqlite_master WHERE type='table'"));
}

TEST_F(SqliteDbTest, OpenRefusals) {
  struct Case {
    std::u16string file;
    bool create;
    std::u16string error;
  };
  const Case cases[] = {
      {folder.Text("missing.rbtdb"), false, u"Database file not exist."},
      {u"", true, u"Database file name can't be empty."},
  };
  for (const Case& c : cases) {
    TestSqliteDb db;
    std::u16string err;
    EXPECT_FALSE(db.Open(c.file, u"", 2, c.create, err));
    EXPECT_EQ(c.error, err);
    EXPECT_FALSE(db.IsOpen());
  }
  EXPECT_FALSE(CheckFileExists(folder.Text("missing.rbtdb")));
}

TEST_F(SqliteDbTest, ZeroLengthFileIsTreatedAsNew) {
  std::ofstream(folder.Bytes("empty.rbtdb")).close();
  ASSERT_EQ(0u, GetFileSize64(File("empty.rbtdb")));
  TestSqliteDb db;
  std::u16string err;
  // Not even create is needed: the file is there, only empty.
  ASSERT_TRUE(db.Open(File("empty.rbtdb"), u"", 2, false, err)) << ToUtf8(err);
  EXPECT_EQ(u"0", QueryText(db, u"SELECT count(*) FROM t"));
}

TEST_F(SqliteDbTest, FailedSchemaOfANewFileRemovesTheFile) {
  TestSqliteDb db;
  db.createHook = [](TestSqliteDb& self, std::u16string& err) {
    return self.ExecSql(u"CREATE TABLE a(x)", err) && self.ExecSql(u"CREATE TABLE a(x)", err);
  };
  std::u16string err;
  EXPECT_FALSE(db.Open(File(), u"", 2, true, err));
  EXPECT_EQ(u"table a already exists", err);
  EXPECT_FALSE(db.IsOpen());
  EXPECT_FALSE(CheckFileExists(File()));
  EXPECT_FALSE(CheckFileExists(File() + u"-journal"));
}

TEST_F(SqliteDbTest, VersionCheckOfAnExistingFile) {
  {
    TestSqliteDb db;
    db.version = 1;
    OpenOrFail(db, File());
    // The base schema writes version 0 and this program is at 1: the
    // upgrade step ran once from 0 (it does not write the row).
    EXPECT_EQ(std::vector<int32_t>{0}, db.upgradedFrom);
    std::u16string err;
    ASSERT_TRUE(db.SetDbVersion(2, err));
  }
  TestSqliteDb older;
  older.version = 1;
  std::u16string err;
  EXPECT_FALSE(older.Open(File(), u"", 2, true, err));
  EXPECT_EQ(
      u"Application can't open the high version database which is V2,this application can open "
      u"the largest database version is V1.",
      err);
  EXPECT_TRUE(CheckFileExists(File()));  // an existing file is never removed

  TestSqliteDb newer;
  newer.version = 3;
  newer.upgradeError = u"no way";
  EXPECT_FALSE(newer.Open(File(), u"", 2, true, err));
  EXPECT_EQ(u"Upgrade database from V2 to V3 failed,the error message is no way.", err);
  EXPECT_TRUE(CheckFileExists(File()));

  {
    TestSqliteDb db;
    db.version = 2;
    OpenOrFail(db, File());
    ASSERT_TRUE(db.ExecSql(u"DELETE FROM _tbl_user_config", err));
  }
  TestSqliteDb noRow;
  noRow.version = 2;
  OpenOrFail(noRow, File());
  EXPECT_EQ(std::vector<int32_t>{0}, noRow.upgradedFrom);  // a missing row reads as 0
}

TEST_F(SqliteDbTest, OpenOfAnotherFileClosesTheFirst) {
  TestSqliteDb db;
  OpenOrFail(db, File("one.rbtdb"));
  OpenOrFail(db, File("two.rbtdb"));
  EXPECT_EQ(File("two.rbtdb"), db.GetFileName());
}

TEST_F(SqliteDbTest, ForeignKeysAreInForceInTheFirstSession) {
  auto schema = [](TestSqliteDb& self, std::u16string& err) {
    return self.ExecSql(u"CREATE TABLE parent(id INT64 PRIMARY KEY NOT NULL)", err) &&
           self.ExecSql(u"CREATE TABLE child(id INT64 PRIMARY KEY NOT NULL,parent_id INT64 NOT "
                        u"NULL,FOREIGN KEY(parent_id) REFERENCES parent(id))",
                        err);
  };
  for (int session = 1; session <= 2; ++session) {
    TestSqliteDb db;
    db.createHook = schema;
    OpenOrFail(db, File());
    EXPECT_EQ(u"1", QueryText(db, u"PRAGMA foreign_keys")) << "session " << session;
    std::u16string err;
    EXPECT_FALSE(db.ExecSql(u"INSERT INTO child(id,parent_id) VALUES(1,99)", err));
    EXPECT_EQ(u"FOREIGN KEY constraint failed", err) << "session " << session;
  }
}

// ---- Keyed files ----

// ---- Write-ahead log ----

// A new file is made in write-ahead-log mode, and a file of an older
// program (rollback journal) is switched when it is opened; the mode stays
// in the file, and the file is whole after every close.
TEST_F(SqliteDbTest, FilesAreKeptInWriteAheadLogMode) {
  TestSqliteDb db;
  OpenOrFail(db, File());
  EXPECT_TRUE(db.IsWalMode());
  EXPECT_EQ(u"wal", QueryText(db, u"PRAGMA journal_mode"));
  std::u16string err;
  ASSERT_TRUE(db.ExecSql(u"INSERT INTO t(id,name) VALUES(1,'kept')", err)) << ToUtf8(err);
  // As an older program leaves it.
  EXPECT_EQ(u"delete", QueryText(db, u"PRAGMA journal_mode=DELETE"));
  ASSERT_TRUE(db.Close(err)) << ToUtf8(err);
  EXPECT_FALSE(db.IsWalMode());
  EXPECT_FALSE(CheckFileExists(File() + u"-wal"));

  OpenOrFail(db, File());
  EXPECT_TRUE(db.IsWalMode());
  EXPECT_EQ(u"wal", QueryText(db, u"PRAGMA journal_mode"));
  EXPECT_EQ(u"kept", QueryText(db, u"SELECT name FROM t WHERE id=1"));
  ASSERT_TRUE(db.ExecSql(u"INSERT INTO t(id,name) VALUES(2,'also')", err)) << ToUtf8(err);
  ASSERT_TRUE(db.Close(err)) << ToUtf8(err);
  // The last close copies the log into the file and removes it.
  EXPECT_FALSE(CheckFileExists(File() + u"-wal"));
  struct stat info {};
  ASSERT_EQ(0, stat(ToUtf8(File()).c_str(), &info));
  EXPECT_EQ(0600u, info.st_mode & 0777u);
}

// Reads of other threads run on read connections of their own, at most
// the limit of them, and a keyed file's read connections are keyed too.
TEST_F(SqliteDbTest, ReadConnectionsAreBoundedAndKeyed) {
  TestSqliteDb db;
  db.SetReadConnectionLimit(2);
  OpenOrFail(db, File(), u"secret");
  std::u16string err;
  ASSERT_TRUE(db.ExecSql(u"INSERT INTO t(id,name) VALUES(1,'a')", err)) << ToUtf8(err);
  std::atomic<int> failures{0};
  std::vector<std::thread> readers;
  for (int i = 0; i < 6; ++i) {
    readers.emplace_back([&] {
      for (int round = 0; round < 20; ++round) {
        int64_t count = 0;
        std::u16string readErr;
        if (!db.Count(u"t", count, readErr) || count != 1) {
          ++failures;
        }
      }
    });
  }
  for (std::thread& reader : readers) {
    reader.join();
  }
  EXPECT_EQ(0, failures.load());
  EXPECT_GE(db.GetReadConnectionCount(), 1);
  EXPECT_LE(db.GetReadConnectionCount(), 2);
  ASSERT_TRUE(db.Close(err)) << ToUtf8(err);
  EXPECT_EQ(0, db.GetReadConnectionCount());
}

// The checkpoint thread copies the log into the file once it is past its
// size; once the log reaches its limit, the writer copies it and starts it
// over itself between two commits, waiting for a checkpoint that another
// connection has under way (a slow one, on a loaded machine) rather than
// writing on. So the log never holds more than its limit and the pages of
// one commit, also while another connection checkpoints all the time.
TEST_F(SqliteDbTest, TheLogStaysBounded) {
  constexpr int kLimitFrames = 512;  // 2 MB of 4 KB pages
  // A frame is a page and its header; the log has a header of its own. A
  // commit of one row of 2,000 characters writes a few pages.
  constexpr int64_t kFrameBytes = 4096 + 24;
  constexpr int64_t kBound = (kLimitFrames + 16) * kFrameBytes + 32;
  for (const bool otherCheckpoints : {false, true}) {
    SCOPED_TRACE(otherCheckpoints ? "another connection checkpoints all the time" : "alone");
    const std::u16string file = File(otherCheckpoints ? "busy.rbtdb" : "alone.rbtdb");
    TestSqliteDb db;
    db.SetWalLimits(64, kLimitFrames);
    OpenOrFail(db, file);
    std::atomic<bool> stop{false};
    TestSqliteDb other;
    std::thread checkpoints;
    if (otherCheckpoints) {
      OpenOrFail(other, file);
      checkpoints = std::thread([&] {
        std::u16string otherErr;
        while (!stop.load()) {
          other.ExecSql(u"PRAGMA wal_checkpoint(PASSIVE)", otherErr);
        }
      });
    }
    std::u16string err;
    const std::u16string text(2000, u'x');
    int64_t largestLog = 0;
    for (int i = 0; i < 400; ++i) {
      CQorvSqlStmtPtr insert = db.PrepareNew(u"INSERT INTO t(id,name) VALUES(?,?)", err);
      ASSERT_TRUE(insert && insert->BindInt64(0, i) && insert->BindText(1, text) &&
                  insert->Execute(false))
          << ToUtf8(db.GetLastError());
      largestLog =
          std::max<int64_t>(largestLog, static_cast<int64_t>(GetFileSize64(file + u"-wal")));
    }
    stop.store(true);
    if (checkpoints.joinable()) {
      checkpoints.join();
    }
    // About 3 MB went through the log.
    EXPECT_GT(db.GetCheckpointCount(), 0u);
    EXPECT_LE(largestLog, kBound);
    EXPECT_EQ(u"400", QueryText(db, u"SELECT count(*) FROM t"));
  }
}

// A commit that makes the log's file longer costs its sync a write of the
// file's size as well: the checkpoint thread keeps the file allocated a few
// MB past the log's end, up to the size the log is cut back to. Bytes past
// the last frame are no frame: a log left with them by a process that
// ended without closing is read back whole, and nothing more.
TEST_F(SqliteDbTest, TheLogsFileIsAllocatedAheadOfItsEnd) {
  const std::u16string file = File();
  const std::u16string log = file + u"-wal";
  constexpr int64_t kAhead = CQorvSqlite::kWalAllocateAheadBytes;
  // Waits for the checkpoint thread, which allocates when it gets to it.
  auto logReaches = [&](int64_t bytes) {
    const uint64_t start = GetMilliseconds();
    while (static_cast<int64_t>(GetFileSize64(log)) < bytes) {
      if (GetMilliseconds() - start > 60000) {
        return false;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return true;
  };
  {
    TestSqliteDb db;
    OpenOrFail(db, file);
    std::u16string err;
    ASSERT_TRUE(db.ExecSql(u"INSERT INTO t(id,name) VALUES(1,'first')", err)) << ToUtf8(err);
    EXPECT_TRUE(logReaches(kAhead));
    ASSERT_TRUE(db.Close(err)) << ToUtf8(err);
  }
  // A process that commits and ends without closing leaves its log, with
  // the room allocated past its last frame, to be read back at the next
  // opening.
  const pid_t child = fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    TestSqliteDb db;
    std::u16string err;
    bool ok = db.Open(file, u"", 2, false, err);
    const std::u16string text(3000, u'y');
    for (int i = 2; ok && i <= 200; ++i) {
      CQorvSqlStmtPtr insert = db.PrepareNew(u"INSERT INTO t(id,name) VALUES(?,?)", err);
      ok = insert && insert->BindInt64(0, i) && insert->BindText(1, text) && insert->Execute(false);
    }
    // About 1 MB of frames, in a file allocated further.
    ok = ok && logReaches(kAhead);
    _exit(ok ? 0 : 1);
  }
  int status = 0;
  ASSERT_EQ(child, waitpid(child, &status, 0));
  ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  EXPECT_GE(static_cast<int64_t>(GetFileSize64(log)), kAhead);
  TestSqliteDb db;
  OpenOrFail(db, file);
  EXPECT_EQ(u"200", QueryText(db, u"SELECT count(*) FROM t"));
  EXPECT_EQ(u"200", QueryText(db, u"SELECT max(id) FROM t"));
  std::u16string err;
  ASSERT_TRUE(db.ExecSql(u"INSERT INTO t(id,name) VALUES(201,'after')", err)) << ToUtf8(err);
  EXPECT_EQ(u"201", QueryText(db, u"SELECT count(*) FROM t"));
}

TEST_F(SqliteDbTest, PlainFileHasTheSqliteHeader) {
  TestSqliteDb db;
  OpenOrFail(db, File());
  std::u16string err;
  ASSERT_TRUE(db.Close(err));
  EXPECT_EQ(std::string("SQLite format 3\0", 16), Header(folder.Bytes("kb.rbtdb")));
}

TEST_F(SqliteDbTest, KeyedFileOpensOnlyWithItsPassword) {
  const std::u16string password = u"p\u00e4ssw\u00f6rd\u20ac";  // not ASCII
  {
    TestSqliteDb db;
    OpenOrFail(db, File(), password);
    std::u16string err;
    ASSERT_TRUE(db.ExecSql(u"INSERT INTO t(id,name) VALUES(1,'secret row')", err));
  }
  std::string header = Header(folder.Bytes("kb.rbtdb"), 4096);
  EXPECT_NE(std::string("SQLite format 3"), header.substr(0, 15));
  EXPECT_EQ(std::string::npos, header.find("CREATE TABLE"));

  struct Case {
    std::u16string password;
    bool opens;
  };
  const Case cases[] = {
      {password, true},
      {u"", false},
      {u"px", false},
      {u"passw\u00f6rd\u20ac", false},
  };
  for (const Case& c : cases) {
    TestSqliteDb db;
    std::u16string err;
    bool opened = db.Open(File(), c.password, 2, false, err);
    EXPECT_EQ(c.opens, opened) << ToUtf8(c.password);
    if (c.opens) {
      EXPECT_EQ(u"secret row", QueryText(db, u"SELECT name FROM t WHERE id=1"));
    } else {
      EXPECT_EQ(kNotADatabase, err) << ToUtf8(c.password);
      EXPECT_FALSE(db.IsOpen());
    }
  }
  EXPECT_TRUE(CheckFileExists(File()));  // a failed open leaves the file alone
}

TEST_F(SqliteDbTest, PasswordOnAPlainFileIsRefused) {
  {
    TestSqliteDb db;
    OpenOrFail(db, File());
  }
  TestSqliteDb db;
  std::u16string err;
  EXPECT_FALSE(db.Open(File(), u"pw", 2, false, err));
  EXPECT_EQ(kNotADatabase, err);
}

TEST_F(SqliteDbTest, AFileThatIsNoDatabaseIsRefused) {
  std::ofstream(folder.Bytes("junk.rbtdb")) << std::string(4096, 'x');
  TestSqliteDb db;
  std::u16string err;
  EXPECT_FALSE(db.Open(File("junk.rbtdb"), u"", 2, true, err));
  EXPECT_EQ(kNotADatabase, err);
  EXPECT_TRUE(CheckFileExists(File("junk.rbtdb")));
}

// ---- Statements ----

TEST_F(SqliteDbTest, StatementWithoutHandle) {
  TestSqliteDb db;
  CQorvSqliteStmt stmt(db);
  CQorvSerializationStream stream;
  EXPECT_EQ(CQorvSqlStmt::kStepError, stmt.Step());
  EXPECT_FALSE(stmt.Execute(true));
  EXPECT_EQ(0, stmt.ColumnInt(0));
  EXPECT_EQ(0, stmt.ColumnInt64(0));
  EXPECT_EQ(0, stmt.ColumnDouble(0));
  EXPECT_EQ(0, stmt.ColumnDateTime(0));
  EXPECT_EQ(u"", stmt.ColumnText(0));
  EXPECT_FALSE(stmt.ColumnBlob(0, &stream));
  EXPECT_FALSE(stmt.BindInt(0, 1));
  EXPECT_FALSE(stmt.BindText(0, u"x"));
  EXPECT_EQ(-1, stmt.ParamIndex(u":a"));
  EXPECT_EQ(u"", stmt.ParamName(0));
  EXPECT_EQ(u"", stmt.GetSql());
  EXPECT_TRUE(stmt.Reset());
  EXPECT_TRUE(stmt.ClearBindings());
  EXPECT_TRUE(stmt.Finalize());

  // Preparing on a closed connection fails without a text.
  std::u16string err = u"stale";
  EXPECT_FALSE(db.Prepare(u"SELECT 1", &stmt, err));
  EXPECT_EQ(u"", err);
}

TEST_F(SqliteDbTest, BindAndReadEveryKindOfValue) {
  TestSqliteDb db;
  OpenOrFail(db, File());
  std::u16string err;
  ASSERT_TRUE(db.ExecSql(u"CREATE TABLE v(txt TEXT,i INTEGER,big INT64,d REAL,b BLOB,dt "
                         u"DATETIME,day DATE,flag INTEGER)",
                         err));
  CQorvSqlStmtPtr insert =
      db.PrepareNew(u"INSERT INTO v(txt,i,big,d,b,dt,day,flag) VALUES(?,?,?,?,?,?,?,?)", err);
  ASSERT_TRUE(insert) << ToUtf8(err);
  CQorvSerializationStream blob;
  blob.WriteBytes("\x01\x00\x02", 3);
  {
    // Texts are bound as copies: the value may go away before the step.
    std::u16string temporary = u"\u4e2d\u6587 text";
    ASSERT_TRUE(insert->BindText(0, temporary));
    temporary.assign(20, u'x');
  }
  ASSERT_TRUE(insert->BindInt(1, -7));
  ASSERT_TRUE(insert->BindInt64(2, INT64_MIN));
  ASSERT_TRUE(insert->BindDouble(3, 2.5));
  ASSERT_TRUE(insert->BindBlob(4, &blob));
  ASSERT_TRUE(insert->BindDateTime(5, 45000.75));
  ASSERT_TRUE(insert->BindDate(6, -1.75));  // toward zero: -1
  ASSERT_TRUE(insert->BindBool(7, true));
  ASSERT_TRUE(db.ExecStmt(true, insert.get(), err)) << ToUtf8(err);
  EXPECT_EQ(1, insert->GetChangedRows());

  CQorvSqlStmtPtr read = db.PrepareNew(u"SELECT txt,i,big,d,b,dt,day,flag FROM v", err);
  ASSERT_TRUE(read);
  ASSERT_EQ(CQorvSqlStmt::kStepRow, read->Step());
  EXPECT_EQ(u"\u4e2d\u6587 text", read->ColumnText(0));
  EXPECT_EQ(-7, read->ColumnInt(1));
  EXPECT_EQ(INT64_MIN, read->ColumnInt64(2));
  EXPECT_EQ(2.5, read->ColumnDouble(3));
  CQorvSerializationStream out;
  ASSERT_TRUE(read->ColumnBlob(4, &out));
  ASSERT_EQ(3u, out.size);
  EXPECT_EQ(0, memcmp(out.data, "\x01\x00\x02", 3));
  EXPECT_EQ(3u, out.position);
  EXPECT_FALSE(read->ColumnBlob(4, nullptr));  // bytes but nowhere to put them
  EXPECT_EQ(45000.75, read->ColumnDateTime(5));
  EXPECT_EQ(-1, read->ColumnDate(6));
  EXPECT_TRUE(read->ColumnBool(7));
  EXPECT_EQ(CQorvSqlStmt::kStepDone, read->Step());
}

TEST_F(SqliteDbTest, EmptyAndMissingValues) {
  TestSqliteDb db;
  OpenOrFail(db, File());
  std::u16string err;
  ASSERT_TRUE(db.ExecSql(u"CREATE TABLE v(txt TEXT,b BLOB)", err));
  CQorvSerializationStream empty;
  CQorvSqlStmtPtr insert = db.PrepareNew(u"INSERT INTO v(txt,b) VALUES(?,?)", err);
  ASSERT_TRUE(insert);
  ASSERT_TRUE(insert->BindText(0, u""));
  ASSERT_TRUE(insert->BindBlob(1, &empty));
  ASSERT_TRUE(insert->Execute(false));
  ASSERT_TRUE(insert->Reset());
  ASSERT_TRUE(insert->BindText(0, u"x"));
  ASSERT_TRUE(insert->BindBlob(1, nullptr));
  ASSERT_TRUE(insert->Execute(false));
  // An empty text is stored as '' and not as NULL; a missing blob as NULL.
  EXPECT_EQ(u"text null", QueryText(db, u"SELECT typeof(txt)||' '||typeof(b) FROM v LIMIT 1"));
  EXPECT_EQ(u"null", QueryText(db, u"SELECT typeof(b) FROM v WHERE txt='x'"));

  CQorvSqlStmtPtr read = db.PrepareNew(u"SELECT b FROM v", err);
  ASSERT_TRUE(read);
  ASSERT_EQ(CQorvSqlStmt::kStepRow, read->Step());
  CQorvSerializationStream out;
  out.WriteBytes("old", 3);
  EXPECT_TRUE(read->ColumnBlob(0, &out));  // NULL clears the stream
  EXPECT_EQ(0u, out.size);
  EXPECT_EQ(nullptr, out.data);
  EXPECT_TRUE(read->ColumnBlob(0, nullptr));
}

TEST_F(SqliteDbTest, NamedParametersAndSqlText) {
  TestSqliteDb db;
  OpenOrFail(db, File());
  std::u16string err;
  CQorvSqlStmtPtr stmt = db.PrepareNew(u"SELECT :first, :second", err);
  ASSERT_TRUE(stmt);
  EXPECT_EQ(1, stmt->ParamIndex(u":second"));
  EXPECT_EQ(-1, stmt->ParamIndex(u":third"));
  EXPECT_EQ(u":first", stmt->ParamName(0));
  EXPECT_EQ(u"", stmt->ParamName(5));
  EXPECT_EQ(u"SELECT :first, :second", stmt->GetSql());
  // Preparing again replaces the handle: one object serves several texts.
  ASSERT_TRUE(db.Prepare(u"SELECT 42", stmt.get(), err));
  ASSERT_EQ(CQorvSqlStmt::kStepRow, stmt->Step());
  EXPECT_EQ(42, stmt->ColumnInt(0));
}

TEST_F(SqliteDbTest, PrepareErrorIsReportedAfterTheWindow) {
  TestSqliteDb db;
  OpenOrFail(db, File());
  db.SetRetryWindow(30, 3);
  std::u16string err;
  EXPECT_FALSE(db.PrepareNew(u"SELECT * FROM no_such_table", err));
  EXPECT_EQ(u"no such table: no_such_table", err);
  EXPECT_FALSE(db.ExecSql(u"SELEC 1", err));
  EXPECT_EQ(u"near \"SELEC\": syntax error", err);
}

TEST_F(SqliteDbTest, AFailingStepNeverHandsRowsOutTwice) {
  TestSqliteDb db;
  OpenOrFail(db, File());
  std::u16string err;
  ASSERT_TRUE(db.ExecSql(u"INSERT INTO t(id,name) VALUES(1,'a'),(2,'b'),(3,'c')", err));
  // The second row's expression fails with SQLITE_ERROR in mid-iteration.
  CQorvSqlStmtPtr stmt = db.PrepareNew(
      u"SELECT id, CASE WHEN id=2 THEN abs(-9223372036854775807-1) ELSE 0 END FROM t ORDER BY id",
      err);
  ASSERT_TRUE(stmt);
  std::vector<int64_t> ids;
  int32_t result = CQorvSqlStmt::kStepRow;
  while ((result = db.StepWithError(*stmt, err)) == CQorvSqlStmt::kStepRow && ids.size() < 10) {
    ids.push_back(stmt->ColumnInt64(0));
  }
  EXPECT_EQ(CQorvSqlStmt::kStepError, result);
  EXPECT_EQ(std::vector<int64_t>{1}, ids);
  EXPECT_EQ(u"integer overflow", err);

  // After a reset the statement runs from its start again.
  stmt->Reset();
  ASSERT_EQ(CQorvSqlStmt::kStepRow, stmt->Step());
  EXPECT_EQ(1, stmt->ColumnInt64(0));
}

TEST_F(SqliteDbTest, ABusyFileIsWaitedOutWithinTheWindow) {
  TestSqliteDb first;
  OpenOrFail(first, File());
  TestSqliteDb second;
  OpenOrFail(second, File());
  first.SetRetryWindow(30, 3);
  std::u16string err;
  ASSERT_TRUE(second.ExecSql(u"BEGIN EXCLUSIVE", err)) << ToUtf8(err);
  EXPECT_FALSE(first.ExecSql(u"INSERT INTO t(id) VALUES(1)", err));
  EXPECT_EQ(u"database is locked", err);
  ASSERT_TRUE(second.ExecSql(u"COMMIT", err));
  EXPECT_TRUE(first.ExecSql(u"INSERT INTO t(id) VALUES(1)", err)) << ToUtf8(err);
}

TEST_F(SqliteDbTest, FinalizeAlwaysForgetsTheHandle) {
  TestSqliteDb db;
  OpenOrFail(db, File());
  std::u16string err;
  ASSERT_TRUE(db.ExecSql(u"INSERT INTO t(id) VALUES(1)", err));
  CQorvSqlStmtPtr stmt = db.PrepareNew(u"INSERT INTO t(id) VALUES(1)", err);
  ASSERT_TRUE(stmt);
  EXPECT_FALSE(stmt->Execute(false));  // UNIQUE constraint
  // sqlite3_finalize repeats the step's failure but frees the statement
  // all the same; a kept handle would be freed twice by the destructor.
  EXPECT_FALSE(stmt->Finalize());
  EXPECT_EQ(u"", stmt->GetSql());
  EXPECT_TRUE(stmt->Finalize());
  stmt.reset();
  // With every statement gone the connection closes.
  EXPECT_TRUE(db.Close(err)) << ToUtf8(err);
}

TEST_F(SqliteDbTest, CloseWithALiveStatementFailsAndKeepsTheConnection) {
  TestSqliteDb db;
  OpenOrFail(db, File());
  std::u16string err;
  CQorvSqlStmtPtr stmt = db.PrepareNew(u"SELECT 1", err);
  ASSERT_TRUE(stmt);
  EXPECT_FALSE(db.Close(err));
  EXPECT_EQ(u"unable to close due to unfinalized statements or unfinished backups", err);
  EXPECT_TRUE(db.IsOpen());
  stmt.reset();
  EXPECT_TRUE(db.Close(err));
}

// Kept statements: the same statement serves each use (nothing compiled
// again), a use nested inside another use of the same SQL gets a statement
// of its own, a use that ends mid-result gives its read lock back (another
// connection can write at once), a failed step leaves the statement usable,
// and closing finalizes them all, even one still in use.
TEST_F(SqliteDbTest, KeptStatementsAreReusedResetAndFinalized) {
  TestSqliteDb db;
  OpenOrFail(db, File());
  std::u16string err;
  ASSERT_TRUE(db.ExecSql(u"INSERT INTO t(id,name) VALUES(1,'a'),(2,'b'),(3,'c')", err));
  const std::u16string select = u"SELECT name FROM t WHERE id>=? ORDER BY id";
  CQorvSqlStmt* first = nullptr;
  {
    CQorvKeptStmt stmt = db.PrepareKept(select, err);
    ASSERT_TRUE(stmt) << ToUtf8(err);
    first = stmt.get();
    ASSERT_TRUE(stmt->BindInt64(0, 1));
    ASSERT_EQ(CQorvSqlStmt::kStepRow, stmt->Step());
    EXPECT_EQ(u"a", stmt->ColumnText(0));
    // The same SQL again while the first use still reads rows.
    CQorvKeptStmt nested = db.PrepareKept(select, err);
    ASSERT_TRUE(nested) << ToUtf8(err);
    EXPECT_NE(first, nested.get());
    ASSERT_TRUE(nested->BindInt64(0, 3));
    ASSERT_EQ(CQorvSqlStmt::kStepRow, nested->Step());
    EXPECT_EQ(u"c", nested->ColumnText(0));
    ASSERT_EQ(CQorvSqlStmt::kStepRow, stmt->Step());
    EXPECT_EQ(u"b", stmt->ColumnText(0));
  }
  const size_t kept = db.GetKeptStmtCount();
  {
    CQorvKeptStmt stmt = db.PrepareKept(select, err);
    ASSERT_TRUE(stmt);
    EXPECT_EQ(first, stmt.get());
    // Reset with its bindings cleared: an unbound parameter is NULL.
    ASSERT_EQ(CQorvSqlStmt::kStepDone, stmt->Step());
    ASSERT_TRUE(stmt->Reset());
    ASSERT_TRUE(stmt->BindInt64(0, 2));
    ASSERT_EQ(CQorvSqlStmt::kStepRow, stmt->Step());
    EXPECT_EQ(u"b", stmt->ColumnText(0));
  }
  EXPECT_EQ(kept, db.GetKeptStmtCount());

  // The use above ended mid-result; another connection writes at once.
  TestSqliteDb other;
  OpenOrFail(other, File());
  EXPECT_TRUE(other.ExecSql(u"INSERT INTO t(id,name) VALUES(4,'d')", err)) << ToUtf8(err);

  // A failed step (a duplicate key), then a good call on the same statement.
  const std::u16string insert = u"INSERT INTO t(id,name) VALUES(?,?)";
  {
    CQorvKeptStmt stmt = db.PrepareKept(insert, err);
    ASSERT_TRUE(stmt);
    ASSERT_TRUE(stmt->BindInt64(0, 1) && stmt->BindText(1, u"again"));
    EXPECT_FALSE(stmt->Execute(false));
    EXPECT_NE(std::string::npos, ToUtf8(db.GetLastError()).find("UNIQUE")) << ToUtf8(db.GetLastError());
  }
  {
    CQorvKeptStmt stmt = db.PrepareKept(insert, err);
    ASSERT_TRUE(stmt);
    ASSERT_TRUE(stmt->BindInt64(0, 5) && stmt->BindText(1, u"e"));
    EXPECT_TRUE(stmt->Execute(false)) << ToUtf8(db.GetLastError());
  }
  EXPECT_EQ(u"e", QueryText(db, u"SELECT name FROM t WHERE id=5"));
  EXPECT_EQ(u"5", QueryText(db, u"SELECT count(*) FROM t"));

  // Closing finalizes every kept statement, also one in use; that one
  // fails its steps and is prepared again after the file is reopened.
  CQorvKeptStmt inUse = db.PrepareKept(select, err);
  ASSERT_TRUE(inUse);
  EXPECT_TRUE(db.Close(err)) << ToUtf8(err);
  EXPECT_EQ(0u, db.GetKeptStmtCount());
  EXPECT_EQ(CQorvSqlStmt::kStepError, inUse->Step());
  inUse.reset();
  OpenOrFail(db, File());
  CQorvKeptStmt again = db.PrepareKept(select, err);
  ASSERT_TRUE(again) << ToUtf8(err);
  ASSERT_TRUE(again->BindInt64(0, 5));
  ASSERT_EQ(CQorvSqlStmt::kStepRow, again->Step());
  EXPECT_EQ(u"e", again->ColumnText(0));
}

// The kept set is bounded: SQL texts beyond it get statements of their own.
TEST_F(SqliteDbTest, KeptStatementsAreBounded) {
  TestSqliteDb db;
  OpenOrFail(db, File());
  std::u16string err;
  for (size_t i = 0; i < CQorvSql::kMaxKeptStmts + 10; ++i) {
    CQorvKeptStmt stmt = db.PrepareKept(u"SELECT " + FromUtf8(std::to_string(i)), err);
    ASSERT_TRUE(stmt) << ToUtf8(err);
    ASSERT_EQ(CQorvSqlStmt::kStepRow, stmt->Step());
    EXPECT_EQ(static_cast<int64_t>(i), stmt->ColumnInt64(0));
  }
  EXPECT_EQ(CQorvSql::kMaxKeptStmts, db.GetKeptStmtCount());
  EXPECT_TRUE(db.Close(err)) << ToUtf8(err);
}

TEST_F(SqliteDbTest, VacuumAndUnload) {
  TestSqliteDb db;
  OpenOrFail(db, File());
  std::u16string err;
  EXPECT_TRUE(db.Vacuum(err)) << ToUtf8(err);
  ASSERT_TRUE(db.UnloadDll());
  EXPECT_FALSE(db.IsOpen());
  EXPECT_EQ(nullptr, QorvSqlite::Api());
  EXPECT_FALSE(db.Open(File(), u"", 2, true, err));
  EXPECT_EQ(u"The SQLite library is not loaded.", err);
  ASSERT_TRUE(db.LoadDll(StagedDllsFolder(), err));
  OpenOrFail(db, File());
}

TEST(SqliteTimeoutTest, SleepStepAndExpiry) {
  struct Case {
    int32_t steps;
    uint64_t limit;
    int32_t sleep;
  };
  for (const Case& c : {Case{10, 15000, 1500}, Case{4, 10, 3}, Case{3, 10, 3}, Case{0, 7, 7}}) {
    EXPECT_EQ(c.sleep, CQorvTimeout(c.steps, c.limit).GetSleepStep()) << c.steps << " " << c.limit;
  }
  static long double now = 1000;
  SetClockSourceForTest([] { return now; });
  CQorvTimeout timeout(10, 100);
  EXPECT_FALSE(timeout.IsExpired());
  now += 99;
  EXPECT_FALSE(timeout.IsExpired());
  now += 1;
  EXPECT_TRUE(timeout.IsExpired());
  SetClockSourceForTest(nullptr);
}
