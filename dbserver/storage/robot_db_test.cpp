#include "dbserver/storage/robot_db.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "dbserver/storage/robot_db_test_support.h"
#include "foundation/files.h"

namespace {

// Gathers column 0 of every row as text. If PrepareNew fails, stmt is null and the loop never
// runs, so a bad query gives an empty vector and its err is dropped.
std::vector<std::u16string> Column(CQorvSql& db, const std::u16string& sql) {
  std::vector<std::u16string> out;
  std::u16string err;
  CQorvSqlStmtPtr stmt = db.PrepareNew(sql, err);
  while (stmt && stmt->Step() == CQorvSqlStmt::kStepRow) {
    out.push_back(stmt->ColumnText(0));
  }
  return out;
}

// Adds nothing to RobotDbTest; it only gives these tests their own suite name.
class RobotDbSchemaTest : public RobotDbTest {};

}  // namespace

TEST_F(RobotDbSchemaTest, NewFileHoldsTheWholeSchemaAndVersionOne) {
  // Kept in name order because the query sorts by name. The vectors are compared whole, so an
  // extra or a missing table fails the test.
  const std::vector<std::u16string> tables = {u"_tbl_ids",          u"_tbl_user_config",
                                              u"tbl_ads",           u"tbl_ads_customers",
                                              u"tbl_art_relatives", u"tbl_articles",
                                              u"tbl_keywords",      u"tbl_logs",
                                              u"tbl_talks",         u"tbl_user_article_relatives",
                                              u"tbl_users",         u"tbl_words"};
  EXPECT_EQ(tables, Column(db, u"SELECT name FROM sqlite_master WHERE type='table' ORDER BY name"));

  std::vector<std::u16string> indexes = Column(
      db,
      u"SELECT name FROM sqlite_master WHERE type='index' AND name NOT LIKE 'sqlite_autoindex%'");
  // SQLite makes the sqlite_autoindex ones itself for PRIMARY KEY and UNIQUE constraints, so 23
  // counts only the indexes the schema creates by name.
  EXPECT_EQ(23u, indexes.size());
  // No index that no query uses (see KeywordQueriesUseOnlyTheKeptIndexes).
  for (const char16_t* name : {u"idx_keywords_keywords", u"idx_keywords_score"}) {
    // These two are the indexes that an older file loses when it is opened (see
    // AnOlderFileLosesTheUnusedKeywordIndexesWhenOpened).
    EXPECT_EQ(indexes.end(), std::find(indexes.begin(), indexes.end(), name)) << ToUtf8(name);
  }
  for (const char16_t* name :
       {u"idx_articles_art_id", u"idx_articles_last_update",
        u"idx_keywords_asc_id", u"idx_art_relatives_art_rel_id", u"idx_talks_to_id",
        u"idx_logs_use_id", u"idx_ads_customers_attributes", u"idx_ads_cus_id",
        u"idx_words_attributes", u"idx_user_article_relatives_art_id", u"idx_keywords_lookup"}) {
    EXPECT_NE(indexes.end(), std::find(indexes.begin(), indexes.end(), name)) << ToUtf8(name);
  }
  // tbl_users has no index of its own, so the count is 0.
  EXPECT_EQ(u"0", QueryText(db,
                            u"SELECT count(*) FROM sqlite_master WHERE type='index' AND "
                            u"tbl_name='tbl_users' AND name NOT LIKE 'sqlite_autoindex%'"));

  // The version row only: no option rows, no id rows yet.
  EXPECT_EQ(std::vector<std::u16string>{u"__db_version"},
            Column(db, u"SELECT name FROM _tbl_user_config"));
  // The table holds only the version row, so this single value is that row's value.
  EXPECT_EQ(u"1", QueryText(db, u"SELECT value FROM _tbl_user_config"));
  EXPECT_EQ(u"0", QueryText(db, u"SELECT count(*) FROM _tbl_ids"));
  int32_t version = 0;
  std::u16string err;
  ASSERT_TRUE(db.GetDbVersion(version, err));
  EXPECT_EQ(1, version);

  // Declared type names are written into the file as they are.
  std::u16string articles =
      QueryText(db, u"SELECT sql FROM sqlite_master WHERE name='tbl_articles'");
  // SQLite stores each CREATE statement as written, so a declared type such as INT64 or DATETIME
  // can be found as text in sqlite_master.
  EXPECT_NE(std::u16string::npos, articles.find(u"id INT64 PRIMARY KEY NOT NULL"));
  EXPECT_NE(std::u16string::npos, articles.find(u"created DATETIME"));
  // The statement for tbl_articles refers back to tbl_articles itself.
  EXPECT_NE(std::u16string::npos,
            articles.find(u"FOREIGN KEY(art_id) REFERENCES tbl_articles(id)"));
  EXPECT_NE(std::u16string::npos,
            QueryText(db, u"SELECT sql FROM sqlite_master WHERE name='tbl_users'")
                .find(u"birthday DATE"));
  EXPECT_EQ(u"UTF-8", QueryText(db, u"PRAGMA encoding"));
}

TEST_F(RobotDbSchemaTest, ReopeningAVersionOneFileChangesNothing) {
  AddArticle(u"kept");
  // Joining every schema statement into one string lets a single comparison catch any object that
  // reopening adds, drops or rewrites.
  std::u16string before = QueryText(db, u"SELECT group_concat(sql,';') FROM sqlite_master");
  std::u16string err;
  ASSERT_TRUE(db.Close(err));
  ASSERT_TRUE(db.Open(File(), u"", 2, true, err)) << ToUtf8(err);
  EXPECT_EQ(before, QueryText(db, u"SELECT group_concat(sql,';') FROM sqlite_master"));
  // Reopening leaves the version at 1 and keeps the row added before closing.
  EXPECT_EQ(u"1", QueryText(db, u"SELECT value FROM _tbl_user_config WHERE name='__db_version'"));
  int64_t count = 0;
  ASSERT_TRUE(db.GetArticleCount(count, err));
  EXPECT_EQ(1, count);
}

TEST_F(RobotDbSchemaTest, VersionRowDecidesWhetherAFileOpens) {
  struct Case {
    std::u16string stored;  // empty: the row is removed
    bool opens;
  };
  // The cases run in order on the same file. A stored "2" is refused. "0", a missing row and "1"
  // all open. After the refused case the file is set back to 1 and db stays closed, which is why
  // each pass first reopens it when needed.
  const Case cases[] = {{u"2", false}, {u"0", true}, {u"", true}, {u"1", true}};
  for (const Case& c : cases) {
    std::u16string err;
    if (!db.IsOpen()) {
      ASSERT_TRUE(db.Open(File(), u"", 2, true, err)) << ToUtf8(err);
    }
    if (c.stored.empty()) {
      ASSERT_TRUE(db.ExecSql(u"DELETE FROM _tbl_user_config WHERE name='__db_version'", err));
    } else {
      ASSERT_TRUE(db.SetUserConfigValue(u"__db_version", c.stored, err)) << ToUtf8(err);
    }
    ASSERT_TRUE(db.Close(err));
    bool opened = db.Open(File(), u"", 2, true, err);
    EXPECT_EQ(c.opens, opened) << ToUtf8(c.stored) << " " << ToUtf8(err);
    if (!c.opens) {
      // The refusal message names both versions, the file's V2 and V1.
      EXPECT_NE(std::u16string::npos, err.find(u"V2")) << ToUtf8(err);
      EXPECT_NE(std::u16string::npos, err.find(u"V1")) << ToUtf8(err);
      // Put the file back to version 1 through a plain connection.
      TestSqliteDb plain;
      plain.version = 2;
      ASSERT_TRUE(plain.Open(File(), u"", 2, false, err)) << ToUtf8(err);
      ASSERT_TRUE(plain.SetUserConfigValue(u"__db_version", u"1", err));
    }
  }
}

TEST_F(RobotDbSchemaTest, AnSqliteFileWithoutTheSettingsTableIsRefused) {
  std::u16string err;
  // Without the settings table the file is an SQLite file but not one of this schema.
  ASSERT_TRUE(db.ExecSql(u"DROP TABLE _tbl_user_config", err)) << ToUtf8(err);
  ASSERT_TRUE(db.Close(err));
  EXPECT_FALSE(db.Open(File(), u"", 2, true, err));
  EXPECT_NE(std::u16string::npos, err.find(u"_tbl_user_config")) << ToUtf8(err);
  EXPECT_FALSE(db.IsOpen());
  // The existing file is not deleted by the failed open.
  EXPECT_TRUE(CheckFileExists(File()));
}

TEST_F(RobotDbSchemaTest, CountsOfArticlesAndKeywords) {
  int64_t articles = -1;
  int64_t keywords = -1;
  std::u16string err;
  ASSERT_TRUE(db.GetArticleCount(articles, err));
  ASSERT_TRUE(db.GetKeywordCount(keywords, err));
  EXPECT_EQ(0, articles);
  EXPECT_EQ(0, keywords);

  int64_t id = AddArticle(u"a");
  AddArticle(u"b");
  CQorvKeywordsMap map;
  // Three different keywords on the first article. The second article has none, so the keyword
  // count becomes 3.
  map.Add(u"x", false, 1, 1);
  map.Add(u"yz", false, 2, 1);
  map.Add(u"w", false, 3, 1);
  ASSERT_TRUE(db.AddKeywords(true, map, id, err)) << ToUtf8(err);
  ASSERT_TRUE(db.GetArticleCount(articles, err));
  ASSERT_TRUE(db.GetKeywordCount(keywords, err));
  EXPECT_EQ(2, articles);
  EXPECT_EQ(3, keywords);

  ASSERT_TRUE(db.Close(err));
  // Once the connection is closed the count fails, and the output drops from 2 to 0.
  EXPECT_FALSE(db.GetArticleCount(articles, err));
  EXPECT_EQ(0, articles);
}

TEST_F(RobotDbSchemaTest, OpenKnowledgeBaseExpandsMacrosAndSyncsFully) {
  std::u16string err;
  ASSERT_TRUE(db.Close(err));
  // Points {pf} at the test folder. The old value is put back before the ASSERT, so a failed open
  // cannot leave the setting changed for later tests.
  std::u16string oldPf = GetProgramFilesDir();
  SetProgramFilesDir(FromUtf8(folder.Path()));
  bool opened = db.OpenKnowledgeBase(u"{pf}/sub/kb2.rbtdb", u"", err);
  SetProgramFilesDir(oldPf);
  ASSERT_TRUE(opened) << ToUtf8(err);
  EXPECT_EQ(folder.Text("sub/kb2.rbtdb"), db.GetFileName());
  // synchronous 2 is FULL, and foreign_keys 1 means foreign key checks are on for this connection.
  EXPECT_EQ(u"2", QueryText(db, u"PRAGMA synchronous"));
  EXPECT_EQ(u"1", QueryText(db, u"PRAGMA foreign_keys"));
}

// A file made before the keyword lookup index existed gains it when it is
// opened, keeps its rows, and its searches read the index.
TEST_F(RobotDbSchemaTest, AnOlderFileGainsTheKeywordLookupIndexWhenOpened) {
  std::u16string err;
  int64_t article = 0;
  {
    CArticleItem item;
    item.SetTitle(u"old");
    bool duplicated = false;
    ASSERT_TRUE(db.AddArticle(true, item, duplicated, err)) << ToUtf8(err);
    article = item.GetId();
    CQorvKeywordsMap keywords;
    keywords.Add(u"kept", false, 2.0, 1);
    ASSERT_TRUE(db.AddKeywords(true, keywords, article, err)) << ToUtf8(err);
    // Dropping the index makes the file look like one made before the index existed.
    ASSERT_TRUE(db.ExecSql(u"DROP INDEX idx_keywords_lookup", err)) << ToUtf8(err);
    ASSERT_TRUE(db.Close(err)) << ToUtf8(err);
  }
  CRobotDB older;
  older.SetRetryWindow(200, 10);
  ASSERT_TRUE(older.Open(File(), u"", 2, false, err)) << ToUtf8(err);
  EXPECT_EQ(u"1", QueryText(older, u"SELECT count(*) FROM sqlite_master WHERE type='index' AND "
                                   u"name='idx_keywords_lookup'"));
  std::vector<std::u16string> plan = QueryRows(
      older, u"EXPLAIN QUERY PLAN " + std::u16string(CRobotDB::GetKeywordRowsSql(false)), 4);
  ASSERT_EQ(1u, plan.size());
  EXPECT_NE(std::u16string::npos, plan[0].find(u"USING COVERING INDEX idx_keywords_lookup"));
  CQorvIdDoubleMap scores;
  CQorvPager pager;
  pager.SetCountPerPage(CRobotDB::kSearchRowsPerKeyword);
  ASSERT_TRUE(older.SearchKeyword(u"kept", false, scores, pager, err)) << ToUtf8(err);
  double score = 0;
  ASSERT_TRUE(scores.Find(article, score));
  // The stored score 2.0 plus 16 × 0.3 gives 6.8. This pins the exact score SearchKeyword gives
  // the one matching row.
  EXPECT_DOUBLE_EQ(2.0 + 16 * 0.3, score);
  EXPECT_EQ(u"ok", QueryText(older, u"PRAGMA integrity_check"));
}

// The file of the program before: the keyword indexes it made (one on the
// keyword alone, one on the score) go when it is opened, in one
// transaction, and nothing else changes: the rows, the searches' results,
// the integrity. A file made now opens in a program that checks the schema
// as the one before did (version 1, the same tables and columns).
TEST_F(RobotDbSchemaTest, AnOlderFileLosesTheUnusedKeywordIndexesWhenOpened) {
  std::u16string err;
  std::vector<int64_t> articles;
  // Each article gets "shared" with scores 1, 2 and 3, plus a keyword of its own at 3.0, so the
  // search for "shared" finds three articles.
  for (int i = 0; i < 3; ++i) {
    CArticleItem item;
    item.SetTitle(u"article " + FromUtf8(std::to_string(i)));
    bool duplicated = false;
    ASSERT_TRUE(db.AddArticle(true, item, duplicated, err)) << ToUtf8(err);
    articles.push_back(item.GetId());
    CQorvKeywordsMap keywords;
    keywords.Add(u"shared", false, 1.0 + i, 1);
    keywords.Add(u"own" + FromUtf8(std::to_string(i)), false, 3.0, 1);
    ASSERT_TRUE(db.AddKeywords(true, keywords, item.GetId(), err)) << ToUtf8(err);
  }
  auto search = [&](CRobotDB& on) {
    CQorvIdDoubleMap scores;
    CQorvPager pager;
    pager.SetCountPerPage(CRobotDB::kSearchRowsPerKeyword);
    EXPECT_TRUE(on.SearchKeyword(u"shared", false, scores, pager, err)) << ToUtf8(err);
    std::vector<CQorvIdDoubleMap::Entry> page;
    // The sorted page is the result compared before and after the upgrade, so the order and the
    // scores must both stay the same.
    scores.GetSortedPage(false, 0, 10, page);
    return page;
  };
  const auto before = search(db);
  ASSERT_EQ(3u, before.size());
  // One string of keyword, score and asc_id for every row. It shows that dropping the indexes left
  // the rows untouched.
  const std::u16string rowsBefore =
      QueryText(db, u"SELECT group_concat(keywords||score||asc_id) FROM tbl_keywords");
  // As the program before left it.
  ASSERT_TRUE(db.ExecSql(u"CREATE INDEX idx_keywords_keywords ON tbl_keywords(keywords)", err));
  ASSERT_TRUE(db.ExecSql(u"CREATE INDEX idx_keywords_score ON tbl_keywords(score)", err));
  ASSERT_TRUE(db.Close(err)) << ToUtf8(err);

  CRobotDB upgraded;
  upgraded.SetRetryWindow(200, 10);
  ASSERT_TRUE(upgraded.Open(File(), u"", 2, false, err)) << ToUtf8(err);
  // Both old indexes are gone, while the lookup index is there.
  EXPECT_EQ(u"0", QueryText(upgraded, u"SELECT count(*) FROM sqlite_master WHERE name IN "
                                      u"('idx_keywords_keywords','idx_keywords_score')"));
  EXPECT_EQ(u"1", QueryText(upgraded, u"SELECT count(*) FROM sqlite_master WHERE "
                                      u"name='idx_keywords_lookup'"));
  EXPECT_EQ(rowsBefore,
            QueryText(upgraded, u"SELECT group_concat(keywords||score||asc_id) FROM tbl_keywords"));
  EXPECT_EQ(before, search(upgraded));
  EXPECT_EQ(u"ok", QueryText(upgraded, u"PRAGMA integrity_check"));
  int32_t version = 0;
  ASSERT_TRUE(upgraded.GetDbVersion(version, err));
  EXPECT_EQ(1, version);
  // A second opening finds nothing more to do.
  const std::u16string schema = QueryText(upgraded, u"SELECT group_concat(sql,';') FROM sqlite_master");
  ASSERT_TRUE(upgraded.Close(err));
  ASSERT_TRUE(upgraded.Open(File(), u"", 2, false, err)) << ToUtf8(err);
  EXPECT_EQ(schema, QueryText(upgraded, u"SELECT group_concat(sql,';') FROM sqlite_master"));
}

TEST(RobotDbGlobalTest, StartMakesOneClosedInstanceAndEndDestroysIt) {
  // The test needs no global instance at the start, so no earlier test may leave g_RobotDB set.
  ASSERT_EQ(nullptr, g_RobotDB);
  RobotDBStart();
  CRobotDB* first = g_RobotDB;
  ASSERT_NE(nullptr, first);
  // A second start keeps the first instance rather than making another.
  RobotDBStart();
  EXPECT_EQ(first, g_RobotDB);
  EXPECT_FALSE(g_RobotDB->IsOpen());
  // The instance is made closed, and it reports version 1.
  EXPECT_EQ(1, g_RobotDB->GetVersion());
  RobotDBEnd();
  EXPECT_EQ(nullptr, g_RobotDB);
  RobotDBEnd();  // a second end does nothing
  EXPECT_EQ(nullptr, g_RobotDB);
}
