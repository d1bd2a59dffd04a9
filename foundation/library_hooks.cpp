/*
 * Routes URL encoding and stored-password scrambling through the function pointers in
 * g_QorvLibraryHooks, turning a null hook or a failed call into empty text.
 */
#include "foundation/library_hooks.h"

#include "foundation/strings.h"
#include "foundation/xml.h"

CQorvLibraryHooks g_QorvLibraryHooks;

void UrlEncodeParam(const std::u16string& text, std::u16string& out) {
  out.clear();
  // Cleared again after a failed call, so anything the hook left in out is discarded.
  if (g_QorvLibraryHooks.UrlEncode == nullptr || !g_QorvLibraryHooks.UrlEncode(text, out)) {
    out.clear();
  }
}

std::u16string UrlEncodeParam(const std::u16string& text) {
  std::u16string out;
  UrlEncodeParam(text, out);
  return out;
}

bool XmlSetStoredPassword(tinyxml2::XMLElement* element, std::u16string_view name,
                          const std::u16string& plain) {
  std::string scrambled;
  const auto scramble = g_QorvLibraryHooks.ScrambleStoredPassword;
  const bool ok = scramble != nullptr && scramble(plain, scrambled);
  if (!ok) {
    scrambled.clear();
  }
  XmlSetAttr(element, name, FromUtf8(scrambled));
  // The attribute is written in every case; the result is true when the password was scrambled or
  // when it was empty.
  return ok || plain.empty();
}

std::u16string XmlGetStoredPassword(const tinyxml2::XMLElement* element, std::u16string_view name) {
  std::u16string scrambled;
  XmlGetAttr(element, name, scrambled);
  std::u16string plain;
  const auto unscramble = g_QorvLibraryHooks.UnscrambleStoredPassword;
  // An empty attribute is never passed to the hook.
  if (scrambled.empty() || unscramble == nullptr || !unscramble(ToUtf8(scrambled), plain)) {
    plain.clear();
  }
  return plain;
}
