// The records of the socket-XML protocol (and the word, pager and
// host-locator items) read from the elements of an arbitrary document, as
// a client reads a server's response. A record read, written and read
// again writes the same element the second time.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <string>

#include "foundation/hostlocator_item.h"
#include "foundation/pager.h"
#include "foundation/word_item.h"
#include "foundation/xml.h"
#include "fuzz/fuzz_support.h"
#include "serverlist/records.h"
#include "serverlist/test_kernel_hooks.h"

namespace {

std::string Printed(CQorvTinyXmlDoc& document) {
  std::string out;
  std::u16string error;
  document.PrintUtf8(out, error);
  return out;
}

// The record written onto the root of a new document.
template <class Record>
const tinyxml2::XMLElement* WriteInto(const Record& record, CQorvTinyXmlDoc& document) {
  document.Init();
  tinyxml2::XMLElement* element = nullptr;
  document.AddRootElement(u"item", element);
  record.WriteXml(element);
  return element;
}

// Reads the record from the element, writes it into a new document, reads
// that back into a fresh record and writes it again: both writes agree.
template <class Record>
void RoundTrip(const tinyxml2::XMLElement* element) {
  Record record;
  record.ReadXml(element);
  CQorvTinyXmlDoc first;
  const tinyxml2::XMLElement* written = WriteInto(record, first);
  Record again;
  again.ReadXml(written);
  CQorvTinyXmlDoc second;
  WriteInto(again, second);
  const std::string once = Printed(first);
  const std::string twice = Printed(second);
  if (once != twice) {
    std::fprintf(stderr, "written:\n%s\nread back and written:\n%s\n", once.c_str(), twice.c_str());
    QorvFuzz::Fail("a record reads back what it wrote");
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static const bool installed = [] {
    TestKernelHooks::Install();
    return true;
  }();
  (void)installed;
  CQorvTinyXmlDoc document;
  document.Init();
  std::u16string error;
  if (!document.ParseUtf8(reinterpret_cast<const char*>(data), static_cast<int32_t>(size),
                          error)) {
    return 0;
  }
  int32_t visited = 0;
  for (const tinyxml2::XMLElement* element = document.GetRootElement();
       element != nullptr && visited < 16; ++visited) {
    RoundTrip<CArticleItem>(element);
    RoundTrip<CTalkItem>(element);
    RoundTrip<CUserItem>(element);
    RoundTrip<CLogItem>(element);
    RoundTrip<COptionItem>(element);
    RoundTrip<CRobotServerStatusItem>(element);
    RoundTrip<CQorvWordItem>(element);
    RoundTrip<CQorvQxlSettingItem>(element);
    CQorvPager pager;
    pager.ReadXml(element);
    // Depth first through the document.
    if (element->FirstChildElement() != nullptr) {
      element = element->FirstChildElement();
      continue;
    }
    while (element != nullptr && element->NextSiblingElement() == nullptr) {
      const tinyxml2::XMLNode* parent = element->Parent();
      element = parent != nullptr ? parent->ToElement() : nullptr;
    }
    if (element != nullptr) {
      element = element->NextSiblingElement();
    }
  }
  return 0;
}
