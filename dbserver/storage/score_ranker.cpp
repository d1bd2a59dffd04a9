#include "dbserver/storage/score_ranker.h"

#include <algorithm>
#include <bit>
#include <cmath>
#include <limits>

// ---- A keyword's scores ----

bool CQorvKeywordScores::Assign(const CQorvIdDoubleMap& scores) {
  m_count = 0;
  m_lowest = 0;
  m_highest = 0;
  m_finiteNotNegative = true;
  m_maxScore = 0;
  m_near.clear();
  m_wide.clear();
  m_codes8.clear();
  m_codes16.clear();
  m_values.clear();
  const size_t count = static_cast<size_t>(scores.Count());
  if (count == 0) {
    return true;
  }
  try {
    const int64_t lowest = scores.begin()->first;
    const int64_t highest = (scores.end() - 1)->first;
    if (static_cast<uint64_t>(highest) - static_cast<uint64_t>(lowest) <=
        std::numeric_limits<uint32_t>::max()) {
      m_near.reserve(count);
      for (const CQorvIdDoubleMap::Entry& entry : scores) {
        m_near.push_back(
            static_cast<uint32_t>(static_cast<uint64_t>(entry.first) - static_cast<uint64_t>(lowest)));
      }
    } else {
      m_wide.reserve(count);
      for (const CQorvIdDoubleMap::Entry& entry : scores) {
        m_wide.push_back(entry.first);
      }
    }
    // The distinct scores by their bits (so -0 and 0, or two payloads of
    // not-a-number, stay apart), in the order of their bits.
    std::vector<uint64_t> distinct;
    distinct.reserve(count);
    for (const CQorvIdDoubleMap::Entry& entry : scores) {
      distinct.push_back(std::bit_cast<uint64_t>(entry.second));
    }
    std::sort(distinct.begin(), distinct.end());
    distinct.erase(std::unique(distinct.begin(), distinct.end()), distinct.end());
    const auto codeOf = [&distinct](double score) {
      return static_cast<size_t>(
          std::lower_bound(distinct.begin(), distinct.end(), std::bit_cast<uint64_t>(score)) -
          distinct.begin());
    };
    if (distinct.size() <= 256) {
      m_codes8.reserve(count);
      for (const CQorvIdDoubleMap::Entry& entry : scores) {
        m_codes8.push_back(static_cast<uint8_t>(codeOf(entry.second)));
      }
    } else if (distinct.size() <= 65536) {
      m_codes16.reserve(count);
      for (const CQorvIdDoubleMap::Entry& entry : scores) {
        m_codes16.push_back(static_cast<uint16_t>(codeOf(entry.second)));
      }
    }
    if (m_codes8.empty() && m_codes16.empty()) {
      m_values.reserve(count);
      for (const CQorvIdDoubleMap::Entry& entry : scores) {
        m_values.push_back(entry.second);
      }
    } else {
      m_values.reserve(distinct.size());
      for (uint64_t bits : distinct) {
        m_values.push_back(std::bit_cast<double>(bits));
      }
    }
    m_count = static_cast<int32_t>(count);
    m_lowest = lowest;
    m_highest = highest;
    for (const CQorvIdDoubleMap::Entry& entry : scores) {
      if (!(entry.second >= 0) || !std::isfinite(entry.second)) {
        m_finiteNotNegative = false;
      } else if (entry.second > m_maxScore) {
        m_maxScore = entry.second;
      }
    }
  } catch (const std::bad_alloc&) {
    m_near.clear();
    m_wide.clear();
    m_codes8.clear();
    m_codes16.clear();
    m_values.clear();
    return false;
  }
  return true;
}

size_t CQorvKeywordScores::GetBytes() const {
  return m_near.capacity() * sizeof(uint32_t) + m_wide.capacity() * sizeof(int64_t) +
         m_codes8.capacity() * sizeof(uint8_t) + m_codes16.capacity() * sizeof(uint16_t) +
         m_values.capacity() * sizeof(double);
}

bool CQorvKeywordScores::CopyTo(CQorvIdDoubleMap& map) const {
  map.Clear();
  try {
    ForEach([&map](int64_t id, double score) { map.SetScore(id, score); });
  } catch (const std::bad_alloc&) {
    map.Clear();
    return false;
  }
  return true;
}

size_t CQorvKeywordScores::Seek(size_t from, int64_t id) const {
  const size_t count = static_cast<size_t>(m_count);
  if (from >= count || IdAt(from) >= id) {
    return from;
  }
  // Steps doubling from the pair below the id until one reaches it, then
  // halving between the last two.
  size_t below = from;
  size_t step = 1;
  size_t above = from + 1;
  while (above < count && IdAt(above) < id) {
    below = above;
    step *= 2;
    above = below + step;
  }
  above = std::min(above, count);
  size_t low = below + 1;
  while (low < above) {
    const size_t middle = low + (above - low) / 2;
    if (IdAt(middle) < id) {
      low = middle + 1;
    } else {
      above = middle;
    }
  }
  return low;
}

// ---- Page selection ----

namespace QorvRankDetail {

bool RankOrder::operator()(const CQorvIdDoubleMap::Entry& a,
                           const CQorvIdDoubleMap::Entry& b) const {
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

RankWindow ClipWindow(const QorvPageWindow& window, size_t n) {
  if (window.unlimited) {
    return {0, n};
  }
  const size_t end = static_cast<size_t>(std::min<int64_t>(static_cast<int64_t>(n), window.end));
  return {static_cast<size_t>(std::min<int64_t>(window.start, static_cast<int64_t>(end))), end};
}

// A window whose end lies far before the last rank is selected with a heap
// of its end's size; a wide one by partitioning the pairs themselves.
constexpr size_t kBoundedHeapRanks = 1024;

bool UsesBoundedHeap(const RankWindow& window, size_t n) {
  return window.end < n && window.end <= kBoundedHeapRanks;
}

BoundedHeap::BoundedHeap(const RankOrder& order, const RankWindow& window,
                         std::vector<CQorvIdDoubleMap::Entry>& heap)
    : m_order(order), m_window(window), m_heap(heap) {
  m_heap.clear();
  m_heap.reserve(window.end);
}

void BoundedHeap::Push(const CQorvIdDoubleMap::Entry& entry) {
  m_heap.push_back(entry);
  std::push_heap(m_heap.begin(), m_heap.end(), m_order);
}

void BoundedHeap::Replace(const CQorvIdDoubleMap::Entry& entry) {
  std::pop_heap(m_heap.begin(), m_heap.end(), m_order);
  m_heap.back() = entry;
  std::push_heap(m_heap.begin(), m_heap.end(), m_order);
}

void BoundedHeap::Finish(std::vector<CQorvIdDoubleMap::Entry>& page) {
  std::sort_heap(m_heap.begin(), m_heap.end(), m_order);
  const size_t first = std::min(m_window.first, m_heap.size());
  page.assign(m_heap.begin() + static_cast<std::ptrdiff_t>(first), m_heap.end());
}

// Those before the window's end split off, then those before its start,
// then only the window sorted.
void SelectInPlace(CQorvIdDoubleMap::Entry* begin, CQorvIdDoubleMap::Entry* last,
                   const RankOrder& order, const RankWindow& window,
                   std::vector<CQorvIdDoubleMap::Entry>& page) {
  CQorvIdDoubleMap::Entry* const first = begin + window.first;
  CQorvIdDoubleMap::Entry* const end = begin + window.end;
  if (end != last) {
    std::nth_element(begin, end, last, order);
  }
  if (first != begin) {
    std::nth_element(begin, first, end, order);
  }
  std::sort(first, end, order);
  page.assign(first, end);
}

}  // namespace QorvRankDetail

// ---- Ranking a question ----

namespace {

// The table's mark of an id without a sum: a signalling not-a-number.
// Arithmetic never yields one (it quiets every not-a-number it passes on),
// so no sum has these bits.
constexpr uint64_t kNoSum = 0x7FF4'0000'0000'0001ULL;

}  // namespace

size_t CQorvScoreRanker::GetBufferBytes() const {
  return m_table.capacity() * sizeof(uint64_t) + m_written.capacity() * sizeof(uint32_t) +
         (m_sums.capacity() + m_heap.capacity()) * sizeof(CQorvIdDoubleMap::Entry) +
         m_positions.capacity() * sizeof(size_t) + m_cursors.capacity() * sizeof(MergeCursor);
}

CQorvIdDoubleMap::Entry* CQorvScoreRanker::SumsRoom(size_t count) {
  if (m_sums.size() < count) {
    m_sums.resize(count);
  }
  return m_sums.data();
}

void CQorvScoreRanker::SumByTable(const std::vector<Keyword>& keywords, int64_t lowestId,
                                  uint64_t span, size_t rows) {
  // Everything that may allocate comes first: once the table is written
  // to, nothing throws before every written place holds the mark again.
  const size_t size = static_cast<size_t>(span) + 1;
  if (m_table.size() < size) {
    m_table.resize(size, kNoSum);
  }
  const size_t most = std::min(rows, size);
  // One place more than the ids: the loop below notes every row's place
  // before it knows whether to keep it.
  if (m_written.size() < most + 1) {
    m_written.resize(most + 1);
  }
  m_positions.assign(keywords.size(), 0);
  CQorvIdDoubleMap::Entry* const sums = SumsRoom(most);
  uint64_t* const table = m_table.data();
  uint32_t* const written = m_written.data();
  size_t count = 0;
  const uint64_t lowest = static_cast<uint64_t>(lowestId);
  const auto add = [table, written, lowest, &count](int64_t id, double term) {
    // Without a branch (whether an id is new follows no pattern): a new id
    // takes its term alone, a summed one the form Merge adds in, this
    // keyword's term plus the sum so far; the place is noted either way
    // and kept only for a new id.
    const size_t place = static_cast<size_t>(static_cast<uint64_t>(id) - lowest);
    const uint64_t before = table[place];
    const uint64_t fresh = before == kNoSum ? 1 : 0;
    const uint64_t alone = std::bit_cast<uint64_t>(term);
    const uint64_t summed = std::bit_cast<uint64_t>(term + std::bit_cast<double>(before));
    table[place] = summed ^ ((alone ^ summed) & (0 - fresh));
    written[count] = static_cast<uint32_t>(place);
    count += fresh;
  };
  size_t done = 0;
  for (uint64_t blockStart = 0; blockStart <= span; blockStart += kTableBlockIds) {
    const bool last = span - blockStart < kTableBlockIds;
    const int64_t blockEnd = last ? 0 : static_cast<int64_t>(lowest + blockStart + kTableBlockIds);
    for (size_t k = 0; k < keywords.size(); ++k) {
      const double weight = keywords[k].weight;
      m_positions[k] = keywords[k].scores->ForEachBelow(
          m_positions[k], blockEnd, last,
          [&add, weight](int64_t id, double score) { add(id, score * weight); });
    }
    // The block's sums, while its part of the table is near at hand.
    for (; done < count; ++done) {
      const size_t place = written[done];
      sums[done] = {static_cast<int64_t>(lowest + place), std::bit_cast<double>(table[place])};
      table[place] = kNoSum;
    }
  }
  m_sumCount = count;
}

void CQorvScoreRanker::SumByMerge(const std::vector<Keyword>& keywords, size_t rows) {
  CQorvIdDoubleMap::Entry* const sums = SumsRoom(rows);
  size_t count = 0;
  m_cursors.clear();
  for (size_t i = 0; i < keywords.size(); ++i) {
    const CQorvKeywordScores& scores = *keywords[i].scores;
    if (scores.Count() > 0) {
      m_cursors.push_back({&scores, 0, keywords[i].weight, i, scores.IdAt(0)});
    }
  }
  // A heap of the keywords' next rows, lowest id first and, for one id, the
  // earlier keyword first: each id's terms come out in the keywords' order.
  const auto later = [](const MergeCursor& a, const MergeCursor& b) {
    return a.id != b.id ? a.id > b.id : a.keyword > b.keyword;
  };
  std::make_heap(m_cursors.begin(), m_cursors.end(), later);
  while (!m_cursors.empty()) {
    std::pop_heap(m_cursors.begin(), m_cursors.end(), later);
    MergeCursor& next = m_cursors.back();
    const int64_t id = next.id;
    const double term = next.scores->ScoreAt(next.at) * next.weight;
    if (count > 0 && sums[count - 1].first == id) {
      sums[count - 1].second = term + sums[count - 1].second;
    } else {
      sums[count++] = {id, term};
    }
    if (++next.at == static_cast<size_t>(next.scores->Count())) {
      m_cursors.pop_back();
    } else {
      next.id = next.scores->IdAt(next.at);
      std::push_heap(m_cursors.begin(), m_cursors.end(), later);
    }
  }
  m_sumCount = count;
}

bool CQorvScoreRanker::SumAll(const std::vector<Keyword>& keywords) {
  m_sumCount = 0;
  size_t nonEmpty = 0;
  size_t rows = 0;
  int64_t lowest = 0;
  int64_t highest = 0;
  for (const Keyword& keyword : keywords) {
    const CQorvKeywordScores& scores = *keyword.scores;
    if (scores.Count() == 0) {
      continue;
    }
    lowest = nonEmpty == 0 ? scores.GetLowestId() : std::min(lowest, scores.GetLowestId());
    highest = nonEmpty == 0 ? scores.GetHighestId() : std::max(highest, scores.GetHighestId());
    rows += static_cast<size_t>(scores.Count());
    ++nonEmpty;
  }
  if (nonEmpty == 0) {
    return false;
  }
  const uint64_t span = static_cast<uint64_t>(highest) - static_cast<uint64_t>(lowest);
  if (span < kDenseIdSpan) {
    SumByTable(keywords, lowest, span, rows);
  } else {
    SumByMerge(keywords, rows);
  }
  return true;
}

bool CQorvScoreRanker::Rank(const std::vector<Keyword>& keywords, bool ascending,
                            int64_t pageIndex, int64_t countPerPage,
                            std::vector<CQorvIdDoubleMap::Entry>& page, int64_t& scored) {
  using namespace QorvRankDetail;
  page.clear();
  scored = 0;
  m_sumCount = 0;
  const QorvPageWindow pageWindow = GetPageWindow(pageIndex, countPerPage);
  try {
    const Keyword* only = nullptr;
    size_t nonEmpty = 0;
    for (const Keyword& keyword : keywords) {
      if (keyword.scores->Count() > 0) {
        only = &keyword;
        ++nonEmpty;
      }
    }
    if (nonEmpty == 0) {
      return true;
    }
    if (nonEmpty == 1) {
      // One keyword: its scores times its weight, as they stand.
      const CQorvKeywordScores& scores = *only->scores;
      const double weight = only->weight;
      scored = scores.Count();
      const auto walk = [&scores, weight](auto offer) {
        scores.ForEach([&offer, weight](int64_t id, double score) {
          offer(CQorvIdDoubleMap::Entry(id, score * weight));
        });
      };
      if (!QorvSelectPage(static_cast<size_t>(scores.Count()), walk, ascending, pageWindow,
                          m_heap, m_sums, page)) {
        scored = 0;
        return false;
      }
      return true;
    }
    SumAll(keywords);
    scored = static_cast<int64_t>(m_sumCount);
    const RankWindow window = ClipWindow(pageWindow, m_sumCount);
    if (window.first < window.end) {
      CQorvIdDoubleMap::Entry* const sums = m_sums.data();
      if (UsesBoundedHeap(window, m_sumCount)) {
        BoundedHeap best(RankOrder{ascending}, window, m_heap);
        for (size_t i = 0; i < m_sumCount; ++i) {
          best.Offer(sums[i]);
        }
        best.Finish(page);
      } else {
        SelectInPlace(sums, sums + m_sumCount, RankOrder{ascending}, window, page);
      }
    }
  } catch (const std::bad_alloc&) {
    page.clear();
    scored = 0;
    m_sumCount = 0;
    return false;
  }
  return true;
}

// ---- The best page, pruned ----

void CQorvScoreRanker::ScoreExactly(const std::vector<Keyword>& keywords) {
  m_at.assign(keywords.size(), 0);
  m_exact.clear();
  m_exact.reserve(m_ids.size());
  for (int64_t id : m_ids) {
    // As Rank sums: the first term alone, each later one added to the sum
    // so far, in the keywords' order.
    double sum = 0;
    bool first = true;
    for (size_t k = 0; k < keywords.size(); ++k) {
      const CQorvKeywordScores& scores = *keywords[k].scores;
      const size_t at = scores.Seek(m_at[k], id);
      m_at[k] = at;
      if (at < static_cast<size_t>(scores.Count()) && scores.IdAt(at) == id) {
        const double term = scores.ScoreAt(at) * keywords[k].weight;
        sum = first ? term : term + sum;
        first = false;
      }
    }
    m_exact.emplace_back(id, sum);
  }
}

bool CQorvScoreRanker::RankBestPruned(const std::vector<Keyword>& keywords, size_t count,
                                      std::vector<CQorvIdDoubleMap::Entry>& page) {
  using namespace QorvRankDetail;
  // Sound only over terms that are finite numbers of 0 or more: then an
  // article's score is at most the sum of its keywords' largest terms
  // (within rounding, which the slack covers).
  const auto largest = [&keywords](size_t k) {
    return keywords[k].scores->GetMaxScore() * keywords[k].weight;
  };
  double total = 0;
  m_byMax.clear();
  for (size_t k = 0; k < keywords.size(); ++k) {
    const CQorvKeywordScores& scores = *keywords[k].scores;
    const double weight = keywords[k].weight;
    if (!(weight >= 0) || !std::isfinite(weight) || !scores.AllFiniteAndNotNegative()) {
      return false;
    }
    if (scores.Count() > 0) {
      total += largest(k);
      m_byMax.push_back(k);
    }
  }
  if (m_byMax.size() < 2 || !std::isfinite(total)) {
    return false;
  }
  std::sort(m_byMax.begin(), m_byMax.end(), [&largest](size_t a, size_t b) {
    const double ta = largest(a);
    const double tb = largest(b);
    return ta != tb ? ta > tb : a < b;
  });
  const size_t n = m_byMax.size();
  // rest(j), restRows(j): the bound and the rows of the keywords from the
  // j-th largest term on.
  std::vector<double>& rest = m_rest;
  std::vector<size_t>& restRows = m_restRows;
  rest.assign(n + 1, 0);
  restRows.assign(n + 1, 0);
  for (size_t j = n; j-- > 0;) {
    rest[j] = rest[j + 1] + largest(m_byMax[j]);
    restRows[j] = restRows[j + 1] + static_cast<size_t>(keywords[m_byMax[j]].scores->Count());
  }
  const auto mayReach = [](double bound, double floor) {
    return bound * (1 + kBoundSlack) >= floor;
  };
  // A first floor: count articles the keywords of the largest terms give
  // (all of a short keyword's, the count best of a long one's), scored
  // exactly; the count-th best of them is a score the page reaches.
  const RankOrder order{false};
  const RankWindow best{0, count};
  m_ids.clear();
  for (size_t j = 0; j < n && m_ids.size() < count; ++j) {
    const CQorvKeywordScores& scores = *keywords[m_byMax[j]].scores;
    if (static_cast<size_t>(scores.Count()) <= count) {
      scores.ForEach([this](int64_t id, double) { m_ids.push_back(id); });
    } else {
      BoundedHeap top(order, best, m_heap);
      scores.ForEach([&top](int64_t id, double score) { top.Offer({id, score}); });
      for (const CQorvIdDoubleMap::Entry& entry : m_heap) {
        m_ids.push_back(entry.first);
      }
    }
    std::sort(m_ids.begin(), m_ids.end());
    m_ids.erase(std::unique(m_ids.begin(), m_ids.end()), m_ids.end());
  }
  if (m_ids.size() < count) {
    return false;
  }
  ScoreExactly(keywords);
  std::nth_element(m_exact.begin(), m_exact.begin() + static_cast<std::ptrdiff_t>(count - 1),
                   m_exact.end(), order);
  double floor = m_exact[count - 1].second;
  // The keywords summed: those of the largest terms, until the others
  // together cannot reach the floor.
  size_t summed = 0;
  while (summed < n && mayReach(rest[summed], floor)) {
    ++summed;
  }
  if (summed == 0 || summed == n) {
    return false;
  }
  // Summing on while the others' bound stays above half the floor leaves
  // far fewer articles to look up, as long as the rows passed over still
  // hold the share that makes pruning worth it.
  const double worth = kPruneRowShare * static_cast<double>(restRows[0]);
  if (static_cast<double>(restRows[summed]) < worth) {
    return false;
  }
  while (summed + 1 < n && rest[summed] > floor * kSumUntilShare &&
         static_cast<double>(restRows[summed + 1]) >= worth) {
    ++summed;
  }
  m_summed.clear();
  for (size_t j = 0; j < summed; ++j) {
    m_summed.push_back(keywords[m_byMax[j]]);
  }
  SumAll(m_summed);
  // A better floor: of the partial sums above it (few), the count best,
  // scored exactly.
  m_exact.clear();
  for (size_t i = 0; i < m_sumCount; ++i) {
    if (m_sums[i].second > floor) {
      m_exact.push_back(m_sums[i]);
    }
  }
  if (m_exact.size() >= count) {
    std::nth_element(m_exact.begin(), m_exact.begin() + static_cast<std::ptrdiff_t>(count - 1),
                     m_exact.end(), order);
    m_ids.clear();
    for (size_t i = 0; i < count; ++i) {
      m_ids.push_back(m_exact[i].first);
    }
    std::sort(m_ids.begin(), m_ids.end());
    ScoreExactly(keywords);
    std::nth_element(m_exact.begin(), m_exact.begin() + static_cast<std::ptrdiff_t>(count - 1),
                     m_exact.end(), order);
    floor = std::max(floor, m_exact[count - 1].second);
  }
  // Every article that may reach the floor, scored exactly: an article
  // none of the summed keywords gives stays below it, and so does one
  // whose partial sum with the others' largest terms does. The others are
  // looked up largest first, each found term replacing its largest, until
  // the bound falls below the floor.
  const double others = rest[summed];
  m_exact.clear();
  for (size_t i = 0; i < m_sumCount; ++i) {
    if (mayReach(m_sums[i].second + others, floor)) {
      m_exact.push_back(m_sums[i]);
    }
  }
  m_sumCount = 0;
  std::sort(m_exact.begin(), m_exact.end(),
            [](const CQorvIdDoubleMap::Entry& a, const CQorvIdDoubleMap::Entry& b) {
              return a.first < b.first;
            });
  m_at.assign(keywords.size(), 0);
  m_ids.clear();
  for (const CQorvIdDoubleMap::Entry& partial : m_exact) {
    const int64_t id = partial.first;
    double found = partial.second;
    bool reaches = true;
    for (size_t j = summed; j < n && reaches; ++j) {
      const size_t k = m_byMax[j];
      const CQorvKeywordScores& scores = *keywords[k].scores;
      const size_t at = scores.Seek(m_at[k], id);
      m_at[k] = at;
      if (at < static_cast<size_t>(scores.Count()) && scores.IdAt(at) == id) {
        found += scores.ScoreAt(at) * keywords[k].weight;
      }
      reaches = mayReach(found + rest[j + 1], floor);
    }
    if (reaches) {
      m_ids.push_back(id);
    }
  }
  ScoreExactly(keywords);
  BoundedHeap top(order, RankWindow{0, std::min(count, m_exact.size())}, m_heap);
  for (const CQorvIdDoubleMap::Entry& entry : m_exact) {
    top.Offer(entry);
  }
  top.Finish(page);
  return true;
}

bool CQorvScoreRanker::RankBest(const std::vector<Keyword>& keywords, int64_t count,
                                std::vector<CQorvIdDoubleMap::Entry>& page) {
  page.clear();
  if (count > 0 && count <= static_cast<int64_t>(QorvRankDetail::kBoundedHeapRanks)) {
    try {
      if (RankBestPruned(keywords, static_cast<size_t>(count), page)) {
        ++m_pruned;
        return true;
      }
    } catch (const std::bad_alloc&) {
      page.clear();
      m_sumCount = 0;
      return false;
    }
  }
  page.clear();
  int64_t scored = 0;
  return Rank(keywords, false, 0, count, page, scored);
}
