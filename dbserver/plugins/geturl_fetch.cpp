/*
 * Fetches one web page for the plug-in manager's "geturl" answer variable and returns it
 * HTML-encoded. RobotFetchUrl checks the address text and its host against the settings, then
 * starts a CDeadlineWatch whose thread raises a flag when the total time runs out. It hands a
 * CGuardedTransport to the library's stream client. That transport re-checks every connect,
 * including those made for redirects and page jumps, and swaps the caller's cancel flag for the
 * deadline's flag on every wait. The watch and the transport are locals that live only as long as
 * one fetch.
 */
#include "dbserver/plugins/geturl_fetch.h"

#include <arpa/inet.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <thread>

#include "foundation/html_escape.h"
#include "foundation/keyvalue.h"
#include "foundation/strings.h"
#include "support/http/http_body_clients.h"
#include "support/http/http_client.h"
#include "support/http/http_connection.h"
#include "support/netclient/client_socket.h"

namespace {

// The size of a page searched for a script page jump, and the most jumps.
constexpr int32_t kMaxScanSize = 1048576;
constexpr int32_t kMaxJumps = 5;
// Handed to the client as its limit on Location redirects; each target still passes through
// CGuardedTransport::Connect.
constexpr int32_t kMaxRedirects = 5;

// Changes only 'A' to 'Z', so the result does not depend on the system locale.
std::string LowerAscii(std::string text) {
  for (char& c : text) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return text;
}

// Loopback, private, shared, link-local, "this network", multicast and
// reserved IPv4 addresses (host order).
bool IsNonPublic(uint32_t address) {
  const uint32_t a = address >> 24;
  const uint32_t b = (address >> 16) & 0xff;
  return a == 0 || a == 10 || a == 127 || (a == 169 && b == 254) ||
         (a == 172 && b >= 16 && b <= 31) || (a == 192 && b == 168) ||
         (a == 100 && b >= 64 && b <= 127) || a >= 224;
}

// Sets a flag when the deadline passes, unless stopped first.
class CDeadlineWatch {
public:
  // m_thread is declared last, so it is built last, and Run only starts once the deadline, flag,
  // mutex and m_stopped are ready.
  explicit CDeadlineWatch(int32_t timeoutMs)
      : m_deadline(std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs)),
        m_thread([this] { Run(); }) {}
  // m_stopped is set under the mutex so that the predicate in Run sees it. The join must finish
  // before any member the thread reads is destroyed.
  ~CDeadlineWatch() {
    {
      std::lock_guard<std::mutex> lock(m_mutex);
      m_stopped = true;
    }
    m_wake.notify_all();
    m_thread.join();
  }
  // The flag the socket layer polls while it waits.
  const int32_t* Flag() const { return &m_flag; }
  // The acquire load pairs with the release store in Run.
  bool Passed() const { return __atomic_load_n(&m_flag, __ATOMIC_ACQUIRE) != 0; }
  // Milliseconds left, at least 1 while the deadline has not passed.
  int32_t RemainingMs() const {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        m_deadline - std::chrono::steady_clock::now());
    return left.count() > 0 ? static_cast<int32_t>(left.count()) : 0;
  }

private:
  void Run() {
    std::unique_lock<std::mutex> lock(m_mutex);
    // wait_until with a predicate returns false only when the deadline arrives while m_stopped is
    // still false. Spurious wake-ups are absorbed, and a watch destroyed early leaves the flag at
    // 0.
    if (!m_wake.wait_until(lock, m_deadline, [this] { return m_stopped; })) {
      __atomic_store_n(&m_flag, 1, __ATOMIC_RELEASE);
    }
  }

  const std::chrono::steady_clock::time_point m_deadline;
  // This is a plain int32_t because the socket layer polls a const int32_t*. It is read and
  // written only through the __atomic builtins.
  int32_t m_flag = 0;
  std::mutex m_mutex;
  std::condition_variable m_wake;
  bool m_stopped = false;
  std::thread m_thread;
};

// The library's connection object held to the allowed hosts and to the
// deadline: every connect is checked and goes to the checked address, and
// every wait ends when the deadline passes (the caller's own cancel flags,
// which never change, are replaced by the deadline's).
class CGuardedTransport : public CQorvHttpTransport {
public:
  CGuardedTransport(const CRobotGetUrlSettings& settings, const CDeadlineWatch& deadline)
      : m_settings(settings), m_deadline(deadline) {}

  int32_t Connect(const char* host, int32_t port, bool, const int32_t*) override {
    if (host == nullptr || m_deadline.Passed()) return 0;
    const std::string name = LowerAscii(host);
    if (!m_settings.IsHostAllowed(name)) return 0;
    uint32_t networkAddress = 0;
    if (!ResolveHostAddress(name.c_str(), networkAddress)) return 0;
    char literal[INET_ADDRSTRLEN] = {};
    in_addr address{};
    address.s_addr = networkAddress;
    if (inet_ntop(AF_INET, &address, literal, sizeof(literal)) == nullptr) return 0;
    // A name that leads inside the server's own networks needs that
    // address listed as well.
    if (IsNonPublic(ntohl(networkAddress)) && name != literal &&
        !m_settings.IsHostAllowed(literal)) {
      return 0;
    }
    // The caller's cancel flag is ignored; the deadline's flag is passed instead.
    return m_inner.Connect(literal, port, true, m_deadline.Flag());
  }
  void Disconnect(int32_t id) override { m_inner.Disconnect(id); }
  bool Connected(int32_t id) override { return m_inner.Connected(id); }
  int32_t Read(int32_t id, char* buffer, int32_t size, const int32_t*, int32_t idleMs) override {
    return m_inner.Read(id, buffer, size, m_deadline.Flag(), Idle(idleMs));
  }
  int32_t ReadLine(int32_t id, char* buffer, int32_t size, const int32_t*,
                   int32_t idleMs) override {
    return m_inner.ReadLine(id, buffer, size, m_deadline.Flag(), Idle(idleMs));
  }
  int32_t Write(int32_t id, const char* data, int32_t size, const int32_t*,
                int32_t idleMs) override {
    return m_inner.Write(id, data, size, m_deadline.Flag(), Idle(idleMs));
  }
  // No proxy: the fetch goes straight to the checked address.
  bool UsingSocks5Proxy(const char*, int32_t, const char*, const char*) override { return false; }
  void StopProxy() override {}

private:
  // The idle time is bounded by what is left of the total deadline. For example, an idle time of
  // 10000 with 420 ms left gives 420. With 0 ms left it gives 1, so the layer below always gets a
  // positive value.
  int32_t Idle(int32_t idleMs) const {
    return std::max<int32_t>(1, std::min(idleMs, m_deadline.RemainingMs()));
  }

  const CRobotGetUrlSettings& m_settings;
  const CDeadlineWatch& m_deadline;
  CQorvHttpConnection m_inner;
};

// A plain "http://" address of printable ASCII characters, as bytes.
bool AddressBytes(const std::u16string& address, std::string& url) {
  url.clear();
  for (char16_t c : address) {
    if (c <= u' ' || c > u'~') return false;
    url += static_cast<char>(c);
  }
  return url.size() > 7 && LowerAscii(url.substr(0, 7)) == "http://";
}

// Expects low <= high.
int32_t Clamp(int32_t value, int32_t low, int32_t high) {
  return std::min(std::max(value, low), high);
}

}  // namespace

void CRobotGetUrlSettings::SetAllowedHosts(const std::u16string& list) {
  allowedHosts.clear();
  std::string host;
  const std::string bytes = ToUtf8(list) + ",";
  for (char c : bytes) {
    if (c == ',' || c == ';' || c == ' ' || c == '\t') {
      if (!host.empty()) allowedHosts.push_back(LowerAscii(host));
      host.clear();
    } else {
      host += c;
    }
  }
}

// An empty name is never allowed, even if the list somehow held one.
bool CRobotGetUrlSettings::IsHostAllowed(const std::string& host) const {
  const std::string name = LowerAscii(host);
  return !name.empty() &&
         std::find(allowedHosts.begin(), allowedHosts.end(), name) != allowedHosts.end();
}

// The reset comes first, so a file that cannot be read leaves the defaults with an empty host
// list, which means the fetch is off.
bool CRobotGetUrlSettings::LoadFromFile(const std::u16string& path) {
  *this = CRobotGetUrlSettings();
  CQorvKeyValueContainer file;
  if (!file.LoadFromFile(false, path)) return false;
  CQorvVariant value;
  if (file.GetValue(u"GetUrlAllowedHosts", value)) SetAllowedHosts(value.GetString());
  if (file.GetValue(u"GetUrlTimeoutMs", value)) {
    timeoutMs = Clamp(value.AsInt(), kMinTimeoutMs, kMaxTimeoutMs);
  }
  if (file.GetValue(u"GetUrlMaxBytes", value)) {
    maxBytes = Clamp(value.AsInt(), 1, kMaxMaxBytes);
  }
  return true;
}

bool RobotFetchUrl(const CRobotGetUrlSettings& settings, const std::u16string& address,
                   std::u16string& value) {
  value.clear();
  std::string url;
  // An empty list turns the fetch off before any parsing or connecting happens.
  if (settings.allowedHosts.empty() || !AddressBytes(address, url)) return false;
  std::string host;
  std::string path;
  int32_t port = 0;
  // The first host is refused here, before any thread or socket exists. Later hosts are checked
  // only in Connect.
  if (!CQorvHttpClient::SplitUrl(url, host, port, path) || !settings.IsHostAllowed(host)) {
    return false;
  }
  // The timeout is clamped again because callers may fill timeoutMs directly instead of through
  // LoadFromFile.
  CDeadlineWatch deadline(Clamp(settings.timeoutMs, CRobotGetUrlSettings::kMinTimeoutMs,
                                CRobotGetUrlSettings::kMaxTimeoutMs));
  CGuardedTransport transport(settings, deadline);
  CQorvHttpLimits limits;
  limits.ioTimeoutMs = settings.timeoutMs;
  limits.maxRedirects = kMaxRedirects;
  limits.maxBodyLength = Clamp(settings.maxBytes, 1, CRobotGetUrlSettings::kMaxMaxBytes);
  CQorvStreamHttpClient client(transport, limits);
  // The deadline is checked again after a success, so an answer that arrives as the flag is raised
  // still counts as a failure.
  if (!client.FollowPageJump(url, nullptr, kMaxScanSize, kMaxJumps, nullptr, deadline.Flag(),
                             nullptr) ||
      deadline.Passed()) {
    return false;
  }
  const int32_t length = client.ReceivedCount();
  const uint8_t* data = client.Data();
  // An empty body gives false, and value stays empty.
  if (length <= 0 || data == nullptr) return false;
  // The bytes are decoded as UTF-8 first; the escaping then makes remote markup arrive as text.
  value = QorvHtmlEscape(
      CQorvStrings::Utf8ToStringText(reinterpret_cast<const char*>(data), length));
  return true;
}
