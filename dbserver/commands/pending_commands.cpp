// Commands whose engine operation is not built yet (search and answer
// choice, import and export of articles): each answers the error answer
// with a message that says so.
#include "dbserver/commands/command_handlers.h"
#include "foundation/locale.h"

namespace RobotCommands {

namespace {
bool NotBuilt(CRobotCommandContext& context) {
  context.message = QorvTranslate(u"This command is not available in this build of the server.");
  return false;
}
}  // namespace

bool SearchArticles(CRobotCommandContext& context) { return NotBuilt(context); }
bool UploadArticles(CRobotCommandContext& context) { return NotBuilt(context); }
bool DownloadArticles(CRobotCommandContext& context) { return NotBuilt(context); }

}  // namespace RobotCommands
