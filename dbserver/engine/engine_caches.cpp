/*
 * Implements the keyword score cache, the ranking cache and the ranker pool, each behind its own
 * lock. Each cache keeps a recency list with the most recently used entry first, and a table whose
 * entries point into that list. A hit moves its node to the front with splice, and eviction takes
 * nodes from the back. Both caches keep a running total of the estimated bytes of their entries.
 * The keyword cache's epoch rises on every drop or clear. The ranking cache follows that epoch and
 * lets go of all its rankings as soon as a newer epoch appears. The pool keeps the rankers it is
 * given back, up to a byte budget, and hands them out again.
 */
#include "dbserver/engine/engine_caches.h"

#include <bit>
#include <iterator>
#include <new>

namespace {

// What the nodes of an entry take besides its key and scores: the table's
// node with its hash, the list's node, and the scores' own object with its
// shared count.
constexpr int64_t kKeywordEntryNodeBytes =
    128 + 32 + static_cast<int64_t>(sizeof(CQorvKeywordScores));

}  // namespace

// The key is counted twice, once for the table and once for the list, each time as a string object
// plus two bytes per unit. The fixed node share and the scores' bytes come on top, so a key with
// no rows still has a cost.
int64_t CRobotKeywordCache::EntryBytes(size_t keyUnits, size_t scoreBytes) {
  const int64_t key =
      static_cast<int64_t>(sizeof(std::u16string) + keyUnits * sizeof(char16_t));
  return 2 * key + kKeywordEntryNodeBytes + static_cast<int64_t>(scoreBytes);
}

// The new limit applies at once: lowering it evicts from the least recently used end until the
// total fits.
void CRobotKeywordCache::SetByteLimit(int64_t bytes) {
  CQorvAutoLock hold(m_lock);
  m_byteLimit = bytes;
  EvictLocked();
}

int64_t CRobotKeywordCache::GetByteLimit() {
  CQorvAutoLock hold(m_lock);
  return m_byteLimit;
}

// found is set on every path. A miss returns true, so the caller can tell a keyword that is not
// cached from a merge that failed.
bool CRobotKeywordCache::MergeCached(const std::u16string& keyword, CQorvIdDoubleMap& scores,
                                     double factor, bool& found) {
  CQorvAutoLock hold(m_lock);
  auto entry = m_items.find(keyword);
  found = entry != m_items.end();
  if (!found) {
    return true;
  }
  // The hit counts as use even when the copy or the merge below fails.
  m_order.splice(m_order.begin(), m_order, entry->second.position);
  CQorvIdDoubleMap cached;
  // The compact scores are first copied out into a plain map and then merged in; the result is
  // false when either step fails.
  return entry->second.scores->CopyTo(cached) && scores.Merge(true, cached, factor);
}

std::shared_ptr<const CQorvKeywordScores> CRobotKeywordCache::FindCached(
    const std::u16string& keyword) {
  CQorvAutoLock hold(m_lock);
  auto entry = m_items.find(keyword);
  if (entry == m_items.end()) {
    return nullptr;
  }
  // The shared pointer keeps the scores alive for the caller even after a later drop or eviction
  // removes the entry.
  m_order.splice(m_order.begin(), m_order, entry->second.position);
  return entry->second.scores;
}

uint64_t CRobotKeywordCache::GetEpoch() {
  CQorvAutoLock hold(m_lock);
  return m_epoch;
}

bool CRobotKeywordCache::Store(const std::u16string& keyword,
                               std::shared_ptr<const CQorvKeywordScores> scores,
                               uint64_t epoch) {
  if (!scores) {
    return false;
  }
  // The row count and size are computed before the lock is taken; the scores are const, so they
  // cannot change in between.
  const int64_t rows = scores->Count();
  const int64_t bytes = EntryBytes(keyword.size(), scores->GetBytes());
  CQorvAutoLock hold(m_lock);
  // Any Drop, DropKeywords or Clear since the caller read epoch has raised m_epoch, so the fill is
  // refused.
  if (epoch != m_epoch) {
    return false;
  }
  // An entry larger than the whole limit would force every other entry out and then itself, so it
  // is never stored. With a limit of 0 or less, any size is stored.
  if (m_byteLimit > 0 && bytes > m_byteLimit) {
    return false;
  }
  try {
    // Storing under a key already present replaces that entry; its bytes and rows are subtracted
    // first, so the totals never count it twice.
    DropLocked(keyword);
    m_order.push_front(keyword);
    // If the table insert throws, the list node just pushed is popped again, so the list and the
    // table stay matched one to one.
    try {
      m_items.emplace(keyword, Entry{std::move(scores), m_order.begin(), bytes});
    } catch (...) {
      m_order.pop_front();
      throw;
    }
  } catch (const std::bad_alloc&) {
    return false;
  }
  // The totals change only after both inserts succeed. Because bytes is at most the limit,
  // eviction stops before it reaches the new entry at the front.
  m_bytes += bytes;
  m_rows += rows;
  EvictLocked();
  return true;
}

void CRobotKeywordCache::Drop(const std::u16string& keyword) {
  CQorvAutoLock hold(m_lock);
  // The epoch rises even when the keyword is not cached, so a fill for it that is already in
  // flight is still refused.
  ++m_epoch;
  DropLocked(keyword);
}

void CRobotKeywordCache::DropKeywords(CQorvKeywordsMap& keywords) {
  CQorvAutoLock hold(m_lock);
  ++m_epoch;
  for (const auto& entry : keywords) {
    DropLocked(entry.first);
  }
}

void CRobotKeywordCache::Clear() {
  CQorvAutoLock hold(m_lock);
  ++m_epoch;
  m_items.clear();
  m_order.clear();
  m_bytes = 0;
  m_rows = 0;
}

int32_t CRobotKeywordCache::Count() {
  CQorvAutoLock hold(m_lock);
  return static_cast<int32_t>(m_items.size());
}

int64_t CRobotKeywordCache::GetByteCount() {
  CQorvAutoLock hold(m_lock);
  return m_bytes;
}

int64_t CRobotKeywordCache::GetRowCount() {
  CQorvAutoLock hold(m_lock);
  return m_rows;
}

void CRobotKeywordCache::ForgetLocked(const Entry& entry) {
  m_bytes -= entry.bytes;
  m_rows -= entry.scores ? entry.scores->Count() : 0;
}

void CRobotKeywordCache::DropLocked(const std::u16string& keyword) {
  auto entry = m_items.find(keyword);
  if (entry == m_items.end()) {
    return;
  }
  ForgetLocked(entry->second);
  // The list node is erased through the entry's iterator before the entry that holds that iterator
  // is erased.
  m_order.erase(entry->second.position);
  m_items.erase(entry);
}

void CRobotKeywordCache::EvictLocked() {
  // The empty check ends the loop if the counted bytes stay above the limit with nothing left to
  // evict.
  while (m_byteLimit > 0 && m_bytes > m_byteLimit && !m_order.empty()) {
    auto entry = m_items.find(m_order.back());
    if (entry != m_items.end()) {
      ForgetLocked(entry->second);
      m_items.erase(entry);
    }
    // The node at the back is popped whether or not its key was found in the table.
    m_order.pop_back();
  }
}

// ---- Rankings ----

namespace {

// What the nodes of a ranking take besides its key's and page's arrays: the
// list's node with the entry and the index's node with its hash.
constexpr int64_t kRankEntryNodeBytes = 32 + 80 + 64;

// The 64 bits of a number as four units of a key.
void AppendKeyBits(std::u16string& key, uint64_t bits) {
  // The low 16 bits come first: for example, 5 gives the units 5, 0, 0, 0.
  for (int shift = 0; shift < 64; shift += 16) {
    key.push_back(static_cast<char16_t>((bits >> shift) & 0xFFFF));
  }
}

}  // namespace

bool CRobotRankCache::MakeKey(const CQorvKeywordsMap& keywords, bool ascending, bool counted,
                              int64_t pageIndex, int64_t countPerPage, std::u16string& key) {
  key.clear();
  try {
    // 10 units cover the two flag units and the four units each for the page index and the count
    // per page; each keyword adds its own units plus 4 for its length and 4 for its weight.
    size_t units = 10;
    for (const auto& entry : keywords) {
      units += entry.first.size() + 8;
    }
    key.reserve(units);
    // Each keyword as its length, its units and its weight's bits, so that
    // no two lists of keywords give one key.
    for (const auto& entry : keywords) {
      // For example, the keyword "ab" adds 2, 0, 0, 0, then 'a' and 'b', then its weight's four
      // units. The length prefix keeps "ab" followed by "c" apart from "a" followed by "bc".
      AppendKeyBits(key, entry.first.size());
      key.append(entry.first);
      AppendKeyBits(key, std::bit_cast<uint64_t>(entry.second));
    }
    key.push_back(ascending ? u'a' : u'd');
    key.push_back(counted ? u'c' : u'-');
    AppendKeyBits(key, static_cast<uint64_t>(pageIndex));
    AppendKeyBits(key, static_cast<uint64_t>(countPerPage));
  } catch (const std::bad_alloc&) {
    // On failure the key is left empty, never half built.
    key.clear();
    return false;
  }
  return true;
}

// The key is counted only once, since the index views the entry's own key.
int64_t CRobotRankCache::EntryBytes(size_t keyUnits, size_t pageEntries) {
  return kRankEntryNodeBytes + static_cast<int64_t>(sizeof(Ranking)) +
         static_cast<int64_t>(keyUnits * sizeof(char16_t)) +
         static_cast<int64_t>(pageEntries * sizeof(CQorvIdDoubleMap::Entry));
}

// Example: with the cache at epoch 3, a Find with epoch 4 clears every entry and moves the cache
// to 4, and a later Store with epoch 3 is refused.
bool CRobotRankCache::MeetEpochLocked(uint64_t epoch) {
  if (epoch < m_epoch) {
    return false;
  }
  if (epoch > m_epoch) {
    ClearLocked();
    m_epoch = epoch;
  }
  return true;
}

bool CRobotRankCache::Find(std::u16string_view key, std::vector<CQorvIdDoubleMap::Entry>& page,
                           int64_t& scored, uint64_t& epoch) {
  // epoch is set even when nothing is found, so the caller can store its new ranking under it.
  epoch = m_keywords.GetEpoch();
  CQorvAutoLock hold(m_lock);
  if (!MeetEpochLocked(epoch)) {
    return false;
  }
  auto found = m_index.find(key);
  if (found == m_index.end()) {
    return false;
  }
  const Ranking& ranking = *found->second;
  try {
    page.assign(ranking.page.begin(), ranking.page.end());
  } catch (const std::bad_alloc&) {
    return false;
  }
  scored = ranking.scored;
  m_order.splice(m_order.begin(), m_order, found->second);
  // Only rankings actually returned are counted as hits.
  ++m_hits;
  return true;
}

bool CRobotRankCache::Store(std::u16string key, const std::vector<CQorvIdDoubleMap::Entry>& page,
                            int64_t scored, uint64_t epoch) {
  const int64_t bytes = EntryBytes(key.size(), page.size());
  // With the default limit of 8 MiB, an entry over 1,048,576 bytes is refused; a limit of 0 or
  // less refuses every entry.
  if (m_entryLimit <= 0 || m_byteLimit <= 0 || bytes > m_byteLimit / 8) {
    return false;
  }
  // Checked before the lock is taken (the keyword cache's lock is never
  // held with this one): when the epoch moves after the check, the entry
  // is stored under an epoch no later Find names, and goes at the next
  // newer one.
  if (m_keywords.GetEpoch() != epoch) {
    return false;
  }
  try {
    // The ranking is built in a one-node list outside the lock, so copying the page allocates
    // without holding the lock; the node is then spliced in without another copy.
    Order fresh;
    fresh.push_back(Ranking{std::move(key), std::vector<CQorvIdDoubleMap::Entry>(page), scored,
                            bytes});
    CQorvAutoLock hold(m_lock);
    if (!MeetEpochLocked(epoch)) {
      return false;
    }
    // Any entry already under the key is erased first, so the index never holds a key twice.
    auto found = m_index.find(fresh.front().key);
    if (found != m_index.end()) {
      EraseLocked(found->second);
    }
    m_order.splice(m_order.begin(), fresh);
    try {
      // The view points into the list node's key, which stays in place whenever the node is
      // spliced.
      m_index.emplace(std::u16string_view(m_order.front().key), m_order.begin());
    } catch (...) {
      m_order.pop_front();
      throw;
    }
    m_bytes += bytes;
    // The new entry survives this loop: the entry limit is at least 1 and the entry is at most an
    // eighth of the byte limit.
    while (!m_order.empty() && (static_cast<int64_t>(m_order.size()) > m_entryLimit ||
                                m_bytes > m_byteLimit)) {
      EraseLocked(std::prev(m_order.end()));
    }
  } catch (const std::bad_alloc&) {
    return false;
  }
  return true;
}

void CRobotRankCache::EraseLocked(Order::iterator entry) {
  m_bytes -= entry->bytes;
  // The index entry is erased by the key before the node that owns the key's text is freed.
  m_index.erase(std::u16string_view(entry->key));
  m_order.erase(entry);
}

void CRobotRankCache::ClearLocked() {
  m_index.clear();
  m_order.clear();
  m_bytes = 0;
}

// Clearing keeps the epoch and the hit count.
void CRobotRankCache::Clear() {
  CQorvAutoLock hold(m_lock);
  ClearLocked();
}

int32_t CRobotRankCache::Count() {
  CQorvAutoLock hold(m_lock);
  return static_cast<int32_t>(m_order.size());
}

int64_t CRobotRankCache::GetByteCount() {
  CQorvAutoLock hold(m_lock);
  return m_bytes;
}

int64_t CRobotRankCache::GetHitCount() {
  CQorvAutoLock hold(m_lock);
  return m_hits;
}

// ---- Rankers ----

std::unique_ptr<CQorvScoreRanker> CRobotRankerPool::Borrow() {
  {
    CQorvAutoLock hold(m_lock);
    // The ranker taken is the last one kept, which is the most recently given back.
    if (!m_kept.empty()) {
      std::unique_ptr<CQorvScoreRanker> ranker = std::move(m_kept.back());
      m_kept.pop_back();
      m_keptBytes -= ranker->GetBufferBytes();
      return ranker;
    }
  }
  // It is made outside the lock; the nothrow new gives null when memory runs out.
  return std::unique_ptr<CQorvScoreRanker>(new (std::nothrow) CQorvScoreRanker());
}

void CRobotRankerPool::GiveBack(std::unique_ptr<CQorvScoreRanker> ranker) {
  if (!ranker) {
    return;
  }
  const size_t bytes = ranker->GetBufferBytes();
  CQorvAutoLock hold(m_lock);
  // The check stays in range because m_keptBytes never goes past kKeptBytes. Example: with 60 MiB
  // kept, a 5 MiB ranker does not fit in the 4 MiB left and is freed on return.
  if (bytes > kKeptBytes - m_keptBytes) {
    return;
  }
  try {
    // If push_back throws, the ranker is still held here and is freed when the function returns.
    m_kept.push_back(std::move(ranker));
  } catch (const std::bad_alloc&) {
    return;
  }
  m_keptBytes += bytes;
}

int32_t CRobotRankerPool::KeptCount() {
  CQorvAutoLock hold(m_lock);
  return static_cast<int32_t>(m_kept.size());
}
