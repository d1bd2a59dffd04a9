// The pieces of the host's watch that need no server: the pauses, how an
// end is told, the reason read from a server's log, the listening test and
// the Chinese texts of its log lines. The watch over real servers is tested
// in server_app_test.cpp.
#include "servicehost/server_watch.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include "foundation/locale.h"
#include "foundation/strings.h"
#include "support/socket/socket_test_support.h"

namespace {

// Pauses double from the first pause of 1000 ms. 1 failure gives 1000 and 5 give 1000·2^4 = 16000.
// 6 would give 32000, so the longest pause of 30000 caps it, and 40 shows that a long run of
// failures stays at that cap.
TEST(ServerWatchTest, PausesGrowWithQuickFailuresUpToTheLongest) {
  const TServerWatchSettings settings;
  const std::pair<int32_t, int32_t> cases[] = {{1, 1000},  {2, 2000},  {3, 4000},  {4, 8000},
                                               {5, 16000}, {6, 30000}, {40, 30000}};
  for (const auto& [failures, pause] : cases) {
    EXPECT_EQ(ServerRestartPauseMs(settings, failures), pause) << failures;
  }
}

// An end with signal 0 is told by its exit code; with status -1 and a signal, it is told by the
// signal's number and name.
TEST(ServerWatchTest, EndsAndLogReasonsAreToldApart) {
  EXPECT_EQ(DescribeServerEnd(3, 0), u"exit code 3");
  EXPECT_EQ(DescribeServerEnd(-1, SIGKILL), u"signal 9 (Killed)");
  EXPECT_EQ(DescribeServerEnd(-1, SIGSEGV), u"signal 11 (Segmentation fault)");

  // The first log has three leading bytes and '#' header lines before its entries; the second has
  // CRLF ends and a trailing blank line. The last three have no entry at all, as a line lacking
  // "date time text" counts as none, so each gives "".
  const struct {
    const char* log;
    const char16_t* last;
  } cases[] = {
      {"\xEF\xBB\xBF#Software: TamselDbServer\n#Version: 1.0\n#Date: x\n#Fields: date time message\n"
       "2026-01-02 10:00:00 Open database /srv/kb.rbtdb success.\n"
       "2026-01-02 10:00:01 Start socket server at port 9091 failed.\n",
       u"Start socket server at port 9091 failed."},
      {"2026-01-02 10:00:01 First.\r\n2026-01-02 10:00:02 Last one.\r\n\r\n", u"Last one."},
      {"#Software: TamselDbServer\n", u""},
      {"", u""},
      {"a line without time\n", u""},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(LastLogEntryText(c.log), c.last) << c.log;
  }
}

// The last line a server wrote to its standard error, without its name.
TEST(ServerWatchTest, TheLastLineOfStandardErrorIsTheServersOwnWord) {
  // Only the given program's "TamselDbServer: " prefix is cut, and another program's name stays.
  // Blank and space-only lines after the last line are skipped, and a bare prefix with nothing
  // after it keeps "TamselDbServer:".
  const struct {
    const char* output;
    const char16_t* last;
  } cases[] = {
      {"TamselDbServer: Open database /srv/kb.rbtdb failed.\n"
       "TamselDbServer: Start socket server at port 9091 failed.\n",
       u"Start socket server at port 9091 failed."},
      {"TamselDbServer: Last.\r\n\n  \n", u"Last."},
      {"no name before it\n", u"no name before it"},
      {"TamselWebServer: another program's name stays\n",
       u"TamselWebServer: another program's name stays"},
      {"TamselDbServer: ", u"TamselDbServer:"},
      {"", u""},
      {"\n\n", u""},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(LastErrorOutputText(c.output, u"TamselDbServer"), c.last) << c.output;
  }
}

TEST(ServerWatchTest, ListeningIsReadForTheProcessAndThePort) {
  uint16_t port = 0;
  const int listener = qorv_test::ListenLoopback(port);
  ASSERT_GE(listener, 0);
  EXPECT_TRUE(ProcessListensOnPort(getpid(), port));
  // The next port must not count; when the listener got 65535, which has no next, port 1 is
  // checked instead.
  EXPECT_FALSE(ProcessListensOnPort(getpid(), port == 65535 ? 1 : port + 1));
  // Process 1 is never this test, so its sockets are another process's, even on the same port.
  EXPECT_FALSE(ProcessListensOnPort(1, port)) << "another process's socket is not ours";
  // A connected socket on the port is no listener.
  const int client = qorv_test::ConnectLoopback(port);
  // The listener is closed before the client, so the port then holds only the client's connected
  // socket.
  close(listener);
  EXPECT_FALSE(ProcessListensOnPort(getpid(), port));
  close(client);
}

// Loads the staged "chs" language file and looks up each text the host logs, so a new host text
// without a Chinese entry fails here.
TEST(ServerWatchTest, TheChineseTableHasEveryLogTextOfTheHost) {
  QorvLocaleStart();
  ASSERT_TRUE(g_QorvLocale->LoadLanguageFile(u"chs", false,
                                             FromUtf8(QORV_STAGE_DIR "lang/tamsel_lang.chs")));
  const char16_t* keys[] = {
      u"TamselServer",
      u"This execute file must be run as service.",
      u"Starting service %s ...",
      u"Start servers failed.",
      u"Start servers success.",
      u"Stop service %s success.",
      u"Start server %s failed.",
      u"Server %s did not stop in time.",
      u"not started",
      u"Server %s did not start: %s",
      u"Server %s did not listen on port %d within %d seconds.",
      u"Server %s ended %d times in a row soon after its start; it is not started again.",
      u"Server %s is started again in %d second(s).",
      u"Server %s was started again.",
      u"Server %s ended with %s.",
      u"Server %s ended with %s; its log says: %s",
      u"signal %d (%s)",
      u"exit code %d",
  };
  CQorvLocaleItem* table = g_QorvLocale->m_tables.Find(u"chs");
  ASSERT_NE(table, nullptr);
  for (const char16_t* key : keys) {
    CQorvVariant value;
    // The missing key is printed as UTF-8 to name it.
    EXPECT_TRUE(table->GetValue(key, value)) << ToUtf8(key);
  }
  // Pairs with QorvLocaleStart, which comes before any use of g_QorvLocale.
  QorvLocaleEnd();
}

}  // namespace
