// The dictionary of user words: terms the answering engine takes as
// keywords of their own, each with a hint and a link the pages show.
#include <new>

#include "dbserver/storage/html_parser.h"
#include "dbserver/storage/robot_additions.h"
#include "dbserver/storage/robot_db.h"
#include "dbserver/storage/robot_db_support.h"
#include "foundation/datetime.h"
#include "foundation/locale.h"

namespace {

// Column order here fixes the indices ReadWordRow reads; GetWords appends its WHERE, ORDER BY and
// paging text straight after this string, so it must stay a bare SELECT with no trailing clause.
const char16_t kWordColumns[] = u"SELECT id,word,created,hint,url,attributes FROM tbl_words";

// Fills a word from a row of kWordColumns, with its html hint.
void ReadWordRow(CQorvSqlStmt& stmt, CQorvWordItem& word) {
  // Indices 0 to 5 follow kWordColumns exactly; ReadWord selects no created column and so reads
  // its own, shifted indices instead.
  word.SetId(stmt.ColumnInt64(0));
  word.SetWord(stmt.ColumnText(1));
  word.SetCreated(stmt.ColumnDateTime(2));
  word.SetHint(stmt.ColumnText(3));
  word.SetUrl(stmt.ColumnText(4));
  word.SetAttributes(stmt.ColumnInt64(5));
  // A hint the parser refuses leaves the html hint empty, since the result is not checked here.
  UpdateHtmlHint(word);
}

// Adds every word that the prepared statement selects as column 0 to the
// emptied map, weighted by its length; any failure leaves the map empty.
bool LoadWordsInto(CQorvSql& db, CQorvSqlStmt& stmt, CQorvKeywordsMap& keywords,
                   std::u16string& err) {
  for (;;) {
    int32_t result = db.StepWithError(stmt, err);
    if (result == CQorvSqlStmt::kStepDone) {
      return true;
    }
    // Any step result other than row or done is a failure; StepWithError has already filled err.
    if (result != CQorvSqlStmt::kStepRow) {
      keywords.Clear();
      return false;
    }
    std::u16string word = stmt.ColumnText(0);
    // The weight is the word's length in UTF-16 units, so "Knowledge" weighs 9 and "中文词" weighs 3.
    if (!keywords.Add(word, false, static_cast<double>(word.size()), 1)) {
      err = QorvTranslate(u"Memory not enough.");
      keywords.Clear();
      return false;
    }
  }
}

}  // namespace

// On failure the stored html hint is set empty rather than left stale; callers in this file ignore
// the returned flag.
bool UpdateHtmlHint(CQorvWordItem& word) {
  CQorvHtmlParser parser;
  std::u16string html;
  bool made = parser.MakeTipsHtml(word.GetHint(), html);
  word.SetHtmlHint(made ? html : std::u16string());
  return made;
}

bool CRobotDB::AddWord(bool ownTransaction, CQorvWordItem& word, bool& duplicated,
                       std::u16string& err) {
  // Both outputs are reset first, so every early return below reports no duplicate unless the
  // lookup found one.
  duplicated = false;
  err.clear();
  // An empty word counts as success but stores nothing and leaves the item's id and html hint
  // untouched.
  if (word.GetWord().empty()) {
    return true;
  }
  // The text is checked before any lock or transaction is taken; the refusal message begins with
  // the "Word" label passed here.
  if (!CheckStoredText(word.GetWord(), u"Word", err)) {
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
  // An exact, letter-case-sensitive lookup: "robot" is stored as a separate word when "Robot"
  // exists.
  if (!FindIdByValue(u"tbl_words", u"word", word.GetWord(), false, u"id", -1, found, holderId,
                     err)) {
    return false;
  }
  // On a duplicate the caller gets the existing row's id in the item, so it can refer to that row
  // instead.
  if (found) {
    err = QorvFormatText(u"The record of words where word equals to \"%s\" already exist.",
                         word.GetWord());
    duplicated = true;
    word.SetId(holderId);
    return false;
  }
  // Ids come from NextId rather than the database, so a fresh table hands out 1, then 2.
  int64_t id = 0;
  if (!NextId(u"tbl_words", id, err)) {
    return false;
  }
  word.SetId(id);
  // The caller's created value is always replaced by the current time.
  word.SetCreated(Now());
  CQorvSqlStmtPtr stmt = PrepareNew(
      u"INSERT INTO tbl_words(id,word,created,hint,url,attributes) VALUES(?,?,?,?,?,?)", err);
  if (!stmt) {
    return false;
  }
  // Placeholders are bound from index 0 in the column order of the INSERT; any bind or execute
  // failure reports the connection's last error.
  if (!stmt->BindInt64(0, id) || !stmt->BindText(1, word.GetWord()) ||
      !stmt->BindDateTime(2, word.GetCreated()) || !stmt->BindText(3, word.GetHint()) ||
      !stmt->BindText(4, word.GetUrl()) || !stmt->BindInt64(5, word.GetAttributes()) ||
      !stmt->Execute(false)) {
    err = GetLastError();
    return false;
  }
  // The statement is released before the commit, so none of it is still held when the transaction
  // ends.
  stmt.reset();
  if (!transaction.Commit(err)) {
    return false;
  }
  // The html hint is built only once the row is committed.
  UpdateHtmlHint(word);
  return true;
}

// There is no duplicate lookup here; the table's UNIQUE constraint refuses a word already held by
// another row, and an id with no row updates nothing yet succeeds.
bool CRobotDB::UpdateWord(bool ownTransaction, CQorvWordItem& word, std::u16string& err) {
  if (!CheckStoredText(word.GetWord(), u"Word", err)) {
    return false;
  }
  // err is cleared only after the text check, so a refused word keeps the message CheckStoredText
  // wrote.
  err.clear();
  CQorvSqlHold hold(*this, err);
  if (!hold) {
    return false;
  }
  CQorvSqlStmtPtr stmt =
      PrepareNew(u"UPDATE tbl_words SET word=?,hint=?,url=?,attributes=? WHERE id=?", err);
  if (!stmt) {
    return false;
  }
  if (!stmt->BindText(0, word.GetWord()) || !stmt->BindText(1, word.GetHint()) ||
      !stmt->BindText(2, word.GetUrl()) || !stmt->BindInt64(3, word.GetAttributes()) ||
      !stmt->BindInt64(4, word.GetId())) {
    err = GetLastError();
    return false;
  }
  if (!ExecStmt(ownTransaction, stmt.get(), err)) {
    return false;
  }
  UpdateHtmlHint(word);
  return true;
}

bool CRobotDB::DeleteWords(bool ownTransaction, const CQorvArray<int64_t>& ids,
                           std::u16string& err) {
  return DeleteByIds(ownTransaction, u"tbl_words", u"id", ids, err);
}

// Created is not selected, so the item keeps whatever created value it held before the call.
bool CRobotDB::ReadWord(CQorvWordItem& word, int64_t id, std::u16string& err) {
  err.clear();
  CQorvSqlRead hold(*this, err);
  if (!hold) {
    return false;
  }
  // A missing id fails with a "doesn't exist" message naming the id.
  CQorvKeptStmt stmt = RobotDbSql::SelectById(
      *this, u"SELECT id,word,hint,url,attributes FROM tbl_words WHERE id=?", id, err);
  if (!stmt) {
    return false;
  }
  word.SetId(stmt->ColumnInt64(0));
  word.SetWord(stmt->ColumnText(1));
  word.SetHint(stmt->ColumnText(2));
  word.SetUrl(stmt->ColumnText(3));
  word.SetAttributes(stmt->ColumnInt64(4));
  UpdateHtmlHint(word);
  return true;
}

bool CRobotDB::GetWords(const std::u16string& search, CQorvPager& pager,
                        CQorvArray<CQorvWordItem*>& words, std::u16string& err) {
  err.clear();
  // The list is emptied first, so every failure path returns it empty.
  words.FreeAll();
  CQorvSqlRead hold(*this, err);
  if (!hold) {
    return false;
  }
  // The search text is matched as it is: "%" and "_" typed into it are
  // escaped, so they match themselves and not any text.
  std::u16string condition;
  int32_t bindings = 0;
  std::u16string pattern;
  if (!search.empty()) {
    // Each LIKE carries the escape clause, which is what makes "%" and "_" in the pattern literal.
    const std::u16string like = std::u16string(u" LIKE ?") + RobotDbSql::kLikeEscape;
    condition = u" WHERE word" + like + u" OR hint" + like + u" OR url" + like;
    bindings = 3;
    // One escaped pattern serves all three placeholders.
    pattern = RobotDbSql::LikeContains(search);
  }
  // Rows come sorted by word, and the pager's page index and page size become the LIMIT and OFFSET
  // text.
  CQorvSqlStmtPtr stmt = PrepareNew(
      kWordColumns + condition + u" ORDER BY word" + RobotDbSql::LimitOffset(pager), err);
  if (!stmt) {
    return false;
  }
  for (int32_t i = 0; i < bindings; ++i) {
    if (!stmt->BindText(i, pattern)) {
      err = GetLastError();
      return false;
    }
  }
  for (;;) {
    int32_t result = StepWithError(*stmt, err);
    if (result == CQorvSqlStmt::kStepDone) {
      break;
    }
    if (result != CQorvSqlStmt::kStepRow) {
      words.FreeAll();
      return false;
    }
    CQorvWordItem* word = new (std::nothrow) CQorvWordItem();
    if (word == nullptr) {
      words.FreeAll();
      return false;
    }
    ReadWordRow(*stmt, *word);
    // Until Add succeeds the array does not hold the item, so it is deleted here to avoid a leak.
    if (!words.Add(word)) {
      delete word;
      words.FreeAll();
      err = GetLastError();
      return false;
    }
  }
  // The same condition and pattern count every match for the pager's sum; a failed count fails the
  // whole list, even though the rows were read.
  if (!RobotDbSql::CountInto(*this, *stmt, u"SELECT COUNT(*) FROM tbl_words" + condition, pattern,
                             bindings, pager, err)) {
    words.FreeAll();
    return false;
  }
  return true;
}

bool CRobotDB::LoadAllWords(CQorvKeywordsMap& keywords, std::u16string& err) {
  err.clear();
  // The map is cleared before the lock, so a failed load, even on a closed database, leaves it
  // empty.
  keywords.Clear();
  CQorvSqlRead hold(*this, err);
  if (!hold) {
    return false;
  }
  CQorvSqlStmtPtr stmt = PrepareNew(u"SELECT word FROM tbl_words", err);
  return stmt && LoadWordsInto(*this, *stmt, keywords, err);
}

bool CRobotDB::LoadWordsByIds(const CQorvArray<int64_t>& ids, CQorvKeywordsMap& keywords,
                              std::u16string& err) {
  err.clear();
  keywords.Clear();
  // No ids means an empty map and success, without touching the database.
  if (ids.Count() == 0) {
    return true;
  }
  std::u16string inList;
  // The ids are written into the SQL as numbers, so text that came with a request cannot add SQL
  // of its own.
  if (!RobotDbSql::InList(ids, inList, err)) {
    return false;
  }
  CQorvSqlRead hold(*this, err);
  if (!hold) {
    return false;
  }
  CQorvSqlStmtPtr stmt = PrepareNew(u"SELECT word FROM tbl_words WHERE id" + inList, err);
  return stmt && LoadWordsInto(*this, *stmt, keywords, err);
}

// Keys are the words as stored, letter case included, so "hint" and "Hint" are two entries.
bool CRobotDB::LoadWordItems(CQorvNameObjectMap<CQorvWordItem*>& words, std::u16string& err) {
  err.clear();
  words.Clear();
  CQorvSqlRead hold(*this, err);
  if (!hold) {
    return false;
  }
  CQorvSqlStmtPtr stmt = PrepareNew(kWordColumns, err);
  if (!stmt) {
    return false;
  }
  for (;;) {
    int32_t result = StepWithError(*stmt, err);
    if (result == CQorvSqlStmt::kStepDone) {
      return true;
    }
    if (result != CQorvSqlStmt::kStepRow) {
      // The rows read so far stay in the map.
      return false;
    }
    CQorvWordItem* word = new (std::nothrow) CQorvWordItem();
    if (word == nullptr) {
      words.Clear();
      err = QorvTranslate(u"Memory not enough.");
      return false;
    }
    ReadWordRow(*stmt, *word);
    if (word->GetWord().empty()) {
      // A word emptied by an update names nothing; the map takes no empty
      // names, and one such row must not cost the whole dictionary.
      delete word;
      continue;
    }
    // On success the map holds the item; on failure it is deleted here and the map emptied.
    if (!words.Set(word->GetWord(), word)) {
      delete word;
      words.Clear();
      err = QorvTranslate(u"Memory not enough.");
      return false;
    }
  }
}
