// The sources of request bytes and the two body readers: form bodies
// (name=value pairs) and multipart/form-data bodies (one CQorvMimeItem per
// part).
#include <algorithm>
#include <cstdint>
#include <cstring>
#include <memory>
#include <string_view>

#include "foundation/dll_netserver.h"
#include "foundation/strings.h"
#include "webserver/http/http_source.h"
#include "webserver/http/http_text.h"
#include "webserver/http/web_connections.h"
#include "webserver/http/web_server.h"

// ---- sources ----

namespace {

// Ends a line as the library does: a CR LF ending gets the NUL in the place
// of the LF, any other line a NUL after its last byte. Returns the count.
int32_t EndLine(char* buffer, size_t got, bool lineEnded) {
  if (lineEnded && got >= 2 && buffer[got - 2] == '\r') {
    buffer[got - 1] = 0;
  } else {
    buffer[got] = 0;
  }
  return static_cast<int32_t>(got);
}

// Copies bytes of `from` up to and including the first LF, at most
// `available` of them; `ended` tells whether an LF was among them.
size_t TakeLine(const char* from, size_t available, char* to, bool& ended) {
  const void* feed = std::memchr(from, '\n', available);
  size_t take = feed ? static_cast<size_t>(static_cast<const char*>(feed) - from) + 1 : available;
  std::memcpy(to, from, take);
  ended = feed != nullptr;
  return take;
}

}  // namespace

int32_t CQorvMemoryHttpSource::ReadLine(char* buffer, int32_t size) {
  if (buffer == nullptr || size <= 0) {
    return 0;
  }
  size_t limit = static_cast<size_t>(size - 1);
  if (m_piece > 0) {
    limit = std::min(limit, static_cast<size_t>(m_piece));
  }
  bool lineEnded = false;
  size_t got = TakeLine(m_bytes.data() + m_at, std::min(limit, m_bytes.size() - m_at), buffer,
                        lineEnded);
  m_at += got;
  return EndLine(buffer, got, lineEnded);
}

int32_t CQorvMemoryHttpSource::Read(char* buffer, int32_t size) {
  if (buffer == nullptr || size <= 0) {
    return 0;
  }
  size_t count = std::min(static_cast<size_t>(size), m_bytes.size() - m_at);
  std::memcpy(buffer, m_bytes.data() + m_at, count);
  m_at += count;
  return static_cast<int32_t>(count);
}

int32_t CQorvConnectionHttpSource::ReadLine(char* buffer, int32_t size) {
  CQorvDllNetServer* library = g_QorvDllNetServer;
  if (library == nullptr || library->m_ReadLine == nullptr || buffer == nullptr || size <= 0) {
    return 0;
  }
  // The library only reads the flag.
  int32_t result = library->m_ReadLine(m_connection, buffer, size,
                                       const_cast<int32_t*>(m_cancel), m_idleTimeoutMs);
  return result > 0 ? result : 0;
}

int32_t CQorvConnectionHttpSource::Read(char* buffer, int32_t size) {
  CQorvDllNetServer* library = g_QorvDllNetServer;
  if (library == nullptr || library->m_Read == nullptr || buffer == nullptr || size <= 0) {
    return 0;
  }
  int32_t result =
      library->m_Read(m_connection, buffer, size, const_cast<int32_t*>(m_cancel), m_idleTimeoutMs);
  return result > 0 ? result : 0;
}

int32_t CQorvBufferedConnectionHttpSource::WaitBudget() const {
  uint64_t now = QorvMonotonicMs();
  if (now >= m_deadlineMs) {
    return 0;
  }
  return static_cast<int32_t>(
      std::min<uint64_t>(m_deadlineMs - now, static_cast<uint64_t>(std::max(m_idleTimeoutMs, 0))));
}

bool CQorvBufferedConnectionHttpSource::Fill() {
  CQorvDllNetServer* library = g_QorvDllNetServer;
  int32_t budget = WaitBudget();
  if (library == nullptr || library->m_ReadAvailable == nullptr || budget <= 0) {
    return false;
  }
  char* room = m_buffer.Room(kReadPiece);
  if (room == nullptr) {
    return false;
  }
  int32_t got = library->m_ReadAvailable(m_connection, room, kReadPiece, nullptr, budget);
  if (got <= 0) {
    return false;
  }
  m_buffer.Added(static_cast<size_t>(got));
  return true;
}

int32_t CQorvBufferedConnectionHttpSource::ReadLine(char* buffer, int32_t size) {
  if (buffer == nullptr || size <= 0) {
    return 0;
  }
  const size_t limit = static_cast<size_t>(size - 1);
  for (;;) {
    size_t available = std::min(m_buffer.Size(), limit);
    bool lineEnded = false;
    // A line ends at its LF or where the caller's room does; with room for
    // the terminator alone that is at once, as the library's line read does.
    if (available == limit ||
        std::memchr(m_buffer.Data(), '\n', available) != nullptr) {
      size_t got = TakeLine(m_buffer.Data(), available, buffer, lineEnded);
      m_buffer.Take(got);
      return EndLine(buffer, got, lineEnded);
    }
    if (!Fill()) {
      // What came before the time ran out, as the library's line read gives it.
      size_t got = TakeLine(m_buffer.Data(), available, buffer, lineEnded);
      m_buffer.Take(got);
      return EndLine(buffer, got, lineEnded);
    }
  }
}

int32_t CQorvBufferedConnectionHttpSource::Read(char* buffer, int32_t size) {
  if (buffer == nullptr || size <= 0) {
    return 0;
  }
  size_t got = std::min(m_buffer.Size(), static_cast<size_t>(size));
  std::memcpy(buffer, m_buffer.Data(), got);
  m_buffer.Take(got);
  CQorvDllNetServer* library = g_QorvDllNetServer;
  while (got < static_cast<size_t>(size)) {
    // The rest straight into the caller's buffer: never past what is asked.
    int32_t budget = WaitBudget();
    if (library == nullptr || library->m_ReadAvailable == nullptr || budget <= 0) {
      break;
    }
    int32_t more = library->m_ReadAvailable(m_connection, buffer + got,
                                            size - static_cast<int32_t>(got), nullptr, budget);
    if (more <= 0) {
      break;
    }
    got += static_cast<size_t>(more);
  }
  return static_cast<int32_t>(got);
}

void CQorvBufferedConnectionHttpSource::ExtendForBody(int64_t bytes) {
  if (m_minBodyRate > 0 && bytes > 0) {
    m_deadlineMs += static_cast<uint64_t>(bytes) * 1000 / static_cast<uint64_t>(m_minBodyRate);
  }
}

bool CQorvBufferedConnectionHttpSource::WriteInterim(const char* bytes, int32_t count) {
  if (m_interimSent) {
    return true;
  }
  CQorvDllNetServer* library = g_QorvDllNetServer;
  if (library == nullptr || library->m_WriteBuffers == nullptr) {
    return false;
  }
  QorvWriteBuffer piece{bytes, count};
  return library->m_WriteBuffers(m_connection, &piece, 1, nullptr, 10000) == count;
}

CQorvBodyAheadSource::CQorvBodyAheadSource(CQorvHttpSource& inner, int64_t length, int32_t ahead)
    : m_inner(inner), m_remaining(std::max<int64_t>(length, 0)), m_ahead(std::max(ahead, 1)) {}

bool CQorvBodyAheadSource::Fill() {
  if (m_at < m_buffer.size()) {
    return true;
  }
  m_buffer.clear();
  m_at = 0;
  if (m_remaining <= 0) {
    return false;
  }
  auto want = static_cast<int32_t>(std::min<int64_t>(m_remaining, m_ahead));
  m_buffer.resize(static_cast<size_t>(want));
  int32_t got = m_inner.Read(m_buffer.data(), want);
  got = std::clamp(got, 0, want);
  m_buffer.resize(static_cast<size_t>(got));
  m_remaining -= got;
  return got > 0;
}

int32_t CQorvBodyAheadSource::ReadLine(char* buffer, int32_t size) {
  if (buffer == nullptr || size <= 0) {
    return 0;
  }
  const size_t limit = static_cast<size_t>(size - 1);
  size_t got = 0;
  bool lineEnded = false;
  while (got < limit && !lineEnded && Fill()) {
    size_t available = std::min(m_buffer.size() - m_at, limit - got);
    size_t take = TakeLine(m_buffer.data() + m_at, available, buffer + got, lineEnded);
    got += take;
    m_at += take;
  }
  return EndLine(buffer, got, lineEnded);
}

int32_t CQorvBodyAheadSource::Read(char* buffer, int32_t size) {
  if (buffer == nullptr || size <= 0) {
    return 0;
  }
  size_t buffered = std::min(m_buffer.size() - m_at, static_cast<size_t>(size));
  std::memcpy(buffer, m_buffer.data() + m_at, buffered);
  m_at += buffered;
  auto got = static_cast<int32_t>(buffered);
  if (got < size && m_remaining > 0) {
    // The rest straight from the inner source, never past the body.
    auto want = static_cast<int32_t>(std::min<int64_t>(size - got, m_remaining));
    int32_t more = std::clamp(m_inner.Read(buffer + got, want), 0, want);
    m_remaining -= more;
    got += more;
  }
  return got;
}

// ---- body readers ----

namespace {

// The bytes ReadLine took, as they came from the peer: the NUL that stands
// in the place of the LF of a CR LF pair is an LF again.
void RestoreLineEnd(char* buffer, int32_t count) {
  if (count >= 2 && buffer[count - 1] == 0 && buffer[count - 2] == '\r') {
    buffer[count - 1] = '\n';
  }
}

bool EndsInLineBreak(const char* bytes, int32_t count) {
  return count > 0 && (bytes[count - 1] == '\n' || bytes[count - 1] == '\r');
}

// A part's data starts with a buffer of exactly its first line (a stream's
// first buffer is otherwise 4096 bytes at least, which made every part of a
// few bytes cost a fresh page and the allocator's time to find one); later
// lines grow it as a stream grows.
bool AppendToPart(CQorvStream& data, const char* bytes, uint32_t count) {
  if (data.data == nullptr && count > 0) {
    void* first = data.Alloc(count);
    if (first == nullptr) {
      return false;
    }
    data.data = static_cast<uint8_t*>(first);
    data.capacity = count;
    data.size = data.position = 0;
  }
  return data.Write(bytes, count) == count;
}

// A finished part's data keeps only the memory its bytes need (growth
// leaves up to a third of the buffer unused).
void FitToSize(CQorvStream& data) {
  if (data.capacity <= data.size + 64) {
    return;
  }
  if (data.size == 0) {
    data.Clear();
    return;
  }
  void* fitted = data.Realloc(data.data, data.size);
  if (fitted != nullptr) {
    data.data = static_cast<uint8_t*>(fitted);
    data.capacity = data.size;
  }
}

}  // namespace

bool CQorvWebServer::ReadFormBody(int32_t connection, CQorvHttpRequest& request,
                                  int32_t length) {
  int32_t cancel = 0;
  CQorvConnectionHttpSource source(connection, 10000, &cancel);
  return ReadFormBodyFrom(source, request, length);
}

bool CQorvWebServer::ReadFormBodyFrom(CQorvHttpSource& source, CQorvHttpRequest& request,
                                      int32_t length) {
  if (length < 0) {
    return false;
  }
  // The buffer grows only with the bytes that really arrive, one piece per
  // line: a body that announces a large length costs nothing until sent.
  std::string line;
  char piece[4097];
  int32_t read = 0;
  std::u16string text;
  while (read < length) {
    line.clear();
    // A line is read up to its LF (pieces of at most 4096 bytes), never
    // past the body.
    for (;;) {
      int32_t want = std::min(length - read + 1, static_cast<int32_t>(sizeof piece));
      int32_t got = source.ReadLine(piece, want);
      if (got < 1) {
        return false;
      }
      RestoreLineEnd(piece, got);
      line.append(piece, static_cast<size_t>(got));
      read += got;
      if (piece[got - 1] == '\n' || read >= length) {
        break;
      }
    }
    CQorvStrings::AnsiToString(line.data(), static_cast<int32_t>(line.size()), text);
    bool overLimit = false;
    if (!ParseNameValuesBounded(text, u'&', true, request.m_params, kMaxFormFields, overLimit)) {
      if (overLimit) {
        request.SetBodyOverLimit();
      }
      return false;
    }
  }
  return read == length;
}

bool CQorvWebServer::ParseChunkSizeLine(const char* line, int32_t count, uint64_t& size) {
  // Only CR LF ends the line (ReadLine puts a NUL in the place of the LF):
  // a lone LF or CR is read as a line end by some readers and not by
  // others, and so is anything but plain hex digits in the size ("0x31",
  // "3zz", "+3", " 3"), each a way to make two readers see different ends.
  if (line == nullptr || count < 3 || line[count - 1] != 0 || line[count - 2] != '\r') {
    return false;
  }
  const std::string_view text(line, static_cast<size_t>(count - 2));
  auto hexValue = [](char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
  };
  size_t at = 0;
  size = 0;
  for (; at < text.size() && hexValue(text[at]) >= 0; ++at) {
    size = size > (UINT64_MAX >> 4) ? UINT64_MAX : (size << 4) | static_cast<uint64_t>(hexValue(text[at]));
  }
  if (at == 0) {
    return false;
  }
  auto blanks = [&] {
    while (at < text.size() && (text[at] == ' ' || text[at] == '\t')) ++at;
  };
  auto token = [&] {
    size_t start = at;
    while (at < text.size() && QorvHttpIsTokenChar(static_cast<unsigned char>(text[at]))) ++at;
    return at > start;
  };
  // A quoted string: printable characters and blanks, a backslash quoting
  // the next one; no control character anywhere.
  auto quoted = [&] {
    ++at;  // the opening quote
    while (at < text.size()) {
      auto c = static_cast<unsigned char>(text[at]);
      if (c == '"') {
        ++at;
        return true;
      }
      if (c == '\\') {
        if (++at >= text.size()) return false;
        c = static_cast<unsigned char>(text[at]);
      }
      if ((c < 32 && c != '\t') || c == 127) return false;
      ++at;
    }
    return false;
  };
  // Extensions: *( BWS ";" BWS name [ BWS "=" BWS ( token / quoted-string ) ] ).
  while (at < text.size()) {
    blanks();
    if (at >= text.size() || text[at] != ';') {
      return false;
    }
    ++at;
    blanks();
    if (!token()) {
      return false;
    }
    size_t afterName = at;
    blanks();
    if (at < text.size() && text[at] == '=') {
      ++at;
      blanks();
      if (!(at < text.size() && text[at] == '"' ? quoted() : token())) {
        return false;
      }
    } else {
      at = afterName;  // blanks only before a ";" or an "="
    }
  }
  return true;
}

bool CQorvWebServer::IsBoundaryLine(const std::u16string& line, const std::u16string& pattern) {
  if (line.size() < pattern.size() + 2 || line[0] != u'-' || line[1] != u'-' ||
      line.compare(2, pattern.size(), pattern) != 0) {
    return false;
  }
  std::u16string_view rest = std::u16string_view(line).substr(pattern.size() + 2);
  return rest.empty() || rest == u"\r" || rest == u"\n" || rest == u"\r\n" || rest == u"\n\r";
}

bool CQorvWebServer::ReadMultipartBody(int32_t connection, CQorvHttpRequest& request,
                                       int32_t length) {
  int32_t cancel = 0;
  CQorvConnectionHttpSource source(connection, 10000, &cancel);
  return ReadMultipartBodyFrom(source, request, length);
}

bool CQorvWebServer::ReadMultipartBodyFrom(CQorvHttpSource& source, CQorvHttpRequest& request,
                                           int32_t length) {
  const std::u16string& boundary = request.m_boundary;
  if (length < 0 || boundary.empty()) {
    return false;
  }
  const std::u16string closing = boundary + u"--";
  char buffer[4097];
  int32_t read = 0;
  std::u16string text;
  // Reads one line of at most 4095 bytes, never past the body; the line as
  // text for the delimiter tests. False when nothing came.
  auto readLine = [&](int32_t& got) {
    got = source.ReadLine(buffer, std::min(length - read + 1, 4096));
    if (got < 1) {
      return false;
    }
    read += got;
    // The text ends at the line end (the NUL in the place of an LF).
    int32_t textLength = got;
    if (buffer[got - 1] == 0) --textLength;
    CQorvStrings::AnsiToString(buffer, textLength, text);
    return true;
  };
  enum class State { Preamble, NewPart, Headers, Data };
  State state = State::Preamble;
  std::unique_ptr<CQorvMimeItem> pending;  // a part not stored yet
  CQorvMimeItem* part = nullptr;           // the part being read
  bool closed = false;
  bool atLineStart = true;
  int32_t parts = 0;
  int32_t got = 0;
  while (!closed) {
    if (state == State::NewPart) {
      if (read >= length) {
        break;
      }
      if (++parts > kMaxMultipartParts) {
        request.SetBodyOverLimit();
        return false;
      }
      pending.reset(new (std::nothrow) CQorvMimeItem());
      if (!pending) {
        return false;
      }
      part = pending.get();
      state = State::Headers;
      continue;
    }
    if (read >= length) {
      break;
    }
    if (!readLine(got)) {
      return false;
    }
    if (state == State::Preamble) {
      if (IsBoundaryLine(text, boundary)) {
        state = State::NewPart;
      } else if (IsBoundaryLine(text, closing)) {
        closed = true;
      }
      continue;
    }
    if (state == State::Headers) {
      if (CQorvStrings::IsLineBreak(buffer)) {
        state = State::Data;
        atLineStart = true;
        continue;
      }
      if (IsBoundaryLine(text, closing)) {
        pending.reset();
        closed = true;
        continue;
      }
      // A header line that does not end within the buffer cannot be read.
      if (buffer[got - 1] != '\n' && buffer[got - 1] != 0) {
        return false;
      }
      if (!part->ParseHeaderLine(text)) {
        return false;
      }
      if (pending) {
        std::u16string name;
        part->GetField(u"name", name);
        if (name.empty()) {
          return false;
        }
        CQorvMimeItem* item = pending.get();
        if (!request.m_parts.Set(name, item)) {
          return false;
        }
        pending.release();
      }
      continue;
    }
    // Data.
    RestoreLineEnd(buffer, got);
    if (atLineStart && (IsBoundaryLine(text, closing) || IsBoundaryLine(text, boundary))) {
      CQorvSerializationStream& data = part->GetData();
      // The line break before the delimiter belongs to it: CR LF, or a
      // lone CR or LF.
      if (data.size > 0 && (data.data[data.size - 1] == '\n' || data.data[data.size - 1] == '\r')) {
        uint32_t cut = 1;
        if (data.size >= 2 && data.data[data.size - 1] == '\n' && data.data[data.size - 2] == '\r') {
          cut = 2;
        }
        data.size -= cut;
        data.position = std::min(data.position, data.size);
      }
      FitToSize(data);
      pending.reset();
      part = nullptr;
      if (IsBoundaryLine(text, closing)) {
        closed = true;
      } else {
        state = State::NewPart;
      }
      continue;
    }
    if (!AppendToPart(part->GetData(), buffer, static_cast<uint32_t>(got))) {
      return false;
    }
    atLineStart = EndsInLineBreak(buffer, got);
  }
  // The rest of the body after the closing delimiter (an epilogue) is read
  // and dropped, so the connection stays in step.
  while (closed && read < length) {
    if (!readLine(got)) {
      return false;
    }
  }
  return closed && read == length;
}
