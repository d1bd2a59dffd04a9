// The generated knowledge base of bench/ask_page_bench.sh: adds `count`
// articles of about 2 KB (half Chinese, half English, words with Zipf's
// popularity) to a knowledge base that TamselSampleKb made, each indexed
// by the engine's own keyword extraction (stored in bulk, parsed), and
// writes the questions the benchmark asks: article titles, each with a
// text that only its article's answer holds ("ref" and the article's
// number, which ends its content).
//
//   ask_bench_kb <knowledge base> <count> <questions file> [questions]
#include <stdlib.h>

#include <cstdio>
#include <fstream>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "bench/bench_text.h"
#include "dbserver/engine/robot_lib.h"
#include "dbserver/storage/sqlite_api.h"

int main(int argc, char** argv) {
  if (argc < 4) {
    std::fprintf(stderr, "ask_bench_kb <knowledge base> <count> <questions file> [questions]\n");
    return 2;
  }
  const int64_t count = atoll(argv[2]);
  const int64_t asked = argc > 4 ? atoll(argv[4]) : 2000;
  std::u16string err;
  if (!LoadSqliteDll(FromUtf8(QORV_STAGE_DLLS_DIR), err)) {
    std::fprintf(stderr, "%s\n", ToUtf8(err).c_str());
    return 1;
  }
  CRobotDB db;
  if (!db.Open(FromUtf8(argv[1]), u"", 0, false, err)) {
    std::fprintf(stderr, "%s\n", ToUtf8(err).c_str());
    return 1;
  }
  CRobotLib engine(&db);
  engine.SetWordsFolder(FromUtf8(QORV_STAGE_WORDS_DIR));
  if (!engine.Init(err)) {
    std::fprintf(stderr, "%s\n", ToUtf8(err).c_str());
    return 1;
  }
  BenchText::WordSource chinese(BenchText::ReadWords(QORV_STAGE_WORDS_DIR "chs/words.txt"), 3);
  BenchText::WordSource english(BenchText::ReadWords(QORV_STAGE_WORDS_DIR "enu/words.txt"), 4);
  std::mt19937 random(9);
  std::ofstream questions(argv[3]);
  const int64_t every = std::max<int64_t>(1, count / std::max<int64_t>(1, asked));
  constexpr int64_t kBatch = 10000;
  for (int64_t first = 0; first < count; first += kBatch) {
    const int64_t end = std::min(count, first + kBatch);
    std::vector<CArticleItem> articles(static_cast<size_t>(end - first));
    std::vector<CQorvKeywordsMap> keywords(articles.size());
    std::vector<CRobotBulkArticle> items;
    for (int64_t i = first; i < end; ++i) {
      const bool isChinese = i % 2 == 0;
      BenchText::WordSource& words = isChinese ? chinese : english;
      CArticleItem& article = articles[static_cast<size_t>(i - first)];
      const std::string marker = "ref" + std::to_string(i);
      article.SetTitle(words.Text(isChinese, 30, random) + FromUtf8(" q" + std::to_string(i)));
      article.SetContent(words.Text(isChinese, 2000, random) + FromUtf8(" " + marker));
      CQorvKeywordsMap& map = keywords[static_cast<size_t>(i - first)];
      if (!engine.ExtractArticleKeywords(article, true, map, err)) {
        std::fprintf(stderr, "%s\n", ToUtf8(err).c_str());
        return 1;
      }
      items.push_back({&article, &map, false});
      if (i % every == 0) {
        questions << ToUtf8(article.GetTitle()) << '\t' << marker << '\n';
      }
    }
    int32_t stored = 0;
    if (!db.AddArticles(true, items, stored, err)) {
      std::fprintf(stderr, "%s\n", ToUtf8(err).c_str());
      return 1;
    }
  }
  if (!db.Close(err)) {
    std::fprintf(stderr, "%s\n", ToUtf8(err).c_str());
    return 1;
  }
  FreeSqliteDll();
  return questions ? 0 : 1;
}
