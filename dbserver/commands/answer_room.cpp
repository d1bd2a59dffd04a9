/*
 * Estimates the memory an answer's elements cost and meters it against a room shared by every
 * answer being built. MeasureText and MeasureElement size one element's allocations in the
 * document and its printed text, and AnswerElementBytes combines the two. CQorvAnswerRoom keeps
 * the limit, the shares, the bytes held in total, by ordinary owners together and by each owner,
 * and a queue of waiters, all under one mutex; each change that may free room or end a wait
 * notifies m_changed. A CQorvAnswerCharge takes room for one request beyond the free part; a
 * failed Add records m_wanted, and WaitForRoom gives everything back before waiting for that
 * amount.
 */
#include "dbserver/commands/answer_room.h"

#include <algorithm>
#include <cstring>

#include "foundation/locale.h"

namespace {

// A block of the C library's allocator for n bytes: its 8-byte header, to
// the next 16, at least 32.
int64_t AllocatorBlock(size_t n) {
  // Adds the 8-byte header, rounds up to 16 and keeps at least 32: n = 1001 gives 1024 and n = 1
  // gives 32.
  return std::max<int64_t>(32, static_cast<int64_t>((n + 8 + 15) & ~size_t{15}));
}

// The length of a text and the bytes its escapes add when it is printed
// (an entity takes up to six bytes for one).
void MeasureText(const char* text, size_t& length, int64_t& escapes) {
  length = 0;
  escapes = 0;
  for (const char* at = text; *at != '\0'; ++at, ++length) {
    const char c = *at;
    if (c == '<' || c == '>' || c == '&' || c == '"' || c == '\'') {
      // Each escaped character adds 5 bytes, the length of the longest entity less the one
      // character it replaces.
      escapes += 5;
    }
  }
}

// Rounds up to whole MiB: 1 byte gives 1, 1 << 20 gives 1, and one byte more gives 2.
int64_t Megabytes(int64_t bytes) { return (bytes + (1 << 20) - 1) >> 20; }

}  // namespace

namespace {

// The bytes an element takes in its document, and its printed text.
struct ElementSizes {
  int64_t document = 0;
  int64_t printed = 0;
};

ElementSizes MeasureElement(const tinyxml2::XMLElement* element) {
  ElementSizes sizes;
  // A null element costs nothing, so AnswerElementBytes(nullptr) is 0.
  if (element == nullptr) {
    return sizes;
  }
  const size_t nameLength = std::strlen(element->Name());
  sizes.document =
      static_cast<int64_t>(sizeof(tinyxml2::XMLElement)) + AllocatorBlock(nameLength + 1);
  // "<name" and "/>" or "></name>", a line end and some indenting.
  sizes.printed = static_cast<int64_t>(2 * nameLength) + 16;
  for (const tinyxml2::XMLAttribute* attribute = element->FirstAttribute(); attribute != nullptr;
       attribute = attribute->Next()) {
    const size_t name = std::strlen(attribute->Name());
    size_t value = 0;
    int64_t escapes = 0;
    MeasureText(attribute->Value(), value, escapes);
    // The attribute node plus two string blocks, each sized with its terminating null.
    sizes.document += static_cast<int64_t>(sizeof(tinyxml2::XMLAttribute)) +
                      AllocatorBlock(name + 1) + AllocatorBlock(value + 1);
    sizes.printed += static_cast<int64_t>(name + value) + escapes + 4;  // ' name="value"'
  }
  // Only the element's own text is counted. Child elements are charged on their own.
  if (const char* text = element->GetText()) {
    size_t length = 0;
    int64_t escapes = 0;
    MeasureText(text, length, escapes);
    sizes.document += static_cast<int64_t>(sizeof(tinyxml2::XMLText)) + AllocatorBlock(length + 1);
    sizes.printed += static_cast<int64_t>(length) + escapes;
  }
  return sizes;
}

}  // namespace

int64_t AnswerElementBytes(const tinyxml2::XMLElement* element) {
  const ElementSizes sizes = MeasureElement(element);
  // Example: a 1000-letter value on attribute "v" adds 1024 + 32 + sizeof(XMLAttribute) to the
  // document and 1005 printed bytes, which are counted three times.
  return sizes.document + kAnswerPrintedCopies * sizes.printed;
}

int64_t AnswerElementPrintedBytes(const tinyxml2::XMLElement* element) {
  return MeasureElement(element).printed;
}

// ---- CQorvAnswerRoom ----

void CQorvAnswerRoom::SetLimit(int64_t bytes) {
  {
    std::lock_guard<std::mutex> hold(m_lock);
    // A negative limit is stored as 0, meaning no bound. Waiters are woken because a new limit may
    // let them in, or make them never fit.
    m_limit = std::max<int64_t>(0, bytes);
  }
  m_changed.notify_all();
}

int64_t CQorvAnswerRoom::GetLimit() const {
  std::lock_guard<std::mutex> hold(m_lock);
  return m_limit;
}

void CQorvAnswerRoom::SetShares(int64_t accountBytes, int64_t ordinaryBytes) {
  {
    std::lock_guard<std::mutex> hold(m_lock);
    m_accountShare = std::max<int64_t>(0, accountBytes);
    m_ordinaryShare = std::max<int64_t>(0, ordinaryBytes);
  }
  m_changed.notify_all();
}

int64_t CQorvAnswerRoom::GetAccountShare() const {
  std::lock_guard<std::mutex> hold(m_lock);
  return m_accountShare;
}

int64_t CQorvAnswerRoom::GetOrdinaryShare() const {
  std::lock_guard<std::mutex> hold(m_lock);
  return m_ordinaryShare;
}

int64_t CQorvAnswerRoom::Capacity(CQorvAnswerOwner owner) const {
  std::lock_guard<std::mutex> hold(m_lock);
  return CapacityLocked(owner);
}

int64_t CQorvAnswerRoom::CapacityLocked(CQorvAnswerOwner owner) const {
  int64_t capacity = m_limit;
  // A positive bound replaces capacity when capacity is unbounded or larger. With limit 100 and
  // shares 30 and 50 this gives 30; with limit 0 and shares 0 and 50 it gives 50.
  auto least = [&](int64_t bound) {
    if (bound > 0 && (capacity <= 0 || bound < capacity)) {
      capacity = bound;
    }
  };
  // Owner 0 is bounded by the limit alone.
  if (owner != 0) {
    least(m_accountShare);
    least(m_ordinaryShare);
  }
  return capacity;
}

int64_t CQorvAnswerRoom::GetHeld() const {
  std::lock_guard<std::mutex> hold(m_lock);
  return m_held;
}

int64_t CQorvAnswerRoom::GetHeldBy(CQorvAnswerOwner owner) const {
  std::lock_guard<std::mutex> hold(m_lock);
  if (owner == 0) {
    // Owner 0 has no entry in m_heldBy, so its bytes are the total less the ordinary owners'
    // bytes.
    return m_held - m_ordinaryHeld;
  }
  const auto found = m_heldBy.find(owner);
  return found == m_heldBy.end() ? 0 : found->second;
}

int32_t CQorvAnswerRoom::GetWaiting() const {
  std::lock_guard<std::mutex> hold(m_lock);
  return static_cast<int32_t>(m_waiting.size());
}

bool CQorvAnswerRoom::FitsShares(int64_t bytes, CQorvAnswerOwner owner) const {
  if (owner == 0) {
    return true;
  }
  // The shared total of all ordinary owners is checked before the account's own share.
  if (m_ordinaryShare > 0 && m_ordinaryHeld + bytes > m_ordinaryShare) {
    return false;
  }
  if (m_accountShare <= 0) {
    return true;
  }
  const auto found = m_heldBy.find(owner);
  return (found == m_heldBy.end() ? 0 : found->second) + bytes <= m_accountShare;
}

bool CQorvAnswerRoom::WaitsAhead(uint64_t ticket) const {
  // Walks the queue in arrival order up to the caller's ticket. A waiter that already fits its
  // shares is held back by the limit, so it blocks those behind it. One held back only by its own
  // account's share is skipped. UINT64_MAX matches no ticket, so a newcomer's check scans the
  // whole queue.
  for (const Waiter& waiter : m_waiting) {
    if (waiter.ticket == ticket) {
      return false;
    }
    if (FitsShares(waiter.bytes, waiter.owner)) {
      return true;
    }
  }
  return false;
}

bool CQorvAnswerRoom::TryTake(int64_t bytes, bool grows, CQorvAnswerOwner owner) {
  std::lock_guard<std::mutex> hold(m_lock);
  // A charge that is growing skips the queue check, and may therefore pass waiters.
  if (!FitsLimit(bytes) || !FitsShares(bytes, owner) || (!grows && WaitsAhead(UINT64_MAX))) {
    return false;
  }
  m_held += bytes;
  if (owner != 0) {
    m_ordinaryHeld += bytes;
    m_heldBy[owner] += bytes;
  }
  return true;
}

bool CQorvAnswerRoom::WaitToTake(int64_t bytes, CQorvAnswerOwner owner) {
  std::unique_lock<std::mutex> hold(m_lock);
  const auto neverFits = [&] {
    const int64_t capacity = CapacityLocked(owner);
    return capacity > 0 && bytes > capacity;
  };
  // A request that can never fit, or one made while the room is closed, returns before it joins
  // the queue.
  if (m_closed || neverFits()) {
    return false;
  }
  const uint64_t ticket = m_nextTicket++;
  m_waiting.push_back(Waiter{ticket, bytes, owner});
  // The predicate also ends the wait when the room closes, or when new settings shrink the
  // capacity below the bytes asked for.
  m_changed.wait(hold, [&] {
    return m_closed || neverFits() ||
           (FitsLimit(bytes) && FitsShares(bytes, owner) && !WaitsAhead(ticket));
  });
  // The entry is always present: it was pushed by this call and is removed only here.
  m_waiting.erase(std::find_if(m_waiting.begin(), m_waiting.end(),
                               [&](const Waiter& waiter) { return waiter.ticket == ticket; }));
  // Room is taken only when the wait ended because the bytes fit.
  const bool taken = !m_closed && !neverFits();
  if (taken) {
    m_held += bytes;
    if (owner != 0) {
      m_ordinaryHeld += bytes;
      m_heldBy[owner] += bytes;
    }
  }
  hold.unlock();
  // The next in line may fit too, or must learn that the room closed.
  m_changed.notify_all();
  return taken;
}

void CQorvAnswerRoom::Give(int64_t bytes, CQorvAnswerOwner owner) {
  if (bytes <= 0) {
    return;
  }
  {
    std::lock_guard<std::mutex> hold(m_lock);
    // Giving back more than is held clamps at 0. An owner's entry is erased at zero, so GetHeldBy
    // reports 0 afterwards.
    m_held = std::max<int64_t>(0, m_held - bytes);
    if (owner != 0) {
      m_ordinaryHeld = std::max<int64_t>(0, m_ordinaryHeld - bytes);
      const auto found = m_heldBy.find(owner);
      if (found != m_heldBy.end() && (found->second -= bytes) <= 0) {
        m_heldBy.erase(found);
      }
    }
  }
  m_changed.notify_all();
}

void CQorvAnswerRoom::Close() {
  {
    std::lock_guard<std::mutex> hold(m_lock);
    m_closed = true;
  }
  m_changed.notify_all();
}

void CQorvAnswerRoom::Open() {
  std::lock_guard<std::mutex> hold(m_lock);
  // No notify is needed here: while the room is closed, WaitToTake returns at once, so nobody
  // waits.
  m_closed = false;
}

// ---- CQorvAnswerCharge ----

CQorvAnswerCharge::~CQorvAnswerCharge() { m_room.Give(m_held, m_owner); }

bool CQorvAnswerCharge::Add(int64_t bytes) {
  if (bytes <= 0) {
    return true;
  }
  m_counted += bytes;
  m_peak = std::max(m_peak, m_counted);
  // Only bytes beyond the free part need room. Add(65536) takes nothing; a further Add(1000) takes
  // 1000.
  const int64_t need = m_counted - kAnswerFreeBytes;
  if (need <= m_held) {
    return true;
  }
  // A charge that already holds room counts as growing.
  if (m_room.TryTake(need - m_held, m_held > 0, m_owner)) {
    m_held = need;
    return true;
  }
  const int64_t capacity = m_room.Capacity(m_owner);
  // Over capacity, m_wanted is set to the need itself so that WaitToTake refuses it. Otherwise it
  // is twice the need, capped at capacity: a need of 3000 under a 1 MiB limit waits for 6000.
  m_wanted = capacity > 0 && need > capacity ? need
                                             : std::min(capacity > 0 ? capacity : 2 * need, 2 * need);
  return false;
}

void CQorvAnswerCharge::Drop(int64_t bytes) {
  // Only the count falls. m_held stays, so Add takes nothing new until the count passes its
  // earlier peak.
  m_counted = std::max<int64_t>(0, m_counted - std::max<int64_t>(0, bytes));
}

void CQorvAnswerCharge::HoldOnly(int64_t bytes) {
  m_counted = std::max<int64_t>(0, bytes);
  // Room is only given back here, never taken.
  const int64_t keep = std::max<int64_t>(0, m_counted - kAnswerFreeBytes);
  if (keep < m_held) {
    m_room.Give(m_held - keep, m_owner);
    m_held = keep;
  }
}

std::u16string CQorvAnswerCharge::RefusalMessage() const {
  // The free part is added back, so the message reports the whole answer.
  const int64_t needs = Megabytes(m_wanted + kAnswerFreeBytes);
  const int64_t limit = m_room.GetLimit();
  // The limit is named for owner 0 or when the limit is exceeded; otherwise the account share is
  // tried next, then the ordinary share.
  if (m_owner == 0 || (limit > 0 && m_wanted > limit)) {
    return QorvFormatText(
        u"The answer needs about %d MB, more than the %d MB that answers being built may hold "
        u"together (DbServerAnswerMegabytes); ask for fewer rows at a time.",
        static_cast<int32_t>(needs), static_cast<int32_t>(Megabytes(limit)));
  }
  const int64_t account = m_room.GetAccountShare();
  if (account > 0 && m_wanted > account) {
    return QorvFormatText(
        u"The answer needs about %d MB, more than the %d MB that one account's answers may hold "
        u"together (DbServerAccountAnswerMegabytes); ask for fewer rows at a time.",
        static_cast<int32_t>(needs), static_cast<int32_t>(Megabytes(account)));
  }
  return QorvFormatText(
      u"The answer needs about %d MB, more than the %d MB that the answers of accounts without "
      u"an administrator purview may hold together (DbServerOrdinaryAnswerMegabytes); ask for "
      u"fewer rows at a time.",
      static_cast<int32_t>(needs), static_cast<int32_t>(Megabytes(m_room.GetOrdinaryShare())));
}

bool CQorvAnswerCharge::WaitForRoom() {
  // The dropped answer's room goes back first. The count restarts at 0 while m_wanted is held, so
  // the next run takes no new room until it counts past kAnswerFreeBytes + m_wanted.
  m_room.Give(m_held, m_owner);
  m_held = 0;
  m_counted = 0;
  if (!m_room.WaitToTake(m_wanted, m_owner)) {
    return false;
  }
  m_held = m_wanted;
  m_wanted = 0;
  return true;
}
