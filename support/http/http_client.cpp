/*
 * Runs an HTTP/1.1 GET or POST over a transport connection id and streams the body into the
 * virtual sink. Request resets the per-request counters and calls Execute. Execute parses the URL,
 * connects, sends the head, reads the response head and picks a body reader by chunked, length or
 * to-close framing; a Location hands over to FollowRedirect, which calls Execute again. When a
 * body stops short, Request repeats Execute with a Range start equal to the bytes received. All
 * readers share m_received and m_expected, which Request judges at the end.
 */
#include "support/http/http_client.h"

#include <cstring>
#include <memory>
#include <new>

#include "foundation/strings.h"
#include "support/http/http_credentials.h"
#include "support/http/http_url.h"
#include "support/http/page_jump.h"

namespace {

// A length-framed body of 20000 bytes is read as pieces of 8192, 8192 and 3616.
constexpr int32_t kPieceSize = 8192;         // bytes asked of one body read
constexpr int32_t kLineBufferSize = 8192;    // a head or chunk-size line: 8191 bytes and a NUL
// A request head longer than this fails before anything is sent.
constexpr size_t kMaxRequestHead = 81920;
constexpr int32_t kMaxResumeFailures = 3;
constexpr int32_t kMaxEmptyChunkLines = 2;   // line ends between chunks

// Another thread may set the flag while a request runs, so it is read with a sequentially
// consistent atomic load.
bool IsCancelled(const int32_t* cancel) {
  return __atomic_load_n(cancel, __ATOMIC_SEQ_CST) != 0;
}

void ReportProgress(QorvHttpProgressCallback progress, int32_t total, int32_t done) {
  if (progress != nullptr) progress(total, done);
}

// Any byte below 0x20, or DEL, counts, so a CR or LF cannot end a header line early and start
// another.
bool HasControlByte(const char* text) {
  for (; *text != '\0'; ++text) {
    const auto c = static_cast<unsigned char>(*text);
    if (c < 0x20 || c == 0x7F) return true;
  }
  return false;
}

// Trims blanks and upper-cases ASCII letters only, so a Location that differs from the URL just in
// letter case or surrounding blanks counts as the same address.
std::string FoldedForComparison(const std::string& url) {
  std::string out(TrimBlanks(url));
  for (auto& c : out) {
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  }
  return out;
}

std::string HostHeader(const std::string& host, int32_t port) {
  if (port == kHttpDefaultPort) return host;
  return host + ":" + std::to_string(port);
}

}  // namespace

CQorvHttpClient::CQorvHttpClient(CQorvHttpTransport& connection, const CQorvHttpLimits& limits)
    : m_connection(connection), m_limits(limits) {}

CQorvHttpClient::~CQorvHttpClient() { Disconnect(); }

bool CQorvHttpClient::BeginBody() { return true; }
bool CQorvHttpClient::HeaderLine(const char*) { return true; }
bool CQorvHttpClient::BodyData(const char*, int32_t) { return true; }
bool CQorvHttpClient::EndBody() { return true; }
int32_t CQorvHttpClient::ReceivedCount() { return m_received; }
std::u16string CQorvHttpClient::GetText() { return std::u16string(); }
const uint8_t* CQorvHttpClient::Data() { return nullptr; }

bool CQorvHttpClient::SetHttpProxy(const char* host, int32_t port, const char* userName,
                                   const char* password) {
  // Everything is cleared first, so any refusal below leaves the client without a proxy.
  m_viaHttpProxy = false;
  m_proxyHost.clear();
  m_proxyCredentials.clear();
  if (host == nullptr || host[0] == '\0' || std::strlen(host) > kHttpMaxHostLength ||
      HasControlByte(host) || port < 1 || port > 65535) {
    return false;
  }
  std::string credentials;
  if (userName != nullptr && !MakeBasicCredentials(userName, password != nullptr ? password : "",
                                                   credentials)) {
    return false;
  }
  m_proxyHost = host;
  m_proxyPort = port;
  m_proxyCredentials = credentials;
  m_viaHttpProxy = true;
  return true;
}

bool CQorvHttpClient::SetCredentials(const char* userName, const char* password) {
  ClearCredentials();
  if (!MakeBasicCredentials(userName, password, m_credentials)) return false;
  m_sendCredentials = true;
  return true;
}

void CQorvHttpClient::ClearCredentials() {
  m_credentials.clear();
  m_sendCredentials = false;
}

bool CQorvHttpClient::SplitUrl(const std::string& url, std::string& host, int32_t& port,
                               std::string& path) {
  return SplitHttpUrl(url, host, port, path);
}

void CQorvHttpClient::Disconnect() {
  if (m_connectionId != 0) {
    m_connection.Disconnect(m_connectionId);
    m_connectionId = 0;
  }
}

bool CQorvHttpClient::ConnectTarget(const std::string& host, int32_t port, bool bypassProxy) {
  // An open connection is reused only when it still reports Connected and points at the same host
  // and port; any other connection is closed first.
  if (m_connectionId != 0) {
    if (m_connection.Connected(m_connectionId) && m_currentHost == host &&
        m_currentPort == port) {
      return true;
    }
    Disconnect();
  }
  // A host over kHttpMaxHostLength is refused before it is stored or a connect is tried.
  if (host.size() > kHttpMaxHostLength) return false;
  m_currentHost = host;
  m_currentPort = port;
  // m_connectCancel stays 0, so the caller's cancel flag cannot cut a connect short; a returned id
  // of zero means the connect failed.
  m_connectionId = m_connection.Connect(host.c_str(), port, bypassProxy, &m_connectCancel);
  return m_connectionId != 0;
}

bool CQorvHttpClient::SendsCredentialsTo(const std::string& host, int32_t port) const {
  // Credentials must be set and not empty, an origin recorded, the host equal to it ignoring ASCII
  // case, and the port the same.
  return m_sendCredentials && !m_credentials.empty() && m_hasOrigin &&
         EqualsIgnoreCaseAscii(host, m_originHost) && port == m_originPort;
}

bool CQorvHttpClient::Request(const std::string& url, const char* boundary,
                              QorvHttpProgressCallback progress, const int32_t* cancel,
                              const char* postData) {
  // m_redirects is reset only here, so redirects followed during resumes count against the same
  // maxRedirects.
  m_expected = 0;
  m_received = 0;
  m_chunked = false;
  m_redirects = 0;
  if (!Execute(url, boundary, progress, cancel, 0, postData)) return false;

  // Resume a body that came short. A resume that brings nothing counts as a
  // failure like a failed exchange, so a server that keeps answering with
  // nothing cannot hold the request in this loop.
  int32_t failures = 0;
  // With 9 bytes announced and 4 received, each pass asks for bytes=4- and the loop goes on while
  // bytes arrive; a first exchange that delivered nothing is not resumed.
  while (m_received < m_expected && m_received > 0 && !IsCancelled(cancel)) {
    Disconnect();
    const int32_t before = m_received;
    const bool ok = Execute(url, boundary, progress, cancel, m_received, postData);
    if (!ok || m_received == before) {
      if (++failures > kMaxResumeFailures) break;
    }
  }
  // EndBody runs even when the resumes gave up, so a file sink is closed before the result is
  // judged.
  if (!EndBody()) return false;
  if (IsCancelled(cancel)) return false;
  // The chunked and to-close readers set m_expected to the bytes received when they finish, so the
  // check holds for them; a length-framed body must reach its announced length exactly.
  return m_chunked ? m_received >= m_expected : m_received == m_expected;
}

bool CQorvHttpClient::Execute(const std::string& url, const char* boundary,
                              QorvHttpProgressCallback progress, const int32_t* cancel,
                              int32_t rangeStart, const char* postData) {
  std::string host;
  int32_t port = kHttpDefaultPort;
  std::string path;
  // URLs of kHttpMaxUrlLength or more, refused schemes and URLs that cannot be split fail before
  // any connection.
  if (url.size() >= kHttpMaxUrlLength || IsRefusedUrlScheme(url) ||
      !SplitUrl(url, host, port, path)) {
    return false;
  }
  m_path = path;
  // The origin is recorded once, from the client's first URL; later requests, redirects and page
  // jumps never move it.
  if (!m_hasOrigin) {
    m_hasOrigin = true;
    m_originHost = host;
    m_originPort = port;
  }
  m_lastHost = host;
  m_lastPort = port;

  // Through an HTTP proxy the connect goes to the proxy and bypasses SOCKS5; otherwise SOCKS5 is
  // bypassed only when it is off.
  const bool connected = m_viaHttpProxy ? ConnectTarget(m_proxyHost, m_proxyPort, true)
                                        : ConnectTarget(host, port, !m_viaSocks5);
  if (!connected) return false;
  if (!SendRequest(host, port, path, boundary, rangeStart, postData, cancel)) {
    Disconnect();
    return false;
  }
  // Only the first exchange starts the sink; a resume appends to what the sink already holds.
  if (rangeStart == 0 && !BeginBody()) return false;

  CQorvHttpResponseHead head;
  if (!ReadResponseHead(head, cancel) || head.Status() == 404) {
    Disconnect();
    return false;
  }
  if (head.HasLocation()) {
    return FollowRedirect(head, url, boundary, progress, cancel, rangeStart, postData);
  }
  // A resumed body must be the part that was asked for; any other answer
  // (the whole body again, 416, ...) would corrupt what came before.
  if (rangeStart > 0 && (head.Status() != 206 ||
                         (head.HasContentRange() && head.RangeFirst() != rangeStart))) {
    Disconnect();
    return false;
  }
  m_chunked = head.Chunked();
  // With no chunking, no length and no close, the end of the body could not be told, so the
  // exchange fails.
  if (!head.Chunked() && !head.HasLength() && !head.ConnectionClose()) {
    Disconnect();
    return false;
  }

  bool ok = false;
  if (head.Chunked()) {
    ok = ReadChunkedBody(rangeStart, progress, cancel);
  } else if (head.HasLength()) {
    ok = ReadBodyByLength(static_cast<int32_t>(head.Length()), rangeStart, progress, cancel);
  } else {
    ok = ReadBodyToClose(rangeStart, progress, cancel);
  }
  // A chunked body leaves its trailer unread, and a server that does not
  // keep the connection closes it after the body: neither connection is
  // used again.
  if (!ok || head.Chunked() || !head.KeepsConnection()) Disconnect();
  return ok;
}

bool CQorvHttpClient::FollowRedirect(const CQorvHttpResponseHead& head, const std::string& url,
                                     const char* boundary, QorvHttpProgressCallback progress,
                                     const int32_t* cancel, int32_t rangeStart,
                                     const char* postData) {
  Disconnect();
  const std::string target(TrimBlanks(head.Location()));
  // A Location pointing back at the same URL would loop, so it fails at once.
  if (FoldedForComparison(target) == FoldedForComparison(url)) return false;
  // With maxRedirects 10, the eleventh redirect of one request fails.
  if (++m_redirects > m_limits.maxRedirects) return false;
  // A resumed request keeps what the sink holds; the first one starts it
  // again for the new address.
  if (rangeStart == 0 && (!EndBody() || !BeginBody())) return false;
  return Execute(target, boundary, progress, cancel, rangeStart, postData);
}

bool CQorvHttpClient::SendRequest(const std::string& host, int32_t port, const std::string& path,
                                  const char* boundary, int32_t rangeStart, const char* postData,
                                  const int32_t* cancel) {
  if (boundary != nullptr && HasControlByte(boundary)) return false;
  // A non-null postData makes a POST; its length is taken with strlen, so the body ends at its
  // first NUL.
  const char* method = postData != nullptr ? "POST" : "GET";
  std::string head;
  if (m_viaHttpProxy) {
    head = std::string(method) + " http://" + host + ":" + std::to_string(port) + path +
           " HTTP/1.1\r\nHost: " + HostHeader(host, port) + "\r\nPragma: no-cache\r\n";
  } else {
    head = std::string(method) + " " + path + " HTTP/1.1\r\nHost: " + HostHeader(host, port) +
           "\r\n";
  }
  // On a resume, bytes=N- asks for everything from byte N on, N being the bytes already received.
  if (rangeStart > 0) head += "Range: bytes=" + std::to_string(rangeStart) + "-\r\n";
  if (m_viaHttpProxy && !m_proxyCredentials.empty()) {
    head += "Proxy-Authorization: Basic " + m_proxyCredentials + "\r\n";
  }
  if (SendsCredentialsTo(host, port)) head += "Authorization: Basic " + m_credentials + "\r\n";
  size_t postLength = 0;
  if (postData != nullptr) {
    postLength = std::strlen(postData);
    head += "Content-Type: multipart/form-data";
    if (boundary != nullptr) head += std::string(" ;boundary=") + boundary;
    head += "\r\nContent-Length: " + std::to_string(postLength) + "\r\n";
  }
  head += "\r\n";
  if (head.size() > kMaxRequestHead) return false;
  return WriteAll(head.data(), head.size(), cancel) &&
         (postLength == 0 || WriteAll(postData, postLength, cancel));
}

bool CQorvHttpClient::WriteAll(const char* data, size_t length, const int32_t* cancel) {
  // The transport takes an int32_t count, so longer data fails rather than being cut.
  if (length > static_cast<size_t>(INT32_MAX)) return false;
  const auto count = static_cast<int32_t>(length);
  return m_connection.Write(m_connectionId, data, count, cancel, m_limits.ioTimeoutMs) == count;
}

bool CQorvHttpClient::ReadLine(std::string& line, const int32_t* cancel) {
  char buffer[kLineBufferSize];
  const int32_t consumed =
      m_connection.ReadLine(m_connectionId, buffer, kLineBufferSize, cancel, m_limits.ioTimeoutMs);
  if (consumed <= 0) return false;
  const size_t length = strnlen(buffer, kLineBufferSize);
  // Complete only with its line end: "...CR" with the LF consumed, or
  // "...LF". A line cut by the size limit, a time-out or the end of the
  // connection is refused, and so is one with a NUL inside.
  const bool endsWithCrLf = length > 0 && buffer[length - 1] == '\r' &&
                            static_cast<size_t>(consumed) == length + 1;
  const bool endsWithLf = length > 0 && buffer[length - 1] == '\n' &&
                          static_cast<size_t>(consumed) == length;
  if (!endsWithCrLf && !endsWithLf) return false;
  // Drops the final CR or LF: buffer "ab\r" with 4 bytes consumed gives the line "ab".
  line.assign(buffer, length - 1);
  return true;
}

bool CQorvHttpClient::ReadResponseHead(CQorvHttpResponseHead& head,
                                       const int32_t* cancel) {
  std::string line;
  while (true) {
    if (!ReadLine(line, cancel)) return false;
    const auto step = head.AddLine(line);
    if (step == CQorvHttpResponseHead::Step::End) return true;
    if (step == CQorvHttpResponseHead::Step::Bad || IsCancelled(cancel)) return false;
  }
}

bool CQorvHttpClient::Deliver(const char* data, int32_t length, int64_t limit) {
  // The sum is taken in 64 bits so a count near INT32_MAX cannot wrap before the compare; nothing
  // reaches the sink when the body would pass limit.
  if (static_cast<int64_t>(m_received) + length > limit) return false;
  if (!BodyData(data, length)) return false;
  m_received += length;
  return true;
}

bool CQorvHttpClient::ReadBodyByLength(int32_t length, int32_t rangeStart,
                                       QorvHttpProgressCallback progress,
                                       const int32_t* cancel) {
  // On the first exchange the announced length is the whole body; on a resume it is the rest,
  // which must fit m_expected: with 9 expected and 4 held, 5 announced passes and 6 fails.
  if (rangeStart == 0) {
    if (length > m_limits.maxBodyLength) return false;
    m_expected = length;
  } else if (static_cast<int64_t>(m_received) + length > m_expected) {
    return false;
  }
  std::unique_ptr<char[]> piece(new (std::nothrow) char[kPieceSize + 1]);
  if (!piece) return false;
  int32_t missing = length;
  while (missing > 0 && !IsCancelled(cancel)) {
    const int32_t want = missing < kPieceSize ? missing : kPieceSize;
    const int32_t got =
        m_connection.Read(m_connectionId, piece.get(), want, cancel, m_limits.ioTimeoutMs);
    // A read returning zero or less ends the loop, and the shortfall stays visible in m_received.
    if (got <= 0) break;
    if (!Deliver(piece.get(), got, m_expected)) return false;
    missing -= got;
    ReportProgress(progress, m_expected, m_received);
  }
  // A body that stopped short is resumed by Request, which also judges it.
  return true;
}

bool CQorvHttpClient::ReadBodyToClose(int32_t rangeStart, QorvHttpProgressCallback progress,
                                      const int32_t* cancel) {
  // A resume may not grow the body past the length the first exchange settled; a first exchange
  // may grow it up to maxBodyLength.
  const int64_t limit = rangeStart == 0 ? m_limits.maxBodyLength : m_expected;
  std::unique_ptr<char[]> piece(new (std::nothrow) char[kPieceSize + 1]);
  if (!piece) return false;
  while (true) {
    if (IsCancelled(cancel)) return false;
    const int32_t got =
        m_connection.Read(m_connectionId, piece.get(), kPieceSize, cancel, m_limits.ioTimeoutMs);
    if (got > 0) {
      if (!Deliver(piece.get(), got, limit)) return false;
      // The total is unknown, so progress reports the bytes so far as both total and done.
      ReportProgress(progress, m_received, m_received);
    }
    if (got < kPieceSize) {
      // A read ends short when the peer closed (the body is complete), when
      // it was cancelled, or when nothing came for the idle time-out while
      // the connection stays open: then the body may be incomplete.
      if (IsCancelled(cancel) || m_connection.Connected(m_connectionId)) return false;
      break;
    }
  }
  // The bytes that arrived become the expected length, so Request's final check passes.
  if (rangeStart == 0) m_expected = m_received;
  return true;
}

bool CQorvHttpClient::ReadExactly(char* buffer, int32_t count, const int32_t* cancel) {
  return m_connection.Read(m_connectionId, buffer, count, cancel, m_limits.ioTimeoutMs) == count;
}

bool CQorvHttpClient::ReadChunkedBody(int32_t rangeStart, QorvHttpProgressCallback progress,
                                      const int32_t* cancel) {
  const int64_t limit = rangeStart == 0 ? m_limits.maxBodyLength : m_expected;
  std::unique_ptr<char[]> piece(new (std::nothrow) char[kPieceSize + 1]);
  if (!piece) return false;
  // Counts line ends read between chunks; a third in a row fails, and each size line resets the
  // count.
  int32_t emptyLines = 0;
  std::string line;
  while (true) {
    if (IsCancelled(cancel) || !ReadLine(line, cancel)) return false;
    uint32_t size = 0;
    const ChunkSizeLine kind = ParseChunkSizeLine(line, size);
    if (kind == ChunkSizeLine::Skip) {
      if (++emptyLines > kMaxEmptyChunkLines) return false;
      continue;
    }
    emptyLines = 0;
    if (kind == ChunkSizeLine::Bad) return false;
    // A zero-size chunk ends the body.
    if (size == 0) break;
    // The size is checked before any byte of the chunk is read, so an oversized chunk fails with
    // none of it stored.
    if (static_cast<int64_t>(m_received) + size > limit) return false;
    auto missing = static_cast<int32_t>(size);
    while (missing > 0) {
      if (IsCancelled(cancel)) return false;
      const int32_t want = missing < kPieceSize ? missing : kPieceSize;
      // A chunk read must bring exactly what was asked; a short read fails the exchange.
      if (!ReadExactly(piece.get(), want, cancel) || !Deliver(piece.get(), want, limit)) {
        return false;
      }
      missing -= want;
      ReportProgress(progress, m_received, m_received);
    }
  }
  if (rangeStart == 0) m_expected = m_received;
  return true;
}

bool CQorvHttpClient::FollowPageJump(const std::string& url, const char* boundary,
                                     uint32_t maxScanSize, int32_t maxJumps,
                                     QorvHttpProgressCallback progress,
                                     const int32_t* cancel, const char* postData) {
  // The jump budget belongs to this call alone, so fetches running at the
  // same time on other threads never use it up.
  std::string current = url;
  // fetched counts calls to Request: maxJumps 3 allows the first page and two jumps.
  for (int32_t fetched = 0; fetched < maxJumps; ++fetched) {
    if (!Request(current, boundary, progress, cancel, postData)) return false;
    // A page too large to search is returned as it is, ending the walk with success.
    if (static_cast<uint32_t>(m_received) > maxScanSize) return true;
    std::u16string target;
    if (!FindPageJump(GetText(), target)) return true;
    std::string targetText;
    // A target that does not convert to the ANSI code page fails the whole call.
    if (!CQorvStrings::StringToAnsi(target, targetText)) return false;
    // The jump URL is built on the server the last request ended at, after any redirects.
    current = MakePageJumpUrl(m_lastHost, m_lastPort, targetText);
  }
  return true;
}
