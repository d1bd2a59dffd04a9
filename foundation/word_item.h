// One dictionary word of the knowledge base: the word, a hint, a link and an
// HTML hint, with its id, creation time and attribute bits. The commands on
// words carry it as the attributes of one element.
#pragma once

#include <string>

#include "foundation/field_items.h"

class CQorvWordItem
    : public CQorvFieldSet<CQorvBaseIdItem, CQorvBaseWordItem, CQorvBaseCreatedItem,
                           CQorvBaseHintItem, CQorvBaseUrlItem, CQorvBaseAttributesItem> {
public:
  // Id -1, empty texts, creation time and attributes 0.
  CQorvWordItem() = default;
  virtual ~CQorvWordItem() = default;

  // "id", "word", "created", "hint", "url", "attributes", "html_hint", in
  // this order; true.
  virtual bool WriteXml(tinyxml2::XMLElement* element) const;
  // The same attributes; a missing id reads -1, missing texts empty; true.
  virtual bool ReadXml(const tinyxml2::XMLElement* element);
  // Copies all seven values; true.
  virtual bool Assign(const CQorvWordItem& other);

  const std::u16string& GetHtmlHint() const { return m_htmlHint; }
  void SetHtmlHint(const std::u16string& htmlHint) { m_htmlHint = htmlHint; }

protected:
  std::u16string m_htmlHint;
};
