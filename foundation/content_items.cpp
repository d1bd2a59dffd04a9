/*
 * Builds and renders the typed item documents. AddTitleItem and AddTextItem go through AddItem,
 * which finds or makes the content root and stamps each new item with its type. RenderHtml walks
 * the first element's children and turns each item into HTML according to its type. The static
 * Read/Write helpers alone decide which attribute or content holds each field. Link items draw
 * their numbers from one counter shared by every document in the process, so the ids in a page
 * depend on everything rendered before it.
 */
#include "foundation/content_items.h"

#include <atomic>

#include "foundation/html_escape.h"
#include "foundation/strings.h"

using tinyxml2::XMLElement;

namespace {

// Shared by all instances and threads; NextLinkId is its only user, and the first number it hands
// out is 1.
std::atomic<int32_t> g_linkCounter{0};

// Values of the "type" attribute; a missing attribute reads as 0, which matches none of them, so
// such items render nothing.
constexpr int32_t kTitleItem = 1;
constexpr int32_t kTextItem = 2;
constexpr int32_t kLinkItem = 3;
constexpr int32_t kHtmlItem = 4;

void OpenBlock(bool ask, std::u16string& out) {
  out += ask ? u"<div class=\"STYLE_ASK\">" : u"<div class=\"STYLE_ANSWER\">";
}

// The same number goes into the onclick argument and the hidden div's id, pairing the link with
// the element the page script fills. The value is escaped for a script string first and for HTML
// second, because the browser decodes the attribute before the script sees it.
void RenderLink(bool ask, const XMLElement* item, std::u16string& out) {
  std::u16string title;
  std::u16string text;
  CQorvContentItems::ReadItemTitle(item, title);
  CQorvContentItems::ReadItemText(item, text);
  // Taken before any output, so each call consumes one number even when the title is empty.
  std::u16string number = FromUtf8(std::to_string(CQorvContentItems::NextLinkId()));
  OpenBlock(ask, out);
  out += u"\r\n";
  out += u"<div class=\"STYLE_ARTICLE_LINK\" onclick=\"ToogleDivInnerHtml('idArticle_";
  out += number;
  out += u"','";
  out += QorvHtmlEscape(QorvJsStringEscape(text));
  out += u"');\">";
  out += QorvHtmlEscape(title);
  out += u"</div>";
  out += u"<div class=\"STYLE_ARTICLE_LINK_CONTENT\" id=\"idArticle_";
  out += number;
  out += u"\" style=\"display: none;\"></div>";
  out += u"</div>";
}

}  // namespace

CQorvContentItems::CQorvContentItems() : CQorvTinyXmlDoc(u"UTF-8", true) {}

bool CQorvContentItems::GetXmlText(std::u16string& out) {
  std::u16string error;
  if (!PrintString(out, error)) {
    // Cleared so that a failed print never leaves partial text with the caller.
    out.clear();
    return false;
  }
  return true;
}

bool CQorvContentItems::SetXmlText(const std::u16string& text) {
  std::u16string error;
  // The parser's message is discarded; only the success flag reaches the caller.
  return ParseString(text, error);
}

bool CQorvContentItems::GetContentRoot(XMLElement*& root) {
  root = GetRootElement();
  if (root != nullptr && XmlGetName(root) == u"content") {
    return true;
  }
  // Also reached when a root of another name exists; the new content element then sits beside it,
  // and RenderHtml, which reads the first root, does not show its items.
  return AddRootElement(u"content", root);
}

bool CQorvContentItems::AddItem(int32_t type, XMLElement*& item) {
  item = nullptr;
  XMLElement* root = nullptr;
  // Short-circuit order: the root must exist before the child is added, and the type is written
  // last; an item added before a failing type write stays in the document.
  return GetContentRoot(root) && XmlAddChild(root, u"item", item) && WriteItemType(type, item);
}

bool CQorvContentItems::AddTitleItem(const std::u16string& title) {
  XMLElement* item = nullptr;
  return AddItem(kTitleItem, item) && WriteItemTitle(title, item);
}

bool CQorvContentItems::AddTextItem(const std::u16string& text) {
  XMLElement* item = nullptr;
  return AddItem(kTextItem, item) && WriteItemText(text, item);
}

bool CQorvContentItems::RenderHtml(bool ask, bool encode, std::u16string& out) {
  out.clear();
  const XMLElement* root = GetRootElement();
  if (root == nullptr) {
    // No root means no items: success with the cleared, empty output.
    return true;
  }
  for (const XMLElement* item = root->FirstChildElement(); item != nullptr;
       item = item->NextSiblingElement()) {
    int32_t type = 0;
    ReadItemType(item, type);
    std::u16string text;
    switch (type) {
      case kTitleItem:
        ReadItemTitle(item, text);
        // An empty title emits no block at all, unlike an empty text item, which still makes an
        // empty div.
        if (!text.empty()) {
          OpenBlock(ask, out);
          out += u"<b>";
          out += encode ? QorvHtmlEncodeText(text) : QorvHtmlEscape(text);
          out += u"</b></div>";
        }
        break;
      case kTextItem:
        ReadItemText(item, text);
        OpenBlock(ask, out);
        // Without encode the text goes in unescaped as an HTML fragment, whereas titles are
        // escaped in both modes.
        out += encode ? QorvHtmlEncodeText(text) : text;
        out += u"</div>";
        break;
      case kLinkItem:
        RenderLink(ask, item, out);
        break;
      case kHtmlItem:
        ReadItemText(item, text);
        // Raw HTML gets no STYLE_ASK/STYLE_ANSWER wrapper, so the ask flag has no effect on it.
        out += text;
        break;
      default:
        break;
    }
  }
  return true;
}

bool CQorvContentItems::WriteItemType(int32_t type, XMLElement* element) {
  return XmlSetAttrInt(element, u"type", type);
}

void CQorvContentItems::ReadItemType(const XMLElement* element, int32_t& type) {
  type = XmlGetAttrInt(element, u"type", 0);
}

bool CQorvContentItems::WriteItemTitle(const std::u16string& title, XMLElement* element) {
  return XmlSetAttr(element, u"title", title);
}

void CQorvContentItems::ReadItemTitle(const XMLElement* element, std::u16string& title) {
  XmlGetAttr(element, u"title", title);
}

bool CQorvContentItems::WriteItemText(const std::u16string& text, XMLElement* element) {
  return XmlSetText(element, text);
}

void CQorvContentItems::ReadItemText(const XMLElement* element, std::u16string& text) {
  XmlGetText(element, text);
}

int32_t CQorvContentItems::NextLinkId() {
  // Atomic arithmetic on signed integers wraps; the new value is derived in
  // unsigned arithmetic for the same reason.
  uint32_t previous = static_cast<uint32_t>(g_linkCounter.fetch_add(1));
  // Example: the first call sees previous 0 and returns 1; when previous is 2147483647, the sum
  // 2147483648 converts to -2147483648.
  return static_cast<int32_t>(previous + 1u);
}
