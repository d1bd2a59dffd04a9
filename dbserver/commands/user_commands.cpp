// The user commands. No answer carries a stored password: every user
// record goes out through CUserItem::WriteXmlWithoutPassword, and another
// user's record goes to a session without "$USR" as its public view.
//
// Nobody locks user management out: an account neither deletes itself nor
// takes purviews away from itself, and the last accounts that hold the
// users purview are neither deleted nor stripped of it. Deletes and
// updates make that check and their change under one lock, so two changes
// at once cannot each take away the other's last holder.
#include <mutex>

#include "dbserver/commands/command_handlers.h"
#include "dbserver/commands/db_socket_server.h"
#include "dbserver/engine/robot_lib.h"
#include "dbserver/storage/keyword_maps.h"
#include "dbserver/storage/robot_additions.h"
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

std::mutex g_usersPurviewGuard;

// Whether an account that holds the users purview is left when those of
// `leaving` lose it (true when none of them holds it); false with the
// message when it is not, or the users cannot be read.
bool KeepsUsersPurview(const CQorvIdMap& leaving, std::u16string& message) {
  COwnedArray<CUserItem> holders;
  if (!g_RobotDB->GetUsersByPurview(std::u16string(kPurviewUsers) + u";", holders, message)) {
    return false;
  }
  bool touched = false;
  for (const CUserItem* holder : holders) {
    if (!leaving.Contains(holder->GetId())) {
      return true;
    }
    touched = true;
  }
  if (touched) {
    message = QorvTranslate(
        u"The last account that holds the Maintain Users purview can't be deleted or lose "
        u"that purview.");
    return false;
  }
  return true;
}

// The checks of an update of a stored user record (the same lock held).
bool MayUpdateUser(const CRobotCommandContext& context, const CUserItem& user,
                   std::u16string& message) {
  CQorvArray<int64_t> ids;
  ids.Add(user.GetId());
  CQorvIdObjectMap<CUserItem*> stored;
  if (!g_RobotDB->GetUsersByIds(ids, false, stored, message)) {
    return false;
  }
  const CUserItem* old = stored.Get(user.GetId());
  if (old == nullptr) {
    return true;  // the update itself says that the user does not exist
  }
  CQorvSingleStringMap held;
  CQorvSingleStringMap kept;
  SplitPurviews(old->GetStringPurviews(), held);
  SplitPurviews(user.GetStringPurviews(), kept);
  if (user.GetId() == context.session.GetUserId()) {
    for (const std::u16string& code : held) {
      if (!kept.Contains(code)) {
        message = QorvTranslate(u"An account can't take purviews away from itself.");
        return false;
      }
    }
  }
  CQorvIdMap leaving;
  if (held.Contains(kPurviewUsers) && !kept.Contains(kPurviewUsers)) {
    leaving.Add(user.GetId());
  }
  return KeepsUsersPurview(leaving, message);
}

}  // namespace

bool AddUser(CRobotCommandContext& context) {
  CUserItem added;
  const bool stored = StoreUser(context, [&](CUserItem& user) {
    const bool done = g_RobotLib->AddUser(user, context.message);
    added.Assign(user);
    return done;
  });
  // A registration the web server forwards ("remote_addr" from its "$USR"
  // session): the registering browser is the new account's first place,
  // and the answer gives it the account's mark.
  if (stored && context.server != nullptr) {
    const std::u16string mark =
        context.server->RememberNewAccount(context.session, context.request, added.GetUsername());
    if (!mark.empty()) {
      XmlSetAttr(context.response, u"browser_mark", mark);
    }
  }
  return stored;
}

bool UpdateUser(CRobotCommandContext& context) {
  return StoreUser(context, [&](CUserItem& user) {
    std::lock_guard<std::mutex> hold(g_usersPurviewGuard);
    return MayUpdateUser(context, user, context.message) &&
           g_RobotLib->UpdateUser(user, context.message);
  });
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
  CQorvIdMap leaving;
  leaving.AddIds(ids);
  if (leaving.Contains(context.session.GetUserId())) {
    context.message = QorvTranslate(u"An account can't delete itself.");
    return false;
  }
  std::lock_guard<std::mutex> hold(g_usersPurviewGuard);
  return KeepsUsersPurview(leaving, context.message) &&
         g_RobotLib->DeleteUsers(ids, context.message);
}

bool ClearUsersPassword(CRobotCommandContext& context) {
  CQorvArray<int64_t> ids;
  context.Ids(u"ids", ids);
  if (!g_RobotLib->ClearUsersPassword(ids, context.message)) {
    return false;
  }
  // Their logged-in connections end with the password they logged in with.
  if (context.server != nullptr) {
    context.server->EndAccountConnections(context.session, ids);
  }
  return true;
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
    context.server->RecordPasswordTry(context.session, context.request, name, changed);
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
  std::u16string mark;
  if (!context.server->CheckLogin(context.session, context.request, user, mark,
                                  context.message)) {
    return false;
  }
  user.WriteXmlWithoutPassword(context.response);
  if (!mark.empty()) {
    XmlSetAttr(context.response, u"browser_mark", mark);
  }
  return true;
}

}  // namespace RobotCommands
