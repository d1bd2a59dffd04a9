#include "dbserver/commands/login_refusal_log.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "foundation/strings.h"

namespace {

CQorvLoginRefusalLog::Clock::time_point g_refusalNow;
CQorvLoginRefusalLog::Clock::time_point RefusalNow() { return g_refusalNow; }

using Reason = CQorvLoginRefusalLog::Reason;

// One line per address at most once a minute: the first refusal at once,
// the ones within the minute counted into the next line; another address
// has its own line.
TEST(LoginRefusalLog, OneLineAMinutePerAddressWithTheCounts) {
  std::vector<std::string> lines;
  CQorvLoginRefusalLog log([&](const std::u16string& line) { lines.push_back(ToUtf8(line)); });
  g_refusalNow = CQorvLoginRefusalLog::Clock::time_point() + std::chrono::hours(1);
  log.SetClockForTest(RefusalNow);
  log.Refused(u"192.0.2.1", Reason::kTooManyFailures);
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(lines[0],
            "Password tries from 192.0.2.1 refused unchecked: 1 for too many failed tries, 0 for "
            "too many checks at once.");
  for (int i = 0; i < 500; ++i) {
    g_refusalNow += std::chrono::milliseconds(100);
    log.Refused(u"192.0.2.1", i % 5 == 0 ? Reason::kTooManyChecks : Reason::kTooManyFailures);
  }
  log.Refused(u"192.0.2.2", Reason::kTooManyChecks);
  // 500 refusals over 50 s: still the one line of the first address.
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_NE(lines[1].find("192.0.2.2 refused unchecked: 0 for too many failed tries, 1 for"),
            std::string::npos);
  g_refusalNow += std::chrono::seconds(10);
  log.Refused(u"192.0.2.1", Reason::kTooManyFailures);
  ASSERT_EQ(lines.size(), 3u);
  EXPECT_NE(lines[2].find("192.0.2.1 refused unchecked: 401 for too many failed tries, 100 for"),
            std::string::npos)
      << lines[2];
  log.Refused(u"192.0.2.1", Reason::kTooManyFailures);
  log.Flush();
  ASSERT_EQ(lines.size(), 4u);
  EXPECT_NE(lines[3].find("192.0.2.1 refused unchecked: 1 for"), std::string::npos) << lines[3];
}

// A flood from ever new addresses writes a bounded number of lines a
// minute: the table's addresses, then one line of the others.
TEST(LoginRefusalLog, EverNewAddressesWriteBoundedLines) {
  std::vector<std::string> lines;
  CQorvLoginRefusalLog log([&](const std::u16string& line) { lines.push_back(ToUtf8(line)); });
  g_refusalNow = CQorvLoginRefusalLog::Clock::time_point() + std::chrono::hours(1);
  log.SetClockForTest(RefusalNow);
  for (int i = 0; i < 10000; ++i) {
    log.Refused(FromUtf8("10.0." + std::to_string(i / 256) + "." + std::to_string(i % 256)),
                Reason::kTooManyChecks);
  }
  EXPECT_LE(lines.size(), CQorvLoginRefusalLog::kMaxAddresses * 2 + 2);
  int64_t counted = 0;
  log.Flush();
  for (const std::string& line : lines) {
    const size_t at = line.find("0 for too many failed tries, ");
    ASSERT_NE(at, std::string::npos) << line;
    counted += std::stoll(line.substr(at + 29));
  }
  EXPECT_EQ(counted, 10000);
}

}  // namespace
