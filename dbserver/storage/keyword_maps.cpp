/*
 * Implements three containers: a keyword-to-weight hash table whose keys are ASCII-folded on every
 * insert and lookup, an id-to-score map held as a vector sorted by id, and an exact text set. The
 * keyword map counts structural changes in m_changes, and its single cursor, started by First,
 * reads as ended once that count moves. Insertions, removals and Clear therefore end a walk in
 * progress, while weight updates do not. LoadFromFile decodes a file through ReadTextFile and
 * feeds each kept line to AddText. The id map keeps ascending id order through binary-search
 * inserts or linear merges, and GetSortedPage ranks by score only within the requested page
 * window.
 */
#include "dbserver/storage/keyword_maps.h"

#include <algorithm>
#include <cmath>
#include <new>
#include <vector>

#include "dbserver/storage/page_window.h"
#include "dbserver/storage/score_ranker.h"
#include "foundation/pager.h"
#include "foundation/stream.h"
#include "foundation/strings.h"

namespace {

// Returns a folded copy, so the caller's text is untouched; every keyed method except the Folded
// variants goes through it.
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
  // The three mark bytes are skipped and only the remaining size - 3 bytes are converted.
  if (size >= 3 && bytes[0] == 0xEF && bytes[1] == 0xBB && bytes[2] == 0xBF) {
    return CQorvStrings::Utf8ToString(reinterpret_cast<const char*>(bytes + 3),
                                      static_cast<int32_t>(size - 3), text);
  }
  if (size >= 2 && ((bytes[0] == 0xFF && bytes[1] == 0xFE) ||
                    (bytes[0] == 0xFE && bytes[1] == 0xFF))) {
    bool littleEndian = bytes[0] == 0xFF;
    text.reserve((size - 2) / 2);
    // The loop needs two bytes per unit, so an odd trailing byte is dropped: with size 7, units
    // come from bytes 2-3 and 4-5 only, and byte 6 is ignored.
    for (uint32_t i = 2; i + 1 < size; i += 2) {
      uint16_t unit = littleEndian ? static_cast<uint16_t>(bytes[i] | (bytes[i + 1] << 8))
                                   : static_cast<uint16_t>((bytes[i] << 8) | bytes[i + 1]);
      text.push_back(static_cast<char16_t>(unit));
    }
    return true;
  }
  // An empty file with no mark gives empty text and true, without calling the converter.
  if (size == 0) {
    return true;
  }
  return CQorvStrings::AnsiToString(reinterpret_cast<const char*>(bytes),
                                    static_cast<int32_t>(size), text);
}

}  // namespace

// Widening before the multiply matters: 50000 x 50000 = 2.5e9, which exceeds the int32 range but
// fits easily in 64 bits.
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
  // A null pointer counts as empty too (AddText(nullptr) adds nothing in the tests).
  std::u16string_view view = QorvContainers::TextOf(text);
  if (view.empty()) {
    return true;
  }
  try {
    std::u16string key = Folded(view);
    auto found = m_entries.find(key);
    if (found != m_entries.end()) {
      // Example: a stored 5 with weight 2 and factor 0.1 becomes 5 + 0.2 = 5.2; a weight of 0
      // skips the update even when accumulating.
      if (accumulate && weight != 0) {
        found->second += weight * factor;
      }
      // An existing key does not bump m_changes, so a running cursor stays valid when only weights
      // change.
      return true;
    }
    m_entries.emplace(std::move(key), weight);
  } catch (const std::bad_alloc&) {
    return false;
  }
  // Only a newly inserted key counts as a change that ends the cursor.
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

// The view is looked up as given, with no folding, so "Apple" misses a key stored as "apple".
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
  // The change count moves only when a key was actually removed.
  if (m_entries.erase(Folded(text)) != 0) {
    ++m_changes;
  }
}

void CQorvKeywordsMap::Clear() {
  m_entries.clear();
  // Bumped even when the map was already empty, so any cursor ends.
  ++m_changes;
}

void CQorvKeywordsMap::UpdateMaxWeight() {
  double largest = 0;
  // Seeding from the first entry rather than from 0 lets an all-negative map report its real
  // largest weight, for example -4.
  bool first = true;
  for (const auto& entry : m_entries) {
    if (first || entry.second > largest) {
      largest = entry.second;
      first = false;
    }
  }
  m_maxWeight = largest;
}

// The cursor records the current change count; IsEnd compares against it later.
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
    // Clearing happens before the read, so a file that cannot be read still leaves the map empty.
    Clear();
  }
  std::u16string text;
  if (!ReadTextFile(path, text)) {
    return false;
  }
  size_t start = 0;
  // The <= comparison processes the last piece after the final break, or the whole text when there
  // is no break. After end reaches size, start becomes size + 1 and the loop stops.
  while (start <= text.size()) {
    size_t end = text.find_first_of(u"\r\n", start);
    if (end == std::u16string::npos) {
      end = text.size();
    }
    std::u16string line = QorvTrimControls(std::u16string_view(text).substr(start, end - start));
    // Only the first prefix-length characters are compared, so a line shorter than the prefix
    // never matches, and an empty prefix turns comment detection off.
    bool comment = !commentPrefix.empty() && line.compare(0, commentPrefix.size(), commentPrefix) == 0;
    // The weight is the trimmed line's length in UTF-16 units ("  hello  " gives 5). With no
    // accumulation, a repeated keyword keeps its first weight.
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

// The comparator for lower_bound: it finds the first entry whose id is not below the sought one.
bool IdBefore(const CQorvIdDoubleMap::Entry& entry, int64_t id) { return entry.first < id; }

}  // namespace

void CQorvIdDoubleMap::AddScore(int64_t id, double score) {
  // This fast path appends ids that arrive in ascending order. It starts from 0.0 and then adds,
  // as the slow path does, so a -0.0 score is stored as +0.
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

void CQorvIdDoubleMap::SetScore(int64_t id, double score) {
  // The score is stored directly rather than added, so its exact bits, including a zero's sign,
  // are kept.
  if (m_entries.empty() || m_entries.back().first < id) {
    m_entries.emplace_back(id, score);
    return;
  }
  auto found = std::lower_bound(m_entries.begin(), m_entries.end(), id, IdBefore);
  if (found == m_entries.end() || found->first != id) {
    m_entries.emplace(found, id, score);
  } else {
    found->second = score;
  }
}

bool CQorvIdDoubleMap::AddScores(std::vector<Row>& rows) {
  try {
    // Sorting by (id, sequence) groups each id's rows and adds them in reading order, so
    // floating-point sums match a row-by-row AddScore.
    std::sort(rows.begin(), rows.end(), [](const Row& a, const Row& b) {
      return a.id != b.id ? a.id < b.id : a.sequence < b.sequence;
    });
    std::vector<Entry> merged;
    // The reserve covers the worst case, in which every row id is new.
    merged.reserve(m_entries.size() + rows.size());
    auto old = m_entries.begin();
    for (size_t i = 0; i < rows.size();) {
      const int64_t id = rows[i].id;
      // Stored ids smaller than the next row id are copied over unchanged.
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
      // Consumes every row of this id; i then points at the next id's first row.
      for (; i < rows.size() && rows[i].id == id; ++i) {
        sum += rows[i].score;
      }
      merged.emplace_back(id, sum);
    }
    // Stored ids beyond the last row id are appended.
    merged.insert(merged.end(), old, m_entries.end());
    // m_entries changes only here, after all allocations succeed, so a bad_alloc leaves the map
    // untouched.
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
    // This case needs separate handling because the clear below would empty the source before it
    // is read.
    if (&other == this) {
      // Into itself: every score s becomes s + s x factor (0 + s x factor
      // without append), as adding a copy of the entries would.
      for (Entry& entry : m_entries) {
        entry.second = (append ? entry.second : 0.0) + entry.second * factor;
      }
      return true;
    }
    // Without append, or into an empty map, the result is a scaled copy of the other map. That map
    // is already sorted, so the order holds without a merge.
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
        // An id present in both maps gets mine + theirs x factor: stored 1 and other 2 with factor
        // 0.5 give 2.
        merged.emplace_back(mine->first, theirs->second * factor + mine->second);
        ++mine;
        ++theirs;
      }
    }
    // At most one of the two tails is non-empty. Its remaining entries keep their order; the other
    // map's are scaled.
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
  // The output is cleared first; if an Add fails midway it is cleared again, so a caller never
  // sees a partial page.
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
  std::vector<Entry> heap;
  std::vector<Entry> copy;
  // The walk offers every entry in ascending id order to whatever callable the selector passes in;
  // the selector keeps ties in that order.
  const auto walk = [this](auto offer) {
    for (const Entry& entry : m_entries) {
      offer(entry);
    }
  };
  // heap and copy are scratch space for the selector, and the page is filled with the window's
  // (id, score) pairs.
  return QorvSelectPage(m_entries.size(), walk, ascending, GetPageWindow(pageIndex, countPerPage),
                        heap, copy, page);
}

int CompareScoreAscending(const CQorvIdDoubleMap::_CQorvIdDoubleForSortItem& a,
                          const CQorvIdDoubleMap::_CQorvIdDoubleForSortItem& b) {
  // Example: with a a number and b NaN the result is 1, so a ranks above b; two NaNs compare
  // equal.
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
  // Negating swaps only the sign, so NaN ranks below every number in descending order too.
  return -CompareScoreAscending(a, b);
}

bool QuickSortIdScores(CQorvIdDoubleMap::_CQorvIdDoubleForSortItem** items, int32_t count,
                       CQorvIdScoreCompare compare) {
  // With null or fewer than two items there is nothing to order, and this counts as success.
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
                       // Adapts the three-way result to the strict less-than predicate that
                       // stable_sort expects.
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
    // Emplacing an existing text leaves the set unchanged and still returns true.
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
    // Splitting stops at the first empty part, so nothing after ";;" or after a leading ";" is
    // added.
    if (part.empty()) {
      return;
    }
    Add(part);
    if (remainder.empty()) {
      return;
    }
    // The loop continues on the unsplit remainder until it is empty.
    rest = remainder;
  }
}
