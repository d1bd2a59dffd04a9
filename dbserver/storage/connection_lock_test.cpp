#include "dbserver/storage/connection_lock.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "dbserver/storage/storage_test_support.h"

namespace {

class TransactionThreadsTest : public StorageTest {
protected:
  void SetUp() override {
    StorageTest::SetUp();
    OpenOrFail(db, File());
  }

  int64_t CountRows() {
    int64_t count = -1;
    std::u16string err;
    EXPECT_TRUE(db.Count(u"t", count, err)) << ToUtf8(err);
    return count;
  }

  TestSqliteDb db;
};

}  // namespace

TEST(ConnectionLockTest, ReentrantForItsOwnerTimedForOthers) {
  CQorvConnectionLock lock;
  ASSERT_TRUE(lock.Enter(0));
  ASSERT_TRUE(lock.Enter(0));
  EXPECT_TRUE(lock.IsHeldByCaller());
  bool otherGotIt = true;
  std::thread other([&] { otherGotIt = lock.Enter(20); });
  other.join();
  EXPECT_FALSE(otherGotIt);
  lock.Leave();
  lock.Leave();
  EXPECT_FALSE(lock.IsHeldByCaller());
  std::thread after([&] {
    otherGotIt = lock.Enter(0);
    lock.Leave();
  });
  after.join();
  EXPECT_TRUE(otherGotIt);
}

TEST(ConnectionLockTest, TransactionMarkerHoldsOneMoreLevel) {
  CQorvConnectionLock lock;
  lock.MarkTransactionBegun();  // not held: nothing happens
  EXPECT_FALSE(lock.IsTransactionOpen());
  ASSERT_TRUE(lock.Enter(0));
  lock.MarkTransactionBegun();
  EXPECT_TRUE(lock.IsTransactionOpen());
  lock.Leave();
  EXPECT_TRUE(lock.IsHeldByCaller());  // the transaction keeps it
  bool otherSawTransaction = true;
  std::thread other([&] { otherSawTransaction = lock.IsTransactionOpen(); });
  other.join();
  EXPECT_FALSE(otherSawTransaction);
  lock.MarkTransactionEnded();
  EXPECT_FALSE(lock.IsHeldByCaller());
  lock.Leave();  // not held: ignored
  EXPECT_FALSE(lock.IsHeldByCaller());
}

// In write-ahead-log mode a read of another thread neither waits for an
// open transaction nor sees its rows: it reads the last commit.
TEST_F(TransactionThreadsTest, OtherThreadsNeverReadUncommittedRows) {
  ASSERT_TRUE(db.IsWalMode());
  std::u16string err;
  ASSERT_TRUE(db.BeginTransaction(err)) << ToUtf8(err);
  ASSERT_TRUE(db.ExecSql(u"INSERT INTO t(id,name) VALUES(1,'uncommitted')", err));
  EXPECT_EQ(1, CountRows());  // the transaction's own thread sees its row

  db.SetRetryWindow(60000, 10);  // a read that waited would wait a minute
  std::atomic<int64_t> seen{-1};
  std::thread reader([&] { seen = CountRows(); });
  reader.join();  // done while the transaction is still open
  EXPECT_EQ(0, seen.load());
  EXPECT_EQ(0, db.GetConnectionLock().GetWaitingCount());
  ASSERT_TRUE(db.Commit(err)) << ToUtf8(err);
  std::thread after([&] { seen = CountRows(); });
  after.join();
  EXPECT_EQ(1, seen.load());

  // A rolled-back row was never seen by anyone but its writer.
  ASSERT_TRUE(db.BeginTransaction(err)) << ToUtf8(err);
  ASSERT_TRUE(db.ExecSql(u"INSERT INTO t(id,name) VALUES(2,'rolled back')", err));
  std::thread during([&] { seen = CountRows(); });
  during.join();
  EXPECT_EQ(1, seen.load());
  ASSERT_TRUE(db.Rollback(err)) << ToUtf8(err);
  EXPECT_EQ(1, CountRows());
}

TEST_F(TransactionThreadsTest, AWaitThatRunsOutFailsWithAClearText) {
  std::u16string err;
  ASSERT_TRUE(db.BeginTransaction(err));
  ASSERT_TRUE(db.ExecSql(u"INSERT INTO t(id) VALUES(1)", err));
  db.SetRetryWindow(20, 2);
  std::u16string otherErr;
  bool counted = true;
  bool begun = true;
  bool committed = true;
  int64_t countDuring = -1;
  std::thread other([&] {
    // A read does not wait for the transaction (it reads the last commit).
    std::u16string countErr;
    counted = db.Count(u"t", countDuring, countErr);
    begun = db.BeginTransaction(otherErr);
    // Nor can another thread end a transaction it did not begin.
    std::u16string commitErr;
    committed = db.Commit(commitErr);
  });
  other.join();
  EXPECT_TRUE(counted);
  EXPECT_EQ(0, countDuring);
  EXPECT_EQ(u"Database is busy.", otherErr);
  EXPECT_FALSE(begun);
  EXPECT_FALSE(committed);
  EXPECT_TRUE(db.GetConnectionLock().IsTransactionOpen());
  ASSERT_TRUE(db.Commit(err)) << ToUtf8(err);
  EXPECT_FALSE(db.GetConnectionLock().IsTransactionOpen());
  EXPECT_FALSE(db.GetConnectionLock().IsHeldByCaller());

  std::thread after([&] {
    int64_t count = 0;
    counted = db.Count(u"t", count, otherErr);
    EXPECT_EQ(1, count);
  });
  after.join();
  EXPECT_TRUE(counted);
}

TEST_F(TransactionThreadsTest, ASecondBeginOnTheSameThreadFailsAtOnce) {
  std::u16string err;
  ASSERT_TRUE(db.BeginTransaction(err));
  db.SetRetryWindow(60000, 10);  // a retried BEGIN would wait a minute
  EXPECT_FALSE(db.BeginTransaction(err));
  EXPECT_EQ(u"cannot start a transaction within a transaction", err);
  EXPECT_TRUE(db.GetConnectionLock().IsTransactionOpen());
  ASSERT_TRUE(db.Commit(err));
  EXPECT_FALSE(db.GetConnectionLock().IsHeldByCaller());
  EXPECT_FALSE(db.Commit(err));
  EXPECT_EQ(u"cannot commit - no transaction is active", err);
}

TEST_F(TransactionThreadsTest, OwnTransactionRollsBackWhatItBegan) {
  std::u16string err;
  {
    CQorvOwnTransaction transaction(db, true);
    ASSERT_TRUE(transaction.Begin(err));
    ASSERT_TRUE(db.ExecSql(u"INSERT INTO t(id) VALUES(5)", err));
  }  // never committed: rolled back
  EXPECT_EQ(0, CountRows());
  EXPECT_FALSE(db.GetConnectionLock().IsHeldByCaller());
  {
    CQorvOwnTransaction transaction(db, true);
    ASSERT_TRUE(transaction.Begin(err));
    ASSERT_TRUE(db.ExecSql(u"INSERT INTO t(id) VALUES(5)", err));
    ASSERT_TRUE(transaction.Commit(err));
  }
  EXPECT_EQ(1, CountRows());
  {
    // Not own: runs in the caller's transaction, which decides.
    ASSERT_TRUE(db.BeginTransaction(err));
    CQorvOwnTransaction inner(db, false);
    ASSERT_TRUE(inner.Begin(err));
    ASSERT_TRUE(db.ExecSql(u"INSERT INTO t(id) VALUES(6)", err));
    ASSERT_TRUE(inner.Commit(err));
    EXPECT_TRUE(db.GetConnectionLock().IsTransactionOpen());
    ASSERT_TRUE(db.Rollback(err));
  }
  EXPECT_EQ(1, CountRows());
}

TEST_F(TransactionThreadsTest, ClosingEndsTheTransactionAndFreesTheConnection) {
  std::u16string err;
  ASSERT_TRUE(db.BeginTransaction(err));
  ASSERT_TRUE(db.ExecSql(u"INSERT INTO t(id) VALUES(1)", err));
  ASSERT_TRUE(db.Close(err)) << ToUtf8(err);
  EXPECT_FALSE(db.GetConnectionLock().IsHeldByCaller());
  bool reopened = false;
  std::thread other([&] {
    std::u16string otherErr;
    reopened = db.Open(File(), u"", 2, false, otherErr);
    int64_t count = -1;
    EXPECT_TRUE(db.Count(u"t", count, otherErr));
    EXPECT_EQ(0, count);  // the open transaction was rolled back
  });
  other.join();
  EXPECT_TRUE(reopened);
}

TEST_F(TransactionThreadsTest, ManyThreadsEachInTheirOwnTransaction) {
  // Every thread inserts in a transaction of its own and rolls every
  // second one back; no thread's write is lost or taken back by another.
  db.SetRetryWindow(60000, 10);
  std::vector<std::thread> threads;
  std::atomic<int> failures{0};
  const int kThreads = 4;
  const int kRounds = 24;  // half of them kept
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&] {
      for (int i = 0; i < kRounds; ++i) {
        std::u16string err;
        int64_t id = 0;
        CQorvOwnTransaction transaction(db, true);
        bool ok = transaction.Begin(err) && db.NextId(u"t", id, err);
        CQorvSqlStmtPtr insert = ok ? db.PrepareNew(u"INSERT INTO t(id,name) VALUES(?,?)", err)
                                    : nullptr;
        ok = insert && insert->BindInt64(0, id) && insert->BindText(1, i % 2 ? u"keep" : u"drop") &&
             insert->Execute(false);
        insert.reset();
        if (!ok) {
          ++failures;
        } else if (i % 2 && !transaction.Commit(err)) {
          ++failures;
        }
      }
    });
  }
  for (std::thread& thread : threads) thread.join();
  EXPECT_EQ(0, failures.load());
  EXPECT_EQ(u"48", QueryText(db, u"SELECT count(*) FROM t WHERE name='keep'"));
  EXPECT_EQ(u"48", QueryText(db, u"SELECT count(DISTINCT id) FROM t"));
  EXPECT_EQ(u"0", QueryText(db, u"SELECT count(*) FROM t WHERE name='drop'"));
}
