/*
 * Throttles password checks: it builds text keys for each attempt and keeps two tables under one
 * mutex. The failure table maps each key to an Entry, with an LRU list kept in step through the
 * iterator stored in each Entry. The history maps each account to the places of its successes,
 * with its own LRU list. Before a password is checked, Admit or Wait uses the entries to choose a
 * delay or a refusal and pushes each key's next attempt later. Afterwards, Record either adds
 * failures or clears the counted source and remembers places. The place-added hook is copied under
 * the lock and called after the lock is released.
 */
#include "dbserver/commands/login_throttle.h"

#include <sodium.h>

#include <algorithm>

#include "foundation/strings.h"

// Cuts first, then cleans. Example: with 65 units whose unit at index 63 is a high surrogate and
// maxLength 64, length becomes 63, so the pair is dropped whole.
std::u16string CapClientText(const std::u16string& text, size_t maxLength) {
  size_t length = std::min(text.size(), maxLength);
  // A high surrogate whose low half was cut off goes with it.
  if (length > 0 && length < text.size() && text[length - 1] >= 0xD800 &&
      text[length - 1] <= 0xDBFF) {
    --length;
  }
  std::u16string capped = text.substr(0, length);
  // No '\n' can survive this loop, so client text can never add a field to the newline-separated
  // keys built below, and AccountOfPlace can split them safely.
  for (char16_t& c : capped) {
    if (c < 0x20 || c == 0x7F) {
      c = u'?';
    }
  }
  return capped;
}

namespace {

// The name as the knowledge base finds it: ASCII letters without regard to
// case.
std::u16string FoldAsciiCase(std::u16string text) {
  // Only A–Z is shifted: "Bob" becomes "bob", while any non-ASCII unit is left as it is.
  for (char16_t& c : text) {
    if (c >= u'A' && c <= u'Z') {
      c = static_cast<char16_t>(c - u'A' + u'a');
    }
  }
  return text;
}

}  // namespace

std::u16string CQorvLoginThrottle::SourceKey(const std::u16string& userName,
                                             const std::u16string& believedClaim,
                                             const std::u16string& peer) {
  return u"user\n" + FoldAsciiCase(CapClientText(userName, kQorvMaxClientNameLength)) + u"\n" +
         CapClientText(believedClaim, kQorvMaxClientAddressLength) + u"\n" +
         CapClientText(peer, kQorvMaxClientAddressLength);
}

// The "addr" head keeps this key apart from the source and account keys even when the texts match.
std::u16string CQorvLoginThrottle::AddressKey(const std::u16string& believedClaim,
                                              const std::u16string& peer) {
  return u"addr\n" + CapClientText(believedClaim, kQorvMaxClientAddressLength) + u"\n" +
         CapClientText(peer, kQorvMaxClientAddressLength);
}

std::u16string CQorvLoginThrottle::AccountKey(const std::u16string& userName) {
  return u"account\n" + FoldAsciiCase(CapClientText(userName, kQorvMaxClientNameLength));
}

// The mark appears here only as its digest, and AccountOfPlace reads the name field back from this
// key.
std::u16string CQorvLoginThrottle::MarkKey(const std::u16string& userName,
                                           const std::u16string& mark) {
  return u"mark\n" + FoldAsciiCase(CapClientText(userName, kQorvMaxClientNameLength)) + u"\n" +
         MarkDigest(mark);
}

namespace {

// High nibble first: byte 0xA5 gives "a5", so the output is always 2 × length units.
std::u16string Hex(const unsigned char* bytes, size_t length) {
  static const char16_t kDigits[] = u"0123456789abcdef";
  std::u16string text;
  text.reserve(length * 2);
  for (size_t i = 0; i < length; ++i) {
    text += kDigits[bytes[i] >> 4];
    text += kDigits[bytes[i] & 15];
  }
  return text;
}

bool SodiumReady() {
  // A function-local static is initialised once, even across threads, so sodium_init runs a single
  // time and its result holds for the life of the process.
  static const bool ready = sodium_init() >= 0;
  return ready;
}

}  // namespace

std::u16string CQorvLoginThrottle::MarkDigest(const std::u16string& mark) {
  // A mark is a credential of its browser: what the server keeps of it is
  // a hash, from which it cannot be read back.
  const std::string bytes = ToUtf8(CapClientText(mark, kQorvMaxClientAddressLength));
  // An unkeyed 16-byte generic hash, so the same mark always gives the same 32 hex digits; "?" is
  // returned when libsodium cannot be used or the hash fails.
  unsigned char digest[16];
  if (!SodiumReady() ||
      crypto_generichash(digest, sizeof digest, reinterpret_cast<const unsigned char*>(bytes.data()),
                         bytes.size(), nullptr, 0) != 0) {
    return u"?";
  }
  return Hex(digest, sizeof digest);
}

// The raw bytes are wiped once they are encoded. An empty result is ignored by RememberMark, which
// returns at once on an empty mark.
std::u16string CQorvLoginThrottle::NewMark() {
  if (!SodiumReady()) {
    return std::u16string();
  }
  unsigned char bytes[16];
  randombytes_buf(bytes, sizeof bytes);
  std::u16string mark = Hex(bytes, sizeof bytes);
  sodium_memzero(bytes, sizeof bytes);
  return mark;
}

std::u16string CQorvLoginThrottle::AccountOfPlace(const std::u16string& place) {
  const size_t kind = place.find(u'\n');
  if (kind == std::u16string::npos) {
    return std::u16string();
  }
  const std::u16string head = place.substr(0, kind);
  if (head != u"user" && head != u"mark") {
    return std::u16string();
  }
  const size_t end = place.find(u'\n', kind + 1);
  if (end == std::u16string::npos || end == kind + 1) {
    return std::u16string();
  }
  return u"account\n" + place.substr(kind + 1, end - kind - 1);
}

CQorvLoginThrottle::Keys CQorvLoginThrottle::KeysOf(const std::u16string& userName,
                                                    const std::u16string& believedClaim,
                                                    const std::u16string& peer,
                                                    const std::u16string& believedMark) {
  Keys keys;
  keys.source = SourceKey(userName, believedClaim, peer);
  keys.address = AddressKey(believedClaim, peer);
  keys.account = AccountKey(userName);
  // Without a mark, markSource stays empty, so Find and Remembered treat the attempt as having no
  // mark; remembersSource keeps its default of true.
  if (!believedMark.empty()) {
    keys.markSource = MarkKey(userName, believedMark);
  }
  return keys;
}

std::chrono::milliseconds CQorvLoginThrottle::DelayAfter(int32_t failures) const {
  if (failures <= 0) {
    return std::chrono::milliseconds(0);
  }
  std::chrono::milliseconds delay = m_settings.firstDelay;
  // With 250 ms and 8000 ms: 1 failure gives 250 ms, 3 give 1000 ms, and 6 or more give 8000 ms.
  // The loop stops once the maximum is reached, so a count of 1000 does not double a thousand
  // times.
  for (int32_t i = 1; i < failures && delay < m_settings.maxDelay; ++i) {
    delay *= 2;
  }
  return std::min(delay, m_settings.maxDelay);
}

void CQorvLoginThrottle::SetSettings(const Settings& settings) {
  std::lock_guard<std::mutex> hold(m_lock);
  // Entries already scheduled keep their nextAttempt; only later calculations use the new values.
  m_settings = settings;
}

CQorvLoginThrottle::Settings CQorvLoginThrottle::GetSettings() {
  std::lock_guard<std::mutex> hold(m_lock);
  return m_settings;
}

// RecordFailure moves each failed key to the back, so the front has the oldest last failure.
// Stopping at the first entry that is fresh while the table is within maxKeys leaves only younger
// entries behind it. Example: at maxKeys + 1 entries, the front goes even when it is fresh.
void CQorvLoginThrottle::ForgetStale(Clock::time_point now) {
  while (!m_order.empty()) {
    auto found = m_entries.find(m_order.front());
    if (found == m_entries.end()) {
      m_order.pop_front();
      continue;
    }
    if (now - found->second.lastFailure < m_settings.forgetAfter &&
        m_entries.size() <= m_settings.maxKeys) {
      return;
    }
    m_entries.erase(found);
    m_order.pop_front();
  }
}

CQorvLoginThrottle::Entry* CQorvLoginThrottle::Find(const std::u16string& key) {
  // An empty key (no mark, no claim) never matches, so a missing key adds no wait.
  if (key.empty()) {
    return nullptr;
  }
  auto found = m_entries.find(key);
  return found == m_entries.end() ? nullptr : &found->second;
}

CQorvLoginThrottle::Clock::duration CQorvLoginThrottle::AccountInterval() const {
  // 60 s / 30 gives 2 s per try; the max with 1 avoids division by zero or by a negative number.
  return Clock::duration(std::chrono::minutes(1)) / std::max(m_settings.accountTriesPerMinute, 1);
}

CQorvLoginThrottle::Clock::duration CQorvLoginThrottle::AccountBurstLength() const {
  // With the default settings, 10 × 2 s = 20 s.
  return AccountInterval() * std::max(m_settings.accountBurst, 1);
}

int32_t CQorvLoginThrottle::Failures(const std::u16string& key) {
  std::lock_guard<std::mutex> hold(m_lock);
  // Stale entries go first, so a forgotten key reads 0 failures.
  ForgetStale(Now());
  auto found = m_entries.find(key);
  return found == m_entries.end() ? 0 : found->second.failures;
}

int32_t CQorvLoginThrottle::Waiting() {
  std::lock_guard<std::mutex> hold(m_lock);
  return m_waiting;
}

bool CQorvLoginThrottle::Remembered(const std::u16string& account, const std::u16string& place,
                                    Clock::time_point now) const {
  if (place.empty()) {
    return false;
  }
  auto found = m_history.find(account);
  if (found == m_history.end()) {
    return false;
  }
  // At most placesPerAccount entries are searched. A place found but older than rememberFor counts
  // as not remembered.
  for (const auto& [key, last] : found->second.places) {
    if (key == place) {
      return now - last < m_settings.rememberFor;
    }
  }
  return false;
}

bool CQorvLoginThrottle::Remember(const std::u16string& account, const std::u16string& place,
                                  Clock::time_point now) {
  // A zero bound turns remembering off completely, and the change counter is left alone.
  if (place.empty() || m_settings.historyAccounts == 0 || m_settings.placesPerAccount == 0) {
    return false;
  }
  ++m_placesChanged;
  auto found = m_history.find(account);
  if (found == m_history.end()) {
    // A loop rather than a single erase, so that lowering historyAccounts through SetSettings
    // shrinks the table back to its bound.
    while (m_history.size() >= m_settings.historyAccounts && !m_historyOrder.empty()) {
      m_history.erase(m_historyOrder.front());
      m_historyOrder.pop_front();
    }
    m_historyOrder.push_back(account);
    // The stored iterator lets a later success splice this account to the back without a search;
    // list iterators stay valid through splices.
    found = m_history.emplace(account, AccountPlaces{{}, std::prev(m_historyOrder.end())}).first;
  } else {
    m_historyOrder.splice(m_historyOrder.end(), m_historyOrder, found->second.order);
  }
  auto& places = found->second.places;
  auto same = std::find_if(places.begin(), places.end(),
                           [&](const auto& entry) { return entry.first == place; });
  if (same != places.end()) {
    // The max keeps the later success when ImportPlaces brings back an older time for a place
    // already known. Refreshing does not count as adding.
    same->second = std::max(same->second, now);
    return false;
  }
  if (places.size() >= m_settings.placesPerAccount) {
    // The account's least recently used place makes room.
    *std::min_element(places.begin(), places.end(), [](const auto& a, const auto& b) {
      return a.second < b.second;
    }) = {place, now};
    return true;
  }
  places.emplace_back(place, now);
  return true;
}

const std::u16string& CQorvLoginThrottle::CountedSource(const Keys& keys,
                                                        Clock::time_point now) const {
  // Returns a reference into keys, so it is valid only while keys lives.
  return Remembered(keys.account, keys.markSource, now) ? keys.markSource : keys.source;
}

bool CQorvLoginThrottle::IsReturning(const Keys& keys, Clock::time_point now) const {
  return Remembered(keys.account, keys.markSource, now) ||
         Remembered(keys.account, keys.source, now);
}

bool CQorvLoginThrottle::Returning(const Keys& keys) {
  const Clock::time_point now = Now();
  std::lock_guard<std::mutex> hold(m_lock);
  return IsReturning(keys, now);
}

bool CQorvLoginThrottle::MarkRemembered(const Keys& keys) {
  const Clock::time_point now = Now();
  std::lock_guard<std::mutex> hold(m_lock);
  return Remembered(keys.account, keys.markSource, now);
}

void CQorvLoginThrottle::RememberMark(const std::u16string& userName,
                                      const std::u16string& mark) {
  if (mark.empty()) {
    return;
  }
  const Clock::time_point now = Now();
  bool added = false;
  std::function<void()> hook;
  {
    std::lock_guard<std::mutex> hold(m_lock);
    added = Remember(AccountKey(userName), MarkKey(userName, mark), now);
    // The hook is copied under the lock and called after it is released, so it may call back into
    // the throttle: std::mutex is not recursive.
    hook = m_placeAdded;
  }
  if (added && hook) {
    hook();
  }
}

std::vector<CQorvLoginThrottle::Place> CQorvLoginThrottle::ExportPlaces() {
  const Clock::time_point now = Now();
  const auto wallNow = std::chrono::system_clock::now();
  std::vector<Place> out;
  std::lock_guard<std::mutex> hold(m_lock);
  for (const std::u16string& account : m_historyOrder) {
    auto found = m_history.find(account);
    if (found == m_history.end()) {
      continue;
    }
    for (const auto& [key, last] : found->second.places) {
      if (now - last >= m_settings.rememberFor) {
        continue;
      }
      // Steady times are turned into wall times by age: a success 5 minutes ago is written as the
      // system time now minus 5 minutes.
      out.push_back({key, wallNow - std::chrono::duration_cast<std::chrono::system_clock::duration>(
                                        now - last)});
    }
  }
  return out;
}

void CQorvLoginThrottle::ImportPlaces(const std::vector<Place>& places) {
  const Clock::time_point now = Now();
  const auto wallNow = std::chrono::system_clock::now();
  // Oldest first, so that the order of forgetting is the order of the
  // successes.
  std::vector<std::pair<Clock::time_point, const Place*>> sorted;
  for (const Place& place : places) {
    // A timestamp in the future is clamped to age 0, that is, it counts as now.
    const auto age = std::max(wallNow - place.lastSuccess, std::chrono::system_clock::duration(0));
    if (age >= m_settings.rememberFor) {
      continue;
    }
    sorted.emplace_back(now - std::chrono::duration_cast<Clock::duration>(age), &place);
  }
  // Sorting happens outside the lock. Oldest first, Remember then leaves the most recent success
  // last in the account order.
  std::stable_sort(sorted.begin(), sorted.end(),
                   [](const auto& a, const auto& b) { return a.first < b.first; });
  std::lock_guard<std::mutex> hold(m_lock);
  for (const auto& [when, place] : sorted) {
    const std::u16string account = AccountOfPlace(place->key);
    if (!account.empty()) {
      Remember(account, place->key, when);
    }
  }
}

uint64_t CQorvLoginThrottle::PlacesChanged() {
  std::lock_guard<std::mutex> hold(m_lock);
  return m_placesChanged;
}

void CQorvLoginThrottle::SetPlaceAddedHook(std::function<void()> hook) {
  std::lock_guard<std::mutex> hold(m_lock);
  m_placeAdded = std::move(hook);
}

size_t CQorvLoginThrottle::Places() {
  std::lock_guard<std::mutex> hold(m_lock);
  size_t count = 0;
  for (const auto& [account, places] : m_history) {
    count += places.places.size();
  }
  return count;
}

// Example for a stranger: the account's nextAttempt is now + 25 s, its burst is 20 s and its
// interval 2 s. Then start = now + 7 s, the wait is 7000 ms, and nextAttempt becomes now + 27 s.
// After a first failure, nextAttempt starts at the epoch, so 10 tries pass at once.
bool CQorvLoginThrottle::Admit(const Keys& keys, std::chrono::milliseconds& wait) {
  wait = std::chrono::milliseconds(0);
  const Clock::time_point now = Now();
  std::lock_guard<std::mutex> hold(m_lock);
  ForgetStale(now);
  // A returning try waits only for its own source's failures; a stranger's
  // also for its address's and, once the account has failed, for the
  // account's budget.
  const bool returning = IsReturning(keys, now);
  Entry* const source = Find(CountedSource(keys, now));
  Entry* const address = returning ? nullptr : Find(keys.address);
  Entry* const account = returning ? nullptr : Find(keys.account);
  Clock::time_point start = now;
  for (Entry* entry : {source, address}) {
    if (entry != nullptr) {
      start = std::max(start, entry->nextAttempt);
    }
  }
  if (account != nullptr) {
    start = std::max(start, account->nextAttempt - AccountBurstLength() + AccountInterval());
  }
  if (start > now) {
    // A refused attempt changes nothing: no wait is counted and no nextAttempt moves.
    if (start - now > m_settings.maxDelay || m_waiting >= m_settings.maxWaiting) {
      return false;
    }
    // Rounded up, so the attempt is never checked before its time.
    wait = std::chrono::ceil<std::chrono::milliseconds>(start - now);
    // From here the caller holds a waiting slot until EndWait, or until Wait gives it back.
    ++m_waiting;
  }
  // The next attempt on each key comes one delay after this one; the
  // account's budget is one try further spent.
  for (Entry* entry : {source, address}) {
    if (entry != nullptr) {
      // This spaces out attempts that arrive together. With 3 failures (a 1 s delay), three
      // attempts at the same moment wait 0, 1 and 2 s.
      entry->nextAttempt = start + DelayAfter(entry->failures);
    }
  }
  if (account != nullptr) {
    account->nextAttempt = std::max(account->nextAttempt, start) + AccountInterval();
  }
  return true;
}

void CQorvLoginThrottle::EndWait() {
  std::lock_guard<std::mutex> hold(m_lock);
  // Guards against a stray EndWait driving the count below zero.
  if (m_waiting > 0) {
    --m_waiting;
  }
}

bool CQorvLoginThrottle::Wait(const Keys& keys) {
  std::chrono::milliseconds wait;
  if (!Admit(keys, wait)) {
    return false;
  }
  if (wait.count() > 0) {
    std::unique_lock<std::mutex> hold(m_lock);
    const uint64_t generation = m_wakeGeneration;
    // The predicate ignores spurious wakeups. The wait ends after wait, or when WakeAll changes
    // the generation.
    m_woken.wait_for(hold, wait, [&] { return m_wakeGeneration != generation; });
    // Wait gives back its own slot, under the same lock, so its callers must not also call
    // EndWait.
    --m_waiting;
  }
  return true;
}

void CQorvLoginThrottle::WakeAll() {
  {
    std::lock_guard<std::mutex> hold(m_lock);
    // The bump is made under the lock so that a waiter's predicate sees it; the notify itself
    // needs no lock.
    ++m_wakeGeneration;
  }
  m_woken.notify_all();
}

CQorvLoginThrottle::Entry* CQorvLoginThrottle::Add(const std::u16string& key,
                                                   Clock::time_point now) {
  m_order.push_back(key);
  Entry entry;
  entry.lastFailure = now;
  // The failure count starts at 0, and RecordFailure adds the first failure.
  entry.order = std::prev(m_order.end());
  return &m_entries.emplace(key, entry).first->second;
}

void CQorvLoginThrottle::RecordFailure(const std::u16string& key, Clock::time_point now,
                                       bool delays) {
  auto found = m_entries.find(key);
  Entry* entry = nullptr;
  if (found == m_entries.end()) {
    entry = Add(key, now);
  } else {
    // Moves the key to the back: it is now the most recently failed.
    m_order.splice(m_order.end(), m_order, found->second.order);
    entry = &found->second;
  }
  // Capped at 1000. Since DelayAfter stops doubling at maxDelay, the cap only bounds the counter.
  entry->failures = std::min(entry->failures + 1, 1000);
  entry->lastFailure = now;
  if (delays) {
    // max never moves a wait earlier. The account key is called with delays = false: its pacing is
    // the budget in Admit, not DelayAfter.
    entry->nextAttempt = std::max(entry->nextAttempt, now + DelayAfter(entry->failures));
  }
}

void CQorvLoginThrottle::Record(const Keys& keys, bool succeeded) {
  const Clock::time_point now = Now();
  std::function<void()> hook;
  bool added = false;
  {
    std::lock_guard<std::mutex> hold(m_lock);
    if (succeeded) {
      RecordSuccess(keys, now, added);
      hook = m_placeAdded;
    } else {
      RecordFailures(keys, now);
    }
  }
  if (added && hook) {
    hook();
  }
}

void CQorvLoginThrottle::RecordSuccess(const Keys& keys, Clock::time_point now, bool& added) {
  // The counted source is worked out before any place is remembered below. Its entry is erased
  // from both the map and the list, keeping the two in step; the address and account entries stay.
  const std::u16string& source = CountedSource(keys, now);
  auto found = m_entries.find(source);
  if (!source.empty() && found != m_entries.end()) {
    m_order.erase(found->second.order);
    m_entries.erase(found);
  }
  if (keys.account.empty()) {
    return;
  }
  if (keys.remembersSource) {
    added = Remember(keys.account, keys.source, now) || added;
  }
  // Only a mark that is already the account's: another is given by the
  // server (RememberMark), never taken from the try.
  if (Remembered(keys.account, keys.markSource, now)) {
    // Only refreshes the time of a place already known. Remember then returns false, so added is
    // left as it is.
    Remember(keys.account, keys.markSource, now);
  }
}

void CQorvLoginThrottle::RecordFailures(const Keys& keys, Clock::time_point now) {
  const std::u16string& source = CountedSource(keys, now);
  for (const std::u16string* key : {&source, &keys.address}) {
    if (!key->empty()) {
      RecordFailure(*key, now, true);
    }
  }
  // The account's key last: it is never forgotten before its sources.
  if (!keys.account.empty()) {
    RecordFailure(keys.account, now, false);
  }
  // Runs last, so the entries just added count towards maxKeys before the table is trimmed.
  ForgetStale(now);
}
