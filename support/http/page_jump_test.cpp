/*
 * Table tests for FindPageJump and MakePageJumpUrl; a page without a jump must leave the target as
 * it was.
 */
#include "support/http/page_jump.h"

#include <gtest/gtest.h>

namespace {

TEST(FindPageJump, Table) {
  struct {
    std::u16string page;
    bool found;
    std::u16string target;
  } cases[] = {
      {u"<script>window.location=\"/next.html\";</script>", true, u"/next.html"},
      {u"  <SCRIPT>Window.Location=\"/Next.html\"</SCRIPT>", true, u"/Next.html"},
      {u"<script>window.open('/pop.html')</script>", true, u"/pop.html"},
      {u"<script>window.location='a.html';</script>", true, u"a.html"},
      {u"window.open(\"http://other/x\">", true, u"http://other/x"},
      {u"window.location=\"  spaced  \"", true, u"spaced"},
      {u"window.location=\"\"\"", true, u"\""},  // a stop character only ends a non-empty target
      {u"<p>no script</p>", false, u""},
      {u"window.location=", false, u""},
      {u"window.location=\"   \"", false, u""},
      {u"window.location =\"/x\"", false, u""},  // the marker is taken literally
  };
  for (const auto& c : cases) {
    // The sentinel shows that a false return leaves the target unwritten.
    std::u16string target = u"unchanged";
    EXPECT_EQ(FindPageJump(c.page, target), c.found);
    EXPECT_EQ(target, c.found ? c.target : u"unchanged");
  }
}

// "window.location=" is searched for first over the whole page, so it wins even when
// "window.open(" comes earlier.
TEST(FindPageJump, LocationIsPreferredOverOpen) {
  std::u16string target;
  ASSERT_TRUE(FindPageJump(u"window.open('/a') window.location=\"/b\"", target));
  EXPECT_EQ(target, u"/b");
}

// Port 80 is left out of the address, and a target without a leading "/" gets one.
TEST(MakePageJumpUrl, Table) {
  EXPECT_EQ(MakePageJumpUrl("example.com", 80, "/next.html"), "example.com/next.html");
  EXPECT_EQ(MakePageJumpUrl("example.com", 8080, "next.html"), "example.com:8080/next.html");
  EXPECT_EQ(MakePageJumpUrl("127.0.0.1", 81, "/"), "127.0.0.1:81/");
}

}  // namespace
