// Web sessions: CQorvWebSessionData is one visitor's session (id, token,
// last access, logged-in flag, time-out); the web front end derives its own
// session class from it. CQorvWebSessionContainer keeps every session of
// the server by id, owns them and hands out copies: a page copies its
// session (Find), changes the copy and writes it back (Update); the later
// writer wins.
//
// Ids are 16 bytes of the system's random source written as 32 lower-case
// hexadecimal characters; a session's token, the value that a page's forms
// carry back (the hidden field kQorvSessionTokenParam), is the keyed hash
// of its id in the same form (web_form_key.h). The page frame compares it
// with CheckToken before it changes anything, so a request that another
// site makes the visitor's browser send is refused. Because the server can
// tell its own tokens without the stored session, a request whose session
// id is no longer stored (it gave way for room, or the server restarted)
// but which carries that id's token gets a guest's session again under the
// same id (AddOrUse): the visitor's form is served. Renew gives a session a
// new id and token (at login and logout).
//
// Room: the sessions of ordinary visitors (privileged ones, an
// administrator's, do not count) hold together at most the memory bound
// (as MemoryBytes and the container's own share of each estimate it), and
// at most the maximum of sessions when one is set. The guest sessions made
// from one client address are at most the maximum per address and hold at
// most a 1/kAddressShareOfBytes share of the memory bound; a new guest
// session of an address beyond either pushes out that address's own (an
// expired one first, then an unused one, then the least recently used), so
// filling the container with guests takes kAddressShareOfBytes addresses
// at least. Logged-in sessions are bounded by their accounts instead (the
// front end keeps a few per account). When the container is full,
// sessions give way in this order:
//   - an expired session first;
//   - every guest's before any logged-in visitor's, so floods of new
//     sessions never push out a login;
//   - within each, an unused session (one that has made at most one request
//     under its id: a visitor who came once and never again, a fresh login
//     not used after the page it was sent to) before one in use;
//   - then the least recently used first.
// A session whose request is running (pinned with Pin or Use) and a
// privileged one never give way. When nothing can give way (every ordinary
// session's request is running) the new session comes in beyond the bound,
// which the number of requests the server runs at once bounds; so nobody
// is refused for room.
//
// Cost: a look-up, an add, a use and a write-back take constant time, or
// the logarithm of the sessions stored; making room for one session
// passes over the running requests' sessions at most, and over the guest
// sessions of its address. Only CountLoggedIn and the removals by account
// or by expiry pass over every session.
//
// Threads: every container operation takes the container's lock; the
// session's CopyFrom and MemoryBytes run under it and must not call into
// the container.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <list>
#include <memory>
#include <set>
#include <string>
#include <unordered_map>
#include <utility>

#include "foundation/locks.h"

// The form field and query parameter that carries the session token.
inline constexpr char16_t kQorvSessionTokenParam[] = u"__qorv_token";

// 16 bytes of the system's random source as 32 lower-case hexadecimal
// characters (the form of ids and tokens); false (out empty) when the
// source fails.
bool QorvRandomHex(std::string& out);

// What the allocator spends on each block beside its bytes (its header
// and the rounding), as the sessions' memory counts it.
inline constexpr size_t kQorvHeapBlockBytes = 16;

// The bytes a string holds outside its object (none while it is short
// enough to be kept inside it), as MemoryBytes counts a session's texts.
template <typename Text>
size_t QorvTextHeapBytes(const Text& text) {
  const char* inside = reinterpret_cast<const char*>(&text);
  const char* data = reinterpret_cast<const char*>(text.data());
  const bool kept = data >= inside && data < inside + sizeof text;
  return kept ? 0
              : (text.capacity() + 1) * sizeof(typename Text::value_type) + kQorvHeapBlockBytes;
}

// The process-wide session counter back to 0 (once, when the library starts).
void ResetSessionCounter();
// The number of session ids issued since then.
int32_t GetSessionCounter();

class CQorvWebSessionData {
public:
  CQorvWebSessionData();
  virtual ~CQorvWebSessionData();
  // Copies id, last access, logged-in flag, time-out and token; a derived
  // session copies its own fields too.
  virtual void CopyFrom(const CQorvWebSessionData& other);
  // Logged-in flag := 0; a derived session forgets its user too.
  virtual void Logout();

  CQorvWebSessionData(const CQorvWebSessionData&) = delete;
  CQorvWebSessionData& operator=(const CQorvWebSessionData&) = delete;

  // Last access := now, the counter advanced, a new id and token. False
  // (id and token empty) when the random source fails.
  bool NewId();
  bool BuildId();
  // The token of the id (empty, and false, while there is no id).
  bool BuildToken();
  // The id a browser came back with, whose token proved that this site
  // gave it (QorvIsFormTokenOf): last access := now, the id and its token.
  // The session counter is not advanced: no id is issued.
  bool TakeIssuedId(const std::string& id);
  void Touch();
  bool IsExpired() const;
  void GetId(std::u16string& out) const;
  std::u16string GetIdText() const;
  void GetToken(std::u16string& out) const;
  // True when the text equals the token (compared in constant time); an
  // empty token never matches.
  bool CheckToken(const std::u16string& text) const;
  // The bytes the session holds, its object and what its fields hold
  // beyond it, as the container counts them against its memory bound; a
  // derived session adds its own fields.
  virtual size_t MemoryBytes() const;

  // Fields, in this order.
  std::string m_id;
  std::string m_token;
  int64_t m_lastAccess = 0;  // monotonic seconds (GetSeconds)
  int32_t m_loggedIn = 0;
  int32_t m_timeout = -1;  // seconds; 0 or below never expires
  // The account logged in (-1: none), set by the front end; the container
  // finds an account's sessions by it.
  int64_t m_accountId = -1;
  // An administrator's session: it never gives way for room and does not
  // count against the maximum.
  bool m_privileged = false;

  // Kept by the container, not copied by CopyFrom: the client address of
  // the request that made the session (set before it is added), the
  // requests made under its current id (the one that made it, then every
  // one that came back with the id; none right after a new id was given),
  // and when it was last used in the container's order of adds and uses.
  std::string m_address;
  int32_t m_requests = 0;
  uint64_t m_lastUse = 0;
};

// A running request's hold on its stored session: while one is held the
// session never gives way for room (and lives on should it be removed).
using CQorvWebSessionPin = std::shared_ptr<CQorvWebSessionData>;

class CQorvWebSessionContainer {
public:
  CQorvWebSessionContainer();
  ~CQorvWebSessionContainer();
  CQorvWebSessionContainer(const CQorvWebSessionContainer&) = delete;
  CQorvWebSessionContainer& operator=(const CQorvWebSessionContainer&) = delete;

  // The stored session copied into the caller's object (virtualCopy: by its
  // CopyFrom, else the base fields only). False with "Session not found."
  bool Find(bool virtualCopy, const std::u16string& id, std::u16string& message,
            CQorvWebSessionData* session);
  // The other way: the stored session copies the caller's.
  bool Update(bool virtualCopy, const std::u16string& id, std::u16string& message,
              const CQorvWebSessionData* session);
  // Stores the session under its id and takes it over. When the container
  // is full, room is made as told at the top of this file. False (the
  // caller keeps the object) for a null session, an empty id or no memory.
  bool Add(CQorvWebSessionData* session);
  // Add, with the new session pinned for the caller's request; null when
  // Add would give false (the caller keeps the object).
  CQorvWebSessionPin AddPinned(CQorvWebSessionData* session);
  // A session made again for a browser that came back with an id no longer
  // stored: AddPinned, unless a request of the same browser stored it
  // first; that one is then used (Use) and the caller keeps its object
  // (the pin holds another).
  CQorvWebSessionPin AddOrUse(CQorvWebSessionData* session);
  // The stored session of the id, pinned for the caller's request; null
  // when the id is unknown.
  CQorvWebSessionPin Pin(const std::u16string& id);
  // Pin for a request that came with the session's id: the request counts
  // as a use of the session (see the order of room above).
  CQorvWebSessionPin Use(const std::u16string& id);
  // Runs change on the stored session of the id, under the lock (change
  // must not call into the container); false when the id is unknown.
  bool Modify(const std::u16string& id, const std::function<void(CQorvWebSessionData&)>& change);
  // Removes the least recently used logged-in sessions of the account
  // beyond the `keep` most recently used ones (a pinned session is kept);
  // the number removed.
  int32_t LimitAccountSessions(int64_t accountId, int32_t keep);
  // Removes every session of the account but the one stored under keepId
  // (the account's password changed: nobody who had it keeps a session),
  // also those whose request runs (it ends on its copy); the number
  // removed.
  int32_t EndAccountSessions(int64_t accountId, const std::u16string& keepId);
  // Gives the session stored under oldId a new id and token: the caller's
  // object gets them (NewId), then the stored one copies the caller's
  // (virtualCopy as in Update) and moves to the new id. False with
  // "Session not found." when oldId is unknown, or when no id can be made.
  bool Renew(bool virtualCopy, const std::u16string& oldId, std::u16string& message,
             CQorvWebSessionData* session);
  // Removes each session that is expired (expired set) or not logged in
  // (notLoggedIn set), but those pinned by a running request; the number
  // removed.
  int32_t RemoveExpired(bool expired, bool notLoggedIn);
  void Clear();
  int32_t Count();
  int32_t CountLoggedIn();
  // Ordinary sessions at most (0: no bound but the memory).
  int32_t GetMaxSessions() const { return m_maxSessions.load(); }
  void SetMaxSessions(int32_t count) { m_maxSessions.store(count); }
  // The bytes that ordinary sessions may hold together (0: no bound).
  int64_t GetMaxSessionBytes() const { return m_maxSessionBytes.load(); }
  void SetMaxSessionBytes(int64_t bytes) { m_maxSessionBytes.store(bytes); }
  // The bytes that ordinary sessions hold now, as counted against the bound.
  int64_t GetSessionBytes();
  // Guest sessions made from one client address (0: no bound, neither of
  // them nor of their share of the memory).
  int32_t GetMaxSessionsPerAddress() const { return m_maxSessionsPerAddress.load(); }
  void SetMaxSessionsPerAddress(int32_t count) { m_maxSessionsPerAddress.store(count); }
  // The bytes a session counts against the memory bound: its MemoryBytes
  // and the container's own for it (table entry, key, pin, order).
  static int64_t CountedBytes(const CQorvWebSessionData& session);
  // How many sessions of this one's size the bounds hold.
  int64_t SessionsThatFit(const CQorvWebSessionData& session) const;

  static constexpr int64_t kDefaultMaxSessionBytes = 64ll * 1024 * 1024;
  static constexpr int32_t kDefaultMaxSessionsPerAddress = 32;
  // The guest sessions of one address hold at most this share of the
  // memory bound (1/1024: 64 KiB of 64 MiB).
  static constexpr int32_t kAddressShareOfBytes = 1024;

private:
  struct Entry;
  // The guest sessions of one client address.
  struct Address {
    const std::string* key = nullptr;  // the address, the map's own copy
    int64_t bytes = 0;
    std::list<Entry*> entries;
  };
  // A stored session and where the container keeps it.
  struct Entry {
    CQorvWebSessionPin session;
    const std::string* id = nullptr;  // the table's key
    // Its class in the order of giving way (-1: not placed, as an
    // administrator's session) and its place there (its last use).
    int32_t order = -1;
    uint64_t orderKey = 0;
    // Its address, while it counts as one of that address's guests.
    Address* address = nullptr;
    std::list<Entry*>::iterator inAddress;
    int64_t bytes = 0;  // counted against the memory bound
  };
  using Table = std::unordered_map<std::string, Entry>;
  // The classes of the order of giving way, the first gives way first.
  enum : int32_t { kGuestUnused, kGuestUsed, kMemberUnused, kMemberUsed, kOrderClasses };

  // The stored session of the id copied into `to`, or `from` copied into
  // the stored session (one of the two is null).
  bool Copy(bool virtualCopy, const std::u16string& id, std::u16string& message,
            CQorvWebSessionData* to, const CQorvWebSessionData* from);
  int32_t RemoveExpiredNoLock(bool expired, bool notLoggedIn);
  // The entry counted in the order, the totals and its address's guests by
  // what its session is now (nothing for a privileged one); Unplace takes
  // it out of them. Every change of a stored session runs between the two.
  void Place(Entry& entry);
  void Unplace(Entry& entry);
  // A placed entry moved to where its session's use puts it now (its class
  // and its last use): what a use changes, without counting it again.
  void Reorder(Entry& entry);
  // The class of the order of giving way that the session belongs to.
  static int32_t OrderOf(const CQorvWebSessionData& session);
  // The bounds kept after the entry changed or came (it does not give way
  // itself): its address's guests, then the whole container.
  void KeepBoundsNoLock(Entry* changed);
  // The first that may give way (not pinned, not keep), in the container's
  // order or among the address's guests; null when none may.
  Entry* TableVictimNoLock(const Entry* keep);
  Entry* AddressVictimNoLock(const Address& address, const Entry* keep);
  Table::iterator EraseNoLock(Table::iterator found);
  CQorvWebSessionPin AddNoLock(CQorvWebSessionData* session);
  CQorvWebSessionPin UseNoLock(Entry& entry);
  // The session of an id (none for an empty one); end() when there is none.
  Table::iterator FindNoLock(const std::u16string& id);

  Table m_table;
  std::unordered_map<std::string, Address> m_addresses;
  std::set<std::pair<uint64_t, Entry*>> m_orders[kOrderClasses];
  int32_t m_ordinary = 0;  // ordinary sessions placed
  int64_t m_bytes = 0;     // their bytes
  CQorvLock m_lock;
  uint64_t m_useCount = 0;  // the container's order of adds and uses
  std::atomic<int32_t> m_maxSessions{0};
  std::atomic<int64_t> m_maxSessionBytes{kDefaultMaxSessionBytes};
  std::atomic<int32_t> m_maxSessionsPerAddress{kDefaultMaxSessionsPerAddress};
};
