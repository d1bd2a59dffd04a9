// A connection object for tests of the HTTP client: every Connect takes the
// next scripted answer, reads hand out its bytes, writes are recorded. When
// an answer's bytes run out the connection either ends (the peer closed) or
// stays open (a read then comes back short, as after an idle time-out).
#pragma once

#include <algorithm>
#include <cstring>
#include <deque>
#include <map>
#include <string>
#include <vector>

#include "support/http/http_transport.h"

struct ScriptedAnswer {
  std::string bytes;
  bool closeAtEnd = true;
  // Bytes a write may send before the connection stops taking any; -1: all.
  int64_t acceptBytes = -1;
};

struct ScriptedConnect {
  std::string host;
  int32_t port = 0;
  bool bypassProxy = false;
};

class CScriptedHttpTransport : public CQorvHttpTransport {
public:
  std::deque<ScriptedAnswer> answers;
  std::vector<ScriptedConnect> connects;
  std::vector<std::string> requests;  // bytes written, one entry per connection
  bool socksOn = false;
  bool refuseSocks = false;
  int32_t disconnects = 0;

  int32_t Connect(const char* host, int32_t port, bool bypassProxy,
                  const int32_t*) override {
    connects.push_back({host, port, bypassProxy});
    if (answers.empty()) return 0;
    const int32_t id = ++m_lastId;
    m_open[id] = Open{answers.front(), 0, true};
    answers.pop_front();
    requests.emplace_back();
    m_requestIndex[id] = requests.size() - 1;
    return id;
  }
  void Disconnect(int32_t id) override {
    if (m_open.erase(id) > 0) ++disconnects;
  }
  bool Connected(int32_t id) override {
    auto it = m_open.find(id);
    return it != m_open.end() && it->second.connected;
  }
  int32_t Read(int32_t id, char* buffer, int32_t size, const int32_t*,
               int32_t) override {
    Open* open = Find(id);
    if (open == nullptr) return 0;
    const size_t left = open->answer.bytes.size() - open->position;
    const size_t count = std::min(left, static_cast<size_t>(size));
    std::memcpy(buffer, open->answer.bytes.data() + open->position, count);
    open->position += count;
    if (count < static_cast<size_t>(size) && open->answer.closeAtEnd) open->connected = false;
    return static_cast<int32_t>(count);
  }
  int32_t ReadLine(int32_t id, char* buffer, int32_t size, const int32_t* cancel,
                   int32_t idleMs) override {
    int32_t count = 0;
    while (count < size - 1) {
      if (Read(id, buffer + count, 1, cancel, idleMs) != 1) break;
      ++count;
      if (buffer[count - 1] == '\n') {
        if (count >= 2 && buffer[count - 2] == '\r') {
          buffer[count - 1] = '\0';
          return count;
        }
        break;
      }
    }
    buffer[count] = '\0';
    return count;
  }
  int32_t Write(int32_t id, const char* data, int32_t size, const int32_t*,
                int32_t) override {
    Open* open = Find(id);
    if (open == nullptr) return 0;
    int64_t count = size;
    if (open->answer.acceptBytes >= 0) {
      count = std::min<int64_t>(count, open->answer.acceptBytes);
      open->answer.acceptBytes -= count;
    }
    requests[m_requestIndex[id]].append(data, static_cast<size_t>(count));
    return static_cast<int32_t>(count);
  }
  bool UsingSocks5Proxy(const char*, int32_t, const char*, const char*) override {
    if (refuseSocks) return false;
    socksOn = true;
    return true;
  }
  void StopProxy() override { socksOn = false; }

  int32_t OpenConnections() const { return static_cast<int32_t>(m_open.size()); }

private:
  struct Open {
    ScriptedAnswer answer;
    size_t position = 0;
    bool connected = true;
  };
  Open* Find(int32_t id) {
    auto it = m_open.find(id);
    return (it == m_open.end() || !it->second.connected) ? nullptr : &it->second;
  }

  int32_t m_lastId = 0;
  std::map<int32_t, Open> m_open;
  std::map<int32_t, size_t> m_requestIndex;
};
