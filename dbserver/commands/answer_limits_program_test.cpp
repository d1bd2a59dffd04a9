// What the running database server answers to whom, and how much: another
// user's record as its public view unless the session manages users (or
// reads its own), list pages bounded for sessions without the list's
// purview, and the memory answers being built hold together bounded by
// "DbServerAnswerMegabytes".
#include <gtest/gtest.h>

#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "dbserver/commands/command_context.h"
#include "dbserver/commands/db_server_test_support.h"
#include "foundation/stream.h"
#include "foundation/strings.h"

using DbServerTest::RunningServerTest;

namespace {

class AnswerLimitsTest : public RunningServerTest {
protected:
  static int32_t Children(const tinyxml2::XMLElement* root, const char* name) {
    int32_t count = 0;
    for (auto* child = root->FirstChildElement(name); child != nullptr;
         child = child->NextSiblingElement(name)) {
      ++count;
    }
    return count;
  }

  // An account with every field of its record filled; its id.
  int64_t AddAccount(const std::u16string& name, const std::u16string& purviews) {
    CUserItem user;
    user.SetUsername(name);
    user.SetPassword(DbServerTest::Digest(name + u"-pass"));
    user.SetStringPurviews(purviews);
    user.SetNickname(name + u" nick");
    user.SetSignature(name + u" sig");
    user.SetCitizenID(u"ID-" + name);
    user.SetGender(2);
    user.SetBirthday(30000);
    user.SetIM(u"im-" + name);
    user.SetTel(u"tel-" + name);
    user.SetMobile(u"mobile-" + name);
    user.SetEmail(name + u"@example.com");
    user.SetAddr(u"addr of " + name);
    user.SetJob(u"job of " + name);
    user.SetCompanyName(u"company of " + name);
    user.SetRemark(u"intro of " + name);
    EXPECT_TRUE(admin.AddUser(user, message)) << ToUtf8(message);
    return user.GetId();
  }
  void Login(CRobotSocketClient& client, const std::u16string& name) {
    DbServerTest::Account(client, server, name, name + u"-pass");
  }

  // Question-and-answer pairs uploaded by the administrator into the root
  // class, each answer of the length given.
  void UploadPairs(int32_t count, size_t answerLength) {
    std::string text;
    for (int32_t i = 0; i < count; ++i) {
      text += "Q:question number " + std::to_string(i) + "\nA:" + std::string(answerLength, 'x') +
              std::to_string(i) + "\n";
    }
    CQorvSerializationStream file;
    ASSERT_TRUE(file.WriteBytes(text.data(), static_cast<int32_t>(text.size())));
    int32_t sum = 0, uploaded = 0, duplicated = 0;
    ASSERT_TRUE(admin.UploadArticles(file, -1, -1, sum, uploaded, duplicated, message))
        << ToUtf8(message);
    ASSERT_EQ(uploaded, count);
  }

  // "get_child_articles" of the root class: the answer's root.
  tinyxml2::XMLElement* ChildArticles(CRobotSocketClient& client, CQorvTinyXmlDoc& response,
                                      int32_t pageIndex, int32_t countPerPage) {
    return Raw(client, u"get_child_articles", response, [&](tinyxml2::XMLElement* root) {
      XmlSetAttrInt(root, u"page_index", pageIndex);
      XmlSetAttrInt(root, u"count_per_page", countPerPage);
    });
  }
  // "search_articles" for the words every uploaded pair's title holds.
  tinyxml2::XMLElement* SearchPairs(CRobotSocketClient& client, CQorvTinyXmlDoc& response,
                                    int32_t pageIndex, int32_t countPerPage) {
    return Raw(client, u"search_articles", response, [&](tinyxml2::XMLElement* root) {
      XmlSetAttr(root, u"keywords", u"question number");
      XmlSetAttrInt(root, u"page_index", pageIndex);
      XmlSetAttrInt(root, u"count_per_page", countPerPage);
    });
  }

  // Talks the visitor "plain" sent the receiver, stored by the
  // administrator: the text followed by the talk's number. Plain's id.
  int64_t AddVisitorTalks(int64_t toId, int32_t count, const std::u16string& text) {
    CUserItem plainUser;
    bool notExist = false;
    EXPECT_TRUE(plain.ReadUserByUsername(u"plain", plainUser, notExist, message));
    for (int32_t i = 0; i < count; ++i) {
      CTalkItem talk;
      talk.SetFromId(plainUser.GetId());
      talk.SetToId(toId);
      talk.SetContent(text + FromUtf8(std::to_string(i)));
      EXPECT_TRUE(admin.AddTalk(false, talk, message)) << ToUtf8(message);
    }
    return plainUser.GetId();
  }

  // The article elements of an article file's document in order: each
  // one's depth below the root, attributes and text, one line each.
  static std::vector<std::string> ArticleLines(const std::string& xml) {
    std::vector<std::string> lines;
    tinyxml2::XMLDocument document;
    if (document.Parse(xml.data(), xml.size()) != tinyxml2::XML_SUCCESS ||
        document.RootElement() == nullptr ||
        std::string(document.RootElement()->Name()) != "articles") {
      lines.push_back("not an article file");
      return lines;
    }
    std::function<void(const tinyxml2::XMLElement*, int)> walk =
        [&](const tinyxml2::XMLElement* parent, int depth) {
          for (auto* article = parent->FirstChildElement(); article != nullptr;
               article = article->NextSiblingElement()) {
            std::string line = std::to_string(depth) + " " + article->Name();
            for (auto* a = article->FirstAttribute(); a != nullptr; a = a->Next()) {
              line += std::string(" ") + a->Name() + "=" + a->Value();
            }
            line += std::string(" text=") + (article->GetText() ? article->GetText() : "");
            lines.push_back(line);
            walk(article, depth + 1);
          }
        };
    walk(document.RootElement(), 0);
    return lines;
  }

  // An answered page of 150 rows: its rows and its pager.
  static void ExpectPage(const tinyxml2::XMLElement* answer, int32_t rows, int32_t pageIndex,
                         int32_t countPerPage) {
    ASSERT_NE(answer, nullptr);
    ASSERT_TRUE(XmlGetAttrBool(answer, u"_result")) << ToUtf8(Attr(answer, u"_msg"));
    EXPECT_EQ(Children(answer, "item"), rows);
    EXPECT_EQ(XmlGetAttrInt(answer, u"page_index", -1), pageIndex);
    EXPECT_EQ(XmlGetAttrInt(answer, u"count_per_page", -1), countPerPage);
    EXPECT_EQ(XmlGetAttrInt(answer, u"sum_count", -1), 150);
  }

  std::u16string message;
};

// Which fields of another user's record each class of reader gets: what the
// public user page shows (the profile's fields) goes to anyone, the rest
// only to the owner and the users purview, the password digest to nobody.
TEST_F(AnswerLimitsTest, AnotherUsersPrivateFieldsGoOnlyToItsOwnerAndToTheUsersPurview) {
  const int64_t carolId = AddAccount(u"carol", u"");
  const int64_t robbyId = AddAccount(u"robby", u"$RBT;");
  AddAccount(u"talker", u"$TLK;");
  AddAccount(u"keeper", u"$USR;");
  CRobotSocketClient carol, talker, keeper;
  Login(carol, u"carol");
  Login(talker, u"talker");
  Login(keeper, u"keeper");

  // The fields of carol's record: public (any reader, as the public user
  // page shows them) or private.
  enum Kind { kPublic, kPrivate };
  struct Field {
    const char16_t* attribute;
    const char16_t* stored;  // as carol's record holds it; robby's says "robby"
    Kind kind;
    const char16_t* hidden;  // what a reader gets instead
  };
  const Field fields[] = {
      {u"username", u"carol", kPublic, u""},
      {u"nickname", u"carol nick", kPublic, u""},
      {u"remark", u"intro of carol", kPublic, u""},
      {u"addr", u"addr of carol", kPublic, u""},
      {u"im", u"im-carol", kPublic, u""},
      {u"tel", u"tel-carol", kPublic, u""},
      {u"mobile", u"mobile-carol", kPublic, u""},
      {u"email", u"carol@example.com", kPublic, u""},
      {u"citizen_id", u"ID-carol", kPrivate, u""},
      {u"signature", u"carol sig", kPrivate, u""},
      {u"job", u"job of carol", kPrivate, u""},
      {u"company_name", u"company of carol", kPrivate, u""},
      {u"gender", u"2", kPrivate, u"0"},
      {u"birthday", u"30000", kPrivate, u"0"},
  };
  auto robbyValue = [](std::u16string text) {
    for (size_t at = text.find(u"carol"); at != std::u16string::npos; at = text.find(u"carol")) {
      text.replace(at, 5, u"robby");
    }
    return text;
  };

  struct Reader {
    const char* who;
    CRobotSocketClient* client;
    bool carolWhole;  // reads carol's record whole
    bool robbyWhole;  // and the robot's
  };
  const Reader readers[] = {
      {"carol herself", &carol, true, false},
      {"the users purview", &keeper, true, true},
      {"the administrator", &admin, true, true},
      {"a visitor", &plain, false, false},
      {"the talks purview alone", &talker, false, false},
  };
  for (const Reader& reader : readers) {
    SCOPED_TRACE(reader.who);
    for (const char16_t* name : {u"carol", u"robby"}) {
      const bool robot = std::u16string(name) == u"robby";
      SCOPED_TRACE(ToUtf8(name));
      CQorvTinyXmlDoc byName;
      tinyxml2::XMLElement* one = Raw(*reader.client, u"read_user_by_username", byName,
                                      [&](auto* root) { XmlSetAttr(root, u"username", name); });
      ASSERT_NE(one, nullptr);
      ASSERT_TRUE(XmlGetAttrBool(one, u"_result")) << ToUtf8(Attr(one, u"_msg"));
      CQorvTinyXmlDoc byId;
      tinyxml2::XMLElement* map = Raw(*reader.client, u"get_users_to_map", byId, [&](auto* root) {
        XmlSetAttr(root, u"ids", FromUtf8(std::to_string(robot ? robbyId : carolId)));
      });
      ASSERT_NE(map, nullptr);
      ASSERT_NE(map->FirstChildElement("item"), nullptr) << ToUtf8(Attr(map, u"_msg"));
      const tinyxml2::XMLElement* records[] = {one, map->FirstChildElement("item")};
      for (const tinyxml2::XMLElement* record : records) {
        EXPECT_EQ(Attr(record, u"password"), u"");
        EXPECT_EQ(XmlGetAttrInt64(record, u"id", -1), robot ? robbyId : carolId);
        for (const Field& field : fields) {
          const bool whole = robot ? reader.robbyWhole : reader.carolWhole;
          const bool shown = whole || field.kind == kPublic;
          const std::u16string stored = robot ? robbyValue(field.stored) : field.stored;
          EXPECT_EQ(Attr(record, field.attribute), shown ? stored : field.hidden)
              << ToUtf8(field.attribute);
        }
        // Purviews: whole, or only whether the account is a robot.
        EXPECT_EQ(Attr(record, u"purviews"), robot ? u"$RBT;" : u"");
      }
    }
  }

  // The robot list gives every reader a robot's public fields, never its
  // private ones.
  CQorvTinyXmlDoc robots;
  tinyxml2::XMLElement* list = Raw(plain, u"get_robot_users", robots, [](auto*) {});
  ASSERT_NE(list, nullptr);
  ASSERT_EQ(Children(list, "item"), 1);
  EXPECT_EQ(Attr(list->FirstChildElement("item"), u"tel"), u"tel-robby");
  EXPECT_EQ(Attr(list->FirstChildElement("item"), u"citizen_id"), u"");

  // A talk list's users: a visitor's own talk with the robot carries the
  // visitor whole and the robot's public view; a talk manager without the
  // users purview gets carol's public view, her contacts without her
  // citizen id.
  CTalkItem talk;
  talk.SetFromId(carolId);
  talk.SetToId(robbyId);
  talk.SetContent(u"hello");
  ASSERT_TRUE(admin.AddTalk(false, talk, message)) << ToUtf8(message);
  CQorvPager pager;
  for (auto* client : {&carol, &talker}) {
    const bool own = client == &carol;
    SCOPED_TRACE(own ? "carol" : "talker");
    CQorvArray<CTalkItem*> talks;
    CQorvIdObjectMap<CUserItem*> users;
    ASSERT_TRUE(client->GetTalksByUsername(u"carol", u"", false, -1, pager, talks, users, message))
        << ToUtf8(message);
    talks.FreeAll();
    ASSERT_NE(users.Get(carolId), nullptr);
    ASSERT_NE(users.Get(robbyId), nullptr);
    EXPECT_EQ(users.Get(carolId)->GetCitizenID(), own ? u"ID-carol" : u"");
    EXPECT_EQ(users.Get(carolId)->GetTel(), u"tel-carol");
    EXPECT_EQ(users.Get(carolId)->GetEmail(), u"carol@example.com");
    EXPECT_EQ(users.Get(carolId)->GetPassword(), u"");
    EXPECT_EQ(users.Get(robbyId)->GetTel(), u"tel-robby");
    EXPECT_EQ(users.Get(robbyId)->GetCitizenID(), u"");
    users.Clear();
  }
}

// Lists read in pages: an unpaged request, or a longer page, from a session
// without the purview whose pages show the list gets pages of 100 rows
// from the first row it asked for; a holder of the purview gets what it
// asked for. The article lists and the search alike.
TEST_F(AnswerLimitsTest, UnpagedListsAreForTheirPurviewAndOthersReadPagesOf100) {
  UploadPairs(150, 10);
  const int64_t robbyId = AddAccount(u"robby", u"$RBT;");
  AddAccount(u"artist", u"$ART;");
  AddAccount(u"talker", u"$TLK;");
  CRobotSocketClient artist, talker;
  Login(artist, u"artist");
  Login(talker, u"talker");
  // 150 talks the visitor sent the robot.
  const int64_t plainId = AddVisitorTalks(robbyId, 150, u"talk ");

  struct Case {
    const char* who;
    CRobotSocketClient* client;
    int32_t pageIndex;      // as asked
    int32_t countPerPage;   // as asked; also the max_count of get_last_talk_ids
    int32_t articleRows;    // get_child_articles of the 150: rows answered
    int32_t articlePage;    // ... the answer's page index
    int32_t articlePer;     // ... and its count per page
    int32_t talkRows;       // get_talks_by_username of the visitor's 150 (-1: refused)
    int32_t lastTalkIds;    // get_last_talk_ids of the visitor
  };
  const Case cases[] = {
      // Unpaged; the second page of 120 (rows 120-149, read as rows
      // 100-149 in pages of 100); the fourth page of 40 (rows 120-149).
      {"visitor, unpaged", &plain, 0, 0, 100, 0, 100, 100, 100},
      {"visitor, second page of 120", &plain, 1, 120, 50, 1, 100, 50, 100},
      {"visitor, fourth page of 40", &plain, 3, 40, 30, 3, 40, 30, 40},
      {"articles purview, unpaged", &artist, 0, 0, 150, 0, 0, -1, 100},
      {"articles purview, second page of 120", &artist, 1, 120, 30, 1, 120, -1, 100},
      {"talks purview, unpaged", &talker, 0, 0, 100, 0, 100, 150, 150},
      {"administrator, unpaged", &admin, 0, 0, 150, 0, 0, 150, 150},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.who);
    for (const bool search : {false, true}) {
      SCOPED_TRACE(search ? "search_articles" : "get_child_articles");
      CQorvTinyXmlDoc response;
      ExpectPage(search ? SearchPairs(*c.client, response, c.pageIndex, c.countPerPage)
                        : ChildArticles(*c.client, response, c.pageIndex, c.countPerPage),
                 c.articleRows, c.articlePage, c.articlePer);
    }

    CQorvTinyXmlDoc talks;
    tinyxml2::XMLElement* answer = Raw(*c.client, u"get_talks_by_username", talks, [&](auto* root) {
      XmlSetAttr(root, u"username_from", u"plain");
      XmlSetAttrInt(root, u"page_index", c.pageIndex);
      XmlSetAttrInt(root, u"count_per_page", c.countPerPage);
    });
    ASSERT_NE(answer, nullptr);
    EXPECT_EQ(XmlGetAttrBool(answer, u"_result"), c.talkRows >= 0) << ToUtf8(Attr(answer, u"_msg"));
    if (c.talkRows >= 0) {
      EXPECT_EQ(Children(answer, "talk"), c.talkRows);
    }

    CQorvTinyXmlDoc ids;
    answer = Raw(*c.client, u"get_last_talk_ids", ids, [&](auto* root) {
      XmlSetAttrInt64(root, u"user_id", plainId);
      XmlSetAttrInt(root, u"max_count", c.countPerPage);
    });
    ASSERT_NE(answer, nullptr);
    CQorvArray<int64_t> list;
    CQorvStrings::TextToInt64Array(Attr(answer, u"ids"), list, u",");
    EXPECT_EQ(list.Count(), c.lastTalkIds);
  }

  // Users by id: a page's worth for anyone, more only with the users
  // purview.
  std::u16string many;
  for (int i = 1; i <= 101; ++i) {
    many += (i > 1 ? u"," : u"") + FromUtf8(std::to_string(i));
  }
  for (auto* client : {&plain, &admin}) {
    CQorvTinyXmlDoc response;
    tinyxml2::XMLElement* answer = Raw(*client, u"get_users_to_map", response,
                                       [&](auto* root) { XmlSetAttr(root, u"ids", many); });
    ASSERT_NE(answer, nullptr);
    EXPECT_EQ(XmlGetAttrBool(answer, u"_result"), client == &admin) << ToUtf8(Attr(answer, u"_msg"));
  }
}

// A page for a session without the purview holds at most
// kPageBytesWithoutPurview (1 MiB) of printed rows, as well as at most 100
// rows: over 150 articles of 50 KB (20 rows fit), a page that would pass it
// is answered as the longest page that begins at the row asked for and
// holds only rows that fit, its count per page dividing that row's number
// (so the client's next page begins after it); a page that fits is
// answered as asked, and a row larger than the bound alone. A holder of
// the purview gets every row. The article list, the search and the talk
// list alike.
TEST_F(AnswerLimitsTest, PagesWithoutThePurviewAreBoundedByBytesAsWellAsRows) {
  constexpr size_t kRowText = 50000;
  static_assert(20 * (kRowText + 2000) <= kPageBytesWithoutPurview &&
                21 * kRowText > kPageBytesWithoutPurview);
  UploadPairs(150, kRowText);
  AddAccount(u"artist", u"$ART;");
  CRobotSocketClient artist;
  Login(artist, u"artist");

  struct Case {
    const char* who;
    CRobotSocketClient* client;
    int32_t pageIndex, countPerPage;  // as asked
    int32_t rows, page, perPage;      // as answered
  };
  const Case cases[] = {
      {"visitor, unpaged", &plain, 0, 0, 20, 0, 20},
      {"visitor, second page of 100", &plain, 1, 100, 20, 5, 20},
      {"visitor, fourth page of 40", &plain, 3, 40, 20, 6, 20},
      {"visitor, second page of 24", &plain, 1, 24, 12, 2, 12},
      {"visitor, second page of 23 (row 23: a prime)", &plain, 1, 23, 1, 23, 1},
      {"visitor, third page of 18 (fits)", &plain, 2, 18, 18, 2, 18},
      {"visitor, last page of 20 (10 rows)", &plain, 7, 20, 10, 7, 20},
      {"articles purview, second page of 100", &artist, 1, 100, 50, 1, 100},
      {"administrator, unpaged", &admin, 0, 0, 150, 0, 0},
  };
  for (const bool search : {false, true}) {
    SCOPED_TRACE(search ? "search_articles" : "get_child_articles");
    auto list = [&](CRobotSocketClient& client, CQorvTinyXmlDoc& response, int32_t pageIndex,
                    int32_t countPerPage) {
      return search ? SearchPairs(client, response, pageIndex, countPerPage)
                    : ChildArticles(client, response, pageIndex, countPerPage);
    };
    // Every row in the list's order, as the administrator reads it.
    CQorvTinyXmlDoc whole;
    tinyxml2::XMLElement* all = list(admin, whole, 0, 0);
    ASSERT_NE(all, nullptr);
    ASSERT_EQ(Children(all, "item"), 150) << ToUtf8(Attr(all, u"_msg"));
    std::vector<int64_t> order;
    for (auto* item = all->FirstChildElement("item"); item != nullptr;
         item = item->NextSiblingElement("item")) {
      order.push_back(XmlGetAttrInt64(item, u"id", -1));
    }
    for (const Case& c : cases) {
      SCOPED_TRACE(c.who);
      CQorvTinyXmlDoc response;
      tinyxml2::XMLElement* answer = list(*c.client, response, c.pageIndex, c.countPerPage);
      ExpectPage(answer, c.rows, c.page, c.perPage);
      if (answer == nullptr) {
        continue;
      }
      // The rows of the page the pager names, in the list's order.
      const size_t first = static_cast<size_t>(c.page) * static_cast<size_t>(c.perPage);
      size_t at = first;
      for (auto* item = answer->FirstChildElement("item"); item != nullptr && at < order.size();
           item = item->NextSiblingElement("item"), ++at) {
        EXPECT_EQ(XmlGetAttrInt64(item, u"id", -1), order[at]) << "row " << at;
      }
    }
  }

  // The visitor's own talks of 50 KB: 20 of 30 on an unpaged page; the
  // talks purview's holder reads all 30.
  AddVisitorTalks(-1, 30, std::u16string(kRowText, u't'));
  for (auto* client : {&plain, &admin}) {
    CQorvTinyXmlDoc talks;
    tinyxml2::XMLElement* answer = Raw(*client, u"get_talks_by_username", talks, [&](auto* root) {
      XmlSetAttr(root, u"username_from", u"plain");
      XmlSetAttrInt(root, u"count_per_page", 0);
    });
    ASSERT_NE(answer, nullptr);
    ASSERT_TRUE(XmlGetAttrBool(answer, u"_result")) << ToUtf8(Attr(answer, u"_msg"));
    EXPECT_EQ(Children(answer, "talk"), client == &plain ? 20 : 30);
    EXPECT_EQ(XmlGetAttrInt(answer, u"count_per_page", -1), client == &plain ? 20 : 0);
  }

  // A row larger than the bound is answered, alone, in a page of its own.
  CArticleItem group;
  group.SetTitle(u"a class of large articles");
  group.SetAttributes(1 << kArticleFlagClass);
  ASSERT_TRUE(admin.AddArticle(group, message)) << ToUtf8(message);
  for (int i = 0; i < 2; ++i) {
    CArticleItem large;
    large.SetParentId(group.GetId());
    large.SetTitle(u"large article " + FromUtf8(std::to_string(i)));
    large.SetContent(std::u16string(kPageBytesWithoutPurview + 1000, u'b'));
    ASSERT_TRUE(admin.AddArticle(large, message)) << ToUtf8(message);
  }
  CQorvTinyXmlDoc big;
  tinyxml2::XMLElement* answer = Raw(plain, u"get_child_articles", big, [&](auto* root) {
    XmlSetAttrInt64(root, u"id", group.GetId());
  });
  ASSERT_NE(answer, nullptr);
  EXPECT_TRUE(XmlGetAttrBool(answer, u"_result")) << ToUtf8(Attr(answer, u"_msg"));
  EXPECT_EQ(Children(answer, "item"), 1);
  EXPECT_EQ(XmlGetAttrInt(answer, u"count_per_page", -1), 1);
  EXPECT_EQ(XmlGetAttrInt(answer, u"sum_count", -1), 2);
}

// A download of the whole tree comes in parts (about 4 MiB of its text, or
// an eighth of the answer memory when that is less), so that neither the
// answer memory nor the client's read limit bounds the tree: with
// DbServerAnswerMegabytes at 1, the tree of 7.5 MB in one answer is
// refused, and the client's download, in parts, gets it all: the same
// articles, nested as they are, as the one answer gives when the memory
// allows it. A part asked for out of turn, or on a connection that did
// not begin the download, is refused.
TEST_F(AnswerLimitsTest, ADownloadComesInPartsWhateverTheAnswerMemory) {
  UploadPairs(150, 50000);
  // A class in a class, with articles at both levels.
  CArticleItem outer, inner, leaf, deep;
  outer.SetTitle(u"outer class");
  outer.SetAttributes(1 << kArticleFlagClass);
  ASSERT_TRUE(admin.AddArticle(outer, message)) << ToUtf8(message);
  inner.SetTitle(u"inner class");
  inner.SetParentId(outer.GetId());
  inner.SetAttributes(1 << kArticleFlagClass);
  ASSERT_TRUE(admin.AddArticle(inner, message)) << ToUtf8(message);
  leaf.SetTitle(u"leaf <&> \"quoted\"");
  leaf.SetParentId(outer.GetId());
  ASSERT_TRUE(admin.AddArticle(leaf, message)) << ToUtf8(message);
  deep.SetTitle(u"deep article");
  deep.SetContent(u"content of the deep article");
  deep.SetParentId(inner.GetId());
  ASSERT_TRUE(admin.AddArticle(deep, message)) << ToUtf8(message);

  auto oneAnswer = [&](CQorvTinyXmlDoc& response) {
    return Raw(admin, u"download_articles", response,
               [](tinyxml2::XMLElement* root) { XmlSetAttrInt64(root, u"parent_id", -1); });
  };
  auto inParts = [&](std::string& xml) {
    CQorvSerializationStream stream;
    const bool got = admin.DownloadArticles(-1, -1, stream, message);
    xml.assign(reinterpret_cast<const char*>(stream.data), stream.size);
    return got;
  };
  CQorvTinyXmlDoc whole;
  tinyxml2::XMLElement* answer = oneAnswer(whole);
  ASSERT_NE(answer, nullptr);
  ASSERT_TRUE(XmlGetAttrBool(answer, u"_result")) << ToUtf8(Attr(answer, u"_msg"));
  ASSERT_NE(answer->GetText(), nullptr);
  const std::vector<std::string> expected = ArticleLines(answer->GetText());
  ASSERT_EQ(expected.size(), 154u);
  std::string xml;
  ASSERT_TRUE(inParts(xml)) << ToUtf8(message);
  EXPECT_EQ(ArticleLines(xml), expected);

  admin.Disconnect();
  ASSERT_EQ(server.Stop(), 0) << server.Log();
  server.WriteSystemConfig("DbServerAnswerMegabytes=1\n");
  ASSERT_TRUE(server.Start()) << server.ErrorOutput();
  CQorvTinyXmlDoc refused;
  answer = oneAnswer(refused);
  ASSERT_NE(answer, nullptr);
  EXPECT_FALSE(XmlGetAttrBool(answer, u"_result"));
  EXPECT_NE(Attr(answer, u"_msg").find(u"DbServerAnswerMegabytes"), std::u16string::npos)
      << ToUtf8(Attr(answer, u"_msg"));
  ASSERT_TRUE(inParts(xml)) << ToUtf8(message);
  EXPECT_EQ(ArticleLines(xml), expected);

  // Parts out of turn: the second part on a connection that began none,
  // and a part after the next one.
  struct OutOfTurn {
    const char* what;
    int32_t first;   // a part asked for first on the connection (-1: none)
    int32_t second;  // the part then asked for
  };
  const OutOfTurn cases[] = {{"no download begun", -1, 1}, {"a part skipped", 0, 2}};
  for (const OutOfTurn& c : cases) {
    SCOPED_TRACE(c.what);
    CRobotSocketClient fresh;
    DbServerTest::Account(fresh, server, u"admin", u"admin-pass");
    for (const int32_t part : {c.first, c.second}) {
      if (part < 0) {
        continue;
      }
      CQorvTinyXmlDoc response;
      answer = Raw(fresh, u"download_articles", response, [&](tinyxml2::XMLElement* root) {
        XmlSetAttrInt64(root, u"parent_id", -1);
        XmlSetAttrInt(root, u"part", part);
      });
      ASSERT_NE(answer, nullptr);
      EXPECT_EQ(XmlGetAttrBool(answer, u"_result"), part == c.first)
          << ToUtf8(Attr(answer, u"_msg"));
      if (part == c.second) {
        EXPECT_NE(Attr(answer, u"_msg").find(u"interrupted"), std::u16string::npos)
            << ToUtf8(Attr(answer, u"_msg"));
      }
    }
    fresh.Shutdown();
  }
}

// The memory answers being built may hold together, set to 1 MB, and
// articles of 4 KB: every article at once is refused with a message that
// names the setting; pages that each need nearly all the room, sent at
// once, wait their turn and are all answered; and the room is whole again
// after each, also after a client that left before its answer came.
TEST_F(AnswerLimitsTest, AnswersBeingBuiltShareTheMemoryTheSettingGives) {
  UploadPairs(150, 4096);
  // What one article costs the answer, as the server counts it.
  CQorvTinyXmlDoc one;
  tinyxml2::XMLElement* answer = ChildArticles(admin, one, 0, 1);
  ASSERT_NE(answer, nullptr);
  ASSERT_NE(answer->FirstChildElement("item"), nullptr);
  const int64_t itemBytes = AnswerElementBytes(answer->FirstChildElement("item"));
  constexpr int64_t kRoom = 1 << 20;
  // The most rows an answer may hold (beside the free part), less one.
  const int32_t rows = static_cast<int32_t>((kRoom + kAnswerFreeBytes) / itemBytes) - 1;
  ASSERT_GT(rows, 20);
  ASSERT_LT(rows, 75);  // two pages never fit together, 150 rows never at all

  admin.Disconnect();
  ASSERT_EQ(server.Stop(), 0) << server.Log();
  server.WriteSystemConfig("DbServerAnswerMegabytes=1\n");
  ASSERT_TRUE(server.Start()) << server.ErrorOutput();

  CQorvTinyXmlDoc response;
  answer = ChildArticles(admin, response, 0, 0);
  ASSERT_NE(answer, nullptr);
  EXPECT_FALSE(XmlGetAttrBool(answer, u"_result"));
  EXPECT_EQ(Children(answer, "item"), 0);
  EXPECT_NE(Attr(answer, u"_msg").find(u"DbServerAnswerMegabytes"), std::u16string::npos)
      << ToUtf8(Attr(answer, u"_msg"));

  std::vector<std::thread> clients;
  std::atomic<int> whole{0};
  for (int i = 0; i < 6; ++i) {
    clients.emplace_back([&] {
      CRobotSocketClient client;
      DbServerTest::Account(client, server, u"admin", u"admin-pass");
      CQorvTinyXmlDoc page;
      tinyxml2::XMLElement* root = ChildArticles(client, page, 0, rows);
      if (root != nullptr && XmlGetAttrBool(root, u"_result") && Children(root, "item") == rows) {
        whole.fetch_add(1);
      }
      client.Shutdown();
    });
  }
  for (std::thread& client : clients) {
    client.join();
  }
  EXPECT_EQ(whole.load(), 6);

  {
    // A client that logs in, asks for a page and leaves at once, before its
    // answer could come (its window too small to take it all): the
    // server's write fails, and the room the answer held is given back.
    const int leaving = qorv_test::ConnectLoopback(static_cast<uint16_t>(server.Port()));
    ASSERT_GE(leaving, 0);
    int small = 2048;
    setsockopt(leaving, SOL_SOCKET, SO_RCVBUF, &small, sizeof small);
    const auto [in, why] =
        DbServerTest::Result(leaving, DbServerTest::LoginFrame(u"admin", u"admin-pass"));
    ASSERT_TRUE(in) << ToUtf8(why);
    CQorvTinyXmlDoc request;
    tinyxml2::XMLElement* root = nullptr;
    ASSERT_TRUE(CQorvSocketXmlClient::NewRequest(request, u"get_child_articles", root, message));
    XmlSetAttrInt(root, u"count_per_page", rows);
    const std::string frame = DbServerTest::RequestFrame(request);
    ASSERT_TRUE(qorv_test::SendAll(leaving, frame.data(), frame.size()));
    close(leaving);
  }
  for (int i = 0; i < 3; ++i) {
    CQorvTinyXmlDoc page;
    answer = ChildArticles(admin, page, 0, rows);
    ASSERT_NE(answer, nullptr);
    EXPECT_TRUE(XmlGetAttrBool(answer, u"_result")) << ToUtf8(Attr(answer, u"_msg"));
    EXPECT_EQ(Children(answer, "item"), rows);
  }
}

}  // namespace
