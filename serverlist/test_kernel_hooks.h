// Test helper: fills g_QorvLibraryHooks with the kernel library's own
// algorithms, linked into the test program (the programs reach the same
// code through the loaded library), so records carry real "LZWC01" data and
// stored passwords are really scrambled. The stored-password key here is a
// test key of the same length as the system's; the encoding of the key (its
// UTF-16 code units, little-endian) and of the text (UTF-8) is the one the
// stored passwords use.
#pragma once

#include <string>

#include "foundation/library_hooks.h"
#include "foundation/stream.h"
#include "foundation/strings.h"
#include "support/knl/base64_forms.h"
#include "support/knl/packing.h"

namespace TestKernelHooks {

inline const std::u16string kTestStoredPasswordKey = u"Test-Key-14chr";

inline void FillKey(CQorvStream& key) {
  key.WriteString(kTestStoredPasswordKey);
}

inline bool Scramble(const std::u16string& text, std::string& out) {
  out.clear();
  const int32_t cancel = 0;
  CQorvSerializationStream plain;
  CQorvSerializationStream key;
  CQorvSerializationStream packed;
  CQorvSerializationStream encoded;
  FillKey(key);
  if ((!text.empty() && !plain.WriteStringAsUtf8(text)) ||
      !QorvCompressStream(&plain, &packed, &key, &cancel, 1) ||
      !QorvBase64EncodeStream(&packed, &encoded, &cancel)) {
    return false;
  }
  out.assign(reinterpret_cast<const char*>(encoded.data), encoded.size);
  return true;
}

inline bool Unscramble(const std::string& text, std::u16string& out) {
  out.clear();
  const int32_t cancel = 0;
  CQorvSerializationStream encoded;
  CQorvSerializationStream key;
  CQorvSerializationStream packed;
  CQorvSerializationStream plain;
  FillKey(key);
  if (!encoded.WriteBytes(text.data(), static_cast<int32_t>(text.size())) ||
      !QorvBase64DecodeStream(&encoded, &packed, &cancel) ||
      !QorvExpandStream(&packed, &plain, &key, &cancel, 0)) {
    return false;
  }
  if (plain.size == 0) {
    return true;
  }
  return CQorvStrings::Utf8ToString(reinterpret_cast<const char*>(plain.data),
                                    static_cast<int32_t>(plain.size), out);
}

inline void Install() {
  g_QorvLibraryHooks.CompressStream = QorvCompressStream;
  g_QorvLibraryHooks.ExpandStream = QorvExpandStream;
  g_QorvLibraryHooks.Base64EncodeStream = QorvBase64EncodeStream;
  g_QorvLibraryHooks.Base64DecodeStream = QorvBase64DecodeStream;
  g_QorvLibraryHooks.ScrambleStoredPassword = Scramble;
  g_QorvLibraryHooks.UnscrambleStoredPassword = Unscramble;
}

}  // namespace TestKernelHooks
