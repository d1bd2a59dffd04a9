// Rich content of articles and talks whose "content_type" is 1: a small XML
// document of typed items under the root "content":
//
//   <item type="1" title="..."/>        a title
//   <item type="2">text</item>          a paragraph of text (an HTML fragment)
//   <item type="3" title="...">value</item>
//                                       a link to an article: the title is
//                                       shown, the value handed to the page's
//                                       script
//   <item type="4">html</item>          raw HTML, inserted as it is
//
// The web server adds titles and texts and renders the document into the
// HTML of a conversation; the database server adds links and raw HTML when
// it composes an answer.
#pragma once

#include <cstdint>
#include <string>

#include "foundation/xml.h"

class CQorvContentItems : public CQorvTinyXmlDoc {
public:
  // An empty document with the declaration "UTF-8", printed compact.
  CQorvContentItems();

  // The document printed; false with an empty text on failure.
  bool GetXmlText(std::u16string& out);
  // Replaces the document by the parsed text; false when it is not
  // well-formed XML.
  bool SetXmlText(const std::u16string& text);

  // Appends an item of type 1 with the attribute "title" / of type 2 with
  // the text as its content, under the content root. False when the root
  // or the item cannot be made.
  bool AddTitleItem(const std::u16string& title);
  bool AddTextItem(const std::u16string& text);

  // The HTML of the items of the document's first element (whatever its
  // name), in document order; the empty text without items. Each item but
  // raw HTML is a block <div class="STYLE_ASK"> for a visitor's question
  // (ask set) or <div class="STYLE_ANSWER"> for an answer:
  //   title  "<b>" title "</b>" (nothing for an empty title)
  //   text   the text
  //   link   a clickable title and an empty, hidden element the page's
  //          script fills, numbered with NextLinkId
  //   raw    the HTML as it is, without a block
  // Items of other types, or without a type, render nothing.
  // Text items are HTML fragments: with encode set they are encoded as
  // plain text with their layout (QorvHtmlEncodeText), without it they are
  // inserted as they are, the producers having encoded what they put in.
  // Titles and link titles are always encoded for element text, and a
  // link's value for a script string inside an attribute, since they hold
  // plain texts of records (article titles, addresses). Always true.
  bool RenderHtml(bool ask, bool encode, std::u16string& out);

  // The root element when it is named "content"; otherwise (also without
  // a root) a new top-level element "content" appended to the document.
  // False and null only when that element cannot be made.
  bool GetContentRoot(tinyxml2::XMLElement*& root);

  // The item's "type" as a decimal (missing: 0), its "title" attribute and
  // its text content.
  static bool WriteItemType(int32_t type, tinyxml2::XMLElement* element);
  static void ReadItemType(const tinyxml2::XMLElement* element, int32_t& type);
  static bool WriteItemTitle(const std::u16string& title, tinyxml2::XMLElement* element);
  static void ReadItemTitle(const tinyxml2::XMLElement* element, std::u16string& title);
  static bool WriteItemText(const std::u16string& text, tinyxml2::XMLElement* element);
  static void ReadItemText(const tinyxml2::XMLElement* element, std::u16string& text);

  // The next number of the process-wide link counter (1 for the first link
  // rendered in a process); it is never reset and wraps after 2^31 - 1.
  static int32_t NextLinkId();

private:
  // Appends a new "item" of the type under the content root.
  bool AddItem(int32_t type, tinyxml2::XMLElement*& item);
};
