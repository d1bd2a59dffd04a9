// Users, login and the robot list of the engine object.
#include <new>

#include "dbserver/engine/robot_lib.h"
#include "dbserver/storage/html_parser.h"
#include "dbserver/storage/password_hash.h"
#include "foundation/html_escape.h"
#include "foundation/library_hooks.h"
#include "foundation/locale.h"

namespace {

// A copy of the user for the outside: never with a password.
CUserItem* NewUserCopy(const CUserItem& user) {
  CUserItem* copy = new (std::nothrow) CUserItem();
  if (copy != nullptr) {
    copy->Assign(user);
    copy->SetPassword(u"");
  }
  return copy;
}

// A stored password made once: what a login of a name that no user has is
// checked against (the result is not used, only the time it takes).
const std::u16string& UnknownUserHash() {
  static const std::u16string hash = [] {
    std::u16string made;
    QorvMakePasswordHash(u"unknown user", made);
    return made;
  }();
  return hash;
}

// The users found by name kept at most; then the names start again.
constexpr size_t kUserNamesKept = 4096;

}  // namespace

std::u16string CRobotLib::LoginFailedMessage(const std::u16string& userName) {
  return QorvFormatText(u"The password incorrect when the user %s logging.", userName);
}

bool CRobotLib::Login(const std::u16string& clientAddress, CUserItem& user,
                      std::u16string& err) {
  err.clear();
  std::u16string name = user.GetUsername();
  std::u16string digest = user.GetPassword();
  bool notExist = false;
  CRobotDB& db = Db();
  if (!db.ReadUserByUsername(name, user, notExist, err)) {
    user.SetPassword(u"");
    if (notExist) {
      // The check a stored password costs, spent on a hash of nothing, so
      // the time of the answer does not tell either.
      QorvCheckPassword(UnknownUserHash(), digest);
      err = LoginFailedMessage(name);
    }
    return false;
  }
  user.SetPassword(u"");
  bool matched = false;
  if (!db.VerifyUserPassword(user.GetId(), digest, matched, err)) {
    return false;
  }
  if (!matched) {
    err = LoginFailedMessage(name);
    return false;
  }
  CLogItem log;
  log.SetUserId(user.GetId());
  log.SetIp(clientAddress);
  log.SetContent(QorvFormatText(u"User %s login success.", name));
  return db.AddLog(true, log, err);
}

bool CRobotLib::ReadUserByUsername(const std::u16string& name, CUserItem& user, bool& notExist,
                                   std::u16string& err) {
  notExist = false;
  uint64_t version = 0;
  {
    std::lock_guard<std::mutex> hold(m_userNamesLock);
    auto found = m_userNames.find(name);
    if (found != m_userNames.end()) {
      err.clear();
      user.Assign(*found->second);
      user.SetMaxMessages(found->second->GetMaxMessages());
      return true;
    }
    version = m_userNamesVersion;
  }
  bool done = Db().ReadUserByUsername(name, user, notExist, err);
  user.SetPassword(u"");
  // Only users that exist are kept: a name that no user has in any letter
  // case is the only kind a new user may take.
  if (done) {
    auto copy = std::unique_ptr<CUserItem>(new (std::nothrow) CUserItem());
    if (copy != nullptr) {
      copy->Assign(user);
      copy->SetMaxMessages(user.GetMaxMessages());
      std::lock_guard<std::mutex> hold(m_userNamesLock);
      if (version == m_userNamesVersion) {
        if (m_userNames.size() >= kUserNamesKept) {
          m_userNames.clear();
        }
        m_userNames[name] = std::move(copy);
      }
    }
  }
  return done;
}

void CRobotLib::ForgetUserNames() {
  std::lock_guard<std::mutex> hold(m_userNamesLock);
  ++m_userNamesVersion;
  m_userNames.clear();
}

bool CRobotLib::ReadUser(CUserItem& user, std::u16string& err, int64_t id) {
  err.clear();
  return m_users.ReadThrough(id, user, [&](CUserItem& record) {
    bool read = Db().ReadUser(id, record, err);
    record.SetPassword(u"");
    return read;
  });
}

bool CRobotLib::GetUsersByIds(const CQorvArray<int64_t>& ids, CQorvIdObjectMap<CUserItem*>& users,
                              std::u16string& err) {
  err.clear();
  users.Clear();
  CQorvArray<int64_t> missing;
  auto give = [&](int64_t id, const CUserItem& cached) {
    CUserItem* copy = NewUserCopy(cached);
    if (copy == nullptr || !users.Set(id, copy)) {
      delete copy;
      return false;
    }
    return true;
  };
  bool memoryOk = true;
  for (int64_t id : ids) {
    bool cached = m_users.Update(id, [&](CUserItem& user) { memoryOk = memoryOk && give(id, user); });
    if (!cached && !missing.Add(id)) {
      memoryOk = false;
    }
  }
  if (!memoryOk) {
    users.Clear();
    err = RobotLibMemoryNotEnough();
    return false;
  }
  if (missing.Count() == 0) {
    return true;
  }
  CQorvIdObjectMap<CUserItem*> read;
  if (!Db().GetUsersByIds(missing, false, read, err)) {
    users.Clear();
    return false;
  }
  for (const auto& entry : read) {
    entry.second->SetPassword(u"");
    m_users.PutCopy(entry.first, *entry.second);
    if (!give(entry.first, *entry.second)) {
      users.Clear();
      err = RobotLibMemoryNotEnough();
      return false;
    }
  }
  return true;
}

bool CRobotLib::CopyRobotList(const CQorvArray<CUserItem*>& from, CQorvArray<CUserItem*>& to) {
  to.FreeAll();
  for (const CUserItem* user : from) {
    CUserItem* copy = NewUserCopy(*user);
    if (copy == nullptr || !to.Add(copy)) {
      delete copy;
      to.FreeAll();
      return false;
    }
  }
  return true;
}

bool CRobotLib::GetRobotUsers(CQorvArray<CUserItem*>& users, std::u16string& err) {
  err.clear();
  if (IntLockGet(&m_robotsChanged) == 0) {
    CQorvAutoLock hold(m_robotLock);
    if (!CopyRobotList(m_robots, users)) {
      err = RobotLibMemoryNotEnough();
      return false;
    }
    return true;
  }
  users.FreeAll();
  // The flag stays set until a reload succeeds: a caller that comes during
  // this read reads storage too, never the list as it was. A change that
  // lands during the read moves the version on, so this reload leaves the
  // flag set and the next caller reads again.
  const uint64_t version = m_robotsVersion.load();
  if (!Db().GetUsersByPurview(std::u16string(kPurviewRobot) + u";", users, err)) {
    users.FreeAll();
    return false;
  }
  for (CUserItem* user : users) {
    user->SetPassword(u"");
  }
  CQorvArray<CUserItem*> cached;
  if (!CopyRobotList(users, cached)) {
    return true;
  }
  CQorvAutoLock hold(m_robotLock);
  m_robots.FreeAll();
  m_robots.Assign(cached);
  cached.Clear();
  if (m_robotsVersion.load() == version) {
    IntLockSet(&m_robotsChanged, 0);
  }
  return true;
}

void CRobotLib::MarkRobotsChanged() {
  ++m_robotsVersion;
  IntLockSet(&m_robotsChanged, 1);
}

bool CRobotLib::AddUser(CUserItem& user, std::u16string& err) {
  err.clear();
  const bool added = Db().AddUser(true, user, err);
  ForgetUserNames();
  if (!added) {
    return false;
  }
  if (user.IsRobot()) {
    MarkRobotsChanged();
  }
  return true;
}

bool CRobotLib::UpdateUser(const CUserItem& user, std::u16string& err) {
  err.clear();
  CUserItem old;
  if (!ReadUser(old, err, user.GetId())) {
    return false;
  }
  const bool updated = Db().UpdateUser(true, user, err);
  ForgetUserNames();
  if (!updated) {
    return false;
  }
  // The stored password does not change here, so neither does the cached
  // copy's (which never holds one).
  auto takeFields = [&user](CUserItem& cached) {
    cached.Assign(user);
    cached.SetPassword(u"");
  };
  m_users.Update(user.GetId(), takeFields);
  bool wasRobot = old.IsRobot();
  bool isRobot = user.IsRobot();
  if (wasRobot != isRobot) {
    MarkRobotsChanged();
  } else if (isRobot) {
    CQorvAutoLock hold(m_robotLock);
    for (CUserItem* robot : m_robots) {
      if (robot->GetId() == user.GetId()) {
        takeFields(*robot);
        break;
      }
    }
  }
  return true;
}

bool CRobotLib::ChangeUserPassword(const std::u16string& name, const std::u16string& oldPassword,
                                   const std::u16string& newPassword, std::u16string& err) {
  const bool changed = Db().ChangeUserPassword(true, name, oldPassword, newPassword, err);
  ForgetUserNames();
  return changed;
}

bool CRobotLib::DeleteUsers(const CQorvArray<int64_t>& ids, std::u16string& err) {
  err.clear();
  const bool removed = Db().DeleteUsers(true, ids, err);
  ForgetUserNames();
  if (!removed) {
    return false;
  }
  m_users.RemoveIds(ids);
  MarkRobotsChanged();
  // Storage deleted their talks too: the cache must not serve them.
  CQorvIdMap deleted;
  deleted.AddIds(ids);
  m_talks.RemoveIf([&deleted](const CTalkItem& talk) {
    return deleted.Contains(talk.GetFromId()) || deleted.Contains(talk.GetToId());
  });
  return true;
}

bool CRobotLib::ClearUsersPassword(const CQorvArray<int64_t>& ids, std::u16string& err) {
  err.clear();
  const bool cleared = Db().ClearUsersPassword(true, ids, err);
  ForgetUserNames();
  if (!cleared) {
    return false;
  }
  m_users.RemoveIds(ids);
  MarkRobotsChanged();
  return true;
}

bool CRobotLib::GetRobotsHtml(std::u16string& html, std::u16string& err, int64_t currentUserId,
                              int64_t selectedRobotId) {
  html.clear();
  CQorvArray<CUserItem*> robots;
  if (!GetRobotUsers(robots, err)) {
    return false;
  }
  for (const CUserItem* robot : robots) {
    std::u16string tips;
    CQorvHtmlParser parser;
    parser.MakeTipsHtml(robot->GetRemark(), tips);
    std::u16string name = QorvHtmlEscape(robot->GetDisplayName());
    auto image = [&](const char16_t* source) {
      return u"<img src=\"" + std::u16string(source) + u"\" onMouseOver=\"showTips('" + tips +
             u"');\" onMouseOut=\"hideTips();\" /><div>" + name + u"</div>";
    };
    html += u"<div class=\"STYLE_ROBOT_ICON\">";
    if (robot->GetId() == currentUserId) {
      html += image(u"images/robot_disabled.png");
    } else if (robot->GetId() == selectedRobotId) {
      html += image(u"images/robot_actived.png");
    } else {
      html += u"<a href=Index.html?robot=" + UrlEncodeParam(robot->GetUsername()) + u">" +
              image(u"images/robot.png") + u"</a>";
    }
    html += u"</div>";
  }
  robots.FreeAll();
  return true;
}
