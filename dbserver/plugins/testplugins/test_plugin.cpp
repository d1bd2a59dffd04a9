// A plug-in for the manager's tests. Commands: "hello" gives "Hello, " and
// the caller's current language; "slow" waits 20 ms and tells whether
// another call ran meanwhile ("alone" or "overlap"); anything else nothing.
// Built without TranslateFree (QORV_TESTPLUG_NO_FREE) or without either
// export (QORV_TESTPLUG_NONE) to stand for broken plug-ins.
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>

#include "foundation/locale.h"
#include "plugin/plugwell_api.h"

#ifndef QORV_TESTPLUG_NONE
namespace {

int g_inside = 0;

char16_t* Copy(const std::u16string& text) {
  auto* block = static_cast<char16_t*>(std::malloc((text.size() + 1) * sizeof(char16_t)));
  if (block != nullptr) std::memcpy(block, text.c_str(), (text.size() + 1) * sizeof(char16_t));
  return block;
}

}  // namespace

QORV_EXPORT char16_t* Translate(CQorvLocale* locale, const char16_t* keyword) {
  if (locale == nullptr || keyword == nullptr) return nullptr;
  const std::u16string command = keyword;
  if (command == u"hello") return Copy(u"Hello, " + locale->GetCurrentLanguage());
  if (command == u"slow") {
    const bool overlap = __atomic_fetch_add(&g_inside, 1, __ATOMIC_SEQ_CST) != 0;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    __atomic_fetch_sub(&g_inside, 1, __ATOMIC_SEQ_CST);
    return Copy(overlap ? u"overlap" : u"alone");
  }
  return nullptr;
}
#else
QORV_EXPORT int Hello() { return 1; }
#endif

#if !defined(QORV_TESTPLUG_NO_FREE) && !defined(QORV_TESTPLUG_NONE)
QORV_EXPORT void TranslateFree(char16_t* text) { std::free(text); }
#endif
