// The fixture of the engine tests: a knowledge base on a new file in a
// temporary folder, an engine over it, and small word-list files the test
// writes into a words folder of its own.
#pragma once

#include <gtest/gtest.h>

#include <cmath>
#include <filesystem>
#include <fstream>
#include <map>
#include <string>
#include <vector>

#include "dbserver/engine/robot_lib.h"
#include "dbserver/storage/sqlite_api.h"
#include "foundation/strings.h"
#include "foundation/test_temp_folder.h"

// The keywords of a map as key -> weight, for comparisons that do not
// depend on the map's order.
inline std::map<std::u16string, double> KeywordTable(const CQorvKeywordsMap& keywords) {
  std::map<std::u16string, double> table;
  for (const auto& entry : keywords) {
    table[entry.first] = entry.second;
  }
  return table;
}

// Writes a word-list file as UTF-8 with a byte-order mark.
inline void WriteWordFile(const std::string& path, const std::vector<std::string>& lines) {
  std::filesystem::create_directories(std::filesystem::path(path).parent_path());
  std::ofstream out(path, std::ios::binary);
  out << "\xEF\xBB\xBF";
  for (const std::string& line : lines) {
    out << line << "\n";
  }
}

// Db: the knowledge-base class, CRobotDB or a test's derivation of it that
// injects faults.
template <typename Db>
class EngineTestOn : public ::testing::Test {
protected:
  void SetUp() override {
    std::u16string err;
    ASSERT_TRUE(LoadSqliteDll(FromUtf8(QORV_STAGE_DLLS_DIR), err)) << ToUtf8(err);
    ASSERT_TRUE(folder.IsValid());
    db.SetRetryWindow(2000, 20);
    ASSERT_TRUE(db.Open(folder.Text("kb.rbtdb"), u"", 2, true, err)) << ToUtf8(err);
    engine = std::make_unique<CRobotLib>(&db);
    engine->SetWordsFolder(folder.Text("words"));
  }

  void TearDown() override {
    engine.reset();
    std::u16string err;
    db.Close(err);
  }

  // Writes one word file of the language ("chs" or "enu").
  void Words(const std::string& language, const std::string& file,
             const std::vector<std::string>& lines) {
    WriteWordFile(folder.Bytes("words/" + language + "/" + file), lines);
  }

  // Loads the word files and the user words; the test fails otherwise.
  void InitEngine() {
    std::u16string err;
    ASSERT_TRUE(engine->Init(err)) << ToUtf8(err);
  }

  // Adds an article through the engine (parsed at once); its id.
  int64_t AddArticle(const std::u16string& title, const std::u16string& content,
                     int64_t parentId = -1, int64_t attributes = 0) {
    CArticleItem article;
    article.SetTitle(title);
    article.SetContent(content);
    article.SetParentId(parentId);
    article.SetAttributes(attributes);
    bool duplicated = false;
    std::u16string err;
    EXPECT_TRUE(engine->AddArticle(article, duplicated, err)) << ToUtf8(err);
    return article.GetId();
  }

  // Adds a user word through the engine; its id.
  int64_t AddWord(const std::u16string& text, const std::u16string& hint = u"") {
    CQorvWordItem word;
    word.SetWord(text);
    word.SetHint(hint);
    bool duplicated = false;
    std::u16string err;
    EXPECT_TRUE(engine->AddWord(word, duplicated, err)) << ToUtf8(err);
    return word.GetId();
  }

  // The article scores of a question: every keyword of the question's
  // extraction through the keyword cache, as a search does.
  std::map<int64_t, double> Scores(const std::u16string& question) {
    CQorvKeywordsMap keywords;
    EXPECT_TRUE(engine->ExtractKeywords(false, true, true, true, true, question, 1, keywords,
                                        false));
    CQorvIdDoubleMap scores;
    for (const auto& entry : keywords) {
      std::u16string err;
      EXPECT_TRUE(engine->GetKeywordScores(entry.first, scores, entry.second, err))
          << ToUtf8(err);
    }
    std::map<int64_t, double> out;
    for (const auto& entry : scores) {
      out[entry.first] = entry.second;
    }
    return out;
  }

  // The number of index rows of the article.
  int64_t RowCount(int64_t articleId) {
    std::u16string err;
    CQorvSqlStmtPtr stmt = db.PrepareNew(
        u"SELECT count(*) FROM tbl_keywords WHERE asc_id=" + FromUtf8(std::to_string(articleId)),
        err);
    int64_t count = -1;
    if (stmt && stmt->Step() == CQorvSqlStmt::kStepRow) {
      count = stmt->ColumnInt64(0);
    }
    return count;
  }

  static CQorvArray<int64_t>& Ids(CQorvArray<int64_t>& out, std::initializer_list<int64_t> ids) {
    out.Clear();
    for (int64_t id : ids) {
      out.Add(id);
    }
    return out;
  }

  TestTempFolder folder;
  Db db;
  std::unique_ptr<CRobotLib> engine;
};

using EngineTest = EngineTestOn<CRobotDB>;
