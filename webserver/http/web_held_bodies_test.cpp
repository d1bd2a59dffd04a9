// The table's bounds on bodies that wait in the event loop: the bytes they
// hold together and per client address, and the pace each must keep over
// its windows. The times are given, not read from a clock.
#include "webserver/http/web_connections.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>

namespace {

// A connection's state as its callback holds it, from the client address.
CQorvWebConnection* Take(CQorvWebConnections& table, int32_t id, const char16_t* address) {
  CQorvWebConnection* state = table.Begin(id);
  if (state != nullptr) {
    state->address = address;
  }
  return state;
}

// Bodies count their whole reservation against the bounds, those of one
// address against its share; a refused reservation counts nothing, and a
// connection that goes gives its bytes back.
TEST(HeldBodies, ReservationsKeepToTheBoundsTogetherAndPerAddress) {
  CQorvWebConnections table;
  CQorvHeldBytesBounds bounds;
  bounds.total = 1000;
  bounds.perAddress = 400;
  struct Step {
    int32_t id;
    const char16_t* address;
    uint64_t bytes;
    bool fits;
  };
  const Step steps[] = {
      {1, u"10.0.0.1", 300, true},
      {2, u"10.0.0.1", 200, false},  // 500 of the address's 400
      {2, u"10.0.0.1", 100, true},
      {3, u"10.0.0.2", 400, true},
      {4, u"10.0.0.3", 300, false},  // 1,100 of the 1,000
      {4, u"10.0.0.3", 200, true},
  };
  for (const Step& step : steps) {
    CQorvWebConnection* state = Take(table, step.id, step.address);
    ASSERT_NE(state, nullptr);
    EXPECT_EQ(table.Reserve(*state, step.bytes, bounds), step.fits) << step.id;
    table.End(step.id, state);
  }
  EXPECT_EQ(table.HeldBytes(), 1000u);
  EXPECT_EQ(table.HeldBytesOf(u"10.0.0.1"), 400u);
  table.Remove(1);
  EXPECT_EQ(table.HeldBytes(), 700u);
  EXPECT_EQ(table.HeldBytesOf(u"10.0.0.1"), 100u);
  CQorvWebConnection* again = Take(table, 5, u"10.0.0.1");
  ASSERT_NE(again, nullptr);
  EXPECT_TRUE(table.Reserve(*again, 300, bounds));
  table.End(5, again);
  for (int32_t id : {2, 3, 4, 5}) table.Remove(id);
  EXPECT_EQ(table.HeldBytes(), 0u);
  EXPECT_EQ(table.HeldBytesOf(u"10.0.0.1"), 0u);
}

// An awaited body is overdue once a window has ended that did not bring
// the window's bytes, whatever its deadline and however recent its last
// byte; a window that brought them begins the next one.
TEST(HeldBodies, AnAwaitedBodyMustBringItsBytesInEveryWindow) {
  CQorvWebConnections table;
  CQorvBodyPace pace;
  pace.windowMs = 1000;
  pace.windowBytes = 100;
  const uint64_t farAway = 1000000;
  // The request's bytes grow to `size`; its last byte came at `at`.
  auto arrive = [&](size_t size, uint64_t at) {
    CQorvWebConnection* state = table.Begin(7);
    ASSERT_NE(state, nullptr);
    if (state->headEnd == 0) {
      state->headEnd = 10;
      state->bodyDueMs = farAway;
      state->windowStartMs = at;
      state->windowStartBytes = 0;
    }
    const size_t more = size - state->pending.Size();
    std::memset(state->pending.Room(more), 'b', more);
    state->pending.Added(more);
    state->lastByteMs = at;
    table.End(7, state);
  };
  arrive(10, 0);
  arrive(160, 500);
  EXPECT_TRUE(table.TakeOverdue(999, 10000, 10000, pace).empty());
  EXPECT_TRUE(table.TakeOverdue(1000, 10000, 10000, pace).empty());  // 160 in the first
  arrive(200, 1900);
  EXPECT_TRUE(table.TakeOverdue(1999, 10000, 10000, pace).empty());
  const std::vector<CQorvOverdueConnection> overdue =
      table.TakeOverdue(2000, 10000, 10000, pace);  // 40 in the second
  ASSERT_EQ(overdue.size(), 1u);
  EXPECT_EQ(overdue[0].id, 7);
  EXPECT_EQ(overdue[0].kind, CQorvOverdueConnection::kBody);
}

}  // namespace
