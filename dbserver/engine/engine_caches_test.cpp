#include "dbserver/engine/engine_caches.h"

#include <gtest/gtest.h>

#include "foundation/strings.h"
#include "serverlist/records.h"

namespace {

// The scores of the rows as the keyword cache holds them.
std::unique_ptr<CQorvKeywordScores> ScoresOf(
    std::initializer_list<std::pair<int64_t, double>> rows) {
  CQorvIdDoubleMap map;
  for (const auto& row : rows) {
    map.AddScore(row.first, row.second);
  }
  auto scores = std::make_unique<CQorvKeywordScores>();
  EXPECT_TRUE(scores->Assign(map));
  return scores;
}

TEST(RobotRecordCacheTest, EvictsLeastRecentlyUsed) {
  CRobotRecordCache<CTalkItem> cache(2);
  CTalkItem talk;
  for (int64_t id : {1, 2}) {
    talk.SetId(id);
    cache.PutCopy(id, talk);
  }
  ASSERT_TRUE(cache.GetCopy(1, talk));  // 1 is now the most recent
  talk.SetId(3);
  cache.PutCopy(3, talk);
  EXPECT_TRUE(cache.Contains(1));
  EXPECT_FALSE(cache.Contains(2));
  EXPECT_TRUE(cache.Contains(3));
  // Replacing an entry does not grow the cache.
  talk.SetContent(u"new");
  cache.PutCopy(3, talk);
  EXPECT_EQ(2, cache.Count());
  ASSERT_TRUE(cache.GetCopy(3, talk));
  EXPECT_EQ(u"new", talk.GetContent());
  cache.SetLimit(1);
  EXPECT_EQ(1, cache.Count());
  cache.SetLimit(0);
  for (int64_t id = 10; id < 20; ++id) {
    cache.PutCopy(id, talk);
  }
  EXPECT_EQ(11, cache.Count()) << "no bound";
}

// Each entry counts its scores' bytes: 4 an id and 1 a code, plus 8 for
// the one distinct score (a: 3 x 5 + 8 = 23, b and c: 2 x 5 + 8 = 18).
TEST(RobotKeywordCacheTest, ByteLimitEvictsOldestKeywords) {
  const int64_t a = CRobotKeywordCache::EntryBytes(1, 23);
  const int64_t b = CRobotKeywordCache::EntryBytes(1, 18);
  const int64_t c = CRobotKeywordCache::EntryBytes(1, 18);
  const int64_t d = CRobotKeywordCache::EntryBytes(1, 0);
  CRobotKeywordCache cache(a + b + c);
  EXPECT_TRUE(cache.Store(u"a", ScoresOf({{1, 1}, {2, 1}, {3, 1}}), cache.GetEpoch()));
  EXPECT_TRUE(cache.Store(u"b", ScoresOf({{1, 1}, {2, 1}}), cache.GetEpoch()));
  CQorvIdDoubleMap scores;
  bool found = false;
  ASSERT_TRUE(cache.MergeCached(u"a", scores, 2, found));  // a is now the most recent
  EXPECT_TRUE(found);
  double score = 0;
  ASSERT_TRUE(scores.Find(3, score));
  EXPECT_EQ(2, score);
  EXPECT_TRUE(cache.Store(u"c", ScoresOf({{5, 1}, {6, 1}}), cache.GetEpoch()));  // the limit
  EXPECT_EQ(3, cache.Count());
  EXPECT_EQ(a + b + c, cache.GetByteCount());
  EXPECT_TRUE(cache.Store(u"d", ScoresOf({}), cache.GetEpoch()));  // one more: b goes
  EXPECT_EQ(a + c + d, cache.GetByteCount());
  EXPECT_EQ(5, cache.GetRowCount());
  ASSERT_TRUE(cache.MergeCached(u"b", scores, 1, found));
  EXPECT_FALSE(found);
  ASSERT_TRUE(cache.MergeCached(u"a", scores, 1, found));
  EXPECT_TRUE(found);
  // An entry larger than the whole limit is not kept, and takes nothing out.
  CQorvIdDoubleMap rows;
  for (int64_t id = 1; id <= (a + b + c) / 5; ++id) {
    rows.AddScore(id, 1);
  }
  auto huge = std::make_unique<CQorvKeywordScores>();
  ASSERT_TRUE(huge->Assign(rows));
  ASSERT_GT(CRobotKeywordCache::EntryBytes(4, huge->GetBytes()), a + b + c);
  EXPECT_FALSE(cache.Store(u"huge", std::move(huge), cache.GetEpoch()));
  EXPECT_EQ(a + c + d, cache.GetByteCount());
}

// Keys count by their length: entries for long questions that matched
// nothing (no rows) fill the limit as their keys fill memory, so the cache
// holds few of them; and an entry's bytes grow with its key and its rows.
TEST(RobotKeywordCacheTest, LongKeysWithoutRowsCountTheirLength) {
  EXPECT_LT(CRobotKeywordCache::EntryBytes(1, 0), CRobotKeywordCache::EntryBytes(2, 0));
  EXPECT_LT(CRobotKeywordCache::EntryBytes(1, 0), CRobotKeywordCache::EntryBytes(1, 1));
  EXPECT_GE(CRobotKeywordCache::EntryBytes(4096, 0) - CRobotKeywordCache::EntryBytes(0, 0),
            2 * 4096 * 2) << "the key is held twice, two bytes a unit";
  const int64_t limit = 256 * 1024;
  CRobotKeywordCache cache(limit);
  for (int i = 0; i < 200; ++i) {
    std::u16string question(4096, u'q');
    question += FromUtf8(std::to_string(i));
    EXPECT_TRUE(cache.Store(question, ScoresOf({}), cache.GetEpoch()));
    EXPECT_LE(cache.GetByteCount(), limit);
  }
  EXPECT_LE(cache.Count(), static_cast<int32_t>(limit / (2 * 4096 * 2)));
  EXPECT_GE(cache.Count(), 1);
}

// A fill that began before a drop is not stored: it may hold the rows the
// drop was meant to remove.
TEST(RobotKeywordCacheTest, FillOverlappingADropIsNotStored) {
  CRobotKeywordCache cache;
  uint64_t epoch = cache.GetEpoch();
  cache.Drop(u"other");
  EXPECT_FALSE(cache.Store(u"k", ScoresOf({{1, 1}}), epoch));
  EXPECT_EQ(0, cache.Count());
  EXPECT_TRUE(cache.Store(u"k", ScoresOf({{1, 1}}), cache.GetEpoch()));
  CQorvKeywordsMap keywords;
  keywords.Add(u"K", false, 0, 0);
  cache.DropKeywords(keywords);
  EXPECT_EQ(0, cache.Count());
  EXPECT_EQ(0, cache.GetRowCount());
}

// A search holds the scores it found while it ranks: a drop or an
// eviction meanwhile takes the entry out of the cache, never the scores
// out from under the search; and a find makes the entry the most recent.
TEST(RobotKeywordCacheTest, FoundScoresOutliveTheirEntry) {
  const int64_t two =
      CRobotKeywordCache::EntryBytes(1, ScoresOf({{1, 0.5}, {4, 2}})->GetBytes());
  CRobotKeywordCache cache(2 * two);
  EXPECT_EQ(nullptr, cache.FindCached(u"a"));
  ASSERT_TRUE(cache.Store(u"a", ScoresOf({{1, 0.5}, {4, 2}}), cache.GetEpoch()));
  ASSERT_TRUE(cache.Store(u"b", ScoresOf({{2, 1}, {3, 1}}), cache.GetEpoch()));
  std::shared_ptr<const CQorvKeywordScores> a = cache.FindCached(u"a");  // a is the most recent
  ASSERT_NE(nullptr, a);
  ASSERT_TRUE(cache.Store(u"c", ScoresOf({{5, 1}, {6, 1}}), cache.GetEpoch()));  // b goes
  EXPECT_EQ(nullptr, cache.FindCached(u"b"));
  cache.Drop(u"a");
  EXPECT_EQ(nullptr, cache.FindCached(u"a"));
  ASSERT_EQ(2, a->Count());
  EXPECT_EQ(4, a->IdAt(1));
  EXPECT_EQ(2, a->ScoreAt(1));
}

// Rankers come back to be lent again, buffers and all, while the kept
// ones hold at most the pool's bytes.
TEST(RobotRankerPoolTest, LendsKeptRankersWithinItsBytes) {
  CRobotRankerPool pool;
  EXPECT_EQ(0, pool.KeptCount());
  std::unique_ptr<CQorvScoreRanker> first = pool.Borrow();
  std::unique_ptr<CQorvScoreRanker> second = pool.Borrow();
  ASSERT_TRUE(first && second);
  // The first ranks over ids 0 to 999,999 (a table of 8 MB).
  auto wide = ScoresOf({{0, 1}, {999999, 2}});
  auto other = ScoresOf({{500000, 3}});
  std::vector<CQorvIdDoubleMap::Entry> page;
  int64_t scored = 0;
  ASSERT_TRUE(first->Rank({{wide.get(), 1}, {other.get(), 1}}, false, 0, 10, page, scored));
  EXPECT_EQ(3, scored);
  const size_t firstBytes = first->GetBufferBytes();
  EXPECT_GE(firstBytes, 8000000u);
  CQorvScoreRanker* kept = first.get();
  pool.GiveBack(std::move(first));
  pool.GiveBack(std::move(second));
  EXPECT_EQ(2, pool.KeptCount());
  std::unique_ptr<CQorvScoreRanker> again = pool.Borrow();
  std::unique_ptr<CQorvScoreRanker> thenFirst = pool.Borrow();
  EXPECT_EQ(kept, thenFirst.get()) << "the last given back is lent first";
  EXPECT_EQ(firstBytes, thenFirst->GetBufferBytes());
  EXPECT_EQ(0, pool.KeptCount());
  pool.GiveBack(std::move(thenFirst));
  // Given back beyond the bytes kept (here 7 rankers of 8 MB and more), a
  // ranker is freed.
  std::vector<std::unique_ptr<CQorvScoreRanker>> many;
  for (int i = 0; i < 20; ++i) {
    many.push_back(pool.Borrow());
    ASSERT_TRUE(many.back()->Rank({{wide.get(), 1}, {other.get(), 1}}, false, 0, 10, page,
                                  scored));
  }
  for (auto& ranker : many) {
    pool.GiveBack(std::move(ranker));
  }
  EXPECT_EQ(static_cast<int32_t>(CRobotRankerPool::kKeptBytes / firstBytes), pool.KeptCount());
}

}  // namespace
