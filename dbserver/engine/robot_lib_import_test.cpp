/*
 * Exercises the article import and export of the engine by round trips between two knowledge
 * bases: articles are added to the engine's base, downloaded as XML, packed with the kernel's
 * CompressStream and uploaded into a second base that the fixture opens next to it. The tests then
 * read both bases back as title-keyed trees and compare parents, content and fields, duplicate
 * counts, the merging into an existing class, the upload caps, the character sets a declaration
 * can name, question-and-answer text files, and the parsing of a large upload.
 */
#include <gtest/gtest.h>

#include <cstring>

#include "dbserver/engine/engine_test_support.h"
#include "foundation/dll_knl.h"
#include "foundation/pager.h"
#include "foundation/xml.h"

namespace {

// Adds a second knowledge base (otherDb with its library other) to the base set up by EngineTest,
// so that every test can upload what the engine's base exports into a separate base.
class ArticleImportTest : public EngineTest {
protected:
  // The kernel library has to be started and loaded before any test packs a file, since Pack calls
  // g_QorvDllKnl->CompressStream; the second base is opened only after the engine is initialised.
  void SetUp() override {
    EngineTest::SetUp();
    QorvDllKnlStart();
    std::u16string err;
    // The library is loaded only when no earlier SetUp loaded it, and the load error is printed
    // when it fails.
    ASSERT_TRUE(g_QorvDllKnl->IsLoaded() ||
                g_QorvDllKnl->LoadByName(kQorvKnlFileName, err, FromUtf8(QORV_STAGE_DLLS_DIR)))
        << ToUtf8(err);
    InitEngine();
    ASSERT_TRUE(otherDb.Open(folder.Text("other.rbtdb"), u"", 2, true, err)) << ToUtf8(err);
    other = std::make_unique<CRobotLib>(&otherDb);
    other->SetWordsFolder(folder.Text("words"));
    ASSERT_TRUE(other->Init(err)) << ToUtf8(err);
  }
  // The library is destroyed before its base is closed, because it was built on a pointer to
  // otherDb; the base class tears down last, the reverse order of SetUp.
  void TearDown() override {
    other.reset();
    std::u16string err;
    otherDb.Close(err);
    EngineTest::TearDown();
  }

  // Returns the id that AddArticle gave the article, and -1 as the parent makes it a root. EXPECT
  // is used rather than ASSERT because a gtest ASSERT cannot return from a function that returns a
  // value; the duplicate flag is ignored.
  static int64_t Add(CRobotLib& lib, const std::u16string& title, int64_t parent,
                     int64_t attributes, const std::u16string& content = u"",
                     int64_t sortNum = 0) {
    CArticleItem article;
    article.SetTitle(title);
    article.SetContent(content);
    article.SetParentId(parent);
    article.SetAttributes(attributes);
    article.SetSortNum(sortNum);
    bool duplicated = false;
    std::u16string err;
    EXPECT_TRUE(lib.AddArticle(article, duplicated, err)) << ToUtf8(err);
    return article.GetId();
  }

  // The XML text of a download.
  std::string Download(CRobotLib& lib, int64_t parent) {
    // The raw bytes the download wrote to the stream become the returned string unchanged.
    CQorvSerializationStream stream;
    std::u16string err;
    EXPECT_TRUE(lib.DownloadArticles(stream, err, -1, parent)) << ToUtf8(err);
    return std::string(reinterpret_cast<const char*>(stream.data), stream.size);
  }

  // The article file of an XML text: "LZWC01" mode 0 under an empty key.
  static void Pack(const std::string& xml, CQorvSerializationStream& packed) {
    // The plain stream is rewound after writing, so that CompressStream reads it from its first
    // byte.
    CQorvSerializationStream plain;
    CQorvSerializationStream key;
    plain.WriteBytes(xml.data(), static_cast<int32_t>(xml.size()));
    plain.Seek(0, 0);
    ASSERT_TRUE(g_QorvDllKnl->CompressStream(&plain, &packed, &key, nullptr, 0));
  }

  // Filled by UploadArticlesData: sum counts the articles in the file, uploaded the new ones and
  // duplicated those already present; err explains a false ok.
  struct Counts {
    bool ok;
    int32_t sum, uploaded, duplicated;
    std::u16string err;
  };
  static Counts Upload(CRobotLib& lib, CQorvStream& data, int64_t parent) {
    // Value-initialised, so every count reads 0 when a failing upload leaves it untouched.
    Counts c{};
    // The 7 becomes the user id of each stored article, which the round-trip test checks on every
    // copy.
    c.ok = lib.UploadArticlesData(data, c.sum, 7, parent, c.uploaded, c.duplicated, c.err);
    return c;
  }
  // The upload succeeded with these counts.
  static void ExpectCounts(const Counts& c, int32_t sum, int32_t uploaded, int32_t duplicated) {
    // A failed ASSERT returns only from this helper, so the calling test goes on to its later
    // checks.
    ASSERT_TRUE(c.ok) << ToUtf8(c.err);
    EXPECT_EQ(sum, c.sum);
    EXPECT_EQ(uploaded, c.uploaded);
    EXPECT_EQ(duplicated, c.duplicated);
  }
  // The text is uploaded as written, without packing, so it is read as question-and-answer text
  // and not as an article file.
  static Counts UploadText(CRobotLib& lib, const std::string& text, int64_t parent) {
    CQorvSerializationStream stream;
    stream.WriteBytes(text.data(), static_cast<int32_t>(text.size()));
    return Upload(lib, stream, parent);
  }

  // Title -> (parent's title, content).
  using ArticlesByTitle = std::map<std::u16string, std::pair<std::u16string, std::u16string>>;

  // The XML text packed and uploaded into a knowledge base of its own (the
  // name) as `count` new articles; what it then holds.
  ArticlesByTitle UploadToFresh(const std::string& name, const std::string& xml, int32_t count) {
    // Each call opens its own base under its own name, so no case sees another's articles and the
    // duplicate count must stay 0.
    CRobotDB fresh;
    std::u16string err;
    EXPECT_TRUE(fresh.Open(folder.Text(name + ".rbtdb"), u"", 2, true, err)) << ToUtf8(err);
    CRobotLib lib(&fresh);
    lib.SetWordsFolder(folder.Text("words"));
    EXPECT_TRUE(lib.Init(err)) << ToUtf8(err);
    CQorvSerializationStream packed;
    Pack(xml, packed);
    // The parent -1 uploads at the root, and every article in the file must be counted as both
    // present and new.
    ExpectCounts(Upload(lib, packed, -1), count, count, 0);
    ArticlesByTitle got;
    for (const auto& [title, stored] : Tree(lib, fresh)) {
      got[title] = {stored.parentTitle, stored.record->GetContent()};
    }
    fresh.Close(err);
    return got;
  }

  // Every article of a knowledge base by title: its parent's title ("" for
  // a root) and its record.
  struct Stored {
    std::u16string parentTitle;
    std::unique_ptr<CArticleItem> record;
  };
  // Reads in two passes: all ids and records first, then the parent titles, because a parent may
  // come after its child in the SELECT order. For example, Account stored with its own id as
  // parent maps to "", and Security, whose parent is Account's id, maps to "Account". When two
  // articles share a title, the one read later replaces the other.
  static std::map<std::u16string, Stored> Tree(CRobotLib& lib, CRobotDB& base) {
    std::map<std::u16string, Stored> out;
    std::u16string err;
    CQorvSqlStmtPtr stmt = base.PrepareNew(u"SELECT id FROM tbl_articles", err);
    std::vector<int64_t> ids;
    // When the statement cannot be prepared, stmt is null, the loop never runs and the tree comes
    // back empty.
    while (stmt && stmt->Step() == CQorvSqlStmt::kStepRow) {
      ids.push_back(stmt->ColumnInt64(0));
    }
    std::map<int64_t, std::u16string> titles;
    std::vector<std::unique_ptr<CArticleItem>> records;
    for (int64_t id : ids) {
      auto record = std::make_unique<CArticleItem>();
      EXPECT_TRUE(lib.ReadArticle(*record, err, id)) << ToUtf8(err);
      titles[id] = record->GetTitle();
      records.push_back(std::move(record));
    }
    for (auto& record : records) {
      const int64_t parent = record->GetParentId();
      Stored stored;
      // A root is an article whose parent id equals its own; a parent id that was not read yields
      // an empty title through operator[].
      stored.parentTitle = parent == record->GetId() ? u"" : titles[parent];
      const std::u16string title = record->GetTitle();
      stored.record = std::move(record);
      out[title] = std::move(stored);
    }
    return out;
  }

  CRobotDB otherDb;
  std::unique_ptr<CRobotLib> other;
};

// The article flags are bit positions, so these masks are shifted from them to be combined into
// attributes.
constexpr int64_t kClass = 1 << kArticleFlagClass;
constexpr int64_t kInternal = 1 << kArticleFlagInternal;

// Builds the class root Account (sort 2) holding a rich article and the class Security with one
// child, plus the non-class root Plain (sort 1) with one child.
TEST_F(ArticleImportTest, ExportThenImportKeepsTreeAndFields) {
  const int64_t account = Add(*engine, u"Account", -1, kClass, u"", 2);
  // A packed article with binary data, content items and fields of its own.
  CArticleItem rich;
  rich.SetTitle(u"Change password");
  rich.SetContent(u"<content><item type=\"2\">Use &lt;b&gt;profile&lt;/b&gt;</item></content>");
  rich.SetParentId(account);
  rich.SetContentType(kContentTypeItems);
  rich.SetScore(2.5);
  rich.SetLanguages(3);
  rich.SetSortNum(5);
  rich.SetAttributes(kInternal);
  // sizeof counts the embedded zero byte and the terminator, so 13 bytes go into the blob, and the
  // size check at the end proves that none of them was cut off.
  const char blob[] = "binary\0data\xFF";
  rich.NewBlobData()->Write(blob, sizeof(blob));
  bool duplicated = false;
  std::u16string err;
  ASSERT_TRUE(engine->AddArticle(rich, duplicated, err)) << ToUtf8(err);
  const int64_t sub = Add(*engine, u"Security", account, kClass, u"", 1);
  Add(*engine, u"Two factor", sub, 0, u"Use an app.");
  const int64_t plain = Add(*engine, u"Plain", -1, 0, u"Just text", 1);
  Add(*engine, u"Below plain", plain, 0, u"not exported");

  // The parent -1 downloads from every root.
  const std::string xml = Download(*engine, -1);
  CQorvTinyXmlDoc document;
  ASSERT_TRUE(document.ParseUtf8(xml.data(), static_cast<int32_t>(xml.size()), err)) << xml;
  EXPECT_EQ(0u, xml.find("<?xml version=\"1.0\" encoding=\"UTF-8\"?>"));
  const tinyxml2::XMLElement* root = document.GetRootElement();
  ASSERT_NE(nullptr, root);
  EXPECT_STREQ("articles", root->Name());
  // Roots by sort number: Plain (1), then Account (2); the class's
  // children nested, a non-class's children absent.
  const tinyxml2::XMLElement* first = root->FirstChildElement("article");
  ASSERT_NE(nullptr, first);
  EXPECT_STREQ("Plain", first->Attribute("title"));
  // Plain has no child element even though Below plain is stored under it, because only a class's
  // children are exported.
  EXPECT_EQ(nullptr, first->FirstChildElement());
  const tinyxml2::XMLElement* second = first->NextSiblingElement("article");
  ASSERT_NE(nullptr, second);
  EXPECT_STREQ("Account", second->Attribute("title"));
  const tinyxml2::XMLElement* nested = second->FirstChildElement("article");
  ASSERT_NE(nullptr, nested);
  EXPECT_STREQ("Security", nested->Attribute("title"));
  ASSERT_NE(nullptr, nested->FirstChildElement("article"));
  EXPECT_STREQ("Two factor", nested->FirstChildElement("article")->Attribute("title"));
  EXPECT_EQ(std::string::npos, xml.find("Below plain"));

  CQorvSerializationStream packed;
  Pack(xml, packed);
  // The five exported articles are Account, Change password, Security, Two factor and Plain, all
  // new in the empty second base.
  Counts first1 = Upload(*other, packed, -1);
  ExpectCounts(first1, 5, 5, 0);

  auto source = Tree(*engine, db);
  auto copy = Tree(*other, otherDb);
  // Below plain was never exported, so it is removed from the source before the sizes are
  // compared.
  source.erase(u"Below plain");
  ASSERT_EQ(source.size(), copy.size());
  for (const auto& [title, stored] : source) {
    SCOPED_TRACE(ToUtf8(title));
    ASSERT_EQ(1u, copy.count(title));
    const CArticleItem& a = *stored.record;
    const CArticleItem& b = *copy[title].record;
    EXPECT_EQ(stored.parentTitle, copy[title].parentTitle);
    EXPECT_EQ(a.GetContent(), b.GetContent());
    // Only the two lowest attribute bits are compared, since the import sets further flags of its
    // own, such as the parsed one checked next.
    EXPECT_EQ(a.GetAttributes() & 3, b.GetAttributes() & 3);
    EXPECT_TRUE(b.HasFlag(kArticleFlagParsed));
    EXPECT_DOUBLE_EQ(a.GetScore(), b.GetScore());
    EXPECT_EQ(a.GetLanguages(), b.GetLanguages());
    EXPECT_EQ(a.GetContentType(), b.GetContentType());
    EXPECT_EQ(a.GetSortNum(), b.GetSortNum());
    EXPECT_EQ(7, b.GetUserId());
    ASSERT_EQ(a.HasBlobData(), b.HasBlobData());
    // The bytes are compared only when the source blob has any, as the presence of a blob is
    // already checked on both sides.
    if (a.HasBlobData() && a.GetBlobData()->size > 0) {
      ASSERT_EQ(a.GetBlobData()->size, b.GetBlobData()->size);
      EXPECT_EQ(0, std::memcmp(a.GetBlobData()->data, b.GetBlobData()->data, a.GetBlobData()->size));
    }
  }
  EXPECT_EQ(sizeof(blob), copy[u"Change password"].record->GetBlobData()->size);

  // The same file again: every article, nested ones included, a duplicate.
  Counts again = Upload(*other, packed, -1);
  // The second upload still counts five articles but adds none, and the tree keeps its size.
  ExpectCounts(again, 5, 0, 5);
  EXPECT_EQ(copy.size(), Tree(*other, otherDb).size());
}

// The second base already holds a class named Account with a child. Account is then counted as a
// duplicate (sum 2, uploaded 1, duplicated 1), New child is hung under the existing class id, and
// the tree ends up with three articles.
TEST_F(ArticleImportTest, ExistingClassTitleMergesChildren) {
  const int64_t account = Add(*engine, u"Account", -1, kClass);
  Add(*engine, u"New child", account, 0, u"text");
  const int64_t existing = Add(*other, u"Account", -1, kClass);
  Add(*other, u"Old child", existing, 0, u"text");
  CQorvSerializationStream packed;
  Pack(Download(*engine, -1), packed);
  Counts c = Upload(*other, packed, -1);
  ExpectCounts(c, 2, 1, 1);
  auto tree = Tree(*other, otherDb);
  EXPECT_EQ(u"Account", tree[u"New child"].parentTitle);
  EXPECT_EQ(existing, tree[u"New child"].record->GetParentId());
  EXPECT_EQ(3u, tree.size());
}

TEST_F(ArticleImportTest, EmptyParentAndParentCycle) {
  const int64_t lone = Add(*engine, u"Lone class", -1, kClass);
  // A download under a class without children gives an articles root element with no children at
  // all.
  const std::string empty = Download(*engine, lone);
  CQorvTinyXmlDoc document;
  std::u16string err;
  ASSERT_TRUE(document.ParseUtf8(empty.data(), static_cast<int32_t>(empty.size()), err));
  ASSERT_NE(nullptr, document.GetRootElement());
  EXPECT_EQ(nullptr, document.GetRootElement()->FirstChildElement());

  // Two classes made each other's parent behind the engine's back: the
  // download ends, and writes each article once.
  const int64_t a = Add(*engine, u"Cycle A", -1, kClass);
  const int64_t b = Add(*engine, u"Cycle B", a, kClass);
  // Makes b the parent of a in the table directly, while b's parent is a, so that the two form a
  // cycle.
  ASSERT_TRUE(db.ExecSql(u"UPDATE tbl_articles SET art_id=" + FromUtf8(std::to_string(b)) +
                             u" WHERE id=" + FromUtf8(std::to_string(a)),
                         err))
      << ToUtf8(err);
  const std::string xml = Download(*engine, a);
  EXPECT_NE(std::string::npos, xml.find("Cycle B"));
  // The first and the last occurrence coincide, so the cycle did not make the download write Cycle
  // A twice.
  EXPECT_EQ(xml.find("Cycle A"), xml.rfind("Cycle A"));
}

TEST_F(ArticleImportTest, CapsRefuseBeforeStoring) {
  CRobotUploadLimits limits;
  // The file cap of 64 KB is 65536 bytes, which is the number the refusals below must name.
  limits.fileBytes = 64 * 1024;
  limits.articleBytes = 4 * 1024;
  limits.depth = 8;
  other->SetUploadLimits(limits);

  // A small file that expands past the file cap.
  std::string bomb = "<?xml version=\"1.0\" encoding=\"UTF-8\"?><articles><article title=\"x\" content=\"";
  bomb += std::string(1024 * 1024, 'a');
  bomb += "\"/></articles>";
  CQorvSerializationStream packed;
  Pack(bomb, packed);
  // A megabyte of one letter packs below the file cap, so only the expanded size can trip it.
  ASSERT_LT(packed.size, 64u * 1024u);
  Counts c = Upload(*other, packed, -1);
  EXPECT_FALSE(c.ok);
  EXPECT_NE(std::u16string::npos, c.err.find(u"65536")) << ToUtf8(c.err);

  // One article above the article cap, after one that fits: nothing stored.
  std::string big = "<?xml version=\"1.0\" encoding=\"UTF-8\"?><articles>"
                    "<article title=\"small\" content=\"ok\"/><article title=\"big\" content=\"";
  // An 8 KB content exceeds the 4 KB article cap, and the error must name the offending title.
  big += std::string(8 * 1024, 'b');
  big += "\"/></articles>";
  CQorvSerializationStream packedBig;
  Pack(big, packedBig);
  c = Upload(*other, packedBig, -1);
  EXPECT_FALSE(c.ok);
  EXPECT_NE(std::u16string::npos, c.err.find(u"big")) << ToUtf8(c.err);

  // Articles nested deeper than the cap.
  std::string deep = "<articles>";
  // Ten nested levels against a depth cap of 8.
  for (int i = 0; i < 10; ++i) {
    deep += "<article title=\"level" + std::to_string(i) + "\">";
  }
  for (int i = 0; i < 10; ++i) {
    deep += "</article>";
  }
  deep += "</articles>";
  CQorvSerializationStream packedDeep;
  Pack(deep, packedDeep);
  c = Upload(*other, packedDeep, -1);
  EXPECT_FALSE(c.ok);
  EXPECT_NE(std::u16string::npos, c.err.find(u"8")) << ToUtf8(c.err);

  // A text above the file cap made of articles that each fit their own
  // cap: only the file cap can refuse it.
  std::string many;
  // Grows the text until it passes 71680 bytes, which is above 65536, while each question and
  // answer stays small.
  for (int i = 0; many.size() <= 70 * 1024; ++i) {
    many += "Q:question " + std::to_string(i) + "\nA:answer\n";
  }
  c = UploadText(*other, many, -1);
  EXPECT_FALSE(c.ok);
  EXPECT_NE(std::u16string::npos, c.err.find(u"65536")) << ToUtf8(c.err);
  // None of the refused uploads stored anything, the partly valid ones included.
  EXPECT_TRUE(Tree(*other, otherDb).empty());

  // Not an article document.
  CQorvSerializationStream packedOther;
  Pack("<?xml version=\"1.0\"?><other/>", packedOther);
  c = Upload(*other, packedOther, -1);
  EXPECT_FALSE(c.ok);
  EXPECT_EQ(u"XML format error.", c.err);

  // An article file holding no XML at all.
  CQorvSerializationStream packedText;
  Pack("Q: this is packed\nA: but it is no XML\n", packedText);
  c = Upload(*other, packedText, -1);
  EXPECT_FALSE(c.ok);
  EXPECT_EQ(u"Load XML from stream failed.", c.err);
  EXPECT_TRUE(Tree(*other, otherDb).empty());
}

// The same articles in files of each character set a declaration can name
// come out equal: the expanded bytes are read in the declared set. The
// Chinese texts are written as the bytes of each code page (worked out
// apart from the system's converter): "中文問題" and "答案", which both
// GBK and Big5 hold.
TEST_F(ArticleImportTest, DeclaredCharacterSetsComeOutEqual) {
  struct Case {
    const char* encoding;
    std::string question;  // 中文問題
    std::string answer;    // 答案
    bool utf16;
  };
  const std::string utf8Question = "\xE4\xB8\xAD\xE6\x96\x87\xE5\x95\x8F\xE9\xA1\x8C";
  const std::string utf8Answer = "\xE7\xAD\x94\xE6\xA1\x88";
  const Case cases[] = {
      {"UTF-8", utf8Question, utf8Answer, false},
      {"GBK", "\xD6\xD0\xCE\xC4\x86\x96\xEE\x7D", "\xB4\xF0\xB0\xB8", false},
      {"gb2312", "\xD6\xD0\xCE\xC4\x86\x96\xEE\x7D", "\xB4\xF0\xB0\xB8", false},
      {"BIG5", "\xA4\xA4\xA4\xE5\xB0\xDD\xC3\x44", "\xB5\xAA\xAE\xD7", false},
      {"UTF-16", utf8Question, utf8Answer, true},
  };
  const ArticlesByTitle expected{
      {u"中文問題 class", {u"", u"答案 of the class"}},
      {u"中文問題 nested", {u"中文問題 class", u"答案 nested"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.encoding);
    std::string xml = std::string("<?xml version=\"1.0\" encoding=\"") + c.encoding +
                      "\"?>\n<articles>\n<article title=\"" + c.question +
                      " class\" content=\"" + c.answer + " of the class\" attributes=\"1\">\n"
                      "<article title=\"" + c.question + " nested\" content=\"" + c.answer +
                      " nested\"/>\n</article>\n</articles>\n";
    if (c.utf16) {
      // Little-endian code units after a byte-order mark.
      std::string units = "\xFF\xFE";
      // Each UTF-16 code unit is written low byte first, then high byte.
      for (char16_t unit : FromUtf8(xml)) {
        units.push_back(static_cast<char>(unit & 0xFF));
        units.push_back(static_cast<char>(unit >> 8));
      }
      xml = units;
    }
    // Each encoding gets its own base, named after it, and the file must yield two new articles.
    EXPECT_EQ(expected, UploadToFresh(std::string("charset_") + c.encoding, xml, 2));
  }
}

// An article file declared ISO-8859-1 or windows-1252 holds the single
// bytes of those sets (here the real ones: caf\xE9 is "café"); its letters
// come out as written, none of them U+FFFD.
TEST_F(ArticleImportTest, LatinDeclarationsKeepTheirLetters) {
  const struct {
    const char* encoding;
    std::string title;
    std::string content;
    std::u16string storedTitle;
    std::u16string storedContent;
  } cases[] = {
      {"ISO-8859-1", "caf\xE9 cr\xE8me", "na\xEFve \xFC" "ber", u"caf\u00E9 cr\u00E8me",
       u"na\u00EFve \u00FCber"},
      {"windows-1252", "\x80 price", "\x93quoted\x94 \xE9t\xE9", u"\u20AC price",
       u"\u201Cquoted\u201D \u00E9t\u00E9"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.encoding);
    const std::string xml = std::string("<?xml version=\"1.0\" encoding=\"") + c.encoding +
                            "\"?>\n<articles>\n<article title=\"" + c.title + "\" content=\"" +
                            c.content + "\"/>\n</articles>\n";
    // A single root article, whose parent title is therefore empty.
    EXPECT_EQ(UploadToFresh(std::string("latin_") + c.encoding, xml, 1),
              (ArticlesByTitle{{c.storedTitle, {u"", c.storedContent}}}));
  }
}

TEST_F(ArticleImportTest, QuestionAndAnswerTexts) {
  struct Case {
    std::string name;
    std::string text;
    std::map<std::u16string, std::u16string> articles;  // title -> content
  };
  // The expected contents show the rules: line breaks between answer lines are dropped, lines
  // before the first question are skipped, the spaces around an answer are trimmed, and a question
  // without an answer keeps empty content.
  const Case cases[] = {
      {"three lines", "Q: How to log in\r\nA: Open the page\r\nand press the button\r\n",
       {{u"How to log in", u"Open the pageand press the button"}}},
      {"before the first question", "intro\nA: stray\nQ:First\nA:One\n", {{u"First", u"One"}}},
      {"all prefixes, BOM, no final line break",
       "\xEF\xBB\xBF"
       "Q\xEF\xBC\x9A" "full width\nA\xEF\xBC\x9A" "yes\n"
       "\xE9\x97\xAE:" "chinese\n\xE7\xAD\x94:" "da\n"
       "\xE9\x97\xAE\xEF\xBC\x9A" "both\n\xE7\xAD\x94\xEF\xBC\x9A" "ok\n"
       "Q:last\nA:  end  ",
       {{u"full width", u"yes"}, {u"chinese", u"da"}, {u"both", u"ok"}, {u"last", u"end"}}},
      {"ideographic spaces", "Q:\xE3\x80\x80spaced\xE3\x80\x80 out\nA:a\xE3\x80\x80" "b\n",
       {{u"spaced out", u"ab"}}},
      {"question without answer", "Q:alone\n", {{u"alone", u""}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto fresh = std::make_unique<CRobotDB>();
    std::u16string err;
    // The case's index in the array names the file, so each case starts from an empty base.
    const std::u16string path = folder.Text("text_" + std::to_string(&c - cases) + ".rbtdb");
    ASSERT_TRUE(fresh->Open(path, u"", 2, true, err)) << ToUtf8(err);
    CRobotLib lib(fresh.get());
    lib.SetWordsFolder(folder.Text("words"));
    ASSERT_TRUE(lib.Init(err));
    Counts counts = UploadText(lib, c.text, -1);
    ASSERT_TRUE(counts.ok) << ToUtf8(counts.err);
    EXPECT_EQ(static_cast<int32_t>(c.articles.size()), counts.sum);
    // Every question in a fresh base is new, so uploaded must equal sum.
    EXPECT_EQ(counts.sum, counts.uploaded);
    auto tree = Tree(lib, *fresh);
    std::map<std::u16string, std::u16string> got;
    for (const auto& [title, stored] : tree) {
      got[title] = stored.record->GetContent();
    }
    EXPECT_EQ(c.articles, got);
    fresh->Close(err);
  }
}

TEST_F(ArticleImportTest, TextUnderInternalParentAndBadEncodings) {
  const int64_t parent = Add(*other, u"Internal class", -1, kClass | kInternal);
  Counts c = UploadText(*other, "Q:one\nA:1\nQ:two\nA:2\nQ:one\nA:again\n", parent);
  // The repeated title one is the one duplicate, so three questions give two new articles.
  ExpectCounts(c, 3, 2, 1);
  auto tree = Tree(*other, otherDb);
  // An article uploaded under an internal class carries the internal flag itself.
  EXPECT_TRUE(tree[u"one"].record->HasFlag(kArticleFlagInternal));
  EXPECT_EQ(u"Internal class", tree[u"two"].parentTitle);

  // A GBK text ("问：你好" / "答：谢谢"): its first line is not UTF-8, the
  // upload fails naming it and stores nothing.
  c = UploadText(*other, "\xCE\xCA\xA3\xBA\xC4\xE3\xBA\xC3\r\n\xB4\xF0\xA3\xBA\xD0\xBB\xD0\xBB\r\n",
                 -1);
  EXPECT_FALSE(c.ok);
  // The space after the number keeps the check from matching a message about a line such as 10.
  EXPECT_NE(std::u16string::npos, c.err.find(u"Line 1 ")) << ToUtf8(c.err);
  // A bad line after good ones: still nothing stored.
  c = UploadText(*other, "Q:three\nA:3\nQ:four\nA:\xC3\x28\n", -1);
  EXPECT_FALSE(c.ok);
  EXPECT_NE(std::u16string::npos, c.err.find(u"Line 4 ")) << ToUtf8(c.err);
  // The failed uploads left the tree at its size from the first upload.
  EXPECT_EQ(tree.size(), Tree(*other, otherDb).size());

  int32_t length = 0;
  // On a match, length receives the prefix's length, here 2; the check is case-sensitive, and a
  // text shorter than the prefix does not match.
  EXPECT_TRUE(CRobotLib::StartsWithPrefix(u"Q:x", u"Q:", length));
  EXPECT_EQ(2, length);
  EXPECT_FALSE(CRobotLib::StartsWithPrefix(u"q:x", u"Q:", length));
  EXPECT_FALSE(CRobotLib::StartsWithPrefix(u"Q", u"Q:", length));
}

TEST_F(ArticleImportTest, LargeUploadIsStoredParsedAndSearchable) {
  // More articles than one storing batch holds: all stored, all parsed,
  // and a question finds one of the last.
  std::string text;
  // 150 questions, each with a distinct title, so none is a duplicate.
  for (int i = 0; i < 150; ++i) {
    text += "Q:topic" + std::to_string(i) + " question\nA:answer number " + std::to_string(i) +
            "\n";
  }
  Counts c = UploadText(*other, text, -1);
  ExpectCounts(c, 150, 150, 0);
  auto tree = Tree(*other, otherDb);
  ASSERT_EQ(150u, tree.size());
  for (const auto& [title, stored] : tree) {
    EXPECT_TRUE(stored.record->HasFlag(kArticleFlagParsed)) << ToUtf8(title);
  }
  CQorvArray<CArticleItem*> found;
  std::u16string err;
  // The question topic149 is the last one uploaded, so finding it shows that the final articles
  // were indexed too.
  ASSERT_TRUE(other->SelectAnswers(u"topic149 question", 10, true, found, err)) << ToUtf8(err);
  ASSERT_EQ(1, found.Count());
  EXPECT_EQ(u"topic149 question", found.GetAt(0)->GetTitle());
  // found holds item pointers, and FreeAll releases them before the array is dropped.
  found.FreeAll();
}

}  // namespace
