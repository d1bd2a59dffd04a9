// The fair yardstick of a visitor's question, shared by answer_bench,
// dbserver_bench and fts5_answer_server: what a question must do at the
// least with SQLite FTS5 (Debian's libsqlite3, fts5_yardstick.h) to give
// the answer the engine gives and store it as the engine stores it.
//
//   Top 10     FTS5's bm25() top 10 of the question's words, each word
//              ranked over at most the first 10,000 articles that hold it
//              (in row order), as the engine reads at most that many rows
//              of a keyword: when no word of the question holds more, one
//              query of the words joined by OR; else each word's capped
//              rows with their bm25() terms, summed by article (bm25() of
//              an OR query is the sum of its words' terms).
//   Articles   the title and text of every listed article read by row id,
//              as the engine reads each article of its page.
//   Answer     the listed articles below 0.382 of the best score dropped
//              (the engine's share), an article whose title has the
//              question's words alone (the engine's exact title); one
//              article left: its title and text as the answer's content;
//              more: a list answer holding the question; none: the code
//              "$NO_ANSWER".
//   Stored     one row in a table of the knowledge base's talk schema (the
//              same columns, the primary key on a 64-bit id with its own
//              index, and the indexes by sender and receiver), its id taken
//              from a counter in memory, through one writer connection with
//              synchronous FULL and the server's group commit: the thread
//              that finds no group being written stores every waiting
//              answer in one transaction, each in a savepoint of its own
//              when there are several, and the others wait for its commit.
//              The talks are in a file of their own beside the index
//              (TalksFile): a commit to the index's file would make every
//              reading connection drop its page cache at its next read,
//              which is SQLite's and not a question's cost.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "bench/fts5_yardstick.h"

namespace AnswerYardstick {

// The engine's limits: rows read of one keyword, and the share of the best
// score below which an article is dropped from an answer.
constexpr int64_t kRowCap = 10000;
constexpr double kAnswerShare = 0.382;

// The talk's kinds as the knowledge base stores them.
constexpr int kTextContent = 0;
constexpr int kItemsContent = 1;
constexpr int kArticleAnswer = 20;
constexpr int kListAnswer = 52;
constexpr int kCodeAnswer = 84;

// The words of a question as FTS5's word tokenizer takes them: runs of
// ASCII letters and digits (lower case) and of characters above 0x7F.
inline std::vector<std::string> Words(const std::string& text) {
  std::vector<std::string> words;
  std::string word;
  for (unsigned char c : text) {
    if ((c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || c >= 0x80) {
      word += static_cast<char>(c);
    } else if (c >= 'A' && c <= 'Z') {
      word += static_cast<char>(c - 'A' + 'a');
    } else if (!word.empty()) {
      words.push_back(word);
      word.clear();
    }
  }
  if (!word.empty()) {
    words.push_back(word);
  }
  return words;
}

inline std::string Quoted(const std::string& word) { return "\"" + word + "\""; }

inline void AppendEscaped(std::string& out, const std::string& text) {
  for (char c : text) {
    switch (c) {
      case '&': out += "&amp;"; break;
      case '<': out += "&lt;"; break;
      case '>': out += "&gt;"; break;
      case '"': out += "&quot;"; break;
      default: out += c;
    }
  }
}

// The index of the yardstick's file: FTS5 over title and text (row id:
// the article's number + 1).
inline bool CreateSchema(Fts5Yardstick& db) { return db.Exec("CREATE VIRTUAL TABLE fts USING fts5(title, body)"); }

// The file of the talks beside an index file.
inline std::string TalksFile(const std::string& indexFile) { return indexFile + "-talks"; }

// The talks' table and indexes, where they are not yet.
inline bool CreateTalksTable(Fts5Yardstick& db) {
  return db.Exec("CREATE TABLE IF NOT EXISTS talks(id INT64 PRIMARY KEY NOT NULL,from_id INT64 NOT NULL,"
                 "to_id INT64 NOT NULL,ip TEXT,created DATETIME,content TEXT,data BLOB,"
                 "content_type INTEGER,type INTEGER,attributes INT64)") &&
         db.Exec("CREATE INDEX IF NOT EXISTS talks_from_id ON talks(from_id)") &&
         db.Exec("CREATE INDEX IF NOT EXISTS talks_to_id ON talks(to_id)");
}

struct Listed {
  int64_t rowid = 0;
  double score = 0;  // -bm25(): higher is better
  std::string title;
  std::string body;
};

struct Answer {
  std::vector<Listed> listed;  // the top 10 as read, best first
  int type = kCodeAnswer;
  int contentType = kTextContent;
  std::string content;
  int64_t best() const { return listed.empty() ? -1 : listed.front().rowid; }
};

// One reading connection (one a thread): the top 10, the articles and the
// answer's row.
class Reader {
public:
  // Opens the file read-only for this thread; the words that hold more
  // than kRowCap articles come from the index's vocabulary once.
  bool Open(const std::string& file, const std::unordered_set<std::string>* capped = nullptr) {
    if (!m_db.Open(file)) {
      return false;
    }
    if (capped != nullptr) {
      m_capped = *capped;
    } else if (!ReadCapped(m_db, m_capped)) {
      return false;
    }
    // Pages are read (not mapped: with mmap_size set, a reader maps the file
    // again as the writer's checkpoints grow it, which halved the rate of
    // 64 connections on this machine).
    if (!m_db.Exec("PRAGMA query_only=1")) {
      return false;
    }
    m_top10 = m_db.Prepare("SELECT rowid, bm25(fts) FROM fts WHERE fts MATCH ?1 ORDER BY bm25(fts) LIMIT 10");
    m_word = m_db.Prepare("SELECT rowid, bm25(fts) FROM fts WHERE fts MATCH ?1 LIMIT " +
                          std::to_string(kRowCap));
    m_article = m_db.Prepare("SELECT title, body FROM fts WHERE rowid=?1");
    return m_top10 != nullptr && m_word != nullptr && m_article != nullptr;
  }

  // The words of the index that hold more than kRowCap articles.
  static bool ReadCapped(Fts5Yardstick& db, std::unordered_set<std::string>& capped) {
    db.Exec("DROP TABLE IF EXISTS temp.fts_words");
    if (!db.Exec("CREATE VIRTUAL TABLE temp.fts_words USING fts5vocab(main, 'fts', 'row')")) {
      return false;
    }
    void* statement = db.Prepare("SELECT term FROM temp.fts_words WHERE doc > " + std::to_string(kRowCap));
    if (statement == nullptr) {
      return false;
    }
    while (db.Step(statement)) {
      capped.insert(db.ColumnText(statement, 0));
    }
    const bool done = db.Done();
    db.Reset(statement);
    return done;
  }

  const std::unordered_set<std::string>& Capped() const { return m_capped; }

  // The top 10 of the question's words and their articles.
  bool Search(const std::string& question, Answer& answer) {
    answer = Answer{};
    const std::vector<std::string> words = Words(question);
    if (words.empty()) {
      return true;
    }
    bool capped = false;
    for (const std::string& word : words) {
      capped = capped || m_capped.count(word) != 0;
    }
    if (!capped) {
      std::string match;
      for (const std::string& word : words) {
        match += (match.empty() ? "" : " OR ") + Quoted(word);
      }
      m_db.BindText(m_top10, 1, match);
      while (m_db.Step(m_top10)) {
        answer.listed.push_back({m_db.ColumnInt64(m_top10, 0), -m_db.ColumnDouble(m_top10, 1), {}, {}});
      }
      const bool done = m_db.Done();
      m_db.Reset(m_top10);
      if (!done) {
        return false;
      }
    } else {
      m_sums.clear();
      for (const std::string& word : words) {
        m_db.BindText(m_word, 1, Quoted(word));
        while (m_db.Step(m_word)) {
          m_sums[m_db.ColumnInt64(m_word, 0)] -= m_db.ColumnDouble(m_word, 1);
        }
        const bool done = m_db.Done();
        m_db.Reset(m_word);
        if (!done) {
          return false;
        }
      }
      std::vector<std::pair<int64_t, double>> all(m_sums.begin(), m_sums.end());
      const auto better = [](const std::pair<int64_t, double>& a, const std::pair<int64_t, double>& b) {
        return a.second != b.second ? a.second > b.second : a.first < b.first;
      };
      const size_t top = std::min<size_t>(10, all.size());
      std::partial_sort(all.begin(), all.begin() + static_cast<std::ptrdiff_t>(top), all.end(), better);
      for (size_t i = 0; i < top; ++i) {
        answer.listed.push_back({all[i].first, all[i].second, {}, {}});
      }
    }
    for (Listed& listed : answer.listed) {
      m_db.BindInt64(m_article, 1, listed.rowid);
      if (m_db.Step(m_article)) {
        listed.title = m_db.ColumnText(m_article, 0);
        listed.body = m_db.ColumnText(m_article, 1);
      }
      m_db.Reset(m_article);
    }
    return true;
  }

  // Search, then the answer's row as the engine makes it (see above).
  bool Ask(const std::string& question, Answer& answer) {
    if (!Search(question, answer)) {
      return false;
    }
    if (answer.listed.empty()) {
      answer.type = kCodeAnswer;
      answer.contentType = kTextContent;
      answer.content = "$NO_ANSWER";
      return true;
    }
    const std::vector<std::string> words = Words(question);
    const Listed* chosen = nullptr;
    size_t kept = 0;
    const double floor = answer.listed.front().score * kAnswerShare;
    for (const Listed& listed : answer.listed) {
      if (chosen == nullptr && Words(listed.title) == words) {
        chosen = &listed;
      }
      kept += listed.score >= floor ? 1 : 0;
    }
    if (chosen == nullptr && kept == 1) {
      chosen = &answer.listed.front();
    }
    if (chosen != nullptr) {
      answer.type = kArticleAnswer;
      answer.contentType = kItemsContent;
      answer.content = "<items><item type=\"title\" title=\"";
      AppendEscaped(answer.content, chosen->title);
      answer.content += "\"/><item type=\"text\" text=\"";
      AppendEscaped(answer.content, chosen->body);
      answer.content += "\"/></items>";
    } else {
      answer.type = kListAnswer;
      answer.contentType = kTextContent;
      answer.content = question;
    }
    return true;
  }

  Fts5Yardstick& Db() { return m_db; }

private:
  Fts5Yardstick m_db;
  void* m_top10 = nullptr;
  void* m_word = nullptr;
  void* m_article = nullptr;
  std::unordered_set<std::string> m_capped;
  std::unordered_map<int64_t, double> m_sums;
};

// The one writer connection and the group commit of the answers' rows.
class Writer {
public:
  // Opens (makes) the talks' file, with the journal mode and synchronous
  // setting of the knowledge base the yardstick stands beside (the
  // database server's: WAL and FULL).
  bool Open(const std::string& file, const std::string& journal = "WAL", const std::string& synchronous = "FULL") {
    if (!m_db.Open(file) || !m_db.Exec("PRAGMA journal_mode=" + journal) ||
        !m_db.Exec("PRAGMA synchronous=" + synchronous) || !m_db.Exec("PRAGMA busy_timeout=5000") ||
        !CreateTalksTable(m_db)) {
      return false;
    }
    m_insert = m_db.Prepare(
        "INSERT INTO talks(id,from_id,to_id,ip,created,content,data,content_type,type,attributes) "
        "VALUES(?1,?2,?3,'',?4,?5,NULL,?6,?7,0)");
    void* last = m_db.Prepare("SELECT max(id) FROM talks");
    if (m_insert == nullptr || last == nullptr) {
      return false;
    }
    m_nextId = m_db.Step(last) ? m_db.ColumnInt64(last, 0) + 1 : 1;
    m_db.Reset(last);
    return true;
  }

  // Stores the answer's row from `from` to `to` once its group has been
  // committed; its id in id. False when its group failed.
  bool Store(const Answer& answer, int64_t from, int64_t to, int64_t& id) {
    Work mine{&answer, from, to};
    std::unique_lock<std::mutex> hold(m_lock);
    m_waiting.push_back(&mine);
    while (!mine.done) {
      if (m_writing) {
        m_groupDone.wait(hold);
        continue;
      }
      m_writing = true;
      std::vector<Work*> group;
      group.swap(m_waiting);
      hold.unlock();
      WriteGroup(group);
      hold.lock();
      for (Work* work : group) {
        work->done = true;
      }
      ++m_commits;
      m_works += static_cast<int64_t>(group.size());
      m_writing = false;
      m_groupDone.notify_all();
    }
    id = mine.id;
    return mine.ok;
  }

  int64_t Works() {
    std::lock_guard<std::mutex> hold(m_lock);
    return m_works;
  }
  int64_t Commits() {
    std::lock_guard<std::mutex> hold(m_lock);
    return m_commits;
  }

private:
  struct Work {
    const Answer* answer;
    int64_t from;
    int64_t to;
    int64_t id = -1;
    bool done = false;
    bool ok = false;
  };

  bool Insert(Work& work) {
    work.id = m_nextId++;
    const double now =
        std::chrono::duration<double>(std::chrono::system_clock::now().time_since_epoch()).count() / 86400.0 +
        25569.0;
    const bool ok = m_db.BindInt64(m_insert, 1, work.id) && m_db.BindInt64(m_insert, 2, work.from) &&
                    m_db.BindInt64(m_insert, 3, work.to) && m_db.BindDouble(m_insert, 4, now) &&
                    m_db.BindText(m_insert, 5, work.answer->content) &&
                    m_db.BindInt64(m_insert, 6, work.answer->contentType) &&
                    m_db.BindInt64(m_insert, 7, work.answer->type) && !m_db.Step(m_insert) && m_db.Done();
    m_db.Reset(m_insert);
    return ok;
  }

  // One transaction for the group; a work alone runs in it directly, each
  // of several in a savepoint of its own (as the server's group commit).
  void WriteGroup(std::vector<Work*>& group) {
    bool ok = m_db.Exec("BEGIN");
    if (ok && group.size() == 1) {
      group.front()->ok = Insert(*group.front());
      ok = group.front()->ok;
    } else if (ok) {
      for (Work* work : group) {
        work->ok = m_db.Exec("SAVEPOINT answer") && Insert(*work);
        if (work->ok) {
          m_db.Exec("RELEASE answer");
        } else {
          m_db.Exec("ROLLBACK TO answer");
          m_db.Exec("RELEASE answer");
        }
      }
    }
    ok = ok && m_db.Exec("COMMIT");
    if (!ok) {
      m_db.Exec("ROLLBACK");
      for (Work* work : group) {
        work->ok = false;
      }
    }
  }

  Fts5Yardstick m_db;
  void* m_insert = nullptr;
  int64_t m_nextId = 1;
  std::mutex m_lock;
  std::condition_variable m_groupDone;
  std::vector<Work*> m_waiting;
  bool m_writing = false;
  int64_t m_works = 0;
  int64_t m_commits = 0;
};

// ---- The yardstick as a loopback server (fts5_answer_server) ----
//
// One request and one reply a question, each a 4-byte length (host order)
// and its bytes, sent in one piece. A request: a kind ('A' ask: the answer
// chosen and stored; 'S' search: the top 10 and its articles), the sender
// and the receiver of the answer (8 bytes each) and the question. A reply:
// 'A', the stored row's id (8 bytes), its answer type (4) and the best
// article's row id (8; -1: none); or 'S', the count of articles (4) and
// each article's row id (8), score (8), title and text (each a 4-byte
// length and its bytes); or 'E' and a message.
namespace Wire {

inline void Put(std::string& out, const void* bytes, size_t count) {
  out.append(static_cast<const char*>(bytes), count);
}
template <typename T>
void PutValue(std::string& out, T value) {
  Put(out, &value, sizeof value);
}
inline void PutText(std::string& out, const std::string& text) {
  PutValue(out, static_cast<uint32_t>(text.size()));
  out += text;
}
template <typename T>
bool GetValue(const std::string& in, size_t& at, T& value) {
  if (in.size() - at < sizeof value || at > in.size()) {
    return false;
  }
  std::memcpy(&value, in.data() + at, sizeof value);
  at += sizeof value;
  return true;
}
inline bool GetText(const std::string& in, size_t& at, std::string& text) {
  uint32_t size = 0;
  if (!GetValue(in, at, size) || in.size() - at < size) {
    return false;
  }
  text.assign(in, at, size);
  at += size;
  return true;
}

// Sends the framed message in one send; reads one whole message.
inline bool SendMessage(int fd, const std::string& body) {
  std::string frame;
  frame.reserve(body.size() + 4);
  PutValue(frame, static_cast<uint32_t>(body.size()));
  frame += body;
  size_t sent = 0;
  while (sent < frame.size()) {
    const ssize_t n = send(fd, frame.data() + sent, frame.size() - sent, MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) {
      continue;
    }
    if (n <= 0) {
      return false;
    }
    sent += static_cast<size_t>(n);
  }
  return true;
}
inline bool ReceiveExactly(int fd, char* bytes, size_t count) {
  while (count > 0) {
    const ssize_t n = recv(fd, bytes, count, 0);
    if (n < 0 && errno == EINTR) {
      continue;
    }
    if (n <= 0) {
      return false;
    }
    bytes += n;
    count -= static_cast<size_t>(n);
  }
  return true;
}
inline bool ReceiveMessage(int fd, std::string& body) {
  uint32_t size = 0;
  if (!ReceiveExactly(fd, reinterpret_cast<char*>(&size), sizeof size)) {
    return false;
  }
  body.resize(size);
  return ReceiveExactly(fd, body.data(), size);
}

}  // namespace Wire

// The server program started on a free loopback port over a yardstick
// file, and clients of it (one connection each, as a client of the
// database server holds one).
class ServerProcess {
public:
  ~ServerProcess() { Stop(); }

  // Starts `program file`; true once it has printed the port it listens on.
  bool Start(const std::string& program, const std::string& file) {
    int out[2];
    if (pipe(out) != 0) {
      return false;
    }
    m_pid = fork();
    if (m_pid == 0) {
      dup2(out[1], 1);
      // A session of its own, as the database server's (and a service's)
      // is: with the kernel's automatic session groups, a server in the
      // client's session is run in the client's share of the processors
      // and takes the processor its client hands over on sending, while
      // one in a session of its own waits its group's turn among the
      // others'. Both servers are started the same way.
      setsid();
      close(out[0]);
      close(out[1]);
      execl(program.c_str(), program.c_str(), file.c_str(), static_cast<char*>(nullptr));
      _exit(127);
    }
    close(out[1]);
    FILE* reader = fdopen(out[0], "r");
    char line[64] = {0};
    const bool read = reader != nullptr && fgets(line, sizeof line, reader) != nullptr;
    if (reader != nullptr) {
      fclose(reader);
    }
    int port = 0;
    if (m_pid < 0 || !read || std::sscanf(line, "port %d", &port) != 1 || port <= 0) {
      Stop();
      return false;
    }
    m_port = static_cast<uint16_t>(port);
    return true;
  }

  void Stop() {
    if (m_pid > 0) {
      kill(m_pid, SIGTERM);
      waitpid(m_pid, nullptr, 0);
      m_pid = -1;
    }
  }

  uint16_t Port() const { return m_port; }
  pid_t Pid() const { return m_pid; }

private:
  pid_t m_pid = -1;
  uint16_t m_port = 0;
};

class Client {
public:
  Client() = default;
  Client(const Client&) = delete;
  Client& operator=(const Client&) = delete;
  ~Client() { Close(); }

  bool Connect(uint16_t port) {
    Close();
    m_fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    address.sin_port = htons(port);
    int on = 1;
    return m_fd >= 0 && connect(m_fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0 &&
           setsockopt(m_fd, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on) == 0;
  }

  void Close() {
    if (m_fd >= 0) {
      close(m_fd);
      m_fd = -1;
    }
  }

  // Asks: the stored row's id, its answer type and the best article's row.
  bool Ask(const std::string& question, int64_t from, int64_t to, int64_t& id, int32_t& type, int64_t& best) {
    size_t at = 1;
    return Exchange('A', question, from, to) && GetValue(at, id) && GetValue(at, type) && GetValue(at, best);
  }

  // Searches: the listed articles (row id and score; title and text read).
  bool Search(const std::string& question, std::vector<Listed>& listed) {
    listed.clear();
    size_t at = 1;
    uint32_t count = 0;
    if (!Exchange('S', question, 0, 0) || !GetValue(at, count)) {
      return false;
    }
    listed.resize(count);
    for (Listed& one : listed) {
      if (!GetValue(at, one.rowid) || !GetValue(at, one.score) || !Wire::GetText(m_reply, at, one.title) ||
          !Wire::GetText(m_reply, at, one.body)) {
        return false;
      }
    }
    return true;
  }

  const std::string& Error() const { return m_error; }

private:
  template <typename T>
  bool GetValue(size_t& at, T& value) {
    return Wire::GetValue(m_reply, at, value);
  }

  bool Exchange(char kind, const std::string& question, int64_t from, int64_t to) {
    m_request.clear();
    m_request += kind;
    Wire::PutValue(m_request, from);
    Wire::PutValue(m_request, to);
    m_request += question;
    if (!Wire::SendMessage(m_fd, m_request) || !Wire::ReceiveMessage(m_fd, m_reply) || m_reply.empty()) {
      m_error = "the exchange failed";
      return false;
    }
    if (m_reply[0] != kind) {
      m_error = m_reply.substr(1);
      return false;
    }
    return true;
  }

  int m_fd = -1;
  std::string m_request;
  std::string m_reply;
  std::string m_error;
};

}  // namespace AnswerYardstick
