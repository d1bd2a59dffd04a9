// The knowledge base at scale: a generated corpus of 100,000 articles and a
// million keyword rows (QORV_KB_BENCH_ARTICLES sets another article count;
// ten keyword rows per article), beside SQLite FTS5 on the same corpus
// (Debian's SQLite through python3's sqlite3 module, in a process of its
// own: bench/kb_fts5_yardstick.py). Printed, each with the yardstick's
// figure from the same run and the ratio:
//   bulk storing   the corpus stored through CRobotDB::AddArticles (10,000
//                  articles per transaction) in articles/s, against FTS5
//                  inserts of the same articles (title and keywords, 10,000
//                  per transaction); also the one-by-one road (AddArticle,
//                  AddKeywords, the parsed bit) on 20,000 articles;
//   BM_ScoreThreeKeywordQuestion  the time to score one question of three
//                  keywords as the answering engine does it (three keyword
//                  searches of at most 10,000 rows, merged with the
//                  question's weights, the first ten ids by score): median
//                  and 99th percentile in microseconds, against FTS5's
//                  bm25() top 10 of the same three keywords joined by OR;
//   BM_ScoreThreeKeywordQuestionAllRows  the same with every matching row
//                  read and scored, as FTS5 does (no cap): the fair
//                  comparison with FTS5;
//   BM_StoreArticle  articles stored per second, each in its own
//                  transaction with synchronous FULL, as the server stores
//                  a single article (items_per_second).
// Aims: a question at least 3x faster than FTS5; bulk storing at least
// FTS5's insert rate.
#include <benchmark/benchmark.h>
#include <stdlib.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "bench/bench_figures.h"
#include "dbserver/storage/robot_db.h"
#include "dbserver/storage/sqlite_api.h"
#include "foundation/strings.h"

namespace {

constexpr int32_t kKeywordsPerArticle = 10;
constexpr int32_t kVocabulary = 50000;

std::string g_folder;

std::u16string KeywordText(int32_t rank) { return u"kw" + FromUtf8(std::to_string(rank)); }

int64_t ArticleCount() {
  const char* text = getenv("QORV_KB_BENCH_ARTICLES");
  long long count = text != nullptr ? atoll(text) : 0;
  return count > 0 ? count : 100000;
}

std::u16string KbFile() { return FromUtf8(g_folder + "/kb.rbtdb"); }

// One generated article: its title and its keyword ranks with weights.
struct GeneratedArticle {
  std::u16string title;
  std::vector<std::pair<int32_t, double>> keywords;
};

// Keywords are drawn with a Zipf-like popularity (rank r with weight
// 1 / (r + 1)), so the most common ones fill the 10,000-row cap of a search
// and the rare ones give a few rows.
std::vector<GeneratedArticle> MakeCorpus(int64_t count, const std::string& prefix) {
  std::vector<double> weights(kVocabulary);
  for (int32_t r = 0; r < kVocabulary; ++r) {
    weights[static_cast<size_t>(r)] = 1.0 / (r + 1);
  }
  std::discrete_distribution<int32_t> rank(weights.begin(), weights.end());
  std::uniform_real_distribution<double> weight(0.5, 5.0);
  std::mt19937 random(7);
  std::vector<GeneratedArticle> corpus(static_cast<size_t>(count));
  for (int64_t i = 0; i < count; ++i) {
    GeneratedArticle& article = corpus[static_cast<size_t>(i)];
    article.title = FromUtf8(prefix + std::to_string(i));
    std::vector<int32_t> taken;
    while (taken.size() < static_cast<size_t>(kKeywordsPerArticle)) {
      int32_t r = rank(random);
      if (std::find(taken.begin(), taken.end(), r) == taken.end()) {
        taken.push_back(r);
        article.keywords.emplace_back(r, weight(random));
      }
    }
  }
  return corpus;
}

void FillKeywords(const GeneratedArticle& source, CQorvKeywordsMap& keywords) {
  for (const auto& [r, w] : source.keywords) {
    keywords.Add(KeywordText(r), false, w, 1);
  }
}

// Stores the corpus through the bulk road; seconds spent in AddArticles.
bool StoreInBulk(CRobotDB& db, const std::vector<GeneratedArticle>& corpus, double& seconds,
                 std::string& error) {
  constexpr size_t kBatch = 10000;
  seconds = 0;
  std::u16string err;
  for (size_t first = 0; first < corpus.size(); first += kBatch) {
    size_t end = std::min(corpus.size(), first + kBatch);
    std::vector<CArticleItem> articles(end - first);
    std::vector<CQorvKeywordsMap> keywords(end - first);
    std::vector<CRobotBulkArticle> items;
    for (size_t i = first; i < end; ++i) {
      CArticleItem& article = articles[i - first];
      article.SetTitle(corpus[i].title);
      article.SetContent(u"generated");
      FillKeywords(corpus[i], keywords[i - first]);
      items.push_back({&article, &keywords[i - first], false});
    }
    int32_t stored = 0;
    auto start = std::chrono::steady_clock::now();
    bool ok = db.AddArticles(true, items, stored, err);
    seconds += std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    if (!ok || stored != static_cast<int32_t>(end - first)) {
      error = ok ? "duplicate titles in the corpus" : ToUtf8(err);
      return false;
    }
  }
  return true;
}

// The same articles one by one, as the server's single-article calls store
// them, 10,000 per transaction.
bool StoreOneByOne(CRobotDB& db, const std::vector<GeneratedArticle>& corpus, double& seconds,
                   std::string& error) {
  std::u16string err;
  auto start = std::chrono::steady_clock::now();
  bool ok = db.BeginTransaction(err);
  for (size_t i = 0; ok && i < corpus.size(); ++i) {
    CArticleItem article;
    article.SetTitle(corpus[i].title);
    article.SetContent(u"generated");
    CQorvKeywordsMap keywords;
    FillKeywords(corpus[i], keywords);
    bool duplicated = false;
    ok = db.AddArticle(false, article, duplicated, err) &&
         db.AddKeywords(false, keywords, article.GetId(), err) &&
         db.SetArticleParsed(false, true, article.GetId(), err);
    if (ok && i % 10000 == 9999) {
      ok = db.Commit(err) && db.BeginTransaction(err);
    }
  }
  ok = ok && db.Commit(err);
  seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  if (!ok) {
    error = ToUtf8(err);
  }
  return ok;
}

struct Question {
  std::u16string keywords[3];
  double weights[3];
};

// Each question has one common, one middling and one rare keyword.
std::vector<Question> MakeQuestions() {
  std::mt19937 random(11);
  std::vector<Question> questions(64);
  for (Question& q : questions) {
    q.keywords[0] = KeywordText(static_cast<int32_t>(random() % 10));
    q.keywords[1] = KeywordText(50 + static_cast<int32_t>(random() % 450));
    q.keywords[2] = KeywordText(1000 + static_cast<int32_t>(random() % 20000));
    for (double& w : q.weights) {
      w = 1.0 + static_cast<double>(random() % 4);
    }
  }
  return questions;
}

// The yardstick's figures of this run (0 when it could not run).
struct Yardstick {
  double insertPerSecond = 0;
  double questionMedianUs = 0;
  double questionP99Us = 0;
};
Yardstick g_fts5;
double g_questionMedianUs = 0;
double g_cachedMedianUs = 0;

// Median and 99th percentile of the times, with FTS5's median and the
// ratio beside them; the median.
double SetLatencyCounters(benchmark::State& state, std::vector<double>& micros) {
  std::sort(micros.begin(), micros.end());
  auto at = [&](double fraction) {
    size_t index =
        static_cast<size_t>(std::ceil(fraction * static_cast<double>(micros.size()))) - 1;
    return micros[std::min(index, micros.size() - 1)];
  };
  state.counters["median_us"] = at(0.5);
  state.counters["p99_us"] = at(0.99);
  if (g_fts5.questionMedianUs > 0) {
    state.counters["fts5_median_us"] = g_fts5.questionMedianUs;
    state.counters["fts5_p99_us"] = g_fts5.questionP99Us;
    state.counters["fts5_over_ours"] = g_fts5.questionMedianUs / at(0.5);
  }
  return at(0.5);
}

bool OpenForQuestions(benchmark::State& state, CRobotDB& db) {
  std::u16string err;
  if (!db.OpenKnowledgeBase(KbFile(), u"", err)) {
    state.SkipWithError(ToUtf8(err).c_str());
    return false;
  }
  return true;
}

// The first ten ids of a question's merged scores; the question's time
// from start.
void FinishQuestion(const CQorvIdDoubleMap& scores, std::chrono::steady_clock::time_point start,
                    std::vector<double>& micros) {
  CQorvArray<int64_t> best;
  scores.GetSortedIds(false, 0, 10, best);
  benchmark::DoNotOptimize(best.Count());
  micros.push_back(
      std::chrono::duration<double, std::micro>(std::chrono::steady_clock::now() - start)
          .count());
}

// The question scored with each keyword's rows read up to rowsPerKeyword
// (0: every row, as FTS5 reads them).
void ScoreThreeKeywordQuestion(benchmark::State& state, int32_t rowsPerKeyword,
                               double& medianUs) {
  CRobotDB db;
  std::u16string err;
  if (!OpenForQuestions(state, db)) {
    return;
  }
  const std::vector<Question> questions = MakeQuestions();
  CQorvPager pager;
  pager.SetCountPerPage(rowsPerKeyword);
  std::vector<double> micros;
  size_t next = 0;
  int64_t rows = 0;
  double searchMicros[3] = {0, 0, 0};
  for (auto _ : state) {
    const Question& q = questions[next++ % questions.size()];
    auto start = std::chrono::steady_clock::now();
    CQorvIdDoubleMap scores;
    for (int k = 0; k < 3; ++k) {
      auto searchStart = std::chrono::steady_clock::now();
      CQorvIdDoubleMap one;
      if (!db.SearchKeyword(q.keywords[k], false, one, pager, err)) {
        state.SkipWithError(ToUtf8(err).c_str());
        return;
      }
      searchMicros[k] += std::chrono::duration<double, std::micro>(
                             std::chrono::steady_clock::now() - searchStart)
                             .count();
      rows += one.Count();
      scores.Merge(true, one, q.weights[k]);
    }
    FinishQuestion(scores, start, micros);
  }
  if (micros.empty()) {
    return;
  }
  medianUs = SetLatencyCounters(state, micros);
  // Mean time of the search of the common, middling and rare keyword.
  for (int k = 0; k < 3; ++k) {
    state.counters[k == 0 ? "common_us" : k == 1 ? "middling_us" : "rare_us"] =
        searchMicros[k] / static_cast<double>(micros.size());
  }
  state.counters["articles_per_question"] =
      static_cast<double>(rows) / static_cast<double>(micros.size());
}
void BM_ScoreThreeKeywordQuestion(benchmark::State& state) {
  ScoreThreeKeywordQuestion(state, CRobotDB::kSearchRowsPerKeyword, g_questionMedianUs);
}
BENCHMARK(BM_ScoreThreeKeywordQuestion)->Unit(benchmark::kMicrosecond)->MinTime(3.0)->UseRealTime();

double g_allRowsMedianUs = 0;
void BM_ScoreThreeKeywordQuestionAllRows(benchmark::State& state) {
  ScoreThreeKeywordQuestion(state, 0, g_allRowsMedianUs);
}
BENCHMARK(BM_ScoreThreeKeywordQuestionAllRows)
    ->Unit(benchmark::kMicrosecond)
    ->MinTime(3.0)
    ->UseRealTime();

// The same questions with each keyword's scores already in memory, as the
// answering engine's keyword cache holds them after the keyword's first
// search: the three merges with the question's weights and the first ten
// ids by score.
void BM_ScoreQuestionFromKeywordCache(benchmark::State& state) {
  CRobotDB db;
  std::u16string err;
  if (!OpenForQuestions(state, db)) {
    return;
  }
  const std::vector<Question> questions = MakeQuestions();
  CQorvPager pager;
  pager.SetCountPerPage(CRobotDB::kSearchRowsPerKeyword);
  std::map<std::u16string, std::unique_ptr<CQorvIdDoubleMap>> cache;
  for (const Question& q : questions) {
    for (const std::u16string& keyword : q.keywords) {
      auto scores = std::make_unique<CQorvIdDoubleMap>();
      if (!db.SearchKeyword(keyword, false, *scores, pager, err)) {
        state.SkipWithError(ToUtf8(err).c_str());
        return;
      }
      cache[keyword] = std::move(scores);
    }
  }
  std::vector<double> micros;
  size_t next = 0;
  for (auto _ : state) {
    const Question& q = questions[next++ % questions.size()];
    auto start = std::chrono::steady_clock::now();
    CQorvIdDoubleMap scores;
    for (int k = 0; k < 3; ++k) {
      scores.Merge(true, *cache[q.keywords[k]], q.weights[k]);
    }
    FinishQuestion(scores, start, micros);
  }
  if (!micros.empty()) {
    g_cachedMedianUs = SetLatencyCounters(state, micros);
  }
}
BENCHMARK(BM_ScoreQuestionFromKeywordCache)->Unit(benchmark::kMicrosecond)->MinTime(1.0)->UseRealTime();

void BM_StoreArticle(benchmark::State& state) {
  CRobotDB db;
  std::u16string err;
  std::u16string file = FromUtf8(g_folder + "/store.rbtdb");
  std::filesystem::remove(ToUtf8(file));
  if (!db.OpenKnowledgeBase(file, u"", err)) {
    state.SkipWithError(ToUtf8(err).c_str());
    return;
  }
  int64_t n = 0;
  for (auto _ : state) {
    CArticleItem article;
    article.SetTitle(u"Stored " + FromUtf8(std::to_string(n++)));
    article.SetContent(u"An article of the kind a site stores: a few sentences of text.");
    bool duplicated = false;
    if (!db.AddArticle(true, article, duplicated, err)) {
      state.SkipWithError(ToUtf8(err).c_str());
      return;
    }
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_StoreArticle)->Unit(benchmark::kMicrosecond)->UseRealTime();

// Runs bench/kb_fts5_yardstick.py on the same corpus and questions.
bool RunYardstick(const std::vector<GeneratedArticle>& corpus, Yardstick& out) {
  std::string corpusFile = g_folder + "/corpus.tsv";
  std::string questionsFile = g_folder + "/questions.txt";
  {
    std::ofstream text(corpusFile);
    for (const GeneratedArticle& article : corpus) {
      text << ToUtf8(article.title) << '\t';
      for (size_t k = 0; k < article.keywords.size(); ++k) {
        text << (k > 0 ? " " : "") << ToUtf8(KeywordText(article.keywords[k].first));
      }
      text << '\n';
    }
    std::ofstream asked(questionsFile);
    for (const Question& q : MakeQuestions()) {
      asked << ToUtf8(q.keywords[0]) << ' ' << ToUtf8(q.keywords[1]) << ' '
            << ToUtf8(q.keywords[2]) << '\n';
    }
    if (!text || !asked) {
      return false;
    }
  }
  std::map<std::string, double> figures;
  const bool ran = BenchFigures::Run("python3 '" QORV_BENCH_SOURCE_DIR "/kb_fts5_yardstick.py' '" +
                                         corpusFile + "' '" + questionsFile + "' '" + g_folder +
                                         "/fts5.db' 3",
                                     figures);
  out.insertPerSecond = figures["fts5_insert_per_s"];
  out.questionMedianUs = figures["fts5_question_median_us"];
  out.questionP99Us = figures["fts5_question_p99_us"];
  return ran && out.insertPerSecond > 0 && out.questionMedianUs > 0;
}

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  std::string pattern = (std::filesystem::temp_directory_path() / "qorv-kb-bench-XXXXXX").string();
  if (mkdtemp(pattern.data()) == nullptr) {
    std::fprintf(stderr, "no temporary folder\n");
    return 1;
  }
  g_folder = pattern;
  std::u16string err;
  std::string error;
  int result = 1;
  if (!LoadSqliteDll(FromUtf8(QORV_STAGE_DLLS_DIR), err)) {
    std::fprintf(stderr, "%s\n", ToUtf8(err).c_str());
  } else {
    const std::vector<GeneratedArticle> corpus = MakeCorpus(ArticleCount(), "Article ");
    CRobotDB db;
    double bulkSeconds = 0;
    bool ok = db.Open(KbFile(), u"", 0, true, err);
    if (!ok) {
      error = ToUtf8(err);
    }
    ok = ok && StoreInBulk(db, corpus, bulkSeconds, error);
    // A file of an older program gains the keyword lookup index when it is
    // opened: the one-time cost of that open on this base.
    double indexSeconds = 0;
    ok = ok && db.ExecSql(u"DROP INDEX idx_keywords_lookup", err) && db.Close(err);
    if (ok) {
      auto start = std::chrono::steady_clock::now();
      ok = db.Open(KbFile(), u"", 0, false, err);
      indexSeconds =
          std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    }
    if (!ok && error.empty()) {
      error = ToUtf8(err);
    }
    db.CloseQuiet();
    double singleSeconds = 0;
    const std::vector<GeneratedArticle> small =
        MakeCorpus(std::min<int64_t>(ArticleCount(), 20000), "Single ");
    CRobotDB single;
    ok = ok && single.Open(FromUtf8(g_folder + "/single.rbtdb"), u"", 0, true, err);
    ok = ok && StoreOneByOne(single, small, singleSeconds, error);
    single.CloseQuiet();
    if (!ok) {
      std::fprintf(stderr, "generating the knowledge base failed: %s\n", error.c_str());
    } else {
      const double bulkRate = static_cast<double>(corpus.size()) / bulkSeconds;
      const double singleRate = static_cast<double>(small.size()) / singleSeconds;
      if (!RunYardstick(corpus, g_fts5)) {
        std::fprintf(stderr, "the FTS5 yardstick did not run (python3 with sqlite3 and FTS5)\n");
      }
      std::printf("bulk storing: %.0f articles/s (%lld articles, %lld keyword rows); "
                  "one by one: %.0f articles/s (%zu articles)\n",
                  bulkRate, static_cast<long long>(corpus.size()),
                  static_cast<long long>(corpus.size()) * kKeywordsPerArticle, singleRate,
                  small.size());
      std::printf("opening the base without the keyword lookup index (building it over %lld "
                  "rows): %.2f s\n",
                  static_cast<long long>(corpus.size()) * kKeywordsPerArticle, indexSeconds);
      if (g_fts5.insertPerSecond > 0) {
        std::printf("FTS5 insert: %.0f articles/s; bulk storing / FTS5 = %.2f (aim >= 1)\n",
                    g_fts5.insertPerSecond, bulkRate / g_fts5.insertPerSecond);
      }
      std::fflush(stdout);
      benchmark::RunSpecifiedBenchmarks();
      if (g_fts5.questionMedianUs > 0 && g_questionMedianUs > 0) {
        std::printf("question median: %.1f us; FTS5 bm25() top 10: %.1f us (p99 %.1f us); "
                    "FTS5 / ours = %.2f (aim >= 3)\n",
                    g_questionMedianUs, g_fts5.questionMedianUs, g_fts5.questionP99Us,
                    g_fts5.questionMedianUs / g_questionMedianUs);
      }
      if (g_fts5.questionMedianUs > 0 && g_allRowsMedianUs > 0) {
        std::printf("question median reading every matching row as FTS5 does: %.1f us; "
                    "FTS5 / ours = %.2f (the fair ratio)\n",
                    g_allRowsMedianUs, g_fts5.questionMedianUs / g_allRowsMedianUs);
      }
      if (g_fts5.questionMedianUs > 0 && g_cachedMedianUs > 0) {
        std::printf("question median with the keywords' scores cached: %.1f us; "
                    "FTS5 / ours = %.2f\n",
                    g_cachedMedianUs, g_fts5.questionMedianUs / g_cachedMedianUs);
      }
      result = 0;
    }
    FreeSqliteDll();
  }
  benchmark::Shutdown();
  std::filesystem::remove_all(g_folder);
  return result;
}
