// The few operations of the support libraries that the field items, the
// host-locator settings and the URL helper of the foundation need: packing
// and Base64 of streams (kernel library), scrambling of a stored password
// under the system's stored-password key (kernel library), and URL encoding
// (HTTP client library).
//
// They are reached through function pointers so that the foundation does not
// depend on how the libraries are loaded: the program's library bindings
// fill g_QorvLibraryHooks once the libraries are loaded and clear it again
// before they unload them; tests fill it with their own functions. A null
// pointer means the library is not loaded, and every user then fails the way
// it fails without the library (no data, empty texts).
//
// The hooks are set while only one thread runs (start-up, shut-down, test
// set-up) and only read afterwards.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

class CQorvStream;
namespace tinyxml2 {
class XMLElement;
}

struct CQorvLibraryHooks {
  // The kernel library's stream packer ("LZWC01"; mode 0 compressed only,
  // 1 also enciphered under the key stream's bytes; an empty key stream is
  // no key). Both work on the whole input from byte 0 and replace the
  // output; maxLength bounds the unpacked length (0 or less: the library's
  // own limit). True when the operation succeeded.
  bool (*CompressStream)(CQorvStream* input, CQorvStream* output, CQorvStream* key,
                         const int32_t* cancel, int32_t mode) = nullptr;
  bool (*ExpandStream)(CQorvStream* input, CQorvStream* output, CQorvStream* key,
                       const int32_t* cancel, int32_t maxLength) = nullptr;
  // The kernel library's Base64 over whole streams (the output replaced).
  bool (*Base64EncodeStream)(CQorvStream* input, CQorvStream* output,
                             const int32_t* cancel) = nullptr;
  bool (*Base64DecodeStream)(CQorvStream* input, CQorvStream* output,
                             const int32_t* cancel) = nullptr;

  // A password as it is kept in Servers.xml: packed in mode 1 under the
  // stored-password key and Base64-encoded (CompressToBase64 with key
  // encoding 2), and back (Base64ToExpanded). False when a step fails.
  bool (*ScrambleStoredPassword)(const std::u16string& text, std::string& out) = nullptr;
  bool (*UnscrambleStoredPassword)(const std::string& text, std::u16string& out) = nullptr;

  // The HTTP client library's URL encoder over the text's UTF-8 bytes,
  // read back as text. False when the library fails.
  bool (*UrlEncode)(const std::u16string& text, std::u16string& out) = nullptr;
};

// All null until the bindings (or a test) fill them.
extern CQorvLibraryHooks g_QorvLibraryHooks;

// One value encoded for use inside a URL (its UTF-8 bytes percent-encoded by
// the HTTP client library): the empty text when that library is not loaded
// or fails. The web pages pass every value they put into a link through it.
std::u16string UrlEncodeParam(const std::u16string& text);
void UrlEncodeParam(const std::u16string& text, std::u16string& out);

// A stored password written into an attribute scrambled. When a password
// that is not empty cannot be scrambled the attribute is written empty and
// the result is false, so that a caller never saves a file that silently
// lost it.
bool XmlSetStoredPassword(tinyxml2::XMLElement* element, std::u16string_view name,
                          const std::u16string& plain);
// A stored password read back from an attribute; the empty text when the
// attribute is missing, empty or cannot be unscrambled.
std::u16string XmlGetStoredPassword(const tinyxml2::XMLElement* element, std::u16string_view name);
