// An article file in a single-byte character set, uploaded to the real
// TamselDbServer with "upload_articles" by the landed client and read back
// with "get_child_articles": the letters the file holds are the letters
// stored.
#include <gtest/gtest.h>

#include <string>

#include "dbserver/commands/command_context.h"
#include "dbserver/commands/db_server_test_support.h"
#include "foundation/dll_knl.h"
#include "foundation/pager.h"

using DbServerTest::RunningServerTest;

namespace {

class ArticleCharsetProgramTest : public RunningServerTest {
protected:
  // The packed article file ("LZWC01" mode 0 under an empty key) of the
  // XML bytes, as a download makes it.
  static void PackArticleFile(const std::string& xml, CQorvSerializationStream& packed) {
    CQorvSerializationStream plain;
    CQorvSerializationStream key;
    plain.WriteBytes(xml.data(), static_cast<int32_t>(xml.size()));
    plain.Seek(0, 0);
    ASSERT_TRUE(g_QorvDllKnl->CompressStream(&plain, &packed, &key, nullptr, 0));
  }
};

// The bytes are the real ISO-8859-1 ones ("caf\xE9" is "café"); none of
// the letters may come back as U+FFFD.
TEST_F(ArticleCharsetProgramTest, LatinDeclaredFileKeepsItsLetters) {
  CQorvSerializationStream file;
  PackArticleFile("<?xml version=\"1.0\" encoding=\"ISO-8859-1\"?>\n<articles>\n"
                  "<article title=\"caf\xE9 cr\xE8me\" content=\"na\xEFve \xFC" "ber\"/>\n"
                  "</articles>\n",
                  file);
  std::u16string message;
  int32_t sum = -1, uploaded = -1, duplicated = -1;
  ASSERT_TRUE(admin.UploadArticles(file, -1, -1, sum, uploaded, duplicated, message))
      << ToUtf8(message);
  EXPECT_EQ(uploaded, 1);

  CQorvPager pager;
  COwnedArray<CArticleItem> articles;
  ASSERT_TRUE(admin.GetChildArticles(-1, pager, articles, message)) << ToUtf8(message);
  ASSERT_EQ(articles.Count(), 1);
  EXPECT_EQ(articles.GetAt(0)->GetTitle(), u"caf\u00E9 cr\u00E8me");
  EXPECT_EQ(articles.GetAt(0)->GetContent(), u"na\u00EFve \u00FCber");
}

}  // namespace
