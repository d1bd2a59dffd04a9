// The exports of qorvknl. Each one checks its arguments, calls the unit
// that does the work and reports failure through its result alone: no
// exception leaves an export and nothing is logged.
#include "support/knl/qorvknl_exports.h"

#include <cstring>
#include <type_traits>

#include "foundation/heap.h"
#include "foundation/stream.h"
#include "support/knl/base64.h"
#include "support/knl/base64_forms.h"
#include "support/knl/crc32.h"
#include "support/knl/kernel_libs.h"
#include "support/knl/lzw.h"
#include "support/knl/md5.h"
#include "support/knl/packing.h"

namespace {

// Runs body and turns an exception into the failure result.
template <typename TResult, typename TBody>
TResult Guarded(TResult failure, TBody body) noexcept {
  // The function is noexcept, so every exception must be caught here: any exception from body
  // becomes the failure value the caller passed, such as 0 or a null pointer, instead of ending
  // the process.
  try {
    return body();
  } catch (...) {
    return failure;
  }
}

template <typename TBody>
void GuardedVoid(TBody body) noexcept {
  // The same as Guarded for bodies that have no result: any exception is dropped.
  try {
    body();
  } catch (...) {
  }
}

}  // namespace

// The definitions must match the types the binding loads them with.
#define QORV_CHECK_EXPORT(name) static_assert(std::is_same_v<decltype(&name), PFN_##name>)
// Each check breaks the build when a definition's signature drifts from its PFN_ type; a caller
// that casts a looked-up symbol to that type would otherwise compile against the wrong signature.
QORV_CHECK_EXPORT(QORDllInit);
QORV_CHECK_EXPORT(QORDllEnd);
QORV_CHECK_EXPORT(GetDllVersion);
QORV_CHECK_EXPORT(GetDllTitle);
QORV_CHECK_EXPORT(GetDllDescription);
QORV_CHECK_EXPORT(Base64Encode);
QORV_CHECK_EXPORT(Base64EncodeSize);
QORV_CHECK_EXPORT(Base64Decode);
QORV_CHECK_EXPORT(Base64DecodeSize);
QORV_CHECK_EXPORT(Base64FileEncode);
QORV_CHECK_EXPORT(Base64FileDecode);
QORV_CHECK_EXPORT(MD5Encode);
QORV_CHECK_EXPORT(MD5EncodeFile);
QORV_CHECK_EXPORT(CompressBuffer);
QORV_CHECK_EXPORT(ExpandBuffer);
QORV_CHECK_EXPORT(FreeCompressExpandBuffer);
QORV_CHECK_EXPORT(CompressStream);
QORV_CHECK_EXPORT(ExpandStream);
QORV_CHECK_EXPORT(IsCompressedStream);
QORV_CHECK_EXPORT(Base64EncodeStream);
QORV_CHECK_EXPORT(Base64DecodeStream);
QORV_CHECK_EXPORT(ChmSetHelpFileName);
QORV_CHECK_EXPORT(ChmHelpJump);
QORV_CHECK_EXPORT(GetCRC32);
QORV_CHECK_EXPORT(MemoryAlloc);
QORV_CHECK_EXPORT(MemoryFree);
#undef QORV_CHECK_EXPORT
// Ties the packer's own unpack limit to the macro the header documents, so the documented default
// is the limit that is actually applied.
static_assert(kQorvLzwDefaultMaxUnpacked == QORV_KNL_DEFAULT_MAX_UNPACKED);

// ---- common frame ----

QORV_EXPORT int QORDllInit(void) {
  // Init's result passes through unchanged, and an exception gives 0, the result the header gives
  // for a failed first call.
  return Guarded(0, [] { return g_QorvKernelLibs.Init(); });
}

QORV_EXPORT void QORDllEnd(void) {
  GuardedVoid([] { g_QorvKernelLibs.End(); });
}

QORV_EXPORT void GetDllVersion(int* major, int* minor) {
  // 1 and 0 are written when no identity object exists, before QORDllInit or after the last
  // QORDllEnd; a null pointer is skipped.
  int32_t majorVersion = 1, minorVersion = 0;
  if (CQorvKernelLibs* libs = g_QorvKernelLibs.Get()) {
    libs->GetVersion(majorVersion, minorVersion);
  }
  if (major != nullptr) *major = majorVersion;
  if (minor != nullptr) *minor = minorVersion;
}

// Before QORDllInit (or after the last QORDllEnd) the constant texts are
// returned, so the result is never null.
QORV_EXPORT const char* GetDllTitle(void) {
  CQorvKernelLibs* libs = g_QorvKernelLibs.Get();
  return libs != nullptr ? libs->GetTitle() : kQorvKnlTitle;
}

QORV_EXPORT const char* GetDllDescription(void) {
  CQorvKernelLibs* libs = g_QorvKernelLibs.Get();
  return libs != nullptr ? libs->GetDescription() : kQorvKnlDescription;
}

// ---- Base64 ----

QORV_EXPORT int Base64Encode(const unsigned char* data, int length, char* out) {
  // Also rejects a length for which Base64EncodeLength gives 0, so Base64EncodeBlock only runs for
  // a size the caller could have obtained from Base64EncodeSize.
  if (data == nullptr || out == nullptr || length <= 0 || Base64EncodeLength(length) == 0) {
    return 0;
  }
  return static_cast<int>(Base64EncodeBlock(data, static_cast<size_t>(length), out));
}

QORV_EXPORT int Base64EncodeSize(int length) {
  // For 56 bytes: 4*((56+2)/3) = 76 characters, plus 2*(76/76) = 2 for one CR LF, gives 78.
  return Base64EncodeLength(length);
}

QORV_EXPORT int Base64Decode(const char* text, int length, unsigned char* out) {
  if (text == nullptr || out == nullptr || length <= 0) {
    return 0;
  }
  return static_cast<int>(Base64DecodeBlock(text, static_cast<size_t>(length), out));
}

QORV_EXPORT int Base64DecodeSize(int length) {
  // For 8 characters: ((8+3)/4)*3 = 6 bytes.
  return Base64DecodeLength(length);
}

QORV_EXPORT int Base64FileEncode(const char16_t* inputPath, const char16_t* outputPath) {
  // The file and stream forms turn true or false into 1 or 0, and an exception into 0.
  return Guarded(0, [&] { return QorvBase64EncodeFile(inputPath, outputPath) ? 1 : 0; });
}

QORV_EXPORT int Base64FileDecode(const char16_t* inputPath, const char16_t* outputPath) {
  return Guarded(0, [&] { return QorvBase64DecodeFile(inputPath, outputPath) ? 1 : 0; });
}

QORV_EXPORT int Base64EncodeStream(CQorvStream* input, CQorvStream* output, int* cancel) {
  return Guarded(0, [&] { return QorvBase64EncodeStream(input, output, cancel) ? 1 : 0; });
}

QORV_EXPORT int Base64DecodeStream(CQorvStream* input, CQorvStream* output, int* cancel) {
  return Guarded(0, [&] { return QorvBase64DecodeStream(input, output, cancel) ? 1 : 0; });
}

// ---- MD5 ----

QORV_EXPORT void MD5Encode(const unsigned char* data, int length, char* out) {
  if (out == nullptr) {
    return;
  }
  // A negative length is hashed as 0 bytes, so null data with a length of 0 or less gives the
  // digest of the empty input.
  Md5HexDigest(data, length > 0 ? static_cast<size_t>(length) : 0, out);
}

QORV_EXPORT int MD5EncodeFile(const char16_t* path, char* out) {
  if (out == nullptr) {
    return 0;
  }
  // Cleared before the work so that a read failure or an exception leaves the empty text the
  // header promises.
  out[0] = '\0';
  return Guarded(0, [&] { return QorvMd5File(path, out) ? 1 : 0; });
}

// ---- packing ----

QORV_EXPORT int CompressStream(CQorvStream* input, CQorvStream* output, CQorvStream* key,
                               int* cancel, int mode) {
  return Guarded(0, [&] { return QorvCompressStream(input, output, key, cancel, mode) ? 1 : 0; });
}

QORV_EXPORT int ExpandStream(CQorvStream* input, CQorvStream* output, CQorvStream* key,
                             int* cancel) {
  // The limit of 0 selects the library default, QORV_KNL_DEFAULT_MAX_UNPACKED; this export has no
  // parameter for a tighter limit.
  return Guarded(0, [&] { return QorvExpandStream(input, output, key, cancel, 0) ? 1 : 0; });
}

QORV_EXPORT int IsCompressedStream(CQorvStream* stream) {
  return QorvLzwIsCompressed(stream) ? 1 : 0;
}

QORV_EXPORT void* CompressBuffer(const void* data, int length, int* outLength, const void* key,
                                 int keyLength, int* cancel, int mode) {
  // The explicit void* is needed because TResult deduced from nullptr would be std::nullptr_t,
  // which the body's void* result cannot convert to.
  return Guarded<void*>(nullptr, [&] {
    return QorvCompressBuffer(data, length, outLength, key, keyLength, cancel, mode);
  });
}

QORV_EXPORT void* ExpandBuffer(const void* data, int length, int* outLength, const void* key,
                               int keyLength, int* cancel) {
  return Guarded<void*>(nullptr, [&] {
    return QorvExpandBuffer(data, length, outLength, key, keyLength, cancel, 0);
  });
}

QORV_EXPORT void FreeCompressExpandBuffer(void* block) {
  // Uses the same free as MemoryFree, since both kinds of block come from the process heap.
  ProcessHeapFree(block);
}

// ---- CRC-32 ----

QORV_EXPORT unsigned int GetCRC32(const void* data, int length) {
  if (data == nullptr || length <= 0) {
    // Null data, or a length of 0 or less, gives 0xFFFFFFFF instead of a checksum.
    return 0xFFFFFFFFu;
  }
  return Crc32Checksum(data, static_cast<size_t>(length));
}

// ---- process heap ----

QORV_EXPORT void* MemoryAlloc(int size) {
  // A size of 0 is passed to ProcessHeapAlloc unchanged; only negative sizes are refused here.
  return size < 0 ? nullptr : ProcessHeapAlloc(static_cast<size_t>(size));
}

QORV_EXPORT void MemoryFree(void* block) {
  ProcessHeapFree(block);
}

// ---- help ----

QORV_EXPORT int ChmSetHelpFileName(const char16_t* path) {
  GuardedVoid([&] { g_QorvKnlHelp.SetHelpFileName(path); });
  // The result is 1 whatever the help object did or threw.
  return 1;
}

QORV_EXPORT int ChmHelpJump(const char16_t* topic) {
  GuardedVoid([&] { g_QorvKnlHelp.HelpJump(topic); });
  return 1;
}
