#include "webserver/pages/visitor_limits.h"

#include <gtest/gtest.h>

#include <string>

namespace {

constexpr uint64_t kHour = 3600000;

TEST(RegistrationThrottle, CountsPerAddressWithinTheWindow) {
  CRobotRegistrationThrottle throttle;
  throttle.SetLimit(2, kHour);
  struct Step {
    const char16_t* address;
    uint64_t at;
    bool allowed;  // before this step's registration is counted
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
    EXPECT_EQ(throttle.Allows(step.address, step.at), step.allowed);
    if (step.allowed) {
      throttle.Count(step.address, step.at);
    }
  }
  // No limit: everything passes, nothing is kept.
  CRobotRegistrationThrottle open;
  open.SetLimit(0, kHour);
  for (int i = 0; i < 10; ++i) {
    open.Count(u"10.0.0.1", 0);
    EXPECT_TRUE(open.Allows(u"10.0.0.1", 0));
  }
  EXPECT_EQ(open.AddressCount(), 0u);
}

TEST(RegistrationThrottle, RemembersABoundedNumberOfAddresses) {
  CRobotRegistrationThrottle throttle;
  throttle.SetLimit(1, kHour);
  const size_t many = CRobotRegistrationThrottle::kMaxAddresses + 100;
  for (size_t i = 0; i < many; ++i) {
    throttle.Count(u"a" + std::u16string(1, static_cast<char16_t>(0x4e00 + i)), i);
  }
  EXPECT_EQ(throttle.AddressCount(), CRobotRegistrationThrottle::kMaxAddresses);
  // The newest addresses are the ones remembered.
  EXPECT_FALSE(throttle.Allows(u"a" + std::u16string(1, static_cast<char16_t>(0x4e00 + many - 1)),
                               many));
  EXPECT_TRUE(throttle.Allows(u"a" + std::u16string(1, static_cast<char16_t>(0x4e00)), many));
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
