// The caches of the answering engine over the knowledge base: records by id
// (articles, talks, users) and article scores by keyword.
//
// Every cache owns copies and hands out copies; each has its own lock, and
// no operation here calls storage. A cache may be bounded: beyond its limit
// the entries used least recently are evicted, which costs only a later
// storage read, never a different result.
#pragma once

#include <cstdint>
#include <functional>
#include <list>
#include <memory>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "dbserver/storage/keyword_maps.h"
#include "dbserver/storage/score_ranker.h"
#include "foundation/array.h"
#include "foundation/containers.h"
#include "foundation/locks.h"

// Id to an owned copy of a record whose class has Assign (CArticleItem,
// CTalkItem, CUserItem).
template <typename T>
class CRobotRecordCache {
public:
  // limit: the most entries kept; 0 or less keeps every entry.
  explicit CRobotRecordCache(int64_t limit = 0) : m_limit(limit) {}
  CRobotRecordCache(const CRobotRecordCache&) = delete;
  CRobotRecordCache& operator=(const CRobotRecordCache&) = delete;

  void SetLimit(int64_t limit) {
    CQorvAutoLock hold(m_lock);
    m_limit = limit;
    EvictLocked();
  }
  int64_t GetLimit() {
    CQorvAutoLock hold(m_lock);
    return m_limit;
  }

  // out takes every field of the cached copy; false when the id is not
  // cached. The entry becomes the most recently used.
  bool GetCopy(int64_t id, T& out) {
    CQorvAutoLock hold(m_lock);
    auto found = m_items.find(id);
    if (found == m_items.end()) {
      return false;
    }
    Touch(found->second);
    out.Assign(*found->second.record);
    return true;
  }

  // The cached copy of the id, else the record readStored(record) fills
  // from storage, which is then cached. False when that read fails.
  template <typename ReadStored>
  bool ReadThrough(int64_t id, T& record, ReadStored readStored) {
    if (GetCopy(id, record)) {
      return true;
    }
    if (!readStored(record)) {
      return false;
    }
    PutCopy(id, record);
    return true;
  }

  bool Contains(int64_t id) {
    CQorvAutoLock hold(m_lock);
    return m_items.count(id) != 0;
  }

  // A copy of the record is cached under the id (replacing an entry held
  // there). A copy that cannot be made is simply not cached.
  void PutCopy(int64_t id, const T& record) {
    try {
      auto copy = std::make_unique<T>();
      copy->Assign(record);
      CQorvAutoLock hold(m_lock);
      auto found = m_items.find(id);
      if (found != m_items.end()) {
        found->second.record = std::move(copy);
        Touch(found->second);
        return;
      }
      m_order.push_front(id);
      try {
        m_items.emplace(id, Entry{std::move(copy), m_order.begin()});
      } catch (...) {
        m_order.pop_front();
        throw;
      }
      EvictLocked();
    } catch (const std::bad_alloc&) {
    }
  }

  // Runs change on the cached copy of the id under the lock; false when
  // the id is not cached.
  bool Update(int64_t id, const std::function<void(T&)>& change) {
    CQorvAutoLock hold(m_lock);
    auto found = m_items.find(id);
    if (found == m_items.end()) {
      return false;
    }
    change(*found->second.record);
    return true;
  }

  bool Remove(int64_t id) {
    CQorvAutoLock hold(m_lock);
    return RemoveLocked(id);
  }
  void RemoveIds(const CQorvArray<int64_t>& ids) {
    CQorvAutoLock hold(m_lock);
    for (int64_t id : ids) {
      RemoveLocked(id);
    }
  }
  // Removes every entry whose record the test picks.
  void RemoveIf(const std::function<bool(const T&)>& test) {
    CQorvAutoLock hold(m_lock);
    for (auto it = m_items.begin(); it != m_items.end();) {
      if (test(*it->second.record)) {
        m_order.erase(it->second.position);
        it = m_items.erase(it);
      } else {
        ++it;
      }
    }
  }
  void Clear() {
    CQorvAutoLock hold(m_lock);
    m_items.clear();
    m_order.clear();
  }
  int32_t Count() {
    CQorvAutoLock hold(m_lock);
    return static_cast<int32_t>(m_items.size());
  }
  CQorvLock& GetLock() { return m_lock; }

private:
  struct Entry {
    std::unique_ptr<T> record;
    std::list<int64_t>::iterator position;
  };

  void Touch(Entry& entry) { m_order.splice(m_order.begin(), m_order, entry.position); }
  bool RemoveLocked(int64_t id) {
    auto found = m_items.find(id);
    if (found == m_items.end()) {
      return false;
    }
    m_order.erase(found->second.position);
    m_items.erase(found);
    return true;
  }
  void EvictLocked() {
    while (m_limit > 0 && static_cast<int64_t>(m_items.size()) > m_limit) {
      m_items.erase(m_order.back());
      m_order.pop_back();
    }
  }

  CQorvLock m_lock;
  std::list<int64_t> m_order;  // most recently used first
  std::unordered_map<int64_t, Entry> m_items;
  int64_t m_limit;
};

// Keyword (as extracted: A-Z lower-cased) to the article scores that the
// keyword index gives it, held compactly (CQorvKeywordScores: about 5
// bytes an article). Bounded by the bytes its entries take: each counts
// its key (held twice, in the table and in the recency list), its scores'
// bytes and a fixed share for the nodes, so that an entry with a long key
// and no rows weighs what it costs (see EntryBytes).
//
// Fills and drops race: a search reads a keyword's rows from storage
// outside the cache's lock while an article change drops entries. A fill
// therefore reads the epoch before its storage read and stores only when
// no drop happened since; otherwise it would put back rows the change has
// just replaced.
class CRobotKeywordCache {
public:
  explicit CRobotKeywordCache(int64_t byteLimit = 0) : m_byteLimit(byteLimit) {}
  CRobotKeywordCache(const CRobotKeywordCache&) = delete;
  CRobotKeywordCache& operator=(const CRobotKeywordCache&) = delete;

  // The bytes an entry is counted for: a key of keyUnits UTF-16 units and
  // scores that hold scoreBytes (CQorvKeywordScores::GetBytes).
  static int64_t EntryBytes(size_t keyUnits, size_t scoreBytes);

  // 0 or less keeps every entry.
  void SetByteLimit(int64_t bytes);
  int64_t GetByteLimit();

  // When the keyword is cached: scores += factor x its scores, found :=
  // true, and the result is the merge's. Otherwise found := false, true.
  bool MergeCached(const std::u16string& keyword, CQorvIdDoubleMap& scores, double factor,
                   bool& found);
  // The keyword's cached scores (the entry becomes the most recently
  // used), null when it is not cached. The scores are never changed once
  // stored, so the caller reads them without the lock; a drop or an
  // eviction only lets go of the cache's share.
  std::shared_ptr<const CQorvKeywordScores> FindCached(const std::u16string& keyword);
  uint64_t GetEpoch();
  // Caches the scores under the keyword unless a drop happened after
  // epoch was read or the entry alone passes the limit; true when stored.
  // Nobody may change the scores afterwards.
  bool Store(const std::u16string& keyword, std::shared_ptr<const CQorvKeywordScores> scores,
             uint64_t epoch);
  void Drop(const std::u16string& keyword);
  // Drops every keyword of the map (its cursor is used).
  void DropKeywords(CQorvKeywordsMap& keywords);
  void Clear();
  int32_t Count();
  // The bytes the entries are counted for, and their score rows.
  int64_t GetByteCount();
  int64_t GetRowCount();

private:
  struct Entry {
    std::shared_ptr<const CQorvKeywordScores> scores;
    std::list<std::u16string>::iterator position;
    int64_t bytes;
  };

  void DropLocked(const std::u16string& keyword);
  void EvictLocked();
  void ForgetLocked(const Entry& entry);

  CQorvLock m_lock;
  std::list<std::u16string> m_order;  // most recently used first
  QorvContainers::TextTable<Entry> m_items;
  int64_t m_bytes = 0;
  int64_t m_rows = 0;
  int64_t m_byteLimit;
  uint64_t m_epoch = 0;
};

// The ranked pages of recent questions, so that a list answer shown again,
// or a question asked again, is not ranked again. The key is what the
// ranking reads: the question's keywords with their weights, in the
// keywords' order (not the question's text, since the word lists decide
// which keywords a text gives), and the page asked for. The value is the
// page's (id, score) pairs and the count of articles scored.
//
// A ranking holds only while no keyword rows changed. Every change of
// keyword rows drops keywords from the keyword cache and so moves its
// epoch; the caller reads the epoch before it reads any keyword scores,
// finds and stores under that epoch, and an entry is found only under the
// epoch it was stored with. A store after the epoch moved is refused (its
// ranking may have read rows the change replaced), and entries of an
// older epoch are let go as soon as a newer one is seen.
//
// Bounded by entries and bytes (keys, pages and a fixed share for the
// nodes, see EntryBytes); beyond either the least recently used go. It is
// meant for recent questions: the default holds a few thousand.
class CRobotRankCache {
public:
  static constexpr int32_t kDefaultEntryLimit = 4096;
  static constexpr int64_t kDefaultByteLimit = int64_t{8} << 20;

  // The epochs are the keyword cache's. Limits of 0 or less keep nothing.
  explicit CRobotRankCache(CRobotKeywordCache& keywords, int32_t entryLimit = kDefaultEntryLimit,
                           int64_t byteLimit = kDefaultByteLimit)
      : m_keywords(keywords), m_entryLimit(entryLimit), m_byteLimit(byteLimit) {}
  CRobotRankCache(const CRobotRankCache&) = delete;
  CRobotRankCache& operator=(const CRobotRankCache&) = delete;

  // key := the key of the keywords (in the map's order, with their
  // weights' bits) and the page (order, whether the count scored is kept,
  // page index, count per page). False only when memory runs out.
  static bool MakeKey(const CQorvKeywordsMap& keywords, bool ascending, bool counted,
                      int64_t pageIndex, int64_t countPerPage, std::u16string& key);
  // The bytes an entry is counted for: a key of keyUnits UTF-16 units and
  // a page of pageEntries pairs.
  static int64_t EntryBytes(size_t keyUnits, size_t pageEntries);

  // The keyword cache's epoch now.
  uint64_t GetEpoch() { return m_keywords.GetEpoch(); }
  // epoch := the keyword cache's epoch now (read first: the caller reads
  // the keyword scores of a ranking to store under it only afterwards).
  // When a ranking is stored under the key and that epoch: page and scored
  // take it, the entry becomes the most recently used, true. Otherwise
  // false (page and scored unchanged).
  bool Find(std::u16string_view key, std::vector<CQorvIdDoubleMap::Entry>& page, int64_t& scored,
            uint64_t& epoch);
  // Stores the ranking under the key unless the keyword cache's epoch is
  // no longer epoch (the one Find gave before the ranking's keyword scores
  // were read) or
  // the entry is too large (more than an eighth of the byte limit: a page
  // of every article would push out the answers of hundreds of questions);
  // true when stored.
  bool Store(std::u16string key, const std::vector<CQorvIdDoubleMap::Entry>& page,
             int64_t scored, uint64_t epoch);
  void Clear();
  int32_t Count();
  int64_t GetByteCount();
  // Rankings found since the cache was made.
  int64_t GetHitCount();

private:
  struct Ranking {
    std::u16string key;
    std::vector<CQorvIdDoubleMap::Entry> page;
    int64_t scored;
    int64_t bytes;
  };
  using Order = std::list<Ranking>;

  void ClearLocked();
  void EraseLocked(Order::iterator entry);
  // Moves to the epoch, letting go of every entry when it is newer; false
  // when the epoch is older than the cache's.
  bool MeetEpochLocked(uint64_t epoch);

  CRobotKeywordCache& m_keywords;
  CQorvLock m_lock;
  // Most recently used first; the index's keys view the entries' own keys
  // (a list node never moves).
  Order m_order;
  std::unordered_map<std::u16string_view, Order::iterator> m_index;
  int32_t m_entryLimit;
  int64_t m_byteLimit;
  int64_t m_bytes = 0;
  int64_t m_hits = 0;
  // Every entry was stored under this epoch.
  uint64_t m_epoch = 0;
};

// The rankers of the questions: a question borrows one for its ranking and
// gives it back, so the ranking buffers serve one question after another
// and only as many are kept as questions were ranked at the same time. A
// ranker given back when the kept ones already hold kKeptBytes (about 30
// rankers over 100,000 articles) is freed.
class CRobotRankerPool {
public:
  static constexpr size_t kKeptBytes = size_t{64} << 20;

  CRobotRankerPool() = default;
  CRobotRankerPool(const CRobotRankerPool&) = delete;
  CRobotRankerPool& operator=(const CRobotRankerPool&) = delete;

  // A kept ranker, or a new one; null only when memory runs out.
  std::unique_ptr<CQorvScoreRanker> Borrow();
  void GiveBack(std::unique_ptr<CQorvScoreRanker> ranker);
  int32_t KeptCount();

private:
  CQorvLock m_lock;
  std::vector<std::unique_ptr<CQorvScoreRanker>> m_kept;
  size_t m_keptBytes = 0;
};
