/*
 * Reads and writes three kinds of field item as XML: a 64-bit set of attribute flags, a languages
 * value, and binary data. Attribute flags are tested and changed bit by bit through ChangeBit, and
 * bit numbers outside 0..63 are ignored. The binary item owns one heap stream, which SetBlobData,
 * ReadXml and Assign replace or free, and the destructor frees. On write the stream is compressed
 * in mode 0 and Base64-encoded through the library hooks into an attribute, or into the element
 * text when the name is empty; on read this is undone.
 */
#include "foundation/field_items.h"

#include <new>

#include "foundation/library_hooks.h"
#include "foundation/strings.h"

using tinyxml2::XMLElement;

namespace QorvFieldIo {

// XmlGetAttr's result is ignored, so the caller gets whatever it left in out, which starts empty.
std::u16string ReadText(const XMLElement* element, std::u16string_view name) {
  std::u16string out;
  XmlGetAttr(element, name, out);
  return out;
}

}  // namespace QorvFieldIo

// ---------------------------------------------------------------------------
// Attribute bits

bool CQorvBaseAttributesItem::WriteXml(XMLElement* element) const {
  // All 64 flag bits are written as one signed 64-bit attribute.
  XmlSetAttrInt64(element, kAttribute, m_valueAttributes);
  return true;
}

bool CQorvBaseAttributesItem::ReadXml(const XMLElement* element) {
  // The 0 passed is the fallback for the read, so any missing flags read as cleared.
  m_valueAttributes = XmlGetAttrInt64(element, kAttribute, 0);
  return true;
}

bool CQorvBaseAttributesItem::HasFlag(int32_t bit) const {
  // Bit numbers outside 0..63 report false, because a shift by such a count is undefined in C++.
  if (bit < 0 || bit > 63) {
    return false;
  }
  // The shift is done on the unsigned value so that bit 63, the sign bit, reads correctly: for -1
  // it gives 1.
  return ((static_cast<uint64_t>(m_valueAttributes) >> bit) & 1u) != 0;
}

void CQorvBaseAttributesItem::SetFlag(int32_t bit, bool on) {
  m_valueAttributes = ChangeBit(bit, on, m_valueAttributes);
}

int64_t CQorvBaseAttributesItem::ChangeBit(int32_t bit, bool on, int64_t value) {
  if (bit < 0 || bit > 63) {
    return value;
  }
  // For bit 3 with value 1: mask is 8, so turning it on gives 9 and turning it off leaves 1.
  uint64_t mask = uint64_t{1} << bit;
  uint64_t bits = static_cast<uint64_t>(value);
  return static_cast<int64_t>(on ? (bits | mask) : (bits & ~mask));
}

// ---------------------------------------------------------------------------
// Languages

bool CQorvBaseLanguagesItem::WriteXml(XMLElement* element) const {
  XmlSetAttrInt(element, kAttribute, static_cast<int32_t>(static_cast<uint32_t>(m_valueLanguages)));
  return true;
}

bool CQorvBaseLanguagesItem::ReadXml(const XMLElement* element) {
  m_valueLanguages = XmlGetAttrInt(element, kAttribute, 0);
  return true;
}

// ---------------------------------------------------------------------------
// Binary data

namespace {

// The packed text goes either into the named attribute or, for an empty
// name, into the element's text.
bool WriteBlobText(XMLElement* element, std::u16string_view name, std::u16string_view text) {
  // An empty name selects the element text and any other name selects an attribute; the binary
  // data's reader makes the same choice.
  return name.empty() ? XmlSetText(element, text) : XmlSetAttr(element, name, text);
}

// The data packed in mode 0 and Base64-encoded, as text.
bool PackToBase64(CQorvStream& data, std::u16string& text) {
  const CQorvLibraryHooks& hooks = g_QorvLibraryHooks;
  // The hooks stay null until the library that provides them is bound, and then packing fails with
  // no text.
  if (hooks.CompressStream == nullptr || hooks.Base64EncodeStream == nullptr) {
    return false;
  }
  const int32_t cancel = 0;
  CQorvSerializationStream key;
  CQorvSerializationStream packed;
  CQorvSerializationStream encoded;
  // The last argument selects mode 0; a failure in either step leaves text unset and returns
  // false.
  if (!hooks.CompressStream(&data, &packed, &key, &cancel, 0) ||
      !hooks.Base64EncodeStream(&packed, &encoded, &cancel)) {
    return false;
  }
  // Base64 is ASCII, so its bytes read as UTF-8 are the text itself.
  return CQorvStrings::Utf8ToString(reinterpret_cast<const char*>(encoded.data),
                                    static_cast<int32_t>(encoded.size), text);
}

// The reverse: Base64 text decoded and unpacked into out (replaced).
bool UnpackFromBase64(const std::u16string& text, CQorvStream& out) {
  const CQorvLibraryHooks& hooks = g_QorvLibraryHooks;
  if (hooks.ExpandStream == nullptr || hooks.Base64DecodeStream == nullptr) {
    return false;
  }
  const int32_t cancel = 0;
  CQorvSerializationStream encoded;
  CQorvSerializationStream packed;
  CQorvSerializationStream key;
  // The text's UTF-8 bytes are decoded and then expanded into out, with kMaxUnpackedBytes passed
  // as the limit for the unpacked size.
  return encoded.WriteStringAsUtf8(text) &&
         hooks.Base64DecodeStream(&encoded, &packed, &cancel) &&
         hooks.ExpandStream(&packed, &out, &key, &cancel,
                            CQorvBaseBlobDataItem::kMaxUnpackedBytes);
}

}  // namespace

CQorvBaseBlobDataItem::~CQorvBaseBlobDataItem() {
  FreeBlobData();
}

void CQorvBaseBlobDataItem::SetBlobData(CQorvSerializationStream* stream) {
  // Passing the stream already held is a no-op, so it is not deleted while still in use; passing
  // nullptr just frees the data.
  if (stream != m_valueBlobData) {
    FreeBlobData();
    m_valueBlobData = stream;
  }
}

CQorvSerializationStream* CQorvBaseBlobDataItem::NewBlobData() {
  if (m_valueBlobData == nullptr) {
    // nothrow makes a failed allocation return null, which ReadXml and Assign check.
    m_valueBlobData = new (std::nothrow) CQorvSerializationStream();
  }
  return m_valueBlobData;
}

void CQorvBaseBlobDataItem::FreeBlobData() {
  delete m_valueBlobData;
  m_valueBlobData = nullptr;
}

bool CQorvBaseBlobDataItem::WriteXml(XMLElement* element, std::u16string_view name) const {
  // No stream, or an empty one, is written as empty text, and ReadXml turns empty text back into
  // no stream.
  if (m_valueBlobData == nullptr || m_valueBlobData->size == 0) {
    return WriteBlobText(element, name, u"");
  }
  // Packing reads the whole stream and moves its position; the caller's
  // position is put back afterwards.
  const uint32_t position = m_valueBlobData->position;
  std::u16string text;
  bool packed = PackToBase64(*m_valueBlobData, text);
  // The position is restored whether or not packing succeeded.
  m_valueBlobData->position = position;
  return packed && WriteBlobText(element, name, text);
}

bool CQorvBaseBlobDataItem::ReadXml(const XMLElement* element, std::u16string_view name) {
  std::u16string text;
  if (!name.empty()) {
    // When the attribute is missing, text stays empty and the item is freed below.
    XmlGetAttr(element, name, text);
  } else if (!XmlGetText(element, text)) {
    // No text child: the element carries no data.
    FreeBlobData();
    return true;
  }
  // Empty text means no data, which is not an error.
  if (text.empty()) {
    FreeBlobData();
    return true;
  }
  CQorvSerializationStream* stream = NewBlobData();
  // On failure the stream is freed, so the item never keeps partly unpacked data.
  if (stream == nullptr || !UnpackFromBase64(text, *stream)) {
    FreeBlobData();
    return false;
  }
  return true;
}

bool CQorvBaseBlobDataItem::Assign(const CQorvBaseBlobDataItem& other) {
  // Assigning the item to itself keeps its stream as it is.
  if (&other == this) {
    return true;
  }
  // When the source has no stream, this item ends up with none as well.
  if (other.m_valueBlobData == nullptr) {
    FreeBlobData();
    return true;
  }
  CQorvSerializationStream* stream = NewBlobData();
  // The stream already held is reused; false comes back when allocation fails or the stream's own
  // Assign fails.
  return stream != nullptr && stream->Assign(*other.m_valueBlobData);
}
