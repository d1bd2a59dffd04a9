// The fixture of tests that run a command server of their own class in this
// process, on the TCP server library of the install tree: the library's two
// callbacks (plain functions) reach the one server the fixture listens
// with, on a free loopback port.
#pragma once

#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <string>

#include "dbserver/commands/socket_xml_server.h"
#include "serverlist/socket_xml_test_server.h"
#include "support/netserver/netserver_exports.h"

template <typename Server>
class InProcessServerTest : public ::testing::Test {
protected:
  static void SetUpTestSuite() {
    std::u16string error;
    ASSERT_TRUE(SocketXmlTest::LoadModules(QORV_STAGE_DLLS_DIR, error)) << ToUtf8(error);
    setenv(QORV_LISTEN_ADDRESS_VARIABLE, "127.0.0.1", 1);
  }
  // The server with the limits, listening on a free port.
  void Listen(const CQorvSocketXmlServerLimits& limits) {
    server.SetLimits(limits);
    ASSERT_NE(qorv_test::ListenOnFreePort([&](uint16_t port) {
                server.SetPort(port);
                return server.Listen(OnRead, OnClosed);
              }),
              0);
    s_current.store(&server);
  }
  void TearDown() override {
    server.Shutdown();
    s_current.store(nullptr);
  }

  std::u16string Address() { return u"127.0.0.1:" + FromUtf8(std::to_string(server.GetPort())); }

  Server server;

private:
  static void OnRead(int32_t connection) {
    if (Server* current = s_current.load()) {
      current->OnReceive(connection);
    }
  }
  static void OnClosed(int32_t connection) {
    if (Server* current = s_current.load()) {
      current->RemoveSession(connection);
    }
  }

  static inline std::atomic<Server*> s_current{nullptr};
};
