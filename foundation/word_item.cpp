/*
 * Writes, reads and copies the shared fields first, then html_hint after them, so it is the last
 * attribute; each method always returns true.
 */
#include "foundation/word_item.h"

bool CQorvWordItem::WriteXml(tinyxml2::XMLElement* element) const {
  WriteFields(element);
  XmlSetAttr(element, u"html_hint", m_htmlHint);
  return true;
}

bool CQorvWordItem::ReadXml(const tinyxml2::XMLElement* element) {
  ReadFields(element);
  XmlGetAttr(element, u"html_hint", m_htmlHint);
  return true;
}

bool CQorvWordItem::Assign(const CQorvWordItem& other) {
  AssignFields(other);
  m_htmlHint = other.m_htmlHint;
  return true;
}
