// The commands of search and of article import and export.
#include "dbserver/commands/command_handlers.h"
#include "dbserver/engine/robot_lib.h"
#include "foundation/dll_knl.h"
#include "foundation/locale.h"
#include "foundation/stream.h"
#include "foundation/xml.h"
#include "serverlist/records.h"

namespace RobotCommands {

bool SearchArticles(CRobotCommandContext& context) {
  CQorvPager pager;
  context.ReadPager(pager);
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
  const bool written = WriteRecordList(context, articles, u"item",
                                       [](const CArticleItem* article,
                                          tinyxml2::XMLElement* element) {
                                         article->WriteXml(element);
                                       });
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

bool DownloadArticles(CRobotCommandContext& context) {
  CQorvSerializationStream stream;
  if (!g_RobotLib->DownloadArticles(stream, context.message, context.Id(u"user_id"),
                                    context.Id(u"parent_id"))) {
    return false;
  }
  std::u16string text;
  if (!stream.GetUtf8Text(text)) {
    context.message = u"Memory not enough.";
    return false;
  }
  if (!XmlSetText(context.response, text)) {
    context.message = QorvTranslate(u"Set XML node data failed.");
    return false;
  }
  return true;
}

}  // namespace RobotCommands
