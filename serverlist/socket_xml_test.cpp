#include "serverlist/socket_xml.h"

#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "foundation/dll_knl.h"
#include "foundation/stream.h"
#include "foundation/strings.h"
#include "foundation/test_heap_in_use.h"
#include "serverlist/socket_xml_client.h"
#include "serverlist/socket_xml_test_fixture.h"

namespace {

using SocketXmlTest::Fixture;

class SocketXmlPacking : public Fixture {
protected:
  // A request as a client builds it, with the given attributes.
  void MakeRequest(CQorvTinyXmlDoc& document, const std::u16string& command,
                   std::initializer_list<std::pair<std::u16string, std::u16string>> attributes) {
    tinyxml2::XMLElement* root = nullptr;
    std::u16string message = u"old";
    ASSERT_TRUE(CQorvSocketXmlClient::NewRequest(document, command, root, message));
    EXPECT_TRUE(message.empty());
    for (const auto& attribute : attributes) {
      XmlSetAttr(root, attribute.first, attribute.second);
    }
  }

  // The text data 1 expands to, with the empty key.
  std::string Expanded(const CQorvSocketStream& record) {
    CQorvSerializationStream packed;
    CQorvSerializationStream key;
    CQorvSerializationStream text;
    packed.Write(record.data1, record.data1Length);
    const int32_t cancel = 0;
    EXPECT_TRUE(g_QorvDllKnl->ExpandStream(&packed, &text, &key, &cancel));
    return std::string(reinterpret_cast<const char*>(text.data), text.size);
  }

  CQorvSocketData socketData;
};

// A 64-bit FNV-1a digest of bytes, to pin packed output compactly.
uint64_t Fnv1a(const uint8_t* bytes, size_t length) {
  uint64_t hash = 0xcbf29ce484222325ull;
  for (size_t i = 0; i < length; ++i) {
    hash = (hash ^ bytes[i]) * 0x100000001b3ull;
  }
  return hash;
}

struct PinnedPacking {
  const char* name;
  const char16_t* key;
  const char* printed;    // the text the packed bytes expand to
  uint32_t packedLength;  // data 1
  uint64_t packedDigest;  // FNV-1a of data 1
};

// What the protocol put on the wire for fixed documents before packing was
// made faster: the printed text and the packed bytes must stay the same.
const PinnedPacking kPinnedPackings[] = {
    {"small request", u"", "<request cmd=\"test_alive\"/>\n", 64, 0x74295e8d9120a218ull},
    {"request with text", u"",
     "<request cmd=\"add_article\" user_id=\"12\" question=\"What does the robot answer? 机器人 "
     "&lt;&amp;&gt; &apos;q&apos; &quot;é&quot;\r\nline two\t\">Open the profile page and choose "
     "change password. 打开个人资料页面。</request>\n",
     240, 0xdefb80e86141f59bull},
    {"response with items", u"",
     "<response _result=\"true\" _msg=\"\" sum_count=\"3\">\n"
     "    <item id=\"1\" title=\"问题 &lt;a&gt; &amp; &quot;答案&quot;\"/>\n"
     "    <item id=\"2\" title=\"问题 &lt;b&gt; &amp; &quot;答案&quot;\"/>\n"
     "    <item id=\"3\" title=\"问题 &lt;c&gt; &amp; &quot;答案&quot;\"/>\n"
     "</response>\n",
     224, 0x001aeb7ebde118a0ull},
    {"keyed request", u"socket-xml key", "", 168, 0x75d62cb54f55d6a1ull},
};

void BuildPinnedDocument(size_t index, CQorvTinyXmlDoc& document) {
  tinyxml2::XMLElement* root = nullptr;
  std::u16string message;
  if (index == 2) {
    ASSERT_TRUE(document.AddRootElement(u"response", root));
    XmlSetAttr(root, u"_result", u"true");
    XmlSetAttr(root, u"_msg", u"");
    XmlSetAttr(root, u"sum_count", u"3");
    for (int i = 0; i < 3; ++i) {
      tinyxml2::XMLElement* item = root->InsertNewChildElement("item");
      XmlSetAttr(item, u"id", std::u16string(1, static_cast<char16_t>(u'1' + i)));
      XmlSetAttr(item, u"title", u"问题 <" + std::u16string(1, static_cast<char16_t>(u'a' + i)) + u"> & \"答案\"");
    }
    return;
  }
  ASSERT_TRUE(CQorvSocketXmlClient::NewRequest(document, index == 1 ? u"add_article" : u"test_alive",
                                               root, message));
  if (index == 0) {
    return;
  }
  XmlSetAttr(root, u"user_id", u"12");
  XmlSetAttr(root, u"question", u"What does the robot answer? 机器人 <&> 'q' \"é\"\r\nline two\t");
  if (index == 1) {
    root->SetText(ToUtf8(u"Open the profile page and choose change password. 打开个人资料页面。").c_str());
  }
}

TEST_F(SocketXmlPacking, PackedBytesOfFixedDocumentsStayTheSame) {
  for (size_t i = 0; i < std::size(kPinnedPackings); ++i) {
    const PinnedPacking& pin = kPinnedPackings[i];
    CQorvTinyXmlDoc document;
    BuildPinnedDocument(i, document);
    CQorvSocketData keyed;
    ASSERT_TRUE(keyed.SetKey(pin.key));
    CQorvSocketStream record(KnlMemoryAllocHook, KnlMemoryFreeHook);
    ASSERT_TRUE(CQorvSocketXmlBase::Pack(keyed, document, record)) << pin.name;
    if (pin.key[0] == 0) {
      EXPECT_EQ(Expanded(record), pin.printed) << pin.name;
    }
    EXPECT_EQ(record.data1Length, pin.packedLength) << pin.name;
    EXPECT_EQ(Fnv1a(record.data1, record.data1Length), pin.packedDigest) << pin.name;
    CQorvTinyXmlDoc back;
    ASSERT_TRUE(CQorvSocketXmlBase::Unpack(keyed, record, back)) << pin.name;
    CQorvSerializationStream again;
    std::u16string error;
    ASSERT_TRUE(back.SaveToStream(again, error));
    // Reading takes a CR LF as one LF (XML's end-of-line rule), so the text
    // prints again as it was sent save for that.
    std::string expected = pin.printed;
    for (size_t at = expected.find("\r\n"); at != std::string::npos; at = expected.find("\r\n", at)) {
      expected.erase(at, 1);
    }
    if (pin.key[0] == 0) {
      EXPECT_EQ(std::string(reinterpret_cast<const char*>(again.data), again.size), expected)
          << pin.name;
    }
  }
}

TEST_F(SocketXmlPacking, RequestRoundTripsWithTheRecordAsTheProtocolFillsIt) {
  CQorvTinyXmlDoc request;
  MakeRequest(request, u"get_last_talk_ids",
              {{u"user_id", u"12"}, {u"max_count", u"20"}, {u"question", u"你好 <&> \"é\""}});
  CQorvSocketStream record(KnlMemoryAllocHook, KnlMemoryFreeHook);
  ASSERT_TRUE(CQorvSocketXmlBase::Pack(socketData, request, record));

  EXPECT_EQ(record.version, 1);
  EXPECT_EQ(record.valueA, 0);
  EXPECT_EQ(record.valueB, 0);
  EXPECT_EQ(record.data2Length, 0u);
  EXPECT_EQ(record.data2, nullptr);
  ASSERT_GE(record.data1Length, 32u);
  EXPECT_EQ(std::memcmp(record.data1, "LZWC01\0\0", 8), 0);
  EXPECT_EQ(record.data1[24] | (record.data1[25] << 8), 1);  // mode 1
  EXPECT_EQ((record.data1Length - 32) % 8, 0u);               // DES blocks
  EXPECT_EQ(record.data1[record.data1Length], 0);             // NUL after the data

  // The printed text: UTF-8 without declaration or byte-order mark.
  std::string text = Expanded(record);
  EXPECT_EQ(text.rfind("<request cmd=\"get_last_talk_ids\" user_id=\"12\"", 0), 0u) << text;
  EXPECT_NE(text.find(ToUtf8(u"你好")), std::string::npos);

  CQorvTinyXmlDoc back;
  ASSERT_TRUE(CQorvSocketXmlBase::Unpack(socketData, record, back));
  tinyxml2::XMLElement* root = back.GetRootElement();
  ASSERT_NE(root, nullptr);
  EXPECT_EQ(XmlGetName(root), u"request");
  const tinyxml2::XMLAttribute* first = root->FirstAttribute();
  ASSERT_NE(first, nullptr);
  EXPECT_STREQ(first->Name(), "cmd");
  std::u16string value;
  XmlGetAttr(root, u"cmd", value);
  EXPECT_EQ(value, u"get_last_talk_ids");
  XmlGetAttr(root, u"question", value);
  EXPECT_EQ(value, u"你好 <&> \"é\"");
  EXPECT_EQ(XmlGetAttrInt(root, u"max_count", 0), 20);
}

TEST_F(SocketXmlPacking, NewRequestClearsTheDocumentAndItsDeclaration) {
  CQorvTinyXmlDoc request(u"ISO-8859-1", false);
  tinyxml2::XMLElement* old = nullptr;
  request.AddRootElement(u"old", old);
  MakeRequest(request, u"test_alive", {});
  EXPECT_EQ(request.GetDeclaredEncoding(u"none"), u"none");
  ASSERT_NE(request.GetRootElement(), nullptr);
  EXPECT_EQ(XmlGetName(request.GetRootElement()), u"request");
  EXPECT_EQ(request.GetRootElement()->NextSiblingElement(), nullptr);
}

// Text of a visitor that names an encoding never changes how the document
// is read: it stays UTF-8.
TEST_F(SocketXmlPacking, TextThatNamesAnEncodingDoesNotChangeTheDecoding) {
  const std::u16string cases[] = {
      u"encoding=gbk 你好",
      u"encoding=\"UTF-16\" é",
      u"<?xml version=\"1.0\" encoding=\"ISO-8859-1\"?> ü",
      u"encoding=big5 encoding=ISO-8859-1 ß",
  };
  for (const std::u16string& question : cases) {
    for (bool compact : {false, true}) {
      CQorvTinyXmlDoc request;
      MakeRequest(request, u"search_favoriate_articles_and_write_to_talk",
                  {{u"question", question}});
      request.SetCompact(compact);
      CQorvSocketStream record(KnlMemoryAllocHook, KnlMemoryFreeHook);
      ASSERT_TRUE(CQorvSocketXmlBase::Pack(socketData, request, record));
      CQorvTinyXmlDoc back;
      ASSERT_TRUE(CQorvSocketXmlBase::Unpack(socketData, record, back)) << ToUtf8(question);
      std::u16string value;
      XmlGetAttr(back.GetRootElement(), u"question", value);
      EXPECT_EQ(value, question) << ToUtf8(question);
    }
  }
}

// A real declaration at the start still chooses the character set.
TEST_F(SocketXmlPacking, LeadingDeclarationChoosesTheCharacterSet) {
  uint32_t codePage = CQorvStrings::GetAnsiCodePage();
  CQorvStrings::SetAnsiCodePage(1252);
  CQorvTinyXmlDoc document(u"ISO-8859-1", true);
  tinyxml2::XMLElement* root = nullptr;
  ASSERT_TRUE(document.AddRootElement(u"response", root));
  XmlSetAttr(root, u"_msg", u"café");
  CQorvSocketStream record(KnlMemoryAllocHook, KnlMemoryFreeHook);
  ASSERT_TRUE(CQorvSocketXmlBase::Pack(socketData, document, record));
  std::string text = Expanded(record);
  EXPECT_NE(text.find("caf\xE9"), std::string::npos);  // one byte, not UTF-8

  CQorvTinyXmlDoc back;
  bool unpacked = CQorvSocketXmlBase::Unpack(socketData, record, back);
  CQorvStrings::SetAnsiCodePage(codePage);
  ASSERT_TRUE(unpacked);
  std::u16string value;
  XmlGetAttr(back.GetRootElement(), u"_msg", value);
  EXPECT_EQ(value, u"café");
}

TEST_F(SocketXmlPacking, UnpackRefusesWhatItCannotRead) {
  CQorvTinyXmlDoc request;
  MakeRequest(request, u"test_alive", {});
  CQorvSocketStream packed(KnlMemoryAllocHook, KnlMemoryFreeHook);
  ASSERT_TRUE(CQorvSocketXmlBase::Pack(socketData, request, packed));
  std::string bytes(reinterpret_cast<const char*>(packed.data1), packed.data1Length);

  struct Case {
    const char* name;
    std::string data;
    std::u16string key;
  } cases[] = {
      {"empty data 1", std::string(), u""},
      {"not packed", "<request cmd=\"test_alive\"/>", u""},
      {"cut short", bytes.substr(0, bytes.size() - 8), u""},
      {"another key", bytes, u"secret"},
  };
  for (const Case& item : cases) {
    CQorvSocketStream record(KnlMemoryAllocHook, KnlMemoryFreeHook);
    ASSERT_TRUE(record.SetData1(item.data.data(), static_cast<uint32_t>(item.data.size())));
    CQorvSocketData keyed;
    keyed.SetKey(item.key);
    CQorvTinyXmlDoc back;
    EXPECT_FALSE(CQorvSocketXmlBase::Unpack(keyed, record, back)) << item.name;
  }
}

TEST_F(SocketXmlPacking, TheKeyTextPacksAndMustMatch) {
  CQorvSocketData keyed;
  keyed.SetKey(u"k€y");
  CQorvTinyXmlDoc request;
  MakeRequest(request, u"get_option", {});
  CQorvSocketStream record(KnlMemoryAllocHook, KnlMemoryFreeHook);
  ASSERT_TRUE(CQorvSocketXmlBase::Pack(keyed, request, record));
  CQorvTinyXmlDoc back;
  EXPECT_TRUE(CQorvSocketXmlBase::Unpack(keyed, record, back));
  EXPECT_FALSE(CQorvSocketXmlBase::Unpack(socketData, record, back));
}

// A small packed stream may not make its reader build more than the
// protocol's read limit: 2 MB of one letter pack into a few KB.
TEST_F(SocketXmlPacking, ExpansionIsBoundedByTheReadLimit) {
  CQorvTinyXmlDoc request;
  MakeRequest(request, u"upload_articles", {});
  XmlSetText(request.GetRootElement(), std::u16string(2 * 1024 * 1024, u'A'));
  CQorvSocketStream record(KnlMemoryAllocHook, KnlMemoryFreeHook);
  ASSERT_TRUE(CQorvSocketXmlBase::Pack(socketData, request, record));
  EXPECT_LT(record.data1Length, static_cast<uint32_t>(kQorvSocketXmlLoginReadLimit));

  CQorvTinyXmlDoc back;
  EXPECT_FALSE(
      CQorvSocketXmlBase::Unpack(socketData, record, back, kQorvSocketXmlLoginReadLimit));
  EXPECT_FALSE(CQorvSocketXmlBase::Unpack(socketData, record, back, 0));
  EXPECT_TRUE(CQorvSocketXmlBase::Unpack(socketData, record, back));
  std::u16string text;
  XmlGetText(back.GetRootElement(), text);
  EXPECT_EQ(text.size(), 2u * 1024 * 1024);
}

TEST_F(SocketXmlPacking, PackRefusesADocumentNoReaderWouldExpand) {
  CQorvTinyXmlDoc request;
  MakeRequest(request, u"upload_articles", {});
  XmlSetText(request.GetRootElement(), std::u16string(1000, u'A'));
  CQorvSocketStream record(KnlMemoryAllocHook, KnlMemoryFreeHook);
  ASSERT_TRUE(record.SetData1("old", 3));
  EXPECT_FALSE(CQorvSocketXmlBase::Pack(socketData, request, record, 500));
  EXPECT_EQ(record.data1Length, 3u);  // left as it was
  EXPECT_TRUE(CQorvSocketXmlBase::Pack(socketData, request, record, 2000));
  // The edge: a document exactly as long as the limit packs, one byte
  // more does not.
  CQorvSerializationStream printed;
  std::u16string error;
  ASSERT_TRUE(request.SaveToStream(printed, error));
  const auto size = static_cast<int32_t>(printed.size);
  EXPECT_TRUE(CQorvSocketXmlBase::Pack(socketData, request, record, size));
  EXPECT_FALSE(CQorvSocketXmlBase::Pack(socketData, request, record, size - 1));
}

// The record a client would send for raw text (packed under the empty key).
void PackText(const std::string& bytes, CQorvSocketStream& record) {
  CQorvSerializationStream text;
  CQorvSerializationStream packed;
  CQorvSerializationStream key;
  ASSERT_EQ(text.Write(bytes.data(), static_cast<uint32_t>(bytes.size())), bytes.size());
  const int32_t cancel = 0;
  ASSERT_TRUE(g_QorvDllKnl->CompressStream(&text, &packed, &key, &cancel,
                                           kQorvSocketXmlPackMode));
  ASSERT_TRUE(record.SetData1(packed.data, packed.size));
}

// A request whose root has the given number of attributes.
std::string RequestWithAttributes(int32_t count) {
  std::string text = "<request cmd=\"login\"";
  for (int32_t i = 1; i < count; ++i) {
    text += " a" + std::to_string(i) + "=\"\"";
  }
  return text + "/>";
}

// A request of a session that has not logged in may be as large as the
// login limit, but not have more structure than a login needs: the flood of
// attributes that would cost the parser a minute is refused unread, and the
// limits follow the read limit unless the caller names its own.
TEST_F(SocketXmlPacking, StructureOfARequestIsBoundedByItsSession) {
  std::string items;
  for (int32_t i = 0; i < 16; ++i) {
    items += "<item/>";
  }
  struct Case {
    const char* name;
    std::string text;
    int32_t maxLength;
    const QorvXmlLimits* limits;
    bool unpacks;
  } cases[] = {
      {"flood before login", RequestWithAttributes(145000), kQorvSocketXmlSessionReadLimit,
       &kQorvXmlLoginLimits, false},
      {"flood after login", RequestWithAttributes(145000), kQorvSocketXmlSessionReadLimit,
       nullptr, false},
      {"login request", RequestWithAttributes(30), kQorvSocketXmlLoginReadLimit, nullptr, true},
      {"65 attributes before login", RequestWithAttributes(65), kQorvSocketXmlLoginReadLimit,
       nullptr, false},
      {"65 attributes after login", RequestWithAttributes(65), kQorvSocketXmlSessionReadLimit,
       nullptr, true},
      {"a list before login", "<request cmd=\"login\">" + items + "</request>",
       kQorvSocketXmlLoginReadLimit, nullptr, false},
      {"a list after login", "<request cmd=\"login\">" + items + "</request>",
       kQorvSocketXmlSessionReadLimit, nullptr, true},
  };
  for (const Case& item : cases) {
    CQorvSocketStream record(KnlMemoryAllocHook, KnlMemoryFreeHook);
    PackText(item.text, record);
    CQorvTinyXmlDoc back;
    EXPECT_EQ(CQorvSocketXmlBase::Unpack(socketData, record, back, item.maxLength, item.limits),
              item.unpacks)
        << item.name;
    // The document's own limits are left as they were.
    EXPECT_EQ(back.GetLimits().maxAttributes, kQorvXmlDefaultLimits.maxAttributes) << item.name;
  }
}

// A request printed in UTF-16 (its declaration naming it, with or without a
// byte-order mark, in either byte order) is read; a UTF-16 text whose
// declaration names another character set is not.
TEST_F(SocketXmlPacking, RequestsInUtf16AreRead) {
  auto utf16 = [](const std::u16string& text, bool little, bool mark) {
    std::string bytes;
    if (mark) {
      bytes = little ? "\xFF\xFE" : "\xFE\xFF";
    }
    for (char16_t unit : text) {
      char low = static_cast<char>(unit & 0xFF);
      char high = static_cast<char>(unit >> 8);
      bytes += little ? low : high;
      bytes += little ? high : low;
    }
    return bytes;
  };
  const std::u16string request =
      u"<?xml version=\"1.0\" encoding=\"UTF-16\"?><request cmd=\"test_alive\" q=\"你好\"/>";
  for (bool little : {true, false}) {
    for (bool mark : {true, false}) {
      CQorvSocketStream record(KnlMemoryAllocHook, KnlMemoryFreeHook);
      PackText(utf16(request, little, mark), record);
      CQorvTinyXmlDoc back;
      ASSERT_TRUE(CQorvSocketXmlBase::Unpack(socketData, record, back,
                                             kQorvSocketXmlLoginReadLimit))
          << little << mark;
      std::u16string value;
      XmlGetAttr(back.GetRootElement(), u"q", value);
      EXPECT_EQ(value, u"你好");
    }
  }
  // Printed by the document itself.
  CQorvTinyXmlDoc document(u"UTF-16", true);
  tinyxml2::XMLElement* root = nullptr;
  ASSERT_TRUE(document.AddRootElement(u"request", root));
  XmlSetAttr(root, u"cmd", u"test_alive");
  CQorvSocketStream printed(KnlMemoryAllocHook, KnlMemoryFreeHook);
  ASSERT_TRUE(CQorvSocketXmlBase::Pack(socketData, document, printed));
  CQorvTinyXmlDoc back;
  ASSERT_TRUE(CQorvSocketXmlBase::Unpack(socketData, printed, back));
  EXPECT_EQ(XmlGetName(back.GetRootElement()), u"request");

  CQorvSocketStream contradicting(KnlMemoryAllocHook, KnlMemoryFreeHook);
  PackText(utf16(u"<?xml version=\"1.0\" encoding=\"GBK\"?><request/>", true, true),
           contradicting);
  EXPECT_FALSE(CQorvSocketXmlBase::Unpack(socketData, contradicting, back));
}

TEST_F(SocketXmlPacking, WithoutTheKernelLibraryNothingPacksOrUnpacks) {
  CQorvTinyXmlDoc request;
  MakeRequest(request, u"test_alive", {});
  CQorvSocketStream packed(KnlMemoryAllocHook, KnlMemoryFreeHook);
  ASSERT_TRUE(CQorvSocketXmlBase::Pack(socketData, request, packed));

  CQorvDllKnl* loaded = g_QorvDllKnl;
  g_QorvDllKnl = nullptr;
  CQorvSocketStream record(KnlMemoryAllocHook, KnlMemoryFreeHook);
  bool packedWithout = CQorvSocketXmlBase::Pack(socketData, request, record);
  CQorvTinyXmlDoc back;
  bool unpackedWithout = CQorvSocketXmlBase::Unpack(socketData, packed, back);
  void* block = KnlMemoryAllocHook(16);
  KnlMemoryFreeHook(block);
  g_QorvDllKnl = loaded;

  EXPECT_FALSE(packedWithout);
  EXPECT_EQ(record.data1, nullptr);
  EXPECT_FALSE(unpackedWithout);
  EXPECT_EQ(block, nullptr);
}

TEST_F(SocketXmlPacking, SocketDataResetAndAssign) {
  CQorvClientSocketData data;
  data.SetKey(u"key");
  data.SetConnectionId(7);
  data.AddBytesSent(10);
  CQorvClientSocketData copy;
  EXPECT_TRUE(copy.IsKeyEmpty());
  copy.Assign(data);
  EXPECT_EQ(copy.GetKey(), u"key");
  EXPECT_FALSE(copy.IsKeyEmpty());
  EXPECT_EQ(copy.GetConnectionId(), 7);
  EXPECT_EQ(copy.GetBytesSent(), 10);
  copy.SetKey(u"");
  EXPECT_TRUE(copy.IsKeyEmpty());
  // The key text ends at a NUL: what is stored is empty.
  copy.SetKey(std::u16string(1, u'\0') + u"rest");
  EXPECT_TRUE(copy.IsKeyEmpty());

  EXPECT_FALSE(data.CompareExchangeConnectionId(8, 0));
  EXPECT_EQ(data.GetConnectionId(), 7);
  data.Reset();
  EXPECT_EQ(data.GetKey(), u"");
  EXPECT_TRUE(data.IsKeyEmpty());
  EXPECT_EQ(data.GetConnectionId(), 0);
  EXPECT_EQ(data.GetBytesSent(), 10);  // counts stay
}

// What Pack wrote before it printed and packed in room the thread keeps:
// the document saved to a stream of its own and packed into another.
std::string ReferencePack(CQorvSocketData& socketData, CQorvTinyXmlDoc& document) {
  CQorvSerializationStream printed;
  std::u16string error;
  if (!document.SaveToStream(printed, error)) {
    return "not printed";
  }
  std::string keyBytes;
  EXPECT_TRUE(CQorvStrings::StringToAnsi(socketData.GetKey(), keyBytes));
  CQorvSerializationStream key;
  key.Write(keyBytes.data(), static_cast<uint32_t>(keyBytes.size()));
  CQorvSerializationStream packed;
  const int32_t cancel = 0;
  EXPECT_TRUE(g_QorvDllKnl->CompressStream(&printed, &packed, &key, &cancel, kQorvSocketXmlPackMode));
  return std::string(reinterpret_cast<const char*>(packed.data), packed.size);
}

std::string Printed(CQorvTinyXmlDoc& document) {
  CQorvSerializationStream printed;
  std::u16string error;
  return document.SaveToStream(printed, error)
             ? std::string(reinterpret_cast<const char*>(printed.data), printed.size)
             : "not printed";
}

// Packing prints into, packs into and unpacks into room the thread keeps,
// and the exchanges of a connection reuse their documents: documents of
// different sizes and shapes one after another (large after small and the
// reverse, a keyed one, one that fails between them) pack to the bytes a
// new room gives, and unpack into kept documents as into new ones.
TEST_F(SocketXmlPacking, KeptRoomAndDocumentsPackAndUnpackAsNewOnes) {
  std::vector<std::unique_ptr<CQorvTinyXmlDoc>> documents;
  auto add = [&]() -> CQorvTinyXmlDoc& {
    documents.push_back(std::make_unique<CQorvTinyXmlDoc>(u"", documents.size() % 2 == 0));
    return *documents.back();
  };
  MakeRequest(add(), u"test_alive", {});
  {
    CQorvTinyXmlDoc& large = add();
    tinyxml2::XMLElement* root = nullptr;
    ASSERT_TRUE(large.AddRootElement(u"response", root));
    for (int i = 0; i < 3000; ++i) {
      tinyxml2::XMLElement* item = nullptr;
      XmlAddChild(root, u"item", item);
      XmlSetAttrInt(item, u"id", i);
      XmlSetAttr(item, u"title", u"\u95EE\u9898 <" + FromUtf8(std::to_string(i * 7)) + u">");
    }
  }
  MakeRequest(add(), u"search_favoriate_articles_and_write_to_talk",
              {{u"question", u"\u673A\u5668\u4EBA & robots"}, {u"to_user_id", u"-1"}});
  {
    CQorvTinyXmlDoc& broken = add();
    std::u16string error;
    EXPECT_FALSE(broken.ParseUtf8("<a><b></a>", 10, error));
  }
  MakeRequest(add(), u"upload_articles", {});
  XmlSetText(documents.back()->GetRootElement(), std::u16string(300000, u'Q') + u"\u4E2D");
  MakeRequest(add(), u"get_option", {{u"name", u"x"}});

  CQorvSocketData keyed;
  ASSERT_TRUE(keyed.SetKey(u"k\u20ACy"));
  CQorvDocumentShelf shelf;
  std::vector<size_t> order;
  for (size_t i = 0; i < documents.size(); ++i) {
    order.push_back(i);
  }
  for (size_t i = documents.size(); i-- > 0;) {
    order.push_back(i);
  }
  for (size_t round = 0; round < order.size(); ++round) {
    const size_t i = order[round];
    CQorvSocketData& data = round % 3 == 2 ? keyed : socketData;
    CQorvTinyXmlDoc& document = *documents[i];
    CQorvSocketStream record(KnlMemoryAllocHook, KnlMemoryFreeHook);
    const std::string expected = ReferencePack(data, document);
    if (expected == "not printed") {
      EXPECT_FALSE(CQorvSocketXmlBase::Pack(data, document, record)) << i;
      continue;
    }
    ASSERT_TRUE(CQorvSocketXmlBase::Pack(data, document, record)) << i;
    EXPECT_TRUE(std::string(reinterpret_cast<const char*>(record.data1), record.data1Length) ==
                expected)
        << i;
    // A damaged record between two that unpack leaves nothing behind.
    std::string bytes(reinterpret_cast<const char*>(record.data1), record.data1Length);
    bytes[0] = 'X';
    CQorvSocketStream damaged(KnlMemoryAllocHook, KnlMemoryFreeHook);
    ASSERT_TRUE(damaged.SetData1(bytes.data(), static_cast<uint32_t>(bytes.size())));
    {
      CQorvExchangeDocuments exchange(shelf);
      EXPECT_FALSE(CQorvSocketXmlBase::Unpack(data, damaged, exchange.Request())) << i;
    }
    CQorvTinyXmlDoc fresh(u"", round % 2 == 0);
    ASSERT_TRUE(CQorvSocketXmlBase::Unpack(data, record, fresh)) << i;
    CQorvExchangeDocuments exchange(shelf, round % 2 == 0);
    ASSERT_TRUE(CQorvSocketXmlBase::Unpack(data, record, exchange.Request())) << i;
    EXPECT_TRUE(Printed(exchange.Request()) == Printed(fresh)) << i;
    EXPECT_EQ(exchange.Response().GetRootElement(), nullptr) << i;
    EXPECT_TRUE(exchange.Response().IsCompact());
    EXPECT_EQ(exchange.Request().IsCompact(), round % 2 == 0);
  }
  EXPECT_GT(shelf.KeptCount(), 0u);
}

// The room a thread keeps for packing and unpacking (the printed text, the
// packed bytes, the expanded text) stays small: after a document that
// prints to 4 MB is packed and unpacked and a small one after it, the heap
// holds about what it held before (each room keeps at most 64 KiB).
TEST_F(SocketXmlPacking, ALargeDocumentLeavesNoLargeRoomKept) {
  // On a thread of its own, whose room nothing else has used.
  std::thread([&] {
    CQorvTinyXmlDoc small;
    MakeRequest(small, u"test_alive", {});
    auto pack = [&](CQorvTinyXmlDoc& document) {
      CQorvSocketStream record(KnlMemoryAllocHook, KnlMemoryFreeHook);
      ASSERT_TRUE(CQorvSocketXmlBase::Pack(socketData, document, record));
      CQorvTinyXmlDoc back;
      ASSERT_TRUE(
          CQorvSocketXmlBase::Unpack(socketData, record, back, kQorvSocketXmlSessionReadLimit));
    };
    pack(small);
    const size_t before = qorv_test::HeapInUse();
    {
      CQorvTinyXmlDoc large;
      MakeRequest(large, u"upload_articles", {});
      XmlSetText(large.GetRootElement(), std::u16string(4 << 20, u'Q'));
      pack(large);
    }
    pack(small);
    const size_t after = qorv_test::HeapInUse();
    EXPECT_LT(after, before + (size_t{512} << 10)) << "before " << before << ", after " << after;
  }).join();
}

// A shelf keeps renewed documents whose size it knows to be small, and no
// more than its count.
TEST(DocumentShelf, KeepsFewSmallMeasuredDocuments) {
  CQorvDocumentShelf shelf;
  std::u16string error;
  auto parsed = [&](int elements) {
    std::unique_ptr<CQorvTinyXmlDoc> document = shelf.Take(true);
    std::string text = "<r>";
    for (int i = 1; i < elements; ++i) {
      text += "<i/>";
    }
    text += "</r>";
    EXPECT_TRUE(document->ParseUtf8(text.data(), static_cast<int32_t>(text.size()), error));
    return document;
  };
  // Never parsed nor printed: its size is not known.
  shelf.Give(shelf.Take(false));
  EXPECT_EQ(shelf.KeptCount(), 0u);
  shelf.Give(parsed(static_cast<int>(kQorvKeptDocumentNodes) + 1));
  EXPECT_EQ(shelf.KeptCount(), 0u);
  shelf.Give(parsed(static_cast<int>(kQorvKeptDocumentNodes)));
  ASSERT_EQ(shelf.KeptCount(), 1u);
  std::unique_ptr<CQorvTinyXmlDoc> again = shelf.Take(false);
  EXPECT_EQ(shelf.KeptCount(), 0u);
  EXPECT_EQ(again->GetRootElement(), nullptr);
  EXPECT_FALSE(again->IsCompact());
  EXPECT_EQ(again->GetMostNodes(), -1);
  std::vector<std::unique_ptr<CQorvTinyXmlDoc>> many;
  for (size_t i = 0; i < kQorvKeptDocuments + 2; ++i) {
    many.push_back(parsed(3));
  }
  for (auto& document : many) {
    shelf.Give(std::move(document));
  }
  EXPECT_EQ(shelf.KeptCount(), kQorvKeptDocuments);
  // The thread's own shelf is one per thread.
  CQorvDocumentShelf* mine = &CQorvDocumentShelf::OfThread();
  CQorvDocumentShelf* other = nullptr;
  std::thread([&] { other = &CQorvDocumentShelf::OfThread(); }).join();
  EXPECT_EQ(mine, &CQorvDocumentShelf::OfThread());
  EXPECT_NE(mine, other);
}

}  // namespace
