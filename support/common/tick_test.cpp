#include "support/common/tick.h"

#include <gtest/gtest.h>

namespace {

uint32_t g_now = 0;
uint32_t FakeTick() { return g_now; }

struct TickCase {
  uint32_t start;
  uint32_t now;
  uint32_t milliseconds;
  bool elapsed;
};

// A case prints as its three tick values, which also name the listed test,
// so the names are readable and the same in every run.
void PrintTo(const TickCase& c, std::ostream* out) {
  *out << "start_" << c.start << "_now_" << c.now << "_ms_" << c.milliseconds;
}

class TickElapsed : public testing::TestWithParam<TickCase> {
protected:
  void SetUp() override { SetTickSourceForTest(FakeTick); }
  void TearDown() override { SetTickSourceForTest(nullptr); }
};

}  // namespace

TEST_P(TickElapsed, ComparesInUnsigned32BitArithmetic) {
  const TickCase& c = GetParam();
  g_now = c.now;
  EXPECT_EQ(IsTickElapsed(c.start, c.milliseconds), c.elapsed);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, TickElapsed,
    testing::Values(TickCase{1000, 1500, 400, true},
                    TickCase{1000, 1400, 400, false},   // exactly the time: not yet
                    TickCase{1000, 1401, 400, true},
                    // Taken 16 ms before the wrap, read 20 ms after it.
                    TickCase{0xFFFFFFF0u, 20, 30, true},
                    TickCase{0xFFFFFFF0u, 20, 36, false},
                    TickCase{0xFFFFFFFFu, 0, 0, true}));

TEST(Tick, RealSourceAdvancesFromItself) {
  SetTickSourceForTest(nullptr);
  uint32_t start = GetTickCount32();
  EXPECT_FALSE(IsTickElapsed(start, 60000));
}
