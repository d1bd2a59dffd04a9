// The page-jump search of the HTTP library on arbitrary page texts, and
// the address made of a jump target, which the library then splits.
#include <cstddef>
#include <cstdint>
#include <string>

#include "foundation/strings.h"
#include "fuzz/fuzz_support.h"
#include "support/http/page_jump.h"
#include "support/http/http_url.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::u16string page = QorvFuzz::AnyText(data, size);
  std::u16string target;
  if (!FindPageJump(page, target)) {
    return 0;
  }
  QorvFuzz::Expect(!target.empty(), "a jump has a target");
  const std::string url = MakePageJumpUrl("example.test", 8080, ToUtf8(target));
  std::string host;
  std::string path;
  int32_t port = 0;
  SplitHttpUrl(url, host, port, path);
  return 0;
}
