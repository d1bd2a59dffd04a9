/*
 * Checks the article operations of CRobotDB through the db that the RobotDbTest fixture provides.
 * A small fixture adds helpers for child lists, paths and moves. The tests cover paging, text
 * rules, duplicate titles, column round trips, tree moves, foreign keys across a reopen, and
 * isolation from another thread's open transaction. The last test stores one generated list two
 * ways, in bulk on db and one by one on a second database, then compares every stored row, keyword
 * row and id-table row.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <climits>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "dbserver/storage/count_fault_test_support.h"
#include "dbserver/storage/robot_db.h"
#include "dbserver/storage/robot_db_support.h"
#include "dbserver/storage/robot_db_test_support.h"
#include "foundation/datetime.h"
#include "foundation/stream.h"

namespace {

// Each helper checks success with a non-fatal expectation, so a failing call is reported but the
// helper still returns what it collected.
class RobotDbArticlesTest : public RobotDbTest {
protected:
  std::vector<int64_t> Children(int64_t parentId, int32_t pageIndex = 0, int32_t perPage = 0,
                                int32_t* sum = nullptr) {
    CQorvPager pager;
    pager.SetPageIndex(pageIndex);
    pager.SetCountPerPage(perPage);
    // The sum is preset to -7, a value no count can take, so a test reading the sum proves
    // GetChildArticleIds wrote it.
    pager.SetSumCount(-7);
    CQorvArray<int64_t> ids;
    std::u16string err;
    EXPECT_TRUE(db.GetChildArticleIds(parentId, pager, ids, err)) << ToUtf8(err);
    if (sum != nullptr) {
      *sum = pager.GetSumCount();
    }
    return ToVector(ids);
  }

  // Ids come back root first, since GetArticlePathIds inserts each row it finds at index 0 while
  // walking up.
  std::vector<int64_t> Path(int64_t id) {
    CQorvArray<int64_t> ids;
    std::u16string err;
    EXPECT_TRUE(db.GetArticlePathIds(id, ids, err)) << ToUtf8(err);
    return ToVector(ids);
  }

  bool Move(std::initializer_list<int64_t> ids, int64_t parent, std::u16string& err) {
    CQorvArray<int64_t> list;
    Ids(list, ids);
    // Every move asks MoveArticles to run in its own transaction.
    return db.MoveArticles(true, list, parent, err);
  }
};

}  // namespace

TEST_F(RobotDbArticlesTest, AddRootsAndChildrenAndListThemBySortNumber) {
  int64_t root = AddArticle(u"root", -1, 5);
  int64_t other = AddArticle(u"other root", -1, 1);
  int64_t c1 = AddArticle(u"c1", root, 30);
  int64_t c2 = AddArticle(u"c2", root, 10);
  int64_t c3 = AddArticle(u"c3", root, 20);
  // Ids come from the id table in add order, starting at 1 in the fresh file.
  EXPECT_EQ((std::vector<int64_t>{1, 2, 3, 4, 5}), (std::vector<int64_t>{root, other, c1, c2, c3}));
  // A root stores its own id as parent.
  EXPECT_EQ(root, ParentOf(root));
  EXPECT_EQ(root, ParentOf(c1));

  int32_t sum = 0;
  // Listing is by sortnum: roots other (1) then root (5), and below, root's children with 10, 20
  // and 30 come as c2, c3, c1.
  EXPECT_EQ((std::vector<int64_t>{other, root}), Children(-1, 0, 0, &sum));
  EXPECT_EQ(2, sum);
  // The children of a root, without the root itself.
  EXPECT_EQ((std::vector<int64_t>{c2, c3, c1}), Children(root, 0, 0, &sum));
  EXPECT_EQ(3, sum);
  // A leaf lists nothing, and its count of 0 replaces the preset -7.
  EXPECT_EQ(std::vector<int64_t>{}, Children(c1, 0, 0, &sum));
  EXPECT_EQ(0, sum);
}

TEST_F(RobotDbArticlesTest, PagingAtTheEdges) {
  int64_t root = AddArticle(u"root");
  std::vector<int64_t> children;
  // The sortnums 0 to 4 follow add order, so children[k] is the k-th row of the listing.
  for (int i = 0; i < 5; ++i) {
    children.push_back(AddArticle(u"c" + std::u16string(1, u'0' + i), root, i));
  }
  struct Case {
    int32_t page;
    int32_t perPage;
    std::vector<int64_t> expected;
  };
  // With two per page, page 2 skips four rows and leaves children[4], and page 3 skips six and
  // leaves none. A per-page count of 0 or below lists all. The sum is 5 in every case because the
  // count ignores paging.
  const Case cases[] = {
      {0, 2, {children[0], children[1]}},
      {2, 2, {children[4]}},
      {3, 2, {}},
      {0, 0, children},
      {0, -5, children},
      {-1, 2, {children[0], children[1]}},  // a negative page starts at the first row
      {INT32_MAX, INT32_MAX, {}},           // no overflow in page x count
      {INT32_MAX, 1, {}},
      {0, INT32_MAX, children},
  };
  for (const Case& c : cases) {
    int32_t sum = 0;
    EXPECT_EQ(c.expected, Children(root, c.page, c.perPage, &sum)) << c.page << " x " << c.perPage;
    EXPECT_EQ(5, sum);
  }
}

// The listing step finds the root, yet the call must fail as a whole, with no ids and an error,
// after countsPrepared reaches 1.
TEST_F(RobotDbArticlesTest, AFailingCountFailsTheChildList) {
  CountFailingRobotDB faulty;
  faulty.SetRetryWindow(10, 2);
  std::u16string err;
  ASSERT_TRUE(faulty.Open(folder.Text("faulty.rbtdb"), u"", 2, true, err)) << ToUtf8(err);
  CArticleItem article;
  article.SetTitle(u"root");
  bool duplicated = false;
  ASSERT_TRUE(faulty.AddArticle(true, article, duplicated, err)) << ToUtf8(err);

  CQorvPager pager;
  pager.SetSumCount(99);
  CQorvArray<int64_t> ids;
  EXPECT_FALSE(faulty.GetChildArticleIds(-1, pager, ids, err));
  EXPECT_EQ(0, ids.Count());
  EXPECT_NE(u"", err);
  EXPECT_EQ(1, faulty.countsPrepared);
}

// Texts are stored whole: a NUL inside a content and a leading byte-order
// mark survive; a title that would be changed is refused, not cut.
TEST_F(RobotDbArticlesTest, TextsAreStoredWholeAndChangingTitlesRefused) {
  CArticleItem article;
  article.SetTitle(u"Whole");
  // The explicit length 13 (the mark, six letters, the NUL, five letters) keeps the NUL, where the
  // pointer-only constructor would stop at it.
  const std::u16string content(u"\uFEFFbefore\0after", 13);
  article.SetContent(content);
  bool duplicated = false;
  std::u16string err;
  ASSERT_TRUE(db.AddArticle(true, article, duplicated, err)) << ToUtf8(err);
  CArticleItem back;
  ASSERT_TRUE(db.ReadArticle(article.GetId(), back, err)) << ToUtf8(err);
  EXPECT_EQ(back.GetContent(), content);

  CArticleItem cut;
  cut.SetTitle(std::u16string(u"before\0after", 12));
  // CheckStoredText refuses the title before any hold or transaction, so nothing is written.
  EXPECT_FALSE(db.AddArticle(true, cut, duplicated, err));
  EXPECT_EQ(err, u"Title can't hold NUL, a lone surrogate or a leading byte-order mark.");
  back.SetTitle(u"\uFEFFWhole");
  EXPECT_FALSE(db.UpdateArticle(true, back, err));
  int64_t count = 0;
  ASSERT_TRUE(db.Count(u"tbl_articles", count, err));
  // One row proves that both refused calls, the add and the update, left the table as it was.
  EXPECT_EQ(count, 1);
}

TEST_F(RobotDbArticlesTest, DuplicateTitles) {
  int64_t first = AddArticle(u"Title");
  CArticleItem same;
  same.SetTitle(u"Title");
  bool duplicated = false;
  std::u16string err;
  EXPECT_FALSE(db.AddArticle(true, same, duplicated, err));
  // A refused add reports the row holding the title by setting duplicated and copying that row's
  // id into the record.
  EXPECT_TRUE(duplicated);
  EXPECT_EQ(first, same.GetId());
  EXPECT_EQ(u"The record of article where title equals to \"Title\" already exist.", err);
  // The failed add must not leave its own transaction open.
  EXPECT_FALSE(db.GetConnectionLock().IsTransactionOpen());

  // Letter case counts.
  CArticleItem lower;
  lower.SetTitle(u"title");
  ASSERT_TRUE(db.AddArticle(true, lower, duplicated, err)) << ToUtf8(err);
  EXPECT_FALSE(duplicated);
  EXPECT_NE(first, lower.GetId());

  // Updating to its own title is fine; to another's is refused.
  CArticleItem stored;
  ASSERT_TRUE(db.ReadArticle(first, stored, err));
  // An update succeeds with its own title, because StoreArticle leaves the record's own id out of
  // the title search.
  EXPECT_TRUE(db.UpdateArticle(true, stored, err)) << ToUtf8(err);
  lower.SetTitle(u"Title");
  // A refused update sets no duplicate flag, and the stored row keeps its old title.
  EXPECT_FALSE(db.UpdateArticle(true, lower, err));
  EXPECT_EQ(u"The record of article where title equals to \"Title\" already exist.", err);
  CArticleItem check;
  ASSERT_TRUE(db.ReadArticle(lower.GetId(), check, err));
  EXPECT_EQ(u"title", check.GetTitle());
}

TEST_F(RobotDbArticlesTest, ReadBackEveryColumn) {
  int64_t root = AddArticle(u"root");
  CArticleItem article;
  article.SetParentId(root);
  // 5000000000 does not fit in 32 bits, so the user id must be bound and read as a 64-bit value.
  article.SetUserId(5000000000LL);
  article.SetTitle(u"Ünïcode title 中文");
  article.SetContent(u"line one\r\nline two");
  article.SetScore(2.5);
  article.SetLanguages(3);
  // Bit 40 together with bit 0 checks that the attributes also keep all 64 bits.
  article.SetAttributes((int64_t{1} << 40) | 1);
  article.SetContentType(1);
  article.SetSortNum(7.25);
  article.SetCreated(1.0);  // replaced by the time of the insert
  // The literal is split after the \xff escape because a hex escape keeps taking hex digits, and
  // "data" begins with two of them. The length 7 keeps the leading NUL.
  const std::string bytes(
      "\x00\x01\xff"
      "data",
      7);
  article.NewBlobData()->Write(bytes.data(), static_cast<uint32_t>(bytes.size()));
  bool duplicated = false;
  std::u16string err;
  double before = Now();
  ASSERT_TRUE(db.AddArticle(true, article, duplicated, err)) << ToUtf8(err);
  // StoreArticle stamps both times with one reading of Now().
  EXPECT_GE(article.GetCreated(), before);
  EXPECT_EQ(article.GetCreated(), article.GetLastUpdateTime());

  CArticleItem read;
  ASSERT_TRUE(db.ReadArticle(article.GetId(), read, err)) << ToUtf8(err);
  EXPECT_EQ(article.GetId(), read.GetId());
  EXPECT_EQ(root, read.GetParentId());
  EXPECT_EQ(5000000000LL, read.GetUserId());
  EXPECT_EQ(article.GetTitle(), read.GetTitle());
  EXPECT_EQ(article.GetContent(), read.GetContent());
  EXPECT_EQ(2.5, read.GetScore());
  EXPECT_EQ(3, read.GetLanguages());
  EXPECT_EQ(article.GetAttributes(), read.GetAttributes());
  EXPECT_EQ(1, read.GetContentType());
  EXPECT_EQ(7.25, read.GetSortNum());
  // The times are compared within a few units in the last place rather than exactly.
  EXPECT_DOUBLE_EQ(article.GetCreated(), read.GetCreated());
  EXPECT_DOUBLE_EQ(article.GetLastUpdateTime(), read.GetLastUpdateTime());
  ASSERT_NE(nullptr, read.GetBlobData());
  ASSERT_EQ(bytes.size(), read.GetBlobData()->size);
  EXPECT_EQ(bytes,
            std::string(reinterpret_cast<const char*>(read.GetBlobData()->data), bytes.size()));

  // An article without data reads back with an empty stream, also into a
  // record whose stream held bytes.
  CArticleItem plain;
  ASSERT_TRUE(db.ReadArticle(root, plain, err));
  ASSERT_NE(nullptr, plain.GetBlobData());
  EXPECT_EQ(0u, plain.GetBlobData()->size);
  // ReadArticle clears the stream before reading the blob, so a record that held seven bytes comes
  // back empty for a row without data.
  ASSERT_TRUE(db.ReadArticle(root, read, err));
  EXPECT_EQ(0u, read.GetBlobData()->size);
  EXPECT_EQ(u"root", read.GetTitle());
}

TEST_F(RobotDbArticlesTest, MissingIdsPrintAllSixtyFourBits) {
  CArticleItem article;
  std::u16string err;
  EXPECT_FALSE(db.ReadArticle(5000000000LL, article, err));
  EXPECT_EQ(u"The record where id equals 5000000000 doesn't exist.", err);
  // INT64_MIN checks the negative extreme of the message's number format.
  EXPECT_FALSE(db.ReadArticle(INT64_MIN, article, err));
  EXPECT_EQ(u"The record where id equals -9223372036854775808 doesn't exist.", err);
}

TEST_F(RobotDbArticlesTest, UpdateRewritesTheRowAndKeepsCreated) {
  int64_t root = AddArticle(u"root");
  int64_t id = AddArticle(u"child", root);
  CArticleItem article;
  std::u16string err;
  ASSERT_TRUE(db.ReadArticle(id, article, err));
  double created = article.GetCreated();
  article.SetContent(u"new text");
  // This update leaves created alone because StoreArticle stamps created only on insert, and the
  // record carries the created value read from the row.
  article.SetParentId(id);  // no root conversion: the record's parent is stored as it is
  article.SetLastUpdateTime(0);
  ASSERT_TRUE(db.UpdateArticle(true, article, err)) << ToUtf8(err);
  EXPECT_GE(article.GetLastUpdateTime(), created);
  CArticleItem read;
  ASSERT_TRUE(db.ReadArticle(id, read, err));
  EXPECT_EQ(u"new text", read.GetContent());
  EXPECT_EQ(id, read.GetParentId());
  EXPECT_DOUBLE_EQ(created, read.GetCreated());

  // An id without a row changes nothing and succeeds.
  CArticleItem ghost;
  ghost.SetId(4242);
  ghost.SetTitle(u"ghost");
  ghost.SetParentId(root);
  // The UPDATE matches no row for id 4242 but still succeeds, and the count stays at root and
  // child.
  EXPECT_TRUE(db.UpdateArticle(true, ghost, err)) << ToUtf8(err);
  int64_t count = 0;
  ASSERT_TRUE(db.GetArticleCount(count, err));
  EXPECT_EQ(2, count);
}

TEST_F(RobotDbArticlesTest, PathIdsFromRootDown) {
  int64_t root = AddArticle(u"root");
  int64_t a = AddArticle(u"a", root);
  int64_t b = AddArticle(u"b", a);
  EXPECT_EQ(std::vector<int64_t>{root}, Path(root));
  EXPECT_EQ((std::vector<int64_t>{root, a, b}), Path(b));
  // An id without a row finishes the walk at the first step, so the list is empty.
  EXPECT_EQ(std::vector<int64_t>{}, Path(999));

  // A loop made outside these operations ends the walk.
  std::u16string err;
  ASSERT_TRUE(db.ExecSql(u"UPDATE tbl_articles SET art_id=" + RobotDbSql::Decimal(b) +
                             u" WHERE id=" + RobotDbSql::Decimal(a),
                         err))
      << ToUtf8(err);
  // With a under b, the walk from b finds b, then a, then b again and stops there. Inserting at
  // the front gives {a, b}.
  EXPECT_EQ((std::vector<int64_t>{a, b}), Path(b));
}

TEST_F(RobotDbArticlesTest, MoveArticles) {
  int64_t root = AddArticle(u"root");
  int64_t a = AddArticle(u"a", root);
  int64_t b = AddArticle(u"b", a);
  int64_t c = AddArticle(u"c", b);
  int64_t other = AddArticle(u"other");
  std::u16string err;

  // An empty list does nothing.
  EXPECT_TRUE(Move({}, other, err));

  // Under an unrelated article.
  ASSERT_TRUE(Move({b}, other, err)) << ToUtf8(err);
  // Only b's row changes, so c still hangs under b and the whole subtree moves.
  EXPECT_EQ(other, ParentOf(b));
  EXPECT_EQ(b, ParentOf(c));

  // To -1: roots.
  ASSERT_TRUE(Move({b, c}, -1, err)) << ToUtf8(err);
  EXPECT_EQ(b, ParentOf(b));
  EXPECT_EQ(c, ParentOf(c));

  // A listed new parent becomes a root; the others go under it.
  ASSERT_TRUE(Move({root, a}, a, err)) << ToUtf8(err);
  EXPECT_EQ(a, ParentOf(a));
  EXPECT_EQ(a, ParentOf(root));
}

TEST_F(RobotDbArticlesTest, MovingUnderItsOwnDescendantIsRefused) {
  int64_t root = AddArticle(u"root");
  int64_t a = AddArticle(u"a", root);
  int64_t b = AddArticle(u"b", a);
  int64_t c = AddArticle(u"c", b);
  int64_t loose = AddArticle(u"loose");
  std::u16string err;
  struct Case {
    std::vector<int64_t> ids;
    int64_t parent;
  };
  // Case by case: c's path (root, a, b, c) holds a. a under a is allowed. b's path holds root. b's
  // path holds a, and loose does not move either because the refusal comes before the UPDATE.
  const Case cases[] = {{{a}, c}, {{a}, a}, {{root}, b}, {{loose, a}, b}};
  for (const Case& k : cases) {
    CQorvArray<int64_t> list;
    for (int64_t id : k.ids) {
      list.Add(id);
    }
    // {a} under a itself is the listed-parent rule: a becomes a root.
    bool allowed = k.ids.size() == 1 && k.ids[0] == k.parent;
    EXPECT_EQ(allowed, db.MoveArticles(true, list, k.parent, err)) << k.parent;
    if (!allowed) {
      EXPECT_NE(std::u16string::npos, err.find(u"can't be moved under itself")) << ToUtf8(err);
    } else {
      std::u16string back;
      // Putting a back under root restores the tree for the next case and for the final path
      // check.
      ASSERT_TRUE(Move({a}, root, back)) << ToUtf8(back);
    }
  }
  // Nothing moved: the whole tree still hangs from its root.
  EXPECT_EQ((std::vector<int64_t>{root, a, b, c}), Path(c));
  EXPECT_EQ(loose, ParentOf(loose));
  // The refusal comes before any transaction is opened, so none is left open.
  EXPECT_FALSE(db.GetConnectionLock().IsTransactionOpen());
}

TEST_F(RobotDbArticlesTest, ForeignKeysHoldInTheFirstSessionAndLater) {
  for (int session = 0; session < 2; ++session) {
    std::u16string err;
    if (session == 1) {
      // The second session reopens the file, so the constraint must hold after a reopen as well as
      // at creation.
      ASSERT_TRUE(db.Close(err));
      ASSERT_TRUE(db.Open(File(), u"", 2, true, err)) << ToUtf8(err);
    }
    std::u16string suffix(1, u'0' + session);
    int64_t parent = AddArticle(u"class" + suffix);
    int64_t child = AddArticle(u"child" + suffix, parent);
    CQorvArray<int64_t> ids;
    Ids(ids, {parent});
    EXPECT_FALSE(db.DeleteArticles(true, ids, err)) << session;
    EXPECT_NE(std::u16string::npos, err.find(u"FOREIGN KEY")) << ToUtf8(err);
    EXPECT_EQ(parent, ParentOf(parent));
    // Moving under a missing parent fails and changes nothing.
    EXPECT_FALSE(Move({child}, 987654, err));
    EXPECT_EQ(parent, ParentOf(child));
    // Children first, then the class: both go.
    Ids(ids, {child, parent});
    EXPECT_TRUE(db.DeleteArticles(true, ids, err)) << ToUtf8(err);
    // The tests take -2 from ParentOf as the mark of a missing row.
    EXPECT_EQ(-2, ParentOf(parent));
  }
}

TEST_F(RobotDbArticlesTest, IdsFromRequestTextReachSqlOnlyAsNumbers) {
  int64_t root = AddArticle(u"root");
  int64_t a = AddArticle(u"a", root);
  int64_t b = AddArticle(u"b", root);
  int64_t c = AddArticle(u"c", root);
  CQorvArray<int64_t> parsed;
  CQorvStrings::TextToInt64Array(u"1) OR 1=1 --," + RobotDbSql::Decimal(c), parsed, u",");
  for (int64_t id : parsed) {
    // The test accepts only numbers from the parse: root (id 1), c, or 0.
    EXPECT_TRUE(id == root || id == c || id == 0) << id;
  }
  std::u16string err;
  // Moving and deleting by those ids touches only the rows the numbers
  // name: "OR 1=1" never becomes SQL.
  ASSERT_TRUE(db.MoveArticles(true, parsed, -1, err)) << ToUtf8(err);
  EXPECT_EQ(root, ParentOf(a));
  EXPECT_EQ(root, ParentOf(b));
  EXPECT_EQ(c, ParentOf(c));
  CQorvArray<int64_t> onlyC;
  Ids(onlyC, {c});
  CQorvStrings::TextToInt64Array(u"0) OR 1=1 --," + RobotDbSql::Decimal(c), parsed, u",");
  // Only c is deleted. 0 names no row, and a and b keep their parent.
  ASSERT_TRUE(db.DeleteArticles(true, parsed, err)) << ToUtf8(err);
  EXPECT_EQ(-2, ParentOf(c));
  EXPECT_EQ(root, ParentOf(a));
  EXPECT_EQ(root, ParentOf(b));
}

TEST_F(RobotDbArticlesTest, ARolledBackArticleIsNeverSeenByAnotherThread) {
  int64_t root = AddArticle(u"root");
  std::atomic<bool> added{false};
  std::atomic<bool> release{false};
  std::thread writer([&] {
    std::u16string err;
    ASSERT_TRUE(db.BeginTransaction(err)) << ToUtf8(err);
    CArticleItem article;
    article.SetTitle(u"uncommitted");
    article.SetParentId(root);
    bool duplicated = false;
    // Passing false makes the add join the writer's open transaction, so the new row stays
    // uncommitted.
    EXPECT_TRUE(db.AddArticle(false, article, duplicated, err)) << ToUtf8(err);
    added = true;
    // The writer spins here so its transaction stays open while the reader lists.
    while (!release) {
      std::this_thread::yield();
    }
    EXPECT_TRUE(db.Rollback(err)) << ToUtf8(err);
  });
  while (!added) {
    std::this_thread::yield();
  }
  // seen starts as {-1} so the check fails if the reader never ran.
  std::vector<int64_t> seen{-1};
  // The reader reads the last commit beside the writer's open transaction
  // (write-ahead log: it neither waits nor reads into it).
  std::thread reader([&] { seen = Children(root); });
  reader.join();
  EXPECT_EQ(std::vector<int64_t>{}, seen);
  release = true;
  writer.join();
  EXPECT_EQ(std::vector<int64_t>{}, Children(root));
}

namespace {

// The rows a store leaves, but the times it stamps; a keyword's index rows
// in their row order (the order a search pages them in).
std::vector<std::u16string> StoredRows(CQorvSql& db) {
  std::vector<std::u16string> rows = QueryRows(
      db,
      u"SELECT id,art_id,use_id,title,content,hex(data),score,lang,attributes,content_type,"
      u"sortnum FROM tbl_articles ORDER BY id",
      11);
  // Ordering by keywords and then rowid shows each keyword's rows in insert order, which
  // AddKeywordsOfArticles keeps through its stable sort.
  for (const std::u16string& row :
       QueryRows(db, u"SELECT keywords,score,asc_id FROM tbl_keywords "
                     u"ORDER BY keywords,rowid", 3)) {
    rows.push_back(u"keyword " + row);
  }
  // The id-table rows show whether both stores took the same number of ids.
  for (const std::u16string& row :
       QueryRows(db, u"SELECT name,value FROM _tbl_ids ORDER BY name", 2)) {
    rows.push_back(u"ids " + row);
  }
  return rows;
}

// The list a bulk store and a one-by-one store are given: children and
// roots, data, keyword rows for some, a title already stored, and a title
// that an earlier article of the list brings.
struct ArticleList {
  std::vector<std::unique_ptr<CArticleItem>> articles;
  std::vector<std::unique_ptr<CQorvKeywordsMap>> keywords;

  ArticleList() {
    for (int i = 0; i < 40; ++i) {
      auto article = std::make_unique<CArticleItem>();
      // Article 7 repeats the title stored before the list, and article 21 repeats article 3 from
      // earlier in the list.
      std::string title = i == 7 ? "stored before" : i == 21 ? "article 3" : "article " +
                                                                               std::to_string(i);
      article->SetTitle(FromUtf8(title));
      article->SetContent(FromUtf8("content " + std::to_string(i * 7)));
      // Every fifth article is a root; the others go under id 1, the article each database stores
      // before the list.
      article->SetParentId(i % 5 == 0 ? -1 : 1);
      article->SetScore(i * 0.25);
      article->SetSortNum(40 - i);
      article->SetAttributes(i % 3);
      if (i % 4 == 0) {
        article->NewBlobData()->Write("blob", 4);
      }
      std::unique_ptr<CQorvKeywordsMap> map;
      // There is no map when i%3 is 1, and the map is empty when i%6 is 0. Article 2, for example,
      // gets kw2 and kw3 with weights 1.0 and 2.0.
      if (i % 3 != 1) {
        map = std::make_unique<CQorvKeywordsMap>();
        for (int k = 0; k < i % 6; ++k) {
          map->Add(FromUtf8("kw" + std::to_string((i + k) % 9)), false, 1.0 + k, 1);
        }
      }
      articles.push_back(std::move(article));
      keywords.push_back(std::move(map));
    }
  }
};

}  // namespace

// Storing a list in bulk leaves exactly the rows that storing it one by one
// (AddArticle, AddKeywords, the parsed bit) leaves, and reports the same
// duplicates and ids.
TEST_F(RobotDbArticlesTest, BulkStoreEqualsOneByOne) {
  CRobotDB single;
  single.SetRetryWindow(200, 10);
  std::u16string err;
  ASSERT_TRUE(single.Open(File("single.rbtdb"), u"", 2, true, err)) << ToUtf8(err);
  for (CRobotDB* target : {&db, &single}) {
    CArticleItem before;
    before.SetTitle(u"stored before");
    bool duplicated = false;
    ASSERT_TRUE(target->AddArticle(true, before, duplicated, err)) << ToUtf8(err);
  }

  ArticleList oneByOne;
  std::vector<bool> singleDuplicates;
  // The single transaction lets each AddArticle(false, ...) join it, and all of them commit
  // together.
  ASSERT_TRUE(single.BeginTransaction(err)) << ToUtf8(err);
  for (size_t i = 0; i < oneByOne.articles.size(); ++i) {
    CArticleItem& article = *oneByOne.articles[i];
    bool duplicated = false;
    if (!single.AddArticle(false, article, duplicated, err)) {
      ASSERT_TRUE(duplicated) << ToUtf8(err);
      singleDuplicates.push_back(true);
      continue;
    }
    singleDuplicates.push_back(false);
    // Keywords and the parsed bit are set for every article with a map, even an empty one, as
    // AddArticles sets the flag whenever keywords is non-null.
    if (oneByOne.keywords[i]) {
      ASSERT_TRUE(single.AddKeywords(false, *oneByOne.keywords[i], article.GetId(), err));
      ASSERT_TRUE(single.SetArticleParsed(false, true, article.GetId(), err));
    }
  }
  ASSERT_TRUE(single.Commit(err)) << ToUtf8(err);

  ArticleList bulk;
  std::vector<CRobotBulkArticle> items;
  for (size_t i = 0; i < bulk.articles.size(); ++i) {
    // The true duplicate flag is set deliberately; AddArticles must reset it to false before
    // testing titles.
    items.push_back({bulk.articles[i].get(), bulk.keywords[i].get(), true});
  }
  int32_t stored = 0;
  ASSERT_TRUE(db.AddArticles(true, items, stored, err)) << ToUtf8(err);
  // 38 is the 40 articles less the two duplicates, 7 and 21.
  EXPECT_EQ(38, stored);

  for (size_t i = 0; i < items.size(); ++i) {
    EXPECT_EQ(singleDuplicates[i], items[i].duplicated) << i;
    EXPECT_EQ(oneByOne.articles[i]->GetId(), bulk.articles[i]->GetId()) << i;
    EXPECT_EQ(oneByOne.articles[i]->GetParentId(), bulk.articles[i]->GetParentId()) << i;
  }
  std::vector<std::u16string> expected = StoredRows(single);
  // More than 100 rows keeps an empty comparison from passing.
  EXPECT_GT(expected.size(), 100u);
  EXPECT_EQ(expected, StoredRows(db));

  // A list that fails part way (a trigger refuses its 31st row) stores
  // nothing, and its ids are not taken.
  ASSERT_TRUE(db.ExecSql(u"CREATE TRIGGER refuse BEFORE INSERT ON tbl_articles WHEN "
                         u"NEW.title='article 30 again' BEGIN SELECT RAISE(ABORT,'refused'); END",
                         err))
      << ToUtf8(err);
  ArticleList failing;
  std::vector<CRobotBulkArticle> more;
  for (size_t i = 0; i < failing.articles.size(); ++i) {
    failing.articles[i]->SetTitle(failing.articles[i]->GetTitle() + u" again");
    more.push_back({failing.articles[i].get(), failing.keywords[i].get(), false});
  }
  EXPECT_FALSE(db.AddArticles(true, more, stored, err));
  EXPECT_NE(std::string::npos, ToUtf8(err).find("refused")) << ToUtf8(err);
  // stored stays 0 because AddArticles sets it only after the commit.
  EXPECT_EQ(0, stored);
  // The unchanged rows, including the id table, show the written rows were undone and no ids were
  // taken.
  EXPECT_EQ(expected, StoredRows(db));
  // The statements serve the next list.
  for (CRobotBulkArticle& item : more) {
    item.article->SetTitle(item.article->GetTitle() + u" once more");
    // The failed run left stale ids in the records, and roots now name their own stale id as
    // parent. Parent 1 keeps every record from naming a row that was never stored.
    item.article->SetParentId(1);
  }
  ASSERT_TRUE(db.AddArticles(true, more, stored, err)) << ToUtf8(err);
  // 39 is the 40 articles less article 21, which still repeats article 3. Article 7's title no
  // longer matches a stored one.
  EXPECT_EQ(39, stored);
}
