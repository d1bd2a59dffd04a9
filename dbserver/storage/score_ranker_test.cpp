#include "dbserver/storage/score_ranker.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstring>
#include <limits>
#include <memory>
#include <random>
#include <set>
#include <vector>

namespace {

using RankEntry = CQorvIdDoubleMap::Entry;

// The ranking as it stood before CQorvScoreRanker, kept here as the
// reference: the keywords merged one after another into one map, each
// merge building a new array of the sums so far and the keyword's rows
// (CQorvIdDoubleMap::Merge with append), then the whole map copied and the
// page's ranks selected from the copy (GetSortedPage).
void ReferenceMergeOne(std::vector<RankEntry>& sums, const CQorvIdDoubleMap& other,
                       double factor) {
  if (sums.empty()) {
    for (const RankEntry& entry : other) {
      sums.emplace_back(entry.first, entry.second * factor);
    }
    return;
  }
  std::vector<RankEntry> merged;
  auto mine = sums.begin();
  auto theirs = other.begin();
  while (mine != sums.end() && theirs != other.end()) {
    if (mine->first < theirs->first) {
      merged.push_back(*mine++);
    } else if (theirs->first < mine->first) {
      merged.emplace_back(theirs->first, theirs->second * factor);
      ++theirs;
    } else {
      merged.emplace_back(mine->first, theirs->second * factor + mine->second);
      ++mine;
      ++theirs;
    }
  }
  merged.insert(merged.end(), mine, sums.end());
  for (; theirs != other.end(); ++theirs) {
    merged.emplace_back(theirs->first, theirs->second * factor);
  }
  sums.swap(merged);
}

struct ReferenceRankOrder {
  bool ascending;
  bool operator()(const RankEntry& a, const RankEntry& b) const {
    const bool aNan = std::isnan(a.second);
    const bool bNan = std::isnan(b.second);
    if (aNan != bNan) {
      return ascending ? aNan : bNan;
    }
    if (!aNan && a.second != b.second) {
      return ascending ? a.second < b.second : a.second > b.second;
    }
    return a.first < b.first;
  }
};

// Every sum in rank order (the order is total: ties go by id), of which
// each page is a window: what the merge's selection of the window gave.
std::vector<RankEntry> ReferenceRanks(const std::vector<RankEntry>& sums, bool ascending) {
  std::vector<RankEntry> ranked(sums);
  std::sort(ranked.begin(), ranked.end(), ReferenceRankOrder{ascending});
  return ranked;
}

// The page's window of the ranks, as the old paging cut it (a count below
// 1 is every rank).
std::pair<size_t, size_t> ReferenceWindow(size_t ranks, int64_t pageIndex, int64_t countPerPage) {
  const int64_t n = static_cast<int64_t>(ranks);
  int64_t first = 0;
  int64_t end = n;
  if (countPerPage >= 1) {
    first = std::max<int64_t>(0, pageIndex * countPerPage);
    end = std::min(n, std::max<int64_t>(0, (pageIndex + 1) * countPerPage));
  }
  first = std::min(first, end);
  return {static_cast<size_t>(first), static_cast<size_t>(end)};
}

// The bits of the pairs, so that a score differing in its last bit (or a
// zero of the other sign) is a difference.
std::vector<std::pair<int64_t, uint64_t>> RankBits(const std::vector<RankEntry>& page) {
  std::vector<std::pair<int64_t, uint64_t>> bits;
  for (const RankEntry& entry : page) {
    uint64_t score = 0;
    std::memcpy(&score, &entry.second, sizeof score);
    bits.emplace_back(entry.first, score);
  }
  return bits;
}

// Whether the page holds the ranks [first, end) of `ranked`, each id and
// each score's bits alike; else the first difference.
testing::AssertionResult SameRanks(const std::vector<RankEntry>& ranked, size_t first, size_t end,
                                   const std::vector<RankEntry>& page) {
  if (page.size() != end - first) {
    return testing::AssertionFailure()
           << page.size() << " pairs where ranks " << first << " to " << end << " are expected";
  }
  for (size_t i = 0; i < page.size(); ++i) {
    const RankEntry& want = ranked[first + i];
    if (want.first != page[i].first || std::bit_cast<uint64_t>(want.second) !=
                                           std::bit_cast<uint64_t>(page[i].second)) {
      return testing::AssertionFailure()
             << "rank " << first + i << ": (" << page[i].first << ", " << page[i].second
             << ") where (" << want.first << ", " << want.second << ") is expected";
    }
  }
  return testing::AssertionSuccess();
}

// The scores of the map as the keyword cache holds them.
std::unique_ptr<CQorvKeywordScores> Held(const CQorvIdDoubleMap& map) {
  auto held = std::make_unique<CQorvKeywordScores>();
  EXPECT_TRUE(held->Assign(map));
  return held;
}

std::unique_ptr<CQorvKeywordScores> Held(std::initializer_list<RankEntry> pairs) {
  CQorvIdDoubleMap map;
  for (const RankEntry& pair : pairs) {
    map.AddScore(pair.first, pair.second);
  }
  return Held(map);
}

// One generated question: its keywords' score maps (for the reference),
// the same scores as the cache holds them (for the ranker), and weights.
struct RankQuestion {
  std::vector<std::unique_ptr<CQorvIdDoubleMap>> maps;
  std::vector<std::unique_ptr<CQorvKeywordScores>> held;
  std::vector<double> weights;
  std::vector<CQorvScoreRanker::Keyword> Keywords() const {
    std::vector<CQorvScoreRanker::Keyword> keywords;
    for (size_t i = 0; i < held.size(); ++i) {
      keywords.push_back({held[i].get(), weights[i]});
    }
    return keywords;
  }
};

// How a question's ids are spread: within a knowledge base's range (the
// table path), or far apart (the merge path).
enum class RankIds { kDense, kSparse, kExtremes };

// The scores of a keyword's rows.
enum class RankScores {
  kFew,     // a row score plus the length term, drawn from few values (many ties)
  kNaN,     // the same, now and then not a number
  kTied,    // every row 1, every weight the same
  kMany,    // drawn from 1,000 values (more than a byte indexes)
};

// Keyword rows as storage gives them; weights as the extractor makes them
// (0.1 x L x L x factor x kind, 0.01 for a single character, 0.05 x L x L
// for a similar word), some tiny so that the best score stays under the
// answer threshold.
RankQuestion MakeRankQuestion(std::mt19937_64& random, size_t keywordCount,
                              const std::vector<size_t>& rowChoices, RankIds spread,
                              double weightScale, RankScores kind) {
  const bool tied = kind == RankScores::kTied;
  static const double kRowScores[] = {0.0, 0.01, 0.1, 0.3, 0.5, 1.0, 1.7, 2.5, 5.0, 1.0 / 3};
  static const double kKinds[] = {0.5, 1.0, 2.0};
  RankQuestion question;
  for (size_t k = 0; k < keywordCount; ++k) {
    const size_t rows = rowChoices[random() % rowChoices.size()];
    const int32_t length = static_cast<int32_t>(1 + random() % 9);
    const double lengthTerm = KeywordLengthSquare(length) * 0.3;
    // The extremes draw from 54 ids only: four at the ends of the range
    // and -25 to 24.
    const size_t wanted = spread == RankIds::kExtremes ? std::min<size_t>(rows, 54) : rows;
    // Ids drawn until `wanted` of them differ, then taken in ascending
    // order. The dense and far-apart ids are marked in a table of the
    // range they are drawn from (a tree of them cost most of the test's
    // time under the sanitizers); the same draws give the same ids.
    std::vector<int64_t> ids;
    if (spread == RankIds::kExtremes) {
      std::set<int64_t> drawn;
      while (drawn.size() < wanted) {
        const int64_t pick[] = {INT64_MIN, INT64_MIN + 1, -7, 0, 3, INT64_MAX - 1, INT64_MAX};
        drawn.insert(random() % 3 == 0 ? pick[random() % 7]
                                       : static_cast<int64_t>(random() % 50) - 25);
      }
      ids.assign(drawn.begin(), drawn.end());
    } else {
      const bool dense = spread == RankIds::kDense;
      std::vector<bool> drawn(dense ? 12000 : 4000);
      for (size_t have = 0; have < wanted;) {
        const size_t at = static_cast<size_t>(random() % drawn.size());
        have += drawn[at] ? 0 : 1;
        drawn[at] = true;
      }
      ids.reserve(wanted);
      for (size_t at = 0; at < drawn.size(); ++at) {
        if (drawn[at]) {
          ids.push_back(dense ? 1 + static_cast<int64_t>(at)
                              : static_cast<int64_t>(at) * 1000003 - 5000);
        }
      }
    }
    auto map = std::make_unique<CQorvIdDoubleMap>();
    for (int64_t id : ids) {
      double score = 0.0 + (kRowScores[random() % std::size(kRowScores)] + lengthTerm);
      if (kind == RankScores::kTied) {
        score = 1.0;
      } else if (kind == RankScores::kMany) {
        score = 0.0 + (static_cast<double>(random() % 1000) / 7 + lengthTerm);
      } else if (kind == RankScores::kNaN && random() % 97 == 0) {
        score = std::nan("");
      }
      map->AddScore(id, score);
    }
    question.held.push_back(Held(*map));
    question.maps.push_back(std::move(map));
    const double wordKind = kKinds[random() % std::size(kKinds)];
    const int form = static_cast<int>(random() % 3);
    const double size = static_cast<double>(length);
    const double weight = form == 0   ? 0.01
                          : form == 1 ? 0.1 * size * size * wordKind
                                      : 0.1 * 0.5 * size * size * wordKind;
    question.weights.push_back(tied ? weightScale : weight * weightScale);
  }
  return question;
}

}  // namespace

// The ranker gives, for every generated question and every page, the very
// pairs the old merge and sort gave: the same ids in the same order, each
// score to its last bit, the same count of articles scored. One ranker
// serves all the questions, so its kept buffers from a question before
// (ids of other ranges) must never leak into the next.
TEST(ScoreRankerTest, RanksEveryQuestionAsTheMergeAndSortDid) {
  struct Shape {
    const char* what;
    size_t questions;
    std::vector<size_t> keywordCounts;
    std::vector<size_t> rowChoices;
    RankIds spread;
    RankScores scores;
  };
  const Shape shapes[] = {
      {"one keyword of one row", 20, {1}, {1}, RankIds::kDense, RankScores::kFew},
      {"one keyword of 10,000 rows", 3, {1}, {10000}, RankIds::kDense, RankScores::kFew},
      {"many keywords of one row", 20, {2, 5, 30}, {1}, RankIds::kDense, RankScores::kFew},
      {"many keywords of 10,000 rows", 4, {3, 12}, {10000}, RankIds::kDense, RankScores::kFew},
      {"mixed sizes", 16, {2, 3, 7, 25}, {1, 2, 40, 900, 10000}, RankIds::kDense,
       RankScores::kFew},
      {"mixed sizes, ids far apart", 12, {1, 2, 7, 25}, {1, 3, 300, 4000}, RankIds::kSparse,
       RankScores::kFew},
      {"ids at the ends of the range", 30, {1, 2, 6}, {1, 5, 60}, RankIds::kExtremes,
       RankScores::kFew},
      {"scores that are not numbers", 20, {1, 4, 9}, {50, 700}, RankIds::kDense,
       RankScores::kNaN},
      {"every row the same score", 12, {1, 2, 6}, {3, 80, 2000}, RankIds::kDense,
       RankScores::kTied},
      {"every row the same, ids far apart", 6, {2, 6}, {3, 80}, RankIds::kSparse,
       RankScores::kTied},
      {"scores of many values", 6, {1, 3, 8}, {500, 5000}, RankIds::kDense, RankScores::kMany},
      {"scores of many values, ids far apart", 6, {1, 4}, {500, 3000}, RankIds::kSparse,
       RankScores::kMany},
  };
  struct Window {
    bool ascending;
    int64_t pageIndex;
    int64_t countPerPage;
  };
  const Window windows[] = {
      {false, 0, 10},  {false, 0, 1},  {false, 3, 7},     {false, 0, 0},  {false, 0, 2000},
      {false, 1, 1500}, {false, 0, 1024}, {false, 200000, 10}, {true, 0, 10}, {true, 2, 300},
      {false, -1, 10}, {false, 0, -5},
  };
  std::mt19937_64 random(20240611);
  CQorvScoreRanker ranker;
  int answered = 0;
  int unanswered = 0;
  for (const Shape& shape : shapes) {
    for (size_t q = 0; q < shape.questions; ++q) {
      const size_t keywordCount = shape.keywordCounts[q % shape.keywordCounts.size()];
      // Every third question's weights are tiny: its best score stays
      // below the answer threshold of 0.5.
      const double scale = q % 3 == 2 ? 1e-4 : 1.0;
      RankQuestion question = MakeRankQuestion(random, keywordCount, shape.rowChoices,
                                               shape.spread, scale, shape.scores);
      std::vector<RankEntry> sums;
      for (size_t k = 0; k < question.maps.size(); ++k) {
        ReferenceMergeOne(sums, *question.maps[k], question.weights[k]);
      }
      const std::vector<RankEntry> ranked[2] = {ReferenceRanks(sums, false),
                                                ReferenceRanks(sums, true)};
      (ranked[0].empty() || !(ranked[0][0].second >= 0.5) ? unanswered : answered)++;
      const std::vector<CQorvScoreRanker::Keyword> keywords = question.Keywords();
      std::vector<RankEntry> page;
      for (const Window& window : windows) {
        page.assign(1, {99, 99.0});  // emptied first
        int64_t scored = -1;
        ASSERT_TRUE(ranker.Rank(keywords, window.ascending, window.pageIndex,
                                window.countPerPage, page, scored));
        ASSERT_EQ(static_cast<int64_t>(sums.size()), scored) << shape.what << " #" << q;
        const auto [first, end] =
            ReferenceWindow(sums.size(), window.pageIndex, window.countPerPage);
        ASSERT_TRUE(SameRanks(ranked[window.ascending ? 1 : 0], first, end, page))
            << shape.what << " #" << q << ", page " << window.pageIndex << " x "
            << window.countPerPage << (window.ascending ? " ascending" : "");
      }
    }
  }
  // Both kinds of question were asked.
  EXPECT_GT(answered, 40);
  EXPECT_GT(unanswered, 40);
}

// RankBest gives the very page Rank gives (the same ids in the same order,
// ties by the lower id, every score to its last bit) for every generated
// question and count, pruned or not. The questions mix keywords as
// visitors' questions hold them: rare ones (a few rows, a large weight)
// and common ones (thousands of rows, a small weight), which prunes; and
// shapes where pruning is unsound (a negative or infinite weight or score,
// not a number) or saves nothing, which rank in full.
TEST(ScoreRankerTest, BestPagePrunedAsRankedInFull) {
  enum class Twist { kNone, kNegativeWeight, kNegativeScore, kInfiniteScore, kNaN, kZeroWeight };
  struct Shape {
    const char* what;
    size_t questions;
    std::vector<size_t> rare;    // keywords of few rows, per question in turn
    std::vector<size_t> common;  // keywords of many rows
    std::vector<size_t> commonRows;
    RankIds spread;
    RankScores scores;
    Twist twist;
  };
  const Shape shapes[] = {
      {"rare and common", 24, {1, 2, 3, 5}, {1, 4, 8}, {900, 4000, 10000}, RankIds::kDense,
       RankScores::kFew, Twist::kNone},
      {"rare and common, many values", 12, {1, 3}, {2, 6}, {2000, 10000}, RankIds::kDense,
       RankScores::kMany, Twist::kNone},
      {"rare and common, ids far apart", 20, {1, 3}, {2, 5}, {300, 4000}, RankIds::kSparse,
       RankScores::kFew, Twist::kNone},
      {"rare and common, every row tied", 20, {1, 2}, {1, 3}, {80, 2000}, RankIds::kDense,
       RankScores::kTied, Twist::kNone},
      {"rare only", 20, {2, 6, 30}, {0}, {1}, RankIds::kDense, RankScores::kFew, Twist::kNone},
      {"common only", 4, {0}, {2, 9}, {10000}, RankIds::kDense, RankScores::kFew, Twist::kNone},
      {"one keyword", 10, {1, 0}, {0, 1}, {5000}, RankIds::kDense, RankScores::kFew,
       Twist::kNone},
      {"ids at the ends of the range", 20, {1, 2}, {1, 3}, {60}, RankIds::kExtremes,
       RankScores::kFew, Twist::kNone},
      {"a negative weight", 8, {1, 3}, {2, 4}, {900, 4000}, RankIds::kDense, RankScores::kFew,
       Twist::kNegativeWeight},
      {"a negative score", 8, {1, 3}, {2, 4}, {900, 4000}, RankIds::kDense, RankScores::kFew,
       Twist::kNegativeScore},
      {"an infinite score", 8, {1, 3}, {2, 4}, {900, 4000}, RankIds::kDense, RankScores::kFew,
       Twist::kInfiniteScore},
      {"scores that are not numbers", 8, {1, 3}, {2, 4}, {900, 4000}, RankIds::kDense,
       RankScores::kNaN, Twist::kNaN},
      {"a weight of 0", 8, {1, 3}, {2, 4}, {900, 4000}, RankIds::kDense, RankScores::kFew,
       Twist::kZeroWeight},
  };
  const int64_t counts[] = {10, 1, 3, 100, 1024, 1025, 0, -2};
  std::mt19937_64 random(20261214);
  CQorvScoreRanker full;
  CQorvScoreRanker best;
  int64_t rankings = 0;
  int64_t prunedShapes = 0;
  for (const Shape& shape : shapes) {
    const int64_t prunedBefore = best.GetPrunedCount();
    for (size_t q = 0; q < shape.questions; ++q) {
      const size_t rareCount = shape.rare[q % shape.rare.size()];
      const size_t commonCount = shape.common[q % shape.common.size()];
      RankQuestion rare = MakeRankQuestion(random, rareCount, {1, 2, 5, 40}, shape.spread,
                                           q % 4 == 3 ? 1e-4 : 1.0, shape.scores);
      RankQuestion common = MakeRankQuestion(random, commonCount, shape.commonRows,
                                             shape.spread, 0.05, shape.scores);
      // The rare and common keywords in a drawn order: the sums add in it.
      RankQuestion question;
      while (!rare.held.empty() || !common.held.empty()) {
        RankQuestion& from =
            common.held.empty() || (!rare.held.empty() && random() % 2 == 0) ? rare : common;
        question.maps.push_back(std::move(from.maps.back()));
        question.held.push_back(std::move(from.held.back()));
        question.weights.push_back(from.weights.back());
        from.maps.pop_back();
        from.held.pop_back();
        from.weights.pop_back();
      }
      if (question.held.empty()) {
        continue;
      }
      const size_t twisted = random() % question.held.size();
      switch (shape.twist) {
        case Twist::kNegativeWeight:
          question.weights[twisted] = -question.weights[twisted];
          break;
        case Twist::kZeroWeight:
          question.weights[twisted] = 0;
          break;
        case Twist::kNegativeScore:
        case Twist::kInfiniteScore: {
          CQorvIdDoubleMap& map = *question.maps[twisted];
          map.SetScore(map.begin()->first,
                       shape.twist == Twist::kNegativeScore ? -3.5 : INFINITY);
          question.held[twisted] = Held(map);
          break;
        }
        case Twist::kNaN:
        case Twist::kNone:
          break;
      }
      // Every rank in full once: each count's page is its first ranks.
      const std::vector<CQorvScoreRanker::Keyword> keywords = question.Keywords();
      std::vector<RankEntry> ranked;
      int64_t scored = 0;
      ASSERT_TRUE(full.Rank(keywords, false, 0, 0, ranked, scored));
      std::vector<RankEntry> page;
      for (int64_t count : counts) {
        page.assign(1, {99, 99.0});  // emptied first
        ASSERT_TRUE(best.RankBest(keywords, count, page));
        ++rankings;
        const auto [first, end] = ReferenceWindow(ranked.size(), 0, count);
        ASSERT_TRUE(SameRanks(ranked, first, end, page))
            << shape.what << " #" << q << ", count " << count;
      }
    }
    const int64_t pruned = best.GetPrunedCount() - prunedBefore;
    if (shape.twist == Twist::kNone || shape.twist == Twist::kZeroWeight) {
      prunedShapes += pruned > 0 ? 1 : 0;
    } else if (shape.twist != Twist::kNaN) {
      EXPECT_EQ(0, pruned) << shape.what << ": the bound is not sound";
    }
  }
  // Most of the rankings of rare and common keywords were pruned.
  EXPECT_GE(prunedShapes, 4);
  EXPECT_GT(best.GetPrunedCount() * 5, rankings) << best.GetPrunedCount() << " of " << rankings;
}

// Ties at the floor: articles whose scores equal the page's last score
// stay candidates, and the lower ids among them take the page.
TEST(ScoreRankerTest, BestPageKeepsTiesAtTheFloor) {
  // A rare keyword gives 12 articles the same score; a common one of a
  // small weight gives 5,000 others less, and two of the 12 a little more.
  CQorvIdDoubleMap rareRows;
  for (int64_t id = 100; id < 112; ++id) {
    rareRows.AddScore(id * 7, 2.0);
  }
  CQorvIdDoubleMap commonRows;
  for (int64_t id = 1; id <= 5000; ++id) {
    commonRows.AddScore(id, 1.0);
  }
  auto rare = Held(rareRows);
  auto common = Held(commonRows);
  CQorvScoreRanker full;
  CQorvScoreRanker best;
  for (int64_t count : {1, 5, 10, 12, 13}) {
    for (const auto& keywords : std::vector<std::vector<CQorvScoreRanker::Keyword>>{
             {{rare.get(), 1.0}, {common.get(), 0.01}},
             {{common.get(), 0.01}, {rare.get(), 1.0}}}) {
      std::vector<RankEntry> expected;
      int64_t scored = 0;
      ASSERT_TRUE(full.Rank(keywords, false, 0, count, expected, scored));
      std::vector<RankEntry> page;
      ASSERT_TRUE(best.RankBest(keywords, count, page));
      EXPECT_EQ(RankBits(expected), RankBits(page)) << "count " << count;
    }
  }
  EXPECT_GT(best.GetPrunedCount(), 0);
}

// Sums of several terms depend on their order in the last bits: the
// ranker adds each id's terms in the keywords' order, as the merge did.
// Figures: 0.1 + 0.2 = 0.30000000000000004 and + 0.3 gives
// 0.6000000000000001, while 0.3 + 0.2 = 0.5 and + 0.1 gives 0.6.
TEST(ScoreRankerTest, AddsTermsInTheKeywordsOrder) {
  auto a = Held({{5, 0.1}});
  auto b = Held({{5, 0.2}});
  auto c = Held({{5, 0.3}});
  for (int64_t far : {int64_t{6}, int64_t{5} + (int64_t{1} << 40)}) {  // table, then merge
    auto d = Held({{far, 1e-9}});
    CQorvScoreRanker ranker;
    std::vector<RankEntry> page;
    int64_t scored = 0;
    ASSERT_TRUE(ranker.Rank({{a.get(), 1}, {b.get(), 1}, {c.get(), 1}, {d.get(), 1}}, false, 0,
                            10, page, scored));
    ASSERT_EQ(2u, page.size());
    EXPECT_EQ(0.6000000000000001, page[0].second) << far;
    ASSERT_TRUE(ranker.Rank({{c.get(), 1}, {b.get(), 1}, {a.get(), 1}, {d.get(), 1}}, false, 0,
                            10, page, scored));
    EXPECT_EQ(0.6, page[0].second) << far;
    EXPECT_EQ(2, scored);
  }
}

// Equal scores rank by id, lowest first, whatever order the ids are met
// in: the second keyword brings lower ids than the first, all four tied
// at 2 (a row score of 1 times the weight 2), so the first page of two is
// ids 10 and 20; in the table, in the merge (ids far apart), and for one
// keyword alone.
TEST(ScoreRankerTest, TiesAtThePageEdgeGoToTheLowerIds) {
  for (int64_t far : {int64_t{0}, int64_t{1} << 40}) {
    auto first = Held({{50 + far, 1.0}, {60 + far, 1.0}});
    auto second = Held({{10, 1.0}, {20, 1.0}});
    CQorvScoreRanker ranker;
    std::vector<RankEntry> page;
    int64_t scored = 0;
    ASSERT_TRUE(ranker.Rank({{first.get(), 2}, {second.get(), 2}}, false, 0, 2, page, scored));
    EXPECT_EQ((std::vector<RankEntry>{{10, 2.0}, {20, 2.0}}), page) << far;
    EXPECT_EQ(4, scored);
    ASSERT_TRUE(ranker.Rank({{first.get(), 2}, {second.get(), 2}}, false, 1, 2, page, scored));
    EXPECT_EQ((std::vector<RankEntry>{{50 + far, 2.0}, {60 + far, 2.0}}), page) << far;
  }
  auto one = Held({{9, 0.5}, {3, 0.5}, {7, 0.5}, {1, 0.5}});
  CQorvScoreRanker ranker;
  std::vector<RankEntry> page;
  int64_t scored = 0;
  ASSERT_TRUE(ranker.Rank({{one.get(), 1}}, false, 0, 3, page, scored));
  EXPECT_EQ((std::vector<RankEntry>{{1, 0.5}, {3, 0.5}, {7, 0.5}}), page);
}

// The table is worked through in blocks of 4,096 ids: ids on the edges of
// the blocks, and keywords that share their only id (a table of one id),
// are summed like any other. Each case: every keyword's ids, all of
// score 1 and weight 1, and the sums best first.
TEST(ScoreRankerTest, IdsOnTheEdgesOfTheTablesBlocks) {
  struct Case {
    std::vector<std::vector<int64_t>> keywords;
    std::vector<RankEntry> expected;
  };
  const Case cases[] = {
      {{{5}, {5}}, {{5, 2.0}}},
      {{{1, 4097}, {4097, 8193}}, {{4097, 2.0}, {1, 1.0}, {8193, 1.0}}},
      {{{0, 4095, 4096}, {4096, 8192}, {8191}}, {{4096, 2.0}, {0, 1.0}, {4095, 1.0}, {8191, 1.0},
                                                 {8192, 1.0}}},
  };
  CQorvScoreRanker ranker;
  for (const Case& c : cases) {
    std::vector<std::unique_ptr<CQorvKeywordScores>> held;
    std::vector<CQorvScoreRanker::Keyword> keywords;
    for (const std::vector<int64_t>& ids : c.keywords) {
      CQorvIdDoubleMap map;
      for (int64_t id : ids) {
        map.AddScore(id, 1.0);
      }
      held.push_back(Held(map));
      keywords.push_back({held.back().get(), 1.0});
    }
    std::vector<RankEntry> page;
    int64_t scored = 0;
    ASSERT_TRUE(ranker.Rank(keywords, false, 0, 0, page, scored));
    EXPECT_EQ(c.expected, page);
    EXPECT_EQ(static_cast<int64_t>(c.expected.size()), scored);
  }
}

// No keyword, or only keywords without rows: nothing is scored.
TEST(ScoreRankerTest, NoRowsScoreNothing) {
  auto empty = Held({});
  CQorvScoreRanker ranker;
  std::vector<RankEntry> page = {{1, 1.0}};
  int64_t scored = 7;
  ASSERT_TRUE(ranker.Rank({}, false, 0, 10, page, scored));
  EXPECT_TRUE(page.empty());
  EXPECT_EQ(0, scored);
  ASSERT_TRUE(ranker.Rank({{empty.get(), 1}, {empty.get(), 2}}, false, 0, 0, page, scored));
  EXPECT_TRUE(page.empty());
  EXPECT_EQ(0, scored);
}

// Every form the scores are held in gives back each pair to its last bit,
// in ascending id order, by walking and by index: ids near each other or
// 2^32 and more apart; 1 distinct score (a byte each), 300 (two bytes),
// 70,000 (the scores themselves), with zeros of both signs and a
// not-a-number among them, and 256 and 257 at the edge of one byte. The
// bytes held are the figures of the form: 5 x 1,000 (4 for the distance,
// 1 for the code) plus 8 for the one distinct score; 6 x 1,000 + 8 x 300;
// 12 x 70,000 (4 + 8); 10 a pair when the ids lie far apart (8 + 2).
TEST(KeywordScoresTest, HoldsEveryPairInEveryForm) {
  struct Case {
    const char* what;
    size_t rows;
    int64_t firstId;
    int64_t step;
    size_t distinct;
    size_t bytes;  // 0: not checked
  };
  const Case cases[] = {
      {"one score, near ids", 1000, 1, 3, 1, 5 * 1000 + 8},
      {"256 scores, near ids", 600, 1, 1, 256, 5 * 600 + 8 * 256},
      {"257 scores, near ids", 600, 1, 1, 257, 6 * 600 + 8 * 257},
      {"300 scores, near ids", 1000, -400, 1, 300, 6 * 1000 + 8 * 300},
      {"70,000 scores, near ids", 70000, 5, 2, 70000, 12 * 70000},
      {"300 scores, far ids", 500, INT64_MIN + 7, int64_t{1} << 40, 300, 10 * 500 + 8 * 300},
      {"no rows", 0, 0, 1, 1, 0},
  };
  for (const Case& c : cases) {
    // AddScore adds to 0 (and 0 + -0 is 0): the zeros with a sign come
    // from a merge with the factor -1 of zeros.
    CQorvIdDoubleMap scores;
    CQorvIdDoubleMap zeros;
    for (size_t i = 0; i < c.rows; ++i) {
      const int64_t id = static_cast<int64_t>(static_cast<uint64_t>(c.firstId) +
                                              static_cast<uint64_t>(c.step) * i);
      const size_t value = i % c.distinct;
      if (value == 1) {
        zeros.AddScore(id, 0.0);
      } else if (value == 2) {
        scores.AddScore(id, std::numeric_limits<double>::quiet_NaN());
      } else {
        scores.AddScore(id, static_cast<double>(value) / 3);
      }
    }
    CQorvIdDoubleMap exact;
    ASSERT_TRUE(exact.Merge(false, scores, 1.0));
    ASSERT_TRUE(exact.Merge(true, zeros, -1.0));
    std::vector<RankEntry> expected(exact.begin(), exact.end());
    CQorvKeywordScores held;
    ASSERT_TRUE(held.Assign(exact)) << c.what;
    ASSERT_EQ(static_cast<int32_t>(c.rows), held.Count()) << c.what;
    std::vector<RankEntry> walked;
    held.ForEach([&walked](int64_t id, double score) { walked.emplace_back(id, score); });
    EXPECT_EQ(RankBits(expected), RankBits(walked)) << c.what;
    std::vector<RankEntry> indexed;
    for (size_t i = 0; i < c.rows; ++i) {
      indexed.emplace_back(held.IdAt(i), held.ScoreAt(i));
    }
    EXPECT_EQ(RankBits(expected), RankBits(indexed)) << c.what;
    if (c.rows > 0) {
      EXPECT_EQ(expected.front().first, held.GetLowestId()) << c.what;
      EXPECT_EQ(expected.back().first, held.GetHighestId()) << c.what;
    }
    if (c.bytes != 0) {
      EXPECT_EQ(c.bytes, held.GetBytes()) << c.what;
    }
    CQorvIdDoubleMap copy;
    ASSERT_TRUE(held.CopyTo(copy));
    EXPECT_EQ(RankBits(expected), RankBits(std::vector<RankEntry>(copy.begin(), copy.end())))
        << c.what;
  }
}
