// The plug-in manager with real libraries: the test plug-ins and Plugwell.so
// copied into a plug-ins folder of the test's own, loaded with dlopen as
// the database server loads them.
#include "dbserver/plugins/robot_plugin_manager.h"

#include <dlfcn.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "foundation/locale.h"
#include "foundation/strings.h"
#include "foundation/test_temp_folder.h"
#include "plugin/lunar_calendar.h"

namespace {

namespace fs = std::filesystem;

class RobotPluginManagerTest : public ::testing::Test {
protected:
  void SetUp() override {
    ASSERT_TRUE(m_folder.IsValid());
    for (const char* name : {"TestPlug.so", "nofree.so", "notaplugin.so"}) {
      fs::copy_file(fs::path(QORV_TEST_PLUGINS_DIR) / name, fs::path(m_folder.Path()) / name);
    }
    fs::copy_file(fs::path(QORV_STAGE_PLUGINS_DIR) / "Plugwell.so",
                  fs::path(m_folder.Path()) / "Plugwell.so");
    m_locale.SetDefaultLanguage(u"enu");
  }

  std::u16string Folder() const { return FromUtf8(m_folder.Path()) + u"/"; }
  // Whether the process holds the library of the folder loaded.
  bool IsLoaded(const std::string& file) const {
    void* handle = dlopen((m_folder.Path() + "/" + file).c_str(), RTLD_NOW | RTLD_NOLOAD);
    if (handle == nullptr) return false;
    dlclose(handle);
    return true;
  }

  TestTempFolder m_folder;
  CQorvLocale m_locale;
};

TEST_F(RobotPluginManagerTest, NamesAreSplitAtTheFirstAt) {
  CRobotPluginManager manager(Folder());
  manager.SetLocale(&m_locale);
  std::u16string value = u"x";
  // Nothing before or after the "@", or no "@": false before any load.
  for (const char16_t* name : {u"hello", u"@TestPlug.so", u"hello@", u"", u"@"}) {
    EXPECT_FALSE(manager.GetValue(name, value)) << ToUtf8(name);
  }
  EXPECT_EQ(manager.GetLoadAttempts(), 0);
  // The plug-in part is everything after the first "@", further ones included.
  fs::copy_file(fs::path(m_folder.Path()) / "TestPlug.so", fs::path(m_folder.Path()) / "x@y.so");
  ASSERT_TRUE(manager.GetValue(u"hello@X@Y.so", value));
  EXPECT_EQ(value, u"Hello, enu");
}

TEST_F(RobotPluginManagerTest, OneItemPerLowerCasedName) {
  CRobotPluginManager manager(Folder());
  manager.SetLocale(&m_locale);
  std::u16string value;
  ASSERT_TRUE(manager.GetValue(u"hello@TestPlug.so", value));
  EXPECT_EQ(value, u"Hello, enu");
  ASSERT_TRUE(manager.GetValue(u"hello@TESTPLUG.SO", value));
  ASSERT_TRUE(manager.GetValue(u"hello@testplug.so", value));
  EXPECT_EQ(manager.GetLoadAttempts(), 1);
  EXPECT_EQ(manager.GetLoadedCount(), 1);
  // The command keeps its case: the plug-in knows "hello" only.
  EXPECT_FALSE(manager.GetValue(u"HELLO@testplug.so", value));
  // An unknown command leaves the library loaded.
  EXPECT_FALSE(manager.GetValue(u"nothing@testplug.so", value));
  EXPECT_EQ(manager.GetLoadedCount(), 1);
  EXPECT_TRUE(IsLoaded("TestPlug.so"));
  // The caller's locale reaches the plug-in.
  m_locale.SetDefaultLanguage(u"chs");
  ASSERT_TRUE(manager.GetValue(u"hello@testplug.so", value));
  EXPECT_EQ(value, u"Hello, chs");
  manager.FreeAll();
  EXPECT_EQ(manager.GetLoadedCount(), 0);
  EXPECT_FALSE(IsLoaded("TestPlug.so"));
  // Loaded again on the next variable.
  ASSERT_TRUE(manager.GetValue(u"hello@testplug.so", value));
  EXPECT_EQ(manager.GetLoadAttempts(), 2);
}

TEST_F(RobotPluginManagerTest, WindowsNamesFindTheLinuxLibrary) {
  CRobotPluginManager manager(Folder());
  manager.SetLocale(&m_locale);
  std::u16string value;
  for (const char16_t* name : {u"hello@testplug.dll", u"hello@TestPlug", u"hello@testplug.so"}) {
    EXPECT_TRUE(manager.GetValue(name, value)) << ToUtf8(name);
  }
  EXPECT_FALSE(manager.GetValue(u"hello@testplug.exe", value));
  EXPECT_FALSE(manager.GetValue(u"hello@missing.dll", value));
}

TEST_F(RobotPluginManagerTest, RefusedNamesAreNeverLoaded) {
  // A copy of the test plug-in outside the plug-ins folder.
  TestTempFolder outside;
  fs::copy_file(fs::path(m_folder.Path()) / "TestPlug.so", fs::path(outside.Path()) / "out.so");
  fs::create_directory(fs::path(m_folder.Path()) / "sub");
  fs::copy_file(fs::path(m_folder.Path()) / "TestPlug.so",
                fs::path(m_folder.Path()) / "sub" / "in.so");
  CRobotPluginManager manager(Folder());
  manager.SetLocale(&m_locale);
  std::u16string value;
  const std::u16string outsideName = u"hello@../" + FromUtf8(fs::path(outside.Path()).filename().string()) + u"/out.so";
  const std::u16string names[] = {outsideName,
                                  u"hello@" + FromUtf8(outside.Path()) + u"/out.so",
                                  u"hello@sub/in.so",
                                  u"hello@sub\\in.so",
                                  u"hello@..",
                                  u"hello@a..b.so",
                                  std::u16string(u"hello@TestPlug.so\0x", 19)};
  for (const std::u16string& name : names) {
    EXPECT_FALSE(manager.GetValue(name, value)) << ToUtf8(name);
  }
  EXPECT_EQ(manager.GetLoadAttempts(), 0);
  EXPECT_FALSE(CRobotPluginManager::IsPluginNameAllowed(u""));
  EXPECT_TRUE(CRobotPluginManager::IsPluginNameAllowed(u"plugwell.dll"));
}

TEST_F(RobotPluginManagerTest, BrokenLibrariesAreUnloadedAndNotRegistered) {
  WriteFileBytes(m_folder.Bytes("junk.so"), "not a library");
  CRobotPluginManager manager(Folder());
  manager.SetLocale(&m_locale);
  std::u16string value;
  for (const char16_t* name : {u"hello@nofree.so", u"hello@notaplugin.so", u"hello@junk.so"}) {
    EXPECT_FALSE(manager.GetValue(name, value)) << ToUtf8(name);
  }
  EXPECT_EQ(manager.GetLoadedCount(), 0);
  EXPECT_FALSE(IsLoaded("nofree.so"));
  EXPECT_FALSE(IsLoaded("notaplugin.so"));
  // A failed load leaves nothing behind: the next variable tries again.
  EXPECT_FALSE(manager.GetValue(u"hello@nofree.so", value));
  EXPECT_EQ(manager.GetLoadAttempts(), 4);

  CRobotPluginItem item(Folder());
  EXPECT_FALSE(item.Load(u"nofree.so"));
  EXPECT_FALSE(item.IsLoaded());
  EXPECT_FALSE(item.Call(&m_locale, u"hello", value));
  EXPECT_TRUE(item.Unload());
}

TEST_F(RobotPluginManagerTest, WithoutALocaleThePluginAnswersNothing) {
  ASSERT_EQ(g_QorvLocale, nullptr);
  CRobotPluginManager manager(Folder());
  std::u16string value;
  EXPECT_FALSE(manager.GetValue(u"hello@testplug.so", value));
  EXPECT_FALSE(manager.GetValue(u"getdate@plugwell.dll", value));
  // The program's locale is used once it exists.
  QorvLocaleStart();
  g_QorvLocale->SetDefaultLanguage(u"prog");
  EXPECT_TRUE(manager.GetValue(u"hello@testplug.so", value));
  EXPECT_EQ(value, u"Hello, prog");
  manager.FreeAll();
  QorvLocaleEnd();
}

// Many threads expand variables of one plug-in at once, the first of them
// loading it: one item is registered and no two calls run inside it at once.
TEST_F(RobotPluginManagerTest, ConcurrentFirstLoadsAndSerialisedCalls) {
  CRobotPluginManager manager(Folder());
  manager.SetLocale(&m_locale);
  constexpr int kThreads = 8;
  std::vector<std::u16string> values(kThreads);
  std::vector<int> results(kThreads, -1);
  std::vector<std::thread> threads;
  for (int i = 0; i < kThreads; ++i) {
    threads.emplace_back([&, i] {
      results[i] = manager.GetValue(i % 2 ? u"slow@TestPlug.so" : u"slow@testplug.SO", values[i]);
    });
  }
  for (auto& thread : threads) thread.join();
  for (int i = 0; i < kThreads; ++i) {
    EXPECT_EQ(results[i], 1) << i;
    EXPECT_EQ(values[i], u"alone") << i;
  }
  EXPECT_EQ(manager.GetLoadedCount(), 1);
  EXPECT_GE(manager.GetLoadAttempts(), 1);
}

TEST_F(RobotPluginManagerTest, PlugwellAnswersThroughTheManager) {
  CRobotPluginManager manager(Folder());
  manager.SetLocale(&m_locale);
  std::u16string value;
  std::u16string lunar;
  CQorvLunarCalendar().ToLunarText(lunar);
  ASSERT_TRUE(manager.GetValue(u"getlunar@plugwell.dll", value));
  EXPECT_EQ(value, lunar);
  ASSERT_TRUE(manager.GetValue(u"getdate@PlugWell.dll", value));
  EXPECT_EQ(value.size(), 10u);
  EXPECT_EQ(manager.GetLoadedCount(), 1);
  EXPECT_FALSE(manager.GetValue(u"GetDate@plugwell.dll", value));
}

}  // namespace
