// CQorvDllKnl: the binding of the kernel library qorvknl (Base64, MD5,
// CRC-32, the "LZWC01" packer, process-heap blocks), and the operations the
// system builds on it: MD5 text digests, the password digest, and the pair
// that scrambles and unscrambles the passwords kept in Servers.xml.
//
// The entry points have the types the library itself is compiled against
// (support/knl/qorvknl_exports.h). Every wrapper checks that the entry
// points it needs are bound and otherwise fails (false, an empty text, 0 or
// null) without calling anything.
//
// Stored-password key. "password" and "db_password" of the server entries
// and "qxl_password" of the host-locator settings are kept scrambled under
// one key text, handed to the packer as its UTF-16 code units (key
// encoding 2). The key is a setting of the process: kQorvDefaultStoredPasswordKey
// unless SystemConfig.cfg in the program folder names another with the key
// "StoredPasswordKey" (for example: StoredPasswordKey=my own key text).
// Files written under one key read only with the same key, so every program
// of an installation must see the same setting; installations that keep the
// default read the files they already have.
#pragma once

#include <cstdint>
#include <string>

#include "foundation/dll_interface.h"
#include "support/knl/qorvknl_exports.h"

class CQorvStream;

// The exports the binding binds after the common ones, in binding order.
#define QORV_DLL_KNL_ENTRY_POINTS(X)                                                         \
  X(Base64Encode) X(Base64EncodeSize) X(Base64Decode) X(Base64DecodeSize) X(Base64FileEncode) \
  X(Base64FileDecode) X(MD5Encode) X(MD5EncodeFile) X(CompressBuffer) X(ExpandBuffer)         \
  X(FreeCompressExpandBuffer) X(CompressStream) X(ExpandStream) X(IsCompressedStream)         \
  X(Base64EncodeStream) X(Base64DecodeStream) X(ChmSetHelpFileName) X(ChmHelpJump)            \
  X(GetCRC32) X(MemoryAlloc) X(MemoryFree)

// The key text's encoding handed to the packer: 0 the ANSI code page, 1
// UTF-8, any other value UTF-16 little-endian code units without a
// terminator (the system always uses 2).
inline constexpr int32_t kQorvKeyEncodingAnsi = 0;
inline constexpr int32_t kQorvKeyEncodingUtf8 = 1;
inline constexpr int32_t kQorvKeyEncodingUtf16 = 2;

// The stored-password key when no setting names another (14 characters).
inline constexpr char16_t kQorvDefaultStoredPasswordKey[] = u"Tamsel.Qorv.Pw";
// The key of SystemConfig.cfg that sets it.
inline constexpr char16_t kQorvStoredPasswordKeySetting[] = u"StoredPasswordKey";

// The current stored-password key.
std::u16string GetQorvStoredPasswordKey();
// Sets it; an empty text restores the default.
void SetQorvStoredPasswordKey(const std::u16string& key);
// Reads the setting from the key-value file at path (SystemConfig.cfg):
// the value of "StoredPasswordKey" when the file names a non-empty one,
// else the default. True when the file named one.
bool LoadQorvStoredPasswordKey(const std::u16string& path);

class CQorvDllKnl : public CQorvDllInterface {
public:
  CQorvDllKnl();
  ~CQorvDllKnl() override;

  bool BindFunctions() override;
  void ResetFunctions() override;

  // The names BindFunctions binds, in order (for checks against the library).
  static const char* const* GetEntryPointNames(int32_t& count);

  // The MD5 digest of the text's UTF-8 bytes as the 32 lower-case hex
  // digits MD5Encode writes. False and an empty out when not bound or the
  // text is too long.
  bool Md5Hex(const std::u16string& text, std::string& out) const;
  // The password digest: with n the number of UTF-16 units of the password,
  // Md5Hex of decimal(n mod 3) + password + decimal(n mod 5). The empty
  // text when the digest fails. User passwords are stored and sent only in
  // this form.
  std::string PasswordDigest(const std::u16string& password) const;

  // The library's stream operations on the caller's streams (the library
  // grows and clears them only through their own virtual operations). A
  // cancel flag may be null; the library only reads it. ExpandStream
  // builds at most the library's own limit (256 MiB); a caller that needs a
  // tighter bound checks the packed stream first (KnlPackedLengthWithin).
  bool CompressStream(CQorvStream* input, CQorvStream* output, CQorvStream* key,
                      const int32_t* cancel, int32_t mode) const;
  bool ExpandStream(CQorvStream* input, CQorvStream* output, CQorvStream* key,
                    const int32_t* cancel) const;
  // True when the stream holds an "LZWC01" packed stream (false when not bound).
  bool IsCompressedStream(CQorvStream* stream) const;
  bool Base64EncodeStream(CQorvStream* input, CQorvStream* output, const int32_t* cancel) const;
  bool Base64DecodeStream(CQorvStream* input, CQorvStream* output, const int32_t* cancel) const;
  // A process-heap block any module may free, or null (also when not bound).
  void* MemoryAlloc(int32_t size) const;
  void MemoryFree(void* block) const;

  // Scrambles a text: its UTF-8 bytes packed by CompressStream in mode 1
  // (compressed and enciphered under the key given in keyEncoding), then
  // Base64-encoded (CR LF after every 76 characters) into out. False with
  // an empty out when a step fails.
  bool CompressToBase64(const std::u16string& text, int32_t keyEncoding, std::string& out,
                        const std::u16string& key) const;
  // Undoes CompressToBase64 with the same key and encoding. False with an
  // empty out when a step fails (not Base64 of a packed text, wrong key,
  // damaged data, not bound).
  bool Base64ToExpanded(const std::string& text, int32_t keyEncoding, std::u16string& out,
                        const std::u16string& key) const;
  // The two under the stored-password key with key encoding 2: the form of
  // the scrambled attributes of Servers.xml.
  bool ScrambleStoredPassword(const std::u16string& text, std::string& out) const;
  bool UnscrambleStoredPassword(const std::string& text, std::u16string& out) const;

#define QORV_DLL_KNL_FIELD(name) PFN_##name m_##name = nullptr;
  QORV_DLL_KNL_ENTRY_POINTS(QORV_DLL_KNL_FIELD)
#undef QORV_DLL_KNL_FIELD
};

// The program's kernel binding: null before QorvDllKnlStart and after
// QorvDllKnlEnd. The program loads it during its start-up.
extern CQorvDllKnl* g_QorvDllKnl;

// True when the stream holds at least the "LZWC01" header's first 24 bytes
// and the unpacked length in its bytes 16 to 23 (never enciphered) lies in
// 0 .. maxLength: the check a caller makes before ExpandStream when it
// accepts less than the library's own limit.
bool KnlPackedLengthWithin(const CQorvStream* packed, int64_t maxLength);
// Makes g_QorvDllKnl (unloaded; once, later calls do nothing), reads the
// stored-password key setting from SystemConfig.cfg in the program folder,
// and points the kernel hooks of g_QorvLibraryHooks at it (each fails while
// the library is not loaded). Called at start, before other threads run.
void QorvDllKnlStart();
// Clears those hooks, unloads the library and destroys g_QorvDllKnl, after
// the program stopped the threads that use it.
void QorvDllKnlEnd();
