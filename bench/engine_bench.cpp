// The answering engine at scale, with the word lists the build makes, each
// beside a program doing the same work on the same texts in the same run
// (SQLite FTS5 of Debian's SQLite in this process, see fts5_yardstick.h):
//   BM_ExtractChinese / BM_ExtractEnglish  keyword extraction of article
//       content (the content option set: HTML, single characters,
//       segments), in MB/s of UTF-8 text; beside it FTS5 turning the same
//       texts into index terms in a table in memory (no disk): the
//       trigram tokenizer for Chinese, which like the engine takes the
//       stretches of a text without separators, and unicode61 for English.
//       The two alternate text by text.
//   BM_ParseAllArticles  the parsing task over a generated knowledge base
//       of 100,000 articles of about 2 KB (QORV_ENGINE_BENCH_ARTICLES sets
//       another count), in articles per second, with the process's peak
//       memory; then, in the same run, FTS5 indexing the same titles and
//       texts in transactions of the task's batch with the knowledge
//       base's journal mode and synchronous setting.
//   BM_QuestionCaches  a million distinct questions through the keyword
//       and talk caches (QORV_ENGINE_BENCH_QUESTIONS sets another count;
//       limits of 50,000 talks and 8 MiB of keywords): the resident memory
//       once the caches are full and at the end. No program does this
//       work: the yardstick is flat memory (end / full = 1).
// Ratios are the project's rate over the yardstick's (above 1: the
// project is faster).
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

#include "bench/bench_text.h"
#include "bench/fts5_yardstick.h"
#include "dbserver/engine/robot_lib.h"
#include "dbserver/storage/sqlite_api.h"
#include "foundation/strings.h"

namespace {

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
  std::vector<std::u16string> words = BenchText::ReadWords(path);
  if (words.size() > limit) {
    words.resize(limit);
  }
  return words;
}

// Text of about `bytes` UTF-8 bytes from random words of the lists, in
// sentences.
std::u16string MakeText(const std::vector<std::u16string>& words, bool chinese, size_t bytes,
                        std::mt19937& random) {
  std::uniform_int_distribution<size_t> pick(0, words.size() - 1);
  return BenchText::Sentences(chinese, bytes,
                              [&]() -> const std::u16string& { return words[pick(random)]; });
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
  std::vector<std::string> utf8;
  size_t bytes = 0;
  for (int i = 0; i < 50; ++i) {
    texts.push_back(MakeText(chinese ? fixture.chinese : fixture.english, chinese, 2048, random));
    utf8.push_back(ToUtf8(texts.back()));
    bytes += utf8.back().size();
  }
  Fts5Yardstick fts;
  if (!fts.Open(":memory:")) {
    state.SkipWithError("no FTS5");
    return;
  }
  const std::string tokenizer = chinese ? "trigram" : "unicode61";
  CQorvKeywordsMap keywords;
  double ours = 0;
  double theirs = 0;
  int64_t terms = 0;
  for (auto _ : state) {
    state.PauseTiming();
    fts.Close();
    fts.Open(":memory:");
    fts.Exec("CREATE VIRTUAL TABLE fts USING fts5(body, content='', tokenize='" + tokenizer + "')");
    void* insert = fts.Prepare("INSERT INTO fts(body) VALUES(?1)");
    state.ResumeTiming();
    for (size_t i = 0; i < texts.size(); ++i) {
      auto begin = std::chrono::steady_clock::now();
      engine.ExtractKeywords(true, true, true, false, false, texts[i], 1, keywords, false);
      ours += std::chrono::duration<double>(std::chrono::steady_clock::now() - begin).count();
      terms += keywords.Count();
      begin = std::chrono::steady_clock::now();
      fts.Run(insert, {utf8[i]});
      theirs += std::chrono::duration<double>(std::chrono::steady_clock::now() - begin).count();
    }
  }
  const double megabytes = static_cast<double>(bytes) * static_cast<double>(state.iterations()) / 1e6;
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * bytes));
  state.counters["MBps"] = megabytes / ours;
  state.counters["fts5_MBps"] = megabytes / theirs;
  state.counters["ratio"] = theirs / ours;
  state.counters["keywords_per_text"] =
      static_cast<double>(terms) / static_cast<double>(state.iterations() * texts.size());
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
    std::vector<std::pair<std::string, std::string>> texts;
    db.BeginTransaction(err);
    for (int64_t i = 0; i < count; ++i) {
      bool chinese = i % 2 == 0;
      CArticleItem article;
      article.SetTitle(MakeText(chinese ? fixture.chinese : fixture.english, chinese, 30, random) +
                       FromUtf8(std::to_string(i)));
      article.SetContent(
          MakeText(chinese ? fixture.chinese : fixture.english, chinese, 2048, random));
      texts.emplace_back(ToUtf8(article.GetTitle()), ToUtf8(article.GetContent()));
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
    const double peak = static_cast<double>(StatusKb("VmHWM")) / 1024;
    // The yardstick: the same titles and texts indexed by FTS5 (trigram
    // for the Chinese half would be a second table; unicode61 takes both
    // here, as one table holds a site's articles), a transaction per batch
    // of the parsing task, on a file with the knowledge base's settings.
    Fts5Yardstick fts;
    const std::string ftsFile = fixture.folder + "/parse.fts.db";
    std::filesystem::remove(ftsFile);
    auto pragma = [&db](const char16_t* name) {
      std::u16string e;
      CQorvSqlStmtPtr stmt = db.PrepareNew(std::u16string(u"PRAGMA ") + name, e);
      return stmt && stmt->Step() == CQorvSqlStmt::kStepRow ? ToUtf8(stmt->ColumnText(0))
                                                            : std::string();
    };
    bool ok = fts.Open(ftsFile) && fts.Exec("PRAGMA journal_mode=" + pragma(u"journal_mode")) &&
              fts.Exec("PRAGMA synchronous=" + pragma(u"synchronous")) &&
              fts.Exec("CREATE VIRTUAL TABLE fts USING fts5(title, body)");
    void* insert = ok ? fts.Prepare("INSERT INTO fts(title, body) VALUES(?1, ?2)") : nullptr;
    start = std::chrono::steady_clock::now();
    for (size_t i = 0; insert != nullptr && ok && i < texts.size(); i += CRobotLib::kParseBatchSize) {
      ok = fts.Exec("BEGIN");
      for (size_t j = i; ok && j < std::min(texts.size(), i + CRobotLib::kParseBatchSize); ++j) {
        ok = fts.Run(insert, {texts[j].first, texts[j].second}) >= 0;
      }
      ok = ok && fts.Exec("COMMIT");
    }
    const double ftsSeconds =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    state.counters["articles_per_s"] = static_cast<double>(count) / seconds;
    state.counters["fts5_articles_per_s"] = ok ? static_cast<double>(count) / ftsSeconds : 0;
    state.counters["ratio"] = ok ? ftsSeconds / seconds : 0;
    state.counters["keyword_rows"] = static_cast<double>(keywordRows);
    state.counters["peak_MB"] = peak;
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
    limits.keywordBytes = 8LL * 1024 * 1024;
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
          engine.GetCachedKeywordByteCount() >= limits.keywordBytes - 4096) {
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
