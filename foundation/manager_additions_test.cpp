/*
 * Checks the manager additions against worked values: durations and megabytes as text, the
 * collapsing of paths into {appdir} and {pf} together with their expansion back, ini section
 * filtering and change-only writes on a temporary file, and the error report of the XML save. The
 * path test overrides the program-files folder and restores it at its end. It uses only EXPECT
 * checks, so a failed check does not skip the restore.
 */
#include "foundation/manager_additions.h"

#include <gtest/gtest.h>

#include <filesystem>

#include "foundation/files.h"
#include "foundation/ini.h"
#include "foundation/test_temp_folder.h"
#include "foundation/xml.h"

namespace {

TEST(ManagerAdditionsTest, DurationsLeaveOutZeroParts) {
  // 86400 * 3 + 120 splits into 3 days, 0 hours, 2 minutes and 0 seconds, so only two parts are
  // printed.
  const std::pair<uint64_t, const char16_t*> cases[] = {
      {0, u""},
      {59, u"59 Seconds"},
      {3600, u"1 Hours"},
      {90061, u"1 Days 1 Hours 1 Minutes 1 Seconds"},
      {86400 * 3 + 120, u"3 Days 2 Minutes"},
  };
  for (const auto& [seconds, text] : cases) {
    EXPECT_EQ(CQorvStrings::FormatDuration(seconds), text) << seconds;
  }
}

TEST(ManagerAdditionsTest, MegabytesWithTheAskedDecimals) {
  EXPECT_EQ(FormatMegabytes(2, 0), u"0.00");
  EXPECT_EQ(FormatMegabytes(2, 1572864), u"1.50");
  // 3 * 1048576 + 524288 bytes are 3.5 megabytes, which round half away from zero to "4" with no
  // decimals.
  EXPECT_EQ(FormatMegabytes(0, 3 * 1048576 + 524288), u"4");
}

// Only a whole leading folder becomes its macro, letter case counting.
TEST(ManagerAdditionsTest, CollapsePathMacrosReplacesOnlyAWholeLeadingFolder) {
  // The program-files folder is process-wide state, so it is saved here and put back at the end
  // for other tests.
  const std::u16string saved = GetProgramFilesDir();
  SetProgramFilesDir(u"/opt");
  const std::u16string appDir = GetExeDir();
  std::u16string upper = appDir;
  // An upper-case copy of the program folder must stay unchanged, because letter case counts in
  // the match.
  for (char16_t& c : upper) {
    if (c >= u'a' && c <= u'z') c = static_cast<char16_t>(c - 32);
  }
  // Each row is checked once as a collapse and once as a round trip through ExpandPathMacros, so
  // every collapsed form must expand back to the exact input.
  const struct {
    std::u16string path;
    std::u16string collapsed;
  } cases[] = {
      {u"/elsewhere/kb.rbtdb", u"/elsewhere/kb.rbtdb"},
      {appDir + u"kb.rbtdb", u"{appdir}kb.rbtdb"},
      {appDir + u"data/kb.rbtdb", u"{appdir}data/kb.rbtdb"},
      {upper + u"kb.rbtdb", upper + u"kb.rbtdb"},
      {u"/copy" + appDir + u"kb.rbtdb", u"/copy" + appDir + u"kb.rbtdb"},
      {u"/opt/tamsel/kb.rbtdb", u"{pf}/tamsel/kb.rbtdb"},
      {u"/opt", u"{pf}"},
      {u"/optimal/kb.rbtdb", u"/optimal/kb.rbtdb"},
      {u"/data/OPTions", u"/data/OPTions"},
      {u"/OPT/kb.rbtdb", u"/OPT/kb.rbtdb"},
      {u"/data/opt/kb.rbtdb", u"/data/opt/kb.rbtdb"},
      {u"", u""},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(CollapsePathMacros(c.path), c.collapsed) << ToUtf8(c.path);
    EXPECT_EQ(ExpandPathMacros(CollapsePathMacros(c.path)), c.path) << ToUtf8(c.path);
  }
  // The program folder inside the program-files folder gets "{appdir}".
  const std::u16string parent = GetFileDirectory(appDir.substr(0, appDir.size() - 1));
  SetProgramFilesDir(parent);
  EXPECT_EQ(CollapsePathMacros(appDir + u"kb.rbtdb"), u"{appdir}kb.rbtdb");
  EXPECT_EQ(CollapsePathMacros(parent + u"other/kb.rbtdb"), u"{pf}/other/kb.rbtdb");
  // Without a program-files folder, or with the root as one, nothing else
  // is replaced.
  for (const char16_t* none : {u"", u"/"}) {
    SetProgramFilesDir(none);
    EXPECT_EQ(CollapsePathMacros(u"/opt/tamsel/kb.rbtdb"), u"/opt/tamsel/kb.rbtdb");
  }
  SetProgramFilesDir(saved);
}

// A path of the server list means one file whatever the working folder.
TEST(ManagerAdditionsTest, ProgramPathsAreTakenInTheProgramFolder) {
  // Relative names are taken in the program folder, and backslashes become slashes. {appdir} is
  // expanded, while an absolute path or an empty one comes back unchanged.
  const std::u16string appDir = GetExeDir();
  EXPECT_EQ(ExpandProgramPath(u"kb.rbtdb"), appDir + u"kb.rbtdb");
  EXPECT_EQ(ExpandProgramPath(u"data\\kb.rbtdb"), appDir + u"data/kb.rbtdb");
  EXPECT_EQ(ExpandProgramPath(u"{appdir}kb.rbtdb"), appDir + u"kb.rbtdb");
  EXPECT_EQ(ExpandProgramPath(u"/srv/kb.rbtdb"), u"/srv/kb.rbtdb");
  EXPECT_EQ(ExpandProgramPath(u""), u"");
}

TEST(ManagerAdditionsTest, IniSectionsWithKeyAndWritesOnlyWhenChanged) {
  TestTempFolder folder;
  const std::string path = folder.Bytes("lang.ini");
  // Three sections, of which [Broken] has no Name key.
  WriteFileBytes(path, "[English]\nName=English\n[Broken]\nCaption=x\n[Chinese]\nName=Chinese\n");
  CQorvIniFile ini(false);
  std::vector<std::u16string> sections{u"stale"};
  // Before Open, the call returns early and the stale entry stays in the list.
  ini.ReadSectionsWithKey(sections, u"Name");
  EXPECT_EQ(sections, (std::vector<std::u16string>{u"stale"})) << "no file open: nothing done";
  ASSERT_TRUE(ini.Open(FromUtf8(path)));
  ini.ReadSectionsWithKey(sections, u"Name");
  EXPECT_EQ(sections, (std::vector<std::u16string>{u"English", u"Chinese"}));
  // An empty key keeps all three sections, including [Broken].
  ini.ReadSectionsWithKey(sections, u"");
  EXPECT_EQ(sections.size(), 3u);

  // The file's time and bytes are taken here, so a write of an equal value can be shown to change
  // neither.
  const auto written = std::filesystem::last_write_time(path);
  const std::string before = ReadFileBytes(path);
  ini.WriteStringIfChanged(u"English", u"Name", u"English");
  EXPECT_FALSE(ini.IsModified());
  EXPECT_EQ(ReadFileBytes(path), before);
  EXPECT_EQ(std::filesystem::last_write_time(path), written);
  // The value differs only in letter case, and it still counts as changed.
  ini.WriteStringIfChanged(u"English", u"Name", u"english");
  EXPECT_TRUE(ini.IsModified()) << "compared case-sensitively";
  // A section and key that do not yet exist are written and read back from the open file.
  ini.WriteStringIfChanged(u"Default", u"lang", u"chs");
  EXPECT_EQ(ini.ReadString(u"Default", u"lang", u""), u"chs");
  ini.Close();
}

TEST(ManagerAdditionsTest, XmlSaveToFileReportsAFailedWrite) {
  TestTempFolder folder;
  CQorvTinyXmlDoc doc(u"UTF-8", false);
  tinyxml2::XMLElement* root = nullptr;
  ASSERT_TRUE(doc.AddRootElement(u"servers", root));
  std::u16string error;
  ASSERT_TRUE(doc.SaveToFile(folder.Text("out.xml"), error)) << ToUtf8(error);
  EXPECT_EQ(ReadFileBytes(folder.Bytes("out.xml")).rfind("<?xml", 0), 0u);
  // A subfolder that does not exist makes the file open fail after serialisation succeeded.
  EXPECT_FALSE(doc.SaveToFile(folder.Text("missing/out.xml"), error));
  EXPECT_EQ(error, u"Save XML to file failed.");
}

}  // namespace
