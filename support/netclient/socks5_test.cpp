// The SOCKS5 exchange against a proxy written here: it answers as told,
// records what the client asked, and then plays the target itself.
#include <gtest/gtest.h>

#include <atomic>
#include <cstring>
#include <future>
#include <string>
#include <thread>

#include "support/netclient/client_socket.h"
#include "support/netclient/netclient_exports.h"
#include "support/socket/socket_system.h"
#include "support/socket/socket_test_support.h"

namespace {

// Installed in SetUp, it resolves only "near.test"; any other name fails, which makes the client
// send that name to the proxy (see ANameThatDoesNotResolveGoesByName).
bool SocksTestResolver(const char* host, uint32_t& address) {
  if (std::strcmp(host, "near.test") == 0) {
    address = htonl(0x7F000002);  // 127.0.0.2
    return true;
  }
  return false;
}

// Left at its defaults, the script picks method 0 (no authentication) and replies 0 to CONNECT,
// which is a proxy that accepts.
struct ProxyScript {
  uint8_t method = 0;               // the method the proxy picks (255: none acceptable)
  uint8_t authStatus = 0;           // its answer to the user name and password
  uint8_t connectReply = 0;         // its reply code to CONNECT
  bool splitReplies = false;        // every reply byte in a segment of its own
  bool silent = false;              // never answers the greeting
  std::string greetingFromTarget;   // sent right behind the CONNECT reply
};

// What the proxy saw.
struct ProxyLog {
  std::string greeting;
  std::string user;
  std::string password;
  std::string connect;  // the whole CONNECT request
  bool done = false;
};

// Listens on a loopback port and serves a single client on its own thread, writing what it reads
// into m_log.
class FakeSocks5Proxy {
public:
  explicit FakeSocks5Proxy(ProxyScript script) : m_script(std::move(script)) {
    m_listener = qorv_test::ListenLoopback(m_port);
    m_thread = std::thread([this] { Serve(); });
  }
  // m_stop ends the wait for a client and the silent loop; every other read in Serve gives up
  // after 5000 ms, so the join always returns.
  ~FakeSocks5Proxy() {
    m_stop = true;
    m_thread.join();
    if (m_peer >= 0) close(m_peer);
    close(m_listener);
  }
  uint16_t Port() const { return m_port; }
  bool Greeted() const { return m_greeted.load(); }
  // Waits up to 10000 ms for Serve to finish, so the log is complete; after a time-out it may be
  // partial.
  const ProxyLog& Log() {
    qorv_test::WaitUntil([this] { return m_finished.load(); }, 10000);
    return m_log;
  }

private:
  // With splitReplies each byte goes alone, 2 ms apart, so the client must gather a reply from
  // several reads.
  bool Reply(const std::string& bytes) {
    if (!m_script.splitReplies) return qorv_test::SendText(m_peer, bytes);
    for (char byte : bytes) {
      if (!qorv_test::SendAll(m_peer, &byte, 1)) return false;
      std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    return true;
  }
  // Exactly count bytes, or an empty string on a time-out or close; callers check the size before
  // using the bytes.
  std::string Take(size_t count) {
    std::string bytes(count, '\0');
    if (!qorv_test::ReceiveAll(m_peer, bytes.data(), count, 5000)) bytes.clear();
    return bytes;
  }

  void Serve() {
    pollfd entry{m_listener, POLLIN, 0};
    // Polls in 10 ms steps so that a stop is noticed while no client connects.
    while (!m_stop && poll(&entry, 1, 10) == 0) {
    }
    if (m_stop) return;
    m_peer = accept4(m_listener, nullptr, nullptr, SOCK_CLOEXEC);
    m_log.greeting = Take(2);
    // The greeting is a version byte and a count of methods followed by that many methods: {5, 2,
    // 0, 2} offers two, methods 0 and 2.
    if (m_log.greeting.size() == 2) m_log.greeting += Take(static_cast<uint8_t>(m_log.greeting[1]));
    m_greeted = true;
    if (m_script.silent) {
      while (!m_stop) std::this_thread::sleep_for(std::chrono::milliseconds(1));
      m_finished = true;
      return;
    }
    // The braces build a two-byte string from an initializer list, version 5 then the chosen
    // method, not five copies of one char.
    Reply(std::string{5, static_cast<char>(m_script.method)});
    // Method 2 is the user name and password exchange: a version byte, a length and the user name,
    // a length and the password, answered by {1, status}.
    if (m_script.method == 2) {
      std::string head = Take(2);
      if (head.size() == 2) {
        m_log.user = Take(static_cast<uint8_t>(head[1]));
        std::string length = Take(1);
        if (length.size() == 1) m_log.password = Take(static_cast<uint8_t>(length[0]));
      }
      Reply(std::string{1, static_cast<char>(m_script.authStatus)});
    }
    // A refused method (255 or 1) or a non-zero status ends the exchange before CONNECT, so such
    // cases leave m_log.connect empty.
    if ((m_script.method == 0 || m_script.method == 2) && m_script.authStatus == 0) {
      // Version, command, reserved byte, then the address type: 1 is four address bytes and then
      // two port bytes, 3 is a length byte, the name and two port bytes.
      std::string head = Take(4);
      m_log.connect = head;
      if (head.size() == 4) {
        if (head[3] == 1) {
          m_log.connect += Take(4 + 2);
        } else if (head[3] == 3) {
          std::string length = Take(1);
          m_log.connect += length;
          if (length.size() == 1) m_log.connect += Take(static_cast<uint8_t>(length[0]) + 2);
        }
        // A ten-byte reply with an IPv4 bound address; the client must consume all of it before
        // the target's bytes that follow.
        std::string reply = {5, static_cast<char>(m_script.connectReply), 0, 1, 10, 0, 0, 1, 0x1F, (char)0x90};
        // The target's bytes go out in the same send, so one read by the client may hold both the
        // reply and data.
        Reply(reply + m_script.greetingFromTarget);
      }
    }
    m_finished = true;
  }

  ProxyScript m_script;
  ProxyLog m_log;
  int m_listener = -1;
  int m_peer = -1;
  uint16_t m_port = 0;
  std::atomic<bool> m_stop{false};
  std::atomic<bool> m_finished{false};
  std::atomic<bool> m_greeted{false};
  std::thread m_thread;
};

// Builds a string from byte values, so values above 127 such as 0x90 come out as that byte.
std::string Bytes(std::initializer_list<int> values) {
  std::string out;
  for (int value : values) out += static_cast<char>(value);
  return out;
}

int32_t g_socksNoCancel = 0;

class Socks5 : public ::testing::Test {
protected:
  // Timings, resolver and library are set for each test; TearDown undoes them in reverse order.
  void SetUp() override {
    QorvClientTimings().Reset();
    SetHostResolverForTest(SocksTestResolver);
    ASSERT_EQ(QORDllInit(), 1);
  }
  void TearDown() override {
    QORDllEnd();
    SetHostResolverForTest(nullptr);
    QorvClientTimings().Reset();
  }
  // Empty credentials by default, yet the greeting still offers method 2 (see the first test).
  int32_t ConnectThrough(FakeSocks5Proxy& proxy, const char* host, int32_t port,
                         const char* user = "", const char* password = "") {
    EXPECT_EQ(UsingSocks5Proxy("127.0.0.1", proxy.Port(), user, password), 1);
    return Connect(host, port, &g_socksNoCancel);
  }
};

// The port goes big-endian: 8080 = 0x1F90 gives the bytes 0x1F and 0x90.
TEST_F(Socks5, ALiteralGoesAsAnAddress) {
  FakeSocks5Proxy proxy(ProxyScript{});
  int32_t id = ConnectThrough(proxy, "127.0.0.1", 8080);
  EXPECT_NE(id, 0);
  const ProxyLog& log = proxy.Log();
  EXPECT_EQ(log.greeting, Bytes({5, 2, 0, 2}));
  EXPECT_EQ(log.connect, Bytes({5, 1, 0, 1, 127, 0, 0, 1, 0x1F, 0x90}));
}

// 443 = 0x01BB gives the port bytes 1 and 0xBB.
TEST_F(Socks5, ANameThatResolvesHereGoesAsItsAddress) {
  FakeSocks5Proxy proxy(ProxyScript{});
  EXPECT_NE(ConnectThrough(proxy, "near.test", 443), 0);
  EXPECT_EQ(proxy.Log().connect, Bytes({5, 1, 0, 1, 127, 0, 0, 2, 1, 0xBB}));
}

// The name goes with its length byte, 8 for "far.test", and port 80 as the bytes 0 and 80.
TEST_F(Socks5, ANameThatDoesNotResolveGoesByName) {
  FakeSocks5Proxy proxy(ProxyScript{});
  EXPECT_NE(ConnectThrough(proxy, "far.test", 80), 0);
  EXPECT_EQ(proxy.Log().connect, Bytes({5, 1, 0, 3, 8}) + "far.test" + Bytes({0, 80}));
}

TEST_F(Socks5, SendsUserAndPasswordWhenAsked) {
  ProxyScript script;
  script.method = 2;
  FakeSocks5Proxy proxy(script);
  EXPECT_NE(ConnectThrough(proxy, "127.0.0.1", 80, "alice", "s3cret"), 0);
  EXPECT_EQ(proxy.Log().user, "alice");
  EXPECT_EQ(proxy.Log().password, "s3cret");
}

struct RefusalCase {
  const char* name;
  ProxyScript script;
};

// A case prints as its name, so the listed test names are readable and
// the same in every run.
void PrintTo(const RefusalCase& c, std::ostream* out) { *out << c.name; }

class Socks5Refusals : public Socks5, public ::testing::WithParamInterface<RefusalCase> {};

// A refusal must not leave a connection counted as active.
TEST_P(Socks5Refusals, FailTheConnect) {
  FakeSocks5Proxy proxy(GetParam().script);
  EXPECT_EQ(ConnectThrough(proxy, "127.0.0.1", 80, "bob", "wrong"), 0);
  EXPECT_EQ(GetActiveConnections(), 0);
}

ProxyScript Script(uint8_t method, uint8_t auth, uint8_t reply) {
  ProxyScript script;
  script.method = method;
  script.authStatus = auth;
  script.connectReply = reply;
  return script;
}

// The last argument names each instance after its case, as PrintTo does for printing.
INSTANTIATE_TEST_SUITE_P(
    Replies, Socks5Refusals,
    ::testing::Values(RefusalCase{"NoAcceptableMethod", Script(255, 0, 0)},
                      RefusalCase{"UnknownMethod", Script(1, 0, 0)},
                      RefusalCase{"CredentialsRefused", Script(2, 1, 0)},
                      RefusalCase{"ConnectRefused", Script(0, 0, 5)}),
    [](const ::testing::TestParamInfo<RefusalCase>& info) { return std::string(info.param.name); });

TEST_F(Socks5, RepliesSplitIntoSingleBytesAreReadWhole) {
  ProxyScript script;
  script.method = 2;
  script.splitReplies = true;
  FakeSocks5Proxy proxy(script);
  EXPECT_NE(ConnectThrough(proxy, "127.0.0.1", 80, "u", "p"), 0);
}

TEST_F(Socks5, BytesOfTheTargetBehindTheReplyAreNotLost) {
  ProxyScript script;
  script.greetingFromTarget = "220 ready\r\n";
  FakeSocks5Proxy proxy(script);
  int32_t id = ConnectThrough(proxy, "127.0.0.1", 25);
  ASSERT_NE(id, 0);
  char line[32];
  // 11 is the length of "220 ready\r\n"; the line keeps its carriage return but not the newline.
  EXPECT_EQ(ReadLine(id, line, sizeof line, &g_socksNoCancel, 2000), 11);
  EXPECT_STREQ(line, "220 ready\r");
}

TEST_F(Socks5, ASilentProxyTimesOut) {
  // Shortened so that the silent proxy fails the connect within 30 ms.
  QorvClientTimings().proxyReplyTimeoutMs = 30;
  ProxyScript script;
  script.silent = true;
  FakeSocks5Proxy proxy(script);
  EXPECT_EQ(ConnectThrough(proxy, "127.0.0.1", 80), 0);
}

TEST_F(Socks5, ACancelEndsTheWaitForTheProxy) {
  ProxyScript script;
  script.silent = true;
  FakeSocks5Proxy proxy(script);
  ASSERT_EQ(UsingSocks5Proxy("127.0.0.1", proxy.Port(), "", ""), 1);
  int32_t cancel = 0;
  auto connect = std::async(std::launch::async, [&] { return Connect("127.0.0.1", 80, &cancel); });
  // Waiting for the greeting makes the cancel land while the client waits for the proxy's answer;
  // the atomic store is seen by Connect on its own thread.
  ASSERT_TRUE(qorv_test::WaitUntil([&] { return proxy.Greeted(); }));
  __atomic_store_n(&cancel, 1, __ATOMIC_SEQ_CST);
  ASSERT_EQ(connect.wait_for(std::chrono::seconds(20)), std::future_status::ready);
  EXPECT_EQ(connect.get(), 0);
}

TEST_F(Socks5, ANameLongerThan255BytesIsRefused) {
  FakeSocks5Proxy proxy(ProxyScript{});
  // 256 bytes do not fit the name's single length byte, whose largest value is 255.
  EXPECT_EQ(ConnectThrough(proxy, std::string(256, 'n').c_str(), 80), 0);
}

TEST_F(Socks5, AProxyPortOutOfRangeFailsTheConnect) {
  // The out-of-range port is accepted here; only Connect fails.
  ASSERT_EQ(UsingSocks5Proxy("127.0.0.1", 70000, "", ""), 1);
  EXPECT_EQ(Connect("127.0.0.1", 80, &g_socksNoCancel), 0);
}

TEST_F(Socks5, NoProxyConnectAndStopProxyGoDirectly) {
  uint16_t targetPort = 0;
  int target = qorv_test::ListenLoopback(targetPort);
  // No one listens at the proxy's port, so only a connect through the proxy fails.
  ASSERT_EQ(UsingSocks5Proxy("127.0.0.1", qorv_test::FreeLoopbackPort(), "", ""), 1);
  EXPECT_EQ(Connect("127.0.0.1", targetPort, &g_socksNoCancel), 0);  // nobody at the proxy's port
  EXPECT_NE(NoProxyConnect("127.0.0.1", targetPort, &g_socksNoCancel), 0);
  StopProxy();
  EXPECT_NE(Connect("127.0.0.1", targetPort, &g_socksNoCancel), 0);
  close(target);
}

}  // namespace
