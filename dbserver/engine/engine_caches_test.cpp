#include "dbserver/engine/engine_caches.h"

#include <gtest/gtest.h>

#include <atomic>
#include <bit>
#include <cmath>
#include <thread>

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

// ---- Rankings ----

using RankPage = std::vector<CQorvIdDoubleMap::Entry>;

// The key of keywords added in the order given.
std::u16string RankKey(std::initializer_list<std::pair<std::u16string, double>> keywords,
                       int64_t pageIndex = 0, int64_t countPerPage = 10, bool ascending = false,
                       bool counted = true) {
  CQorvKeywordsMap map;
  for (const auto& [text, weight] : keywords) {
    EXPECT_TRUE(map.Add(text, false, weight, 0));
  }
  std::u16string key;
  EXPECT_TRUE(CRobotRankCache::MakeKey(map, ascending, counted, pageIndex, countPerPage, key));
  return key;
}

// Two rankings share a key only when they read the same keywords with the
// same weights (to the bit) for the same page.
TEST(RobotRankCacheTest, KeysTellKeywordsWeightsAndPagesApart) {
  const std::u16string base = RankKey({{u"ab", 2}, {u"c", 1}});
  EXPECT_EQ(base, RankKey({{u"ab", 2}, {u"c", 1}}));
  struct Case {
    const char* name;
    std::u16string key;
  };
  const Case cases[] = {
      {"keywords split elsewhere", RankKey({{u"a", 2}, {u"bc", 1}})},
      {"one keyword more", RankKey({{u"ab", 2}, {u"c", 1}, {u"d", 1}})},
      {"a weight one bit apart", RankKey({{u"ab", std::nextafter(2.0, 3.0)}, {u"c", 1}})},
      {"another page", RankKey({{u"ab", 2}, {u"c", 1}}, 1)},
      {"another count per page", RankKey({{u"ab", 2}, {u"c", 1}}, 0, 11)},
      {"every article", RankKey({{u"ab", 2}, {u"c", 1}}, 0, 0)},
      {"worst first", RankKey({{u"ab", 2}, {u"c", 1}}, 0, 10, true)},
      {"without the count scored", RankKey({{u"ab", 2}, {u"c", 1}}, 0, 10, false, false)},
  };
  for (const Case& c : cases) {
    EXPECT_NE(base, c.key) << c.name;
  }
  EXPECT_NE(RankKey({{u"a", 0.0}}), RankKey({{u"a", -0.0}}));
}

// A ranking is found only under the epoch it was stored with: a drop of
// any keyword lets every ranking go, and one ranked across a drop (its
// epoch read before it) is not stored.
TEST(RobotRankCacheTest, FoundOnlyUnderTheEpochItWasStoredWith) {
  CRobotKeywordCache keywords;
  CRobotRankCache cache(keywords);
  const std::u16string key = RankKey({{u"a", 1}});
  const RankPage stored{{3, 2.5}, {1, 0.5}};
  RankPage page{{9, 9}};
  int64_t scored = -1;
  uint64_t epoch = 99;
  EXPECT_FALSE(cache.Find(key, page, scored, epoch));
  EXPECT_EQ(keywords.GetEpoch(), epoch);
  EXPECT_EQ(RankPage({{9, 9}}), page) << "a miss leaves the page";
  ASSERT_TRUE(cache.Store(key, stored, 7, epoch));
  ASSERT_TRUE(cache.Find(key, page, scored, epoch));
  EXPECT_EQ(stored, page);
  EXPECT_EQ(7, scored);
  EXPECT_EQ(1, cache.GetHitCount());

  // Any drop lets every ranking go.
  keywords.Drop(u"unrelated");
  EXPECT_EQ(1, cache.Count());
  EXPECT_FALSE(cache.Find(key, page, scored, epoch));
  EXPECT_EQ(keywords.GetEpoch(), epoch);
  EXPECT_EQ(0, cache.Count()) << "the newer epoch lets the old rankings go";
  EXPECT_EQ(0, cache.GetByteCount());
  EXPECT_EQ(1, cache.GetHitCount());

  // Ranked across a change: the epoch read before the ranking has moved.
  EXPECT_FALSE(cache.Find(key, page, scored, epoch));
  keywords.Drop(u"a");
  EXPECT_FALSE(cache.Store(key, stored, 7, epoch));
  EXPECT_EQ(0, cache.Count());
  EXPECT_FALSE(cache.Find(key, page, scored, epoch));
  // The epoch moves after the check of a store: stored, but under an
  // epoch no later find reads.
  const uint64_t before = epoch;
  ASSERT_TRUE(cache.Store(key, stored, 7, before));
  keywords.Clear();
  EXPECT_FALSE(cache.Find(key, page, scored, epoch));
  EXPECT_EQ(0, cache.Count());
  // A store under an epoch the cache has seen pass is refused.
  EXPECT_FALSE(cache.Store(key, stored, 7, before));
  EXPECT_TRUE(cache.Store(key, stored, 7, epoch));
  EXPECT_TRUE(cache.Find(key, page, scored, epoch));
}

// Beyond its entries or its bytes the least recently used ranking goes; a
// ranking larger than an eighth of the bytes is not kept and takes nothing
// out.
TEST(RobotRankCacheTest, BoundedByEntriesAndBytesLeastRecentFirst) {
  CRobotKeywordCache keywords;
  const RankPage ten(10, {1, 1.0});
  const std::u16string a = RankKey({{u"a", 1}});
  const std::u16string b = RankKey({{u"b", 1}});
  const std::u16string c = RankKey({{u"c", 1}});
  const std::u16string d = RankKey({{u"d", 1}});
  {
    CRobotRankCache cache(keywords, 3, int64_t{1} << 30);
    uint64_t epoch = cache.GetEpoch();
    for (const std::u16string& key : {a, b, c}) {
      ASSERT_TRUE(cache.Store(key, ten, 10, epoch));
    }
    RankPage page;
    int64_t scored = 0;
    ASSERT_TRUE(cache.Find(a, page, scored, epoch));  // b is now the least recent
    ASSERT_TRUE(cache.Store(d, ten, 10, epoch));
    EXPECT_EQ(3, cache.Count());
    EXPECT_FALSE(cache.Find(b, page, scored, epoch));
    for (const std::u16string& key : {a, c, d}) {
      EXPECT_TRUE(cache.Find(key, page, scored, epoch));
    }
    ASSERT_TRUE(cache.Store(a, RankPage(2, {5, 5.0}), 2, epoch));  // replaced, not added
    EXPECT_EQ(3, cache.Count());
    ASSERT_TRUE(cache.Find(a, page, scored, epoch));
    EXPECT_EQ(2, scored);
    EXPECT_EQ(RankPage(2, {5, 5.0}), page);
  }
  const int64_t one = CRobotRankCache::EntryBytes(RankKey({{u"q0", 1}}).size(), ten.size());
  EXPECT_LT(CRobotRankCache::EntryBytes(a.size(), ten.size()), one) << "a shorter key";
  EXPECT_LT(CRobotRankCache::EntryBytes(a.size(), 1), CRobotRankCache::EntryBytes(a.size(), 2));
  const int64_t limit = 8 * one;
  CRobotRankCache cache(keywords, 1000, limit);
  const uint64_t epoch = cache.GetEpoch();
  for (int i = 0; i < 40; ++i) {
    ASSERT_TRUE(cache.Store(RankKey({{u"q" + FromUtf8(std::to_string(i % 10)), 1}}), ten, 10,
                            epoch));
    EXPECT_LE(cache.GetByteCount(), limit);
  }
  EXPECT_EQ(8, cache.Count());
  const int64_t held = cache.GetByteCount();
  EXPECT_FALSE(cache.Store(RankKey({{u"every", 1}}, 0, 0), RankPage(100, {1, 1.0}), 100, epoch));
  EXPECT_EQ(8, cache.Count());
  EXPECT_EQ(held, cache.GetByteCount());
  CRobotRankCache none(keywords, 0, 0);
  EXPECT_FALSE(none.Store(a, ten, 10, none.GetEpoch()));
}

// Threads that store, find and drop at once: every ranking found is the
// one stored under its key for the epoch the finder read, never one of an
// earlier epoch, and the bound holds throughout.
TEST(RobotRankCacheTest, ConcurrentFindsSeeOnlyTheirEpochsRankings) {
  CRobotKeywordCache keywords;
  CRobotRankCache cache(keywords, 16, int64_t{1} << 20);
  // The ranking of key k under epoch e.
  const auto rankingOf = [](int k, uint64_t e) {
    return RankPage{{k, static_cast<double>(e)}, {k + 1000, static_cast<double>(k)}};
  };
  std::atomic<bool> stop{false};
  std::atomic<int> wrong{0};
  std::atomic<int64_t> found{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&, t] {
      RankPage page;
      for (int i = 0; i < 2000 || !stop.load(); ++i) {
        const int k = (i * 7 + t) % 40;
        const std::u16string key = RankKey({{u"k" + FromUtf8(std::to_string(k)), 1}});
        uint64_t epoch = 0;
        int64_t scored = 0;
        if (cache.Find(key, page, scored, epoch)) {
          ++found;
          if (page != rankingOf(k, epoch) || scored != k) {
            ++wrong;
          }
        } else {
          cache.Store(key, rankingOf(k, epoch), k, epoch);
        }
        if (cache.Count() > 16) {
          ++wrong;
        }
      }
    });
  }
  for (int i = 0; i < 200; ++i) {
    keywords.Drop(u"k");
    std::this_thread::yield();
  }
  stop = true;
  for (std::thread& thread : threads) {
    thread.join();
  }
  EXPECT_EQ(0, wrong.load());
  EXPECT_GT(found.load(), 0);
}

}  // namespace
