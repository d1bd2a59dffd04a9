// Shared pieces of the storage tests: the SQLite library loaded from the
// staged dlls folder (the same loader the database server uses), a
// database with hooks for the schema and version steps, and a temporary
// folder for the knowledge-base files.
#pragma once

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "dbserver/storage/sqlite_api.h"
#include "dbserver/storage/sqlite_db.h"
#include "foundation/test_temp_folder.h"

inline std::u16string StagedDllsFolder() { return FromUtf8(QORV_STAGE_DLLS_DIR); }

// A database whose version, schema step and upgrade step a test chooses.
class TestSqliteDb : public CQorvSqlite {
public:
  TestSqliteDb() { SetRetryWindow(200, 10); }

  int32_t GetVersion() override { return version; }
  bool CreateTables(std::u16string& err) override {
    if (!CQorvSql::CreateTables(err)) {
      return false;
    }
    if (createHook) {
      return createHook(*this, err);
    }
    return ExecSql(u"CREATE TABLE t(id INT64 PRIMARY KEY NOT NULL,name TEXT,score REAL)", err);
  }
  bool Upgrade(int32_t fromVersion, std::u16string& err) override {
    upgradedFrom.push_back(fromVersion);
    if (!upgradeError.empty()) {
      err = upgradeError;
      return false;
    }
    return true;
  }

  int32_t version = 0;
  std::function<bool(TestSqliteDb&, std::u16string&)> createHook;
  std::vector<int32_t> upgradedFrom;
  std::u16string upgradeError;
};

// Every row of a query, its first `columns` columns as text joined by
// "|".
inline std::vector<std::u16string> QueryRows(CQorvSql& db, const std::u16string& sql,
                                             int32_t columns) {
  std::vector<std::u16string> rows;
  std::u16string err;
  CQorvSqlStmtPtr stmt = db.PrepareNew(sql, err);
  EXPECT_TRUE(stmt) << ToUtf8(err);
  while (stmt && stmt->Step() == CQorvSqlStmt::kStepRow) {
    std::u16string row;
    for (int32_t i = 0; i < columns; ++i) {
      row += (i > 0 ? u"|" : u"") + stmt->ColumnText(i);
    }
    rows.push_back(row);
  }
  return rows;
}

// Loads the library once per test program and gives each test a folder.
class StorageTest : public ::testing::Test {
protected:
  void SetUp() override {
    std::u16string err;
    ASSERT_TRUE(LoadSqliteDll(StagedDllsFolder(), err)) << ToUtf8(err);
    ASSERT_TRUE(folder.IsValid());
  }

  std::u16string File(const std::string& name = "kb.rbtdb") const { return folder.Text(name); }

  // Opens db on the file with the password; the test fails when it cannot.
  void OpenOrFail(TestSqliteDb& db, const std::u16string& file,
                  const std::u16string& password = u"") {
    std::u16string err;
    ASSERT_TRUE(db.Open(file, password, 2, true, err)) << ToUtf8(err);
  }

  // The first column of the first row of a query, as text.
  static std::u16string QueryText(CQorvSql& db, const std::u16string& sql) {
    std::u16string err;
    CQorvSqlStmtPtr stmt = db.PrepareNew(sql, err);
    if (!stmt || stmt->Step() != CQorvSqlStmt::kStepRow) {
      return u"<none>";
    }
    return stmt->ColumnText(0);
  }

  TestTempFolder folder;
};
