/*
 * Checks the XML records of articles, talks, users, logs, site options and robot server status
 * against the protocol's attribute lists and values. Each record type has a Fill overload that
 * loads one row of kEdges. The helpers write into a fresh "<item/>" element and print it; for
 * round trips they also read the reparsed text into a second record. Separate tests cover reading
 * an empty or null element, the packed, Base64-encoded binary data carried as element text,
 * Assign, and the user link, purview and option-title helpers.
 */
#include "serverlist/records.h"

#include <gtest/gtest.h>

#include <cmath>
#include <memory>

#include "foundation/test_item_support.h"
#include "serverlist/test_kernel_hooks.h"
#include "support/knl/lzw.h"

using tinyxml2::XMLElement;

namespace {

using FieldNames = std::vector<std::string>;

// SetUp runs again before each test, so the UrlEncode hook that UserInfoLinks clears is back in
// place for the next test.
class Records : public ::testing::Test {
protected:
  void SetUp() override {
    TestKernelHooks::Install();
    g_QorvLibraryHooks.UrlEncode = UrlEncodeForTest;
  }
  ScopedLibraryHooks m_hooks;
};

// The element a record writes, printed.
template <class Record>
std::string Written(const Record& record) {
  // A fresh empty element on each call, so attributes from an earlier write can't show up in the
  // result.
  TestElement e("<item/>");
  EXPECT_TRUE(record.WriteXml(e.Element()));
  return e.Print();
}

// The attribute names in the order the record wrote them, which AttributesInTheProtocolsOrder
// compares exactly.
template <class Record>
FieldNames WrittenNames(const Record& record) {
  TestElement e("<item/>");
  EXPECT_TRUE(record.WriteXml(e.Element()));
  return e.AttributeNames();
}

// Written, printed, parsed and read into back.
template <class Record>
void RoundTrip(const Record& record, Record& back) {
  TestElement e("<item/>");
  // An ASSERT here returns only from this helper; the caller goes on and compares whatever back
  // then holds.
  ASSERT_TRUE(record.WriteXml(e.Element()));
  // Reading from the reparsed print rather than the live element makes the escaping of quotes,
  // angle brackets and ampersands part of each round trip.
  ASSERT_TRUE(back.ReadXml(e.Reparsed()));
}

// Values at the edges of what the protocol carries.
struct Edge {
  const char* name;
  // One row sets 1 << 40, beyond 32 bits, so any narrowing to 32 bits on the way would show.
  int64_t id;
  int64_t otherId;
  std::u16string text;
  double when;
  // Written as an attribute; -1 in the second row sets every bit.
  int64_t bits;
  double real;
  // Reaches INT32_MIN, spelled -2147483647 - 1 because 2147483648 on its own is not an int
  // literal.
  int32_t small;
};

// Row one has id 2^40 = 1099511627776, otherId -1, three CJK characters followed by all five XML
// special characters, and a fractional time. Row two swaps which id is missing (-1 against 2^40 +
// 3). It uses a character outside the 16-bit range, so a surrogate pair, plus a newline and a tab,
// time 0.5, every bit set and the smallest int32.
const Edge kEdges[] = {
    {"wide ids, CJK", int64_t{1} << 40, -1,
     u"\u77E5\u8BC6\u5E93 \"quoted\" <tag> & 'x'", 45000.75, (int64_t{1} << 40) | 1, -0.125, 7},
    {"no ids, surrogates", -1, (int64_t{1} << 40) + 3, u"\U0001F600<&>\"'\nz\tq", 0.5, -1,
     1e-7, -2147483647 - 1},
};

// The stream is cleared first so the record holds exactly these bytes; ASSERT_NE returns from this
// helper only.
void SetBlob(CQorvBaseBlobDataItem& item, const std::string& bytes) {
  CQorvSerializationStream* stream = item.NewBlobData();
  ASSERT_NE(stream, nullptr);
  stream->Clear();
  stream->Write(bytes.data(), static_cast<uint32_t>(bytes.size()));
}

std::string BlobBytes(const CQorvBaseBlobDataItem& item) {
  const CQorvSerializationStream* stream = item.GetBlobData();
  return stream == nullptr ? "<none>"
                           : std::string(reinterpret_cast<const char*>(stream->data), stream->size);
}

// Gives the same bytes on every run: a fixed seed, one multiply-add step per byte with 32-bit
// wraparound, and the state's top eight bits as the byte.
std::string PseudoRandomBytes(size_t count) {
  std::string bytes(count, '\0');
  uint32_t state = 12345;
  for (char& b : bytes) {
    state = state * 1103515245u + 12345u;
    b = static_cast<char>(state >> 24);
  }
  return bytes;
}

// Content is the title plus "!", so swapped fields would show; the blob holds the unprintable
// bytes 1 and 2, and sort_num is three times the edge's real value.
void Fill(CArticleItem& a, const Edge& e) {
  a.SetId(e.id);
  a.SetParentId(e.otherId);
  a.SetUserId(e.id);
  a.SetTitle(e.text);
  a.SetContent(e.text + u"!");
  SetBlob(a, "article \x01\x02 data");
  a.SetCreated(e.when);
  a.SetLastUpdateTime(e.when + 1);
  a.SetAttributes(e.bits);
  a.SetScore(e.real);
  a.SetLanguages(e.small);
  a.SetContentType(1);
  a.SetSortNum(e.real * 3);
}

void Fill(CTalkItem& t, const Edge& e) {
  t.SetId(e.id);
  t.SetFromId(e.otherId);
  t.SetToId(e.id);
  t.SetIp(u"127.0.0.1");
  t.SetCreated(e.when);
  t.SetContent(e.text);
  // Uses 300 pseudo-random bytes here, against the article's short readable blob.
  SetBlob(t, PseudoRandomBytes(300));
  t.SetContentType(1);
  t.SetAnswerType(e.small);
  t.SetAttributes(e.bits);
}

void Fill(CUserItem& u, const Edge& e) {
  u.SetId(e.id);
  u.SetUsername(u"user" + e.text);
  u.SetPassword(u"0c9669ec677a29edba9daea8a68227df");
  u.SetNickname(e.text);
  u.SetSignature(e.text + u"sig");
  u.SetCitizenID(u"110105");
  u.SetGender(e.small);
  u.SetBirthday(e.when);
  u.SetIM(u"im:" + e.text);
  u.SetTel(u"+86 10 1234");
  u.SetMobile(u"138");
  u.SetEmail(u"a@b.example");
  u.SetAddr(e.text);
  u.SetJob(u"job");
  u.SetCompanyName(u"company " + e.text);
  u.SetCreated(e.when);
  u.SetScore(e.real);
  u.SetAttributes(e.bits);
  u.SetStringPurviews(u"$RBT;$USR;");
  u.SetRemark(e.text);
  // Not among the written attributes; UserRoundTrip and AssignOfTheOtherRecords rely on that.
  u.SetMaxMessages(50);
}

void Fill(CLogItem& l, const Edge& e) {
  l.SetId(e.id);
  l.SetUserId(e.otherId);
  l.SetUsername(e.text);
  l.SetCreated(e.when);
  l.SetContent(u"User " + e.text + u" login success.");
  l.SetIp(u"::1");
  l.SetAttributes(e.bits);
}

void Fill(COptionItem& o, const Edge& e) {
  o.SetCompanyName(e.text);
  o.SetName(u"name");
  o.SetAddr(e.text);
  o.SetTel(u"tel");
  o.SetMobile(u"mobile");
  o.SetUrl(u"http://127.0.0.1/?a=1&b=2");
  o.SetEmail(u"e@x.example");
  // False for the first row (positive id) and true for the second (id -1), so both boolean values
  // are written and read.
  o.SetMustLoginBeforeAskQuestion(e.id < 0);
  o.SetDefaultRobot(e.text);
  o.SetJumpHomeHtml(u"<a href=\"/\">" + e.text + u"</a>");
}

void Fill(CRobotServerStatusItem& s, const Edge& e) {
  s.m_dbVersion = e.small;
  s.m_dbSize = e.id;
  s.m_cachedArticles = e.otherId;
  // The int64 extremes, so the status fields must carry the full 64-bit range through text.
  s.m_cachedKeywords = INT64_MAX;
  s.m_cachedTalks = INT64_MIN;
  s.m_standardWords = 1;
  s.m_ignoreWords = 2;
  s.m_userWords = 3;
  s.m_similarWordObjects = 4;
  s.m_articleCount = 5;
  s.m_parseArticleRemainCount = e.bits;
  // True only for the first row, whose id is positive.
  s.m_parseArticleRunning = e.id > 0;
  s.m_keywordCount = 6;
}

// ---------------------------------------------------------------------------
// Attribute order: the protocol's, exactly.

TEST_F(Records, AttributesInTheProtocolsOrder) {
  // One edge row is enough, since the order doesn't depend on the values.
  const Edge& e = kEdges[0];
  CArticleItem article;
  Fill(article, e);
  EXPECT_EQ(WrittenNames(article),
            (FieldNames{"id", "par_id", "use_id", "title", "content", "created",
                        "last_update_time", "attributes", "score", "languages", "content_type",
                        "sort_num"}));
  // The binary data is among neither the article's nor the talk's attributes; it travels as
  // element text.
  CTalkItem talk;
  Fill(talk, e);
  EXPECT_EQ(WrittenNames(talk), (FieldNames{"id", "from_id", "to_id", "ip", "created", "content",
                                            "content_type", "answer_type", "attributes"}));
  CUserItem user;
  Fill(user, e);
  EXPECT_EQ(WrittenNames(user),
            (FieldNames{"id", "username", "password", "nickname", "signature", "citizen_id",
                        "gender", "birthday", "im", "tel", "mobile", "email", "addr", "job",
                        "company_name", "created", "score", "attributes", "purviews", "remark"}));
  CLogItem log;
  Fill(log, e);
  EXPECT_EQ(WrittenNames(log),
            (FieldNames{"id", "use_id", "username", "created", "content", "ip", "attributes"}));
  COptionItem options;
  Fill(options, e);
  EXPECT_EQ(WrittenNames(options),
            (FieldNames{"company_name", "name", "addr", "tel", "mobile", "url", "email",
                        "must_login_before_ask_question", "default_robot", "jump_home_html"}));
  // A new status record writes every attribute even with default values, so it needs no Fill.
  CRobotServerStatusItem status;
  EXPECT_EQ(WrittenNames(status),
            (FieldNames{"db_version", "db_size", "cached_articles", "cached_keywords",
                        "cached_talks", "standard_words", "ignore_words", "user_words",
                        "similar_word_objects", "article_count", "parse_article_remain_count",
                        "parse_article_running", "keyword_count"}));
}

// Ids start at -1 and the talk's answer type at 4; all other numbers start at 0. Article and talk
// elements print with a separate closing tag and the others self-closing, and the expected strings
// keep that difference.
TEST_F(Records, NewRecordsWriteTheirInitialValues) {
  EXPECT_EQ(Written(CArticleItem()),
            "<item id=\"-1\" par_id=\"-1\" use_id=\"-1\" title=\"\" content=\"\" created=\"0\" "
            "last_update_time=\"0\" attributes=\"0\" score=\"0\" languages=\"0\" "
            "content_type=\"0\" sort_num=\"0\"></item>");
  EXPECT_EQ(Written(CTalkItem()),
            "<item id=\"-1\" from_id=\"-1\" to_id=\"-1\" ip=\"\" created=\"0\" content=\"\" "
            "content_type=\"0\" answer_type=\"4\" attributes=\"0\"></item>");
  EXPECT_EQ(Written(CLogItem()),
            "<item id=\"-1\" use_id=\"-1\" username=\"\" created=\"0\" content=\"\" ip=\"\" "
            "attributes=\"0\"/>");
  EXPECT_EQ(Written(COptionItem()),
            "<item company_name=\"\" name=\"\" addr=\"\" tel=\"\" mobile=\"\" url=\"\" email=\"\" "
            "must_login_before_ask_question=\"false\" default_robot=\"\" jump_home_html=\"\"/>");
  EXPECT_EQ(Written(CRobotServerStatusItem()),
            "<item db_version=\"0\" db_size=\"0\" cached_articles=\"0\" cached_keywords=\"0\" "
            "cached_talks=\"0\" standard_words=\"0\" ignore_words=\"0\" user_words=\"0\" "
            "similar_word_objects=\"0\" article_count=\"0\" parse_article_remain_count=\"0\" "
            "parse_article_running=\"false\" keyword_count=\"0\"/>");
}

// ---------------------------------------------------------------------------
// Round trips: a record read back from its printed element writes the same
// element again, and the edge values come back exactly.

// For each edge: fill a record, write, print, parse and read it into a
// fresh one, compare the two elements, then the record's own checks.
template <class Record, class Check>
void ExpectRoundTrips(Check check) {
  // Each row gets its own pair of records, so nothing carries over from the previous row.
  for (const Edge& e : kEdges) {
    SCOPED_TRACE(e.name);
    Record record;
    Fill(record, e);
    Record back;
    RoundTrip(record, back);
    // Comparing the printed elements covers every attribute, including those the check lambda
    // skips.
    EXPECT_EQ(Written(back), Written(record));
    check(record, back, e);
  }
}

TEST_F(Records, ArticleRoundTrip) {
  ExpectRoundTrips<CArticleItem>([](const CArticleItem& a, const CArticleItem& back, const Edge& e) {
    EXPECT_EQ(back.GetId(), e.id);
    EXPECT_EQ(back.GetParentId(), e.otherId);
    EXPECT_EQ(back.GetTitle(), e.text);
    EXPECT_EQ(back.GetCreated(), e.when);
    EXPECT_EQ(back.GetAttributes(), e.bits);
    EXPECT_EQ(back.GetLanguages(), e.small);
    EXPECT_EQ(BlobBytes(back), BlobBytes(a));
  });
}

TEST_F(Records, TalkRoundTrip) {
  ExpectRoundTrips<CTalkItem>([](const CTalkItem& t, const CTalkItem& back, const Edge& e) {
    EXPECT_EQ(back.GetToId(), e.id);
    EXPECT_EQ(back.GetFromId(), e.otherId);
    EXPECT_EQ(back.GetContent(), e.text);
    EXPECT_EQ(back.GetAnswerType(), e.small);
    EXPECT_EQ(BlobBytes(back), BlobBytes(t));
  });
}

TEST_F(Records, UserRoundTrip) {
  ExpectRoundTrips<CUserItem>([](const CUserItem& u, const CUserItem& back, const Edge& e) {
    EXPECT_EQ(back.GetId(), e.id);
    EXPECT_EQ(back.GetNickname(), e.text);
    // The birthday comes back without its fraction: 45000.75 becomes 45000 and 0.5 becomes 0,
    // while the created time keeps 45000.75 and 0.5.
    EXPECT_EQ(back.GetBirthday(), std::trunc(e.when));
    EXPECT_EQ(back.GetCreated(), e.when);
    EXPECT_EQ(back.GetPassword(), u.GetPassword());
    // The maximum messages never travel.
    EXPECT_EQ(back.GetMaxMessages(), 0);
    // No written attribute value ends in 50, the number Fill set; no edge value ends that way
    // either.
    EXPECT_EQ(Written(u).find("50\""), std::string::npos);
  });
}

TEST_F(Records, LogRoundTrip) {
  ExpectRoundTrips<CLogItem>([](const CLogItem&, const CLogItem& back, const Edge& e) {
    EXPECT_EQ(back.GetUserId(), e.otherId);
    EXPECT_EQ(back.GetUsername(), e.text);
  });
}

TEST_F(Records, OptionsRoundTrip) {
  ExpectRoundTrips<COptionItem>([](const COptionItem& o, const COptionItem& back, const Edge& e) {
    EXPECT_EQ(back.GetMustLoginBeforeAskQuestion(), e.id < 0);
    // The link markup must come through attribute escaping unchanged.
    EXPECT_EQ(back.GetJumpHomeHtml(), o.GetJumpHomeHtml());
  });
}

TEST_F(Records, StatusRoundTrip) {
  ExpectRoundTrips<CRobotServerStatusItem>(
      [](const CRobotServerStatusItem&, const CRobotServerStatusItem& back, const Edge& e) {
        EXPECT_EQ(back.m_dbVersion, e.small);
        EXPECT_EQ(back.m_dbSize, e.id);
        EXPECT_EQ(back.m_cachedKeywords, INT64_MAX);
        EXPECT_EQ(back.m_cachedTalks, INT64_MIN);
        EXPECT_EQ(back.m_parseArticleRunning, e.id > 0);
      });
}

// ---------------------------------------------------------------------------
// Missing attributes and null elements

TEST_F(Records, EmptyTalkElementGivesTheDefaults) {
  CTalkItem talk;
  Fill(talk, kEdges[0]);
  // The element name differs from the one records write, and reading still succeeds. Each missing
  // attribute sets its default, overwriting what Fill put there.
  ASSERT_TRUE(talk.ReadXml(TestElement("<talk/>").Element()));
  EXPECT_EQ(talk.GetId(), -1);
  EXPECT_EQ(talk.GetFromId(), -1);
  EXPECT_EQ(talk.GetToId(), -1);
  EXPECT_EQ(talk.GetIp(), u"");
  EXPECT_EQ(talk.GetContent(), u"");
  EXPECT_EQ(talk.GetCreated(), 0.0);
  EXPECT_EQ(talk.GetContentType(), 0);
  EXPECT_EQ(talk.GetAnswerType(), 4);
  EXPECT_EQ(talk.GetAttributes(), 0);
  // An element without text also removes the data Fill attached.
  EXPECT_FALSE(talk.HasBlobData());
}

TEST_F(Records, EmptyOrNullElementResetsEveryRecord) {
  TestElement empty("<item/>");
  // Reading a null element and reading one without attributes must both succeed and leave each
  // record equal to a new one.
  for (const XMLElement* source : {static_cast<const XMLElement*>(nullptr),
                                   static_cast<const XMLElement*>(empty.Element())}) {
    CArticleItem article;
    Fill(article, kEdges[0]);
    EXPECT_TRUE(article.ReadXml(source));
    EXPECT_EQ(Written(article), Written(CArticleItem()));
    EXPECT_FALSE(article.HasBlobData());

    CUserItem user;
    Fill(user, kEdges[1]);
    EXPECT_TRUE(user.ReadXml(source));
    EXPECT_EQ(Written(user), Written(CUserItem()));

    CLogItem log;
    Fill(log, kEdges[0]);
    EXPECT_TRUE(log.ReadXml(source));
    EXPECT_EQ(Written(log), Written(CLogItem()));

    COptionItem options;
    Fill(options, kEdges[1]);
    EXPECT_TRUE(options.ReadXml(source));
    EXPECT_EQ(Written(options), Written(COptionItem()));

    CRobotServerStatusItem status;
    Fill(status, kEdges[0]);
    EXPECT_TRUE(status.ReadXml(source));
    EXPECT_EQ(Written(status), Written(CRobotServerStatusItem()));
  }
  CTalkItem talk;
  Fill(talk, kEdges[0]);
  // Writing to a null element reports success as well.
  EXPECT_TRUE(talk.WriteXml(nullptr));
}

// ---------------------------------------------------------------------------
// Binary data through the real packer

// The element text of a record's binary data, decoded: an "LZWC01" stream
// in mode 0.
TEST_F(Records, BinaryDataIsPackedModeZeroBase64) {
  // Sizes run from a single byte up to 10240 bytes.
  for (size_t size : {size_t{1}, size_t{57}, size_t{10240}}) {
    SCOPED_TRACE(size);
    CArticleItem article;
    SetBlob(article, PseudoRandomBytes(size));
    TestElement e("<item/>");
    ASSERT_TRUE(article.WriteXml(e.Element()));
    // The binary data is the element's text, not an attribute.
    const std::string text = e.Element()->GetText();

    CQorvSerializationStream encoded;
    CQorvSerializationStream packed;
    // The decoder reads from a stream and writes the packed bytes into another.
    encoded.WriteBytes(text.data(), static_cast<int32_t>(text.size()));
    ASSERT_TRUE(QorvBase64DecodeStream(&encoded, &packed, nullptr));
    // The buffer must hold a whole header before the header is read from its raw bytes.
    ASSERT_GE(packed.size, kQorvLzwHeaderSize);
    QorvLzwHeader header;
    ASSERT_TRUE(QorvLzwReadHeader(packed.data, header));
    EXPECT_EQ(header.mode, 0);
    // The header's unpacked length equals the original byte count, for example 57 in the 57-byte
    // case.
    EXPECT_EQ(header.unpackedLength, static_cast<int64_t>(size));

    CArticleItem back;
    ASSERT_TRUE(back.ReadXml(e.Reparsed()));
    EXPECT_EQ(BlobBytes(back), BlobBytes(article));
  }
}

// A packed stream whose header claims more than the item accepts.
std::string OversizedBlobText() {
  // Four bytes are packed for real. Then only the header's unpacked length is rewritten, to one
  // more than kMaxUnpackedBytes, and the result is Base64-encoded, so the packed body stays intact
  // and only the size claim is wrong.
  CQorvSerializationStream plain;
  CQorvSerializationStream packed;
  // Passed to the compressor and not used afterwards.
  CQorvSerializationStream key;
  CQorvSerializationStream encoded;
  plain.WriteBytes("zzzz", 4);
  EXPECT_TRUE(QorvCompressStream(&plain, &packed, &key, nullptr, 0));
  QorvLzwHeader header;
  EXPECT_TRUE(QorvLzwReadHeader(packed.data, header));
  header.unpackedLength = int64_t{CQorvBaseBlobDataItem::kMaxUnpackedBytes} + 1;
  QorvLzwWriteHeader(header, packed.data);
  EXPECT_TRUE(QorvBase64EncodeStream(&packed, &encoded, nullptr));
  return std::string(reinterpret_cast<const char*>(encoded.data), encoded.size);
}

TEST_F(Records, DamagedBinaryDataLeavesTheRecordWithout) {
  // All three reads succeed: the talk drops the data it held but still reads its attributes.
  const std::string texts[] = {
      "!!!!",              // no Base64 characters at all
      "aGVsbG8gd29ybGQ=",  // Base64 of text that is no packed stream
      OversizedBlobText(), // a packed stream claiming too much
  };
  for (const std::string& text : texts) {
    CTalkItem talk;
    // Old data goes in first, to show that a failed decode removes the data instead of keeping the
    // previous blob.
    SetBlob(talk, "old");
    TestElement e("<talk id=\"12\" answer_type=\"20\">" + text + "</talk>");
    EXPECT_TRUE(talk.ReadXml(e.Element())) << text;
    EXPECT_FALSE(talk.HasBlobData()) << text;
    EXPECT_EQ(talk.GetId(), 12);
    EXPECT_EQ(talk.GetAnswerType(), 20);
  }
}

// ---------------------------------------------------------------------------
// Assign

TEST_F(Records, AssignCopiesEveryFieldAndOwnsItsData) {
  // The source lives on the heap so it can be destroyed while the copy is still checked.
  auto source = std::make_unique<CArticleItem>();
  Fill(*source, kEdges[0]);
  CArticleItem copy;
  EXPECT_TRUE(copy.Assign(*source));
  EXPECT_EQ(Written(copy), Written(*source));
  // Different stream objects, so the copy owns its own data.
  EXPECT_NE(copy.GetBlobData(), source->GetBlobData());
  const std::string bytes = BlobBytes(*source);
  // With the source gone, the copy still yields the same bytes.
  source.reset();
  EXPECT_EQ(BlobBytes(copy), bytes);

  // From a record without data the destination drops its own.
  CArticleItem withoutData;
  EXPECT_TRUE(copy.Assign(withoutData));
  EXPECT_FALSE(copy.HasBlobData());
  EXPECT_EQ(Written(copy), Written(withoutData));

  // Self-assignment changes nothing.
  CTalkItem talk;
  Fill(talk, kEdges[1]);
  // Written includes the element text, so the talk's 300 bytes of binary data are compared too.
  const std::string before = Written(talk);
  EXPECT_TRUE(talk.Assign(talk));
  EXPECT_EQ(Written(talk), before);
}

TEST_F(Records, AssignOfTheOtherRecords) {
  CUserItem user;
  Fill(user, kEdges[0]);
  CUserItem userCopy;
  // Nine is set beforehand to see that Assign leaves this field alone.
  userCopy.SetMaxMessages(9);
  EXPECT_TRUE(userCopy.Assign(user));
  EXPECT_EQ(Written(userCopy), Written(user));
  EXPECT_EQ(userCopy.GetMaxMessages(), 9);  // not copied

  CLogItem log;
  Fill(log, kEdges[1]);
  CLogItem logCopy;
  EXPECT_TRUE(logCopy.Assign(log));
  EXPECT_EQ(Written(logCopy), Written(log));

  COptionItem options;
  Fill(options, kEdges[1]);
  COptionItem optionsCopy;
  EXPECT_TRUE(optionsCopy.Assign(options));
  EXPECT_EQ(Written(optionsCopy), Written(options));
}

// ---------------------------------------------------------------------------
// Users in answers and in pages

TEST_F(Records, UserWithoutPasswordKeepsTheAttributeOrder) {
  CUserItem user;
  Fill(user, kEdges[0]);
  TestElement e("<user/>");
  // Same names in the same order as WriteXml, with only the password's value emptied; the record's
  // own password is untouched.
  ASSERT_TRUE(user.WriteXmlWithoutPassword(e.Element()));
  EXPECT_EQ(e.AttributeNames(), WrittenNames(user));
  EXPECT_EQ(e.Attr("password"), "");
  EXPECT_EQ(e.Attr("username"), ToUtf8(user.GetUsername()));
  EXPECT_EQ(user.GetPassword(), u"0c9669ec677a29edba9daea8a68227df");
}

TEST_F(Records, DisplayNameAndRobot) {
  CUserItem user;
  user.SetUsername(u"alice");
  // With no nickname, the display name falls back to the user name.
  EXPECT_EQ(user.GetDisplayName(), u"alice");
  user.SetNickname(u"Al");
  EXPECT_EQ(user.GetDisplayName(), u"Al");

  // A purview counts only as an exact, case-sensitive "$RBT" entry closed by ";", at any position
  // in the list. A missing semicolon, lowercase letters, or "$RBT $USR;" read as one entry all
  // fail.
  struct {
    const char16_t* purviews;
    bool robot;
  } cases[] = {{u"$RBT;", true},      {u"$USR;$RBT;$SET;", true}, {u"$RBT", false},
               {u"$rbt;", false},     {u"", false},               {u"$RBT $USR;", false}};
  for (const auto& c : cases) {
    user.SetStringPurviews(c.purviews);
    EXPECT_EQ(user.IsRobot(), c.robot) << ToUtf8(c.purviews);
  }
}

// The link text is the user name when showUserName is set and otherwise the display name,
// HTML-escaped. Parameters are percent-encoded as UTF-8 with "+" for blanks, and robot and
// redirect_url appear only when given. For example, "r 1" becomes "r+1", and "?", "=" and "&" in
// the redirect become %3F, %3D and %26.
TEST_F(Records, UserInfoLinks) {
  struct {
    const char* name;
    bool showUserName;
    std::u16string userName;
    std::u16string displayName;
    std::u16string robot;
    std::u16string redirect;
    std::u16string html;
  } cases[] = {
      {"user name only", true, u"bob", u"Bobby", u"", u"",
       u"<a href=\"UserInfo.html?username=bob\">bob</a>"},
      {"display name, robot and redirect", false, u"bob", u"Bobby", u"r 1",
       u"Index.html?robot=r 1&page=2",
       u"<a href=\"UserInfo.html?username=bob&robot=r+1&redirect_url=Index.html%3Frobot%3Dr+1%"
       u"26page%3D2\">Bobby</a>"},
      {"blanks and non-ASCII", true, u"J\u00FCrgen M", u"", u"", u"",
       u"<a href=\"UserInfo.html?username=J%C3%BCrgen+M\">J\u00FCrgen M</a>"},
      {"markup in the display name", false, u"eve", u"<script>alert('x')</script>&", u"", u"",
       u"<a href=\"UserInfo.html?username=eve\">&lt;script&gt;alert(&#39;x&#39;)&lt;/script&gt;"
       u"&amp;</a>"},
  };
  for (const auto& c : cases) {
    // Starting from "stale" shows that the function replaces the output instead of appending to
    // it.
    std::u16string html = u"stale";
    BuildUserInfoLink(c.showUserName, c.userName, c.displayName, html, c.robot, c.redirect);
    EXPECT_EQ(html, c.html) << c.name;
  }

  CUserItem user;
  user.SetUsername(u"bob");
  user.SetNickname(u"<b>B</b>");
  std::u16string html;
  // GetInfoLink uses the user's own names: false shows the escaped nickname, true the user name.
  user.GetInfoLink(false, u"", html, u"");
  EXPECT_EQ(html, u"<a href=\"UserInfo.html?username=bob\">&lt;b&gt;B&lt;/b&gt;</a>");
  user.GetInfoLink(true, u"", html, u"");
  EXPECT_EQ(html, u"<a href=\"UserInfo.html?username=bob\">bob</a>");

  // Without the HTTP library the parameters come out empty.
  g_QorvLibraryHooks.UrlEncode = nullptr;
  user.GetInfoLink(true, u"x", html, u"r");
  // The parameters stay in the link with empty values; the username is emptied too, so it also
  // goes through the encoder.
  EXPECT_EQ(html, u"<a href=\"UserInfo.html?username=&robot=&redirect_url=\">bob</a>");
}

TEST_F(Records, PurviewTitles) {
  struct {
    const char16_t* code;
    const char16_t* title;
  } cases[] = {{u"$RBT", u"Robot"},
               {u"$SYSINFO", u"System Info"},
               {u"$USR", u"Maintain Users"},
               {u"$ART", u"Maintain Articles"},
               {u"$TLK", u"Maintain Talks"},
               {u"$SET", u"Maintain Settings"},
               {u"$rbt", u""},
               {u"$RBT;", u""},
               {u"", u""}};
  // Only exact, case-sensitive codes without ";" have a title. Anything else yields an empty
  // title, which replaces the previous content.
  for (const auto& c : cases) {
    std::u16string title = u"stale";
    GetPurviewTitle(c.code, title);
    EXPECT_EQ(title, c.title) << ToUtf8(c.code);
  }
}

TEST_F(Records, OptionsTitle) {
  COptionItem options;
  options.SetName(u"Site");
  std::u16string title;
  // GetTitle is static and takes the options explicitly; once set, the company name wins over the
  // name.
  COptionItem::GetTitle(options, title);
  EXPECT_EQ(title, u"Site");
  options.SetCompanyName(u"Company");
  COptionItem::GetTitle(options, title);
  EXPECT_EQ(title, u"Company");
}

}  // namespace
