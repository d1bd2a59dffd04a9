// The database server over loopback, end to end: the real TamselDbServer
// from the install tree, driven by the landed client with 1 and 64
// connections (one thread each), for "test_alive" and for a question asked
// and answered ("search_favoriate_articles_and_write_to_talk", which
// scores the articles and writes the answer talk). Round trips per second
// and the 99th-percentile latency, each beside its yardstick measured in
// the same run, interleaved with it (two rounds each, alternating), and
// the ratio:
//   test_alive  a Redis PING (Debian's redis-server and redis-benchmark,
//               same connection count): the cost of a round trip alone;
//   question    what a question must do at the least: an SQLite FTS5
//               bm25() top 10 over the same article and one durable insert
//               (its own transaction, synchronous FULL, write-ahead log),
//               by as many threads (bench/question_yardstick.py).
//
//   build/bench/bench/dbserver_bench [seconds per measurement, default 2]
#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "bench/bench_figures.h"
#include "dbserver/commands/db_server_process.h"
#include "serverlist/db_commands.h"

namespace {

using Clock = std::chrono::steady_clock;

struct Figures {
  double perSecond = 0;
  double p99Ms = 0;
  bool failed = false;
};

// Runs `once` on each of `connections` threads for `seconds`, each with its
// own logged-in client.
Figures Measure(const DbServerTest::ServerProcess& server, int connections, double seconds,
                const std::function<bool(CRobotSocketClient&)>& once) {
  std::vector<std::unique_ptr<CRobotSocketClient>> clients;
  for (int i = 0; i < connections; ++i) {
    clients.push_back(std::make_unique<CRobotSocketClient>());
    clients.back()->SetServerAddress(server.Address());
    clients.back()->SetUserName(u"admin");
    clients.back()->SetPassword(DbServerTest::Digest(u"admin-pass"));
    // Log in and warm up before the clock starts.
    if (!once(*clients.back())) {
      return Figures{0, 0, true};
    }
  }
  std::atomic<bool> failed{false};
  std::vector<std::vector<double>> latencies(connections);
  const Clock::time_point end = Clock::now() + std::chrono::duration_cast<Clock::duration>(
                                                   std::chrono::duration<double>(seconds));
  std::vector<std::thread> threads;
  for (int i = 0; i < connections; ++i) {
    threads.emplace_back([&, i] {
      while (Clock::now() < end && !failed.load()) {
        Clock::time_point start = Clock::now();
        if (!once(*clients[i])) {
          failed.store(true);
          return;
        }
        latencies[i].push_back(std::chrono::duration<double, std::milli>(Clock::now() - start).count());
      }
    });
  }
  for (std::thread& thread : threads) {
    thread.join();
  }
  for (auto& client : clients) {
    client->Shutdown();
  }
  std::vector<double> all;
  for (auto& list : latencies) {
    all.insert(all.end(), list.begin(), list.end());
  }
  Figures figures;
  figures.failed = failed.load() || all.empty();
  if (!all.empty()) {
    std::sort(all.begin(), all.end());
    figures.perSecond = static_cast<double>(all.size()) / seconds;
    figures.p99Ms = all[std::min(all.size() - 1, all.size() * 99 / 100)];
  }
  return figures;
}

bool TestAlive(CRobotSocketClient& client) {
  CQorvTinyXmlDoc request;
  CQorvTinyXmlDoc response;
  tinyxml2::XMLElement* root = nullptr;
  std::u16string message;
  return CQorvSocketXmlClient::NewRequest(request, u"test_alive", root, message) &&
         client.SendRequest(request, response, CQorvRetry::Always, message) &&
         CQorvSocketXmlClient::GetResult(response.GetRootElement(), message);
}

// Redis PING with the connection count: requests per second and p99 (ms),
// from redis-benchmark's CSV line of PING_MBULK.
Figures RedisPing(int port, int connections, int requests) {
  std::string command = "redis-benchmark -h 127.0.0.1 -p " + std::to_string(port) + " -c " +
                        std::to_string(connections) + " -n " + std::to_string(requests) +
                        " -t ping --csv 2>/dev/null";
  Figures figures;
  figures.failed = true;
  FILE* pipe = popen(command.c_str(), "r");
  if (pipe == nullptr) {
    return figures;
  }
  char line[512];
  while (fgets(line, sizeof line, pipe) != nullptr) {
    std::string text(line);
    if (text.find("PING_MBULK") == std::string::npos) {
      continue;
    }
    // "PING_MBULK","rps","avg","min","p50","p95","p99","max"
    std::vector<double> values;
    size_t position = 0;
    while ((position = text.find(",\"", position)) != std::string::npos) {
      position += 2;
      values.push_back(std::atof(text.c_str() + position));
    }
    if (values.size() >= 6) {
      figures.perSecond = values[0];
      figures.p99Ms = values[5];
      figures.failed = false;
    }
  }
  pclose(pipe);
  return figures;
}

// The question's yardstick (bench/question_yardstick.py) for the seconds.
Figures QuestionYardstick(const std::string& dbFile, int connections, double seconds) {
  std::map<std::string, double> figures;
  const bool ran = BenchFigures::Run(
      "python3 '" QORV_BENCH_SOURCE_DIR "/question_yardstick.py' '" + dbFile + "' " +
          std::to_string(seconds) + " " + std::to_string(connections) +
          " 'How do I reset my password' 'Open the profile page and choose change password.' "
          "'reset password' 2>/dev/null",
      figures);
  Figures out;
  out.perSecond = figures["yardstick_per_s"];
  out.p99Ms = figures["yardstick_p99_ms"];
  out.failed = !ran || out.perSecond <= 0;
  return out;
}

// Two rounds of ours and of the yardstick, alternating; the mean rates and
// the larger p99 of each.
void Interleave(const std::function<Figures()>& ours, const std::function<Figures()>& yardstick,
                Figures& oursOut, Figures& yardstickOut) {
  oursOut = Figures{};
  yardstickOut = Figures{};
  for (int round = 0; round < 2; ++round) {
    for (int side = 0; side < 2; ++side) {
      Figures one = side == 0 ? ours() : yardstick();
      Figures& out = side == 0 ? oursOut : yardstickOut;
      out.failed = out.failed || one.failed;
      out.perSecond += one.perSecond / 2;
      out.p99Ms = std::max(out.p99Ms, one.p99Ms);
    }
  }
}

void Print(const char* name, int connections, const Figures& ours, const char* yardstickName,
           const Figures& yardstick) {
  if (ours.failed) {
    std::printf("%-12s c=%-3d  failed (the command is not answered by this build)\n", name,
                connections);
    return;
  }
  std::printf("%-12s c=%-3d  %9.0f/s p99 %7.3f ms | %s %9.0f/s p99 %7.3f ms | rate ratio %.2f\n",
              name, connections, ours.perSecond, ours.p99Ms, yardstickName,
              yardstick.perSecond, yardstick.p99Ms,
              yardstick.perSecond > 0 && !yardstick.failed ? ours.perSecond / yardstick.perSecond
                                                           : 0.0);
}

}  // namespace

int main(int argc, char** argv) {
  const double seconds = argc > 1 ? std::max(0.2, std::atof(argv[1])) : 2.0;
  std::u16string error;
  if (!DbServerTest::LoadLibraries(error)) {
    std::fprintf(stderr, "%s\n", ToUtf8(error).c_str());
    return 1;
  }
  DbServerTest::ServerProcess server;
  server.WriteServers();
  if (!server.MakeKnowledgeBase(error) || !server.Start()) {
    std::fprintf(stderr, "The database server did not start: %s%s\n", ToUtf8(error).c_str(),
                 server.ErrorOutput().c_str());
    return 1;
  }
  // Redis on a free loopback port of its own, nothing saved, once it
  // listens; started again on another port when it ends first (another
  // program took the port).
  uint16_t redisPort = 0;
  pid_t redis = -1;
  for (int attempt = 0; attempt < 5 && redis < 0; ++attempt) {
    redisPort = qorv_test::FreeLoopbackPort();
    redis = fork();
    if (redis == 0) {
      int null = open("/dev/null", O_RDWR);
      dup2(null, 1);
      dup2(null, 2);
      const std::string port = std::to_string(redisPort);
      execlp("redis-server", "redis-server", "--port", port.c_str(), "--bind", "127.0.0.1",
             "--save", "", "--appendonly", "no", "--loglevel", "warning", nullptr);
      _exit(127);
    }
    if (redis < 0) {
      continue;
    }
    bool ended = false;
    qorv_test::WaitUntil([&] {
      ended = waitpid(redis, nullptr, WNOHANG) == redis;
      return ended || qorv_test::ProcessListensOn(redis, redisPort);
    });
    if (ended) {
      redis = -1;
    }
  }
  if (redis < 0) {
    std::fprintf(stderr, "redis-server did not start: no yardstick\n");
  }

  // One article the question finds, and a robot to answer it.
  CRobotSocketClient setup;
  setup.SetServerAddress(server.Address());
  setup.SetUserName(u"admin");
  setup.SetPassword(DbServerTest::Digest(u"admin-pass"));
  CArticleItem article;
  article.SetTitle(u"How do I reset my password");
  article.SetContent(u"Open the profile page and choose change password.");
  std::u16string message;
  bool haveArticle = setup.AddArticle(article, message);
  CUserItem robot;
  robot.SetUsername(u"robot");
  robot.SetPassword(DbServerTest::Digest(u"robot-pass"));
  robot.SetStringPurviews(u"$RBT;");
  setup.AddUser(robot, message);
  setup.Shutdown();
  const int64_t robotId = robot.GetId();

  auto ask = [&](CRobotSocketClient& client) {
    int64_t added = -1;
    std::u16string text;
    return haveArticle &&
           client.AskAndWriteAnswers(u"reset password", -1, robotId, 1, added, text);
  };

  std::printf("TamselDbServer over loopback, %.1f s per measurement, interleaved with the "
              "yardstick\n", seconds);
  const std::string yardstickFile = server.Bin() + "yardstick.db";
  for (int connections : {1, 64}) {
    Figures ours;
    Figures yardstick;
    Interleave([&] { return Measure(server, connections, seconds / 2, TestAlive); },
               [&] {
                 // redis-benchmark runs a request count: about the seconds.
                 return RedisPing(redisPort, connections, connections == 1 ? 20000 : 100000);
               },
               ours, yardstick);
    Print("test_alive", connections, ours, "redis PING", yardstick);
    Interleave([&] { return Measure(server, connections, seconds / 2, ask); },
               [&] { return QuestionYardstick(yardstickFile, connections, seconds / 2); }, ours,
               yardstick);
    Print("question", connections, ours, "FTS5+insert", yardstick);
  }
  if (redis > 0) {
    kill(redis, SIGTERM);
    waitpid(redis, nullptr, 0);
  }
  server.Stop();
  return 0;
}
