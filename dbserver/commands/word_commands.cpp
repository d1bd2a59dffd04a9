// The dictionary commands.
#include "dbserver/commands/command_handlers.h"
#include "dbserver/engine/robot_lib.h"
#include "dbserver/storage/robot_db.h"
#include "foundation/word_item.h"

namespace RobotCommands {

bool AddWord(CRobotCommandContext& context) {
  // Whether the word was a duplicate is dropped; only AddWord's result and message reach the
  // answer.
  return RecordThrough<CQorvWordItem>(context, [&](CQorvWordItem& word) {
    bool duplicated = false;
    return g_RobotLib->AddWord(word, duplicated, context.message);
  });
}

bool UpdateWord(CRobotCommandContext& context) {
  return RecordThrough<CQorvWordItem>(
      context, [&](CQorvWordItem& word) { return g_RobotLib->UpdateWord(word, context.message); });
}

bool ReadWord(CRobotCommandContext& context) {
  CQorvWordItem word;
  // The id comes from the request, and the word is written to the response only when the read
  // succeeds.
  if (!g_RobotLib->ReadWord(word, context.message, context.Id(u"id"))) {
    return false;
  }
  word.WriteXml(context.response);
  return true;
}

bool DeleteWords(CRobotCommandContext& context) {
  CQorvArray<int64_t> ids;
  context.Ids(u"ids", ids);
  return g_RobotLib->DeleteWords(ids, context.message);
}

bool GetWords(CRobotCommandContext& context) {
  CQorvPager pager;
  context.ReadPager(pager);
  COwnedArray<CQorvWordItem> words;
  // Words are filtered by the request's "keywords" text and one page is read; the pager is written
  // back even when the read or the list fails.
  bool result = g_RobotDB->GetWords(context.Text(u"keywords"), pager, words, context.message) &&
                WriteRecordList(context, words, u"item",
                                [](const CQorvWordItem* word, tinyxml2::XMLElement* element) {
                                  word->WriteXml(element);
                                });
  context.WritePager(pager);
  return result;
}

}  // namespace RobotCommands
