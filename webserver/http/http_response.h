// CQorvHttpResponse: the answer to one request. Status, version, header
// values, cookies, extra header lines and a body that is either held in
// memory or names a file streamed from disk. Pages fill the body as UTF-16
// text (templates) or as UTF-8 bytes; the header writer converts a UTF-16
// body once, just before its length is taken.
//
// Every header value is written without CR, LF or other control
// characters; cookies are written with Path, HttpOnly and SameSite=Lax;
// Redirect accepts only local targets. A response belongs to one thread.
#pragma once

#include <sys/stat.h>

#include <cstdint>
#include <memory>
#include <string>

#include "foundation/containers.h"
#include "foundation/stream.h"
#include "webserver/http/http_request.h"

class CQorvHttpResponse : public CookieParser {
public:
  CQorvHttpResponse();
  ~CQorvHttpResponse() override;
  CQorvHttpResponse(const CQorvHttpResponse&) = delete;
  CQorvHttpResponse& operator=(const CQorvHttpResponse&) = delete;

  // Appends the text as UTF-8 / as UTF-16 bytes.
  void Write(const std::u16string& text);
  void WriteWide(const std::u16string& text);
  // Empties the body (a file body's descriptor is closed).
  void ClearBody();
  const uint8_t* GetBodyData() const;
  int32_t GetBodySize() const;
  // The file path when the body names a file; else empty.
  void GetBodyText(std::u16string& out) const;
  CQorvStream* GetBody() { return m_body.get(); }

  void SetStatus(int32_t code) { m_status = code; }
  int32_t GetStatus() const { return m_status; }
  void SetVersion(const std::u16string& text) { m_version = text; }
  void SetLastModifiedNow();
  // Location := url, status 301, body emptied. A target that is not local
  // (a scheme, "//" or a backslash at its start, control characters) is
  // replaced by the request's URL folder ("/" when unknown).
  void Redirect(const std::u16string& url);
  // Content-Disposition: attachment with the name escaped for the quoted
  // form and given again percent-encoded as UTF-8 (filename*).
  void SetAttachmentName(const std::u16string& name);

  bool LoadFile(bool utf8, const std::u16string& path, std::u16string& message);
  // LoadFile of a file whose bytes were read already (its status given):
  // the bytes as they are, Last-Modified from its status.
  bool LoadFileBytes(const std::string& bytes, const struct stat& info, std::u16string& message);
  // LoadFile(true, ...) of a file whose text was read and converted
  // already: the bytes of its UTF-16 units, Last-Modified from its status.
  bool LoadFileText(const std::string& units, const struct stat& info, std::u16string& message);
  bool SetBodyFromStream(bool utf8, const CQorvStream& stream, std::u16string& message);
  // The body is the file the path names: opened here, once, and sent from
  // that descriptor (SetBodyFile); false with the message when it is
  // missing (404) or not a regular file that can be read.
  bool SetBodyFileName(const std::u16string& path, std::u16string& message);
  // The body is an open regular file; the response takes the descriptor
  // over and closes it. Content-Length and Last-Modified come from the
  // status it was opened with, and exactly that many bytes are sent from
  // this descriptor (a file that shrinks meanwhile ends the connection);
  // it is never opened again by name. `name` is what GetBodyText gives.
  void SetBodyFile(int file, const struct stat& info, const std::u16string& name);
  // The descriptor of a file body (-1 when none) and the length announced.
  int GetBodyFile() const { return m_bodyFile; }
  int64_t GetBodyFileLength() const { return m_bodyFileLength; }
  bool CopyBodyTo(CQorvStream& stream, std::u16string& message) const;

  // The status line and the header lines, each ended by CR LF, and the
  // empty line, written into the stream (emptied first) as UTF-8.
  bool WriteHeader(CQorvStream& stream, bool withBody);

  // Fills the "<%name%>" markers of the body (UTF-16 text) from the map in
  // one pass over the template: a marker that the map names is replaced by
  // its value, any other stays; values are never searched for markers.
  void ApplyTemplate(const CQorvStringMap& map);

  // The bytes just put into the body become the body: converted to UTF-16
  // when utf8 is set, status 200.
  bool TakeBody(bool utf8, std::u16string& message);

  // True when the target is a local address this server may redirect to.
  static bool IsLocalRedirectTarget(const std::u16string& url);

  // Fields, in this order.
  bool m_keepAlive = false;
  int32_t m_status = 200;
  std::u16string m_version = u"1.1";
  std::u16string m_location;
  std::u16string m_contentType = u"application/octet-stream";
  std::u16string m_server;
  int32_t m_keepAliveTimeout = 15;
  // The requests the connection may still carry, written after "max=".
  int32_t m_keepAliveMax = 100;
  double m_lastModified = 0;
  bool m_cacheable = true;
  bool m_acceptRanges = false;
  bool m_bodyIsFile = false;
  std::unique_ptr<CQorvSerializationStream> m_body;
  CQorvNameValueMap m_extraHeaders;
  bool m_sendAsUtf8 = false;
  // The Path attribute of the cookies this response sets (the server core
  // puts the dynamic page folder here); "/" when empty.
  std::u16string m_cookiePath;

private:
  void CloseBodyFile();
  // The bytes as the body, taken as LoadFile takes a file's (utf8: they
  // are UTF-16 units already, sent as UTF-8), Last-Modified from the status.
  bool TakeFileBytes(bool utf8, const std::string& bytes, const struct stat& info,
                     std::u16string& message);

  int m_bodyFile = -1;
  int64_t m_bodyFileLength = 0;
};
