// Loading and calling the hook library (the manager's side of CQorvTrellan).
#include <dlfcn.h>

#include "foundation/strings.h"
#include "foundation/threads.h"

bool CQorvTrellan::Load(const std::u16string& path, std::u16string& error) {
  // With a library already loaded, the new path is ignored and error is left as it was.
  if (m_module) {
    return true;
  }
  error.clear();
  m_module = dlopen(ToUtf8(path).c_str(), RTLD_NOW | RTLD_LOCAL);
  if (!m_module) {
    error = u"Load " + path + u" error.";
    return false;
  }
  // dlsym gives null for a name the library lacks, so the optional InstallHookEx and
  // InstallKeyboardHook may stay null without failing the load.
  auto bind = [this](const char* name) { return dlsym(m_module, name); };
  m_InstallHookEx = reinterpret_cast<QorvTrellanInstallHookExFn>(bind("InstallHookEx"));
  m_InstallKeyboardHook =
      reinterpret_cast<QorvTrellanInstallKeyboardHookFn>(bind("InstallKeyboardHook"));
  m_InstallHook = reinterpret_cast<QorvTrellanInstallHookFn>(bind("InstallHook"));
  m_RemoveHook = reinterpret_cast<QorvTrellanRemoveHookFn>(bind("RemoveHook"));
  m_SendMessageToInstaller =
      reinterpret_cast<QorvTrellanSendMessageToInstallerFn>(bind("SendMessageToInstaller"));
  m_PutSharedData = reinterpret_cast<QorvTrellanPutSharedDataFn>(bind("PutSharedData"));
  m_GetSharedData = reinterpret_cast<QorvTrellanGetSharedDataFn>(bind("GetSharedData"));
  if (!m_InstallHook || !m_RemoveHook || !m_SendMessageToInstaller || !m_PutSharedData ||
      !m_GetSharedData) {
    // Nothing was installed through a half-bound library: release it without
    // calling its RemoveHook.
    Reset();
    Unload();
    error = u"File " + path + u" is invalid dll hook.";
    return false;
  }
  return true;
}

bool CQorvTrellan::InstallHook(intptr_t window, int32_t value) {
  if (!m_module) {
    return false;
  }
  // Any hook from an earlier install is removed before the new window is installed.
  CallRemoveHook();
  if (!m_InstallHook) {
    return false;
  }
  m_InstallHook(m_module, window, value);
  return true;
}

bool CQorvTrellan::SendMessageToInstaller(uint32_t message, uintptr_t wParam, intptr_t lParam) {
  if (!m_SendMessageToInstaller) {
    return false;
  }
  // Only an answer of exactly 1 counts as delivered; any other value, including other nonzero
  // ones, gives false.
  return m_SendMessageToInstaller(message, wParam, lParam) == 1;
}
