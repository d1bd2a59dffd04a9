#include "dbserver/storage/sqlite_db.h"

#include <fcntl.h>
#include <string.h>
#include <unistd.h>

#include <chrono>
#include <climits>
#include <cmath>
#include <thread>

#include "dbserver/storage/sqlite_api.h"
#include "foundation/clocks.h"
#include "foundation/codepage.h"
#include "foundation/files.h"
#include "foundation/locale.h"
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
  CQorvSqlHold hold(m_db, busy);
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
  CQorvSqlHold hold(m_db, busy);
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
  CQorvSqlHold hold(*this, busy);
  return hold && m_db != nullptr;
}

int64_t CQorvSqlite::GetChanges() {
  std::u16string busy;
  CQorvSqlHold hold(*this, busy);
  const QorvSqlite::Functions* api = Api();
  if (!hold || m_db == nullptr || api == nullptr) {
    return 0;
  }
  return api->changes(m_db);
}

CQorvSqlStmt* CQorvSqlite::NewStmt(std::u16string& err) {
  CQorvSqlStmt* stmt = new (std::nothrow) CQorvSqliteStmt(*this);
  if (stmt == nullptr) {
    err = QorvTranslate(u"Memory not enough.");
  }
  return stmt;
}

bool CQorvSqlite::Prepare(const std::u16string& sql, CQorvSqlStmt* stmt, std::u16string& err) {
  CQorvSqlHold hold(*this, err);
  if (!hold) {
    return false;
  }
  auto* statement = dynamic_cast<CQorvSqliteStmt*>(stmt);
  const QorvSqlite::Functions* api = Api();
  if (m_db == nullptr || api == nullptr || statement == nullptr) {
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
    QorvSqliteStatement* handle = nullptr;
    int result = api->prepare16_v2(m_db, sql.c_str(), bytes, &handle, nullptr);
    if (result == QorvSqlite::kOk) {
      statement->m_handle = handle;
      return true;
    }
    if (handle != nullptr) {
      api->finalize(handle);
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
  CQorvSqlHold hold(*this, busy);
  if (!hold) {
    return busy;
  }
  const QorvSqlite::Functions* api = Api();
  if (m_db == nullptr || api == nullptr) {
    return std::u16string();
  }
  auto message = static_cast<const char16_t*>(api->errmsg16(m_db));
  std::u16string key = u"Sqlite->";
  if (message != nullptr) {
    key += message;
  }
  return QorvTranslate(key.c_str());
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
  return true;
}

void CQorvSqlite::EndTransactionIfOver() {
  CQorvConnectionLock& lock = GetConnectionLock();
  const QorvSqlite::Functions* api = Api();
  if (lock.IsTransactionOpen() &&
      (m_db == nullptr || api == nullptr || api->get_autocommit(m_db) != 0)) {
    lock.MarkTransactionEnded();
  }
}

bool CQorvSqlite::EndTransaction(const char16_t* sql, std::u16string& err) {
  CQorvSqlHold hold(*this, err);
  if (!hold) {
    return false;
  }
  bool ended = ExecKept(false, sql, err);
  EndTransactionIfOver();
  return ended;
}

bool CQorvSqlite::Rollback(std::u16string& err) {
  return EndTransaction(u"ROLLBACK TRANSACTION", err);
}

bool CQorvSqlite::Commit(std::u16string& err) {
  return EndTransaction(u"COMMIT TRANSACTION", err);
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
  std::u16string native = ToNativePath(fileName);
  if (api->open16(native.c_str(), &m_db) != QorvSqlite::kOk) {
    err = GetLastError();
    return false;
  }
  if (!password.empty()) {
    // The key is the password's UTF-8 bytes (the ANSI code page of this
    // system): every password gives its own key. They are wiped after use
    // and never logged.
    std::string key = ToUtf8(password);
    int result = api->key(m_db, key.data(), static_cast<int>(key.size()));
    explicit_bzero(key.data(), key.size());
    if (result != QorvSqlite::kOk) {
      err = GetLastError();
      return false;
    }
  }
  // A wrong key, a missing one, or a file that is no database shows at the
  // first read: read now, so the open fails with SQLite's message at once.
  return ExecSql(u"SELECT count(*) FROM sqlite_master", err);
}

bool CQorvSqlite::SetConnectionPragmas(int32_t synchronous, std::u16string& err) {
  return ExecSql(u"PRAGMA foreign_keys=ON", err) && ExecSql(u"PRAGMA cache_size=8000", err) &&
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
  if (!opened) {
    CloseQuiet();
    if (isNew) {
      DeleteFileQuiet(fileName);
      DeleteFileQuiet(fileName + u"-journal");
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
  // A transaction still open ended with the connection.
  GetConnectionLock().MarkTransactionEnded();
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
