// The small static files the HTTP server has read lately, kept with the
// status they were opened with and their bytes, so that a repeated request
// costs one stat of the path instead of opening the file name by name and
// reading it. Every use compares the file the path names now (device,
// inode, size, modification time and change time, nanoseconds included)
// with the kept one; any difference drops the entry and the file is opened
// and checked afresh. The change time is what no one can set back: a file
// rewritten with the same size and its modification time put back still
// differs in it. Larger files are not kept: each request opens them.
//
// Bounded in entries and in bytes held; when full, the entry used least
// lately gives way. Any thread may use it: lookups share a lock, changes
// take it alone.
#pragma once

#include <sys/stat.h>

#include <atomic>
#include <cstdint>
#include <memory>
#include <shared_mutex>
#include <string>
#include <unordered_map>

class CQorvStaticFileCache {
public:
  struct Entry {
    struct stat info {};       // the file's status when it was read
    std::u16string realPath;   // links resolved
    std::string bytes;         // the content
    mutable std::atomic<uint64_t> lastUsed{0};
  };

  // Bytes of one file kept at most (larger files are not kept), bytes kept
  // in all, entries at most.
  static constexpr size_t kMaxFileBytes = 524288;
  static constexpr size_t kMaxTotalBytes = 32u << 20;
  static constexpr size_t kMaxEntries = 1024;

  // The entry of the path when the path still names that very file
  // (unchanged); else null (a changed entry is dropped).
  std::shared_ptr<const Entry> Find(const std::string& path);
  // Keeps the entry under the path (replacing an older one), making room.
  void Store(const std::string& path, std::shared_ptr<Entry> entry);
  void Clear();
  size_t Count();
  size_t HeldBytes();

  // Whether the status names the same, unchanged regular file.
  static bool SameFile(const struct stat& a, const struct stat& b);

private:
  void DropOneNoLock();

  std::shared_mutex m_lock;
  std::unordered_map<std::string, std::shared_ptr<const Entry>> m_entries;
  size_t m_heldBytes = 0;
  std::atomic<uint64_t> m_clock{0};
};
