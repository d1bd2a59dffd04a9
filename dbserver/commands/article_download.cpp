/*
 * Streams the knowledge base's article tree as indented UTF-8 XML, one part at a time, each close
 * to a requested byte size. The walk is depth first over a stack of levels; each level holds a
 * shared list of child ids and the index of the next one. MakePart resumes where the last part
 * stopped. BeginPart either restores the state saved when the current part began, so that part can
 * be made again, or moves on strictly to the next part. Every byte written and every id list held
 * is charged to the command context.
 */
#include "dbserver/commands/article_download.h"

#include "dbserver/storage/robot_db.h"
#include "foundation/locale.h"
#include "foundation/pager.h"
#include "serverlist/records.h"

namespace {

// The line end and indenting before an element of the walk's depth (the
// XML library's indented printing puts four spaces a level).
void NewLineAt(std::string& text, size_t depth) {
  text += '\n';
  text.append(4 * depth, ' ');
}

class CKnowledgeBaseArticles : public CRobotArticleSource {
public:
  bool ChildIds(int64_t parentId, CQorvArray<int64_t>& ids, std::u16string& error) override {
    CQorvPager all;
    all.SetPageIndex(0);
    all.SetCountPerPage(0);
    return g_RobotDB->GetChildArticleIds(parentId, all, ids, error);
  }
  bool Read(int64_t id, CArticleItem& article, std::u16string& error) override {
    return g_RobotDB->ReadArticle(id, article, error);
  }
};

}  // namespace

// One function-local static instance, made on first use and shared by every caller.
CRobotArticleSource& KnowledgeBaseArticles() {
  static CKnowledgeBaseArticles articles;
  return articles;
}

bool CRobotArticleDownload::MakePart(int32_t part, size_t partBytes,
                                     CRobotCommandContext& context, std::string& text,
                                     bool& more) {
  text.clear();
  more = false;
  if (!BeginPart(part, context)) {
    return false;
  }
  if (!m_begun) {
    // The class downloaded is not written inside its own tree, when a
    // descendant lists it again.
    if (m_parentId != -1) {
      m_seen.Add(m_parentId);
    }
    text = "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<articles>";
    if (!context.ChargeBytes(static_cast<int64_t>(text.size())) ||
        !OpenLevel(m_parentId, context)) {
      return false;
    }
    m_begun = true;
  }
  // The size is checked only between articles, so a part can run past partBytes by the last
  // article or tag it writes.
  while (!m_levels.empty() && text.size() < partBytes) {
    Level& level = m_levels.back();
    // An exhausted level is popped and then closed at the depth that remains. Popping from two
    // levels to one indents four spaces and writes "</article>"; popping the last level writes
    // "</articles>".
    if (level.next >= level.ids->size()) {
      m_levels.pop_back();
      const size_t before = text.size();
      NewLineAt(text, m_levels.size());
      text += m_levels.empty() ? "</articles>\n" : "</article>";
      if (!context.ChargeBytes(static_cast<int64_t>(text.size() - before))) {
        return false;
      }
      continue;
    }
    // The index moves on before the read. A retried part still starts from the right id, because
    // BeginPart restores the saved copies of each level's index.
    const int64_t id = (*level.ids)[level.next++];
    // Each article once: a class moved under its own descendant would
    // otherwise lead the walk round the cycle for ever.
    if (m_seen.Contains(id)) {
      continue;
    }
    CArticleItem article;
    if (!m_source.Read(id, article, context.message)) {
      return false;
    }
    if (!m_seen.Add(id)) {
      return context.MemoryNotEnough();
    }
    m_seenInPart.push_back(id);
    const bool open = article.HasFlag(kArticleFlagClass);
    // m_levels.size() counts the open levels, the downloaded class's included, so a class found at
    // the limit would open one level too many.
    if (open && static_cast<int64_t>(m_levels.size()) >= m_depthLimit) {
      context.message =
          QorvFormatText(u"The article tree is nested deeper than %d levels.", m_depthLimit);
      return false;
    }
    const size_t before = text.size();
    NewLineAt(text, m_levels.size());
    text += PrintArticle(article, open);
    if (!context.ChargeBytes(static_cast<int64_t>(text.size() - before)) ||
        (open && !OpenLevel(id, context))) {
      return false;
    }
  }
  // m_done stops BeginPart from moving past a finished download.
  more = !m_levels.empty();
  m_done = !more;
  return true;
}

bool CRobotArticleDownload::BeginPart(int32_t part, CRobotCommandContext& context) {
  // Ids first seen in the failed attempt are forgotten, so the retry writes those articles again
  // instead of skipping them.
  if (part == m_part) {
    // Made again from where it began.
    m_levels = m_start.levels;
    m_begun = m_start.begun;
    m_done = false;
    for (int64_t id : m_seenInPart) {
      m_seen.Remove(id);
    }
    m_seenInPart.clear();
    return true;
  }
  if (part == m_part + 1 && !m_done) {
    m_part = part;
    m_start.levels = m_levels;
    m_start.begun = m_begun;
    m_seenInPart.clear();
    return true;
  }
  context.message = QorvTranslate(
      u"The download was interrupted (its connection closed, or a part was asked for out of "
      u"turn); please download again.");
  return false;
}

bool CRobotArticleDownload::OpenLevel(int64_t parentId, CRobotCommandContext& context) {
  CQorvArray<int64_t> read;
  if (!m_source.ChildIds(parentId, read, context.message)) {
    return false;
  }
  // A shared_ptr lets the copy saved in m_start share the id list, while each copy keeps its own
  // next index.
  auto ids = std::make_shared<std::vector<int64_t>>();
  ids->reserve(static_cast<size_t>(read.Count()));
  for (int64_t id : read) {
    ids->push_back(id);
  }
  // The walk's own memory: eight bytes an id while the class is open.
  if (!context.ChargeBytes(static_cast<int64_t>(ids->size() * sizeof(int64_t)))) {
    return false;
  }
  m_levels.push_back(Level{std::move(ids), 0});
  return true;
}

std::string CRobotArticleDownload::PrintArticle(const CArticleItem& article, bool open) {
  CQorvTinyXmlDoc scratch(u"", true);
  tinyxml2::XMLElement* element = nullptr;
  if (!scratch.AddRootElement(u"article", element) || element == nullptr) {
    return std::string();
  }
  article.WriteXml(element);
  tinyxml2::XMLPrinter printer(nullptr, true);
  printer.OpenElement("article", true);
  for (const tinyxml2::XMLAttribute* attribute = element->FirstAttribute(); attribute != nullptr;
       attribute = attribute->Next()) {
    printer.PushAttribute(attribute->Name(), attribute->Value());
  }
  if (const char* data = element->GetText()) {
    printer.PushText(data);
  } else if (open) {
    // Pushing empty text closes the start tag with ">" and leaves the element open. The matching
    // "</article>" is written when its level is popped.
    printer.PushText("");  // the start tag ends: the children follow
  }
  if (!open) {
    printer.CloseElement(true);
  }
  // CStrSize counts the terminating null, which the string leaves out.
  return std::string(printer.CStr(), static_cast<size_t>(printer.CStrSize() - 1));
}
