/*
 * Holds web session state and a locked container of sessions keyed by UTF-8 id, which hands out
 * shared pins to running requests and evicts sessions to stay within count, byte and per-address
 * bounds. Session data gets random hex ids and a form token derived from the id. The container
 * places each non-privileged session in an order set keyed by a use counter, and places each guest
 * in a per-address list with a byte sum. Public container methods take m_lock and call the NoLock
 * helpers, which assume it is held. A change to a stored session goes Unplace, change, Place, then
 * KeepBoundsNoLock, so the counted totals keep matching what was placed.
 */
#include "webserver/http/web_session.h"

#include <sys/random.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdint>
#include <new>
#include <vector>

#include "foundation/clocks.h"
#include "foundation/locale.h"
#include "foundation/strings.h"
#include "webserver/http/web_form_key.h"

namespace {

// Advanced once by each NewId; when the increment would make it negative it is set back to 1.
std::atomic<int32_t> g_sessionCounter{0};

}  // namespace

// Fills out with 16 bytes from getrandom as hex text. A short read resumes at the next byte and
// EINTR retries; any other error clears out and returns false, so no partial id is kept.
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
  out = QorvHexOf(bytes, sizeof bytes);
  return true;
}

namespace {

// The qualified call uses the base class's own CopyFrom, so only base fields are copied even if
// CopyFrom is overridden for the target's type.
void CopyBase(CQorvWebSessionData& to, const CQorvWebSessionData& from) {
  to.CQorvWebSessionData::CopyFrom(from);
}

}  // namespace

// Resets the counter that NewId advances; the counter is read and written only through the atomic.
void ResetSessionCounter() { g_sessionCounter.store(0); }

int32_t GetSessionCounter() { return g_sessionCounter.load(); }

CQorvWebSessionData::CQorvWebSessionData() = default;
CQorvWebSessionData::~CQorvWebSessionData() = default;

// Returns at once when copying onto itself. m_address, m_requests and m_lastUse are not copied
// here, so the target keeps its own values of them.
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

// Drops login state but keeps id and token, so the same session goes on as a guest; account -1 is
// the value the account-wide container calls ignore.
void CQorvWebSessionData::Logout() {
  m_loggedIn = 0;
  m_accountId = -1;
  m_privileged = false;
}

// Stamps the access time and advances the global counter before building a new id and its token.
// BuildToken runs even when BuildId fails, and the result is true only if both succeed.
bool CQorvWebSessionData::NewId() {
  m_lastAccess = static_cast<int64_t>(GetSeconds());
  if (g_sessionCounter.fetch_add(1) + 1 < 0) {
    g_sessionCounter.store(1);
  }
  bool ok = BuildId();
  return BuildToken() && ok;
}

bool CQorvWebSessionData::BuildId() { return QorvRandomHex(m_id); }

bool CQorvWebSessionData::BuildToken() { return QorvFormTokenOf(m_id, m_token); }

// Adopts an id made elsewhere, refreshes the access time and derives the token; the id itself is
// not checked.
bool CQorvWebSessionData::TakeIssuedId(const std::string& id) {
  Touch();
  m_id = id;
  return BuildToken();
}

void CQorvWebSessionData::Touch() { m_lastAccess = static_cast<int64_t>(GetSeconds()); }

// A timeout of zero or less never expires. With m_timeout 600 and m_lastAccess 1000, the session
// is expired from second 1601 on, since the gap must exceed the timeout.
bool CQorvWebSessionData::IsExpired() const {
  return m_timeout > 0 && static_cast<int64_t>(GetSeconds()) - m_lastAccess > m_timeout;
}

void CQorvWebSessionData::GetId(std::u16string& out) const { out = FromUtf8(m_id); }

std::u16string CQorvWebSessionData::GetIdText() const { return FromUtf8(m_id); }

void CQorvWebSessionData::GetToken(std::u16string& out) const { out = FromUtf8(m_token); }

// Once the lengths match, the loop ORs the XOR of every pair and does not stop at the first
// mismatch; an empty stored token never matches. Each stored byte is compared with one UTF-16
// unit, so only one-byte characters can match.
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

// Estimates the object, one allocator block and the heap text of id, token and address;
// CountedBytes adds the container's own overhead to this.
size_t CQorvWebSessionData::MemoryBytes() const {
  return sizeof(CQorvWebSessionData) + kQorvHeapBlockBytes + QorvTextHeapBytes(m_id) +
         QorvTextHeapBytes(m_token) + QorvTextHeapBytes(m_address);
}

// ---- CQorvWebSessionContainer ----

namespace {

// A stored session that a running request holds: the table's reference
// and at least one pin. Pins are made only under the container's lock, so
// a count of one read there means no request holds it.
bool IsPinned(const CQorvWebSessionPin& session) { return session.use_count() > 1; }

// Where a guest session of an address stands in the order of giving way
// for its address's room: a smaller rank goes first.
struct AddressGiveWayRank {
  bool kept;  // expired sessions go first (false)
  // True once the session has had more than one request.
  bool used;
  // The container's use count at the last use, so a smaller value is older.
  uint64_t lastUse;

  // Expired before kept, then single-request before used, then older before newer. Take two kept,
  // used sessions with lastUse 7 and 9: the one at 7 ranks smaller and gives way first.
  bool operator<(const AddressGiveWayRank& other) const {
    if (kept != other.kept) return !kept;
    if (used != other.used) return !used;
    return lastUse < other.lastUse;
  }
};

}  // namespace

CQorvWebSessionContainer::CQorvWebSessionContainer() = default;

// Clear takes the lock and drops the table's references; a pin already held by a request keeps its
// session alive.
CQorvWebSessionContainer::~CQorvWebSessionContainer() { Clear(); }

int64_t CQorvWebSessionContainer::CountedBytes(const CQorvWebSessionData& session) {
  // The table's node (entry, key object, link and hash), its bucket, the
  // key's text, the pin's control block, the order's node and the address
  // list's node: five blocks of the allocator.
  constexpr size_t kOwnBytes =
      sizeof(Table::value_type) + 3 * sizeof(void*) + 48 + 32 + 64 + 32 + 5 * kQorvHeapBlockBytes;
  return static_cast<int64_t>(session.MemoryBytes() + kOwnBytes);
}

// A bound of zero or less is no bound, and with neither bound set the result is INT64_MAX. Take a
// 1,000,000-byte bound, sessions of 2,000 counted bytes and a count bound of 300: the result is
// min(500, 300) = 300.
int64_t CQorvWebSessionContainer::SessionsThatFit(const CQorvWebSessionData& session) const {
  const int64_t bytes = m_maxSessionBytes.load();
  const int64_t count = m_maxSessions.load();
  int64_t fit = bytes > 0 ? bytes / std::max<int64_t>(1, CountedBytes(session)) : INT64_MAX;
  if (count > 0) fit = std::min(fit, count);
  return fit;
}

// The class is the member or guest base, plus one once the session has had more than one request.
int32_t CQorvWebSessionContainer::OrderOf(const CQorvWebSessionData& session) {
  return (session.m_loggedIn != 0 ? kMemberUnused : kGuestUnused) +
         (session.m_requests > 1 ? 1 : 0);
}

// Counts a session into its order set, the byte total and, for a guest, its address. Privileged
// and already placed sessions are skipped, so privileged ones never count against the bounds and
// never give way to them.
void CQorvWebSessionContainer::Place(Entry& entry) {
  const CQorvWebSessionData& session = *entry.session;
  if (session.m_privileged || entry.order >= 0) {
    return;
  }
  const int32_t order = OrderOf(session);
  const int64_t bytes = CountedBytes(session);
  Address* address = nullptr;
  // Allocations first: a session that cannot be placed for want of memory
  // stays unplaced (neither counted nor giving way) rather than half so.
  try {
    // Keyed by m_lastUse, so each set iterates from the least recently used entry.
    auto placed = m_orders[order].emplace(session.m_lastUse, &entry).first;
    if (session.m_loggedIn == 0) {
      try {
        // The address's key pointer refers to the map node's own text, which stays where it is
        // while the node exists; a new address gets that pointer set here.
        auto [found, added] = m_addresses.try_emplace(session.m_address);
        address = &found->second;
        if (added) address->key = &found->first;
        entry.inAddress = address->entries.insert(address->entries.end(), &entry);
      } catch (const std::bad_alloc&) {
        // Removes the address entry if this insert left it empty, then the order entry, so a
        // failed allocation leaves nothing half placed.
        if (address != nullptr && address->entries.empty()) {
          // The key is copied first because the erase frees the text that key points to.
          m_addresses.erase(std::string(*address->key));
        }
        m_orders[order].erase(placed);
        throw;
      }
    }
  } catch (const std::bad_alloc&) {
    return;
  }
  // Bookkeeping is written only after every allocation has succeeded.
  entry.order = order;
  entry.orderKey = session.m_lastUse;
  // The stored figure lets Unplace subtract exactly what was added, even if the session's text has
  // changed since.
  entry.bytes = bytes;
  ++m_ordinary;
  m_bytes += bytes;
  if (address != nullptr) {
    entry.address = address;
    address->bytes += bytes;
  }
}

// Reverses Place using the recorded class, key, bytes and address rather than recomputing them
// from a session that may have changed; an unplaced entry is left alone.
void CQorvWebSessionContainer::Unplace(Entry& entry) {
  if (entry.order < 0) {
    return;
  }
  m_orders[entry.order].erase({entry.orderKey, &entry});
  --m_ordinary;
  m_bytes -= entry.bytes;
  if (Address* address = entry.address) {
    address->entries.erase(entry.inAddress);
    address->bytes -= entry.bytes;
    if (address->entries.empty()) {
      // An address with no guests left is removed, again through a copy of its key.
      m_addresses.erase(std::string(*address->key));
    }
  }
  entry.order = -1;
  entry.address = nullptr;
  entry.bytes = 0;
}

CQorvWebSessionContainer::Entry* CQorvWebSessionContainer::TableVictimNoLock(const Entry* keep) {
  // The least recently used of each class that may give way; the running
  // requests' sessions, the only ones passed over, are few.
  Entry* firsts[kOrderClasses] = {};
  for (int32_t order = 0; order < kOrderClasses; ++order) {
    for (const auto& [lastUse, entry] : m_orders[order]) {
      // keep is the session just changed, which must survive its own bounds check.
      if (entry != keep && !IsPinned(entry->session)) {
        firsts[order] = entry;
        break;
      }
    }
  }
  // An expired candidate wins regardless of class; otherwise the lowest-numbered class that has a
  // candidate gives way first.
  for (Entry* entry : firsts) {
    if (entry != nullptr && entry->session->IsExpired()) {
      return entry;
    }
  }
  for (Entry* entry : firsts) {
    if (entry != nullptr) {
      return entry;
    }
  }
  return nullptr;
}

// Scans every guest of one address and returns the lowest-ranked one that is unpinned and not
// keep, or null if none can give way.
CQorvWebSessionContainer::Entry* CQorvWebSessionContainer::AddressVictimNoLock(
    const Address& address, const Entry* keep) {
  Entry* victim = nullptr;
  AddressGiveWayRank victimRank{};
  for (Entry* entry : address.entries) {
    if (entry == keep || IsPinned(entry->session)) {
      continue;
    }
    const CQorvWebSessionData& session = *entry->session;
    const AddressGiveWayRank rank{!session.IsExpired(), session.m_requests > 1,
                                  session.m_lastUse};
    if (victim == nullptr || rank < victimRank) {
      victim = entry;
      victimRank = rank;
    }
  }
  return victim;
}

// Unplace runs before the erase so the order sets and the address list hold no pointer to the
// freed entry; the next iterator is returned for loops.
CQorvWebSessionContainer::Table::iterator CQorvWebSessionContainer::EraseNoLock(
    Table::iterator found) {
  Unplace(found->second);
  return m_table.erase(found);
}

void CQorvWebSessionContainer::KeepBoundsNoLock(Entry* changed) {
  const int64_t maxBytes = m_maxSessionBytes.load();
  // An address beyond its bound pushes out its own guests: however many
  // sessions one address makes, it never pushes out another's.
  const int32_t perAddress = m_maxSessionsPerAddress.load();
  if (changed != nullptr && perAddress > 0) {
    // Each address may hold at most a kAddressShareOfBytes fraction of the byte bound; with no
    // byte bound only the per-address count applies.
    const int64_t share = maxBytes > 0 ? maxBytes / kAddressShareOfBytes : INT64_MAX;
    // Loops until the address is within both limits or only changed and pinned guests remain.
    while (changed->address != nullptr &&
           (changed->address->entries.size() > static_cast<size_t>(perAddress) ||
            changed->address->bytes > share)) {
      Entry* victim = AddressVictimNoLock(*changed->address, changed);
      if (victim == nullptr) {
        break;
      }
      EraseNoLock(m_table.find(*victim->id));
    }
  }
  // Nothing can give way only while every ordinary session's request runs:
  // the container then holds more than its bound, by at most the requests
  // that the server runs at once, until the next change brings it back.
  const int32_t maxCount = m_maxSessions.load();
  // Only placed sessions count here, so privileged and unplaced sessions neither push others out
  // nor are pushed out.
  while ((maxBytes > 0 && m_bytes > maxBytes) || (maxCount > 0 && m_ordinary > maxCount)) {
    Entry* victim = TableVictimNoLock(changed);
    if (victim == nullptr) {
      return;
    }
    EraseNoLock(m_table.find(*victim->id));
  }
}

// Shared body of Find and Update, each of which passes one of to and from as null. With to set,
// the stored session is copied out; with from set, the stored session is overwritten, then placed
// again and bounded, since its login state, address or sizes may have changed. virtualCopy chooses
// the dynamic CopyFrom or the base-only copy.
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
      Entry& entry = found->second;
      CQorvWebSessionData& target = to != nullptr ? *to : *entry.session;
      const CQorvWebSessionData& source = from != nullptr ? *from : *entry.session;
      // Unplacing before the copy removes the recorded bytes and address while they still match
      // the entry.
      if (to == nullptr) {
        Unplace(entry);
      }
      if (virtualCopy) {
        target.CopyFrom(source);
      } else {
        CopyBase(target, source);
      }
      if (to == nullptr) {
        Place(entry);
        KeepBoundsNoLock(&entry);
      }
      return true;
    }
  }
  // Reached only for an id that is not stored; empty ids and null pointers return earlier with an
  // empty message.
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

// Stores session under its id and returns a pin, or null when an allocation fails. A different
// object under a stored id replaces the old one, which lives on only in pins already handed out;
// the same object is returned unchanged. A new or replacing session starts at one request with a
// fresh use count.
CQorvWebSessionPin CQorvWebSessionContainer::AddNoLock(CQorvWebSessionData* session) {
  auto found = m_table.find(session->m_id);
  if (found != m_table.end()) {
    Entry& entry = found->second;
    if (entry.session.get() != session) {
      Unplace(entry);
      entry.session.reset(session);
      session->m_requests = 1;
      session->m_lastUse = ++m_useCount;
      Place(entry);
      KeepBoundsNoLock(&entry);
    }
    return entry.session;
  }
  try {
    CQorvWebSessionPin stored(session);
    // A new entry, since the find above missed; its id pointer refers to the table's own key.
    auto [added, inserted] = m_table.try_emplace(session->m_id);
    Entry& entry = added->second;
    entry.id = &added->first;
    entry.session = stored;
    // The request that made the session is its first.
    session->m_requests = 1;
    session->m_lastUse = ++m_useCount;
    Place(entry);
    KeepBoundsNoLock(&entry);
    return stored;
  } catch (const std::bad_alloc&) {
    return nullptr;
  }
}

// Same as AddPinned but drops the pin, reporting only whether the session is stored.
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

// For an id already stored, the stored session gets a counted use and the passed object is not
// stored; otherwise the object is added.
CQorvWebSessionPin CQorvWebSessionContainer::AddOrUse(CQorvWebSessionData* session) {
  if (session == nullptr || session->m_id.empty()) {
    return nullptr;
  }
  CQorvAutoLock hold(m_lock);
  auto found = m_table.find(session->m_id);
  return found != m_table.end() ? UseNoLock(found->second) : AddNoLock(session);
}

CQorvWebSessionContainer::Table::iterator CQorvWebSessionContainer::FindNoLock(
    const std::u16string& id) {
  return id.empty() ? m_table.end() : m_table.find(ToUtf8(id));
}

// Returns a pin without counting a use or changing the session's order.
CQorvWebSessionPin CQorvWebSessionContainer::Pin(const std::u16string& id) {
  CQorvAutoLock hold(m_lock);
  auto found = FindNoLock(id);
  return found != m_table.end() ? found->second.session : nullptr;
}

// Moves a placed entry to its current class and key after a use.
void CQorvWebSessionContainer::Reorder(Entry& entry) {
  if (entry.order < 0) {
    Place(entry);  // not placed yet (for want of memory), or privileged
    return;
  }
  const CQorvWebSessionData& session = *entry.session;
  const int32_t order = OrderOf(session);
  // The set's node moves with its new key: nothing is allocated or freed.
  auto node = m_orders[entry.order].extract({entry.orderKey, &entry});
  node.value() = {session.m_lastUse, &entry};
  m_orders[order].insert(std::move(node));
  entry.order = order;
  entry.orderKey = session.m_lastUse;
}

CQorvWebSessionPin CQorvWebSessionContainer::UseNoLock(Entry& entry) {
  // A use changes the session's order alone: its bytes and its address
  // stay as they were counted.
  CQorvWebSessionData& session = *entry.session;
  // Saturates so the request count of a long-lived session cannot overflow.
  if (session.m_requests < INT32_MAX) {
    ++session.m_requests;
  }
  session.m_lastUse = ++m_useCount;
  Reorder(entry);
  return entry.session;
}

CQorvWebSessionPin CQorvWebSessionContainer::Use(const std::u16string& id) {
  CQorvAutoLock hold(m_lock);
  auto found = FindNoLock(id);
  return found != m_table.end() ? UseNoLock(found->second) : nullptr;
}

// change runs under the lock between Unplace and Place, so whatever it alters in login state,
// address or text is counted afresh.
bool CQorvWebSessionContainer::Modify(
    const std::u16string& id, const std::function<void(CQorvWebSessionData&)>& change) {
  CQorvAutoLock hold(m_lock);
  auto found = FindNoLock(id);
  if (found == m_table.end()) {
    return false;
  }
  Entry& entry = found->second;
  Unplace(entry);
  change(*entry.session);
  Place(entry);
  KeepBoundsNoLock(&entry);
  return true;
}

// Keeps the keep most recently accessed logged-in sessions of an account, ordered by m_lastAccess,
// then m_lastUse, newest first, and erases the rest. A pinned session is never erased. Take five
// sessions and keep 2: the two newest stay, and of the other three only unpinned ones go.
int32_t CQorvWebSessionContainer::LimitAccountSessions(int64_t accountId, int32_t keep) {
  if (accountId == -1) {
    return 0;
  }
  CQorvAutoLock hold(m_lock);
  std::vector<Table::iterator> own;
  for (auto it = m_table.begin(); it != m_table.end(); ++it) {
    const CQorvWebSessionData& session = *it->second.session;
    if (session.m_loggedIn != 0 && session.m_accountId == accountId) {
      // Erasing one table node leaves the other collected iterators valid.
      own.push_back(it);
    }
  }
  if (static_cast<int32_t>(own.size()) <= keep) {
    return 0;
  }
  std::sort(own.begin(), own.end(), [](const auto& a, const auto& b) {
    const CQorvWebSessionData& first = *a->second.session;
    const CQorvWebSessionData& second = *b->second.session;
    if (first.m_lastAccess != second.m_lastAccess) {
      return first.m_lastAccess > second.m_lastAccess;
    }
    return first.m_lastUse > second.m_lastUse;
  });
  int32_t kept = 0;
  int32_t removed = 0;
  for (auto& it : own) {
    if (kept < keep || IsPinned(it->second.session)) {
      ++kept;
      continue;
    }
    EraseNoLock(it);
    ++removed;
  }
  return removed;
}

// Erases every session of the account except keepId, logged in or not and pinned or not; pins
// already handed out keep their objects alive.
int32_t CQorvWebSessionContainer::EndAccountSessions(int64_t accountId,
                                                    const std::u16string& keepId) {
  if (accountId == -1) {
    return 0;
  }
  const std::string keep = ToUtf8(keepId);
  CQorvAutoLock hold(m_lock);
  int32_t removed = 0;
  for (auto it = m_table.begin(); it != m_table.end();) {
    if (it->second.session->m_accountId == accountId && it->first != keep) {
      it = EraseNoLock(it);
      ++removed;
    } else {
      ++it;
    }
  }
  return removed;
}

// session gets its new id and token outside the lock. Its data then replaces the stored session's,
// which restarts at zero requests, and the table node is rekeyed in place. The message is set only
// when oldId is not stored.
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
  Unplace(found->second);
  CQorvWebSessionData* stored = found->second.session.get();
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
    // Extracting and reinserting the node keeps the Entry and its session object where they are;
    // the entry's id pointer is then pointed at the new key.
    auto node = m_table.extract(found);
    node.key() = stored->m_id;
    auto moved = m_table.insert(std::move(node));
    if (!moved.inserted) {
      return false;
    }
    Entry& entry = moved.position->second;
    entry.id = &moved.position->first;
    Place(entry);
    KeepBoundsNoLock(&entry);
  } catch (const std::bad_alloc&) {
    return false;
  }
  return true;
}

// Erases unpinned sessions that pass either chosen test, expired or not logged in; with both flags
// false nothing is erased.
int32_t CQorvWebSessionContainer::RemoveExpiredNoLock(bool expired, bool notLoggedIn) {
  int32_t removed = 0;
  for (auto it = m_table.begin(); it != m_table.end();) {
    const CQorvWebSessionData& session = *it->second.session;
    if (!IsPinned(it->second.session) &&
        ((expired && session.IsExpired()) || (notLoggedIn && session.m_loggedIn == 0))) {
      it = EraseNoLock(it);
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

// The order sets and address lists are emptied first because they point into the table's entries.
void CQorvWebSessionContainer::Clear() {
  CQorvAutoLock hold(m_lock);
  for (auto& orders : m_orders) {
    orders.clear();
  }
  m_addresses.clear();
  m_table.clear();
  m_ordinary = 0;
  m_bytes = 0;
}

// Counts every stored session, privileged and unplaced ones included, unlike the count bound,
// which sees only placed ones.
int32_t CQorvWebSessionContainer::Count() {
  CQorvAutoLock hold(m_lock);
  return static_cast<int32_t>(m_table.size());
}

int32_t CQorvWebSessionContainer::CountLoggedIn() {
  CQorvAutoLock hold(m_lock);
  int32_t count = 0;
  for (const auto& [id, entry] : m_table) {
    if (entry.session->m_loggedIn != 0) ++count;
  }
  return count;
}

// Counts only placed sessions' bytes.
int64_t CQorvWebSessionContainer::GetSessionBytes() {
  CQorvAutoLock hold(m_lock);
  return m_bytes;
}
