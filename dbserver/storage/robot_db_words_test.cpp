/*
 * Tests the word dictionary in CRobotDB against a real database from the RobotDbTest fixture.
 * Helpers add a word and return its id, run GetWords and return only the words of one page along
 * with the pager's total, and build the expected html hint with the same parser the storage code
 * uses. The cases cover duplicate and refused words, reading, updating and deleting, LIKE search
 * with literal wildcards, paging, loading keyword maps and word item maps, and a count that fails
 * after a successful row read.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "dbserver/storage/count_fault_test_support.h"
#include "dbserver/storage/html_parser.h"
#include "dbserver/storage/robot_db.h"
#include "dbserver/storage/robot_db_test_support.h"

namespace {

class RobotDbWordsTest : public RobotDbTest {
protected:
  // A failed add is recorded as a test failure but still returns whatever id the item holds.
  int64_t AddWord(const std::u16string& text, const std::u16string& hint = u"",
                  const std::u16string& url = u"") {
    CQorvWordItem word;
    word.SetWord(text);
    word.SetHint(hint);
    word.SetUrl(url);
    bool duplicated = false;
    std::u16string err;
    EXPECT_TRUE(db.AddWord(true, word, duplicated, err)) << ToUtf8(err);
    return word.GetId();
  }

  // The page index starts at 0; a page size of 0 returns every match, as the seven-word search
  // shows.
  std::vector<std::u16string> Find(const std::u16string& search, int32_t page = 0,
                                   int32_t perPage = 0, int32_t* sum = nullptr) {
    CQorvPager pager;
    pager.SetPageIndex(page);
    pager.SetCountPerPage(perPage);
    CQorvArray<CQorvWordItem*> words;
    std::u16string err;
    EXPECT_TRUE(db.GetWords(search, pager, words, err)) << ToUtf8(err);
    std::vector<std::u16string> out;
    for (CQorvWordItem* word : words) {
      out.push_back(word->GetWord());
    }
    // The array owns the items, so they are freed once their words have been copied out.
    words.FreeAll();
    if (sum != nullptr) {
      *sum = pager.GetSumCount();
    }
    return out;
  }

  // Builds the same form UpdateHtmlHint stores, so expectations do not repeat the parser's html.
  static std::u16string TipsOf(const std::u16string& hint) {
    CQorvHtmlParser parser;
    std::u16string html;
    EXPECT_TRUE(parser.MakeTipsHtml(hint, html));
    return html;
  }
};

}  // namespace

TEST_F(RobotDbWordsTest, AddWordDuplicatesAndEmptyWords) {
  int64_t first = AddWord(u"Robot", u"a machine");
  // A fresh database hands out 1 as the first id.
  EXPECT_EQ(1, first);

  CQorvWordItem same;
  same.SetWord(u"Robot");
  bool duplicated = false;
  std::u16string err;
  EXPECT_FALSE(db.AddWord(true, same, duplicated, err));
  EXPECT_TRUE(duplicated);
  EXPECT_EQ(first, same.GetId());
  EXPECT_EQ(u"The record of words where word equals to \"Robot\" already exist.", err);
  // A duplicate must not leave the add's own transaction open.
  EXPECT_FALSE(db.GetConnectionLock().IsTransactionOpen());

  // Other letter case: a word of its own.
  EXPECT_EQ(2, AddWord(u"robot"));

  // An empty word stores nothing and leaves the record as it was.
  CQorvWordItem empty;
  empty.SetHint(u"kept");
  EXPECT_TRUE(db.AddWord(true, empty, duplicated, err));
  EXPECT_FALSE(duplicated);
  // The empty word is not stored, so the default id of -1 remains.
  EXPECT_EQ(-1, empty.GetId());
  EXPECT_EQ(u"", empty.GetHtmlHint());
  EXPECT_EQ(u"2", QueryText(db, u"SELECT count(*) FROM tbl_words"));

  // A word the storage layer would change is refused, on add and update.
  CQorvWordItem cut;
  // The explicit length of 7 keeps the embedded NUL, which a terminated literal would cut off.
  cut.SetWord(std::u16string(u"Robot\0s", 7));
  EXPECT_FALSE(db.AddWord(true, cut, duplicated, err));
  EXPECT_FALSE(duplicated);
  EXPECT_EQ(err, u"Word can't hold NUL, a lone surrogate or a leading byte-order mark.");
  CQorvWordItem stored;
  ASSERT_TRUE(db.ReadWord(stored, first, err));
  // A leading byte-order mark is refused on update as well.
  stored.SetWord(u"\uFEFFRobot");
  EXPECT_FALSE(db.UpdateWord(true, stored, err));
  EXPECT_EQ(u"2", QueryText(db, u"SELECT count(*) FROM tbl_words"));
  EXPECT_EQ(u"Robot", QueryText(db, u"SELECT word FROM tbl_words WHERE id=1"));
}

TEST_F(RobotDbWordsTest, ReadUpdateAndDelete) {
  int64_t id = AddWord(u"alpha", u"first\r\nletter's hint", u"http://a");
  CQorvWordItem word;
  // A marker value shows that ReadWord does not overwrite created.
  word.SetCreated(123.0);
  std::u16string err;
  ASSERT_TRUE(db.ReadWord(word, id, err)) << ToUtf8(err);
  EXPECT_EQ(id, word.GetId());
  EXPECT_EQ(u"alpha", word.GetWord());
  EXPECT_EQ(u"http://a", word.GetUrl());
  EXPECT_EQ(123.0, word.GetCreated());  // created is not read
  // The html hint is the tool-tip form of the hint: no raw line break.
  EXPECT_EQ(TipsOf(u"first\r\nletter's hint"), word.GetHtmlHint());
  EXPECT_EQ(std::u16string::npos, word.GetHtmlHint().find(u'\n'));
  EXPECT_NE(u"", word.GetHtmlHint());

  // An id beyond 32 bits is rejected with its full value in the message.
  EXPECT_FALSE(db.ReadWord(word, 5000000000LL, err));
  EXPECT_EQ(u"The record where id equals 5000000000 doesn't exist.", err);

  int64_t other = AddWord(u"beta");
  word.SetWord(u"gamma");
  word.SetHint(u"new hint");
  // A bit above 32 checks that attributes round-trip as a full 64-bit value.
  word.SetAttributes(int64_t{1} << 33);
  ASSERT_TRUE(db.UpdateWord(true, word, err)) << ToUtf8(err);
  EXPECT_EQ(TipsOf(u"new hint"), word.GetHtmlHint());
  CQorvWordItem read;
  ASSERT_TRUE(db.ReadWord(read, id, err));
  EXPECT_EQ(u"gamma", read.GetWord());
  EXPECT_EQ(int64_t{1} << 33, read.GetAttributes());

  // No duplicate test on update: the UNIQUE constraint refuses it.
  word.SetWord(u"beta");
  EXPECT_FALSE(db.UpdateWord(true, word, err));
  EXPECT_NE(std::u16string::npos, err.find(u"UNIQUE")) << ToUtf8(err);
  // An id without a row succeeds and changes nothing.
  CQorvWordItem ghost;
  ghost.SetId(777);
  ghost.SetWord(u"ghost");
  EXPECT_TRUE(db.UpdateWord(true, ghost, err)) << ToUtf8(err);

  CQorvArray<int64_t> ids;
  Ids(ids, {other});
  ASSERT_TRUE(db.DeleteWords(true, ids, err));
  // Only the renamed first word remains after deleting the other.
  EXPECT_EQ(std::vector<std::u16string>{u"gamma"}, Find(u""));
}

TEST_F(RobotDbWordsTest, SearchMatchesWordHintOrUrlIgnoringAsciiCase) {
  AddWord(u"cab", u"", u"");
  AddWord(u"zeta", u"has AB inside", u"");
  AddWord(u"delta", u"", u"http://x/ab");
  AddWord(u"omega", u"nothing", u"");
  AddWord(u"100%", u"percent", u"");
  AddWord(u"a_b", u"underscore", u"");
  AddWord(u"back\\slash", u"", u"");

  int32_t sum = 0;
  // "cab" matches on its word, "zeta" on its hint in capitals and "delta" on its url, returned in
  // word order; "omega" matches nothing.
  EXPECT_EQ((std::vector<std::u16string>{u"cab", u"delta", u"zeta"}), Find(u"ab", 0, 0, &sum));
  EXPECT_EQ(3, sum);
  EXPECT_EQ(7u, Find(u"").size());
  // "%", "_" and "\" typed into the search match only themselves.
  struct Case {
    const char16_t* search;
    std::vector<std::u16string> expected;
  };
  // Unescaped, "a_" would also match the "ab" in "cab", and "_" would match every word.
  const Case cases[] = {
      {u"%", {u"100%"}}, {u"_", {u"a_b"}}, {u"\\", {u"back\\slash"}},
      {u"a_", {u"a_b"}}, {u"%%", {}},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(c.expected, Find(c.search, 0, 0, &sum)) << ToUtf8(c.search);
    EXPECT_EQ(static_cast<int32_t>(c.expected.size()), sum) << ToUtf8(c.search);
  }
}

TEST_F(RobotDbWordsTest, SearchPagesInWordOrder) {
  for (const char16_t* text : {u"e", u"b", u"d", u"a", u"c"}) {
    AddWord(text);
  }
  int32_t sum = 0;
  // Sorted as a to e, page 1 of size 2 is c and d.
  EXPECT_EQ((std::vector<std::u16string>{u"c", u"d"}), Find(u"", 1, 2, &sum));
  EXPECT_EQ(5, sum);
  EXPECT_EQ(std::vector<std::u16string>{u"e"}, Find(u"", 2, 2, &sum));
  // A page past the end is empty, but the sum still counts all five words.
  EXPECT_EQ(std::vector<std::u16string>{}, Find(u"", 3, 2, &sum));
  EXPECT_EQ(5, sum);
  // Extreme page values must give an empty page rather than overflowing into a wrong offset.
  EXPECT_EQ(std::vector<std::u16string>{}, Find(u"", INT32_MAX, INT32_MAX, &sum));
}

TEST_F(RobotDbWordsTest, LoadWordsIntoKeywordMaps) {
  AddWord(u"Knowledge");
  int64_t b = AddWord(u"base");
  AddWord(u"中文词");
  CQorvKeywordsMap map;
  map.Add(u"stale", false, 1, 1);
  std::u16string err;
  ASSERT_TRUE(db.LoadAllWords(map, err)) << ToUtf8(err);
  EXPECT_EQ(3, map.Count());
  double weight = 0;
  EXPECT_TRUE(map.Find(u"knowledge", weight));
  // The lookup finds "Knowledge" through lowercase "knowledge", with weight 9 from its nine
  // letters.
  EXPECT_EQ(9.0, weight);
  EXPECT_TRUE(map.Find(u"中文词", weight));
  EXPECT_EQ(3.0, weight);
  // Loading clears the entry that was in the map beforehand.
  EXPECT_FALSE(map.Contains(u"stale"));
  map.UpdateMaxWeight();
  EXPECT_EQ(9.0, map.GetMaxWeight());

  CQorvArray<int64_t> ids;
  ASSERT_TRUE(db.LoadWordsByIds(ids, map, err));
  EXPECT_EQ(0, map.Count());
  // The missing id 999 is skipped without error.
  Ids(ids, {b, 999});
  ASSERT_TRUE(db.LoadWordsByIds(ids, map, err)) << ToUtf8(err);
  EXPECT_EQ(1, map.Count());
  EXPECT_TRUE(map.Find(u"base", weight));
  EXPECT_EQ(4.0, weight);
  // Ids that came as request text reach the SQL only as numbers.
  CQorvStrings::TextToInt64Array(u"1) OR 1=1 --", ids, u",");
  ASSERT_TRUE(db.LoadWordsByIds(ids, map, err)) << ToUtf8(err);
  EXPECT_LE(map.Count(), 1);
  EXPECT_FALSE(map.Contains(u"base"));

  // A failed load leaves the map empty.
  map.Add(u"stale", false, 1, 1);
  ASSERT_TRUE(db.Close(err));
  EXPECT_FALSE(db.LoadAllWords(map, err));
  EXPECT_EQ(0, map.Count());
}

TEST_F(RobotDbWordsTest, LoadWordItemsByWord) {
  int64_t id = AddWord(u"hint", u"<b>bold</b> and 'quote'", u"http://h");
  AddWord(u"Hint");
  std::u16string err;
  // A row emptied by an update is skipped, not fatal to the whole load.
  ASSERT_TRUE(db.ExecSql(u"INSERT INTO tbl_words(id,word) VALUES(99,'')", err)) << ToUtf8(err);
  CQorvNameObjectMap<CQorvWordItem*> words;
  ASSERT_TRUE(db.LoadWordItems(words, err)) << ToUtf8(err);
  EXPECT_EQ(2, words.Count());
  CQorvWordItem* word = words.Get(u"hint");
  ASSERT_NE(nullptr, word);
  EXPECT_EQ(id, word->GetId());
  EXPECT_EQ(u"http://h", word->GetUrl());
  // LoadWordItems reads through kWordColumns, so created is filled here, unlike in ReadWord.
  EXPECT_GT(word->GetCreated(), 0);
  EXPECT_EQ(TipsOf(u"<b>bold</b> and 'quote'"), word->GetHtmlHint());
  // The capitalised word is its own key.
  EXPECT_NE(nullptr, words.Get(u"Hint"));
}

TEST_F(RobotDbWordsTest, AFailingCountFailsTheWordList) {
  CountFailingRobotDB faulty;
  faulty.SetRetryWindow(10, 2);
  std::u16string err;
  ASSERT_TRUE(faulty.Open(folder.Text("faulty.rbtdb"), u"", 2, true, err)) << ToUtf8(err);
  CQorvWordItem word;
  word.SetWord(u"word");
  bool duplicated = false;
  ASSERT_TRUE(faulty.AddWord(true, word, duplicated, err)) << ToUtf8(err);
  // The empty search and the LIKE search each fail through the count, leaving the list empty and
  // err set.
  for (const char16_t* search : {u"", u"wo"}) {
    CQorvPager pager;
    pager.SetSumCount(99);
    CQorvArray<CQorvWordItem*> words;
    EXPECT_FALSE(faulty.GetWords(search, pager, words, err)) << ToUtf8(search);
    EXPECT_EQ(0, words.Count());
    EXPECT_NE(u"", err);
  }
  // One count statement was prepared for each of the two calls.
  EXPECT_EQ(2, faulty.countsPrepared);
}
