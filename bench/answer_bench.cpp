// The road of a visitor's question and the article upload, with the word
// lists the build makes, each beside SQLite FTS5 doing the same work on the
// same texts in the same run (Debian's SQLite, see fts5_yardstick.h and
// answer_yardstick.h), the two sides taking turns (the engine first in
// even iterations, the yardstick first in odd ones):
//   BM_AnswerQuestion  a question answered end to end by the engine
//       (keywords, scores through the keyword cache, the articles of its
//       page read, the answer choice, the answer talk stored durably) over
//       a generated knowledge base of 100,000 articles
//       (QORV_ANSWER_BENCH_ARTICLES sets another count) whose index rows
//       the engine's own extraction made; beside it the yardstick in this
//       process (answer_yardstick.h): FTS5's bm25() top 10 of the
//       question's words with the engine's cap of 10,000 rows a word over
//       the same titles and texts, every listed article's title and text
//       read, the answer's row chosen as the engine chooses its kind (one
//       article's title and text, a list answer, "$NO_ANSWER") and stored
//       durably in a table of the talks' schema and indexes, with the
//       knowledge base's journal mode and synchronous setting. Every
//       question is asked once in the run: half the first two words of an
//       article's title (answered; only titles whose two words no other
//       article holds together, so that the expected article is the one
//       answer), half words of no article (the no-answer path,
//       "$NO_ANSWER"); each benchmark takes questions no other part of the
//       run asked, so the engine's ranking cache never holds them and both
//       sides rank every question afresh. Before the timed questions each
//       side answers a few hundred questions of its own (not counted), as
//       a running site's caches are warm. Each half gets its median and
//       99th percentile, in microseconds. Both sides' answers are checked
//       outside the timed steps: the engine's answer talk, as the visitor
//       is shown it, must answer with the expected article (alone, or
//       first of a list answer: "list_answers" counts those), the
//       yardstick's best row must be that article; a question of no
//       article must get no answer and no row. The wrong answers of each
//       side are counted ("wrong", "fts5_wrong" per kind of question) and
//       the first few printed.
//   BM_AnswerQuestionWarm  the warm figure, named so: questions asked a
//       first time untimed, then the same questions timed again, which the
//       engine's ranking cache (recent rankings, kept until a keyword row
//       changes) answers from memory while FTS5 ranks them again.
//   BM_ScoreQuestion  fresh questions scored and chosen only (no talk
//       written; the engine reads its page's articles) against the
//       yardstick's top 10 with its articles read.
//   BM_QuestionThroughProtocol  fresh questions asked through the
//       socket-XML protocol ("search_favoriate_articles_and_write_to_talk"
//       by the landed client, one connection) of the real TamselDbServer
//       from the install tree over that knowledge base, against the same
//       questions asked of the yardstick as a loopback server
//       (fts5_answer_server: the same top 10, articles and stored row, one
//       request and one reply a question, one connection); and other
//       fresh questions searched ("search_articles", first page of 10: no
//       write) against the yardstick server's search (the top 10 and its
//       articles in the reply). The engine's answers are read back through
//       "get_talks", the yardstick's best row comes in its reply.
//       QORV_ANSWER_BENCH_HOLD=N keeps searching N more seconds (the port
//       printed) so that a profiler can be attached to the server.
//   BM_ImportArticleFile  a packed article file of 10,000 articles
//       (QORV_ANSWER_BENCH_IMPORT sets another count) uploaded into an
//       empty knowledge base, each article stored and parsed, in articles
//       per second; beside it FTS5 storing and indexing the same titles and
//       texts in transactions of the engine's parse batch. Every iteration
//       and every repetition uploads into a knowledge base of its own, and
//       the articles stored are counted ("stored"): fewer than in the file
//       stops the benchmark with an error.
// QORV_ANSWER_BENCH_QUESTIONS sets the timed questions of each question
// benchmark (4,000 unless told; BM_AnswerQuestionWarm asks a quarter).
// Ratios are the yardstick's time over the project's (above 1: the project
// is faster).
#include <benchmark/benchmark.h>
#include <stdlib.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "bench/answer_yardstick.h"
#include "bench/bench_turns.h"
#include "bench/talk_answer.h"
#include "bench/fts5_yardstick.h"
#include "foundation/content_items.h"
#include "dbserver/commands/db_server_process.h"
#include "dbserver/engine/robot_lib.h"
#include "serverlist/db_commands.h"
#include "dbserver/storage/sqlite_api.h"
#include "foundation/dll_knl.h"
#include "foundation/strings.h"
#include "serverlist/robot_options.h"

namespace {

using Clock = std::chrono::steady_clock;

std::string g_folder;
std::vector<std::u16string> g_words;

int64_t EnvCount(const char* name, int64_t fallback) {
  const char* text = getenv(name);
  long long count = text != nullptr ? atoll(text) : 0;
  return count > 0 ? count : fallback;
}

double MicrosSince(Clock::time_point begin) {
  return std::chrono::duration<double, std::micro>(Clock::now() - begin).count();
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

std::string Pragma(CRobotDB& db, const char16_t* name) {
  std::u16string err;
  CQorvSqlStmtPtr stmt = db.PrepareNew(std::u16string(u"PRAGMA ") + name, err);
  if (stmt && stmt->Step() == CQorvSqlStmt::kStepRow) {
    return ToUtf8(stmt->ColumnText(0));
  }
  return std::string();
}

// A yardstick file in the folder (answer_yardstick.h's schema: FTS5 over
// title and text, the talks' table and indexes) with the journal mode and
// synchronous setting of the knowledge base.
bool OpenYardstick(Fts5Yardstick& fts, CRobotDB& db, const std::string& file, bool print = false) {
  std::filesystem::remove(file);
  const std::string journal = Pragma(db, u"journal_mode");
  const std::string synchronous = Pragma(db, u"synchronous");
  if (print) {
    std::fprintf(stderr, "knowledge base: journal_mode=%s synchronous=%s (the yardstick's too)\n",
                 journal.c_str(), synchronous.c_str());
  }
  return fts.Open(file) && fts.Exec("PRAGMA journal_mode=" + journal) &&
         fts.Exec("PRAGMA synchronous=" + synchronous) && AnswerYardstick::CreateSchema(fts);
}

// One knowledge base and its yardstick for the question benchmarks, made
// once: articles of four title words and a sentence of content, indexed
// with the engine's own extraction, in transactions of 5,000; the same
// titles and sentences in FTS5. The questions come from a pool in which
// each is asked once: Take hands out the next ones.
struct QuestionFixture {
  CRobotDB db;
  std::unique_ptr<CRobotLib> engine;
  Fts5Yardstick fts;
  std::string ftsFile;
  std::string journal;
  std::string synchronous;
  int64_t robot = -1;
  int64_t visitor = -1;
  // The article a question expects (no article: id and row -1, title
  // empty): its id in the knowledge base, its FTS5 rowid and its title.
  struct Expected {
    int64_t id = -1;
    int64_t rowid = -1;
    std::u16string title;
  };
  struct Question {
    std::u16string text;
    std::string utf8;
    Expected expected;
    int kind = 0;  // 0: names an article; 1: no article
  };
  std::vector<Expected> titles;  // every article, in a shuffled order
  size_t nextTitle = 0;
  int64_t nextMadeUp = 0;
  int64_t titlesPassedOver = 0;
  void* holdingBoth = nullptr;
  std::mt19937 random{7};
  std::string error;

  bool Make() {
    std::u16string err;
    OpenEngine(db, engine, g_folder + "/kb.rbtdb", err);
    ftsFile = g_folder + "/fts.db";
    if (!engine || !OpenYardstick(fts, db, ftsFile, true)) {
      error = ToUtf8(err);
      return false;
    }
    journal = Pragma(db, u"journal_mode");
    synchronous = Pragma(db, u"synchronous");
    const int64_t count = EnvCount("QORV_ANSWER_BENCH_ARTICLES", 100000);
    auto start = Clock::now();
    std::mt19937 words(5);
    void* insert = fts.Prepare("INSERT INTO fts(rowid, title, body) VALUES(?3, ?1, ?2)");
    bool ok = insert != nullptr && db.BeginTransaction(err) && fts.Exec("BEGIN");
    for (int64_t i = 0; ok && i < count; ++i) {
      CArticleItem article;
      article.SetTitle(Title(i, words));
      const std::u16string sentence = Words(words, 24) + u".";
      article.SetContent(u"<p>" + sentence + u"</p>");
      bool duplicated = false;
      CQorvKeywordsMap keywords;
      ok = db.AddArticle(false, article, duplicated, err) &&
           engine->ExtractArticleKeywords(article, true, keywords, err) &&
           db.AddKeywords(false, keywords, article.GetId(), err) &&
           db.SetArticleParsed(false, true, article.GetId(), err) &&
           fts.Run(insert, {ToUtf8(article.GetTitle()), ToUtf8(sentence)}, i + 1, 3) >= 0;
      if (ok) {
        titles.push_back({article.GetId(), i + 1, article.GetTitle()});
      }
      if (ok && i % 5000 == 4999) {
        ok = db.Commit(err) && db.BeginTransaction(err) && fts.Exec("COMMIT") && fts.Exec("BEGIN");
      }
    }
    if (!ok || !db.Commit(err) || !fts.Exec("COMMIT")) {
      error = "generating failed: " + ToUtf8(err);
      return false;
    }
    std::fprintf(stderr, "generated %lld articles (and their FTS5 rows) in %.1f s\n",
                 static_cast<long long>(count),
                 std::chrono::duration<double>(Clock::now() - start).count());
    std::shuffle(titles.begin(), titles.end(), random);
    robot = AddUser(u"robot", u"$RBT;");
    visitor = AddUser(u"visitor", u"");
    CUserItem admin;
    admin.SetUsername(u"admin");
    admin.SetPassword(DbServerTest::Digest(u"admin-pass"));
    GrantAdminPurviews(admin);
    if (!engine->AddUser(admin, err)) {
      error = ToUtf8(err);
      return false;
    }
    // Articles that hold both words of a question, in their title or text.
    holdingBoth = fts.Prepare("SELECT rowid, 0 FROM fts WHERE fts MATCH ?1");
    return robot > 0 && visitor > 0 && holdingBoth != nullptr;
  }

  // The next `count` questions of the pool, never handed out before: an
  // article's in even places, one of no article in odd ones. Fewer when
  // the titles run out.
  std::vector<Question> Take(size_t count) {
    std::vector<Question> taken;
    while (taken.size() < count) {
      Question question;
      question.kind = static_cast<int>(taken.size() % 2);
      if (question.kind == 0) {
        // The first two words of an article's title, when no other
        // article holds both (else the next title).
        bool found = false;
        while (!found && nextTitle < titles.size()) {
          const Expected& title = titles[nextTitle++];
          const size_t second = title.title.find(u' ', title.title.find(u' ') + 1);
          const std::u16string text = title.title.substr(0, second);
          const std::string both = "\"" + ToUtf8(text.substr(0, text.find(u' '))) + "\" AND \"" +
                                   ToUtf8(text.substr(text.find(u' ') + 1)) + "\"";
          if (fts.Run(holdingBoth, {both}) == 1) {
            question.text = text;
            question.expected = title;
            found = true;
          } else {
            ++titlesPassedOver;
          }
        }
        if (!found) {
          break;
        }
      } else {
        // Made-up words that no article holds, new for every question.
        const int64_t n = nextMadeUp++;
        question.text = u"zqx" + FromUtf8(std::to_string(n)) + u" vzk" + FromUtf8(std::to_string(n * 7 + 3));
      }
      question.utf8 = ToUtf8(question.text);
      taken.push_back(std::move(question));
    }
    return taken;
  }

  int64_t AddUser(const std::u16string& name, const std::u16string& purviews) {
    CUserItem user;
    user.SetUsername(name);
    user.SetPassword(u"0123456789abcdef0123456789abcdef");
    user.SetStringPurviews(purviews);
    std::u16string err;
    return engine->AddUser(user, err) ? user.GetId() : -1;
  }
};

std::unique_ptr<QuestionFixture> g_questions;
bool g_questionsMade = false;

QuestionFixture* Questions(benchmark::State& state) {
  if (!g_questionsMade) {
    g_questionsMade = true;
    g_questions = std::make_unique<QuestionFixture>();
    if (!g_questions->Make()) {
      std::fprintf(stderr, "%s\n", g_questions->error.c_str());
      g_questions.reset();
    }
  }
  if (!g_questions) {
    state.SkipWithError("no knowledge base");
  }
  return g_questions.get();
}

// The timed questions of a benchmark (QORV_ANSWER_BENCH_QUESTIONS, 4,000
// unless told) and the warm-up's before them.
// The sides' turn at an iteration. The questions alternate between the two
// kinds (an article's, none), so the order goes by pairs of iterations:
// each kind is asked with either side first equally often, where by the
// iteration alone one side would always go first for one kind and second
// for the other (after the other side's commit, on the caches and the disk
// state that one left).
uint64_t Turn(size_t iteration) { return iteration / 2; }

constexpr size_t kWarmUpQuestions = 400;
size_t TimedQuestions() { return static_cast<size_t>(EnvCount("QORV_ANSWER_BENCH_QUESTIONS", 4000)); }

// The questions of a benchmark, or an error when the pool ran out.
bool TakeQuestions(benchmark::State& state, QuestionFixture& f, size_t count,
                   std::vector<QuestionFixture::Question>& questions) {
  questions = f.Take(count);
  if (questions.size() < count) {
    state.SkipWithError("the knowledge base has too few titles for fresh questions");
    return false;
  }
  return true;
}

double Percentile(std::vector<double> values, double fraction) {
  if (values.empty()) {
    return 0;
  }
  std::sort(values.begin(), values.end());
  size_t index = static_cast<size_t>(std::ceil(fraction * static_cast<double>(values.size())));
  return values[std::min(index == 0 ? 0 : index - 1, values.size() - 1)];
}

// The wrong answers of both sides per kind of question (answered, no
// answer); the first few of each side are printed as they come. Besides,
// how many of the engine's answers were lists of articles (the expected
// one first or not) rather than the one article.
struct WrongAnswers {
  int64_t ours[2] = {0, 0};
  int64_t theirs[2] = {0, 0};
  int64_t lists = 0;
  const char* label = "";

  // right: whether the side's answer was the expected one; got: what it
  // answered, for the printout.
  void Count(bool fts5, int kind, bool right, const std::u16string& question, const std::string& got) {
    if (right) {
      return;
    }
    int64_t& count = fts5 ? theirs[kind] : ours[kind];
    if (++count <= 3) {
      std::fprintf(stderr, "%s: wrong answer (%s) to \"%s\" (%s): %s\n", label,
                   fts5 ? "FTS5" : "engine", ToUtf8(question).c_str(),
                   kind == 0 ? "expects its article" : "expects no answer", got.c_str());
    }
  }

  void Report(benchmark::State& state, const std::string& prefix = "") const {
    const char* kinds[2] = {"answered", "no_answer"};
    for (int kind = 0; kind < 2; ++kind) {
      state.counters[prefix + kinds[kind] + "_wrong"] = static_cast<double>(ours[kind]);
      state.counters[prefix + kinds[kind] + "_fts5_wrong"] = static_cast<double>(theirs[kind]);
    }
    if (lists > 0) {
      state.counters[prefix + "list_answers"] = static_cast<double>(lists);
    }
  }
};

// FTS5's answer against the expected article: its best row is that
// article's, or no row for a question of no article.
bool Fts5Right(const QuestionFixture::Expected& expected, int rows, int64_t firstId) {
  return expected.rowid < 0 ? rows == 0 : rows > 0 && firstId == expected.rowid;
}

std::string Fts5Got(int rows, int64_t firstId) {
  return rows <= 0 ? "no row" : "row " + std::to_string(firstId) + " first";
}

// A talk as shown against the expected article: an answer whose (first)
// article has its title, or no article for a question of no article.
bool TalkRight(const QuestionFixture::Expected& expected, const CTalkItem& talk) {
  if (expected.id < 0) {
    return talk.GetAnswerType() == kAnswerTypeCode;
  }
  return AnsweredTitle(talk) == expected.title;
}

std::string TalkGot(const CTalkItem& talk) {
  const std::u16string title = AnsweredTitle(talk);
  return "answer type " + std::to_string(talk.GetAnswerType()) +
         (title.empty() ? std::string() : ", article \"" + ToUtf8(title) + "\"");
}

// Times of both sides per kind of question, and the counters: each side's
// median and 99th percentile in microseconds and their ratios.
struct SideBySide {
  std::vector<double> ours[2];
  std::vector<double> theirs[2];
  // The client thread's processor time of each (through the protocol).
  std::vector<double> oursCpu[2];
  std::vector<double> theirsCpu[2];

  void Report(benchmark::State& state, const std::string& prefix = "") const {
    const char* kinds[2] = {"answered", "no_answer"};
    for (int kind = 0; kind < 2; ++kind) {
      const std::string name = prefix + kinds[kind];
      const double median = Percentile(ours[kind], 0.5);
      const double p99 = Percentile(ours[kind], 0.99);
      const double ftsMedian = Percentile(theirs[kind], 0.5);
      const double ftsP99 = Percentile(theirs[kind], 0.99);
      state.counters[name + "_median_us"] = median;
      state.counters[name + "_p99_us"] = p99;
      state.counters[name + "_fts5_median_us"] = ftsMedian;
      state.counters[name + "_fts5_p99_us"] = ftsP99;
      state.counters[name + "_ratio_median"] = median > 0 ? ftsMedian / median : 0;
      state.counters[name + "_ratio_p99"] = p99 > 0 ? ftsP99 / p99 : 0;
      if (!oursCpu[kind].empty()) {
        state.counters[name + "_client_cpu_median_us"] = Percentile(oursCpu[kind], 0.5);
        state.counters[name + "_fts5_client_cpu_median_us"] = Percentile(theirsCpu[kind], 0.5);
      }
    }
  }
};

// The calling thread's processor time (user and system), in microseconds.
double ThreadCpuMicros() {
  timespec now{};
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &now);
  return static_cast<double>(now.tv_sec) * 1e6 + static_cast<double>(now.tv_nsec) / 1e3;
}

// A process's processor time (user and system, all its threads) in
// microseconds, from /proc; -1 when it cannot be read.
double ProcessCpuMicros(pid_t pid) {
  FILE* file = std::fopen(("/proc/" + std::to_string(pid) + "/stat").c_str(), "r");
  if (file == nullptr) {
    return -1;
  }
  char line[1024] = {0};
  const bool read = std::fgets(line, sizeof line, file) != nullptr;
  std::fclose(file);
  // The fields after the program's name (which may hold spaces) closed by ')'.
  const char* rest = read ? std::strrchr(line, ')') : nullptr;
  unsigned long long user = 0;
  unsigned long long system = 0;
  if (rest == nullptr ||
      std::sscanf(rest + 1, " %*c %*d %*d %*d %*d %*d %*u %*u %*u %*u %*u %llu %llu", &user, &system) != 2) {
    return -1;
  }
  return static_cast<double>(user + system) * 1e6 / static_cast<double>(sysconf(_SC_CLK_TCK));
}

// What a question benchmark in the process does: the engine answers and
// stores its talk beside the yardstick's answer and stored row (kAnswer),
// the same with every question asked once untimed before (kAnswerWarm),
// or both only search and choose (kScore).
enum QuestionMode { kAnswer, kAnswerWarm, kScore };

void RunQuestions(benchmark::State& state, QuestionMode mode) {
  QuestionFixture* f = Questions(state);
  if (f == nullptr) {
    return;
  }
  const bool writeAnswer = mode != kScore;
  std::u16string err;
  AnswerYardstick::Reader reader;
  AnswerYardstick::Writer writer;
  if (!reader.Open(f->ftsFile) || !writer.Open(AnswerYardstick::TalksFile(f->ftsFile), f->journal, f->synchronous)) {
    state.SkipWithError("the yardstick's file cannot be opened");
    return;
  }
  const size_t timed = mode == kAnswerWarm ? std::max<size_t>(2, TimedQuestions() / 4) : TimedQuestions();
  std::vector<QuestionFixture::Question> warmUp;
  std::vector<QuestionFixture::Question> questions;
  if (!TakeQuestions(state, *f, kWarmUpQuestions, warmUp) || !TakeQuestions(state, *f, timed, questions)) {
    return;
  }
  // The warm-up: questions of its own on both sides (kAnswerWarm: the
  // timed questions themselves), as a running site's caches hold the
  // common words' rows and pages.
  AnswerYardstick::Answer answer;
  for (const auto& question : mode == kAnswerWarm ? questions : warmUp) {
    if (writeAnswer) {
      int64_t talkId = -1;
      int64_t rowId = -1;
      f->engine->AnswerQuestion(question.text, talkId, -1, f->robot, f->visitor, err);
      reader.Ask(question.utf8, answer) && writer.Store(answer, 1, 2, rowId);
    } else {
      CQorvArray<CArticleItem*> articles;
      f->engine->SelectAnswers(question.text, 10, true, articles, err);
      articles.FreeAll();
      reader.Search(question.utf8, answer);
    }
  }
  SideBySide times;
  WrongAnswers wrong;
  wrong.label = mode == kAnswer ? "BM_AnswerQuestion" : mode == kAnswerWarm ? "BM_AnswerQuestionWarm" : "BM_ScoreQuestion";
  size_t next = 0;
  int64_t answered = 0;
  for (auto _ : state) {
    const size_t index = next++;
    const QuestionFixture::Question& question = questions[index % questions.size()];
    const int kind = question.kind;
    int64_t talkId = -1;
    bool ok = true;
    bool theirsOk = true;
    int32_t chosen = 0;
    int64_t firstChosen = -1;
    BenchTurns::Alternate(
        Turn(index),
        [&] {
          const auto begin = Clock::now();
          if (writeAnswer) {
            ok = f->engine->AnswerQuestion(question.text, talkId, -1, f->robot, f->visitor, err);
            times.ours[kind].push_back(MicrosSince(begin));
          } else {
            CQorvArray<CArticleItem*> articles;
            ok = f->engine->SelectAnswers(question.text, 10, true, articles, err);
            times.ours[kind].push_back(MicrosSince(begin));
            chosen = articles.Count();
            firstChosen = chosen > 0 ? articles.GetAt(0)->GetId() : -1;
            articles.FreeAll();
          }
        },
        [&] {
          const auto begin = Clock::now();
          int64_t rowId = -1;
          theirsOk = writeAnswer ? reader.Ask(question.utf8, answer) && writer.Store(answer, 1, 2, rowId)
                                 : reader.Search(question.utf8, answer);
          times.theirs[kind].push_back(MicrosSince(begin));
        });
    if (!ok) {
      state.SkipWithError(ToUtf8(err).c_str());
      return;
    }
    if (!theirsOk) {
      state.SkipWithError("the yardstick's question failed");
      return;
    }
    const int rows = static_cast<int>(answer.listed.size());
    wrong.Count(true, kind, Fts5Right(question.expected, rows, answer.best()), question.text,
                Fts5Got(rows, answer.best()));
    if (writeAnswer) {
      CTalkItem talk;
      if (!f->engine->ReadTalk(talk, err, talkId)) {
        state.SkipWithError(("the answer talk cannot be read: " + ToUtf8(err)).c_str());
        return;
      }
      if (talk.GetAnswerType() != kAnswerTypeCode) {
        ++answered;
      }
      wrong.lists += talk.GetAnswerType() == kAnswerTypeArticleList ? 1 : 0;
      // As the visitor is shown it: a list answer becomes its links.
      if (!f->engine->ConvertTalkForOutput(talk, err, f->visitor)) {
        state.SkipWithError(("the answer talk cannot be shown: " + ToUtf8(err)).c_str());
        return;
      }
      wrong.Count(false, kind, TalkRight(question.expected, talk), question.text, TalkGot(talk));
    } else {
      if (chosen > 0) {
        ++answered;
      }
      wrong.Count(false, kind, question.expected.id < 0 ? chosen == 0 : firstChosen == question.expected.id,
                  question.text,
                  chosen == 0 ? "no article" : "article " + std::to_string(firstChosen) + " first");
    }
  }
  times.Report(state);
  wrong.Report(state);
  state.counters["answered_share"] =
      static_cast<double>(answered) / static_cast<double>(std::max<int64_t>(1, state.iterations()));
  state.counters["questions_asked_before"] = mode == kAnswerWarm ? 1 : 0;
}

void BM_AnswerQuestion(benchmark::State& state) { RunQuestions(state, kAnswer); }
void BM_AnswerQuestionWarm(benchmark::State& state) { RunQuestions(state, kAnswerWarm); }
void BM_ScoreQuestion(benchmark::State& state) { RunQuestions(state, kScore); }
BENCHMARK(BM_AnswerQuestion)->Unit(benchmark::kMillisecond)->Iterations(static_cast<int64_t>(TimedQuestions()))->UseRealTime();
BENCHMARK(BM_AnswerQuestionWarm)
    ->Unit(benchmark::kMillisecond)
    ->Iterations(static_cast<int64_t>(std::max<size_t>(2, TimedQuestions() / 4)))
    ->UseRealTime();
BENCHMARK(BM_ScoreQuestion)->Unit(benchmark::kMillisecond)->Iterations(static_cast<int64_t>(TimedQuestions()))->UseRealTime();

void BM_QuestionThroughProtocol(benchmark::State& state) {
  QuestionFixture* f = Questions(state);
  if (f == nullptr) {
    return;
  }
  std::vector<QuestionFixture::Question> warmUp;
  std::vector<QuestionFixture::Question> searches;
  std::vector<QuestionFixture::Question> asks;
  if (!TakeQuestions(state, *f, kWarmUpQuestions, warmUp) || !TakeQuestions(state, *f, TimedQuestions(), searches) ||
      !TakeQuestions(state, *f, TimedQuestions(), asks)) {
    return;
  }
  DbServerTest::ServerProcess server;
  server.WriteServers(g_folder + "/kb.rbtdb");
  if (!server.Start()) {
    state.SkipWithError(("the database server did not start: " + server.ErrorOutput()).c_str());
    return;
  }
  AnswerYardstick::ServerProcess yardstickServer;
  AnswerYardstick::Client yardstick;
  if (!yardstickServer.Start(QORV_BENCH_BIN_DIR "fts5_answer_server", f->ftsFile) ||
      !yardstick.Connect(yardstickServer.Port())) {
    state.SkipWithError("the yardstick's server did not start");
    return;
  }
  CRobotSocketClient client;
  client.SetServerAddress(server.Address());
  client.SetUserName(u"admin");
  client.SetPassword(DbServerTest::Digest(u"admin-pass"));
  std::u16string message;
  // A failed exchange: the client's message, and what the server left.
  auto fail = [&](const char* when) {
    int status = 0;
    const bool ended = server.Pid() > 0 && waitpid(server.Pid(), &status, WNOHANG) == server.Pid();
    std::string log = server.Log();
    log = log.substr(log.size() > 2000 ? log.size() - 2000 : 0);
    std::fprintf(stderr, "BM_QuestionThroughProtocol failed %s: %s%s\nthe server %s\n%s%s\n", when,
                 ToUtf8(message).c_str(), yardstick.Error().c_str(),
                 !ended ? "still runs"
                 : WIFSIGNALED(status) ? ("ended by signal " + std::to_string(WTERMSIG(status))).c_str()
                                       : ("ended with " + std::to_string(WEXITSTATUS(status))).c_str(),
                 server.ErrorOutput().c_str(), log.c_str());
    state.SkipWithError((ToUtf8(message) + yardstick.Error()).c_str());
  };
  // "search_articles" for the first page of 10: the protocol, packing,
  // XML, the scoring and the page's articles, no write.
  CQorvTinyXmlDoc lastSearch;
  auto searchOnce = [&](const std::u16string& question) {
    CQorvTinyXmlDoc request;
    CQorvTinyXmlDoc& response = lastSearch;
    tinyxml2::XMLElement* root = nullptr;
    if (!CQorvSocketXmlClient::NewRequest(request, u"search_articles", root, message)) {
      return false;
    }
    XmlSetAttrInt(root, u"page_index", 0);
    XmlSetAttrInt(root, u"count_per_page", 10);
    XmlSetAttr(root, u"keywords", question);
    return client.SendRequest(request, response, CQorvRetry::Always, message) &&
           CQorvSocketXmlClient::GetResult(response.GetRootElement(), message);
  };
  // The id of the first article of the last search's answer (-1: none).
  auto firstFound = [&]() -> int64_t {
    const tinyxml2::XMLElement* answer = lastSearch.GetRootElement();
    const tinyxml2::XMLElement* item = answer != nullptr ? answer->FirstChildElement("item") : nullptr;
    CArticleItem article;
    return item != nullptr && article.ReadXml(item) ? article.GetId() : -1;
  };
  WrongAnswers searchWrong;
  searchWrong.label = "BM_QuestionThroughProtocol, search_articles";
  WrongAnswers askWrong;
  askWrong.label = "BM_QuestionThroughProtocol, asked";
  std::vector<AnswerYardstick::Listed> listed;
  // One iteration: a question searched on both sides, and another asked
  // and answered on both sides, the sides in turn. Each answer is checked
  // after its side's time is taken: the search's first article, the
  // yardstick's best row, and the answer talk read back through
  // "get_talks".
  auto askOnce = [&](size_t iteration, const QuestionFixture::Question* searched,
                     const QuestionFixture::Question& asked, SideBySide* searchTimes, SideBySide* askTimes) {
    bool ok = true;
    bool theirsOk = true;
    if (searched != nullptr) {
      const int kind = searched->kind;
      BenchTurns::Alternate(
          Turn(iteration),
          [&] {
            const double cpu = ThreadCpuMicros();
            const auto begin = Clock::now();
            ok = searchOnce(searched->text);
            if (searchTimes != nullptr) {
              searchTimes->ours[kind].push_back(MicrosSince(begin));
              searchTimes->oursCpu[kind].push_back(ThreadCpuMicros() - cpu);
            }
          },
          [&] {
            const double cpu = ThreadCpuMicros();
            const auto begin = Clock::now();
            theirsOk = yardstick.Search(searched->utf8, listed);
            if (searchTimes != nullptr) {
              searchTimes->theirs[kind].push_back(MicrosSince(begin));
              searchTimes->theirsCpu[kind].push_back(ThreadCpuMicros() - cpu);
            }
          });
      if (!ok || !theirsOk) {
        return false;
      }
      if (searchTimes != nullptr) {
        const int64_t found = firstFound();
        searchWrong.Count(false, kind, found == searched->expected.id, searched->text,
                          found < 0 ? "no article" : "article " + std::to_string(found) + " first");
        const int rows = static_cast<int>(listed.size());
        const int64_t best = listed.empty() ? -1 : listed.front().rowid;
        searchWrong.Count(true, kind, Fts5Right(searched->expected, rows, best), searched->text,
                          Fts5Got(rows, best));
      }
    }
    const int kind = asked.kind;
    int64_t added = -1;
    int64_t rowId = -1;
    int32_t type = 0;
    int64_t best = -1;
    BenchTurns::Alternate(
        Turn(iteration) + 1,
        [&] {
          const double cpu = ThreadCpuMicros();
          const auto begin = Clock::now();
          ok = client.AskAndWriteAnswers(asked.text, -1, f->robot, f->visitor, added, message);
          if (askTimes != nullptr) {
            askTimes->ours[kind].push_back(MicrosSince(begin));
            askTimes->oursCpu[kind].push_back(ThreadCpuMicros() - cpu);
          }
        },
        [&] {
          const double cpu = ThreadCpuMicros();
          const auto begin = Clock::now();
          theirsOk = yardstick.Ask(asked.utf8, f->robot, f->visitor, rowId, type, best);
          if (askTimes != nullptr) {
            askTimes->theirs[kind].push_back(MicrosSince(begin));
            askTimes->theirsCpu[kind].push_back(ThreadCpuMicros() - cpu);
          }
        });
    if (!ok || !theirsOk) {
      return false;
    }
    if (askTimes == nullptr) {
      return true;
    }
    askWrong.Count(true, kind, Fts5Right(asked.expected, best < 0 ? 0 : 1, best), asked.text,
                   Fts5Got(best < 0 ? 0 : 1, best));
    CQorvArray<int64_t> ids;
    ids.Add(added);
    CQorvArray<CTalkItem*> talks;
    CQorvIdObjectMap<CUserItem*> users;
    ok = client.GetTalks(ids, false, -1, talks, users, message) && talks.Count() == 1;
    if (ok) {
      // "get_talks" gives the talk as shown: a list answer as its links.
      askWrong.lists += talks.GetAt(0)->GetAnswerType() == kAnswerTypeArticleList ? 1 : 0;
      askWrong.Count(false, kind, TalkRight(asked.expected, *talks.GetAt(0)), asked.text,
                     TalkGot(*talks.GetAt(0)));
    } else if (message.empty()) {
      message = u"the answer talk was not read back";
    }
    talks.FreeAll();
    return ok;
  };
  // Warm-up: questions of its own, searched and asked on both sides.
  for (size_t i = 0; i < warmUp.size(); ++i) {
    if (!askOnce(i, &warmUp[i], warmUp[warmUp.size() - 1 - i], nullptr, nullptr)) {
      fail("in the warm-up");
      return;
    }
  }
  SideBySide searched;
  SideBySide answered;
  size_t next = 0;
  const double serverCpu = ProcessCpuMicros(server.Pid());
  const double yardstickCpu = ProcessCpuMicros(yardstickServer.Pid());
  for (auto _ : state) {
    const size_t index = next++;
    if (!askOnce(index, &searches[index % searches.size()], asks[index % asks.size()], &searched, &answered)) {
      fail(("at question " + std::to_string(next)).c_str());
      return;
    }
  }
  // Each server's processor time an iteration (a search and an ask; ours
  // also serves the "get_talks" that reads the answer back).
  const double iterations = static_cast<double>(std::max<int64_t>(1, state.iterations()));
  if (serverCpu >= 0 && yardstickCpu >= 0) {
    state.counters["server_cpu_per_iteration_us"] = (ProcessCpuMicros(server.Pid()) - serverCpu) / iterations;
    state.counters["fts5_server_cpu_per_iteration_us"] =
        (ProcessCpuMicros(yardstickServer.Pid()) - yardstickCpu) / iterations;
  }
  searched.Report(state, "search_");
  answered.Report(state);
  searchWrong.Report(state, "search_");
  askWrong.Report(state);
  const int64_t hold = EnvCount("QORV_ANSWER_BENCH_HOLD", 0);
  if (hold > 0) {
    // Searches only: what a profiler sees then is the protocol's and the
    // engine's own work, not the disk's.
    std::fprintf(stderr, "searching the database server on port %d for %lld s\n", server.Port(),
                 static_cast<long long>(hold));
    const Clock::time_point end = Clock::now() + std::chrono::seconds(hold);
    while (Clock::now() < end && searchOnce(searches[next++ % searches.size()].text)) {
    }
  }
  yardstickServer.Stop();
  server.Stop();
}
BENCHMARK(BM_QuestionThroughProtocol)
    ->Unit(benchmark::kMillisecond)
    ->Iterations(static_cast<int64_t>(TimedQuestions()))
    ->UseRealTime();

void BM_ImportArticleFile(benchmark::State& state) {
  const int64_t count = EnvCount("QORV_ANSWER_BENCH_IMPORT", 10000);
  std::mt19937 random(3);
  std::string xml = "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<articles>\n";
  std::vector<std::pair<std::string, std::string>> texts;
  for (int64_t i = 0; i < count; ++i) {
    texts.emplace_back(ToUtf8(Title(i, random)), ToUtf8(Words(random, 24)) + ".");
    xml += "  <article title=\"" + texts.back().first + "\" content=\"&lt;p&gt;" +
           texts.back().second + "&lt;/p&gt;\" attributes=\"0\"/>\n";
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
  // A knowledge base of its own for every iteration of every repetition:
  // uploaded into one that holds the articles already, each would be a
  // duplicate and none stored.
  static int run = 0;
  double seconds = 0;
  double ftsSeconds = 0;
  int64_t stored = 0;
  for (auto _ : state) {
    CRobotDB db;
    std::unique_ptr<CRobotLib> engine;
    std::u16string err;
    const std::string name = g_folder + "/import" + std::to_string(run++);
    std::filesystem::remove(name + ".rbtdb");
    OpenEngine(db, engine, name + ".rbtdb", err);
    Fts5Yardstick fts;
    if (!engine || !OpenYardstick(fts, db, name + ".fts.db")) {
      state.SkipWithError(ToUtf8(err).c_str());
      return;
    }
    int32_t sum = 0;
    int32_t uploaded = 0;
    int32_t duplicated = 0;
    auto begin = Clock::now();
    if (!engine->UploadArticlesData(packed, sum, -1, -1, uploaded, duplicated, err)) {
      state.SkipWithError(ToUtf8(err).c_str());
      return;
    }
    seconds += std::chrono::duration<double>(Clock::now() - begin).count();
    stored += uploaded;
    if (uploaded != count) {
      const std::string why = "stored " + std::to_string(uploaded) + " of " + std::to_string(count) +
                              " articles (" + std::to_string(duplicated) + " duplicates)";
      state.SkipWithError(why.c_str());
      return;
    }
    begin = Clock::now();
    void* insert = fts.Prepare("INSERT INTO fts(title, body) VALUES(?1, ?2)");
    bool ok = insert != nullptr;
    for (size_t i = 0; ok && i < texts.size(); i += CRobotLib::kParseBatchSize) {
      ok = fts.Exec("BEGIN");
      for (size_t j = i; ok && j < std::min(texts.size(), i + CRobotLib::kParseBatchSize); ++j) {
        ok = fts.Run(insert, {texts[j].first, texts[j].second}) >= 0;
      }
      ok = ok && fts.Exec("COMMIT");
    }
    ftsSeconds += std::chrono::duration<double>(Clock::now() - begin).count();
    if (!ok) {
      state.SkipWithError("fts5 insert failed");
      return;
    }
  }
  const double rate = static_cast<double>(stored) / seconds;
  const double ftsRate = static_cast<double>(count * state.iterations()) / ftsSeconds;
  state.counters["stored"] = static_cast<double>(stored) / static_cast<double>(state.iterations());
  state.counters["articles_per_s"] = rate;
  state.counters["fts5_articles_per_s"] = ftsRate;
  state.counters["ratio"] = rate / ftsRate;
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
  if (!DbServerTest::LoadLibraries(err)) {
    std::fprintf(stderr, "%s\n", ToUtf8(err).c_str());
  } else {
    g_words = ReadWords(QORV_STAGE_WORDS_DIR "enu/words.txt", 20000);
    if (g_words.empty()) {
      std::fprintf(stderr, "no English word list in %s\n", QORV_STAGE_WORDS_DIR);
    } else {
      benchmark::RunSpecifiedBenchmarks();
      g_questions.reset();
      result = 0;
    }
  }
  benchmark::Shutdown();
  std::filesystem::remove_all(g_folder);
  return result;
}
