#include "dbserver/commands/login_places_file.h"

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <string>

#include "foundation/strings.h"
#include "foundation/test_temp_folder.h"
#include "support/socket/socket_test_support.h"

namespace {

// What one throttle remembered, written by its file, is what a new
// throttle reads from it (a restart): the file is owner-only and holds no
// mark in the clear; a missing file is no error.
TEST(LoginPlacesFile, PlacesWrittenAreReadBackByTheNextServer) {
  TestTempFolder folder;
  const std::string path = folder.Path() + "/kb.rbtdb.places";
  CQorvLoginThrottle before;
  {
    CQorvLoginPlacesFile file(before, FromUtf8(path));
    std::u16string reason;
    EXPECT_TRUE(file.Load(reason));  // none yet
    before.Record(CQorvLoginThrottle::KeysOf(u"alice", u"198.51.100.7", u"127.0.0.1"), true);
    before.RememberMark(u"alice", u"0123456789abcdef0123456789abcdef");
    ASSERT_TRUE(file.Save());
  }
  struct stat info {};
  ASSERT_EQ(stat(path.c_str(), &info), 0);
  EXPECT_EQ(info.st_mode & 0777, 0600u);
  const std::string text = ReadFileBytes(path);
  EXPECT_EQ(text.find("0123456789abcdef0123456789abcdef"), std::string::npos) << text;
  EXPECT_NE(text.find("alice"), std::string::npos) << text;

  CQorvLoginThrottle after;
  CQorvLoginPlacesFile file(after, FromUtf8(path));
  std::u16string reason;
  ASSERT_TRUE(file.Load(reason)) << ToUtf8(reason);
  EXPECT_EQ(after.Places(), 2u);
  EXPECT_TRUE(
      after.Returning(CQorvLoginThrottle::KeysOf(u"alice", u"198.51.100.7", u"127.0.0.1")));
  EXPECT_TRUE(after.MarkRemembered(CQorvLoginThrottle::KeysOf(
      u"alice", u"203.0.113.1", u"127.0.0.1", u"0123456789abcdef0123456789abcdef")));
}

// A damaged file is left aside as a whole (with its reason), never half
// read; the throttle keeps what it had.
TEST(LoginPlacesFile, ADamagedFileIsIgnoredWhole) {
  TestTempFolder folder;
  const std::string path = folder.Path() + "/kb.rbtdb.places";
  const std::string good =
      CQorvLoginPlacesFile::Format({{CQorvLoginThrottle::SourceKey(u"bob", u"", u"127.0.0.1"),
                                     std::chrono::system_clock::now()}});
  const std::string cases[] = {
      "",
      "another header\n",
      good + "12x\tuser\tbob\t\t127.0.0.1\n",
      good + "\tuser\tbob\t\t127.0.0.1\n",
      good + "12\tnot a place\n",
      good + "12\tuser\tb\x01ob\t\t127.0.0.1\n",
      good + "12\tuser\t\xff\xfe\t\t127.0.0.1\n",
      good + "123456789012345678901\tuser\tbob\t\t127.0.0.1\n",
      good + "9999999999999999999\tuser\tbob\t\t127.0.0.1\n",
      good + "9999999999\tuser\tbob\t\t127.0.0.1\n",
  };
  for (const std::string& text : cases) {
    SCOPED_TRACE(text);
    WriteFileBytes(path, text);
    CQorvLoginThrottle throttle;
    throttle.Record(CQorvLoginThrottle::KeysOf(u"kept", u"", u"127.0.0.1"), true);
    CQorvLoginPlacesFile file(throttle, FromUtf8(path));
    std::u16string reason;
    EXPECT_FALSE(file.Load(reason));
    EXPECT_FALSE(reason.empty());
    EXPECT_EQ(throttle.Places(), 1u);
  }
  WriteFileBytes(path, good);
  CQorvLoginThrottle throttle;
  CQorvLoginPlacesFile file(throttle, FromUtf8(path));
  std::u16string reason;
  EXPECT_TRUE(file.Load(reason)) << ToUtf8(reason);
  EXPECT_TRUE(throttle.Returning(CQorvLoginThrottle::KeysOf(u"Bob", u"", u"127.0.0.1")));
}

// The writing thread writes a new place without being asked, and Stop
// writes what changed since.
TEST(LoginPlacesFile, TheThreadWritesNewPlacesAndStopWritesTheRest) {
  TestTempFolder folder;
  const std::string path = folder.Path() + "/kb.rbtdb.places";
  CQorvLoginThrottle throttle;
  CQorvLoginPlacesFile file(throttle, FromUtf8(path));
  file.Start();
  throttle.Record(CQorvLoginThrottle::KeysOf(u"carol", u"", u"127.0.0.1"), true);
  ASSERT_TRUE(qorv_test::WaitUntil(
      [&] { return ReadFileBytes(path).find("carol") != std::string::npos; }, 60000));
  throttle.Record(CQorvLoginThrottle::KeysOf(u"dave", u"", u"127.0.0.1"), true);
  file.Stop();
  EXPECT_NE(ReadFileBytes(path).find("dave"), std::string::npos);
}

}  // namespace
