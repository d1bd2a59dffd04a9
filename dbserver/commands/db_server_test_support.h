// The fixture of the command-server tests: the real TamselDbServer
// (db_server_process.h) with a knowledge base holding the "admin" and
// "plain" accounts, started on a free loopback port and stopped with
// SIGTERM; the landed client (serverlist/) talks to it.
#pragma once

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <utility>

#include "dbserver/commands/db_server_process.h"
#include "serverlist/db_commands.h"

namespace DbServerTest {

inline void LoadLibrariesOrFail() {
  std::u16string error;
  ASSERT_TRUE(LoadLibraries(error)) << ToUtf8(error);
}

// A client of the server logged in (on its first command) as the account.
inline void Account(CRobotSocketClient& client, const ServerProcess& server,
                    const std::u16string& user, const std::u16string& password) {
  client.SetServerAddress(server.Address());
  client.SetUserName(user);
  client.SetPassword(Digest(password));
}

// Raw connections to the command port, for what the client never sends (or
// never stays for).

// The frame of a request as a client sends it, with `filler` as its second
// data part (which the server reads and ignores).
inline std::string RequestFrame(CQorvTinyXmlDoc& request, const std::string& filler = "") {
  CQorvClientSocketData data;
  CQorvSocketStream record(KnlMemoryAllocHook, KnlMemoryFreeHook);
  if (!CQorvSocketXmlBase::Pack(data, request, record)) {
    return "";
  }
  return qorv_test::Frame(qorv_test::FrameBody(
      1, 0, 0, std::string(reinterpret_cast<const char*>(record.data1), record.data1Length),
      filler));
}

inline std::string CommandFrame(const std::u16string& command) {
  CQorvTinyXmlDoc request;
  tinyxml2::XMLElement* root = nullptr;
  std::u16string message;
  CQorvSocketXmlClient::NewRequest(request, command, root, message);
  return RequestFrame(request);
}

inline std::string LoginFrame(const std::u16string& name, const std::u16string& password,
                              const std::string& filler = "") {
  CQorvTinyXmlDoc request;
  tinyxml2::XMLElement* root = nullptr;
  std::u16string message;
  CQorvSocketXmlClient::NewRequest(request, u"login", root, message);
  CUserItem user;
  user.SetUsername(name);
  user.SetPassword(DbServerTest::Digest(password));
  user.WriteXml(root);
  return RequestFrame(request, filler);
}

// Sends the frame on the raw connection and reads the answer into response:
// its root, or null when none came (the connection closed).
inline tinyxml2::XMLElement* Ask(int fd, const std::string& frame, CQorvTinyXmlDoc& response) {
  uint32_t size = 0;
  if (!qorv_test::SendAll(fd, frame.data(), frame.size()) ||
      !qorv_test::ReceiveAll(fd, &size, 4, 20000) || size < 16 || size > 16777216) {
    return nullptr;
  }
  std::string body(size, '\0');
  uint32_t length1 = 0;
  if (!qorv_test::ReceiveAll(fd, body.data(), size, 20000)) {
    return nullptr;
  }
  std::memcpy(&length1, body.data() + 12, 4);
  CQorvSocketStream record(KnlMemoryAllocHook, KnlMemoryFreeHook);
  CQorvClientSocketData data;
  if (length1 > size - 16 || !record.SetData1(body.data() + 16, length1) ||
      !CQorvSocketXmlBase::Unpack(data, record, response)) {
    return nullptr;
  }
  return response.GetRootElement();
}

// The answer's "_result" and "_msg" (false and "no answer" when none came).
inline std::pair<bool, std::u16string> Result(int fd, const std::string& frame) {
  CQorvTinyXmlDoc response;
  tinyxml2::XMLElement* answer = Ask(fd, frame, response);
  std::u16string message = u"no answer";
  if (answer == nullptr) {
    return {false, message};
  }
  XmlGetAttr(answer, u"_msg", message);
  return {XmlGetAttrBool(answer, u"_result"), message};
}

// A fixture with a running server (admin and plain accounts).
class RunningServerTest : public ::testing::Test {
protected:
  static void SetUpTestSuite() { LoadLibrariesOrFail(); }

  void SetUp() override {
    server.WriteServers();
    std::u16string error;
    ASSERT_TRUE(server.MakeKnowledgeBase(error)) << ToUtf8(error);
    ASSERT_TRUE(server.Start()) << server.ErrorOutput() << server.Log();
    Account(admin, server, u"admin", u"admin-pass");
    Account(plain, server, u"plain", u"plain-pass");
  }
  void TearDown() override {
    admin.Shutdown();
    plain.Shutdown();
    EXPECT_EQ(server.Stop(), 0) << server.Log() << server.ErrorOutput();
  }

  // A raw request of the command, sent as the account (logged in first by
  // the client's retry), with attributes set by `fill`; the answer's root.
  template <typename Fill>
  static tinyxml2::XMLElement* Raw(CRobotSocketClient& client, const char16_t* command,
                                   CQorvTinyXmlDoc& response, Fill fill) {
    CQorvTinyXmlDoc request;
    tinyxml2::XMLElement* root = nullptr;
    std::u16string message;
    if (!CQorvSocketXmlClient::NewRequest(request, command, root, message)) {
      return nullptr;
    }
    fill(root);
    if (!client.SendRequest(request, response, CQorvRetry::IfUndelivered, message)) {
      return nullptr;
    }
    return response.GetRootElement();
  }

  static std::u16string Attr(const tinyxml2::XMLElement* element, const char16_t* name) {
    std::u16string value;
    XmlGetAttr(element, name, value);
    return value;
  }

  // One raw exchange on the client's connection (no login, no resend);
  // the answer's root, or null.
  static tinyxml2::XMLElement* Send(CRobotSocketClient& client, CQorvTinyXmlDoc& request,
                                    CQorvTinyXmlDoc& response) {
    std::u16string message;
    if (!client.EnsureConnected(message) ||
        !client.Exchange(request, response, 5000, 20000, true, message)) {
      return nullptr;
    }
    return response.GetRootElement();
  }

  ServerProcess server;
  CRobotSocketClient admin;
  CRobotSocketClient plain;
};

}  // namespace DbServerTest
