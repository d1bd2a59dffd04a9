// Web sessions: CQorvWebSessionData is one visitor's session (id, token,
// last access, logged-in flag, time-out); the web front end derives its own
// session class from it. CQorvWebSessionContainer keeps every session of
// the server by id, owns them and hands out copies: a page copies its
// session (Find), changes the copy and writes it back (Update); the later
// writer wins.
//
// Ids and tokens are 16 bytes of the system's random source written as 32
// lower-case hexadecimal characters. The token is the value that a page's
// forms carry back (the hidden field kQorvSessionTokenParam): the page
// frame compares it with CheckToken before it changes anything, so a
// request that another site makes the visitor's browser send is refused.
// Renew gives a session a new id and token (at login and logout).
//
// Room: the container holds at most the maximum of ordinary sessions
// (privileged ones, an administrator's, do not count), and the sessions
// made from one client address at most the maximum per address. A new
// session whose address holds its maximum pushes out one of that
// address's own; one that finds the container full pushes out, after every
// expired session, the first of this order:
//   - an unused session before one in use: unused is one that has made at
//     most one request under its id (a visitor who came once and never
//     again, a fresh login never used after the page it was sent to), so
//     that sessions made in bulk give way before a visitor's conversation;
//   - then one of the address holding the most sessions, so that addresses
//     that made many cannot push out those of addresses that made few;
//   - then a guest before a logged-in session, and the least recently used
//     first.
// A session whose request is running (pinned with Pin or Use) and a
// privileged one never give way. When nothing can give way (every ordinary
// session's request is running) the new session comes in beyond the
// maximum, which the number of requests the server runs at once bounds; so
// nobody is refused for room.
//
// Threads: every container operation takes the container's lock; the
// session's CopyFrom runs under it and must not call into the container.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <unordered_map>

#include "foundation/locks.h"

// The form field and query parameter that carries the session token.
inline constexpr char16_t kQorvSessionTokenParam[] = u"__qorv_token";

// 16 bytes of the system's random source as 32 lower-case hexadecimal
// characters (the form of ids and tokens); false (out empty) when the
// source fails.
bool QorvRandomHex(std::string& out);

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
  bool BuildToken();
  void Touch();
  bool IsExpired() const;
  void GetId(std::u16string& out) const;
  std::u16string GetIdText() const;
  void GetToken(std::u16string& out) const;
  // True when the text equals the token (compared in constant time); an
  // empty token never matches.
  bool CheckToken(const std::u16string& text) const;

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
  int32_t GetMaxSessions() const { return m_maxSessions.load(); }
  void SetMaxSessions(int32_t count) { m_maxSessions.store(count); }
  // Ordinary sessions made from one client address (0: no bound).
  int32_t GetMaxSessionsPerAddress() const { return m_maxSessionsPerAddress.load(); }
  void SetMaxSessionsPerAddress(int32_t count) { m_maxSessionsPerAddress.store(count); }

private:
  // The stored session of the id copied into `to`, or `from` copied into
  // the stored session (one of the two is null).
  bool Copy(bool virtualCopy, const std::u16string& id, std::u16string& message,
            CQorvWebSessionData* to, const CQorvWebSessionData* from);
  using Table = std::unordered_map<std::string, CQorvWebSessionPin>;

  int32_t RemoveExpiredNoLock(bool expired, bool notLoggedIn);
  int32_t CountOrdinaryNoLock() const;
  // The session that gives way first (the order at the top of this file),
  // among those of the address when onlyAddress is given; holds counts the
  // ordinary sessions of each address (null: not looked at). end() when
  // none may give way.
  Table::iterator GiveWayNoLock(const std::unordered_map<std::string, int32_t>* holds,
                                const std::string* onlyAddress);
  // Room for a new session made from the address.
  void MakeRoomNoLock(const std::string& address);
  CQorvWebSessionPin AddNoLock(CQorvWebSessionData* session);
  // The session of an id (none for an empty one); end() when there is none.
  Table::iterator FindNoLock(const std::u16string& id);

  Table m_table;
  CQorvLock m_lock;
  uint64_t m_useCount = 0;  // the container's order of adds and uses
  std::atomic<int32_t> m_maxSessions{512};
  std::atomic<int32_t> m_maxSessionsPerAddress{128};
};
