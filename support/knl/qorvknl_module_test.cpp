// Loads qorvknl.so by path, as a program does, and calls it only through
// its exports.
#include <dlfcn.h>
#include <elf.h>
#include <gtest/gtest.h>

#include <cstring>
#include <fstream>
#include <iterator>
#include <set>
#include <string>
#include <vector>

#include "foundation/heap.h"
#include "foundation/test_elf_exports.h"
#include "foundation/stream.h"
#include "support/knl/qorvknl_exports.h"

namespace {

// A stream whose allocator slots count their calls and use the process heap.
class CCountingStream : public CQorvStream {
public:
  // Clearing through the overridden Clear frees a buffer the library grew with this class's own
  // Free, so the process heap takes back what ProcessHeapAlloc or ProcessHeapReAlloc gave.
  ~CCountingStream() override { Clear(); }
  void* Realloc(void* block, uint32_t bytes) override {
    ++reallocs;
    return ProcessHeapReAlloc(block, bytes);
  }
  void* Alloc(uint32_t bytes) override {
    ++allocs;
    return ProcessHeapAlloc(bytes);
  }
  void Free(void* block) override {
    // Only non-null frees are counted, so clearing an empty stream leaves frees unchanged.
    if (block) ++frees;
    ProcessHeapFree(block);
  }
  void Clear() override {
    ++clears;
    CQorvStream::Clear();
  }
  int reallocs = 0, allocs = 0, frees = 0, clears = 0;
};

std::string ModuleStreamContent(const CQorvStream& stream) {
  // An empty stream reads as "" without touching data, which may be null.
  return stream.size ? std::string(reinterpret_cast<const char*>(stream.data), stream.size) : std::string();
}

class KnlModule : public testing::Test {
protected:
  // Loaded once for the whole suite. RTLD_NOW resolves every symbol at load time, so an unresolved
  // import fails here, and RTLD_LOCAL keeps the library's symbols out of the global lookup scope.
  static void SetUpTestSuite() { s_handle = dlopen(QORV_KNL_MODULE_PATH, RTLD_NOW | RTLD_LOCAL); }
  static void TearDownTestSuite() {
    if (s_handle) dlclose(s_handle);
    s_handle = nullptr;
  }
  // When the load failed, every test stops at once and reports dlerror's text.
  void SetUp() override { ASSERT_NE(s_handle, nullptr) << dlerror(); }

  template <typename TFunction>
  static TFunction Bind(const char* name) {
    // dlsym returns void*; casting to the PFN type makes each call type-checked against the
    // header's declaration.
    return reinterpret_cast<TFunction>(dlsym(s_handle, name));
  }

  static inline void* s_handle = nullptr;
};

// KNL(Foo) looks up the symbol "Foo" and types it as PFN_Foo, the same name and type a loading
// program uses.
#define KNL(name) Bind<PFN_##name>(#name)

}  // namespace

TEST_F(KnlModule, DynamicSymbolTableHoldsExactlyTheExports) {
  std::set<std::string> expected = {"QORDllInit", "QORDllEnd", "GetDllVersion", "GetDllTitle",
                                    "GetDllDescription"};
  expected.insert(std::begin(kQorvKnlExportNames), std::end(kQorvKnlExportNames));
  // 5 common frame exports plus the 21 names from the header; a duplicate name in the list would
  // make the set smaller than 26.
  ASSERT_EQ(expected.size(), 26u);
  // The set must match the dynamic symbol table exactly, so any extra exported symbol fails the
  // test as much as a missing one does.
  EXPECT_EQ(ExportedSymbols(QORV_KNL_MODULE_PATH), expected);
  for (const std::string& name : expected) {
    EXPECT_NE(dlsym(s_handle, name.c_str()), nullptr) << name;
  }
}

TEST_F(KnlModule, FrameInitCountsAndIdentity) {
  // Before QORDllInit the title comes from the constant text.
  const char* before = KNL(GetDllTitle)();
  EXPECT_STREQ(before, "QORKNL");  // readable even before QORDllInit
  ASSERT_EQ(KNL(QORDllInit)(), 1);
  const char* title = KNL(GetDllTitle)();
  const char* description = KNL(GetDllDescription)();
  EXPECT_STREQ(title, "QORKNL");
  EXPECT_EQ(std::string(description).substr(0, 16), "Kernel library.\n");
  // The identity object hands back one stable pointer, which later lets the test tell it apart
  // from the constant text.
  EXPECT_EQ(KNL(GetDllTitle)(), title);  // the same text on every call
  int major = 0, minor = -1;
  KNL(GetDllVersion)(&major, &minor);
  EXPECT_EQ(major, 1);
  EXPECT_EQ(minor, 0);

  // A second Init raises the count to 2, so the first End leaves the object alive and only the
  // second one destroys it.
  ASSERT_EQ(KNL(QORDllInit)(), 1);
  KNL(QORDllEnd)();
  EXPECT_EQ(KNL(GetDllTitle)(), title);  // the identity object still lives
  KNL(QORDllEnd)();
  EXPECT_NE(KNL(GetDllTitle)(), title);  // destroyed: the constant text again
  EXPECT_STREQ(KNL(GetDllTitle)(), "QORKNL");
  KNL(QORDllEnd)();  // one End too many changes nothing
  ASSERT_EQ(KNL(QORDllInit)(), 1);
  EXPECT_STREQ(KNL(GetDllTitle)(), "QORKNL");
  KNL(QORDllEnd)();
}

TEST_F(KnlModule, WorkedExampleThroughTheBufferExports) {
  int length = -1;
  // Packs "abc" without a key in mode 0; the result must be 36 bytes, and the four bytes from
  // offset 32 are compared with a fixed pattern.
  void* packed = KNL(CompressBuffer)("abc", 3, &length, nullptr, 0, nullptr, 0);
  ASSERT_NE(packed, nullptr);
  ASSERT_EQ(length, 36);
  EXPECT_EQ(std::memcmp(static_cast<char*>(packed) + 32, "\x30\x98\x8C\x70", 4), 0);
  int unpackedLength = -1;
  // ExpandBuffer applies the default limit, far above 3 bytes.
  void* unpacked = KNL(ExpandBuffer)(packed, length, &unpackedLength, nullptr, 0, nullptr);
  ASSERT_NE(unpacked, nullptr);
  EXPECT_EQ(std::string(static_cast<char*>(unpacked), unpackedLength), "abc");
  // Either free export takes either block.
  KNL(MemoryFree)(packed);
  KNL(FreeCompressExpandBuffer)(unpacked);
  // A null block is accepted.
  KNL(FreeCompressExpandBuffer)(nullptr);

  length = 5;
  // Null data fails and resets the caller's 5 to 0.
  EXPECT_EQ(KNL(CompressBuffer)(nullptr, 3, &length, nullptr, 0, nullptr, 0), nullptr);
  EXPECT_EQ(length, 0);
}

TEST_F(KnlModule, StreamsGrowThroughTheCallersSlots) {
  std::string text;
  // 3000 numbered CR LF lines make 31890 bytes, so the packed and unpacked streams have to grow.
  for (int i = 0; i < 3000; ++i) text += "line " + std::to_string(i) + "\r\n";
  CCountingStream input, packed, output;
  CQorvSerializationStream key;
  key.WriteStringAsAnsi(u"");  // the socket-XML key: empty
  input.Write(text.data(), static_cast<uint32_t>(text.size()));
  int cancel = 0;
  ASSERT_EQ(KNL(CompressStream)(&input, &packed, &key, &cancel, 1), 1);
  // At least one counted Alloc or Realloc on packed shows that the library grew the caller's
  // stream through its virtual slots.
  EXPECT_GT(packed.allocs + packed.reallocs, 0);
  EXPECT_EQ(KNL(IsCompressedStream)(&packed), 1);
  // Plain text has no header, so the check gives 0.
  EXPECT_EQ(KNL(IsCompressedStream)(&input), 0);
  ASSERT_EQ(KNL(ExpandStream)(&packed, &output, &key, &cancel), 1);
  EXPECT_GT(output.allocs + output.reallocs, 0);
  EXPECT_EQ(ModuleStreamContent(output), text);

  CCountingStream encoded, decoded;
  // output, the stream just unpacked into, is the input to Base64.
  ASSERT_EQ(KNL(Base64EncodeStream)(&output, &encoded, &cancel), 1);
  EXPECT_GT(encoded.clears, 0);  // the output is cleared through its slot
  ASSERT_EQ(KNL(Base64DecodeStream)(&encoded, &decoded, &cancel), 1);
  EXPECT_EQ(ModuleStreamContent(decoded), text);

  // The program frees what the library allocated, through its own slots.
  int framesBefore = decoded.frees;
  // Clear frees the single buffer decoded holds, so frees rises by exactly one and data becomes
  // null.
  decoded.Clear();
  EXPECT_EQ(decoded.frees, framesBefore + 1);
  EXPECT_EQ(decoded.data, nullptr);
}

TEST_F(KnlModule, ExpandStreamRefusesBadInputCleanly) {
  CQorvSerializationStream input, packed, output, key;
  // 100000 identical bytes pack into a short stream whose header claims 100000.
  std::string text(100000, 'q');
  input.Write(text.data(), static_cast<uint32_t>(text.size()));
  ASSERT_EQ(KNL(CompressStream)(&input, &packed, &key, nullptr, 0), 1);
  // The header's length is the most the library builds: a stream whose
  // codes give more than it claims fails.
  CQorvSerializationStream shorter;
  shorter.Write(packed.data, packed.size);
  // The length is stored little-endian from byte 16: 100000 is 0x186A0, so byte 16 holds 0xA0, and
  // lowering it to 0x9F claims 99999, one byte fewer than the codes produce.
  shorter.data[16] = static_cast<uint8_t>(shorter.data[16] - 1);  // 99999
  EXPECT_EQ(KNL(ExpandStream)(&shorter, &output, &key, nullptr), 0);
  // One byte over the library's own limit fails before any work.
  CQorvSerializationStream huge;
  huge.Write(packed.data, packed.size);
  // 256 MiB + 1 = 268435457, written little-endian over bytes 16 to 23.
  const uint64_t over = uint64_t{QORV_KNL_DEFAULT_MAX_UNPACKED} + 1;
  for (int i = 0; i < 8; ++i) {
    huge.data[16 + i] = static_cast<uint8_t>(over >> (8 * i));
  }
  EXPECT_EQ(KNL(ExpandStream)(&huge, &output, &key, nullptr), 0);
  EXPECT_EQ(KNL(ExpandStream)(&packed, &output, nullptr, nullptr), 0);   // no key stream
  // 40 bytes keep the length field at bytes 16 to 23 but drop most of the codes.
  packed.size = 40;                                                      // truncated
  EXPECT_EQ(KNL(ExpandStream)(&packed, &output, &key, nullptr), 0);
  // Byte 20 is the fifth byte of the little-endian length, so 0x7F there adds 0x7F times 2^32 to
  // the claimed length.
  packed.data[20] = 0x7F;  // a header length far beyond any limit
  EXPECT_EQ(KNL(ExpandStream)(&packed, &output, &key, nullptr), 0);
  int cancel = 1;
  // With the cancel flag already set, packing fails even though the input is valid.
  EXPECT_EQ(KNL(CompressStream)(&input, &packed, &key, &cancel, 0), 0);
}

TEST_F(KnlModule, Base64Md5CrcAndMemoryExports) {
  const unsigned char data[] = "foobar";
  char text[16] = {};
  // Six bytes are two full groups: 4*((6+2)/3) = 8 characters, with no CR LF because 8 is below
  // 76.
  EXPECT_EQ(KNL(Base64EncodeSize)(6), 8);
  EXPECT_EQ(KNL(Base64Encode)(data, 6, text), 8);
  EXPECT_EQ(std::string(text, 8), "Zm9vYmFy");
  EXPECT_EQ(KNL(Base64Encode)(nullptr, 6, text), 0);
  EXPECT_EQ(KNL(Base64Encode)(data, 0, text), 0);
  // 56 bytes give 4*(58/3) = 76 characters, exactly one full line, plus 2 for its CR LF, which
  // makes 78.
  EXPECT_EQ(KNL(Base64EncodeSize)(56), 78);
  unsigned char bytes[16] = {};
  EXPECT_EQ(KNL(Base64DecodeSize)(8), 6);
  // The space and the CR LF are outside the alphabet and are skipped, leaving 8 characters that
  // decode to 6 bytes.
  EXPECT_EQ(KNL(Base64Decode)("Zm9v YmFy\r\n", 11, bytes), 6);
  EXPECT_EQ(std::string(reinterpret_cast<char*>(bytes), 6), "foobar");
  EXPECT_EQ(KNL(Base64Decode)(nullptr, 4, bytes), 0);

  char digest[33];
  KNL(MD5Encode)(reinterpret_cast<const unsigned char*>("abc"), 3, digest);
  EXPECT_STREQ(digest, "900150983cd24fb0d6963f7d28e17f72");
  // Null data with length 0 hashes the empty input.
  KNL(MD5Encode)(nullptr, 0, digest);
  EXPECT_STREQ(digest, "d41d8cd98f00b204e9800998ecf8427e");
  std::strcpy(digest, "unchanged");
  // A missing file gives 0 and overwrites "unchanged" with the empty text.
  EXPECT_EQ(KNL(MD5EncodeFile)(u"/no/such/file", digest), 0);
  EXPECT_STREQ(digest, "");

  EXPECT_EQ(KNL(GetCRC32)("abc", 3), 0xCADBBE3Du);
  // A length of 0 gives 0xFFFFFFFF even with valid data.
  EXPECT_EQ(KNL(GetCRC32)("abc", 0), 0xFFFFFFFFu);
  EXPECT_EQ(KNL(GetCRC32)(nullptr, 3), 0xFFFFFFFFu);

  void* block = KNL(MemoryAlloc)(100);
  ASSERT_NE(block, nullptr);
  std::memset(block, 1, 100);
  ProcessHeapFree(block);  // a process-heap block: any module may free it
  EXPECT_EQ(KNL(MemoryAlloc)(-1), nullptr);
  // MemoryFree accepts whatever MemoryAlloc(0) returns.
  KNL(MemoryFree)(KNL(MemoryAlloc)(0));
  KNL(MemoryFree)(nullptr);
}

TEST_F(KnlModule, HelpIsNotAvailableButReportsSuccess) {
  // The jump reports 1 even before any file is named.
  EXPECT_EQ(KNL(ChmHelpJump)(u"intro.htm"), 1);  // before a file is named
  EXPECT_EQ(KNL(ChmSetHelpFileName)(u"/no/such/help.chm"), 1);
  EXPECT_EQ(KNL(ChmHelpJump)(u"intro.htm"), 1);
  // A null path is accepted and also reports 1.
  EXPECT_EQ(KNL(ChmSetHelpFileName)(nullptr), 1);
}
