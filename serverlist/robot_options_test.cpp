/*
 * Tests the shared options object. One test runs the global through start, set, get and end,
 * including the repeated start and end calls. The other has one writer replace a local object's
 * options 2000 times while four readers copy them out. It checks that each copy matches one of the
 * two complete sets.
 */
#include "serverlist/robot_options.h"

#include <gtest/gtest.h>

#include <thread>
#include <vector>

namespace {

COptionItem MakeOptions(const std::u16string& robot, bool mustLogin) {
  COptionItem options;
  options.SetName(u"name of " + robot);
  options.SetDefaultRobot(robot);
  options.SetJumpHomeHtml(u"<a href=\"/\">" + robot + u"</a>");
  options.SetMustLoginBeforeAskQuestion(mustLogin);
  return options;
}

TEST(RobotOptions, StartSetGetEnd) {
  // Assumes no earlier test in this process left the global started.
  ASSERT_EQ(g_RobotOptions, nullptr);
  RobotOptionsStart();
  ASSERT_NE(g_RobotOptions, nullptr);
  COptionItemEx* first = g_RobotOptions;
  RobotOptionsStart();  // a second start keeps the object
  EXPECT_EQ(g_RobotOptions, first);

  EXPECT_EQ(g_RobotOptions->GetDefaultRobotLocked(), u"");
  EXPECT_FALSE(g_RobotOptions->GetMustLoginBeforeAskQuestionLocked());

  g_RobotOptions->Set(MakeOptions(u"robbie", true));
  EXPECT_EQ(g_RobotOptions->GetDefaultRobotLocked(), u"robbie");
  EXPECT_TRUE(g_RobotOptions->GetMustLoginBeforeAskQuestionLocked());
  EXPECT_EQ(g_RobotOptions->GetJumpHomeHtmlLocked(), u"<a href=\"/\">robbie</a>");
  EXPECT_EQ(g_RobotOptions->GetTitleLocked(), u"name of robbie");

  COptionItem copy;
  g_RobotOptions->Get(copy);
  EXPECT_EQ(copy.GetDefaultRobot(), u"robbie");
  EXPECT_EQ(copy.GetName(), u"name of robbie");

  RobotOptionsEnd();
  EXPECT_EQ(g_RobotOptions, nullptr);
  RobotOptionsEnd();  // nothing left to end
}

// Readers copying single fields while a writer replaces the options see one
// of the complete option sets, never a mix.
TEST(RobotOptions, ReadersSeeWholeCopies) {
  COptionItemEx options;
  const COptionItem a = MakeOptions(u"alpha", false);
  const COptionItem b = MakeOptions(u"beta", true);
  options.Set(a);

  std::thread writer([&] {
    for (int i = 0; i < 2000; ++i) {
      options.Set(i % 2 == 0 ? b : a);
    }
  });
  std::vector<std::thread> readers;
  // One counter per reader, and each thread writes only its own element, so no counter is shared
  // between threads.
  std::vector<int> mixed(4, 0);
  for (int r = 0; r < 4; ++r) {
    readers.emplace_back([&, r] {
      for (int i = 0; i < 2000; ++i) {
        COptionItem copy;
        options.Get(copy);
        // A copy counts as whole only when all three fields come from the same set. A Get that
        // mixed fields from both sets would match neither.
        bool isA = copy.GetDefaultRobot() == u"alpha" && copy.GetName() == u"name of alpha" &&
                   !copy.GetMustLoginBeforeAskQuestion();
        bool isB = copy.GetDefaultRobot() == u"beta" && copy.GetName() == u"name of beta" &&
                   copy.GetMustLoginBeforeAskQuestion();
        if (!isA && !isB) {
          ++mixed[r];
        }
      }
    });
  }
  // Readers and writer overlap only while running, so all of them are joined before the counts are
  // read.
  writer.join();
  for (std::thread& reader : readers) {
    reader.join();
  }
  for (int count : mixed) {
    EXPECT_EQ(count, 0);
  }
}

}  // namespace
