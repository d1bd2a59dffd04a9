#include "dbserver/commands/password_check_queue.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "dbserver/commands/db_socket_server.h"
#include "dbserver/storage/password_hash.h"
#include "support/socket/socket_test_support.h"

namespace {

using Lane = CQorvPasswordCheckQueue::Lane;
using std::chrono::milliseconds;

CQorvPasswordCheckQueue::Settings Small(milliseconds maxWait = std::chrono::minutes(5)) {
  CQorvPasswordCheckQueue::Settings settings;
  settings.atOnce[static_cast<int>(Lane::kReturning)] = 1;
  settings.atOnce[static_cast<int>(Lane::kOther)] = 1;
  settings.waiting[static_cast<int>(Lane::kReturning)] = 8;
  settings.waiting[static_cast<int>(Lane::kOther)] = 2;
  settings.maxWait = maxWait;
  return settings;
}

// Waiters that each take a place of the lane with their key and give it
// back at once, noting the order in which they got in.
class Waiters {
public:
  explicit Waiters(CQorvPasswordCheckQueue& queue) : m_queue(queue) {}
  ~Waiters() { Join(); }
  // Starts one and waits until it waits (so waiters queue in this order).
  void Add(Lane lane, const std::u16string& key, const std::string& label) {
    const int32_t before = m_queue.Waiting(lane);
    m_threads.emplace_back([this, lane, key, label] {
      const bool in = m_queue.Enter(lane, key);
      {
        std::lock_guard<std::mutex> hold(m_lock);
        m_order += (in ? "" : "refused ") + label + " ";
      }
      if (in) m_queue.Leave(lane);
    });
    ASSERT_TRUE(qorv_test::WaitUntil([&] { return m_queue.Waiting(lane) == before + 1; }, 60000));
  }
  void Join() {
    for (std::thread& thread : m_threads) {
      if (thread.joinable()) thread.join();
    }
  }
  std::string Order() {
    std::lock_guard<std::mutex> hold(m_lock);
    return m_order;
  }

private:
  CQorvPasswordCheckQueue& m_queue;
  std::vector<std::thread> m_threads;
  std::mutex m_lock;
  std::string m_order;
};

// Waiters of a lane take turns by key: one account logging in again and
// again (the web server's pool making many connections, a visitor's own
// account in a loop) keeps another account's owner waiting for one turn,
// not behind all of its tries. Before, the checks waited in one line for
// the hash slots (and held a running-command place meanwhile).
TEST(PasswordCheckQueue, WaitersTakeTurnsByKey) {
  CQorvPasswordCheckQueue queue(Small());
  ASSERT_TRUE(queue.Enter(Lane::kReturning, u"pool"));
  Waiters waiters(queue);
  waiters.Add(Lane::kReturning, u"pool", "pool1");
  waiters.Add(Lane::kReturning, u"pool", "pool2");
  waiters.Add(Lane::kReturning, u"pool", "pool3");
  waiters.Add(Lane::kReturning, u"owner", "owner");
  queue.Leave(Lane::kReturning);
  waiters.Join();
  EXPECT_EQ(waiters.Order(), "pool1 owner pool2 pool3 ");
  EXPECT_EQ(queue.Running(Lane::kReturning), 0);
  EXPECT_EQ(queue.Waiting(Lane::kReturning), 0);
}

// The lanes' places are their own: strangers filling theirs, and their
// waiting room, keep no returning try waiting; a stranger that finds the
// waiting room full is refused at once.
TEST(PasswordCheckQueue, TheLanesArePlacesOfTheirOwnAndTheOthersWaitingRoomIsBounded) {
  CQorvPasswordCheckQueue queue(Small());
  ASSERT_TRUE(queue.Enter(Lane::kOther, u"198.51.100.1"));
  Waiters waiters(queue);
  waiters.Add(Lane::kOther, u"198.51.100.2", "a");
  waiters.Add(Lane::kOther, u"198.51.100.3", "b");
  EXPECT_FALSE(queue.Enter(Lane::kOther, u"198.51.100.4"));
  EXPECT_TRUE(queue.Enter(Lane::kReturning, u"owner"));
  queue.Leave(Lane::kReturning);
  queue.Leave(Lane::kOther);
  waiters.Join();
  EXPECT_EQ(waiters.Order(), "a b ");
}

// A wait ends refused when maxWait passes first, and when WakeAll comes (a
// stopping server); neither leaves anything taken, and later tries go on.
TEST(PasswordCheckQueue, AWaitEndsRefusedAfterMaxWaitOrAtWakeAll) {
  {
    CQorvPasswordCheckQueue queue(Small(milliseconds(50)));
    ASSERT_TRUE(queue.Enter(Lane::kOther, u"a"));
    EXPECT_FALSE(queue.Enter(Lane::kOther, u"b"));
    EXPECT_EQ(queue.Waiting(Lane::kOther), 0);
    queue.Leave(Lane::kOther);
    EXPECT_TRUE(queue.Enter(Lane::kOther, u"b"));
    queue.Leave(Lane::kOther);
  }
  CQorvPasswordCheckQueue queue(Small());
  ASSERT_TRUE(queue.Enter(Lane::kReturning, u"a"));
  {
    Waiters waiters(queue);
    waiters.Add(Lane::kReturning, u"b", "b");
    waiters.Add(Lane::kReturning, u"c", "c");
    queue.WakeAll();
    waiters.Join();
    EXPECT_NE(waiters.Order().find("refused b"), std::string::npos) << waiters.Order();
    EXPECT_NE(waiters.Order().find("refused c"), std::string::npos) << waiters.Order();
  }
  EXPECT_EQ(queue.Waiting(Lane::kReturning), 0);
  EXPECT_EQ(queue.Running(Lane::kReturning), 1);
  queue.Leave(Lane::kReturning);
  EXPECT_TRUE(queue.Enter(Lane::kReturning, u"d"));
  queue.Leave(Lane::kReturning);
}

// The server's own settings (DefaultSettings, what the database server
// runs with): 16 strangers wait at most, the 17th is refused at once, a
// stranger that waited 8 s is refused (the clients give up after 10 s),
// and the returning lane still lets its try in meanwhile.
TEST(PasswordCheckQueue, TheServersOwnSettingsWaitSixteenStrangersForEightSeconds) {
  const CQorvPasswordCheckQueue::Settings settings = CQorvPasswordCheckQueue::DefaultSettings();
  EXPECT_EQ(settings.waiting[static_cast<int>(Lane::kOther)], 16);
  EXPECT_EQ(settings.maxWait, milliseconds(8000));
  CQorvPasswordCheckQueue queue;
  const int32_t atOnce = settings.atOnce[static_cast<int>(Lane::kOther)];
  for (int32_t i = 0; i < atOnce; ++i) {
    ASSERT_TRUE(queue.Enter(Lane::kOther, u"running"));
  }
  std::atomic<int> refused{0};
  std::vector<std::thread> waiters;
  std::vector<std::chrono::steady_clock::duration> waited(16);
  for (int i = 0; i < 16; ++i) {
    waiters.emplace_back([&, i] {
      const auto started = std::chrono::steady_clock::now();
      if (!queue.Enter(Lane::kOther, u"198.51.100." + FromUtf8(std::to_string(i)))) {
        ++refused;
        waited[static_cast<size_t>(i)] = std::chrono::steady_clock::now() - started;
      } else {
        queue.Leave(Lane::kOther);
      }
    });
  }
  ASSERT_TRUE(qorv_test::WaitUntil([&] { return queue.Waiting(Lane::kOther) == 16; }, 60000));
  const auto started = std::chrono::steady_clock::now();
  EXPECT_FALSE(queue.Enter(Lane::kOther, u"203.0.113.1"));
  EXPECT_LT(std::chrono::steady_clock::now() - started, milliseconds(8000));
  ASSERT_TRUE(queue.Enter(Lane::kReturning, u"owner"));
  queue.Leave(Lane::kReturning);
  for (std::thread& waiter : waiters) waiter.join();
  EXPECT_EQ(refused.load(), 16);
  for (const auto& time : waited) {
    EXPECT_GE(time, milliseconds(8000));
  }
  for (int32_t i = 0; i < atOnce; ++i) {
    queue.Leave(Lane::kOther);
  }
}

// Password hashes at once: half the processors, at least one (the other
// half answers questions); the queue's places of both lanes together are
// that many, the strangers' a quarter of them (at least one). Before, one
// hash ran per processor and nothing kept strangers' checks to a share.
TEST(PasswordCheckQueue, PlacesAreHalfTheProcessorsAndStrangersAQuarterOfThem) {
  const int32_t processors = static_cast<int32_t>(std::thread::hardware_concurrency());
  const int32_t hashes = QorvPasswordHashesAtOnce();
  EXPECT_EQ(hashes, std::max(1, processors / 2));
  const CQorvPasswordCheckQueue::Settings settings = CQorvPasswordCheckQueue::DefaultSettings();
  const int32_t others = settings.atOnce[static_cast<int>(Lane::kOther)];
  const int32_t returning = settings.atOnce[static_cast<int>(Lane::kReturning)];
  EXPECT_EQ(others, std::max(1, hashes / 4));
  EXPECT_EQ(returning, std::max(1, hashes - others));
  EXPECT_GE(returning, others);
}

// The database server's password commands hold no running-command place
// (they wait in the queue above); every other command, and a numbered one
// of any name, holds one.
TEST(PasswordCheckQueue, OnlyThePasswordCommandsHoldNoCommandPlace) {
  auto server = std::make_unique<CRobotDBSocketServer>();
  CQorvServerSocketData session;
  struct Case {
    const char16_t* command;
    bool numbered;
    bool holdsPlace;
  };
  const Case cases[] = {
      {u"login", false, false},
      {u"visitor_login", false, false},
      {u"user_change_password", false, false},
      {u"login", true, true},
      {u"test_alive", false, true},
      {u"search_favoriate_articles_and_write_to_talk", false, true},
      {u"add_user", false, true},
      {u"Login", false, true},
  };
  for (const Case& c : cases) {
    CQorvTinyXmlDoc request;
    tinyxml2::XMLElement* root = nullptr;
    ASSERT_TRUE(request.AddRootElement(u"request", root));
    XmlSetAttr(root, u"cmd", c.command);
    if (c.numbered) XmlSetAttr(root, u"is_int_cmd", u"true");
    EXPECT_EQ(server->HoldsCommandPlace(session, root), c.holdsPlace)
        << ToUtf8(c.command) << (c.numbered ? " numbered" : "");
  }
}

}  // namespace
