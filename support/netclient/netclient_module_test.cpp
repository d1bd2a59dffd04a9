// Loads qorvnetclient.so (and qorvnetserver.so as its peer) by path, as the
// programs do, and runs framed records between the two libraries.
#include <gtest/gtest.h>

#include <dlfcn.h>

#include <atomic>
#include <set>
#include <string>

#include "support/netclient/netclient_exports.h"
#include "support/netserver/netserver_exports.h"
#include "support/socket/socket_test_support.h"

namespace {

// Every dynamic symbol the client library must export: the first test compares the whole set, so
// an extra export fails it as surely as a missing one, and the second test resolves each name with
// dlsym.
const std::set<std::string> kExports = {
    "QORDllInit", "QORDllEnd", "GetDllVersion", "GetDllTitle", "GetDllDescription",
    "Read", "ReadLine", "Write", "ReadStream", "WriteStream", "UsingSocks5Proxy", "StopProxy",
    "Connect", "NoProxyConnect", "ConnectAsync", "NoProxyConnectAsync", "IrDaConnect",
    "Disconnect", "Connected", "ReadLock", "ReadUnlock", "WriteLock", "WriteUnlock",
    "GetRemoteAddress", "Flush", "SetOnReadEnabled", "SocketStreamMalloc", "SocketStreamFree",
    "GetSentDataBytes", "GetReceivedDataBytes", "SetSocketKeepAliveMillis", "IsTimeout",
    "ResetTestSpeed", "GetSendSpeedOfBytesPerSecond", "GetReceiveSpeedOfBytesPerSecond",
    "GetActiveConnections", "ReleaseAllConnections"};

TEST(NetClientModule, ExportsExactlyTheLibraryInterface) {
  EXPECT_EQ(qorv_test::DynamicExports(QORV_NETCLIENT_MODULE), kExports);
}

// A loaded module and lookups of its entry points by name.
class Module {
public:
  // RTLD_NOW resolves every symbol at load, so a missing dependency fails here and not at a first
  // call. RTLD_LOCAL keeps each module's symbols private, so client and server, which export the
  // same names, each resolve their own.
  explicit Module(const char* path) : m_handle(dlopen(path, RTLD_NOW | RTLD_LOCAL)) {}
  ~Module() { Unload(); }
  bool Loaded() const { return m_handle != nullptr; }
  template <typename T>
  T Get(const char* name) {
    return reinterpret_cast<T>(dlsym(m_handle, name));
  }
  // True only when a handle was open and dlclose succeeded; the handle is cleared either way, so
  // the destructor never closes it twice.
  bool Unload() {
    bool unloaded = m_handle && dlclose(m_handle) == 0;
    m_handle = nullptr;
    return unloaded;
  }

private:
  void* m_handle;
};

// The server library's entry points sit in globals because AnswerRequest and the allocators are
// plain functions handed to the library and cannot capture.
struct ServerSide {
  QorvNetServerReadStreamFn readStream;
  QorvNetServerWriteStreamFn writeStream;
  QorvNetServerSocketStreamMallocFn malloc;
  QorvNetServerSocketStreamFreeFn free;
};
ServerSide g_server;
std::atomic<int> g_serverDisconnects{0};
// A cancel flag that stays 0 for every call in this file.
int32_t g_moduleNoCancel = 0;

// A stream used with a library gets its blocks from that library's own SocketStreamMalloc and
// SocketStreamFree; the size is narrowed to the int32_t the export takes.
void* ServerAlloc(size_t bytes) { return g_server.malloc(static_cast<int32_t>(bytes)); }
void ServerFree(void* block) { g_server.free(block); }

// Answers each request with its two data parts swapped.
void AnswerRequest(int32_t id) {
  CQorvSocketStream request(ServerAlloc, ServerFree);
  // The limit is 4 << 20 = 4194304 bytes, above the largest record (1 << 20). On a failed read
  // nothing is answered, and the client's ReadStream waits out its 10000 ms.
  if (!g_server.readStream(id, &request, 4 << 20, &g_moduleNoCancel, 10000)) return;
  CQorvSocketStream answer(ServerAlloc, ServerFree);
  // Doubling valueA and swapping the parts makes the answer differ from an echo, so the client
  // checks that the server really built it from the request.
  answer.valueA = request.valueA * 2;
  answer.SetData1(request.data2, request.data2Length);
  answer.SetData2(request.data1, request.data1Length);
  g_server.writeStream(id, &answer, &g_moduleNoCancel, 10000);
}

// Runs on a server thread while the test thread reads it, hence the atomic counter.
void CountServerDisconnect(int32_t) { ++g_serverDisconnects; }

QorvNetClientSocketStreamMallocFn g_clientMalloc;
QorvNetClientSocketStreamFreeFn g_clientFree;
void* ClientAlloc(size_t bytes) { return g_clientMalloc(static_cast<int32_t>(bytes)); }
void ClientFree(void* block) { g_clientFree(block); }

TEST(NetClientModule, TalksToTheServerLibraryAndUnloadsCleanly) {
  g_serverDisconnects = 0;
  // A baseline for the last check: after both libraries unload, no thread of theirs may remain.
  int threadsBefore = qorv_test::CountThreadsAtRest();
  Module server(QORV_NETSERVER_MODULE);
  Module client(QORV_NETCLIENT_MODULE);
  ASSERT_TRUE(server.Loaded()) << dlerror();
  ASSERT_TRUE(client.Loaded()) << dlerror();
  for (const std::string& name : kExports) {
    EXPECT_NE(client.Get<void*>(name.c_str()), nullptr) << name;
  }
  g_server.readStream = server.Get<QorvNetServerReadStreamFn>("ReadStream");
  g_server.writeStream = server.Get<QorvNetServerWriteStreamFn>("WriteStream");
  g_server.malloc = server.Get<QorvNetServerSocketStreamMallocFn>("SocketStreamMalloc");
  g_server.free = server.Get<QorvNetServerSocketStreamFreeFn>("SocketStreamFree");
  g_clientMalloc = client.Get<QorvNetClientSocketStreamMallocFn>("SocketStreamMalloc");
  g_clientFree = client.Get<QorvNetClientSocketStreamFreeFn>("SocketStreamFree");
  auto serverInit = server.Get<QorvNetServerQORDllInitFn>("QORDllInit");
  auto serverEnd = server.Get<QorvNetServerQORDllEndFn>("QORDllEnd");
  auto listen = server.Get<QorvNetServerListenFn>("Listen");
  auto serverReceived = server.Get<QorvNetServerGetReceivedDataBytesFn>("GetReceivedDataBytes");
  auto serverThreads = server.Get<QorvNetServerGetOpenedThreadCountFn>("GetOpenedThreadCount");
  auto clientInit = client.Get<QorvNetClientQORDllInitFn>("QORDllInit");
  auto clientEnd = client.Get<QorvNetClientQORDllEndFn>("QORDllEnd");
  auto connect = client.Get<QorvNetClientConnectFn>("Connect");
  auto writeStream = client.Get<QorvNetClientWriteStreamFn>("WriteStream");
  auto readStream = client.Get<QorvNetClientReadStreamFn>("ReadStream");
  auto disconnect = client.Get<QorvNetClientDisconnectFn>("Disconnect");
  auto clientSent = client.Get<QorvNetClientGetSentDataBytesFn>("GetSentDataBytes");
  auto clientActive = client.Get<QorvNetClientGetActiveConnectionsFn>("GetActiveConnections");
  auto irda = client.Get<QorvNetClientIrDaConnectFn>("IrDaConnect");
  auto title = client.Get<QorvNetClientGetDllTitleFn>("GetDllTitle");
  EXPECT_STREQ(title(), "NetClient");

  ASSERT_EQ(serverInit(), 1);
  ASSERT_EQ(clientInit(), 1);
  // ListenOnFreePort tries ports until the lambda reports that Listen returned 1, with
  // AnswerRequest and CountServerDisconnect as the callbacks.
  uint16_t port = qorv_test::ListenOnFreePort([&](uint16_t free) {
    return listen(free, nullptr, AnswerRequest, CountServerDisconnect) == 1;
  });
  ASSERT_NE(port, 0);
  int32_t id = connect("127.0.0.1", port, &g_moduleNoCancel);
  ASSERT_NE(id, 0);
  EXPECT_EQ(irda(), 0);

  // Size 0 gives empty parts in both directions; the second part is a third of the first, e.g.
  // 1024 gives 341 bytes and 1 gives none.
  for (uint32_t size : {0u, 1u, 1024u, 65536u, 1u << 20}) {
    CQorvSocketStream request(ClientAlloc, ClientFree);
    request.valueA = static_cast<int32_t>(size);
    std::string first(size, 'f'), second(size / 3, 's');
    ASSERT_TRUE(request.SetData1(first.data(), size));
    ASSERT_TRUE(request.SetData2(second.data(), static_cast<uint32_t>(second.size())));
    ASSERT_EQ(writeStream(id, &request, &g_moduleNoCancel, 10000), 1) << size;
    CQorvSocketStream answer(ClientAlloc, ClientFree);
    ASSERT_EQ(readStream(id, &answer, 4 << 20, &g_moduleNoCancel, 10000), 1) << size;
    EXPECT_EQ(answer.valueA, static_cast<int32_t>(size * 2));
    // An empty part may come back with a null pointer, so "" stands in before a std::string is
    // built from it.
    EXPECT_EQ(std::string(reinterpret_cast<char*>(answer.data2 ? answer.data2 : (uint8_t*)""),
                          answer.data2Length),
              first);
    EXPECT_EQ(std::string(reinterpret_cast<char*>(answer.data1 ? answer.data1 : (uint8_t*)""),
                          answer.data1Length),
              second);
  }
  // Each library counts its own bytes.
  EXPECT_EQ(clientSent(), serverReceived());
  // The client's count drops as soon as Disconnect returns; the server hears of the close on its
  // own thread, so its callback is waited for.
  EXPECT_EQ(disconnect(id), 1);
  EXPECT_EQ(clientActive(), 0);
  EXPECT_TRUE(qorv_test::WaitUntil([] { return g_serverDisconnects == 1; }));

  // Both libraries are ended before unloading, so their threads stop while the code they run is
  // still mapped.
  clientEnd();
  serverEnd();
  EXPECT_EQ(serverThreads(), 0);
  EXPECT_TRUE(client.Unload());
  EXPECT_TRUE(server.Unload());
  // Nothing keeps either library in memory once it is released.
  EXPECT_EQ(dlopen(QORV_NETCLIENT_MODULE, RTLD_NOW | RTLD_NOLOAD), nullptr);
  EXPECT_EQ(dlopen(QORV_NETSERVER_MODULE, RTLD_NOW | RTLD_NOLOAD), nullptr);
  // Threads leave after the libraries are released, so the count is polled until it is back to the
  // baseline.
  EXPECT_TRUE(qorv_test::WaitUntil([&] { return qorv_test::CountThreads() <= threadsBefore; }));
}

}  // namespace
