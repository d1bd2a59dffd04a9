// Loads Plugwell.so by path, as the database server does, and calls it only
// through its two exports.
#include <dlfcn.h>
#include <gtest/gtest.h>

#include <set>
#include <string>

#include "foundation/datetime.h"
#include "foundation/files.h"
#include "foundation/locale.h"
#include "foundation/test_elf_exports.h"
#include "foundation/test_temp_folder.h"
#include "plugin/lunar_calendar.h"
#include "plugin/plugwell_api.h"

namespace {

class PlugwellModuleTest : public ::testing::Test {
protected:
  void SetUp() override {
    m_handle = dlopen(QORV_PLUGWELL_PATH, RTLD_NOW | RTLD_LOCAL);
    ASSERT_NE(m_handle, nullptr) << dlerror();
    m_translate = reinterpret_cast<PFN_QorvPlugin_Translate>(dlsym(m_handle, "Translate"));
    m_free = reinterpret_cast<PFN_QorvPlugin_TranslateFree>(dlsym(m_handle, "TranslateFree"));
    ASSERT_NE(m_translate, nullptr);
    ASSERT_NE(m_free, nullptr);
  }
  void TearDown() override {
    if (m_handle != nullptr) dlclose(m_handle);
  }

  // The answer as a text, given back to the plug-in; "<null>" for none.
  std::u16string Call(CQorvLocale* locale, const char16_t* keyword) {
    char16_t* text = m_translate(locale, keyword);
    if (text == nullptr) return u"<null>";
    std::u16string copy(text);
    m_free(text);
    return copy;
  }

  void* m_handle = nullptr;
  PFN_QorvPlugin_Translate m_translate = nullptr;
  PFN_QorvPlugin_TranslateFree m_free = nullptr;
};

TEST(PlugwellModuleExportsTest, ExportsExactlyTheContract) {
  const std::set<std::string> expected = {"Translate", "TranslateFree"};
  EXPECT_EQ(ExportedSymbols(QORV_PLUGWELL_PATH), expected);
  EXPECT_EQ(std::string(QORV_PLUGWELL_PATH).substr(std::string(QORV_PLUGWELL_PATH).rfind('/')), "/Plugwell.so");
}

TEST_F(PlugwellModuleTest, AnswersTodayThroughTheCallersLocale) {
  CQorvLocale locale;
  locale.SetDefaultLanguage(u"enu");
  // Read the date on both sides of the call, in case midnight passes.
  const std::u16string before = FormatDateTimeText(Now()).substr(0, 10);
  const std::u16string date = Call(&locale, u"getdate");
  const std::u16string after = FormatDateTimeText(Now()).substr(0, 10);
  EXPECT_TRUE(date == before || date == after) << ToUtf8(date);

  const std::u16string time = Call(&locale, u"gettime");
  ASSERT_EQ(time.size(), 8u) << ToUtf8(time);
  EXPECT_EQ(time[2], u':');
  EXPECT_EQ(time[5], u':');
  EXPECT_EQ(Call(&locale, u"getdatetime").size(), 19u);
  EXPECT_NE(Call(&locale, u"getweek"), u"<null>");

  std::u16string lunar;
  CQorvLunarCalendar().ToLunarText(lunar);
  EXPECT_EQ(Call(&locale, u"getlunar"), lunar.empty() ? u"<null>" : lunar);

  // A table of the caller's language changes the pattern.
  TestTempFolder folder;
  ASSERT_TRUE(folder.IsValid());
  WriteFileBytes(folder.Bytes("chs.txt"), "DateTime->yyyy-mm-dd=yyyy/mm/dd (chs)\n");
  ASSERT_TRUE(locale.LoadLanguageFile(u"chs", false, folder.Text("chs.txt")));
  locale.SetDefaultLanguage(u"chs");
  const std::u16string chs = Call(&locale, u"getdate");
  ASSERT_EQ(chs.size(), 16u) << ToUtf8(chs);
  EXPECT_EQ(chs.substr(4, 1), u"/");
  EXPECT_EQ(chs.substr(10), u" (chs)");
}

TEST_F(PlugwellModuleTest, RefusesWhatItDoesNotKnow) {
  CQorvLocale locale;
  EXPECT_EQ(Call(&locale, u"GetDate"), u"<null>");
  EXPECT_EQ(Call(&locale, u"geturl"), u"<null>");
  EXPECT_EQ(Call(&locale, u""), u"<null>");
  EXPECT_EQ(Call(&locale, nullptr), u"<null>");
  EXPECT_EQ(Call(nullptr, u"getlunar"), u"<null>");
  EXPECT_EQ(Call(nullptr, u"getdate"), u"<null>");
  m_free(nullptr);  // ignored
}

// The plug-in keeps its own locale and log: loading and unloading it leaves
// the host's alone, and its log lands in the logs folder beside the host's
// program folder.
TEST(PlugwellModuleLifeTest, KeepsItsOwnGlobals) {
  QorvLocaleStart();
  CQorvLocale* hostLocale = g_QorvLocale;
  hostLocale->SetDefaultLanguage(u"host");
  const std::string logPath = ToUtf8(MakeAbsolutePath(GetExeDir() + u"../logs/Plugwell.log"));
  void* handle = dlopen(QORV_PLUGWELL_PATH, RTLD_NOW | RTLD_LOCAL);
  ASSERT_NE(handle, nullptr) << dlerror();
  EXPECT_EQ(g_QorvLocale, hostLocale);
  EXPECT_EQ(hostLocale->GetCurrentLanguage(), u"host");
  dlclose(handle);
  EXPECT_EQ(g_QorvLocale, hostLocale);
  EXPECT_EQ(hostLocale->GetCurrentLanguage(), u"host");
  QorvLocaleEnd();
  const std::string log = ReadFileBytes(logPath);
  EXPECT_NE(log.find("#Software: Plugwell"), std::string::npos) << logPath;
  EXPECT_NE(log.find("#Version: 1.0"), std::string::npos);
}

}  // namespace
