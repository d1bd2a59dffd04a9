// CQorvWebServer: the HTTP/1.x server on top of the TCP server library
// (reached through g_QorvDllNetServer). The library calls
// WebServerReadCallback on one of its workers when a connection has data;
// there the server reads one request, binds the visitor's session, lets the
// handler (the virtual OnRequest of the front end's subclass) fill the
// response, sends it and writes one access-log line. Static files are
// served by the virtual HandleFileRequest, confined to the web root and the
// user root folder.
//
// Connections: a request may follow another on the same connection
// (persistent by default for HTTP/1.1, on request for 1.0, at most
// kMaxRequestsPerConnection in all). What arrives is read in large pieces
// into a buffer kept per connection; bytes past one request stay there for
// the next. No worker waits for a slow client: a callback that finds only
// part of a request, head or body, keeps it and returns (a head that asks
// for "100 Continue" gets it then); a response is sent as far as the
// connection takes it at once, and the rest waits with the connection,
// which the library serves again when it can take more (the connection's
// next request is not read until the response has gone). The server's
// timer closes the connection when the head has not come whole within the
// head time-out (408), the body not within its time or its pace (400), or
// the response has not gone within its time. The request reader runs only
// once the event loop has gathered the whole request (or given up on it):
// it takes the bytes that have come and never waits for more, so no worker
// ever waits for a client.
//
// A body is awaited only while its bytes fit the held-bytes bounds: every
// awaited body counts its whole announced length (a chunked one its page's
// bound) from its head on, all of them together at most the held-bytes
// bound and those of one client address at most a quarter of it; a body
// that does not fit is refused at once (503 with Retry-After, the
// connection closed), unread.
//
// Limits: at most 512 requests at once; a request line of at most 4095
// bytes (414 beyond), header lines of at most 4095 bytes, at most 100 of
// them and 65536 header bytes in all (431 beyond); a body of at most its
// page's bound (MaxBodyBytes, never above the maximum request size),
// checked before any of it is read (413), of at most kMaxFormFields fields
// or kMaxMultipartParts parts (413); the request head must arrive within
// the head time-out, and the body within the head time-out plus its length
// at the minimum rate, every body window bringing the minimum rate's bytes
// of it (or the rest), and never the read time-out without a byte. A
// response must leave within the read time-out plus its length at the
// minimum rate, however slowly the client reads. A request that cannot be
// read gets its status and the connection is closed.
//
// The access log is written to its file at least once a second.
//
// Every response carries X-Content-Type-Options: nosniff and
// X-Frame-Options: DENY.
//
// One object exists per process (g_WebServer); the front end makes it as
// its own subclass, starts it and frees it with FreeWebServer.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <string>

#include "foundation/array.h"
#include "foundation/keyvalue.h"
#include "foundation/locks.h"
#include "foundation/log.h"
#include "foundation/strings.h"
#include "webserver/http/http_request.h"
#include "webserver/http/http_response.h"
#include "webserver/http/http_source.h"
#include "webserver/http/page_links.h"
#include "webserver/http/web_connections.h"
#include "webserver/http/web_file_cache.h"
#include "webserver/http/web_session.h"

class CQorvWebServerTicker;

class CQorvWebServer {
public:
  CQorvWebServer();

  // ---- virtual operations, in this order ----
  // The plain message page: the message is text (HTML-encoded here, its
  // line breaks shown as such), then a link back to homeUrl (when not
  // empty), the title and the time. Always true.
  virtual bool ShowMessagePage(const std::u16string& homeUrl, CQorvHttpResponse& response,
                               const std::u16string& message, int32_t status);
  virtual CQorvWebSessionData* CreateSessionData();
  // The base returns false.
  virtual bool OnRequest(CQorvHttpRequest& request, CQorvHttpResponse& response,
                         std::u16string& message);
  // The base does nothing and returns true.
  virtual bool OnPageNotFound(CQorvHttpRequest& request, CQorvHttpResponse& response,
                              std::u16string& message);
  virtual bool HandleFileRequest(CQorvHttpRequest& request, CQorvHttpResponse& response,
                                 std::u16string& message);
  virtual ~CQorvWebServer();
  // Whether the request goes to a page that has a session: the base says
  // so when the request's URL folder equals the dynamic page folder; the
  // front end answers from its page table, so static files neither create
  // nor touch sessions.
  virtual bool IsDynamicPage(const CQorvHttpRequest& request);
  // The most bytes the request's body may have, asked once its head has
  // been read (request line and header lines: its page and its cookies are
  // known) and before any of its body is; a longer body is refused with
  // 413. The base allows the maximum request size; the front end allows
  // each page what its forms take. Never above the maximum request size.
  virtual int64_t MaxBodyBytes(const CQorvHttpRequest& request);

  CQorvWebServer(const CQorvWebServer&) = delete;
  CQorvWebServer& operator=(const CQorvWebServer&) = delete;

  // ---- life ----
  bool Start(int32_t port, const std::u16string& serverName, const std::u16string& title,
             const std::u16string& version, const std::u16string& webRoot,
             const std::u16string& userRootDir, bool writeLog,
             const std::u16string& accessLogPath, const std::u16string& dynamicPageFolder);
  bool Stop();
  void WaitIdle();

  // ---- requests (on the connection's thread) ----
  void OnClientRead(int32_t connection);
  // The library's word that the connection has closed.
  void OnClientDisconnect(int32_t connection);
  // One request of a connection that keeps no bytes between requests.
  bool ReadRequest(int32_t connection, CQorvHttpRequest& request, int32_t& status,
                   CQorvHttpResponse& response);
  // The request read from any source (the connection's addresses already
  // set on the request); status as ReadRequest gives it.
  bool ReadRequestFrom(CQorvHttpSource& source, CQorvHttpRequest& request, int32_t& status,
                       CQorvHttpResponse& response);
  // Whether the client asks to keep the connection after the response:
  // HTTP/1.1 unless "Connection" names close, HTTP/1.0 when it names
  // keep-alive.
  static bool WantsPersistentConnection(const CQorvHttpRequest& request);
  // Starts the response to the request (a 304 when the client's copy is
  // current): it is kept in state.reply with its deadline (the response
  // object moves there), and SendReply sends it. False when it cannot be
  // sent (its file cannot be opened, memory is short).
  bool StartResponse(CQorvWebConnection& state, CQorvHttpRequest& request,
                     std::unique_ptr<CQorvHttpResponse>& response);
  void WriteAccessLog(const std::u16string& clientAddress, int32_t clientPort,
                      int32_t serverPort, const std::u16string& method,
                      const std::u16string& url, int32_t status);

  // ---- bodies ----
  bool ReadFormBody(int32_t connection, CQorvHttpRequest& request, int32_t length);
  bool ReadMultipartBody(int32_t connection, CQorvHttpRequest& request, int32_t length);
  static bool ReadFormBodyFrom(CQorvHttpSource& source, CQorvHttpRequest& request,
                               int32_t length);
  // True only when the closing delimiter was read and the body has exactly
  // length bytes.
  static bool ReadMultipartBodyFrom(CQorvHttpSource& source, CQorvHttpRequest& request,
                                    int32_t length);
  static bool IsBoundaryLine(const std::u16string& line, const std::u16string& pattern);
  // The size on a chunk's size line (the line as ReadLine took it): hex
  // digits only, then chunk extensions (";" a name, "=" and a token or a
  // quoted string; blanks only before ";" and around "="), then CR LF.
  // False for anything else. A size past 64 bits reads as UINT64_MAX.
  static bool ParseChunkSizeLine(const char* line, int32_t count, uint64_t& size);

  // ---- files ----
  // The page template of the web root as the body (its text, read as
  // UTF-8 when utf8 is set, else its bytes). A template read as UTF-8 is
  // kept converted in the template cache and served from there while the
  // file its path names is unchanged (the file cache's rule: device, inode,
  // size, modification and change times); a change is seen at the next
  // request.
  bool SendFile(bool utf8, bool lastModifiedNow, std::u16string& message,
                CQorvHttpResponse& response, const std::u16string& relativePath);
  bool GetContentType(const std::u16string& path, CQorvHttpResponse& response);
  // Loads the content-type table (Start loads ContentTypes.txt from the
  // program folder); false when the file cannot be read.
  bool LoadContentTypes(const std::u16string& path);

  // ---- page pieces ----
  void BuildPageLinks(const CQorvHttpRequest& request, const std::u16string& extraQuery,
                      int32_t currentPage, int32_t pageCount, int32_t window,
                      std::u16string& out);
  void BuildLinkList(bool showActive, const CQorvArray<CQorvWebLink*>& links,
                     std::u16string& out);

  // ---- sessions ----
  CQorvWebSessionContainer& GetSessions() { return *m_sessions; }
  // A new id and token for the request's session (login, logout): the
  // caller's copy gets them, the stored session moves to the new id, and
  // the response sets the new cookie; the request answers with the new id
  // from now on. False with the container's message.
  bool RenewSession(CQorvHttpRequest& request, CQorvHttpResponse& response,
                    CQorvWebSessionData& session, std::u16string& message);
  // True when the request carries the session's token (kQorvSessionTokenParam).
  static bool CheckSessionToken(const CQorvHttpRequest& request,
                                const CQorvWebSessionData& session);

  // ---- getters and settings ----
  void GetDynamicPageFolder(std::u16string& out) { out = m_dynamicPageFolder.GetText(); }
  void GetWebRoot(std::u16string& out) { out = m_webRoot.GetText(); }
  void GetUserRootDir(std::u16string& out) { out = m_userRootDir.GetText(); }
  void GetServerName(std::u16string& out) { out = m_serverName.GetText(); }
  void GetTitle(std::u16string& out) { out = m_title.GetText(); }
  void SetTitle(const std::u16string& title) { m_title.SetText(title); }
  int32_t GetKeepAliveTimeout();
  void SetKeepAliveTimeout(int32_t seconds);
  double GetStartTime();
  double GetPeakTime();
  int32_t GetPort();
  int32_t GetActiveRequests() { return m_activeRequests.load(); }
  int32_t GetPeakRequests() { return m_peakRequests.load(); }
  int32_t GetMaxRequestSize() { return m_maxRequestSize.load(); }
  void SetMaxRequestSize(int32_t bytes) { m_maxRequestSize.store(bytes); }
  int32_t GetSessionTimeout() { return m_sessionTimeout.load(); }
  void SetSessionTimeout(int32_t seconds) { m_sessionTimeout.store(seconds); }
  bool IsStopping() { return m_stop.load() != 0; }
  // Limits of a request's head and of the time it may take.
  void SetMaxHeaderBytes(int32_t bytes) { m_maxHeaderBytes.store(bytes); }
  void SetMaxHeaderCount(int32_t count) { m_maxHeaderCount.store(count); }
  void SetReadTimeoutMillis(int32_t ms) { m_readTimeoutMs.store(ms); }
  void SetHeadTimeoutMillis(int32_t ms) { m_headTimeoutMs.store(ms); }
  // Bytes per second a body must at least arrive at (its deadline is the
  // head time-out plus its length at this rate).
  void SetMinBodyRate(int32_t bytesPerSecond) { m_minBodyRate.store(bytesPerSecond); }
  // Bytes per second a response must at least leave at (its deadline is the
  // read time-out plus its length at this rate).
  void SetMinResponseRate(int32_t bytesPerSecond) { m_minResponseRate.store(bytesPerSecond); }
  void SetMaxRequestsPerConnection(int32_t count) { m_maxRequestsPerConnection.store(count); }
  // Bytes the requests that wait for the rest of their body may hold
  // together (those of one client address a quarter of it); a body beyond
  // it is refused with 503.
  void SetMaxHeldRequestBytes(int64_t bytes) { m_maxHeldRequestBytes.store(bytes); }
  // The window over which an awaited body's pace is measured: each brings
  // at least the minimum body rate's bytes for its length, or the rest of
  // the body (0: no window).
  void SetBodyWindowMillis(int32_t ms) { m_bodyWindowMs.store(ms); }
  int32_t GetOpenConnectionStates() { return m_connections.Count(); }
  // The bytes the connections' buffers hold together, an awaited body's
  // reservation counted whole (what the held-bytes bound is kept against).
  uint64_t GetHeldRequestBytes() { return m_connections.HeldBytes(); }
  CQorvStaticFileCache& GetFileCache() { return *m_fileCache; }
  // The page templates' text, each kept as its UTF-16 units' bytes.
  CQorvStaticFileCache& GetTemplateCache() { return *m_templateCache; }
  // The timer's work, once a second: the access log to its file, and the
  // connections whose request head, body or response is overdue closed.
  void Tick();
  static constexpr int32_t kMaxActiveRequests = 512;
  static constexpr int32_t kDefaultMaxRequestsPerConnection = 10000;
  // A form body of more fields (distinct names, the query's included) or a
  // multipart body of more parts is refused with 413.
  static constexpr int32_t kMaxFormFields = 10000;
  static constexpr int32_t kMaxMultipartParts = 1000;
  static constexpr int32_t kStreamAboveBytes = 524288;
  static constexpr int64_t kDefaultMaxHeldRequestBytes = 256ll * 1024 * 1024;
  static constexpr int32_t kDefaultBodyWindowMs = 10000;
  // The seconds a 503 tells the client to wait before it asks again.
  static constexpr int32_t kRetryAfterSeconds = 10;

protected:
  // Writes a short response with the status and closes nothing; used for
  // a request that could not be read. A 503 says when to ask again.
  void SendErrorStatus(int32_t connection, int32_t status);
  // The static file folder + name below the root: every segment a plain
  // name (no "." or "..", backslash or control character), a regular file
  // reached from the root's own descriptor without the system following
  // any link (a link is followed only while it stays inside the root);
  // from the file cache while the file is unchanged. A file too large to
  // keep comes with `file`, the descriptor it was opened on, which the
  // caller closes (else -1). Null when the request names no such file.
  std::shared_ptr<const CQorvStaticFileCache::Entry> FindStaticFile(
      const std::u16string& root, const std::u16string& folder, const std::u16string& name,
      int& file);
  // Reads what has arrived and serves the requests it completes.
  void ReadAndServe(int32_t connection, CQorvWebConnection& state);
  // Serves the requests whose bytes the connection's buffer holds, until
  // one waits for more bytes or a response waits for the client; false
  // when the connection has been closed.
  bool ServeBuffered(int32_t connection, CQorvWebConnection& state, CQorvByteQueue& bytes);
  // What becomes of the request whose head is whole (at the front of
  // bytes) while its body has not come whole.
  enum class BodyWait {
    kReadNow,  // the reader takes it now: its body has come, or there is
               // none, or the reader must answer what the head is
    kWaits,    // it waits for the rest in the event loop ("100 Continue"
               // sent when the head asks for it)
    kRefused   // refused before its body is read (413 past its page's
               // bound, 503 past the held-bytes bounds); the connection
               // is closed
  };
  BodyWait AwaitBody(int32_t connection, CQorvWebConnection& state, const CQorvByteQueue& bytes);
  // The page's bound for the body of the request whose head is the first
  // `size` bytes of `head` (MaxBodyBytes of the head read as the reader
  // reads its request line and header lines into `request`); -1 when the
  // request line cannot be read (the reader answers it).
  int64_t BodyLimitOfHead(const char* head, size_t size, CQorvHttpRequest& request);
  // MaxBodyBytes of the request, kept between 0 and the maximum request
  // size.
  int64_t PageBodyBound(const CQorvHttpRequest& request);
  // The client's address and the two ports, asked of the library once per
  // connection.
  void LearnAddress(int32_t connection, CQorvWebConnection& state);
  // One request of the buffer read and answered; false when the connection
  // was closed. A response the client does not take at once is left in
  // state.reply.
  bool ServeOne(int32_t connection, CQorvWebConnection& state, CQorvByteQueue& bytes);
  // Sends what the connection takes now of state.reply; when it has gone
  // (or failed), writes its log line and forgets it, and closes the
  // connection unless it serves a next request. False when it was closed.
  bool SendReply(int32_t connection, CQorvWebConnection& state);
  // Ends a connection the server gives up: its state forgotten, closed.
  void CloseConnection(int32_t connection);
  bool BindSession(CQorvHttpRequest& request, CQorvHttpResponse& response, int32_t& status);

  // Fields, in this order.
  CQorvSyncWideString m_dynamicPageFolder;
  double m_startTime = 0;
  int32_t m_keepAliveTimeout = 15;
  int32_t m_port = 0;
  CQorvSyncWideString m_webRoot;
  CQorvSyncWideString m_userRootDir;
  CQorvSyncWideString m_serverName;
  CQorvSyncWideString m_title;
  std::atomic<int32_t> m_maxRequestSize{4194304};
  std::atomic<int32_t> m_stop{0};
  std::atomic<int32_t> m_activeRequests{0};
  std::atomic<int32_t> m_peakRequests{0};
  double m_peakTime = 0;
  std::atomic<int32_t> m_sessionTimeout{300};
  std::atomic<int32_t> m_utf8{0};
  CQorvLog m_accessLog;
  CQorvKeyValueContainer m_contentTypes;
  CQorvLock m_contentTypeLock;
  CQorvLock m_timeLock;
  std::unique_ptr<CQorvWebSessionContainer> m_sessions;
  // Limits beyond the ones above.
  std::atomic<int32_t> m_maxHeaderBytes{65536};
  std::atomic<int32_t> m_maxHeaderCount{100};
  std::atomic<int32_t> m_readTimeoutMs{10000};
  std::atomic<int32_t> m_headTimeoutMs{10000};
  std::atomic<int32_t> m_minBodyRate{16384};
  std::atomic<int32_t> m_minResponseRate{16384};
  std::atomic<int32_t> m_maxRequestsPerConnection{kDefaultMaxRequestsPerConnection};
  std::atomic<int64_t> m_maxHeldRequestBytes{kDefaultMaxHeldRequestBytes};
  std::atomic<int32_t> m_bodyWindowMs{kDefaultBodyWindowMs};
  CQorvWebConnections m_connections;
  std::unique_ptr<CQorvStaticFileCache> m_fileCache;
  std::unique_ptr<CQorvWebServerTicker> m_ticker;
  std::unique_ptr<CQorvStaticFileCache> m_templateCache;
};

// The running server object, null when none.
extern std::atomic<CQorvWebServer*> g_WebServer;
// Stops and destroys g_WebServer when set; always true.
bool FreeWebServer();
// The read and disconnect callbacks given to the TCP server library.
extern "C" void WebServerReadCallback(int32_t connection);
extern "C" void WebServerDisconnectCallback(int32_t connection);
