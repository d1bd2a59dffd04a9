#include "dbserver/storage/keyword_maps.h"

#include <algorithm>
#include <bit>
#include <cmath>
#include <new>
#include <vector>

#include "dbserver/storage/page_window.h"
#include "foundation/pager.h"
#include "foundation/stream.h"
#include "foundation/strings.h"

namespace {

std::u16string Folded(std::u16string_view text) {
  std::u16string folded(text);
  CQorvStrings::LowerCaseAscii(folded);
  return folded;
}

// The text of a whole file: a byte-order mark selects UTF-8 or UTF-16
// (either byte order); without one the bytes are in the ANSI code page.
bool ReadTextFile(const std::u16string& path, std::u16string& text) {
  CQorvStream stream;
  if (!stream.LoadFromFile(path)) {
    return false;
  }
  const uint8_t* bytes = stream.data;
  uint32_t size = stream.size;
  text.clear();
  if (size >= 3 && bytes[0] == 0xEF && bytes[1] == 0xBB && bytes[2] == 0xBF) {
    return CQorvStrings::Utf8ToString(reinterpret_cast<const char*>(bytes + 3),
                                      static_cast<int32_t>(size - 3), text);
  }
  if (size >= 2 && ((bytes[0] == 0xFF && bytes[1] == 0xFE) ||
                    (bytes[0] == 0xFE && bytes[1] == 0xFF))) {
    bool littleEndian = bytes[0] == 0xFF;
    text.reserve((size - 2) / 2);
    for (uint32_t i = 2; i + 1 < size; i += 2) {
      uint16_t unit = littleEndian ? static_cast<uint16_t>(bytes[i] | (bytes[i + 1] << 8))
                                   : static_cast<uint16_t>((bytes[i] << 8) | bytes[i + 1]);
      text.push_back(static_cast<char16_t>(unit));
    }
    return true;
  }
  if (size == 0) {
    return true;
  }
  return CQorvStrings::AnsiToString(reinterpret_cast<const char*>(bytes),
                                    static_cast<int32_t>(size), text);
}

}  // namespace

double KeywordLengthSquare(int32_t length) {
  int64_t wide = length;
  return static_cast<double>(wide * wide);
}

// ---- Keyword to weight ----

bool CQorvKeywordsMap::Add(const std::u16string& text, bool accumulate, double weight,
                           double factor) {
  return AddText(text.c_str(), accumulate, weight, factor);
}

bool CQorvKeywordsMap::AddText(const char16_t* text, bool accumulate, double weight,
                               double factor) {
  std::u16string_view view = QorvContainers::TextOf(text);
  if (view.empty()) {
    return true;
  }
  try {
    std::u16string key = Folded(view);
    auto found = m_entries.find(key);
    if (found != m_entries.end()) {
      if (accumulate && weight != 0) {
        found->second += weight * factor;
      }
      return true;
    }
    m_entries.emplace(std::move(key), weight);
  } catch (const std::bad_alloc&) {
    return false;
  }
  ++m_changes;
  return true;
}

bool CQorvKeywordsMap::Find(const std::u16string& text, double& weight) const {
  auto found = m_entries.find(Folded(text));
  if (found == m_entries.end()) {
    weight = 0;
    return false;
  }
  weight = found->second;
  return true;
}

bool CQorvKeywordsMap::Contains(const std::u16string& text) const {
  double ignored = 0;
  return Find(text, ignored);
}

bool CQorvKeywordsMap::FindFolded(std::u16string_view folded, double& weight) const {
  auto found = m_entries.find(folded);
  if (found == m_entries.end()) {
    weight = 0;
    return false;
  }
  weight = found->second;
  return true;
}

bool CQorvKeywordsMap::ContainsFolded(std::u16string_view folded) const {
  return m_entries.find(folded) != m_entries.end();
}

void CQorvKeywordsMap::Remove(const std::u16string& text) {
  if (m_entries.erase(Folded(text)) != 0) {
    ++m_changes;
  }
}

void CQorvKeywordsMap::Clear() {
  m_entries.clear();
  ++m_changes;
}

void CQorvKeywordsMap::UpdateMaxWeight() {
  double largest = 0;
  bool first = true;
  for (const auto& entry : m_entries) {
    if (first || entry.second > largest) {
      largest = entry.second;
      first = false;
    }
  }
  m_maxWeight = largest;
}

void CQorvKeywordsMap::First() { m_cursor.First(m_entries, m_changes); }

void CQorvKeywordsMap::Next() { m_cursor.Next(m_changes); }

bool CQorvKeywordsMap::IsEnd() const { return m_cursor.IsEnd(m_changes); }

bool CQorvKeywordsMap::GetCurrent(std::u16string& text, double& weight) const {
  if (IsEnd()) {
    text.clear();
    weight = 0;
    return false;
  }
  text = m_cursor.Current().first;
  weight = m_cursor.Current().second;
  return true;
}

bool CQorvKeywordsMap::LoadFromFile(const std::u16string& path, bool append,
                                    const std::u16string& commentPrefix) {
  if (!append) {
    Clear();
  }
  std::u16string text;
  if (!ReadTextFile(path, text)) {
    return false;
  }
  size_t start = 0;
  while (start <= text.size()) {
    size_t end = text.find_first_of(u"\r\n", start);
    if (end == std::u16string::npos) {
      end = text.size();
    }
    std::u16string line = QorvTrimControls(std::u16string_view(text).substr(start, end - start));
    bool comment = !commentPrefix.empty() && line.compare(0, commentPrefix.size(), commentPrefix) == 0;
    if (!line.empty() && !comment &&
        !AddText(line.c_str(), false, static_cast<double>(line.size()), 1)) {
      return false;
    }
    // A CR LF pair ends one line; the empty piece between them is skipped
    // like any empty line.
    start = end + 1;
  }
  return true;
}

// ---- Id to score ----

namespace {

bool IdBefore(const CQorvIdDoubleMap::Entry& entry, int64_t id) { return entry.first < id; }

// Best first (or worst first when ascending): by score, a score that is not
// a number below every number; equal scores in the map's order, which is
// ascending id. A total order, so a partial sort gives exactly the ranks a
// stable sort of the whole map gives.
struct RankOrder {
  bool ascending;
  bool operator()(const CQorvIdDoubleMap::Entry& a, const CQorvIdDoubleMap::Entry& b) const {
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

// The page's ranks, clipped to the n entries ranked: [first, end).
struct RankWindow {
  size_t first;
  size_t end;
};

RankWindow ClipWindow(const QorvPageWindow& window, size_t n) {
  if (window.unlimited) {
    return {0, n};
  }
  const size_t end = static_cast<size_t>(std::min<int64_t>(static_cast<int64_t>(n), window.end));
  return {static_cast<size_t>(std::min<int64_t>(window.start, static_cast<int64_t>(end))), end};
}

// A window whose end lies far before the last rank is selected with a heap
// of its end's size; a wide one by partitioning the entries themselves.
constexpr size_t kBoundedHeapRanks = 1024;

bool UsesBoundedHeap(const RankWindow& window, size_t n) {
  return window.end < n && window.end <= kBoundedHeapRanks;
}

// The ranks [window.first, window.end) of the entries [begin, end), each
// taken as (id, score x weight) when weighted, in the order: the best
// window.end entries are kept in a heap whose top is the worst of them,
// then sorted. The heap is a buffer of the caller's.
void SelectByHeap(const CQorvIdDoubleMap::Entry* begin, const CQorvIdDoubleMap::Entry* end,
                  double weight, bool weighted, const RankOrder& order, const RankWindow& window,
                  std::vector<CQorvIdDoubleMap::Entry>& heap,
                  std::vector<CQorvIdDoubleMap::Entry>& page) {
  heap.clear();
  heap.reserve(window.end);
  const CQorvIdDoubleMap::Entry* at = begin;
  for (; at != end && heap.size() < window.end; ++at) {
    heap.emplace_back(at->first, weighted ? at->second * weight : at->second);
    std::push_heap(heap.begin(), heap.end(), order);
  }
  for (; at != end; ++at) {
    const CQorvIdDoubleMap::Entry entry(at->first, weighted ? at->second * weight : at->second);
    // Best first, most entries rank below the worst kept: a lower score,
    // or one that is not a number, is passed over with one comparison.
    const double worst = heap.front().second;
    if (!order.ascending && !std::isnan(worst) && !(entry.second >= worst)) {
      continue;
    }
    if (order(entry, heap.front())) {
      std::pop_heap(heap.begin(), heap.end(), order);
      heap.back() = entry;
      std::push_heap(heap.begin(), heap.end(), order);
    }
  }
  std::sort_heap(heap.begin(), heap.end(), order);
  page.assign(heap.begin() + static_cast<std::ptrdiff_t>(window.first), heap.end());
}

// The same ranks by reordering the entries [begin, last): those before the
// window's end split off, then those before its start, then only the
// window sorted.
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

}  // namespace

void CQorvIdDoubleMap::AddScore(int64_t id, double score) {
  if (m_entries.empty() || m_entries.back().first < id) {
    m_entries.emplace_back(id, 0.0);
    m_entries.back().second += score;
    return;
  }
  auto found = std::lower_bound(m_entries.begin(), m_entries.end(), id, IdBefore);
  if (found == m_entries.end() || found->first != id) {
    found = m_entries.emplace(found, id, 0.0);
  }
  found->second += score;
}

bool CQorvIdDoubleMap::AddScores(std::vector<Row>& rows) {
  try {
    std::sort(rows.begin(), rows.end(), [](const Row& a, const Row& b) {
      return a.id != b.id ? a.id < b.id : a.sequence < b.sequence;
    });
    std::vector<Entry> merged;
    merged.reserve(m_entries.size() + rows.size());
    auto old = m_entries.begin();
    for (size_t i = 0; i < rows.size();) {
      const int64_t id = rows[i].id;
      while (old != m_entries.end() && old->first < id) {
        merged.push_back(*old++);
      }
      // The same sums as AddScore row by row: from the stored score, or
      // from 0 for a new id.
      double sum = 0.0;
      if (old != m_entries.end() && old->first == id) {
        sum = old->second;
        ++old;
      }
      for (; i < rows.size() && rows[i].id == id; ++i) {
        sum += rows[i].score;
      }
      merged.emplace_back(id, sum);
    }
    merged.insert(merged.end(), old, m_entries.end());
    m_entries.swap(merged);
  } catch (const std::bad_alloc&) {
    return false;
  }
  return true;
}

bool CQorvIdDoubleMap::Find(int64_t id, double& score) const {
  auto found = std::lower_bound(m_entries.begin(), m_entries.end(), id, IdBefore);
  if (found == m_entries.end() || found->first != id) {
    return false;
  }
  score = found->second;
  return true;
}

bool CQorvIdDoubleMap::Merge(bool append, const CQorvIdDoubleMap& other, double factor) {
  try {
    if (&other == this) {
      // Into itself: every score s becomes s + s x factor (0 + s x factor
      // without append), as adding a copy of the entries would.
      for (Entry& entry : m_entries) {
        entry.second = (append ? entry.second : 0.0) + entry.second * factor;
      }
      return true;
    }
    if (!append || m_entries.empty()) {
      m_entries.clear();
      m_entries.reserve(other.m_entries.size());
      for (const Entry& entry : other.m_entries) {
        m_entries.emplace_back(entry.first, entry.second * factor);
      }
      return true;
    }
    std::vector<Entry> merged;
    merged.reserve(m_entries.size() + other.m_entries.size());
    auto mine = m_entries.begin();
    auto theirs = other.m_entries.begin();
    while (mine != m_entries.end() && theirs != other.m_entries.end()) {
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
    merged.insert(merged.end(), mine, m_entries.end());
    for (; theirs != other.m_entries.end(); ++theirs) {
      merged.emplace_back(theirs->first, theirs->second * factor);
    }
    m_entries.swap(merged);
  } catch (const std::bad_alloc&) {
    return false;
  }
  return true;
}

bool CQorvIdDoubleMap::GetSortedIds(bool ascending, const CQorvPager& pager,
                                    CQorvArray<int64_t>& ids) const {
  return GetSortedIds(ascending, pager.GetPageIndex(), pager.GetCountPerPage(), ids);
}

bool CQorvIdDoubleMap::GetSortedIds(bool ascending, int64_t pageIndex, int64_t countPerPage,
                                    CQorvArray<int64_t>& ids) const {
  ids.Clear();
  std::vector<Entry> page;
  if (!GetSortedPage(ascending, pageIndex, countPerPage, page)) {
    return false;
  }
  for (const Entry& entry : page) {
    if (!ids.Add(entry.first)) {
      ids.Clear();
      return false;
    }
  }
  return true;
}

bool CQorvIdDoubleMap::GetSortedPage(bool ascending, int64_t pageIndex, int64_t countPerPage,
                                     std::vector<Entry>& page) const {
  page.clear();
  const RankWindow window = ClipWindow(GetPageWindow(pageIndex, countPerPage), m_entries.size());
  if (window.first >= window.end) {
    return true;
  }
  const RankOrder order{ascending};
  try {
    if (UsesBoundedHeap(window, m_entries.size())) {
      std::vector<Entry> heap;
      SelectByHeap(m_entries.data(), m_entries.data() + m_entries.size(), 1.0, false, order,
                   window, heap, page);
    } else {
      std::vector<Entry> ranked(m_entries);
      SelectInPlace(ranked.data(), ranked.data() + ranked.size(), order, window, page);
    }
  } catch (const std::bad_alloc&) {
    page.clear();
    return false;
  }
  return true;
}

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
         m_cursors.capacity() * sizeof(MergeCursor);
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
  CQorvIdDoubleMap::Entry* const sums = SumsRoom(most);
  uint64_t* const table = m_table.data();
  uint32_t* const written = m_written.data();
  size_t count = 0;
  const uint64_t lowest = static_cast<uint64_t>(lowestId);
  for (const Keyword& keyword : keywords) {
    const double weight = keyword.weight;
    for (const CQorvIdDoubleMap::Entry& entry : *keyword.scores) {
      // Without a branch (whether an id is new follows no pattern): a new
      // id takes its term alone, a summed one the form Merge adds in, this
      // keyword's term plus the sum so far; the place is noted either way
      // and kept only for a new id.
      const size_t place = static_cast<size_t>(static_cast<uint64_t>(entry.first) - lowest);
      const double term = entry.second * weight;
      const uint64_t before = table[place];
      const bool fresh = before == kNoSum;
      const double sum = term + std::bit_cast<double>(before);
      table[place] = std::bit_cast<uint64_t>(fresh ? term : sum);
      written[count] = static_cast<uint32_t>(place);
      count += fresh ? 1 : 0;
    }
  }
  for (size_t i = 0; i < count; ++i) {
    const size_t place = written[i];
    sums[i] = {static_cast<int64_t>(lowest + place), std::bit_cast<double>(table[place])};
    table[place] = kNoSum;
  }
  m_sumCount = count;
}

CQorvIdDoubleMap::Entry* CQorvScoreRanker::SumsRoom(size_t count) {
  if (m_sums.size() < count) {
    m_sums.resize(count);
  }
  return m_sums.data();
}

void CQorvScoreRanker::SumByMerge(const std::vector<Keyword>& keywords, size_t rows) {
  CQorvIdDoubleMap::Entry* const sums = SumsRoom(rows);
  size_t count = 0;
  m_cursors.clear();
  for (size_t i = 0; i < keywords.size(); ++i) {
    const CQorvIdDoubleMap& scores = *keywords[i].scores;
    if (scores.Count() > 0) {
      m_cursors.push_back({&*scores.begin(), &*scores.begin() + scores.Count(),
                           keywords[i].weight, i});
    }
  }
  // A heap of the keywords' next rows, lowest id first and, for one id, the
  // earlier keyword first: each id's terms come out in the keywords' order.
  const auto later = [](const MergeCursor& a, const MergeCursor& b) {
    return a.at->first != b.at->first ? a.at->first > b.at->first : a.keyword > b.keyword;
  };
  std::make_heap(m_cursors.begin(), m_cursors.end(), later);
  while (!m_cursors.empty()) {
    std::pop_heap(m_cursors.begin(), m_cursors.end(), later);
    MergeCursor& next = m_cursors.back();
    const int64_t id = next.at->first;
    const double term = next.at->second * next.weight;
    if (count > 0 && sums[count - 1].first == id) {
      sums[count - 1].second = term + sums[count - 1].second;
    } else {
      sums[count++] = {id, term};
    }
    if (++next.at == next.end) {
      m_cursors.pop_back();
    } else {
      std::push_heap(m_cursors.begin(), m_cursors.end(), later);
    }
  }
  m_sumCount = count;
}

bool CQorvScoreRanker::Rank(const std::vector<Keyword>& keywords, bool ascending,
                            int64_t pageIndex, int64_t countPerPage,
                            std::vector<CQorvIdDoubleMap::Entry>& page, int64_t& scored) {
  page.clear();
  scored = 0;
  m_sumCount = 0;
  m_heap.clear();
  const RankOrder order{ascending};
  const QorvPageWindow pageWindow = GetPageWindow(pageIndex, countPerPage);
  try {
    const Keyword* only = nullptr;
    size_t nonEmpty = 0;
    size_t rows = 0;
    int64_t lowest = 0;
    int64_t highest = 0;
    for (const Keyword& keyword : keywords) {
      const CQorvIdDoubleMap& scores = *keyword.scores;
      if (scores.Count() == 0) {
        continue;
      }
      const int64_t first = scores.begin()->first;
      const int64_t last = (scores.end() - 1)->first;
      lowest = nonEmpty == 0 ? first : std::min(lowest, first);
      highest = nonEmpty == 0 ? last : std::max(highest, last);
      rows += static_cast<size_t>(scores.Count());
      only = &keyword;
      ++nonEmpty;
    }
    if (nonEmpty == 0) {
      return true;
    }
    if (nonEmpty == 1) {
      // One keyword: its scores times its weight, as they stand.
      const CQorvIdDoubleMap& scores = *only->scores;
      const size_t n = static_cast<size_t>(scores.Count());
      scored = static_cast<int64_t>(n);
      const RankWindow window = ClipWindow(pageWindow, n);
      if (window.first >= window.end) {
        return true;
      }
      const CQorvIdDoubleMap::Entry* begin = &*scores.begin();
      if (UsesBoundedHeap(window, n)) {
        SelectByHeap(begin, begin + n, only->weight, true, order, window, m_heap, page);
        return true;
      }
      CQorvIdDoubleMap::Entry* const sums = SumsRoom(n);
      for (size_t i = 0; i < n; ++i) {
        sums[i] = {begin[i].first, begin[i].second * only->weight};
      }
      m_sumCount = n;
    } else {
      const uint64_t span = static_cast<uint64_t>(highest) - static_cast<uint64_t>(lowest);
      if (span < kDenseIdSpan) {
        SumByTable(keywords, lowest, span, rows);
      } else {
        SumByMerge(keywords, rows);
      }
      scored = static_cast<int64_t>(m_sumCount);
    }
    const RankWindow window = ClipWindow(pageWindow, m_sumCount);
    if (window.first < window.end) {
      CQorvIdDoubleMap::Entry* const sums = m_sums.data();
      if (UsesBoundedHeap(window, m_sumCount)) {
        SelectByHeap(sums, sums + m_sumCount, 1.0, false, order, window, m_heap, page);
      } else {
        SelectInPlace(sums, sums + m_sumCount, order, window, page);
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

int CompareScoreAscending(const CQorvIdDoubleMap::_CQorvIdDoubleForSortItem& a,
                          const CQorvIdDoubleMap::_CQorvIdDoubleForSortItem& b) {
  bool aNumber = !std::isnan(a.score);
  bool bNumber = !std::isnan(b.score);
  if (!aNumber || !bNumber) {
    return aNumber == bNumber ? 0 : (aNumber ? 1 : -1);
  }
  if (a.score < b.score) {
    return -1;
  }
  return a.score > b.score ? 1 : 0;
}

int CompareScoreDescending(const CQorvIdDoubleMap::_CQorvIdDoubleForSortItem& a,
                           const CQorvIdDoubleMap::_CQorvIdDoubleForSortItem& b) {
  return -CompareScoreAscending(a, b);
}

bool QuickSortIdScores(CQorvIdDoubleMap::_CQorvIdDoubleForSortItem** items, int32_t count,
                       CQorvIdScoreCompare compare) {
  if (items == nullptr || count < 2) {
    return true;
  }
  // A stable sort gives exactly the order of a three-way partition around
  // the first item with the equal items kept in input order, without its
  // quadratic depth and scratch memory on input that is already ordered.
  try {
    std::stable_sort(items, items + count,
                     [compare](const CQorvIdDoubleMap::_CQorvIdDoubleForSortItem* a,
                               const CQorvIdDoubleMap::_CQorvIdDoubleForSortItem* b) {
                       return compare(*a, *b) < 0;
                     });
  } catch (const std::bad_alloc&) {
    return false;
  }
  return true;
}

// ---- Set of texts ----

bool CQorvSingleStringMap::Add(const char16_t* text) {
  try {
    m_members.emplace(QorvContainers::TextOf(text));
  } catch (const std::bad_alloc&) {
    return false;
  }
  return true;
}

bool CQorvSingleStringMap::Add(const std::u16string& text) { return Add(text.c_str()); }

bool CQorvSingleStringMap::Contains(const std::u16string& text) const {
  return m_members.count(text) != 0;
}

void CQorvSingleStringMap::AddSplit(const std::u16string& text, bool append) {
  if (!append) {
    Clear();
  }
  std::u16string rest = text;
  std::u16string part;
  std::u16string remainder;
  for (;;) {
    CQorvStrings::SplitFirst(rest, u";", part, remainder);
    if (part.empty()) {
      return;
    }
    Add(part);
    if (remainder.empty()) {
      return;
    }
    rest = remainder;
  }
}
