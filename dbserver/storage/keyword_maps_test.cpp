/*
 * Tests the keyword map (ASCII-only folding, accumulation, cursor ending, word-list loading in
 * four encodings), the 64-bit length square, the id map (adding, setting, merging, paged ranking
 * with edge windows), the score comparators and the stable sort, and the ";"-split text set. The
 * Entries helper walks a keyword map with its cursor and collects the result into an ordered
 * std::map, so comparisons do not depend on hash order. WriteBytes writes raw bytes so each test
 * controls the exact encoding on disk.
 */
#include "dbserver/storage/keyword_maps.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <fstream>
#include <map>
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
  // The walk stops when GetCurrent returns false, which happens at the end or after any change to
  // the map.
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
  // "Apple" folds to the stored "apple" and accumulates 2 x 0.1, so the weight becomes 5 + 0.2 =
  // 5.2 under the single folded key.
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
  // A zero weight with accumulation leaves 5; no accumulation leaves 5; accumulating 3 x 0.5 gives
  // 5 + 1.5 = 6.5.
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
  // The capital T folds while the non-ASCII letters stay as they are, so this lookup matches.
  EXPECT_TRUE(map.Contains(u"\u00e9T\u00e9"));
  EXPECT_FALSE(map.Contains(u"\u00c9t\u00e9"));  // Été: É is not folded
  // Starting at 7 shows that a miss resets the output weight to 0.
  double weight = 7;
  EXPECT_FALSE(map.Find(u"missing", weight));
  EXPECT_EQ(0, weight);
}

TEST(KeywordsMapTest, EmptyTextAddsNothing) {
  CQorvKeywordsMap map;
  EXPECT_TRUE(map.Add(u"", false, 1, 1));
  // A null pointer is treated as an empty text: true, with nothing added.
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
  // Remove does not recompute the largest weight; it stays stale until the next UpdateMaxWeight.
  EXPECT_EQ(3, map.GetMaxWeight());  // only UpdateMaxWeight changes it
  map.UpdateMaxWeight();
  EXPECT_EQ(2, map.GetMaxWeight());
  map.Clear();
  EXPECT_EQ(0, map.Count());
  EXPECT_EQ(2, map.GetMaxWeight());
  map.UpdateMaxWeight();
  EXPECT_EQ(0, map.GetMaxWeight());

  // A lone negative weight seeds the maximum, so the result is -4 rather than 0.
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
  // Inserting a new key bumps the change count, which ends the open cursor.
  map.Add(u"three", false, 3, 1);
  EXPECT_TRUE(map.IsEnd());
  std::u16string text = u"x";
  double weight = 9;
  EXPECT_FALSE(map.GetCurrent(text, weight));
  EXPECT_EQ(u"", text);
  EXPECT_EQ(0, weight);
  // Entries restarts with First, so it sees all three keys after the change.
  EXPECT_EQ(3u, Entries(map).size());
}

TEST(KeywordsMapTest, LoadFromFileInEveryEncoding) {
  TestTempFolder folder;
  ASSERT_TRUE(folder.IsValid());
  // The comment line is skipped, "  hello  " is trimmed to weight 5, the blank line between the CR
  // LF pairs is skipped, "World" folds to "world" (5), and the tab before the last word is trimmed
  // (4 units); the final CR ends the last line.
  const std::string body = ";;; comment\r\n  hello  \r\n\r\nWorld\n\tcaf\xC3\xA9\r";
  std::string utf16le = "\xFF\xFE";
  std::string utf16be = "\xFE\xFF";
  // Each UTF-16 unit is written low byte first for little-endian and high byte first for
  // big-endian, after the matching mark.
  for (char16_t unit : u";;; comment\r\n  hello  \r\n\r\nWorld\n\tcaf\u00e9\r") {
    utf16le.push_back(static_cast<char>(unit & 0xFF));
    utf16le.push_back(static_cast<char>(unit >> 8));
    utf16be.push_back(static_cast<char>(unit >> 8));
    utf16be.push_back(static_cast<char>(unit & 0xFF));
  }
  const std::map<std::u16string, double> expected = {
      {u"hello", 5}, {u"world", 5}, {u"caf\u00e9", 4}};
  // The variants are no mark, a UTF-8 mark, UTF-16 little-endian and UTF-16 big-endian; each must
  // yield the same three entries.
  for (const std::string& bytes : {body, "\xEF\xBB\xBF" + body, utf16le, utf16be}) {
    WriteBytes(folder.Bytes("words.txt"), bytes);
    CQorvKeywordsMap map;
    // "old" must disappear because append is false.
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
  // With append set, "keep" survives. "ONE" folds onto "one" and, without accumulation, keeps the
  // first weight of 3.
  ASSERT_TRUE(map.LoadFromFile(folder.Text("a.txt"), true, u";;;"));
  EXPECT_EQ((std::map<std::u16string, double>{{u"keep", 9}, {u"one", 3}}), Entries(map));
}

TEST(KeywordsMapTest, LoadFromMissingFileFailsAfterClearing) {
  TestTempFolder folder;
  CQorvKeywordsMap map;
  map.Add(u"gone", false, 4, 1);
  // The map is cleared before the read fails, so the prior entry is gone.
  EXPECT_FALSE(map.LoadFromFile(folder.Text("missing.txt"), false, u";;;"));
  EXPECT_EQ(0, map.Count());
}

TEST(KeywordLengthSquareTest, WorksBeyondTheInt32Range) {
  EXPECT_EQ(0, KeywordLengthSquare(0));
  EXPECT_EQ(4, KeywordLengthSquare(2));
  // 2.5e9 exceeds the int32 range; the result is exact only because the multiply is done in 64
  // bits.
  EXPECT_EQ(50000.0 * 50000.0, KeywordLengthSquare(50000));
}

TEST(IdDoubleMapTest, AddScoreFindAndMerge) {
  CQorvIdDoubleMap map;
  map.AddScore(7, 1.5);
  map.AddScore(7, 1.5);
  double score = -1;
  ASSERT_TRUE(map.Find(7, score));
  // Two adds of 1.5 sum to 3.
  EXPECT_DOUBLE_EQ(3.0, score);
  score = -1;
  EXPECT_FALSE(map.Find(8, score));
  // Unlike the keyword map's Find, a miss here leaves the output untouched at -1.
  EXPECT_EQ(-1, score);

  CQorvIdDoubleMap other;
  other.AddScore(7, 2.0);
  CQorvIdDoubleMap into;
  into.AddScore(7, 1.0);
  into.AddScore(9, 4.0);
  ASSERT_TRUE(into.Merge(true, other, 0.5));
  ASSERT_TRUE(into.Find(7, score));
  // id 7 becomes 1 + 2 x 0.5 = 2; id 9, which is absent from the other map, keeps 4.
  EXPECT_DOUBLE_EQ(2.0, score);
  ASSERT_TRUE(into.Find(9, score));
  EXPECT_DOUBLE_EQ(4.0, score);

  ASSERT_TRUE(into.Merge(false, other, 0.5));
  // Without append, only the other map's id remains, scaled to 2 x 0.5 = 1.
  EXPECT_EQ(1, into.Count());
  ASSERT_TRUE(into.Find(7, score));
  EXPECT_DOUBLE_EQ(1.0, score);
  ASSERT_TRUE(other.Find(7, score));
  EXPECT_DOUBLE_EQ(2.0, score);  // the other map is not changed

  ASSERT_TRUE(other.Merge(true, other, 1.0));  // into itself
  ASSERT_TRUE(other.Find(7, score));
  // Merging a map into itself gives 2 + 2 x 1 = 4.
  EXPECT_DOUBLE_EQ(4.0, score);
}

// SetScore keeps the score's bits: a zero with its sign, where AddScore
// adds to 0 (0 + -0 is 0).
TEST(IdDoubleMapTest, SetScoreKeepsTheBits) {
  CQorvIdDoubleMap map;
  map.SetScore(9, -0.0);
  map.SetScore(3, 2.5);
  map.SetScore(9, -0.0);
  map.AddScore(4, -0.0);
  // Setting id 9 twice keeps a single entry, so the ids are 3, 4 and 9.
  ASSERT_EQ(3, map.Count());
  double score = 1;
  ASSERT_TRUE(map.Find(9, score));
  EXPECT_TRUE(std::signbit(score));
  ASSERT_TRUE(map.Find(4, score));
  EXPECT_FALSE(std::signbit(score));
  map.SetScore(3, 1.0);
  ASSERT_TRUE(map.Find(3, score));
  EXPECT_EQ(1.0, score);
  std::vector<int64_t> ids;
  for (const auto& entry : map) {
    ids.push_back(entry.first);
  }
  // The ids were inserted as 9, 3, 4 yet iterate in ascending order, because every insert keeps
  // the array sorted.
  EXPECT_EQ((std::vector<int64_t>{3, 4, 9}), ids);
}

TEST(IdDoubleMapTest, SortedIdsPageByPage) {
  CQorvIdDoubleMap map;
  map.AddScore(1, 2.0);
  map.AddScore(2, 5.0);
  map.AddScore(3, 2.0);
  CQorvArray<int64_t> page0;
  CQorvArray<int64_t> page1;
  CQorvArray<int64_t> page2;
  // Descending, the scores 5, 2, 2 span rows 0-1 and row 2; page index 2 starts at row 4, past the
  // three entries, so it is empty.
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
  // A count of 0 returns every entry; in ascending order the best score, 5 for id 2, comes last at
  // index 2.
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
    // The pager setters take int32_t, so only cases that fit in 32 bits are repeated through a
    // pager.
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
  // Scores 1, 3, 2 for ids 1, 2, 3 rank descending as 2, 3, 1; two per page gives [2, 3] and then
  // [1].
  pager.SetCountPerPage(2);
  pager.SetSumCount(77);
  CQorvArray<int64_t> first;
  ASSERT_TRUE(map.GetSortedIds(false, pager, first));
  pager.SetPageIndex(1);
  CQorvArray<int64_t> second;
  ASSERT_TRUE(map.GetSortedIds(false, pager, second));
  EXPECT_EQ((std::vector<int64_t>{2, 3}), ToVector(first));
  EXPECT_EQ((std::vector<int64_t>{1}), ToVector(second));
  // Paging reads only the index and the count; the sum count of 77 is left as set.
  EXPECT_EQ(77, pager.GetSumCount());
}

TEST(IdDoubleMapTest, GetScoreReadsLikeFind) {
  CQorvIdDoubleMap map;
  map.AddScore(5, 1.25);
  double score = -1;
  // GetScore takes its arguments in the opposite order to Find.
  ASSERT_TRUE(map.GetScore(score, 5));
  EXPECT_DOUBLE_EQ(1.25, score);
  score = -1;
  EXPECT_FALSE(map.GetScore(score, 6));
  EXPECT_DOUBLE_EQ(-1, score);
}

TEST(QuickSortIdScoresTest, StableByScore) {
  // The scores 3.0 (ids 1, 3, 6), 2.0 (id 4) and 1.0 (ids 2, 5) have ties whose input order must
  // survive the sort.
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
  // The ascending pass starts from the descending result, and stability keeps each tie group in
  // its earlier order.
  EXPECT_EQ((std::vector<int64_t>{2, 5, 4, 1, 3, 6}), ids);
}

TEST(QuickSortIdScoresTest, OrderedInputAndNotANumber) {
  // Already ordered input of this size exhausted the stack and the memory
  // with a first-item pivot; a stable sort takes it in its stride.
  const int32_t n = 100000;
  std::vector<Item> items;
  // Scores fall from n to 1, so the input is already in descending order.
  for (int32_t i = 0; i < n; ++i) items.push_back({i, static_cast<double>(n - i)});
  items.push_back({-1, std::nan("")});
  std::vector<Item*> order;
  for (Item& item : items) order.push_back(&item);
  ASSERT_TRUE(QuickSortIdScores(order.data(), n + 1, CompareScoreDescending));
  EXPECT_EQ(0, order.front()->id);
  // Index n - 1 holds id n - 1 with score 1, the smallest number, just above the NaN entry.
  EXPECT_EQ(n - 1, order[n - 1]->id);
  EXPECT_EQ(-1, order.back()->id);  // not a number ranks below every score
  // Counts below 2, and a null array with count 0, return true without touching anything.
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
  // Each row gives the expected ascending sign; descending must give its negation, including the
  // NaN rows.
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
    // The members are sorted because unordered_set iteration order is unspecified.
    std::sort(members.begin(), members.end());
    EXPECT_EQ(c.members, members) << ToUtf8(c.text);
  }
}

TEST(SingleStringMapTest, AddIsExactAndAppendKeeps) {
  CQorvSingleStringMap set;
  EXPECT_TRUE(set.Add(u"$RBT"));
  // A duplicate Add still returns true but leaves the count unchanged.
  EXPECT_TRUE(set.Add(u"$RBT"));
  EXPECT_TRUE(set.Add(nullptr));
  // Null adds the empty text, so the set holds "$RBT" and "".
  EXPECT_EQ(2, set.Count());
  EXPECT_TRUE(set.Contains(u""));
  // Membership is case-sensitive, so the lower-case form is not found.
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
  // The factor has no effect on a new key, so the weight stored is 5 under "apple".
  map.Add(u"Apple", false, 5, 0);
  std::u16string text = u"an apple pie";
  double weight = 0;
  // Characters 3 to 7 of the text spell "apple", which is already lower-case, so the view finds
  // the key without a copy.
  EXPECT_TRUE(map.FindFolded(std::u16string_view(text).substr(3, 5), weight));
  EXPECT_EQ(5, weight);
  EXPECT_TRUE(map.ContainsFolded(u"apple"));
  EXPECT_FALSE(map.ContainsFolded(u"Apple"));
  // A prefix of a key is not a match, and the miss resets the weight to 0.
  EXPECT_FALSE(map.FindFolded(u"appl", weight));
  EXPECT_EQ(0, weight);
}

}  // namespace
