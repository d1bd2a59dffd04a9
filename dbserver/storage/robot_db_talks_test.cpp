#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <climits>
#include <functional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "dbserver/storage/count_fault_test_support.h"
#include "dbserver/storage/robot_db_test_support.h"
#include "foundation/datetime.h"

namespace {

class RobotDbTalksTest : public RobotDbTest {
 protected:
  int64_t AddTalk(int64_t from, int64_t to, const std::u16string& content = u"hello") {
    CTalkItem talk;
    talk.SetFromId(from);
    talk.SetToId(to);
    talk.SetContent(content);
    std::u16string err;
    EXPECT_TRUE(db.AddTalk(true, talk, err)) << ToUtf8(err);
    return talk.GetId();
  }

  int64_t AddUser(const std::u16string& name) {
    CUserItem user;
    user.SetUsername(name);
    std::u16string err;
    EXPECT_TRUE(db.AddUser(true, user, err)) << ToUtf8(err);
    return user.GetId();
  }

  void Exec(const std::u16string& sql) {
    std::u16string err;
    ASSERT_TRUE(db.ExecSql(sql, err)) << ToUtf8(err);
  }

  // Writes of talks by concurrent threads, gathered into groups while the
  // test holds the writer: the first thread's group waits for the
  // connection and every other thread gathers behind it. Once Gather has
  // returned, nothing is acknowledged until the test commits; Join waits for
  // the threads. results[i] is -1 until thread i's write has returned, then
  // 1 or 0.
  struct GroupedWrites {
    explicit GroupedWrites(int count) : talks(count), errors(count), results(count) {
      for (std::atomic<int>& result : results) {
        result = -1;
      }
    }
    void Join() {
      for (std::thread& thread : threads) {
        thread.join();
      }
    }
    std::vector<CTalkItem> talks;
    std::vector<std::u16string> errors;
    std::vector<std::atomic<int>> results;
    std::vector<std::thread> threads;
  };

  // Starts the writes, the first with the content "first" and write i
  // (from 1 on) as fill(i, talk) makes it, and returns once all but the
  // first wait behind the first one's group. The writer must be held.
  // ordered: each write starts once the one before it waits, so the
  // second group holds them in the order of i.
  void Gather(GroupedWrites& writes, const std::function<void(int, CTalkItem&)>& fill,
              bool ordered = false) {
    auto write = [&writes, this](int i) {
      writes.results[i] = db.AddTalk(true, writes.talks[i], writes.errors[i]) ? 1 : 0;
    };
    writes.talks[0].SetContent(u"first");
    writes.threads.emplace_back(write, 0);
    // The first thread now writes its group and waits for the connection.
    while (db.GetConnectionLock().GetWaitingCount() == 0) {
      std::this_thread::yield();
    }
    const int count = static_cast<int>(writes.talks.size());
    for (int i = 1; i < count; ++i) {
      fill(i, writes.talks[i]);
      writes.threads.emplace_back(write, i);
      while (ordered && db.GetGroupWaitingCount() < static_cast<size_t>(i)) {
        std::this_thread::yield();
      }
    }
    while (db.GetGroupWaitingCount() < static_cast<size_t>(count - 1)) {
      std::this_thread::yield();
    }
  }

  // Runs, inside a caller's transaction that then commits, a grouped work
  // that adds a talk (reserving a block of talk ids when none is in hand,
  // as after opening) and then fails: its savepoint is rolled back, the
  // reservation with it.
  void FailAfterAddingATalk(CRobotDB& on) {
    std::u16string err;
    ASSERT_TRUE(on.BeginTransaction(err)) << ToUtf8(err);
    EXPECT_FALSE(on.CommitInGroup(
        [&on](std::u16string& workErr) {
          CTalkItem talk;
          EXPECT_TRUE(on.AddTalk(false, talk, workErr)) << ToUtf8(workErr);
          workErr = u"injected failure";
          return false;
        },
        err));
    EXPECT_EQ(u"injected failure", err);
    ASSERT_TRUE(on.Commit(err)) << ToUtf8(err);
  }

  static int64_t Number(CRobotDB& on, const std::u16string& sql) {
    return std::stoll(ToUtf8(QueryText(on, u"SELECT coalesce((" + sql + u"),0)")));
  }
  static int64_t MaxTalkId(CRobotDB& on) { return Number(on, u"SELECT max(id) FROM tbl_talks"); }
  // The talk id counter of the file (0 before the first).
  static int64_t TalkCounter(CRobotDB& on) {
    return Number(on, u"SELECT value FROM _tbl_ids WHERE name='tbl_talks'");
  }
  // A talk added on the database (own transaction); its id, 0 on failure.
  static int64_t AddTalkOn(CRobotDB& on) {
    CTalkItem talk;
    std::u16string err;
    EXPECT_TRUE(on.AddTalk(true, talk, err)) << ToUtf8(err);
    return talk.GetId();
  }

  static std::string Bytes(const CQorvSerializationStream* stream) {
    if (stream == nullptr || stream->size == 0) {
      return std::string();
    }
    return std::string(reinterpret_cast<const char*>(stream->data), stream->size);
  }
};

TEST_F(RobotDbTalksTest, AddedTalkReadsBack) {
  CTalkItem talk;
  talk.SetFromId(3);
  talk.SetToId(int64_t{1} << 35);
  talk.SetIp(u"127.0.0.1");
  talk.SetContent(u"What is \u00e9t\u00e9?");
  talk.SetContentType(1);
  talk.SetAnswerType(12);
  talk.SetAttributes(6);
  talk.SetCreated(1.0);
  ASSERT_NE(talk.NewBlobData(), nullptr);
  const std::string blob("\0\1binary\xff", 9);
  talk.GetBlobData()->Write(blob.data(), static_cast<uint32_t>(blob.size()));
  std::u16string err;
  const double before = Now();
  ASSERT_TRUE(db.AddTalk(true, talk, err)) << ToUtf8(err);
  EXPECT_EQ(talk.GetId(), 1);
  // The time of the insert replaces the caller's.
  EXPECT_GE(talk.GetCreated(), before);

  CTalkItem read;
  ASSERT_TRUE(db.ReadTalk(read, 1, err)) << ToUtf8(err);
  EXPECT_EQ(read.GetId(), 1);
  EXPECT_EQ(read.GetFromId(), 3);
  EXPECT_EQ(read.GetToId(), int64_t{1} << 35);
  EXPECT_EQ(read.GetIp(), u"127.0.0.1");
  EXPECT_EQ(read.GetContent(), u"What is \u00e9t\u00e9?");
  EXPECT_EQ(read.GetContentType(), 1);
  EXPECT_EQ(read.GetAnswerType(), 12);
  EXPECT_EQ(read.GetAttributes(), 6);
  EXPECT_NEAR(read.GetCreated(), talk.GetCreated(), 1e-6);
  EXPECT_EQ(Bytes(read.GetBlobData()), blob);

  // A record that already has a stream gets it filled; a talk without data
  // reads as an empty stream.
  int64_t second = AddTalk(1, 2);
  CQorvSerializationStream* own = read.GetBlobData();
  ASSERT_TRUE(db.ReadTalk(read, second, err)) << ToUtf8(err);
  EXPECT_EQ(read.GetBlobData(), own);
  EXPECT_EQ(Bytes(read.GetBlobData()), "");
  CTalkItem fresh;
  ASSERT_TRUE(db.ReadTalk(fresh, second, err));
  ASSERT_NE(fresh.GetBlobData(), nullptr);
  EXPECT_EQ(fresh.GetBlobData()->size, 0u);
}

TEST_F(RobotDbTalksTest, MissingTalkNamesAll64Bits) {
  CTalkItem talk;
  std::u16string err;
  EXPECT_FALSE(db.ReadTalk(talk, int64_t{1} << 40, err));
  EXPECT_EQ(err, u"The record where id equals 1099511627776 doesn't exist.");
}

TEST_F(RobotDbTalksTest, FailedInsertKeepsTheIdAndLeavesNothing) {
  AddTalk(1, 2);
  Exec(
      u"CREATE TRIGGER refuse BEFORE INSERT ON tbl_talks BEGIN SELECT RAISE(ABORT,'refused'); END");
  CTalkItem talk;
  talk.SetCreated(1.0);
  std::u16string err;
  EXPECT_FALSE(db.AddTalk(true, talk, err));
  EXPECT_NE(err.find(u"refused"), std::u16string::npos) << ToUtf8(err);
  EXPECT_EQ(talk.GetId(), 2);
  EXPECT_GT(talk.GetCreated(), 1.0);
  Exec(u"DROP TRIGGER refuse");
  // The id of the talk that was not stored is not given again.
  EXPECT_EQ(AddTalk(1, 2), 3);
  EXPECT_EQ(u"1|3", QueryText(db, u"SELECT group_concat(id,'|') FROM (SELECT id FROM tbl_talks ORDER BY id)"));
}

TEST_F(RobotDbTalksTest, TalkIdsByUsersFilterAndPage) {
  // Talks 1..7: (from, to).
  const std::pair<int64_t, int64_t> rows[] = {{5, 9}, {9, 5}, {5, 8}, {5, 9},
                                              {7, 9}, {5, 9}, {8, 5}};
  for (const auto& [from, to] : rows) {
    AddTalk(from, to);
  }
  struct Case {
    int64_t from;
    int64_t to;
    int32_t pageIndex;
    int32_t perPage;
    std::vector<int64_t> ids;
    int32_t sum;
  };
  const Case cases[] = {
      {-1, -1, 0, 0, {1, 2, 3, 4, 5, 6, 7}, 7},
      {5, -1, 0, 0, {1, 3, 4, 6}, 4},
      {-1, 9, 0, 0, {1, 4, 5, 6}, 4},
      {5, 9, 0, 0, {1, 4, 6}, 3},
      {5, 9, 0, 2, {1, 4}, 3},
      {5, 9, 1, 2, {6}, 3},
      {5, 9, 2, 2, {}, 3},
      {5, 9, INT32_MAX, INT32_MAX, {}, 3},
      {4, 4, 0, 10, {}, 0},
  };
  for (const Case& c : cases) {
    CQorvPager pager;
    pager.SetPageIndex(c.pageIndex);
    pager.SetCountPerPage(c.perPage);
    pager.SetSumCount(-3);
    CQorvArray<int64_t> ids;
    ids.Add(77);
    std::u16string err;
    ASSERT_TRUE(db.GetTalkIdsByUsers(pager, ids, c.from, c.to, err)) << ToUtf8(err);
    // The list has no order of its own: compare as sets.
    std::vector<int64_t> got = ToVector(ids);
    std::sort(got.begin(), got.end());
    EXPECT_EQ(got, c.ids) << c.from << "->" << c.to << " page " << c.pageIndex;
    EXPECT_EQ(pager.GetSumCount(), c.sum) << c.from << "->" << c.to;
  }
}

TEST_F(RobotDbTalksTest, LastTalkIdsOldestFirst) {
  // Talks 1..13; the user 4 takes part in 3, 10, 11, 12 and 13.
  for (int64_t id = 1; id <= 13; ++id) {
    int64_t from = id >= 10 ? (id % 2 == 0 ? 4 : 6) : 6;
    int64_t to = id >= 10 ? (id % 2 == 0 ? 6 : 4) : (id == 3 ? 4 : 7);
    ASSERT_EQ(AddTalk(from, to), id);
  }
  struct Case {
    int32_t maxCount;
    std::vector<int64_t> ids;
  };
  const Case cases[] = {
      {3, {11, 12, 13}},
      {0, {3, 10, 11, 12, 13}},
      {-1, {3, 10, 11, 12, 13}},
      {9, {3, 10, 11, 12, 13}},
  };
  for (const Case& c : cases) {
    CQorvArray<int64_t> ids;
    std::u16string err;
    ASSERT_TRUE(db.GetLastTalkIds(ids, c.maxCount, 4, err)) << ToUtf8(err);
    EXPECT_EQ(ToVector(ids), c.ids) << c.maxCount;
  }
  CQorvArray<int64_t> none;
  std::u16string err;
  ASSERT_TRUE(db.GetLastTalkIds(none, 3, 99, err));
  EXPECT_EQ(none.Count(), 0);
}

TEST_F(RobotDbTalksTest, AnsweredBit) {
  int64_t id = AddTalk(1, 2);
  Exec(u"UPDATE tbl_talks SET attributes=" + FromUtf8(std::to_string((int64_t{1} << 33) | 4)));
  std::u16string err;
  ASSERT_TRUE(db.SetTalkAnswered(true, true, id, err)) << ToUtf8(err);
  CTalkItem talk;
  ASSERT_TRUE(db.ReadTalk(talk, id, err));
  EXPECT_EQ(talk.GetAttributes(), (int64_t{1} << 33) | 5);
  ASSERT_TRUE(db.SetTalkAnswered(false, false, id, err)) << ToUtf8(err);
  ASSERT_TRUE(db.ReadTalk(talk, id, err));
  EXPECT_EQ(talk.GetAttributes(), (int64_t{1} << 33) | 4);

  // A missing talk fails and leaves no transaction open: the next own
  // transaction begins at once.
  EXPECT_FALSE(db.SetTalkAnswered(true, true, 42, err));
  EXPECT_EQ(err, u"The record where id equals 42 doesn't exist.");
  EXPECT_EQ(AddTalk(2, 1), id + 1);
  EXPECT_TRUE(db.SetTalkAnswered(true, true, id + 1, err)) << ToUtf8(err);
}

TEST_F(RobotDbTalksTest, DeleteTalks) {
  for (int i = 0; i < 4; ++i) {
    AddTalk(1, 2);
  }
  CQorvArray<int64_t> ids;
  std::u16string err;
  ASSERT_TRUE(db.DeleteTalks(true, ids, err));
  Ids(ids, {2, 4, 99});
  ASSERT_TRUE(db.DeleteTalks(true, ids, err)) << ToUtf8(err);
  EXPECT_EQ(QueryText(db, u"SELECT group_concat(id) FROM tbl_talks"), u"1,3");
}

TEST_F(RobotDbTalksTest, LogsAddListAndDelete) {
  int64_t ann = AddUser(u"ann");
  int64_t bob = AddUser(u"bob");
  const int64_t owners[] = {ann, bob, ann, ann};
  std::u16string err;
  for (int64_t owner : owners) {
    CLogItem log;
    log.SetUserId(owner);
    log.SetContent(u"login");
    log.SetIp(u"10.0.0.1");
    log.SetAttributes(int64_t{1} << 36);
    log.SetCreated(1.0);
    ASSERT_TRUE(db.AddLog(true, log, err)) << ToUtf8(err);
    EXPECT_GT(log.GetCreated(), 1.0);
  }
  struct Case {
    int64_t user;
    int32_t pageIndex;
    int32_t perPage;
    std::vector<int64_t> ids;
    int32_t sum;
  };
  const Case cases[] = {
      {-1, 0, 0, {1, 2, 3, 4}, 4}, {ann, 0, 0, {1, 3, 4}, 3},  {ann, 1, 2, {4}, 3},
      {bob, 0, 10, {2}, 1},        {ann, INT32_MAX, 2, {}, 3}, {77, 0, 10, {}, 0},
  };
  for (const Case& c : cases) {
    CQorvPager pager;
    pager.SetPageIndex(c.pageIndex);
    pager.SetCountPerPage(c.perPage);
    CQorvArray<CLogItem*> logs;
    ASSERT_TRUE(db.GetLogs(logs, pager, c.user, err)) << ToUtf8(err);
    std::vector<int64_t> ids;
    for (const CLogItem* log : logs) {
      ids.push_back(log->GetId());
      EXPECT_EQ(log->GetContent(), u"login");
      EXPECT_EQ(log->GetIp(), u"10.0.0.1");
      EXPECT_EQ(log->GetAttributes(), int64_t{1} << 36);
      EXPECT_EQ(log->GetUsername(), u"");
      EXPECT_GT(log->GetCreated(), 1.0);
    }
    std::sort(ids.begin(), ids.end());
    EXPECT_EQ(ids, c.ids) << c.user << " page " << c.pageIndex;
    EXPECT_EQ(pager.GetSumCount(), c.sum) << c.user;
    logs.FreeAll();
  }

  CQorvArray<int64_t> ids;
  Ids(ids, {1, 4});
  ASSERT_TRUE(db.DeleteLogs(true, ids, err)) << ToUtf8(err);
  EXPECT_EQ(QueryText(db, u"SELECT group_concat(id) FROM tbl_logs"), u"2,3");
}

TEST_F(RobotDbTalksTest, LogOfAMissingUserIsRefused) {
  CLogItem log;
  log.SetUserId(12345);
  std::u16string err;
  EXPECT_FALSE(db.AddLog(true, log, err));
  EXPECT_NE(err.find(u"FOREIGN KEY"), std::u16string::npos) << ToUtf8(err);
  EXPECT_EQ(QueryText(db, u"SELECT COUNT(*) FROM tbl_logs"), u"0");
}

TEST_F(RobotDbTalksTest, FailingCountFailsTheLists) {
  AddTalk(1, 2);
  CLogItem log;
  log.SetUserId(AddUser(u"cy"));
  std::u16string err;
  ASSERT_TRUE(db.AddLog(true, log, err)) << ToUtf8(err);

  CountFailingRobotDB failing;
  ASSERT_TRUE(failing.Open(File(), u"", 2, false, err)) << ToUtf8(err);
  CQorvPager pager;
  pager.SetSumCount(55);
  CQorvArray<int64_t> ids;
  EXPECT_FALSE(failing.GetTalkIdsByUsers(pager, ids, -1, -1, err));
  EXPECT_EQ(ids.Count(), 0);
  EXPECT_FALSE(err.empty());
  CQorvArray<CLogItem*> logs;
  err.clear();
  EXPECT_FALSE(failing.GetLogs(logs, pager, log.GetUserId(), err));
  EXPECT_EQ(logs.Count(), 0);
  EXPECT_FALSE(err.empty());
  EXPECT_NE(err.find(u"overflow"), std::u16string::npos) << ToUtf8(err);
  EXPECT_EQ(failing.countsPrepared, 2);
  EXPECT_EQ(pager.GetSumCount(), 55);
}

// Talks written by concurrent threads while the writer is busy are
// committed together: the threads that come while a group is waiting for
// the connection all go into the next group, one commit. Each thread
// returns only after that commit, its talk then readable by anyone, and a
// talk that fails is rolled back alone, with its message, while the rest
// of its group is stored.
TEST_F(RobotDbTalksTest, ConcurrentTalksShareOneCommit) {
  Exec(u"CREATE TRIGGER refuse_bad BEFORE INSERT ON tbl_talks WHEN NEW.content='bad' "
       u"BEGIN SELECT RAISE(ABORT,'bad talk'); END");
  db.SetRetryWindow(60000, 10);
  std::u16string err;
  // The test holds the writer, so the first thread's group waits for it
  // and the other threads gather behind that group.
  ASSERT_TRUE(db.BeginTransaction(err)) << ToUtf8(err);
  const uint64_t commitsBefore = db.GetGroupCommitCount();
  constexpr int kThreads = 12;
  GroupedWrites writes(kThreads);
  std::vector<CTalkItem>& talks = writes.talks;
  std::vector<std::u16string>& errors = writes.errors;
  std::vector<std::atomic<int>>& results = writes.results;
  Gather(writes, [](int i, CTalkItem& talk) {
    talk.SetFromId(i);
    talk.SetContent(i == 5 ? u"bad" : u"talk " + FromUtf8(std::to_string(i)));
  });
  // Nothing is acknowledged while the commit cannot be made.
  for (int i = 0; i < kThreads; ++i) {
    EXPECT_EQ(-1, results[i]) << i;
  }
  ASSERT_TRUE(db.Commit(err)) << ToUtf8(err);
  writes.Join();
  // Two commits: the first thread's group, then all the others'.
  EXPECT_EQ(commitsBefore + 2, db.GetGroupCommitCount());
  std::set<int64_t> ids;
  for (int i = 0; i < kThreads; ++i) {
    if (i == 5) {
      EXPECT_EQ(0, results[i]);
      EXPECT_NE(std::u16string::npos, errors[i].find(u"bad talk")) << ToUtf8(errors[i]);
      continue;
    }
    ASSERT_EQ(1, results[i]) << i << " " << ToUtf8(errors[i]);
    ids.insert(talks[i].GetId());
    CTalkItem read;
    ASSERT_TRUE(db.ReadTalk(read, talks[i].GetId(), err)) << ToUtf8(err);
    EXPECT_EQ(talks[i].GetContent(), read.GetContent());
  }
  EXPECT_EQ(static_cast<size_t>(kThreads - 1), ids.size());
  EXPECT_EQ(std::to_string(kThreads - 1),
            ToUtf8(QueryText(db, u"SELECT count(*) FROM tbl_talks")));
  EXPECT_EQ(u"0", QueryText(db, u"SELECT count(*) FROM tbl_talks WHERE content='bad'"));
}

// A group whose COMMIT fails stores nothing, and every write of it hears
// so with the commit's reason, not only the thread that wrote the group.
// The COMMIT is made to fail by a deferred foreign key: a trigger gives the
// talk "orphan" a row that names no parent, which its savepoint releases
// without a word and the COMMIT then refuses.
TEST_F(RobotDbTalksTest, AGroupWhoseCommitFailsFailsEveryWrite) {
  Exec(u"CREATE TABLE group_parent(id INTEGER PRIMARY KEY)");
  Exec(u"CREATE TABLE group_child(parent INTEGER "
       u"REFERENCES group_parent(id) DEFERRABLE INITIALLY DEFERRED)");
  Exec(u"CREATE TRIGGER orphan_child AFTER INSERT ON tbl_talks WHEN NEW.content='orphan' "
       u"BEGIN INSERT INTO group_child VALUES(-1); END");
  db.SetRetryWindow(60000, 10);
  std::u16string err;
  // As above: the test holds the writer while the first thread's group
  // waits for it and the others gather behind that group.
  ASSERT_TRUE(db.BeginTransaction(err)) << ToUtf8(err);
  const uint64_t commitsBefore = db.GetGroupCommitCount();
  constexpr int kThreads = 8;
  GroupedWrites writes(kThreads);
  std::vector<std::u16string>& errors = writes.errors;
  std::vector<std::atomic<int>>& results = writes.results;
  Gather(writes, [](int i, CTalkItem& talk) {
    talk.SetContent(i == 3 ? u"orphan" : u"talk " + FromUtf8(std::to_string(i)));
  });
  ASSERT_TRUE(db.Commit(err)) << ToUtf8(err);
  writes.Join();
  // The first group is stored; the second, every write of it, is not.
  EXPECT_EQ(1, results[0]) << ToUtf8(errors[0]);
  for (int i = 1; i < kThreads; ++i) {
    EXPECT_EQ(0, results[i]) << i;
    EXPECT_NE(std::u16string::npos, errors[i].find(u"FOREIGN KEY")) << i << " " << ToUtf8(errors[i]);
  }
  EXPECT_EQ(commitsBefore + 1, db.GetGroupCommitCount());
  EXPECT_EQ(u"1", QueryText(db, u"SELECT count(*) FROM tbl_talks"));
  EXPECT_EQ(u"0", QueryText(db, u"SELECT count(*) FROM group_child"));
  // The connection is left without a transaction: the next write stands.
  EXPECT_NE(0, AddTalk(1, 2));
  EXPECT_EQ(u"2", QueryText(db, u"SELECT count(*) FROM tbl_talks"));
}

// SQLite ending a group's transaction itself (here a trigger's
// RAISE(ROLLBACK) on the third write of the group) takes back what the
// group wrote before; the writes after it must not be stored on their own
// while the group is reported failed: no write is acknowledged, none is
// stored, each hears the reason. The group's order is made fixed.
TEST_F(RobotDbTalksTest, AGroupWhoseTransactionSqliteEndedStoresNoneOfItsWrites) {
  Exec(u"CREATE TRIGGER roll_all BEFORE INSERT ON tbl_talks WHEN NEW.content='roll' "
       u"BEGIN SELECT RAISE(ROLLBACK,'the whole group goes'); END");
  db.SetRetryWindow(60000, 10);
  std::u16string err;
  ASSERT_TRUE(db.BeginTransaction(err)) << ToUtf8(err);
  constexpr int kThreads = 6;
  GroupedWrites writes(kThreads);
  Gather(
      writes,
      [](int i, CTalkItem& talk) {
        talk.SetContent(i == 3 ? u"roll" : u"talk " + FromUtf8(std::to_string(i)));
      },
      true);
  ASSERT_TRUE(db.Commit(err)) << ToUtf8(err);
  writes.Join();
  EXPECT_EQ(1, writes.results[0]) << ToUtf8(writes.errors[0]);
  for (int i = 1; i < kThreads; ++i) {
    EXPECT_EQ(0, writes.results[i]) << i;
    EXPECT_NE(std::u16string::npos, writes.errors[i].find(u"the whole group goes"))
        << i << " " << ToUtf8(writes.errors[i]);
  }
  EXPECT_EQ(u"first", QueryText(db, u"SELECT group_concat(content) FROM tbl_talks"));
  // The connection is left without a transaction: the next write stands,
  // with an id above every id handed out before.
  const int64_t next = AddTalk(1, 2);
  EXPECT_GT(next, writes.talks[kThreads - 1].GetId());
  EXPECT_EQ(u"2", QueryText(db, u"SELECT count(*) FROM tbl_talks"));
}

// The answered bit goes through the group as well, and a talk added inside
// a caller's own transaction belongs to that transaction.
TEST_F(RobotDbTalksTest, GroupedWritesInsideACallersTransaction) {
  std::u16string err;
  const int64_t kept = AddTalk(1, 2);
  ASSERT_TRUE(db.SetTalkAnswered(true, true, kept, err)) << ToUtf8(err);
  EXPECT_EQ(u"1", QueryText(db, u"SELECT attributes FROM tbl_talks WHERE id=" +
                                    FromUtf8(std::to_string(kept))));
  ASSERT_TRUE(db.BeginTransaction(err)) << ToUtf8(err);
  CTalkItem inside;
  ASSERT_TRUE(db.AddTalk(true, inside, err)) << ToUtf8(err);
  ASSERT_TRUE(db.Rollback(err)) << ToUtf8(err);
  EXPECT_EQ(u"1", QueryText(db, u"SELECT count(*) FROM tbl_talks"));
  // A failing answered bit (no such talk) leaves the group's others.
  EXPECT_FALSE(db.SetTalkAnswered(true, true, 999, err));
  EXPECT_FALSE(db.GetConnectionLock().IsHeldByCaller());
}

// Talk ids come from a block reserved in the counter. However the
// reservation is rolled back (the savepoint of a failing grouped work, a
// failing work alone in its group, a caller's transaction, an own
// transaction left open), the block goes with it: the talks after it get
// ids the counter covers, and another drawer of ids (NextId) never gets
// one of theirs.
TEST_F(RobotDbTalksTest, ABlockWhoseReservationIsRolledBackIsNeverUsed) {
  auto failingWork = [this](std::u16string& workErr) {
    CTalkItem talk;
    EXPECT_TRUE(db.AddTalk(false, talk, workErr)) << ToUtf8(workErr);
    workErr = u"injected failure";
    return false;
  };
  std::u16string err;
  struct Case {
    const char* name;
    std::function<void()> rollBack;
  };
  const Case cases[] = {
      {"failing work in a caller's transaction", [this] { FailAfterAddingATalk(db); }},
      {"failing work alone in its group",
       [&] { EXPECT_FALSE(db.CommitInGroup(failingWork, err)); }},
      {"caller's transaction rolled back",
       [&] {
         ASSERT_TRUE(db.BeginTransaction(err)) << ToUtf8(err);
         CTalkItem talk;
         EXPECT_TRUE(db.AddTalk(true, talk, err)) << ToUtf8(err);
         ASSERT_TRUE(db.Rollback(err)) << ToUtf8(err);
       }},
      {"own transaction left open",
       [&] {
         CQorvOwnTransaction own(db, true);
         ASSERT_TRUE(own.Begin(err)) << ToUtf8(err);
         CTalkItem talk;
         EXPECT_TRUE(db.AddTalk(false, talk, err)) << ToUtf8(err);
       }},
  };
  int fileNumber = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A new file: no block is in hand, so the first talk reserves one.
    ASSERT_TRUE(db.Open(File("block" + std::to_string(++fileNumber) + ".rbtdb"), u"", 2, true,
                        err))
        << ToUtf8(err);
    c.rollBack();
    EXPECT_EQ(0, MaxTalkId(db));
    std::set<int64_t> ids;
    for (int i = 0; i < 3; ++i) {
      ids.insert(AddTalkOn(db));
    }
    EXPECT_EQ(3u, ids.size());
    EXPECT_GE(TalkCounter(db), MaxTalkId(db));
    int64_t drawn = 0;
    ASSERT_TRUE(db.BeginTransaction(err)) << ToUtf8(err);
    ASSERT_TRUE(db.NextId(u"tbl_talks", drawn, err)) << ToUtf8(err);
    ASSERT_TRUE(db.Commit(err)) << ToUtf8(err);
    EXPECT_GT(drawn, MaxTalkId(db));
    for (int i = 0; i < 3; ++i) {
      EXPECT_NE(drawn, AddTalkOn(db));
    }
    EXPECT_EQ(u"6", QueryText(db, u"SELECT count(DISTINCT id) FROM tbl_talks"));
  }
}

// Many threads adding talks in many group commits, a quarter of the talks
// refused by the file (each refusal rolls back its work's savepoint, and
// with it the block when that work reserved one): every other talk is
// stored, the ids are distinct, each thread's increase, and the counter
// covers them all.
TEST_F(RobotDbTalksTest, ConcurrentTalksGetDistinctIncreasingIds) {
  Exec(u"CREATE TRIGGER refuse_bad BEFORE INSERT ON tbl_talks WHEN NEW.content='bad' "
       u"BEGIN SELECT RAISE(ABORT,'bad talk'); END");
  db.SetRetryWindow(60000, 10);
  constexpr int kThreads = 8;
  constexpr int kTalksPerThread = 150;
  std::vector<std::vector<int64_t>> stored(kThreads);
  std::vector<int> failures(kThreads, 0);
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([this, t, &stored, &failures] {
      for (int i = 0; i < kTalksPerThread; ++i) {
        CTalkItem talk;
        const bool bad = (i + t) % 4 == 0;
        talk.SetFromId(t);
        talk.SetContent(bad ? u"bad" : u"good");
        std::u16string err;
        const bool added = db.AddTalk(true, talk, err);
        if (added != !bad) {
          ++failures[t];
        } else if (added) {
          stored[t].push_back(talk.GetId());
        }
      }
    });
  }
  for (std::thread& thread : threads) {
    thread.join();
  }
  std::set<int64_t> all;
  size_t good = 0;
  for (int t = 0; t < kThreads; ++t) {
    SCOPED_TRACE(t);
    EXPECT_EQ(0, failures[t]);
    EXPECT_TRUE(std::is_sorted(stored[t].begin(), stored[t].end()));
    all.insert(stored[t].begin(), stored[t].end());
    good += stored[t].size();
  }
  EXPECT_EQ(good, all.size());
  EXPECT_EQ(std::to_string(good), ToUtf8(QueryText(db, u"SELECT count(*) FROM tbl_talks")));
  EXPECT_GE(TalkCounter(db), MaxTalkId(db));
  EXPECT_GT(db.GetGroupWorkCount(), db.GetGroupCommitCount());
}

// Another connection on the same file draws ids above every talk id this
// one has handed out or holds in its block, and the talks of both never
// meet; the same after this connection's first block was rolled back.
TEST_F(RobotDbTalksTest, AnotherConnectionNeverGetsAnIdOfTheBlock) {
  FailAfterAddingATalk(db);
  std::set<int64_t> first;
  for (int i = 0; i < 3; ++i) {
    first.insert(AddTalkOn(db));
  }
  CRobotDB other;
  other.SetRetryWindow(200, 10);
  std::u16string err;
  ASSERT_TRUE(other.Open(File(), u"", 2, false, err)) << ToUtf8(err);
  std::set<int64_t> ids = first;
  for (int i = 0; i < 3; ++i) {
    const int64_t id = AddTalkOn(other);
    EXPECT_GT(id, *first.rbegin());
    ids.insert(id);
    ids.insert(AddTalkOn(db));
  }
  EXPECT_EQ(9u, ids.size());
  EXPECT_EQ(u"9", QueryText(db, u"SELECT count(DISTINCT id) FROM tbl_talks"));
  EXPECT_GE(TalkCounter(db), MaxTalkId(db));
}

// A file opened again goes on above every stored talk id (the rest of the
// block it had in hand is left unused), also after a rolled-back block.
TEST_F(RobotDbTalksTest, AReopenedFileContinuesAboveEveryStoredId) {
  FailAfterAddingATalk(db);
  for (int round = 0; round < 2; ++round) {
    SCOPED_TRACE(round);
    for (int i = 0; i < 3; ++i) {
      AddTalkOn(db);
    }
    const int64_t highest = MaxTalkId(db);
    std::u16string err;
    ASSERT_TRUE(db.Close(err)) << ToUtf8(err);
    ASSERT_TRUE(db.Open(File(), u"", 2, false, err)) << ToUtf8(err);
    EXPECT_GT(AddTalkOn(db), highest);
  }
  EXPECT_EQ(u"8", QueryText(db, u"SELECT count(DISTINCT id) FROM tbl_talks"));
}

}  // namespace
