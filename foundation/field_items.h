// Field items: one small class per field of the records that travel between
// the programs (articles, talks, users, logs, options, words, server
// entries). Each item holds one value and writes it to, and reads it from,
// one attribute of an XML element; records inherit the items they are made
// of, so an item's value is a field of the record. The attribute names and
// encodings are the wire format of the socket-XML protocol and of
// Servers.xml.
//
// Every item has:
//   WriteXml(element)  sets its attribute (nothing for a null element); true
//   ReadXml(element)   the value from the attribute, the item's default when
//                      the attribute is missing (or the element is null); true
//   Get<Field>(), Set<Field>(value), where <Field> is the class name without
//                      "CQorvBase" and "Item" (GetId, SetParentId,
//                      GetStringPurviews, GetQxlPassword ...)
// Reading: integers take their leading decimal digits (0 when there are
// none; a missing or empty attribute gives the default), reals and
// date-times a decimal real (0 when missing or not a number), the birthday a
// whole number of days, bools "true"/"false" in any case or a number that is
// not 0, texts the attribute's text.
//
// CQorvBaseBlobDataItem (binary data, owned) differs: see below.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include <tinyxml2.h>

#include "foundation/stream.h"
#include "foundation/xml.h"

// The attribute's text (empty when missing); the other kinds use the
// XmlGetAttr* readers that return their value.
namespace QorvFieldIo {
std::u16string ReadText(const tinyxml2::XMLElement* element, std::u16string_view name);
}  // namespace QorvFieldIo

// One item class: its value, accessors and the attribute's writer and reader.
// PARAM is how the value is passed and returned; WRITER and READER are the
// attribute functions of the kind (foundation/xml.h), the trailing arguments
// the reader's after the name (the default for integers, nothing otherwise).
#define QORV_FIELD_ITEM(CLASS, FIELD, TYPE, PARAM, WRITER, READER, ATTRIBUTE, INITIAL, ...)     \
  class CLASS {                                                                                \
  public:                                                                                      \
    static constexpr std::u16string_view kAttribute = ATTRIBUTE;                               \
    PARAM Get##FIELD() const { return m_value##FIELD; }                                        \
    void Set##FIELD(PARAM value) { m_value##FIELD = value; }                                   \
    bool WriteXml(tinyxml2::XMLElement* element) const {                                       \
      WRITER(element, kAttribute, m_value##FIELD);                                             \
      return true;                                                                             \
    }                                                                                          \
    bool ReadXml(const tinyxml2::XMLElement* element) {                                        \
      m_value##FIELD = static_cast<TYPE>(READER(element, kAttribute __VA_OPT__(, ) __VA_ARGS__)); \
      return true;                                                                             \
    }                                                                                          \
                                                                                               \
  protected:                                                                                   \
    TYPE m_value##FIELD = INITIAL;                                                             \
  }

#define QORV_INT64_ITEM(CLASS, FIELD, ATTRIBUTE, INITIAL)                                 \
  QORV_FIELD_ITEM(CLASS, FIELD, int64_t, int64_t, XmlSetAttrInt64, XmlGetAttrInt64, ATTRIBUTE, \
                  INITIAL, INITIAL)
#define QORV_INT32_ITEM(CLASS, FIELD, ATTRIBUTE, INITIAL)                                      \
  QORV_FIELD_ITEM(CLASS, FIELD, int32_t, int32_t, XmlSetAttrInt, XmlGetAttrInt, ATTRIBUTE, INITIAL, \
                  INITIAL)
// Reals are read as doubles, clamped to their range (XmlGetAttrDouble).
#define QORV_REAL_ITEM(CLASS, FIELD, ATTRIBUTE) \
  QORV_FIELD_ITEM(CLASS, FIELD, double, double, XmlSetAttrReal, XmlGetAttrDouble, ATTRIBUTE, 0.0)
#define QORV_DATETIME_ITEM(CLASS, FIELD, ATTRIBUTE)                                          \
  QORV_FIELD_ITEM(CLASS, FIELD, double, double, XmlSetAttrDateTime, XmlGetAttrDouble, ATTRIBUTE, \
                  0.0)
#define QORV_BOOL_ITEM(CLASS, FIELD, ATTRIBUTE) \
  QORV_FIELD_ITEM(CLASS, FIELD, bool, bool, XmlSetAttrBool, XmlGetAttrBool, ATTRIBUTE, false)
#define QORV_TEXT_ITEM(CLASS, FIELD, ATTRIBUTE)                                          \
  QORV_FIELD_ITEM(CLASS, FIELD, std::u16string, const std::u16string&, XmlSetAttr,         \
                  QorvFieldIo::ReadText, ATTRIBUTE, u"")

// Ids: signed 64-bit, -1 means none.
QORV_INT64_ITEM(CQorvBaseIdItem, Id, u"id", -1);
QORV_INT64_ITEM(CQorvBaseParentIdItem, ParentId, u"par_id", -1);
QORV_INT64_ITEM(CQorvBaseUserIdItem, UserId, u"use_id", -1);
QORV_INT64_ITEM(CQorvBaseFromIdItem, FromId, u"from_id", -1);
QORV_INT64_ITEM(CQorvBaseToIdItem, ToId, u"to_id", -1);

// 32-bit integers.
QORV_INT32_ITEM(CQorvBaseListenPortItem, ListenPort, u"listen_port", 0);
QORV_INT32_ITEM(CQorvBaseContentTypeItem, ContentType, u"content_type", 0);
QORV_INT32_ITEM(CQorvBaseAnswerTypeItem, AnswerType, u"answer_type", 4);
QORV_INT32_ITEM(CQorvBaseGenderItem, Gender, u"gender", 0);
QORV_INT32_ITEM(CQorvBaseQxlListenPortItem, QxlListenPort, u"qxl_listen_port", 0);

// Reals and date-times (days since 30 December 1899, the fraction the time
// of day), written as general number text.
QORV_REAL_ITEM(CQorvBaseScoreItem, Score, u"score");
QORV_REAL_ITEM(CQorvBaseSortNumItem, SortNum, u"sort_num");
QORV_DATETIME_ITEM(CQorvBaseCreatedItem, Created, u"created");
QORV_DATETIME_ITEM(CQorvBaseLastUpdateTimeItem, LastUpdateTime, u"last_update_time");
// A birthday travels as its whole day count (the time of day is dropped,
// the count cut toward zero).
QORV_FIELD_ITEM(CQorvBaseBirthdayItem, Birthday, double, double, XmlSetAttrDate, XmlGetAttrDate,
                u"birthday", 0.0);

// Bools, written "true" or "false".
QORV_BOOL_ITEM(CQorvBaseEnabledItem, Enabled, u"enabled");
QORV_BOOL_ITEM(CQorvBaseQxlAutoRunItem, QxlAutoRun, u"qxl_auto_run");

// Texts.
QORV_TEXT_ITEM(CQorvBaseTitleItem, Title, u"title");
QORV_TEXT_ITEM(CQorvBaseContentItem, Content, u"content");
QORV_TEXT_ITEM(CQorvBaseNameItem, Name, u"name");
QORV_TEXT_ITEM(CQorvBaseAddrItem, Addr, u"addr");
QORV_TEXT_ITEM(CQorvBaseTelItem, Tel, u"tel");
QORV_TEXT_ITEM(CQorvBaseMobileItem, Mobile, u"mobile");
QORV_TEXT_ITEM(CQorvBaseUrlItem, Url, u"url");
QORV_TEXT_ITEM(CQorvBaseEmailItem, Email, u"email");
QORV_TEXT_ITEM(CQorvBaseIpItem, Ip, u"ip");
QORV_TEXT_ITEM(CQorvBaseUsernameItem, Username, u"username");
QORV_TEXT_ITEM(CQorvBasePasswordItem, Password, u"password");
QORV_TEXT_ITEM(CQorvBaseNicknameItem, Nickname, u"nickname");
QORV_TEXT_ITEM(CQorvBaseSignatureItem, Signature, u"signature");
QORV_TEXT_ITEM(CQorvBaseCitizenIDItem, CitizenID, u"citizen_id");
QORV_TEXT_ITEM(CQorvBaseRemarkItem, Remark, u"remark");
QORV_TEXT_ITEM(CQorvBaseCompanyNameItem, CompanyName, u"company_name");
QORV_TEXT_ITEM(CQorvBaseJobItem, Job, u"job");
QORV_TEXT_ITEM(CQorvBaseIMItem, IM, u"im");
// Purview codes, each followed by ";" ("$RBT;$USR;").
QORV_TEXT_ITEM(CQorvBaseStringPurviewsItem, StringPurviews, u"purviews");
QORV_TEXT_ITEM(CQorvBaseWordItem, Word, u"word");
QORV_TEXT_ITEM(CQorvBaseHintItem, Hint, u"hint");
QORV_TEXT_ITEM(CQorvBaseQxlInterfaceUrlItem, QxlInterfaceUrl, u"qxl_interface_url");
QORV_TEXT_ITEM(CQorvBaseQxlAppStringIdItem, QxlAppStringId, u"qxl_app_string_id");
QORV_TEXT_ITEM(CQorvBaseQxlUsernameItem, QxlUsername, u"qxl_username");
// Written exactly as held: only the host-locator settings write it, with the
// scrambled form of the password they hold.
QORV_TEXT_ITEM(CQorvBaseQxlPasswordItem, QxlPassword, u"qxl_password");

// A 64-bit set of attribute bits.
class CQorvBaseAttributesItem {
public:
  static constexpr std::u16string_view kAttribute = u"attributes";
  int64_t GetAttributes() const { return m_valueAttributes; }
  void SetAttributes(int64_t value) { m_valueAttributes = value; }
  bool WriteXml(tinyxml2::XMLElement* element) const;
  bool ReadXml(const tinyxml2::XMLElement* element);

  // Whether bit 0 to 63 is set; false for any other bit number.
  bool HasFlag(int32_t bit) const;
  // Sets or clears one bit; a bit outside 0 to 63 changes nothing.
  void SetFlag(int32_t bit, bool on);
  // The value with the bit (mask 2 to the power bit) set or cleared; the
  // value unchanged for a bit outside 0 to 63.
  static int64_t ChangeBit(int32_t bit, bool on, int64_t value);

protected:
  int64_t m_valueAttributes = 0;
};

// Languages: a 64-bit field that carries a 32-bit value. Written as the
// signed decimal of its low 32 bits; read as a 32-bit integer, sign-extended.
class CQorvBaseLanguagesItem {
public:
  static constexpr std::u16string_view kAttribute = u"languages";
  int64_t GetLanguages() const { return m_valueLanguages; }
  void SetLanguages(int64_t value) { m_valueLanguages = value; }
  bool WriteXml(tinyxml2::XMLElement* element) const;
  bool ReadXml(const tinyxml2::XMLElement* element);

protected:
  int64_t m_valueLanguages = 0;
};

// Binary data of articles and talks: an owned process-heap stream, or none.
// In XML it is the element's text (or a named attribute): the data packed
// into an "LZWC01" stream in mode 0 (compressed, not enciphered) and
// Base64-encoded, through the kernel library (g_QorvLibraryHooks).
class CQorvBaseBlobDataItem {
public:
  // The largest unpacked size read back from XML: a packed text cannot make
  // the reader allocate more than this.
  static constexpr int32_t kMaxUnpackedBytes = 64 * 1024 * 1024;

  CQorvBaseBlobDataItem() = default;
  ~CQorvBaseBlobDataItem();
  CQorvBaseBlobDataItem(const CQorvBaseBlobDataItem&) = delete;
  CQorvBaseBlobDataItem& operator=(const CQorvBaseBlobDataItem&) = delete;

  // The stream, or null when the item holds no data.
  CQorvSerializationStream* GetBlobData() const { return m_valueBlobData; }
  // Takes ownership of the stream (null: no data); the old one is freed.
  void SetBlobData(CQorvSerializationStream* stream);
  // The item's stream, made empty first when there is none; null only when
  // memory runs out.
  CQorvSerializationStream* NewBlobData();
  void FreeBlobData();
  bool HasBlobData() const { return m_valueBlobData != nullptr; }

  // An empty name means the element's text. Without data (or with an empty
  // stream) the empty text is written and the result is that of the write.
  // False, with nothing written, when packing or encoding fails (also when
  // the kernel library is not loaded). The stream's position is kept.
  bool WriteXml(tinyxml2::XMLElement* element, std::u16string_view name = {}) const;
  // Without text (a null element, no text child, an empty text) the item
  // holds no data and the result is true. Text that is not Base64 of an
  // "LZWC01" stream, or that unpacks beyond kMaxUnpackedBytes, leaves the
  // item without data and gives false.
  bool ReadXml(const tinyxml2::XMLElement* element, std::u16string_view name = {});
  // A copy of the other item's whole content in a stream of this item's own
  // (made when missing); without data there, this item drops its own. False
  // when the copy cannot be made.
  bool Assign(const CQorvBaseBlobDataItem& other);

protected:
  CQorvSerializationStream* m_valueBlobData = nullptr;
};

// Copies one item of a record into the same item of another record.
template <class Item>
void QorvCopyFieldItem(Item& to, const Item& from) {
  to = from;
}
inline void QorvCopyFieldItem(CQorvBaseBlobDataItem& to, const CQorvBaseBlobDataItem& from) {
  to.Assign(from);
}

// A record made of field items, inherited in the given order; that order is
// the order of the attributes on the element.
template <class... Items>
class CQorvFieldSet : public Items... {
protected:
  // Each item writes its attribute (the blob data its element text).
  void WriteFields(tinyxml2::XMLElement* element) const {
    (static_cast<const Items&>(*this).Items::WriteXml(element), ...);
  }
  // Each item reads its attribute; a missing one gives the item's default.
  // The items read in the order they wrote, each starting its look-up after
  // the attribute the one before found.
  void ReadFields(const tinyxml2::XMLElement* element) {
    CQorvXmlReadInOrder inOrder(element);
    (static_cast<Items&>(*this).Items::ReadXml(element), ...);
  }
  // Each item's value copied from the other record, in order.
  void AssignFields(const CQorvFieldSet& other) {
    (QorvCopyFieldItem(static_cast<Items&>(*this), static_cast<const Items&>(other)), ...);
  }
};
