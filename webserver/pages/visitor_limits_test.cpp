#include "webserver/pages/visitor_limits.h"

#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

namespace {

constexpr uint64_t kHour = 3600000;

TEST(RegistrationThrottle, CountsPerAddressWithinTheWindow) {
  CRobotRegistrationThrottle throttle;
  throttle.SetLimit(2, kHour);
  struct Step {
    const char16_t* address;
    uint64_t at;
    bool reserved;
  } steps[] = {
      {u"10.0.0.1", 0, true},
      {u"10.0.0.1", 1000, true},
      {u"10.0.0.1", 2000, false},     // two within the hour
      {u"10.0.0.2", 2000, true},      // another address has its own count
      {u"10.0.0.1", kHour, true},     // the first has left the window
      {u"10.0.0.1", kHour + 500, false},
  };
  for (const Step& step : steps) {
    SCOPED_TRACE(step.at);
    EXPECT_EQ(throttle.Reserve(step.address, step.at), step.reserved);
  }
  // No limit: everything passes, nothing is kept.
  CRobotRegistrationThrottle open;
  open.SetLimit(0, kHour);
  for (int i = 0; i < 10; ++i) {
    EXPECT_TRUE(open.Reserve(u"10.0.0.1", 0));
  }
  EXPECT_EQ(open.AddressCount(), 0u);
}

// Registrations that arrive together each take their place before any is
// stored: of 30 at once from one address with room for 5, exactly 5 pass;
// one whose account is not made gives its place back, and only its own.
TEST(RegistrationThrottle, ReservesAtOnceAndGivesBackAFailedOne) {
  CRobotRegistrationThrottle throttle;
  throttle.SetLimit(5, kHour);
  std::atomic<int> passed{0};
  std::vector<std::thread> threads;
  for (int i = 0; i < 30; ++i) {
    threads.emplace_back([&] { passed += throttle.Reserve(u"10.0.0.1", 100) ? 1 : 0; });
  }
  for (std::thread& thread : threads) thread.join();
  EXPECT_EQ(passed.load(), 5);

  CRobotRegistrationThrottle book;
  book.SetLimit(2, kHour);
  ASSERT_TRUE(book.Reserve(u"10.0.0.2", 0));
  ASSERT_TRUE(book.Reserve(u"10.0.0.2", 1000));
  EXPECT_FALSE(book.Reserve(u"10.0.0.2", 2000));
  book.GiveBack(u"10.0.0.2", 1000);
  EXPECT_TRUE(book.Reserve(u"10.0.0.2", 3000));
  EXPECT_FALSE(book.Reserve(u"10.0.0.2", 4000));
  // The place taken at 0 is still counted: it leaves the window an hour
  // after it was taken, the one of 3000 later.
  EXPECT_TRUE(book.Reserve(u"10.0.0.2", kHour));
  EXPECT_FALSE(book.Reserve(u"10.0.0.2", kHour + 1));
  // Giving back what was never taken changes nothing.
  book.GiveBack(u"10.0.0.2", 7);
  book.GiveBack(u"10.0.0.9", 0);
  EXPECT_FALSE(book.Reserve(u"10.0.0.2", kHour + 2));
}

TEST(RegistrationThrottle, RemembersABoundedNumberOfAddresses) {
  CRobotRegistrationThrottle throttle;
  throttle.SetLimit(1, kHour);
  const size_t many = CRobotRegistrationThrottle::kMaxAddresses + 100;
  for (size_t i = 0; i < many; ++i) {
    throttle.Reserve(u"a" + std::u16string(1, static_cast<char16_t>(0x4e00 + i)), i);
  }
  EXPECT_EQ(throttle.AddressCount(), CRobotRegistrationThrottle::kMaxAddresses);
  // The newest addresses are the ones remembered.
  EXPECT_FALSE(throttle.Reserve(u"a" + std::u16string(1, static_cast<char16_t>(0x4e00 + many - 1)),
                                many));
  EXPECT_TRUE(throttle.Reserve(u"a" + std::u16string(1, static_cast<char16_t>(0x4e00)), many));
}

TEST(UserChanges, ChangedSinceAndForgetting) {
  CRobotUserChanges changes;
  changes.SetRetention(30000);
  changes.Note(7, 100000);
  EXPECT_TRUE(changes.ChangedSince(7, 99999));
  EXPECT_TRUE(changes.ChangedSince(7, 100000));  // read in the same millisecond
  EXPECT_FALSE(changes.ChangedSince(7, 100001));
  EXPECT_FALSE(changes.ChangedSince(8, 0));
  changes.Note(8, 130001);  // 7's entry is past the retention now
  EXPECT_EQ(changes.Count(), 1u);
  EXPECT_FALSE(changes.ChangedSince(7, 0));
}

}  // namespace
