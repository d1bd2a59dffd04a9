// The HTML tokenizer on arbitrary text: parse, print back, read every
// node, and make the tool-tip form.
#include <cstddef>
#include <cstdint>
#include <string>

#include "dbserver/storage/html_parser.h"
#include "fuzz/fuzz_support.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::u16string text = QorvFuzz::AnyText(data, size);
  CQorvHtmlParser parser;
  QorvFuzz::Expect(parser.Parse(text), "any text parses");
  std::u16string html;
  parser.GetHtml(html);
  const CQorvHtmlNode& root = parser.GetRoot();
  std::u16string name;
  for (int32_t i = 0; i < root.GetChildCount(); ++i) {
    const CQorvHtmlNode* node = root.GetChild(i);
    QorvFuzz::Expect(node != nullptr, "every child exists");
    node->GetText(name);
    node->GetVariableName(name);
    for (int32_t a = 0; a < node->GetAttributeCount(); ++a) {
      node->GetAttribute(a)->GetHtml(name);
    }
  }
  // What it prints parses again.
  CQorvHtmlParser again;
  QorvFuzz::Expect(again.Parse(html), "printed HTML parses");
  std::u16string tips;
  CQorvHtmlParser tipsParser;
  QorvFuzz::Expect(tipsParser.MakeTipsHtml(text, tips), "any text makes tool-tip HTML");
  return 0;
}
