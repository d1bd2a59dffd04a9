// Threads of the system, the main-thread test, the message loop that keeps a
// server program alive, and the binding of the hook library "trellan".
#pragma once

#include <cstdint>
#include <string>

// A thread procedure: one pointer argument, an unsigned exit code.
using QorvThreadProc = uint32_t (*)(void* argument);
// The system handle of a thread (a pthread_t).
using QorvThreadHandle = unsigned long;

// Starts a detached thread running procedure(argument). The stack size is
// rounded up to whole pages (0 means the default size) and raised to the
// smallest stack the system allows. The new thread's id (its kernel thread
// id, as PostThreadMessage takes it) is stored in *threadId when a place is
// given: -1 and false when the thread could not be started.
bool StartThread(int32_t stackSize, QorvThreadProc procedure, void* argument,
                 int32_t* threadId);

// The stack size that the latest StartThread asked the system for, in bytes;
// 0 when it asked for the default size.
int32_t GetLastThreadStackRequest();

// 0 stays 0, a multiple of 4096 stays, anything else becomes the next
// multiple of 4096. Negative sizes give 0 (the default size); sizes whose next
// multiple would not fit give the largest multiple that does.
int32_t RoundUpToPageSize(int32_t bytes);

// Threads here never start suspended, so there is nothing to resume: true for
// any thread handle, false for none (0).
bool ResumeThreadRetry(QorvThreadHandle thread);

// True on the main thread (whose id is the process id).
bool IsMainThread();

// Waits for the calling thread's messages and hands each to the thread's hook
// (see platform/thread_messages.h) until WM_QUIT, WM_CLOSE or WM_DESTROY
// arrives, which ends the loop without being handed on. On a server
// program's main thread (after PlatformInitServerProcess) SIGTERM arrives as
// WM_QUIT and SIGINT and SIGHUP as WM_CLOSE.
void RunMessageLoop();

// Entry points of the hook library, as the library exports them.
extern "C" {
using QorvTrellanInstallHookExFn = int32_t (*)(int32_t, int32_t, int32_t, int32_t);
using QorvTrellanInstallKeyboardHookFn = int32_t (*)(int32_t, int32_t, int32_t);
using QorvTrellanInstallHookFn = int32_t (*)(void* module, intptr_t window, int32_t value);
using QorvTrellanRemoveHookFn = int32_t (*)();
using QorvTrellanSendMessageToInstallerFn = int32_t (*)(uint32_t message, uintptr_t wParam,
                                                        intptr_t lParam);
using QorvTrellanPutSharedDataFn = int32_t (*)(int32_t, int32_t);
using QorvTrellanGetSharedDataFn = int32_t (*)(int32_t, int32_t);
}

// The binding of the hook library: its seven entry points (each null when not
// bound) and the handle of the loaded library (null when none). Only the
// server manager loads the library; it binds the fields directly.
class CQorvTrellan {
public:
  CQorvTrellan();
  ~CQorvTrellan();
  CQorvTrellan(const CQorvTrellan&) = delete;
  CQorvTrellan& operator=(const CQorvTrellan&) = delete;

  // Loads the hook library at path and binds its entry points: true at once
  // when a library is loaded already. InstallHook, RemoveHook,
  // SendMessageToInstaller, PutSharedData and GetSharedData are required;
  // without one the library is released and error is "File <path> is invalid
  // dll hook."; a library that does not load gives "Load <path> error.".
  bool Load(const std::u16string& path, std::u16string& error);
  // Makes window the installer window (RemoveHook first): false when no
  // library is loaded or InstallHook is not bound; the library's answer is
  // not used.
  bool InstallHook(intptr_t window, int32_t value);
  // Hands a message to the running manager: true when the library delivered
  // it (answered 1).
  bool SendMessageToInstaller(uint32_t message, uintptr_t wParam, intptr_t lParam);
  // Clears the seven entry points (the library stays loaded).
  void Reset();
  // Calls RemoveHook when it is bound.
  void CallRemoveHook();
  // CallRemoveHook, Reset, then releases the library: true when it was
  // loaded and released, false when none was loaded or the release failed.
  bool Unload();

  QorvTrellanInstallHookExFn m_InstallHookEx;
  QorvTrellanInstallKeyboardHookFn m_InstallKeyboardHook;
  QorvTrellanInstallHookFn m_InstallHook;
  QorvTrellanRemoveHookFn m_RemoveHook;
  QorvTrellanSendMessageToInstallerFn m_SendMessageToInstaller;
  QorvTrellanPutSharedDataFn m_PutSharedData;
  QorvTrellanGetSharedDataFn m_GetSharedData;
  void* m_module;  // from dlopen
};

// The program's one binding. Every program makes it with QorvTrellanStartup at
// its start and destroys it (releasing the library) with QorvTrellanCleanup at
// its end, in its fixed order of process-wide objects; null outside that span.
extern CQorvTrellan* g_QorvTrellan;
void QorvTrellanStartup();
void QorvTrellanCleanup();
