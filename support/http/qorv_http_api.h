// The exports of the HTTP client library qorvhttp.so, and a function-pointer
// type for each. The library and the programs' binding compile against this
// one declaration; the library checks every definition against its type.
//
// Texts are NUL-terminated narrow texts unless marked wide (UTF-16). A
// cancel flag is the caller's 32-bit integer: non-zero stops the request;
// the library only reads it. Buffers the library returns are freed with its
// FreeBuf.
#pragma once

#include "support/common/qorv_export.h"

extern "C" {

// Called after every piece of a body: (announced length, bytes so far) for a
// body of known length, (bytes so far, bytes so far) otherwise.
typedef void (*QorvHttpProgressCallback)(int total, int done);

typedef int (*PFN_QorvHttp_QORDllInit)(void);
typedef void (*PFN_QorvHttp_QORDllEnd)(void);
typedef void (*PFN_QorvHttp_GetDllVersion)(int* major, int* minor);
typedef const char* (*PFN_QorvHttp_GetDllTitle)(void);
typedef const char* (*PFN_QorvHttp_GetDllDescription)(void);
typedef char* (*PFN_QorvHttp_Get)(const char* url, const char* boundary, const char* postData,
                                  int* outLength, int* cancel,
                                  QorvHttpProgressCallback progress);
typedef int (*PFN_QorvHttp_GetFile)(const char* url, int* outLength, int* cancel,
                                    QorvHttpProgressCallback progress, const char16_t* filePath);
typedef char* (*PFN_QorvHttp_GetSupportJavaScriptJump)(const char* url, const char* boundary,
                                                       const char* postData, int* outLength,
                                                       int* cancel,
                                                       QorvHttpProgressCallback progress,
                                                       int maxJumps, int maxScanSize);
typedef int (*PFN_QorvHttp_GetFileSupportJavaScriptJump)(const char* url, int* outLength,
                                                         int* cancel,
                                                         QorvHttpProgressCallback progress,
                                                         const char16_t* filePath, int maxJumps,
                                                         int maxScanSize);
typedef void (*PFN_QorvHttp_FreeBuf)(void* buffer);
typedef char* (*PFN_QorvHttp_URLEncode)(const char* text);
typedef char* (*PFN_QorvHttp_URLDecode)(const char* text);
typedef int (*PFN_QorvHttp_UsingHttpProxy)(const char* host, int port, const char* userName,
                                           const char* password);
typedef int (*PFN_QorvHttp_UsingSocks5Proxy)(const char* host, int port, const char* userName,
                                             const char* password);
typedef void (*PFN_QorvHttp_StopProxy)(void);
typedef int (*PFN_QorvHttp_UsingBasicAuthorization)(const char* userName, const char* password);
typedef void (*PFN_QorvHttp_StopBasicAuthorization)(void);

}  // extern "C"

// The exports themselves. A program does not link them: its binding looks
// the names up with dlsym and keeps them in pointers of the types above.
QORV_EXPORT int QORDllInit(void);
QORV_EXPORT void QORDllEnd(void);
QORV_EXPORT void GetDllVersion(int* major, int* minor);
QORV_EXPORT const char* GetDllTitle(void);
QORV_EXPORT const char* GetDllDescription(void);
// The body and a NUL in a new buffer, *outLength = body length; null and
// *outLength 0 on failure or for an empty body. With post data the method
// is POST, else GET; boundary and postData may be null.
QORV_EXPORT char* Get(const char* url, const char* boundary, const char* postData, int* outLength,
                      int* cancel, QorvHttpProgressCallback progress);
// 1 with *outLength = body length, or 0 with *outLength 0.
QORV_EXPORT int GetFile(const char* url, int* outLength, int* cancel,
                        QorvHttpProgressCallback progress, const char16_t* filePath);
// As Get and GetFile, following script page jumps ("window.location=",
// "window.open(") through at most maxJumps fetches; a page longer than
// maxScanSize bytes is not searched. The body is that of the last page.
QORV_EXPORT char* GetSupportJavaScriptJump(const char* url, const char* boundary,
                                           const char* postData, int* outLength, int* cancel,
                                           QorvHttpProgressCallback progress, int maxJumps,
                                           int maxScanSize);
QORV_EXPORT int GetFileSupportJavaScriptJump(const char* url, int* outLength, int* cancel,
                                             QorvHttpProgressCallback progress,
                                             const char16_t* filePath, int maxJumps,
                                             int maxScanSize);
QORV_EXPORT void FreeBuf(void* buffer);
// A new buffer with the encoded (decoded) text; null for a null text.
QORV_EXPORT char* URLEncode(const char* text);
QORV_EXPORT char* URLDecode(const char* text);
// 1; the HTTP proxy on and SOCKS5 off. A host longer than 255 bytes, port 0
// or credentials too long leave the requests without the proxy.
QORV_EXPORT int UsingHttpProxy(const char* host, int port, const char* userName,
                               const char* password);
// 1; SOCKS5 on and the HTTP proxy off.
QORV_EXPORT int UsingSocks5Proxy(const char* host, int port, const char* userName,
                                 const char* password);
QORV_EXPORT void StopProxy(void);
// 1; Basic authorization on. A null text or a "user:password" longer than
// 372 bytes leaves the requests without credentials.
QORV_EXPORT int UsingBasicAuthorization(const char* userName, const char* password);
QORV_EXPORT void StopBasicAuthorization(void);
