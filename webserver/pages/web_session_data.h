// CRobotWebSessionData: what the web front end keeps per browser session on
// top of the HTTP server's session: the visitor's conversation (talk ids
// with a pager over them), the logged-in user's record, the articles cut on
// the Articles page and the last question (for the replicated-question
// test).
//
// The HTTP server's session container owns one object per session; a page
// works on a private copy (CopyFrom, under the container's lock, which this
// class never takes) and writes it back. Not thread-safe by itself: each
// copy belongs to one request.
#pragma once

#include <cstdint>
#include <string>

#include "foundation/array.h"
#include "foundation/containers.h"
#include "foundation/pager.h"
#include "serverlist/db_commands.h"
#include "serverlist/records.h"
#include "webserver/http/web_session.h"

class CRobotWebSessionData : public CQorvWebSessionData {
public:
  static constexpr int32_t kMaxTalkIds = 600;
  static constexpr int32_t kTalksPerPage = 6;
  static constexpr uint32_t kReplicatedWindowMs = 10000;

  CRobotWebSessionData();
  ~CRobotWebSessionData() override;
  CRobotWebSessionData(const CRobotWebSessionData&) = delete;
  CRobotWebSessionData& operator=(const CRobotWebSessionData&) = delete;

  // A deep copy of another session of this class (only the base fields of
  // a session of the base class).
  void CopyFrom(const CQorvWebSessionData& other) override;
  // Back to a guest's session: no user, no talks; the cut articles and the
  // last question stay.
  void Logout() override;
  // The base's bytes, and the talk ids, the user record, the cut articles
  // and the last question.
  size_t MemoryBytes() const override;

  // Appends a talk id, dropping the oldest while 600 or more are held.
  void AddTalkId(int64_t id);
  void AssignTalkIds(const CQorvArray<int64_t>& ids);
  const CQorvArray<int64_t>& GetTalkIds() const { return m_talkIds; }

  // Once per session of a logged-in visitor: the user's last 600 talk ids
  // from the database server, the pager on the last page. loadedNow tells
  // whether the ids were fetched by this call.
  bool LoadLastTalkIds(CRobotSocketClient& client, bool& loadedNow, std::u16string& message);
  // The talks of the pager's page (every talk when unpaged) and the users
  // taking part, by id.
  bool FetchPageTalks(CRobotSocketClient& client, const CQorvPager& pager,
                      std::u16string& message, CQorvIdObjectMap<CUserItem*>& users,
                      CQorvArray<CTalkItem*>& talks);
  // The HTML of the current page of the conversation; empty and true for
  // an empty page.
  bool BuildTalkHistoryHtml(const std::u16string& redirectUrl, const std::u16string& robot,
                            CRobotSocketClient& client, std::u16string& html,
                            std::u16string& message);

  // The same text (exactly) as the last question, asked not more than
  // 10000 ms after it.
  bool IsReplicatedQuestion(const std::u16string& text) const;
  void SetLastQuestion(const std::u16string& text);

  // The user record becomes a copy of the given one.
  bool SetUser(const CUserItem& user);
  // The logged-in visitor's record as read at readMs (monotonic ms): a
  // copy without the password, the session's account, and whether the
  // session is an administrator's (a holder of any administrators' purview:
  // it never gives way for room).
  bool SetVisitor(const CUserItem& user, uint64_t readMs);
  // When the user record was read (0: never).
  uint64_t GetUserReadTime() const { return m_userReadMs; }
  const CUserItem* GetUser() const { return m_user; }
  // The user's link to the user-information page; "" for a guest.
  void GetUserInfoLink(const std::u16string& redirectUrl, const std::u16string& robot,
                       std::u16string& out) const;
  void GetUsername(std::u16string& out) const;
  // The user's id, -1 for a guest.
  int64_t GetUserId() const;

  bool IsLoggedIn() const { return m_loggedIn != 0; }
  void SetLoggedIn(bool loggedIn) { m_loggedIn = loggedIn ? 1 : 0; }
  CQorvPager& GetPager() { return m_pager; }
  const CQorvPager& GetPager() const { return m_pager; }
  bool IsTalkIdsLoaded() const { return m_talkIdsLoaded; }
  void SetTalkIdsLoaded(bool loaded) { m_talkIdsLoaded = loaded; }
  CQorvIdMap& GetCutArticleIds() { return m_cutArticleIds; }
  const CQorvIdMap& GetCutArticleIds() const { return m_cutArticleIds; }
  const std::u16string& GetLastQuestion() const { return m_lastQuestion; }

private:
  // After a failed fetch of the current page: each talk of the page is
  // fetched alone, and the ids the database server no longer has (a talk
  // an administrator deleted) leave the conversation. True when ids were
  // dropped; false when none could be told missing (the server cannot be
  // reached, or every talk reads alone).
  bool DropMissingTalks(CRobotSocketClient& client);

  CQorvArray<int64_t> m_talkIds;
  CQorvPager m_pager;
  bool m_talkIdsLoaded = false;
  CUserItem* m_user = nullptr;
  CQorvIdMap m_cutArticleIds;
  std::u16string m_lastQuestion;
  uint64_t m_lastQuestionTime = 0;
  uint64_t m_userReadMs = 0;
};
