// The parsing task at scale: a knowledge base of 100,000 generated articles
// of about 2 KB each (QORV_PARSE_BENCH_ARTICLES sets another count), half
// Chinese and half English, stored unparsed and opened as the server opens
// it (synchronous FULL, write-ahead log); then the engine's parsing task
// builds the whole keyword index. The words of the text are drawn from the
// shipped word lists with the popularity of natural language (Zipf's law:
// the word of rank r with weight 1 / r), so common words fill many rows
// and rare ones few, as in real articles.
//
// Printed: articles parsed per second, the process's peak resident memory,
// and the bytes the process wrote to the disk (/proc/self/io write_bytes)
// against the growth of the file; a digest of the keyword rows and of the
// articles' attributes the run left in the file (equal digests: the same
// contents); beside them the yardstick of the same run, SQLite FTS5
// indexing the same texts with the same synchronous mode and the same
// transactions, Chinese with the trigram tokenizer and English with
// unicode61, and the ratios. The yardstick is this program run again as a
// process of its own ("parse_bench --fts5-yardstick corpus file batch"),
// in C++ with Debian's SQLite (fts5_yardstick.h). Both sides' time and
// processor time run from the first write to the file's close, which
// writes the log's last checkpoint into the file: the task's time from its
// start until it has ended and the knowledge base is closed, the
// yardstick's from its first transaction until its connection is closed.
// Aims: at least 1,600 articles a second, at most three times the file's
// growth written.
//
//   build/bench/bench/parse_bench
// (QORV_PARSE_BENCH_FTS5_FIRST=1: the yardstick runs first.)
#include <stdlib.h>
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "dbserver/engine/robot_lib.h"
#include "dbserver/storage/sqlite_api.h"
#include "bench/bench_figures.h"
#include "bench/bench_text.h"
#include "bench/fts5_yardstick.h"
#include "foundation/strings.h"

namespace {

// The parsing task's largest batch: the yardstick commits as often.
constexpr int32_t kTransactionArticles = 2048;
constexpr double kAimArticlesPerSecond = 1600;
constexpr double kAimWrittenOverGrowth = 3;

int64_t ArticleCount() {
  const char* text = getenv("QORV_PARSE_BENCH_ARTICLES");
  long long count = text != nullptr ? atoll(text) : 0;
  return count > 0 ? count : 100000;
}

// A field of /proc/self/io or /proc/self/status ("write_bytes:", "VmHWM:").
int64_t ProcField(const char* file, const char* field) {
  std::ifstream in(file);
  std::string line;
  while (std::getline(in, line)) {
    if (line.rfind(field, 0) == 0) {
      return atoll(line.c_str() + strlen(field));
    }
  }
  return 0;
}

int64_t FileBytes(const std::string& path) {
  int64_t total = 0;
  for (const char* suffix : {"", "-wal"}) {
    std::error_code error;
    auto size = std::filesystem::file_size(path + suffix, error);
    total += error ? 0 : static_cast<int64_t>(size);
  }
  return total;
}

// A digest (FNV-1a, 64 bits) of what the parse leaves in the file: every
// keyword row with its row id in row id order, and every article's id and
// attributes. Two runs over the same generated articles that store the
// same rows in the same order give the same digest, so a change to the
// task's speed is checked to leave the file's contents as they were.
struct ContentDigest {
  uint64_t hash = 1469598103934665603ull;
  int64_t rows = 0;

  void Add(const std::string& text) {
    for (unsigned char c : text) {
      hash = (hash ^ c) * 1099511628211ull;
    }
    hash = (hash ^ 0xFF) * 1099511628211ull;  // ends the field
  }
};

bool DigestRows(CRobotDB& db, const char16_t* sql, int columns, ContentDigest& digest) {
  std::u16string err;
  CQorvSqlStmtPtr stmt = db.PrepareNew(sql, err);
  if (!stmt) {
    std::fprintf(stderr, "%s\n", ToUtf8(err).c_str());
    return false;
  }
  int32_t step;
  char number[64];
  while ((step = stmt->Step()) == CQorvSqlStmt::kStepRow) {
    for (int c = 0; c < columns; ++c) {
      if (c == 2) {  // the keyword rows' score, to the last bit
        std::snprintf(number, sizeof number, "%a", stmt->ColumnDouble(c));
        digest.Add(number);
      } else {
        digest.Add(ToUtf8(stmt->ColumnText(c)));
      }
    }
    ++digest.rows;
  }
  return step == CQorvSqlStmt::kStepDone;
}

// Processor time of this process so far (every thread), in seconds.
double ProcessCpuSeconds() {
  rusage usage{};
  getrusage(RUSAGE_SELF, &usage);
  return static_cast<double>(usage.ru_utime.tv_sec + usage.ru_stime.tv_sec) +
         static_cast<double>(usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) / 1e6;
}

struct Yardstick {
  double perSecond = 0;
  double writtenBytes = 0;
  double growthBytes = 0;
  double cpuSeconds = 0;
};

// The yardstick in this process (run as "--fts5-yardstick"): the corpus
// (one article a line: "chs" or "enu", a tab, the title, a tab, the text)
// indexed by FTS5 in a new file with synchronous FULL and a write-ahead
// log, `batch` articles a transaction (each transaction's Chinese articles
// into a table with the trigram tokenizer, which like the engine takes the
// stretches of text without separators apart, then its English ones into
// one with unicode61). Prints the figures as "name value" lines.
int RunYardstickHere(const std::string& corpusFile, const std::string& dbFile, size_t batch) {
  struct Row {
    bool chinese;
    std::string title;
    std::string content;
  };
  std::vector<Row> rows;
  {
    std::ifstream corpus(corpusFile);
    std::string line;
    while (std::getline(corpus, line)) {
      const size_t first = line.find('\t');
      const size_t second = first == std::string::npos ? first : line.find('\t', first + 1);
      if (second == std::string::npos) {
        continue;
      }
      rows.push_back({line.compare(0, first, "chs") == 0, line.substr(first + 1, second - first - 1),
                      line.substr(second + 1)});
    }
  }
  std::filesystem::remove(dbFile);
  Fts5Yardstick fts;
  if (!fts.Open(dbFile) || !fts.Exec("PRAGMA journal_mode=WAL") || !fts.Exec("PRAGMA synchronous=FULL") ||
      !fts.Exec("CREATE VIRTUAL TABLE fts_chs USING fts5(title, content, tokenize='trigram')") ||
      !fts.Exec("CREATE VIRTUAL TABLE fts_enu USING fts5(title, content, tokenize='unicode61')")) {
    return 1;
  }
  void* insert[2] = {fts.Prepare("INSERT INTO fts_enu(title, content) VALUES(?1, ?2)"),
                     fts.Prepare("INSERT INTO fts_chs(title, content) VALUES(?1, ?2)")};
  if (insert[0] == nullptr || insert[1] == nullptr) {
    return 1;
  }
  const int64_t sizeBefore = FileBytes(dbFile);
  const int64_t writtenBefore = ProcField("/proc/self/io", "write_bytes:");
  const double cpuBefore = ProcessCpuSeconds();
  const auto start = std::chrono::steady_clock::now();
  bool ok = true;
  for (size_t first = 0; ok && first < rows.size(); first += batch) {
    const size_t end = std::min(rows.size(), first + batch);
    ok = fts.Exec("BEGIN");
    for (int chinese = 1; ok && chinese >= 0; --chinese) {
      for (size_t i = first; ok && i < end; ++i) {
        if (rows[i].chinese == (chinese == 1)) {
          ok = fts.Run(insert[chinese], {rows[i].title, rows[i].content}) >= 0;
        }
      }
    }
    ok = ok && fts.Exec("COMMIT");
  }
  fts.Close();  // the last checkpoint
  const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  const double cpuSeconds = ProcessCpuSeconds() - cpuBefore;
  if (!ok) {
    return 1;
  }
  std::printf("fts5_articles_per_s %.1f\n", static_cast<double>(rows.size()) / seconds);
  std::printf("fts5_written_bytes %lld\n",
              static_cast<long long>(ProcField("/proc/self/io", "write_bytes:") - writtenBefore));
  std::printf("fts5_growth_bytes %lld\n", static_cast<long long>(FileBytes(dbFile) - sizeBefore));
  std::printf("fts5_cpu_s %.2f\n", cpuSeconds);
  return 0;
}

// Runs this program again as the yardstick, a process of its own.
bool RunYardstick(const std::string& corpus, const std::string& dbFile, Yardstick& out) {
  std::map<std::string, double> figures;
  const std::string self = std::filesystem::read_symlink("/proc/self/exe").string();
  bool ran = BenchFigures::Run("'" + self + "' --fts5-yardstick '" + corpus + "' '" + dbFile + "' " +
                                   std::to_string(kTransactionArticles),
                               figures);
  out.perSecond = figures["fts5_articles_per_s"];
  out.writtenBytes = figures["fts5_written_bytes"];
  out.growthBytes = figures["fts5_growth_bytes"];
  out.cpuSeconds = figures["fts5_cpu_s"];
  return ran && out.perSecond > 0;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc == 5 && std::string(argv[1]) == "--fts5-yardstick") {
    return RunYardstickHere(argv[2], argv[3], static_cast<size_t>(std::max(1, atoi(argv[4]))));
  }
  char pattern[] = "/tmp/qorv-parse-bench-XXXXXX";
  if (mkdtemp(pattern) == nullptr) {
    return 1;
  }
  const std::string folder = pattern;
  const std::string file = folder + "/parse.rbtdb";
  std::u16string err;
  if (!LoadSqliteDll(FromUtf8(QORV_STAGE_DLLS_DIR), err)) {
    std::fprintf(stderr, "%s\n", ToUtf8(err).c_str());
    return 1;
  }
  BenchText::WordSource chinese(BenchText::ReadWords(QORV_STAGE_WORDS_DIR "chs/words.txt"), 3);
  BenchText::WordSource english(BenchText::ReadWords(QORV_STAGE_WORDS_DIR "enu/words.txt"), 4);
  const int64_t count = ArticleCount();
  // The articles, stored unparsed, and the same texts for the yardstick.
  {
    CRobotDB db;
    if (!db.Open(FromUtf8(file), u"", 0, true, err)) {
      std::fprintf(stderr, "%s\n", ToUtf8(err).c_str());
      return 1;
    }
    std::ofstream corpus(folder + "/corpus.tsv");
    std::mt19937 random(5);
    bool ok = db.BeginTransaction(err);
    for (int64_t i = 0; ok && i < count; ++i) {
      const bool isChinese = i % 2 == 0;
      BenchText::WordSource& words = isChinese ? chinese : english;
      CArticleItem article;
      article.SetTitle(words.Text(isChinese, 30, random) + FromUtf8(" " + std::to_string(i)));
      article.SetContent(words.Text(isChinese, 2048, random));
      bool duplicated = false;
      ok = db.AddArticle(false, article, duplicated, err);
      corpus << (isChinese ? "chs\t" : "enu\t") << ToUtf8(article.GetTitle()) << '\t'
             << ToUtf8(article.GetContent()) << '\n';
      if (ok && i % 10000 == 9999) {
        ok = db.Commit(err) && db.BeginTransaction(err);
      }
    }
    ok = ok && db.Commit(err) && db.Close(err);
    if (!ok) {
      std::fprintf(stderr, "generating the articles failed: %s\n", ToUtf8(err).c_str());
      return 1;
    }
  }

  CRobotDB db;
  if (!db.OpenKnowledgeBase(FromUtf8(file), u"", err)) {
    std::fprintf(stderr, "%s\n", ToUtf8(err).c_str());
    return 1;
  }
  CRobotLib engine(&db);
  engine.SetWordsFolder(FromUtf8(QORV_STAGE_WORDS_DIR));
  if (!engine.Init(err)) {
    std::fprintf(stderr, "%s\n", ToUtf8(err).c_str());
    return 1;
  }
  // QORV_PARSE_BENCH_FTS5_FIRST=1 runs the yardstick before the task (for
  // rounds that alternate the order on a shared machine).
  const char* fts5FirstText = getenv("QORV_PARSE_BENCH_FTS5_FIRST");
  const bool fts5First = fts5FirstText != nullptr && atoi(fts5FirstText) == 1;
  Yardstick fts5;
  bool haveYardstick =
      fts5First && RunYardstick(folder + "/corpus.tsv", folder + "/fts5.db", fts5);
  const int64_t sizeBefore = FileBytes(file);
  const int64_t writtenBefore = ProcField("/proc/self/io", "write_bytes:");
  const double cpuBefore = ProcessCpuSeconds();
  const auto start = std::chrono::steady_clock::now();
  if (!engine.StartParseTask(err)) {
    std::fprintf(stderr, "%s\n", ToUtf8(err).c_str());
    return 1;
  }
  while (engine.IsParseTaskRunning()) {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  engine.StopParseTask();
  db.Close(err);  // the log's last checkpoint goes into the file
  const double seconds =
      std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  const double cpuSeconds = ProcessCpuSeconds() - cpuBefore;
  const double written =
      static_cast<double>(ProcField("/proc/self/io", "write_bytes:") - writtenBefore);
  const double growth = static_cast<double>(FileBytes(file) - sizeBefore);
  const double peakMb = static_cast<double>(ProcField("/proc/self/status", "VmHWM:")) / 1024;
  const double rate = static_cast<double>(count) / seconds;
  // What the task left in the file, read again outside the measured span.
  int64_t keywordRows = 0;
  int64_t notParsed = 0;
  ContentDigest keywordDigest;
  ContentDigest articleDigest;
  bool digested = false;
  {
    CRobotDB check;
    if (check.Open(FromUtf8(file), u"", 0, false, err)) {
      check.GetKeywordCount(keywordRows, err);
      CQorvArray<int64_t> ids;
      check.GetNotParsedArticleIds(ids, err);
      notParsed = ids.Count();
      digested =
          DigestRows(check, u"SELECT rowid,keywords,score,asc_id FROM tbl_keywords ORDER BY rowid", 4,
                     keywordDigest) &&
          DigestRows(check, u"SELECT id,attributes FROM tbl_articles ORDER BY id", 2, articleDigest);
      check.Close(err);
    }
  }

  if (!fts5First) {
    haveYardstick = RunYardstick(folder + "/corpus.tsv", folder + "/fts5.db", fts5);
  }
  std::printf("parsing task: %lld articles of about 2 KB (%lld left unparsed), %lld keyword rows, "
              "%.1f s\n",
              static_cast<long long>(count), static_cast<long long>(notParsed),
              static_cast<long long>(keywordRows), seconds);
  std::printf("  %.0f articles/s (aim %.0f: ratio %.2f), peak RSS %.0f MB, processor time "
              "%.1f s\n",
              rate, kAimArticlesPerSecond, rate / kAimArticlesPerSecond, peakMb, cpuSeconds);
  std::printf("  written to disk %.0f MB for %.0f MB of file growth: %.2f x (aim at most %.0f)\n",
              written / 1e6, growth / 1e6, growth > 0 ? written / growth : 0.0,
              kAimWrittenOverGrowth);
  if (digested) {
    std::printf("  contents: keyword rows %016llx (%lld rows), articles %016llx\n",
                static_cast<unsigned long long>(keywordDigest.hash),
                static_cast<long long>(keywordDigest.rows),
                static_cast<unsigned long long>(articleDigest.hash));
  }
  if (haveYardstick) {
    std::printf("FTS5 indexing the same texts (trigram for Chinese, unicode61 for English; "
                "synchronous FULL, %d articles a transaction): %.0f articles/s; ours / FTS5 = "
                "%.2f\n",
                kTransactionArticles, fts5.perSecond, rate / fts5.perSecond);
    std::printf("  FTS5 wrote %.0f MB for %.0f MB of file growth: %.2f x\n", fts5.writtenBytes / 1e6,
                fts5.growthBytes / 1e6,
                fts5.growthBytes > 0 ? fts5.writtenBytes / fts5.growthBytes : 0.0);
    // On a machine busy with other work the wall-clock rates follow the
    // load; the processor time each side spent is steadier.
    std::printf("  processor time: FTS5 %.1f s, ours %.1f s; FTS5 / ours = %.2f\n",
                fts5.cpuSeconds, cpuSeconds, cpuSeconds > 0 ? fts5.cpuSeconds / cpuSeconds : 0.0);
  } else {
    std::fprintf(stderr, "the FTS5 yardstick did not run (python3 with sqlite3 and FTS5)\n");
  }
  std::filesystem::remove_all(folder);
  FreeSqliteDll();
  return 0;
}
