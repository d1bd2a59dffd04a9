/*
 * Keeps the HTTP client's settings under one lock: each setter takes the lock and changes part of
 * the stored values, and Get copies all of them out under the same lock, so a fetch reads one
 * consistent set. Turning on one proxy kind turns the other off. QorvHttpSettings gives one
 * instance shared by the whole process.
 */
#include "support/http/http_settings.h"

namespace {

// A null string is stored as empty, while the has-flags keep whether one was given, so an empty
// name and no name stay apart. Storing always turns the setting on.
void Store(CQorvHttpServerSetting& setting, const char* host, int32_t port,
           const char* userName, const char* password) {
  setting.host = host != nullptr ? host : "";
  setting.port = port;
  setting.hasUserName = userName != nullptr;
  setting.userName = userName != nullptr ? userName : "";
  setting.hasPassword = password != nullptr;
  setting.password = password != nullptr ? password : "";
  setting.on = true;
}

}  // namespace

void CQorvHttpSettings::UseHttpProxy(const char* host, int32_t port, const char* userName,
                                     const char* password) {
  CQorvAutoLock hold(m_lock);
  Store(m_values.httpProxy, host, port, userName, password);
  m_values.socks5Proxy.on = false;
}

void CQorvHttpSettings::UseSocks5Proxy(const char* host, int32_t port, const char* userName,
                                       const char* password) {
  CQorvAutoLock hold(m_lock);
  Store(m_values.socks5Proxy, host, port, userName, password);
  m_values.httpProxy.on = false;
}

void CQorvHttpSettings::StopProxy() {
  CQorvAutoLock hold(m_lock);
  m_values.httpProxy.on = false;
  m_values.socks5Proxy.on = false;
}

void CQorvHttpSettings::UseBasicAuthorization(const char* userName, const char* password) {
  CQorvAutoLock hold(m_lock);
  // Basic authorization has no server, so host and port are stored empty and 0.
  Store(m_values.basic, nullptr, 0, userName, password);
}

void CQorvHttpSettings::StopBasicAuthorization() {
  CQorvAutoLock hold(m_lock);
  m_values.basic.on = false;
}

void CQorvHttpSettings::SetLimits(const CQorvHttpLimits& limits) {
  CQorvAutoLock hold(m_lock);
  m_values.limits = limits;
}

void CQorvHttpSettings::SetMaxMemoryBodyLength(int64_t length) {
  CQorvAutoLock hold(m_lock);
  m_values.maxMemoryBodyLength = length;
}

CQorvHttpSettingsSnapshot CQorvHttpSettings::Get() {
  CQorvAutoLock hold(m_lock);
  // The values are returned by value while the lock is held, so later setter calls do not change a
  // snapshot already taken.
  return m_values;
}

CQorvHttpSettings& QorvHttpSettings() {
  // A function-local static is created once, on the first call, and that first call is thread-safe
  // in C++11 and later.
  static CQorvHttpSettings settings;
  return settings;
}
