// The process-wide settings of the HTTP library: the HTTP proxy, the SOCKS5
// proxy, Basic authorization, and the limits of every exchange. The
// programs set them before fetching starts; a lock keeps a fetch that runs
// meanwhile from reading half-changed texts.
#pragma once

#include <cstdint>
#include <string>

#include "foundation/locks.h"
#include "support/http/http_client.h"

struct CQorvHttpServerSetting {
  bool on = false;
  std::string host;
  int32_t port = 0;
  // Null texts stay null (Basic authorization refuses them).
  bool hasUserName = false;
  std::string userName;
  bool hasPassword = false;
  std::string password;

  const char* UserName() const { return hasUserName ? userName.c_str() : nullptr; }
  const char* Password() const { return hasPassword ? password.c_str() : nullptr; }
};

struct CQorvHttpSettingsSnapshot {
  CQorvHttpServerSetting httpProxy;
  CQorvHttpServerSetting socks5Proxy;
  CQorvHttpServerSetting basic;  // user name and password only
  CQorvHttpLimits limits;
  // The largest body kept in memory (Get and its page-jump form): whatever
  // a server announces or sends, a memory fetch never holds more. File
  // fetches are bound by limits.maxBodyLength alone.
  int64_t maxMemoryBodyLength = 64 * 1024 * 1024;
};

class CQorvHttpSettings {
public:
  // HTTP proxy on, SOCKS5 off.
  void UseHttpProxy(const char* host, int32_t port, const char* userName, const char* password);
  // SOCKS5 on, HTTP proxy off.
  void UseSocks5Proxy(const char* host, int32_t port, const char* userName,
                      const char* password);
  void StopProxy();
  void UseBasicAuthorization(const char* userName, const char* password);
  void StopBasicAuthorization();
  void SetLimits(const CQorvHttpLimits& limits);
  void SetMaxMemoryBodyLength(int64_t length);

  CQorvHttpSettingsSnapshot Get();

private:
  CQorvLock m_lock;
  CQorvHttpSettingsSnapshot m_values;
};

// The library's one settings object.
CQorvHttpSettings& QorvHttpSettings();
