#include <gtest/gtest.h>

#include <algorithm>
#include <bit>
#include <random>
#include <functional>
#include <set>
#include <thread>

#include "dbserver/engine/engine_test_support.h"
#include "dbserver/storage/robot_additions.h"
#include "foundation/library_hooks.h"
#include "foundation/pager.h"
#include "serverlist/robot_options.h"

namespace {

// Articles whose index rows the test writes itself, so that each article's
// score for a question is known in advance: a question made of one ASCII
// word w has exactly one keyword, of weight W, and a row of score s for w
// gives the article W x (s + 0.3 x len(w)^2).
class AnswerChoiceTest : public EngineTest {
protected:
  void SetUp() override {
    EngineTest::SetUp();
    RobotOptionsStart();
    g_RobotOptions->Set(COptionItem());
    InitEngine();
  }
  void TearDown() override {
    g_RobotOptions->Set(COptionItem());
    EngineTest::TearDown();
  }

  // The question's one keyword weight.
  double QuestionWeight(const std::u16string& question) {
    CQorvKeywordsMap keywords;
    EXPECT_TRUE(
        engine->ExtractKeywords(false, true, true, true, true, question, 1, keywords, false));
    auto table = KeywordTable(keywords);
    EXPECT_EQ(1u, table.size()) << ToUtf8(question);
    return table.empty() ? 0 : table.begin()->second;
  }

  // The row score that makes an article score `score` for the one-word
  // question: W x (s + 0.3 x len(w)^2), worked out as storage and the
  // merge work it out. Of the doubles next to the real quotient the first
  // that gives the score exactly is taken, so a threshold compared with
  // the score sees that very value (not one an ulp above it); without one,
  // the quotient itself.
  double RowScoreFor(const std::u16string& word, double score) {
    const double weight = QuestionWeight(word);
    const double lengthTerm = KeywordLengthSquare(static_cast<int32_t>(word.size())) * 0.3;
    const double quotient = score / weight - lengthTerm;
    double below = quotient;
    double above = quotient;
    for (int step = 0; step < 64; ++step) {
      for (double row : {below, above}) {
        if (weight * (0.0 + (row + lengthTerm)) == score) {
          return row;
        }
      }
      below = std::nextafter(below, -INFINITY);
      above = std::nextafter(above, INFINITY);
    }
    return quotient;
  }

  // An article scoring `score` for the one-word question (of two letters
  // or more): its own parsed rows are replaced by one row for the word.
  int64_t ScoredArticle(const std::u16string& word, const std::u16string& title, double score,
                        int64_t attributes = 0, const std::u16string& content = u"text") {
    int64_t id = AddArticle(title, content, -1, attributes);
    std::u16string err;
    CQorvArray<int64_t> ids;
    EXPECT_TRUE(db.DeleteKeywordsOfArticles(true, Ids(ids, {id}), err)) << ToUtf8(err);
    CQorvKeywordsMap row;
    row.Add(word, false, RowScoreFor(word, score), 0);
    EXPECT_TRUE(db.AddKeywords(true, row, id, err)) << ToUtf8(err);
    return id;
  }

  // The article's score for the question, as the search gives it.
  double SearchedScore(const std::u16string& question, int64_t id) {
    CQorvArray<CArticleItem*> articles;
    CQorvPager pager;
    std::u16string err;
    EXPECT_TRUE(engine->SearchArticles(question, articles, pager, err)) << ToUtf8(err);
    double score = -1;
    for (const CArticleItem* article : articles) {
      if (article->GetId() == id) {
        score = article->GetScore();
      }
    }
    articles.FreeAll();
    return score;
  }

  std::vector<int64_t> Selected(const std::u16string& question, bool exactTitle) {
    CQorvArray<CArticleItem*> articles;
    std::u16string err;
    EXPECT_TRUE(engine->SelectAnswers(question, 10, exactTitle, articles, err)) << ToUtf8(err);
    std::vector<int64_t> ids;
    for (const CArticleItem* article : articles) {
      ids.push_back(article->GetId());
    }
    articles.FreeAll();
    return ids;
  }

  int64_t AddUser(const std::u16string& name, const std::u16string& purviews,
                  const std::u16string& nickname = u"") {
    CUserItem user;
    user.SetUsername(name);
    user.SetNickname(nickname);
    user.SetPassword(u"0123456789abcdef0123456789abcdef");
    user.SetStringPurviews(purviews);
    std::u16string err;
    EXPECT_TRUE(engine->AddUser(user, err)) << ToUtf8(err);
    return user.GetId();
  }

  int64_t AddQuestionTalk(int64_t from, int64_t to, const std::u16string& text) {
    CTalkItem talk;
    talk.SetFromId(from);
    talk.SetToId(to);
    talk.SetContent(text);
    talk.SetAnswerType(kAnswerTypeQuestion);
    std::u16string err;
    EXPECT_TRUE(engine->AddTalk(talk, err)) << ToUtf8(err);
    return talk.GetId();
  }

  std::unique_ptr<CTalkItem> Talk(int64_t id) {
    auto talk = std::make_unique<CTalkItem>();
    std::u16string err;
    EXPECT_TRUE(engine->ReadTalk(*talk, err, id)) << ToUtf8(err);
    return talk;
  }

  static std::vector<CContentItem> Items(const std::u16string& xml) {
    CQorvContentItemsEx document;
    EXPECT_TRUE(document.SetXmlText(xml)) << ToUtf8(xml);
    CContentItemArray items;
    std::u16string err;
    EXPECT_TRUE(document.ReadItemArray(items, err));
    std::vector<CContentItem> out;
    for (const CContentItem* item : items) {
      out.push_back(*item);
    }
    FreeContentItemArray(items);
    return out;
  }
};

TEST_F(AnswerChoiceTest, ThresholdsOverHandComputedScores) {
  // Best below 0.5: nothing, whatever the others.
  ScoredArticle(u"zqa", u"low one", 0.49);
  ScoredArticle(u"zqa", u"low two", 0.3);
  EXPECT_TRUE(Selected(u"zqa", true).empty());

  // Exactly 0.5 answers. A two-letter word: its weight (0.82) leaves a
  // row score for which the product is 0.5 to the last bit; the score is
  // checked to be that, so the threshold's own comparison is what decides.
  int64_t half = ScoredArticle(u"qh", u"half", 0.5);
  ASSERT_EQ(0.5, SearchedScore(u"qh", half));
  EXPECT_EQ(std::vector<int64_t>({half}), Selected(u"qh", true));
  // And the next double below it does not.
  int64_t under = ScoredArticle(u"qu", u"under half", std::nextafter(0.5, 0.0));
  ASSERT_EQ(std::nextafter(0.5, 0.0), SearchedScore(u"qu", under));
  EXPECT_TRUE(Selected(u"qu", true).empty());

  // 10, 3.9 and 3.8: the share 0.382 x 10 = 3.82 keeps 3.9 and drops 3.8.
  int64_t ten = ScoredArticle(u"zqb", u"ten", 10);
  int64_t keep = ScoredArticle(u"zqb", u"three nine", 3.9);
  ScoredArticle(u"zqb", u"three eight", 3.8);
  EXPECT_EQ(std::vector<int64_t>({ten, keep}), Selected(u"zqb", true));

  // An internal answer that is best stands alone; one that is not best is
  // dropped, the others stay.
  int64_t internalBest = ScoredArticle(u"zqc", u"internal best", 5, 1 << kArticleFlagInternal);
  ScoredArticle(u"zqc", u"plain second", 4);
  EXPECT_EQ(std::vector<int64_t>({internalBest}), Selected(u"zqc", true));
  int64_t plainBest = ScoredArticle(u"zqd", u"plain best", 5);
  ScoredArticle(u"zqd", u"internal second", 4.5, 1 << kArticleFlagInternal);
  int64_t plainThird = ScoredArticle(u"zqd", u"plain third", 4);
  EXPECT_EQ(std::vector<int64_t>({plainBest, plainThird}), Selected(u"zqd", true));
}

TEST_F(AnswerChoiceTest, ExactTitleRule) {
  // Below the threshold, a title equal to the question apart from letter
  // case and blanks is the answer; without the rule nothing is.
  ScoredArticle(u"zqe", u"other", 0.49);
  int64_t titled = ScoredArticle(u"zqe", u"Z Q  E", 0.2);
  EXPECT_EQ(std::vector<int64_t>({titled}), Selected(u"zqe", true));
  EXPECT_TRUE(Selected(u"zqe", false).empty());

  // Above it, the title beats a better score and the internal-answer rule.
  ScoredArticle(u"zqf", u"best", 9, 1 << kArticleFlagInternal);
  int64_t exact = ScoredArticle(u"zqf", u"ZQF", 4);
  EXPECT_EQ(std::vector<int64_t>({exact}), Selected(u"zqf", true));
}

TEST_F(AnswerChoiceTest, SearchPagesBestFirstWithSumCount) {
  std::vector<int64_t> ids;
  for (int i = 0; i < 25; ++i) {
    ids.push_back(ScoredArticle(u"zqp", u"page " + FromUtf8(std::to_string(i)), 1 + i));
  }
  CQorvPager pager;
  pager.SetPageIndex(1);
  pager.SetCountPerPage(10);
  CQorvArray<CArticleItem*> articles;
  std::u16string err;
  ASSERT_TRUE(engine->SearchArticles(u"zqp", articles, pager, err)) << ToUtf8(err);
  EXPECT_EQ(25, pager.GetSumCount());
  ASSERT_EQ(10, articles.Count());
  for (int i = 0; i < 10; ++i) {
    // Page 1 holds ranks 10..19: scores 15 down to 6.
    EXPECT_EQ(ids[14 - i], articles.GetAt(i)->GetId());
    EXPECT_NEAR(15 - i, articles.GetAt(i)->GetScore(), 1e-9);
  }
  articles.FreeAll();
  pager.SetPageIndex(3);
  ASSERT_TRUE(engine->SearchArticles(u"zqp", articles, pager, err));
  EXPECT_EQ(0, articles.Count());
  // No keyword at all: nothing, and no failure.
  ASSERT_TRUE(engine->SearchArticles(u" ; ", articles, pager, err));
  EXPECT_EQ(0, articles.Count());
}

TEST_F(AnswerChoiceTest, AnswerOutcomesAndQuestionMarks) {
  const int64_t robot = AddUser(u"robbie", u"$RBT;");
  const int64_t asker = AddUser(u"visitor", u"", u"<img src=x onerror=alert(1)>");
  const int64_t one = ScoredArticle(u"zqo", u"Only answer", 3, 0,
                                    u"Hi <%talk_to_user%>, <b>see</b> <%nothing_known%>");
  ScoredArticle(u"zql", u"list a", 3);
  ScoredArticle(u"zql", u"list b", 2.5);
  ScoredArticle(u"zqi", u"Internal title", 3, 1 << kArticleFlagInternal, u"plain");

  struct Case {
    std::u16string question;
    int64_t asker;
    bool mustLogin;
    int64_t answerType;
    int64_t contentType;
    bool marked;
  };
  const Case cases[] = {
      {u"zqnothing", asker, false, kAnswerTypeCode, kContentTypeText, false},
      {u"zqo", -1, true, kAnswerTypeCode, kContentTypeText, true},
      {u"zqo", asker, true, kAnswerTypeArticle, kContentTypeItems, true},
      {u"zql", asker, false, kAnswerTypeArticleList, kContentTypeText, true},
      {u"zqi", asker, false, kAnswerTypeArticle, kContentTypeItems, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(ToUtf8(c.question));
    COptionItem options;
    options.SetMustLoginBeforeAskQuestion(c.mustLogin);
    g_RobotOptions->Set(options);
    const int64_t question = AddQuestionTalk(c.asker, robot, c.question);
    int64_t answerId = -5;
    std::u16string err;
    ASSERT_TRUE(engine->AnswerQuestion(c.question, answerId, question, robot, c.asker, err))
        << ToUtf8(err);
    ASSERT_NE(-1, answerId);
    auto answerRecord = Talk(answerId);
    const CTalkItem& answer = *answerRecord;
    EXPECT_EQ(robot, answer.GetFromId());
    EXPECT_EQ(c.asker, answer.GetToId());
    EXPECT_EQ(c.answerType, answer.GetAnswerType());
    EXPECT_EQ(c.contentType, answer.GetContentType());
    EXPECT_EQ(c.marked, Talk(question)->HasFlag(kTalkFlagAnswered));
    if (c.question == u"zqnothing") {
      EXPECT_EQ(u"$NO_ANSWER", answer.GetContent());
    } else if (c.mustLogin && c.asker == -1) {
      EXPECT_EQ(u"$MUST_LOGIN", answer.GetContent());
    } else if (c.question == u"zql") {
      EXPECT_EQ(u"zql", answer.GetContent());
    } else if (c.question == u"zqo") {
      auto items = Items(answer.GetContent());
      ASSERT_EQ(2u, items.size());
      EXPECT_EQ(CContentItem::kTitle, items[0].type);
      EXPECT_EQ(u"Only answer", items[0].title);
      EXPECT_EQ(CContentItem::kText, items[1].type);
      // The nickname is expanded as text, never as markup; an unknown
      // variable stays as written; the article's own markup stays.
      EXPECT_EQ(u"Hi &lt;img src=x onerror=alert(1)&gt;, <b>see</b> <%nothing_known%>",
                items[1].text);
    } else {
      auto items = Items(answer.GetContent());
      ASSERT_EQ(2u, items.size());
      EXPECT_EQ(u"", items[0].title);
      EXPECT_EQ(u"plain", items[1].text);
    }
  }
  (void)one;
}

// A question costs one commit: the answer talk and the question's answered
// bit are written together. A mark that cannot be made (the question talk
// is gone) leaves the answer stored and the question answered; an answer
// that marks nothing is one commit too. Both the knowledge base and the
// talk cache show the outcome.
TEST_F(AnswerChoiceTest, AnswerAndItsMarkShareOneCommit) {
  const int64_t robot = AddUser(u"robbie", u"$RBT;");
  const int64_t asker = AddUser(u"visitor", u"");
  ScoredArticle(u"zqo", u"Only answer", 3);
  struct Case {
    const char* name;
    std::u16string question;
    bool questionTalk;  // false: an id no talk has
    bool marked;
  };
  const Case cases[] = {
      {"answered and marked", u"zqo", true, true},
      {"no answer, nothing to mark", u"zqnothing", true, false},
      {"the question talk is gone", u"zqo", false, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const int64_t question = c.questionTalk ? AddQuestionTalk(asker, robot, c.question) : 987654;
    const uint64_t commits = db.GetGroupCommitCount();
    int64_t answerId = -5;
    std::u16string err;
    ASSERT_TRUE(engine->AnswerQuestion(c.question, answerId, question, robot, asker, err))
        << ToUtf8(err);
    EXPECT_EQ(commits + 1, db.GetGroupCommitCount());
    ASSERT_NE(-1, answerId);
    CTalkItem stored;
    ASSERT_TRUE(db.ReadTalk(stored, answerId, err)) << ToUtf8(err);
    EXPECT_EQ(robot, stored.GetFromId());
    if (c.questionTalk) {
      CTalkItem asked;
      ASSERT_TRUE(db.ReadTalk(asked, question, err)) << ToUtf8(err);
      EXPECT_EQ(c.marked, asked.HasFlag(kTalkFlagAnswered));
      EXPECT_EQ(c.marked, Talk(question)->HasFlag(kTalkFlagAnswered)) << "the talk cache";
    }
  }
}

TEST_F(AnswerChoiceTest, OnlyRobotsAnswerAndFailuresStoreNothing) {
  const int64_t robot = AddUser(u"robbie", u"$RBT;");
  const int64_t visitor = AddUser(u"visitor", u"$TLK;");
  ScoredArticle(u"zqo", u"Only answer", 3);
  int64_t answerId = 7;
  std::u16string err;
  EXPECT_FALSE(engine->AnswerQuestion(u"zqo", answerId, -1, visitor, robot, err));
  EXPECT_EQ(-1, answerId);
  EXPECT_FALSE(err.empty());
  EXPECT_FALSE(engine->AnswerQuestion(u"zqo", answerId, -1, 999999, visitor, err));
  EXPECT_EQ(-1, answerId);
  CQorvArray<int64_t> ids;
  EXPECT_TRUE(db.GetLastTalkIds(ids, 10, visitor, err));
  EXPECT_EQ(0, ids.Count());

  // The asker a session may name.
  EXPECT_TRUE(CRobotLib::IsAskerAllowed(visitor, visitor, false));
  EXPECT_TRUE(CRobotLib::IsAskerAllowed(-1, -1, false));
  EXPECT_FALSE(CRobotLib::IsAskerAllowed(robot, visitor, false));
  EXPECT_FALSE(CRobotLib::IsAskerAllowed(visitor, -1, false));
  EXPECT_TRUE(CRobotLib::IsAskerAllowed(robot, visitor, true));
}

TEST_F(AnswerChoiceTest, CommonKeywordWithManyArticlesStillPagesTheBest) {
  // Thousands of articles share a keyword: only the best page is read.
  std::u16string err;
  CQorvArray<int64_t> none;
  const int64_t best = ScoredArticle(u"zqm", u"best of many", 50);
  ASSERT_TRUE(db.ExecSql(u"BEGIN", err)) << ToUtf8(err);
  for (int i = 0; i < 3000; ++i) {
    CArticleItem article;
    article.SetTitle(u"many " + FromUtf8(std::to_string(i)));
    bool duplicated = false;
    ASSERT_TRUE(db.AddArticle(false, article, duplicated, err)) << ToUtf8(err);
    CQorvKeywordsMap row;
    row.Add(u"zqm", false, 0.1 + i * 0.001, 0);
    ASSERT_TRUE(db.AddKeywords(false, row, article.GetId(), err)) << ToUtf8(err);
  }
  ASSERT_TRUE(db.ExecSql(u"COMMIT", err)) << ToUtf8(err);
  auto selected = Selected(u"zqm", true);
  ASSERT_FALSE(selected.empty());
  EXPECT_EQ(best, selected[0]);
  EXPECT_LE(selected.size(), 10u);
}

// A search ranks every article as the keyword-by-keyword merge of the
// keywords' scores ranks them (the engine's own GetKeywordScores, which
// still merges that way): the same articles in the same order, each score
// to its last bit, and the same count of articles scored, whether ranked
// afresh or found in the ranking cache. The articles are
// texts of a small vocabulary, so that many of them tie; the questions are
// titles, pieces of texts and words no article holds.
TEST_F(AnswerChoiceTest, SearchRanksAsTheKeywordMergeDid) {
  const std::vector<std::u16string> vocabulary = {
      u"apple", u"river", u"stone", u"garden", u"light", u"paper", u"signal", u"ticket",
      u"\u82f9\u679c", u"\u6cb3\u6d41", u"\u77f3\u5934", u"\u82b1\u56ed", u"\u5149",
      u"\u7eb8", u"\u4fe1\u53f7", u"\u7968"};
  Words("chs", "words.txt", {"\xe8\x8b\xb9\xe6\x9e\x9c", "\xe6\xb2\xb3\xe6\xb5\x81",
                             "\xe8\x8a\xb1\xe5\x9b\xad", "\xe4\xbf\xa1\xe5\x8f\xb7"});
  Words("enu", "words.txt", {"apple", "garden", "signal"});
  std::u16string loadErr;
  ASSERT_TRUE(engine->LoadWordFiles(loadErr));
  std::mt19937 random(77);
  auto text = [&](int words) {
    std::u16string out;
    for (int i = 0; i < words; ++i) {
      out += vocabulary[random() % vocabulary.size()];
      out += random() % 2 == 0 ? u" " : u"";
    }
    return out;
  };
  std::u16string err;
  std::vector<std::u16string> titles;
  ASSERT_TRUE(db.ExecSql(u"BEGIN", err)) << ToUtf8(err);
  std::set<std::u16string> taken;
  for (int i = 0; i < 150; ++i) {
    CArticleItem article;
    std::u16string title = text(2 + i % 3);
    while (!taken.insert(title).second) {  // titles are unique
      title = text(2 + i % 3);
    }
    article.SetTitle(title);
    article.SetContent(text(5 + i % 30));
    bool duplicated = false;
    ASSERT_TRUE(db.AddArticle(false, article, duplicated, err)) << ToUtf8(err);
    titles.push_back(title);
    CQorvKeywordsMap keywords;
    ASSERT_TRUE(engine->ExtractArticleKeywords(article, true, keywords, err)) << ToUtf8(err);
    ASSERT_TRUE(db.AddKeywords(false, keywords, article.GetId(), err)) << ToUtf8(err);
  }
  ASSERT_TRUE(db.ExecSql(u"COMMIT", err)) << ToUtf8(err);
  std::vector<std::u16string> questions;
  for (size_t i = 0; i < titles.size(); i += 5) {
    questions.push_back(titles[i]);
    questions.push_back(text(2 + static_cast<int>(i % 7)));
    questions.push_back(u"zzqx" + FromUtf8(std::to_string(i)));  // in no article
  }
  int answered = 0;
  int unanswered = 0;
  // Every question on three pages, twice: the second round finds every
  // ranking in the ranking cache and must give the same.
  struct PageAsked {
    int64_t index;
    int64_t count;
  };
  const PageAsked pages[] = {{0, 0}, {0, 10}, {1, 7}};
  for (int round = 0; round < 2; ++round) {
    const int64_t hits = engine->GetRankingHitCount();
    int searches = 0;
    for (const std::u16string& question : questions) {
      // The reference: the merged scores, ordered best first, ties by id.
      std::vector<std::pair<int64_t, double>> expected;
      for (const auto& entry : Scores(question)) {
        expected.emplace_back(entry.first, entry.second);
      }
      std::sort(expected.begin(), expected.end(), [](const auto& a, const auto& b) {
        return a.second != b.second ? a.second > b.second : a.first < b.first;
      });
      if (round == 0) {
        (!expected.empty() && expected[0].second >= CRobotLib::kAnswerThreshold ? answered
                                                                                : unanswered)++;
      }
      for (const PageAsked& asked : pages) {
        const std::string where = ToUtf8(question) + " round " + std::to_string(round) +
                                  " page " + std::to_string(asked.index) + "/" +
                                  std::to_string(asked.count);
        CQorvPager pager;
        pager.SetPageIndex(static_cast<int32_t>(asked.index));
        pager.SetCountPerPage(static_cast<int32_t>(asked.count));
        CQorvArray<CArticleItem*> articles;
        ASSERT_TRUE(engine->SearchArticles(question, articles, pager, err)) << ToUtf8(err);
        ++searches;
        std::vector<std::pair<int64_t, double>> searched;
        for (const CArticleItem* article : articles) {
          searched.emplace_back(article->GetId(), article->GetScore());
        }
        articles.FreeAll();
        const size_t first =
            std::min(expected.size(), static_cast<size_t>(asked.index * asked.count));
        const size_t end = asked.count <= 0
                               ? expected.size()
                               : std::min(expected.size(), first + static_cast<size_t>(asked.count));
        EXPECT_EQ(static_cast<int32_t>(expected.size()), pager.GetSumCount()) << where;
        ASSERT_EQ(end - first, searched.size()) << where;
        for (size_t i = 0; i < searched.size(); ++i) {
          EXPECT_EQ(expected[first + i].first, searched[i].first) << where << " rank " << i;
          EXPECT_EQ(std::bit_cast<uint64_t>(expected[first + i].second),
                    std::bit_cast<uint64_t>(searched[i].second))
              << where << " rank " << i;
        }
      }
    }
    if (round == 1) {
      EXPECT_EQ(hits + searches, engine->GetRankingHitCount()) << "every ranking found again";
    }
  }
  EXPECT_GT(answered, 10);
  EXPECT_GT(unanswered, 10);
}

// A knowledge base that, when armed, runs a hook at the start of its n-th
// read from then on (before the read takes the connection), as a change
// from another command would land between two reads of a search.
class ReadHookDB : public CRobotDB {
public:
  bool BeginRead(std::u16string& err) override {
    if (readsToHook > 0 && --readsToHook == 0 && hook) {
      hook();
    }
    return CRobotDB::BeginRead(err);
  }

  int readsToHook = 0;
  std::function<void()> hook;
};

// Rankings found in the ranking cache against articles that change: every
// search gives the ranking of the rows as they are now.
class RankingCacheTest : public EngineTestOn<ReadHookDB> {
protected:
  void SetUp() override {
    EngineTestOn<ReadHookDB>::SetUp();
    InitEngine();
  }

  using Ranking = std::vector<std::pair<int64_t, uint64_t>>;  // id, score bits

  // The search's first page of ten, with the count scored last as an
  // entry (-1, count).
  Ranking Searched(const std::u16string& question) {
    CQorvPager pager;
    pager.SetCountPerPage(10);
    CQorvArray<CArticleItem*> articles;
    std::u16string err;
    EXPECT_TRUE(engine->SearchArticles(question, articles, pager, err)) << ToUtf8(err);
    Ranking out;
    for (const CArticleItem* article : articles) {
      out.emplace_back(article->GetId(), std::bit_cast<uint64_t>(article->GetScore()));
    }
    articles.FreeAll();
    out.emplace_back(-1, static_cast<uint64_t>(pager.GetSumCount()));
    return out;
  }

  // The same from the merged keyword scores of now (GetKeywordScores).
  Ranking Expected(const std::u16string& question) {
    std::vector<std::pair<int64_t, double>> all;
    for (const auto& entry : Scores(question)) {
      all.emplace_back(entry.first, entry.second);
    }
    std::sort(all.begin(), all.end(), [](const auto& a, const auto& b) {
      return a.second != b.second ? a.second > b.second : a.first < b.first;
    });
    Ranking out;
    for (size_t i = 0; i < all.size() && i < 10; ++i) {
      out.emplace_back(all[i].first, std::bit_cast<uint64_t>(all[i].second));
    }
    out.emplace_back(-1, static_cast<uint64_t>(all.size()));
    return out;
  }

  static bool Holds(const Ranking& ranking, int64_t id) {
    return std::any_of(ranking.begin(), ranking.end(),
                       [id](const auto& entry) { return entry.first == id; });
  }

  bool Update(int64_t id, const std::u16string& content) {
    CArticleItem article;
    std::u16string err;
    EXPECT_TRUE(engine->ReadArticle(article, err, id)) << ToUtf8(err);
    article.SetContent(content);
    EXPECT_TRUE(engine->UpdateArticle(article, err)) << ToUtf8(err);
    return err.empty();
  }
};

// An article added, edited, deleted or parsed between two searches of a
// question whose ranking was cached: the second search ranks the rows of
// now, and differs from the first.
TEST_F(RankingCacheTest, ArticleChangesBetweenSearchesGiveTheFreshRanking) {
  for (int i = 0; i < 12; ++i) {
    AddArticle(u"title " + FromUtf8(std::to_string(i)),
               i % 2 == 0 ? u"apple river stone" : u"apple paper light light");
  }
  const int64_t edited = AddArticle(u"edited one", u"river river river apple");
  const int64_t deleted = AddArticle(u"deleted one", u"apple apple river river");
  std::u16string err;
  CArticleItem unparsed;
  unparsed.SetTitle(u"parsed late");
  unparsed.SetContent(u"apple apple apple river river river");
  bool duplicated = false;
  ASSERT_TRUE(db.AddArticle(true, unparsed, duplicated, err)) << ToUtf8(err);
  int64_t added = -1;
  CQorvArray<int64_t> ids;
  struct Case {
    const char* name;
    std::function<void()> change;
  };
  const Case cases[] = {
      {"add", [&] { added = AddArticle(u"added one", u"river apple apple river apple"); }},
      {"edit", [&] { Update(edited, u"stone paper"); }},
      {"delete", [&] { ASSERT_TRUE(engine->DeleteArticles(Ids(ids, {deleted}), err)); }},
      {"parse", [&] { ASSERT_TRUE(engine->ParseArticle(err, unparsed.GetId())) << ToUtf8(err); }},
  };
  const std::u16string question = u"apple river";
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const Ranking before = Searched(question);
    const int64_t hits = engine->GetRankingHitCount();
    ASSERT_EQ(before, Searched(question));
    ASSERT_EQ(hits + 1, engine->GetRankingHitCount()) << "the ranking is cached";
    c.change();
    const Ranking after = Searched(question);
    EXPECT_EQ(Expected(question), after);
    EXPECT_NE(before, after);
  }
  // What each change did, as the last ranking shows it.
  const Ranking last = Searched(question);
  EXPECT_TRUE(Holds(last, added));
  EXPECT_FALSE(Holds(last, edited));
  EXPECT_FALSE(Holds(last, deleted));
  EXPECT_TRUE(Holds(last, unparsed.GetId()));
}

// An article changed while a search reads its keywords' rows (after the
// first keyword's, before the second's): the search may rank rows the
// change replaced, so its ranking is not stored, and the next search ranks
// the rows of now.
TEST_F(RankingCacheTest, ChangeDuringARankingIsNotStored) {
  for (int i = 0; i < 6; ++i) {
    AddArticle(u"title " + FromUtf8(std::to_string(i)), u"apple river stone");
  }
  const int64_t changed = AddArticle(u"changed one", u"apple apple river river");
  const std::u16string question = u"apple river";
  ASSERT_EQ(0, engine->GetCachedKeywordCount()) << "both keywords are read from the file";
  // The search's reads: one for each keyword's rows, then its articles'.
  db.readsToHook = 2;
  db.hook = [&] { std::thread([&] { Update(changed, u"stone paper"); }).join(); };
  const Ranking during = Searched(question);
  EXPECT_EQ(0, db.readsToHook) << "the change landed during the search";
  EXPECT_TRUE(Holds(during, changed)) << "the first keyword's rows were read before the change";
  EXPECT_EQ(0, engine->GetCachedRankingCount());
  const Ranking after = Searched(question);
  EXPECT_EQ(Expected(question), after);
  EXPECT_FALSE(Holds(after, changed));
  EXPECT_EQ(1, engine->GetCachedRankingCount());
}

}  // namespace
