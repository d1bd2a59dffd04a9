// An answer talk as a visitor is shown it, read back by the benchmarks
// that check the engine's answers.
#pragma once

#include <string>

#include "foundation/content_items.h"
#include "serverlist/records.h"

// The title of the article a talk as shown answers with (converted for
// output): the one article of an article answer, or the first of a list
// answer (its links, best first); empty for no answer or a code.
inline std::u16string AnsweredTitle(const CTalkItem& talk) {
  std::u16string title;
  CQorvContentItems items;
  if ((talk.GetAnswerType() != kAnswerTypeArticle && talk.GetAnswerType() != kAnswerTypeArticleList) ||
      !items.SetXmlText(talk.GetContent())) {
    return title;
  }
  const tinyxml2::XMLElement* root = items.GetRootElement();
  const tinyxml2::XMLElement* first = root != nullptr ? root->FirstChildElement() : nullptr;
  if (first != nullptr) {
    XmlGetAttr(first, u"title", title);
  }
  return title;
}
