#include "foundation/stream.h"

#include <sys/stat.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "foundation/files.h"
#include "foundation/heap.h"
#include "foundation/strings.h"

static_assert(__BYTE_ORDER__ == __ORDER_LITTLE_ENDIAN__,
              "UTF-16 is written and read as the machine's code units");

namespace {

constexpr uint32_t kMinimumGrowth = 4096;
constexpr uint64_t kMaximumBytes = UINT32_MAX;

// Length of a text of at most `count` bytes up to its first NUL.
int32_t LengthToNul(const char* bytes, uint32_t count) {
  const void* nul = std::memchr(bytes, 0, count);
  return static_cast<int32_t>(nul ? static_cast<const char*>(nul) - bytes : count);
}

// Converts the text once and writes the result in one call.
bool WriteConverted(CQorvStream& stream, bool (*convert)(const char16_t*, int32_t, std::string&),
                    const char16_t* text, int32_t count) {
  std::string bytes;
  if (!text || count < -1 || !convert(text, count, bytes) || bytes.size() > INT32_MAX) return false;
  return stream.WriteBytes(bytes.data(), static_cast<int32_t>(bytes.size()));
}

int32_t CountOf(const std::u16string& text) {
  return text.size() > INT32_MAX ? -2 : static_cast<int32_t>(text.size());
}

}  // namespace

// ---- allocator slots ----

void* CQorvStream::Realloc(void* block, uint32_t bytes) {
  // realloc(p, 0) frees p; keep a valid block instead.
  return std::realloc(block, bytes == 0 ? 1 : bytes);
}

void* CQorvStream::Alloc(uint32_t bytes) {
  return std::malloc(bytes == 0 ? 1 : bytes);
}

void CQorvStream::Free(void* block) {
  std::free(block);
}

CQorvStream::~CQorvStream() {
  Clear();
}

void CQorvStream::Clear() {
  if (data) Free(data);
  data = nullptr;
  capacity = 0;
  size = 0;
  position = 0;
}

void* CQorvSerializationStream::Realloc(void* block, uint32_t bytes) {
  return ProcessHeapReAlloc(block, bytes);
}

void* CQorvSerializationStream::Alloc(uint32_t bytes) {
  return ProcessHeapAlloc(bytes);
}

void CQorvSerializationStream::Free(void* block) {
  if (block) ProcessHeapFree(block);
}

CQorvSerializationStream::~CQorvSerializationStream() {
  Clear();
}

// ---- growth and position ----

bool CQorvStream::Grow(uint32_t extra) {
  if (!data) {
    const uint32_t bytes = std::max(extra, kMinimumGrowth);
    void* block = Alloc(bytes);
    if (!block) return false;
    data = static_cast<uint8_t*>(block);
    capacity = bytes;
    return true;
  }
  // The requested room must fit in 32 bits; the amortising step is cut
  // short at the 32-bit limit rather than wrapping.
  if (capacity + uint64_t{extra} > kMaximumBytes) return false;
  const uint32_t step = std::max(capacity / 3, kMinimumGrowth);
  const uint64_t wanted = capacity + uint64_t{std::max(extra, step)};
  const uint32_t bytes = static_cast<uint32_t>(std::min(wanted, kMaximumBytes));
  void* block = Realloc(data, bytes);
  if (!block) return false;
  data = static_cast<uint8_t*>(block);
  capacity = bytes;
  return true;
}

bool CQorvStream::Seek(uint32_t offset, int32_t origin) {
  // 32-bit arithmetic on purpose: a result that wrapped below 0 is then
  // larger than the size and is limited to it like any other.
  uint32_t target;
  switch (origin) {
    case 0: target = offset; break;
    case 1: target = position + offset; break;
    case 2: target = size - offset - 1; break;
    default: return false;
  }
  position = std::min(target, size);
  return true;
}

// ---- writing ----

uint32_t CQorvStream::Write(const void* bytes, uint32_t count) {
  if (count == 0 || !bytes) return 0;
  const uint64_t end = uint64_t{position} + count;
  if (end > kMaximumBytes) return 0;
  if (end > capacity) {
    // The source may lie inside this stream's own buffer, which growing
    // can move.
    const bool inside = data && static_cast<const uint8_t*>(bytes) >= data &&
                        static_cast<const uint8_t*>(bytes) < data + capacity;
    const size_t offset = inside ? static_cast<const uint8_t*>(bytes) - data : 0;
    if (!Grow(static_cast<uint32_t>(end - capacity))) return 0;
    if (inside) bytes = data + offset;
  }
  std::memmove(data + position, bytes, count);
  position += count;
  size = std::max(size, position);
  return count;
}

bool CQorvStream::WriteBytes(const char* bytes, int32_t count) {
  if (!bytes || count < -1) return false;
  const uint32_t n = count == -1 ? static_cast<uint32_t>(std::strlen(bytes))
                                 : static_cast<uint32_t>(count);
  return Write(bytes, n) == n;
}

bool CQorvStream::WriteWide(const char16_t* text, int32_t count) {
  if (!text || count < -1) return false;
  const uint64_t units = count == -1 ? std::char_traits<char16_t>::length(text)
                                     : static_cast<uint64_t>(count);
  if (units * 2 > kMaximumBytes) return false;
  const uint32_t n = static_cast<uint32_t>(units * 2);
  return Write(text, n) == n;
}

bool CQorvStream::WriteString(const std::u16string& text) {
  return WriteWide(text.c_str(), CountOf(text));
}

bool CQorvStream::WriteWideAsAnsi(const char16_t* text, int32_t count) {
  return WriteConverted(*this, CQorvStrings::WideToAnsi, text, count);
}

bool CQorvStream::WriteStringAsAnsi(const std::u16string& text) {
  return WriteWideAsAnsi(text.c_str(), CountOf(text));
}

bool CQorvStream::WriteWideAsUtf8(const char16_t* text, int32_t count) {
  return WriteConverted(*this, CQorvStrings::WideToUtf8, text, count);
}

bool CQorvStream::WriteStringAsUtf8(const std::u16string& text) {
  return WriteWideAsUtf8(text.c_str(), CountOf(text));
}

bool CQorvStream::Assign(const CQorvStream& other) {
  if (&other == this) {
    position = size;
    return true;
  }
  Clear();
  if (other.size == 0) return true;
  return Write(other.data, other.size) == other.size;
}

// ---- files ----

bool CQorvStream::LoadFromFile(const std::u16string& path) {
  Clear();
  FILE* file = std::fopen(ToNativePathBytes(path).c_str(), "rb");
  if (!file) return false;
  bool ok = false;
  struct stat info {};
  // A folder opens for reading on Linux; it is no file to load.
  if (fstat(fileno(file), &info) == 0 && !S_ISDIR(info.st_mode) &&
      fseeko(file, 0, SEEK_END) == 0) {
    const off_t length = ftello(file);
    // The counts are 32-bit: a file of 4 GiB or more cannot be held.
    if (length >= 0 && static_cast<uint64_t>(length) <= kMaximumBytes) {
      const uint32_t bytes = static_cast<uint32_t>(length);
      ok = Grow(bytes) && fseeko(file, 0, SEEK_SET) == 0 &&
           (bytes == 0 || std::fread(data, 1, bytes, file) == bytes);
      if (ok) size = position = bytes;
    }
  }
  std::fclose(file);
  if (!ok) Clear();
  return ok;
}

bool CQorvStream::SaveToFile(const std::u16string& path) const {
  FILE* file = std::fopen(ToNativePathBytes(path).c_str(), "wb");
  if (!file) return false;
  bool ok = size == 0 || std::fwrite(data, 1, size, file) == size;
  if (std::fclose(file) != 0) ok = false;
  return ok;
}

// ---- conversions ----

namespace {

// Replaces the content by `count` new bytes without losing it when the
// buffer cannot grow; the position ends at the end.
bool ReplaceContent(CQorvStream& stream, const void* bytes, uint64_t count) {
  if (count > UINT32_MAX) return false;
  const uint32_t n = static_cast<uint32_t>(count);
  if (n > stream.capacity && !stream.Grow(n - stream.capacity)) return false;
  if (n > 0) std::memcpy(stream.data, bytes, n);
  stream.size = stream.position = n;
  return true;
}

}  // namespace

bool CQorvStream::ConvertToWide(uint32_t codePage) {
  if (size == 0) return true;
  if (size > INT32_MAX) return false;
  std::u16string text;
  if (!CQorvStrings::CodePageToString(codePage, reinterpret_cast<const char*>(data),
                                      static_cast<int32_t>(size), text)) {
    return false;
  }
  return ReplaceContent(*this, text.data(), uint64_t{text.size()} * 2);
}

bool CQorvStream::ConvertFromWide(uint32_t codePage) {
  const uint32_t units = size / 2;
  if (units > INT32_MAX) return false;
  std::string bytes;
  const char16_t empty = 0;
  const char16_t* text = units ? reinterpret_cast<const char16_t*>(data) : &empty;
  if (!CQorvStrings::WideToCodePage(codePage, text, static_cast<int32_t>(units), bytes)) {
    return false;
  }
  return ReplaceContent(*this, bytes.data(), bytes.size());
}

bool CQorvStream::GetUtf8Text(std::u16string& out) const {
  out.clear();
  if (size == 0) return true;
  if (size > INT32_MAX) return false;
  return CQorvStrings::Utf8ToString(reinterpret_cast<const char*>(data),
                                    static_cast<int32_t>(size), out);
}

// ---- reading ----

uint32_t CQorvStream::Read(void* destination, uint32_t count) {
  if (!destination || position >= size) return 0;
  const uint32_t n = std::min(count, size - position);
  std::memcpy(destination, data + position, n);
  position += n;
  return n;
}

bool CQorvStream::ReadLineBytes(bool stopAtNul, char* destination, bool& holdsNul,
                                uint32_t& consumed, uint32_t maxBytes) {
  holdsNul = false;
  consumed = 0;
  if (destination) destination[0] = 0;
  // With room for fewer than one byte no line could ever advance the
  // position, so the reader would return the same empty line for ever.
  if (!destination || maxBytes < 2 || position >= size) return false;

  const uint8_t* from = data + position;
  const uint32_t available = size - position;
  const uint32_t limit = std::min(available, maxBytes - 1);
  uint32_t taken = 0;
  while (taken < limit) {
    const uint8_t byte = from[taken++];
    if (byte == 0) {
      holdsNul = true;
      destination[taken - 1] = 0;
      if (stopAtNul) break;
      continue;
    }
    if (byte == '\r') {
      destination[taken - 1] = 0;
      // The LF of a CR LF pair goes with the CR, even one byte past the
      // limit; the destination has room for it (maxBytes + 1 bytes).
      if (taken < available && from[taken] == '\n') destination[taken++] = 0;
      break;
    }
    if (byte == '\n') {
      destination[taken - 1] = 0;
      break;
    }
    destination[taken - 1] = static_cast<char>(byte);
  }
  destination[taken] = 0;
  consumed = taken;
  position += taken;
  return true;
}

bool CQorvStream::ReadLine(bool stopAtNul, std::u16string& out, int32_t maxBytes) {
  out.clear();
  if (maxBytes <= 0) return false;
  const uint32_t startOffset = position;
  // The line takes at most min(rest, maxBytes - 1) bytes plus the LF of a
  // CR LF pair, then a final NUL: that is all the buffer must hold.
  const uint32_t rest = size > position ? size - position : 0;
  const uint32_t room = std::min(rest, static_cast<uint32_t>(maxBytes) - 1) + 2;
  char* buffer = static_cast<char*>(std::malloc(room));
  if (!buffer) return false;
  bool holdsNul = false;
  uint32_t consumed = 0;
  const bool gotLine = ReadLineBytes(stopAtNul, buffer, holdsNul, consumed,
                                     std::min(static_cast<uint32_t>(maxBytes), room - 1));
  bool ok = gotLine;
  if (gotLine) {
    if (startOffset == 0 && consumed >= 3 && std::memcmp(buffer, "\xEF\xBB\xBF", 3) == 0) {
      ok = CQorvStrings::Utf8ToString(buffer + 3, LengthToNul(buffer + 3, consumed - 3), out);
    } else if (!stopAtNul && holdsNul) {
      // UTF-16 little-endian code units, NUL units kept.
      out.resize(consumed / 2);
      std::memcpy(out.data(), buffer, out.size() * 2);
    } else {
      ok = CQorvStrings::Utf8ToString(buffer, LengthToNul(buffer, consumed), out);
    }
    if (!ok) out.clear();
  }
  std::free(buffer);
  return ok;
}
