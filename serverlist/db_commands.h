// CRobotSocketClient: the web server's pooled connection to its database
// server, with one typed call per socket-XML command the web front end
// sends, and the login hook that keeps the connection's session logged in
// with the stored (web entry's) account.
//
// Every call returns bool and takes the message last; it builds the request
// ("cmd" first, then its arguments in the protocol's order), sends it
// (re-login and one resend as CQorvSocketXmlClient allows: reading commands
// are resent after any failure, commands that change data only when they
// cannot have been carried out, "login" never), checks "_result" and
// copies the answer into the outputs. On success the message holds the
// answer's "_msg" (normally empty); on failure the network or connect
// message, "Invalid response data." or the answer's "_msg".
//
// Outputs: lists, id lists and user maps are emptied (records destroyed)
// before the request, so a failed call leaves them empty; numbers with a
// start value get it first; every other output changes only on success.
// Lists and maps own the records added to them (the caller frees them with
// FreeAll or the map's Clear). Records written on a request carry all
// their attributes, so a user record carries its password digest.
//
// A caller that sends Login with another account has changed the session's
// account: the pool disconnects such a connection when it is given back
// (TakeVisitorLogin), so its next user logs in afresh. The pages check a
// visitor's login with VisitorLogin, which leaves the session as it was.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <string>

#include "foundation/array.h"
#include "foundation/containers.h"
#include "foundation/pager.h"
#include "foundation/stream.h"
#include "foundation/word_item.h"
#include "serverlist/client_mark.h"
#include "serverlist/records.h"
#include "serverlist/socket_xml_client.h"

class CRobotSocketClient : public CQorvSocketXmlClient {
public:
  CRobotSocketClient() = default;
  ~CRobotSocketClient() override = default;

  // Sends "login" with the stored user name and password digest (no
  // "remote_addr"); the user record read back is dropped. With a mark
  // holder (SetMarkHolder), the login carries its mark ("browser_mark",
  // empty when none is known yet) and the holder keeps the mark answered.
  bool OnLogin(std::u16string& message) override;
  // The mark this connection's own logins carry, shared with the pool's
  // other connections; none (null) by default.
  void SetMarkHolder(std::shared_ptr<CRobotClientMark> holder) { m_markHolder = std::move(holder); }

  // Options, status.
  bool SetOption(const COptionItem& option, std::u16string& message);
  bool GetOption(COptionItem& option, std::u16string& message);
  bool GetServerStatus(CRobotServerStatusItem& status, std::u16string& message);

  // Articles. Add and update read the stored record back into the caller's.
  bool AddArticle(CArticleItem& article, std::u16string& message);
  bool UpdateArticle(CArticleItem& article, std::u16string& message);
  // "from_user_id" and "to_user_id" are sent only when converting keywords.
  bool ReadArticle(int64_t id, bool convertKeywords, int64_t fromUserId, int64_t toUserId,
                   CArticleItem& article, std::u16string& message);
  // Without keyword conversion.
  bool ReadArticle(int64_t id, CArticleItem& article, std::u16string& message);
  bool GetChildArticles(int64_t id, CQorvPager& pager, CQorvArray<CArticleItem*>& articles,
                        std::u16string& message);
  bool GetParentArticleTrees(int64_t id, CQorvArray<CArticleItem*>& articles,
                             std::u16string& message);
  bool DeleteArticles(const CQorvArray<int64_t>& ids, std::u16string& message);
  bool MoveArticles(int64_t parentId, const CQorvArray<int64_t>& ids, std::u16string& message);
  // The whole stream Base64-encoded as the request's text; the first
  // attempt waits for the answer uploadReceiveMs and uploadMsPerMegabyte
  // for each megabyte of the stream. The counts start at 0.
  bool UploadArticles(CQorvStream& file, int64_t parentId, int64_t userId, int32_t& sumCount,
                      int32_t& uploadCount, int32_t& duplicatedCount, std::u16string& message);
  // The article tree as XML appended to the stream as UTF-8 at its
  // position. Asked for in parts ("part" 0, 1, ...), each answer's text
  // the next piece of the document, until an answer says no more follows
  // ("more"); a server that sends the whole tree at once answers the first
  // request with all of it and no "more". Each part's answer is awaited
  // downloadReceiveMs. An answer without text fails, and so does the
  // download when any part fails (a server that lost the download's
  // connection refuses its next part: the caller downloads again).
  bool DownloadArticles(int64_t parentId, int64_t userId, CQorvStream& stream,
                        std::u16string& message);
  bool BeginParseArticles(std::u16string& message);
  bool CancelParseArticles(std::u16string& message);
  // "remote_addr" only when not empty. The count starts at 0.
  bool SetAllArticlesParsed(const std::u16string& remoteAddress, bool parsed,
                            int64_t& updateCount, std::u16string& message);

  // Words.
  bool AddWord(CQorvWordItem& word, std::u16string& message);
  bool ReadWord(int64_t id, CQorvWordItem& word, std::u16string& message);
  bool UpdateWord(CQorvWordItem& word, std::u16string& message);
  bool DeleteWords(const CQorvArray<int64_t>& ids, std::u16string& message);
  bool GetWords(const std::u16string& keywords, CQorvPager& pager,
                CQorvArray<CQorvWordItem*>& words, std::u16string& message);

  // Talks. The added talk id starts at -1.
  bool AskAndWriteAnswers(const std::u16string& question, int64_t askId, int64_t fromUserId,
                          int64_t toUserId, int64_t& addedTalkId, std::u16string& message);
  bool AddTalk(bool convertKeywords, CTalkItem& talk, std::u16string& message);
  // "ids" split at ","; a part reading -1 is dropped.
  bool GetLastTalkIds(int64_t userId, int32_t maxCount, CQorvArray<int64_t>& ids,
                      std::u16string& message);
  // "talk" children become talks, "user" children users keyed by id, other
  // children are skipped. An empty id list succeeds at once, sending
  // nothing.
  bool GetTalks(const CQorvArray<int64_t>& ids, bool convertKeywords, int64_t currentUserId,
                CQorvArray<CTalkItem*>& talks, CQorvIdObjectMap<CUserItem*>& users,
                std::u16string& message);
  bool GetTalksByUsername(const std::u16string& userNameFrom, const std::u16string& userNameTo,
                          bool convertKeywords, int64_t currentUserId, CQorvPager& pager,
                          CQorvArray<CTalkItem*>& talks, CQorvIdObjectMap<CUserItem*>& users,
                          std::u16string& message);
  bool DeleteTalks(const CQorvArray<int64_t>& ids, std::u16string& message);

  // Users. AddUser, UpdateUser and Login read the answered record back
  // into the caller's, all but "password": the digest the caller sent stays
  // (answers carry no stored password), so the record can log in next.
  bool AddUser(CUserItem& user, std::u16string& message);
  // A registration forwarded for a visitor: "add_user" with "remote_addr";
  // the server makes the visitor's address and a new mark the account's
  // first places, and the mark is answered into answeredMark (empty from a
  // server that gives none).
  bool AddUser(CUserItem& user, const std::u16string& remoteAddress,
               std::u16string& answeredMark, std::u16string& message);
  bool UpdateUser(CUserItem& user, std::u16string& message);
  // "login" with "remote_addr" (only when not empty) and the user record
  // (its user name and password digest name the account); never resent.
  // Marks the connection as used by a visitor's login. With an address and
  // a stored account, a connection that is not open is first opened and
  // logged in with the stored account (OnLogin).
  bool Login(const std::u16string& remoteAddress, CUserItem& user, std::u16string& message);
  // A visitor's login checked for the page that forwards it: "visitor_login"
  // with "remote_addr" (only when not empty) and the user record; the
  // answered record is read back. The connection's own session stays
  // logged in with the stored account, so the connection goes back to the
  // pool as it was (no new connection, no login of the stored account for
  // its next user). Sent again only as a change is: after the re-login
  // answer, or when it cannot have been carried out.
  bool VisitorLogin(const std::u16string& remoteAddress, CUserItem& user,
                    std::u16string& message);
  // The same with the mark of the visitor's browser, "browser_mark" always
  // sent (empty when the browser has none): the database server lets a
  // browser that logged in to the account before in as a returning owner
  // (login_throttle.h). The mark it answers for the browser goes into
  // answeredMark (the one sent when it is the account's, else a new one;
  // empty from a server that gives none).
  bool VisitorLogin(const std::u16string& remoteAddress, const std::u16string& browserMark,
                    CUserItem& user, std::u16string& answeredMark, std::u16string& message);
  // The flag starts false and is read from any answer with a root, also
  // a failed one.
  bool ReadUserByUsername(const std::u16string& userName, CUserItem& user, bool& userNotExist,
                          std::u16string& message);
  bool GetUsers(const std::u16string& purviews, CQorvPager& pager,
                CQorvArray<CUserItem*>& users, std::u16string& message);
  // Sent also for an empty id list.
  bool GetUsersToMap(const CQorvArray<int64_t>& ids, CQorvIdObjectMap<CUserItem*>& users,
                     std::u16string& message);
  bool DeleteUsers(const CQorvArray<int64_t>& ids, std::u16string& message);
  bool ClearUsersPassword(const CQorvArray<int64_t>& ids, std::u16string& message);
  // The passwords in the password-digest form.
  bool ChangeUserPassword(const std::u16string& userName, const std::u16string& oldPassword,
                          const std::u16string& newPassword, std::u16string& message);
  // A change forwarded for a visitor, with "remote_addr" and "browser_mark"
  // (each only when not empty): the database server judges it as that
  // visitor's login from that browser would be.
  bool ChangeUserPassword(const std::u16string& userName, const std::u16string& oldPassword,
                          const std::u16string& newPassword, const std::u16string& remoteAddress,
                          const std::u16string& browserMark, std::u16string& message);

  // Logs.
  bool DeleteLogs(const CQorvArray<int64_t>& ids, std::u16string& message);
  bool GetLogs(const std::u16string& userName, CQorvPager& pager, CQorvArray<CLogItem*>& logs,
               std::u16string& message);

  // The robots' HTML: "current_user_id" and "selected_robot_user_id" only
  // when not -1, "selected_robot" only when not empty. The empty text when
  // the answer has none.
  bool GetRobotsHtml(const std::u16string& selectedRobot, int64_t currentUserId,
                     int64_t selectedRobotUserId, std::u16string& html, std::u16string& message);

  // True once, after Login was called (not by OnLogin) since the last
  // call; the pool disconnects the connection then.
  bool TakeVisitorLogin() { return m_visitorLogin.exchange(false); }

private:
  bool SendLogin(const std::u16string& remoteAddress, CUserItem& user, std::u16string& message);

  std::atomic<bool> m_visitorLogin{false};
  std::shared_ptr<CRobotClientMark> m_markHolder;
};
