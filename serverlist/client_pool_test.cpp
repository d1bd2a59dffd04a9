/*
 * Drives CRobotClientManager against the socket-XML test server from Fixture, which counts
 * commands and can hold replies. Prepare points a pool at that server with the web account and
 * short time-outs. Each test then borrows and returns connections, directly or through
 * CRobotClientLease. It checks the server's login count, the pool's busy and free counts and the
 * network client library's open-connection count. The tests cover reuse order, the limit, refused
 * logins, shutdown, destruction, visitor logins and concurrent borrowing.
 */
#include "serverlist/client_pool.h"

#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "foundation/dll_netclient.h"
#include "serverlist/socket_xml_test_fixture.h"

namespace {

using SocketXmlTest::Fixture;

class ClientPool : public Fixture {
protected:
  void SetUp() override {
    Fixture::SetUp();
    // A second account, used as the visitor in the visitor-login tests.
    server.AddAccount(u"tom", u"tom-digest");
  }
  void Prepare(CRobotClientManager& pool) {
    pool.SetConnectInfo(server.GetAddress(), SocketXmlTest::kWebUser,
                        SocketXmlTest::kWebPassword);
    pool.SetClientTimeouts(SocketXmlTest::FastTimeouts());
  }
  // Counts sockets still open in the network client library, to show that failed or closed
  // connections leave none behind.
  int32_t OpenClientConnections() { return g_QorvDllNetClient->m_GetActiveConnections(); }
};

TEST_F(ClientPool, NewConnectionsAreLoggedInAndReusedLastInFirstOut) {
  CRobotClientManager pool;
  Prepare(pool);
  std::u16string message = u"old";
  CRobotSocketClient* a = pool.GetClient(message);
  ASSERT_NE(a, nullptr) << ToUtf8(message);
  EXPECT_EQ(message, u"");  // the login answer's "_msg"
  CRobotSocketClient* b = pool.GetClient(message);
  ASSERT_NE(b, nullptr);
  EXPECT_NE(a, b);
  EXPECT_EQ(server.Count(u"login"), 2);
  EXPECT_EQ(pool.BusyCount(), 2);

  pool.ReleaseClient(a);
  pool.ReleaseClient(b);
  EXPECT_EQ(pool.FreeCount(), 2);
  EXPECT_NE(a->GetConnectionId(), 0);  // idle connections stay open
  message = u"untouched";
  // b was given back last, so it comes out first.
  EXPECT_EQ(pool.GetClient(message), b);
  EXPECT_EQ(pool.GetClient(message), a);
  EXPECT_EQ(message, u"untouched");
  EXPECT_EQ(server.Count(u"login"), 2);
  pool.ReleaseClient(a);
  pool.ReleaseClient(b);
}

TEST_F(ClientPool, FullPoolRefusesAtOnce) {
  CRobotClientManager pool(3);
  Prepare(pool);
  std::u16string message;
  std::vector<CRobotSocketClient*> lent;
  for (int i = 0; i < 3; ++i) {
    lent.push_back(pool.GetClient(message));
    ASSERT_NE(lent.back(), nullptr);
  }
  EXPECT_EQ(pool.GetClient(message), nullptr);
  EXPECT_EQ(message, u"Client connection pool is full.");
  // The fourth GetClient is refused before any connect, so the server saw only the first three
  // logins.
  EXPECT_EQ(server.Count(u"login"), 3);  // no connection was tried
  for (CRobotSocketClient* client : lent) {
    pool.ReleaseClient(client);
  }
  // The last connection given back is lent.back(), so that is the one lent again and released
  // here.
  EXPECT_NE(pool.GetClient(message), nullptr);  // a free one is lent again
  pool.ReleaseClient(lent.back());
}

TEST_F(ClientPool, ProcessPoolHoldsAtMost512) {
  RobotClientManagerStart();
  ASSERT_NE(g_RobotClientManager, nullptr);
  CRobotClientManager* first = g_RobotClientManager;
  RobotClientManagerStart();
  EXPECT_EQ(g_RobotClientManager, first);
  // The process pool uses kDefaultMaxCount.
  EXPECT_EQ(g_RobotClientManager->GetMaxCount(), 512);
  RobotClientManagerEnd();
  EXPECT_EQ(g_RobotClientManager, nullptr);
}

TEST_F(ClientPool, RefusedLoginLeavesNothingBehind) {
  CRobotClientManager pool;
  Prepare(pool);
  pool.SetConnectInfo(server.GetAddress(), SocketXmlTest::kWebUser, u"wrong");
  std::u16string message;
  EXPECT_EQ(pool.GetClient(message), nullptr);
  // The server's refusal text is passed through as the message, and the failed client is deleted,
  // so no socket stays open.
  EXPECT_EQ(message, u"The password incorrect when the user web logging.");
  EXPECT_EQ(pool.BusyCount() + pool.FreeCount(), 0);
  EXPECT_EQ(OpenClientConnections(), 0);

  // A free loopback port with nothing listening, so the connect itself fails and the message
  // starts with the address.
  pool.SetConnectInfo(FromUtf8("127.0.0.1:" + std::to_string(qorv_test::FreeLoopbackPort())),
                      SocketXmlTest::kWebUser, SocketXmlTest::kWebPassword);
  EXPECT_EQ(pool.GetClient(message), nullptr);
  EXPECT_EQ(message.rfind(u"Can't connect to server 127.0.0.1:", 0), 0u);
}

class OutOfMemoryPool : public CRobotClientManager {
protected:
  // Simulates memory running out, so GetClient fails before any login is sent.
  CRobotSocketClient* CreateClient() override { return nullptr; }
};

TEST_F(ClientPool, NoMemoryForANewConnection) {
  OutOfMemoryPool pool;
  Prepare(pool);
  std::u16string message;
  EXPECT_EQ(pool.GetClient(message), nullptr);
  EXPECT_EQ(message, u"Memory not enough to create client.");
  EXPECT_EQ(server.Count(u"login"), 0);
}

TEST_F(ClientPool, ReleaseIgnoresNullAndASecondRelease) {
  CRobotClientManager pool;
  Prepare(pool);
  pool.ReleaseClient(nullptr);
  std::u16string message;
  CRobotSocketClient* client = pool.GetClient(message);
  ASSERT_NE(client, nullptr);
  pool.ReleaseClient(client);
  pool.ReleaseClient(client);
  EXPECT_EQ(pool.FreeCount(), 1);
  EXPECT_EQ(pool.BusyCount(), 0);
  // A connection this pool never lent is ignored, like a second release.
  CRobotSocketClient foreign;
  pool.ReleaseClient(&foreign);
  EXPECT_EQ(pool.FreeCount(), 1);
}

// After CloseAll nothing is lent, every connection is closed and a lent
// one cannot reconnect behind the pool's back.
TEST_F(ClientPool, CloseAllKeepsEveryConnectionClosed) {
  CRobotClientManager pool;
  Prepare(pool);
  std::u16string message;
  CRobotSocketClient* idle = pool.GetClient(message);
  CRobotSocketClient* busy = pool.GetClient(message);
  ASSERT_NE(idle, nullptr);
  ASSERT_NE(busy, nullptr);
  pool.ReleaseClient(idle);

  // The server holds the get_option reply, which keeps busy in the middle of a command until
  // CloseAll shuts it down.
  server.HoldNext(u"get_option");
  std::thread page([&] {
    COptionItem option;
    std::u16string pageMessage;
    EXPECT_FALSE(busy->GetOption(option, pageMessage));
    EXPECT_EQ(pageMessage, u"The server is shutdown.");
  });
  // Waits until the command has reached the server, so CloseAll hits a running exchange rather
  // than an idle connection.
  ASSERT_TRUE(qorv_test::WaitUntil([&] { return server.Count(u"get_option") == 1; }));
  pool.CloseAll();
  page.join();
  server.ReleaseHeld();

  EXPECT_TRUE(pool.IsShutdown());
  EXPECT_EQ(pool.GetClient(message), nullptr);
  EXPECT_EQ(message, u"The server is shutdown.");
  EXPECT_EQ(idle->GetConnectionId(), 0);
  EXPECT_EQ(busy->GetConnectionId(), 0);
  EXPECT_EQ(OpenClientConnections(), 0);
  EXPECT_EQ(server.Count(u"login"), 2);  // no login after the close
  // Releasing after the close still puts the connection on the free list, but it stays
  // disconnected: FreeCount is 2 and the id stays 0.
  pool.ReleaseClient(busy);
  EXPECT_EQ(pool.FreeCount(), 2);
  EXPECT_EQ(busy->GetConnectionId(), 0);
}

TEST_F(ClientPool, LeaseGivesTheConnectionBackOnEveryPath) {
  CRobotClientManager pool;
  Prepare(pool);
  std::u16string message;
  CRobotSocketClient* lent = nullptr;
  try {
    CRobotClientLease lease(pool, message);
    ASSERT_TRUE(lease);
    lent = lease.Get();
    EXPECT_EQ(pool.BusyCount(), 1);
    // Thrown while the lease is alive, so its destructor must release the connection during
    // unwinding.
    throw std::runtime_error("page failed");
  } catch (const std::runtime_error&) {
  }
  EXPECT_EQ(pool.BusyCount(), 0);
  EXPECT_EQ(pool.FreeCount(), 1);

  {
    CRobotClientLease first(pool, message);
    EXPECT_EQ(first.Get(), lent);
    // The moved-from lease is empty, so it releases nothing, and FreeCount stays 1 after both
    // leases leave scope.
    CRobotClientLease moved(std::move(first));
    EXPECT_FALSE(first);
    EXPECT_EQ(moved.Get(), lent);
    moved.Release();
    EXPECT_FALSE(moved);
    EXPECT_EQ(pool.FreeCount(), 1);
  }
  EXPECT_EQ(pool.FreeCount(), 1);

  pool.CloseAll();
  CRobotClientLease refused(pool, message);
  EXPECT_FALSE(refused);
  EXPECT_EQ(message, u"The server is shutdown.");
}

// A visitor's login changes the session's account: the connection is
// closed when it comes back, and its next user logs in as the web entry.
TEST_F(ClientPool, VisitorLoginIsNotPassedOn) {
  CRobotClientManager pool;
  Prepare(pool);
  std::u16string message;
  CRobotSocketClient* lent = nullptr;
  {
    CRobotClientLease lease(pool, message);
    ASSERT_TRUE(lease);
    lent = lease.Get();
    CUserItem visitor;
    visitor.SetUsername(u"tom");
    visitor.SetPassword(u"tom-digest");
    // Logs in as tom on the borrowed connection, which marks it so that ReleaseClient disconnects
    // it.
    ASSERT_TRUE(lease->Login(u"192.0.2.9", visitor, message));
    EXPECT_EQ(visitor.GetUsername(), u"tom");
  }
  EXPECT_EQ(lent->GetConnectionId(), 0);
  server.ClearRequests();
  {
    CRobotClientLease lease(pool, message);
    ASSERT_EQ(lease.Get(), lent);
    COptionItem option;
    ASSERT_TRUE(lease->GetOption(option, message)) << ToUtf8(message);
  }
  // The recorded order shows the reused connection sending get_option, then a login as the web
  // entry, then get_option again, so the visitor's session is not reused.
  EXPECT_EQ(server.Commands(), (std::vector<std::u16string>{u"get_option", u"login",
                                                            u"get_option"}));
  EXPECT_EQ(server.Last(u"login").Get(u"username"), SocketXmlTest::kWebUser);
  EXPECT_NE(lent->GetConnectionId(), 0);  // an ordinary release keeps it open
}

// A visitor's login after another's goes on a connection logged in with
// the web entry again (the database server believes the visitor's address
// only from such a session), not on a bare reconnection.
TEST_F(ClientPool, AVisitorLoginTravelsOnALoggedInConnection) {
  CRobotClientManager pool;
  Prepare(pool);
  std::u16string message;
  CUserItem visitor;
  visitor.SetUsername(u"tom");
  visitor.SetPassword(u"tom-digest");
  for (const char16_t* address : {u"192.0.2.9", u"192.0.2.10"}) {
    server.ClearRequests();
    CRobotClientLease lease(pool, message);
    ASSERT_TRUE(lease);
    ASSERT_TRUE(lease->Login(address, visitor, message)) << ToUtf8(message);
    // Each visitor login comes after a web-entry login, including the second one, whose connection
    // was closed when the first lease ended.
    EXPECT_EQ(server.Commands(), (std::vector<std::u16string>{u"login", u"login"}));
    EXPECT_EQ(server.Last(u"login").Get(u"username"), u"tom");
    EXPECT_EQ(server.Last(u"login").Get(u"remote_addr"), address);
  }
}

TEST_F(ClientPool, DestructionWaitsForLentConnections) {
  auto* pool = new CRobotClientManager();
  Prepare(*pool);
  std::u16string message;
  CRobotSocketClient* lent = pool->GetClient(message);
  ASSERT_NE(lent, nullptr);
  std::atomic<bool> destroyed{false};
  std::thread end([&] {
    delete pool;
    destroyed = true;
  });
  // The destructor's CloseAll shuts the lent connection and then waits, so destroyed must still be
  // false while the connection is out.
  ASSERT_TRUE(qorv_test::WaitUntil([&] { return lent->IsShutdown(); }));
  EXPECT_FALSE(destroyed.load());
  // pool is still alive here, because its destructor is waiting for this release.
  pool->ReleaseClient(lent);
  end.join();
  EXPECT_TRUE(destroyed.load());
  EXPECT_EQ(OpenClientConnections(), 0);
}

// Many page threads against a small pool: never more connections than the
// limit, every lent connection works, every refusal says why.
TEST_F(ClientPool, ManyThreadsAtTheLimit) {
  // Twenty-four threads over a limit of six, so refusals are expected and the peak count is put to
  // the test.
  constexpr int kLimit = 6;
  constexpr int kThreads = 24;
  constexpr int kRounds = 30;
  CRobotClientManager pool(kLimit);
  Prepare(pool);
  // Twenty-four threads on a machine that also runs other sanitizer builds:
  // an exchange may wait long for its turn, which this test does not judge.
  CQorvSocketXmlTimeouts patient = SocketXmlTest::FastTimeouts();
  patient.sendMs = patient.receiveMs = patient.resendMs = patient.probeMs = 60000;
  pool.SetClientTimeouts(patient);
  std::atomic<int> lentNow{0};
  std::atomic<int> mostLent{0};
  std::atomic<int> served{0};
  std::atomic<int> refused{0};
  std::atomic<int> wrong{0};
  std::mutex firstWrongLock;
  std::u16string firstWrong;
  auto noteWrong = [&](const std::u16string& what) {
    ++wrong;
    std::lock_guard<std::mutex> hold(firstWrongLock);
    if (firstWrong.empty()) {
      firstWrong = what.empty() ? u"(no message)" : what;
    }
  };
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&] {
      for (int round = 0; round < kRounds; ++round) {
        std::u16string message;
        CRobotClientLease lease(pool, message);
        if (!lease) {
          // A full pool is the only acceptable refusal; any other message counts as wrong.
          if (message == u"Client connection pool is full.") {
            ++refused;
          } else {
            noteWrong(u"lease refused: " + message);
          }
          continue;
        }
        int now = ++lentNow;
        int most = mostLent.load();
        // Raises mostLent to now unless another thread already stored a larger value; a failed
        // exchange reloads most and retries.
        while (now > most && !mostLent.compare_exchange_weak(most, now)) {
        }
        CQorvArray<int64_t> ids;
        if (lease->GetLastTalkIds(1, 5, ids, message)) {
          ++served;
        } else {
          noteWrong(u"exchange failed: " + message);
        }
        // Decremented before the lease is released at the end of the loop body, so lentNow never
        // exceeds the pool's busy count.
        --lentNow;
      }
    });
  }
  for (std::thread& thread : threads) {
    thread.join();
  }
  EXPECT_EQ(wrong.load(), 0) << "first: " << ToUtf8(firstWrong);
  // With no wrong outcomes, each of the 720 rounds (24 × 30) is either served or refused.
  EXPECT_EQ(served + refused, kThreads * kRounds);
  EXPECT_GT(served.load(), 0);
  EXPECT_LE(mostLent.load(), kLimit);
  EXPECT_EQ(pool.BusyCount(), 0);
  // Extra connections refused by Put were destroyed, so the free list also stays within the limit.
  EXPECT_LE(pool.FreeCount(), kLimit);
  // Connections made at once beyond the limit were closed again.
  EXPECT_LE(OpenClientConnections(), kLimit);
}

}  // namespace
