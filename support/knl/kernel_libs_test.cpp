/*
 * Tests the identity values the kernel library object reports, and how the help object behaves
 * with no viewer present, for a missing file and for an existing one.
 */
#include "support/knl/kernel_libs.h"

#include <gtest/gtest.h>

#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <string>

TEST(KernelLibs, IdentityValues) {
  CQorvKernelLibs libs;
  EXPECT_STREQ(libs.GetTitle(), "QORKNL");
  std::string description = libs.GetDescription();
  ASSERT_NE(description.find('\n'), std::string::npos);
  EXPECT_EQ(description.substr(0, description.find('\n')), "Kernel library.");
  EXPECT_EQ(description.find('\n', description.find('\n') + 1), std::string::npos);  // two lines
  // minor starts at -1 so that the check below shows GetVersion wrote it.
  int32_t major = 0, minor = -1;
  libs.GetVersion(major, minor);
  EXPECT_EQ(major, 1);
  EXPECT_EQ(minor, 0);
}

TEST(HtmlHelp, NothingIsShownWithoutAViewer) {
  CQorvHtmlHelp help;
  EXPECT_FALSE(help.HelpJump(u"topic.htm"));  // before a path is set
  help.SetHelpFileName(u"/no/such/file.chm");
  EXPECT_EQ(help.GetHelpFileName(), u"/no/such/file.chm");
  EXPECT_FALSE(help.HelpJump(u"topic.htm"));
  EXPECT_FALSE(help.IsStarted());
  help.Close();  // a missing file: the path stays as given
  EXPECT_EQ(help.GetHelpFileName(), u"/no/such/file.chm");
  help.SetHelpFileName(nullptr);
  EXPECT_EQ(help.GetHelpFileName(), u"");
}

TEST(HtmlHelp, ClosingWithAnExistingFileEmptiesThePath) {
  // mkstemp replaces the six X's with a unique suffix and creates the file, so Close sees a path
  // that exists.
  char name[] = "/tmp/knl_help_XXXXXX";
  int fd = mkstemp(name);
  ASSERT_GE(fd, 0);
  close(fd);
  // Each char is widened to one char16_t, which is exact for this ASCII name.
  std::u16string path(name, name + std::char_traits<char>::length(name));
  CQorvHtmlHelp help;
  help.SetHelpFileName(path.c_str());
  EXPECT_FALSE(help.HelpJump(u"index.htm"));  // the file exists, the viewer does not
  EXPECT_FALSE(help.IsStarted());
  help.Close();
  EXPECT_EQ(help.GetHelpFileName(), u"");
  std::remove(name);
}
