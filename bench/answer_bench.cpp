// The road of a visitor's question and the article upload, with the word
// lists the build makes:
//   BM_AnswerQuestion  a question answered end to end by the engine
//       (keywords, scores through the keyword cache, the answer choice, the
//       answer talk stored, the question marked answered) over a generated
//       knowledge base of 100,000 articles (QORV_ANSWER_BENCH_ARTICLES sets
//       another count) whose index rows the engine's own extraction made;
//       median and 99th percentile in milliseconds. Questions are drawn
//       from 2,000 (half an article's title words, half words of no
//       article), so the keyword cache fills as it would on a site.
//   BM_ImportArticleFile  a packed article file of 10,000 articles
//       (QORV_ANSWER_BENCH_IMPORT sets another count) uploaded into an
//       empty knowledge base, each article stored and parsed, in
//       articles per second.
// Each prints its yardstick and the ratio (yardstick / measured for times,
// measured / yardstick for rates; above 1 is better): a median of 5 ms and
// a 99th percentile of 20 ms per question; 10,000 articles within the
// web client's 60-second wait for an upload (167 articles/s).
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

#include "dbserver/engine/robot_lib.h"
#include "dbserver/storage/sqlite_api.h"
#include "foundation/dll_knl.h"
#include "foundation/strings.h"
#include "serverlist/robot_options.h"

namespace {

constexpr double kTargetMedianMs = 5.0;
constexpr double kTargetP99Ms = 20.0;
constexpr double kTargetImportPerSecond = 10000.0 / 60.0;

std::string g_folder;
std::vector<std::u16string> g_words;

int64_t EnvCount(const char* name, int64_t fallback) {
  const char* text = getenv(name);
  long long count = text != nullptr ? atoll(text) : 0;
  return count > 0 ? count : fallback;
}

// Words of a list file of at least three letters, without apostrophes,
// read as the engine reads its lists (sorted, so runs are repeatable).
std::vector<std::u16string> ReadWords(const std::string& path, size_t limit) {
  CQorvKeywordsMap list;
  std::vector<std::u16string> words;
  if (!list.LoadFromFile(FromUtf8(path), false, u";;;")) {
    return words;
  }
  for (const auto& entry : list) {
    const std::u16string& word = entry.first;
    if (word.size() >= 3 && word.find(u'\'') == std::u16string::npos) {
      words.push_back(word);
    }
  }
  std::sort(words.begin(), words.end());
  if (words.size() > limit) {
    std::mt19937 random(1);
    std::shuffle(words.begin(), words.end(), random);
    words.resize(limit);
    std::sort(words.begin(), words.end());
  }
  return words;
}

std::u16string Words(std::mt19937& random, int count) {
  std::uniform_int_distribution<size_t> pick(0, g_words.size() - 1);
  std::u16string text;
  for (int i = 0; i < count; ++i) {
    if (i > 0) {
      text += u' ';
    }
    text += g_words[pick(random)];
  }
  return text;
}

std::u16string Title(int64_t i, std::mt19937& random) {
  return Words(random, 4) + u" " + FromUtf8(std::to_string(i));
}

void OpenEngine(CRobotDB& db, std::unique_ptr<CRobotLib>& engine, const std::string& file,
                std::u16string& err) {
  if (!db.Open(FromUtf8(file), u"", 2, true, err)) {
    return;
  }
  engine = std::make_unique<CRobotLib>(&db);
  engine->SetWordsFolder(FromUtf8(QORV_STAGE_WORDS_DIR));
  if (!engine->Init(err)) {
    engine.reset();
  }
}

// Articles of four title words and a sentence of content, indexed with the
// engine's own extraction, in transactions of 5,000.
bool Generate(CRobotDB& db, CRobotLib& engine, int64_t count, std::vector<std::u16string>& titles,
              std::u16string& err) {
  std::mt19937 random(5);
  bool ok = db.BeginTransaction(err);
  for (int64_t i = 0; ok && i < count; ++i) {
    CArticleItem article;
    article.SetTitle(Title(i, random));
    if (i % 50 == 0) {
      titles.push_back(article.GetTitle());
    }
    article.SetContent(u"<p>" + Words(random, 24) + u".</p>");
    bool duplicated = false;
    CQorvKeywordsMap keywords;
    ok = db.AddArticle(false, article, duplicated, err) &&
         engine.ExtractArticleKeywords(article, true, keywords, err) &&
         db.AddKeywords(false, keywords, article.GetId(), err) &&
         db.SetArticleParsed(false, true, article.GetId(), err);
    if (ok && i % 5000 == 4999) {
      ok = db.Commit(err) && db.BeginTransaction(err);
    }
  }
  return ok && db.Commit(err);
}

int64_t AddUser(CRobotLib& engine, const std::u16string& name, const std::u16string& purviews,
                std::u16string& err) {
  CUserItem user;
  user.SetUsername(name);
  user.SetPassword(u"0123456789abcdef0123456789abcdef");
  user.SetStringPurviews(purviews);
  return engine.AddUser(user, err) ? user.GetId() : -1;
}

double Percentile(std::vector<double>& values, double fraction) {
  std::sort(values.begin(), values.end());
  size_t index = static_cast<size_t>(std::ceil(fraction * static_cast<double>(values.size())));
  return values[std::min(index == 0 ? 0 : index - 1, values.size() - 1)];
}

void BM_AnswerQuestion(benchmark::State& state) {
  CRobotDB db;
  std::unique_ptr<CRobotLib> engine;
  std::u16string err;
  OpenEngine(db, engine, g_folder + "/kb.rbtdb", err);
  if (!engine) {
    state.SkipWithError(ToUtf8(err).c_str());
    return;
  }
  const int64_t articles = EnvCount("QORV_ANSWER_BENCH_ARTICLES", 100000);
  auto start = std::chrono::steady_clock::now();
  std::vector<std::u16string> titles;
  if (!Generate(db, *engine, articles, titles, err)) {
    state.SkipWithError(ToUtf8(err).c_str());
    return;
  }
  std::fprintf(stderr, "generated %lld articles in %.1f s\n", static_cast<long long>(articles),
               std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count());
  const int64_t robot = AddUser(*engine, u"robot", u"$RBT;", err);
  const int64_t visitor = AddUser(*engine, u"visitor", u"", err);
  std::mt19937 random(9);
  std::vector<std::u16string> questions;
  std::uniform_int_distribution<size_t> pickTitle(0, titles.size() - 1);
  for (int i = 0; i < 2000; ++i) {
    if (i % 2 == 0) {
      // The first two words of a generated article's title.
      const std::u16string& title = titles[pickTitle(random)];
      size_t second = title.find(u' ', title.find(u' ') + 1);
      questions.push_back(title.substr(0, second));
    } else {
      questions.push_back(u"zz" + FromUtf8(std::to_string(i)) + u" " + Words(random, 1));
    }
  }
  std::vector<double> millis;
  size_t next = 0;
  int64_t answered = 0;
  for (auto _ : state) {
    const std::u16string& question = questions[next++ % questions.size()];
    auto begin = std::chrono::steady_clock::now();
    int64_t talkId = -1;
    if (!engine->AnswerQuestion(question, talkId, -1, robot, visitor, err)) {
      state.SkipWithError(ToUtf8(err).c_str());
      return;
    }
    millis.push_back(
        std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - begin)
            .count());
    CTalkItem talk;
    if (engine->ReadTalk(talk, err, talkId) && talk.GetAnswerType() != kAnswerTypeCode) {
      ++answered;
    }
  }
  if (millis.empty()) {
    return;
  }
  const double median = Percentile(millis, 0.5);
  const double p99 = Percentile(millis, 0.99);
  state.counters["median_ms"] = median;
  state.counters["p99_ms"] = p99;
  state.counters["yardstick_median_ms"] = kTargetMedianMs;
  state.counters["yardstick_p99_ms"] = kTargetP99Ms;
  state.counters["ratio_median"] = kTargetMedianMs / median;
  state.counters["ratio_p99"] = kTargetP99Ms / p99;
  state.counters["answered_share"] =
      static_cast<double>(answered) / static_cast<double>(millis.size());
}
BENCHMARK(BM_AnswerQuestion)->Unit(benchmark::kMillisecond)->Iterations(4000)->UseRealTime();

void BM_ImportArticleFile(benchmark::State& state) {
  const int64_t count = EnvCount("QORV_ANSWER_BENCH_IMPORT", 10000);
  std::mt19937 random(3);
  std::string xml = "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<articles>\n";
  for (int64_t i = 0; i < count; ++i) {
    xml += "  <article title=\"" + ToUtf8(Title(i, random)) + "\" content=\"&lt;p&gt;" +
           ToUtf8(Words(random, 24)) + ".&lt;/p&gt;\" attributes=\"0\"/>\n";
  }
  xml += "</articles>\n";
  CQorvSerializationStream plain;
  CQorvSerializationStream packed;
  CQorvSerializationStream key;
  plain.WriteBytes(xml.data(), static_cast<int32_t>(xml.size()));
  plain.Seek(0, 0);
  if (!g_QorvDllKnl->CompressStream(&plain, &packed, &key, nullptr, 0)) {
    state.SkipWithError("packing failed");
    return;
  }
  int run = 0;
  double seconds = 0;
  int64_t stored = 0;
  for (auto _ : state) {
    CRobotDB db;
    std::unique_ptr<CRobotLib> engine;
    std::u16string err;
    OpenEngine(db, engine, g_folder + "/import" + std::to_string(run++) + ".rbtdb", err);
    if (!engine) {
      state.SkipWithError(ToUtf8(err).c_str());
      return;
    }
    int32_t sum = 0;
    int32_t uploaded = 0;
    int32_t duplicated = 0;
    auto begin = std::chrono::steady_clock::now();
    if (!engine->UploadArticlesData(packed, sum, -1, -1, uploaded, duplicated, err)) {
      state.SkipWithError(ToUtf8(err).c_str());
      return;
    }
    seconds += std::chrono::duration<double>(std::chrono::steady_clock::now() - begin).count();
    stored += uploaded;
  }
  const double rate = static_cast<double>(stored) / seconds;
  state.counters["articles_per_s"] = rate;
  state.counters["yardstick_articles_per_s"] = kTargetImportPerSecond;
  state.counters["ratio"] = rate / kTargetImportPerSecond;
  state.counters["file_bytes"] = static_cast<double>(packed.size);
}
BENCHMARK(BM_ImportArticleFile)->Unit(benchmark::kSecond)->Iterations(1)->UseRealTime();

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  std::string pattern =
      (std::filesystem::temp_directory_path() / "qorv-answer-bench-XXXXXX").string();
  if (mkdtemp(pattern.data()) == nullptr) {
    std::fprintf(stderr, "no temporary folder\n");
    return 1;
  }
  g_folder = pattern;
  std::u16string err;
  int result = 1;
  QorvDllKnlStart();
  RobotOptionsStart();
  if (!LoadSqliteDll(FromUtf8(QORV_STAGE_DLLS_DIR), err) ||
      !g_QorvDllKnl->LoadByName(kQorvKnlFileName, err, FromUtf8(QORV_STAGE_DLLS_DIR))) {
    std::fprintf(stderr, "%s\n", ToUtf8(err).c_str());
  } else {
    g_words = ReadWords(QORV_STAGE_WORDS_DIR "enu/words.txt", 20000);
    if (g_words.empty()) {
      std::fprintf(stderr, "no English word list in %s\n", QORV_STAGE_WORDS_DIR);
    } else {
      benchmark::RunSpecifiedBenchmarks();
      result = 0;
    }
  }
  benchmark::Shutdown();
  std::filesystem::remove_all(g_folder);
  return result;
}
