// The keyword index of the engine object: the keywords of an article, the
// rebuilding of its index rows, the keyword cache that follows changing
// articles, and the background task that parses every unparsed article.
//
// The task reads and extracts the next batch on other threads while it
// writes the current one, and looks at cancel and stop between two parts
// of a write (as it looks for other writers waiting), so a run ends within
// a part of a batch and its counts move part by part.
//
// Keyword-cache entries that an article change makes stale are found by
// the article's id: its index rows name the keywords whose cached scores
// hold it, whatever the word lists say today. They are dropped before the
// change and again after its commit (a search in between may have cached
// the old rows), and a cache fill that overlapped a drop is not stored.
#include <sched.h>

#include <algorithm>
#include <atomic>
#include <functional>
#include <memory>
#include <mutex>
#include <thread>
#include <new>
#include <vector>

#include "dbserver/engine/robot_lib.h"
#include "foundation/locale.h"
#include "foundation/pager.h"

namespace {

// One article of a parse batch: its id, its place in the batch and its new
// keywords.
struct ParsedArticle {
  int64_t id = -1;
  size_t place = 0;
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
// The articles written between two looks at the writer's queue and at the
// task's cancel and stop: when other writes (a visitor's talk) wait, the
// batch commits what it has written and lets them go first, so they never
// wait longer than one such part; a cancel or a stop commits it and ends
// the run there.
constexpr size_t kParseWriteChunk = 8;
// A batch of at least kParseParallelFrom articles is read and extracted by
// up to kParseExtractThreads threads (the writing stays on one).
constexpr size_t kParseParallelFrom = 32;
constexpr size_t kParseExtractThreads = 4;

// Writes the index rows of the articles (each article's old rows deleted,
// its parsed bit set and its new rows added, all in one transaction): in
// parts of kParseWriteChunk articles, each part's rows in keyword order,
// committed early whenever another thread waits for the writer. Between
// two parts, partWritten(n) is told that the first n articles are written,
// and when ended() says so the write commits what it wrote and stops there
// (true). committed := the articles (from the first on) whose rows are
// committed, also when a later part fails.
bool WriteParsedArticles(CRobotDB& db, std::vector<ParsedArticle>& parsed,
                         const std::function<void(size_t)>& partWritten,
                         const std::function<bool()>& ended, size_t& committed,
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
    if (end == parsed.size()) {
      break;
    }
    if (partWritten) {
      partWritten(end);
    }
    bool stop = ended && ended();
    if (stop || db.GetConnectionLock().GetWaitingCount() > 0) {
      if (!transaction.Commit(err)) {
        return false;
      }
      committed = end;
      if (!stop) {
        db.GetConnectionLock().YieldToWaiters(db.GetRetryLimitMs());
        stop = ended && ended();
      }
      if (stop) {
        return true;
      }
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

// The articles of a batch read and their keywords extracted, ready to be
// written: those to write in batch order; allRead false when one could not
// be read or extracted (err holds why); abandoned when the extraction
// stopped early, so that the batch is not written.
// After the write, written counts the articles of parsed whose rows are
// committed (all of them unless a part failed or the write was ended).
struct CRobotLib::ParseBatch {
  std::vector<int64_t> ids;
  std::vector<ParsedArticle> parsed;
  bool allRead = true;
  bool outOfMemory = false;
  bool abandoned = false;
  std::u16string err;
  size_t written = 0;
};

void CRobotLib::ExtractParseBatch(ParseBatch& batch, const std::function<bool()>& abandon) {
  // Each article is read and its keywords extracted on its own (the reads
  // run on read connections, the extraction only reads the word lists), so
  // a large batch spreads over several threads; the results keep the
  // batch's order.
  batch.parsed.clear();
  batch.allRead = true;
  batch.outOfMemory = false;
  batch.abandoned = false;
  batch.err.clear();
  batch.written = 0;
  const size_t count = batch.ids.size();
  std::vector<ParsedArticle> extracted;
  std::vector<char> failed;
  try {
    extracted.resize(count);
    failed.resize(count, 0);
  } catch (const std::bad_alloc&) {
    batch.outOfMemory = true;
    return;
  }
  std::mutex errLock;
  std::atomic<bool> outOfMemory{false};
  std::atomic<bool> abandoned{false};
  auto extractOne = [&](size_t i) {
    if (abandoned.load() || (abandon && abandon())) {
      abandoned.store(true);
      return;
    }
    std::u16string oneErr;
    const int64_t id = batch.ids[i];
    try {
      CArticleItem article;
      bool ok = ReadArticle(article, oneErr, id);
      if (ok && article.HasFlag(kArticleFlagParsed)) {
        return;
      }
      auto keywords = ok ? std::make_unique<CQorvKeywordsMap>() : nullptr;
      if (ok && ExtractArticleKeywords(article, true, *keywords, oneErr)) {
        extracted[i].id = id;
        extracted[i].place = i;
        extracted[i].keywords = std::move(keywords);
        return;
      }
    } catch (const std::bad_alloc&) {
      outOfMemory.store(true);
      return;
    }
    failed[i] = 1;
    std::lock_guard<std::mutex> hold(errLock);
    batch.err = oneErr;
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
  batch.outOfMemory = outOfMemory.load();
  batch.abandoned = abandoned.load();
  if (batch.outOfMemory || batch.abandoned) {
    return;
  }
  try {
    for (size_t i = 0; i < count; ++i) {
      if (failed[i]) {
        batch.allRead = false;
      } else if (extracted[i].keywords) {
        batch.parsed.push_back(std::move(extracted[i]));
      }
    }
  } catch (const std::bad_alloc&) {
    batch.parsed.clear();
    batch.outOfMemory = true;
  }
}

bool CRobotLib::WriteParseBatch(ParseBatch& batch, const std::function<void(size_t)>& progress,
                                const std::function<bool()>& ended, CQorvArray<int64_t>& done,
                                std::u16string& err) {
  err.clear();
  done.Clear();
  if (batch.outOfMemory) {
    err = RobotLibMemoryNotEnough();
    return false;
  }
  std::vector<ParsedArticle>& parsed = batch.parsed;
  if (parsed.empty()) {
    err = batch.err;
    return batch.allRead;
  }
  CQorvArray<int64_t> toWrite;
  for (const ParsedArticle& article : parsed) {
    if (!toWrite.Add(article.id)) {
      err = RobotLibMemoryNotEnough();
      return false;
    }
  }
  CQorvKeywordsMap oldKeywords;
  if (!GetIndexedKeywords(toWrite, oldKeywords, err)) {
    return false;
  }
  DropKeywordsFromCache(oldKeywords);

  size_t committed = 0;
  // Progress counts the articles of the batch done with: those before the
  // last one written, skipped ones included.
  std::function<void(size_t)> partWritten;
  if (progress) {
    partWritten = [&](size_t written) { progress(parsed[written - 1].place + 1); };
  }
  const bool written = WriteParsedArticles(Db(), parsed, partWritten, ended, committed, err);
  batch.written = committed;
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
  if (written && !batch.allRead) {
    err = batch.err;
  }
  return written && batch.allRead;
}

bool CRobotLib::ParseArticleBatch(const CQorvArray<int64_t>& ids, CQorvArray<int64_t>& done,
                                  std::u16string& err) {
  err.clear();
  done.Clear();
  ParseBatch batch;
  try {
    batch.ids.assign(ids.begin(), ids.end());
  } catch (const std::bad_alloc&) {
    err = RobotLibMemoryNotEnough();
    return false;
  }
  ExtractParseBatch(batch, nullptr);
  return WriteParseBatch(batch, nullptr, nullptr, done, err);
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
  const int64_t count = ids.Count();
  m_parseRemain.store(count);
  m_parseTotal.store(count);
  const std::function<bool()> ended = [this] {
    return m_parseStop.load() != 0 || m_parseCancel.load() != 0;
  };
  // The batches: kParseBatchSize articles first, doubled up to
  // kParseTaskBatchSize. Each after the first is read and extracted on
  // other threads while the one before it is written, so at most two
  // batches' keywords are in memory at once.
  struct BatchRange {
    int32_t start;
    int32_t size;
  };
  std::vector<BatchRange> ranges;
  std::vector<ParseBatch> batches(2);
  try {
    int32_t size = kParseBatchSize;
    for (int32_t start = 0; start < ids.Count(); start += size) {
      if (start > 0) {
        size = std::min(size * 2, kParseTaskBatchSize);
      }
      ranges.push_back({start, std::min(size, ids.Count() - start)});
    }
  } catch (const std::bad_alloc&) {
    ranges.clear();  // nothing is parsed; the articles stay for a later run
  }
  auto fill = [&](ParseBatch& batch, const BatchRange& range) {
    batch.ids.clear();
    try {
      for (int32_t i = range.start; i < range.start + range.size; ++i) {
        batch.ids.push_back(ids.GetAt(i));
      }
    } catch (const std::bad_alloc&) {
      batch.ids.clear();
      batch.outOfMemory = true;
      return false;
    }
    return true;
  };
  if (!ranges.empty() && fill(batches[0], ranges[0])) {
    ExtractParseBatch(batches[0], ended);
  }
  CQorvArray<int64_t> done;
  for (size_t k = 0; k < ranges.size(); ++k) {
    if (ended()) {
      break;
    }
    ParseBatch& current = batches[k % 2];
    ParseBatch& next = batches[(k + 1) % 2];
    const bool hasNext = k + 1 < ranges.size();
    bool nextExtracted = false;
    std::thread extractor;
    if (hasNext && fill(next, ranges[k + 1])) {
      try {
        extractor = std::thread([this, &next, &ended] { ExtractParseBatch(next, ended); });
      } catch (...) {
        // No thread: the next batch is extracted after this one's write.
      }
    } else {
      nextExtracted = true;  // nothing to extract (out of memory: not written)
    }
    const int64_t start = ranges[k].start;
    auto progress = [this, start, count](size_t doneInBatch) {
      const int64_t processed = start + static_cast<int64_t>(doneInBatch);
      m_parseDone.store(processed);
      m_parseRemain.store(count - processed);
    };
    if (!current.abandoned && !WriteParseBatch(current, progress, ended, done, err)) {
      // One article that cannot be written must not hold back the others
      // of its batch: each not written yet is tried on its own.
      for (int64_t id : current.ids) {
        if (ended()) {
          break;
        }
        if (std::find(done.begin(), done.end(), id) == done.end()) {
          ParseArticle(err, id);
        }
      }
    }
    if (extractor.joinable()) {
      extractor.join();
      nextExtracted = true;
    }
    if (ended() && (current.abandoned || current.written < current.parsed.size())) {
      break;  // ended between two parts: the last one written is counted
    }
    progress(static_cast<size_t>(ranges[k].size));
    if (ended()) {
      break;
    }
    if (hasNext && !nextExtracted) {
      ExtractParseBatch(next, ended);
    }
    current = ParseBatch();  // its keywords go before the next batch is written
    sched_yield();
  }
  if (ended()) {
    m_parseRemain.store(0);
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
