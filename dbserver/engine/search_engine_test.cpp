#include "dbserver/engine/search_engine.h"

#include <gtest/gtest.h>

#include <random>
#include <thread>

#include "dbserver/engine/engine_test_support.h"

namespace {

using Table = std::map<std::u16string, double>;

void ExpectTable(const Table& expected, const CQorvKeywordsMap& keywords, const std::string& what) {
  Table actual = KeywordTable(keywords);
  ASSERT_EQ(expected.size(), actual.size()) << what;
  for (const auto& [key, weight] : expected) {
    auto found = actual.find(key);
    ASSERT_NE(found, actual.end()) << what << ": missing " << ToUtf8(key);
    EXPECT_NEAR(weight, found->second, 1e-9) << what << ": " << ToUtf8(key);
  }
}

class SearchEngineTest : public EngineTest {
protected:
  // The word lists of the extraction table.
  void WriteTableLists() {
    Words("chs", "words.txt", {"今天", "天气"});
    Words("chs", "ignore_words.txt", {"吗", "？"});
    Words("enu", "words.txt", {"apple"});
    Words("enu", "ignore_words.txt", {"?"});
    Words("enu", "similar_words.txt", {"car=auto"});
    InitEngine();
  }
};

TEST(SearchEngineClassesTest, BoundaryAndWordClasses) {
  // Boundaries: the ends, white space, digits, listed punctuation, above 0x80.
  for (char16_t c : {u'\0', u'\t', u'\n', u'\r', u' ', u'0', u'9', u'!', u'#', u'%', u')', u'+',
                     u'/', u':', u'@', u'[', u']', u'^', u'`', u'{', u'}', u'~', u'\x81',
                     u'天'}) {
    EXPECT_TRUE(CQorvSearchEngine::IsBoundaryChar(c)) << static_cast<int>(c);
  }
  // Not boundaries: letters, $ * \ _ | DEL, 0x80 and the other controls.
  for (char16_t c : {u'a', u'Z', u'$', u'*', u'\\', u'_', u'|', u'\x7F', u'\x80', u'\x01',
                     u'\x0B', u'\x1F'}) {
    EXPECT_FALSE(CQorvSearchEngine::IsBoundaryChar(c)) << static_cast<int>(c);
  }
  EXPECT_TRUE(CQorvSearchEngine::IsLetterWord(u"e-mail_x"));
  EXPECT_FALSE(CQorvSearchEngine::IsLetterWord(u""));
  EXPECT_FALSE(CQorvSearchEngine::IsLetterWord(u"a1"));
  EXPECT_TRUE(CQorvSearchEngine::IsDigitWord(u"2024"));
  EXPECT_FALSE(CQorvSearchEngine::IsDigitWord(u"20-24"));
  EXPECT_TRUE(CQorvSearchEngine::IsAlnumWord(u"abc123"));
  EXPECT_FALSE(CQorvSearchEngine::IsAlnumWord(u"a-b"));
}

// The extraction rules on hand-computed cases. F = 1. Lists: chs words
// 今天 天气, ignore 吗 ？ and ?, enu word apple, similar car=auto.
TEST_F(SearchEngineTest, ExtractionTable) {
  WriteTableLists();
  struct Case {
    const char* name;
    std::u16string text;
    bool html, single, segment, whole, similar;
    Table expected;
  };
  const bool Q = true;  // the question's option set: single, segment, whole, similar
  std::vector<Case> cases = {
      // "," 0.01; whole "hello,world" 0.2 x 121; hello and world 0.1 x 25 x 0.5.
      {"hello world", u"hello, world", false, Q, Q, Q, Q,
       {{u",", 0.01}, {u"hello,world", 24.2}, {u"hello", 1.25}, {u"world", 1.25}}},
      // Letters touching digits: no segment keyword at all.
      {"abc123", u"abc123", false, Q, Q, Q, Q, {{u"abc123", 7.2}}},
      // Whole 0.2 x 16 = 3.2, then the digit word 0.1 x 16 x 0.5 = 0.8 adds a tenth.
      {"2024", u"2024", false, Q, Q, Q, Q, {{u"2024", 3.28}}},
      {"x2024", u"x2024", false, Q, Q, Q, Q, {{u"x2024", 5.0}}},
      // Single characters 0.01 (天 twice: + 0.001), ignore characters
      // skipped, whole 0.2 x 25 = 5, words 0.1 x 4 x 1.
      {"chinese", u"今天天气好吗？", false, Q, Q, Q, Q,
       {{u"今", 0.01}, {u"天", 0.011}, {u"气", 0.01}, {u"好", 0.01}, {u"今天天气好", 5.0},
        {u"今天", 0.4}, {u"天气", 0.4}}},
      // "-" single 0.01; whole 1.8 + a tenth of the letter word 0.45; a, b 0.05.
      {"a-b", u"a-b", false, Q, Q, Q, Q,
       {{u"-", 0.01}, {u"a-b", 1.845}, {u"a", 0.05}, {u"b", 0.05}}},
      // A repeated word gains a tenth: 0.2 + 0.02.
      {"repeat", u"go go", false, Q, Q, Q, Q, {{u"gogo", 3.2}, {u"go", 0.22}}},
      // English next to Chinese stands alone; capitals lowered; "?" ignored.
      {"mixed", u"Apple手机?", false, Q, Q, Q, Q,
       {{u"手", 0.01}, {u"机", 0.01}, {u"apple手机", 0.2 * 49}, {u"apple", 2.5}}},
      // Similar words: car is a standard word (K 1): 1.8 + 0.09; auto 0.05 x 16.
      {"similar", u"car", false, Q, Q, Q, Q, {{u"car", 1.89}, {u"auto", 0.8}}},
      {"similar off", u"car", false, Q, Q, Q, false, {{u"car", 1.89}}},
      // HTML with tags: text nodes joined without separator.
      {"html tags", u"<b>ab</b> cd", true, Q, Q, false, false, {{u"ab", 0.2}, {u"cd", 0.2}}},
      // HTML option on a text without tags: scanned as it is.
      {"html no tag", u"a&b", true, Q, Q, false, false,
       {{u"&", 0.01}, {u"a", 0.05}, {u"b", 0.05}}},
      // Whole text only: the normalised form.
      {"whole only", u"Hello World?", false, false, false, Q, false, {{u"helloworld", 20.0}}},
      {"empty", u"", false, Q, Q, Q, Q, {}},
  };
  for (const Case& c : cases) {
    CQorvKeywordsMap keywords;
    keywords.Add(u"stale", false, 1, 0);
    ASSERT_TRUE(engine->ExtractKeywords(c.html, c.single, c.segment, c.whole, c.similar, c.text,
                                        1, keywords, false))
        << c.name;
    ExpectTable(c.expected, keywords, c.name);
  }
}

TEST_F(SearchEngineTest, FactorScalesAndAppendKeeps) {
  WriteTableLists();
  CQorvKeywordsMap keywords;
  keywords.Add(u"kept", false, 1, 0);
  ASSERT_TRUE(engine->ExtractKeywords(false, true, true, true, false, u"今天", 5, keywords, true));
  // 今 and 天 0.05; whole 0.2 x 4 x 5 = 4, plus a tenth of the word 0.1 x 4 x 5 = 2.
  ExpectTable({{u"kept", 1}, {u"今", 0.05}, {u"天", 0.05}, {u"今天", 4.2}}, keywords, "factor 5");
}

TEST_F(SearchEngineTest, UserWordsWeighTwiceAndWidenTheWindow) {
  WriteTableLists();
  AddWord(u"Pear");
  std::u16string longWord = u"abcdefghijklmnopqrst";  // 20 letters: beyond 16
  CQorvKeywordsMap keywords;
  ASSERT_TRUE(engine->ExtractKeywords(false, false, true, false, false, longWord, 1, keywords,
                                      false));
  EXPECT_EQ(0, keywords.Count()) << "a 20-letter stretch is outside the window of 16";

  ASSERT_TRUE(engine->ExtractKeywords(false, false, true, false, false, u"apple pear", 1,
                                      keywords, false));
  // Standard word 0.1 x 25 x 1; user word (found ignoring case) 0.1 x 16 x 2.
  ExpectTable({{u"apple", 2.5}, {u"pear", 3.2}}, keywords, "user word");

  AddWord(longWord);
  ASSERT_TRUE(engine->ExtractKeywords(false, false, true, false, false, longWord, 1, keywords,
                                      false));
  ExpectTable({{longWord, 0.1 * 400 * 2}}, keywords, "long user word");
}

TEST_F(SearchEngineTest, KeywordsToTextDropsIgnoreCharactersAndCase) {
  WriteTableLists();
  std::u16string out;
  EXPECT_TRUE(engine->KeywordsToText(false, u"How To Login?", out));
  EXPECT_EQ(u"howtologin", out);
  EXPECT_TRUE(engine->KeywordsToText(false, u"今天吗？", out));
  EXPECT_EQ(u"今天", out);
  // Nothing but ignore characters: the text itself.
  EXPECT_TRUE(engine->KeywordsToText(false, u"？吗", out));
  EXPECT_EQ(u"？吗", out);
}

TEST_F(SearchEngineTest, NoWordFilesLeaveOnlyTheBuiltInIgnoreWords) {
  InitEngine();
  EXPECT_EQ(0, engine->GetStandardWordCount());
  EXPECT_EQ(5, engine->GetIgnoreWordCount());
  for (const char16_t* c : {u"\r", u"\n", u"\t", u" ", u";"}) {
    EXPECT_TRUE(engine->IsIgnoreWord(c));
  }
  EXPECT_EQ(0, engine->GetSimilarWordSetCount());
}

TEST_F(SearchEngineTest, WordFileFormats) {
  // UTF-16LE with a byte-order mark, CR LF line ends, a comment, a blank
  // line, blanks around a word, and a word repeated in other letter case.
  std::string utf16 = "\xFF\xFE";
  for (char16_t c : std::u16string(u";;; comment\r\n  Alpha \r\n\r\nbeta\r\nALPHA\r\n伽马射线\r\n")) {
    utf16.push_back(static_cast<char>(c & 0xFF));
    utf16.push_back(static_cast<char>(c >> 8));
  }
  std::filesystem::create_directories(folder.Bytes("words/chs"));
  {
    std::ofstream out(folder.Bytes("words/chs/words.txt"), std::ios::binary);
    out << utf16;
  }
  // UTF-8 without a mark, lone CR line ends.
  std::filesystem::create_directories(folder.Bytes("words/enu"));
  {
    std::ofstream out(folder.Bytes("words/enu/words.txt"), std::ios::binary);
    out << "gamma\rdelta-x\r";
  }
  InitEngine();
  EXPECT_EQ(5, engine->GetStandardWordCount());
  for (const char16_t* word : {u"alpha", u"Beta", u"伽马射线", u"gamma", u"delta-x"}) {
    EXPECT_TRUE(engine->IsStandardWord(word)) << ToUtf8(word);
  }
  EXPECT_FALSE(engine->IsStandardWord(u";;; comment"));
}

TEST_F(SearchEngineTest, SimilarWordPairs) {
  Words("enu", "similar_words.txt", {"car=auto", "car =vehicle", "empty=", "=none", "automobile=car"});
  InitEngine();
  std::vector<std::u16string> similar;
  // Both directions; the reverse of automobile=car joins the set of car.
  ASSERT_TRUE(engine->GetSimilarWords(u"car", similar));
  std::sort(similar.begin(), similar.end());
  EXPECT_EQ((std::vector<std::u16string>{u"auto", u"automobile"}), similar);
  ASSERT_TRUE(engine->GetSimilarWords(u"auto", similar));
  EXPECT_EQ(std::vector<std::u16string>{u"car"}, similar);
  // The key keeps its blank: "car " is a word of its own.
  ASSERT_TRUE(engine->GetSimilarWords(u"car ", similar));
  EXPECT_EQ(std::vector<std::u16string>{u"vehicle"}, similar);
  // An empty side adds nothing.
  EXPECT_FALSE(engine->GetSimilarWords(u"empty", similar));
  EXPECT_FALSE(engine->GetSimilarWords(u"none", similar));
  for (const char16_t* word : {u"car", u"auto", u"automobile", u"vehicle"}) {
    EXPECT_TRUE(engine->IsStandardWord(word)) << ToUtf8(word);
  }
}

// Extraction on several threads while user words come and go: a text that
// does not touch the changing words extracts the same as on one thread.
TEST_F(SearchEngineTest, ExtractionWhileUserWordsChange) {
  WriteTableLists();
  const std::u16string text = u"今天天气好吗？ hello, world 2024";
  CQorvKeywordsMap reference;
  ASSERT_TRUE(engine->ExtractKeywords(false, true, true, true, true, text, 1, reference, false));
  Table expected = KeywordTable(reference);
  std::atomic<bool> done{false};
  std::thread writer([&] {
    for (int i = 0; i < 30; ++i) {
      int64_t id = AddWord(u"zzword" + FromUtf8(std::to_string(i)));
      CQorvArray<int64_t> ids;
      std::u16string err;
      EXPECT_TRUE(engine->DeleteWords(Ids(ids, {id}), err)) << ToUtf8(err);
    }
    done = true;
  });
  std::vector<std::thread> readers;
  std::atomic<int> mismatches{0};
  for (int t = 0; t < 4; ++t) {
    readers.emplace_back([&] {
      do {
        CQorvKeywordsMap keywords;
        engine->ExtractKeywords(false, true, true, true, true, text, 1, keywords, false);
        if (KeywordTable(keywords) != expected) {
          ++mismatches;
        }
      } while (!done);
    });
  }
  writer.join();
  for (std::thread& reader : readers) {
    reader.join();
  }
  EXPECT_EQ(0, mismatches.load());
}

// The word lists the build makes from the packaged dictionaries.
TEST_F(SearchEngineTest, ShippedWordLists) {
  engine->SetWordsFolder(FromUtf8(QORV_STAGE_WORDS_DIR));
  InitEngine();
  EXPECT_GT(engine->GetStandardWordCount(), 150000);
  EXPECT_GT(engine->GetIgnoreWordCount(), 50);
  EXPECT_TRUE(engine->IsStandardWord(u"天气"));
  EXPECT_TRUE(engine->IsStandardWord(u"password"));
  EXPECT_FALSE(engine->IsStandardWord(u"the")) << "stop words stay out of the standard words";
  EXPECT_TRUE(engine->IsIgnoreWord(u"，"));
  EXPECT_TRUE(engine->IsIgnoreWord(u"?"));
  CQorvKeywordsMap keywords;
  ASSERT_TRUE(engine->ExtractKeywords(false, true, true, true, true, u"怎么修改我的密码？", 1,
                                      keywords, false));
  double weight = 0;
  EXPECT_TRUE(keywords.Find(u"密码", weight));
  EXPECT_TRUE(keywords.Find(u"修改", weight));
  EXPECT_TRUE(keywords.Find(u"口令", weight)) << "similar word of 密码";
  EXPECT_FALSE(keywords.Find(u"？", weight));
  EXPECT_FALSE(keywords.Find(u"的", weight));
}

}  // namespace

namespace {

// The segment pass against the rule applied literally: IsKeyword on every
// stretch of every length up to the window, on random mixed texts with
// standard, user and one-character words. The extractor's length filters
// and run tables must change nothing.
TEST_F(SearchEngineTest, SegmentPassEqualsTheRuleOnRandomTexts) {
  Words("chs", "words.txt", {"今天", "天气", "天气预报", "好", "a-b", "x_y", "Ab1"});
  Words("enu", "words.txt", {"ab", "abc", "b2", "12", "今a"});
  InitEngine();
  AddWord(u"Bc");
  AddWord(u"气预");
  AddWord(u"9");
  const std::u16string alphabet = u"aAbBcx_y-129 ,.今天气预报好？\t";
  std::mt19937 random(3);
  std::uniform_int_distribution<size_t> pick(0, alphabet.size() - 1);
  std::uniform_int_distribution<int> length(0, 40);
  for (int round = 0; round < 400; ++round) {
    std::u16string text;
    for (int n = length(random); n > 0; --n) {
      text.push_back(alphabet[pick(random)]);
    }
    CQorvKeywordsMap fast;
    ASSERT_TRUE(engine->ExtractKeywords(false, false, true, false, false, text, 1, fast, false));
    CQorvKeywordsMap literal;
    for (size_t i = 0; i < text.size(); ++i) {
      for (size_t l = std::min<size_t>(CQorvSearchEngine::kMinWindow, text.size() - i); l >= 1;
           --l) {
        char16_t previous = i == 0 ? u'\0' : text[i - 1];
        char16_t next = i + l < text.size() ? text[i + l] : u'\0';
        double kind = 0;
        if (engine->IsKeyword(previous, std::u16string_view(text).substr(i, l), kind, next)) {
          literal.Add(text.substr(i, l), true, 0.1 * l * l * kind, 0.1);
        }
      }
    }
    Table expected = KeywordTable(literal);
    Table actual = KeywordTable(fast);
    ASSERT_EQ(expected.size(), actual.size()) << ToUtf8(text);
    for (const auto& [key, weight] : expected) {
      ASSERT_EQ(1u, actual.count(key)) << ToUtf8(text) << " lacks " << ToUtf8(key);
      EXPECT_NEAR(weight, actual[key], 1e-9) << ToUtf8(text) << ": " << ToUtf8(key);
    }
  }
}

}  // namespace
