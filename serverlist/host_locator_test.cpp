/*
 * Checks reply parsing with tables, then drives the resolver and update thread against a loopback
 * HTTP server whose replies, holds and stalls each test sets, on a hand-moved clock instead of
 * real time. LocatorService records every request with the current mark; HeldLookup keeps one
 * resolver lookup in flight on its own thread until released, so a test can see what other callers
 * do meanwhile. The HostLocator fixture loads the HTTP library from the staged folder and skips
 * its tests when the library is not built; HostLocatorUpdate also opens a program log in a
 * temporary folder so the thread's start and stop lines can be read back.
 */
#include "serverlist/host_locator.h"

#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "foundation/dll_http.h"
#include "foundation/hostlocator_item.h"
#include "foundation/log.h"
#include "foundation/test_item_support.h"
#include "foundation/test_temp_folder.h"
#include "support/http/loopback_http_server.h"

namespace {

using qorv_http_test::After;
using qorv_http_test::LoopbackHttpServer;
using qorv_http_test::ReceivedRequest;

// The folder the fixtures load the HTTP library from, fixed when the tests are built.
const std::u16string kStageDlls = FromUtf8(QORV_STAGE_DLLS_DIR);

// A bound on how long anything may take; never a pass/fail timing.
constexpr int kPatienceMs = 20000;

// The host-locator service: answers every request with the current reply,
// or holds requests whose target contains the gate text until released, or
// never answers while stalling. Each request is recorded with the mark that
// was current when it arrived.
class LocatorService {
public:
  LocatorService() = default;
  // Releases any held request first, so a handler waiting at the gate can finish before the server
  // member is stopped.
  ~LocatorService() { Release(); }

  // Read under the lock for each request, so a change applies from the next request on.
  void SetReply(const std::string& body) {
    std::lock_guard<std::mutex> hold(m_lock);
    m_reply = body;
  }
  // While on, requests are recorded but never answered, leaving the client to cancel them.
  void SetStall(bool on) {
    std::lock_guard<std::mutex> hold(m_lock);
    m_stall = on;
  }
  // Resets the release, so a new gate holds matching requests again until the next Release.
  void SetGate(const std::string& fragment) {
    std::lock_guard<std::mutex> hold(m_lock);
    m_gate = fragment;
    m_released = false;
  }
  void Release() {
    {
      std::lock_guard<std::mutex> hold(m_lock);
      m_released = true;
    }
    m_changed.notify_all();
  }
  // Later requests record this value, letting a test tell whether a request came before or after a
  // step.
  void SetMark(int mark) {
    std::lock_guard<std::mutex> hold(m_lock);
    m_mark = mark;
  }

  std::string Url(const std::string& pathAndQuery) const { return m_server.Url(pathAndQuery); }
  // Contains "?", "appid=" and "username=", so IsQxlAddress treats it as a host-locator address;
  // the user tells held and unheld lookups apart.
  std::u16string Address(const std::string& user) const {
    return FromUtf8(Url("/locate.php?appid=TamselDb&username=" + user));
  }
  size_t Count() { return m_server.Requests().size(); }
  std::vector<ReceivedRequest> Requests() { return m_server.Requests(); }
  std::vector<int> Marks() {
    std::lock_guard<std::mutex> hold(m_lock);
    return m_marks;
  }
  // True once at least count requests have arrived; false only after kPatienceMs.
  bool WaitForCount(size_t count) {
    return qorv_test::WaitUntil([&] { return Count() >= count; }, kPatienceMs);
  }

private:
  After Handle(int fd, const ReceivedRequest& request) {
    std::unique_lock<std::mutex> hold(m_lock);
    // Recorded before the stall and gate checks, so Marks has one entry for every request,
    // answered or not.
    m_marks.push_back(m_mark);
    if (m_stall) {
      return After::Stall;
    }
    if (!m_gate.empty() && request.target.find(m_gate) != std::string::npos) {
      // Waits with m_lock released, so other requests, SetReply and Release go on while this one
      // is held.
      m_changed.wait(hold, [this] { return m_released; });
    }
    // Copied under the lock and sent after unlocking, so a slow send does not block other
    // handlers.
    const std::string body = m_reply;
    hold.unlock();
    qorv_test::SendText(fd, qorv_http_test::Response("200 OK", body));
    return After::Close;
  }

  std::mutex m_lock;
  std::condition_variable m_changed;
  std::string m_reply = "result=0\r\nip=192.0.2.7\r\nport=9091\r\n";
  bool m_stall = false;
  std::string m_gate;
  bool m_released = false;
  int m_mark = 0;
  std::vector<int> m_marks;
  // Last: stopped first, while the members its threads use still exist.
  LoopbackHttpServer m_server{
      [this](int fd, const ReceivedRequest& request) { return Handle(fd, request); }};
};

// The test clock: moved by hand; counts how often it is read.
std::atomic<uint64_t> g_now{1000000};
// Lets a test see that a resolver call has reached its freshness check, which it makes while
// holding the resolver's lock.
std::atomic<int> g_clockReads{0};
uint64_t TestNow() {
  ++g_clockReads;
  return g_now.load();
}

class HostLocator : public ::testing::Test {
protected:
  void SetUp() override {
#ifndef QORV_HAS_QORVHTTP
    GTEST_SKIP() << "the HTTP library is not built in this tree";
#endif
    std::u16string error;
    ASSERT_TRUE(m_http.LoadByName(kQorvHttpFileName, error, kStageDlls)) << ToUtf8(error);
    // Reset for each test, so cache windows do not depend on earlier tests.
    g_now = 1000000;
  }

  // Default times (the 150000 window, the 30000 wait) on the test clock and the loaded library.
  CQorvQxlResolverSettings ResolverSettings() const {
    CQorvQxlResolverSettings settings;
    settings.Http = &m_http;
    settings.Now = TestNow;
    return settings;
  }
  CQorvQxlUpdaterSettings UpdaterSettings() const {
    CQorvQxlUpdaterSettings settings;
    settings.Http = &m_http;
    settings.Now = TestNow;
    // Lets the waiting thread notice a clock move almost at once.
    settings.PollMs = 1;
    settings.StopWaitMs = kPatienceMs;
    return settings;
  }

  CQorvDllHttpClient m_http;
  LocatorService m_service;
};

// ---- addresses and replies ----

TEST(HostLocatorAddress, IsQxlAddressNeedsAQuestionMarkAppIdAndUserName) {
  const struct {
    const char16_t* text;
    bool qxl;
  } cases[] = {
      {u"http://loc.example/l.php?appid=TamselDb&username=u", true},
      {u"?username=u&appid=x", true},
      {u"127.0.0.1:9091", false},
      {u"db.example:9091", false},
      {u"http://loc.example/l.php/appid=TamselDb&username=u", false},  // no "?"
      {u"http://loc.example/l.php?appid=TamselDb", false},
      {u"http://loc.example/l.php?username=u", false},
      {u"http://loc.example/l.php?APPID=x&USERNAME=u", false},  // case-sensitive
      {u"", false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(IsQxlAddress(c.text), c.qxl) << ToUtf8(c.text);
  }
}

TEST(HostLocatorReply, ValuesAreFoundByNameIgnoringCaseOnAnyLineEnd) {
  const struct {
    const char16_t* body;
    const char16_t* name;
    bool found;
    const char16_t* value;
  } cases[] = {
      {u"result=0\r\nip=1.2.3.4\r\nport=80", u"ip", true, u"1.2.3.4"},
      {u"result=0\nip=1.2.3.4\nport=80\n", u"port", true, u"80"},
      {u"result=0\rip=1.2.3.4\rport=80", u"port", true, u"80"},
      {u"RESULT=0\r\nIP=1.2.3.4", u"ip", true, u"1.2.3.4"},
      {u"ip=first\nip=second", u"ip", true, u"first"},
      {u"msg=a=b=c", u"msg", true, u"a=b=c"},
      {u"msg=", u"msg", true, u""},
      {u"ipx=1\nxip=2", u"ip", false, u""},
      {u"ip 1.2.3.4", u"ip", false, u""},
      {u"\r\n\r\nport=5\r\n", u"port", true, u"5"},
      {u"", u"result", false, u""},
  };
  for (const auto& c : cases) {
    // Starts non-empty, to show that a miss leaves the value empty rather than untouched.
    std::u16string value = u"old";
    EXPECT_EQ(GetQxlReplyValue(c.body, c.name, value), c.found) << ToUtf8(c.body);
    EXPECT_EQ(value, c.value) << ToUtf8(c.body);
  }
}

TEST(HostLocatorReply, ResultIsAWholeNumberOrMinusOne) {
  const struct {
    const char16_t* body;
    int64_t result;
  } cases[] = {
      {u"result=0", 0},  {u"result=3\r\nmsg=x", 3}, {u"Result= 0 ", 0}, {u"result=-2", -2},
      {u"msg=x", -1},    {u"result=", -1},          {u"result=zero", -1}, {u"result=0x", -1},
      {u"result=1.5", -1},
  };
  // "Result= 0 " shows that name case and blanks are ignored; "0x" and "1.5" show that a partial
  // number counts as none.
  for (const auto& c : cases) {
    EXPECT_EQ(GetQxlReplyResult(c.body), c.result) << ToUtf8(c.body);
  }
}

// ---- resolver ----

TEST_F(HostLocator, APlainAddressComesBackUnchangedWithoutARequest) {
  CQorvQxlResolver resolver(ResolverSettings());
  // "x?appid=1" lacks "username=", and the empty text is plain too, so none of these may make a
  // request.
  for (const char16_t* plain : {u"127.0.0.1:9091", u"db.example:1", u"x?appid=1", u""}) {
    std::u16string resolved;
    // Non-empty at the start, to show that success clears it.
    std::u16string error = u"old";
    EXPECT_TRUE(resolver.Resolve(plain, resolved, error));
    EXPECT_EQ(resolved, plain);
    EXPECT_EQ(error, u"");
  }
  EXPECT_EQ(m_service.Count(), 0u);
}

TEST_F(HostLocator, RepliesResolveOnlyToACompleteAddress) {
  const std::u16string address = m_service.Address("owner");
  const std::u16string noAddress =
      u"Can't get address information from QXL server " + address + u".";
  const struct {
    const char* reply;
    bool ok;
    std::u16string resolved;  // on failure the input
    std::u16string error;
  } cases[] = {
      {"result=0\r\nip=192.0.2.7\r\nport=9091\r\n", true, u"192.0.2.7:9091", u""},
      {"RESULT=0\nIP=db.example\nPORT=65535\n", true, u"db.example:65535", u""},
      {"result= 0\rip= 10.0.0.1 \rport= 1 \r", true, u"10.0.0.1:1", u""},
      {"result=3\r\nmsg=No such account\r\n", false, address, u"No such account"},
      {"result=3\r\nmsg=\r\n", false, address, noAddress},
      {"result=-1\r\nip=192.0.2.7\r\nport=1\r\n", false, address, noAddress},
      {"ip=192.0.2.7\r\nport=9091\r\n", false, address, noAddress},  // no result: -1
      {"result=0\r\nip=192.0.2.7\r\n", false, address, noAddress},   // no port
      {"result=0\r\nport=9091\r\n", false, address, noAddress},      // no ip
      {"result=0\r\nip=192.0.2.7\r\nport=0\r\n", false, address, noAddress},
      {"result=0\r\nip=192.0.2.7\r\nport=65536\r\n", false, address, noAddress},
      {"result=0\r\nip=192.0.2.7\r\nport=-1\r\n", false, address, noAddress},
      {"result=0\r\nip=192.0.2.7\r\nport=80x\r\n", false, address, noAddress},
      {"result=0\r\nip=192.0.2.7\r\nport=\r\n", false, address, noAddress},
      {"result=0\r\nip=192.0.2.7:80\r\nport=9091\r\n", false, address, noAddress},
      {"result=0\r\nip=http://evil/\r\nport=9091\r\n", false, address, noAddress},
      {"result=0\r\nip=a b\r\nport=9091\r\n", false, address, noAddress},
      // An empty body is no body: the service was not reached.
      {"", false, address, u"Can't connect to QXL server " + address + u"."},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.reply);
    m_service.SetReply(c.reply);
    // A new resolver per case, so no reply is served from an earlier case's cache.
    CQorvQxlResolver resolver(ResolverSettings());
    std::u16string resolved;
    std::u16string error;
    EXPECT_EQ(resolver.Resolve(address, resolved, error), c.ok);
    EXPECT_EQ(resolved, c.resolved);
    EXPECT_EQ(error, c.error);
  }
  // The target is the address's path and query as given, sent with GET.
  const std::vector<ReceivedRequest> requests = m_service.Requests();
  ASSERT_FALSE(requests.empty());
  EXPECT_EQ(requests[0].method, "GET");
  EXPECT_EQ(requests[0].target, "/locate.php?appid=TamselDb&username=owner");
}

TEST_F(HostLocator, AnUnreachableServiceIsAConnectError) {
  // A free loopback port, so no service of these tests answers there.
  const std::u16string address = FromUtf8("http://127.0.0.1:" +
                                          std::to_string(qorv_test::FreeLoopbackPort()) +
                                          "/l.php?appid=TamselDb&username=u");
  CQorvQxlResolver resolver(ResolverSettings());
  std::u16string resolved;
  std::u16string error;
  EXPECT_FALSE(resolver.Resolve(address, resolved, error));
  EXPECT_EQ(resolved, address);
  EXPECT_EQ(error, u"Can't connect to QXL server " + address + u".");

  // A binding whose library was never loaded: the lookup fails as unreachable and no request
  // reaches the service.
  CQorvDllHttpClient unloaded;
  CQorvQxlResolverSettings settings = ResolverSettings();
  settings.Http = &unloaded;
  CQorvQxlResolver without(settings);
  const std::u16string reachable = m_service.Address("u");
  EXPECT_FALSE(without.Resolve(reachable, resolved, error));
  EXPECT_EQ(error, u"Can't connect to QXL server " + reachable + u".");
  EXPECT_EQ(m_service.Count(), 0u);
}

TEST_F(HostLocator, AResolvedAddressIsServedFromTheCacheForTheWindowOnly) {
  const std::u16string address = m_service.Address("u");
  CQorvQxlResolver resolver(ResolverSettings());
  std::u16string resolved;
  std::u16string error;
  // The first lookup at 1000000 stamps the last-lookup time.
  ASSERT_TRUE(resolver.Resolve(address, resolved, error));
  EXPECT_EQ(resolved, u"192.0.2.7:9091");
  m_service.SetReply("result=0\r\nip=192.0.2.8\r\nport=9092\r\n");

  g_now += 150000;  // exactly the window: still fresh
  ASSERT_TRUE(resolver.Resolve(address, resolved, error));
  EXPECT_EQ(resolved, u"192.0.2.7:9091");
  EXPECT_EQ(m_service.Count(), 1u);

  // Now 150001 past the lookup, so the window has elapsed and the new reply is fetched.
  g_now += 1;
  ASSERT_TRUE(resolver.Resolve(address, resolved, error));
  EXPECT_EQ(resolved, u"192.0.2.8:9092");
  EXPECT_EQ(m_service.Count(), 2u);
}

TEST_F(HostLocator, TheCacheAgeCountsFromTheLastLookupOfAnyAddress) {
  const std::u16string first = m_service.Address("first");
  const std::u16string second = m_service.Address("second");
  CQorvQxlResolver resolver(ResolverSettings());
  std::u16string resolved;
  std::u16string error;
  ASSERT_TRUE(resolver.Resolve(first, resolved, error));
  // Looking up second at 1100000 restarts the window for every entry.
  g_now += 100000;
  ASSERT_TRUE(resolver.Resolve(second, resolved, error));  // not cached: looked up
  EXPECT_EQ(m_service.Count(), 2u);
  g_now += 100000;  // the first is 200 s old, the last lookup 100 s
  // Served: 100000 since the last lookup is inside the 150000 window, though this entry is 200000
  // old.
  ASSERT_TRUE(resolver.Resolve(first, resolved, error));
  EXPECT_EQ(resolved, u"192.0.2.7:9091");
  EXPECT_EQ(m_service.Count(), 2u);
}

TEST_F(HostLocator, AFailedLookupKeepsTheOlderAddressAndNothingCachedIsAskedAgain) {
  const std::u16string address = m_service.Address("u");
  CQorvQxlResolver resolver(ResolverSettings());
  std::u16string resolved;
  std::u16string error;
  ASSERT_TRUE(resolver.Resolve(address, resolved, error));
  // Stale by one millisecond, so the next call looks up.
  g_now += 150001;
  m_service.SetReply("result=1\r\nmsg=Service down\r\n");
  // The failure stamps 1150001, so the next call at the same time finds the older entry fresh.
  EXPECT_FALSE(resolver.Resolve(address, resolved, error));
  EXPECT_EQ(error, u"Service down");
  EXPECT_EQ(resolved, address);
  // Within the window of that failed lookup the older address is served.
  ASSERT_TRUE(resolver.Resolve(address, resolved, error));
  EXPECT_EQ(resolved, u"192.0.2.7:9091");
  EXPECT_EQ(error, u"");
  EXPECT_EQ(m_service.Count(), 2u);

  // An address that was never resolved is asked again at once.
  const std::u16string other = m_service.Address("other");
  // Failures cache nothing, so both calls make a request, bringing the count to 3 and then 4.
  EXPECT_FALSE(resolver.Resolve(other, resolved, error));
  EXPECT_FALSE(resolver.Resolve(other, resolved, error));
  EXPECT_EQ(m_service.Count(), 4u);
}

// A lookup on its own thread whose request the service holds until Finish
// releases it.
class HeldLookup {
public:
  HeldLookup(CQorvQxlResolver& resolver, LocatorService& service, const std::string& user)
      : m_service(service) {
    // Set before the thread starts, so this lookup's request is held when it arrives.
    service.SetGate("username=" + user);
    m_thread = std::thread([this, &resolver, &service, user] {
      std::u16string resolved;
      std::u16string error;
      m_ok = resolver.Resolve(service.Address(user), resolved, error);
    });
  }
  // Joins even when a test ends early on a failed assertion, so no thread outlives the resolver.
  ~HeldLookup() { Finish(); }
  // Releases the request and waits for the lookup; whether it resolved.
  bool Finish() {
    // Releases every held request before joining.
    m_service.Release();
    if (m_thread.joinable()) m_thread.join();
    return m_ok;
  }

private:
  LocatorService& m_service;
  // Written on the lookup thread and read after the join.
  std::atomic<bool> m_ok{false};
  std::thread m_thread;
};

TEST_F(HostLocator, WhileALookupRunsAnotherAddressWaitsAndIsNeverReportedUnresolved) {
  CQorvQxlResolverSettings settings = ResolverSettings();
  // Short, so the second caller gives up while the slow lookup is still held.
  settings.WaitForLookupMs = 50;
  CQorvQxlResolver resolver(settings);
  HeldLookup slow(resolver, m_service, "slow");
  // The busy slot is claimed before the request, so once the request has arrived the slow lookup
  // holds it.
  ASSERT_TRUE(m_service.WaitForCount(1));  // the slow lookup runs

  const std::u16string other = m_service.Address("other");
  std::u16string resolved;
  std::u16string error;
  // No cache entry for other and the slot busy: the caller times out with a connect error and
  // sends nothing.
  EXPECT_FALSE(resolver.Resolve(other, resolved, error));
  EXPECT_EQ(resolved, other);
  EXPECT_EQ(error, u"Can't connect to QXL server " + other + u".");
  EXPECT_EQ(m_service.Count(), 1u);

  // The held lookup still succeeds once released.
  EXPECT_TRUE(slow.Finish());
}

TEST_F(HostLocator, ACallerWaitingForAnotherLookupThenResolvesItsOwnAddress) {
  CQorvQxlResolver resolver(ResolverSettings());
  std::u16string resolved;
  std::u16string error;
  // A first lookup, so that callers read the clock before they wait.
  ASSERT_TRUE(resolver.Resolve(m_service.Address("first"), resolved, error));

  HeldLookup slow(resolver, m_service, "slow");
  ASSERT_TRUE(m_service.WaitForCount(2));

  // Snapshot before the waiting caller starts; a higher count shows it reached the freshness
  // check.
  const int reads = g_clockReads.load();
  std::u16string waitedResolved;
  std::u16string waitedError;
  std::atomic<bool> waitedOk{false};
  std::thread waiting([&] {
    waitedOk = resolver.Resolve(m_service.Address("other"), waitedResolved, waitedError);
  });
  // Once it has read the clock it holds the resolver's lock until it waits.
  ASSERT_TRUE(qorv_test::WaitUntil([&] { return g_clockReads.load() > reads; }, kPatienceMs));
  // Still two: the waiting caller sent nothing while the slow lookup was held.
  EXPECT_EQ(m_service.Count(), 2u);
  // Once released, the waiter finds no entry for other and the slot free, so it makes its own
  // request.
  EXPECT_TRUE(slow.Finish());
  waiting.join();
  EXPECT_TRUE(waitedOk);
  EXPECT_EQ(waitedResolved, u"192.0.2.7:9091");
  EXPECT_EQ(waitedError, u"");
  EXPECT_EQ(m_service.Count(), 3u);
}

TEST_F(HostLocator, WhileALookupRunsACachedAddressIsServedWhateverItsAge) {
  const std::u16string cached = m_service.Address("cached");
  CQorvQxlResolver resolver(ResolverSettings());
  std::u16string resolved;
  std::u16string error;
  ASSERT_TRUE(resolver.Resolve(cached, resolved, error));
  // Far past the window, so the entry is stale unless a lookup is running.
  g_now += 1000000;
  HeldLookup slow(resolver, m_service, "slow");
  ASSERT_TRUE(m_service.WaitForCount(2));
  // Served while the slow lookup holds the slot, without a request.
  EXPECT_TRUE(resolver.Resolve(cached, resolved, error));
  EXPECT_EQ(resolved, u"192.0.2.7:9091");
  EXPECT_EQ(m_service.Count(), 2u);
  EXPECT_TRUE(slow.Finish());
}

// Only main-thread lookups call the recorder, so the vector has a single writer.
std::vector<bool> g_cursor;
void RecordCursor(bool on) {
  g_cursor.push_back(on);
}

TEST_F(HostLocator, ALookupOnTheMainThreadShowsTheBusyCursorMeanwhile) {
  g_cursor.clear();
  CQorvQxlResolverSettings settings = ResolverSettings();
  settings.BusyCursor = RecordCursor;
  CQorvQxlResolver resolver(settings);
  std::u16string resolved;
  std::u16string error;
  // Plain addresses make no request and never touch the cursor.
  ASSERT_TRUE(resolver.Resolve(u"127.0.0.1:1", resolved, error));
  EXPECT_TRUE(g_cursor.empty());
  ASSERT_TRUE(resolver.Resolve(m_service.Address("u"), resolved, error));
  // Shown before the request and hidden after it.
  EXPECT_EQ(g_cursor, (std::vector<bool>{true, false}));

  g_cursor.clear();
  // Past the window, so the other thread does make a request, yet off the main thread no cursor is
  // shown.
  g_now += 200000;
  std::thread other([&] {
    std::u16string r;
    std::u16string e;
    EXPECT_TRUE(resolver.Resolve(m_service.Address("u"), r, e));
  });
  other.join();
  EXPECT_TRUE(g_cursor.empty());
}

// ---- update thread ----

class HostLocatorUpdate : public HostLocator {
protected:
  void SetUp() override {
    HostLocator::SetUp();
    ASSERT_TRUE(m_folder.IsValid());
    // The update thread's start and stop lines go to the process-wide log, opened in the temporary
    // folder.
    QorvLogStart();
    ASSERT_TRUE(g_QorvLog->Open(m_folder.Text("program.log")));
  }
  void TearDown() override { QorvLogEnd(); }

  std::string Log() {
    // Flushed first, so the thread's last line is in the file.
    g_QorvLog->Flush();
    return ReadFileBytes(m_folder.Bytes("program.log"));
  }

  TestTempFolder m_folder;
};

TEST_F(HostLocatorUpdate, OneThreadRequestsAtOnceAndStops) {
  CQorvQxlUpdaterSettings settings = UpdaterSettings();
  settings.Now = nullptr;  // the real clock: the next request is minutes away
  CQorvQxlUpdater updater(settings);
  updater.SetUrl(m_service.Url("/api.php?cmd=update&username=u"));
  EXPECT_FALSE(updater.IsRunning());
  ASSERT_TRUE(updater.Start());
  EXPECT_TRUE(updater.Start());  // runs already
  EXPECT_TRUE(updater.IsRunning());
  // The reply has come once the success is counted (a stop before would
  // cancel the request).
  ASSERT_TRUE(qorv_test::WaitUntil([&] { return updater.GetSuccessCount() == 1; }, kPatienceMs));
  EXPECT_TRUE(updater.Stop());
  EXPECT_FALSE(updater.IsRunning());
  // Exactly one request: on the real clock the next one is minutes away.
  EXPECT_EQ(m_service.Count(), 1u);
  EXPECT_EQ(m_service.Requests()[0].target, "/api.php?cmd=update&username=u");
  EXPECT_EQ(updater.GetRequestCount(), 1);
  EXPECT_EQ(updater.GetSuccessCount(), 1);
  const std::string log = Log();
  EXPECT_NE(log.find(" Start QXL updating thread.\r\n"), std::string::npos) << log;
  EXPECT_NE(log.find(" Stop QXL updating thread,total 1 successful and 0 failed.\r\n"),
            std::string::npos)
      << log;
  EXPECT_TRUE(updater.Stop());  // nothing runs: at once
}

TEST_F(HostLocatorUpdate, TheNextRequestWaitsForThePeriodAndUsesTheNewAddress) {
  CQorvQxlUpdater updater(UpdaterSettings());
  updater.SetUrl(m_service.Url("/first"));
  ASSERT_TRUE(updater.Start());
  ASSERT_TRUE(m_service.WaitForCount(1));
  ASSERT_TRUE(qorv_test::WaitUntil([&] { return updater.GetSuccessCount() == 1; }, kPatienceMs));
  // The second reply fails, so the final counts are two requests and one success.
  m_service.SetReply("result=2\r\nmsg=refused\r\n");
  // Takes effect at the thread's next request.
  updater.SetUrl(m_service.Url("/second"));
  // The period has passed only once the mark is set.
  m_service.SetMark(1);
  // One past the 180000 period measured from the first request's end at 1000000, so the polling
  // thread sends again.
  g_now += 180001;
  ASSERT_TRUE(m_service.WaitForCount(2));
  EXPECT_TRUE(updater.Stop());
  const std::vector<ReceivedRequest> requests = m_service.Requests();
  ASSERT_EQ(requests.size(), 2u);
  EXPECT_EQ(requests[1].target, "/second");
  // The second request carries mark 1, so it came only after the clock moved.
  EXPECT_EQ(m_service.Marks(), (std::vector<int>{0, 1}));
  EXPECT_EQ(updater.GetRequestCount(), 2);
  EXPECT_EQ(updater.GetSuccessCount(), 1);
  EXPECT_NE(Log().find(" Stop QXL updating thread,total 1 successful and 1 failed.\r\n"),
            std::string::npos);
}

TEST_F(HostLocatorUpdate, StopCancelsAStalledRequest) {
  // The HTTP library gives up on a silent server only after its own
  // time-out, far beyond this wait: only the cancel can end the request.
  CQorvQxlUpdaterSettings settings = UpdaterSettings();
  settings.StopWaitMs = 5000;
  CQorvQxlUpdater updater(settings);
  updater.SetUrl(m_service.Url("/stall"));
  m_service.SetStall(true);
  ASSERT_TRUE(updater.Start());
  // Recorded but never answered; only Stop's cancel can end it.
  ASSERT_TRUE(m_service.WaitForCount(1));
  EXPECT_TRUE(updater.Stop());
  EXPECT_FALSE(updater.IsRunning());
  // The stalled request counts as a request without success.
  EXPECT_EQ(updater.GetRequestCount(), 1);
  EXPECT_EQ(updater.GetSuccessCount(), 0);
}

TEST_F(HostLocatorUpdate, AStopRightAfterTheStartIsNeverLost) {
  CQorvQxlUpdaterSettings settings = UpdaterSettings();
  settings.StopWaitMs = 5000;
  CQorvQxlUpdater updater(settings);
  updater.SetUrl(m_service.Url("/stall"));
  // Every request would hang, so each Stop depends on the stop flag or the cancel reaching the
  // thread, however early it comes.
  m_service.SetStall(true);
  for (int i = 0; i < 20; ++i) {
    // Each Start resets stop and cancel, so the previous Stop does not end this run at once.
    ASSERT_TRUE(updater.Start()) << i;
    ASSERT_TRUE(updater.Stop()) << i;
    EXPECT_FALSE(updater.IsRunning());
  }
}

TEST_F(HostLocatorUpdate, WithoutTheHttpLibraryEveryRequestFails) {
  CQorvDllHttpClient unloaded;
  CQorvQxlUpdaterSettings settings = UpdaterSettings();
  settings.Http = &unloaded;
  CQorvQxlUpdater updater(settings);
  updater.SetUrl(m_service.Url("/x"));
  ASSERT_TRUE(updater.Start());
  // Counted even though the unloaded binding returns no body.
  ASSERT_TRUE(qorv_test::WaitUntil([&] { return updater.GetRequestCount() == 1; }, kPatienceMs));
  EXPECT_TRUE(updater.Stop());
  EXPECT_EQ(updater.GetSuccessCount(), 0);
  // Nothing reached the service.
  EXPECT_EQ(m_service.Count(), 0u);
  EXPECT_NE(Log().find(" Stop QXL updating thread,total 0 successful and 1 failed.\r\n"),
            std::string::npos);
}

TEST_F(HostLocatorUpdate, TheProcessWideFunctionsUseTheProgramsBindings) {
  ScopedLibraryHooks hooks;
  std::u16string resolved;
  std::u16string error;
  // Before the start: plain addresses only.
  EXPECT_TRUE(ResolveQxlAddress(u"127.0.0.1:9091", resolved, error));
  EXPECT_EQ(resolved, u"127.0.0.1:9091");
  EXPECT_FALSE(ResolveQxlAddress(m_service.Address("u"), resolved, error));
  EXPECT_EQ(error, u"Can't connect to QXL server " + m_service.Address("u") + u".");
  // No updater yet: Start fails, while Stop reports that nothing runs.
  EXPECT_FALSE(StartQxlUpdateThread());
  EXPECT_TRUE(StopQxlUpdateThread());

  // The process-wide HTTP client is what default settings fall back to.
  QorvDllHttpClientStart();
  ASSERT_TRUE(g_QorvDllHttpClient->LoadByName(kQorvHttpFileName, error, kStageDlls));
  QorvHostLocatorStart();
  CQorvQxlSettingItem settings;
  settings.SetQxlInterfaceUrl(FromUtf8(m_service.Url("/api.php")));
  // The blank in the user name appears as "+" in the request target.
  settings.SetQxlUsername(u"o w");
  settings.SetQxlPassword(u"e14fcd72fc01736928c70c08a0328de5");
  settings.SetQxlAppStringId(u"TamselDb");
  settings.SetQxlListenPort(9091);
  SetQxlUpdateUrl(settings);
  ASSERT_TRUE(StartQxlUpdateThread());
  ASSERT_TRUE(m_service.WaitForCount(1));
  EXPECT_TRUE(StopQxlUpdateThread());
  EXPECT_EQ(m_service.Requests()[0].target,
            "/api.php?cmd=update&username=o+w&password=e14fcd72fc01736928c70c08a0328de5"
            "&appid=TamselDb&port=9091");

  // The process-wide resolver gets the service's default reply.
  EXPECT_TRUE(ResolveQxlAddress(m_service.Address("u"), resolved, error));
  EXPECT_EQ(resolved, u"192.0.2.7:9091");
  // Ended in the reverse order of the starts.
  QorvHostLocatorEnd();
  QorvDllHttpClientEnd();
  // With no resolver left, a host-locator address fails again.
  EXPECT_FALSE(ResolveQxlAddress(m_service.Address("u"), resolved, error));
}

}  // namespace
