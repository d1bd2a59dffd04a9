// The articles table: a tree of classes and articles by parent id, a root
// naming itself as its parent.
#include <algorithm>
#include <climits>
#include <cstdint>
#include <new>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "dbserver/storage/robot_additions.h"
#include "dbserver/storage/robot_db.h"
#include "dbserver/storage/robot_db_support.h"
#include "foundation/datetime.h"
#include "foundation/locale.h"

using RobotDbSql::Decimal;

namespace {

const char16_t kTitleExists[] =
    u"The record of article where title equals to \"%s\" already exist.";

// Binds the twelve columns after the id, from art_id to sortnum, starting
// at parameter `first`.
bool BindArticleColumns(CQorvSqlStmt& stmt, const CArticleItem& article, int32_t first) {
  int32_t i = first;
  return stmt.BindInt64(i++, article.GetParentId()) && stmt.BindInt64(i++, article.GetUserId()) &&
         stmt.BindText(i++, article.GetTitle()) && stmt.BindText(i++, article.GetContent()) &&
         stmt.BindBlob(i++, article.GetBlobData()) && stmt.BindDouble(i++, article.GetScore()) &&
         stmt.BindInt64(i++, article.GetLanguages()) &&
         stmt.BindDateTime(i++, article.GetCreated()) &&
         stmt.BindDateTime(i++, article.GetLastUpdateTime()) &&
         stmt.BindInt64(i++, article.GetAttributes()) &&
         stmt.BindInt(i++, article.GetContentType()) && stmt.BindDouble(i, article.GetSortNum());
}

// The condition of the children of parentId: the roots for -1, otherwise
// the rows naming it as parent but the parent itself.
std::u16string ChildCondition(int64_t parentId) {
  if (parentId == -1) {
    return u" art_id=id";
  }
  std::u16string parent = Decimal(parentId);
  return u" art_id=" + parent + u" AND id<>" + parent;
}

bool WriteArticleRow(CRobotDB& db, bool insert, const CArticleItem& article,
                     std::u16string& err);

// Adding (insert set) and updating share the title test, the statement
// and the own transaction. An insert takes the next id first (a parent of
// -1 then becomes that id) and sets created; both set the last update time.
// A title another row holds is refused; an insert then reports duplicated
// and puts that row's id into the record.
bool StoreArticle(CRobotDB& db, bool ownTransaction, bool insert, CArticleItem& article,
                  bool& duplicated, std::u16string& err) {
  duplicated = false;
  if (!CheckStoredText(article.GetTitle(), u"Title", err)) {
    return false;
  }
  err.clear();
  CQorvSqlHold hold(db, err);
  if (!hold) {
    return false;
  }
  CQorvOwnTransaction transaction(db, ownTransaction);
  if (!transaction.Begin(err)) {
    return false;
  }
  bool found = false;
  int64_t holderId = -1;
  if (!db.FindIdByValue(u"tbl_articles", u"title", article.GetTitle(), false, u"id",
                        insert ? -1 : article.GetId(), found, holderId, err)) {
    return false;
  }
  if (found) {
    err = QorvFormatText(kTitleExists, article.GetTitle());
    if (insert) {
      duplicated = true;
      article.SetId(holderId);
    }
    return false;
  }
  if (insert) {
    int64_t id = 0;
    if (!db.NextId(u"tbl_articles", id, err)) {
      return false;
    }
    article.SetId(id);
    if (article.GetParentId() == -1) {
      article.SetParentId(id);
    }
  }
  double now = Now();
  if (insert) {
    article.SetCreated(now);
  }
  article.SetLastUpdateTime(now);
  return WriteArticleRow(db, insert, article, err) && transaction.Commit(err);
}

// Inserts the record's row (or rewrites the row of its id) as it stands,
// through the connection's kept statement.
bool WriteArticleRow(CRobotDB& db, bool insert, const CArticleItem& article,
                     std::u16string& err) {
  CQorvKeptStmt stmt = db.PrepareKept(
      insert ? u"INSERT INTO tbl_articles(art_id,use_id,title,content,data,score,lang,created,"
               u"last_update,attributes,content_type,sortnum,id) VALUES(?,?,?,?,?,?,?,?,?,?,?,?,?)"
             : u"UPDATE tbl_articles SET art_id=?,use_id=?,title=?,content=?,data=?,score=?,"
               u"lang=?,created=?,last_update=?,attributes=?,content_type=?,sortnum=? WHERE id=?",
      err);
  if (!stmt) {
    return false;
  }
  if (!BindArticleColumns(*stmt, article, 0) || !stmt->BindInt64(12, article.GetId()) ||
      !stmt->Execute(false)) {
    err = db.GetLastError();
    return false;
  }
  return true;
}

}  // namespace

bool CRobotDB::AddArticle(bool ownTransaction, CArticleItem& article, bool& duplicated,
                          std::u16string& err) {
  return StoreArticle(*this, ownTransaction, true, article, duplicated, err);
}

bool CRobotDB::AddArticles(bool ownTransaction, std::vector<CRobotBulkArticle>& items,
                           int32_t& stored, std::u16string& err) {
  stored = 0;
  err.clear();
  for (CRobotBulkArticle& item : items) {
    item.duplicated = false;
    if (item.article == nullptr) {
      err = QorvTranslate(u"Memory not enough.");
      return false;
    }
    if (!CheckStoredText(item.article->GetTitle(), u"Title", err)) {
      return false;
    }
  }
  CQorvSqlHold hold(*this, err);
  if (!hold) {
    return false;
  }
  CQorvOwnTransaction transaction(*this, ownTransaction);
  if (!transaction.Begin(err)) {
    return false;
  }
  // The titles first: a title stored already, or one an earlier article of
  // the list brings, makes its article a duplicate (of that article's id),
  // exactly as storing the list one by one would. The others then take
  // their ids in list order with one write of the id table.
  std::unordered_map<std::u16string, size_t> firstOfTitle;
  std::vector<size_t> sameAs(items.size(), SIZE_MAX);
  int64_t fresh = 0;
  try {
    for (size_t i = 0; i < items.size(); ++i) {
      CArticleItem& article = *items[i].article;
      bool found = false;
      int64_t holderId = -1;
      if (!FindIdByValue(u"tbl_articles", u"title", article.GetTitle(), false, u"id", -1, found,
                         holderId, err)) {
        return false;
      }
      if (found) {
        items[i].duplicated = true;
        article.SetId(holderId);
        continue;
      }
      auto earlier = firstOfTitle.emplace(article.GetTitle(), i);
      if (!earlier.second) {
        items[i].duplicated = true;
        sameAs[i] = earlier.first->second;
        continue;
      }
      ++fresh;
    }
  } catch (const std::bad_alloc&) {
    err = QorvTranslate(u"Memory not enough.");
    return false;
  }
  int64_t nextId = 0;
  if (!NextIds(u"tbl_articles", fresh, nextId, err)) {
    return false;
  }
  const double now = Now();
  int32_t written = 0;
  for (size_t i = 0; i < items.size(); ++i) {
    CRobotBulkArticle& item = items[i];
    CArticleItem& article = *item.article;
    if (item.duplicated) {
      if (sameAs[i] != SIZE_MAX) {
        article.SetId(items[sameAs[i]].article->GetId());
      }
      continue;
    }
    article.SetId(nextId++);
    if (article.GetParentId() == -1) {
      article.SetParentId(article.GetId());
    }
    article.SetCreated(now);
    article.SetLastUpdateTime(now);
    if (item.keywords != nullptr) {
      article.SetFlag(kArticleFlagParsed, true);
    }
    if (!WriteArticleRow(*this, true, article, err)) {
      return false;
    }
    ++written;
  }
  if (!AddKeywordsOfArticles(items, err) || !transaction.Commit(err)) {
    return false;
  }
  stored = written;
  return true;
}

bool CRobotDB::AddKeywordsOfArticles(const std::vector<CRobotBulkArticle>& items,
                                     std::u16string& err) {
  // The rows of all the articles go in ordered by keyword (articles in list
  // order within a keyword), so the indexes on the keyword take them in
  // key order, page after page, instead of at random places. A keyword's
  // rows keep the order that storing the articles one by one gives them.
  struct PendingRow {
    const std::u16string* keyword;
    double weight;
    int64_t articleId;
  };
  std::vector<PendingRow> rows;
  try {
    for (const CRobotBulkArticle& item : items) {
      if (item.duplicated || item.keywords == nullptr) {
        continue;
      }
      for (const auto& [keyword, weight] : *item.keywords) {
        rows.push_back({&keyword, weight, item.article->GetId()});
      }
    }
    std::stable_sort(rows.begin(), rows.end(), [](const PendingRow& a, const PendingRow& b) {
      return *a.keyword < *b.keyword;
    });
  } catch (const std::bad_alloc&) {
    err = QorvTranslate(u"Memory not enough.");
    return false;
  }
  if (rows.empty()) {
    return true;
  }
  CQorvKeptStmt stmt = PrepareKept(kInsertKeywordRow, err);
  if (!stmt) {
    return false;
  }
  for (const PendingRow& row : rows) {
    if (!stmt->BindText(0, *row.keyword) || !stmt->BindDouble(1, row.weight) ||
        !stmt->BindInt64(2, row.articleId) || !stmt->Execute(false)) {
      err = GetLastError();
      return false;
    }
    stmt->Reset();
  }
  return true;
}

bool CRobotDB::UpdateArticle(bool ownTransaction, CArticleItem& article, std::u16string& err) {
  bool duplicated = false;
  return StoreArticle(*this, ownTransaction, false, article, duplicated, err);
}

bool CRobotDB::DeleteArticles(bool ownTransaction, const CQorvArray<int64_t>& ids,
                              std::u16string& err) {
  return DeleteByIds(ownTransaction, u"tbl_articles", u"id", ids, err);
}

bool CRobotDB::ReadArticle(int64_t id, CArticleItem& article, std::u16string& err) {
  err.clear();
  CQorvSqlRead hold(*this, err);
  if (!hold) {
    return false;
  }
  CQorvKeptStmt stmt = RobotDbSql::SelectById(
      *this,
      u"SELECT id,art_id,use_id,title,content,data,score,lang,created,last_update,attributes,"
      u"content_type,sortnum FROM tbl_articles WHERE id=?",
      id, err);
  if (!stmt) {
    return false;
  }
  CQorvSerializationStream* data = article.NewBlobData();
  if (data == nullptr) {
    err = QorvTranslate(u"Memory not enough.");
    return false;
  }
  article.SetId(stmt->ColumnInt64(0));
  article.SetParentId(stmt->ColumnInt64(1));
  article.SetUserId(stmt->ColumnInt64(2));
  article.SetTitle(stmt->ColumnText(3));
  article.SetContent(stmt->ColumnText(4));
  data->Clear();
  if (!stmt->ColumnBlob(5, data)) {
    err = GetLastError();
    return false;
  }
  article.SetScore(stmt->ColumnDouble(6));
  article.SetLanguages(stmt->ColumnInt64(7));
  article.SetCreated(stmt->ColumnDateTime(8));
  article.SetLastUpdateTime(stmt->ColumnDateTime(9));
  article.SetAttributes(stmt->ColumnInt64(10));
  article.SetContentType(stmt->ColumnInt(11));
  article.SetSortNum(stmt->ColumnDouble(12));
  return true;
}

bool CRobotDB::GetChildArticleIds(int64_t parentId, CQorvPager& pager, CQorvArray<int64_t>& ids,
                                  std::u16string& err) {
  err.clear();
  ids.Clear();
  CQorvSqlRead hold(*this, err);
  if (!hold) {
    return false;
  }
  std::u16string condition = ChildCondition(parentId);
  CQorvSqlStmtPtr stmt = PrepareNew(u"SELECT id FROM tbl_articles WHERE" + condition +
                                        u" ORDER BY sortnum" + RobotDbSql::LimitOffset(pager),
                                    err);
  if (!stmt || !RobotDbSql::StepIds(*this, *stmt, ids, err)) {
    return false;
  }
  // A count that fails fails the list: the pager must not keep the sum
  // count the request brought.
  if (!RobotDbSql::CountInto(*this, *stmt, u"SELECT COUNT(*) FROM tbl_articles WHERE" + condition,
                             u"", 0, pager, err)) {
    ids.Clear();
    return false;
  }
  return true;
}

bool CRobotDB::GetArticlePathIds(int64_t id, CQorvArray<int64_t>& ids, std::u16string& err) {
  err.clear();
  ids.Clear();
  CQorvSqlRead hold(*this, err);
  if (!hold) {
    return false;
  }
  CQorvKeptStmt stmt = PrepareKept(u"SELECT id,art_id FROM tbl_articles WHERE id=?", err);
  if (!stmt) {
    return false;
  }
  // A chain that loops back on itself (made outside these operations) ends
  // at the first id seen twice.
  std::unordered_set<int64_t> seen;
  int64_t current = id;
  for (;;) {
    if (!stmt->BindInt64(0, current)) {
      err = GetLastError();
      ids.Clear();
      return false;
    }
    int32_t result = StepWithError(*stmt, err);
    if (result == CQorvSqlStmt::kStepError) {
      ids.Clear();
      return false;
    }
    if (result == CQorvSqlStmt::kStepDone) {
      return true;
    }
    int64_t rowId = stmt->ColumnInt64(0);
    int64_t parent = stmt->ColumnInt64(1);
    if (!seen.insert(rowId).second) {
      return true;
    }
    if (!ids.Insert(0, rowId)) {
      err = QorvTranslate(u"Memory not enough.");
      ids.Clear();
      return false;
    }
    if (parent == rowId) {
      return true;
    }
    stmt->Reset();
    current = parent;
  }
}

bool CRobotDB::MoveArticles(bool ownTransaction, const CQorvArray<int64_t>& ids,
                            int64_t newParentId, std::u16string& err) {
  err.clear();
  if (ids.Count() == 0) {
    return true;
  }
  std::u16string inList;
  if (!RobotDbSql::InList(ids, inList, err)) {
    return false;
  }
  // The check and the move run under one hold, so no other thread changes
  // the tree between them.
  CQorvSqlHold hold(*this, err);
  if (!hold) {
    return false;
  }
  std::u16string sql;
  if (newParentId == -1) {
    sql = u"UPDATE tbl_articles SET art_id=id WHERE art_id<>id AND id" + inList;
  } else {
    // A listed article on the new parent's path to its root would become
    // its own ancestor: the moved subtree would lose its root and vanish
    // from every list. (A listed new parent becomes a root itself, so no
    // loop can form then.)
    if (ids.IndexOf(newParentId) < 0) {
      CQorvArray<int64_t> path;
      if (!GetArticlePathIds(newParentId, path, err)) {
        return false;
      }
      for (int64_t onPath : path) {
        if (ids.IndexOf(onPath) >= 0) {
          err = QorvFormatText(
              u"The article where id equals %d can't be moved under itself or its descendant.",
              onPath);
          return false;
        }
      }
    }
    std::u16string parent = Decimal(newParentId);
    sql = u"UPDATE tbl_articles SET art_id=" + parent + u" WHERE art_id<>" + parent + u" AND id" +
          inList;
  }
  CQorvSqlStmtPtr stmt = PrepareNew(sql, err);
  return stmt && ExecStmt(ownTransaction, stmt.get(), err);
}
