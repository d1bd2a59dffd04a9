// The knowledge base of the database server: one SQLite file with the
// tables of articles (a tree of classes and articles), the keyword index,
// users, talks, logs and dictionary words, and the operations on each.
//
// The database server has exactly one instance, g_RobotDB, shared by the
// answering engine and the command server on all their threads. Every
// operation returns false on failure with the reason in err (emptied
// first), holds the connection lock for its whole length, and binds every
// value from outside as a parameter; ids written into SQL text are typed
// 64-bit numbers written in decimal. An operation that changes rows takes
// ownTransaction first: set, it runs in a transaction of its own (rolled
// back on any failure); clear, it runs in the caller's transaction.
//
// The operations live in one file per group of tables: robot_db.cpp
// (schema, opening, counts), robot_db_articles.cpp, robot_db_users.cpp,
// robot_db_talks.cpp (talks and logs), robot_db_words.cpp and
// robot_db_keywords.cpp (the keyword index and its scores).
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "dbserver/storage/keyword_maps.h"
#include "dbserver/storage/sqlite_db.h"
#include "foundation/array.h"
#include "foundation/containers.h"
#include "foundation/pager.h"
#include "foundation/word_item.h"
#include "serverlist/records.h"

// Names of the site options kept in _tbl_user_config (values as text,
// absent until the options are first saved).
inline constexpr const char16_t* kRobotDbOptionNames[] = {
    u"company_name",   u"company_addr",  u"company_tel",
    u"company_mobile", u"company_url",   u"company_email",
    u"must_login_before_ask_question",   u"default_robot",
    u"jump_home_html"};

// One article of a bulk store (CRobotDB::AddArticles): the record, its
// keyword rows (null: none), and, on return, whether its title was held
// already.
struct CRobotBulkArticle {
  CArticleItem* article = nullptr;
  CQorvKeywordsMap* keywords = nullptr;
  bool duplicated = false;
};

// The statement that stores one keyword row (keyword, weight, article id).
inline constexpr char16_t kInsertKeywordRow[] =
    u"INSERT INTO tbl_keywords(keywords,score,asc_id) VALUES(?,?,?)";

class CRobotDB : public CQorvSqlite {
public:
  // The schema version this program makes and reads.
  static constexpr int32_t kVersion = 1;
  // The most rows one keyword contributes to a search (the engine's pager).
  static constexpr int32_t kSearchRowsPerKeyword = 10000;

  CRobotDB() = default;
  ~CRobotDB() override;

  // ---- Schema and opening (robot_db.cpp) ----

  int32_t GetVersion() override;
  // Nothing to bring up yet: a file of version 0 (or without a version
  // row) already has the version-1 schema. True.
  bool Upgrade(int32_t fromVersion, std::u16string& err) override;
  // The base tables, the ten tables of the knowledge base with their 25
  // indexes, then version 1. Runs inside the transaction Open begins for a
  // new file.
  bool CreateTables(std::u16string& err) override;
  // Opens as the base does, then gives a file made by an older program the
  // indexes it lacks (the covering index of the keyword search); a file
  // that cannot take them (read-only) still opens.
  bool Open(const std::u16string& fileName, const std::u16string& password, int32_t synchronous,
            bool create, std::u16string& err) override;

  // The server's opening rule: the file named by the entry's db_filename
  // with "{appdir}" and "{pf}" expanded, keyed with the database password
  // (empty: not keyed), synchronous FULL, a missing file created. The
  // library must be loaded (LoadDll) first.
  bool OpenKnowledgeBase(const std::u16string& dbFileName, const std::u16string& password,
                         std::u16string& err);

  // Rows of tbl_articles / tbl_keywords.
  bool GetArticleCount(int64_t& count, std::u16string& err);
  bool GetKeywordCount(int64_t& count, std::u16string& err);

  // ---- Articles (robot_db_articles.cpp) ----

  // Inserts the article: its id from "tbl_articles", a parent id of -1
  // becomes that id (a root), created and last update time now. A title
  // that another article has (exact comparison) fails with duplicated set
  // and the record's id set to that article's id.
  bool AddArticle(bool ownTransaction, CArticleItem& article, bool& duplicated,
                  std::u16string& err);
  // Rewrites every column of the row of the record's id (no root
  // conversion); the record's last update time becomes now. A title held
  // by another article is refused. An id without a row changes nothing.
  bool UpdateArticle(bool ownTransaction, CArticleItem& article, std::u16string& err);
  // Stores many articles at once, through the same statements and with one
  // write of the id table: each as AddArticle would, followed, when it
  // brings keyword rows, by AddKeywords and the parsed bit (set in the row
  // as it is inserted). An article whose title is held already (stored, or
  // by an earlier article of the list) is not stored: duplicated is set and
  // its id becomes the holder's. Any other failure fails the whole list
  // (rolled back with ownTransaction). stored := the articles stored.
  bool AddArticles(bool ownTransaction, std::vector<CRobotBulkArticle>& items, int32_t& stored,
                   std::u16string& err);
  // Deletes the rows of the ids; an empty list does nothing. Children and
  // keyword rows are not touched.
  bool DeleteArticles(bool ownTransaction, const CQorvArray<int64_t>& ids, std::u16string& err);
  // Fills the record from the row; the data stream is made when the record
  // has none (empty when the row has no data).
  bool ReadArticle(int64_t id, CArticleItem& article, std::u16string& err);
  // One page of the children of parentId (-1: the roots) by sort number,
  // and the number of all of them into the pager's sum count.
  bool GetChildArticleIds(int64_t parentId, CQorvPager& pager, CQorvArray<int64_t>& ids,
                          std::u16string& err);
  // The ids from the root down to the article; a missing id gives an empty
  // list. The walk stops at an id it has seen before.
  bool GetArticlePathIds(int64_t id, CQorvArray<int64_t>& ids, std::u16string& err);
  // Gives the listed articles a new parent (-1: each becomes a root; a
  // listed id equal to newParentId becomes a root). A parent that lies
  // inside one of the moved subtrees is refused.
  bool MoveArticles(bool ownTransaction, const CQorvArray<int64_t>& ids, int64_t newParentId,
                    std::u16string& err);

  // ---- Users (robot_db_users.cpp) ----

  // "id,username,password,nickname,signature,citizen_id,gender,birthday,
  // job,company_name,im,tel,mobile,addr,email,score,max_msg,purviews,
  // created,attributes,remark".
  static const char16_t* GetUserColumns();
  // Fills the record from the current row of a statement that selected
  // GetUserColumns, by column index. True.
  bool ReadUserRow(CQorvSqlStmt& stmt, CUserItem& user, std::u16string& err);
  // Checks the user name, refuses a name another user has in any letter
  // case, takes the next id and stores the row (created now).
  bool AddUser(bool ownTransaction, CUserItem& user, std::u16string& err);
  bool ReadUser(int64_t id, CUserItem& user, std::u16string& err);
  // Finds the name ignoring ASCII letter case; notExist when no row has it.
  bool ReadUserByUsername(const std::u16string& name, CUserItem& user, bool& notExist,
                          std::u16string& err);
  // The rows of the ids into the map (emptied first unless append); ids
  // without a row are absent.
  bool GetUsersByIds(const CQorvArray<int64_t>& ids, bool append,
                     CQorvIdObjectMap<CUserItem*>& users, std::u16string& err);
  // Every column but id and password (and the maximum messages, which no
  // record that reaches here carries).
  bool UpdateUser(bool ownTransaction, const CUserItem& user, std::u16string& err);
  bool ChangeUserPassword(bool ownTransaction, const std::u16string& name,
                          const std::u16string& oldPassword, const std::u16string& newPassword,
                          std::u16string& err);
  // Deletes the users with their logs, sent and received talks and article
  // relations, all or nothing.
  bool DeleteUsers(bool ownTransaction, const CQorvArray<int64_t>& ids, std::u16string& err);
  // Their password becomes the password digest of the empty text.
  bool ClearUsersPassword(bool ownTransaction, const CQorvArray<int64_t>& ids,
                          std::u16string& err);
  // The users holding every purview code of the text, best score first.
  bool GetUsersByPurview(const std::u16string& purviews, CQorvArray<CUserItem*>& users,
                         std::u16string& err);
  // One page of users, newest first, optionally only those holding every
  // code of purviews; the number of all of them into the pager.
  bool GetUsers(const std::u16string& purviews, CQorvPager& pager, CQorvArray<CUserItem*>& users,
                std::u16string& err);
  // The login check: matched tells whether the digest a client sent is the
  // password of the user's row. A row that still holds a plain digest (a
  // file of an older program) is rewritten with its hash on a match.
  bool VerifyUserPassword(int64_t userId, const std::u16string& givenDigest, bool& matched,
                          std::u16string& err);
  // The stored form of a password digest is a salted slow hash of it.
  bool PasswordMatches(const std::u16string& stored, const std::u16string& given) override;
  bool MakeStoredPassword(const std::u16string& given, std::u16string& stored,
                          std::u16string& err) override;

  // ---- Talks and logs (robot_db_talks.cpp) ----

  // "id,from_id,to_id,ip,content,data,created,content_type,type,attributes".
  static const char16_t* GetTalkColumns();
  // The talk's id := the next id of "tbl_talks" and created := now (both
  // also when the insert then fails), then the row is inserted. The ids
  // come from a block reserved in the counter (TakeTalkId): they increase,
  // and the id of a talk that was not stored is not given again.
  bool AddTalk(bool ownTransaction, CTalkItem& talk, std::u16string& err);
  bool DeleteTalks(bool ownTransaction, const CQorvArray<int64_t>& ids, std::u16string& err);
  bool ReadTalk(CTalkItem& talk, int64_t id, std::u16string& err);
  // Fills the talk from the current row of a statement that selected
  // GetTalkColumns.
  bool ReadTalkRow(CQorvSqlStmt& stmt, CTalkItem& talk, std::u16string& err);
  // One page of the ids of the talks from fromId to toId (-1: any), and
  // the number of all of them into the pager.
  bool GetTalkIdsByUsers(CQorvPager& pager, CQorvArray<int64_t>& ids, int64_t fromId,
                         int64_t toId, std::u16string& err);
  // The newest maxCount talks the user sent or received (all when maxCount
  // is below 1), oldest first.
  bool GetLastTalkIds(CQorvArray<int64_t>& ids, int32_t maxCount, int64_t userId,
                      std::u16string& err);
  // Sets or clears bit 0 of the talk's attributes.
  bool SetTalkAnswered(bool ownTransaction, bool answered, int64_t talkId, std::u16string& err);
  // The log's id := the next id of "tbl_logs" and created := now, then the
  // row is inserted.
  bool AddLog(bool ownTransaction, CLogItem& log, std::u16string& err);
  bool DeleteLogs(bool ownTransaction, const CQorvArray<int64_t>& ids, std::u16string& err);
  // One page of log records (only the user's when userId is not -1), and
  // the number of all of them into the pager. The array owns the records.
  bool GetLogs(CQorvArray<CLogItem*>& logs, CQorvPager& pager, int64_t userId,
               std::u16string& err);

  // ---- Words (robot_db_words.cpp) ----

  // An empty word: true, nothing stored. A word another row holds in the
  // same letters fails with duplicated set and that row's id in the
  // record. Otherwise the next id of "tbl_words", created now, the row
  // inserted and the html hint made.
  bool AddWord(bool ownTransaction, CQorvWordItem& word, bool& duplicated, std::u16string& err);
  // Word, hint, url and attributes of the row of the record's id; then the
  // html hint. An id without a row changes nothing.
  bool UpdateWord(bool ownTransaction, CQorvWordItem& word, std::u16string& err);
  bool DeleteWords(bool ownTransaction, const CQorvArray<int64_t>& ids, std::u16string& err);
  // Id, word, hint, url and attributes (created keeps its value), then the
  // html hint.
  bool ReadWord(CQorvWordItem& word, int64_t id, std::u16string& err);
  // One page of words by word, only those whose word, hint or url holds
  // the search text (ASCII letters in either case) when it is not empty;
  // the number of all of them into the pager. The array owns the records.
  bool GetWords(const std::u16string& search, CQorvPager& pager,
                CQorvArray<CQorvWordItem*>& words, std::u16string& err);
  // Every word (or the words of the ids) into the emptied map with its
  // length as weight; a failed load leaves the map empty. The caller
  // updates the map's largest weight.
  bool LoadAllWords(CQorvKeywordsMap& keywords, std::u16string& err);
  bool LoadWordsByIds(const CQorvArray<int64_t>& ids, CQorvKeywordsMap& keywords,
                      std::u16string& err);
  // One record (with its html hint) per row, stored under its word.
  bool LoadWordItems(CQorvNameObjectMap<CQorvWordItem*>& words, std::u16string& err);

  // ---- Keyword index (robot_db_keywords.cpp) ----

  // One row (keyword, weight, article id) per entry of the map, in the
  // map's order; an empty map does nothing. The map is only read (its
  // cursor is not used); the caller leaves it unchanged meanwhile.
  bool AddKeywords(bool ownTransaction, CQorvKeywordsMap& keywords, int64_t articleId,
                   std::u16string& err);
  // The distinct keywords of the index rows of the listed articles, each
  // added to the map with weight 0 (the map is emptied first). The answering
  // engine drops exactly these from its keyword cache when the articles
  // change, whatever the word lists say now.
  bool GetKeywordsOfArticles(const CQorvArray<int64_t>& ids, CQorvKeywordsMap& keywords,
                             std::u16string& err);
  // Every index row of the listed articles.
  bool DeleteKeywordsOfArticles(bool ownTransaction, const CQorvArray<int64_t>& ids,
                                std::u16string& err);
  // The rows of the keyword (exact comparison, one page of the pager) as
  // article scores: each row adds its stored score + n x n x 0.3 (0.015
  // for a keyword of one UTF-16 unit) to its article, n the keyword's
  // length. Unless append the map is emptied first; a failure empties it.
  bool SearchKeyword(const std::u16string& keyword, bool append, CQorvIdDoubleMap& scores,
                     const CQorvPager& pager, std::u16string& err);
  // The index rows of the keyword as score rows (article id, stored score,
  // row id as the sequence), up to limit rows (-1: all) after offset: in
  // row id order, or in the covering index's order (read from it alone).
  bool ReadKeywordRows(bool inRowIdOrder, const std::u16string& keyword, int64_t limit,
                       int64_t offset, std::vector<CQorvIdDoubleMap::Row>& rows,
                       std::u16string& err);
  // The SQL of ReadKeywordRows (parameters: keyword, limit, offset).
  static const char16_t* GetKeywordRowsSql(bool inRowIdOrder);
  // The keyword rows of the stored articles of a bulk store, ordered by
  // keyword (AddArticles).
  bool AddKeywordsOfArticles(const std::vector<CRobotBulkArticle>& items, std::u16string& err);
  // Sets or clears the parsed bit (3) of the article's attributes.
  bool SetArticleParsed(bool ownTransaction, bool parsed, int64_t articleId, std::u16string& err);
  // The same for every article whose bit differs, in a transaction of its
  // own; changed := the number of articles written (0 on failure).
  bool SetAllArticlesParsed(bool parsed, int64_t& changed, std::u16string& err);
  // The ids of the articles without the parsed bit, ascending.
  bool GetNotParsedArticleIds(CQorvArray<int64_t>& ids, std::u16string& err);

private:
  // Talk ids are reserved in the counter of "tbl_talks" this many at a
  // time, so the counter's page is written once in so many talks, not with
  // every talk. The counter stays at or above every id handed out; the
  // ids of a block not used up when the file closes stay unused (gaps,
  // as deleted talks leave).
  static constexpr int64_t kTalkIdBlock = 64;
  // The next talk id: from the block reserved in memory, reserving the
  // next block in the caller's transaction when it is used up. A
  // reservation rolled back (with the transaction, or with the savepoint of
  // the work that made it) drops the block. Under the connection lock.
  bool TakeTalkId(int64_t& id, std::u16string& err);
  // The reserved talk ids not handed out yet, [next, end); empty when
  // next == end. Read and changed under the connection lock only.
  int64_t m_talkIdNext = 0;
  int64_t m_talkIdEnd = 0;
};

// A word's html hint: the tool-tip form of its hint (empty when that
// cannot be made). True when the hint could be made.
bool UpdateHtmlHint(CQorvWordItem& word);

// The database server's knowledge base: null before RobotDBStart and after
// RobotDBEnd. The server makes it at its start, before other threads run
// (a second call does nothing), and destroys it at its end, after every
// thread that uses it has stopped; it is closed until the server opens it.
extern CRobotDB* g_RobotDB;
void RobotDBStart();
void RobotDBEnd();
