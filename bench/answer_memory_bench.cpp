// Large answers at once: the real TamselDbServer from the install tree over
// a knowledge base of many articles (150,000 unless told, stored by
// "upload_articles" of question-and-answer text through the administrator),
// several connections of one account sending the same list request at the
// same moment ("get_child_articles" of the root class unpaged, or
// "download_articles" of the whole tree), while a visitor on a connection
// of its own asks a question every 0.5 s (for 10 s at least). Printed:
// each large request's outcome (rows or bytes answered and what the server
// counts for the answer, or the refusal) and time; the server's resident
// size idle (the yardstick, same run), its peak while the requests ran
// (sampled from /proc every 20 ms after the kernel's peak was reset) and
// after; the visitor's questions answered within 1 s, the median and the
// longest; and what the visitor reads of another user's record (a citizen
// id, telephone and e-mail the administrator stored).
//
//   build/bench/bench/answer_memory_bench [articles, default 150000]
//       [requests at once, default 8] [account: plain (no purview, the
//       default) or admin] [command: child (default) or download]
//
// QORV_ANSWER_BENCH_KB=<file> keeps the generated knowledge base there
// after the first run and copies it from there in later runs (storing
// 150,000 articles takes a minute or two). QORV_ANSWER_BENCH_CONFIG=<text>
// is written as the server's SystemConfig.cfg ("\n" between lines), to try
// settings. QORV_ANSWER_BENCH_PROGRAM=<TamselDbServer> runs another build's
// server program (another tree's, for figures before a change) in the
// folder made from this tree.
#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "dbserver/commands/answer_room.h"
#include "dbserver/commands/db_server_process.h"
#include "serverlist/db_commands.h"

namespace {

using Clock = std::chrono::steady_clock;

double Seconds(Clock::duration d) { return std::chrono::duration<double>(d).count(); }

// The question of article i and its answer (about 130 bytes a pair, as a
// site's own question-and-answer lists are).
std::string Question(int i) {
  static const char* const kTopics[] = {"password", "robot", "upload", "article", "talk",
                                        "session",  "class", "search", "option",  "account"};
  return "How do I change the " + std::string(kTopics[i % 10]) + " setting number q" +
         std::to_string(i) + "?";
}

std::string QuestionsText(int first, int count) {
  std::string text;
  for (int i = first; i < first + count; ++i) {
    text += "Q: " + Question(i) + "\nA: Open the options page, choose entry " + std::to_string(i) +
            " and save it; the change counts at once.\n";
  }
  return text;
}

std::unique_ptr<CRobotSocketClient> Client(const DbServerTest::ServerProcess& server,
                                           const std::u16string& account,
                                           const std::u16string& password) {
  auto client = std::make_unique<CRobotSocketClient>();
  client->SetServerAddress(server.Address());
  client->SetUserName(account);
  client->SetPassword(DbServerTest::Digest(password));
  CQorvSocketXmlTimeouts timeouts = client->GetTimeouts();
  timeouts.receiveMs = 600000;
  timeouts.uploadReceiveMs = 600000;
  timeouts.resendMs = 600000;
  client->SetTimeouts(timeouts);
  return client;
}

bool Fill(DbServerTest::ServerProcess& server, int articles) {
  auto admin = Client(server, u"admin", u"admin-pass");
  // The robot that answers the visitor's questions.
  CUserItem robot;
  robot.SetUsername(u"robot");
  robot.SetPassword(DbServerTest::Digest(u"robot-pass"));
  robot.SetStringPurviews(u"$RBT;");
  std::u16string added;
  if (!admin->AddUser(robot, added)) {
    std::fprintf(stderr, "The robot was not added: %s\n", ToUtf8(added).c_str());
    return false;
  }
  constexpr int kPerUpload = 25000;
  for (int first = 0; first < articles; first += kPerUpload) {
    const std::string text = QuestionsText(first, std::min(kPerUpload, articles - first));
    CQorvSerializationStream file;
    file.Write(text.data(), static_cast<uint32_t>(text.size()));
    file.Seek(0, 0);
    int32_t sum = 0;
    int32_t uploaded = 0;
    int32_t duplicated = 0;
    std::u16string message;
    if (!admin->UploadArticles(file, -1, -1, sum, uploaded, duplicated, message)) {
      std::fprintf(stderr, "The upload failed: %s\n", ToUtf8(message).c_str());
      return false;
    }
    std::fprintf(stderr, "stored %d articles\n", first + uploaded);
  }
  admin->Shutdown();
  return true;
}

bool PrepareKnowledgeBase(DbServerTest::ServerProcess& server, int articles) {
  const char* cache = std::getenv("QORV_ANSWER_BENCH_KB");
  if (cache != nullptr && std::filesystem::exists(cache)) {
    std::filesystem::copy_file(cache, server.KnowledgeBase(),
                               std::filesystem::copy_options::overwrite_existing);
    return true;
  }
  std::u16string error;
  if (!server.MakeKnowledgeBase(error) || !server.Start()) {
    std::fprintf(stderr, "The database server did not start: %s%s\n", ToUtf8(error).c_str(),
                 server.ErrorOutput().c_str());
    return false;
  }
  const bool filled = Fill(server, articles);
  // Stopped, the log is copied into the file, which can then be copied.
  server.Stop();
  if (filled && cache != nullptr) {
    std::filesystem::copy_file(server.KnowledgeBase(), cache,
                               std::filesystem::copy_options::overwrite_existing);
  }
  return filled;
}

struct Outcome {
  bool answered = false;
  long rows = 0;
  size_t bytes = 0;
  int64_t charged = 0;
  std::string message;
  double seconds = 0;
};

Outcome LargeRequest(CRobotSocketClient& client, const std::string& command) {
  Outcome outcome;
  const Clock::time_point start = Clock::now();
  std::u16string message;
  if (command == "download") {
    CQorvSerializationStream stream;
    outcome.answered = client.DownloadArticles(-1, -1, stream, message);
    outcome.bytes = stream.size;
  } else {
    CQorvPager pager;
    pager.SetCountPerPage(0);
    CQorvArray<CArticleItem*> articles;
    outcome.answered = client.GetChildArticles(-1, pager, articles, message);
    outcome.rows = articles.Count();
    // What the server counted for the answer: each item as it wrote it.
    CQorvTinyXmlDoc scratch(u"", true);
    tinyxml2::XMLElement* root = nullptr;
    scratch.AddRootElement(u"response", root);
    for (const CArticleItem* article : articles) {
      outcome.bytes += (article->GetTitle().size() + article->GetContent().size()) * 2;
      tinyxml2::XMLElement* item = nullptr;
      if (root != nullptr && XmlAddChild(root, u"item", item) && item != nullptr) {
        article->WriteXml(item);
        outcome.charged += AnswerElementBytes(item);
        root->DeleteChild(item);
      }
    }
    articles.FreeAll();
  }
  outcome.seconds = Seconds(Clock::now() - start);
  outcome.message = ToUtf8(message);
  return outcome;
}

// A user with a citizen id, a telephone and an e-mail, added by the
// administrator; what the visitor reads of them.
std::string VisitorReadsAnotherRecord(const DbServerTest::ServerProcess& server) {
  auto admin = Client(server, u"admin", u"admin-pass");
  auto visitor = Client(server, u"plain", u"plain-pass");
  CUserItem carol;
  carol.SetUsername(u"carol");
  carol.SetPassword(DbServerTest::Digest(u"carol-pass"));
  carol.SetCitizenID(u"110105199001011234");
  carol.SetTel(u"+86 10 5555 0100");
  carol.SetEmail(u"carol@example.com");
  std::u16string message;
  admin->AddUser(carol, message);
  CUserItem read;
  bool notExist = false;
  std::string shown;
  if (visitor->ReadUserByUsername(u"carol", read, notExist, message)) {
    shown = "citizen_id \"" + ToUtf8(read.GetCitizenID()) + "\", tel \"" + ToUtf8(read.GetTel()) +
            "\", email \"" + ToUtf8(read.GetEmail()) + "\"";
  } else {
    shown = "refused: " + ToUtf8(message);
  }
  admin->Shutdown();
  visitor->Shutdown();
  return shown;
}

}  // namespace

int main(int argc, char** argv) {
  const int articles = argc > 1 ? std::max(1, std::atoi(argv[1])) : 150000;
  const int atOnce = argc > 2 ? std::max(1, std::atoi(argv[2])) : 8;
  const std::string account = argc > 3 ? argv[3] : "plain";
  const std::string command = argc > 4 ? argv[4] : "child";
  std::u16string error;
  if (!DbServerTest::LoadLibraries(error)) {
    std::fprintf(stderr, "%s\n", ToUtf8(error).c_str());
    return 1;
  }
  DbServerTest::ServerProcess server;
  server.WriteServers();
  if (!PrepareKnowledgeBase(server, articles)) {
    return 1;
  }
  if (const char* config = std::getenv("QORV_ANSWER_BENCH_CONFIG")) {
    std::string text = config;
    for (size_t at = text.find("\\n"); at != std::string::npos; at = text.find("\\n")) {
      text.replace(at, 2, "\n");
    }
    server.WriteSystemConfig(text + "\n");
  }
  if (const char* program = std::getenv("QORV_ANSWER_BENCH_PROGRAM")) {
    std::filesystem::copy_file(program, server.Program(),
                               std::filesystem::copy_options::overwrite_existing);
  }
  if (!server.Start()) {
    std::fprintf(stderr, "The database server did not start: %s\n", server.ErrorOutput().c_str());
    return 1;
  }
  const std::string privateFields = VisitorReadsAnotherRecord(server);
  const std::u16string name = FromUtf8(account);
  const std::u16string password = FromUtf8(account + "-pass");
  std::vector<std::unique_ptr<CRobotSocketClient>> clients;
  for (int i = 0; i < atOnce; ++i) {
    clients.push_back(Client(server, name, password));
    CQorvArray<int64_t> ids;
    std::u16string message;
    clients.back()->GetLastTalkIds(1, 1, ids, message);  // logs in
  }
  auto visitor = Client(server, u"plain", u"plain-pass");
  int64_t robotId = -1;
  int64_t visitorId = -1;
  {
    CUserItem user;
    bool notExist = false;
    std::u16string message;
    if (visitor->ReadUserByUsername(u"robot", user, notExist, message)) {
      robotId = user.GetId();
    }
    if (visitor->ReadUserByUsername(u"plain", user, notExist, message)) {
      visitorId = user.GetId();
    }
  }
  std::this_thread::sleep_for(std::chrono::seconds(1));
  const double idle = DbServerTest::ProcessStatusMiB(server.Pid(), "VmRSS");
  {
    // The kernel's peak (VmHWM) starts again from the present size.
    std::ofstream reset("/proc/" + std::to_string(server.Pid()) + "/clear_refs");
    reset << "5";
  }

  std::atomic<bool> done{false};
  std::atomic<double> sampledPeak{idle};
  // QORV_ANSWER_BENCH_TRACE=1 prints the resident size every second.
  const bool trace = std::getenv("QORV_ANSWER_BENCH_TRACE") != nullptr;
  std::thread sampler([&] {
    for (int i = 0; !done.load(); ++i) {
      const double now = DbServerTest::ProcessStatusMiB(server.Pid(), "VmRSS");
      if (now > sampledPeak.load()) {
        sampledPeak.store(now);
      }
      if (trace && i % 50 == 0) {
        std::fprintf(stderr, "%4d s: %7.1f MiB\n", i / 50, now);
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
  });
  std::vector<double> questionSeconds;
  int questionsFailed = 0;
  std::thread asker([&] {
    for (int i = 0; !done.load(); ++i) {
      const Clock::time_point start = Clock::now();
      int64_t talkId = -1;
      std::u16string message;
      const bool asked =
          visitor->AskAndWriteAnswers(FromUtf8(Question(i * 7919 % articles)), -1, robotId,
                                      visitorId, talkId, message) ||
          talkId != -1;
      const double took = Seconds(Clock::now() - start);
      if (asked) {
        questionSeconds.push_back(took);
      } else {
        ++questionsFailed;
        std::fprintf(stderr, "question failed: %s\n", ToUtf8(message).c_str());
      }
      std::this_thread::sleep_until(start + std::chrono::milliseconds(500));
    }
  });
  const Clock::time_point start = Clock::now();
  std::vector<Outcome> outcomes(atOnce);
  std::vector<std::thread> threads;
  for (int i = 0; i < atOnce; ++i) {
    threads.emplace_back([&, i] { outcomes[i] = LargeRequest(*clients[i], command); });
  }
  for (std::thread& thread : threads) {
    thread.join();
  }
  const double allSeconds = Seconds(Clock::now() - start);
  // The visitor asks for 10 s at least, and a second after the last
  // request.
  std::this_thread::sleep_until(
      std::max(Clock::now() + std::chrono::seconds(1), start + std::chrono::seconds(10)));
  done.store(true);
  sampler.join();
  asker.join();
  const double after = DbServerTest::ProcessStatusMiB(server.Pid(), "VmRSS");
  const double kernelPeak = DbServerTest::ProcessStatusMiB(server.Pid(), "VmHWM");

  std::printf("TamselDbServer over %d articles: %d x \"%s\" at once from \"%s\"\n", articles,
              atOnce, command == "download" ? "download_articles" : "get_child_articles unpaged",
              account.c_str());
  for (int i = 0; i < atOnce; ++i) {
    const Outcome& o = outcomes[i];
    std::printf("  request %d: %s rows %ld, %.1f MB of text (counted %.1f MiB), %.1f s%s%s\n",
                i + 1, o.answered ? "answered," : "refused, ", o.rows, o.bytes / 1e6,
                o.charged / 1048576.0, o.seconds, o.message.empty() ? "" : ": ",
                o.message.c_str());
  }
  std::sort(questionSeconds.begin(), questionSeconds.end());
  const size_t within =
      std::count_if(questionSeconds.begin(), questionSeconds.end(), [](double s) { return s <= 1.0; });
  const size_t asked = questionSeconds.size() + questionsFailed;
  std::printf("  all done in %.1f s\n", allSeconds);
  std::printf("  the visitor reads another user's record: %s\n", privateFields.c_str());
  std::printf("  RSS idle (yardstick) %.1f MiB, peak %.1f MiB (kernel's %.1f), after %.1f MiB;"
              " peak/idle %.2f\n",
              idle, sampledPeak.load(), kernelPeak, after, idle > 0 ? kernelPeak / idle : 0.0);
  std::printf("  visitor's questions: %zu asked, %zu within 1 s (%.0f %%), failed %d, p50 %.3f s,"
              " max %.3f s\n",
              asked, within, asked > 0 ? 100.0 * within / asked : 0.0, questionsFailed,
              questionSeconds.empty() ? 0.0 : questionSeconds[questionSeconds.size() / 2],
              questionSeconds.empty() ? 0.0 : questionSeconds.back());
  for (auto& client : clients) {
    client->Shutdown();
  }
  visitor->Shutdown();
  server.Stop();
  if (trace) {
    std::fprintf(stderr, "%s", server.ErrorOutput().c_str());
  }
  return 0;
}
