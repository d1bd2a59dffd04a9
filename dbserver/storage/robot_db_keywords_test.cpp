#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <map>
#include <random>
#include <string>
#include <unordered_map>
#include <vector>

#include "dbserver/storage/robot_db.h"
#include "dbserver/storage/robot_db_test_support.h"

namespace {

class RobotDbKeywordsTest : public RobotDbTest {
protected:
  // Stores one row per (keyword, weight) for the article, own transaction.
  void Index(int64_t articleId, std::initializer_list<std::pair<const char16_t*, double>> rows) {
    CQorvKeywordsMap map;
    for (const auto& row : rows) {
      map.Add(row.first, false, row.second, 1);
    }
    std::u16string err;
    ASSERT_TRUE(db.AddKeywords(true, map, articleId, err)) << ToUtf8(err);
  }

  std::map<int64_t, double> Search(const std::u16string& keyword, int32_t perPage = 10000) {
    CQorvIdDoubleMap scores;
    CQorvPager pager;
    pager.SetCountPerPage(perPage);
    std::u16string err;
    EXPECT_TRUE(db.SearchKeyword(keyword, false, scores, pager, err)) << ToUtf8(err);
    return std::map<int64_t, double>(scores.begin(), scores.end());
  }

  int64_t AttributesOf(int64_t id) {
    CArticleItem article;
    std::u16string err;
    EXPECT_TRUE(db.ReadArticle(id, article, err)) << ToUtf8(err);
    return article.GetAttributes();
  }
};

}  // namespace

// One keyword of n UTF-16 units gives each article that holds it its
// stored score + n x n x 0.3 (0.015 for a single unit).
TEST_F(RobotDbKeywordsTest, ScoreOfOneRowTable) {
  struct Case {
    const char16_t* keyword;
    double stored;
    double expected;
  };
  const Case cases[] = {
      {u"ab", 4.0, 5.2},        // 4.0 + 4 x 0.3
      {u"a", 1.0, 1.015},       // 1.0 + 1 x 0.015
      {u"abc", 0.0, 2.7},       // 0 + 9 x 0.3
      {u"中", 2.0, 2.015},      // one CJK character is one unit
      {u"中文", 0.5, 1.7},      // 0.5 + 4 x 0.3
      {u"\U0001F600", 0, 1.2},  // outside the BMP: two units, 4 x 0.3
  };
  int64_t article = AddArticle(u"article");
  for (const Case& c : cases) {
    Index(article, {{c.keyword, c.stored}});
    std::map<int64_t, double> scores = Search(c.keyword);
    ASSERT_EQ(1u, scores.size()) << ToUtf8(c.keyword);
    EXPECT_DOUBLE_EQ(c.expected, scores[article]) << ToUtf8(c.keyword);
  }
}

// A small knowledge base with hand-computed final scores:
//   apple (n=5, 7.5): A stored 2.0 -> 9.5;  B stored 1.0 -> 8.5
//   pie   (n=3, 2.7): A stored 0.5 -> 3.2;  C two rows 3.0 and 1.0 -> 5.7 + 3.7 = 9.4
//   中    (n=1, 0.015): B stored 4.0 -> 4.015
// A question weighing apple 1.0, pie 2.0 and 中 0.5 gives
//   A = 9.5 + 2 x 3.2 = 15.9,  B = 8.5 + 0.5 x 4.015 = 10.5075,  C = 2 x 9.4 = 18.8
// so the order is C, A, B.
TEST_F(RobotDbKeywordsTest, QuestionScoresOnASmallKnowledgeBase) {
  int64_t a = AddArticle(u"A");
  int64_t b = AddArticle(u"B");
  int64_t c = AddArticle(u"C");
  Index(a, {{u"apple", 2.0}, {u"pie", 0.5}});
  Index(b, {{u"apple", 1.0}, {u"中", 4.0}});
  Index(c, {{u"pie", 3.0}});
  Index(c, {{u"pie", 1.0}});  // a second row of the same keyword adds up

  std::map<int64_t, double> apple = Search(u"apple");
  EXPECT_EQ(2u, apple.size());
  EXPECT_DOUBLE_EQ(9.5, apple[a]);
  EXPECT_DOUBLE_EQ(8.5, apple[b]);
  std::map<int64_t, double> pie = Search(u"pie");
  EXPECT_EQ(2u, pie.size());
  EXPECT_DOUBLE_EQ(3.2, pie[a]);
  EXPECT_DOUBLE_EQ(9.4, pie[c]);

  CQorvIdDoubleMap question;
  const std::pair<const char16_t*, double> keywords[] = {
      {u"apple", 1.0}, {u"pie", 2.0}, {u"中", 0.5}};
  for (const auto& keyword : keywords) {
    CQorvIdDoubleMap scores;
    CQorvPager pager;
    pager.SetCountPerPage(CRobotDB::kSearchRowsPerKeyword);
    std::u16string err;
    ASSERT_TRUE(db.SearchKeyword(keyword.first, false, scores, pager, err)) << ToUtf8(err);
    ASSERT_TRUE(question.Merge(true, scores, keyword.second));
  }
  double score = 0;
  ASSERT_TRUE(question.Find(a, score));
  EXPECT_DOUBLE_EQ(15.9, score);
  ASSERT_TRUE(question.Find(b, score));
  EXPECT_DOUBLE_EQ(10.5075, score);
  ASSERT_TRUE(question.Find(c, score));
  EXPECT_DOUBLE_EQ(18.8, score);
  CQorvArray<int64_t> order;
  ASSERT_TRUE(question.GetSortedIds(false, 0, 10, order));
  EXPECT_EQ((std::vector<int64_t>{c, a, b}), ToVector(order));
}

TEST_F(RobotDbKeywordsTest, SearchEdges) {
  int64_t a = AddArticle(u"A");
  int64_t b = AddArticle(u"B");
  int64_t c = AddArticle(u"C");
  Index(a, {{u"Apple", 1.0}});  // the map stores it lower-cased
  Index(b, {{u"apple", 1.0}});
  Index(c, {{u"apple", 1.0}});

  // Stored lower-cased: a capital probe finds nothing.
  EXPECT_TRUE(Search(u"APPLE").empty());
  EXPECT_TRUE(Search(u"missing").empty());
  // The pager bounds the rows that count.
  EXPECT_EQ(2u, Search(u"apple", 2).size());
  EXPECT_EQ(3u, Search(u"apple", 0).size());

  // Appending keeps what the map held; a keyword nobody holds leaves it.
  CQorvIdDoubleMap scores;
  scores.AddScore(99, 1.0);
  CQorvPager pager;
  std::u16string err;
  ASSERT_TRUE(db.SearchKeyword(u"apple", true, scores, pager, err));
  EXPECT_EQ(4, scores.Count());
  ASSERT_TRUE(db.SearchKeyword(u"none", true, scores, pager, err));
  EXPECT_EQ(4, scores.Count());
  ASSERT_TRUE(db.SearchKeyword(u"none", false, scores, pager, err));
  EXPECT_EQ(0, scores.Count());

  // A failing search empties the map, also what an append brought in.
  scores.AddScore(99, 1.0);
  ASSERT_TRUE(db.Close(err));
  EXPECT_FALSE(db.SearchKeyword(u"apple", true, scores, pager, err));
  EXPECT_EQ(0, scores.Count());
}

TEST_F(RobotDbKeywordsTest, AddKeywordsEmptyMapOpensNoTransaction) {
  int64_t a = AddArticle(u"A");
  std::u16string err;
  // Inside this thread's open transaction a BEGIN would fail: the call
  // succeeds only because an empty map begins none.
  ASSERT_TRUE(db.BeginTransaction(err));
  CQorvKeywordsMap empty;
  EXPECT_TRUE(db.AddKeywords(true, empty, a, err)) << ToUtf8(err);
  ASSERT_TRUE(db.Commit(err));
}

TEST_F(RobotDbKeywordsTest, AFailingRowLeavesNothingOfAnOwnTransaction) {
  int64_t a = AddArticle(u"A");
  std::u16string err;
  ASSERT_TRUE(
      db.ExecSql(u"CREATE TRIGGER refuse_bad BEFORE INSERT ON tbl_keywords "
                 u"WHEN NEW.keywords='bad' BEGIN SELECT RAISE(ABORT,'bad keyword'); END",
                 err))
      << ToUtf8(err);
  CQorvKeywordsMap map;
  map.Add(u"good", false, 1, 1);
  map.Add(u"bad", false, 1, 1);
  map.Add(u"fine", false, 1, 1);
  EXPECT_FALSE(db.AddKeywords(true, map, a, err));
  EXPECT_NE(std::u16string::npos, err.find(u"bad keyword")) << ToUtf8(err);
  EXPECT_EQ(u"0", QueryText(db, u"SELECT count(*) FROM tbl_keywords"));
  EXPECT_FALSE(db.GetConnectionLock().IsTransactionOpen());
}

TEST_F(RobotDbKeywordsTest, ReparsingAnArticleInOneTransaction) {
  int64_t a = AddArticle(u"A");
  int64_t b = AddArticle(u"B");
  Index(a, {{u"old", 1.0}});
  Index(b, {{u"old", 1.0}});
  std::u16string err;
  ASSERT_TRUE(db.BeginTransaction(err));
  CQorvArray<int64_t> ids;
  Ids(ids, {a});
  ASSERT_TRUE(db.DeleteKeywordsOfArticles(false, ids, err)) << ToUtf8(err);
  ASSERT_TRUE(db.SetArticleParsed(false, true, a, err)) << ToUtf8(err);
  CQorvKeywordsMap map;
  map.Add(u"new", false, 2, 1);
  ASSERT_TRUE(db.AddKeywords(false, map, a, err)) << ToUtf8(err);
  ASSERT_TRUE(db.Commit(err)) << ToUtf8(err);

  EXPECT_EQ((std::map<int64_t, double>{{b, 1.0 + 9 * 0.3}}), Search(u"old"));
  EXPECT_EQ(1u, Search(u"new").count(a));
  CQorvArray<int64_t> notParsed;
  ASSERT_TRUE(db.GetNotParsedArticleIds(notParsed, err));
  EXPECT_EQ(std::vector<int64_t>{b}, ToVector(notParsed));
}

TEST_F(RobotDbKeywordsTest, ParsedBit) {
  const int64_t others = (int64_t{1} << 40) | 1;
  int64_t a = AddArticle(u"A", -1, 0, others);
  int64_t b = AddArticle(u"B");
  int64_t c = AddArticle(u"C", -1, 0, 8);  // parsed already
  std::u16string err;
  CQorvArray<int64_t> ids;
  ASSERT_TRUE(db.GetNotParsedArticleIds(ids, err));
  EXPECT_EQ((std::vector<int64_t>{a, b}), ToVector(ids));

  // Only bit 3 changes.
  ASSERT_TRUE(db.SetArticleParsed(true, true, a, err)) << ToUtf8(err);
  EXPECT_EQ(others | 8, AttributesOf(a));
  ASSERT_TRUE(db.SetArticleParsed(true, false, a, err)) << ToUtf8(err);
  EXPECT_EQ(others, AttributesOf(a));
  // A missing id succeeds.
  EXPECT_TRUE(db.SetArticleParsed(true, true, 4242, err)) << ToUtf8(err);

  int64_t changed = -1;
  ASSERT_TRUE(db.SetAllArticlesParsed(true, changed, err)) << ToUtf8(err);
  EXPECT_EQ(2, changed);
  ASSERT_TRUE(db.SetAllArticlesParsed(true, changed, err)) << ToUtf8(err);
  EXPECT_EQ(0, changed);
  ASSERT_TRUE(db.GetNotParsedArticleIds(ids, err));
  EXPECT_EQ(0, ids.Count());
  EXPECT_EQ(others | 8, AttributesOf(a));

  ASSERT_TRUE(db.SetAllArticlesParsed(false, changed, err)) << ToUtf8(err);
  EXPECT_EQ(3, changed);
  ASSERT_TRUE(db.GetNotParsedArticleIds(ids, err));
  EXPECT_EQ((std::vector<int64_t>{a, b, c}), ToVector(ids));
  EXPECT_EQ(others, AttributesOf(a));

  ASSERT_TRUE(db.Close(err));
  changed = 5;
  EXPECT_FALSE(db.SetAllArticlesParsed(true, changed, err));
  EXPECT_EQ(0, changed);
}

TEST_F(RobotDbKeywordsTest, DeleteKeywordsByIdsParsedFromText) {
  int64_t a = AddArticle(u"A");
  int64_t b = AddArticle(u"B");
  Index(a, {{u"k", 1.0}});
  Index(b, {{u"k", 1.0}});
  CQorvArray<int64_t> parsed;
  CQorvStrings::TextToInt64Array(u"2) OR 1=1 --", parsed, u",");
  std::u16string err;
  ASSERT_TRUE(db.DeleteKeywordsOfArticles(true, parsed, err)) << ToUtf8(err);
  // Whatever number the text gave, the other article's rows remain.
  EXPECT_EQ(1u, Search(u"k").count(a));
}

namespace {

TEST_F(RobotDbKeywordsTest, KeywordsOfArticlesComeFromTheirRows) {
  int64_t a = AddArticle(u"a");
  int64_t b = AddArticle(u"b");
  int64_t c = AddArticle(u"c");
  Index(a, {{u"shared", 1}, {u"only a", 2}});
  Index(b, {{u"shared", 3}, {u"only b", 4}});
  Index(c, {{u"only c", 5}});
  CQorvArray<int64_t> ids;
  Ids(ids, {a, b, 999});
  CQorvKeywordsMap keywords;
  keywords.Add(u"stale", false, 1, 0);
  std::u16string err;
  ASSERT_TRUE(db.GetKeywordsOfArticles(ids, keywords, err)) << ToUtf8(err);
  std::map<std::u16string, double> found(keywords.begin(), keywords.end());
  EXPECT_EQ((std::map<std::u16string, double>{{u"only a", 0}, {u"only b", 0}, {u"shared", 0}}),
            found);
  ids.Clear();
  ASSERT_TRUE(db.GetKeywordsOfArticles(ids, keywords, err));
  EXPECT_EQ(0, keywords.Count());
}

}  // namespace

namespace {

// The scoring as it was before the scores were kept flat, written out as a
// reference: each keyword's rows read in row id order (one page), summed
// per article in a hash map, merged with the question's weights, and the
// whole list sorted best first (ties to the lower id, a NaN last) before
// the page is cut out.
class ReferenceScoring {
public:
  explicit ReferenceScoring(CRobotDB& db) : m_db(db) {}

  void AddKeyword(const std::u16string& keyword, double weight, int32_t pageIndex,
                  int32_t perPage) {
    const size_t n = keyword.size();
    const double lengthTerm = static_cast<double>(n) * static_cast<double>(n) *
                              (n >= 2 ? 0.3 : 0.015);
    std::u16string sql =
        u"SELECT asc_id,score FROM tbl_keywords WHERE keywords=? ORDER BY rowid";
    if (perPage > 0) {
      sql += u" LIMIT " + FromUtf8(std::to_string(perPage)) + u" OFFSET " +
             FromUtf8(std::to_string(static_cast<int64_t>(pageIndex) * perPage));
    }
    std::u16string err;
    CQorvSqlStmtPtr stmt = m_db.PrepareBound(sql, keyword, err);
    ASSERT_TRUE(stmt) << ToUtf8(err);
    std::unordered_map<int64_t, double> one;
    while (stmt->Step() == CQorvSqlStmt::kStepRow) {
      one[stmt->ColumnInt64(0)] += stmt->ColumnDouble(1) + lengthTerm;
    }
    for (const auto& [id, score] : one) {
      auto found = m_scores.find(id);
      if (found == m_scores.end()) {
        m_scores.emplace(id, score * weight);
      } else {
        found->second = score * weight + found->second;
      }
    }
  }

  std::vector<std::pair<int64_t, double>> Page(int64_t pageIndex, int64_t perPage) const {
    std::vector<std::pair<int64_t, double>> all(m_scores.begin(), m_scores.end());
    std::stable_sort(all.begin(), all.end(), [](const auto& a, const auto& b) {
      const bool aNan = std::isnan(a.second);
      const bool bNan = std::isnan(b.second);
      if (aNan != bNan) {
        return bNan;
      }
      if (!aNan && a.second != b.second) {
        return a.second > b.second;
      }
      return a.first < b.first;
    });
    if (perPage <= 0) {
      return all;
    }
    const size_t start = std::min(all.size(), static_cast<size_t>(pageIndex * perPage));
    const size_t end = std::min(all.size(), start + static_cast<size_t>(perPage));
    return std::vector<std::pair<int64_t, double>>(all.begin() + start, all.begin() + end);
  }

  size_t Count() const { return m_scores.size(); }

private:
  CRobotDB& m_db;
  std::unordered_map<int64_t, double> m_scores;
};

}  // namespace

// A generated index with many equal scores, articles holding a keyword in
// several rows (added at different times, so their rows interleave with
// other articles' rows) and articles indexed again (their rows move to the
// end of the row order): every question and every page, with the search
// cap above and below the keywords' row counts, ranks exactly as before.
TEST_F(RobotDbKeywordsTest, RankingMatchesThePreviousScoringWithTiesAndPages) {
  const std::vector<std::u16string> vocabulary = {u"a", u"bb", u"ccc", u"dd", u"中文", u"e"};
  // Few distinct weights, some that do not add exactly in binary.
  const double weights[] = {1.0, 2.0, 0.1, 1.0 / 7.0, 1.0 / 3.0};
  std::mt19937 random(5);
  std::vector<int64_t> articles;
  std::u16string err;
  ASSERT_TRUE(db.BeginTransaction(err)) << ToUtf8(err);
  for (int i = 0; i < 300; ++i) {
    CArticleItem article;
    article.SetTitle(u"article " + FromUtf8(std::to_string(i)));
    bool duplicated = false;
    ASSERT_TRUE(db.AddArticle(false, article, duplicated, err)) << ToUtf8(err);
    articles.push_back(article.GetId());
  }
  auto indexRandomly = [&](int64_t id) {
    CQorvKeywordsMap map;
    for (const std::u16string& keyword : vocabulary) {
      if (random() % 3 == 0) {
        map.Add(keyword, false, weights[random() % 5], 1);
      }
    }
    std::u16string failure;
    ASSERT_TRUE(db.AddKeywords(false, map, id, failure)) << ToUtf8(failure);
  };
  for (int round = 0; round < 5; ++round) {
    for (int64_t id : articles) {
      if (round == 0 || random() % 2 == 0) {
        indexRandomly(id);
      }
    }
  }
  // Some articles indexed anew.
  CQorvArray<int64_t> again;
  for (size_t i = 0; i < articles.size(); i += 7) {
    again.Add(articles[i]);
  }
  ASSERT_TRUE(db.DeleteKeywordsOfArticles(false, again, err)) << ToUtf8(err);
  for (int64_t id : again) {
    indexRandomly(id);
  }
  ASSERT_TRUE(db.Commit(err)) << ToUtf8(err);

  // Each keyword has more rows than the covering index is scanned for at a
  // cap of 30 (4 x 30 + 1) and fewer than at a cap of 100, so both roads of
  // the first page are taken.
  for (const std::u16string& keyword : vocabulary) {
    const int64_t rows = std::stoll(ToUtf8(
        QueryText(db, u"SELECT count(*) FROM tbl_keywords WHERE keywords='" + keyword + u"'")));
    EXPECT_GT(rows, 121) << ToUtf8(keyword);
    EXPECT_LT(rows, 401) << ToUtf8(keyword);
  }
  struct Question {
    std::vector<std::pair<std::u16string, double>> keywords;
  };
  std::vector<Question> questions;
  for (size_t k = 0; k < vocabulary.size(); ++k) {
    questions.push_back({{{vocabulary[k], 1.0}}});
    questions.push_back({{{vocabulary[k], 0.7}, {vocabulary[(k + 1) % vocabulary.size()], 2.0}}});
    questions.push_back({{{vocabulary[k], 1.0},
                          {vocabulary[(k + 2) % vocabulary.size()], 1.0},
                          {vocabulary[(k + 4) % vocabulary.size()], 1.0 / 3.0}}});
  }
  struct Search {
    int32_t pageIndex;
    int32_t perPage;
  };
  // The whole list; a cap below the keywords' counts (the first page taken
  // from the covering index by row id); a cap far below them (read in row
  // order); later pages of a keyword's rows.
  const Search searches[] = {{0, 10000}, {0, 100}, {0, 30}, {1, 60}, {2, 45}, {0, 0}};
  struct Page {
    int64_t index;
    int64_t perPage;
  };
  const Page pages[] = {{0, 10}, {1, 10}, {3, 7}, {0, 1}, {0, 0}, {40, 10}};
  size_t compared = 0;
  for (const Question& question : questions) {
    for (const Search& search : searches) {
      ReferenceScoring reference(db);
      CQorvIdDoubleMap scores;
      for (const auto& [keyword, weight] : question.keywords) {
        reference.AddKeyword(keyword, weight, search.pageIndex, search.perPage);
        CQorvIdDoubleMap one;
        CQorvPager pager;
        pager.SetPageIndex(search.pageIndex);
        pager.SetCountPerPage(search.perPage);
        ASSERT_TRUE(db.SearchKeyword(keyword, false, one, pager, err)) << ToUtf8(err);
        ASSERT_TRUE(scores.Merge(true, one, weight));
      }
      ASSERT_EQ(reference.Count(), static_cast<size_t>(scores.Count()));
      for (const Page& page : pages) {
        std::vector<CQorvIdDoubleMap::Entry> got;
        ASSERT_TRUE(scores.GetSortedPage(false, page.index, page.perPage, got));
        std::vector<std::pair<int64_t, double>> expected = reference.Page(page.index, page.perPage);
        // Scores compared exactly: the sums are made in the same order.
        ASSERT_EQ(expected, got) << "page " << page.index << " x " << page.perPage;
        compared += got.size();
      }
    }
  }
  // The corpus really has ties across the pages compared.
  EXPECT_GT(compared, 1000u);
}

// The search reads the covering index alone, also for a page in row order
// (its entries of the keyword sorted by row id).
TEST_F(RobotDbKeywordsTest, LookupIsAnsweredFromTheCoveringIndex) {
  for (bool inRowIdOrder : {false, true}) {
    std::vector<std::u16string> plan = QueryRows(
        db, u"EXPLAIN QUERY PLAN " + std::u16string(CRobotDB::GetKeywordRowsSql(inRowIdOrder)), 4);
    ASSERT_LE(1u, plan.size());
    EXPECT_NE(std::u16string::npos, plan[0].find(u"USING COVERING INDEX idx_keywords_lookup"))
        << ToUtf8(plan[0]);
  }
}

// Every statement on the keyword rows finds them through an index the
// schema keeps (the lookup index or the one on the article id), never by
// scanning the table: so the indexes that were dropped served none of them.
TEST_F(RobotDbKeywordsTest, KeywordQueriesUseOnlyTheKeptIndexes) {
  struct Case {
    std::u16string sql;
    const char16_t* index;
  };
  const Case cases[] = {
      {CRobotDB::GetKeywordRowsSql(false), u"idx_keywords_lookup"},
      {CRobotDB::GetKeywordRowsSql(true), u"idx_keywords_lookup"},
      {u"SELECT DISTINCT keywords FROM tbl_keywords WHERE asc_id=?", u"idx_keywords_asc_id"},
      {u"DELETE FROM tbl_keywords WHERE asc_id=?", u"idx_keywords_asc_id"},
      {u"DELETE FROM tbl_keywords WHERE asc_id IN(1,2,3)", u"idx_keywords_asc_id"},
      {u"SELECT count(*) FROM tbl_keywords", u"idx_keywords_asc_id"},
  };
  for (const Case& c : cases) {
    std::vector<std::u16string> plan = QueryRows(db, u"EXPLAIN QUERY PLAN " + c.sql, 4);
    ASSERT_FALSE(plan.empty()) << ToUtf8(c.sql);
    EXPECT_NE(std::u16string::npos, plan[0].find(c.index)) << ToUtf8(c.sql) << ": "
                                                           << ToUtf8(plan[0]);
  }
}

// A step that fails (a trigger refuses one row) fails the call and rolls
// it back; the same kept statements then serve the next call, and nothing
// new is compiled for it.
TEST_F(RobotDbKeywordsTest, KeptStatementsSurviveAFailedStep) {
  std::u16string err;
  ASSERT_TRUE(db.ExecSql(u"CREATE TRIGGER refuse BEFORE INSERT ON tbl_keywords "
                         u"WHEN NEW.keywords='bad' BEGIN SELECT RAISE(ABORT,'refused row'); END",
                         err))
      << ToUtf8(err);
  int64_t a = AddArticle(u"a");
  Index(a, {{u"warm", 1.0}});
  EXPECT_EQ(1u, Search(u"warm").size());

  CQorvKeywordsMap failing;
  failing.Add(u"good", false, 1.0, 1);
  failing.Add(u"bad", false, 1.0, 1);
  failing.Add(u"other", false, 1.0, 1);
  EXPECT_FALSE(db.AddKeywords(true, failing, a, err));
  EXPECT_NE(std::string::npos, ToUtf8(err).find("refused row")) << ToUtf8(err);
  EXPECT_TRUE(Search(u"good").empty());  // rolled back
  const size_t kept = db.GetKeptStmtCount();

  Index(a, {{u"good", 2.0}, {u"fine", 3.0}});
  EXPECT_EQ((std::map<int64_t, double>{{a, 2.0 + 16 * 0.3}}), Search(u"good"));
  EXPECT_EQ(1u, Search(u"fine").size());
  EXPECT_EQ(kept, db.GetKeptStmtCount());
}
