// Logs, the site options and the server status.
#include "dbserver/commands/command_handlers.h"
#include "dbserver/engine/robot_lib.h"
#include "dbserver/storage/robot_db.h"
#include "serverlist/records.h"

namespace RobotCommands {

// Deletes the log rows whose ids the request lists under "ids"; the result and any message come
// straight from the knowledge base.
bool DeleteLogs(CRobotCommandContext& context) {
  CQorvArray<int64_t> ids;
  context.Ids(u"ids", ids);
  return g_RobotDB->DeleteLogs(true, ids, context.message);
}

bool GetLogs(CRobotCommandContext& context) {
  // Stays -1 when no user name is given, and that is the value GetLogs then receives.
  int64_t userId = -1;
  bool result = true;
  const std::u16string userName = context.Text(u"username");
  if (!userName.empty()) {
    CUserItem user;
    bool notExist = false;
    // A failed lookup leaves result false, so GetLogs below is skipped, but the pager is still
    // written back at the end.
    result = g_RobotLib->ReadUserByUsername(userName, user, notExist, context.message);
    userId = user.GetId();
  }
  CQorvPager pager;
  context.ReadPager(pager);
  COwnedArray<CLogItem> logs;
  result = result && g_RobotDB->GetLogs(logs, pager, userId, context.message);
  if (result) {
    // Each row shows the current name of its user.
    CQorvArray<int64_t> userIds;
    // One id per row, so a user with many rows appears many times; the id map below holds each
    // user once.
    for (int32_t i = 0; i < logs.Count(); ++i) {
      userIds.Add(logs.GetAt(i)->GetUserId());
    }
    CQorvIdObjectMap<CUserItem*> users;
    // If the users cannot be read, the renaming loop does not run and no list is written.
    result = g_RobotLib->GetUsersByIds(userIds, users, context.message);
    for (int32_t i = 0; result && i < logs.Count(); ++i) {
      // A row whose user is not found keeps the name it was stored with.
      if (const CUserItem* user = users.Get(logs.GetAt(i)->GetUserId())) {
        logs.GetAt(i)->SetUsername(user->GetUsername());
      }
    }
    result = result && WriteRecordList(context, logs, u"item",
                                       [](const CLogItem* log, tinyxml2::XMLElement* element) {
                                         log->WriteXml(element);
                                       });
  }
  context.WritePager(pager);
  return result;
}

bool GetOption(CRobotCommandContext& context) {
  COptionItem options;
  if (!g_RobotLib->GetOptions(options, context.message)) {
    return false;
  }
  options.WriteXml(context.response);
  return true;
}

bool SetOption(CRobotCommandContext& context) {
  return RecordThrough<COptionItem>(context, [&](COptionItem& options) {
    return g_RobotLib->SetOptions(options, context.message);
  });
}

bool GetServerStatus(CRobotCommandContext& context) {
  CRobotServerStatusItem status;
  std::u16string error;
  // Reading the version is the only step whose failure fails the command; the results of the size
  // and count reads below are not checked.
  if (!g_RobotDB->GetDbVersion(status.m_dbVersion, error)) {
    context.message.clear();
    return false;
  }
  status.m_dbSize = g_RobotDB->GetDbFileSize();
  g_RobotLib->GetStatusCounts(status);
  g_RobotDB->GetArticleCount(status.m_articleCount, error);
  g_RobotDB->GetKeywordCount(status.m_keywordCount, error);
  status.WriteXml(context.response);
  // The answer carries no message text once the version has been read.
  context.message.clear();
  return true;
}

}  // namespace RobotCommands
