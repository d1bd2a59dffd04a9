/*
 * Find and Store keep the path-keyed map of read files behind one shared_mutex. Find copies the
 * entry under the shared lock, then stats the path with no lock held, and drops a changed entry
 * only under the exclusive lock. Store takes the exclusive lock, replaces any old entry under the
 * path, then evicts until the new one fits. Recency is a number from one shared counter, which
 * each hit and store raises.
 */
#include "webserver/http/web_file_cache.h"

#include <mutex>

bool CQorvStaticFileCache::SameFile(const struct stat& a, const struct stat& b) {
  // Only b must be a regular file, so pass the fresh status second.
  return a.st_dev == b.st_dev && a.st_ino == b.st_ino && a.st_size == b.st_size &&
         a.st_mtim.tv_sec == b.st_mtim.tv_sec && a.st_mtim.tv_nsec == b.st_mtim.tv_nsec &&
         a.st_ctim.tv_sec == b.st_ctim.tv_sec && a.st_ctim.tv_nsec == b.st_ctim.tv_nsec &&
         S_ISREG(b.st_mode);
}

std::shared_ptr<const CQorvStaticFileCache::Entry> CQorvStaticFileCache::Find(
    const std::string& path) {
  std::shared_ptr<const Entry> entry;
  {
    std::shared_lock<std::shared_mutex> hold(m_lock);
    auto found = m_entries.find(path);
    if (found == m_entries.end()) {
      return nullptr;
    }
    entry = found->second;
  }
  struct stat now {};
  // A failed stat, such as for a removed file, also drops the entry.
  if (stat(path.c_str(), &now) == 0 && SameFile(entry->info, now)) {
    entry->lastUsed.store(m_clock.fetch_add(1) + 1, std::memory_order_relaxed);
    return entry;
  }
  std::unique_lock<std::shared_mutex> hold(m_lock);
  auto found = m_entries.find(path);
  // Another thread may have stored a new entry here since the shared lock was released; only this
  // stale one is erased.
  if (found != m_entries.end() && found->second == entry) {
    m_heldBytes -= entry->bytes.size();
    m_entries.erase(found);
  }
  return nullptr;
}

void CQorvStaticFileCache::Store(const std::string& path, std::shared_ptr<Entry> entry) {
  // Only the total budget is checked here; kMaxFileBytes is left to callers.
  if (!entry || entry->bytes.size() > kMaxTotalBytes) {
    return;
  }
  entry->lastUsed.store(m_clock.fetch_add(1) + 1, std::memory_order_relaxed);
  std::unique_lock<std::shared_mutex> hold(m_lock);
  auto found = m_entries.find(path);
  if (found != m_entries.end()) {
    m_heldBytes -= found->second->bytes.size();
    m_entries.erase(found);
  }
  // The loop stops on an empty map, so an entry within kMaxTotalBytes is always kept alone.
  while (!m_entries.empty() &&
         (m_entries.size() >= kMaxEntries || m_heldBytes + entry->bytes.size() > kMaxTotalBytes)) {
    DropOneNoLock();
  }
  try {
    m_heldBytes += entry->bytes.size();
    m_entries.emplace(path, std::move(entry));
  } catch (...) {
    // Not kept: the next request opens the file again.
  }
}

void CQorvStaticFileCache::DropOneNoLock() {
  // The caller ensures the map is not empty; a linear scan finds the smallest lastUsed.
  auto oldest = m_entries.begin();
  for (auto entry = m_entries.begin(); entry != m_entries.end(); ++entry) {
    if (entry->second->lastUsed.load(std::memory_order_relaxed) <
        oldest->second->lastUsed.load(std::memory_order_relaxed)) {
      oldest = entry;
    }
  }
  m_heldBytes -= oldest->second->bytes.size();
  m_entries.erase(oldest);
}

void CQorvStaticFileCache::Clear() {
  std::unique_lock<std::shared_mutex> hold(m_lock);
  m_entries.clear();
  m_heldBytes = 0;
}

size_t CQorvStaticFileCache::Count() {
  std::shared_lock<std::shared_mutex> hold(m_lock);
  return m_entries.size();
}

size_t CQorvStaticFileCache::HeldBytes() {
  std::shared_lock<std::shared_mutex> hold(m_lock);
  return m_heldBytes;
}
