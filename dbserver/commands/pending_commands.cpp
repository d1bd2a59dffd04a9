// Commands whose engine operation is not built yet: each answers the error
// answer with a message that says so.
#include "dbserver/commands/command_handlers.h"

namespace RobotCommands {

namespace {
bool NotBuilt(CRobotCommandContext& context) {
  context.message = u"This command is not available in this build of the server.";
  return false;
}
}  // namespace

bool AddArticle(CRobotCommandContext& context) { return NotBuilt(context); }
bool UpdateArticle(CRobotCommandContext& context) { return NotBuilt(context); }
bool ReadArticle(CRobotCommandContext& context) { return NotBuilt(context); }
bool DeleteArticles(CRobotCommandContext& context) { return NotBuilt(context); }
bool MoveArticles(CRobotCommandContext& context) { return NotBuilt(context); }
bool SearchArticles(CRobotCommandContext& context) { return NotBuilt(context); }
bool GetChildArticles(CRobotCommandContext& context) { return NotBuilt(context); }
bool GetParentArticleTrees(CRobotCommandContext& context) { return NotBuilt(context); }
bool UploadArticles(CRobotCommandContext& context) { return NotBuilt(context); }
bool DownloadArticles(CRobotCommandContext& context) { return NotBuilt(context); }
bool BeginParseArticles(CRobotCommandContext& context) { return NotBuilt(context); }
bool CancelParseArticles(CRobotCommandContext& context) { return NotBuilt(context); }
bool SetAllArticlesParsed(CRobotCommandContext& context) { return NotBuilt(context); }
bool AddWord(CRobotCommandContext& context) { return NotBuilt(context); }
bool ReadWord(CRobotCommandContext& context) { return NotBuilt(context); }
bool UpdateWord(CRobotCommandContext& context) { return NotBuilt(context); }
bool DeleteWords(CRobotCommandContext& context) { return NotBuilt(context); }
bool GetRobotsHtml(CRobotCommandContext& context) { return NotBuilt(context); }
bool AnswerQuestion(CRobotCommandContext& context) { return NotBuilt(context); }
bool GetRobotUsers(CRobotCommandContext& context) { return NotBuilt(context); }
bool AddTalk(CRobotCommandContext& context) { return NotBuilt(context); }
bool GetTalks(CRobotCommandContext& context) { return NotBuilt(context); }
bool GetTalksByUsername(CRobotCommandContext& context) { return NotBuilt(context); }
bool DeleteTalks(CRobotCommandContext& context) { return NotBuilt(context); }
bool AddUser(CRobotCommandContext& context) { return NotBuilt(context); }
bool UpdateUser(CRobotCommandContext& context) { return NotBuilt(context); }
bool ReadUserByUsername(CRobotCommandContext& context) { return NotBuilt(context); }
bool DeleteUsers(CRobotCommandContext& context) { return NotBuilt(context); }
bool ClearUsersPassword(CRobotCommandContext& context) { return NotBuilt(context); }
bool UserChangePassword(CRobotCommandContext& context) { return NotBuilt(context); }
bool GetOption(CRobotCommandContext& context) { return NotBuilt(context); }
bool SetOption(CRobotCommandContext& context) { return NotBuilt(context); }
bool GetServerStatus(CRobotCommandContext& context) { return NotBuilt(context); }

}  // namespace RobotCommands
