// The article commands: add, update, read, delete and move articles, the
// article lists, and the parsing task of the keyword index.
#include "dbserver/commands/command_handlers.h"
#include "dbserver/commands/login_throttle.h"
#include "dbserver/engine/robot_lib.h"
#include "dbserver/storage/robot_db.h"
#include "foundation/locale.h"
#include "serverlist/records.h"

namespace RobotCommands {

namespace {

// Reads the article of the id for a list: from the knowledge base, not
// through the engine's cache: a list of thousands would push out the
// articles that questions use, and leave their copies scattered through the
// memory the answer frees. The lists read, write and charge one article at
// a time, so a long list never holds more than one beside its answer.
bool ReadListedArticle(CRobotCommandContext& context, int64_t id, CArticleItem& article) {
  return g_RobotDB->ReadArticle(id, article, context.message);
}

// The articles of the ids as "item" children, in list order. A read that
// fails fails the list.
bool WriteArticlesOfIds(CRobotCommandContext& context, const CQorvArray<int64_t>& ids) {
  for (int64_t id : ids) {
    CArticleItem article;
    if (!ReadListedArticle(context, id, article)) {
      return false;
    }
    tinyxml2::XMLElement* child = context.AddChild(u"item");
    if (child == nullptr) {
      return false;
    }
    article.WriteXml(child);
    if (!context.Charge(child)) {
      return false;
    }
  }
  return true;
}

// The reader of an article's variables. An account that may see every
// user's contacts (the web server's own account, which reads for its
// visitors) reads for the receiver it names ("to_user_id": the visitor, -1
// for a guest), with that user's own right to see all contacts; any other
// account reads for itself. So a contact card expands for the reader's own
// user, for robots, or for a reader who holds "$USR", and a visitor of the
// web server never reads with the web account's rights.
CRobotReader ArticleReader(const CRobotCommandContext& context, int64_t toUserId) {
  const CRobotReader own = SessionReader(context);
  if (!own.seesAllContacts) {
    return own;
  }
  CRobotReader reader;
  reader.userId = toUserId;
  CUserItem user;
  std::u16string err;
  if (toUserId != -1 && g_RobotLib->ReadUser(user, err, toUserId)) {
    reader.seesAllContacts =
        user.GetStringPurviews().find(std::u16string(kPurviewUsers) + u";") != std::u16string::npos;
  }
  return reader;
}

}  // namespace

bool AddArticle(CRobotCommandContext& context) {
  return RecordThrough<CArticleItem>(context, [&](CArticleItem& article) {
    bool duplicated = false;
    return g_RobotLib->AddArticle(article, duplicated, context.message);
  });
}

bool UpdateArticle(CRobotCommandContext& context) {
  return RecordThrough<CArticleItem>(context, [&](CArticleItem& article) {
    return g_RobotLib->UpdateArticle(article, context.message);
  });
}

bool ReadArticle(CRobotCommandContext& context) {
  CArticleItem article;
  if (!g_RobotLib->ReadArticle(article, context.message, context.Id(u"id"))) {
    return false;
  }
  // With "convert_keywords" the content's variables are expanded and its
  // keywords marked up, for a reader standing where a talk's receiver
  // would ("to_user_id").
  if (context.Flag(u"convert_keywords")) {
    std::u16string converted;
    bool changed = false;
    const int64_t toUserId = context.Id(u"to_user_id");
    g_RobotLib->ConvertHtmlText(true, true, article.GetContent(), context.Id(u"from_user_id"),
                                toUserId, converted, changed, ArticleReader(context, toUserId));
    if (changed) {
      article.SetContent(converted);
    }
  }
  article.WriteXml(context.response);
  return context.Charge(context.response);
}

bool DeleteArticles(CRobotCommandContext& context) {
  CQorvArray<int64_t> ids;
  context.Ids(u"ids", ids);
  return g_RobotLib->DeleteArticles(ids, context.message);
}

bool MoveArticles(CRobotCommandContext& context) {
  const int64_t parentId = context.Id(u"parent_id");
  CQorvArray<int64_t> ids;
  context.Ids(u"ids", ids);
  return g_RobotLib->MoveArticles(ids, context.message, parentId);
}

bool GetChildArticles(CRobotCommandContext& context) {
  CQorvPager pager = context.ListPager(kPurviewArticles);
  CQorvArray<int64_t> ids;
  bool result = g_RobotDB->GetChildArticleIds(context.Id(u"id"), pager, ids, context.message);
  CRobotPageRows rows(context, kPurviewArticles, u"item");
  for (int32_t i = 0; result && i < ids.Count() && !rows.Full(); ++i) {
    CArticleItem article;
    tinyxml2::XMLElement* child = nullptr;
    result = ReadListedArticle(context, ids.GetAt(i), article) && (child = rows.Add()) != nullptr;
    if (result) {
      article.WriteXml(child);
      result = rows.Keep(child);
    }
  }
  if (result) {
    rows.Finish(pager);
  }
  context.WritePager(pager);
  return result;
}

bool GetParentArticleTrees(CRobotCommandContext& context) {
  CQorvArray<int64_t> ids;
  return g_RobotDB->GetArticlePathIds(context.Id(u"id"), ids, context.message) &&
         WriteArticlesOfIds(context, ids);
}

bool BeginParseArticles(CRobotCommandContext& context) {
  return g_RobotLib->StartParseTask(context.message);
}

bool CancelParseArticles(CRobotCommandContext& context) {
  g_RobotLib->CancelParseTask();
  context.message.clear();
  return true;
}

bool SetAllArticlesParsed(CRobotCommandContext& context) {
  const bool parsed = context.Flag(u"parsed");
  int64_t changed = 0;
  if (!g_RobotLib->SetAllArticlesParsed(parsed, changed, context.message)) {
    return false;
  }
  XmlSetAttrInt(context.response, u"update_count", static_cast<int32_t>(changed));
  // The log row says what was done; its own result does not change the
  // answer.
  CLogItem log;
  log.SetUserId(context.session.GetUserId());
  log.SetIp(CapClientText(context.Text(u"remote_addr"), kQorvMaxClientAddressLength));
  log.SetContent(QorvFormatText(parsed ? u"Update total %d article(s) to parsed success."
                                       : u"Update total %d article(s) to not parsed success.",
                                changed));
  std::u16string logError;
  g_RobotDB->AddLog(true, log, logError);
  return true;
}

}  // namespace RobotCommands
