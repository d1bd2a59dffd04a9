#include "dbserver/storage/database_password.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>

#include "foundation/strings.h"
#include "foundation/test_temp_folder.h"

namespace {

void WriteFile(const std::string& path, const std::string& text, mode_t mode) {
  std::ofstream(path, std::ios::binary) << text;
  ASSERT_EQ(::chmod(path.c_str(), mode), 0);
}

TEST(DatabasePassword, ReadsTheEntrysPasswordFromAnOwnerOnlyFile) {
  TestTempFolder folder;
  const std::string path = folder.Bytes("DatabasePasswords.cfg");
  WriteFile(path,
            ";;; knowledge-base file = password\n"
            "..\\data\\robot.rbtdb=s3cr\xE5\xAF\x86 =x\n"
            "other.rbtdb=\"quoted \\\"one\\\"\"\n",
            0600);
  struct {
    std::u16string dbFilename;
    std::u16string password;
  } cases[] = {
      {u"..\\data\\robot.rbtdb", u"s3cr\u5BC6 =x"},
      {u"other.rbtdb", u"quoted \"one\""},
      {u"missing.rbtdb", u""},
  };
  for (const auto& c : cases) {
    std::u16string password = u"stale";
    std::u16string err;
    EXPECT_TRUE(LoadDatabasePassword(FromUtf8(path), c.dbFilename, password, err)) << ToUtf8(err);
    EXPECT_EQ(password, c.password);
  }
}

TEST(DatabasePassword, MissingFileMeansNoPassword) {
  TestTempFolder folder;
  std::u16string password = u"stale";
  std::u16string err;
  EXPECT_TRUE(LoadDatabasePassword(folder.Text("DatabasePasswords.cfg"), u"robot.rbtdb", password, err));
  EXPECT_EQ(password, u"");
}

TEST(DatabasePassword, FileOthersMayReadIsRefused) {
  TestTempFolder folder;
  const std::string path = folder.Bytes("DatabasePasswords.cfg");
  // Readable, writable or executable by the group or by others.
  for (mode_t mode : {0644, 0640, 0604, 0660, 0620, 0602, 0610, 0601}) {
    WriteFile(path, "robot.rbtdb=secret\n", mode);
    std::u16string password = u"stale";
    std::u16string err;
    EXPECT_FALSE(LoadDatabasePassword(FromUtf8(path), u"robot.rbtdb", password, err)) << mode;
    EXPECT_EQ(password, u"");
    EXPECT_NE(err, u"");
    // The reason names the file, never the password.
    EXPECT_EQ(ToUtf8(err).find("secret"), std::string::npos);
  }
  // A folder in place of the file is refused too.
  TestTempFolder other;
  ASSERT_EQ(::mkdir(other.Bytes("DatabasePasswords.cfg").c_str(), 0700), 0);
  std::u16string password, err;
  EXPECT_FALSE(LoadDatabasePassword(other.Text("DatabasePasswords.cfg"), u"x", password, err));
}

// A file the service's account does not own is refused, even when its mode
// is owner-only (the tests run as root, which may give a file away).
TEST(DatabasePassword, FileOfAnotherOwnerIsRefused) {
  if (::geteuid() != 0) {
    GTEST_SKIP() << "changing a file's owner needs root";
  }
  TestTempFolder folder;
  const std::string path = folder.Bytes("DatabasePasswords.cfg");
  WriteFile(path, "robot.rbtdb=secret\n", 0600);
  ASSERT_EQ(::chown(path.c_str(), 65534, 65534), 0);
  std::u16string password = u"stale";
  std::u16string err;
  EXPECT_FALSE(LoadDatabasePassword(FromUtf8(path), u"robot.rbtdb", password, err));
  EXPECT_EQ(password, u"");
  EXPECT_NE(err.find(u"must belong to the service's account"), std::u16string::npos);
  // A named pipe in its place is refused at once, not waited on.
  TestTempFolder pipeFolder;
  ASSERT_EQ(::mkfifo(pipeFolder.Bytes("DatabasePasswords.cfg").c_str(), 0600), 0);
  EXPECT_FALSE(LoadDatabasePassword(pipeFolder.Text("DatabasePasswords.cfg"), u"robot.rbtdb",
                                    password, err));
}

}  // namespace
