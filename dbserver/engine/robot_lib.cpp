// The engine object: construction, the caches' limits, and the operations
// on articles, talks, options and the status counts.
#include "dbserver/engine/robot_lib.h"

#include <new>

#include "foundation/locale.h"
#include "foundation/pager.h"
#include "foundation/strings.h"
#include "foundation/variant.h"

CRobotLib* g_RobotLib = nullptr;

void RobotLibStart() {
  if (g_RobotLib == nullptr) {
    g_RobotLib = new CRobotLib(nullptr);
  }
}

// Deleting a null pointer does nothing, so a call before RobotLibStart or a second call is
// harmless. The destructor stops the parsing task before the caches go.
void RobotLibEnd() {
  delete g_RobotLib;
  g_RobotLib = nullptr;
}

namespace {

// Changes limit only when the setting is an optional leading minus followed by at least one ASCII
// digit. "", "-", "+5", " 7" and "12a" all leave the current value, while "-1" is stored as -1.
void ReadLimit(const CQorvKeyValueContainer& settings, const char16_t* key, int64_t& limit) {
  CQorvVariant value;
  if (!settings.GetValue(key, value)) {
    return;
  }
  const std::u16string& text = value.GetString();
  if (text.empty()) {
    return;
  }
  // Skips the minus sign. When the text is "-" alone, start equals the size and the setting is
  // ignored.
  size_t start = text[0] == u'-' ? 1 : 0;
  if (start == text.size()) {
    return;
  }
  for (size_t i = start; i < text.size(); ++i) {
    if (text[i] < u'0' || text[i] > u'9') {
      return;
    }
  }
  limit = CQorvStrings::StringToInt64(text);
}

// Frees the records of an output list and empties it.
template <typename T>
void FreeList(CQorvArray<T*>& list) {
  list.FreeAll();
}

// One new record per id, appended in list order through readOne; any
// failure empties the list.
template <typename T, typename ReadOne>
bool ReadList(const CQorvArray<int64_t>& ids, CQorvArray<T*>& list, std::u16string& err,
              ReadOne readOne) {
  // err starts empty, so a readOne failure that gave no reason is reported as lack of memory,
  // while a reason readOne did give is kept.
  err.clear();
  for (int64_t id : ids) {
    // With nothrow, an allocation failure yields null instead of throwing, and it is handled like
    // any other failure.
    T* item = new (std::nothrow) T();
    // Short-circuiting means readOne is never called on a null item, and Add runs only after a
    // successful read.
    if (item == nullptr || !readOne(*item, id) || !list.Add(item)) {
      if (err.empty()) {
        err = RobotLibMemoryNotEnough();
      }
      // The failed item is not in the list yet, so it is deleted here. FreeList then frees every
      // record in the list, including any that were there before this call, because the list is
      // appended to rather than cleared.
      delete item;
      FreeList(list);
      return false;
    }
  }
  return true;
}

}  // namespace

std::u16string RobotLibMemoryNotEnough() { return QorvTranslate(u"Memory not enough."); }

// Each key is read on its own, and an absent or malformed one keeps the field's current value, so
// call this on a defaulted or already-set struct.
void CRobotCacheLimits::ReadFrom(const CQorvKeyValueContainer& settings) {
  ReadLimit(settings, u"EngineArticleCacheLimit", articles);
  ReadLimit(settings, u"EngineTalkCacheLimit", talks);
  ReadLimit(settings, u"EngineKeywordCacheBytes", keywordBytes);
}

std::vector<std::u16string> CRobotCacheLimits::RetiredKeyNotices(
    const CQorvKeyValueContainer& settings) {
  struct Retired {
    const char16_t* key;
    const char16_t* replacement;
  };
  // To retire another key, add a pair of old key and replacing key here. A notice is issued
  // whenever the old key is present, whatever its value.
  static constexpr Retired kRetired[] = {{u"EngineKeywordCacheRows", u"EngineKeywordCacheBytes"}};
  std::vector<std::u16string> notices;
  CQorvVariant value;
  for (const Retired& retired : kRetired) {
    if (settings.GetValue(retired.key, value)) {
      notices.push_back(QorvFormatText(
          u"The setting %s of SystemConfig.cfg is ignored: %s replaces it.", retired.key,
          retired.replacement));
    }
  }
  return notices;
}

// The caches start with the default limits of a fresh CRobotCacheLimits. The plug-in manager
// starts empty.
CRobotLib::CRobotLib(CRobotDB* db)
    : m_db(db), m_plugins(std::make_unique<CRobotPluginManager>()) {
  CRobotCacheLimits limits;
  SetCacheLimits(limits);
}

// The parsing task is stopped first so its thread no longer touches the caches that follow. The
// robot list is freed under its lock.
CRobotLib::~CRobotLib() {
  StopParseTask();
  m_articles.Clear();
  m_talks.Clear();
  m_users.Clear();
  m_keywords.Clear();
  {
    CQorvAutoLock hold(m_robotLock);
    m_robots.FreeAll();
  }
  // Plug-ins go last: nothing of the engine calls them any more.
  m_plugins->FreeAll();
}

// A null m_db is resolved to g_RobotDB on every call, not once at construction.
CRobotDB& CRobotLib::Db() { return m_db != nullptr ? *m_db : *g_RobotDB; }

// The values are passed to the caches as they are; a limit of 0 or less is left for the caches to
// treat as no bound.
void CRobotLib::SetCacheLimits(const CRobotCacheLimits& limits) {
  m_articles.SetLimit(limits.articles);
  m_talks.SetLimit(limits.talks);
  m_keywords.SetByteLimit(limits.keywordBytes);
}

// Reads the limits back from the caches themselves, so the result is what the caches currently
// apply.
CRobotCacheLimits CRobotLib::GetCacheLimits() {
  CRobotCacheLimits limits;
  limits.articles = m_articles.GetLimit();
  limits.talks = m_talks.GetLimit();
  limits.keywordBytes = m_keywords.GetByteLimit();
  return limits;
}

// ---- Articles ----

bool CRobotLib::ReadArticle(CArticleItem& article, std::u16string& err, int64_t id) {
  // The lambda is the storage read that ReadThrough uses for this id. err is cleared first so it
  // holds only this read's reason.
  err.clear();
  return m_articles.ReadThrough(
      id, article, [&](CArticleItem& record) { return Db().ReadArticle(id, record, err); });
}

bool CRobotLib::ReadArticles(const CQorvArray<int64_t>& ids, CQorvArray<CArticleItem*>& articles,
                             std::u16string& err) {
  // Each id goes through ReadArticle and so through the article cache. A single err is shared by
  // all the reads.
  return ReadList(ids, articles, err,
                  [&](CArticleItem& item, int64_t id) { return ReadArticle(item, err, id); });
}

bool CRobotLib::GetChildArticles(CQorvPager& pager, CQorvArray<CArticleItem*>& articles,
                                 int64_t parentId, std::u16string& err) {
  CQorvArray<int64_t> ids;
  // Paging is done by storage. On failure the output list is freed; on success ReadArticles
  // appends to it without clearing it first.
  if (!Db().GetChildArticleIds(parentId, pager, ids, err)) {
    FreeList(articles);
    return false;
  }
  return ReadArticles(ids, articles, err);
}

bool CRobotLib::GetParentArticleTrees(CQorvArray<CArticleItem*>& articles, std::u16string& err,
                                      int64_t id) {
  // Unlike GetChildArticles, the output is freed before anything is read.
  FreeList(articles);
  CQorvArray<int64_t> ids;
  if (!Db().GetArticlePathIds(id, ids, err)) {
    return false;
  }
  return ReadArticles(ids, articles, err);
}

bool CRobotLib::AddArticle(CArticleItem& article, bool& duplicated, std::u16string& err) {
  err.clear();
  duplicated = false;
  // The bit is cleared before storing so the stored row is marked unparsed, which lets the
  // ParseArticle call below rebuild the index rows.
  article.SetFlag(kArticleFlagParsed, false);
  if (!Db().AddArticle(true, article, duplicated, err)) {
    return false;
  }
  std::u16string parseErr;
  // A parse failure does not fail the add: the article is already stored and the parse reason is
  // dropped.
  ParseArticle(parseErr, article.GetId());
  return true;
}

bool CRobotLib::UpdateArticle(CArticleItem& article, std::u16string& err) {
  err.clear();
  CQorvArray<int64_t> ids;
  ids.Add(article.GetId());
  // An article that is not stored cannot be updated ("doesn't exist").
  CArticleItem stored;
  // The read rejects an article that is not stored. The article's current keywords leave the
  // keyword cache before its text changes.
  if (!ReadArticle(stored, err, article.GetId()) || !DropArticleKeywordsFromCache(ids, err)) {
    return false;
  }
  article.SetFlag(kArticleFlagParsed, false);
  if (!Db().UpdateArticle(true, article, err)) {
    return false;
  }
  // The cached copy is removed only after storage accepted the update, so the next read loads the
  // new record.
  m_articles.Remove(article.GetId());
  std::u16string parseErr;
  ParseArticle(parseErr, article.GetId());
  return true;
}

bool CRobotLib::DeleteArticles(const CQorvArray<int64_t>& ids, std::u16string& err) {
  err.clear();
  CArticleItem stored;
  // Every id is checked before anything changes: one missing id fails the whole delete with
  // nothing removed.
  for (int64_t id : ids) {
    if (!ReadArticle(stored, err, id)) {
      return false;
    }
  }
  CQorvKeywordsMap rowKeywords;
  // The keywords are gathered before the rows are deleted, because afterwards the index no longer
  // says which keywords the articles held.
  if (!GetIndexedKeywords(ids, rowKeywords, err)) {
    return false;
  }
  DropKeywordsFromCache(rowKeywords);
  CRobotDB& db = Db();
  CQorvOwnTransaction transaction(db, true);
  // Both deletes run inside the transaction Begin opened, and the caches are touched only after
  // Commit succeeds.
  if (!transaction.Begin(err) || !db.DeleteArticles(false, ids, err) ||
      !db.DeleteKeywordsOfArticles(false, ids, err) || !transaction.Commit(err)) {
    return false;
  }
  m_articles.RemoveIds(ids);
  // A search between the first drop and the commit may have cached the
  // rows just deleted; drop them again now that they are gone.
  DropKeywordsFromCache(rowKeywords);
  return true;
}

bool CRobotLib::MoveArticles(const CQorvArray<int64_t>& ids, std::u16string& err,
                             int64_t newParentId) {
  err.clear();
  if (!Db().MoveArticles(true, ids, newParentId, err)) {
    return false;
  }
  for (int64_t id : ids) {
    // -1 or the article's own id makes it a root, which holds its own id as parent. For example,
    // id 7 moved to -1 or to 7 gets parent 7, and moved to 3 gets parent 3.
    int64_t parent = (newParentId == -1 || newParentId == id) ? id : newParentId;
    m_articles.Update(id, [parent](CArticleItem& cached) { cached.SetParentId(parent); });
  }
  return true;
}

// ---- Talks ----

bool CRobotLib::AddTalk(CTalkItem& talk, std::u16string& err) {
  err.clear();
  if (!Db().AddTalk(true, talk, err)) {
    return false;
  }
  // The talk has its id only after storage accepted it, so it is cached under that id afterwards.
  m_talks.PutCopy(talk.GetId(), talk);
  return true;
}

bool CRobotLib::ReadTalk(CTalkItem& talk, std::u16string& err, int64_t id) {
  err.clear();
  return m_talks.ReadThrough(
      id, talk, [&](CTalkItem& record) { return Db().ReadTalk(record, id, err); });
}

bool CRobotLib::GetTalks(const CQorvArray<int64_t>& ids, CQorvArray<CTalkItem*>& talks,
                         std::u16string& err) {
  // The output list is emptied first, so on success it holds exactly one talk per id, in order.
  FreeList(talks);
  return ReadList(ids, talks, err,
                  [&](CTalkItem& item, int64_t id) { return ReadTalk(item, err, id); });
}

bool CRobotLib::GetTalksByUsers(CQorvPager& pager, CQorvArray<CTalkItem*>& talks,
                                int64_t fromUserId, int64_t toUserId, std::u16string& err) {
  CQorvArray<int64_t> ids;
  if (!Db().GetTalkIdsByUsers(pager, ids, fromUserId, toUserId, err)) {
    FreeList(talks);
    return false;
  }
  return GetTalks(ids, talks, err);
}

bool CRobotLib::DeleteTalks(const CQorvArray<int64_t>& ids, std::u16string& err) {
  err.clear();
  if (!Db().DeleteTalks(true, ids, err)) {
    return false;
  }
  m_talks.RemoveIds(ids);
  return true;
}

bool CRobotLib::SetTalkAnswered(bool answered, std::u16string& err, int64_t talkId) {
  err.clear();
  if (!Db().SetTalkAnswered(true, answered, talkId, err)) {
    return false;
  }
  m_talks.Update(talkId,
                 [answered](CTalkItem& cached) { cached.SetFlag(kTalkFlagAnswered, answered); });
  return true;
}

bool CRobotLib::GetTalkUsers(const CQorvArray<CTalkItem*>& talks,
                             CQorvIdObjectMap<CUserItem*>& users, std::u16string& err) {
  // Null talks and the id -1 are skipped. IndexOf keeps each user id once, so a user who appears
  // in many talks is fetched a single time.
  users.Clear();
  CQorvArray<int64_t> ids;
  for (const CTalkItem* talk : talks) {
    if (talk == nullptr) {
      continue;
    }
    for (int64_t id : {talk->GetFromId(), talk->GetToId()}) {
      if (id != -1 && ids.IndexOf(id) < 0 && !ids.Add(id)) {
        err = RobotLibMemoryNotEnough();
        return false;
      }
    }
  }
  if (!GetUsersByIds(ids, users, err)) {
    // Any users added before the failure are removed, so a failure returns an empty map.
    users.Clear();
    return false;
  }
  return true;
}

// ---- Options ----

namespace {

// The option keys of the user-configuration table with the option
// record's field each stands for.
void OptionsToContainer(const COptionItem& options, CQorvKeyValueContainer& container) {
  container.SetValue(u"company_name", options.GetName());
  container.SetValue(u"company_addr", options.GetAddr());
  container.SetValue(u"company_tel", options.GetTel());
  container.SetValue(u"company_mobile", options.GetMobile());
  container.SetValue(u"company_url", options.GetUrl());
  container.SetValue(u"company_email", options.GetEmail());
  // The flag is stored as a variant of the bool and read back through StrToBool in
  // ContainerToOptions.
  container.SetValue(u"must_login_before_ask_question",
                     CQorvVariant(options.GetMustLoginBeforeAskQuestion()));
  container.SetValue(u"default_robot", options.GetDefaultRobot());
  container.SetValue(u"jump_home_html", options.GetJumpHomeHtml());
}

std::u16string ValueOf(const CQorvKeyValueContainer& container, const char16_t* key) {
  CQorvVariant value;
  // GetValue's result is ignored: a missing key yields the string of an empty variant.
  container.GetValue(key, value);
  return value.GetString();
}

void ContainerToOptions(const CQorvKeyValueContainer& container, COptionItem& options) {
  options.SetName(ValueOf(container, u"company_name"));
  options.SetAddr(ValueOf(container, u"company_addr"));
  options.SetTel(ValueOf(container, u"company_tel"));
  options.SetMobile(ValueOf(container, u"company_mobile"));
  options.SetUrl(ValueOf(container, u"company_url"));
  options.SetEmail(ValueOf(container, u"company_email"));
  options.SetMustLoginBeforeAskQuestion(
      CQorvVariant::StrToBool(ValueOf(container, u"must_login_before_ask_question")));
  options.SetDefaultRobot(ValueOf(container, u"default_robot"));
  options.SetJumpHomeHtml(ValueOf(container, u"jump_home_html"));
}

}  // namespace

bool CRobotLib::LoadOptions(std::u16string& err) {
  err.clear();
  CQorvKeyValueContainer container;
  COptionItem defaults;
  // The container is seeded with every option key at a default record's value before storage is
  // asked.
  OptionsToContainer(defaults, container);
  if (!Db().GetUserConfigVariant(container, err)) {
    return false;
  }
  COptionItem loaded;
  ContainerToOptions(container, loaded);
  // Without g_RobotOptions the load still succeeds, but the loaded values are not kept anywhere.
  if (g_RobotOptions != nullptr) {
    g_RobotOptions->Set(loaded);
  }
  return true;
}

bool CRobotLib::GetOptions(COptionItem& options, std::u16string& err) {
  err.clear();
  // Always returns true. With no g_RobotOptions, options is left as the caller passed it.
  if (g_RobotOptions != nullptr) {
    g_RobotOptions->Get(options);
  }
  return true;
}

bool CRobotLib::SetOptions(const COptionItem& options, std::u16string& err) {
  err.clear();
  CQorvKeyValueContainer container;
  OptionsToContainer(options, container);
  // Storage is written first; the in-memory options change only after storage succeeded.
  if (!Db().SetUserConfigValues(container, err)) {
    return false;
  }
  if (g_RobotOptions != nullptr) {
    g_RobotOptions->Set(options);
  }
  return true;
}

// ---- Status ----

void CRobotLib::GetStatusCounts(CRobotServerStatusItem& status) {
  // Every count here comes from memory; storage is not read.
  status.m_cachedArticles = m_articles.Count();
  status.m_cachedKeywords = m_keywords.Count();
  status.m_cachedTalks = m_talks.Count();
  status.m_standardWords = GetStandardWordCount();
  status.m_ignoreWords = GetIgnoreWordCount();
  status.m_userWords = GetUserWordCount();
  status.m_similarWordObjects = GetSimilarWordSetCount();
  status.m_parseArticleRunning = IsParseTaskRunning();
  status.m_parseArticleRemainCount = GetParseTaskRemainCount();
}

bool CRobotLib::GetServerStatus(CRobotServerStatusItem& status, std::u16string& err) {
  err.clear();
  CRobotDB& db = Db();
  int32_t version = 0;
  // The article and keyword counts are written straight into status, so a failure can leave status
  // partly filled. The version is assigned only after all three reads succeed.
  if (!db.GetDbVersion(version, err) || !db.GetArticleCount(status.m_articleCount, err) ||
      !db.GetKeywordCount(status.m_keywordCount, err)) {
    return false;
  }
  status.m_dbVersion = version;
  status.m_dbSize = db.GetDbFileSize();
  GetStatusCounts(status);
  return true;
}
