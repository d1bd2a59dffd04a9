// The database server over loopback, end to end: the real TamselDbServer
// from the install tree, driven by the landed client with 1 and 64
// connections (one thread each), for "test_alive" and for a question asked
// and answered ("search_favoriate_articles_and_write_to_talk", which
// scores the articles, reads those of its page and writes the answer
// talk). Round trips per second and the 99th-percentile latency, each
// beside its yardstick driven in the same way (as many client threads, each
// with one connection of its own, one request and one reply at a time, for
// the same seconds), in two rounds that alternate which side goes first,
// and the ratio:
//   test_alive  a Redis PING to Debian's redis-server (nothing saved),
//               sent by a plain blocking socket per thread: the cost of a
//               round trip alone;
//   question    the same question sent to fts5_answer_server, the fair
//               client-server yardstick (answer_yardstick.h): FTS5's
//               bm25() top 10 with the engine's cap of 10,000 rows a
//               word, the listed articles read, the answer's row chosen
//               and stored as a talk in a table with the talks' indexes,
//               synchronous FULL, one writer connection with the server's
//               group commit.
// The knowledge base is generated (generated_kb.h): 20,000 articles of
// about 2 KB, half Chinese and half English, indexed by the engine's own
// extraction (QORV_DBSERVER_BENCH_ARTICLES sets another count); the
// yardstick's FTS5 table holds the same titles and texts with a blank
// between every two words, so that its word tokenizer indexes the same
// words. The questions are the articles' titles, half as they stand and
// half reworded as visitors write them (ask_bench_kb's kinds: the words in
// another order, a word left out, singular for plural, lower case), in a
// shuffled order; every question is asked once in the run (each round of
// a measurement takes questions no earlier round asked, and both sides of
// a round ask the same ones), so the engine's ranking cache never answers
// one from memory. Before the measurements both sides answer questions of
// their own. Both sides' answers are checked after each measurement: the
// engine's answer talk, read back through "get_talks" as shown, must be
// the asked article (alone, or first of a list), the yardstick's best row
// must be that article; the wrong ones are counted per side.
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
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "bench/answer_yardstick.h"
#include "bench/generated_kb.h"
#include "bench/talk_answer.h"
#include "dbserver/commands/db_server_process.h"
#include "serverlist/db_commands.h"

namespace {

using Clock = std::chrono::steady_clock;

struct Figures {
  double perSecond = 0;
  double p99Ms = 0;
  size_t done = 0;
  bool ranOut = false;
  bool failed = false;
};

// What one step of a measuring thread did.
enum class Step { kDone, kNoMore, kFailed };

// Runs `once` on each of `connections` threads for `seconds`, or until it
// says there is nothing more to ask; the rate is over the time the threads
// ran.
Figures RunThreads(int connections, double seconds, const std::function<Step(int)>& once) {
  std::atomic<bool> failed{false};
  std::atomic<bool> ranOut{false};
  std::vector<std::vector<double>> latencies(static_cast<size_t>(connections));
  const Clock::time_point start = Clock::now();
  const Clock::time_point end =
      start + std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(seconds));
  std::vector<std::thread> threads;
  for (int i = 0; i < connections; ++i) {
    threads.emplace_back([&, i] {
      while (Clock::now() < end && !failed.load() && !ranOut.load()) {
        const Clock::time_point begin = Clock::now();
        const Step step = once(i);
        if (step == Step::kFailed) {
          failed.store(true);
          return;
        }
        if (step == Step::kNoMore) {
          ranOut.store(true);
          return;
        }
        latencies[static_cast<size_t>(i)].push_back(
            std::chrono::duration<double, std::milli>(Clock::now() - begin).count());
      }
    });
  }
  for (std::thread& thread : threads) {
    thread.join();
  }
  const double ran = std::chrono::duration<double>(Clock::now() - start).count();
  std::vector<double> all;
  for (auto& list : latencies) {
    all.insert(all.end(), list.begin(), list.end());
  }
  Figures figures;
  figures.failed = failed.load() || all.empty();
  figures.ranOut = ranOut.load();
  figures.done = all.size();
  if (!all.empty()) {
    std::sort(all.begin(), all.end());
    figures.perSecond = static_cast<double>(all.size()) / ran;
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

// `connections` clients of the database server, each logged in (by a
// "test_alive") before any clock starts.
std::vector<std::unique_ptr<CRobotSocketClient>> ServerClients(const DbServerTest::ServerProcess& server,
                                                               int connections) {
  std::vector<std::unique_ptr<CRobotSocketClient>> clients;
  for (int i = 0; i < connections; ++i) {
    clients.push_back(std::make_unique<CRobotSocketClient>());
    clients.back()->SetServerAddress(server.Address());
    clients.back()->SetUserName(u"admin");
    clients.back()->SetPassword(DbServerTest::Digest(u"admin-pass"));
    if (!TestAlive(*clients.back())) {
      clients.clear();
      break;
    }
  }
  return clients;
}

// A Redis connection that sends PING and reads "+PONG".
class RedisPing {
public:
  ~RedisPing() {
    if (m_fd >= 0) {
      close(m_fd);
    }
  }
  bool Connect(uint16_t port) {
    m_fd = qorv_test::ConnectLoopback(port);
    int on = 1;
    return m_fd >= 0 && setsockopt(m_fd, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on) == 0 && Ping();
  }
  bool Ping() {
    static const char kPing[] = "*1\r\n$4\r\nPING\r\n";
    char reply[7];
    return qorv_test::SendAll(m_fd, kPing, sizeof kPing - 1) &&
           AnswerYardstick::Wire::ReceiveExactly(m_fd, reply, sizeof reply) &&
           std::string(reply, sizeof reply) == "+PONG\r\n";
  }

private:
  int m_fd = -1;
};

// A question as both sides are asked it, and the article it names.
struct Question {
  std::u16string text;    // as a visitor writes it
  std::string segmented;  // the same words with a blank between every two
  std::u16string title;   // the article's title
  int64_t number = 0;     // the article's number (its FTS5 row: number + 1)
  std::string kind;
};

// What each side answered to the questions of one round, checked after it.
struct RoundAnswers {
  std::vector<int64_t> talkIds;     // the engine's answer talks
  std::vector<int64_t> bestRows;    // the yardstick's best rows
  std::vector<char> oursAsked;
  std::vector<char> theirsAsked;
};

struct WrongCount {
  int64_t checked = 0;
  std::map<std::string, std::pair<int64_t, int64_t>> byKind;  // kind -> wrong, asked
  int64_t Wrong() const {
    int64_t wrong = 0;
    for (const auto& entry : byKind) {
      wrong += entry.second.first;
    }
    return wrong;
  }
  void Count(const std::string& kind, bool right) {
    ++checked;
    auto& entry = byKind[kind];
    entry.first += right ? 0 : 1;
    entry.second += 1;
  }
  std::string Text() const {
    std::string text;
    for (const auto& [kind, counts] : byKind) {
      text += (text.empty() ? "" : ", ") + kind + " " + std::to_string(counts.first) + "/" +
              std::to_string(counts.second);
    }
    return text;
  }
};

// Reads back the engine's answer talks of a round (as shown) and checks
// both sides' answers against the asked articles.
bool CheckRound(CRobotSocketClient& reader, const std::vector<Question>& questions, size_t first,
                const RoundAnswers& answers, WrongCount& ours, WrongCount& theirs) {
  std::vector<size_t> pending;
  auto flush = [&]() {
    if (pending.empty()) {
      return true;
    }
    CQorvArray<int64_t> ids;
    for (size_t index : pending) {
      ids.Add(answers.talkIds[index]);
    }
    CQorvArray<CTalkItem*> talks;
    CQorvIdObjectMap<CUserItem*> users;
    std::u16string message;
    if (!reader.GetTalks(ids, false, -1, talks, users, message)) {
      std::fprintf(stderr, "get_talks failed: %s\n", ToUtf8(message).c_str());
      return false;
    }
    std::map<int64_t, const CTalkItem*> byId;
    for (int32_t i = 0; i < talks.Count(); ++i) {
      byId[talks.GetAt(i)->GetId()] = talks.GetAt(i);
    }
    for (size_t index : pending) {
      const Question& question = questions[first + index];
      const auto found = byId.find(answers.talkIds[index]);
      ours.Count(question.kind, found != byId.end() && AnsweredTitle(*found->second) == question.title);
    }
    talks.FreeAll();
    pending.clear();
    return true;
  };
  for (size_t i = 0; i < answers.talkIds.size(); ++i) {
    if (answers.oursAsked[i] != 0) {
      pending.push_back(i);
      if (pending.size() == 50 && !flush()) {
        return false;
      }
    }
    if (answers.theirsAsked[i] != 0) {
      theirs.Count(questions[first + i].kind, answers.bestRows[i] == questions[first + i].number + 1);
    }
  }
  return flush();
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

// Two rounds of ours and of the yardstick, the first with ours first and
// the second with the yardstick first; the mean rates and the larger p99
// of each side. `round` is told which round starts (for its questions).
void Interleave(const std::function<Figures()>& ours, const std::function<Figures()>& yardstick,
                const std::function<void(int)>& round, Figures& oursOut, Figures& yardstickOut) {
  oursOut = Figures{};
  yardstickOut = Figures{};
  for (int r = 0; r < 2; ++r) {
    round(r);
    for (int turn = 0; turn < 2; ++turn) {
      const bool oursNow = (turn == 0) == (r == 0);
      Figures one = oursNow ? ours() : yardstick();
      Figures& out = oursNow ? oursOut : yardstickOut;
      out.failed = out.failed || one.failed;
      out.ranOut = out.ranOut || one.ranOut;
      out.perSecond += one.perSecond / 2;
      out.done += one.done;
      out.p99Ms = std::max(out.p99Ms, one.p99Ms);
    }
  }
}

}  // namespace

int main(int argc, char** argv) {
  const double seconds = argc > 1 ? std::max(0.2, std::atof(argv[1])) : 2.0;
  const char* countText = std::getenv("QORV_DBSERVER_BENCH_ARTICLES");
  const int64_t count = countText != nullptr && std::atoll(countText) > 0 ? std::atoll(countText) : 20000;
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
  // FTS5 table; the questions: every article's title, as it stands or
  // reworded (the two in turn, the rewordings cycling through the kinds),
  // shuffled.
  std::vector<Question> questions;
  const std::string yardstickFile = server.Bin() + "yardstick.db";
  {
    const Clock::time_point start = Clock::now();
    CRobotDB db;
    bool ok = db.Open(FromUtf8(server.KnowledgeBase()), u"", 0, false, error);
    CRobotLib engine(&db);
    engine.SetWordsFolder(FromUtf8(QORV_STAGE_WORDS_DIR));
    ok = ok && engine.Init(error);
    std::filesystem::remove(yardstickFile);
    Fts5Yardstick builder;
    void* insert = nullptr;
    if (!ok || !builder.Open(yardstickFile) || !builder.Exec("PRAGMA journal_mode=WAL") ||
        !AnswerYardstick::CreateSchema(builder) ||
        (insert = builder.Prepare("INSERT INTO fts(rowid, title, body) VALUES(?3, ?1, ?2)")) == nullptr ||
        !builder.Exec("BEGIN")) {
      std::fprintf(stderr, "The FTS5 yardstick's database was not made: %s\n", ToUtf8(error).c_str());
      return 1;
    }
    const char* kinds[] = {"order", "drop", "number", "lower"};
    bool added = true;
    ok = GeneratedKb::Fill(db, engine, QORV_STAGE_WORDS_DIR, count,
                           [&](const GeneratedKb::Article& article) {
                             added = added &&
                                     builder.Run(insert, {article.segmentedTitle, article.segmentedContent},
                                                 article.number + 1, 3) >= 0;
                             std::string kind =
                                 article.number % 2 == 0 ? "exact" : kinds[(article.number / 2) % 4];
                             Question question;
                             question.text = GeneratedKb::Reworded(article, kind);
                             question.segmented = ToUtf8(GeneratedKb::Reworded(article, kind, true));
                             question.title = article.title;
                             question.number = article.number;
                             question.kind = kind;
                             questions.push_back(std::move(question));
                           },
                           error);
    std::u16string closeError;
    ok = ok && added && builder.Exec("COMMIT") && db.Close(closeError);
    builder.Close();
    if (!ok) {
      std::fprintf(stderr, "Generating the knowledge base failed: %s\n", ToUtf8(error).c_str());
      return 1;
    }
    std::mt19937 random(11);
    std::shuffle(questions.begin(), questions.end(), random);
    std::printf("knowledge base: %lld generated articles (%.0f MB), the yardstick's FTS5 table of the "
                "same words, made in %.0f s; %zu questions (article titles, half reworded), each "
                "asked at most once\n",
                static_cast<long long>(count),
                static_cast<double>(std::filesystem::file_size(server.KnowledgeBase())) / 1e6,
                std::chrono::duration<double>(Clock::now() - start).count(), questions.size());
    std::fflush(stdout);
  }
  if (!server.Start()) {
    std::fprintf(stderr, "The database server did not start: %s\n", server.ErrorOutput().c_str());
    return 1;
  }
  AnswerYardstick::ServerProcess yardstickServer;
  if (!yardstickServer.Start(QORV_BENCH_BIN_DIR "fts5_answer_server", yardstickFile)) {
    std::fprintf(stderr, "The yardstick's server did not start\n");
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
  if (!setup.AddUser(robot, message)) {
    std::fprintf(stderr, "The robot was not added: %s\n", ToUtf8(message).c_str());
    return 1;
  }
  const int64_t robotId = robot.GetId();

  // The questions: a warm-up's, then one stretch for each round of the
  // question measurements (two rounds at each connection count), each
  // asked by both sides and by no other round.
  constexpr int kRounds = 4;
  const size_t warmUp = std::min<size_t>(500, questions.size() / 10);
  const size_t stretch = (questions.size() - warmUp) / kRounds;
  {
    AnswerYardstick::Client client;
    bool warm = client.Connect(yardstickServer.Port());
    const Clock::time_point warmStart = Clock::now();
    for (size_t i = 0; warm && i < warmUp; ++i) {
      int64_t added = -1;
      warm = setup.AskAndWriteAnswers(questions[i].text, -1, robotId, 1, added, message);
    }
    const double oursWarmS = std::chrono::duration<double>(Clock::now() - warmStart).count();
    const Clock::time_point theirsStart = Clock::now();
    for (size_t i = 0; warm && i < warmUp; ++i) {
      int64_t id = -1;
      int64_t best = -1;
      int32_t type = 0;
      warm = client.Ask(questions[i].segmented, robotId, 1, id, type, best);
    }
    if (!warm) {
      std::fprintf(stderr, "The warm-up failed: %s%s\n", ToUtf8(message).c_str(), client.Error().c_str());
      return 1;
    }
    std::printf("warm-up, %zu questions of its own: the server %.2f s, the yardstick %.2f s (answers "
                "written on both sides); %zu fresh questions for each of %d rounds\n",
                warmUp, oursWarmS, std::chrono::duration<double>(Clock::now() - theirsStart).count(),
                stretch, kRounds);
  }

  std::printf("TamselDbServer over loopback, %.1f s per measurement, interleaved with the "
              "yardstick (client threads of the same shape on both sides)\n", seconds);
  int roundsDone = 0;
  WrongCount oursWrong;
  WrongCount theirsWrong;
  for (int connections : {1, 64}) {
    Figures ours;
    Figures theirs;
    {
      auto clients = ServerClients(server, connections);
      std::vector<std::unique_ptr<RedisPing>> pings;
      for (int i = 0; i < connections && redis > 0; ++i) {
        pings.push_back(std::make_unique<RedisPing>());
        if (!pings.back()->Connect(redisPort)) {
          pings.clear();
          break;
        }
      }
      Interleave(
          [&] {
            return clients.empty() ? Figures{0, 0, 0, false, true} : RunThreads(connections, seconds / 2, [&](int i) {
              return TestAlive(*clients[static_cast<size_t>(i)]) ? Step::kDone : Step::kFailed;
            });
          },
          [&] {
            return pings.empty() ? Figures{0, 0, 0, false, true} : RunThreads(connections, seconds / 2, [&](int i) {
              return pings[static_cast<size_t>(i)]->Ping() ? Step::kDone : Step::kFailed;
            });
          },
          [](int) {}, ours, theirs);
      Print("test_alive", connections, ours, "redis PING", theirs);
      for (auto& client : clients) {
        client->Shutdown();
      }
    }
    {
      auto clients = ServerClients(server, connections);
      std::vector<std::unique_ptr<AnswerYardstick::Client>> yardstickClients;
      for (int i = 0; i < connections; ++i) {
        yardstickClients.push_back(std::make_unique<AnswerYardstick::Client>());
        if (!yardstickClients.back()->Connect(yardstickServer.Port())) {
          std::fprintf(stderr, "The yardstick's server took no connection\n");
          return 1;
        }
      }
      size_t first = 0;
      RoundAnswers answers;
      std::atomic<size_t> next{0};
      auto startRound = [&](int) {
        first = warmUp + static_cast<size_t>(roundsDone++) * stretch;
        answers = RoundAnswers{};
        answers.talkIds.assign(stretch, -1);
        answers.bestRows.assign(stretch, -1);
        answers.oursAsked.assign(stretch, 0);
        answers.theirsAsked.assign(stretch, 0);
      };
      bool checked = true;
      auto check = [&] {
        checked = checked && CheckRound(setup, questions, first, answers, oursWrong, theirsWrong);
      };
      // One side's round: each thread asks the round's next question until
      // the seconds are up; then both sides' answers so far are checked.
      auto askRound = [&](std::vector<char>& asked, const std::function<bool(int, const Question&, size_t)>& ask) {
        next.store(0);
        Figures figures = RunThreads(connections, seconds / 2, [&](int i) {
          const size_t index = next.fetch_add(1);
          if (index >= stretch) {
            return Step::kNoMore;
          }
          if (!ask(i, questions[first + index], index)) {
            return Step::kFailed;
          }
          asked[index] = 1;
          return Step::kDone;
        });
        check();
        std::fill(asked.begin(), asked.end(), 0);
        return figures;
      };
      Interleave(
          [&] {
            return askRound(answers.oursAsked, [&](int i, const Question& question, size_t index) {
              std::u16string text;
              return clients[static_cast<size_t>(i)]->AskAndWriteAnswers(question.text, -1, robotId, 1,
                                                                         answers.talkIds[index], text);
            });
          },
          [&] {
            return askRound(answers.theirsAsked, [&](int i, const Question& question, size_t index) {
              int64_t id = -1;
              int32_t type = 0;
              return yardstickClients[static_cast<size_t>(i)]->Ask(question.segmented, robotId, 1, id, type,
                                                                    answers.bestRows[index]);
            });
          },
          startRound, ours, theirs);
      Print("question", connections, ours, "FTS5 server", theirs);
      if (ours.ranOut || theirs.ranOut) {
        std::printf("  (a round ran out of fresh questions before its seconds: its rate is over the "
                    "time it ran)\n");
      }
      if (!checked) {
        std::fprintf(stderr, "The answers could not be read back\n");
      }
      for (auto& client : clients) {
        client->Shutdown();
      }
    }
  }
  std::printf("answers checked: the server %lld, wrong %lld (%s); the yardstick %lld, wrong %lld (%s)\n",
              static_cast<long long>(oursWrong.checked), static_cast<long long>(oursWrong.Wrong()),
              oursWrong.Text().c_str(), static_cast<long long>(theirsWrong.checked),
              static_cast<long long>(theirsWrong.Wrong()), theirsWrong.Text().c_str());
  setup.Shutdown();
  yardstickServer.Stop();
  if (redis > 0) {
    kill(redis, SIGTERM);
    waitpid(redis, nullptr, 0);
  }
  server.Stop();
  return 0;
}
