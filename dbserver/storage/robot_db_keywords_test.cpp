#include <gtest/gtest.h>

#include <map>
#include <string>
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
