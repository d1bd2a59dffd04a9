// Ranking a question's articles: the keyword scores as the keyword cache
// keeps them (CQorvKeywordScores), the sum over a question's keywords and
// the selection of one page of the best (CQorvScoreRanker), and the page
// selection that CQorvIdDoubleMap::GetSortedPage shares.
//
// The order of a page: best first (worst first when ascending) by score,
// a score that is not a number below every number, equal scores by
// ascending id. It is total, so a page holds the same pairs in the same
// order however the ranks were found.
#pragma once

#include <cstdint>
#include <new>
#include <vector>

#include "dbserver/storage/keyword_maps.h"
#include "dbserver/storage/page_window.h"

// A keyword's article scores, held in about 5 bytes an article instead of
// the 16 of a CQorvIdDoubleMap: the ids ascending, each as its distance
// from the lowest (4 bytes; the ids themselves when they lie 2^32 or more
// apart), and each score as its index into the keyword's distinct scores,
// which are few (the rows of a keyword take a handful of weights): 1 byte
// for up to 256 distinct scores, 2 bytes up to 65,536, the scores
// themselves beyond. Every score comes back to its last bit. Built once
// and never changed afterwards, so any number of threads read one.
class CQorvKeywordScores {
public:
  CQorvKeywordScores() = default;
  CQorvKeywordScores(const CQorvKeywordScores&) = delete;
  CQorvKeywordScores& operator=(const CQorvKeywordScores&) = delete;

  // The map's (id, score) pairs; false only when memory runs out (then
  // empty).
  bool Assign(const CQorvIdDoubleMap& scores);
  int32_t Count() const { return m_count; }
  // 0 when empty.
  int64_t GetLowestId() const { return m_lowest; }
  int64_t GetHighestId() const { return m_highest; }
  // The bytes its arrays take (the object itself not counted).
  size_t GetBytes() const;
  // visit(id, score) for every pair, ids ascending.
  template <typename Visit>
  void ForEach(Visit&& visit) const;
  // visit(id, score) for the pairs from the index on whose ids lie below
  // the end (all of them from the index on when unbounded), ids ascending;
  // the index of the first pair not visited.
  template <typename Visit>
  size_t ForEachBelow(size_t from, int64_t end, bool unbounded, Visit&& visit) const;
  // The pair at the index (0 to Count() - 1).
  int64_t IdAt(size_t index) const {
    return m_wide.empty() ? static_cast<int64_t>(static_cast<uint64_t>(m_lowest) + m_near[index])
                          : m_wide[index];
  }
  double ScoreAt(size_t index) const {
    return !m_codes8.empty()    ? m_values[m_codes8[index]]
           : !m_codes16.empty() ? m_values[m_codes16[index]]
                                : m_values[index];
  }
  // The pairs as a map (emptied first); false only when memory runs out.
  bool CopyTo(CQorvIdDoubleMap& map) const;
  // The index of the first pair from the index on whose id is the id or
  // above (Count() when none): a galloping search, so that a walk through
  // ascending ids costs about the log of each step.
  size_t Seek(size_t from, int64_t id) const;
  // Whether every score is a finite number of 0 or more (true when empty),
  // and the largest score (0 when empty).
  bool AllFiniteAndNotNegative() const { return m_finiteNotNegative; }
  double GetMaxScore() const { return m_maxScore; }

private:
  template <typename IdOf, typename Visit>
  void ForEachScore(IdOf idOf, Visit& visit) const;
  template <typename Below, typename IdOf, typename Visit>
  size_t ForEachScoreWhile(size_t from, Below below, IdOf idOf, Visit& visit) const;

  int32_t m_count = 0;
  int64_t m_lowest = 0;
  int64_t m_highest = 0;
  bool m_finiteNotNegative = true;
  double m_maxScore = 0;
  std::vector<uint32_t> m_near;  // id - lowest, when every id is that near
  std::vector<int64_t> m_wide;   // else the ids
  std::vector<uint8_t> m_codes8;
  std::vector<uint16_t> m_codes16;
  // The distinct scores the codes index, or (no codes) every score.
  std::vector<double> m_values;
};

template <typename Visit>
void CQorvKeywordScores::ForEach(Visit&& visit) const {
  if (m_wide.empty()) {
    const uint32_t* const near = m_near.data();
    const uint64_t lowest = static_cast<uint64_t>(m_lowest);
    ForEachScore([near, lowest](size_t i) { return static_cast<int64_t>(lowest + near[i]); },
                 visit);
  } else {
    const int64_t* const wide = m_wide.data();
    ForEachScore([wide](size_t i) { return wide[i]; }, visit);
  }
}

template <typename IdOf, typename Visit>
void CQorvKeywordScores::ForEachScore(IdOf idOf, Visit& visit) const {
  const size_t count = static_cast<size_t>(m_count);
  const double* const values = m_values.data();
  if (!m_codes8.empty()) {
    const uint8_t* const codes = m_codes8.data();
    for (size_t i = 0; i < count; ++i) {
      visit(idOf(i), values[codes[i]]);
    }
  } else if (!m_codes16.empty()) {
    const uint16_t* const codes = m_codes16.data();
    for (size_t i = 0; i < count; ++i) {
      visit(idOf(i), values[codes[i]]);
    }
  } else {
    for (size_t i = 0; i < count; ++i) {
      visit(idOf(i), values[i]);
    }
  }
}

template <typename Visit>
size_t CQorvKeywordScores::ForEachBelow(size_t from, int64_t end, bool unbounded,
                                        Visit&& visit) const {
  if (!unbounded && end <= m_lowest) {
    return from;
  }
  if (m_wide.empty()) {
    const uint32_t* const near = m_near.data();
    const uint64_t lowest = static_cast<uint64_t>(m_lowest);
    // Below the end: a distance below the end's distance (beyond 32 bits
    // every distance is).
    const uint64_t limit = unbounded ? UINT64_MAX : static_cast<uint64_t>(end) - lowest;
    return ForEachScoreWhile(
        from, [near, limit](size_t i) { return near[i] < limit; },
        [near, lowest](size_t i) { return static_cast<int64_t>(lowest + near[i]); }, visit);
  }
  const int64_t* const wide = m_wide.data();
  return ForEachScoreWhile(
      from, [wide, end, unbounded](size_t i) { return unbounded || wide[i] < end; },
      [wide](size_t i) { return wide[i]; }, visit);
}

template <typename Below, typename IdOf, typename Visit>
size_t CQorvKeywordScores::ForEachScoreWhile(size_t from, Below below, IdOf idOf,
                                             Visit& visit) const {
  const size_t count = static_cast<size_t>(m_count);
  const double* const values = m_values.data();
  size_t i = from;
  if (!m_codes8.empty()) {
    const uint8_t* const codes = m_codes8.data();
    for (; i < count && below(i); ++i) {
      visit(idOf(i), values[codes[i]]);
    }
  } else if (!m_codes16.empty()) {
    const uint16_t* const codes = m_codes16.data();
    for (; i < count && below(i); ++i) {
      visit(idOf(i), values[codes[i]]);
    }
  } else {
    for (; i < count && below(i); ++i) {
      visit(idOf(i), values[i]);
    }
  }
  return i;
}

// The scores of a question's articles and the page of the best of them.
// An article's score is the sum, over the question's keywords, of the
// keyword's score of it times the keyword's weight: exactly the number
// that CQorvIdDoubleMap::Merge(true, keyword scores, weight) leaves,
// keyword after keyword from an empty map (an id's first term alone, each
// later term added to the sum so far, in the keywords' order), so every
// score keeps its last bit. The sums take one pass over each keyword's
// rows, and the page's ranks are selected without ordering, or copying,
// what is not on the page.
//
// The ranker keeps its buffers from one ranking to the next, so a warm
// ranker allocates nothing; one ranker serves one thread at a time.
class CQorvScoreRanker {
public:
  struct Keyword {
    const CQorvKeywordScores* scores;
    double weight;
  };

  // scored := the number of distinct ids of the keywords; page := the
  // (id, score) pairs of the window [page index x count per page, (page
  // index + 1) x count per page) of all of them in the page order, all
  // when the count per page is 0 or less. False only when memory runs out
  // (page empty, scored 0).
  bool Rank(const std::vector<Keyword>& keywords, bool ascending, int64_t pageIndex,
            int64_t countPerPage, std::vector<CQorvIdDoubleMap::Entry>& page, int64_t& scored);
  // The page of the count best (page index 0, best first) as Rank gives
  // it, without the count scored, which lets it pass over most rows: per
  // keyword its largest term is known, and the keywords whose largest
  // terms together stay below a score that count articles already reach
  // are only looked up for the articles the others make likely, never
  // summed in full. The same pairs in the same order, every score to its
  // last bit, as Rank: where that bound is not sound (a weight or score
  // below 0, or not a finite number) or would save little, it is Rank.
  // False only when memory runs out (page empty).
  bool RankBest(const std::vector<Keyword>& keywords, int64_t count,
                std::vector<CQorvIdDoubleMap::Entry>& page);
  // The rankings RankBest pruned (the others it ranked in full).
  int64_t GetPrunedCount() const { return m_pruned; }
  // The bytes the kept buffers take.
  size_t GetBufferBytes() const;

  // RankBest ranks in full unless the keywords it passes over hold at
  // least this share of the rows.
  static constexpr double kPruneRowShare = 0.5;
  // It sums the keywords of the largest terms until the others' largest
  // terms together stay below this share of the page's floor.
  static constexpr double kSumUntilShare = 0.5;
  // The relative slack of its bounds: far above the rounding of any sum
  // of fewer than a million terms, so a bound never passes over an
  // article that could reach the page.
  static constexpr double kBoundSlack = 1e-9;

  // Keywords whose ids all lie within this span are summed in a table
  // indexed by id (8 bytes an id of the span); wider ones by a merge of
  // the keywords' id orders.
  static constexpr uint64_t kDenseIdSpan = uint64_t{1} << 20;
  // The table is worked through in blocks of this many ids, every keyword's
  // rows of one block before the next block's, so that the block's part of
  // the table stays in the processor's nearest cache.
  static constexpr uint64_t kTableBlockIds = 4096;

private:
  void SumByTable(const std::vector<Keyword>& keywords, int64_t lowestId, uint64_t span,
                  size_t rows);
  void SumByMerge(const std::vector<Keyword>& keywords, size_t rows);
  // Room for count sums at the start of m_sums (grown, never shrunk, so
  // that a warm ranker neither allocates nor clears it).
  CQorvIdDoubleMap::Entry* SumsRoom(size_t count);
  // The sums of the keywords (of any order) into m_sums, by table or by
  // merge as their ids lie; false when no keyword has a row.
  bool SumAll(const std::vector<Keyword>& keywords);
  // The exact score of each id of m_ids (ascending, distinct) as Rank sums
  // it, into m_exact.
  void ScoreExactly(const std::vector<Keyword>& keywords);
  // RankBest's pruned ranking; false when it does not apply (then nothing
  // is decided and Rank runs).
  bool RankBestPruned(const std::vector<Keyword>& keywords, size_t count,
                      std::vector<CQorvIdDoubleMap::Entry>& page);

  // Table path: the sum of the id at id - lowest id, or the mark of no
  // sum (a bit pattern no sum can take; every entry holds it between
  // rankings), and the places written, in the order first written.
  std::vector<uint64_t> m_table;
  std::vector<uint32_t> m_written;
  std::vector<size_t> m_positions;  // each keyword's next row
  // The sums of a ranking: the first m_sumCount entries.
  std::vector<CQorvIdDoubleMap::Entry> m_sums;
  size_t m_sumCount = 0;
  std::vector<CQorvIdDoubleMap::Entry> m_heap;
  struct MergeCursor {
    const CQorvKeywordScores* scores;
    size_t at;
    double weight;
    size_t keyword;
    int64_t id;
  };
  std::vector<MergeCursor> m_cursors;
  // RankBest: the keywords by largest term, the subset summed, the ids to
  // score exactly and their scores, each keyword's place in a walk.
  std::vector<size_t> m_byMax;
  std::vector<Keyword> m_summed;
  std::vector<int64_t> m_ids;
  std::vector<CQorvIdDoubleMap::Entry> m_exact;
  std::vector<size_t> m_at;
  std::vector<double> m_rest;
  std::vector<size_t> m_restRows;
  int64_t m_pruned = 0;
};

// The page's window of the n pairs visited by walk(offer) (walk calls
// offer(entry) once for every pair), in the page order, into page: a
// window ending far before the last rank is kept in a heap of its end's
// size, with most pairs passed over by one comparison; a wider one is
// selected from a copy in buffer. heap and buffer are the caller's, so
// that they are reused. False only when memory runs out (page empty).
template <typename Walk>
bool QorvSelectPage(size_t n, Walk walk, bool ascending, const QorvPageWindow& window,
                    std::vector<CQorvIdDoubleMap::Entry>& heap,
                    std::vector<CQorvIdDoubleMap::Entry>& buffer,
                    std::vector<CQorvIdDoubleMap::Entry>& page);

namespace QorvRankDetail {

// Whether a ranks before b in the page order.
struct RankOrder {
  bool ascending;
  bool operator()(const CQorvIdDoubleMap::Entry& a, const CQorvIdDoubleMap::Entry& b) const;
};

// The page's ranks clipped to the n pairs ranked: [first, end).
struct RankWindow {
  size_t first;
  size_t end;
};
RankWindow ClipWindow(const QorvPageWindow& window, size_t n);
bool UsesBoundedHeap(const RankWindow& window, size_t n);

// The best window.end pairs offered, kept in a heap whose top is the worst
// of them.
class BoundedHeap {
public:
  BoundedHeap(const RankOrder& order, const RankWindow& window,
              std::vector<CQorvIdDoubleMap::Entry>& heap);
  void Offer(const CQorvIdDoubleMap::Entry& entry) {
    if (m_heap.size() < m_window.end) {
      Push(entry);
    } else if (Beats(entry)) {
      Replace(entry);
    }
  }
  void Finish(std::vector<CQorvIdDoubleMap::Entry>& page);

private:
  // Best first, most entries rank below the worst kept: a lower score,
  // or one that is not a number, is passed over with one comparison.
  bool Beats(const CQorvIdDoubleMap::Entry& entry) const {
    const double worst = m_heap.front().second;
    if (!m_order.ascending && worst == worst && !(entry.second >= worst)) {
      return false;
    }
    return m_order(entry, m_heap.front());
  }
  void Push(const CQorvIdDoubleMap::Entry& entry);
  void Replace(const CQorvIdDoubleMap::Entry& entry);

  RankOrder m_order;
  RankWindow m_window;
  std::vector<CQorvIdDoubleMap::Entry>& m_heap;
};

// The window's ranks of the pairs [begin, last), reordering them.
void SelectInPlace(CQorvIdDoubleMap::Entry* begin, CQorvIdDoubleMap::Entry* last,
                   const RankOrder& order, const RankWindow& window,
                   std::vector<CQorvIdDoubleMap::Entry>& page);

}  // namespace QorvRankDetail

template <typename Walk>
bool QorvSelectPage(size_t n, Walk walk, bool ascending, const QorvPageWindow& pageWindow,
                    std::vector<CQorvIdDoubleMap::Entry>& heap,
                    std::vector<CQorvIdDoubleMap::Entry>& buffer,
                    std::vector<CQorvIdDoubleMap::Entry>& page) {
  using namespace QorvRankDetail;
  page.clear();
  const RankWindow window = ClipWindow(pageWindow, n);
  if (window.first >= window.end) {
    return true;
  }
  const RankOrder order{ascending};
  try {
    if (UsesBoundedHeap(window, n)) {
      BoundedHeap best(order, window, heap);
      walk([&best](const CQorvIdDoubleMap::Entry& entry) { best.Offer(entry); });
      best.Finish(page);
    } else {
      buffer.clear();
      buffer.reserve(n);
      walk([&buffer](const CQorvIdDoubleMap::Entry& entry) { buffer.push_back(entry); });
      SelectInPlace(buffer.data(), buffer.data() + buffer.size(), order, window, page);
    }
  } catch (const std::bad_alloc&) {
    page.clear();
    return false;
  }
  return true;
}
