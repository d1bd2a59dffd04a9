/*
 * Tests for the path helpers, first as pure string tables and then on disk inside a
 * TestTempFolder, which FilesOnDiskTest checks before each test. The splitting table runs every
 * case through all five splitting functions and both out-parameter overloads. The disk tests cover
 * sizes past 32 bits, link handling in CheckFileExists, folder creation with odd separators, and
 * that both atomic writers leave no temporary file behind. The macro test changes the process-wide
 * program-files folder and restores it at the end.
 */
#include "foundation/files.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>

#include "foundation/strings.h"
#include "foundation/test_temp_folder.h"

namespace {

// Checks the file system directly rather than through ForceDirectoryPath's own folder test.
bool IsFolderAt(const std::string& path) {
  struct stat info {};
  return stat(path.c_str(), &info) == 0 && S_ISDIR(info.st_mode);
}



struct SplitCase {
  std::u16string path;
  std::u16string directory;
  std::u16string withoutExtension;
  std::u16string nameWithExtension;
  std::u16string extension;
  std::u16string title;
};

TEST(FilesTest, PathSplittingTable) {
  // "C:\a\b\c.txt" traces to directory "C:\a\b\", name "c" and extension ".txt". In "a/"
  // everything after the folder is empty, and "C:" is a drive with no folder.
  const SplitCase cases[] = {
      {u"C:\\a\\b\\c.txt", u"C:\\a\\b\\", u"C:\\a\\b\\c", u"c.txt", u".txt", u"c"},
      {u"C:\\a\\report.txt", u"C:\\a\\", u"C:\\a\\report", u"report.txt", u".txt", u"report"},
      {u"a.tar.gz", u"", u"a.tar", u"a.tar.gz", u".gz", u"a.tar"},
      {u"C:\\dir.d\\file", u"C:\\dir.d\\", u"C:\\dir.d\\file", u"file", u"", u"file"},
      {u"dir.d\\file", u"dir.d\\", u"dir.d\\file", u"file", u"", u"file"},
      {u"/opt/x/y.tar.gz", u"/opt/x/", u"/opt/x/y.tar", u"y.tar.gz", u".gz", u"y.tar"},
      {u"/index.html", u"/", u"/index", u"index.html", u".html", u"index"},
      {u"/a\\b/c.d", u"/a\\b/", u"/a\\b/c", u"c.d", u".d", u"c"},
      {u"a/", u"a/", u"a/", u"", u"", u""},
      {u".bashrc", u"", u"", u".bashrc", u".bashrc", u""},
      {u"C:", u"C:", u"C:", u"", u"", u""},
      {u"C:name.ext", u"C:", u"C:name", u"name.ext", u".ext", u"name"},
      {u"1:\\x", u"1:\\", u"1:\\x", u"x", u"", u"x"},
      {u"", u"", u"", u"", u"", u""},
  };
  for (const SplitCase& c : cases) {
    SCOPED_TRACE(ToUtf8(c.path));
    EXPECT_EQ(GetFileDirectory(c.path), c.directory);
    EXPECT_EQ(GetFilePathWithoutExt(c.path), c.withoutExtension);
    EXPECT_EQ(GetFileNameWithExt(c.path), c.nameWithExtension);
    EXPECT_EQ(GetFileExtension(c.path), c.extension);
    EXPECT_EQ(GetFileTitle(c.path), c.title);
    // Starting from "stale" proves that the out-parameter overloads overwrite the value rather
    // than append to it.
    std::u16string out = u"stale";
    GetFileDirectory(c.path, out);
    EXPECT_EQ(out, c.directory);
    GetFileNameWithExt(c.path, out);
    EXPECT_EQ(out, c.nameWithExtension);
  }
}

TEST(FilesTest, SeparatorsAreAppendedNatively) {
  const std::pair<std::u16string, std::u16string> cases[] = {
      {u"C:\\a", u"C:\\a/"},   {u"C:\\a\\", u"C:\\a\\"}, {u"", u""},
      {u"/opt/x", u"/opt/x/"}, {u"/opt/x/", u"/opt/x/"}, {u"/", u"/"},
  };
  for (const auto& [path, expected] : cases) EXPECT_EQ(AppendBackslash(path), expected);
  EXPECT_EQ(JoinPath(u"/opt/x", u"y.cfg"), u"/opt/x/y.cfg");
  EXPECT_EQ(JoinPath(u"/opt/x/", u"y.cfg"), u"/opt/x/y.cfg");
  EXPECT_EQ(JoinPath(u"", u"y.cfg"), u"y.cfg");
  EXPECT_EQ(ToNativePath(u"..\\dlls\\qorvknl.so"), u"../dlls/qorvknl.so");
  EXPECT_EQ(ToNativePathBytes(u"a\\\u00E9"), "a/\xC3\xA9");
}

TEST(FilesTest, ExecutableFileAndFolder) {
  const std::u16string exe = GetExeFileName();
  ASSERT_FALSE(exe.empty());
  EXPECT_EQ(exe[0], u'/');
  // Holds only while the test binary is named foundation_tests.
  EXPECT_EQ(GetFileNameWithExt(exe), u"foundation_tests");
  EXPECT_TRUE(CheckFileExists(exe));
  const std::u16string dir = GetExeDir();
  EXPECT_EQ(dir, GetFileDirectory(exe));
  EXPECT_EQ(dir.back(), u'/');
  EXPECT_EQ(JoinPath(dir, u"foundation_tests"), exe);
}

TEST(FilesTest, MakeAbsolutePathNormalises) {
  const std::pair<std::u16string, std::u16string> cases[] = {
      {u"/a/./b/../c", u"/a/c"}, {u"/../x", u"/x"},     {u"/a//b/", u"/a/b/"},
      {u"\\a\\b.ini", u"/a/b.ini"}, {u"/", u"/"},        {u"/a/b/..", u"/a"},
  };
  for (const auto& [path, expected] : cases) EXPECT_EQ(MakeAbsolutePath(path), expected);
  char cwd[4096];
  ASSERT_NE(getcwd(cwd, sizeof cwd), nullptr);
  // A relative path with '\' must match the current folder joined by hand, which checks both the
  // getcwd step and the separator conversion.
  EXPECT_EQ(MakeAbsolutePath(u"rel\\lang.cfg"), MakeAbsolutePath(FromUtf8(cwd) + u"/rel/lang.cfg"));
}

TEST(FilesTest, PathMacrosExpandIgnoringCase) {
  const std::u16string saved = GetProgramFilesDir();
  // The trailing '/' is set on purpose, so the next line checks that it is trimmed.
  SetProgramFilesDir(u"/srv/apps/");
  EXPECT_EQ(GetProgramFilesDir(), u"/srv/apps");
  const std::u16string exeDir = GetExeDir();
  const std::pair<std::u16string, std::u16string> cases[] = {
      {u"{appdir}lang.cfg", exeDir + u"lang.cfg"},
      {u"{AppDir}lang.cfg", exeDir + u"lang.cfg"},
      {u"{pf}/Qorv", u"/srv/apps/Qorv"},
      {u"{PF}/Qorv;{Pf}", u"/srv/apps/Qorv;/srv/apps"},
      {u"{APPDIR}x {pf}", exeDir + u"x /srv/apps"},
      {u"/plain/path", u"/plain/path"},
  };
  for (const auto& [text, expected] : cases) EXPECT_EQ(ExpandPathMacros(text), expected);
  // Restored because the value is process-wide and other tests read it.
  SetProgramFilesDir(saved);
}

class FilesOnDiskTest : public testing::Test {
protected:
  void SetUp() override { ASSERT_TRUE(folder.IsValid()); }
  TestTempFolder folder;
};

TEST_F(FilesOnDiskTest, FileSizes) {
  WriteFileBytes(folder.Bytes("small"), std::string(1234, 's'));
  EXPECT_EQ(GetFileSize64(folder.Text("small")), 1234u);
  EXPECT_EQ(GetFileSize64(folder.Text("missing")), 0u);
  EXPECT_EQ(GetFileSize64(FromUtf8(folder.Path())), 0u);
  // A sparse file of 5 GB: the size does not fit in 32 bits.
  const uint64_t fiveGb = 5ull * 1000 * 1000 * 1000;
  WriteFileBytes(folder.Bytes("big"), "");
  // truncate makes the file sparse, so the test takes no real disk space.
  ASSERT_EQ(truncate(folder.Bytes("big").c_str(), static_cast<off_t>(fiveGb)), 0);
  EXPECT_EQ(GetFileSize64(folder.Text("big")), fiveGb);
}

TEST_F(FilesOnDiskTest, CheckFileExistsTable) {
  WriteFileBytes(folder.Bytes("file.txt"), "x");
  ASSERT_EQ(symlink(folder.Bytes("file.txt").c_str(), folder.Bytes("link").c_str()), 0);
  ASSERT_EQ(symlink(folder.Bytes("gone").c_str(), folder.Bytes("dangling").c_str()), 0);
  const std::pair<std::u16string, bool> cases[] = {
      {folder.Text("file.txt"), true},
      {FromUtf8(folder.Path()) + u"\\file.txt", true},
      {folder.Text("link"), true},
      {folder.Text("dangling"), false},
      {folder.Text("missing"), false},
      {FromUtf8(folder.Path()), false},
      {u"", false},
  };
  for (const auto& [path, expected] : cases) {
    SCOPED_TRACE(ToUtf8(path));
    EXPECT_EQ(CheckFileExists(path), expected);
  }
}

TEST_F(FilesOnDiskTest, ForceDirectoryPathCreatesEveryLevel) {
  const std::u16string root = FromUtf8(folder.Path());
  ASSERT_TRUE(ForceDirectoryPath(root + u"/x/y/z"));
  EXPECT_TRUE(IsFolderAt(folder.Bytes("x/y/z")));
  EXPECT_TRUE(ForceDirectoryPath(root + u"/x/y/z"));  // all exist already
  ASSERT_TRUE(ForceDirectoryPath(root + u"/t/"));       // trailing separator
  EXPECT_TRUE(IsFolderAt(folder.Bytes("t")));
  ASSERT_TRUE(ForceDirectoryPath(root + u"\\p\\q"));   // backslashes
  EXPECT_TRUE(IsFolderAt(folder.Bytes("p/q")));
  ASSERT_TRUE(ForceDirectoryPath(root + u"//m///n"));   // repeated separators
  EXPECT_TRUE(IsFolderAt(folder.Bytes("m/n")));
  // A logs folder beside a program folder, as the log opens it.
  ASSERT_TRUE(ForceDirectoryPath(root + u"/app/bin/..\\logs\\"));
  EXPECT_TRUE(IsFolderAt(folder.Bytes("app/logs")));
}

TEST_F(FilesOnDiskTest, ForceDirectoryPathFailsOnFiles) {
  WriteFileBytes(folder.Bytes("plain"), "x");
  const std::u16string root = FromUtf8(folder.Path());
  // "plain" is a file, so its mkdir reports EEXIST, IsFolder is false, and the whole call fails.
  EXPECT_FALSE(ForceDirectoryPath(root + u"/plain/sub"));
  EXPECT_FALSE(ForceDirectoryPath(root + u"/plain"));
  EXPECT_FALSE(ForceDirectoryPath(u""));
  EXPECT_FALSE(IsFolderAt(folder.Bytes("plain/sub")));
}

TEST_F(FilesOnDiskTest, AtomicWritesReplaceTheWholeFile) {
  const std::string path = folder.Bytes("settings.xml");
  WriteFileBytes(path, "old and longer content");
  ASSERT_EQ(chmod(path.c_str(), 0640), 0);
  ASSERT_TRUE(WriteFileAtomically(FromUtf8(path), "new", 3));
  EXPECT_EQ(ReadFileBytes(path), "new");
  struct stat info {};
  ASSERT_EQ(stat(path.c_str(), &info), 0);
  EXPECT_EQ(info.st_mode & 07777, 0640u);  // an existing file keeps its mode

  // An empty string with count 0 still writes an empty file; the explicit 0600 replaces the 0640
  // kept before.
  ASSERT_TRUE(WriteFileAtomically(FromUtf8(path), "", 0, 0600));
  EXPECT_EQ(ReadFileBytes(path), "");
  ASSERT_EQ(stat(path.c_str(), &info), 0);
  EXPECT_EQ(info.st_mode & 07777, 0600u);

  // mkostemp fails in a missing folder, so nothing is created.
  EXPECT_FALSE(WriteFileAtomically(folder.Text("none/f"), "x", 1));
  // Nothing but the file itself is left in the folder.
  int entries = 0;
  for (const auto& entry : std::filesystem::directory_iterator(folder.Path())) {
    EXPECT_EQ(entry.path().filename(), "settings.xml");
    ++entries;
  }
  EXPECT_EQ(entries, 1);
}

// A file made only where none is: the first writer's content and mode; a
// second writer fails with EEXIST and leaves the file and the folder as
// they were.
TEST_F(FilesOnDiskTest, AtomicCreationNeverReplacesAFile) {
  const std::string path = folder.Bytes("key.dat");
  ASSERT_TRUE(CreateFileAtomically(FromUtf8(path), "first", 5, 0600));
  EXPECT_EQ(ReadFileBytes(path), "first");
  struct stat info {};
  ASSERT_EQ(stat(path.c_str(), &info), 0);
  EXPECT_EQ(info.st_mode & 07777, 0600u);

  // Cleared so that EEXIST below can only come from the second call.
  errno = 0;
  EXPECT_FALSE(CreateFileAtomically(FromUtf8(path), "second", 6, 0600));
  EXPECT_EQ(errno, EEXIST);
  EXPECT_EQ(ReadFileBytes(path), "first");
  int entries = 0;
  for (const auto& entry : std::filesystem::directory_iterator(folder.Path())) {
    EXPECT_EQ(entry.path().filename(), "key.dat");
    ++entries;
  }
  EXPECT_EQ(entries, 1);
}

}  // namespace
