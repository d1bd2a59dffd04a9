// Reading the head of an HTTP/1.1 response and the size lines of a chunked
// body. Pure functions of the lines; the client feeds them what the
// connection's line reader returned.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

// Collects what the client needs from a response head, one line at a time.
// Header names and the values "chunked" and "close" compare without regard
// to case, as HTTP defines them.
class CQorvHttpResponseHead {
public:
  enum class Step { More, End, Bad };

  // One line without its line end (any CR or LF left in it is dropped).
  // Up to two empty lines before the status line are skipped: they are the
  // line end that a chunked body leaves behind on a reused connection. The
  // first other line must be the status line; after it an empty line ends
  // the head. Bad for a missing or unreadable status line, an unreadable
  // Content-Length, two Content-Lengths that differ, or a Content-Range that
  // cannot be read.
  Step AddLine(std::string_view line);

  bool HasStatus() const { return m_hasStatus; }
  int32_t Status() const { return m_status; }
  // Content-Length, when the head gave one (0 included).
  bool HasLength() const { return m_hasLength; }
  int64_t Length() const { return m_length; }
  bool Chunked() const { return m_chunked; }
  bool ConnectionClose() const { return m_close; }
  // Whether the server keeps the connection open after this response:
  // HTTP/1.1 unless it said "close", HTTP/1.0 only when it said
  // "keep-alive".
  bool KeepsConnection() const { return !m_close && (!m_http10 || m_keepAlive); }
  // The first Location header's value, trimmed.
  bool HasLocation() const { return m_hasLocation; }
  const std::string& Location() const { return m_location; }
  // The first byte position of a "Content-Range: bytes first-last/total".
  bool HasContentRange() const { return m_hasRange; }
  int64_t RangeFirst() const { return m_rangeFirst; }

private:
  Step AddStatusLine(std::string_view line);
  Step AddHeader(std::string_view name, std::string_view value);

  int32_t m_blankLines = 0;
  bool m_hasStatus = false;
  int32_t m_status = 0;
  bool m_hasLength = false;
  int64_t m_length = 0;
  bool m_chunked = false;
  bool m_close = false;
  bool m_http10 = false;
  bool m_keepAlive = false;
  bool m_hasLocation = false;
  std::string m_location;
  bool m_hasRange = false;
  int64_t m_rangeFirst = 0;
};

// The largest body length (announced or received) the client accepts: the
// body counters are signed 32-bit and a memory body gets one more byte for
// its terminating NUL.
constexpr int64_t kHttpMaxBodyLength = 0x7FFFFFFE;

// A non-negative decimal number made only of digits (blanks around it are
// allowed); false when it is empty, holds anything else or exceeds `max`.
bool ParseDecimal(std::string_view text, int64_t max, int64_t& value);

enum class ChunkSizeLine { Skip, Size, Bad };
// A chunk-size line without its line end: hexadecimal digits of either case,
// then optionally blanks and a ";" with a chunk extension, which is ignored.
// An empty line is skipped (it is the line end after a chunk's data). Bad
// when no digit comes first, another character follows the digits, or the
// size exceeds kHttpMaxBodyLength.
ChunkSizeLine ParseChunkSizeLine(std::string_view line, uint32_t& size);

// Whether a comma-separated header value holds the token, ignoring case.
bool HeaderValueHasToken(std::string_view value, std::string_view token);
