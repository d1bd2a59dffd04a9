// The HTTP client's whole reading of a response: head, body by length, to
// the close or chunked, redirects, resumes and page jumps, all from the
// fuzzer's bytes served by a scripted connection. The input is split at
// the first byte 0xFF into up to four answers, one per connection the
// client opens.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "fuzz/fuzz_support.h"
#include "support/http/http_body_clients.h"
#include "support/http/scripted_http_transport.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 1) {
    return 0;
  }
  const uint8_t flags = data[0];
  std::string_view rest(reinterpret_cast<const char*>(data + 1), size - 1);
  CScriptedHttpTransport transport;
  for (int i = 0; i < 4 && !rest.empty(); ++i) {
    size_t end = rest.find('\xFF');
    ScriptedAnswer answer;
    answer.bytes = std::string(rest.substr(0, end));
    answer.closeAtEnd = (flags & 4) == 0;
    transport.answers.push_back(answer);
    rest = end == std::string_view::npos ? std::string_view() : rest.substr(end + 1);
  }
  CQorvHttpLimits limits;
  limits.ioTimeoutMs = 10;
  limits.maxRedirects = 3;
  limits.maxBodyLength = 1 << 20;
  CQorvStreamHttpClient client(transport, limits);
  const int32_t cancel = 0;
  const char* post = (flags & 1) != 0 ? "a=b" : nullptr;
  bool ok;
  if ((flags & 2) != 0) {
    ok = client.FollowPageJump("http://example.test/page", nullptr, 65536, 3, nullptr, &cancel,
                               post);
  } else {
    ok = client.Request("http://example.test/page", nullptr, nullptr, &cancel, post);
  }
  if (ok) {
    QorvFuzz::Expect(client.ReceivedCount() >= 0 && client.ReceivedCount() <= limits.maxBodyLength,
                     "a body stays within the limit");
    client.GetText();
  }
  return 0;
}
