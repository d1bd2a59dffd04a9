// The exports of the hook library trellan.so, through which a second manager
// process reaches the running manager's main window.
//
// On Linux the "window" that InstallHook takes is the address of a
// QorvTrellanWindow in the installing process: the library calls its deliver
// function, on the library's listener thread, with each message that another
// process of the same user sends. The receiver moves the message to its GUI
// thread itself.
#pragma once

#include <cstdint>

extern "C" {
struct QorvTrellanWindow {
  void (*deliver)(void* context, uint32_t message, uintptr_t wParam, intptr_t lParam);
  void* context;
};
}

// Messages to a running manager, with the marker every sender puts in lParam.
constexpr uint32_t WM_MANAGER_SHOW = 2025;
constexpr uint32_t WM_MANAGER_CLOSE = 2026;
constexpr intptr_t QORV_MANAGER_MARKER = 0x54414D53;  // "TAMS"
