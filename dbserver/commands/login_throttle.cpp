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

std::u16string CQorvLoginThrottle::AccountKey(const std::u16string& userName,
                                              const std::u16string& peer) {
  return u"user\n" + FoldAsciiCase(CapClientText(userName, kQorvMaxClientNameLength)) + u"\n" +
         CapClientText(peer, kQorvMaxClientAddressLength);
}

std::u16string CQorvLoginThrottle::AddressKey(const std::u16string& claimedAddress,
                                              const std::u16string& peer) {
  return u"addr\n" + CapClientText(claimedAddress, kQorvMaxClientAddressLength) + u"\n" +
         CapClientText(peer, kQorvMaxClientAddressLength);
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

bool CQorvLoginThrottle::Admit(const std::vector<std::u16string>& keys,
                               std::chrono::milliseconds& wait) {
  wait = std::chrono::milliseconds(0);
  const Clock::time_point now = Now();
  std::lock_guard<std::mutex> hold(m_lock);
  ForgetStale(now);
  std::vector<Entry*> failed;
  Clock::time_point start = now;
  for (const std::u16string& key : keys) {
    auto found = m_entries.find(key);
    if (found != m_entries.end()) {
      failed.push_back(&found->second);
      start = std::max(start, found->second.nextAttempt);
    }
  }
  if (start > now) {
    if (start - now > m_settings.maxDelay || m_waiting >= m_settings.maxWaiting) {
      return false;
    }
    // Rounded up, so the attempt is never checked before its time.
    wait = std::chrono::ceil<std::chrono::milliseconds>(start - now);
    ++m_waiting;
  }
  // The next attempt on each key comes one delay after this one.
  for (Entry* entry : failed) {
    entry->nextAttempt = start + DelayAfter(entry->failures);
  }
  return true;
}

void CQorvLoginThrottle::EndWait() {
  std::lock_guard<std::mutex> hold(m_lock);
  if (m_waiting > 0) {
    --m_waiting;
  }
}

bool CQorvLoginThrottle::Wait(const std::vector<std::u16string>& keys) {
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

void CQorvLoginThrottle::Record(const std::vector<std::u16string>& keys, bool succeeded) {
  const Clock::time_point now = Now();
  std::lock_guard<std::mutex> hold(m_lock);
  for (const std::u16string& key : keys) {
    auto found = m_entries.find(key);
    if (succeeded) {
      if (found != m_entries.end()) {
        m_order.erase(found->second.order);
        m_entries.erase(found);
      }
      continue;
    }
    if (found == m_entries.end()) {
      m_order.push_back(key);
      Entry entry;
      entry.order = std::prev(m_order.end());
      found = m_entries.emplace(key, entry).first;
    } else {
      m_order.splice(m_order.end(), m_order, found->second.order);
    }
    Entry& entry = found->second;
    entry.failures = std::min(entry.failures + 1, 1000);
    entry.lastFailure = now;
    entry.nextAttempt = std::max(entry.nextAttempt, now + DelayAfter(entry.failures));
  }
  ForgetStale(now);
}
