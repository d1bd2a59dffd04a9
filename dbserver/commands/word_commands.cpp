// The dictionary commands.
#include "dbserver/commands/command_handlers.h"
#include "dbserver/storage/robot_db.h"
#include "foundation/word_item.h"

namespace RobotCommands {

bool GetWords(CRobotCommandContext& context) {
  CQorvPager pager;
  context.ReadPager(pager);
  const std::u16string keywords = context.Text(u"keywords");
  COwnedArray<CQorvWordItem> words;
  bool result = g_RobotDB->GetWords(keywords, pager, words, context.message);
  if (result) {
    result = WriteRecordList(context, words, u"item",
                             [](const CQorvWordItem* word, tinyxml2::XMLElement* element) {
                               word->WriteXml(element);
                             });
  }
  context.WritePager(pager);
  return result;
}

}  // namespace RobotCommands
