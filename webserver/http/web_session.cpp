#include "webserver/http/web_session.h"

#include <sys/random.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <vector>

#include "foundation/clocks.h"
#include "foundation/locale.h"
#include "foundation/strings.h"

namespace {

std::atomic<int32_t> g_sessionCounter{0};

}  // namespace

bool QorvRandomHex(std::string& out) {
  unsigned char bytes[16];
  size_t got = 0;
  while (got < sizeof bytes) {
    ssize_t n = getrandom(bytes + got, sizeof bytes - got, 0);
    if (n < 0) {
      if (errno == EINTR) continue;
      out.clear();
      return false;
    }
    got += static_cast<size_t>(n);
  }
  static const char kHex[] = "0123456789abcdef";
  out.clear();
  for (unsigned char b : bytes) {
    out.push_back(kHex[b >> 4]);
    out.push_back(kHex[b & 15]);
  }
  return true;
}

namespace {

void CopyBase(CQorvWebSessionData& to, const CQorvWebSessionData& from) {
  to.CQorvWebSessionData::CopyFrom(from);
}

}  // namespace

void ResetSessionCounter() { g_sessionCounter.store(0); }

int32_t GetSessionCounter() { return g_sessionCounter.load(); }

CQorvWebSessionData::CQorvWebSessionData() = default;
CQorvWebSessionData::~CQorvWebSessionData() = default;

void CQorvWebSessionData::CopyFrom(const CQorvWebSessionData& other) {
  if (&other == this) {
    return;
  }
  m_id = other.m_id;
  m_lastAccess = other.m_lastAccess;
  m_loggedIn = other.m_loggedIn;
  m_timeout = other.m_timeout;
  m_token = other.m_token;
  m_accountId = other.m_accountId;
  m_privileged = other.m_privileged;
}

void CQorvWebSessionData::Logout() {
  m_loggedIn = 0;
  m_accountId = -1;
  m_privileged = false;
}

bool CQorvWebSessionData::NewId() {
  m_lastAccess = static_cast<int64_t>(GetSeconds());
  if (g_sessionCounter.fetch_add(1) + 1 < 0) {
    g_sessionCounter.store(1);
  }
  bool ok = BuildId();
  return BuildToken() && ok;
}

bool CQorvWebSessionData::BuildId() { return QorvRandomHex(m_id); }

bool CQorvWebSessionData::BuildToken() { return QorvRandomHex(m_token); }

void CQorvWebSessionData::Touch() { m_lastAccess = static_cast<int64_t>(GetSeconds()); }

bool CQorvWebSessionData::IsExpired() const {
  return m_timeout > 0 && static_cast<int64_t>(GetSeconds()) - m_lastAccess > m_timeout;
}

void CQorvWebSessionData::GetId(std::u16string& out) const { out = FromUtf8(m_id); }

std::u16string CQorvWebSessionData::GetIdText() const { return FromUtf8(m_id); }

void CQorvWebSessionData::GetToken(std::u16string& out) const { out = FromUtf8(m_token); }

bool CQorvWebSessionData::CheckToken(const std::u16string& text) const {
  if (m_token.empty() || text.size() != m_token.size()) {
    return false;
  }
  unsigned difference = 0;
  for (size_t i = 0; i < text.size(); ++i) {
    difference |= static_cast<unsigned>(text[i]) ^ static_cast<unsigned char>(m_token[i]);
  }
  return difference == 0;
}

// ---- CQorvWebSessionContainer ----

namespace {

// A stored session that a running request holds: the table's reference
// and at least one pin. Pins are made only under the container's lock, so
// a count of one read there means no request holds it.
bool IsPinned(const CQorvWebSessionPin& session) { return session.use_count() > 1; }

}  // namespace

CQorvWebSessionContainer::CQorvWebSessionContainer() = default;

CQorvWebSessionContainer::~CQorvWebSessionContainer() { Clear(); }

bool CQorvWebSessionContainer::Copy(bool virtualCopy, const std::u16string& id,
                                    std::u16string& message, CQorvWebSessionData* to,
                                    const CQorvWebSessionData* from) {
  message.clear();
  if ((to == nullptr && from == nullptr) || id.empty()) {
    return false;
  }
  {
    CQorvAutoLock hold(m_lock);
    auto found = m_table.find(ToUtf8(id));
    if (found != m_table.end()) {
      CQorvWebSessionData& target = to != nullptr ? *to : *found->second;
      const CQorvWebSessionData& source = from != nullptr ? *from : *found->second;
      if (virtualCopy) {
        target.CopyFrom(source);
      } else {
        CopyBase(target, source);
      }
      return true;
    }
  }
  message = QorvTranslate(u"Session not found.");
  return false;
}

bool CQorvWebSessionContainer::Find(bool virtualCopy, const std::u16string& id,
                                    std::u16string& message, CQorvWebSessionData* session) {
  if (session == nullptr) {
    message.clear();
    return false;
  }
  return Copy(virtualCopy, id, message, session, nullptr);
}

bool CQorvWebSessionContainer::Update(bool virtualCopy, const std::u16string& id,
                                      std::u16string& message,
                                      const CQorvWebSessionData* session) {
  if (session == nullptr) {
    message.clear();
    return false;
  }
  return Copy(virtualCopy, id, message, nullptr, session);
}

int32_t CQorvWebSessionContainer::CountOrdinaryNoLock() const {
  int32_t count = 0;
  for (const auto& [id, session] : m_table) {
    count += session->m_privileged ? 0 : 1;
  }
  return count;
}

namespace {

// Where a session stands in the order of giving way for room: a smaller
// rank goes first.
struct GiveWayRank {
  bool kept;  // expired sessions go first (false)
  bool used;
  int32_t addressHolds;  // more goes first
  bool member;
  int64_t lastAccess;
  uint64_t lastUse;

  bool operator<(const GiveWayRank& other) const {
    if (kept != other.kept) return !kept;
    if (used != other.used) return !used;
    if (addressHolds != other.addressHolds) return addressHolds > other.addressHolds;
    if (member != other.member) return !member;
    if (lastAccess != other.lastAccess) return lastAccess < other.lastAccess;
    return lastUse < other.lastUse;
  }
};

}  // namespace

CQorvWebSessionContainer::Table::iterator CQorvWebSessionContainer::GiveWayNoLock(
    const std::unordered_map<std::string, int32_t>* holds, const std::string* onlyAddress) {
  auto victim = m_table.end();
  GiveWayRank victimRank{};
  for (auto it = m_table.begin(); it != m_table.end(); ++it) {
    const CQorvWebSessionData& session = *it->second;
    if (session.m_privileged || IsPinned(it->second) ||
        (onlyAddress != nullptr && session.m_address != *onlyAddress)) {
      continue;
    }
    int32_t addressHolds = 0;
    if (holds != nullptr) {
      auto found = holds->find(session.m_address);
      addressHolds = found != holds->end() ? found->second : 0;
    }
    const GiveWayRank rank{!session.IsExpired(), session.m_requests > 1, addressHolds,
                           session.m_loggedIn != 0, session.m_lastAccess, session.m_lastUse};
    if (victim == m_table.end() || rank < victimRank) {
      victim = it;
      victimRank = rank;
    }
  }
  return victim;
}

void CQorvWebSessionContainer::MakeRoomNoLock(const std::string& address) {
  // The address at its own bound gives way itself: however many sessions
  // one address makes, it only ever pushes out its own.
  const int32_t perAddress = m_maxSessionsPerAddress.load();
  if (perAddress > 0) {
    int32_t held = 0;
    for (const auto& [id, session] : m_table) {
      held += !session->m_privileged && session->m_address == address ? 1 : 0;
    }
    for (; held >= perAddress; --held) {
      auto victim = GiveWayNoLock(nullptr, &address);
      if (victim == m_table.end()) {
        break;
      }
      m_table.erase(victim);
    }
  }
  const int32_t max = m_maxSessions.load();
  if (CountOrdinaryNoLock() < max) {
    return;
  }
  RemoveExpiredNoLock(true, false);
  // Nothing can give way only while every ordinary session's request runs:
  // the new one then comes in beyond the maximum, by at most the requests
  // that the server runs at once, and the next new session brings the
  // count back.
  std::unordered_map<std::string, int32_t> holds;
  int32_t ordinary = 0;
  for (const auto& [id, session] : m_table) {
    if (!session->m_privileged) {
      ++holds[session->m_address];
      ++ordinary;
    }
  }
  for (; ordinary >= max; --ordinary) {
    auto victim = GiveWayNoLock(&holds, nullptr);
    if (victim == m_table.end()) {
      return;
    }
    --holds[victim->second->m_address];
    m_table.erase(victim);
  }
}

CQorvWebSessionPin CQorvWebSessionContainer::AddNoLock(CQorvWebSessionData* session) {
  auto found = m_table.find(session->m_id);
  if (found != m_table.end()) {
    if (found->second.get() != session) {
      found->second.reset(session);
    }
    return found->second;
  }
  MakeRoomNoLock(session->m_address);
  try {
    CQorvWebSessionPin stored(session);
    m_table.emplace(session->m_id, stored);
    // The request that made the session is its first.
    session->m_requests = 1;
    session->m_lastUse = ++m_useCount;
    return stored;
  } catch (const std::bad_alloc&) {
    return nullptr;
  }
}

bool CQorvWebSessionContainer::Add(CQorvWebSessionData* session) {
  if (session == nullptr || session->m_id.empty()) {
    return false;
  }
  CQorvAutoLock hold(m_lock);
  return AddNoLock(session) != nullptr;
}

CQorvWebSessionPin CQorvWebSessionContainer::AddPinned(CQorvWebSessionData* session) {
  if (session == nullptr || session->m_id.empty()) {
    return nullptr;
  }
  CQorvAutoLock hold(m_lock);
  return AddNoLock(session);
}

CQorvWebSessionContainer::Table::iterator CQorvWebSessionContainer::FindNoLock(
    const std::u16string& id) {
  return id.empty() ? m_table.end() : m_table.find(ToUtf8(id));
}

CQorvWebSessionPin CQorvWebSessionContainer::Pin(const std::u16string& id) {
  CQorvAutoLock hold(m_lock);
  auto found = FindNoLock(id);
  return found != m_table.end() ? found->second : nullptr;
}

CQorvWebSessionPin CQorvWebSessionContainer::Use(const std::u16string& id) {
  CQorvAutoLock hold(m_lock);
  auto found = FindNoLock(id);
  if (found == m_table.end()) {
    return nullptr;
  }
  CQorvWebSessionData& session = *found->second;
  if (session.m_requests < INT32_MAX) {
    ++session.m_requests;
  }
  session.m_lastUse = ++m_useCount;
  return found->second;
}

bool CQorvWebSessionContainer::Modify(
    const std::u16string& id, const std::function<void(CQorvWebSessionData&)>& change) {
  CQorvAutoLock hold(m_lock);
  auto found = FindNoLock(id);
  if (found == m_table.end()) {
    return false;
  }
  change(*found->second);
  return true;
}

int32_t CQorvWebSessionContainer::LimitAccountSessions(int64_t accountId, int32_t keep) {
  if (accountId == -1) {
    return 0;
  }
  CQorvAutoLock hold(m_lock);
  std::vector<std::unordered_map<std::string, CQorvWebSessionPin>::iterator> own;
  for (auto it = m_table.begin(); it != m_table.end(); ++it) {
    if (it->second->m_loggedIn != 0 && it->second->m_accountId == accountId) {
      own.push_back(it);
    }
  }
  if (static_cast<int32_t>(own.size()) <= keep) {
    return 0;
  }
  std::sort(own.begin(), own.end(), [](const auto& a, const auto& b) {
    if (a->second->m_lastAccess != b->second->m_lastAccess) {
      return a->second->m_lastAccess > b->second->m_lastAccess;
    }
    return a->second->m_lastUse > b->second->m_lastUse;
  });
  int32_t kept = 0;
  int32_t removed = 0;
  for (auto& it : own) {
    if (kept < keep || IsPinned(it->second)) {
      ++kept;
      continue;
    }
    m_table.erase(it);
    ++removed;
  }
  return removed;
}

int32_t CQorvWebSessionContainer::EndAccountSessions(int64_t accountId,
                                                    const std::u16string& keepId) {
  if (accountId == -1) {
    return 0;
  }
  const std::string keep = ToUtf8(keepId);
  CQorvAutoLock hold(m_lock);
  int32_t removed = 0;
  for (auto it = m_table.begin(); it != m_table.end();) {
    if (it->second->m_accountId == accountId && it->first != keep) {
      it = m_table.erase(it);
      ++removed;
    } else {
      ++it;
    }
  }
  return removed;
}

bool CQorvWebSessionContainer::Renew(bool virtualCopy, const std::u16string& oldId,
                                     std::u16string& message, CQorvWebSessionData* session) {
  message.clear();
  if (session == nullptr || oldId.empty()) {
    return false;
  }
  std::string previous = ToUtf8(oldId);
  if (!session->NewId()) {
    return false;
  }
  CQorvAutoLock hold(m_lock);
  auto found = m_table.find(previous);
  if (found == m_table.end()) {
    message = QorvTranslate(u"Session not found.");
    return false;
  }
  CQorvWebSessionData* stored = found->second.get();
  if (virtualCopy) {
    stored->CopyFrom(*session);
  } else {
    CopyBase(*stored, *session);
  }
  // A new id has made no request yet: the session counts as unused until
  // the visitor comes back with it.
  stored->m_requests = 0;
  stored->m_lastUse = ++m_useCount;
  try {
    auto node = m_table.extract(found);
    node.key() = stored->m_id;
    m_table.insert(std::move(node));
  } catch (const std::bad_alloc&) {
    return false;
  }
  return true;
}

int32_t CQorvWebSessionContainer::RemoveExpiredNoLock(bool expired, bool notLoggedIn) {
  int32_t removed = 0;
  for (auto it = m_table.begin(); it != m_table.end();) {
    const CQorvWebSessionData& session = *it->second;
    if (!IsPinned(it->second) &&
        ((expired && session.IsExpired()) || (notLoggedIn && session.m_loggedIn == 0))) {
      it = m_table.erase(it);
      ++removed;
    } else {
      ++it;
    }
  }
  return removed;
}

int32_t CQorvWebSessionContainer::RemoveExpired(bool expired, bool notLoggedIn) {
  CQorvAutoLock hold(m_lock);
  return RemoveExpiredNoLock(expired, notLoggedIn);
}

void CQorvWebSessionContainer::Clear() {
  CQorvAutoLock hold(m_lock);
  m_table.clear();
}

int32_t CQorvWebSessionContainer::Count() {
  CQorvAutoLock hold(m_lock);
  return static_cast<int32_t>(m_table.size());
}

int32_t CQorvWebSessionContainer::CountLoggedIn() {
  CQorvAutoLock hold(m_lock);
  int32_t count = 0;
  for (const auto& [id, session] : m_table) {
    if (session->m_loggedIn != 0) ++count;
  }
  return count;
}
