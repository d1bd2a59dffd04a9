// The commands of search and of article import and export.
#include <algorithm>
#include <memory>
#include <string>

#include "dbserver/commands/answer_room.h"
#include "dbserver/commands/article_download.h"
#include "dbserver/commands/command_handlers.h"
#include "dbserver/engine/robot_lib.h"
#include "foundation/dll_knl.h"
#include "foundation/locale.h"
#include "foundation/stream.h"
#include "foundation/xml.h"
#include "serverlist/records.h"

namespace RobotCommands {

bool SearchArticles(CRobotCommandContext& context) {
  CQorvPager pager = context.ListPager(kPurviewArticles);
  const std::u16string question = context.Text(u"keywords");
  if (!CRobotLib::CheckQuestionLength(question, context.message)) {
    return false;
  }
  COwnedArray<CArticleItem> articles;
  if (!g_RobotLib->SearchArticles(question, articles, pager, context.message)) {
    return false;
  }
  // The pager goes back once the search succeeded, also when a child
  // could not be added.
  CRobotPageRows rows(context, kPurviewArticles, u"item");
  bool written = true;
  for (int32_t i = 0; written && i < articles.Count() && !rows.Full(); ++i) {
    tinyxml2::XMLElement* child = rows.Add();
    written = child != nullptr;
    if (written) {
      articles.GetAt(i)->WriteXml(child);
      written = rows.Keep(child);
    }
  }
  if (written) {
    rows.Finish(pager);
  }
  context.WritePager(pager);
  return written;
}

bool UploadArticles(CRobotCommandContext& context) {
  const int64_t userId = context.Id(u"user_id");
  const int64_t parentId = context.Id(u"parent_id");
  std::u16string text;
  if (!XmlGetText(context.request, text)) {
    context.message = QorvTranslate(u"Get xml node data failed.");
    return false;
  }
  CQorvSerializationStream encoded;
  if (!encoded.WriteStringAsUtf8(text)) {
    context.message = QorvTranslate(u"Write stream failed.");
    return false;
  }
  text.clear();
  text.shrink_to_fit();
  encoded.Seek(0, 0);
  CQorvSerializationStream decoded;
  if (g_QorvDllKnl == nullptr || !g_QorvDllKnl->Base64DecodeStream(&encoded, &decoded, nullptr)) {
    context.message = QorvTranslate(u"Decode stream failed.");
    return false;
  }
  encoded.Clear();
  // The engine tells an article file ("LZWC01") from question-and-answer
  // text, and bounds both by the upload caps.
  int32_t sum = 0;
  int32_t uploaded = 0;
  int32_t duplicated = 0;
  if (!g_RobotLib->UploadArticlesData(decoded, sum, userId, parentId, uploaded, duplicated,
                                      context.message)) {
    return false;
  }
  XmlSetAttrInt(context.response, u"sum_count", sum);
  XmlSetAttrInt(context.response, u"upload_count", uploaded);
  XmlSetAttrInt(context.response, u"duplicated_count", duplicated);
  return true;
}

namespace {

// A part of a download ("part" given): the connection's walk over the
// tree, begun at part 0, writes the part's text as the answer's text, and
// "more" says whether another part follows. The walk goes once the last
// part is made.
bool DownloadArticlesPart(CRobotCommandContext& context, int32_t part) {
  const int64_t parentId = context.Id(u"parent_id");
  auto* walk = dynamic_cast<CRobotArticleDownload*>(context.session.GetTask());
  if (part == 0 || walk == nullptr || walk->ParentId() != parentId) {
    auto fresh =
        std::make_unique<CRobotArticleDownload>(parentId, g_RobotLib->GetUploadLimits().depth);
    walk = fresh.get();
    context.session.SetTask(std::move(fresh));
  }
  // A part counts about five times its text while it is built and packed
  // (its text, the answer's copy, three printed copies): an eighth of what
  // the answer may hold leaves room for the others.
  size_t partBytes = kDownloadPartBytes;
  if (const CQorvAnswerCharge* charge = context.session.GetAnswerCharge();
      charge != nullptr && charge->Capacity() > 0) {
    partBytes = std::clamp(static_cast<size_t>(charge->Capacity() / 8), kDownloadPartLeastBytes,
                           kDownloadPartBytes);
  }
  std::string text;
  bool more = false;
  if (!walk->MakePart(part, partBytes, context, text, more)) {
    return false;
  }
  context.response->SetText(text.c_str());
  XmlSetAttrInt(context.response, u"part", part);
  XmlSetAttrBool(context.response, u"more", more);
  context.DropBytes(static_cast<int64_t>(text.size()));
  std::string().swap(text);
  if (!context.Charge(context.response)) {
    return false;
  }
  if (!more) {
    context.session.SetTask(nullptr);
  }
  return true;
}

}  // namespace

bool DownloadArticles(CRobotCommandContext& context) {
  const int32_t part = context.Int(u"part", -1);
  if (part >= 0) {
    return DownloadArticlesPart(context, part);
  }
  // The whole tree in one answer, for a client that does not ask for
  // parts. The engine's document of the tree is charged as it grows and given
  // back once the engine has printed it: then the printed tree (the
  // stream) and the answer that carries it as text count.
  int64_t treeBytes = 0;
  CQorvSerializationStream stream;
  const bool built = g_RobotLib->DownloadArticles(
      stream, context.message, context.Id(u"user_id"), context.Id(u"parent_id"),
      [&](const tinyxml2::XMLElement* article) {
        const int64_t bytes = AnswerElementBytes(article);
        treeBytes += bytes;
        return context.ChargeBytes(bytes);
      });
  if (!built) {
    return false;
  }
  context.DropBytes(treeBytes);
  const char kEnd = '\0';
  if (!context.ChargeBytes(stream.size) || stream.Write(&kEnd, 1) != 1) {
    return context.message.empty() ? context.MemoryNotEnough() : false;
  }
  // The printed tree is UTF-8 of the engine's own making: it becomes the
  // answer's text as it is, with no wide copy between.
  context.response->SetText(reinterpret_cast<const char*>(stream.data));
  context.DropBytes(stream.size);
  stream.Clear();
  return context.Charge(context.response);
}

}  // namespace RobotCommands
