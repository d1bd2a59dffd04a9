#include "dbserver/storage/robot_db.h"

#include "foundation/files.h"
#include "foundation/locale.h"
#include "foundation/log.h"

namespace {

// The keyword search reads article id and score of a keyword's rows from
// this index alone, never from the table. Files of older programs gain it
// when they are opened.
const char16_t kKeywordLookupIndex[] =
    u"CREATE INDEX IF NOT EXISTS idx_keywords_lookup ON tbl_keywords(keywords,asc_id,score)";

// Indexes that no query uses, which files of older programs lose when they
// are opened: one on the keyword alone (the lookup index leads with it)
// and one on the keyword's score (nothing searches or orders by it). Each
// cost every keyword row a write at a random place of a large B-tree.
const char16_t* const kUnusedIndexes[] = {u"idx_keywords_keywords", u"idx_keywords_score"};

// The knowledge-base schema in the order a new file receives it: each
// table followed by its indexes. The declared type names are written into
// the file as they stand here.
const char16_t* const kSchema[] = {
    u"CREATE TABLE tbl_articles(id INT64 PRIMARY KEY NOT NULL,art_id INT64 NOT NULL,"
    u"use_id INT64 NOT NULL,title TEXT UNIQUE NOT NULL,content TEXT,data BLOB,score REAL,"
    u"lang INTEGER,created DATETIME,last_update DATETIME,attributes INT64,"
    u"content_type INTEGER,sortnum INTEGER,FOREIGN KEY(art_id) REFERENCES tbl_articles(id))",
    u"CREATE INDEX idx_articles_art_id ON tbl_articles(art_id)",
    u"CREATE INDEX idx_articles_use_id ON tbl_articles(use_id)",
    u"CREATE INDEX idx_articles_sortnum ON tbl_articles(sortnum)",
    u"CREATE INDEX idx_articles_attributes ON tbl_articles(attributes)",
    u"CREATE INDEX idx_articles_lang ON tbl_articles(lang)",
    u"CREATE INDEX idx_articles_score ON tbl_articles(score)",
    u"CREATE INDEX idx_articles_last_update ON tbl_articles(last_update)",

    u"CREATE TABLE tbl_keywords(keywords TEXT NOT NULL,score REAL,asc_id INT64 NOT NULL)",
    u"CREATE INDEX idx_keywords_asc_id ON tbl_keywords(asc_id)",
    kKeywordLookupIndex,

    u"CREATE TABLE tbl_users(id INT64 PRIMARY KEY NOT NULL,username TEXT UNIQUE NOT NULL,"
    u"password TEXT,nickname TEXT,signature TEXT,citizen_id TEXT,gender INTEGER,birthday DATE,"
    u"job TEXT,company_name TEXT,im TEXT,tel TEXT,remark TEXT,mobile TEXT,email TEXT,addr TEXT,"
    u"created DATETIME,score REAL,max_msg INTEGER,purviews TEXT,attributes INT64)",

    u"CREATE TABLE tbl_art_relatives(art_id INT64 NOT NULL,art_rel_id INT64 NOT NULL,"
    u"FOREIGN KEY(art_id) REFERENCES tbl_articles(id),"
    u"FOREIGN KEY(art_rel_id) REFERENCES tbl_articles(id))",
    u"CREATE INDEX idx_art_relatives_art_id ON tbl_art_relatives(art_id)",
    u"CREATE INDEX idx_art_relatives_art_rel_id ON tbl_art_relatives(art_rel_id)",

    u"CREATE TABLE tbl_talks(id INT64 PRIMARY KEY NOT NULL,from_id INT64 NOT NULL,"
    u"to_id INT64 NOT NULL,ip TEXT,created DATETIME,content TEXT,data BLOB,"
    u"content_type INTEGER,type INTEGER,attributes INT64)",
    u"CREATE INDEX idx_talks_from_id ON tbl_talks(from_id)",
    u"CREATE INDEX idx_talks_to_id ON tbl_talks(to_id)",

    u"CREATE TABLE tbl_logs(id INT64 PRIMARY KEY NOT NULL,use_id INT64 NOT NULL,"
    u"created DATETIME,content TEXT,ip TEXT,attributes INT64,"
    u"FOREIGN KEY(use_id) REFERENCES tbl_users(id))",
    u"CREATE INDEX idx_logs_use_id ON tbl_logs(use_id)",

    u"CREATE TABLE tbl_ads_customers(id INT64 PRIMARY KEY NOT NULL,created DATETIME,name TEXT,"
    u"tel TEXT,addr TEXT,mobile TEXT,score REAL,remark TEXT,attributes INT64)",
    u"CREATE INDEX idx_ads_customers_name ON tbl_ads_customers(name)",
    u"CREATE INDEX idx_ads_customers_attributes ON tbl_ads_customers(attributes)",

    u"CREATE TABLE tbl_ads(id INT64 PRIMARY KEY NOT NULL,cus_id INT64 NOT NULL,"
    u"created DATETIME,url TEXT,src TEXT,ads_type INTEGER,show_count INT64,click_count INT64,"
    u"attributes INT64,FOREIGN KEY(cus_id) REFERENCES tbl_ads_customers(id))",
    u"CREATE INDEX idx_ads_cus_id ON tbl_ads(cus_id)",
    u"CREATE INDEX idx_ads_attributes ON tbl_ads(attributes)",

    u"CREATE TABLE tbl_words(id INT64 PRIMARY KEY NOT NULL,word TEXT UNIQUE NOT NULL,"
    u"created DATETIME,hint TEXT,url TEXT,attributes INT64)",
    u"CREATE INDEX idx_words_hint ON tbl_words(hint)",
    u"CREATE INDEX idx_words_url ON tbl_words(url)",
    u"CREATE INDEX idx_words_attributes ON tbl_words(attributes)",

    u"CREATE TABLE tbl_user_article_relatives(id INT64 PRIMARY KEY NOT NULL,"
    u"use_id INT64 NOT NULL,art_id INT64 NOT NULL,"
    u"FOREIGN KEY(use_id) REFERENCES tbl_users(id),"
    u"FOREIGN KEY(art_id) REFERENCES tbl_articles(id))",
    u"CREATE INDEX idx_user_article_relatives_use_id ON tbl_user_article_relatives(use_id)",
    u"CREATE INDEX idx_user_article_relatives_art_id ON tbl_user_article_relatives(art_id)",
};

}  // namespace

CRobotDB* g_RobotDB = nullptr;

void RobotDBStart() {
  if (g_RobotDB == nullptr) {
    g_RobotDB = new CRobotDB();
  }
}

void RobotDBEnd() {
  delete g_RobotDB;
  g_RobotDB = nullptr;
}

CRobotDB::~CRobotDB() { CloseQuiet(); }

int32_t CRobotDB::GetVersion() { return kVersion; }

bool CRobotDB::Upgrade(int32_t /*fromVersion*/, std::u16string& err) {
  err.clear();
  return true;
}

bool CRobotDB::CreateTables(std::u16string& err) {
  if (!CQorvSql::CreateTables(err)) {
    return false;
  }
  for (const char16_t* sql : kSchema) {
    if (!ExecSql(sql, err)) {
      return false;
    }
  }
  return SetDbVersion(kVersion, err);
}

bool CRobotDB::Open(const std::u16string& fileName, const std::u16string& password,
                    int32_t synchronous, bool create, std::u16string& err) {
  {
    CQorvSqlHold hold(*this, err);
    if (!hold) {
      return false;
    }
    // Talk ids reserved in the file open before are not this file's.
    m_talkIdNext = 0;
    m_talkIdEnd = 0;
    if (!CQorvSqlite::Open(fileName, password, synchronous, create, err)) {
      return false;
    }
  }
  // The indexes of an older program's file become those of this one, all
  // or nothing; the file means what it meant, and every program opens it.
  std::u16string indexErr;
  bool upgraded = BeginTransaction(indexErr) && ExecSql(kKeywordLookupIndex, indexErr);
  for (const char16_t* name : kUnusedIndexes) {
    upgraded = upgraded && ExecSql(u"DROP INDEX IF EXISTS " + std::u16string(name), indexErr);
  }
  upgraded = upgraded && Commit(indexErr);
  if (!upgraded) {
    RollbackQuiet();
    if (g_QorvLog != nullptr) {
      // Searches still work without it, only slower.
      g_QorvLog->WriteLine(
          QorvFormatText(u"Updating the keyword indexes failed: %s", indexErr.c_str()));
    }
  }
  return true;
}

bool CRobotDB::OpenKnowledgeBase(const std::u16string& dbFileName, const std::u16string& password,
                                 std::u16string& err) {
  return Open(ExpandPathMacros(dbFileName), password, 2, true, err);
}

bool CRobotDB::GetArticleCount(int64_t& count, std::u16string& err) {
  return Count(u"tbl_articles", count, err);
}

bool CRobotDB::GetKeywordCount(int64_t& count, std::u16string& err) {
  return Count(u"tbl_keywords", count, err);
}
