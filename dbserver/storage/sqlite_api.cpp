#include "dbserver/storage/sqlite_api.h"

#include <dlfcn.h>

#include <atomic>
#include <mutex>

#include "foundation/locale.h"
#include "foundation/strings.h"

namespace {

// The library lock guards the handle and the table; the table pointer that
// readers take is published only once every function is bound.
std::mutex& LibraryLock() {
  static std::mutex lock;
  return lock;
}

void* g_library = nullptr;
QorvSqlite::Functions g_functions{};
std::atomic<const QorvSqlite::Functions*> g_api{nullptr};

template <typename F>
bool Bind(void* library, const char* name, F& slot) {
  void* symbol = dlsym(library, name);
  slot = reinterpret_cast<F>(symbol);
  return symbol != nullptr;
}

bool BindAll(void* library, QorvSqlite::Functions& f) {
  return Bind(library, "sqlite3_open16", f.open16) && Bind(library, "sqlite3_key", f.key) &&
         Bind(library, "sqlite3_prepare16_v2", f.prepare16_v2) &&
         Bind(library, "sqlite3_bind_blob", f.bind_blob) &&
         Bind(library, "sqlite3_bind_double", f.bind_double) &&
         Bind(library, "sqlite3_bind_int", f.bind_int) &&
         Bind(library, "sqlite3_bind_int64", f.bind_int64) &&
         Bind(library, "sqlite3_bind_text", f.bind_text) &&
         Bind(library, "sqlite3_bind_parameter_index", f.bind_parameter_index) &&
         Bind(library, "sqlite3_bind_parameter_name", f.bind_parameter_name) &&
         Bind(library, "sqlite3_step", f.step) &&
         Bind(library, "sqlite3_column_blob", f.column_blob) &&
         Bind(library, "sqlite3_column_bytes", f.column_bytes) &&
         Bind(library, "sqlite3_column_bytes16", f.column_bytes16) &&
         Bind(library, "sqlite3_column_double", f.column_double) &&
         Bind(library, "sqlite3_column_int", f.column_int) &&
         Bind(library, "sqlite3_column_int64", f.column_int64) &&
         Bind(library, "sqlite3_column_text16", f.column_text16) &&
         Bind(library, "sqlite3_reset", f.reset) &&
         Bind(library, "sqlite3_clear_bindings", f.clear_bindings) &&
         Bind(library, "sqlite3_finalize", f.finalize) &&
         Bind(library, "sqlite3_changes", f.changes) &&
         Bind(library, "sqlite3_errmsg16", f.errmsg16) && Bind(library, "sqlite3_sql", f.sql) &&
         Bind(library, "sqlite3_close", f.close) &&
         Bind(library, "sqlite3_get_autocommit", f.get_autocommit) &&
         Bind(library, "sqlite3_wal_hook", f.wal_hook) &&
         Bind(library, "sqlite3_rollback_hook", f.rollback_hook);
}

// SQLITE_CONFIG_MEMSTATUS: the library's count of the memory it holds.
constexpr int kConfigMemStatus = 9;

// Turns the library's memory statistics off before its first connection:
// with them on, every allocation and free of every connection takes one
// process-wide lock to keep the count, and nothing here reads it (no soft
// heap limit, no memory status). A library already in use refuses the
// setting and keeps its own; so does one without sqlite3_config.
void ConfigureLibrary(void* library) {
  int (*config)(int, ...) = nullptr;
  if (Bind(library, "sqlite3_config", config)) {
    config(kConfigMemStatus, 0);
  }
}

}  // namespace

namespace QorvSqlite {

const Functions* Api() { return g_api.load(std::memory_order_acquire); }

}  // namespace QorvSqlite

bool LoadSqliteDll(const std::u16string& directory, std::u16string& err) {
  err.clear();
  std::u16string path = directory + QorvSqlite::kLibraryFileName;
  {
    std::lock_guard<std::mutex> hold(LibraryLock());
    if (g_library != nullptr) {
      return true;
    }
    void* library = dlopen(ToUtf8(path).c_str(), RTLD_NOW | RTLD_LOCAL);
    if (library != nullptr) {
      if (BindAll(library, g_functions)) {
        ConfigureLibrary(library);
        g_library = library;
        g_api.store(&g_functions, std::memory_order_release);
        return true;
      }
      // A library without every function is not the one this layer needs.
      g_functions = QorvSqlite::Functions{};
      dlclose(library);
    }
  }
  err = QorvFormatText(u"Load dll file %s error.", path.c_str());
  return false;
}

bool FreeSqliteDll() {
  std::lock_guard<std::mutex> hold(LibraryLock());
  if (g_library == nullptr) {
    return true;
  }
  g_api.store(nullptr, std::memory_order_release);
  if (dlclose(g_library) != 0) {
    g_api.store(&g_functions, std::memory_order_release);
    return false;
  }
  g_library = nullptr;
  g_functions = QorvSqlite::Functions{};
  return true;
}
