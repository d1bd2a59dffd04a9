// Test helpers for records and items written to XML: a document with one
// element to write on, printing and parsing it back, the attribute names in
// their order, and a guard that restores the library hooks after a test.
#pragma once

#include <cctype>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <tinyxml2.h>

#include "foundation/library_hooks.h"
#include "foundation/strings.h"
#include "foundation/xml.h"

// A document whose root is one element; tests write on Element() and read
// back either the same element or the element after a print and a parse
// (Reparsed()), so that escaping by the XML printer is part of the check.
class TestElement {
public:
  explicit TestElement(const std::string& xml = "<e/>") { Parse(xml); }

  tinyxml2::XMLElement* Element() { return m_doc.RootElement(); }

  // The document printed compactly, without declaration.
  std::string Print() {
    tinyxml2::XMLPrinter printer(nullptr, true);
    m_doc.Print(&printer);
    return printer.CStr();
  }

  // Prints, parses the text into the document again and returns the root.
  tinyxml2::XMLElement* Reparsed() {
    Parse(Print());
    return Element();
  }

  // The attribute names of the root element, in document order.
  std::vector<std::string> AttributeNames() {
    std::vector<std::string> names;
    for (const tinyxml2::XMLAttribute* a = Element()->FirstAttribute(); a != nullptr;
         a = a->Next()) {
      names.push_back(a->Name());
    }
    return names;
  }

  // The attribute's UTF-8 text, or "<missing>".
  std::string Attr(const char* name) {
    const char* value = Element()->Attribute(name);
    return value == nullptr ? "<missing>" : value;
  }

private:
  void Parse(const std::string& xml) {
    ASSERT_EQ(m_doc.Parse(xml.c_str(), xml.size()), tinyxml2::XML_SUCCESS) << xml;
  }

  tinyxml2::XMLDocument m_doc{true, tinyxml2::PRESERVE_WHITESPACE};
};

// Restores g_QorvLibraryHooks when the test ends; starts from no hooks.
class ScopedLibraryHooks {
public:
  ScopedLibraryHooks() : m_saved(g_QorvLibraryHooks) { g_QorvLibraryHooks = CQorvLibraryHooks(); }
  ~ScopedLibraryHooks() { g_QorvLibraryHooks = m_saved; }
  ScopedLibraryHooks(const ScopedLibraryHooks&) = delete;
  ScopedLibraryHooks& operator=(const ScopedLibraryHooks&) = delete;

private:
  CQorvLibraryHooks m_saved;
};

// The HTTP client library's URL encoding rule over the text's UTF-8 bytes:
// letters, digits and "-_.~" kept, a blank as "+", every other byte %XX.
inline bool UrlEncodeForTest(const std::u16string& text, std::u16string& out) {
  static const char kHex[] = "0123456789ABCDEF";
  std::string encoded;
  for (unsigned char c : ToUtf8(text)) {
    if (std::isalnum(c) || c == '-' || c == '_' || c == '.' || c == '~') {
      encoded += static_cast<char>(c);
    } else if (c == ' ') {
      encoded += '+';
    } else {
      encoded += {'%', kHex[c >> 4], kHex[c & 15]};
    }
  }
  out = FromUtf8(encoded);
  return true;
}
