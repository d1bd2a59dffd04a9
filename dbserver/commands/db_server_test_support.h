// The fixture of the command-server tests: the real TamselDbServer
// (db_server_process.h) with a knowledge base holding the "admin" and
// "plain" accounts, started on a free loopback port and stopped with
// SIGTERM; the landed client (serverlist/) talks to it.
#pragma once

#include <gtest/gtest.h>

#include <string>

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
