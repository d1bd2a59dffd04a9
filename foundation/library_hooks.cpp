#include "foundation/library_hooks.h"

CQorvLibraryHooks g_QorvLibraryHooks;

void UrlEncodeParam(const std::u16string& text, std::u16string& out) {
  out.clear();
  if (g_QorvLibraryHooks.UrlEncode == nullptr || !g_QorvLibraryHooks.UrlEncode(text, out)) {
    out.clear();
  }
}

std::u16string UrlEncodeParam(const std::u16string& text) {
  std::u16string out;
  UrlEncodeParam(text, out);
  return out;
}
