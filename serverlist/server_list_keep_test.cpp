// Saving keeps what this program does not know of an entry.
#include <gtest/gtest.h>

#include "foundation/test_temp_folder.h"
#include "serverlist/server_list.h"
#include "serverlist/server_list_test_support.h"

namespace {

class ServerListKeep : public KernelBoundTest {};

TEST_F(ServerListKeep, SaveWritesBackAttributesItDoesNotKnow) {
  TestTempFolder folder;
  const std::string path = folder.Bytes("Servers.xml");
  // Two database entries: the first carries future_setting, which its writer does not produce,
  // with an escaped ampersand in its value.
  WriteFileBytes(path,
                 "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<servers>\n"
                 "<server id=\"7\" enabled=\"true\" listen_port=\"9\" db_filename=\"a.rbtdb\" "
                 "future_setting=\"x &amp; y\" type=\"db_server\"/>\n"
                 "<server id=\"9\" enabled=\"false\" listen_port=\"10\" type=\"db_server\"/>\n"
                 "</servers>\n");
  CRobotServerList list;
  ASSERT_TRUE(list.LoadFromFile(FromUtf8(path)));
  ASSERT_EQ(list.Count(), 2);
  // The parser unescapes the value, so the kept text is "x & y".
  EXPECT_EQ(list.Get(0)->GetOtherAttributes(),
            (CRobotProcessParamItem::OtherAttributes{{"future_setting", "x & y"}}));
  EXPECT_TRUE(list.Get(1)->GetOtherAttributes().empty()) << "known attributes are not kept twice";
  // A clone carries the kept attributes too.
  std::unique_ptr<CRobotProcessParamItem> copy(list.Get(0)->Clone());
  EXPECT_EQ(copy->GetOtherAttributes(), list.Get(0)->GetOtherAttributes());

  ASSERT_TRUE(list.SaveToFile(FromUtf8(path)));
  const std::string saved = ReadFileBytes(path);
  // Saving escapes the value again and places it after the written attributes, just before "type".
  EXPECT_NE(saved.find("future_setting=\"x &amp; y\" type=\"db_server\""), std::string::npos)
      << saved;
  CRobotServerList again;
  ASSERT_TRUE(again.LoadFromFile(FromUtf8(path)));
  EXPECT_EQ(again.Get(0)->GetOtherAttributes(), list.Get(0)->GetOtherAttributes());
  // Kept attributes survive a second load while the id is rewritten from 7 to 1.
  EXPECT_EQ(again.Get(0)->GetId(), 1) << "renumbered";
}

}  // namespace
