// The exports of the kernel library qorvknl (Base64, MD5, CRC-32, the
// "LZWC01" packer, process-heap blocks and the help stubs) and a
// function-pointer type for each. The library defines them and the
// programs' binding loads them by name with these types.
//
// Integers are 32-bit; texts are bytes unless wide (UTF-16, char16_t). A
// cancel flag is the caller's integer, read with interlocked reads:
// non-zero stops the operation with failure (null never cancels). Streams
// are the caller's CQorvStream objects (foundation/stream.h), grown and
// cleared only through their own virtual operations. No export raises.
#pragma once

#include "support/common/dll_exports.h"

class CQorvStream;

// The largest unpacked length ExpandStream and ExpandBuffer accept: a
// packed stream never makes them build more. A caller that needs a tighter
// bound reads the unpacked length from the header (bytes 16 to 23, a
// little-endian signed 64-bit number, never enciphered) before calling.
#define QORV_KNL_DEFAULT_MAX_UNPACKED (256 * 1024 * 1024)

extern "C" {
typedef int (*PFN_Base64Encode)(const unsigned char* data, int length, char* out);
typedef int (*PFN_Base64EncodeSize)(int length);
typedef int (*PFN_Base64Decode)(const char* text, int length, unsigned char* out);
typedef int (*PFN_Base64DecodeSize)(int length);
typedef int (*PFN_Base64FileEncode)(const char16_t* inputPath, const char16_t* outputPath);
typedef int (*PFN_Base64FileDecode)(const char16_t* inputPath, const char16_t* outputPath);
typedef void (*PFN_MD5Encode)(const unsigned char* data, int length, char* out);
typedef int (*PFN_MD5EncodeFile)(const char16_t* path, char* out);
typedef void* (*PFN_CompressBuffer)(const void* data, int length, int* outLength, const void* key,
                                    int keyLength, int* cancel, int mode);
typedef void* (*PFN_ExpandBuffer)(const void* data, int length, int* outLength, const void* key,
                                  int keyLength, int* cancel);
typedef void (*PFN_FreeCompressExpandBuffer)(void* block);
typedef int (*PFN_CompressStream)(CQorvStream* input, CQorvStream* output, CQorvStream* key,
                                  int* cancel, int mode);
typedef int (*PFN_ExpandStream)(CQorvStream* input, CQorvStream* output, CQorvStream* key,
                                int* cancel);
typedef int (*PFN_IsCompressedStream)(CQorvStream* stream);
typedef int (*PFN_Base64EncodeStream)(CQorvStream* input, CQorvStream* output, int* cancel);
typedef int (*PFN_Base64DecodeStream)(CQorvStream* input, CQorvStream* output, int* cancel);
typedef int (*PFN_ChmSetHelpFileName)(const char16_t* path);
typedef int (*PFN_ChmHelpJump)(const char16_t* topic);
typedef unsigned int (*PFN_GetCRC32)(const void* data, int length);
typedef void* (*PFN_MemoryAlloc)(int size);
typedef void (*PFN_MemoryFree)(void* block);
}

// ---- common frame ----
// 1; the first call makes the identity object (0 only when it cannot).
QORV_EXPORT int QORDllInit(void);
// The call that brings the count back to 0 closes help and destroys it.
QORV_EXPORT void QORDllEnd(void);
// Writes 1 and 0.
QORV_EXPORT void GetDllVersion(int* major, int* minor);
// "QORKNL" and "Kernel library." with a second line; never null.
QORV_EXPORT const char* GetDllTitle(void);
QORV_EXPORT const char* GetDllDescription(void);

// ---- Base64 (CR LF after every 76 characters of complete groups) ----
// Characters written (no NUL); 0 for null data or a length of 0 or less.
// out holds Base64EncodeSize(length) characters.
QORV_EXPORT int Base64Encode(const unsigned char* data, int length, char* out);
// 4*((length+2)/3) + 2*((4*((length+2)/3))/76).
QORV_EXPORT int Base64EncodeSize(int length);
// Bytes written; 0 for a null text or out, or a length of 0 or less. Bytes
// outside the alphabet are skipped. out holds Base64DecodeSize(length).
QORV_EXPORT int Base64Decode(const char* text, int length, unsigned char* out);
// ((length+3)/4)*3.
QORV_EXPORT int Base64DecodeSize(int length);
// 1 or 0.
QORV_EXPORT int Base64FileEncode(const char16_t* inputPath, const char16_t* outputPath);
QORV_EXPORT int Base64FileDecode(const char16_t* inputPath, const char16_t* outputPath);
QORV_EXPORT int Base64EncodeStream(CQorvStream* input, CQorvStream* output, int* cancel);
QORV_EXPORT int Base64DecodeStream(CQorvStream* input, CQorvStream* output, int* cancel);

// ---- MD5 ----
// out receives 32 lower-case hex digits and a NUL (33 bytes).
QORV_EXPORT void MD5Encode(const unsigned char* data, int length, char* out);
// 1 or 0; out is the empty text when the file cannot be read.
QORV_EXPORT int MD5EncodeFile(const char16_t* path, char* out);

// ---- "LZWC01" packing ----
// 1 when packing succeeded. The key stream's bytes key mode 1.
QORV_EXPORT int CompressStream(CQorvStream* input, CQorvStream* output, CQorvStream* key,
                               int* cancel, int mode);
// 1 when unpacking succeeded. A header that claims more than
// QORV_KNL_DEFAULT_MAX_UNPACKED, or a negative length, fails at once, and
// so does output beyond the header's length.
QORV_EXPORT int ExpandStream(CQorvStream* input, CQorvStream* output, CQorvStream* key,
                             int* cancel);
// 1 when the stream starts with an "LZWC01" header; the position is kept.
QORV_EXPORT int IsCompressedStream(CQorvStream* stream);
// Process-heap blocks holding the result and a NUL after it; null with
// *outLength 0 on failure. Free with FreeCompressExpandBuffer or MemoryFree.
QORV_EXPORT void* CompressBuffer(const void* data, int length, int* outLength, const void* key,
                                 int keyLength, int* cancel, int mode);
QORV_EXPORT void* ExpandBuffer(const void* data, int length, int* outLength, const void* key,
                               int keyLength, int* cancel);
QORV_EXPORT void FreeCompressExpandBuffer(void* block);

// ---- CRC-32 without the final inversion ("abc": 0xCADBBE3D) ----
QORV_EXPORT unsigned int GetCRC32(const void* data, int length);

// ---- process-heap blocks that any module may free ----
// Null for a size below 0.
QORV_EXPORT void* MemoryAlloc(int size);
QORV_EXPORT void MemoryFree(void* block);

// ---- compiled help: not available on this platform ----
// Both store or ignore their argument and return 1; nothing is shown.
QORV_EXPORT int ChmSetHelpFileName(const char16_t* path);
QORV_EXPORT int ChmHelpJump(const char16_t* topic);

// The 21 exports of the library after the common five, in the order the
// programs' binding binds them.
inline constexpr const char* kQorvKnlExportNames[] = {
    "Base64Encode",     "Base64EncodeSize",   "Base64Decode",
    "Base64DecodeSize", "Base64FileEncode",   "Base64FileDecode",
    "MD5Encode",        "MD5EncodeFile",      "CompressBuffer",
    "ExpandBuffer",     "FreeCompressExpandBuffer", "CompressStream",
    "ExpandStream",     "IsCompressedStream", "Base64EncodeStream",
    "Base64DecodeStream", "ChmSetHelpFileName", "ChmHelpJump",
    "GetCRC32",         "MemoryAlloc",        "MemoryFree"};
