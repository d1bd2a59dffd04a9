/*
 * Tests the SQL layer against a test SQLite database: per-name id counters, user settings, lookups
 * by value, counts, deletes by typed id lists, password changes, bit-update expressions, rollback
 * actions and group commit. The fixture gives each test a freshly opened database holding a users
 * table whose id is the primary key. Exec and Ids are the shared helpers: Exec runs a statement
 * and fails on error, and Ids reads a table's ids in ascending order. Many tests end by checking
 * that the connection lock reports no open transaction, so a failing call must never leave one
 * behind.
 */
#include "dbserver/storage/sql_layer.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <vector>

#include "dbserver/storage/storage_test_support.h"
#include "foundation/keyvalue.h"

namespace {

// An id list made in place: IdList({1, 2}).array lives to the end of the
// statement that uses it.
struct IdList {
  // Adds each value to array in the order the braces list them.
  IdList(std::initializer_list<int64_t> values) {
    for (int64_t value : values) array.Add(value);
  }
  CQorvArray<int64_t> array;
};

// Fixture whose users table has a primary-key id, so inserting an id that already exists fails.
class SqlLayerTest : public StorageTest {
protected:
  // The base SetUp runs before File() and OpenOrFail are used. A fatal assertion here stops the
  // test before its body runs.
  void SetUp() override {
    StorageTest::SetUp();
    OpenOrFail(db, File());
    std::u16string err;
    ASSERT_TRUE(db.ExecSql(u"CREATE TABLE users(id INT64 PRIMARY KEY NOT NULL,username TEXT,"
                           u"password TEXT)",
                           err));
  }

  // A fatal ASSERT in a void helper only returns from the helper, so the calling test goes on
  // after a failed statement; the streamed SQLite message shows why it failed.
  void Exec(const std::u16string& sql) {
    std::u16string err;
    ASSERT_TRUE(db.ExecSql(sql, err)) << ToUtf8(err);
  }

  // Returns the ids sorted ascending. A failed prepare gives a null stmt and an empty list, and
  // the loop also stops at the first step that yields no row, so a failing step just ends the list
  // early.
  std::vector<int64_t> Ids(const std::u16string& table) {
    std::vector<int64_t> ids;
    std::u16string err;
    // The table name is pasted into the SQL text, so callers pass only fixed names.
    CQorvSqlStmtPtr stmt = db.PrepareNew(u"SELECT id FROM " + table + u" ORDER BY id", err);
    while (stmt && stmt->Step() == CQorvSqlStmt::kStepRow) {
      ids.push_back(stmt->ColumnInt64(0));
    }
    return ids;
  }

  TestSqliteDb db;
};

// A database that keeps passwords as "hash:" + text, to show that the
// password change goes through the database's own checks.
class HashingDb : public TestSqliteDb {
public:
  // Only the stored text "hash:" + given matches, so passing the stored text itself as the
  // password fails.
  bool PasswordMatches(const std::u16string& stored, const std::u16string& given) override {
    return stored == u"hash:" + given;
  }
  // Always succeeds and leaves the error text untouched.
  bool MakeStoredPassword(const std::u16string& given, std::u16string& stored,
                          std::u16string&) override {
    stored = u"hash:" + given;
    return true;
  }
};

}  // namespace

// Counters start at 1, are kept separately for each name, are stored in _tbl_ids, and do not
// depend on any table's rows.
TEST_F(SqlLayerTest, NextIdPerTableNeverReused) {
  std::u16string err;
  int64_t id = 0;
  for (int64_t expected : {1, 2, 3}) {
    ASSERT_TRUE(db.NextId(u"tbl_a", id, err)) << ToUtf8(err);
    EXPECT_EQ(expected, id);
  }
  ASSERT_TRUE(db.NextId(u"tbl_b", id, err));
  EXPECT_EQ(1, id);
  // Emptying t leaves tbl_a's counter alone, so the next id is 4, not 1.
  Exec(u"DELETE FROM t");
  ASSERT_TRUE(db.NextId(u"tbl_a", id, err));
  EXPECT_EQ(4, id);
  // 4294967296 is 2^32; getting 4294967297 back shows the counter is not cut to 32 bits on read or
  // write.
  Exec(u"UPDATE _tbl_ids SET value=4294967296 WHERE name='tbl_b'");
  ASSERT_TRUE(db.NextId(u"tbl_b", id, err));
  EXPECT_EQ(4294967297, id);  // 64-bit all the way
}

// Reading a missing key succeeds and yields "", overwriting the caller's "stale"; storing the same
// value again changes no row.
TEST_F(SqlLayerTest, SettingsReadAndWrite) {
  std::u16string err;
  std::u16string value = u"stale";
  ASSERT_TRUE(db.GetUserConfigValue(u"missing", value, err));
  EXPECT_EQ(u"", value);

  ASSERT_TRUE(db.SetUserConfigValue(u"company_name", u"Qorv \u4e2d", err));
  ASSERT_TRUE(db.GetUserConfigValue(u"company_name", value, err));
  EXPECT_EQ(u"Qorv \u4e2d", value);
  EXPECT_EQ(1, db.GetChanges());
  ASSERT_TRUE(db.SetUserConfigValue(u"company_name", u"Qorv \u4e2d", err));
  EXPECT_EQ(0, db.GetChanges());  // the same value changes no row

  struct Case {
    std::u16string stored;
    int32_t number;
  };
  // Numbers are read from the whole text: "12abc" gives 0, not 12, and so does the empty text.
  for (const Case& c : {Case{u"42", 42}, Case{u"-7", -7}, Case{u"abc", 0}, Case{u"12abc", 0},
                        Case{u"", 0}}) {
    ASSERT_TRUE(db.SetUserConfigValue(u"n", c.stored, err));
    // Starting at 99 shows that each read writes the result, including 0.
    int32_t number = 99;
    ASSERT_TRUE(db.GetUserConfigInt(u"n", number, err));
    EXPECT_EQ(c.number, number) << ToUtf8(c.stored);
  }
  int32_t number = 99;
  // A key never stored also reads as 0.
  ASSERT_TRUE(db.GetUserConfigInt(u"never_set", number, err));
  EXPECT_EQ(0, number);
  // The number is stored as its decimal text, sign included.
  ASSERT_TRUE(db.SetUserConfigInt(u"n", -123, err));
  ASSERT_TRUE(db.GetUserConfigValue(u"n", value, err));
  EXPECT_EQ(u"-123", value);
}

// Writing the same container twice updates the rows. Reading fills only the keys the read
// container already holds: a stored value replaces the default, even an empty one, while a key
// with no stored row keeps its default.
TEST_F(SqlLayerTest, SettingsContainerRoundTrip) {
  std::u16string err;
  CQorvKeyValueContainer options;
  options.SetValue(u"company_name", u"Qorv");
  options.SetValue(u"company_url", u"http://qorv.example/");
  options.SetValue(u"jump_home_html", u"");
  ASSERT_TRUE(db.SetUserConfigValues(options, err)) << ToUtf8(err);
  options.SetValue(u"company_name", u"Qorv Ltd");
  ASSERT_TRUE(db.SetUserConfigValues(options, err)) << ToUtf8(err);

  CQorvKeyValueContainer read;
  read.SetValue(u"company_name", u"default");
  read.SetValue(u"company_tel", u"kept default");
  read.SetValue(u"jump_home_html", u"x");
  ASSERT_TRUE(db.GetUserConfigVariant(read, err)) << ToUtf8(err);
  CQorvVariant value;
  ASSERT_TRUE(read.GetValue(u"company_name", value));
  EXPECT_EQ(u"Qorv Ltd", value.GetString());
  ASSERT_TRUE(read.GetValue(u"company_tel", value));
  EXPECT_EQ(u"kept default", value.GetString());
  ASSERT_TRUE(read.GetValue(u"jump_home_html", value));
  EXPECT_EQ(u"", value.GetString());
  EXPECT_FALSE(read.GetValue(u"company_url", value));  // only the container's keys
}

// Whichever order the container yields its keys in, none of the batch may stay once one insert is
// refused. The trigger's RAISE message comes back as the error, and no transaction is left open.
TEST_F(SqlLayerTest, SettingsContainerWriteIsAllOrNothing) {
  std::u16string err;
  // A trigger makes the second value fail: the first must not stay.
  Exec(u"CREATE TRIGGER refuse BEFORE INSERT ON _tbl_user_config WHEN NEW.name='bad' "
       u"BEGIN SELECT RAISE(ABORT,'refused'); END");
  CQorvKeyValueContainer options;
  options.SetValue(u"bad", u"1");
  options.SetValue(u"good", u"1");
  options.SetValue(u"good2", u"1");
  EXPECT_FALSE(db.SetUserConfigValues(options, err));
  EXPECT_EQ(u"refused", err);
  EXPECT_EQ(u"1", QueryText(db, u"SELECT count(*) FROM _tbl_user_config"));  // the version row
  EXPECT_FALSE(db.GetConnectionLock().IsTransactionOpen());
}

// noCase switches to a case-insensitive match; excludeId skips the row with that id, and -1
// matches no row here. A miss reports found false and id -1. Text shaped like SQL is matched only
// as a literal value and finds nothing.
TEST_F(SqlLayerTest, FindIdByValueTable) {
  Exec(u"INSERT INTO users(id,username) VALUES(1,'Admin'),(2,'guest')");
  struct Case {
    std::u16string value;
    bool noCase;
    int64_t excludeId;
    bool found;
    int64_t id;
  };
  const Case cases[] = {
      {u"Admin", false, -1, true, 1}, {u"admin", false, -1, false, -1},
      {u"admin", true, -1, true, 1},  {u"Admin", false, 1, false, -1},
      {u"guest", true, 1, true, 2},   {u"x' OR '1'='1", false, -1, false, -1},
  };
  for (const Case& c : cases) {
    // found starts as the opposite of the expected result, so the test shows the call sets it
    // either way.
    bool found = !c.found;
    int64_t id = 0;
    std::u16string err;
    ASSERT_TRUE(db.FindIdByValue(u"users", u"username", c.value, c.noCase, u"id", c.excludeId,
                                 found, id, err))
        << ToUtf8(err);
    EXPECT_EQ(c.found, found) << ToUtf8(c.value);
    EXPECT_EQ(c.id, id) << ToUtf8(c.value);
  }
}

// On a missing table, Count returns false, sets count to 0 and passes SQLite's own message
// through. TableExists also returns false there, with exists false.
TEST_F(SqlLayerTest, CountAndTableExists) {
  std::u16string err;
  Exec(u"INSERT INTO t(id) VALUES(1),(2)");
  int64_t count = -1;
  ASSERT_TRUE(db.Count(u"t", count, err));
  EXPECT_EQ(2, count);
  db.SetRetryWindow(10, 2);
  EXPECT_FALSE(db.Count(u"missing", count, err));
  EXPECT_EQ(0, count);
  EXPECT_EQ(u"no such table: missing", err);

  bool exists = false;
  EXPECT_TRUE(db.TableExists(u"t", exists, err));
  EXPECT_TRUE(exists);
  EXPECT_FALSE(db.TableExists(u"missing", exists, err));
  EXPECT_FALSE(exists);
}

// Neither case may yield a usable count. abs of the smallest 64-bit integer makes SQLite raise an
// integer overflow error at step time, and HAVING 0 yields no row at all.
TEST_F(SqlLayerTest, AFailingCountFailsTheList) {
  Exec(u"INSERT INTO t(id) VALUES(1),(2)");
  std::u16string err;
  // A count whose step fails, and one that yields no row at all.
  for (const std::u16string& sql :
       {std::u16string(u"SELECT count(*) FROM t WHERE abs(-9223372036854775807-1)>0"),
        std::u16string(u"SELECT count(*) FROM t GROUP BY id HAVING 0")}) {
    db.SetRetryWindow(10, 2);
    CQorvSqlStmtPtr stmt = db.PrepareNew(sql, err);
    ASSERT_TRUE(stmt) << ToUtf8(err);
    int64_t count = 77;
    EXPECT_FALSE(db.StepCount(*stmt, count, err)) << ToUtf8(sql);
    // count is reset from 77 to 0 on failure.
    EXPECT_EQ(0, count);
  }
}

// With score=1.5 and id>1, rows 2 and 3 change, giving 2. A duplicate primary key fails with
// SQLite's message, and either way the statement's own transaction is closed afterwards.
TEST_F(SqlLayerTest, ExecStmtCountsChangedRowsAndOwnsItsTransaction) {
  Exec(u"INSERT INTO t(id,score) VALUES(1,0),(2,0),(3,0)");
  std::u16string err;
  CQorvSqlStmtPtr update = db.PrepareNew(u"UPDATE t SET score=? WHERE id>?", err);
  ASSERT_TRUE(update);
  // Indexes start at 0 here: 0 binds the first ?, and 1 the second.
  ASSERT_TRUE(update->BindDouble(0, 1.5) && update->BindInt64(1, 1));
  ASSERT_TRUE(db.ExecStmt(true, update.get(), err)) << ToUtf8(err);
  EXPECT_EQ(2, update->GetChangedRows());
  EXPECT_FALSE(db.GetConnectionLock().IsTransactionOpen());

  CQorvSqlStmtPtr bad = db.PrepareNew(u"INSERT INTO t(id) VALUES(1)", err);
  ASSERT_TRUE(bad);
  EXPECT_FALSE(db.ExecStmt(true, bad.get(), err));
  EXPECT_EQ(u"UNIQUE constraint failed: t.id", err);
  EXPECT_FALSE(db.GetConnectionLock().IsTransactionOpen());
}

TEST_F(SqlLayerTest, DeleteByIdsWritesIdsOnlyAsNumbers) {
  Exec(u"INSERT INTO t(id) VALUES(1),(2),(3),(-9223372036854775808)");
  std::u16string err = u"stale";
  // An empty id list succeeds, clears err and deletes nothing.
  ASSERT_TRUE(db.DeleteByIds(true, u"t", u"id", CQorvArray<int64_t>(), err));
  EXPECT_EQ(u"", err);
  EXPECT_EQ(4u, Ids(u"t").size());

  // A request's "1) OR 1=1 --" can only ever arrive as the number it parses
  // to; the list is typed, so the SQL holds digits alone.
  ASSERT_TRUE(db.DeleteByIds(true, u"t", u"id", IdList({2, INT64_MIN}).array, err)) << ToUtf8(err);
  EXPECT_EQ((std::vector<int64_t>{1, 3}), Ids(u"t"));
  CQorvArray<int64_t> parsed;
  // Whatever this text parses to, it arrives only as int64 values.
  CQorvStrings::TextToInt64Array(u"1) OR 1=1 --", parsed, u",");
  ASSERT_TRUE(db.DeleteByIds(true, u"t", u"id", parsed, err)) << ToUtf8(err);
  // Whatever number the text parses to, "OR 1=1" never reaches the SQL.
  std::vector<int64_t> left = Ids(u"t");
  // Row 3 surviving shows the delete did not turn into one that matches every row.
  EXPECT_NE(left.end(), std::find(left.begin(), left.end(), 3));
}

// The related tables and their columns are paired by position; lists of different lengths are
// refused before anything runs. All deletes share one transaction.
TEST_F(SqlLayerTest, DeleteByIdsMultiInOneTransaction) {
  Exec(u"INSERT INTO t(id) VALUES(1),(2)");
  Exec(u"INSERT INTO users(id) VALUES(1),(2),(3)");
  Exec(u"CREATE TABLE logs(id INT64,use_id INT64)");
  Exec(u"INSERT INTO logs(id,use_id) VALUES(10,1),(11,3)");
  std::u16string err;
  EXPECT_FALSE(db.DeleteByIdsMulti(true, u"users", u"id", IdList({1}).array, {u"logs", u"t"}, {u"use_id"},
                                   err));
  EXPECT_EQ(u"Array size not same.", err);
  EXPECT_FALSE(db.GetConnectionLock().IsTransactionOpen());

  // Removes users 1 and 3, the logs rows whose use_id is 1 or 3 (ids 10 and 11), and row 1 of t.
  ASSERT_TRUE(db.DeleteByIdsMulti(true, u"users", u"id", IdList({1, 3}).array, {u"logs", u"t"},
                                  {u"use_id", u"id"}, err))
      << ToUtf8(err);
  EXPECT_EQ(std::vector<int64_t>{}, Ids(u"logs"));
  EXPECT_EQ(std::vector<int64_t>{2}, Ids(u"t"));
  EXPECT_EQ(std::vector<int64_t>{2}, Ids(u"users"));

  // A failure in the middle leaves every table as it was.
  db.SetRetryWindow(10, 2);
  // t comes before missing, so its delete of row 2 has already run and must be undone when missing
  // fails.
  EXPECT_FALSE(db.DeleteByIdsMulti(true, u"users", u"id", IdList({2}).array, {u"t", u"missing"},
                                   {u"id", u"id"}, err));
  EXPECT_EQ(u"no such table: missing", err);
  EXPECT_EQ(std::vector<int64_t>{2}, Ids(u"t"));
  EXPECT_EQ(std::vector<int64_t>{2}, Ids(u"users"));
}

// With noCase false the name must match exactly. With noCase true and two spellings present, the
// row spelled exactly like the given name is the one checked, so "Admin" is checked against
// "other". Each failure returns false with its message and leaves no transaction open.
TEST_F(SqlLayerTest, ChangePasswordTable) {
  Exec(u"INSERT INTO users(id,username,password) VALUES(1,'admin','old'),(2,'Admin','other')");
  struct Case {
    std::u16string name;
    std::u16string oldPassword;
    bool noCase;
    bool changes;
    std::u16string error;
  };
  const Case cases[] = {
      {u"nobody", u"old", true, false, u"The user name not exist,change password failed."},
      {u"admin", u"OLD", false, false, u"The old password incorrect,change password failed."},
      {u"ADMIN", u"old", false, false, u"The user name not exist,change password failed."},
      // Ignoring case, the exactly spelled row is the one checked and changed.
      {u"Admin", u"old", true, false, u"The old password incorrect,change password failed."},
      {u"admin", u"old", true, true, u""},
  };
  for (const Case& c : cases) {
    std::u16string err;
    EXPECT_EQ(c.changes, db.ChangePassword(true, u"users", u"username", u"password", c.name,
                                           c.oldPassword, u"new", c.noCase, err))
        << ToUtf8(c.name);
    EXPECT_EQ(c.error, err) << ToUtf8(c.name);
    EXPECT_FALSE(db.GetConnectionLock().IsTransactionOpen());
  }
  // Only the last case changed row 1; row 2 was checked but never written.
  EXPECT_EQ(u"new", QueryText(db, u"SELECT password FROM users WHERE id=1"));
  EXPECT_EQ(u"other", QueryText(db, u"SELECT password FROM users WHERE id=2"));

  // A name with one spelling only is found by any case variant of it.
  Exec(u"INSERT INTO users(id,username,password) VALUES(3,'Guest','g')");
  std::u16string err;
  // Only one spelling of the name exists, so "GUEST" finds 'Guest' when noCase is true.
  ASSERT_TRUE(db.ChangePassword(true, u"users", u"username", u"password", u"GUEST", u"g",
                                u"third", true, err))
      << ToUtf8(err);
  EXPECT_EQ(u"third", QueryText(db, u"SELECT password FROM users WHERE id=3"));
  EXPECT_EQ(u"new", QueryText(db, u"SELECT password FROM users WHERE id=1"));
  EXPECT_EQ(u"other", QueryText(db, u"SELECT password FROM users WHERE id=2"));
}

TEST_F(SqlLayerTest, ChangePasswordUsesTheDatabasesChecks) {
  // A database with its own file, apart from the fixture's db.
  HashingDb hashing;
  OpenOrFail(hashing, File("hashing.rbtdb"));
  std::u16string err;
  ASSERT_TRUE(hashing.ExecSql(u"CREATE TABLE users(id INT64,username TEXT,password TEXT)", err));
  ASSERT_TRUE(hashing.ExecSql(u"INSERT INTO users VALUES(1,'a','hash:pw')", err));
  // The stored text "hash:pw" is refused as the old password because PasswordMatches adds the
  // prefix again; the new password is then stored through MakeStoredPassword.
  EXPECT_FALSE(hashing.ChangePassword(true, u"users", u"username", u"password", u"a", u"hash:pw",
                                      u"n", false, err));
  ASSERT_TRUE(hashing.ChangePassword(true, u"users", u"username", u"password", u"a", u"pw",
                                     u"n", false, err));
  EXPECT_EQ(u"hash:n", QueryText(hashing, u"SELECT password FROM users"));
}

// Builds only SQL text, so the database is never opened. Setting ORs in 1<<bit and clearing ANDs
// with its complement. The no-case clause starts with a space so it can be appended directly after
// a column.
TEST(SqlLayerTextTest, AttributeBitExprTable) {
  TestSqliteDb db;
  struct Case {
    int32_t bit;
    bool set;
    std::u16string text;
  };
  for (const Case& c : {Case{3, true, u"(attributes | (1<<3))"},
                        Case{0, false, u"(attributes & (~(1<<0)))"},
                        Case{62, true, u"(attributes | (1<<62))"}}) {
    EXPECT_EQ(c.text, db.AttributeBitExpr(u"attributes", c.bit, c.set));
  }
  EXPECT_EQ(u" COLLATE NOCASE", db.GetNoCaseClause());
}

// 5 is binary 101; setting bit 3 gives 1101 = 13, and clearing bit 0 then gives 1100 = 12.
TEST_F(SqlLayerTest, AttributeBitExprSetsOnlyItsBit) {
  Exec(u"CREATE TABLE a(id INT64,attributes INT64)");
  Exec(u"INSERT INTO a VALUES(1,5)");
  Exec(u"UPDATE a SET attributes=" + db.AttributeBitExpr(u"attributes", 3, true));
  EXPECT_EQ(u"13", QueryText(db, u"SELECT attributes FROM a"));
  Exec(u"UPDATE a SET attributes=" + db.AttributeBitExpr(u"attributes", 0, false));
  EXPECT_EQ(u"12", QueryText(db, u"SELECT attributes FROM a"));
}

// A rollback action runs exactly when the change it was registered with is
// rolled back, whichever way: the ROLLBACK TO of a failing work's savepoint
// (inside a caller's transaction or a group), a transaction rolled back by
// the caller, by CQorvOwnTransaction going out of scope, by a plain
// ROLLBACK statement, or by the connection closing. A released savepoint
// hands it to the transaction, whose commit drops it; outside a
// transaction the change is committed at once and it never runs; inside
// one begun behind the layer's back it runs at once.
TEST_F(SqlLayerTest, RollbackActionsRunWhenTheirChangeIsRolledBack) {
  int runs = 0;
  // Writes a row of t and registers the action with it.
  auto change = [this, &runs](std::u16string& err) {
    // The action is registered before the insert it belongs to.
    db.AddRollbackAction([&runs] { ++runs; });
    return db.ExecSql(u"INSERT INTO t(id) VALUES(1)", err);
  };
  // Writes and registers like change, then reports failure, so its row and action must be undone
  // with it.
  auto failing = [&change](std::u16string& err) {
    change(err);
    err = u"work failed";
    return false;
  };
  struct Case {
    const char* name;
    std::function<void()> run;
    int expectedRuns;
    int64_t rowsLeft;
  };
  std::u16string err;
  const Case cases[] = {
      {"committed transaction", [&] {
         ASSERT_TRUE(db.BeginTransaction(err));
         ASSERT_TRUE(change(err)) << ToUtf8(err);
         ASSERT_TRUE(db.Commit(err)) << ToUtf8(err);
       }, 0, 1},
      {"rolled-back transaction", [&] {
         ASSERT_TRUE(db.BeginTransaction(err));
         ASSERT_TRUE(change(err)) << ToUtf8(err);
         ASSERT_TRUE(db.Rollback(err)) << ToUtf8(err);
       }, 1, 0},
      {"own transaction left open", [&] {
         CQorvOwnTransaction own(db, true);
         ASSERT_TRUE(own.Begin(err));
         ASSERT_TRUE(change(err)) << ToUtf8(err);
       }, 1, 0},
      {"failing work in a caller's transaction, which commits", [&] {
         ASSERT_TRUE(db.BeginTransaction(err));
         // The failing work is rolled back to its savepoint and its action runs there, before the
         // caller's commit, which then stores nothing from it.
         EXPECT_FALSE(db.CommitInGroup(failing, err));
         EXPECT_EQ(1, runs) << "at the work's ROLLBACK TO";
         ASSERT_TRUE(db.Commit(err)) << ToUtf8(err);
       }, 1, 0},
      {"released work, then the transaction rolls back", [&] {
         ASSERT_TRUE(db.BeginTransaction(err));
         // A successful savepoint is released, and its action waits for the transaction to end.
         ASSERT_TRUE(db.RunInSavepoint(change, err)) << ToUtf8(err);
         EXPECT_EQ(0, runs);
         ASSERT_TRUE(db.Rollback(err)) << ToUtf8(err);
       }, 1, 0},
      {"released work, then the transaction commits", [&] {
         ASSERT_TRUE(db.BeginTransaction(err));
         ASSERT_TRUE(db.RunInSavepoint(change, err)) << ToUtf8(err);
         ASSERT_TRUE(db.Commit(err)) << ToUtf8(err);
       }, 0, 1},
      {"failing work alone in a group", [&] { EXPECT_FALSE(db.CommitInGroup(failing, err)); },
       1, 0},
      {"work alone in a group", [&] { ASSERT_TRUE(db.CommitInGroup(change, err)); }, 0, 1},
      {"ROLLBACK as a plain statement", [&] {
         ASSERT_TRUE(db.BeginTransaction(err));
         ASSERT_TRUE(change(err)) << ToUtf8(err);
         ASSERT_TRUE(db.ExecSql(u"ROLLBACK", err)) << ToUtf8(err);
         EXPECT_EQ(1, runs) << "at the ROLLBACK itself";
         // The statement already ended the transaction and ran the action; the case still expects
         // exactly one run, so this call runs nothing more.
         db.RollbackQuiet();
       }, 1, 0},
      {"connection closed in the transaction", [&] {
         ASSERT_TRUE(db.BeginTransaction(err));
         ASSERT_TRUE(change(err)) << ToUtf8(err);
         // Closing with the transaction open rolls it back and runs the action; the same file is
         // reopened for the cases that follow.
         ASSERT_TRUE(db.Close(err)) << ToUtf8(err);
         EXPECT_EQ(1, runs);
         OpenOrFail(db, File());
       }, 1, 0},
      {"no transaction", [&] { ASSERT_TRUE(change(err)) << ToUtf8(err); }, 0, 1},
      // Nothing would tell this one's end: the action runs at once.
      {"transaction begun as a plain statement", [&] {
         // The layer never began this transaction, so the action runs as soon as it is registered;
         // COMMIT then keeps the row, giving one run and one row.
         ASSERT_TRUE(db.ExecSql(u"BEGIN", err)) << ToUtf8(err);
         ASSERT_TRUE(change(err)) << ToUtf8(err);
         EXPECT_EQ(1, runs);
         ASSERT_TRUE(db.ExecSql(u"COMMIT", err)) << ToUtf8(err);
       }, 1, 1},
  };
  // Every case starts with t empty and runs at 0, and must end with no open transaction and the
  // expected row count.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Exec(u"DELETE FROM t");
    runs = 0;
    c.run();
    EXPECT_EQ(c.expectedRuns, runs);
    EXPECT_FALSE(db.GetConnectionLock().IsTransactionOpen());
    EXPECT_EQ(FromUtf8(std::to_string(c.rowsLeft)), QueryText(db, u"SELECT count(*) FROM t"));
    // Nothing registered is left to run later.
    ASSERT_TRUE(db.BeginTransaction(err));
    ASSERT_TRUE(db.Rollback(err));
    EXPECT_EQ(c.expectedRuns, runs);
  }
}

// A work alone in its group runs in the transaction itself, without a
// savepoint; when it fails, nothing of it is stored and its own message is
// returned. Works of a larger group each still run in a savepoint, so a
// failing one goes alone (ConcurrentTalksShareOneCommit in the talks
// tests shows that group).
TEST_F(SqlLayerTest, AWorkAloneRunsWithoutASavepoint) {
  // Starting true shows the probe really ran and reported the absence of a savepoint.
  bool inSavepoint = true;
  auto work = [this, &inSavepoint](bool fail, std::u16string& err) {
    std::u16string probe;
    // Refused ("no such savepoint") outside a savepoint; inside one it
    // would undo nothing, the work having written nothing yet.
    inSavepoint = db.ExecSql(u"ROLLBACK TO qorv_group_work", probe);
    if (!db.ExecSql(u"INSERT INTO t(id) VALUES(7)", err)) {
      return false;
    }
    if (fail) {
      err = u"the work's own reason";
    }
    return !fail;
  };
  std::u16string err;
  // A lone failing work returns its own message, keeps none of its insert, and leaves the
  // connection lock released.
  EXPECT_FALSE(db.CommitInGroup([&](std::u16string& e) { return work(true, e); }, err));
  EXPECT_EQ(u"the work's own reason", err);
  EXPECT_FALSE(inSavepoint);
  EXPECT_EQ(u"0", QueryText(db, u"SELECT count(*) FROM t"));
  EXPECT_FALSE(db.GetConnectionLock().IsHeldByCaller());
  // A successful lone work adds exactly one to the group commit count.
  const uint64_t commits = db.GetGroupCommitCount();
  ASSERT_TRUE(db.CommitInGroup([&](std::u16string& e) { return work(false, e); }, err))
      << ToUtf8(err);
  EXPECT_FALSE(inSavepoint);
  EXPECT_EQ(commits + 1, db.GetGroupCommitCount());
  EXPECT_EQ(u"1", QueryText(db, u"SELECT count(*) FROM t WHERE id=7"));
}
