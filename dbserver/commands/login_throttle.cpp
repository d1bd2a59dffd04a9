#include "dbserver/commands/login_throttle.h"

#include <thread>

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

void CQorvLoginThrottle::ForgetStale(Clock::time_point now) {
  while (!m_order.empty()) {
    auto found = m_entries.find(m_order.front());
    if (found == m_entries.end()) {
      m_order.pop_front();
      continue;
    }
    if (now - found->second.lastFailure < m_settings.forgetAfter &&
        m_entries.size() <= m_settings.maxAddresses) {
      return;
    }
    m_entries.erase(found);
    m_order.pop_front();
  }
}

int32_t CQorvLoginThrottle::Failures(const std::u16string& address) {
  std::lock_guard<std::mutex> hold(m_lock);
  ForgetStale(Now());
  auto found = m_entries.find(address);
  return found == m_entries.end() ? 0 : found->second.failures;
}

std::chrono::milliseconds CQorvLoginThrottle::DelayFor(const std::u16string& address) {
  const Clock::time_point now = Now();
  std::lock_guard<std::mutex> hold(m_lock);
  ForgetStale(now);
  auto found = m_entries.find(address);
  if (found == m_entries.end()) {
    return std::chrono::milliseconds(0);
  }
  // The wait counts from the last failure, so attempts on several
  // connections of one address are spaced out as well.
  auto due = found->second.lastFailure + DelayAfter(found->second.failures);
  if (due <= now) {
    return std::chrono::milliseconds(0);
  }
  return std::chrono::duration_cast<std::chrono::milliseconds>(due - now) +
         std::chrono::milliseconds(1);
}

void CQorvLoginThrottle::Wait(const std::u16string& address) {
  std::chrono::milliseconds delay = DelayFor(address);
  if (delay.count() > 0) {
    std::this_thread::sleep_for(std::min(delay, m_settings.maxDelay));
  }
}

void CQorvLoginThrottle::Record(const std::u16string& address, bool succeeded) {
  const Clock::time_point now = Now();
  std::lock_guard<std::mutex> hold(m_lock);
  auto found = m_entries.find(address);
  if (succeeded) {
    if (found != m_entries.end()) {
      m_order.erase(found->second.order);
      m_entries.erase(found);
    }
    return;
  }
  if (found == m_entries.end()) {
    m_order.push_back(address);
    Entry entry;
    entry.order = std::prev(m_order.end());
    found = m_entries.emplace(address, entry).first;
  } else {
    m_order.splice(m_order.end(), m_order, found->second.order);
  }
  found->second.failures = std::min(found->second.failures + 1, 1000);
  found->second.lastFailure = now;
  ForgetStale(now);
}
