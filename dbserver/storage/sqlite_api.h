// The SQLite library as the database server sees it: loaded once per process
// by path ("sqlite3.so" in the server's dlls folder, a link to SQLCipher) and
// reached only through the table of functions bound at that load. The
// system's sqlite3.h is deliberately not used, and no SQLite library is
// linked into any program: a plain libsqlite3 in the process could capture
// SQLCipher's own calls through symbol interposition.
#pragma once

#include <cstdint>
#include <string>

// Opaque handles of the library.
struct QorvSqliteDb;
struct QorvSqliteStatement;

namespace QorvSqlite {

// Result codes and destructor markers of the library's interface.
constexpr int kOk = 0;
constexpr int kError = 1;
constexpr int kBusy = 5;
constexpr int kLocked = 6;
constexpr int kNotADb = 26;
constexpr int kRow = 100;
constexpr int kDone = 101;

using Destructor = void (*)(void*);
// SQLITE_TRANSIENT: the library copies the bound value at once.
inline Destructor TransientMarker() { return reinterpret_cast<Destructor>(-1); }

// The library file's name inside the dlls folder.
inline constexpr char16_t kLibraryFileName[] = u"sqlite3.so";

// Every function of the library that the storage layer calls.
struct Functions {
  int (*open16)(const void* fileName, QorvSqliteDb** db);
  int (*key)(QorvSqliteDb* db, const void* key, int bytes);
  int (*prepare16_v2)(QorvSqliteDb* db, const void* sql, int bytes, QorvSqliteStatement** stmt,
                      const void** tail);
  int (*bind_blob)(QorvSqliteStatement* stmt, int index, const void* data, int bytes,
                   Destructor destructor);
  int (*bind_double)(QorvSqliteStatement* stmt, int index, double value);
  int (*bind_int)(QorvSqliteStatement* stmt, int index, int value);
  int (*bind_int64)(QorvSqliteStatement* stmt, int index, long long value);
  int (*bind_text)(QorvSqliteStatement* stmt, int index, const char* text, int bytes,
                   Destructor destructor);
  int (*bind_parameter_index)(QorvSqliteStatement* stmt, const char* name);
  const char* (*bind_parameter_name)(QorvSqliteStatement* stmt, int index);
  int (*step)(QorvSqliteStatement* stmt);
  const void* (*column_blob)(QorvSqliteStatement* stmt, int column);
  int (*column_bytes)(QorvSqliteStatement* stmt, int column);
  int (*column_bytes16)(QorvSqliteStatement* stmt, int column);
  double (*column_double)(QorvSqliteStatement* stmt, int column);
  int (*column_int)(QorvSqliteStatement* stmt, int column);
  long long (*column_int64)(QorvSqliteStatement* stmt, int column);
  const void* (*column_text16)(QorvSqliteStatement* stmt, int column);
  int (*reset)(QorvSqliteStatement* stmt);
  int (*clear_bindings)(QorvSqliteStatement* stmt);
  int (*finalize)(QorvSqliteStatement* stmt);
  int (*changes)(QorvSqliteDb* db);
  const void* (*errmsg16)(QorvSqliteDb* db);
  const char* (*sql)(QorvSqliteStatement* stmt);
  int (*close)(QorvSqliteDb* db);
  int (*get_autocommit)(QorvSqliteDb* db);
  // The commit hook of write-ahead-log mode: called after each commit with
  // the number of frames the log holds. Setting one turns the library's own
  // automatic checkpoints off.
  void* (*wal_hook)(QorvSqliteDb* db, int (*hook)(void* context, QorvSqliteDb* db,
                                                  const char* name, int frames),
                    void* context);
  // Called whenever a transaction of the connection is rolled back: by a
  // ROLLBACK, or by SQLite itself after an error that ends it (not for a
  // ROLLBACK TO, nor when the connection closes).
  void* (*rollback_hook)(QorvSqliteDb* db, void (*hook)(void* context), void* context);
};

// The bound functions, or null while the library is not loaded. Valid from a
// successful LoadSqliteDll until FreeSqliteDll.
const Functions* Api();

}  // namespace QorvSqlite

// Loads directory + "sqlite3.so" (the directory ends in a separator) and
// binds every function, once per process under a process-wide lock; a
// second call while loaded returns true. On failure err is the locale's
// "Load dll file %s error." with the full path and nothing stays loaded.
bool LoadSqliteDll(const std::u16string& directory, std::u16string& err);
// Releases the library; true when nothing was loaded. False (library kept)
// when the release fails.
bool FreeSqliteDll();
