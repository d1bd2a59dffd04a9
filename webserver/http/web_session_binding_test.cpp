// How the server binds a request to its session, as browsers from several
// loopback addresses meet it: a request that comes back with its id is a
// use of the session, a form whose session gave way for room is served
// under the id its token proves, and a login outlasts a flood of new
// sessions.
#include <gtest/gtest.h>

#include <set>
#include <string>
#include <vector>

#include "foundation/strings.h"
#include "foundation/test_temp_folder.h"
#include "webserver/http/web_form_key.h"
#include "webserver/http/web_server.h"
#include "webserver/http/web_test_support.h"

namespace {

using qorv_web_test::BodyOf;
using qorv_web_test::HeaderOf;
using qorv_web_test::StatusOf;

// Echo.html answers the session id the request was bound to; Login.html
// logs the session in and gives it a new id, as a front end's login does.
class BindingServer : public CQorvWebServer {
public:
  bool IsDynamicPage(const CQorvHttpRequest& request) override {
    std::u16string page;
    request.GetPageName(page);
    return page == u"Echo.html" || page == u"Login.html";
  }

  bool OnRequest(CQorvHttpRequest& request, CQorvHttpResponse& response,
                 std::u16string& message) override {
    response.m_cacheable = false;
    response.m_contentType = u"text/plain";
    std::u16string page;
    request.GetPageName(page);
    std::u16string id;
    request.GetSessionId(id);
    CQorvWebSessionData session;
    if (!GetSessions().Find(true, id, message, &session)) return false;
    if (page == u"Login.html") {
      session.m_loggedIn = 1;
      if (!RenewSession(request, response, session, message)) return false;
      request.GetSessionId(id);
    }
    response.Write(u"sid=" + id + u" loggedIn=" + (session.m_loggedIn != 0 ? u"1" : u"0"));
    return true;
  }
};

class SessionBindingTest : public ::testing::Test {
protected:
  void SetUp() override {
    ASSERT_TRUE(m_temp.IsValid());
    m_server = new BindingServer();
    m_port = qorv_test::ListenOnFreePort([&](uint16_t port) {
      return m_server->Start(port, u"TamselWebServer", u"Tamsel", u"1.0",
                             FromUtf8(m_temp.Path() + "/"), FromUtf8(m_temp.Path() + "/"), false,
                             u"", u"/");
    });
    ASSERT_NE(m_port, 0);
  }
  void TearDown() override { FreeWebServer(); }

  struct Answer {
    int status = 0;
    std::string newId;   // the id a Set-Cookie gives, empty when none
    std::string boundId;  // the id the page was bound to
    bool loggedIn = false;
  };

  // One request from the address, with the session id (none when empty)
  // and the form's fields posted.
  Answer Send(const char* from, const std::string& page, const std::string& id = "",
              const std::string& form = "") {
    std::string text = (form.empty() ? "GET " : "POST ") + page + " HTTP/1.1\r\nHost: x\r\n";
    if (!id.empty()) text += "Cookie: __QORV_SID=" + id + "\r\n";
    if (!form.empty()) {
      text += "Content-Type: application/x-www-form-urlencoded\r\nContent-Length: " +
              std::to_string(form.size()) + "\r\n";
    }
    text += "\r\n" + form;
    const int fd = qorv_test::ConnectLoopback(m_port, from);
    EXPECT_GE(fd, 0) << from;
    Answer answer;
    if (fd < 0) return answer;
    qorv_test::SendText(fd, text);
    const std::string response = qorv_web_test::ReceiveResponse(fd);
    close(fd);
    answer.status = StatusOf(response);
    const std::string cookie = HeaderOf(response, "Set-Cookie");
    if (cookie.rfind("__QORV_SID=", 0) == 0) answer.newId = cookie.substr(11, 32);
    const std::string body = BodyOf(response);
    if (body.rfind("sid=", 0) == 0) answer.boundId = body.substr(4, 32);
    answer.loggedIn = body.find("loggedIn=1") != std::string::npos;
    return answer;
  }
  std::string NewSession(const char* from) { return Send(from, "/Echo.html").newId; }
  bool Stored(const std::string& id) {
    CQorvWebSessionData probe;
    std::u16string message;
    return m_server->GetSessions().Find(false, FromUtf8(id), message, &probe);
  }
  static std::string TokenOf(const std::string& id) {
    std::string token;
    EXPECT_TRUE(QorvFormTokenOf(id, token));
    return token;
  }

  TestTempFolder m_temp;
  BindingServer* m_server = nullptr;
  uint16_t m_port = 0;
};

// A request that comes back with its session's id counts as a use: of two
// sessions of an address at its bound, the one in use stays and the one
// that was not used goes, although it was made and last seen later.
TEST_F(SessionBindingTest, ARequestWithItsSessionIdCountsAsAUse) {
  m_server->GetSessions().SetMaxSessionsPerAddress(2);
  // Without a return the first made goes first...
  const std::string first = NewSession("127.0.0.7");
  const std::string second = NewSession("127.0.0.7");
  ASSERT_FALSE(first.empty());
  ASSERT_FALSE(second.empty());
  NewSession("127.0.0.7");
  EXPECT_FALSE(Stored(first));
  EXPECT_TRUE(Stored(second));
  // ...but one that came back is in use and stays.
  const std::string used = NewSession("127.0.0.8");
  const Answer back = Send("127.0.0.8", "/Echo.html", used);
  EXPECT_EQ(back.boundId, used);
  EXPECT_TRUE(back.newId.empty());
  const std::string unused = NewSession("127.0.0.8");
  NewSession("127.0.0.8");
  EXPECT_TRUE(Stored(used));
  EXPECT_FALSE(Stored(unused));
}

// A form whose session gave way for room comes back with its id and that
// id's token: the browser gets a guest's session under the same id again
// (no new cookie), so the form is served. Another session's token, a token
// the site did not make, an id it never gave, or a token of another key
// gets a new session instead.
TEST_F(SessionBindingTest, AFormWhoseSessionGaveWayIsServedUnderItsId) {
  m_server->GetSessions().SetMaxSessions(2);
  const std::string visitor = NewSession("127.0.1.1");
  const std::string other = NewSession("127.0.1.2");
  const std::string login = Send("127.0.1.3", "/Login.html", NewSession("127.0.1.3")).boundId;
  ASSERT_FALSE(login.empty());
  for (int i = 0; i < 4; ++i) NewSession(("127.0.2." + std::to_string(1 + i)).c_str());
  ASSERT_FALSE(Stored(visitor));
  ASSERT_FALSE(Stored(other));
  ASSERT_TRUE(Stored(login)) << "a login outlasts the guests";

  const Answer served = Send("127.0.1.1", "/Echo.html", visitor, "__qorv_token=" + TokenOf(visitor));
  EXPECT_EQ(served.status, 200);
  EXPECT_EQ(served.boundId, visitor);
  EXPECT_TRUE(served.newId.empty());
  EXPECT_FALSE(served.loggedIn);
  EXPECT_TRUE(Stored(visitor));
  // Its next request finds it stored.
  EXPECT_EQ(Send("127.0.1.1", "/Echo.html", visitor).boundId, visitor);

  const std::string never = std::string(31, '0') + "1";
  const struct {
    const char* what;
    std::string id;
    std::string token;
  } refused[] = {
      {"another session's token", other, TokenOf(visitor)},
      {"a token the site did not make", other, std::string(32, 'a')},
      {"no token", other, ""},
      {"an id the site never gave, with a made-up token", never, std::string(32, 'b')},
  };
  for (const auto& c : refused) {
    const Answer answer =
        Send("127.0.1.2", "/Echo.html", c.id, "__qorv_token=" + c.token + "&x=1");
    EXPECT_EQ(answer.status, 200) << c.what;
    EXPECT_FALSE(answer.newId.empty()) << c.what;
    EXPECT_NE(answer.newId, c.id) << c.what;
    EXPECT_EQ(answer.boundId, answer.newId) << c.what;
  }
  EXPECT_FALSE(Stored(other));
  EXPECT_FALSE(Stored(never));

  // The token of the id as a key the server no longer holds makes it.
  const std::string oldToken = TokenOf(other);
  QorvResetFormKeyForTest();
  const Answer stale = Send("127.0.1.2", "/Echo.html", other, "__qorv_token=" + oldToken);
  EXPECT_NE(stale.newId, other);
  EXPECT_FALSE(stale.newId.empty());
}

// A login that has not even been used since the page it was sent to stays
// while thousands of new sessions from as many addresses fill the memory
// the sessions may hold: every guest gives way before it.
TEST_F(SessionBindingTest, ALoginOutlastsAFloodOfNewSessions) {
  const std::string guest = NewSession("127.0.3.1");
  const std::string login = Send("127.0.3.1", "/Login.html", guest).boundId;
  ASSERT_FALSE(login.empty());
  ASSERT_TRUE(Send("127.0.3.1", "/Echo.html", login).loggedIn);
  CQorvWebSessionData sample;
  ASSERT_TRUE(sample.NewId());
  sample.m_address = "127.0.4.1";
  const int64_t each = CQorvWebSessionContainer::CountedBytes(sample);
  m_server->GetSessions().SetMaxSessionBytes(50 * each);
  std::string firstOfFlood;
  for (int i = 0; i < 600; ++i) {
    const std::string address = "127.0.4." + std::to_string(1 + i % 250);
    const std::string id = NewSession(address.c_str());
    ASSERT_FALSE(id.empty()) << i;
    if (i == 0) firstOfFlood = id;
    Send(address.c_str(), "/Echo.html", id);  // each used, as a visitor's
  }
  EXPECT_FALSE(Stored(firstOfFlood));
  EXPECT_LE(m_server->GetSessions().GetSessionBytes(), 50 * each);
  const Answer after = Send("127.0.3.1", "/Echo.html", login);
  EXPECT_EQ(after.boundId, login);
  EXPECT_TRUE(after.loggedIn);
}

}  // namespace
