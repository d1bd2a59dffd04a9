/*
 * Tests the users table of CRobotDB on the fixture's new database: each test adds users through
 * the AddUser helper, then checks reads, name rules, password storing and checking, deletes that
 * clear dependent rows, lookups by id and purview, and paging. StoredPassword reads the raw
 * password column with SQL, because every CRobotDB read blanks it, and Exec writes rows or
 * triggers directly to set up states the class itself never produces. Ids follow insertion order
 * from 1, which the expected id lists rely on.
 */
#include <gtest/gtest.h>

#include <climits>
#include <cmath>
#include <string>
#include <vector>

#include "dbserver/storage/count_fault_test_support.h"
#include "dbserver/storage/password_hash.h"
#include "dbserver/storage/robot_db_test_support.h"
#include "foundation/datetime.h"
#include "foundation/dll_knl.h"

namespace {

// Password digests as clients send them (their values do not matter here).
const std::u16string kDigestA = u"0123456789abcdef0123456789abcdef";
// Differs from kDigestA, so checking it against a user added with kDigestA must fail.
const std::u16string kDigestB = u"fedcba9876543210fedcba9876543210";
// The digest of the empty password (MD5 of "00").
const std::u16string kEmptyPasswordDigest = u"b4e9703908c31ae0d2948908c917db3f";

class RobotDbUsersTest : public RobotDbTest {
 protected:
  // Adds a user (own transaction) and returns its id.
  int64_t AddUser(const std::u16string& name, const std::u16string& digest = kDigestA,
                  const std::u16string& purviews = u"", double score = 0) {
    CUserItem user;
    user.SetUsername(name);
    user.SetPassword(digest);
    user.SetStringPurviews(purviews);
    user.SetScore(score);
    std::u16string err;
    EXPECT_TRUE(db.AddUser(true, user, err)) << ToUtf8(name) << ": " << ToUtf8(err);
    return user.GetId();
  }

  // Raw SQL because ReadUser and the other reads always give back an empty password.
  std::u16string StoredPassword(int64_t id) {
    return QueryText(db,
                     u"SELECT password FROM tbl_users WHERE id=" + FromUtf8(std::to_string(id)));
  }

  // A read failure is reported as a test failure and counts as no match.
  bool Verify(int64_t id, const std::u16string& digest) {
    bool matched = false;
    std::u16string err;
    EXPECT_TRUE(db.VerifyUserPassword(id, digest, matched, err)) << ToUtf8(err);
    return matched;
  }

  void Exec(const std::u16string& sql) {
    std::u16string err;
    ASSERT_TRUE(db.ExecSql(sql, err)) << ToUtf8(err);
  }

  // Keeps the array's order, so the cases can check the ORDER BY of the query.
  static std::vector<std::u16string> Names(const CQorvArray<CUserItem*>& users) {
    std::vector<std::u16string> names;
    for (const CUserItem* user : users) {
      names.push_back(user->GetUsername());
    }
    return names;
  }
};

// Created is set to 1.0, yet AddUser replaces it with the current time, hence the check against
// before. Attributes of 1<<40 check that all 64 bits survive, and read starts with a "stale"
// password to show the read overwrites it with an empty one.
TEST_F(RobotDbUsersTest, AddedUserReadsBackWithoutItsPassword) {
  CUserItem user;
  user.SetUsername(u"ann");
  user.SetPassword(kDigestA);
  user.SetNickname(u"Ann");
  user.SetSignature(u"sig");
  user.SetCitizenID(u"C1");
  user.SetGender(2);
  user.SetBirthday(36526);
  user.SetJob(u"job");
  user.SetCompanyName(u"co");
  user.SetIM(u"im");
  user.SetTel(u"tel");
  user.SetMobile(u"mob");
  user.SetAddr(u"addr");
  user.SetEmail(u"a@b");
  user.SetScore(2.5);
  user.SetMaxMessages(7);
  user.SetStringPurviews(u"$RBT;");
  user.SetCreated(1.0);
  user.SetAttributes(int64_t{1} << 40);
  user.SetRemark(u"remark");
  std::u16string err;
  const double before = Now();
  ASSERT_TRUE(db.AddUser(true, user, err)) << ToUtf8(err);
  EXPECT_EQ(user.GetId(), 1);
  EXPECT_GE(user.GetCreated(), before);

  CUserItem read;
  read.SetPassword(u"stale");
  ASSERT_TRUE(db.ReadUser(user.GetId(), read, err)) << ToUtf8(err);
  EXPECT_EQ(read.GetId(), 1);
  EXPECT_EQ(read.GetUsername(), u"ann");
  EXPECT_EQ(read.GetPassword(), u"");
  EXPECT_EQ(read.GetNickname(), u"Ann");
  EXPECT_EQ(read.GetSignature(), u"sig");
  EXPECT_EQ(read.GetCitizenID(), u"C1");
  EXPECT_EQ(read.GetGender(), 2);
  EXPECT_EQ(read.GetBirthday(), 36526);
  EXPECT_EQ(read.GetJob(), u"job");
  EXPECT_EQ(read.GetCompanyName(), u"co");
  EXPECT_EQ(read.GetIM(), u"im");
  EXPECT_EQ(read.GetTel(), u"tel");
  EXPECT_EQ(read.GetMobile(), u"mob");
  EXPECT_EQ(read.GetAddr(), u"addr");
  EXPECT_EQ(read.GetEmail(), u"a@b");
  EXPECT_EQ(read.GetScore(), 2.5);
  EXPECT_EQ(read.GetMaxMessages(), 7);
  EXPECT_EQ(read.GetStringPurviews(), u"$RBT;");
  EXPECT_NEAR(read.GetCreated(), user.GetCreated(), 1e-6);
  EXPECT_EQ(read.GetAttributes(), int64_t{1} << 40);
  EXPECT_EQ(read.GetRemark(), u"remark");

  // The table keeps a hash of the digest, never the digest.
  std::u16string stored = StoredPassword(1);
  EXPECT_TRUE(QorvIsPasswordHash(stored)) << ToUtf8(stored);
  EXPECT_EQ(stored.find(kDigestA), std::u16string::npos);
  EXPECT_TRUE(Verify(1, kDigestA));
  EXPECT_FALSE(Verify(1, kDigestB));
}

// "Admin" clashes with "admin" although the spelling differs. Of the five cases, the 30-character
// name and "with blank" are added, so the table ends with 3 rows.
TEST_F(RobotDbUsersTest, UserNameRulesAndDuplicates) {
  AddUser(u"admin");
  CUserItem user;
  std::u16string err;
  user.SetUsername(u"Admin");
  EXPECT_FALSE(db.AddUser(true, user, err));
  EXPECT_EQ(err, u"User Admin already exist.");

  struct Case {
    std::u16string name;
    bool ok;
  };
  const Case cases[] = {{std::u16string(30, u'x'), true},
                        {std::u16string(31, u'y'), false},
                        {u"", false},
                        {u"a/b", false},
                        {u"with blank", true}};
  for (const Case& c : cases) {
    CUserItem added;
    added.SetUsername(c.name);
    EXPECT_EQ(db.AddUser(true, added, err), c.ok) << ToUtf8(c.name) << ": " << ToUtf8(err);
  }
  int64_t count = 0;
  ASSERT_TRUE(db.Count(u"tbl_users", count, err));
  EXPECT_EQ(count, 3);

  // The same rules on update.
  CUserItem update;
  ASSERT_TRUE(db.ReadUser(1, update, err));
  update.SetUsername(std::u16string(31, u'z'));
  EXPECT_FALSE(db.UpdateUser(true, update, err));
  EXPECT_EQ(err, u"User name character size must less than 30.");
}

// The second half shows that UpdateUser refuses only the exact spelling "admin" (UNIQUE) and
// stores "Admin", after which each spelling finds its own row.
TEST_F(RobotDbUsersTest, ReadByNameIgnoresCaseAndPrefersTheExactSpelling) {
  int64_t lower = AddUser(u"admin");
  CUserItem user;
  bool notExist = true;
  std::u16string err;
  ASSERT_TRUE(db.ReadUserByUsername(u"ADMIN", user, notExist, err)) << ToUtf8(err);
  EXPECT_EQ(user.GetId(), lower);
  EXPECT_FALSE(notExist);

  EXPECT_FALSE(db.ReadUserByUsername(u"", user, notExist, err));
  EXPECT_EQ(err, u"No username assigned.");
  EXPECT_FALSE(notExist);
  EXPECT_FALSE(db.ReadUserByUsername(u"nobody", user, notExist, err));
  EXPECT_TRUE(notExist);
  EXPECT_EQ(err, u"The record where username equals nobody doesn't exist.");

  // An update may store a case variant of another name.
  int64_t other = AddUser(u"bob");
  CUserItem variant;
  ASSERT_TRUE(db.ReadUser(other, variant, err));
  variant.SetUsername(u"admin");
  EXPECT_FALSE(db.UpdateUser(true, variant, err));
  EXPECT_NE(err.find(u"UNIQUE"), std::u16string::npos) << ToUtf8(err);
  variant.SetUsername(u"Admin");
  ASSERT_TRUE(db.UpdateUser(true, variant, err)) << ToUtf8(err);
  for (const auto& [name, id] : {std::pair{u"Admin", other}, std::pair{u"admin", lower}}) {
    ASSERT_TRUE(db.ReadUserByUsername(name, user, notExist, err));
    EXPECT_EQ(user.GetId(), id) << ToUtf8(name);
  }
}

// A name the storage layer would change never finds another user: not
// "admin" cut at a NUL, nor "admin" behind a byte-order mark; neither can
// be added.
TEST_F(RobotDbUsersTest, NamesThatStorageWouldChangeFindNobody) {
  // The first name is built with length 10 so that the NUL and the text behind it are kept; the
  // third ends in a lone high surrogate.
  AddUser(u"admin");
  const std::u16string names[] = {std::u16string(u"admin\0evil", 10), u"\uFEFFadmin",
                                  std::u16string(u"admin") + char16_t(0xD800)};
  for (const std::u16string& name : names) {
    CUserItem user;
    bool notExist = false;
    std::u16string err;
    EXPECT_FALSE(db.ReadUserByUsername(name, user, notExist, err)) << ToUtf8(name);
    EXPECT_TRUE(notExist);
    EXPECT_EQ(err, u"User name can't hold NUL, a lone surrogate or a leading byte-order mark.");
    // The id stays at the default, so a refused lookup writes nothing into the record.
    EXPECT_EQ(user.GetId(), CUserItem().GetId());
    CUserItem added;
    added.SetUsername(name);
    EXPECT_FALSE(db.AddUser(true, added, err)) << ToUtf8(name);
  }
}

// 1<<40 is 1099511627776 and -5000000000 lies below the 32-bit range, so both messages show the id
// was not cut to 32 bits.
TEST_F(RobotDbUsersTest, ReadOfAMissingIdNamesAll64Bits) {
  CUserItem user;
  std::u16string err;
  EXPECT_FALSE(db.ReadUser(int64_t{1} << 40, user, err));
  EXPECT_EQ(err, u"The record where id equals 1099511627776 doesn't exist.");
  bool matched = true;
  EXPECT_FALSE(db.VerifyUserPassword(-5000000000, kDigestA, matched, err));
  EXPECT_FALSE(matched);
  EXPECT_EQ(err, u"The record where id equals -5000000000 doesn't exist.");
}

// The changed record carries neither password nor maximum messages, like a request; after the
// update max_msg is still 9 and the stored hash is unchanged.
TEST_F(RobotDbUsersTest, UpdateKeepsPasswordAndMaximumMessages) {
  CUserItem user;
  user.SetUsername(u"carl");
  user.SetPassword(kDigestA);
  user.SetMaxMessages(9);
  std::u16string err;
  ASSERT_TRUE(db.AddUser(true, user, err)) << ToUtf8(err);
  std::u16string stored = StoredPassword(user.GetId());

  // A record from a request: no password, no maximum messages.
  CUserItem changed;
  changed.SetId(user.GetId());
  changed.SetUsername(u"carl2");
  changed.SetScore(4.25);
  changed.SetCreated(123.5);
  changed.SetStringPurviews(u"$ART;");
  ASSERT_TRUE(db.UpdateUser(true, changed, err)) << ToUtf8(err);

  CUserItem read;
  ASSERT_TRUE(db.ReadUser(user.GetId(), read, err));
  EXPECT_EQ(read.GetUsername(), u"carl2");
  EXPECT_EQ(read.GetScore(), 4.25);
  EXPECT_EQ(read.GetCreated(), 123.5);
  EXPECT_EQ(read.GetStringPurviews(), u"$ART;");
  EXPECT_EQ(read.GetMaxMessages(), 9);
  EXPECT_EQ(StoredPassword(user.GetId()), stored);
  EXPECT_TRUE(Verify(user.GetId(), kDigestA));
}

// The refused attempt with the wrong old digest leaves kDigestA working; "DORA" then finds "dora"
// ignoring case.
TEST_F(RobotDbUsersTest, ChangePassword) {
  int64_t id = AddUser(u"dora", kDigestA);
  std::u16string err;
  EXPECT_FALSE(db.ChangeUserPassword(true, u"nobody", kDigestA, kDigestB, err));
  EXPECT_EQ(err, u"The user name not exist,change password failed.");
  EXPECT_FALSE(db.ChangeUserPassword(true, u"dora", kDigestB, kDigestB, err));
  EXPECT_EQ(err, u"The old password incorrect,change password failed.");
  EXPECT_TRUE(Verify(id, kDigestA));

  ASSERT_TRUE(db.ChangeUserPassword(true, u"DORA", kDigestA, kDigestB, err)) << ToUtf8(err);
  EXPECT_TRUE(QorvIsPasswordHash(StoredPassword(id)));
  EXPECT_TRUE(Verify(id, kDigestB));
  EXPECT_FALSE(Verify(id, kDigestA));
}

// With "eve" and "Eve" both stored, "eve" changes only its own row and "Eve" only the other.
TEST_F(RobotDbUsersTest, ChangeUpdatesOnlyTheVerifiedRow) {
  int64_t lower = AddUser(u"eve", kDigestA);
  int64_t other = AddUser(u"frank", kDigestA);
  CUserItem variant;
  std::u16string err;
  ASSERT_TRUE(db.ReadUser(other, variant, err));
  variant.SetUsername(u"Eve");
  ASSERT_TRUE(db.UpdateUser(true, variant, err)) << ToUtf8(err);
  std::u16string otherStored = StoredPassword(other);

  ASSERT_TRUE(db.ChangeUserPassword(true, u"eve", kDigestA, kDigestB, err)) << ToUtf8(err);
  EXPECT_TRUE(Verify(lower, kDigestB));
  EXPECT_EQ(StoredPassword(other), otherStored);
  EXPECT_TRUE(Verify(other, kDigestA));

  ASSERT_TRUE(db.ChangeUserPassword(true, u"Eve", kDigestA, kDigestB, err)) << ToUtf8(err);
  EXPECT_TRUE(Verify(other, kDigestB));
}

// Both rows get the plain digest, as an older file would hold. A wrong digest stores nothing; the
// right one stores a hash, a second check keeps that same hash, and the untouched row still holds
// the plain digest.
TEST_F(RobotDbUsersTest, PlainDigestOfAnOlderFileIsAcceptedAndReplaced) {
  int64_t id = AddUser(u"gus", kDigestA);
  int64_t second = AddUser(u"hal", kDigestA);
  Exec(u"UPDATE tbl_users SET password='" + kDigestA + u"'");
  ASSERT_EQ(StoredPassword(id), kDigestA);

  // A wrong digest is refused and changes nothing.
  EXPECT_FALSE(Verify(id, kDigestB));
  EXPECT_EQ(StoredPassword(id), kDigestA);

  EXPECT_TRUE(Verify(id, kDigestA));
  std::u16string replaced = StoredPassword(id);
  EXPECT_TRUE(QorvIsPasswordHash(replaced)) << ToUtf8(replaced);
  EXPECT_TRUE(Verify(id, kDigestA));
  EXPECT_EQ(StoredPassword(id), replaced);
  // Only the checked row.
  EXPECT_EQ(StoredPassword(second), kDigestA);

  // A password change checks a plain digest too and stores a hash.
  std::u16string err;
  ASSERT_TRUE(db.ChangeUserPassword(true, u"hal", kDigestA, kDigestB, err)) << ToUtf8(err);
  EXPECT_TRUE(QorvIsPasswordHash(StoredPassword(second)));
  EXPECT_TRUE(Verify(second, kDigestB));
}

// Even an empty given digest fails against the empty stored password.
TEST_F(RobotDbUsersTest, EmptyStoredPasswordNeverMatches) {
  int64_t id = AddUser(u"ida", u"");
  EXPECT_EQ(StoredPassword(id), u"");
  EXPECT_FALSE(Verify(id, u""));
  EXPECT_FALSE(Verify(id, kDigestA));
}

// The empty id list succeeds even before the kernel library is involved. The global is restored
// before the ASSERT, so a failure can't leave it pointing at knl, which dies at the end of the
// test.
TEST_F(RobotDbUsersTest, ClearPasswordStoresTheEmptyPasswordsHash) {
  int64_t first = AddUser(u"jo", kDigestA);
  int64_t second = AddUser(u"kim", kDigestB);
  int64_t kept = AddUser(u"lee", kDigestB);
  CQorvArray<int64_t> ids;
  std::u16string err;
  ASSERT_TRUE(db.ClearUsersPassword(true, ids, err)) << ToUtf8(err);
  Ids(ids, {first, second});

  // Without the kernel library there is no digest to store: refused.
  CQorvDllKnl* program = g_QorvDllKnl;
  g_QorvDllKnl = nullptr;
  EXPECT_FALSE(db.ClearUsersPassword(true, ids, err));
  EXPECT_EQ(err, u"The password digest can't be made.");
  EXPECT_TRUE(Verify(first, kDigestA));

  CQorvDllKnl knl;
  ASSERT_TRUE(knl.LoadByName(kQorvKnlFileName, err, StagedDllsFolder())) << ToUtf8(err);
  g_QorvDllKnl = &knl;
  bool cleared = db.ClearUsersPassword(true, ids, err);
  g_QorvDllKnl = program;
  ASSERT_TRUE(cleared) << ToUtf8(err);
  for (int64_t id : {first, second}) {
    EXPECT_TRUE(QorvIsPasswordHash(StoredPassword(id)));
    EXPECT_TRUE(Verify(id, kEmptyPasswordDigest)) << id;
  }
  EXPECT_TRUE(Verify(kept, kDigestB));
}

// Setup: the article and relation point at gone, talk 1 is from gone, talk 2 to gone, talk 3
// between stays and itself, log 1 belongs to gone. After the delete only talk 3, log 2 and user
// stays remain, and the article still names gone.
TEST_F(RobotDbUsersTest, DeleteRemovesLogsTalksAndRelationsButNotArticles) {
  int64_t gone = AddUser(u"mo");
  int64_t stays = AddUser(u"ned");
  int64_t article = AddArticle(u"Kept article");
  std::u16string err;
  const std::u16string g = FromUtf8(std::to_string(gone));
  const std::u16string s = FromUtf8(std::to_string(stays));
  const std::u16string a = FromUtf8(std::to_string(article));
  Exec(u"UPDATE tbl_articles SET use_id=" + g);
  Exec(u"INSERT INTO tbl_talks(id,from_id,to_id) VALUES(1," + g + u"," + s + u"),(2," + s + u"," +
       g + u"),(3," + s + u"," + s + u")");
  Exec(u"INSERT INTO tbl_logs(id,use_id) VALUES(1," + g + u"),(2," + s + u")");
  Exec(u"INSERT INTO tbl_user_article_relatives(id,use_id,art_id) VALUES(1," + g + u"," + a + u")");

  CQorvArray<int64_t> ids;
  ASSERT_TRUE(db.DeleteUsers(true, ids, err));
  Ids(ids, {gone});

  // All or nothing: a refusal of the users' own delete keeps every row.
  Exec(
      u"CREATE TRIGGER refuse BEFORE DELETE ON tbl_users BEGIN SELECT RAISE(ABORT,'refused'); END");
  EXPECT_FALSE(db.DeleteUsers(true, ids, err));
  EXPECT_NE(err.find(u"refused"), std::u16string::npos) << ToUtf8(err);
  EXPECT_EQ(QueryText(db, u"SELECT COUNT(*) FROM tbl_talks"), u"3");
  EXPECT_EQ(QueryText(db, u"SELECT COUNT(*) FROM tbl_logs"), u"2");
  Exec(u"DROP TRIGGER refuse");

  ASSERT_TRUE(db.DeleteUsers(true, ids, err)) << ToUtf8(err);
  EXPECT_EQ(QueryText(db, u"SELECT group_concat(id) FROM tbl_talks"), u"3");
  EXPECT_EQ(QueryText(db, u"SELECT group_concat(id) FROM tbl_logs"), u"2");
  EXPECT_EQ(QueryText(db, u"SELECT COUNT(*) FROM tbl_user_article_relatives"), u"0");
  EXPECT_EQ(QueryText(db, u"SELECT group_concat(id) FROM tbl_users"), s);
  EXPECT_EQ(QueryText(db, u"SELECT use_id FROM tbl_articles WHERE id=" + a), g);
}

// 999 has no row and is just missing from the map; id 2 is "pia", the second user added. Appending
// it gives 3 entries, replacing gives 1, and an empty list empties the map.
TEST_F(RobotDbUsersTest, UsersByIds) {
  int64_t a = AddUser(u"oli");
  AddUser(u"pia");
  int64_t c = AddUser(u"quin");
  CQorvIdObjectMap<CUserItem*> users;
  CQorvArray<int64_t> ids;
  Ids(ids, {a, c, 999});
  std::u16string err;
  ASSERT_TRUE(db.GetUsersByIds(ids, false, users, err)) << ToUtf8(err);
  ASSERT_EQ(users.Count(), 2);
  EXPECT_EQ(users.Get(a)->GetUsername(), u"oli");
  EXPECT_EQ(users.Get(c)->GetUsername(), u"quin");
  EXPECT_EQ(users.Get(c)->GetPassword(), u"");
  Ids(ids, {2});
  ASSERT_TRUE(db.GetUsersByIds(ids, true, users, err));
  EXPECT_EQ(users.Count(), 3);
  ASSERT_TRUE(db.GetUsersByIds(ids, false, users, err));
  EXPECT_EQ(users.Count(), 1);
  ids.Clear();
  ASSERT_TRUE(db.GetUsersByIds(ids, false, users, err));
  EXPECT_EQ(users.Count(), 0);
}

// "r2" (score 3) comes before "r1" (1.5); "near" never matches "$RBT;" because of the ";", and
// "$RBT;$USR;" needs both codes, leaving only "r2".
TEST_F(RobotDbUsersTest, UsersByPurview) {
  AddUser(u"r1", kDigestA, u"$RBT;", 1.5);
  AddUser(u"plain", kDigestA, u"$USR;", 9);
  AddUser(u"r2", kDigestA, u"$USR;$RBT;", 3);
  AddUser(u"near", kDigestA, u"$RBTX;", 5);
  AddUser(u"odd", kDigestA, u"a_b;100%;", 5);
  CQorvArray<CUserItem*> users;
  std::u16string err;
  struct Case {
    std::u16string purviews;
    std::vector<std::u16string> names;
  };
  const Case cases[] = {
      {u"$RBT;", {u"r2", u"r1"}},
      {u"$RBT;$USR;", {u"r2"}},
      {u"", {}},
      // "%" and "_" are matched as themselves.
      {u"a%;", {}},
      {u"a_b;", {u"odd"}},
      {u"axb;", {}},
      {u"100%;", {u"odd"}},
  };
  for (const Case& c : cases) {
    ASSERT_TRUE(db.GetUsersByPurview(c.purviews, users, err)) << ToUtf8(err);
    EXPECT_EQ(Names(users), c.names) << ToUtf8(c.purviews);
  }
  users.FreeAll();
}

// Users 1 to 12; ids divisible by 3 (3, 6, 9, 12) also get "$RBT;". Sum count starts at -7 to show
// it is overwritten; a page past the end is empty but keeps the total, a page size of 0 lists
// everyone, and INT32_MAX values give an empty page without failing.
TEST_F(RobotDbUsersTest, PagesOfUsers) {
  for (int i = 1; i <= 12; ++i) {
    AddUser(u"user" + FromUtf8(std::to_string(i)), kDigestA, i % 3 == 0 ? u"$RBT;$ART;" : u"$ART;");
  }
  struct Case {
    std::u16string purviews;
    int32_t pageIndex;
    int32_t perPage;
    std::vector<int64_t> ids;
    int32_t sum;
  };
  const Case cases[] = {
      {u"", 0, 10, {12, 11, 10, 9, 8, 7, 6, 5, 4, 3}, 12},
      {u"", 1, 10, {2, 1}, 12},
      {u"", 2, 10, {}, 12},
      {u"", 0, 0, {12, 11, 10, 9, 8, 7, 6, 5, 4, 3, 2, 1}, 12},
      {u"", -1, 0, {12, 11, 10, 9, 8, 7, 6, 5, 4, 3, 2, 1}, 12},
      {u"", INT32_MAX, INT32_MAX, {}, 12},
      {u"", INT32_MAX, 10, {}, 12},
      {u"$RBT;$ART;", 0, 3, {12, 9, 6}, 4},
      {u"$RBT;$ART;", 1, 3, {3}, 4},
      {u"$SET;", 0, 10, {}, 0},
  };
  for (const Case& c : cases) {
    CQorvPager pager;
    pager.SetPageIndex(c.pageIndex);
    pager.SetCountPerPage(c.perPage);
    pager.SetSumCount(-7);
    CQorvArray<CUserItem*> users;
    std::u16string err;
    ASSERT_TRUE(db.GetUsers(c.purviews, pager, users, err)) << ToUtf8(err);
    std::vector<int64_t> ids;
    for (const CUserItem* user : users) {
      ids.push_back(user->GetId());
    }
    EXPECT_EQ(ids, c.ids) << ToUtf8(c.purviews) << " page " << c.pageIndex;
    EXPECT_EQ(pager.GetSumCount(), c.sum) << ToUtf8(c.purviews) << " page " << c.pageIndex;
    users.FreeAll();
  }
}

// On this database the list query runs, and countsPrepared of 1 shows the count was reached; its
// failure must leave the array empty and err set. The fixture's db then counts the one user.
TEST_F(RobotDbUsersTest, FailingCountFailsTheList) {
  AddUser(u"sam");
  CountFailingRobotDB failing;
  std::u16string err;
  ASSERT_TRUE(failing.Open(File(), u"", 2, false, err)) << ToUtf8(err);
  CQorvPager pager;
  pager.SetCountPerPage(10);
  pager.SetSumCount(55);
  CQorvArray<CUserItem*> users;
  EXPECT_FALSE(failing.GetUsers(u"", pager, users, err));
  EXPECT_EQ(failing.countsPrepared, 1);
  EXPECT_EQ(users.Count(), 0);
  EXPECT_FALSE(err.empty());
  // The same list on the sound connection works.
  ASSERT_TRUE(db.GetUsers(u"", pager, users, err)) << ToUtf8(err);
  EXPECT_EQ(pager.GetSumCount(), 1);
  users.FreeAll();
}

}  // namespace
