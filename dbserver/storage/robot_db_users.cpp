// The users table: accounts of administrators, visitors and robots.
//
// Passwords: the users table keeps a salted slow hash of the password
// digest a client logs in with (password_hash.h), never the digest itself,
// and no read gives the stored value back: records read here carry an
// empty password. Logins are checked with VerifyUserPassword.
#include <memory>
#include <new>
#include <vector>

#include "dbserver/storage/password_hash.h"
#include "dbserver/storage/robot_additions.h"
#include "dbserver/storage/robot_db.h"
#include "dbserver/storage/robot_db_support.h"
#include "foundation/datetime.h"
#include "foundation/dll_knl.h"
#include "foundation/locale.h"

namespace {

// Table name handed to the shared helpers (FindIdByValue, NextId, ChangePassword,
// DeleteByIdsMulti); the SQL strings below spell the same name out, so both must change together.
const std::u16string kUsers = u"tbl_users";

// Column order that ReadUserRow reads by index and AddUser binds by index: id is 0, password 2,
// max_msg 16 and remark 20, 21 columns in all. Adding or moving a column means changing this list,
// ReadUserRow and the INSERT binds together.
const char16_t kUserColumns[] =
    u"id,username,password,nickname,signature,citizen_id,gender,birthday,job,company_name,im,"
    u"tel,mobile,addr,email,score,max_msg,purviews,created,attributes,remark";

// Every read that goes through ReadUserRow starts from this SELECT, which keeps its column indexes
// valid; callers append WHERE, ORDER BY and LIMIT text.
std::u16string SelectUsers() {
  return u"SELECT " + std::u16string(kUserColumns) + u" FROM tbl_users";
}

// The LIKE conditions of a purview filter, one per distinct code, and the
// pattern each binds (the code with its ";" anywhere in the text, matched
// as written: "%" and "_" are no wildcards).
struct PurviewFilter {
  // Begins with a blank and holds no WHERE, so callers put " WHERE" in front; each "?" in it takes
  // the pattern at the same position.
  std::u16string condition;  // " purviews LIKE ? ESCAPE '\' AND ..." or ""
  // One pattern per "?" in condition, in the same order; BindPatterns binds them from index 0.
  std::vector<std::u16string> patterns;
};

// Example: "$USR;$RBT;" gives two codes, two LIKE tests joined by AND and the patterns for "$USR;"
// and "$RBT;", so only users holding both codes match; the appended ";" keeps "$RBT" from matching
// a stored "$RBTX;". A string with no codes leaves condition and patterns empty.
PurviewFilter MakePurviewFilter(const std::u16string& purviews) {
  CQorvSingleStringMap codes;
  SplitPurviews(purviews, codes);
  PurviewFilter filter;
  for (const std::u16string& code : codes) {
    // AND goes only between tests, so the first test follows the caller's " WHERE" directly.
    if (!filter.condition.empty()) {
      filter.condition += u" AND";
    }
    filter.condition += u" purviews LIKE ?";
    filter.condition += RobotDbSql::kLikeEscape;
    filter.patterns.push_back(RobotDbSql::LikeContains(code + u";"));
  }
  return filter;
}

// Binds at 0-based indexes 0..n-1, so the filter's placeholders must come first in the statement;
// a failed bind copies the connection's last error into err.
bool BindPatterns(CQorvSql& db, CQorvSqlStmt& stmt, const PurviewFilter& filter,
                  std::u16string& err) {
  for (size_t i = 0; i < filter.patterns.size(); ++i) {
    if (!stmt.BindText(static_cast<int32_t>(i), filter.patterns[i])) {
      err = db.GetLastError();
      return false;
    }
  }
  return true;
}

// Binds the record's columns from `first` on, in the order of an UPDATE
// that sets every column but id, password and max_msg.
bool BindUserFields(CQorvSqlStmt& stmt, int32_t first, const CUserItem& user) {
  // With first 0 the 18 fields take indexes 0 to 17, which leaves 18 for the id of UpdateUser's
  // WHERE; the && chain stops at the first failed bind.
  int32_t i = first;
  return stmt.BindText(i++, user.GetUsername()) && stmt.BindText(i++, user.GetNickname()) &&
         stmt.BindText(i++, user.GetSignature()) && stmt.BindText(i++, user.GetCitizenID()) &&
         stmt.BindInt(i++, user.GetGender()) && stmt.BindDate(i++, user.GetBirthday()) &&
         stmt.BindText(i++, user.GetJob()) && stmt.BindText(i++, user.GetCompanyName()) &&
         stmt.BindText(i++, user.GetIM()) && stmt.BindText(i++, user.GetTel()) &&
         stmt.BindText(i++, user.GetMobile()) && stmt.BindText(i++, user.GetAddr()) &&
         stmt.BindText(i++, user.GetEmail()) && stmt.BindDouble(i++, user.GetScore()) &&
         stmt.BindText(i++, user.GetStringPurviews()) &&
         stmt.BindDateTime(i++, user.GetCreated()) && stmt.BindInt64(i++, user.GetAttributes()) &&
         stmt.BindText(i++, user.GetRemark());
}

}  // namespace

const char16_t* CRobotDB::GetUserColumns() { return kUserColumns; }

// Always returns true and leaves err alone; the indexes are those of kUserColumns, so it only
// suits statements built on SelectUsers().
bool CRobotDB::ReadUserRow(CQorvSqlStmt& stmt, CUserItem& user, std::u16string& /*err*/) {
  user.SetId(stmt.ColumnInt64(0));
  user.SetUsername(stmt.ColumnText(1));
  // Column 2 is the stored password: it stays in the table.
  user.SetPassword(std::u16string());
  user.SetNickname(stmt.ColumnText(3));
  user.SetSignature(stmt.ColumnText(4));
  user.SetCitizenID(stmt.ColumnText(5));
  user.SetGender(stmt.ColumnInt(6));
  user.SetBirthday(stmt.ColumnDate(7));
  user.SetJob(stmt.ColumnText(8));
  user.SetCompanyName(stmt.ColumnText(9));
  user.SetIM(stmt.ColumnText(10));
  user.SetTel(stmt.ColumnText(11));
  user.SetMobile(stmt.ColumnText(12));
  user.SetAddr(stmt.ColumnText(13));
  user.SetEmail(stmt.ColumnText(14));
  user.SetScore(stmt.ColumnDouble(15));
  user.SetMaxMessages(stmt.ColumnInt(16));
  user.SetStringPurviews(stmt.ColumnText(17));
  user.SetCreated(stmt.ColumnDateTime(18));
  user.SetAttributes(stmt.ColumnInt64(19));
  user.SetRemark(stmt.ColumnText(20));
  return true;
}

// Steps through a statement that selected the user columns, appending a
// record per row; any failure empties the array.
static bool StepUsers(CRobotDB& db, CQorvSqlStmt& stmt, CQorvArray<CUserItem*>& users,
                      std::u16string& err) {
  // Runs until the statement reports done; any result other than done or error is taken as a row.
  for (;;) {
    int32_t result = db.StepWithError(stmt, err);
    if (result == CQorvSqlStmt::kStepDone) {
      return true;
    }
    if (result == CQorvSqlStmt::kStepError) {
      // FreeAll also drops the records added before the failure, so a caller never gets a partial
      // list.
      users.FreeAll();
      return false;
    }
    // The unique_ptr owns the record until the array takes it; release comes only after a
    // successful Add, so a failed Add still frees it.
    auto user = std::unique_ptr<CUserItem>(new (std::nothrow) CUserItem());
    if (!user || !db.ReadUserRow(stmt, *user, err) || !users.Add(user.get())) {
      err = QorvTranslate(u"Memory not enough.");
      users.FreeAll();
      return false;
    }
    user.release();
  }
}

// A match that still needs a new hash counts as a match; only kNoMatch is refused.
bool CRobotDB::PasswordMatches(const std::u16string& stored, const std::u16string& given) {
  return QorvCheckPassword(stored, given) != QorvPasswordCheck::kNoMatch;
}

// On success stored holds the value for the password column; given is the digest a client sends.
bool CRobotDB::MakeStoredPassword(const std::u16string& given, std::u16string& stored,
                                  std::u16string& err) {
  // No digest is empty: an empty password column matches nothing.
  if (given.empty()) {
    stored.clear();
    return true;
  }
  if (!QorvMakePasswordHash(given, stored)) {
    err = QorvTranslate(u"The password can't be stored.");
    return false;
  }
  return true;
}

// Order: name rules, hash, connection, transaction, duplicate check, new id, insert, commit; any
// false return before Commit skips the commit.
bool CRobotDB::AddUser(bool ownTransaction, CUserItem& user, std::u16string& err) {
  // The tests show 30 characters accepted, 31 refused, and an empty name or "a/b" refused.
  if (!CheckUsername(user.GetUsername(), kMaxUsernameLength, err)) {
    return false;
  }
  err.clear();
  // The hash is made before the connection is taken: it is the slow part.
  std::u16string stored;
  if (!MakeStoredPassword(user.GetPassword(), stored, err)) {
    return false;
  }
  CQorvSqlHold hold(*this, err);
  if (!hold) {
    return false;
  }
  CQorvOwnTransaction transaction(*this, ownTransaction);
  if (!transaction.Begin(err)) {
    return false;
  }
  bool found = false;
  int64_t holderId = -1;
  // The true argument makes the lookup ignore case, as the tests show: "Admin" is refused while
  // "admin" exists. Lookup and insert run inside the same transaction.
  if (!FindIdByValue(kUsers, u"username", user.GetUsername(), true, u"id", -1, found, holderId,
                     err)) {
    return false;
  }
  if (found) {
    err = QorvFormatText(u"User %s already exist.", user.GetUsername());
    return false;
  }
  int64_t id = 0;
  if (!NextId(kUsers, id, err)) {
    return false;
  }
  // The new id is written into the caller's record before the insert; the first user of a new file
  // gets 1.
  user.SetId(id);
  CQorvKeptStmt stmt = PrepareKept(u"INSERT INTO tbl_users(" + std::u16string(kUserColumns) +
                                        u") VALUES(?,?,?,?,?,?,?,?,?,?,?,?,?,?,?,?,?,?,?,?,?)",
                                    err);
  if (!stmt) {
    return false;
  }
  // Any created value in the record is replaced with the current time, in the caller's record too.
  user.SetCreated(Now());
  const CUserItem& u = user;
  // Index 2 takes the hash, never the record's password; max_msg at 16 is written only here, since
  // UpdateUser leaves it.
  bool bound = stmt->BindInt64(0, u.GetId()) && stmt->BindText(1, u.GetUsername()) &&
               stmt->BindText(2, stored) && stmt->BindText(3, u.GetNickname()) &&
               stmt->BindText(4, u.GetSignature()) && stmt->BindText(5, u.GetCitizenID()) &&
               stmt->BindInt(6, u.GetGender()) && stmt->BindDate(7, u.GetBirthday()) &&
               stmt->BindText(8, u.GetJob()) && stmt->BindText(9, u.GetCompanyName()) &&
               stmt->BindText(10, u.GetIM()) && stmt->BindText(11, u.GetTel()) &&
               stmt->BindText(12, u.GetMobile()) && stmt->BindText(13, u.GetAddr()) &&
               stmt->BindText(14, u.GetEmail()) && stmt->BindDouble(15, u.GetScore()) &&
               stmt->BindInt(16, u.GetMaxMessages()) && stmt->BindText(17, u.GetStringPurviews()) &&
               stmt->BindDateTime(18, u.GetCreated()) && stmt->BindInt64(19, u.GetAttributes()) &&
               stmt->BindText(20, u.GetRemark());
  if (!bound || !stmt->Execute(false)) {
    err = GetLastError();
    return false;
  }
  // The kept statement is released before the transaction is committed.
  stmt.reset();
  return transaction.Commit(err);
}

bool CRobotDB::ReadUser(int64_t id, CUserItem& user, std::u16string& err) {
  err.clear();
  CQorvSqlRead hold(*this, err);
  if (!hold) {
    return false;
  }
  // A missing id comes back as a null statement with a "doesn't exist" error naming the full
  // 64-bit id; otherwise the statement is left on the row for ReadUserRow.
  CQorvKeptStmt stmt = RobotDbSql::SelectById(*this, SelectUsers() + u" WHERE id=?", id, err);
  return stmt && ReadUserRow(*stmt, user, err);
}

bool CRobotDB::ReadUserByUsername(const std::u16string& name, CUserItem& user, bool& notExist,
                                  std::u16string& err) {
  notExist = false;
  if (name.empty()) {
    err = QorvTranslate(u"No username assigned.");
    return false;
  }
  // No stored name holds such a character.
  if (!CheckStoredText(name, u"User name", err)) {
    // notExist is set because such a name can't match a stored row; err keeps the message
    // CheckStoredText wrote.
    notExist = true;
    return false;
  }
  err.clear();
  CQorvSqlRead hold(*this, err);
  if (!hold) {
    return false;
  }
  // The name is found ignoring ASCII case; when names differ only in case,
  // the row spelled exactly as asked comes first.
  CQorvKeptStmt stmt = PrepareKept(SelectUsers() + u" WHERE username=?" + GetNoCaseClause() +
                                       u" ORDER BY username=? DESC LIMIT 1",
                                   err);
  if (!stmt) {
    return false;
  }
  // The same name is bound twice: once for the WHERE that ignores case, once for ORDER BY
  // username=? DESC, where the exact spelling gives 1 and sorts before a variant's 0. Example:
  // rows "admin" and "Admin" asked as "Admin" put the "Admin" row first, and LIMIT 1 keeps it.
  if (!stmt->BindText(0, name) || !stmt->BindText(1, name)) {
    err = GetLastError();
    return false;
  }
  int32_t result = StepWithError(*stmt, err);
  if (result == CQorvSqlStmt::kStepRow) {
    return ReadUserRow(*stmt, user, err);
  }
  // Only a done step sets notExist; a step error returns false with notExist still false.
  if (result == CQorvSqlStmt::kStepDone) {
    notExist = true;
    err = QorvFormatText(u"The record where username equals %s doesn't exist.", name);
  }
  return false;
}

// Each record goes into the map under its id, and ids with no row are simply absent. With append
// false the map is emptied first and again on failure; with append true earlier entries stay.
bool CRobotDB::GetUsersByIds(const CQorvArray<int64_t>& ids, bool append,
                             CQorvIdObjectMap<CUserItem*>& users, std::u16string& err) {
  err.clear();
  if (!append) {
    users.Clear();
  }
  // An empty id list succeeds without taking the connection.
  if (ids.Count() == 0) {
    return true;
  }
  auto fail = [&]() {
    if (!append) {
      users.Clear();
    }
    return false;
  };
  CQorvSqlRead hold(*this, err);
  if (!hold) {
    return false;
  }
  std::u16string inList;
  if (!RobotDbSql::InList(ids, inList, err)) {
    return false;
  }
  // PrepareNew rather than PrepareKept, since the SQL text changes with every id list.
  CQorvSqlStmtPtr stmt = PrepareNew(SelectUsers() + u" WHERE id" + inList, err);
  if (!stmt) {
    return fail();
  }
  for (;;) {
    int32_t result = StepWithError(*stmt, err);
    if (result == CQorvSqlStmt::kStepDone) {
      return true;
    }
    if (result == CQorvSqlStmt::kStepError) {
      return fail();
    }
    auto user = std::unique_ptr<CUserItem>(new (std::nothrow) CUserItem());
    // Same ownership rule as StepUsers: the map takes the record only when Set succeeds.
    if (!user || !ReadUserRow(*stmt, *user, err) || !users.Set(user->GetId(), user.get())) {
      err = QorvTranslate(u"Memory not enough.");
      return fail();
    }
    user.release();
  }
}

// There is no duplicate lookup here, unlike AddUser: only the table's UNIQUE constraint refuses a
// clash, so an exactly equal name fails but a case variant of another name is stored, as the tests
// show. Created is written as the record holds it.
bool CRobotDB::UpdateUser(bool ownTransaction, const CUserItem& user, std::u16string& err) {
  if (!CheckUsername(user.GetUsername(), kMaxUsernameLength, err)) {
    return false;
  }
  err.clear();
  CQorvSqlHold hold(*this, err);
  if (!hold) {
    return false;
  }
  // The password and the maximum messages keep their stored values: no
  // record from a request carries either.
  CQorvSqlStmtPtr stmt = PrepareNew(
      u"UPDATE tbl_users SET username=?,nickname=?,signature=?,citizen_id=?,gender=?,"
      u"birthday=?,job=?,company_name=?,im=?,tel=?,mobile=?,addr=?,email=?,score=?,"
      u"purviews=?,created=?,attributes=?,remark=? WHERE id=?",
      err);
  if (!stmt) {
    return false;
  }
  // Fields take indexes 0 to 17, and the id of the WHERE takes 18.
  if (!BindUserFields(*stmt, 0, user) || !stmt->BindInt64(18, user.GetId())) {
    err = GetLastError();
    return false;
  }
  return ExecStmt(ownTransaction, stmt.get(), err);
}

// Lookup and check happen in ChangePassword; the tests show the name is found ignoring case, only
// the exactly spelled row changes when variants exist, and a stored plain digest is accepted and
// replaced by a hash.
bool CRobotDB::ChangeUserPassword(bool ownTransaction, const std::u16string& name,
                                  const std::u16string& oldPassword,
                                  const std::u16string& newPassword, std::u16string& err) {
  return ChangePassword(ownTransaction, kUsers, u"username", u"password", name, oldPassword,
                        newPassword, true, err);
}

// Returns false only when the row can't be read; a wrong digest returns true with matched false,
// and the upgrade step never turns a match into a failure.
bool CRobotDB::VerifyUserPassword(int64_t userId, const std::u16string& givenDigest, bool& matched,
                                  std::u16string& err) {
  matched = false;
  err.clear();
  std::u16string stored;
  {
    CQorvSqlHold hold(*this, err);
    if (!hold) {
      return false;
    }
    CQorvKeptStmt stmt =
        RobotDbSql::SelectById(*this, u"SELECT password FROM tbl_users WHERE id=?", userId, err);
    if (!stmt) {
      return false;
    }
    stored = stmt->ColumnText(0);
  }
  // The slow check runs without holding the connection.
  QorvPasswordCheck check = QorvCheckPassword(stored, givenDigest);
  matched = check != QorvPasswordCheck::kNoMatch;
  // A plain match and kNoMatch both end here; only a match that needs a new hash goes on.
  if (check != QorvPasswordCheck::kMatchNeedsUpgrade) {
    return true;
  }
  // A plain digest (or a hash of other parameters) is replaced by a new
  // hash, only where the row still holds the value that was checked. When
  // that fails, the login still stands and the next check tries again.
  std::u16string hash;
  // Upgrade errors go to ignored, so err stays empty and the result stays true.
  std::u16string ignored;
  if (!QorvMakePasswordHash(givenDigest, hash)) {
    return true;
  }
  CQorvSqlHold hold(*this, ignored);
  if (!hold) {
    return true;
  }
  CQorvSqlStmtPtr stmt =
      PrepareNew(u"UPDATE tbl_users SET password=? WHERE id=? AND password=?", ignored);
  if (stmt && stmt->BindText(0, hash) && stmt->BindInt64(1, userId) && stmt->BindText(2, stored)) {
    ExecStmt(false, stmt.get(), ignored);
  }
  return true;
}

// Tables and columns pair by position, so tbl_talks appears twice to remove rows where the user is
// sender (from_id) or receiver (to_id). Articles are not listed and keep their use_id; the tests
// show a refused delete of the users keeps every row.
bool CRobotDB::DeleteUsers(bool ownTransaction, const CQorvArray<int64_t>& ids,
                           std::u16string& err) {
  std::vector<std::u16string> tables;
  std::vector<std::u16string> columns;
  // The assignments allocate, so bad_alloc becomes the usual error text instead of escaping.
  try {
    tables = {u"tbl_logs", u"tbl_talks", u"tbl_talks", u"tbl_user_article_relatives"};
    columns = {u"use_id", u"from_id", u"to_id", u"use_id"};
  } catch (const std::bad_alloc&) {
    err = QorvTranslate(u"Memory not enough.");
    return false;
  }
  return DeleteByIdsMulti(ownTransaction, kUsers, u"id", ids, tables, columns, err);
}

// Stores a hash of the empty password's digest, so an empty password then logs in, unlike an empty
// column, which matches nothing.
bool CRobotDB::ClearUsersPassword(bool ownTransaction, const CQorvArray<int64_t>& ids,
                                  std::u16string& err) {
  err.clear();
  // An empty list succeeds before the kernel library is needed.
  if (ids.Count() == 0) {
    return true;
  }
  // The digest of the empty password; without the kernel library there is
  // none, and an empty column would never match anyway: refuse.
  std::string digest;
  if (g_QorvDllKnl != nullptr) {
    digest = g_QorvDllKnl->PasswordDigest(std::u16string());
  }
  if (digest.empty()) {
    err = QorvTranslate(u"The password digest can't be made.");
    return false;
  }
  std::u16string stored;
  // The UTF-8 digest goes through the same hashing as any login digest; one hash is made and bound
  // once, so every cleared row holds the same value.
  if (!MakeStoredPassword(FromUtf8(digest), stored, err)) {
    return false;
  }
  CQorvSqlHold hold(*this, err);
  if (!hold) {
    return false;
  }
  std::u16string inList;
  if (!RobotDbSql::InList(ids, inList, err)) {
    return false;
  }
  // Ids with no row are passed over by the WHERE.
  CQorvSqlStmtPtr stmt = PrepareNew(u"UPDATE tbl_users SET password=? WHERE id" + inList, err);
  if (!stmt) {
    return false;
  }
  if (!stmt->BindText(0, stored)) {
    err = GetLastError();
    return false;
  }
  return ExecStmt(ownTransaction, stmt.get(), err);
}

// Highest score first; users is freed before anything else, so it never keeps an earlier list. A
// filter with no codes returns an empty list without a query.
bool CRobotDB::GetUsersByPurview(const std::u16string& purviews, CQorvArray<CUserItem*>& users,
                                 std::u16string& err) {
  err.clear();
  users.FreeAll();
  PurviewFilter filter = MakePurviewFilter(purviews);
  if (filter.patterns.empty()) {
    return true;
  }
  CQorvSqlRead hold(*this, err);
  if (!hold) {
    return false;
  }
  CQorvSqlStmtPtr stmt =
      PrepareNew(SelectUsers() + u" WHERE" + filter.condition + u" ORDER BY score DESC", err);
  return stmt && BindPatterns(*this, *stmt, filter, err) && StepUsers(*this, *stmt, users, err);
}

// Lists one page, newest id first, then counts every matching row into the pager; with no codes
// every user is listed.
bool CRobotDB::GetUsers(const std::u16string& purviews, CQorvPager& pager,
                        CQorvArray<CUserItem*>& users, std::u16string& err) {
  err.clear();
  users.FreeAll();
  PurviewFilter filter = MakePurviewFilter(purviews);
  // Built once and shared by the page query and the count, so both see the same rows.
  std::u16string where = filter.condition.empty() ? std::u16string() : u" WHERE" + filter.condition;
  CQorvSqlRead hold(*this, err);
  if (!hold) {
    return false;
  }
  CQorvSqlStmtPtr stmt = PrepareNew(
      SelectUsers() + where + u" ORDER BY id DESC" + RobotDbSql::LimitOffset(pager), err);
  if (!stmt || !BindPatterns(*this, *stmt, filter, err) || !StepUsers(*this, *stmt, users, err)) {
    return false;
  }
  int64_t count = 0;
  // Prepare reuses stmt for the count, so the patterns are bound again; a failed count frees the
  // page just read, and the call fails as a whole.
  if (!Prepare(u"SELECT COUNT(*) FROM tbl_users" + where, stmt.get(), err) ||
      !BindPatterns(*this, *stmt, filter, err) || !StepCount(*stmt, count, err)) {
    users.FreeAll();
    return false;
  }
  // The pager's total is written only after both queries succeed.
  RobotDbSql::SetSumCount(pager, count);
  return true;
}
