/*
 * Keeps per-connection state between read callbacks and decides, from the bytes kept, when a
 * request is whole enough to read. CQorvByteQueue holds the bytes that arrived;
 * CQorvWebConnections maps connection ids to states under one mutex, lends each state to at most
 * one callback between Begin and End, and counts the memory the states hold in total and per
 * client address so Reserve can refuse new bodies beyond the bounds. The timer calls TakeOverdue,
 * which marks late connections closing; Remove or End then destroys them. QorvHttpHeadEnd finds
 * the end of a head, QorvHttpBodyFraming says how its body is framed, and QorvHttpChunksWhole
 * follows a chunked body; anything they cannot frame is handed to the request reader at once.
 */
#include "webserver/http/web_connections.h"

#include <algorithm>
#include <chrono>
#include <cstring>
#include <new>
#include <string_view>

#include "webserver/http/http_request.h"
#include "webserver/http/http_response.h"

// The steady clock never goes backwards, so differences of these values are safe for deadlines;
// the epoch itself means nothing.
uint64_t QorvMonotonicMs() {
  return static_cast<uint64_t>(std::chrono::duration_cast<std::chrono::milliseconds>(
                                   std::chrono::steady_clock::now().time_since_epoch())
                                   .count());
}

// Allocating with nothrow lets memory shortage come back as false with the old buffer untouched;
// the kept bytes land at the front of the new one.
bool CQorvByteQueue::MoveTo(size_t capacity) {
  std::unique_ptr<char[]> grown(new (std::nothrow) char[capacity]);
  if (!grown) {
    return false;
  }
  const size_t used = Size();
  if (used > 0) {
    std::memcpy(grown.get(), m_data.get() + m_start, used);
  }
  m_data = std::move(grown);
  m_capacity = capacity;
  m_start = 0;
  m_end = used;
  return true;
}

// Three cases: the tail already has room; the whole buffer has room once the taken front is
// reclaimed, so the bytes are moved down; otherwise the buffer grows to the larger of double its
// size and exactly what is needed. Example: capacity 8, start 5, end 8, 4 bytes asked: 3 used and
// 5 free, so the bytes move to the front and the room starts at 3.
char* CQorvByteQueue::Room(size_t bytes) {
  if (m_capacity - m_end >= bytes) {
    return m_data.get() + m_end;
  }
  size_t used = Size();
  // With m_start at 0 moving reclaims nothing, so only growing can help.
  if (m_capacity - used >= bytes && m_start > 0) {
    std::memmove(m_data.get(), m_data.get() + m_start, used);
    m_start = 0;
    m_end = used;
  } else if (!MoveTo(std::max(m_capacity * 2, used + bytes))) {
    return nullptr;
  }
  return m_data.get() + m_end;
}

// Taking more than is kept just empties the queue; once empty both indices go back to 0 so later
// writes start at the front without a move.
void CQorvByteQueue::Take(size_t bytes) {
  m_start += std::min(bytes, Size());
  if (m_start == m_end) {
    m_start = m_end = 0;
  }
}

void CQorvByteQueue::Release() {
  m_data.reset();
  m_capacity = m_start = m_end = 0;
}

// Only grows; a larger buffer is kept as it is.
bool CQorvByteQueue::Reserve(size_t total) { return m_capacity >= total || MoveTo(total); }

// Zero bytes gives the memory back entirely; otherwise the new copy replaces the old buffer only
// after it has been allocated, so failure leaves the queue as it was.
bool CQorvByteQueue::Assign(const char* bytes, size_t count) {
  if (count == 0) {
    Release();
    return true;
  }
  std::unique_ptr<char[]> copy(new (std::nothrow) char[count]);
  if (!copy) {
    return false;
  }
  std::memcpy(copy.get(), bytes, count);
  m_data = std::move(copy);
  m_capacity = count;
  m_start = 0;
  m_end = count;
  return true;
}

CQorvPendingReply::CQorvPendingReply() = default;

CQorvPendingReply::~CQorvPendingReply() = default;

// The total moves by the difference from what the state last counted. The address's share is
// lowered no further than 0, and an address whose share reaches 0 is erased so the map holds only
// addresses that hold memory. Example: the state counted 100 and now holds 40, its address counted
// 250: the address becomes 190.
void CQorvWebConnections::CountHeld(CQorvWebConnection& state, size_t bytes) {
  if (bytes == state.heldBytes) {
    return;
  }
  if (bytes > state.heldBytes) {
    m_heldBytes.fetch_add(bytes - state.heldBytes);
  } else {
    m_heldBytes.fetch_sub(state.heldBytes - bytes);
  }
  try {
    uint64_t& ofAddress = m_heldByAddress[state.address];
    ofAddress = ofAddress + bytes > state.heldBytes ? ofAddress + bytes - state.heldBytes : 0;
    if (ofAddress == 0) {
      m_heldByAddress.erase(state.address);
    }
  } catch (const std::bad_alloc&) {
    // Not counted for its address (memory is short); the total still is.
  }
  // Recorded even when the address's share could not be updated, so the next difference starts
  // from what the total counted.
  state.heldBytes = bytes;
}

// The map is not atomic, so it is read under the lock, unlike the total.
uint64_t CQorvWebConnections::HeldBytesOf(const std::u16string& address) {
  std::lock_guard<std::mutex> hold(m_mutex);
  auto found = m_heldByAddress.find(address);
  return found == m_heldByAddress.end() ? 0 : found->second;
}

// Only the growth beyond what the state already counts is checked against the bounds. Example: a
// state counting 4096 bytes that asks for 10000 needs 5904 more to fit both the total and its
// address's share. Afterwards it counts the larger of the two, so a reservation smaller than its
// buffer never lowers the count.
bool CQorvWebConnections::Reserve(CQorvWebConnection& state, uint64_t bytes,
                                  const CQorvHeldBytesBounds& bounds) {
  std::lock_guard<std::mutex> hold(m_mutex);
  // What the state holds already (its buffer as last given back) is part
  // of what it asks for.
  const uint64_t counted = state.heldBytes;
  const uint64_t more = bytes > counted ? bytes - counted : 0;
  auto found = m_heldByAddress.find(state.address);
  const uint64_t ofAddress = found == m_heldByAddress.end() ? 0 : found->second;
  if (m_heldBytes.load() + more > bounds.total || ofAddress + more > bounds.perAddress) {
    return false;
  }
  state.reservedBytes = bytes;
  CountHeld(state, std::max<uint64_t>(bytes, counted));
  return true;
}

// operator[] inserts an empty entry on the first callback of an id, and the state is made then. A
// state that is busy or closing is refused, so no two callbacks share one; allocation failure in
// the map or the state gives null.
CQorvWebConnection* CQorvWebConnections::Begin(int32_t id) {
  std::lock_guard<std::mutex> hold(m_mutex);
  try {
    std::unique_ptr<CQorvWebConnection>& state = m_states[id];
    if (!state) {
      state.reset(new CQorvWebConnection());
    }
    if (state->busy || state->closing) {
      return nullptr;
    }
    state->busy = true;
    return state.get();
  } catch (const std::bad_alloc&) {
    return nullptr;
  }
}

// `gone` is declared before the lock, so a forgotten state is destroyed after the mutex has been
// released. A kept state counts the larger of its buffer's capacity and its reservation.
void CQorvWebConnections::End(int32_t id, CQorvWebConnection* state) {
  if (state == nullptr) {
    return;
  }
  std::unique_ptr<CQorvWebConnection> gone;
  std::lock_guard<std::mutex> hold(m_mutex);
  state->busy = false;
  auto found = m_states.find(id);
  // Forgotten only when the table still maps this id to this very state.
  const bool forgotten = state->closing && found != m_states.end() && found->second.get() == state;
  CountHeld(*state, forgotten ? 0 : std::max<uint64_t>(state->pending.Capacity(),
                                                       state->reservedBytes));
  if (forgotten) {
    gone = std::move(found->second);
    m_states.erase(found);
  }
}

// A busy state is only marked here, and End then forgets it. An idle one stops counting and is
// destroyed after the lock is released, as in End.
void CQorvWebConnections::Remove(int32_t id) {
  std::unique_ptr<CQorvWebConnection> gone;
  std::lock_guard<std::mutex> hold(m_mutex);
  auto found = m_states.find(id);
  if (found == m_states.end()) {
    return;
  }
  if (found->second->busy) {
    found->second->closing = true;  // forgotten when its callback ends
    return;
  }
  CountHeld(*found->second, 0);
  gone = std::move(found->second);
  m_states.erase(found);
}

namespace {

// Milliseconds from `then` to `now`; a `then` that a callback set after the
// caller read `now` counts as no time at all.
uint64_t MsSince(uint64_t then, uint64_t now) { return now > then ? now - then : 0; }

// Whether the awaited body of the state keeps its pace at `now`: a window
// that has ended brought its bytes (it then begins the next window);
// within a window it still may.
bool KeepsBodyPace(CQorvWebConnection& state, uint64_t now, const CQorvBodyPace& pace) {
  // Within a window, or with no window set, the body passes. Example: windowMs 5000 and
  // windowBytes 1000, the window began with 1500 bytes: after 5000 ms, 2400 bytes fail; 3000 bytes
  // pass and start a new window at now with 3000.
  if (pace.windowMs == 0 || MsSince(state.windowStartMs, now) < pace.windowMs) {
    return true;
  }
  const uint64_t arrived = state.pending.Size();
  if (arrived < state.windowStartBytes + pace.windowBytes) {
    return false;
  }
  state.windowStartMs = now;
  state.windowStartBytes = arrived;
  return true;
}

}  // namespace

// Each idle state is judged by what it waits for, in this order: a response being sent, a body
// after a whole head, then a head that has begun. A state found overdue gives up its pending
// response and is marked closing, so Begin refuses it; it stays in the table until Remove.
std::vector<CQorvOverdueConnection> CQorvWebConnections::TakeOverdue(uint64_t now,
                                                                     uint64_t headTimeoutMs,
                                                                     uint64_t idleTimeoutMs,
                                                                     const CQorvBodyPace& pace) {
  std::vector<CQorvOverdueConnection> overdue;
  std::lock_guard<std::mutex> hold(m_mutex);
  for (auto& [id, state] : m_states) {
    if (state->busy || state->closing) {
      continue;
    }
    CQorvOverdueConnection::Kind kind;
    if (state->reply) {
      const CQorvPendingReply& reply = *state->reply;
      if (now <= reply.deadlineMs && MsSince(reply.lastProgressMs, now) <= idleTimeoutMs) {
        continue;
      }
      kind = CQorvOverdueConnection::kReply;
    } else if (state->headEnd != 0) {
      // Short-circuiting means the pace is checked, and its window moved, only when the deadline
      // and the idle time both still hold.
      if (now <= state->bodyDueMs && MsSince(state->lastByteMs, now) <= idleTimeoutMs &&
          KeepsBodyPace(*state, now, pace)) {
        continue;
      }
      kind = CQorvOverdueConnection::kBody;
    } else if (state->headStartMs != 0 && state->headStartMs + headTimeoutMs < now) {
      kind = CQorvOverdueConnection::kHead;
    } else {
      continue;
    }
    // If the list cannot grow, the rest is left unmarked, and a later call finds those connections
    // again.
    try {
      overdue.emplace_back();
    } catch (const std::bad_alloc&) {
      break;
    }
    overdue.back().id = id;
    overdue.back().kind = kind;
    overdue.back().reply = std::move(state->reply);
    state->closing = true;
  }
  return overdue;
}

int32_t CQorvWebConnections::Count() {
  std::lock_guard<std::mutex> hold(m_mutex);
  return static_cast<int32_t>(m_states.size());
}

// Bytes before `scanned` are not looked at again, so every call must pass the same bytes from the
// same start, with more added at the end. The request line is checked once, when its line feed
// first appears.
size_t QorvHttpHeadEnd(const char* bytes, size_t size, size_t& scanned) {
  const size_t n = size;
  const char* b = bytes;
  size_t start = 0;
  while (start < n && (b[start] == '\r' || b[start] == '\n')) {
    ++start;
  }
  if (start == n) {
    return 0;
  }
  const void* feed = std::memchr(b + start, '\n', n - start);
  if (feed == nullptr) {
    return 0;
  }
  const size_t lineEnd = static_cast<size_t>(static_cast<const char*>(feed) - b);
  if (scanned <= lineEnd) {
    // A request line that the reader refuses has nothing after it that is
    // waited for: the reader answers it as it stands.
    CQorvRequestLineWords words;
    if (QorvHttpReadRequestLine(std::string_view(b + start, lineEnd - start), words) != 200) {
      return lineEnd + 1;
    }
    // Set to the request line's own line feed, not past it, so that line feed can begin the empty
    // line of a head without header lines ("GET / HTTP/1.0\n\n").
    scanned = lineEnd;
  }
  // The empty line: a line feed, an optional carriage return, a line feed.
  size_t at = scanned;
  // Example: "GET / HTTP/1.1\r\nHost: a\r\n\r\n" (27 bytes): the request line's feed is at 15, the
  // next feed is at 24 and is followed by "\r\n", so 27 is returned.
  while (at < n) {
    const void* next = std::memchr(b + at, '\n', n - at);
    if (next == nullptr) {
      break;
    }
    at = static_cast<size_t>(static_cast<const char*>(next) - b);
    if (at + 1 < n && b[at + 1] == '\n') {
      return at + 2;
    }
    if (at + 2 < n && b[at + 1] == '\r' && b[at + 2] == '\n') {
      return at + 3;
    }
    // `scanned` is not moved past this line feed, so the next call looks at it again once more
    // bytes have come.
    if (at + 2 >= n) {
      break;  // the line feed may yet begin the empty line
    }
    scanned = at + 1;
    ++at;
  }
  return 0;
}

namespace {

bool IsBlank(char c) { return c == ' ' || c == '\t'; }

// Whether the text equals the lower-case word, in any case.
bool EqualsWord(std::string_view text, std::string_view word) {
  if (text.size() != word.size()) return false;
  for (size_t i = 0; i < text.size(); ++i) {
    char c = text[i];
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    if (c != word[i]) return false;
  }
  return true;
}

std::string_view TrimBlanks(std::string_view text) {
  while (!text.empty() && (IsBlank(text.front()) || text.front() == '\r')) text.remove_prefix(1);
  while (!text.empty() && (IsBlank(text.back()) || text.back() == '\r')) text.remove_suffix(1);
  return text;
}

int HexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// A line the reader takes at most (4,095 bytes and its line feed).
constexpr size_t kLongestLine = 4096;

}  // namespace

// Duplicate Content-Length headers are allowed only with equal text, and at most 18 digits are
// accepted, so the decimal parse below cannot overflow 64 bits. A Transfer-Encoding other than
// exactly "chunked" (for example "gzip, chunked"), or both framings together, is read at once.
CQorvBodyFraming QorvHttpBodyFraming(const char* head, size_t size, uint64_t maxLength) {
  CQorvBodyFraming framing;
  const std::string_view text(head, size);
  size_t at = 0;
  while (at < text.size() && (text[at] == '\r' || text[at] == '\n')) ++at;
  size_t end = text.find('\n', at);
  if (end == std::string_view::npos) {
    return framing;
  }
  // The request line, read as the reader reads it: nothing follows one it
  // refuses.
  CQorvRequestLineWords words;
  if (QorvHttpReadRequestLine(text.substr(at, end - at), words) != 200) {
    return framing;
  }
  // The reading above took only "HTTP/1." and a digit.
  const bool http11 = words.version[7] != '0';
  bool chunked = false, lengthNamed = false, expectsContinue = false;
  std::string_view lengthText;
  for (at = end + 1; at < text.size(); at = end + 1) {
    end = text.find('\n', at);
    if (end == std::string_view::npos) end = text.size();
    std::string_view line = text.substr(at, end - at);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    // The empty line ends the header lines; a head that runs out without one ends the loop the
    // same way.
    if (line.empty()) break;
    size_t colon = line.find(':');
    // A header line without a colon, or with a carriage return anywhere but at its end, is read at
    // once.
    if (colon == std::string_view::npos || line.find('\r') != std::string_view::npos) {
      framing.kind = CQorvBodyFraming::kReadNow;
      return framing;
    }
    std::string_view name = line.substr(0, colon);
    std::string_view value = TrimBlanks(line.substr(colon + 1));
    if (EqualsWord(name, "content-length")) {
      if ((lengthNamed && value != lengthText) || value.empty() || value.size() > 18 ||
          value.find_first_not_of("0123456789") != std::string_view::npos) {
        framing.kind = CQorvBodyFraming::kReadNow;
        return framing;
      }
      lengthNamed = true;
      lengthText = value;
    } else if (EqualsWord(name, "transfer-encoding")) {
      if (!EqualsWord(value, "chunked")) {
        framing.kind = CQorvBodyFraming::kReadNow;
        return framing;
      }
      chunked = true;
    } else if (EqualsWord(name, "expect")) {
      // Of several Expect headers the last one decides.
      expectsContinue = EqualsWord(value, "100-continue");
    }
  }
  if (chunked && lengthNamed) {
    framing.kind = CQorvBodyFraming::kReadNow;
    return framing;
  }
  if (chunked) {
    framing.kind = CQorvBodyFraming::kChunked;
  } else if (lengthNamed) {
    for (char c : lengthText) framing.length = framing.length * 10 + static_cast<uint64_t>(c - '0');
    if (framing.length > maxLength) {
      framing.kind = CQorvBodyFraming::kReadNow;
      return framing;
    }
    // "Content-Length: 0" frames no body, so nothing is awaited and no 100 Continue is due.
    framing.kind = framing.length > 0 ? CQorvBodyFraming::kLength : CQorvBodyFraming::kNone;
  }
  framing.expectsContinue = expectsContinue && http11 && framing.kind != CQorvBodyFraming::kNone;
  return framing;
}

// Resumes at scan.at. It returns true both when the body is whole and when it is malformed,
// because in either case the reader is run now. Example: "5\r\nhello\r\n0\r\n\r\n": the first
// chunk ends at 10 with total 5, "0\r\n" starts the trailer at 13, and the empty line there
// returns true.
bool QorvHttpChunksWhole(const char* bytes, size_t size, CQorvChunkScan& scan, uint64_t maxLength,
                         size_t maxTrailer) {
  for (;;) {
    if (scan.at >= size) {
      return false;
    }
    const char* line = bytes + scan.at;
    const size_t left = size - scan.at;
    const void* feed = std::memchr(line, '\n', left);
    if (feed == nullptr) {
      // With no line feed yet, the line is hopeless only once it is already longer than any
      // accepted line.
      return left > kLongestLine;
    }
    const size_t lineBytes = static_cast<size_t>(static_cast<const char*>(feed) - line) + 1;
    if (lineBytes > kLongestLine) {
      return true;
    }
    if (scan.trailer) {
      if (line[0] == '\n' || line[0] == '\r') {
        return true;  // the empty line that ends the body (as the reader sees it)
      }
      if (std::memchr(line, ':', lineBytes) == nullptr) {
        return true;  // no trailer line: the reader refuses it
      }
      scan.trailerBytes += lineBytes;
      if (scan.trailerBytes > maxTrailer) {
        return true;
      }
      scan.at += lineBytes;
      continue;
    }
    // The chunk size: hex digits, then the line's end or its extensions.
    uint64_t chunk = 0;
    size_t digits = 0;
    // Reading line[digits] stays inside the line, because its line feed is not a hex digit. A
    // sixteenth digit is refused, so a chunk size stays below 16^15 and cannot overflow.
    for (int value; (value = HexValue(line[digits])) >= 0; ++digits) {
      if (digits == 15) {
        return true;
      }
      chunk = chunk * 16 + static_cast<uint64_t>(value);
    }
    const char after = line[digits];
    if (digits == 0 || !(after == ';' || after == '\r' || after == '\n' || IsBlank(after))) {
      return true;
    }
    // The last chunk awaits no data, so what was announced equals what has come.
    if (chunk == 0) {
      scan.trailer = true;
      scan.announced = scan.total;
      scan.at += lineBytes;
      continue;
    }
    // This is total + chunk > maxLength written so it cannot overflow. Example: maxLength 100 and
    // total 60: a chunk of 50 exceeds the 40 left.
    if (chunk > maxLength - std::min(maxLength, scan.total)) {
      return true;
    }
    scan.announced = scan.total + chunk;
    // The data and the line break after it.
    const size_t dataEnd = scan.at + lineBytes + static_cast<size_t>(chunk);
    // At least one byte past the data is needed to see its line break.
    if (size <= dataEnd) {
      return false;
    }
    size_t next = dataEnd + 1;
    if (bytes[dataEnd] == '\r') {
      if (size <= dataEnd + 1) {
        return false;
      }
      if (bytes[dataEnd + 1] != '\n') {
        return true;
      }
      next = dataEnd + 2;
    } else if (bytes[dataEnd] != '\n') {
      return true;
    }
    scan.total += chunk;
    scan.at = next;
  }
}
