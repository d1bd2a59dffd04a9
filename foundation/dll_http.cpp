/*
 * Wraps the HTTP library's exports for the programs. UrlEncode and UrlDecode pass a UTF-16 text as
 * UTF-8 bytes to the library's coder, read the returned buffer back as a text and free it with the
 * library's FreeBuf. Fetch calls the script-jump GET and hands the library's buffer to the caller.
 * Start makes the global binding unloaded and routes the URL-encoding hook of g_QorvLibraryHooks
 * to it. End clears that hook before the binding is unloaded and destroyed, so the hook cannot
 * reach a deleted binding.
 */
#include "foundation/dll_http.h"

#include <type_traits>

#include "foundation/library_hooks.h"
#include "foundation/strings.h"

namespace {

// URLEncode and URLDecode share one type.
static_assert(std::is_same_v<PFN_QorvHttp_URLEncode, PFN_QorvHttp_URLDecode>);

// The common entry points the base binds have the library's own types.
static_assert(std::is_same_v<PFN_QorvHttp_GetDllVersion, PFN_GetDllVersion>);
static_assert(std::is_same_v<PFN_QorvHttp_GetDllDescription, PFN_GetDllDescription>);
static_assert(std::is_same_v<PFN_QorvHttp_QORDllInit, PFN_QORDllInit>);
static_assert(std::is_same_v<PFN_QorvHttp_QORDllEnd, PFN_QORDllEnd>);

// Out is emptied first, so a missing binding or a failed encoding both leave an empty text. The
// global is read on each call, so the hook follows Start and End.
bool HookUrlEncode(const std::u16string& text, std::u16string& out) {
  out.clear();
  return g_QorvDllHttpClient != nullptr && g_QorvDllHttpClient->UrlEncode(text, out);
}

}  // namespace

// Expands to the constructor, the destructor, BindFunctions, ResetFunctions and
// GetEntryPointNames, all built from the twelve names of QORV_DLL_HTTP_ENTRY_POINTS.
QORV_DLL_BINDING_DEFINITIONS(CQorvDllHttpClient, QORV_DLL_HTTP_ENTRY_POINTS)

bool CQorvDllHttpClient::UrlEncode(const std::u16string& text, std::u16string& out) const {
  return CodeText(m_URLEncode, text, out);
}

std::u16string CQorvDllHttpClient::UrlEncode(const std::u16string& text) const {
  std::u16string out;
  UrlEncode(text, out);
  return out;
}

bool CQorvDllHttpClient::UrlDecode(const std::u16string& text, std::u16string& out) const {
  return CodeText(m_URLDecode, text, out);
}

std::u16string CQorvDllHttpClient::UrlDecode(const std::u16string& text) const {
  std::u16string out;
  UrlDecode(text, out);
  return out;
}

bool CQorvDllHttpClient::CodeText(PFN_QorvHttp_URLEncode code, const std::u16string& text,
                                  std::u16string& out) const {
  out.clear();
  // FreeBuf is required as well as the coder, because the coder's buffer could not be released
  // without it.
  if (code == nullptr || m_FreeBuf == nullptr) {
    return false;
  }
  // The UTF-8 temporary lives until the end of this full expression, so its c_str stays valid for
  // the whole library call.
  char* coded = code(ToUtf8(text).c_str());
  if (coded == nullptr) {
    return false;
  }
  // The result is copied into out before the buffer goes back to the library.
  out = CQorvStrings::Utf8ToStringText(coded);
  m_FreeBuf(coded);
  return true;
}

char* CQorvDllHttpClient::Fetch(const std::string& url, int32_t& length, const int32_t* cancel,
                                QorvHttpProgressCallback progress, int32_t maxJumps,
                                int32_t maxScanSize) const {
  length = 0;
  if (m_GetSupportJavaScriptJump == nullptr) {
    return nullptr;
  }
  // When the caller passes no cancel flag, this local zero is used, so the library always gets a
  // valid flag.
  int32_t neverCancelled = 0;
  // The library only reads the flag.
  int32_t* flag = cancel != nullptr ? const_cast<int32_t*>(cancel) : &neverCancelled;
  int received = 0;
  char* body = m_GetSupportJavaScriptJump(url.c_str(), nullptr, nullptr, &received, flag,
                                          progress, maxJumps, maxScanSize);
  // Received is reported only with a body, so a failed GET always gives length 0.
  length = body != nullptr ? received : 0;
  return body;
}

// ---- the program's binding ----

CQorvDllHttpClient* g_QorvDllHttpClient = nullptr;

void QorvDllHttpClientStart() {
  if (g_QorvDllHttpClient != nullptr) {
    return;
  }
  QorvDllBindingStart(g_QorvDllHttpClient);
  // The hook is set only after the binding exists.
  g_QorvLibraryHooks.UrlEncode = HookUrlEncode;
}

void QorvDllHttpClientEnd() {
  // The hook is cleared first, so no caller reaches the binding while it unloads.
  g_QorvLibraryHooks.UrlEncode = nullptr;
  QorvDllBindingEnd(g_QorvDllHttpClient);
}
