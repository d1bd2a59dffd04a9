// The fixture of the socket-XML tests: the support libraries loaded from
// the stage, the test server started on loopback with the web account, and
// short time-outs so that failure paths take milliseconds. Tests only.
#pragma once

#include <gtest/gtest.h>

#include <string>

#include "foundation/clocks.h"
#include "foundation/strings.h"
#include "serverlist/socket_xml_client.h"
#include "serverlist/socket_xml_test_server.h"

namespace SocketXmlTest {

// The web entry's account as the server knows it (a password digest).
inline const std::u16string kWebUser = u"web";
inline const std::u16string kWebPassword = u"0cc175b9c0f1b6a831c399e269772661";
inline const std::u16string kAllPurviews = u"$SYSINFO;$USR;$ART;$TLK;$SET;";

// Time-outs short enough for tests, long enough for a loaded machine.
inline CQorvSocketXmlTimeouts FastTimeouts() {
  CQorvSocketXmlTimeouts timeouts;
  timeouts.sendMs = 5000;
  timeouts.receiveMs = 5000;
  timeouts.uploadReceiveMs = 5000;
  timeouts.resendMs = 5000;
  timeouts.probeMs = 5000;
  return timeouts;
}

class Fixture : public ::testing::Test {
protected:
  void SetUp() override {
    std::u16string error;
    ASSERT_TRUE(LoadModules(QORV_SOCKXML_MODULE_DIR, error)) << ToUtf8(error);
    ASSERT_TRUE(server.Start());
    server.AddAccount(kWebUser, kWebPassword, kAllPurviews);
  }
  void TearDown() override {
    server.Stop();
    CQorvSocketXmlClient::SetResolver(nullptr);
    SetClockSourceForTest(nullptr);
    UnloadModules();
  }

  // Gives the client the server's address, the web account and fast
  // time-outs.
  template <typename Client>
  void Configure(Client& client, const CQorvSocketXmlTimeouts& timeouts = FastTimeouts()) {
    client.SetServerAddress(server.GetAddress());
    client.SetUserName(kWebUser);
    client.SetPassword(kWebPassword);
    client.SetTimeouts(timeouts);
  }

  Server server;
};

}  // namespace SocketXmlTest
