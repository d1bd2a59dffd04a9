// The web server's form and multipart body readers. The first byte chooses
// the reader and how many bytes each read may take; for multipart bodies
// the text up to the first line feed is the boundary.
#include <cstddef>
#include <cstdint>
#include <string>

#include "fuzz/fuzz_support.h"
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
