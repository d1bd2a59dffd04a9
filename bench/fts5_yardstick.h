// SQLite FTS5, the yardstick of the engine's benchmarks, in the benchmark's
// own process: Debian's SQLite (which has FTS5; the knowledge base's
// SQLCipher has not) is loaded with dlopen and RTLD_LOCAL, as the project
// loads SQLCipher, so the two libraries never see each other's symbols.
// Only the calls the benchmarks make are bound.
#pragma once

#include <dlfcn.h>

#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

class Fts5Yardstick {
public:
  Fts5Yardstick() = default;
  Fts5Yardstick(const Fts5Yardstick&) = delete;
  Fts5Yardstick& operator=(const Fts5Yardstick&) = delete;
  ~Fts5Yardstick() { Close(); }

  // Opens (creates) the database file (":memory:" for one in memory);
  // false with the reason printed when SQLite or the file cannot be had.
  bool Open(const std::string& path) {
    if (!Bind()) {
      return false;
    }
    if (m_open(path.c_str(), &m_db, 2 | 4, nullptr) != 0) {
      std::fprintf(stderr, "fts5 yardstick: cannot open %s\n", path.c_str());
      return false;
    }
    return true;
  }

  void Close() {
    for (void* statement : m_statements) {
      m_finalize(statement);
    }
    m_statements.clear();
    if (m_db != nullptr) {
      m_close(m_db);
      m_db = nullptr;
    }
  }

  // Runs SQL text without results; false with SQLite's message printed.
  bool Exec(const std::string& sql) {
    char* message = nullptr;
    if (m_exec(m_db, sql.c_str(), nullptr, nullptr, &message) != 0) {
      std::fprintf(stderr, "fts5 yardstick: %s: %s\n", sql.c_str(),
                   message != nullptr ? message : "error");
      m_free(message);
      return false;
    }
    return true;
  }

  // A prepared statement kept until Close; null on failure.
  void* Prepare(const std::string& sql) {
    void* statement = nullptr;
    if (m_prepare(m_db, sql.c_str(), -1, &statement, nullptr) != 0) {
      std::fprintf(stderr, "fts5 yardstick: %s: %s\n", sql.c_str(), m_errmsg(m_db));
      return nullptr;
    }
    m_statements.push_back(statement);
    return statement;
  }

  // Binds the texts (1-based parameters) and the integer, steps to the end
  // and resets; the number of rows the statement gave. The first row's
  // first column, as an integer, is kept for FirstId().
  int Run(void* statement, const std::vector<std::string>& texts, int64_t number = -1,
          int numberAt = 0) {
    for (size_t i = 0; i < texts.size(); ++i) {
      m_bindText(statement, static_cast<int>(i + 1), texts[i].data(),
                 static_cast<int>(texts[i].size()), reinterpret_cast<void*>(-1));
    }
    if (numberAt > 0) {
      m_bindInt64(statement, numberAt, number);
    }
    int rows = 0;
    int step;
    m_firstId = -1;
    while ((step = m_step(statement)) == 100) {
      if (rows++ == 0) {
        m_firstId = m_columnInt64(statement, 0);
      }
      m_columnDouble(statement, 1);
    }
    m_reset(statement);
    return step == 101 ? rows : -1;
  }

  // The first column of the last Run's first row (a top 10's best rowid);
  // -1 when it gave no row.
  int64_t FirstId() const { return m_firstId; }

  // Statement by statement, for the callers that read their rows: bind
  // (1-based parameters), step (true: a row), read columns, reset.
  bool BindText(void* statement, int index, const std::string& text) {
    return m_bindText(statement, index, text.data(), static_cast<int>(text.size()),
                      reinterpret_cast<void*>(-1)) == 0;
  }
  bool BindInt64(void* statement, int index, int64_t value) {
    return m_bindInt64(statement, index, value) == 0;
  }
  bool BindDouble(void* statement, int index, double value) {
    return m_bindDouble(statement, index, value) == 0;
  }
  bool BindNull(void* statement, int index) { return m_bindNull(statement, index) == 0; }
  // The next row (true), or the end or an error (false; Done tells which).
  bool Step(void* statement) {
    m_lastStep = m_step(statement);
    return m_lastStep == 100;
  }
  bool Done() const { return m_lastStep == 101; }
  void Reset(void* statement) { m_reset(statement); }
  int64_t ColumnInt64(void* statement, int column) { return m_columnInt64(statement, column); }
  double ColumnDouble(void* statement, int column) { return m_columnDouble(statement, column); }
  std::string ColumnText(void* statement, int column) {
    const unsigned char* text = m_columnText(statement, column);
    return text != nullptr ? std::string(reinterpret_cast<const char*>(text),
                                         static_cast<size_t>(m_columnBytes(statement, column)))
                           : std::string();
  }
  // Sets a library-wide option (sqlite3_config) before the first
  // connection of the process; false when SQLite refuses it.
  bool Configure(int option) { return Bind() && m_config(option) == 0; }
  bool Configure(int option, int value) { return Bind() && m_config(option, value) == 0; }

  // An FTS5 query for the words of a question: each run of ASCII letters
  // and digits and each other character above 0x7F quoted and joined by
  // OR, as an engine question takes every word; empty when it has none.
  static std::string MatchAny(const std::string& question) {
    std::string match;
    std::string word;
    auto flush = [&] {
      if (!word.empty()) {
        match += (match.empty() ? "\"" : " OR \"") + word + "\"";
        word.clear();
      }
    };
    for (unsigned char c : question) {
      if ((c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c >= 0x80) {
        word += static_cast<char>(c);
      } else {
        flush();
      }
    }
    flush();
    return match;
  }

private:
  template <typename F>
  bool Symbol(F& target, const char* name) {
    target = reinterpret_cast<F>(dlsym(m_library, name));
    if (target == nullptr) {
      std::fprintf(stderr, "fts5 yardstick: libsqlite3 lacks %s\n", name);
      return false;
    }
    return true;
  }

  bool Bind() {
    if (m_library != nullptr) {
      return true;
    }
    m_library = dlopen("libsqlite3.so.0", RTLD_NOW | RTLD_LOCAL);
    if (m_library == nullptr) {
      std::fprintf(stderr, "fts5 yardstick: %s\n", dlerror());
      return false;
    }
    return Symbol(m_open, "sqlite3_open_v2") && Symbol(m_close, "sqlite3_close_v2") &&
           Symbol(m_exec, "sqlite3_exec") && Symbol(m_free, "sqlite3_free") &&
           Symbol(m_prepare, "sqlite3_prepare_v2") && Symbol(m_finalize, "sqlite3_finalize") &&
           Symbol(m_bindText, "sqlite3_bind_text") && Symbol(m_bindInt64, "sqlite3_bind_int64") &&
           Symbol(m_step, "sqlite3_step") && Symbol(m_reset, "sqlite3_reset") &&
           Symbol(m_columnDouble, "sqlite3_column_double") &&
           Symbol(m_columnInt64, "sqlite3_column_int64") && Symbol(m_errmsg, "sqlite3_errmsg") &&
           Symbol(m_bindDouble, "sqlite3_bind_double") && Symbol(m_bindNull, "sqlite3_bind_null") &&
           Symbol(m_columnText, "sqlite3_column_text") && Symbol(m_columnBytes, "sqlite3_column_bytes") &&
           Symbol(m_config, "sqlite3_config");
  }

  void* m_library = nullptr;
  void* m_db = nullptr;
  std::vector<void*> m_statements;
  int64_t m_firstId = -1;
  int m_lastStep = 0;
  int (*m_open)(const char*, void**, int, const char*) = nullptr;
  int (*m_close)(void*) = nullptr;
  int (*m_exec)(void*, const char*, int (*)(void*, int, char**, char**), void*, char**) = nullptr;
  void (*m_free)(void*) = nullptr;
  int (*m_prepare)(void*, const char*, int, void**, const char**) = nullptr;
  int (*m_finalize)(void*) = nullptr;
  int (*m_bindText)(void*, int, const char*, int, void*) = nullptr;
  int (*m_bindInt64)(void*, int, int64_t) = nullptr;
  int (*m_step)(void*) = nullptr;
  int (*m_reset)(void*) = nullptr;
  double (*m_columnDouble)(void*, int) = nullptr;
  int64_t (*m_columnInt64)(void*, int) = nullptr;
  const char* (*m_errmsg)(void*) = nullptr;
  int (*m_bindDouble)(void*, int, double) = nullptr;
  int (*m_bindNull)(void*, int) = nullptr;
  const unsigned char* (*m_columnText)(void*, int) = nullptr;
  int (*m_columnBytes)(void*, int) = nullptr;
  int (*m_config)(int, ...) = nullptr;
};
