#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <thread>

#include "dbserver/engine/engine_test_support.h"
#include "foundation/library_hooks.h"
#include "foundation/pager.h"
#include "foundation/xml.h"

namespace {

// Percent-encodes every byte but ASCII letters and digits, as the HTTP
// client library does for a URL value.
bool TestUrlEncode(const std::u16string& text, std::u16string& out) {
  static const char* hex = "0123456789ABCDEF";
  out.clear();
  for (unsigned char byte : ToUtf8(text)) {
    if (std::isalnum(byte)) {
      out.push_back(byte);
    } else {
      out += u"%";
      out.push_back(hex[byte >> 4]);
      out.push_back(hex[byte & 15]);
    }
  }
  return true;
}

class RobotLibUsersTest : public EngineTest {
protected:
  void SetUp() override {
    EngineTest::SetUp();
    savedEncode = g_QorvLibraryHooks.UrlEncode;
    g_QorvLibraryHooks.UrlEncode = TestUrlEncode;
    InitEngine();
  }
  void TearDown() override {
    g_QorvLibraryHooks.UrlEncode = savedEncode;
    EngineTest::TearDown();
  }

  int64_t AddUser(const std::u16string& name, const std::u16string& purviews = u"",
                  const std::u16string& digest = u"0123456789abcdef0123456789abcdef",
                  double score = 0) {
    CUserItem user;
    user.SetUsername(name);
    user.SetPassword(digest);
    user.SetStringPurviews(purviews);
    user.SetScore(score);
    std::u16string err;
    EXPECT_TRUE(engine->AddUser(user, err)) << ToUtf8(err);
    return user.GetId();
  }

  int64_t LogRows() {
    CQorvArray<CLogItem*> logs;
    CQorvPager pager;
    pager.SetCountPerPage(0);
    std::u16string err;
    EXPECT_TRUE(db.GetLogs(logs, pager, -1, err)) << ToUtf8(err);
    int64_t count = logs.Count();
    logs.FreeAll();
    return count;
  }

  std::vector<std::u16string> RobotNames() {
    CQorvArray<CUserItem*> robots;
    std::u16string err;
    EXPECT_TRUE(engine->GetRobotUsers(robots, err)) << ToUtf8(err);
    std::vector<std::u16string> names;
    for (const CUserItem* robot : robots) {
      names.push_back(robot->GetUsername());
      EXPECT_EQ(u"", robot->GetPassword());
    }
    robots.FreeAll();
    return names;
  }

  bool (*savedEncode)(const std::u16string&, std::u16string&) = nullptr;
};

TEST_F(RobotLibUsersTest, LoginRightWrongAndUnknown) {
  const std::u16string digest = u"00112233445566778899aabbccddeeff";
  int64_t id = AddUser(u"alice", u"", digest);
  struct Case {
    const char* name;
    std::u16string user, digest;
    bool ok;
    std::u16string message;
    int64_t logRows;
  };
  std::vector<Case> cases = {
      {"wrong password", u"alice", u"ffeeddccbbaa99887766554433221100", false,
       u"The password incorrect when the user alice logging.", 0},
      // One message for a missing user and a wrong password.
      {"unknown user", u"nobody", digest, false,
       u"The password incorrect when the user nobody logging.", 0},
      {"empty name", u"", digest, false, u"No username assigned.", 0},
      {"right password", u"alice", digest, true, u"", 1},
  };
  for (const Case& c : cases) {
    CUserItem user;
    user.SetUsername(c.user);
    user.SetPassword(c.digest);
    std::u16string err;
    EXPECT_EQ(c.ok, engine->Login(u"127.0.0.1", user, err)) << c.name;
    EXPECT_EQ(c.message, err) << c.name;
    EXPECT_EQ(c.logRows, LogRows()) << c.name;
    EXPECT_EQ(u"", user.GetPassword()) << c.name << ": no password handed out";
    if (c.ok) {
      EXPECT_EQ(id, user.GetId());
    }
  }
  CQorvArray<CLogItem*> logs;
  CQorvPager pager;
  std::u16string err;
  ASSERT_TRUE(db.GetLogs(logs, pager, id, err));
  ASSERT_EQ(1, logs.Count());
  EXPECT_EQ(u"127.0.0.1", logs.GetAt(0)->GetIp());
  EXPECT_EQ(u"User alice login success.", logs.GetAt(0)->GetContent());
  logs.FreeAll();
}

TEST_F(RobotLibUsersTest, ReadsNeverCarryThePassword) {
  int64_t id = AddUser(u"bob");
  std::u16string err;
  CUserItem user;
  ASSERT_TRUE(engine->ReadUser(user, err, id));
  EXPECT_EQ(u"", user.GetPassword());
  bool notExist = true;
  ASSERT_TRUE(engine->ReadUserByUsername(u"bob", user, notExist, err));
  EXPECT_FALSE(notExist);
  EXPECT_EQ(u"", user.GetPassword());
  EXPECT_FALSE(engine->ReadUserByUsername(u"ghost", user, notExist, err));
  EXPECT_TRUE(notExist);

  CQorvArray<int64_t> ids;
  CQorvIdObjectMap<CUserItem*> users;
  int64_t carol = AddUser(u"carol");
  ASSERT_TRUE(engine->GetUsersByIds(Ids(ids, {id, 999, carol}), users, err)) << ToUtf8(err);
  EXPECT_EQ(2, users.Count()) << "an unknown id is left out";
  ASSERT_NE(nullptr, users.Get(carol));
  EXPECT_EQ(u"carol", users.Get(carol)->GetUsername());
  EXPECT_EQ(u"", users.Get(carol)->GetPassword());
}

// The robot list follows users gaining, keeping and losing "$RBT;".
TEST_F(RobotLibUsersTest, RobotListFollowsPurviews) {
  int64_t robby = AddUser(u"robby", u"$RBT;", u"0123456789abcdef0123456789abcdef", 5);
  int64_t plain = AddUser(u"plain");
  EXPECT_EQ(std::vector<std::u16string>{u"robby"}, RobotNames());

  std::u16string err;
  CUserItem user;
  ASSERT_TRUE(engine->ReadUser(user, err, plain));
  user.SetStringPurviews(u"$RBT;");
  ASSERT_TRUE(engine->UpdateUser(user, err)) << ToUtf8(err);
  EXPECT_EQ((std::vector<std::u16string>{u"robby", u"plain"}), RobotNames());

  ASSERT_TRUE(engine->ReadUser(user, err, robby));
  user.SetNickname(u"Robby the Robot");
  ASSERT_TRUE(engine->UpdateUser(user, err));
  CQorvArray<CUserItem*> robots;
  ASSERT_TRUE(engine->GetRobotUsers(robots, err));
  ASSERT_EQ(2, robots.Count());
  EXPECT_EQ(u"Robby the Robot", robots.GetAt(0)->GetNickname()) << "same place, new fields";
  robots.FreeAll();

  ASSERT_TRUE(engine->ReadUser(user, err, plain));
  user.SetStringPurviews(u"");
  ASSERT_TRUE(engine->UpdateUser(user, err));
  EXPECT_EQ(std::vector<std::u16string>{u"robby"}, RobotNames());

  // A failed update changes neither the cache nor the list.
  ASSERT_TRUE(engine->ReadUser(user, err, robby));
  user.SetUsername(u"bad/name");
  user.SetNickname(u"never");
  EXPECT_FALSE(engine->UpdateUser(user, err));
  ASSERT_TRUE(engine->ReadUser(user, err, robby));
  EXPECT_EQ(u"Robby the Robot", user.GetNickname());
}

// A knowledge base that counts its reads of the robots (the users by
// purview); when armed, the next one first runs a hook, then fails unless
// told to go on.
class RobotReadHookDB : public CRobotDB {
public:
  bool Prepare(const std::u16string& sql, CQorvSqlStmt* stmt, std::u16string& err) override {
    if (sql.find(u"purviews") != std::u16string::npos &&
        sql.find(u"ORDER BY score DESC") != std::u16string::npos) {
      ++reads;
      if (armed) {
        armed = false;
        if (duringRead) {
          duringRead();
        }
        if (fail) {
          err = u"injected failure";
          return false;
        }
      }
    }
    return CRobotDB::Prepare(sql, stmt, err);
  }

  bool armed = false;
  bool fail = true;
  int reads = 0;
  std::function<void()> duringRead;
};

class RobotListReloadTest : public EngineTestOn<RobotReadHookDB> {
protected:
  void SetUp() override {
    EngineTestOn<RobotReadHookDB>::SetUp();
    InitEngine();
    AddRobot(u"robby");
  }

  int64_t AddRobot(const std::u16string& name) {
    CUserItem robot;
    robot.SetUsername(name);
    robot.SetPassword(u"0123456789abcdef0123456789abcdef");
    robot.SetStringPurviews(u"$RBT;");
    std::u16string err;
    EXPECT_TRUE(engine->AddUser(robot, err)) << ToUtf8(err);
    return robot.GetId();
  }

  // The names of GetRobotUsers in letter order, or "failed: " and the
  // message.
  std::vector<std::u16string> Robots() {
    CQorvArray<CUserItem*> robots;
    std::u16string err;
    std::vector<std::u16string> names;
    if (!engine->GetRobotUsers(robots, err)) {
      names.push_back(u"failed: " + err);
    }
    for (const CUserItem* robot : robots) {
      names.push_back(robot->GetUsername());
    }
    robots.FreeAll();
    std::sort(names.begin(), names.end());
    return names;
  }
};

// A reload that fails leaves the list to be loaded again; a caller that
// comes while a reload is on its way (here inside it) reads storage too
// instead of copying the list as it was (at first, empty).
TEST_F(RobotListReloadTest, OnlyASuccessfulReloadClearsTheFlag) {
  const std::vector<std::u16string> failed{u"failed: injected failure"};
  const std::vector<std::u16string> robby{u"robby"};
  std::vector<std::u16string> during;
  db.duringRead = [&] { during = Robots(); };
  db.armed = true;
  EXPECT_EQ(failed, Robots());
  EXPECT_EQ(robby, during) << "a caller during the first reload";
  EXPECT_EQ(robby, Robots());
  int reads = db.reads;
  EXPECT_EQ(robby, Robots());
  EXPECT_EQ(reads, db.reads) << "a loaded list is copied, not read again";

  // A change that lands during a reload that succeeds: the next caller
  // reads again. The change comes from another thread, as a command would
  // (a thread that is reading cannot write).
  AddRobot(u"second");
  db.duringRead = [&] { std::thread([&] { AddRobot(u"third"); }).join(); };
  db.fail = false;
  db.armed = true;
  EXPECT_EQ((std::vector<std::u16string>{u"robby", u"second", u"third"}), Robots());
  reads = db.reads;
  EXPECT_EQ((std::vector<std::u16string>{u"robby", u"second", u"third"}), Robots());
  EXPECT_EQ(reads + 1, db.reads) << "the change during the reload is read again";
  reads = db.reads;
  Robots();
  EXPECT_EQ(reads, db.reads);

  // Failing with nothing else going on: the next call still reloads.
  db.duringRead = nullptr;
  db.fail = true;
  AddRobot(u"fourth");
  db.armed = true;
  EXPECT_EQ(failed, Robots());
  EXPECT_EQ((std::vector<std::u16string>{u"fourth", u"robby", u"second", u"third"}), Robots());
}

// An update that carries a password does not put it into the cache: the
// stored password is unchanged, and reads keep handing out none.
TEST_F(RobotLibUsersTest, UpdateUserKeepsPasswordOutOfTheCache) {
  const std::u16string digest = u"00112233445566778899aabbccddeeff";
  int64_t id = AddUser(u"dave", u"$RBT;", digest);
  std::u16string err;
  CUserItem user;
  ASSERT_TRUE(engine->ReadUser(user, err, id));
  RobotNames();
  user.SetPassword(u"something else");
  user.SetNickname(u"D");
  ASSERT_TRUE(engine->UpdateUser(user, err));
  ASSERT_TRUE(engine->ReadUser(user, err, id));
  EXPECT_EQ(u"", user.GetPassword());
  EXPECT_EQ(u"D", user.GetNickname());
  CUserItem login;
  login.SetUsername(u"dave");
  login.SetPassword(digest);
  EXPECT_TRUE(engine->Login(u"", login, err)) << ToUtf8(err);
}

// A user read by name is kept for the next read of the name: what the
// engine gives must be what storage holds now, after every change of the
// users, however often the name was read before.
TEST_F(RobotLibUsersTest, ReadByNameFollowsEveryChangeOfTheUsers) {
  const int64_t id = AddUser(u"bob", u"$RBT;");
  // The record as the engine gives it (read twice, the second time from
  // what it kept) and as storage gives it, written as the answer writes
  // them; "-" when the name is not found.
  auto read = [&](const std::u16string& name) {
    std::string texts[3];
    for (int i = 0; i < 3; ++i) {
      CUserItem user;
      bool notExist = false;
      std::u16string err;
      const bool found = i < 2 ? engine->ReadUserByUsername(name, user, notExist, err)
                               : db.ReadUserByUsername(name, user, notExist, err);
      if (!found) {
        EXPECT_TRUE(notExist) << ToUtf8(err);
        texts[i] = "-";
        continue;
      }
      EXPECT_TRUE(err.empty()) << ToUtf8(err);
      CQorvTinyXmlDoc doc(u"", true);
      tinyxml2::XMLElement* root = nullptr;
      EXPECT_TRUE(doc.AddRootElement(u"user", root));
      user.WriteXmlWithoutPassword(root);
      std::string xml;
      EXPECT_TRUE(doc.PrintUtf8(xml, err));
      texts[i] = xml + " max " + std::to_string(user.GetMaxMessages());
    }
    EXPECT_EQ(texts[2], texts[0]) << "storage holds something else";
    EXPECT_EQ(texts[0], texts[1]) << "the kept record differs";
    return texts[0];
  };
  auto nickname = [&](const std::u16string& name) {
    CUserItem user;
    bool notExist = false;
    std::u16string err;
    return engine->ReadUserByUsername(name, user, notExist, err) ? user.GetNickname()
                                                                 : std::u16string(u"-");
  };
  std::u16string err;
  read(u"bob");
  read(u"BOB");
  // Fields and the name change.
  CUserItem user;
  ASSERT_TRUE(engine->ReadUser(user, err, id));
  user.SetNickname(u"Bobby");
  ASSERT_TRUE(engine->UpdateUser(user, err)) << ToUtf8(err);
  read(u"bob");
  EXPECT_EQ(u"Bobby", nickname(u"bob"));
  EXPECT_EQ(u"Bobby", nickname(u"BOB"));
  user.SetUsername(u"robert");
  ASSERT_TRUE(engine->UpdateUser(user, err)) << ToUtf8(err);
  EXPECT_EQ("-", read(u"bob"));
  EXPECT_EQ("-", read(u"BOB"));
  read(u"Robert");
  // The old name taken by a new user.
  const int64_t other = AddUser(u"Bob");
  read(u"bob");
  EXPECT_EQ(u"", nickname(u"bob"));
  // Deleted users are gone.
  CQorvArray<int64_t> ids;
  ASSERT_TRUE(engine->DeleteUsers(Ids(ids, {id, other}), err)) << ToUtf8(err);
  EXPECT_EQ("-", read(u"robert"));
  EXPECT_EQ("-", read(u"bob"));
}

TEST_F(RobotLibUsersTest, DeletedUsersTakeTheirTalksOutOfTheCache) {
  int64_t gone = AddUser(u"gone");
  int64_t stays = AddUser(u"stays");
  CTalkItem talk;
  talk.SetFromId(gone);
  talk.SetToId(stays);
  std::u16string err;
  ASSERT_TRUE(engine->AddTalk(talk, err));
  int64_t theirs = talk.GetId();
  talk.SetFromId(stays);
  talk.SetToId(-1);
  ASSERT_TRUE(engine->AddTalk(talk, err));
  int64_t other = talk.GetId();

  CQorvArray<int64_t> ids;
  ASSERT_TRUE(engine->DeleteUsers(Ids(ids, {gone}), err)) << ToUtf8(err);
  EXPECT_FALSE(engine->ReadTalk(talk, err, theirs)) << "the talk went with its user";
  EXPECT_TRUE(engine->ReadTalk(talk, err, other));
  CUserItem user;
  EXPECT_FALSE(engine->ReadUser(user, err, gone));
}

TEST_F(RobotLibUsersTest, ChangePasswordGoesToStorage) {
  const std::u16string oldDigest = u"00112233445566778899aabbccddeeff";
  const std::u16string newDigest = u"ffeeddccbbaa99887766554433221100";
  AddUser(u"erin", u"", oldDigest);
  std::u16string err;
  EXPECT_FALSE(engine->ChangeUserPassword(u"erin", newDigest, newDigest, err));
  ASSERT_TRUE(engine->ChangeUserPassword(u"erin", oldDigest, newDigest, err)) << ToUtf8(err);
  CUserItem login;
  login.SetUsername(u"erin");
  login.SetPassword(newDigest);
  EXPECT_TRUE(engine->Login(u"", login, err)) << ToUtf8(err);
}

TEST_F(RobotLibUsersTest, RobotsHtml) {
  std::u16string html, err;
  ASSERT_TRUE(engine->GetRobotsHtml(html, err, -1, -1));
  EXPECT_EQ(u"", html) << "no robots: an empty fragment";

  CUserItem robot;
  robot.SetUsername(u"r b");
  robot.SetPassword(u"0123456789abcdef0123456789abcdef");
  robot.SetNickname(u"<b>R</b>");
  robot.SetRemark(u"it's me");
  robot.SetStringPurviews(u"$RBT;");
  ASSERT_TRUE(engine->AddUser(robot, err));
  int64_t id = robot.GetId();

  ASSERT_TRUE(engine->GetRobotsHtml(html, err, -1, -1));
  std::u16string link = u"<div class=\"STYLE_ROBOT_ICON\"><a href=Index.html?robot=r%20b><img "
                        u"src=\"images/robot.png\" onMouseOver=\"showTips('";
  EXPECT_EQ(0u, html.find(link)) << ToUtf8(html);
  EXPECT_NE(std::u16string::npos, html.find(u"<div>&lt;b&gt;R&lt;/b&gt;</div></a></div>"))
      << "the display name is escaped: " << ToUtf8(html);
  EXPECT_EQ(std::u16string::npos, html.find(u"it's")) << "the tip is escaped for the script";

  ASSERT_TRUE(engine->GetRobotsHtml(html, err, -1, id));
  EXPECT_NE(std::u16string::npos, html.find(u"images/robot_actived.png"));
  EXPECT_EQ(std::u16string::npos, html.find(u"<a href"));
  // Both the current user and the selected robot: disabled.
  ASSERT_TRUE(engine->GetRobotsHtml(html, err, id, id));
  EXPECT_NE(std::u16string::npos, html.find(u"images/robot_disabled.png"));
}

}  // namespace

namespace {

TEST_F(RobotLibUsersTest, TalkUsersAreTheSendersAndReceivers) {
  int64_t asker = AddUser(u"asker");
  int64_t robot = AddUser(u"robot", u"$RBT;");
  AddUser(u"bystander");
  CQorvArray<CTalkItem*> talks;
  for (auto [from, to] : {std::pair<int64_t, int64_t>{asker, robot}, {robot, asker}, {-1, robot}}) {
    CTalkItem* talk = new CTalkItem();
    talk->SetFromId(from);
    talk->SetToId(to);
    talks.Add(talk);
  }
  CQorvIdObjectMap<CUserItem*> users;
  std::u16string err;
  ASSERT_TRUE(engine->GetTalkUsers(talks, users, err)) << ToUtf8(err);
  EXPECT_EQ(2, users.Count());
  ASSERT_NE(nullptr, users.Get(asker));
  EXPECT_EQ(u"asker", users.Get(asker)->GetUsername());
  EXPECT_EQ(u"", users.Get(robot)->GetPassword());
  talks.FreeAll();
}

}  // namespace
