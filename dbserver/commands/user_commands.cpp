// The user commands. No answer carries a stored password: every user
// record goes out through CUserItem::WriteXmlWithoutPassword, and another
// user's record goes to a session without "$USR" as its public view.
#include "dbserver/commands/command_handlers.h"
#include "dbserver/commands/db_socket_server.h"
#include "dbserver/engine/robot_lib.h"
#include "dbserver/storage/robot_db.h"
#include "foundation/locale.h"
#include "serverlist/records.h"

namespace RobotCommands {

void WriteUser(const CRobotCommandContext& context, const CUserItem& user,
               tinyxml2::XMLElement* element) {
  if (user.IsReadWholeBy(context.session.GetUserId(), context.session.HasPurview(kPurviewUsers))) {
    user.WriteXmlWithoutPassword(element);
  } else {
    user.PublicView().WriteXmlWithoutPassword(element);
  }
}

bool WriteUserMap(CRobotCommandContext& context, const CQorvIdObjectMap<CUserItem*>& users,
                  const char16_t* childName) {
  for (const auto& entry : users) {
    tinyxml2::XMLElement* child = context.AddChild(childName);
    if (child == nullptr) {
      return false;
    }
    WriteUser(context, *entry.second, child);
    if (!context.Charge(child)) {
      return false;
    }
  }
  return true;
}

bool WriteUserList(CRobotCommandContext& context, const CQorvArray<CUserItem*>& users) {
  return WriteRecordList(context, users, u"item",
                         [&](const CUserItem* user, tinyxml2::XMLElement* element) {
                           WriteUser(context, *user, element);
                         });
}

namespace {

// A user record through the engine operation, written back without its
// password.
template <typename Operation>
bool StoreUser(CRobotCommandContext& context, Operation operation) {
  return RecordThrough<CUserItem>(context, operation,
                                  [](const CUserItem& user, tinyxml2::XMLElement* root) {
                                    user.WriteXmlWithoutPassword(root);
                                  });
}

}  // namespace

bool AddUser(CRobotCommandContext& context) {
  return StoreUser(context,
                   [&](CUserItem& user) { return g_RobotLib->AddUser(user, context.message); });
}

bool UpdateUser(CRobotCommandContext& context) {
  return StoreUser(context,
                   [&](CUserItem& user) { return g_RobotLib->UpdateUser(user, context.message); });
}

bool ReadUserByUsername(CRobotCommandContext& context) {
  CUserItem user;
  bool notExist = false;
  bool result =
      g_RobotLib->ReadUserByUsername(context.Text(u"username"), user, notExist, context.message);
  XmlSetAttrBool(context.response, u"user_not_exist", notExist);
  if (result) {
    WriteUser(context, user, context.response);
  }
  return result;
}

bool GetUsers(CRobotCommandContext& context) {
  CQorvPager pager;
  context.ReadPager(pager);
  COwnedArray<CUserItem> users;
  bool result = g_RobotDB->GetUsers(context.Text(u"purviews"), pager, users, context.message) &&
                WriteUserList(context, users);
  context.WritePager(pager);
  return result;
}

bool GetUsersToMap(CRobotCommandContext& context) {
  CQorvArray<int64_t> ids;
  context.Ids(u"ids", ids);
  // The users of a page (its talks' or log rows' senders) for any session;
  // more at once only for one that manages users.
  if (ids.Count() > kRowsPerPageWithoutPurview && !context.session.HasPurview(kPurviewUsers)) {
    context.message = QorvFormatText(u"At most %d users can be read at once without the purview %s.",
                                     kRowsPerPageWithoutPurview, GetPurviewTitle(kPurviewUsers));
    return false;
  }
  // Straight from the knowledge base, not from the engine's cache.
  CQorvIdObjectMap<CUserItem*> users;
  return g_RobotDB->GetUsersByIds(ids, false, users, context.message) &&
         WriteUserMap(context, users, u"item");
}

bool DeleteUsers(CRobotCommandContext& context) {
  CQorvArray<int64_t> ids;
  context.Ids(u"ids", ids);
  return g_RobotLib->DeleteUsers(ids, context.message);
}

bool ClearUsersPassword(CRobotCommandContext& context) {
  CQorvArray<int64_t> ids;
  context.Ids(u"ids", ids);
  return g_RobotLib->ClearUsersPassword(ids, context.message);
}

bool UserChangePassword(CRobotCommandContext& context) {
  const std::u16string name = context.Text(u"username");
  // One's own password only, unless the session may maintain users: the
  // old password is otherwise a way to test guesses at another account.
  if (!CRobotDBSocketServer::MayChangePassword(context.session, name)) {
    CRobotDBSocketServer::CheckPurview(kPurviewUsers, context.session, context.message);
    return false;
  }
  const bool changed = g_RobotLib->ChangeUserPassword(name, context.Text(u"old_password"),
                                                      context.Text(u"new_password"),
                                                      context.message);
  if (context.server != nullptr) {
    context.server->RecordPasswordTry(context.session, name, changed);
  }
  return changed;
}

bool VisitorLogin(CRobotCommandContext& context) {
  CUserItem user;
  if (context.server == nullptr) {
    // Only a command server checks logins (it keeps their waits).
    context.message = CRobotLib::LoginFailedMessage(context.Text(u"username"));
    return false;
  }
  if (!context.server->CheckLogin(context.session, context.request, user, context.message)) {
    return false;
  }
  user.WriteXmlWithoutPassword(context.response);
  return true;
}

}  // namespace RobotCommands
