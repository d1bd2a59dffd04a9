// Command round trips per second through the web server's connection pool
// against the socket-XML test server on loopback: each iteration borrows a
// connection, sends "get_last_talk_ids" and gives the connection back, with
// 1, 8 and 64 page threads. The support libraries are loaded from the
// build's install tree, as the programs load them.
#include <benchmark/benchmark.h>

#include <cstdio>
#include <string>

#include "serverlist/client_pool.h"
#include "serverlist/socket_xml_test_server.h"

namespace {

CRobotClientManager* g_pool = nullptr;

void PoolRoundTrip(benchmark::State& state) {
  CQorvArray<int64_t> ids;
  std::u16string message;
  for (auto _ : state) {
    CRobotClientLease lease(*g_pool, message);
    if (!lease || !lease->GetLastTalkIds(1, 10, ids, message)) {
      state.SkipWithError("a command failed");
      break;
    }
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(PoolRoundTrip)->Threads(1)->Threads(8)->Threads(64)->UseRealTime();

// One small request (about 200 bytes printed) packed into a record and
// unpacked into a document, as the client and the server do for every
// command; the time per iteration is one pack or one unpack (aim: 3 us).
bool SmallRequest(CQorvTinyXmlDoc& request) {
  tinyxml2::XMLElement* root = nullptr;
  std::u16string message;
  if (!CQorvSocketXmlClient::NewRequest(request, u"search_favoriate_articles_and_write_to_talk", root,
                                        message)) {
    return false;
  }
  XmlSetAttr(root, u"question", u"How do I reset my password on the web site?");
  XmlSetAttr(root, u"user_id", u"-1");
  XmlSetAttr(root, u"robot_id", u"12");
  XmlSetAttr(root, u"page_index", u"1");
  XmlSetAttr(root, u"count_per_page", u"10");
  XmlSetAttr(root, u"remote_addr", u"127.0.0.1");
  return true;
}

void SmallMessagePack(benchmark::State& state) {
  CQorvSocketData socketData;
  CQorvTinyXmlDoc request;
  if (!SmallRequest(request)) {
    state.SkipWithError("no request");
    return;
  }
  uint32_t packed = 0;
  for (auto _ : state) {
    CQorvSocketStream record(KnlMemoryAllocHook, KnlMemoryFreeHook);
    if (!CQorvSocketXmlBase::Pack(socketData, request, record)) {
      state.SkipWithError("pack failed");
      break;
    }
    packed = record.data1Length;
  }
  state.counters["packed_bytes"] = packed;
}
BENCHMARK(SmallMessagePack)->Unit(benchmark::kMicrosecond);

void SmallMessageUnpack(benchmark::State& state) {
  CQorvSocketData socketData;
  CQorvTinyXmlDoc request;
  CQorvSocketStream record(KnlMemoryAllocHook, KnlMemoryFreeHook);
  if (!SmallRequest(request) || !CQorvSocketXmlBase::Pack(socketData, request, record)) {
    state.SkipWithError("no request");
    return;
  }
  for (auto _ : state) {
    CQorvTinyXmlDoc back;
    if (!CQorvSocketXmlBase::Unpack(socketData, record, back, kQorvSocketXmlLoginReadLimit)) {
      state.SkipWithError("unpack failed");
      break;
    }
  }
  state.counters["packed_bytes"] = record.data1Length;
}
BENCHMARK(SmallMessageUnpack)->Unit(benchmark::kMicrosecond);

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  std::u16string error;
  if (!SocketXmlTest::LoadModules(QORV_SOCKXML_MODULE_DIR, error)) {
    std::fprintf(stderr, "%s\n", ToUtf8(error).c_str());
    return 1;
  }
  int result = 0;
  {
    SocketXmlTest::Server server;
    if (server.Start()) {
      server.SetRecording(false);
      server.AddAccount(u"web", u"web-digest", u"$TLK;");
      server.SetHandler(u"get_last_talk_ids",
                        [](const SocketXmlTest::Request&, const tinyxml2::XMLElement*,
                           tinyxml2::XMLElement* response, std::u16string&) {
                          return XmlSetAttr(response, u"ids", u"3,5,9");
                        });
      g_pool = new CRobotClientManager();
      g_pool->SetConnectInfo(server.GetAddress(), u"web", u"web-digest");
      benchmark::RunSpecifiedBenchmarks();
      delete g_pool;
      g_pool = nullptr;
      server.Stop();
    } else {
      std::fprintf(stderr, "The test server did not start.\n");
      result = 1;
    }
  }
  SocketXmlTest::UnloadModules();
  benchmark::Shutdown();
  return result;
}
