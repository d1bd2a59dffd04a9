#include "webserver/http/web_session.h"

#include <gtest/gtest.h>

#include <map>
#include <set>
#include <vector>

#include "foundation/clocks.h"
#include "foundation/strings.h"

namespace {

long double g_clockMs = 1000000;
long double TestClock() { return g_clockMs; }

class WebSessionTest : public ::testing::Test {
protected:
  void SetUp() override {
    g_clockMs = 1000000;
    SetClockSourceForTest(TestClock);
  }
  void TearDown() override { SetClockSourceForTest(nullptr); }

  CQorvWebSessionData* Make(int32_t loggedIn, int32_t timeout = 300) {
    auto* session = new CQorvWebSessionData();
    EXPECT_TRUE(session->NewId());
    session->m_loggedIn = loggedIn;
    session->m_timeout = timeout;
    return session;
  }
};

// A derived session, as the front end makes one, with a field of its own.
class RobotSession : public CQorvWebSessionData {
public:
  void CopyFrom(const CQorvWebSessionData& other) override {
    CQorvWebSessionData::CopyFrom(other);
    if (auto* robot = dynamic_cast<const RobotSession*>(&other)) m_user = robot->m_user;
  }
  void Logout() override {
    CQorvWebSessionData::Logout();
    m_user.clear();
  }
  size_t MemoryBytes() const override {
    return CQorvWebSessionData::MemoryBytes() + sizeof m_user + m_user.capacity() * 2;
  }
  std::u16string m_user;
};

TEST_F(WebSessionTest, IdsAndTokensAreRandomHex) {
  std::set<std::string> seen;
  for (int i = 0; i < 1000; ++i) {
    CQorvWebSessionData session;
    ASSERT_TRUE(session.NewId());
    ASSERT_EQ(session.m_id.size(), 32u);
    ASSERT_EQ(session.m_id.find_first_not_of("0123456789abcdef"), std::string::npos);
    ASSERT_EQ(session.m_token.size(), 32u);
    EXPECT_NE(session.m_id, session.m_token);
    EXPECT_TRUE(seen.insert(session.m_id).second);
    EXPECT_TRUE(seen.insert(session.m_token).second);
  }
}

TEST_F(WebSessionTest, TokenCheck) {
  CQorvWebSessionData session;
  EXPECT_FALSE(session.CheckToken(u""));  // no token yet
  ASSERT_TRUE(session.NewId());
  std::u16string token;
  session.GetToken(token);
  EXPECT_TRUE(session.CheckToken(token));
  std::u16string other = token;
  other[31] = other[31] == u'0' ? u'1' : u'0';
  EXPECT_FALSE(session.CheckToken(other));
  EXPECT_FALSE(session.CheckToken(token.substr(1)));
  EXPECT_FALSE(session.CheckToken(u""));
}

TEST_F(WebSessionTest, ExpiryFollowsTheTimeOut) {
  struct Case {
    int32_t timeout;
    long double idleMs;
    bool expired;
  };
  const Case cases[] = {
      {300, 300000, false}, {300, 301000, true}, {0, 1e9, false}, {-1, 1e9, false},
  };
  for (const Case& c : cases) {
    g_clockMs = 1000000;
    CQorvWebSessionData session;
    session.Touch();
    session.m_timeout = c.timeout;
    g_clockMs += c.idleMs;
    EXPECT_EQ(session.IsExpired(), c.expired) << c.timeout << " " << static_cast<double>(c.idleMs);
  }
}

TEST_F(WebSessionTest, FindAndUpdateWorkOnCopies) {
  CQorvWebSessionContainer sessions;
  auto* stored = new RobotSession();
  ASSERT_TRUE(stored->NewId());
  stored->m_user = u"ann";
  std::u16string id = stored->GetIdText();
  ASSERT_TRUE(sessions.Add(stored));

  RobotSession copy;
  std::u16string message;
  ASSERT_TRUE(sessions.Find(true, id, message, &copy));
  EXPECT_EQ(copy.m_user, u"ann");
  copy.m_user = u"bob";
  copy.m_loggedIn = 1;
  EXPECT_EQ(stored->m_user, u"ann");  // only the copy changed
  ASSERT_TRUE(sessions.Update(true, id, message, &copy));
  EXPECT_EQ(stored->m_user, u"bob");
  EXPECT_EQ(sessions.CountLoggedIn(), 1);

  RobotSession baseOnly;
  ASSERT_TRUE(sessions.Find(false, id, message, &baseOnly));
  EXPECT_EQ(baseOnly.m_user, u"");
  EXPECT_EQ(baseOnly.m_loggedIn, 1);

  EXPECT_FALSE(sessions.Find(true, u"unknown", message, &copy));
  EXPECT_EQ(message, u"Session not found.");
  EXPECT_FALSE(sessions.Find(true, u"", message, &copy));
}

TEST_F(WebSessionTest, RenewMovesTheSessionToANewIdAndToken) {
  CQorvWebSessionContainer sessions;
  auto* stored = new RobotSession();
  ASSERT_TRUE(stored->NewId());
  std::u16string oldId = stored->GetIdText();
  std::string oldToken = stored->m_token;
  ASSERT_TRUE(sessions.Add(stored));

  RobotSession copy;
  std::u16string message;
  ASSERT_TRUE(sessions.Find(true, oldId, message, &copy));
  copy.m_user = u"ann";
  copy.m_loggedIn = 1;
  ASSERT_TRUE(sessions.Renew(true, oldId, message, &copy));
  EXPECT_NE(copy.GetIdText(), oldId);
  EXPECT_NE(copy.m_token, oldToken);
  EXPECT_FALSE(sessions.Find(true, oldId, message, &copy));
  RobotSession again;
  ASSERT_TRUE(sessions.Find(true, copy.GetIdText(), message, &again));
  EXPECT_EQ(again.m_user, u"ann");
  EXPECT_EQ(again.m_token, copy.m_token);
  EXPECT_EQ(sessions.Count(), 1);
  EXPECT_FALSE(sessions.Renew(true, oldId, message, &again));
}

TEST_F(WebSessionTest, FullContainerDropsExpiredThenTheOldestGuest) {
  CQorvWebSessionContainer sessions;
  sessions.SetMaxSessions(4);
  CQorvWebSessionData* expiring = Make(1, 10);
  CQorvWebSessionData* guestOld = Make(0);
  CQorvWebSessionData* guestNew = Make(0);
  CQorvWebSessionData* member = Make(1);
  std::string oldId = guestOld->m_id;
  std::string newId = guestNew->m_id;
  std::string expiredId = expiring->m_id;
  std::string memberId = member->m_id;
  for (auto* s : {expiring, guestOld, guestNew, member}) ASSERT_TRUE(sessions.Add(s));
  g_clockMs += 20000;  // the 10-second session has expired

  std::u16string message;
  CQorvWebSessionData probe;
  ASSERT_TRUE(sessions.Add(Make(0)));  // an expired login goes before any guest
  EXPECT_FALSE(sessions.Find(false, FromUtf8(expiredId), message, &probe));
  EXPECT_TRUE(sessions.Find(false, FromUtf8(oldId), message, &probe));

  ASSERT_TRUE(sessions.Add(Make(0)));  // no expired one left: the oldest guest goes
  EXPECT_FALSE(sessions.Find(false, FromUtf8(oldId), message, &probe));
  EXPECT_TRUE(sessions.Find(false, FromUtf8(newId), message, &probe));
  EXPECT_TRUE(sessions.Find(false, FromUtf8(memberId), message, &probe));
  EXPECT_EQ(sessions.Count(), 4);
}

// Who gives way when a new session finds the container full: an expired
// session, then every guest before any logged-in visitor, within each an
// unused session (at most one request under its id) before one in use,
// then the least recently used (added or come back); never an
// administrator's session or one whose request runs.
TEST_F(WebSessionTest, FullContainerRoomTable) {
  struct Stored {
    const char* name;
    int32_t loggedIn;
    bool privileged = false;
    bool pinned = false;
    int32_t comebacks = 0;  // requests that came back with its id
    bool expired = false;
  };
  struct Case {
    const char* rule;
    std::vector<Stored> stored;  // in the order they were added
    std::set<std::string> gone;  // what the new session replaced
    std::vector<const char*> cameBackLast = {};  // used again after all were added
  };
  const Case cases[] = {
      {"a guest before any member, however recent and used",
       {{"member", 1}, {"guest", 0, false, false, 5}, {"member2", 1}},
       {"guest"}},
      {"the least recently used member when no guest",
       {{"old", 1}, {"new", 1}, {"newest", 1}},
       {"old"}},
      {"a member that came back is used more recently than one added after it",
       {{"old", 1, false, false, 1}, {"new", 1, false, false, 1}, {"newest", 1, false, false, 1}},
       {"new"},
       {"old"}},
      {"an administrator never gives way and does not count",
       {{"admin", 1, true}, {"a", 1}, {"b", 1}, {"c", 0}},
       {"c"}},
      {"a running request's session never gives way",
       {{"running", 0, false, true}, {"a", 1}, {"b", 0}},
       {"b"}},
      {"everything running: the new one comes in beyond the bound",
       {{"a", 0, false, true}, {"b", 1, false, true}, {"c", 0, false, true}},
       {}},
      {"an unused guest before a guest in use, however recent",
       {{"conversation", 0, false, false, 5}, {"came once", 0}, {"member", 1}},
       {"came once"}},
      {"an unused member before a member in use, however recent",
       {{"visitor", 1, false, false, 5}, {"fresh login", 1}, {"came back once", 1, false, false, 1}},
       {"fresh login"}},
      {"an expired session first, even a member's before a guest",
       {{"expired member", 1, false, false, 3, true}, {"guest", 0}, {"member", 1}},
       {"expired member"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.rule);
    g_clockMs = 1000000;
    CQorvWebSessionContainer sessions;
    sessions.SetMaxSessions(3);
    std::map<std::string, std::u16string> ids;
    std::vector<CQorvWebSessionPin> pins;
    for (const Stored& stored : c.stored) {
      CQorvWebSessionData* session = Make(stored.loggedIn, stored.expired ? 10 : 300);
      session->m_privileged = stored.privileged;
      ids[stored.name] = session->GetIdText();
      ASSERT_TRUE(sessions.Add(session));
      for (int32_t i = 0; i < stored.comebacks; ++i) {
        ASSERT_TRUE(sessions.Use(ids[stored.name]));
      }
      if (stored.pinned) {
        pins.push_back(sessions.Pin(ids[stored.name]));
        ASSERT_TRUE(pins.back());
      }
    }
    for (const char* name : c.cameBackLast) {
      ASSERT_TRUE(sessions.Use(ids[name]));
    }
    g_clockMs += 60000;  // past the 10-second time-outs only
    CQorvWebSessionData* added = Make(0);
    const std::u16string addedId = added->GetIdText();
    CQorvWebSessionPin pin = sessions.AddPinned(added);
    ASSERT_TRUE(pin);
    EXPECT_EQ(pin.get(), added);
    std::u16string message;
    CQorvWebSessionData probe;
    EXPECT_TRUE(sessions.Find(false, addedId, message, &probe));
    for (const Stored& stored : c.stored) {
      EXPECT_EQ(sessions.Find(false, ids[stored.name], message, &probe),
                c.gone.count(stored.name) == 0)
          << stored.name;
    }
  }
}

// One address holds at most its bound of guest sessions: a new guest
// session of an address at its bound pushes out that address's own (unused
// first, then the least recently used), never another address's, however
// old; logged-in sessions and an administrator's are not counted at their
// address. With no bound (0) the container's order alone decides.
TEST_F(WebSessionTest, AnAddressAtItsBoundPushesOutItsOwnGuests) {
  CQorvWebSessionContainer sessions;
  sessions.SetMaxSessions(100);
  sessions.SetMaxSessionsPerAddress(3);
  auto add = [&](const char* address, int32_t loggedIn, int32_t comebacks) {
    CQorvWebSessionData* session = Make(loggedIn);
    session->m_address = address;
    const std::u16string id = session->GetIdText();
    EXPECT_TRUE(sessions.Add(session));
    for (int32_t i = 0; i < comebacks; ++i) {
      EXPECT_TRUE(sessions.Use(id));
    }
    return id;
  };
  auto present = [&](const std::u16string& id) {
    std::u16string message;
    CQorvWebSessionData probe;
    return sessions.Find(false, id, message, &probe);
  };
  const std::u16string victim = add("10.0.0.1", 0, 3);  // the oldest of all
  const std::u16string login = add("10.0.0.9", 1, 0);   // not counted, never pushed out
  const std::u16string usedOld = add("10.0.0.9", 0, 3);
  const std::u16string usedNew = add("10.0.0.9", 0, 3);
  const std::u16string unused = add("10.0.0.9", 0, 0);
  // A running request's session of the address is not pushed out either.
  CQorvWebSessionData* running = Make(0);
  running->m_address = "10.0.0.9";
  CQorvWebSessionPin pin = sessions.AddPinned(running);
  ASSERT_TRUE(pin);
  EXPECT_TRUE(present(victim));
  EXPECT_FALSE(present(unused)) << "the address's unused session goes first";
  EXPECT_TRUE(present(usedOld));
  const std::u16string next = add("10.0.0.9", 0, 0);
  EXPECT_FALSE(present(usedOld)) << "then its least recently used";
  EXPECT_TRUE(present(usedNew));
  EXPECT_TRUE(present(next));
  EXPECT_TRUE(present(victim));
  EXPECT_TRUE(present(login));
  EXPECT_EQ(sessions.Count(), 5);

  // An administrator's session and logins do not count against the bound.
  CQorvWebSessionData* admin = Make(1);
  admin->m_address = "10.0.0.1";
  admin->m_privileged = true;
  ASSERT_TRUE(sessions.Add(admin));
  add("10.0.0.1", 1, 0);
  add("10.0.0.1", 0, 0);
  add("10.0.0.1", 0, 0);
  EXPECT_TRUE(present(victim));

  sessions.SetMaxSessionsPerAddress(0);
  for (int i = 0; i < 10; ++i) {
    add("10.0.0.9", 0, 0);
  }
  EXPECT_TRUE(present(usedNew));
  EXPECT_EQ(sessions.Count(), 19);
}

// The default bounds against the floods that filled the 512 places of the
// store before: 140 accounts logged in 4 times each, every session from an
// address of its own, and 5 addresses making a thousand sessions each,
// leave an idle logged-in visitor and another address's guest in place;
// each flooding address holds 32 guest sessions.
TEST_F(WebSessionTest, DefaultBoundsHoldFloodsOfLoginsAndOfFewAddresses) {
  CQorvWebSessionContainer sessions;
  auto add = [&](const std::string& address, int32_t loggedIn) {
    CQorvWebSessionData* session = Make(loggedIn);
    session->m_address = address;
    const std::u16string id = session->GetIdText();
    EXPECT_TRUE(sessions.Add(session));
    return id;
  };
  const std::u16string idle = add("10.0.0.1", 1);
  const std::u16string guest = add("10.0.0.2", 0);
  ASSERT_TRUE(sessions.Use(guest));
  for (int account = 0; account < 140; ++account) {
    for (int login = 0; login < 4; ++login) {
      const std::u16string id =
          add("10." + std::to_string(1 + login) + ".0." + std::to_string(account), 1);
      EXPECT_TRUE(sessions.Use(id));
    }
  }
  std::map<std::string, std::vector<std::u16string>> flood;
  for (int i = 0; i < 5000; ++i) {
    const std::string address = "10.9.0." + std::to_string(i % 5);
    flood[address].push_back(add(address, 0));
  }
  std::u16string message;
  CQorvWebSessionData probe;
  EXPECT_TRUE(sessions.Find(false, idle, message, &probe));
  EXPECT_TRUE(sessions.Find(false, guest, message, &probe));
  for (const auto& [address, ids] : flood) {
    int held = 0;
    for (const std::u16string& id : ids) held += sessions.Find(false, id, message, &probe);
    EXPECT_EQ(held, 32) << address;
  }
  EXPECT_EQ(sessions.Count(), 2 + 560 + 5 * 32);
}

// The memory bound: the sessions of ordinary visitors hold at most the
// bytes it gives (as CountedBytes counts them). A flood of guests from
// thousands of addresses, one session each, makes room among the guests
// only: a logged-in visitor whose session is not even in use yet stays,
// and so does a guest of the same flood that a request holds. One address
// holds at most its share of the bytes, whatever its number bound.
TEST_F(WebSessionTest, MemoryBoundMakesRoomAmongGuestsOfAFlood) {
  CQorvWebSessionContainer sessions;
  CQorvWebSessionData sample;
  ASSERT_TRUE(sample.NewId());
  sample.m_address = "10.1.2.3";
  const int64_t each = CQorvWebSessionContainer::CountedBytes(sample);
  sessions.SetMaxSessionBytes(40 * each);
  sessions.SetMaxSessionsPerAddress(1000);

  CQorvWebSessionData* login = Make(1);
  login->m_address = "10.0.0.1";
  const std::u16string loginId = login->GetIdText();
  ASSERT_TRUE(sessions.Add(login));
  CQorvWebSessionData* held = Make(0);
  held->m_address = "10.0.0.2";
  const std::u16string heldId = held->GetIdText();
  CQorvWebSessionPin pin = sessions.AddPinned(held);
  ASSERT_TRUE(pin);
  std::u16string firstGuest;
  for (int i = 0; i < 3000; ++i) {
    CQorvWebSessionData* guest = Make(0);
    guest->m_address = "10.2." + std::to_string(i / 250) + "." + std::to_string(i % 250);
    if (i == 0) firstGuest = guest->GetIdText();
    ASSERT_TRUE(sessions.Add(guest));
    ASSERT_LE(sessions.GetSessionBytes(), 40 * each) << i;
  }
  std::u16string message;
  CQorvWebSessionData probe;
  EXPECT_TRUE(sessions.Find(false, loginId, message, &probe));
  EXPECT_TRUE(sessions.Find(false, heldId, message, &probe));
  EXPECT_FALSE(sessions.Find(false, firstGuest, message, &probe));
  EXPECT_GE(sessions.Count(), 38);
  EXPECT_EQ(sessions.SessionsThatFit(sample), 40);

  // An address's share: 1/1024 of the bound, here less than one session.
  sessions.SetMaxSessionBytes(1024 * 3 * each);
  std::vector<std::u16string> own;
  for (int i = 0; i < 5; ++i) {
    CQorvWebSessionData* guest = Make(0);
    guest->m_address = "10.3.0.1";
    own.push_back(guest->GetIdText());
    ASSERT_TRUE(sessions.Add(guest));
  }
  int kept = 0;
  for (const std::u16string& id : own) kept += sessions.Find(false, id, message, &probe) ? 1 : 0;
  EXPECT_EQ(kept, 3);
  EXPECT_TRUE(sessions.Find(false, own.back(), message, &probe));
}

// A session that grows (a write-back of a larger copy) makes room too,
// never by giving way itself.
TEST_F(WebSessionTest, AGrowingSessionMakesRoomForItself) {
  CQorvWebSessionContainer sessions;
  auto* grower = new RobotSession();
  ASSERT_TRUE(grower->NewId());
  grower->m_address = "10.0.0.1";
  const std::u16string growerId = grower->GetIdText();
  ASSERT_TRUE(sessions.Add(grower));
  std::vector<std::u16string> others;
  for (int i = 0; i < 10; ++i) {
    CQorvWebSessionData* other = Make(0);
    other->m_address = "10.0.1." + std::to_string(i);
    others.push_back(other->GetIdText());
    ASSERT_TRUE(sessions.Add(other));
  }
  const int64_t before = sessions.GetSessionBytes();
  sessions.SetMaxSessionBytes(before + 1000);
  RobotSession copy;
  std::u16string message;
  ASSERT_TRUE(sessions.Find(true, growerId, message, &copy));
  copy.m_user.assign(3000, u'x');  // 6 KB more
  ASSERT_TRUE(sessions.Update(true, growerId, message, &copy));
  EXPECT_LE(sessions.GetSessionBytes(), before + 1000);
  EXPECT_TRUE(sessions.Find(true, growerId, message, &copy));
  EXPECT_EQ(copy.m_user.size(), 3000u);
  int gone = 0;
  CQorvWebSessionData probe;
  for (const std::u16string& id : others) gone += sessions.Find(false, id, message, &probe) ? 0 : 1;
  EXPECT_GT(gone, 0);
}

// The bytes counted against the bound are those of the sessions stored
// now, after every kind of change: adds and uses from a few addresses at
// their bound, write-backs that log in, grow and shrink, renewals,
// administrators' sessions, and every way of removing.
TEST_F(WebSessionTest, CountedBytesFollowEveryChange) {
  CQorvWebSessionContainer sessions;
  sessions.SetMaxSessionsPerAddress(4);
  sessions.SetMaxSessionBytes(60 * CQorvWebSessionContainer::CountedBytes(RobotSession()));
  std::vector<std::u16string> ids;
  std::vector<CQorvWebSessionPin> pins;
  uint32_t seed = 12345;
  auto next = [&](uint32_t below) {
    seed = seed * 1103515245u + 12345u;
    return (seed >> 8) % below;
  };
  auto counted = [&] {
    int64_t sum = 0;
    for (const std::u16string& id : ids) {
      CQorvWebSessionPin stored = sessions.Pin(id);
      if (stored && !stored->m_privileged) sum += CQorvWebSessionContainer::CountedBytes(*stored);
    }
    return sum;
  };
  std::u16string message;
  for (int step = 0; step < 3000; ++step) {
    SCOPED_TRACE(step);
    const uint32_t what = next(12);
    const std::u16string some = ids.empty() ? u"" : ids[next(static_cast<uint32_t>(ids.size()))];
    if (what < 4) {
      auto* session = new RobotSession();
      ASSERT_TRUE(session->NewId());
      session->m_address = "10.0.0." + std::to_string(next(5));
      session->m_loggedIn = what == 0 ? 1 : 0;
      session->m_timeout = 300;
      ids.push_back(session->GetIdText());
      ASSERT_TRUE(sessions.Add(session));
    } else if (what == 4) {
      sessions.Use(some);
    } else if (what == 5 || what == 6) {
      RobotSession copy;
      if (sessions.Find(true, some, message, &copy)) {
        copy.m_user.assign(next(400), u'u');
        copy.m_loggedIn = static_cast<int32_t>(next(2));
        copy.m_accountId = copy.m_loggedIn != 0 ? next(3) : -1;
        sessions.Update(true, some, message, &copy);
      }
    } else if (what == 7) {
      RobotSession copy;
      if (sessions.Find(true, some, message, &copy) &&
          sessions.Renew(true, some, message, &copy)) {
        ids.push_back(copy.GetIdText());
      }
    } else if (what == 8) {
      sessions.Modify(some, [&](CQorvWebSessionData& stored) {
        stored.m_privileged = next(4) == 0;
      });
    } else if (what == 9) {
      if (pins.size() < 3) {
        pins.push_back(sessions.Pin(some));
      } else {
        pins.clear();
      }
    } else if (what == 10) {
      sessions.LimitAccountSessions(next(3), 1);
    } else if (next(10) == 0) {
      sessions.EndAccountSessions(next(3), some);
    } else if (next(10) == 0) {
      g_clockMs += 100000;
      sessions.RemoveExpired(true, next(2) == 0);
    }
    ASSERT_EQ(sessions.GetSessionBytes(), counted());
  }
  sessions.Clear();
  EXPECT_EQ(sessions.GetSessionBytes(), 0);
}

// A session made again for a browser that came back with an id the site
// gave it: the id and its token as they were; made once however many of
// the browser's requests come at once.
TEST_F(WebSessionTest, AnIssuedIdIsTakenAgainWithItsToken) {
  CQorvWebSessionData original;
  ASSERT_TRUE(original.NewId());
  const int32_t issued = GetSessionCounter();
  CQorvWebSessionContainer sessions;
  auto* again = new CQorvWebSessionData();
  ASSERT_TRUE(again->TakeIssuedId(original.m_id));
  EXPECT_EQ(again->m_id, original.m_id);
  EXPECT_EQ(again->m_token, original.m_token);
  EXPECT_EQ(GetSessionCounter(), issued);  // no id was issued
  CQorvWebSessionPin pin = sessions.AddOrUse(again);
  ASSERT_EQ(pin.get(), again);
  EXPECT_EQ(again->m_requests, 1);
  // A second request of the same browser finds it stored: used, and the
  // caller keeps its own object.
  CQorvWebSessionData second;
  ASSERT_TRUE(second.TakeIssuedId(original.m_id));
  CQorvWebSessionPin same = sessions.AddOrUse(&second);
  EXPECT_EQ(same.get(), again);
  EXPECT_EQ(again->m_requests, 2);
  EXPECT_EQ(sessions.Count(), 1);
  EXPECT_FALSE(sessions.AddOrUse(nullptr));
}

// Requests under a session's id: the one that made it, then each that came
// back with it. A new id (a login) starts again from none: the page the
// login sent the visitor to is its first request, and the session is in
// use from the next one on.
TEST_F(WebSessionTest, UsesCountRequestsUnderTheCurrentId) {
  CQorvWebSessionContainer sessions;
  CQorvWebSessionData* stored = Make(0);
  const std::u16string id = stored->GetIdText();
  ASSERT_TRUE(sessions.Add(stored));
  EXPECT_EQ(stored->m_requests, 1);
  CQorvWebSessionPin pin = sessions.Use(id);
  ASSERT_EQ(pin.get(), stored);
  EXPECT_EQ(stored->m_requests, 2);
  EXPECT_FALSE(sessions.Use(u"unknown"));
  EXPECT_FALSE(sessions.Use(u""));
  // A copy written back leaves the container's own fields as they were.
  CQorvWebSessionData copy;
  std::u16string message;
  ASSERT_TRUE(sessions.Find(false, id, message, &copy));
  copy.m_requests = 0;
  copy.m_address = "elsewhere";
  ASSERT_TRUE(sessions.Update(false, id, message, &copy));
  EXPECT_EQ(stored->m_requests, 2);
  EXPECT_EQ(stored->m_address, "");
  ASSERT_TRUE(sessions.Renew(false, id, message, &copy));
  EXPECT_EQ(stored->m_requests, 0);
  EXPECT_TRUE(sessions.Use(copy.GetIdText()));
  EXPECT_EQ(stored->m_requests, 1);
}

// A password change ends every session of the account at once but the
// one that made the change, also one whose request runs (it goes on with
// its copy); other accounts and guests keep theirs.
TEST_F(WebSessionTest, EndAccountSessionsKeepsOnlyTheGivenOne) {
  CQorvWebSessionContainer sessions;
  std::vector<std::u16string> own;
  for (int i = 0; i < 4; ++i) {
    CQorvWebSessionData* session = Make(1);
    session->m_accountId = 7;
    own.push_back(session->GetIdText());
    ASSERT_TRUE(sessions.Add(session));
  }
  CQorvWebSessionData* other = Make(1);
  other->m_accountId = 8;
  const std::u16string otherId = other->GetIdText();
  ASSERT_TRUE(sessions.Add(other));
  ASSERT_TRUE(sessions.Add(Make(0)));
  CQorvWebSessionPin running = sessions.Pin(own[2]);
  ASSERT_TRUE(running);

  EXPECT_EQ(sessions.EndAccountSessions(7, own[1]), 3);
  std::u16string message;
  CQorvWebSessionData probe;
  for (int i = 0; i < 4; ++i) {
    EXPECT_EQ(sessions.Find(false, own[i], message, &probe), i == 1) << i;
  }
  EXPECT_TRUE(sessions.Find(false, otherId, message, &probe));
  EXPECT_EQ(sessions.Count(), 3);
  EXPECT_EQ(running->m_accountId, 7);  // the running request's copy lives on
  // Without a session to keep (an administrator changed it elsewhere).
  EXPECT_EQ(sessions.EndAccountSessions(7, u""), 1);
  EXPECT_EQ(sessions.EndAccountSessions(-1, u""), 0);  // guests are no account
  EXPECT_EQ(sessions.Count(), 2);
}

// A session removed while its request holds it lives on until the request
// lets go.
TEST_F(WebSessionTest, PinKeepsARemovedSessionAlive) {
  CQorvWebSessionContainer sessions;
  auto* stored = new RobotSession();
  ASSERT_TRUE(stored->NewId());
  stored->m_user = u"ann";
  const std::u16string id = stored->GetIdText();
  ASSERT_TRUE(sessions.Add(stored));
  CQorvWebSessionPin pin = sessions.Pin(id);
  ASSERT_EQ(pin.get(), stored);
  EXPECT_EQ(sessions.RemoveExpired(false, true), 0);  // pinned: kept
  sessions.Clear();
  EXPECT_EQ(sessions.Count(), 0);
  EXPECT_EQ(static_cast<RobotSession*>(pin.get())->m_user, u"ann");
  EXPECT_FALSE(sessions.Pin(id));
  EXPECT_FALSE(sessions.Pin(u""));
}

// An account keeps its most recently used logged-in sessions; a running
// request's session is kept beyond the limit.
TEST_F(WebSessionTest, LimitAccountSessionsKeepsTheNewest) {
  CQorvWebSessionContainer sessions;
  std::vector<std::u16string> ids;
  for (int i = 0; i < 5; ++i) {
    CQorvWebSessionData* session = Make(1);
    session->m_accountId = 7;
    session->m_lastAccess = 100 + i;
    ids.push_back(session->GetIdText());
    ASSERT_TRUE(sessions.Add(session));
  }
  CQorvWebSessionData* other = Make(1);
  other->m_accountId = 8;
  other->m_lastAccess = 1;
  ASSERT_TRUE(sessions.Add(other));
  CQorvWebSessionData* loggedOut = Make(0);
  loggedOut->m_accountId = 7;
  ASSERT_TRUE(sessions.Add(loggedOut));
  CQorvWebSessionPin running = sessions.Pin(ids[0]);

  EXPECT_EQ(sessions.LimitAccountSessions(7, 2), 2);
  std::u16string message;
  CQorvWebSessionData probe;
  const bool kept[] = {true, false, false, true, true};
  for (int i = 0; i < 5; ++i) {
    EXPECT_EQ(sessions.Find(false, ids[i], message, &probe), kept[i]) << i;
  }
  EXPECT_EQ(sessions.Count(), 5);  // account 8's and the logged-out one stay
  EXPECT_EQ(sessions.LimitAccountSessions(-1, 0), 0);
}

TEST_F(WebSessionTest, ModifyChangesTheStoredSession) {
  CQorvWebSessionContainer sessions;
  auto* stored = new RobotSession();
  ASSERT_TRUE(stored->NewId());
  ASSERT_TRUE(sessions.Add(stored));
  EXPECT_TRUE(sessions.Modify(stored->GetIdText(), [](CQorvWebSessionData& session) {
    static_cast<RobotSession&>(session).m_user = u"bob";
  }));
  EXPECT_EQ(stored->m_user, u"bob");
  EXPECT_FALSE(sessions.Modify(u"unknown", [](CQorvWebSessionData&) { FAIL(); }));
}

TEST_F(WebSessionTest, RemoveExpiredTable) {
  CQorvWebSessionContainer sessions;
  ASSERT_TRUE(sessions.Add(Make(0)));
  ASSERT_TRUE(sessions.Add(Make(1)));
  ASSERT_TRUE(sessions.Add(Make(1, 5)));
  g_clockMs += 10000;
  EXPECT_EQ(sessions.RemoveExpired(true, false), 1);
  EXPECT_EQ(sessions.RemoveExpired(false, true), 1);
  EXPECT_EQ(sessions.Count(), 1);
}

}  // namespace
