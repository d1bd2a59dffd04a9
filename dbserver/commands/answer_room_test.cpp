// The memory answers being built may hold together: the room and a
// request's charge on their own, then a command server in this process
// (on the TCP server library of the install tree) whose "big" command
// writes and charges items as the database server's list commands do.
#include "dbserver/commands/answer_room.h"

#include <gtest/gtest.h>

#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <thread>
#include <vector>

#include "dbserver/commands/command_context.h"
#include "dbserver/commands/in_process_server_test_support.h"
#include "serverlist/socket_xml_client.h"
#include "support/socket/socket_test_support.h"

namespace {

// Until the condition holds (a bound of a minute only ends a test that
// would otherwise hang).
template <typename Condition>
bool Eventually(Condition condition) {
  for (int i = 0; i < 6000; ++i) {
    if (condition()) {
      return true;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return condition();
}

TEST(AnswerRoom, TakesInOrderAndLetsOnlyARunningAnswerGrowPastThoseWaiting) {
  CQorvAnswerRoom room;
  room.SetLimit(100);
  EXPECT_TRUE(room.TryTake(60, false));
  EXPECT_FALSE(room.TryTake(50, false));  // does not fit
  EXPECT_FALSE(room.WaitToTake(101));     // never fits: refused at once

  std::thread first([&] { EXPECT_TRUE(room.WaitToTake(70)); });
  ASSERT_TRUE(Eventually([&] { return room.GetWaiting() == 1; }));
  std::thread second([&] { EXPECT_TRUE(room.WaitToTake(10)); });
  ASSERT_TRUE(Eventually([&] { return room.GetWaiting() == 2; }));
  // 10 would fit, but a newcomer does not pass those waiting; a running
  // answer that holds room may grow.
  EXPECT_FALSE(room.TryTake(10, false));
  EXPECT_TRUE(room.TryTake(10, true));  // 70 held
  // The second would fit now; it stays behind the first, so that 30 held
  // lets the first in (had the second taken its 10, the first never
  // would), and then the second waits for room again.
  room.Give(5);
  room.Give(35);
  ASSERT_TRUE(Eventually([&] { return room.GetHeld() == 100 && room.GetWaiting() == 1; }));
  first.join();
  room.Give(10);
  second.join();
  EXPECT_EQ(room.GetHeld(), 100);
  room.Give(20);

  std::thread refused([&] { EXPECT_FALSE(room.WaitToTake(50)); });
  ASSERT_TRUE(Eventually([&] { return room.GetWaiting() == 1; }));
  room.Close();  // a stopping server wakes every wait
  refused.join();
  EXPECT_FALSE(room.WaitToTake(1));
  room.Open();
  room.Give(80);
  EXPECT_EQ(room.GetHeld(), 0);
}

// The shares of ordinary accounts' answers: one account's together (30 of
// 100) and all of theirs together (50); owner 0 (an administrator, the web
// server's account) is bounded by the whole alone. A waiter held back by
// its own account's share lets every other pass; one that waits for room
// others hold keeps its turn.
TEST(AnswerRoom, OrdinaryAccountsTakeTheirSharesAndWaitForTheirOwnWithoutHoldingOthersUp) {
  CQorvAnswerRoom room;
  room.SetLimit(100);
  room.SetShares(30, 50);
  constexpr CQorvAnswerOwner kA = 5, kB = 9, kC = 13;
  EXPECT_EQ(room.Capacity(0), 100);
  EXPECT_EQ(room.Capacity(kA), 30);
  EXPECT_FALSE(room.WaitToTake(31, kA));  // never fits its share: refused at once

  EXPECT_TRUE(room.TryTake(25, false, kA));
  EXPECT_FALSE(room.TryTake(6, false, kA));  // A's share: 25 + 6 > 30
  EXPECT_TRUE(room.TryTake(5, true, kA));    // growing, still within it
  std::thread a([&] { EXPECT_TRUE(room.WaitToTake(10, kA)); });
  ASSERT_TRUE(Eventually([&] { return room.GetWaiting() == 1; }));
  // A's waiter holds nobody up: B, and the administrator, take room.
  EXPECT_TRUE(room.TryTake(15, false, kB));
  EXPECT_FALSE(room.TryTake(10, false, kC));  // all ordinary: 30 + 15 + 10 > 50
  EXPECT_TRUE(room.TryTake(40, false, 0));
  EXPECT_EQ(room.GetHeld(), 85);
  EXPECT_EQ(room.GetHeldBy(kA), 30);
  EXPECT_EQ(room.GetHeldBy(kB), 15);
  EXPECT_EQ(room.GetHeldBy(0), 40);

  // The administrator now waits for room others hold (20 > 15 free): a
  // newcomer of B may not pass it, though B's share would have room.
  std::thread administrator([&] { EXPECT_TRUE(room.WaitToTake(20, 0)); });
  ASSERT_TRUE(Eventually([&] { return room.GetWaiting() == 2; }));
  EXPECT_FALSE(room.TryTake(1, false, kB));
  room.Give(15, kB);  // 30 free: the administrator's 20 go in
  ASSERT_TRUE(Eventually([&] { return room.GetWaiting() == 1; }));
  administrator.join();
  EXPECT_EQ(room.GetHeld(), 90);
  // A's waiter goes in once A gives back what its share needs (5 are not
  // enough), and the whole has room.
  room.Give(20, 0);
  room.Give(5, kA);
  EXPECT_EQ(room.GetWaiting(), 1);
  room.Give(5, kA);
  a.join();
  EXPECT_EQ(room.GetHeldBy(kA), 30);
  room.Give(30, kA);
  room.Give(40, 0);
  EXPECT_EQ(room.GetHeld(), 0);
  EXPECT_EQ(room.GetHeldBy(kA), 0);
}

TEST(AnswerCharge, AnAnswerLargerThanItsAccountsShareIsRefusedWithTheShareNamed) {
  CQorvAnswerRoom room;
  constexpr int64_t kLimit = 1 << 20;
  room.SetLimit(kLimit);
  room.SetShares(kLimit / 4, kLimit / 2);
  struct Case {
    const char* who;
    CQorvAnswerOwner owner;
    int64_t shares[2];
    const char16_t* named;  // in the refusal of an answer of 300 KiB
  };
  const Case cases[] = {
      {"an ordinary account", 5, {kLimit / 4, kLimit / 2}, u"DbServerAccountAnswerMegabytes"},
      {"all ordinary accounts", 5, {0, kLimit / 4}, u"DbServerOrdinaryAnswerMegabytes"},
      {"an administrator", 0, {kLimit / 4, kLimit / 4}, nullptr},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.who);
    room.SetShares(c.shares[0], c.shares[1]);
    CQorvAnswerCharge charge(room);
    charge.SetOwner(c.owner);
    const bool added = charge.Add(kAnswerFreeBytes + 300 * 1024);
    EXPECT_EQ(added, c.named == nullptr);
    if (c.named != nullptr) {
      EXPECT_FALSE(charge.WaitForRoom());
      EXPECT_NE(charge.RefusalMessage().find(c.named), std::u16string::npos)
          << ToUtf8(charge.RefusalMessage());
    }
  }
  EXPECT_EQ(room.GetHeld(), 0);
}

TEST(AnswerCharge, CountsBeyondTheFreePartAndGivesEverythingBack) {
  CQorvAnswerRoom room;
  constexpr int64_t kLimit = 1 << 20;
  room.SetLimit(kLimit);
  {
    CQorvAnswerCharge charge(room);
    EXPECT_TRUE(charge.Add(kAnswerFreeBytes));  // the free part takes no room
    EXPECT_EQ(room.GetHeld(), 0);
    EXPECT_TRUE(charge.Add(1000));
    EXPECT_EQ(room.GetHeld(), 1000);
    charge.Drop(500);  // freed: the room taken stays for the answer's peak
    EXPECT_TRUE(charge.Add(500));
    EXPECT_EQ(room.GetHeld(), 1000);
    EXPECT_FALSE(charge.NeedsRoom());
  }
  EXPECT_EQ(room.GetHeld(), 0);

  // Another answer holds most of the room: the charge fails and asks for
  // twice what the answer had reached, then holds that for its next run.
  ASSERT_TRUE(room.TryTake(kLimit - 1000, false));
  CQorvAnswerCharge charge(room);
  EXPECT_FALSE(charge.Add(kAnswerFreeBytes + 3000));
  EXPECT_TRUE(charge.NeedsRoom());
  std::thread waiter([&] { EXPECT_TRUE(charge.WaitForRoom()); });
  ASSERT_TRUE(Eventually([&] { return room.GetWaiting() == 1; }));
  room.Give(kLimit - 1000);
  waiter.join();
  EXPECT_EQ(charge.GetHeld(), 6000);
  EXPECT_EQ(charge.GetCounted(), 0);  // the next run counts from nothing
  EXPECT_TRUE(charge.Add(kAnswerFreeBytes + 6000));
  EXPECT_EQ(room.GetHeld(), 6000);

  // An answer larger than the whole room is refused, with the setting named.
  EXPECT_FALSE(charge.Add(kLimit));
  EXPECT_FALSE(charge.WaitForRoom());
  EXPECT_EQ(room.GetHeld(), 0);
  EXPECT_NE(charge.RefusalMessage().find(u"DbServerAnswerMegabytes"), std::u16string::npos);
}

TEST(AnswerElementBytes, CountsTheNodesStringsAndPrintedCopies) {
  CQorvTinyXmlDoc document(u"", true);
  tinyxml2::XMLElement* root = nullptr;
  ASSERT_TRUE(document.AddRootElement(u"response", root));
  tinyxml2::XMLElement* item = nullptr;
  ASSERT_TRUE(XmlAddChild(root, u"item", item));
  const int64_t empty = AnswerElementBytes(item);
  XmlSetAttr(item, u"v", std::u16string(1000, u'a'));
  const int64_t plain = AnswerElementBytes(item);
  // The value's string (1,001 bytes, a block of 1,024) and the attribute,
  // and three printed copies of ' v="..."' (1,005 bytes each).
  EXPECT_EQ(plain - empty, 1024 + 32 + static_cast<int64_t>(sizeof(tinyxml2::XMLAttribute)) +
                               3 * 1005);
  // Escapes print longer: "<" as "&lt;" (counted as the longest entity).
  XmlSetAttr(item, u"v", std::u16string(999, u'a') + u"<");
  EXPECT_EQ(AnswerElementBytes(item) - plain, 3 * 5);
  XmlSetText(item, std::u16string(100, u'b'));
  EXPECT_GT(AnswerElementBytes(item), plain + 100 * 4);
  EXPECT_EQ(AnswerElementBytes(nullptr), 0);
}

// "big" writes "items" children of 4,096 letters, charging each as the
// list commands do; with "hold" it then waits, holding its room and its
// command place, until the test lets it go. "small" answers at once.
class RoomServer : public CQorvSocketXmlServer {
public:
  bool OnCommand(CQorvServerSocketData& session, const tinyxml2::XMLElement* request,
                 const std::u16string& command, tinyxml2::XMLElement* response) override {
    if (command == u"small") {
      SetResult(response, true, u"");
      return true;
    }
    if (command == u"login") {
      // Logged in as the ordinary account numbered "account".
      session.SetLoggedIn(true);
      session.SetUserId(XmlGetAttrInt64(request, u"account", -1));
      SetResult(response, true, u"");
      return true;
    }
    CRobotCommandContext context{session, request, response, std::u16string(), nullptr};
    runs.fetch_add(1);
    const int32_t items = XmlGetAttrInt(request, u"items", 0);
    bool ok = true;
    for (int32_t i = 0; ok && i < items; ++i) {
      tinyxml2::XMLElement* child = context.AddChild(u"item");
      ok = child != nullptr;
      if (ok) {
        XmlSetAttr(child, u"v", Letters());
        ok = context.Charge(child);
      }
    }
    if (ok && XmlGetAttrBool(request, u"hold")) {
      std::unique_lock<std::mutex> hold(lock);
      ++holding;
      changed.notify_all();
      changed.wait(hold, [&] { return released; });
    }
    SetResult(response, ok, context.message);
    return true;
  }

  // Letters that do not pack small.
  static const std::u16string& Letters() {
    static const std::u16string letters = [] {
      std::u16string text;
      uint32_t seed = 7;
      for (int i = 0; i < 4096; ++i) {
        seed = seed * 1103515245 + 12345;
        text.push_back(static_cast<char16_t>(u'a' + (seed >> 16) % 26));
      }
      return text;
    }();
    return letters;
  }
  // What one item costs.
  static int64_t ItemBytes() {
    CQorvTinyXmlDoc document(u"", true);
    tinyxml2::XMLElement* root = nullptr;
    tinyxml2::XMLElement* item = nullptr;
    document.AddRootElement(u"response", root);
    XmlAddChild(root, u"item", item);
    XmlSetAttr(item, u"v", Letters());
    return AnswerElementBytes(item);
  }

  void Release() {
    std::lock_guard<std::mutex> hold(lock);
    released = true;
    changed.notify_all();
  }
  bool WaitHolding(int count) {
    std::unique_lock<std::mutex> hold(lock);
    return changed.wait_for(hold, std::chrono::seconds(20), [&] { return holding >= count; });
  }

  std::atomic<int32_t> runs{0};
  std::mutex lock;
  std::condition_variable changed;
  int holding = 0;
  bool released = false;
};

class AnswerRoomServerTest : public InProcessServerTest<RoomServer> {
protected:
  // Room for 100 items beside the free part; two commands at once.
  void SetUp() override {
    limits.maxRunningCommands = 2;
    limits.answerBytes = 100 * RoomServer::ItemBytes();
    Listen(limits);
  }
  void TearDown() override {
    server.Release();
    InProcessServerTest::TearDown();
  }

  // The command's answer root (null when the exchange failed) and message.
  // An account other than 0 logs the connection in as that ordinary
  // account first.
  tinyxml2::XMLElement* Ask(CQorvSocketXmlClient& client, CQorvTinyXmlDoc& response,
                            const char16_t* command, int32_t items, bool hold,
                            std::u16string& message, int32_t receiveMs = 60000,
                            int64_t account = 0) {
    CQorvTinyXmlDoc request;
    tinyxml2::XMLElement* root = nullptr;
    if ((client.GetConnectionId() == 0 && !client.Connect(Address(), message)) ||
        (account != 0 && !LogIn(client, account, message)) ||
        !CQorvSocketXmlClient::NewRequest(request, command, root, message)) {
      return nullptr;
    }
    XmlSetAttrInt(root, u"items", items);
    XmlSetAttrBool(root, u"hold", hold);
    if (!client.Exchange(request, response, 5000, receiveMs, true, message)) {
      return nullptr;
    }
    CQorvSocketXmlClient::GetResult(response.GetRootElement(), message);
    return response.GetRootElement();
  }
  static bool LogIn(CQorvSocketXmlClient& client, int64_t account, std::u16string& message) {
    CQorvTinyXmlDoc request;
    CQorvTinyXmlDoc response;
    tinyxml2::XMLElement* root = nullptr;
    if (!CQorvSocketXmlClient::NewRequest(request, u"login", root, message)) {
      return false;
    }
    XmlSetAttrInt64(root, u"account", account);
    return client.Exchange(request, response, 5000, 60000, true, message) &&
           CQorvSocketXmlClient::GetResult(response.GetRootElement(), message);
  }
  // A request of the account (0: none logged in) on a thread of its own;
  // `answered` counts it once answered with its items.
  std::thread AskApart(const char16_t* command, int32_t items, bool hold, int64_t account,
                       std::atomic<int32_t>& answered) {
    return std::thread([this, command, items, hold, account, &answered] {
      CQorvSocketXmlClient client;
      CQorvTinyXmlDoc response;
      std::u16string message;
      tinyxml2::XMLElement* root =
          Ask(client, response, command, items, hold, message, 60000, account);
      if (root != nullptr && XmlGetAttrBool(root, u"_result")) {
        answered.fetch_add(1);
      }
      EXPECT_TRUE(root != nullptr && XmlGetAttrBool(root, u"_result")) << ToUtf8(message);
    });
  }
  // What an ordinary account's connections are counted as.
  CQorvAnswerOwner OwnerOf(int64_t account) {
    CQorvServerSocketData session;
    session.SetLoggedIn(true);
    session.SetUserId(account);
    return server.AnswerOwner(session);
  }
  bool Answered(tinyxml2::XMLElement* root, int32_t items) {
    int32_t count = 0;
    for (auto* child = root != nullptr ? root->FirstChildElement() : nullptr; child != nullptr;
         child = child->NextSiblingElement()) {
      ++count;
    }
    return root != nullptr && XmlGetAttrBool(root, u"_result") && count == items;
  }

  CQorvSocketXmlServerLimits limits;
};

TEST_F(AnswerRoomServerTest, AnswersThatDoNotFitTogetherWaitHoldingNoCommandPlace) {
  // The first answer takes 80 of the 100 items' room and holds it (and its
  // command place) until let go.
  std::thread first([&] {
    CQorvSocketXmlClient client;
    CQorvTinyXmlDoc response;
    std::u16string message;
    EXPECT_TRUE(Answered(Ask(client, response, u"big", 80, true, message), 80)) << ToUtf8(message);
  });
  ASSERT_TRUE(server.WaitHolding(1));
  // Two more of 60 items: each finds no room, drops its part and waits.
  std::vector<std::thread> later;
  for (int i = 0; i < 2; ++i) {
    later.emplace_back([&] {
      CQorvSocketXmlClient client;
      CQorvTinyXmlDoc response;
      std::u16string message;
      EXPECT_TRUE(Answered(Ask(client, response, u"big", 60, false, message), 60))
          << ToUtf8(message);
    });
  }
  ASSERT_TRUE(Eventually([&] { return server.GetAnswerRoom().GetWaiting() == 2; }));
  // Waiting, they hold no place: of the two places, the held command has
  // one, and a short command still runs.
  EXPECT_EQ(server.GetRunningCommands(), 1);
  {
    CQorvSocketXmlClient client;
    CQorvTinyXmlDoc response;
    std::u16string message;
    tinyxml2::XMLElement* root = Ask(client, response, u"small", 0, false, message);
    EXPECT_TRUE(root != nullptr && XmlGetAttrBool(root, u"_result")) << ToUtf8(message);
  }
  EXPECT_LE(server.GetAnswerRoom().GetHeld(), server.GetAnswerRoom().GetLimit());
  server.Release();
  first.join();
  for (std::thread& thread : later) {
    thread.join();
  }
  // Each ran again once it had room; every byte went back at the end.
  EXPECT_GE(server.runs.load(), 5);
  EXPECT_TRUE(Eventually([&] { return server.GetAnswerRoom().GetHeld() == 0; }));
}

TEST_F(AnswerRoomServerTest, AnAnswerLargerThanTheRoomIsRefusedWithTheSettingNamed) {
  CQorvSocketXmlClient client;
  CQorvTinyXmlDoc response;
  std::u16string message;
  tinyxml2::XMLElement* root = Ask(client, response, u"big", 120, false, message);
  ASSERT_NE(root, nullptr) << ToUtf8(message);
  EXPECT_FALSE(XmlGetAttrBool(root, u"_result"));
  EXPECT_EQ(root->FirstChildElement(), nullptr);  // nothing of the part built
  EXPECT_NE(message.find(u"DbServerAnswerMegabytes"), std::u16string::npos) << ToUtf8(message);
  EXPECT_TRUE(Eventually([&] { return server.GetAnswerRoom().GetHeld() == 0; }));
  // The same connection goes on: an answer that fits.
  root = Ask(client, response, u"big", 90, false, message);
  EXPECT_TRUE(Answered(root, 90)) << ToUtf8(message);
}

TEST_F(AnswerRoomServerTest, AnAnswerWhoseSendFailsGivesItsRoomBack) {
  // An answer of 16 MB of letters (more than the sockets hold) to a client
  // that leaves before it comes: the server's write fails, or times out
  // with the peer taking nothing.
  limits.answerBytes = 5000 * RoomServer::ItemBytes();
  limits.readWriteTimeoutMs = 300;
  server.SetLimits(limits);
  {
    CQorvSocketXmlClient client;
    CQorvTinyXmlDoc response;
    std::u16string message;
    EXPECT_EQ(Ask(client, response, u"big", 4000, false, message, 1), nullptr);
    client.Disconnect();
  }
  ASSERT_TRUE(Eventually([&] { return server.runs.load() == 1; }));
  EXPECT_TRUE(Eventually([&] { return server.GetAnswerRoom().GetHeld() == 0; }));
  // The room is whole again: an answer that needs nearly all of it.
  CQorvSocketXmlClient client;
  CQorvTinyXmlDoc response;
  std::u16string message;
  EXPECT_TRUE(Answered(Ask(client, response, u"big", 4900, false, message), 4900))
      << ToUtf8(message);
}

// One ordinary account's answers hold at most its share of the room: the
// account holding 30 items' room (of a share of 32), its next answer of 10
// waits, while another account's answer and one of a connection not
// logged in (as an administrator's: bounded by the whole alone) are
// answered past it; one larger than the share is refused.
TEST_F(AnswerRoomServerTest, AnAccountsAnswersHoldNoMoreThanItsShareAndOthersPassItsWait) {
  const int64_t item = RoomServer::ItemBytes();
  limits.maxRunningCommands = 8;
  limits.accountCommands = 0;
  limits.ordinaryCommands = 0;
  limits.accountAnswerBytes = 32 * item - kAnswerFreeBytes;
  limits.ordinaryAnswerBytes = 0;
  server.SetLimits(limits);
  std::atomic<int32_t> answered{0};
  std::thread holder = AskApart(u"big", 30, true, 1, answered);
  ASSERT_TRUE(server.WaitHolding(1));
  EXPECT_EQ(server.GetAnswerRoom().GetHeldBy(OwnerOf(1)), 30 * item - kAnswerFreeBytes);
  std::thread waiter = AskApart(u"big", 10, false, 1, answered);
  ASSERT_TRUE(Eventually([&] { return server.GetAnswerRoom().GetWaiting() == 1; }));
  const struct {
    int64_t account;
    int32_t items;
  } others[] = {{2, 20}, {0, 60}};
  for (const auto& other : others) {
    SCOPED_TRACE(other.account);
    CQorvSocketXmlClient client;
    CQorvTinyXmlDoc response;
    std::u16string message;
    EXPECT_TRUE(Answered(
        Ask(client, response, u"big", other.items, false, message, 60000, other.account),
        other.items))
        << ToUtf8(message);
  }
  EXPECT_EQ(server.GetAnswerRoom().GetWaiting(), 1);
  EXPECT_EQ(answered.load(), 0);
  server.Release();
  holder.join();
  waiter.join();
  EXPECT_EQ(answered.load(), 2);
  CQorvSocketXmlClient client;
  CQorvTinyXmlDoc response;
  std::u16string message;
  tinyxml2::XMLElement* root = Ask(client, response, u"big", 40, false, message, 60000, 1);
  ASSERT_NE(root, nullptr) << ToUtf8(message);
  EXPECT_FALSE(XmlGetAttrBool(root, u"_result"));
  EXPECT_NE(message.find(u"DbServerAccountAnswerMegabytes"), std::u16string::npos)
      << ToUtf8(message);
  EXPECT_TRUE(Eventually([&] { return server.GetAnswerRoom().GetHeld() == 0; }));
}

// One ordinary account runs at most its share of the command places (1
// here), and all ordinary accounts theirs (2 of 4): a request past either
// waits, while those of a connection not logged in (as an administrator's,
// or the web server's pool for every visitor) take the places left.
TEST_F(AnswerRoomServerTest, AccountsRunNoMoreCommandsAtOnceThanTheirShares) {
  limits.maxRunningCommands = 4;
  limits.accountCommands = 1;
  limits.ordinaryCommands = 2;
  server.SetLimits(limits);
  std::atomic<int32_t> answered{0};
  std::thread first = AskApart(u"big", 1, true, 1, answered);
  ASSERT_TRUE(server.WaitHolding(1));
  std::thread again = AskApart(u"small", 0, false, 1, answered);
  ASSERT_TRUE(Eventually([&] { return server.GetCommandsWaiting() == 1; }));
  std::thread second = AskApart(u"big", 1, true, 2, answered);
  ASSERT_TRUE(server.WaitHolding(2));
  std::thread third = AskApart(u"small", 0, false, 3, answered);
  ASSERT_TRUE(Eventually([&] { return server.GetCommandsWaiting() == 2; }));
  EXPECT_EQ(server.GetRunningCommandsOf(OwnerOf(1)), 1);
  for (int i = 0; i < 2; ++i) {
    CQorvSocketXmlClient client;
    CQorvTinyXmlDoc response;
    std::u16string message;
    tinyxml2::XMLElement* root = Ask(client, response, u"small", 0, false, message);
    EXPECT_TRUE(root != nullptr && XmlGetAttrBool(root, u"_result")) << ToUtf8(message);
  }
  EXPECT_EQ(server.GetCommandsWaiting(), 2);
  EXPECT_EQ(answered.load(), 0);
  server.Release();
  for (std::thread* thread : {&first, &again, &second, &third}) {
    thread->join();
  }
  EXPECT_EQ(answered.load(), 4);
}

// A reader that takes a large answer a few bytes at a time: while it
// stalls, the answer holds the bytes of its frame alone in the room (not
// what it counted while it was built), and the server closes the
// connection once the frame has not gone whole within the grace and a
// second for each answerMinBytesPerSecond bytes, however steadily the
// reader takes its few bytes; the room is then whole again.
TEST_F(AnswerRoomServerTest, ASlowReadersAnswerHoldsItsFrameAloneAndIsCutOffAtTheLeastPace) {
  limits.answerBytes = 5000 * RoomServer::ItemBytes();
  limits.readWriteTimeoutMs = 3000;
  limits.answerMinBytesPerSecond = 8 << 20;
  server.SetLimits(limits);
  CQorvTinyXmlDoc request;
  tinyxml2::XMLElement* root = nullptr;
  std::u16string message;
  ASSERT_TRUE(CQorvSocketXmlClient::NewRequest(request, u"big", root, message));
  XmlSetAttrInt(root, u"items", 4000);
  CQorvClientSocketData data;
  CQorvSocketStream record;
  ASSERT_TRUE(CQorvSocketXmlBase::Pack(data, request, record));
  const std::string frame = qorv_test::Frame(qorv_test::FrameBody(
      1, 0, 0, std::string(reinterpret_cast<const char*>(record.data1), record.data1Length), ""));

  // A receive buffer of 64 KiB, set before the connect: the window the
  // server sees stays small.
  const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  ASSERT_GE(fd, 0);
  const int receiveBuffer = 65536;
  sockaddr_in target{};
  target.sin_family = AF_INET;
  target.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  target.sin_port = htons(static_cast<uint16_t>(server.GetPort()));
  const timeval patience{60, 0};  // a read that hangs ends the test
  ASSERT_EQ(setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &receiveBuffer, sizeof receiveBuffer), 0);
  ASSERT_EQ(setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &patience, sizeof patience), 0);
  ASSERT_EQ(connect(fd, reinterpret_cast<sockaddr*>(&target), sizeof target), 0);
  ASSERT_TRUE(qorv_test::SendText(fd, frame));
  uint32_t size = 0;
  ASSERT_TRUE(qorv_test::ReceiveAll(fd, &size, sizeof size, 60000));
  const int64_t frameBytes = int64_t{4} + size;
  // More than the sockets of both sides hold, so the write must wait for
  // the reader.
  ASSERT_GT(frameBytes, 8 << 20);
  EXPECT_TRUE(Eventually(
      [&] { return server.GetAnswerRoom().GetHeld() == frameBytes - kAnswerFreeBytes; }))
      << server.GetAnswerRoom().GetHeld();

  // 64 KiB each 50 ms: at most about 1.3 MB a second, below the pace
  // asked, yet often enough that the server's write never waits 3 s
  // without progress; until the server has closed the connection (the
  // bytes it had handed the system before may still come) and given the
  // room back.
  const auto serverDone = [&] {
    return server.GetAnswerRoom().GetHeld() == 0 &&
           g_QorvDllNetServer->m_GetActiveConnections(server.GetPort()) == 0;
  };
  int64_t got = sizeof size;
  std::vector<char> buffer(65536);
  while (!serverDone() && got < frameBytes) {
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    got += std::max<ssize_t>(recv(fd, buffer.data(), buffer.size(), MSG_WAITALL), 0);
  }
  close(fd);
  EXPECT_TRUE(serverDone());
  EXPECT_LT(got, frameBytes);  // cut off, not read whole
}

}  // namespace
