/*
 * Turns the text lines of a response head, fed one by one, into the few facts the client acts on:
 * status, version, body framing, connection reuse, redirect target and resume offset. AddLine
 * drops line ends, skips blank lines before the status line, sends the first other line to
 * AddStatusLine and each later line with a colon to AddHeader, which keeps only five header names
 * and ignores the rest. ParseDecimal and HeaderValueHasToken serve the header values;
 * ParseChunkSizeLine reads a chunked body's size lines separately with the same body-length bound.
 */
#include "support/http/http_response.h"

#include "support/http/http_url.h"

namespace {

bool IsBlank(char c) { return c == ' ' || c == '\t'; }

// Every CR and LF is removed, wherever it stands in the line, not only at its end.
std::string WithoutLineEnds(std::string_view line) {
  std::string out;
  out.reserve(line.size());
  for (char c : line) {
    if (c != '\r' && c != '\n') out.push_back(c);
  }
  return out;
}

// It returns -1 for any character that is not a hex digit, which ends the digit loop in
// ParseChunkSizeLine.
int HexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

}  // namespace

bool ParseDecimal(std::string_view text, int64_t max, int64_t& value) {
  text = TrimBlanks(text);
  if (text.empty()) return false;
  int64_t result = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return false;
    result = result * 10 + (c - '0');
    // Checking after every digit stops the number once it passes max, so a long run of digits such
    // as 23 nines fails early and never overflows int64_t. On failure value is left as it was.
    if (result > max) return false;
  }
  value = result;
  return true;
}

// Example: "gzip, CHUNKED" with "chunked": "gzip" fails, the rest " CHUNKED" trims to "CHUNKED"
// and matches. The last piece runs to the end when no comma is left.
bool HeaderValueHasToken(std::string_view value, std::string_view token) {
  while (true) {
    const size_t comma = value.find(',');
    if (EqualsIgnoreCaseAscii(TrimBlanks(value.substr(0, comma)), token)) return true;
    if (comma == std::string_view::npos) return false;
    value.remove_prefix(comma + 1);
  }
}

CQorvHttpResponseHead::Step CQorvHttpResponseHead::AddLine(std::string_view rawLine) {
  const std::string line = WithoutLineEnds(rawLine);
  if (line.empty()) {
    if (m_hasStatus) return Step::End;
    // The third blank line before a status line gives Bad; two are allowed.
    return (++m_blankLines > 2) ? Step::Bad : Step::More;
  }
  if (!m_hasStatus) return AddStatusLine(line);
  const size_t colon = line.find(':');
  // A line with no colon is passed over, and the head goes on.
  if (colon == std::string::npos) return Step::More;  // not a header: nothing to take from it
  const std::string_view text(line);
  return AddHeader(TrimBlanks(text.substr(0, colon)), TrimBlanks(text.substr(colon + 1)));
}

CQorvHttpResponseHead::Step CQorvHttpResponseHead::AddStatusLine(std::string_view line) {
  // A word ("HTTP/1.1") and a number.
  if (line.size() < 4 || !EqualsIgnoreCaseAscii(line.substr(0, 4), "HTTP")) return Step::Bad;
  size_t i = 0;
  while (i < line.size() && !IsBlank(line[i])) ++i;
  while (i < line.size() && IsBlank(line[i])) ++i;
  const size_t digits = i;
  while (i < line.size() && line[i] >= '0' && line[i] <= '9') ++i;
  int64_t status = 0;
  // One to three digits only: "2000" (four) and "OK" (none) both give Bad.
  if (i == digits || i - digits > 3 || !ParseDecimal(line.substr(digits, i - digits), 999, status)) {
    return Step::Bad;
  }
  m_status = static_cast<int32_t>(status);
  // Only a version that is exactly "HTTP/1.0", in any case, counts as 1.0; that changes
  // KeepsConnection.
  m_http10 = EqualsIgnoreCaseAscii(line.substr(0, line.find(' ')), "HTTP/1.0");
  m_hasStatus = true;
  return Step::More;
}

CQorvHttpResponseHead::Step CQorvHttpResponseHead::AddHeader(std::string_view name,
                                                             std::string_view value) {
  if (EqualsIgnoreCaseAscii(name, "Content-Length")) {
    int64_t length = 0;
    if (!ParseDecimal(value, kHttpMaxBodyLength, length)) return Step::Bad;
    // A repeated Content-Length must carry the same number; 10 twice is accepted, 5 then 6 is Bad.
    if (m_hasLength && length != m_length) return Step::Bad;
    m_hasLength = true;
    m_length = length;
  } else if (EqualsIgnoreCaseAscii(name, "Transfer-Encoding")) {
    // Chunked can only be switched on; a later Transfer-Encoding without it does not clear it.
    if (HeaderValueHasToken(value, "chunked")) m_chunked = true;
  } else if (EqualsIgnoreCaseAscii(name, "Connection")) {
    if (HeaderValueHasToken(value, "close")) m_close = true;
    if (HeaderValueHasToken(value, "keep-alive")) m_keepAlive = true;
  } else if (EqualsIgnoreCaseAscii(name, "Location")) {
    // Only the first Location is kept; later ones are ignored.
    if (!m_hasLocation) {
      m_hasLocation = true;
      m_location.assign(value);
    }
  } else if (EqualsIgnoreCaseAscii(name, "Content-Range")) {
    // "bytes first-last/total"
    if (value.size() < 6 || !EqualsIgnoreCaseAscii(value.substr(0, 6), "bytes ")) return Step::Bad;
    value.remove_prefix(6);
    const size_t dash = value.find('-');
    if (dash == std::string_view::npos) return Step::Bad;
    int64_t first = 0;
    // Only the first position is read; "bytes 990-999/1000" gives 990, and the last position and
    // total are not checked.
    if (!ParseDecimal(value.substr(0, dash), kHttpMaxBodyLength, first)) return Step::Bad;
    m_hasRange = true;
    m_rangeFirst = first;
  }
  return Step::More;
}

ChunkSizeLine ParseChunkSizeLine(std::string_view rawLine, uint32_t& size) {
  const std::string line = WithoutLineEnds(rawLine);
  if (line.empty()) return ChunkSizeLine::Skip;
  size_t i = 0;
  int64_t value = 0;
  while (i < line.size() && HexValue(line[i]) >= 0) {
    value = value * 16 + HexValue(line[i]);
    // Checking after every digit holds the value within kHttpMaxBodyLength, so leading zeros pass
    // ("00000000000000000001" is 1) but "7fffffff" is Bad.
    if (value > kHttpMaxBodyLength) return ChunkSizeLine::Bad;
    ++i;
  }
  if (i == 0) return ChunkSizeLine::Bad;
  while (i < line.size() && IsBlank(line[i])) ++i;
  // After the digits and any blanks only ";" or the line's end may follow, so "1 2" and "1g" are
  // Bad.
  if (i < line.size() && line[i] != ';') return ChunkSizeLine::Bad;
  // The value is at most kHttpMaxBodyLength here, so it fits in uint32_t.
  size = static_cast<uint32_t>(value);
  return ChunkSizeLine::Size;
}
