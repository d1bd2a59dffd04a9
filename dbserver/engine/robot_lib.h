// The answering engine of the database server: CRobotLib, its one instance
// g_RobotLib, and the caches it keeps over the knowledge base.
//
// The command server performs every operation on articles, talks, users,
// words, options and the keyword index through g_RobotLib, from many
// connection threads at once; the article-parsing task runs on a thread of
// its own. Each operation returns true when done, else false with the
// translated reason in err (storage messages pass through). Records handed
// in are copied before they are cached; records handed out are copies the
// caller owns, and no user record handed out carries a stored password.
//
// Storage is changed first: a cache changes only after its storage call
// succeeded. Every cache has its own lock; no two are held at once, and no
// engine lock is taken while the knowledge base's connection lock is held
// (the engine locks come first).
//
// Bounds: the article, talk and keyword caches are bounded (see
// CRobotCacheLimits) and evict what was used least recently; the user cache
// and the robot list are not (both are bounded by the users table).
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <unordered_map>
#include <vector>

#include "dbserver/engine/engine_caches.h"
#include "dbserver/engine/markup_memo.h"
#include "dbserver/engine/search_engine.h"
#include "dbserver/plugins/robot_plugin_manager.h"
#include "dbserver/storage/robot_db.h"
#include "foundation/keyvalue.h"
#include "serverlist/records.h"
#include "serverlist/robot_options.h"

// The limits of the bounded caches. The database server reads them from
// SystemConfig.cfg (keys of the same names; see ReadFrom).
struct CRobotCacheLimits {
  // Articles kept in the article cache.
  int64_t articles = 20000;
  // Talks kept in the talk cache (two per question answered).
  int64_t talks = 100000;
  // Bytes of the keyword cache: its keys and article scores together
  // (see CRobotKeywordCache::EntryBytes). The keywords of a few thousand
  // distinct questions over 100,000 articles take about 200 MB; with less,
  // repeated questions read their rows from the file again.
  int64_t keywordBytes = 256LL * 1024 * 1024;

  // "EngineArticleCacheLimit", "EngineTalkCacheLimit" and
  // "EngineKeywordCacheBytes": a key that is present and holds a whole
  // number replaces the default (0 or less: no bound).
  void ReadFrom(const CQorvKeyValueContainer& settings);
  // One line for each key of an earlier version present in the settings,
  // saying that it is ignored and which key replaces it:
  // "EngineKeywordCacheRows" (the keyword cache was bounded by its rows; it
  // is now bounded by "EngineKeywordCacheBytes"). None when none is present.
  static std::vector<std::u16string> RetiredKeyNotices(const CQorvKeyValueContainer& settings);
};

// The bounds of an article upload. The database server reads them from
// SystemConfig.cfg (see ReadFrom).
struct CRobotUploadLimits {
  // Bytes of an uploaded file once expanded (an article file is expanded
  // no further than this).
  int64_t fileBytes = 32 * 1024 * 1024;
  // Bytes of one article: its title, content and binary data.
  int64_t articleBytes = 4 * 1024 * 1024;
  // Levels of nested articles in an article file.
  int32_t depth = 64;

  // "UploadFileMaxBytes", "UploadArticleMaxBytes" and "UploadMaxDepth": a
  // key that is present and holds a whole number above 0 replaces the
  // default.
  void ReadFrom(const CQorvKeyValueContainer& settings);
};

// Who reads a converted text: contact variables ("talk_from_user_info",
// "talk_to_user_info") expand only for the reader's own user and for
// robots, unless the reader may see every user's contacts.
struct CRobotReader {
  int64_t userId = -1;
  bool seesAllContacts = false;
};

class CRobotLib : public CQorvSearchEngine {
public:
  // Articles whose parse the task writes in one transaction.
  static constexpr int32_t kParseBatchSize = 64;

  // db: the knowledge base the engine works on; null means g_RobotDB (read
  // at each call, so the engine may be made before the database).
  explicit CRobotLib(CRobotDB* db = nullptr);
  // Stops the parsing task, then empties every cache.
  ~CRobotLib() override;

  void SetCacheLimits(const CRobotCacheLimits& limits);
  CRobotCacheLimits GetCacheLimits();

  // ---- Articles ----

  bool ReadArticle(CArticleItem& article, std::u16string& err, int64_t id);
  // One new item per id, in list order; on failure the array is emptied.
  bool ReadArticles(const CQorvArray<int64_t>& ids, CQorvArray<CArticleItem*>& articles,
                    std::u16string& err);
  bool GetChildArticles(CQorvPager& pager, CQorvArray<CArticleItem*>& articles, int64_t parentId,
                        std::u16string& err);
  // The articles from the root down to the article.
  bool GetParentArticleTrees(CQorvArray<CArticleItem*>& articles, std::u16string& err,
                             int64_t id);
  // Stores the article (its parsed bit cleared; a root gets its own id as
  // parent) and parses it at once; duplicated tells that the title is
  // taken (the article then gets that article's id).
  bool AddArticle(CArticleItem& article, bool& duplicated, std::u16string& err);
  bool UpdateArticle(CArticleItem& article, std::u16string& err);
  // Deletes the listed articles (not their children) with their index
  // rows, in one transaction.
  bool DeleteArticles(const CQorvArray<int64_t>& ids, std::u16string& err);
  bool MoveArticles(const CQorvArray<int64_t>& ids, std::u16string& err, int64_t newParentId);

  // ---- Talks ----

  bool AddTalk(CTalkItem& talk, std::u16string& err);
  bool ReadTalk(CTalkItem& talk, std::u16string& err, int64_t id);
  bool GetTalks(const CQorvArray<int64_t>& ids, CQorvArray<CTalkItem*>& talks,
                std::u16string& err);
  bool GetTalksByUsers(CQorvPager& pager, CQorvArray<CTalkItem*>& talks, int64_t fromUserId,
                       int64_t toUserId, std::u16string& err);
  bool DeleteTalks(const CQorvArray<int64_t>& ids, std::u16string& err);
  bool SetTalkAnswered(bool answered, std::u16string& err, int64_t talkId);
  // The senders and receivers of the talks, by id.
  bool GetTalkUsers(const CQorvArray<CTalkItem*>& talks, CQorvIdObjectMap<CUserItem*>& users,
                    std::u16string& err);

  // ---- Options ----

  bool LoadOptions(std::u16string& err);
  bool GetOptions(COptionItem& options, std::u16string& err);
  bool SetOptions(const COptionItem& options, std::u16string& err);

  // ---- Status ----

  // The engine's counts into the status record: cached articles, keywords
  // and talks, standard, ignore and user words, similar-word sets, and the
  // parsing task's state.
  void GetStatusCounts(CRobotServerStatusItem& status);
  // The whole record for "get_server_status": the knowledge base's schema
  // version, file size, article and keyword-row counts, then the counts
  // above. False when storage cannot count.
  bool GetServerStatus(CRobotServerStatusItem& status, std::u16string& err);
  int32_t GetCachedArticleCount() { return m_articles.Count(); }
  int32_t GetCachedTalkCount() { return m_talks.Count(); }
  int32_t GetCachedKeywordCount() { return m_keywords.Count(); }
  int64_t GetCachedKeywordRowCount() { return m_keywords.GetRowCount(); }
  int64_t GetCachedKeywordByteCount() { return m_keywords.GetByteCount(); }
  int32_t GetCachedRankingCount() { return m_ranks.Count(); }
  int64_t GetRankingHitCount() { return m_ranks.GetHitCount(); }
  int32_t GetCachedUserCount() { return m_users.Count(); }

  // ---- Words ----

  // User words and the dictionary from "tbl_words".
  bool LoadUserWords(std::u16string& err) override;
  // An empty word is refused.
  bool AddWord(CQorvWordItem& word, bool& duplicated, std::u16string& err);
  bool ReadWord(CQorvWordItem& word, std::u16string& err, int64_t id);
  bool UpdateWord(CQorvWordItem& word, std::u16string& err);
  bool DeleteWords(const CQorvArray<int64_t>& ids, std::u16string& err);

  // ---- Keyword index, keyword cache and the parsing task ----

  // scores += weight x the keyword's raw index scores, through the keyword
  // cache (a miss reads storage and caches the result).
  bool GetKeywordScores(const std::u16string& keyword, CQorvIdDoubleMap& scores, double weight,
                        std::u16string& err);
  // The keyword's raw index scores through the keyword cache, shared with
  // it and never changed (a miss reads storage and caches them).
  bool ReadKeywordScores(const std::u16string& keyword,
                         std::shared_ptr<const CQorvKeywordScores>& scores, std::u16string& err);
  // The article's keywords: its title (factor 5, with the whole-text
  // keyword) and its HTML content (factor 1). With honourAttributes a
  // class has none and an internal answer only its title's.
  bool ExtractArticleKeywords(const CArticleItem& article, bool honourAttributes,
                              CQorvKeywordsMap& keywords, std::u16string& err);
  // Rebuilds the article's index rows when its parsed bit is clear.
  bool ParseArticle(std::u16string& err, int64_t id);
  // Drops from the keyword cache every keyword that the articles' index
  // rows hold, and those their texts give with the word lists of now.
  bool DropArticleKeywordsFromCache(const CQorvArray<int64_t>& ids, std::u16string& err);
  void DropKeywordsFromCache(CQorvKeywordsMap& keywords);

  bool StartParseTask(std::u16string& err);
  // The running task ends after the article it is parsing.
  void CancelParseTask();
  // No task starts again; waits until a running task has ended.
  void StopParseTask();
  bool IsParseTaskRunning();
  int64_t GetParseTaskRemainCount();
  // Articles of the last task run: listed, and parsed so far.
  int64_t GetParseTaskTotalCount();
  int64_t GetParseTaskDoneCount();
  bool SetAllArticlesParsed(bool parsed, int64_t& changedCount, std::u16string& err);
  bool GetNotParsedArticleIds(CQorvArray<int64_t>& ids, std::u16string& err);

  // ---- Search and answer choice ----

  // Questions longer than this (UTF-16 units) are refused by the commands
  // that take one: a question far beyond what a visitor types would only
  // cost extraction time and keyword-cache room.
  static constexpr int32_t kMaxQuestionLength = 4096;
  // True when the question is within kMaxQuestionLength; else false with
  // the translated refusal in err.
  static bool CheckQuestionLength(const std::u16string& question, std::u16string& err);

  // Raw index scores at or above this best score choose an answer.
  static constexpr double kAnswerThreshold = 0.5;
  // Articles below this share of the best score are dropped.
  static constexpr double kAnswerShare = 0.382;

  // The articles of the pager's page, best first, each with its score; the
  // pager's sum count becomes the number of articles scored.
  bool SearchArticles(const std::u16string& question, CQorvArray<CArticleItem*>& articles,
                      CQorvPager& pager, std::u16string& err);
  // The best articles (at most count) that answer the question.
  bool SelectAnswers(const std::u16string& question, int32_t count, bool exactTitle,
                     CQorvArray<CArticleItem*>& articles, std::u16string& err);
  // True when an article's title equals the question (ignoring ASCII case
  // and the ignore characters); the list then holds that article alone.
  bool PreferExactTitle(const std::u16string& question, CQorvArray<CArticleItem*>& articles);
  // Chooses the answer and stores it as a talk from the robot to the asker
  // (-1: a guest); newTalkId := its id (-1 until stored). The question's
  // talk (unless -1) is marked answered when an answer was found. The robot
  // must be a user holding "$RBT;". Whether the asker may be named by the
  // caller is the command's check (IsAskerAllowed).
  bool AnswerQuestion(const std::u16string& question, int64_t& newTalkId, int64_t questionTalkId,
                      int64_t robotId, int64_t askerId, std::u16string& err);
  // A session may ask for itself only (a guest as -1), an administrator
  // for anyone.
  static bool IsAskerAllowed(int64_t askerId, int64_t sessionUserId, bool sessionIsAdmin);

  // ---- Talk conversion for output ----

  // Code answers become translated content items, list answers the links
  // to the chosen articles; other talks stay as they are. currentUserId:
  // the session's user (the robot list of "$ASK_SELECT_ROBOT").
  bool ConvertTalkForOutput(CTalkItem& talk, std::u16string& err, int64_t currentUserId);
  bool MakeArticleListAnswer(const std::u16string& question, std::u16string& content,
                             int64_t fromUserId, int64_t toUserId, std::u16string& err);
  // The text items of a talk whose content holds content items: keyword
  // markup and/or variables. The reader is the talk's receiver unless
  // given.
  bool ConvertKeywords(bool markup, bool variables, CTalkItem& talk, std::u16string& err);
  bool ConvertKeywords(bool markup, bool variables, CTalkItem& talk, std::u16string& err,
                       const CRobotReader& reader);
  // One HTML text: variables become their values (HTML-encoded), text
  // nodes gain the dictionary's markup. changed tells whether result holds
  // a new text. The reader is the receiver (toUserId) unless given.
  void ConvertHtmlText(bool markup, bool variables, const std::u16string& text,
                       int64_t fromUserId, int64_t toUserId, std::u16string& result,
                       bool& changed);
  void ConvertHtmlText(bool markup, bool variables, const std::u16string& text,
                       int64_t fromUserId, int64_t toUserId, std::u16string& result,
                       bool& changed, const CRobotReader& reader);
  // The value of a built-in variable as plain text; false for an unknown
  // name. The reader is the receiver unless given.
  bool SystemVariable(const std::u16string& name, std::u16string& value, int64_t fromUserId,
                      int64_t toUserId);
  bool SystemVariable(const std::u16string& name, std::u16string& value, int64_t fromUserId,
                      int64_t toUserId, const CRobotReader& reader);
  // Dictionary words in the text become tool tips and links (the longest
  // word at each place wins); line breaks become "<br />" unless kept.
  void MarkupKeywords(bool keepLineBreaks, const std::u16string& text, bool& changed,
                      std::u16string& result);
  // The time of day the time variables use, in seconds after midnight;
  // -1 (the default) reads the system's local clock.
  void SetTimeOfDay(int32_t seconds);
  // The plug-ins of "command@plugin" variables; the engine frees them at
  // its end. Replaced only before other threads use the engine.
  CRobotPluginManager& GetPluginManager() { return *m_plugins; }
  void SetPluginManager(std::unique_ptr<CRobotPluginManager> plugins);

  // ---- Article import and export ----

  void SetUploadLimits(const CRobotUploadLimits& limits);
  CRobotUploadLimits GetUploadLimits();
  // Told of each article element of a tree once it is written; false
  // stops the walk (the walk then fails, err left as it was).
  using ArticleWritten = std::function<bool(const tinyxml2::XMLElement*)>;
  // The article tree under the parent (-1: the root articles) as the XML
  // document of an article file. userId is not used. The articles are
  // read one at a time as they are written.
  bool DownloadArticles(CQorvSerializationStream& stream, std::u16string& err, int64_t userId,
                        int64_t parentId, const ArticleWritten& written = nullptr);
  bool WriteArticleTree(tinyxml2::XMLElement* element, std::u16string& err, int64_t parentId,
                        const ArticleWritten& written = nullptr);
  bool UploadXmlArticles(CQorvTinyXmlDoc& document, int32_t& sum, int64_t userId,
                         int64_t parentId, int32_t& uploaded, int32_t& duplicated,
                         std::u16string& err);
  bool UploadXmlArticleElements(const tinyxml2::XMLElement* element, int32_t& sum,
                                int64_t userId, int64_t parentId, int32_t& uploaded,
                                int32_t& duplicated, std::u16string& err);
  // Question-and-answer lines (UTF-8). A line that is not UTF-8 fails the
  // upload with its number before anything is stored.
  bool UploadTextArticles(CQorvStream& stream, int32_t& sum, int64_t userId, int64_t parentId,
                          int32_t& uploaded, int32_t& duplicated, std::u16string& err);
  // The bytes of an uploaded file: an "LZWC01" article file is expanded
  // (within the file cap) and loaded as XML; anything else is read as
  // question-and-answer text.
  bool UploadArticlesData(CQorvStream& data, int32_t& sum, int64_t userId, int64_t parentId,
                          int32_t& uploaded, int32_t& duplicated, std::u16string& err);
  static bool StartsWithPrefix(const std::u16string& text, const std::u16string& prefix,
                               int32_t& prefixLength);

  // ---- Users and robots ----

  // The user name and password digest come in the record; on success the
  // record holds the stored user (without password) and one log row with
  // the client address is written. A name that no user has and a wrong
  // password fail alike: the same message (LoginFailedMessage) after the
  // same work, so a failure does not tell whether the user exists.
  bool Login(const std::u16string& clientAddress, CUserItem& user, std::u16string& err);
  static std::u16string LoginFailedMessage(const std::u16string& userName);
  bool ReadUserByUsername(const std::u16string& name, CUserItem& user, bool& notExist,
                          std::u16string& err);
  bool ReadUser(CUserItem& user, std::u16string& err, int64_t id);
  // The users of the ids that exist; others are left out.
  bool GetUsersByIds(const CQorvArray<int64_t>& ids, CQorvIdObjectMap<CUserItem*>& users,
                     std::u16string& err);
  // The users holding "$RBT;", best score first.
  bool GetRobotUsers(CQorvArray<CUserItem*>& users, std::u16string& err);
  bool AddUser(CUserItem& user, std::u16string& err);
  // Every field but the password (which only the password operations
  // change).
  bool UpdateUser(const CUserItem& user, std::u16string& err);
  bool ChangeUserPassword(const std::u16string& name, const std::u16string& oldPassword,
                          const std::u16string& newPassword, std::u16string& err);
  // Deletes the users with their logs and talks; their talks leave the
  // talk cache too.
  bool DeleteUsers(const CQorvArray<int64_t>& ids, std::u16string& err);
  bool ClearUsersPassword(const CQorvArray<int64_t>& ids, std::u16string& err);
  // The robot icons of the question page: one block per robot; the current
  // user's own robot disabled, the selected one active, the others links.
  bool GetRobotsHtml(std::u16string& html, std::u16string& err, int64_t currentUserId,
                     int64_t selectedRobotId);

protected:
  CRobotDB& Db();

  // Seconds after midnight, local time.
  int32_t TimeOfDay();

private:
  // The article's keywords extracted and its rows replaced, for a batch of
  // articles in one transaction; the articles whose rows were written go
  // to done.
  bool ParseArticleBatch(const CQorvArray<int64_t>& ids, CQorvArray<int64_t>& done,
                         std::u16string& err);
  // The two halves of a batch's parse, which the task overlaps: reading and
  // extracting (stopped early when abandon says so), and writing, which
  // between two parts reports the articles of the batch done with and ends
  // early when ended says so (both may be empty).
  struct ParseBatch;
  void ExtractParseBatch(ParseBatch& batch, const std::function<bool()>& abandon);
  bool WriteParseBatch(ParseBatch& batch, const std::function<void(size_t)>& progress,
                       const std::function<bool()>& ended, CQorvArray<int64_t>& done,
                       std::u16string& err);
  void RunParseTask();
  void JoinParseThread();
  // Copies of the records into a new list; false (list emptied) when
  // memory runs out.
  bool CopyRobotList(const CQorvArray<CUserItem*>& from, CQorvArray<CUserItem*>& to);
  // After a change that may touch the set of robots: the list is loaded
  // again by the next GetRobotUsers.
  void MarkRobotsChanged();
  // After a word left the dictionary: it leaves the user words too unless
  // the dictionary holds it in other letter case.
  void ForgetUserWord(const std::u16string& oldWord);
  // The keywords of the articles' index rows into the map.
  bool GetIndexedKeywords(const CQorvArray<int64_t>& ids, CQorvKeywordsMap& keywords,
                          std::u16string& err);

  // SearchArticles; without counted the pager's sum count stays 0 and the
  // first page may be ranked pruned (CQorvScoreRanker::RankBest).
  bool FindArticles(const std::u16string& question, CQorvArray<CArticleItem*>& articles,
                    CQorvPager& pager, bool counted, std::u16string& err);
  // The page of the keywords' ranking (best first) and, when counted, the
  // count scored, ranked from their scores through the keyword cache.
  bool RankKeywords(const CQorvKeywordsMap& keywords, int64_t pageIndex, int64_t countPerPage,
                    bool counted, std::vector<CQorvIdDoubleMap::Entry>& page, int64_t& scored,
                    std::u16string& err);

  // The answer-choice filter after the search: the thresholds over the
  // scored list, best first.
  bool FilterAnswers(const std::u16string& question, bool exactTitle,
                     CQorvArray<CArticleItem*>& articles);
  // A talk user's variable value ("talk_from_user" and the like).
  bool UserVariable(bool info, int64_t userId, const CRobotReader& reader, std::u16string& value);
  // An upload stores its articles in batches of kParseBatchSize: one
  // transaction for their rows, then one for their index rows.
  struct UploadBatch;
  bool StoreUploaded(UploadBatch& batch, CArticleItem& article, int32_t& uploaded,
                     int32_t& duplicated, std::u16string& err);
  bool FinishUploadBatch(UploadBatch& batch, std::u16string& err);
  bool UploadXmlArticleLevel(UploadBatch& batch, const tinyxml2::XMLElement* element,
                             int32_t& sum, int64_t userId, int64_t parentId, int32_t& uploaded,
                             int32_t& duplicated, std::u16string& err);
  bool WriteArticleLevel(tinyxml2::XMLElement* element, std::u16string& err, int64_t parentId,
                         CQorvIdMap& seen, int32_t depth, const ArticleWritten& written);

  CRobotDB* m_db;

  // 1. articles, 2. keyword scores, 3. talks, 4. users.
  CRobotRecordCache<CArticleItem> m_articles;
  CRobotKeywordCache m_keywords;
  CRobotRankerPool m_rankers;
  // The ranked pages of recent questions, valid while m_keywords' epoch
  // stands.
  CRobotRankCache m_ranks{m_keywords};
  CRobotRecordCache<CTalkItem> m_talks;
  CRobotRecordCache<CUserItem> m_users;
  // 5. The robot users: owned copies, and whether they must be loaded
  // again (1 after construction).
  CQorvLock m_robotLock;
  CQorvArray<CUserItem*> m_robots;
  volatile int32_t m_robotsChanged = 1;
  // Moved on by every change of the robots, before the flag is set.
  std::atomic<uint64_t> m_robotsVersion{0};

  // 6. The parsing task: stop, cancel, running, remaining; and the
  // counts of its last run.
  std::atomic<int32_t> m_parseStop{0};
  std::atomic<int32_t> m_parseCancel{0};
  std::atomic<int32_t> m_parseRunning{0};
  std::atomic<int64_t> m_parseRemain{0};
  std::atomic<int64_t> m_parseTotal{0};
  std::atomic<int64_t> m_parseDone{0};
  std::mutex m_parseThreadLock;
  std::thread m_parseThread;

  // 7. Plug-ins, the clock of the time variables, the upload bounds.
  std::unique_ptr<CRobotPluginManager> m_plugins;
  std::atomic<int32_t> m_timeOfDay{-1};
  // 8. The dictionary markup of talk contents (ConvertKeywords without
  // variables), kept while the dictionary does not change.
  CRobotMarkupMemo m_markupMemo;
  // 9. Users found by name (ReadUserByUsername), as storage gave them: a
  // page asks for its robot's record on every view. Emptied, and the
  // version moved on, after every change of users made here; a read that
  // began before a change keeps nothing.
  std::mutex m_userNamesLock;
  std::unordered_map<std::u16string, std::unique_ptr<CUserItem>> m_userNames;
  uint64_t m_userNamesVersion = 0;
  void ForgetUserNames();
  CQorvLock m_uploadLock;
  CRobotUploadLimits m_uploadLimits;
};

// The database server's engine: null before RobotLibStart and after
// RobotLibEnd. Made at the server's start, before other threads run (a
// second call does nothing), over g_RobotDB; destroyed at its end, after
// the command server stopped and before the knowledge base is closed.
extern CRobotLib* g_RobotLib;
void RobotLibStart();
void RobotLibEnd();

// The engine's "Memory not enough." message, translated: the text of every
// answer that could not be made for want of memory.
std::u16string RobotLibMemoryNotEnough();
