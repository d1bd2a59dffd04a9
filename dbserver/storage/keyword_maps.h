// Small containers that storage and the answering engine share: keyword to
// weight, record id to score (with the sort that orders the ids by score),
// and a set of texts. None of them locks: a map that several threads use
// is kept beside a lock of its owner.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <utility>
#include <vector>

#include "foundation/array.h"
#include "foundation/containers.h"

class CQorvPager;

// The length term of the keyword scores: length x length, worked out in
// 64 bits so that no length overflows it.
double KeywordLengthSquare(int32_t length);

// Keyword to weight. Keys are stored with the letters A-Z lower-cased (no
// other character is folded), and every lookup folds its text the same
// way, so keys compare ignoring ASCII case only. Keys are never empty.
class CQorvKeywordsMap {
public:
  CQorvKeywordsMap() = default;
  virtual ~CQorvKeywordsMap() { Clear(); }
  CQorvKeywordsMap(const CQorvKeywordsMap&) = delete;
  CQorvKeywordsMap& operator=(const CQorvKeywordsMap&) = delete;

  // An empty text adds nothing (true). A new keyword is stored with the
  // weight; a present one gains weight x factor when accumulate is set and
  // the weight is not 0, else keeps its weight. False only when memory
  // runs out (the map is then unchanged).
  bool Add(const std::u16string& text, bool accumulate, double weight, double factor);
  bool AddText(const char16_t* text, bool accumulate, double weight, double factor);
  // The keyword's weight; absent: weight 0 and false.
  bool Find(const std::u16string& text, double& weight) const;
  bool Contains(const std::u16string& text) const;
  // Find for a text whose letters A-Z are already lower-cased: the lookup
  // neither copies nor folds it, so a caller that folded a whole text once
  // can test any stretch of it without allocating.
  bool FindFolded(std::u16string_view folded, double& weight) const;
  bool ContainsFolded(std::u16string_view folded) const;
  void Remove(const std::u16string& text);
  // Removes every entry; the largest weight and the cursor are kept.
  void Clear();
  int32_t Count() const { return static_cast<int32_t>(m_entries.size()); }
  // Iteration over (key, weight) pairs without the cursor, so that several
  // readers may walk one map that nobody changes meanwhile.
  auto begin() const { return m_entries.begin(); }
  auto end() const { return m_entries.end(); }

  // Largest weight := the greatest weight of all entries (0 when empty).
  void UpdateMaxWeight();
  double GetMaxWeight() const { return m_maxWeight; }

  // The one cursor of the map, valid from First until the map changes
  // (a change moves it to the end).
  void First();
  void Next();
  bool IsEnd() const;
  // Key and weight at the cursor; at the end "" and 0, false.
  bool GetCurrent(std::u16string& text, double& weight) const;

  // A word list: unless append the map is cleared first; the file is read
  // as text lines (a byte-order mark selects UTF-8 or UTF-16, none the ANSI
  // code page); each line is trimmed of blanks and control characters,
  // lines that are empty or begin with the comment prefix are skipped, and
  // every other line is added with its length as weight (no accumulation).
  // False when the file cannot be read. UpdateMaxWeight is the caller's.
  bool LoadFromFile(const std::u16string& path, bool append, const std::u16string& commentPrefix);

private:
  using Table = QorvContainers::TextTable<double>;

  Table m_entries;
  double m_maxWeight = 0;
  uint64_t m_changes = 0;
  QorvContainers::Cursor<Table> m_cursor;
};

// Record id to score, kept flat: one array of (id, score) pairs in
// ascending id order, so that merging two maps is one linear pass.
// Iteration (begin/end) goes by ascending id. (A question's ranking sums
// its keywords with CQorvScoreRanker, score_ranker.h.)
class CQorvIdDoubleMap {
public:
  // One (id, score) pair as the sort sees it.
  struct _CQorvIdDoubleForSortItem {
    int64_t id;
    double score;
  };
  using Entry = std::pair<int64_t, double>;
  // One score row to add, with its place in the order the rows were read
  // (the scores of one id are added in that order).
  struct Row {
    int64_t id;
    double score;
    int64_t sequence;
  };

  CQorvIdDoubleMap() = default;
  CQorvIdDoubleMap(const CQorvIdDoubleMap&) = delete;
  CQorvIdDoubleMap& operator=(const CQorvIdDoubleMap&) = delete;

  // Adds the score to the id's score, or inserts the id with it.
  void AddScore(int64_t id, double score);
  // The id's score becomes the score, bit for bit (inserted when missing).
  void SetScore(int64_t id, double score);
  // AddScore for every row, the rows of one id in the order of their
  // sequence numbers, in O(n log n + size); the rows are reordered. False
  // only when memory runs out (the map is then unchanged).
  bool AddScores(std::vector<Row>& rows);
  // The stored score; false (score untouched) when the id is absent.
  bool Find(int64_t id, double& score) const;
  // Find with the score first, as the answering engine calls it.
  bool GetScore(double& score, int64_t id) const { return Find(id, score); }
  // Unless append the map is emptied first; then every entry (id, s) of
  // the other map adds s x factor to this map's entry of the id (inserted
  // when missing). The other map is not changed.
  bool Merge(bool append, const CQorvIdDoubleMap& other, double factor);
  // The ids ordered by score (best first unless ascending; equal scores in
  // the map's order), of the page's window only: rows [page index x count
  // per page, (page index + 1) x count per page) clipped to the number of
  // entries, all of them when the count per page is 0 or less. The output
  // is emptied first; false only when memory runs out.
  bool GetSortedIds(bool ascending, int64_t pageIndex, int64_t countPerPage,
                    CQorvArray<int64_t>& ids) const;
  // The same for the pager's page index and count per page; the pager's
  // sum count is not touched. A map of one entry is paged like any other
  // (its page 1 is empty), so a search's later pages never repeat it.
  bool GetSortedIds(bool ascending, const CQorvPager& pager, CQorvArray<int64_t>& ids) const;
  // The (id, score) pairs of the same window in the same order. Only the
  // ranks up to the window's end are put in order (a partial sort), so a
  // page of ten out of thousands costs far less than sorting them all.
  bool GetSortedPage(bool ascending, int64_t pageIndex, int64_t countPerPage,
                     std::vector<Entry>& page) const;
  void Clear() { m_entries.clear(); }
  int32_t Count() const { return static_cast<int32_t>(m_entries.size()); }

  auto begin() const { return m_entries.begin(); }
  auto end() const { return m_entries.end(); }

private:
  std::vector<Entry> m_entries;
};

using CQorvIdScoreCompare = int (*)(const CQorvIdDoubleMap::_CQorvIdDoubleForSortItem& a,
                                    const CQorvIdDoubleMap::_CQorvIdDoubleForSortItem& b);
// -1, 0 or 1 as the first score is smaller, equal or greater (descending:
// the other way round). A score that is not a number counts as lower than
// every number and equal to another such score, so the order stays total.
int CompareScoreAscending(const CQorvIdDoubleMap::_CQorvIdDoubleForSortItem& a,
                          const CQorvIdDoubleMap::_CQorvIdDoubleForSortItem& b);
int CompareScoreDescending(const CQorvIdDoubleMap::_CQorvIdDoubleForSortItem& a,
                           const CQorvIdDoubleMap::_CQorvIdDoubleForSortItem& b);
// Sorts the array in place by the comparison, stably (items that compare
// equal keep their order), in O(n log n). False only when memory runs out
// (the array is then unchanged).
bool QuickSortIdScores(CQorvIdDoubleMap::_CQorvIdDoubleForSortItem** items, int32_t count,
                       CQorvIdScoreCompare compare);

// A set of texts, compared exactly.
class CQorvSingleStringMap {
public:
  CQorvSingleStringMap() = default;
  CQorvSingleStringMap(const CQorvSingleStringMap&) = delete;
  CQorvSingleStringMap& operator=(const CQorvSingleStringMap&) = delete;

  // A null text counts as empty. True when present or added; false only
  // when memory runs out.
  bool Add(const char16_t* text);
  bool Add(const std::u16string& text);
  bool Contains(const std::u16string& text) const;
  void Clear() { m_members.clear(); }
  int32_t Count() const { return static_cast<int32_t>(m_members.size()); }
  // Unless append the set is cleared; then the parts of the text between
  // ";" separators are added in order, up to the first empty part (so
  // "a;b;" gives a and b, "a;;b" gives a, ";a" nothing). The pieces are not
  // trimmed.
  void AddSplit(const std::u16string& text, bool append);

  auto begin() const { return m_members.begin(); }
  auto end() const { return m_members.end(); }

private:
  std::unordered_set<std::u16string> m_members;
};
