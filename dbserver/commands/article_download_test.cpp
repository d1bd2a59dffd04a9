// A download sent in parts, on a tree of its own (no knowledge base): the
// parts joined are the article file's document, each article once in the
// tree's order; a part whose answer found no room is made again from where
// it began; parts asked for out of turn are refused.
#include "dbserver/commands/article_download.h"

#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <map>
#include <string>
#include <vector>

#include "dbserver/commands/answer_room.h"

namespace {

// A tree in memory: each article's children, the root's under -1.
class TreeSource : public CRobotArticleSource {
public:
  void Add(int64_t parent, int64_t id, const std::u16string& title, bool isClass,
           size_t contentLetters = 20000) {
    CArticleItem article;
    article.SetId(id);
    article.SetParentId(parent);
    article.SetTitle(title);
    article.SetAttributes(isClass ? 1 << kArticleFlagClass : 0);
    article.SetContent(std::u16string(contentLetters, static_cast<char16_t>(u'a' + id % 26)));
    m_articles[id].Assign(article);
    m_children[parent].push_back(id);
  }
  // A child listed under a parent without being stored there again (a
  // class moved under its own descendant).
  void AddLink(int64_t parent, int64_t id) { m_children[parent].push_back(id); }

  bool ChildIds(int64_t parentId, CQorvArray<int64_t>& ids, std::u16string&) override {
    ids.Clear();
    for (int64_t id : m_children[parentId]) {
      ids.Add(id);
    }
    return true;
  }
  bool Read(int64_t id, CArticleItem& article, std::u16string& error) override {
    const auto found = m_articles.find(id);
    if (found == m_articles.end()) {
      error = u"no such article";
      return false;
    }
    article.Assign(found->second);
    return true;
  }

private:
  std::map<int64_t, CArticleItem> m_articles;
  std::map<int64_t, std::vector<int64_t>> m_children;
};

// The tree of the tests: three levels, a class listed under its own child.
void AddTree(TreeSource& tree) {
  tree.Add(-1, 1, u"first", false);
  tree.Add(-1, 2, u"outer <class> & \"quoted\"", true);
  tree.Add(2, 3, u"outer leaf", false);
  tree.Add(2, 4, u"inner", true);
  for (int64_t id = 5; id < 11; ++id) {
    tree.Add(4, id, u"inner leaf " + FromUtf8(std::to_string(id)), false);
  }
  tree.AddLink(4, 2);
  tree.Add(2, 11, u"outer's last", false);
  tree.Add(-1, 12, u"last", false);
}

// The articles of the document in order: depth, title and the length of
// the content, one line each ("not an article file" when it is not one).
std::vector<std::string> ArticleLines(const std::string& xml) {
  tinyxml2::XMLDocument document;
  if (document.Parse(xml.data(), xml.size()) != tinyxml2::XML_SUCCESS ||
      document.RootElement() == nullptr ||
      std::string(document.RootElement()->Name()) != "articles") {
    return {"not an article file"};
  }
  std::vector<std::string> lines;
  std::function<void(const tinyxml2::XMLElement*, int)> walk =
      [&](const tinyxml2::XMLElement* parent, int depth) {
        for (auto* article = parent->FirstChildElement("article"); article != nullptr;
             article = article->NextSiblingElement("article")) {
          const char* content = article->Attribute("content");
          lines.push_back(std::to_string(depth) + " " + article->Attribute("title") + " " +
                          std::to_string(content != nullptr ? std::strlen(content) : 0));
          walk(article, depth + 1);
        }
      };
  walk(document.RootElement(), 0);
  return lines;
}

// One part asked for as the command server asks: in a charge of its own on
// a room of the limit given (0: none) beyond each answer's free part.
struct PartRun {
  bool made = false;
  bool needsRoom = false;
  bool more = false;
  std::string text;
  std::u16string message;
};

PartRun AskPart(CRobotArticleDownload& walk, int32_t part, size_t partBytes, int64_t roomBytes) {
  CQorvAnswerRoom room;
  room.SetLimit(roomBytes);
  CQorvAnswerCharge charge(room);
  CQorvServerSocketData session;
  session.BeginRequest(&charge);
  CQorvTinyXmlDoc response(u"", true);
  tinyxml2::XMLElement* root = nullptr;
  response.AddRootElement(u"response", root);
  CRobotCommandContext context{session, nullptr, root, std::u16string(), nullptr};
  PartRun run;
  run.made = walk.MakePart(part, partBytes, context, run.text, run.more);
  run.needsRoom = charge.NeedsRoom();
  run.message = context.message;
  session.EndRequest();
  return run;
}

// The whole download: every part until none more follows. With a room
// limit, each part's first run finds no room and the part is asked for
// again with room enough, as the server does after the wait.
std::string Download(CRobotArticleDownload& walk, size_t partBytes, int64_t roomBytes,
                     int& parts, int& madeAgain) {
  std::string joined;
  parts = 0;
  madeAgain = 0;
  for (int32_t part = 0;; ++part) {
    PartRun run = AskPart(walk, part, partBytes, roomBytes);
    if (!run.made && run.needsRoom) {
      ++madeAgain;
      run = AskPart(walk, part, partBytes, 0);
    }
    EXPECT_TRUE(run.made) << ToUtf8(run.message);
    if (!run.made) {
      return joined;
    }
    ++parts;
    joined += run.text;
    if (!run.more) {
      return joined;
    }
  }
}

const std::vector<std::string> kExpected = {
    "0 first 20000",          "0 outer <class> & \"quoted\" 20000",
    "1 outer leaf 20000",     "1 inner 20000",
    "2 inner leaf 5 20000",   "2 inner leaf 6 20000",
    "2 inner leaf 7 20000",   "2 inner leaf 8 20000",
    "2 inner leaf 9 20000",   "2 inner leaf 10 20000",
    "1 outer's last 20000",   "0 last 20000",
};

TEST(ArticleDownload, PartsJoinedAreTheTreeEachArticleOnceWhateverThePartSize) {
  struct Case {
    size_t partBytes;
    int parts;  // made
  };
  // 12 articles of about 20 KB each: one thing a part (the head, each
  // article, each class's end and the root's: 16 parts), three articles
  // a part, all in one.
  const Case cases[] = {{1, 16}, {60000, 5}, {4u << 20, 1}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.partBytes);
    TreeSource tree;
    AddTree(tree);
    CRobotArticleDownload walk(-1, 100, tree);
    int parts = 0;
    int madeAgain = 0;
    const std::string xml = Download(walk, c.partBytes, 0, parts, madeAgain);
    EXPECT_EQ(ArticleLines(xml), kExpected);
    EXPECT_EQ(parts, c.parts);
    EXPECT_EQ(madeAgain, 0);
    EXPECT_TRUE(walk.Done());
  }
}

// A class's download: its tree, without the class itself, though a
// descendant lists it again.
TEST(ArticleDownload, AClassIsNotWrittenInsideItsOwnTree) {
  TreeSource tree;
  AddTree(tree);
  CRobotArticleDownload walk(2, 100, tree);
  int parts = 0;
  int madeAgain = 0;
  const std::vector<std::string> expected = {
      "0 outer leaf 20000",   "0 inner 20000",        "1 inner leaf 5 20000",
      "1 inner leaf 6 20000", "1 inner leaf 7 20000", "1 inner leaf 8 20000",
      "1 inner leaf 9 20000", "1 inner leaf 10 20000", "0 outer's last 20000",
  };
  EXPECT_EQ(ArticleLines(Download(walk, 60000, 0, parts, madeAgain)), expected);
}

// A part's first run stops for want of room after some of its articles
// (the room holds 64 KiB and a byte; of the three parts of about 100 KB,
// 100 KB and 40 KB, the first two pass it): made again from where it began,
// the parts give the same document as without a stop.
TEST(ArticleDownload, APartThatFoundNoRoomIsMadeAgainFromWhereItBegan) {
  TreeSource tree;
  AddTree(tree);
  CRobotArticleDownload steady(-1, 100, tree);
  int parts = 0;
  int madeAgain = 0;
  const std::string expected = Download(steady, 100000, 0, parts, madeAgain);
  ASSERT_EQ(ArticleLines(expected), kExpected);
  ASSERT_EQ(parts, 3);

  CRobotArticleDownload stopped(-1, 100, tree);
  EXPECT_EQ(Download(stopped, 100000, 1, parts, madeAgain), expected);
  EXPECT_EQ(parts, 3);
  EXPECT_EQ(madeAgain, 2);
}

TEST(ArticleDownload, PartsOutOfTurnAndTreesTooDeepAreRefused) {
  TreeSource tree;
  AddTree(tree);
  struct Case {
    const char* what;
    std::vector<int32_t> asked;  // in order; the last is refused
  };
  const Case cases[] = {
      {"a later part first", {1}},
      {"a part skipped", {0, 2}},
      {"a part before the last one made", {0, 1, 0}},
      {"a part after the last", {0, 1, 2, 3}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    CRobotArticleDownload walk(-1, 100, tree);
    for (size_t i = 0; i < c.asked.size(); ++i) {
      const PartRun run = AskPart(walk, c.asked[i], 100000, 0);
      const bool last = i + 1 == c.asked.size();
      EXPECT_EQ(run.made, !last) << ToUtf8(run.message);
      if (last) {
        EXPECT_NE(run.message.find(u"interrupted"), std::u16string::npos) << ToUtf8(run.message);
      }
    }
  }
  // Classes two deep where uploads nest them at most two levels.
  CRobotArticleDownload shallow(-1, 2, tree);
  const PartRun run = AskPart(shallow, 0, 4u << 20, 0);
  EXPECT_FALSE(run.made);
  EXPECT_NE(run.message.find(u"nested deeper than 2"), std::u16string::npos)
      << ToUtf8(run.message);
}

}  // namespace
