// The question road under a hard stop: the real program killed (SIGKILL)
// while visitors ask concurrently.
#include <gtest/gtest.h>
#include <signal.h>

#include <atomic>
#include <chrono>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "dbserver/commands/db_server_test_support.h"
#include "foundation/content_items.h"

using DbServerTest::RunningServerTest;

namespace {

class TalkCommandsTest : public RunningServerTest {};

}  // namespace

// Eight visitors ask questions at once (the question talk, then the answer
// written by the engine); the program is killed while they do. Every talk
// it acknowledged is in the knowledge base afterwards, with the answered
// bit of every question whose answer was acknowledged, and the file passes
// the integrity check.
TEST_F(TalkCommandsTest, AKilledServerKeepsEveryAcknowledgedTalk) {
  std::u16string message;
  CArticleItem article;
  article.SetTitle(u"How do I reset my password");
  article.SetContent(u"Open the profile page and choose change password.");
  ASSERT_TRUE(admin.AddArticle(article, message)) << ToUtf8(message);
  CUserItem robot;
  robot.SetUsername(u"robot");
  robot.SetPassword(DbServerTest::Digest(u"robot-pass"));
  robot.SetStringPurviews(u"$RBT;");
  ASSERT_TRUE(admin.AddUser(robot, message)) << ToUtf8(message);
  admin.Shutdown();

  std::mutex lock;
  // Acknowledged talks: id -> whether it is a question whose answer was
  // acknowledged too.
  std::map<int64_t, bool> acknowledged;
  std::atomic<bool> stop{false};
  std::vector<std::thread> visitors;
  for (int v = 0; v < 8; ++v) {
    visitors.emplace_back([&, v] {
      CRobotSocketClient client;
      DbServerTest::Account(client, server, u"admin", u"admin-pass");
      std::u16string text;
      for (int i = 0; !stop.load(); ++i) {
        CTalkItem question;
        question.SetFromId(1);
        question.SetToId(robot.GetId());
        question.SetContent(FromUtf8("reset password " + std::to_string(v) + "/" +
                                     std::to_string(i)));
        question.SetAnswerType(kAnswerTypeQuestion);
        if (!client.AddTalk(false, question, text)) {
          break;
        }
        {
          std::lock_guard<std::mutex> hold(lock);
          acknowledged[question.GetId()] = false;
        }
        int64_t answer = -1;
        if (!client.AskAndWriteAnswers(u"reset password", question.GetId(), robot.GetId(), 1,
                                       answer, text) ||
            answer == -1) {
          break;
        }
        std::lock_guard<std::mutex> hold(lock);
        acknowledged[question.GetId()] = true;
        acknowledged[answer] = false;
      }
      client.Shutdown();
    });
  }
  // The kill comes while the visitors are busy: once enough talks have
  // been acknowledged (a loaded machine may take seconds for the logins).
  qorv_test::WaitUntil([&] {
    std::lock_guard<std::mutex> hold(lock);
    return acknowledged.size() >= 80;
  }, 60000);
  server.Kill();
  stop.store(true);
  for (std::thread& visitor : visitors) {
    visitor.join();
  }
  ASSERT_GE(acknowledged.size(), 20u);

  CRobotDB db;
  std::u16string error;
  ASSERT_TRUE(db.Open(FromUtf8(server.KnowledgeBase()), u"", 2, false, error)) << ToUtf8(error);
  {
    CQorvSqliteStmt check(db);
    ASSERT_TRUE(db.Prepare(u"PRAGMA integrity_check", &check, error)) << ToUtf8(error);
    ASSERT_EQ(check.Step(), CQorvSqlStmt::kStepRow);
    EXPECT_EQ(check.ColumnText(0), u"ok");
  }
  int lost = 0;
  for (const auto& [id, answeredQuestion] : acknowledged) {
    CTalkItem talk;
    if (!db.ReadTalk(talk, id, error)) {
      ++lost;
      continue;
    }
    if (answeredQuestion) {
      EXPECT_TRUE(talk.GetAttributes() & (int64_t{1} << kTalkFlagAnswered)) << id;
    }
  }
  EXPECT_EQ(0, lost) << "of " << acknowledged.size();
  db.Close(error);
  // The fixture's own stop finds the program running again.
  ASSERT_TRUE(server.Start()) << server.Log();
}
