/*
 * Tests CQorvQxlSettingItem's XML round trip, its password handling and its request addresses with
 * the library hooks pointed at functions defined here. SetUp installs the scramble, unscramble and
 * URL-encode hooks. m_hooks is a member of the fixture and lives as long as each test. Single
 * tests then clear or replace a hook to show what the item does when a library is missing or
 * fails.
 */
#include "foundation/hostlocator_item.h"

#include <gtest/gtest.h>


#include "foundation/test_item_support.h"

namespace {

// Stand-ins for the kernel library's scrambling: "S:" before the reversed
// text, refused for anything else on the way back.
bool FakeScramble(const std::u16string& text, std::string& out) {
  // The UTF-8 bytes are reversed, so reading back must reverse them again. The "S:" prefix lets
  // FakeUnscramble refuse text it did not produce.
  std::string bytes = ToUtf8(text);
  out = "S:" + std::string(bytes.rbegin(), bytes.rend());
  return true;
}

bool FakeUnscramble(const std::string& text, std::u16string& out) {
  if (text.rfind("S:", 0) != 0) {
    return false;
  }
  // Reversing up to rend() - 2 leaves out the two prefix characters; "S:cba" gives "abc".
  out = FromUtf8(std::string(text.rbegin(), text.rend() - 2));
  return true;
}

// Sets out to a non-empty value while failing, which shows that the item writes an empty attribute
// instead of whatever the hook left.
bool FailScramble(const std::u16string&, std::string& out) {
  out = "garbage";
  return false;
}

class QxlSettingItem : public ::testing::Test {
protected:
  void SetUp() override {
    g_QorvLibraryHooks.ScrambleStoredPassword = FakeScramble;
    g_QorvLibraryHooks.UnscrambleStoredPassword = FakeUnscramble;
    g_QorvLibraryHooks.UrlEncode = UrlEncodeForTest;
  }

  // Every value differs from its default, so a round trip cannot pass on defaults alone.
  static void Fill(CQorvQxlSettingItem& item) {
    item.SetQxlInterfaceUrl(u"http://127.0.0.1:8080/qxl/interface.php");
    item.SetQxlAppStringId(u"TamselDb");
    item.SetQxlListenPort(9091);
    item.SetQxlUsername(u"web owner");
    item.SetQxlPassword(u"0c9669ec677a29edba9daea8a68227df");
    item.SetQxlAutoRun(true);
  }

  static void ExpectSame(const CQorvQxlSettingItem& a, const CQorvQxlSettingItem& b) {
    EXPECT_EQ(a.GetQxlInterfaceUrl(), b.GetQxlInterfaceUrl());
    EXPECT_EQ(a.GetQxlAppStringId(), b.GetQxlAppStringId());
    EXPECT_EQ(a.GetQxlListenPort(), b.GetQxlListenPort());
    EXPECT_EQ(a.GetQxlUsername(), b.GetQxlUsername());
    EXPECT_EQ(a.GetQxlPassword(), b.GetQxlPassword());
    EXPECT_EQ(a.GetQxlAutoRun(), b.GetQxlAutoRun());
  }

  ScopedLibraryHooks m_hooks;
};

TEST_F(QxlSettingItem, RoundTripScramblesOnlyTheAttribute) {
  CQorvQxlSettingItem item;
  Fill(item);
  TestElement e;
  EXPECT_TRUE(item.WriteXml(e.Element()));
  EXPECT_EQ(e.AttributeNames(),
            (std::vector<std::string>{"qxl_interface_url", "qxl_app_string_id", "qxl_listen_port",
                                      "qxl_username", "qxl_password", "qxl_auto_run"}));
  // The attribute holds the hooked, scrambled form, while the item keeps the clear password.
  EXPECT_EQ(e.Attr("qxl_password"), "S:166277962e993c138a6b1f0c9b571cc0");
  EXPECT_EQ(item.GetQxlPassword(), u"0c9669ec677a29edba9daea8a68227df");

  CQorvQxlSettingItem back;
  EXPECT_TRUE(back.ReadXml(e.Reparsed()));
  ExpectSame(item, back);

  CQorvQxlSettingItem copy;
  EXPECT_TRUE(copy.Assign(item));
  ExpectSame(item, copy);
}

TEST_F(QxlSettingItem, NewItemWritesFalseAutoRun) {
  CQorvQxlSettingItem item;
  TestElement e;
  EXPECT_TRUE(item.WriteXml(e.Element()));
  EXPECT_EQ(e.Attr("qxl_auto_run"), "false");
  EXPECT_EQ(e.Attr("qxl_listen_port"), "0");
}

TEST_F(QxlSettingItem, MissingEmptyOrForeignPasswordReadsEmpty) {
  // No attribute, an empty one, and one without the "S:" prefix that the unscramble hook refuses.
  // None of them has qxl_auto_run, and it still reads false after Fill set it true.
  const char* documents[] = {"<e/>", "<e qxl_password=\"\"/>", "<e qxl_password=\"plain\"/>"};
  for (const char* xml : documents) {
    CQorvQxlSettingItem item;
    Fill(item);
    EXPECT_TRUE(item.ReadXml(TestElement(xml).Element()));
    EXPECT_EQ(item.GetQxlPassword(), u"") << xml;
    EXPECT_FALSE(item.GetQxlAutoRun()) << xml;
  }
  // Without the kernel library a scrambled password cannot be read either.
  g_QorvLibraryHooks.UnscrambleStoredPassword = nullptr;
  CQorvQxlSettingItem item;
  // With the hook this would read "abc"; without it the password is empty.
  EXPECT_TRUE(item.ReadXml(TestElement("<e qxl_password=\"S:cba\"/>").Element()));
  EXPECT_EQ(item.GetQxlPassword(), u"");
}

TEST_F(QxlSettingItem, PasswordThatCannotBeScrambledIsReported) {
  // A scramble hook that fails and a missing hook must both be reported.
  for (auto scramble : {FailScramble, static_cast<decltype(&FailScramble)>(nullptr)}) {
    g_QorvLibraryHooks.ScrambleStoredPassword = scramble;
    CQorvQxlSettingItem item;
    Fill(item);
    TestElement e;
    EXPECT_FALSE(item.WriteXml(e.Element()));
    EXPECT_EQ(e.Attr("qxl_password"), "");
    // The attributes after the password are still written when the password fails.
    EXPECT_EQ(e.Attr("qxl_auto_run"), "true");
    // Nothing is lost when there is no password to keep.
    item.SetQxlPassword(u"");
    // With an empty password nothing needs scrambling, so the same broken hook gives true.
    EXPECT_TRUE(item.WriteXml(e.Element()));
  }
}

TEST_F(QxlSettingItem, UpdateUrl) {
  CQorvQxlSettingItem item;
  Fill(item);
  // The "&" shows the value being encoded as %26. The space in the user name comes out as "+" from
  // UrlEncodeForTest.
  item.SetQxlAppStringId(u"Tamsel&Db");
  EXPECT_EQ(item.GetUpdateUrl(),
            "http://127.0.0.1:8080/qxl/interface.php?cmd=update&username=web+owner"
            "&password=0c9669ec677a29edba9daea8a68227df&appid=Tamsel%26Db&port=9091");
  EXPECT_EQ(item.GetTestUrl(),
            "http://127.0.0.1:8080/qxl/interface.php?cmd=test&username=web+owner"
            "&password=0c9669ec677a29edba9daea8a68227df&appid=Tamsel%26Db&port=9091");

  // A password that is not a digest cannot add parameters of its own.
  item.SetQxlPassword(u"x&port=1");
  // Encoded as x%26port%3D1, the password adds no parameter, and the real port stays the only one.
  EXPECT_NE(item.GetUpdateUrl().find("&password=x%26port%3D1&"), std::string::npos);

  // Without the HTTP library the encoded values come out empty.
  g_QorvLibraryHooks.UrlEncode = nullptr;
  // The port is not passed through the encoder, so it still appears.
  EXPECT_EQ(item.GetUpdateUrl(),
            "http://127.0.0.1:8080/qxl/interface.php?cmd=update&username=&password=&appid="
            "&port=9091");
}

}  // namespace
