/*
 * Tests the engine's record caches and its settings. Reads hand out copies, and a failed update
 * leaves cached records as they were. Moves and deletes update cached parents, rows and keyword
 * scores. Talks can be marked answered, listed and deleted, and options survive a reload except
 * company_name. Caches stay within limits set directly or read from SystemConfig.cfg keys, and
 * status counts report cache and database figures. The fixture starts robot options before
 * InitEngine and ends them after the base teardown.
 */
#include "dbserver/engine/robot_lib.h"

#include <gtest/gtest.h>

#include <fstream>

#include "dbserver/engine/engine_test_support.h"
#include "foundation/keyvalue.h"
#include "foundation/pager.h"

namespace {

class RobotLibTest : public EngineTest {
protected:
  // Options are started before the engine is initialised and ended only after
  // EngineTest::TearDown, in reverse order.
  void SetUp() override {
    EngineTest::SetUp();
    RobotOptionsStart();
    InitEngine();
  }
  void TearDown() override {
    EngineTest::TearDown();
    RobotOptionsEnd();
  }

  // The ids are stored as given; the tests pass -1 and small numbers without adding any users.
  int64_t AddTalk(int64_t from, int64_t to, const std::u16string& content) {
    CTalkItem talk;
    talk.SetFromId(from);
    talk.SetToId(to);
    talk.SetContent(content);
    std::u16string err;
    EXPECT_TRUE(engine->AddTalk(talk, err)) << ToUtf8(err);
    return talk.GetId();
  }
};

// Records handed out are copies: changing one changes neither the cache
// nor the next read.
TEST_F(RobotLibTest, ReadsHandOutCopies) {
  int64_t articleId = AddArticle(u"Title", u"Content");
  int64_t talkId = AddTalk(-1, -1, u"hello");
  std::u16string err;
  // If the first round's edits had reached the cache or storage, the second round's reads would
  // return "changed".
  for (int round = 0; round < 2; ++round) {
    CArticleItem article;
    ASSERT_TRUE(engine->ReadArticle(article, err, articleId)) << ToUtf8(err);
    EXPECT_EQ(u"Title", article.GetTitle());
    article.SetTitle(u"changed");
    CTalkItem talk;
    ASSERT_TRUE(engine->ReadTalk(talk, err, talkId)) << ToUtf8(err);
    EXPECT_EQ(u"hello", talk.GetContent());
    talk.SetContent(u"changed");
  }
  // Repeated reads of one record keep a single cache entry each.
  EXPECT_EQ(1, engine->GetCachedArticleCount());
  EXPECT_EQ(1, engine->GetCachedTalkCount());
}

TEST_F(RobotLibTest, FailedUpdateLeavesTheCacheAsItWas) {
  int64_t first = AddArticle(u"First", u"one");
  int64_t second = AddArticle(u"Second", u"two");
  CArticleItem article;
  std::u16string err;
  ASSERT_TRUE(engine->ReadArticle(article, err, second));
  // Giving the second article the first one's title makes the update fail with an error text, and
  // the next read still returns "Second".
  article.SetTitle(u"First");
  EXPECT_FALSE(engine->UpdateArticle(article, err));
  EXPECT_FALSE(err.empty());
  ASSERT_TRUE(engine->ReadArticle(article, err, second));
  EXPECT_EQ(u"Second", article.GetTitle());
  EXPECT_NE(first, second);
}

TEST_F(RobotLibTest, MoveArticlesUpdatesCachedParents) {
  int64_t folder = AddArticle(u"Folder", u"", -1, 1);
  int64_t a = AddArticle(u"A", u"a");
  int64_t b = AddArticle(u"B", u"b");
  CArticleItem article;
  std::u16string err;
  ASSERT_TRUE(engine->ReadArticle(article, err, a));
  CQorvArray<int64_t> ids;
  ASSERT_TRUE(engine->MoveArticles(Ids(ids, {a, b}), err, folder)) << ToUtf8(err);
  ASSERT_TRUE(engine->ReadArticle(article, err, a));
  EXPECT_EQ(folder, article.GetParentId());
  ASSERT_TRUE(engine->MoveArticles(Ids(ids, {a, b}), err, -1)) << ToUtf8(err);
  ASSERT_TRUE(engine->ReadArticle(article, err, a));
  EXPECT_EQ(a, article.GetParentId()) << "a root is its own parent";
  ASSERT_TRUE(engine->ReadArticle(article, err, b));
  EXPECT_EQ(b, article.GetParentId());

  // With a page size of 0, all three root articles come back in one call.
  CQorvPager pager;
  pager.SetCountPerPage(0);
  CQorvArray<CArticleItem*> children;
  ASSERT_TRUE(engine->GetChildArticles(pager, children, -1, err));
  EXPECT_EQ(3, children.Count());
  children.FreeAll();
  // The tree of a root article holds only the article itself; FreeAll releases the items the
  // engine filled in.
  ASSERT_TRUE(engine->GetParentArticleTrees(children, err, a));
  ASSERT_EQ(1, children.Count());
  EXPECT_EQ(a, children.GetAt(0)->GetId());
  children.FreeAll();
}

TEST_F(RobotLibTest, DeleteArticlesRemovesRowsAndCachedCopies) {
  int64_t a = AddArticle(u"Apple pie", u"sweet apple pie");
  int64_t b = AddArticle(u"Banana", u"yellow banana");
  // Before the delete, article a has rows and appears in the cached scores for "apple".
  EXPECT_GT(RowCount(a), 0);
  EXPECT_EQ(1u, Scores(u"apple").count(a));
  CQorvArray<int64_t> ids;
  std::u16string err;
  ASSERT_TRUE(engine->DeleteArticles(Ids(ids, {a}), err)) << ToUtf8(err);
  EXPECT_EQ(0, RowCount(a));
  CArticleItem article;
  EXPECT_FALSE(engine->ReadArticle(article, err, a));
  EXPECT_TRUE(engine->ReadArticle(article, err, b));
  // A missing article: the message of the read, nothing deleted.
  EXPECT_FALSE(engine->DeleteArticles(Ids(ids, {b, a}), err));
  // The error names the missing id, and b is still readable, so the batch deleted nothing.
  EXPECT_EQ(u"The record where id equals " + FromUtf8(std::to_string(a)) + u" doesn't exist.", err);
  EXPECT_TRUE(engine->ReadArticle(article, err, b));
  // An update with the deleted article's id fails because its record is gone.
  article.SetId(a);
  EXPECT_FALSE(engine->UpdateArticle(article, err));
  // The cached scores of "apple" named the deleted article: gone with it.
  EXPECT_EQ(0u, Scores(u"apple").count(a));
}

TEST_F(RobotLibTest, TalksAnsweredAndDeleted) {
  int64_t first = AddTalk(1, 2, u"question");
  int64_t second = AddTalk(2, 1, u"answer");
  std::u16string err;
  ASSERT_TRUE(engine->SetTalkAnswered(true, err, first)) << ToUtf8(err);
  CTalkItem talk;
  ASSERT_TRUE(engine->ReadTalk(talk, err, first));
  EXPECT_TRUE(talk.HasFlag(kTalkFlagAnswered));

  CQorvArray<int64_t> ids;
  CQorvArray<CTalkItem*> talks;
  // The talks come back in the order the ids were asked for, not the order they were added.
  ASSERT_TRUE(engine->GetTalks(Ids(ids, {second, first}), talks, err));
  ASSERT_EQ(2, talks.Count());
  EXPECT_EQ(second, talks.GetAt(0)->GetId());
  EXPECT_FALSE(engine->GetTalks(Ids(ids, {first, 999}), talks, err));
  EXPECT_EQ(0, talks.Count()) << "a failed read empties the list";

  CQorvPager pager;
  pager.SetCountPerPage(10);
  // From user 1 with -1 on the other side finds only the talk from 1 to 2.
  ASSERT_TRUE(engine->GetTalksByUsers(pager, talks, 1, -1, err));
  ASSERT_EQ(1, talks.Count());
  EXPECT_EQ(first, talks.GetAt(0)->GetId());
  talks.FreeAll();

  ASSERT_TRUE(engine->DeleteTalks(Ids(ids, {first}), err)) << ToUtf8(err);
  EXPECT_FALSE(engine->ReadTalk(talk, err, first));
}

TEST_F(RobotLibTest, OptionsRoundTripAndReload) {
  COptionItem options;
  options.SetCompanyName(u"not stored");
  options.SetName(u"Qorv Ltd");
  options.SetAddr(u"1 Road");
  options.SetTel(u"123");
  options.SetMobile(u"456");
  options.SetUrl(u"http://example.test/");
  options.SetEmail(u"a@example.test");
  options.SetMustLoginBeforeAskQuestion(true);
  options.SetDefaultRobot(u"robby");
  options.SetJumpHomeHtml(u"<a href=\"/\">Home</a>");
  std::u16string err;
  COptionItem read;
  // Before anything is stored: the defaults.
  ASSERT_TRUE(engine->LoadOptions(err)) << ToUtf8(err);
  ASSERT_TRUE(engine->GetOptions(read, err));
  EXPECT_FALSE(read.GetMustLoginBeforeAskQuestion());
  EXPECT_EQ(u"", read.GetName());

  ASSERT_TRUE(engine->SetOptions(options, err)) << ToUtf8(err);
  ASSERT_TRUE(engine->GetOptions(read, err));
  // Right after SetOptions, the in-memory options still hold the company name.
  EXPECT_EQ(u"not stored", read.GetCompanyName());
  // A restart: the stored options come back, but for company_name.
  g_RobotOptions->Set(COptionItem());
  ASSERT_TRUE(engine->LoadOptions(err)) << ToUtf8(err);
  ASSERT_TRUE(engine->GetOptions(read, err));
  EXPECT_EQ(u"", read.GetCompanyName());
  EXPECT_EQ(u"Qorv Ltd", read.GetName());
  EXPECT_EQ(u"1 Road", read.GetAddr());
  EXPECT_EQ(u"123", read.GetTel());
  EXPECT_EQ(u"456", read.GetMobile());
  EXPECT_EQ(u"http://example.test/", read.GetUrl());
  EXPECT_EQ(u"a@example.test", read.GetEmail());
  EXPECT_TRUE(read.GetMustLoginBeforeAskQuestion());
  EXPECT_EQ(u"robby", read.GetDefaultRobot());
  EXPECT_EQ(u"<a href=\"/\">Home</a>", read.GetJumpHomeHtml());
}

// The talk and article caches keep at most their limit, the least recently
// used going first; a read of an evicted record still succeeds.
TEST_F(RobotLibTest, BoundedCachesEvictLeastRecentlyUsed) {
  CRobotCacheLimits limits;
  limits.talks = 3;
  limits.articles = 2;
  engine->SetCacheLimits(limits);
  std::vector<int64_t> talks;
  // Five adds against a limit of three leave three talks cached, so adding a talk also caches it
  // and drops older ones.
  for (int i = 0; i < 5; ++i) {
    talks.push_back(AddTalk(-1, -1, u"t" + FromUtf8(std::to_string(i))));
  }
  EXPECT_EQ(3, engine->GetCachedTalkCount());
  CTalkItem talk;
  std::u16string err;
  // Reading the evicted t0 loads it from storage and caches it again, and the count still stays at
  // three.
  ASSERT_TRUE(engine->ReadTalk(talk, err, talks[0])) << "evicted, read from storage";
  EXPECT_EQ(u"t0", talk.GetContent());
  EXPECT_EQ(3, engine->GetCachedTalkCount());

  for (int i = 0; i < 4; ++i) {
    AddArticle(u"article " + FromUtf8(std::to_string(i)), u"text");
  }
  // Only the upper bound is checked for articles.
  EXPECT_LE(engine->GetCachedArticleCount(), 2);
}

TEST(RobotCacheLimitsTest, ReadFromSettings) {
  CQorvKeyValueContainer settings;
  settings.SetValue(u"EngineTalkCacheLimit", u"500");
  settings.SetValue(u"EngineKeywordCacheBytes", u"0");
  settings.SetValue(u"EngineArticleCacheLimit", u"12x");
  CRobotCacheLimits limits;
  // Numeric values replace the defaults, 0 included, while "12x" is not a number and leaves the
  // default in place.
  limits.ReadFrom(settings);
  EXPECT_EQ(500, limits.talks);
  EXPECT_EQ(0, limits.keywordBytes);
  EXPECT_EQ(CRobotCacheLimits().articles, limits.articles) << "not a number: the default stays";
}

// A SystemConfig.cfg without the cache keys leaves the defaults, the
// keyword cache's among them: 256 MiB = 268,435,456 bytes, as the engine
// also starts with.
TEST_F(RobotLibTest, SettingsWithoutTheCacheKeysKeepTheDefaults) {
  EXPECT_EQ(268435456, engine->GetCacheLimits().keywordBytes) << "before any setting";
  const std::string path = folder.Bytes("SystemConfig.cfg");
  {
    std::ofstream file(path, std::ios::binary);
    // The file holds an unrelated key and only the talk limit.
    file << "DbServerListenAddress=127.0.0.1\nEngineTalkCacheLimit=500\n";
  }
  CQorvKeyValueContainer settings;
  ASSERT_TRUE(settings.LoadFromFile(false, FromUtf8(path)));
  CRobotCacheLimits limits;
  limits.ReadFrom(settings);
  EXPECT_EQ(500, limits.talks) << "the file was read";
  EXPECT_EQ(268435456, limits.keywordBytes);
  // The default article limit is 20000.
  EXPECT_EQ(20000, limits.articles);
  // A fresh CRobotCacheLimits read from the same settings brings back the default, undoing the 1
  // set here, because absent keys keep the struct's defaults.
  limits.keywordBytes = 1;
  engine->SetCacheLimits(limits);
  CRobotCacheLimits again;
  again.ReadFrom(settings);
  engine->SetCacheLimits(again);
  EXPECT_EQ(268435456, engine->GetCacheLimits().keywordBytes);
}

// A key of an earlier version gets one line saying it is ignored and
// which key replaces it; settings without it get none.
TEST(RobotCacheLimitsTest, RetiredKeysAreNamedWithTheirReplacement) {
  CQorvKeyValueContainer settings;
  settings.SetValue(u"EngineKeywordCacheBytes", u"1000");
  // With only the current key set, no notice is produced.
  EXPECT_TRUE(CRobotCacheLimits::RetiredKeyNotices(settings).empty());
  settings.SetValue(u"EngineKeywordCacheRows", u"50000");
  const std::vector<std::u16string> notices = CRobotCacheLimits::RetiredKeyNotices(settings);
  ASSERT_EQ(1u, notices.size());
  EXPECT_EQ(u"The setting EngineKeywordCacheRows of SystemConfig.cfg is ignored: "
            u"EngineKeywordCacheBytes replaces it.",
            notices[0]);
  CRobotCacheLimits limits;
  limits.ReadFrom(settings);
  // Both keys are set, and the value comes from EngineKeywordCacheBytes alone.
  EXPECT_EQ(1000, limits.keywordBytes) << "the rows key changes nothing";
}

TEST_F(RobotLibTest, StatusCounts) {
  AddArticle(u"Counted", u"text");
  AddTalk(-1, -1, u"t");
  // The Scores call fills the keyword cache, so the cached keyword count is above zero.
  Scores(u"counted");
  CRobotServerStatusItem status;
  engine->GetStatusCounts(status);
  EXPECT_EQ(1, status.m_cachedArticles);
  EXPECT_EQ(1, status.m_cachedTalks);
  EXPECT_GT(status.m_cachedKeywords, 0);
  // In this setup the status reports five ignore words.
  EXPECT_EQ(5, status.m_ignoreWords);
  EXPECT_FALSE(status.m_parseArticleRunning);

  std::u16string err;
  CRobotServerStatusItem full;
  ASSERT_TRUE(engine->GetServerStatus(full, err)) << ToUtf8(err);
  // GetServerStatus adds database figures to the cache counts: the schema version, a non-zero
  // size, and the article and keyword counts.
  EXPECT_EQ(CRobotDB::kVersion, full.m_dbVersion);
  EXPECT_GT(full.m_dbSize, 0);
  EXPECT_EQ(1, full.m_articleCount);
  EXPECT_GT(full.m_keywordCount, 0);
  EXPECT_EQ(1, full.m_cachedTalks);
}

}  // namespace
