// What idle connections cost: the processor time of the TCP server library
// (qorvnetserver's code in this process) while it holds 500 connections on
// which nothing happens, in cores (processor seconds per second).
//
// Two listeners as the programs use them: one with the web server's
// keep-alive of 180 s, and one without a keep-alive (the database server's
// command port) whose peers have each sent one record read under a large
// limit, as the web server's pooled, logged-in connections have. After the
// connections are made and answered, the process is measured over windows
// of a few seconds while nothing moves.
//
// Yardstick, measured in the same run between the project's windows: a
// child process holding the same number of accepted loopback connections
// in one thread blocked in epoll_wait, the least an idle holder can cost.
// Both figures are close to 0 when nothing spins; the ratio is taken over a
// floor of 0.001 core so that it stays finite.
//
//   build/bench/bench/idle_cpu_bench [connections, default 500] [seconds per window, default 3]
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/epoll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

#include "support/netserver/netserver_exports.h"
#include "support/netserver/server_socket.h"
#include "support/socket/socket_stream.h"
#include "support/socket/socket_system.h"
#include "support/socket/socket_test_support.h"

namespace {

int32_t g_noCancel = 0;
constexpr int32_t kLoggedInLimit = 4194304;

// Answers every record with itself; the large limit counts as a login.
void EchoRecord(int32_t id) {
  CQorvSocketStream record;
  if (ReadStream(id, &record, kLoggedInLimit, &g_noCancel, 10000)) {
    WriteStream(id, &record, &g_noCancel, 10000);
  } else {
    Disconnect(id);
  }
}

double ProcessorSeconds(int who) {
  rusage usage{};
  getrusage(who, &usage);
  return static_cast<double>(usage.ru_utime.tv_sec + usage.ru_stime.tv_sec) +
         static_cast<double>(usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) / 1e6;
}

// Cores this process used over the window.
double MeasureSelf(double seconds) {
  auto start = std::chrono::steady_clock::now();
  double before = ProcessorSeconds(RUSAGE_SELF);
  std::this_thread::sleep_for(std::chrono::duration<double>(seconds));
  double used = ProcessorSeconds(RUSAGE_SELF) - before;
  double wall = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  return used / wall;
}

// The yardstick: a child process accepts `count` connections and holds them
// in epoll_wait for the window; it reports its own processor time through a
// pipe. Cores, or -1 when it failed.
double MeasureYardstick(int count, double seconds) {
  uint16_t port = 0;
  int listener = qorv_test::ListenLoopback(port, 4096);
  int report[2];
  if (listener < 0 || pipe(report) != 0) {
    return -1;
  }
  pid_t child = fork();
  if (child == 0) {
    close(report[0]);
    int epoll = epoll_create1(EPOLL_CLOEXEC);
    std::vector<int> accepted;
    while (static_cast<int>(accepted.size()) < count) {
      int fd = accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
      if (fd < 0) _exit(1);
      epoll_event event{};
      event.events = EPOLLIN;
      event.data.fd = fd;
      epoll_ctl(epoll, EPOLL_CTL_ADD, fd, &event);
      accepted.push_back(fd);
    }
    char ready = 1;
    if (write(report[1], &ready, 1) != 1) _exit(1);
    double before = ProcessorSeconds(RUSAGE_SELF);
    auto start = std::chrono::steady_clock::now();
    auto end = start + std::chrono::duration<double>(seconds);
    epoll_event events[16];
    while (std::chrono::steady_clock::now() < end) {
      int left = static_cast<int>(
          std::chrono::duration_cast<std::chrono::milliseconds>(end - std::chrono::steady_clock::now())
              .count());
      epoll_wait(epoll, events, 16, std::max(left, 1));
    }
    double wall = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    double cores = (ProcessorSeconds(RUSAGE_SELF) - before) / wall;
    ssize_t written = write(report[1], &cores, sizeof cores);
    _exit(written == sizeof cores ? 0 : 1);
  }
  close(report[1]);
  std::vector<int> clients;
  for (int i = 0; i < count; ++i) {
    int fd = qorv_test::ConnectLoopback(port);
    if (fd >= 0) clients.push_back(fd);
  }
  char ready = 0;
  double cores = -1;
  if (read(report[0], &ready, 1) != 1 || read(report[0], &cores, sizeof cores) != sizeof cores) {
    cores = -1;
  }
  int status = 0;
  waitpid(child, &status, 0);
  for (int fd : clients) close(fd);
  close(report[0]);
  close(listener);
  return cores;
}

struct Scenario {
  const char* name;
  int32_t keepAliveMs;  // 0: the command port's listener
  bool sendRecord;      // each peer sends one record first and reads the answer
};

void Run(const Scenario& scenario, int count, double seconds, int rounds) {
  uint16_t port = qorv_test::ListenOnFreePort([](uint16_t candidate) {
    return Listen(candidate, nullptr, EchoRecord, nullptr) == 1;
  });
  if (port == 0) {
    std::printf("%s: cannot listen\n", scenario.name);
    return;
  }
  SetKeepAliveMillis(port, scenario.keepAliveMs);
  SetMaxConnections(port, count * 2);  // far from the mark where idle ones are closed
  std::vector<int> clients;
  std::string frame = qorv_test::Frame(qorv_test::FrameBody(1, 0, 0, "login", ""));
  for (int i = 0; i < count; ++i) {
    int fd = qorv_test::ConnectLoopback(port);
    if (fd < 0) break;
    if (scenario.sendRecord) {
      std::string echo(frame.size(), '\0');
      if (!qorv_test::SendAll(fd, frame.data(), frame.size()) ||
          !qorv_test::ReceiveAll(fd, echo.data(), echo.size())) {
        close(fd);
        break;
      }
    }
    clients.push_back(fd);
  }
  qorv_test::WaitUntil([&] { return GetActiveConnections(port) >= static_cast<int>(clients.size()); },
                       10000);
  std::this_thread::sleep_for(std::chrono::milliseconds(500));
  std::vector<double> project, yardstick;
  for (int round = 0; round < rounds; ++round) {
    project.push_back(MeasureSelf(seconds));
    yardstick.push_back(MeasureYardstick(count, seconds));
  }
  int open = GetActiveConnections(port);
  std::sort(project.begin(), project.end());
  std::sort(yardstick.begin(), yardstick.end());
  double p = project[project.size() / 2];
  double y = yardstick[yardstick.size() / 2];
  std::printf("%-34s %5d idle connections (%d still open): project %.4f cores, "
              "yardstick (one epoll_wait holder) %.4f cores, ratio %.1f (floor 0.001), "
              "threads in process %d\n",
              scenario.name, static_cast<int>(clients.size()), open, p, y,
              std::max(p, 0.001) / std::max(y, 0.001), qorv_test::CountThreads());
  std::fflush(stdout);
  for (int fd : clients) close(fd);
  Shutdown(port);
}

}  // namespace

int main(int argc, char** argv) {
  int count = argc > 1 ? std::atoi(argv[1]) : 500;
  double seconds = argc > 2 ? std::atof(argv[2]) : 3.0;
  if (count < 1 || seconds <= 0) {
    std::fprintf(stderr, "usage: idle_cpu_bench [connections] [seconds per window]\n");
    return 2;
  }
  RaiseOpenFileLimit();
  QorvServerTimings().bindAddress = htonl(INADDR_LOOPBACK);
  if (QORDllInit() != 1) {
    std::fprintf(stderr, "the server library did not start\n");
    return 1;
  }
  SetMaxThreadCount(1228);
  Run(Scenario{"keep-alive listener (web server)", 180000, true}, count, seconds, 3);
  Run(Scenario{"command listener, logged-in peers", 0, true}, count, seconds, 3);
  QORDllEnd();
  return 0;
}
