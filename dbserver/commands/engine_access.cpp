/*
 * Checks a connection's login against the knowledge base. The user's record is read by name, and
 * the carried password is checked against the stored user's id. A log row with the client address
 * is written only after a match.
 */
#include "dbserver/commands/engine_access.h"

#include "dbserver/storage/robot_db.h"
#include "foundation/locale.h"

bool RobotEngineLogin(const std::u16string& address, CUserItem& user, std::u16string& message) {
  message.clear();
  if (g_RobotDB == nullptr) {
    message = QorvTranslate(u"The SQLite library is not loaded.");
    return false;
  }
  // Name and password are taken before the read, which is given user to fill.
  const std::u16string name = user.GetUsername();
  const std::u16string given = user.GetPassword();
  bool notExist = false;
  if (!g_RobotDB->ReadUserByUsername(name, user, notExist, message)) {
    return false;
  }
  bool matched = false;
  if (!g_RobotDB->VerifyUserPassword(user.GetId(), given, matched, message)) {
    return false;
  }
  if (!matched) {
    message = QorvFormatText(u"The password incorrect when the user %s logging.", name);
    return false;
  }
  CLogItem log;
  log.SetUserId(user.GetId());
  log.SetUsername(user.GetUsername());
  log.SetIp(address);
  log.SetContent(QorvFormatText(u"User %s login.", user.GetUsername()));
  std::u16string logError;
  // A failed log write is ignored: the login still succeeds.
  g_RobotDB->AddLog(true, log, logError);
  return true;
}
