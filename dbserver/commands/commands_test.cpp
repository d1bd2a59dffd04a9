// The commands on articles, words, talks, users, logs, options and status,
// as the landed client sends them to the running program.
#include <gtest/gtest.h>

#include <atomic>
#include <map>
#include <memory>
#include <mutex>
#include <set>

#include "dbserver/commands/command_context.h"
#include "foundation/content_items.h"
#include "foundation/stream.h"
#include "dbserver/commands/db_server_test_support.h"

using DbServerTest::RunningServerTest;

namespace {

class CommandsTest : public RunningServerTest {
protected:
  // Every "password" attribute of the answer, the root's and its children's.
  static std::vector<std::u16string> Passwords(const tinyxml2::XMLElement* root) {
    std::vector<std::u16string> found;
    if (root->Attribute("password") != nullptr) {
      found.push_back(Attr(root, u"password"));
    }
    for (auto* child = root->FirstChildElement(); child; child = child->NextSiblingElement()) {
      if (child->Attribute("password") != nullptr) {
        found.push_back(Attr(child, u"password"));
      }
    }
    return found;
  }

  int64_t AddArticle(const std::u16string& title, int64_t parentId = -1) {
    CArticleItem article;
    article.SetTitle(title);
    article.SetContent(u"Text of " + title);
    article.SetParentId(parentId);
    std::u16string message;
    EXPECT_TRUE(admin.AddArticle(article, message)) << ToUtf8(message);
    return article.GetId();
  }

  std::u16string message;
};

TEST_F(CommandsTest, ArticlesAddReadListMoveAndDelete) {
  const int64_t root = AddArticle(u"Accounts");
  ASSERT_GT(root, 0);
  const int64_t child = AddArticle(u"Reset a password", root);
  const int64_t second = AddArticle(u"Change the e-mail address", root);

  CArticleItem read;
  ASSERT_TRUE(admin.ReadArticle(child, read, message)) << ToUtf8(message);
  EXPECT_EQ(read.GetTitle(), u"Reset a password");
  EXPECT_EQ(read.GetParentId(), root);

  // The children of the root article, one per page: the total in the pager.
  CQorvPager pager;
  pager.SetCountPerPage(1);
  COwnedArray<CArticleItem> articles;
  ASSERT_TRUE(admin.GetChildArticles(root, pager, articles, message)) << ToUtf8(message);
  EXPECT_EQ(articles.Count(), 1);
  EXPECT_EQ(pager.GetSumCount(), 2);
  // Without "id": the root articles.
  CQorvTinyXmlDoc response;
  tinyxml2::XMLElement* answer = Raw(admin, u"get_child_articles", response, [](auto*) {});
  ASSERT_NE(answer, nullptr);
  EXPECT_EQ(Attr(answer, u"sum_count"), u"1");

  ASSERT_TRUE(admin.GetParentArticleTrees(child, articles, message)) << ToUtf8(message);
  ASSERT_EQ(articles.Count(), 2);
  EXPECT_EQ(articles.GetAt(0)->GetId(), root);
  EXPECT_EQ(articles.GetAt(1)->GetId(), child);

  read.SetTitle(u"Reset a forgotten password");
  ASSERT_TRUE(admin.UpdateArticle(read, message)) << ToUtf8(message);
  ASSERT_TRUE(admin.ReadArticle(child, read, message));
  EXPECT_EQ(read.GetTitle(), u"Reset a forgotten password");

  CQorvArray<int64_t> ids;
  ids.Add(second);
  ASSERT_TRUE(admin.MoveArticles(-1, ids, message)) << ToUtf8(message);
  ASSERT_TRUE(admin.DeleteArticles(ids, message)) << ToUtf8(message);
  EXPECT_FALSE(admin.ReadArticle(second, read, message));
  EXPECT_FALSE(message.empty());

  // A plain account reads articles but may not add one.
  EXPECT_TRUE(plain.ReadArticle(child, read, message)) << ToUtf8(message);
  CArticleItem refused;
  refused.SetTitle(u"Not stored");
  EXPECT_FALSE(plain.AddArticle(refused, message));
  EXPECT_NE(message.find(u"lacks of the purview"), std::u16string::npos);
}

TEST_F(CommandsTest, WordsAddReadUpdateListAndDelete) {
  CQorvWordItem word;
  word.SetWord(u"password");
  word.SetHint(u"the secret of an account");
  ASSERT_TRUE(admin.AddWord(word, message)) << ToUtf8(message);
  ASSERT_GT(word.GetId(), 0);
  CQorvWordItem read;
  ASSERT_TRUE(plain.ReadWord(word.GetId(), read, message)) << ToUtf8(message);
  EXPECT_EQ(read.GetWord(), u"password");
  read.SetHint(u"what opens an account");
  ASSERT_TRUE(admin.UpdateWord(read, message)) << ToUtf8(message);
  CQorvPager pager;
  pager.SetCountPerPage(10);
  COwnedArray<CQorvWordItem> words;
  ASSERT_TRUE(admin.GetWords(u"pass", pager, words, message)) << ToUtf8(message);
  ASSERT_EQ(words.Count(), 1);
  EXPECT_EQ(words.GetAt(0)->GetHint(), u"what opens an account");
  // A refused list writes no pager: only the refusal.
  CQorvTinyXmlDoc response;
  tinyxml2::XMLElement* answer =
      Raw(plain, u"get_words", response, [](auto* root) { XmlSetAttr(root, u"page_index", u"3"); });
  ASSERT_NE(answer, nullptr);
  EXPECT_EQ(answer->Attribute("page_index"), nullptr);
  CQorvArray<int64_t> ids;
  ids.Add(word.GetId());
  ASSERT_TRUE(admin.DeleteWords(ids, message)) << ToUtf8(message);
  EXPECT_FALSE(admin.ReadWord(word.GetId(), read, message));
}

// No answer that carries a user record carries its stored password.
TEST_F(CommandsTest, NoUserRecordCarriesAPassword) {
  CUserItem robot;
  robot.SetUsername(u"helper");
  robot.SetNickname(u"Helper");
  robot.SetPassword(DbServerTest::Digest(u"robot-pass"));
  robot.SetStringPurviews(u"$RBT;");
  ASSERT_TRUE(admin.AddUser(robot, message)) << ToUtf8(message);
  CTalkItem talk;
  talk.SetFromId(1);
  talk.SetToId(robot.GetId());
  talk.SetContent(u"hello");
  talk.SetAnswerType(kAnswerTypeQuestion);
  ASSERT_TRUE(admin.AddTalk(false, talk, message)) << ToUtf8(message);

  struct Case {
    const char16_t* command;
    std::function<void(tinyxml2::XMLElement*)> fill;
  };
  const std::u16string talkId = FromUtf8(std::to_string(talk.GetId()));
  const Case cases[] = {
      {u"read_user_by_username", [](auto* root) { XmlSetAttr(root, u"username", u"admin"); }},
      {u"get_users", [](auto*) {}},
      {u"get_users_to_map", [](auto* root) { XmlSetAttr(root, u"ids", u"1,2,3"); }},
      {u"get_robot_users", [](auto*) {}},
      {u"get_talks", [&](auto* root) { XmlSetAttr(root, u"ids", talkId); }},
      {u"get_talks_by_username", [](auto*) {}},
      {u"update_user", [](auto* root) {
         XmlSetAttr(root, u"id", u"1");
         XmlSetAttr(root, u"username", u"admin");
         XmlSetAttr(root, u"purviews", u"$USR;$SYSINFO;$ART;$TLK;$SET;");
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(ToUtf8(c.command));
    CQorvTinyXmlDoc response;
    tinyxml2::XMLElement* answer = Raw(admin, c.command, response, c.fill);
    ASSERT_NE(answer, nullptr);
    EXPECT_TRUE(XmlGetAttrBool(answer, u"_result")) << ToUtf8(Attr(answer, u"_msg"));
    std::vector<std::u16string> passwords = Passwords(answer);
    EXPECT_FALSE(passwords.empty());
    for (const std::u16string& password : passwords) {
      EXPECT_EQ(password, u"");
    }
  }
  // The robot can still log in with its password (the update kept the
  // stored one).
  CRobotSocketClient robotClient;
  DbServerTest::Account(robotClient, server, u"helper", u"robot-pass");
  CQorvArray<int64_t> ids;
  EXPECT_TRUE(robotClient.GetLastTalkIds(robot.GetId(), 5, ids, message)) << ToUtf8(message);
  robotClient.Shutdown();
}

TEST_F(CommandsTest, UsersReadChangePasswordClearAndDelete) {
  CUserItem user;
  bool notExist = true;
  ASSERT_TRUE(plain.ReadUserByUsername(u"admin", user, notExist, message)) << ToUtf8(message);
  EXPECT_FALSE(notExist);
  EXPECT_FALSE(plain.ReadUserByUsername(u"nobody", user, notExist, message));
  EXPECT_TRUE(notExist);

  CUserItem visitor;
  visitor.SetUsername(u"visitor");
  visitor.SetPassword(DbServerTest::Digest(u"old"));
  ASSERT_TRUE(admin.AddUser(visitor, message)) << ToUtf8(message);
  EXPECT_FALSE(admin.ChangeUserPassword(u"visitor", DbServerTest::Digest(u"wrong"),
                                        DbServerTest::Digest(u"new"), message));
  ASSERT_TRUE(admin.ChangeUserPassword(u"visitor", DbServerTest::Digest(u"old"),
                                       DbServerTest::Digest(u"new"), message))
      << ToUtf8(message);
  CRobotSocketClient visitorClient;
  DbServerTest::Account(visitorClient, server, u"visitor", u"new");
  CQorvArray<int64_t> ids;
  EXPECT_TRUE(visitorClient.GetLastTalkIds(visitor.GetId(), 1, ids, message)) << ToUtf8(message);
  visitorClient.Shutdown();

  CQorvPager pager;
  COwnedArray<CUserItem> users;
  ASSERT_TRUE(admin.GetUsers(u"$USR;", pager, users, message)) << ToUtf8(message);
  EXPECT_EQ(users.Count(), 1);  // only admin holds "$USR;"

  ids.Clear();
  ids.Add(visitor.GetId());
  ASSERT_TRUE(admin.ClearUsersPassword(ids, message)) << ToUtf8(message);
  ASSERT_TRUE(admin.DeleteUsers(ids, message)) << ToUtf8(message);
  EXPECT_FALSE(admin.ReadUserByUsername(u"visitor", user, notExist, message));
  EXPECT_TRUE(notExist);
}

// Nobody locks user management out: an account neither deletes itself nor
// takes purviews away from itself, and the last account holding the users
// purview is neither deleted nor stripped of it, whoever asks; what the
// refusal leaves is the record as it was.
TEST_F(CommandsTest, NobodyLocksUserManagementOut) {
  CUserItem self;
  bool notExist = false;
  ASSERT_TRUE(admin.ReadUserByUsername(u"admin", self, notExist, message)) << ToUtf8(message);
  CQorvArray<int64_t> ids;
  ids.Add(self.GetId());
  EXPECT_FALSE(admin.DeleteUsers(ids, message));
  EXPECT_EQ(message, u"An account can't delete itself.");
  const std::u16string held = self.GetStringPurviews();
  ASSERT_NE(held.find(u"$TLK;"), std::u16string::npos);
  CUserItem lowered;
  lowered.Assign(self);
  lowered.SetPassword(u"");
  lowered.SetStringPurviews(u"$USR;");
  EXPECT_FALSE(admin.UpdateUser(lowered, message));
  EXPECT_EQ(message, u"An account can't take purviews away from itself.");
  lowered.SetStringPurviews(held);  // the same purviews: any other field may change
  lowered.SetNickname(u"The administrator");
  EXPECT_TRUE(admin.UpdateUser(lowered, message)) << ToUtf8(message);

  CUserItem helper;
  helper.SetUsername(u"helper");
  helper.SetPassword(DbServerTest::Digest(u"helper-pass"));
  helper.SetStringPurviews(u"$USR;");
  ASSERT_TRUE(admin.AddUser(helper, message)) << ToUtf8(message);
  CRobotSocketClient helperClient;
  DbServerTest::Account(helperClient, server, u"helper", u"helper-pass");
  // With two holders one may lose the purview: here the administrator,
  // whose session still holds it from its login.
  lowered.SetStringPurviews(u"$ART;");
  ASSERT_TRUE(helperClient.UpdateUser(lowered, message)) << ToUtf8(message);
  struct Refused {
    const char* change;
    bool deleting;
  };
  for (const Refused& refused : {Refused{"deleting the last holder", true},
                                 Refused{"stripping the last holder", false}}) {
    SCOPED_TRACE(refused.change);
    ids.Clear();
    ids.Add(helper.GetId());
    ids.Add(self.GetId() + 1000);  // an id that names nobody changes nothing
    if (refused.deleting) {
      EXPECT_FALSE(admin.DeleteUsers(ids, message));
    } else {
      helper.SetPassword(u"");
      helper.SetStringPurviews(u"$ART;");
      EXPECT_FALSE(admin.UpdateUser(helper, message));
    }
    EXPECT_EQ(message,
              u"The last account that holds the Maintain Users purview can't be deleted or lose "
              u"that purview.");
    CUserItem stored;
    ASSERT_TRUE(admin.ReadUserByUsername(u"helper", stored, notExist, message));
    EXPECT_EQ(stored.GetStringPurviews(), u"$USR;");
  }
  // Once another account holds it again, the helper may go.
  lowered.SetStringPurviews(held);
  ASSERT_TRUE(helperClient.UpdateUser(lowered, message)) << ToUtf8(message);
  helperClient.Shutdown();
  ids.Clear();
  ids.Add(helper.GetId());
  EXPECT_TRUE(admin.DeleteUsers(ids, message)) << ToUtf8(message);
}

TEST_F(CommandsTest, RobotsHtmlPrefersTheIdAndKeepsAnUnknownNameMessage) {
  CUserItem robot;
  robot.SetUsername(u"answerer");
  robot.SetPassword(DbServerTest::Digest(u"x"));
  robot.SetStringPurviews(u"$RBT;");
  ASSERT_TRUE(admin.AddUser(robot, message)) << ToUtf8(message);
  std::u16string html;
  ASSERT_TRUE(plain.GetRobotsHtml(u"", -1, robot.GetId(), html, message)) << ToUtf8(message);
  EXPECT_NE(html.find(u"answerer"), std::u16string::npos);
  // An unknown selected name: the HTML without a selection, "true", and the
  // lookup's message.
  ASSERT_TRUE(plain.GetRobotsHtml(u"nobody", -1, -1, html, message));
  EXPECT_FALSE(message.empty());
  EXPECT_FALSE(html.empty());
}

TEST_F(CommandsTest, TalksAndWhoMayListThem) {
  CUserItem plainUser;
  bool notExist = false;
  ASSERT_TRUE(admin.ReadUserByUsername(u"plain", plainUser, notExist, message));
  CTalkItem question;
  question.SetFromId(plainUser.GetId());
  question.SetToId(1);
  question.SetContent(u"Where is my order?");
  question.SetAnswerType(kAnswerTypeQuestion);
  ASSERT_TRUE(admin.AddTalk(false, question, message)) << ToUtf8(message);
  CTalkItem other;
  other.SetFromId(1);
  other.SetToId(1);
  other.SetContent(u"A note of the administrator");
  ASSERT_TRUE(admin.AddTalk(false, other, message)) << ToUtf8(message);

  CQorvArray<int64_t> ids;
  ASSERT_TRUE(plain.GetLastTalkIds(plainUser.GetId(), 10, ids, message)) << ToUtf8(message);
  ASSERT_EQ(ids.Count(), 1);
  EXPECT_EQ(ids.GetAt(0), question.GetId());

  COwnedArray<CTalkItem> talks;
  CQorvIdObjectMap<CUserItem*> users;
  ASSERT_TRUE(admin.GetTalks(ids, false, 1, talks, users, message)) << ToUtf8(message);
  ASSERT_EQ(talks.Count(), 1);
  EXPECT_EQ(talks.GetAt(0)->GetContent(), u"Where is my order?");
  EXPECT_EQ(users.Count(), 2);

  // All talks of all users: the talks purview, or refused.
  CQorvPager pager;
  pager.SetCountPerPage(10);
  ASSERT_TRUE(admin.GetTalksByUsername(u"", u"", false, 1, pager, talks, users, message))
      << ToUtf8(message);
  EXPECT_EQ(pager.GetSumCount(), 2);
  EXPECT_FALSE(plain.GetTalksByUsername(u"", u"", false, -1, pager, talks, users, message));
  EXPECT_NE(message.find(u"lacks of the purview"), std::u16string::npos);
  // Its own talks: allowed.
  ASSERT_TRUE(plain.GetTalksByUsername(u"plain", u"", false, -1, pager, talks, users, message))
      << ToUtf8(message);
  ASSERT_EQ(talks.Count(), 1);
  EXPECT_EQ(talks.GetAt(0)->GetId(), question.GetId());
  // An unknown name fails with the lookup's message.
  EXPECT_FALSE(admin.GetTalksByUsername(u"nobody", u"", false, 1, pager, talks, users, message));

  ASSERT_TRUE(admin.DeleteTalks(ids, message)) << ToUtf8(message);
  EXPECT_TRUE(plain.GetLastTalkIds(plainUser.GetId(), 10, ids, message));
  EXPECT_EQ(ids.Count(), 0);
}

TEST_F(CommandsTest, LogsCarryUserNamesAndCanBeDeleted) {
  // The logins of the two accounts wrote log rows.
  CQorvArray<int64_t> ignored;
  ASSERT_TRUE(plain.GetLastTalkIds(2, 1, ignored, message)) << ToUtf8(message);
  CQorvPager pager;
  COwnedArray<CLogItem> logs;
  ASSERT_TRUE(admin.GetLogs(u"plain", pager, logs, message)) << ToUtf8(message);
  ASSERT_GE(logs.Count(), 1);
  for (int32_t i = 0; i < logs.Count(); ++i) {
    EXPECT_EQ(logs.GetAt(i)->GetUsername(), u"plain");
  }
  CQorvArray<int64_t> ids;
  ids.Add(logs.GetAt(0)->GetId());
  EXPECT_FALSE(admin.GetLogs(u"nobody", pager, logs, message));
  ASSERT_TRUE(admin.DeleteLogs(ids, message)) << ToUtf8(message);
}

TEST_F(CommandsTest, OptionsStatusAndParsedFlags) {
  COptionItem options;
  options.SetName(u"Example Shop");
  options.SetDefaultRobot(u"helper");
  options.SetMustLoginBeforeAskQuestion(true);
  ASSERT_TRUE(admin.SetOption(options, message)) << ToUtf8(message);
  COptionItem read;
  ASSERT_TRUE(admin.GetOption(read, message)) << ToUtf8(message);
  EXPECT_EQ(read.GetName(), u"Example Shop");
  EXPECT_EQ(read.GetDefaultRobot(), u"helper");
  EXPECT_TRUE(read.GetMustLoginBeforeAskQuestion());

  AddArticle(u"One");
  AddArticle(u"Two");
  int64_t changed = 0;
  ASSERT_TRUE(admin.SetAllArticlesParsed(u"192.0.2.7", false, changed, message))
      << ToUtf8(message);
  EXPECT_EQ(changed, 2);
  CQorvPager pager;
  COwnedArray<CLogItem> logs;
  ASSERT_TRUE(admin.GetLogs(u"admin", pager, logs, message));
  bool logged = false;
  for (int32_t i = 0; i < logs.Count(); ++i) {
    logged = logged || (logs.GetAt(i)->GetIp() == u"192.0.2.7" &&
                        logs.GetAt(i)->GetContent() ==
                            u"Update total 2 article(s) to not parsed success.");
  }
  EXPECT_TRUE(logged);

  CRobotServerStatusItem status;
  ASSERT_TRUE(admin.GetServerStatus(status, message)) << ToUtf8(message);
  EXPECT_EQ(message, u"");
  EXPECT_EQ(status.m_dbVersion, 1);
  EXPECT_GT(status.m_dbSize, 0);
  EXPECT_EQ(status.m_articleCount, 2);
  EXPECT_FALSE(status.m_parseArticleRunning);
  EXPECT_GT(status.m_standardWords, 0);
}

// A knowledge base of question-and-answer text, uploaded, parsed and
// answered from; the article tree downloaded again.
class AnswerCommandsTest : public CommandsTest {
protected:
  void SetUp() override {
    CommandsTest::SetUp();
    if (HasFatalFailure()) {
      return;
    }
    CUserItem robot;
    robot.SetUsername(u"robbie");
    robot.SetNickname(u"Robbie");
    robot.SetPassword(DbServerTest::Digest(u"robbie-pass"));
    robot.SetStringPurviews(u"$RBT;");
    ASSERT_TRUE(admin.AddUser(robot, message)) << ToUtf8(message);
    robotId = robot.GetId();
    CUserItem user;
    bool notExist = false;
    ASSERT_TRUE(admin.ReadUserByUsername(u"plain", user, notExist, message)) << ToUtf8(message);
    plainId = user.GetId();
  }

  // The text uploaded as an article file under the parent; the counts.
  std::vector<int32_t> Upload(const std::string& text, int64_t parentId = -1) {
    CQorvSerializationStream file;
    EXPECT_TRUE(file.WriteBytes(text.data(), static_cast<int32_t>(text.size())));
    int32_t sum = -1, uploaded = -1, duplicated = -1;
    EXPECT_TRUE(admin.UploadArticles(file, parentId, -1, sum, uploaded, duplicated, message))
        << ToUtf8(message);
    return {sum, uploaded, duplicated};
  }

  // Parses every article and waits for the task to end.
  void ParseAll() {
    ASSERT_TRUE(admin.BeginParseArticles(message)) << ToUtf8(message);
    for (int i = 0; i < 600; ++i) {
      CRobotServerStatusItem status;
      ASSERT_TRUE(admin.GetServerStatus(status, message)) << ToUtf8(message);
      if (!status.m_parseArticleRunning && status.m_parseArticleRemainCount == 0) {
        return;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    FAIL() << "the parsing task did not end";
  }

  // The answer talk of the question, read back as the web server reads it.
  std::unique_ptr<CTalkItem> Ask(CRobotSocketClient& client, const std::u16string& question,
                                 int64_t askerId, bool convertKeywords = false) {
    int64_t added = -5;
    EXPECT_TRUE(client.AskAndWriteAnswers(question, -1, robotId, askerId, added, message))
        << ToUtf8(message);
    if (added <= 0) {
      ADD_FAILURE() << "no answer talk for " << ToUtf8(question);
      return nullptr;
    }
    CQorvArray<int64_t> ids;
    ids.Add(added);
    COwnedArray<CTalkItem> talks;
    CQorvIdObjectMap<CUserItem*> users;
    EXPECT_TRUE(admin.GetTalks(ids, convertKeywords, askerId, talks, users, message))
        << ToUtf8(message);
    if (talks.Count() != 1) {
      ADD_FAILURE() << "the answer talk was not read";
      return nullptr;
    }
    EXPECT_NE(users.Get(robotId), nullptr);
    // The list gives its one talk up to the caller.
    std::unique_ptr<CTalkItem> talk(talks.GetAt(0));
    talks.Delete(0, false);
    return talk;
  }

  static bool Has(const std::u16string& text, const std::u16string& part) {
    return text.find(part) != std::u16string::npos;
  }

  int64_t robotId = -1;
  int64_t plainId = -1;
};

TEST_F(AnswerCommandsTest, QuestionsAnsweredFromAnUploadedTextAndTheTreeDownloaded) {
  const std::string text =
      "Q:How do I reset my password\nA:Open the account page and press Forgotten.\n"
      "Q:Opening hours of the north shop\nA:Nine to five.\n"
      "Q:Opening hours of the south shop\nA:Ten to six.\n";
  EXPECT_EQ(Upload(text), (std::vector<int32_t>{3, 3, 0}));
  // The same questions again are duplicates: nothing new is stored.
  EXPECT_EQ(Upload(text), (std::vector<int32_t>{3, 0, 3}));
  ParseAll();

  // One article: its text in content items.
  auto one = Ask(admin, u"reset password", plainId);
  ASSERT_NE(one, nullptr);
  EXPECT_EQ(one->GetAnswerType(), kAnswerTypeArticle);
  EXPECT_EQ(one->GetFromId(), robotId);
  EXPECT_EQ(one->GetToId(), plainId);
  EXPECT_TRUE(Has(one->GetContent(), u"Open the account page")) << ToUtf8(one->GetContent());

  // Two equal articles: a list answer, converted into links to both.
  auto list = Ask(admin, u"opening hours shop", plainId);
  ASSERT_NE(list, nullptr);
  EXPECT_EQ(list->GetAnswerType(), kAnswerTypeArticleList);
  EXPECT_TRUE(Has(list->GetContent(), u"north shop")) << ToUtf8(list->GetContent());
  EXPECT_TRUE(Has(list->GetContent(), u"south shop")) << ToUtf8(list->GetContent());

  // No article: a code answer, converted into readable text.
  auto none = Ask(admin, u"xylophone quartz", plainId);
  ASSERT_NE(none, nullptr);
  EXPECT_EQ(none->GetAnswerType(), kAnswerTypeCode);
  EXPECT_FALSE(Has(none->GetContent(), u"$NO_ANSWER")) << ToUtf8(none->GetContent());
  EXPECT_FALSE(none->GetContent().empty());

  // A session without the talks purview asks for itself only.
  EXPECT_NE(Ask(plain, u"reset password", plainId), nullptr);
  int64_t added = -5;
  EXPECT_FALSE(plain.AskAndWriteAnswers(u"reset password", -1, robotId, robotId, added, message));
  EXPECT_EQ(added, -1);
  EXPECT_FALSE(message.empty());

  // The search, two articles a page: the total in the pager.
  for (int32_t page = 0; page < 2; ++page) {
    SCOPED_TRACE(page);
    CQorvTinyXmlDoc response;
    tinyxml2::XMLElement* answer = Raw(admin, u"search_articles", response, [&](auto* root) {
      XmlSetAttr(root, u"keywords", u"opening hours shop password");
      XmlSetAttrInt(root, u"page_index", page);
      XmlSetAttrInt(root, u"count_per_page", 2);
    });
    ASSERT_NE(answer, nullptr);
    EXPECT_TRUE(XmlGetAttrBool(answer, u"_result")) << ToUtf8(Attr(answer, u"_msg"));
    EXPECT_EQ(Attr(answer, u"sum_count"), u"3");
    int32_t items = 0;
    for (auto* item = answer->FirstChildElement("item"); item; item = item->NextSiblingElement()) {
      ++items;
      EXPECT_FALSE(Attr(item, u"title").empty());
    }
    EXPECT_EQ(items, page == 0 ? 2 : 1);
  }

  // The tree comes back as the XML of an article file holding every title.
  CQorvSerializationStream tree;
  ASSERT_TRUE(admin.DownloadArticles(-1, -1, tree, message)) << ToUtf8(message);
  std::u16string xml;
  ASSERT_TRUE(tree.GetUtf8Text(xml));
  EXPECT_TRUE(Has(xml, u"<articles")) << ToUtf8(xml);
  EXPECT_TRUE(Has(xml, u"How do I reset my password"));
  EXPECT_TRUE(Has(xml, u"Ten to six."));

  // Bytes that are neither an article file nor UTF-8 text are refused.
  CQorvTinyXmlDoc response;
  tinyxml2::XMLElement* answer = Raw(admin, u"upload_articles", response, [](auto* root) {
    XmlSetText(root, u"***not base64***");
  });
  ASSERT_NE(answer, nullptr);
  EXPECT_FALSE(XmlGetAttrBool(answer, u"_result"));
  EXPECT_FALSE(Attr(answer, u"_msg").empty());
  // The upload and the download need the articles purview.
  int32_t sum = 0, uploaded = 0, duplicated = 0;
  CQorvSerializationStream file;
  ASSERT_TRUE(file.WriteBytes("Q:x\nA:y\n", 8));
  EXPECT_FALSE(plain.UploadArticles(file, -1, -1, sum, uploaded, duplicated, message));
  EXPECT_FALSE(plain.DownloadArticles(-1, -1, tree, message));
}

// Both commands that take a question refuse one beyond the bound, with a
// message and before any search; at the bound they answer as usual.
TEST_F(AnswerCommandsTest, QuestionsBeyondTheBoundAreRefused) {
  EXPECT_EQ(Upload("Q:How do I reset my password\nA:Open the account page.\n"),
            (std::vector<int32_t>{1, 1, 0}));
  const std::u16string refusal = u"The question is longer than 4096 characters.";
  struct Case {
    size_t length;
    bool accepted;
  };
  for (const Case& c : {Case{4096, true}, Case{4097, false}, Case{1 << 16, false}}) {
    SCOPED_TRACE(c.length);
    std::u16string question = u"reset password ";
    question.resize(c.length, u'x');
    int64_t added = -5;
    EXPECT_EQ(c.accepted,
              admin.AskAndWriteAnswers(question, -1, robotId, plainId, added, message));
    EXPECT_EQ(c.accepted ? u"" : refusal, c.accepted ? u"" : message);
    EXPECT_EQ(c.accepted, added > 0);
    CQorvTinyXmlDoc response;
    tinyxml2::XMLElement* answer = Raw(admin, u"search_articles", response, [&](auto* root) {
      XmlSetAttr(root, u"keywords", question);
    });
    ASSERT_NE(answer, nullptr);
    EXPECT_EQ(c.accepted, XmlGetAttrBool(answer, u"_result"));
    if (!c.accepted) {
      EXPECT_EQ(refusal, Attr(answer, u"_msg"));
    }
  }
}

TEST_F(AnswerCommandsTest, KeywordsAndVariablesConvertedOnRequest) {
  CQorvWordItem word;
  word.SetWord(u"password");
  ASSERT_TRUE(admin.AddWord(word, message)) << ToUtf8(message);

  // "add_talk" expands the variables before the talk is stored.
  CQorvContentItems items;
  ASSERT_TRUE(items.AddTextItem(u"Hello <%talk_to_user%>, your password"));
  std::u16string content;
  ASSERT_TRUE(items.GetXmlText(content));
  CTalkItem talk;
  talk.SetFromId(plainId);
  talk.SetToId(robotId);
  talk.SetContentType(kContentTypeItems);
  talk.SetContent(content);
  ASSERT_TRUE(admin.AddTalk(true, talk, message)) << ToUtf8(message);
  EXPECT_TRUE(Has(talk.GetContent(), u"Hello Robbie")) << ToUtf8(talk.GetContent());

  // "get_talks" with "convert_keywords" marks the dictionary's words up;
  // without it the stored text comes back.
  for (bool convert : {false, true}) {
    SCOPED_TRACE(convert);
    CQorvArray<int64_t> ids;
    ids.Add(talk.GetId());
    COwnedArray<CTalkItem> talks;
    CQorvIdObjectMap<CUserItem*> users;
    ASSERT_TRUE(admin.GetTalks(ids, convert, -1, talks, users, message)) << ToUtf8(message);
    ASSERT_EQ(talks.Count(), 1);
    const std::u16string& read = talks.GetAt(0)->GetContent();
    EXPECT_TRUE(Has(read, u"Hello Robbie")) << ToUtf8(read);
    EXPECT_EQ(Has(read, u"&lt;u&gt;password&lt;/u&gt;") || Has(read, u"<u>password</u>"), convert)
        << ToUtf8(read);
  }

  // "read_article" converts for the reader standing as the talk's receiver.
  CArticleItem article;
  article.SetTitle(u"Greeting");
  article.SetContent(u"<p>Hi <%talk_to_user%>, from <%talk_from_user%></p>");
  ASSERT_TRUE(admin.AddArticle(article, message)) << ToUtf8(message);
  CArticleItem read;
  ASSERT_TRUE(plain.ReadArticle(article.GetId(), true, plainId, robotId, read, message))
      << ToUtf8(message);
  EXPECT_TRUE(Has(read.GetContent(), u"Hi Robbie, from ")) << ToUtf8(read.GetContent());
  EXPECT_FALSE(Has(read.GetContent(), u"<%")) << ToUtf8(read.GetContent());
  ASSERT_TRUE(plain.ReadArticle(article.GetId(), read, message)) << ToUtf8(message);
  EXPECT_EQ(read.GetContent(), article.GetContent());
}

// An account that may see every contact (the administrator's here, as the
// web server's own account) reads an article for the receiver it names:
// another user's card expands only for that user himself or for a receiver
// who holds "$USR"; a robot's card for anyone. An account without "$USR"
// reads for itself, whatever receiver it names.
TEST_F(AnswerCommandsTest, ContactCardsExpandForTheNamedReader) {
  std::map<std::u16string, int64_t> ids;
  for (const auto& [name, tel] : {std::pair<const char16_t*, const char16_t*>{u"plain", u"555-PLAIN"},
                                  {u"robbie", u"555-ROBOT"},
                                  {u"admin", u"555-ADMIN"}}) {
    CUserItem user;
    bool notExist = false;
    ASSERT_TRUE(admin.ReadUserByUsername(name, user, notExist, message)) << ToUtf8(message);
    user.SetTel(tel);
    ASSERT_TRUE(admin.UpdateUser(user, message)) << ToUtf8(message);
    ids[name] = user.GetId();
  }
  CArticleItem article;
  article.SetTitle(u"Cards");
  article.SetContent(u"<p>[<%talk_from_user_info%>]</p>");
  ASSERT_TRUE(admin.AddArticle(article, message)) << ToUtf8(message);

  struct Case {
    CRobotSocketClient* client;
    const char16_t* from;  // whose card the article shows
    int64_t to;            // the receiver named
    const char16_t* tel;
    bool shown;
  } cases[] = {
      {&admin, u"plain", -1, u"555-PLAIN", false},            // a guest
      {&admin, u"plain", ids[u"robbie"], u"555-PLAIN", false},  // another user
      {&admin, u"plain", ids[u"plain"], u"555-PLAIN", true},    // his own
      {&admin, u"plain", ids[u"admin"], u"555-PLAIN", true},    // a holder of "$USR"
      {&admin, u"robbie", -1, u"555-ROBOT", true},             // a robot's
      {&plain, u"admin", ids[u"admin"], u"555-ADMIN", false},  // plain reads for himself
      {&plain, u"plain", ids[u"admin"], u"555-PLAIN", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(ToUtf8(std::u16string(c.from)) + " to " + std::to_string(c.to));
    CArticleItem read;
    ASSERT_TRUE(c.client->ReadArticle(article.GetId(), true, ids[c.from], c.to, read, message))
        << ToUtf8(message);
    EXPECT_EQ(Has(read.GetContent(), c.tel), c.shown) << ToUtf8(read.GetContent());
    EXPECT_FALSE(Has(read.GetContent(), u"<%")) << ToUtf8(read.GetContent());
  }
}

// SIGTERM while clients write: the program ends with 0 and leaves a
// knowledge base that passes the integrity check and holds every write it
// acknowledged.
TEST_F(CommandsTest, ShutdownKeepsEveryAcknowledgedWrite) {
  std::mutex lock;
  std::set<int64_t> acknowledged;
  std::atomic<bool> stop{false};
  std::vector<std::thread> writers;
  for (int w = 0; w < 4; ++w) {
    writers.emplace_back([&, w] {
      CRobotSocketClient client;
      DbServerTest::Account(client, server, u"admin", u"admin-pass");
      std::u16string text;
      for (int i = 0; !stop.load(); ++i) {
        CArticleItem article;
        article.SetTitle(FromUtf8("writer " + std::to_string(w) + " article " + std::to_string(i)));
        article.SetContent(u"body");
        if (!client.AddArticle(article, text)) {
          break;
        }
        std::lock_guard<std::mutex> hold(lock);
        acknowledged.insert(article.GetId());
      }
      client.Shutdown();
    });
  }
  // The stop comes while the writers are busy: once some writes have been
  // acknowledged (a loaded machine may take seconds for the logins).
  qorv_test::WaitUntil([&] {
    std::lock_guard<std::mutex> hold(lock);
    return acknowledged.size() >= 20;
  }, 60000);
  EXPECT_EQ(server.Stop(), 0) << server.Log() << server.ErrorOutput();
  stop.store(true);
  for (std::thread& writer : writers) {
    writer.join();
  }
  ASSERT_FALSE(acknowledged.empty());

  CRobotDB db;
  std::u16string error;
  ASSERT_TRUE(db.Open(FromUtf8(server.KnowledgeBase()), u"", 2, false, error)) << ToUtf8(error);
  {
    CQorvSqliteStmt check(db);
    ASSERT_TRUE(db.Prepare(u"PRAGMA integrity_check", &check, error)) << ToUtf8(error);
    ASSERT_EQ(check.Step(), CQorvSqlStmt::kStepRow);
    EXPECT_EQ(check.ColumnText(0), u"ok");
  }
  for (int64_t id : acknowledged) {
    CArticleItem article;
    EXPECT_TRUE(db.ReadArticle(id, article, error)) << id;
  }
  db.Close(error);
  // The fixture's own stop finds the program ended.
  ASSERT_TRUE(server.Start()) << server.Log();
}

}  // namespace
