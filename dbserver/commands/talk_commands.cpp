// The robots, the question road and the talk commands.
#include "dbserver/commands/command_handlers.h"
#include "dbserver/commands/db_socket_server.h"
#include "dbserver/engine/robot_lib.h"
#include "dbserver/storage/robot_db.h"
#include "foundation/locale.h"
#include "foundation/strings.h"

namespace RobotCommands {

CRobotReader SessionReader(const CRobotCommandContext& context) {
  return CRobotReader{context.session.GetUserId(), context.session.HasPurview(kPurviewUsers)};
}

namespace {

// The answer of both talk lists: one "talk" child per talk, converted for
// output ("current_user_id" chooses the robot list of a code answer; with
// "convert_keywords" the keyword markup too), then one "user" child per
// sender and receiver. A page of the talks purview's list (pager given)
// holds the rows CRobotPageRows keeps, and its pager says so.
bool WriteTalkList(CRobotCommandContext& context, const CQorvArray<CTalkItem*>& talks,
                   CQorvPager* pager = nullptr) {
  CQorvIdObjectMap<CUserItem*> users;
  if (!g_RobotLib->GetTalkUsers(talks, users, context.message)) {
    return false;
  }
  const int64_t currentUserId = context.Id(u"current_user_id");
  const bool convertKeywords = context.Flag(u"convert_keywords");
  // Talks by id need the talks purview, so only a page is ever bounded.
  CRobotPageRows rows(context, kPurviewTalks, u"talk");
  for (int32_t i = 0; i < talks.Count() && !rows.Full(); ++i) {
    tinyxml2::XMLElement* child = rows.Add();
    if (child == nullptr) {
      return false;
    }
    CTalkItem* talk = talks.GetAt(i);
    if (!g_RobotLib->ConvertTalkForOutput(*talk, context.message, currentUserId) ||
        (convertKeywords &&
         !g_RobotLib->ConvertKeywords(true, false, *talk, context.message))) {
      return false;
    }
    talk->WriteXml(child);
    if (!rows.Keep(child)) {
      return false;
    }
  }
  if (pager != nullptr) {
    rows.Finish(*pager);
  }
  return WriteUserMap(context, users, u"user");
}

// The id of the user name (-1 for an empty name); false with the lookup's
// message when the name is not known.
bool UserIdOf(CRobotCommandContext& context, const std::u16string& name, int64_t& id) {
  id = -1;
  if (name.empty()) {
    return true;
  }
  CUserItem user;
  bool notExist = false;
  if (!g_RobotLib->ReadUserByUsername(name, user, notExist, context.message)) {
    return false;
  }
  id = user.GetId();
  return true;
}

}  // namespace

bool GetRobotsHtml(CRobotCommandContext& context) {
  const int64_t currentUserId = context.Id(u"current_user_id");
  int64_t selected = context.Id(u"selected_robot_user_id");
  const std::u16string selectedName = context.Text(u"selected_robot");
  if (selected == -1 && !selectedName.empty()) {
    // A name that is not known leaves no robot selected; its message stays.
    CUserItem robot;
    bool notExist = false;
    if (g_RobotLib->ReadUserByUsername(selectedName, robot, notExist, context.message)) {
      selected = robot.GetId();
    }
  }
  std::u16string html;
  std::u16string error;
  if (!g_RobotLib->GetRobotsHtml(html, error, currentUserId, selected)) {
    context.message = error;
    return false;
  }
  XmlSetText(context.response, html);
  return context.Charge(context.response);
}

bool AnswerQuestion(CRobotCommandContext& context) {
  int64_t addedTalkId = -1;
  const std::u16string question = context.Text(u"question");
  if (!CRobotLib::CheckQuestionLength(question, context.message)) {
    XmlSetAttrInt64(context.response, u"added_talk_id", addedTalkId);
    return false;
  }
  const int64_t askerId = context.Id(u"to_user_id");
  // A session asks for itself (a guest as -1) unless it manages the talks
  // (the web server asks for its visitors).
  if (!CRobotLib::IsAskerAllowed(askerId, context.session.GetUserId(),
                                 context.session.HasPurview(kPurviewTalks))) {
    XmlSetAttrInt64(context.response, u"added_talk_id", addedTalkId);
    CRobotDBSocketServer::CheckPurview(kPurviewTalks, context.session, context.message);
    return false;
  }
  const bool answered = g_RobotLib->AnswerQuestion(
      question, addedTalkId, context.Id(u"ask_id"), context.Id(u"from_user_id"),
      askerId, context.message);
  XmlSetAttrInt64(context.response, u"added_talk_id", addedTalkId);
  return answered;
}

bool GetRobotUsers(CRobotCommandContext& context) {
  COwnedArray<CUserItem> robots;
  return g_RobotLib->GetRobotUsers(robots, context.message) && WriteUserList(context, robots);
}

bool AddTalk(CRobotCommandContext& context) {
  CTalkItem talk;
  talk.ReadXml(context.request);
  // The variables are expanded for the talk's receiver before it is stored
  // (the markup is added when the talk is read).
  if (context.Flag(u"convert_keywords") &&
      !g_RobotLib->ConvertKeywords(false, true, talk, context.message,
                                   SessionReader(context))) {
    return false;
  }
  if (!g_RobotLib->AddTalk(talk, context.message)) {
    return false;
  }
  talk.WriteXml(context.response);
  return true;
}

bool GetLastTalkIds(CRobotCommandContext& context) {
  const int64_t userId = context.Id(u"user_id");
  int32_t maxCount = context.Int(u"max_count", 0);
  // All of them (0) or more than a page only for a session that manages
  // the talks; the others get the last ones.
  if (!context.session.HasPurview(kPurviewTalks) &&
      (maxCount <= 0 || maxCount > kRowsPerPageWithoutPurview)) {
    maxCount = kRowsPerPageWithoutPurview;
  }
  CQorvArray<int64_t> ids;
  if (!g_RobotDB->GetLastTalkIds(ids, maxCount, userId, context.message)) {
    return false;
  }
  std::u16string text;
  CQorvStrings::Int64ArrayToText(ids, text);
  XmlSetAttr(context.response, u"ids", text);
  return context.Charge(context.response);
}

bool GetTalks(CRobotCommandContext& context) {
  CQorvArray<int64_t> ids;
  context.Ids(u"ids", ids);
  COwnedArray<CTalkItem> talks;
  return g_RobotLib->GetTalks(ids, talks, context.message) && WriteTalkList(context, talks);
}

bool GetTalksByUsername(CRobotCommandContext& context) {
  CQorvPager pager = context.ListPager(kPurviewTalks);
  int64_t fromId = -1;
  int64_t toId = -1;
  if (!UserIdOf(context, context.Text(u"username_from"), fromId) ||
      !UserIdOf(context, context.Text(u"username_to"), toId)) {
    return false;
  }
  // Without the talks purview a session lists only talks it sent or
  // received: every other conversation is refused as the purview would be.
  const int64_t own = context.session.GetUserId();
  if (!context.session.HasPurview(kPurviewTalks) && fromId != own && toId != own) {
    CRobotDBSocketServer::CheckPurview(kPurviewTalks, context.session, context.message);
    return false;
  }
  COwnedArray<CTalkItem> talks;
  if (!g_RobotLib->GetTalksByUsers(pager, talks, fromId, toId, context.message) ||
      !WriteTalkList(context, talks, &pager)) {
    return false;
  }
  context.WritePager(pager);
  return true;
}

bool DeleteTalks(CRobotCommandContext& context) {
  CQorvArray<int64_t> ids;
  context.Ids(u"ids", ids);
  return g_RobotLib->DeleteTalks(ids, context.message);
}

}  // namespace RobotCommands
