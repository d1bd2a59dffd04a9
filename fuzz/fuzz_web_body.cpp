// The web server's form and multipart body readers. The first byte chooses
// the reader and how many bytes each read may take; for multipart bodies
// the text up to the first line feed is the boundary. Each body is read a
// second time through the read-ahead source (pieces of a size taken from
// the input), which must give the same result and take nothing past the
// body.
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>

#include "fuzz/fuzz_support.h"
#include "webserver/http/http_source.h"
#include "webserver/http/web_server.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) {
    return 0;
  }
  bool multipart = (data[0] & 1) != 0;
  int32_t piece = (data[0] >> 1) % 4 == 0 ? 0 : data[0] >> 1;
  std::string rest(reinterpret_cast<const char*>(data + 1), size - 1);
  CQorvHttpRequest request;
  if (multipart) {
    size_t feed = rest.find('\n');
    std::string boundary = feed == std::string::npos ? "B" : rest.substr(0, feed);
    rest = feed == std::string::npos ? rest : rest.substr(feed + 1);
    request.m_boundary = FromUtf8(boundary);
    if (request.m_boundary.empty()) request.m_boundary = u"B";
  }
  // The announced length is sometimes more than is there (a short body).
  int32_t length = static_cast<int32_t>(rest.size()) + ((data[0] & 0x80) != 0 ? 7 : 0);
  CQorvMemoryHttpSource source(rest, piece);
  bool ok = multipart ? CQorvWebServer::ReadMultipartBodyFrom(source, request, length)
                      : CQorvWebServer::ReadFormBodyFrom(source, request, length);
  QorvFuzz::Expect(source.Remaining() == 0 || !ok || length < static_cast<int32_t>(rest.size()),
                   "a read body is read to its end");
  if (ok && length > static_cast<int32_t>(rest.size())) {
    QorvFuzz::Expect(false, "a short body never succeeds");
  }
  // The same body through the read-ahead source, against a direct read
  // whose lines are cut only at line feeds and at the size limit, as the
  // library's reads cut them (a CR before a NUL byte reads as a line end
  // when a read happens to stop there, so other cuts may differ).
  const bool whole = length <= static_cast<int32_t>(rest.size());
  const std::string after = whole ? "GET / HTTP/1.1\r\n" : "";  // a next request
  CQorvHttpRequest plain;
  CQorvHttpRequest again;
  plain.m_boundary = request.m_boundary;
  again.m_boundary = request.m_boundary;
  CQorvMemoryHttpSource lines(rest);
  CQorvMemoryHttpSource inner(rest + after);
  CQorvBodyAheadSource ahead(inner, length, 1 + static_cast<int32_t>(size % 97));
  bool plainOk = multipart ? CQorvWebServer::ReadMultipartBodyFrom(lines, plain, length)
                           : CQorvWebServer::ReadFormBodyFrom(lines, plain, length);
  bool aheadOk = multipart ? CQorvWebServer::ReadMultipartBodyFrom(ahead, again, length)
                           : CQorvWebServer::ReadFormBodyFrom(ahead, again, length);
  QorvFuzz::Expect(aheadOk == plainOk, "the read-ahead source reads the body alike");
  QorvFuzz::Expect(inner.Remaining() >= after.size(),
                   "the read-ahead source takes nothing past the body");
  if (plainOk && aheadOk) {
    QorvFuzz::Expect(again.GetParams().Count() == plain.GetParams().Count() &&
                         again.GetParts().Count() == plain.GetParts().Count(),
                     "the read-ahead source gives the same fields");
    for (const auto& [name, value] : plain.GetParams()) {
      QorvFuzz::Expect(again.GetParams().Get(name) == value, "the same field values");
    }
    for (const auto& [name, part] : plain.GetParts()) {
      CQorvMimeItem* other = again.GetParts().Get(name);
      QorvFuzz::Expect(other != nullptr && other->GetData().size == part->GetData().size &&
                           std::memcmp(other->GetData().data, part->GetData().data,
                                       part->GetData().size) == 0,
                       "the same parts");
    }
  }
  uint64_t total = 0;
  for (const auto& [name, part] : request.GetParts()) {
    QorvFuzz::Expect(!name.empty(), "parts have names");
    total += part->GetData().size;
    std::u16string text;
    part->GetFileName(text);
    part->GetText(text);
  }
  QorvFuzz::Expect(total <= rest.size(), "parts hold no more than the body");
  return 0;
}
