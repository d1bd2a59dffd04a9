// Loopback throughput of the TCP libraries: framed record round trips per
// second (1, 8 and 64 concurrent clients; 1 KiB and 64 KiB records) and
// connections accepted per second. The server is qorvnetserver's code in
// this process, echoing every record on its connection threads; the clients
// are CQorvClientSocket, as qorvnetclient runs it.
//
//   cmake -S . -B build/bench -DCMAKE_BUILD_TYPE=Release -DQORV_BENCH=ON -DQORV_TESTS=OFF
//   cmake --build build/bench -j --target socket_bench && build/bench/bench/socket_bench
#include <benchmark/benchmark.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <mutex>
#include <string>
#include <vector>

#include "support/netclient/client_socket.h"
#include "support/netserver/netserver_exports.h"
#include "support/netserver/server_socket.h"
#include "support/socket/connection_exports.h"
#include "support/socket/socket_system.h"

namespace {

int32_t g_noCancel = 0;
std::atomic<int64_t> g_accepted{0};

void EchoRecord(int32_t id) {
  CQorvSocketStream record;
  if (ReadStream(id, &record, 0, &g_noCancel, 10000)) {
    WriteStream(id, &record, &g_noCancel, 10000);
  } else {
    Disconnect(id);
  }
}

void CountAccepted(int32_t) { ++g_accepted; }

uint16_t FreePort() {
  int fd = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t length = sizeof address;
  bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address);
  getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length);
  close(fd);
  return ntohs(address.sin_port);
}

// One echo server and one client object for the whole run.
struct Fixture {
  uint16_t port = 0;
  CQorvClientSocket* client = nullptr;

  static Fixture& Get() {
    static Fixture fixture;
    static std::once_flag once;
    std::call_once(once, [] {
      QorvServerTimings().bindAddress = htonl(INADDR_LOOPBACK);
      QORDllInit();
      fixture.port = FreePort();
      Listen(fixture.port, CountAccepted, EchoRecord, nullptr);
      fixture.client = new CQorvClientSocket();
    });
    return fixture;
  }
};

void RoundTrip(benchmark::State& state) {
  Fixture& fixture = Fixture::Get();
  const uint32_t size = static_cast<uint32_t>(state.range(0));
  CQorvClientSocket& client = *fixture.client;
  int32_t id = client.NoProxyConnect("127.0.0.1", fixture.port, &g_noCancel);
  if (id == 0) {
    state.SkipWithError("connect failed");
    return;
  }
  std::string payload(size, 'r');
  CQorvSocketStream request;
  request.SetData1(payload.data(), size);
  CQorvSocketStream answer;
  for (auto _ : state) {
    if (!ConnectionWriteStream(client.Registry(), id, &request, &g_noCancel, 10000) ||
        !ConnectionReadStream(client.Registry(), id, &answer, 0, &g_noCancel, 10000)) {
      state.SkipWithError("exchange failed");
      break;
    }
  }
  client.Disconnect(id);
  state.SetItemsProcessed(state.iterations());
  state.SetBytesProcessed(state.iterations() * int64_t{size} * 2);
}

BENCHMARK(RoundTrip)
    ->ArgName("record")
    ->Arg(1024)
    ->Arg(65536)
    ->Threads(1)
    ->Threads(8)
    ->Threads(64)
    ->UseRealTime();

// Opens a batch of connections and waits until the server has accepted
// every one (its connect callback ran on the connection's thread).
void AcceptConnections(benchmark::State& state) {
  Fixture& fixture = Fixture::Get();
  const int batch = static_cast<int>(state.range(0));
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  address.sin_port = htons(fixture.port);
  std::vector<int> sockets;
  for (auto _ : state) {
    int64_t target = g_accepted.load() + batch;
    for (int i = 0; i < batch; ++i) {
      int fd = socket(AF_INET, SOCK_STREAM, 0);
      connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address);
      sockets.push_back(fd);
    }
    while (g_accepted.load() < target) {
      SleepMilliseconds(0);
    }

    state.PauseTiming();
    for (int fd : sockets) close(fd);
    sockets.clear();
    while (GetActiveConnections(fixture.port) > 0) {
      SleepMilliseconds(1);
    }
    state.ResumeTiming();
  }
  state.SetItemsProcessed(state.iterations() * batch);
}

BENCHMARK(AcceptConnections)->ArgName("batch")->Arg(100)->UseRealTime();

}  // namespace
