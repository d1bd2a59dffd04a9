// The client of the host-locator service, an outside web service where a
// server publishes the address it can be reached at and where clients look
// that address up. Both directions are HTTP GET requests through the HTTP
// client library (CQorvDllHttpClient::Fetch); the replies are lines
// name=value ("result" 0 for success, "msg", "ip", "port").
//
// - Lookup: a web server whose database address is a host-locator address
//   (the service's interface address with "?appid=...&username=...")
//   resolves it to "ip:port" before it connects. Resolved addresses are
//   kept in a cache that is served for 150 seconds after the last lookup
//   (of any address); while one lookup runs, other callers wait for it.
// - Update: a server configured to publish itself runs a thread that sends
//   the service its update request at once and then every 180 seconds.
//
// The programs use the process-wide pair made by QorvHostLocatorStart
// through the free functions at the end; tests make their own objects with
// shortened times.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

class CQorvDllHttpClient;
class CQorvQxlSettingItem;

// Whether the text is a host-locator address: it contains "?", "appid="
// and "username=" (anywhere, case-sensitive). Any other text is a plain
// address ("host:port").
bool IsQxlAddress(const std::u16string& text);

// Reading a reply: the body split into lines at CR, LF or CR LF; the value
// of a name is the rest of the first line whose text before its first "="
// equals the name, ignoring case. False (and an empty value) when no line
// names it.
bool GetQxlReplyValue(const std::u16string& body, std::u16string_view name,
                      std::u16string& value);
// The reply's "result" as a whole number; -1 when it is missing or not a
// number.
int64_t GetQxlReplyResult(const std::u16string& body);

// Times and seams of the resolver.
struct CQorvQxlResolverSettings {
  // How long after the last lookup cached addresses are served.
  uint32_t CacheMs = 150000;
  // How long a caller waits for another caller's running lookup before it
  // gives up with an error.
  uint32_t WaitForLookupMs = 30000;
  // Script page jumps followed, and bytes of a page searched for one.
  int32_t MaxJumps = 5;
  int32_t MaxScanSize = 1024;
  // The HTTP binding; null: g_QorvDllHttpClient.
  const CQorvDllHttpClient* Http = nullptr;
  // The millisecond clock; null: GetMilliseconds.
  uint64_t (*Now)() = nullptr;
  // Shows (true) and hides (false) the busy cursor around a lookup made on
  // the program's main thread; null: nothing to show.
  void (*BusyCursor)(bool on) = nullptr;
};

class CQorvQxlResolver {
public:
  explicit CQorvQxlResolver(const CQorvQxlResolverSettings& settings = {});
  ~CQorvQxlResolver();
  CQorvQxlResolver(const CQorvQxlResolver&) = delete;
  CQorvQxlResolver& operator=(const CQorvQxlResolver&) = delete;

  // The address to connect to, "host:port". A plain address comes back
  // unchanged (true, empty error, no request). A host-locator address is
  // served from the cache while it is fresh (or while another lookup runs),
  // else looked up: the reply's "ip" and "port" joined by ":", which must
  // be a host name or IPv4 address and a port from 1 to 65535. False, with
  // the input in resolved and the reason in error, when the service cannot
  // be reached ("Can't connect to QXL server %s."), answers a failure (its
  // "msg", else "Can't get address information from QXL server %s."), or
  // answers no usable address (the latter text); a failed lookup keeps an
  // older cached address, which is then served again. Never true with an
  // address that was not resolved.
  bool Resolve(const std::u16string& address, std::u16string& resolved, std::u16string& error);

private:
  struct State;
  std::unique_ptr<State> m_state;
};

// Times and seams of the update thread.
struct CQorvQxlUpdaterSettings {
  // Pause between the end of one request and the next.
  uint32_t PeriodMs = 180000;
  // How often the waiting thread looks at the clock.
  uint32_t PollMs = 100;
  // How long Stop waits for the thread to end.
  uint32_t StopWaitMs = 30000;
  int32_t MaxJumps = 5;
  int32_t MaxScanSize = 1024;
  // The HTTP binding; null: g_QorvDllHttpClient.
  const CQorvDllHttpClient* Http = nullptr;
  // The millisecond clock; null: GetMilliseconds.
  uint64_t (*Now)() = nullptr;
};

class CQorvQxlUpdater {
public:
  explicit CQorvQxlUpdater(const CQorvQxlUpdaterSettings& settings = {});
  // Stops the thread (bounded, as Stop).
  ~CQorvQxlUpdater();
  CQorvQxlUpdater(const CQorvQxlUpdater&) = delete;
  CQorvQxlUpdater& operator=(const CQorvQxlUpdater&) = delete;

  // The request address (ANSI code page); the next request uses it.
  void SetUrl(const std::string& url);
  // Starts the thread unless it runs; true when it runs. It logs "Start QXL
  // updating thread.", sends the request at once and then whenever the
  // period has passed since the previous one returned, counting requests
  // and replies with "result" 0, and at its end logs "Stop QXL updating
  // thread,total %d successful and %d failed.".
  bool Start();
  // Asks the thread to end, cancels its running request and waits for it
  // at most StopWaitMs. True when no thread runs any more. The stop request
  // is a flag of this object's own, apart from the cancel flag the HTTP
  // library reads, so it cannot be lost while a request starts.
  bool Stop();
  bool IsRunning() const;
  // Counts of the thread's current (or last) run.
  int32_t GetRequestCount() const;
  int32_t GetSuccessCount() const;

private:
  struct State;
  // Shared with the running thread, which keeps it alive when a Stop gave
  // up waiting.
  std::shared_ptr<State> m_state;
};

// ---- the process-wide resolver and update thread ----

// Makes both (once), with the default times, before other threads run.
void QorvHostLocatorStart();
// Stops the update thread (bounded) and destroys both, after the threads
// that resolve addresses have stopped.
void QorvHostLocatorEnd();

// Resolve through the process-wide resolver; without one (before the start
// or after the end) a plain address still comes back unchanged, and a
// host-locator address fails with "Can't connect to QXL server %s.".
bool ResolveQxlAddress(const std::u16string& address, std::u16string& resolved,
                       std::u16string& error);
// The update address built from the settings (GetUpdateUrl) becomes the
// update thread's request.
void SetQxlUpdateUrl(const CQorvQxlSettingItem& settings);
// Start and Stop of the process-wide update thread; false without one.
bool StartQxlUpdateThread();
bool StopQxlUpdateThread();
