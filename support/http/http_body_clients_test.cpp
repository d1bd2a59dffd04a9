/*
 * Tests the body sinks: byte-order-mark decoding, the file sink's refusal of text for an
 * incomplete body, its emptying of an existing file and its refusal of bad paths, and the memory
 * sink's text after each BeginBody.
 */
#include "support/http/http_body_clients.h"

#include <gtest/gtest.h>

#include "support/http/loopback_http_server.h"
#include "support/http/scripted_http_transport.h"

namespace {

TEST(DecodeTextWithByteOrderMark, Table) {
  struct {
    const char* name;
    std::string bytes;
    std::u16string text;
  } cases[] = {
      {"utf-8 mark", "\xEF\xBB\xBF" "a\xC3\xA9", u"a\u00E9"},
      {"utf-16le mark", std::string("\xFF\xFE" "a\0\xE9\0", 6), u"a\u00E9"},
      {"utf-16be mark", std::string("\xFE\xFF\0a\0\xE9", 6), u"a\u00E9"},
      {"no mark: the ANSI code page", "a\xC3\xA9", u"a\u00E9"},
      {"empty", "", u""},
  };
  for (const auto& c : cases) {
    // Each case's name is streamed into the failure message so that a failing row can be told
    // apart.
    EXPECT_EQ(DecodeTextWithByteOrderMark(reinterpret_cast<const uint8_t*>(c.bytes.data()),
                                          c.bytes.size()),
              c.text)
        << c.name;
  }
}

class FileClientTest : public ::testing::Test {
protected:
  // The folder is named after the running test, so tests using this fixture do not share a body
  // file.
  qorv_http_test::TemporaryFolder folder{
      ::testing::UnitTest::GetInstance()->current_test_info()->name()};
  std::filesystem::path path = folder.Path() / "body.txt";
  CScriptedHttpTransport transport;
  CQorvHttpLimits limits;
  int32_t cancel = 0;
};

TEST_F(FileClientTest, TheTextIsGivenOnlyForACompleteBody) {
  // The first answer announces 4 bytes but sends five, so only "whol" is read; the second
  // announces 9 but brings only 4.
  transport.answers.push_back({"HTTP/1.1 200 OK\r\nContent-Length: 4\r\n\r\nwhole", true, -1});
  transport.answers.push_back({"HTTP/1.1 200 OK\r\nContent-Length: 9\r\n\r\npart", true, -1});
  CQorvFileHttpClient complete(transport, limits, path.u16string());
  ASSERT_TRUE(complete.Request("http://h/", nullptr, nullptr, &cancel, nullptr));
  EXPECT_EQ(complete.GetText(), u"whol");

  CQorvFileHttpClient partial(transport, limits, path.u16string());
  // Request fails because 4 of 9 bytes came; the file keeps those four bytes, but GetText refuses
  // them.
  EXPECT_FALSE(partial.Request("http://h/", nullptr, nullptr, &cancel, nullptr));
  EXPECT_EQ(qorv_http_test::ReadWholeFile(path), "part");
  EXPECT_EQ(partial.GetText(), u"");
}

TEST_F(FileClientTest, BeginBodyEmptiesTheFileAndRefusesBadPaths) {
  {
    std::ofstream(path) << "previous content";
    CQorvFileHttpClient client(transport, limits, path.u16string());
    ASSERT_TRUE(client.BeginBody());
    ASSERT_TRUE(client.BodyData("new", 3));
    ASSERT_TRUE(client.EndBody());
    EXPECT_EQ(qorv_http_test::ReadWholeFile(path), "new");
  }
  // The refused paths are an empty path, a path whose folder does not exist so the open fails, and
  // a path of 4096 units, one past kMaxPathLength.
  const std::u16string refused[] = {
      u"",
      (folder.Path() / "missing-folder" / "x").u16string(),
      u"/" + std::u16string(CQorvFileHttpClient::kMaxPathLength, u'a'),
  };
  for (const auto& bad : refused) {
    CQorvFileHttpClient client(transport, limits, bad);
    EXPECT_FALSE(client.BeginBody());
    // With no file open, BodyData fails too.
    EXPECT_FALSE(client.BodyData("x", 1));
  }
}

TEST(StreamClient, TextAndDataOfTheBody) {
  CScriptedHttpTransport transport;
  CQorvStreamHttpClient client(transport, CQorvHttpLimits{});
  EXPECT_EQ(client.Data(), nullptr);
  EXPECT_EQ(client.GetText(), u"");
  ASSERT_TRUE(client.BeginBody());
  ASSERT_TRUE(client.BodyData("gr\xC3\xBC\xC3\x9F", 6));
  EXPECT_EQ(client.GetText(), u"gr\u00FC\u00DF");
  // A second BeginBody clears what the first body left.
  ASSERT_TRUE(client.BeginBody());
  EXPECT_EQ(client.GetText(), u"");
}

}  // namespace
