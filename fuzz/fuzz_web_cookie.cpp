// The "Cookie" header of the web server's requests: the value is split at
// each line feed of the input into several "Cookie" lines; the cookies
// then go out again as a response's Set-Cookie lines.
#include <cstddef>
#include <cstdint>
#include <string>

#include "fuzz/fuzz_support.h"
#include "webserver/http/http_response.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::u16string text = QorvFuzz::AnyText(data, size);
  CQorvHttpRequest request;
  size_t start = 0;
  while (start <= text.size()) {
    size_t end = text.find(u'\n', start);
    if (end == std::u16string::npos) end = text.size();
    request.ParseHeaderLine(u"Cookie: " + text.substr(start, end - start));
    start = end + 1;
  }
  QorvFuzz::Expect(request.GetCookies().Count() <= CQorvHttpRequest::kMaxCookies,
                   "the cookies of a request stay within the limit");
  std::u16string id;
  request.GetSessionId(id);
  std::u16string joined;
  request.GetCookieText(joined);
  CQorvHttpResponse response;
  for (const auto& [name, value] : request.GetCookies()) {
    response.GetCookies().Set(name, value);
  }
  CQorvSerializationStream head;
  response.WriteHeader(head, true);
  std::string bytes(reinterpret_cast<const char*>(head.data), head.size);
  size_t at = 0;
  while ((at = bytes.find("Set-Cookie: ", at)) != std::string::npos) {
    size_t end = bytes.find("\r\n", at);
    std::string line = bytes.substr(at, end - at);
    for (char c : line) {
      QorvFuzz::Expect(static_cast<unsigned char>(c) >= 32 && static_cast<unsigned char>(c) < 127,
                       "a Set-Cookie line is printable ASCII");
    }
    at = end;
  }
  return 0;
}
