#include "dbserver/storage/sqlite_db.h"

#include <fcntl.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <climits>
#include <cmath>
#include <thread>

#include "dbserver/storage/sqlite_api.h"
#include "foundation/clocks.h"
#include "foundation/codepage.h"
#include "foundation/files.h"
#include "foundation/locale.h"
#include "foundation/log.h"
#include "foundation/numbers.h"
#include "foundation/stream.h"

namespace {

using QorvSqlite::Api;

// Removes a file; a missing file or a folder is left alone.
void DeleteFileQuiet(const std::u16string& path) {
  ::unlink(ToNativePathBytes(path).c_str());
}

// A new knowledge-base file is made empty with owner-only permissions
// before SQLite opens it; SQLite gives its journal the same permissions.
void CreateOwnerOnlyFile(const std::u16string& path) {
  int fd = ::open(ToNativePathBytes(path).c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
  if (fd >= 0) {
    ::close(fd);
  }
}

// The read connections a thread reads through now, one per database
// object (a thread reads from very few at once). While the thread writes
// (suspended: write scopes, and its open transaction) and in the reads
// nested in such a write (locked), its statements run on the main
// connection instead.
struct ReadBinding {
  const void* owner = nullptr;
  void* reader = nullptr;
  // Reads through the read connection.
  int32_t depth = 0;
  // Write scopes open, its transaction counted as one.
  int32_t suspended = 0;
  // Reads nested in a write, which read the main connection.
  int32_t locked = 0;
  // The transaction the thread has open counts in suspended.
  bool transaction = false;

  bool OnMainConnection() const { return suspended > 0 || locked > 0; }
};
constexpr size_t kMaxReadBindings = 4;
thread_local ReadBinding t_readBindings[kMaxReadBindings];

ReadBinding* FindReadBinding(const void* owner) {
  for (ReadBinding& binding : t_readBindings) {
    if (binding.owner == owner) {
      return &binding;
    }
  }
  return nullptr;
}

// Opens the file (keyed when key is not empty) and reads it once, so that a
// wrong key shows at once. The handle is kept also on failure (the caller
// reads its message and closes it).
int OpenKeyedHandle(const QorvSqlite::Functions* api, const std::u16string& nativePath,
                    const std::string& key, QorvSqliteDb*& handle) {
  handle = nullptr;
  int result = api->open16(nativePath.c_str(), &handle);
  if (result != QorvSqlite::kOk) {
    return result;
  }
  if (!key.empty()) {
    result = api->key(handle, key.data(), static_cast<int>(key.size()));
    if (result != QorvSqlite::kOk) {
      return result;
    }
  }
  return QorvSqlite::kOk;
}

// Runs one statement on a handle of its own (a side connection) to its
// first row; the first three integer columns of that row into columns.
int RunOnHandle(const QorvSqlite::Functions* api, QorvSqliteDb* handle, const char16_t* sql,
                int64_t* columns = nullptr, std::u16string* text = nullptr) {
  QorvSqliteStatement* stmt = nullptr;
  std::u16string statement(sql);
  int result = api->prepare16_v2(handle, statement.c_str(),
                                 static_cast<int>(statement.size() * 2), &stmt, nullptr);
  if (result != QorvSqlite::kOk) {
    if (stmt != nullptr) {
      api->finalize(stmt);
    }
    return result;
  }
  result = api->step(stmt);
  if (result == QorvSqlite::kRow) {
    for (int i = 0; columns != nullptr && i < 3; ++i) {
      columns[i] = api->column_int64(stmt, i);
    }
    if (text != nullptr) {
      auto chars = static_cast<const char16_t*>(api->column_text16(stmt, 0));
      *text = chars != nullptr ? chars : u"";
    }
  }
  api->finalize(stmt);
  return result == QorvSqlite::kRow || result == QorvSqlite::kDone ? QorvSqlite::kOk : result;
}

// Copies the log into the file and starts it over, on the writer's
// connection between two of its commits. A checkpoint that another
// connection has under way (the checkpoint thread's, slow on a loaded
// machine) holds the log's checkpoint lock, and the library then gives up
// at once: the writer waits for it to end, up to waitMs, and tries again,
// so that the log does not grow past its limit meanwhile. Readers that keep
// the log from being copied whole are not waited for here (the checkpoint
// thread waits for them). False when no checkpoint ran.
bool RestartLogFromWriter(const QorvSqlite::Functions* api, QorvSqliteDb* handle,
                          uint64_t waitMs) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(waitMs);
  for (;;) {
    // busy, log pages, pages copied; -1 pages when the checkpoint lock was
    // taken
    int64_t result[3] = {0, -1, -1};
    if (RunOnHandle(api, handle, u"PRAGMA wal_checkpoint(RESTART)", result) != QorvSqlite::kOk) {
      return false;
    }
    if (result[0] == 0 || result[1] != -1) {
      return true;
    }
    if (std::chrono::steady_clock::now() >= deadline) {
      return false;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
}

std::u16string HandleError(const QorvSqlite::Functions* api, QorvSqliteDb* handle) {
  std::u16string key = u"Sqlite->";
  auto message = handle != nullptr ? static_cast<const char16_t*>(api->errmsg16(handle)) : nullptr;
  if (message != nullptr) {
    key += message;
  }
  return QorvTranslate(key.c_str());
}

const char16_t* SynchronousName(int32_t synchronous) {
  switch (synchronous) {
    case 0:
      return u"OFF";
    case 1:
      return u"NORMAL";
    default:
      return u"FULL";
  }
}

}  // namespace

// ---- Retry window ----

CQorvTimeout::CQorvTimeout(int32_t steps, uint64_t limitMs)
    : m_start(GetMilliseconds()), m_limit(limitMs) {
  double step = steps > 0 ? static_cast<double>(limitMs) / steps : static_cast<double>(limitMs);
  double rounded = RoundDouble(0, step);
  m_sleepStep = rounded > INT32_MAX ? INT32_MAX : static_cast<int32_t>(rounded);
}

bool CQorvTimeout::IsExpired() const { return GetMilliseconds() - m_start >= m_limit; }

void CQorvTimeout::SleepStep() const {
  std::this_thread::sleep_for(std::chrono::milliseconds(m_sleepStep));
}

// ---- Statements ----

const QorvSqlite::Functions* CQorvSqliteStmt::Ready() const {
  return m_handle != nullptr ? Api() : nullptr;
}

CQorvSqliteStmt::~CQorvSqliteStmt() {
  ClearBindings();
  Reset();
  Finalize();
}

int32_t CQorvSqliteStmt::ParamIndex(const std::u16string& name) {
  const QorvSqlite::Functions* api = Ready();
  if (api == nullptr) {
    return -1;
  }
  return api->bind_parameter_index(m_handle, ToUtf8(name).c_str()) - 1;
}

std::u16string CQorvSqliteStmt::ParamName(int32_t index) {
  const QorvSqlite::Functions* api = Ready();
  if (api == nullptr) {
    return std::u16string();
  }
  const char* name = api->bind_parameter_name(m_handle, index + 1);
  return name ? FromUtf8(name) : std::u16string();
}

// Texts and blobs are bound as copies (SQLITE_TRANSIENT): a bound value
// never has to outlive the call that binds it.
bool CQorvSqliteStmt::BindText(int32_t index, const std::u16string& text) {
  const QorvSqlite::Functions* api = Ready();
  // UTF-8 with its length: every character is stored, a U+0000 or a leading
  // U+FEFF included (the UTF-16 binding would end at the first or drop the
  // second).
  std::string bytes;
  QorvCodePage::EncodeUtf8(text.data(), text.size(), bytes);
  return api != nullptr && bytes.size() <= static_cast<size_t>(INT32_MAX) &&
         api->bind_text(m_handle, index + 1, bytes.data(), static_cast<int>(bytes.size()),
                        QorvSqlite::TransientMarker()) == QorvSqlite::kOk;
}

std::u16string CQorvSqliteStmt::ColumnText(int32_t index) {
  const QorvSqlite::Functions* api = Ready();
  if (api == nullptr) {
    return std::u16string();
  }
  auto text = static_cast<const char16_t*>(api->column_text16(m_handle, index));
  if (text == nullptr) {
    return std::u16string();
  }
  int bytes = api->column_bytes16(m_handle, index);
  return std::u16string(text, static_cast<size_t>(bytes > 0 ? bytes / 2 : 0));
}

bool CQorvSqliteStmt::BindBool(int32_t index, bool flag) { return BindInt(index, flag ? 1 : 0); }

bool CQorvSqliteStmt::ColumnBool(int32_t index) { return ColumnInt(index) != 0; }

bool CQorvSqliteStmt::BindDouble(int32_t index, double value) {
  const QorvSqlite::Functions* api = Ready();
  return api != nullptr &&
         api->bind_double(m_handle, index + 1, value) == QorvSqlite::kOk;
}

double CQorvSqliteStmt::ColumnDouble(int32_t index) {
  const QorvSqlite::Functions* api = Ready();
  return api != nullptr ? api->column_double(m_handle, index) : 0;
}

bool CQorvSqliteStmt::BindInt(int32_t index, int32_t value) {
  const QorvSqlite::Functions* api = Ready();
  return api != nullptr &&
         api->bind_int(m_handle, index + 1, value) == QorvSqlite::kOk;
}

int32_t CQorvSqliteStmt::ColumnInt(int32_t index) {
  const QorvSqlite::Functions* api = Ready();
  return api != nullptr ? api->column_int(m_handle, index) : 0;
}

bool CQorvSqliteStmt::BindInt64(int32_t index, int64_t value) {
  const QorvSqlite::Functions* api = Ready();
  return api != nullptr &&
         api->bind_int64(m_handle, index + 1, value) == QorvSqlite::kOk;
}

int64_t CQorvSqliteStmt::ColumnInt64(int32_t index) {
  const QorvSqlite::Functions* api = Ready();
  return api != nullptr ? api->column_int64(m_handle, index) : 0;
}

bool CQorvSqliteStmt::BindBlob(int32_t index, const CQorvStream* stream) {
  const QorvSqlite::Functions* api = Ready();
  if (api == nullptr) {
    return false;
  }
  const void* data = nullptr;
  int bytes = 0;
  if (stream != nullptr && stream->data != nullptr && stream->size > 0) {
    if (stream->size > static_cast<uint32_t>(INT_MAX)) {
      return false;
    }
    data = stream->data;
    bytes = static_cast<int>(stream->size);
  }
  return api->bind_blob(m_handle, index + 1, data, bytes, QorvSqlite::TransientMarker()) ==
         QorvSqlite::kOk;
}

bool CQorvSqliteStmt::ColumnBlob(int32_t index, CQorvStream* stream) {
  const QorvSqlite::Functions* api = Ready();
  if (api == nullptr) {
    return false;
  }
  const void* data = api->column_blob(m_handle, index);
  int bytes = api->column_bytes(m_handle, index);
  if (bytes < 1 || data == nullptr) {
    if (stream != nullptr) {
      stream->Clear();
    }
    return true;
  }
  if (stream == nullptr) {
    return false;
  }
  stream->Clear();
  return stream->Write(data, static_cast<uint32_t>(bytes)) == static_cast<uint32_t>(bytes);
}

bool CQorvSqliteStmt::BindDateTime(int32_t index, double dateTime) {
  return BindDouble(index, dateTime);
}

double CQorvSqliteStmt::ColumnDateTime(int32_t index) { return ColumnDouble(index); }

bool CQorvSqliteStmt::BindDate(int32_t index, double date) {
  // Whole days, truncated toward zero; values beyond any date are held at
  // the integer range instead of overflowing.
  double days = std::isnan(date) ? 0 : std::trunc(date);
  if (days > INT32_MAX) {
    days = INT32_MAX;
  } else if (days < INT32_MIN) {
    days = INT32_MIN;
  }
  return BindInt(index, static_cast<int32_t>(days));
}

double CQorvSqliteStmt::ColumnDate(int32_t index) { return ColumnInt(index); }

int CQorvSqliteStmt::StepRetried(bool retryOnError) {
  const QorvSqlite::Functions* api = Ready();
  if (api == nullptr) {
    return QorvSqlite::kError;
  }
  CQorvTimeout timeout(m_db.GetRetrySteps(), m_db.GetRetryLimitMs());
  for (;;) {
    int result = api->step(m_handle);
    if (result == QorvSqlite::kRow) {
      m_rowsHandedOut = true;
      return result;
    }
    if (result == QorvSqlite::kDone) {
      return result;
    }
    bool retried = result == QorvSqlite::kBusy || result == QorvSqlite::kLocked ||
                   (result == QorvSqlite::kError && retryOnError);
    if (!retried || m_rowsHandedOut || timeout.IsExpired()) {
      return result;
    }
    timeout.SleepStep();
  }
}

bool CQorvSqliteStmt::Execute(bool retryOnError) {
  if (m_handle == nullptr) {
    return false;
  }
  std::u16string busy;
  CQorvSqlCall hold(m_db, busy);
  if (!hold) {
    return false;
  }
  int result = StepRetried(retryOnError);
  return result == QorvSqlite::kRow || result == QorvSqlite::kDone;
}

int32_t CQorvSqliteStmt::Step() {
  if (m_handle == nullptr) {
    return kStepError;
  }
  std::u16string busy;
  CQorvSqlCall hold(m_db, busy);
  if (!hold) {
    return kStepError;
  }
  switch (StepRetried(true)) {
    case QorvSqlite::kRow:
      return kStepRow;
    case QorvSqlite::kDone:
      return kStepDone;
    default:
      return kStepError;
  }
}

bool CQorvSqliteStmt::Reset() {
  const QorvSqlite::Functions* api = Ready();
  if (api == nullptr) {
    return true;
  }
  m_rowsHandedOut = false;
  return api->reset(m_handle) == QorvSqlite::kOk;
}

bool CQorvSqliteStmt::ClearBindings() {
  const QorvSqlite::Functions* api = Ready();
  if (api == nullptr) {
    return true;
  }
  return api->clear_bindings(m_handle) == QorvSqlite::kOk;
}

bool CQorvSqliteStmt::Finalize() {
  const QorvSqlite::Functions* api = Api();
  if (m_handle == nullptr) {
    return true;
  }
  // sqlite3_finalize frees the statement whatever it returns (an error
  // code only repeats the last step's failure), so the handle is always
  // forgotten: finalizing it again would free it twice.
  QorvSqliteStatement* handle = m_handle;
  m_handle = nullptr;
  m_rowsHandedOut = false;
  return api != nullptr && api->finalize(handle) == QorvSqlite::kOk;
}

std::u16string CQorvSqliteStmt::GetSql() {
  const QorvSqlite::Functions* api = Ready();
  if (api == nullptr) {
    return std::u16string();
  }
  const char* sql = api->sql(m_handle);
  return sql ? FromUtf8(sql) : std::u16string();
}

// ---- Connection ----

CQorvSqlite::~CQorvSqlite() { CloseQuiet(); }

bool CQorvSqlite::IsOpen() {
  std::u16string busy;
  CQorvSqlCall hold(*this, busy);
  return hold && m_db != nullptr;
}

int64_t CQorvSqlite::GetChanges() {
  std::u16string busy;
  CQorvSqlCall hold(*this, busy);
  const QorvSqlite::Functions* api = Api();
  QorvSqliteDb* handle = CurrentHandle();
  if (!hold || handle == nullptr || api == nullptr) {
    return 0;
  }
  return api->changes(handle);
}

CQorvSqlStmt* CQorvSqlite::NewStmt(std::u16string& err) {
  CQorvSqlStmt* stmt = new (std::nothrow) CQorvSqliteStmt(*this);
  if (stmt == nullptr) {
    err = QorvTranslate(u"Memory not enough.");
  }
  return stmt;
}

bool CQorvSqlite::Prepare(const std::u16string& sql, CQorvSqlStmt* stmt, std::u16string& err) {
  CQorvSqlCall hold(*this, err);
  if (!hold) {
    return false;
  }
  auto* statement = dynamic_cast<CQorvSqliteStmt*>(stmt);
  const QorvSqlite::Functions* api = Api();
  QorvSqliteDb* handle = CurrentHandle();
  if (handle == nullptr || api == nullptr || statement == nullptr) {
    err.clear();
    return false;
  }
  statement->Finalize();
  // SQLite takes at most about a gigabyte of SQL text.
  if (sql.size() > 0x1FFFFFFFu) {
    err = QorvTranslate(u"Sqlite->string or blob too big");
    return false;
  }
  int bytes = static_cast<int>(sql.size() * 2);
  CQorvTimeout timeout(GetRetrySteps(), GetRetryLimitMs());
  for (;;) {
    QorvSqliteStatement* prepared = nullptr;
    int result = api->prepare16_v2(handle, sql.c_str(), bytes, &prepared, nullptr);
    if (result == QorvSqlite::kOk) {
      statement->m_handle = prepared;
      return true;
    }
    if (prepared != nullptr) {
      api->finalize(prepared);
    }
    bool retried = result == QorvSqlite::kError || result == QorvSqlite::kBusy ||
                   result == QorvSqlite::kLocked;
    if (!retried || timeout.IsExpired()) {
      err = GetLastError();
      return false;
    }
    timeout.SleepStep();
  }
}

std::u16string CQorvSqlite::GetLastError() {
  std::u16string busy;
  CQorvSqlCall hold(*this, busy);
  if (!hold) {
    return busy;
  }
  const QorvSqlite::Functions* api = Api();
  QorvSqliteDb* handle = CurrentHandle();
  if (handle == nullptr || api == nullptr) {
    return std::u16string();
  }
  return HandleError(api, handle);
}

bool CQorvSqlite::BeginTransaction(std::u16string& err) {
  CQorvSqlHold hold(*this, err);
  if (!hold) {
    return false;
  }
  if (GetConnectionLock().IsTransactionOpen()) {
    // This thread's own transaction is still open: SQLite refuses the
    // BEGIN with its message at once, without waiting out the window.
    return ExecKept(false, u"BEGIN TRANSACTION", err);
  }
  if (!ExecKept(true, u"BEGIN TRANSACTION", err)) {
    return false;
  }
  GetConnectionLock().MarkTransactionBegun();
  RollbackActionsBegun();
  // A transaction begun inside a read writes on the main connection until
  // it ends.
  SuspendReadingForTransaction();
  return true;
}

void CQorvSqlite::EndTransactionIfOver() {
  CQorvConnectionLock& lock = GetConnectionLock();
  if (lock.IsTransactionOpen() && !IsInSqlTransaction()) {
    lock.MarkTransactionEnded();
    RollbackActionsOver();
    ResumeReadingAfterTransaction();
  }
}

bool CQorvSqlite::EndTransaction(bool commit, std::u16string& err) {
  CQorvSqlHold hold(*this, err);
  if (!hold) {
    return false;
  }
  bool ended = ExecKept(false, commit ? u"COMMIT TRANSACTION" : u"ROLLBACK TRANSACTION", err);
  if (!commit || !ended) {
    // Whatever the rollback or the failed commit left, nothing held beside
    // the file may count on the transaction's changes.
    RunRollbackActions();
  }
  EndTransactionIfOver();
  return ended;
}

bool CQorvSqlite::Rollback(std::u16string& err) { return EndTransaction(false, err); }

bool CQorvSqlite::Commit(std::u16string& err) { return EndTransaction(true, err); }

bool CQorvSqlite::IsInSqlTransaction() {
  const QorvSqlite::Functions* api = Api();
  return m_db != nullptr && api != nullptr && api->get_autocommit(m_db) == 0;
}

void CQorvSqlite::OnSqlRollback(void* context) {
  // Runs inside the step of the thread that holds the connection.
  static_cast<CQorvSqlite*>(context)->RunRollbackActions();
}

std::u16string CQorvSqlite::GetNoCaseClause() { return u" COLLATE NOCASE"; }

bool CQorvSqlite::OpenFile(const std::u16string& fileName, const std::u16string& password,
                           std::u16string& err, bool create) {
  if (create) {
    ForceDirectoryPath(GetFileDirectory(fileName));
  } else if (!CheckFileExists(fileName)) {
    err = QorvTranslate(u"Database file not exist.");
    return false;
  }
  if (fileName.empty()) {
    err = QorvTranslate(u"Database file name can't be empty.");
    return false;
  }
  const QorvSqlite::Functions* api = Api();
  if (api == nullptr) {
    err = QorvTranslate(u"The SQLite library is not loaded.");
    return false;
  }
  if (create && !CheckFileExists(fileName)) {
    CreateOwnerOnlyFile(fileName);
  }
  // The key is the password's UTF-8 bytes (the ANSI code page of this
  // system): every password gives its own key. They are wiped after use
  // and never logged.
  std::string key = ToUtf8(password);
  int result = OpenKeyedHandle(api, ToNativePath(fileName), key, m_db);
  explicit_bzero(key.data(), key.size());
  if (result != QorvSqlite::kOk) {
    err = GetLastError();
    return false;
  }
  api->rollback_hook(m_db, &CQorvSqlite::OnSqlRollback, this);
  // A wrong key, a missing one, or a file that is no database shows at the
  // first read: read now, so the open fails with SQLite's message at once.
  return ExecSql(u"SELECT count(*) FROM sqlite_master", err);
}

bool CQorvSqlite::SetCachePages(int32_t pages, std::u16string& err) {
  return ExecSql(u"PRAGMA cache_size=" + FromUtf8(std::to_string(pages)), err);
}

bool CQorvSqlite::SetConnectionPragmas(int32_t synchronous, std::u16string& err) {
  return ExecSql(u"PRAGMA foreign_keys=ON", err) && SetCachePages(kCachePages, err) &&
         ExecSql(std::u16string(u"PRAGMA synchronous=") + SynchronousName(synchronous), err);
}

bool CQorvSqlite::Open(const std::u16string& fileName, const std::u16string& password,
                       int32_t synchronous, bool create, std::u16string& err) {
  CQorvSqlHold hold(*this, err);
  if (!hold) {
    return false;
  }
  if (!Close(err)) {
    return false;
  }
  // A file of no bytes (left by a crash before the first commit, or made
  // by hand) holds no schema yet: it is treated as new.
  bool isNew = !CheckFileExists(fileName) || GetFileSize64(fileName) == 0;
  bool opened = OpenFile(fileName, password, err, create);
  if (opened && isNew) {
    opened = ExecSql(u"PRAGMA encoding='UTF-8'", err) && ExecSql(u"PRAGMA count_changes=1", err);
  }
  opened = opened && SetConnectionPragmas(synchronous, err);
  if (opened && isNew) {
    opened = BeginTransaction(err);
    if (opened && !(CreateTables(err) && Commit(err))) {
      RollbackQuiet();
      opened = false;
    }
  }
  if (opened) {
    opened = BeginTransaction(err);
    if (opened && !(CheckVersion(err) && Commit(err))) {
      RollbackQuiet();
      opened = false;
    }
  }
  if (opened && isNew) {
    if (!Close(err)) {
      return false;
    }
    // The reopened connection gets the pragmas too, so foreign keys are in
    // force from the first session of a new file on.
    opened = OpenFile(fileName, password, err, create) && SetConnectionPragmas(synchronous, err);
  }
  if (opened) {
    m_sideFile = fileName;
    m_sideKey = ToUtf8(password);
    std::u16string walError;
    if (!EnableWal(walError) && g_QorvLog != nullptr) {
      // The file keeps its rollback journal; everything works, one
      // operation at a time.
      g_QorvLog->WriteLine(QorvFormatText(
          u"The database %s stays in rollback-journal mode: %s", fileName.c_str(),
          walError.c_str()));
    }
  }
  if (!opened) {
    CloseQuiet();
    if (isNew) {
      for (const char16_t* suffix : {u"", u"-journal", u"-wal", u"-shm"}) {
        DeleteFileQuiet(fileName + suffix);
      }
    }
    return false;
  }
  m_fileName.SetText(fileName);
  return true;
}

bool CQorvSqlite::Close(std::u16string& err) {
  CQorvSqlHold hold(*this, err);
  if (!hold) {
    return false;
  }
  CloseSideConnections();
  if (m_db == nullptr) {
    return true;
  }
  // Kept statements are finalized first: the connection does not close
  // while statements of it are open.
  DropKeptStmts();
  const QorvSqlite::Functions* api = Api();
  if (api != nullptr && api->close(m_db) != QorvSqlite::kOk) {
    err = GetLastError();
    return false;
  }
  m_db = nullptr;
  m_fileName.Clear();
  // A transaction still open ended with the connection, rolled back.
  RunRollbackActions();
  RollbackActionsOver();
  if (GetConnectionLock().IsTransactionOpen()) {
    GetConnectionLock().MarkTransactionEnded();
    ResumeReadingAfterTransaction();
  }
  return true;
}

bool CQorvSqlite::CloseQuiet() {
  std::u16string scratch;
  return Close(scratch);
}

bool CQorvSqlite::LoadDll(const std::u16string& directory, std::u16string& err) {
  return LoadSqliteDll(directory, err);
}

bool CQorvSqlite::UnloadDll() {
  CloseQuiet();
  return FreeSqliteDll();
}

bool CQorvSqlite::Vacuum(std::u16string& err) { return ExecSql(u"VACUUM", err); }

// ---- Write-ahead log, read connections and checkpoints ----

QorvSqliteDb* CQorvSqlite::CurrentHandle() {
  ReadConnection* reader = BoundReadConnection();
  return reader != nullptr ? reader->handle : m_db;
}

CQorvSqlite::ReadConnection* CQorvSqlite::BoundReadConnection() {
  ReadBinding* binding = FindReadBinding(this);
  return binding != nullptr && !binding->OnMainConnection()
             ? static_cast<ReadConnection*>(binding->reader)
             : nullptr;
}

bool CQorvSqlite::IsReadingOnThisThread() { return BoundReadConnection() != nullptr; }

bool CQorvSqlite::SuspendReading() {
  ReadBinding* binding = FindReadBinding(this);
  if (binding == nullptr) {
    return false;
  }
  ++binding->suspended;
  return true;
}

void CQorvSqlite::ResumeReading() {
  ReadBinding* binding = FindReadBinding(this);
  if (binding != nullptr && binding->suspended > 0) {
    --binding->suspended;
  }
}

void CQorvSqlite::SuspendReadingForTransaction() {
  ReadBinding* binding = FindReadBinding(this);
  if (binding != nullptr && !binding->transaction) {
    binding->transaction = true;
    ++binding->suspended;
  }
}

void CQorvSqlite::ResumeReadingAfterTransaction() {
  // The read that the transaction began in may have ended meanwhile (and
  // with it the binding); no new one is bound while the transaction holds
  // the connection lock.
  ReadBinding* binding = FindReadBinding(this);
  if (binding != nullptr && binding->transaction) {
    binding->transaction = false;
    --binding->suspended;
  }
}

CQorvKeptStmtMap* CQorvSqlite::ReadConnectionKept() {
  ReadConnection* reader = BoundReadConnection();
  return reader != nullptr ? &reader->kept : nullptr;
}

void CQorvSqlite::SetWalLimits(int checkpointFrames, int limitFrames) {
  m_walCheckpointFrames.store(checkpointFrames < 1 ? 1 : checkpointFrames);
  m_walLimitFrames.store(limitFrames < 1 ? 1 : limitFrames);
}

void CQorvSqlite::SetReadConnectionLimit(int32_t limit) { m_readLimit.store(limit < 1 ? 1 : limit); }

int32_t CQorvSqlite::GetReadConnectionCount() {
  std::lock_guard<std::mutex> hold(m_readLock);
  return static_cast<int32_t>(m_readers.size());
}

bool CQorvSqlite::BeginRead(std::u16string& err) {
  if (ReadBinding* binding = FindReadBinding(this)) {
    if (binding->OnMainConnection() || GetConnectionLock().IsHeldByCaller()) {
      // Inside a write: the read sees what the write changed.
      if (!CQorvSql::BeginRead(err)) {
        return false;
      }
      ++binding->locked;
      return true;
    }
    ++binding->depth;
    return true;
  }
  // A thread inside its own transaction or write reads what it wrote: on
  // the main connection. So does every read of a file not in log mode.
  if (m_walMode.load() && !GetConnectionLock().IsHeldByCaller()) {
    ReadBinding* free = FindReadBinding(nullptr);
    ReadConnection* reader = free != nullptr ? BorrowReadConnection() : nullptr;
    if (reader != nullptr) {
      free->owner = this;
      free->reader = reader;
      free->depth = 1;
      return true;
    }
  }
  return CQorvSql::BeginRead(err);
}

void CQorvSqlite::EndRead() {
  ReadBinding* binding = FindReadBinding(this);
  if (binding == nullptr) {
    CQorvSql::EndRead();
    return;
  }
  // Reads nest: the ones on the main connection are the innermost.
  if (binding->locked > 0) {
    --binding->locked;
    CQorvSql::EndRead();
    return;
  }
  if (--binding->depth > 0) {
    return;
  }
  auto* reader = static_cast<ReadConnection*>(binding->reader);
  *binding = ReadBinding{};
  ReturnReadConnection(reader);
}

CQorvSqlite::ReadConnection* CQorvSqlite::BorrowReadConnection() {
  std::unique_lock<std::mutex> hold(m_readLock);
  const auto deadline =
      std::chrono::steady_clock::now() + std::chrono::milliseconds(GetRetryLimitMs());
  for (;;) {
    if (!m_walMode.load()) {
      return nullptr;
    }
    for (auto& reader : m_readers) {
      if (!reader->busy && reader->handle != nullptr &&
          reader->generation == m_readGeneration) {
        reader->busy = true;
        return reader.get();
      }
    }
    if (m_readers.size() < static_cast<size_t>(m_readLimit.load())) {
      // The slot is taken before the connection is opened, outside the
      // lock (opening reads the file).
      m_readers.push_back(std::make_unique<ReadConnection>());
      ReadConnection* reader = m_readers.back().get();
      reader->busy = true;
      reader->generation = m_readGeneration;
      hold.unlock();
      std::u16string err;
      QorvSqliteDb* handle = nullptr;
      bool opened = OpenSideConnection(true, handle, err);
      hold.lock();
      if (opened) {
        reader->handle = handle;
        return reader;
      }
      for (auto it = m_readers.begin(); it != m_readers.end(); ++it) {
        if (it->get() == reader) {
          m_readers.erase(it);
          break;
        }
      }
      m_readFree.notify_all();
      if (g_QorvLog != nullptr) {
        g_QorvLog->WriteLine(QorvFormatText(u"Opening a read connection failed: %s", err));
      }
      return nullptr;
    }
    if (m_readFree.wait_until(hold, deadline) == std::cv_status::timeout) {
      return nullptr;
    }
  }
}

void CQorvSqlite::ReturnReadConnection(ReadConnection* reader) {
  std::lock_guard<std::mutex> hold(m_readLock);
  reader->busy = false;
  if (reader->generation != m_readGeneration) {
    // Its file was closed while it read: it goes now.
    const QorvSqlite::Functions* api = Api();
    DropKeptStmts(reader->kept);
    if (api != nullptr && reader->handle != nullptr) {
      api->close(reader->handle);
    }
    for (auto it = m_readers.begin(); it != m_readers.end(); ++it) {
      if (it->get() == reader) {
        m_readers.erase(it);
        break;
      }
    }
  }
  m_readFree.notify_all();
}

bool CQorvSqlite::OpenSideConnection(bool forReading, QorvSqliteDb*& handle,
                                     std::u16string& err) {
  const QorvSqlite::Functions* api = Api();
  handle = nullptr;
  if (api == nullptr || m_sideFile.empty()) {
    err = QorvTranslate(u"The SQLite library is not loaded.");
    return false;
  }
  int result = OpenKeyedHandle(api, ToNativePath(m_sideFile), m_sideKey, handle);
  if (result == QorvSqlite::kOk) {
    // A read connection refuses changes, so a write that strays onto one
    // fails at once instead of going past the main connection's lock.
    const char16_t* pragmas[] = {forReading ? u"PRAGMA query_only=1" : u"PRAGMA busy_timeout=5000",
                                 u"SELECT count(*) FROM sqlite_master"};
    for (const char16_t* sql : pragmas) {
      result = RunOnHandle(api, handle, sql);
      if (result != QorvSqlite::kOk) {
        break;
      }
    }
  }
  if (result != QorvSqlite::kOk) {
    err = HandleError(api, handle);
    if (handle != nullptr) {
      api->close(handle);
      handle = nullptr;
    }
    return false;
  }
  return true;
}

bool CQorvSqlite::EnableWal(std::u16string& err) {
  const QorvSqlite::Functions* api = Api();
  if (api == nullptr || m_db == nullptr) {
    return false;
  }
  std::u16string mode;
  if (RunOnHandle(api, m_db, u"PRAGMA journal_mode=WAL", nullptr, &mode) != QorvSqlite::kOk) {
    err = HandleError(api, m_db);
    return false;
  }
  if (mode != u"wal") {
    err = u"journal_mode " + mode;
    return false;
  }
  // A log that starts over is cut back to this size, so a burst of writes
  // does not keep its space for good.
  std::u16string limit = u"PRAGMA journal_size_limit=" +
                         FromUtf8(std::to_string(int64_t{m_walCheckpointFrames.load()} * 4096));
  RunOnHandle(api, m_db, limit.c_str());
  // A commit that makes the log's file longer costs its sync a second
  // write, of the file's size and blocks (measured on ext4: about 340 us
  // against 250 us for the same sync into blocks the file holds already,
  // 190 us into blocks written before), and until the first checkpoint
  // every commit of a new log does. The checkpoint thread therefore keeps
  // the file allocated a few MB ahead of the log's end (fallocate, which
  // never touches bytes already written, so it does not race the writer;
  // bytes past the last frame are not a frame to the library), up to the
  // size the log is cut back to, so that it is not cut back again.
  int64_t pageBytes[3] = {0, 0, 0};
  if (RunOnHandle(api, m_db, u"PRAGMA page_size", pageBytes) == QorvSqlite::kOk &&
      pageBytes[0] > 0) {
    m_walFrameBytes.store(pageBytes[0] + kWalFrameHeaderBytes);
  }
  m_walWantedBytes.store(0);
  m_walAllocatedBytes.store(0);
  m_walLastFrames = 0;
  // The commit hook takes the place of the library's own checkpoints, which
  // would run in the committing thread and hold its commit up.
  m_walFrames.store(0);
  api->wal_hook(m_db, &CQorvSqlite::OnWalCommit, this);
  {
    std::lock_guard<std::mutex> hold(m_checkpointLock);
    m_checkpointStop = false;
  }
  m_checkpointThread = std::thread([this] { RunCheckpoints(); });
  m_walMode.store(true);
  return true;
}

int CQorvSqlite::OnWalCommit(void* context, QorvSqliteDb* db, const char* /*name*/,
                             int frames) {
  auto* self = static_cast<CQorvSqlite*>(context);
  self->m_walFrames.store(frames);
  self->AskForLogRoom(frames);
  if (frames >= self->m_walLimitFrames.load()) {
    // The checkpoint thread did not keep up (writes that never pause leave
    // it no moment in which the log is copied whole): the writer copies it
    // now, between its commits, and the next write starts the log over.
    // The commit is done and its lock given up when this runs.
    const QorvSqlite::Functions* api = Api();
    if (api != nullptr && db != nullptr &&
        RestartLogFromWriter(api, db, self->GetRetryLimitMs())) {
      self->m_checkpoints.fetch_add(1);
    }
    return QorvSqlite::kOk;
  }
  if (frames >= self->m_walCheckpointFrames.load()) {
    std::lock_guard<std::mutex> hold(self->m_checkpointLock);
    self->m_checkpointWake.notify_one();
  }
  return QorvSqlite::kOk;
}

void CQorvSqlite::AskForLogRoom(int frames) {
  const int64_t frameBytes = m_walFrameBytes.load();
  if (frameBytes <= 0) {
    return;
  }
  if (frames < m_walLastFrames) {
    // The log started over: its file may have been cut back meanwhile.
    m_walAllocatedBytes.store(0);
    m_walWantedBytes.store(0);
  }
  m_walLastFrames = frames;
  const int64_t end = kWalHeaderBytes + frames * frameBytes;
  const int64_t cap = int64_t{m_walCheckpointFrames.load()} * 4096;
  if (end + kWalAllocateAheadBytes / 2 <= m_walAllocatedBytes.load() ||
      m_walAllocatedBytes.load() >= cap) {
    return;
  }
  const int64_t wanted = std::min(cap, end + kWalAllocateAheadBytes);
  if (wanted > m_walWantedBytes.load()) {
    std::lock_guard<std::mutex> hold(m_checkpointLock);
    m_walWantedBytes.store(wanted);
    m_checkpointWake.notify_one();
  }
}

void CQorvSqlite::AllocateLog(int64_t bytes) {
  const std::string path = ToNativePathBytes(m_sideFile) + "-wal";
  int fd = ::open(path.c_str(), O_RDWR | O_CLOEXEC);
  // Whatever happens, the ask is answered: a log not made yet, or a full
  // disk, is tried again once the log has grown further.
  int64_t held = bytes;
  if (fd >= 0) {
    struct stat state {};
    if (::fstat(fd, &state) == 0 && static_cast<int64_t>(state.st_size) >= bytes) {
      held = static_cast<int64_t>(state.st_size);  // a log that was this long already
    } else if (::fallocate(fd, 0, 0, bytes) != 0 && (errno == EOPNOTSUPP || errno == ENOSYS)) {
      held = INT64_MAX;  // a file system that cannot: the log grows as it is written
    }
    ::close(fd);
  }
  m_walAllocatedBytes.store(held);
}

void CQorvSqlite::RunCheckpoints() {
  const QorvSqlite::Functions* api = Api();
  QorvSqliteDb* handle = nullptr;
  std::unique_lock<std::mutex> hold(m_checkpointLock);
  for (;;) {
    m_checkpointWake.wait(hold, [this] {
      return m_checkpointStop || m_walFrames.load() >= m_walCheckpointFrames.load() ||
             m_walWantedBytes.load() > m_walAllocatedBytes.load();
    });
    if (m_checkpointStop) {
      break;
    }
    const int64_t wanted = m_walWantedBytes.load();
    if (wanted > m_walAllocatedBytes.load()) {
      hold.unlock();
      AllocateLog(wanted);
      hold.lock();
      continue;
    }
    // The next commit reports the log's size again.
    m_walFrames.store(0);
    hold.unlock();
    std::u16string err;
    if (handle == nullptr && !OpenSideConnection(false, handle, err)) {
      if (g_QorvLog != nullptr) {
        g_QorvLog->WriteLine(QorvFormatText(u"Opening the checkpoint connection failed: %s", err));
      }
    } else {
      // log pages, pages copied into the file
      int64_t result[3] = {0, 0, 0};
      RunOnHandle(api, handle, u"PRAGMA wal_checkpoint(PASSIVE)", result);
      if (result[1] >= m_walLimitFrames.load() && result[2] < result[1]) {
        // Readers kept the log from being copied whole: wait for them, so
        // that the log starts over.
        RunOnHandle(api, handle, u"PRAGMA wal_checkpoint(RESTART)", result);
      }
      m_checkpoints.fetch_add(1);
    }
    hold.lock();
  }
  hold.unlock();
  if (handle != nullptr) {
    api->close(handle);
  }
}

void CQorvSqlite::CloseSideConnections() {
  if (m_checkpointThread.joinable()) {
    {
      std::lock_guard<std::mutex> hold(m_checkpointLock);
      m_checkpointStop = true;
      m_checkpointWake.notify_one();
    }
    m_checkpointThread.join();
  }
  const QorvSqlite::Functions* api = Api();
  if (m_walMode.exchange(false) && api != nullptr && m_db != nullptr) {
    api->wal_hook(m_db, nullptr, nullptr);
  }
  std::unique_lock<std::mutex> hold(m_readLock);
  // Reads under way end first (they do not wait for anything this thread
  // holds).
  m_readFree.wait_for(hold, std::chrono::milliseconds(GetRetryLimitMs()), [this] {
    for (auto& reader : m_readers) {
      if (reader->busy) {
        return false;
      }
    }
    return true;
  });
  ++m_readGeneration;
  for (auto it = m_readers.begin(); it != m_readers.end();) {
    ReadConnection& reader = **it;
    if (reader.busy) {
      ++it;  // still reading: closed when it is given back
      continue;
    }
    DropKeptStmts(reader.kept);
    if (api != nullptr && reader.handle != nullptr) {
      api->close(reader.handle);
    }
    it = m_readers.erase(it);
  }
  hold.unlock();
  explicit_bzero(m_sideKey.data(), m_sideKey.size());
  m_sideKey.clear();
  m_sideFile.clear();
}
