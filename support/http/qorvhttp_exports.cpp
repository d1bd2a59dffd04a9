// The exports of qorvhttp.so. Each one runs on the calling thread, lets no
// exception out and reports failure through its result alone.
#include <string>
#include <type_traits>

#include "support/http/http_connection.h"
#include "support/http/http_fetch.h"
#include "support/http/http_settings.h"
#include "support/http/qorv_http_api.h"
#include "support/http/url_coding.h"

namespace {

// The library's connection object, made when the library is loaded and
// destroyed when it is unloaded.
CQorvHttpConnection g_connection;

// Both texts have static storage, so GetDllTitle and GetDllDescription hand out the same pointer
// on every call, valid while the library stays loaded; callers do not free it.
const char kTitle[] = "Http Client";
const char kDescription[] =
    "Http Client Library.\n"
    "Copyright (c) the Tamsel authors. All rights reserved.";

// Runs body and turns any exception into the given failure value, so none crosses the C boundary.
// TResult is named at each call because a bare nullptr would otherwise deduce std::nullptr_t
// instead of char*.
template <typename TResult, typename TBody>
TResult Guarded(TResult failure, TBody body) {
  try {
    return body();
  } catch (...) {
    return failure;
  }
}

// A null text gives nullptr without calling code. Otherwise the coded string is copied into a
// library buffer, which the module test releases through FreeBuf.
char* CodedCopy(const char* text, std::string (*code)(std::string_view)) {
  if (text == nullptr) return nullptr;
  const std::string coded = code(text);
  return CopyToLibraryBuffer(coded.data(), coded.size());
}

}  // namespace

// Every export has exactly the type its binding uses.
static_assert(std::is_same_v<decltype(&QORDllInit), PFN_QorvHttp_QORDllInit>);
static_assert(std::is_same_v<decltype(&QORDllEnd), PFN_QorvHttp_QORDllEnd>);
static_assert(std::is_same_v<decltype(&GetDllVersion), PFN_QorvHttp_GetDllVersion>);
static_assert(std::is_same_v<decltype(&GetDllTitle), PFN_QorvHttp_GetDllTitle>);
static_assert(std::is_same_v<decltype(&GetDllDescription), PFN_QorvHttp_GetDllDescription>);
static_assert(std::is_same_v<decltype(&Get), PFN_QorvHttp_Get>);
static_assert(std::is_same_v<decltype(&GetFile), PFN_QorvHttp_GetFile>);
static_assert(std::is_same_v<decltype(&GetSupportJavaScriptJump),
                             PFN_QorvHttp_GetSupportJavaScriptJump>);
static_assert(std::is_same_v<decltype(&GetFileSupportJavaScriptJump),
                             PFN_QorvHttp_GetFileSupportJavaScriptJump>);
static_assert(std::is_same_v<decltype(&FreeBuf), PFN_QorvHttp_FreeBuf>);
static_assert(std::is_same_v<decltype(&URLEncode), PFN_QorvHttp_URLEncode>);
static_assert(std::is_same_v<decltype(&URLDecode), PFN_QorvHttp_URLDecode>);
static_assert(std::is_same_v<decltype(&UsingHttpProxy), PFN_QorvHttp_UsingHttpProxy>);
static_assert(std::is_same_v<decltype(&UsingSocks5Proxy), PFN_QorvHttp_UsingSocks5Proxy>);
static_assert(std::is_same_v<decltype(&StopProxy), PFN_QorvHttp_StopProxy>);
static_assert(std::is_same_v<decltype(&UsingBasicAuthorization),
                             PFN_QorvHttp_UsingBasicAuthorization>);
static_assert(std::is_same_v<decltype(&StopBasicAuthorization),
                             PFN_QorvHttp_StopBasicAuthorization>);

// The library keeps no worker: initialisation and its end have nothing to do.
QORV_EXPORT int QORDllInit(void) { return 1; }

QORV_EXPORT void QORDllEnd(void) {}

// Either pointer may be null; only the non-null ones are written, giving version 1.0.
QORV_EXPORT void GetDllVersion(int* major, int* minor) {
  if (major != nullptr) *major = 1;
  if (minor != nullptr) *minor = 0;
}

QORV_EXPORT const char* GetDllTitle(void) { return kTitle; }

QORV_EXPORT const char* GetDllDescription(void) { return kDescription; }

// Fetches into a library buffer and sets *outLength; nullptr on failure or on any exception. The
// settings left by the Using* exports apply here, and the module test expects nullptr with length
// 0 both for a 404 and for an empty 200 body.
QORV_EXPORT char* Get(const char* url, const char* boundary, const char* postData, int* outLength,
                      int* cancel, QorvHttpProgressCallback progress) {
  return Guarded<char*>(nullptr, [&] {
    return HttpFetchToMemory(g_connection, QorvHttpSettings(), url, boundary, postData, outLength,
                             cancel, progress, CQorvHttpJumps{});
  });
}

// Writes the body to filePath and sets *outLength; the module test sees 1 on success, and any
// exception gives 0.
QORV_EXPORT int GetFile(const char* url, int* outLength, int* cancel,
                        QorvHttpProgressCallback progress, const char16_t* filePath) {
  return Guarded<int>(0, [&] {
    return HttpFetchToFile(g_connection, QorvHttpSettings(), url, outLength, cancel, progress,
                           filePath, CQorvHttpJumps{});
  });
}

// The same fetch as Get except that jumps are switched on, bounded by maxJumps and maxScanSize. In
// the module test maxJumps 5 follows a script redirect to the second page, while 0 yields nullptr
// without any request.
QORV_EXPORT char* GetSupportJavaScriptJump(const char* url, const char* boundary,
                                           const char* postData, int* outLength, int* cancel,
                                           QorvHttpProgressCallback progress, int maxJumps,
                                           int maxScanSize) {
  return Guarded<char*>(nullptr, [&] {
    return HttpFetchToMemory(g_connection, QorvHttpSettings(), url, boundary, postData, outLength,
                             cancel, progress, CQorvHttpJumps{true, maxJumps, maxScanSize});
  });
}

QORV_EXPORT int GetFileSupportJavaScriptJump(const char* url, int* outLength, int* cancel,
                                             QorvHttpProgressCallback progress,
                                             const char16_t* filePath, int maxJumps,
                                             int maxScanSize) {
  return Guarded<int>(0, [&] {
    return HttpFetchToFile(g_connection, QorvHttpSettings(), url, outLength, cancel, progress,
                           filePath, CQorvHttpJumps{true, maxJumps, maxScanSize});
  });
}

// Releases the buffers that Get, GetSupportJavaScriptJump, URLEncode and URLDecode return, as the
// module test does after each of them.
QORV_EXPORT void FreeBuf(void* buffer) { FreeLibraryBuffer(buffer); }

QORV_EXPORT char* URLEncode(const char* text) {
  return Guarded<char*>(nullptr, [&] { return CodedCopy(text, UrlEncodeText); });
}

QORV_EXPORT char* URLDecode(const char* text) {
  return Guarded<char*>(nullptr, [&] { return CodedCopy(text, UrlDecodeText); });
}

// Stores the proxy in the settings that later fetches read; returns 1 unless storing it throws.
QORV_EXPORT int UsingHttpProxy(const char* host, int port, const char* userName,
                               const char* password) {
  return Guarded<int>(0, [&] {
    QorvHttpSettings().UseHttpProxy(host, port, userName, password);
    return 1;
  });
}

QORV_EXPORT int UsingSocks5Proxy(const char* host, int port, const char* userName,
                                 const char* password) {
  return Guarded<int>(0, [&] {
    QorvHttpSettings().UseSocks5Proxy(host, port, userName, password);
    return 1;
  });
}

// The proxy is dropped from the settings and from the shared connection both; after this the
// module test's next fetch no longer passes through the SOCKS5 proxy.
QORV_EXPORT void StopProxy(void) {
  QorvHttpSettings().StopProxy();
  g_connection.StopProxy();
}

QORV_EXPORT int UsingBasicAuthorization(const char* userName, const char* password) {
  return Guarded<int>(0, [&] {
    QorvHttpSettings().UseBasicAuthorization(userName, password);
    return 1;
  });
}

// Later fetches then carry no Authorization header, which the module test sees as an empty "auth="
// body.
QORV_EXPORT void StopBasicAuthorization(void) { QorvHttpSettings().StopBasicAuthorization(); }
