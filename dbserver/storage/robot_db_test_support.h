// The fixture of the knowledge-base table tests: a CRobotDB opened on a new
// file in a temporary folder, with a short retry window, and small helpers
// to add rows and to build id lists.
#pragma once

#include <initializer_list>
#include <string>
#include <vector>

#include "dbserver/storage/robot_db.h"
#include "dbserver/storage/storage_test_support.h"

class RobotDbTest : public StorageTest {
protected:
  void SetUp() override {
    StorageTest::SetUp();
    db.SetRetryWindow(200, 10);
    std::u16string err;
    ASSERT_TRUE(db.Open(File(), u"", 2, true, err)) << ToUtf8(err);
  }

  static void Ids(CQorvArray<int64_t>& out, std::initializer_list<int64_t> values) {
    out.Clear();
    for (int64_t value : values) {
      out.Add(value);
    }
  }

  static std::vector<int64_t> ToVector(const CQorvArray<int64_t>& ids) {
    return std::vector<int64_t>(ids.begin(), ids.end());
  }

  // Adds an article (own transaction) and returns its id; the test fails
  // when it cannot be added.
  int64_t AddArticle(const std::u16string& title, int64_t parentId = -1, double sortNum = 0,
                     int64_t attributes = 0) {
    CArticleItem article;
    article.SetTitle(title);
    article.SetParentId(parentId);
    article.SetSortNum(sortNum);
    article.SetAttributes(attributes);
    bool duplicated = false;
    std::u16string err;
    EXPECT_TRUE(db.AddArticle(true, article, duplicated, err)) << ToUtf8(err);
    return article.GetId();
  }

  // The parent id stored for the article (-2 when it has no row).
  int64_t ParentOf(int64_t id) {
    CArticleItem article;
    std::u16string err;
    return db.ReadArticle(id, article, err) ? article.GetParentId() : -2;
  }

  CRobotDB db;
};
