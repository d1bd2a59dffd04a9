// Splitting of the URLs the HTTP library fetches, the refused-scheme test
// and the URL text coding: a text encoded and decoded is the text again.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "fuzz/fuzz_support.h"
#include "support/http/http_url.h"
#include "support/http/url_coding.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view url(reinterpret_cast<const char*>(data), size);
  std::string host;
  std::string path;
  int32_t port = 0;
  if (SplitHttpUrl(url, host, port, path)) {
    QorvFuzz::Expect(!host.empty() && host.size() <= kHttpMaxHostLength, "the host fits");
    QorvFuzz::Expect(port >= 1 && port <= 65535, "the port is valid");
    QorvFuzz::Expect(!path.empty() && path[0] == '/', "the path starts with a slash");
    for (char c : host + path) {
      QorvFuzz::Expect(static_cast<unsigned char>(c) >= 0x20 && c != 0x7F,
                       "no control byte reaches the request");
    }
  }
  IsRefusedUrlScheme(url);
  TrimBlanks(url);
  const std::string decoded = UrlDecodeText(url);
  QorvFuzz::Expect(UrlDecodeText(UrlEncodeText(url)) == url, "decode(encode(x)) == x");
  (void)decoded;
  return 0;
}
