// A download of an article tree sent in parts: "download_articles" with a
// "part" number asks for the next part of the article file's text (part 0
// begins a download), and the answer says whether more follows ("more").
// Each part holds about kDownloadPartBytes of the text, or an eighth of
// what one answer may hold (DbServerAnswerMegabytes) when that is less, so
// a download of any size never needs more of the answer memory than one
// part, and never more of the client's read limit; the parts joined give
// the article
// file's XML (the same document as the download in one answer, printed
// with its own indentation).
//
// The walk over the tree is kept by the connection between its parts (a
// session task): the ids of the classes it is inside and where it stands
// in each, and the ids it has written (each article once, as in the
// download in one answer). The part last made can be made again from
// where it began (a part whose answer found no room is dropped and built
// again); any other part number than it or the one after it is refused,
// and a connection that closed takes its walk with it, so a client that
// lost its connection begins the download again.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "dbserver/commands/command_context.h"
#include "dbserver/commands/socket_xml_server.h"
#include "foundation/containers.h"
#include "serverlist/records.h"

// The printed text a part holds at most, about (a part ends after the
// article that reaches it; one article larger than it is a part of its
// own), and at least however small the answer memory.
inline constexpr size_t kDownloadPartBytes = 4u << 20;
inline constexpr size_t kDownloadPartLeastBytes = 16u << 10;

// Where a walk reads the tree: the ids of a parent's children in the order
// the tree keeps them (-1: the root articles), and one article.
class CRobotArticleSource {
public:
  virtual ~CRobotArticleSource() = default;
  virtual bool ChildIds(int64_t parentId, CQorvArray<int64_t>& ids, std::u16string& error) = 0;
  virtual bool Read(int64_t id, CArticleItem& article, std::u16string& error) = 0;
};

// The knowledge base's tree (g_RobotDB), read one article at a time, not
// through the engine's cache: a download of thousands would push out the
// articles that questions use.
CRobotArticleSource& KnowledgeBaseArticles();

class CRobotArticleDownload : public CQorvSessionTask {
public:
  // The tree under the parent (-1: the root articles), classes nested at
  // most depthLimit deep (as uploads may nest them).
  CRobotArticleDownload(int64_t parentId, int32_t depthLimit,
                        CRobotArticleSource& source = KnowledgeBaseArticles())
      : m_parentId(parentId), m_depthLimit(depthLimit), m_source(source) {}

  int64_t ParentId() const { return m_parentId; }
  bool Done() const { return m_done; }

  // Writes the text of the part into `text` (about partBytes) and whether
  // more follows: the next part when `part` follows the last one made (0
  // for a new walk), the last one again when it is that one. Each article
  // is charged to the answer as it is printed. False with the context's message when the
  // number is neither, a read fails, the tree nests deeper than uploads
  // may, or a charge fails (then the part can be made again).
  bool MakePart(int32_t part, size_t partBytes, CRobotCommandContext& context, std::string& text,
                bool& more);

private:
  // A class the walk is inside: its children's ids and the next to write.
  struct Level {
    std::shared_ptr<const std::vector<int64_t>> ids;
    size_t next = 0;
  };
  // Where a part began.
  struct Start {
    std::vector<Level> levels;
    bool begun = false;
  };

  bool BeginPart(int32_t part, CRobotCommandContext& context);
  bool OpenLevel(int64_t parentId, CRobotCommandContext& context);
  // The article's element: closed, or open (a class) for its children.
  static std::string PrintArticle(const CArticleItem& article, bool open);

  const int64_t m_parentId;
  const int32_t m_depthLimit;
  CRobotArticleSource& m_source;
  std::vector<Level> m_levels;  // from the root element inwards
  bool m_begun = false;         // the declaration and the root written
  bool m_done = false;          // the root closed
  CQorvIdMap m_seen;
  std::vector<int64_t> m_seenInPart;
  int32_t m_part = -1;  // the last part begun
  Start m_start;        // where it began
};
