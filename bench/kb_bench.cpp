// The knowledge base at scale: a generated file of 100,000 articles and a
// million keyword rows (QORV_KB_BENCH_ARTICLES sets another article count;
// ten keyword rows per article), then
//   BM_ScoreThreeKeywordQuestion  the time to score one question of three
//                                 keywords as the answering engine does it
//                                 (three keyword searches of at most 10,000
//                                 rows, merged with the question's weights,
//                                 the first ten ids by score), reported as
//                                 the median and the 99th percentile in
//                                 microseconds;
//   BM_StoreArticle               articles stored per second, each in its
//                                 own transaction with synchronous FULL, as
//                                 the server stores them (items_per_second).
#include <benchmark/benchmark.h>
#include <stdlib.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <filesystem>
#include <random>
#include <string>
#include <vector>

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

// Keywords are drawn with a Zipf-like popularity (rank r with weight
// 1 / (r + 1)), so the most common ones fill the 10,000-row cap of a search
// and the rare ones give a few rows.
bool Generate(std::string& error) {
  CRobotDB db;
  std::u16string err;
  if (!db.Open(KbFile(), u"", 0, true, err)) {
    error = ToUtf8(err);
    return false;
  }
  std::vector<double> weights(kVocabulary);
  for (int32_t r = 0; r < kVocabulary; ++r) {
    weights[static_cast<size_t>(r)] = 1.0 / (r + 1);
  }
  std::discrete_distribution<int32_t> rank(weights.begin(), weights.end());
  std::uniform_real_distribution<double> weight(0.5, 5.0);
  std::mt19937 random(7);
  const int64_t count = ArticleCount();
  bool ok = db.BeginTransaction(err);
  for (int64_t i = 0; ok && i < count; ++i) {
    CArticleItem article;
    article.SetTitle(u"Article " + FromUtf8(std::to_string(i)));
    article.SetContent(u"generated");
    bool duplicated = false;
    CQorvKeywordsMap keywords;
    while (keywords.Count() < kKeywordsPerArticle) {
      keywords.Add(KeywordText(rank(random)), false, weight(random), 1);
    }
    ok = db.AddArticle(false, article, duplicated, err) &&
         db.AddKeywords(false, keywords, article.GetId(), err) &&
         db.SetArticleParsed(false, true, article.GetId(), err);
    if (ok && i % 10000 == 9999) {
      ok = db.Commit(err) && db.BeginTransaction(err);
    }
  }
  ok = ok && db.Commit(err);
  if (!ok) {
    error = ToUtf8(err);
  }
  return ok;
}

struct Question {
  std::u16string keywords[3];
  double weights[3];
};

void BM_ScoreThreeKeywordQuestion(benchmark::State& state) {
  CRobotDB db;
  std::u16string err;
  if (!db.OpenKnowledgeBase(KbFile(), u"", err)) {
    state.SkipWithError(ToUtf8(err).c_str());
    return;
  }
  // Each question has one common, one middling and one rare keyword.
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
  CQorvPager pager;
  pager.SetCountPerPage(CRobotDB::kSearchRowsPerKeyword);
  std::vector<double> micros;
  size_t next = 0;
  int64_t rows = 0;
  for (auto _ : state) {
    const Question& q = questions[next++ % questions.size()];
    auto start = std::chrono::steady_clock::now();
    CQorvIdDoubleMap scores;
    for (int k = 0; k < 3; ++k) {
      CQorvIdDoubleMap one;
      if (!db.SearchKeyword(q.keywords[k], false, one, pager, err)) {
        state.SkipWithError(ToUtf8(err).c_str());
        return;
      }
      rows += one.Count();
      scores.Merge(true, one, q.weights[k]);
    }
    CQorvArray<int64_t> best;
    scores.GetSortedIds(false, 0, 10, best);
    benchmark::DoNotOptimize(best.Count());
    micros.push_back(
        std::chrono::duration<double, std::micro>(std::chrono::steady_clock::now() - start)
            .count());
  }
  if (micros.empty()) {
    return;
  }
  std::sort(micros.begin(), micros.end());
  auto at = [&](double fraction) {
    size_t index =
        static_cast<size_t>(std::ceil(fraction * static_cast<double>(micros.size()))) - 1;
    return micros[std::min(index, micros.size() - 1)];
  };
  state.counters["median_us"] = at(0.5);
  state.counters["p99_us"] = at(0.99);
  state.counters["articles_per_question"] =
      static_cast<double>(rows) / static_cast<double>(micros.size());
}
BENCHMARK(BM_ScoreThreeKeywordQuestion)->Unit(benchmark::kMicrosecond)->MinTime(3.0)->UseRealTime();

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
    auto start = std::chrono::steady_clock::now();
    if (!Generate(error)) {
      std::fprintf(stderr, "generating the knowledge base failed: %s\n", error.c_str());
    } else {
      std::fprintf(stderr, "generated %lld articles, %lld keyword rows in %.1f s\n",
                   static_cast<long long>(ArticleCount()),
                   static_cast<long long>(ArticleCount() * kKeywordsPerArticle),
                   std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count());
      benchmark::RunSpecifiedBenchmarks();
      result = 0;
    }
    FreeSqliteDll();
  }
  benchmark::Shutdown();
  std::filesystem::remove_all(g_folder);
  return result;
}
