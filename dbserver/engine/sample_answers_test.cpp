// The sample knowledge base that ./run.sh makes, asked what a new visitor
// asks first: the shipped question-and-answer file (the staged
// SampleAnswers.txt that TamselSampleKb uploads) stored through the
// engine's upload, the shipped word lists, and each question answered by
// the engine as the database server answers a visitor.
#include <gtest/gtest.h>

#include <fstream>
#include <string>
#include <vector>

#include "dbserver/engine/engine_test_support.h"
#include "dbserver/storage/robot_additions.h"
#include "foundation/pager.h"
#include "foundation/stream.h"
#include "serverlist/robot_options.h"

namespace {

class SampleAnswersTest : public EngineTest {
protected:
  void SetUp() override {
    EngineTest::SetUp();
    RobotOptionsStart();
    g_RobotOptions->Set(COptionItem());
    engine->SetWordsFolder(FromUtf8(QORV_STAGE_WORDS_DIR));
    InitEngine();
    CQorvStream sample;
    ASSERT_TRUE(sample.LoadFromFile(FromUtf8(QORV_SAMPLE_ANSWERS_FILE)));
    int32_t sum = 0;
    int32_t uploaded = 0;
    int32_t duplicated = 0;
    std::u16string err;
    ASSERT_TRUE(engine->UploadArticlesData(sample, sum, -1, -1, uploaded, duplicated, err))
        << ToUtf8(err);
    ASSERT_GT(uploaded, 40);
    ASSERT_EQ(0, duplicated);
    CUserItem robot;
    robot.SetUsername(u"robby");
    robot.SetPassword(u"0123456789abcdef0123456789abcdef");
    robot.SetStringPurviews(u"$RBT;");
    ASSERT_TRUE(engine->AddUser(robot, err)) << ToUtf8(err);
    m_robot = robot.GetId();
  }

  // The title of the one article the robot answers the question with;
  // otherwise what it answered instead, with the best of the ranking.
  std::string AnsweredTitle(const std::u16string& question) {
    int64_t answerId = -1;
    std::u16string err;
    if (!engine->AnswerQuestion(question, answerId, -1, m_robot, -1, err)) {
      return "(failed: " + ToUtf8(err) + ")";
    }
    CTalkItem answer;
    if (!engine->ReadTalk(answer, err, answerId)) {
      return "(no answer talk: " + ToUtf8(err) + ")";
    }
    if (answer.GetAnswerType() == kAnswerTypeArticle) {
      CQorvContentItemsEx document;
      CContentItemArray items;
      std::string title = "(unreadable answer)";
      if (document.SetXmlText(answer.GetContent()) && document.ReadItemArray(items, err) &&
          items.Count() > 0) {
        title = ToUtf8(items.GetAt(0)->title);
      }
      FreeContentItemArray(items);
      return title;
    }
    return "(answer type " + std::to_string(answer.GetAnswerType()) + ": " +
           ToUtf8(answer.GetContent()) + "; ranked " + Ranking(question) + ")";
  }

  // The best articles of the search with their scores.
  std::string Ranking(const std::u16string& question) {
    CQorvArray<CArticleItem*> articles;
    CQorvPager pager;
    pager.SetCountPerPage(5);
    std::u16string err;
    std::string out;
    if (engine->SearchArticles(question, articles, pager, err)) {
      for (const CArticleItem* article : articles) {
        out += "\"" + ToUtf8(article->GetTitle()) + "\" " + std::to_string(article->GetScore()) +
               "; ";
      }
    }
    articles.FreeAll();
    return out;
  }

  int64_t m_robot = -1;
};

// What a visitor new to the site asks first, in English and in Chinese,
// each answered with the one article that tells it.
TEST_F(SampleAnswersTest, ANewVisitorsFirstQuestionsGetTheirArticle) {
  struct Case {
    std::u16string question;
    std::string title;
  };
  const std::vector<Case> cases = {
      {u"What is this site?", "What is this site?"},
      {u"What is Tamsel?", "What is Tamsel?"},
      {u"what is tamsel", "What is Tamsel?"},
      {u"Who are you?", "Who are you?"},
      {u"Who is Robby?", "Who is Robby?"},
      {u"How do I ask a question?", "How do I ask a question?"},
      {u"这个网站是什么？", "这个网站是什么？"},
      {u"Tamsel 是什么？", "Tamsel 是什么？"},
      {u"你是谁？", "你是谁？"},
      {u"Robby 是谁？", "Robby 是谁？"},
      {u"怎样提问？", "怎样提问？"},
  };

  for (const Case& c : cases) {
    EXPECT_EQ(c.title, AnsweredTitle(c.question)) << ToUtf8(c.question);
  }
}

// Every question of the sample, asked as it is written there, gets its own
// article: none is lost behind another.
TEST_F(SampleAnswersTest, EveryQuestionOfTheSampleGetsItsOwnArticle) {
  std::ifstream file(QORV_SAMPLE_ANSWERS_FILE);
  std::string line;
  int asked = 0;
  while (std::getline(file, line)) {
    for (const std::string prefix : {"Q:", "问："}) {
      if (line.rfind(prefix, 0) == 0) {
        std::string question = line.substr(prefix.size());
        question.erase(0, question.find_first_not_of(' '));
        EXPECT_EQ(question, AnsweredTitle(FromUtf8(question)));
        ++asked;
      }
    }
  }
  EXPECT_GT(asked, 40);
}

}  // namespace
