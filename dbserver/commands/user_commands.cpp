// The user commands. No answer carries a stored password: every user
// record goes out through CUserItem::WriteXmlWithoutPassword.
#include "dbserver/commands/command_handlers.h"
#include "dbserver/storage/robot_db.h"
#include "serverlist/records.h"

namespace RobotCommands {

namespace {

void WriteUser(const CUserItem* user, tinyxml2::XMLElement* element) {
  user->WriteXmlWithoutPassword(element);
}

}  // namespace

bool GetUsers(CRobotCommandContext& context) {
  CQorvPager pager;
  context.ReadPager(pager);
  const std::u16string purviews = context.Text(u"purviews");
  COwnedArray<CUserItem> users;
  bool result = g_RobotDB->GetUsers(purviews, pager, users, context.message);
  if (result) {
    result = WriteRecordList(context, users, u"item", WriteUser);
  }
  context.WritePager(pager);
  return result;
}

bool GetUsersToMap(CRobotCommandContext& context) {
  CQorvArray<int64_t> ids;
  context.Ids(u"ids", ids);
  CQorvIdObjectMap<CUserItem*> users;
  if (!g_RobotDB->GetUsersByIds(ids, false, users, context.message)) {
    return false;
  }
  for (const auto& entry : users) {
    tinyxml2::XMLElement* child = context.AddChild(u"item");
    if (child == nullptr) {
      return false;
    }
    WriteUser(entry.second, child);
  }
  return true;
}

}  // namespace RobotCommands
