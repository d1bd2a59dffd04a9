#include "webserver/http/web_server.h"

#include <fcntl.h>
#include <unistd.h>

#include <chrono>
#include <climits>
#include <cstring>
#include <condition_variable>
#include <mutex>
#include <set>
#include <thread>

#include "foundation/clocks.h"
#include "foundation/datetime.h"
#include "foundation/dll_netserver.h"
#include "foundation/files.h"
#include "foundation/locale.h"
#include "webserver/http/http_text.h"

std::atomic<CQorvWebServer*> g_WebServer{nullptr};

// ---- deadlines ----

// Sets the cancel flag of every read whose deadline has passed, so a client
// that sends a byte now and then cannot hold its connection's thread
// longer than the deadline (the library's own time-out restarts with every
// byte).
class CQorvDeadlineWatch {
public:
  struct Entry {
    int32_t cancel = 0;
    uint64_t deadlineMs = UINT64_MAX;
  };

  CQorvDeadlineWatch() : m_thread([this] { Run(); }) {}
  ~CQorvDeadlineWatch() {
    {
      std::lock_guard<std::mutex> hold(m_mutex);
      m_stop = true;
    }
    m_wake.notify_all();
    m_thread.join();
  }

  void Add(Entry* entry) {
    std::lock_guard<std::mutex> hold(m_mutex);
    m_entries.insert(entry);
  }
  void Remove(Entry* entry) {
    std::lock_guard<std::mutex> hold(m_mutex);
    m_entries.erase(entry);
  }
  void SetDeadline(Entry* entry, uint64_t deadlineMs) {
    std::lock_guard<std::mutex> hold(m_mutex);
    entry->deadlineMs = deadlineMs;
  }

private:
  void Run() {
    std::unique_lock<std::mutex> hold(m_mutex);
    while (!m_stop) {
      m_wake.wait_for(hold, std::chrono::milliseconds(100));
      uint64_t now = GetMilliseconds();
      for (Entry* entry : m_entries) {
        if (now >= entry->deadlineMs) {
          __atomic_store_n(&entry->cancel, 1, __ATOMIC_SEQ_CST);
        }
      }
    }
  }

  std::mutex m_mutex;
  std::condition_variable m_wake;
  bool m_stop = false;
  std::set<Entry*> m_entries;
  std::thread m_thread;
};

namespace {

constexpr char16_t kAccessLogFields[] = u"date time c-ip c-port s-port cs-method cs-uri sc-status";

// A connection read under a deadline; it extends the deadline for a body
// and sends the interim answer a client waits for before its body.
class WatchedSource : public CQorvConnectionHttpSource {
public:
  WatchedSource(int32_t connection, int32_t idleMs, CQorvDeadlineWatch* watch,
                CQorvDeadlineWatch::Entry* entry, int32_t minBodyRate)
      : CQorvConnectionHttpSource(connection, idleMs, &entry->cancel),
        m_connection(connection),
        m_watch(watch),
        m_entry(entry),
        m_minBodyRate(minBodyRate) {}

  void ExtendForBody(int64_t bytes) override {
    if (m_watch == nullptr || m_minBodyRate <= 0) {
      return;
    }
    uint64_t extra = static_cast<uint64_t>(bytes) * 1000 / static_cast<uint64_t>(m_minBodyRate);
    m_watch->SetDeadline(m_entry, m_entry->deadlineMs + extra);
  }

  bool WriteInterim(const char* bytes, int32_t count) override {
    CQorvDllNetServer* library = g_QorvDllNetServer;
    if (library == nullptr || library->m_Write == nullptr) {
      return false;
    }
    int32_t cancel = 0;
    return library->m_Write(m_connection, bytes, count, &cancel, 10000) == count;
  }

private:
  int32_t m_connection;
  CQorvDeadlineWatch* m_watch;
  CQorvDeadlineWatch::Entry* m_entry;
  int32_t m_minBodyRate;
};


std::u16string Trimmed(const std::u16string& text) { return QorvTrimControls(text); }

// A whole decimal number of at most 18 digits; false for anything else.
bool ParseLength(const std::u16string& text, int64_t& out) {
  if (text.empty() || text.size() > 18) {
    return false;
  }
  out = 0;
  for (char16_t c : text) {
    if (c < u'0' || c > u'9') return false;
    out = out * 10 + (c - u'0');
  }
  return true;
}

// The line's text: the bytes up to the line break.
void LineText(const char* buffer, int32_t count, std::u16string& out) {
  int32_t length = count;
  while (length > 0 && (buffer[length - 1] == '\n' || buffer[length - 1] == '\r' ||
                        buffer[length - 1] == 0)) {
    --length;
  }
  CQorvStrings::AnsiToString(buffer, length, out);
}

// The status of a line that did not end: the client stopped sending (the
// read timed out or its deadline passed), or the line is longer than the
// buffer.
int32_t UnendedLineStatus(int32_t count, int32_t tooLong) {
  return count >= 4095 ? tooLong : 408;
}

// Whether the line holds a NUL byte before its end (ReadLine puts one in
// the place of the LF of a CR LF pair, which does not count).
bool HoldsNul(const char* buffer, int32_t count) {
  return count > 1 && std::memchr(buffer, 0, static_cast<size_t>(count) - 1) != nullptr;
}

// Whether ReadLine took a whole line (it ended in a line feed).
bool LineEnded(const char* buffer, int32_t count) {
  return count > 0 && (buffer[count - 1] == '\n' ||
                       (count >= 2 && buffer[count - 1] == 0 && buffer[count - 2] == '\r'));
}

const char* ErrorReason(int32_t status) {
  switch (status) {
    case 400: return "Bad Request";
    case 408: return "Request Timeout";
    case 413: return "Payload Too Large";
    case 414: return "URI Too Long";
    case 431: return "Request Header Fields Too Large";
    case 501: return "Not Implemented";
    case 503: return "Service Unavailable";
    default: return nullptr;
  }
}

std::u16string VersionText(double version) {
  if (!(version > 0)) return u"1.0";
  if (version >= 1.1) return u"1.1";
  if (version >= 1.0) return u"1.0";
  return u"0.9";
}

// Lower active count on every way out of OnClientRead.
struct ActiveGuard {
  std::atomic<int32_t>& count;
  ~ActiveGuard() { count.fetch_sub(1); }
};

}  // namespace

// ---- CQorvWebServer ----

CQorvWebServer::CQorvWebServer()
    : m_peakTime(Now()),
      m_sessions(new CQorvWebSessionContainer()),
      m_deadlines(new CQorvDeadlineWatch()) {
  m_dynamicPageFolder.SetText(u"/");
}

CQorvWebServer::~CQorvWebServer() {
  CQorvDllNetServer* library = g_QorvDllNetServer;
  int32_t port = GetPort();
  if (library != nullptr && library->m_Shutdown != nullptr && port != 0) {
    library->m_Shutdown(port);
  }
  m_accessLog.Close();
  WaitIdle();
  CQorvWebServer* self = this;
  g_WebServer.compare_exchange_strong(self, nullptr);
}

bool CQorvWebServer::IsDynamicPage(const CQorvHttpRequest& request) {
  std::u16string folder;
  request.GetUrlDir(folder);
  return folder == m_dynamicPageFolder.GetText();
}

CQorvWebSessionData* CQorvWebServer::CreateSessionData() {
  return new (std::nothrow) CQorvWebSessionData();
}

bool CQorvWebServer::OnRequest(CQorvHttpRequest&, CQorvHttpResponse&, std::u16string&) {
  return false;
}

bool CQorvWebServer::OnPageNotFound(CQorvHttpRequest&, CQorvHttpResponse&, std::u16string&) {
  return true;
}

bool CQorvWebServer::LoadContentTypes(const std::u16string& path) {
  CQorvAutoLock hold(m_contentTypeLock);
  return m_contentTypes.LoadFromFile(false, path);
}

bool CQorvWebServer::Start(int32_t port, const std::u16string& serverName,
                           const std::u16string& title, const std::u16string& version,
                           const std::u16string& webRoot, const std::u16string& userRootDir,
                           bool writeLog, const std::u16string& accessLogPath,
                           const std::u16string& dynamicPageFolder) {
  m_dynamicPageFolder.SetText(dynamicPageFolder.empty() ? std::u16string(u"/")
                                                        : dynamicPageFolder);
  std::u16string defaultRoot = GetExeDir() + u"../../WWW/";
  m_webRoot.SetText(webRoot.empty() ? defaultRoot : webRoot);
  m_userRootDir.SetText(
      AppendBackslash(GetFileDirectory(userRootDir.empty() ? defaultRoot : userRootDir)));
  m_serverName.SetText(serverName);
  m_title.SetText(title);
  {
    CQorvAutoLock hold(m_timeLock);
    m_port = port;
    m_startTime = Now();
  }
  std::u16string typesPath = GetExeDir() + u"ContentTypes.txt";
  if (!LoadContentTypes(typesPath) && g_QorvLog != nullptr) {
    g_QorvLog->WriteLine(QorvFormatText(u"Load file %s failed.", typesPath));
  }
  if (writeLog) {
    m_accessLog.SetSoftware(serverName + u"/" + title);
    m_accessLog.SetVersion(version);
    m_accessLog.SetFields(kAccessLogFields);
    ForceDirectoryPath(GetFileDirectory(accessLogPath));
    m_accessLog.Open(accessLogPath);
    m_accessLog.SetBufferSize(524288);
    m_accessLog.MaxSize.Set(104857600);
  }
  CQorvWebServer* none = nullptr;
  g_WebServer.compare_exchange_strong(none, this);
  m_stop.store(1);
  CQorvDllNetServer* library = g_QorvDllNetServer;
  bool ok = false;
  if (library != nullptr && library->m_Listen != nullptr) {
    if (library->m_SetMaxThreadCount) library->m_SetMaxThreadCount(1228);
    ok = library->m_Listen(port, nullptr, WebServerReadCallback, nullptr) != 0;
    if (library->m_SetKeepAliveMillis) library->m_SetKeepAliveMillis(port, 180000);
    if (library->m_SetMaxConnections) library->m_SetMaxConnections(port, 1024);
  }
  m_stop.store(0);
  return ok;
}

bool CQorvWebServer::Stop() {
  m_stop.store(1);
  CQorvDllNetServer* library = g_QorvDllNetServer;
  int32_t port = GetPort();
  if (library != nullptr && library->m_Shutdown != nullptr && port != 0) {
    library->m_Shutdown(port);
  }
  m_sessions->Clear();
  CQorvAutoLock hold(m_timeLock);
  m_port = 0;
  return true;
}

void CQorvWebServer::WaitIdle() {
  m_stop.store(1);
  while (m_activeRequests.load() > 0) {
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
}

int32_t CQorvWebServer::GetKeepAliveTimeout() {
  CQorvAutoLock hold(m_timeLock);
  return m_keepAliveTimeout;
}

void CQorvWebServer::SetKeepAliveTimeout(int32_t seconds) {
  CQorvAutoLock hold(m_timeLock);
  m_keepAliveTimeout = seconds;
}

double CQorvWebServer::GetStartTime() {
  CQorvAutoLock hold(m_timeLock);
  return m_startTime;
}

double CQorvWebServer::GetPeakTime() {
  CQorvAutoLock hold(m_timeLock);
  return m_peakTime;
}

int32_t CQorvWebServer::GetPort() {
  CQorvAutoLock hold(m_timeLock);
  return m_port;
}

void CQorvWebServer::SendErrorStatus(int32_t connection, int32_t status) {
  const char* reason = ErrorReason(status);
  CQorvDllNetServer* library = g_QorvDllNetServer;
  if (reason == nullptr || library == nullptr || library->m_Write == nullptr) {
    return;
  }
  std::string body = std::to_string(status) + " " + reason + "\n";
  std::string text = "HTTP/1.1 " + std::to_string(status) + " " + reason +
                     "\r\nContent-Type: text/plain\r\nContent-Length: " +
                     std::to_string(body.size()) + "\r\nConnection: close\r\n\r\n" + body;
  int32_t cancel = 0;
  library->m_Write(connection, text.data(), static_cast<int32_t>(text.size()), &cancel, 1000);
  if (library->m_Flush) library->m_Flush(connection);
}

void CQorvWebServer::OnClientRead(int32_t connection) {
  int32_t active = m_activeRequests.fetch_add(1) + 1;
  ActiveGuard guard{m_activeRequests};
  CQorvDllNetServer* library = g_QorvDllNetServer;
  if (library == nullptr || library->m_Disconnect == nullptr) {
    return;
  }
  if (m_stop.load() != 0) {
    library->m_Disconnect(connection);
    return;
  }
  int32_t peak = m_peakRequests.load();
  while (active > peak && !m_peakRequests.compare_exchange_weak(peak, active)) {
  }
  if (active > peak) {
    CQorvAutoLock hold(m_timeLock);
    m_peakTime = Now();
  }
  if (active > kMaxActiveRequests || m_stop.load() != 0) {
    library->m_Disconnect(connection);
    return;
  }
  std::unique_ptr<CQorvHttpRequest> request(new (std::nothrow) CQorvHttpRequest());
  std::unique_ptr<CQorvHttpResponse> response(new (std::nothrow) CQorvHttpResponse());
  if (!request || !response) {
    library->m_Disconnect(connection);
    return;
  }
  request->m_utf8 = m_utf8.load() != 0;
  int32_t status = 400;
  if (!ReadRequest(connection, *request, status, *response)) {
    WriteAccessLog(request->m_clientAddress, request->m_clientPort, request->m_serverPort,
                   request->m_method, request->m_url, status);
    SendErrorStatus(connection, status);
    library->m_Disconnect(connection);
    return;
  }
  request->GetUrlDir(response->m_urlDir);
  request->GetHostName(response->m_hostName);
  std::u16string message;
  if (!OnRequest(*request, *response, message)) {
    // Text, not markup: the message page encodes it.
    std::u16string text = u"Error Request:" + request->m_url;
    if (!message.empty()) {
      text += u"\n";
      text += u"Error Message:" + message;
    }
    ShowMessagePage(m_dynamicPageFolder.GetText(), *response, text, 200);
  }
  if (!SendResponse(connection, *request, *response)) {
    WriteAccessLog(request->m_clientAddress, request->m_clientPort, request->m_serverPort,
                   request->m_method, request->m_url, 500);
    library->m_Disconnect(connection);
    return;
  }
  WriteAccessLog(request->m_clientAddress, request->m_clientPort, request->m_serverPort,
                 request->m_method, request->m_url, response->m_status);
  if (!request->IsKeepAlive() || m_stop.load() != 0) {
    library->m_Disconnect(connection);
  }
}

bool CQorvWebServer::ReadRequest(int32_t connection, CQorvHttpRequest& request, int32_t& status,
                                 CQorvHttpResponse& response) {
  CQorvDllNetServer* library = g_QorvDllNetServer;
  if (library != nullptr) {
    request.SetRemoteAddress(FromUtf8(library->GetRemoteAddressText(connection)));
    request.m_clientPort = library->GetRemotePort(connection);
    request.m_serverPort = library->GetLocalPort(connection);
  }
  CQorvDeadlineWatch::Entry entry;
  entry.deadlineMs = GetMilliseconds() + static_cast<uint64_t>(std::max(0, m_headTimeoutMs.load()));
  m_deadlines->Add(&entry);
  WatchedSource source(connection, m_readTimeoutMs.load(), m_deadlines.get(), &entry,
                       m_minBodyRate.load());
  bool ok = ReadRequestFrom(source, request, status, response);
  m_deadlines->Remove(&entry);
  return ok;
}

bool CQorvWebServer::ReadRequestFrom(CQorvHttpSource& source, CQorvHttpRequest& request,
                                     int32_t& status, CQorvHttpResponse& response) {
  char line[4097];
  std::u16string text;
  // The request line; empty lines before it are skipped (a few).
  int32_t got = 0;
  for (int tries = 0;; ++tries) {
    got = source.ReadLine(line, 4096);
    if (got < 1) {
      status = 408;
      return false;
    }
    if (!LineEnded(line, got)) {
      status = UnendedLineStatus(got, 414);
      return false;
    }
    if (HoldsNul(line, got)) {
      status = 400;
      return false;
    }
    LineText(line, got, text);
    if (!text.empty() || tries >= 4) {
      break;
    }
  }
  if (!request.ParseRequestLine(text, status)) {
    return false;
  }
  request.m_cookies.Clear();
  request.ClearParams();
  request.ParseQuery();
  // Header lines: every request that names its version has them (also one
  // of version 1.0, whose cookies, body and keep-alive come in them).
  int64_t headerBytes = 0;
  int32_t headerCount = 0;
  int32_t lengthHeaders = 0;
  std::u16string lengthText;
  for (bool more = request.HasVersionToken(); more;) {
    if (m_stop.load() != 0) {
      status = 401;
      return false;
    }
    got = source.ReadLine(line, 4096);
    if (got < 1) {
      status = 408;
      return false;
    }
    headerBytes += got;
    if (headerBytes > m_maxHeaderBytes.load()) {
      status = 431;
      return false;
    }
    if (!LineEnded(line, got)) {
      status = UnendedLineStatus(got, 431);
      return false;
    }
    if (HoldsNul(line, got)) {
      status = 400;
      return false;
    }
    LineText(line, got, text);
    if (text.empty()) {
      more = false;
      continue;
    }
    // A folded line (it begins with a blank) or a control character is
    // malformed: it could hide a header line from one reader and not
    // another.
    if (text[0] == u' ' || text[0] == u'\t') {
      status = 400;
      return false;
    }
    for (char16_t c : text) {
      if ((c < 32 && c != u'\t') || c == 127) {
        status = 400;
        return false;
      }
    }
    if (++headerCount > m_maxHeaderCount.load()) {
      status = 431;
      return false;
    }
    request.ParseHeaderLine(text);
    size_t colon = text.find(u':');
    if (colon != std::u16string::npos &&
        QorvHttpEqualsIgnoreCase(Trimmed(text.substr(0, colon)), u"Content-Length")) {
      std::u16string value = Trimmed(text.substr(colon + 1));
      if (lengthHeaders > 0 && value != lengthText) {
        status = 400;  // two different lengths
        return false;
      }
      lengthText = value;
      ++lengthHeaders;
    }
  }
  // The body: announced by Content-Length (the name in any case), or sent
  // in chunks. Its size is checked before any of it is read.
  std::u16string transfer;
  bool chunked = false;
  if (request.FindHeaderIgnoreCase(u"Transfer-Encoding", transfer)) {
    if (lengthHeaders > 0) {
      status = 400;
      return false;
    }
    if (!QorvHttpEqualsIgnoreCase(Trimmed(transfer), u"chunked")) {
      status = 501;
      return false;
    }
    chunked = true;
  }
  int64_t length = 0;
  if (lengthHeaders > 0 && !ParseLength(lengthText, length)) {
    status = lengthText.size() > 18 && lengthText.find_first_not_of(u"0123456789") ==
                                           std::u16string::npos
                 ? 413
                 : 400;
    return false;
  }
  int32_t maxSize = m_maxRequestSize.load();
  if (length > maxSize) {
    status = 413;
    return false;
  }
  std::u16string expect;
  bool wantsContinue = request.FindHeaderIgnoreCase(u"Expect", expect) &&
                       QorvHttpEqualsIgnoreCase(Trimmed(expect), u"100-continue") &&
                       request.GetVersion() >= 1.1;
  if ((chunked || length > 0) && wantsContinue) {
    static const char kContinue[] = "HTTP/1.1 100 Continue\r\n\r\n";
    source.WriteInterim(kContinue, sizeof kContinue - 1);
  }
  if (chunked) {
    std::string body;
    char piece[4097];
    for (;;) {
      got = source.ReadLine(piece, 4096);
      if (got < 1 || !LineEnded(piece, got)) {
        status = 400;
        return false;
      }
      std::string sizeText(piece, static_cast<size_t>(got));
      size_t stop = sizeText.find_first_not_of("0123456789abcdefABCDEF");
      if (stop == 0 || stop > 8) {
        status = 400;
        return false;
      }
      uint64_t size = std::stoull(sizeText.substr(0, stop), nullptr, 16);
      if (size == 0) {
        break;
      }
      if (body.size() + size > static_cast<uint64_t>(maxSize)) {
        status = 413;
        return false;
      }
      source.ExtendForBody(static_cast<int64_t>(size));
      size_t at = body.size();
      body.resize(at + size);
      if (source.Read(body.data() + at, static_cast<int32_t>(size)) != static_cast<int32_t>(size)) {
        status = 400;
        return false;
      }
      got = source.ReadLine(piece, 3);
      if (got < 1 || !LineEnded(piece, got) || !(piece[0] == '\r' || piece[0] == '\n')) {
        status = 400;
        return false;
      }
    }
    // Trailer lines up to the empty line, within the header limits.
    for (;;) {
      got = source.ReadLine(piece, 4096);
      headerBytes += got;
      if (got < 1 || !LineEnded(piece, got) || headerBytes > m_maxHeaderBytes.load()) {
        status = 400;
        return false;
      }
      if (piece[0] == '\r' || piece[0] == '\n') {
        break;
      }
    }
    if (!body.empty()) {
      int32_t size = static_cast<int32_t>(body.size());
      CQorvMemoryHttpSource memory(std::move(body));
      bool read = request.m_boundary.empty() ? ReadFormBodyFrom(memory, request, size)
                                             : ReadMultipartBodyFrom(memory, request, size);
      if (!read) {
        status = 400;
        return false;
      }
    }
  } else if (length > 0) {
    source.ExtendForBody(length);
    CQorvBodyAheadSource body(source, length);
    bool read = request.m_boundary.empty()
                    ? ReadFormBodyFrom(body, request, static_cast<int32_t>(length))
                    : ReadMultipartBodyFrom(body, request, static_cast<int32_t>(length));
    if (!read) {
      status = 400;
      return false;
    }
  }
  if (IsDynamicPage(request) && !BindSession(request, response, status)) {
    return false;
  }
  response.m_server = m_serverName.GetText();
  response.m_keepAlive = request.IsKeepAlive();
  response.m_keepAliveTimeout = GetKeepAliveTimeout();
  response.m_version = VersionText(request.GetVersion());
  response.m_cookiePath = m_dynamicPageFolder.GetText();
  status = 200;
  return true;
}

bool CQorvWebServer::BindSession(CQorvHttpRequest& request, CQorvHttpResponse& response,
                                 int32_t& status) {
  std::u16string id;
  request.GetSessionId(id);
  std::u16string message;
  // The bound session is pinned while the request runs.
  if (!id.empty()) {
    std::unique_ptr<CQorvWebSessionData> copy(CreateSessionData());
    CQorvWebSessionPin pin = copy ? m_sessions->Pin(id) : nullptr;
    if (pin && m_sessions->Find(true, id, message, copy.get())) {
      if (copy->IsExpired()) {
        copy->Logout();
      }
      copy->Touch();
      m_sessions->Update(true, id, message, copy.get());
      request.m_sessionPin = std::move(pin);
      return true;
    }
  }
  std::unique_ptr<CQorvWebSessionData> session(CreateSessionData());
  if (!session || !session->NewId()) {
    status = 503;
    return false;
  }
  session->m_timeout = m_sessionTimeout.load();
  std::u16string newId = session->GetIdText();
  CQorvWebSessionPin pin = m_sessions->AddPinned(session.get());
  if (!pin) {
    status = 503;
    return false;
  }
  session.release();
  request.m_sessionPin = std::move(pin);
  response.SetSessionId(newId);
  request.SetSessionId(newId);
  return true;
}

bool CQorvWebServer::RenewSession(CQorvHttpRequest& request, CQorvHttpResponse& response,
                                  CQorvWebSessionData& session, std::u16string& message) {
  std::u16string oldId;
  request.GetSessionId(oldId);
  if (oldId.empty()) {
    session.GetId(oldId);
  }
  if (!m_sessions->Renew(true, oldId, message, &session)) {
    return false;
  }
  std::u16string newId = session.GetIdText();
  response.SetSessionId(newId);
  request.SetSessionId(newId);
  return true;
}

bool CQorvWebServer::CheckSessionToken(const CQorvHttpRequest& request,
                                       const CQorvWebSessionData& session) {
  std::u16string token;
  request.GetParam(kQorvSessionTokenParam, token);
  return session.CheckToken(token);
}

bool CQorvWebServer::SendResponse(int32_t connection, CQorvHttpRequest& request,
                                  CQorvHttpResponse& response) {
  CQorvDllNetServer* library = g_QorvDllNetServer;
  if (library == nullptr || library->m_Write == nullptr) {
    return false;
  }
  bool withBody = true;
  double since = request.GetIfModifiedSince();
  if (response.m_cacheable && since != 0) {
    double later = response.m_lastModified - since;
    // Equal, or later by less than a little over one second (HTTP dates
    // carry whole seconds).
    if (later > -1e-9 && later < 1.158e-05) {
      response.m_status = 304;
      withBody = false;
    }
  }
  CQorvSerializationStream header;
  response.WriteHeader(header, withBody);
  int32_t cancel = 0;
  // A client that stops reading is given up after the read time-out.
  int32_t timeoutMs = m_readTimeoutMs.load();
  bool sendBody = withBody && response.GetBodySize() > 0 && !request.IsHead();
  if (sendBody && !response.m_bodyIsFile) {
    // Header and body leave in one write.
    if (header.Write(response.GetBodyData(), static_cast<uint32_t>(response.GetBodySize())) !=
        static_cast<uint32_t>(response.GetBodySize())) {
      return false;
    }
    sendBody = false;
  }
  if (library->m_Write(connection, reinterpret_cast<const char*>(header.data),
                       static_cast<int32_t>(header.size), &cancel,
                       timeoutMs) != static_cast<int32_t>(header.size)) {
    return false;
  }
  if (sendBody) {
    std::u16string path;
    response.GetBodyText(path);
    uint64_t length = GetFileSize64(path);
    int fd = open(ToNativePathBytes(path).c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
      return false;
    }
    char piece[8192];
    uint64_t sent = 0;
    bool ok = true;
    while (sent < length) {
      ssize_t n = read(fd, piece, sizeof piece);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) {
        ok = false;
        break;
      }
      size_t count = static_cast<size_t>(std::min<uint64_t>(static_cast<uint64_t>(n), length - sent));
      if (library->m_Write(connection, piece, static_cast<int32_t>(count), &cancel, timeoutMs) !=
          static_cast<int32_t>(count)) {
        ok = false;
        break;
      }
      sent += count;
    }
    close(fd);
    if (!ok || sent != length) {
      return false;
    }
  }
  if (library->m_Flush) library->m_Flush(connection);
  return true;
}

void CQorvWebServer::WriteAccessLog(const std::u16string& clientAddress, int32_t clientPort,
                                    int32_t serverPort, const std::u16string& method,
                                    const std::u16string& url, int32_t status) {
  auto orDash = [](const std::u16string& text) {
    return text.empty() ? std::u16string(u"-") : text;
  };
  std::u16string line = orDash(clientAddress);
  line += u" " + FromUtf8(std::to_string(clientPort));
  line += u" " + FromUtf8(std::to_string(serverPort));
  line += u" " + orDash(method);
  line += u" " + orDash(url);
  line += u" " + FromUtf8(std::to_string(status));
  m_accessLog.WriteLine(line);
}

bool FreeWebServer() {
  CQorvWebServer* server = g_WebServer.load();
  if (server != nullptr) {
    server->Stop();
    g_WebServer.store(nullptr);
    delete server;
  }
  return true;
}

extern "C" void WebServerReadCallback(int32_t connection) {
  CQorvWebServer* server = g_WebServer.load();
  if (server != nullptr) {
    server->OnClientRead(connection);
  } else if (g_QorvDllNetServer != nullptr && g_QorvDllNetServer->m_Disconnect != nullptr) {
    // Nobody reads: the waiting bytes would wake the connection forever.
    g_QorvDllNetServer->m_Disconnect(connection);
  }
}
