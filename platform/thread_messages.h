// Message queues of the threads of this process, and the start-up that lets
// a server program's main thread receive stop requests as messages.
//
// Every thread that waits for messages has its own queue: a mutex, a list of
// messages and an eventfd that wakes the waiter. A queue is made the first
// time its thread asks for a message (or calls CreateThreadMessageQueue) and
// is removed when the thread ends; a post to a thread without a queue fails.
//
// A server program calls PlatformInitServerProcess first in main, before any
// thread starts. SIGTERM, SIGINT and SIGHUP are then blocked in every thread
// and read by the main thread's wait instead: SIGTERM arrives as WM_QUIT,
// SIGINT and SIGHUP as WM_CLOSE. A stop signal that arrives during start-up
// stays pending and ends the loop as soon as the loop begins.
#pragma once

#include <cstdint>
#include <functional>

struct QorvThreadMessage {
  uint32_t message = 0;
  uintptr_t wParam = 0;
  intptr_t lParam = 0;
};

// Receives the messages of its thread that do not end the loop. Servers have
// no windows, so these messages go to the hook when one is set, else nowhere.
using QorvThreadMessageHook = std::function<void(const QorvThreadMessage&)>;

enum class QorvWaitResult { Message, Timeout, Failed };

// Blocks SIGTERM, SIGINT and SIGHUP (later threads inherit the mask), ignores
// SIGPIPE, opens the signal descriptor that the main thread's wait reads and
// makes the main thread's queue. Call it on the main thread before any other
// thread exists; false when called from another thread or when a system
// call fails.
bool PlatformInitServerProcess();

// The calling thread's id (the kernel's thread id; the main thread's id
// equals the process id).
uint32_t CurrentThreadId();

// Makes the calling thread's queue when it has none, so that posts to the
// thread succeed from now on. False when the system refuses an eventfd.
bool CreateThreadMessageQueue();

// Posts a message to a thread. A thread of this process gets it in its queue
// (false when it has no queue, or when 10000 messages already wait there).
// The main thread of a program started by this process (see process.h) gets
// WM_QUIT as SIGTERM and WM_CLOSE as SIGINT, through the descriptor kept since
// its start; any other message, or any other thread id, fails.
bool PostThreadMessage(uint32_t threadId, uint32_t message, uintptr_t wParam, intptr_t lParam);

// Takes the next message of the calling thread's queue (or a pending stop
// signal on the main thread) without waiting; false when there is none.
bool PeekThreadMessage(QorvThreadMessage& out);

// Waits for the calling thread's next message; timeoutMs -1 waits without
// limit. The main thread's wait also reaps the programs it started as they
// end.
QorvWaitResult WaitThreadMessage(QorvThreadMessage& out, int timeoutMs);

// Like the system's GetMessage: 1 for a message, 0 for WM_QUIT, -1 when the
// wait failed.
int GetThreadMessage(QorvThreadMessage& out);

// Sets (or, with an empty hook, clears) the calling thread's hook.
void SetThreadMessageHook(QorvThreadMessageHook hook);
// Hands a message to the calling thread's hook; without a hook it is dropped.
void DispatchThreadMessage(const QorvThreadMessage& message);

// True for WM_QUIT, WM_CLOSE and WM_DESTROY, which end a message loop.
bool IsLoopEndingMessage(uint32_t message);

// Waits for messages and dispatches them until WM_QUIT, WM_CLOSE or
// WM_DESTROY arrives, which is returned without being dispatched. Returns 0
// when the wait itself failed.
uint32_t RunThreadMessageLoop();

// The message that a stop signal stands for: WM_QUIT for SIGTERM, WM_CLOSE
// for SIGINT and SIGHUP, 0 for any other signal.
uint32_t MessageForStopSignal(int signal);

// Wakes the main thread's wait without a message, so it looks again at the
// programs it watches. Used by the process layer when it starts one.
void WakeMainThreadWait();
