/*
 * Keeps markup conversions by content under one dictionary version. Find reads under a shared lock
 * and answers only for the memo's current version. Put takes the exclusive lock and empties the
 * memo when a newer version arrives or the character bound would be passed, then adds the entry.
 */
#include "dbserver/engine/markup_memo.h"

#include <mutex>
#include <new>

bool CRobotMarkupMemo::Find(uint64_t version, const std::u16string& content, bool& changed,
                            std::u16string& result) {
  std::shared_lock<std::shared_mutex> hold(m_lock);
  if (version != m_version) {
    return false;
  }
  auto found = m_entries.find(content);
  if (found == m_entries.end()) {
    return false;
  }
  changed = found->second.changed;
  if (changed) {
    result = found->second.result;
  }
  return true;
}

void CRobotMarkupMemo::Put(uint64_t version, const std::u16string& content, bool changed,
                           const std::u16string& result) {
  const size_t chars = content.size() + (changed ? result.size() : 0);
  // Checked before locking: with a bound of 160, an 11-character content exceeds 10 and is
  // dropped.
  if (chars > m_maxChars / 16) {
    return;
  }
  std::unique_lock<std::shared_mutex> hold(m_lock);
  if (version < m_version) {
    return;
  }
  // Reaching the bound restarts the memo from empty instead of evicting entries one by one.
  if (version > m_version || m_chars + chars > m_maxChars) {
    m_entries.clear();
    m_chars = 0;
    m_version = version;
  }
  try {
    Entry entry;
    entry.changed = changed;
    if (changed) {
      entry.result = result;
    }
    // A duplicate content keeps its first result, and its characters are counted only on
    // insertion.
    if (m_entries.emplace(content, std::move(entry)).second) {
      m_chars += chars;
    }
  } catch (const std::bad_alloc&) {
    // Only a later conversion is lost.
  }
}

void CRobotMarkupMemo::Clear() {
  std::unique_lock<std::shared_mutex> hold(m_lock);
  m_entries.clear();
  m_chars = 0;
}

size_t CRobotMarkupMemo::Count() {
  std::shared_lock<std::shared_mutex> hold(m_lock);
  return m_entries.size();
}
