// The structure guard in front of the XML parser, at scale: a short input
// is a fragment and a repeat count, so that documents of a megabyte with
// hundreds of thousands of attributes or elements come out of inputs of a
// few bytes. Whatever the guard lets through must parse in time (libFuzzer's
// -timeout finds a parse that costs the square of its attributes), and a
// parsed document never holds more than the limits allow.
//
// Input: byte 0 flags (bit 0: the limits of a session that has not logged
// in, else the default ones; bit 1: the repeats go inside one element
// "<r ... />"); bytes 1-3 a 24-bit number (little-endian) whose low 20 bits,
// shifted right by its top 4 bits, are the repeat count; the rest the
// fragment, in which '#' stands for the repeat's number. The shift spreads
// the counts the fuzzer tries over every size: with the count drawn
// evenly from 24 bits nearly every input made a document of the largest
// size, each costing a tenth of a second or more to build, guard and parse.
#include <algorithm>
#include <charconv>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "foundation/xml.h"
#include "fuzz/fuzz_support.h"

namespace {

constexpr size_t kLargestText = 2 * 1024 * 1024;

// Elements, and the most attributes of one element, below (and including)
// the element.
void Count(const tinyxml2::XMLElement* element, int64_t& elements, int32_t& attributes) {
  for (; element != nullptr; element = element->NextSiblingElement()) {
    ++elements;
    int32_t own = 0;
    for (const tinyxml2::XMLAttribute* a = element->FirstAttribute(); a != nullptr; a = a->Next()) {
      ++own;
    }
    attributes = own > attributes ? own : attributes;
    Count(element->FirstChildElement(), elements, attributes);
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 5) {
    return 0;
  }
  const bool login = (data[0] & 1) != 0;
  const bool inOneElement = (data[0] & 2) != 0;
  const uint32_t number = data[1] | (data[2] << 8) | (data[3] << 16);
  const uint32_t repeats = (number & 0xFFFFF) >> (number >> 20);
  // The fragment's pieces between its '#' signs, each repeat the pieces
  // with the repeat's number between them.
  const std::string_view fragment(reinterpret_cast<const char*>(data + 4), size - 4);
  std::vector<std::string_view> pieces;
  for (size_t start = 0;;) {
    const size_t mark = fragment.find('#', start);
    pieces.push_back(fragment.substr(start, mark == std::string_view::npos ? mark : mark - start));
    if (mark == std::string_view::npos) break;
    start = mark + 1;
  }
  // Room for the whole text at once (a repeat may pass the largest size).
  const size_t repeatBytes = fragment.size() + 7 * (pieces.size() - 1);
  std::string text;
  text.reserve(std::min<uint64_t>(kLargestText, uint64_t{repeats} * repeatBytes) + repeatBytes +
               4);
  text = inOneElement ? "<r" : "";
  for (uint32_t i = 0; i < repeats && text.size() < kLargestText; ++i) {
    char digits[16];
    const std::string_view numberText(
        digits, static_cast<size_t>(std::to_chars(digits, digits + sizeof digits, i).ptr - digits));
    text += pieces[0];
    for (size_t piece = 1; piece < pieces.size(); ++piece) {
      text += numberText;
      text += pieces[piece];
    }
  }
  if (inOneElement) {
    text += "/>";
  }
  const QorvXmlLimits& limits = login ? kQorvXmlLoginLimits : kQorvXmlDefaultLimits;
  const bool within = QorvXmlWithinLimits(text, limits);
  CQorvTinyXmlDoc document;
  document.SetLimits(limits);
  std::u16string error;
  const bool parsed =
      document.ParseUtf8(text.data(), static_cast<int32_t>(text.size()), error);
  if (!within) {
    QorvFuzz::Expect(!parsed, "text beyond the limits never parses");
    return 0;
  }
  if (parsed) {
    int64_t elements = 0;
    int32_t attributes = 0;
    Count(document.GetRootElement(), elements, attributes);
    QorvFuzz::Expect(elements <= limits.maxElements, "the guard counts every element");
    QorvFuzz::Expect(attributes <= limits.maxAttributes, "the guard counts every attribute");
  }
  return 0;
}
