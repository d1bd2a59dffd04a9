/*
 * Turns host-locator addresses into "host:port" and keeps a server's entry at the service current,
 * both by HTTP GET through the loaded HTTP client, with replies read as name=value lines.
 * CQorvQxlResolver lets one lookup run at a time: a busy flag in its mutex-guarded state makes
 * other callers take a cached answer or wait on the condition variable, and the request itself
 * runs with the lock released. CQorvQxlUpdater shares its state with a background thread that
 * requests and then polls the clock until the period has passed, while Stop raises a stop flag and
 * the library's cancel flag together. Two file-local pointers hold the process-wide pair that the
 * free functions at the end forward to, or fall back from when null.
 */
#include "serverlist/host_locator.h"

#include <charconv>
#include <chrono>
#include <condition_variable>
#include <mutex>

#include "foundation/clocks.h"
#include "foundation/containers.h"
#include "foundation/dll_http.h"
#include "foundation/hostlocator_item.h"
#include "foundation/locale.h"
#include "foundation/locks.h"
#include "foundation/log.h"
#include "foundation/strings.h"
#include "foundation/threads.h"

namespace {

// %s receives the host-locator address; used when the service is unreachable or the wait for
// another caller's lookup runs out.
constexpr char16_t kCannotConnect[] = u"Can't connect to QXL server %s.";
constexpr char16_t kNoAddressInformation[] = u"Can't get address information from QXL server %s.";
constexpr size_t kMaxHostNameLength = 253;

uint64_t Now(uint64_t (*clock)()) {
  return clock != nullptr ? clock() : GetMilliseconds();
}

// More than `milliseconds` since start, as IsElapsed counts.
bool Elapsed(uint64_t (*clock)(), uint32_t milliseconds, uint64_t start) {
  // Unsigned subtraction. With start 1000000 and a window of 150000, a clock of 1150000 gives
  // exactly 150000, not more, so the window has not elapsed; 1150001 gives 150001, so it has.
  return Now(clock) - start > milliseconds;
}

const CQorvDllHttpClient* HttpOf(const CQorvDllHttpClient* chosen) {
  return chosen != nullptr ? chosen : g_QorvDllHttpClient;
}

char16_t FoldAscii(char16_t c) {
  return c >= u'A' && c <= u'Z' ? static_cast<char16_t>(c - u'A' + u'a') : c;
}

bool EqualsIgnoreCase(std::u16string_view a, std::u16string_view b) {
  if (a.size() != b.size()) {
    return false;
  }
  for (size_t i = 0; i < a.size(); ++i) {
    if (FoldAscii(a[i]) != FoldAscii(b[i])) {
      return false;
    }
  }
  return true;
}

std::u16string_view TrimBlanks(std::u16string_view text) {
  while (!text.empty() && (text.front() == u' ' || text.front() == u'\t')) text.remove_prefix(1);
  while (!text.empty() && (text.back() == u' ' || text.back() == u'\t')) text.remove_suffix(1);
  return text;
}

// A host name or dotted IPv4 address: letters, digits, "." and "-" only.
bool IsHostText(std::u16string_view host) {
  if (host.empty() || host.size() > kMaxHostNameLength) {
    return false;
  }
  for (char16_t c : host) {
    const bool letter = (c >= u'a' && c <= u'z') || (c >= u'A' && c <= u'Z');
    const bool digit = c >= u'0' && c <= u'9';
    if (!letter && !digit && c != u'.' && c != u'-') {
      return false;
    }
  }
  return true;
}

// A decimal port from 1 to 65535, digits only.
bool IsPortText(std::u16string_view port) {
  // At most five digits keeps the running value under 100000, well within int32_t. "65536" fails
  // the range check, "0" fails it too, "080" passes as 80, and "-1" or "80x" fail the digit check.
  if (port.empty() || port.size() > 5) {
    return false;
  }
  int32_t value = 0;
  for (char16_t c : port) {
    if (c < u'0' || c > u'9') {
      return false;
    }
    value = value * 10 + (c - u'0');
  }
  return value >= 1 && value <= 65535;
}

// The reply body as text (ANSI code page); frees the library's buffer.
std::u16string TakeBody(const CQorvDllHttpClient& http, char* body, int32_t length) {
  std::u16string text;
  CQorvStrings::AnsiToString(body, length, text);
  if (http.m_FreeBuf != nullptr) {
    http.m_FreeBuf(body);
  }
  return text;
}

// GET of the address through the HTTP library; false when no body came.
bool FetchText(const CQorvDllHttpClient* http, const std::string& url, const int32_t* cancel,
               int32_t maxJumps, int32_t maxScanSize, std::u16string& body) {
  body.clear();
  if (http == nullptr) {
    return false;
  }
  int32_t length = 0;
  char* bytes = http->Fetch(url, length, cancel, nullptr, maxJumps, maxScanSize);
  if (bytes == nullptr) {
    return false;
  }
  body = TakeBody(*http, bytes, length);
  return true;
}

void LogLine(const std::u16string& text) {
  if (g_QorvLog != nullptr) {
    g_QorvLog->WriteLine(text);
  }
}

}  // namespace

// Three separate case-sensitive substring searches in any order; "x?appid=1" lacks "username=" and
// so is plain.
bool IsQxlAddress(const std::u16string& text) {
  return text.find(u'?') != std::u16string::npos &&
         text.find(u"appid=") != std::u16string::npos &&
         text.find(u"username=") != std::u16string::npos;
}

// Scans line by line. Each line's key is compared whole, so "ipx" or "xip" never match "ip", and
// the value is everything after the first "=", so "msg=a=b=c" yields "a=b=c".
bool GetQxlReplyValue(const std::u16string& body, std::u16string_view name,
                      std::u16string& value) {
  value.clear();
  size_t start = 0;
  // start passes size() only after the last line, which ends the loop. An empty body is one empty
  // line: end 0, no "=", start becomes 1, and the result is false.
  while (start <= body.size()) {
    size_t end = body.find_first_of(u"\r\n", start);
    if (end == std::u16string::npos) {
      end = body.size();
    }
    const std::u16string_view line(body.data() + start, end - start);
    const size_t equals = line.find(u'=');
    if (equals != std::u16string_view::npos && EqualsIgnoreCase(line.substr(0, equals), name)) {
      value.assign(line.substr(equals + 1));
      return true;
    }
    // CR LF is one line end; a lone CR or LF another.
    start = end + (body.compare(end, 2, u"\r\n") == 0 ? 2 : 1);
  }
  return false;
}

int64_t GetQxlReplyResult(const std::u16string& body) {
  std::u16string value;
  if (!GetQxlReplyValue(body, u"result", value)) {
    return -1;
  }
  const std::string text = ToUtf8(std::u16string(TrimBlanks(value)));
  int64_t result = -1;
  const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), result);
  // A partial parse counts as no number: "0x" stops after "0" and "1.5" after "1", so both give
  // -1; a leading "-" is accepted, so "-2" gives -2.
  if (error != std::errc() || end != text.data() + text.size()) {
    return -1;
  }
  return result;
}

// ---- resolver ----

struct CQorvQxlResolver::State {
  explicit State(const CQorvQxlResolverSettings& chosen) : settings(chosen) {}

  const CQorvQxlResolverSettings settings;
  std::mutex mutex;
  std::condition_variable idle;
  // Host-locator address -> "ip:port"; only grows.
  CQorvStringMap cache;
  // Set from the moment a caller claims the lookup until it has published the outcome; while it is
  // set, no other caller starts a request.
  bool busy = false;
  bool looked = false;       // a lookup has ended
  uint64_t lastLookup = 0;   // when the last lookup ended
};

CQorvQxlResolver::CQorvQxlResolver(const CQorvQxlResolverSettings& settings)
    : m_state(std::make_unique<State>(settings)) {}

CQorvQxlResolver::~CQorvQxlResolver() = default;

bool CQorvQxlResolver::Resolve(const std::u16string& address, std::u16string& resolved,
                               std::u16string& error) {
  error.clear();
  // resolved starts as the input, so plain addresses and every false return hand the input back.
  resolved = address;
  if (!IsQxlAddress(address)) {
    return true;
  }
  State& s = *m_state;
  const CQorvQxlResolverSettings& settings = s.settings;
  {
    std::unique_lock<std::mutex> hold(s.mutex);
    // Fixed once before the loop, so wake-ups that find the slot still busy do not stretch the
    // total wait beyond WaitForLookupMs.
    const auto deadline =
        std::chrono::steady_clock::now() + std::chrono::milliseconds(settings.WaitForLookupMs);
    for (;;) {
      const bool fresh = s.looked && !Elapsed(settings.Now, settings.CacheMs, s.lastLookup);
      std::u16string cached;
      // While a lookup runs, any cached entry is served whatever its age; otherwise only within
      // CacheMs of the last lookup.
      if ((s.busy || fresh) && s.cache.Get(address, cached)) {
        resolved = cached;
        return true;
      }
      if (!s.busy) {
        break;
      }
      // Another caller's lookup runs: its answer may be this address's.
      if (!s.idle.wait_until(hold, deadline, [&s] { return !s.busy; })) {
        // Still busy at the deadline: reported as a connect error, with resolved still the input.
        error = QorvFormatText(kCannotConnect, address);
        return false;
      }
    }
    // Claimed under the lock, and every path below reaches the release at the end, so the slot
    // cannot stay taken.
    s.busy = true;
  }

  const bool showBusy = settings.BusyCursor != nullptr && IsMainThread();
  if (showBusy) {
    settings.BusyCursor(true);
  }
  std::string url;
  CQorvStrings::StringToAnsi(address, url);
  // Stays zero, so a lookup is never cancelled and ends only when the library's request ends.
  const int32_t neverCancelled = 0;
  std::u16string body;
  bool ok = FetchText(HttpOf(settings.Http), url, &neverCancelled, settings.MaxJumps,
                      settings.MaxScanSize, body);
  if (showBusy) {
    settings.BusyCursor(false);
  }

  std::u16string found;
  if (!ok) {
    error = QorvFormatText(kCannotConnect, address);
  } else if (GetQxlReplyResult(body) != 0) {
    ok = false;
    GetQxlReplyValue(body, u"msg", error);
    if (error.empty()) {
      error = QorvFormatText(kNoAddressInformation, address);
    }
  } else {
    std::u16string ip;
    std::u16string port;
    GetQxlReplyValue(body, u"ip", ip);
    GetQxlReplyValue(body, u"port", port);
    const std::u16string_view host = TrimBlanks(ip);
    const std::u16string_view portText = TrimBlanks(port);
    // Only a complete address is handed on: an empty or odd host, or a
    // missing port, would make the caller connect somewhere unintended.
    ok = IsHostText(host) && IsPortText(portText);
    if (ok) {
      found.assign(host);
      found += u':';
      found += portText;
    } else {
      error = QorvFormatText(kNoAddressInformation, address);
    }
  }

  std::lock_guard<std::mutex> hold(s.mutex);
  if (ok) {
    s.cache.Set(address, found);
    resolved = found;
  }
  // Stamped on failure too, so a failed lookup restarts the window in which older entries count as
  // fresh.
  s.lastLookup = Now(settings.Now);
  s.looked = true;
  s.busy = false;
  // Every waiter rechecks cache and busy; one of them may then claim the next lookup.
  s.idle.notify_all();
  return ok;
}

// ---- update thread ----

struct CQorvQxlUpdater::State {
  explicit State(const CQorvQxlUpdaterSettings& chosen) : settings(chosen) {}

  const CQorvQxlUpdaterSettings settings;
  CQorvSyncAnsiString url;
  std::mutex mutex;
  std::condition_variable changed;
  bool running = false;   // a thread runs (set before it starts, cleared as it ends)
  bool stop = false;      // asks the thread to end; only Start and Stop write it
  // The cancel flag of the running request, read by the HTTP library. Set
  // by Stop, cleared by Start; the thread never writes it.
  volatile int32_t cancel = 0;
  // Changed only through the IntLock functions, so the getters read them without the mutex.
  volatile int32_t requests = 0;
  volatile int32_t successes = 0;

  static uint32_t ThreadProc(void* argument);
  void Run();
};

uint32_t CQorvQxlUpdater::State::ThreadProc(void* argument) {
  // The thread's own reference keeps the state alive until it ends.
  std::unique_ptr<std::shared_ptr<State>> self(static_cast<std::shared_ptr<State>*>(argument));
  (*self)->Run();
  return 0;
}

void CQorvQxlUpdater::State::Run() {
  LogLine(QorvTranslate(u"Start QXL updating thread."));
  // Reset by the thread, not by Start, so just after Start the getters may still show the previous
  // run's counts.
  IntLockSet(&requests, 0);
  IntLockSet(&successes, 0);
  bool requested = false;
  uint64_t lastRequest = 0;
  std::unique_lock<std::mutex> hold(mutex);
  while (!stop) {
    // With PeriodMs 180000 and a request that returned at 1000000, a clock of 1180000 keeps
    // waiting and 1180001 sends.
    if (requested && !Elapsed(settings.Now, settings.PeriodMs, lastRequest)) {
      // Stop's notify ends this wait early; a clock moved without any notify is noticed within
      // PollMs.
      changed.wait_for(hold, std::chrono::milliseconds(settings.PollMs));
      continue;
    }
    hold.unlock();
    const std::string address = url.GetText();
    // Counted before the request, so a cancelled or failed request appears among the failures in
    // the final log line.
    IntLockIncrement(&requests);
    std::u16string body;
    if (FetchText(HttpOf(settings.Http), address, const_cast<const int32_t*>(&cancel),
                  settings.MaxJumps, settings.MaxScanSize, body) &&
        GetQxlReplyResult(body) == 0) {
      IntLockIncrement(&successes);
    }
    // Stamped after the request returns, so the period runs from one request's end to the next
    // one's start.
    lastRequest = Now(settings.Now);
    requested = true;
    hold.lock();
  }
  hold.unlock();
  const int32_t total = IntLockGet(&requests);
  const int32_t succeeded = IntLockGet(&successes);
  LogLine(QorvFormatText(u"Stop QXL updating thread,total %d successful and %d failed.", succeeded,
                         total - succeeded));
  // running is cleared last, under the lock, and Stop's waiter is woken; after this only the
  // thread's own reference is dropped.
  hold.lock();
  running = false;
  changed.notify_all();
}

CQorvQxlUpdater::CQorvQxlUpdater(const CQorvQxlUpdaterSettings& settings)
    : m_state(std::make_shared<State>(settings)) {}

CQorvQxlUpdater::~CQorvQxlUpdater() {
  Stop();
}

void CQorvQxlUpdater::SetUrl(const std::string& url) {
  m_state->url.SetText(url.c_str());
}

bool CQorvQxlUpdater::Start() {
  State& s = *m_state;
  std::lock_guard<std::mutex> hold(s.mutex);
  // A thread asked to stop but not yet ended also counts as running, and its pending stop stays in
  // force.
  if (s.running) {
    return true;
  }
  // Reset before the thread exists, so a stop or cancel left from the previous run cannot end the
  // new one.
  s.stop = false;
  IntLockSet(&s.cancel, 0);
  auto* forThread = new std::shared_ptr<State>(m_state);
  int32_t threadId = -1;
  // The thread cannot end before the lock is released, so running is
  // cleared only after it is set here.
  s.running = true;
  // No thread took the heap copy, so it is deleted here and running is rolled back under the same
  // lock.
  if (!StartThread(0, State::ThreadProc, forThread, &threadId) || threadId == -1) {
    s.running = false;
    delete forThread;
    return false;
  }
  return true;
}

bool CQorvQxlUpdater::Stop() {
  State& s = *m_state;
  std::unique_lock<std::mutex> hold(s.mutex);
  // Raised under the mutex the thread holds whenever it reads stop, so a stop right after Start is
  // seen at the thread's first check or cancels its first request.
  s.stop = true;
  IntLockSet(&s.cancel, 1);
  s.changed.notify_all();
  // The predicate is tested before waiting, so with no thread running this returns true at once.
  return s.changed.wait_for(hold, std::chrono::milliseconds(s.settings.StopWaitMs),
                            [&s] { return !s.running; });
}

bool CQorvQxlUpdater::IsRunning() const {
  std::lock_guard<std::mutex> hold(m_state->mutex);
  return m_state->running;
}

int32_t CQorvQxlUpdater::GetRequestCount() const {
  return IntLockGet(&m_state->requests);
}

int32_t CQorvQxlUpdater::GetSuccessCount() const {
  return IntLockGet(&m_state->successes);
}

// ---- the process-wide pair ----

namespace {

CQorvQxlResolver* g_qxlResolver = nullptr;
CQorvQxlUpdater* g_qxlUpdater = nullptr;

}  // namespace

void QorvHostLocatorStart() {
  if (g_qxlResolver == nullptr) {
    g_qxlResolver = new CQorvQxlResolver();
  }
  if (g_qxlUpdater == nullptr) {
    g_qxlUpdater = new CQorvQxlUpdater();
  }
}

void QorvHostLocatorEnd() {
  // The updater goes first, its destructor stopping the thread within StopWaitMs; with both
  // pointers null this does nothing.
  delete g_qxlUpdater;
  g_qxlUpdater = nullptr;
  delete g_qxlResolver;
  g_qxlResolver = nullptr;
}

bool ResolveQxlAddress(const std::u16string& address, std::u16string& resolved,
                       std::u16string& error) {
  if (g_qxlResolver != nullptr) {
    return g_qxlResolver->Resolve(address, resolved, error);
  }
  resolved = address;
  error.clear();
  if (!IsQxlAddress(address)) {
    return true;
  }
  error = QorvFormatText(kCannotConnect, address);
  return false;
}

void SetQxlUpdateUrl(const CQorvQxlSettingItem& settings) {
  if (g_qxlUpdater != nullptr) {
    g_qxlUpdater->SetUrl(settings.GetUpdateUrl());
  }
}

bool StartQxlUpdateThread() {
  return g_qxlUpdater != nullptr && g_qxlUpdater->Start();
}

bool StopQxlUpdateThread() {
  return g_qxlUpdater == nullptr || g_qxlUpdater->Stop();
}
