// A hook library without GetSharedData, which the binding must refuse.
#include <cstdint>

#include "support/common/qorv_export.h"

QORV_EXPORT int32_t InstallHook(void*, intptr_t, int32_t) {
  return 1;
}
QORV_EXPORT int32_t RemoveHook() {
  return 1;
}
QORV_EXPORT int32_t SendMessageToInstaller(uint32_t, uintptr_t, intptr_t) {
  return 1;
}
QORV_EXPORT int32_t PutSharedData(int32_t, int32_t) {
  return 0;
}
