/*
 * Tests the kernel binding in three settings. With nothing loaded, every wrapper must fail and
 * clear its output. With the staged kernel library loaded, digests are checked against an MD5 unit
 * compiled into the test, and scrambled texts must round-trip and match stored fixtures. The third
 * setting covers the process-wide stored-password key and the global binding's hooks. Tests that
 * need the built library skip themselves when the build does not define its macro. Because the key
 * is global, StoredPasswordKeyTest restores the default in TearDown, and the fixture test first
 * asserts that the default is in force.
 */
#include "foundation/dll_knl.h"

#include <dlfcn.h>
#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "foundation/library_hooks.h"
#include "foundation/stream.h"
#include "foundation/strings.h"
#include "foundation/test_temp_folder.h"
#include "support/knl/md5.h"

namespace {

// The folder comes from a build macro and is passed to LoadByName, so loading does not depend on
// the library search path.
const std::u16string kStageDlls = FromUtf8(QORV_STAGE_DLLS_DIR);

// The expected digest of a text, from the kernel library's MD5 unit compiled
// into this test program (not through the binding).
std::string ExpectedMd5(const std::string& utf8) {
  char out[33] = {};
  Md5HexDigest(utf8.data(), utf8.size(), out);
  return out;
}

// Used with QORV_DLL_KNL_ENTRY_POINTS, these expand to one expectation per listed entry point,
// each message naming the entry.
#define QORV_EXPECT_NULL_ENTRY(name) EXPECT_EQ(binding.m_##name, nullptr) << #name;
#define QORV_EXPECT_BOUND_ENTRY(name) EXPECT_NE(binding.m_##name, nullptr) << #name;

void ExpectNothingBound(const CQorvDllKnl& binding) {
  EXPECT_FALSE(binding.IsLoaded());
  EXPECT_EQ(binding.m_GetDllVersion, nullptr);
  EXPECT_EQ(binding.m_GetDllDescription, nullptr);
  EXPECT_EQ(binding.m_QORDllInit, nullptr);
  EXPECT_EQ(binding.m_QORDllEnd, nullptr);
  QORV_DLL_KNL_ENTRY_POINTS(QORV_EXPECT_NULL_ENTRY)
}

// Order matters as well as count, because the binding resolves names by position.
TEST(DllKnlNamesTest, BindsTheLibrarysExportsInItsOrder) {
  int32_t count = 0;
  const char* const* names = CQorvDllKnl::GetEntryPointNames(count);
  ASSERT_EQ(count, static_cast<int32_t>(std::size(kQorvKnlExportNames)));
  for (int32_t i = 0; i < count; ++i) {
    EXPECT_STREQ(names[i], kQorvKnlExportNames[i]) << i;
  }
}

// ---- not loaded ----

TEST(DllKnlUnloadedTest, EveryWrapperFailsWithoutCalling) {
  CQorvDllKnl binding;
  ExpectNothingBound(binding);
  // Output arguments start non-empty, so the checks below prove that each wrapper clears them on
  // failure.
  std::string hex = "x";
  EXPECT_FALSE(binding.Md5Hex(u"abc", hex));
  EXPECT_EQ(hex, "");
  EXPECT_EQ(binding.PasswordDigest(u"abc"), "");
  std::string scrambled = "x";
  EXPECT_FALSE(binding.CompressToBase64(u"abc", 2, scrambled, u"key"));
  EXPECT_EQ(scrambled, "");
  std::u16string plain = u"x";
  EXPECT_FALSE(binding.Base64ToExpanded("TFpXQzAx", 2, plain, u"key"));
  EXPECT_EQ(plain, u"");
  EXPECT_FALSE(binding.ScrambleStoredPassword(u"abc", scrambled));
  EXPECT_FALSE(binding.UnscrambleStoredPassword("TFpXQzAx", plain));
  CQorvSerializationStream in;
  CQorvSerializationStream out;
  // Null key and cancel pointers are fine here, because an unbound wrapper returns before any
  // call.
  EXPECT_FALSE(binding.CompressStream(&in, &out, nullptr, nullptr, 0));
  EXPECT_FALSE(binding.ExpandStream(&in, &out, nullptr, nullptr));
  EXPECT_FALSE(binding.Base64EncodeStream(&in, &out, nullptr));
  EXPECT_FALSE(binding.Base64DecodeStream(&in, &out, nullptr));
  EXPECT_EQ(binding.MemoryAlloc(16), nullptr);
  // Freeing null through an unbound binding must simply return.
  binding.MemoryFree(nullptr);
}

TEST(DllKnlUnloadedTest, LibraryLackingOneExportStaysUnusable) {
#ifndef QORV_HAS_KNL_WITHOUT_GETCRC32
  GTEST_SKIP() << "the kernel library is not built in this tree";
#else
  // The real kernel library, built with GetCRC32 kept out of its exports:
  // the 20 entry points bound before it must not stay bound.
  const std::string pathBytes =
      std::string(QORV_FAKE_DLLS_DIR) + "/qorvknl_without_getcrc32.so";
  const std::u16string path = FromUtf8(pathBytes);
  CQorvDllKnl binding;
  std::u16string error;
  // One missing export must fail the whole load, with this exact message.
  EXPECT_FALSE(binding.Load(path, error));
  EXPECT_EQ(error, u"Load module functions error in file " + path + u".");
  ExpectNothingBound(binding);
  // RTLD_NOLOAD returns null only when the library is no longer mapped, so the failed load must
  // also have unloaded it.
  EXPECT_EQ(dlopen(pathBytes.c_str(), RTLD_NOW | RTLD_NOLOAD), nullptr);
  std::string hex;
  EXPECT_FALSE(binding.Md5Hex(u"abc", hex));
  EXPECT_EQ(binding.PasswordDigest(u"abc"), "");
#endif
}

// ---- the staged kernel library ----

class DllKnlTest : public ::testing::Test {
protected:
  void SetUp() override {
#ifndef QORV_HAS_QORVKNL
    GTEST_SKIP() << "the kernel library is not built in this tree";
#endif
    std::u16string error;
    // A failed load stops the fixture, and its error text is shown.
    ASSERT_TRUE(m_knl.LoadByName(kQorvKnlFileName, error, kStageDlls)) << ToUtf8(error);
    ASSERT_EQ(error, u"");
  }

  CQorvDllKnl m_knl;
};

TEST_F(DllKnlTest, LoadsByNameAndBindsEveryEntryPoint) {
  const CQorvDllKnl& binding = m_knl;
  EXPECT_EQ(binding.GetPath(), kStageDlls + u"/qorvknl.so");
  QORV_DLL_KNL_ENTRY_POINTS(QORV_EXPECT_BOUND_ENTRY)
  EXPECT_NE(binding.m_QORDllInit, nullptr);
  EXPECT_NE(binding.m_QORDllEnd, nullptr);
  int major = 0;
  int minor = -1;
  // minor starts at -1 so the check sees it was written.
  binding.m_GetDllVersion(&major, &minor);
  EXPECT_EQ(major, 1);
  EXPECT_EQ(minor, 0);
  EXPECT_EQ(std::string(binding.m_GetDllDescription()).rfind("Kernel library.\n", 0), 0u);
  // Calls the raw pointer directly rather than through a wrapper; the expected value is the
  // library's own result for "abc".
  EXPECT_EQ(binding.m_GetCRC32("abc", 3), 0xCADBBE3Du);  // a direct call

  // Unload must reset every pointer, the common ones included.
  m_knl.Unload();
  ExpectNothingBound(m_knl);
}

TEST_F(DllKnlTest, Md5HexDigestsTheUtf8Bytes) {
  // Covers the empty text, multi-byte UTF-8 and a character outside the BMP.
  const std::u16string texts[] = {u"", u"abc", u"message digest", u"问答系统", u"\U0001F600"};
  for (const std::u16string& text : texts) {
    std::string hex;
    ASSERT_TRUE(m_knl.Md5Hex(text, hex));
    EXPECT_EQ(hex, ExpectedMd5(ToUtf8(text))) << ToUtf8(text);
  }
  std::string hex;
  ASSERT_TRUE(m_knl.Md5Hex(u"abc", hex));
  EXPECT_EQ(hex, "900150983cd24fb0d6963f7d28e17f72");  // RFC 1321
}

// The digested text is decimal(n mod 3) + password + decimal(n mod 5) with n
// the password's UTF-16 units; each expectation spells that text out.
TEST_F(DllKnlTest, PasswordDigestCountsUtf16Units) {
  struct Case {
    std::u16string password;
    std::string digested;  // UTF-8
  };
  // For example, "Secret123" has n = 9, giving 9 mod 3 = 0 and 9 mod 5 = 4, hence "0Secret1234".
  // "pw" plus one astral character has n = 4, hence "1…4".
  const Case cases[] = {
      {u"", "00"},
      {u"abcd", "1abcd4"},
      {u"Secret123", "0Secret1234"},
      {u"密码", "2密码2"},
      {u"问答系统密码", "0问答系统密码1"},
      // One character outside the BMP is a surrogate pair: two units.
      {u"\U0001F511", "2\U0001F5112"},
      {u"pw\U00020BB7", "1pw\U00020BB74"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.digested);
    EXPECT_EQ(m_knl.PasswordDigest(c.password), ExpectedMd5(c.digested));
  }
  // Counting code points instead would give another digest.
  EXPECT_NE(m_knl.PasswordDigest(u"\U0001F511"), ExpectedMd5("1\U0001F5111"));
}

TEST_F(DllKnlTest, ScrambleRoundTripsUnderEveryKeyEncoding) {
  const std::u16string texts[] = {
      u"", u"s", u"s3cret-Passw0rd", u"密码 with \"quotes\" & <tags>", u"pw\U0001F511",
      u"0123456789abcdef0123456789abcdef0123456789abcdef0123456789abcdef"};
  // The same encoding is used for both directions, so each encoding must round-trip on its own.
  for (int32_t encoding : {0, 1, 2}) {
    for (const std::u16string& text : texts) {
      SCOPED_TRACE(std::to_string(encoding) + ": " + ToUtf8(text));
      std::string scrambled;
      ASSERT_TRUE(m_knl.CompressToBase64(text, encoding, scrambled, u"Key 钥匙"));
      EXPECT_EQ(scrambled.rfind("TFpXQzAx", 0), 0u);  // Base64 of "LZWC01"
      // Starts stale, so a success must replace the text rather than append to it.
      std::u16string plain = u"stale";
      ASSERT_TRUE(m_knl.Base64ToExpanded(scrambled, encoding, plain, u"Key 钥匙"));
      EXPECT_EQ(plain, text);
    }
  }
}

TEST_F(DllKnlTest, ScrambledTextBreaksLinesEvery76Characters) {
  std::string scrambled;
  ASSERT_TRUE(m_knl.CompressToBase64(
      u"0123456789abcdef0123456789abcdef0123456789abcdef0123456789abcdef", 2, scrambled,
      kQorvDefaultStoredPasswordKey));
  ASSERT_GT(scrambled.size(), 78u);
  // After 76 encoded characters the text holds CR LF at positions 76 and 77.
  EXPECT_EQ(scrambled.substr(76, 2), "\r\n");
  // The NUL byte added to the buffer must not leak into the result.
  EXPECT_EQ(scrambled.find('\0'), std::string::npos);
}

TEST_F(DllKnlTest, WrongKeyDoesNotGiveTheTextBack) {
  const std::u16string text = u"s3cret-Passw0rd";
  struct Case {
    int32_t encoding;
    const char16_t* key;
  };
  // Another key, another encoding of the same key, and no key at all.
  const Case cases[] = {{2, u"Tamsel.Qorv.Px"}, {1, kQorvDefaultStoredPasswordKey}, {2, u""}};
  std::string scrambled;
  ASSERT_TRUE(m_knl.CompressToBase64(text, 2, scrambled, kQorvDefaultStoredPasswordKey));
  for (const Case& c : cases) {
    std::u16string plain;
    // The call may succeed with other text, so only a failure is checked for an empty result.
    const bool ok = m_knl.Base64ToExpanded(scrambled, c.encoding, plain, c.key);
    EXPECT_NE(plain, text) << ToUtf8(c.key);
    if (!ok) {
      EXPECT_EQ(plain, u"");
    }
  }
}

TEST_F(DllKnlTest, UnscrambleRejectsTextsThatAreNotPacked) {
  // Covers empty text, text that is not Base64, Base64 of unpacked bytes, and a bare header
  // prefix.
  const std::string texts[] = {"", "not base64 at all!", "aGVsbG8gd29ybGQ=", "TFpXQzAx"};
  for (const std::string& text : texts) {
    std::u16string plain = u"stale";
    EXPECT_FALSE(m_knl.UnscrambleStoredPassword(text, plain)) << text;
    EXPECT_EQ(plain, u"");
  }
}

// Texts written by the kernel library's own packer, not by this binding: a
// scratch program loaded qorvknl.so with dlopen and called its exports
// directly, CompressStream (mode 1; the input the text's UTF-8 bytes; the
// key stream the 28 bytes of "Tamsel.Qorv.Pw" as UTF-16LE code units), then
// Base64EncodeSize and Base64Encode, and printed the result.
struct PackedFixture {
  const char* base64;
  const char16_t* plain;
};
// The fixture bytes are kept as given; the second one holds a line break at character 76.
const PackedFixture kPackedFixtures[] = {
    {"TFpXQzAxAAANAAAAAAAAAA8AAAAAAAAAAQAAAAAAAAB3XpqHUSalxR+ymBM2UvYxl2Vg/H0KdCg=",
     u"s3cret-Passw0rd"},
    {"TFpXQzAxAAANAAAAAAAAACcAAAAAAAAAAQAAAAAAAAAwFSLx0Nqbw4kRmb6QKzv1+1HtntXMa/sf\r\n"
     "NJcYIxCy+lc4ws6sOV/g",
     u"密码-0123456789abcdef0123456789abcdef"},
};

TEST_F(DllKnlTest, StoredPasswordsWrittenByAnotherPackerRead) {
  // Unscrambling depends on the global key, so a leaked setting from another test would fail here.
  ASSERT_EQ(GetQorvStoredPasswordKey(), kQorvDefaultStoredPasswordKey);
  for (const PackedFixture& fixture : kPackedFixtures) {
    SCOPED_TRACE(fixture.base64);
    std::u16string plain;
    ASSERT_TRUE(m_knl.UnscrambleStoredPassword(fixture.base64, plain));
    EXPECT_EQ(plain, fixture.plain);
    // The packer is deterministic, so scrambling gives the same text back.
    std::string scrambled;
    ASSERT_TRUE(m_knl.ScrambleStoredPassword(fixture.plain, scrambled));
    EXPECT_EQ(scrambled, fixture.base64);
    // An XML reader turns the CR LF inside the attribute into LF; the
    // decoder skips line ends either way.
    std::string normalised = fixture.base64;
    // Removes every CR but keeps each LF.
    for (size_t at; (at = normalised.find('\r')) != std::string::npos;) {
      normalised.erase(at, 1);
    }
    ASSERT_TRUE(m_knl.UnscrambleStoredPassword(normalised, plain));
    EXPECT_EQ(plain, fixture.plain);
  }
}

TEST_F(DllKnlTest, StreamWrappersReachTheLibrary) {
  CQorvSerializationStream input;
  CQorvSerializationStream packed;
  CQorvSerializationStream output;
  CQorvSerializationStream noKey;
  ASSERT_TRUE(input.WriteStringAsUtf8(u"stream through the kernel library"));
  // Mode 0 with an empty key stream, and no cancel flag.
  EXPECT_TRUE(m_knl.CompressStream(&input, &packed, &noKey, nullptr, 0));
  EXPECT_TRUE(m_knl.ExpandStream(&packed, &output, &noKey, nullptr));
  std::u16string text;
  ASSERT_TRUE(output.GetUtf8Text(text));
  EXPECT_EQ(text, u"stream through the kernel library");
  // A limit below the unpacked length refuses the stream.
  CQorvSerializationStream limited;
  // The unpacked text is 33 bytes long, so 33 passes and 32 fails.
  EXPECT_FALSE(KnlPackedLengthWithin(&packed, 10));
  EXPECT_TRUE(KnlPackedLengthWithin(&packed, 33));
  EXPECT_FALSE(KnlPackedLengthWithin(&packed, 32));
  // The plain input is long enough to pass the size check, but its bytes 16 to 23, read as a
  // length, far exceed 1000.
  EXPECT_FALSE(KnlPackedLengthWithin(&input, 1000));  // no header
  EXPECT_FALSE(KnlPackedLengthWithin(nullptr, 1000));


  CQorvSerializationStream base64;
  CQorvSerializationStream decoded;
  EXPECT_TRUE(m_knl.Base64EncodeStream(&input, &base64, nullptr));
  // Checks only the opening characters of the encoded text.
  EXPECT_EQ(std::string(reinterpret_cast<char*>(base64.data), base64.size).rfind("c3RyZWFt", 0),
            0u);
  EXPECT_TRUE(m_knl.Base64DecodeStream(&base64, &decoded, nullptr));
  ASSERT_TRUE(decoded.GetUtf8Text(text));
  EXPECT_EQ(text, u"stream through the kernel library");

  // A set cancel flag makes compression fail.
  const int32_t cancelled = 1;
  CQorvSerializationStream stopped;
  EXPECT_FALSE(m_knl.CompressStream(&input, &stopped, &noKey, &cancelled, 0));

  void* block = m_knl.MemoryAlloc(64);
  ASSERT_NE(block, nullptr);
  // Writes the whole block to show that all 64 bytes are usable.
  std::memset(block, 0x5A, 64);
  m_knl.MemoryFree(block);
}

// ---- the stored-password key setting ----

class StoredPasswordKeyTest : public ::testing::Test {
protected:
  void SetUp() override { ASSERT_TRUE(m_folder.IsValid()); }
  // The key is process-wide, so each test restores the default for the tests that follow.
  void TearDown() override { SetQorvStoredPasswordKey(u""); }

  // Returns the path as UTF-16, the form LoadQorvStoredPasswordKey takes.
  std::u16string WriteConfig(const std::string& bytes) {
    WriteFileBytes(m_folder.Bytes("SystemConfig.cfg"), bytes);
    return m_folder.Text("SystemConfig.cfg");
  }

  TestTempFolder m_folder;
};

TEST_F(StoredPasswordKeyTest, DefaultIsFourteenCharacters) {
  EXPECT_EQ(std::u16string(kQorvDefaultStoredPasswordKey).size(), 14u);
  EXPECT_EQ(GetQorvStoredPasswordKey(), kQorvDefaultStoredPasswordKey);
}

TEST_F(StoredPasswordKeyTest, ReadFromTheConfigurationFile) {
  struct Case {
    std::string file;  // empty: no file at all
    bool named;
    std::u16string key;
  };
  const Case cases[] = {
      {"", false, kQorvDefaultStoredPasswordKey},
      {"ServiceName=Tamsel\r\n", false, kQorvDefaultStoredPasswordKey},
      {"StoredPasswordKey=\r\n", false, kQorvDefaultStoredPasswordKey},
      {"ServiceName=Tamsel\r\nStoredPasswordKey=Site key 键\r\n", true, u"Site key 键"},
      {"StoredPasswordKey=\"quoted key\"\n", true, u"quoted key"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.file);
    // A non-default starting value proves that each load replaces the setting, including with the
    // default.
    SetQorvStoredPasswordKey(u"left over");
    const std::u16string path =
        c.file.empty() ? m_folder.Text("missing.cfg") : WriteConfig(c.file);
    EXPECT_EQ(LoadQorvStoredPasswordKey(path), c.named);
    EXPECT_EQ(GetQorvStoredPasswordKey(), c.key);
  }
}

TEST_F(StoredPasswordKeyTest, SettingChangesTheScrambling) {
#ifndef QORV_HAS_QORVKNL
  GTEST_SKIP() << "the kernel library is not built in this tree";
#endif
  CQorvDllKnl knl;
  std::u16string error;
  ASSERT_TRUE(knl.LoadByName(kQorvKnlFileName, error, kStageDlls));
  std::string underDefault;
  ASSERT_TRUE(knl.ScrambleStoredPassword(u"pw", underDefault));

  // Changes the global key; TearDown restores it afterwards.
  ASSERT_TRUE(LoadQorvStoredPasswordKey(WriteConfig("StoredPasswordKey=Another key\r\n")));
  std::string underSetting;
  ASSERT_TRUE(knl.ScrambleStoredPassword(u"pw", underSetting));
  EXPECT_NE(underSetting, underDefault);
  std::u16string plain;
  ASSERT_TRUE(knl.UnscrambleStoredPassword(underSetting, plain));
  EXPECT_EQ(plain, u"pw");
  // The fixture was scrambled under the default key, so under the new setting it must fail or give
  // other text.
  EXPECT_FALSE(knl.UnscrambleStoredPassword(kPackedFixtures[0].base64, plain) &&
               plain == kPackedFixtures[0].plain);
  plain.clear();
  // Passing the key explicitly, with encoding 2, matches ScrambleStoredPassword.
  ASSERT_TRUE(knl.Base64ToExpanded(underSetting, 2, plain, u"Another key"));
  EXPECT_EQ(plain, u"pw");
}

// ---- the program's binding and the foundation's hooks ----

TEST(DllKnlGlobalTest, StartMakesTheBindingAndItsHooks) {
  // Relies on no earlier test having left the global binding made.
  ASSERT_EQ(g_QorvDllKnl, nullptr);
  QorvDllKnlStart();
  ASSERT_NE(g_QorvDllKnl, nullptr);
  EXPECT_FALSE(g_QorvDllKnl->IsLoaded());
  ASSERT_NE(g_QorvLibraryHooks.ScrambleStoredPassword, nullptr);
  ASSERT_NE(g_QorvLibraryHooks.CompressStream, nullptr);
  std::string scrambled = "x";
  // The hooks exist before loading but fail while the library is not loaded, and they clear their
  // output.
  EXPECT_FALSE(g_QorvLibraryHooks.ScrambleStoredPassword(u"pw", scrambled));  // not loaded
  EXPECT_EQ(scrambled, "");

#ifdef QORV_HAS_QORVKNL
  std::u16string error;
  // Loading through the global pointer makes the same hooks start working, with no further setup.
  ASSERT_TRUE(g_QorvDllKnl->LoadByName(kQorvKnlFileName, error, kStageDlls));
  std::u16string plain;
  ASSERT_TRUE(g_QorvLibraryHooks.UnscrambleStoredPassword(kPackedFixtures[0].base64, plain));
  EXPECT_EQ(plain, kPackedFixtures[0].plain);
  ASSERT_TRUE(g_QorvLibraryHooks.ScrambleStoredPassword(u"pw", scrambled));
  CQorvSerializationStream input;
  CQorvSerializationStream packed;
  CQorvSerializationStream noKey;
  ASSERT_TRUE(input.WriteBytes("abc", 3));
  EXPECT_TRUE(g_QorvLibraryHooks.CompressStream(&input, &packed, &noKey, nullptr, 0));
#endif

  // Ending resets the global pointer and every hook to null.
  QorvDllKnlEnd();
  EXPECT_EQ(g_QorvDllKnl, nullptr);
  EXPECT_EQ(g_QorvLibraryHooks.ScrambleStoredPassword, nullptr);
  EXPECT_EQ(g_QorvLibraryHooks.UnscrambleStoredPassword, nullptr);
  EXPECT_EQ(g_QorvLibraryHooks.CompressStream, nullptr);
  EXPECT_EQ(g_QorvLibraryHooks.ExpandStream, nullptr);
  EXPECT_EQ(g_QorvLibraryHooks.Base64EncodeStream, nullptr);
  EXPECT_EQ(g_QorvLibraryHooks.Base64DecodeStream, nullptr);
}

}  // namespace
