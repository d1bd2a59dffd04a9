/*
 * Tests the robot socket client's database commands against the fixture's fake XML socket server.
 * Each test installs per-command handlers on the server, calls client methods, and checks two
 * things: the request the server recorded (command, attribute names in order, chosen values) and
 * what the client read back into its outputs. The DbCommands fixture logs the client in with the
 * stored account in SetUp and then clears the recorded requests, so each test sees only its own
 * traffic. Sent picks the single request under test out of that traffic, and Answer builds canned
 * handlers that return fixed attributes and children.
 */
#include "serverlist/db_commands.h"

#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "foundation/dll_knl.h"
#include "serverlist/socket_xml_test_fixture.h"

namespace {

using SocketXmlTest::Fixture;
using SocketXmlTest::Request;
using Names = std::vector<std::u16string>;

// Attribute names in the order each record type writes them; tests compare request.Names() against
// these lists, so the order matters, and a field added to a record's writer must be added here in
// the same position.
const Names kArticle = {u"id",      u"par_id",           u"use_id",     u"title",
                        u"content", u"created",          u"last_update_time",
                        u"attributes", u"score",         u"languages",  u"content_type",
                        u"sort_num"};
// Talk record names, in the order a talk is written into an "add_talk" request after
// "convert_keywords".
const Names kTalk = {u"id",      u"from_id",      u"to_id",       u"ip",        u"created",
                     u"content", u"content_type", u"answer_type", u"attributes"};
// User record names; "login", "visitor_login", "add_user" and "update_user" all send this whole
// list, with "remote_addr" first where an address is given.
const Names kUser = {u"id",     u"username", u"password",     u"nickname", u"signature",
                     u"citizen_id", u"gender", u"birthday",   u"im",       u"tel",
                     u"mobile", u"email",    u"addr",         u"job",      u"company_name",
                     u"created", u"score",   u"attributes",   u"purviews", u"remark"};
// Option record names, sent as the whole request of "set_option".
const Names kOption = {u"company_name", u"name", u"addr", u"tel", u"mobile", u"url", u"email",
                       u"must_login_before_ask_question", u"default_robot", u"jump_home_html"};
const Names kWord = {u"id", u"word", u"created", u"hint", u"url", u"attributes", u"html_hint"};
// Pager names; paged commands carry them after their own attributes, except
// "get_talks_by_username", which puts them first.
const Names kPager = {u"page_index", u"count_per_page", u"sum_count"};

// Concatenates the lists in the order given, so Join({{u"keywords"}, kPager}) yields the four
// names keywords, page_index, count_per_page, sum_count.
Names Join(std::initializer_list<Names> parts) {
  Names all;
  for (const Names& part : parts) {
    all.insert(all.end(), part.begin(), part.end());
  }
  return all;
}

// Clears the array before adding, because one array is reused by many cases and would otherwise
// keep earlier ids. It returns the same array so the call can be written inline as an argument.
// Ids(ids, {}) yields an empty array, which the cases expect to be sent as an empty "ids" value.
CQorvArray<int64_t>& Ids(CQorvArray<int64_t>& ids, std::initializer_list<int64_t> values) {
  ids.Clear();
  for (int64_t value : values) {
    ids.Add(value);
  }
  return ids;
}

// Fixture whose client is logged in before each test and disconnected after it.
class DbCommands : public Fixture {
protected:
  // Login must succeed or the test stops here. Clearing the requests afterwards removes this
  // login, and any probes sent during setup, from what the test later counts.
  void SetUp() override {
    Fixture::SetUp();
    Configure(client);
    std::u16string message;
    ASSERT_TRUE(client.OnLogin(message)) << ToUtf8(message);
    server.ClearRequests();
  }
  // The client disconnects before the fixture's own teardown runs.
  void TearDown() override {
    client.Disconnect();
    Fixture::TearDown();
  }

  // The one request the call sent (probes, and logins unless asked for,
  // left out).
  Request Sent(const std::u16string& command = u"") {
    // Keeps every request except "test_alive" probes, and drops "login" requests unless "login" is
    // the command asked for. An empty Request is returned when nothing was kept, so the caller's
    // checks fail without indexing an empty vector.
    std::vector<Request> sent;
    for (const Request& request : server.Requests()) {
      if (request.command != u"test_alive" &&
          (request.command != u"login" || command == u"login")) {
        sent.push_back(request);
      }
    }
    EXPECT_EQ(sent.size(), 1u);
    return sent.empty() ? Request() : sent.back();
  }

  // The client under test, shared by all of the fixture's helpers.
  CRobotSocketClient client;
};

// Every command's request: its "cmd", its attributes in order and the
// values that matter.
TEST_F(DbCommands, RequestDocumentOfEveryCommand) {
  // Outputs are declared once and captured by reference in every case's lambda, so each case
  // reuses and overwrites them.
  CQorvArray<int64_t> ids;
  CQorvPager pager;
  CArticleItem article;
  CTalkItem talk;
  CUserItem user;
  COptionItem option;
  CQorvWordItem word;
  CRobotServerStatusItem status;
  CQorvArray<CArticleItem*> articles;
  CQorvArray<CTalkItem*> talks;
  CQorvArray<CUserItem*> users;
  CQorvArray<CLogItem*> logs;
  CQorvArray<CQorvWordItem*> words;
  CQorvIdObjectMap<CUserItem*> userMap;
  CQorvSerializationStream stream;
  std::u16string text;
  int64_t count64 = 0;
  int32_t a = 0, b = 0, c = 0;
  bool flag = false;
  // Answers with an empty articles text so DownloadArticles can succeed; an answer without text
  // fails with "Invalid response data.", as a later test shows.
  server.SetHandler(u"download_articles", [](const Request&, const tinyxml2::XMLElement*,
                                             tinyxml2::XMLElement* response, std::u16string&) {
    return XmlSetText(response, u"<articles/>");
  });

  using Call = std::function<bool(std::u16string&)>;
  // One command under test. names holds the attribute names the request must carry after "cmd", in
  // order, and values holds a subset of those names with the exact text each must have.
  struct Case {
    const char16_t* command;
    Call call;
    Names names;
    std::vector<std::pair<std::u16string, std::u16string>> values;
  };
  // Exceeds the 32-bit range, so "3000000000" in a request shows the id was written as a 64-bit
  // number rather than truncated.
  const int64_t big = 3000000000LL;
  // Some commands appear twice, such as "read_article", "set_all_articles_parsed" and
  // "get_robots_html", because different arguments change which attributes are sent: an empty
  // address or a -1 id leaves its attribute out.
  std::vector<Case> cases = {
      {u"set_option", [&](std::u16string& m) { return client.SetOption(option, m); }, kOption, {}},
      {u"get_option", [&](std::u16string& m) { return client.GetOption(option, m); }, {}, {}},
      {u"get_server_status",
       [&](std::u16string& m) { return client.GetServerStatus(status, m); }, {}, {}},
      {u"add_article", [&](std::u16string& m) { return client.AddArticle(article, m); },
       kArticle, {}},
      {u"update_article", [&](std::u16string& m) { return client.UpdateArticle(article, m); },
       kArticle, {}},
      {u"add_word", [&](std::u16string& m) { return client.AddWord(word, m); }, kWord, {}},
      {u"read_word", [&](std::u16string& m) { return client.ReadWord(big, word, m); },
       {u"id"}, {{u"id", u"3000000000"}}},
      {u"update_word", [&](std::u16string& m) { return client.UpdateWord(word, m); }, kWord, {}},
      {u"delete_words",
       [&](std::u16string& m) { return client.DeleteWords(Ids(ids, {1, big}), m); }, {u"ids"},
       {{u"ids", u"1,3000000000"}}},
      {u"get_words",
       [&](std::u16string& m) { return client.GetWords(u"hello", pager, words, m); },
       Join({{u"keywords"}, kPager}),
       {{u"keywords", u"hello"}, {u"page_index", u"2"}, {u"count_per_page", u"20"}}},
      {u"search_favoriate_articles_and_write_to_talk",
       [&](std::u16string& m) {
         return client.AskAndWriteAnswers(u"What is Qorv?", 5, 6, 7, count64, m);
       },
       {u"question", u"ask_id", u"from_user_id", u"to_user_id"},
       {{u"question", u"What is Qorv?"}, {u"ask_id", u"5"}, {u"from_user_id", u"6"},
        {u"to_user_id", u"7"}}},
      {u"add_talk", [&](std::u16string& m) { return client.AddTalk(true, talk, m); },
       Join({{u"convert_keywords"}, kTalk}), {{u"convert_keywords", u"true"}}},
      {u"get_last_talk_ids",
       [&](std::u16string& m) { return client.GetLastTalkIds(-1, 20, ids, m); },
       {u"user_id", u"max_count"}, {{u"user_id", u"-1"}, {u"max_count", u"20"}}},
      {u"add_user", [&](std::u16string& m) { return client.AddUser(user, m); }, kUser, {}},
      {u"update_user", [&](std::u16string& m) { return client.UpdateUser(user, m); }, kUser, {}},
      {u"login", [&](std::u16string& m) { return client.Login(u"192.0.2.9", user, m); },
       Join({{u"remote_addr"}, kUser}), {{u"remote_addr", u"192.0.2.9"}}},
      {u"visitor_login",
       [&](std::u16string& m) { return client.VisitorLogin(u"192.0.2.9", user, m); },
       Join({{u"remote_addr"}, kUser}), {{u"remote_addr", u"192.0.2.9"}}},
      {u"read_user_by_username",
       [&](std::u16string& m) { return client.ReadUserByUsername(u"tom", user, flag, m); },
       {u"username"}, {{u"username", u"tom"}}},
      {u"read_article",
       [&](std::u16string& m) { return client.ReadArticle(9, true, 6, 7, article, m); },
       {u"id", u"convert_keywords", u"from_user_id", u"to_user_id"},
       {{u"id", u"9"}, {u"convert_keywords", u"true"}, {u"from_user_id", u"6"},
        {u"to_user_id", u"7"}}},
      {u"read_article", [&](std::u16string& m) { return client.ReadArticle(9, article, m); },
       {u"id", u"convert_keywords"}, {{u"convert_keywords", u"false"}}},
      {u"get_talks",
       [&](std::u16string& m) {
         // Ids {4, 5} are expected to be joined as "4,5"; a current_user_id of 8 is sent as given.
         return client.GetTalks(Ids(ids, {4, 5}), false, 8, talks, userMap, m);
       },
       {u"ids", u"convert_keywords", u"current_user_id"},
       {{u"ids", u"4,5"}, {u"convert_keywords", u"false"}, {u"current_user_id", u"8"}}},
      {u"get_talks_by_username",
       [&](std::u16string& m) {
         // Its expected values include sum_count "45", the value the loop places in the shared
         // pager before each call.
         return client.GetTalksByUsername(u"tom", u"robot", true, 8, pager, talks, userMap, m);
       },
       Join({kPager, {u"username_from", u"username_to", u"convert_keywords", u"current_user_id"}}),
       {{u"username_from", u"tom"}, {u"username_to", u"robot"}, {u"sum_count", u"45"}}},
      {u"get_users",
       [&](std::u16string& m) { return client.GetUsers(u"$USR;", pager, users, m); },
       Join({{u"purviews"}, kPager}), {{u"purviews", u"$USR;"}}},
      {u"get_child_articles",
       [&](std::u16string& m) { return client.GetChildArticles(3, pager, articles, m); },
       Join({{u"id"}, kPager}), {{u"id", u"3"}}},
      {u"get_parent_article_trees",
       [&](std::u16string& m) { return client.GetParentArticleTrees(3, articles, m); },
       {u"id"}, {{u"id", u"3"}}},
      {u"delete_users",
       [&](std::u16string& m) { return client.DeleteUsers(Ids(ids, {}), m); }, {u"ids"},
       {{u"ids", u""}}},
      {u"clear_users_password",
       [&](std::u16string& m) { return client.ClearUsersPassword(Ids(ids, {2}), m); },
       {u"ids"}, {{u"ids", u"2"}}},
      {u"user_change_password",
       [&](std::u16string& m) { return client.ChangeUserPassword(u"tom", u"old", u"new", m); },
       {u"username", u"old_password", u"new_password"},
       {{u"old_password", u"old"}, {u"new_password", u"new"}}},
      {u"get_users_to_map",
       [&](std::u16string& m) { return client.GetUsersToMap(Ids(ids, {}), userMap, m); },
       {u"ids"}, {{u"ids", u""}}},
      {u"delete_articles",
       [&](std::u16string& m) { return client.DeleteArticles(Ids(ids, {1, 2, 3}), m); },
       {u"ids"}, {{u"ids", u"1,2,3"}}},
      {u"move_articles",
       [&](std::u16string& m) { return client.MoveArticles(10, Ids(ids, {1}), m); },
       {u"parent_id", u"ids"}, {{u"parent_id", u"10"}, {u"ids", u"1"}}},
      {u"upload_articles",
       [&](std::u16string& m) {
         // The stream is shared with the download case, which appends to it, so it is cleared
         // before the four upload bytes are written.
         stream.Clear();
         stream.WriteBytes("file", 4);
         return client.UploadArticles(stream, 10, 8, a, b, c, m);
       },
       {u"user_id", u"parent_id"}, {{u"user_id", u"8"}, {u"parent_id", u"10"}}},
      {u"delete_talks",
       [&](std::u16string& m) { return client.DeleteTalks(Ids(ids, {7}), m); }, {u"ids"}, {}},
      {u"delete_logs",
       [&](std::u16string& m) { return client.DeleteLogs(Ids(ids, {7}), m); }, {u"ids"}, {}},
      {u"get_logs",
       [&](std::u16string& m) { return client.GetLogs(u"tom", pager, logs, m); },
       Join({{u"username"}, kPager}), {{u"username", u"tom"}}},
      {u"download_articles",
       [&](std::u16string& m) { return client.DownloadArticles(10, 8, stream, m); },
       {u"parent_id", u"user_id", u"part"},
       {{u"parent_id", u"10"}, {u"user_id", u"8"}, {u"part", u"0"}}},
      {u"begin_parse_all_not_parsed_articles_thread",
       [&](std::u16string& m) { return client.BeginParseArticles(m); }, {}, {}},
      {u"cancel_parse_article_thread",
       [&](std::u16string& m) { return client.CancelParseArticles(m); }, {}, {}},
      {u"set_all_articles_parsed",
       [&](std::u16string& m) { return client.SetAllArticlesParsed(u"", true, count64, m); },
       {u"parsed"}, {{u"parsed", u"true"}}},
      {u"set_all_articles_parsed",
       [&](std::u16string& m) {
         // With an address given, "remote_addr" comes before "parsed"; the case before it, with an
         // empty address, sends "parsed" alone.
         return client.SetAllArticlesParsed(u"192.0.2.9", false, count64, m);
       },
       {u"remote_addr", u"parsed"}, {{u"remote_addr", u"192.0.2.9"}, {u"parsed", u"false"}}},
      {u"get_robots_html",
       [&](std::u16string& m) { return client.GetRobotsHtml(u"", -1, -1, text, m); }, {}, {}},
      {u"get_robots_html",
       [&](std::u16string& m) { return client.GetRobotsHtml(u"Ann", 4, 5, text, m); },
       {u"current_user_id", u"selected_robot_user_id", u"selected_robot"},
       {{u"current_user_id", u"4"}, {u"selected_robot_user_id", u"5"},
        {u"selected_robot", u"Ann"}}},
  };
  // The pager and user are reset before every case: paged answers write the pager back and login
  // answers write into the user. Page 2 with 20 per page and a sum of 45 are exactly the values
  // the cases expect to see in their requests.
  for (const Case& item : cases) {
    SCOPED_TRACE(ToUtf8(item.command));
    server.ClearRequests();
    pager.SetPageIndex(2);  // a paged answer reads the pager back
    pager.SetCountPerPage(20);
    pager.SetSumCount(45);
    user.SetUsername(SocketXmlTest::kWebUser);  // keeps the session's account
    user.SetPassword(SocketXmlTest::kWebPassword);
    // Preset to a non-empty text so the check below shows that a successful call clears the
    // message.
    std::u16string message = u"old";
    EXPECT_TRUE(item.call(message)) << ToUtf8(message);
    EXPECT_EQ(message, u"");
    // Passing the command lets the login cases find their "login" request, which Sent drops by
    // default.
    Request request = Sent(item.command);
    EXPECT_EQ(request.command, item.command);
    // ASSERT stops this case before attributes[0] would be read from an empty list.
    ASSERT_FALSE(request.attributes.empty());
    EXPECT_EQ(request.attributes[0].first, u"cmd");
    EXPECT_EQ(request.Names(), item.names);
    for (const auto& value : item.values) {
      EXPECT_EQ(request.Get(value.first), value.second) << ToUtf8(value.first);
    }
  }
  // The list outputs hold objects allocated while reading answers; FreeAll releases them once all
  // cases have run.
  articles.FreeAll();
  talks.FreeAll();
  users.FreeAll();
  logs.FreeAll();
  words.FreeAll();
}

// OnLogin sends the whole user record filled from the stored account, with id "-1". It is not a
// visitor's login, so nothing marks the connection.
TEST_F(DbCommands, OnLoginSendsTheStoredAccountOnly) {
  server.ClearRequests();
  std::u16string message;
  ASSERT_TRUE(client.OnLogin(message));
  Request login = Sent(u"login");
  EXPECT_EQ(login.Names(), kUser);
  EXPECT_EQ(login.Get(u"username"), SocketXmlTest::kWebUser);
  EXPECT_EQ(login.Get(u"password"), SocketXmlTest::kWebPassword);
  EXPECT_EQ(login.Get(u"id"), u"-1");
  EXPECT_FALSE(client.TakeVisitorLogin());
}

// A connection the server closes unanswered (as it closes a newcomer at
// its maximum) is made again for the stored account's login, a few times;
// an answered refusal is final.
TEST_F(DbCommands, OnLoginTriesNewConnectionsWhileTheServerClosesThemUnanswered) {
  // Two unanswered logins followed by an answered one give three "login" requests and success.
  // With five dropped, the client gives up after its fifth attempt with the network error. A
  // refused password is answered, so only one attempt is made.
  std::u16string message;
  client.Disconnect();
  server.ClearRequests();
  server.DropNext(u"login", 2);
  ASSERT_TRUE(client.OnLogin(message)) << ToUtf8(message);
  EXPECT_EQ(server.Count(u"login"), 3);

  client.Disconnect();
  server.ClearRequests();
  server.DropNext(u"login", 5);
  EXPECT_FALSE(client.OnLogin(message));
  EXPECT_EQ(message, u"Receive network data failed.");
  EXPECT_EQ(server.Count(u"login"), 5);

  client.Disconnect();
  server.ClearRequests();
  // Changes the stored account's password so the server answers with a refusal instead of dropping
  // the connection.
  client.SetPassword(u"not-the-password");
  EXPECT_FALSE(client.OnLogin(message));
  EXPECT_EQ(server.Count(u"login"), 1);
}

// Logging in a record other than the stored account is sent without "remote_addr" when the address
// is empty. It marks the connection even when refused; TakeVisitorLogin reports the mark once and
// clears it, so the second call returns false.
TEST_F(DbCommands, VisitorLoginMarksTheConnectionAndIsNotRetried) {
  CUserItem visitor;
  visitor.SetUsername(u"tom");
  visitor.SetPassword(u"bad");
  std::u16string message;
  EXPECT_FALSE(client.Login(u"", visitor, message));
  EXPECT_EQ(message, u"The password incorrect when the user tom logging.");
  EXPECT_FALSE(Sent(u"login").Has(u"remote_addr"));
  EXPECT_TRUE(client.TakeVisitorLogin());
  EXPECT_FALSE(client.TakeVisitorLogin());
}

// A visitor's login checked with "visitor_login" leaves the connection the
// stored account's: nothing marks it for the pool to close. On a session
// the server has forgotten it logs in with the stored account and goes
// once more, as a change does.
TEST_F(DbCommands, VisitorLoginKeepsTheConnectionAndGoesAgainAfterTheReLogin) {
  // The server forgets the session, so the first "visitor_login" goes unrecognised. The client
  // then sends one "login" with the stored account and resends "visitor_login", giving two of
  // those and one login, with the resend last.
  CUserItem visitor;
  visitor.SetUsername(u"tom");
  visitor.SetPassword(u"bad");
  std::u16string message;
  server.ForgetSessions();
  EXPECT_FALSE(client.VisitorLogin(u"", visitor, message));
  EXPECT_EQ(message, u"The password incorrect when the user tom logging.");
  EXPECT_EQ(server.Count(u"visitor_login"), 2);
  EXPECT_EQ(server.Count(u"login"), 1);
  const std::vector<Request> requests = server.Requests();
  ASSERT_FALSE(requests.empty());
  EXPECT_EQ(requests.back().command, u"visitor_login");
  EXPECT_FALSE(requests.back().Has(u"remote_addr"));
  EXPECT_FALSE(client.TakeVisitorLogin());
}

// An empty id list returns true without any request, but both outputs are still emptied of what
// they held.
TEST_F(DbCommands, GetTalksWithoutIdsSendsNothing) {
  CQorvArray<int64_t> ids;
  CQorvArray<CTalkItem*> talks;
  talks.Add(new CTalkItem());
  CQorvIdObjectMap<CUserItem*> users;
  users.Set(1, new CUserItem());
  std::u16string message = u"old";
  EXPECT_TRUE(client.GetTalks(ids, true, 1, talks, users, message));
  EXPECT_EQ(talks.Count(), 0);
  EXPECT_EQ(users.Count(), 0);
  EXPECT_TRUE(server.Requests().empty());
}

// Handlers that answer with fixed attributes and children.
SocketXmlTest::Handler Answer(std::vector<std::pair<std::u16string, std::u16string>> attributes,
                              std::vector<std::u16string> children = {}, bool result = true,
                              std::u16string message = u"") {
  // The lambda captures copies of the arguments, so the handler stays valid after Answer returns.
  // Children get ids 1, 2, 3… in order, and each child's username is its element name, so {talk,
  // user, talk} gives talk 1, user 2, talk 3.
  return [=](const Request&, const tinyxml2::XMLElement*, tinyxml2::XMLElement* response,
             std::u16string& out) {
    for (const auto& attribute : attributes) {
      XmlSetAttr(response, attribute.first, attribute.second);
    }
    int id = 0;
    for (const std::u16string& child : children) {
      tinyxml2::XMLElement* element = nullptr;
      XmlAddChild(response, child, element);
      XmlSetAttr(element, u"id", FromUtf8(std::to_string(++id)));
      XmlSetAttr(element, u"username", child);
    }
    out = message;
    return result;
  };
}

// The ids answer "12,7,-1,30" becomes three ids: -1 is not kept, and the 99 added beforehand is
// cleared. "5000000000" is read as a whole 64-bit count. With no "added_talk_id" in the default
// answer, the output is set to -1.
TEST_F(DbCommands, IdsAndLargeNumbersAreReadWhole) {
  server.SetHandler(u"get_last_talk_ids", Answer({{u"ids", u"12,7,-1,30"}}));
  server.SetHandler(u"set_all_articles_parsed", Answer({{u"update_count", u"5000000000"}}));
  std::u16string message;
  CQorvArray<int64_t> ids;
  ids.Add(99);
  ASSERT_TRUE(client.GetLastTalkIds(1, 10, ids, message));
  ASSERT_EQ(ids.Count(), 3);
  EXPECT_EQ(ids.GetAt(0), 12);
  EXPECT_EQ(ids.GetAt(1), 7);
  EXPECT_EQ(ids.GetAt(2), 30);

  int64_t count = -5;
  ASSERT_TRUE(client.SetAllArticlesParsed(u"", true, count, message));
  EXPECT_EQ(count, 5000000000LL);

  int64_t added = 0;
  ASSERT_TRUE(client.AskAndWriteAnswers(u"q", -1, 1, 2, added, message));
  EXPECT_EQ(added, -1);  // missing
  server.SetHandler(u"search_favoriate_articles_and_write_to_talk",
                    Answer({{u"added_talk_id", u"3000000000"}}));
  ASSERT_TRUE(client.AskAndWriteAnswers(u"q", -1, 1, 2, added, message));
  EXPECT_EQ(added, 3000000000LL);
}

// get_talks children are talk 1, user 2, talk 3 and other 4, so the talks hold ids 1 and 3, the
// map holds user 2, and the "other" element is read into neither.
TEST_F(DbCommands, TalkListsSortChildrenByName) {
  server.SetHandler(u"get_talks", Answer({}, {u"talk", u"user", u"talk", u"other"}));
  server.SetHandler(u"get_talks_by_username",
                    Answer({{u"sum_count", u"12"}, {u"page_index", u"1"}}, {u"user", u"talk"}));
  CQorvArray<int64_t> ids;
  ids.Add(1);
  CQorvArray<CTalkItem*> talks;
  CQorvIdObjectMap<CUserItem*> users;
  std::u16string message;
  ASSERT_TRUE(client.GetTalks(ids, false, 1, talks, users, message));
  ASSERT_EQ(talks.Count(), 2);
  EXPECT_EQ(talks.GetAt(0)->GetId(), 1);
  EXPECT_EQ(talks.GetAt(1)->GetId(), 3);
  ASSERT_EQ(users.Count(), 1);
  ASSERT_NE(users.Get(2), nullptr);
  EXPECT_EQ(users.Get(2)->GetUsername(), u"user");

  CQorvPager pager;
  // For {user, talk}, the user gets id 1 and the talk id 2; the earlier two talks and user are
  // replaced. The pager takes sum_count 12 and page_index 1 from the answer's root.
  ASSERT_TRUE(client.GetTalksByUsername(u"a", u"b", false, 1, pager, talks, users, message));
  EXPECT_EQ(talks.Count(), 1);  // emptied first
  EXPECT_EQ(users.Count(), 1);
  EXPECT_EQ(pager.GetSumCount(), 12);
  EXPECT_EQ(pager.GetPageIndex(), 1);
  talks.FreeAll();
}

// Two "item" children become users with ids 1 and 2, and the pager is then read from the root.
// get_users_to_map with an empty id list still sends its request, unlike GetTalks, and reads all
// three children into the map.
TEST_F(DbCommands, ListsReadEveryChildElementThenThePager) {
  server.SetHandler(u"get_users",
                    Answer({{u"page_index", u"0"}, {u"count_per_page", u"2"},
                            {u"sum_count", u"5"}},
                           {u"item", u"item"}));
  server.SetHandler(u"get_users_to_map", Answer({}, {u"item", u"item", u"item"}));
  CQorvPager pager;
  pager.SetCountPerPage(2);
  CQorvArray<CUserItem*> users;
  std::u16string message;
  ASSERT_TRUE(client.GetUsers(u"", pager, users, message));
  ASSERT_EQ(users.Count(), 2);
  EXPECT_EQ(users.GetAt(1)->GetId(), 2);
  EXPECT_EQ(pager.GetSumCount(), 5);
  users.FreeAll();

  CQorvArray<int64_t> ids;
  CQorvIdObjectMap<CUserItem*> map;
  ASSERT_TRUE(client.GetUsersToMap(ids, map, message));
  EXPECT_EQ(map.Count(), 3);
}

// On a refused answer, list outputs are emptied and the pager is not read, so the sum stays 0
// despite the answer's 5. A record passed in keeps its own fields. The added talk id becomes -1
// even though the answer carried 4.
TEST_F(DbCommands, FailedCallsLeaveEmptiedOutputsEmptyAndOthersUntouched) {
  server.SetHandler(u"get_users", Answer({{u"sum_count", u"5"}}, {u"item"}, false, u"Denied."));
  server.SetHandler(u"read_article", Answer({{u"title", u"new"}}, {}, false, u"Missing."));
  server.SetHandler(u"search_favoriate_articles_and_write_to_talk",
                    Answer({{u"added_talk_id", u"4"}}, {}, false, u"No."));
  CQorvPager pager;
  CQorvArray<CUserItem*> users;
  users.Add(new CUserItem());
  std::u16string message;
  EXPECT_FALSE(client.GetUsers(u"", pager, users, message));
  EXPECT_EQ(message, u"Denied.");
  EXPECT_EQ(users.Count(), 0);
  EXPECT_EQ(pager.GetSumCount(), 0);

  CArticleItem article;
  article.SetTitle(u"mine");
  EXPECT_FALSE(client.ReadArticle(1, article, message));
  EXPECT_EQ(message, u"Missing.");
  EXPECT_EQ(article.GetTitle(), u"mine");

  int64_t added = 9;
  EXPECT_FALSE(client.AskAndWriteAnswers(u"q", 1, 2, 3, added, message));
  EXPECT_EQ(added, -1);
}

// The client builds and reads its commands in documents it keeps between
// them: a large answer, a large request, an exchange that fails and small
// ones before and after each leave nothing in the next command's request or
// answer.
TEST_F(DbCommands, KeptDocumentsCarryNothingFromOneCommandToTheNext) {
  // Six hundred children make a large answer. The loop runs twice so the second round uses
  // documents the client kept from the first.
  std::vector<std::u16string> many(600, u"item");
  server.SetHandler(u"get_users", Answer({{u"sum_count", u"600"}}, many));
  server.SetHandler(u"read_article", Answer({{u"title", u"read"}, {u"id", u"5"}}));
  server.SetHandler(u"search_favoriate_articles_and_write_to_talk",
                    Answer({{u"added_talk_id", u"77"}}));
  server.SetHandler(u"get_last_talk_ids", Answer({{u"ids", u"3,4"}}));
  std::u16string message;
  CQorvPager pager;
  CQorvArray<CUserItem*> users;
  int64_t added = -1;
  CArticleItem article;
  CQorvArray<int64_t> ids;
  for (int round = 0; round < 2; ++round) {
    server.ClearRequests();
    ASSERT_TRUE(client.GetUsers(u"", pager, users, message)) << ToUtf8(message);
    EXPECT_EQ(users.Count(), 600);
    EXPECT_EQ(pager.GetSumCount(), 600);
    users.FreeAll();

    server.ClearRequests();
    // A non-ASCII question must encode and decode through the kept documents without leaving extra
    // attributes behind.
    ASSERT_TRUE(client.AskAndWriteAnswers(u"\u673A\u5668\u4EBA?", -1, 2, 3, added, message));
    EXPECT_EQ(added, 77);
    EXPECT_EQ(Sent().Names(), Names({u"question", u"ask_id", u"from_user_id", u"to_user_id"}));

    // Answers that never come (the resend too): the call fails and its
    // outputs stay empty.
    server.DropNext(u"get_users", 2);
    // Both the answer and its resend are dropped, so the call fails, and the users array stays
    // empty rather than holding a partial list.
    EXPECT_FALSE(client.GetUsers(u"", pager, users, message));
    EXPECT_EQ(users.Count(), 0);
    users.FreeAll();

    // On the new connection it goes out before the login and again after.
    server.ClearRequests();
    ASSERT_TRUE(client.ReadArticle(5, article, message));
    EXPECT_EQ(article.GetTitle(), u"read");
    EXPECT_EQ(server.Requests().back().Names(), Names({u"id", u"convert_keywords"}));

    // A large request, then a small one.
    CTalkItem talk;
    // A request of over 200000 characters, ending in a non-ASCII one. The handler echoes only the
    // first three characters, so reading back "xxx" shows the answer's content replaced the long
    // text.
    talk.SetContent(std::u16string(200000, u'x') + u"\u4E2D");
    server.SetHandler(u"add_talk", [](const Request& request, const tinyxml2::XMLElement*,
                                      tinyxml2::XMLElement* response, std::u16string&) {
      XmlSetAttr(response, u"content", request.Get(u"content").substr(0, 3));
      XmlSetAttr(response, u"id", u"8");
      return true;
    });
    ASSERT_TRUE(client.AddTalk(false, talk, message)) << ToUtf8(message);
    EXPECT_EQ(talk.GetContent(), u"xxx");
    EXPECT_EQ(talk.GetId(), 8);
    server.ClearRequests();
    ASSERT_TRUE(client.GetLastTalkIds(1, 2, ids, message));
    EXPECT_EQ(ids.Count(), 2);
    EXPECT_EQ(Sent().Names(), Names({u"user_id", u"max_count"}));
  }
  // The client's document shelf must hold at least one kept document but no more than its
  // configured maximum.
  const size_t kept = client.GetDocumentShelf().KeptCount();
  EXPECT_GT(kept, 0u);
  EXPECT_LE(kept, kQorvKeptDocuments);
}

// "user_not_exist" is read even when the answer's result is false, and the server's message is
// passed through. A later successful answer resets the flag to false.
TEST_F(DbCommands, UserNotExistIsReadAlsoFromAFailedAnswer) {
  server.SetHandler(u"read_user_by_username",
                    Answer({{u"user_not_exist", u"true"}}, {}, false, u"User tom not exist."));
  CUserItem user;
  bool notExist = false;
  std::u16string message;
  EXPECT_FALSE(client.ReadUserByUsername(u"tom", user, notExist, message));
  EXPECT_TRUE(notExist);
  EXPECT_EQ(message, u"User tom not exist.");

  server.SetHandler(u"read_user_by_username", Answer({{u"username", u"tom"}, {u"id", u"4"}}));
  EXPECT_TRUE(client.ReadUserByUsername(u"tom", user, notExist, message));
  EXPECT_FALSE(notExist);
  EXPECT_EQ(user.GetId(), 4);
}

// A record sent with its binary data comes back as the server stored it.
TEST_F(DbCommands, RecordsTravelWithTheirDataAndComeBackAsStored) {
  // The handler reads the request's root into a fresh article, assigns id 77 and writes it back,
  // so the client's record is refilled from exactly what the server parsed.
  server.SetHandler(u"add_article", [](const Request&, const tinyxml2::XMLElement* root,
                                       tinyxml2::XMLElement* response, std::u16string&) {
    CArticleItem stored;
    stored.ReadXml(root);
    stored.SetId(77);
    return stored.WriteXml(response);
  });
  CArticleItem article;
  article.SetTitle(u"Title é");
  CQorvSerializationStream* data = article.NewBlobData();
  ASSERT_NE(data, nullptr);
  // The blob bytes include a NUL and 0xff, so matching bytes after the round trip show the binary
  // data was not truncated or re-encoded as text.
  const char bytes[] = {'\0', '\x01', '\xff', 'x'};
  data->Write(bytes, sizeof bytes);
  std::u16string message;
  ASSERT_TRUE(client.AddArticle(article, message));
  EXPECT_EQ(article.GetId(), 77);
  EXPECT_EQ(article.GetTitle(), u"Title é");
  ASSERT_TRUE(article.HasBlobData());
  EXPECT_EQ(std::string(reinterpret_cast<char*>(article.GetBlobData()->data),
                        article.GetBlobData()->size),
            std::string(bytes, sizeof bytes));
}

// A user record comes back as stored but keeps the password digest it was
// sent with, whether the answer leaves "password" empty or holds the
// server's stored form: the record can log in right after "add_user".
TEST_F(DbCommands, UserRecordsReadBackKeepTheSentPassword) {
  // The account is registered on the server so the Login at the end of each case can succeed with
  // this digest.
  const std::u16string digest = u"92eb5ffee6ae2fec3ad71c777531578f";
  server.AddAccount(u"tom", digest);
  struct Case {
    const char16_t* name;
    const char16_t* answeredPassword;  // null: written without a password
  };
  const Case cases[] = {{u"without password", nullptr},
                        {u"with the stored form", u"$argon2id$v=19$m=4096,t=2,p=1$c2FsdA$aGFzaA"}};
  for (const Case& item : cases) {
    SCOPED_TRACE(ToUtf8(item.name));
    // Both handlers capture item by reference; they are replaced on each outer iteration before
    // any call uses them.
    for (const char16_t* command : {u"add_user", u"update_user"}) {
      server.SetHandler(command, [&](const Request&, const tinyxml2::XMLElement* root,
                                     tinyxml2::XMLElement* response, std::u16string&) {
        CUserItem stored;
        stored.ReadXml(root);
        stored.SetId(21);
        stored.SetStringPurviews(u"$TLK;");
        if (item.answeredPassword == nullptr) {
          return stored.WriteXmlWithoutPassword(response);
        }
        stored.SetPassword(item.answeredPassword);
        return stored.WriteXml(response);
      });
    }
    CUserItem user;
    user.SetUsername(u"tom");
    user.SetNickname(u"Tom");
    user.SetPassword(digest);
    std::u16string message;
    ASSERT_TRUE(client.AddUser(user, message)) << ToUtf8(message);
    EXPECT_EQ(user.GetId(), 21);
    EXPECT_EQ(user.GetStringPurviews(), u"$TLK;");
    // The answer either omits the password or carries a different stored form, yet the record
    // keeps the digest it sent.
    EXPECT_EQ(user.GetPassword(), digest);
    ASSERT_TRUE(client.UpdateUser(user, message)) << ToUtf8(message);
    EXPECT_EQ(user.GetPassword(), digest);

    server.ClearRequests();
    ASSERT_TRUE(client.Login(u"", user, message)) << ToUtf8(message);
    EXPECT_EQ(Sent(u"login").Get(u"password"), digest);
    EXPECT_EQ(user.GetPassword(), digest);
    EXPECT_EQ(user.GetUsername(), u"tom");
    // Logging in this record marks the connection as a visitor's; the mark is taken and the stored
    // account logged in again before the next case.
    client.TakeVisitorLogin();
    ASSERT_TRUE(client.OnLogin(message)) << ToUtf8(message);
  }
}

TEST_F(DbCommands, UploadAndDownloadCarryBytesExactly) {
  std::string file;
  // 3000 bytes of i * 7 truncated to char wrap around many byte values, including ones that are
  // not valid text. The handler base64-decodes the request text to compare it with the original.
  for (int i = 0; i < 3000; ++i) {
    file += static_cast<char>(i * 7);
  }
  std::string received;
  server.SetHandler(u"upload_articles", [&](const Request& request, const tinyxml2::XMLElement*,
                                            tinyxml2::XMLElement* response, std::u16string&) {
    CQorvSerializationStream encoded;
    CQorvSerializationStream decoded;
    std::string text = ToUtf8(request.text);
    encoded.WriteBytes(text.data(), static_cast<int32_t>(text.size()));
    const int32_t cancel = 0;
    if (g_QorvDllKnl->Base64DecodeStream(&encoded, &decoded, &cancel)) {
      received.assign(reinterpret_cast<char*>(decoded.data), decoded.size);
    }
    XmlSetAttr(response, u"sum_count", u"3");
    XmlSetAttr(response, u"upload_count", u"2");
    XmlSetAttr(response, u"duplicated_count", u"1");
    return true;
  });
  CQorvSerializationStream stream;
  stream.WriteBytes(file.data(), static_cast<int32_t>(file.size()));
  // Preset to -1 so each count is seen to be written from the answer.
  int32_t sum = -1, uploaded = -1, duplicated = -1;
  std::u16string message;
  ASSERT_TRUE(client.UploadArticles(stream, 1, 2, sum, uploaded, duplicated, message));
  EXPECT_EQ(received, file);
  EXPECT_EQ(sum, 3);
  EXPECT_EQ(uploaded, 2);
  EXPECT_EQ(duplicated, 1);

  const std::u16string tree = u"<articles><article title=\"Ünïcode\"/></articles>";
  server.SetHandler(u"download_articles", [&](const Request&, const tinyxml2::XMLElement*,
                                              tinyxml2::XMLElement* response, std::u16string&) {
    return XmlSetText(response, tree);
  });
  CQorvSerializationStream out;
  // Prefilled output shows the download appends the answer's text as UTF-8 rather than replacing
  // the stream.
  out.WriteBytes("head:", 5);
  ASSERT_TRUE(client.DownloadArticles(1, 2, out, message));
  EXPECT_EQ(std::string(reinterpret_cast<char*>(out.data), out.size), "head:" + ToUtf8(tree));

  // An answer with no text fails with "Invalid response data."
  server.SetHandler(u"download_articles", Answer({}));
  EXPECT_FALSE(client.DownloadArticles(1, 2, out, message));
  EXPECT_EQ(message, u"Invalid response data.");
}

// A download read in parts: each answer's text appended in turn until one
// says no more follows, each awaited as long as a part may wait for its
// turn on the server (the default receive time-out far shorter here); a
// part refused (the server lost the download) fails the download with the
// server's message.
TEST_F(DbCommands, ADownloadIsReadInPartsEachAwaitedAsItsTurnMayTake) {
  // A 300 ms receive time-out for ordinary commands and 60 s for download parts. Part 1's 1500 ms
  // delay would fail under the ordinary time-out, so success shows parts use the longer one.
  CQorvSocketXmlTimeouts timeouts = SocketXmlTest::FastTimeouts();
  timeouts.receiveMs = 300;
  timeouts.downloadReceiveMs = 60000;
  client.SetTimeouts(timeouts);
  const std::u16string pieces[] = {u"<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<articles>",
                                   u"\n    <article title=\"\u00dcn\u00efcode\"/>",
                                   u"\n</articles>\n"};
  // As the database server does: a part after the first only on the
  // connection that began the download.
  std::mutex lock;
  std::vector<std::u16string> asked;
  int32_t refusedPart = -1;
  int32_t began = 0;
  server.SetHandler(u"download_articles", [&](const Request& request, const tinyxml2::XMLElement*,
                                              tinyxml2::XMLElement* response,
                                              std::u16string& message) {
    // A request without "part" counts as part 0.
    const int32_t part = request.Has(u"part") ? std::stoi(ToUtf8(request.Get(u"part"))) : 0;
    {
      // The handler shares state with the test body under one mutex, so refusedPart and began are
      // read and set under the lock.
      std::lock_guard<std::mutex> hold(lock);
      asked.push_back(request.Get(u"part"));
      if (part == 0) {
        began = request.connection;
      }
      // A part is refused when it equals refusedPart, or when it comes on a connection other than
      // the one whose part 0 began the download.
      if (part == refusedPart || request.connection != began) {
        message = u"The download was interrupted.";
        return false;
      }
    }
    if (part == 1) {
      // Five times the default receive time-out in the queue.
      std::this_thread::sleep_for(std::chrono::milliseconds(1500));
    }
    XmlSetText(response, pieces[part]);
    // "more" is true after parts 0 and 1 and false after part 2, which ends the download with
    // three appended pieces.
    XmlSetAttrBool(response, u"more", part < 2);
    return true;
  });
  CQorvSerializationStream out;
  std::u16string message;
  ASSERT_TRUE(client.DownloadArticles(1, 2, out, message)) << ToUtf8(message);
  EXPECT_EQ(std::string(reinterpret_cast<char*>(out.data), out.size),
            ToUtf8(pieces[0] + pieces[1] + pieces[2]));
  {
    std::lock_guard<std::mutex> hold(lock);
    EXPECT_EQ(asked, (std::vector<std::u16string>{u"0", u"1", u"2"}));
    // Set under the lock before the second download, so that download's part 2 is refused and the
    // whole call fails with the server's message.
    refusedPart = 2;
  }
  EXPECT_FALSE(client.DownloadArticles(1, 2, out, message));
  EXPECT_EQ(message, u"The download was interrupted.");
}

// The answer's text becomes the HTML. An answer without text still succeeds but empties the
// output, replacing "old".
TEST_F(DbCommands, RobotsHtmlIsTheAnswersText) {
  server.SetHandler(u"get_robots_html", [](const Request&, const tinyxml2::XMLElement*,
                                           tinyxml2::XMLElement* response, std::u16string&) {
    return XmlSetText(response, u"<b>Ann</b>");
  });
  std::u16string html = u"old";
  std::u16string message;
  ASSERT_TRUE(client.GetRobotsHtml(u"", -1, -1, html, message));
  EXPECT_EQ(html, u"<b>Ann</b>");
  server.SetHandler(u"get_robots_html", Answer({}));
  ASSERT_TRUE(client.GetRobotsHtml(u"", -1, -1, html, message));
  EXPECT_EQ(html, u"");
}

// Status and options are read from the answer's root attributes; "6000000000" checks that the
// database size is read as a 64-bit value.
TEST_F(DbCommands, StatusAndOptionsAreReadFromTheRoot) {
  server.SetHandler(u"get_server_status",
                    Answer({{u"db_version", u"3"}, {u"db_size", u"6000000000"},
                            {u"parse_article_running", u"true"}}));
  server.SetHandler(u"get_option",
                    Answer({{u"company_name", u"Qorv"}, {u"default_robot", u"Ann"}}));
  CRobotServerStatusItem status;
  COptionItem option;
  std::u16string message;
  ASSERT_TRUE(client.GetServerStatus(status, message));
  EXPECT_EQ(status.m_dbVersion, 3);
  EXPECT_EQ(status.m_dbSize, 6000000000LL);
  EXPECT_TRUE(status.m_parseArticleRunning);
  ASSERT_TRUE(client.GetOption(option, message));
  EXPECT_EQ(option.GetCompanyName(), u"Qorv");
  EXPECT_EQ(option.GetDefaultRobot(), u"Ann");
}

}  // namespace
