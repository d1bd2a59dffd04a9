#include "webserver/http/web_server.h"

#include <fcntl.h>
#include <sys/stat.h>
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
#include "webserver/http/web_form_key.h"

std::atomic<CQorvWebServer*> g_WebServer{nullptr};

// ---- the timer ----

// Calls the server's Tick once a second until it is destroyed.
class CQorvWebServerTicker {
public:
  explicit CQorvWebServerTicker(CQorvWebServer* server)
      : m_server(server), m_thread([this] { Run(); }) {}
  ~CQorvWebServerTicker() {
    {
      std::lock_guard<std::mutex> hold(m_mutex);
      m_stop = true;
    }
    m_wake.notify_all();
    m_thread.join();
  }
  CQorvWebServerTicker(const CQorvWebServerTicker&) = delete;
  CQorvWebServerTicker& operator=(const CQorvWebServerTicker&) = delete;

private:
  void Run() {
    std::unique_lock<std::mutex> hold(m_mutex);
    while (!m_stop) {
      m_wake.wait_for(hold, std::chrono::seconds(1));
      if (m_stop) {
        break;
      }
      hold.unlock();
      m_server->Tick();
      hold.lock();
    }
  }

  CQorvWebServer* m_server;
  std::mutex m_mutex;
  std::condition_variable m_wake;
  bool m_stop = false;
  std::thread m_thread;
};

namespace {

constexpr char16_t kAccessLogFields[] = u"date time c-ip c-port s-port cs-method cs-uri sc-status";

// The working buffer of the calling thread: the bytes of the connection it
// serves now (a connection's own buffer keeps only what is left over).
CQorvByteQueue& ThreadBuffer() {
  thread_local CQorvByteQueue buffer;
  return buffer;
}

// Whether a comma-separated header value names the word (any case).
bool HeaderListHas(const std::u16string& value, std::u16string_view word) {
  size_t start = 0;
  while (start <= value.size()) {
    size_t end = value.find(u',', start);
    if (end == std::u16string::npos) end = value.size();
    std::u16string item = QorvTrimControls(value.substr(start, end - start));
    if (QorvHttpEqualsIgnoreCase(item, word)) {
      return true;
    }
    start = end + 1;
  }
  return false;
}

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

// The text of a line that ReadLine took whole: the bytes before its line
// break (a line feed, or CR LF, whose LF ReadLine gave as a NUL). A CR
// before that is no part of the break: the line's checks refuse it.
void LineText(const char* buffer, int32_t count, std::u16string& out) {
  int32_t length = count;
  if (length > 0 && buffer[length - 1] == '\n') {
    --length;
  } else if (length > 1 && buffer[length - 1] == 0 && buffer[length - 2] == '\r') {
    length -= 2;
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

// Where the colon of a header line (or of a chunk's trailer line) is: the
// line is a name (a token, nothing between it and the colon), a colon and a
// value without control characters (the tab aside). Anything else, a folded
// line (one that begins with a blank) included, gives npos: it is refused,
// so that no reader behind or before this one can take it another way.
size_t FieldLineColon(const std::u16string& text) {
  for (char16_t c : text) {
    if ((c < 32 && c != u'\t') || c == 127) {
      return std::u16string::npos;
    }
  }
  const size_t colon = text.find(u':');
  if (colon == std::u16string::npos || colon == 0) {
    return std::u16string::npos;
  }
  for (size_t i = 0; i < colon; ++i) {
    if (!QorvHttpIsTokenChar(text[i])) {
      return std::u16string::npos;
    }
  }
  return colon;
}

// Whether ReadLine took a whole line (it ended in a line feed).
bool LineEnded(const char* buffer, int32_t count) {
  return count > 0 && (buffer[count - 1] == '\n' ||
                       (count >= 2 && buffer[count - 1] == 0 && buffer[count - 2] == '\r'));
}

// Whether the open file now ends at or before `offset` (it shrank since it
// was opened), so that nothing more can be sent of it.
bool FileEndedBefore(int file, int64_t offset) {
  struct stat info {};
  return fstat(file, &info) != 0 || static_cast<int64_t>(info.st_size) <= offset;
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
    case 505: return "HTTP Version Not Supported";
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
      m_fileCache(new CQorvStaticFileCache()),
      m_ticker(new CQorvWebServerTicker(this)),
      m_templateCache(new CQorvStaticFileCache()) {
  m_dynamicPageFolder.SetText(u"/");
}

CQorvWebServer::~CQorvWebServer() {
  m_ticker.reset();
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

int64_t CQorvWebServer::MaxBodyBytes(const CQorvHttpRequest&) { return m_maxRequestSize.load(); }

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
    ok = library->m_Listen(port, nullptr, WebServerReadCallback, WebServerDisconnectCallback) !=
         0;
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
  m_fileCache->Clear();
  m_templateCache->Clear();
  m_accessLog.Flush();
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
  if (reason == nullptr || library == nullptr || library->m_WriteBuffers == nullptr) {
    return;
  }
  std::string body = std::to_string(status) + " " + reason + "\n";
  std::string text = "HTTP/1.1 " + std::to_string(status) + " " + reason +
                     "\r\nContent-Type: text/plain\r\nContent-Length: " +
                     std::to_string(body.size()) +
                     "\r\nX-Content-Type-Options: nosniff\r\nX-Frame-Options: DENY" +
                     (status == 503 ? "\r\nRetry-After: " + std::to_string(kRetryAfterSeconds)
                                    : std::string()) +
                     "\r\nConnection: close\r\n\r\n" + body;
  QorvWriteBuffer piece{text.data(), static_cast<int32_t>(text.size())};
  library->m_WriteBuffers(connection, &piece, 1, nullptr, 1000);
}

void CQorvWebServer::CloseConnection(int32_t connection) {
  m_connections.Remove(connection);
  CQorvDllNetServer* library = g_QorvDllNetServer;
  if (library != nullptr && library->m_Disconnect != nullptr) {
    library->m_Disconnect(connection);
  }
}

void CQorvWebServer::OnClientDisconnect(int32_t connection) { m_connections.Remove(connection); }

void CQorvWebServer::Tick() {
  m_accessLog.Flush();
  const uint64_t now = QorvMonotonicMs();
  const auto headTimeout = static_cast<uint64_t>(std::max(0, m_headTimeoutMs.load()));
  const auto idleTimeout = static_cast<uint64_t>(std::max(1, m_readTimeoutMs.load()));
  CQorvBodyPace pace;
  pace.windowMs = static_cast<uint64_t>(std::max(0, m_bodyWindowMs.load()));
  pace.windowBytes =
      static_cast<uint64_t>(std::max(0, m_minBodyRate.load())) * pace.windowMs / 1000;
  CQorvDllNetServer* library = g_QorvDllNetServer;
  for (CQorvOverdueConnection& overdue :
       m_connections.TakeOverdue(now, headTimeout, idleTimeout, pace)) {
    const int32_t connection = overdue.id;
    if (overdue.kind == CQorvOverdueConnection::kReply) {
      // A response the client did not take in its time: logged as one that
      // could not be sent, and the connection closed.
      const CQorvPendingReply& reply = *overdue.reply;
      WriteAccessLog(reply.address, reply.clientPort, reply.serverPort, reply.method, reply.url,
                     500);
      CloseConnection(connection);
      continue;
    }
    // A head that stopped coming (408) or a body that did not come in its
    // time or at its pace (400): answered and logged, then closed.
    const int32_t status = overdue.kind == CQorvOverdueConnection::kHead ? 408 : 400;
    if (library != nullptr) {
      WriteAccessLog(FromUtf8(library->GetRemoteAddressText(connection)),
                     library->GetRemotePort(connection), library->GetLocalPort(connection), u"",
                     u"", status);
    }
    SendErrorStatus(connection, status);
    CloseConnection(connection);
  }
}

void CQorvWebServer::OnClientRead(int32_t connection) {
  int32_t active = m_activeRequests.fetch_add(1) + 1;
  ActiveGuard guard{m_activeRequests};
  CQorvDllNetServer* library = g_QorvDllNetServer;
  if (library == nullptr || library->m_Disconnect == nullptr ||
      library->m_ReadAvailable == nullptr) {
    return;
  }
  if (m_stop.load() != 0) {
    CloseConnection(connection);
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
    CloseConnection(connection);
    return;
  }
  CQorvWebConnection* state = m_connections.Begin(connection);
  if (state == nullptr) {
    return;  // another callback or the timer has it
  }
  // A response the client has not taken whole goes on first (the library
  // calls back when the connection can take more); the next request is
  // read only once it has gone.
  if ((!state->reply || SendReply(connection, *state)) && !state->reply) {
    ReadAndServe(connection, *state);
  }
  m_connections.End(connection, state);
}

void CQorvWebServer::ReadAndServe(int32_t connection, CQorvWebConnection& state) {
  CQorvDllNetServer* library = g_QorvDllNetServer;
  constexpr int32_t kPiece = CQorvBufferedConnectionHttpSource::kReadPiece;
  // Pieces read at most in one callback while they keep coming whole.
  constexpr int kReadRounds = 16;
  // A request that waits for the rest of its bytes grows in the
  // connection's own buffer; otherwise what arrives goes into the thread's
  // buffer, and only what is left over is kept.
  LearnAddress(connection, state);
  const bool own = !state.pending.Empty();
  CQorvByteQueue& bytes = own ? state.pending : ThreadBuffer();
  if (!own) {
    bytes.Clear();
  }
  size_t got = 0;
  for (int round = 0; round < kReadRounds; ++round) {
    // An awaited body is read into the room reserved for it, not past it
    // (what follows it is read once it has been served).
    int32_t want = kPiece;
    if (state.reservedBytes > bytes.Size()) {
      want = static_cast<int32_t>(
          std::min<uint64_t>(static_cast<uint64_t>(kPiece), state.reservedBytes - bytes.Size()));
    }
    char* room = bytes.Room(static_cast<size_t>(want));
    if (room == nullptr) {
      bytes.Clear();
      CloseConnection(connection);
      return;
    }
    int32_t piece = library->m_ReadAvailable(connection, room, want, nullptr, 0);
    if (piece <= 0) {
      break;
    }
    bytes.Added(static_cast<size_t>(piece));
    got += static_cast<size_t>(piece);
    if (piece < want) {
      break;
    }
  }
  if (got > 0) {
    state.lastByteMs = QorvMonotonicMs();
    if (state.headStartMs == 0) {
      state.headStartMs = state.lastByteMs;
    }
  }
  bool open = ServeBuffered(connection, state, bytes);
  // An awaited body's buffer has the room reserved for it, whole.
  const uint64_t reserved = open ? state.reservedBytes : 0;
  if (own) {
    if (bytes.Empty()) {
      bytes.Release();
    } else if (open && reserved == 0 && bytes.Capacity() > 4 * static_cast<size_t>(kPiece) &&
               bytes.Size() < bytes.Capacity() / 4 && !bytes.Assign(bytes.Data(), bytes.Size())) {
      CloseConnection(connection);  // memory short
    } else if (reserved > 0 && !bytes.Reserve(reserved)) {
      CloseConnection(connection);
    }
    return;
  }
  if (open && !bytes.Empty() &&
      !(state.pending.Assign(bytes.Data(), bytes.Size()) && state.pending.Reserve(reserved))) {
    CloseConnection(connection);
  }
  bytes.Clear();
  if (bytes.Capacity() > 4 * static_cast<size_t>(kPiece)) {
    bytes.Release();  // a large head or body: give the memory back
  }
}

bool CQorvWebServer::ServeBuffered(int32_t connection, CQorvWebConnection& state,
                                   CQorvByteQueue& bytes) {
  // The longest head that is waited for: beyond it the reader refuses it.
  const size_t headLimit = static_cast<size_t>(std::max(0, m_maxHeaderBytes.load())) + 8192;
  for (;;) {
    if (state.headEnd == 0) {
      // Empty lines between requests are passed over.
      size_t blank = 0;
      while (blank < bytes.Size() &&
             (bytes.Data()[blank] == '\r' || bytes.Data()[blank] == '\n')) {
        ++blank;
      }
      if (blank > 0) {
        bytes.Take(blank);
        state.scanned = 0;
      }
      if (bytes.Empty()) {
        state.scanned = 0;
        state.headStartMs = 0;  // nothing of a next request yet
        return true;
      }
      if (state.headStartMs == 0) {
        state.headStartMs = QorvMonotonicMs();
      }
      size_t end = QorvHttpHeadEnd(bytes.Data(), bytes.Size(), state.scanned);
      if (end == 0 && bytes.Size() < headLimit) {
        // Part of a head: kept until more comes, within the head time-out.
        uint64_t timeout = static_cast<uint64_t>(std::max(0, m_headTimeoutMs.load()));
        if (QorvMonotonicMs() - state.headStartMs <= timeout) {
          return true;
        }
      }
      if (end != 0) {
        state.headEnd = end;
        state.framing = QorvHttpBodyFraming(bytes.Data(), end,
                                            static_cast<uint64_t>(m_maxRequestSize.load()));
        state.chunks = CQorvChunkScan();
        state.chunks.at = end;
        state.continueSent = false;
      }
    }
    if (state.headEnd != 0) {
      const BodyWait wait = AwaitBody(connection, state, bytes);
      if (wait == BodyWait::kWaits) {
        return true;
      }
      if (wait == BodyWait::kRefused) {
        return false;
      }
    }
    if (!ServeOne(connection, state, bytes)) {
      return false;
    }
    if (state.reply) {
      return true;  // the rest of the response goes first
    }
  }
}

CQorvWebServer::BodyWait CQorvWebServer::AwaitBody(int32_t connection,
                                                   CQorvWebConnection& state,
                                                   const CQorvByteQueue& bytes) {
  const uint64_t requestMax = static_cast<uint64_t>(std::max(0, m_maxRequestSize.load()));
  uint64_t announced = 0;
  switch (state.framing.kind) {
    case CQorvBodyFraming::kLength:
      if (bytes.Size() - state.headEnd >= state.framing.length) {
        return BodyWait::kReadNow;  // the reader applies the page's bound
      }
      announced = state.framing.length;
      break;
    case CQorvBodyFraming::kChunked:
      if (QorvHttpChunksWhole(
              bytes.Data(), bytes.Size(), state.chunks,
              state.bodyLimit >= 0 ? static_cast<uint64_t>(state.bodyLimit) : requestMax,
              static_cast<size_t>(std::max(0, m_maxHeaderBytes.load())))) {
        return BodyWait::kReadNow;
      }
      announced = state.chunks.announced;
      break;
    default:
      return BodyWait::kReadNow;
  }
  if (state.bodyLimit < 0) {
    // The body is to be awaited: first its page's bound, then room among
    // the held bytes, both before any of it is read past what came with
    // the head.
    CQorvHttpRequest request;
    state.bodyLimit = BodyLimitOfHead(bytes.Data(), state.headEnd, request);
    if (state.bodyLimit < 0) {
      return BodyWait::kReadNow;  // the reader answers what the head is
    }
    int32_t refusal = 0;
    if (announced > static_cast<uint64_t>(state.bodyLimit)) {
      refusal = 413;
    } else {
      // A body of known length holds its length; chunks may come up to
      // the page's bound.
      const uint64_t body = state.framing.kind == CQorvBodyFraming::kLength
                                ? announced
                                : static_cast<uint64_t>(state.bodyLimit);
      const auto most = static_cast<uint64_t>(std::max<int64_t>(0, m_maxHeldRequestBytes.load()));
      CQorvHeldBytesBounds bounds;
      bounds.total = most;
      bounds.perAddress = most / 4;
      if (!m_connections.Reserve(state, state.headEnd + body, bounds)) {
        refusal = 503;
      }
    }
    if (refusal != 0) {
      WriteAccessLog(state.address, state.clientPort, state.serverPort, request.m_method,
                     request.m_url, refusal);
      SendErrorStatus(connection, refusal);
      CloseConnection(connection);
      return BodyWait::kRefused;
    }
    // The body's first window begins.
    state.windowStartMs = QorvMonotonicMs();
    state.windowStartBytes = bytes.Size();
  }
  // The body's time: the head time-out from the request's first byte, plus
  // its length (what the chunks announced so far) at the minimum rate.
  const uint64_t rate = static_cast<uint64_t>(std::max(1, m_minBodyRate.load()));
  state.bodyDueMs = state.headStartMs +
                    static_cast<uint64_t>(std::max(0, m_headTimeoutMs.load())) +
                    announced * 1000 / rate;
  if (state.framing.expectsContinue && !state.continueSent) {
    CQorvDllNetServer* library = g_QorvDllNetServer;
    static const char kContinue[] = "HTTP/1.1 100 Continue\r\n\r\n";
    QorvWriteBuffer piece{kContinue, static_cast<int32_t>(sizeof kContinue - 1)};
    if (library != nullptr && library->m_WriteBuffers != nullptr) {
      library->m_WriteBuffers(connection, &piece, 1, nullptr, 1000);
    }
    state.continueSent = true;
  }
  return BodyWait::kWaits;
}

int64_t CQorvWebServer::BodyLimitOfHead(const char* head, size_t size,
                                        CQorvHttpRequest& request) {
  request.m_utf8 = m_utf8.load() != 0;
  std::u16string text;
  bool requestLine = true;
  for (size_t at = 0; at < size;) {
    const void* feed = std::memchr(head + at, '\n', size - at);
    const size_t end = feed != nullptr ? static_cast<size_t>(static_cast<const char*>(feed) - head)
                                       : size;
    LineText(head + at, static_cast<int32_t>(end - at), text);
    at = end + 1;
    if (requestLine) {
      int32_t status = 0;
      if (text.empty()) {
        continue;  // empty lines before the request line
      }
      if (!request.ParseRequestLine(text, status)) {
        return -1;
      }
      requestLine = false;
      continue;
    }
    if (text.empty()) {
      break;
    }
    request.ParseHeaderLine(text);
  }
  if (requestLine) {
    return -1;
  }
  return PageBodyBound(request);
}

int64_t CQorvWebServer::PageBodyBound(const CQorvHttpRequest& request) {
  return std::clamp<int64_t>(MaxBodyBytes(request), 0, m_maxRequestSize.load());
}

void CQorvWebServer::LearnAddress(int32_t connection, CQorvWebConnection& state) {
  if (state.addressKnown) {
    return;
  }
  CQorvDllNetServer* library = g_QorvDllNetServer;
  state.address = FromUtf8(library->GetRemoteAddressText(connection));
  state.clientPort = library->GetRemotePort(connection);
  state.serverPort = library->GetLocalPort(connection);
  state.addressKnown = true;
}

bool CQorvWebServer::ServeOne(int32_t connection, CQorvWebConnection& state,
                              CQorvByteQueue& bytes) {
  std::unique_ptr<CQorvHttpRequest> request(new (std::nothrow) CQorvHttpRequest());
  std::unique_ptr<CQorvHttpResponse> response(new (std::nothrow) CQorvHttpResponse());
  if (!request || !response) {
    CloseConnection(connection);
    return false;
  }
  request->m_utf8 = m_utf8.load() != 0;
  request->SetRemoteAddress(state.address);
  request->m_clientPort = state.clientPort;
  request->m_serverPort = state.serverPort;
  // The event loop has gathered the request (or its time is up, or it is
  // not one the reader takes): the reader takes the bytes that have come
  // and waits for none, so no worker ever waits for a client. A body that
  // has come whole needs no "100 Continue" any more.
  CQorvBufferedConnectionHttpSource source(connection, bytes, 0, 0, 0);
  source.MarkInterimSent();
  int32_t status = 400;
  bool read = ReadRequestFrom(source, *request, status, *response);
  // The next request's clock starts with its first byte, which may be here.
  state.scanned = 0;
  state.headStartMs = bytes.Empty() ? 0 : QorvMonotonicMs();
  state.headEnd = 0;
  state.framing = CQorvBodyFraming();
  state.bodyDueMs = 0;
  state.bodyLimit = -1;
  state.reservedBytes = 0;
  state.continueSent = false;
  if (!read) {
    WriteAccessLog(request->m_clientAddress, request->m_clientPort, request->m_serverPort,
                   request->m_method, request->m_url, status);
    SendErrorStatus(connection, status);
    CloseConnection(connection);
    return false;
  }
  ++state.requests;
  int32_t most = m_maxRequestsPerConnection.load();
  response->m_keepAlive = response->m_keepAlive && state.requests < most && m_stop.load() == 0;
  response->m_keepAliveMax = std::max(0, most - state.requests);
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
  // The page is made: its session may give way from now on (the visitor
  // may send the next request as soon as this answer arrives).
  request->m_sessionPin.reset();
  if (!StartResponse(state, *request, response)) {
    WriteAccessLog(request->m_clientAddress, request->m_clientPort, request->m_serverPort,
                   request->m_method, request->m_url, 500);
    CloseConnection(connection);
    return false;
  }
  return SendReply(connection, state);
}

bool CQorvWebServer::ReadRequest(int32_t connection, CQorvHttpRequest& request, int32_t& status,
                                 CQorvHttpResponse& response) {
  CQorvDllNetServer* library = g_QorvDllNetServer;
  if (library != nullptr) {
    request.SetRemoteAddress(FromUtf8(library->GetRemoteAddressText(connection)));
    request.m_clientPort = library->GetRemotePort(connection);
    request.m_serverPort = library->GetLocalPort(connection);
  }
  CQorvByteQueue bytes;
  uint64_t deadline =
      QorvMonotonicMs() + static_cast<uint64_t>(std::max(0, m_headTimeoutMs.load()));
  CQorvBufferedConnectionHttpSource source(connection, bytes, deadline, m_readTimeoutMs.load(),
                                           m_minBodyRate.load());
  return ReadRequestFrom(source, request, status, response);
}

bool CQorvWebServer::WantsPersistentConnection(const CQorvHttpRequest& request) {
  if (!request.HasVersionToken()) {
    return false;
  }
  std::u16string connection;
  bool named = request.FindHeaderIgnoreCase(u"Connection", connection);
  if (named && HeaderListHas(connection, u"close")) {
    return false;
  }
  if (request.GetVersion() >= 1.1) {
    return true;
  }
  return named && HeaderListHas(connection, u"keep-alive");
}

bool CQorvWebServer::ReadRequestFrom(CQorvHttpSource& source, CQorvHttpRequest& request,
                                     int32_t& status, CQorvHttpResponse& response) {
  char line[4097];
  std::u16string text;
  // The request line; empty lines before it are skipped (a few). It is
  // read as the server's framing reads it (QorvHttpReadRequestLine), so
  // that a line the framing waits behind for header lines and a body is
  // never taken here without them, and one it does not wait behind is
  // refused: only "method target HTTP/1.x" is taken.
  int32_t got = 0;
  std::string_view bytes;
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
    bytes = std::string_view(line, static_cast<size_t>(got) - 1);  // up to the line feed
    if ((!bytes.empty() && bytes != "\r") || tries >= 4) {
      break;
    }
  }
  CQorvRequestLineWords words;
  status = QorvHttpReadRequestLine(bytes, words);
  if (status != 200) {
    return false;
  }
  LineText(line, got, text);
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
  int32_t hostHeaders = 0;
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
    const size_t colon = FieldLineColon(text);
    if (colon == std::u16string::npos) {
      status = 400;
      return false;
    }
    if (++headerCount > m_maxHeaderCount.load()) {
      status = 431;
      return false;
    }
    std::u16string_view name = std::u16string_view(text).substr(0, colon);
    if (QorvHttpEqualsIgnoreCase(name, u"Host") && ++hostHeaders > 1) {
      status = 400;  // two Host lines
      return false;
    }
    request.ParseHeaderLine(text);
    if (QorvHttpEqualsIgnoreCase(name, u"Content-Length")) {
      std::u16string value = Trimmed(text.substr(colon + 1));
      if (lengthHeaders > 0 && value != lengthText) {
        status = 400;  // two different lengths
        return false;
      }
      lengthText = value;
      ++lengthHeaders;
    }
  }
  // A request of HTTP/1.1 names its host.
  if (hostHeaders == 0 && request.HasVersionToken() && request.GetVersion() >= 1.1) {
    status = 400;
    return false;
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
  // The body's bound is its page's, asked only of a request with a body.
  const int64_t maxSize = chunked || length > 0 ? PageBodyBound(request) : 0;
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
      uint64_t size = 0;
      if (got < 1 || !ParseChunkSizeLine(piece, got, size)) {
        status = 400;
        return false;
      }
      if (size == 0) {
        break;
      }
      if (size > static_cast<uint64_t>(maxSize) - body.size()) {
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
      // The data ends with CR LF exactly.
      got = source.ReadLine(piece, 3);
      if (got != 2 || piece[0] != '\r' || piece[1] != 0) {
        status = 400;
        return false;
      }
    }
    // Trailer lines up to the empty line: header lines in form, counted
    // with the header lines against their bounds (bytes and lines).
    for (;;) {
      got = source.ReadLine(piece, 4096);
      headerBytes += got;
      if (got < 1 || !LineEnded(piece, got) || HoldsNul(piece, got) ||
          headerBytes > m_maxHeaderBytes.load()) {
        status = 400;
        return false;
      }
      LineText(piece, got, text);
      if (text.empty()) {
        break;
      }
      if (FieldLineColon(text) == std::u16string::npos ||
          ++headerCount > m_maxHeaderCount.load()) {
        status = 400;
        return false;
      }
    }
    if (!body.empty()) {
      int32_t size = static_cast<int32_t>(body.size());
      CQorvMemoryHttpSource memory(std::move(body));
      bool read = request.m_boundary.empty() ? ReadFormBodyFrom(memory, request, size)
                                             : ReadMultipartBodyFrom(memory, request, size);
      if (!read) {
        status = request.IsBodyOverLimit() ? 413 : 400;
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
      status = request.IsBodyOverLimit() ? 413 : 400;
      return false;
    }
  }
  if (IsDynamicPage(request) && !BindSession(request, response, status)) {
    return false;
  }
  response.m_server = m_serverName.GetText();
  response.m_keepAlive = WantsPersistentConnection(request);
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
  // The bound session is pinned while the request runs, and the request
  // counts as one of its uses.
  if (!id.empty()) {
    std::unique_ptr<CQorvWebSessionData> copy(CreateSessionData());
    CQorvWebSessionPin pin = copy ? m_sessions->Use(id) : nullptr;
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
  if (!session) {
    status = 503;
    return false;
  }
  // An id no longer stored that comes with its token was given by this
  // site to this browser (the session gave way for room, or the server
  // started again): the browser gets a guest's session under it again, so
  // the form it posts is served. Any other id gets a new one.
  std::u16string token;
  request.GetParam(kQorvSessionTokenParam, token);
  const bool issued = !id.empty() && QorvIsFormTokenOf(id, token);
  if (issued ? !session->TakeIssuedId(ToUtf8(id)) : !session->NewId()) {
    status = 503;
    return false;
  }
  session->m_timeout = m_sessionTimeout.load();
  std::u16string address;
  request.GetRemoteAddress(address);
  session->m_address = ToUtf8(address);
  std::u16string newId = session->GetIdText();
  CQorvWebSessionPin pin =
      issued ? m_sessions->AddOrUse(session.get()) : m_sessions->AddPinned(session.get());
  if (!pin) {
    status = 503;
    return false;
  }
  if (pin.get() == session.get()) {
    session.release();
  }
  request.m_sessionPin = std::move(pin);
  if (!issued) {
    response.SetSessionId(newId);
    request.SetSessionId(newId);
  }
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

bool CQorvWebServer::StartResponse(CQorvWebConnection& state, CQorvHttpRequest& request,
                                   std::unique_ptr<CQorvHttpResponse>& held) {
  CQorvHttpResponse& response = *held;
  CQorvDllNetServer* library = g_QorvDllNetServer;
  if (library == nullptr || library->m_WriteBuffers == nullptr ||
      library->m_SendFileRange == nullptr) {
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
  bool sendBody = withBody && response.GetBodySize() > 0 && !request.IsHead();
  // A file body leaves from the descriptor it was opened on, after the
  // header: exactly the length the header announced (a file that shrank
  // ends the connection short of it).
  int file = -1;
  int64_t fileLength = 0;
  if (sendBody && response.m_bodyIsFile) {
    file = response.GetBodyFile();
    fileLength = response.GetBodyFileLength();
    if (file < 0) {
      return false;
    }
  }
  std::unique_ptr<CQorvPendingReply> reply(new (std::nothrow) CQorvPendingReply());
  if (!reply) {
    return false;
  }
  reply->file = file;
  reply->fileSize = file >= 0 ? fileLength : 0;
  try {
    reply->head.assign(reinterpret_cast<const char*>(header.data), header.size);
    reply->address = request.m_clientAddress;
    reply->method = request.m_method;
    reply->url = request.m_url;
  } catch (const std::bad_alloc&) {
    return false;
  }
  if (sendBody && !response.m_bodyIsFile) {
    reply->body = reinterpret_cast<const char*>(response.GetBodyData());
    reply->bodySize = response.GetBodySize();
  }
  // However slowly the client takes it, the response has the read time-out
  // plus its length at the minimum rate; and a client that takes nothing
  // for the read time-out is given up (the timer closes it).
  const int64_t idle = std::max(1, m_readTimeoutMs.load());
  const int64_t rate = std::max(1, m_minResponseRate.load());
  const int64_t length = static_cast<int64_t>(reply->head.size()) + reply->bodySize + reply->fileSize;
  reply->lastProgressMs = QorvMonotonicMs();
  reply->deadlineMs = reply->lastProgressMs + static_cast<uint64_t>(idle + length * 1000 / rate);
  reply->keepAlive = response.m_keepAlive;
  reply->status = response.m_status;
  reply->clientPort = request.m_clientPort;
  reply->serverPort = request.m_serverPort;
  reply->response = std::move(held);
  state.reply = std::move(reply);
  return true;
}

bool CQorvWebServer::SendReply(int32_t connection, CQorvWebConnection& state) {
  CQorvDllNetServer* library = g_QorvDllNetServer;
  CQorvPendingReply& reply = *state.reply;
  // Each write looks once (a time-out of 0): what the connection does not
  // take now waits, and the library calls back when it can take more.
  bool sent = library != nullptr;
  while (sent && !reply.Done()) {
    int64_t more = 0;
    if (reply.headSent < reply.head.size() || reply.bodySent < reply.bodySize) {
      QorvWriteBuffer pieces[2] = {
          {reply.head.data() + reply.headSent,
           static_cast<int32_t>(reply.head.size() - reply.headSent)},
          {reply.body + reply.bodySent, static_cast<int32_t>(reply.bodySize - reply.bodySent)}};
      more = library->m_WriteBuffers(connection, pieces, 2, nullptr, 0);
      const int64_t toHead = std::min<int64_t>(std::max<int64_t>(more, 0), pieces[0].size);
      reply.headSent += static_cast<size_t>(toHead);
      reply.bodySent += std::max<int64_t>(more, 0) - toHead;
    } else {
      more = library->m_SendFileRange(connection, reply.file, reply.fileSent,
                                      reply.fileSize - reply.fileSent, nullptr, 0);
      reply.fileSent += std::max<int64_t>(more, 0);
    }
    if (more <= 0) {
      if (library->m_Connected != nullptr && library->m_Connected(connection) == 0) {
        sent = false;  // the client has gone
        break;
      }
      if (reply.fileSent < reply.fileSize && FileEndedBefore(reply.file, reply.fileSent)) {
        // The file shrank since it was opened: the length announced cannot
        // be kept, so the connection ends short of it.
        sent = false;
        break;
      }
      return true;  // the connection is full: the rest waits for room
    }
    reply.lastProgressMs = QorvMonotonicMs();
  }
  std::unique_ptr<CQorvPendingReply> done = std::move(state.reply);
  WriteAccessLog(done->address, done->clientPort, done->serverPort, done->method, done->url,
                 sent ? done->status : 500);
  if (!sent || !done->keepAlive || m_stop.load() != 0) {
    CloseConnection(connection);
    return false;
  }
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

extern "C" void WebServerDisconnectCallback(int32_t connection) {
  CQorvWebServer* server = g_WebServer.load();
  if (server != nullptr) {
    server->OnClientDisconnect(connection);
  }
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
