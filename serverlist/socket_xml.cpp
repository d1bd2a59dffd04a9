#include "serverlist/socket_xml.h"

#include <optional>
#include <string_view>

#include "foundation/dll_knl.h"
#include "foundation/stream.h"

extern "C" void* KnlMemoryAllocHook(size_t bytes) {
  if (g_QorvDllKnl == nullptr || bytes > static_cast<size_t>(INT32_MAX)) {
    return nullptr;
  }
  return g_QorvDllKnl->MemoryAlloc(static_cast<int32_t>(bytes));
}

extern "C" void KnlMemoryFreeHook(void* block) {
  if (block != nullptr && g_QorvDllKnl != nullptr) {
    g_QorvDllKnl->MemoryFree(block);
  }
}

CQorvSocketData::~CQorvSocketData() = default;

void CQorvSocketData::Reset() {
  m_key.Clear();
  m_keyEmpty.store(true);
  m_connectionId.store(0);
}

void CQorvSocketData::GetKey(std::u16string& out) { out = m_key.GetText(); }

std::u16string CQorvSocketData::GetKey() { return m_key.GetText(); }

bool CQorvSocketData::SetKey(const std::u16string& key) {
  const bool set = m_key.SetText(key);
  m_keyEmpty.store(m_key.IsEmpty());
  return set;
}

void CQorvSocketData::CopySocketData(CQorvSocketData& other) {
  if (&other == this) {
    return;
  }
  m_key.SetString(other.m_key);
  m_keyEmpty.store(other.m_keyEmpty.load());
  m_connectionId.store(other.m_connectionId.load());
  m_bytesSent.store(other.m_bytesSent.load());
  m_bytesReceived.store(other.m_bytesReceived.load());
}

namespace {

// The key text's bytes in the ANSI code page, without a terminator (nothing
// for the empty key).
bool BuildKeyStream(CQorvSocketData& socketData, CQorvStream& key) {
  if (socketData.IsKeyEmpty()) {
    return true;
  }
  std::string bytes;
  if (!CQorvStrings::StringToAnsi(socketData.GetKey(), bytes)) {
    return false;
  }
  return bytes.empty() ||
         key.Write(bytes.data(), static_cast<uint32_t>(bytes.size())) == bytes.size();
}

constexpr std::string_view kDeclarationStart = "<?xml";
constexpr std::string_view kDeclarationEnd = "?>";
constexpr std::string_view kUtf8Mark = "\xEF\xBB\xBF";

// The document as UTF-16 code units when its first bytes say it is UTF-16:
// a byte-order mark (either order) or "<?" written in 16-bit units. The
// mark is not kept.
bool DecodeUtf16Document(std::string_view bytes, std::u16string& units) {
  bool little;
  size_t skip = 0;
  if (bytes.starts_with(std::string_view("\xFF\xFE", 2))) {
    little = true;
    skip = 2;
  } else if (bytes.starts_with(std::string_view("\xFE\xFF", 2))) {
    little = false;
    skip = 2;
  } else if (bytes.starts_with(std::string_view("<\0?\0", 4))) {
    little = true;
  } else if (bytes.starts_with(std::string_view("\0<\0?", 4))) {
    little = false;
  } else {
    return false;
  }
  bytes.remove_prefix(skip);
  units.resize(bytes.size() / 2);
  for (size_t i = 0; i < units.size(); ++i) {
    auto first = static_cast<uint8_t>(bytes[2 * i]);
    auto second = static_cast<uint8_t>(bytes[2 * i + 1]);
    units[i] = static_cast<char16_t>(little ? first | (second << 8) : (first << 8) | second);
  }
  return true;
}

// Parses the unpacked text. Only a declaration at the very start may choose
// another character set; the declaration is then put on a line of its own,
// so that nothing after it can be taken for its encoding.
bool ParseProtocolText(const CQorvStream& text, CQorvTinyXmlDoc& document) {
  std::u16string error;
  std::string_view bytes(text.data != nullptr ? reinterpret_cast<const char*>(text.data) : "",
                         text.data != nullptr ? text.size : 0);
  std::u16string units;
  if (DecodeUtf16Document(bytes, units)) {
    // A declaration in UTF-16 may only name UTF-16 (or nothing).
    std::u16string_view wide(units);
    size_t end = wide.find(u"?>");
    if (wide.starts_with(u"<?xml") && end != std::u16string_view::npos) {
      std::u16string encoding =
          CQorvTinyXmlDoc::ExtractEncoding(std::u16string(wide.substr(0, end)), u"UTF-16");
      if (CQorvStrings::CompareWideIgnoreCase(encoding.c_str(), u"UTF-16") != 0) {
        return false;
      }
    }
    return document.ParseWide(units.data(), static_cast<int32_t>(units.size()), error);
  }
  std::string_view rest = bytes;
  if (rest.substr(0, kUtf8Mark.size()) == kUtf8Mark) {
    rest.remove_prefix(kUtf8Mark.size());
  }
  // The end of a declaration is looked for only after one begins.
  size_t end = rest.starts_with(kDeclarationStart) ? rest.find(kDeclarationEnd)
                                                    : std::string_view::npos;
  if (end == std::string_view::npos) {
    return document.ParseUtf8(bytes.data(), static_cast<int32_t>(bytes.size()), error);
  }
  end += kDeclarationEnd.size();
  CQorvStream separated;
  const char lineEnd = '\n';
  if (separated.Write(rest.data(), static_cast<uint32_t>(end)) != end ||
      separated.Write(&lineEnd, 1) != 1 ||
      separated.Write(rest.data() + end, static_cast<uint32_t>(rest.size() - end)) !=
          rest.size() - end) {
    return false;
  }
  return document.LoadFromStream(separated, error);
}

// What a thread keeps between the documents it packs and unpacks: the
// printed text's room, the packed bytes' and the unpacked text's. A room
// grown past kKeptBytes by one large document is let go after it.
constexpr size_t kKeptBytes = 65536;

struct Scratch {
  CQorvXmlPrintBuffer printed;
  CQorvSerializationStream packed;
  CQorvSerializationStream text;
  bool busy = false;

  void Trim() {
    printed.Trim(kKeptBytes);
    for (CQorvSerializationStream* stream : {&packed, &text}) {
      if (stream->capacity > kKeptBytes) {
        stream->Clear();
      }
      stream->size = 0;
      stream->position = 0;
    }
  }
};

// The thread's scratch while it is free, else (a pack inside a pack) one
// of the call's own.
class ScratchUse {
public:
  ScratchUse() {
    thread_local Scratch kept;
    if (!kept.busy) {
      m_scratch = &kept;
    } else {
      m_own.emplace();
      m_scratch = &*m_own;
    }
    m_scratch->busy = true;
  }
  ~ScratchUse() {
    m_scratch->Trim();
    m_scratch->busy = false;
  }
  ScratchUse(const ScratchUse&) = delete;
  ScratchUse& operator=(const ScratchUse&) = delete;
  Scratch* operator->() { return m_scratch; }

private:
  Scratch* m_scratch = nullptr;
  std::optional<Scratch> m_own;
};

}  // namespace

bool CQorvSocketXmlBase::Pack(CQorvSocketData& socketData, CQorvTinyXmlDoc& document,
                              CQorvSocketStream& record, int32_t maxLength) {
  std::u16string error;
  ScratchUse scratch;
  if (!document.PrintInto(scratch->printed, error) || maxLength < 0 ||
      scratch->printed.Bytes().size() > static_cast<uint32_t>(maxLength)) {
    return false;
  }
  const std::string_view bytes = scratch->printed.Bytes();
  CQorvStreamView printed(bytes.data(), static_cast<uint32_t>(bytes.size()));
  CQorvSerializationStream key;
  if (!BuildKeyStream(socketData, key)) {
    return false;
  }
  CQorvSerializationStream& packed = scratch->packed;
  const int32_t cancel = 0;
  if (g_QorvDllKnl == nullptr ||
      !g_QorvDllKnl->CompressStream(&printed, &packed, &key, &cancel, kQorvSocketXmlPackMode)) {
    return false;
  }
  return record.SetData1(packed.data, packed.data != nullptr ? packed.size : 0);
}

const QorvXmlLimits& CQorvSocketXmlBase::LimitsForReadLimit(int32_t maxLength) {
  return maxLength <= kQorvSocketXmlLoginReadLimit ? kQorvXmlLoginLimits : kQorvXmlDefaultLimits;
}

bool CQorvSocketXmlBase::Unpack(CQorvSocketData& socketData, const CQorvSocketStream& record,
                                CQorvTinyXmlDoc& document, int32_t maxLength,
                                const QorvXmlLimits* limits) {
  // Data 1 goes to the library in place.
  CQorvStreamView packed(record.data1, record.data1 != nullptr ? record.data1Length : 0);
  CQorvSerializationStream key;
  if (!BuildKeyStream(socketData, key)) {
    return false;
  }
  // The header tells the unpacked length before anything is built; the
  // library refuses output beyond it.
  if (maxLength <= 0 || !KnlPackedLengthWithin(&packed, maxLength)) {
    return false;
  }
  ScratchUse scratch;
  CQorvSerializationStream& text = scratch->text;
  const int32_t cancel = 0;
  if (g_QorvDllKnl == nullptr || !g_QorvDllKnl->ExpandStream(&packed, &text, &key, &cancel)) {
    return false;
  }
  QorvXmlLimits kept = document.GetLimits();
  document.SetLimits(limits != nullptr ? *limits : LimitsForReadLimit(maxLength));
  bool parsed = ParseProtocolText(text, document);
  document.SetLimits(kept);
  return parsed;
}

std::unique_ptr<CQorvTinyXmlDoc> CQorvDocumentShelf::Take(bool compact) {
  if (m_kept.empty()) {
    return std::make_unique<CQorvTinyXmlDoc>(u"", compact);
  }
  // Renewed when it was given back.
  std::unique_ptr<CQorvTinyXmlDoc> document = std::move(m_kept.back());
  m_kept.pop_back();
  document->SetCompact(compact);
  return document;
}

void CQorvDocumentShelf::Give(std::unique_ptr<CQorvTinyXmlDoc> document) {
  if (!document) {
    return;
  }
  const int64_t nodes = document->GetMostNodes();
  if (nodes < 0 || nodes > kQorvKeptDocumentNodes || m_kept.size() >= kQorvKeptDocuments) {
    return;
  }
  // Renewed now, so that what it held (the parsed text) goes at once.
  document->Renew(false);
  m_kept.reserve(kQorvKeptDocuments);
  m_kept.push_back(std::move(document));
}

CQorvDocumentShelf& CQorvDocumentShelf::OfThread() {
  thread_local CQorvDocumentShelf shelf;
  return shelf;
}

CQorvExchangeDocuments::CQorvExchangeDocuments(CQorvDocumentShelf& shelf, bool compactRequest)
    : m_shelf(shelf), m_request(shelf.Take(compactRequest)), m_response(shelf.Take(true)) {}

CQorvExchangeDocuments::~CQorvExchangeDocuments() {
  m_shelf.Give(std::move(m_response));
  m_shelf.Give(std::move(m_request));
}
