// The road of a visitor's question and the article upload, with the word
// lists the build makes, each beside SQLite FTS5 doing the same work on the
// same texts in the same run (Debian's SQLite in this process, see
// fts5_yardstick.h), turn by turn:
//   BM_AnswerQuestion  a question answered end to end by the engine
//       (keywords, scores through the keyword cache, the answer choice, the
//       answer talk stored) over a generated knowledge base of 100,000
//       articles (QORV_ANSWER_BENCH_ARTICLES sets another count) whose
//       index rows the engine's own extraction made; beside it FTS5's
//       bm25() top 10 of the question's words joined by OR over the same
//       titles and texts, and the answer stored as one row (a durable
//       insert in a transaction of its own, the knowledge base's journal
//       mode and synchronous setting, indexed by sender and receiver as
//       the talks are). Questions are drawn from 2,000:
//       half the first two words of an article's title (answered; only
//       titles whose two words no other article holds together, so that
//       the expected article is the one answer), half words of no article
//       (the no-answer path, "$NO_ANSWER"); each half gets its median and
//       99th percentile, in microseconds. Both sides' answers are checked
//       outside the timed steps: the engine's answer talk, as the visitor
//       is shown it, must answer with the expected article (alone, or
//       first of a list answer: "list_answers" counts those), FTS5's best
//       row must be that article;
//       a question of no article must get no answer and no row. The wrong
//       answers of each side are counted ("wrong", "fts5_wrong" per kind of
//       question) and the first few printed.
//   BM_ScoreQuestion  the same questions scored and chosen only (no talk
//       written) against FTS5's top 10 alone.
//   BM_QuestionThroughProtocol  the same questions asked through the
//       socket-XML protocol ("search_favoriate_articles_and_write_to_talk"
//       by the landed client, one connection) of the real TamselDbServer
//       from the install tree over that knowledge base, against FTS5's top
//       10 with its answer row; and each question also searched through
//       the protocol ("search_articles", first page of 10: no write) against
//       FTS5's top 10 alone. QORV_ANSWER_BENCH_HOLD=N keeps searching N more
//       seconds (the port printed) so that a profiler can be attached to
//       the server.
//   BM_ImportArticleFile  a packed article file of 10,000 articles
//       (QORV_ANSWER_BENCH_IMPORT sets another count) uploaded into an
//       empty knowledge base, each article stored and parsed, in articles
//       per second; beside it FTS5 storing and indexing the same titles and
//       texts in transactions of the engine's parse batch. Every iteration
//       and every repetition uploads into a knowledge base of its own, and
//       the articles stored are counted ("stored"): fewer than in the file
//       stops the benchmark with an error.
// Ratios are the yardstick's time over the project's (above 1: the project
// is faster).
#include <benchmark/benchmark.h>
#include <stdlib.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <filesystem>
#include <memory>
#include <random>
#include <string>
#include <vector>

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

// The yardstick's database in the folder: FTS5 over title and text, a
// table of answers, the journal mode and synchronous setting of the
// knowledge base. The answers are indexed by sender and receiver as the
// knowledge base's talks are: a visitor's page lists the talks from and to
// them, so an answer stored without those indexes could not be shown
// without reading every answer. QORV_ANSWER_BENCH_BARE_ANSWERS=1 leaves
// them out (the yardstick of the earlier figures).
bool OpenYardstick(Fts5Yardstick& fts, CRobotDB& db, const std::string& file) {
  std::filesystem::remove(file);
  const std::string journal = Pragma(db, u"journal_mode");
  const std::string synchronous = Pragma(db, u"synchronous");
  const bool bare = EnvCount("QORV_ANSWER_BENCH_BARE_ANSWERS", 0) != 0;
  std::fprintf(stderr,
               "knowledge base: journal_mode=%s synchronous=%s (the yardstick's too); the "
               "yardstick's answers %s\n",
               journal.c_str(), synchronous.c_str(),
               bare ? "without indexes" : "indexed by sender and receiver");
  return fts.Open(file) && fts.Exec("PRAGMA journal_mode=" + journal) &&
         fts.Exec("PRAGMA synchronous=" + synchronous) &&
         fts.Exec("CREATE VIRTUAL TABLE fts USING fts5(title, body)") &&
         fts.Exec("CREATE TABLE answers(id INTEGER PRIMARY KEY, from_id INTEGER, to_id INTEGER, "
                  "content TEXT, created REAL)") &&
         (bare || (fts.Exec("CREATE INDEX answers_from_id ON answers(from_id)") &&
                   fts.Exec("CREATE INDEX answers_to_id ON answers(to_id)")));
}

// One knowledge base and its yardstick for the question benchmarks, made
// once: articles of four title words and a sentence of content, indexed
// with the engine's own extraction, in transactions of 5,000; the same
// titles and sentences in FTS5.
struct QuestionFixture {
  CRobotDB db;
  std::unique_ptr<CRobotLib> engine;
  Fts5Yardstick fts;
  void* top10 = nullptr;
  void* storeAnswer = nullptr;
  int64_t robot = -1;
  int64_t visitor = -1;
  std::vector<std::u16string> questions;  // even: answered; odd: no article
  // The article each question expects (no article: id and row -1, title
  // empty): its id in the knowledge base, its FTS5 rowid and its title.
  struct Expected {
    int64_t id = -1;
    int64_t rowid = -1;
    std::u16string title;
  };
  std::vector<Expected> expected;
  std::string error;

  bool Make() {
    std::u16string err;
    OpenEngine(db, engine, g_folder + "/kb.rbtdb", err);
    if (!engine || !OpenYardstick(fts, db, g_folder + "/fts.db")) {
      error = ToUtf8(err);
      return false;
    }
    const int64_t count = EnvCount("QORV_ANSWER_BENCH_ARTICLES", 100000);
    auto start = Clock::now();
    std::mt19937 random(5);
    std::vector<Expected> titles;
    void* insert = fts.Prepare("INSERT INTO fts(rowid, title, body) VALUES(?3, ?1, ?2)");
    bool ok = insert != nullptr && db.BeginTransaction(err) && fts.Exec("BEGIN");
    for (int64_t i = 0; ok && i < count; ++i) {
      CArticleItem article;
      article.SetTitle(Title(i, random));
      const std::u16string sentence = Words(random, 24) + u".";
      article.SetContent(u"<p>" + sentence + u"</p>");
      bool duplicated = false;
      CQorvKeywordsMap keywords;
      ok = db.AddArticle(false, article, duplicated, err) &&
           engine->ExtractArticleKeywords(article, true, keywords, err) &&
           db.AddKeywords(false, keywords, article.GetId(), err) &&
           db.SetArticleParsed(false, true, article.GetId(), err) &&
           fts.Run(insert, {ToUtf8(article.GetTitle()), ToUtf8(sentence)}, i + 1, 3) >= 0;
      if (ok && i % 50 == 0) {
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
    top10 = fts.Prepare("SELECT rowid, bm25(fts) FROM fts WHERE fts MATCH ?1 ORDER BY bm25(fts) "
                        "LIMIT 10");
    storeAnswer = fts.Prepare("INSERT INTO answers(from_id, to_id, content, created) "
                              "VALUES(1, 2, ?1, julianday('now'))");
    // Articles that hold both words of a question, in their title or text.
    void* holdingBoth = fts.Prepare("SELECT rowid, 0 FROM fts WHERE fts MATCH ?1");
    if (holdingBoth == nullptr || titles.empty()) {
      error = "no titles to ask";
      return false;
    }
    std::uniform_int_distribution<size_t> pickTitle(0, titles.size() - 1);
    int64_t shared = 0;
    for (int i = 0; i < 2000; ++i) {
      if (i % 2 == 0) {
        // The first two words of a generated article's title, when no
        // other article holds both (else another title is drawn).
        for (;;) {
          const Expected& title = titles[pickTitle(random)];
          size_t second = title.title.find(u' ', title.title.find(u' ') + 1);
          const std::u16string question = title.title.substr(0, second);
          const std::string both = "\"" + ToUtf8(question.substr(0, question.find(u' '))) +
                                   "\" AND \"" + ToUtf8(question.substr(question.find(u' ') + 1)) +
                                   "\"";
          if (fts.Run(holdingBoth, {both}) == 1) {
            questions.push_back(question);
            expected.push_back(title);
            break;
          }
          ++shared;
        }
      } else {
        // Made-up words that no article holds.
        questions.push_back(u"zqx" + FromUtf8(std::to_string(i)) + u" vzk" +
                            FromUtf8(std::to_string(i * 7)));
        expected.push_back(Expected{});
      }
    }
    std::fprintf(stderr, "questions: 1000 of a title's first two words, %lld titles passed over "
                 "whose two words another article holds too; 1000 of no article\n",
                 static_cast<long long>(shared));
    return robot > 0 && visitor > 0 && top10 != nullptr && storeAnswer != nullptr;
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

double Percentile(std::vector<double> values, double fraction) {
  if (values.empty()) {
    return 0;
  }
  std::sort(values.begin(), values.end());
  size_t index = static_cast<size_t>(std::ceil(fraction * static_cast<double>(values.size())));
  return values[std::min(index == 0 ? 0 : index - 1, values.size() - 1)];
}

// The title of the article a talk as shown answers with (converted for
// output): the one article of an article answer, or the first of a list
// answer (its links, best first); empty for no answer or a code.
std::u16string AnsweredTitle(const CTalkItem& talk) {
  std::u16string title;
  CQorvContentItems items;
  if ((talk.GetAnswerType() != kAnswerTypeArticle && talk.GetAnswerType() != kAnswerTypeArticleList) ||
      !items.SetXmlText(talk.GetContent())) {
    return title;
  }
  const tinyxml2::XMLElement* root = items.GetRootElement();
  const tinyxml2::XMLElement* first = root != nullptr ? root->FirstChildElement() : nullptr;
  if (first != nullptr) {
    XmlGetAttr(first, u"title", title);
  }
  return title;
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
    }
  }
};

// writeAnswer: the engine stores its answer talk and the yardstick its
// answer row; otherwise both only score and choose.
void RunQuestions(benchmark::State& state, bool writeAnswer) {
  QuestionFixture* f = Questions(state);
  if (f == nullptr) {
    return;
  }
  std::u16string err;
  // Warm-up: every question once on both sides, as a site's keyword cache
  // and FTS5's page cache would hold them.
  for (const std::u16string& question : f->questions) {
    CQorvArray<CArticleItem*> articles;
    f->engine->SelectAnswers(question, 10, true, articles, err);
    articles.FreeAll();
    f->fts.Run(f->top10, {Fts5Yardstick::MatchAny(ToUtf8(question))});
  }
  SideBySide times;
  WrongAnswers wrong;
  wrong.label = writeAnswer ? "BM_AnswerQuestion" : "BM_ScoreQuestion";
  size_t next = 0;
  int64_t answered = 0;
  for (auto _ : state) {
    const size_t index = next++ % f->questions.size();
    const std::u16string& question = f->questions[index];
    const std::string match = Fts5Yardstick::MatchAny(ToUtf8(question));
    const int kind = static_cast<int>(index % 2);
    auto begin = Clock::now();
    int64_t talkId = -1;
    bool ok;
    int32_t chosen = 0;
    int64_t firstChosen = -1;
    if (writeAnswer) {
      ok = f->engine->AnswerQuestion(question, talkId, -1, f->robot, f->visitor, err);
    } else {
      CQorvArray<CArticleItem*> articles;
      ok = f->engine->SelectAnswers(question, 10, true, articles, err);
      chosen = articles.Count();
      firstChosen = chosen > 0 ? articles.GetAt(0)->GetId() : -1;
      articles.FreeAll();
    }
    times.ours[kind].push_back(MicrosSince(begin));
    if (!ok) {
      state.SkipWithError(ToUtf8(err).c_str());
      return;
    }
    begin = Clock::now();
    int rows = f->fts.Run(f->top10, {match});
    const int64_t ftsFirst = f->fts.FirstId();
    if (writeAnswer) {
      f->fts.Run(f->storeAnswer, {ToUtf8(question)});
    }
    times.theirs[kind].push_back(MicrosSince(begin));
    if (rows < 0) {
      state.SkipWithError("fts5 query failed");
      return;
    }
    const QuestionFixture::Expected& expected = f->expected[index];
    wrong.Count(true, kind, Fts5Right(expected, rows, ftsFirst), question, Fts5Got(rows, ftsFirst));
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
      wrong.Count(false, kind, TalkRight(expected, talk), question, TalkGot(talk));
    } else {
      if (chosen > 0) {
        ++answered;
      }
      wrong.Count(false, kind, expected.id < 0 ? chosen == 0 : firstChosen == expected.id, question,
                  chosen == 0 ? "no article" : "article " + std::to_string(firstChosen) + " first");
    }
  }
  times.Report(state);
  wrong.Report(state);
  state.counters["answered_share"] =
      static_cast<double>(answered) / static_cast<double>(std::max<int64_t>(1, state.iterations()));
}

void BM_AnswerQuestion(benchmark::State& state) { RunQuestions(state, true); }
void BM_ScoreQuestion(benchmark::State& state) { RunQuestions(state, false); }
BENCHMARK(BM_AnswerQuestion)->Unit(benchmark::kMillisecond)->Iterations(4000)->UseRealTime();
BENCHMARK(BM_ScoreQuestion)->Unit(benchmark::kMillisecond)->Iterations(4000)->UseRealTime();

void BM_QuestionThroughProtocol(benchmark::State& state) {
  QuestionFixture* f = Questions(state);
  if (f == nullptr) {
    return;
  }
  DbServerTest::ServerProcess server;
  server.WriteServers(g_folder + "/kb.rbtdb");
  if (!server.Start()) {
    state.SkipWithError(("the database server did not start: " + server.ErrorOutput()).c_str());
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
    std::fprintf(stderr, "BM_QuestionThroughProtocol failed %s: %s\nthe server %s\n%s%s\n", when,
                 ToUtf8(message).c_str(),
                 !ended ? "still runs"
                 : WIFSIGNALED(status) ? ("ended by signal " + std::to_string(WTERMSIG(status))).c_str()
                                       : ("ended with " + std::to_string(WEXITSTATUS(status))).c_str(),
                 server.ErrorOutput().c_str(), log.c_str());
    state.SkipWithError(ToUtf8(message).c_str());
  };
  // Warm-up: every question once, as for the other benchmarks.
  for (const std::u16string& question : f->questions) {
    int64_t added = -1;
    if (!client.AskAndWriteAnswers(question, -1, f->robot, f->visitor, added, message)) {
      fail("in the warm-up");
      return;
    }
  }
  // "search_articles" for the first page of 10: the protocol, packing,
  // XML and the scoring, no write.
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
  // One question: searched (beside FTS5's top 10), then asked and answered
  // (beside FTS5's top 10 and its answer row). Each answer is checked
  // after its side's time is taken: the search's first article, FTS5's
  // best row, and the answer talk read back through "get_talks".
  auto askOnce = [&](size_t index, SideBySide* searched, SideBySide* answered) {
    const std::u16string& question = f->questions[index];
    const QuestionFixture::Expected& expected = f->expected[index];
    const int kind = static_cast<int>(index % 2);
    const std::string match = Fts5Yardstick::MatchAny(ToUtf8(question));
    auto begin = Clock::now();
    bool ok = searchOnce(question);
    if (searched != nullptr) {
      searched->ours[kind].push_back(MicrosSince(begin));
      const int64_t found = firstFound();
      searchWrong.Count(false, kind, found == expected.id, question,
                        found < 0 ? "no article" : "article " + std::to_string(found) + " first");
    }
    begin = Clock::now();
    int rows = f->fts.Run(f->top10, {match});
    if (searched != nullptr) {
      searched->theirs[kind].push_back(MicrosSince(begin));
      searchWrong.Count(true, kind, Fts5Right(expected, rows, f->fts.FirstId()), question,
                        Fts5Got(rows, f->fts.FirstId()));
    }
    if (answered == nullptr) {
      return ok;
    }
    begin = Clock::now();
    int64_t added = -1;
    ok = ok && client.AskAndWriteAnswers(question, -1, f->robot, f->visitor, added, message);
    answered->ours[kind].push_back(MicrosSince(begin));
    begin = Clock::now();
    rows = f->fts.Run(f->top10, {match});
    const int64_t ftsFirst = f->fts.FirstId();
    f->fts.Run(f->storeAnswer, {ToUtf8(question)});
    answered->theirs[kind].push_back(MicrosSince(begin));
    askWrong.Count(true, kind, Fts5Right(expected, rows, ftsFirst), question, Fts5Got(rows, ftsFirst));
    if (ok) {
      CQorvArray<int64_t> ids;
      ids.Add(added);
      CQorvArray<CTalkItem*> talks;
      CQorvIdObjectMap<CUserItem*> users;
      ok = client.GetTalks(ids, false, -1, talks, users, message) && talks.Count() == 1;
      if (ok) {
        // "get_talks" gives the talk as shown: a list answer as its links.
        askWrong.lists += talks.GetAt(0)->GetAnswerType() == kAnswerTypeArticleList ? 1 : 0;
        askWrong.Count(false, kind, TalkRight(expected, *talks.GetAt(0)), question,
                       TalkGot(*talks.GetAt(0)));
      } else if (message.empty()) {
        message = u"the answer talk was not read back";
      }
      talks.FreeAll();
    }
    return ok;
  };
  SideBySide searched;
  SideBySide answered;
  size_t next = 0;
  for (auto _ : state) {
    if (!askOnce(next++ % f->questions.size(), &searched, &answered)) {
      fail(("at question " + std::to_string(next)).c_str());
      return;
    }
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
    while (Clock::now() < end && askOnce(next++ % f->questions.size(), nullptr, nullptr)) {
    }
  }
  server.Stop();
}
BENCHMARK(BM_QuestionThroughProtocol)->Unit(benchmark::kMillisecond)->Iterations(4000)->UseRealTime();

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
