#include "foundation/manager_additions.h"

#include <gtest/gtest.h>

#include <filesystem>

#include "foundation/files.h"
#include "foundation/ini.h"
#include "foundation/test_temp_folder.h"
#include "foundation/xml.h"

namespace {

TEST(ManagerAdditionsTest, DurationsLeaveOutZeroParts) {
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
  EXPECT_EQ(FormatMegabytes(0, 3 * 1048576 + 524288), u"4");
}

TEST(ManagerAdditionsTest, CollapsePathMacrosIsTheInverseOfExpand) {
  EXPECT_EQ(CollapsePathMacros(u"/elsewhere/kb.rbtdb"), u"/elsewhere/kb.rbtdb");
  const std::u16string appDir = GetExeDir();
  std::u16string upper = appDir;
  for (char16_t& c : upper) {
    if (c >= u'a' && c <= u'z') c = static_cast<char16_t>(c - 32);
  }
  EXPECT_EQ(CollapsePathMacros(upper + u"kb.rbtdb"), u"{appdir}kb.rbtdb");
  EXPECT_EQ(ExpandPathMacros(CollapsePathMacros(appDir + u"kb.rbtdb")), appDir + u"kb.rbtdb");
}

TEST(ManagerAdditionsTest, IniSectionsWithKeyAndWritesOnlyWhenChanged) {
  TestTempFolder folder;
  const std::string path = folder.Bytes("lang.ini");
  WriteFileBytes(path, "[English]\nName=English\n[Broken]\nCaption=x\n[Chinese]\nName=Chinese\n");
  CQorvIniFile ini(false);
  std::vector<std::u16string> sections{u"stale"};
  ini.ReadSectionsWithKey(sections, u"Name");
  EXPECT_EQ(sections, (std::vector<std::u16string>{u"stale"})) << "no file open: nothing done";
  ASSERT_TRUE(ini.Open(FromUtf8(path)));
  ini.ReadSectionsWithKey(sections, u"Name");
  EXPECT_EQ(sections, (std::vector<std::u16string>{u"English", u"Chinese"}));
  ini.ReadSectionsWithKey(sections, u"");
  EXPECT_EQ(sections.size(), 3u);

  const auto written = std::filesystem::last_write_time(path);
  const std::string before = ReadFileBytes(path);
  ini.WriteStringIfChanged(u"English", u"Name", u"English");
  EXPECT_FALSE(ini.IsModified());
  EXPECT_EQ(ReadFileBytes(path), before);
  EXPECT_EQ(std::filesystem::last_write_time(path), written);
  ini.WriteStringIfChanged(u"English", u"Name", u"english");
  EXPECT_TRUE(ini.IsModified()) << "compared case-sensitively";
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
  EXPECT_FALSE(doc.SaveToFile(folder.Text("missing/out.xml"), error));
  EXPECT_EQ(error, u"Save XML to file failed.");
}

}  // namespace
