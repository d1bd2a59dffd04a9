// The answering engine at scale, with the word lists the build makes:
//   BM_ExtractChinese / BM_ExtractEnglish  keyword extraction of article
//       content (the content option set: HTML, single characters,
//       segments), in MB/s of UTF-8 text;
//   BM_ParseAllArticles  the parsing task over a generated knowledge base
//       of 100,000 articles of about 2 KB (QORV_ENGINE_BENCH_ARTICLES sets
//       another count), in articles per second, with the process's peak
//       memory;
//   BM_QuestionCaches  a million distinct questions through the keyword
//       and talk caches (QORV_ENGINE_BENCH_QUESTIONS sets another count;
//       limits of 50,000 talks and 300,000 score rows): the resident memory
//       once the caches are full and at the end.
// Each prints its yardstick and the ratio: extraction and parsing against
// the pace that parses 100,000 articles of 2 KB in one minute (1,667
// articles/s, 3.3 MB/s); the caches against flat memory (end / full).
#include <benchmark/benchmark.h>
#include <stdlib.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "dbserver/engine/robot_lib.h"
#include "dbserver/storage/sqlite_api.h"
#include "foundation/strings.h"

namespace {

constexpr double kTargetArticlesPerSecond = 100000.0 / 60.0;
constexpr double kTargetMegabytesPerSecond = 100000.0 * 2048 / 60.0 / 1e6;

int64_t EnvCount(const char* name, int64_t fallback) {
  const char* text = getenv(name);
  long long count = text != nullptr ? atoll(text) : 0;
  return count > 0 ? count : fallback;
}

// Kilobytes of a /proc/self/status line ("VmRSS", "VmHWM").
int64_t StatusKb(const char* field) {
  std::ifstream status("/proc/self/status");
  std::string line;
  while (std::getline(status, line)) {
    if (line.rfind(field, 0) == 0) {
      return atoll(line.c_str() + strlen(field) + 1);
    }
  }
  return 0;
}

std::vector<std::u16string> ReadWords(const std::string& path, size_t limit) {
  std::ifstream in(path);
  std::vector<std::u16string> words;
  std::string line;
  while (std::getline(in, line) && words.size() < limit) {
    if (line.rfind("\xEF\xBB\xBF", 0) == 0) {
      line = line.substr(3);
    }
    if (!line.empty() && line.rfind(";;;", 0) != 0) {
      words.push_back(FromUtf8(line));
    }
  }
  return words;
}

// Text of about `bytes` UTF-8 bytes from random words of the lists, in
// sentences.
std::u16string MakeText(const std::vector<std::u16string>& words, bool chinese, size_t bytes,
                        std::mt19937& random) {
  std::uniform_int_distribution<size_t> pick(0, words.size() - 1);
  std::u16string text;
  size_t size = 0;
  int inSentence = 0;
  while (size < bytes) {
    const std::u16string& word = words[pick(random)];
    text += word;
    size += chinese ? word.size() * 3 : word.size() + 1;
    if (!chinese) {
      text += u" ";
    }
    if (++inSentence == 12) {
      text += chinese ? u"。" : u". ";
      inSentence = 0;
    }
  }
  return text;
}

struct Fixture {
  Fixture() {
    char pattern[] = "/tmp/qorv-engine-bench-XXXXXX";
    folder = mkdtemp(pattern);
    std::u16string err;
    if (!LoadSqliteDll(FromUtf8(QORV_STAGE_DLLS_DIR), err)) {
      fprintf(stderr, "%s\n", ToUtf8(err).c_str());
      exit(1);
    }
    chinese = ReadWords(QORV_STAGE_WORDS_DIR "chs/words.txt", 200000);
    english = ReadWords(QORV_STAGE_WORDS_DIR "enu/words.txt", 200000);
  }
  ~Fixture() { std::filesystem::remove_all(folder); }

  std::string folder;
  std::vector<std::u16string> chinese;
  std::vector<std::u16string> english;
};

Fixture& Shared() {
  static Fixture fixture;
  return fixture;
}

void BM_Extract(benchmark::State& state, bool chinese) {
  Fixture& fixture = Shared();
  CRobotDB db;
  CRobotLib engine(&db);
  engine.SetWordsFolder(FromUtf8(QORV_STAGE_WORDS_DIR));
  std::u16string err;
  engine.LoadWordFiles(err);
  std::mt19937 random(11);
  std::vector<std::u16string> texts;
  size_t bytes = 0;
  for (int i = 0; i < 50; ++i) {
    texts.push_back(MakeText(chinese ? fixture.chinese : fixture.english, chinese, 2048, random));
    bytes += ToUtf8(texts.back()).size();
  }
  CQorvKeywordsMap keywords;
  for (auto _ : state) {
    for (const std::u16string& text : texts) {
      engine.ExtractKeywords(true, true, true, false, false, text, 1, keywords, false);
    }
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * bytes));
  state.counters["yardstick_MBps"] = kTargetMegabytesPerSecond;
  state.counters["MBps"] = benchmark::Counter(static_cast<double>(bytes) / 1e6,
                                              benchmark::Counter::kIsIterationInvariantRate);
}

void BM_ExtractChinese(benchmark::State& state) { BM_Extract(state, true); }
void BM_ExtractEnglish(benchmark::State& state) { BM_Extract(state, false); }

void BM_ParseAllArticles(benchmark::State& state) {
  Fixture& fixture = Shared();
  const int64_t count = EnvCount("QORV_ENGINE_BENCH_ARTICLES", 100000);
  for (auto _ : state) {
    state.PauseTiming();
    std::string file = fixture.folder + "/parse.rbtdb";
    std::filesystem::remove(file);
    CRobotDB db;
    std::u16string err;
    if (!db.Open(FromUtf8(file), u"", 2, true, err)) {
      state.SkipWithError(ToUtf8(err).c_str());
      return;
    }
    std::mt19937 random(5);
    db.BeginTransaction(err);
    for (int64_t i = 0; i < count; ++i) {
      bool chinese = i % 2 == 0;
      CArticleItem article;
      article.SetTitle(MakeText(chinese ? fixture.chinese : fixture.english, chinese, 30, random) +
                       FromUtf8(std::to_string(i)));
      article.SetContent(
          MakeText(chinese ? fixture.chinese : fixture.english, chinese, 2048, random));
      bool duplicated = false;
      db.AddArticle(false, article, duplicated, err);
      if (i % 10000 == 9999) {
        db.Commit(err);
        db.BeginTransaction(err);
      }
    }
    db.Commit(err);
    CRobotLib engine(&db);
    engine.SetWordsFolder(FromUtf8(QORV_STAGE_WORDS_DIR));
    engine.Init(err);
    state.ResumeTiming();
    auto start = std::chrono::steady_clock::now();
    engine.StartParseTask(err);
    while (engine.IsParseTaskRunning()) {
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    double seconds =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    state.PauseTiming();
    int64_t keywordRows = 0;
    db.GetKeywordCount(keywordRows, err);
    state.counters["articles_per_s"] = static_cast<double>(count) / seconds;
    state.counters["yardstick_articles_per_s"] = kTargetArticlesPerSecond;
    state.counters["ratio"] = static_cast<double>(count) / seconds / kTargetArticlesPerSecond;
    state.counters["keyword_rows"] = static_cast<double>(keywordRows);
    state.counters["peak_MB"] = static_cast<double>(StatusKb("VmHWM")) / 1024;
    state.ResumeTiming();
  }
}

// Questions of three distinct keywords each through the keyword cache,
// and a question and an answer talk each through the talk cache.
void BM_QuestionCaches(benchmark::State& state) {
  Fixture& fixture = Shared();
  const int64_t questions = EnvCount("QORV_ENGINE_BENCH_QUESTIONS", 1000000);
  for (auto _ : state) {
    std::string file = fixture.folder + "/caches.rbtdb";
    std::filesystem::remove(file);
    CRobotDB db;
    std::u16string err;
    if (!db.Open(FromUtf8(file), u"", 0, true, err)) {
      state.SkipWithError(ToUtf8(err).c_str());
      return;
    }
    CRobotLib engine(&db);
    // Limits below the defaults, so that the caches are full after a tenth
    // of the questions and the rest shows whether memory stays flat.
    CRobotCacheLimits limits;
    limits.talks = 50000;
    limits.keywordRows = 300000;
    engine.SetCacheLimits(limits);
    int64_t rssFull = 0;
    int64_t fullAt = 0;
    for (int64_t q = 0; q < questions; ++q) {
      CQorvIdDoubleMap scores;
      for (int k = 0; k < 3; ++k) {
        engine.GetKeywordScores(u"question" + FromUtf8(std::to_string(q * 3 + k)), scores, 1, err);
      }
      CTalkItem talk;
      talk.SetId(-1);
      talk.SetContent(u"question text " + FromUtf8(std::to_string(q)));
      engine.AddTalk(talk, err);
      if (rssFull == 0 && engine.GetCachedTalkCount() >= limits.talks &&
          engine.GetCachedKeywordRowCount() >= limits.keywordRows - 3) {
        rssFull = StatusKb("VmRSS");
        fullAt = q;
      }
    }
    int64_t rssEnd = StatusKb("VmRSS");
    state.counters["questions"] = static_cast<double>(questions);
    state.counters["full_at_question"] = static_cast<double>(fullAt);
    state.counters["rss_full_MB"] = static_cast<double>(rssFull) / 1024;
    state.counters["rss_end_MB"] = static_cast<double>(rssEnd) / 1024;
    state.counters["yardstick_ratio"] = 1.0;
    state.counters["ratio"] = rssFull > 0 ? static_cast<double>(rssEnd) / rssFull : 0;
    state.counters["cached_talks"] = engine.GetCachedTalkCount();
    state.counters["cached_keywords"] = engine.GetCachedKeywordCount();
  }
}

}  // namespace

BENCHMARK(BM_ExtractChinese)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_ExtractEnglish)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_ParseAllArticles)->Unit(benchmark::kSecond)->Iterations(1);
BENCHMARK(BM_QuestionCaches)->Unit(benchmark::kSecond)->Iterations(1);
BENCHMARK_MAIN();
