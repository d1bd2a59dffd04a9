// Loopback throughput of the TCP libraries: framed record round trips per
// second (1, 8 and 64 concurrent clients; 1 KiB and 64 KiB records) and
// connections accepted per second. The server is qorvnetserver's code in
// this process, echoing every record from its pool of workers; the clients
// are CQorvClientSocket, as qorvnetclient runs it.
//
// Yardstick, in the same run: the same exchanges with plain blocking
// sockets (a thread per connection that reads a frame and writes it back,
// and a client that writes a frame and reads the answer), and for accepted
// connections a plain blocking accept loop that does what the project's
// listener does with a newcomer: it accepts it and hands it to one epoll
// thread, which closes it when the peer has closed (no thread a
// connection: creating one, with its stack mapped and unmapped and a
// malloc arena of its own, costs far more than an accept, and an accept
// loop that did that measured 300-700 accepts a second on this machine).
// Both sides' batches start once the server has closed every connection of
// the batch before, and the client waits for the accepts on a futex, not
// by yielding in a loop (which took the processor from the accepting
// thread on a busy machine). The two sides take turns: each round runs every
// exchange on the project's side and at once on the yardstick's, and the
// rounds follow one another (QORV_SOCKET_BENCH_ROUNDS, default 3), so a
// machine whose speed drifts during the run meets both sides alike. The
// table at the end gives, for each exchange, the project's rate over the
// yardstick's of the same round, the median of the rounds and each round
// (above 1: the project is faster).
//
//   cmake -S . -B build/bench -DCMAKE_BUILD_TYPE=Release -DQORV_BENCH=ON -DQORV_TESTS=OFF
//   cmake --build build/bench -j --target socket_bench && build/bench/bench/socket_bench
#include <benchmark/benchmark.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/epoll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "support/netclient/client_socket.h"
#include "support/netserver/netserver_exports.h"
#include "support/netserver/server_socket.h"
#include "support/socket/connection_exports.h"
#include "support/socket/socket_system.h"
#include "support/socket/socket_test_support.h"

namespace {

int32_t g_noCancel = 0;
std::atomic<int64_t> g_accepted{0};

// A counter that wakes whoever waits for it to reach a value.
void CountUp(std::atomic<int64_t>& counter) {
  counter.fetch_add(1);
  counter.notify_all();
}

void EchoRecord(int32_t id) {
  CQorvSocketStream record;
  if (ReadStream(id, &record, 0, &g_noCancel, 10000)) {
    WriteStream(id, &record, &g_noCancel, 10000);
  } else {
    Disconnect(id);
  }
}

void CountAccepted(int32_t) { CountUp(g_accepted); }

// One echo server and one client object for the whole run. The listener
// has no keep-alive time, as the database server's: the peers of
// AcceptConnections, which never send anything, are connections that have
// not logged in, of which one address may hold 64; each newcomer beyond
// that is admitted and closes the longest-waiting one. (Before that rule
// newcomers were refused before their connect callback, so the benchmark
// waited for them forever.)
struct Fixture {
  uint16_t port = 0;
  CQorvClientSocket* client = nullptr;

  static Fixture& Get() {
    static Fixture fixture;
    static std::once_flag once;
    std::call_once(once, [] {
      QorvServerTimings().bindAddress = htonl(INADDR_LOOPBACK);
      RaiseOpenFileLimit();
      QORDllInit();
      fixture.port = qorv_test::ListenOnFreePort(
          [](uint16_t port) { return Listen(port, CountAccepted, EchoRecord, nullptr) == 1; });
      fixture.client = new CQorvClientSocket();
    });
    return fixture;
  }
};

// The yardstick's server: a thread per connection, blocking reads of a
// whole frame and one write of it back.
struct PlainEchoServer {
  uint16_t port = 0;
  int listener = -1;

  static PlainEchoServer& Get() {
    static PlainEchoServer server;
    static std::once_flag once;
    std::call_once(once, [] {
      server.listener = qorv_test::ListenLoopback(server.port, 4096);
      std::thread([] { server.AcceptLoop(); }).detach();
    });
    return server;
  }

  void AcceptLoop() {
    for (;;) {
      int fd = accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
      if (fd < 0) continue;
      int on = 1;
      setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
      std::thread([fd] { Echo(fd); }).detach();
    }
  }

  static void Echo(int fd) {
    std::string frame;
    for (;;) {
      uint32_t size = 0;
      if (!qorv_test::ReceiveAll(fd, &size, 4, -1)) break;
      frame.resize(4 + size);
      std::memcpy(frame.data(), &size, 4);
      if (!qorv_test::ReceiveAll(fd, frame.data() + 4, size, -1) ||
          !qorv_test::SendAll(fd, frame.data(), frame.size())) {
        break;
      }
    }
    close(fd);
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

void RoundTripYardstick(benchmark::State& state) {
  PlainEchoServer& server = PlainEchoServer::Get();
  const uint32_t size = static_cast<uint32_t>(state.range(0));
  int fd = qorv_test::ConnectLoopback(server.port);
  if (fd < 0) {
    state.SkipWithError("connect failed");
    return;
  }
  int on = 1;
  setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
  // The same bytes as the project's frame of a record with data 1 only.
  std::string frame = qorv_test::Frame(qorv_test::FrameBody(1, 0, 0, std::string(size, 'r'), ""));
  std::string answer(frame.size(), '\0');
  for (auto _ : state) {
    if (!qorv_test::SendAll(fd, frame.data(), frame.size()) ||
        !qorv_test::ReceiveAll(fd, answer.data(), answer.size())) {
      state.SkipWithError("exchange failed");
      break;
    }
  }
  close(fd);
  state.SetItemsProcessed(state.iterations());
  state.SetBytesProcessed(state.iterations() * int64_t{size} * 2);
}

// The yardstick of accepted connections: a blocking accept loop on one
// thread that counts each newcomer and adds it to an epoll set, and one
// thread that waits on that set and closes a connection whose peer has
// closed (the project's listener watches its connections in epoll too).
struct PlainAcceptServer {
  uint16_t port = 0;
  int listener = -1;
  int watcher = -1;
  std::atomic<int64_t> accepted{0};
  std::atomic<int64_t> open{0};

  static PlainAcceptServer& Get() {
    static PlainAcceptServer server;
    static std::once_flag once;
    std::call_once(once, [] {
      server.listener = qorv_test::ListenLoopback(server.port, 4096);
      server.watcher = epoll_create1(EPOLL_CLOEXEC);
      std::thread([] { server.AcceptLoop(); }).detach();
      std::thread([] { server.CloseLoop(); }).detach();
    });
    return server;
  }

  void AcceptLoop() {
    for (;;) {
      int fd = accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
      if (fd < 0) continue;
      open.fetch_add(1);
      epoll_event event{};
      event.events = EPOLLIN | EPOLLRDHUP;
      event.data.fd = fd;
      epoll_ctl(watcher, EPOLL_CTL_ADD, fd, &event);
      CountUp(accepted);
    }
  }

  void CloseLoop() {
    epoll_event events[256];
    for (;;) {
      int ready = epoll_wait(watcher, events, 256, -1);
      for (int i = 0; i < ready; ++i) {
        char byte;
        if (recv(events[i].data.fd, &byte, 1, MSG_DONTWAIT) == 0 ||
            (events[i].events & (EPOLLRDHUP | EPOLLHUP | EPOLLERR)) != 0) {
          epoll_ctl(watcher, EPOLL_CTL_DEL, events[i].data.fd, nullptr);
          close(events[i].data.fd);
          open.fetch_sub(1);
        }
      }
    }
  }
};

// Opens a batch of connections and waits (on the counter's futex) until
// the server has accepted every one (its connect callback ran, or the
// plain loop's accept); the closing of the batch and the wait until the
// server has closed its side are outside the timed span.
void AcceptBatch(benchmark::State& state, uint16_t port, std::atomic<int64_t>& accepted,
                 const std::function<bool()>& settled) {
  const int batch = static_cast<int>(state.range(0));
  std::vector<int> sockets;
  for (auto _ : state) {
    int64_t target = accepted.load() + batch;
    for (int i = 0; i < batch; ++i) {
      sockets.push_back(qorv_test::ConnectLoopback(port));
    }
    for (int64_t seen = accepted.load(); seen < target; seen = accepted.load()) {
      accepted.wait(seen);
    }
    state.PauseTiming();
    for (int fd : sockets) close(fd);
    sockets.clear();
    while (!settled()) {
      SleepMilliseconds(1);
    }
    state.ResumeTiming();
  }
  state.SetItemsProcessed(state.iterations() * batch);
}

void AcceptConnections(benchmark::State& state) {
  Fixture& fixture = Fixture::Get();
  AcceptBatch(state, fixture.port, g_accepted, [&] { return GetActiveConnections(fixture.port) == 0; });
}

void AcceptConnectionsYardstick(benchmark::State& state) {
  PlainAcceptServer& server = PlainAcceptServer::Get();
  AcceptBatch(state, server.port, server.accepted, [&] { return server.open.load() == 0; });
}

// Every exchange of one round, each on the project's side and then on the
// yardstick's: "<name>/round:<n>/<argument>..." and
// "<name>Yardstick/round:<n>/<argument>...".
void RegisterRound(int round) {
  struct Side {
    const char* name;
    void (*run)(benchmark::State&);
  };
  const std::string tag = "/round:" + std::to_string(round);
  for (int64_t record : {1024, 65536}) {
    for (int threads : {1, 8, 64}) {
      for (const Side& side : {Side{"RoundTrip", RoundTrip}, Side{"RoundTripYardstick", RoundTripYardstick}}) {
        benchmark::RegisterBenchmark((side.name + tag).c_str(), side.run)
            ->ArgName("record")
            ->Arg(record)
            ->Threads(threads)
            ->UseRealTime();
      }
    }
  }
  for (const Side& side : {Side{"AcceptConnections", AcceptConnections},
                           Side{"AcceptConnectionsYardstick", AcceptConnectionsYardstick}}) {
    benchmark::RegisterBenchmark((side.name + tag).c_str(), side.run)
        ->ArgName("batch")
        ->Arg(100)
        ->UseRealTime();
  }
}

double Median(std::vector<double> values) {
  if (values.empty()) {
    return 0;
  }
  std::sort(values.begin(), values.end());
  const size_t middle = values.size() / 2;
  return values.size() % 2 == 1 ? values[middle] : (values[middle - 1] + values[middle]) / 2;
}

// Keeps each run's items per second by exchange, side and round, so that
// the ratios of each round can be printed.
class RatioReporter : public benchmark::ConsoleReporter {
public:
  void ReportRuns(const std::vector<Run>& runs) override {
    for (const Run& run : runs) {
      auto found = run.counters.find("items_per_second");
      if (found == run.counters.end() || run.error_occurred) {
        continue;
      }
      // "<side>/round:<n>/<rest>": the exchange is "<side>/<rest>".
      std::string name = run.benchmark_name();
      const size_t round = name.find("/round:");
      if (round == std::string::npos) {
        continue;
      }
      const size_t rest = name.find('/', round + 1);
      const int number = std::atoi(name.c_str() + round + 7);
      name.erase(round, rest == std::string::npos ? std::string::npos : rest - round);
      m_rates[name][number] = found->second.value;
    }
    ConsoleReporter::ReportRuns(runs);
  }

  void PrintRatios() const {
    std::printf("\nproject / yardstick, round by round (items per second; above 1: the project "
                "is faster)\n");
    std::printf("  %-44s %12s %12s %7s  %s\n", "exchange", "project", "yardstick", "ratio",
                "ratio of each round");
    for (const auto& [name, rounds] : m_rates) {
      std::string yardstick = name;
      size_t slash = yardstick.find('/');
      if (slash == std::string::npos || yardstick.find("Yardstick") != std::string::npos) {
        continue;
      }
      yardstick.insert(slash, "Yardstick");
      auto other = m_rates.find(yardstick);
      if (other == m_rates.end()) {
        continue;
      }
      std::vector<double> ours, theirs, ratios;
      std::string each;
      for (const auto& [round, rate] : rounds) {
        auto pair = other->second.find(round);
        if (pair == other->second.end() || pair->second <= 0) {
          continue;
        }
        ours.push_back(rate);
        theirs.push_back(pair->second);
        ratios.push_back(rate / pair->second);
        char text[32];
        std::snprintf(text, sizeof text, "%s%.2f", each.empty() ? "" : " ", ratios.back());
        each += text;
      }
      if (!ratios.empty()) {
        std::printf("  %-44s %12.0f %12.0f %7.2f  %s\n", name.c_str(), Median(ours),
                    Median(theirs), Median(ratios), each.c_str());
      }
    }
    std::printf("(project and yardstick: medians of the rounds' rates; ratio: median of the "
                "rounds' ratios)\n");
  }

private:
  // exchange -> round -> items per second
  std::map<std::string, std::map<int, double>> m_rates;
};

}  // namespace

int main(int argc, char** argv) {
  const char* roundsText = std::getenv("QORV_SOCKET_BENCH_ROUNDS");
  const int rounds = roundsText != nullptr && std::atoi(roundsText) > 0 ? std::atoi(roundsText) : 3;
  for (int round = 1; round <= rounds; ++round) {
    RegisterRound(round);
  }
  benchmark::Initialize(&argc, argv);
  RatioReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  reporter.PrintRatios();
  benchmark::Shutdown();
  return 0;
}
