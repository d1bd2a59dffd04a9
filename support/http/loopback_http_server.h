// Servers for the tests of the HTTP library, on 127.0.0.1 with a port the
// system picks: an HTTP server whose answers a test scripts per request, and
// a SOCKS5 proxy that relays to it. Tests only.
#pragma once

#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "support/socket/socket_test_support.h"

namespace qorv_http_test {

// One request as the server read it.
struct ReceivedRequest {
  std::string requestLine;               // "GET /x HTTP/1.1"
  std::string method;
  std::string target;                    // path or absolute URL
  std::map<std::string, std::string> headers;  // names lower-cased
  std::string body;
  int connection = 0;                    // which accepted connection (1, 2, ...)

  std::string Header(const std::string& lowerName) const {
    auto found = headers.find(lowerName);
    return found == headers.end() ? std::string() : found->second;
  }
  bool HasHeader(const std::string& lowerName) const { return headers.count(lowerName) > 0; }
};

// What the connection does after the handler has answered.
enum class After { KeepOpen, Close, Stall };

// Writes an answer on the connection; tests use SendText.
using Handler = std::function<After(int fd, const ReceivedRequest& request)>;

// A listener on 127.0.0.1 that gives every accepted connection a thread
// running Serve. A derived class calls Start when it is ready and Stop in
// its destructor, before its own members go.
class LoopbackAcceptor {
public:
  LoopbackAcceptor() { m_listener = qorv_test::ListenLoopback(m_port); }
  virtual ~LoopbackAcceptor() { close(m_listener); }
  LoopbackAcceptor(const LoopbackAcceptor&) = delete;
  LoopbackAcceptor& operator=(const LoopbackAcceptor&) = delete;

  uint16_t Port() const { return m_port; }
  int Connections() const { return m_accepted.load(); }

protected:
  virtual void Serve(int fd, int number) = 0;
  // Wakes what waits on the open connections once stopping.
  virtual void WakeConnections() {}

  void Start() { m_acceptThread = std::thread([this] { AcceptLoop(); }); }
  void Stop() {
    m_stopping = true;
    shutdown(m_listener, SHUT_RDWR);
    m_acceptThread.join();
    WakeConnections();
    for (auto& thread : m_threads) thread.join();
  }
  bool Stopping() const { return m_stopping.load(); }

private:
  void AcceptLoop() {
    while (!m_stopping) {
      int fd = accept4(m_listener, nullptr, nullptr, SOCK_CLOEXEC);
      if (fd < 0) {
        if (errno == EINTR || errno == ECONNABORTED) continue;
        return;
      }
      const int number = ++m_accepted;
      m_threads.emplace_back([this, fd, number] { Serve(fd, number); });
    }
  }

  uint16_t m_port = 0;
  int m_listener = -1;
  std::atomic<bool> m_stopping{false};
  std::atomic<int> m_accepted{0};
  std::vector<std::thread> m_threads;
  std::thread m_acceptThread;
};

// Every accepted connection gets a thread that reads requests and hands
// each to the handler. A stalled connection stays open, sending nothing,
// until the server is destroyed.
class LoopbackHttpServer : public LoopbackAcceptor {
public:
  explicit LoopbackHttpServer(Handler handler) : m_handler(std::move(handler)) { Start(); }
  ~LoopbackHttpServer() override { Stop(); }

  std::string Url(const std::string& path) const {
    return "http://127.0.0.1:" + std::to_string(Port()) + path;
  }
  std::vector<ReceivedRequest> Requests() {
    std::lock_guard<std::mutex> hold(m_lock);
    return m_requests;
  }

private:
  void WakeConnections() override {
    {
      std::lock_guard<std::mutex> hold(m_lock);
      for (int fd : m_open) shutdown(fd, SHUT_RDWR);
    }
    m_wake.notify_all();
  }

  // Reads up to and including the empty line that ends a head; false when
  // the connection ends first.
  static bool ReadHead(int fd, std::string& pending, std::string& head) {
    while (true) {
      const size_t end = pending.find("\r\n\r\n");
      if (end != std::string::npos) {
        head = pending.substr(0, end + 2);
        pending.erase(0, end + 4);
        return true;
      }
      char buffer[4096];
      const ssize_t got = recv(fd, buffer, sizeof buffer, 0);
      if (got <= 0) return false;
      pending.append(buffer, static_cast<size_t>(got));
    }
  }

  static ReceivedRequest Parse(const std::string& head) {
    ReceivedRequest request;
    size_t start = 0;
    size_t end = head.find("\r\n");
    request.requestLine = head.substr(0, end);
    const size_t space = request.requestLine.find(' ');
    request.method = request.requestLine.substr(0, space);
    request.target = request.requestLine.substr(space + 1, request.requestLine.rfind(' ') - space - 1);
    while (end != std::string::npos && end + 2 < head.size()) {
      start = end + 2;
      end = head.find("\r\n", start);
      const std::string line = head.substr(start, end - start);
      const size_t colon = line.find(':');
      if (colon == std::string::npos) continue;
      std::string name = line.substr(0, colon);
      for (auto& c : name) c = static_cast<char>(tolower(static_cast<unsigned char>(c)));
      size_t valueStart = colon + 1;
      while (valueStart < line.size() && line[valueStart] == ' ') ++valueStart;
      request.headers[name] = line.substr(valueStart);
    }
    return request;
  }

  void Serve(int fd, int number) override {
    {
      std::lock_guard<std::mutex> hold(m_lock);
      m_open.push_back(fd);
    }
    std::string pending;
    std::string head;
    After after = After::Close;
    while (!Stopping() && ReadHead(fd, pending, head)) {
      ReceivedRequest request = Parse(head);
      request.connection = number;
      const size_t length = request.HasHeader("content-length")
                                ? std::stoul(request.Header("content-length"))
                                : 0;
      while (pending.size() < length) {
        char buffer[4096];
        const ssize_t got = recv(fd, buffer, sizeof buffer, 0);
        if (got <= 0) break;
        pending.append(buffer, static_cast<size_t>(got));
      }
      request.body = pending.substr(0, length);
      pending.erase(0, std::min(length, pending.size()));
      {
        std::lock_guard<std::mutex> hold(m_lock);
        m_requests.push_back(request);
      }
      after = m_handler(fd, request);
      if (after != After::KeepOpen) break;
    }
    if (after == After::Stall) {
      std::unique_lock<std::mutex> hold(m_lock);
      m_wake.wait(hold, [this] { return Stopping(); });
    }
    shutdown(fd, SHUT_RDWR);
    std::lock_guard<std::mutex> hold(m_lock);
    std::erase(m_open, fd);
    close(fd);
  }

  Handler m_handler;
  std::mutex m_lock;
  std::condition_variable m_wake;
  std::vector<int> m_open;
  std::vector<ReceivedRequest> m_requests;
};

// A whole answer with a Content-Length.
inline std::string Response(const std::string& status, const std::string& body,
                            const std::string& headers = "") {
  return "HTTP/1.1 " + status + "\r\nContent-Length: " + std::to_string(body.size()) + "\r\n" +
         headers + "\r\n" + body;
}

// A SOCKS5 proxy (no authentication or user name and password) that relays
// every connection to the target the CONNECT asks for, which must be on
// 127.0.0.1.
class LoopbackSocks5Proxy : public LoopbackAcceptor {
public:
  struct Connect {
    uint8_t addressType = 0;
    std::string host;  // dotted text for type 1, the name for type 3
    uint16_t port = 0;
    std::string userName;
    std::string password;
  };

  LoopbackSocks5Proxy(std::string userName, std::string password)
      : m_userName(std::move(userName)), m_password(std::move(password)) {
    Start();
  }
  ~LoopbackSocks5Proxy() override { Stop(); }

  std::vector<Connect> Connects() {
    std::lock_guard<std::mutex> hold(m_lock);
    return m_connects;
  }

private:

  bool Receive(int fd, void* buffer, size_t count) {
    return qorv_test::ReceiveAll(fd, buffer, count, 5000);
  }

  void Serve(int client, int) override {
    Connect connect;
    int target = -1;
    if (Negotiate(client, connect)) {
      target = qorv_test::ConnectLoopback(connect.port);
      // Reply: success, bound address 127.0.0.1, port 0.
      qorv_test::SendText(client, std::string("\x05\x00\x00\x01\x7f\x00\x00\x01\x00\x00", 10));
      {
        std::lock_guard<std::mutex> hold(m_lock);
        m_connects.push_back(connect);
      }
      if (target >= 0) Relay(client, target);
    }
    if (target >= 0) close(target);
    close(client);
  }

  bool Negotiate(int fd, Connect& connect) {
    uint8_t head[2];
    if (!Receive(fd, head, 2) || head[0] != 5) return false;
    std::string methods(head[1], '\0');
    if (!Receive(fd, methods.data(), methods.size())) return false;
    const bool wantsPassword = !m_userName.empty();
    if (!qorv_test::SendText(fd, std::string{5, static_cast<char>(wantsPassword ? 2 : 0)})) return false;
    if (wantsPassword) {
      uint8_t version_length[2];
      if (!Receive(fd, version_length, 2)) return false;
      connect.userName.resize(version_length[1]);
      uint8_t passwordLength = 0;
      if (!Receive(fd, connect.userName.data(), connect.userName.size()) ||
          !Receive(fd, &passwordLength, 1)) {
        return false;
      }
      connect.password.resize(passwordLength);
      if (!Receive(fd, connect.password.data(), connect.password.size())) return false;
      const bool accepted = connect.userName == m_userName && connect.password == m_password;
      qorv_test::SendText(fd, std::string{1, static_cast<char>(accepted ? 0 : 1)});
      if (!accepted) return false;
    }
    uint8_t request[4];
    if (!Receive(fd, request, 4) || request[1] != 1) return false;
    connect.addressType = request[3];
    if (request[3] == 1) {
      uint8_t address[4];
      if (!Receive(fd, address, 4)) return false;
      connect.host = std::to_string(address[0]) + "." + std::to_string(address[1]) + "." +
                     std::to_string(address[2]) + "." + std::to_string(address[3]);
    } else if (request[3] == 3) {
      uint8_t length = 0;
      if (!Receive(fd, &length, 1)) return false;
      connect.host.resize(length);
      if (!Receive(fd, connect.host.data(), length)) return false;
    } else {
      return false;
    }
    uint8_t port[2];
    if (!Receive(fd, port, 2)) return false;
    connect.port = static_cast<uint16_t>((port[0] << 8) | port[1]);
    return true;
  }

  void Relay(int a, int b) {
    pollfd entries[2] = {{a, POLLIN, 0}, {b, POLLIN, 0}};
    char buffer[8192];
    while (!Stopping()) {
      if (poll(entries, 2, 50) < 0 && errno != EINTR) return;
      for (int i = 0; i < 2; ++i) {
        if (entries[i].revents == 0) continue;
        const ssize_t got = recv(entries[i].fd, buffer, sizeof buffer, 0);
        if (got <= 0 || !qorv_test::SendAll(entries[1 - i].fd, buffer, static_cast<size_t>(got))) {
          return;
        }
      }
    }
  }

  std::string m_userName;
  std::string m_password;
  std::mutex m_lock;
  std::vector<Connect> m_connects;
};

// A fresh folder under the system's temporary folder, removed with its
// content at the end of the scope.
class TemporaryFolder {
public:
  explicit TemporaryFolder(const std::string& name)
      : m_path(std::filesystem::temp_directory_path() /
               ("qorvhttp_" + std::to_string(getpid()) + "_" + name)) {
    std::filesystem::create_directories(m_path);
  }
  ~TemporaryFolder() { std::filesystem::remove_all(m_path); }
  const std::filesystem::path& Path() const { return m_path; }

private:
  std::filesystem::path m_path;
};

inline std::string ReadWholeFile(const std::filesystem::path& path) {
  std::ifstream file(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(file), std::istreambuf_iterator<char>());
}

}  // namespace qorv_http_test
