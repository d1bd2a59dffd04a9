// The visitor's pages served for real: the request handler started on a
// loopback port of its own, its connection pool talking to a scripted
// socket-XML database server (serverlist's test server) that keeps talks,
// users and options in memory, and raw HTTP requests as a browser sends
// them. What the database server saw is checked next to what the visitor
// got.
#include <gtest/gtest.h>

#include <atomic>
#include <cctype>
#include <ctime>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "foundation/clocks.h"
#include "foundation/content_items.h"
#include "foundation/dll_http.h"
#include "foundation/dll_knl.h"
#include "foundation/html_escape.h"
#include "foundation/strings.h"
#include "foundation/test_temp_folder.h"
#include "foundation/xml.h"
#include "serverlist/client_pool.h"
#include "serverlist/robot_options.h"
#include "serverlist/socket_xml_test_server.h"
#include "webserver/http/web_test_support.h"
#include "webserver/pages/robot_web_server_handler.h"
#include "webserver/pages/web_server_base.h"

namespace {

const std::string kDlls = std::string(QORV_STAGE_DLLS_DIR) + "/";
const std::u16string kWebRoot = FromUtf8(std::string(QORV_STAGE_DIR) + "/TamselWWW/");

std::u16string Digest(const std::u16string& password) {
  return FromUtf8(g_QorvDllKnl->PasswordDigest(password));
}

// The hexadecimal digits that follow the first occurrence of the marker.
std::string HexAfter(const std::string& text, const std::string& marker) {
  const size_t at = text.find(marker);
  if (at == std::string::npos) {
    return std::string();
  }
  size_t end = at + marker.size();
  while (end < text.size() && std::isxdigit(static_cast<unsigned char>(text[end]))) {
    ++end;
  }
  return text.substr(at + marker.size(), end - at - marker.size());
}

// One HTTP exchange on a fresh connection.
struct Reply {
  int status = 0;
  std::string head;
  std::string body;
  std::string Header(const std::string& name) const { return qorv_web_test::HeaderOf(head, name); }
  // The session id the response sets, or empty.
  std::string SessionCookie() const { return HexAfter(head, "Set-Cookie: __QORV_SID="); }
};

std::string FormEncode(const std::string& text) {
  static const char kHex[] = "0123456789ABCDEF";
  std::string out;
  for (unsigned char c : text) {
    if (std::isalnum(c) || c == '-' || c == '_' || c == '.') {
      out += static_cast<char>(c);
    } else {
      out += {'%', kHex[c >> 4], kHex[c & 15]};
    }
  }
  return out;
}

// The scripted database server: the web account, the robot "robby" (id 3),
// the user "plain" (id 4, not a robot), talks and options in memory.
class FakeDatabase {
public:
  void Start() {
    ASSERT_TRUE(m_server.Start());
    m_server.AddAccount(u"tamselweb", Digest(u"web-pass"), u"$USR;$SYSINFO;$ART;$TLK;$SET;");
    m_server.AddAccount(u"admin", Digest(u"admin-pass"), u"$USR;$SYSINFO;$ART;$TLK;$SET;", 1);
    m_server.AddAccount(u"plain", Digest(u"plain-pass"), u"", 4);
    using SocketXmlTest::Request;
    m_server.SetHandler(u"get_option", [this](const Request&, const tinyxml2::XMLElement*,
                                              tinyxml2::XMLElement* answer, std::u16string&) {
      std::lock_guard<std::mutex> hold(m_mutex);
      return m_options.WriteXml(answer);
    });
    m_server.SetHandler(u"set_option", [this](const Request&, const tinyxml2::XMLElement* root,
                                              tinyxml2::XMLElement*, std::u16string&) {
      std::lock_guard<std::mutex> hold(m_mutex);
      return m_options.ReadXml(root);
    });
    m_server.SetHandler(u"read_user_by_username",
                        [this](const Request& request, const tinyxml2::XMLElement*,
                               tinyxml2::XMLElement* answer, std::u16string& message) {
                          const std::u16string name = request.Get(u"username");
                          std::lock_guard<std::mutex> hold(m_mutex);
                          auto user = m_users.find(name);
                          if (user == m_users.end()) {
                            XmlSetAttrBool(answer, u"user_not_exist", true);
                            message = u"The record where username equals " + name +
                                      u" doesn't exist.";
                            return false;
                          }
                          return user->second.WriteXmlWithoutPassword(answer);
                        });
    m_server.SetHandler(u"add_user", [this](const Request&, const tinyxml2::XMLElement* root,
                                            tinyxml2::XMLElement* answer,
                                            std::u16string& message) {
      CUserItem user;
      user.ReadXml(root);
      std::lock_guard<std::mutex> hold(m_mutex);
      if (m_users.count(user.GetUsername()) != 0) {
        message = u"User " + user.GetUsername() + u" already exist.";
        return false;
      }
      user.SetId(static_cast<int64_t>(10 + m_users.size()));
      m_users[user.GetUsername()].Assign(user);
      m_server.AddAccount(user.GetUsername(), user.GetPassword(), u"", user.GetId());
      return user.WriteXmlWithoutPassword(answer);
    });
    m_server.SetHandler(u"add_talk", [this](const Request&, const tinyxml2::XMLElement* root,
                                            tinyxml2::XMLElement* answer, std::u16string&) {
      CTalkItem talk;
      talk.ReadXml(root);
      std::lock_guard<std::mutex> hold(m_mutex);
      talk.SetId(m_nextTalkId++);
      talk.SetCreated(46000.5);
      m_talks[talk.GetId()].Assign(talk);
      return talk.WriteXml(answer);
    });
    m_server.SetHandler(u"search_favoriate_articles_and_write_to_talk",
                        [this](const Request& request, const tinyxml2::XMLElement*,
                               tinyxml2::XMLElement* answer, std::u16string&) {
                          CQorvContentItems content;
                          // The engine encodes what it quotes; the test
                          // quotes the question encoded.
                          content.AddTextItem(u"Robby answers: " +
                                              QorvHtmlEscape(request.Get(u"question")));
                          std::u16string xml;
                          content.GetXmlText(xml);
                          CTalkItem talk;
                          talk.SetFromId(CQorvStrings::WideToInt64(request.Get(u"from_user_id")));
                          talk.SetToId(CQorvStrings::WideToInt64(request.Get(u"to_user_id")));
                          talk.SetContentType(kContentTypeItems);
                          talk.SetAnswerType(kAnswerTypeArticle);
                          talk.SetContent(xml);
                          std::lock_guard<std::mutex> hold(m_mutex);
                          talk.SetId(m_nextTalkId++);
                          talk.SetCreated(46000.5);
                          m_talks[talk.GetId()].Assign(talk);
                          return XmlSetAttrInt64(answer, u"added_talk_id", talk.GetId());
                        });
    m_server.SetHandler(u"get_talks", [this](const Request& request, const tinyxml2::XMLElement*,
                                             tinyxml2::XMLElement* answer,
                                             std::u16string& message) {
      CQorvArray<int64_t> ids;
      CQorvStrings::TextToInt64Array(request.Get(u"ids"), ids, u",");
      std::lock_guard<std::mutex> hold(m_mutex);
      std::map<int64_t, const CUserItem*> users;
      for (int64_t id : ids) {
        auto talk = m_talks.find(id);
        if (talk == m_talks.end()) {
          // As the engine answers: one talk that cannot be read fails all.
          message = u"The talk does not exist.";
          return false;
        }
        tinyxml2::XMLElement* child = nullptr;
        XmlAddChild(answer, u"talk", child);
        // Code answers are turned into text as the engine does.
        CTalkItem copy;
        copy.Assign(talk->second);
        if (copy.GetContent().rfind(u"$", 0) == 0) {
          CQorvContentItems content;
          content.AddTextItem(u"[" + copy.GetContent().substr(1) + u"]");
          std::u16string xml;
          content.GetXmlText(xml);
          copy.SetContent(xml);
          copy.SetContentType(kContentTypeItems);
        }
        copy.WriteXml(child);
        for (const auto& [name, user] : m_users) {
          if (user.GetId() == copy.GetFromId()) {
            users[user.GetId()] = &user;
          }
        }
      }
      for (const auto& [id, user] : users) {
        tinyxml2::XMLElement* child = nullptr;
        XmlAddChild(answer, u"user", child);
        user->WriteXmlWithoutPassword(child);
      }
      return true;
    });
    m_server.SetHandler(u"get_last_talk_ids",
                        [](const Request&, const tinyxml2::XMLElement*,
                           tinyxml2::XMLElement* answer, std::u16string&) {
                          return XmlSetAttr(answer, u"ids", u"");
                        });
    m_server.SetHandler(u"get_robots_html", [](const Request&, const tinyxml2::XMLElement*,
                                               tinyxml2::XMLElement* answer, std::u16string&) {
      return XmlSetText(answer, u"<div class=\"STYLE_ROBOT_ICON\">Robby</div>");
    });
    m_server.SetHandler(u"read_article", [](const Request& request, const tinyxml2::XMLElement*,
                                            tinyxml2::XMLElement* answer,
                                            std::u16string& message) {
      if (request.Get(u"id") != u"7") {
        message = u"Article not found.";
        return false;
      }
      CArticleItem article;
      article.SetId(7);
      article.SetTitle(u"Registering <here>");
      article.SetContent(u"Open the <b>Register</b> page.");
      return article.WriteXml(answer);
    });
    m_server.SetHandler(u"get_users_to_map", [this](const Request& request,
                                                    const tinyxml2::XMLElement*,
                                                    tinyxml2::XMLElement* answer,
                                                    std::u16string&) {
      CQorvArray<int64_t> ids;
      CQorvStrings::TextToInt64Array(request.Get(u"ids"), ids, u",");
      std::lock_guard<std::mutex> hold(m_mutex);
      for (int64_t id : ids) {
        for (const auto& [name, user] : m_users) {
          if (user.GetId() == id) {
            tinyxml2::XMLElement* child = nullptr;
            XmlAddChild(answer, u"item", child);
            user.WriteXmlWithoutPassword(child);
          }
        }
      }
      return true;
    });
    // One log line whose texts are markup (the database server writes what
    // logins and actions bring, a client's address among them).
    m_server.SetHandler(u"get_logs", [](const Request&, const tinyxml2::XMLElement*,
                                        tinyxml2::XMLElement* answer, std::u16string&) {
      CLogItem log;
      log.SetId(9);
      log.SetUsername(u"plain");
      log.SetContent(u"<script>x</script> & more");
      log.SetIp(u"<b>10.0.0.1</b>");
      tinyxml2::XMLElement* child = nullptr;
      XmlAddChild(answer, u"item", child);
      log.WriteXml(child);
      CQorvPager pager;
      pager.SetSumCount(1);
      return pager.WriteXml(answer);
    });
    // The article tree holds no classes: every path is the root's.
    m_server.SetHandler(u"get_parent_article_trees",
                        [](const Request&, const tinyxml2::XMLElement*, tinyxml2::XMLElement*,
                           std::u16string&) { return true; });
    m_server.SetHandler(u"upload_articles", [](const Request&, const tinyxml2::XMLElement*,
                                               tinyxml2::XMLElement* answer, std::u16string&) {
      XmlSetAttrInt(answer, u"sum_count", 1);
      XmlSetAttrInt(answer, u"upload_count", 1);
      return XmlSetAttrInt(answer, u"duplicated_count", 0);
    });
    // The users commands of the Users and password pages, on the records
    // above; a password changed or cleared is the account's from then on.
    m_server.SetHandler(u"user_change_password",
                        [this](const Request& request, const tinyxml2::XMLElement*,
                               tinyxml2::XMLElement*, std::u16string& message) {
                          std::lock_guard<std::mutex> hold(m_mutex);
                          const std::u16string name = request.Get(u"username");
                          auto user = m_users.find(name);
                          if (user == m_users.end() ||
                              m_passwords[name] != request.Get(u"old_password")) {
                            message = u"The old password incorrect,change password failed.";
                            return false;
                          }
                          SetPasswordLocked(user->second, request.Get(u"new_password"));
                          return true;
                        });
    m_server.SetHandler(u"clear_users_password",
                        [this](const Request& request, const tinyxml2::XMLElement*,
                               tinyxml2::XMLElement*, std::u16string&) {
                          std::lock_guard<std::mutex> hold(m_mutex);
                          for (auto& [name, user] : m_users) {
                            if (IsListed(request, user.GetId())) {
                              SetPasswordLocked(user, Digest(u""));
                            }
                          }
                          return true;
                        });
    m_server.SetHandler(u"delete_users", [this](const Request& request,
                                                const tinyxml2::XMLElement*,
                                                tinyxml2::XMLElement*, std::u16string&) {
      std::lock_guard<std::mutex> hold(m_mutex);
      std::erase_if(m_users,
                    [&](const auto& entry) { return IsListed(request, entry.second.GetId()); });
      return true;
    });
    m_server.SetHandler(u"update_user", [this](const Request&, const tinyxml2::XMLElement* root,
                                               tinyxml2::XMLElement* answer, std::u16string&) {
      CUserItem user;
      user.ReadXml(root);
      std::lock_guard<std::mutex> hold(m_mutex);
      m_users[user.GetUsername()].Assign(user);
      return user.WriteXmlWithoutPassword(answer);
    });
    m_server.SetHandler(u"get_users", [this](const Request& request,
                                             const tinyxml2::XMLElement* root,
                                             tinyxml2::XMLElement* answer, std::u16string&) {
      CQorvPager pager;
      pager.ReadXml(root);
      int32_t count = 0;
      std::lock_guard<std::mutex> hold(m_mutex);
      for (const auto& [name, user] : m_users) {
        if (user.GetStringPurviews().find(request.Get(u"purviews")) != std::u16string::npos) {
          tinyxml2::XMLElement* child = nullptr;
          XmlAddChild(answer, u"item", child);
          user.WriteXmlWithoutPassword(child);
          ++count;
        }
      }
      pager.SetSumCount(count);
      return pager.WriteXml(answer);
    });
    m_passwords[u"plain"] = Digest(u"plain-pass");
    m_passwords[u"admin"] = Digest(u"admin-pass");
    AddUser(3, u"robby", u"Robby", u"$RBT;");
    AddUser(4, u"plain", u"Plain", u"");
    AddUser(5, u"evil", u"<img src=x onerror=alert(1)>", u"$RBT;");
    AddUser(1, u"admin", u"Admin", u"$USR;$SYSINFO;$ART;$TLK;$SET;");
  }

  void AddUser(int64_t id, const std::u16string& name, const std::u16string& nickname,
               const std::u16string& purviews) {
    std::lock_guard<std::mutex> hold(m_mutex);
    CUserItem& user = m_users[name];
    user.SetId(id);
    user.SetUsername(name);
    user.SetNickname(nickname);
    user.SetStringPurviews(purviews);
  }
  void RemoveUser(const std::u16string& name) {
    std::lock_guard<std::mutex> hold(m_mutex);
    m_users.erase(name);
  }
  void SetDefaultRobot(const std::u16string& robot) {
    std::lock_guard<std::mutex> hold(m_mutex);
    m_options.SetDefaultRobot(robot);
  }
  COptionItem Options() {
    std::lock_guard<std::mutex> hold(m_mutex);
    COptionItem copy;
    copy.Assign(m_options);
    return copy;
  }
  void DeleteTalk(int64_t id) {
    std::lock_guard<std::mutex> hold(m_mutex);
    m_talks.erase(id);
  }
  std::vector<CTalkItem*> TalksCopy() {
    std::lock_guard<std::mutex> hold(m_mutex);
    std::vector<CTalkItem*> out;
    for (auto& [id, talk] : m_talks) {
      auto* copy = new CTalkItem();
      copy->Assign(talk);
      out.push_back(copy);
    }
    return out;
  }

  SocketXmlTest::Server& Server() { return m_server; }

private:
  static bool IsListed(const SocketXmlTest::Request& request, int64_t id) {
    CQorvArray<int64_t> ids;
    CQorvStrings::TextToInt64Array(request.Get(u"ids"), ids, u",");
    for (int64_t listed : ids) {
      if (listed == id) {
        return true;
      }
    }
    return false;
  }
  // The account logs in with the password from now on.
  void SetPasswordLocked(const CUserItem& user, const std::u16string& password) {
    m_passwords[user.GetUsername()] = password;
    m_server.AddAccount(user.GetUsername(), password, user.GetStringPurviews(), user.GetId());
  }

  SocketXmlTest::Server m_server;
  std::mutex m_mutex;
  COptionItem m_options;
  std::map<std::u16string, CUserItem> m_users;
  std::map<std::u16string, std::u16string> m_passwords;
  std::map<int64_t, CTalkItem> m_talks;
  int64_t m_nextTalkId = 100;
};

class SiteTest : public ::testing::Test {
protected:
  static void SetUpTestSuite() {
    std::u16string error;
    ASSERT_TRUE(SocketXmlTest::LoadModules(kDlls, error)) << ToUtf8(error);
    QorvDllHttpClientStart();
    ASSERT_TRUE(g_QorvDllHttpClient->IsLoaded() ||
                g_QorvDllHttpClient->LoadByName(kQorvHttpFileName, error, FromUtf8(kDlls)))
        << ToUtf8(error);
    RobotOptionsStart();
  }
  static void TearDownTestSuite() {
    RobotOptionsEnd();
    QorvDllHttpClientEnd();
    SocketXmlTest::UnloadModules();
  }

  void SetUp() override {
    m_db.Start();
    RobotClientManagerStart();
    g_RobotClientManager->SetConnectInfo(m_db.Server().GetAddress(), u"tamselweb",
                                         Digest(u"web-pass"));
    m_handler = new CRobotWebServerHandler();
    g_WebServer = m_handler;
    m_port = qorv_test::ListenOnFreePort([&](uint16_t port) {
      return m_handler->Start(port, u"TamselWebServer", u"Tamsel Server", u"1.0", kWebRoot, u"",
                              false, u"", u"/");
    });
    ASSERT_NE(m_port, 0);
    ASSERT_TRUE(m_handler->LoadContentTypes(
        FromUtf8(std::string(QORV_SOURCE_DIR) + "/data/server/ContentTypes.txt")));
  }

  void TearDown() override {
    FreeWebServer();
    RobotClientManagerEnd();
    m_db.Server().Stop();
    g_RobotOptions->Set(COptionItem());
  }

  // From 127.0.0.1, or from the loopback address given.
  Reply Send(const std::string& method, const std::string& target, const std::string& form = "",
             std::string cookie = "", const char* from = nullptr) {
    const bool ownCookie = cookie.empty();
    if (ownCookie) {
      cookie = m_cookie;
    }
    std::string text = method + " " + target + " HTTP/1.1\r\nHost: 127.0.0.1\r\n";
    if (!cookie.empty()) {
      text += "Cookie: __QORV_SID=" + cookie + "\r\n";
    }
    if (method == "POST") {
      text += "Content-Type: application/x-www-form-urlencoded\r\nContent-Length: " +
              std::to_string(form.size()) + "\r\n";
    }
    text += "\r\n" + form;
    Reply reply = Exchange(text, from);
    if (ownCookie && !reply.SessionCookie().empty()) {
      m_cookie = reply.SessionCookie();
    }
    return reply;
  }

  // One request as the text gives it, on a fresh connection.
  Reply Exchange(const std::string& text, const char* from = nullptr) {
    Reply reply;
    const int fd = qorv_test::ConnectLoopback(m_port, from);
    EXPECT_GE(fd, 0);
    if (fd < 0) {
      return reply;
    }
    qorv_test::SendText(fd, text);
    const std::string response = qorv_web_test::ReceiveResponse(fd);
    close(fd);
    reply.status = qorv_web_test::StatusOf(response);
    const size_t split = response.find("\r\n\r\n");
    reply.head = response.substr(0, split == std::string::npos ? response.size() : split + 2);
    reply.body = qorv_web_test::BodyOf(response);
    return reply;
  }

  // A multipart form (each part a field, the part "txtFileName" a file)
  // posted with the session's cookie.
  Reply SendMultipart(const std::string& target,
                      const std::vector<std::pair<std::string, std::string>>& parts) {
    const std::string boundary = "----qorvtestboundary";
    std::string body;
    for (const auto& [name, value] : parts) {
      body += "--" + boundary + "\r\nContent-Disposition: form-data; name=\"" + name + "\"";
      if (name == "txtFileName") {
        body += "; filename=\"answers.txt\"\r\nContent-Type: text/plain";
      }
      body += "\r\n\r\n" + value + "\r\n";
    }
    body += "--" + boundary + "--\r\n";
    std::string text = "POST " + target + " HTTP/1.1\r\nHost: 127.0.0.1\r\nCookie: __QORV_SID=" +
                       m_cookie + "\r\nContent-Type: multipart/form-data; boundary=" + boundary +
                       "\r\nContent-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body;
    return Exchange(text);
  }

  // The form token of the current session, read from a page's hidden field.
  std::string TokenOf(const Reply& page) {
    return HexAfter(page.body, "name=\"__qorv_token\" value=\"");
  }
  // Opens the ask page once (a session and its token).
  std::string StartSession() {
    const Reply page = Send("GET", "/Index.html");
    EXPECT_EQ(page.status, 200);
    return TokenOf(page);
  }
  Reply Login(const std::string& user, const std::string& password,
              const std::string& query = "") {
    const std::string token = StartSession();
    return Send("POST", "/Login.html" + query,
                "__qorv_token=" + token + "&txtUsername=" + FormEncode(user) + "&txtPassword=" +
                    ToUtf8(Digest(FromUtf8(password))) + "&btnLogin=1");
  }
  // A new visitor logged in as the user: its session's cookie.
  std::string LoginAs(const std::string& user, const std::string& password) {
    m_cookie.clear();
    EXPECT_EQ(Login(user, password).status, 301) << user;
    return m_cookie;
  }
  // Whether the cookie's session is logged in (its page offers Logout).
  bool LoggedIn(const std::string& cookie) {
    return Send("GET", "/Index.html", "", cookie).body.find("Logout") != std::string::npos;
  }

  FakeDatabase m_db;
  CRobotWebServerHandler* m_handler = nullptr;
  uint16_t m_port = 0;
  std::string m_cookie;
};

TEST_F(SiteTest, GuestAsksRobbyAndReadsTheAnswer) {
  const std::string token = StartSession();
  ASSERT_EQ(token.size(), 32u);
  const Reply answer =
      Send("POST", "/Index.html?robot=robby", "__qorv_token=" + token + "&txtAsk=How+to+register%3F");
  ASSERT_EQ(answer.status, 200);
  EXPECT_NE(answer.body.find("How&nbsp;to&nbsp;register?"), std::string::npos) << answer.body;
  EXPECT_NE(answer.body.find("Robby answers: How to register?"), std::string::npos);
  EXPECT_NE(answer.body.find("images/answer_icon.png"), std::string::npos);
  EXPECT_NE(answer.body.find("Hi guest,I am robot <a href=\"UserInfo.html?username=robby"),
            std::string::npos);
  EXPECT_EQ(answer.Header("Content-Type"), "text/html; charset=utf-8");
  // The commands of a question, in order (the option cache read once).
  std::vector<std::u16string> commands = m_db.Server().Commands(false);
  const std::vector<std::u16string> expected = {
      u"get_option",  u"read_user_by_username", u"read_user_by_username", u"add_talk",
      u"search_favoriate_articles_and_write_to_talk", u"get_talks", u"get_robots_html"};
  // The first page view sent its own read, get_talks and robot list.
  ASSERT_GE(commands.size(), expected.size());
  const std::vector<std::u16string> tail(commands.end() - 5, commands.end());
  EXPECT_EQ(tail, std::vector<std::u16string>(expected.begin() + 2, expected.end()));
  EXPECT_EQ(m_db.Server().Count(u"get_option"), 1);

  // The same question at once is a replicated one: a code answer, no engine.
  Send("POST", "/Index.html?robot=robby", "__qorv_token=" + token + "&txtAsk=How+to+register%3F");
  EXPECT_EQ(m_db.Server().Count(u"search_favoriate_articles_and_write_to_talk"), 1);
  bool replicated = false;
  for (CTalkItem* talk : m_db.TalksCopy()) {
    replicated = replicated || talk->GetContent() == u"$REPLICATED_QUESTION";
    delete talk;
  }
  EXPECT_TRUE(replicated);
}

TEST_F(SiteTest, QuestionMarkupStaysText) {
  const std::string token = StartSession();
  const Reply answer = Send("POST", "/Index.html?robot=robby",
                            "__qorv_token=" + token + "&txtAsk=" +
                                FormEncode("<script>alert(1)</script> & &lt;b&gt;"));
  ASSERT_EQ(answer.status, 200);
  EXPECT_EQ(answer.body.find("<script>alert"), std::string::npos);
  EXPECT_NE(answer.body.find("&lt;script&gt;alert(1)&lt;/script&gt;&nbsp;&amp;&nbsp;&amp;lt;b&amp;gt;"),
            std::string::npos)
      << answer.body;
  // A robot whose nickname is markup is greeted as text.
  const Reply evil = Send("GET", "/Index.html?robot=evil");
  EXPECT_EQ(evil.body.find("<img src=x"), std::string::npos);
  EXPECT_NE(evil.body.find("I am robot <a href=\"UserInfo.html?username=evil"), std::string::npos);
  EXPECT_NE(evil.body.find("&lt;img src=x onerror=alert(1)&gt;</a>"), std::string::npos);
}

TEST_F(SiteTest, QuestionLimitCountsUtf16Units) {
  const std::string token = StartSession();
  const std::string ok256(256, 'a');
  EXPECT_EQ(Send("POST", "/Index.html?robot=robby", "__qorv_token=" + token + "&txtAsk=" + ok256)
                .body.find("The question length must less than 256 characters."),
            std::string::npos);
  // 255 characters and one outside the BMP: 257 units.
  const std::string tooLong = std::string(255, 'b') + FormEncode("\xF0\x9F\x94\x91");
  const Reply refused = Send("POST", "/Index.html?robot=robby", "__qorv_token=" + token + "&txtAsk=" + tooLong);
  EXPECT_NE(refused.body.find("The question length must less than 256 characters."),
            std::string::npos);
  EXPECT_NE(refused.body.find("STYLE_TR_ERROR_TITLE"), std::string::npos);
}

TEST_F(SiteTest, NoRobotGetsTheSelectRobotAnswer) {
  const std::string token = StartSession();
  const Reply answer = Send("POST", "/Index.html", "__qorv_token=" + token + "&txtAsk=hello");
  ASSERT_EQ(answer.status, 200);
  EXPECT_NE(answer.body.find("[ASK_SELECT_ROBOT]"), std::string::npos);
  EXPECT_NE(answer.body.find("Hi guest,please select robot to ask question!"), std::string::npos);
  EXPECT_EQ(m_db.Server().Count(u"search_favoriate_articles_and_write_to_talk"), 0);
  // A user that is not a robot is no robot either.
  Send("POST", "/Index.html?robot=plain", "__qorv_token=" + token + "&txtAsk=hello+again");
  EXPECT_EQ(m_db.Server().Count(u"search_favoriate_articles_and_write_to_talk"), 0);
}

TEST_F(SiteTest, UnknownRobotIsAnErrorBoxWithTheNameEscaped) {
  StartSession();
  const Reply box = Send("GET", "/Index.html?robot=%3Cscript%3Ealert(1)%3C/script%3E");
  ASSERT_EQ(box.status, 200);
  EXPECT_NE(box.body.find("You can&#39;t talk to the user &lt;script&gt;alert(1)&lt;/script&gt; "
                          "which doesn&#39;t exist,please select another user."),
            std::string::npos)
      << box.body;
  EXPECT_EQ(box.body.find("<script>alert"), std::string::npos);
  EXPECT_NE(box.body.find("href=\"Index.html\""), std::string::npos);
}

TEST_F(SiteTest, ChangesNeedAPostWithTheSessionToken) {
  const std::string token = StartSession();
  // A question by GET, one posted without the token, one with another's.
  for (const Reply& reply :
       {Send("GET", "/Index.html?robot=robby&txtAsk=hi"),
        Send("POST", "/Index.html?robot=robby", "txtAsk=hi"),
        Send("POST", "/Index.html?robot=robby",
             "__qorv_token=00000000000000000000000000000000&txtAsk=hi"),
        Send("POST", "/Login.html",
             "txtUsername=plain&txtPassword=" + ToUtf8(Digest(u"plain-pass")) + "&btnLogin=1")}) {
    EXPECT_NE(reply.body.find("This form has expired or was not sent from this site"),
              std::string::npos)
        << reply.body;
  }
  EXPECT_EQ(m_db.Server().Count(u"add_talk"), 0);
  EXPECT_EQ(m_db.Server().Count(u"login"), 1);  // the pool's own login only
  (void)token;
}

TEST_F(SiteTest, LoginRenewsTheSessionAndKeepsThePoolsConnection) {
  StartSession();
  const std::string guestId = m_cookie;
  const Reply done = Login("plain", "plain-pass", "?redirect_url=Talks.html%3Fpage%3D2&robot=robby");
  ASSERT_EQ(done.status, 301);
  EXPECT_EQ(done.Header("Location"), "Talks.html?page=2&robot=robby");
  ASSERT_FALSE(m_cookie.empty()) << done.head;
  EXPECT_NE(m_cookie, guestId);
  // The old id no longer names the logged-in session.
  const Reply old = Send("GET", "/Index.html", "", guestId);
  EXPECT_EQ(old.body.find("Logout"), std::string::npos);
  const Reply page = Send("GET", "/Index.html?robot=robby");
  EXPECT_NE(page.body.find("Logout"), std::string::npos);
  EXPECT_NE(page.body.find("Hi <a href=\"UserInfo.html?username=plain"), std::string::npos);
  // The visitor's login was checked on the pool's connection, which stayed
  // logged in: the web account's first login is its only one.
  EXPECT_EQ(m_db.Server().Count(u"visitor_login"), 1);
  EXPECT_EQ(m_db.Server().Last(u"visitor_login").Get(u"username"), u"plain");
  EXPECT_EQ(m_db.Server().Count(u"login"), 1);
}

// A login gives the browser a long-lived random mark (HttpOnly, a year),
// and the browser's later logins forward it to the database server with
// the visitor's login ("browser_mark"), which lets a returning owner in
// past the waits that guessers cause; the same mark is kept. A failed login
// gives none, and a cookie that is not such a mark is not forwarded (the
// browser gets a mark of its own at its login).
TEST_F(SiteTest, ALoginGivesTheBrowserAMarkThatItsLaterLoginsForward) {
  EXPECT_EQ(Login("plain", "wrong-pass").head.find("__QORV_BROWSER"), std::string::npos);
  const Reply first = Login("plain", "plain-pass");
  ASSERT_EQ(first.status, 301);
  EXPECT_EQ(m_db.Server().Last(u"visitor_login").Get(u"browser_mark"), u"");
  const std::string mark = HexAfter(first.head, "Set-Cookie: __QORV_BROWSER=");
  ASSERT_EQ(mark.size(), 32u) << first.head;
  EXPECT_NE(first.head.find("__QORV_BROWSER=" + mark + "; Path=/; Max-Age=31536000; HttpOnly; "
                            "SameSite=Lax\r\n"),
            std::string::npos)
      << first.head;
  // The login page posted again with the session's and the mark's cookies.
  auto loginWithMark = [&](const std::string& cookie) {
    m_cookie.clear();
    const std::string token = StartSession();
    const std::string form = "__qorv_token=" + token + "&txtUsername=plain&txtPassword=" +
                             ToUtf8(Digest(u"plain-pass")) + "&btnLogin=1";
    return Exchange("POST /Login.html HTTP/1.1\r\nHost: 127.0.0.1\r\nCookie: __QORV_SID=" +
                    m_cookie + "; __QORV_BROWSER=" + cookie +
                    "\r\nContent-Type: application/x-www-form-urlencoded\r\nContent-Length: " +
                    std::to_string(form.size()) + "\r\n\r\n" + form);
  };
  const Reply again = loginWithMark(mark);
  ASSERT_EQ(again.status, 301);
  EXPECT_EQ(m_db.Server().Last(u"visitor_login").Get(u"browser_mark"), FromUtf8(mark));
  EXPECT_EQ(HexAfter(again.head, "Set-Cookie: __QORV_BROWSER="), mark);
  for (const std::string& forged : {mark.substr(0, 31), mark + "0", std::string(32, 'G'),
                                    "ABCDEF" + mark.substr(6)}) {
    const Reply other = loginWithMark(forged);
    ASSERT_EQ(other.status, 301) << forged;
    EXPECT_EQ(m_db.Server().Last(u"visitor_login").Get(u"browser_mark"), u"") << forged;
    const std::string given = HexAfter(other.head, "Set-Cookie: __QORV_BROWSER=");
    EXPECT_EQ(given.size(), 32u) << forged;
    EXPECT_NE(given, mark) << forged;
  }
}

TEST_F(SiteTest, LoginFailuresShowTheFormAgain) {
  const Reply wrong = Login("plain", "wrong-pass");
  ASSERT_EQ(wrong.status, 200);
  EXPECT_NE(wrong.body.find("The password incorrect when the user plain logging."),
            std::string::npos);
  EXPECT_NE(wrong.body.find("value=\"plain\""), std::string::npos);
  // A typed password (no digest) is refused before anything is sent.
  const std::string token = StartSession();
  const int logins = m_db.Server().Count(u"visitor_login");
  const Reply typed = Send("POST", "/Login.html",
                           "__qorv_token=" + token + "&txtUsername=plain&txtPassword=plain-pass&btnLogin=1");
  EXPECT_NE(typed.body.find("not sent in its digest form"), std::string::npos);
  EXPECT_EQ(m_db.Server().Count(u"visitor_login"), logins);
  // A user name with markup is echoed as text.
  const Reply markup = Login("<img src=x onerror=alert(1)>", "x");
  EXPECT_EQ(markup.body.find("<img src=x"), std::string::npos);
  EXPECT_NE(markup.body.find("&lt;img src=x onerror=alert(1)&gt;"), std::string::npos);
}

TEST_F(SiteTest, RedirectsStayOnTheSite) {
  for (const std::string& target :
       {std::string("https%3A%2F%2Fexample.invalid%2F"), std::string("%2F%2Fexample.invalid"),
        std::string("Index.html%0D%0ASet-Cookie%3A+x%3D1"), std::string("javascript%3Aalert(1)")}) {
    m_cookie.clear();
    const Reply done = Login("plain", "plain-pass", "?redirect_url=" + target);
    ASSERT_EQ(done.status, 301) << target;
    EXPECT_EQ(done.Header("Location"), "/Index.html") << target;
    EXPECT_EQ(done.head.find("Set-Cookie: x=1"), std::string::npos);
  }
}

TEST_F(SiteTest, RegisterChecksThenAddsAndLogsIn) {
  const std::string token = StartSession();
  const std::string empty = ToUtf8(Digest(u""));
  const std::string pw = ToUtf8(Digest(u"pässwörd1"));
  struct Case {
    std::string fields;
    std::string message;
  };
  const Case cases[] = {
      {"txtUsername=&txtPassword1=" + pw + "&txtPassword2=" + pw, "User name can&#39;t be empty."},
      {"txtUsername=eve&txtPassword1=" + empty + "&txtPassword2=" + empty,
       "Password can&#39;t be empty."},
      {"txtUsername=eve&txtPassword1=" + pw + "&txtPassword2=" + empty,
       "The passwords you entered twice must be the same."},
      {"txtUsername=eve&txtPassword1=clear&txtPassword2=clear", "not sent in its digest form"},
  };
  for (const Case& c : cases) {
    const Reply form =
        Send("POST", "/Register.html", "__qorv_token=" + token + "&btnRegister=1&" + c.fields);
    EXPECT_NE(form.body.find(c.message), std::string::npos) << c.message << "\n" << form.body;
  }
  EXPECT_EQ(m_db.Server().Count(u"add_user"), 0);

  const Reply done = Send("POST", "/Register.html?redirect_url=Index.html%3Fpage%3D1",
                          "__qorv_token=" + token +
                              "&btnRegister=1&robot=robby&txtUsername=eve&txtNickname=" +
                              FormEncode("<img src=x onerror=alert(1)>") + "&txtPassword1=" + pw +
                              "&txtPassword2=" + pw);
  ASSERT_EQ(done.status, 301) << done.body;
  EXPECT_EQ(done.Header("Location"), "Index.html?page=1&robot=robby");
  EXPECT_EQ(m_db.Server().Count(u"add_user"), 1);
  // With the visitor's address: the registering browser is the account's
  // first place.
  EXPECT_EQ(m_db.Server().Last(u"add_user").Get(u"remote_addr"), u"127.0.0.1");
  const Reply page = Send("GET", "/Index.html?robot=robby");
  EXPECT_NE(page.body.find("Logout"), std::string::npos);
  EXPECT_EQ(page.body.find("<img src=x"), std::string::npos);
}

TEST_F(SiteTest, LogoutNeedsThePostedFormAndRenewsTheSession) {
  Login("plain", "plain-pass");
  const std::string loggedInId = m_cookie;
  // A plain link only goes home.
  EXPECT_EQ(Send("GET", "/Logout.html?robot=robby").Header("Location"), "/Index.html?robot=robby");
  Reply page = Send("GET", "/Index.html");
  ASSERT_NE(page.body.find("Logout"), std::string::npos);
  const std::string token = TokenOf(page);
  const Reply out = Send("POST", "/Logout.html?robot=robby", "__qorv_token=" + token + "&btnLogout=1");
  EXPECT_EQ(out.status, 301);
  EXPECT_NE(m_cookie, loggedInId);
  page = Send("GET", "/Index.html");
  EXPECT_EQ(page.body.find("Logout"), std::string::npos);
  EXPECT_NE(page.body.find("Login.html"), std::string::npos);
}

TEST_F(SiteTest, OptionsOnlyForSettingsHolders) {
  // A guest and a user without "$SET" are sent to the login page.
  StartSession();
  EXPECT_EQ(Send("GET", "/Options.html").Header("Location"),
            "/Login.html?redirect_url=%2FOptions.html");
  m_cookie.clear();
  Login("plain", "plain-pass");
  EXPECT_EQ(Send("GET", "/Options.html").Header("Location"),
            "/Login.html?redirect_url=%2FOptions.html");
  // Cancel only leaves the page.
  EXPECT_EQ(Send("GET", "/Options.html?btnCancel=1&robot=robby").Header("Location"),
            "Index.html?robot=robby");
  EXPECT_EQ(m_db.Server().Count(u"set_option"), 0);

  m_cookie.clear();
  Login("admin", "admin-pass");
  Reply form = Send("GET", "/Options.html");
  ASSERT_EQ(form.status, 200);
  const std::string token = TokenOf(form);
  const Reply saved = Send("POST", "/Options.html?redirect_url=Index.html",
                           "__qorv_token=" + token +
                               "&btnSave=1&robot=robby&txtName=" + FormEncode("A \"quoted\" & <b>") +
                               "&txtDefaultRobot=robby&txtJumpHomeHtml=" +
                               FormEncode("<a href=\"/\">Home</a>"));
  ASSERT_EQ(saved.status, 301);
  EXPECT_EQ(saved.Header("Location"), "Index.html?robot=robby");
  const COptionItem stored = m_db.Options();
  EXPECT_EQ(stored.GetName(), u"A \"quoted\" & <b>");
  EXPECT_FALSE(stored.GetMustLoginBeforeAskQuestion());
  // The form shows the stored texts escaped, so they survive the next save.
  form = Send("GET", "/Options.html");
  EXPECT_NE(form.body.find("value=\"A &quot;quoted&quot; &amp; &lt;b&gt;\""), std::string::npos);
  EXPECT_NE(form.body.find("&lt;a href=&quot;/&quot;&gt;Home&lt;/a&gt;</textarea>"),
            std::string::npos);
  // The next ask page reads the options again: the default robot answers
  // and the home link is in the bar.
  const Reply ask = Send("GET", "/Index.html");
  EXPECT_NE(ask.body.find("<li><a href=\"/\">Home</a></li>"), std::string::npos);
  EXPECT_NE(ask.body.find("I am robot"), std::string::npos);
}

TEST_F(SiteTest, ArticleViewAndMissingPages) {
  StartSession();
  const Reply article = Send("GET", "/GetArticle.html?id=7&from_user_id=-1&to_user_id=3");
  ASSERT_EQ(article.status, 200);
  EXPECT_EQ(article.body,
            "<div class=\"STYLE_ANSWER\"><b>Registering &lt;here&gt;</b></div>"
            "<div class=\"STYLE_ANSWER\">Open the <b>Register</b> page.</div>");
  // The article is read for the visitor (a guest here), not for the user
  // the link names; the sender comes from the link.
  EXPECT_EQ(m_db.Server().Last(u"read_article").Get(u"to_user_id"), u"-1");
  EXPECT_EQ(m_db.Server().Last(u"read_article").Get(u"from_user_id"), u"-1");
  EXPECT_EQ(Send("GET", "/GetArticle.html").body, "No article ID assigned.");
  EXPECT_EQ(Send("GET", "/GetArticle.html?id=8").body, "Article not found.");
  // A static file of the web root, and a missing one.
  const Reply style = Send("GET", "/style.css");
  EXPECT_EQ(style.status, 200);
  EXPECT_NE(style.body.find("STYLE_NAV_ACTIVED"), std::string::npos);
  const Reply missing = Send("GET", "/Nope%3Cb%3E.html");
  EXPECT_EQ(missing.status, 404);
  EXPECT_NE(missing.body.find("STYLE_TR_ERROR_TITLE"), std::string::npos);
  EXPECT_EQ(missing.body.find("Nope<b>"), std::string::npos);
  // Page names ignore case; the root is the ask page.
  EXPECT_NE(Send("GET", "/index.HTML").body.find("txtAsk"), std::string::npos);
  EXPECT_NE(Send("GET", "/").body.find("txtAsk"), std::string::npos);
}

}  // namespace

namespace {

TEST_F(SiteTest, MessageBoxesComeFromTheCachedTemplateOrThePlainPage) {
  // Two boxes in a row: the second from the cache, the same page.
  const Reply first = Send("GET", "/Missing1.html");
  const Reply second = Send("GET", "/Missing1.html");
  EXPECT_EQ(first.status, 404);
  EXPECT_EQ(first.body, second.body);
  EXPECT_EQ(second.Header("Content-Type"), "text/html; charset=utf-8");
  EXPECT_NE(first.body.find("id=\"btnMsgOkA\" class=\"button button\" href=\"/Missing1.html\""),
            std::string::npos)
      << first.body;
  EXPECT_NE(first.body.find("class=\"button secondary hidden\""), std::string::npos);
  EXPECT_NE(first.body.find("data-focus=\"btnMsgOkA\""), std::string::npos);

  // A web root without the template: the plain message page, status 404.
  FreeWebServer();
  TestTempFolder empty;
  m_handler = new CRobotWebServerHandler();
  g_WebServer = m_handler;
  m_port = qorv_test::ListenOnFreePort([&](uint16_t port) {
    return m_handler->Start(port, u"TamselWebServer", u"Tamsel Server", u"1.0",
                            FromUtf8(empty.Path() + "/"), u"", false, u"", u"/");
  });
  ASSERT_NE(m_port, 0);
  const Reply plain = Send("GET", "/Missing2.html");
  EXPECT_EQ(plain.status, 404);
  EXPECT_NE(plain.body.find("MsgConfirm.html"), std::string::npos) << plain.body;
  EXPECT_NE(plain.body.find("Tamsel Server"), std::string::npos);
}

}  // namespace

namespace {

TEST_F(SiteTest, AGuestsPageSurvivesADeletedTalk) {
  const std::string token = StartSession();
  Send("POST", "/Index.html?robot=robby", "__qorv_token=" + token + "&txtAsk=first+question");
  Send("POST", "/Index.html?robot=robby", "__qorv_token=" + token + "&txtAsk=second+question");
  // An administrator deletes the first answer (talk 101).
  m_db.DeleteTalk(101);
  const Reply page = Send("GET", "/Index.html?robot=robby");
  ASSERT_EQ(page.status, 200);
  EXPECT_EQ(page.body.find("STYLE_TR_ERROR_TITLE"), std::string::npos) << page.body;
  EXPECT_NE(page.body.find("first&nbsp;question"), std::string::npos);
  EXPECT_NE(page.body.find("Robby answers: second question"), std::string::npos);
  EXPECT_EQ(page.body.find("Robby answers: first question"), std::string::npos);
  // The next view needs no second try.
  const int fetches = m_db.Server().Count(u"get_talks");
  Send("GET", "/Index.html?robot=robby");
  EXPECT_EQ(m_db.Server().Count(u"get_talks"), fetches + 1);
}

}  // namespace

namespace {

// A read of the options that began before a save must not mark the cache
// loaded: the saved options would then never be read again.
TEST_F(SiteTest, OptionsReadOverlappingASaveIsReadAgain) {
  m_db.Server().HoldNext(u"get_option");
  std::thread reader([this] { m_handler->LoadOptionsOnce(); });
  for (int i = 0; i < 500 && m_db.Server().Count(u"get_option") == 0; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  ASSERT_EQ(m_db.Server().Count(u"get_option"), 1);
  m_handler->InvalidateOptions();  // what a save on the Options page does
  m_db.Server().ReleaseHeld();
  reader.join();
  EXPECT_FALSE(m_handler->IsOptionsLoaded());
  m_db.SetDefaultRobot(u"robby");
  m_handler->LoadOptionsOnce();
  EXPECT_TRUE(m_handler->IsOptionsLoaded());
  std::u16string robot;
  m_handler->GetDefaultRobot(robot);
  EXPECT_EQ(robot, u"robby");
  EXPECT_EQ(m_db.Server().Count(u"get_option"), 2);
}

}  // namespace

namespace {

// The form check sees a multipart part by its presence, as the pages do:
// an upload whose "btnUpload" part is empty is an action like one that
// says "1", and needs the form token.
TEST_F(SiteTest, UploadPartsAreActionsByTheirPresence) {
  Login("admin", "admin-pass");
  const std::string token = TokenOf(Send("GET", "/UploadArticles.html?redirect_url=Articles.html"));
  ASSERT_EQ(token.size(), 32u);
  for (const std::string& button : {std::string(), std::string("1")}) {
    SCOPED_TRACE("btnUpload=" + button);
    const Reply refused = SendMultipart("/UploadArticles.html?redirect_url=Articles.html",
                                        {{"btnUpload", button}, {"txtFileName", "Q: a\nA: b\n"}});
    EXPECT_NE(refused.body.find("This form has expired or was not sent from this site"),
              std::string::npos)
        << refused.body;
    EXPECT_EQ(m_db.Server().Count(u"upload_articles"), 0);
  }
  // With the token both spellings upload.
  for (const std::string& button : {std::string(), std::string("1")}) {
    const Reply done = SendMultipart(
        "/UploadArticles.html?redirect_url=Articles.html",
        {{"__qorv_token", token}, {"btnUpload", button}, {"txtFileName", "Q: a\nA: b\n"}});
    EXPECT_NE(done.body.find("success upload 1 articles"), std::string::npos) << done.body;
  }
  EXPECT_EQ(m_db.Server().Count(u"upload_articles"), 2);
}

// Each page takes the body its forms need, decided before the body is
// read: a visitor's form (64 KiB) on the ask page and from anyone who does
// not pass a page's gate; an administrator's form (1 MiB) on the lists;
// megabytes only on the article pages of a session that holds "$ART".
TEST_F(SiteTest, PagesTakeTheBodiesTheirFormsNeed) {
  const std::string token = StartSession();
  const std::string question = "__qorv_token=" + token + "&robot=robby&txtAsk=";
  EXPECT_NE(Send("POST", "/Index.html", question + std::string(60000, 'q')).status, 413);
  EXPECT_EQ(Send("POST", "/Index.html", question + std::string(70000, 'q')).status, 413);

  const std::string file(2 * 1024 * 1024, 'f');
  m_cookie.clear();
  Login("plain", "plain-pass");
  EXPECT_EQ(SendMultipart("/UploadArticles.html", {{"txtFileName", file}}).status, 413);

  m_cookie.clear();
  Login("admin", "admin-pass");
  const std::string adminToken =
      TokenOf(Send("GET", "/UploadArticles.html?redirect_url=Articles.html"));
  const Reply uploaded = SendMultipart(
      "/UploadArticles.html?redirect_url=Articles.html",
      {{"__qorv_token", adminToken}, {"btnUpload", "1"}, {"txtFileName", file}});
  EXPECT_EQ(uploaded.status, 200);
  EXPECT_EQ(m_db.Server().Count(u"upload_articles"), 1);
  EXPECT_EQ(Send("POST", "/Users.html", "ids=" + std::string(1100000, '1')).status, 413);
  EXPECT_NE(Send("POST", "/Users.html", "ids=" + std::string(900000, '1')).status, 413);
}

// The monotonic clock moved on by a number of seconds while a test runs.
std::atomic<int64_t> g_clockShiftSeconds{0};
long double ShiftedClock() {
  timespec ts{};
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return (static_cast<long double>(ts.tv_sec) + g_clockShiftSeconds.load()) * 1000.0L +
         static_cast<long double>(ts.tv_nsec) / 1000000.0L;
}
struct ShiftedClockScope {
  ShiftedClockScope() {
    g_clockShiftSeconds.store(0);
    SetClockSourceForTest(ShiftedClock);
  }
  ~ShiftedClockScope() { SetClockSourceForTest(nullptr); }
  void Advance(int64_t seconds) { g_clockShiftSeconds.fetch_add(seconds); }
};

// A session idle past its time-out is logged out when its next request is
// bound: an administrator's page then sends the visitor to log in. The
// upload page's Cancel, a multipart part, still only goes back.
TEST_F(SiteTest, ExpiredSessionIsLoggedOutAndCancelStillGoesBack) {
  ShiftedClockScope clock;
  Login("admin", "admin-pass");
  ASSERT_EQ(Send("GET", "/Options.html").status, 200);
  clock.Advance(m_handler->GetSessionTimeout() + 2);
  const Reply cancel = SendMultipart("/UploadArticles.html?redirect_url=Articles.html%3Fid%3D4",
                                     {{"btnCancel", ""}});
  EXPECT_EQ(cancel.status, 301);
  EXPECT_EQ(cancel.Header("Location"), "Articles.html?id=4");
  const Reply page = Send("GET", "/Options.html");
  EXPECT_EQ(page.status, 301);
  EXPECT_EQ(page.Header("Location"), "/Login.html?redirect_url=%2FOptions.html");
}

// The body bound is decided before the request's session is bound (where
// an expired session is logged out): a session idle past its time-out
// takes a visitor's form only, though it still holds the administrator's
// record, on the lists and on the article pages alike.
TEST_F(SiteTest, AnExpiredAdministratorsSessionTakesAVisitorsBody) {
  ShiftedClockScope clock;
  Login("admin", "admin-pass");
  const std::string ids = "ids=" + std::string(900000, '1');
  EXPECT_NE(Send("POST", "/Users.html", ids).status, 413);
  clock.Advance(m_handler->GetSessionTimeout() + 2);
  EXPECT_EQ(Send("POST", "/Users.html", ids).status, 413);
  EXPECT_EQ(SendMultipart("/UploadArticles.html?redirect_url=Articles.html",
                          {{"txtFileName", std::string(2 * 1024 * 1024, 'f')}})
                .status,
            413);
  EXPECT_EQ(m_db.Server().Count(u"upload_articles"), 0);
}

}  // namespace

namespace {

bool IsLoggedInPage(const Reply& page) { return page.body.find("Logout") != std::string::npos; }

// The gates see the user's current record: a purview withdrawn or granted
// anywhere counts at the next request to a page with a gate, and a user
// deleted through this server (or, after the refresh interval, anywhere)
// is logged out at the next request of any page.
TEST_F(SiteTest, GatesSeeTheUsersCurrentRecord) {
  ShiftedClockScope clock;
  m_db.AddUser(6, u"eve", u"Eve", u"$SET;");
  m_db.Server().AddAccount(u"eve", Digest(u"eve-pass"), u"$SET;", 6);
  ASSERT_EQ(Login("eve", "eve-pass").status, 301);
  EXPECT_EQ(Send("GET", "/Options.html").status, 200);
  m_db.AddUser(6, u"eve", u"Eve", u"");
  EXPECT_EQ(Send("GET", "/Options.html").Header("Location"),
            "/Login.html?redirect_url=%2FOptions.html");
  EXPECT_EQ(Send("GET", "/Index.html").body.find("Options.html"), std::string::npos)
      << "the record read for the gate is the session's from now on";
  m_db.AddUser(6, u"eve", u"Eve", u"$SET;");
  EXPECT_EQ(Send("GET", "/Options.html").status, 200);

  // Deleted elsewhere: the session keeps its record until the interval
  // has passed, then it is logged out.
  m_db.RemoveUser(u"eve");
  EXPECT_TRUE(IsLoggedInPage(Send("GET", "/Index.html")));
  clock.Advance(CRobotWebServerHandler::kDefaultUserRefreshSeconds + 1);
  EXPECT_FALSE(IsLoggedInPage(Send("GET", "/Index.html")));

  // Deleted through this server: logged out at once.
  m_cookie.clear();
  m_db.AddUser(6, u"eve", u"Eve", u"$SET;");
  ASSERT_EQ(Login("eve", "eve-pass").status, 301);
  ASSERT_TRUE(IsLoggedInPage(Send("GET", "/Index.html")));
  m_db.RemoveUser(u"eve");
  m_handler->UserChanges().Note(6, GetMilliseconds());
  EXPECT_FALSE(IsLoggedInPage(Send("GET", "/Index.html")));
}

// A new login of an account replaces its oldest sessions beyond the limit:
// with no setting an account keeps 4 (its 5th login logs out the first
// session, and only that one), otherwise as many as set.
TEST_F(SiteTest, LoginReplacesTheAccountsOldestSessions) {
  ShiftedClockScope clock;
  struct Case {
    const char* name;
    int32_t setting;  // 0: none
    int kept;
  };
  // The case without a setting first: the handler starts with none.
  const Case cases[] = {{"no setting", 0, 4}, {"set to 2", 2, 2}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    if (c.setting != 0) {
      m_handler->SetVisitorLimits(c.setting, 5, 30);
    }
    std::vector<std::string> cookies;
    for (int i = 0; i <= c.kept; ++i) {
      m_cookie.clear();
      ASSERT_EQ(Login("plain", "plain-pass").status, 301);
      cookies.push_back(m_cookie);
      clock.Advance(1);  // the sessions' last uses differ
    }
    EXPECT_FALSE(IsLoggedInPage(Send("GET", "/Index.html", "", cookies[0])));
    for (int i = 1; i <= c.kept; ++i) {
      EXPECT_TRUE(IsLoggedInPage(Send("GET", "/Index.html", "", cookies[i]))) << i;
    }
  }
}

// The account the pool logs in with is not a visitor's: a login with its
// name (in any case of its letters), right password or not, fails as a
// wrong password and never reaches the database server, so visitors'
// guesses cannot slow or refuse the pool's own logins.
TEST_F(SiteTest, TheWebAccountIsNotAVisitorsLogin) {
  StartSession();
  const int logins = m_db.Server().Count(u"visitor_login");
  for (const char* name : {"tamselweb", "TamselWeb"}) {
    const Reply page = Login(name, "web-pass");
    EXPECT_EQ(page.status, 200) << name;
    EXPECT_NE(page.body.find(std::string("The password incorrect when the user ") + name +
                             " logging."),
              std::string::npos)
        << page.body;
    EXPECT_FALSE(IsLoggedInPage(page));
  }
  EXPECT_EQ(m_db.Server().Count(u"visitor_login"), logins);
  // Another account still logs in.
  EXPECT_EQ(Login("plain", "plain-pass").status, 301);
}

// One address registers a limited number of accounts an hour; a
// registration whose account is not made (the name is taken) gives its
// place back.
TEST_F(SiteTest, RegistrationIsThrottledPerAddress) {
  ShiftedClockScope clock;
  m_handler->SetVisitorLimits(4, 2, 30);
  const std::string pw = ToUtf8(Digest(u"pass-1"));
  auto registerAs = [&](const std::string& name) {
    m_cookie.clear();
    const std::string token = StartSession();
    return Send("POST", "/Register.html",
                "__qorv_token=" + token + "&btnRegister=1&txtUsername=" + name +
                    "&txtPassword1=" + pw + "&txtPassword2=" + pw);
  };
  EXPECT_EQ(registerAs("reg1").status, 301);
  const Reply taken = registerAs("reg1");
  EXPECT_NE(taken.body.find("User reg1 already exist."), std::string::npos) << taken.body;
  EXPECT_EQ(registerAs("reg2").status, 301);
  const Reply refused = registerAs("reg3");
  EXPECT_EQ(refused.status, 200);
  EXPECT_NE(refused.body.find("Too many accounts were registered from your address"),
            std::string::npos)
      << refused.body;
  EXPECT_EQ(m_db.Server().Count(u"add_user"), 3);
  clock.Advance(3601);
  EXPECT_EQ(registerAs("reg3").status, 301);
}

// A full store: the least recently used ordinary session gives way, an
// administrator's never does, and a new visitor is still served.
TEST_F(SiteTest, FullStoreMakesRoomFromOrdinarySessions) {
  ShiftedClockScope clock;
  m_handler->GetSessions().SetMaxSessions(2);
  ASSERT_EQ(Login("admin", "admin-pass").status, 301);
  const std::string admin = m_cookie;
  std::vector<std::string> members;
  for (int i = 0; i < 3; ++i) {
    clock.Advance(1);
    m_cookie.clear();
    ASSERT_EQ(Login("plain", "plain-pass").status, 301);
    members.push_back(m_cookie);
  }
  clock.Advance(1);
  m_cookie.clear();
  EXPECT_EQ(Send("GET", "/Index.html").status, 200);
  EXPECT_TRUE(IsLoggedInPage(Send("GET", "/Index.html", "", admin)));
  EXPECT_FALSE(IsLoggedInPage(Send("GET", "/Index.html", "", members[0])));
}

// A guest's session never gives way while its request runs: a request held
// at the database server while the store fills up with new visitors still
// finds its session.
TEST_F(SiteTest, SessionOfARunningRequestNeverGivesWay) {
  ShiftedClockScope clock;
  m_handler->GetSessions().SetMaxSessions(4);
  m_db.Server().HoldNext(u"get_option");
  Reply held;
  std::thread slow([&] { held = Send("GET", "/Index.html", "", "none"); });
  for (int i = 0; i < 500 && m_db.Server().Count(u"get_option") == 0; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  ASSERT_EQ(m_db.Server().Count(u"get_option"), 1);
  clock.Advance(1);  // the held request's session is the least recently used
  for (int i = 0; i < 12; ++i) {
    EXPECT_EQ(Send("GET", "/Login.html", "", "none").status, 200);
  }
  m_db.Server().ReleaseHeld();
  slow.join();
  EXPECT_EQ(held.status, 200);
  EXPECT_EQ(held.body.find("Session not found."), std::string::npos) << held.body;
  EXPECT_NE(held.body.find("txtAsk"), std::string::npos);
}

// Many visitors without a cookie at once against a small store: every one
// is served its page.
TEST_F(SiteTest, ManyCookielessVisitorsAtOnce) {
  m_handler->GetSessions().SetMaxSessions(16);
  std::atomic<int> notFound{0};
  std::atomic<int> failed{0};
  std::vector<std::thread> visitors;
  for (int t = 0; t < 64; ++t) {
    visitors.emplace_back([&] {
      for (int i = 0; i < 5; ++i) {
        const Reply page = Send("GET", "/Index.html?robot=robby", "", "none");
        if (page.body.find("Session not found.") != std::string::npos) {
          notFound.fetch_add(1);
        } else if (page.status != 200 || page.body.find("txtAsk") == std::string::npos) {
          failed.fetch_add(1);
        }
      }
    });
  }
  for (std::thread& visitor : visitors) {
    visitor.join();
  }
  EXPECT_EQ(notFound.load(), 0);
  EXPECT_EQ(failed.load(), 0);
}

}  // namespace

namespace {

// Log lines are shown as text: their content and address may carry what a
// visitor sent.
TEST_F(SiteTest, LogLinesAreShownAsText) {
  Login("admin", "admin-pass");
  const Reply page = Send("GET", "/Logs.html");
  ASSERT_EQ(page.status, 200) << page.body;
  EXPECT_NE(page.body.find("&lt;script&gt;x&lt;/script&gt; &amp; more"), std::string::npos)
      << page.body;
  EXPECT_NE(page.body.find("&lt;b&gt;10.0.0.1&lt;/b&gt;"), std::string::npos);
  EXPECT_EQ(page.body.find("<script>x"), std::string::npos);
  EXPECT_EQ(page.body.find("<b>10.0.0.1"), std::string::npos);
}

}  // namespace

namespace {

// The site's pages and boxes run under the page policy, which allows no
// inline script; the pages themselves carry none (no script element without
// a source, no event attribute of the site's own). Static files keep their
// owner's headers.
TEST_F(SiteTest, PagesRunUnderThePagePolicy) {
  const std::string policy = ToUtf8(kPagePolicy);
  ASSERT_NE(policy.find("script-src 'self';"), std::string::npos);
  ASSERT_NE(policy.find("frame-ancestors 'none'"), std::string::npos);
  Login("admin", "admin-pass");
  for (const char* path : {"/Index.html", "/Login.html", "/Register.html", "/Options.html",
                           "/Logs.html", "/UploadArticles.html", "/Missing.html",
                           "/GetArticle.html?id=7", "/Users.html?nothing"}) {
    SCOPED_TRACE(path);
    const Reply page = Send("GET", path);
    EXPECT_EQ(page.Header("Content-Security-Policy"), policy);
    std::string lower = page.body;
    for (char& c : lower) {
      c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    }
    for (size_t at = lower.find("<script"); at != std::string::npos;
         at = lower.find("<script", at + 1)) {
      EXPECT_EQ(lower.compare(at, 13, "<script src=\""), 0) << page.body.substr(at, 80);
    }
    for (const char* handler : {" onclick=", " onmouseover=", " onmouseout=", " onchange=",
                                " onsubmit=", " onload="}) {
      EXPECT_EQ(lower.find(handler), std::string::npos) << handler;
    }
  }
  EXPECT_EQ(Send("GET", "/style.css").Header("Content-Security-Policy"), "");
}

}  // namespace

namespace {

// The login page shows the database server's answer as it comes and adds
// nothing of its own: a missing user and a wrong password read alike when
// the database server words them alike.
TEST_F(SiteTest, LoginPageShowsTheDatabaseAnswerAsItIs) {
  struct Case {
    const char* user;
    const char* password;
  } cases[] = {{"plain", "wrong-pass"}, {"nobody", "plain-pass"}};
  std::vector<std::string> shown;
  for (const Case& c : cases) {
    m_cookie.clear();
    const Reply form = Login(c.user, c.password);
    ASSERT_EQ(form.status, 200);
    const std::string open = "class=\"msg\" role=\"alert\">";
    const size_t at = form.body.find(open);
    ASSERT_NE(at, std::string::npos) << form.body;
    const size_t end = form.body.find('<', at + open.size());
    shown.push_back(form.body.substr(at + open.size(), end - at - open.size()));
    // The scripted server answers both with its one sentence.
    EXPECT_EQ(shown.back(), std::string("The password incorrect when the user ") + c.user +
                                " logging.");
  }
  EXPECT_EQ(m_db.Server().Count(u"read_user_by_username"), 0);
}

}  // namespace

namespace {

// A save whose request reached the database server, which then closed the
// connection without an answer (it died while storing), is not sent again,
// and the page says that its result is unknown.
TEST_F(SiteTest, SaveCutOffAfterItWasSentSaysTheResultIsUnknown) {
  Login("admin", "admin-pass");
  const Reply form = Send("GET", "/Options.html");
  ASSERT_EQ(form.status, 200);
  m_db.Server().DropNext(u"set_option");
  const Reply saved = Send("POST", "/Options.html?redirect_url=Index.html",
                           "__qorv_token=" + TokenOf(form) + "&btnSave=1&txtName=New");
  EXPECT_NE(saved.body.find("The connection to the database server broke after the request "
                            "was sent, so whether it was carried out is unknown."),
            std::string::npos)
      << saved.body;
  EXPECT_EQ(m_db.Server().Count(u"set_option"), 1);
}

// A password changed on the password page ends every other session of the
// account at once, the administrator's too; the session that changed it
// stays, and so do other accounts' sessions. A refused change ends nothing;
// one whose answer was lost (it may have gone through) ends them too.
TEST_F(SiteTest, PasswordChangeEndsTheAccountsOtherSessions) {
  auto change = [&](const std::string& cookie, const std::string& from, const std::string& to) {
    m_cookie = cookie;
    const Reply form = Send("GET", "/ChangePassword.html");
    EXPECT_EQ(form.status, 200);
    const std::string digest = ToUtf8(Digest(FromUtf8(to)));
    return Send("POST", "/ChangePassword.html?redirect_url=Index.html",
                "__qorv_token=" + TokenOf(form) + "&btnSave=1&txtOldPassword=" +
                    ToUtf8(Digest(FromUtf8(from))) + "&txtPassword1=" + digest +
                    "&txtPassword2=" + digest);
  };
  const std::string plainHere = LoginAs("plain", "plain-pass");
  const std::string plainThere = LoginAs("plain", "plain-pass");
  const std::string adminHere = LoginAs("admin", "admin-pass");
  const std::string adminThere = LoginAs("admin", "admin-pass");

  const Reply wrong = change(plainHere, "not-the-password", "plain-pass-2");
  EXPECT_NE(wrong.body.find("The old password incorrect"), std::string::npos) << wrong.body;
  EXPECT_TRUE(LoggedIn(plainThere)) << "a refused change ends nothing";

  EXPECT_EQ(change(plainHere, "plain-pass", "plain-pass-2").status, 301);
  // Sent with the visitor's address, to be judged as the visitor's login.
  EXPECT_EQ(m_db.Server().Last(u"user_change_password").Get(u"remote_addr"), u"127.0.0.1");
  EXPECT_TRUE(LoggedIn(plainHere));
  EXPECT_FALSE(LoggedIn(plainThere));
  EXPECT_EQ(Send("GET", "/ChangePassword.html", "", plainThere).status, 301);
  EXPECT_TRUE(LoggedIn(adminHere));

  EXPECT_EQ(change(adminHere, "admin-pass", "admin-pass-2").status, 301);
  EXPECT_FALSE(LoggedIn(adminThere));
  EXPECT_EQ(Send("GET", "/Users.html", "", adminThere).status, 301);
  EXPECT_EQ(Send("GET", "/Users.html", "", adminHere).status, 200);
  EXPECT_TRUE(LoggedIn(plainHere));

  const std::string plainAgain = LoginAs("plain", "plain-pass-2");
  m_db.Server().DropNext(u"user_change_password");
  const Reply lost = change(plainHere, "plain-pass-2", "plain-pass-3");
  EXPECT_NE(lost.body.find("whether it was carried out is unknown"), std::string::npos)
      << lost.body;
  EXPECT_FALSE(LoggedIn(plainAgain));
  EXPECT_TRUE(LoggedIn(plainHere));
}

// The Users page: clearing a user's password ends every session of that
// user at once (the administrator who cleared it keeps his own, also when
// it is his own password); the web server's own account is listed without
// a check box and refused every change; the last administrator is refused
// deletion and the loss of the users purview, with messages that say why,
// and nothing reaches the database server.
TEST_F(SiteTest, UsersPageEndsClearedSessionsAndKeepsTheSitesAccounts) {
  m_db.AddUser(2, u"tamselweb", u"Web", u"$USR;$SYSINFO;$ART;$TLK;$SET;");
  const std::string plainOne = LoginAs("plain", "plain-pass");
  const std::string plainTwo = LoginAs("plain", "plain-pass");
  const std::string adminThere = LoginAs("admin", "admin-pass");
  const std::string admin = LoginAs("admin", "admin-pass");
  auto post = [&](const std::string& form) {
    m_cookie = admin;
    const Reply list = Send("GET", "/Users.html");
    EXPECT_EQ(list.status, 200);
    return Send("POST", "/Users.html", "__qorv_token=" + TokenOf(list) + "&" + form);
  };

  const Reply list = Send("GET", "/Users.html", "", admin);
  const size_t webRow = list.body.find("username=tamselweb");
  ASSERT_NE(webRow, std::string::npos) << list.body;
  const std::string row = list.body.substr(webRow, list.body.find("</tr>", webRow) - webRow);
  EXPECT_NE(row.find("own account)"), std::string::npos) << row;
  EXPECT_EQ(row.find("data-row"), std::string::npos) << row;
  EXPECT_EQ(list.body.find("chk_sel_2\""), std::string::npos);
  EXPECT_NE(list.body.find("chk_sel_4\""), std::string::npos);

  const Reply cleared = post("ids=4,1&chk_sel_4=1&btnClearPassword=1");
  EXPECT_EQ(cleared.status, 200);
  EXPECT_EQ(m_db.Server().Count(u"clear_users_password"), 1);
  EXPECT_FALSE(LoggedIn(plainOne));
  EXPECT_FALSE(LoggedIn(plainTwo));
  EXPECT_TRUE(LoggedIn(adminThere));
  EXPECT_TRUE(LoggedIn(admin));
  EXPECT_EQ(post("ids=1&chk_sel_1=1&btnClearPassword=1").status, 200);
  EXPECT_TRUE(LoggedIn(admin)) << "the session clearing its own password stays";
  EXPECT_FALSE(LoggedIn(adminThere));

  struct Refused {
    const char* change;
    std::string form;
    const char* says;
  };
  // The boxes of the five purviews the administrator holds.
  const std::string heldBoxes = "&chk_p_b_1=1&chk_p_c_1=1&chk_p_d_1=1&chk_p_e_1=1&chk_p_f_1=1";
  const Refused refused[] = {
      {"deleting the web account", "ids=2&chk_sel_2=1&btnDelete=1", "own account tamselweb"},
      {"clearing its password", "ids=2&chk_sel_2=1&btnClearPassword=1", "own account tamselweb"},
      {"changing its purviews", "ids=2&chk_sel_2=1&btnSave=1", "own account tamselweb"},
      {"deleting the last administrator", "ids=4,1&chk_sel_4=1&chk_sel_1=1&btnDelete=1",
       "admin is the last administrator"},
      {"taking the users purview from him",
       "ids=1&chk_sel_1=1&btnSave=1&chk_p_a_1=1&chk_p_b_1=1&chk_p_d_1=1",
       "admin is the last administrator"},
  };
  for (const Refused& r : refused) {
    SCOPED_TRACE(r.change);
    const Reply page = post(r.form);
    EXPECT_NE(page.body.find(r.says), std::string::npos) << page.body;
  }
  EXPECT_EQ(m_db.Server().Count(u"delete_users"), 0);
  EXPECT_EQ(m_db.Server().Count(u"update_user"), 0);
  EXPECT_EQ(m_db.Server().Count(u"clear_users_password"), 2);

  // With a second administrator, the first may lose the purview; a save
  // that keeps it changes nothing that matters.
  EXPECT_EQ(post("ids=1&chk_sel_1=1&btnSave=1" + heldBoxes).status, 200);
  EXPECT_EQ(m_db.Server().Count(u"update_user"), 1);
  m_db.AddUser(6, u"boss", u"Boss", u"$USR;");
  EXPECT_EQ(post("ids=4&chk_sel_4=1&btnDelete=1").status, 200);
  EXPECT_EQ(m_db.Server().Count(u"delete_users"), 1);
  const Reply stripped = post("ids=1&chk_sel_1=1&btnSave=1&chk_p_b_1=1");
  EXPECT_EQ(stripped.body.find("last administrator"), std::string::npos) << stripped.body;
  EXPECT_EQ(m_db.Server().Count(u"update_user"), 2);
}

// Sessions that gave way for room: the question and the login a visitor
// posts with the token of its form are served under the session's id all
// the same; a form posted with another session's token, or with an id the
// site never gave, is refused as before.
TEST_F(SiteTest, QuestionsAndLoginsWhoseSessionsGaveWayAreServed) {
  m_handler->GetSessions().SetMaxSessions(3);
  auto open = [&](const char* page, std::string& cookie) {
    m_cookie.clear();
    const std::string token = TokenOf(Send("GET", page));
    cookie = m_cookie;
    return token;
  };
  std::string asker, loginer, other;
  const std::string askToken = open("/Index.html?robot=robby", asker);
  const std::string loginToken = open("/Login.html", loginer);
  const std::string otherToken = open("/Index.html", other);
  for (int i = 0; i < 6; ++i) {
    const std::string from = "127.0.5." + std::to_string(1 + i);
    EXPECT_EQ(Send("GET", "/Index.html", "", "none", from.c_str()).status, 200);
  }
  CRobotWebSessionData probe;
  std::u16string message;
  for (const std::string& cookie : {asker, loginer, other}) {
    ASSERT_FALSE(m_handler->GetSessions().Find(false, FromUtf8(cookie), message, &probe));
  }

  const Reply answer = Send("POST", "/Index.html?robot=robby",
                            "__qorv_token=" + askToken + "&txtAsk=still+here", asker);
  EXPECT_NE(answer.body.find("Robby answers: still here"), std::string::npos) << answer.body;
  EXPECT_TRUE(answer.SessionCookie().empty());
  const Reply login = Send("POST", "/Login.html",
                           "__qorv_token=" + loginToken + "&txtUsername=plain&txtPassword=" +
                               ToUtf8(Digest(u"plain-pass")) + "&btnLogin=1",
                           loginer);
  ASSERT_EQ(login.status, 301) << login.body;
  EXPECT_FALSE(login.SessionCookie().empty());
  EXPECT_NE(login.SessionCookie(), loginer);
  EXPECT_TRUE(LoggedIn(login.SessionCookie()));

  const std::string expired = "This form has expired or was not sent from this site";
  for (const auto& [cookie, token] :
       {std::pair<std::string, std::string>{other, askToken},
        {other, std::string(32, '0')},
        {std::string(31, '0') + "1", std::string(32, 'a')}}) {
    const Reply refused = Send("POST", "/Index.html?robot=robby",
                               "__qorv_token=" + token + "&txtAsk=forged", cookie);
    EXPECT_NE(refused.body.find(expired), std::string::npos) << cookie << " " << token;
  }
  EXPECT_EQ(m_db.Server().Count(u"search_favoriate_articles_and_write_to_talk"), 1);
  (void)otherToken;
}

// A visitor who has just logged in, and read only the page the login sent
// it to, stays logged in while new visitors from many addresses, each
// viewing two pages, fill the store many times over.
TEST_F(SiteTest, AFreshLoginOutlastsAFloodOfNewVisitors) {
  m_handler->GetSessions().SetMaxSessions(10);
  ASSERT_EQ(Login("plain", "plain-pass").status, 301);
  ASSERT_TRUE(LoggedIn(m_cookie));
  for (int i = 0; i < 60; ++i) {
    const std::string from = "127.0.6." + std::to_string(1 + i);
    const Reply first = Send("GET", "/Index.html", "", "none", from.c_str());
    ASSERT_FALSE(first.SessionCookie().empty());
    Send("GET", "/Index.html", "", first.SessionCookie(), from.c_str());
  }
  EXPECT_TRUE(LoggedIn(m_cookie));
}

// By default one address holds 32 guest sessions: its 33rd new visitor
// pushes out its own first one, and another address's guest stays.
TEST_F(SiteTest, ByDefaultAnAddressHolds32GuestSessions) {
  const std::string elsewhere = Send("GET", "/Index.html", "", "none", "127.0.7.1").SessionCookie();
  std::vector<std::string> own;
  for (int i = 0; i < 33; ++i) {
    own.push_back(Send("GET", "/Index.html", "", "none", "127.0.7.2").SessionCookie());
    ASSERT_EQ(own.back().size(), 32u);
  }
  CRobotWebSessionData probe;
  std::u16string message;
  CQorvWebSessionContainer& sessions = m_handler->GetSessions();
  EXPECT_FALSE(sessions.Find(false, FromUtf8(own.front()), message, &probe));
  for (size_t i = 1; i < own.size(); ++i) {
    EXPECT_TRUE(sessions.Find(false, FromUtf8(own[i]), message, &probe)) << i;
  }
  EXPECT_TRUE(sessions.Find(false, FromUtf8(elsewhere), message, &probe));
}

}  // namespace
