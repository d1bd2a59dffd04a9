// A stand-in support library for the tests of the library bindings. One
// source gives several variants, each built as its own module with some of
// the definitions below:
//   QORV_FAKE_NO_VERSION      no GetDllVersion
//   QORV_FAKE_NO_DESCRIPTION  no GetDllDescription
//   QORV_FAKE_NO_END          no QORDllEnd
//   QORV_FAKE_INIT_FAILS      QORDllInit reports 0
//   QORV_FAKE_NO_SECOND       no FakeSecond (the second of its own exports)
// A test that opens the module itself keeps it resident across a binding's
// load and unload, and hands it counters through FakeSetCounters, so it can
// see how often QORDllInit and QORDllEnd ran.
#include <type_traits>

#include "support/common/dll_exports.h"

namespace {

int* g_initCalls = nullptr;
int* g_endCalls = nullptr;

}  // namespace

QORV_EXPORT void FakeSetCounters(int* initCalls, int* endCalls) {
  g_initCalls = initCalls;
  g_endCalls = endCalls;
}

#ifndef QORV_FAKE_NO_VERSION
QORV_EXPORT void GetDllVersion(int* major, int* minor) {
  *major = 1;
  *minor = 0;
}
static_assert(std::is_same_v<decltype(&GetDllVersion), PFN_GetDllVersion>);
#endif

#ifndef QORV_FAKE_NO_DESCRIPTION
QORV_EXPORT const char* GetDllDescription(void) {
  return "Fake library.\nFor the binding tests.";
}
static_assert(std::is_same_v<decltype(&GetDllDescription), PFN_GetDllDescription>);
#endif

QORV_EXPORT int QORDllInit(void) {
  if (g_initCalls != nullptr) {
    ++*g_initCalls;
  }
#ifdef QORV_FAKE_INIT_FAILS
  return 0;
#else
  return 1;
#endif
}
static_assert(std::is_same_v<decltype(&QORDllInit), PFN_QORDllInit>);

#ifndef QORV_FAKE_NO_END
QORV_EXPORT void QORDllEnd(void) {
  if (g_endCalls != nullptr) {
    ++*g_endCalls;
  }
}
static_assert(std::is_same_v<decltype(&QORDllEnd), PFN_QORDllEnd>);
#endif

QORV_EXPORT int FakeFirst(void) {
  return 1;
}

#ifndef QORV_FAKE_NO_SECOND
QORV_EXPORT int FakeSecond(void) {
  return 2;
}
#endif
