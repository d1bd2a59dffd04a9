#include <gtest/gtest.h>

#include <chrono>
#include <set>
#include <thread>

#include "dbserver/engine/engine_test_support.h"
#include "foundation/pager.h"

namespace {

using namespace std::chrono_literals;

class RobotLibParseTest : public EngineTest {
protected:
  void SetUp() override {
    EngineTest::SetUp();
    Words("chs", "words.txt", {"文章", "解析", "关键词"});
    InitEngine();
  }

  void TearDown() override {
    engine->StopParseTask();
    EngineTest::TearDown();
  }

  // The index rows of the article as keyword -> score.
  std::map<std::u16string, double> Rows(int64_t articleId) {
    std::u16string err;
    CQorvSqlStmtPtr stmt = db.PrepareNew(
        u"SELECT keywords,score FROM tbl_keywords WHERE asc_id=" +
            FromUtf8(std::to_string(articleId)),
        err);
    std::map<std::u16string, double> rows;
    while (stmt && stmt->Step() == CQorvSqlStmt::kStepRow) {
      rows[stmt->ColumnText(0)] += stmt->ColumnDouble(1);
    }
    return rows;
  }

  // Stores articles straight into the knowledge base, unparsed, in one
  // transaction; their ids.
  std::vector<int64_t> StoreUnparsed(int count) {
    std::vector<int64_t> ids;
    std::u16string err;
    EXPECT_TRUE(db.BeginTransaction(err)) << ToUtf8(err);
    for (int i = 0; i < count; ++i) {
      CArticleItem article;
      std::u16string n = FromUtf8(std::to_string(i));
      article.SetTitle(u"文章" + n + u" title" + n);
      article.SetContent(u"<p>关键词解析 item" + n + u" common</p>");
      bool duplicated = false;
      EXPECT_TRUE(db.AddArticle(false, article, duplicated, err)) << ToUtf8(err);
      ids.push_back(article.GetId());
    }
    EXPECT_TRUE(db.Commit(err)) << ToUtf8(err);
    return ids;
  }

  bool WaitUntilIdle(std::chrono::milliseconds limit = 60s) {
    auto end = std::chrono::steady_clock::now() + limit;
    while (engine->IsParseTaskRunning()) {
      if (std::chrono::steady_clock::now() > end) {
        return false;
      }
      std::this_thread::sleep_for(2ms);
    }
    return true;
  }

  int32_t NotParsedCount() {
    CQorvArray<int64_t> ids;
    std::u16string err;
    EXPECT_TRUE(engine->GetNotParsedArticleIds(ids, err));
    return ids.Count();
  }
};

TEST_F(RobotLibParseTest, ArticleKindsAndTheirRows) {
  int64_t folder = AddArticle(u"文章分类", u"", -1, 1 << kArticleFlagClass);
  int64_t internal = AddArticle(u"内部文章", u"关键词 hidden", -1, 1 << kArticleFlagInternal);
  int64_t normal = AddArticle(u"解析文章", u"<b>关键词</b> text");
  std::u16string err;
  CArticleItem article;
  for (int64_t id : {folder, internal, normal}) {
    ASSERT_TRUE(engine->ReadArticle(article, err, id));
    EXPECT_TRUE(article.HasFlag(kArticleFlagParsed)) << id;
  }
  EXPECT_EQ(0, RowCount(folder)) << "a class has no rows";

  CQorvKeywordsMap title;
  ASSERT_TRUE(engine->ExtractKeywords(false, true, true, true, false, u"内部文章", 5, title, false));
  EXPECT_EQ(KeywordTable(title), Rows(internal)) << "an internal answer: its title only";

  ASSERT_TRUE(engine->ReadArticle(article, err, normal));
  CQorvKeywordsMap expected;
  ASSERT_TRUE(engine->ExtractArticleKeywords(article, true, expected, err));
  EXPECT_EQ(KeywordTable(expected), Rows(normal));
  EXPECT_EQ(1u, Rows(normal).count(u"关键词"));
  EXPECT_EQ(1u, Rows(normal).count(u"text"));

  // Parsed already: nothing is rewritten.
  ASSERT_TRUE(db.ExecSql(u"DELETE FROM tbl_keywords", err));
  ASSERT_TRUE(engine->ParseArticle(err, normal)) << ToUtf8(err);
  EXPECT_EQ(0, RowCount(normal));
}

TEST_F(RobotLibParseTest, TitleUpdateDropsOldAndNewKeywords) {
  int64_t id = AddArticle(u"oldname", u"body");
  int64_t other = AddArticle(u"other", u"newname is mentioned here");
  EXPECT_EQ(1u, Scores(u"oldname").count(id));
  EXPECT_EQ(0u, Scores(u"newname").count(id));
  EXPECT_EQ(1u, Scores(u"newname").count(other));
  CArticleItem article;
  std::u16string err;
  ASSERT_TRUE(engine->ReadArticle(article, err, id));
  article.SetTitle(u"newname");
  ASSERT_TRUE(engine->UpdateArticle(article, err)) << ToUtf8(err);
  EXPECT_EQ(0u, Scores(u"oldname").count(id));
  EXPECT_EQ(1u, Scores(u"newname").count(id));
  EXPECT_EQ(1u, Scores(u"newname").count(other));
}

TEST_F(RobotLibParseTest, TaskWithNothingToParse) {
  AddArticle(u"parsed", u"already");
  std::u16string err;
  ASSERT_TRUE(engine->StartParseTask(err)) << ToUtf8(err);
  ASSERT_TRUE(WaitUntilIdle());
  EXPECT_EQ(0, engine->GetParseTaskRemainCount());
  EXPECT_EQ(0, engine->GetParseTaskTotalCount());
}

// The task stores each article's own keywords, over batches of which the
// second is extracted while the first is written (64 and 86 articles);
// clearing every parsed bit and running it again rebuilds the same rows,
// and it reports its progress.
TEST_F(RobotLibParseTest, TaskRebuildsTheWholeIndex) {
  std::vector<int64_t> ids = StoreUnparsed(150);
  std::u16string err;
  ASSERT_TRUE(engine->StartParseTask(err)) << ToUtf8(err);
  ASSERT_TRUE(WaitUntilIdle());
  EXPECT_EQ(0, NotParsedCount());
  EXPECT_EQ(150, engine->GetParseTaskTotalCount());
  EXPECT_EQ(150, engine->GetParseTaskDoneCount());
  std::map<int64_t, std::map<std::u16string, double>> before;
  CArticleItem article;
  for (int64_t id : ids) {
    before[id] = Rows(id);
    ASSERT_TRUE(db.ReadArticle(id, article, err)) << ToUtf8(err);
    CQorvKeywordsMap own;
    ASSERT_TRUE(engine->ExtractArticleKeywords(article, true, own, err));
    EXPECT_GT(own.Count(), 0) << id;
    EXPECT_EQ(KeywordTable(own), before[id]) << id;
  }

  int64_t changed = 0;
  ASSERT_TRUE(engine->SetAllArticlesParsed(false, changed, err)) << ToUtf8(err);
  EXPECT_EQ(150, changed);
  EXPECT_EQ(0, engine->GetCachedArticleCount());
  ASSERT_TRUE(engine->StartParseTask(err)) << ToUtf8(err);
  ASSERT_TRUE(WaitUntilIdle());
  for (int64_t id : ids) {
    EXPECT_EQ(before[id], Rows(id)) << id;
  }
}

// A task cancelled half way leaves the rest unparsed; started again it
// parses them. After a stop no task starts.
TEST_F(RobotLibParseTest, TaskCancelledHalfWayAndStartedAgain) {
  std::vector<int64_t> ids = StoreUnparsed(400);
  std::u16string err;
  ASSERT_TRUE(engine->StartParseTask(err)) << ToUtf8(err);
  std::u16string second;
  EXPECT_FALSE(engine->StartParseTask(second));
  EXPECT_EQ(u"Parse article task is still running,can't start it now.", second);
  auto end = std::chrono::steady_clock::now() + 60s;
  while (engine->GetParseTaskDoneCount() == 0 && engine->IsParseTaskRunning() &&
         std::chrono::steady_clock::now() < end) {
    std::this_thread::sleep_for(1ms);
  }
  engine->CancelParseTask();
  ASSERT_TRUE(WaitUntilIdle());
  EXPECT_EQ(0, engine->GetParseTaskRemainCount());
  int32_t left = NotParsedCount();
  EXPECT_GT(left, 0) << "cancelled before the end";
  EXPECT_LT(left, 400) << "some were parsed";
  EXPECT_EQ(400 - left, engine->GetParseTaskDoneCount());

  ASSERT_TRUE(engine->StartParseTask(err)) << ToUtf8(err);
  ASSERT_TRUE(WaitUntilIdle());
  EXPECT_EQ(0, NotParsedCount());
  EXPECT_EQ(left, engine->GetParseTaskTotalCount());

  engine->StopParseTask();
  EXPECT_FALSE(engine->StartParseTask(err));
  EXPECT_EQ(u"Parse article task is stoped.", err);
}

TEST_F(RobotLibParseTest, StopWaitsForTheRunningTask) {
  StoreUnparsed(600);
  std::u16string err;
  ASSERT_TRUE(engine->StartParseTask(err));
  engine->StopParseTask();
  EXPECT_FALSE(engine->IsParseTaskRunning());
  EXPECT_GT(NotParsedCount(), 0);
}

// A cancel or a stop that comes while the task writes a batch ends the run
// at the next part of the batch (8 articles), not at the batch's end, and
// the remaining count moves part by part. The test holds the writer and
// lets the task have it in turns: the task gives the writer up between two
// parts when someone waits for it, so the test looks at the knowledge base
// at part boundaries. At the first one inside a batch (the task's batches
// hold 64, 128 and 256 articles) it asks for the end, and afterwards counts
// the articles parsed since.
enum class ParseEnd { kCancel, kStop };

class RobotLibParseEndTest : public RobotLibParseTest,
                             public ::testing::WithParamInterface<ParseEnd> {};

TEST_P(RobotLibParseEndTest, RequestedMidBatchEndsTheRunAtTheNextPart) {
  const ParseEnd end = GetParam();
  constexpr int kArticles = 64 + 128 + 256;
  constexpr int kPart = 8;
  const std::set<int> batchEnds = {0, 64, 64 + 128, kArticles};
  std::vector<int64_t> ids = StoreUnparsed(kArticles);
  db.SetRetryWindow(60000, 60);
  CQorvConnectionLock& writer = db.GetConnectionLock();
  std::u16string err;
  ASSERT_TRUE(db.BeginTransaction(err)) << ToUtf8(err);
  ASSERT_TRUE(engine->StartParseTask(err)) << ToUtf8(err);
  int parsedAtEnd = -1;
  std::thread stopper;
  auto deadline = std::chrono::steady_clock::now() + 120s;
  while (std::chrono::steady_clock::now() < deadline) {
    // The test holds the writer here.
    const int parsed = kArticles - NotParsedCount();
    if (batchEnds.count(parsed) == 0) {
      EXPECT_EQ(parsed % kPart, 0) << "the task gives the writer up between parts";
      EXPECT_EQ(parsed, engine->GetParseTaskDoneCount()) << "the done count moves per part";
      EXPECT_EQ(kArticles - parsed, engine->GetParseTaskRemainCount())
          << "the remaining count moves per part";
      parsedAtEnd = parsed;
      if (end == ParseEnd::kCancel) {
        engine->CancelParseTask();
      } else {
        // A stop waits for the task, which waits for the writer: it runs
        // on a thread of its own, and a start refused as stopped tells
        // that it has been asked.
        stopper = std::thread([this] { engine->StopParseTask(); });
        std::u16string refused;
        while (!engine->StartParseTask(refused) &&
               refused != u"Parse article task is stoped." &&
               std::chrono::steady_clock::now() < deadline) {
          std::this_thread::yield();
        }
        EXPECT_EQ(u"Parse article task is stoped.", refused);
      }
      break;
    }
    if (!engine->IsParseTaskRunning() && parsed == kArticles) {
      break;
    }
    // Let the task go on until it waits for the writer, hand it over, and
    // once the task has it wait behind it, so that it gives the writer up
    // again after its next part.
    while (writer.GetWaitingCount() == 0 && engine->IsParseTaskRunning() &&
           std::chrono::steady_clock::now() < deadline) {
      std::this_thread::sleep_for(1ms);
    }
    ASSERT_TRUE(db.Commit(err)) << ToUtf8(err);
    while (writer.GetWaitingCount() > 0 && std::chrono::steady_clock::now() < deadline) {
      std::this_thread::yield();
    }
    ASSERT_TRUE(db.BeginTransaction(err)) << ToUtf8(err);
  }
  EXPECT_TRUE(db.Commit(err)) << ToUtf8(err);
  if (stopper.joinable()) {
    stopper.join();
  }
  ASSERT_NE(-1, parsedAtEnd) << "the task never gave the writer up inside a batch";
  ASSERT_TRUE(WaitUntilIdle());
  const int parsedAfter = kArticles - NotParsedCount();
  EXPECT_LE(parsedAfter - parsedAtEnd, kPart) << "at most one part after the request";
  EXPECT_LT(parsedAfter, kArticles);
  EXPECT_EQ(0, engine->GetParseTaskRemainCount());
  EXPECT_EQ(parsedAfter, engine->GetParseTaskDoneCount());
  // What was parsed is stored and marked; the rest has neither.
  CArticleItem article;
  for (int64_t id : ids) {
    ASSERT_TRUE(db.ReadArticle(id, article, err)) << ToUtf8(err);
    CQorvKeywordsMap expected;
    ASSERT_TRUE(engine->ExtractArticleKeywords(article, true, expected, err));
    if (article.HasFlag(kArticleFlagParsed)) {
      EXPECT_EQ(KeywordTable(expected), Rows(id)) << id;
    } else {
      EXPECT_EQ(0, RowCount(id)) << id;
    }
  }
}

INSTANTIATE_TEST_SUITE_P(CancelAndStop, RobotLibParseEndTest,
                         ::testing::Values(ParseEnd::kCancel, ParseEnd::kStop),
                         [](const ::testing::TestParamInfo<ParseEnd>& info) {
                           return info.param == ParseEnd::kCancel ? "Cancel" : "Stop";
                         });

// Searches run while the task's transactions are rolled back (a trigger
// refuses the rows of one article): the keyword cache never keeps scores
// that storage does not hold.
TEST_F(RobotLibParseTest, SearchesDuringRolledBackParsesCacheOnlyCommittedRows) {
  std::vector<int64_t> ids = StoreUnparsed(400);
  int64_t refused = ids[70];
  std::u16string err;
  ASSERT_TRUE(db.ExecSql(u"CREATE TRIGGER refuse_rows BEFORE INSERT ON tbl_keywords WHEN "
                         u"NEW.asc_id=" + FromUtf8(std::to_string(refused)) +
                             u" BEGIN SELECT RAISE(ABORT,'refused'); END",
                         err))
      << ToUtf8(err);
  const std::vector<std::u16string> keywords = {u"common", u"文章", u"关键词", u"解析",
                                                 u"item70", u"title70"};
  // A search waits for the task's batch to end; on a loaded machine a batch
  // can take longer than the fixture's short window.
  db.SetRetryWindow(60000, 60);
  std::atomic<bool> stop{false};
  std::atomic<int> failures{0};
  std::string firstFailure;
  std::thread searcher([&] {
    while (!stop) {
      for (const std::u16string& keyword : keywords) {
        CQorvIdDoubleMap scores;
        std::u16string searchErr;
        if (!engine->GetKeywordScores(keyword, scores, 1, searchErr) && failures++ == 0) {
          firstFailure = ToUtf8(searchErr);
        }
      }
    }
  });
  ASSERT_TRUE(engine->StartParseTask(err));
  ASSERT_TRUE(WaitUntilIdle());
  stop = true;
  searcher.join();
  EXPECT_EQ(0, failures.load()) << firstFailure;
  EXPECT_EQ(1, NotParsedCount()) << "only the refused article stays unparsed";
  EXPECT_EQ(0, RowCount(refused));
  CQorvPager pager;
  pager.SetCountPerPage(CRobotDB::kSearchRowsPerKeyword);
  for (const std::u16string& keyword : keywords) {
    CQorvIdDoubleMap cached, stored;
    ASSERT_TRUE(engine->GetKeywordScores(keyword, cached, 1, err));
    ASSERT_TRUE(db.SearchKeyword(keyword, false, stored, pager, err));
    std::map<int64_t, double> a(cached.begin(), cached.end()), b(stored.begin(), stored.end());
    EXPECT_EQ(b, a) << ToUtf8(keyword);
    EXPECT_EQ(0u, a.count(refused)) << ToUtf8(keyword);
  }
}

}  // namespace
