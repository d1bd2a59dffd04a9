/*
 * Binds the kernel library's exports to CQorvDllKnl and builds text operations on them: an MD5 hex
 * digest, the password digest, and scrambling, which packs UTF-8 text under a key and
 * Base64-encodes it, along with the reverse. Each wrapper checks its own function pointers and
 * fails without calling anything when one is null, so an unloaded binding only returns failures. A
 * process-wide stored-password key, guarded by a lock, is loaded from a key-value file at start
 * and read on each call by ScrambleStoredPassword and UnscrambleStoredPassword. QorvDllKnlStart
 * makes the global binding and points the library hooks at free functions that forward to it;
 * QorvDllKnlEnd clears those hooks before ending the binding.
 */
#include "foundation/dll_knl.h"

#include <climits>
#include <iterator>
#include <memory>
#include <new>

#include "foundation/files.h"
#include "foundation/keyvalue.h"
#include "foundation/library_hooks.h"
#include "foundation/locks.h"
#include "foundation/stream.h"
#include "foundation/strings.h"

namespace {

// The sum starts at 0 and counts the list's entries, so adding an entry point without an export
// name, or the reverse, stops the build.
static_assert(0 QORV_DLL_KNL_ENTRY_POINTS(QORV_DLL_ENTRY_COUNT) == std::size(kQorvKnlExportNames),
              "the binding binds every export the kernel library lists");

// The stored-password key setting: set at start, read by any thread. Made
// on first use, so no order of static initialisation matters.
struct StoredPasswordKey {
  // Guards key; every read and write below holds it, so a setter on one thread never tears a
  // reader's copy.
  CQorvLock lock;
  std::u16string key = kQorvDefaultStoredPasswordKey;
};
// A function-local static is built on the first call, after every namespace-scope static it could
// depend on.
StoredPasswordKey& TheStoredPasswordKey() {
  static StoredPasswordKey setting;
  return setting;
}

// The key text in the stream the packer reads it from.
bool WriteKey(CQorvStream& stream, const std::u16string& key, int32_t keyEncoding) {
  // Any value other than 0 or 1 falls to WriteString, which the header describes as the UTF-16
  // code-unit form.
  switch (keyEncoding) {
    case kQorvKeyEncodingAnsi: return stream.WriteStringAsAnsi(key);
    case kQorvKeyEncodingUtf8: return stream.WriteStringAsUtf8(key);
    default: return stream.WriteString(key);
  }
}

// A heap buffer of the given size plus a NUL byte, or null.
std::unique_ptr<char[]> NewTextBuffer(int32_t size) {
  // A negative size is refused. INT32_MAX is also refused, because one more byte for the NUL must
  // still fit an int32_t count.
  if (size < 0 || size == INT32_MAX) {
    return nullptr;
  }
  return std::unique_ptr<char[]>(new (std::nothrow) char[static_cast<size_t>(size) + 1]);
}

// The hooks of g_QorvLibraryHooks, each through g_QorvDllKnl.
bool HookCompressStream(CQorvStream* input, CQorvStream* output, CQorvStream* key,
                        const int32_t* cancel, int32_t mode) {
  return g_QorvDllKnl != nullptr && g_QorvDllKnl->CompressStream(input, output, key, cancel, mode);
}
bool HookExpandStream(CQorvStream* input, CQorvStream* output, CQorvStream* key,
                      const int32_t* cancel, int32_t maxLength) {
  // A maxLength of 0 or less skips the header check. A positive one refuses a packed stream whose
  // declared unpacked length exceeds it, before ExpandStream builds anything.
  return g_QorvDllKnl != nullptr && (maxLength <= 0 || KnlPackedLengthWithin(input, maxLength)) &&
         g_QorvDllKnl->ExpandStream(input, output, key, cancel);
}
bool HookBase64EncodeStream(CQorvStream* input, CQorvStream* output, const int32_t* cancel) {
  return g_QorvDllKnl != nullptr && g_QorvDllKnl->Base64EncodeStream(input, output, cancel);
}
bool HookBase64DecodeStream(CQorvStream* input, CQorvStream* output, const int32_t* cancel) {
  return g_QorvDllKnl != nullptr && g_QorvDllKnl->Base64DecodeStream(input, output, cancel);
}
bool HookScramble(const std::u16string& text, std::string& out) {
  // Clearing first means out is empty on every failure, including when no binding exists.
  out.clear();
  return g_QorvDllKnl != nullptr && g_QorvDllKnl->ScrambleStoredPassword(text, out);
}
bool HookUnscramble(const std::string& text, std::u16string& out) {
  out.clear();
  return g_QorvDllKnl != nullptr && g_QorvDllKnl->UnscrambleStoredPassword(text, out);
}

}  // namespace

// ---- stored-password key ----

std::u16string GetQorvStoredPasswordKey() {
  StoredPasswordKey& setting = TheStoredPasswordKey();
  CQorvAutoLock lock(setting.lock);
  // Returns a copy, so the caller never holds a reference that a later SetQorvStoredPasswordKey
  // could change.
  return setting.key;
}

void SetQorvStoredPasswordKey(const std::u16string& key) {
  StoredPasswordKey& setting = TheStoredPasswordKey();
  CQorvAutoLock lock(setting.lock);
  // An empty key never becomes the setting: it is replaced by the default, so the packer always
  // receives a non-empty key.
  setting.key = key.empty() ? std::u16string(kQorvDefaultStoredPasswordKey) : key;
}

bool LoadQorvStoredPasswordKey(const std::u16string& path) {
  CQorvKeyValueContainer settings;
  CQorvVariant value;
  std::u16string key;
  // A missing file, a missing entry or an empty value all leave key empty. The Set below then
  // restores the default and the result is false; for example, "StoredPasswordKey=" gives the
  // default and false.
  if (settings.LoadFromFile(false, path) &&
      settings.GetValue(kQorvStoredPasswordKeySetting, value)) {
    value.GetString(key);
  }
  SetQorvStoredPasswordKey(key);
  return !key.empty();
}

// ---- binding ----

QORV_DLL_BINDING_DEFINITIONS(CQorvDllKnl, QORV_DLL_KNL_ENTRY_POINTS)

bool CQorvDllKnl::Md5Hex(const std::u16string& text, std::string& out) const {
  out.clear();
  std::string bytes;
  // The size check keeps the cast to int below exact.
  if (m_MD5Encode == nullptr || !CQorvStrings::StringToUtf8(text, bytes) ||
      bytes.size() > INT32_MAX) {
    return false;
  }
  // Room for 32 hex digits plus a terminator; it is zero-filled so a short write still ends in
  // NUL.
  char digest[33] = {};
  m_MD5Encode(reinterpret_cast<const unsigned char*>(bytes.data()),
              static_cast<int>(bytes.size()), digest);
  // Forces the terminator, so out takes at most 32 characters whatever the library leaves at index
  // 32.
  digest[32] = '\0';
  out = digest;
  return true;
}

// The counts are UTF-16 code units, not code points. For example, "abcd" has n = 4, so the
// digested text is "1abcd4". A failed Md5Hex leaves digest empty, and that empty text is returned.
std::string CQorvDllKnl::PasswordDigest(const std::u16string& password) const {
  const size_t units = password.size();
  const std::u16string text = FromUtf8(std::to_string(units % 3)) + password +
                              FromUtf8(std::to_string(units % 5));
  std::string digest;
  Md5Hex(text, digest);
  return digest;
}

bool CQorvDllKnl::CompressStream(CQorvStream* input, CQorvStream* output, CQorvStream* key,
                                 const int32_t* cancel, int32_t mode) const {
  // The library only reads the cancel flag.
  return m_CompressStream != nullptr &&
         m_CompressStream(input, output, key, const_cast<int32_t*>(cancel), mode) != 0;
}

bool CQorvDllKnl::ExpandStream(CQorvStream* input, CQorvStream* output, CQorvStream* key,
                               const int32_t* cancel) const {
  return m_ExpandStream != nullptr &&
         m_ExpandStream(input, output, key, const_cast<int32_t*>(cancel)) != 0;
}

bool KnlPackedLengthWithin(const CQorvStream* packed, int64_t maxLength) {
  constexpr uint32_t kLengthAt = 16;
  // Header bytes 16 to 23 must be present, so the stream needs at least 24 bytes.
  if (packed == nullptr || packed->data == nullptr || packed->size < kLengthAt + 8) {
    return false;
  }
  uint64_t length = 0;
  // Reads the 8 bytes little-endian: byte 16 is least significant and byte 23 most.
  for (int i = 7; i >= 0; --i) {
    length = (length << 8) | packed->data[kLengthAt + i];
  }
  auto declared = static_cast<int64_t>(length);
  // A value with its top bit set turns negative after the cast and is refused; this also refuses a
  // stream with a negative maxLength.
  return declared >= 0 && declared <= maxLength;
}

bool CQorvDllKnl::Base64EncodeStream(CQorvStream* input, CQorvStream* output,
                                     const int32_t* cancel) const {
  return m_Base64EncodeStream != nullptr &&
         m_Base64EncodeStream(input, output, const_cast<int32_t*>(cancel)) != 0;
}

bool CQorvDllKnl::Base64DecodeStream(CQorvStream* input, CQorvStream* output,
                                     const int32_t* cancel) const {
  return m_Base64DecodeStream != nullptr &&
         m_Base64DecodeStream(input, output, const_cast<int32_t*>(cancel)) != 0;
}

void* CQorvDllKnl::MemoryAlloc(int32_t size) const {
  return m_MemoryAlloc != nullptr ? m_MemoryAlloc(size) : nullptr;
}

void CQorvDllKnl::MemoryFree(void* block) const {
  if (m_MemoryFree != nullptr) {
    m_MemoryFree(block);
  }
}

bool CQorvDllKnl::CompressToBase64(const std::u16string& text, int32_t keyEncoding,
                                   std::string& out, const std::u16string& key) const {
  out.clear();
  if (m_CompressStream == nullptr || m_Base64EncodeSize == nullptr ||
      m_Base64Encode == nullptr) {
    return false;
  }
  CQorvSerializationStream input;
  CQorvSerializationStream packed;
  CQorvSerializationStream keyStream;
  // A local flag that is never set, so this call never cancels.
  const int32_t cancel = 0;
  if (!input.WriteStringAsUtf8(text) || !WriteKey(keyStream, key, keyEncoding) ||
      !CompressStream(&input, &packed, &keyStream, &cancel, 1) || packed.size > INT32_MAX) {
    return false;
  }
  const int packedSize = static_cast<int>(packed.size);
  // A negative size from m_Base64EncodeSize makes NewTextBuffer return null, which ends the call
  // here.
  std::unique_ptr<char[]> buffer = NewTextBuffer(m_Base64EncodeSize(packedSize));
  if (!buffer) {
    return false;
  }
  const int written = m_Base64Encode(packed.data, packedSize, buffer.get());
  if (written < 0) {
    return false;
  }
  // Copies exactly written bytes and does not rely on a terminator in the buffer.
  out.assign(buffer.get(), static_cast<size_t>(written));
  return true;
}

bool CQorvDllKnl::Base64ToExpanded(const std::string& text, int32_t keyEncoding,
                                   std::u16string& out, const std::u16string& key) const {
  out.clear();
  if (m_ExpandStream == nullptr || m_Base64DecodeSize == nullptr || m_Base64Decode == nullptr ||
      text.size() > INT32_MAX) {
    return false;
  }
  const int length = static_cast<int>(text.size());
  std::unique_ptr<char[]> buffer = NewTextBuffer(m_Base64DecodeSize(length));
  if (!buffer) {
    return false;
  }
  const int decoded =
      m_Base64Decode(text.data(), length, reinterpret_cast<unsigned char*>(buffer.get()));
  CQorvSerializationStream input;
  CQorvSerializationStream output;
  CQorvSerializationStream keyStream;
  const int32_t cancel = 0;
  // A negative decoded count means the text was not accepted as Base64. The bytes then go through
  // ExpandStream under the same key encoding that CompressToBase64 used.
  if (decoded < 0 || !input.WriteBytes(buffer.get(), decoded) ||
      !WriteKey(keyStream, key, keyEncoding) ||
      !ExpandStream(&input, &output, &keyStream, &cancel)) {
    return false;
  }
  // Expanded bytes that are not valid UTF-8 text count as failure, and the partly filled out is
  // cleared.
  if (!output.GetUtf8Text(out)) {
    out.clear();
    return false;
  }
  return true;
}

bool CQorvDllKnl::ScrambleStoredPassword(const std::u16string& text, std::string& out) const {
  // Fetches the key afresh on each call, so a later SetQorvStoredPasswordKey affects the next
  // scramble.
  return CompressToBase64(text, kQorvKeyEncodingUtf16, out, GetQorvStoredPasswordKey());
}

bool CQorvDllKnl::UnscrambleStoredPassword(const std::string& text, std::u16string& out) const {
  return Base64ToExpanded(text, kQorvKeyEncodingUtf16, out, GetQorvStoredPasswordKey());
}

// ---- the program's binding ----

CQorvDllKnl* g_QorvDllKnl = nullptr;

void QorvDllKnlStart() {
  // A second call returns here, so the settings file is read and the hooks are set only once per
  // binding.
  if (g_QorvDllKnl != nullptr) {
    return;
  }
  // Loads the key before the hooks are set, so no hook scrambles under a key that is about to
  // change.
  LoadQorvStoredPasswordKey(GetExeDir() + u"SystemConfig.cfg");
  // Leaves g_QorvDllKnl non-null but unloaded; loading the library is left to the caller.
  QorvDllBindingStart(g_QorvDllKnl);
  g_QorvLibraryHooks.CompressStream = HookCompressStream;
  g_QorvLibraryHooks.ExpandStream = HookExpandStream;
  g_QorvLibraryHooks.Base64EncodeStream = HookBase64EncodeStream;
  g_QorvLibraryHooks.Base64DecodeStream = HookBase64DecodeStream;
  g_QorvLibraryHooks.ScrambleStoredPassword = HookScramble;
  g_QorvLibraryHooks.UnscrambleStoredPassword = HookUnscramble;
}

void QorvDllKnlEnd() {
  // Clears the hooks before the binding ends, so hook callers find no hook instead of reaching a
  // binding being destroyed.
  g_QorvLibraryHooks.CompressStream = nullptr;
  g_QorvLibraryHooks.ExpandStream = nullptr;
  g_QorvLibraryHooks.Base64EncodeStream = nullptr;
  g_QorvLibraryHooks.Base64DecodeStream = nullptr;
  g_QorvLibraryHooks.ScrambleStoredPassword = nullptr;
  g_QorvLibraryHooks.UnscrambleStoredPassword = nullptr;
  QorvDllBindingEnd(g_QorvDllKnl);
}

// False when the entry point is not bound.
bool CQorvDllKnl::IsCompressedStream(CQorvStream* stream) const {
  return m_IsCompressedStream != nullptr && m_IsCompressedStream(stream) != 0;
}
