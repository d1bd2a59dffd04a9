/*
 * Holds a visitor's per-session state: the talk ids the history pages over, a copy of the user
 * record with the time it was read, cut article ids, and the last question for repeat detection.
 * Talk ids are capped at kMaxTalkIds, dropping the oldest, and m_pager's sum count follows the
 * list on every change. BuildTalkHistoryHtml fetches the current page's talks through the socket
 * client and recovers from a failed fetch by reloading a logged-in user's ids or pruning talks
 * that no longer read. It then renders each talk as HTML. MemoryBytes estimates the heap the
 * session holds.
 */
#include "webserver/pages/web_session_data.h"

#include <algorithm>

#include "foundation/clocks.h"
#include "foundation/content_items.h"
#include "foundation/datetime.h"
#include "foundation/locale.h"
#include "webserver/pages/page_gates.h"

namespace {

// Frees the records of one fetch on every way out.
struct TalkPage {
  CQorvIdObjectMap<CUserItem*> users;
  CQorvArray<CTalkItem*> talks;
  // Runs on every return of BuildTalkHistoryHtml and DropMissingTalks, including failures after a
  // partial fetch.
  ~TalkPage() {
    talks.FreeAll();
    users.Clear();
  }
};

}  // namespace

// The page size is fixed at kTalksPerPage before any ids arrive.
CRobotWebSessionData::CRobotWebSessionData() { m_pager.SetCountPerPage(kTalksPerPage); }

// m_user belongs to this object. It is created by SetUser or CopyFrom and freed here, in Logout,
// and when CopyFrom copies a session without a user.
CRobotWebSessionData::~CRobotWebSessionData() { delete m_user; }

void CRobotWebSessionData::CopyFrom(const CQorvWebSessionData& other) {
  CQorvWebSessionData::CopyFrom(other);
  // The base part is always copied. Robot fields are copied only when the source has this derived
  // type and is a different object.
  const auto* robot = dynamic_cast<const CRobotWebSessionData*>(&other);
  if (robot == nullptr || robot == this) {
    return;
  }
  m_talkIds.Assign(robot->m_talkIds);
  m_pager.Assign(robot->m_pager);
  m_talkIdsLoaded = robot->m_talkIdsLoaded;
  if (robot->m_user != nullptr) {
    // An existing user object is reused and overwritten rather than replaced.
    if (m_user == nullptr) {
      m_user = new CUserItem();
    }
    m_user->Assign(*robot->m_user);
  } else {
    delete m_user;
    m_user = nullptr;
  }
  m_cutArticleIds.Assign(false, robot->m_cutArticleIds);
  m_lastQuestion = robot->m_lastQuestion;
  m_lastQuestionTime = robot->m_lastQuestionTime;
  m_userReadMs = robot->m_userReadMs;
}

void CRobotWebSessionData::Logout() {
  CQorvWebSessionData::Logout();
  m_talkIds.Clear();
  // Resets the pager to an empty first page and marks the ids unloaded, so a later login reloads
  // them through LoadLastTalkIds.
  m_pager.SetSumCount(0);
  m_pager.SetPageIndex(0);
  m_talkIdsLoaded = false;
  delete m_user;
  m_user = nullptr;
  m_userReadMs = 0;
}

namespace {

// A user record's object and its texts.
size_t UserRecordBytes(const CUserItem& user) {
  // The estimate is the object plus one heap block overhead, then each listed text's heap share.
  // Fields not in the list are not counted.
  size_t bytes = sizeof(CUserItem) + kQorvHeapBlockBytes;
  for (const std::u16string* text :
       {&user.GetUsername(), &user.GetPassword(), &user.GetNickname(), &user.GetSignature(),
        &user.GetCitizenID(), &user.GetIM(), &user.GetTel(), &user.GetMobile(),
        &user.GetEmail(), &user.GetAddr(), &user.GetJob(), &user.GetCompanyName(),
        &user.GetStringPurviews(), &user.GetRemark()}) {
    bytes += QorvTextHeapBytes(*text);
  }
  return bytes;
}

}  // namespace

size_t CRobotWebSessionData::MemoryBytes() const {
  // A hash node of an id and its value per cut article, and its bucket.
  constexpr size_t kCutArticleBytes =
      2 * sizeof(int64_t) + 3 * sizeof(void*) + sizeof(size_t) + kQorvHeapBlockBytes;
  // The base estimate includes the base object's size; swapping it for the derived size counts
  // this object's own fields once.
  size_t bytes = CQorvWebSessionData::MemoryBytes() - sizeof(CQorvWebSessionData) +
                 sizeof(CRobotWebSessionData);
  // Counts used ids only, not array capacity.
  bytes += static_cast<size_t>(m_talkIds.Count()) * sizeof(int64_t);
  bytes += m_user != nullptr ? UserRecordBytes(*m_user) : 0;
  bytes += static_cast<size_t>(m_cutArticleIds.Count()) * kCutArticleBytes;
  bytes += QorvTextHeapBytes(m_lastQuestion);
  return bytes;
}

void CRobotWebSessionData::AddTalkId(int64_t id) {
  // Drops from the front, the oldest, so the list never exceeds kMaxTalkIds after the add.
  while (m_talkIds.Count() >= kMaxTalkIds) {
    m_talkIds.Delete(0);
  }
  m_talkIds.Add(id);
  m_pager.SetSumCount(m_talkIds.Count());
}

void CRobotWebSessionData::AssignTalkIds(const CQorvArray<int64_t>& ids) {
  m_talkIds.Clear();
  // The newest ids are kept when a list longer than the limit comes in.
  const int32_t first = ids.Count() > kMaxTalkIds ? ids.Count() - kMaxTalkIds : 0;
  // For example, with a cap of 100 and 130 incoming ids, first is 30 and ids 30 through 129 are
  // kept.
  for (int32_t i = first; i < ids.Count(); ++i) {
    m_talkIds.Add(ids.GetAt(i));
  }
  m_pager.SetSumCount(m_talkIds.Count());
}

bool CRobotWebSessionData::LoadLastTalkIds(CRobotSocketClient& client, bool& loadedNow,
                                           std::u16string& message) {
  loadedNow = false;
  // Loaded once per session. A failed load leaves the flag false, so the next call asks again.
  if (m_talkIdsLoaded) {
    return true;
  }
  CQorvArray<int64_t> ids;
  if (!client.GetLastTalkIds(GetUserId(), kMaxTalkIds, ids, message)) {
    return false;
  }
  m_talkIdsLoaded = true;
  AssignTalkIds(ids);
  // After a load the view opens on the last page, where the newest ids sit since the list is kept
  // oldest first.
  m_pager.GoLastPage();
  loadedNow = true;
  return true;
}

bool CRobotWebSessionData::FetchPageTalks(CRobotSocketClient& client, const CQorvPager& pager,
                                          std::u16string& message,
                                          CQorvIdObjectMap<CUserItem*>& users,
                                          CQorvArray<CTalkItem*>& talks) {
  CQorvArray<int64_t> ids;
  const int64_t count = m_talkIds.Count();
  int64_t start = 0;
  int64_t end = count;
  // An unlimited pager fetches the whole list.
  if (!pager.IsUnlimited()) {
    // 64-bit window: a page index from a request may be any 32-bit value.
    start = pager.GetStartIndex();
    end = std::min<int64_t>(pager.GetEndIndex(), count);
  }
  // When start lies past the count, end is smaller and no ids are requested.
  for (int64_t i = start; i < end; ++i) {
    if (!ids.Add(m_talkIds.GetAt(static_cast<int32_t>(i)))) {
      // On a failed add, the caller's containers are emptied so no partial page is rendered.
      talks.FreeAll();
      users.Clear();
      return false;
    }
  }
  return client.GetTalks(ids, true, GetUserId(), talks, users, message);
}

bool CRobotWebSessionData::BuildTalkHistoryHtml(const std::u16string& redirectUrl,
                                                const std::u16string& robot,
                                                CRobotSocketClient& client, std::u16string& html,
                                                std::u16string& message) {
  html.clear();
  TalkPage page;
  // Recovery runs in order. A logged-in user's ids are reloaded and fetched again first. If that
  // fails, or the visitor is a guest, talks on the page that no longer read are dropped and the
  // page is fetched once more.
  if (!FetchPageTalks(client, m_pager, message, page.users, page.talks)) {
    bool fetched = false;
    if (IsLoggedIn()) {
      // Clearing the flag makes LoadLastTalkIds ask the server instead of returning at once.
      m_talkIdsLoaded = false;
      bool loadedNow = false;
      fetched = LoadLastTalkIds(client, loadedNow, message) &&
                FetchPageTalks(client, m_pager, message, page.users, page.talks);
    }
    // A talk deleted since it was added (a guest's list is never reloaded)
    // would fail every later view of its page: drop it and try again.
    if (!fetched && (!DropMissingTalks(client) ||
                     !FetchPageTalks(client, m_pager, message, page.users, page.talks))) {
      return false;
    }
  }
  const std::u16string askText = QorvTranslate(u"Web.Talk->Ask");
  const std::u16string answerText = QorvTranslate(u"Web.Talk->Answer");
  for (int32_t i = 0; i < page.talks.Count(); ++i) {
    const CTalkItem* talk = page.talks.GetAt(i);
    if (i > 0) {
      // Talks are joined by CRLF, with none before the first.
      html += u"\r\n";
    }
    const bool question = (talk->GetAnswerType() & kAnswerTypeQuestionBit) != 0;
    CQorvContentItems content;
    std::u16string rendered;
    // Content that does not parse leaves rendered empty; the title row is still written.
    if (content.SetXmlText(talk->GetContent())) {
      content.RenderHtml(question, false, rendered);
    }
    // A sender missing from the fetched users gets no link.
    const CUserItem* from = page.users.Get(talk->GetFromId());
    std::u16string link;
    if (from != nullptr) {
      from->GetInfoLink(false, redirectUrl, link, robot);
    }
    if (question) {
      html += u"<div class=\"STYLE_ASK_TITLE\"><img class=\"STYLE_TALK_ICON\" "
              u"src=\"images/ask_icon.png\" />";
      if (from != nullptr) {
        html += link;
      } else {
        html += QorvTranslate(IsLoggedIn() ? u"Web.Talk->Guest" : u"Web.Talk->You");
      }
      html += u" " + askText;
    } else {
      html += u"<div class=\"STYLE_ANSWER_TITLE\"><img class=\"STYLE_TALK_ICON\" "
              u"src=\"images/answer_icon.png\" />";
      if (from != nullptr) {
        html += link + u" ";
      }
      html += answerText;
    }
    html += u" " + FormatDateTimeText(talk->GetCreated()) + u"</div>" + rendered +
            u"<div class=\"STYLE_LINE_SPACE\"></div>";
  }
  return true;
}

bool CRobotWebSessionData::DropMissingTalks(CRobotSocketClient& client) {
  const int64_t count = m_talkIds.Count();
  // Uses the same window as FetchPageTalks, fetching one talk per request so each failure is tied
  // to its id.
  const int64_t start = m_pager.IsUnlimited() ? 0 : m_pager.GetStartIndex();
  const int64_t end = m_pager.IsUnlimited() ? count : std::min<int64_t>(m_pager.GetEndIndex(), count);
  CQorvArray<int64_t> missing;
  bool someRead = false;
  for (int64_t i = start; i < end; ++i) {
    CQorvArray<int64_t> one;
    one.Add(m_talkIds.GetAt(static_cast<int32_t>(i)));
    TalkPage single;
    std::u16string ignored;
    if (client.GetTalks(one, false, GetUserId(), single.talks, single.users, ignored)) {
      someRead = true;
    } else {
      missing.Add(one.GetAt(0));
    }
  }
  if (missing.Count() == 0) {
    // With nothing missing, the failure was not about these ids, and false lets the caller report
    // it.
    return false;
  }
  if (!someRead) {
    // Nothing on the page reads: only a server that answers can tell a
    // missing talk from a lost connection.
    bool alive = false;
    // A failed probe or a dead server returns false and keeps every id.
    if (!client.TestAlive(alive) || !alive) {
      return false;
    }
  }
  CQorvArray<int64_t> kept;
  // Every occurrence of a missing id is removed from the whole list, not only from the page.
  for (int64_t id : m_talkIds) {
    if (missing.IndexOf(id) < 0) {
      kept.Add(id);
    }
  }
  const int32_t pageIndex = m_pager.GetPageIndex();
  AssignTalkIds(kept);
  const int32_t pageCount = m_pager.GetPageCount();
  // The old page index stays unless the list shrank below it. For example, with 3 pages left and
  // index 3, it becomes 2.
  m_pager.SetPageIndex(pageCount > 0 && pageIndex >= pageCount ? pageCount - 1 : pageIndex);
  return true;
}

bool CRobotWebSessionData::IsReplicatedQuestion(const std::u16string& text) const {
  // The same text within kReplicatedWindowMs of the last SetLastQuestion counts as a repeat.
  return !IsElapsed(kReplicatedWindowMs, m_lastQuestionTime) && text == m_lastQuestion;
}

void CRobotWebSessionData::SetLastQuestion(const std::u16string& text) {
  m_lastQuestion = text;
  m_lastQuestionTime = GetMilliseconds();
}

bool CRobotWebSessionData::SetUser(const CUserItem& user) {
  if (m_user == nullptr) {
    m_user = new CUserItem();
  }
  // Returns Assign's result; the object stays allocated even when Assign fails.
  return m_user->Assign(user);
}

bool CRobotWebSessionData::SetVisitor(const CUserItem& user, uint64_t readMs) {
  CUserItem kept;
  kept.Assign(user);
  // The session's copy of the record is stored with an empty password.
  kept.SetPassword(u"");
  if (!SetUser(kept)) {
    return false;
  }
  m_userReadMs = readMs;
  // The account id and privilege are set only after SetUser has succeeded.
  m_accountId = user.GetId();
  m_privileged = false;
  for (const char16_t* code :
       {kPurviewSystemInfo, kPurviewUsers, kPurviewArticles, kPurviewTalks, kPurviewSettings}) {
    // Privileged when the user holds any one of the five listed purviews.
    m_privileged = m_privileged || HasUserPurview(&user, code);
  }
  return true;
}

void CRobotWebSessionData::GetUserInfoLink(const std::u16string& redirectUrl,
                                           const std::u16string& robot, std::u16string& out) const {
  out.clear();
  if (m_user != nullptr) {
    m_user->GetInfoLink(false, redirectUrl, out, robot);
  }
}

void CRobotWebSessionData::GetUsername(std::u16string& out) const {
  out = m_user != nullptr ? m_user->GetUsername() : std::u16string();
}

// Returns -1 when no user is set; LoadLastTalkIds and the talk fetches pass this value to the
// client.
int64_t CRobotWebSessionData::GetUserId() const { return m_user != nullptr ? m_user->GetId() : -1; }
