// The keyword index of the engine object: the keywords of an article, the
// rebuilding of its index rows, the keyword cache that follows changing
// articles, and the background task that parses every unparsed article.
//
// Keyword-cache entries that an article change makes stale are found by
// the article's id: its index rows name the keywords whose cached scores
// hold it, whatever the word lists say today. They are dropped before the
// change and again after its commit (a search in between may have cached
// the old rows), and a cache fill that overlapped a drop is not stored.
#include <sched.h>

#include <algorithm>
#include <atomic>
#include <memory>
#include <mutex>
#include <thread>
#include <new>
#include <vector>

#include "dbserver/engine/robot_lib.h"
#include "foundation/locale.h"
#include "foundation/pager.h"

namespace {

// One article of a parse batch: its id and its new keywords.
struct ParsedArticle {
  int64_t id = -1;
  std::unique_ptr<CQorvKeywordsMap> keywords;
};

// The articles the parsing task takes at once: their keyword rows go into
// the index in one transaction while nobody else needs the writer, so the
// index's pages that many of them share are written once. The task starts
// with batches of kParseBatchSize and doubles them up to this, so that a
// short run (and a cancel soon after the start) stays quick.
constexpr int32_t kParseTaskBatchSize = 2048;
// The page cache of the writer while a batch is written (128 MB of 4 KB
// pages), so that the index pages a large batch changes stay in it until
// the commit and reach the log once each; set back to the connection's
// own size after the batch.
constexpr int32_t kParseCachePages = 32768;
// The articles written between two looks at the writer's queue: when other
// writes (a visitor's talk) wait, the batch commits what it has written
// and lets them go first, so they never wait longer than one such part.
constexpr size_t kParseWriteChunk = 8;
// A batch of at least kParseParallelFrom articles is read and extracted by
// up to kParseExtractThreads threads (the writing stays on one).
constexpr size_t kParseParallelFrom = 32;
constexpr size_t kParseExtractThreads = 4;

// Writes the index rows of the articles (each article's old rows deleted,
// its parsed bit set and its new rows added, all in one transaction): in
// parts of kParseWriteChunk articles, each part's rows in keyword order,
// committed early whenever another thread waits for the writer. committed
// := the articles (from the first on) whose rows are committed, also when
// a later part fails.
bool WriteParsedArticles(CRobotDB& db, std::vector<ParsedArticle>& parsed, size_t& committed,
                         std::u16string& err) {
  committed = 0;
  std::unique_ptr<CArticleItem[]> articles;
  try {
    articles = std::make_unique<CArticleItem[]>(parsed.size());
  } catch (const std::bad_alloc&) {
    err = RobotLibMemoryNotEnough();
    return false;
  }
  CQorvOwnTransaction transaction(db, true);
  if (!transaction.Begin(err)) {
    return false;
  }
  struct CacheForTheBatch {
    CRobotDB& db;
    bool set;
    ~CacheForTheBatch() {
      std::u16string ignored;
      if (set) {
        db.SetCachePages(CRobotDB::kCachePages, ignored);
      }
    }
  } cache{db, false};
  std::u16string cacheErr;
  cache.set = parsed.size() > kParseWriteChunk && db.SetCachePages(kParseCachePages, cacheErr);
  for (size_t first = 0; first < parsed.size(); first += kParseWriteChunk) {
    const size_t end = std::min(parsed.size(), first + kParseWriteChunk);
    CQorvArray<int64_t> ids;
    std::vector<CRobotBulkArticle> rows;
    try {
      for (size_t i = first; i < end; ++i) {
        ids.Add(parsed[i].id);
        articles[i].SetId(parsed[i].id);
        rows.push_back({&articles[i], parsed[i].keywords.get(), false});
      }
    } catch (const std::bad_alloc&) {
      err = RobotLibMemoryNotEnough();
      return false;
    }
    if (!db.DeleteKeywordsOfArticles(false, ids, err)) {
      return false;  // the transaction rolls back
    }
    for (size_t i = first; i < end; ++i) {
      if (!db.SetArticleParsed(false, true, parsed[i].id, err)) {
        return false;
      }
    }
    if (!db.AddKeywordsOfArticles(rows, err)) {
      return false;
    }
    if (end < parsed.size() && db.GetConnectionLock().GetWaitingCount() > 0) {
      if (!transaction.Commit(err)) {
        return false;
      }
      committed = end;
      db.GetConnectionLock().YieldToWaiters(db.GetRetryLimitMs());
      if (!transaction.Begin(err)) {
        return false;
      }
    }
  }
  if (!transaction.Commit(err)) {
    return false;
  }
  committed = parsed.size();
  return true;
}

}  // namespace

bool CRobotLib::GetKeywordScores(const std::u16string& keyword, CQorvIdDoubleMap& scores,
                                 double weight, std::u16string& err) {
  std::shared_ptr<const CQorvKeywordScores> read;
  if (!ReadKeywordScores(keyword, read, err)) {
    return false;
  }
  CQorvIdDoubleMap rows;
  if (!read->CopyTo(rows) || !scores.Merge(true, rows, weight)) {
    err = RobotLibMemoryNotEnough();
    return false;
  }
  return true;
}

bool CRobotLib::ReadKeywordScores(const std::u16string& keyword,
                                  std::shared_ptr<const CQorvKeywordScores>& scores,
                                  std::u16string& err) {
  err.clear();
  scores = m_keywords.FindCached(keyword);
  if (scores) {
    return true;
  }
  uint64_t epoch = m_keywords.GetEpoch();
  CQorvIdDoubleMap read;
  CQorvPager pager;
  pager.SetPageIndex(0);
  pager.SetCountPerPage(CRobotDB::kSearchRowsPerKeyword);
  if (!Db().SearchKeyword(keyword, false, read, pager, err)) {
    return false;
  }
  std::shared_ptr<CQorvKeywordScores> held;
  try {
    held = std::make_shared<CQorvKeywordScores>();
  } catch (const std::bad_alloc&) {
    err = RobotLibMemoryNotEnough();
    return false;
  }
  if (!held->Assign(read)) {
    err = RobotLibMemoryNotEnough();
    return false;
  }
  scores = held;
  m_keywords.Store(keyword, std::move(held), epoch);
  return true;
}

bool CRobotLib::ExtractArticleKeywords(const CArticleItem& article, bool honourAttributes,
                                       CQorvKeywordsMap& keywords, std::u16string& err) {
  err.clear();
  keywords.Clear();
  if (honourAttributes && article.HasFlag(kArticleFlagClass)) {
    return true;
  }
  if (!ExtractKeywords(false, true, true, true, false, article.GetTitle(), 5, keywords, true)) {
    keywords.Clear();
    err = QorvTranslate(u"Parse article keywords failed.");
    return false;
  }
  if (honourAttributes && article.HasFlag(kArticleFlagInternal)) {
    return true;
  }
  if (!ExtractKeywords(true, true, true, false, false, article.GetContent(), 1, keywords, true)) {
    keywords.Clear();
    err = QorvTranslate(u"Parse article keywords failed.");
    return false;
  }
  return true;
}

bool CRobotLib::GetIndexedKeywords(const CQorvArray<int64_t>& ids, CQorvKeywordsMap& keywords,
                                   std::u16string& err) {
  return Db().GetKeywordsOfArticles(ids, keywords, err);
}

bool CRobotLib::DropArticleKeywordsFromCache(const CQorvArray<int64_t>& ids,
                                             std::u16string& err) {
  CQorvKeywordsMap keywords;
  if (!GetIndexedKeywords(ids, keywords, err)) {
    return false;
  }
  DropKeywordsFromCache(keywords);
  return true;
}

void CRobotLib::DropKeywordsFromCache(CQorvKeywordsMap& keywords) {
  m_keywords.DropKeywords(keywords);
}

bool CRobotLib::ParseArticle(std::u16string& err, int64_t id) {
  CQorvArray<int64_t> ids;
  CQorvArray<int64_t> done;
  ids.Add(id);
  return ParseArticleBatch(ids, done, err);
}

bool CRobotLib::ParseArticleBatch(const CQorvArray<int64_t>& ids, CQorvArray<int64_t>& done,
                                  std::u16string& err) {
  err.clear();
  done.Clear();
  // Each article is read and its keywords extracted on its own (the reads
  // run on read connections, the extraction only reads the word lists), so
  // a large batch spreads over several threads; the results keep the
  // batch's order.
  const size_t count = static_cast<size_t>(ids.Count());
  std::vector<ParsedArticle> extracted(count);
  std::vector<char> failed(count, 0);
  std::mutex errLock;
  std::atomic<bool> outOfMemory{false};
  auto extractOne = [&](size_t i) {
    std::u16string oneErr;
    const int64_t id = ids.GetAt(static_cast<int32_t>(i));
    try {
      CArticleItem article;
      bool ok = ReadArticle(article, oneErr, id);
      if (ok && article.HasFlag(kArticleFlagParsed)) {
        return;
      }
      auto keywords = ok ? std::make_unique<CQorvKeywordsMap>() : nullptr;
      if (ok && ExtractArticleKeywords(article, true, *keywords, oneErr)) {
        extracted[i].id = id;
        extracted[i].keywords = std::move(keywords);
        return;
      }
    } catch (const std::bad_alloc&) {
      outOfMemory.store(true);
      return;
    }
    failed[i] = 1;
    std::lock_guard<std::mutex> hold(errLock);
    err = oneErr;
  };
  const size_t workers =
      count < kParseParallelFrom ? 1 : std::min<size_t>(kParseExtractThreads, count / 8);
  std::vector<std::thread> threads;
  for (size_t w = 1; w < workers; ++w) {
    try {
      threads.emplace_back([&, w] {
        for (size_t i = w; i < count; i += workers) {
          extractOne(i);
        }
      });
    } catch (...) {
      break;  // fewer threads: the rest is done below
    }
  }
  for (size_t i = 0; i < count; i += workers) {
    extractOne(i);
  }
  for (std::thread& thread : threads) {
    thread.join();
  }
  // The share of a thread that could not start is done here.
  for (size_t w = threads.size() + 1; w < workers; ++w) {
    for (size_t i = w; i < count; i += workers) {
      extractOne(i);
    }
  }
  if (outOfMemory.load()) {
    err = RobotLibMemoryNotEnough();
    return false;
  }
  std::vector<ParsedArticle> parsed;
  CQorvArray<int64_t> toWrite;
  bool allRead = true;
  try {
    for (size_t i = 0; i < count; ++i) {
      if (failed[i]) {
        allRead = false;
      } else if (extracted[i].keywords) {
        toWrite.Add(extracted[i].id);
        parsed.push_back(std::move(extracted[i]));
      }
    }
  } catch (const std::bad_alloc&) {
    err = RobotLibMemoryNotEnough();
    return false;
  }
  if (parsed.empty()) {
    return allRead;
  }
  CQorvKeywordsMap oldKeywords;
  if (!GetIndexedKeywords(toWrite, oldKeywords, err)) {
    return false;
  }
  DropKeywordsFromCache(oldKeywords);

  size_t committed = 0;
  const bool written = WriteParsedArticles(Db(), parsed, committed, err);
  // A part committed early stays when a later one fails: those articles
  // are parsed, the others keep their rows and are tried again. Cache
  // entries of every keyword the batch touched go either way.
  DropKeywordsFromCache(oldKeywords);
  for (size_t i = 0; i < parsed.size(); ++i) {
    DropKeywordsFromCache(*parsed[i].keywords);
    if (i < committed) {
      m_articles.Update(parsed[i].id, [](CArticleItem& cached) {
        cached.SetFlag(kArticleFlagParsed, true);
      });
      done.Add(parsed[i].id);
    }
  }
  return written && allRead;
}

// ---- The parsing task ----

bool CRobotLib::StartParseTask(std::u16string& err) {
  if (m_parseStop.load() != 0) {
    err = QorvTranslate(u"Parse article task is stoped.");
    return false;
  }
  int32_t idle = 0;
  if (!m_parseRunning.compare_exchange_strong(idle, 1)) {
    err = QorvTranslate(u"Parse article task is still running,can't start it now.");
    return false;
  }
  std::lock_guard<std::mutex> hold(m_parseThreadLock);
  if (m_parseThread.joinable()) {
    m_parseThread.join();
  }
  // A stop that came in meanwhile has already waited for the threads it
  // knew of; no new one may start after it.
  if (m_parseStop.load() != 0) {
    m_parseRunning.store(0);
    err = QorvTranslate(u"Parse article task is stoped.");
    return false;
  }
  try {
    m_parseThread = std::thread([this] { RunParseTask(); });
  } catch (...) {
    m_parseRunning.store(0);
    err = u"Start parse article task failed.";
    return false;
  }
  err.clear();
  return true;
}

void CRobotLib::RunParseTask() {
  m_parseRemain.store(0);
  m_parseTotal.store(0);
  m_parseDone.store(0);
  CQorvArray<int64_t> ids;
  std::u16string err;
  if (!GetNotParsedArticleIds(ids, err)) {
    m_parseRunning.store(0);
    return;
  }
  m_parseCancel.store(0);
  int64_t count = ids.Count();
  m_parseRemain.store(count);
  m_parseTotal.store(count);
  CQorvArray<int64_t> batch;
  CQorvArray<int64_t> done;
  int32_t batchSize = kParseBatchSize;
  for (int32_t start = 0; start < ids.Count(); start += batchSize) {
    if (start > 0) {
      batchSize = std::min(batchSize * 2, kParseTaskBatchSize);
    }
    if (m_parseStop.load() != 0 || m_parseCancel.load() != 0) {
      m_parseRemain.store(0);
      break;
    }
    batch.Clear();
    for (int32_t i = start; i < ids.Count() && i < start + batchSize; ++i) {
      batch.Add(ids.GetAt(i));
    }
    if (!ParseArticleBatch(batch, done, err)) {
      // One article that cannot be written must not hold back the others
      // of its batch: each not written yet is tried on its own.
      for (int64_t id : batch) {
        if (std::find(done.begin(), done.end(), id) == done.end()) {
          ParseArticle(err, id);
        }
      }
    }
    int64_t processed = start + batch.Count();
    m_parseDone.store(processed);
    m_parseRemain.store(count - processed);
    sched_yield();
  }
  m_parseRunning.store(0);
}

void CRobotLib::CancelParseTask() { m_parseCancel.store(1); }

void CRobotLib::StopParseTask() {
  m_parseStop.store(1);
  JoinParseThread();
}

void CRobotLib::JoinParseThread() {
  std::lock_guard<std::mutex> hold(m_parseThreadLock);
  if (m_parseThread.joinable()) {
    m_parseThread.join();
  }
}

bool CRobotLib::IsParseTaskRunning() { return m_parseRunning.load() != 0; }

int64_t CRobotLib::GetParseTaskRemainCount() { return m_parseRemain.load(); }

int64_t CRobotLib::GetParseTaskTotalCount() { return m_parseTotal.load(); }

int64_t CRobotLib::GetParseTaskDoneCount() { return m_parseDone.load(); }

bool CRobotLib::SetAllArticlesParsed(bool parsed, int64_t& changedCount, std::u16string& err) {
  if (!Db().SetAllArticlesParsed(parsed, changedCount, err)) {
    return false;
  }
  m_articles.Clear();
  return true;
}

bool CRobotLib::GetNotParsedArticleIds(CQorvArray<int64_t>& ids, std::u16string& err) {
  return Db().GetNotParsedArticleIds(ids, err);
}
