// The web server's request reader: request line, header lines, chunks and
// bodies, read from the input as a connection would deliver it (the first
// byte chooses how many bytes each read may take), then the response head
// written for it; the search for the end of a head, on the bytes at once
// and as they would arrive in pieces; and the server's look at the body's
// framing, which must find whole every body the reader takes.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <string>

#include "fuzz/fuzz_support.h"
#include "webserver/http/web_server.h"

namespace {

CQorvWebServer& Server() {
  static CQorvWebServer* server = [] {
    auto* made = new CQorvWebServer();
    made->SetMaxRequestSize(65536);
    return made;
  }();
  return *server;
}

// Every line of the head ends in CR LF, and neither CR nor LF occurs
// anywhere else.
void CheckHead(const CQorvStream& stream) {
  std::string head(reinterpret_cast<const char*>(stream.data), stream.size);
  for (size_t i = 0; i < head.size(); ++i) {
    if (head[i] == '\r') {
      QorvFuzz::Expect(i + 1 < head.size() && head[i + 1] == '\n', "CR only before LF");
    } else if (head[i] == '\n') {
      QorvFuzz::Expect(i > 0 && head[i - 1] == '\r', "LF only after CR");
    }
  }
  QorvFuzz::Expect(head.size() >= 4 && head.compare(head.size() - 4, 4, "\r\n\r\n") == 0,
                   "the head ends with an empty line");
}

}  // namespace

// Where the head ends is found alike whether the bytes come at once or in
// pieces of the given size, and never past the bytes.
void CheckHeadEnd(const std::string& bytes, size_t piece) {
  size_t scanned = 0;
  size_t whole = QorvHttpHeadEnd(bytes.data(), bytes.size(), scanned);
  QorvFuzz::Expect(whole <= bytes.size(), "the head ends within the bytes");
  size_t step = 0;
  size_t found = 0;
  for (size_t have = 0; have < bytes.size() && found == 0;) {
    have = std::min(bytes.size(), have + std::max<size_t>(piece, 1));
    found = QorvHttpHeadEnd(bytes.data(), have, step);
  }
  QorvFuzz::Expect(found == whole, "the head is found in pieces as at once");
}

// Whether the server, looking at the head's framing, takes the body after
// the head as whole (or to be read at once) within the bytes, looking at
// them at once and in pieces of the given size; the two agree.
bool BodyWholeWithin(const std::string& bytes, size_t piece) {
  size_t scanned = 0;
  const size_t end = QorvHttpHeadEnd(bytes.data(), bytes.size(), scanned);
  if (end == 0) {
    return true;  // no whole head: the reader is never waited for beyond it
  }
  const CQorvBodyFraming framing = QorvHttpBodyFraming(bytes.data(), end, 65536);
  if (framing.kind == CQorvBodyFraming::kLength) {
    return bytes.size() - end >= framing.length;
  }
  if (framing.kind != CQorvBodyFraming::kChunked) {
    return true;
  }
  CQorvChunkScan atOnce;
  atOnce.at = end;
  const bool whole = QorvHttpChunksWhole(bytes.data(), bytes.size(), atOnce, 65536, 65536);
  CQorvChunkScan stepwise;
  stepwise.at = end;
  bool found = false;
  for (size_t have = end; have < bytes.size() && !found;) {
    have = std::min(bytes.size(), have + std::max<size_t>(piece, 1));
    found = QorvHttpChunksWhole(bytes.data(), have, stepwise, 65536, 65536);
  }
  QorvFuzz::Expect(found == whole, "the body is found in pieces as at once");
  return whole;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) {
    return 0;
  }
  const std::string input(reinterpret_cast<const char*>(data + 1), size - 1);
  CheckHeadEnd(input, data[0] % 16);
  const bool bodyWhole = BodyWholeWithin(input, data[0] % 16);
  int32_t piece = data[0] % 8 == 0 ? 0 : data[0];
  CQorvMemoryHttpSource source(std::string(reinterpret_cast<const char*>(data + 1), size - 1),
                               piece);
  CQorvHttpRequest request;
  CQorvHttpResponse response;
  int32_t status = 0;
  bool ok = Server().ReadRequestFrom(source, request, status, response);
  QorvFuzz::Expect(ok == (status == 200), "success and status 200 go together");
  // A request the reader takes from these bytes is never left waiting for
  // more of its body.
  QorvFuzz::Expect(!ok || bodyWhole, "a request read whole is not waited on");
  if (!ok) {
    const int32_t known[] = {400, 401, 408, 413, 414, 431, 501, 503, 505};
    bool listed = false;
    for (int32_t code : known) listed = listed || code == status;
    QorvFuzz::Expect(listed, "a failure has one of the listed statuses");
    return 0;
  }
  std::u16string text;
  request.GetPath(text);
  request.GetUrlDir(text);
  request.GetPageName(text);
  request.GetHostName(text);
  for (const auto& [name, value] : request.GetParams()) {
    request.GetParamInt(name, 0);
    request.GetParamInt64(name, 0);
  }
  response.Redirect(request.GetUrl());
  response.SetAttachmentName(request.GetUrl());
  response.Write(request.GetUrl());
  CQorvSerializationStream head;
  response.WriteHeader(head, true);
  CheckHead(head);
  return 0;
}
