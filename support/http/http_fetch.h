// What one fetching export of the HTTP library does: make a client for the
// call, apply the process-wide settings, run the request (or follow the page
// jumps), hand the body back and destroy the client, which closes its
// connection.
#pragma once

#include <cstddef>
#include <cstdint>

#include "support/http/http_settings.h"
#include "support/http/http_transport.h"
#include "support/http/qorv_http_api.h"

// Page-jump following of a fetch; off for the plain Get and GetFile.
struct CQorvHttpJumps {
  bool follow = false;
  int32_t maxJumps = 0;
  int32_t maxScanSize = 0;
};

// Get and GetSupportJavaScriptJump: the body and a NUL in a new library
// buffer (FreeLibraryBuffer), *outLength = body length; null with
// *outLength 0 on failure or for an empty body.
char* HttpFetchToMemory(CQorvHttpTransport& connection, CQorvHttpSettings& settings,
                        const char* url, const char* boundary, const char* postData,
                        int* outLength, const int* cancel, QorvHttpProgressCallback progress,
                        const CQorvHttpJumps& jumps);

// GetFile and GetFileSupportJavaScriptJump: 1 with *outLength = body length,
// or 0 with *outLength 0. The file keeps what arrived.
int HttpFetchToFile(CQorvHttpTransport& connection, CQorvHttpSettings& settings,
                    const char* url, int* outLength, const int* cancel,
                    QorvHttpProgressCallback progress, const char16_t* filePath,
                    const CQorvHttpJumps& jumps);

// Buffers handed to the caller: `length` bytes and a NUL, from the
// library's own heap; null when memory is short.
char* CopyToLibraryBuffer(const char* bytes, size_t length);
void FreeLibraryBuffer(void* buffer);
