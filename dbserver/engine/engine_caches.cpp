#include "dbserver/engine/engine_caches.h"

#include <new>

void CRobotKeywordCache::SetRowLimit(int64_t rows) {
  CQorvAutoLock hold(m_lock);
  m_rowLimit = rows;
  EvictLocked();
}

int64_t CRobotKeywordCache::GetRowLimit() {
  CQorvAutoLock hold(m_lock);
  return m_rowLimit;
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
  return scores.Merge(true, *entry->second.scores, factor);
}

uint64_t CRobotKeywordCache::GetEpoch() {
  CQorvAutoLock hold(m_lock);
  return m_epoch;
}

bool CRobotKeywordCache::Store(const std::u16string& keyword,
                               std::unique_ptr<CQorvIdDoubleMap> scores, uint64_t epoch) {
  if (!scores) {
    return false;
  }
  CQorvAutoLock hold(m_lock);
  if (epoch != m_epoch) {
    return false;
  }
  int64_t rows = static_cast<int64_t>(scores->Count()) + 1;
  if (m_rowLimit > 0 && rows > m_rowLimit) {
    return false;
  }
  try {
    DropLocked(keyword);
    m_order.push_front(keyword);
    try {
      m_items.emplace(keyword, Entry{std::move(scores), m_order.begin(), rows});
    } catch (...) {
      m_order.pop_front();
      throw;
    }
  } catch (const std::bad_alloc&) {
    return false;
  }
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
  m_rows = 0;
}

int32_t CRobotKeywordCache::Count() {
  CQorvAutoLock hold(m_lock);
  return static_cast<int32_t>(m_items.size());
}

int64_t CRobotKeywordCache::GetRowCount() {
  CQorvAutoLock hold(m_lock);
  return m_rows;
}

void CRobotKeywordCache::DropLocked(const std::u16string& keyword) {
  auto entry = m_items.find(keyword);
  if (entry == m_items.end()) {
    return;
  }
  m_rows -= entry->second.rows;
  m_order.erase(entry->second.position);
  m_items.erase(entry);
}

void CRobotKeywordCache::EvictLocked() {
  while (m_rowLimit > 0 && m_rows > m_rowLimit && !m_order.empty()) {
    auto entry = m_items.find(m_order.back());
    if (entry != m_items.end()) {
      m_rows -= entry->second.rows;
      m_items.erase(entry);
    }
    m_order.pop_back();
  }
}
