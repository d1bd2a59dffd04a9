#include "dbserver/commands/login_throttle.h"

#include <algorithm>

std::u16string CapClientText(const std::u16string& text, size_t maxLength) {
  size_t length = std::min(text.size(), maxLength);
  // A high surrogate whose low half was cut off goes with it.
  if (length > 0 && length < text.size() && text[length - 1] >= 0xD800 &&
      text[length - 1] <= 0xDBFF) {
    --length;
  }
  std::u16string capped = text.substr(0, length);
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

std::u16string CQorvLoginThrottle::AddressKey(const std::u16string& claimedAddress,
                                              const std::u16string& peer) {
  return u"addr\n" + CapClientText(claimedAddress, kQorvMaxClientAddressLength) + u"\n" +
         CapClientText(peer, kQorvMaxClientAddressLength);
}

std::u16string CQorvLoginThrottle::AccountKey(const std::u16string& userName) {
  return u"account\n" + FoldAsciiCase(CapClientText(userName, kQorvMaxClientNameLength));
}

CQorvLoginThrottle::Keys CQorvLoginThrottle::KeysOf(const std::u16string& userName,
                                                    const std::u16string& believedClaim,
                                                    const std::u16string& peer) {
  Keys keys;
  keys.source = SourceKey(userName, believedClaim, peer);
  if (!believedClaim.empty()) {
    keys.address = AddressKey(believedClaim, peer);
  }
  keys.account = AccountKey(userName);
  return keys;
}

std::chrono::milliseconds CQorvLoginThrottle::DelayAfter(int32_t failures) const {
  if (failures <= 0) {
    return std::chrono::milliseconds(0);
  }
  std::chrono::milliseconds delay = m_settings.firstDelay;
  for (int32_t i = 1; i < failures && delay < m_settings.maxDelay; ++i) {
    delay *= 2;
  }
  return std::min(delay, m_settings.maxDelay);
}

void CQorvLoginThrottle::SetSettings(const Settings& settings) {
  std::lock_guard<std::mutex> hold(m_lock);
  m_settings = settings;
}

CQorvLoginThrottle::Settings CQorvLoginThrottle::GetSettings() {
  std::lock_guard<std::mutex> hold(m_lock);
  return m_settings;
}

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
  if (key.empty()) {
    return nullptr;
  }
  auto found = m_entries.find(key);
  return found == m_entries.end() ? nullptr : &found->second;
}

CQorvLoginThrottle::Clock::duration CQorvLoginThrottle::AccountInterval() const {
  return Clock::duration(std::chrono::minutes(1)) / std::max(m_settings.accountTriesPerMinute, 1);
}

CQorvLoginThrottle::Clock::duration CQorvLoginThrottle::AccountBurstLength() const {
  return AccountInterval() * std::max(m_settings.accountBurst, 1);
}

int32_t CQorvLoginThrottle::Failures(const std::u16string& key) {
  std::lock_guard<std::mutex> hold(m_lock);
  ForgetStale(Now());
  auto found = m_entries.find(key);
  return found == m_entries.end() ? 0 : found->second.failures;
}

int32_t CQorvLoginThrottle::Waiting() {
  std::lock_guard<std::mutex> hold(m_lock);
  return m_waiting;
}

bool CQorvLoginThrottle::Admit(const Keys& keys, std::chrono::milliseconds& wait) {
  wait = std::chrono::milliseconds(0);
  const Clock::time_point now = Now();
  std::lock_guard<std::mutex> hold(m_lock);
  ForgetStale(now);
  Entry* source = Find(keys.source);
  Entry* const address = Find(keys.address);
  // The account has failed lately: its budget holds back the sources that
  // have tried it since (failed, or still being checked).
  Entry* const failedAccount = Find(keys.account);
  Entry* const account = source != nullptr ? failedAccount : nullptr;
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
    if (start - now > m_settings.maxDelay || m_waiting >= m_settings.maxWaiting) {
      return false;
    }
    // Rounded up, so the attempt is never checked before its time.
    wait = std::chrono::ceil<std::chrono::milliseconds>(start - now);
    ++m_waiting;
  }
  // The next attempt on each key comes one delay after this one; the
  // account's budget is one try further spent.
  for (Entry* entry : {source, address}) {
    if (entry != nullptr) {
      entry->nextAttempt = start + DelayAfter(entry->failures);
    }
  }
  if (account != nullptr) {
    account->nextAttempt = std::max(account->nextAttempt, start) + AccountInterval();
  }
  if (source == nullptr && failedAccount != nullptr) {
    // A first try from a new source on an account that has failed: the
    // source is noted now (with no failure), so that the tries it sends
    // together with this one draw on the account's budget; its success
    // forgets it, its failure counts.
    source = Add(keys.source, now);
    source->nextAttempt = start;
    // The account's key stays behind its sources in the order of
    // forgetting.
    m_order.splice(m_order.end(), m_order, failedAccount->order);
    ForgetStale(now);
  }
  return true;
}

void CQorvLoginThrottle::EndWait() {
  std::lock_guard<std::mutex> hold(m_lock);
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
    m_woken.wait_for(hold, wait, [&] { return m_wakeGeneration != generation; });
    --m_waiting;
  }
  return true;
}

void CQorvLoginThrottle::WakeAll() {
  {
    std::lock_guard<std::mutex> hold(m_lock);
    ++m_wakeGeneration;
  }
  m_woken.notify_all();
}

CQorvLoginThrottle::Entry* CQorvLoginThrottle::Add(const std::u16string& key,
                                                   Clock::time_point now) {
  m_order.push_back(key);
  Entry entry;
  entry.lastFailure = now;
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
    m_order.splice(m_order.end(), m_order, found->second.order);
    entry = &found->second;
  }
  entry->failures = std::min(entry->failures + 1, 1000);
  entry->lastFailure = now;
  if (delays) {
    entry->nextAttempt = std::max(entry->nextAttempt, now + DelayAfter(entry->failures));
  }
}

void CQorvLoginThrottle::Record(const Keys& keys, bool succeeded) {
  const Clock::time_point now = Now();
  std::lock_guard<std::mutex> hold(m_lock);
  if (succeeded) {
    for (const std::u16string* key : {&keys.source, &keys.address}) {
      auto found = m_entries.find(*key);
      if (!key->empty() && found != m_entries.end()) {
        m_order.erase(found->second.order);
        m_entries.erase(found);
      }
    }
    return;
  }
  for (const std::u16string* key : {&keys.source, &keys.address}) {
    if (!key->empty()) {
      RecordFailure(*key, now, true);
    }
  }
  // The account's key last: it is never forgotten before its sources.
  if (!keys.account.empty()) {
    RecordFailure(keys.account, now, false);
  }
  ForgetStale(now);
}
