/*
 * Tests the base binding against the test libraries in QORV_FAKE_DLLS_DIR, one variant per case:
 * complete, lacking one export, lacking QORDllEnd, or with a failing QORDllInit. FakeLibraryHold
 * opens a variant from the test itself, so the binding's dlopen shares the same loaded copy and
 * the counters the test gave it. That also keeps the counters readable after the binding unloads.
 * FakeBinding adds two entry points, so partial binding can be observed. IsResident confirms that
 * a failed Load leaves the library closed when no hold keeps it open.
 */
#include "foundation/dll_interface.h"

#include <dlfcn.h>
#include <gtest/gtest.h>

#include <string>

#include "foundation/files.h"
#include "foundation/strings.h"

namespace {

// The stand-in libraries of foundation/testlibs.
std::string FakePathBytes(const std::string& variant) {
  return std::string(QORV_FAKE_DLLS_DIR) + "/qorv_fake_" + variant + ".so";
}
std::u16string FakePath(const std::string& variant) {
  return FromUtf8(FakePathBytes(variant));
}

// Whether the library at path is loaded in the process at all.
bool IsResident(const std::string& path) {
  // RTLD_NOLOAD returns a handle only if the library is already loaded and never loads it. The
  // handle raises the reference count, so it is closed again at once.
  void* handle = dlopen(path.c_str(), RTLD_NOW | RTLD_NOLOAD);
  if (handle == nullptr) {
    return false;
  }
  dlclose(handle);
  return true;
}

// Keeps a stand-in library resident for a test and counts its QORDllInit
// and QORDllEnd calls, whoever loads it.
class FakeLibraryHold {
public:
  explicit FakeLibraryHold(const std::string& variant)
      : m_handle(dlopen(FakePathBytes(variant).c_str(), RTLD_NOW | RTLD_LOCAL)) {
    if (m_handle != nullptr) {
      auto setCounters =
          reinterpret_cast<void (*)(int*, int*)>(dlsym(m_handle, "FakeSetCounters"));
      if (setCounters != nullptr) {
        // The library increments these two counters from then on, whichever handle called it.
        setCounters(&initCalls, &endCalls);
      }
    }
  }
  ~FakeLibraryHold() {
    if (m_handle != nullptr) {
      auto setCounters =
          reinterpret_cast<void (*)(int*, int*)>(dlsym(m_handle, "FakeSetCounters"));
      if (setCounters != nullptr) {
        // The counters are detached before close, so the library keeps no pointers to this
        // object's fields.
        setCounters(nullptr, nullptr);
      }
      dlclose(m_handle);
    }
  }
  FakeLibraryHold(const FakeLibraryHold&) = delete;
  FakeLibraryHold& operator=(const FakeLibraryHold&) = delete;

  bool IsValid() const { return m_handle != nullptr; }

  int initCalls = 0;
  int endCalls = 0;

private:
  void* m_handle;
};

// A binding with two entry points of its own, FakeFirst and FakeSecond.
class FakeBinding : public CQorvDllInterface {
public:
  // In this constructor the object is already a FakeBinding, so the virtual call reaches
  // FakeBinding's own ResetFunctions.
  FakeBinding() { ResetFunctions(); }
  // Unloading here, while FakeBinding still exists, lets Release null m_FakeFirst and m_FakeSecond
  // through the override.
  ~FakeBinding() override { Unload(); }

  bool BindFunctions() override {
    // The && stops at the first missing export, but m_FakeFirst may already be set by then.
    return BindEntry(m_FakeFirst, "FakeFirst") && BindEntry(m_FakeSecond, "FakeSecond");
  }
  void ResetFunctions() override {
    m_FakeFirst = nullptr;
    m_FakeSecond = nullptr;
  }

  int (*m_FakeFirst)() = nullptr;
  int (*m_FakeSecond)() = nullptr;
};

void ExpectUnloaded(const FakeBinding& binding) {
  EXPECT_FALSE(binding.IsLoaded());
  EXPECT_EQ(binding.m_GetDllVersion, nullptr);
  EXPECT_EQ(binding.m_GetDllDescription, nullptr);
  EXPECT_EQ(binding.m_QORDllInit, nullptr);
  EXPECT_EQ(binding.m_QORDllEnd, nullptr);
  EXPECT_EQ(binding.m_FakeFirst, nullptr);
  EXPECT_EQ(binding.m_FakeSecond, nullptr);
}

TEST(DllInterfaceTest, NewBindingIsUnloaded) {
  FakeBinding binding;
  ExpectUnloaded(binding);
  binding.Unload();  // nothing to do
  ExpectUnloaded(binding);
}

TEST(DllInterfaceTest, LoadBindsEverythingAndRunsInitAndEnd) {
  FakeLibraryHold hold("full");
  ASSERT_TRUE(hold.IsValid());
  FakeBinding binding;
  std::u16string error = u"old";
  // A non-empty error shows that a successful Load empties it.
  ASSERT_TRUE(binding.Load(FakePath("full"), error));
  EXPECT_EQ(error, u"");
  EXPECT_EQ(binding.GetPath(), FakePath("full"));
  EXPECT_TRUE(binding.IsLoaded());
  // The full variant has both QORDllInit and QORDllEnd, so init ran exactly once.
  EXPECT_EQ(hold.initCalls, 1);
  EXPECT_EQ(hold.endCalls, 0);
  ASSERT_NE(binding.m_FakeFirst, nullptr);
  ASSERT_NE(binding.m_FakeSecond, nullptr);
  EXPECT_EQ(binding.m_FakeFirst(), 1);
  EXPECT_EQ(binding.m_FakeSecond(), 2);
  int major = 0;
  // Minor starts at -1, so a written 0 can be seen.
  int minor = -1;
  binding.m_GetDllVersion(&major, &minor);
  EXPECT_EQ(major, 1);
  EXPECT_EQ(minor, 0);
  EXPECT_STREQ(binding.m_GetDllDescription(), "Fake library.\nFor the binding tests.");

  binding.Unload();
  EXPECT_EQ(hold.initCalls, 1);
  EXPECT_EQ(hold.endCalls, 1);
  ExpectUnloaded(binding);
  // Unload clears the entry points but keeps the path.
  EXPECT_EQ(binding.GetPath(), FakePath("full"));
}

TEST(DllInterfaceTest, SecondLoadWhileLoadedChangesNothing) {
  FakeLibraryHold hold("full");
  ASSERT_TRUE(hold.IsValid());
  FakeBinding binding;
  std::u16string error;
  ASSERT_TRUE(binding.Load(FakePath("full"), error));
  error = u"kept";
  // The second Load returns true without trying the bogus path.
  EXPECT_TRUE(binding.Load(u"/no/such/library.so", error));
  EXPECT_EQ(error, u"kept");
  EXPECT_EQ(binding.GetPath(), FakePath("full"));
  EXPECT_EQ(hold.initCalls, 1);
}

TEST(DllInterfaceTest, MissingFileFailsThenAValidPathLoads) {
  FakeBinding binding;
  const std::u16string missing = FromUtf8(std::string(QORV_FAKE_DLLS_DIR) + "/absent.so");
  std::u16string error;
  EXPECT_FALSE(binding.Load(missing, error));
  EXPECT_EQ(error, u"Load file " + missing + u" error.");
  EXPECT_EQ(binding.GetPath(), missing);
  ExpectUnloaded(binding);

  // A failed Load leaves the binding ready for a fresh Load with the same error string.
  EXPECT_TRUE(binding.Load(FakePath("full"), error));
  EXPECT_EQ(error, u"");
  EXPECT_TRUE(binding.IsLoaded());
  EXPECT_NE(binding.m_FakeSecond, nullptr);
}

// Each failure after the library opened leaves it closed and nothing bound.
TEST(DllInterfaceTest, MissingExportsFailWithTheirMessages) {
  struct Case {
    const char* variant;
    const char16_t* messageStart;
  };
  const Case cases[] = {
      {"no_version", u"Load module function GetDllVersion error in file "},
      {"no_description", u"Load module function GetDllDescription error in file "},
      {"no_second", u"Load module functions error in file "},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.variant);
    FakeBinding binding;
    std::u16string error;
    EXPECT_FALSE(binding.Load(FakePath(c.variant), error));
    EXPECT_EQ(error, c.messageStart + FakePath(c.variant) + u".");
    ExpectUnloaded(binding);
    // No hold is used in this loop, so the library not being resident shows that Release closed
    // it.
    EXPECT_FALSE(IsResident(FakePathBytes(c.variant)));
  }
}

TEST(DllInterfaceTest, LibraryLackingOneEntryPointIsNotHalfBound) {
  // FakeFirst is found before FakeSecond is missed; it must not stay bound.
  FakeLibraryHold hold("no_second");
  ASSERT_TRUE(hold.IsValid());
  FakeBinding binding;
  std::u16string error;
  EXPECT_FALSE(binding.Load(FakePath("no_second"), error));
  EXPECT_EQ(error, u"Load module functions error in file " + FakePath("no_second") + u".");
  ExpectUnloaded(binding);
  EXPECT_EQ(hold.initCalls, 0);  // nothing runs in a library that failed to bind
  EXPECT_EQ(hold.endCalls, 0);
}

TEST(DllInterfaceTest, LibraryWithoutEndIsUsedWithoutInit) {
  FakeLibraryHold hold("no_end");
  ASSERT_TRUE(hold.IsValid());
  FakeBinding binding;
  std::u16string error;
  ASSERT_TRUE(binding.Load(FakePath("no_end"), error));
  EXPECT_NE(binding.m_QORDllInit, nullptr);
  EXPECT_EQ(binding.m_QORDllEnd, nullptr);
  // QORDllInit is bound but not run, because QORDllEnd is missing.
  EXPECT_EQ(hold.initCalls, 0);
  binding.Unload();
  EXPECT_EQ(hold.initCalls, 0);
  EXPECT_EQ(hold.endCalls, 0);
  ExpectUnloaded(binding);
}

TEST(DllInterfaceTest, FailedInitUnloadsWithoutEnd) {
  FakeLibraryHold hold("init_fails");
  ASSERT_TRUE(hold.IsValid());
  FakeBinding binding;
  std::u16string error;
  EXPECT_FALSE(binding.Load(FakePath("init_fails"), error));
  EXPECT_EQ(error, u"Run QORDllInit function error.");
  // Init ran once and returned 0, so Load failed without calling QORDllEnd.
  EXPECT_EQ(hold.initCalls, 1);
  EXPECT_EQ(hold.endCalls, 0);
  ExpectUnloaded(binding);
}

TEST(DllInterfaceTest, DestructionUnloads) {
  FakeLibraryHold hold("full");
  ASSERT_TRUE(hold.IsValid());
  {
    FakeBinding binding;
    std::u16string error;
    ASSERT_TRUE(binding.Load(FakePath("full"), error));
  }
  EXPECT_EQ(hold.initCalls, 1);
  EXPECT_EQ(hold.endCalls, 1);
}

TEST(DllInterfaceTest, BaseBindingNeedsOnlyTheCommonExports) {
  // The base BindFunctions binds nothing, so a library lacking FakeSecond still loads.
  CQorvDllInterface binding;
  std::u16string error;
  ASSERT_TRUE(binding.Load(FakePath("no_second"), error));
  EXPECT_TRUE(binding.IsLoaded());
  binding.Unload();
  EXPECT_FALSE(binding.IsLoaded());
  // Without a hold, Unload's dlclose removes the library from the process.
  EXPECT_FALSE(IsResident(FakePathBytes("no_second")));
}

TEST(DllInterfaceTest, LoadByNameJoinsTheFolder) {
  FakeBinding binding;
  std::u16string error;
  const std::u16string folder = FromUtf8(QORV_FAKE_DLLS_DIR);
  ASSERT_TRUE(binding.LoadByName(u"qorv_fake_full.so", error, folder));
  EXPECT_EQ(binding.GetPath(), folder + u"/qorv_fake_full.so");

  // Without a folder: "../dlls/" beside the program.
  FakeBinding other;
  EXPECT_FALSE(other.LoadByName(u"qorv_fake_full.so", error));
  // The default folder is GetQorvDllFolder, which already ends in '/', so the file name is
  // appended directly.
  EXPECT_EQ(other.GetPath(), GetQorvDllFolder() + u"qorv_fake_full.so");
  EXPECT_EQ(error, u"Load file " + other.GetPath() + u" error.");
}

TEST(DllInterfaceTest, DllFolderLiesBesideTheProgramFolder) {
  const std::u16string exeDir = GetExeDir();  // ".../<program folder>/"
  // Dropping the trailing '/' makes GetFileDirectory return the parent of the program's folder.
  const std::u16string parent = GetFileDirectory(exeDir.substr(0, exeDir.size() - 1));
  EXPECT_EQ(GetQorvDllFolder(), parent + u"dlls/");
}

}  // namespace
