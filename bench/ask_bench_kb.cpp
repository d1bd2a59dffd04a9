// The generated knowledge base of bench/ask_page_bench.sh: adds `count`
// articles of about 2 KB (half Chinese, half English, words with Zipf's
// popularity; see generated_kb.h) to a knowledge base that TamselSampleKb
// made, each indexed by the engine's own keyword extraction (stored in
// bulk, parsed), and writes the questions the benchmark asks, one a line:
// the question, a tab, the text that only its article's answer holds
// ("ref" and the article's number, which ends its content), a tab, the
// kind of question, a tab, the word that ends the article's title ("q" and
// its number; a list answer shows titles, not texts). Half the questions are article titles as they stand
// ("exact"); the other half are titles reworded as visitors write them, in
// turn:
//   order   the title's words in another order (the first word moved last),
//   drop    one word left out,
//   number  an English word's singular made plural or the plural singular,
//   lower   an English title in lower case,
// (a Chinese title, which has neither plural nor case, gets the word order
// or the dropped word instead); every one keeps the article's number
// ("q<n>"), so each still asks for its article. The asked articles are
// spread over the whole base, Chinese and English alike.
//
//   ask_bench_kb <knowledge base> <count> <questions file> [questions]
//
// With "-" for the knowledge base nothing is stored: only the questions of
// the base those arguments make are written (the articles come out the
// same, so a base kept from an earlier run gets a new set of questions).
#include <stdlib.h>

#include <cstdio>
#include <fstream>
#include <string>
#include <vector>

#include "bench/generated_kb.h"
#include "dbserver/engine/robot_lib.h"
#include "dbserver/storage/sqlite_api.h"


int main(int argc, char** argv) {
  if (argc < 4) {
    std::fprintf(stderr, "ask_bench_kb <knowledge base> <count> <questions file> [questions]\n");
    return 2;
  }
  const int64_t count = atoll(argv[2]);
  const int64_t asked = argc > 4 ? atoll(argv[4]) : 2000;
  const bool questionsOnly = std::string(argv[1]) == "-";
  std::u16string err;
  if (!LoadSqliteDll(FromUtf8(QORV_STAGE_DLLS_DIR), err)) {
    std::fprintf(stderr, "%s\n", ToUtf8(err).c_str());
    return 1;
  }
  std::ofstream questions(argv[3]);
  const int64_t every = std::max<int64_t>(1, count / std::max<int64_t>(1, asked));
  const char* kinds[] = {"order", "drop", "number", "lower"};
  int64_t written = 0;
  const auto made = [&](const GeneratedKb::Article& article) {
    // One article in `every`, Chinese and English in turn (every even
    // article is Chinese: the first of each stretch alternates).
    if (every > 1 && article.number % every != (article.number / every) % 2) {
      return;
    }
    // Pairs of questions (one Chinese, one English): exact titles and
    // reworded ones in turn, the rewording cycling through the kinds.
    const int64_t pair = written / 2;
    std::string kind = pair % 2 == 0 ? "exact" : kinds[(pair / 2) % 4];
    const std::u16string question = kind == "exact" ? article.title : GeneratedKb::Reworded(article, kind);
    questions << ToUtf8(question) << '\t' << article.marker << '\t' << kind << "\tq"
              << article.number << '\n';
    ++written;
  };
  if (questionsOnly) {
    GeneratedKb::Generator generator(QORV_STAGE_WORDS_DIR);
    for (int64_t i = 0; i < count; ++i) {
      made(generator.Make(i));
    }
    return questions ? 0 : 1;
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
  if (!GeneratedKb::Fill(db, engine, QORV_STAGE_WORDS_DIR, count, made, err)) {
    std::fprintf(stderr, "%s\n", ToUtf8(err).c_str());
    return 1;
  }
  if (!db.Close(err)) {
    std::fprintf(stderr, "%s\n", ToUtf8(err).c_str());
    return 1;
  }
  FreeSqliteDll();
  return questions ? 0 : 1;
}
