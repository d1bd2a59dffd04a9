#include "webserver/http/web_connections.h"

#include <algorithm>
#include <chrono>
#include <cstring>
#include <new>

uint64_t QorvMonotonicMs() {
  return static_cast<uint64_t>(std::chrono::duration_cast<std::chrono::milliseconds>(
                                   std::chrono::steady_clock::now().time_since_epoch())
                                   .count());
}

char* CQorvByteQueue::Room(size_t bytes) {
  if (m_capacity - m_end >= bytes) {
    return m_data.get() + m_end;
  }
  size_t used = Size();
  if (m_capacity - used >= bytes && m_start > 0) {
    std::memmove(m_data.get(), m_data.get() + m_start, used);
  } else {
    size_t capacity = std::max(m_capacity * 2, used + bytes);
    std::unique_ptr<char[]> grown(new (std::nothrow) char[capacity]);
    if (!grown) {
      return nullptr;
    }
    if (used > 0) {
      std::memcpy(grown.get(), m_data.get() + m_start, used);
    }
    m_data = std::move(grown);
    m_capacity = capacity;
  }
  m_start = 0;
  m_end = used;
  return m_data.get() + m_end;
}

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

void CQorvWebConnections::End(int32_t id, CQorvWebConnection* state) {
  if (state == nullptr) {
    return;
  }
  std::unique_ptr<CQorvWebConnection> gone;
  std::lock_guard<std::mutex> hold(m_mutex);
  state->busy = false;
  auto found = m_states.find(id);
  if (state->closing && found != m_states.end() && found->second.get() == state) {
    gone = std::move(found->second);
    m_states.erase(found);
  }
}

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
  gone = std::move(found->second);
  m_states.erase(found);
}

std::vector<int32_t> CQorvWebConnections::TakeStalledHeads(uint64_t since) {
  std::vector<int32_t> ids;
  std::lock_guard<std::mutex> hold(m_mutex);
  for (auto& [id, state] : m_states) {
    if (!state->busy && !state->closing && state->headStartMs != 0 &&
        state->headStartMs < since) {
      try {
        ids.push_back(id);
      } catch (const std::bad_alloc&) {
        break;
      }
      state->closing = true;
    }
  }
  return ids;
}

int32_t CQorvWebConnections::Count() {
  std::lock_guard<std::mutex> hold(m_mutex);
  return static_cast<int32_t>(m_states.size());
}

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
    // A request line of fewer than three words names no version and is
    // followed by no header lines.
    int words = 0;
    bool inWord = false;
    for (size_t i = start; i < lineEnd; ++i) {
      bool blank = b[i] == ' ' || b[i] == '\t' || b[i] == '\r';
      if (!blank && !inWord) ++words;
      inWord = !blank;
    }
    if (words < 3) {
      return lineEnd + 1;
    }
    scanned = lineEnd;
  }
  // The empty line: a line feed, an optional carriage return, a line feed.
  size_t at = scanned;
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
    if (at + 2 >= n) {
      break;  // the line feed may yet begin the empty line
    }
    scanned = at + 1;
    ++at;
  }
  return 0;
}
