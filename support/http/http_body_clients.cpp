/*
 * Provides two body sinks for CQorvHttpClient. One collects the body in a CQorvStream and converts
 * it with the ANSI code page. The other writes the body to a file opened at BeginBody and closed
 * at EndBody or destruction, then reads it back and decodes it by its byte-order mark. The client
 * calls BeginBody before the first piece and EndBody after the last, and GetText is read
 * afterwards.
 */
#include "support/http/http_body_clients.h"

#include "foundation/files.h"
#include "foundation/strings.h"

CQorvStreamHttpClient::CQorvStreamHttpClient(CQorvHttpTransport& connection,
                                             const CQorvHttpLimits& limits)
    : CQorvHttpClient(connection, limits) {}

CQorvStreamHttpClient::~CQorvStreamHttpClient() = default;

bool CQorvStreamHttpClient::BeginBody() {
  m_stream.Clear();
  return true;
}

bool CQorvStreamHttpClient::BodyData(const char* data, int32_t length) {
  // A negative length is refused; zero is accepted without touching the stream.
  if (length <= 0) return length == 0;
  return m_stream.Write(data, static_cast<uint32_t>(length)) == static_cast<uint32_t>(length);
}

std::u16string CQorvStreamHttpClient::GetText() {
  std::u16string text;
  // An empty body and a failed conversion both give empty text.
  if (m_stream.size == 0 ||
      !CQorvStrings::AnsiToString(reinterpret_cast<const char*>(m_stream.data),
                                  static_cast<int32_t>(m_stream.size), text)) {
    return std::u16string();
  }
  return text;
}

const uint8_t* CQorvStreamHttpClient::Data() { return m_stream.data; }

CQorvFileHttpClient::CQorvFileHttpClient(CQorvHttpTransport& connection,
                                         const CQorvHttpLimits& limits,
                                         const std::u16string& path)
    : CQorvHttpClient(connection, limits), m_path(path) {}

CQorvFileHttpClient::~CQorvFileHttpClient() { CloseFile(); }

bool CQorvFileHttpClient::CloseFile() {
  if (m_file == nullptr) return true;
  const bool closed = std::fclose(m_file) == 0;
  // The handle is dropped even when fclose fails, so a later call or the destructor never closes
  // it a second time.
  m_file = nullptr;
  return closed;
}

bool CQorvFileHttpClient::BeginBody() {
  CloseFile();
  // An empty path or one past kMaxPathLength is refused before opening; "w+b" creates the file or
  // empties an existing one.
  if (m_path.empty() || m_path.size() > kMaxPathLength) return false;
  m_file = std::fopen(ToNativePathBytes(m_path).c_str(), "w+b");
  return m_file != nullptr;
}

bool CQorvFileHttpClient::BodyData(const char* data, int32_t length) {
  if (m_file == nullptr || length < 0) return false;
  const auto count = static_cast<size_t>(length);
  return std::fwrite(data, 1, count, m_file) == count;
}

bool CQorvFileHttpClient::EndBody() { return CloseFile(); }

std::u16string CQorvFileHttpClient::GetText() {
  // A body that came short leaves m_received below m_expected, so its partial file gives no text.
  if (m_received != m_expected || !CheckFileExists(m_path)) return std::u16string();
  CQorvStream content;
  if (!content.LoadFromFile(m_path)) return std::u16string();
  return DecodeTextWithByteOrderMark(content.data, content.size);
}

std::u16string DecodeTextWithByteOrderMark(const uint8_t* bytes, size_t count) {
  std::u16string text;
  if (count >= 3 && bytes[0] == 0xEF && bytes[1] == 0xBB && bytes[2] == 0xBF) {
    CQorvStrings::Utf8ToString(reinterpret_cast<const char*>(bytes + 3),
                               static_cast<int32_t>(count - 3), text);
  } else if (count >= 2 && ((bytes[0] == 0xFF && bytes[1] == 0xFE) ||
                            (bytes[0] == 0xFE && bytes[1] == 0xFF))) {
    const bool littleEndian = bytes[0] == 0xFF;
    // Two bytes make one UTF-16 unit and an odd last byte is dropped: count 5 gives only the unit
    // from bytes 2 and 3.
    for (size_t i = 2; i + 1 < count; i += 2) {
      const auto unit = littleEndian ? static_cast<char16_t>(bytes[i] | (bytes[i + 1] << 8))
                                     : static_cast<char16_t>((bytes[i] << 8) | bytes[i + 1]);
      text.push_back(unit);
    }
  } else if (count > 0) {
    CQorvStrings::AnsiToString(reinterpret_cast<const char*>(bytes), static_cast<int32_t>(count),
                               text);
  }
  return text;
}
