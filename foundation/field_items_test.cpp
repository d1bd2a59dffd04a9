/*
 * Checks the field items declared in foundation/field_items.h by writing each kind into a test
 * element, reading it back through Reparsed(), and checking its defaults and reading rules.
 * Integers, reals and texts are driven by tables built from member-function pointers, so one loop
 * covers every item of a kind and also checks its kAttribute against the expected wire name.
 * Languages, attribute bits, birthday and bools get their own case tables. The binary-data tests
 * put FakeCodec's functions into g_QorvLibraryHooks in SetUp, so packing runs through a readable
 * codec: a "PK" prefix and lowercase hex digits.
 */
#include "foundation/field_items.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <functional>
#include <limits>

#include "foundation/test_item_support.h"

using tinyxml2::XMLElement;

namespace {

// ---------------------------------------------------------------------------
// Integer items

struct IntItem {
  // The name the item is reported under, which is also the attribute name the test expects it to
  // write.
  const char* item;
  std::string attribute;
  int64_t defaultValue;
  bool wide;  // a 64-bit value
  // The getter's value on a default-constructed item, compared with defaultValue to check the
  // initial value.
  std::function<int64_t()> fresh;
  // Reads with a fresh item, so a missing attribute shows the default rather than a leftover
  // value; the value is widened to int64_t for comparison.
  std::function<int64_t(const XMLElement*)> read;
  // Narrows v to the item's own type before setting it, so a 32-bit item only ever sees values
  // that fit its width.
  std::function<void(XMLElement*, int64_t)> write;
};

// Binds one item class's getter and setter into an IntItem. V is deduced from the getter, and wide
// is true only when V is 8 bytes. The attribute comes from Item::kAttribute, so the class's real
// wire name is what gets tested.
template <class Item, class V>
IntItem MakeIntItem(const char* name, V (Item::*get)() const, void (Item::*set)(V),
                    int64_t defaultValue) {
  return {name,
          ToUtf8(std::u16string(Item::kAttribute)),
          defaultValue,
          sizeof(V) == 8,
          [get] { return static_cast<int64_t>((Item().*get)()); },
          [get](const XMLElement* e) {
            Item item;
            EXPECT_TRUE(item.ReadXml(e));
            return static_cast<int64_t>((item.*get)());
          },
          [set](XMLElement* e, int64_t v) {
            Item item;
            (item.*set)(static_cast<V>(v));
            EXPECT_TRUE(item.WriteXml(e));
          }};
}

// Every integer-valued item with its expected default: -1 for the ids, 4 for answer_type, 0 for
// the rest. The attributes item is listed too, because the test expects it to read and write as
// plain decimal like the ids.
std::vector<IntItem> IntItems() {
  return {
      MakeIntItem("id", &CQorvBaseIdItem::GetId, &CQorvBaseIdItem::SetId, -1),
      MakeIntItem("par_id", &CQorvBaseParentIdItem::GetParentId,
                  &CQorvBaseParentIdItem::SetParentId, -1),
      MakeIntItem("use_id", &CQorvBaseUserIdItem::GetUserId, &CQorvBaseUserIdItem::SetUserId, -1),
      MakeIntItem("from_id", &CQorvBaseFromIdItem::GetFromId, &CQorvBaseFromIdItem::SetFromId, -1),
      MakeIntItem("to_id", &CQorvBaseToIdItem::GetToId, &CQorvBaseToIdItem::SetToId, -1),
      MakeIntItem("attributes", &CQorvBaseAttributesItem::GetAttributes,
                  &CQorvBaseAttributesItem::SetAttributes, 0),
      MakeIntItem("listen_port", &CQorvBaseListenPortItem::GetListenPort,
                  &CQorvBaseListenPortItem::SetListenPort, 0),
      MakeIntItem("content_type", &CQorvBaseContentTypeItem::GetContentType,
                  &CQorvBaseContentTypeItem::SetContentType, 0),
      MakeIntItem("answer_type", &CQorvBaseAnswerTypeItem::GetAnswerType,
                  &CQorvBaseAnswerTypeItem::SetAnswerType, 4),
      MakeIntItem("gender", &CQorvBaseGenderItem::GetGender, &CQorvBaseGenderItem::SetGender, 0),
      MakeIntItem("qxl_listen_port", &CQorvBaseQxlListenPortItem::GetQxlListenPort,
                  &CQorvBaseQxlListenPortItem::SetQxlListenPort, 0),
  };
}

// For each item: its attribute name, its initial value, its default on missing, empty or null
// input, the leading-digits rule, and a decimal round trip.
TEST(IntegerItems, AttributeNameDefaultsAndReadingRules) {
  for (const IntItem& item : IntItems()) {
    SCOPED_TRACE(item.item);
    EXPECT_EQ(item.attribute, item.item);
    EXPECT_EQ(item.fresh(), item.defaultValue);

    // Missing and empty attributes give the default; a null element too.
    EXPECT_EQ(item.read(TestElement("<e/>").Element()), item.defaultValue);
    EXPECT_EQ(item.read(TestElement("<e " + item.attribute + "=\"\"/>").Element()),
              item.defaultValue);
    EXPECT_EQ(item.read(nullptr), item.defaultValue);

    // Text without leading digits gives 0, not the default. For example, answer_type reads 4 from
    // an empty attribute but 0 from "abc", and "12abc" stops at the first non-digit and gives 12.
    struct {
      const char* text;
      int64_t value;
    } texts[] = {{"abc", 0}, {"12abc", 12}, {"-5", -5}, {"0", 0}, {"77", 77}};
    for (const auto& t : texts) {
      EXPECT_EQ(item.read(TestElement("<e " + item.attribute + "=\"" + t.text + "\"/>").Element()),
                t.value)
          << t.text;
    }

    // Written as decimal and read back.
    for (int64_t value : {int64_t{-1}, int64_t{0}, int64_t{9091}, int64_t{-2147483647 - 1}}) {
      // Every value, including -2147483648, fits in 32 bits, so both narrow and wide items must
      // round-trip it. The written text must match std::to_string exactly.
      TestElement e;
      item.write(e.Element(), value);
      EXPECT_EQ(e.Attr(item.attribute.c_str()), std::to_string(value));
      EXPECT_EQ(item.read(e.Reparsed()), value);
    }
  }
}

// Only the wide items are checked here. 4294967296 is one past the 32-bit unsigned range, so
// reading it back as itself shows the text reader does not truncate; the written values cover both
// extremes of int64_t.
TEST(IntegerItems, SixtyFourBitValuesKeepTheirWidth) {
  const int64_t values[] = {int64_t{1} << 32, int64_t{1} << 40, -(int64_t{1} << 40),
                            INT64_MAX, INT64_MIN};
  for (const IntItem& item : IntItems()) {
    if (!item.wide) {
      continue;
    }
    SCOPED_TRACE(item.item);
    EXPECT_EQ(item.read(TestElement("<e " + item.attribute + "=\"4294967296\"/>").Element()),
              int64_t{1} << 32);
    for (int64_t value : values) {
      TestElement e;
      item.write(e.Element(), value);
      EXPECT_EQ(item.read(e.Reparsed()), value);
    }
  }
}

TEST(IntegerItems, NullElementWritesNothingAndSucceeds) {
  for (const IntItem& item : IntItems()) {
    item.write(nullptr, 5);  // expects true inside
  }
  // The id is set to 42 before ReadXml(nullptr), so the reset to -1 shows that a null element
  // still replaces the value with the default.
  CQorvBaseIdItem id;
  id.SetId(42);
  EXPECT_TRUE(id.ReadXml(nullptr));
  EXPECT_EQ(id.GetId(), -1);
}

// ---------------------------------------------------------------------------
// Languages

TEST(LanguagesItem, LowThirtyTwoBitsSignExtended) {
  // Each case gives the value set, the text expected on the wire, and the value read back.
  // (1<<32)+1 loses its high word and is written as "1". 1<<31 sets bit 31 of the low word, so it
  // is written as -2147483648 and read back sign-extended instead of as 2147483648.
  struct {
    int64_t value;
    const char* written;
    int64_t readBack;
  } cases[] = {
      {(int64_t{1} << 32) + 1, "1", 1},
      {-1, "-1", -1},
      {int64_t{1} << 31, "-2147483648", -2147483648LL},
      {0x7FFFFFFF, "2147483647", 0x7FFFFFFF},
      {0, "0", 0},
  };
  for (const auto& c : cases) {
    TestElement e;
    CQorvBaseLanguagesItem item;
    item.SetLanguages(c.value);
    EXPECT_TRUE(item.WriteXml(e.Element()));
    EXPECT_EQ(e.Attr("languages"), c.written);
    CQorvBaseLanguagesItem back;
    // Starts the reader at 99, so a read that changed nothing would fail the comparison.
    back.SetLanguages(99);
    EXPECT_TRUE(back.ReadXml(e.Reparsed()));
    EXPECT_EQ(back.GetLanguages(), c.readBack);
  }
  CQorvBaseLanguagesItem missing;
  missing.SetLanguages(7);
  // A missing attribute must give 0 whatever value was held; ReadXml's result is not checked here.
  missing.ReadXml(TestElement().Element());
  EXPECT_EQ(missing.GetLanguages(), 0);
}

// ---------------------------------------------------------------------------
// Attribute bits

TEST(AttributesItem, FlagsOfEveryBitAndOutOfRange) {
  // A mask of 0 marks bit numbers outside 0 to 63 (-1, 64 and 1000), for which SetFlag and
  // ChangeBit must leave the value as it was. Bit 63 is the sign bit, so its mask is INT64_MIN.
  struct {
    int32_t bit;
    int64_t mask;  // 0: the bit is out of range
  } cases[] = {{-1, 0},          {0, 1},
               {31, int64_t{1} << 31}, {40, int64_t{1} << 40},
               {63, INT64_MIN},  {64, 0},
               {1000, 0}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.bit);
    CQorvBaseAttributesItem item;
    item.SetFlag(c.bit, true);
    EXPECT_EQ(item.GetAttributes(), c.mask);
    EXPECT_EQ(item.HasFlag(c.bit), c.mask != 0);

    // Starts from all bits set (-1), so clearing one bit must leave ~mask. For bit 0 that is -2;
    // for an out-of-range bit it is ~0, which is -1 and unchanged.
    item.SetAttributes(-1);
    item.SetFlag(c.bit, false);
    EXPECT_EQ(item.GetAttributes(), ~c.mask);
    EXPECT_FALSE(item.HasFlag(c.bit));

    // 0x10 is an unrelated bit that must survive both setting and clearing the tested bit.
    EXPECT_EQ(CQorvBaseAttributesItem::ChangeBit(c.bit, true, 0x10), 0x10 | c.mask);
    EXPECT_EQ(CQorvBaseAttributesItem::ChangeBit(c.bit, false, 0x10 | c.mask), 0x10);
  }
  CQorvBaseAttributesItem item;
  // 0x9 is binary 1001, so bits 0 and 3 are set and bit 1 is clear.
  item.SetAttributes(0x9);
  EXPECT_TRUE(item.HasFlag(0));
  EXPECT_FALSE(item.HasFlag(1));
  EXPECT_TRUE(item.HasFlag(3));
}

// ---------------------------------------------------------------------------
// Reals and date-times

struct RealItem {
  const char* item;
  std::function<double(const XMLElement*)> read;
  std::function<void(XMLElement*, double)> write;
};

template <class Item>
RealItem MakeRealItem(const char* name, double (Item::*get)() const, void (Item::*set)(double)) {
  return {name,
          [get](const XMLElement* e) {
            Item item;
            item.ReadXml(e);
            return (item.*get)();
          },
          [set](XMLElement* e, double v) {
            Item item;
            (item.*set)(v);
            item.WriteXml(e);
          }};
}

// Each real and date-time item must give 0 for a missing or non-numeric attribute, read exponent
// notation, clamp 1e318 and -1e318 to the largest finite magnitude, and round-trip exact and
// time-of-day values.
TEST(RealItems, RoundTripAndReadingRules) {
  const RealItem items[] = {
      MakeRealItem("score", &CQorvBaseScoreItem::GetScore, &CQorvBaseScoreItem::SetScore),
      MakeRealItem("sort_num", &CQorvBaseSortNumItem::GetSortNum,
                   &CQorvBaseSortNumItem::SetSortNum),
      MakeRealItem("created", &CQorvBaseCreatedItem::GetCreated,
                   &CQorvBaseCreatedItem::SetCreated),
      MakeRealItem("last_update_time", &CQorvBaseLastUpdateTimeItem::GetLastUpdateTime,
                   &CQorvBaseLastUpdateTimeItem::SetLastUpdateTime),
  };
  for (const RealItem& item : items) {
    SCOPED_TRACE(item.item);
    const std::string name = item.item;
    EXPECT_EQ(item.read(TestElement().Element()), 0.0);
    EXPECT_EQ(item.read(TestElement("<e " + name + "=\"abc\"/>").Element()), 0.0);
    EXPECT_EQ(item.read(TestElement("<e " + name + "=\"1.5E-6\"/>").Element()), 1.5e-6);
    // Beyond the range of a double (found by fuzzing): the largest double,
    // which is written and read back as itself, never an infinity that
    // would come back as "INF" and then 0.
    const double huge = item.read(TestElement("<e " + name + "=\"1e318\"/>").Element());
    EXPECT_EQ(huge, std::numeric_limits<double>::max());
    TestElement hugeWritten;
    item.write(hugeWritten.Element(), huge);
    EXPECT_EQ(item.read(hugeWritten.Reparsed()), huge);
    EXPECT_EQ(item.read(TestElement("<e " + name + "=\"-1e318\"/>").Element()),
              -std::numeric_limits<double>::max());

    // 45000.75 must be written as exactly "45000.75", in plain general form without exponent or
    // padding.
    TestElement exact;
    item.write(exact.Element(), 45000.75);
    EXPECT_EQ(exact.Attr(item.item), "45000.75");
    EXPECT_EQ(item.read(exact.Reparsed()), 45000.75);

    // A time of day to the second survives the 15 significant digits.
    const double withSeconds = 45123.0 + (13 * 3600 + 7 * 60 + 42) / 86400.0;
    // 13:07:42 is 47262 seconds, about 0.54701 of a day. A tolerance of 1e-9 day is under 0.1 ms,
    // so the written text must keep the seconds.
    TestElement e;
    item.write(e.Element(), withSeconds);
    EXPECT_NEAR(item.read(e.Reparsed()), withSeconds, 1e-9);
  }
}

// The day count is cut toward zero, so 45000.75 becomes "45000" and -1.25 becomes "-1" (flooring
// would give -2). Reading back must then give std::trunc of the value that was set.
TEST(BirthdayItem, WholeDaysOnly) {
  struct {
    double value;
    const char* written;
  } cases[] = {{45000.75, "45000"}, {-1.25, "-1"}, {0.0, "0"}, {36526.0, "36526"}};
  for (const auto& c : cases) {
    TestElement e;
    CQorvBaseBirthdayItem item;
    item.SetBirthday(c.value);
    item.WriteXml(e.Element());
    EXPECT_EQ(e.Attr("birthday"), c.written);
    CQorvBaseBirthdayItem back;
    back.ReadXml(e.Reparsed());
    EXPECT_EQ(back.GetBirthday(), std::trunc(c.value));
  }
  CQorvBaseBirthdayItem missing;
  // Starts at 3, so the reset to 0 on a missing attribute shows.
  missing.SetBirthday(3);
  missing.ReadXml(TestElement().Element());
  EXPECT_EQ(missing.GetBirthday(), 0.0);
}

// ---------------------------------------------------------------------------
// Bools

TEST(BoolItems, ReadingAndWriting) {
  // "true" in any case, or a non-zero number such as "2", reads as true. "no", "False", "0", an
  // empty value and a missing attribute all read as false.
  struct {
    const char* xml;
    bool value;
  } reads[] = {{"<e enabled=\"TRUE\"/>", true},  {"<e enabled=\"true\"/>", true},
               {"<e enabled=\"2\"/>", true},     {"<e enabled=\"0\"/>", false},
               {"<e enabled=\"no\"/>", false},   {"<e enabled=\"False\"/>", false},
               {"<e enabled=\"\"/>", false},     {"<e/>", false}};
  for (const auto& r : reads) {
    CQorvBaseEnabledItem item;
    // Starts each item at the opposite value, so a read that left the value alone fails the check.
    item.SetEnabled(!r.value);
    item.ReadXml(TestElement(r.xml).Element());
    EXPECT_EQ(item.GetEnabled(), r.value) << r.xml;
  }
  // Both bool items write into one element, and each must set only its own attribute.
  for (bool value : {true, false}) {
    TestElement e;
    CQorvBaseEnabledItem enabled;
    enabled.SetEnabled(value);
    enabled.WriteXml(e.Element());
    CQorvBaseQxlAutoRunItem autoRun;
    autoRun.SetQxlAutoRun(value);
    autoRun.WriteXml(e.Element());
    EXPECT_EQ(e.Attr("enabled"), value ? "true" : "false");
    EXPECT_EQ(e.Attr("qxl_auto_run"), value ? "true" : "false");
  }
  EXPECT_FALSE(CQorvBaseQxlAutoRunItem().GetQxlAutoRun());
}

// ---------------------------------------------------------------------------
// Texts

struct TextItem {
  std::string attribute;
  std::function<std::u16string(const XMLElement*)> read;
  std::function<void(XMLElement*, const std::u16string&)> write;
};

// The reader first sets "stale", so a missing attribute must clear the value to the empty default
// rather than keep it.
template <class Item>
TextItem MakeTextItem(const std::u16string& (Item::*get)() const,
                      void (Item::*set)(const std::u16string&)) {
  return {ToUtf8(std::u16string(Item::kAttribute)),
          [get, set](const XMLElement* e) {
            Item item;
            (item.*set)(u"stale");
            item.ReadXml(e);
            return (item.*get)();
          },
          [set](XMLElement* e, const std::u16string& v) {
            Item item;
            (item.*set)(v);
            item.WriteXml(e);
          }};
}

// Pastes the field name into the Get and Set member pointers, so each table entry needs only the
// class and the field.
#define TEXT_ITEM(CLASS, FIELD) MakeTextItem(&CLASS::Get##FIELD, &CLASS::Set##FIELD)

TEST(TextItems, RoundTripOfAwkwardTextsAndMissingAttribute) {
  const TextItem items[] = {
      TEXT_ITEM(CQorvBaseTitleItem, Title),
      TEXT_ITEM(CQorvBaseContentItem, Content),
      TEXT_ITEM(CQorvBaseNameItem, Name),
      TEXT_ITEM(CQorvBaseAddrItem, Addr),
      TEXT_ITEM(CQorvBaseTelItem, Tel),
      TEXT_ITEM(CQorvBaseMobileItem, Mobile),
      TEXT_ITEM(CQorvBaseUrlItem, Url),
      TEXT_ITEM(CQorvBaseEmailItem, Email),
      TEXT_ITEM(CQorvBaseIpItem, Ip),
      TEXT_ITEM(CQorvBaseUsernameItem, Username),
      TEXT_ITEM(CQorvBasePasswordItem, Password),
      TEXT_ITEM(CQorvBaseNicknameItem, Nickname),
      TEXT_ITEM(CQorvBaseSignatureItem, Signature),
      TEXT_ITEM(CQorvBaseCitizenIDItem, CitizenID),
      TEXT_ITEM(CQorvBaseRemarkItem, Remark),
      TEXT_ITEM(CQorvBaseCompanyNameItem, CompanyName),
      TEXT_ITEM(CQorvBaseJobItem, Job),
      TEXT_ITEM(CQorvBaseIMItem, IM),
      TEXT_ITEM(CQorvBaseStringPurviewsItem, StringPurviews),
      TEXT_ITEM(CQorvBaseWordItem, Word),
      TEXT_ITEM(CQorvBaseHintItem, Hint),
      TEXT_ITEM(CQorvBaseQxlInterfaceUrlItem, QxlInterfaceUrl),
      TEXT_ITEM(CQorvBaseQxlAppStringIdItem, QxlAppStringId),
      TEXT_ITEM(CQorvBaseQxlUsernameItem, QxlUsername),
      TEXT_ITEM(CQorvBaseQxlPasswordItem, QxlPassword),
  };
  // The expected wire names, in the same order as items; the ASSERT below stops a length mismatch
  // before indexing.
  const char* expectedNames[] = {
      "title",    "content",   "name",       "addr",         "tel",    "mobile", "url",
      "email",    "ip",        "username",   "password",     "nickname", "signature",
      "citizen_id", "remark",  "company_name", "job",        "im",     "purviews", "word",
      "hint",     "qxl_interface_url", "qxl_app_string_id", "qxl_username", "qxl_password"};
  ASSERT_EQ(std::size(items), std::size(expectedNames));
  // Texts that must survive UTF-16 to XML and back: CJK, characters XML must escape, a surrogate
  // pair with a line break, and the empty text.
  const std::u16string texts[] = {
      u"\u4E2D\u6587\u95EE\u7B54",           // CJK
      u"say \"hi\" & 'bye' <b>x</b>",        // quotes and markup characters
      u"\U0001F600 line1\nline2",            // outside the BMP, a line break
      u"",
  };
  for (size_t i = 0; i < std::size(items); ++i) {
    SCOPED_TRACE(expectedNames[i]);
    EXPECT_EQ(items[i].attribute, expectedNames[i]);
    EXPECT_EQ(items[i].read(TestElement().Element()), u"");
    for (const std::u16string& text : texts) {
      TestElement e;
      items[i].write(e.Element(), text);
      EXPECT_EQ(items[i].read(e.Reparsed()), text);
    }
  }
}

// ---------------------------------------------------------------------------
// Binary data, with a stand-in packer: "PK" before the bytes, and hex in
// place of Base64. The real kernel codec is exercised by the record tests.

struct FakeCodec {
  // failCompress makes Compress fail, to test the write-failure path. lastMaxLength records the
  // limit that ReadXml passed to Expand.
  static inline bool failCompress = false;
  static inline int32_t lastMaxLength = 0;

  // Checks the arguments the item passes (an empty key, a cancel flag of 0 and mode 0), then
  // writes "PK" followed by the input bytes.
  static bool Compress(CQorvStream* in, CQorvStream* out, CQorvStream* key, const int32_t* cancel,
                       int32_t mode) {
    EXPECT_EQ(key->size, 0u);
    EXPECT_EQ(*cancel, 0);
    EXPECT_EQ(mode, 0);
    out->Clear();
    return !failCompress && out->Write("PK", 2) == 2 && out->Write(in->data, in->size) == in->size;
  }
  // Rejects input without the "PK" prefix, so well-formed hex of other bytes fails as unpackable
  // text would. When count is 0 ("PK" alone), the output stays empty without calling Write.
  static bool Expand(CQorvStream* in, CQorvStream* out, CQorvStream*, const int32_t*,
                     int32_t maxLength) {
    lastMaxLength = maxLength;
    out->Clear();
    if (in->size < 2 || std::memcmp(in->data, "PK", 2) != 0) {
      return false;
    }
    uint32_t count = in->size - 2;
    return count == 0 || out->Write(in->data + 2, count) == count;
  }
  // Writes two lowercase hex digits per byte, high nibble first; for example, 0xff becomes "ff".
  static bool Encode(CQorvStream* in, CQorvStream* out, const int32_t*) {
    static const char kHex[] = "0123456789abcdef";
    out->Clear();
    for (uint32_t i = 0; i < in->size; ++i) {
      char pair[2] = {kHex[in->data[i] >> 4], kHex[in->data[i] & 15]};
      out->Write(pair, 2);
    }
    return true;
  }
  // Fails on an odd length or on any character outside 0-9 and a-f, so uppercase digits are
  // rejected too.
  static bool Decode(CQorvStream* in, CQorvStream* out, const int32_t*) {
    out->Clear();
    auto digit = [](uint8_t c) {
      return c >= '0' && c <= '9' ? c - '0' : c >= 'a' && c <= 'f' ? c - 'a' + 10 : -1;
    };
    if (in->size % 2 != 0) {
      return false;
    }
    for (uint32_t i = 0; i < in->size; i += 2) {
      int high = digit(in->data[i]);
      int low = digit(in->data[i + 1]);
      if (high < 0 || low < 0) {
        return false;
      }
      uint8_t byte = static_cast<uint8_t>(high * 16 + low);
      out->Write(&byte, 1);
    }
    return true;
  }
  // Resets failCompress so a failure set by one test does not carry into the next, then installs
  // all four codec functions.
  static void Install() {
    failCompress = false;
    g_QorvLibraryHooks.CompressStream = Compress;
    g_QorvLibraryHooks.ExpandStream = Expand;
    g_QorvLibraryHooks.Base64EncodeStream = Encode;
    g_QorvLibraryHooks.Base64DecodeStream = Decode;
  }
};

// NewBlobData may return the stream the item already has, so it is cleared before writing. The
// ASSERT_NE returns only from this helper, not from the calling test.
void SetBytes(CQorvBaseBlobDataItem& item, const std::string& bytes) {
  CQorvSerializationStream* stream = item.NewBlobData();
  ASSERT_NE(stream, nullptr);
  stream->Clear();
  stream->Write(bytes.data(), static_cast<uint32_t>(bytes.size()));
}

std::string Bytes(const CQorvBaseBlobDataItem& item) {
  const CQorvSerializationStream* stream = item.GetBlobData();
  return stream == nullptr ? "<none>"
                           : std::string(reinterpret_cast<const char*>(stream->data), stream->size);
}

class BlobItem : public ::testing::Test {
protected:
  void SetUp() override { FakeCodec::Install(); }
  ScopedLibraryHooks m_hooks;
};

// The element's old text "old" must be replaced by empty text. text starts as "x", so an
// XmlGetText that wrote nothing would show.
TEST_F(BlobItem, WithoutDataWritesAnEmptyText) {
  TestElement e("<e>old</e>");
  CQorvBaseBlobDataItem item;
  EXPECT_TRUE(item.WriteXml(e.Element()));
  std::u16string text = u"x";
  XmlGetText(e.Element(), text);
  EXPECT_EQ(text, u"");

  // An empty stream is no data as well; a named attribute gets the text.
  item.NewBlobData();
  EXPECT_TRUE(item.WriteXml(e.Element(), u"data"));
  EXPECT_EQ(e.Attr("data"), "");
}

// The payload holds a zero byte and 0xff, so its length of 8 is given explicitly. Position 3
// checks that the whole stream is packed and the position is kept. The expected text is two hex
// digits for each of the ten bytes of "PK" plus the payload: 20 digits.
TEST_F(BlobItem, RoundTripAsElementTextAndAsAttribute) {
  const std::string payload("bin\0ary\xff", 8);
  for (std::u16string name : {std::u16string(), std::u16string(u"blob")}) {
    TestElement e;
    CQorvBaseBlobDataItem item;
    SetBytes(item, payload);
    item.GetBlobData()->position = 3;
    ASSERT_TRUE(item.WriteXml(e.Element(), name));
    EXPECT_EQ(item.GetBlobData()->position, 3u);
    if (name.empty()) {
      EXPECT_EQ(std::string(e.Element()->GetText()), "504b62696e00617279ff");
    } else {
      EXPECT_EQ(e.Attr("blob"), "504b62696e00617279ff");
    }
    CQorvBaseBlobDataItem back;
    ASSERT_TRUE(back.ReadXml(e.Reparsed(), name));
    EXPECT_EQ(Bytes(back), payload);
    // ReadXml must pass kMaxUnpackedBytes to Expand as the unpacking limit.
    EXPECT_EQ(FakeCodec::lastMaxLength, CQorvBaseBlobDataItem::kMaxUnpackedBytes);
  }
}

TEST_F(BlobItem, ReadingWithoutTextLeavesNoDataAndSucceeds) {
  // The third document's first child is an element, so by the header's rule it has no text and
  // gives no data. The fourth has an empty attribute, which is read through the name "blob",
  // chosen by searching the document.
  const char* documents[] = {"<e/>", "<e></e>", "<e><child/>504b00</e>", "<e blob=\"\"/>"};
  for (const char* xml : documents) {
    CQorvBaseBlobDataItem item;
    SetBytes(item, "old");
    std::u16string name = std::strstr(xml, "blob") ? u"blob" : u"";
    EXPECT_TRUE(item.ReadXml(TestElement(xml).Element(), name)) << xml;
    EXPECT_FALSE(item.HasBlobData()) << xml;
  }
  CQorvBaseBlobDataItem item;
  SetBytes(item, "old");
  EXPECT_TRUE(item.ReadXml(nullptr));
  EXPECT_FALSE(item.HasBlobData());
}

TEST_F(BlobItem, UnreadableTextFailsAndLeavesNoData) {
  // Not "Base64" (here: hex) at all, and well-encoded data that is no packed
  // stream.
  for (const char* xml : {"<e>zz!</e>", "<e>41424344</e>"}) {
    CQorvBaseBlobDataItem item;
    SetBytes(item, "old");
    EXPECT_FALSE(item.ReadXml(TestElement(xml).Element())) << xml;
    EXPECT_FALSE(item.HasBlobData()) << xml;
  }
}

// When Compress fails, WriteXml must return false and leave the element's old text in place.
TEST_F(BlobItem, PackingFailureWritesNothing) {
  TestElement e("<e>old</e>");
  CQorvBaseBlobDataItem item;
  SetBytes(item, "data");
  FakeCodec::failCompress = true;
  EXPECT_FALSE(item.WriteXml(e.Element()));
  EXPECT_EQ(std::string(e.Element()->GetText()), "old");
}

TEST_F(BlobItem, WithoutTheKernelLibraryDataCannotTravel) {
  // A default CQorvLibraryHooks has no codec functions. Writing must fail and add no child to e,
  // and reading must fail and drop the old data.
  g_QorvLibraryHooks = CQorvLibraryHooks();
  TestElement e;
  CQorvBaseBlobDataItem item;
  SetBytes(item, "data");
  EXPECT_FALSE(item.WriteXml(e.Element()));
  EXPECT_EQ(e.Element()->FirstChild(), nullptr);
  EXPECT_FALSE(item.ReadXml(TestElement("<e>504b00</e>").Element()));
  EXPECT_FALSE(item.HasBlobData());
  // Without data nothing needs the library.
  EXPECT_TRUE(item.WriteXml(e.Element()));
}

// The copy must own a separate stream, so freeing the source leaves the copy's bytes intact.
TEST_F(BlobItem, AssignCopiesOrDrops) {
  CQorvBaseBlobDataItem source;
  SetBytes(source, "abc");
  CQorvBaseBlobDataItem copy;
  EXPECT_TRUE(copy.Assign(source));
  ASSERT_TRUE(copy.HasBlobData());
  EXPECT_NE(copy.GetBlobData(), source.GetBlobData());
  source.FreeBlobData();
  EXPECT_EQ(Bytes(copy), "abc");

  // Assigning an item without data drops the destination's; self-assignment
  // keeps the data.
  EXPECT_TRUE(copy.Assign(copy));
  EXPECT_EQ(Bytes(copy), "abc");
  EXPECT_TRUE(copy.Assign(source));
  EXPECT_FALSE(copy.HasBlobData());
}

// Setting the same pointer again must keep it, not free it. A new empty stream replaces the old
// one, and null leaves no data.
TEST_F(BlobItem, SetBlobDataTakesOwnership) {
  CQorvBaseBlobDataItem item;
  auto* stream = new CQorvSerializationStream();
  stream->Write("xy", 2);
  item.SetBlobData(stream);
  item.SetBlobData(stream);  // the same stream again is kept, not freed
  EXPECT_EQ(Bytes(item), "xy");
  item.SetBlobData(new CQorvSerializationStream());
  EXPECT_EQ(Bytes(item), "");
  item.SetBlobData(nullptr);
  EXPECT_FALSE(item.HasBlobData());
}

}  // namespace
