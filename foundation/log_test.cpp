/*
 * Tests CQorvLog against real files in a temporary folder, with the clock fixed to one moment
 * through a replaceable time source so that header dates, entry times and rotated names are exact.
 * The fixture sets the software and version texts before each test, and the tests compare whole
 * file contents with the expected bytes, including the byte-order mark and the CR LF that each
 * line feed becomes on disk. They cover the header, text-mode translation and its counting,
 * escaping, failure without a file, rotation naming and its cross-process rule, buffering, many
 * writer threads, the default path and the global log.
 */
#include "foundation/log.h"

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "foundation/datetime.h"
#include "foundation/files.h"
#include "foundation/strings.h"
#include "foundation/test_temp_folder.h"

namespace {

// TestNow reads this value, and SetUp stores the encoded test moment here before installing
// TestNow as the time source.
double g_now = 0;
double TestNow() {
  return g_now;
}

// Every test that creates a new file expects these bytes first, so the fixture's texts and fixed
// time must stay in step with them.
const std::string kHeader =
    "\xEF\xBB\xBF"
    "#Software: TamselServer\r\n"
    "#Version: 1.0\r\n"
    "#Date: 2024-03-05 07:08:09\r\n"
    "#Fields: date time message\r\n";
// The header's size as the counter sees it: each line feed counts once.
const int64_t kHeaderCount = static_cast<int64_t>(kHeader.size()) - 4;

std::string ReadAll(const std::string& path) {
  std::ifstream file(path, std::ios::binary);
  return std::string((std::istreambuf_iterator<char>(file)), std::istreambuf_iterator<char>());
}

void WriteAll(const std::string& path, const std::string& bytes) {
  std::ofstream file(path, std::ios::binary | std::ios::trunc);
  file << bytes;
}

std::set<std::string> FilesIn(const std::string& folder) {
  std::set<std::string> names;
  for (const auto& entry : std::filesystem::directory_iterator(folder)) {
    names.insert(entry.path().filename().string());
  }
  return names;
}

class LogTest : public ::testing::Test {
protected:
  void SetUp() override {
    ASSERT_TRUE(m_folder.IsValid());
    double now = 0;
    // The time source must be in place before any Open, because the #Date line and the rotated
    // names read it.
    ASSERT_TRUE(TryEncodeDateTime(2024, 3, 5, 7, 8, 9, 0, now));
    g_now = now;
    SetNowSourceForTest(TestNow);
    m_log.SetSoftware(u"TamselServer");
    m_log.SetVersion(u"1.0");
  }
  // Restores the real clock so that later tests don't keep the fixed time.
  void TearDown() override { SetNowSourceForTest(nullptr); }

  std::string Path(const std::string& name) const { return m_folder.Bytes(name); }
  std::u16string Text(const std::string& name) const { return m_folder.Text(name); }

  TestTempFolder m_folder;
  CQorvLog m_log;
};

TEST_F(LogTest, NewFileHasTheExactHeaderAndLines) {
  ASSERT_TRUE(m_log.Open(Text("web.log")));
  EXPECT_EQ(Text("web.log"), m_log.GetPath());
  // Right after the header, the counter holds the header's bytes before CR translation, not its
  // length on disk.
  EXPECT_EQ(kHeaderCount, m_log.GetFileSize());
  EXPECT_EQ(kHeader, ReadAll(Path("web.log")));  // unbuffered: on disk at once
  EXPECT_TRUE(m_log.WriteLine(u"Started \u4E2D\u6587"));
  EXPECT_TRUE(m_log.Close());
  EXPECT_EQ(u"", m_log.GetPath());
  EXPECT_EQ(0, m_log.GetFileSize());
  EXPECT_EQ(kHeader + "2024-03-05 07:08:09 Started \xE4\xB8\xAD\xE6\x96\x87\r\n",
            ReadAll(Path("web.log")));
}

TEST_F(LogTest, ReopenAppendsWithoutHeader) {
  ASSERT_TRUE(m_log.Open(Text("a.log")));
  ASSERT_TRUE(m_log.WriteLine(u"one"));
  ASSERT_TRUE(m_log.Close());
  CQorvLog second;
  second.SetSoftware(u"Other");
  // The second log's software text never appears, because only an empty file receives a header.
  ASSERT_TRUE(second.Open(Text("a.log")));
  // The counter starts from the file's real length (CR LF on disk).
  EXPECT_EQ(static_cast<int64_t>(ReadAll(Path("a.log")).size()), second.GetFileSize());
  ASSERT_TRUE(second.WriteLine(u"two"));
  ASSERT_TRUE(second.Close());
  EXPECT_EQ(kHeader + "2024-03-05 07:08:09 one\r\n2024-03-05 07:08:09 two\r\n",
            ReadAll(Path("a.log")));
}

TEST_F(LogTest, HeaderUsesTheSetTexts) {
  m_log.SetSoftware(u"TamselWebServer");
  m_log.SetVersion(u"2.5");
  m_log.SetFields(u"date time c-ip cs-uri");
  ASSERT_TRUE(m_log.Open(Text("w.log")));
  ASSERT_TRUE(m_log.Close());
  EXPECT_EQ(
      "\xEF\xBB\xBF#Software: TamselWebServer\r\n#Version: 2.5\r\n#Date: 2024-03-05 07:08:09\r\n"
      "#Fields: date time c-ip cs-uri\r\n",
      ReadAll(Path("w.log")));
}

TEST_F(LogTest, TextModeTranslationAndCounting) {
  struct Case {
    std::u16string text;
    std::string disk;
    int64_t counted;
  };
  // Each LF gains a CR on disk but counts once; a CR already before an LF is kept, giving CR CR
  // LF; the two UTF-8 bytes of the accented letter count as two.
  const Case cases[] = {
      {u"a\nb", "a\r\nb", 3},
      {u"a\r\nb", "a\r\r\nb", 4},  // as the Windows text mode writes it
      {u"\n\n", "\r\n\r\n", 2},
      {u"", "", 0},
      {u"\u00E9", "\xC3\xA9", 2},
  };
  for (const Case& c : cases) {
    std::string name = "t" + std::to_string(&c - cases) + ".log";
    // Starting at 1 lets the test check 1 + counted directly and isolate the written bytes behind
    // the "x".
    WriteAll(Path(name), "x");  // an existing file: no header
    ASSERT_TRUE(m_log.Open(Text(name)));
    ASSERT_EQ(1, m_log.GetFileSize());
    EXPECT_TRUE(m_log.WriteText(c.text));
    EXPECT_EQ(1 + c.counted, m_log.GetFileSize());
    m_log.Close();
    EXPECT_EQ("x" + c.disk, ReadAll(Path(name)));
  }
}

TEST_F(LogTest, EntryTextCannotForgeLines) {
  ASSERT_TRUE(m_log.Open(Text("e.log")));
  ASSERT_TRUE(m_log.WriteLine(u"user\r\n2024-01-01 00:00:00 forged\x01\tend"));
  m_log.Close();
  // CR and LF become backslash letters, 0x01 becomes \x01, and the tab is kept as it is, so the
  // whole text stays on one entry line.
  EXPECT_EQ(kHeader + "2024-03-05 07:08:09 user\\r\\n2024-01-01 00:00:00 forged\\x01\tend\r\n",
            ReadAll(Path("e.log")));
}

TEST_F(LogTest, WritesWithoutAFileFail) {
  EXPECT_FALSE(m_log.WriteLine(u"lost"));
  EXPECT_TRUE(m_log.Write("", 0));  // a count of 0 needs no file
  EXPECT_FALSE(m_log.Write("x", 1));
  // A null pointer with a positive count and a negative count are both refused by Write's argument
  // check.
  EXPECT_FALSE(m_log.Write(nullptr, 1));
  EXPECT_FALSE(m_log.Write("x", -1));
  EXPECT_TRUE(m_log.Close());
  // Close and Flush both succeed, since no file is open and nothing is buffered.
  EXPECT_TRUE(m_log.Flush());
}

TEST_F(LogTest, OpenFailureLeavesNoFile) {
  EXPECT_FALSE(m_log.Open(Text("missing-folder/x.log")));
  EXPECT_EQ(u"", m_log.GetPath());
  EXPECT_FALSE(m_log.WriteLine(u"x"));
  // A failed open closes the file that was open before.
  ASSERT_TRUE(m_log.Open(Text("ok.log")));
  EXPECT_FALSE(m_log.Open(Text("missing-folder/x.log")));
  EXPECT_FALSE(m_log.WriteLine(u"x"));
  // The failed Open closed ok.log first, so the file holds only its header and the WriteLine found
  // no file.
  EXPECT_EQ(kHeader, ReadAll(Path("ok.log")));
}

TEST_F(LogTest, RotatesAtTheMaximumToDatedNames) {
  ASSERT_TRUE(m_log.Open(Text("web.log")));
  // With the maximum at header + 10, the first entry (26 counted bytes) passes it, and every new
  // file passes it again after its first entry, so each later WriteLine rotates.
  m_log.MaxSize.Set(kHeaderCount + 10);
  const std::string entry = "2024-03-05 07:08:09 entry\r\n";  // 26 bytes counted
  // The first rotation takes the bare dated name; later ones on the same day add _1 and _2,
  // because RenameNoReplace refuses a target that exists.
  const std::vector<std::string> expectedNames = {"web_20240305.log", "web_20240305_1.log",
                                                  "web_20240305_2.log"};
  ASSERT_TRUE(m_log.WriteLine(u"entry"));  // reaches the maximum
  for (size_t i = 0; i < expectedNames.size(); ++i) {
    // The next write moves the full file aside and begins a new one, whose
    // first line after the header is this entry.
    ASSERT_TRUE(m_log.WriteLine(u"entry"));
    EXPECT_EQ(kHeader + entry, ReadAll(Path(expectedNames[i]))) << expectedNames[i];
    EXPECT_EQ(kHeader + entry, ReadAll(Path("web.log")));
    // The counter restarts with each new file: the header count plus one 26-byte entry.
    EXPECT_EQ(kHeaderCount + 26, m_log.GetFileSize());
  }
  EXPECT_EQ(Text("web.log"), m_log.GetPath());
  std::set<std::string> names(expectedNames.begin(), expectedNames.end());
  names.insert("web.log");
  EXPECT_EQ(names, FilesIn(m_folder.Path()));
}

TEST_F(LogTest, RotationNeverReplacesAFile) {
  WriteAll(Path("web_20240305.log"), "keep0");
  WriteAll(Path("web_20240305_1.log"), "keep1");
  ASSERT_TRUE(m_log.Open(Text("web.log")));
  m_log.MaxSize.Set(1);  // the header alone reaches it
  ASSERT_TRUE(m_log.WriteLine(u"after"));
  EXPECT_EQ("keep0", ReadAll(Path("web_20240305.log")));
  EXPECT_EQ("keep1", ReadAll(Path("web_20240305_1.log")));
  // Both existing dated names are skipped, so the header-only file moves to _2 and the entry
  // begins a fresh web.log.
  EXPECT_EQ(kHeader, ReadAll(Path("web_20240305_2.log")));
  EXPECT_EQ(kHeader + "2024-03-05 07:08:09 after\r\n", ReadAll(Path("web.log")));
}

TEST_F(LogTest, MaximumBelowTheHeaderSizeStillWorks) {
  // The header of a new file never triggers a rotation of that file.
  m_log.MaxSize.Set(10);
  ASSERT_TRUE(m_log.Open(Text("tiny.log")));
  EXPECT_EQ(kHeader, ReadAll(Path("tiny.log")));
  // Each write rotates first: x finds the header-only file at the maximum and moves it to the bare
  // dated name, then y moves the header plus x to _1.
  ASSERT_TRUE(m_log.WriteLine(u"x"));
  ASSERT_TRUE(m_log.WriteLine(u"y"));
  EXPECT_EQ(kHeader + "2024-03-05 07:08:09 y\r\n", ReadAll(Path("tiny.log")));
  EXPECT_EQ(kHeader + "2024-03-05 07:08:09 x\r\n", ReadAll(Path("tiny_20240305_1.log")));
  EXPECT_EQ(kHeader, ReadAll(Path("tiny_20240305.log")));
}

TEST_F(LogTest, RotationLeavesAFileRotatedByAnotherProcessAlone) {
  ASSERT_TRUE(m_log.Open(Text("shared.log")));
  ASSERT_TRUE(m_log.WriteLine(u"mine"));
  // Another process rotated the file and began a new one meanwhile.
  ASSERT_EQ(0, rename(Path("shared.log").c_str(), Path("shared_other.log").c_str()));
  WriteAll(Path("shared.log"), "other process\r\n");
  m_log.MaxSize.Set(1);  // this log's counter is past it
  // Rotate finds that the path names a different file than the open descriptor, so it renames
  // nothing and only reopens the path; that file is not empty and gets no header.
  ASSERT_TRUE(m_log.WriteLine(u"next"));
  // Nothing renamed: the line went into the other process's new file.
  EXPECT_EQ((std::set<std::string>{"shared.log", "shared_other.log"}), FilesIn(m_folder.Path()));
  EXPECT_EQ(kHeader + "2024-03-05 07:08:09 mine\r\n", ReadAll(Path("shared_other.log")));
  EXPECT_EQ("other process\r\n2024-03-05 07:08:09 next\r\n", ReadAll(Path("shared.log")));
}

TEST_F(LogTest, BufferHoldsEntriesUntilFull) {
  ASSERT_TRUE(m_log.Open(Text("b.log")));
  // The header is already on disk, so only what follows waits in the 16-byte buffer.
  ASSERT_TRUE(m_log.SetBufferSize(16));
  const int64_t start = m_log.GetFileSize();
  ASSERT_TRUE(m_log.WriteText(u"0123456789"));
  EXPECT_EQ(kHeader, ReadAll(Path("b.log")));  // still buffered
  EXPECT_EQ(start, m_log.GetFileSize());
  ASSERT_TRUE(m_log.WriteText(u"abcdefghij"));  // flushes the first, writes itself
  EXPECT_EQ(kHeader + "0123456789abcdefghij", ReadAll(Path("b.log")));
  EXPECT_EQ(start + 20, m_log.GetFileSize());
  // The buffer is empty after the direct write, so these four bytes fit and wait; the LF becomes
  // CR LF only when they are flushed.
  ASSERT_TRUE(m_log.WriteText(u"\nxyz"));
  EXPECT_EQ(kHeader + "0123456789abcdefghij", ReadAll(Path("b.log")));
  // Switching the buffer off writes what waits.
  ASSERT_TRUE(m_log.SetBufferSize(0));
  EXPECT_EQ(kHeader + "0123456789abcdefghij\r\nxyz", ReadAll(Path("b.log")));
  ASSERT_TRUE(m_log.WriteText(u"!"));
  EXPECT_EQ(kHeader + "0123456789abcdefghij\r\nxyz!", ReadAll(Path("b.log")));
}

TEST_F(LogTest, FlushNeverRotates) {
  ASSERT_TRUE(m_log.Open(Text("f.log")));
  ASSERT_TRUE(m_log.SetBufferSize(64));
  // The file is far past this maximum, yet Flush and Close write through FlushNoLock, which skips
  // the rotation test.
  m_log.MaxSize.Set(1);
  ASSERT_TRUE(m_log.WriteText(u"buffered"));
  ASSERT_TRUE(m_log.Flush());
  ASSERT_TRUE(m_log.Close());  // Close flushes too, without rotating
  EXPECT_EQ((std::set<std::string>{"f.log"}), FilesIn(m_folder.Path()));
  EXPECT_EQ(kHeader + "buffered", ReadAll(Path("f.log")));
}

TEST_F(LogTest, EntriesBufferedBeforeOpenFollowTheHeader) {
  ASSERT_TRUE(m_log.SetBufferSize(1024));
  EXPECT_TRUE(m_log.WriteLine(u"early"));  // taken into the buffer
  EXPECT_FALSE(m_log.Flush());              // no file to flush into
  // Opening the empty file holds the buffered bytes aside, writes the byte-order mark and header,
  // then appends them, so the mark stays first.
  ASSERT_TRUE(m_log.Open(Text("early.log")));
  ASSERT_TRUE(m_log.Close());
  EXPECT_EQ(kHeader + "2024-03-05 07:08:09 early\r\n", ReadAll(Path("early.log")));
}

TEST_F(LogTest, ManyThreadsWriteWholeLines) {
  ASSERT_TRUE(m_log.Open(Text("threads.log")));
  constexpr int kThreads = 16;
  constexpr int kLines = 1000;
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([this, t] {
      for (int i = 0; i < kLines; ++i) {
        m_log.WriteLine(u"thread " + FromUtf8(std::to_string(t)) + u" line " +
                        FromUtf8(std::to_string(i)));
      }
    });
  }
  for (std::thread& thread : threads) {
    thread.join();
  }
  m_log.Close();
  // The text after the header is split on CR LF; an interleaved or cut line would leave a
  // fragment, fail the npos check or lower the count of distinct lines.
  std::string content = ReadAll(Path("threads.log")).substr(kHeader.size());
  std::set<std::string> lines;
  size_t start = 0;
  while (start < content.size()) {
    size_t end = content.find("\r\n", start);
    ASSERT_NE(std::string::npos, end);
    lines.insert(content.substr(start, end - start));
    start = end + 2;
  }
  ASSERT_EQ(static_cast<size_t>(kThreads * kLines), lines.size());
  for (int t = 0; t < kThreads; ++t) {
    // Each thread's last line appears once, so no thread's writes were cut short.
    EXPECT_EQ(1u, lines.count("2024-03-05 07:08:09 thread " + std::to_string(t) + " line 999"));
  }
}

TEST_F(LogTest, OpenDefaultUsesTheLogsFolderBesideTheProgram) {
  // The process id keeps the name unique, so the test touches no real program log; the file is
  // removed afterwards.
  std::u16string expected =
      MakeAbsolutePath(GetExeDir() + u"../logs/") + u"qorv-log-test-" +
      FromUtf8(std::to_string(getpid())) + u".log";
  ASSERT_TRUE(m_log.OpenDefault(u"qorv-log-test-" + FromUtf8(std::to_string(getpid()))));
  EXPECT_EQ(expected, m_log.GetPath());
  m_log.Close();
  EXPECT_EQ(kHeader, ReadAll(ToUtf8(expected)));
  std::remove(ToUtf8(expected).c_str());

  // An empty name stands for the program's own title.
  ASSERT_TRUE(m_log.OpenDefault(u""));
  EXPECT_EQ(GetFileTitle(GetExeFileName()) + u".log", GetFileNameWithExt(m_log.GetPath()));
  std::string path = ToUtf8(m_log.GetPath());
  m_log.Close();
  std::remove(path.c_str());
}

TEST(ProgramLog, StartAndEndMakeAndDestroyIt) {
  EXPECT_EQ(nullptr, g_QorvLog);
  QorvLogStart();
  ASSERT_NE(nullptr, g_QorvLog);
  CQorvLog* first = g_QorvLog;
  QorvLogStart();  // a second start keeps the object
  EXPECT_EQ(first, g_QorvLog);
  // The fresh global log has no buffer and no file, so WriteLine fails instead of buffering the
  // entry.
  EXPECT_FALSE(g_QorvLog->WriteLine(u"no file yet"));
  QorvLogEnd();
  EXPECT_EQ(nullptr, g_QorvLog);
}

}  // namespace
