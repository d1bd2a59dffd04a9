// Logs, the site options and the server status.
#include "dbserver/commands/command_handlers.h"
#include "dbserver/storage/robot_db.h"
#include "serverlist/records.h"

namespace RobotCommands {

bool DeleteLogs(CRobotCommandContext& context) {
  CQorvArray<int64_t> ids;
  context.Ids(u"ids", ids);
  return g_RobotDB->DeleteLogs(true, ids, context.message);
}

bool GetLogs(CRobotCommandContext& context) {
  int64_t userId = -1;
  bool result = true;
  const std::u16string userName = context.Text(u"username");
  if (!userName.empty()) {
    CUserItem user;
    bool notExist = false;
    result = g_RobotDB->ReadUserByUsername(userName, user, notExist, context.message);
    userId = user.GetId();
  }
  CQorvPager pager;
  context.ReadPager(pager);
  COwnedArray<CLogItem> logs;
  if (result) {
    result = g_RobotDB->GetLogs(logs, pager, userId, context.message);
  }
  if (result) {
    CQorvArray<int64_t> userIds;
    for (int32_t i = 0; i < logs.Count(); ++i) {
      userIds.Add(logs.GetAt(i)->GetUserId());
    }
    CQorvIdObjectMap<CUserItem*> users;
    result = g_RobotDB->GetUsersByIds(userIds, false, users, context.message);
    if (result) {
      for (int32_t i = 0; i < logs.Count(); ++i) {
        if (const CUserItem* user = users.Get(logs.GetAt(i)->GetUserId())) {
          logs.GetAt(i)->SetUsername(user->GetUsername());
        }
      }
      result = WriteRecordList(context, logs, u"item",
                               [](const CLogItem* log, tinyxml2::XMLElement* element) {
                                 log->WriteXml(element);
                               });
    }
  }
  context.WritePager(pager);
  return result;
}

}  // namespace RobotCommands
