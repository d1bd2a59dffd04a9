// The memory that answers being built may hold together. A command that
// writes records into its answer charges each element it wrote
// (AnswerElementBytes: the document's nodes and strings, and the printed
// text, packed text and frame the element becomes when the answer is
// sent); the first kAnswerFreeBytes of an answer take no room, so short
// answers (a question's, a login's, a page of a list) never wait. Beyond
// them the answer takes room from the server's CQorvAnswerRoom, and keeps
// it until its request is over: the frame written, or the connection
// closed. When the room is full the command stops building (the charge
// fails), its part of the answer is dropped, and the request waits for the
// room it has found it needs, holding no running-command place, then runs
// again; an answer that would need more than the whole room is refused
// with a message that says so.
//
// Threads: CQorvAnswerRoom is safe from any thread; a CQorvAnswerCharge
// belongs to one request (its connection's thread).
#pragma once

#include <condition_variable>
#include <cstdint>
#include <deque>
#include <mutex>
#include <string>
#include <unordered_map>

#include "foundation/xml.h"

// The part of every answer that takes no room.
inline constexpr int64_t kAnswerFreeBytes = 65536;

// The memory an element of an answer costs until the answer has been sent:
// its node, attributes and strings in the document (as the XML library
// allocates them), and kAnswerPrintedCopies times its printed text
// (escapes counted): while the answer is packed the printer's buffer, the
// printed text and its copy in a stream are held at once, then the stream,
// the packed text and the frame (the packed text is shorter than the
// printed). Its children are not counted.
inline constexpr int64_t kAnswerPrintedCopies = 3;
int64_t AnswerElementBytes(const tinyxml2::XMLElement* element);
// The element's printed text alone (its start and end tags, attributes and
// text, escapes counted; not its children).
int64_t AnswerElementPrintedBytes(const tinyxml2::XMLElement* element);

// Who an answer belongs to, for the shares below: 0 for answers the
// shares do not bound (an account with an administrator purview, among
// them the web server's own, which reads for every visitor; a connection
// not logged in), else a number of its own for each ordinary account.
using CQorvAnswerOwner = int32_t;

class CQorvAnswerRoom {
public:
  // 0 or less: no bound (the default).
  void SetLimit(int64_t bytes);
  int64_t GetLimit() const;
  // The shares of ordinary accounts' answers (owners other than 0): what
  // one account's answers may hold together, and what all of them may
  // (0 or less: no bound, the default). The rest stays for the others.
  void SetShares(int64_t accountBytes, int64_t ordinaryBytes);
  int64_t GetAccountShare() const;
  int64_t GetOrdinaryShare() const;
  // The most one answer of the owner may ever hold: the least of the
  // limit and the owner's shares (0: no bound).
  int64_t Capacity(CQorvAnswerOwner owner) const;
  // Bytes taken now, of one owner, and requests waiting for room (for
  // tests and the status).
  int64_t GetHeld() const;
  int64_t GetHeldBy(CQorvAnswerOwner owner) const;
  int32_t GetWaiting() const;

  // Takes the bytes at once when they fit the limit and the owner's
  // shares. A request that holds room already (grows) may take it ahead
  // of those waiting: it is running and gives everything back when it
  // ends; a newcomer may not pass one that waits for room that others
  // hold, only one that waits for its own account's share.
  bool TryTake(int64_t bytes, bool grows, CQorvAnswerOwner owner = 0);
  // Waits until the bytes fit, and takes them: in order of arrival among
  // those that wait for room others hold; one that waits only because its
  // account's answers hold their share lets the others pass. False at once
  // when they are more than the owner's capacity, and when the room
  // closes.
  bool WaitToTake(int64_t bytes, CQorvAnswerOwner owner = 0);
  void Give(int64_t bytes, CQorvAnswerOwner owner = 0);

  // Close: every wait ends (false), and none starts until Open.
  void Close();
  void Open();

private:
  struct Waiter {
    uint64_t ticket;
    int64_t bytes;
    CQorvAnswerOwner owner;
  };
  bool FitsLimit(int64_t bytes) const { return m_limit <= 0 || m_held + bytes <= m_limit; }
  bool FitsShares(int64_t bytes, CQorvAnswerOwner owner) const;
  int64_t CapacityLocked(CQorvAnswerOwner owner) const;
  // Whether a waiter before the ticket (any, for none) waits for room
  // others hold, not for its own account's share.
  bool WaitsAhead(uint64_t ticket) const;

  mutable std::mutex m_lock;
  std::condition_variable m_changed;
  int64_t m_limit = 0;
  int64_t m_accountShare = 0;
  int64_t m_ordinaryShare = 0;
  int64_t m_held = 0;
  int64_t m_ordinaryHeld = 0;
  std::unordered_map<CQorvAnswerOwner, int64_t> m_heldBy;  // ordinary accounts'
  bool m_closed = false;
  uint64_t m_nextTicket = 0;
  std::deque<Waiter> m_waiting;  // first come first
};

// One request's account of its answer. The room it took is given back when
// it is destroyed.
class CQorvAnswerCharge {
public:
  explicit CQorvAnswerCharge(CQorvAnswerRoom& room) : m_room(room) {}
  ~CQorvAnswerCharge();
  CQorvAnswerCharge(const CQorvAnswerCharge&) = delete;
  CQorvAnswerCharge& operator=(const CQorvAnswerCharge&) = delete;

  // Whose answer it is (CQorvAnswerOwner); set before anything is counted.
  void SetOwner(CQorvAnswerOwner owner) { m_owner = owner; }
  // Counts bytes the answer holds from now on; false when they do not fit
  // in the room now (the answer must stop growing: NeedsRoom).
  bool Add(int64_t bytes);
  // Counts bytes the command has freed again (the room already taken is
  // kept, as the answer may grow back to its peak).
  void Drop(int64_t bytes);
  // The answer is built and packed, and its document and texts let go:
  // from now on it holds the bytes of its frame alone, and the room taken
  // beyond them goes back for others while the frame is written.
  void HoldOnly(int64_t bytes);

  // A charge failed: the request must wait for room, or be refused.
  bool NeedsRoom() const { return m_wanted > 0; }
  // The message of a refused request: its answer needs more than the whole
  // room, or than its account's share.
  std::u16string RefusalMessage() const;
  // After a failed charge, with the answer dropped: gives back the room
  // held, waits for the room the answer was found to need (twice what it
  // had reached, as it may go on growing; at most its capacity) and keeps it
  // for the next run, counting from nothing. False when the answer can
  // never fit (refused) or the room closed.
  bool WaitForRoom();

  // The most the answer may ever hold (CQorvAnswerRoom::Capacity).
  int64_t Capacity() const { return m_room.Capacity(m_owner); }
  int64_t GetCounted() const { return m_counted; }
  int64_t GetHeld() const { return m_held; }
  // The most the answer counted at once, over every run.
  int64_t GetPeak() const { return m_peak; }

private:
  CQorvAnswerRoom& m_room;
  CQorvAnswerOwner m_owner = 0;
  int64_t m_counted = 0;  // bytes the answer holds now
  int64_t m_peak = 0;
  int64_t m_held = 0;     // room taken
  int64_t m_wanted = 0;   // room to wait for after a failed charge
};
