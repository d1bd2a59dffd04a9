// One HTTP/1.1 exchange of the HTTP library: a GET, or a POST with a text
// body, followed through Location redirects, resumed with Range requests
// when the body arrives short, and optionally followed through page jumps.
// The body goes to a sink that the derived classes provide (memory or a
// file, see http_body_clients.h).
#pragma once

#include <cstdint>
#include <string>

#include "support/http/http_response.h"
#include "support/http/http_transport.h"
#include "support/http/qorv_http_api.h"

// Time-outs and bounds of an exchange. The library keeps one process-wide
// set (http_settings.h); tests shorten the time-out.
struct CQorvHttpLimits {
  // Idle time-out of every read and write, in milliseconds.
  int32_t ioTimeoutMs = 10000;
  // Location redirects followed by one request (its resumes included);
  // one more fails the request, so a loop of redirects ends.
  int32_t maxRedirects = 10;
  // Body bytes accepted (announced or arriving); a body that would pass it
  // fails before anything beyond it is stored.
  int64_t maxBodyLength = kHttpMaxBodyLength;
};

class CQorvHttpClient {
public:
  CQorvHttpClient(CQorvHttpTransport& connection, const CQorvHttpLimits& limits);
  CQorvHttpClient(const CQorvHttpClient&) = delete;
  CQorvHttpClient& operator=(const CQorvHttpClient&) = delete;

  // The body sink, in this order. Here they take everything and keep
  // nothing.
  virtual bool BeginBody();                                // start afresh; true when ready
  virtual bool HeaderLine(const char* line);               // not used by any request
  virtual bool BodyData(const char* data, int32_t length); // true when every byte was taken
  virtual bool EndBody();                                  // finish the sink
  virtual int32_t ReceivedCount();
  virtual std::u16string GetText();                        // the body as text
  // Disconnects the connection.
  virtual ~CQorvHttpClient();
  virtual const uint8_t* Data();                           // the body bytes, or null

  // The HTTP proxy for this exchange: false (and no proxy) when the host is
  // empty, longer than 255 bytes or holds control bytes, the port is outside
  // 1-65535, or the credentials do not fit (MakeBasicCredentials).
  bool SetHttpProxy(const char* host, int32_t port, const char* userName, const char* password);
  // Connect through the connection object's SOCKS5 proxy.
  void SetViaSocks5(bool on) { m_viaSocks5 = on; }
  // Basic authorization: false (and no credentials) when refused.
  bool SetCredentials(const char* userName, const char* password);
  void ClearCredentials();

  // Host, port and path of a URL (see SplitHttpUrl).
  static bool SplitUrl(const std::string& url, std::string& host, int32_t& port,
                       std::string& path);

  // Uses the open connection again when it is still connected to host:port,
  // else opens one (bypassing the SOCKS5 proxy when told to). The caller's
  // cancel flag does not stop a connect. True when a connection is open.
  bool ConnectTarget(const std::string& host, int32_t port, bool bypassProxy);

  // Fetches the URL into the sink. True when the whole body came: the
  // announced length exactly, or a chunked or to-close body that ended
  // properly. A cancel fails the request. The caller's cancel flag is only
  // read; it must not be null.
  bool Request(const std::string& url, const char* boundary, QorvHttpProgressCallback progress,
               const int32_t* cancel, const char* postData);

  // Request, then the page jump of the page (FindPageJump) on the same
  // server, through at most maxJumps fetches in all; a page of more than
  // maxScanSize bytes is not searched. True with the last page fetched in
  // the sink (nothing fetched when maxJumps is 0 or less).
  bool FollowPageJump(const std::string& url, const char* boundary, uint32_t maxScanSize,
                      int32_t maxJumps, QorvHttpProgressCallback progress,
                      const int32_t* cancel, const char* postData);

  int32_t ExpectedLength() const { return m_expected; }

protected:
  int32_t m_expected = 0;  // body length the response announced
  int32_t m_received = 0;  // body bytes delivered

private:
  bool Execute(const std::string& url, const char* boundary, QorvHttpProgressCallback progress,
               const int32_t* cancel, int32_t rangeStart, const char* postData);
  bool FollowRedirect(const CQorvHttpResponseHead& head, const std::string& url,
                      const char* boundary, QorvHttpProgressCallback progress,
                      const int32_t* cancel, int32_t rangeStart, const char* postData);
  bool SendRequest(const std::string& host, int32_t port, const std::string& path,
                   const char* boundary, int32_t rangeStart, const char* postData,
                   const int32_t* cancel);
  bool WriteAll(const char* data, size_t length, const int32_t* cancel);
  bool ReadResponseHead(CQorvHttpResponseHead& head, const int32_t* cancel);
  bool ReadLine(std::string& line, const int32_t* cancel);
  bool ReadBodyByLength(int32_t length, int32_t rangeStart, QorvHttpProgressCallback progress,
                        const int32_t* cancel);
  bool ReadBodyToClose(int32_t rangeStart, QorvHttpProgressCallback progress,
                       const int32_t* cancel);
  bool ReadChunkedBody(int32_t rangeStart, QorvHttpProgressCallback progress,
                       const int32_t* cancel);
  bool ReadExactly(char* buffer, int32_t count, const int32_t* cancel);
  // Hands a piece to the sink and counts it; false when the sink refuses it
  // or the body would pass `limit` bytes.
  bool Deliver(const char* data, int32_t length, int64_t limit);
  void Disconnect();
  bool SendsCredentialsTo(const std::string& host, int32_t port) const;

  CQorvHttpTransport& m_connection;
  const CQorvHttpLimits m_limits;
  std::string m_path;            // path and query being fetched
  std::string m_currentHost;     // host of the open connection
  int32_t m_currentPort = 80;
  std::string m_proxyHost;
  std::string m_proxyCredentials;
  std::string m_credentials;
  bool m_viaHttpProxy = false;
  int32_t m_proxyPort = 0;
  bool m_viaSocks5 = false;
  bool m_sendCredentials = false;
  int32_t m_connectionId = 0;
  int32_t m_connectCancel = 0;  // handed to every connect; stays 0
  bool m_chunked = false;
  int32_t m_redirects = 0;       // redirects followed by the current request
  // The server of the first URL fetched: credentials go to it alone, never
  // to another host a redirect or a page jump leads to.
  bool m_hasOrigin = false;
  std::string m_originHost;
  int32_t m_originPort = 0;
  // The server of the last URL fetched (after redirects): page jumps stay
  // on it.
  std::string m_lastHost;
  int32_t m_lastPort = 80;
};
