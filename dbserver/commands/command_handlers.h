// The commands of the database server, one function each, grouped by the
// file that holds them. Each reads its request from the context, calls the
// engine or the knowledge base, writes its answer's data and returns the
// result; the message becomes "_msg". The login gate and the purview test
// have passed before one is called (db_socket_server.cpp holds the table).
#pragma once

#include "dbserver/commands/command_context.h"
#include "serverlist/records.h"

struct CRobotReader;

namespace RobotCommands {

// talk_commands.cpp: who reads the text a command converts for output (the
// session's user; a session that may manage users sees every user's
// contact variables).
CRobotReader SessionReader(const CRobotCommandContext& context);

// article_commands.cpp
bool AddArticle(CRobotCommandContext& context);
bool UpdateArticle(CRobotCommandContext& context);
bool ReadArticle(CRobotCommandContext& context);
bool DeleteArticles(CRobotCommandContext& context);
bool MoveArticles(CRobotCommandContext& context);
bool SearchArticles(CRobotCommandContext& context);
bool GetChildArticles(CRobotCommandContext& context);
bool GetParentArticleTrees(CRobotCommandContext& context);
bool UploadArticles(CRobotCommandContext& context);
bool DownloadArticles(CRobotCommandContext& context);
bool BeginParseArticles(CRobotCommandContext& context);
bool CancelParseArticles(CRobotCommandContext& context);
bool SetAllArticlesParsed(CRobotCommandContext& context);

// word_commands.cpp
bool AddWord(CRobotCommandContext& context);
bool ReadWord(CRobotCommandContext& context);
bool UpdateWord(CRobotCommandContext& context);
bool DeleteWords(CRobotCommandContext& context);
bool GetWords(CRobotCommandContext& context);

// talk_commands.cpp: robots, the question road and talks
bool GetRobotsHtml(CRobotCommandContext& context);
bool AnswerQuestion(CRobotCommandContext& context);
bool GetRobotUsers(CRobotCommandContext& context);
bool AddTalk(CRobotCommandContext& context);
bool GetLastTalkIds(CRobotCommandContext& context);
bool GetTalks(CRobotCommandContext& context);
bool GetTalksByUsername(CRobotCommandContext& context);
bool DeleteTalks(CRobotCommandContext& context);

// user_commands.cpp
// A user record onto the element as the session may read it, its password
// left empty: whole when it is the session's own or the session holds
// "$USR", else its public view (CUserItem::PublicView). The users of the
// map as children of that name, in the map's order, and the users of a
// list as "item" children, each charged to the answer.
void WriteUser(const CRobotCommandContext& context, const CUserItem& user,
               tinyxml2::XMLElement* element);
bool WriteUserMap(CRobotCommandContext& context, const CQorvIdObjectMap<CUserItem*>& users,
                  const char16_t* childName);
bool WriteUserList(CRobotCommandContext& context, const CQorvArray<CUserItem*>& users);
bool AddUser(CRobotCommandContext& context);
bool UpdateUser(CRobotCommandContext& context);
bool ReadUserByUsername(CRobotCommandContext& context);
bool GetUsers(CRobotCommandContext& context);
bool GetUsersToMap(CRobotCommandContext& context);
bool DeleteUsers(CRobotCommandContext& context);
bool ClearUsersPassword(CRobotCommandContext& context);
bool UserChangePassword(CRobotCommandContext& context);
// A visitor's login that the web server forwards with the visitor's address
// ("remote_addr"): checked as "login" checks it (the same waits after
// failures, the same log row), answered with the stored user record, and
// the session stays logged in as it was, so the web server's pooled
// connection needs no new login for its next user.
bool VisitorLogin(CRobotCommandContext& context);

// status_commands.cpp: logs, options and the server status
bool GetLogs(CRobotCommandContext& context);
bool DeleteLogs(CRobotCommandContext& context);
bool GetOption(CRobotCommandContext& context);
bool SetOption(CRobotCommandContext& context);
bool GetServerStatus(CRobotCommandContext& context);

}  // namespace RobotCommands
