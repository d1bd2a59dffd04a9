// CQorvDllHttpClient: the binding of the HTTP client library qorvhttp, with
// the wrappers the programs use: URL encoding and decoding of texts and the
// fetch of a page that follows script page jumps. Besides them, callers may
// call a bound entry point directly (the manager's downloads call GetFile,
// GetFileSupportJavaScriptJump and FreeBuf), after checking that it is
// bound. Buffers the library returns are freed with its FreeBuf.
//
// The entry points have the types the library itself is compiled against
// (support/http/qorv_http_api.h).
#pragma once

#include <cstdint>
#include <string>

#include "foundation/dll_interface.h"
#include "support/http/qorv_http_api.h"

// The exports the binding binds after the common ones, in binding order.
#define QORV_DLL_HTTP_ENTRY_POINTS(X)                                                     \
  X(Get) X(GetSupportJavaScriptJump) X(GetFile) X(GetFileSupportJavaScriptJump) X(FreeBuf) \
  X(URLEncode) X(URLDecode) X(UsingHttpProxy) X(UsingSocks5Proxy) X(StopProxy)             \
  X(UsingBasicAuthorization) X(StopBasicAuthorization)

class CQorvDllHttpClient : public CQorvDllInterface {
public:
  CQorvDllHttpClient();
  ~CQorvDllHttpClient() override;

  bool BindFunctions() override;
  void ResetFunctions() override;

  // The names BindFunctions binds, in order.
  static const char* const* GetEntryPointNames(int32_t& count);

  // The text's UTF-8 bytes URL-encoded by the library, as a text. False
  // with an empty out when not bound or when the library returns nothing.
  bool UrlEncode(const std::u16string& text, std::u16string& out) const;
  std::u16string UrlEncode(const std::u16string& text) const;  // empty on failure
  // The text's UTF-8 bytes URL-decoded by the library, the result read as
  // UTF-8. False with an empty out when not bound or when the library
  // returns nothing.
  bool UrlDecode(const std::u16string& text, std::u16string& out) const;
  std::u16string UrlDecode(const std::u16string& text) const;  // empty on failure
  // GET of url (in the ANSI code page) following at most maxJumps script
  // page jumps, a page longer than maxScanSize bytes not searched for one:
  // the body with a NUL after it, which the caller frees with m_FreeBuf, and
  // its length; null with length 0 on failure or when not bound. The
  // library only reads the cancel flag (null: never cancelled).
  char* Fetch(const std::string& url, int32_t& length, const int32_t* cancel,
              QorvHttpProgressCallback progress, int32_t maxJumps, int32_t maxScanSize) const;

private:
  // One of the two coders over the text's UTF-8 bytes, its buffer freed.
  bool CodeText(PFN_QorvHttp_URLEncode code, const std::u16string& text,
                std::u16string& out) const;

public:
#define QORV_DLL_HTTP_FIELD(name) PFN_QorvHttp_##name m_##name = nullptr;
  QORV_DLL_HTTP_ENTRY_POINTS(QORV_DLL_HTTP_FIELD)
#undef QORV_DLL_HTTP_FIELD
};

// The program's HTTP binding: null before QorvDllHttpClientStart and after
// QorvDllHttpClientEnd. The program loads it during its start-up.
extern CQorvDllHttpClient* g_QorvDllHttpClient;
// Makes g_QorvDllHttpClient (unloaded; once) and points the URL-encoding
// hook of g_QorvLibraryHooks at it (it fails while the library is not
// loaded). Called at start, before other threads run.
void QorvDllHttpClientStart();
// Clears the hook, unloads the library and destroys the binding.
void QorvDllHttpClientEnd();
