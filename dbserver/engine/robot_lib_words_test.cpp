/*
 * Checks how the engine's word list behaves through add, rename and delete. User-word lookups
 * ignore case, while dictionary lookups do not. The longest-word length follows every change,
 * words of any length are found by keyword extraction, and stored words come back after a reload.
 * The fixture's helpers wrap ReadWord/UpdateWord, DeleteWords and FindDictionaryWord, and they
 * fail the running test on any error text, so each test reads as a run of word edits followed by
 * checks.
 */
#include <gtest/gtest.h>

#include "dbserver/engine/engine_test_support.h"
#include "foundation/pager.h"

namespace {

class RobotLibWordsTest : public EngineTest {
protected:
  // The base fixture's setup runs before InitEngine, so every test starts with an initialised
  // engine.
  void SetUp() override {
    EngineTest::SetUp();
    InitEngine();
  }

  // Reads the stored item by id, replaces only its text and writes it back, so the hint and other
  // fields stay with the word. It returns the update's result so callers can ASSERT on it.
  bool Rename(int64_t id, const std::u16string& text) {
    CQorvWordItem word;
    std::u16string err;
    EXPECT_TRUE(engine->ReadWord(word, err, id)) << ToUtf8(err);
    word.SetWord(text);
    bool done = engine->UpdateWord(word, err);
    EXPECT_TRUE(done) << ToUtf8(err);
    return done;
  }

  // Ids fills the array from the list, so one call can delete several words at once.
  bool Delete(std::initializer_list<int64_t> list) {
    CQorvArray<int64_t> ids;
    std::u16string err;
    bool done = engine->DeleteWords(Ids(ids, list), err);
    EXPECT_TRUE(done) << ToUtf8(err);
    return done;
  }

  bool InDictionary(const std::u16string& text) {
    CQorvWordItem word;
    return engine->FindDictionaryWord(text, word);
  }
};

// IsUserWord matches "apple" and "APPLE" against "Apple", while FindDictionaryWord needs the exact
// case. Deleting the only word drops the longest length from 5 back to 0.
TEST_F(RobotLibWordsTest, UserWordsIgnoreCaseTheDictionaryDoesNot) {
  int64_t id = AddWord(u"Apple", u"a fruit");
  EXPECT_TRUE(engine->IsUserWord(u"apple"));
  EXPECT_TRUE(engine->IsUserWord(u"APPLE"));
  EXPECT_TRUE(InDictionary(u"Apple"));
  EXPECT_FALSE(InDictionary(u"apple"));
  CQorvWordItem word;
  ASSERT_TRUE(engine->FindDictionaryWord(u"Apple", word));
  EXPECT_EQ(u"a fruit", word.GetHint());
  EXPECT_EQ(5, engine->GetLongestWordLength());
  Delete({id});
  EXPECT_FALSE(engine->IsUserWord(u"apple"));
  EXPECT_FALSE(InDictionary(u"Apple"));
  EXPECT_EQ(0, engine->GetLongestWordLength());
}

// A default item has empty text and is refused without changing the count. The second "twice" sets
// duplicated and leaves the count at 1.
TEST_F(RobotLibWordsTest, EmptyAndDuplicateWordsAreRefused) {
  CQorvWordItem word;
  bool duplicated = false;
  std::u16string err;
  EXPECT_FALSE(engine->AddWord(word, duplicated, err));
  EXPECT_EQ(u"The word can't be empty.", err);
  EXPECT_EQ(0, engine->GetDictionaryWordCount());
  AddWord(u"twice");
  word.SetWord(u"twice");
  EXPECT_FALSE(engine->AddWord(word, duplicated, err));
  EXPECT_TRUE(duplicated);
  EXPECT_EQ(1, engine->GetDictionaryWordCount());
}

// A rename changes the longest word both ways, and a word renamed beyond
// the extraction window is found at once.
TEST_F(RobotLibWordsTest, RenameMovesTheLongestWordAndTheWindow) {
  int64_t longWord = AddWord(u"abcdefghij");
  AddWord(u"xyz");
  EXPECT_EQ(10, engine->GetLongestWordLength());
  Rename(longWord, u"ab");
  EXPECT_EQ(3, engine->GetLongestWordLength());
  EXPECT_FALSE(engine->IsUserWord(u"abcdefghij"));
  EXPECT_TRUE(engine->IsUserWord(u"ab"));

  // Twenty CJK units, so both the length check and the weight count UTF-16 units.
  const std::u16string twenty = u"一二三四五六七八九十甲乙丙丁戊己庚辛壬癸";
  Rename(longWord, twenty);
  EXPECT_EQ(20, engine->GetLongestWordLength());
  CQorvKeywordsMap keywords;
  ASSERT_TRUE(engine->ExtractKeywords(false, false, true, false, false, u"请看" + twenty, 1,
                                      keywords, false));
  double weight = 0;
  EXPECT_TRUE(keywords.Find(twenty, weight));
  // A user word weighs 0.1 × length² × factor × kind, with kind 2: 0.1 × 20 × 20 × 1 × 2 = 80.
  EXPECT_NEAR(0.1 * 400 * 2, weight, 1e-9);
}

// Words longer than 255 UTF-16 units are found like short ones, whether
// added or renamed to, in Chinese text and as an ASCII phrase; a shorter
// word that shares their first two characters is still found beside them.
TEST_F(RobotLibWordsTest, WordsLongerThan255UnitsAreFound) {
  struct Case {
    const char* name;
    std::u16string word;
    std::u16string before;
    std::u16string after;
  };
  std::u16string chinese;
  // Builds 300 units that cycle through 50 consecutive ideographs from U+4E00, so the word is
  // longer than 255 and repeats its characters.
  for (int i = 0; i < 300; ++i) {
    chinese += static_cast<char16_t>(0x4E00 + i % 50);
  }
  std::u16string phrase;
  // Appends 12-unit pieces until there are at least 400 units. Thirty-four pieces give 408, and
  // dropping the trailing space leaves 407.
  while (phrase.size() < 400) {
    phrase += u"lorem ipsum ";
  }
  phrase.pop_back();
  const Case cases[] = {
      {"300 Chinese units", chinese, u"请看", u"。"},
      {"400-unit phrase", phrase, u"see ", u"."},
  };
  // A three-unit word cut from the start of the Chinese case, so the long word shares its opening
  // pair with a shorter list word.
  int64_t shortId = AddWord(chinese.substr(0, 3));
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    int64_t id = AddWord(c.word);
    CQorvKeywordsMap keywords;
    // Segmentation only, with factor 1; the map is replaced on each call because append is false.
    ASSERT_TRUE(engine->ExtractKeywords(false, false, true, false, false,
                                        c.before + c.word + c.after, 1, keywords, false));
    double weight = 0;
    const double length = static_cast<double>(c.word.size());
    EXPECT_TRUE(keywords.Find(c.word, weight));
    EXPECT_NEAR(0.1 * length * length * 2, weight, 1e-6);
    // Only the Chinese case contains the short word, so this check holds trivially for the phrase.
    EXPECT_TRUE(keywords.Contains(chinese.substr(0, 3)) || c.word != chinese);
    // Renamed to a word one unit longer: the new word is found, the old
    // one no more.
    ASSERT_TRUE(Rename(id, c.word + u"z"));
    ASSERT_TRUE(engine->ExtractKeywords(false, false, true, false, false,
                                        c.before + c.word + u"z" + c.after, 1, keywords, false));
    EXPECT_TRUE(keywords.Contains(c.word + u"z"));
    EXPECT_FALSE(keywords.Contains(c.word));
  }
  Delete({shortId});
}

// "Apple" and "apple" are two dictionary words but one user word: removing
// one keeps the other a user word.
TEST_F(RobotLibWordsTest, CaseVariantsShareTheUserWord) {
  int64_t upper = AddWord(u"Apple");
  int64_t lower = AddWord(u"apple");
  Delete({upper});
  EXPECT_TRUE(engine->IsUserWord(u"apple"));
  EXPECT_TRUE(InDictionary(u"apple"));
  EXPECT_FALSE(InDictionary(u"Apple"));
  int64_t again = AddWord(u"APPLE");
  // Renaming the third case variant away must not remove the shared user word, because "apple" is
  // still a dictionary word.
  Rename(again, u"banana");
  EXPECT_TRUE(engine->IsUserWord(u"apple"));
  EXPECT_TRUE(engine->IsUserWord(u"banana"));
  Delete({lower});
  EXPECT_FALSE(engine->IsUserWord(u"apple"));
  // Only "banana" is left as a user word.
  EXPECT_EQ(1, engine->GetUserWordCount());
}

TEST_F(RobotLibWordsTest, ReloadReadsTheStoredWords) {
  AddWord(u"Stored");
  AddWord(u"词语");
  // A second CRobotLib over the same database and words folder, whose Init has to rebuild the user
  // words and the dictionary from storage.
  CRobotLib fresh(&db);
  fresh.SetWordsFolder(folder.Text("words"));
  std::u16string err;
  ASSERT_TRUE(fresh.Init(err)) << ToUtf8(err);
  EXPECT_EQ(2, fresh.GetUserWordCount());
  EXPECT_TRUE(fresh.IsUserWord(u"stored"));
  CQorvWordItem word;
  EXPECT_TRUE(fresh.FindDictionaryWord(u"Stored", word));
  // The length counts UTF-16 units: "Stored" has 6 and "词语" has 2.
  EXPECT_EQ(6, fresh.GetLongestWordLength());
}

// Questions keep matching while the word that indexed an article is added,
// renamed and deleted, and after the article itself is deleted a question
// with that word still succeeds.
TEST_F(RobotLibWordsTest, QuestionsKeepMatchingWhileTheWordChanges) {
  // InitEngine runs again after Words, so the engine starts from the word list that call sets up
  // before any article is added.
  Words("chs", "words.txt", {"登录"});
  InitEngine();
  AddWord(u"登录");
  int64_t article = AddArticle(u"如何登录系统", u"点击登录按钮");
  int64_t other = AddArticle(u"帮助", u"登录以后可以提问");
  // An article matches only if it is scored at all and its score is above 0.5.
  auto matches = [&](const std::u16string& question) {
    std::map<int64_t, double> scores = Scores(question);
    return scores.count(article) != 0 && scores[article] > 0.5;
  };
  EXPECT_TRUE(matches(u"怎么登录"));
  int64_t word = 0;
  {
    CQorvArray<CQorvWordItem*> words;
    CQorvPager pager;
    std::u16string err;
    // An empty filter pages all stored words. Exactly one is expected, the one AddWord stored;
    // FreeAll then releases the items the array holds.
    ASSERT_TRUE(db.GetWords(u"", pager, words, err));
    ASSERT_EQ(1, words.Count());
    word = words.GetAt(0)->GetId();
    words.FreeAll();
  }
  Rename(word, u"登陆");
  EXPECT_TRUE(matches(u"怎么登录")) << "the index still holds the old word";
  Delete({word});
  EXPECT_TRUE(matches(u"怎么登录"));

  CQorvArray<int64_t> ids;
  std::u16string err;
  // Once the article is deleted, the same question must no longer score it, while the other
  // article holding the word still does.
  ASSERT_TRUE(engine->DeleteArticles(Ids(ids, {article}), err)) << ToUtf8(err);
  std::map<int64_t, double> scores = Scores(u"怎么登录");
  EXPECT_EQ(0u, scores.count(article)) << "no cached score names the deleted article";
  EXPECT_EQ(1u, scores.count(other));
}

}  // namespace
