// Loads qorvnetserver.so by path, as a program does, and serves through it.
#include <gtest/gtest.h>

#include <dlfcn.h>

#include <atomic>
#include <set>
#include <string>

#include "support/netserver/netserver_exports.h"
#include "support/socket/socket_test_support.h"

namespace {

using qorv_test::Frame;
using qorv_test::FrameBody;

// Every name the module must export; the first test compares this whole set with the module's
// dynamic symbols, so an extra or a missing export fails it, and the second checks that each one
// resolves through dlsym.
const std::set<std::string> kExports = {
    "QORDllInit", "QORDllEnd", "GetDllVersion", "GetDllTitle", "GetDllDescription",
    "Started", "Read", "ReadLine", "Write", "Flush", "ReadStream", "WriteStream", "Listen",
    "EnumClients", "GetActiveConnections", "Shutdown", "Disconnect", "Connected", "ReadLock",
    "ReadUnlock", "WriteLock", "WriteUnlock", "GetRemoteAddress", "GetRemotePort",
    "GetLocalPort", "SetMaxConnections", "GetMaxConnections", "SetKeepAliveMillis",
    "SetSocketKeepAliveMillis", "SocketStreamMalloc", "SocketStreamFree", "GetSentDataBytes",
    "GetReceivedDataBytes", "SetMaxThreadCount", "GetMaxThreadCount", "GetOpenedThreadCount",
    "ResetTestSpeed", "GetSendSpeedOfBytesPerSecond", "GetReceiveSpeedOfBytesPerSecond",
    "GetThreadStackSize", "ReadAvailable", "WriteBuffers", "SendFileRange"};

TEST(NetServerModule, ExportsExactlyTheLibraryInterface) {
  EXPECT_EQ(qorv_test::DynamicExports(QORV_NETSERVER_MODULE), kExports);
}

// The entry points the test uses, bound by name.
struct Bound {
  QorvNetServerQORDllInitFn init;
  QorvNetServerQORDllEndFn end;
  QorvNetServerListenFn listen;
  QorvNetServerReadStreamFn readStream;
  QorvNetServerWriteStreamFn writeStream;
  QorvNetServerGetOpenedThreadCountFn openedThreads;
  QorvNetServerGetReceivedDataBytesFn receivedBytes;
  QorvNetServerSocketStreamMallocFn malloc;
  QorvNetServerSocketStreamFreeFn free;
  QorvNetServerGetDllTitleFn title;
};

// Global because the callbacks are plain function pointers with no context; EchoThroughModule and
// ModuleAlloc work only after the load test has bound these entries.
Bound g_bound;
// Atomic because CountDisconnect runs on the library's workers, not the test's thread.
std::atomic<int> g_disconnects{0};
// Never set, so reads and writes end only on their time-out or a close.
int32_t g_noCancel = 0;

// Hooks that allocate the record's blocks with the module's own heap.
void* ModuleAlloc(size_t bytes) { return g_bound.malloc(static_cast<int32_t>(bytes)); }
// Blocks go back through the module's own free, to the heap they came from.
void ModuleFree(void* block) { g_bound.free(block); }

// Reads one framed record of at most 1 MiB (1 << 20) with a 5000 ms time-out and writes it back
// with valueB set to 99; a failed read writes nothing, so the peer's ReceiveAll would fail.
void EchoThroughModule(int32_t id) {
  CQorvSocketStream record(ModuleAlloc, ModuleFree);
  if (g_bound.readStream(id, &record, 1 << 20, &g_noCancel, 5000)) {
    record.valueB = 99;
    g_bound.writeStream(id, &record, &g_noCancel, 5000);
  }
}

void CountDisconnect(int32_t) { ++g_disconnects; }

// Casts the dlsym result to the entry's pointer type; false when the module has no such name.
template <typename T>
bool BindName(void* module, const char* name, T& entry) {
  entry = reinterpret_cast<T>(dlsym(module, name));
  return entry != nullptr;
}

TEST(NetServerModule, LoadsServesAndUnloadsCleanly) {
  g_disconnects = 0;
  // Baseline for the last check: unloading must leave no thread of the module behind.
  int threadsBefore = qorv_test::CountThreadsAtRest();
  // RTLD_LOCAL keeps the module's symbols out of the global scope, so only dlsym reaches them.
  void* module = dlopen(QORV_NETSERVER_MODULE, RTLD_NOW | RTLD_LOCAL);
  ASSERT_NE(module, nullptr) << dlerror();
  for (const std::string& name : kExports) {
    EXPECT_NE(dlsym(module, name.c_str()), nullptr) << name;
  }
  ASSERT_TRUE(BindName(module, "QORDllInit", g_bound.init));
  ASSERT_TRUE(BindName(module, "QORDllEnd", g_bound.end));
  ASSERT_TRUE(BindName(module, "Listen", g_bound.listen));
  ASSERT_TRUE(BindName(module, "ReadStream", g_bound.readStream));
  ASSERT_TRUE(BindName(module, "WriteStream", g_bound.writeStream));
  ASSERT_TRUE(BindName(module, "GetOpenedThreadCount", g_bound.openedThreads));
  ASSERT_TRUE(BindName(module, "GetReceivedDataBytes", g_bound.receivedBytes));
  ASSERT_TRUE(BindName(module, "SocketStreamMalloc", g_bound.malloc));
  ASSERT_TRUE(BindName(module, "SocketStreamFree", g_bound.free));
  ASSERT_TRUE(BindName(module, "GetDllTitle", g_bound.title));
  EXPECT_STREQ(g_bound.title(), "NetServer");

  ASSERT_EQ(g_bound.init(), 1);
  uint16_t port = qorv_test::ListenOnFreePort([](uint16_t free) {
    return g_bound.listen(free, nullptr, EchoThroughModule, CountDisconnect) == 1;
  });
  ASSERT_NE(port, 0);
  int fd = qorv_test::ConnectLoopback(port);
  ASSERT_GE(fd, 0);
  std::string frame = Frame(FrameBody(1, 5, 6, "through the module", "two"));
  ASSERT_TRUE(qorv_test::SendAll(fd, frame.data(), frame.size()));
  std::string echo(frame.size(), '\0');
  ASSERT_TRUE(qorv_test::ReceiveAll(fd, echo.data(), echo.size()));
  EXPECT_EQ(echo, Frame(FrameBody(1, 5, 99, "through the module", "two")));
  // Exactly the frame's size, since one frame is all the peer sent.
  EXPECT_EQ(g_bound.receivedBytes(), frame.size());

  // Ending the library closes the open connection, so onDisconnect must have run once and no
  // worker thread may remain.
  g_bound.end();
  EXPECT_EQ(g_disconnects, 1);
  EXPECT_EQ(g_bound.openedThreads(), 0);
  EXPECT_TRUE(qorv_test::PeerClosed(fd));
  close(fd);
  EXPECT_EQ(dlclose(module), 0);
  // RTLD_NOLOAD returns null only when the module is no longer loaded, proving dlclose unloaded
  // it.
  EXPECT_EQ(dlopen(QORV_NETSERVER_MODULE, RTLD_NOW | RTLD_NOLOAD), nullptr);
  // Polled, because exiting threads may take a moment to disappear.
  EXPECT_TRUE(qorv_test::WaitUntil([&] { return qorv_test::CountThreads() <= threadsBefore; }));
}

}  // namespace
