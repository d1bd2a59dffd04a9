#include "dbserver/engine/engine_caches.h"

#include <new>

namespace {

// What the nodes of an entry take besides its key and scores: the table's
// node with its hash, the list's node, and the scores' own object with its
// shared count.
constexpr int64_t kKeywordEntryNodeBytes =
    128 + 32 + static_cast<int64_t>(sizeof(CQorvKeywordScores));

}  // namespace

int64_t CRobotKeywordCache::EntryBytes(size_t keyUnits, size_t scoreBytes) {
  const int64_t key =
      static_cast<int64_t>(sizeof(std::u16string) + keyUnits * sizeof(char16_t));
  return 2 * key + kKeywordEntryNodeBytes + static_cast<int64_t>(scoreBytes);
}

void CRobotKeywordCache::SetByteLimit(int64_t bytes) {
  CQorvAutoLock hold(m_lock);
  m_byteLimit = bytes;
  EvictLocked();
}

int64_t CRobotKeywordCache::GetByteLimit() {
  CQorvAutoLock hold(m_lock);
  return m_byteLimit;
}

bool CRobotKeywordCache::MergeCached(const std::u16string& keyword, CQorvIdDoubleMap& scores,
                                     double factor, bool& found) {
  CQorvAutoLock hold(m_lock);
  auto entry = m_items.find(keyword);
  found = entry != m_items.end();
  if (!found) {
    return true;
  }
  m_order.splice(m_order.begin(), m_order, entry->second.position);
  CQorvIdDoubleMap cached;
  return entry->second.scores->CopyTo(cached) && scores.Merge(true, cached, factor);
}

std::shared_ptr<const CQorvKeywordScores> CRobotKeywordCache::FindCached(
    const std::u16string& keyword) {
  CQorvAutoLock hold(m_lock);
  auto entry = m_items.find(keyword);
  if (entry == m_items.end()) {
    return nullptr;
  }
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
  const int64_t rows = scores->Count();
  const int64_t bytes = EntryBytes(keyword.size(), scores->GetBytes());
  CQorvAutoLock hold(m_lock);
  if (epoch != m_epoch) {
    return false;
  }
  if (m_byteLimit > 0 && bytes > m_byteLimit) {
    return false;
  }
  try {
    DropLocked(keyword);
    m_order.push_front(keyword);
    try {
      m_items.emplace(keyword, Entry{std::move(scores), m_order.begin(), bytes});
    } catch (...) {
      m_order.pop_front();
      throw;
    }
  } catch (const std::bad_alloc&) {
    return false;
  }
  m_bytes += bytes;
  m_rows += rows;
  EvictLocked();
  return true;
}

void CRobotKeywordCache::Drop(const std::u16string& keyword) {
  CQorvAutoLock hold(m_lock);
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
  m_order.erase(entry->second.position);
  m_items.erase(entry);
}

void CRobotKeywordCache::EvictLocked() {
  while (m_byteLimit > 0 && m_bytes > m_byteLimit && !m_order.empty()) {
    auto entry = m_items.find(m_order.back());
    if (entry != m_items.end()) {
      ForgetLocked(entry->second);
      m_items.erase(entry);
    }
    m_order.pop_back();
  }
}

// ---- Rankers ----

std::unique_ptr<CQorvScoreRanker> CRobotRankerPool::Borrow() {
  {
    CQorvAutoLock hold(m_lock);
    if (!m_kept.empty()) {
      std::unique_ptr<CQorvScoreRanker> ranker = std::move(m_kept.back());
      m_kept.pop_back();
      m_keptBytes -= ranker->GetBufferBytes();
      return ranker;
    }
  }
  return std::unique_ptr<CQorvScoreRanker>(new (std::nothrow) CQorvScoreRanker());
}

void CRobotRankerPool::GiveBack(std::unique_ptr<CQorvScoreRanker> ranker) {
  if (!ranker) {
    return;
  }
  const size_t bytes = ranker->GetBufferBytes();
  CQorvAutoLock hold(m_lock);
  if (bytes > kKeptBytes - m_keptBytes) {
    return;
  }
  try {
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
