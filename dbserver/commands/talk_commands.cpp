// The robots, the question road and the talk commands.
#include "dbserver/commands/command_handlers.h"
#include "dbserver/storage/robot_db.h"
#include "foundation/strings.h"

namespace RobotCommands {

bool GetLastTalkIds(CRobotCommandContext& context) {
  const int64_t userId = context.Id(u"user_id");
  const int32_t maxCount = context.Int(u"max_count", 0);
  CQorvArray<int64_t> ids;
  if (!g_RobotDB->GetLastTalkIds(ids, maxCount, userId, context.message)) {
    return false;
  }
  std::u16string text;
  CQorvStrings::Int64ArrayToText(ids, text);
  XmlSetAttr(context.response, u"ids", text);
  return true;
}

}  // namespace RobotCommands
