// The readers of host texts from settings and server entries: dotted IPv4
// literals and "host:port" texts.
#include <arpa/inet.h>

#include <cstddef>
#include <cstdint>
#include <string>

#include "fuzz/fuzz_support.h"
#include "serverlist/socket_xml_client.h"
#include "support/socket/socket_system.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string text(reinterpret_cast<const char*>(data), size);
  uint32_t address = 0;
  if (ParseDottedQuad(text.c_str(), address)) {
    // An accepted literal is one the system reads as the same address.
    char printed[INET_ADDRSTRLEN];
    in_addr in{};
    in.s_addr = address;
    QorvFuzz::Expect(inet_ntop(AF_INET, &in, printed, sizeof printed) != nullptr, "prints");
    uint32_t again = 0;
    QorvFuzz::Expect(ParseDottedQuad(printed, again) && again == address,
                     "an accepted address reads back");
  }
  int32_t port = 0;
  std::u16string host;
  CQorvSocketXmlClient::SplitHostPort(QorvFuzz::AnyText(data, size), 4321, port, host);
  return 0;
}
