#include "dbserver/storage/sqlite_api.h"

#include <gtest/gtest.h>
#include <dlfcn.h>
#include <link.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "dbserver/storage/storage_test_support.h"

namespace {

std::vector<std::string> LoadedObjects() {
  std::vector<std::string> names;
  dl_iterate_phdr(
      [](dl_phdr_info* info, size_t, void* data) {
        static_cast<std::vector<std::string>*>(data)->push_back(info->dlpi_name ? info->dlpi_name
                                                                                : "");
        return 0;
      },
      &names);
  return names;
}

}  // namespace

TEST(SqliteApiTest, LoadsOnceFromTheDllsFolderAndBindsEveryFunction) {
  std::u16string err = u"stale";
  ASSERT_TRUE(LoadSqliteDll(StagedDllsFolder(), err)) << ToUtf8(err);
  EXPECT_EQ(u"", err);
  const QorvSqlite::Functions* api = QorvSqlite::Api();
  ASSERT_NE(nullptr, api);
  EXPECT_NE(nullptr, api->key);
  EXPECT_NE(nullptr, api->get_autocommit);
  // A second load keeps the first one, even from another folder.
  ASSERT_TRUE(LoadSqliteDll(u"/nonexistent/", err));
  EXPECT_EQ(api, QorvSqlite::Api());
}

// The staged link names the library by its soname, which the package keeps
// pointing at its current file: a package update never leaves it dangling.
TEST(SqliteApiTest, TheStagedLinkNamesTheSoname) {
  const std::string link = ToUtf8(StagedDllsFolder()) + "sqlite3.so";
  char target[4096];
  ssize_t length = ::readlink(link.c_str(), target, sizeof target - 1);
  ASSERT_GT(length, 0) << link;
  std::string name(target, static_cast<size_t>(length));
  EXPECT_EQ(name.substr(name.rfind('/') + 1), "libsqlcipher.so.0") << name;
}

TEST(SqliteApiTest, NoPlainSqliteLibraryInTheProcess) {
  std::u16string err;
  ASSERT_TRUE(LoadSqliteDll(StagedDllsFolder(), err)) << ToUtf8(err);
  bool sqlcipher = false;
  for (const std::string& name : LoadedObjects()) {
    EXPECT_EQ(std::string::npos, name.find("libsqlite3")) << name;
    sqlcipher = sqlcipher || name.find("sqlite3.so") != std::string::npos;
  }
  EXPECT_TRUE(sqlcipher);
}

TEST(SqliteApiTest, FreeThenLoadFromAMissingFolderNamesThePath) {
  std::u16string err;
  ASSERT_TRUE(LoadSqliteDll(StagedDllsFolder(), err));
  ASSERT_TRUE(FreeSqliteDll());
  EXPECT_EQ(nullptr, QorvSqlite::Api());
  EXPECT_TRUE(FreeSqliteDll());  // nothing loaded: nothing to do

  EXPECT_FALSE(LoadSqliteDll(u"/nonexistent/dlls/", err));
  EXPECT_EQ(u"Load dll file /nonexistent/dlls/sqlite3.so error.", err);
  EXPECT_EQ(nullptr, QorvSqlite::Api());

  ASSERT_TRUE(LoadSqliteDll(StagedDllsFolder(), err)) << ToUtf8(err);
  EXPECT_NE(nullptr, QorvSqlite::Api());
}

TEST(SqliteApiTest, ALibraryWithoutTheKeyFunctionIsRefused) {
  // The plain SQLite library lacks sqlite3_key: it is not loaded, and the
  // load reports the path. Only runs where that library is installed.
  const std::string plain = "/usr/lib/x86_64-linux-gnu/libsqlite3.so.0";
  if (access(plain.c_str(), R_OK) != 0) {
    GTEST_SKIP() << "no plain SQLite library on this machine";
  }
  TestTempFolder folder;
  ASSERT_EQ(0, symlink(plain.c_str(), folder.Bytes("sqlite3.so").c_str()));
  ASSERT_TRUE(FreeSqliteDll());
  std::u16string err;
  EXPECT_FALSE(LoadSqliteDll(folder.Text(""), err));
  EXPECT_EQ(u"Load dll file " + folder.Text("sqlite3.so") + u" error.", err);
  for (const std::string& name : LoadedObjects()) {
    EXPECT_EQ(std::string::npos, name.find("libsqlite3")) << name;
  }
  ASSERT_TRUE(LoadSqliteDll(StagedDllsFolder(), err)) << ToUtf8(err);
}

// The library keeps no count of its memory: with the count on, every
// allocation of every connection takes one process-wide lock. A connection
// that created and filled a table has allocated, so a count kept would be
// above zero.
TEST(SqliteApiTest, TheLibraryKeepsNoMemoryCount) {
  std::u16string err;
  ASSERT_TRUE(LoadSqliteDll(StagedDllsFolder(), err)) << ToUtf8(err);
  const QorvSqlite::Functions* api = QorvSqlite::Api();
  ASSERT_NE(nullptr, api);
  void* library = dlopen(ToUtf8(StagedDllsFolder() + QorvSqlite::kLibraryFileName).c_str(),
                         RTLD_NOW | RTLD_NOLOAD);
  ASSERT_NE(nullptr, library);
  using Status = int (*)(int, long long*, long long*, int);
  auto status = reinterpret_cast<Status>(dlsym(library, "sqlite3_status64"));
  ASSERT_NE(nullptr, status);
  TestTempFolder folder;
  const std::u16string file = folder.Text("count.db");
  QorvSqliteDb* db = nullptr;
  ASSERT_EQ(QorvSqlite::kOk, api->open16(file.c_str(), &db));
  for (const char16_t* sql : {u"CREATE TABLE t(a TEXT)", u"INSERT INTO t VALUES(hex(zeroblob(5000)))",
                              u"SELECT count(*) FROM t"}) {
    QorvSqliteStatement* stmt = nullptr;
    ASSERT_EQ(QorvSqlite::kOk, api->prepare16_v2(db, sql, -1, &stmt, nullptr)) << ToUtf8(sql);
    const int stepped = api->step(stmt);
    EXPECT_TRUE(stepped == QorvSqlite::kRow || stepped == QorvSqlite::kDone) << ToUtf8(sql);
    api->finalize(stmt);
  }
  long long used = -1;
  long long highest = -1;
  EXPECT_EQ(QorvSqlite::kOk, status(0 /* SQLITE_STATUS_MEMORY_USED */, &used, &highest, 0));
  EXPECT_EQ(0, used);
  EXPECT_EQ(0, highest);
  api->close(db);
  dlclose(library);
}
