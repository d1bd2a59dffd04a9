#include "dbserver/storage/keyword_maps.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <fstream>
#include <map>
#include <memory>
#include <random>
#include <set>
#include <vector>

#include "foundation/pager.h"
#include "foundation/test_temp_folder.h"

namespace {

using Item = CQorvIdDoubleMap::_CQorvIdDoubleForSortItem;

std::vector<int64_t> ToVector(const CQorvArray<int64_t>& ids) {
  return std::vector<int64_t>(ids.begin(), ids.end());
}

std::map<std::u16string, double> Entries(CQorvKeywordsMap& map) {
  std::map<std::u16string, double> entries;
  std::u16string text;
  double weight = 0;
  for (map.First(); map.GetCurrent(text, weight); map.Next()) {
    entries[text] = weight;
  }
  return entries;
}

void WriteBytes(const std::string& path, const std::string& bytes) {
  std::ofstream out(path, std::ios::binary);
  out << bytes;
}

}  // namespace

TEST(KeywordsMapTest, AddFoldsAsciiCaseAndAccumulates) {
  CQorvKeywordsMap map;
  ASSERT_TRUE(map.Add(u"apple", false, 5, 1));
  ASSERT_TRUE(map.Add(u"Apple", true, 2, 0.1));
  double weight = 0;
  ASSERT_TRUE(map.Find(u"APPLE", weight));
  EXPECT_DOUBLE_EQ(5.2, weight);
  EXPECT_EQ(1, map.Count());
  EXPECT_EQ((std::map<std::u16string, double>{{u"apple", 5.2}}), Entries(map));
}

TEST(KeywordsMapTest, PresentKeyKeepsWeightUnlessAccumulatingNonZero) {
  struct Case {
    bool accumulate;
    double weight;
    double expected;
  };
  for (const Case& c : {Case{true, 0, 5}, Case{false, 3, 5}, Case{true, 3, 6.5}}) {
    CQorvKeywordsMap map;
    map.Add(u"word", false, 5, 1);
    map.Add(u"WORD", c.accumulate, c.weight, 0.5);
    double weight = 0;
    ASSERT_TRUE(map.Find(u"word", weight));
    EXPECT_DOUBLE_EQ(c.expected, weight) << c.accumulate << " " << c.weight;
  }
}

TEST(KeywordsMapTest, OnlyAsciiLettersAreFolded) {
  CQorvKeywordsMap map;
  map.Add(u"\u00e9t\u00e9", false, 3, 1);  // été
  EXPECT_TRUE(map.Contains(u"\u00e9T\u00e9"));
  EXPECT_FALSE(map.Contains(u"\u00c9t\u00e9"));  // Été: É is not folded
  double weight = 7;
  EXPECT_FALSE(map.Find(u"missing", weight));
  EXPECT_EQ(0, weight);
}

TEST(KeywordsMapTest, EmptyTextAddsNothing) {
  CQorvKeywordsMap map;
  EXPECT_TRUE(map.Add(u"", false, 1, 1));
  EXPECT_TRUE(map.AddText(nullptr, false, 1, 1));
  EXPECT_EQ(0, map.Count());
}

TEST(KeywordsMapTest, RemoveClearAndMaxWeight) {
  CQorvKeywordsMap map;
  map.Add(u"a", false, 1, 1);
  map.Add(u"abc", false, 3, 1);
  map.Add(u"ab", false, 2, 1);
  map.UpdateMaxWeight();
  EXPECT_EQ(3, map.GetMaxWeight());
  map.Remove(u"ABC");
  EXPECT_FALSE(map.Contains(u"abc"));
  EXPECT_EQ(3, map.GetMaxWeight());  // only UpdateMaxWeight changes it
  map.UpdateMaxWeight();
  EXPECT_EQ(2, map.GetMaxWeight());
  map.Clear();
  EXPECT_EQ(0, map.Count());
  EXPECT_EQ(2, map.GetMaxWeight());
  map.UpdateMaxWeight();
  EXPECT_EQ(0, map.GetMaxWeight());

  map.Add(u"neg", false, -4, 1);
  map.UpdateMaxWeight();
  EXPECT_EQ(-4, map.GetMaxWeight());  // the largest of the entries, not of 0
}

TEST(KeywordsMapTest, CursorEndsWhenTheMapChanges) {
  CQorvKeywordsMap map;
  map.Add(u"one", false, 1, 1);
  map.Add(u"two", false, 2, 1);
  map.First();
  ASSERT_FALSE(map.IsEnd());
  map.Add(u"three", false, 3, 1);
  EXPECT_TRUE(map.IsEnd());
  std::u16string text = u"x";
  double weight = 9;
  EXPECT_FALSE(map.GetCurrent(text, weight));
  EXPECT_EQ(u"", text);
  EXPECT_EQ(0, weight);
  EXPECT_EQ(3u, Entries(map).size());
}

TEST(KeywordsMapTest, LoadFromFileInEveryEncoding) {
  TestTempFolder folder;
  ASSERT_TRUE(folder.IsValid());
  const std::string body = ";;; comment\r\n  hello  \r\n\r\nWorld\n\tcaf\xC3\xA9\r";
  std::string utf16le = "\xFF\xFE";
  std::string utf16be = "\xFE\xFF";
  for (char16_t unit : u";;; comment\r\n  hello  \r\n\r\nWorld\n\tcaf\u00e9\r") {
    utf16le.push_back(static_cast<char>(unit & 0xFF));
    utf16le.push_back(static_cast<char>(unit >> 8));
    utf16be.push_back(static_cast<char>(unit >> 8));
    utf16be.push_back(static_cast<char>(unit & 0xFF));
  }
  const std::map<std::u16string, double> expected = {
      {u"hello", 5}, {u"world", 5}, {u"caf\u00e9", 4}};
  for (const std::string& bytes : {body, "\xEF\xBB\xBF" + body, utf16le, utf16be}) {
    WriteBytes(folder.Bytes("words.txt"), bytes);
    CQorvKeywordsMap map;
    map.Add(u"old", false, 3, 1);
    ASSERT_TRUE(map.LoadFromFile(folder.Text("words.txt"), false, u";;;"));
    EXPECT_EQ(expected, Entries(map));
  }
}

TEST(KeywordsMapTest, LoadFromFileAppendsAndKeepsFirstWeight) {
  TestTempFolder folder;
  WriteBytes(folder.Bytes("a.txt"), "one\nONE\n");
  CQorvKeywordsMap map;
  map.Add(u"keep", false, 9, 1);
  ASSERT_TRUE(map.LoadFromFile(folder.Text("a.txt"), true, u";;;"));
  EXPECT_EQ((std::map<std::u16string, double>{{u"keep", 9}, {u"one", 3}}), Entries(map));
}

TEST(KeywordsMapTest, LoadFromMissingFileFailsAfterClearing) {
  TestTempFolder folder;
  CQorvKeywordsMap map;
  map.Add(u"gone", false, 4, 1);
  EXPECT_FALSE(map.LoadFromFile(folder.Text("missing.txt"), false, u";;;"));
  EXPECT_EQ(0, map.Count());
}

TEST(KeywordLengthSquareTest, WorksBeyondTheInt32Range) {
  EXPECT_EQ(0, KeywordLengthSquare(0));
  EXPECT_EQ(4, KeywordLengthSquare(2));
  EXPECT_EQ(50000.0 * 50000.0, KeywordLengthSquare(50000));
}

TEST(IdDoubleMapTest, AddScoreFindAndMerge) {
  CQorvIdDoubleMap map;
  map.AddScore(7, 1.5);
  map.AddScore(7, 1.5);
  double score = -1;
  ASSERT_TRUE(map.Find(7, score));
  EXPECT_DOUBLE_EQ(3.0, score);
  score = -1;
  EXPECT_FALSE(map.Find(8, score));
  EXPECT_EQ(-1, score);

  CQorvIdDoubleMap other;
  other.AddScore(7, 2.0);
  CQorvIdDoubleMap into;
  into.AddScore(7, 1.0);
  into.AddScore(9, 4.0);
  ASSERT_TRUE(into.Merge(true, other, 0.5));
  ASSERT_TRUE(into.Find(7, score));
  EXPECT_DOUBLE_EQ(2.0, score);
  ASSERT_TRUE(into.Find(9, score));
  EXPECT_DOUBLE_EQ(4.0, score);

  ASSERT_TRUE(into.Merge(false, other, 0.5));
  EXPECT_EQ(1, into.Count());
  ASSERT_TRUE(into.Find(7, score));
  EXPECT_DOUBLE_EQ(1.0, score);
  ASSERT_TRUE(other.Find(7, score));
  EXPECT_DOUBLE_EQ(2.0, score);  // the other map is not changed

  ASSERT_TRUE(other.Merge(true, other, 1.0));  // into itself
  ASSERT_TRUE(other.Find(7, score));
  EXPECT_DOUBLE_EQ(4.0, score);
}

TEST(IdDoubleMapTest, SortedIdsPageByPage) {
  CQorvIdDoubleMap map;
  map.AddScore(1, 2.0);
  map.AddScore(2, 5.0);
  map.AddScore(3, 2.0);
  CQorvArray<int64_t> page0;
  CQorvArray<int64_t> page1;
  CQorvArray<int64_t> page2;
  ASSERT_TRUE(map.GetSortedIds(false, 0, 2, page0));
  ASSERT_TRUE(map.GetSortedIds(false, 1, 2, page1));
  ASSERT_TRUE(map.GetSortedIds(false, 2, 2, page2));
  ASSERT_EQ(2, page0.Count());
  EXPECT_EQ(2, page0.GetAt(0));
  ASSERT_EQ(1, page1.Count());
  // The tie between 1 and 3 comes out in the map's own order.
  std::vector<int64_t> tieInMapOrder;
  for (const auto& entry : map) {
    if (entry.first != 2) tieInMapOrder.push_back(entry.first);
  }
  EXPECT_EQ(tieInMapOrder, (std::vector<int64_t>{page0.GetAt(1), page1.GetAt(0)}));
  EXPECT_EQ(0, page2.Count());

  CQorvArray<int64_t> ascending;
  ASSERT_TRUE(map.GetSortedIds(true, 0, 0, ascending));
  ASSERT_EQ(3, ascending.Count());
  EXPECT_EQ(2, ascending.GetAt(2));
}

TEST(IdDoubleMapTest, PagingEdges) {
  struct Case {
    int64_t pageIndex;
    int64_t countPerPage;
    std::vector<int64_t> expected;
  };
  CQorvIdDoubleMap map;
  map.AddScore(42, 1.0);
  const Case cases[] = {
      {0, 10, {42}},
      {1, 10, {}},
      {0, 0, {42}},
      {5, -1, {42}},
      {-1, 10, {}},  // a negative page ends before the first row
      {-3, 10, {}},
      {INT64_MAX, INT64_MAX, {}},
      {INT32_MAX, INT32_MAX, {}},
  };
  for (const Case& c : cases) {
    CQorvArray<int64_t> ids;
    ids.Add(99);  // the output is emptied first
    ASSERT_TRUE(map.GetSortedIds(false, c.pageIndex, c.countPerPage, ids));
    EXPECT_EQ(c.expected, ToVector(ids)) << c.pageIndex << " x " << c.countPerPage;
    if (c.pageIndex >= INT32_MIN && c.pageIndex <= INT32_MAX && c.countPerPage >= INT32_MIN &&
        c.countPerPage <= INT32_MAX) {
      // A pager of the same page gives the same window.
      CQorvPager pager;
      pager.SetPageIndex(static_cast<int32_t>(c.pageIndex));
      pager.SetCountPerPage(static_cast<int32_t>(c.countPerPage));
      ids.Add(99);
      ASSERT_TRUE(map.GetSortedIds(false, pager, ids));
      EXPECT_EQ(c.expected, ToVector(ids)) << "pager " << c.pageIndex << " x " << c.countPerPage;
    }
  }
  CQorvIdDoubleMap empty;
  CQorvArray<int64_t> none;
  ASSERT_TRUE(empty.GetSortedIds(false, 0, 10, none));
  EXPECT_EQ(0, none.Count());
}

TEST(IdDoubleMapTest, PagerPagesBestFirstAndKeepsItsSumCount) {
  CQorvIdDoubleMap map;
  map.AddScore(1, 1.0);
  map.AddScore(2, 3.0);
  map.AddScore(3, 2.0);
  CQorvPager pager;
  pager.SetCountPerPage(2);
  pager.SetSumCount(77);
  CQorvArray<int64_t> first;
  ASSERT_TRUE(map.GetSortedIds(false, pager, first));
  pager.SetPageIndex(1);
  CQorvArray<int64_t> second;
  ASSERT_TRUE(map.GetSortedIds(false, pager, second));
  EXPECT_EQ((std::vector<int64_t>{2, 3}), ToVector(first));
  EXPECT_EQ((std::vector<int64_t>{1}), ToVector(second));
  EXPECT_EQ(77, pager.GetSumCount());
}

TEST(IdDoubleMapTest, GetScoreReadsLikeFind) {
  CQorvIdDoubleMap map;
  map.AddScore(5, 1.25);
  double score = -1;
  ASSERT_TRUE(map.GetScore(score, 5));
  EXPECT_DOUBLE_EQ(1.25, score);
  score = -1;
  EXPECT_FALSE(map.GetScore(score, 6));
  EXPECT_DOUBLE_EQ(-1, score);
}

TEST(QuickSortIdScoresTest, StableByScore) {
  std::vector<Item> items = {{1, 3.0}, {2, 1.0}, {3, 3.0}, {4, 2.0}, {5, 1.0}, {6, 3.0}};
  std::vector<Item*> order;
  for (Item& item : items) order.push_back(&item);
  ASSERT_TRUE(QuickSortIdScores(order.data(), static_cast<int32_t>(order.size()),
                                CompareScoreDescending));
  std::vector<int64_t> ids;
  for (Item* item : order) ids.push_back(item->id);
  EXPECT_EQ((std::vector<int64_t>{1, 3, 6, 4, 2, 5}), ids);

  ASSERT_TRUE(QuickSortIdScores(order.data(), static_cast<int32_t>(order.size()),
                                CompareScoreAscending));
  ids.clear();
  for (Item* item : order) ids.push_back(item->id);
  EXPECT_EQ((std::vector<int64_t>{2, 5, 4, 1, 3, 6}), ids);
}

TEST(QuickSortIdScoresTest, OrderedInputAndNotANumber) {
  // Already ordered input of this size exhausted the stack and the memory
  // with a first-item pivot; a stable sort takes it in its stride.
  const int32_t n = 100000;
  std::vector<Item> items;
  for (int32_t i = 0; i < n; ++i) items.push_back({i, static_cast<double>(n - i)});
  items.push_back({-1, std::nan("")});
  std::vector<Item*> order;
  for (Item& item : items) order.push_back(&item);
  ASSERT_TRUE(QuickSortIdScores(order.data(), n + 1, CompareScoreDescending));
  EXPECT_EQ(0, order.front()->id);
  EXPECT_EQ(n - 1, order[n - 1]->id);
  EXPECT_EQ(-1, order.back()->id);  // not a number ranks below every score
  EXPECT_TRUE(QuickSortIdScores(order.data(), 1, CompareScoreDescending));
  EXPECT_TRUE(QuickSortIdScores(nullptr, 0, CompareScoreDescending));
}

TEST(CompareScoreTest, SignsTable) {
  struct Case {
    double a;
    double b;
    int ascending;
  };
  const double nan = std::nan("");
  for (const Case& c : {Case{1, 2, -1}, Case{2, 1, 1}, Case{2, 2, 0}, Case{nan, 1, -1},
                        Case{1, nan, 1}, Case{nan, nan, 0}}) {
    Item a{1, c.a};
    Item b{2, c.b};
    EXPECT_EQ(c.ascending, CompareScoreAscending(a, b)) << c.a << " " << c.b;
    EXPECT_EQ(-c.ascending, CompareScoreDescending(a, b)) << c.a << " " << c.b;
  }
}

TEST(SingleStringMapTest, AddSplitTable) {
  struct Case {
    std::u16string text;
    std::vector<std::u16string> members;
  };
  const Case cases[] = {
      {u"a;b;c", {u"a", u"b", u"c"}},
      {u"a;b;c;", {u"a", u"b", u"c"}},
      {u"a;;b", {u"a"}},
      {u";a", {}},
      {u"", {}},
      {u"$USR;$ART;", {u"$ART", u"$USR"}},
      {u" a ;a", {u" a ", u"a"}},
  };
  for (const Case& c : cases) {
    CQorvSingleStringMap set;
    set.Add(u"old");
    set.AddSplit(c.text, false);
    std::vector<std::u16string> members(set.begin(), set.end());
    std::sort(members.begin(), members.end());
    EXPECT_EQ(c.members, members) << ToUtf8(c.text);
  }
}

TEST(SingleStringMapTest, AddIsExactAndAppendKeeps) {
  CQorvSingleStringMap set;
  EXPECT_TRUE(set.Add(u"$RBT"));
  EXPECT_TRUE(set.Add(u"$RBT"));
  EXPECT_TRUE(set.Add(nullptr));
  EXPECT_EQ(2, set.Count());
  EXPECT_TRUE(set.Contains(u""));
  EXPECT_FALSE(set.Contains(u"$rbt"));
  set.AddSplit(u"$ART;", true);
  EXPECT_TRUE(set.Contains(u"$RBT"));
  EXPECT_TRUE(set.Contains(u"$ART"));
  set.Clear();
  EXPECT_EQ(0, set.Count());
}

namespace {

// A folded stretch of a longer text finds its key without a copy; an
// unfolded one does not (the caller folds first).
TEST(KeywordsMapTest, FindFoldedTakesAlreadyFoldedStretches) {
  CQorvKeywordsMap map;
  map.Add(u"Apple", false, 5, 0);
  std::u16string text = u"an apple pie";
  double weight = 0;
  EXPECT_TRUE(map.FindFolded(std::u16string_view(text).substr(3, 5), weight));
  EXPECT_EQ(5, weight);
  EXPECT_TRUE(map.ContainsFolded(u"apple"));
  EXPECT_FALSE(map.ContainsFolded(u"Apple"));
  EXPECT_FALSE(map.FindFolded(u"appl", weight));
  EXPECT_EQ(0, weight);
}

}  // namespace

// ---- A question's ranking against the algorithm it replaced ----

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

std::vector<RankEntry> ReferencePage(const std::vector<RankEntry>& sums, bool ascending,
                                     int64_t pageIndex, int64_t countPerPage) {
  const int64_t n = static_cast<int64_t>(sums.size());
  int64_t first = 0;
  int64_t end = n;
  if (countPerPage >= 1) {
    first = std::max<int64_t>(0, pageIndex * countPerPage);
    end = std::min(n, std::max<int64_t>(0, (pageIndex + 1) * countPerPage));
  }
  if (first >= end) {
    return {};
  }
  std::vector<RankEntry> ranked(sums);
  const ReferenceRankOrder order{ascending};
  if (end < n) {
    std::nth_element(ranked.begin(), ranked.begin() + end, ranked.end(), order);
  }
  if (first > 0) {
    std::nth_element(ranked.begin(), ranked.begin() + first, ranked.begin() + end, order);
  }
  std::sort(ranked.begin() + first, ranked.begin() + end, order);
  return std::vector<RankEntry>(ranked.begin() + first, ranked.begin() + end);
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

// One generated question: its keywords' score maps and weights.
struct RankQuestion {
  std::vector<std::unique_ptr<CQorvIdDoubleMap>> maps;
  std::vector<double> weights;
  std::vector<CQorvScoreRanker::Keyword> Keywords() const {
    std::vector<CQorvScoreRanker::Keyword> keywords;
    for (size_t i = 0; i < maps.size(); ++i) {
      keywords.push_back({maps[i].get(), weights[i]});
    }
    return keywords;
  }
};

// How a question's ids are spread: within a knowledge base's range (the
// table path), or far apart (the merge path).
enum class RankIds { kDense, kSparse, kExtremes };

// Keyword rows as storage gives them: a row score plus the length term,
// drawn from few values so that many articles tie; weights as the
// extractor makes them (0.1 x L x L x factor x kind, 0.01 for a single
// character, 0.05 x L x L for a similar word), some tiny so that the best
// score stays under the answer threshold.
RankQuestion MakeRankQuestion(std::mt19937_64& random, size_t keywordCount,
                              const std::vector<size_t>& rowChoices, RankIds spread,
                              double weightScale, bool withNan, bool tied) {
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
    std::set<int64_t> ids;
    while (ids.size() < wanted) {
      switch (spread) {
        case RankIds::kDense:
          ids.insert(1 + static_cast<int64_t>(random() % 12000));
          break;
        case RankIds::kSparse:
          ids.insert(static_cast<int64_t>(random() % 4000) * 1000003 - 5000);
          break;
        case RankIds::kExtremes: {
          const int64_t pick[] = {INT64_MIN, INT64_MIN + 1, -7, 0, 3, INT64_MAX - 1, INT64_MAX};
          ids.insert(random() % 3 == 0 ? pick[random() % 7]
                                       : static_cast<int64_t>(random() % 50) - 25);
          break;
        }
      }
    }
    auto map = std::make_unique<CQorvIdDoubleMap>();
    for (int64_t id : ids) {
      double score = tied ? 1.0 : 0.0 + (kRowScores[random() % std::size(kRowScores)] + lengthTerm);
      if (withNan && random() % 97 == 0) {
        score = std::nan("");
      }
      map->AddScore(id, score);
    }
    question.maps.push_back(std::move(map));
    const double kind = kKinds[random() % std::size(kKinds)];
    const int form = static_cast<int>(random() % 3);
    const double size = static_cast<double>(length);
    const double weight = form == 0   ? 0.01
                          : form == 1 ? 0.1 * size * size * kind
                                      : 0.1 * 0.5 * size * size * kind;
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
    bool withNan;
    bool tied = false;
  };
  const Shape shapes[] = {
      {"one keyword of one row", 20, {1}, {1}, RankIds::kDense, false},
      {"one keyword of 10,000 rows", 6, {1}, {10000}, RankIds::kDense, false},
      {"many keywords of one row", 20, {2, 5, 30}, {1}, RankIds::kDense, false},
      {"many keywords of 10,000 rows", 4, {3, 12}, {10000}, RankIds::kDense, false},
      {"mixed sizes", 40, {2, 3, 7, 25}, {1, 2, 40, 900, 10000}, RankIds::kDense, false},
      {"mixed sizes, ids far apart", 30, {1, 2, 7, 25}, {1, 3, 300, 4000}, RankIds::kSparse,
       false},
      {"ids at the ends of the range", 30, {1, 2, 6}, {1, 5, 60}, RankIds::kExtremes, false},
      {"scores that are not numbers", 20, {1, 4, 9}, {50, 700}, RankIds::kDense, true},
      {"every row the same score", 12, {1, 2, 6}, {3, 80, 2000}, RankIds::kDense, false, true},
      {"every row the same, ids far apart", 6, {2, 6}, {3, 80}, RankIds::kSparse, false, true},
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
      RankQuestion question =
          MakeRankQuestion(random, keywordCount, shape.rowChoices, shape.spread, scale,
                           shape.withNan, shape.tied);
      std::vector<RankEntry> sums;
      for (size_t k = 0; k < question.maps.size(); ++k) {
        ReferenceMergeOne(sums, *question.maps[k], question.weights[k]);
      }
      const std::vector<RankEntry> best = ReferencePage(sums, false, 0, 1);
      (best.empty() || !(best[0].second >= 0.5) ? unanswered : answered)++;
      for (const Window& window : windows) {
        std::vector<RankEntry> page = {{99, 99.0}};  // emptied first
        int64_t scored = -1;
        ASSERT_TRUE(ranker.Rank(question.Keywords(), window.ascending, window.pageIndex,
                                window.countPerPage, page, scored));
        ASSERT_EQ(static_cast<int64_t>(sums.size()), scored) << shape.what << " #" << q;
        ASSERT_EQ(RankBits(ReferencePage(sums, window.ascending, window.pageIndex,
                                         window.countPerPage)),
                  RankBits(page))
            << shape.what << " #" << q << ", page " << window.pageIndex << " x "
            << window.countPerPage << (window.ascending ? " ascending" : "");
      }
    }
  }
  // Both kinds of question were asked.
  EXPECT_GT(answered, 40);
  EXPECT_GT(unanswered, 40);
}

// Sums of several terms depend on their order in the last bits: the
// ranker adds each id's terms in the keywords' order, as the merge did.
// Figures: 0.1 + 0.2 = 0.30000000000000004 and + 0.3 gives
// 0.6000000000000001, while 0.3 + 0.2 = 0.5 and + 0.1 gives 0.6.
TEST(ScoreRankerTest, AddsTermsInTheKeywordsOrder) {
  CQorvIdDoubleMap a;
  CQorvIdDoubleMap b;
  CQorvIdDoubleMap c;
  a.AddScore(5, 0.1);
  b.AddScore(5, 0.2);
  c.AddScore(5, 0.3);
  for (int64_t far : {int64_t{6}, int64_t{5} + (int64_t{1} << 40)}) {  // table, then merge
    CQorvIdDoubleMap d;
    d.AddScore(far, 1e-9);
    CQorvScoreRanker ranker;
    std::vector<RankEntry> page;
    int64_t scored = 0;
    ASSERT_TRUE(ranker.Rank({{&a, 1}, {&b, 1}, {&c, 1}, {&d, 1}}, false, 0, 10, page, scored));
    ASSERT_EQ(2u, page.size());
    EXPECT_EQ(0.6000000000000001, page[0].second) << far;
    ASSERT_TRUE(ranker.Rank({{&c, 1}, {&b, 1}, {&a, 1}, {&d, 1}}, false, 0, 10, page, scored));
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
    CQorvIdDoubleMap first;
    CQorvIdDoubleMap second;
    first.AddScore(50 + far, 1.0);
    first.AddScore(60 + far, 1.0);
    second.AddScore(10, 1.0);
    second.AddScore(20, 1.0);
    CQorvScoreRanker ranker;
    std::vector<RankEntry> page;
    int64_t scored = 0;
    ASSERT_TRUE(ranker.Rank({{&first, 2}, {&second, 2}}, false, 0, 2, page, scored));
    EXPECT_EQ((std::vector<RankEntry>{{10, 2.0}, {20, 2.0}}), page) << far;
    EXPECT_EQ(4, scored);
    ASSERT_TRUE(ranker.Rank({{&first, 2}, {&second, 2}}, false, 1, 2, page, scored));
    EXPECT_EQ((std::vector<RankEntry>{{50 + far, 2.0}, {60 + far, 2.0}}), page) << far;
  }
  CQorvIdDoubleMap one;
  for (int64_t id : {9, 3, 7, 1}) {
    one.AddScore(id, 0.5);
  }
  CQorvScoreRanker ranker;
  std::vector<RankEntry> page;
  int64_t scored = 0;
  ASSERT_TRUE(ranker.Rank({{&one, 1}}, false, 0, 3, page, scored));
  EXPECT_EQ((std::vector<RankEntry>{{1, 0.5}, {3, 0.5}, {7, 0.5}}), page);
}

// No keyword, or only keywords without rows: nothing is scored.
TEST(ScoreRankerTest, NoRowsScoreNothing) {
  CQorvIdDoubleMap empty;
  CQorvScoreRanker ranker;
  std::vector<RankEntry> page = {{1, 1.0}};
  int64_t scored = 7;
  ASSERT_TRUE(ranker.Rank({}, false, 0, 10, page, scored));
  EXPECT_TRUE(page.empty());
  EXPECT_EQ(0, scored);
  ASSERT_TRUE(ranker.Rank({{&empty, 1}, {&empty, 2}}, false, 0, 0, page, scored));
  EXPECT_TRUE(page.empty());
  EXPECT_EQ(0, scored);
}
