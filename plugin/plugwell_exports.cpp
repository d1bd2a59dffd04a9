// The exports of the Plugwell plug-in, and its life in the host process:
// when the library is loaded it opens its own log (Plugwell.log in the logs
// folder beside the host program's folder) and makes its own locale, which
// it never fills; when it is unloaded it closes both.
#include <dlfcn.h>

#include <cstdlib>
#include <cstring>
#include <new>

#include "foundation/datetime.h"
#include "foundation/files.h"
#include "foundation/locale.h"
#include "foundation/log.h"
#include "foundation/strings.h"
#include "plugin/plugwell.h"
#include "plugin/plugwell_api.h"

namespace {

constexpr int32_t kLogBufferBytes = 524288;
constexpr int64_t kLogRotationBytes = 104857600;

// The file title of this library ("Plugwell"), found from one of its own
// addresses.
std::u16string ModuleTitle() {
  Dl_info info;
  if (dladdr(reinterpret_cast<void*>(&TranslateFree), &info) != 0 && info.dli_fname != nullptr) {
    const std::u16string title = GetFileTitle(FromUtf8(info.dli_fname));
    if (!title.empty()) return title;
  }
  return u"Plugwell";
}

__attribute__((constructor)) void PlugwellAttach() {
  QorvLocaleStart();
  QorvLogStart();
  if (g_QorvLog != nullptr) {
    g_QorvLog->SetSoftware(u"Plugwell");
    g_QorvLog->SetVersion(u"1.0");
    g_QorvLog->MaxSize.Set(kLogRotationBytes);
    g_QorvLog->SetBufferSize(kLogBufferBytes);
    g_QorvLog->OpenDefault(ModuleTitle());
  }
}

__attribute__((destructor)) void PlugwellDetach() {
  if (g_QorvLog != nullptr) g_QorvLog->Close();
  QorvLogEnd();
  QorvLocaleEnd();
}

}  // namespace

QORV_EXPORT char16_t* Translate(CQorvLocale* locale, const char16_t* keyword) {
  if (locale == nullptr || keyword == nullptr) return nullptr;
  try {
    QorvDateTimeParts now;
    if (!DecodeDateTime(Now(), now)) return nullptr;
    std::u16string text;
    if (!PlugwellTranslate(locale, keyword, now, text)) return nullptr;
    // From this library's own C heap: TranslateFree gives it back there.
    auto* block = static_cast<char16_t*>(std::malloc((text.size() + 1) * sizeof(char16_t)));
    if (block == nullptr) return nullptr;
    std::memcpy(block, text.c_str(), (text.size() + 1) * sizeof(char16_t));
    return block;
  } catch (...) {
    return nullptr;
  }
}

QORV_EXPORT void TranslateFree(char16_t* text) {
  std::free(text);
}
