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
//   question    what a question must do at the least, in this process
//               with Debian's SQLite (fts5_yardstick.h): an FTS5 bm25()
//               top 10 of the question's words over the same articles,
//               then one durable insert of the answer, by as many threads
//               as the server has connections, each reading through a
//               connection of its own while one writer connection stores
//               the answers with group commit, as the server does: WAL,
//               synchronous FULL, a thread that finds no group being
//               written writes every waiting answer in one transaction and
//               the others wait for it (QuestionYardstick below).
// The knowledge base is generated (generated_kb.h): 20,000 articles of
// about 2 KB, half Chinese and half English, indexed by the engine's own
// extraction (QORV_DBSERVER_BENCH_ARTICLES sets another count); the
// yardstick's FTS5 table holds the same titles and texts with a blank
// between every two words, so that its word tokenizer indexes the same
// words. The questions are 1,000 of the articles' titles, spread over the
// base; both sides ask each once before the measurements.
//
//   build/bench/bench/dbserver_bench [seconds per measurement, default 2]
#include <dlfcn.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "bench/fts5_yardstick.h"
#include "bench/generated_kb.h"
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
// own logged-in client (and its thread's number).
Figures Measure(const DbServerTest::ServerProcess& server, int connections, double seconds,
                const std::function<bool(CRobotSocketClient&, int)>& once) {
  std::vector<std::unique_ptr<CRobotSocketClient>> clients;
  for (int i = 0; i < connections; ++i) {
    clients.push_back(std::make_unique<CRobotSocketClient>());
    clients.back()->SetServerAddress(server.Address());
    clients.back()->SetUserName(u"admin");
    clients.back()->SetPassword(DbServerTest::Digest(u"admin-pass"));
    // Log in and warm up before the clock starts.
    if (!once(*clients.back(), i)) {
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
        if (!once(*clients[i], i)) {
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

bool TestAlive(CRobotSocketClient& client, int) {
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

// What a question must do at the least, over the same articles: FTS5's
// bm25() top 10 of the question's words and one durable insert of the
// answer. Every thread reads through a connection of its own (WAL lets
// readers run beside the writer), kept from one measurement to the next
// as the server keeps its read connections; one writer connection stores
// the answers with group commit, as the database server does.
class QuestionYardstick {
public:
  // Debian's SQLite for threads that each use their own connections: no
  // memory statistics (each allocation would take one process-wide lock)
  // and no per-connection locks (SQLITE_CONFIG_MEMSTATUS 0,
  // SQLITE_CONFIG_MULTITHREAD). Before the library's first connection;
  // false when it cannot be set. The library stays loaded for the
  // process, so that the settings hold for every later connection.
  static bool ConfigureLibrary() {
    void* library = dlopen("libsqlite3.so.0", RTLD_NOW | RTLD_LOCAL);
    auto config = library != nullptr ? reinterpret_cast<int (*)(int, ...)>(dlsym(library, "sqlite3_config"))
                                     : nullptr;
    constexpr int kConfigMultiThread = 2;
    constexpr int kConfigMemStatus = 9;
    return config != nullptr && config(kConfigMultiThread) == 0 && config(kConfigMemStatus, 0) == 0;
  }

  // Makes the database: FTS5 over the titles and texts (rowid: the
  // article's number + 1) and a table of answers; the articles are added
  // with Add, then Finish.
  bool Create(const std::string& file) {
    m_file = file;
    if (!ConfigureLibrary()) {
      std::fprintf(stderr, "fts5 yardstick: the library's thread settings were not taken\n");
    }
    std::filesystem::remove(file);
    return m_builder.Open(file) && m_builder.Exec("PRAGMA journal_mode=WAL") &&
           m_builder.Exec("PRAGMA synchronous=OFF") &&
           m_builder.Exec("CREATE VIRTUAL TABLE fts USING fts5(title, body)") &&
           m_builder.Exec("CREATE TABLE answers(id INTEGER PRIMARY KEY, question TEXT, created REAL)") &&
           (m_insertArticle = m_builder.Prepare("INSERT INTO fts(rowid, title, body) VALUES(?3, ?1, ?2)")) !=
               nullptr &&
           m_builder.Exec("BEGIN");
  }

  bool Add(const GeneratedKb::Article& article) {
    if (m_builder.Run(m_insertArticle, {article.segmentedTitle, article.segmentedContent},
                      article.number + 1, 3) < 0) {
      return false;
    }
    return ++m_added % 10000 != 0 || (m_builder.Exec("COMMIT") && m_builder.Exec("BEGIN"));
  }

  bool Finish() {
    const bool ok = m_builder.Exec("COMMIT");
    m_builder.Close();
    return ok;
  }

  // The question's FTS5 query: its words (segmented) joined by OR.
  static std::string Match(const std::string& segmented) { return Fts5Yardstick::MatchAny(segmented); }

  // Each question once through one reader, as the other side's warm-up.
  bool WarmUp(const std::vector<std::string>& matches) {
    if (!OpenReaders(1)) {
      return false;
    }
    for (const std::string& match : matches) {
      if (m_readers[0]->Run(m_top10s[0], {match}) <= 0) {
        return false;
      }
    }
    return true;
  }

  // `connections` threads for `seconds`, thread i asking the questions in
  // turn from its own place in the list.
  Figures Measure(int connections, double seconds, const std::vector<std::string>& matches,
                  const std::vector<std::string>& questions) {
    Figures figures;
    figures.failed = true;
    Fts5Yardstick writer;
    if (!writer.Open(m_file) || !writer.Exec("PRAGMA synchronous=FULL") ||
        !writer.Exec("PRAGMA busy_timeout=5000")) {
      return figures;
    }
    void* insert = writer.Prepare("INSERT INTO answers(question, created) VALUES(?1, julianday('now'))");
    if (insert == nullptr || !OpenReaders(connections)) {
      return figures;
    }
    GroupCommit group(writer, insert);
    std::atomic<bool> failed{false};
    std::vector<std::vector<double>> latencies(static_cast<size_t>(connections));
    std::vector<double> readMs(static_cast<size_t>(connections));
    const Clock::time_point end = Clock::now() + std::chrono::duration_cast<Clock::duration>(
                                                     std::chrono::duration<double>(seconds));
    std::vector<std::thread> threads;
    for (int i = 0; i < connections; ++i) {
      threads.emplace_back([&, i] {
        size_t next = static_cast<size_t>(i) * 7919;
        while (Clock::now() < end && !failed.load()) {
          const size_t index = next++ % matches.size();
          const Clock::time_point start = Clock::now();
          if (m_readers[static_cast<size_t>(i)]->Run(m_top10s[static_cast<size_t>(i)], {matches[index]}) <= 0) {
            failed.store(true);
            return;
          }
          const Clock::time_point read = Clock::now();
          if (!group.Write(questions[index])) {
            failed.store(true);
            return;
          }
          const Clock::time_point written = Clock::now();
          latencies[static_cast<size_t>(i)].push_back(
              std::chrono::duration<double, std::milli>(written - start).count());
          readMs[static_cast<size_t>(i)] += std::chrono::duration<double, std::milli>(read - start).count();
        }
      });
    }
    for (std::thread& thread : threads) {
      thread.join();
    }
    std::vector<double> all;
    for (auto& list : latencies) {
      all.insert(all.end(), list.begin(), list.end());
    }
    figures.failed = failed.load() || all.empty();
    if (!all.empty()) {
      std::sort(all.begin(), all.end());
      figures.perSecond = static_cast<double>(all.size()) / seconds;
      figures.p99Ms = all[std::min(all.size() - 1, all.size() * 99 / 100)];
    }
    m_answers += group.Works();
    m_commits += group.Commits();
    double totalMs = 0;
    for (double ms : all) {
      totalMs += ms;
    }
    double totalReadMs = 0;
    for (double ms : readMs) {
      totalReadMs += ms;
    }
    std::printf("  (yardstick c=%d: %zu questions, a question's top 10 %.2f ms and its stored answer "
                "%.2f ms on average, %.1f answers a transaction)\n",
                connections, all.size(), all.empty() ? 0.0 : totalReadMs / static_cast<double>(all.size()),
                all.empty() ? 0.0 : (totalMs - totalReadMs) / static_cast<double>(all.size()),
                group.Commits() > 0 ? static_cast<double>(group.Works()) / static_cast<double>(group.Commits())
                                    : 0.0);
    return figures;
  }

  // Answers stored and transactions that stored them, over every Measure.
  int64_t Answers() const { return m_answers; }
  int64_t Commits() const { return m_commits; }

private:
  // One writer connection: the thread that finds no group being written
  // stores every waiting answer in one transaction (its own among them);
  // answers that come meanwhile wait for the next group.
  class GroupCommit {
  public:
    GroupCommit(Fts5Yardstick& db, void* insert) : m_db(db), m_insert(insert) {}

    bool Write(const std::string& question) {
      Work mine{&question};
      std::unique_lock<std::mutex> hold(m_lock);
      m_waiting.push_back(&mine);
      while (!mine.done) {
        if (m_writing) {
          m_done.wait(hold);
          continue;
        }
        m_writing = true;
        std::vector<Work*> group;
        group.swap(m_waiting);
        hold.unlock();
        bool ok = m_db.Exec("BEGIN");
        for (Work* work : group) {
          ok = ok && m_db.Run(m_insert, {*work->question}) >= 0;
        }
        ok = ok && m_db.Exec("COMMIT");
        if (!ok) {
          m_db.Exec("ROLLBACK");
        }
        hold.lock();
        for (Work* work : group) {
          work->ok = ok;
          work->done = true;
        }
        ++m_commits;
        m_works += static_cast<int64_t>(group.size());
        m_writing = false;
        m_done.notify_all();
      }
      return mine.ok;
    }

    int64_t Works() const { return m_works; }
    int64_t Commits() const { return m_commits; }

  private:
    struct Work {
      const std::string* question;
      bool done = false;
      bool ok = false;
    };
    Fts5Yardstick& m_db;
    void* m_insert;
    std::mutex m_lock;
    std::condition_variable m_done;
    std::vector<Work*> m_waiting;
    bool m_writing = false;
    int64_t m_works = 0;
    int64_t m_commits = 0;
  };

  // At least `count` read connections, each with its top 10 statement.
  bool OpenReaders(int count) {
    while (m_readers.size() < static_cast<size_t>(count)) {
      auto reader = std::make_unique<Fts5Yardstick>();
      if (!reader->Open(m_file) || !reader->Exec("PRAGMA query_only=1")) {
        return false;
      }
      void* top10 =
          reader->Prepare("SELECT rowid, bm25(fts) FROM fts WHERE fts MATCH ?1 ORDER BY bm25(fts) LIMIT 10");
      if (top10 == nullptr) {
        return false;
      }
      m_readers.push_back(std::move(reader));
      m_top10s.push_back(top10);
    }
    return true;
  }

  std::string m_file;
  std::vector<std::unique_ptr<Fts5Yardstick>> m_readers;
  std::vector<void*> m_top10s;
  Fts5Yardstick m_builder;
  void* m_insertArticle = nullptr;
  int64_t m_added = 0;
  int64_t m_answers = 0;
  int64_t m_commits = 0;
};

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
  const char* countText = std::getenv("QORV_DBSERVER_BENCH_ARTICLES");
  const int64_t count = countText != nullptr && std::atoll(countText) > 0 ? std::atoll(countText) : 20000;
  constexpr int64_t kQuestions = 1000;
  std::u16string error;
  if (!DbServerTest::LoadLibraries(error)) {
    std::fprintf(stderr, "%s\n", ToUtf8(error).c_str());
    return 1;
  }
  DbServerTest::ServerProcess server;
  server.WriteServers();
  if (!server.MakeKnowledgeBase(error)) {
    std::fprintf(stderr, "The knowledge base was not made: %s\n", ToUtf8(error).c_str());
    return 1;
  }

  // The generated articles, in the knowledge base and in the yardstick's
  // FTS5 table; the questions: titles of articles spread over the base,
  // Chinese and English in turn.
  std::vector<std::u16string> questions;
  std::vector<std::string> questionTexts;
  std::vector<std::string> matches;
  QuestionYardstick yardstick;
  {
    const Clock::time_point start = Clock::now();
    CRobotDB db;
    bool ok = db.Open(FromUtf8(server.KnowledgeBase()), u"", 0, false, error);
    CRobotLib engine(&db);
    engine.SetWordsFolder(FromUtf8(QORV_STAGE_WORDS_DIR));
    ok = ok && engine.Init(error);
    if (ok && !yardstick.Create(server.Bin() + "yardstick.db")) {
      ok = false;
      error = u"the FTS5 yardstick's database was not made";
    }
    const int64_t every = std::max<int64_t>(1, count / kQuestions);
    bool added = true;
    ok = ok && GeneratedKb::Fill(db, engine, QORV_STAGE_WORDS_DIR, count,
                                 [&](const GeneratedKb::Article& article) {
                                   added = added && yardstick.Add(article);
                                   if (every == 1 || article.number % every == (article.number / every) % 2) {
                                     questions.push_back(article.title);
                                     questionTexts.push_back(ToUtf8(article.title));
                                     matches.push_back(QuestionYardstick::Match(article.segmentedTitle));
                                   }
                                 },
                                 error);
    std::u16string closeError;
    ok = ok && added && yardstick.Finish() && db.Close(closeError);
    if (!ok) {
      std::fprintf(stderr, "Generating the knowledge base failed: %s\n", ToUtf8(error).c_str());
      return 1;
    }
    std::printf("knowledge base: %lld generated articles (%.0f MB), the yardstick's FTS5 table of the "
                "same words, made in %.0f s; %zu questions (article titles)\n",
                static_cast<long long>(count),
                static_cast<double>(std::filesystem::file_size(server.KnowledgeBase())) / 1e6,
                std::chrono::duration<double>(Clock::now() - start).count(), questions.size());
    std::fflush(stdout);
  }
  if (!server.Start()) {
    std::fprintf(stderr, "The database server did not start: %s\n", server.ErrorOutput().c_str());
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

  // A robot to answer the questions.
  CRobotSocketClient setup;
  setup.SetServerAddress(server.Address());
  setup.SetUserName(u"admin");
  setup.SetPassword(DbServerTest::Digest(u"admin-pass"));
  std::u16string message;
  CUserItem robot;
  robot.SetUsername(u"robot");
  robot.SetPassword(DbServerTest::Digest(u"robot-pass"));
  robot.SetStringPurviews(u"$RBT;");
  const bool haveRobot = setup.AddUser(robot, message);
  const int64_t robotId = robot.GetId();

  // Both sides ask every question once before the measurements, as a
  // site's keyword cache and the page cache would hold them.
  Clock::time_point warmStart = Clock::now();
  bool warm = haveRobot && yardstick.WarmUp(matches);
  const double yardstickWarmS = std::chrono::duration<double>(Clock::now() - warmStart).count();
  warmStart = Clock::now();
  for (size_t i = 0; warm && i < questions.size(); ++i) {
    int64_t added = -1;
    warm = setup.AskAndWriteAnswers(questions[i], -1, robotId, 1, added, message);
  }
  setup.Shutdown();
  if (!warm) {
    std::fprintf(stderr, "The warm-up failed: %s\n", ToUtf8(message).c_str());
  }
  std::printf("warm-up, every question once: the server %.2f s (answers written), FTS5 top 10 %.2f s "
              "(no answers written)\n",
              std::chrono::duration<double>(Clock::now() - warmStart).count(), yardstickWarmS);

  // Thread i asks the questions in turn from its own place in the list.
  std::vector<size_t> nextQuestion;
  for (size_t i = 0; i < 64; ++i) {
    nextQuestion.push_back(i * 7919);
  }
  auto ask = [&](CRobotSocketClient& client, int thread) {
    size_t& next = nextQuestion[static_cast<size_t>(thread)];
    int64_t added = -1;
    std::u16string text;
    return warm && client.AskAndWriteAnswers(questions[next++ % questions.size()], -1, robotId, 1,
                                             added, text);
  };

  std::printf("TamselDbServer over loopback, %.1f s per measurement, interleaved with the "
              "yardstick\n", seconds);
  for (int connections : {1, 64}) {
    Figures ours;
    Figures theirs;
    Interleave([&] { return Measure(server, connections, seconds / 2, TestAlive); },
               [&] {
                 // redis-benchmark runs a request count: about the seconds.
                 return RedisPing(redisPort, connections, connections == 1 ? 20000 : 100000);
               },
               ours, theirs);
    Print("test_alive", connections, ours, "redis PING", theirs);
    Interleave([&] { return Measure(server, connections, seconds / 2, ask); },
               [&] { return yardstick.Measure(connections, seconds / 2, matches, questionTexts); },
               ours, theirs);
    Print("question", connections, ours, "FTS5+insert", theirs);
  }
  std::printf("the yardstick stored %lld answers in %lld transactions (group commit)\n",
              static_cast<long long>(yardstick.Answers()), static_cast<long long>(yardstick.Commits()));
  if (redis > 0) {
    kill(redis, SIGTERM);
    waitpid(redis, nullptr, 0);
  }
  server.Stop();
  return 0;
}
