#include "support/http/http_fetch.h"

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <string>

#include "support/http/http_body_clients.h"

namespace {

// Applies the settings to the client. False when the request must not run:
// SOCKS5 is on but the connection object refuses its settings, and going
// direct (or through a proxy set earlier) is not what the caller asked for.
bool ApplySettings(const CQorvHttpSettingsSnapshot& settings, CQorvHttpTransport& connection,
                   CQorvHttpClient& client) {
  if (settings.httpProxy.on) {
    // A refused proxy setting leaves the request without the proxy.
    client.SetHttpProxy(settings.httpProxy.host.c_str(), settings.httpProxy.port,
                        settings.httpProxy.UserName(), settings.httpProxy.Password());
  } else if (settings.socks5Proxy.on) {
    if (!connection.UsingSocks5Proxy(settings.socks5Proxy.host.c_str(), settings.socks5Proxy.port,
                                     settings.socks5Proxy.userName.c_str(),
                                     settings.socks5Proxy.password.c_str())) {
      return false;
    }
    client.SetViaSocks5(true);
  }
  if (settings.basic.on) {
    client.SetCredentials(settings.basic.UserName(), settings.basic.Password());
  } else {
    client.ClearCredentials();
  }
  return true;
}

bool RunRequest(CQorvHttpClient& client, const CQorvHttpSettingsSnapshot& settings,
                CQorvHttpTransport& connection, const char* url, const char* boundary,
                const char* postData, const int* cancel, QorvHttpProgressCallback progress,
                const CQorvHttpJumps& jumps) {
  if (url == nullptr || !ApplySettings(settings, connection, client)) return false;
  // The caller's flag is only read; a missing one never stops anything.
  static const int32_t kNeverCancelled = 0;
  const int32_t* flag = cancel != nullptr ? cancel : &kNeverCancelled;
  if (jumps.follow) {
    return client.FollowPageJump(url, boundary, static_cast<uint32_t>(jumps.maxScanSize),
                                 jumps.maxJumps, progress, flag, postData);
  }
  return client.Request(url, boundary, progress, flag, postData);
}

void SetLength(int* outLength, int value) {
  if (outLength != nullptr) *outLength = value;
}

}  // namespace

char* HttpFetchToMemory(CQorvHttpTransport& connection, CQorvHttpSettings& settings,
                        const char* url, const char* boundary, const char* postData,
                        int* outLength, const int* cancel, QorvHttpProgressCallback progress,
                        const CQorvHttpJumps& jumps) {
  SetLength(outLength, 0);
  const CQorvHttpSettingsSnapshot values = settings.Get();
  CQorvHttpLimits limits = values.limits;
  limits.maxBodyLength = std::min(limits.maxBodyLength, values.maxMemoryBodyLength);
  CQorvStreamHttpClient client(connection, limits);
  if (!RunRequest(client, values, connection, url, boundary, postData, cancel, progress, jumps)) {
    return nullptr;
  }
  const int32_t length = client.ReceivedCount();
  if (length <= 0 || client.Data() == nullptr) return nullptr;
  char* buffer = CopyToLibraryBuffer(reinterpret_cast<const char*>(client.Data()),
                                     static_cast<size_t>(length));
  if (buffer != nullptr) SetLength(outLength, length);
  return buffer;
}

int HttpFetchToFile(CQorvHttpTransport& connection, CQorvHttpSettings& settings,
                    const char* url, int* outLength, const int* cancel,
                    QorvHttpProgressCallback progress, const char16_t* filePath,
                    const CQorvHttpJumps& jumps) {
  SetLength(outLength, 0);
  if (filePath == nullptr) return 0;
  const CQorvHttpSettingsSnapshot values = settings.Get();
  CQorvFileHttpClient client(connection, values.limits, filePath);
  if (!RunRequest(client, values, connection, url, nullptr, nullptr, cancel, progress, jumps)) {
    return 0;
  }
  SetLength(outLength, client.ReceivedCount());
  return 1;
}

char* CopyToLibraryBuffer(const char* bytes, size_t length) {
  auto* buffer = static_cast<char*>(std::malloc(length + 1));
  if (buffer == nullptr) return nullptr;
  if (length > 0) std::memcpy(buffer, bytes, length);
  buffer[length] = '\0';
  return buffer;
}

void FreeLibraryBuffer(void* buffer) { std::free(buffer); }
