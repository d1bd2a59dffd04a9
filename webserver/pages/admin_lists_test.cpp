/*
 * Tests the list-page helpers: selection, page index, query composition, row building, purview
 * merging and attachment names. Cases that read decoded parameters run in AdminListsDecoded, which
 * starts the HTTP client library once for the suite and loads it from QORV_STAGE_DLLS_DIR unless
 * it is already loaded. The other cases are plain TESTs. Query turns a URL into a parsed GET
 * request, so each case starts from the address a browser would send.
 */
#include "webserver/pages/admin_lists.h"

#include <gtest/gtest.h>

#include "foundation/dll_http.h"
#include "foundation/library_hooks.h"
#include "foundation/strings.h"
#include "webserver/http/http_request.h"
#include "webserver/pages/page_pieces.h"

namespace {

// ASSERT_TRUE in a void helper returns only from the helper, so a failed parse is reported but the
// calling test goes on.
void Query(CQorvHttpRequest& request, const std::u16string& url) {
  int32_t status = 0;
  ASSERT_TRUE(request.ParseRequestLine(u"GET " + url + u" HTTP/1.1", status));
  request.ParseQuery();
}

// Parameter values are decoded through the HTTP client library, as in the
// programs.
class AdminListsDecoded : public ::testing::Test {
protected:
  static void SetUpTestSuite() {
    // The client is started before any load attempt and ended in TearDownTestSuite, once for the
    // whole suite.
    QorvDllHttpClientStart();
    std::u16string error;
    // The load error text is streamed into the failure message, so a missing library shows why.
    ASSERT_TRUE(g_QorvDllHttpClient->IsLoaded() ||
                g_QorvDllHttpClient->LoadByName(kQorvHttpFileName, error,
                                                FromUtf8(std::string(QORV_STAGE_DLLS_DIR) + "/")))
        << ToUtf8(error);
  }
  static void TearDownTestSuite() { QorvDllHttpClientEnd(); }
};

TEST_F(AdminListsDecoded, SelectionTakesListedIdsWithTheirBoxesInListedOrder) {
  CQorvHttpRequest request;
  // "x" reads 0, -1 is dropped; 9 is checked but was not listed; a box
  // sent with an empty value was still sent.
  Query(request, u"/Articles.html?ids=3,x,-1,5,7&chk_sel_0=on&chk_sel_3=on&chk_sel_9=on&chk_sel_7=");
  // 5 is listed without a box.
  CQorvArray<int64_t> selected;
  PostedSelection(request, selected);
  std::vector<int64_t> got(selected.begin(), selected.end());
  // Listed ids read as 3, 0, 5, 7; boxes came for 3, 0 and 7, so the checked but unlisted 9 never
  // appears.
  EXPECT_EQ(got, (std::vector<int64_t>{3, 0, 7}));
}

TEST_F(AdminListsDecoded, QueryPartsEncodeTheirValuesAndVanishWhenEmpty) {
  const std::u16string encoded = UrlEncodeParam(u"a b&c");
  // Guards the remaining checks: a raw "&" left in the encoded value would split it into two
  // parameters.
  ASSERT_EQ(encoded.find(u'&'), std::u16string::npos);
  EXPECT_EQ(QueryPart(u"u_from", u"a b&c"), u"u_from=" + encoded);
  EXPECT_EQ(QueryPart(u"u_from", u""), u"");
  EXPECT_EQ(RobotLinkTail(u"a b&c"), u"&amp;robot=" + encoded);
  EXPECT_EQ(RobotLinkTail(u""), u"");
  // The robot goes after any query the address has; none is added when
  // there is no robot.
  EXPECT_EQ(WithRobot(u"Talks.html", u"a b&c"), u"Talks.html?robot=" + encoded);
  // An address that already has a query gets "&robot=" rather than a second "?".
  EXPECT_EQ(WithRobot(u"EditWord.html?id=3", u"r"), u"EditWord.html?id=3&robot=r");
  EXPECT_EQ(WithRobot(u"Talks.html", u""), u"Talks.html");
}

TEST_F(AdminListsDecoded, ListFilterTakesThePostedFieldOnlyOnANewSearch) {
  CQorvHttpRequest get;
  Query(get, u"/Logs.html?username=old&txtUsername=typed");
  // A link (GET) keeps the list's own filter, even with the field in it.
  EXPECT_FALSE(IsNewSearch(get, u"txtUsername"));
  // On a GET, username ("old") is taken and txtUsername ("typed") is ignored.
  EXPECT_EQ(ListFilter(get, u"txtUsername", u"username"), u"old");

  CQorvHttpRequest post;
  int32_t status = 0;
  // Built by hand because Query only makes GET lines; the query string's parameters stand in for
  // the posted form.
  ASSERT_TRUE(post.ParseRequestLine(u"POST /Logs.html?username=old&txtUsername=typed HTTP/1.1",
                                    status));
  post.ParseQuery();
  EXPECT_TRUE(IsNewSearch(post, u"txtUsername"));
  EXPECT_EQ(ListFilter(post, u"txtUsername", u"username"), u"typed");

  CQorvHttpRequest emptyField;
  ASSERT_TRUE(emptyField.ParseRequestLine(u"POST /Logs.html?username=old&txtUsername= HTTP/1.1",
                                          status));
  emptyField.ParseQuery();
  // An emptied field is a new search for everything.
  EXPECT_TRUE(IsNewSearch(emptyField, u"txtUsername"));
  // The emptied field gives an empty filter rather than falling back to "old".
  EXPECT_EQ(ListFilter(emptyField, u"txtUsername", u"username"), u"");
}

TEST(AdminLists, ListRowsRecordTheirIdsAndStandOnLinesOfTheirOwn) {
  std::u16string rows;
  CQorvArray<int64_t> rowIds;
  AppendListRow(rows, rowIds, 7, u"<td>", u"a</td></tr>");
  // The first row gets no leading "\r\n".
  EXPECT_EQ(rows, ListRowOpen() + u"<td>" + RowCheckBox(7) + u"a</td></tr>");
  AppendListRow(rows, rowIds, 9, u"<td valign=\"top\">", u"b</td></tr>");
  // The second row is preceded by "\r\n", and each row carries its own cellOpen.
  EXPECT_EQ(rows, ListRowOpen() + u"<td>" + RowCheckBox(7) + u"a</td></tr>\r\n" + ListRowOpen() +
                      u"<td valign=\"top\">" + RowCheckBox(9) + u"b</td></tr>");
  std::vector<int64_t> ids(rowIds.begin(), rowIds.end());
  EXPECT_EQ(ids, (std::vector<int64_t>{7, 9}));

  EXPECT_EQ(PageQueryPart(0), u"");
  EXPECT_EQ(PageQueryPart(2), u"page=3");
  // The largest index that still fits after adding 1.
  EXPECT_EQ(PageQueryPart(2147483646), u"page=2147483647");
  EXPECT_EQ(WithQuery(u"Logs.html", u""), u"Logs.html");
  EXPECT_EQ(WithQuery(u"Logs.html", u"page=2"), u"Logs.html?page=2");
  // ListPager sets only the rows per page and the index; both are read back.
  const CQorvPager pager = ListPager(4);
  EXPECT_EQ(pager.GetCountPerPage(), kAdminRowsPerPage);
  EXPECT_EQ(pager.GetPageIndex(), 4);
}

TEST(AdminLists, RequestedPageIsOneBasedAndNeverNegative) {
  const struct {
    const char16_t* url;
    int32_t index;
  } cases[] = {{u"/a.html", 0},         {u"/a.html?page=0", 0}, {u"/a.html?page=-5", 0},
               {u"/a.html?page=1", 0},  {u"/a.html?page=3", 2}, {u"/a.html?page=abc", 0},
               {u"/a.html?page=2147483647", 2147483646}};
  // Missing, 0, negative, 1 and non-numeric all give 0; 2147483647 gives 2147483646, so
  // subtracting never goes below zero or overflows.
  for (const auto& c : cases) {
    CQorvHttpRequest request;
    Query(request, c.url);
    EXPECT_EQ(RequestedPageIndex(request), c.index) << ToUtf8(c.url);
  }
}

TEST(AdminLists, PurviewBoxesAddMissingCodesAndRemoveEveryOccurrence) {
  const struct {
    const char16_t* stored;
    bool posted[6];
    const char16_t* result;
  } cases[] = {
      {u"$RBT;$ART;", {true, false, false, false, false, false}, u"$RBT;"},
      {u"", {false, false, true, false, false, true}, u"$USR;$SET;"},
      {u"$XYZ;$SET;", {false, false, false, false, false, false}, u"$XYZ;"},
      {u"$SET;$SET;", {false, false, false, false, false, false}, u""},
      {u"$ART;", {false, false, false, true, false, false}, u"$ART;"},
      // "$SETX;" is another code and stays.
      {u"$SETX;", {false, false, false, false, false, true}, u"$SETX;$SET;"},
  };
  // The cases show that a posted code already present is kept once, unposted codes lose every
  // copy, unknown codes such as $XYZ stay, and missing codes are appended in the page's order
  // ($USR before $SET).
  for (const auto& c : cases) {
    EXPECT_EQ(ApplyPurviewBoxes(c.stored, c.posted), c.result) << ToUtf8(c.stored);
  }
}

TEST(AdminLists, RowPiecesAndQueries) {
  // The exact markup that pairs the box name with the value data-refresh hands to the site's
  // script.
  EXPECT_EQ(RowCheckBox(12),
            u"<input type=\"checkbox\" name=\"chk_sel_12\" id=\"chk_sel_12\" "
            u"data-refresh=\"12\" />");
  EXPECT_EQ(JoinQuery(u"", u"id=3"), u"id=3");
  EXPECT_EQ(JoinQuery(u"robot=a", u"id=3"), u"robot=a&id=3");
  EXPECT_EQ(JoinQuery(u"robot=a", u""), u"robot=a");
  // Negative values keep their sign, as for the parent id -1.
  EXPECT_EQ(DecimalText(-1), u"-1");
}

TEST(AdminLists, AttachmentNamesKeepOnlySafeCharacters) {
  const struct {
    const char16_t* asked;
    const char16_t* name;
  } cases[] = {
      {u"", u"Articles_7.rbtarts"},
      {u"my.rbtarts", u"my.rbtarts"},
      {u"a\"b\r\nSet-Cookie: x=1.rbtarts", u"abSet-Cookie: x=1.rbtarts"},
      {u"../../etc/passwd", u"etcpasswd"},
      {u"..\\x;y", u"xy"},
      {u"\"\r\n", u"Articles_7.rbtarts"},
      {u"文章.rbtarts", u"文章.rbtarts"},
  };
  // CR, LF and quotes are dropped while the rest of the text stays, path separators and leading
  // dots go, a name emptied entirely takes the fallback, and non-ASCII characters are kept.
  for (const auto& c : cases) {
    EXPECT_EQ(SafeAttachmentName(c.asked, u"Articles_7.rbtarts"), c.name) << ToUtf8(c.asked);
  }
  // A 300-character name is cut to 200.
  EXPECT_EQ(SafeAttachmentName(std::u16string(300, u'n'), u"x").size(), 200u);
}

}  // namespace
